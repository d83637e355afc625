/* VRAM coherence between the CPU VRAM and the two GPU copies (the
 * high-resolution VRAM image and the raw 16-bit image): queued uploads,
 * packs, read-backs, fills and copies, and the 24-bit movie upload
 * policy. */
#include <cstring>

#include "gpu/gpu.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_vram_dirty.h"
#include "renderers/depth24_upload.h"
#include "renderers/vk_internal.h"

namespace vkr {

// Nonzero once the VRAM image has been drawn to since the last read-back. Uploads set it too,
// although their pixels came from the CPU. While it is zero, CPU reads skip the GPU round trip.
int32_t s_gpu_dirty = 0;
// The part of the high-resolution image that the raw image does not show yet. It is one bounding
// box, so two distant changes also cover everything between them.
Box s_pack_dirty;
UploadQueue s_up = {{}, 0, VRAM_UPLOAD_QUEUE_MAX};
// Set while a 24-bit picture is shown. s_d24_skip_fb then collects the area whose upload was left
// out.
int32_t s_depth24_skip_up = 0;
Box s_d24_skip_fb;

} // namespace vkr

using namespace vkr;

namespace {

inline int32_t mini(int32_t a, int32_t b) { return a < b ? a : b; }

constexpr int32_t kUploadRectsPerPass = 16;

// Push constants of the blit shaders, in the layout those expect: four scalars fill bytes 0 to 15,
// src_off starts at 16, and pad moves dst to byte 32. The size equals the range given to
// s_pl_blit.
struct BlitPush {
    float bias;
    int32_t pass, mask_set, divisor;
    int32_t src_off[2];
    int32_t pad[2];
    int32_t dst[4];
};
static_assert(sizeof(BlitPush) == 48, "the blit push block is 48 bytes");

void flush_for_queue(void) { flush_cpu_upload(); }

/* Each rectangle's share of a staging buffer, in halfwords: rounded up to
 * an even count, so every region starts on a four-byte boundary. */
uint32_t rect_halfwords(const UploadRect& r)
{
    // The corners are inclusive, hence the + 1 on each side. A 3 by 3 rectangle has 9 pixels and
    // takes 10 halfwords; a single pixel takes 2.
    return ((uint32_t)(r.x1 - r.x0 + 1) * (uint32_t)(r.y1 - r.y0 + 1) + 1u) & ~1u;
}

// Writes the pass number into the caller's block and pushes the whole block, so fields changed
// since the last draw go along.
void push_blit(VkCommandBuffer cb, BlitPush& pc, int32_t pass)
{
    pc.pass = pass;
    p_vkCmdPushConstants(cb, s_pl_blit, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof pc, &pc);
}

void full_viewport(VkCommandBuffer cb)
{
    const VkViewport vp{0.0f, 0.0f, (float)(1024 * s_scale), (float)(512 * s_scale), 0.0f, 1.0f};
    p_vkCmdSetViewport(cb, 0, 1, &vp);
}

// Takes native VRAM coordinates and scales them. The viewport spans the whole image, so this
// scissor is what confines a blit to its rectangle.
void scissor_rect(VkCommandBuffer cb, int32_t x0, int32_t y0, int32_t w, int32_t h)
{
    const int32_t S = s_scale;
    const VkRect2D r{{x0 * S, y0 * S}, {(uint32_t)(w * S), (uint32_t)(h * S)}};
    p_vkCmdSetScissor(cb, 0, 1, &r);
}

/* The copy as the GPU makes it, on the CPU VRAM: every source pixel read
 * before it is overwritten, the mask bit tested and set as for drawing. */
void cpu_copy(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
    const uint16_t set = s_mask_set ? 0x8000u : 0u;
    const int32_t check = s_mask_check;
    // Overlapping copies run from the far end when the destination lies after the source. Copying
    // 3 pixels from x 0 to x 1 visits columns 2, 1, 0, so pixel 1 is read before it is
    // overwritten.
    const bool rows_up = dy > sy, cols_left = dx > sx;
    for (int32_t j = 0; j < h; j++) {
        const int32_t r = rows_up ? h - 1 - j : j;
        const uint16_t* src = s_vram + (size_t)(sy + r) * 1024u + (size_t)sx;
        uint16_t* dst = s_vram + (size_t)(dy + r) * 1024u + (size_t)dx;
        for (int32_t k = 0; k < w; k++) {
            const int32_t c = cols_left ? w - 1 - k : k;
            if (!(check && (dst[c] & 0x8000u)))
                dst[c] = (uint16_t)(src[c] | set);
        }
    }
    if (g_psx_vram_dirty_tracking)
        gpu_vram_dirty_mark_rows((uint32_t)dy, (uint32_t)h);
}

/* Follows the display's colour depth at a CPU write; returns it. Movie
 * frames written while a 24-bit picture is shown go to the CPU VRAM only
 * (it is presented from there); what was queued before stays queued and
 * is uploaded now, and leaving the mode uploads the band the movie left
 * behind, so the GPU copies never hold older pixels than the CPU VRAM. */
int32_t depth24_follow_display(void)
{
    const int32_t now = gpu_display_is_depth24();
    if (now && !s_depth24_skip_up) {
        flush_cpu_upload();
        s_d24_skip_fb.used = 0;
        s_depth24_skip_up = 1;
    } else if (!now && s_depth24_skip_up) {
        // The band is queued before the flush, so one upload brings the GPU copies up to date. An
        // unused box has no meaningful corners and must not be queued.
        if (s_d24_skip_fb.used)
            up_add(s_d24_skip_fb.x0, s_d24_skip_fb.y0, s_d24_skip_fb.x1, s_d24_skip_fb.y1);
        flush_cpu_upload();
        s_d24_skip_fb.used = 0;
        gpu_depth24_upload_span_reset();
        s_depth24_skip_up = 0;
    }
    return now;
}

// Merges the area now scanned out into the skipped box. The box only grows while the mode lasts,
// so movies that alternate between two buffers get both uploaded at the end.
void mark_scanout_band(void)
{
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    UploadRect band;
    if (depth24_scanout_band(&d, &band))
        vram_box_merge(&s_d24_skip_fb, band.x0, band.y0, band.x1, band.y1);
}

} // namespace

