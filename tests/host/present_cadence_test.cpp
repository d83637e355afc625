// Vsync ownership, the pacing period, the corrections of CPU-built frames
// and the widescreen projection.
#include <gtest/gtest.h>

#include <vector>

#include "captured_output.h"
#include "gpu/gpu.h"
#include "gpu/gpu_ws.h"
#include "host/module_settings.h"
#include "host/present_cadence.h"

namespace {

void set_pal(bool pal)
{
    gpu_init();
    gpu_write_gp1(0x08000000u | (pal ? 0x08u : 0u));
}

} // namespace

TEST(PresentCadence, VsyncOwnsOnlyWhenThePanelMatchesTheGuest)
{
    const struct {
        bool pal;
        double panel;
        bool owns;
    } cases[] = {
        {false, 60.0, true}, {false, 59.94, true}, {false, 61.1, true}, {false, 61.2, false}, {false, 75.0, false},
        {false, 0.0, false}, {true, 50.0, true},   {true, 51.0, true},  {true, 51.1, false},  {true, 60.0, false},
    };
    for (const auto& c : cases) {
        set_pal(c.pal);
        g_host_refresh_hz = c.panel;
        EXPECT_EQ(present_vsync_owns_cadence(), c.owns) << c.pal << " " << c.panel;
        EXPECT_EQ(present_effective_swap_interval(), c.owns ? 1 : 0);
    }
}

TEST(PresentCadence, SwitchesThatTakeVsyncAway)
{
    set_pal(false);
    g_host_refresh_hz = 60.0;
    ASSERT_TRUE(present_vsync_owns_cadence());
    g_frame_interpolation = 1;
    EXPECT_FALSE(present_vsync_owns_cadence());
    g_frame_interpolation = 0;
    g_present_vsync_disabled = true;
    EXPECT_FALSE(present_vsync_owns_cadence());
    g_present_vsync_disabled = false;
    g_video_vsync = 0;
    EXPECT_FALSE(present_vsync_owns_cadence());
    g_video_vsync = 1;
    g_frame_period_ms = 0.0;
    EXPECT_FALSE(present_vsync_owns_cadence());
    EXPECT_EQ(present_frame_period_ms(), 0.0);
}

TEST(PresentCadence, PacingPeriodByStandardAndModRate)
{
    set_pal(true);
    EXPECT_EQ(present_frame_period_ms(), 20.0);
    g_mod_native_vblank_rate = true;
    g_frame_period_ms = 1000.0 / 120.0;
    EXPECT_DOUBLE_EQ(present_frame_period_ms(), 1000.0 / 120.0);
    g_mod_native_vblank_rate = false;
    set_pal(false);
    EXPECT_DOUBLE_EQ(present_frame_period_ms(), 1000.0 / 120.0);
    // The PAL panel rule of the start-up retune allows 2 % (1 Hz).
    set_pal(true);
    g_frame_period_ms = 16.683350016683352;
    g_host_refresh_hz = 50.9;
    EXPECT_TRUE(host_refresh_matches_guest_cadence());
}

TEST(PresentCadence, VideoStandardLinePrintedOnChange)
{
    set_pal(false);
    g_host_refresh_hz = 75.0;
    kvtest::CapturedStdout captured_out;
    present_track_video_standard();
    present_track_video_standard();
    gpu_write_gp1(0x08000008u);
    present_track_video_standard();
    const std::string out = captured_out.text();
    EXPECT_EQ(out,
              "kestrovan: video standard NTSC (59.94 Hz); present cadence wall-clock pacer (16.6834 ms/frame)\n"
              "kestrovan: video standard now PAL (50 Hz); present cadence wall-clock pacer (20.0000 ms/frame)\n");
}

