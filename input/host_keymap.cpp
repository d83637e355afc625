#include "input/host_keymap.h"

typedef struct KeyBinding {
    uint32_t keycode;
    int32_t scancode;
    uint16_t mods; /* Shift 0x0003, Ctrl 0x00C0, Alt 0x0300 */
} KeyBinding;

static const uint16_t kShift = 0x0003, kCtrl = 0x00C0, kAlt = 0x0300;

static const KeyBinding kDefaults[HOST_ACTION_COUNT][2] = {
    {{13, 40, kAlt}, {0x66, 9, kCtrl}},
    {{9, 43, 0}, {0, 0, 0}},
    {{0x40000057u, 87, 0}, {0, 0, 0}},
    {{0x40000056u, 86, 0}, {0, 0, 0}},
    {{0x66, 9, 0}, {0, 0, 0}},
    {{0x40000041u, 65, 0}, {0, 0, 0}},
    {{0x40000040u, 64, 0}, {0, 0, 0}},
    {{0x4000003Au, 58, 0}, {0, 0, 0}},
    {{0x4000003Fu, 63, 0}, {0, 0, 0}},
};

/* Shift, Ctrl and Alt each present exactly when the binding names them. */
static bool mods_match(uint16_t binding, uint16_t event)
{
    const uint16_t groups[3] = {kShift, kCtrl, kAlt};
    for (int i = 0; i < 3; i++)
        if (((binding & groups[i]) != 0) != ((event & groups[i]) != 0))
            return false;
    return true;
}

static const KeyBinding* binding(int32_t action, int i)
{
    if (action < 0 || action >= HOST_ACTION_COUNT)
        return nullptr;
    const KeyBinding* b = &kDefaults[action][i];
    return b->keycode ? b : nullptr;
}

bool host_keymap_match_event(int32_t action, uint32_t keycode, int32_t scancode, uint16_t mods)
{
    for (int i = 0; i < 2; i++) {
        const KeyBinding* b = binding(action, i);
        if (b && mods_match(b->mods, mods) && (b->keycode == keycode || (scancode > 0 && scancode == b->scancode)))
            return true;
    }
    return false;
}

bool host_keymap_match(int32_t action, uint32_t keycode, uint16_t mods)
{
    for (int i = 0; i < 2; i++) {
        const KeyBinding* b = binding(action, i);
        if (b && b->keycode == keycode && mods_match(b->mods, mods))
            return true;
    }
    return false;
}

bool host_keymap_down(int32_t action, const bool* keyboard_state, uint16_t mods)
{
    if (!keyboard_state)
        return false;
    for (int i = 0; i < 2; i++) {
        const KeyBinding* b = binding(action, i);
        if (b && b->scancode > 0 && b->scancode < 512 && keyboard_state[b->scancode] && mods_match(b->mods, mods))
            return true;
    }
    return false;
}

bool hotkey_pad_binding_down(int32_t code)
{
    (void)code;
    return false;
}
