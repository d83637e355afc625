// Widescreen modes, the present-4:3 decision, the wide geometry and the
// widened draw-area clip.
#include <gtest/gtest.h>

#include "devices/mdec.h"
#include "gpu/gpu_diag.h"
#include "machine/psx_cycles.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_cull.h"
#include "gpu/gpu_ws_present.h"
#include "host/host_frame.h"
#include "machine/memory.h"
#include "ws_test_util.h"

using namespace wstest;

// Checks how the configured aspect and mode become a squash ratio or a wider frame, and when a
// wide setup still falls back to a 4:3 picture. Display registers give the base width, the aspect
// adds a margin, and the draw-area clip and present width follow from both. The fallback depends
// on recent activity: projections, sprite tags, overhang, movie decoding and a guest state word.
// Tests therefore drive the global frame and cycle counters by hand before asking for the
// decision.
class WsModes : public wstest::WsFixture {};

TEST_F(WsModes, ConfigureDerivesTheSquashRatio)
{
    // The ratio is 4:3 divided by the target aspect, reduced: 16:9 gives 36/48 = 3/4 and 21:9
    // gives 36/63 = 4/7. A 0:0 aspect falls back to 1:1 instead of dividing by zero. Modes other
    // than 1 keep 1:1, and even the unknown mode 7 is stored as given.
    const struct {
        int32_t num, den, mode, xnum, xden;
    } cases[] = {
        {16, 9, 1, 3, 4}, {21, 9, 1, 4, 7}, {0, 0, 1, 1, 1}, {4, 3, 1, 1, 1},
        {16, 9, 2, 1, 1}, {16, 9, 0, 1, 1}, {16, 9, 7, 1, 1},
    };
    for (const auto& c : cases) {
        gpu_ws_configure(c.num, c.den, 0, 0, c.mode);
        EXPECT_EQ(ws_xnum, c.xnum) << c.num << ":" << c.den << " mode " << c.mode;
        EXPECT_EQ(ws_xden, c.xden) << c.num << ":" << c.den << " mode " << c.mode;
        EXPECT_EQ(ws_mode, c.mode);
    }
}

TEST_F(WsModes, ModeZeroAnswersAsPlainFourThree)
{
    display_320();
    // A wide aspect is passed on purpose: mode 0 alone must keep the geometry plain.
    gpu_ws_configure(16, 9, 0, 0, 0);
    EXPECT_EQ(gpu_ws_present_native_43(), 0);
    EXPECT_EQ(ws_native_wide_active(), 0);
    EXPECT_EQ(ws_nw_offset(), 0);
    EXPECT_EQ(ws_nw_extra(), 0);
    EXPECT_EQ(ws_nw_present_width(), 320);
    EXPECT_EQ(ws_disp_w(), 320);
    int32_t l, r;
    draw_area_host_x_bounds(&l, &r);
    EXPECT_EQ(l, 0);
    // The right bound is inclusive, so a 320-pixel area ends at 319.
    EXPECT_EQ(r, 319);
}

TEST_F(WsModes, DisplayWidthFromTheRangeRegisters)
{
    display_320();
    EXPECT_EQ(ws_disp_w(), 320); // (3168 - 608) / 8 + 2 rounded down to 4
    gpu_write_gp1(0x06000000u | 608u << 12 | 3168u); // reversed range: the nominal width
    EXPECT_EQ(ws_disp_w(), 320);
    gpu_write_gp1(0x08000003u);
    // The range is still reversed here, so the answer is the nominal width of the new 640 mode.
    EXPECT_EQ(ws_disp_w(), 640);
    gpu_write_gp1(0x06000000u | 3000u << 12 | 100u); // (2900 / 4 + 2) & ~3 = 726 → capped
    EXPECT_EQ(ws_disp_w(), 640);
}

TEST_F(WsModes, NativeWideMarginByAspect)
{
    // The margin is clamped at zero for aspects no wider than 4:3; 3:4 would otherwise come out
    // negative and shrink the frame.
    const struct {
        int32_t num, den, margin;
    } cases[] = {{16, 9, 53}, {21, 9, 120}, {4, 3, 0}, {3, 4, 0}};
    for (const auto& c : cases) {
        display_320();
        wide(c.num, c.den, 2);
        EXPECT_EQ(ws_nw_offset(), c.margin) << c.num << ":" << c.den;
        EXPECT_EQ(ws_nw_extra(), 2 * c.margin);
        EXPECT_EQ(ws_nw_present_width(), 320 + 2 * c.margin);
    }
}

