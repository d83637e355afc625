/*
 * Checks presentation and pacing choices made by mods and stores the accepted ones in the
 * runtime's global settings, so a refused call leaves the earlier values standing. The setters
 * share those globals, and a later call overrides an earlier one; the interpolation and bezel
 * setters also force renderer 1. Bezel artwork takes two passes: the path is resolved and the
 * file's header checked when a mod selects it, then bezel_artwork_load reads and decodes the file.
 * The package folder must be set before a plugin names its own artwork. Frame hooks live in one
 * growing array, run in registration order and released at exit.
 */
#include "host/mod_present.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "host/module_settings.h"
#include "host/present_cadence.h"

#include "platform/ascii.h"
#include "platform/fs.h"
#include "platform/picture.h"

int32_t g_frame_interpolation_blend = 0;
std::string g_bezel_path;
ModControllerPolicy g_mod_controller_policy = {nullptr, 1, false};

static ModFrameHook* s_hooks = nullptr;
static uint32_t s_hook_count = 0, s_hook_cap = 0;
static std::string s_package_dir;

/* Not narrower than 4:3, not wider than 32:9, terms 1..99. */
static bool aspect_ok(uint32_t num, uint32_t den)
{
    // The cap of 99 also keeps the products below small, so none of them can overflow.
    if (num < 1 || num > 99 || den < 1 || den > 99)
        return false;
    // Cross-multiplying avoids rounding, so the limits themselves pass: 4:3 gives 12 against 12,
    // while 5:4 gives 15 against 16 and is refused.
    if (num * 3 < den * 4)
        return false;
    // At the wide end 32:9 gives 288 against 288 and passes; 33:9 gives 288 against 297 and fails.
    return den * 32 >= num * 9;
}

int32_t psx_mod_set_fixed_display_aspect(uint32_t num, uint32_t den)
{
    if (!aspect_ok(num, den)) {
        fprintf(stderr, "kestrovan: mod rejected invalid display aspect %u:%u\n", num, den);
        return 0;
    }
    g_video_aspect_num = (int32_t)num;
    g_video_aspect_den = (int32_t)den;
    // A fixed shape ends an adaptive view chosen earlier; otherwise that view's flag would stay
    // set beside the new shape.
    g_ws_adaptive_view = false;
    printf("kestrovan: mod selected fixed display aspect %u:%u\n", num, den);
    return 1;
}

int32_t psx_mod_set_adaptive_display_aspect(uint32_t max_num, uint32_t max_den)
{
    if (!aspect_ok(max_num, max_den)) {
        fprintf(stderr, "kestrovan: mod rejected invalid adaptive display aspect %u:%u\n", max_num, max_den);
        return 0;
    }
    // Only the upper bound and the flag change here. The current aspect stays as it is and is
    // printed as the initial shape.
    g_ws_adaptive_max_num = (int32_t)max_num;
    g_ws_adaptive_max_den = (int32_t)max_den;
    g_ws_adaptive_view = true;
    printf("kestrovan: mod selected adaptive display aspect (initial %d:%d, range 4:3 through %u:%u)\n",
           g_video_aspect_num, g_video_aspect_den, max_num, max_den);
    return 1;
}

int32_t psx_mod_set_native_vblank_rate(uint32_t rate)
{
    // Zero is let through as the request for no cap, while 1 to 59 are refused. The argument is
    // unsigned, so a negative number from a caller arrives as a huge one and fails the upper
    // limit.
    if (rate != 0 && (rate < 60 || rate > 1000)) {
        fprintf(stderr, "kestrovan: mod rejected invalid native VBlank rate %u FPS\n", rate);
        return 0;
    }
    g_mod_native_vblank_rate = true;
    if (rate == 0) {
        g_frame_period_ms = 0.0;
        g_video_vsync = 0;
        printf("kestrovan: mod selected uncapped native guest VBlank pacing\n");
        return 1;
    }
    // The period is in milliseconds: 60 gives 16.6667 and 120 gives 8.3333. Zero has already
    // returned above, so the division is defined.
    g_frame_period_ms = 1000.0 / rate;
    // A 60 Hz panel can still carry a 60 FPS guest on vsync.
    if (rate != 60)
        g_video_vsync = 0;
    printf("kestrovan: mod selected native guest VBlank pacing at %u FPS (%.4f ms/frame)\n", rate, g_frame_period_ms);
    return 1;
}

