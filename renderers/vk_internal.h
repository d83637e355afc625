/* State and helpers shared by the Vulkan backend's sources (context,
 * pipelines, drawing, coherence). C++ only; tests and benchmarks may read
 * the counters and use the seams at the end. */
#ifndef KESTROVAN_RENDERERS_VK_INTERNAL_H
#define KESTROVAN_RENDERERS_VK_INTERNAL_H

#include <cstdint>

#include "platform/sdl_vulkan.h"
#include "renderers/gpu_vk_renderer.h"
#include "renderers/span_tri.h"
#include "renderers/vram_upload_queue.h"

/* Entry points, in the order they are loaded: through the loader's
 * vkGetInstanceProcAddr without an instance, then with the instance, then
 * through vkGetDeviceProcAddr. Every one is required. */
#define KV_VK_GLOBAL(X)                                                                                               \
    X(vkCreateInstance)                                                                                               \
    X(vkEnumerateInstanceExtensionProperties)                                                                         \
    X(vkEnumerateInstanceLayerProperties)

#define KV_VK_INSTANCE(X)                                                                                             \
    X(vkDestroyInstance)                                                                                              \
    X(vkEnumeratePhysicalDevices)                                                                                     \
    X(vkGetPhysicalDeviceProperties)                                                                                  \
    X(vkGetPhysicalDeviceQueueFamilyProperties)                                                                       \
    X(vkGetPhysicalDeviceMemoryProperties)                                                                            \
    X(vkGetPhysicalDeviceFormatProperties)                                                                            \
    X(vkGetPhysicalDeviceSurfaceSupportKHR)                                                                           \
    X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR)                                                                      \
    X(vkGetPhysicalDeviceSurfaceFormatsKHR)                                                                           \
    X(vkGetPhysicalDeviceSurfacePresentModesKHR)                                                                      \
    X(vkCreateDevice)                                                                                                 \
    X(vkDestroySurfaceKHR)                                                                                            \
    X(vkGetDeviceProcAddr)

