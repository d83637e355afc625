/* Drawing on the GPU: the GP0 environment, flat and textured batches,
 * lines, semi-transparency by blending and the mask bit in alpha and
 * stencil bit 0. */
#include <cmath>
#include <cstring>

#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/gpu_ws_present.h"
#include "renderers/gl_internal.h"
#include "renderers/span_tri.h"
#include "renderers/uv_limits.h"
#include "renderers/ws_backdrop.h"

namespace glr {

// The current drawing environment. A batch keeps its own copy of the semi value and the set-mask,
// but the check bit and the drawing area are read only when the batch is drawn. That is why the
// setters for those two flush the queued batches before changing them.
int32_t s_semi_en = 0, s_semi_mode = 0;
int32_t s_mask_set = 0, s_mask_check = 0;
// Both corners are inclusive, so the defaults cover the full 1024 by 512 pixels: 1023 - 0 + 1 =
// 1024 columns.
int32_t s_area_x1 = 0, s_area_y1 = 0, s_area_x2 = 1023, s_area_y2 = 511;

} // namespace glr

using namespace glr;

namespace {

// Sizes are in vertices and both are multiples of 3. A batch holding 8187 still takes one more
// triangle (8187 + 3 = 8190, exactly full); at 8190 it is over the limit below and is flushed
// first. Change the two constants together.
constexpr int32_t kBatchVerts = 8190;
constexpr int32_t kBatchFlushAbove = 8187;
/* Where a vertex's triangle data starts (span_tri.h). */
constexpr int kTexSpan = 20;
constexpr int kTexFloats = kTexSpan + kSpanTexFloats;
static_assert(kGeoFloats == kGeoVertexFloats, "untextured vertex layout");

int32_t s_mod_r = 128, s_mod_g = 128, s_mod_b = 128, s_mod_raw = 0;
int32_t s_tw_mask_x = 0, s_tw_mask_y = 0, s_tw_off_x = 0, s_tw_off_y = 0;

// One-shot data for the next triangle: positions in s_pc_x and s_pc_y, and one q per vertex in
// s_pq. s_pq_set records that q values were supplied, s_pq_valid that they are also above zero.
// end_triangle clears the flags.
int32_t s_pc_valid = 0;
float s_pc_x[3], s_pc_y[3];
int32_t s_pq_valid = 0, s_pq_set = 0;
float s_pq[3];

float s_fb[kBatchVerts * kGeoFloats];
int32_t s_fb_n = 0;
// Key shared by all queued flat vertices. -2 and -1 are values that semi_value and the set-mask
// cannot take, so they stand for no key.
int32_t s_fb_semi = -2, s_fb_mask = -1;

float s_tb[kBatchVerts * kTexFloats];
int32_t s_tb_n = 0;
// s_tb_semi is -1 for opaque, 0 to 3 for a blend mode drawn in two passes, and 4 for a blended
// batch drawn in one dual-source pass.
int32_t s_tb_semi = -2, s_tb_mask = -1, s_tb_filter = 0, s_tb_gate = 0;
int32_t s_tb_twin[4];

uint64_t s_batch_total = 0;
// Indexed by the result of textured_flush_reason. Flushes made for another cause, such as a flat
// triangle arriving, count only in s_batch_total.
uint64_t s_batch_reason[7];

// Folds the enable flag and the mode into one number: -1 when off, otherwise 0 to 3.
inline int32_t semi_value(void) { return s_semi_en ? s_semi_mode : -1; }
inline int32_t mini(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t maxi(int32_t a, int32_t b) { return a > b ? a : b; }

/* Textured batch key, in the order the flush reasons are tested. */
int32_t textured_flush_reason(int32_t semi, int32_t gate)
{
    // A blended triangle never joins a queued batch, and the next test stops an opaque one from
    // joining a blended batch, so a blended batch holds one triangle. Such a batch may be drawn in
    // two passes, and overlapping triangles sharing it would then be blended out of order.
    if (semi >= 0)
        return 0;
    if (s_tb_semi != -1)
        return 1;
    if (s_tb_mask != s_mask_set)
        return 2;
    if (s_tb_filter != s_tex_filter)
        return 3;
    if (s_tb_gate != gate)
        return 4;
    if (s_tb_twin[0] != s_tw_mask_x || s_tb_twin[1] != s_tw_mask_y || s_tb_twin[2] != s_tw_off_x ||
        s_tb_twin[3] != s_tw_off_y)
        return 5;
    // Tested last, so a full batch is counted here only when its key would still have matched.
    if (s_tb_n > kBatchFlushAbove)
        return 6;
    return -1;
}

/* Marks the primitive's box (vertex bounds, clipped to the drawing area
 * and VRAM) as drawn on the GPU. */
void dirty_mark(const float* xs, const float* ys, int n, int precise)
{
    // Counted before clipping, so a primitive wholly outside the drawing area still counts.
    s_scene_prims++;
    float fx0 = xs[0], fx1 = xs[0], fy0 = ys[0], fy1 = ys[0];
    for (int i = 1; i < n; i++) {
        fx0 = fx0 < xs[i] ? fx0 : xs[i];
        fx1 = fx1 > xs[i] ? fx1 : xs[i];
        fy0 = fy0 < ys[i] ? fy0 : ys[i];
        fy1 = fy1 > ys[i] ? fy1 : ys[i];
    }
    int32_t x0 = (int32_t)std::floor(fx0), x1 = (int32_t)std::floor(fx1);
    int32_t y0 = (int32_t)std::floor(fy0), y1 = (int32_t)std::floor(fy1);
    // Precise positions can be fractional, so the box gets one more column and row: a right edge
    // at 10.5 floors to 10 and the box ends at 11.
    if (precise) {
        x1++;
        y1++;
    }
    // The drawing area can reach outside VRAM, so both limits apply. A box from -20 to 300 with an
    // area of 0 to 255 becomes 0 to 255; an empty result marks nothing.
    x0 = maxi(maxi(x0, s_area_x1), 0);
    y0 = maxi(maxi(y0, s_area_y1), 0);
    x1 = mini(mini(x1, s_area_x2), 1023);
    y1 = mini(mini(y1, s_area_y2), 511);
    if (x1 < x0 || y1 < y0)
        return;
    pack_dirty_add(x0, y0, x1, y1);
    // In dual mode the software renderer has already drawn the same primitive, so the CPU copy is
    // not left behind by this one.
    if (!s_cpu_auth_dual)
        s_gpu_dirty = 1;
    coh_record(GL_COH_PRIM, x0, y0, x1, y1);
}

// Queues one triangle in the flat batch. The textured batch is drawn first, just as
// textured_triangle draws the flat one, so only one of the two ever holds vertices and primitives
// keep their order. Blended triangles of one mode may share a flat batch, because it is drawn in a
// single pass and GL blends in submission order.
void flat_triangle(const float* xs, const float* ys, const uint32_t* colors15, const SpanTri* span = nullptr)
{
    flush_tex_batch();
    if (s_up.n > 0)
        flush_cpu_upload();
    dirty_mark(xs, ys, 3, s_pc_valid);
    const int32_t semi = semi_value();
    if (s_fb_n > 0 && (s_fb_semi != semi || s_fb_mask != s_mask_set))
        flush_flat_batch();
    if (s_fb_n > kBatchFlushAbove)
        flush_flat_batch();
    s_fb_semi = semi;
    s_fb_mask = s_mask_set;
    float* v = s_fb + (size_t)s_fb_n * kGeoFloats;
    for (int i = 0; i < 3; i++, v += kGeoFloats)
        span_geo_vertex(v, xs[i], ys[i], colors15[i], s_mask_set ? 1.0f : 0.0f, span, i);
    s_fb_n += 3;
}

/* Positions of the next triangle: the precise ones when given. */
void triangle_positions(const int32_t* ix, const int32_t* iy, float* xs, float* ys)
{
    for (int i = 0; i < 3; i++) {
        xs[i] = s_pc_valid ? s_pc_x[i] : (float)ix[i];
        ys[i] = s_pc_valid ? s_pc_y[i] : (float)iy[i];
    }
}

// Also called when only the software renderer drew the triangle; otherwise its precise positions
// and q values would be applied to a later, unrelated one.
void end_triangle(void)
{
    s_pc_valid = 0;
    s_pq_valid = s_pq_set = 0;
}

// The vertex positions may be precise at any scale, but the span data is given the precise flag
// only above scale 1. Bit 15 of the colours is dropped for the spans.
void untextured_triangle(const int32_t* ix, const int32_t* iy, const uint32_t* colors15)
{
    float xs[3], ys[3];
    triangle_positions(ix, iy, xs, ys);
    SpanTri t{};
    span_tri_positions(&t, ix, iy, s_pc_valid && s_scale > 1, s_pc_x, s_pc_y);
    for (int i = 0; i < 3; i++)
        t.c15[i] = colors15[i] & 0x7FFFu;
    flat_triangle(xs, ys, colors15, &t);
    end_triangle();
}

struct TexVertex {
    int32_t x, y;
    int32_t u, v;
    float r, g, b; /* 0..1, 128/255 neutral */
};

/* Sampling limits of one axis of a triangle (the shared rule). */
void triangle_axis(TexVertex* v, int axis, float* lim_lo, float* lim_hi)
{
    // uv_triangle_axis may change the coordinates in t, so they are copied back into the vertices.
    // It is called once per axis, and the caller must take any original u and v it needs
    // beforehand.
    const int32_t xs[3] = {v[0].x, v[1].x, v[2].x}, ys[3] = {v[0].y, v[1].y, v[2].y};
    int32_t t[3];
    for (int i = 0; i < 3; i++)
        t[i] = axis ? v[i].v : v[i].u;
    uv_triangle_axis(xs, ys, t, lim_lo, lim_hi, !s_tex_filter);
    for (int i = 0; i < 3; i++)
        (axis ? v[i].v : v[i].u) = t[i];
}

// Texture reads past column 1023 continue at column 0. A page at column 960 that is 256 wide spans
// 960 to 1215, so 960 to 1023 is tested first and then 0 to 191.
int32_t overlaps_wrapped_x(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    if (pack_dirty_overlaps(x0, y0, mini(x1, 1023), y1))
        return 1;
    return x1 > 1023 && pack_dirty_overlaps(0, y0, x1 - 1024, y1);
}

/* Backdrop gate of a primitive spanning columns lo..hi for the wide pass. */
int32_t backdrop_gate(int32_t lo, int32_t hi)
{
    if (g_wide_w <= 0 || !g_ws_bd_stretch_on)
        return 0;
    if (g_ws_bd_phase_mode)
        return psx_ws_prim_in_backdrop();
    // Columns left after taking the side offset off both ends: a width of 426 with an offset of 53
    // leaves 320. With base 0 and a threshold of 16, primitives lying within -16 to 336 pass.
    // Tagged primitives are refused before that.
    const int32_t visible = g_wide_w - 2 * g_wide_off;
    if (visible <= 0 || psx_ws_prim_is_tagged())
        return 0;
    return lo >= g_wide_cur_base - g_ws_bd_phase_thresh &&
           hi <= g_wide_cur_base + visible + g_ws_bd_phase_thresh;
}

/* One textured triangle into the textured batch. lim: u-min, v-min, u-max,
 * v-max, or null to compute them from the triangle. colors15: the
 * triangle's colours when it is drawn by spans (rectangles are not). */
void textured_triangle(TexVertex* v, uint16_t clut_x, uint16_t clut_y, uint16_t page, int32_t raw, const float* lim,
                       const uint32_t* colors15 = nullptr)
{
    // Filled before the limits are computed, because triangle_axis can rewrite the u and v values
    // that the span data needs in their original form.
    SpanTri span{};
    if (colors15) {
        const int32_t ix[3] = {v[0].x, v[1].x, v[2].x}, iy[3] = {v[0].y, v[1].y, v[2].y};
        const int32_t us[3] = {v[0].u, v[1].u, v[2].u}, vs[3] = {v[0].v, v[1].v, v[2].v};
        span_tri_positions(&span, ix, iy, s_pc_valid && s_scale > 1, s_pc_x, s_pc_y);
        span_tri_texture(&span, us, vs, s_pq_set, s_pq);
        for (int i = 0; i < 3; i++)
            span.c15[i] = colors15[i];
    }
    float limits[4];
    if (lim) {
        std::memcpy(limits, lim, sizeof limits);
    } else {
        // The lows go to slots 0 and 1 and the highs to slots 2 and 3, the same order in which
        // textured_rect passes its own limits.
        triangle_axis(v, 0, &limits[0], &limits[2]);
        triangle_axis(v, 1, &limits[1], &limits[3]);
    }
    if (s_up.n > 0)
        flush_cpu_upload();

    // Bits 0 to 3 give the column in steps of 64, bit 4 the row in steps of 256, and bits 7 and 8
    // the depth, where 3 is treated as 2. Page 0x95 gives column 320, row 256 and depth 1, so the
    // page is 64 << 1 = 128 columns wide.
    const int32_t page_x = (page & 15) * 64, page_y = ((page >> 4) & 1) * 256;
    int32_t depth = (page >> 7) & 3;
    depth = depth == 3 ? 2 : depth;
    // The triangle samples the raw texture, while drawing goes to the scaled target. If its page
    // or its CLUT overlaps pixels not yet packed, they must be packed first. The test over the
    // whole of VRAM skips the work when nothing is pending.
    if (pack_dirty_overlaps(0, 0, 1023, 511)) {
        int32_t hit = overlaps_wrapped_x(page_x, page_y, page_x + (64 << depth) - 1, page_y + 255);
        // Only depths 0 and 1 use a CLUT, one row of 16 or 256 entries. Depth 2 reads colours
        // directly.
        if (!hit && depth < 2)
            hit = overlaps_wrapped_x(clut_x, clut_y & 511, clut_x + (depth ? 256 : 16) - 1, clut_y & 511);
        if (hit) {
            // Boxes are marked dirty when a triangle is queued, not when it is drawn. Packing
            // without this flush would copy the pixels as they were before the queued triangles.
            flush_batches();
            pack_flush();
        }
    }

    float xs[3], ys[3];
    const int32_t ix[3] = {v[0].x, v[1].x, v[2].x}, iy[3] = {v[0].y, v[1].y, v[2].y};
    triangle_positions(ix, iy, xs, ys);
    // Marked only after the overlap test, so the triangle's own box cannot trigger a pack for
    // itself.
    dirty_mark(xs, ys, 3, s_pc_valid);
    s_scene_prims_tex++;
    flush_flat_batch();

    const int32_t lo = mini(v[0].x, mini(v[1].x, v[2].x)), hi = maxi(v[0].x, maxi(v[1].x, v[2].x));
    const int32_t gate = backdrop_gate(lo, hi);
    const int32_t semi = semi_value();
    if (s_tb_n > 0) {
        const int32_t reason = textured_flush_reason(semi, gate);
        if (reason >= 0) {
            s_batch_reason[reason]++;
            flush_tex_batch();
        }
    }
    if (s_tb_n == 0) {
        // Modes 0, 1 and 3 add to the background, so one dual-source draw can handle blended and
        // opaque texels together. Mode 2 needs the subtracting equation, which cannot write an
        // opaque texel unchanged, so it keeps the two-pass form. So do all modes while the mask is
        // checked.
        s_tb_semi = semi < 0 ? -1 : ((!s_mask_check && semi != 2) ? 4 : semi);
        s_tb_mask = s_mask_set;
        s_tb_filter = s_tex_filter;
        s_tb_gate = gate;
        s_tb_twin[0] = s_tw_mask_x;
        s_tb_twin[1] = s_tw_mask_y;
        s_tb_twin[2] = s_tw_off_x;
        s_tb_twin[3] = s_tw_off_y;
    }
    float* o = s_tb + (size_t)s_tb_n * kTexFloats;
    for (int i = 0; i < 3; i++, o += kTexFloats) {
        // The order and offsets are a contract with the vertex layout of the textured program: 20
        // floats here, then the span data from kTexSpan on.
        o[0] = xs[i];
        o[1] = ys[i];
        o[2] = (float)v[i].u;
        o[3] = (float)v[i].v;
        o[4] = v[i].r;
        o[5] = v[i].g;
        o[6] = v[i].b;
        o[7] = 1.0f;
        o[8] = (float)page_x;
        o[9] = (float)page_y;
        o[10] = (float)clut_x;
        o[11] = (float)clut_y;
        o[12] = (float)depth;
        o[13] = raw ? 1.0f : 0.0f;
        std::memcpy(o + 14, limits, sizeof limits);
        // Stores the real mode even when the batch key is 4: 0 is opaque and 1 to 4 mean modes 0
        // to 3. tex_batch_passes subtracts the 1 again.
        o[18] = semi < 0 ? 0.0f : (float)(semi + 1);
        // Zero means no perspective for this triangle, which is unambiguous because valid q values
        // are above zero.
        o[19] = s_pq_valid ? s_pq[i] : 0.0f;
        span_tri_write(o + kTexSpan, colors15 ? &span : nullptr, i, true);
    }
    s_tb_n += 3;
}

/* The two triangles of a textured rectangle, textured from (u0, v0) at the
 * top-left corner to (u1, v1) at the bottom-right one. */
void textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1, int32_t v1,
                   uint16_t clut_x, uint16_t clut_y, uint16_t page)
{
    // Worked out once for the whole rectangle, so both halves sample under the same limits. This
    // precedes building the vertices because uv_rect_axis receives the coordinates by pointer and
    // may adjust them.
    float lim[4];
    uv_rect_axis(&u0, &u1, &lim[0], &lim[2], !s_tex_filter);
    uv_rect_axis(&v0, &v1, &lim[1], &lim[3], !s_tex_filter);
    const float r = (float)s_mod_r / 255.0f, g = (float)s_mod_g / 255.0f, b = (float)s_mod_b / 255.0f;
    TexVertex a[3] = {{x, y, u0, v0, r, g, b}, {x + w, y, u1, v0, r, g, b}, {x, y + h, u0, v1, r, g, b}};
    TexVertex c[3] = {{x + w, y, u1, v0, r, g, b}, {x, y + h, u0, v1, r, g, b}, {x + w, y + h, u1, v1, r, g, b}};
    // Rectangles use their integer corners. A leftover precise triangle would otherwise replace
    // the positions of both halves.
    s_pc_valid = 0;
    s_pq_valid = s_pq_set = 0;
    textured_triangle(a, clut_x, clut_y, page, s_mod_raw, lim);
    textured_triangle(c, clut_x, clut_y, page, s_mod_raw, lim);
}

// Lines are not batched. Everything queued is drawn first, then the line goes out at once with the
// current environment.
void draw_line(int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1, uint32_t c1)
{
    flush_tex_batch();
    if (s_up.n > 0)
        flush_cpu_upload();
    const float xs[2] = {(float)x0, (float)x1}, ys[2] = {(float)y0, (float)y1};
    dirty_mark(xs, ys, 2, 0);
    flush_flat_batch();
    /* A quad along the line, which the shaders narrow to the points the
     * rasterizer's stepping plots. */
    float vtx[6 * kGeoFloats];
    span_line_vertices(vtx, x0, y0, c0, x1, y1, c1, s_mask_set ? 1.0f : 0.0f);
    bind_hr_target(1);
    apply_blend(semi_value());
    apply_mask_stencil(s_mask_set, s_mask_check);
    p_glUseProgram(s_geo_prog);
    p_glBindVertexArray(s_geo_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_geo_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, sizeof vtx, vtx, GL_STREAM_DRAW);
    draw_arrays(GL_TRIANGLES, 0, 6);
    int32_t gate = 0;
    if (g_ws_bd_stretch_on)
        gate = g_wide_w >= 1 && gpu_ws_nw_flat_backdrop_enabled() ? 1 : backdrop_gate(mini(x0, x1), maxi(x0, x1));
    /* Both end points, so the centre test sees the line's integer extent. */
    const float ends[4] = {(float)x0, (float)y0, (float)x1, (float)y1};
    if (wide_pass_begin(WIDE_PASS_LINE, gate, ends, 2, 2)) {
        // The second draw reuses the vertices still in the buffer. Once wide_pass_begin has
        // succeeded, wide_pass_end is called even if nothing is drawn in between.
        if (wide_pass_draws()) {
            apply_blend(semi_value());
            apply_mask_stencil(s_mask_set, s_mask_check);
            draw_arrays(GL_TRIANGLES, 0, 6);
        }
        wide_pass_end(WIDE_PASS_LINE);
    }
    reset_gl_state();
}

// Without a working GL pipeline the draw entry points use only the software renderer. With
// s_cpu_auth_dual set they draw with both, software first.
inline bool pipeline_off(void) { return !s_raster_ok; }

} // namespace

