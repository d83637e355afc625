// The launcher's window on SDL, its images and textures, the open-gamepad
// table and the file pickers.
#include <GL/gl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/launcher_file_listing.h"
#include "launcher/launcher_pick_file.h"
#include "launcher/launcher_ui.h"
#include "platform/env.h"
#include "platform/file_dialog.h"
#include "platform/fs.h"
#include "platform/message_box.h"
#include "platform/picture.h"
#include "platform/sdl_input.h"
#include "platform/utf8.h"

// ---- window ---------------------------------------------------------------

static int s_quit_sdl = 1;

// Decides whether launcher_platform_close, and the window and context failures in
// launcher_platform_open, also shut SDL down. It starts as 1; pass 0 when SDL has to outlive the
// launcher window.
void launcher_platform_set_quit_sdl(int quit_sdl) { s_quit_sdl = quit_sdl; }

// Shrinks a requested window to the usable desktop less 64 units each way, with one scale for both
// sides. A request that already fits, or is not positive, comes back unchanged. Asking for
// 2560x1440 on a usable 1344x1024 leaves 1280x960; the scales are 0.5 and 0.67, the smaller wins,
// and the result is 1280x720.
void launcher_platform_fit_size(int req_w, int req_h, int* out_w, int* out_h)
{
    int w = req_w, h = req_h;
    if (req_w > 0 && req_h > 0) {
        int uw = 0, uh = 0;
        bool have = false;
        // A value such as "1280x720" stands in for the display's bounds. If it doesn't parse, or a
        // side isn't positive, SDL is asked instead.
        const char* forced = platform_env_get("LNG_FORCE_USABLE_BOUNDS");
        if (forced && *forced && std::sscanf(forced, "%dx%d", &uw, &uh) == 2 && uw > 0 && uh > 0)
            have = true;
        if (!have) {
            SDL_Rect r{};
            if (SDL_GetDisplayUsableBounds(SDL_GetPrimaryDisplay(), &r) && r.w >= 1 && r.h >= 1) {
                uw = r.w;
                uh = r.h;
                have = true;
            }
        }
        // Without any bounds uw and uh are still 0, and the have test below keeps the requested
        // size.
        const int aw = uw - 64, ah = uh - 64;
        if (have && aw > 0 && ah > 0 && !(req_w <= aw && req_h <= ah)) {
            const double sx = (double)aw / req_w, sy = (double)ah / req_h;
            const double scale = sx < sy ? sx : sy;
            if (scale < 1.0) {
                const int sw = (int)(req_w * scale), sh = (int)(req_h * scale);
                // A side scaled below 820 or 600 is raised to that minimum when the desktop has
                // room for it, at the cost of the aspect ratio. Asking for 2560x800 on a usable
                // 1344x1024 scales to 1280x400 and ends as 1280x600.
                int nw = (sw <= 819 && aw > 819) ? 820 : (sw < aw ? sw : aw);
                int nh = (sh <= 599 && ah > 599) ? 600 : (sh < ah ? sh : ah);
                w = nw ? nw : req_w;
                h = nh ? nh : req_h;
            }
        }
    }
    if (out_w)
        *out_w = w;
    if (out_h)
        *out_h = h;
}