int32_t psx_mod_set_frame_interpolation(uint32_t presents_per_second)
{
    const uint32_t v = presents_per_second;
    if (v != 0 && (v < 60 || v > 1000)) {
        fprintf(stderr, "kestrovan: mod rejected invalid interpolated frame rate %u FPS\n", v);
        return 0;
    }
    // Accepting a rate also selects renderer 1 and turns vsync off, replacing whatever was set for
    // both. A rate of 0 is stored as it is and means the display's own refresh.
    g_video_renderer = 1;
    g_video_vsync = 0;
    g_frame_interpolation = 1;
    g_frame_interpolation_fps = (int32_t)v;
    if (v == 0)
        printf("kestrovan: mod selected display-refresh presentation-only temporal blending; guest timing remains "
               "stock (no motion vectors)\n");
    else
        printf("kestrovan: mod selected presentation-only temporal blending at %u presents/s; guest timing remains "
               "stock (no motion vectors)\n",
               v);
    return 1;
}

int32_t psx_mod_set_frame_interpolation_blend(uint32_t blend)
{
    if (blend > 1) {
        fprintf(stderr, "kestrovan: mod rejected invalid frame-interpolation blend %u\n", blend);
        return 0;
    }
    // This stores the blend style alone; interpolation itself is switched on by
    // psx_mod_set_frame_interpolation, so the two calls may come in either order.
    g_frame_interpolation_blend = (int32_t)blend;
    printf("kestrovan: frame-interpolation blend = %s\n", blend ? "motion-adaptive clarity" : "linear crossfade");
    return 1;
}

int32_t psx_mod_set_auto_skip_fmv(uint32_t on)
{
    if (on > 1) {
        fprintf(stderr, "kestrovan: mod rejected invalid auto-skip-FMV value %d\n", (int)on);
        return 0;
    }
    g_auto_skip_fmv = (int32_t)on;
    printf("kestrovan: mod %s automatic FMV skipping\n", on ? "enabled" : "disabled");
    return 1;
}

// ---- bezel artwork ----------------------------------------------------------

// realpath's answer, whole; empty when it has none.
static std::string real_path_of(const char* path)
{
    // Given a null buffer, realpath allocates the result itself, so no fixed size can cut it
    // short; that block must be freed once copied. A null or empty path never reaches realpath.
    std::string out;
    if (char* r = path && path[0] ? realpath(path, nullptr) : nullptr) {
        out = r;
        free(r);
    }
    return out;
}

void mod_present_set_package_dir(const char* dir)
{
    // Storing the resolved form lets bezel_resolve compare it with another resolved path byte by
    // byte. A null or unresolvable folder leaves the string empty, and plugin paths are then
    // refused.
    s_package_dir = real_path_of(dir);
}

static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// PNG stores integers with the high byte first: 00 00 07 80 reads as 1920. Each shifted byte is
// widened first, because a byte promoted to int could overflow when shifted by 24.
static uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

/* A PNG whose header announces a picture within the limits: the signature
 * and the IHDR chunk (width and height at bytes 16 and 20). */
static const char* png_header_check(const uint8_t* head, size_t n)
{
    // The length test must come first, since the later tests and the size fields read up to byte
    // 23. The chunk name sits at 12, after 8 signature bytes and a 4-byte chunk length.
    if (n < 24 || memcmp(head, kPngSignature, 8) != 0 || memcmp(head + 12, "IHDR", 4) != 0)
        return "not a PNG file";
    const uint32_t w = be32(head + 16), h = be32(head + 20);
    if (w == 0 || h == 0 || w > BEZEL_MAX_DIMENSION || h > BEZEL_MAX_DIMENSION)
        return "image dimensions out of range";
    return nullptr;
}

