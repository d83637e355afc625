/* The two vertex batches and their flushes into the work command buffer,
 * and the draw area. The table's primitive operations are not drawn by
 * this backend yet: they queue nothing, as when no pipeline is ready. */
#include <cmath>

#include "gpu/gpu_sw_renderer.h"
#include "renderers/span_tri.h"
#include "renderers/uv_limits.h"
#include "renderers/vk_internal.h"

using namespace vkr;

namespace {

/* Geometry batch: state of its primitives and the box they cover. */
int32_t s_geo_semi = -1, s_geo_mask = 0, s_geo_check = 0, s_geo_mirror_suppress = 0;
// Covers the pending untextured vertices, rounded outward to whole pixels. flush_geometry clips it
// to the draw area and hands it on as drawn pixels, then clears used.
Box s_geo_box;

/* Textured batch state. */
int32_t s_tb_semi = -1, s_tb_mask = 0, s_tb_check = 0, s_tb_filter = 0;
// Texture window of the pending batch, in the order mask x, mask y, offset x, offset y. The same
// order is compared, stored and pushed, so a change has to touch all three places.
int32_t s_tb_twin[4];

inline int32_t maxi(int32_t a, int32_t b) { return a > b ? a : b; }
inline int32_t mini(int32_t a, int32_t b) { return a < b ? a : b; }


// half_width is half the target's width in unscaled pixels: 512 for the 1024 columns of VRAM,
// s_wide_w / 2 for the wide picture. x_shift is 0 for VRAM.
struct GeoPush {
    float bias, x_shift, half_width;
};

// The six leading fields and the two of padding take 32 bytes, so twin starts at a multiple of 16,
// as a four-component vector needs in a shader block. Keep that when adding fields.
struct TexPush {
    float bias, x_shift, half_width;
    int32_t pass, mask_set, filter, pad[2];
    int32_t twin[4];
};
static_assert(sizeof(TexPush) == 48, "the textured push block is 48 bytes");

/* Mask rule shared by both batches: with mask check, draw only where the
 * mask bit is clear (setting it when mask set); otherwise write it. */
int32_t stencil_mode(int32_t check, int32_t set) { return check ? (set ? 2 : 1) : 0; }
// With check on, the reference is 0, the value a pixel must hold to be drawn, and mode 2 sets the
// bit by itself. With check off, the reference is the bit to write: check 0 and set 1 give mode 0
// with reference 1.
uint32_t stencil_ref(int32_t check, int32_t set) { return check ? 0u : (uint32_t)set; }

} // namespace