namespace vkr {

void coherence_reset(void)
{
    s_gpu_dirty = 0;
    s_pack_dirty.used = 0;
    upload_queue_init(&s_up, VRAM_UPLOAD_QUEUE_MAX);
    s_depth24_skip_up = 0;
    s_d24_skip_fb.used = 0;
}

void pack_box_add(int32_t x0, int32_t y0, int32_t x1, int32_t y1) { vram_box_merge(&s_pack_dirty, x0, y0, x1, y1); }

// Corners are inclusive VRAM coordinates. The queue is given s_ready and the flush callback, so
// adding a rectangle can itself lead to an upload.
void up_add(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    upload_queue_add(&s_up, x0, y0, x1, y1, s_ready, flush_for_queue);
}

void up_add_transfer(int32_t x, int32_t y, int32_t w, int32_t h)
{
    upload_queue_add_transfer(&s_up, x, y, w, h, s_ready, flush_for_queue);
}

// Brings both GPU copies up to date with the queued rectangles. The pixels go through one staging
// buffer into the raw 16-bit image and through another, widened to 32 bits, into the native-size
// upload image, from which a blit draws them enlarged into the VRAM image. They are read from the
// CPU VRAM here, not when they were queued.
void flush_cpu_upload(void)
{
    if (s_up.n == 0 || !s_ready || !s_vram)
        return;
    // Batched primitives were issued before this upload and must be recorded first, or they would
    // draw over or sample the newer pixels.
    flush_tex_batch();
    flush_geometry();
    s_perf_cur.upload++;
    uint64_t total = 0;
    for (int32_t i = 0; i < s_up.n; i++)
        total += rect_halfwords(s_up.rects[i]);
    if (total == 0)
        return;

    /* Both staging buffers and the command buffer come first: when any of
     * them cannot be had, the rectangles stay queued for the next flush. */
    VkBuffer a = VK_NULL_HANDLE, b = VK_NULL_HANDLE;
    VkDeviceMemory am = VK_NULL_HANDLE, bm = VK_NULL_HANDLE;
    void *amap = nullptr, *bmap = nullptr;
    // One halfword per pixel for the raw copy, four bytes per pixel for the widened one: a 16 by
    // 16 rectangle needs 512 and 1024 bytes.
    if (!make_staging(total * 2u, &a, &am, &amap))
        return;
    if (!make_staging(total * 4u, &b, &bm, &bmap)) {
        staging_release(a, am);
        return;
    }
    VkCommandBuffer cb = work_open();
    if (!cb) {
        staging_release(a, am);
        staging_release(b, bm);
        return;
    }

    // The list is copied and the queue emptied before recording, because the failure path below
    // puts the same rectangles back through up_add.
    UploadRect rects[VRAM_UPLOAD_QUEUE_MAX];
    const int32_t n = s_up.n;
    std::memcpy(rects, s_up.rects, sizeof(UploadRect) * (size_t)n);
    upload_queue_clear(&s_up);

    VkBufferImageCopy raw_regions[VRAM_UPLOAD_QUEUE_MAX], up_regions[VRAM_UPLOAD_QUEUE_MAX];
    uint16_t* raw = (uint16_t*)amap;
    uint32_t* rgba = (uint32_t*)bmap;
    uint64_t o = 0;
    for (int32_t i = 0; i < n; i++) {
        const UploadRect& r = rects[i];
        const uint32_t w = (uint32_t)(r.x1 - r.x0 + 1), h = (uint32_t)(r.y1 - r.y0 + 1);
        uint16_t* out16 = raw + o;
        uint32_t* out32 = rgba + o;
        for (uint32_t y = 0; y < h; y++) {
            const uint16_t* row = s_vram + (size_t)(r.y0 + (int32_t)y) * 1024u + (size_t)r.x0;
            std::memcpy(out16, row, w * 2u);
            for (uint32_t x = 0; x < w; x++) {
                const uint32_t p = row[x];
                // Each five-bit channel moves to the top of its byte and the mask bit fills alpha:
                // 0x7FFF becomes 0x00F8F8F8 and 0x8001 becomes 0xFF000008.
                out32[x] = (p & 31u) << 3 | ((p >> 5) & 31u) << 11 | ((p >> 10) & 31u) << 19 |
                           ((p & 0x8000u) ? 0xFF000000u : 0u);
            }
            out16 += w;
            out32 += w;
        }
        VkBufferImageCopy c{};
        c.bufferOffset = o * 2u;
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.imageOffset = {r.x0, r.y0, 0};
        c.imageExtent = {w, h, 1};
        raw_regions[i] = c;
        c.bufferOffset = o * 4u;
        up_regions[i] = c;
        o += rect_halfwords(r);
    }
    img_to(cb, s_raw_img, &s_raw_layout, VKR_LAYOUT_TRANSFER_DST);
    p_vkCmdCopyBufferToImage(cb, a, s_raw_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, (uint32_t)n, raw_regions);
    img_to(cb, s_raw_img, &s_raw_layout, VKR_LAYOUT_SHADER_READ);
    img_to(cb, s_up_img, &s_up_layout, VKR_LAYOUT_TRANSFER_DST);
    p_vkCmdCopyBufferToImage(cb, b, s_up_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, (uint32_t)n, up_regions);
    s_work_pending = 1;
    // The copies are only recorded so far, so the staging buffers must live until the next
    // completed sync. A full pending list makes this call sync at once, which closes the command
    // buffer; it is therefore fetched again below.
    pending_release_add(a, am);
    pending_release_add(b, bm);

    const VkDescriptorSet set = blit_set_take(s_up_view);
    cb = set ? work_open() : VK_NULL_HANDLE;
    if (!cb) {
        /* The raw image has the pixels, the VRAM image not yet: queue them
         * again for the next flush. */
        for (int32_t i = 0; i < n; i++)
            up_add(rects[i].x0, rects[i].y0, rects[i].x1, rects[i].y1);
        return;
    }
    img_to(cb, s_up_img, &s_up_layout, VKR_LAYOUT_SHADER_READ);
    img_to(cb, s_vram_img, &s_vram_layout, VKR_LAYOUT_COLOR);
    const VkPipeline pipe = get_pipeline(2, 0, 0, 0);
    BlitPush pc{grid_bias(), 0, 0, s_scale, {0, 0}, {0, 0}, {0, 0, 0, 0}};
    /* Texels without the mask bit clear the stencil bit under them, texels
     * with it set it; every rectangle carries the CPU's pixels, so the
     * passes may go rectangle group by group. A render pass takes at most
     * 16 rectangles: software drivers slow down sharply past a few dozen
     * draws in one pass. */
    for (int32_t first = 0; first < n; first += kUploadRectsPerPass) {
        const int32_t last = mini(first + kUploadRectsPerPass, n);
        begin_geo_pass(cb);
        full_viewport(cb);
        p_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s_pl_blit, 0, 1, &set, 0, nullptr);
        if (pipe) {
            p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
            for (int32_t pass = 1; pass <= 2; pass++) {
                p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, (uint32_t)(pass - 1));
                for (int32_t i = first; i < last; i++) {
                    const UploadRect& r = rects[i];
                    scissor_rect(cb, r.x0, r.y0, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1);
                    pc.dst[0] = r.x0;
                    pc.dst[1] = r.y0;
                    // The blit takes exclusive right and bottom edges, while the queue stores
                    // inclusive ones.
                    pc.dst[2] = r.x1 + 1;
                    pc.dst[3] = r.y1 + 1;
                    push_blit(cb, pc, pass);
                    p_vkCmdDraw(cb, 6, 1, 0, 0);
                }
            }
            s_perf_cur.blit += (uint32_t)(last - first);
        }
        p_vkCmdEndRenderPass(cb);
    }
    img_to(cb, s_vram_img, &s_vram_layout, VKR_LAYOUT_TRANSFER_SRC);
    s_gpu_dirty = 1;
    s_work_pending = 1;
    s_counters.upload_flushes++;
    s_counters.upload_rects += (uint64_t)n;
}