// Returns 1 with the window shown, its context current and the metrics filled. On failure the
// window and context pointers are null. The record is wiped first without releasing anything, so
// an open platform must be closed before it is passed here again.
int launcher_platform_open(LauncherPlatform* p, const char* title, int width, int height)
{
    if (!p)
        return 0;
    std::memset(p, 0, sizeof *p);
    launcher_boot_timing_mark("rui:platform_open:begin");
    // Needed before SDL_Init in a program that doesn't enter through SDL's own main wrapper. The
    // hint below is also set ahead of SDL_Init, so that it is in place when the gamepad drivers
    // start.
    SDL_SetMainReady();
    SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS5", "1");
    if (!SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD | SDL_INIT_SENSOR)) {
        std::fprintf(stderr, "[launcher] SDL_Init failed: %s\n", SDL_GetError());
        return 0;
    }
    // SDL reads these attributes when it creates the window and the context, so they have to be
    // set before both. No depth buffer is requested.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    int w = width, h = height;
    launcher_platform_fit_size(width, height, &w, &h);
    p->window = SDL_CreateWindow(title ? title : "Launcher", w, h,
                                 SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIGH_PIXEL_DENSITY);
    if (!p->window) {
        std::fprintf(stderr, "[launcher] SDL_CreateWindow failed: %s\n", SDL_GetError());
        if (s_quit_sdl)
            SDL_Quit();
        return 0;
    }
    p->gl_context = SDL_GL_CreateContext(p->window);
    if (!p->gl_context) {
        std::fprintf(stderr, "[launcher] SDL_GL_CreateContext failed: %s\n", SDL_GetError());
        SDL_DestroyWindow(p->window);
        p->window = nullptr;
        if (s_quit_sdl)
            SDL_Quit();
        return 0;
    }
    SDL_GL_MakeCurrent(p->window, p->gl_context);
    SDL_GL_SetSwapInterval(1);
    launcher_platform_refresh_metrics(p);
    launcher_boot_timing_mark("rui:platform_open:window+gl_ready");
    return 1;
}

// Window size and pixel size are kept apart because they differ on high-density displays. SDL
// reports a scale of 0 on failure, which becomes 1 so that later arithmetic has a usable factor.
void launcher_platform_refresh_metrics(LauncherPlatform* p)
{
    if (!p || !p->window)
        return;
    SDL_GetWindowSize(p->window, &p->window_width, &p->window_height);
    SDL_GetWindowSizeInPixels(p->window, &p->pixel_width, &p->pixel_height);
    const float s = SDL_GetWindowDisplayScale(p->window);
    p->display_scale = s > 0.0f ? s : 1.0f;
}

void launcher_platform_set_icon(LauncherPlatform* p, const char* path)
{
    if (!p || !p->window || !path || !*path)
        return;
    int w = 0, h = 0;
    unsigned char* px = launcher_image_load_rgba(path, &w, &h);
    if (!px)
        return;
    // The surface borrows px instead of copying it, so the pixels may be freed only after the
    // surface is destroyed. On a little-endian machine ABGR8888 means the bytes lie in R, G, B, A
    // order, as the decoder delivers them.
    SDL_Surface* s = SDL_CreateSurfaceFrom(w, h, SDL_PIXELFORMAT_ABGR8888, px, w * 4);
    if (s) {
        SDL_SetWindowIcon(p->window, s);
        SDL_DestroySurface(s);
    }
    launcher_image_free(px);
}

void launcher_platform_present(LauncherPlatform* p)
{
    if (p && p->window)
        SDL_GL_SwapWindow(p->window);
}

// The context goes before the window it was made for, and nulled pointers keep a second call from
// destroying either twice. Gamepads held in s_open are not closed here: launcher_input_shutdown
// has to run first, since SDL_Quit ends the subsystem their handles belong to.
void launcher_platform_close(LauncherPlatform* p)
{
    if (!p)
        return;
    if (p->gl_context) {
        SDL_GL_DestroyContext(p->gl_context);
        p->gl_context = nullptr;
    }
    if (p->window) {
        SDL_DestroyWindow(p->window);
        p->window = nullptr;
    }
    if (s_quit_sdl)
        SDL_Quit();
}

// ---- images and textures ----------------------------------------------------

// The launcher's pictures: box art (a scan of a case runs to a few
// thousand pixels a side), pads, badges and the window icon. A side of up
// to 8192 pixels admits any real box art, and the file bound admits such a
// picture stored without compression (8192 x 8192 x 4 bytes) with its
// headers; anything larger is refused before it is read or decoded.
static const uint32_t kImageMaxSide = 8192;
// Comes to 268,500,992 bytes: 268,435,456 of pixels plus 65,536 for headers. The ull suffix keeps
// the product in 64 bits.
static const uint64_t kImageMaxBytes = 8192ull * 8192ull * 4ull + (64u << 10);

