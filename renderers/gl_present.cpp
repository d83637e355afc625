/* The OpenGL presenter: the VRAM, wide, CPU-image and blank paths, present
 * skipping by the tile map, the held frame, the bezel, the overlays, the
 * present screenshot and the present event ring. */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_frame.h"
#include "host/png_write.h"
#include "host/present_cadence.h"
#include "host/present_ring.h"
#include "machine/latency_ring.h"
#include "overlays/host_osd.h"
#include "platform/env.h"
#include "renderers/gl_internal.h"

namespace glr {

// The path of the last completed present, compared by skip_unchanged together with the rectangle
// remembered below. -1 stands for no path, so the next VRAM or wide present cannot count as the
// same source.
int32_t s_last_present_path = -1;
// Presents still to be forced, handed to the skip test as forced_remaining. Invalidation sets it
// to 8, and a present that goes through takes one off.
int32_t s_force_present_remaining = 0;
uint64_t s_probe_dirty_marks = 0;

} // namespace glr

using namespace glr;

namespace {

// The source rectangle of the last VRAM or wide present; for a wide one, x holds the display
// buffer base. CPU and blank presents leave it stale, which does no harm because the path is
// compared too.
int32_t s_last_dx = 0, s_last_dy = 0, s_last_dw = 0, s_last_dh = 0;
int32_t s_aspect_num = 4, s_aspect_den = 3;
// 0 nearest, 1 linear, 2 and 3 linear with one of the two sharpening modes. It applies only to CPU
// images presented with smooth set.
int32_t s_fmv_filter_cfg = 0;
// The size s_present_tex was last allocated at. 0 x 0 makes the next upload allocate storage
// instead of updating in place.
int32_t s_present_w = 0, s_present_h = 0;

/* Held frame: 1 a copy of the window's back buffer (row 0 at the bottom),
 * 2 a source rectangle at internal resolution (row 0 at the top). */
int32_t s_hold_kind = 0;
GLuint s_hold_tex = 0;
int32_t s_hold_tw = 0, s_hold_th = 0;
int32_t s_hold_force_4_3 = 0, s_hold_linear = 0;

GLuint s_bezel_tex = 0;
GLuint s_osd_tex = 0;
int32_t s_osd_tw = 0, s_osd_th = 0;
/* Draw framebuffer for copies into textures (held frame, blending). */
GLuint s_copy_fbo = 0;

// Event n lives in slot n & 4095, so the length must stay a power of two and the 4097th event
// overwrites the first. s_pres_seq counts events ever recorded and is also the index of the next
// one.
GlPresEvent s_pres_ring[4096];
uint64_t s_pres_seq = 0;
int32_t s_probe_env = -1;

// Presents skipped and swapped since the probe was last taken or reset.
uint64_t s_probe_skip = 0, s_probe_swap = 0;

// When set, it is called in place of SDL_GL_SwapWindow, after the overlays and the screenshot have
// been handled.
void (*s_test_swap)(SDL_Window*) = nullptr;

// Called at the end of presents that were shown. A skipped present returns before reaching it, so
// skipping never uses up the forced count.
void count_down_forced(void)
{
    if (s_force_present_remaining > 0)
        s_force_present_remaining--;
}

void remember(int32_t path, int32_t x, int32_t y, int32_t w, int32_t h)
{
    s_last_present_path = path;
    s_last_dx = x;
    s_last_dy = y;
    s_last_dw = w;
    s_last_dh = h;
}

/* The default framebuffer, viewport over a box of the window (top-left
 * coordinates), nothing but colour writes on. */
void bind_window(PresentBox box, int32_t win_h)
{
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // GL counts window rows from the bottom, the box from the top. In a 720-row window, a box at y
    // 10 of height 600 starts at GL row 720 - 10 - 600 = 110.
    p_glViewport(box.x, win_h - box.y - box.h, box.w, box.h);
    p_glDisable(GL_SCISSOR_TEST);
    p_glDisable(GL_STENCIL_TEST);
    p_glDisable(GL_BLEND);
    p_glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

// Leaves the texture bound on the active unit, and draw_present relies on that for its draw. The
// filter is set for each draw because the same texture may be shown nearest once and linear the
// next time.
void set_filter(GLuint tex, int32_t linear)
{
    const GLint f = linear ? GL_LINEAR : GL_NEAREST;
    p_glBindTexture(GL_TEXTURE_2D, tex);
    p_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    p_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
}

/* One full-viewport triangle of the present program over a texture
 * rectangle (left, top, right, bottom). */
void draw_present(GLuint tex, PresentBox box, int32_t win_h, const float uv[4], int32_t linear, int32_t sharp,
                  int32_t tex_w, int32_t tex_h, bool blend = false)
{
    bind_window(box, win_h);
    if (blend) {
        p_glEnable(GL_BLEND);
        p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
        // Colour is mixed by source alpha, while alpha itself uses a factor of one: over an opaque
        // frame the result is a + 1 * (1 - a) = 1, so the window stays opaque under a translucent
        // overlay.
        p_glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    }
    p_glUseProgram(s_present_prog);
    p_glActiveTexture(GL_TEXTURE0);
    set_filter(tex, linear);
    p_glUniform1i(s_present_uTex, 0);
    p_glUniform4f(s_present_uUvRect, uv[0], uv[1], uv[2], uv[3]);
    p_glUniform1i(s_present_uSharp, sharp);
    // tex_w and tex_h are read only here, so callers without sharpening pass 1, 1. The scale is
    // window pixels per texel: a 1280-wide box over a 320-wide image gives 4.
    if (sharp) {
        p_glUniform2f(s_present_uTexSize, (float)tex_w, (float)tex_h);
        p_glUniform2f(s_present_uSharpScale, (float)box.w / (float)tex_w, (float)box.h / (float)tex_h);
    }
    p_glBindVertexArray(s_present_vao);
    draw_arrays(GL_TRIANGLES, 0, 3);
    if (blend)
        p_glDisable(GL_BLEND);
    p_glBindTexture(GL_TEXTURE_2D, 0);
    p_glBindVertexArray(0);
    p_glUseProgram(0);
}

/* A texture of w x h RGBA8 texels, (re)allocated when its size changed. */
void ensure_texture(GLuint* tex, int32_t* tw, int32_t* th, int32_t w, int32_t h)
{
    // The new texture is 1 x 1 while the recorded size is still 0 x 0, so the size test below
    // fails and the real storage gets allocated.
    if (!*tex)
        *tex = make_texture(1, 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 0);
    if (*tw == w && *th == h)
        return;
    p_glBindTexture(GL_TEXTURE_2D, *tex);
    p_glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    p_glBindTexture(GL_TEXTURE_2D, 0);
    *tw = w;
    *th = h;
}

/* Uploads 32-bit pixels (blue in the low byte) into a texture, in place
 * when the size is unchanged. */
void upload_bgra(GLuint* tex, int32_t* tw, int32_t* th, const uint32_t* pixels, int32_t w, int32_t h)
{
    if (!*tex)
        *tex = make_texture(1, 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 0);
    p_glBindTexture(GL_TEXTURE_2D, *tex);
    p_glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // A row length of 0 tells GL that rows follow each other without gaps, as the pixel arrays
    // handed in here do.
    p_glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // An unchanged size only replaces the texels. Otherwise the storage is allocated anew and its
    // size recorded for the next call.
    if (*tw == w && *th == h) {
        p_glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    } else {
        p_glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
        *tw = w;
        *th = h;
    }
    p_glBindTexture(GL_TEXTURE_2D, 0);
}

/* Copies a rectangle of a framebuffer (0: the window's back buffer) into a
 * texture of the rectangle's size, nearest. */
void copy_into_texture(GLuint src_fbo, int32_t x0, int32_t y0, int32_t x1, int32_t y1, GLuint tex)
{
    // Made on first use. present_reset zeroes the name, so a new context gets a framebuffer of its
    // own.
    if (!s_copy_fbo)
        p_glGenFramebuffers(1, &s_copy_fbo);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_copy_fbo);
    // The texture must already have the size of the rectangle; both callers run ensure_texture
    // first. The copy is one to one and keeps the row order of its source, which is why the two
    // kinds of held frame differ in orientation.
    p_glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, src_fbo);
    if (src_fbo == 0)
        p_glReadBuffer(GL_BACK);
    // A blit is clipped by the scissor test, so a rectangle left over from drawing would cut the
    // copy.
    p_glDisable(GL_SCISSOR_TEST);
    p_glBlitFramebuffer(x0, y0, x1, y1, 0, 0, x1 - x0, y1 - y0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Must run after the frame is drawn and before present_swap: the back buffer's contents are
// undefined after a swap, and the overlays are drawn inside the swap step, so the held frame stays
// free of them.
void hold_capture_window(void)
{
    int32_t w = 0, h = 0;
    if (!s_ctx || !window_size(&w, &h))
        return;
    ensure_texture(&s_hold_tex, &s_hold_tw, &s_hold_th, w, h);
    copy_into_texture(0, 0, 0, w, h, s_hold_tex);
    s_hold_kind = 1;
    s_hold_force_4_3 = 0;
    s_hold_linear = 0;
}

/* Latency marks 2 and 3 around the overlays and the swap of a present. */
void present_swap(void)
{
    latency_ring_mark(2);
    swap_with_osd();
    latency_ring_mark(3);
    s_probe_swap++;
}

/* An overlay image blended over the frame by its alpha; opaque draws it
 * without blending (the menu, which covers everything). */
void draw_osd_image(const uint32_t* pixels, int32_t img_w, int32_t img_h, PresentBox dst, int32_t win_w,
                    int32_t win_h, bool opaque)
{
    if (!pixels || img_w <= 0 || img_h <= 0 || dst.w <= 0 || dst.h <= 0 || !s_present_prog || win_w <= 0 ||
        win_h <= 0)
        return;
    upload_bgra(&s_osd_tex, &s_osd_tw, &s_osd_th, pixels, img_w, img_h);
    if (!present_box_clip_to_window(&dst, win_w, win_h))
        return;
    const float uv[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    draw_present(s_osd_tex, dst, win_h, uv, 0, 0, img_w, img_h, !opaque);
}

void draw_overlays(void)
{
    int32_t W = 0, H = 0;
    if (!s_present_prog || !s_ctx || !window_size(&W, &H))
        return;
    // Layers are drawn in index order, so a later one lies over an earlier one. A layer without
    // pixels is left out.
    HostOsdLayer layers[4];
    host_osd_layers(W, H, layers);
    // The menu covers the whole window: what lies under it would never be seen.
    const int32_t first = layers[HOST_OSD_LAYER_MENU].pixels ? HOST_OSD_LAYER_MENU : 0;
    for (int32_t k = first; k < 4; k++) {
        const HostOsdLayer& l = layers[k];
        if (l.pixels)
            draw_osd_image(l.pixels, l.width, l.height, PresentBox{(int32_t)l.x, (int32_t)l.y, (int32_t)l.w, (int32_t)l.h},
                           W, H, k == HOST_OSD_LAYER_MENU);
    }
}

/* Writes the back buffer as a PNG when a screenshot was requested. */
void present_shot_capture(void)
{
    // Once a request is taken, present_shot_done is reached on every way out, with ok still 0 if
    // the window size, an allocation or the write failed.
    std::string path;
    if (!present_shot_take(path))
        return;
    int32_t W = 0, H = 0;
    int32_t ok = 0;
    if (window_size(&W, &H)) {
        const size_t row = (size_t)W * 3u;
        uint8_t* rgb = (uint8_t*)std::malloc(row * (size_t)H);
        uint8_t* tmp = (uint8_t*)std::malloc(row);
        if (rgb && tmp) {
            p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            p_glReadBuffer(GL_BACK);
            // Rows of 3-byte pixels need not end on a multiple of four. At a width of 1366 a row
            // is 4098 bytes; with an alignment of 4, GL would step 4100 bytes per row and write
            // past the end of rgb.
            p_glPixelStorei(GL_PACK_ALIGNMENT, 1);
            p_glPixelStorei(GL_PACK_ROW_LENGTH, 0);
            p_glReadPixels(0, 0, W, H, GL_RGB, GL_UNSIGNED_BYTE, rgb);
            p_glPixelStorei(GL_PACK_ALIGNMENT, 4);
            // GL returns the bottom row first and a PNG starts at the top, so rows are swapped in
            // pairs. With H = 5, rows 0 and 4 and rows 1 and 3 change places and row 2 stays.
            for (int32_t y = 0; y < H / 2; y++) {
                uint8_t* a = rgb + row * (size_t)y;
                uint8_t* b = rgb + row * (size_t)(H - 1 - y);
                std::memcpy(tmp, a, row);
                std::memcpy(a, b, row);
                std::memcpy(b, tmp, row);
            }
            /* Replaced whole: a failed write reports the shot as not
             * written and leaves the old file. */
            ok = png_write_rgb_replace(path.c_str(), rgb, (uint32_t)W, (uint32_t)H) == 0;
        }
        std::free(tmp);
        std::free(rgb);
    }
    present_shot_done(ok);
}

// Reads one pixel at GL coordinates of the given framebuffer and drops its alpha. The pixel starts
// as zero, so a read that GL rejects is stored as black. The read binding is left on the window.
void read_rgb(GLuint fbo, int32_t x, int32_t y, uint8_t out[3])
{
    uint8_t px[4] = {0, 0, 0, 0};
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    if (fbo == 0)
        p_glReadBuffer(GL_BACK);
    p_glPixelStorei(GL_PACK_ALIGNMENT, 4);
    p_glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    std::memcpy(out, px, 3);
}

/* The skip test of the VRAM and wide paths, which take the backdrop debug
 * snapshot either way; true when the present is skipped. */
bool skip_unchanged(int32_t path, int32_t x, int32_t y, int32_t w, int32_t h, int32_t tiles_dirty)
{
    // Both callers flush queued work before they get here. On true they return at once, leaving
    // the dirty tiles, the remembered source and the forced count as they were.
    PresentSkipQuery q;
    q.forced_remaining = s_force_present_remaining;
    // Path and rectangle must both match. The two paths may be given equal numbers, and a game
    // that flips between two display buffers changes x or y from one present to the next.
    q.same_source = s_last_present_path == path && x == s_last_dx && y == s_last_dy && w == s_last_dw &&
                    h == s_last_dh;
    q.tiles_dirty = tiles_dirty;
    q.overlay_needs = host_osd_needs_present();
    q.vsync_owns_cadence = psx_present_vsync_owns_cadence();
    q.blend_owns_cadence = gl_renderer_interpolation_owns_cadence();
    wide_debug_snapshot();
    if (!present_may_skip(&q))
        return false;
    s_probe_skip++;
    return true;
}

} // namespace

namespace glr {

// The size in real pixels, which on a high-density display differs from the window's size in
// screen units. On failure both outputs are 0, so callers that ignore the result work with an
// empty window instead of unset values.
int32_t window_size(int32_t* w, int32_t* h)
{
    int iw = 0, ih = 0;
    if (!s_win || !SDL_GetWindowSizeInPixels(s_win, &iw, &ih) || iw <= 0 || ih <= 0) {
        *w = *h = 0;
        return 0;
    }
    *w = iw;
    *h = ih;
    return 1;
}

// force_4_3 overrides the configured aspect for this one call and leaves the setting alone.
PresentBox display_box(int32_t win_w, int32_t win_h, int32_t force_4_3)
{
    return force_4_3 ? present_display_viewport(win_w, win_h, 4, 3)
                     : present_display_viewport(win_w, win_h, s_aspect_num, s_aspect_den);
}

void clear_window_black(void)
{
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // glClear obeys the scissor rectangle and the colour mask, so both are opened up first or
    // parts of the window would keep old pixels.
    p_glDisable(GL_SCISSOR_TEST);
    p_glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    p_glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    p_glClear(GL_COLOR_BUFFER_BIT);
}

// Fills the whole window with the bezel. The frame is drawn after it and covers the middle, so the
// order in the present paths matters. Without a bezel texture it does nothing.
void draw_bezel(void)
{
    int32_t W = 0, H = 0;
    if (!s_bezel_tex || !window_size(&W, &H))
        return;
    const float uv[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    draw_present(s_bezel_tex, PresentBox{0, 0, W, H}, H, uv, 1, 0, 1, 1);
}

// Must be called after the frame is drawn and before the swap, because the probe reads the back
// buffer. The overlays are not in it yet at that point. Coordinates are stored as 16-bit values.
void pres_record(uint8_t path, int32_t sx, int32_t sy, int32_t sw, int32_t sh, PresentBox vp, GLuint src_fbo)
{
    GlPresEvent* e = &s_pres_ring[s_pres_seq & 4095u];
    std::memset(e, 0, sizeof *e);
    e->frame = (uint32_t)s_frame_count;
    e->time_ms = (uint32_t)SDL_GetTicks();
    e->path = path;
    e->sx = (int16_t)sx;
    e->sy = (int16_t)sy;
    e->sw = (int16_t)sw;
    e->sh = (int16_t)sh;
    e->vx = (int16_t)vp.x;
    e->vy = (int16_t)vp.y;
    e->vw = (int16_t)vp.w;
    e->vh = (int16_t)vp.h;
    // Reading pixels back makes the CPU wait for the GPU, so it happens only when the environment
    // variable asks for it. Otherwise these fields keep the zeros from memset.
    if (platform_env_cached(&s_probe_env, "PSX_GL_PRESENT_PROBE", platform_env_starts_with_1)) {
        e->gl_error = (int16_t)p_glGetError();
        int32_t W = 0, H = 0;
        // The box's centre, turned to GL's bottom-up rows: for a box at y 0 of height 720 in a
        // 720-row window, 720 - 1 - 360 = 359.
        if (vp.w >= 1 && vp.h >= 1 && window_size(&W, &H))
            read_rgb(0, vp.x + vp.w / 2, H - 1 - (vp.y + vp.h / 2), e->centre_rgb);
        // The VRAM target has its top row first, so no flip is needed, only the internal scale: a
        // rectangle at x 0 of width 320 at scale 2 is sampled at column 320. The wide path records
        // its base as sx, which is not a column of its surface, and takes no source sample.
        if (path == GL_PRES_VRAM && src_fbo && sw > 0 && sh > 0) {
            read_rgb(src_fbo, s_scale * (sx + sw / 2), s_scale * (sy + sh / 2), e->src_rgb);
            e->src_valid = 1;
        }
    }
    s_pres_seq++;
}

void swap_with_osd(void)
{
    // The overlays go into the back buffer first, so a requested screenshot contains them, and the
    // screenshot must read that buffer before it is swapped away.
    draw_overlays();
    host_osd_present_done();
    present_shot_capture();
    if (s_test_swap)
        s_test_swap(s_win);
    else
        SDL_GL_SwapWindow(s_win);
}

// Holds the source itself at internal resolution instead of the finished window: 320 x 240 at
// scale 4 is kept as 1280 x 960. Aspect and filter are stored with it, because the held frame is
// laid out only when it is shown.
void hold_capture_source(GLuint fbo, int32_t x, int32_t y, int32_t w, int32_t h, int32_t force_4_3, int32_t linear)
{
    const int32_t S = s_scale;
    ensure_texture(&s_hold_tex, &s_hold_tw, &s_hold_th, w * S, h * S);
    copy_into_texture(fbo, S * x, S * y, S * (x + w), S * (y + h), s_hold_tex);
    s_hold_kind = 2;
    s_hold_force_4_3 = force_4_3;
    s_hold_linear = linear;
}

// Only the kind marks the held frame as valid; the texture and its size stay for the next capture
// to reuse.
void hold_forget(void) { s_hold_kind = 0; }

// Forgets object names without deleting them, so it belongs where the context is new or already
// gone; with a live context the objects would leak. The sizes must fall to 0 along with the names,
// or a new texture would pass for one already allocated. Aspect, filter mode and the event ring
// survive.
void present_reset(void)
{
    s_last_present_path = -1;
    s_force_present_remaining = 0;
    s_hold_kind = 0;
    s_hold_tex = 0;
    s_hold_tw = s_hold_th = 0;
    s_osd_tex = 0;
    s_osd_tw = s_osd_th = 0;
    s_present_w = s_present_h = 0;
    s_copy_fbo = 0;
    s_bezel_tex = 0;
}

/* The context took every object with it. */
void present_shutdown(void) { present_reset(); }

} // namespace glr

void gl_renderer_present_vram(int32_t x, int32_t y, int32_t w, int32_t h, int32_t linear, int32_t force_4_3)
{
    if (!s_ctx || !s_raster_ok)
        return;
    // Queued draws and a pending CPU upload have to reach the VRAM target before it is tested and
    // shown, or the picture would lag behind the commands.
    flush_batches();
    if (s_up.n > 0)
        flush_cpu_upload();
    // The tile map takes inclusive corners: x 0 with w 320 covers columns 0 to 319.
    if (skip_unchanged(GL_PRES_VRAM, x, y, w, h, present_tiles_any(&s_present_tiles, x, y, x + w - 1, y + h - 1)))
        return;
    int32_t W = 0, H = 0;
    window_size(&W, &H);
    const PresentBox vp = display_box(W, H, force_4_3);
    // If the box fills the window, the frame overwrites every pixel, so the clear and the bezel
    // are left out.
    const bool borders = present_box_leaves_borders(vp, W, H);
    if (borders)
        clear_window_black();
    // With interpolation active, the source is captured and handed to the interpolator rather than
    // drawn here. The window holds no finished frame at this point, so the held frame is taken
    // from the source.
    if (interp_active() && w > 0 && h > 0) {
        interp_capture(s_hr_fbo, x, y, w, h, linear, force_4_3, 0);
        hold_capture_source(s_hr_fbo, x, y, w, h, force_4_3, linear);
        interp_present_source_interval();
    } else {
        if (borders)
            draw_bezel();
        float uv[4];
        present_texture_rect(x, y, w, h, 1024, 512, linear, uv);
        draw_present(s_hr_tex, vp, H, uv, linear, 0, 1, 1);
        // The order is fixed: record and hold read the back buffer, and present_swap then adds the
        // overlays and gives the buffer away.
        pres_record(GL_PRES_VRAM, x, y, w, h, vp, s_hr_fbo);
        hold_capture_window();
        present_swap();
        coh_record(GL_COH_PRESENT, x, y, x + w - 1, y + h - 1);
    }
    // Cleared only once the picture has been handed on, and only for the rectangle shown, so
    // changes elsewhere in VRAM still count when that part is displayed.
    present_tiles_clear(&s_present_tiles, x, y, x + w - 1, y + h - 1);
    count_down_forced();
    remember(GL_PRES_VRAM, x, y, w, h);
}

// Returns 0 when there is no surface for base and nothing was shown. It returns 1 both for a shown
// and for a skipped present, since in either case the window is up to date.
int32_t gl_renderer_present_wide_fbo(int32_t base, int32_t y, int32_t h, int32_t linear)
{
    const GLuint fbo = wide_surface_flushed(base);
    if (!fbo)
        return 0;
    if (skip_unchanged(GL_PRES_WIDE, base, y, g_wide_w, h, present_tiles_any_rows(&s_present_tiles, y, y + h - 1)))
        return 1;
    int32_t W = 0, H = 0;
    window_size(&W, &H);
    const PresentBox vp = display_box(W, H, 0);
    // In fast mode the centre of the surface is filled only here, so this must come before the
    // capture or the draw. Coming after the skip test, it costs nothing for an unchanged frame.
    wide_blit_center(fbo);
    const bool borders = present_box_leaves_borders(vp, W, H);
    if (borders)
        clear_window_black();
    if (interp_active() && g_wide_w > 0 && h > 0) {
        interp_capture(fbo, 0, y, g_wide_w, h, linear, 0, 1);
        hold_capture_source(fbo, 0, y, g_wide_w, h, 0, linear);
        interp_present_source_interval();
    } else {
        if (borders)
            draw_bezel();
        float uv[4];
        // The rectangle is in unscaled units within a surface g_wide_w wide and 512 high. It
        // starts at column 0, not at base, because the surface has its own columns.
        present_texture_rect(0, y, g_wide_w, h, g_wide_w, 512, linear, uv);
        draw_present(wide_tex_of(fbo), vp, H, uv, linear, 0, 1, 1);
        pres_record(GL_PRES_WIDE, base, y, g_wide_w, h, vp, fbo);
        hold_capture_window();
        present_swap();
        coh_record(GL_COH_PRESENT, 0, y, g_wide_w - 1, y + h - 1);
    }
    present_tiles_clear_rows(&s_present_tiles, y, y + h - 1);
    count_down_forced();
    // The base is kept in place of x, so surfaces of two display buffers never pass for the same
    // source.
    remember(GL_PRES_WIDE, base, y, g_wide_w, h);
    return 1;
}

// Shows an image from CPU memory. There is no skip test: each call draws and swaps. Null pixels or
// an empty size give a blank present instead.
void gl_renderer_present(const uint32_t* pixels, int32_t width, int32_t height, int32_t smooth, int32_t force_4_3,
                         int32_t active_width)
{
    if (!s_ctx)
        return;
    if (!pixels || width <= 0 || height <= 0) {
        gl_renderer_present_blank();
        return;
    }
    interp_reset();
    // Cleared without a border test, because the image's box can come out smaller than the display
    // box.
    clear_window_black();
    int32_t W = 0, H = 0;
    window_size(&W, &H);
    const PresentBox vp = display_box(W, H, force_4_3);
    /* Images of fewer than 240 rows (a 224-line movie, say) keep their
     * share of a 240-line frame, as the other presenters show them. */
    PresentBox box = present_cpu_rows_box(vp, height);
    // An active_width below 1, or not smaller than the width, means that the whole image is shown.
    // The box and the texture rectangle below both use this same column count.
    const int32_t shown = active_width >= 1 && active_width < width ? active_width : width;
    box = present_active_columns_box(box, width, shown);
    int32_t linear = 0, sharp = 0;
    if (smooth && s_fmv_filter_cfg > 0) {
        linear = 1;
        // Mode 2 gives sharp 1 and mode 3 gives sharp 2; mode 1 stays plain linear.
        sharp = s_fmv_filter_cfg == 2 ? 1 : (s_fmv_filter_cfg == 3 ? 2 : 0);
    }
    upload_bgra(&s_present_tex, &s_present_w, &s_present_h, pixels, width, height);
    float uv[4];
    present_texture_rect(0, 0, shown, height, width, height, linear, uv);
    draw_present(s_present_tex, box, H, uv, linear, sharp, width, height);
    pres_record(GL_PRES_CPU, 0, 0, width, height, box, 0);
    hold_capture_window();
    present_swap();
    count_down_forced();
    // Noting the path is enough: the next VRAM or wide present finds another path and does not
    // take its source for the one on screen.
    s_last_present_path = GL_PRES_CPU;
}

// The black window is also captured as the held frame, so a later hold repeats black and not the
// picture before it.
void gl_renderer_present_blank(void)
{
    if (!s_ctx)
        return;
    interp_reset();
    clear_window_black();
    int32_t W = 0, H = 0;
    window_size(&W, &H);
    pres_record(GL_PRES_BLANK, 0, 0, 0, 0, PresentBox{0, 0, W, H}, 0);
    hold_capture_window();
    present_swap();
    count_down_forced();
    s_last_present_path = GL_PRES_BLANK;
}

// Shows the held frame again, or black if none is held. It does not touch the remembered source,
// the dirty tiles or the forced count, so the next regular present is judged as if this one had
// not happened. Returns 0 without a context or a usable window.
int32_t gl_renderer_present_hold_last(void)
{
    int32_t W = 0, H = 0;
    if (!s_ctx || !window_size(&W, &H))
        return 0;
    clear_window_black();
    if (s_hold_kind == 1) {
        // The window may have been resized since the capture, so the old image is fitted into the
        // present size.
        const PresentBox box = present_hold_fit(s_hold_tw, s_hold_th, W, H);
        /* A copy of the window has its bottom row first. */
        const float uv[4] = {0.0f, 1.0f, 1.0f, 0.0f};
        draw_present(s_hold_tex, box, H, uv, 0, 0, 1, 1);
    } else if (s_hold_kind == 2) {
        const float uv[4] = {0.0f, 0.0f, 1.0f, 1.0f};
        // A held source is laid out for the present window and aspect, with the filter it was
        // captured with.
        draw_present(s_hold_tex, display_box(W, H, s_hold_force_4_3), H, uv, s_hold_linear, 0, 1, 1);
        // Turns the held source into a window copy, before the overlays are drawn, so further
        // holds repeat the finished picture.
        hold_capture_window();
    }
    present_swap();
    return 1;
}

// Makes the next presents draw whatever the tile map says: no remembered source, eight forced
// presents and all tiles dirty. The held frame and the interpolation state are dropped as well, so
// no old picture comes back.
void gl_renderer_invalidate_present(void)
{
    s_last_present_path = -1;
    s_force_present_remaining = 8;
    hold_forget();
    interp_reset();
    present_tiles_set_all(&s_present_tiles);
}

void gl_renderer_set_display_aspect(int32_t num, int32_t den)
{
    // One bad value replaces both with 4:3, so a zero never reaches the aspect computation.
    if (num <= 0 || den <= 0) {
        num = 4;
        den = 3;
    }
    s_aspect_num = num;
    s_aspect_den = den;
}

void gl_renderer_set_fmv_filter(int32_t mode)
{
    // A mode outside 0 to 3 is ignored and the earlier one stays in force.
    if (mode >= 0 && mode <= 3)
        s_fmv_filter_cfg = mode;
}

// The old bezel goes first, whatever follows. Null or empty input therefore removes it and returns
// 1, and a return of 0, when the renderer is not ready, leaves no bezel either.
int32_t gl_renderer_set_bezel(const uint8_t* rgba, int32_t width, int32_t height)
{
    if (s_bezel_tex && s_ctx)
        p_glDeleteTextures(1, &s_bezel_tex);
    s_bezel_tex = 0;
    if (!rgba || width <= 0 || height <= 0)
        return 1;
    if (!s_ctx || !s_raster_ok)
        return 0;
    s_bezel_tex = make_texture(width, height, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 0);
    p_glBindTexture(GL_TEXTURE_2D, s_bezel_tex);
    p_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    p_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    p_glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    p_glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    p_glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    p_glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    p_glBindTexture(GL_TEXTURE_2D, 0);
    return 1;
}

int32_t gl_renderer_has_bezel(void) { return s_bezel_tex != 0; }

// Asks the tile map without clearing it, so the answer does not affect a later present. An empty
// rectangle counts as unchanged.
int32_t gl_renderer_present_rect_dirty(int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (!s_raster_ok || w <= 0 || h <= 0)
        return 0;
    return present_tiles_any(&s_present_tiles, x, y, x + w - 1, y + h - 1);
}

void gl_renderer_present_probe_reset(void)
{
    s_probe_skip = 0;
    s_probe_swap = 0;
    s_probe_dirty_marks = 0;
}

// Reads the counters and then starts them again from zero. Null outputs are passed over, but their
// counters are reset too. The forced count is only reported, not changed.
void gl_renderer_present_probe_take(uint64_t* skips, uint64_t* swaps, uint64_t* dirty_marks, int32_t* forced)
{
    if (skips)
        *skips = s_probe_skip;
    if (swaps)
        *swaps = s_probe_swap;
    if (dirty_marks)
        *dirty_marks = s_probe_dirty_marks;
    if (forced)
        *forced = s_force_present_remaining;
    gl_renderer_present_probe_reset();
}

void gl_renderer_test_set_swap(void (*swap)(SDL_Window* window)) { s_test_swap = swap; }

uint64_t gl_renderer_pres_total(void) { return s_pres_seq; }

// The index counts from the first event ever recorded, and only the last 4096 are still there:
// with 5000 recorded, 904 is the oldest that can be read and 903 fails. Testing index >=
// s_pres_seq first keeps the unsigned subtraction from wrapping.
int32_t gl_renderer_pres_get(uint64_t index, GlPresEvent* out)
{
    if (index >= s_pres_seq || s_pres_seq - index > 4096u || !out)
        return 0;
    *out = s_pres_ring[index & 4095u];
    return 1;
}
