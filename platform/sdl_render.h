/* The SDL3 2D renderer, event, keyboard and gamepad calls the host frame
 * uses, on SDL 2. Same scheme as sdl_core.h: the SDL3 names are macros onto
 * KV_SDL_* adapter functions unless KV_SDL_ADAPTER is defined. Event type
 * numbers, key codes, modifier bits and gamepad button and axis numbers are
 * the same in both versions for everything used here; SDL3's gamepad
 * buttons 21 to 25 do not exist in SDL 2 and always read released. */
#ifndef KESTROVAN_PLATFORM_SDL_RENDER_H
#define KESTROVAN_PLATFORM_SDL_RENDER_H

#include "platform/sdl_video.h"

PSX_EXTERN_C_BEGIN

typedef struct SDL_Renderer SDL_Renderer;
typedef struct SDL_Texture SDL_Texture;
typedef struct SDL_Gamepad SDL_Gamepad;
typedef uint32_t SDL_JoystickID;
typedef uint32_t SDL_Keycode;
typedef int32_t SDL_Scancode;
typedef uint16_t SDL_Keymod;
typedef uint32_t SDL_PixelFormat;
typedef int32_t SDL_TextureAccess;
typedef int32_t SDL_ScaleMode;
typedef int32_t SDL_RendererLogicalPresentation;
typedef int32_t SDL_GamepadButton;
typedef int32_t SDL_GamepadAxis;

typedef struct SDL_FRect {
    float x, y;
    float w, h;
} SDL_FRect;

typedef struct SDL_CommonEvent {
    uint32_t type;
    uint32_t reserved;
    uint64_t timestamp;
} SDL_CommonEvent;

typedef struct SDL_KeyboardEvent {
    uint32_t type;
    uint32_t reserved;
    uint64_t timestamp;
    SDL_WindowID windowID;
    uint32_t which;
    SDL_Scancode scancode;
    SDL_Keycode key;
    SDL_Keymod mod;
    uint16_t raw;
    bool down;
    bool repeat;
} SDL_KeyboardEvent;

typedef struct SDL_GamepadDeviceEvent {
    uint32_t type;
    uint32_t reserved;
    uint64_t timestamp;
    SDL_JoystickID which;
} SDL_GamepadDeviceEvent;

typedef struct SDL_WindowEvent {
    uint32_t type;
    uint32_t reserved;
    uint64_t timestamp;
    SDL_WindowID windowID;
    int32_t data1;
    int32_t data2;
} SDL_WindowEvent;

typedef struct SDL_MouseMotionEvent {
    uint32_t type;
    uint32_t reserved;
    uint64_t timestamp;
    SDL_WindowID windowID;
    uint32_t which;
    uint32_t state;
    float x, y;
    float xrel, yrel;
} SDL_MouseMotionEvent;

typedef struct SDL_MouseButtonEvent {
    uint32_t type;
    uint32_t reserved;
    uint64_t timestamp;
    SDL_WindowID windowID;
    uint32_t which;
    uint8_t button;
    bool down;
    uint8_t clicks;
    uint8_t padding;
    float x, y;
} SDL_MouseButtonEvent;

typedef struct SDL_GamepadButtonEvent {
    uint32_t type;
    uint32_t reserved;
    uint64_t timestamp;
    SDL_JoystickID which;
    uint8_t button;
    bool down;
    uint8_t padding1, padding2;
} SDL_GamepadButtonEvent;

typedef struct SDL_GamepadAxisEvent {
    uint32_t type;
    uint32_t reserved;
    uint64_t timestamp;
    SDL_JoystickID which;
    uint8_t axis;
    uint8_t padding1, padding2, padding3;
    int16_t value;
    uint16_t padding4;
} SDL_GamepadAxisEvent;

/* Joystick buttons share the gamepad button event's layout. */
typedef SDL_GamepadButtonEvent SDL_JoyButtonEvent;