// Returns w * h * 4 bytes that the caller owns and releases with launcher_image_free. On failure
// it returns null and leaves out_w and out_h untouched, so callers should initialise them.
unsigned char* launcher_image_load_rgba(const char* path, int* out_w, int* out_h)
{
    if (!path || !*path)
        return nullptr;
    uint64_t size = 0;
    int32_t err = 0;
    uint8_t* file = platform_read_file_bounded(path, kImageMaxBytes, &size, &err);
    if (!file)
        return nullptr;
    int32_t w = 0, h = 0;
    // The kit's pictures are TGA and PNG; bytes of any other format under
    // their names are refused unread.
    uint8_t* px = platform_picture_decode_rgba(file, (size_t)size, PLATFORM_PICTURE_TGA | PLATFORM_PICTURE_PNG,
                                               kImageMaxSide, &w, &h);
    std::free(file);
    if (!px)
        return nullptr;
    if (out_w)
        *out_w = w;
    if (out_h)
        *out_h = h;
    return px;
}

void launcher_image_free(unsigned char* pixels) { std::free(pixels); }

// Takes the top-left pixel as the key colour and clears the alpha of every pixel near it,
// including matches inside the picture. Distance is the largest difference in any one channel:
// with key (255, 0, 255) and tolerance 8, pixel (250, 6, 255) differs by 6 and turns transparent,
// while (240, 0, 255) differs by 15 and stays. Colour bytes are not changed.
void launcher_image_apply_colorkey(unsigned char* rgba, int w, int h, int tolerance)
{
    if (!rgba || w <= 0 || h <= 0)
        return;
    if (tolerance < 0)
        tolerance = 0;
    const int kr = rgba[0], kg = rgba[1], kb = rgba[2];
    const size_t n = (size_t)w * (size_t)h;
    for (size_t i = 0; i < n; i++) {
        unsigned char* q = rgba + i * 4;
        int d = std::abs(q[0] - kr);
        const int dg = std::abs(q[1] - kg), db = std::abs(q[2] - kb);
        if (dg > d)
            d = dg;
        if (db > d)
            d = db;
        if (d <= tolerance)
            q[3] = 0;
    }
}

using PfnGenTextures = void (*)(GLsizei, GLuint*);
using PfnBindTexture = void (*)(GLenum, GLuint);
using PfnPixelStorei = void (*)(GLenum, GLint);
using PfnTexParameteri = void (*)(GLenum, GLenum, GLint);
using PfnTexImage2D = void (*)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*);
using PfnDeleteTextures = void (*)(GLsizei, const GLuint*);

