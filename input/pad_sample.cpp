/*
 * Turns host input into what the console's pad 0 sees: a button word, four stick bytes and a pad
 * type. Offline, sample_pad_into_sio reads the routed player's device once so that the controller
 * policy can settle the mode, reads it again for that mode, adds the keyboard and, in any-input
 * mode, the connected gamepads, and sends the result to SIO. Injected words take the device's
 * place, and netplay sampling hands its result back to the caller. The paths share g_players[0]
 * and the registered policy; refresh_player_devices must run after a source change for the gamepad
 * handle to follow.
 */
#include "input/pad_sample.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "devices/sio.h"
#include "host/mod_present.h"
#include "host/netplay.h"
#include "input/ini_text.h"
#include "input/psx_keybinds.h"
#include "platform/ascii.h"
#include "platform/env.h"
#include "platform/sdl_input.h"
#include "states/psx_selfcheck.h"

uint32_t g_savestate_input_guard_min_until = 0;
uint32_t g_savestate_input_guard_max_until = 0;

void input_guard_arm(void)
{
    // Ticks are cut to 32 bits, so either deadline may wrap; guard_holds compares by signed
    // difference for that reason. Armed at 1000, the guard gets the deadlines 1090 and 1700.
    const uint32_t now = (uint32_t)SDL_GetTicks();
    g_savestate_input_guard_min_until = now + 90u;
    g_savestate_input_guard_max_until = now + 700u;
}

static int32_t dev_input_rule(const char* name)
{
    const char* v = platform_env_get(name);
    if (!v)
        return 0;
    const std::string t = ascii_lower(ini_trim(v));
    return t == "1" || t == "true" || t == "yes" || t == "on";
}

bool dev_any_input_enabled(void)
{
    static int32_t s_cached = -1;
    return platform_env_cached(&s_cached, "PSX_DEV_INPUT", dev_input_rule) != 0;
}

// The port is asked before the player: a multitap port without analog support makes even a gamepad
// set to analog report as digital. A keyboard is digital as well, and a null player falls back to
// analog.
int32_t effective_player_mode_for_sio(const PlayerInput* player, int32_t port)
{
    if (sio_pad_on_multitap(port) && !sio_get_multitap_analog())
        return PSX_PAD_DIGITAL;
    if (player && player->source == PSX_SOURCE_KEYBOARD)
        return PSX_PAD_DIGITAL;
    return player ? player->mode : PSX_PAD_ANALOG;
}

// A digital-only multitap port: the pad on it cannot present as analog.
static bool digital_multitap_port(int32_t port) { return sio_pad_on_multitap(port) && !sio_get_multitap_analog(); }

// ---- connected pads ---------------------------------------------------------------

namespace {

struct ScanPad {
    SDL_JoystickID id;
    SDL_Gamepad* pad;
    char guid[40];
};
ScanPad s_scan[8];

} // namespace

// Each call lists the joysticks afresh but finds pads it has already opened in s_scan by id. The
// entries borrow handles and GUID text from g_players[0] or s_scan, so callers must not close or
// free them.
int connected_gamepads(ConnectedPad* out, int capacity)
{
    int count = 0;
    SDL_JoystickID* ids = SDL_GetJoysticks(&count);
    int n = 0;
    for (int i = 0; i < count && n < capacity; i++) {
        const SDL_JoystickID id = ids[i];
        if (!SDL_IsGamepad(id))
            continue;
        const PlayerInput& p0 = g_players[0];
        if (p0.gamepad && (SDL_JoystickID)p0.joystick_id == id) {
            out[n++] = {p0.gamepad, p0.guid};
            continue;
        }
        ScanPad* slot = nullptr;
        for (ScanPad& s : s_scan)
            if (s.pad && s.id == id)
                slot = &s;
        // A new id goes into the first free slot. If opening fails, the slot stays free and the
        // pad is left out until a later call succeeds; with all eight slots taken it is left out
        // too.
        for (ScanPad* s = s_scan; !slot && s < s_scan + 8; s++)
            if (!s->pad) {
                s->pad = SDL_OpenGamepad(id);
                if (!s->pad)
                    break;
                s->id = id;
                platform_sdl_joystick_guid_string(id, s->guid, (int)sizeof s->guid);
                slot = s;
            }
        if (slot)
            out[n++] = {slot->pad, slot->guid};
    }
    SDL_free(ids);
    return n;
}

// ---- sampling -----------------------------------------------------------------------

