/* Rumble of the host frame: the motor values the game gives the emulated
 * pad of host controller 1's console port, forwarded to host player 0's
 * gamepad. */
#ifndef KESTROVAN_HOST_HOST_RUMBLE_H
#define KESTROVAN_HOST_HOST_RUMBLE_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

void update_controller_rumble(void);

PSX_EXTERN_C_END

#endif
