#include "machine/bios_hle.h"

/* No emulation tier exists yet: every kernel call runs the BIOS's own code. */
void psx_bios_hle_configure(int32_t, int32_t) {}
