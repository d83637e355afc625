/* The Vulkan context: loader, instance, device, queue and swapchain, the
 * render targets and fixed objects, memory and the staging-buffer cache,
 * the work command buffer every recording goes into, the table's state
 * setters, shutdown, and the backend table. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "host/netplay.h"
#include "platform/sdl_core.h"
#include "renderers/vk_internal.h"
#include "renderers/vk_shaders.h"

namespace vkr {

// Each entry point becomes a global pointer named p_ plus the function's name, null until loaded.
// The same name lists drive the loaders below, so a function added to a list is both defined and
// loaded.
#define KV_VK_DEFINE(name) PFN_##name p_##name = nullptr;
// Stands outside the lists because SDL supplies it; the other pointers are reached through it,
// directly or by way of vkGetDeviceProcAddr.
KV_VK_DEFINE(vkGetInstanceProcAddr)
KV_VK_GLOBAL(KV_VK_DEFINE)
KV_VK_INSTANCE(KV_VK_DEFINE)
KV_VK_DEVICE(KV_VK_DEFINE)
#undef KV_VK_DEFINE

SDL_Window* s_win = nullptr;
VkInstance s_instance = VK_NULL_HANDLE;
VkSurfaceKHR s_surface = VK_NULL_HANDLE;
VkPhysicalDevice s_phys = VK_NULL_HANDLE;
VkDevice s_dev = VK_NULL_HANDLE;
// The one queue family used for drawing and presenting alike. pick_device accepts only a family
// that can do both, so images never change queue ownership.
uint32_t s_qfam = 0;
VkQueue s_queue = VK_NULL_HANDLE;
VkPhysicalDeviceMemoryProperties s_memprops;
// s_ready is set once the render targets and fixed objects exist, s_ctx_ok at the very end of a
// successful init. Losing the device clears both and sets s_dev_lost, which stays set until the
// next init.
int32_t s_ctx_ok = 0, s_ready = 0, s_dev_lost = 0;
// The CPU VRAM, 1024 by 512 halfwords, handed in through vkb_init and not owned here. The software
// renderer works on the same memory.
uint16_t* s_vram = nullptr;
int32_t s_scale = 1;
// Nonzero asks for mailbox presentation, zero for immediate. It is read when a swapchain is
// created.
int32_t s_present_mode_req = 1;
int32_t s_texfilter = 0;

// Two pools, because the work pool is reset as a whole after each wait; the two frame command
// buffers must not be caught by that reset.
VkCommandPool s_cmd_pool = VK_NULL_HANDLE, s_work_pool = VK_NULL_HANDLE;
VkCommandBuffer s_cmd[2];
// s_work_cb is the buffer now being recorded, or null when none is open. s_work_buf is the
// allocated handle behind it, kept from one recording to the next.
VkCommandBuffer s_work_cb = VK_NULL_HANDLE, s_work_buf = VK_NULL_HANDLE;
// Set when something was recorded or submitted that has not been waited for. It makes the next
// sync wait for the queue even if no recording is open.
int32_t s_work_pending = 0;
// Two of each synchronisation object, matching the two frame command buffers.
VkSemaphore s_sem_acquire[2], s_sem_render[2];
VkFence s_fence[2];
uint64_t s_frame_idx = 0;

VkSwapchainKHR s_swapchain = VK_NULL_HANDLE;
VkSurfaceFormatKHR s_sc_format;
VkExtent2D s_sc_extent;
uint32_t s_sc_count = 0;
// A heap array with one handle per swapchain image. The array is owned here; the images belong to
// the swapchain and are not destroyed one by one.
VkImage* s_sc_images = nullptr;

// The VRAM, depth-stencil and scratch images are 1024 by 512 times s_scale; the raw and upload
// images stay at native size.
VkImage s_vram_img, s_raw_img, s_ds_img, s_scratch_img, s_up_img;
VkDeviceMemory s_vram_mem, s_raw_mem, s_ds_mem, s_scratch_mem, s_up_mem;
VkImageView s_vram_view, s_raw_view, s_ds_view, s_scratch_view, s_up_view;
VkFormat s_ds_format = VK_FORMAT_D24_UNORM_S8_UINT;
// The current layout of each colour image. img_to gets a pointer to it with every transition, so a
// layout change made around img_to would leave the record wrong. The depth-stencil image needs no
// record: after creation it stays in its attachment layout.
uint32_t s_vram_layout, s_raw_layout, s_scratch_layout, s_up_layout;

VkRenderPass s_rpass;
VkFramebuffer s_fbo;
VkSampler s_samp;
VkDescriptorSetLayout s_dsl_tex, s_dsl_blit, s_dsl_pack;
VkDescriptorPool s_dpool;
VkDescriptorSet s_ds_tex, s_ds_pack;
// Descriptor sets for blits, handed out one after another. A set may not be rewritten while
// recorded work still uses it, so the index returns to 0 only after a completed sync.
VkDescriptorSet s_ds_blit_ring[kBlitSets];
int32_t s_ds_blit_idx = 0;
VkPipelineLayout s_pl_geo, s_pl_tex, s_pl_blit, s_pl_pack;
VkShaderModule s_mod_geo_v, s_mod_geo_f, s_mod_tex_v, s_mod_tex_f, s_mod_blit_v, s_mod_blit_f;
VkPipeline s_pipe_pack;
VkPipeline s_pipe_cache[kPipelineSlots];

VkBuffer s_vbuf, s_tbuf;
VkDeviceMemory s_vbuf_mem, s_tbuf_mem;
void *s_vmap = nullptr, *s_tmap = nullptr;
// In vertices, not bytes: the base is where the vertices still to be drawn begin, the count how
// many there are. A sync moves them to the front of the buffer and zeroes the base.
uint32_t s_vbase = 0, s_vcount = 0, s_tbase = 0, s_tcount = 0;

StagingEntry s_staging_cache[kStagingSlots];
// Staging buffers that recorded work still reads or writes. They go back to the cache once the
// queue has been waited for.
VkBuffer s_pending_buf[kPendingMax];
VkDeviceMemory s_pending_mem[kPendingMax];
int32_t s_pending_n = 0;

int32_t s_semi_en = 0, s_semi_mode = 0;
int32_t s_mask_set = 0, s_mask_check = 0;
int32_t s_tw_mask_x = 0, s_tw_mask_y = 0, s_tw_off_x = 0, s_tw_off_y = 0;
int32_t s_mod_r = 128, s_mod_g = 128, s_mod_b = 128, s_mod_raw = 0;
// The drawing area with inclusive corners; it starts as the whole VRAM.
int32_t s_da_x1 = 0, s_da_y1 = 0, s_da_x2 = 1023, s_da_y2 = 511;
int32_t s_pc_valid = 0;
float s_pc_x[3], s_pc_y[3];
// s_pq_set tells that perspective values were supplied, s_pq_valid that they can also be used,
// meaning all three are positive.
int32_t s_pq_valid = 0, s_pq_set = 0;
float s_pq[3];

WideSlot s_wide[kWideSlots];
int32_t s_wide_cur = -1, s_wide_w = 0, s_wide_offset = 0, s_wide_cur_base = 0;

VulkanPerfRecord s_perf_cur;
VkRendererCounters s_counters;

// readback_when_needed asks through this pointer whether a netplay session is running.
int32_t (*s_netplay_active)(void) = psx_netplay_active;

// Records one layout transition for an image with a single mip level and layer. The caller
// supplies the access masks and stages, so too narrow a choice there lets the GPU read before the
// write is visible.
void image_barrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, VkImageLayout from, VkImageLayout to,
                   VkAccessFlags src_access, VkAccessFlags dst_access, VkPipelineStageFlags src_stage,
                   VkPipelineStageFlags dst_stage)
{
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, 0, 1, 0, 1};
    p_vkCmdPipelineBarrier(cb, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

} // namespace vkr

using namespace vkr;

namespace {

VkProcFilter s_filter = nullptr;
// Remembers that SDL's library load succeeded, so shutdown unloads it exactly once.
int32_t s_lib_loaded = 0;

// Each loaded entry point passes through here. A filter that returns null makes the function look
// missing, and the loaders then fail as they would on a driver without it.
PFN_vkVoidFunction filtered(const char* name, PFN_vkVoidFunction real)
{
    return s_filter ? s_filter(name, real) : real;
}

/* Every handle back to null and every table to its start, before a new
 * context is built (the previous one was shut down or never built). */
