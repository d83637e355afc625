/*
 * Hotkeys and pad chords change menu state and return at once; host_menus_run later enters the
 * loop of each open menu, which reads SDL events and the pad itself until the menu closes. The
 * settings menu has two forms: with a menu model, input becomes RUNTIME_UI_* actions sent to it,
 * and without one a bare panel can only swap the controller ports or close. The settings and
 * rewind loops arm the input guard on a normal end, but not when the window is closed.
 */
#include "host/host_menus.h"

#include <cstring>

#include "host/host_frame.h"
#include "host/module_settings.h"
#include "host/netplay.h"
#include "host/present_sw.h"
#include "input/controller_map.h"
#include "input/host_keymap.h"
#include "input/pad_sample.h"
#include "input/psx_keybinds.h"
#include "machine/latency_ring.h"
#include "overlays/host_osd.h"
#include "platform/sdl_input.h"
#include "states/psx_rewind.h"
#include "states/savestate_menu.h"

bool savestate_menu_open = false;
int32_t savestate_menu_slot = 0;
int32_t savestate_menu_open_key = 0;
bool savestate_menu_ignore_toggle_release = false;
bool runtime_settings_menu_open = false;
int32_t runtime_settings_menu_open_key = 0;
DudedoRuntimeUi* g_runtime_settings_ui = nullptr;
PsxRuntimeUiContext g_runtime_ui_context = {nullptr};

static DudedoRuntimeUi* create_standard_menu(void)
{
    return dudedo_runtime_ui_create_standard(runtime_settings_ui_standard_desc());
}

static void menu_handle_input(DudedoRuntimeUi* menu, int32_t action, int32_t pressed, int32_t repeat)
{
    dudedo_runtime_ui_handle_input(menu, (uint32_t)action, pressed, repeat);
}

// Positional, so the entries must stay in the order of HostMenuServices' fields; neighbours with
// the same signature, such as the close and sync entries, could be exchanged without a compile
// error.
static const HostMenuServices k_real_services = {
    savestate_menu_host_pause_loop,   psx_rewind_is_open,     psx_rewind_toggle,
    psx_rewind_nav_held,              create_standard_menu,   dudedo_runtime_ui_open,
    menu_handle_input,                runtime_settings_menu_close, runtime_settings_menu_sync_overlay,
    rewind_pause_present,
};
static const HostMenuServices* s_services = &k_real_services;

// Keeps the pointer, not a copy, so a test's table must outlive its use. The fallback keeps
// s_services from being null, which is why callers do not check it.
void host_menus_set_services_for_tests(const HostMenuServices* services)
{
    s_services = services ? services : &k_real_services;
}

// Pad state remembered between polls.
static bool s_chord_save_state_prev = false;
static bool s_chord_rewind_prev = false;
static uint32_t s_nav_prev_bits = 0;
static bool s_fallback_toggle_prev = false;
static bool s_fallback_cancel_prev = false;

void host_menus_reset_for_tests(void)
{
    savestate_menu_open = false;
    savestate_menu_slot = 0;
    savestate_menu_open_key = 0;
    savestate_menu_ignore_toggle_release = false;
    runtime_settings_menu_open = false;
    runtime_settings_menu_open_key = 0;
    g_runtime_settings_ui = nullptr;
    g_runtime_ui_context.ui = nullptr;
    s_chord_save_state_prev = s_chord_rewind_prev = false;
    s_nav_prev_bits = 0;
    s_fallback_toggle_prev = s_fallback_cancel_prev = false;
}

// ---- opening and closing -------------------------------------------------------

static void savestate_menu_toggle(int32_t keycode)
{
    // The menus exclude one another: a request made while the rewind browser or the settings menu
    // is open is dropped, not queued.
    if (s_services->rewind_is_open() || runtime_settings_menu_open)
        return;
    if (!savestate_menu_open) {
        savestate_menu_open = true;
        savestate_menu_open_key = keycode;
        savestate_menu_ignore_toggle_release = true;
        psx_savestate_menu_set_state(1, savestate_menu_slot);
    } else {
        savestate_menu_close(1);
    }
}

void savestate_menu_hotkey(uint32_t keycode) { savestate_menu_toggle((int32_t)keycode); }

