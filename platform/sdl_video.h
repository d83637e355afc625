/* The SDL3 window, display and OpenGL calls the runtime uses, on SDL 2.
 * Same scheme as sdl_core.h: SDL3 names are macros onto KV_SDL_* adapter
 * functions unless KV_SDL_ADAPTER is defined (adapter sources that include
 * <SDL.h>, which already spells the SDL 2 constants and SDL_Rect; such a
 * file renames SDL 2's SDL_Surface and SDL_WindowFlags while including it,
 * see sdl_video.cpp). */
#ifndef KESTROVAN_PLATFORM_SDL_VIDEO_H
#define KESTROVAN_PLATFORM_SDL_VIDEO_H

#include "platform/sdl_core.h"

PSX_EXTERN_C_BEGIN

/* The same opaque record as SDL 2's, so a window passes through unchanged. */
typedef struct SDL_Window SDL_Window;
typedef uint64_t SDL_WindowFlags;
typedef uint32_t SDL_WindowID;
typedef uint32_t SDL_DisplayID;
typedef void* SDL_GLContext;
typedef void (*SDL_FunctionPointer)(void);
typedef int SDL_GLAttr;

#ifndef KV_SDL_ADAPTER
#ifndef KV_SDL_RECT_DEFINED
#define KV_SDL_RECT_DEFINED
typedef struct SDL_Rect {
    int x, y;
    int w, h;
} SDL_Rect;
#endif
#else
struct SDL_Rect;
#endif

/* SDL3's window flag values (the adapter translates the ones SDL 2 spells
 * otherwise). */
#define KV_SDL3_WINDOW_FULLSCREEN 0x1ull
#define KV_SDL3_WINDOW_OPENGL 0x2ull
#define KV_SDL3_WINDOW_OCCLUDED 0x4ull
#define KV_SDL3_WINDOW_HIDDEN 0x8ull
#define KV_SDL3_WINDOW_BORDERLESS 0x10ull
#define KV_SDL3_WINDOW_RESIZABLE 0x20ull
#define KV_SDL3_WINDOW_MINIMIZED 0x40ull
#define KV_SDL3_WINDOW_MAXIMIZED 0x80ull
#define KV_SDL3_WINDOW_INPUT_FOCUS 0x200ull
#define KV_SDL3_WINDOW_HIGH_PIXEL_DENSITY 0x2000ull
#define KV_SDL3_WINDOW_ALWAYS_ON_TOP 0x10000ull
#define KV_SDL3_WINDOW_VULKAN 0x10000000ull

/* Null on failure (SDL_GetError says why). The window is centred. */
SDL_Window* KV_SDL_CreateWindow(const char* title, int w, int h, SDL_WindowFlags flags);
void KV_SDL_DestroyWindow(SDL_Window* window);
bool KV_SDL_SetWindowIcon(SDL_Window* window, SDL_Surface* icon);
bool KV_SDL_SetWindowTitle(SDL_Window* window, const char* title);
const char* KV_SDL_GetWindowTitle(SDL_Window* window);
/* true: borderless fullscreen on the window's display (SDL3's default). */
bool KV_SDL_SetWindowFullscreen(SDL_Window* window, bool fullscreen);
SDL_WindowFlags KV_SDL_GetWindowFlags(SDL_Window* window);
SDL_WindowID KV_SDL_GetWindowID(SDL_Window* window);
SDL_Window* KV_SDL_GetWindowFromID(SDL_WindowID id);
bool KV_SDL_GetWindowSize(SDL_Window* window, int* w, int* h);
bool KV_SDL_SetWindowSize(SDL_Window* window, int w, int h);
bool KV_SDL_GetWindowSizeInPixels(SDL_Window* window, int* w, int* h);
bool KV_SDL_SetWindowPosition(SDL_Window* window, int x, int y);
bool KV_SDL_ShowWindow(SDL_Window* window);
bool KV_SDL_HideWindow(SDL_Window* window);
bool KV_SDL_RaiseWindow(SDL_Window* window);
/* Asks the window manager to maximise the window. */
bool KV_SDL_MaximizeWindow(SDL_Window* window);
/* Test seam: whether maximising was asked for this window (a display
 * without a window manager never maximises anything). */