#define KV_VK_DEVICE(X)                                                                                               \
    X(vkDestroyDevice)                                                                                                \
    X(vkGetDeviceQueue)                                                                                               \
    X(vkDeviceWaitIdle)                                                                                               \
    X(vkQueueWaitIdle)                                                                                                \
    X(vkCreateSwapchainKHR)                                                                                           \
    X(vkDestroySwapchainKHR)                                                                                          \
    X(vkGetSwapchainImagesKHR)                                                                                        \
    X(vkAcquireNextImageKHR)                                                                                          \
    X(vkQueuePresentKHR)                                                                                              \
    X(vkCreateImageView)                                                                                              \
    X(vkDestroyImageView)                                                                                             \
    X(vkCreateImage)                                                                                                  \
    X(vkDestroyImage)                                                                                                 \
    X(vkGetImageMemoryRequirements)                                                                                   \
    X(vkBindImageMemory)                                                                                              \
    X(vkCreateBuffer)                                                                                                 \
    X(vkDestroyBuffer)                                                                                                \
    X(vkGetBufferMemoryRequirements)                                                                                  \
    X(vkBindBufferMemory)                                                                                             \
    X(vkAllocateMemory)                                                                                               \
    X(vkFreeMemory)                                                                                                   \
    X(vkMapMemory)                                                                                                    \
    X(vkUnmapMemory)                                                                                                  \
    X(vkCreateCommandPool)                                                                                            \
    X(vkDestroyCommandPool)                                                                                           \
    X(vkResetCommandPool)                                                                                             \
    X(vkAllocateCommandBuffers)                                                                                       \
    X(vkFreeCommandBuffers)                                                                                           \
    X(vkBeginCommandBuffer)                                                                                           \
    X(vkEndCommandBuffer)                                                                                             \
    X(vkResetCommandBuffer)                                                                                           \
    X(vkQueueSubmit)                                                                                                  \
    X(vkCreateSemaphore)                                                                                              \
    X(vkDestroySemaphore)                                                                                             \
    X(vkCreateFence)                                                                                                  \
    X(vkDestroyFence)                                                                                                 \
    X(vkWaitForFences)                                                                                                \
    X(vkResetFences)                                                                                                  \
    X(vkCmdPipelineBarrier)                                                                                           \
    X(vkCmdClearColorImage)                                                                                           \
    X(vkCmdClearDepthStencilImage)                                                                                    \
    X(vkCmdCopyBufferToImage)                                                                                         \
    X(vkCmdCopyImageToBuffer)                                                                                         \
    X(vkCmdBlitImage)                                                                                                 \
    X(vkCmdCopyImage)                                                                                                 \
    X(vkCreateRenderPass)                                                                                             \
    X(vkDestroyRenderPass)                                                                                            \
    X(vkCreateFramebuffer)                                                                                            \
    X(vkDestroyFramebuffer)                                                                                           \
    X(vkCreateShaderModule)                                                                                           \
    X(vkDestroyShaderModule)                                                                                          \
    X(vkCreatePipelineLayout)                                                                                         \
    X(vkDestroyPipelineLayout)                                                                                        \
    X(vkCreateGraphicsPipelines)                                                                                      \
    X(vkCreateComputePipelines)                                                                                       \
    X(vkDestroyPipeline)                                                                                              \
    X(vkCreateDescriptorSetLayout)                                                                                    \
    X(vkDestroyDescriptorSetLayout)                                                                                   \
    X(vkCreateDescriptorPool)                                                                                         \
    X(vkDestroyDescriptorPool)                                                                                        \
    X(vkAllocateDescriptorSets)                                                                                       \
    X(vkUpdateDescriptorSets)                                                                                         \
    X(vkCreateSampler)                                                                                                \
    X(vkDestroySampler)                                                                                               \
    X(vkCmdBeginRenderPass)                                                                                           \
    X(vkCmdEndRenderPass)                                                                                             \
    X(vkCmdBindPipeline)                                                                                              \
    X(vkCmdBindVertexBuffers)                                                                                         \
    X(vkCmdBindDescriptorSets)                                                                                        \
    X(vkCmdPushConstants)                                                                                             \
    X(vkCmdSetViewport)                                                                                               \
    X(vkCmdSetScissor)                                                                                                \
    X(vkCmdSetStencilReference)                                                                                       \
    X(vkCmdDispatch)                                                                                                  \
    X(vkCmdDraw)                                                                                                      \
    X(vkCmdClearAttachments)

/* Tracked image layouts use the Vulkan layout numbers. */
enum : uint32_t {
    VKR_LAYOUT_UNDEFINED = VK_IMAGE_LAYOUT_UNDEFINED,
    VKR_LAYOUT_GENERAL = VK_IMAGE_LAYOUT_GENERAL,
    VKR_LAYOUT_COLOR = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
    VKR_LAYOUT_SHADER_READ = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
    VKR_LAYOUT_TRANSFER_SRC = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
    VKR_LAYOUT_TRANSFER_DST = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL
};

/* Work of the frame being recorded, counted by every Vulkan operation
 * (the fields of the performance record). Times in microseconds; alloc and
 * alloc_kb count new staging buffers; oneshot, submit and sync count
 * work-buffer openings, submissions and synchronisations. */
typedef struct VulkanPerfRecord {
    uint32_t f;
    uint64_t qpc;
    uint32_t wait_us, acquire_us, present_us;
    uint32_t alloc, alloc_kb;
    uint32_t oneshot, submit, sync;
    uint32_t pack, blit, upload, copy, geo, tex, wide, wclr;
} VulkanPerfRecord;

/* Counters for tests and benchmarks (process lifetime). */
typedef struct VkRendererCounters {
    uint64_t pipelines_built;
    uint64_t work_buffers_allocated;
    uint64_t staging_created;
    uint64_t staging_destroyed;
    uint64_t readbacks;
    uint64_t upload_flushes;
    uint64_t upload_rects;
    uint64_t packs;
    uint64_t queue_waits;
    uint64_t overlay_copies;
    uint64_t swapchain_rebuilds;
} VkRendererCounters;

