/* The two vertex batches and their flushes into the work command buffer,
 * and the draw area. The table's primitive operations are not drawn by
 * this backend yet: they queue nothing, as when no pipeline is ready. */
#include <cmath>

#include "gpu/gpu_sw_renderer.h"
#include "renderers/vk_internal.h"

using namespace vkr;

namespace {

/* Geometry batch: state of its primitives and the box they cover. */
int32_t s_geo_semi = -1, s_geo_mask = 0, s_geo_check = 0, s_geo_mirror_suppress = 0;
Box s_geo_box;

/* Textured batch state. */
int32_t s_tb_semi = -1, s_tb_mask = 0, s_tb_check = 0, s_tb_filter = 0;
int32_t s_tb_twin[4];

inline int32_t maxi(int32_t a, int32_t b) { return a > b ? a : b; }
inline int32_t mini(int32_t a, int32_t b) { return a < b ? a : b; }

struct GeoPush {
    float bias, x_shift, half_width;
};

struct TexPush {
    float bias, x_shift, half_width;
    int32_t pass, mask_set, filter, pad[2];
    int32_t twin[4];
};
static_assert(sizeof(TexPush) == 48, "the textured push block is 48 bytes");

/* Mask rule shared by both batches: with mask check, draw only where the
 * mask bit is clear (setting it when mask set); otherwise write it. */
int32_t stencil_mode(int32_t check, int32_t set) { return check ? (set ? 2 : 1) : 0; }
uint32_t stencil_ref(int32_t check, int32_t set) { return check ? 0u : (uint32_t)set; }

} // namespace

namespace vkr {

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
    s_pc_valid = s_pq_valid = 0;
    s_geo_semi = -1;
    s_geo_mask = s_geo_check = s_geo_mirror_suppress = 0;
    s_geo_box.used = 0;
    s_tb_semi = -1;
    s_tb_mask = s_tb_check = s_tb_filter = 0;
    for (int32_t& t : s_tb_twin)
        t = 0;
}

void geometry_batch_prepare(int32_t semi, int32_t mask_set, int32_t mask_check)
{
    if (s_vcount > 0 && (semi != s_geo_semi || mask_set != s_geo_mask || mask_check != s_geo_check))
        flush_geometry();
    if (s_vcount == 0) {
        s_geo_semi = semi;
        s_geo_mask = mask_set;
        s_geo_check = mask_check;
    }
}

void geometry_box_add(float x, float y)
{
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
    const uint32_t n = s_vcount, first = s_vbase;
    s_vcount = 0;
    s_vbase += n;
    s_perf_cur.geo++;
    img_to(cb, s_vram_img, &s_vram_layout, VKR_LAYOUT_COLOR);
    begin_geo_pass(cb);
    set_vp_scissor(cb);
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
        draw(GeoPush{grid_bias(), 0.0f, 512.0f});
    p_vkCmdEndRenderPass(cb);
    if (pipe && s_wide_cur >= 0 && !s_geo_mirror_suppress) {
        wide_pass_begin(cb);
        draw(GeoPush{grid_bias(), (float)(s_wide_offset - s_wide_cur_base), (float)s_wide_w * 0.5f});
        p_vkCmdEndRenderPass(cb);
    }
    s_geo_mirror_suppress = 0;
    img_to(cb, s_vram_img, &s_vram_layout, VKR_LAYOUT_TRANSFER_SRC);
    s_work_pending = 1;
    if (s_geo_box.used) {
        const int32_t l = maxi(s_geo_box.x0, s_da_x1), t = maxi(s_geo_box.y0, s_da_y1);
        const int32_t r = mini(s_geo_box.x1, s_da_x2), b = mini(s_geo_box.y1, s_da_y2);
        if (l <= r && t <= b)
            pack_box_add(l, t, r, b);
        s_geo_box.used = 0;
    }
    s_gpu_dirty = 1;
}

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
    const uint32_t ref1 = stencil_ref(s_tb_check, s_tb_mask), ref2 = s_tb_check ? 0u : 1u;
    const int32_t opaque = s_tb_semi < 0;
    /* An opaque batch only marks the mask bit under texels that carry it;
     * a semi-transparent one blends those texels. */
    const VkPipeline p1 = get_pipeline(1, 0, mode, 0);
    const VkPipeline p2 = opaque ? get_pipeline(1, 0, s_tb_check ? 2 : 0, 1)
                                 : get_pipeline(1, s_tb_semi + 1, s_tb_check ? 2 : 0, 0);
    TexPush pc{grid_bias(), 0.0f, 512.0f, 0, s_tb_mask, s_tb_filter, {0, 0}, {0, 0, 0, 0}};
    for (int i = 0; i < 4; i++)
        pc.twin[i] = s_tb_twin[i];
    const VkShaderStageFlags stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    const VkDeviceSize offset = 0;
    auto draw_both = [&](void) {
        p_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s_pl_tex, 0, 1, &s_ds_tex, 0, nullptr);
        p_vkCmdBindVertexBuffers(cb, 0, 1, &s_tbuf, &offset);
        if (p1) {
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

} // namespace vkr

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

/* Primitives: triangles end the precise and perspective coordinates given
 * for them, drawn or not. */

void vkb_draw_flat_triangle(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint16_t)
{
    s_pc_valid = s_pq_valid = 0;
}

void vkb_draw_gouraud_triangle(int32_t, int32_t, uint16_t, int32_t, int32_t, uint16_t, int32_t, int32_t, uint16_t)
{
    s_pc_valid = s_pq_valid = 0;
}

void vkb_draw_textured_triangle(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                int32_t, int32_t, int32_t, uint16_t, uint16_t, uint16_t)
{
    s_pc_valid = s_pq_valid = 0;
}

void vkb_draw_shaded_textured_triangle(int32_t, int32_t, int32_t, int32_t, uint32_t, int32_t, int32_t, int32_t,
                                       int32_t, uint32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, uint16_t,
                                       uint16_t, uint16_t, int32_t)
{
    s_pc_valid = s_pq_valid = 0;
}

void vkb_draw_flat_rect(int32_t, int32_t, int32_t, int32_t, uint16_t) {}
void vkb_draw_textured_rect(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint16_t, uint16_t, uint16_t) {}
void vkb_draw_textured_rect_scaled(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint16_t,
                                   uint16_t, uint16_t)
{
}
void vkb_draw_line(int32_t, int32_t, int32_t, int32_t, uint16_t) {}
void vkb_draw_shaded_line(int32_t, int32_t, uint16_t, int32_t, int32_t, uint16_t) {}