TEST_F(WsModes, GameplayGateDecidesThePresent)
{
    display_320();
    const uint32_t gate = 0x80010000u, values[2] = {5u, 9u};
    gpu_ws_configure(16, 9, 0, 0, 2);
    // The gate names a guest word and the values that mean gameplay. A mismatch settles on 4:3,
    // while a match still needs further evidence, such as GTE game mode or the full-2D setting.
    gpu_ws_set_gameplay_state_gate(gate, values, 2);
    psx_write_word(gate, 7u);
    psx_ws_note_gte_project(3);
    EXPECT_EQ(gpu_ws_present_native_43(), 1); // no match: 4:3 even while the GTE is busy
    psx_write_word(gate, 9u);
    EXPECT_EQ(gpu_ws_present_native_43(), 1); // match, but no overhang in the last 6 frames
    gpu_ws_set_gte_game_mode(1);
    EXPECT_EQ(gpu_ws_present_native_43(), 0);
    gpu_ws_set_gte_game_mode(0);
    gpu_ws_set_full_2d(1);
    EXPECT_EQ(gpu_ws_present_native_43(), 0);
}

TEST_F(WsModes, WithoutGateRecentProjectionOrTagsMakeGameplay)
{
    display_320();
    gpu_ws_configure(16, 9, 0, 0, 2);
    s_frame_count = 100;
    EXPECT_EQ(gpu_ws_present_native_43(), 1); // nothing seen
    // In this mode a projection counts as gameplay evidence. The window is inclusive at 45 frames:
    // seen at frame 100, it holds through 145 and lapses at 146.
    gpu_ws_set_gte_game_mode(1);
    psx_ws_note_gte_project(3);
    EXPECT_EQ(gpu_ws_present_native_43(), 0);
    s_frame_count = 145;
    EXPECT_EQ(gpu_ws_present_native_43(), 0); // 45 frames later still gameplay
    s_frame_count = 146;
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
}

TEST_F(WsModes, SustainedOverhangWithTagsMakesGameplay)
{
    display_320();
    gpu_ws_configure(16, 9, 0x80010000u, 0, 2);
    CPUState cpu{};
    // The zeroed CPU state has a null read callback, so it is wired to guest memory before the tag
    // hook gets it.
    cpu.read_word = psx_read_word;
    cpu.gpr[4] = 0x80020000u;
    s_frame_count = 10;
    psx_ws_sprite_tag(&cpu);
    EXPECT_EQ(gpu_ws_present_native_43(), 1); // tagged, but no sustained overhang
    // Four overhang notes in each of two consecutive frames make the overhang sustained. Tagging
    // again in frame 11 keeps the tag current, and only the two together end the 4:3 fallback.
    for (uint64_t f = 10; f <= 11; f++) {
        s_frame_count = f;
        for (int k = 0; k < 4; k++)
            gpu_ws_note_overhang(-100, 50);
    }
    psx_ws_sprite_tag(&cpu);
    EXPECT_EQ(gpu_ws_present_native_43(), 0);
}

TEST_F(WsModes, MovieFramesAreShownFourThreeInEveryWideMode)
{
    // An MDEC colour decode 0.2 s ago (10 ms is 338688 cycles).
    for (int32_t mode : {1, 2}) {
        display_320();
        wide(16, 9, mode);
        psx_cycle_count = 100000000u;
        mdec_last_color_decode_cycle = psx_cycle_count - 20u * 338688u;
        // The movie answer is kept for a whole frame, so each query needs a fresh frame number: 21
        // and 31 for mode 1, then 22 and 32 for mode 2. Reusing one could return the earlier
        // answer.
        s_frame_count = 20 + (uint64_t)mode;
        EXPECT_EQ(gpu_ws_present_native_43(), 1) << mode;
        mdec_last_color_decode_cycle = psx_cycle_count - 40u * 338688u; // 0.4 s: past the 30 x 10 ms window
        s_frame_count += 10;
        EXPECT_EQ(gpu_ws_present_native_43(), 0) << mode;
    }
}

