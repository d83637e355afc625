/* VRAM coherence between the CPU VRAM and the two GPU copies (the
 * high-resolution target and the native 16-bit texture): queued uploads,
 * packs, read-backs, fills and copies on the GPU, the 24-bit movie upload
 * policy, and the coherence event ring with its present tiles. */
#include <cstring>

#include "gpu/gpu.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_vram_dirty.h"
#include "host/host_frame.h"
#include "host/netplay.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "renderers/depth24_upload.h"
#include "renderers/gl_internal.h"

namespace glr {

// CPU VRAM rectangles waiting to reach the GPU copies. Fills, copies and read-backs drain this
// queue before they touch the GPU, which keeps writes and drawing in order.
UploadQueue s_up = {{}, 0, 16};
// 1 while the GPU copies hold drawing that the CPU VRAM lacks. ensure_cpu clears it after a full
// read-back; in dual mode it is cleared without one.
int32_t s_gpu_dirty = 0;
// 1 when fills and copies also run in the software renderer, so the CPU VRAM is complete by itself
// and the GPU result need not come back.
int32_t s_cpu_auth_dual = 0;
// Marked by coh_record for the event kinds that change pixels of the high-resolution target, and
// set as a whole by coherence_reset.
PresentTiles s_present_tiles;

} // namespace glr

using namespace glr;

