// SDL3-style joystick list, GUIDs, gamepad names, mouse state and
// scancode names over SDL 2, with the input layer's test seams. SDL 2's
// header spells several of these types otherwise; they are moved aside
// while it is included.
#include "platform/sdl2_native.h"

#define KV_SDL_ADAPTER
#include "platform/sdl_input.h"

#include "platform/ascii.h"

#include <cstdlib>
#include <cstring>

// SDL3's gamepad names; SDL 2 has the first 21 under the same names.
static const char* const k_button_names[26] = {
    "a",        "b",        "x",        "y",        "back",       "guide",         "start",
    "leftstick", "rightstick", "leftshoulder", "rightshoulder", "dpup", "dpdown", "dpleft",
    "dpright",  "misc1",    "paddle1",  "paddle2",  "paddle3",    "paddle4",       "touchpad",
    "misc2",    "misc3",    "misc4",    "misc5",    "misc6",
};
// The position is the axis number that both axis lookups use, so the order matters.
static const char* const k_axis_names[6] = {"leftx", "lefty", "rightx", "righty", "lefttrigger", "righttrigger"};

// SDL 2 looks devices up by an index that shifts as devices come and go, so the index is searched
// afresh from the id and should not be kept. Gives -1 when no device has the id.
static int device_index_of(SDL_JoystickID id)
{
    const int n = SDL_NumJoysticks();
    for (int i = 0; i < n; i++)
        if (platform_sdl_id_from_sdl2(SDL_JoystickGetDeviceInstanceID(i)) == id)
            return i;
    return -1;
}

// The caller frees the array with KV_SDL_free. With no devices the result is null and the count 0,
// the same as when allocation fails.
SDL_JoystickID* KV_SDL_GetJoysticks(int* count)
{
    const int n = SDL_NumJoysticks();
    if (count)
        *count = 0;
    if (n <= 0)
        return nullptr;
    // The extra zeroed element ends the list, so it can be walked without the count.
    SDL_JoystickID* ids = (SDL_JoystickID*)std::calloc((size_t)n + 1, sizeof *ids);
    if (!ids) {
        SDL_OutOfMemory();
        return nullptr;
    }
    int k = 0;
    for (int i = 0; i < n; i++) {
        const SDL_JoystickID id = platform_sdl_id_from_sdl2(SDL_JoystickGetDeviceInstanceID(i));
        // SDL 2 answers -1 for a device it cannot identify, which turns into 0. Storing that would
        // end the list early, so it is skipped: if the second of three fails, two ids are kept and
        // the count is 2.
        if (id != 0)
            ids[k++] = id;
    }
    if (count)
        *count = k;
    return ids;
}

// Pairs with the std::calloc in KV_SDL_GetJoysticks.
void KV_SDL_free(void* mem) { std::free(mem); }

SDL_GUID KV_SDL_GetJoystickGUIDForID(SDL_JoystickID id)
{
    SDL_GUID out;
    std::memset(&out, 0, sizeof out);
    const int index = device_index_of(id);
    if (index < 0)
        return out;
    const SDL_JoystickGUID g = SDL_JoystickGetDeviceGUID(index);
    std::memcpy(out.data, g.data, sizeof out.data);
    return out;
}

// The size includes the terminator, so all 32 digits need 33 bytes. A shorter buffer gets a cut
// but terminated text: size 6 holds five digits.
void KV_SDL_GUIDToString(SDL_GUID guid, char* pszGUID, int cbGUID)
{
    if (!pszGUID || cbGUID <= 0)
        return;
    static const char k_hex[] = "0123456789abcdef";
    int k = 0;
    for (int i = 0; i < 16 && k + 1 < cbGUID; i++) {
        pszGUID[k++] = k_hex[guid.data[i] >> 4];
        if (k + 1 < cbGUID)
            pszGUID[k++] = k_hex[guid.data[i] & 15];
    }
    pszGUID[k] = 0;
}

void platform_sdl_joystick_guid_string(SDL_JoystickID id, char* buf, int size)
{
    if (!buf || size <= 0)
        return;
    buf[0] = 0;
    // Without this check an unknown id would be written as 32 zeros; it leaves the text empty
    // instead.
    if (device_index_of(id) < 0)
        return;
    KV_SDL_GUIDToString(KV_SDL_GetJoystickGUIDForID(id), buf, size);
}