static bool guard_holds(const bool* keys)
{
    if (g_savestate_input_guard_max_until == 0)
        return false;
    const uint32_t now = (uint32_t)SDL_GetTicks();
    // The signed difference still orders the times after the tick wraps: with now at 0x10 and a
    // deadline of 0xFFFFFFF0 it is +0x20, so the deadline has passed.
    if ((int32_t)(now - g_savestate_input_guard_max_until) < 0) {
        if ((int32_t)(now - g_savestate_input_guard_min_until) < 0)
            return true;
        // Between the two deadlines the guard lasts only while something is still held: these
        // keys, a binding of player 1 or a gamepad button. Armed at 1000, it ends at 1200 if all
        // is released by then, but at 1700 even with a key down.
        bool held = keys[SDL_SCANCODE_RETURN] || keys[SDL_SCANCODE_KP_ENTER] || keys[SDL_SCANCODE_SPACE] ||
                    keys[SDL_SCANCODE_L] || psx_keybinds_pad_word(keys, 1) != 0xFFFFu;
        if (!held) {
            ConnectedPad pads[8];
            const int n = connected_gamepads(pads, 8);
            for (int i = 0; !held && i < n; i++)
                for (int b = 0; b < 26 && !held; b++)
                    held = SDL_GetGamepadButton(pads[i].pad, b);
        }
        if (held)
            return true;
    }
    // Clearing both times ends the guard for good, so a key pressed later within the 700 ms does
    // not revive it.
    g_savestate_input_guard_min_until = 0;
    g_savestate_input_guard_max_until = 0;
    return false;
}

static void send_to_sio(uint16_t word, const uint8_t sticks[4], bool analog)
{
    sio_set_pad_state_slot(0, word);
    sio_set_pad_sticks(0, sticks[0], sticks[1], sticks[2], sticks[3]);
    sio_request_pad_type(0, analog ? 1 : 0);
    psx_selfcheck_note_pad(0, word, sticks[0], sticks[1], sticks[2], sticks[3], analog);
}

void sample_pad_into_sio(void)
{
    const bool consumer = psx_start_consumer_enabled() != 0;
    const uint32_t frame = consumer ? psx_start_consumer_offline_frame() : 0;
    const int32_t host = controller_port_route_host_for_sio(0, g_controller_ports_swapped != 0);
    const int32_t p = host + 1;
    const bool any = host == 0 && dev_any_input_enabled();
    const PlayerInput* player = any ? &g_players[0] : host_player(host);
    const int32_t source = player ? player->source : PSX_SOURCE_NONE;
    // Nothing is sent here, so SIO keeps the state it last got. Past this point player is not
    // null: a null one gives PSX_SOURCE_NONE, and any-input mode points at g_players[0].
    if (!any && source == PSX_SOURCE_NONE)
        return;
    const bool* keys = SDL_GetKeyboardState(nullptr);
    const PadSources sources = {source != PSX_SOURCE_NONE, true, any};
    const bool policy = g_mod_controller_policy.callback != nullptr;
    const bool gamepad_player = source == PSX_SOURCE_GAMEPAD && player->gamepad;
    uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};

    int32_t default_mode;
    // With a digital default the sticks are read only if a policy is registered, since it may
    // choose another mode; otherwise they stay at 0x80.
    if (digital_multitap_port(0) || source == PSX_SOURCE_KEYBOARD) {
        default_mode = PSX_PAD_DIGITAL;
        if (policy && source == PSX_SOURCE_KEYBOARD)
            psx_keybinds_sticks(keys, p, sticks);
        else if (policy && gamepad_player && digital_multitap_port(0))
            pad_sticks_for(*player, sticks);
    } else {
        default_mode = player->mode;
        if ((default_mode == PSX_PAD_ANALOG || policy) && gamepad_player)
            pad_sticks_for(*player, sticks);
    }
    // A first reading for the policy to judge. The mode is not known yet, so gamepad buttons are
    // taken as for analog with player_threshold; the word that is sent is built again once the
    // mode is settled.
    uint16_t word = 0xFFFFu;
    if (source == PSX_SOURCE_KEYBOARD)
        word = psx_keybinds_pad_word(keys, p);
    else if (gamepad_player)
        word = controller_pad_buttons(controller_map_for(*player), player->gamepad, true, player_threshold(*player));

    const int32_t mode = controller_policy_resolve_mode(p, default_mode, sources, player, word, sticks);
    const bool analog = mode == PSX_PAD_ANALOG;

    uint8_t out[4] = {0x80, 0x80, 0x80, 0x80};
    // While the guard holds, no buttons and centred sticks go out, but still with the mode
    // resolved above, so the pad type does not change.
    if (guard_holds(keys)) {
        word = 0xFFFFu;
    } else {
        if (source == PSX_SOURCE_KEYBOARD)
            word = psx_keybinds_pad_word(keys, p);
        else if (gamepad_player)
            word = controller_pad_buttons(controller_map_for(*player), player->gamepad, analog, player->deadzone);
        else
            word = 0xFFFFu;
        // The player's keyboard bindings always add to a gamepad.
        word &= psx_keybinds_pad_word(keys, p);
        if (!any && analog) {
            psx_keybinds_sticks(keys, p, sticks);
        } else if (any) {
            ConnectedPad pads[8];
            const int n = connected_gamepads(pads, 8);
            // Pressed buttons are 0 bits, so AND joins the pads: cross on one (0xBFFF) and up on
            // another (0xFFEF) give 0xBFEF.
            for (int i = 0; i < n; i++)
                word &= controller_pad_buttons(controller_map_for_guid(pads[i].guid), pads[i].pad, analog,
                                               controller_deadzone);
            if (analog) {
                psx_keybinds_sticks(keys, p, sticks);
                for (int i = 0; i < n; i++) {
                    uint8_t s[4];
                    psx_stick_to_dualshock(SDL_GetGamepadAxis(pads[i].pad, 0), SDL_GetGamepadAxis(pads[i].pad, 1),
                                           controller_deadzone, controller_anti_deadzone, &s[0], &s[1]);
                    psx_stick_to_dualshock(SDL_GetGamepadAxis(pads[i].pad, 2), SDL_GetGamepadAxis(pads[i].pad, 3),
                                           controller_deadzone, controller_anti_deadzone, &s[2], &s[3]);
                    // A stick is copied as a pair and only when off centre, so an idle pad does
                    // not cancel another's. If two pads move the same stick, the later in the list
                    // wins; different sticks combine.
                    if (s[0] != 0x80 || s[1] != 0x80) {
                        sticks[0] = s[0];
                        sticks[1] = s[1];
                    }
                    if (s[2] != 0x80 || s[3] != 0x80) {
                        sticks[2] = s[2];
                        sticks[3] = s[3];
                    }
                }
            }
        }
        controller_pad_compose_physical(mode, sticks, out);
    }
    if (digital_multitap_port(0))
        sio_set_pad_config_capable(0, 0);
    send_to_sio(word, out, analog);

    if (consumer)
        psx_start_consumer_note(0, frame, word);
    // Logs Start (bit 0x0008, 0 when pressed) raw from player 0's device, in the merged word and
    // as read back from SIO, which shows at what stage a press is lost.
    if (psx_start_bisect_enabled()) {
        int32_t raw = 0;
        if (host == 0) {
            const PlayerInput& p0 = g_players[0];
            if (p0.source == PSX_SOURCE_GAMEPAD && p0.gamepad)
                raw = SDL_GetGamepadButton(p0.gamepad, SDL_GAMEPAD_BUTTON_START);
            else if (p0.source == PSX_SOURCE_KEYBOARD)
                raw = (psx_keybinds_pad_word(keys, 1) & 0x0008u) == 0;
        }
        const int32_t start = (word & 0x0008u) == 0;
        psx_start_bisect_log("offline", frame, raw, start, start, (sio_get_pad_buttons_slot(0) & 0x0008u) == 0, 1, 0,
                             0);
    }
}

