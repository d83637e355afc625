/*
 * Decides whether the display's vsync or the wall-clock pacer times the frames, and keeps the
 * widescreen projection in step with the chosen aspect. Both halves work from globals: the cadence
 * functions compare the panel's refresh with the guest's rate and push the resulting swap interval
 * to the active presenters, while the projection functions remember the last configuration and act
 * only on a change. Two pixel helpers repair CPU-built images in place. Code that changes an input
 * of the cadence must call apply_present_cadence for the presenters to see it.
 */
#include "host/present_cadence.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "gpu/gpu.h"
#include "gpu/gpu_ws.h"
#include "host/host_frame.h"
#include "host/module_settings.h"
#include "host/present_sw.h"
#include "machine/gte_hooks.h"
#include "machine/latency_ring.h"
#include "platform/sdl_render.h"
#include "renderers/gpu_gl_renderer.h"
#include "renderers/gpu_vk_renderer.h"

double g_host_refresh_hz = 0.0;
bool g_mod_native_vblank_rate = false;
bool g_netplay_vsync_forced_off = false;
bool g_present_vsync_disabled = false;
int32_t g_present_slow_count = 0;
bool g_gl_active = false;
bool g_vk_active = false;

bool g_ws_engaged = true;
int32_t g_ws_projection_mode = -1;
int32_t g_ws_projection_num = 4;
int32_t g_ws_projection_den = 3;
bool g_ws_adaptive_view = false;
int32_t g_ws_adaptive_max_num = 16;
int32_t g_ws_adaptive_max_den = 9;

int32_t s_d24_cutover_blank = 0;

static const double kPalHz = 50.0;

// ---- cadence --------------------------------------------------------------

/* The panel runs at the guest's rate, within 2 % (PAL: 50 Hz +-1). */
static bool panel_matches_guest(bool pal_within_one)
{
    const double panel = g_host_refresh_hz;
    // Written as negated comparisons so that a NaN fails too. An unknown refresh, as after a boot
    // reset, counts as no match, which leaves the timing to the pacer.
    if (!(panel > 0.0) || !(g_frame_period_ms > 0.0))
        return false;
    if (!g_mod_native_vblank_rate && gpu_video_standard_is_pal())
        return pal_within_one ? std::fabs(panel - kPalHz) <= 1.0 : std::fabs(panel - kPalHz) <= kPalHz * 0.02;
    // A period of 16.683 ms gives about 59.94 Hz and a tolerance of about 1.2 Hz, so a 60 Hz panel
    // matches and a 75 Hz one does not.
    const double guest = 1000.0 / g_frame_period_ms;
    return std::fabs(panel - guest) <= guest * 0.02;
}

bool present_vsync_owns_cadence(void)
{
    // Each of these conditions alone denies vsync the timing, whatever the panel's rate.
    if (g_video_vsync == 0 || !(g_frame_period_ms > 0.0) || g_present_vsync_disabled || g_frame_interpolation ||
        g_netplay_vsync_forced_off)
        return false;
    return panel_matches_guest(true);
}

int32_t psx_present_vsync_owns_cadence(void) { return present_vsync_owns_cadence() ? 1 : 0; }

bool host_refresh_matches_guest_cadence(void) { return panel_matches_guest(false); }

int32_t present_effective_swap_interval(void)
{
    if (g_netplay_vsync_forced_off || g_frame_interpolation || !(g_frame_period_ms > 0.0))
        return 0;
    return present_vsync_owns_cadence() ? g_video_vsync : 0;
}

// Pushes the current decision to whichever presenters exist and records it in the latency ring.
// OpenGL and Vulkan receive the interval itself; the SDL renderer only gets on or off, so any
// nonzero interval becomes 1.
void apply_present_cadence(void)
{
    const int32_t interval = present_effective_swap_interval();
    if (g_gl_active)
        gl_renderer_set_swap_interval(interval);
    if (g_vk_active)
        vk_renderer_set_present_mode(interval);
    if (sdl_renderer)
        SDL_SetRenderVSync(sdl_renderer, interval != 0 ? 1 : 0);
    latency_ring_set_present_mode(interval);
}

