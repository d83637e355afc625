/*
 * Takes each guest frame from the GPU's display state to the active presenter. present_route_frame
 * first settles the projection, a lost Vulkan device and the movie cut-over, then has
 * present_decide classify the frame as blank, native 4:3, wide or canonical. OpenGL tries to show
 * it directly, Vulkan handles it entirely, and what remains is built in the shared staging buffer
 * and handed to OpenGL or the SDL presenter. Each classified frame is entered in the present ring
 * and published once its route is known. A few flags carry state between frames and are set anew
 * at boot and after a state load.
 */
#include "host/present_route.h"

#include "devices/mdec.h"
#include "diagnostics/fntrace.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_present.h"
#include "host/frame_interpolation.h"
#include "host/module_settings.h"
#include "host/present_cadence.h"
#include "host/present_ring.h"
#include "host/present_sw.h"
#include "machine/latency_ring.h"
#include "renderers/gpu_gl_renderer.h"
#include "renderers/gpu_vk_renderer.h"

// Set once a blank has been shown, so a run of disabled frames is not presented again and again.
bool s_disabled_frame_presented = false;
bool g_present_speed_up = false;
// Set by a state load and cleared by the next frame presented: it forces a blank to be shown again
// and makes OpenGL flush its pending CPU uploads.
bool s_force_present_after_load = false;
bool s_d24_prev_mdec = false;
bool s_d24_saw_gap = false;

void present_route_reset_for_boot(void)
{
    s_disabled_frame_presented = false;
    s_force_present_after_load = false;
    s_d24_prev_mdec = false;
    s_d24_saw_gap = false;
}

// Classifies the frame without drawing. The tests run in order: a disabled or empty display is
// blank, then anything bound to 4:3 is native, then wide if both the mode and the renderer allow
// it, else canonical.
PresentDecision present_decide(const GpuDisplayInfo* info)
{
    PresentDecision d = {PRESENT_KIND_BLANK, 0, false};
    if (info->display_disabled || info->width <= 0 || info->height <= 0)
        return d;
    d.present_width = info->width;
    // Tested before the wide case, so a 24-bit frame is never sent to the wide surface.
    if (info->depth24 || !g_ws_engaged || gpu_ws_present_native_43()) {
        d.kind = PRESENT_KIND_NATIVE43;
        d.pillarbox = true;
    } else if (ws_native_wide_active() && gr_wide_supported()) {
        d.kind = PRESENT_KIND_WIDE;
        const int32_t extra = ws_nw_extra();
        // A display 320 wide with 106 extra columns is presented 426 wide; a negative extra counts
        // as none.
        d.present_width = info->width + (extra > 0 ? extra : 0);
    } else {
        d.kind = PRESENT_KIND_CANONICAL;
        // Native-wide mode renders 4:3 geometry here; squash mode already
        // widened it, so it fills the window.
        d.pillarbox = g_ws_native_wide != 0;
    }
    return d;
}

/* The wide surface's rows must fit the pitch and the buffer: the renderer
 * writes whole surface rows whatever the present width says. */
static bool wide_fits(int32_t present_w, int32_t f, int32_t h)
{
    int64_t surf_w = present_w;
    if (gr_backend() == GR_BACKEND_SOFTWARE && sw_wide_width() > surf_w)
        return false;
    // Width 426 and height 240 at factor 2 need 852 x 480, or 408960 pixels of staging buffer. The
    // products are 64-bit so that an oversized request fails the test instead of wrapping.
    const int64_t w = surf_w * f, rows = (int64_t)h * f;
    return f >= 1 && w <= present_sw_max_width() && rows <= present_sw_max_height() &&
           w * rows <= (int64_t)sdl_pixel_cap;
}

static bool fits(int64_t w, int64_t h)
{
    return w > 0 && h > 0 && w <= present_sw_max_width() && h <= present_sw_max_height() &&
           w * h <= (int64_t)sdl_pixel_cap;
}