typedef union SDL_Event {
    uint32_t type;
    SDL_CommonEvent common;
    SDL_KeyboardEvent key;
    SDL_GamepadDeviceEvent gdevice;
    SDL_WindowEvent window;
    SDL_MouseMotionEvent motion;
    SDL_MouseButtonEvent button;
    SDL_GamepadButtonEvent gbutton;
    SDL_GamepadAxisEvent gaxis;
    SDL_JoyButtonEvent jbutton;
    uint8_t padding[128];
} SDL_Event;

#define KV_SDL3_EVENT_QUIT 0x100u
#define KV_SDL3_EVENT_KEY_DOWN 0x300u
#define KV_SDL3_EVENT_KEY_UP 0x301u
#define KV_SDL3_EVENT_GAMEPAD_ADDED 0x653u
#define KV_SDL3_EVENT_GAMEPAD_REMOVED 0x654u
/* SDL 2 reports a close request as a sub-event of its window event; it is
 * handed out under SDL3's own type. */
#define KV_SDL3_EVENT_WINDOW_CLOSE_REQUESTED 0x210u
#define KV_SDL3_EVENT_MOUSE_MOTION 0x400u
#define KV_SDL3_EVENT_MOUSE_BUTTON_DOWN 0x401u
#define KV_SDL3_EVENT_MOUSE_BUTTON_UP 0x402u
#define KV_SDL3_EVENT_JOYSTICK_BUTTON_DOWN 0x603u
#define KV_SDL3_EVENT_GAMEPAD_AXIS_MOTION 0x650u
#define KV_SDL3_EVENT_GAMEPAD_BUTTON_DOWN 0x651u
#define KV_SDL3_EVENT_GAMEPAD_BUTTON_UP 0x652u
#define KV_SDL3_SENSOR_GYRO 2

SDL_Renderer* KV_SDL_CreateRenderer(SDL_Window* window, const char* name);
void KV_SDL_DestroyRenderer(SDL_Renderer* renderer);
bool KV_SDL_SetRenderVSync(SDL_Renderer* renderer, int vsync);
bool KV_SDL_SetRenderLogicalPresentation(SDL_Renderer* renderer, int w, int h,
                                         SDL_RendererLogicalPresentation mode);
bool KV_SDL_GetRenderLogicalPresentation(SDL_Renderer* renderer, int* w, int* h,
                                         SDL_RendererLogicalPresentation* mode);
bool KV_SDL_GetRenderOutputSize(SDL_Renderer* renderer, int* w, int* h);
bool KV_SDL_SetRenderDrawColor(SDL_Renderer* renderer, uint8_t r, uint8_t g, uint8_t b, uint8_t a);
bool KV_SDL_RenderClear(SDL_Renderer* renderer);
bool KV_SDL_RenderTexture(SDL_Renderer* renderer, SDL_Texture* texture, const SDL_FRect* src,
                          const SDL_FRect* dst);
bool KV_SDL_RenderPresent(SDL_Renderer* renderer);
SDL_Texture* KV_SDL_CreateTexture(SDL_Renderer* renderer, SDL_PixelFormat format, SDL_TextureAccess access,
                                  int w, int h);
void KV_SDL_DestroyTexture(SDL_Texture* texture);
bool KV_SDL_UpdateTexture(SDL_Texture* texture, const SDL_Rect* rect, const void* pixels, int pitch);
bool KV_SDL_GetTextureSize(SDL_Texture* texture, float* w, float* h);
bool KV_SDL_SetTextureScaleMode(SDL_Texture* texture, SDL_ScaleMode mode);
bool KV_SDL_GetTextureScaleMode(SDL_Texture* texture, SDL_ScaleMode* mode);
/* Streaming textures: the pixels of rect (null: all) for writing; the pitch
 * may be wider than the rectangle. */