namespace vkr {

#define KV_VK_DECLARE(name) extern PFN_##name p_##name;
KV_VK_DECLARE(vkGetInstanceProcAddr)
KV_VK_GLOBAL(KV_VK_DECLARE)
KV_VK_INSTANCE(KV_VK_DECLARE)
KV_VK_DEVICE(KV_VK_DECLARE)
#undef KV_VK_DECLARE

constexpr int32_t kStagingSlots = 16;
constexpr int32_t kPendingMax = 1024;
constexpr int32_t kBlitSets = 64;
constexpr int32_t kPipelineSlots = 180;
/* Vertex strides: untextured as span_tri.h's kGeoVertexFloats, textured
 * 19 floats then the triangle's span data (kSpanTexFloats). */
constexpr uint32_t kVbufVertices = 65536, kVbufStride = 68;
constexpr uint32_t kTbufVertices = 24576, kTexBase = 76, kTbufStride = kTexBase + 4 * kSpanTexFloats;
static_assert(kVbufStride == 4 * kGeoVertexFloats, "untextured vertex layout");
constexpr int32_t kWideSlots = 4;

/* Context. */
extern SDL_Window* s_win;
extern VkInstance s_instance;
extern VkSurfaceKHR s_surface;
extern VkPhysicalDevice s_phys;
extern VkDevice s_dev;
extern uint32_t s_qfam;
extern VkQueue s_queue;
extern VkPhysicalDeviceMemoryProperties s_memprops;
extern int32_t s_ctx_ok, s_ready, s_dev_lost;
extern uint16_t* s_vram;
extern int32_t s_scale;
extern int32_t s_present_mode_req;
extern int32_t s_texfilter;

/* Command recording: two frame slots and the work command buffer. */
extern VkCommandPool s_cmd_pool, s_work_pool;
extern VkCommandBuffer s_cmd[2];
/* The buffer being recorded (null when none is open) and the one buffer
 * every recording reuses (allocated once). */
extern VkCommandBuffer s_work_cb, s_work_buf;
extern int32_t s_work_pending;
extern VkSemaphore s_sem_acquire[2], s_sem_render[2];
extern VkFence s_fence[2];
extern uint64_t s_frame_idx;

/* Swapchain: null while the window has no area. */
extern VkSwapchainKHR s_swapchain;
extern VkSurfaceFormatKHR s_sc_format;
extern VkExtent2D s_sc_extent;
extern uint32_t s_sc_count;
extern VkImage* s_sc_images;

/* Render targets. */
extern VkImage s_vram_img, s_raw_img, s_ds_img, s_scratch_img, s_up_img;
extern VkDeviceMemory s_vram_mem, s_raw_mem, s_ds_mem, s_scratch_mem, s_up_mem;
extern VkImageView s_vram_view, s_raw_view, s_ds_view, s_scratch_view, s_up_view;
extern VkFormat s_ds_format;
extern uint32_t s_vram_layout, s_raw_layout, s_scratch_layout, s_up_layout;

/* Fixed objects. */
extern VkRenderPass s_rpass;
extern VkFramebuffer s_fbo;
extern VkSampler s_samp;
extern VkDescriptorSetLayout s_dsl_tex, s_dsl_blit, s_dsl_pack;
extern VkDescriptorPool s_dpool;
extern VkDescriptorSet s_ds_tex, s_ds_pack;
extern VkDescriptorSet s_ds_blit_ring[kBlitSets];
extern int32_t s_ds_blit_idx;
extern VkPipelineLayout s_pl_geo, s_pl_tex, s_pl_blit, s_pl_pack;
extern VkShaderModule s_mod_geo_v, s_mod_geo_f, s_mod_tex_v, s_mod_tex_f, s_mod_blit_v, s_mod_blit_f;
extern VkPipeline s_pipe_pack;
extern VkPipeline s_pipe_cache[kPipelineSlots];

/* Vertex buffers, mapped for the life of the context. */
extern VkBuffer s_vbuf, s_tbuf;
extern VkDeviceMemory s_vbuf_mem, s_tbuf_mem;
extern void *s_vmap, *s_tmap;
extern uint32_t s_vbase, s_vcount, s_tbase, s_tcount;

/* Host-visible transfer buffers, reused best-fit. */
struct StagingEntry {
    VkBuffer buf;
    VkDeviceMemory mem;
    uint64_t size;
    void* map;
    uint32_t in_use;
};
extern StagingEntry s_staging_cache[kStagingSlots];
/* Staging buffers that recorded work still reads; released at the next
 * synchronisation. */
extern VkBuffer s_pending_buf[kPendingMax];
extern VkDeviceMemory s_pending_mem[kPendingMax];
extern int32_t s_pending_n;

/* Drawing state kept by the table's setters. */
extern int32_t s_semi_en, s_semi_mode;
extern int32_t s_mask_set, s_mask_check;
extern int32_t s_tw_mask_x, s_tw_mask_y, s_tw_off_x, s_tw_off_y;
extern int32_t s_mod_r, s_mod_g, s_mod_b, s_mod_raw;
extern int32_t s_da_x1, s_da_y1, s_da_x2, s_da_y2;
extern int32_t s_pc_valid;
extern float s_pc_x[3], s_pc_y[3];
extern int32_t s_pq_valid, s_pq_set; /* weights usable by the GPU; weights given */
extern float s_pq[3];

/* Inclusive VRAM pixel box; `used` says whether it holds anything. */
using Box = UploadRect;

/* Coherence: which copy is ahead of which. */
extern int32_t s_gpu_dirty;
extern Box s_pack_dirty;
extern UploadQueue s_up;
extern int32_t s_depth24_skip_up;
extern Box s_d24_skip_fb;

/* Wide surfaces: one image with its depth-stencil image and framebuffer
 * per slot, keyed by the display's x base (-1 when free). */
struct WideSlot {
    VkImage img;
    VkDeviceMemory mem;
    VkImageView view;
    VkImage ds_img;
    VkDeviceMemory ds_mem;
    VkImageView ds_view;
    VkFramebuffer fbo;
    uint32_t layout;
    int32_t base;
};
extern WideSlot s_wide[kWideSlots];
extern int32_t s_wide_cur, s_wide_w, s_wide_offset, s_wide_cur_base;

/* Counters of the frame being recorded, and of the process. */
extern VulkanPerfRecord s_perf_cur;
extern VkRendererCounters s_counters;

/* Whether netplay is running (the facade's answer; tests may replace it). */
extern int32_t (*s_netplay_active)(void);

/* Every message of the backend: "kestrovan: vulkan: <reason>". */
void report(const char* reason);
/* The device stopped answering: one line, then the software renderer
 * takes over with the CPU VRAM as the store. */
void device_lost(void);
/* 1 unless the result says the device is lost. */
int32_t check_result(VkResult r);

/* Context (vk_context.cpp). */
int32_t pick_device(void);
/* The first B8G8R8A8_UNORM / sRGB-nonlinear format, else the first one;
 * n > 0. */
VkSurfaceFormatKHR choose_surface_format(const VkSurfaceFormatKHR* formats, uint32_t n);
/* MAILBOX when synchronised presentation is asked, IMMEDIATE when not; FIFO
 * when the wanted mode is not offered. */
VkPresentModeKHR choose_present_mode(const VkPresentModeKHR* modes, uint32_t n, int32_t requested);
/* The surface's extent (the window's pixels when the surface leaves it to
 * the swapchain), within the surface's limits. */
VkExtent2D choose_extent(const VkSurfaceCapabilitiesKHR& caps, int32_t window_w, int32_t window_h);
int32_t create_swapchain(void);
void destroy_swapchain(void);
int32_t make_image(VkFormat format, uint32_t width, uint32_t height, VkImageUsageFlags usage,
                   VkImageAspectFlags aspect, VkImage* image, VkDeviceMemory* memory, VkImageView* view);
/* One layout transition of the whole of a one-level image. */
void image_barrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, VkImageLayout from, VkImageLayout to,
                   VkAccessFlags src_access, VkAccessFlags dst_access, VkPipelineStageFlags src_stage,
                   VkPipelineStageFlags dst_stage);
