/* Pad sampling into the console's controller ports: host player 0's
 * gamepad or keyboard becomes SIO pad 0's button word (16 bits,
 * active-low) and stick bytes (LX, LY, RX, RY; 0x80 centre), with the
 * controller policy a mod may register, console-port routing and the input
 * guard that holds the pad neutral after a menu or a port swap. */
#ifndef KESTROVAN_INPUT_PAD_SAMPLE_H
#define KESTROVAN_INPUT_PAD_SAMPLE_H

#include <stdbool.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Controller 1 drives console port 2 (0 or 1); not saved. */
extern uint8_t g_controller_ports_swapped;
/* The input guard: SDL millisecond ticks (truncated to 32 bits), 0 when no
 * guard is active. Sampling holds the pad neutral until at least the first
 * and at most the second time. */
extern uint32_t g_savestate_input_guard_min_until;
extern uint32_t g_savestate_input_guard_max_until;
/* Arms the guard: now + 90 ms at least, now + 700 ms at most. */
void input_guard_arm(void);

void sample_pad_into_sio(void);
/* Injects a pad word (active-low) for pad 1 instead of host input. */
void apply_input_override_to_sio(uint16_t buttons);
/* Host player 0's pad for a netplay session, once: an injected word
 * (injected >= 0) with sticks composed as for an override, or the player's
 * device (slot: the session's SIO port, for the multitap test) without the
 * keyboard merge, input guard or any-input scan of offline sampling. 0
 * when the player has no source. */
int32_t pad_sample_for_netplay(int32_t injected, int32_t slot, uint16_t* word, uint8_t sticks[4], int32_t* analog);
/* Opens or closes host player 0's gamepad and sets SIO pad 0's connection,
 * analog and config flags. */
void refresh_player_devices(void);
void refresh_sio_port_routes(void);
void controller_port_route_toggle(void);
int32_t controller_port_route_host_for_sio(int32_t port, bool swapped);
int32_t controller_port_route_sio_for_host(int32_t host, bool swapped);
/* Whether the controller route may change now (no netplay, no multitap,
 * at most two offline pads). */
bool controller_port_route_available(void);
/* The cached PSX_DEV_INPUT switch ("1", "true", "yes", "on"). */
bool dev_any_input_enabled(void);

/* One stick (signed axis values) to two DualShock bytes. */
void psx_stick_to_dualshock(int32_t x, int32_t y, int32_t deadzone, int32_t anti_deadzone, uint8_t* out_x,
                            uint8_t* out_y);
int32_t controller_policy_effective_mode(int32_t current, bool has_policy, uint32_t answer);
void controller_pad_compose_physical(int32_t mode, const uint8_t in[4], uint8_t out[4]);
void controller_pad_compose_injected(int32_t mode, bool keep, uint16_t word, uint8_t sticks[4]);
bool controller_pad_sample_has_dpad_fold(const uint8_t sticks[4], const uint8_t reference[4]);

PSX_EXTERN_C_END

#ifdef __cplusplus
#include "input/controller_map.h"

// PadSources: what the controller policy may look at.
struct PadSources {
    bool device;        // the routed player has a source
    bool keyboard;      // consider the keyboard d-pad keys
    bool all_gamepads;  // consider every connected gamepad
};

// A player's axis threshold: its deadzone when at least 1, else the global.
int32_t player_threshold(const PlayerInput& player);
uint16_t controller_pad_buttons(const PsxControllerMap& map, SDL_Gamepad* gamepad, bool analog, int32_t threshold);
void pad_sticks_for(const PlayerInput& player, uint8_t out[4]);
int32_t controller_policy_resolve_mode(int32_t player_number, int32_t default_mode, PadSources sources,
                                       const PlayerInput* player, uint16_t word, const uint8_t sticks[4]);
int32_t controller_policy_resolve_override_mode(int32_t default_mode, uint16_t word, const uint8_t sticks[4],
                                                bool dpad_active);
// Null player: a player whose source is none.
int32_t effective_player_mode_for_sio(const PlayerInput* player, int32_t port);

// Every connected gamepad, opened on first sight and kept open (host player
// 0's own pad is reused); for any-input mode, the policy and the guard.
struct ConnectedPad {
    SDL_Gamepad* pad;
    const char* guid;
};
int connected_gamepads(ConnectedPad* out, int capacity);
#endif

#endif
