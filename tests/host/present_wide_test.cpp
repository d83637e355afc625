// Wide frames through the CPU route: the staging buffer holds the widest
// frame a mod may select, and a wide surface that would not fit falls back
// to the canonical 4:3 frame instead of writing past the buffer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "host/host_frame.h"
#include "host/module_settings.h"
#include "host/present_cadence.h"
#include "host/present_ring.h"
#include "host/present_route.h"
#include "host/present_sw.h"
#include "platform/sdl_render.h"
#include "present_test_util.h"

namespace {

// Sets up the display and draws the scene before reading the info back, so the info describes the
// mode just programmed. The scene starts at the VRAM origin, where the default Display also
// points.
GpuDisplayInfo display_640x480()
{
    kvh::Display d;
    d.mode = 0x07;  // 640 wide, 480 lines
    kvh::gpu_display(d);
    kvh::draw_test_scene(640, 480);
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    return info;
}

} // namespace

TEST(PresentWide, SixteenByNineFrameOfA640DisplayFitsTheBuffer)
{
    g_video_scale = 1;
    const GpuDisplayInfo info = display_640x480();
    ASSERT_EQ(info.width, 640);
    ASSERT_EQ(info.height, 480);
    // 640 x 480 at 16:9 is 853 wide: more than the 640 x 512 VRAM area.
    const int32_t wide = 853, margin = (wide - 640) / 2;
    // The margin is (853 - 640) / 2 = 106 by integer division, so the odd extra column falls to
    // the right side.
    sw_wide_configure(wide, margin);
    ASSERT_NE(sw_wide_set_target(info.vram_x), nullptr);
    // 0x7C00 is full blue in the GPU's 15-bit format, with blue in the top five colour bits. It
    // comes out as 0xFF0000FF in the ARGB buffer checked below.
    sw_wide_clear(info.vram_x, 0, 480, 0x7C00);
    PresentDecision d = {PRESENT_KIND_WIDE, wide, false};
    PresentImage img;
    ASSERT_EQ(present_build_cpu_image(&info, &d, &img), 1);
    EXPECT_TRUE(img.rendered_wide);
    EXPECT_FALSE(img.wide_fallback);
    EXPECT_EQ(img.width, wide);
    EXPECT_EQ(img.height, 480);
    // The frame needs 853 x 480 = 409440 pixels, while 640 x 512 holds only 327680.
    EXPECT_GE(sdl_pixel_cap, (uint32_t)(wide * 480));
    // Rows are packed at the frame's width, so the last pixel has index 479 x 853 + 852 = 409439.
    EXPECT_EQ(sdl_pixel_buf[(size_t)479 * wide + wide - 1], 0xFF0000FFu) << "last pixel of the wide frame";
}

TEST(PresentWide, WidestAspectAtScaleTwoFits)
{
    g_video_scale = 2;
    gr_set_scale(2);
    const GpuDisplayInfo info = display_640x480();
    // 480 x 32 / 9 is 1706.67, cut to 1706. This is the unscaled width; the image built below is
    // twice that, 3412 x 960.
    const int32_t wide = 1706;  // 32:9
    sw_wide_configure(wide, (wide - 640) / 2);
    ASSERT_NE(sw_wide_set_target(info.vram_x), nullptr);
    PresentDecision d = {PRESENT_KIND_WIDE, wide, false};
    PresentImage img;
    ASSERT_EQ(present_build_cpu_image(&info, &d, &img), 1);
    EXPECT_TRUE(img.rendered_wide);
    EXPECT_EQ(img.width, wide * 2);
    EXPECT_EQ(img.height, 960);
    EXPECT_LE(img.width, present_sw_max_width());
}