bool KV_SDL_LockTexture(SDL_Texture* texture, const SDL_Rect* rect, void** pixels, int* pitch);
void KV_SDL_UnlockTexture(SDL_Texture* texture);
/* SDL_BLENDMODE_* (SDL3's numbering; the modes used here have the same
 * values in SDL 2). */
bool KV_SDL_SetTextureBlendMode(SDL_Texture* texture, uint32_t mode);
/* Read-back of the whole render target (the full window, whatever the
 * logical presentation) as packed 24-bit RGB rows, width x 3 bytes each;
 * free() the result. Null on failure. Stands for SDL3's
 * SDL_RenderReadPixels followed by SDL_ConvertSurface to RGB24. */
uint8_t* platform_sdl_render_read_rgb24(SDL_Renderer* renderer, int* w, int* h);

bool KV_SDL_PollEvent(SDL_Event* event);
/* Waits up to timeout_ms for an event; false when none came. */
bool KV_SDL_WaitEventTimeout(SDL_Event* event, int32_t timeout_ms);
/* SDL 2's own record of the event the last poll or wait returned (for
 * libraries built on SDL 2 itself, such as Dear ImGui's SDL back end), or
 * null before the first one. */
const void* platform_sdl_last_native_event(void);
bool KV_SDL_WarpMouseInWindow(SDL_Window* window, float x, float y);
SDL_Scancode KV_SDL_GetScancodeFromKey(SDL_Keycode key, SDL_Keymod* modstate);
/* The connected gamepads (free with SDL_free); count may be null. */
SDL_JoystickID* KV_SDL_GetGamepads(int* count);
bool KV_SDL_GamepadHasSensor(SDL_Gamepad* gamepad, int32_t type);
bool KV_SDL_SetGamepadSensorEnabled(SDL_Gamepad* gamepad, int32_t type, bool enabled);
bool KV_SDL_GetGamepadSensorData(SDL_Gamepad* gamepad, int32_t type, float* data, int num_values);
/* SDL 2 has no display scale of its own: the ratio of the window's pixel
 * width to its width, 1.0 when either is unknown. */
float KV_SDL_GetWindowDisplayScale(SDL_Window* window);
void KV_SDL_SetMainReady(void);
bool KV_SDL_PushEvent(SDL_Event* event);
void KV_SDL_PumpEvents(void);
/* Drops the queued events of one type. */
void KV_SDL_FlushEvent(uint32_t type);
/* SDL3's keyboard state: one bool per scancode. */
const bool* KV_SDL_GetKeyboardState(int* numkeys);
SDL_Keymod KV_SDL_GetModState(void);
const char* KV_SDL_GetKeyName(SDL_Keycode key);
SDL_Keycode KV_SDL_GetKeyFromName(const char* name);
SDL_Scancode KV_SDL_GetScancodeFromName(const char* name);

SDL_Gamepad* KV_SDL_OpenGamepad(SDL_JoystickID id);
void KV_SDL_CloseGamepad(SDL_Gamepad* gamepad);
SDL_JoystickID KV_SDL_GetGamepadID(SDL_Gamepad* gamepad);
bool KV_SDL_IsGamepad(SDL_JoystickID id);
bool KV_SDL_GetGamepadButton(SDL_Gamepad* gamepad, SDL_GamepadButton button);
int16_t KV_SDL_GetGamepadAxis(SDL_Gamepad* gamepad, SDL_GamepadAxis axis);
const char* KV_SDL_GetGamepadName(SDL_Gamepad* gamepad);
bool KV_SDL_RumbleGamepad(SDL_Gamepad* gamepad, uint16_t low, uint16_t high, uint32_t duration_ms);
void KV_SDL_UpdateGamepads(void);

