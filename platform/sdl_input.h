/* The SDL3 joystick-list, GUID, gamepad-name, mouse, scancode-name and
 * delay calls of the input layer, on SDL 2. Same scheme as sdl_core.h: the
 * SDL3 names are macros onto KV_SDL_* adapter functions unless
 * KV_SDL_ADAPTER is defined.
 *
 * SDL 2 knows 21 gamepad buttons (up to the touchpad); SDL3's buttons 21 to
 * 25 (misc2 to misc6) are named here both ways but always read released.
 *
 * Also the test seams of the input layer: virtual gamepads on SDL's
 * virtual joystick driver (which works under the dummy video driver), a
 * log of rumble requests, and stand-ins for the keyboard, modifier and
 * mouse-button state, which SDL only changes from real device input. */
#ifndef KESTROVAN_PLATFORM_SDL_INPUT_H
#define KESTROVAN_PLATFORM_SDL_INPUT_H

#include "platform/sdl_adapter_shared.h"
#include "platform/sdl_render.h"

PSX_EXTERN_C_BEGIN

typedef struct SDL_GUID {
    uint8_t data[16];
} SDL_GUID;
typedef uint32_t SDL_MouseButtonFlags;

/* The connected joysticks' instance ids (count in *count); SDL_free the
 * array. Null with *count 0 when there are none. */
SDL_JoystickID* KV_SDL_GetJoysticks(int* count);
void KV_SDL_free(void* mem);
SDL_GUID KV_SDL_GetJoystickGUIDForID(SDL_JoystickID id);
/* 32 lower-case hex digits, cut to cbGUID - 1. */
void KV_SDL_GUIDToString(SDL_GUID guid, char* pszGUID, int cbGUID);
/* The GUID string of a joystick by instance id into buf (empty when the id
 * is unknown); a shortcut the input layer uses for SDL_GUIDToString of
 * SDL_GetJoystickGUIDForID. */
void platform_sdl_joystick_guid_string(SDL_JoystickID id, char* buf, int size);
const char* KV_SDL_GetGamepadNameForID(SDL_JoystickID id);

/* -1 (SDL_GAMEPAD_BUTTON_INVALID / SDL_GAMEPAD_AXIS_INVALID) for unknown
 * names; names compare case-insensitively as in SDL. */
SDL_GamepadButton KV_SDL_GetGamepadButtonFromString(const char* str);
const char* KV_SDL_GetGamepadStringForButton(SDL_GamepadButton button);
SDL_GamepadAxis KV_SDL_GetGamepadAxisFromString(const char* str);
const char* KV_SDL_GetGamepadStringForAxis(SDL_GamepadAxis axis);

/* Button bits as in SDL3: bit (n - 1) for mouse button n (1 left, 2 middle,
 * 3 right, 4 and 5 the side buttons). */
SDL_MouseButtonFlags KV_SDL_GetMouseState(float* x, float* y);
/* "" when SDL has no name for the scancode. */
const char* KV_SDL_GetScancodeName(SDL_Scancode scancode);
void KV_SDL_Delay(uint32_t ms);

/* ---- test seams ---- */

/* A virtual gamepad with 21 buttons, 6 axes and rumble, named as given
 * (the name is part of its GUID). Returns its instance id, 0 on failure.
 * Its added event is queued like a real pad's. */
SDL_JoystickID platform_sdl_attach_virtual_gamepad(const char* name);
/* Removes it (its removed event is queued). */
void platform_sdl_detach_virtual_gamepad(SDL_JoystickID id);
/* Sets a button or a gamepad axis (triggers 0..32767) and applies it at
 * once, as the next gamepad update would. */
void platform_sdl_virtual_gamepad_set_button(SDL_JoystickID id, int32_t button, bool down);
void platform_sdl_virtual_gamepad_set_axis(SDL_JoystickID id, int32_t axis, int16_t value);
/* Makes the pad refuse (true) or accept rumble requests. */
void platform_sdl_virtual_gamepad_refuse_rumble(SDL_JoystickID id, bool refuse);

/* Every SDL_RumbleGamepad request that reached the adapter. */
typedef struct PlatformRumbleLog {
    uint32_t count;
    uint16_t low, high;
    uint32_t duration_ms;
} PlatformRumbleLog;
PlatformRumbleLog platform_sdl_rumble_log(void);
void platform_sdl_rumble_log_reset(void);

