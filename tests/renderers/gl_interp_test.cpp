// Temporal frame blending of the OpenGL presenter: the configuration rules,
// the capture history, blended pixels (linear and change-adaptive) and the
// presents' timing against the interpolation schedule on a fake clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captured_output.h"
#include "gl_test_util.h"
#include "host/host_time.h"
#include "platform/sdl_core.h"
#include "case_names.h"

using namespace kvtest;

namespace {

struct Config {
    int32_t enable;
    double host, target, source;
    int32_t blend;
    int32_t want_enabled;
    double want_target;
    const char* line;
};

void PrintTo(const Config& c, std::ostream* os) { kvtest::print_fields(c, os); }

class GlInterpConfig : public testing::TestWithParam<Config> {};

// A microsecond clock that moves one tick per read and by the whole amount
// of every sleep.
uint64_t g_fake_us = 0;
uint64_t fake_counter() { return g_fake_us++; }
void fake_sleep(uint64_t us) { g_fake_us += us; }

class GlInterp : public GlTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(start(1));
        g_fake_us = 10'000'000;
        platform_sdl_override_performance_counter(fake_counter, 1'000'000);
        host_time_override_sleep(fake_sleep);
    }
    void TearDown() override
    {
        configure(0, 60.0, 0.0, 0.0, 0);
        platform_sdl_override_performance_counter(nullptr, 0);
        host_time_override_sleep(nullptr);
        GlTest::TearDown();
    }
    static void configure(int32_t on, double host, double target, double source, int32_t blend)
    {
        kvtest::CapturedStdout captured_out;
        gl_renderer_set_interpolation(on, host, target, source, blend);
        (void)captured_out.text();
    }
    static void frame(uint32_t rgb)
    {
        gp0_words({0x02000000u | rgb, xy(0, 0), 0x00F00140u});
        gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    }
    static int32_t valid()
    {
        int32_t v = -1;
        gl_renderer_interpolation_diag(nullptr, nullptr, &v, nullptr, nullptr, nullptr);
        return v;
    }
    // Red of the centre pixel of the first blended present of the next
    // frame interval, drawing rgb first.
    static uint32_t first_blend_red(uint32_t rgb)
    {
        int w = 0, h = 0;
        const std::vector<uint32_t> px = present_shot([&] { frame(rgb); }, &w, &h);
        EXPECT_EQ(w, 320);
        return px.empty() ? 0xFFFFFFFFu : (px[(size_t)120 * 320 + 160] >> 16) & 255u;
    }
};

} // namespace

TEST_P(GlInterpConfig, RatesDecideWhetherBlendingRuns)
{
    const Config& c = GetParam();
    kvtest::CapturedStdout captured_out;
    gl_renderer_set_interpolation(c.enable, c.host, c.target, c.source, c.blend);
    const std::string out = captured_out.text();
    int32_t enabled = -1;
    double target = -1.0;
    gl_renderer_interpolation_diag(&enabled, nullptr, nullptr, nullptr, &target, nullptr);
    EXPECT_EQ(enabled, c.want_enabled);
    EXPECT_DOUBLE_EQ(target, c.want_target);
    EXPECT_EQ(out, c.line);
    EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 0) << "no context";
    gl_renderer_set_interpolation(0, 60.0, 0.0, 0.0, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GlInterpConfig,
    testing::Values(
        Config{1, 60.0, 0.0, 30.0, 0, 1, 60.0,
               "kestrovan: GL temporal frame blending enabled: 60.0 presents/s from 30.000 guest frames/s on the "
               "render thread (linear blend; no motion vectors)\n"},
        Config{1, 60.0, 40.0, 50.0, 1, 1, 50.0,
               "kestrovan: GL temporal frame blending enabled: 50.0 presents/s from 50.000 guest frames/s on the "
               "render thread (change-adaptive blend; no motion vectors)\n"},
        Config{1, 144.0, 0.0, 0.5, 0, 0, 0.0, "kestrovan: GL temporal frame blending disabled (host 144.0 Hz)\n"},
        Config{1, 60.0, 1200.0, 30.0, 0, 0, 0.0, "kestrovan: GL temporal frame blending disabled (host 60.0 Hz)\n"},
        Config{0, 60.0, 0.0, 30.0, 0, 0, 0.0, "kestrovan: GL temporal frame blending disabled (host 60.0 Hz)\n"}), kvtest::CaseName());