#ifndef KV_SDL_ADAPTER
#define SDL_EVENT_QUIT KV_SDL3_EVENT_QUIT
#define SDL_EVENT_KEY_DOWN KV_SDL3_EVENT_KEY_DOWN
#define SDL_EVENT_KEY_UP KV_SDL3_EVENT_KEY_UP
#define SDL_EVENT_GAMEPAD_ADDED KV_SDL3_EVENT_GAMEPAD_ADDED
#define SDL_EVENT_GAMEPAD_REMOVED KV_SDL3_EVENT_GAMEPAD_REMOVED
#define SDL_EVENT_WINDOW_CLOSE_REQUESTED KV_SDL3_EVENT_WINDOW_CLOSE_REQUESTED
#define SDL_EVENT_MOUSE_MOTION KV_SDL3_EVENT_MOUSE_MOTION
#define SDL_EVENT_MOUSE_BUTTON_DOWN KV_SDL3_EVENT_MOUSE_BUTTON_DOWN
#define SDL_EVENT_MOUSE_BUTTON_UP KV_SDL3_EVENT_MOUSE_BUTTON_UP
#define SDL_EVENT_JOYSTICK_BUTTON_DOWN KV_SDL3_EVENT_JOYSTICK_BUTTON_DOWN
#define SDL_EVENT_GAMEPAD_AXIS_MOTION KV_SDL3_EVENT_GAMEPAD_AXIS_MOTION
#define SDL_EVENT_GAMEPAD_BUTTON_DOWN KV_SDL3_EVENT_GAMEPAD_BUTTON_DOWN
#define SDL_EVENT_GAMEPAD_BUTTON_UP KV_SDL3_EVENT_GAMEPAD_BUTTON_UP
#define SDL_SENSOR_GYRO KV_SDL3_SENSOR_GYRO
#define SDL_BUTTON_LEFT 1
#define SDL_WaitEventTimeout KV_SDL_WaitEventTimeout
#define SDL_WarpMouseInWindow KV_SDL_WarpMouseInWindow
#define SDL_GetScancodeFromKey KV_SDL_GetScancodeFromKey
#define SDL_GetGamepads KV_SDL_GetGamepads
#define SDL_GamepadHasSensor KV_SDL_GamepadHasSensor
#define SDL_SetGamepadSensorEnabled KV_SDL_SetGamepadSensorEnabled
#define SDL_GetGamepadSensorData KV_SDL_GetGamepadSensorData
#define SDL_GetWindowDisplayScale KV_SDL_GetWindowDisplayScale
#define SDL_SetMainReady KV_SDL_SetMainReady

#define SDL_TEXTUREACCESS_STATIC 0
#define SDL_TEXTUREACCESS_STREAMING 1
#define SDL_TEXTUREACCESS_TARGET 2
#define SDL_SCALEMODE_NEAREST 0
#define SDL_BLENDMODE_NONE 0x00000000u
#define SDL_BLENDMODE_BLEND 0x00000001u
#define SDL_SCALEMODE_LINEAR 1
#define SDL_LOGICAL_PRESENTATION_DISABLED 0
#define SDL_LOGICAL_PRESENTATION_STRETCH 1
#define SDL_LOGICAL_PRESENTATION_LETTERBOX 2
#define SDL_HINT_RENDER_DRIVER "SDL_RENDER_DRIVER"

#define SDL_KMOD_NONE 0x0000u
#define SDL_KMOD_LSHIFT 0x0001u
#define SDL_KMOD_RSHIFT 0x0002u
#define SDL_KMOD_LCTRL 0x0040u
#define SDL_KMOD_RCTRL 0x0080u
#define SDL_KMOD_LALT 0x0100u
#define SDL_KMOD_RALT 0x0200u
#define SDL_KMOD_SHIFT 0x0003u
#define SDL_KMOD_CTRL 0x00C0u
#define SDL_KMOD_ALT 0x0300u