/* Reads a whole regular file of at most BEZEL_MAX_FILE_BYTES. */
static uint8_t* read_bezel_file(const char* path, size_t* size, const char** why)
{
    uint64_t n = 0;
    uint8_t* data = platform_read_file_limited(path, BEZEL_MAX_FILE_BYTES, &n, why);
    *size = (size_t)n;
    return data;
}

/* The resolved path when `path` names a PNG file within the limits;
 * otherwise the reason. A path a plugin made up must lie inside its
 * package folder (relative paths are taken from there); the artwork the
 * player chose may lie anywhere. */
static const char* bezel_resolve(const char* path, std::string& resolved, bool player_chosen)
{
    if (player_chosen) {
        if (platform_path_refusal(path))
            return "path too long";
        resolved = real_path_of(path);
        if (resolved.empty())
            return "file not found";
    } else {
        // Without a package folder there is nothing to confine the file to, so even an absolute
        // path is refused.
        if (s_package_dir.empty())
            return "no mod package folder";
        // Whole or not at all: a cut name would be another file.
        const std::string joined = path[0] == '/' ? std::string(path) : s_package_dir + "/" + path;
        if (platform_path_refusal(joined.c_str()))
            return "path too long";
        resolved = real_path_of(joined.c_str());
        if (resolved.empty())
            return "file not found";
        // Both paths are resolved, so dot-dot parts and symbolic links are already gone. A
        // matching prefix is not enough: with /mods/a as the folder, /mods/ab/x.png shares all 7
        // characters, but the next one is b instead of a slash.
        const size_t n = s_package_dir.size();
        if (resolved.compare(0, n, s_package_dir) != 0 || resolved.size() <= n || resolved[n] != '/')
            return "outside the mod's package folder";
    }
    // The ending is taken from the resolved name, so a link is judged by its target. The length
    // test keeps the subtraction from wrapping on very short names.
    const size_t len = resolved.size();
    if (len < 4 || !ascii_iequal(resolved.c_str() + len - 4, ".png"))
        return "not a .png file";
    const char* why = nullptr;
    size_t size = 0;
    uint8_t* data = read_bezel_file(resolved.c_str(), &size, &why);
    if (!data)
        return why;
    // Only the header is judged here and the bytes are dropped; pixel data that cannot be decoded
    // shows up later, in bezel_artwork_load.
    why = png_header_check(data, size);
    free(data);
    return why;
}

static int32_t set_bezel_artwork(const char* path, bool player_chosen)
{
    if (!path || !path[0]) {
        fprintf(stderr, "kestrovan: mod rejected empty bezel artwork path\n");
        return 0;
    }
    std::string resolved;
    const char* why = bezel_resolve(path, resolved, player_chosen);
    if (why) {
        fprintf(stderr, "kestrovan: mod rejected bezel artwork %s (%s)\n", path, why);
        return 0;
    }
    // The path is stored only after every check has passed, so a refused file leaves the earlier
    // artwork selected.
    g_bezel_path = resolved;
    g_video_renderer = 1;
    printf("kestrovan: mod selected bezel artwork %s\n", g_bezel_path.c_str());
    return 1;
}

int32_t psx_mod_set_bezel_artwork(const char* path) { return set_bezel_artwork(path, false); }

int32_t mod_present_set_chosen_bezel_artwork(const char* path) { return set_bezel_artwork(path, true); }

int32_t bezel_artwork_load(const char* path, uint8_t** pixels, int32_t* width, int32_t* height)
{
    if (!path || !pixels || !width || !height)
        return 0;
    *pixels = nullptr;
    const char* why = nullptr;
    size_t size = 0;
    // The file is checked again: it may have changed since it was accepted.
    uint8_t* data = read_bezel_file(path, &size, &why);
    if (!data)
        return 0;
    if (png_header_check(data, size)) {
        free(data);
        return 0;
    }
    // The size goes into locals first, so the caller's width and height are written only on
    // success. On a failure past the argument check, the caller's pixel pointer is null.
    int32_t w = 0, h = 0;
    *pixels = platform_png_decode_rgba(data, size, BEZEL_MAX_DIMENSION, &w, &h);
    free(data);
    if (!*pixels)
        return 0;
    *width = w;
    *height = h;
    return 1;
}