// Runs the compute shader that reduces the dirty box of the high-resolution image to 16-bit pixels
// in the raw image. When no command buffer can be had the box stays marked, which is how
// readback_when_needed notices the failure.
void pack_flush(void)
{
    if (!s_pack_dirty.used || !s_ready)
        return;
    const VkCommandBuffer cb = work_open();
    if (!cb)
        return;
    const Box b = s_pack_dirty;
    s_pack_dirty.used = 0;
    s_perf_cur.pack++;
    s_counters.packs++;
    img_to(cb, s_vram_img, &s_vram_layout, VKR_LAYOUT_SHADER_READ);
    img_to(cb, s_raw_img, &s_raw_layout, VKR_LAYOUT_GENERAL);
    p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, s_pipe_pack);
    p_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, s_pl_pack, 0, 1, &s_ds_pack, 0, nullptr);
    const int32_t pc[3] = {s_scale, b.x0, b.y0};
    p_vkCmdPushConstants(cb, s_pl_pack, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, pc);
    // Rounds up to groups of eight pixels with inclusive corners: 0..1023 gives 128 groups, a
    // single pixel gives 1, and nine pixels give 2.
    p_vkCmdDispatch(cb, (uint32_t)(b.x1 - b.x0 + 8) / 8u, (uint32_t)(b.y1 - b.y0 + 8) / 8u, 1);
    img_to(cb, s_raw_img, &s_raw_layout, VKR_LAYOUT_SHADER_READ);
    img_to(cb, s_vram_img, &s_vram_layout, VKR_LAYOUT_TRANSFER_SRC);
    s_work_pending = 1;
}

