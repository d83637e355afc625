// Wide surfaces of the OpenGL backend: the native-wide picture against the
// software renderer's, surface slots and widths, fast mode's centre copy,
// the backdrop stretch, the read operations and the wide present path.
#include <gtest/gtest.h>

#include <vector>

#include "gl_test_util.h"
#include "golden_picture.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_backdrop.h"
#include "renderers/ws_backdrop.h"
#include "tests/gpu/ws_test_util.h"

using namespace kvtest;

namespace {

constexpr uint32_t kRed = 0xFFFF0000u, kBlack = 0xFF000000u;

// The widescreen tests' native-wide scene on the active renderer, read
// from its wide surface.
std::vector<uint32_t> native_wide_scene()
{
    wstest::display_320(true);
    wstest::nw_backdrop_hud_scene();
    std::vector<uint32_t> px((size_t)426 * 240);
    EXPECT_EQ(gr_render_wide_display(px.data(), 426 * 4, 0, 0, 240), 426 * 240);
    return px;
}

void display_320() { wstest::display_320(true); }

class GlWide : public GlTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start(1)); }
    void TearDown() override
    {
        gpu_ws_configure(4, 3, 0, 0, 0);
        gl_renderer_set_wide_fast(1);
        gl_renderer_set_ws_ablate(0);
        g_ws_bd_phase_mode = 1;
        GlTest::TearDown();
    }
};

} // namespace

TEST_F(GlWide, NativeWideFrameMatchesTheSoftwarePicture)
{
    select_backend(GR_BACKEND_SOFTWARE);
    const std::vector<uint32_t> software = native_wide_scene();
    expect_golden_picture(std::string(KV_TEST_DATA_DIR) + "/ws/ws_scenes.txt", "nw_backdrop_hud", software.data(), 426,
                          240);
    select_backend(GR_BACKEND_OPENGL);
    for (int fast = 1; fast >= 0; fast--) {
        gl_renderer_set_wide_fast(fast);
        const std::vector<uint32_t> opengl = native_wide_scene();
        // The flat HUD boxes land on exactly the same pixels; the shaded
        // backdrop differs only by the software rasterizer's colour
        // stepping (at most 2 of 31 steps per channel).
        int white_diff = 0, far = 0;
        for (size_t i = 0; i < software.size(); i++) {
            white_diff += (software[i] == 0xFFFFFFFFu) != (opengl[i] == 0xFFFFFFFFu);
            for (int sh = 0; sh < 24; sh += 8) {
                const int a = (int)((software[i] >> sh) & 255) >> 3, b = (int)((opengl[i] >> sh) & 255) >> 3;
                far += a - b > 2 || b - a > 2;
            }
        }
        EXPECT_EQ(white_diff, 0) << "fast " << fast;
        EXPECT_EQ(far, 0) << "fast " << fast;
        EXPECT_NE(opengl[(size_t)120 * 426], 0xFF000000u) << "left margin filled by the backdrop";
        EXPECT_NE(opengl[(size_t)120 * 426 + 425], 0xFF000000u) << "right margin too";
        EXPECT_EQ(opengl[(size_t)210 * 426 + 8], 0xFFFFFFFFu) << "left HUD moved out";
        EXPECT_EQ(opengl[(size_t)210 * 426 + 280 + 106], 0xFFFFFFFFu) << "right HUD moved out";
    }
}

TEST_F(GlWide, SurfaceSlotsWidthsAndReads)
{
    gl_renderer_set_wide_fast(0);  // reads show the surfaces as cleared
    glb_wide_configure(426, 53);
    for (int base = 0; base < 4; base++)
        glb_wide_clear(base * 64, 0, 512, 0x001F);
    // A fifth base gets no surface: drawing for it reaches VRAM only, and
    // reading or presenting it fails.
    glb_wide_set_target(256);
    EXPECT_EQ(glr::g_wide_cur, 0u);
    gp0_words({0x60000000u | 0x0000F8u, xy(256, 0), 0x00040004u});
    uint32_t row[426];
    EXPECT_EQ(glb_render_wide_display(row, sizeof row, 256, 0, 1), 0);
    EXPECT_EQ(gl_renderer_present_wide_fbo(256, 0, 240, 0), 0);
    // Reading a known base: the cleared red, widened to 8 bits.
    ASSERT_EQ(glb_render_wide_display(row, sizeof row, 64, 10, 1), 426);
    EXPECT_EQ(row[0], kRed);
    EXPECT_EQ(row[425], kRed);
    // The same width keeps the surfaces; another width frees them.
    glb_wide_configure(426, 53);
    EXPECT_EQ(glb_render_wide_display(row, sizeof row, 64, 10, 1), 426);
    glb_wide_configure(480, 80);
    EXPECT_EQ(glb_render_wide_display(row, sizeof row, 64, 10, 1), 0);
    // The whole surface, and a pixel limit that keeps whole rows.
    glb_wide_clear(0, 0, 512, 0x7C00);
    std::vector<uint32_t> all((size_t)480 * 512);
    int32_t w = 0, h = 0;
    EXPECT_EQ(glb_wide_dump_full(all.data(), 0, &w, &h, 0), 480 * 512);
    EXPECT_EQ(w, 480);
    EXPECT_EQ(h, 512);
    EXPECT_EQ(all[(size_t)511 * 480 + 479], 0xFF0000FFu);
    EXPECT_EQ(glb_wide_dump_full(all.data(), 480 * 10 + 7, &w, &h, 0), 480 * 10);
    EXPECT_EQ(h, 10);
    EXPECT_EQ(glb_wide_dump_full(all.data(), 100, &w, &h, 0), 0) << "less than one row";
    // A margin clear with a margin of 0 does nothing; width 0 frees all.
    glb_wide_configure(320, 0);
    glb_wide_clear(0, 0, 512, 0x7C00);
    glb_wide_clear_margins(0, 0, 512, 0x001F, 3);
    ASSERT_EQ(glb_render_wide_display(row, sizeof row, 0, 0, 1), 320);
    EXPECT_EQ(row[0], 0xFF0000FFu);
    glb_wide_configure(0, 0);
    EXPECT_EQ(glb_render_wide_display(row, sizeof row, 0, 0, 1), 0);
}

