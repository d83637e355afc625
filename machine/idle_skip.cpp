#include "machine/idle_skip.h"

/* The tracker watches nothing yet. */
void psx_idle_resync_after_restore(uint64_t) {}