void rewind_hotkey(void) { s_services->rewind_toggle(); }

static void runtime_settings_ui_ensure_created(void)
{
    if (g_runtime_settings_ui)
        return;
    // A failed creation shows the route-only panel this time; the next
    // press tries again.
    g_runtime_settings_ui = s_services->runtime_ui_create();
    // The two globals and the overlay are given the same pointer together, so callbacks, loops and
    // drawing refer to one menu. After a failed creation all of them get null.
    g_runtime_ui_context.ui = g_runtime_settings_ui;
    psx_savestate_menu_set_runtime_ui(g_runtime_settings_ui);
}

void runtime_settings_menu_hotkey(uint32_t keycode)
{
    // Tested before the close branch, so during netplay the hotkey neither opens nor closes the
    // menu.
    if (psx_netplay_active()) {
        host_osd_push("Runtime settings are unavailable during netplay", 1800);
        return;
    }
    if (s_services->rewind_is_open() || savestate_menu_open)
        return;
    if (runtime_settings_menu_open) {
        s_services->runtime_menu_close();
        return;
    }
    runtime_settings_ui_ensure_created();
    runtime_settings_menu_open_key = (int32_t)keycode;
    if (g_runtime_settings_ui) {
        s_services->runtime_ui_open(g_runtime_settings_ui);
    } else {
        // Only the panel without a model has its flag set here; with a model this function leaves
        // the flag alone, and host_menus_run enters the loop only if it is true.
        runtime_settings_menu_open = true;
    }
    s_services->runtime_menu_sync_overlay();
}

// Polls that read up, down, down, up give one toggle, at the second. The previous state is stored
// even when the toggle was refused, so a chord held through a refusal needs a fresh press.
void host_menus_poll_chords(void)
{
    const bool save_state = hotkey_pad_binding_down(g_hotkey_pad_save_state_menu);
    if (save_state && !s_chord_save_state_prev)
        savestate_menu_toggle(0);
    s_chord_save_state_prev = save_state;
    const bool rewind = hotkey_pad_binding_down(g_hotkey_pad_rewind);
    // The chord only opens the browser here; closing it is left to the input rewind_loop reads.
    if (rewind && !s_chord_rewind_prev && !s_services->rewind_is_open())
        s_services->rewind_toggle();
    s_chord_rewind_prev = rewind;
}

// ---- the loops -------------------------------------------------------------------

// A gamepad came or went while a loop holds the frame: host player 0's pad
// is closed (whichever pad left) and the devices looked up again, which
// reopens it when it is still there.
static void loop_gamepad_event(const SDL_Event& e)
{
    if (e.type == SDL_EVENT_GAMEPAD_REMOVED)
        close_player();
    refresh_player_devices();
}

static void runtime_menu_fallback_close(void)
{
    runtime_settings_menu_open = false;
    psx_savestate_menu_set_runtime_ui(nullptr);
    psx_savestate_menu_set_runtime_settings(0, g_controller_ports_swapped != 0, !psx_netplay_active());
    host_osd_push("Runtime settings closed", 800);
}

static void runtime_menu_send(int32_t action, bool repeat)
{
    s_services->runtime_ui_handle_input(g_runtime_settings_ui, action, 1, repeat ? 1 : 0);
}

static bool is_enter(uint32_t key) { return key == SDLK_RETURN || key == SDLK_KP_ENTER; }

