/* SDL 2's own header for the adapter sources that call SDL 2. SDL 2 spells
 * several SDL3 type names with other layouts or widths; they are moved
 * aside while <SDL.h> is included, so the adapter's SDL3 types keep their
 * names (SDL 2's are reachable as SDL2_<name>_). Include this before the
 * adapter headers, with KV_SDL_ADAPTER defined after it. */
#ifndef KESTROVAN_PLATFORM_SDL2_NATIVE_H
#define KESTROVAN_PLATFORM_SDL2_NATIVE_H

#define SDL_Surface SDL2_Surface_
#define SDL_WindowFlags SDL2_WindowFlags_
#define SDL_FRect SDL2_FRect_
#define SDL_Event SDL2_Event_
#define SDL_CommonEvent SDL2_CommonEvent_
#define SDL_KeyboardEvent SDL2_KeyboardEvent_
#define SDL_WindowEvent SDL2_WindowEvent_
#define SDL_Keycode SDL2_Keycode_
#define SDL_Scancode SDL2_Scancode_
#define SDL_Keymod SDL2_Keymod_
#define SDL_JoystickID SDL2_JoystickID_
#define SDL_PixelFormat SDL2_PixelFormat_
#define SDL_ScaleMode SDL2_ScaleMode_
#define SDL_TextureAccess SDL2_TextureAccess_
#define SDL_GUID SDL2_GUID_
#define SDL_MouseMotionEvent SDL2_MouseMotionEvent_
#define SDL_MouseButtonEvent SDL2_MouseButtonEvent_
#define SDL_JoyButtonEvent SDL2_JoyButtonEvent_
#include <SDL.h>
#undef SDL_Surface
#undef SDL_WindowFlags
#undef SDL_FRect
#undef SDL_Event
#undef SDL_CommonEvent
#undef SDL_KeyboardEvent
#undef SDL_WindowEvent
#undef SDL_Keycode
#undef SDL_Scancode
#undef SDL_Keymod
#undef SDL_JoystickID
#undef SDL_PixelFormat
#undef SDL_ScaleMode
#undef SDL_TextureAccess
#undef SDL_GUID
#undef SDL_MouseMotionEvent
#undef SDL_MouseButtonEvent
#undef SDL_JoyButtonEvent

#endif