// Fills sdl_pixel_buf and describes it in out, trying wide, then 24-bit, then scaled, then plain
// 15-bit. Returns 0 when the staging buffer is unavailable or too small. A failed wide render
// changes d to canonical, so the caller must read d again afterwards.
int32_t present_build_cpu_image(const GpuDisplayInfo* info, PresentDecision* d, PresentImage* out)
{
    *out = PresentImage{0, 0, 1, false, false};
    if (present_sw_staging_ensure() != 0)
        return 0;
    uint32_t* buf = sdl_pixel_buf;
    const int32_t h = info->height;
    if (d->kind == PRESENT_KIND_WIDE) {
        const int32_t f = gr_scale();
        // The size test comes first because the render writes straight into the buffer. The pitch
        // is in bytes, hence the factor 4.
        if (wide_fits(d->present_width, f, h) &&
            gr_render_wide_display(buf, d->present_width * f * 4, info->vram_x, info->vram_y, h) > 0) {
            *out = PresentImage{d->present_width * f, h * f, f, true, false};
            return 1;
        }
        d->kind = PRESENT_KIND_CANONICAL;
        d->present_width = info->width;
        d->pillarbox = g_ws_native_wide != 0;
        // Recorded apart from the return value, since the canonical attempt that follows can still
        // fail.
        out->wide_fallback = true;
    }
    const int32_t w = d->present_width;
    // 24-bit frames are built at native size whatever the scale setting; the margin fix here is
    // also what uses up the cut-over blanks.
    if (info->depth24) {
        if (!fits(w, h))
            return 0;
        for (int32_t y = 0; y < h; y++)
            gpu_depth24_present_row(info, y, buf + (size_t)y * (size_t)w, (uint32_t)w);
        depth24_fix_trailing_margin(buf, (uint32_t)w, (uint32_t)h, (uint32_t)info->vram_x);
        psx_display_shift_rows_argb(buf, (uint64_t)w, (uint64_t)h, info->y_offset);
        out->width = w;
        out->height = h;
        return 1;
    }
    if (g_video_scale >= 2) {
        const int32_t f = g_video_scale;
        if (!fits((int64_t)w * f, (int64_t)h * f))
            return 0;
        gr_render_display_hires(buf, w * f * 4, info->vram_x, info->vram_y, w, h);
        out->width = w * f;
        out->height = h * f;
        out->factor = f;
        return 1;
    }
    if (!fits(w, h))
        return 0;
    for (int32_t y = 0; y < h; y++) {
        uint32_t* row = buf + (size_t)y * (size_t)w;
        for (int32_t x = 0; x < w; x++)
            row[x] = gpu_display_pixel_argb(info, x, y);
    }
    out->width = w;
    out->height = h;
    return 1;
}

/* The first two 24-bit frames of a movie that starts after a pause in
 * decoding are shown black. */
static void track_depth24_cutover(const GpuDisplayInfo* info)
{
    // Any frame that is not 24-bit counts as a pause and cancels blanks still owed, so the next
    // movie gets its own cut-over.
    if (!info->depth24) {
        s_d24_prev_mdec = false;
        s_d24_cutover_blank = 0;
        s_d24_saw_gap = true;
        return;
    }
    // Two windows tell a stall from a pause: activity missing from the short window but still
    // within the long one does not set the gap flag, so resuming after it starts no new blanking.
    const bool recent = mdec_recently_active(3) != 0;
    bool cut;
    if (mdec_recently_active(30)) {
        cut = recent && s_d24_saw_gap;
    } else {
        s_d24_saw_gap = true;
        cut = recent;
    }
    // Fires on the first frame with recent decoding. After a 15-bit screen the gap flag is set, so
    // the count becomes 2 and this image and the next are black; clearing the flag prevents a
    // repeat within the same movie.
    if (cut && !s_d24_prev_mdec) {
        s_d24_cutover_blank = 2;
        s_d24_saw_gap = false;
    }
    s_d24_prev_mdec = recent;
}

static void present_blank_frame(void)
{
    if (g_gl_active)
        gl_renderer_present_blank();
    else if (g_vk_active)
        vk_renderer_present_blank();
    else
        present_sw_blank();
}

/* The Vulkan renderer shows every frame itself: a 24-bit one as a CPU-built
 * image, a wide one from its wide surface (else from VRAM), any other from
 * its VRAM copy. */
static void present_vk(const GpuDisplayInfo& info, const PresentDecision& d)
{
    const int32_t linear = g_video_aa ? 1 : 0;
    if (info.depth24) {
        const int32_t w = d.present_width, h = info.height;
        // Without a usable staging buffer nothing is presented for this frame.
        if (present_sw_staging_ensure() != 0 || !fits(w, h))
            return;
        uint32_t* buf = sdl_pixel_buf;
        for (int32_t y = 0; y < h; y++)
            gpu_depth24_present_row(&info, y, buf + (size_t)y * (size_t)w, (uint32_t)w);
        depth24_fix_trailing_margin(buf, (uint32_t)w, (uint32_t)h, (uint32_t)info.vram_x);
        psx_display_shift_rows_argb(buf, (uint64_t)w, (uint64_t)h, info.y_offset);
        vk_renderer_present_cpu(buf, w, h, 0);
        return;
    }
    if (d.kind == PRESENT_KIND_WIDE && vk_renderer_present_wide(info.vram_x, info.vram_y, info.height, linear))
        return;
    vk_renderer_present_vram(info.vram_x, info.vram_y, d.present_width, info.height, linear);
}

/* The OpenGL renderer shows a 15-bit frame straight from its VRAM copy or
 * wide surface; true when done. Otherwise the CPU copy of VRAM is brought
 * up to date for the CPU route. */