bool platform_sdl_window_maximise_asked(SDL_Window* window);
/* 0 on failure. */
SDL_DisplayID KV_SDL_GetDisplayForWindow(SDL_Window* window);
SDL_DisplayID KV_SDL_GetPrimaryDisplay(void);
bool KV_SDL_GetDisplayBounds(SDL_DisplayID display, struct SDL_Rect* rect);
bool KV_SDL_GetDisplayUsableBounds(SDL_DisplayID display, struct SDL_Rect* rect);

/* SDL3's display mode record, the fields the runtime reads. */
typedef struct KV_SDL_DisplayMode {
    SDL_DisplayID displayID;
    uint32_t format;
    int w, h;
    float pixel_density;
    float refresh_rate;
} KV_SDL_DisplayMode;
/* Null when the display is unknown (SDL_GetError says why); the record
 * stays valid until the next call. */
const KV_SDL_DisplayMode* KV_SDL_GetCurrentDisplayMode(SDL_DisplayID display);

/* Test seam: the size and first RGBA pixel of the icon last set on this
 * window (false when none was). */
bool platform_sdl_last_window_icon(SDL_Window* window, int* w, int* h, uint8_t first_pixel[4]);

bool KV_SDL_GL_SetAttribute(SDL_GLAttr attr, int value);
bool KV_SDL_GL_GetAttribute(SDL_GLAttr attr, int* value);
void KV_SDL_GL_ResetAttributes(void);
SDL_GLContext KV_SDL_GL_CreateContext(SDL_Window* window);
bool KV_SDL_GL_MakeCurrent(SDL_Window* window, SDL_GLContext context);
SDL_GLContext KV_SDL_GL_GetCurrentContext(void);
bool KV_SDL_GL_DestroyContext(SDL_GLContext context);
bool KV_SDL_GL_SwapWindow(SDL_Window* window);
SDL_FunctionPointer KV_SDL_GL_GetProcAddress(const char* proc);
bool KV_SDL_GL_SetSwapInterval(int interval);
bool KV_SDL_GL_GetSwapInterval(int* interval);

#ifndef KV_SDL_ADAPTER
#define SDL_WINDOW_FULLSCREEN KV_SDL3_WINDOW_FULLSCREEN
#define SDL_WINDOW_OPENGL KV_SDL3_WINDOW_OPENGL
#define SDL_WINDOW_OCCLUDED KV_SDL3_WINDOW_OCCLUDED
#define SDL_WINDOW_HIDDEN KV_SDL3_WINDOW_HIDDEN
#define SDL_WINDOW_BORDERLESS KV_SDL3_WINDOW_BORDERLESS
#define SDL_WINDOW_RESIZABLE KV_SDL3_WINDOW_RESIZABLE
#define SDL_WINDOW_MINIMIZED KV_SDL3_WINDOW_MINIMIZED
#define SDL_WINDOW_MAXIMIZED KV_SDL3_WINDOW_MAXIMIZED
#define SDL_WINDOW_INPUT_FOCUS KV_SDL3_WINDOW_INPUT_FOCUS
#define SDL_WINDOW_HIGH_PIXEL_DENSITY KV_SDL3_WINDOW_HIGH_PIXEL_DENSITY
#define SDL_WINDOW_ALWAYS_ON_TOP KV_SDL3_WINDOW_ALWAYS_ON_TOP
#define SDL_WINDOW_VULKAN KV_SDL3_WINDOW_VULKAN

#define SDL_WINDOWPOS_CENTERED 0x2FFF0000
#define SDL_WINDOWPOS_UNDEFINED 0x1FFF0000

