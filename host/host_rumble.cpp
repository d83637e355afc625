/*
 * Takes the motor pair the game set on the emulated pad, compares it with the pair kept in player
 * 0's record, and passes it to SDL when it is running or has just changed.
 */
#include "host/host_rumble.h"

#include <cstdio>

#include "devices/sio.h"
#include "input/controller_map.h"
#include "input/pad_sample.h"
#include "platform/env.h"
#include "platform/sdl_input.h"

void update_controller_rumble(void)
{
    static int32_t s_trace = -1;
    const bool trace = platform_env_cached(&s_trace, "PSX_RUMBLE_TRACE", platform_env_flag) != 0;
    const int32_t port = controller_port_route_sio_for_host(0, g_controller_ports_swapped != 0);
    uint8_t small = 0, large = 0;
    sio_get_pad_rumble(port, &small, &large);
    PlayerInput& p = g_players[0];
    if (p.gamepad) {
        const bool first = !p.rumble_valid;
        const bool changed = !first && (small != p.rumble_small || large != p.rumble_large);
        const bool running = small != 0 || large != 0;
        // A running pair is sent again every frame: the duration keeps the
        // motors going only while the game keeps asking.
        const bool send = first ? running : (changed || running);
        if (trace && (first || (send && changed)))
            std::printf("kestrovan rumble: host=%d sio_port=%d small=%u large=%u\n", 1, port + 1, small, large);
        if (send) {
            // Scales 0..255 to 0..65535: 128 gives 32896 and 255 gives 65535. The small motor is
            // on or off, so nonzero means full strength.
            const uint16_t low = (uint16_t)(large * 257u);
            const uint16_t high = small ? 0xFFFFu : 0u;
            // A stop is sent once, with duration 0, when the pair changes to zero. The flag keeps
            // a refusal from being logged every frame.
            if (!SDL_RumbleGamepad(p.gamepad, low, high, running ? 100u : 0u) && !p.rumble_error_logged) {
                std::fprintf(stderr, "kestrovan runtime: controller for slot %d rejected rumble: %s\n", 1,
                             SDL_GetError());
                p.rumble_error_logged = 1;
            }
        }
    }
    p.rumble_small = small;
    p.rumble_large = large;
    p.rumble_valid = 1;
}
