// The controller policy a mod may register: per sample it chooses whether
// the emulated pad presents as analog or digital.
#include <cmath>
#include <cstdio>

#include "host/mod_present.h"
#include "input/pad_sample.h"
#include "input/psx_keybinds.h"
#include "platform/sdl_input.h"

// Answers 1 and 2 have the same values as PSX_PAD_ANALOG and PSX_PAD_DIGITAL, so a valid one is
// cast directly; any other answer keeps the current mode.
int32_t controller_policy_effective_mode(int32_t current, bool has_policy, uint32_t answer)
{
    return has_policy && (answer == 1 || answer == 2) ? (int32_t)answer : current;
}

static bool stick_past(SDL_Gamepad* pad, int32_t threshold)
{
    // Doubles avoid overflow: two axes at -32768 give a sum of squares of 2147483648, one more
    // than an int32_t holds. The distance is radial, so x and y of 3000 give about 4243 and pass a
    // threshold of 3277 that neither reaches alone.
    const double x = SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTX);
    const double y = SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTY);
    return std::sqrt(x * x + y * y) > (double)threshold;
}

// The callback is called without a null check, so callers have to make sure one is registered.
static uint32_t ask_policy(int32_t player_number, int32_t default_mode, bool stick_active, bool dpad_active,
                           uint16_t word, const uint8_t sticks[4])
{
    const uint32_t mode = default_mode == PSX_PAD_DIGITAL ? 2u : 1u;
    ControllerPolicyRequest r = {48u,  (uint32_t)player_number, 0u,        mode,      mode,      stick_active ? 1u : 0u,
                                 dpad_active ? 1u : 0u, (uint32_t)word, sticks[0], sticks[1], sticks[2], sticks[3]};
    const uint32_t answer = g_mod_controller_policy.callback(&r);
    // An invalid answer is only logged here and returned as it is;
    // controller_policy_effective_mode then falls back to the default.
    if (answer != 1 && answer != 2)
        std::fprintf(stderr, "kestrovan: mod controller policy returned invalid mode %u (player %u)\n", answer,
                     (uint32_t)player_number);
    return answer;
}

int32_t controller_policy_resolve_mode(int32_t player_number, int32_t default_mode, PadSources sources,
                                       const PlayerInput* player, uint16_t word, const uint8_t sticks[4])
{
    if (!g_mod_controller_policy.callback)
        return default_mode;
    // The player's own pad is measured with the player's threshold, the pads in the list with the
    // global dead zone.
    const bool own_pad = sources.device && player && player->source == PSX_SOURCE_GAMEPAD && player->gamepad;
    ConnectedPad pads[8];
    const int n = sources.all_gamepads ? connected_gamepads(pads, 8) : 0;

    bool stick_active = own_pad && stick_past(player->gamepad, player_threshold(*player));
    for (int i = 0; !stick_active && sources.all_gamepads && i < n; i++)
        stick_active = stick_past(pads[i].pad, controller_deadzone);

    bool dpad_active = false;
    // Exactly one kind of source decides the d-pad flag: the player's open pad first, then all
    // gamepads, then the keyboard. An idle pad does not pass the question on to the next kind.
    if (sources.device && player && player->gamepad) {
        // The word is active-low, so four set direction bits mean nothing is pressed. With up
        // held, 0x0010 is clear and the masked value is 0x00E0, which counts as active.
        dpad_active = (controller_pad_buttons(controller_map_for(*player), player->gamepad, true,
                                              player_threshold(*player)) & 0x00F0u) != 0x00F0u;
    } else if (sources.all_gamepads) {
        for (int i = 0; !dpad_active && i < n; i++)
            dpad_active = (controller_pad_buttons(controller_map_for_guid(pads[i].guid), pads[i].pad, true,
                                                  controller_deadzone) & 0x00F0u) != 0x00F0u;
    } else if (sources.keyboard) {
        dpad_active = psx_keybinds_dpad_active(SDL_GetKeyboardState(nullptr), player_number);
    }
    const uint32_t answer = ask_policy(player_number, default_mode, stick_active, dpad_active, word, sticks);
    return controller_policy_effective_mode(default_mode, true, answer);
}

int32_t controller_policy_resolve_override_mode(int32_t default_mode, uint16_t word, const uint8_t sticks[4],
                                                bool dpad_active)
{
    if (!g_mod_controller_policy.callback)
        return default_mode;
    // No pad is sampled on this path: the policy is asked as player 1, with the stick always
    // reported as idle.
    const uint32_t answer = ask_policy(1, default_mode, false, dpad_active, word, sticks);
    return controller_policy_effective_mode(default_mode, true, answer);
}

// Outside analog mode all four axes read 0x80, the centre, whatever the physical sticks do.
void controller_pad_compose_physical(int32_t mode, const uint8_t in[4], uint8_t out[4])
{
    for (int i = 0; i < 4; i++)
        out[i] = mode == PSX_PAD_ANALOG ? in[i] : 0x80;
}

// Edits sticks in place, with byte 0 horizontal and byte 1 vertical. In analog mode an axis with
// no direction pressed keeps its value.
void controller_pad_compose_injected(int32_t mode, bool keep, uint16_t word, uint8_t sticks[4])
{
    if (mode != PSX_PAD_ANALOG) {
        sticks[0] = sticks[1] = sticks[2] = sticks[3] = 0x80;
        return;
    }
    if (keep)
        return;
    // Active-low: a clear bit is a pressed direction; down and right win.
    if (!(word & 0x0010u))
        sticks[1] = 0x00;
    if (!(word & 0x0040u))
        sticks[1] = 0xFF;
    if (!(word & 0x0080u))
        sticks[0] = 0x00;
    if (!(word & 0x0020u))
        sticks[0] = 0xFF;
}

bool controller_pad_sample_has_dpad_fold(const uint8_t sticks[4], const uint8_t reference[4])
{
    // Only the two left-stick bytes can carry a fold. An extreme that the reference shares is not
    // counted: 0x00 against 0x80 is a fold, 0x00 against 0x00 is not.
    for (int i = 0; i < 2; i++)
        if ((sticks[i] == 0x00 || sticks[i] == 0xFF) && sticks[i] != reference[i])
            return true;
    return false;
}
