/* Keyboard hotkeys of the host frame. Until the key-map file is read the
 * built-in default bindings answer. */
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

bool host_keymap_match_event(int32_t action, uint32_t keycode, int32_t scancode, uint16_t mods);
bool host_keymap_match(int32_t action, uint32_t keycode, uint16_t mods);
bool host_keymap_down(int32_t action, const bool* keyboard_state, uint16_t mods);
/* Gamepad chord codes; false while no gamepad layer exists. */
bool hotkey_pad_binding_down(int32_t code);

PSX_EXTERN_C_END

#endif