double present_frame_period_ms(void)
{
    if (!(g_frame_period_ms > 0.0))
        return 0.0;
    // A mod's own rate is tested before the video standard, otherwise a PAL game would be held to
    // 20 ms despite the mod.
    if (g_mod_native_vblank_rate)
        return g_frame_period_ms;
    return gpu_video_standard_is_pal() ? 20.0 : g_frame_period_ms;
}

static int32_t s_prev_pal = -1;

void present_cadence_reset_for_boot(void)
{
    s_prev_pal = -1;
    s_d24_cutover_blank = 0;
    g_present_slow_count = 0;
    /* What the front end and the presenters learn again after boot. */
    g_host_refresh_hz = 0.0;
    g_present_vsync_disabled = false;
    g_gl_active = false;
    g_vk_active = false;
}

void present_track_video_standard(void)
{
    const int32_t pal = gpu_video_standard_is_pal() ? 1 : 0;
    // Acts only when the standard changes; the initial -1 equals neither 0 nor 1, so the first
    // call after boot always applies and reports the cadence.
    if (pal == s_prev_pal)
        return;
    const bool first = s_prev_pal < 0;
    s_prev_pal = pal;
    apply_present_cadence();
    const double period = pal && g_frame_period_ms > 0.0 && !g_mod_native_vblank_rate ? 20.0 : g_frame_period_ms;
    printf("kestrovan: video standard %s%s; present cadence %s (%.4f ms/frame)\n", first ? "" : "now ",
           pal ? "PAL (50 Hz)" : "NTSC (59.94 Hz)", present_vsync_owns_cadence() ? "driver vsync" : "wall-clock pacer",
           period);
}

// ---- corrections of CPU-built frames --------------------------------------

static void fill_black(uint32_t* p, uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        p[i] = 0xFF000000u;
}

void depth24_fix_trailing_margin(uint32_t* pixels, uint32_t width, uint32_t rows, uint32_t vram_x)
{
    // Also keeps the unsigned width - 8 below from wrapping. Such narrow images do not use up a
    // cut-over blank.
    if (!pixels || width <= 7)
        return;
    // Each call uses up one blank, so a count of 2 blackens two successive images.
    if (s_d24_cutover_blank > 0) {
        s_d24_cutover_blank--;
        fill_black(pixels, (uint64_t)width * rows);
        return;
    }
    // Width 320 with a limit of 300 blackens columns 300 to 319; a limit of 316, 0 or 320 leaves
    // the start at 312.
    uint32_t start = width - 8;
    const uint32_t limit = gpu_depth24_rgb_limit(vram_x, width);
    if (limit > 0 && limit < width)
        start = limit < width - 8 ? limit : width - 8;
    for (uint32_t r = 0; r < rows; r++)
        fill_black(pixels + (uint64_t)r * width + start, width - start);
}

void psx_display_shift_rows_argb(uint32_t* pixels, uint64_t width, uint64_t rows, int32_t shift)
{
    if (!pixels || width == 0 || shift == 0)
        return;
    // Widened before negating because -INT32_MIN does not fit in 32 bits.
    const uint64_t n = shift < 0 ? (uint64_t)(-(int64_t)shift) : (uint64_t)shift;
    if (n >= rows) {
        fill_black(pixels, width * rows);
        return;
    }
    // With 240 rows and a shift of -8, rows 8 to 239 move to the top and the last 8 turn black.
    // Source and destination overlap, hence memmove.
    const uint64_t keep = (rows - n) * width;
    if (shift < 0) {
        memmove(pixels, pixels + n * width, keep * 4u);
        fill_black(pixels + keep, n * width);
    } else {
        memmove(pixels + n * width, pixels, keep * 4u);
        fill_black(pixels, n * width);
    }
}

// ---- widescreen projection ------------------------------------------------

