#include "input/pad_sample.h"

#include "devices/sio.h"

void sample_pad_into_sio(void)
{
    sio_set_pad_state_slot(0, 0xFFFFu);
    sio_set_pad_state_slot(1, 0xFFFFu);
}

void apply_input_override_to_sio(uint16_t buttons) { sio_set_pad_state_slot(0, buttons); }

void refresh_player_devices(void) {}

void controller_port_route_toggle(void) {}
