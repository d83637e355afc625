/* The core SDL3 calls the runtime uses (initialisation, hints, time, the
 * base path, surfaces, errors), on the SDL 2 library this system builds with.
 *
 * Most of these names also exist in SDL 2 with other signatures, so each is
 * a macro onto an adapter function (KV_SDL_*): code outside the adapter
 * writes SDL3 calls and never sees SDL 2. An adapter source file that must
 * include <SDL.h> itself defines KV_SDL_ADAPTER before including this header;
 * it then gets the KV_SDL_* functions and the SDL3 types without the name
 * macros and constants, which SDL 2's header already spells with the same
 * values. Such a file renames SDL 2's SDL_Surface while including <SDL.h>
 * (see sdl_core.cpp). */
#ifndef KESTROVAN_PLATFORM_SDL_CORE_H
#define KESTROVAN_PLATFORM_SDL_CORE_H

#include <stdbool.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef uint32_t SDL_InitFlags;
typedef uint32_t SDL_SurfaceFlags;

/* SDL3's surface record. The adapter keeps the SDL 2 surface it wraps in
 * `reserved`. */
typedef struct SDL_Surface {
    SDL_SurfaceFlags flags;
    uint32_t format;
    int w, h;
    int pitch;
    void* pixels;
    int refcount;
    void* reserved;
} SDL_Surface;

bool KV_SDL_Init(SDL_InitFlags flags);
bool KV_SDL_InitSubSystem(SDL_InitFlags flags);
void KV_SDL_QuitSubSystem(SDL_InitFlags flags);
SDL_InitFlags KV_SDL_WasInit(SDL_InitFlags flags);
void KV_SDL_Quit(void);
bool KV_SDL_SetHint(const char* name, const char* value);
const char* KV_SDL_GetHint(const char* name);
/* Milliseconds and nanoseconds since the first time query or SDL_Init. */
uint64_t KV_SDL_GetTicks(void);
uint64_t KV_SDL_GetTicksNS(void);
uint64_t KV_SDL_GetPerformanceCounter(void);
uint64_t KV_SDL_GetPerformanceFrequency(void);
/* The executable's folder with a trailing '/', owned by the adapter (read
 * once, kept for the process); null when SDL cannot tell. */
const char* KV_SDL_GetBasePath(void);
/* A surface over the caller's pixels (not copied; they must outlive it). */
SDL_Surface* KV_SDL_CreateSurfaceFrom(int width, int height, uint32_t format, void* pixels,
                                      int pitch);
void KV_SDL_DestroySurface(SDL_Surface* surface);
const char* KV_SDL_GetError(void);
/* Null when video is not initialised. */
const char* KV_SDL_GetCurrentVideoDriver(void);

/* Test seam: replaces the performance counter and its frequency (and with
 * them SDL_GetTicks/SDL_GetTicksNS) until called again with a null
 * counter. */
typedef uint64_t (*PlatformSdlCounterFn)(void);
void platform_sdl_override_performance_counter(PlatformSdlCounterFn counter, uint64_t frequency);

/* The SDL 2 surface behind an adapter surface (for the video adapter). */
void* platform_sdl_surface_native(SDL_Surface* surface);

#ifndef KV_SDL_ADAPTER
#define SDL_INIT_AUDIO 0x00000010u
#define SDL_INIT_VIDEO 0x00000020u
#define SDL_INIT_JOYSTICK 0x00000200u
#define SDL_INIT_HAPTIC 0x00001000u
#define SDL_INIT_GAMEPAD 0x00002000u
#define SDL_INIT_EVENTS 0x00004000u
#define SDL_INIT_SENSOR 0x00008000u

/* Bytes red, green, blue, alpha in memory on a little-endian host. */
#define SDL_PIXELFORMAT_ABGR8888 0x16762004u
#define SDL_PIXELFORMAT_ARGB8888 0x16362004u
#define SDL_PIXELFORMAT_XRGB8888 0x16161804u
#define SDL_PIXELFORMAT_RGB565 0x15151002u

#define SDL_HINT_VIDEO_DRIVER "SDL_VIDEODRIVER"
#define SDL_HINT_AUDIO_DRIVER "SDL_AUDIODRIVER"
#define SDL_HINT_APP_NAME "SDL_APP_NAME"
#define SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS "SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS"
#define SDL_HINT_VIDEO_ALLOW_SCREENSAVER "SDL_VIDEO_ALLOW_SCREENSAVER"

#define SDL_Init KV_SDL_Init
#define SDL_InitSubSystem KV_SDL_InitSubSystem
#define SDL_QuitSubSystem KV_SDL_QuitSubSystem
#define SDL_WasInit KV_SDL_WasInit
#define SDL_Quit KV_SDL_Quit
#define SDL_SetHint KV_SDL_SetHint
#define SDL_GetHint KV_SDL_GetHint
#define SDL_GetTicks KV_SDL_GetTicks
#define SDL_GetTicksNS KV_SDL_GetTicksNS
#define SDL_GetPerformanceCounter KV_SDL_GetPerformanceCounter
#define SDL_GetPerformanceFrequency KV_SDL_GetPerformanceFrequency
#define SDL_GetBasePath KV_SDL_GetBasePath
#define SDL_CreateSurfaceFrom KV_SDL_CreateSurfaceFrom
#define SDL_DestroySurface KV_SDL_DestroySurface
#define SDL_GetError KV_SDL_GetError
#define SDL_GetCurrentVideoDriver KV_SDL_GetCurrentVideoDriver
#endif

PSX_EXTERN_C_END

#endif