const char* KV_SDL_GetGamepadNameForID(SDL_JoystickID id)
{
    const int index = device_index_of(id);
    return index < 0 ? nullptr : SDL_GameControllerNameForIndex(index);
}

// The table position is the button number returned. Numbers 21 to 25 have names here although SDL
// 2 has no such buttons.
SDL_GamepadButton KV_SDL_GetGamepadButtonFromString(const char* str)
{
    if (!str)
        return -1;
    for (int i = 0; i < 26; i++)
        if (ascii_iequal(str, k_button_names[i]))
            return i;
    return -1;
}

const char* KV_SDL_GetGamepadStringForButton(SDL_GamepadButton button)
{
    return button >= 0 && button < 26 ? k_button_names[button] : nullptr;
}

SDL_GamepadAxis KV_SDL_GetGamepadAxisFromString(const char* str)
{
    if (!str)
        return -1;
    // A mapping string may carry the axis direction in front of the name.
    if (*str == '+' || *str == '-')
        str++;
    for (int i = 0; i < 6; i++)
        if (ascii_iequal(str, k_axis_names[i]))
            return i;
    return -1;
}

const char* KV_SDL_GetGamepadStringForAxis(SDL_GamepadAxis axis)
{
    return axis >= 0 && axis < 6 ? k_axis_names[axis] : nullptr;
}

static int64_t s_mouse_override = -1;

// Only the buttons can be substituted; the position still comes from SDL.
SDL_MouseButtonFlags KV_SDL_GetMouseState(float* x, float* y)
{
    int ix = 0, iy = 0;
    const Uint32 b = SDL_GetMouseState(&ix, &iy);
    if (x)
        *x = (float)ix;
    if (y)
        *y = (float)iy;
    // SDL 2's button bits are SDL3's.
    return s_mouse_override >= 0 ? (SDL_MouseButtonFlags)s_mouse_override : (SDL_MouseButtonFlags)b;
}

const char* KV_SDL_GetScancodeName(SDL_Scancode scancode)
{
    if (scancode < 0 || scancode >= SDL_NUM_SCANCODES)
        return "";
    return SDL_GetScancodeName((SDL2_Scancode_)scancode);
}

void KV_SDL_Delay(uint32_t ms) { SDL_Delay(ms); }

// ---- test seams ---------------------------------------------------------

namespace {

// A slot is taken while joystick is non-null. The id stays behind after a detach, so pad_of tests
// the handle before comparing ids.
struct VirtualPad {
    SDL_JoystickID id;
    SDL_Joystick* joystick;
    bool refuse_rumble;
};

// SDL keeps a slot's address as the rumble userdata, so the slots must not move while a pad is
// attached.
VirtualPad s_pads[8];

int virtual_rumble(void* userdata, Uint16, Uint16)
{
    const VirtualPad* p = (const VirtualPad*)userdata;
    if (p->refuse_rumble)
        return SDL_SetError("the pad refused rumble");
    return 0;
}

VirtualPad* pad_of(SDL_JoystickID id)
{
    for (VirtualPad& p : s_pads)
        if (p.joystick && p.id == id)
            return &p;
    return nullptr;
}

} // namespace

