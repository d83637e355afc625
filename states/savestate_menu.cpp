/*
 * Runs the save-state slot menu as a blocking loop: each pass drains SDL events, polls the
 * gamepad, draws a frame and goes on until the menu's open flag drops. Keyboard and gamepad share
 * one path, changing the selected slot through one helper and ending in the same submit and close
 * functions. The open flag and selected slot live outside the loop, so any handler can end it by
 * clearing the flag. Submitting only hands over a request, so the loop has to return before a save
 * or load can happen.
 */
#include "states/savestate_menu.h"

#include <cstdio>

#include "host/host_frame.h"
#include "host/host_menus.h"
#include "host/module_settings.h"
#include "host/netplay.h"
#include "host/present_sw.h"
#include "input/controller_map.h"
#include "input/host_keymap.h"
#include "input/pad_sample.h"
#include "machine/latency_ring.h"
#include "overlays/host_osd.h"
#include "platform/sdl_input.h"
#include "states/savestate.h"

namespace {

constexpr int kSlots = SAVESTATE_SLOTS;
constexpr uint32_t kRepeatMs = 160;
// Just under half of the axis's 32767 maximum; the stick must go beyond it to count as a
// direction.
constexpr int16_t kStickThreshold = 16000;

void (*s_present)(void) = nullptr;

// Edge and repeat state of the gamepad poll.
bool s_prev_load = false, s_prev_save = false, s_prev_cancel = false, s_prev_combo = false;
// Direction of the last step, -1 or +1; 0 after a release, so that the next press steps at once.
int s_held_dir = 0;
uint32_t s_last_step_ms = 0;

uint32_t now_ms(void) { return (uint32_t)SDL_GetTicks(); }

// Sets the slot and passes it on with the open flag, so the two copies agree. The slot is not
// range-checked; callers pass 0..11.
void select_slot(int32_t slot)
{
    savestate_menu_slot = slot;
    psx_savestate_menu_set_state(savestate_menu_open ? 1 : 0, slot);
}

// Adding kSlots before the remainder keeps it from going negative: from slot 0, -1 gives 11 % 12 =
// 11, and from slot 11, +1 gives 24 % 12 = 0.
void step_slot(int dir) { select_slot((savestate_menu_slot + dir + kSlots) % kSlots); }

// The slot a number key picks: 1..9, 0, -, = for slots 0..11; -1 otherwise.
int32_t slot_of_key(uint32_t key)
{
    if (key >= SDLK_1 && key <= SDLK_9)
        return (int32_t)(key - SDLK_1);
    if (key == SDLK_0)
        return 9;
    if (key == SDLK_MINUS)
        return 10;
    if (key == SDLK_EQUALS)
        return 11;
    return -1;
}

bool is_enter(uint32_t key) { return key == SDLK_RETURN || key == SDLK_KP_ENTER; }

void key_down(const SDL_KeyboardEvent& k)
{
    // A held arrow key therefore moves one slot only, while a held gamepad direction repeats.
    if (k.repeat)
        return;
    if (savestate_menu_open_key != 0 && k.key == (uint32_t)savestate_menu_open_key)
        return;  // the key that opened the menu, still held
    // Slot keys are tested first, so they win over a menu hotkey bound to the same key. They only
    // select; loading or saving takes another key.
    const int32_t slot = slot_of_key(k.key);
    if (slot >= 0) {
        select_slot(slot);
    } else if (host_keymap_match_event(HOST_ACTION_SAVE_STATE_MENU, k.key, k.scancode, k.mod) ||
               k.key == SDLK_ESCAPE || k.key == SDLK_BACKSPACE) {
        savestate_menu_close(1);
    } else if (k.key == SDLK_LEFT || k.key == SDLK_UP) {
        step_slot(-1);
    } else if (k.key == SDLK_RIGHT || k.key == SDLK_DOWN) {
        step_slot(+1);
    } else if (k.key == SDLK_S) {
        savestate_menu_submit(1);
    } else if (k.key == SDLK_L) {
        savestate_menu_submit(0);
    } else if (is_enter(k.key) || k.key == SDLK_SPACE) {
        // Shift turns the confirming key from load into save.
        savestate_menu_submit((k.mod & SDL_KMOD_SHIFT) != 0 ? 1 : 0);
    }
}

// False when the window was closed (only a test's exit returns).
bool drain_events(void)
{
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        switch (e.type) {
        case SDL_EVENT_QUIT:
            host_frame_quit("sdl_window_close");
            return false;
        case SDL_EVENT_KEY_DOWN:
            // Tested for each event, because an earlier key in the same batch may have closed the
            // menu.
            if (savestate_menu_open)
                key_down(e.key);
            break;
        case SDL_EVENT_KEY_UP:
            // Once the opening key is released, its next press counts as menu input again.
            if (savestate_menu_open_key != 0 && e.key.key == (uint32_t)savestate_menu_open_key)
                savestate_menu_open_key = 0;
            break;
        case SDL_EVENT_GAMEPAD_ADDED:
            refresh_player_devices();
            break;
        case SDL_EVENT_GAMEPAD_REMOVED:
            // Only the removal of the pad in use closes the player; the device refresh follows
            // either way.
            if (g_players[0].gamepad && (int32_t)e.gdevice.which == g_players[0].joystick_id)
                close_player();
            refresh_player_devices();
            break;
        default:
            break;
        }
    }
    return true;
}