namespace glr {

uint64_t s_scene_prims = 0, s_scene_prims_tex = 0;

// Only colour is blended. Alpha holds the mask bit, so each mode uses the factors ONE and ZERO
// there and the source value replaces the old one.
void apply_blend(int32_t semi)
{
    if (semi < 0) {
        p_glDisable(GL_BLEND);
        return;
    }
    p_glEnable(GL_BLEND);
    switch (semi) {
    case 0:
        // Half of each side: background 200 and source 100 give 150.
        p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
        p_glBlendFuncSeparate(GL_CONSTANT_ALPHA, GL_CONSTANT_ALPHA, GL_ONE, GL_ZERO);
        p_glBlendColor(0.0f, 0.0f, 0.0f, 0.5f);
        break;
    case 1:
        p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
        p_glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
        break;
    case 2:
        // Background minus source for colour only. Alpha keeps the adding equation, since
        // subtracting would turn the written mask bit into zero.
        p_glBlendEquationSeparate(GL_FUNC_REVERSE_SUBTRACT, GL_FUNC_ADD);
        p_glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
        break;
    case 3:
        // The full background plus a quarter of the source: 100 and 200 give 150.
        p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
        p_glBlendFuncSeparate(GL_CONSTANT_ALPHA, GL_ONE, GL_ONE, GL_ZERO);
        p_glBlendColor(0.0f, 0.0f, 0.0f, 0.25f);
        break;
    default: /* dual-source: the fragment stage weights both sides */
        p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
        p_glBlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
        break;
    }
}

// Queued vertices are dropped, not drawn. The software renderer's state and the primitive and
// batch counters are left alone.
void draw_state_reset(void)
{
    s_semi_en = s_semi_mode = 0;
    s_mask_set = s_mask_check = 0;
    s_area_x1 = s_area_y1 = 0;
    s_area_x2 = 1023;
    s_area_y2 = 511;
    s_mod_r = s_mod_g = s_mod_b = 128;
    s_mod_raw = 0;
    s_tw_mask_x = s_tw_mask_y = s_tw_off_x = s_tw_off_y = 0;
    s_pc_valid = s_pq_valid = s_pq_set = 0;
    s_fb_n = s_tb_n = 0;
    s_fb_semi = s_tb_semi = -2;
    s_fb_mask = s_tb_mask = -1;
}

void bind_hr_target(int32_t with_area_scissor)
{
    const int32_t S = s_scale;
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    p_glViewport(0, 0, 1024 * S, 512 * S);
    if (with_area_scissor) {
        p_glEnable(GL_SCISSOR_TEST);
        // The area is inclusive, hence the + 1: columns 0 to 255 at scale 2 give a width of 512.
        // An inverted area is clamped to zero size because glScissor rejects negative sizes.
        p_glScissor(s_area_x1 * S, s_area_y1 * S, S * maxi(0, s_area_x2 - s_area_x1 + 1),
                    S * maxi(0, s_area_y2 - s_area_y1 + 1));
    }
}

/* Stencil bit 0 mirrors the mask bit: without checking every drawn pixel
 * takes the set-mask; with checking only pixels whose bit is clear are
 * drawn, and the set-mask turns the bit on. */
void apply_mask_stencil(int32_t set, int32_t check)
{
    p_glEnable(GL_STENCIL_TEST);
    p_glStencilMask(1);
    if (!check) {
        p_glStencilFunc(GL_ALWAYS, set ? 1 : 0, 1);
        p_glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    } else {
        p_glStencilFunc(GL_EQUAL, 0, 1);
        // Only pixels with a clear bit pass, so inverting sets it to 1. GL_REPLACE would write the
        // reference value, which is 0 here.
        p_glStencilOp(GL_KEEP, GL_KEEP, set ? GL_INVERT : GL_KEEP);
    }
}

void reset_gl_state(void)
{
    p_glDisable(GL_BLEND);
    // Disabling blending does not restore the equation, and mode 2 leaves the subtracting one
    // behind.
    p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    p_glDisable(GL_STENCIL_TEST);
    p_glDisable(GL_SCISSOR_TEST);
    p_glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    p_glUseProgram(0);
    p_glBindVertexArray(0);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Uses the key saved with the batch but the current check bit and drawing area. The count is
// cleared last because the wide pass draws the same vertices again.
void flush_flat_batch(void)
{
    if (s_fb_n == 0)
        return;
    bind_hr_target(1);
    apply_blend(s_fb_semi);
    apply_mask_stencil(s_fb_mask, s_mask_check);
    p_glUseProgram(s_geo_prog);
    p_glBindVertexArray(s_geo_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_geo_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)((size_t)s_fb_n * kGeoFloats * sizeof(float)), s_fb,
                   GL_STREAM_DRAW);
    draw_arrays(GL_TRIANGLES, 0, s_fb_n);
    if (wide_pass_begin(WIDE_PASS_FLAT, 0, s_fb, s_fb_n, kGeoFloats)) {
        if (wide_pass_draws()) {
            apply_blend(s_fb_semi);
            apply_mask_stencil(s_fb_mask, s_mask_check);
            draw_arrays(GL_TRIANGLES, 0, s_fb_n);
        }
        wide_pass_end(WIDE_PASS_FLAT);
    }
    reset_gl_state();
    s_fb_n = 0;
}

/* The draws of the textured batch by its semi value; run once into the
 * VRAM target and once more for the wide pass. A texel's bit 15 only
 * selects blending: every pass writes the set-mask as the mask bit. */
static void tex_batch_passes(void)
{
    const int32_t s = s_tb_semi;
    p_glUniform1i(s_uSemimode, s < 0 ? 0 : s);
    if (s == -1) {
        p_glDisable(GL_BLEND);
        apply_mask_stencil(s_tb_mask, s_mask_check);
        p_glUniform1i(s_uSemipass, 0);
        draw_arrays(GL_TRIANGLES, 0, s_tb_n);
    } else if (s != 4 || s_mask_check) {
        /* The mode of a dual-source batch drawn with checking comes from
         * its vertices. */
        const int32_t mode = s == 4 ? (int32_t)s_tb[18] - 1 : s;
        // Two passes over the same vertices: first with blending off, then with the mode's
        // blending on. s_uSemipass tells the shader which one is running.
        p_glUniform1i(s_uSemimode, mode);
        p_glDisable(GL_BLEND);
        apply_mask_stencil(s_tb_mask, s_mask_check);
        p_glUniform1i(s_uSemipass, 1);
        draw_arrays(GL_TRIANGLES, 0, s_tb_n);
        apply_blend(mode);
        apply_mask_stencil(s_tb_mask, s_mask_check);
        p_glUniform1i(s_uSemipass, 2);
        draw_arrays(GL_TRIANGLES, 0, s_tb_n);
    } else {
        apply_blend(4);
        apply_mask_stencil(s_tb_mask, s_mask_check);
        p_glUniform1i(s_uSemipass, 0);
        draw_arrays(GL_TRIANGLES, 0, s_tb_n);
    }
}

void flush_tex_batch(void)
{
    if (s_tb_n == 0)
        return;
    s_batch_total++;
    bind_hr_target(1);
    p_glUseProgram(s_tex_prog);
    p_glActiveTexture(GL_TEXTURE0);
    p_glBindTexture(GL_TEXTURE_2D, s_raw_tex);
    p_glUniform4i(s_uTwin, s_tb_twin[0], s_tb_twin[1], s_tb_twin[2], s_tb_twin[3]);
    p_glUniform1i(s_uMaskset, s_tb_mask);
    p_glUniform1i(s_uFilter, s_tb_filter);
    p_glBindVertexArray(s_tex_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_tex_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)((size_t)s_tb_n * kTexFloats * sizeof(float)), s_tb,
                   GL_STREAM_DRAW);
    tex_batch_passes();
    if (wide_pass_begin(WIDE_PASS_TEXTURED, s_tb_gate, s_tb, s_tb_n, kTexFloats)) {
        if (wide_pass_draws())
            tex_batch_passes();
        wide_pass_end(WIDE_PASS_TEXTURED);
    }
    p_glBindTexture(GL_TEXTURE_2D, 0);
    reset_gl_state();
    s_tb_n = 0;
}

