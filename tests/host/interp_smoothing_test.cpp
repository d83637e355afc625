// 60 FPS smoothing, two-frame blending and the interpolation schedule.
#include <gtest/gtest.h>

#include "fresh_process.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "host/frame_interpolation.h"
#include "host/module_settings.h"

namespace {

// Feeds small pictures to the 60 FPS smoothing and the two-frame blend, and made-up counter values
// to the interpolation schedule, then checks the resulting pixels and times. Smoothing and
// blending remember the previous picture in process-wide state, so the order of calls within a
// test is its real input. The schedule keeps its state in a struct and takes the current time as
// an argument, so its tests never wait.
std::vector<uint32_t> picture(uint32_t n, uint32_t color) { return std::vector<uint32_t>(n, color); }

// Presents one picture and returns what would be shown.
std::vector<uint32_t> show(std::vector<uint32_t> px, uint32_t w, uint32_t h)
{
    // The blend is written into the buffer itself. Because px is a copy, a caller can pass the
    // same picture again and still present the unblended pixels.
    smooth_60_present(px.data(), w, h, true);
    return px;
}

} // namespace

TEST(InterpBlend, BlendOfBlackAndWhite)
{
    // Each colour channel is averaged and rounded down: (0 + 255) / 2 gives 127, or 0x7F, while
    // alpha stays 0xFF.
    EXPECT_EQ(present_blend_pixel(0xFF000000u, 0xFFFFFFFFu), 0xFF7F7F7Fu);
    EXPECT_EQ(present_blend_pixel(0xFF204060u, 0xFF204060u), 0xFF204060u);
}

TEST(InterpSmoothing, ThirtyFpsSequenceBlendsOnlyAfterARepeat)
{
    g_smooth_60fps = 1;
    const uint32_t w = 8, h = 8, P = 0xFF102030u, Q = 0xFF304050u, R = 0xFF506070u;
    // P P Q Q R: Q follows a repeat, so it is blended; R after Q Q too.
    EXPECT_EQ(show(picture(64, P), w, h)[0], P);
    EXPECT_EQ(show(picture(64, P), w, h)[0], P);
    // The channels average to 0xFF203040, for example (0x10 + 0x30) / 2 = 0x20.
    EXPECT_EQ(show(picture(64, Q), w, h)[0], present_blend_pixel(P, Q));
    EXPECT_EQ(show(picture(64, Q), w, h)[0], Q) << "the memory holds the unblended Q";
    EXPECT_EQ(show(picture(64, R), w, h)[0], present_blend_pixel(Q, R));
    // A picture shown once and then changed is never blended.
    EXPECT_EQ(show(picture(64, P), w, h)[0], P);
}

// The same repeat-then-change pattern as above, but the jump from black to white is too large to
// be motion, so the new picture is shown as it is.
TEST(InterpSmoothing, SceneCutAfterARepeatIsNotBlended)
{
    g_smooth_60fps = 1;
    show(picture(64, 0xFF000000u), 8, 8);
    show(picture(64, 0xFF000000u), 8, 8);
    EXPECT_EQ(show(picture(64, 0xFFFFFFFFu), 8, 8)[0], 0xFFFFFFFFu);
}

TEST(InterpSmoothing, IneligibleOrSwitchedOffResets)
{
    g_smooth_60fps = 1;
    show(picture(64, 0xFF101010u), 8, 8);
    show(picture(64, 0xFF101010u), 8, 8);
    std::vector<uint32_t> px = picture(64, 0xFF202020u);
    // This change follows a repeat and would be blended if eligible. Passing false leaves the
    // pixels alone and also drops the remembered picture.
    smooth_60_present(px.data(), 8, 8, false);
    EXPECT_EQ(px[0], 0xFF202020u);
    EXPECT_FALSE(g_smooth_60_state.valid);
    // Starting over: the next change is not after a repeat.
    show(picture(64, 0xFF101010u), 8, 8);
    // A blend would give 0xFF181818 here. It does not happen because the earlier picture was shown
    // only once since the reset.
    EXPECT_EQ(show(picture(64, 0xFF202020u), 8, 8)[0], 0xFF202020u);
    // The calls above left a valid state, so the next one shows that switching off clears it.
    g_smooth_60fps = 0;
    show(picture(64, 0xFF101010u), 8, 8);
    EXPECT_FALSE(g_smooth_60_state.valid);
}