int32_t create_buffer_mapped(VkDeviceSize size, VkBuffer* buffer, VkDeviceMemory* memory, void** mapping);
int32_t make_staging(uint64_t size, VkBuffer* buffer, VkDeviceMemory* memory, void** mapping);
void staging_release(VkBuffer buffer, VkDeviceMemory memory);
void staging_destroy(VkBuffer buffer, VkDeviceMemory memory);
/* Keeps a staging buffer until the recorded work reading it is done. */
void pending_release_add(VkBuffer buffer, VkDeviceMemory memory);
/* The work command buffer, opened for recording; null when it cannot be
 * (the caller then records nothing). */
VkCommandBuffer work_open(void);
/* Submits the recorded work and waits for it; 0 when the device is gone. */
int32_t vk_gpu_sync_internal(void);
void wide_free_all(void);

/* Pipelines and passes (vk_pipeline.cpp). */
VkPipeline get_pipeline(int32_t kind, int32_t blend, int32_t stencil_mode, int32_t color_write_off);
void img_to(VkCommandBuffer cb, VkImage image, uint32_t* layout, uint32_t new_layout);
void begin_geo_pass(VkCommandBuffer cb);
void wide_pass_begin(VkCommandBuffer cb);
void set_vp_scissor(VkCommandBuffer cb);
/* 0.5 / S - 1/64: moves the GPU's sampling grid onto the console's. */
float grid_bias(void);
/* The drawing programs' grid: pixel centres land exactly on the target
 * pixel's corner, so the rasterizer's edge rule covers left and top edges
 * and leaves right and bottom ones, as the console does. */