// Returns false when the window was closed (only a test's exit returns).
static bool runtime_menu_events(void)
{
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        switch (e.type) {
        case SDL_EVENT_QUIT:
            host_frame_quit("sdl_window_close");
            return false;
        case SDL_EVENT_GAMEPAD_ADDED:
        case SDL_EVENT_GAMEPAD_REMOVED:
            loop_gamepad_event(e);
            break;
        case SDL_EVENT_KEY_UP:
            if (runtime_settings_menu_open_key != 0 && e.key.key == (uint32_t)runtime_settings_menu_open_key)
                runtime_settings_menu_open_key = 0;
            break;
        case SDL_EVENT_KEY_DOWN: {
            const SDL_KeyboardEvent& k = e.key;
            // The key that opened the menu may still be repeating; without this its repeats would
            // match the menu hotkey below and close the menu again at once.
            if (runtime_settings_menu_open_key != 0 && k.key == (uint32_t)runtime_settings_menu_open_key)
                break;
            // Tested first, so a key bound to the menu action goes back even if it is also an
            // arrow or the port swap key.
            if (host_keymap_match(HOST_ACTION_RUNTIME_MENU, k.key, k.mod) || k.key == SDLK_ESCAPE || k.key == SDLK_BACKSPACE) {
                if (g_runtime_settings_ui)
                    runtime_menu_send(RUNTIME_UI_BACK, k.repeat);
                else
                    runtime_menu_fallback_close();
            } else if (host_keymap_match(HOST_ACTION_SWAP_CONTROLLER_PORTS, k.key, k.mod)) {
                // A held key swaps once; letting repeats through would flip the ports back and
                // forth.
                if (!k.repeat)
                    controller_port_route_toggle();
            } else if (g_runtime_settings_ui) {
                if (is_enter(k.key) || k.key == SDLK_SPACE)
                    runtime_menu_send(RUNTIME_UI_ACCEPT, k.repeat);
                else if (k.key == SDLK_RIGHT)
                    runtime_menu_send(RUNTIME_UI_RIGHT, k.repeat);
                else if (k.key == SDLK_LEFT)
                    runtime_menu_send(RUNTIME_UI_LEFT, k.repeat);
                else if (k.key == SDLK_DOWN)
                    runtime_menu_send(RUNTIME_UI_DOWN, k.repeat);
                else if (k.key == SDLK_UP)
                    runtime_menu_send(RUNTIME_UI_UP, k.repeat);
            } else if (!k.repeat && (k.key == SDLK_SPACE || is_enter(k.key) || k.key == SDLK_RIGHT ||
                                     k.key == SDLK_LEFT)) {
                // The panel without a model has a single thing to change, so accept, left and
                // right all swap the ports, while up and down do nothing.
                controller_port_route_toggle();
            }
            break;
        }
        default:
            break;
        }
    }
    return true;
}

static void runtime_menu_poll_pad(void)
{
    SDL_Gamepad* pad = g_players[0].gamepad;
    if (!pad) {
        // With no pad the history is cleared, so a button already held when a pad returns counts
        // as a new press.
        s_nav_prev_bits = 0;
        s_fallback_toggle_prev = s_fallback_cancel_prev = false;
        return;
    }
    const bool up = SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_DPAD_UP);
    const bool down = SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_DPAD_DOWN);
    const bool left = SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_DPAD_LEFT);
    const bool right = SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_DPAD_RIGHT);
    const bool south = SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_SOUTH);
    const bool back = SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_EAST) ||
                      SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_BACK);
    if (g_runtime_settings_ui) {
        // Bit i must match k_actions[i]. Going from up to down changes bits from 1 to 2: only bit
        // 1 is set now and clear before, so one RUNTIME_UI_DOWN is sent, and none on the next poll
        // while it stays held.
        const uint32_t bits = (up ? 1u : 0u) | (down ? 2u : 0u) | (left ? 4u : 0u) | (right ? 8u : 0u) |
                              (south ? 16u : 0u) | (back ? 32u : 0u);
        static const int32_t k_actions[6] = {RUNTIME_UI_UP,    RUNTIME_UI_DOWN,   RUNTIME_UI_LEFT,
                                             RUNTIME_UI_RIGHT, RUNTIME_UI_ACCEPT, RUNTIME_UI_BACK};
        for (int i = 0; i < 6; i++)
            if ((bits >> i & 1u) && !(s_nav_prev_bits >> i & 1u))
                runtime_menu_send(k_actions[i], false);
        s_nav_prev_bits = bits;
        return;
    }
    // The three buttons share one edge: rolling from left to right without a poll that sees both
    // released counts as one press and swaps the ports once.
    const bool toggle = south || left || right;
    if (toggle && !s_fallback_toggle_prev)
        controller_port_route_toggle();
    if (back && !s_fallback_cancel_prev)
        runtime_menu_fallback_close();
    s_fallback_toggle_prev = toggle;
    s_fallback_cancel_prev = back;
}