TEST(PresentWide, SurfaceThatDoesNotFitFallsBackToCanonical)
{
    g_video_scale = 1;
    g_ws_native_wide = 1;
    const GpuDisplayInfo info = display_640x480();
    // The two cases fail for different reasons: the first is too wide as a frame, while the second
    // asks for an allowed width from a surface whose rows are 1000 pixels long.
    const struct {
        int32_t surface_w, present_w;
    } cases[] = {
        {4000, 4000},  // wider than any allowed frame
        {1000, 853},   // the surface's rows are wider than the frame's pitch
    };
    for (const auto& c : cases) {
        sw_wide_configure(c.surface_w, 16);
        ASSERT_NE(sw_wide_set_target(info.vram_x), nullptr);
        // Made anew for each case, because building the image rewrites the decision in place when
        // it falls back.
        PresentDecision d = {PRESENT_KIND_WIDE, c.present_w, false};
        PresentImage img;
        // Falling back still counts as success: the call returns 1 with a 640-wide image, and
        // wide_fallback tells the two outcomes apart.
        ASSERT_EQ(present_build_cpu_image(&info, &d, &img), 1) << c.surface_w;
        EXPECT_TRUE(img.wide_fallback);
        EXPECT_FALSE(img.rendered_wide);
        EXPECT_EQ(d.kind, PRESENT_KIND_CANONICAL);
        EXPECT_EQ(d.present_width, 640);
        EXPECT_TRUE(d.pillarbox) << "native-wide mode renders 4:3 geometry";
        EXPECT_EQ(img.width, 640);
    }
}

TEST(PresentWide, DecisionKindsAndPillarbox)
{
    GpuDisplayInfo info = display_640x480();
    // Each step below changes one input and keeps the earlier ones, so the later checks also show
    // which condition takes precedence.
    g_ws_engaged = false;
    PresentDecision d = present_decide(&info);
    EXPECT_EQ(d.kind, PRESENT_KIND_NATIVE43);
    EXPECT_TRUE(d.pillarbox);
    g_ws_engaged = true;
    g_ws_native_wide = 0;
    d = present_decide(&info);
    EXPECT_EQ(d.kind, PRESENT_KIND_CANONICAL);
    EXPECT_FALSE(d.pillarbox) << "squash mode fills the window";
    g_ws_native_wide = 1;
    EXPECT_TRUE(present_decide(&info).pillarbox);
    // A 24-bit display gives the native 4:3 kind even though widescreen is still engaged in
    // native-wide mode.
    info.depth24 = 1;
    EXPECT_EQ(present_decide(&info).kind, PRESENT_KIND_NATIVE43);
    // depth24 is still set here, so a disabled display is shown to win over it.
    info.display_disabled = 1;
    EXPECT_EQ(present_decide(&info).kind, PRESENT_KIND_BLANK);
}

TEST(PresentWide, TextureMadeElsewhereAtTheVramSizeBoundsTheFrame)
{
    // Objects created at 640 x 512 outside the presenter (as a start-up
    // might): a wide frame that the texture cannot hold falls back.
    kvh::quiet_presentation();
    // The window is 853 wide, so it is the 640-wide texture, not the window, that limits the
    // frame.
    kvh::sdl_start(853, 480);
    sdl_renderer = SDL_CreateRenderer(sdl_window, nullptr);
    ASSERT_NE(sdl_renderer, nullptr);
    sdl_texture = SDL_CreateTexture(sdl_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, 640, 512);
    ASSERT_NE(sdl_texture, nullptr);
    // The capacity must match the allocation on the next line, as it is the buffer's size in
    // pixels, not bytes.
    sdl_pixel_cap = 640u * 512u;
    sdl_pixel_buf = (uint32_t*)malloc((size_t)sdl_pixel_cap * 4u);
    const GpuDisplayInfo info = display_640x480();
    sw_wide_configure(853, 106);
    ASSERT_NE(sw_wide_set_target(info.vram_x), nullptr);
    // With a texture in place the limit is that texture's width, so the 853-wide decision below
    // cannot be kept.
    EXPECT_EQ(present_sw_max_width(), 640);
    PresentDecision d = {PRESENT_KIND_WIDE, 853, false};
    PresentImage img;
    ASSERT_EQ(present_build_cpu_image(&info, &d, &img), 1);
    EXPECT_TRUE(img.wide_fallback);
    EXPECT_EQ(img.width, 640);
    // Presents the fallback through the hand-made renderer and texture, using the pillarbox flag
    // as the build left it in d.
    present_sw_image(sdl_pixel_buf, img.width, img.height, info.height, d.pillarbox, false);
    EXPECT_TRUE(s_sw_hold_valid);
    kvh::sdl_stop();
}
