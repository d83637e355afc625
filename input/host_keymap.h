/* Hotkeys of the host frame: up to four keyboard bindings per action, read
 * from the KeyMap section of config.ini over built-in defaults, and the
 * gamepad hotkey codes evaluated on host player 0's pad. Until
 * host_keymap_load runs the built-in defaults answer. */
#ifndef KESTROVAN_INPUT_HOST_KEYMAP_H
#define KESTROVAN_INPUT_HOST_KEYMAP_H

#include <stdbool.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

enum {
    HOST_ACTION_FULLSCREEN = 0,
    HOST_ACTION_TURBO = 1,
    HOST_ACTION_VOLUME_UP = 2,
    HOST_ACTION_VOLUME_DOWN = 3,
    HOST_ACTION_DISPLAY_PERF = 4,
    HOST_ACTION_REWIND = 5,
    HOST_ACTION_SAVE_STATE_MENU = 6,
    HOST_ACTION_RUNTIME_MENU = 7,
    HOST_ACTION_SWAP_CONTROLLER_PORTS = 8,
    HOST_ACTION_COUNT = 9
};

#define HOST_KEYMAP_MAX_BINDINGS 4

/* Resets every action, reads [KeyMap] from the file when given and
 * readable, and gives every action the file did not name its defaults. An
 * action named with an empty value (or only "None" / "(unbound)") stays
 * unbound. */
void host_keymap_load(const char* path);
/* Applies a config.ini text the same way (what loading does with the
 * file's contents). */
void host_keymap_load_text(const char* text, uint64_t size);

bool host_keymap_match_event(int32_t action, uint32_t keycode, int32_t scancode, uint16_t mods);
bool host_keymap_match(int32_t action, uint32_t keycode, uint16_t mods);
bool host_keymap_down(int32_t action, const bool* keyboard_state, uint16_t mods);
/* A short label of the action's first binding ("Ctrl+MINUS", "F7"). */
const char* host_keymap_label(int32_t action, char* buf, uint64_t size);
/* Number of bindings of an action (0..4). */
int32_t host_keymap_binding_count(int32_t action);

/* Gamepad hotkey codes: 0 none; 1..26 Back plus button (code - 1);
 * 100..111 Back plus axis (code / 2 - 50) past 16000, odd codes positive;
 * 1000 + a mask of buttons 0..25 that must all be held. True while the code
 * is satisfied on host player 0's open gamepad. */
bool hotkey_pad_binding_down(int32_t code);

PSX_EXTERN_C_END

#endif