/* The mode and sticks of an injected word for host player 0. */
static bool injected_sticks(uint16_t buttons, uint8_t sticks[4])
{
    sticks[0] = sticks[1] = sticks[2] = sticks[3] = 0x80;
    const PlayerInput& p0 = g_players[0];
    int32_t default_mode = p0.mode;
    if (p0.source == PSX_SOURCE_KEYBOARD)
        default_mode = PSX_PAD_DIGITAL;
    else if (p0.source == PSX_SOURCE_NONE && dev_any_input_enabled())
        default_mode = PSX_PAD_ANALOG;
    // The last argument tells whether a d-pad bit is pressed: 0xFFEF masks to 0x00E0, not 0x00F0,
    // so up counts as active; 0xBFFF, cross alone, does not.
    const int32_t mode =
        controller_policy_resolve_override_mode(default_mode, buttons, sticks, (buttons & 0x00F0u) != 0x00F0u);
    controller_pad_compose_injected(mode, false, buttons, sticks);
    return mode == PSX_PAD_ANALOG;
}

void apply_input_override_to_sio(uint16_t buttons)
{
    sio_set_pad_state_slot(0, buttons);
    uint8_t sticks[4];
    const bool analog = injected_sticks(buttons, sticks);
    sio_set_pad_sticks(0, sticks[0], sticks[1], sticks[2], sticks[3]);
    sio_request_pad_type(0, analog ? 1 : 0);
    psx_selfcheck_note_pad(0, buttons, sticks[0], sticks[1], sticks[2], sticks[3], analog);
}