// Makes the CPU VRAM current before the CPU looks at it. Queued uploads and batched draws go
// first, then the whole VRAM is packed and copied back. Failures leave s_gpu_dirty set, so the
// next read tries again.
void readback_when_needed(void)
{
    if (!s_ready || !s_gpu_dirty || !s_vram)
        return;
    // During netplay the GPU's pixels are never copied back; reads see what the software side
    // wrote to the CPU VRAM.
    if (s_netplay_active()) {
        s_gpu_dirty = 0;
        return;
    }
    flush_cpu_upload();
    flush_tex_batch();
    flush_geometry();
    pack_box_add(0, 0, 1023, 511);
    pack_flush();
    if (s_pack_dirty.used)
        return;
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    void* map = nullptr;
    if (!make_staging(1024u * 512u * 2u, &buf, &mem, &map))
        return;
    const VkCommandBuffer cb = work_open();
    if (!cb) {
        staging_release(buf, mem);
        return;
    }
    img_to(cb, s_raw_img, &s_raw_layout, VKR_LAYOUT_TRANSFER_SRC);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {1024, 512, 1};
    p_vkCmdCopyImageToBuffer(cb, s_raw_img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &c);
    img_to(cb, s_raw_img, &s_raw_layout, VKR_LAYOUT_SHADER_READ);
    s_work_pending = 1;
    // The copy is only recorded until this submits it and waits. The staging memory is
    // host-coherent, so the mapping can be read right after.
    if (!vk_gpu_sync_internal()) {
        /* The device is gone; the CPU VRAM stays as the CPU left it. */
        staging_release(buf, mem);
        return;
    }
    std::memcpy(s_vram, map, 1024u * 512u * 2u);
    staging_release(buf, mem);
    if (g_psx_vram_dirty_tracking)
        gpu_vram_dirty_mark_all();
    s_gpu_dirty = 0;
    s_counters.readbacks++;
}

} // namespace vkr