float draw_bias(void);
/* The next blit descriptor set, bound to `view` (synchronises first when
 * every set is taken); null without a device. */
VkDescriptorSet blit_set_take(VkImageView view);
void pipelines_destroy(void);

/* Drawing (vk_draw.cpp). */
void draw_state_reset(void);
void flush_geometry(void);
void flush_tex_batch(void);
/* Before an untextured primitive is queued: a batch of other
 * semi-transparency (-1 opaque), mask set or mask check is flushed, and an
 * empty batch takes the primitive's. */
void geometry_batch_prepare(int32_t semi, int32_t mask_set, int32_t mask_check);
/* Grows the geometry box by a vertex. */
void geometry_box_add(float x, float y);
/* The semi-transparency of a primitive now: the mode, or -1 opaque. */
int32_t semi_now(void);
/* Before an untextured primitive: CPU uploads and the textured batch are
 * flushed, and the geometry batch is prepared for the current state. */
void untextured_begin(void);
/* Queues one untextured triangle (15-bit colours) after untextured_begin;
 * nothing while not ready. */
void queue_untextured(const float* xs, const float* ys, const uint32_t* colors15, const SpanTri* span = nullptr);
void untextured_triangle(const int32_t* ix, const int32_t* iy, const uint32_t* colors15);
/* A line: a quad along it (kv_line_cover), narrowed by the shaders. */
void line_quad(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t c0, uint32_t c1);
/* One textured triangle: colours are nine 0..1 values; limits u-min,
 * v-min, u-max, v-max, or null to derive them (us, vs then shift).
 * colors15: the triangle's 15-bit colours when it is drawn by spans
 * (rectangles are not). */
void gpu_textured_triangle(const int32_t* xs, const int32_t* ys, int32_t* us, int32_t* vs, const float* colors,
                           uint16_t page, uint16_t clut_x, uint16_t clut_y, int32_t raw, int32_t semi,
                           const float* limits, const uint32_t* colors15 = nullptr);
/* A textured rectangle as two triangles from (u0, v0) to (u1, v1). */
void gpu_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1, int32_t v1,
                       uint16_t clut_x, uint16_t clut_y, uint16_t page, int32_t semi);