void state_reset(void)
{
    present_state_reset();
    s_instance = VK_NULL_HANDLE;
    s_surface = VK_NULL_HANDLE;
    s_phys = VK_NULL_HANDLE;
    s_dev = VK_NULL_HANDLE;
    s_queue = VK_NULL_HANDLE;
    s_qfam = 0;
    std::memset(&s_memprops, 0, sizeof s_memprops);
    s_ctx_ok = s_ready = s_dev_lost = 0;
    s_cmd_pool = s_work_pool = VK_NULL_HANDLE;
    s_cmd[0] = s_cmd[1] = VK_NULL_HANDLE;
    s_work_cb = s_work_buf = VK_NULL_HANDLE;
    s_work_pending = 0;
    for (int i = 0; i < 2; i++) {
        s_sem_acquire[i] = s_sem_render[i] = VK_NULL_HANDLE;
        s_fence[i] = VK_NULL_HANDLE;
    }
    s_frame_idx = 0;
    s_swapchain = VK_NULL_HANDLE;
    s_sc_extent = VkExtent2D{0, 0};
    s_sc_count = 0;
    s_vram_img = s_raw_img = s_ds_img = s_scratch_img = s_up_img = VK_NULL_HANDLE;
    s_vram_mem = s_raw_mem = s_ds_mem = s_scratch_mem = s_up_mem = VK_NULL_HANDLE;
    s_vram_view = s_raw_view = s_ds_view = s_scratch_view = s_up_view = VK_NULL_HANDLE;
    s_vram_layout = s_raw_layout = s_scratch_layout = s_up_layout = VKR_LAYOUT_UNDEFINED;
    s_rpass = VK_NULL_HANDLE;
    s_fbo = VK_NULL_HANDLE;
    s_samp = VK_NULL_HANDLE;
    s_dsl_tex = s_dsl_blit = s_dsl_pack = VK_NULL_HANDLE;
    s_dpool = VK_NULL_HANDLE;
    s_ds_tex = s_ds_pack = VK_NULL_HANDLE;
    for (VkDescriptorSet& s : s_ds_blit_ring)
        s = VK_NULL_HANDLE;
    s_ds_blit_idx = 0;
    s_pl_geo = s_pl_tex = s_pl_blit = s_pl_pack = VK_NULL_HANDLE;
    s_mod_geo_v = s_mod_geo_f = s_mod_tex_v = s_mod_tex_f = s_mod_blit_v = s_mod_blit_f = VK_NULL_HANDLE;
    s_pipe_pack = VK_NULL_HANDLE;
    for (VkPipeline& p : s_pipe_cache)
        p = VK_NULL_HANDLE;
    s_vbuf = s_tbuf = VK_NULL_HANDLE;
    s_vbuf_mem = s_tbuf_mem = VK_NULL_HANDLE;
    s_vmap = s_tmap = nullptr;
    s_vbase = s_vcount = s_tbase = s_tcount = 0;
    // Forgets the cached buffers without destroying them, which is why the previous context must
    // have been shut down before.
    std::memset(s_staging_cache, 0, sizeof s_staging_cache);
    s_pending_n = 0;
    for (WideSlot& w : s_wide) {
        std::memset(&w, 0, sizeof w);
        // A base of -1 marks a slot that holds no picture; wide_free_all leaves its slots the same
        // way.
        w.base = -1;
    }
    s_wide_cur = -1;
    s_wide_w = s_wide_offset = s_wide_cur_base = 0;
    std::memset(&s_perf_cur, 0, sizeof s_perf_cur);
}

// Returns the lowest memory type that is in the allowed bit set and has all the wanted properties,
// or -1. With allowed 0b0110 and a type 1 that lacks a property, the answer is 2 if that type
// qualifies.
int32_t find_memory_type(uint32_t allowed, VkMemoryPropertyFlags wanted)
{
    for (uint32_t i = 0; i < s_memprops.memoryTypeCount && i < 32; i++)
        if ((allowed & (1u << i)) && (s_memprops.memoryTypes[i].propertyFlags & wanted) == wanted)
            return (int32_t)i;
    return -1;
}

// Null handles are skipped, so partly made buffers can be passed. Mapped memory is unmapped before
// it is freed, and the buffer goes before the memory it is bound to.
void destroy_buffer(VkBuffer buffer, VkDeviceMemory memory, bool mapped)
{
    if (mapped && memory)
        p_vkUnmapMemory(s_dev, memory);
    if (buffer)
        p_vkDestroyBuffer(s_dev, buffer, nullptr);
    if (memory)
        p_vkFreeMemory(s_dev, memory, nullptr);
}

uint64_t elapsed_us(uint64_t t0)
{
    // Multiplying before dividing keeps the fraction of a second: 25000 ticks at 10 MHz give 2500
    // microseconds. A frequency of zero yields 0 instead of a division by zero.
    const uint64_t freq = SDL_GetPerformanceFrequency();
    if (freq == 0)
        return 0;
    return (SDL_GetPerformanceCounter() - t0) * 1000000u / freq;
}

/* Loads one list of entry points through `get`; the first missing one is
 * reported and ends the load. */