namespace {

// The one box around high-resolution changes that the 16-bit texture has not received yet;
// pack_flush converts it and clears it.
UploadRect s_pack_dirty;
// The policy's own state, not the display's: it changes at the first CPU write after the colour
// depth did, so entering and leaving each run once.
int32_t s_depth24_skip_up = 0;
// Where the GPU copies may be out of date because movie frames were kept off them. It is uploaded
// from the CPU VRAM when the 24-bit display ends.
UploadRect s_d24_skip_fb;

// The size is a power of two, so the low 16 bits of an event's number are its slot.
GlCohEvent s_coh_ring[65536];
// Events recorded since the start, which is also the number the next one gets; it is never wound
// back, so readers can detect overwritten entries.
uint64_t s_coh_seq = 0;

/* Flushes, rectangles, pixels, and the ticks spent converting, uploading
 * and drawing; collected only with PSX_RUNTIME_PERF_DIAG. */
uint64_t s_rt_up_diag[6];
int32_t s_perf_diag = -1;

uint64_t s_upload_flushes = 0, s_upload_rects = 0, s_packs = 0, s_readbacks = 0;

inline int32_t mini(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t maxi(int32_t a, int32_t b) { return a > b ? a : b; }

// The callback handed to the upload queue. With the raster path up and VRAM set, flush_cpu_upload
// leaves the queue empty on return.
void flush_for_queue(void) { flush_cpu_upload(); }

// Writes the rectangle to the start of s_conv with no gap between rows, so the upload that follows
// must use a row length of 0. Corners are inclusive and must lie inside VRAM; the largest
// rectangle, 1024 x 512, fills the buffer exactly.
void convert_rect(const UploadRect& r)
{
    const int32_t w = r.x1 - r.x0 + 1;
    uint32_t* out = s_conv;
    for (int32_t y = r.y0; y <= r.y1; y++) {
        const uint16_t* row = s_vram + (size_t)y * 1024u + (size_t)r.x0;
        for (int32_t i = 0; i < w; i++) {
            // Each 5-bit channel moves to the top of its byte and the mask bit becomes alpha 0 or
            // 255: 0x83E0 has green 31 and the mask bit, and gives 0xFF00F800.
            const uint32_t p = row[i];
            *out++ = (p & 31u) << 3 | ((p >> 5) & 31u) << 11 | ((p >> 10) & 31u) << 19 | ((p & 0x8000u) ? 0xFF000000u : 0u);
        }
    }
}

/* Two triangles covering (x0, y0)-(x1 + 1, y1 + 1) in VRAM pixels. */
float* quad_vertices(float* v, int32_t x0, int32_t y0, int32_t x1e, int32_t y1e)
{
    // The right and bottom edges are exclusive here, unlike those of UploadRect, so callers add 1.
    // The result points past the 12 floats written, ready for the next quad.
    const float a = (float)x0, b = (float)y0, c = (float)x1e, d = (float)y1e;
    const float q[12] = {a, b, c, b, a, d, c, b, a, d, c, d};
    std::memcpy(v, q, sizeof q);
    return v + 12;
}

/* The blit program over `count` vertices already in the blit buffer, in
 * the two mask passes: texels without the mask bit take stencil from
 * `first_set`, those with it from `second_set`. */
void blit_two_passes(int32_t count, int32_t first_set, int32_t second_set, int32_t check)
{
    // A draw has one stencil reference value, so the mask bit cannot be written per texel; the
    // same vertices are drawn twice, once for each value of the bit. The blit program must be
    // current and its vertex array bound.
    p_glUniform1i(s_blit_uStpPass, 1);
    apply_mask_stencil(first_set, check);
    draw_arrays(GL_TRIANGLES, 0, count);
    p_glUniform1i(s_blit_uStpPass, 2);
    apply_mask_stencil(second_set, check);
    draw_arrays(GL_TRIANGLES, 0, count);
}

/* The displayed 24-bit band joins the skipped region. */
void mark_scanout_band(void)
{
    // Merging keeps the earlier bands, so a display that moves during a movie leaves a region
    // covering its old and new places.
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    UploadRect band;
    if (depth24_scanout_band(&d, &band))
        vram_box_merge(&s_d24_skip_fb, band.x0, band.y0, band.x1, band.y1);
}

/* Follows the display's colour depth at a CPU write. While a 24-bit
 * picture is shown, movie frames go to the CPU VRAM only (the picture is
 * presented from there). */
void depth24_upload_policy(void)
{
    // Acts on a change between the two states; while the state holds, a write passes through both
    // branches untouched.
    const int32_t now = gpu_display_is_depth24();
    if (now && !s_depth24_skip_up) {
        // Drawing held by the GPU comes back first, because the picture is shown from the CPU VRAM
        // from now on. ensure_cpu may already empty the queue here, but in dual mode nothing is
        // read back and the flush below does it.
        readback_when_needed();
        /* CPU writes made just before the movie still reach the GPU copy,
         * or textures read from it afterwards would be stale. */
        if (s_raster_ok && s_up.n > 0)
            flush_cpu_upload();
        s_d24_skip_fb.used = 0;
        s_depth24_skip_up = 1;
    } else if (!now && s_depth24_skip_up) {
        // Only the skipped region needs repair: the other writes made during the movie were queued
        // as usual.
        if (s_raster_ok && s_d24_skip_fb.used) {
            flush_batches();
            /* The band gets the CPU VRAM's pixels, so a later read-back
             * hands the CPU what it already holds. */
            up_add(s_d24_skip_fb.x0, s_d24_skip_fb.y0, s_d24_skip_fb.x1, s_d24_skip_fb.y1);
            s_d24_skip_fb.used = 0;
        }
        if (s_raster_ok && s_up.n > 0)
            flush_cpu_upload();
        // The reset comes after the uploads, so the next present starts from GPU copies that are
        // up to date again.
        gpu_depth24_upload_span_reset();
        gl_renderer_invalidate_present();
        s_depth24_skip_up = 0;
    }
}

/* 1 when the policy keeps this transfer off the GPU: a frame-sized
 * transfer over the displayed 24-bit band. */
int32_t depth24_skips_transfer(int32_t x, int32_t y, int32_t w, int32_t h)
{
    // Tests the policy's state, which glb_vram_transfer_in has brought up to date just before.
    if (!s_depth24_skip_up)
        return 0;
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    if (!depth24_transfer_is_frame(&d, x, y, w, h))
        return 0;
    int32_t skip = 1;
    // A transfer of the whole VRAM is uploaded even during a movie. It replaces all that was
    // skipped before, so the region starts over and then holds at most the band marked below.
    if (w >= 1024 && h >= 512) {
        skip = 0;
        s_d24_skip_fb.used = 0;
    }
    if (gpu_display_is_depth24())
        mark_scanout_band();
    return skip;
}

} // namespace

namespace glr {

void coh_record(uint8_t kind, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    // Event 65536 lands in slot 0 again and replaces event 0.
    GlCohEvent* e = &s_coh_ring[s_coh_seq & 0xFFFFu];
    e->frame = (uint32_t)s_frame_count;
    e->kind = kind;
    e->x0 = (int16_t)x0;
    e->y0 = (int16_t)y0;
    e->x1 = (int16_t)x1;
    e->y1 = (int16_t)y1;
    s_coh_seq++;
    // These kinds change the high-resolution target. A CPU transfer does not mark tiles when it is
    // logged, but its rectangles do once flush_cpu_upload records them as uploads. Packs,
    // read-backs and copy sources leave the picture as it was.
    if (kind == GL_COH_UPLOAD || kind == GL_COH_FILL || kind == GL_COH_COPY_DST || kind == GL_COH_PRIM) {
        present_tiles_mark(&s_present_tiles, x0, y0, x1, y1);
        s_probe_dirty_marks++;
    }
}

void pack_dirty_add(int32_t x0, int32_t y0, int32_t x1, int32_t y1) { vram_box_merge(&s_pack_dirty, x0, y0, x1, y1); }

// Both boxes have inclusive corners, so sharing one column counts: a dirty box ending at x = 63
// overlaps a query starting at 63 but not one starting at 64.
int32_t pack_dirty_overlaps(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    const UploadRect& b = s_pack_dirty;
    return b.used && x0 <= b.x1 && b.x0 <= x1 && y0 <= b.y1 && b.y0 <= y1;
}

void coherence_reset(void)
{
    // New targets hold nothing of VRAM, so all of it is queued for upload, and nothing on the GPU
    // is worth packing or reading back.
    s_pack_dirty.used = 0;
    upload_queue_init(&s_up, 16);
    up_add(0, 0, 1023, 511);
    s_gpu_dirty = 0;
    s_last_present_path = -1;
    wide_reset();
    present_tiles_set_all(&s_present_tiles);
}

// Corners are inclusive: glb_vram_write passes the same point twice to queue one halfword.
void up_add(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    upload_queue_add(&s_up, x0, y0, x1, y1, s_raster_ok, flush_for_queue);
}

// Sends each queued rectangle to both GPU copies: as halfwords straight into the 16-bit texture,
// and as RGBA into a native-size texture that is then drawn, enlarged, into the high-resolution
// target. Since both are written here, the pack box is not touched.
void flush_cpu_upload(void)
{
    if (!s_raster_ok || !s_vram || s_up.n == 0)
        return;
    // Batched primitives go first, or they would be drawn over the CPU pixels uploaded below.
    flush_batches();
    // The work goes on from a private copy of the list, with the queue already empty.
    UploadRect rects[VRAM_UPLOAD_QUEUE_MAX];
    const int32_t n = s_up.n;
    std::memcpy(rects, s_up.rects, sizeof(UploadRect) * (size_t)n);
    upload_queue_clear(&s_up);

    const int32_t perf = platform_env_cached(&s_perf_diag, "PSX_RUNTIME_PERF_DIAG", platform_env_flag);
    uint64_t t0 = perf ? platform_monotonic_ns() : 0, conv_ns = 0, up_ns = 0;
    uint64_t pixels = 0;
    for (int32_t i = 0; i < n; i++) {
        const UploadRect& r = rects[i];
        const int32_t w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
        pixels += (uint64_t)w * (uint64_t)h;
        coh_record(GL_COH_UPLOAD, r.x0, r.y0, r.x1, r.y1);
        convert_rect(r);
        const uint64_t t1 = perf ? platform_monotonic_ns() : 0;
        p_glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        p_glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        p_glBindTexture(GL_TEXTURE_2D, s_up_tex);
        p_glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, s_conv);
        // This upload reads VRAM in place, where rows are 1024 halfwords apart, while s_conv was
        // packed to the rectangle's width.
        p_glPixelStorei(GL_UNPACK_ROW_LENGTH, 1024);
        p_glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
        p_glBindTexture(GL_TEXTURE_2D, s_raw_tex);
        p_glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                          s_vram + (size_t)r.y0 * 1024u + (size_t)r.x0);
        if (perf) {
            const uint64_t t2 = platform_monotonic_ns();
            conv_ns += t1 - t0;
            up_ns += t2 - t1;
            // Moving t0 to the end of each rectangle makes it the start of the drawing time once
            // the loop is over.
            t0 = t2;
        }
    }
    // Back to GL's defaults, so that a later upload from tightly packed rows is not read with
    // VRAM's pitch.
    p_glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    p_glPixelStorei(GL_UNPACK_ALIGNMENT, 4);