// ---- load acceleration, disc speed, controllers -------------------------------

int32_t psx_mod_set_load_acceleration(uint32_t multiplier, uint32_t release_frames)
{
    if (multiplier > 1024 || release_frames > 60) {
        fprintf(stderr, "kestrovan: mod rejected load acceleration (multiplier %u, release frames %u)\n", multiplier,
                release_frames);
        return 0;
    }
    // Zero is a valid choice for both values and stays distinct from -1, their load-time value.
    g_mod_load_wall_multiplier = (int32_t)multiplier;
    g_mod_load_release_frames = (int32_t)release_frames;
    return 1;
}

int32_t psx_mod_set_disc_speed(uint32_t divisor, uint32_t instant_budget)
{
    // Either a divisor of 1 to 1024 is given, or a divisor of 0 with a budget of 1 to 256. With a
    // nonzero divisor the budget is not checked.
    const bool ok = (divisor >= 1 && divisor <= 1024) || (divisor == 0 && instant_budget >= 1 && instant_budget <= 256);
    if (!ok) {
        fprintf(stderr, "kestrovan: mod rejected disc speed (divisor %u, instant budget %u)\n", divisor, instant_budget);
        return 0;
    }
    g_mod_disc_speed_divisor = (int32_t)divisor;
    // The two modes exclude each other: divisor 2 stores 2 and -1 whatever the budget, while
    // divisor 0 with budget 8 stores 0 and 8.
    g_mod_disc_instant_rate = divisor >= 1 ? -1 : (int32_t)instant_budget;
    return 1;
}

int32_t psx_mod_set_controller_mode_override(uint32_t player, uint32_t mode)
{
    if (player != 0 || (mode != 1 && mode != 2)) {
        fprintf(stderr, "kestrovan: mod rejected controller-mode override (player %u, mode %u)\n", player, mode);
        return 0;
    }
    g_mod_controller_mode_override = (int32_t)mode;
    return 1;
}

int32_t psx_mod_set_controller_presentation_policy(uint32_t player, ModControllerPolicyFn callback,
                                                   int32_t initial_mode, int32_t config_capable)
{
    if (player != 0 || !callback || (initial_mode != 1 && initial_mode != 2)) {
        fprintf(stderr, "kestrovan: mod rejected controller-presentation policy (player %u, initial mode %u)\n", player,
                (uint32_t)initial_mode);
        return 0;
    }
    // There is one policy slot, so a later accepted call replaces the callback and both of its
    // companions together.
    g_mod_controller_policy.callback = callback;
    g_mod_controller_policy.initial_mode = initial_mode;
    g_mod_controller_policy.config_capable = config_capable != 0;
    return 1;
}

// ---- frame hooks --------------------------------------------------------------

static void hooks_free(void)
{
    free(s_hooks);
    s_hooks = nullptr;
    s_hook_count = s_hook_cap = 0;
}

void mod_register_frame_hook(ModFrameHook hook)
{
    if (!hook)
        return;
    // Capacity goes 0, 4, 8, 16. Hooks are not compared, so one registered twice runs twice a
    // frame.
    if (s_hook_count == s_hook_cap) {
        const uint32_t cap = s_hook_cap ? s_hook_cap * 2 : 4;
        ModFrameHook* p = (ModFrameHook*)realloc(s_hooks, cap * sizeof *p);
        // A failed realloc leaves the old block intact and still owned by s_hooks, so the
        // registered hooks survive and only the new one is dropped.
        if (!p)
            return;
        // The array is null only before its first allocation, so the exit handler is registered
        // once.
        if (!s_hooks)
            atexit(hooks_free);
        s_hooks = p;
        s_hook_cap = cap;
    }
    s_hooks[s_hook_count++] = hook;
}

void mod_run_frame_hooks(void)
{
    // Count and array are read afresh on each turn, so a hook that registers another has it run in
    // the same pass, even if the array moved.
    for (uint32_t i = 0; i < s_hook_count; i++)
        s_hooks[i]();
}

// The block and its capacity are kept, so the next registration reuses them without a second exit
// handler.
void mod_clear_frame_hooks_for_tests(void) { s_hook_count = 0; }