namespace vkr {

// A semi value of -1 means opaque, since 0 is a real blend mode. The draw area bounds are
// inclusive, so 0..1023 by 0..511 is the whole of VRAM.
void draw_state_reset(void)
{
    s_semi_en = s_semi_mode = 0;
    s_mask_set = s_mask_check = 0;
    s_tw_mask_x = s_tw_mask_y = s_tw_off_x = s_tw_off_y = 0;
    s_mod_r = s_mod_g = s_mod_b = 128;
    s_mod_raw = 0;
    s_da_x1 = s_da_y1 = 0;
    s_da_x2 = 1023;
    s_da_y2 = 511;
    s_pc_valid = s_pq_valid = s_pq_set = 0;
    s_geo_semi = -1;
    s_geo_mask = s_geo_check = s_geo_mirror_suppress = 0;
    s_geo_box.used = 0;
    s_tb_semi = -1;
    s_tb_mask = s_tb_check = s_tb_filter = 0;
    for (int32_t& t : s_tb_twin)
        t = 0;
}

// All vertices of a batch share one pipeline and stencil reference, so a change of state first
// draws what is pending. Call it before queue_untextured, which relies on the state kept here.
void geometry_batch_prepare(int32_t semi, int32_t mask_set, int32_t mask_check)
{
    if (s_vcount > 0 && (semi != s_geo_semi || mask_set != s_geo_mask || mask_check != s_geo_check))
        flush_geometry();
    // The state is taken over only by an empty batch. If the flush could not run because the
    // backend is not ready, the pending vertices keep the state they were queued with.
    if (s_vcount == 0) {
        s_geo_semi = semi;
        s_geo_mask = mask_set;
        s_geo_check = mask_check;
    }
}

void geometry_box_add(float x, float y)
{
    // Rounding goes outward so that fractional positions stay covered: x = 10.25 gives columns 10
    // to 11, while x = 10 gives just 10.
    const int32_t l = (int32_t)std::floor(x), r = (int32_t)std::ceil(x);
    const int32_t t = (int32_t)std::floor(y), b = (int32_t)std::ceil(y);
    if (!s_geo_box.used) {
        s_geo_box = Box{l, t, r, b, 1};
        return;
    }
    s_geo_box.x0 = mini(s_geo_box.x0, l);
    s_geo_box.x1 = maxi(s_geo_box.x1, r);
    s_geo_box.y0 = mini(s_geo_box.y0, t);
    s_geo_box.y1 = maxi(s_geo_box.y1, b);
}

// Records the pending vertices once into VRAM and, when a wide picture is current, a second time
// into that. When the backend is not ready it returns with the vertices still queued.
void flush_geometry(void)
{
    if (s_vcount == 0 || !s_ready)
        return;
    const VkCommandBuffer cb = work_open();
    if (!cb) {
        /* Nothing can be recorded: the batch is dropped whole, so the
         * buffers and the boxes stay consistent. */
        s_vcount = 0;
        s_geo_box.used = 0;
        s_geo_mirror_suppress = 0;
        return;
    }
    // The range is claimed up front: n and first describe this draw, and moving the base on makes
    // later vertices land behind it. The buffer memory must stay untouched until the GPU has read
    // it, so it is not reused here.
    const uint32_t n = s_vcount, first = s_vbase;
    s_vcount = 0;
    s_vbase += n;
    s_perf_cur.geo++;
    // The layout changes sit outside the render pass because an ordinary image transition is not
    // allowed inside one. After the pass the image goes back to the transfer source layout.
    img_to(cb, s_vram_img, &s_vram_layout, VKR_LAYOUT_COLOR);
    begin_geo_pass(cb);
    set_vp_scissor(cb);
    // Pipelines count blending from 1, with 0 for opaque: semi -1 becomes 0 and semi 2 becomes 3.
    const int32_t blend = s_geo_semi < 0 ? 0 : s_geo_semi + 1;
    const VkPipeline pipe = get_pipeline(0, blend, stencil_mode(s_geo_check, s_geo_mask), 0);
    const uint32_t ref = stencil_ref(s_geo_check, s_geo_mask);
    auto draw = [&](const GeoPush& pc) {
        const VkDeviceSize offset = 0;
        p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
        p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, ref);
        p_vkCmdPushConstants(cb, s_pl_geo, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof pc, &pc);
        p_vkCmdBindVertexBuffers(cb, 0, 1, &s_vbuf, &offset);
        p_vkCmdDraw(cb, n, 1, first, 0);
    };
    if (pipe)
        draw(GeoPush{draw_bias(), 0.0f, 512.0f});
    p_vkCmdEndRenderPass(cb);
    // The same vertices are drawn again with another shift and width. The shift is the distance
    // from the picture's first VRAM column to its place in the wide surface: base 320 and offset
    // 53 give -267.
    if (pipe && s_wide_cur >= 0 && !s_geo_mirror_suppress) {
        wide_pass_begin(cb);
        draw(GeoPush{draw_bias(), (float)(s_wide_offset - s_wide_cur_base), (float)s_wide_w * 0.5f});
        p_vkCmdEndRenderPass(cb);
    }
    // Suppression holds for one flush only; otherwise later batches would be missing from the wide
    // picture.
    s_geo_mirror_suppress = 0;
    img_to(cb, s_vram_img, &s_vram_layout, VKR_LAYOUT_TRANSFER_SRC);
    s_work_pending = 1;
    // The box is clipped with the current draw area, so the batch must be flushed before that area
    // changes. Bounds are inclusive, hence a box one pixel wide still counts, and a batch wholly
    // outside adds nothing.
    if (s_geo_box.used) {
        const int32_t l = maxi(s_geo_box.x0, s_da_x1), t = maxi(s_geo_box.y0, s_da_y1);
        const int32_t r = mini(s_geo_box.x1, s_da_x2), b = mini(s_geo_box.y1, s_da_y2);
        if (l <= r && t <= b)
            pack_box_add(l, t, r, b);
        s_geo_box.used = 0;
    }
    s_gpu_dirty = 1;
}

