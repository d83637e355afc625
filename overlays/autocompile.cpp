#include "overlays/autocompile.h"

/* The autocompiler does not run in this build, so it never degrades. */
const char* autocompile_degraded_reason(void) { return nullptr; }