// Decodes the file, optionally applies the colour key, and uploads the result. An id of 0 means
// failure, with width and height also 0. The decoded pixels are freed on each path, since GL keeps
// its own copy after the upload.
static LauncherTexture texture_load(const char* path, bool keyed, int tolerance)
{
    LauncherTexture t{0, 0, 0};
    int w = 0, h = 0;
    unsigned char* px = launcher_image_load_rgba(path, &w, &h);
    if (!px)
        return t;
    if (keyed)
        launcher_image_apply_colorkey(px, w, h, tolerance);
    auto gen = (PfnGenTextures)SDL_GL_GetProcAddress("glGenTextures");
    auto bind = (PfnBindTexture)SDL_GL_GetProcAddress("glBindTexture");
    auto store = (PfnPixelStorei)SDL_GL_GetProcAddress("glPixelStorei");
    auto param = (PfnTexParameteri)SDL_GL_GetProcAddress("glTexParameteri");
    auto image = (PfnTexImage2D)SDL_GL_GetProcAddress("glTexImage2D");
    // On some systems the lookups return addresses even when no context is current, so the context
    // is tested separately before any GL call.
    if (!gen || !bind || !store || !param || !image || !SDL_GL_GetCurrentContext()) {
        launcher_image_free(px);
        return t;
    }
    GLuint id = 0;
    gen(1, &id);
    bind(GL_TEXTURE_2D, id);
    store(GL_UNPACK_ALIGNMENT, 1);
    param(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    param(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    param(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, 0x812F /* GL_CLAMP_TO_EDGE */);
    param(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, 0x812F);
    image(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
    // Leaves no texture bound, whatever was bound before the call. The unpack alignment of 1 also
    // stays in force, so code that relies on another value must set it.
    bind(GL_TEXTURE_2D, 0);
    launcher_image_free(px);
    t.id = id;
    t.width = w;
    t.height = h;
    return t;
}

LauncherTexture launcher_texture_load(const char* path) { return texture_load(path, false, 0); }
LauncherTexture launcher_texture_load_colorkey(const char* path, int tolerance)
{
    return texture_load(path, true, tolerance < 0 ? 0 : tolerance);
}

// The id is cleared even when no context is current and GL can't be asked to delete it. Call this
// while the context that owns the texture is still current; a second call does nothing.
void launcher_texture_free(LauncherTexture* t)
{
    if (!t || !t->id)
        return;
    auto del = (PfnDeleteTextures)SDL_GL_GetProcAddress("glDeleteTextures");
    if (del && SDL_GL_GetCurrentContext()) {
        GLuint id = t->id;
        del(1, &id);
    }
    t->id = 0;
}

// ---- gamepads -------------------------------------------------------------

namespace {
// A slot is free when pad is null. gyro_on records that the sensor was switched on here, so that
// close_slot knows to switch it off.
struct OpenPad {
    uint32_t instance_id;
    SDL_Gamepad* pad;
    int gyro_on;
};
// Open handles persist between polls, and the button and rest queries work only on pads found
// here. The size matches the limit of 8 in launcher_input_poll.
OpenPad s_open[8];

OpenPad* slot_of(uint32_t id)
{
    for (OpenPad& s : s_open)
        if (s.pad && s.instance_id == id)
            return &s;
    return nullptr;
}

void close_slot(OpenPad& s)
{
    if (s.gyro_on)
        SDL_SetGamepadSensorEnabled(s.pad, SDL_SENSOR_GYRO, false);
    SDL_CloseGamepad(s.pad);
    s = OpenPad{};
}
} // namespace

// Reports the connected pads and brings s_open into line with them: newcomers are opened, known
// pads reuse their slot, and pads not reported are closed at the end. Pads beyond capacity count
// as not reported, so with capacity 2 and three pads connected the third is closed if it was open.
// A null array or a capacity below 1 returns at once and changes no slot.
int32_t launcher_input_poll(LauncherPadInfo* pads, int32_t capacity, int32_t gyro)
{
    if (!pads || capacity < 1)
        return 0;
    if (capacity > 8)
        capacity = 8;
    std::memset(pads, 0, sizeof(LauncherPadInfo) * (size_t)capacity);
    int count = 0;
    SDL_JoystickID* ids = SDL_GetGamepads(&count);
    int filled = 0;
    for (int i = 0; ids && i < count && filled < capacity; i++) {
        LauncherPadInfo& info = pads[filled++];
        info.instance_id = ids[i];
        const char* name = SDL_GetGamepadNameForID(ids[i]);
        platform_utf8_copy(info.name, sizeof info.name, name && *name ? name : "Gamepad");
        platform_sdl_joystick_guid_string(ids[i], info.guid, (int)sizeof info.guid);
        OpenPad* s = slot_of(ids[i]);
        bool fresh = false;
        if (!s) {
            // Only the first free slot is tried. If opening fails the slot stays free and the next
            // poll tries again; meanwhile the pad is still reported with its name and GUID, but
            // without gyro data. Slots of unplugged pads are released after this loop, so with all
            // eight taken a replacement pad waits for the next poll.
            for (OpenPad& f : s_open)
                if (!f.pad) {
                    f.pad = SDL_OpenGamepad(ids[i]);
                    if (f.pad) {
                        f.instance_id = ids[i];
                        f.gyro_on = 0;
                        s = &f;
                        fresh = true;
                    }
                    break;
                }
        }
        if (!s)
            continue;
        if (gyro) {
            if (fresh && SDL_GamepadHasSensor(s->pad, SDL_SENSOR_GYRO) &&
                SDL_SetGamepadSensorEnabled(s->pad, SDL_SENSOR_GYRO, true))
                s->gyro_on = 1;
            // Also covers pads opened while gyro was off, whose sensor is switched on the first
            // time a poll asks for it.
            if (s->gyro_on || (SDL_GamepadHasSensor(s->pad, SDL_SENSOR_GYRO) &&
                               SDL_SetGamepadSensorEnabled(s->pad, SDL_SENSOR_GYRO, true))) {
                s->gyro_on = 1;
                float v[3] = {0, 0, 0};
                if (SDL_GetGamepadSensorData(s->pad, SDL_SENSOR_GYRO, v, 3)) {
                    info.gyro_valid = 1;
                    // Index 2 is the rotation rate about the z axis, in radians per second.
                    // gyro_valid stays 0 when no reading could be had, which tells that apart from
                    // a true rate of 0.
                    info.gyro = v[2];
                }
            }
        } else if (s->gyro_on) {
            SDL_SetGamepadSensorEnabled(s->pad, SDL_SENSOR_GYRO, false);
            s->gyro_on = 0;
        }
    }
    SDL_free(ids);
    // If SDL lists no pads, filled is 0 and every open slot is closed.
    for (OpenPad& s : s_open) {
        if (!s.pad)
            continue;
        bool listed = false;
        for (int i = 0; i < filled; i++)
            listed = listed || pads[i].instance_id == s.instance_id;
        if (!listed)
            close_slot(s);
    }
    return filled;
}

// Bit b stands for SDL button b, so buttons 0 and 3 held give 0x9. A pad that launcher_input_poll
// hasn't opened reads as 0, the same as one with nothing pressed.
uint32_t launcher_input_gamepad_button_mask(uint32_t instance_id)
{
    OpenPad* s = slot_of(instance_id);
    if (!s)
        return 0;
    uint32_t mask = 0;
    // SDL 2 knows buttons 0 to 20; the rest read as released.
    for (int b = 0; b < 26; b++)
        if (SDL_GetGamepadButton(s->pad, b))
            mask |= 1u << b;
    return mask;
}

// True when no button is held and all six axes, sticks and triggers alike, lie within 7999 of
// zero, about a quarter of full travel. A pad that isn't open counts as at rest, so code waiting
// for release doesn't hang on an unplugged one.
int32_t launcher_input_gamepad_at_rest(uint32_t instance_id)
{
    OpenPad* s = slot_of(instance_id);
    if (!s)
        return 1;
    if (launcher_input_gamepad_button_mask(instance_id))
        return 0;
    for (int a = 0; a < 6; a++) {
        const int v = SDL_GetGamepadAxis(s->pad, a);
        if (v < -7999 || v > 7999)
            return 0;
    }
    return 1;
}

// Has to run while SDL is still up, because closing a slot calls into it. A later poll can open
// the pads afresh.
void launcher_input_shutdown(void)
{
    for (OpenPad& s : s_open)
        if (s.pad)
            close_slot(s);
}

int32_t launcher_input_open_count(void)
{
    int32_t n = 0;
    for (const OpenPad& s : s_open)
        n += s.pad != nullptr;
    return n;
}

// ---- file pickers -------------------------------------------------------------

int32_t launcher_native_file_picker_available(void) { return platform_file_dialog_available(); }

// Joins the patterns with semicolons and skips null or empty ones. An empty result makes the
// callers pass a filter count of 0.
static std::string join_patterns(const char* const* patterns, int32_t count)
{
    std::string joined;
    for (int32_t i = 0; patterns && i < count; i++) {
        if (!patterns[i] || !*patterns[i])
            continue;
        if (!joined.empty())
            joined += ';';
        joined += patterns[i];
    }
    return joined;
}

// Passes no filter, so judging the file is left to the caller. A result of 0 doesn't tell a
// cancelled dialog from one that could not be shown.
int32_t launcher_pick_rom(char* out, size_t size)
{
    if (!out || size == 0)
        return 0;
    out[0] = '\0';
    return platform_open_file_dialog("Select game file", nullptr, 0, out, size) == PLATFORM_DIALOG_PICKED;
}

// Returns 1 when a folder was picked, 0 when none was, and -1 when no dialog can be shown. Callers
// must compare with 1, because -1 also tests as true.
int32_t launcher_pick_folder(const char* title, char* out, size_t size)
{
    if (!out || size == 0)
        return 0;
    out[0] = '\0';
    const int32_t rc = platform_select_folder_dialog(title && *title ? title : "Select folder", out, size);
    if (rc == PLATFORM_DIALOG_PICKED)
        return 1;
    out[0] = '\0';
    return rc == PLATFORM_DIALOG_NONE ? -1 : 0;
}

// Returns 1 with an accepted path, 0 when nothing was picked or the file was refused, and -1 when
// there is no dialog or no buffer to write to. In the 0 and -1 cases a usable buffer is left as an
// empty string.
int32_t launcher_try_pick_file(const char* title, const char* const* patterns, int32_t pattern_count,
                               const char* description, char* out, size_t size)
{
    if (!out || size == 0)
        return -1;
    out[0] = '\0';
    if (pattern_count < 0 || !patterns)
        pattern_count = 0;
    // -1 when no dialog can be shown: the caller opens its own browser.
    const std::string joined = join_patterns(patterns, pattern_count);
    const char* shown = title && *title ? title : "Select file";
    const PlatformFileFilter filter = {description ? description : "", joined.c_str()};
    const int32_t rc = platform_open_file_dialog(shown, &filter, joined.empty() ? 0 : 1, out, size);
    if (rc == PLATFORM_DIALOG_NONE) {
        out[0] = '\0';
        return -1;
    }
    if (rc != PLATFORM_DIALOG_PICKED) {
        out[0] = '\0';
        return 0;
    }
    // Tests joined rather than pattern_count, so a list of nothing but blank patterns accepts any
    // file.
    if (!joined.empty() && !launcher_file_matches_patterns(out, patterns, pattern_count)) {
        launcher_warning(shown, "That file type is not allowed for this picker.\n"
                                "Please choose a file matching the filter (for PlayStation discs, select the .cue "
                                "sheet).");
        out[0] = '\0';
        return 0;
    }
    return 1;
}

// The patterns serve only as the dialog's filter; the name the user enters is not matched against
// them afterwards.
int32_t launcher_pick_save_file(const char* title, const char* const* patterns, int32_t pattern_count,
                                const char* description, char* out, size_t size)
{
    if (!out || size == 0)
        return 0;
    out[0] = '\0';
    if (pattern_count < 0)
        pattern_count = 0;
    const std::string joined = join_patterns(patterns, pattern_count);
    const PlatformFileFilter filter = {description ? description : "", joined.c_str()};
    return platform_save_file_dialog(title && *title ? title : "Save file", &filter, joined.empty() ? 0 : 1, out,
                                     size) == PLATFORM_DIALOG_PICKED;
}

int32_t launcher_file_matches_patterns(const char* path, const char* const* patterns, int32_t pattern_count)
{
    // A negative count must become 0 before the cast, since -1 as size_t would be an enormous
    // length.
    return file_name_matches_patterns(path, patterns, pattern_count > 0 ? (size_t)pattern_count : 0) ? 1 : 0;
}