// Draws the pending textured vertices in one pass when opaque and in two when semi-transparent,
// then repeats that for the wide picture. It adds no box of its own: gpu_textured_triangle has
// already done so while queueing.
void flush_tex_batch(void)
{
    if (s_tcount == 0 || !s_ready)
        return;
    const VkCommandBuffer cb = work_open();
    if (!cb) {
        s_tcount = 0;
        return;
    }
    const uint32_t n = s_tcount, first = s_tbase;
    s_tcount = 0;
    s_tbase += n;
    s_perf_cur.tex++;
    img_to(cb, s_raw_img, &s_raw_layout, VKR_LAYOUT_SHADER_READ);
    img_to(cb, s_vram_img, &s_vram_layout, VKR_LAYOUT_COLOR);

    const int32_t mode = stencil_mode(s_tb_check, s_tb_mask);
    const uint32_t ref1 = stencil_ref(s_tb_check, s_tb_mask), ref2 = ref1;
    const int32_t opaque = s_tb_semi < 0;
    /* A semi-transparent batch blends the texels that carry bit 15 in a
     * second pass. The texel's bit only selects blending: both passes
     * write the set-mask as the mask bit. */
    const VkPipeline p1 = get_pipeline(1, 0, mode, 0);
    const VkPipeline p2 = opaque ? VK_NULL_HANDLE : get_pipeline(1, s_tb_semi + 1, mode, 0);
    TexPush pc{draw_bias(), 0.0f, 512.0f, 0, s_tb_mask, s_tb_filter, {0, 0}, {0, 0, 0, 0}};
    for (int i = 0; i < 4; i++)
        pc.twin[i] = s_tb_twin[i];
    const VkShaderStageFlags stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    const VkDeviceSize offset = 0;
    // The lambda holds pc by reference, so the shift and width changed further down apply to its
    // second call. pass is assigned before every draw because the first call may have left it at
    // 2.
    auto draw_both = [&](void) {
        p_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s_pl_tex, 0, 1, &s_ds_tex, 0, nullptr);
        p_vkCmdBindVertexBuffers(cb, 0, 1, &s_tbuf, &offset);
        if (p1) {
            // 0 marks the single draw of an opaque batch; 1 and 2 mark the first and second draw
            // of a semi-transparent one.
            pc.pass = opaque ? 0 : 1;
            p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p1);
            p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, ref1);
            p_vkCmdPushConstants(cb, s_pl_tex, stages, 0, sizeof pc, &pc);
            p_vkCmdDraw(cb, n, 1, first, 0);
        }
        if (p2) {
            pc.pass = 2;
            p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p2);
            p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, ref2);
            p_vkCmdPushConstants(cb, s_pl_tex, stages, 0, sizeof pc, &pc);
            p_vkCmdDraw(cb, n, 1, first, 0);
        }
    };
    begin_geo_pass(cb);
    set_vp_scissor(cb);
    draw_both();
    p_vkCmdEndRenderPass(cb);
    // Only the horizontal placement differs from the VRAM draw; vertices, pipelines and stencil
    // references are shared.
    if (s_wide_cur >= 0) {
        pc.x_shift = (float)(s_wide_offset - s_wide_cur_base);
        pc.half_width = (float)s_wide_w * 0.5f;
        wide_pass_begin(cb);
        draw_both();
        p_vkCmdEndRenderPass(cb);
    }
    img_to(cb, s_vram_img, &s_vram_layout, VKR_LAYOUT_TRANSFER_SRC);
    s_work_pending = 1;
    s_gpu_dirty = 1;
}

// Folds the enable flag and the mode into the one number the batches compare: -1 for opaque,
// otherwise the mode.
int32_t semi_now(void) { return s_semi_en ? s_semi_mode : -1; }

// Only one of the two batches is meant to be pending at a time. Drawing the textured one here, and
// the geometry one in gpu_textured_triangle, keeps primitives in the order they were submitted.
void untextured_begin(void)
{
    flush_cpu_upload();
    flush_tex_batch();
    geometry_batch_prepare(semi_now(), s_mask_set, s_mask_check);
}

/* Room for n more untextured vertices: flush, and synchronise when the
 * base alone leaves none. */
