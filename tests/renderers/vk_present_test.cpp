// Vulkan presentation: what the X server shows after each kind of present
// (read back with XGetImage), overlays and their cuts, a surface gone out
// of date, and the per-frame performance records as JSON.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <vector>

#include "captured_output.h"
#include "gl_test_util.h"
#include "overlays/host_osd.h"
#include "vk_test_util.h"
#include "window_capture.h"

using namespace kvtest;
using namespace vkr;

namespace {

// A white VRAM pixel as the window shows it: each channel keeps 5 bits and comes back shifted up
// by 3, so 255 becomes 31 and then 0xF8.
constexpr uint32_t kWhite = 0xF8F8F8u;

// Tests that look at the screen call show, then present, then capture; at and rows_lit read the
// size that the latest capture stored in w_ and h_, so they must be given that capture's pixels.
class VkPresent : public VkTest {
protected:
    void show(int w, int h, int scale = 1)
    {
        ASSERT_NO_FATAL_FAILURE(start(scale, w, h));
        ASSERT_EQ(window_show_for_capture(window_), "");
        // Mapping the window may leave the first swapchain out of date.
        vk_renderer_present_blank();
        // A present that finds the surface out of date rebuilds the swapchain and shows nothing,
        // so the second one is there to put a frame on the new swapchain.
        vk_renderer_present_blank();
    }
    // The window as the server shows it once the last present is done.
    std::vector<uint32_t> capture()
    {
        p_vkDeviceWaitIdle(s_dev);
        std::string why;
        std::vector<uint32_t> px = window_capture(window_, &w_, &h_, &why);
        EXPECT_FALSE(px.empty()) << why;
        return px;
    }
    uint32_t at(const std::vector<uint32_t>& px, int x, int y) const { return px[(size_t)y * (size_t)w_ + (size_t)x]; }
    // First and last row of column x that are not black (-1 when none).
    void rows_lit(const std::vector<uint32_t>& px, int x, int* first, int* last) const
    {
        *first = *last = -1;
        for (int y = 0; y < h_; y++)
            if (at(px, x, y) != 0) {
                if (*first < 0)
                    *first = y;
                *last = y;
            }
    }
    // The colour has red in its low byte, while captured pixels have red in the high one: 0x0000FF
    // here reads back as 0xF80000. GP0 fills work in steps of 16 pixels across, so x and w should
    // stay multiples of 16.
    static void fill(int x, int y, int w, int h, uint32_t bgr)
    {
        gp0_words({0x02000000u | bgr, xy(x, y), xy(w, h)});
    }
    int w_ = 0, h_ = 0;
};

PFN_vkAcquireNextImageKHR g_real_acquire = nullptr;
PFN_vkCreateSwapchainKHR g_real_create = nullptr;
// g_out_of_date counts how many coming acquires fail, one being used up by each;
// g_refuse_swapchain stays in force until cleared. Both outlive a test, so a test that sets them
// has to leave them at 0.
int g_out_of_date = 0, g_refuse_swapchain = 0;

VKAPI_ATTR VkResult VKAPI_CALL acquire_filtered(VkDevice d, VkSwapchainKHR sc, uint64_t t, VkSemaphore s, VkFence f,
                                                uint32_t* i)
{
    if (g_out_of_date > 0) {
        // The real acquire is not called on this path, so no image is taken and the semaphore is
        // not signalled, just as with a true out-of-date error.
        g_out_of_date--;
        return VK_ERROR_OUT_OF_DATE_KHR;
    }
    return g_real_acquire(d, sc, t, s, f, i);
}

VKAPI_ATTR VkResult VKAPI_CALL create_filtered(VkDevice d, const VkSwapchainCreateInfoKHR* ci,
                                               const VkAllocationCallbacks* a, VkSwapchainKHR* sc)
{
    if (g_refuse_swapchain)
        return VK_ERROR_INITIALIZATION_FAILED;
    return g_real_create(d, ci, a, sc);
}

// Sees each Vulkan function as the renderer looks it up, keeps the real pointer and hands back the
// wrapper. It has to be installed before the context is built, or the renderer already holds the
// real functions.
PFN_vkVoidFunction present_filter(const char* name, PFN_vkVoidFunction real)
{
    if (std::strcmp(name, "vkAcquireNextImageKHR") == 0) {
        g_real_acquire = (PFN_vkAcquireNextImageKHR)real;
        return (PFN_vkVoidFunction)acquire_filtered;
    }
    if (std::strcmp(name, "vkCreateSwapchainKHR") == 0) {
        g_real_create = (PFN_vkCreateSwapchainKHR)real;
        return (PFN_vkVoidFunction)create_filtered;
    }
    return real;
}

} // namespace