    /* The triangles cover exactly each rectangle's texels, so every
     * rectangle goes into one draw per mask pass; overlapping rectangles
     * carry the same CPU pixels. */
    float verts[VRAM_UPLOAD_QUEUE_MAX * 12];
    float* v = verts;
    for (int32_t i = 0; i < n; i++)
        v = quad_vertices(v, rects[i].x0, rects[i].y0, rects[i].x1 + 1, rects[i].y1 + 1);
    bind_hr_target(0);
    p_glDisable(GL_BLEND);
    p_glUseProgram(s_blit_prog);
    p_glActiveTexture(GL_TEXTURE0);
    p_glBindTexture(GL_TEXTURE_2D, s_up_tex);
    p_glUniform1i(s_blit_uMaskset, 0);
    // The source is native size and the target s_scale times larger, so at scale 4 a block of 4 x
    // 4 target pixels shows one texel. glb_copy_rect passes 1 because its source has the target's
    // scale.
    p_glUniform1i(s_blit_uSrcDiv, s_scale);
    p_glUniform2i(s_blit_uSrcOff, 0, 0);
    p_glBindVertexArray(s_blit_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_blit_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)((size_t)(v - verts) * sizeof(float)), verts, GL_STREAM_DRAW);
    // Each texel's own mask bit goes to the stencil, with no mask check, since the CPU VRAM is the
    // state to be matched.
    blit_two_passes(n * 6, 0, 1, 0);
    p_glBindTexture(GL_TEXTURE_2D, 0);
    reset_gl_state();

    s_upload_flushes++;
    s_upload_rects += (uint64_t)n;
    if (perf) {
        s_rt_up_diag[0]++;
        s_rt_up_diag[1] += (uint64_t)n;
        s_rt_up_diag[2] += pixels;
        s_rt_up_diag[3] += conv_ns;
        s_rt_up_diag[4] += up_ns;
        s_rt_up_diag[5] += platform_monotonic_ns() - t0;
    }
}