/* Fills rows y..y+h-1 of the current wide surface across its full width. */
void wide_fill_full_span(int32_t y, int32_t h, uint16_t color);

/* Presentation (vk_present.cpp): its state forgotten at initialisation,
 * its buffers and images destroyed at shutdown. */
void present_state_reset(void);
/* Where a w x h overlay placed at (x, y) lands on a W x H image: cut at
 * every edge (skip_x, skip_y: the overlay's own pixels left out at its
 * left and top); 0 when nothing of it is inside. */
struct OverlayClip {
    int32_t x, y, w, h, skip_x, skip_y;
};
int32_t overlay_clip(int32_t W, int32_t H, int32_t x, int32_t y, int32_t w, int32_t h, OverlayClip* out);
void present_release(void);

/* Coherence (vk_coherence.cpp). */
void coherence_reset(void);
void pack_box_add(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void up_add(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void up_add_transfer(int32_t x, int32_t y, int32_t w, int32_t h);
void flush_cpu_upload(void);
void pack_flush(void);
/* The read-back when the GPU copy is newer. */
void readback_when_needed(void);

} // namespace vkr

/* The table's operations. */
void vkb_init(uint16_t* vram);
void vkb_set_scale(int32_t scale);
int32_t vkb_scale(void);
void vkb_set_texture_filter(int32_t on);
int32_t vkb_texture_filter(void);
void vkb_set_semi_transparency(int32_t enabled, int32_t mode);
void vkb_set_mask_bits(int32_t set, int32_t check);
void vkb_set_texture_window(uint32_t word);
void vkb_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw);
void vkb_set_precise_triangle(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
void vkb_set_perspective_triangle(int32_t valid, float q0, float q1, float q2);
void vkb_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color);
void vkb_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h);
void vkb_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t color);
void vkb_draw_gouraud_triangle(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2,
                               int32_t y2, uint16_t c2);
void vkb_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                                int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint16_t clut_x,
                                uint16_t clut_y, uint16_t page);
void vkb_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                       int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                       int32_t u2, int32_t v2, uint32_t c2, uint16_t clut_x, uint16_t clut_y,
                                       uint16_t page, int32_t raw);
void vkb_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color);
void vkb_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, uint16_t clut_x,
                            uint16_t clut_y, uint16_t page);
void vkb_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                   int32_t v1, uint16_t clut_x, uint16_t clut_y, uint16_t page);
void vkb_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t color);
void vkb_draw_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1);
int32_t vkb_render_display(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h);
int32_t vkb_render_display_hires(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h);
void vkb_vram_write(int32_t x, int32_t y, uint16_t value);
uint16_t vkb_vram_read(int32_t x, int32_t y);
void vkb_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* src);
void vkb_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* dst);
void vkb_set_draw_area(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
void vkb_get_draw_area(int32_t* x1, int32_t* y1, int32_t* x2, int32_t* y2);
void vkb_set_draw_offset(int32_t x, int32_t y);
void vkb_wide_configure(int32_t width, int32_t margin);
int32_t vkb_wide_set_target(int32_t base);
void vkb_wide_disable_target(void);
void vkb_wide_clear(int32_t base, int32_t y, int32_t h, uint16_t color);
void vkb_wide_clear_margins(int32_t base, int32_t y, int32_t h, uint16_t color, int32_t flags);
int32_t vkb_render_wide_display(uint32_t* out, int32_t stride, int32_t base, int32_t y, int32_t rows);

/* Test seam: every entry point the backend loads (vkGetInstanceProcAddr
 * from SDL included) passes through `filter`, which may hand back the real
 * function, another one or null (the function is then missing). Null
 * removes the filter. Applies from the next initialisation. */
typedef PFN_vkVoidFunction (*VkProcFilter)(const char* name, PFN_vkVoidFunction real);
void vk_renderer_test_set_proc_filter(VkProcFilter filter);

void vk_renderer_counters(VkRendererCounters* out);

#endif