TEST_F(VkPresent, VramPresentShowsTheDisplayAreaPixelForPixel)
{
    ASSERT_NO_FATAL_FAILURE(show(640, 480));
    fill(0, 0, 160, 120, 0x0000FFu);   // red
    fill(160, 0, 160, 120, 0x00FF00u); // green
    fill(0, 120, 320, 120, 0xFF0000u); // blue
    ASSERT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0), 1);
    const std::vector<uint32_t> px = capture();
    ASSERT_EQ(w_, 640);
    // Each VRAM pixel is a 2 x 2 block; edges land exactly.
    EXPECT_EQ(at(px, 0, 0), 0xF80000u);
    // Window pixel (319, 239) is the last one of VRAM pixel (159, 119), and column 320 is the
    // first of VRAM column 160, so an edge off by one pixel would show.
    EXPECT_EQ(at(px, 319, 239), 0xF80000u);
    EXPECT_EQ(at(px, 320, 0), 0x00F800u);
    EXPECT_EQ(at(px, 639, 239), 0x00F800u);
    EXPECT_EQ(at(px, 0, 240), 0x0000F8u);
    EXPECT_EQ(at(px, 639, 479), 0x0000F8u);
}

TEST_F(VkPresent, ASquareWindowGetsA43BoxCentredVertically)
{
    ASSERT_NO_FATAL_FAILURE(show(1024, 1024));
    fill(0, 0, 320, 240, 0xFFFFFFu);
    ASSERT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0), 1);
    const std::vector<uint32_t> px = capture();
    int first, last;
    rows_lit(px, 512, &first, &last);
    // A 4:3 box 1024 wide is 768 high, which leaves (1024 - 768) / 2 = 128 black rows above and
    // below; the sides are lit right to the edges.
    EXPECT_EQ(first, 128);
    EXPECT_EQ(last, 128 + 768 - 1);
    EXPECT_EQ(at(px, 0, 500), kWhite);
    EXPECT_EQ(at(px, 1023, 500), kWhite);
}

TEST_F(VkPresent, ACpuImageOf224LinesKeepsItsShareOfA240LineFrame)
{
    ASSERT_NO_FATAL_FAILURE(show(1440, 1080));
    std::vector<uint32_t> img(320 * 224, 0xFFF8F8F8u);
    vk_renderer_present_cpu(img.data(), 320, 224, 0);
    const std::vector<uint32_t> px = capture();
    int first, last;
    rows_lit(px, 720, &first, &last);
    // The 1440 x 1080 window is exactly 4:3, so 224 of 240 lines take 1080 * 224 / 240 = 1008
    // rows, with (1080 - 1008) / 2 = 36 black rows above.
    EXPECT_EQ(first, 36);
    EXPECT_EQ(last - first + 1, 1008);
    EXPECT_EQ(at(px, 0, 500), kWhite);

    // A blank present clears it; a null image presents black too.
    vk_renderer_present_blank();
    std::vector<uint32_t> black = capture();
    rows_lit(black, 720, &first, &last);
    EXPECT_EQ(first, -1);
    // The picture goes up again first, so that the black found afterwards comes from the null
    // image and not from the blank present before it.
    vk_renderer_present_cpu(img.data(), 320, 224, 0);
    vk_renderer_present_cpu(nullptr, 320, 224, 0);
    black = capture();
    rows_lit(black, 720, &first, &last);
    EXPECT_EQ(first, -1);
}