static void geo_room(uint32_t n)
{
    // A flush only moves pending vertices into the base, so the sum stays the same. With room for
    // 100, base 60, count 39 and n = 3, the flush gives base 99, and 102 is still too many, so the
    // sync follows. The flush comes first to get those vertices recorded.
    if (s_vbase + s_vcount + n > kVbufVertices)
        flush_geometry();
    if (s_vbase + n > kVbufVertices)
        vk_gpu_sync_internal();
}

// Appends one triangle to the geometry batch and grows its box. The batch state must already be
// set by untextured_begin; a flush inside geo_room leaves that state in place, so the triangle can
// start the next batch.
void queue_untextured(const float* xs, const float* ys, const uint32_t* colors15, const SpanTri* span)
{
    if (!s_ready)
        return;
    geo_room(3);
    // geo_room reports no result, so the space is checked again before writing into the mapped
    // buffer. Without room the triangle is dropped.
    if (s_vbase + s_vcount + 3 > kVbufVertices)
        return;
    // kVbufStride is in bytes, while o steps in floats, hence the division by 4 in the loop.
    float* o = (float*)((uint8_t*)s_vmap + (size_t)(s_vbase + s_vcount) * kVbufStride);
    const float a = s_geo_mask ? 1.0f : 0.0f;
    for (int i = 0; i < 3; i++, o += kVbufStride / 4) {
        span_geo_vertex(o, xs[i], ys[i], colors15[i], a, span, i);
        geometry_box_add(xs[i], ys[i]);
    }
    s_vcount += 3;
}

// Precise coordinates, when given, replace the integer ones for the vertices. They serve a single
// triangle, so the flags are cleared at the end.
void untextured_triangle(const int32_t* ix, const int32_t* iy, const uint32_t* colors15)
{
    untextured_begin();
    float xs[3], ys[3];
    for (int i = 0; i < 3; i++) {
        xs[i] = s_pc_valid ? s_pc_x[i] : (float)ix[i];
        ys[i] = s_pc_valid ? s_pc_y[i] : (float)iy[i];
    }
    SpanTri t{};
    // The span data is told to use the precise coordinates only above scale 1, even though the
    // vertices take them at any scale.
    span_tri_positions(&t, ix, iy, s_pc_valid && s_scale > 1, s_pc_x, s_pc_y);
    for (int i = 0; i < 3; i++)
        t.c15[i] = colors15[i];
    queue_untextured(xs, ys, colors15, &t);
    s_pc_valid = s_pq_valid = s_pq_set = 0;
}

void line_quad(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t c0, uint32_t c1)
{
    untextured_begin();
    /* A quad along the line, which the shaders narrow to the points the
     * rasterizer's stepping plots. */
    geo_room(6);
    // Both triangles of the quad are reserved together, so a line is queued whole or not at all.
    if (!s_ready || s_vbase + s_vcount + 6 > kVbufVertices)
        return;
    float* o = (float*)((uint8_t*)s_vmap + (size_t)(s_vbase + s_vcount) * kVbufStride);
    const float mask = s_geo_mask ? 1.0f : 0.0f;
    s_vcount += 6;
    if (x0 == x1 && y0 == y1) {
        /* A zero-length line is two triangles of no area: it draws nothing
         * but grows the geometry box by one pixel around the point. */
        for (int i = 0; i < 6; i++, o += kVbufStride / 4)
            span_geo_vertex(o, (float)x0, (float)y0, c0, mask, nullptr, 0);
        // For x0 = 10 the two corners are 9.5 and 10.5, which round outward to columns 9 to 11.
        geometry_box_add((float)x0 - 0.5f, (float)y0 - 0.5f);
        geometry_box_add((float)x0 + 0.5f, (float)y0 + 0.5f);
        return;
    }
    span_line_vertices(o, x0, y0, c0, x1, y1, c1, mask);
    // The corners are computed by span_line_vertices, so they are read back from the first two
    // floats of each vertex to grow the box.
    for (int i = 0; i < 6; i++)
        geometry_box_add(o[(size_t)i * (kVbufStride / 4)], o[(size_t)i * (kVbufStride / 4) + 1]);
}

/* Whether columns a..b, rows e..f overlap what was drawn since the last
 * pack. */
static int32_t pack_overlaps(int32_t a, int32_t e, int32_t b, int32_t f)
{
    // Both ranges are inclusive: a dirty box ending at column 63 does not touch a page starting at
    // 64, but one ending at 64 does.
    const Box& p = s_pack_dirty;
    return p.used && p.x0 <= b && p.x1 >= a && p.y0 <= f && p.y1 >= e;
}