TEST(InterpSmoothing, HashSamplesEveryPixelBelow4096)
{
    // 4095 pixels: every pixel is sampled; 8192: every second one.
    std::vector<uint32_t> a(4095, 1), b(8192, 1);
    const uint64_t ha = smooth_60_hash(a.data(), 4095), hb = smooth_60_hash(b.data(), 8192);
    a[4093] = 2;
    b[8191] = 2;  // odd index: not sampled
    EXPECT_NE(smooth_60_hash(a.data(), 4095), ha);
    EXPECT_EQ(smooth_60_hash(b.data(), 8192), hb);
    // Index 8190 is even and so lies on the two-pixel stride; the hash now has to change.
    b[8190] = 2;
    EXPECT_NE(smooth_60_hash(b.data(), 8192), hb);
}

TEST(InterpSmoothing, UnsampledChangeAfterRepeatStillCountsAsChange)
{
    // Same hash, different pixels: the byte comparison decides.
    g_smooth_60fps = 1;
    std::vector<uint32_t> p(8192, 0xFF000000u);
    show(p, 128, 64);
    show(p, 128, 64);
    // Index 1 is skipped when 8192 pixels are hashed, so the hash stays equal. Going by the hash
    // alone, this would be another repeat and out[1] would keep 0xFE; the blend gives (0 + 0xFE) /
    // 2 = 0x7F.
    p[1] = 0xFF0000FEu;
    const auto out = show(p, 128, 64);
    EXPECT_EQ(out[1], present_blend_pixel(0xFF000000u, 0xFF0000FEu));
}

// The third picture tells which one is remembered: black with the unblended white gives 0x7F,
// while black with the blended 0x7F would give 0x3F. A new picture size or a reset forgets the old
// picture, so the next one passes unchanged.
TEST(InterpFrameBlend, BlendsWithThePreviousUnblendedPicture)
{
    // The switch is read once per process: seen from a fresh one.
    KV_IN_FRESH_PROCESS({
        setenv("PSX_FRAME_BLEND", "1", 1);
        std::vector<uint32_t> a(16, 0xFF000000u), b(16, 0xFFFFFFFFu), c(16, 0xFF000000u);
        frame_blend_apply(a.data(), 16);
        EXPECT_EQ(a[0], 0xFF000000u) << "first picture unblended";
        frame_blend_apply(b.data(), 16);
        EXPECT_EQ(b[0], 0xFF7F7F7Fu);
        frame_blend_apply(c.data(), 16);
        EXPECT_EQ(c[0], 0xFF7F7F7Fu) << "blended with the unblended white";
        std::vector<uint32_t> d(20, 0xFFFFFFFFu);
        frame_blend_apply(d.data(), 20);
        EXPECT_EQ(d[0], 0xFFFFFFFFu) << "another size starts over";
        std::vector<uint32_t> e(20, 0xFF000000u);
        frame_blend_reset();
        frame_blend_apply(e.data(), 20);
        EXPECT_EQ(e[0], 0xFF000000u) << "a reset starts over";
    });
}

// With blending on, the white second picture would come out as 0x7F; it stays white because "yes"
// does not begin with 1.
TEST(InterpFrameBlend, OffUnlessSwitchStartsWithOne)
{
    // The switch is read once per process: seen from a fresh one.
    KV_IN_FRESH_PROCESS({
        setenv("PSX_FRAME_BLEND", "yes", 1);
        std::vector<uint32_t> a(4, 0xFF000000u), b(4, 0xFFFFFFFFu);
        frame_blend_apply(a.data(), 4);
        frame_blend_apply(b.data(), 4);
        EXPECT_EQ(b[0], 0xFFFFFFFFu);
    });
}