TEST_F(VkPresent, OverlaysAreCopiedAtTheirPlaceAndOnlyOnBgraSwapchains)
{
    ASSERT_NO_FATAL_FAILURE(show(320, 240));
    host_osd_init();
    host_osd_push("HELLO", 60000);
    const uint64_t copies0 = vk_counters().overlay_copies;
    vk_renderer_present_blank();
    EXPECT_EQ(vk_counters().overlay_copies - copies0, 1u);
    std::vector<uint32_t> px = capture();
    // The strip left of the message is counted first and must give 0, so the same counter can go
    // on to count the message itself.
    int lit = 0;
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 8; x++)
            lit += at(px, x, y) != 0;
    EXPECT_EQ(lit, 0) << "nothing left of x 8";
    for (int y = 8; y < 40; y++)
        for (int x = 8; x < 120; x++)
            lit += at(px, x, y) != 0;
    EXPECT_GT(lit, 0) << "the message at (8, 8)";

    // Other byte orders get no overlays, but the frame is still presented.
    const VkFormat real = s_sc_format.format;
    // Only the recorded format is changed, the swapchain keeps its images; the value is put back
    // below because later presents read it too.
    s_sc_format.format = VK_FORMAT_R8G8B8A8_UNORM;
    const uint64_t copies1 = vk_counters().overlay_copies;
    vk_renderer_present_blank();
    EXPECT_EQ(vk_counters().overlay_copies, copies1);
    s_sc_format.format = real;
    host_osd_init();
}

TEST_F(VkPresent, OverlaysAreCutAtEveryEdge)
{
    // `want` lists x, y, w, h and then skip_x, skip_y, the overlay's own columns and rows passed
    // over because they lie left of or above the window. At x -10 with width 100, 10 columns are
    // skipped and 90 remain at x 0.
    struct Case {
        int32_t x, y, w, h;
        int ok;
        OverlayClip want;
    };
    const Case cases[] = {
        {8, 8, 900, 20, 1, {8, 8, 792, 20, 0, 0}},        // cut at the right edge
        {-10, 590, 100, 40, 1, {0, 590, 90, 10, 10, 0}},  // left and bottom
        {100, -30, 50, 40, 1, {100, 0, 50, 10, 0, 30}},   // a rewind strip taller than the window
        {800, 0, 10, 10, 0, {}},                          // wholly outside
        {0, 0, 0, 10, 0, {}},                             // empty
    };
    for (const Case& c : cases) {
        OverlayClip k{};
        ASSERT_EQ(overlay_clip(800, 600, c.x, c.y, c.w, c.h, &k), c.ok) << c.x << "," << c.y;
        // A refused overlay has no rectangle to compare.
        if (!c.ok)
            continue;
        EXPECT_EQ(k.x, c.want.x);
        EXPECT_EQ(k.y, c.want.y);
        EXPECT_EQ(k.w, c.want.w);
        EXPECT_EQ(k.h, c.want.h);
        EXPECT_EQ(k.skip_x, c.want.skip_x);
        EXPECT_EQ(k.skip_y, c.want.skip_y);
    }
}

TEST_F(VkPresent, AnOutOfDateSurfaceRebuildsTheSwapchainAndSkipsThatFrame)
{
    vk_renderer_test_set_proc_filter(present_filter);
    ASSERT_NO_FATAL_FAILURE(show(320, 240));
    char json[512];
    const uint64_t rebuilds0 = vk_counters().swapchain_rebuilds;
    // The frame index advances only for frames really presented, so it tells a skipped present
    // from a shown one even where the return value is 1 for both.
    const uint64_t frame0 = s_frame_idx;
    g_out_of_date = 1;
    EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0), 1) << "handled, though not shown";
    EXPECT_EQ(vk_counters().swapchain_rebuilds - rebuilds0, 1u);
    EXPECT_EQ(s_frame_idx, frame0);
    EXPECT_NE(s_swapchain, VK_NULL_HANDLE);
    vk_renderer_present_vram(0, 0, 320, 240, 0);
    EXPECT_EQ(s_frame_idx, frame0 + 1) << "the next present uses the new swapchain";

    // A rebuild that fails leaves no swapchain; presents are skipped until
    // one can be made again.
    g_out_of_date = 1;
    // The failed acquire asks for a rebuild and the rebuild is refused; the blank present that
    // follows finds no swapchain, and its own attempt is refused as well.
    g_refuse_swapchain = 1;
    kvtest::CapturedStdout captured_out;
    vk_renderer_present_vram(0, 0, 320, 240, 0);
    vk_renderer_present_blank();
    (void)captured_out.text();
    EXPECT_EQ(s_swapchain, VK_NULL_HANDLE);
    EXPECT_EQ(s_frame_idx, frame0 + 1);
    g_refuse_swapchain = 0;
    // One present is enough here: it makes the swapchain anew and shows its frame, taking the
    // index from frame0 + 1 to frame0 + 2.
    vk_renderer_present_blank();
    EXPECT_EQ(s_frame_idx, frame0 + 2);
    EXPECT_GT(vk_perf_json(json, sizeof json, 1), 2);
}