// Queues one triangle in the textured batch. Before that it brings the texture source up to date
// if recent drawing touched it, and flushes the batch if its state differs. limits may be null,
// and is then worked out from the triangle; colors15 may be null, and then no span data is
// written.
void gpu_textured_triangle(const int32_t* xs, const int32_t* ys, int32_t* us, int32_t* vs, const float* colors,
                           uint16_t page, uint16_t clut_x, uint16_t clut_y, int32_t raw, int32_t semi,
                           const float* limits, const uint32_t* colors15)
{
    /* The span data takes the coordinates as named, before any shift. */
    SpanTri span{};
    if (colors15) {
        span_tri_positions(&span, xs, ys, s_pc_valid && s_scale > 1, s_pc_x, s_pc_y);
        span_tri_texture(&span, us, vs, s_pq_set, s_pq);
        for (int i = 0; i < 3; i++)
            span.c15[i] = colors15[i];
    }
    float lim[4];
    if (limits) {
        for (int i = 0; i < 4; i++)
            lim[i] = limits[i];
    } else {
        // Slots 0 and 2 hold the limits for u, 1 and 3 those for v. The last argument is true when
        // texture filtering is off.
        uv_triangle_axis(xs, ys, us, &lim[0], &lim[2], !s_texfilter);
        uv_triangle_axis(xs, ys, vs, &lim[1], &lim[3], !s_texfilter);
    }
    // For page 0x95 the depth is 1, page_x is 5 * 64 = 320 and page_y is 256.
    const int32_t d = (page >> 7) & 3;
    const int32_t page_x = (page & 15) * 64, page_y = ((page >> 4) & 1) * 256;
    // This has to come before the overlap test: the flush is what adds the untextured batch's box
    // to s_pack_dirty.
    flush_geometry();
    flush_cpu_upload();
    if (s_pack_dirty.used) {
        // A page is 256 texels wide, packed four, two or one to a VRAM column depending on depth.
        // Depth 1 at page_x 320 therefore reads columns 320 to 447. Depths below 2 also read a
        // palette, one row of 16 or 256 entries.
        const int32_t pw = d == 0 ? 64 : (d == 1 ? 128 : 256);
        int32_t hit = pack_overlaps(page_x, page_y, page_x + pw - 1, page_y + 255);
        if (!hit && d < 2)
            hit = pack_overlaps(clut_x, clut_y, clut_x + (d == 0 ? 15 : 255), clut_y);
        if (hit) {
            // Queued textured triangles are already counted in the dirty box but not yet recorded,
            // so they must be drawn before the pack.
            flush_tex_batch();
            if (s_ready && s_pack_dirty.used)
                pack_flush();
        }
    }
    // Depth 3 is handled as depth 2, the direct colour case without a palette.
    const int32_t depth = d == 3 ? 2 : d;
    if (s_tcount > 0) {
        // A semi-transparent triangle never joins a pending batch. The batch is drawn in two whole
        // passes, so with two overlapping triangles the second one's first pass would land before
        // the first one's blending. Opaque triangles share a batch while mask, filter and texture
        // window match.
        const int32_t same = semi < 0 && semi == s_tb_semi && s_mask_set == s_tb_mask &&
                             s_mask_check == s_tb_check && s_texfilter == s_tb_filter &&
                             s_tw_mask_x == s_tb_twin[0] && s_tw_mask_y == s_tb_twin[1] &&
                             s_tw_off_x == s_tb_twin[2] && s_tw_off_y == s_tb_twin[3];
        if (!same)
            flush_tex_batch();
    }
    // As in geo_room, flushing frees no space by itself; when the base is too far along, the sync
    // has to make room, and the next check drops the triangle if it did not.
    if (s_tbase + s_tcount + 3 > kTbufVertices) {
        flush_tex_batch();
        if (s_tbase + 3 > kTbufVertices)
            vk_gpu_sync_internal();
    }
    if (!s_ready || s_tbase + s_tcount + 3 > kTbufVertices)
        return;
    // The state is stored only after every flush above, since each of them still draws with the
    // old batch's values.
    if (s_tcount == 0) {
        s_tb_semi = semi;
        s_tb_twin[0] = s_tw_mask_x;
        s_tb_twin[1] = s_tw_mask_y;
        s_tb_twin[2] = s_tw_off_x;
        s_tb_twin[3] = s_tw_off_y;
        s_tb_mask = s_mask_set;
        s_tb_check = s_mask_check;
        s_tb_filter = s_texfilter;
    }
    // The layout is fixed: position, texture coordinate, colour, page, palette, depth, raw flag,
    // limits and q fill floats 0 to 18, and the span data starts at byte kTexBase. q is 0 when
    // there is no perspective value.
    float* o = (float*)((uint8_t*)s_tmap + (size_t)(s_tbase + s_tcount) * kTbufStride);
    for (int i = 0; i < 3; i++, o += kTbufStride / 4) {
        o[0] = s_pc_valid ? s_pc_x[i] : (float)xs[i];
        o[1] = s_pc_valid ? s_pc_y[i] : (float)ys[i];
        o[2] = (float)us[i];
        o[3] = (float)vs[i];
        o[4] = colors[i * 3 + 0];
        o[5] = colors[i * 3 + 1];
        o[6] = colors[i * 3 + 2];
        o[7] = 1.0f;
        o[8] = (float)page_x;
        o[9] = (float)page_y;
        o[10] = (float)clut_x;
        o[11] = (float)clut_y;
        o[12] = (float)depth;
        o[13] = raw ? 1.0f : 0.0f;
        o[14] = lim[0];
        o[15] = lim[1];
        o[16] = lim[2];
        o[17] = lim[3];
        o[18] = s_pq_valid ? s_pq[i] : 0.0f;
        span_tri_write(o + kTexBase / 4, colors15 ? &span : nullptr, i, true);
    }
    s_tcount += 3;
    // The box comes from the integer corners. Precise vertices may lie a fraction further right or
    // down, so one pixel is added there. Clipping uses the current draw area, which cannot change
    // before vkb_set_draw_area has asked for a flush.
    int32_t l = mini(xs[0], mini(xs[1], xs[2])), r = maxi(xs[0], maxi(xs[1], xs[2]));
    int32_t t = mini(ys[0], mini(ys[1], ys[2])), b = maxi(ys[0], maxi(ys[1], ys[2]));
    if (s_pc_valid) {
        r++;
        b++;
    }
    l = maxi(l, s_da_x1);
    t = maxi(t, s_da_y1);
    r = mini(r, s_da_x2);
    b = mini(b, s_da_y2);
    if (l <= r && t <= b)
        pack_box_add(l, t, r, b);
    s_gpu_dirty = 1;
}