// Returns 0 when all eight slots are taken or SDL fails to attach or open the pad. The slot is
// claimed only once the open has succeeded, so a failure leaves it free.
SDL_JoystickID platform_sdl_attach_virtual_gamepad(const char* name)
{
    VirtualPad* slot = nullptr;
    for (VirtualPad& p : s_pads)
        if (!p.joystick) {
            slot = &p;
            break;
        }
    if (!slot)
        return 0;
    SDL_VirtualJoystickDesc d;
    SDL_zero(d);
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = SDL_CONTROLLER_AXIS_MAX;
    d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    // One bit for each button and axis, telling SDL that the pad has them all; six axes give 0x3F.
    d.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1u;
    d.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1u;
    d.name = name ? name : "Virtual Gamepad";
    d.userdata = slot;
    d.Rumble = virtual_rumble;
    const int index = SDL_JoystickAttachVirtualEx(&d);
    if (index < 0)
        return 0;
    // Values are set through a joystick handle of our own; SDL counts the
    // opens, so the runtime's gamepad handle is independent of it.
    SDL_Joystick* j = SDL_JoystickOpen(index);
    if (!j) {
        SDL_JoystickDetachVirtual(index);
        return 0;
    }
    slot->joystick = j;
    slot->id = platform_sdl_id_from_sdl2(SDL_JoystickInstanceID(j));
    slot->refuse_rumble = false;
    // Triggers rest at the bottom of their travel, not in the middle.
    SDL_JoystickSetVirtualAxis(j, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    SDL_JoystickSetVirtualAxis(j, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    // SDL holds virtual values back until the next update, so this makes the trigger rest
    // positions visible before the id is handed out. The setters below update for the same reason.
    SDL_JoystickUpdate();
    return slot->id;
}

void platform_sdl_detach_virtual_gamepad(SDL_JoystickID id)
{
    VirtualPad* p = pad_of(id);
    if (!p)
        return;
    // Detaching needs the current index, which may differ from the one the attach returned.
    const int index = device_index_of(id);
    SDL_JoystickClose(p->joystick);
    // Frees the slot for a later attach.
    p->joystick = nullptr;
    if (index >= 0)
        SDL_JoystickDetachVirtual(index);
    SDL_JoystickUpdate();
}

// An unknown pad or an out-of-range button is ignored without an error.
void platform_sdl_virtual_gamepad_set_button(SDL_JoystickID id, int32_t button, bool down)
{
    VirtualPad* p = pad_of(id);
    if (!p || button < 0 || button >= SDL_CONTROLLER_BUTTON_MAX)
        return;
    SDL_JoystickSetVirtualButton(p->joystick, button, down ? SDL_PRESSED : SDL_RELEASED);
    SDL_JoystickUpdate();
}

void platform_sdl_virtual_gamepad_set_axis(SDL_JoystickID id, int32_t axis, int16_t value)
{
    VirtualPad* p = pad_of(id);
    if (!p || axis < 0 || axis >= SDL_CONTROLLER_AXIS_MAX)
        return;
    // Wider than 16 bits because doubling a trigger value can exceed them. A trigger at 0 becomes
    // -32768, 16384 becomes 0 and 32767 becomes 32766; negative trigger values count as 0. Sticks
    // pass through unchanged.
    int32_t raw = value;
    // A gamepad trigger of 0..32767 is the whole joystick axis range.
    if (axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT || axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT)
        raw = (value < 0 ? 0 : value) * 2 - 32768;
    if (raw > 32767)
        raw = 32767;
    SDL_JoystickSetVirtualAxis(p->joystick, axis, (Sint16)raw);
    SDL_JoystickUpdate();
}

// Takes effect at the next rumble, since virtual_rumble reads the flag from the slot each time.
void platform_sdl_virtual_gamepad_refuse_rumble(SDL_JoystickID id, bool refuse)
{
    if (VirtualPad* p = pad_of(id))
        p->refuse_rumble = refuse;
}

// Keeps the values of the latest request only, with a running count.
static PlatformRumbleLog s_rumble_log;

void platform_sdl_rumble_note(uint16_t low, uint16_t high, uint32_t duration_ms)
{
    s_rumble_log.count++;
    s_rumble_log.low = low;
    s_rumble_log.high = high;
    s_rumble_log.duration_ms = duration_ms;
}

PlatformRumbleLog platform_sdl_rumble_log(void) { return s_rumble_log; }
void platform_sdl_rumble_log_reset(void) { std::memset(&s_rumble_log, 0, sizeof s_rumble_log); }

// The caller's array is borrowed, not copied: it must stay alive until replaced, and later changes
// to it show through.
static const bool* s_keys_override = nullptr;
// The value -1 means none, which leaves 0 free to stand for no modifiers held.
static int32_t s_mod_override = -1;

void platform_sdl_override_keyboard_state(const bool* keys) { s_keys_override = keys; }
void platform_sdl_override_mod_state(int32_t mods) { s_mod_override = mods; }
void platform_sdl_override_mouse_buttons(int64_t buttons) { s_mouse_override = buttons; }
const bool* platform_sdl_keyboard_override(void) { return s_keys_override; }
int32_t platform_sdl_mod_override(void) { return s_mod_override; }