TEST_F(VkPresent, PerformanceRecordsAsJson)
{
    // Uses start and not show, whose two blank presents would already have left records and
    // shifted the frame numbers below.
    ASSERT_NO_FATAL_FAILURE(start(1));
    char small[8];
    EXPECT_EQ(vk_perf_json(small, sizeof small, 0), 2);
    EXPECT_STREQ(small, "[]");
    for (int i = 0; i < 300; i++)
        vk_renderer_present_blank();
    std::vector<char> buf(1 << 20);
    const int32_t n = vk_perf_json(buf.data(), (int32_t)buf.size(), 1000);
    ASSERT_GT(n, 2);
    const nlohmann::json j = nlohmann::json::parse(std::string(buf.data(), (size_t)n));
    // The history holds the latest 256 records: of frames 0 to 299 the oldest kept is 300 - 256 =
    // 44, though 1000 were asked for.
    ASSERT_EQ(j.size(), 256u);
    EXPECT_EQ(j[0]["f"], 44);
    EXPECT_EQ(j[255]["f"], 299);

    // Records with every counter at its largest still leave a closed,
    // parseable array in a small buffer.
    for (int i = 0; i < 3; i++) {
        // Set before the present, which closes the current record, so that the numbers are written
        // with as many digits as they can have.
        std::memset(&s_perf_cur, 0xFF, sizeof s_perf_cur);
        vk_renderer_present_blank();
    }
    // Size 3 just holds "[]" and its terminator; the sizes between may drop whole records but must
    // not cut one in two, and 1300 has to hold all three.
    for (int32_t size : {3, 100, 420, 900, 1300}) {
        std::vector<char> b((size_t)size);
        const int32_t len = vk_perf_json(b.data(), size, 3);
        ASSERT_LT(len, size);
        const nlohmann::json k = nlohmann::json::parse(std::string(b.data(), (size_t)len));
        EXPECT_TRUE(k.is_array()) << size;
        if (size >= 1300) {
            EXPECT_EQ(k.size(), 3u);
        }
    }
}

TEST_F(VkPresent, AWideSurfaceKeepsTheWidenedAspect)
{
    ASSERT_NO_FATAL_FAILURE(show(1920, 1080));
    vkb_wide_configure(432, 24);
    vkb_wide_clear(0, 0, 512, 0x7FFF);
    // Only base 0 was cleared and so given a surface; base 64 has none, and the present reports 0.
    EXPECT_EQ(vk_renderer_present_wide(64, 0, 240, 0), 0) << "no surface for that base";
    ASSERT_EQ(vk_renderer_present_wide(0, 0, 240, 0), 1);
    const std::vector<uint32_t> px = capture();
    int first = -1, last = -1;
    for (int x = 0; x < w_; x++)
        if (at(px, x, 540) != 0) {
            if (first < 0)
                first = x;
            last = x;
        }
    // Without its margins the surface is 432 - 2 * 24 = 384 wide and would fill 1440 columns at
    // 4:3. The margins widen that to 1440 * 432 / 384 = 1620, centred at (1920 - 1620) / 2 = 150.
    EXPECT_EQ(first, 150);
    EXPECT_EQ(last - first + 1, 1620);
    // Width 0 frees the wide surfaces, so none is left for the next test.
    vkb_wide_configure(0, 0);
}

TEST_F(VkPresent, AVramRectanglePastTheEdgesShowsWhatLiesInside)
{
    ASSERT_NO_FATAL_FAILURE(show(640, 480));
    fill(896, 384, 128, 128, 0xFFFFFFu);
    // Columns 896..1215 and rows 384..623: the inside part (128 x 128 of
    // 320 x 240) lands on its share of the box, the rest stays black.
    ASSERT_EQ(vk_renderer_present_vram(896, 384, 320, 240, 0), 1);
    const std::vector<uint32_t> px = capture();
    EXPECT_EQ(at(px, 0, 0), kWhite);
    // The window shows VRAM at twice its size, so the 128 columns and rows inside end at 255, and
    // 256 is the first black one.
    EXPECT_EQ(at(px, 255, 255), kWhite);
    EXPECT_EQ(at(px, 256, 10), 0u);
    EXPECT_EQ(at(px, 10, 256), 0u);
}