// The CPU VRAM is written first, because a flush triggered below reads its pixels from there.
void vkb_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* src)
{
    sw_vram_transfer_in(x, y, w, h, src);
    if (!s_ctx_ok)
        return;
    if (depth24_follow_display()) {
        GpuDisplayInfo d;
        gpu_get_display_info(&d);
        if (depth24_transfer_is_frame(&d, x, y, w, h)) {
            // A movie transfer is normally not queued. One that covers the whole VRAM is, and it
            // makes the older skipped band redundant; the current band is then noted again.
            if (w > 1023 && h > 511) {
                up_add_transfer(x, y, w, h);
                s_d24_skip_fb.used = 0;
            }
            mark_scanout_band();
            return;
        }
    }
    up_add_transfer(x, y, w, h);
}

void vkb_vram_write(int32_t x, int32_t y, uint16_t value)
{
    sw_vram_write(x, y, value);
    if (!s_ctx_ok)
        return;
    // Unlike whole movie frames, single pixels are queued in 24-bit mode too. Coordinates wrap: x
    // 1025 means column 1.
    s_depth24_skip_up = depth24_follow_display();
    up_add(x & 1023, y & 511, x & 1023, y & 511);
}

void vkb_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color)
{
    sw_fill_rect(x, y, w, h, color);
    if (s_ctx_ok)
        up_add_transfer(x, y, w, h);
}