// The order of the two calls does not matter, since at most one batch holds vertices.
void flush_batches(void)
{
    flush_flat_batch();
    flush_tex_batch();
}

// Neutral values for the horizontal remap: no scaling or shift, and 512 as half of VRAM's 1024
// columns. Leaves s_geo_prog bound.
void geo_remap_defaults(void)
{
    p_glUseProgram(s_geo_prog);
    p_glUniform1f(s_geo_uXscale, 1.0f);
    p_glUniform1f(s_geo_uXcenter, 0.0f);
    p_glUniform1f(s_geo_uXoff, 0.0f);
    p_glUniform1f(s_geo_uXhalf, 512.0f);
}

} // namespace glr

void glb_set_semi_transparency(int32_t enabled, int32_t mode)
{
    // No flush is needed: the next triangle compares its semi value with the batch key.
    s_semi_en = enabled;
    s_semi_mode = mode & 3;
    sw_set_semi_transparency(enabled, mode);
}

void glb_set_mask_bits(int32_t set, int32_t check)
{
    check = check ? 1 : 0;
    /* Batches read the check bit when they are drawn, so whatever was
     * queued under the old bit is drawn first. */
    if (check != s_mask_check && s_raster_ok)
        flush_batches();
    // Once checking starts, mask bits already in VRAM decide what is drawn, so pending CPU uploads
    // go in first.
    if (check && !s_mask_check && s_raster_ok) {
        if (s_up.n > 0)
            flush_cpu_upload();
    }
    s_mask_set = set ? 1 : 0;
    s_mask_check = check ? 1 : 0;
    sw_set_mask_bits(set, check);
}

