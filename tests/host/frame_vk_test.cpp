// Host frames presented through the Vulkan renderer on lavapipe (with the
// validation layer) in an X server the test starts itself: the window the
// server shows equals the software presenter's golden pictures, the front
// end starts Vulkan and runs frames end to end, and without a driver
// start-up falls back to the software presenter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "captured_output.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "host/front_end.h"
#include "host/host_frame.h"
#include "host/module_settings.h"
#include "host/present_cadence.h"
#include "host/present_sw.h"
#include "host/start_options.h"
#include "machine/latency_ring.h"
#include "golden_picture.h"
#include "present_test_util.h"
#include "renderers/gpu_vk_renderer.h"
#include "renderers/vk_internal.h"
#include "test_window.h"
#include "vulkan_env.h"
#include "window_capture.h"
#include "xvfb_server.h"

namespace {

// Draws a test scene through the GPU layer, presents it with sdl_vblank_present and judges the
// result from the captured X window, the number of Vulkan performance records, or the backend and
// presenter left in charge. Some tests start the renderer directly through VkWindow; the others go
// through front_end_start as the program does. Both routes work on the same process globals, such
// as sdl_window, g_vk_active and the chosen backend, so set-up and teardown order matters and a
// test must not leave its changes to the next one.
testing::Environment* const kXvfb = testing::AddGlobalTestEnvironment(new kvtest::XvfbEnvironment);

// The Vulkan renderer presenting in a shown window of w x h pixels.
class VkWindow {
public:
    // A constructor cannot return a failure, so problems are recorded as test expectations and ok_
    // stays false; a test must check ok() before it draws. The filter is installed before the
    // renderer starts, so that the function lookups made at start-up pass through it.
    VkWindow(int w, int h, VkProcFilter filter = nullptr)
    {
        vk_renderer_test_set_proc_filter(filter);
        EXPECT_EQ(kvtest::XvfbEnvironment::ensure(), "");
        EXPECT_EQ(kvtest::vulkan_env_prepare(true), "");
        (void)kvtest::vulkan_validation_reports();
        std::string err;
        window_ = kvtest::open_vulkan_test_window(w, h, &err);
        EXPECT_NE(window_, nullptr) << err;
        // The object still counts as constructed after this return, so the destructor runs and has
        // to cope with a null window_.
        if (!window_)
            return;
        EXPECT_EQ(kvtest::window_show_for_capture(window_), "");
        sdl_window = window_;
        kvtest::CapturedStdout captured_out;
        gr_set_backend(GR_BACKEND_VULKAN);
        gpu_init();
        ok_ = vk_renderer_init_context(window_) == 1;
        (void)captured_out.text();
        EXPECT_TRUE(ok_);
        // Set by hand because this route does not run front_end_start.
        g_vk_active = ok_;
    }
    // Undoes the constructor in reverse. The renderer's surface depends on the window, so the
    // renderer shuts down first, then the global pointer is cleared, and only then is the window
    // closed.
    ~VkWindow()
    {
        kvtest::CapturedStdout captured_out;
        vk_renderer_shutdown();
        vk_renderer_test_set_proc_filter(nullptr);
        g_vk_active = false;
        gr_set_backend(GR_BACKEND_SOFTWARE);
        (void)captured_out.text();
        sdl_window = nullptr;
        if (window_)
            kvtest::close_test_window(window_);
        // Read last, so that messages caused by the shutdown itself also fail the test.
        EXPECT_EQ(kvtest::vulkan_validation_reports(), "") << "the validation layer reported the above";
    }
    bool ok() const { return ok_; }
    // What the server shows once the GPU is idle.
    std::vector<uint32_t> shown(int* w, int* h)
    {
        vk_renderer_sync_cpu();
        std::string why;
        std::vector<uint32_t> px = kvtest::window_capture(window_, w, h, &why);
        EXPECT_FALSE(px.empty()) << why;
        // The captured top byte is not relied on: it is forced to opaque, so that pixels compare
        // equal to full values such as 0xFF000000.
        for (uint32_t& p : px)
            p |= 0xFF000000u;
        return px;
    }

private:
    SDL_Window* window_ = nullptr;
    bool ok_ = false;
};

// Filled by lose_on_present when the renderer looks the function up, which must happen before
// present_filtered is first called.
PFN_vkQueuePresentKHR g_real_present = nullptr;
bool g_lose_device = false;

// The real present runs even when a loss is simulated, so the queue and the validation layer see
// an ordinary call; only the result handed to the renderer changes.
VKAPI_ATTR VkResult VKAPI_CALL present_filtered(VkQueue q, const VkPresentInfoKHR* info)
{
    const VkResult r = g_real_present(q, info);
    return g_lose_device ? VK_ERROR_DEVICE_LOST : r;
}

// Swaps a single entry point and passes the others through. The replacement is in place from
// start-up but does nothing different until g_lose_device is set.
PFN_vkVoidFunction lose_on_present(const char* name, PFN_vkVoidFunction real)
{
    if (std::string(name) == "vkQueuePresentKHR") {
        g_real_present = (PFN_vkQueuePresentKHR)real;
        return (PFN_vkVoidFunction)present_filtered;
    }
    return real;
}

// Counts opening braces instead of parsing the JSON. Callers compare a count from before with one
// from after, so a brace present in both replies cancels out. A zero or negative length gives 0.
uint32_t perf_records()
{
    std::vector<char> buf(1 << 16);
    const int32_t n = vk_perf_json(buf.data(), (int32_t)buf.size(), 256);
    uint32_t records = 0;
    for (int32_t i = 0; i < n; i++)
        records += buf[(size_t)i] == '{';
    return records;
}

} // namespace