// Converts the dirty box of the high-resolution target to halfwords in the 16-bit texture. It does
// not draw pending batches, so a caller that needs them included flushes them first, as ensure_cpu
// does.
void pack_flush(void)
{
    if (!s_pack_dirty.used || !s_raster_ok)
        return;
    const UploadRect b = s_pack_dirty;
    coh_record(GL_COH_PACK, b.x0, b.y0, b.x1, b.y1);
    s_pack_dirty.used = 0;
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_raw_fbo);
    p_glViewport(0, 0, 1024, 512);
    p_glEnable(GL_SCISSOR_TEST);
    // The 16-bit texture is always 1024 x 512, so the box is used unscaled; the shader gets
    // s_scale to find the source pixels.
    p_glScissor(b.x0, b.y0, b.x1 - b.x0 + 1, b.y1 - b.y0 + 1);
    p_glDisable(GL_BLEND);
    p_glDisable(GL_STENCIL_TEST);
    p_glUseProgram(s_pack_prog);
    p_glActiveTexture(GL_TEXTURE0);
    p_glBindTexture(GL_TEXTURE_2D, s_hr_tex);
    p_glUniform1i(s_pack_uScale, s_scale);
    p_glBindVertexArray(s_empty_vao);
    // The three vertices carry no data, hence the empty vertex array; the scissor limits the
    // result to the box.
    draw_arrays(GL_TRIANGLES, 0, 3);
    p_glBindTexture(GL_TEXTURE_2D, 0);
    reset_gl_state();
    s_packs++;
}