TEST_F(WsModes, TwentyFourBitPictureIsShownFourThree)
{
    display_320();
    wide(16, 9, 1);
    s_frame_count = 3;
    EXPECT_EQ(gpu_ws_present_native_43(), 0);
    // Bit 4 of the display mode selects 24-bit colour, and the low bits keep the width at 320, so
    // depth is the only thing that changes.
    gpu_write_gp1(0x08000011u); // 24-bit
    s_frame_count = 4;          // the movie test is computed once per frame
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
}

TEST_F(WsModes, DrawAreaClipWidensOnlyOnWideTargets)
{
    display_320();
    wide(16, 9, 2);
    int32_t l, r;
    draw_area_host_x_bounds(&l, &r);
    EXPECT_EQ(l, -53);
    EXPECT_EQ(r, 0 + 320 + 53 - 1);
    // All three points lie left of -53, so the triangle is rejected. In the second set, -50 is
    // inside the widened area though still left of the guest's own edge at 0, and the triangle
    // must survive.
    const int32_t xs[3] = {-60, -55, -54}, ys[3] = {0, 10, 5};
    EXPECT_EQ(draw_area_out_bbox(xs, ys), 1);
    const int32_t xs2[3] = {-60, -55, -50};
    EXPECT_EQ(draw_area_out_bbox(xs2, ys), 0);

    // An off-screen buffer neither displayed nor in the display-start set.
    gp0({0xE3000000u | 256u << 10 | 512u, 0xE4000000u | 495u << 10 | 831u});
    draw_area_host_x_bounds(&l, &r);
    EXPECT_EQ(l, 512);
    EXPECT_EQ(r, 831);
}

TEST_F(WsModes, LocalViewportWidensOneHalf)
{
    display_320();
    gpu_write_gp1(0x08000003u); // 640 wide
    gpu_write_gp1(0x06000000u | 3168u << 12 | 608u);
    // Both halves must have been drawn recently for the split to count. An age of 3 still
    // qualifies, while 9 below does not.
    split_recent_left_age = 0;
    split_recent_right_age = 3;
    wide(16, 9, 2);
    gpu_ws_set_netplay_local_viewport(1, 1);
    int32_t base = -1, half = -1, total = -1, m = -1;
    ASSERT_EQ(ws_local_viewport_layout(&base, &half, &total, &m), 1);
    // 640 / 2 = 320; t = (16 * 240 + 4) / 9 = 427; extra 107 → margin 53.
    EXPECT_EQ(base, 320);
    EXPECT_EQ(half, 320);
    EXPECT_EQ(m, 53);
    // The total is 320 + 2 * 53 = 426 rather than 427: halving the odd extra of 107 drops one
    // pixel to keep the sides equal.
    EXPECT_EQ(total, 426);
    EXPECT_EQ(ws_disp_w(), 320);
    EXPECT_EQ(ws_disp_x(), 320);
    EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 426);
    EXPECT_EQ(ws_nw_present_width(), 426);
    split_recent_right_age = 9; // the split screen is gone
    // Without a split the layout returns 0, and null outputs are accepted. The display origin then
    // falls back from the right half to 0.
    EXPECT_EQ(ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ws_disp_x(), 0);
}

TEST_F(WsModes, DebugRecordReportsModeAndMargins)
{
    display_320();
    wide(16, 9, 1);
    GpuWsDebug d;
    gpu_ws_get_debug(&d);
    EXPECT_EQ(d.configured, 1);
    EXPECT_EQ(d.active, 1);
    EXPECT_EQ(d.mode, 1);
    EXPECT_EQ(d.squash[0], 3);
    EXPECT_EQ(d.squash[1], 4);
    // Squash mode still has a cull margin, since more of the scene becomes visible, but it adds no
    // pixels to the frame, so the native-wide extra stays 0.
    EXPECT_EQ(d.x_margin, 53);
    EXPECT_EQ(d.nw_extra, 0);
    // No prepass has run, so there is no chosen rank, and -1 keeps that apart from a valid rank 0.
    EXPECT_EQ(d.auto_ui_ot_rank, -1);
    gpu_ws_get_debug(nullptr);
}