TEST(InterpSchedule, RejectsInvalidRates)
{
    FrameInterpolationSchedule s;
    frame_interpolation_schedule_reset(&s);
    // Covers presenting slower than the source, rates out of range, a zero frequency, and values
    // that are not finite. In the last case 100 ticks per second at 120 presents leave less than
    // one tick per present.
    const struct {
        uint64_t freq;
        double src, pres;
    } bad[] = {{10000000, 60, 50}, {10000000, 0.5, 60}, {10000000, 60, 1001}, {0, 60, 120},
               {10000000, NAN, 120}, {10000000, 60, INFINITY}, {100, 60, 120}};
    for (const auto& b : bad) {
        // A leftover value is planted so the check below proves that a rejected begin clears the
        // schedule instead of just returning 0.
        s.present_period = 5;
        EXPECT_EQ(frame_interpolation_schedule_begin(&s, 1000, b.freq, b.src, b.pres), 0) << b.src << "/" << b.pres;
        EXPECT_EQ(s.present_period, 0.0);
    }
    EXPECT_EQ(frame_interpolation_schedule_begin(nullptr, 0, 1, 1, 1), 0);
    EXPECT_EQ(frame_interpolation_schedule_next(&s, 0, nullptr, nullptr), 0);
    EXPECT_EQ(frame_interpolation_schedule_end(&s), 0u);
}

TEST(InterpSchedule, TwoOrThreePresentsPerGuestFrameWithRisingWeights)
{
    FrameInterpolationSchedule s;
    frame_interpolation_schedule_reset(&s);
    const uint64_t f = 10000000;
    uint64_t now = 5000000;
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, now, f, 59.94, 120.0), 1);
    // One guest frame is 10000000 / 59.94, about 166833.5 ticks, and one present is 10000000 /
    // 120, about 83333.33. That is slightly over two presents per frame, so an occasional frame
    // gets a third.
    EXPECT_NEAR(s.source_end - s.source_start, 166833.5, 0.01);
    EXPECT_NEAR(s.present_period, 83333.33, 0.01);
    for (int frame = 0; frame < 20; frame++) {
        if (frame > 0) {
            ASSERT_EQ(frame_interpolation_schedule_begin(&s, now, f, 59.94, 120.0), 1);
        }
        int presents = 0;
        // Starts below zero so that a first weight of 0 is accepted.
        float last = -1.0f;
        uint64_t t;
        float wgt;
        while (frame_interpolation_schedule_next(&s, now, &t, &wgt)) {
            EXPECT_GE(wgt, last);
            EXPECT_LE(wgt, 1.0f);
            // Present times are whole ticks while source_end has a fraction, so rounding may go up
            // to half a tick past it.
            EXPECT_LE((double)t, s.source_end + 0.5);
            last = wgt;
            presents++;
        }
        EXPECT_GE(presents, 1);
        EXPECT_LE(presents, 3);
        // Chained intervals: the next guest frame starts where this ended.
        now = frame_interpolation_schedule_end(&s);
        EXPECT_EQ(now, (uint64_t)(s.source_end + 0.5));
    }
}

TEST(InterpSchedule, FallingFarBehindRestartsAtNow)
{
    FrameInterpolationSchedule s;
    frame_interpolation_schedule_reset(&s);
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000000, 10000000, 60, 120), 1);
    const double first_end = s.source_end;
    // Five whole source periods after the first interval ended, far too late to chain on from it.
    const uint64_t late = (uint64_t)first_end + 5 * 166667;
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, late, 10000000, 60, 120), 1);
    EXPECT_EQ(s.source_start, (double)late);
    // The first present comes one present period after the restart, not at the restart itself.
    EXPECT_NEAR(s.next_present, (double)late + 83333.33, 0.01);
}