static int32_t projection_mode_for(int32_t num, int32_t den)
{
    // Cross-multiplied, so unreduced forms such as 8:6 also count as 4:3.
    if (num * 3 == den * 4)
        return 0;
    return g_ws_native_wide ? 2 : 1;
}

// Stores the configuration that refresh_widescreen_projection compares against, then applies it.
// Modes other than squash set the GTE back to 4:3, or an earlier squash would stay in force.
static void projection_configure(int32_t mode, int32_t num, int32_t den)
{
    g_ws_projection_mode = mode;
    g_ws_projection_num = num;
    g_ws_projection_den = den;
    // Squash narrows the geometry in the GTE; native wide renders it wide.
    if (mode == 1)
        gte_set_display_aspect(num, den);
    else
        gte_set_display_aspect(4, 3);
    gpu_ws_configure(num, den, (uint32_t)g_ws_anchor_addr, g_ws_hud_sprt ? 1 : 0, mode);
}

void refresh_widescreen_projection(void)
{
    if (!g_ws_engaged)
        return;
    const int32_t num = g_video_aspect_num, den = g_video_aspect_den;
    const int32_t mode = projection_mode_for(num, den);
    if (mode == g_ws_projection_mode && num == g_ws_projection_num && den == g_ws_projection_den)
        return;
    projection_configure(mode, num, den);
}

int32_t psx_ws_set_native_wide(int32_t on)
{
    // Invalidating the stored mode makes the next refresh reconfigure even if the projection is
    // not engaged yet and the block below is skipped.
    g_ws_projection_mode = -1;
    g_ws_native_wide = on ? 1 : 0;
    if (g_ws_engaged) {
        const int32_t num = g_video_aspect_num, den = g_video_aspect_den;
        projection_configure(projection_mode_for(num, den), num, den);
    }
    return g_ws_native_wide;
}

int32_t psx_ws_get_native_wide(void) { return g_ws_native_wide ? 1 : 0; }

// Reduces the window size to an aspect held between 4:3 and the given maximum. With a 16:9
// maximum, 642x480 gives 107:80, and 2560x1080 is capped at 16:9.
void present_adaptive_aspect(int32_t w, int32_t h, int32_t max_num, int32_t max_den, int32_t* num, int32_t* den)
{
    int32_t n = 4, d = 3;
    // The w - 1 allows one pixel of rounding: 641x480 still counts as 4:3. The products are 64-bit
    // so large sizes cannot overflow.
    if (w > 0 && h > 0 && 3LL * (w - 1) > 4LL * h) {
        if ((int64_t)w * max_den >= (int64_t)max_num * h) {
            n = max_num;
            d = max_den;
        } else {
            const int32_t g = std::gcd(w, h);
            n = w / g;
            d = h / g;
        }
    }
    *num = n;
    *den = d;
}

void present_adaptive_view_update(void)
{
    SDL_Window* win = sdl_window;
    if (!g_ws_adaptive_view || !win)
        return;
    int w = 0, h = 0;
    if (!SDL_GetWindowSize(win, &w, &h) || w <= 0 || h <= 0)
        return;
    int32_t num, den;
    present_adaptive_aspect(w, h, g_ws_adaptive_max_num, g_ws_adaptive_max_den, &num, &den);
    if (num == g_video_aspect_num && den == g_video_aspect_den)
        return;
    // Stored before the refresh at the end, which reads the aspect from these globals.
    g_video_aspect_num = num;
    g_video_aspect_den = den;
    gl_renderer_set_display_aspect(num, den);
    if (sdl_renderer) {
        const int32_t s = present_sw_scale();
        // The division truncates: 16:9 at scale 1 gives a logical width of 853.
        g_logical_w = num * s * 480 / den;
        SDL_SetRenderLogicalPresentation(sdl_renderer, g_logical_w, 480 * s, SDL_LOGICAL_PRESENTATION_LETTERBOX);
    }
    refresh_widescreen_projection();
}