TEST_F(GlInterp, PresentsAtTheScheduleDeadlinesAndKeepsItsHistory)
{
    configure(1, 60.0, 0.0, 30.0, 0);
    ASSERT_EQ(gl_renderer_interpolation_owns_cadence(), 1);
    const uint64_t first = gl_renderer_pres_total();
    const uint64_t t0 = g_fake_us;
    const uint64_t tick0 = SDL_GetTicks();  // millisecond ticks count from here
    frame(0x000000);
    EXPECT_EQ(valid(), 1);
    // 30 frames/s shown at 60: two blended presents, half and a whole
    // present period (16.667 ms) into the frame; the call returns at the
    // frame's end.
    ASSERT_EQ(gl_renderer_pres_total() - first, 2u);
    GlPresEvent a{}, b{};
    ASSERT_EQ(gl_renderer_pres_get(first, &a), 1);
    ASSERT_EQ(gl_renderer_pres_get(first + 1, &b), 1);
    EXPECT_EQ(a.path, GL_PRES_BLENDED);
    EXPECT_EQ(b.path, GL_PRES_BLENDED);
    EXPECT_NEAR((double)(a.time_ms - tick0), 16.667, 1.0);
    EXPECT_NEAR((double)(b.time_ms - tick0), 33.333, 1.0);
    EXPECT_GE(g_fake_us, t0 + 33333);
    EXPECT_LT(g_fake_us, t0 + 33333 + 2000) << "no more than the polling past the end";
    // Configuring the same values again keeps the history.
    configure(1, 60.0, 0.0, 30.0, 0);
    EXPECT_EQ(valid(), 1);
    frame(0xF8F8F8);
    EXPECT_EQ(valid(), 2);
    uint64_t blended = 0;
    gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &blended);
    EXPECT_EQ(blended, 4u);
    // Other rates start over.
    configure(1, 60.0, 0.0, 20.0, 0);
    EXPECT_EQ(valid(), 0);
}

TEST_F(GlInterp, LinearAndChangeAdaptivePixels)
{
    // 20 frames/s at 60: the first present of a frame is a third of the
    // way from the previous frame to the new one.
    configure(1, 60.0, 0.0, 20.0, 0);
    frame(0x000000);
    const uint32_t linear = first_blend_red(0xF8F8F8);
    EXPECT_NEAR((double)linear, 248.0 / 3.0, 3.0);
    // Change-adaptive: black to white changed a lot, so the nearer frame is
    // shown whole: the previous one below a weight of one half...
    configure(1, 60.0, 0.0, 30.0, 1);  // reset by the new rates
    configure(1, 60.0, 0.0, 20.0, 1);
    frame(0x000000);
    EXPECT_EQ(first_blend_red(0xF8F8F8), 0u);
    // ...and the current one from one half on (30 frames/s at 60).
    configure(1, 60.0, 0.0, 30.0, 1);
    frame(0x000000);
    EXPECT_EQ(first_blend_red(0xF8F8F8), 248u);
    // Suspending and resuming starts over: the next frame is shown alone.
    configure(1, 60.0, 0.0, 20.0, 0);
    frame(0xF8F8F8);
    frame(0xF8F8F8);
    gl_renderer_set_interpolation_suspended(1);
    EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 0);
    gl_renderer_set_interpolation_suspended(0);
    EXPECT_EQ(valid(), 0);
    EXPECT_EQ(first_blend_red(0x000000), 0u);
}
