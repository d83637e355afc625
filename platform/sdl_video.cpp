// SDL3-style window, display and OpenGL calls over SDL 2. Windows and GL
// contexts are SDL 2's own objects passed through; flags, display ids and
// return conventions are translated.
#define SDL_Surface SDL2_Surface_
// SDL_WindowFlags is an enum in SDL.h but a 64-bit typedef in sdl_video.h, so SDL 2's version must
// carry another name while it is read. The #undefs have to come after SDL.h and before the adapter
// header, or the header's own declarations would be renamed too.
#define SDL_WindowFlags SDL2_WindowFlags_
#include <SDL.h>
#undef SDL_Surface
#undef SDL_WindowFlags

#define KV_SDL_ADAPTER
#include "platform/sdl_video.h"

#include <cstdlib>
#include <cstring>

#include "platform/picture.h"

// One row ties a single SDL3 bit to its SDL 2 mask. The SDL 2 side may hold more than one bit:
// FULLSCREEN_DESKTOP contains the plain FULLSCREEN bit as well as its own.
struct FlagPair {
    uint64_t sdl3;
    Uint32 sdl2;
};

// Fullscreen in SDL3 means borderless on the desktop's mode unless an
// exclusive mode is chosen, which SDL 2 calls FULLSCREEN_DESKTOP.
static const FlagPair k_flags[] = {
    {KV_SDL3_WINDOW_FULLSCREEN, SDL_WINDOW_FULLSCREEN_DESKTOP},
    {KV_SDL3_WINDOW_OPENGL, SDL_WINDOW_OPENGL},
    {KV_SDL3_WINDOW_HIDDEN, SDL_WINDOW_HIDDEN},
    {KV_SDL3_WINDOW_BORDERLESS, SDL_WINDOW_BORDERLESS},
    {KV_SDL3_WINDOW_RESIZABLE, SDL_WINDOW_RESIZABLE},
    {KV_SDL3_WINDOW_MINIMIZED, SDL_WINDOW_MINIMIZED},
    {KV_SDL3_WINDOW_MAXIMIZED, SDL_WINDOW_MAXIMIZED},
    {KV_SDL3_WINDOW_INPUT_FOCUS, SDL_WINDOW_INPUT_FOCUS},
    {KV_SDL3_WINDOW_HIGH_PIXEL_DENSITY, SDL_WINDOW_ALLOW_HIGHDPI},
    {KV_SDL3_WINDOW_ALWAYS_ON_TOP, SDL_WINDOW_ALWAYS_ON_TOP},
    {KV_SDL3_WINDOW_VULKAN, SDL_WINDOW_VULKAN},
};

// Bits with no row in k_flags are dropped, so KV_SDL3_WINDOW_OCCLUDED, a state rather than a
// request, never reaches SDL 2. The values do not always agree: always-on-top goes in as 0x10000
// and comes out as 0x8000.
static Uint32 flags_to_sdl2(uint64_t flags)
{
    Uint32 out = 0;
    for (const FlagPair& p : k_flags)
        if (flags & p.sdl3)
            out |= p.sdl2;
    return out;
}

static uint64_t flags_from_sdl2(Uint32 flags)
{
    uint64_t out = 0;
    // The whole mask is compared, not just any bit of it, because the fullscreen row covers two
    // bits.
    for (const FlagPair& p : k_flags)
        if ((flags & p.sdl2) == p.sdl2)
            out |= p.sdl3;
    // Exclusive fullscreen is still fullscreen to an SDL3 caller.
    if (flags & SDL_WINDOW_FULLSCREEN)
        out |= KV_SDL3_WINDOW_FULLSCREEN;
    // SDL 2 has no occluded flag, so it is derived from the two states in which nothing of the
    // window can be seen. A minimised window reports 0x40 | 0x4 = 0x44.
    if (flags & SDL_WINDOW_HIDDEN || flags & SDL_WINDOW_MINIMIZED)
        out |= KV_SDL3_WINDOW_OCCLUDED;
    return out;
}