#define KV_VK_LOAD(name)                                                                                              \
    p_##name = (PFN_##name)filtered(#name, get(#name));                                                               \
    if (!p_##name) {                                                                                                  \
        report("missing " #name);                                                                                     \
        return 0;                                                                                                     \
    }

// These functions are looked up with a null instance and are the ones needed to create the
// instance itself, so they load first.
int32_t load_global_entry_points(void)
{
    auto get = [](const char* n) { return p_vkGetInstanceProcAddr(VK_NULL_HANDLE, n); };
    KV_VK_GLOBAL(KV_VK_LOAD)
    return 1;
}

// Needs s_instance. It also loads vkGetDeviceProcAddr, on which the device list depends.
int32_t load_instance_entry_points(void)
{
    auto get = [](const char* n) { return p_vkGetInstanceProcAddr(s_instance, n); };
    KV_VK_INSTANCE(KV_VK_LOAD)
    return 1;
}

// Needs s_dev. Pointers obtained from the device are valid for that device only, so each new
// context loads them again.
int32_t load_device_entry_points(void)
{
    auto get = [](const char* n) { return p_vkGetDeviceProcAddr(s_dev, n); };
    KV_VK_DEVICE(KV_VK_LOAD)
    return 1;
}

#undef KV_VK_LOAD

// The size is in bytes although the code is an array of 32-bit words. Failure is returned as a
// null handle and reported by the caller.
VkShaderModule make_module(const uint32_t* code, size_t size)
{
    VkShaderModuleCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    ci.codeSize = size;
    ci.pCode = code;
    VkShaderModule m = VK_NULL_HANDLE;
    if (p_vkCreateShaderModule(s_dev, &ci, nullptr, &m) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return m;
}

VkDescriptorSetLayout make_set_layout(const VkDescriptorSetLayoutBinding* bindings, uint32_t n)
{
    VkDescriptorSetLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    ci.bindingCount = n;
    ci.pBindings = bindings;
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    if (p_vkCreateDescriptorSetLayout(s_dev, &ci, nullptr, &l) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return l;
}

// A null set layout makes a pipeline layout without descriptor sets, as the untextured geometry
// uses. The size is that of the push constants in bytes, starting at offset 0 and visible to the
// given stages.
VkPipelineLayout make_pipeline_layout(VkDescriptorSetLayout set_layout, VkShaderStageFlags stages, uint32_t size)
{
    VkPushConstantRange range{stages, 0, size};
    VkPipelineLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    ci.setLayoutCount = set_layout ? 1u : 0u;
    ci.pSetLayouts = set_layout ? &set_layout : nullptr;
    ci.pushConstantRangeCount = 1;
    ci.pPushConstantRanges = &range;
    VkPipelineLayout l = VK_NULL_HANDLE;
    if (p_vkCreatePipelineLayout(s_dev, &ci, nullptr, &l) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return l;
}

/* The first of the two combined formats the device can attach for depth
 * and stencil. */
VkFormat choose_ds_format(void)
{
    const VkFormat candidates[2] = {VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT};
    for (VkFormat f : candidates) {
        VkFormatProperties props{};
        p_vkGetPhysicalDeviceFormatProperties(s_phys, f, &props);
        if (props.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)
            return f;
    }
    // Vulkan guarantees depth-stencil attachment support for at least one of the two, so a
    // conforming driver has returned from the loop already.
    return VK_FORMAT_D24_UNORM_S8_UINT;
}

void ds_barrier(VkCommandBuffer cb, VkImageLayout from, VkImageLayout to, VkPipelineStageFlags src_stage,
                VkPipelineStageFlags dst_stage, VkAccessFlags src_access, VkAccessFlags dst_access)
{
    // Both aspects are named because a combined format has to change layout as a whole.
    image_barrier(cb, s_ds_img, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, from, to, src_access, dst_access,
                  src_stage, dst_stage);
}

// Builds everything the backend draws with, apart from the VRAM image itself, which init has
// already created, bound and cleared. It goes from images through render pass, descriptors,
// pipeline layouts and shaders to the vertex buffers, then uploads the CPU VRAM for the first
// time. A failed step returns 0 and leaves what exists in the globals, where
// destroy_device_objects finds it.
int32_t create_render_targets(void)
{
    const uint32_t S = (uint32_t)s_scale;
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = s_vram_img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (p_vkCreateImageView(s_dev, &vi, nullptr, &s_vram_view) != VK_SUCCESS) {
        s_vram_view = VK_NULL_HANDLE;
        report("vram image view failed");
        return 0;
    }
    // The raw image plays every part: storage target of the pack shader, texture source for
    // drawing, and both ends of transfers for uploads and read-backs.
    if (!make_image(VK_FORMAT_R16_UINT, 1024, 512,
                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                        VK_IMAGE_USAGE_STORAGE_BIT,
                    VK_IMAGE_ASPECT_COLOR_BIT, &s_raw_img, &s_raw_mem, &s_raw_view))
        return 0;
    s_ds_format = choose_ds_format();
    if (!make_image(s_ds_format, 1024 * S, 512 * S,
                    VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                    VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, &s_ds_img, &s_ds_mem, &s_ds_view))
        return 0;
    // Receives the source of a VRAM copy before it is drawn back, so it has the VRAM image's size
    // and format. It is never rendered to.
    if (!make_image(VK_FORMAT_R8G8B8A8_UNORM, 1024 * S, 512 * S,
                    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                    &s_scratch_img, &s_scratch_mem, &s_scratch_view))
        return 0;
    // Holds uploaded pixels at native size until a blit enlarges them into the VRAM image.
    if (!make_image(VK_FORMAT_R8G8B8A8_UNORM, 1024, 512, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                    VK_IMAGE_ASPECT_COLOR_BIT, &s_up_img, &s_up_mem, &s_up_view))
        return 0;

    const VkCommandBuffer cb = work_open();
    if (!cb) {
        report("vkAllocateCommandBuffers failed");
        return 0;
    }
    // A new image has undefined contents. The raw image is cleared and left in the shader-read
    // layout that the texture descriptor names.
    img_to(cb, s_raw_img, &s_raw_layout, VKR_LAYOUT_TRANSFER_DST);
    VkClearColorValue zero{};
    VkImageSubresourceRange colour = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    p_vkCmdClearColorImage(cb, s_raw_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &colour);
    img_to(cb, s_raw_img, &s_raw_layout, VKR_LAYOUT_SHADER_READ);
    ds_barrier(cb, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
               VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_ACCESS_TRANSFER_WRITE_BIT);
    // Stencil 0 stands for a pixel without the mask bit, which agrees with the cleared VRAM image.
    VkClearDepthStencilValue ds_zero{0.0f, 0};
    VkImageSubresourceRange ds_range = {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
    p_vkCmdClearDepthStencilImage(cb, s_ds_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &ds_zero, 1, &ds_range);
    ds_barrier(cb, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
               VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT,
               VK_ACCESS_TRANSFER_WRITE_BIT,
               VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
    s_work_pending = 1;

    VkAttachmentDescription att[2]{};
    att[0].format = VK_FORMAT_R8G8B8A8_UNORM;
    att[0].samples = VK_SAMPLE_COUNT_1_BIT;
    // Each pass continues on the picture left by the last one, so colour is loaded and stored,
    // never cleared.
    att[0].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    att[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    att[0].initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    att[0].finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    att[1].format = s_ds_format;
    att[1].samples = VK_SAMPLE_COUNT_1_BIT;
    // Depth values do not outlive a pass, but the stencil does: it holds the mask bit of every
    // VRAM pixel and must be carried from pass to pass.
    att[1].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att[1].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    att[1].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    att[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Initial and final layouts are equal, so the render pass changes none itself. The images must
    // already be in these layouts when a pass begins, which for colour is done by img_to.
    att[1].initialLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    att[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    VkAttachmentReference colour_ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkAttachmentReference ds_ref{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &colour_ref;
    sub.pDepthStencilAttachment = &ds_ref;
    VkRenderPassCreateInfo rp{};
    rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    rp.attachmentCount = 2;
    rp.pAttachments = att;
    rp.subpassCount = 1;
    rp.pSubpasses = &sub;
    if (p_vkCreateRenderPass(s_dev, &rp, nullptr, &s_rpass) != VK_SUCCESS) {
        s_rpass = VK_NULL_HANDLE;
        report("render pass failed");
        return 0;
    }
    VkImageView views[2] = {s_vram_view, s_ds_view};
    VkFramebufferCreateInfo fb{};
    fb.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    fb.renderPass = s_rpass;
    fb.attachmentCount = 2;
    fb.pAttachments = views;
    fb.width = 1024 * S;
    fb.height = 512 * S;
    fb.layers = 1;
    if (p_vkCreateFramebuffer(s_dev, &fb, nullptr, &s_fbo) != VK_SUCCESS) {
        s_fbo = VK_NULL_HANDLE;
        report("framebuffer failed");
        return 0;
    }
    // Nearest filtering without mipmaps, so a sample returns one stored texel unmixed. The raw
    // image has an integer format, which Vulkan does not filter linearly in any case.
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = VK_FILTER_NEAREST;
    si.minFilter = VK_FILTER_NEAREST;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.maxLod = 0.0f;
    if (p_vkCreateSampler(s_dev, &si, nullptr, &s_samp) != VK_SUCCESS) {
        s_samp = VK_NULL_HANDLE;
        report("sampler failed");
        return 0;
    }

    const VkDescriptorSetLayoutBinding frag_sampler{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                                    VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    const VkDescriptorSetLayoutBinding pack_bindings[2] = {
        {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
    if (!(s_dsl_tex = make_set_layout(&frag_sampler, 1))) {
        report("dsl tex");
        return 0;
    }
    if (!(s_dsl_blit = make_set_layout(&frag_sampler, 1))) {
        report("dsl blit");
        return 0;
    }
    if (!(s_dsl_pack = make_set_layout(pack_bindings, 2))) {
        report("dsl pack");
        return 0;
    }
    // One sampler each for the texture set and the pack set plus one for every blit set; the
    // single storage image is the pack shader's output. Adding a set elsewhere means raising these
    // numbers and maxSets.
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2 + kBlitSets},
                                           {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1}};
    VkDescriptorPoolCreateInfo dp{};
    dp.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    dp.maxSets = 2 + kBlitSets;
    dp.poolSizeCount = 2;
    dp.pPoolSizes = sizes;
    if (p_vkCreateDescriptorPool(s_dev, &dp, nullptr, &s_dpool) != VK_SUCCESS) {
        s_dpool = VK_NULL_HANDLE;
        report("desc pool");
        return 0;
    }
    // The order here fixes which handle comes back where: texture set first, pack set second.
    VkDescriptorSetLayout two[2] = {s_dsl_tex, s_dsl_pack};
    VkDescriptorSet two_sets[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    VkDescriptorSetAllocateInfo da{};
    da.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    da.descriptorPool = s_dpool;
    da.descriptorSetCount = 2;
    da.pSetLayouts = two;
    if (p_vkAllocateDescriptorSets(s_dev, &da, two_sets) != VK_SUCCESS) {
        report("desc set alloc");
        return 0;
    }
    s_ds_tex = two_sets[0];
    s_ds_pack = two_sets[1];
    // The allocation wants one layout per set, even though all of them are the same.
    VkDescriptorSetLayout blit_layouts[kBlitSets];
    for (VkDescriptorSetLayout& l : blit_layouts)
        l = s_dsl_blit;
    da.descriptorSetCount = kBlitSets;
    da.pSetLayouts = blit_layouts;
    if (p_vkAllocateDescriptorSets(s_dev, &da, s_ds_blit_ring) != VK_SUCCESS) {
        for (VkDescriptorSet& s : s_ds_blit_ring)
            s = VK_NULL_HANDLE;
        report("blit set alloc");
        return 0;
    }
    // The layouts written here must be those the images are in when a shader runs. pack_flush
    // therefore moves the raw image to the general layout for writing and back to shader-read
    // afterwards. The blit sets get no image here; they are handed out by view in blit_set_take.
    const VkDescriptorImageInfo raw_sampled{s_samp, s_raw_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    const VkDescriptorImageInfo vram_sampled{s_samp, s_vram_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    const VkDescriptorImageInfo raw_storage{VK_NULL_HANDLE, s_raw_view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet w[3]{};
    for (VkWriteDescriptorSet& x : w) {
        x.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        x.descriptorCount = 1;
    }
    w[0].dstSet = s_ds_tex;
    w[0].dstBinding = 0;
    w[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w[0].pImageInfo = &raw_sampled;
    w[1].dstSet = s_ds_pack;
    w[1].dstBinding = 0;
    w[1].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w[1].pImageInfo = &vram_sampled;
    w[2].dstSet = s_ds_pack;
    w[2].dstBinding = 1;
    w[2].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    w[2].pImageInfo = &raw_storage;
    p_vkUpdateDescriptorSets(s_dev, 3, w, 0, nullptr);

    const VkShaderStageFlags vf = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    // The sizes must match the blocks that are pushed: 48 bytes for BlitPush, and 12 for the three
    // integers pack_flush sends. The stages given with each push have to agree with the ones
    // declared here as well.
    if (!(s_pl_geo = make_pipeline_layout(VK_NULL_HANDLE, VK_SHADER_STAGE_VERTEX_BIT, 12))) {
        report("pl geo");
        return 0;
    }
    if (!(s_pl_tex = make_pipeline_layout(s_dsl_tex, vf, 48))) {
        report("pl tex");
        return 0;
    }
    if (!(s_pl_blit = make_pipeline_layout(s_dsl_blit, vf, 48))) {
        report("pl blit");
        return 0;
    }
    if (!(s_pl_pack = make_pipeline_layout(s_dsl_pack, VK_SHADER_STAGE_COMPUTE_BIT, 12))) {
        report("pl pack");
        return 0;
    }

    // The graphics modules are kept, as get_pipeline supplies pipelines during drawing. All six
    // are made before the check, and the null ones among them are skipped at teardown.
    s_mod_geo_v = make_module(spv_geo_vert, spv_geo_vert_size);
    s_mod_geo_f = make_module(spv_geo_frag, spv_geo_frag_size);
    s_mod_tex_v = make_module(spv_geo_tex_vert, spv_geo_tex_vert_size);
    s_mod_tex_f = make_module(spv_geo_tex_frag, spv_geo_tex_frag_size);
    s_mod_blit_v = make_module(spv_blit_vert, spv_blit_vert_size);
    s_mod_blit_f = make_module(spv_blit_frag, spv_blit_frag_size);
    if (!s_mod_geo_v || !s_mod_geo_f || !s_mod_tex_v || !s_mod_tex_f || !s_mod_blit_v || !s_mod_blit_f) {
        report("shader module failed");
        return 0;
    }
    const VkShaderModule pack_mod = make_module(spv_pack_comp, spv_pack_comp_size);
    if (!pack_mod) {
        report("pack module failed");
        return 0;
    }
    VkComputePipelineCreateInfo cp{};
    cp.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    cp.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    cp.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cp.stage.module = pack_mod;
    cp.stage.pName = "main";
    cp.layout = s_pl_pack;
    const VkResult pr = p_vkCreateComputePipelines(s_dev, VK_NULL_HANDLE, 1, &cp, nullptr, &s_pipe_pack);
    // A pipeline does not need its module once it is built, so this one goes at once, whether the
    // build succeeded or not.
    p_vkDestroyShaderModule(s_dev, pack_mod, nullptr);
    if (pr != VK_SUCCESS) {
        s_pipe_pack = VK_NULL_HANDLE;
        report("pack pipeline failed");
        return 0;
    }

    // Both vertex buffers stay mapped for the life of the context, so batches are written straight
    // into them.
    if (!create_buffer_mapped((VkDeviceSize)kVbufVertices * kVbufStride, &s_vbuf, &s_vbuf_mem, &s_vmap) ||
        !create_buffer_mapped((VkDeviceSize)kTbufVertices * kTbufStride, &s_tbuf, &s_tbuf_mem, &s_tmap))
        return 0;

    // Submits the clears recorded so far and waits, so that a device which cannot execute work
    // makes init fail instead of the first frame.
    if (!vk_gpu_sync_internal())
        return 0;
    // Must come before the upload, since flush_cpu_upload does nothing while s_ready is zero. If
    // no CPU VRAM has been set yet, the full rectangle simply stays queued.
    s_ready = 1;
    up_add(0, 0, 1023, 511);
    flush_cpu_upload();
    return 1;
}

/* Everything after the render targets, in reverse order of creation. */
void destroy_device_objects(void)
{
    // Runs before the other objects go and takes every cached buffer, in use or not. The caller
    // must already have waited for the GPU.
    for (int32_t i = 0; i < kStagingSlots; i++) {
        StagingEntry& e = s_staging_cache[i];
        if (e.buf || e.mem)
            destroy_buffer(e.buf, e.mem, e.map != nullptr);
        e = StagingEntry{};
    }
    wide_free_all();
    pipelines_destroy();
    for (VkShaderModule* m : {&s_mod_geo_v, &s_mod_geo_f, &s_mod_tex_v, &s_mod_tex_f, &s_mod_blit_v, &s_mod_blit_f}) {
        if (*m)
            p_vkDestroyShaderModule(s_dev, *m, nullptr);
        *m = VK_NULL_HANDLE;
    }
    for (VkPipelineLayout* l : {&s_pl_geo, &s_pl_tex, &s_pl_blit, &s_pl_pack}) {
        if (*l)
            p_vkDestroyPipelineLayout(s_dev, *l, nullptr);
        *l = VK_NULL_HANDLE;
    }
    // Destroying the pool frees every set allocated from it, so the set handles are only cleared.
    if (s_dpool)
        p_vkDestroyDescriptorPool(s_dev, s_dpool, nullptr);
    s_dpool = VK_NULL_HANDLE;
    s_ds_tex = s_ds_pack = VK_NULL_HANDLE;
    for (VkDescriptorSet& s : s_ds_blit_ring)
        s = VK_NULL_HANDLE;
    for (VkDescriptorSetLayout* l : {&s_dsl_tex, &s_dsl_blit, &s_dsl_pack}) {
        if (*l)
            p_vkDestroyDescriptorSetLayout(s_dev, *l, nullptr);
        *l = VK_NULL_HANDLE;
    }
    if (s_samp)
        p_vkDestroySampler(s_dev, s_samp, nullptr);
    // The framebuffer goes before the render pass and the image views it was made from, and
    // further down the views go before their images.
    if (s_fbo)
        p_vkDestroyFramebuffer(s_dev, s_fbo, nullptr);
    if (s_rpass)
        p_vkDestroyRenderPass(s_dev, s_rpass, nullptr);
    s_samp = VK_NULL_HANDLE;
    s_fbo = VK_NULL_HANDLE;
    s_rpass = VK_NULL_HANDLE;
    for (VkImageView* v : {&s_vram_view, &s_raw_view, &s_ds_view, &s_scratch_view, &s_up_view}) {
        if (*v)
            p_vkDestroyImageView(s_dev, *v, nullptr);
        *v = VK_NULL_HANDLE;
    }
    destroy_buffer(s_vbuf, s_vbuf_mem, s_vmap != nullptr);
    destroy_buffer(s_tbuf, s_tbuf_mem, s_tmap != nullptr);
    s_vbuf = s_tbuf = VK_NULL_HANDLE;
    s_vbuf_mem = s_tbuf_mem = VK_NULL_HANDLE;
    s_vmap = s_tmap = nullptr;
    // The two arrays run in parallel: entry i of one is the memory behind entry i of the other.
    // Each image is destroyed before its memory is freed.
    VkImage* images[5] = {&s_vram_img, &s_raw_img, &s_ds_img, &s_scratch_img, &s_up_img};
    VkDeviceMemory* memories[5] = {&s_vram_mem, &s_raw_mem, &s_ds_mem, &s_scratch_mem, &s_up_mem};
    for (int i = 0; i < 5; i++) {
        if (*images[i])
            p_vkDestroyImage(s_dev, *images[i], nullptr);
        if (*memories[i])
            p_vkFreeMemory(s_dev, *memories[i], nullptr);
        *images[i] = VK_NULL_HANDLE;
        *memories[i] = VK_NULL_HANDLE;
    }
    for (int i = 0; i < 2; i++) {
        if (s_sem_acquire[i])
            p_vkDestroySemaphore(s_dev, s_sem_acquire[i], nullptr);
        if (s_sem_render[i])
            p_vkDestroySemaphore(s_dev, s_sem_render[i], nullptr);
        if (s_fence[i])
            p_vkDestroyFence(s_dev, s_fence[i], nullptr);
        s_sem_acquire[i] = s_sem_render[i] = VK_NULL_HANDLE;
        s_fence[i] = VK_NULL_HANDLE;
    }
    // The swapchain has to go while the device still exists, and before shutdown destroys the
    // surface it was made for.
    destroy_swapchain();
    // The command buffers are freed along with their pools.
    if (s_work_pool)
        p_vkDestroyCommandPool(s_dev, s_work_pool, nullptr);
    if (s_cmd_pool)
        p_vkDestroyCommandPool(s_dev, s_cmd_pool, nullptr);
    s_work_pool = s_cmd_pool = VK_NULL_HANDLE;
    s_work_cb = s_work_buf = VK_NULL_HANDLE;
    s_cmd[0] = s_cmd[1] = VK_NULL_HANDLE;
}

} // namespace

namespace vkr {

void report(const char* reason)
{
    std::printf("kestrovan: vulkan: %s\n", reason);
    std::fflush(stdout);
}

// Turns a Vulkan result into 1 or 0. Only a lost device has a further effect, the switch to
// software; after other errors the caller decides what to do.
int32_t check_result(VkResult r)
{
    if (r == VK_SUCCESS)
        return 1;
    if (r == VK_ERROR_DEVICE_LOST)
        device_lost();
    return 0;
}

// Ends all use of the GPU and hands drawing to the software renderer. It acts once, so several
// failing calls in a row do no harm. s_dev is kept, because shutdown still has to destroy the
// objects made from it, and staging buffers on the pending list wait there too.
void device_lost(void)
{
    if (s_dev_lost)
        return;
    s_dev_lost = 1;
    report("device lost \xE2\x80\x94 continuing on the software renderer");
    s_ctx_ok = 0;
    s_ready = 0;
    // The open recording is dropped unsubmitted and batched vertices are discarded, as no queue is
    // left to run them.
    s_work_cb = VK_NULL_HANDLE;
    s_work_pending = 0;
    s_vcount = s_tcount = 0;
    upload_queue_clear(&s_up);
    s_pack_dirty.used = 0;
    /* Whatever the GPU drew since the last read-back is gone; the CPU VRAM
     * holds every CPU write and the software rasterizer, fed the same state
     * all along, draws from here on. */
    s_gpu_dirty = 0;
    // Another backend may be active at this moment; the selection is changed only when it is this
    // one.
    if (gr_active_table() == &VK_BACKEND)
        gr_set_backend(GR_BACKEND_SOFTWARE);
}

// Chooses the device and its queue family and reads the memory types that find_memory_type
// searches. The surface must exist already, because presentation support is asked for that
// surface.
int32_t pick_device(void)
{
    VkPhysicalDevice devices[8];
    uint32_t n = 0;
    if (p_vkEnumeratePhysicalDevices(s_instance, &n, nullptr) < 0)
        n = 0;
    // At most eight devices are looked at. With more, the second call returns VK_INCOMPLETE, which
    // is positive; only negative results are errors, hence the comparison with zero.
    if (n > 8)
        n = 8;
    if (n > 0 && p_vkEnumeratePhysicalDevices(s_instance, &n, devices) < 0)
        n = 0;
    if (n == 0) {
        report("no Vulkan physical devices");
        return 0;
    }
    int32_t best = -1, best_score = 0;
    uint32_t best_family = 0;
    VkPhysicalDeviceProperties best_props{};
    for (uint32_t i = 0; i < n; i++) {
        VkPhysicalDeviceProperties props{};
        p_vkGetPhysicalDeviceProperties(devices[i], &props);
        VkQueueFamilyProperties families[16];
        uint32_t nf = 0;
        p_vkGetPhysicalDeviceQueueFamilyProperties(devices[i], &nf, nullptr);
        if (nf > 16)
            nf = 16;
        if (nf > 0)
            p_vkGetPhysicalDeviceQueueFamilyProperties(devices[i], &nf, families);
        int32_t family = -1;
        // Stops at the first family that can both draw and present to the surface. A device
        // without one is passed over, however fast it may be.
        for (uint32_t f = 0; f < nf && family < 0; f++) {
            if (!(families[f].queueFlags & VK_QUEUE_GRAPHICS_BIT))
                continue;
            VkBool32 present = VK_FALSE;
            if (p_vkGetPhysicalDeviceSurfaceSupportKHR(devices[i], f, s_surface, &present) == VK_SUCCESS && present)
                family = (int32_t)f;
        }
        if (family < 0)
            continue;
        const int32_t score = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU ? 2 : 1;
        // Strictly greater, so the earlier device wins a tie: integrated, discrete, discrete
        // scores 1, 2, 2 and picks the second.
        if (score > best_score) {
            best = (int32_t)i;
            best_score = score;
            best_family = (uint32_t)family;
            best_props = props;
        }
    }
    if (best < 0) {
        report("no graphics+present queue family");
        return 0;
    }
    s_phys = devices[best];
    s_qfam = best_family;
    p_vkGetPhysicalDeviceMemoryProperties(s_phys, &s_memprops);
    std::printf("kestrovan: vulkan: device = %s\n", best_props.deviceName);
    std::fflush(stdout);
    return 1;
}

// Prefers 8-bit BGRA without sRGB conversion, so colours reach the screen as stored. It falls back
// on the first entry, so n must be at least 1; create_swapchain makes sure of that.
VkSurfaceFormatKHR choose_surface_format(const VkSurfaceFormatKHR* formats, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        if (formats[i].format == VK_FORMAT_B8G8R8A8_UNORM && formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
            return formats[i];
    return formats[0];
}

// FIFO is the one mode every Vulkan surface must offer, so it is returned without a search. An
// empty list therefore gives FIFO as well.
VkPresentModeKHR choose_present_mode(const VkPresentModeKHR* modes, uint32_t n, int32_t requested)
{
    const VkPresentModeKHR want = requested != 0 ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_IMMEDIATE_KHR;
    for (uint32_t i = 0; i < n; i++)
        if (modes[i] == want)
            return want;
    return VK_PRESENT_MODE_FIFO_KHR;
}

VkExtent2D choose_extent(const VkSurfaceCapabilitiesKHR& caps, int32_t window_w, int32_t window_h)
{
    VkExtent2D e = caps.currentExtent;
    // This value means that the surface leaves the size to the swapchain, so the window's pixel
    // size is used. It is then clamped to the surface limits: a width of 5000 with a maximum of
    // 4096 becomes 4096.
    if (e.width == 0xFFFFFFFFu) {
        e.width = window_w > 0 ? (uint32_t)window_w : 0u;
        e.height = window_h > 0 ? (uint32_t)window_h : 0u;
    }
    /* A minimised window has no area: no swapchain until it has one. */
    if (e.width == 0 || e.height == 0 || caps.maxImageExtent.width == 0 || caps.maxImageExtent.height == 0)
        return VkExtent2D{0, 0};
    if (e.width < caps.minImageExtent.width)
        e.width = caps.minImageExtent.width;
    if (e.width > caps.maxImageExtent.width)
        e.width = caps.maxImageExtent.width;
    if (e.height < caps.minImageExtent.height)
        e.height = caps.minImageExtent.height;
    if (e.height > caps.maxImageExtent.height)
        e.height = caps.maxImageExtent.height;
    return e;
}

// Makes a swapchain for the current window size. A window without area counts as success but
// leaves s_swapchain null, so success alone does not mean there is something to present to. An
// earlier swapchain must be destroyed first, as its handle is overwritten here.
int32_t create_swapchain(void)
{
    VkSurfaceCapabilitiesKHR caps{};
    p_vkGetPhysicalDeviceSurfaceCapabilitiesKHR(s_phys, s_surface, &caps);
    VkSurfaceFormatKHR formats[16];
    uint32_t nf = 0;
    p_vkGetPhysicalDeviceSurfaceFormatsKHR(s_phys, s_surface, &nf, nullptr);
    if (nf > 16)
        nf = 16;
    // More than 16 formats give VK_INCOMPLETE, which is positive and leaves the first 16 usable.
    // Only a negative result empties the list.
    if (nf > 0 && p_vkGetPhysicalDeviceSurfaceFormatsKHR(s_phys, s_surface, &nf, formats) < 0)
        nf = 0;
    if (nf == 0) {
        report("vkCreateSwapchainKHR failed (the surface reports no formats)");
        return 0;
    }
    s_sc_format = choose_surface_format(formats, nf);

    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(s_win, &w, &h);
    s_sc_extent = choose_extent(caps, w, h);
    if (s_sc_extent.width == 0) {
        s_swapchain = VK_NULL_HANDLE;
        s_sc_count = 0;
        return 1;
    }
    // One image more than the minimum, so that acquiring one need not wait on the presentation
    // engine. A maximum of 0 means no limit: minimum 2 gives 3, but with a maximum of 2 it stays
    // 2.
    uint32_t count = caps.minImageCount + 1;
    if (caps.maxImageCount != 0 && count > caps.maxImageCount)
        count = caps.maxImageCount;

    VkPresentModeKHR modes[8];
    uint32_t nm = 0;
    p_vkGetPhysicalDeviceSurfacePresentModesKHR(s_phys, s_surface, &nm, nullptr);
    if (nm > 8)
        nm = 8;
    // A failed query is no reason to give up; the empty list makes choose_present_mode return
    // FIFO.
    if (nm > 0 && p_vkGetPhysicalDeviceSurfacePresentModesKHR(s_phys, s_surface, &nm, modes) < 0)
        nm = 0;

    VkSwapchainCreateInfoKHR ci{};
    ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    ci.surface = s_surface;
    ci.minImageCount = count;
    ci.imageFormat = s_sc_format.format;
    ci.imageColorSpace = s_sc_format.colorSpace;
    ci.imageExtent = s_sc_extent;
    ci.imageArrayLayers = 1;
    ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Keeping the surface's current transform asks the presentation engine for no extra rotation.
    ci.preTransform = caps.currentTransform;
    ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    ci.presentMode = choose_present_mode(modes, nm, s_present_mode_req);
    ci.clipped = VK_TRUE;
    if (p_vkCreateSwapchainKHR(s_dev, &ci, nullptr, &s_swapchain) != VK_SUCCESS) {
        s_swapchain = VK_NULL_HANDLE;
        report("vkCreateSwapchainKHR failed");
        return 0;
    }
    /* The driver may make more images than asked for; an acquired index can
     * name any of them. */
    uint32_t n = 0;
    p_vkGetSwapchainImagesKHR(s_dev, s_swapchain, &n, nullptr);
    // Releases the array of an earlier swapchain before a new one is allocated, as the image count
    // may differ.
    std::free(s_sc_images);
    s_sc_images = n ? (VkImage*)std::calloc(n, sizeof(VkImage)) : nullptr;
    if (n && (!s_sc_images || p_vkGetSwapchainImagesKHR(s_dev, s_swapchain, &n, s_sc_images) < 0)) {
        report("vkCreateSwapchainKHR failed");
        destroy_swapchain();
        return 0;
    }
    s_sc_count = n;
    return 1;
}

// Can be called with no swapchain, since both the null handle and the null array are accepted. No
// submitted work may still use the images.
void destroy_swapchain(void)
{
    if (s_swapchain)
        p_vkDestroySwapchainKHR(s_dev, s_swapchain, nullptr);
    s_swapchain = VK_NULL_HANDLE;
    std::free(s_sc_images);
    s_sc_images = nullptr;
    s_sc_count = 0;
}

// Creates a single-level 2D image in device-local memory and, when a view pointer is given, a view
// on it. A failure after the image exists leaves the image, and perhaps its memory, in the output
// handles for the caller to destroy. The layout starts undefined, so the first transition may
// discard the contents.
int32_t make_image(VkFormat format, uint32_t width, uint32_t height, VkImageUsageFlags usage,
                   VkImageAspectFlags aspect, VkImage* image, VkDeviceMemory* memory, VkImageView* view)
{
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {width, height, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (p_vkCreateImage(s_dev, &ci, nullptr, image) != VK_SUCCESS) {
        *image = VK_NULL_HANDLE;
        report("image create failed");
        return 0;
    }
    VkMemoryRequirements req{};
    p_vkGetImageMemoryRequirements(s_dev, *image, &req);
    const int32_t type = find_memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = (uint32_t)type;
    // The type is tested first, so a result of -1, cast to a huge index above, never reaches the
    // allocation.
    if (type < 0 || p_vkAllocateMemory(s_dev, &ai, nullptr, memory) != VK_SUCCESS) {
        *memory = VK_NULL_HANDLE;
        report("image memory alloc failed");
        return 0;
    }
    p_vkBindImageMemory(s_dev, *image, *memory, 0);
    if (!view)
        return 1;
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = *image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {aspect, 0, 1, 0, 1};
    if (p_vkCreateImageView(s_dev, &vi, nullptr, view) != VK_SUCCESS) {
        *view = VK_NULL_HANDLE;
        report("image view failed");
        return 0;
    }
    return 1;
}

/* A buffer in host-visible, host-coherent memory, mapped whole; `quiet`
 * leaves the failure unreported. */
static int32_t host_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer* buffer, VkDeviceMemory* memory,
                           void** mapping, int32_t quiet)
{
    *buffer = VK_NULL_HANDLE;
    *memory = VK_NULL_HANDLE;
    *mapping = nullptr;
    VkBufferCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    ci.size = size;
    ci.usage = usage;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (p_vkCreateBuffer(s_dev, &ci, nullptr, buffer) != VK_SUCCESS) {
        *buffer = VK_NULL_HANDLE;
        if (!quiet)
            report("vertex buffer failed");
        return 0;
    }
    VkMemoryRequirements req{};
    p_vkGetBufferMemoryRequirements(s_dev, *buffer, &req);
    // Coherent memory lets CPU writes reach the GPU, and GPU results reach the CPU, without
    // explicit flush or invalidate calls. Mapped pointers are used directly on the strength of
    // this.
    const int32_t type =
        find_memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = (uint32_t)type;
    if (type < 0 || p_vkAllocateMemory(s_dev, &ai, nullptr, memory) != VK_SUCCESS) {
        *memory = VK_NULL_HANDLE;
        if (!quiet)
            report("vertex buffer memory failed");
        // Unlike make_image, this function cleans up after itself: on failure all three outputs
        // are null and the caller has nothing to release.
        destroy_buffer(*buffer, VK_NULL_HANDLE, false);
        *buffer = VK_NULL_HANDLE;
        return 0;
    }
    p_vkBindBufferMemory(s_dev, *buffer, *memory, 0);
    if (p_vkMapMemory(s_dev, *memory, 0, VK_WHOLE_SIZE, 0, mapping) != VK_SUCCESS) {
        *mapping = nullptr;
        if (!quiet)
            report("vertex buffer memory failed");
        destroy_buffer(*buffer, *memory, false);
        *buffer = VK_NULL_HANDLE;
        *memory = VK_NULL_HANDLE;
        return 0;
    }
    return 1;
}

int32_t create_buffer_mapped(VkDeviceSize size, VkBuffer* buffer, VkDeviceMemory* memory, void** mapping)
{
    return host_buffer(size, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, buffer, memory, mapping, 0);
}

// Hands out a mapped buffer of at least the requested size, from the cache when possible. Of the
// free entries that are large enough the smallest is taken: with 64, 256 and 1024 KB free, a
// request for 100 KB gets the 256 KB one. Failure is silent, because callers keep their work
// queued and try again later.
int32_t make_staging(uint64_t size, VkBuffer* buffer, VkDeviceMemory* memory, void** mapping)
{
    int32_t best = -1;
    for (int32_t i = 0; i < kStagingSlots; i++) {
        const StagingEntry& e = s_staging_cache[i];
        if (!e.buf || e.in_use || e.size < size)
            continue;
        if (best < 0 || e.size < s_staging_cache[best].size)
            best = i;
    }
    if (best >= 0) {
        StagingEntry& e = s_staging_cache[best];
        e.in_use = 1;
        *buffer = e.buf;
        *memory = e.mem;
        *mapping = e.map;
        return 1;
    }
    if (!s_dev || !host_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, buffer,
                               memory, mapping, 1))
        return 0;
    s_perf_cur.alloc++;
    s_perf_cur.alloc_kb += (uint32_t)(size / 1024u);
    s_counters.staging_created++;
    // The new buffer takes the first empty slot, already marked in use. With no slot free it stays
    // outside the cache, and staging_release then destroys it instead of keeping it.
    for (StagingEntry& e : s_staging_cache)
        if (!e.buf) {
            e = StagingEntry{*buffer, *memory, size, *mapping, 1};
            break;
        }
    return 1;
}

// Call this only when the GPU no longer uses the buffer, since a cached one can be handed out
// again straight away. For buffers that recorded work refers to, pending_release_add postpones the
// call.
void staging_release(VkBuffer buffer, VkDeviceMemory memory)
{
    for (StagingEntry& e : s_staging_cache)
        if (e.buf && e.buf == buffer) {
            // Cached buffers stay allocated and mapped; only the mark is cleared.
            e.in_use = 0;
            return;
        }
    destroy_buffer(buffer, memory, true);
    s_counters.staging_destroyed++;
}

// Destroys the buffer for good even when it is cached, and empties its slot for another one. The
// GPU must have finished with it.
void staging_destroy(VkBuffer buffer, VkDeviceMemory memory)
{
    for (StagingEntry& e : s_staging_cache)
        if (e.buf && e.buf == buffer) {
            destroy_buffer(e.buf, e.mem, e.map != nullptr);
            e = StagingEntry{};
            s_counters.staging_destroyed++;
            return;
        }
    destroy_buffer(buffer, memory, true);
    s_counters.staging_destroyed++;
}

// Keeps a staging buffer alive until the next completed sync. When the list is full it syncs right
// here to empty it. That submits and closes the open recording, so a caller must not go on using a
// command buffer it fetched before this call.
void pending_release_add(VkBuffer buffer, VkDeviceMemory memory)
{
    if (s_pending_n >= kPendingMax)
        vk_gpu_sync_internal();
    if (s_pending_n >= kPendingMax) {
        /* Nothing is pending on a lost device any more. */
        staging_release(buffer, memory);
        return;
    }
    s_pending_buf[s_pending_n] = buffer;
    s_pending_mem[s_pending_n] = memory;
    s_pending_n++;
}

// Returns the command buffer that all recordings share, opening it when necessary. Work from
// different callers thus runs in the order it was recorded. Nothing is submitted here; that
// happens in vk_gpu_sync_internal. Null means that nothing can be recorded, and callers have to
// leave their state so that the work can be repeated.
VkCommandBuffer work_open(void)
{
    s_perf_cur.oneshot++;
    if (s_work_cb)
        return s_work_cb;
    if (!s_dev || s_dev_lost)
        return VK_NULL_HANDLE;
    /* One buffer serves every recording: the pool reset after each wait
     * returns it to the initial state. */
    if (!s_work_buf) {
        VkCommandBufferAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = s_work_pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        const VkResult r = p_vkAllocateCommandBuffers(s_dev, &ai, &s_work_buf);
        if (r != VK_SUCCESS) {
            // A failed allocation must leave no stale handle, or the next call would skip the
            // allocation and begin an invalid buffer.
            s_work_buf = VK_NULL_HANDLE;
            check_result(r);
            return VK_NULL_HANDLE;
        }
        s_counters.work_buffers_allocated++;
    }
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    const VkResult r = p_vkBeginCommandBuffer(s_work_buf, &bi);
    if (r != VK_SUCCESS) {
        check_result(r);
        return VK_NULL_HANDLE;
    }
    // Published only after the begin succeeded, so a non-null s_work_cb is always in the recording
    // state.
    s_work_cb = s_work_buf;
    return s_work_cb;
}

/* The GPU failed in a way the backend cannot recover from. */
static void gpu_work_failed(VkResult r)
{
    if (r != VK_ERROR_DEVICE_LOST) {
        char line[96];
        std::snprintf(line, sizeof line, "GPU work failed (VkResult %d)", (int)r);
        report(line);
    }
    device_lost();
}

// Submits the open recording, waits until the queue is empty, then recycles everything the GPU was
// using: command pool, staging buffers, blit sets and vertex space. It returns 0 when the device
// is lost or fails, and in that case recycles nothing. Any command buffer fetched earlier is
// invalid afterwards.
int32_t vk_gpu_sync_internal(void)
{
    s_perf_cur.sync++;
    if (!s_dev || s_dev_lost)
        return 0;
    if (s_work_cb) {
        const VkCommandBuffer cb = s_work_cb;
        // Cleared before the buffer is ended, so that whatever happens next, nobody records into a
        // closed buffer.
        s_work_cb = VK_NULL_HANDLE;
        VkResult r = p_vkEndCommandBuffer(cb);
        if (r == VK_SUCCESS) {
            VkSubmitInfo si{};
            si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
            si.commandBufferCount = 1;
            si.pCommandBuffers = &cb;
            // No fence is passed, because the wait below covers the whole queue.
            r = p_vkQueueSubmit(s_queue, 1, &si, VK_NULL_HANDLE);
            s_perf_cur.submit++;
        }
        if (r != VK_SUCCESS) {
            gpu_work_failed(r);
            return 0;
        }
        s_work_pending = 1;
    }
    if (s_work_pending) {
        const uint64_t t0 = SDL_GetPerformanceCounter();
        const VkResult r = p_vkQueueWaitIdle(s_queue);
        s_perf_cur.wait_us += (uint32_t)elapsed_us(t0);
        s_counters.queue_waits++;
        if (r != VK_SUCCESS) {
            gpu_work_failed(r);
            return 0;
        }
        // Allowed only now that no buffer of the pool is still executing. It also returns
        // s_work_buf to the state in which work_open can begin it again.
        p_vkResetCommandPool(s_dev, s_work_pool, VK_COMMAND_POOL_RESET_RELEASE_RESOURCES_BIT);
        s_work_pending = 0;
    }
    // The recordings that used these buffers have finished, so they can be reused. The blit ring
    // starts over for the same reason.
    for (int32_t i = 0; i < s_pending_n; i++)
        staging_release(s_pending_buf[i], s_pending_mem[i]);
    s_pending_n = 0;
    s_ds_blit_idx = 0;
    if (s_vmap && s_vbase != 0) {
        // Vertices not drawn yet move to the start of the buffer, as the earlier ones have been
        // consumed. With base 300 and count 6, vertices 300 to 305 become 0 to 5. The ranges can
        // overlap when many are waiting, hence memmove.
        std::memmove(s_vmap, (uint8_t*)s_vmap + (size_t)s_vbase * kVbufStride, (size_t)s_vcount * kVbufStride);
        s_vbase = 0;
    }
    if (s_tmap && s_tbase != 0) {
        std::memmove(s_tmap, (uint8_t*)s_tmap + (size_t)s_tbase * kTbufStride, (size_t)s_tcount * kTbufStride);
        s_tbase = 0;
    }
    return 1;
}

// Destroys the images of every wide slot and returns the slots to their empty state. The queue is
// waited for only if a slot really has an image, and not on a lost device, where nothing is
// running any more.
void wide_free_all(void)
{
    int32_t any = 0;
    for (const WideSlot& w : s_wide)
        any |= w.img != VK_NULL_HANDLE;
    if (any && s_queue && !s_dev_lost)
        p_vkQueueWaitIdle(s_queue);
    for (WideSlot& w : s_wide) {
        if (s_dev) {
            // The framebuffer refers to both views, so it goes first; each view then goes before
            // its image, and each image before its memory.
            if (w.fbo)
                p_vkDestroyFramebuffer(s_dev, w.fbo, nullptr);
            if (w.view)
                p_vkDestroyImageView(s_dev, w.view, nullptr);
            if (w.img)
                p_vkDestroyImage(s_dev, w.img, nullptr);
            if (w.mem)
                p_vkFreeMemory(s_dev, w.mem, nullptr);
            if (w.ds_view)
                p_vkDestroyImageView(s_dev, w.ds_view, nullptr);
            if (w.ds_img)
                p_vkDestroyImage(s_dev, w.ds_img, nullptr);
            if (w.ds_mem)
                p_vkFreeMemory(s_dev, w.ds_mem, nullptr);
        }
        std::memset(&w, 0, sizeof w);
        w.layout = VKR_LAYOUT_UNDEFINED;
        w.base = -1;
    }
    s_wide_cur = -1;
}

} // namespace vkr

// Builds the whole context in the order Vulkan demands: library, instance, surface, device,
// swapchain, VRAM image, then the render targets. A failed step reports its reason and returns 0.
// What was built by then stays in the globals, where vk_renderer_shutdown looks for it.
int32_t vk_renderer_init_context(SDL_Window* window)
{
    // All three resets come before anything is created, because they drop handles without
    // destroying them.
    state_reset();
    coherence_reset();
    draw_state_reset();
    s_win = window;

    if (!SDL_Vulkan_LoadLibrary(nullptr)) {
        report("SDL_Vulkan_LoadLibrary failed (no Vulkan ICD?)");
        return 0;
    }
    s_lib_loaded = 1;
    p_vkGetInstanceProcAddr = (PFN_vkGetInstanceProcAddr)filtered(
        "vkGetInstanceProcAddr", (PFN_vkVoidFunction)SDL_Vulkan_GetVkGetInstanceProcAddr());
    if (!p_vkGetInstanceProcAddr) {
        report("no vkGetInstanceProcAddr from SDL");
        return 0;
    }
    if (!load_global_entry_points())
        return 0;

    uint32_t n_ext = 0;
    char const* const* ext = SDL_Vulkan_GetInstanceExtensions(&n_ext);
    if (!ext) {
        report("SDL_Vulkan_GetInstanceExtensions failed");
        return 0;
    }
    if (n_ext > 16)
        n_ext = 16;
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "kestrovan";
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = n_ext;
    ici.ppEnabledExtensionNames = ext;
    if (p_vkCreateInstance(&ici, nullptr, &s_instance) != VK_SUCCESS) {
        s_instance = VK_NULL_HANDLE;
        report("vkCreateInstance failed");
        return 0;
    }
    if (!load_instance_entry_points())
        return 0;
    // The surface comes before the choice of device, which depends on what can present to it.
    if (!SDL_Vulkan_CreateSurface(window, s_instance, nullptr, &s_surface)) {
        s_surface = VK_NULL_HANDLE;
        report("SDL_Vulkan_CreateSurface failed");
        return 0;
    }
    if (!pick_device())
        return 0;

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = s_qfam;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    const char* const dev_ext[1] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    VkPhysicalDeviceFeatures features{};
    // The pack shader writes a 16-bit integer storage image, a format that Vulkan offers to
    // shaders only with this feature enabled.
    features.shaderStorageImageExtendedFormats = VK_TRUE;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = 1;
    dci.ppEnabledExtensionNames = dev_ext;
    dci.pEnabledFeatures = &features;
    if (p_vkCreateDevice(s_phys, &dci, nullptr, &s_dev) != VK_SUCCESS) {
        s_dev = VK_NULL_HANDLE;
        report("vkCreateDevice failed");
        return 0;
    }
    if (!load_device_entry_points())
        return 0;
    // Queue 0 is the only one requested above. Drawing, transfers and presentation all go through
    // it, so waiting for it waits for everything.
    p_vkGetDeviceQueue(s_dev, s_qfam, 0, &s_queue);

    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets the two frame buffers be reset one at a time, while the work pool below is only ever
    // reset whole.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = s_qfam;
    if (p_vkCreateCommandPool(s_dev, &pci, nullptr, &s_cmd_pool) != VK_SUCCESS) {
        s_cmd_pool = VK_NULL_HANDLE;
        report("vkCreateCommandPool failed");
        return 0;
    }
    pci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    if (p_vkCreateCommandPool(s_dev, &pci, nullptr, &s_work_pool) != VK_SUCCESS) {
        s_work_pool = VK_NULL_HANDLE;
        report("vkCreateCommandPool(work) failed");
        return 0;
    }
    if (!create_swapchain())
        return 0;
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = s_cmd_pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 2;
    if (p_vkAllocateCommandBuffers(s_dev, &cai, s_cmd) != VK_SUCCESS) {
        s_cmd[0] = s_cmd[1] = VK_NULL_HANDLE;
        report("vkAllocateCommandBuffers failed");
        return 0;
    }
    VkSemaphoreCreateInfo sci{};
    sci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkFenceCreateInfo fci{};
    fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    // Created signalled, so that the first wait on each fence returns instead of blocking for a
    // frame that was never submitted.
    fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    for (int i = 0; i < 2; i++) {
        if (p_vkCreateSemaphore(s_dev, &sci, nullptr, &s_sem_acquire[i]) != VK_SUCCESS ||
            p_vkCreateSemaphore(s_dev, &sci, nullptr, &s_sem_render[i]) != VK_SUCCESS ||
            p_vkCreateFence(s_dev, &fci, nullptr, &s_fence[i]) != VK_SUCCESS) {
            report("sync object creation failed");
            return 0;
        }
    }

    const uint32_t S = (uint32_t)s_scale;
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.extent = {1024 * S, 512 * S, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    // The VRAM image is drawn to, sampled by the pack shader, cleared, and read as the source of
    // copies. Each of these uses must be declared when it is created.
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Its view is not made here but in create_render_targets, together with the other views the
    // framebuffer needs.
    if (p_vkCreateImage(s_dev, &ci, nullptr, &s_vram_img) != VK_SUCCESS) {
        s_vram_img = VK_NULL_HANDLE;
        report("vram image create failed");
        return 0;
    }
    VkMemoryRequirements req{};
    p_vkGetImageMemoryRequirements(s_dev, s_vram_img, &req);
    const int32_t type = find_memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type < 0) {
        report("no device-local memory");
        return 0;
    }
    VkMemoryAllocateInfo mai{};
    mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = (uint32_t)type;
    if (p_vkAllocateMemory(s_dev, &mai, nullptr, &s_vram_mem) != VK_SUCCESS) {
        s_vram_mem = VK_NULL_HANDLE;
        report("vram memory alloc failed");
        return 0;
    }
    p_vkBindImageMemory(s_dev, s_vram_img, s_vram_mem, 0);

    // Only recorded at this point; the sync near the end of create_render_targets submits it. The
    // image is left in the transfer-source layout, in which uploads and copies leave it too.
    const VkCommandBuffer cb = work_open();
    if (!cb) {
        report("vkAllocateCommandBuffers failed");
        return 0;
    }
    img_to(cb, s_vram_img, &s_vram_layout, VKR_LAYOUT_TRANSFER_DST);
    VkClearColorValue zero{};
    VkImageSubresourceRange colour = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    p_vkCmdClearColorImage(cb, s_vram_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &colour);
    img_to(cb, s_vram_img, &s_vram_layout, VKR_LAYOUT_TRANSFER_SRC);
    s_work_pending = 1;

    if (!create_render_targets())
        return 0;
    // Set last. Until then the transfer, fill and copy hooks do not touch the GPU, though the
    // software side still carries out transfers and fills.
    s_ctx_ok = 1;
    report("instance/device/swapchain/VRAM + raw mirror/pipelines ready");
    return 1;
}

// Takes the context down in reverse: device objects, device, surface, instance, library. Each
// handle is cleared once it is destroyed, so a second call finds nothing left to do.
void vk_renderer_shutdown(void)
{
    if (s_dev) {
        /* A lost device answers at once; either way nothing submitted is
         * still running when the objects go. */
        p_vkDeviceWaitIdle(s_dev);
        // Returns the pending staging buffers to the cache, where destroy_device_objects picks
        // them up. On a lost device it stops early, so the loop below does that part.
        vk_gpu_sync_internal();
        /* The device is idle (or gone): nothing reads these any more. */
        for (int32_t i = 0; i < s_pending_n; i++)
            staging_release(s_pending_buf[i], s_pending_mem[i]);
        s_pending_n = 0;
        present_release();
        destroy_device_objects();
        p_vkDestroyDevice(s_dev, nullptr);
        s_dev = VK_NULL_HANDLE;
        s_queue = VK_NULL_HANDLE;
    }
    // The function pointer is tested too, because init can fail after the instance was made but
    // before its entry points were loaded.
    if (s_surface && p_vkDestroySurfaceKHR)
        p_vkDestroySurfaceKHR(s_instance, s_surface, nullptr);
    s_surface = VK_NULL_HANDLE;
    if (s_instance && p_vkDestroyInstance)
        p_vkDestroyInstance(s_instance, nullptr);
    s_instance = VK_NULL_HANDLE;
    s_ctx_ok = 0;
    /* Nothing may record into destroyed objects. */
    s_ready = 0;
    if (s_lib_loaded) {
        SDL_Vulkan_UnloadLibrary();
        s_lib_loaded = 0;
    }
}

// Only stores the wish; the running swapchain keeps its mode until another one is created.
void vk_renderer_set_present_mode(int32_t mode) { s_present_mode_req = mode; }

int32_t vk_renderer_device_lost(void) { return s_dev_lost; }

// Has to be set before init, because the entry points are looked up and filtered there.
void vk_renderer_test_set_proc_filter(VkProcFilter filter) { s_filter = filter; }

// The counters are not cleared with the rest of the state, so they add up across contexts.
void vk_renderer_counters(VkRendererCounters* out) { *out = s_counters; }

/* The table's state setters. The software rasterizer is kept in the same
 * state, so it can take over on the same VRAM when the device is lost. */

void vkb_init(uint16_t* vram)
{
    s_vram = vram;
    sw_renderer_init(vram);
    // Applied again after the software renderer's init, so that a filter chosen earlier holds on
    // both sides.
    sw_set_texture_filter(s_texfilter);
}

void vkb_set_scale(int32_t scale)
{
    // Values outside 1 to 4 are ignored and the old scale stays. At 4 the VRAM image measures 4096
    // by 2048.
    if (scale >= 1 && scale <= 4)
        s_scale = scale;
}

int32_t vkb_scale(void) { return s_scale; }

void vkb_set_texture_filter(int32_t on)
{
    s_texfilter = on != 0;
    sw_set_texture_filter(on);
}

int32_t vkb_texture_filter(void) { return s_texfilter; }

void vkb_set_semi_transparency(int32_t enabled, int32_t mode)
{
    s_semi_en = enabled != 0;
    // Only the low two bits count, so mode 5 acts as mode 1 here; the software side gets the value
    // as it came.
    s_semi_mode = mode & 3;
    sw_set_semi_transparency(enabled, mode);
}

void vkb_set_mask_bits(int32_t set, int32_t check)
{
    s_mask_set = set != 0;
    s_mask_check = check != 0;
    sw_set_mask_bits(set, check);
}

void vkb_set_texture_window(uint32_t word)
{
    // Four five-bit fields, lowest first: mask x, mask y, offset x, offset y. The word 2083 is 3 +
    // 32 + 2048 and gives mask x 3, mask y 1, offset x 2 and offset y 0.
    s_tw_mask_x = (int32_t)(word & 31u);
    s_tw_mask_y = (int32_t)((word >> 5) & 31u);
    s_tw_off_x = (int32_t)((word >> 10) & 31u);
    s_tw_off_y = (int32_t)((word >> 15) & 31u);
    sw_set_texture_window(word);
}

void vkb_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw)
{
    s_mod_r = r;
    s_mod_g = g;
    s_mod_b = b;
    s_mod_raw = raw != 0;
    sw_set_color_modulation(r, g, b, raw);
}

// The coordinates are 16.16 fixed point, so 98304 becomes 1.5. When valid is zero the old values
// stay in place and must not be read.
void vkb_set_precise_triangle(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    s_pc_valid = valid != 0;
    if (s_pc_valid) {
        s_pc_x[0] = (float)x0 / 65536.0f;
        s_pc_x[1] = (float)x1 / 65536.0f;
        s_pc_x[2] = (float)x2 / 65536.0f;
        s_pc_y[0] = (float)y0 / 65536.0f;
        s_pc_y[1] = (float)y1 / 65536.0f;
        s_pc_y[2] = (float)y2 / 65536.0f;
    }
    sw_set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}

void vkb_set_perspective_triangle(int32_t valid, float q0, float q1, float q2)
{
    // A zero, negative or NaN value in any corner makes the whole triangle unusable for
    // perspective. s_pq_set still records that values were given, so the two cases can be told
    // apart.
    s_pq_valid = valid != 0 && q0 > 0.0f && q1 > 0.0f && q2 > 0.0f;
    s_pq_set = valid != 0;
    s_pq[0] = q0;
    s_pq[1] = q1;
    s_pq[2] = q2;
    sw_set_perspective_triangle(valid, q0, q1, q2);
}

// Any of the pointers may be null when the caller does not need that edge.
void vkb_get_draw_area(int32_t* x1, int32_t* y1, int32_t* x2, int32_t* y2)
{
    if (x1)
        *x1 = s_da_x1;
    if (y1)
        *y1 = s_da_y1;
    if (x2)
        *x2 = s_da_x2;
    if (y2)
        *y2 = s_da_y2;
}

/* Coordinates arrive with the offset applied. */
void vkb_set_draw_offset(int32_t, int32_t) {}

// The entries are matched by position, so their order has to follow the fields of GrBackend
// exactly; two neighbours of the same type could be swapped without a compile error. The last
// entry is null, as this backend supplies no function for it.
const GrBackend VK_BACKEND = {
    "vulkan",
    vkb_init,
    vkb_set_scale,
    vkb_scale,
    vkb_set_texture_filter,
    vkb_texture_filter,
    vkb_set_semi_transparency,
    vkb_set_mask_bits,
    vkb_set_texture_window,
    vkb_set_color_modulation,
    vkb_set_precise_triangle,
    vkb_set_perspective_triangle,
    vkb_fill_rect,
    vkb_copy_rect,
    vkb_draw_flat_triangle,
    vkb_draw_gouraud_triangle,
    vkb_draw_textured_triangle,
    vkb_draw_shaded_textured_triangle,
    vkb_draw_flat_rect,
    vkb_draw_textured_rect,
    vkb_draw_textured_rect_scaled,
    vkb_draw_line,
    vkb_draw_shaded_line,
    vkb_render_display,
    vkb_render_display_hires,
    vkb_vram_write,
    vkb_vram_read,
    vkb_vram_transfer_in,
    vkb_vram_transfer_out,
    vkb_set_draw_area,
    vkb_get_draw_area,
    vkb_set_draw_offset,
    vkb_wide_configure,
    vkb_wide_set_target,
    vkb_wide_disable_target,
    vkb_wide_clear,
    vkb_wide_clear_margins,
    vkb_render_wide_display,
    nullptr,
};

const GrBackend* vk_backend_get(void) { return &VK_BACKEND; }