// Draws the rectangle as two triangles that meet on the diagonal from top right to bottom left.
// Opaque ones can share a batch; with blending each triangle gets its own.
void gpu_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1, int32_t v1,
                       uint16_t clut_x, uint16_t clut_y, uint16_t page, int32_t semi)
{
    if (w <= 0 || h <= 0)
        return;
    float lim[4];
    // The limits are found once for the whole rectangle and given to both triangles, so they agree
    // along the diagonal. The coordinates are passed by address, and both triangles use whatever
    // values come back.
    uv_rect_axis(&u0, &u1, &lim[0], &lim[2], !s_texfilter);
    uv_rect_axis(&v0, &v1, &lim[1], &lim[3], !s_texfilter);
    if (!s_ready)
        return;
    float col[9];
    for (int i = 0; i < 3; i++) {
        col[i * 3 + 0] = (float)s_mod_r / 255.0f;
        col[i * 3 + 1] = (float)s_mod_g / 255.0f;
        col[i * 3 + 2] = (float)s_mod_b / 255.0f;
    }
    /* Rectangles have no precise coordinates of their own. */
    s_pc_valid = s_pq_valid = s_pq_set = 0;
    {
        const int32_t xs[3] = {x, x + w, x}, ys[3] = {y, y, y + h};
        int32_t us[3] = {u0, u1, u0}, vs[3] = {v0, v0, v1};
        gpu_textured_triangle(xs, ys, us, vs, col, page, clut_x, clut_y, s_mod_raw, semi, lim);
    }
    // The first triangle may have flushed or synchronised, so readiness is tested again.
    if (!s_ready)
        return;
    const int32_t xs[3] = {x + w, x, x + w}, ys[3] = {y, y + h, y + h};
    int32_t us[3] = {u1, u0, u1}, vs[3] = {v0, v1, v1};
    gpu_textured_triangle(xs, ys, us, vs, col, page, clut_x, clut_y, s_mod_raw, semi, lim);
}