static bool present_gl_direct(const GpuDisplayInfo& info, const PresentDecision& d)
{
    // 24-bit frames go on to the CPU route at once, without the sync below.
    if (info.depth24)
        return false;
    if (g_gl_fbo_present) {
        if (d.kind != PRESENT_KIND_WIDE) {
            gl_renderer_present_vram(info.vram_x, info.vram_y, d.present_width, info.height, g_video_aa ? 1 : 0,
                                     d.pillarbox ? 1 : 0);
            return true;
        }
        // If the wide surface cannot be shown, control falls through to the sync so that the CPU
        // route can build the frame.
        if (gl_renderer_present_wide_fbo(info.vram_x, info.vram_y, info.height, g_video_aa ? 1 : 0))
            return true;
    }
    gl_renderer_sync_cpu();
    return false;
}

// Returns false only while the 24-bit hold is in effect, before any other state is touched. True
// means the frame was handled, even if a repeated blank or a failed build put nothing on screen.
bool present_route_frame(void)
{
    if (gpu_depth24_present_hold_tick())
        return false;
    if (g_ws_engaged) {
        refresh_widescreen_projection();
    } else if (fntrace_is_game_started()) {
        g_ws_engaged = true;
        // An invalid stored mode makes the refresh configure the projection even when the aspect
        // equals the stored one.
        g_ws_projection_mode = -1;
        refresh_widescreen_projection();
    }
    if (g_vk_active && vk_renderer_device_lost()) {
        /* The renderer already draws in software on the CPU VRAM; the SDL
         * presenter takes the window over from the lost device. */
        vk_renderer_shutdown();
        g_vk_active = false;
        latency_ring_set_backend("software");
        // The new presenter has shown nothing yet, so a disabled display must be blanked again.
        s_disabled_frame_presented = false;
    }
    if (s_force_present_after_load && g_gl_active)
        gl_renderer_flush_cpu_uploads();
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    // Runs before the blank test so that disabled frames are tracked too, and before any image is
    // built so that a new blank count applies to this very frame.
    track_depth24_cutover(&info);

    PresentDecision d = present_decide(&info);
    if (d.kind == PRESENT_KIND_BLANK) {
        smooth_60_reset();
        // Every disabled frame is recorded, though only the first of a run, or one after a state
        // load, is actually presented.
        present_ring_commit(PRESENT_KIND_BLANK, (uint16_t)info.width, (uint16_t)info.height, 0);
        present_ring_publish();
        if (!s_disabled_frame_presented || s_force_present_after_load) {
            present_blank_frame();
            s_disabled_frame_presented = true;
            s_force_present_after_load = false;
        }
        return true;
    }
    s_disabled_frame_presented = false;
    s_force_present_after_load = false;
    if (g_gl_active)
        gl_renderer_set_interpolation_suspended(d.kind == PRESENT_KIND_NATIVE43 || mdec_recently_active(2) ||
                                                g_present_speed_up);

    // Committed before the route is known; e may be corrected until present_ring_publish is
    // called, so each path below publishes only when the entry is final.
    PresentRingEntry* e =
        present_ring_commit(d.kind, (uint16_t)info.width, (uint16_t)info.height, (uint16_t)d.present_width);
    if (g_gl_active && present_gl_direct(info, d)) {
        present_ring_publish();
        return true;
    }
    if (g_vk_active) {
        present_ring_publish();
        present_vk(info, d);
        return true;
    }
    PresentImage img;
    const int32_t built = present_build_cpu_image(&info, &d, &img);
    // Checked before built, because a wide attempt can fall back and the canonical build fail as
    // well; the ring must show the fallback either way.
    if (img.wide_fallback) {
        e->kind = PRESENT_KIND_CANONICAL;
        e->present_width = (uint16_t)d.present_width;
        e->wide_fallback = 1;
    }
    present_ring_publish();
    if (!built)
        return true;
    const bool eligible = !g_gl_active && !g_vk_active && !info.depth24 && d.kind != PRESENT_KIND_NATIVE43;
    smooth_60_present(sdl_pixel_buf, (uint32_t)img.width, (uint32_t)img.height, eligible);
    // OpenGL gets here with 24-bit frames, and with 15-bit ones that present_gl_direct declined.
    if (g_gl_active) {
        gl_renderer_set_fmv_filter(g_video_fmv_filter);
        gl_renderer_present(sdl_pixel_buf, img.width, img.height, g_video_aa ? 1 : 0, d.pillarbox ? 1 : 0, 0);
        return true;
    }
    // Blends the staging buffer in place, and only for native-size 15-bit images while 60 fps
    // smoothing is off.
    if (img.factor == 1 && !info.depth24 && !img.rendered_wide && !g_smooth_60fps)
        frame_blend_apply(sdl_pixel_buf, (uint32_t)(img.width * img.height));
    present_sw_image(sdl_pixel_buf, img.width, img.height, info.height, d.pillarbox, info.depth24 != 0);
    return true;
}

void present_route_on_state_loaded(void)
{
    smooth_60_reset();
    s_disabled_frame_presented = false;
    s_force_present_after_load = true;
    // A state loaded in the middle of a movie counts as already decoding, so its first frames are
    // not mistaken for a movie start and blackened.
    s_d24_prev_mdec = gpu_display_is_depth24() != 0;
    s_d24_saw_gap = false;
    s_d24_cutover_blank = 0;
}
