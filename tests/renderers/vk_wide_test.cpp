// Wide surfaces of the Vulkan backend: the native-wide picture against the
// software renderer's, surface slots, widths and margins, the margin and
// row clears, reads at scale 2, and the flat fill over the whole span.
#include <gtest/gtest.h>

#include <vector>

#include "captured_output.h"
#include "gl_test_util.h"
#include "golden_picture.h"
#include "gpu/gpu_ws.h"
#include "tests/gpu/ws_test_util.h"
#include "vk_test_util.h"

using namespace kvtest;
using namespace vkr;

namespace {

constexpr uint32_t kRed = 0xFFFF0000u, kBlue = 0xFF0000FFu, kBlack = 0xFF000000u;

std::vector<uint32_t> native_wide_scene()
{
    wstest::display_320(true);
    wstest::nw_backdrop_hud_scene();
    std::vector<uint32_t> px((size_t)426 * 240);
    EXPECT_EQ(gr_render_wide_display(px.data(), 426 * 4, 0, 0, 240), 426 * 240);
    return px;
}

class VkWide : public VkTest {
protected:
    void TearDown() override
    {
        gpu_ws_configure(4, 3, 0, 0, 0);
        VkTest::TearDown();
    }
    static uint32_t pixel(int32_t base, int x, int y)
    {
        if (s_wide_w <= 0)
            return 0;
        std::vector<uint32_t> row((size_t)s_wide_w);
        if (vkb_render_wide_display(row.data(), (int32_t)row.size() * 4, base, y, 1) != s_wide_w)
            return 0;
        return row[(size_t)x];
    }
};

} // namespace

TEST_F(VkWide, NativeWideFrameMatchesTheSoftwarePicture)
{
    ASSERT_NO_FATAL_FAILURE(start(1));
    select_backend(GR_BACKEND_SOFTWARE);
    const std::vector<uint32_t> software = native_wide_scene();
    expect_golden_picture(std::string(KV_TEST_DATA_DIR) + "/ws/ws_scenes.txt", "nw_backdrop_hud", software.data(), 426,
                          240);
    select_backend(GR_BACKEND_VULKAN);
    const std::vector<uint32_t> vulkan = native_wide_scene();
    // The flat HUD boxes land on the same pixels; the shaded backdrop
    // differs only by the software rasterizer's colour stepping.
    int white_diff = 0, far = 0;
    for (size_t i = 0; i < software.size(); i++) {
        white_diff += (software[i] == 0xFFFFFFFFu) != (vulkan[i] == 0xFFFFFFFFu);
        for (int sh = 0; sh < 24; sh += 8) {
            const int a = (int)((software[i] >> sh) & 255) >> 3, b = (int)((vulkan[i] >> sh) & 255) >> 3;
            far += a - b > 2 || b - a > 2;
        }
    }
    EXPECT_EQ(white_diff, 0);
    EXPECT_EQ(far, 0);
    EXPECT_NE(vulkan[(size_t)120 * 426], kBlack) << "left margin filled by the backdrop";
    EXPECT_NE(vulkan[(size_t)120 * 426 + 425], kBlack) << "right margin too";
}