/* A flat rectangle that covers the whole central part of the wide
 * picture, stretched over the full surface, margins included. */
void wide_fill_full_span(int32_t y, int32_t h, uint16_t color)
{
    if (s_wide_cur < 0 || !s_ready)
        return;
    geo_room(6);
    // The six vertices are written straight at the base, past the batch count. With vertices
    // pending they would overwrite them, so the caller has to flush first.
    if (s_vbase + 6 > kVbufVertices || s_vcount != 0)
        return;
    const VkCommandBuffer cb = work_open();
    if (!cb)
        return;
    const float W = (float)s_wide_w, a = s_mask_set ? 1.0f : 0.0f;
    // These positions are columns of the wide surface itself, from 0 to its full width, which is
    // why the push block below has no shift.
    const float pos[6][2] = {{0, (float)y},     {W, (float)y},       {W, (float)(y + h)},
                             {0, (float)y},     {W, (float)(y + h)}, {0, (float)(y + h)}};
    float* o = (float*)((uint8_t*)s_vmap + (size_t)s_vbase * kVbufStride);
    for (int i = 0; i < 6; i++, o += kVbufStride / 4)
        span_geo_vertex(o, pos[i][0], pos[i][1], color, a, nullptr, 0);
    const uint32_t first = s_vbase;
    s_vbase += 6;
    // Blend and mask come from the live draw state, not from the batch state, because this draw
    // does not go through a batch.
    const int32_t semi = semi_now();
    const VkPipeline pipe =
        get_pipeline(0, semi < 0 ? 0 : semi + 1, stencil_mode(s_mask_check, s_mask_set), 0);
    wide_pass_begin(cb);
    const int32_t S = s_scale;
    // The scissor is set after the pass has begun and opens the full surface, so the margins are
    // reached. Scale 2 and width 426 give 852 by 1024 pixels.
    const VkRect2D sc{{0, 0}, {(uint32_t)(S * s_wide_w), (uint32_t)(S * 512)}};
    p_vkCmdSetScissor(cb, 0, 1, &sc);
    if (pipe) {
        const GeoPush pc{draw_bias(), 0.0f, (float)s_wide_w * 0.5f};
        const VkDeviceSize offset = 0;
        p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
        p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, stencil_ref(s_mask_check, s_mask_set));
        p_vkCmdPushConstants(cb, s_pl_geo, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof pc, &pc);
        p_vkCmdBindVertexBuffers(cb, 0, 1, &s_vbuf, &offset);
        p_vkCmdDraw(cb, 6, 1, first, 0);
    }
    p_vkCmdEndRenderPass(cb);
    s_work_pending = 1;
}

} // namespace vkr

// Pending primitives belong to the old area, and flush_geometry clips its box with it, so both
// batches are drawn before the bounds change. The software renderer is given the area on every
// call, changed or not.
void vkb_set_draw_area(int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    if (x1 != s_da_x1 || y1 != s_da_y1 || x2 != s_da_x2 || y2 != s_da_y2) {
        flush_tex_batch();
        flush_geometry();
    }
    s_da_x1 = x1;
    s_da_y1 = y1;
    s_da_x2 = x2;
    s_da_y2 = y2;
    sw_set_draw_area(x1, y1, x2, y2);
}

/* Primitives. Triangles end the precise and perspective coordinates given
 * for them, drawn or not. */

void vkb_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t color)
{
    const int32_t ix[3] = {x0, x1, x2}, iy[3] = {y0, y1, y2};
    const uint32_t c[3] = {color, color, color};
    untextured_triangle(ix, iy, c);
}

void vkb_draw_gouraud_triangle(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2,
                               int32_t y2, uint16_t c2)
{
    const int32_t ix[3] = {x0, x1, x2}, iy[3] = {y0, y1, y2};
    const uint32_t c[3] = {c0, c1, c2};
    untextured_triangle(ix, iy, c);
}

