/* Wide surfaces of the native-wide mode: up to four render targets as
 * high as VRAM and wider than the display by a margin on each side, one
 * per display base, into which every flushed batch is drawn a second time
 * while one is the target. A VRAM pixel (x, y) lands at column
 * x + margin - base of the target. */
#include <cstring>

#include "renderers/vk_internal.h"

using namespace vkr;

namespace {

inline int32_t mini(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t maxi(int32_t a, int32_t b) { return a > b ? a : b; }

void ds_to(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to, VkPipelineStageFlags src_stage,
           VkPipelineStageFlags dst_stage, VkAccessFlags src_access, VkAccessFlags dst_access)
{
    image_barrier(cb, image, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, from, to, src_access, dst_access,
                  src_stage, dst_stage);
}

void flush_batches(void)
{
    flush_tex_batch();
    flush_geometry();
}

/* The surface of a base, made (and cleared) on first use; -1 when there
 * is none and none can be made. */
int32_t wide_surf_for(int32_t base)
{
    if (s_wide_w <= 0 || !s_ready)
        return -1;
    for (int32_t i = 0; i < kWideSlots; i++)
        if (s_wide[i].img && s_wide[i].base == base)
            return i;
    int32_t k = -1;
    for (int32_t i = 0; i < kWideSlots && k < 0; i++)
        if (!s_wide[i].img)
            k = i;
    if (k < 0)
        return -1;
    WideSlot& w = s_wide[k];
    const uint32_t S = (uint32_t)s_scale, W = (uint32_t)s_wide_w * S, H = 512u * S;
    /* A slot whose making failed half way keeps what was made (freed with
     * every surface) and stays taken with no base. */
    w.base = -1;
    if (!make_image(VK_FORMAT_R8G8B8A8_UNORM, W, H,
                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                    VK_IMAGE_ASPECT_COLOR_BIT, &w.img, &w.mem, &w.view))
        return -1;
    if (!make_image(s_ds_format, W, H, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                    VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, &w.ds_img, &w.ds_mem, &w.ds_view))
        return -1;
    const VkImageView views[2] = {w.view, w.ds_view};
    VkFramebufferCreateInfo fb{};
    fb.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    fb.renderPass = s_rpass;
    fb.attachmentCount = 2;
    fb.pAttachments = views;
    fb.width = W;
    fb.height = H;
    fb.layers = 1;
    if (p_vkCreateFramebuffer(s_dev, &fb, nullptr, &w.fbo) != VK_SUCCESS) {
        w.fbo = VK_NULL_HANDLE;
        report("framebuffer failed");
        return -1;
    }
    const VkCommandBuffer cb = work_open();
    if (!cb)
        return -1;
    w.layout = VKR_LAYOUT_UNDEFINED;
    img_to(cb, w.img, &w.layout, VKR_LAYOUT_TRANSFER_DST);
    const VkClearColorValue zero{};
    const VkImageSubresourceRange colour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    p_vkCmdClearColorImage(cb, w.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &colour);
    img_to(cb, w.img, &w.layout, VKR_LAYOUT_COLOR);
    ds_to(cb, w.ds_img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
          VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_ACCESS_TRANSFER_WRITE_BIT);
    const VkClearDepthStencilValue ds_zero{0.0f, 0};
    const VkImageSubresourceRange ds_range{VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
    p_vkCmdClearDepthStencilImage(cb, w.ds_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &ds_zero, 1, &ds_range);
    ds_to(cb, w.ds_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
          VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
    s_work_pending = 1;
    w.base = base;
    return k;
}

/* Clears rectangles of rows top..bottom-1 (image rows) of a surface to a
 * VRAM colour, the stencil to its mask bit. */
void clear_rects(int32_t slot, const VkClearRect* rects, uint32_t n, uint16_t color)
{
    const VkCommandBuffer cb = work_open();
    if (!cb)
        return;
    /* The surface becomes the current slot only for the pass. */
    const int32_t cur = s_wide_cur, da_y1 = s_da_y1, da_y2 = s_da_y2;
    s_wide_cur = slot;
    s_da_y1 = 0;
    s_da_y2 = 511;
    wide_pass_begin(cb);
    s_wide_cur = cur;
    s_da_y1 = da_y1;
    s_da_y2 = da_y2;
    VkClearAttachment att[2]{};
    att[0].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    att[0].colorAttachment = 0;
    /* Channels on the target's grid (c * 8 / 255), as drawing writes them. */
    att[0].clearValue.color.float32[0] = (float)((color & 31u) << 3) / 255.0f;
    att[0].clearValue.color.float32[1] = (float)(((color >> 5) & 31u) << 3) / 255.0f;
    att[0].clearValue.color.float32[2] = (float)(((color >> 10) & 31u) << 3) / 255.0f;
    att[0].clearValue.color.float32[3] = (color & 0x8000u) ? 1.0f : 0.0f;
    att[1].aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
    att[1].clearValue.depthStencil = {0.0f, (color & 0x8000u) ? 1u : 0u};
    p_vkCmdClearAttachments(cb, 2, att, n, rects);
    p_vkCmdEndRenderPass(cb);
    s_work_pending = 1;
}

} // namespace

void vkb_wide_configure(int32_t width, int32_t margin)
{
    if (!s_ready || (width == s_wide_w && margin == s_wide_offset))
        return;
    flush_batches();
    if (width <= 0) {
        wide_free_all();
        width = margin = 0;
    } else if (width != s_wide_w) {
        wide_free_all();
    }
    s_wide_w = width;
    s_wide_offset = margin;
}

int32_t vkb_wide_set_target(int32_t base)
{
    if (!s_ready) {
        s_wide_cur = -1;
        return 0;
    }
    if (s_wide_cur < 0 || base != s_wide[s_wide_cur].base) {
        flush_batches();
        s_wide_cur = wide_surf_for(base);
    }
    s_wide_cur_base = base;
    return s_wide_cur;
}

void vkb_wide_disable_target(void)
{
    if (s_wide_cur < 0)
        return;
    flush_batches();
    s_wide_cur = -1;
}

void vkb_wide_clear(int32_t base, int32_t y, int32_t h, uint16_t color)
{
    if (!s_ready || s_wide_w <= 0)
        return;
    flush_batches();
    const int32_t slot = wide_surf_for(base);
    if (slot < 0)
        return;
    s_perf_cur.wclr++;
    const int32_t S = s_scale;
    const int32_t top = maxi(y * S, 0), bottom = mini((y + h) * S, 512 * S);
    if (top >= bottom)
        return;
    const VkClearRect r{{{0, top}, {(uint32_t)(s_wide_w * S), (uint32_t)(bottom - top)}}, 0, 1};
    clear_rects(slot, &r, 1, color);
}

void vkb_wide_clear_margins(int32_t base, int32_t y, int32_t h, uint16_t color, int32_t sides)
{
    if (!s_ready || s_wide_w <= 0 || s_wide_offset <= 0)
        return;
    flush_batches();
    const int32_t slot = wide_surf_for(base);
    if (slot < 0)
        return;
    s_perf_cur.wclr++;
    const int32_t S = s_scale;
    const int32_t top = maxi(y * S, 0), bottom = mini((y + h) * S, 512 * S);
    const int32_t m = s_wide_offset * S, w = s_wide_w * S;
    if (top >= bottom || 2 * m >= w)
        return;
    VkClearRect r[2];
    uint32_t n = 0;
    if (sides & 1)
        r[n++] = VkClearRect{{{0, top}, {(uint32_t)m, (uint32_t)(bottom - top)}}, 0, 1};
    if (sides & 2)
        r[n++] = VkClearRect{{{w - m, top}, {(uint32_t)m, (uint32_t)(bottom - top)}}, 0, 1};
    if (n)
        clear_rects(slot, r, n, color);
}

int32_t vkb_render_wide_display(uint32_t* out, int32_t pitch, int32_t base, int32_t y, int32_t height)
{
    if (!s_ready || s_wide_w <= 0 || !out)
        return 0;
    int32_t k = -1;
    for (int32_t i = 0; i < kWideSlots && k < 0; i++)
        if (s_wide[i].img && s_wide[i].base == base)
            k = i;
    if (k < 0)
        return 0;
    flush_cpu_upload();
    flush_batches();
    const int32_t S = s_scale;
    const int32_t top = maxi(y * S, 0);
    int32_t rows = height * S;
    if (top + rows > 512 * S)
        rows = 512 * S - top;
    const int32_t w = s_wide_w * S;
    if (rows <= 0)
        return 0;
    VkBuffer buf;
    VkDeviceMemory mem;
    void* map;
    if (!make_staging((uint64_t)rows * (uint64_t)w * 4u, &buf, &mem, &map))
        return 0;
    const VkCommandBuffer cb = work_open();
    if (!cb) {
        staging_release(buf, mem);
        return 0;
    }
    WideSlot& ws = s_wide[k];
    img_to(cb, ws.img, &ws.layout, VKR_LAYOUT_TRANSFER_SRC);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageOffset = {0, top, 0};
    c.imageExtent = {(uint32_t)w, (uint32_t)rows, 1};
    p_vkCmdCopyImageToBuffer(cb, ws.img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &c);
    img_to(cb, ws.img, &ws.layout, VKR_LAYOUT_COLOR);
    s_work_pending = 1;
    if (!vk_gpu_sync_internal()) {
        staging_release(buf, mem);
        return 0;
    }
    /* The surface holds 5-bit channels as c << 3; they are widened to 8
     * bits as every other picture of the display is (c << 3 | c >> 2), so
     * white reads as white. */
    auto widen = [](uint8_t b) { return (uint32_t)(b | (b >> 5)); };
    const uint8_t* src = (const uint8_t*)map;
    for (int32_t j = 0; j < rows; j++) {
        uint32_t* dst = (uint32_t*)((uint8_t*)out + (size_t)j * (size_t)pitch);
        for (int32_t i = 0; i < w; i++, src += 4)
            dst[i] = 0xFF000000u | widen(src[0]) << 16 | widen(src[1]) << 8 | widen(src[2]);
    }
    staging_release(buf, mem);
    return w * rows;
}