static void runtime_settings_menu_poll_nav(void)
{
    while (runtime_settings_menu_open) {
        if (!runtime_menu_events())
            return;
        // The events may have just closed the menu; leaving here avoids reading the pad and
        // presenting a frame for a closed menu.
        if (!runtime_settings_menu_open)
            break;
        runtime_menu_poll_pad();
        s_services->pause_present();
        SDL_Delay(8);
    }
    input_guard_arm();
}

// The held controls of the rewind browser: keyboard, the mapped pad word
// and the pad itself.
static void rewind_held_controls(bool* left, bool* right, bool* accept, bool* cancel)
{
    // SDL's array, indexed by scancode, is brought up to date by the event polling rewind_loop
    // does just before this call. The results are held states, not edges.
    const bool* k = SDL_GetKeyboardState(nullptr);
    *left = k[SDL_SCANCODE_LEFT];
    *right = k[SDL_SCANCODE_RIGHT];
    *accept = k[SDL_SCANCODE_RETURN] || k[SDL_SCANCODE_SPACE] || k[SDL_SCANCODE_Z] || k[SDL_SCANCODE_A];
    *cancel = k[SDL_SCANCODE_ESCAPE] || k[SDL_SCANCODE_BACKSPACE] || k[SDL_SCANCODE_X] || k[SDL_SCANCODE_B];
    const PlayerInput& p = g_players[0];
    // Active low: a clear bit is a held button, so 0xFFFF holds nothing and a player with neither
    // source adds nothing. With 0xFF7F, word & 0x0080 is 0 and left becomes true.
    uint16_t word = 0xFFFFu;
    if (p.source == PSX_SOURCE_KEYBOARD)
        word = psx_keybinds_pad_word(k, 1);
    else if (p.source == PSX_SOURCE_GAMEPAD && p.gamepad)
        word = controller_pad_buttons(controller_map_for(p), p.gamepad, true, p.deadzone);
    *left = *left || !(word & 0x0080u);
    *right = *right || !(word & 0x0020u);
    *accept = *accept || !(word & 0x4000u);
    *cancel = *cancel || !(word & 0x0001u) || !(word & 0x0004u) || !(word & 0x2000u);
    // Read whatever the player's source is, so an open gamepad can steer the browser even when the
    // player is set to the keyboard.
    if (SDL_Gamepad* pad = p.gamepad) {
        // The axis runs from -32768 to 32767, so the stick counts only beyond about half of its
        // travel; exactly 16000 does not.
        const int16_t x = SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTX);
        *left = *left || SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_DPAD_LEFT) || x < -16000;
        *right = *right || SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_DPAD_RIGHT) || x > 16000;
        *accept = *accept || SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_SOUTH);
        *cancel = *cancel || SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_EAST) ||
                  SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_BACK) ||
                  SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_RIGHT_STICK);
    }
}

static void rewind_loop(void)
{
    // host_menus_run calls this without a test of its own; without this return the guard below
    // would be armed on calls where no browser was open.
    if (!s_services->rewind_is_open())
        return;
    while (s_services->rewind_is_open()) {
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            if (e.type == SDL_EVENT_QUIT) {
                host_frame_quit("sdl_window_close");
                return;
            }
            if (e.type == SDL_EVENT_GAMEPAD_ADDED || e.type == SDL_EVENT_GAMEPAD_REMOVED)
                loop_gamepad_event(e);
            else if (e.type == SDL_EVENT_KEY_DOWN && !e.key.repeat &&
                     host_keymap_match_event(HOST_ACTION_REWIND, e.key.key, e.key.scancode, e.key.mod))
                s_services->rewind_toggle();
        }
        bool left, right, accept, cancel;
        rewind_held_controls(&left, &right, &accept, &cancel);
        s_services->rewind_nav_held(left, right, accept, cancel, (uint32_t)SDL_GetTicks());
        s_services->pause_present();
        starvation_watchdog_heartbeat();
        SDL_Delay(8);
    }
    input_guard_arm();
}

void host_menus_run(void)
{
    // Each flag is read only when its turn comes, so a settings menu opened during the save-state
    // loop would still run in this same call.
    if (savestate_menu_open)
        s_services->savestate_pause_loop();
    if (runtime_settings_menu_open)
        runtime_settings_menu_poll_nav();
    rewind_loop();
}