// Takes the same two readings as sample_pad_into_sio, one for the policy and one for the resolved
// mode, but fills the caller's variables and leaves SIO alone. When it returns 0 the outputs are
// untouched.
int32_t pad_sample_for_netplay(int32_t injected, int32_t slot, uint16_t* word, uint8_t sticks[4], int32_t* analog)
{
    if (injected >= 0) {
        *word = (uint16_t)injected;
        *analog = injected_sticks(*word, sticks) ? 1 : 0;
        return 1;
    }
    const PlayerInput& p0 = g_players[0];
    if (p0.source == PSX_SOURCE_NONE)
        return 0;
    const bool* keys = SDL_GetKeyboardState(nullptr);
    const bool policy = g_mod_controller_policy.callback != nullptr;
    const bool gamepad_player = p0.source == PSX_SOURCE_GAMEPAD && p0.gamepad;
    const int32_t port = slot < 0 ? 0 : slot;
    uint8_t in[4] = {0x80, 0x80, 0x80, 0x80};
    int32_t default_mode;
    if (digital_multitap_port(port) || p0.source == PSX_SOURCE_KEYBOARD) {
        default_mode = PSX_PAD_DIGITAL;
        if (policy && p0.source == PSX_SOURCE_KEYBOARD)
            psx_keybinds_sticks(keys, 1, in);
        else if (policy && gamepad_player && digital_multitap_port(port))
            pad_sticks_for(p0, in);
    } else {
        default_mode = p0.mode;
        if ((default_mode == PSX_PAD_ANALOG || policy) && gamepad_player)
            pad_sticks_for(p0, in);
    }
    uint16_t w = 0xFFFFu;
    if (p0.source == PSX_SOURCE_KEYBOARD)
        w = psx_keybinds_pad_word(keys, 1);
    else if (gamepad_player)
        w = controller_pad_buttons(controller_map_for(p0), p0.gamepad, true, player_threshold(p0));
    const PadSources sources = {true, true, false};
    const int32_t mode = controller_policy_resolve_mode(1, default_mode, sources, &p0, w, in);
    const bool is_analog = mode == PSX_PAD_ANALOG;
    if (p0.source == PSX_SOURCE_KEYBOARD)
        w = psx_keybinds_pad_word(keys, 1);
    else if (gamepad_player)
        w = controller_pad_buttons(controller_map_for(p0), p0.gamepad, is_analog, p0.deadzone);
    controller_pad_compose_physical(mode, in, sticks);
    *word = w;
    *analog = is_analog ? 1 : 0;
    return 1;
}

// ---- devices -----------------------------------------------------------------------

static void open_player_gamepad(PlayerInput& p)
{
    int count = 0;
    SDL_JoystickID* ids = SDL_GetJoysticks(&count);
    SDL_JoystickID chosen = 0;
    bool found = false;
    char guid[40];
    for (int i = 0; i < count; i++) {
        if (!SDL_IsGamepad(ids[i]))
            continue;
        platform_sdl_joystick_guid_string(ids[i], guid, (int)sizeof guid);
        // A GUID match ends the search and replaces the first gamepad noted below. With pads A and
        // B listed and B stored, A is noted, then B is chosen; with neither stored, A stays.
        if (p.guid[0] && std::strcmp(guid, p.guid) == 0) {
            chosen = ids[i];
            found = true;
            break;
        }
        if (!found && chosen == 0)
            chosen = ids[i];
    }
    SDL_free(ids);
    if (chosen == 0 && !found)
        return;
    SDL_Gamepad* pad = SDL_OpenGamepad(chosen);
    if (!pad)
        return;
    p.gamepad = pad;
    p.joystick_id = (int32_t)chosen;
    // Stores the GUID of the pad really opened, so a later reopen looks for this one first.
    platform_sdl_joystick_guid_string(chosen, p.guid, (int)sizeof p.guid);
    p.rumble_valid = 0;
    p.rumble_error_logged = 0;
    const char* name = SDL_GetGamepadName(pad);
    std::printf("kestrovan runtime: opened controller for slot: %s\n", name ? name : "(unnamed)");
}

void refresh_player_devices(void)
{
    PlayerInput& p = g_players[0];
    if (p.source == PSX_SOURCE_GAMEPAD) {
        if (!p.gamepad)
            open_player_gamepad(p);
    } else {
        close_player();
    }
    // During a netplay session the device still follows the player's source, but SIO's pad flags
    // are left alone.
    if (psx_netplay_active())
        return;
    // A policy overrides both the starting mode and the config flag. Without one, config follows
    // the base mode, so a keyboard, being digital, gets none.
    const int32_t base = effective_player_mode_for_sio(&p, 0);
    const bool policy = g_mod_controller_policy.callback != nullptr;
    const int32_t mode = policy ? g_mod_controller_policy.initial_mode : base;
    sio_set_pad_connected(0, p.source != PSX_SOURCE_NONE ? 1 : 0);
    sio_set_pad_analog(0, mode == PSX_PAD_ANALOG ? 1 : 0, 0x80, 0x80, 0x80, 0x80);
    sio_set_pad_config_capable(0, policy ? (g_mod_controller_policy.config_capable ? 1 : 0) : (base != PSX_PAD_DIGITAL));
    refresh_sio_port_routes();
}