TEST(FrameVk, PresentsGiveTheSoftwarePresentersPictures)
{
    struct Case {
        const char* name;
        int win_w, win_h;
        kvh::Display display;
    };
    kvh::Display d320, d24;
    // In the display mode value, 0x10 selects 24-bit colour and 0x01 a width of 320.
    d24.mode = 0x11;
    const Case cases[] = {{"letterbox_4x3_in_tall_window", 640, 600, d320},
                          {"depth24_trailing_margin", 640, 480, d24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvh::quiet_presentation();
        g_ws_engaged = false;
        // Built inside the loop, so each case gets its own renderer, and its validation messages
        // are reported under that case's trace.
        VkWindow vk(c.win_w, c.win_h);
        ASSERT_TRUE(vk.ok());
        kvh::gpu_display(c.display);
        kvh::draw_test_scene(320, 240);
        // A 24-bit picture is shown from the CPU VRAM, where a movie's
        // transfers put it; here it was drawn, so it is read back first.
        vk_renderer_sync_cpu();
        sdl_vblank_present();
        int w = 0, h = 0;
        const std::vector<uint32_t> px = vk.shown(&w, &h);
        ASSERT_EQ(w, c.win_w);
        // The picture compared against is the software presenter's own file; the vk_ prefix only
        // tells this run's result apart.
        kvtest::expect_golden_png(std::string(KV_TEST_DATA_DIR) + "/present/" + c.name + ".png",
                                  std::string("vk_") + c.name, px.data(), w, h);
    }
}

TEST(FrameVk, DisabledDisplayPresentsOneBlackFrame)
{
    kvh::quiet_presentation();
    VkWindow vk(320, 240);
    ASSERT_TRUE(vk.ok());
    kvh::gpu_display(kvh::Display{});
    kvh::draw_test_scene(320, 240);
    // A visible picture is shown first, so the black window at the end can only come from the
    // blank frame.
    sdl_vblank_present();
    kvh::Display d;
    d.enabled = false;
    kvh::gpu_display(d);
    const uint32_t before = perf_records();
    sdl_vblank_present();
    EXPECT_EQ(perf_records(), before + 1);
    sdl_vblank_present();
    sdl_vblank_present();
    EXPECT_EQ(perf_records(), before + 1) << "further blank frames present nothing";
    int w = 0, h = 0;
    const std::vector<uint32_t> px = vk.shown(&w, &h);
    // Checks the whole window, so that no part of the earlier scene may remain.
    for (uint32_t p : px)
        ASSERT_EQ(p, 0xFF000000u);
}

TEST(FrameVk, ALostDeviceHandsTheWindowToTheSoftwarePresenter)
{
    kvh::quiet_presentation();
    g_ws_engaged = false;
    VkWindow vk(640, 480, lose_on_present);
    ASSERT_TRUE(vk.ok());
    kvh::gpu_display(kvh::Display{});
    kvh::draw_test_scene(320, 240);
    sdl_vblank_present();
    // Raised only after one good frame, so the loss hits a renderer that is already running. The
    // backend is software as soon as the next present returns.
    g_lose_device = true;
    kvtest::CapturedStdout captured_out;
    sdl_vblank_present();
    // Lowered before the checks, so that no later present in this process fails.
    g_lose_device = false;
    const std::string out = captured_out.text();
    EXPECT_NE(out.find("kestrovan: vulkan: device lost"), std::string::npos) << out;
    EXPECT_EQ(gr_backend(), GR_BACKEND_SOFTWARE);
    // The next frame goes to the SDL presenter on the same window, drawn
    // by the software rasterizer.
    kvh::draw_test_scene(320, 240);
    sdl_vblank_present();
    EXPECT_FALSE(g_vk_active);
    EXPECT_NE(sdl_renderer, nullptr);
    // VkWindow does not know about the SDL renderer that took over its window, so it is shut down
    // here, before the destructor closes that window.
    present_sw_shutdown();
}

TEST(FrameVk, FrontEndStartsVulkanAndRunsFrames)
{
    const kvh::ProgramFolder program;
    ASSERT_EQ(kvtest::XvfbEnvironment::ensure(), "");
    ASSERT_EQ(kvtest::vulkan_env_prepare(true), "");
    (void)kvtest::vulkan_validation_reports();
    // SDL reads these when it starts: the window must open on the test's own X server, and no
    // sound device is needed.
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // The reset comes before the settings below, which it would otherwise overwrite.
    module_settings_reset();
    kvh::quiet_presentation();
    g_video_renderer = 2;
    g_video_win_w = 640;
    kvtest::CapturedStdout captured_out;
    gr_set_backend(GR_BACKEND_VULKAN); // as boot selects it
    gpu_init();
    const int32_t rc = front_end_start("kestrovan", "Kestrovan test");
    const std::string out = captured_out.text();
    ASSERT_EQ(rc, 0) << out;
    EXPECT_TRUE(g_vk_active) << out;
    EXPECT_EQ(gr_backend(), GR_BACKEND_VULKAN);
    EXPECT_NE(out.find("kestrovan: vulkan: instance/device/swapchain/VRAM + raw mirror/pipelines ready"),
              std::string::npos)
        << out;
    char json[256];
    latency_ring_summary_json(json, sizeof json, 1);
    EXPECT_NE(std::string(json).find("\"backend\":\"vulkan\""), std::string::npos) << json;
    EXPECT_NE(sdl_pixel_buf, nullptr) << "the staging buffer for CPU-built frames";
    EXPECT_EQ(sdl_renderer, nullptr) << "no SDL presenter beside Vulkan";

    kvh::gpu_display(kvh::Display{});
    const uint32_t before = perf_records();
    for (int i = 0; i < 5; i++) {
        kvh::draw_test_scene(320, 240);
        sdl_vblank_present();
    }
    // Five frames add exactly five records, one for each present.
    EXPECT_EQ(perf_records(), before + 5);
    front_end_close_audio();
    front_end_release();
    EXPECT_FALSE(g_vk_active);
    // Read after the release, so shutdown errors count as well.
    EXPECT_EQ(kvtest::vulkan_validation_reports(), "");
    kvtest::CapturedStdout captured_out2;
    gr_set_backend(GR_BACKEND_SOFTWARE);
    (void)captured_out2.text();
    module_settings_reset();
}

// The settings ask for Vulkan as in the test above, but the headless flag wins. The checks do not
// end the test early, so the clean-up below them is reached even when one fails.
TEST(FrameVk, AHeadlessRunDrawsInSoftware)
{
    const kvh::ProgramFolder program;
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    module_settings_reset();
    g_video_renderer = 2;
    g_headless = 1;
    kvtest::CapturedStdout captured_out;
    gr_set_backend(GR_BACKEND_VULKAN);
    gpu_init();
    EXPECT_EQ(front_end_start("kestrovan", "Kestrovan test"), 0);
    (void)captured_out.text();
    EXPECT_EQ(gr_backend(), GR_BACKEND_SOFTWARE);
    EXPECT_FALSE(g_vk_active);
    front_end_close_audio();
    g_headless = 0;
    module_settings_reset();
}

TEST(FrameVk, WithoutADriverStartUpFallsBackToSoftware)
{
    const kvh::ProgramFolder program;
    ASSERT_EQ(kvtest::XvfbEnvironment::ensure(), "");
    // Must run before the driver list is saved below: building a std::string from getenv needs
    // VK_DRIVER_FILES to be set.
    ASSERT_EQ(kvtest::vulkan_env_prepare(true), "");
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // The loader finds no driver at all.
    const std::string drivers = std::getenv("VK_DRIVER_FILES");
    setenv("VK_DRIVER_FILES", "/nonexistent/kestrovan_icd.json", 1);
    // VK_ICD_FILENAMES is the older name of the same loader setting, so both point to a missing
    // file; otherwise a driver could still be found through it.
    setenv("VK_ICD_FILENAMES", "/nonexistent/kestrovan_icd.json", 1);
    module_settings_reset();
    kvh::quiet_presentation();
    g_video_renderer = 2;
    g_video_win_w = 640;
    kvtest::CapturedStdout captured_out;
    kvtest::CapturedStderr captured_err;
    gr_set_backend(GR_BACKEND_VULKAN);
    gpu_init();
    const int32_t rc = front_end_start("kestrovan", "Kestrovan test");
    const std::string out = captured_out.text();
    const std::string err = captured_err.text();
    // Restored before the first ASSERT, since a failure there leaves the test and later tests
    // would find no driver.
    setenv("VK_DRIVER_FILES", drivers.c_str(), 1);
    setenv("VK_ICD_FILENAMES", drivers.c_str(), 1);
    ASSERT_EQ(rc, 0) << out << err;
    EXPECT_FALSE(g_vk_active);
    EXPECT_EQ(gr_backend(), GR_BACKEND_SOFTWARE);
    // Matches only the prefix, so the test does not depend on the wording of the failure.
    EXPECT_NE(out.find("kestrovan: vulkan: "), std::string::npos) << out;
    EXPECT_NE(sdl_renderer, nullptr) << "the software presenter took over";
    kvh::gpu_display(kvh::Display{});
    kvh::draw_test_scene(320, 240);
    sdl_vblank_present();
    front_end_close_audio();
    front_end_release();
    (void)kvtest::vulkan_validation_reports();
    module_settings_reset();
}