/* Attribute numbers as SDL 2 spells them; the adapter passes them on. */
#define SDL_GL_RED_SIZE 0
#define SDL_GL_GREEN_SIZE 1
#define SDL_GL_BLUE_SIZE 2
#define SDL_GL_ALPHA_SIZE 3
#define SDL_GL_BUFFER_SIZE 4
#define SDL_GL_DOUBLEBUFFER 5
#define SDL_GL_DEPTH_SIZE 6
#define SDL_GL_STENCIL_SIZE 7
#define SDL_GL_MULTISAMPLEBUFFERS 13
#define SDL_GL_MULTISAMPLESAMPLES 14
#define SDL_GL_ACCELERATED_VISUAL 15
#define SDL_GL_CONTEXT_MAJOR_VERSION 17
#define SDL_GL_CONTEXT_MINOR_VERSION 18
#define SDL_GL_CONTEXT_FLAGS 20
#define SDL_GL_CONTEXT_PROFILE_MASK 21
#define SDL_GL_SHARE_WITH_CURRENT_CONTEXT 22
#define SDL_GL_FRAMEBUFFER_SRGB_CAPABLE 23

#define SDL_GL_CONTEXT_PROFILE_CORE 0x0001
#define SDL_GL_CONTEXT_PROFILE_COMPATIBILITY 0x0002
#define SDL_GL_CONTEXT_PROFILE_ES 0x0004
#define SDL_GL_CONTEXT_DEBUG_FLAG 0x0001
#define SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG 0x0002

#define SDL_CreateWindow KV_SDL_CreateWindow
#define SDL_DestroyWindow KV_SDL_DestroyWindow
#define SDL_SetWindowIcon KV_SDL_SetWindowIcon
#define SDL_SetWindowTitle KV_SDL_SetWindowTitle
#define SDL_GetWindowTitle KV_SDL_GetWindowTitle
#define SDL_SetWindowFullscreen KV_SDL_SetWindowFullscreen
#define SDL_GetWindowFlags KV_SDL_GetWindowFlags
#define SDL_GetWindowID KV_SDL_GetWindowID
#define SDL_GetWindowFromID KV_SDL_GetWindowFromID
#define SDL_GetWindowSize KV_SDL_GetWindowSize
#define SDL_SetWindowSize KV_SDL_SetWindowSize
#define SDL_GetWindowSizeInPixels KV_SDL_GetWindowSizeInPixels
#define SDL_SetWindowPosition KV_SDL_SetWindowPosition
#define SDL_ShowWindow KV_SDL_ShowWindow
#define SDL_HideWindow KV_SDL_HideWindow
#define SDL_RaiseWindow KV_SDL_RaiseWindow
#define SDL_MaximizeWindow KV_SDL_MaximizeWindow
#define SDL_GetDisplayForWindow KV_SDL_GetDisplayForWindow
#define SDL_GetPrimaryDisplay KV_SDL_GetPrimaryDisplay
#define SDL_GetDisplayBounds KV_SDL_GetDisplayBounds
#define SDL_GetDisplayUsableBounds KV_SDL_GetDisplayUsableBounds
#define SDL_DisplayMode KV_SDL_DisplayMode
#define SDL_GetCurrentDisplayMode KV_SDL_GetCurrentDisplayMode
#define SDL_GL_SetAttribute KV_SDL_GL_SetAttribute
#define SDL_GL_GetAttribute KV_SDL_GL_GetAttribute
#define SDL_GL_ResetAttributes KV_SDL_GL_ResetAttributes
#define SDL_GL_CreateContext KV_SDL_GL_CreateContext
#define SDL_GL_MakeCurrent KV_SDL_GL_MakeCurrent
#define SDL_GL_GetCurrentContext KV_SDL_GL_GetCurrentContext
#define SDL_GL_DestroyContext KV_SDL_GL_DestroyContext
#define SDL_GL_SwapWindow KV_SDL_GL_SwapWindow
#define SDL_GL_GetProcAddress KV_SDL_GL_GetProcAddress
#define SDL_GL_SetSwapInterval KV_SDL_GL_SetSwapInterval
#define SDL_GL_GetSwapInterval KV_SDL_GL_GetSwapInterval
#endif

PSX_EXTERN_C_END

#endif