// SDL 2 cannot report a window's icon; the last one set is remembered so
// tests can see what reached the window.
static struct {
    // Compared as an address only, never dereferenced; null means no icon is on record.
    SDL_Window* window;
    int w, h;
    uint8_t first_pixel[4];
} s_last_icon;
// Holds only the latest window asked to maximise; asking for a second window forgets the first.
static SDL_Window* s_last_maximised = nullptr;

// Shared null check that also sets the error text, so a false result comes with a reason. It
// cannot tell a destroyed window from a live one.
static bool window_ok(SDL_Window* window)
{
    if (window)
        return true;
    SDL_SetError("Parameter 'window' is invalid");
    return false;
}

SDL_Window* KV_SDL_CreateWindow(const char* title, int w, int h, SDL_WindowFlags flags)
{
    // For an OpenGL window SDL 2 reads the GL attributes here, so they must be set before this
    // call.
    return SDL_CreateWindow(title ? title : "", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h,
                            flags_to_sdl2(flags));
}

void KV_SDL_DestroyWindow(SDL_Window* window)
{
    if (!window)
        return;
    // Both records are cleared before the window goes, since a later window may be given the same
    // address and would otherwise inherit them.
    if (s_last_icon.window == window)
        s_last_icon.window = nullptr;
    if (s_last_maximised == window)
        s_last_maximised = nullptr;
    SDL_DestroyWindow(window);
}

// On false the outputs are left untouched; on true all three are written, so none may be null.
bool platform_sdl_last_window_icon(SDL_Window* window, int* w, int* h, uint8_t first_pixel[4])
{
    if (!window || s_last_icon.window != window)
        return false;
    *w = s_last_icon.w;
    *h = s_last_icon.h;
    memcpy(first_pixel, s_last_icon.first_pixel, 4);
    return true;
}

// The window system takes an icon as one property of 4 bytes a pixel, and
// an X server refuses one past its request size (a 2048 x 2048 icon), which
// Xlib's default error handler answers by ending the program. Icons are
// drawn at a few dozen pixels; a larger picture is shrunk to this.
static const int kIconMaxSide = 256;

// A copy of the icon as RGBA bytes shrunk to kIconMaxSide; null when it
// cannot be made.
static SDL2_Surface_* icon_shrunk(SDL2_Surface_* icon)
{
    SDL2_Surface_* rgba = SDL_ConvertSurfaceFormat(icon, SDL_PIXELFORMAT_RGBA32, 0);
    if (!rgba)
        return nullptr;
    SDL2_Surface_* out = nullptr;
    int32_t w = 0, h = 0;
    uint8_t* small = nullptr;
    // A converted 32-bit surface has packed rows; the shrinker needs them.
    if (rgba->pitch == rgba->w * 4 && SDL_LockSurface(rgba) == 0) {
        small = platform_picture_shrink_rgba((const uint8_t*)rgba->pixels, rgba->w, rgba->h, kIconMaxSide, &w, &h);
        SDL_UnlockSurface(rgba);
    }
    // The shrunk pixels sit in their own buffer, so the converted copy can go before they are
    // used.
    SDL_FreeSurface(rgba);
    if (!small)
        return nullptr;
    // The new surface's pitch may include padding, so rows are copied singly: the source steps by
    // w * 4 bytes (1024 for a width of 256), the target by its own pitch.
    out = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_RGBA32);
    if (out)
        for (int32_t y = 0; y < h; y++)
            memcpy((uint8_t*)out->pixels + (size_t)out->pitch * (size_t)y, small + (size_t)w * 4 * (size_t)y,
                   (size_t)w * 4);
    // Released whether or not the surface was made; a failed surface is returned as null.
    free(small);
    return out;
}