void glb_set_texture_window(uint32_t word)
{
    // Four 5-bit fields: 0xC63 gives mask 3 in x, mask 3 in y, offset 3 in x and offset 0 in y.
    // Queued triangles keep the window saved in their batch.
    s_tw_mask_x = (int32_t)(word & 31u);
    s_tw_mask_y = (int32_t)((word >> 5) & 31u);
    s_tw_off_x = (int32_t)((word >> 10) & 31u);
    s_tw_off_y = (int32_t)((word >> 15) & 31u);
    sw_set_texture_window(word);
}

// Applies to textured triangles and rectangles. Shaded textured triangles bring their own colours
// and raw flag. The colour is stored per vertex, so a change needs no flush.
void glb_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw)
{
    s_mod_r = r;
    s_mod_g = g;
    s_mod_b = b;
    s_mod_raw = raw;
    sw_set_color_modulation(r, g, b, raw);
}

void glb_set_precise_triangle(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    s_pc_valid = valid != 0;
    if (s_pc_valid) {
        const int32_t px[3] = {x0, x1, x2}, py[3] = {y0, y1, y2};
        for (int i = 0; i < 3; i++) {
            // The input is 16.16 fixed point: 98304 becomes 1.5.
            s_pc_x[i] = (float)px[i] / 65536.0f;
            s_pc_y[i] = (float)py[i] / 65536.0f;
        }
    }
    sw_set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}