/* Stand-ins for SDL_GetKeyboardState / SDL_GetModState / the buttons of
 * SDL_GetMouseState: a keyboard array of SDL_SCANCODE_COUNT entries (null
 * restores the real state), modifier bits and mouse-button bits (-1
 * restores the real state). */
void platform_sdl_override_keyboard_state(const bool* keys);
void platform_sdl_override_mod_state(int32_t mods);
void platform_sdl_override_mouse_buttons(int64_t buttons);

#ifndef KV_SDL_ADAPTER
#define SDL_GAMEPAD_BUTTON_INVALID (-1)
#define SDL_GAMEPAD_BUTTON_SOUTH 0
#define SDL_GAMEPAD_BUTTON_EAST 1
#define SDL_GAMEPAD_BUTTON_WEST 2
#define SDL_GAMEPAD_BUTTON_NORTH 3
#define SDL_GAMEPAD_BUTTON_GUIDE 5
#define SDL_GAMEPAD_BUTTON_START 6
#define SDL_GAMEPAD_BUTTON_LEFT_STICK 7
#define SDL_GAMEPAD_BUTTON_RIGHT_STICK 8
#define SDL_GAMEPAD_BUTTON_LEFT_SHOULDER 9
#define SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER 10
#define SDL_GAMEPAD_BUTTON_DPAD_UP 11
#define SDL_GAMEPAD_BUTTON_DPAD_DOWN 12
#define SDL_GAMEPAD_BUTTON_DPAD_LEFT 13
#define SDL_GAMEPAD_BUTTON_DPAD_RIGHT 14
#define SDL_GAMEPAD_AXIS_INVALID (-1)
#define SDL_GAMEPAD_AXIS_LEFTX 0
#define SDL_GAMEPAD_AXIS_LEFTY 1
#define SDL_GAMEPAD_AXIS_RIGHTX 2
#define SDL_GAMEPAD_AXIS_RIGHTY 3
#define SDL_GAMEPAD_AXIS_LEFT_TRIGGER 4
#define SDL_GAMEPAD_AXIS_RIGHT_TRIGGER 5

#define SDL_BUTTON_MASK(X) (1u << ((X)-1))

#define SDLK_BACKSPACE 0x00000008u
#define SDLK_SPACE 0x00000020u
#define SDLK_RIGHT 0x4000004Fu
#define SDLK_LEFT 0x40000050u
#define SDLK_DOWN 0x40000051u
#define SDLK_UP 0x40000052u
#define SDLK_KP_ENTER 0x40000058u
#define SDL_SCANCODE_A 4
#define SDL_SCANCODE_B 5
#define SDL_SCANCODE_L 15
#define SDL_SCANCODE_X 27
#define SDL_SCANCODE_Z 29
#define SDL_SCANCODE_ESCAPE 41
#define SDL_SCANCODE_BACKSPACE 42
#define SDL_SCANCODE_SPACE 44
#define SDL_SCANCODE_RIGHT 79
#define SDL_SCANCODE_LEFT 80
#define SDL_SCANCODE_DOWN 81
#define SDL_SCANCODE_UP 82
#define SDL_SCANCODE_KP_ENTER 88

#define SDL_GetJoysticks KV_SDL_GetJoysticks
#define SDL_free KV_SDL_free
#define SDL_GetJoystickGUIDForID KV_SDL_GetJoystickGUIDForID
#define SDL_GUIDToString KV_SDL_GUIDToString
#define SDL_GetGamepadNameForID KV_SDL_GetGamepadNameForID
#define SDL_GetGamepadButtonFromString KV_SDL_GetGamepadButtonFromString
#define SDL_GetGamepadStringForButton KV_SDL_GetGamepadStringForButton
#define SDL_GetGamepadAxisFromString KV_SDL_GetGamepadAxisFromString
#define SDL_GetGamepadStringForAxis KV_SDL_GetGamepadStringForAxis
#define SDL_GetMouseState KV_SDL_GetMouseState
#define SDL_GetScancodeName KV_SDL_GetScancodeName
#define SDL_Delay KV_SDL_Delay
#endif

PSX_EXTERN_C_END

#endif