bool KV_SDL_SetWindowIcon(SDL_Window* window, SDL_Surface* icon)
{
    if (!window_ok(window))
        return false;
    SDL2_Surface_* native = (SDL2_Surface_*)platform_sdl_surface_native(icon);
    if (!native) {
        SDL_SetError("Parameter 'icon' is invalid");
        return false;
    }
    // shown is what the window gets and is only borrowed; fitted is set only when a smaller copy
    // was made, and that copy is owned here.
    SDL2_Surface_* shown = native;
    SDL2_Surface_* fitted = nullptr;
    // One side over the limit is enough: 256 x 256 is used as it is, 257 x 16 is shrunk.
    if (native->w > kIconMaxSide || native->h > kIconMaxSide) {
        fitted = icon_shrunk(native);
        if (!fitted) {
            SDL_SetError("the icon could not be shrunk to %d pixels a side", kIconMaxSide);
            return false;
        }
        shown = fitted;
    }
    SDL_SetWindowIcon(window, shown);
    s_last_icon.window = window;
    s_last_icon.w = shown->w;
    s_last_icon.h = shown->h;
    memcpy(s_last_icon.first_pixel, shown->pixels, 4);
    // shown may be this very surface, so it is freed only after its size and first pixel are
    // recorded. SDL 2 keeps its own copy of the icon.
    if (fitted)
        SDL_FreeSurface(fitted);
    return true;
}

bool KV_SDL_SetWindowTitle(SDL_Window* window, const char* title)
{
    if (!window_ok(window))
        return false;
    SDL_SetWindowTitle(window, title ? title : "");
    return true;
}

const char* KV_SDL_GetWindowTitle(SDL_Window* window) { return window ? SDL_GetWindowTitle(window) : ""; }

bool KV_SDL_SetWindowFullscreen(SDL_Window* window, bool fullscreen)
{
    if (!window_ok(window))
        return false;
    // SDL 2 answers 0 for success, turned into true here; flags of 0 bring the window back from
    // fullscreen.
    return SDL_SetWindowFullscreen(window, fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) == 0;
}

SDL_WindowFlags KV_SDL_GetWindowFlags(SDL_Window* window) { return window ? flags_from_sdl2(SDL_GetWindowFlags(window)) : 0; }
// 0 is never a real window id, so it can stand for a null window. No error text is set in that
// case.
SDL_WindowID KV_SDL_GetWindowID(SDL_Window* window) { return window ? SDL_GetWindowID(window) : 0; }
SDL_Window* KV_SDL_GetWindowFromID(SDL_WindowID id) { return SDL_GetWindowFromID(id); }

bool KV_SDL_GetWindowSize(SDL_Window* window, int* w, int* h)
{
    if (!window_ok(window))
        return false;
    // SDL 2's call returns nothing, so true means only that the window was not null. The same
    // holds for the size, position, show, hide, raise and maximise calls below.
    SDL_GetWindowSize(window, w, h);
    return true;
}

bool KV_SDL_SetWindowSize(SDL_Window* window, int w, int h)
{
    if (!window_ok(window))
        return false;
    SDL_SetWindowSize(window, w, h);
    return true;
}

bool KV_SDL_GetWindowSizeInPixels(SDL_Window* window, int* w, int* h)
{
    if (!window_ok(window))
        return false;
    // Can differ from the window size on a high-density display: 800 x 600 units at a scale of 2
    // are 1600 x 1200 pixels.
    SDL_GetWindowSizeInPixels(window, w, h);
    return true;
}

bool KV_SDL_SetWindowPosition(SDL_Window* window, int x, int y)
{
    if (!window_ok(window))
        return false;
    SDL_SetWindowPosition(window, x, y);
    return true;
}

bool KV_SDL_ShowWindow(SDL_Window* window)
{
    if (!window_ok(window))
        return false;
    SDL_ShowWindow(window);
    return true;
}

bool KV_SDL_HideWindow(SDL_Window* window)
{
    if (!window_ok(window))
        return false;
    SDL_HideWindow(window);
    return true;
}

bool KV_SDL_MaximizeWindow(SDL_Window* window)
{
    if (!window_ok(window))
        return false;
    s_last_maximised = window;
    SDL_MaximizeWindow(window);
    return true;
}

// The null test matters because s_last_maximised starts as null, which a null window would match.
bool platform_sdl_window_maximise_asked(SDL_Window* window) { return window && s_last_maximised == window; }

bool KV_SDL_RaiseWindow(SDL_Window* window)
{
    if (!window_ok(window))
        return false;
    SDL_RaiseWindow(window);
    return true;
}

