/* Pad sampling into the console's controller ports. Until the controller
 * layer exists no host device is read: the pads read all buttons
 * released. */
#ifndef KESTROVAN_INPUT_PAD_SAMPLE_H
#define KESTROVAN_INPUT_PAD_SAMPLE_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

void sample_pad_into_sio(void);
/* Injects a pad word (active-low) for pad 1 instead of host input. */
void apply_input_override_to_sio(uint16_t buttons);
void refresh_player_devices(void);
void controller_port_route_toggle(void);

PSX_EXTERN_C_END

#endif