// Copies through the scratch image, so overlapping source and destination are no problem on the
// GPU, and repeats the copy on the CPU VRAM so both sides agree.
void vkb_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
    if (!s_ctx_ok || w <= 0 || h <= 0)
        return;
    // Must come before cpu_copy: queued rectangles take their pixels from the CPU VRAM at flush
    // time and would otherwise pick up the copy's result too early.
    flush_cpu_upload();
    flush_tex_batch();
    flush_geometry();
    // Cut at the VRAM edge rather than wrapped: 64 pixels from sx 1000 become 24.
    w = mini(w, mini(1024 - sx, 1024 - dx));
    h = mini(h, mini(512 - sy, 512 - dy));
    if (w < 1 || h < 1)
        return;
    s_perf_cur.copy++;
    const int32_t S = s_scale;

    VkCommandBuffer cb = work_open();
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (cb) {
        img_to(cb, s_vram_img, &s_vram_layout, VKR_LAYOUT_TRANSFER_SRC);
        img_to(cb, s_scratch_img, &s_scratch_layout, VKR_LAYOUT_TRANSFER_DST);
        VkImageCopy region{};
        region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.dstSubresource = region.srcSubresource;
        region.srcOffset = {sx * S, sy * S, 0};
        region.dstOffset = region.srcOffset;
        region.extent = {(uint32_t)(w * S), (uint32_t)(h * S), 1};
        p_vkCmdCopyImage(cb, s_vram_img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s_scratch_img,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        s_perf_cur.blit++;
        s_work_pending = 1;
        set = blit_set_take(s_scratch_view);
        cb = set ? work_open() : VK_NULL_HANDLE;
    }
    if (s_vram)
        cpu_copy(sx, sy, dx, dy, w, h);
    if (!cb) {
        /* Nothing could be recorded: the GPU copies take the CPU's result
         * with the next upload. */
        if (s_ready)
            up_add(dx, dy, dx + w - 1, dy + h - 1);
        return;
    }
    img_to(cb, s_scratch_img, &s_scratch_layout, VKR_LAYOUT_SHADER_READ);
    img_to(cb, s_vram_img, &s_vram_layout, VKR_LAYOUT_COLOR);
    begin_geo_pass(cb);
    full_viewport(cb);
    scissor_rect(cb, dx, dy, w, h);
    p_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s_pl_blit, 0, 1, &set, 0, nullptr);
    // The scratch image is already at full scale, so the divisor is 1, where uploads pass s_scale.
    // src_off leads from a destination pixel back to its source, since the scratch copy kept the
    // source's position.
    BlitPush pc{grid_bias(), 0, s_mask_set, 1, {(sx - dx) * S, (sy - dy) * S}, {0, 0}, {dx, dy, dx + w, dy + h}};
    const int32_t mode1 = s_mask_check ? (s_mask_set ? 2 : 1) : 0;
    const VkPipeline p1 = get_pipeline(2, 0, mode1, 0);
    const VkPipeline p2 = get_pipeline(2, 0, s_mask_check ? 2 : 0, 0);
    if (p1) {
        p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p1);
        // Without the mask check the reference is the stencil value to leave behind: s_mask_set
        // for texels without the bit, 1 for texels with it. With the check, both passes compare
        // against 0.
        p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, s_mask_check ? 0u : (uint32_t)s_mask_set);
        push_blit(cb, pc, 1);
        p_vkCmdDraw(cb, 6, 1, 0, 0);
    }
    if (p2) {
        p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p2);
        p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, s_mask_check ? 0u : 1u);
        push_blit(cb, pc, 2);
        p_vkCmdDraw(cb, 6, 1, 0, 0);
    }
    p_vkCmdEndRenderPass(cb);
    img_to(cb, s_vram_img, &s_vram_layout, VKR_LAYOUT_TRANSFER_SRC);
    s_work_pending = 1;
    // Only the high-resolution image has the result so far; the raw image gets it with the next
    // pack.
    pack_box_add(dx, dy, dx + w - 1, dy + h - 1);
    s_gpu_dirty = 1;
}

uint16_t vkb_vram_read(int32_t x, int32_t y)
{
    readback_when_needed();
    return s_vram ? s_vram[(size_t)(y & 511) * 1024u + (size_t)(x & 1023)] : 0;
}

// The output is w times h halfwords. Without a CPU VRAM it is filled with zeros, so the caller
// never sees uninitialised memory.
void vkb_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* dst)
{
    readback_when_needed();
    if (w <= 0 || h <= 0)
        return;
    if (!s_vram) {
        std::memset(dst, 0, (size_t)w * (size_t)h * sizeof(uint16_t));
        return;
    }
    sw_vram_transfer_out(x, y, w, h, dst);
}

int32_t vkb_render_display(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h)
{
    readback_when_needed();
    return sw_render_display(out, stride, x, y, w, h);
}

int32_t vkb_render_display_hires(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h)
{
    readback_when_needed();
    return sw_render_display_hires(out, stride, x, y, w, h);
}

void vk_renderer_sync_cpu(void)
{
    if (s_ctx_ok)
        readback_when_needed();
}

// A savestate replaces the CPU VRAM wholesale, so older queued rectangles and the skipped band
// lose their meaning and all of it is uploaded anew.
void vk_renderer_restage_vram_after_savestate(void)
{
    if (!s_ctx_ok || !s_vram)
        return;
    upload_queue_clear(&s_up);
    s_d24_skip_fb.used = 0;
    s_depth24_skip_up = 0;
    up_add(0, 0, 1023, 511);
    flush_cpu_upload();
    if (gpu_display_is_depth24()) {
        // Set directly instead of through depth24_follow_display, as the flush that function makes
        // on entering the mode has just been done.
        s_depth24_skip_up = 1;
        mark_scanout_band();
    }
}
