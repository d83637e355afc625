/* The overlay autocompiler's state as the diagnostics see it. */
#ifndef KESTROVAN_OVERLAYS_AUTOCOMPILE_H
#define KESTROVAN_OVERLAYS_AUTOCOMPILE_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Why the autocompiler degraded, or null while it has not. */
const char* autocompile_degraded_reason(void);

PSX_EXTERN_C_END

#endif