TEST_F(VkWide, SurfaceSlotsWidthsAndMargins)
{
    ASSERT_NO_FATAL_FAILURE(start(1));
    vkb_wide_configure(426, 53);
    for (int base = 0; base < 4; base++)
        vkb_wide_clear(base * 64, 0, 512, 0x001F);
    // Selecting a base that has a surface twice: only the first flushes.
    // Selection answers through the table slot: the surface's slot, or -1.
    vkb_draw_flat_triangle(0, 0, 10, 0, 0, 10, 0x1F);
    EXPECT_EQ(VK_BACKEND.wide_set_target(64), 1);
    EXPECT_EQ(s_wide_cur, 1);
    EXPECT_EQ(s_vcount, 0u);
    vkb_draw_flat_triangle(0, 0, 10, 0, 0, 10, 0x1F);
    EXPECT_EQ(VK_BACKEND.wide_set_target(64), 1);
    EXPECT_EQ(s_vcount, 3u) << "the same base flushes nothing";
    // A fifth base gets no surface and no mirror.
    EXPECT_EQ(VK_BACKEND.wide_set_target(256), -1);
    EXPECT_EQ(s_wide_cur, -1);
    EXPECT_EQ(pixel(256, 0, 0), 0u);
    EXPECT_EQ(vk_renderer_present_wide(256, 0, 240, 0), 0);
    vkb_wide_disable_target();
    EXPECT_EQ(pixel(64, 0, 10), kRed);
    EXPECT_EQ(pixel(64, 425, 10), kRed);

    // A margin change keeps the surfaces and their pictures.
    vkb_wide_configure(426, 40);
    EXPECT_EQ(pixel(64, 0, 10), kRed);
    // Margin clears: sides 1 clears only the left margin.
    vkb_wide_clear_margins(64, 0, 512, 0x7C00, 1);
    EXPECT_EQ(pixel(64, 39, 10), kBlue);
    EXPECT_EQ(pixel(64, 40, 10), kRed);
    EXPECT_EQ(pixel(64, 425, 10), kRed);
    vkb_wide_clear_margins(64, 0, 512, 0x7C00, 2);
    EXPECT_EQ(pixel(64, 385, 10), kRed);
    EXPECT_EQ(pixel(64, 386, 10), kBlue);
    // A row clear past row 511 stops at the bottom.
    vkb_wide_clear(64, 500, 100, 0x0000);
    EXPECT_EQ(pixel(64, 200, 511), kBlack);
    EXPECT_EQ(pixel(64, 200, 499), kRed);

    // A width change drops them all; a margin of 0 makes margin clears
    // do nothing; width 0 frees everything.
    vkb_wide_configure(480, 80);
    EXPECT_EQ(pixel(64, 0, 10), 0u);
    vkb_wide_configure(320, 0);
    vkb_wide_clear(0, 0, 512, 0x7C00);
    vkb_wide_clear_margins(0, 0, 512, 0x001F, 3);
    EXPECT_EQ(pixel(0, 0, 0), kBlue);
    vkb_wide_configure(0, 0);
    EXPECT_EQ(pixel(0, 0, 0), 0u);

    // Without a built context the slot answers 0 and no surface is current.
    kvtest::CapturedStdout captured_out;
    vk_renderer_shutdown();
    (void)captured_out.text();
    EXPECT_EQ(VK_BACKEND.wide_set_target(0), 0);
    EXPECT_EQ(s_wide_cur, -1);
}

TEST_F(VkWide, ReadingAtScaleTwoGivesEveryImagePixel)
{
    ASSERT_NO_FATAL_FAILURE(start(2));
    vkb_wide_configure(368, 24);
    vkb_wide_clear(0, 0, 512, 0x03E0);
    std::vector<uint32_t> px((size_t)736 * 480);
    EXPECT_EQ(vkb_render_wide_display(px.data(), 736 * 4, 0, 0, 240), 353280);
    EXPECT_EQ(px[0], 0xFF00FF00u);
    EXPECT_EQ(px.back(), 0xFF00FF00u);
}

TEST_F(VkWide, AFlatFillOfTheWholeVisibleAreaSpansTheSurface)
{
    ASSERT_NO_FATAL_FAILURE(start(1));
    vkb_wide_configure(426, 53);
    vkb_wide_set_target(0);
    vkb_draw_flat_rect(0, 0, 320, 240, 0x001F);
    vkb_draw_flat_rect(10, 250, 320, 10, 0x7C00); // starts right of the base
    vkb_wide_disable_target();
    EXPECT_EQ(pixel(0, 0, 100), kRed) << "left margin";
    EXPECT_EQ(pixel(0, 425, 100), kRed) << "right margin";
    EXPECT_EQ(pixel(0, 200, 100), kRed);
    EXPECT_EQ(pixel(0, 0, 255), kBlack) << "no stretch for a fill that starts right of the base";
    EXPECT_EQ(pixel(0, 53 + 10, 255), kBlue);
    vk_renderer_sync_cpu();
    EXPECT_EQ(vram_at(100, 100), 0x001F) << "and VRAM has it too";
}