// One modulation colour serves all three corners, as floats for the vertices and packed once for
// the span data. The precise and perspective flags are cleared even when nothing could be drawn.
void vkb_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                                int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint16_t clut_x,
                                uint16_t clut_y, uint16_t page)
{
    if (s_ready) {
        const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
        int32_t us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
        float col[9];
        for (int i = 0; i < 3; i++) {
            col[i * 3 + 0] = (float)s_mod_r / 255.0f;
            col[i * 3 + 1] = (float)s_mod_g / 255.0f;
            col[i * 3 + 2] = (float)s_mod_b / 255.0f;
        }
        const uint32_t m = span_color15((uint32_t)s_mod_r, (uint32_t)s_mod_g, (uint32_t)s_mod_b), c[3] = {m, m, m};
        gpu_textured_triangle(xs, ys, us, vs, col, page, clut_x, clut_y, s_mod_raw, semi_now(), nullptr, c);
    }
    s_pc_valid = s_pq_valid = s_pq_set = 0;
}

void vkb_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                       int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                       int32_t u2, int32_t v2, uint32_t c2, uint16_t clut_x, uint16_t clut_y,
                                       uint16_t page, int32_t raw)
{
    if (s_ready) {
        const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
        int32_t us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
        const uint32_t cs[3] = {c0, c1, c2};
        float col[9];
        for (int i = 0; i < 3; i++)
            for (int k = 0; k < 3; k++)
                col[i * 3 + k] = (float)((cs[i] >> (8 * k)) & 255u) / 255.0f;
        uint32_t c[3];
        for (int i = 0; i < 3; i++)
            c[i] = span_color15(cs[i], cs[i] >> 8, cs[i] >> 16);
        gpu_textured_triangle(xs, ys, us, vs, col, page, clut_x, clut_y, raw != 0, semi_now(), nullptr, c);
    }
    s_pc_valid = s_pq_valid = s_pq_set = 0;
}

// Draws two triangles into VRAM. A rectangle that spans the visible picture is also stretched over
// the margins of the wide one, so that a background fill or fade leaves no uncovered sides.
void vkb_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color)
{
    if (w < 1 || h < 1)
        return;
    // Width 426 with an offset of 53 on each side leaves 320 visible columns; a rectangle at the
    // base column with w = 320 then counts as full span.
    const int32_t visible = s_wide_w - 2 * s_wide_offset;
    const int32_t full_span =
        s_wide_cur >= 0 && visible >= 1 && x <= s_wide_cur_base && x + w - s_wide_cur_base >= visible;
    if (full_span) {
        // Both batches are emptied first, so that the suppression below affects this rectangle
        // alone and earlier primitives still reach the wide picture.
        flush_tex_batch();
        flush_geometry();
    }
    const float ax[3] = {(float)x, (float)(x + w), (float)(x + w)}, ay[3] = {(float)y, (float)y, (float)(y + h)};
    const float bx[3] = {(float)x, (float)(x + w), (float)x}, by[3] = {(float)y, (float)(y + h), (float)(y + h)};
    const uint32_t c[3] = {color, color, color};
    untextured_begin();
    queue_untextured(ax, ay, c);
    queue_untextured(bx, by, c);
    if (full_span) {
        // The wide picture gets its copy from wide_fill_full_span instead. Mirroring the triangles
        // as well would blend a semi-transparent rectangle twice in the centre.
        s_geo_mirror_suppress = 1;
        flush_geometry();
        // flush_geometry returns early on an empty batch without clearing the flag, so it is
        // cleared here too.
        s_geo_mirror_suppress = 0;
        wide_fill_full_span(y, h, color);
    }
}

void vkb_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, uint16_t clut_x,
                            uint16_t clut_y, uint16_t page)
{
    if (w < 1 || h < 1)
        return;
    // The end coordinates are exclusive and follow the size, one texel per pixel: u = 16 and w = 8
    // give 16 to 24.
    gpu_textured_rect(x, y, w, h, u, v, u + w, v + h, clut_x, clut_y, page, semi_now());
}

void vkb_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                   int32_t v1, uint16_t clut_x, uint16_t clut_y, uint16_t page)
{
    if (w < 1 || h < 1)
        return;
    // The texture range is independent of the size here: w = 32 with u from 0 to 16 shows each
    // texel over two pixels.
    gpu_textured_rect(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page, semi_now());
}

void vkb_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t color)
{
    line_quad(x0, y0, x1, y1, color, color);
}

void vkb_draw_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1)
{
    line_quad(x0, y0, x1, y1, c0, c1);
}