// SDL3 display ids are never 0; SDL 2 numbers displays from 0.
SDL_DisplayID KV_SDL_GetDisplayForWindow(SDL_Window* window)
{
    if (!window_ok(window))
        return 0;
    const int index = SDL_GetWindowDisplayIndex(window);
    // Index 0 becomes id 1, and SDL 2's negative error becomes 0.
    return index < 0 ? 0 : (SDL_DisplayID)index + 1;
}

// SDL 2's primary display is index 0, hence id 1. A failed count is negative and gives 0 as well.
SDL_DisplayID KV_SDL_GetPrimaryDisplay(void) { return SDL_GetNumVideoDisplays() > 0 ? 1 : 0; }

bool KV_SDL_GetDisplayBounds(SDL_DisplayID display, SDL_Rect* rect)
{
    if (display == 0 || !rect) {
        SDL_SetError("Invalid display");
        return false;
    }
    // Id 1 is index 0. Ids beyond the last display are left to SDL 2, which refuses them and sets
    // the error.
    return SDL_GetDisplayBounds((int)display - 1, rect) == 0;
}

bool KV_SDL_GetDisplayUsableBounds(SDL_DisplayID display, SDL_Rect* rect)
{
    if (display == 0 || !rect) {
        SDL_SetError("Invalid display");
        return false;
    }
    return SDL_GetDisplayUsableBounds((int)display - 1, rect) == 0;
}

const KV_SDL_DisplayMode* KV_SDL_GetCurrentDisplayMode(SDL_DisplayID display)
{
    // One record shared by all displays: a successful call for another display overwrites it, so
    // copy the fields to compare two modes.
    static KV_SDL_DisplayMode s_mode;
    SDL_DisplayMode m;
    // Id 0 stops before SDL 2 is asked, so its error is set here; other failures keep SDL 2's own
    // text.
    if (display == 0 || SDL_GetCurrentDisplayMode((int)display - 1, &m) != 0) {
        if (display == 0)
            SDL_SetError("Invalid display");
        return nullptr;
    }
    // SDL 2's mode has no pixel density, so it is fixed at 1.0.
    s_mode = KV_SDL_DisplayMode{display, m.format, m.w, m.h, 1.0f, (float)m.refresh_rate};
    return &s_mode;
}

bool KV_SDL_GL_SetAttribute(SDL_GLAttr attr, int value) { return SDL_GL_SetAttribute((SDL_GLattr)attr, value) == 0; }
bool KV_SDL_GL_GetAttribute(SDL_GLAttr attr, int* value) { return SDL_GL_GetAttribute((SDL_GLattr)attr, value) == 0; }
void KV_SDL_GL_ResetAttributes(void) { SDL_GL_ResetAttributes(); }
SDL_GLContext KV_SDL_GL_CreateContext(SDL_Window* window) { return window ? SDL_GL_CreateContext(window) : nullptr; }
// Nulls are passed on rather than refused, as a null context is how the current one is released.
bool KV_SDL_GL_MakeCurrent(SDL_Window* window, SDL_GLContext context) { return SDL_GL_MakeCurrent(window, context) == 0; }
SDL_GLContext KV_SDL_GL_GetCurrentContext(void) { return SDL_GL_GetCurrentContext(); }

bool KV_SDL_GL_DestroyContext(SDL_GLContext context)
{
    if (!context) {
        SDL_SetError("Parameter 'context' is invalid");
        return false;
    }
    SDL_GL_DeleteContext(context);
    return true;
}

bool KV_SDL_GL_SwapWindow(SDL_Window* window)
{
    if (!window_ok(window))
        return false;
    SDL_GL_SwapWindow(window);
    return true;
}

SDL_FunctionPointer KV_SDL_GL_GetProcAddress(const char* proc)
{
    return proc ? (SDL_FunctionPointer)SDL_GL_GetProcAddress(proc) : nullptr;
}

bool KV_SDL_GL_SetSwapInterval(int interval) { return SDL_GL_SetSwapInterval(interval) == 0; }

bool KV_SDL_GL_GetSwapInterval(int* interval)
{
    if (!interval) {
        SDL_SetError("Parameter 'interval' is invalid");
        return false;
    }
    *interval = SDL_GL_GetSwapInterval();
    // SDL 2 returns the interval itself with no separate failure code, so a non-null pointer
    // always gives true.
    return true;
}