#define SDLK_RETURN 0x0000000Du
#define SDLK_ESCAPE 0x0000001Bu
#define SDLK_TAB 0x00000009u
#define SDLK_0 0x00000030u
#define SDLK_1 0x00000031u
#define SDLK_9 0x00000039u
#define SDLK_MINUS 0x0000002Du
#define SDLK_EQUALS 0x0000003Du
#define SDLK_C 0x00000063u
#define SDLK_F 0x00000066u
#define SDLK_L 0x0000006Cu
#define SDLK_S 0x00000073u
#define SDLK_KP_PLUS 0x40000057u
#define SDLK_KP_MINUS 0x40000056u
#define SDLK_F1 0x4000003Au
#define SDLK_F6 0x4000003Fu
#define SDLK_F7 0x40000040u
#define SDLK_F8 0x40000041u
#define SDL_SCANCODE_F 9
#define SDL_SCANCODE_C 6
#define SDL_SCANCODE_RETURN 40
#define SDL_SCANCODE_TAB 43
#define SDL_SCANCODE_KP_MINUS 86
#define SDL_SCANCODE_KP_PLUS 87
#define SDL_SCANCODE_COUNT 512

#define SDL_GAMEPAD_BUTTON_BACK 4
#define SDL_GAMEPAD_BUTTON_COUNT 26
#define SDL_GAMEPAD_AXIS_COUNT 6

#define SDL_CreateRenderer KV_SDL_CreateRenderer
#define SDL_DestroyRenderer KV_SDL_DestroyRenderer
#define SDL_SetRenderVSync KV_SDL_SetRenderVSync
#define SDL_SetRenderLogicalPresentation KV_SDL_SetRenderLogicalPresentation
#define SDL_GetRenderLogicalPresentation KV_SDL_GetRenderLogicalPresentation
#define SDL_GetRenderOutputSize KV_SDL_GetRenderOutputSize
#define SDL_SetRenderDrawColor KV_SDL_SetRenderDrawColor
#define SDL_RenderClear KV_SDL_RenderClear
#define SDL_RenderTexture KV_SDL_RenderTexture
#define SDL_RenderPresent KV_SDL_RenderPresent
#define SDL_CreateTexture KV_SDL_CreateTexture
#define SDL_DestroyTexture KV_SDL_DestroyTexture
#define SDL_UpdateTexture KV_SDL_UpdateTexture
#define SDL_GetTextureSize KV_SDL_GetTextureSize
#define SDL_SetTextureScaleMode KV_SDL_SetTextureScaleMode
#define SDL_GetTextureScaleMode KV_SDL_GetTextureScaleMode
#define SDL_LockTexture KV_SDL_LockTexture
#define SDL_UnlockTexture KV_SDL_UnlockTexture
#define SDL_SetTextureBlendMode KV_SDL_SetTextureBlendMode
#define SDL_PollEvent KV_SDL_PollEvent
#define SDL_PushEvent KV_SDL_PushEvent
#define SDL_PumpEvents KV_SDL_PumpEvents
#define SDL_FlushEvent KV_SDL_FlushEvent
#define SDL_GetKeyboardState KV_SDL_GetKeyboardState
#define SDL_GetModState KV_SDL_GetModState
#define SDL_GetKeyName KV_SDL_GetKeyName
#define SDL_GetKeyFromName KV_SDL_GetKeyFromName
#define SDL_GetScancodeFromName KV_SDL_GetScancodeFromName
#define SDL_OpenGamepad KV_SDL_OpenGamepad
#define SDL_CloseGamepad KV_SDL_CloseGamepad
#define SDL_GetGamepadID KV_SDL_GetGamepadID
#define SDL_IsGamepad KV_SDL_IsGamepad
#define SDL_GetGamepadButton KV_SDL_GetGamepadButton
#define SDL_GetGamepadAxis KV_SDL_GetGamepadAxis
#define SDL_GetGamepadName KV_SDL_GetGamepadName
#define SDL_RumbleGamepad KV_SDL_RumbleGamepad
#define SDL_UpdateGamepads KV_SDL_UpdateGamepads
#endif

PSX_EXTERN_C_END

#endif
