/* Presentation through the swapchain: the display area of the GPU VRAM, a
 * wide surface, a CPU-built image or a black frame, each with the
 * on-screen overlays copied over it, paced by two frame slots; and the
 * per-frame performance records with their JSON form. */
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "overlays/host_osd.h"
#include "renderers/present_layout.h"
#include "renderers/vk_internal.h"
#include "states/psx_rewind.h"
#include "states/psx_savestate_menu.h"

using namespace vkr;

namespace {

/* CPU-present cache: the staging buffer and the image of the last size. */
VkBuffer s_cpres_buf = VK_NULL_HANDLE;
VkDeviceMemory s_cpres_mem = VK_NULL_HANDLE;
void* s_cpres_map = nullptr;
VkImage s_cpres_img = VK_NULL_HANDLE;
VkDeviceMemory s_cpres_imem = VK_NULL_HANDLE;
// Size of the cached staging buffer and image, 0 by 0 while nothing is cached. A CPU present needs
// at least one pixel each way, so 0 never matches and forces a rebuild.
int32_t s_cpres_w = 0, s_cpres_h = 0;
uint32_t s_cpres_layout = VKR_LAYOUT_UNDEFINED;

/* Overlay staging: one region of s_osd_cap bytes per frame slot, so the
 * CPU never rewrites what the previous present's copy may still read. */
VkBuffer s_osd_buf = VK_NULL_HANDLE;
VkDeviceMemory s_osd_mem = VK_NULL_HANDLE;
void* s_osd_map = nullptr;
// Bytes in one slot's region, not in the whole buffer, which is twice as large.
uint64_t s_osd_cap = 0;

// Must stay a power of two, because the ring index is taken with a mask of kPerfRing - 1.
constexpr uint32_t kPerfRing = 256;
VulkanPerfRecord s_perf_ring[kPerfRing];
// Counts the records written and is not wrapped at the ring size: the slot is the count masked, so
// record number 300 lands in slot 44. vk_perf_json also uses it to tell how much of the ring is
// filled.
uint32_t s_perf_head = 0;
uint32_t s_present_idx = 0;

inline int32_t mini(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t maxi(int32_t a, int32_t b) { return a > b ? a : b; }

// Multiplies before dividing to keep the fraction: 25000 ticks at 10 MHz give 2500 microseconds.
// The result is cut to 32 bits, so a span beyond about 71 minutes wraps.
uint32_t elapsed_us_since(uint64_t t0)
{
    const uint64_t f = SDL_GetPerformanceFrequency();
    if (f == 0)
        return 0;
    return (uint32_t)((SDL_GetPerformanceCounter() - t0) * 1000000ull / f);
}

// Closes the current record and clears it for the next one. The present functions call this only
// after finish_present; a skipped present appends nothing, so what it added to s_perf_cur is
// carried on into a later record.
void perf_append(void)
{
    s_perf_cur.f = s_present_idx++;
    s_perf_cur.qpc = SDL_GetPerformanceCounter();
    s_perf_ring[s_perf_head & (kPerfRing - 1)] = s_perf_cur;
    s_perf_head++;
    std::memset(&s_perf_cur, 0, sizeof s_perf_cur);
}

/* Everything queued reaches the VRAM image, and the GPU is idle. */
void settle(int32_t with_uploads)
{
    // Blank and CPU presents pass 0, since they do not show the VRAM image, and pending uploads
    // then stay queued here. The VRAM and wide presents pass 1.
    if (with_uploads)
        flush_cpu_upload();
    flush_tex_batch();
    flush_geometry();
    vk_gpu_sync_internal();
}

void barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
             VkAccessFlags dst_access, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage)
{
    image_barrier(cb, image, VK_IMAGE_ASPECT_COLOR_BIT, from, to, src_access, dst_access, src_stage, dst_stage);
}

/* The swapchain image to transfer-destination layout, cleared to black. */
void clear_black(VkCommandBuffer cb, VkImage image)
{
    // The undefined old layout lets the driver discard the previous contents, which is fine
    // because the clear covers the whole image. It also means that this must come before the blit
    // and the overlays, not after them.
    barrier(cb, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkClearColorValue black{};
    black.float32[3] = 1.0f;
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    p_vkCmdClearColorImage(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
}

// Scales a source rectangle into the box. The corners are in real image pixels, so callers
// multiply VRAM coordinates by s_scale first. The source must already be in transfer-source layout
// and the target in transfer-destination layout. An empty rectangle or box records nothing and
// leaves the black of the clear.
void blit(VkCommandBuffer cb, VkImage src, int32_t sx0, int32_t sy0, int32_t sx1, int32_t sy1, VkImage dst,
          PresentBox box, int32_t linear)
{
    if (sx1 <= sx0 || sy1 <= sy0 || box.w < 1 || box.h < 1)
        return;
    VkImageBlit b{};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.srcOffsets[0] = {sx0, sy0, 0};
    b.srcOffsets[1] = {sx1, sy1, 1};
    b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.dstOffsets[0] = {box.x, box.y, 0};
    b.dstOffsets[1] = {box.x + box.w, box.y + box.h, 1};
    p_vkCmdBlitImage(cb, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b,
                     linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST);
}

/* A fresh acquire semaphore for the slot: one signalled by an acquisition
 * whose image is not used would otherwise never be waited on. */
void renew_acquire_semaphore(uint32_t slot)
{
    // A semaphore may not be destroyed while the device can still use it, hence the full wait
    // first.
    p_vkDeviceWaitIdle(s_dev);
    p_vkDestroySemaphore(s_dev, s_sem_acquire[slot], nullptr);
    VkSemaphoreCreateInfo sci{};
    sci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    if (p_vkCreateSemaphore(s_dev, &sci, nullptr, &s_sem_acquire[slot]) != VK_SUCCESS) {
        s_sem_acquire[slot] = VK_NULL_HANDLE;
        report("sync object creation failed");
        device_lost();
    }
}

// Begins a present: waits for the slot, acquires an image and opens the slot's command buffer. A
// return of 1 obliges the caller to go on to finish_present, because the fence is reset and the
// semaphore is pending by then. A return of 0 means that this present is skipped; the outputs are
// not set and must not be read.
int32_t acquire_present(VkImage* image, VkCommandBuffer* cb, uint32_t* index, uint32_t* slot)
{
    if (!s_ctx_ok || s_dev_lost)
        return 0;
    /* After a failed rebuild there is no swapchain: every present tries
     * once more and is skipped until one can be made. */
    if (!s_swapchain) {
        if (!create_swapchain() || !s_swapchain)
            return 0;
    }
    // The slots alternate with the low bit of s_frame_idx, which moves on only in finish_present,
    // so a skipped present tries the same slot again.
    const uint32_t sl = (uint32_t)(s_frame_idx & 1u);
    // Once this fence has signalled, the GPU is done with the slot's last submission. Its command
    // buffer, its acquire semaphore and its overlay staging region can then be reused.
    VkResult r = p_vkWaitForFences(s_dev, 1, &s_fence[sl], VK_TRUE, UINT64_MAX);
    if (r != VK_SUCCESS) {
        check_result(r);
        return 0;
    }
    const uint64_t t0 = SDL_GetPerformanceCounter();
    uint32_t idx = 0;
    r = p_vkAcquireNextImageKHR(s_dev, s_swapchain, UINT64_MAX, s_sem_acquire[sl], VK_NULL_HANDLE, &idx);
    // Added rather than assigned, so that the time of skipped attempts counts too.
    s_perf_cur.acquire_us += elapsed_us_since(t0);
    // No image was acquired and the fence has not been reset, so the slot stays usable: after the
    // rebuild this present is simply dropped and the next one starts afresh.
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
        p_vkDeviceWaitIdle(s_dev);
        destroy_swapchain();
        create_swapchain();
        s_counters.swapchain_rebuilds++;
        return 0;
    }
    // A suboptimal result still delivers an image and signals the semaphore, so it is presented as
    // usual.
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
        check_result(r);
        return 0;
    }
    if (idx >= s_sc_count || !s_sc_images) {
        renew_acquire_semaphore(sl);
        return 0;
    }
    // Reset only now that an image is held. Had it been reset before one of the returns above,
    // nothing would signal it and the next wait on this slot, which has no timeout, would hang.
    p_vkResetFences(s_dev, 1, &s_fence[sl]);
    p_vkResetCommandBuffer(s_cmd[sl], 0);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    r = p_vkBeginCommandBuffer(s_cmd[sl], &bi);
    if (r != VK_SUCCESS) {
        /* The fence was reset: an empty submission signals it again and
         * consumes the acquisition. */
        VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.waitSemaphoreCount = 1;
        si.pWaitSemaphores = &s_sem_acquire[sl];
        si.pWaitDstStageMask = &stage;
        check_result(p_vkQueueSubmit(s_queue, 1, &si, s_fence[sl]));
        return 0;
    }
    *image = s_sc_images[idx];
    *cb = s_cmd[sl];
    *index = idx;
    *slot = sl;
    return 1;
}

/* Copies an overlay into the swapchain image at (x, y), cut at the
 * image's edges (and at its top and left, for negative positions). */
void vk_osd_copy_rect(VkCommandBuffer cb, VkImage image, const uint32_t* pixels, int32_t width, int32_t height,
                      int32_t x, int32_t y, uint64_t offset)
{
    if (width < 1 || height < 1 || !pixels)
        return;
    OverlayClip k;
    if (!overlay_clip((int32_t)s_sc_extent.width, (int32_t)s_sc_extent.height, x, y, width, height, &k))
        return;
    std::memcpy((uint8_t*)s_osd_map + offset, pixels, (size_t)width * (size_t)height * 4u);
    VkBufferImageCopy c{};
    // Starts at the first visible pixel. With a width of 100, 2 rows and 10 columns cut off, that
    // is (2 * 100 + 10) * 4 = 840 bytes into the overlay.
    c.bufferOffset = offset + ((uint64_t)k.skip_y * (uint64_t)width + (uint64_t)k.skip_x) * 4u;
    // The row length stays the full width, in pixels, so that a copy narrowed by clipping still
    // steps from one source row to the next correctly.
    c.bufferRowLength = (uint32_t)width;
    c.bufferImageHeight = (uint32_t)height;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageOffset = {k.x, k.y, 0};
    c.imageExtent = {(uint32_t)k.w, (uint32_t)k.h, 1};
    p_vkCmdCopyBufferToImage(cb, s_osd_buf, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    s_counters.overlay_copies++;
}

struct Overlay {
    const uint32_t* px;
    int32_t w, h;
};

// Turns every kind of "nothing to show" into a null pointer with zero size, so that it adds
// nothing to the staging total and is passed over when drawing.
Overlay query(int32_t (*get)(void**, int32_t*, int32_t*))
{
    void* px = nullptr;
    int32_t w = 0, h = 0;
    if (!get(&px, &w, &h) || !px || w < 1 || h < 1)
        return Overlay{nullptr, 0, 0};
    return Overlay{(const uint32_t*)px, w, h};
}

void draw_overlays(VkCommandBuffer cb, VkImage image, uint32_t slot)
{
    /* Every image is asked for at every present: the queries also let the
     * display expire its messages. */
    const Overlay ov[4] = {query(host_osd_image), query(host_osd_volume_image), query(psx_rewind_overlay_image),
                           query(psx_savestate_menu_overlay_image)};
    uint64_t total = 0;
    for (const Overlay& o : ov)
        total += (uint64_t)o.w * (uint64_t)o.h * 4u;
    const VkFormat f = s_sc_format.format;
    // The buffer copy converts nothing, so the overlays are drawn only when the swapchain has this
    // byte order. In other formats the frame goes out without them.
    if (total == 0 || (f != VK_FORMAT_B8G8R8A8_UNORM && f != VK_FORMAT_B8G8R8A8_SRGB))
        return;
    if (s_osd_cap < total) {
        // The other slot's copy may still be reading the old buffer, so the queue must drain
        // before it is destroyed.
        p_vkQueueWaitIdle(s_queue);
        if (s_osd_buf)
            staging_destroy(s_osd_buf, s_osd_mem);
        s_osd_buf = VK_NULL_HANDLE;
        s_osd_mem = VK_NULL_HANDLE;
        s_osd_map = nullptr;
        s_osd_cap = 0;
        // One half for each slot. If the overlays need 1000000 bytes, the buffer gets 2000000 and
        // slot 1 starts at byte 1000000. If this fails, the capacity is still 0, so the next
        // present with an overlay tries again.
        if (!make_staging(total * 2u, &s_osd_buf, &s_osd_mem, &s_osd_map)) {
            s_osd_buf = VK_NULL_HANDLE;
            return;
        }
        s_osd_cap = total;
    }
    const int32_t W = (int32_t)s_sc_extent.width, H = (int32_t)s_sc_extent.height;
    int32_t xs[4], ys[4];
    xs[0] = 8;
    ys[0] = 8;
    // Eight pixels from the right edge and centred vertically: 40 pixels wide on a 1280 wide image
    // gives x = 1232. If it does not fit, it falls back to 8.
    xs[1] = ov[1].w + 8 < W ? W - ov[1].w - 8 : 8;
    ys[1] = ov[1].h < H ? (H - ov[1].h) / 2 : 8;
    xs[2] = ov[2].w < W ? (W - ov[2].w) / 2 : 0;
    // Slides up from the bottom edge. With H = 720 and a height of 200, a slide of 0 puts it at
    // 720, where clipping drops it entirely; 0.5 puts it at 620 with its upper 100 rows visible,
    // and 1 at 520 with all of it in view.
    ys[2] = H - (int32_t)((float)ov[2].h * psx_rewind_slide() + 0.5f);
    xs[3] = ov[3].w < W ? (W - ov[3].w) / 2 : 0;
    ys[3] = ov[3].h < H ? (H - ov[3].h) / 2 : 0;
    uint64_t offset = (uint64_t)slot * s_osd_cap;
    for (int k = 0; k < 4; k++) {
        if (!ov[k].px)
            continue;
        vk_osd_copy_rect(cb, image, ov[k].px, ov[k].w, ov[k].h, xs[k], ys[k], offset);
        // Moves on by the full size even if the overlay was clipped away. The sum equals the total
        // checked against the capacity, so the last overlay still ends within this slot's region.
        offset += (uint64_t)ov[k].w * (uint64_t)ov[k].h * 4u;
    }
}

// Ends what acquire_present began: overlays, change to present layout, submission and
// presentation. The image must arrive in transfer-destination layout, as clear_black leaves it,
// because the overlay copies and the barrier below rely on that.
void finish_present(VkCommandBuffer cb, VkImage image, uint32_t index, uint32_t slot)
{
    draw_overlays(cb, image, slot);
    host_osd_present_done();
    barrier(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
            VK_ACCESS_TRANSFER_WRITE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
    VkResult r = p_vkEndCommandBuffer(cb);
    const VkPipelineStageFlags stages[1] = {VK_PIPELINE_STAGE_TRANSFER_BIT |
                                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT};
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.waitSemaphoreCount = 1;
    si.pWaitSemaphores = &s_sem_acquire[slot];
    si.pWaitDstStageMask = stages;
    si.commandBufferCount = r == VK_SUCCESS ? 1u : 0u;
    si.pCommandBuffers = &cb;
    si.signalSemaphoreCount = 1;
    si.pSignalSemaphores = &s_sem_render[slot];
    /* Submitted even when the recording failed (then with no commands),
     * so the slot's fence and semaphores stay in step. */
    const VkResult rs = p_vkQueueSubmit(s_queue, 1, &si, s_fence[slot]);
    s_perf_cur.submit++;
    if (rs != VK_SUCCESS) {
        // Whatever the error, it is reported as a lost device: the fence was reset and this
        // submission will not signal it, so the slot cannot be waited on again.
        check_result(rs == VK_ERROR_DEVICE_LOST ? rs : VK_ERROR_DEVICE_LOST);
        return;
    }
    if (r != VK_SUCCESS && !check_result(r) && s_dev_lost)
        return;
    VkPresentInfoKHR pi{};
    pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &s_sem_render[slot];
    pi.swapchainCount = 1;
    pi.pSwapchains = &s_swapchain;
    pi.pImageIndices = &index;
    const uint64_t t0 = SDL_GetPerformanceCounter();
    const VkResult rp = p_vkQueuePresentKHR(s_queue, &pi);
    s_perf_cur.present_us += elapsed_us_since(t0);
    // Advances whatever the present call returned, since the submission has gone through and the
    // slot is now in use.
    s_frame_idx++;
    if (rp == VK_ERROR_OUT_OF_DATE_KHR) {
        /* Rebuilt at once: the next acquisition then meets a fitting
         * swapchain. */
        p_vkDeviceWaitIdle(s_dev);
        destroy_swapchain();
        create_swapchain();
        s_counters.swapchain_rebuilds++;
    } else if (rp != VK_SUCCESS && rp != VK_SUBOPTIMAL_KHR) {
        check_result(rp);
    }
}

PresentBox box_4_3(void)
{
    return present_display_viewport((int32_t)s_sc_extent.width, (int32_t)s_sc_extent.height, 4, 3);
}

// Does not wait for the GPU, so the caller must make sure that nothing still uses these objects.
// Each handle is tested on its own, which lets it also clean up a half-built cache.
void cpres_cache_free(void)
{
    if (s_cpres_img)
        p_vkDestroyImage(s_dev, s_cpres_img, nullptr);
    if (s_cpres_imem)
        p_vkFreeMemory(s_dev, s_cpres_imem, nullptr);
    if (s_cpres_buf)
        staging_destroy(s_cpres_buf, s_cpres_mem);
    s_cpres_img = VK_NULL_HANDLE;
    s_cpres_imem = VK_NULL_HANDLE;
    s_cpres_buf = VK_NULL_HANDLE;
    s_cpres_mem = VK_NULL_HANDLE;
    s_cpres_map = nullptr;
    s_cpres_w = s_cpres_h = 0;
    s_cpres_layout = VKR_LAYOUT_UNDEFINED;
}

} // namespace

namespace vkr {

// Cuts a w by h overlay at (x, y) to a W by H target and returns 0 if nothing is left to draw. On
// a target 640 wide, x = -10 with w = 100 skips 10 columns and draws 90 at x = 0, while x = 600
// draws only the first 40.
int32_t overlay_clip(int32_t W, int32_t H, int32_t x, int32_t y, int32_t w, int32_t h, OverlayClip* out)
{
    if (w < 1 || h < 1)
        return 0;
    out->skip_x = x < 0 ? -x : 0;
    out->skip_y = y < 0 ? -y : 0;
    out->x = maxi(x, 0);
    out->y = maxi(y, 0);
    out->w = mini(w - out->skip_x, W - out->x);
    out->h = mini(h - out->skip_y, H - out->y);
    return out->w >= 1 && out->h >= 1;
}

// Forgets the handles without destroying them, and clears the performance history. Any objects
// still alive must go through present_release first, or they leak.
void present_state_reset(void)
{
    s_cpres_buf = VK_NULL_HANDLE;
    s_cpres_mem = VK_NULL_HANDLE;
    s_cpres_map = nullptr;
    s_cpres_img = VK_NULL_HANDLE;
    s_cpres_imem = VK_NULL_HANDLE;
    s_cpres_w = s_cpres_h = 0;
    s_cpres_layout = VKR_LAYOUT_UNDEFINED;
    s_osd_buf = VK_NULL_HANDLE;
    s_osd_mem = VK_NULL_HANDLE;
    s_osd_map = nullptr;
    s_osd_cap = 0;
    std::memset(s_perf_ring, 0, sizeof s_perf_ring);
    s_perf_head = 0;
    s_present_idx = 0;
}

// Destroys the cached objects while the device still exists, without waiting for the GPU itself.
// The performance records are kept.
void present_release(void)
{
    if (!s_dev)
        return;
    cpres_cache_free();
    if (s_osd_buf)
        staging_destroy(s_osd_buf, s_osd_mem);
    s_osd_buf = VK_NULL_HANDLE;
    s_osd_mem = VK_NULL_HANDLE;
    s_osd_map = nullptr;
    s_osd_cap = 0;
}

} // namespace vkr

// Returns 0 only if there is no context; a present that was skipped still returns 1.
int32_t vk_renderer_present_vram(int32_t x, int32_t y, int32_t w, int32_t h, int32_t linear)
{
    if (!s_ctx_ok)
        return 0;
    settle(1);
    VkImage image;
    VkCommandBuffer cb;
    uint32_t index, slot;
    if (!acquire_present(&image, &cb, &index, &slot))
        return 1;
    clear_black(cb, image);
    /* The source stays inside VRAM: a rectangle past column 1023 or row
     * 511 shows what lies inside, over its share of the box. */
    const int32_t S = s_scale;
    const int32_t x0 = maxi(x, 0), y0 = maxi(y, 0), x1 = mini(x + w, 1024), y1 = mini(y + h, 512);
    // The checks on w and h also guard the divisions below.
    if (x1 > x0 && y1 > y0 && w > 0 && h > 0) {
        const PresentBox box = box_4_3();
        PresentBox dst;
        // Both edges are mapped from the requested rectangle and the size is their difference, so
        // the visible part keeps its scale. With x = 768, w = 512 and a box 960 wide at 160, x1 is
        // 1024: the image runs from 160 to 640 and the rest of the box stays black.
        dst.x = box.x + (int32_t)((int64_t)(x0 - x) * box.w / w);
        dst.y = box.y + (int32_t)((int64_t)(y0 - y) * box.h / h);
        dst.w = box.x + (int32_t)((int64_t)(x1 - x) * box.w / w) - dst.x;
        dst.h = box.y + (int32_t)((int64_t)(y1 - y) * box.h / h) - dst.y;
        img_to(cb, s_vram_img, &s_vram_layout, VKR_LAYOUT_TRANSFER_SRC);
        blit(cb, s_vram_img, S * x0, S * y0, S * x1, S * y1, image, dst, linear);
    }
    finish_present(cb, image, index, slot);
    perf_append();
    return 1;
}

void vk_renderer_present_blank(void)
{
    if (!s_ctx_ok)
        return;
    settle(0);
    VkImage image;
    VkCommandBuffer cb;
    uint32_t index, slot;
    if (!acquire_present(&image, &cb, &index, &slot))
        return;
    clear_black(cb, image);
    finish_present(cb, image, index, slot);
    perf_append();
}

// Returns 0 before anything is flushed or acquired if no wide surface belongs to display_x, so the
// caller can still present in another way. Once a surface is found it returns 1, even if the
// present was skipped.
int32_t vk_renderer_present_wide(int32_t display_x, int32_t display_y, int32_t height, int32_t linear)
{
    if (!s_ctx_ok || !s_ready || s_wide_w < 1)
        return 0;
    int32_t k = -1;
    for (int32_t i = 0; i < kWideSlots && k < 0; i++)
        if (s_wide[i].img && s_wide[i].base == display_x)
            k = i;
    if (k < 0)
        return 0;
    settle(1);
    VkImage image;
    VkCommandBuffer cb;
    uint32_t index, slot;
    if (!acquire_present(&image, &cb, &index, &slot))
        return 1;
    clear_black(cb, image);
    WideSlot& ws = s_wide[k];
    img_to(cb, ws.img, &ws.layout, VKR_LAYOUT_TRANSFER_SRC);
    const int32_t ww = s_wide_w;
    // The width left when the offset is taken off both sides; if nothing remains, the full width
    // is used.
    int32_t vw = ww - 2 * s_wide_offset;
    if (vw <= 0)
        vw = ww;
    // Widens the 4:3 shape by ww / vw. For ww = 448 and an offset of 64, vw is 320 and the ratio
    // is 1792:960, which is 4:3 times 1.4.
    const PresentBox dst =
        present_display_viewport((int32_t)s_sc_extent.width, (int32_t)s_sc_extent.height, 4 * ww, 3 * vw);
    const int32_t S = s_scale;
    // The rows are limited to the 512 of VRAM, in scaled pixels. If none remain, blit records
    // nothing and the frame is black apart from the overlays.
    blit(cb, ws.img, 0, maxi(S * display_y, 0), S * ww, mini(S * (display_y + height), S * 512), image, dst, linear);
    img_to(cb, ws.img, &ws.layout, VKR_LAYOUT_COLOR);
    finish_present(cb, image, index, slot);
    perf_append();
    return 1;
}

// Uploads the pixels through a cached staging buffer and image, which are rebuilt only when the
// size changes. Unusable input or a failed allocation shows a black frame instead. The pixels must
// be tightly packed, four bytes each, in B, G, R, A byte order.
void vk_renderer_present_cpu(const uint32_t* pixels, int32_t width, int32_t height, int32_t linear)
{
    if (!s_ctx_ok || !pixels || width <= 0 || height <= 0)
        return vk_renderer_present_blank();
    settle(0);
    if (width != s_cpres_w || height != s_cpres_h) {
        // Earlier work may still use the old buffer and image, and cpres_cache_free does not wait.
        p_vkQueueWaitIdle(s_queue);
        cpres_cache_free();
        const uint64_t bytes = (uint64_t)width * (uint64_t)height * 4u;
        if (!make_staging(bytes, &s_cpres_buf, &s_cpres_mem, &s_cpres_map)) {
            s_cpres_buf = VK_NULL_HANDLE;
            s_cpres_mem = VK_NULL_HANDLE;
            s_cpres_map = nullptr;
            return vk_renderer_present_blank();
        }
        if (!make_image(VK_FORMAT_B8G8R8A8_UNORM, (uint32_t)width, (uint32_t)height,
                        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                        &s_cpres_img, &s_cpres_imem, nullptr)) {
            // The staging buffer already exists here, so the whole cache is freed. That leaves the
            // size at 0 and the next call builds both again.
            cpres_cache_free();
            return vk_renderer_present_blank();
        }
        // Recorded only after both allocations succeed, so that a half-built cache can never pass
        // the size check.
        s_cpres_w = width;
        s_cpres_h = height;
        s_cpres_layout = VKR_LAYOUT_UNDEFINED;
    }
    std::memcpy(s_cpres_map, pixels, (size_t)width * (size_t)height * 4u);
    VkImage image;
    VkCommandBuffer cb;
    uint32_t index, slot;
    if (!acquire_present(&image, &cb, &index, &slot))
        return;
    img_to(cb, s_cpres_img, &s_cpres_layout, VKR_LAYOUT_TRANSFER_DST);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {(uint32_t)width, (uint32_t)height, 1};
    p_vkCmdCopyBufferToImage(cb, s_cpres_buf, s_cpres_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    img_to(cb, s_cpres_img, &s_cpres_layout, VKR_LAYOUT_TRANSFER_SRC);
    clear_black(cb, image);
    const PresentBox dst = present_cpu_rows_box(box_4_3(), height);
    blit(cb, s_cpres_img, 0, 0, width, height, image, dst, linear);
    finish_present(cb, image, index, slot);
    // There is a single staging buffer for both slots, and the next call writes to it before
    // waiting on any fence. Draining the queue here keeps that write from reaching a copy still in
    // progress.
    if (!s_dev_lost)
        p_vkQueueWaitIdle(s_queue);
    perf_append();
}

// Writes up to count of the latest records as a JSON array, oldest first, and returns the length
// without the terminating zero. If the buffer is short, it is the newest records that are left
// out, and the array is still closed properly.
int32_t vk_perf_json(char* buf, int32_t size, uint32_t count)
{
    // Three bytes is the least that holds an empty array and its terminator.
    if (!buf || size < 3) {
        if (buf && size > 0)
            buf[0] = '\0';
        return 0;
    }
    /* Room kept for one record with every counter at its largest, and the
     * closing bracket. */
    constexpr int32_t kWorstRecord = 400;
    uint32_t n = s_perf_head < count ? s_perf_head : count;
    if (n > kPerfRing)
        n = kPerfRing;
    int32_t len = 0;
    buf[len++] = '[';
    for (uint32_t i = 0; i < n; i++) {
        // The 2 covers the closing bracket and the terminator. A buffer of 400 bytes therefore
        // yields just an empty array.
        if (size - len < kWorstRecord + 2)
            break;
        // Starts n records back from the head: with 300 written and n = 256 the first is number
        // 44, the oldest still in the ring.
        const VulkanPerfRecord& r = s_perf_ring[(s_perf_head - n + i) & (kPerfRing - 1)];
        const int w = std::snprintf(
            buf + len, (size_t)(size - len),
            "%s{\"f\":%u,\"qpc\":%llu,\"wait_us\":%u,\"acquire_us\":%u,\"present_us\":%u,\"alloc\":%u,"
            "\"alloc_kb\":%u,\"oneshot\":%u,\"submit\":%u,\"sync\":%u,\"pack\":%u,\"blit\":%u,\"upload\":%u,"
            "\"copy\":%u,\"geo\":%u,\"tex\":%u,\"wide\":%u,\"wclr\":%u}",
            i ? "," : "", r.f, (unsigned long long)r.qpc, r.wait_us, r.acquire_us, r.present_us, r.alloc, r.alloc_kb,
            r.oneshot, r.submit, r.sync, r.pack, r.blit, r.upload, r.copy, r.geo, r.tex, r.wide, r.wclr);
        // A record that was cut short is not added to len, so the closing bracket overwrites its
        // beginning.
        if (w < 0 || w >= size - len)
            break;
        len += w;
    }
    buf[len++] = ']';
    buf[len] = '\0';
    return len;
}
