/* Volume steps from the host frame's hotkeys. */
#ifndef KESTROVAN_STATES_HOST_VOLUME_ADJUST_H
#define KESTROVAN_STATES_HOST_VOLUME_ADJUST_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Adds delta to the host volume (clamped 0..100), shows the volume bar at
 * the new value for 2000 ms and returns it. */
int32_t host_volume_adjust(int32_t delta);

PSX_EXTERN_C_END

#endif