void glb_set_perspective_triangle(int32_t valid, float q0, float q1, float q2)
{
    // One q of zero or below turns perspective off for the whole vertex set, while s_pq_set still
    // passes the values on to the span data.
    s_pq_valid = valid && q0 > 0.0f && q1 > 0.0f && q2 > 0.0f;
    s_pq_set = valid != 0;
    s_pq[0] = q0;
    s_pq[1] = q1;
    s_pq[2] = q2;
    sw_set_perspective_triangle(valid, q0, q1, q2);
}

void glb_set_draw_area(int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    if (s_raster_ok)
        flush_batches();
    s_area_x1 = x1;
    s_area_y1 = y1;
    s_area_x2 = x2;
    s_area_y2 = y2;
    sw_set_draw_area(x1, y1, x2, y2);
}

void glb_get_draw_area(int32_t* x1, int32_t* y1, int32_t* x2, int32_t* y2) { sw_get_draw_area(x1, y1, x2, y2); }

void glb_set_draw_offset(int32_t x, int32_t y)
{
    if (s_raster_ok)
        flush_batches();
    // The offset is kept only by the software renderer; the GL path uses the coordinates it
    // receives unchanged.
    sw_set_draw_offset(x, y);
}

void glb_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t color)
{
    if (s_cpu_auth_dual || pipeline_off()) {
        sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, color);
        if (pipeline_off())
            return end_triangle();
    }
    const int32_t ix[3] = {x0, x1, x2}, iy[3] = {y0, y1, y2};
    const uint32_t c[3] = {color, color, color};
    untextured_triangle(ix, iy, c);
}