// Makes the CPU VRAM equal to the GPU copies. The steps build on each other: batches reach the
// high-resolution target, the pack carries them to the 16-bit texture, and that texture is read.
void ensure_cpu(void)
{
    flush_batches();
    if (!s_raster_ok || !s_vram)
        return;
    // The read below replaces all of s_vram, so CPU writes still in the queue would be lost if
    // they were not uploaded first.
    if (s_up.n > 0)
        flush_cpu_upload();
    if (s_pack_dirty.used)
        pack_flush();
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_raw_fbo);
    p_glPixelStorei(GL_PACK_ALIGNMENT, 2);
    p_glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    // The integer format returns the halfwords without conversion. All of VRAM is read, whatever
    // the size of the change, and the call waits until the GPU has finished the drawing before it.
    p_glReadPixels(0, 0, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT, s_vram);
    p_glPixelStorei(GL_PACK_ALIGNMENT, 4);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    if (g_psx_vram_dirty_tracking)
        gpu_vram_dirty_mark_all();
    s_gpu_dirty = 0;
    coh_record(GL_COH_READBACK, 0, 0, 1023, 511);
    s_readbacks++;
}

// The cheap test in front of each CPU read. In dual mode and netplay the flag is dropped and the
// CPU VRAM stands as it is.
void readback_when_needed(void)
{
    if (!s_raster_ok || !s_gpu_dirty)
        return;
    if (s_cpu_auth_dual || psx_netplay_active())
        s_gpu_dirty = 0;
    else
        ensure_cpu();
}

// Forgets the skipped region without uploading it; shutdown uses this when there is no GPU copy
// left to repair.
void depth24_policy_off(void)
{
    s_depth24_skip_up = 0;
    s_d24_skip_fb.used = 0;
}

} // namespace glr

void glb_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color)
{
    // In dual mode both renderers fill; without a raster path the software renderer does it alone.
    // Otherwise the CPU VRAM stays behind, which s_gpu_dirty records below.
    if (s_cpu_auth_dual || !s_raster_ok) {
        sw_fill_rect(x, y, w, h, color);
        if (!s_raster_ok)
            return;
    }
    if (w <= 0 || h <= 0)
        return;
    // Earlier drawing and CPU writes must land before the fill, or they would reappear on top of
    // it.
    flush_batches();
    if (s_up.n > 0)
        flush_cpu_upload();
    UploadRect seg[4];
    const int32_t n = vram_wrap_split(x, y, w, h, seg);
    const int32_t S = s_scale;
    bind_hr_target(0);
    // glClear obeys the scissor, the colour mask and the stencil mask, so all three are set here
    // instead of relying on what earlier drawing left.
    p_glEnable(GL_SCISSOR_TEST);
    p_glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // Channels expand as in convert_rect: 31 becomes 248 / 255. Alpha and stencil are 0 whatever
    // bit 15 of the colour is, so filled pixels carry no mask bit.
    p_glClearColor((float)((color & 31u) << 3) / 255.0f, (float)(((color >> 5) & 31u) << 3) / 255.0f,
                   (float)(((color >> 10) & 31u) << 3) / 255.0f, 0.0f);
    p_glClearStencil(0);
    p_glStencilMask(0xFF);
    for (int32_t i = 0; i < n; i++) {
        p_glScissor(seg[i].x0 * S, seg[i].y0 * S, (seg[i].x1 - seg[i].x0 + 1) * S, (seg[i].y1 - seg[i].y0 + 1) * S);
        p_glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        pack_dirty_add(seg[i].x0, seg[i].y0, seg[i].x1, seg[i].y1);
    }
    reset_gl_state();
    if (!s_cpu_auth_dual)
        s_gpu_dirty = 1;
    const int32_t x0 = x & 1023, y0 = y & 511;
    // One event stands for the unsplit fill, so its edges may pass 1023 or 511: x = 1000 with w =
    // 48 is logged as 1000 to 1047.
    coh_record(GL_COH_FILL, x0, y0, x0 + mini(w, 1024) - 1, y0 + mini(h, 512) - 1);
}

