/* The host volume in percent: the audio pump scales its output by it, the
 * in-game menu and the volume hotkeys set it, the volume bar shows it. */
#ifndef KESTROVAN_STATES_HOST_VOLUME_H
#define KESTROVAN_STATES_HOST_VOLUME_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* 0 to 100; 100 leaves samples unchanged. */
int32_t host_volume_get(void);
/* Clamped to 0..100; shows nothing. */
void host_volume_set(int32_t percent);

PSX_EXTERN_C_END

#endif