void glb_draw_gouraud_triangle(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2,
                               int32_t y2, uint16_t c2)
{
    if (s_cpu_auth_dual || pipeline_off()) {
        sw_draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
        if (pipeline_off())
            return end_triangle();
    }
    const int32_t ix[3] = {x0, x1, x2}, iy[3] = {y0, y1, y2};
    const uint32_t c[3] = {c0, c1, c2};
    untextured_triangle(ix, iy, c);
}

void glb_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                                int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint16_t clut_x,
                                uint16_t clut_y, uint16_t page)
{
    if (s_cpu_auth_dual || pipeline_off()) {
        sw_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, page);
        if (pipeline_off())
            return end_triangle();
    }
    const float r = (float)s_mod_r / 255.0f, g = (float)s_mod_g / 255.0f, b = (float)s_mod_b / 255.0f;
    TexVertex v[3] = {{x0, y0, u0, v0, r, g, b}, {x1, y1, u1, v1, r, g, b}, {x2, y2, u2, v2, r, g, b}};
    const uint32_t m = span_color15((uint32_t)s_mod_r, (uint32_t)s_mod_g, (uint32_t)s_mod_b), c[3] = {m, m, m};
    textured_triangle(v, clut_x, clut_y, page, s_mod_raw, nullptr, c);
    end_triangle();
}

