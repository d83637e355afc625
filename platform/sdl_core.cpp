// SDL3-style core calls over SDL 2. SDL 2's surface record has another
// layout than SDL3's, so its name is moved aside while <SDL.h> is included
// and the adapter's SDL_Surface wraps one.
#define SDL_Surface SDL2_Surface_
#include <SDL.h>
#undef SDL_Surface

#define KV_SDL_ADAPTER
#include "platform/sdl_core.h"

#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/locale.h"

// The counter is CLOCK_MONOTONIC in nanoseconds, the clock SDL 2 reads on
// Linux as well; owning it keeps it replaceable in tests and lets the ticks
// functions share its origin.
static PlatformSdlCounterFn s_counter_override = nullptr;
static uint64_t s_frequency_override = 0;
static uint64_t s_ticks_origin = 0;
static bool s_ticks_origin_set = false;

static uint64_t counter_now(void)
{
    return s_counter_override ? s_counter_override() : platform_monotonic_ns();
}

static uint64_t counter_frequency(void)
{
    return s_counter_override ? s_frequency_override : 1000000000ull;
}

static void ticks_origin_mark(void)
{
    if (!s_ticks_origin_set) {
        s_ticks_origin = counter_now();
        s_ticks_origin_set = true;
    }
}

void platform_sdl_override_performance_counter(PlatformSdlCounterFn counter, uint64_t frequency)
{
    s_counter_override = counter;
    s_frequency_override = counter ? frequency : 0;
    s_ticks_origin_set = false;
}

// Xlib takes the encoding of window titles and typed text from LC_CTYPE
// when SDL opens the display.
static void display_locale(SDL_InitFlags flags)
{
    if (flags & SDL_INIT_VIDEO)
        platform_locale_init();
}

bool KV_SDL_Init(SDL_InitFlags flags)
{
    display_locale(flags);
    ticks_origin_mark();
    return SDL_Init(flags) == 0;
}

bool KV_SDL_InitSubSystem(SDL_InitFlags flags)
{
    display_locale(flags);
    ticks_origin_mark();
    return SDL_InitSubSystem(flags) == 0;
}

void KV_SDL_QuitSubSystem(SDL_InitFlags flags) { SDL_QuitSubSystem(flags); }
SDL_InitFlags KV_SDL_WasInit(SDL_InitFlags flags) { return SDL_WasInit(flags); }

void KV_SDL_Quit(void) { SDL_Quit(); }

bool KV_SDL_SetHint(const char* name, const char* value) { return SDL_SetHint(name, value) == SDL_TRUE; }
const char* KV_SDL_GetHint(const char* name) { return SDL_GetHint(name); }

uint64_t KV_SDL_GetTicksNS(void)
{
    ticks_origin_mark();
    const uint64_t freq = counter_frequency();
    if (freq == 0)
        return 0;
    const uint64_t elapsed = counter_now() - s_ticks_origin;
    // Split so that a day of nanosecond ticks does not overflow the product.
    return elapsed / freq * 1000000000ull + elapsed % freq * 1000000000ull / freq;
}

uint64_t KV_SDL_GetTicks(void) { return KV_SDL_GetTicksNS() / 1000000ull; }

uint64_t KV_SDL_GetPerformanceCounter(void) { return counter_now(); }
uint64_t KV_SDL_GetPerformanceFrequency(void) { return counter_frequency(); }

const char* KV_SDL_GetBasePath(void)
{
    // SDL3 hands out a cached text the caller must not free; SDL 2 allocates
    // a new one per call.
    static char* s_base = nullptr;
    static bool s_asked = false;
    if (!s_asked) {
        s_asked = true;
        s_base = SDL_GetBasePath();
    }
    return s_base;
}

SDL_Surface* KV_SDL_CreateSurfaceFrom(int width, int height, uint32_t format, void* pixels, int pitch)
{
    if (width <= 0 || height <= 0 || !pixels || pitch <= 0) {
        SDL_SetError("invalid surface parameters");
        return nullptr;
    }
    SDL2_Surface_* native = SDL_CreateRGBSurfaceWithFormatFrom(pixels, width, height,
                                                               (int)SDL_BITSPERPIXEL(format), pitch,
                                                               format);
    if (!native)
        return nullptr;
    SDL_Surface* s = (SDL_Surface*)calloc(1, sizeof(SDL_Surface));
    if (!s) {
        SDL_FreeSurface(native);
        SDL_OutOfMemory();
        return nullptr;
    }
    s->format = format;
    s->w = width;
    s->h = height;
    s->pitch = pitch;
    s->pixels = pixels;
    s->refcount = 1;
    s->reserved = native;
    return s;
}

void KV_SDL_DestroySurface(SDL_Surface* surface)
{
    if (!surface)
        return;
    SDL_FreeSurface((SDL2_Surface_*)surface->reserved);
    free(surface);
}

void* platform_sdl_surface_native(SDL_Surface* surface) { return surface ? surface->reserved : nullptr; }

const char* KV_SDL_GetError(void) { return SDL_GetError(); }
const char* KV_SDL_GetCurrentVideoDriver(void) { return SDL_GetCurrentVideoDriver(); }