TEST_F(GlWide, FastModeDrawsTheCentreOnceAndCopiesItWhenRead)
{
    glb_wide_configure(426, 53);
    glb_wide_set_target(0);
    ASSERT_NE(glr::g_wide_cur, 0u);
    gp0_upload(512, 0, 16, 16, std::vector<uint16_t>(256, 0x001F));
    gp0_words({0xE1000000u | 8u | 2u << 7});  // 15-bit page at x 512
    gl_renderer_flush_cpu_uploads();
    // A textured sprite inside the centre: drawn into the VRAM target only.
    const uint64_t draws = counters().draw_calls;
    gp0_words({0x65000000u, xy(100, 100), 0u, 0x00100010u});
    gl_renderer_flush_cpu_uploads();
    const uint64_t sprite_draws = counters().draw_calls - draws;
    EXPECT_EQ(sprite_draws, 1u);
    // Straight from the surface, before any centre copy: not there.
    uint32_t px = 0;
    glr::p_glBindFramebuffer(GL_READ_FRAMEBUFFER, glr::g_wide_cur);
    glr::p_glReadPixels(100 + 53 + 2, 102, 1, 1, GL_BGRA, GL_UNSIGNED_BYTE, &px);
    glr::p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    EXPECT_EQ(px & 0xFFFFFFu, 0u) << "the sprite was not drawn into the surface";
    // Reading brings it in through the centre copy.
    uint32_t row[426];
    ASSERT_EQ(glb_render_wide_display(row, sizeof row, 0, 102, 1), 426);
    EXPECT_EQ(row[100 + 53 + 2], kRed);
    // Without fast mode the same sprite is drawn twice.
    gl_renderer_set_wide_fast(0);
    const uint64_t before = counters().draw_calls;
    gp0_words({0x65000000u, xy(120, 100), 0u, 0x00100010u});
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(counters().draw_calls - before, 2u);
}

TEST_F(GlWide, BackdropIsStretchedByWideWidthOverVisibleWidth)
{
    display_320();
    g_ws_bd_phase_mode = 0;  // the position test gates the backdrop
    glb_wide_configure(426, 53);
    glb_wide_set_target(0);
    glb_wide_clear(0, 0, 512, 0);
    // A textured rectangle over the left half of the 4:3 area.
    gp0_upload(512, 0, 160, 10, std::vector<uint16_t>(1600, 0x001F));
    gp0_words({0xE1000000u | 8u | 2u << 7});
    gp0_words({0x65000000u, xy(0, 100), 0u, 10u << 16 | 160u});
    uint32_t row[426];
    ASSERT_EQ(glb_render_wide_display(row, sizeof row, 0, 105, 1), 426);
    // [-53, 160) about the centre 160 by 426/320: [0, 213).
    EXPECT_EQ(row[0], kRed);
    EXPECT_EQ(row[212], kRed);
    EXPECT_EQ(row[213], kBlack);
}

TEST_F(GlWide, WidePresentSkipsAnUnchangedSurface)
{
    display_320();
    gl_renderer_set_display_aspect(16, 9);
    glb_wide_configure(426, 53);
    glb_wide_set_target(0);
    glb_wide_clear(0, 0, 512, 0x001F);
    gl_renderer_present_probe_reset();
    EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
    EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
    uint64_t skips = 0, swaps = 0;
    gl_renderer_present_probe_take(&skips, &swaps, nullptr, nullptr);
    EXPECT_EQ(swaps, 1u);
    EXPECT_EQ(skips, 1u);
    GlPresEvent e{};
    ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &e), 1);
    EXPECT_EQ(e.path, GL_PRES_WIDE);
    EXPECT_EQ(e.sw, 426);
    // Drawing in the shown rows presents again.
    gp0_words({0x60000000u | 0x00F800u, xy(10, 10), 0x00020002u});
    EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
    gl_renderer_present_probe_take(&skips, &swaps, nullptr, nullptr);
    EXPECT_EQ(swaps, 1u);
}

TEST_F(GlWide, FillOfTheWholeVisibleAreaSpansTheSurface)
{
    display_320();
    glb_wide_configure(426, 53);
    glb_wide_set_target(0);
    glb_wide_clear(0, 0, 512, 0);
    // A green triangle queued first, then a red rectangle over the whole
    // 4:3 width covering it: the surface sees them in that order.
    gp0_words({0x20000000u | 0x00F800u, xy(0, 50), xy(40, 50), xy(0, 60)});
    gp0_words({0x60000000u | 0x0000F8u, xy(0, 50), 10u << 16 | 320u});
    uint32_t row[426];
    ASSERT_EQ(glb_render_wide_display(row, sizeof row, 0, 52, 1), 426);
    EXPECT_EQ(row[0], kRed);
    EXPECT_EQ(row[53 + 5], kRed);
    EXPECT_EQ(row[425], kRed);
    ASSERT_EQ(glb_render_wide_display(row, sizeof row, 0, 60, 1), 426);
    EXPECT_EQ(row[0], kBlack) << "rows below the rectangle untouched";
}