void glb_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                       int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                       int32_t u2, int32_t v2, uint32_t c2, uint16_t clut_x, uint16_t clut_y,
                                       uint16_t page, int32_t raw)
{
    if (s_cpu_auth_dual || pipeline_off()) {
        sw_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y,
                                         page, raw);
        if (pipeline_off())
            return end_triangle();
    }
    // Red is in the low byte, then green and blue: 0x0000FF gives 1, 0, 0.
    auto ch = [](uint32_t c, int shift) { return (float)((c >> shift) & 255u) / 255.0f; };
    TexVertex v[3] = {{x0, y0, u0, v0, ch(c0, 0), ch(c0, 8), ch(c0, 16)},
                      {x1, y1, u1, v1, ch(c1, 0), ch(c1, 8), ch(c1, 16)},
                      {x2, y2, u2, v2, ch(c2, 0), ch(c2, 8), ch(c2, 16)}};
    const uint32_t c[3] = {span_color15(c0 & 255u, (c0 >> 8) & 255u, (c0 >> 16) & 255u),
                           span_color15(c1 & 255u, (c1 >> 8) & 255u, (c1 >> 16) & 255u),
                           span_color15(c2 & 255u, (c2 >> 8) & 255u, (c2 >> 16) & 255u)};
    textured_triangle(v, clut_x, clut_y, page, raw, nullptr, c);
    end_triangle();
}