void glb_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
    if (s_cpu_auth_dual || !s_raster_ok) {
        sw_copy_rect(sx, sy, dx, dy, w, h);
        if (!s_raster_ok)
            return;
    }
    if (w < 1 || h < 1)
        return;
    flush_batches();
    if (s_up.n > 0)
        flush_cpu_upload();
    sx = maxi(sx, 0);
    sy = maxi(sy, 0);
    dx = maxi(dx, 0);
    dy = maxi(dy, 0);
    // The size is cut to what fits before the edge in both rectangles: sx = 1000, dx = 0, w = 64
    // leaves 24 columns.
    w = mini(w, mini(1024 - sx, 1024 - dx));
    h = mini(h, mini(512 - sy, 512 - dy));
    if (w < 1 || h < 1)
        return;
    const int32_t S = s_scale;
    /* Through the scratch copy, so an overlapping copy reads the old
     * pixels. */
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_scratch_fbo);
    // Copying colour is enough: the mask bit is also in alpha, and the two passes below write the
    // stencil anew.
    p_glBlitFramebuffer(sx * S, sy * S, (sx + w) * S, (sy + h) * S, sx * S, sy * S, (sx + w) * S, (sy + h) * S,
                        GL_COLOR_BUFFER_BIT, GL_NEAREST);
    bind_hr_target(0);
    p_glEnable(GL_SCISSOR_TEST);
    p_glScissor(dx * S, dy * S, w * S, h * S);
    p_glDisable(GL_BLEND);
    p_glUseProgram(s_blit_prog);
    p_glActiveTexture(GL_TEXTURE0);
    p_glBindTexture(GL_TEXTURE_2D, s_scratch_tex);
    p_glUniform1i(s_blit_uMaskset, s_mask_set);
    p_glUniform1i(s_blit_uSrcDiv, 1);
    // The offset leads from a target pixel to its source: at scale 2 with sx = 100 and dx = 40 it
    // is 120, so target column 80 reads column 200.
    p_glUniform2i(s_blit_uSrcOff, S * (sx - dx), S * (sy - dy));
    float verts[12];
    quad_vertices(verts, dx, dy, dx + w, dy + h);
    p_glBindVertexArray(s_blit_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_blit_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, sizeof verts, verts, GL_STREAM_DRAW);
    // With mask setting on, texels without the bit get stencil 1 too; those that have it keep it
    // either way.
    blit_two_passes(6, s_mask_set, 1, s_mask_check);
    p_glBindTexture(GL_TEXTURE_2D, 0);
    reset_gl_state();
    pack_dirty_add(dx, dy, dx + w - 1, dy + h - 1);
    if (!s_cpu_auth_dual)
        s_gpu_dirty = 1;
    coh_record(GL_COH_COPY_SRC, sx, sy, sx + w - 1, sy + h - 1);
    coh_record(GL_COH_COPY_DST, dx, dy, dx + w - 1, dy + h - 1);
}

/* The 24-bit policy runs before the CPU VRAM is written: entering it may
 * read the GPU copy back, which must not land over the new pixels. */
void glb_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* src)
{
    depth24_upload_policy();
    sw_vram_transfer_in(x, y, w, h, src);
    // The CPU VRAM has the pixels in both cases; a skipped frame merely stays out of the upload
    // queue.
    if (!depth24_skips_transfer(x, y, w, h))
        upload_queue_add_transfer(&s_up, x, y, w, h, s_raster_ok, flush_for_queue);
    const int32_t x0 = x & 1023, y0 = y & 511;
    coh_record(GL_COH_CPU_TRANSFER, x0, y0, x0 + w - 1, y0 + h - 1);
}

