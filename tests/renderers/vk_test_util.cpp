/*
 * Brings the Vulkan renderer up and down around a test and gives tests direct ways to draw with it
 * and read its image. start goes through start_capturing, which opens the window, selects the
 * Vulkan table and sets the scale before it builds the context; TearDown takes this apart and then
 * checks the validation reports. read_vram_image and draw_quad work on the renderer's own batch
 * and command state, so they need a built context.
 */
#include "vk_test_util.h"

#include <cstring>

#include "captured_output.h"
#include "gl_test_util.h"
#include "host/netplay.h"
#include "vulkan_env.h"
#include "xvfb_server.h"

namespace kvtest {

void VkTest::open_window(int w, int h)
{
    const std::string x = XvfbEnvironment::ensure();
    ASSERT_EQ(x, "") << "the X server for this test could not start";
    const std::string env = vulkan_env_prepare(true);
    ASSERT_EQ(env, "");
    std::string why;
    window_ = open_vulkan_test_window(w, h, &why);
    ASSERT_NE(window_, nullptr) << why;
    (void)validation_reports();
}

int32_t VkTest::start_capturing(std::string* out, int scale, int win_w, int win_h)
{
    open_window(win_w, win_h);
    // A failed assertion in open_window leaves only that function, so the null window is what
    // stops the set-up here.
    if (!window_)
        return 0;
    select_backend(GR_BACKEND_VULKAN);
    gpu_init();
    gr_set_scale(scale);
    kvtest::CapturedStdout captured_out;
    const int32_t ok = vk_renderer_init_context(window_);
    *out = captured_out.text();
    return ok;
}

void VkTest::start(int scale, int win_w, int win_h)
{
    std::string out;
    ASSERT_EQ(start_capturing(&out, scale, win_w, win_h), 1) << out;
    gp0_full_area();
}

void VkTest::TearDown()
{
    kvtest::CapturedStdout captured_out;
    // The context goes before the window its surface was made from, and the reports are read last
    // so that those raised by the shutdown count too.
    vk_renderer_shutdown();
    (void)captured_out.text();
    vk_renderer_test_set_proc_filter(nullptr);
    vkr::s_netplay_active = psx_netplay_active;
    select_backend(GR_BACKEND_SOFTWARE);
    if (window_)
        close_test_window(window_);
    window_ = nullptr;
    EXPECT_EQ(validation_reports(), "") << "the validation layer reported the above";
}

std::string validation_reports() { return vulkan_validation_reports(); }

std::vector<uint32_t> read_vram_image(int x, int y, int w, int h)
{
    using namespace vkr;
    // Draws still waiting in the batches would otherwise be missing from the copy.
    flush_tex_batch();
    flush_geometry();
    std::vector<uint32_t> px((size_t)w * (size_t)h, 0);
    VkBuffer buf;
    VkDeviceMemory mem;
    void* map;
    // Without a staging buffer the caller gets zeros, not an error.
    if (!make_staging(px.size() * 4u, &buf, &mem, &map))
        return px;
    const VkCommandBuffer cb = work_open();
    img_to(cb, s_vram_img, &s_vram_layout, VKR_LAYOUT_TRANSFER_SRC);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageOffset = {x, y, 0};
    c.imageExtent = {(uint32_t)w, (uint32_t)h, 1};
    p_vkCmdCopyImageToBuffer(cb, s_vram_img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &c);
    s_work_pending = 1;
    // The mapped memory holds the pixels only once the GPU has finished the copy.
    vk_gpu_sync_internal();
    std::memcpy(px.data(), map, px.size() * 4u);
    staging_release(buf, mem);
    return px;
}

void draw_quad(float x0, float y0, float x1, float y1, const float rgba[4], int32_t semi, int32_t mask_set,
               int32_t mask_check)
{
    using namespace vkr;
    geometry_batch_prepare(semi, mask_set, mask_check);
    const float corners[6][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y0}, {x1, y1}, {x0, y1}};
    // The stride is in bytes, hence the division by 4 to step in floats; the position is taken
    // after the prepare call.
    float* v = (float*)s_vmap + (size_t)(s_vbase + s_vcount) * (kVbufStride / 4);
    for (const auto& c : corners) {
        v[0] = c[0];
        v[1] = c[1];
        std::memcpy(v + 2, rgba, 4 * sizeof(float));
        std::memset(v + 6, 0, kVbufStride - 6 * sizeof(float)); /* no span data: interpolated */
        v += kVbufStride / 4;
        geometry_box_add(c[0], c[1]);
    }
    s_vcount += 6;
    flush_geometry();
}

VkRendererCounters vk_counters()
{
    VkRendererCounters c;
    vk_renderer_counters(&c);
    return c;
}

uint16_t vram_at(int x, int y) { return gpu_get_vram()[(size_t)y * 1024 + (size_t)x]; }

std::vector<uint16_t> vram_copy() { return std::vector<uint16_t>(gpu_get_vram(), gpu_get_vram() + 1024 * 512); }

} // namespace kvtest