void glb_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color)
{
    if (s_cpu_auth_dual || pipeline_off()) {
        sw_draw_flat_rect(x, y, w, h, color);
        if (pipeline_off())
            return;
    }
    if (w < 1 || h < 1)
        return;
    const uint32_t c[3] = {color, color, color};
    const float ax[3] = {(float)x, (float)(x + w), (float)x}, ay[3] = {(float)y, (float)y, (float)(y + h)};
    const float bx[3] = {(float)(x + w), (float)x, (float)(x + w)}, by[3] = {(float)y, (float)(y + h), (float)(y + h)};
    s_pc_valid = 0;
    if (!wide_covers_visible(x, w)) {
        flat_triangle(ax, ay, c);
        flat_triangle(bx, by, c);
        return;
    }
    /* A fill of the whole visible area spans the wide surface's full width.
     * What was queued before it keeps its own wide pass and is drawn
     * first, so the surface sees the primitives in their order. */
    flush_batches();
    // The two triangles must be flushed while this is set. Left queued, they would be drawn after
    // it is cleared and get a wide pass on top of the full-width fill.
    s_wide_suppress = 1;
    flat_triangle(ax, ay, c);
    flat_triangle(bx, by, c);
    flush_flat_batch();
    s_wide_suppress = 0;
    wide_fill_full_width(y, h, color, semi_value());
}

void glb_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, uint16_t clut_x,
                            uint16_t clut_y, uint16_t page)
{
    if (s_cpu_auth_dual || pipeline_off()) {
        sw_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, page);
        if (pipeline_off())
            return;
    }
    if (w < 1 || h < 1)
        return;
    // One texel per pixel, with an exclusive end: u 8 and width 16 give 24.
    textured_rect(x, y, w, h, u, v, u + w, v + h, clut_x, clut_y, page);
}

void glb_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                   int32_t v1, uint16_t clut_x, uint16_t clut_y, uint16_t page)
{
    if (s_cpu_auth_dual || pipeline_off()) {
        sw_draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page);
        if (pipeline_off())
            return;
    }
    if (w < 1 || h < 1)
        return;
    textured_rect(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page);
}

void glb_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t color)
{
    if (s_cpu_auth_dual || pipeline_off()) {
        sw_draw_line(x0, y0, x1, y1, color);
        if (pipeline_off())
            return;
    }
    draw_line(x0, y0, color, x1, y1, color);
}

void glb_draw_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1)
{
    if (s_cpu_auth_dual || pipeline_off()) {
        sw_draw_shaded_line(x0, y0, c0, x1, y1, c1);
        if (pipeline_off())
            return;
    }
    draw_line(x0, y0, c0, x1, y1, c1);
}

void gl_renderer_batch_diag(uint64_t out[8])
{
    // The total can exceed the sum of the seven reasons, because it counts every non-empty
    // textured flush.
    out[0] = s_batch_total;
    for (int i = 0; i < 7; i++)
        out[1 + i] = s_batch_reason[i];
}