// One halfword can never count as a movie frame, so it is queued without that test.
void glb_vram_write(int32_t x, int32_t y, uint16_t value)
{
    depth24_upload_policy();
    sw_vram_write(x, y, value);
    up_add(x & 1023, y & 511, x & 1023, y & 511);
}

// The software renderer knows the CPU VRAM alone, so here, as in the transfer and display
// functions below, GPU drawing is brought back first.
uint16_t glb_vram_read(int32_t x, int32_t y)
{
    readback_when_needed();
    return sw_vram_read(x, y);
}

void glb_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* dst)
{
    readback_when_needed();
    sw_vram_transfer_out(x, y, w, h, dst);
}

int32_t glb_render_display(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h)
{
    readback_when_needed();
    return sw_render_display(out, stride, x, y, w, h);
}

int32_t glb_render_display_hires(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h)
{
    readback_when_needed();
    return sw_render_display_hires(out, stride, x, y, w, h);
}

void gl_renderer_sync_cpu(void) { readback_when_needed(); }

void gl_renderer_flush_cpu_uploads(void)
{
    if (!s_raster_ok)
        return;
    // Batches are drawn even with an empty queue, in which case flush_cpu_upload would return
    // before doing so.
    flush_batches();
    flush_cpu_upload();
}

void gl_renderer_set_cpu_auth_dual(int32_t on)
{
    s_cpu_auth_dual = on != 0;
    if (s_cpu_auth_dual)
        s_gpu_dirty = 0;
}

int32_t gl_renderer_cpu_auth_dual(void) { return s_cpu_auth_dual; }

void gl_renderer_restage_vram_after_savestate(void)
{
    if (!s_raster_ok || !s_vram)
        return;
    // The waiting rectangles are covered by the upload of the whole VRAM that follows.
    upload_queue_clear(&s_up);
    s_d24_skip_fb.used = 0;
    s_depth24_skip_up = 0;
    up_add(0, 0, 1023, 511);
    flush_cpu_upload();
    // The policy state is set directly. Otherwise the next CPU write would count as the start of a
    // movie and could read the GPU copy back.
    if (gpu_display_is_depth24()) {
        s_depth24_skip_up = 1;
        mark_scanout_band();
    }
    if (s_cpu_auth_dual)
        s_gpu_dirty = 0;
}

uint64_t gl_renderer_coh_total(void) { return s_coh_seq; }

int32_t gl_renderer_coh_get(uint64_t index, GlCohEvent* out)
{
    // Numbers count from the first event and the last 65536 can be read: after 70000 events the
    // oldest is 4464.
    if (index >= s_coh_seq || s_coh_seq - index > 65536u)
        return 0;
    *out = s_coh_ring[index & 0xFFFFu];
    return 1;
}

void gl_renderer_diag(int32_t* gpu_dirty, GlPendingUploads* pending, GlPackState* pack)
{
    if (gpu_dirty)
        *gpu_dirty = s_gpu_dirty;
    if (pending) {
        UploadRect b;
        upload_queue_bounds(&s_up, &b);
        *pending = GlPendingUploads{s_up.n, b.x0, b.y0, b.x1, b.y1};
    }
    if (pack) {
        const UploadRect& b = s_pack_dirty;
        *pack = b.used ? GlPackState{1, b.x0, b.y0, b.x1, b.y1} : GlPackState{0, 0, 0, 0, 0};
    }
}

void gl_renderer_runtime_diag(uint64_t out[6])
{
    for (int i = 0; i < 6; i++)
        out[i] = s_rt_up_diag[i];
}

void gl_renderer_counters(GlRendererCounters* out)
{
    out->draw_calls = s_draw_calls;
    out->upload_flushes = s_upload_flushes;
    out->upload_rects = s_upload_rects;
    out->packs = s_packs;
    out->readbacks = s_readbacks;
}