TEST(PresentCorrections, TrailingMarginOfTwentyFourBitFrames)
{
    gpu_init();
    std::vector<uint32_t> px(320 * 4, 0xFF123456u);
    depth24_fix_trailing_margin(px.data(), 320, 4, 0);
    for (uint32_t r = 0; r < 4; r++) {
        EXPECT_EQ(px[r * 320 + 311], 0xFF123456u);
        for (uint32_t c = 312; c < 320; c++)
            EXPECT_EQ(px[r * 320 + c], 0xFF000000u) << r << "," << c;
    }
    // During the cut-over blank the whole image is black, twice.
    s_d24_cutover_blank = 2;
    for (int i = 0; i < 2; i++) {
        std::fill(px.begin(), px.end(), 0xFFFFFFFFu);
        depth24_fix_trailing_margin(px.data(), 320, 4, 0);
        EXPECT_EQ(px[0], 0xFF000000u);
    }
    std::fill(px.begin(), px.end(), 0xFFFFFFFFu);
    depth24_fix_trailing_margin(px.data(), 320, 4, 0);
    EXPECT_EQ(px[0], 0xFFFFFFFFu);
    std::vector<uint32_t> narrow(7, 0xFFFFFFFFu);
    depth24_fix_trailing_margin(narrow.data(), 7, 1, 0);
    EXPECT_EQ(narrow[6], 0xFFFFFFFFu);
}

TEST(PresentCorrections, VerticalShift)
{
    const uint32_t w = 3, rows = 240;
    auto image = [&] {
        std::vector<uint32_t> v(w * rows);
        for (uint32_t r = 0; r < rows; r++)
            for (uint32_t c = 0; c < w; c++)
                v[r * w + c] = 0xFF000000u | r;
        return v;
    };
    std::vector<uint32_t> up = image();
    psx_display_shift_rows_argb(up.data(), w, rows, -8);
    EXPECT_EQ(up[0], 0xFF000008u);
    EXPECT_EQ(up[231 * w + 2], 0xFF000000u | 239u);
    for (uint32_t r = 232; r < 240; r++)
        EXPECT_EQ(up[r * w], 0xFF000000u);
    std::vector<uint32_t> down = image();
    psx_display_shift_rows_argb(down.data(), w, rows, 5);
    EXPECT_EQ(down[4 * w], 0xFF000000u);
    EXPECT_EQ(down[5 * w], 0xFF000000u);
    EXPECT_EQ(down[6 * w], 0xFF000001u);
    std::vector<uint32_t> all = image();
    psx_display_shift_rows_argb(all.data(), w, rows, -240);
    EXPECT_EQ(all[239 * w], 0xFF000000u);
    EXPECT_EQ(all[0], 0xFF000000u);
}

TEST(PresentProjection, AdaptiveAspectOfTheWindow)
{
    const struct {
        int32_t w, h, num, den;
    } cases[] = {{1280, 720, 16, 9}, {1000, 720, 25, 18}, {960, 720, 4, 3}, {961, 720, 4, 3},
                 {962, 720, 481, 360}, {3000, 720, 16, 9}, {0, 720, 4, 3}};
    for (const auto& c : cases) {
        int32_t n = 0, d = 0;
        present_adaptive_aspect(c.w, c.h, 16, 9, &n, &d);
        EXPECT_EQ(n, c.num) << c.w << "x" << c.h;
        EXPECT_EQ(d, c.den) << c.w << "x" << c.h;
    }
}

TEST(PresentProjection, ModeFollowsTheAspectAndNativeWideSwitch)
{
    gpu_init();
    g_ws_engaged = true;
    g_video_aspect_num = 16;
    g_video_aspect_den = 9;
    g_ws_native_wide = 1;
    refresh_widescreen_projection();
    EXPECT_EQ(g_ws_projection_mode, 2);
    GpuWsDebug dbg;
    gpu_ws_get_debug(&dbg);
    EXPECT_EQ(dbg.mode, 2);
    EXPECT_EQ(psx_ws_set_native_wide(0), 0);
    EXPECT_EQ(g_ws_projection_mode, 1);
    gpu_ws_get_debug(&dbg);
    EXPECT_EQ(dbg.mode, 1);
    g_video_aspect_num = 4;
    g_video_aspect_den = 3;
    refresh_widescreen_projection();
    EXPECT_EQ(g_ws_projection_mode, 0);
    // Not engaged: nothing is configured, the switch is only stored.
    g_ws_engaged = false;
    g_ws_projection_mode = -1;
    refresh_widescreen_projection();
    EXPECT_EQ(g_ws_projection_mode, -1);
    EXPECT_EQ(psx_ws_set_native_wide(1), 1);
    EXPECT_EQ(psx_ws_get_native_wide(), 1);
    EXPECT_EQ(g_ws_projection_mode, -1);
}