struct PadState {
    bool prev, next, load, save, cancel, combo;
};

PadState read_pad(void)
{
    PadState p = {};
    if (SDL_Gamepad* pad = g_players[0].gamepad) {
        const int16_t x = SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTX);
        p.prev = SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_DPAD_LEFT) ||
                 SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_DPAD_UP) || x < -kStickThreshold;
        p.next = SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_DPAD_RIGHT) ||
                 SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_DPAD_DOWN) || x > kStickThreshold;
        p.load = SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_SOUTH);
        p.save = SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_WEST);
        p.cancel = SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_EAST);
    }
    // Read even with no pad open, when the other fields stay false.
    p.combo = hotkey_pad_binding_down(g_hotkey_pad_save_state_menu);
    return p;
}

void poll_pad(void)
{
    const PadState p = read_pad();
    bool combo_edge = false;
    // The combo that opened the menu may still be held; until it is seen released, it cannot close
    // the menu.
    if (savestate_menu_ignore_toggle_release) {
        if (!p.combo)
            savestate_menu_ignore_toggle_release = false;
    } else {
        combo_edge = p.combo && !s_prev_combo;
    }
    s_prev_combo = p.combo;
    const bool load_edge = p.load && !s_prev_load, save_edge = p.save && !s_prev_save;
    const bool cancel_edge = (p.cancel && !s_prev_cancel) || combo_edge;
    s_prev_load = p.load;
    s_prev_save = p.save;
    s_prev_cancel = p.cancel;
    if (load_edge)
        savestate_menu_submit(0);
    // An accepted load has already closed the menu, so a save pressed in the same poll is dropped.
    if (save_edge && savestate_menu_open)
        savestate_menu_submit(1);
    if (cancel_edge && savestate_menu_open)
        savestate_menu_close(1);
    if (!savestate_menu_open)
        return;
    const int dir = p.next ? +1 : (p.prev ? -1 : 0);
    if (dir == 0) {
        s_held_dir = 0;
        return;
    }
    const uint32_t now = now_ms();
    // A new direction steps at once, a held one every 160 ms: held from 1000, it steps again at
    // the first poll from 1160 on. The unsigned difference stays right when the clock wraps.
    if (dir != s_held_dir || now - s_last_step_ms >= kRepeatMs) {
        step_slot(dir);
        s_held_dir = dir;
        s_last_step_ms = now;
    }
}

// Buttons already down when the menu opens did not press anything in it.
void seed_pad_edges(void)
{
    const PadState p = read_pad();
    s_prev_load = p.load;
    s_prev_save = p.save;
    s_prev_cancel = p.cancel;
    s_prev_combo = p.combo;
    s_held_dir = 0;
}

} // namespace

void savestate_menu_set_present_for_tests(void (*present)(void)) { s_present = present; }

// Only clears the flag and reports it; the pause loop ends when it next tests the flag. The slot
// is kept.
void savestate_menu_close(int32_t announce)
{
    savestate_menu_open = false;
    psx_savestate_menu_set_state(0, savestate_menu_slot);
    if (announce)
        host_osd_push("Save states closed", 800);
}

// Nonzero saves, 0 loads. Every refusal leaves the menu open so another slot can be tried.
void savestate_menu_submit(int32_t save)
{
    const int32_t slot = savestate_menu_slot;
    char msg[64];
    if (!save) {
        if (!savestate_slot_exists(slot)) {
            std::snprintf(msg, sizeof msg, "Slot %d is empty", slot + 1);
            host_osd_push(msg, 1200);
            return;
        }
        input_guard_arm();
    }
    bool accepted = false;
    // In netplay the request goes through the session instead of being staged here, and only the
    // host may make it.
    if (psx_netplay_active()) {
        if (!psx_netplay_is_host()) {
            host_osd_push("Save states are host-only in netplay", 1500);
            return;
        }
        accepted = (save ? psx_netplay_request_save(slot) : psx_netplay_request_load(slot)) != 0;
    } else {
        if (!(save ? savestate_request_save(slot) : savestate_request_load(slot))) {
            host_osd_push(savestate_last_status_detail(), 2500);
            return;
        }
        accepted = true;
        if (save) {
            std::snprintf(msg, sizeof msg, "Saving slot %d...", slot + 1);
            host_osd_push(msg, 2000);
        }
    }
    // The machine is saved or loaded once the loop has returned and the
    // guest reaches its next safe point.
    if (accepted && savestate_menu_open)
        savestate_menu_close(0);
}

// Returns 1 to go on and 0 when the menu or the window was closed. A pass that closes the menu
// still draws once more.
int32_t savestate_menu_host_pause_pass(void)
{
    if (!drain_events())
        return 0;
    poll_pad();
    if (s_present)
        s_present();
    else
        rewind_pause_present();
    starvation_watchdog_heartbeat();
    return savestate_menu_open ? 1 : 0;
}

void savestate_menu_host_pause_loop(void)
{
    // Must come before the first pass, or a button held since before the menu opened would count
    // as a fresh press.
    seed_pad_edges();
    while (savestate_menu_open) {
        // Needed for a closed window, which ends the loop while the open flag may still be set.
        if (!savestate_menu_host_pause_pass())
            break;
        SDL_Delay(8);
    }
    input_guard_arm();
}
