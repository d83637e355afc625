// The window icon.
#include "host/psx_window_icon.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/env.h"
#include "platform/fs.h"

#include "platform/picture.h"

namespace fs = std::filesystem;

static std::string s_exe_path_override;
// Kept apart from the string so that an empty override still counts: it makes exe_path answer
// empty and the search move on to its other sources.
static bool s_exe_path_overridden = false;
/* The search runs once per run; its answer is kept here. */
static std::string s_icon_path;
// Also set when nothing was found, so a missing icon is not searched for again.
static bool s_icon_resolved = false;

void psx_window_icon_override_exe_path(const char* path)
{
    s_exe_path_overridden = path != nullptr;
    s_exe_path_override = path ? path : "";
    /* Another executable means another search. */
    s_icon_path.clear();
    s_icon_resolved = false;
}

static std::string exe_path(void)
{
    if (s_exe_path_overridden)
        return s_exe_path_override;
    // Read whole: a path of any length names the executable.
    std::string exe;
    return platform_exe_path(exe) == 0 ? exe : std::string();
}

// Made absolute first because a bare name such as "game" has no parent folder of its own. Empty on
// failure, which sends the caller to its next source.
static fs::path parent_of_absolute(const char* p)
{
    std::error_code ec;
    const fs::path abs = fs::absolute(fs::path(p), ec);
    if (ec)
        return fs::path();
    return abs.parent_path();
}

// The first source that yields a folder wins: executable, APPIMAGE, argv0, SDL's base path, then
// the current folder. Whether an icon lies there is not checked, so a folder without one does not
// lead to the next source.
static fs::path icon_search_dir(const char* argv0)
{
    const std::string exe = exe_path();
    if (!exe.empty()) {
        const fs::path d = fs::path(exe).parent_path();
        if (!d.empty())
            return d;
    }
    const char* appimage = platform_env_get("APPIMAGE");
    if (appimage && *appimage) {
        const fs::path d = parent_of_absolute(appimage);
        if (!d.empty())
            return d;
    }
    if (argv0 && *argv0) {
        const fs::path d = parent_of_absolute(argv0);
        if (!d.empty())
            return d;
    }
    if (const char* base = SDL_GetBasePath()) {
        if (*base)
            return fs::path(base);
    }
    return fs::path(".");
}

// The pointer refers to s_icon_path and holds until an override clears it. After the first search
// argv0 has no effect.
const char* psx_window_icon_path(const char* argv0)
{
    std::string& cached = s_icon_path;
    if (s_icon_resolved)
        return cached.c_str();
    const fs::path d = icon_search_dir(argv0);
    const fs::path candidates[] = {
        d / "assets" / "kestrovan.png",
        d / "kestrovan.png",
        d / ".." / "assets" / "kestrovan.png",
    };
    for (const fs::path& c : candidates) {
        // The error_code form keeps an unreadable folder from throwing; it simply counts as no
        // match.
        std::error_code ec;
        if (fs::is_regular_file(c, ec)) {
            cached = c.string();
            break;
        }
    }
    s_icon_resolved = true;
    return cached.c_str();
}

// Icons are small; the caps keep a stray huge file from taking memory.
static const uint32_t kIconMaxDimension = 4096;
// 16 MiB of file. The dimension cap is needed as well, since a small PNG can unpack to a huge
// image: 4096 x 4096 already takes 64 MiB as RGBA.
static const uint64_t kIconMaxFileBytes = 16u << 20;

void psx_apply_window_icon(SDL_Window* window, const char* argv0)
{
    if (!window)
        return;
    const char* path = psx_window_icon_path(argv0);
    if (!path[0])
        return;
    uint64_t size = 0;
    uint8_t* file = platform_read_file_limited(path, kIconMaxFileBytes, &size, nullptr);
    if (!file)
        return;
    int32_t w = 0, h = 0;
    uint8_t* pixels = platform_png_decode_rgba(file, (size_t)size, kIconMaxDimension, &w, &h);
    free(file);
    if (!pixels)
        return;
    // ABGR8888 is the byte order R, G, B, A on a little-endian machine. The surface borrows the
    // pixels without copying them, so they are freed only after it is destroyed.
    SDL_Surface* surface = SDL_CreateSurfaceFrom(w, h, SDL_PIXELFORMAT_ABGR8888, pixels, w * 4);
    if (surface) {
        (void)SDL_SetWindowIcon(window, surface);
        SDL_DestroySurface(surface);  // SDL keeps its own copy
    }
    free(pixels);
}
