// Resampling buffer: configuration errors, filter table, ring size, priming,
// the rate controller's dead band, fades and overflow drops.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "devices/audio_out.h"

namespace {

// Starts from the library defaults and pins only the two rates, so a test can change one more
// field and know that the rest is valid.
RabConfig runtime_config(double out_rate = 44100.0)
{
    RabConfig c;
    rab_config_defaults(&c);
    c.in_rate = 44100.0;
    c.out_rate = out_rate;
    return c;
}

// Frames are interleaved stereo: n frames take 2 * n samples, with the same value on both sides.
std::vector<int16_t> constant_frames(int n, int16_t v)
{
    return std::vector<int16_t>((size_t)n * 2, v);
}

struct Rab {
    RabState s{};
    // EXPECT rather than ASSERT, because a fatal assertion needs to return from its function and
    // cannot be used in a constructor. After a failed init the test body therefore still runs.
    explicit Rab(const RabConfig& c) { EXPECT_EQ(rab_init(&s, &c), 0); }
    ~Rab() { rab_free(&s); }
};

}  // namespace

TEST(AudioRab, InitErrorCodes)
{
    const struct {
        const char* what;
        // The lambdas capture nothing, so they convert to plain function pointers. Each one spoils
        // a single field of a valid configuration, which ties the returned code to that field.
        void (*change)(RabConfig&);
        int32_t want;
    } cases[] = {
        {"defaults", [](RabConfig&) {}, 0},
        {"three channels", [](RabConfig& c) { c.channels = 3; }, 2},
        {"no channels", [](RabConfig& c) { c.channels = 0; }, 2},
        {"two taps", [](RabConfig& c) { c.taps = 2; }, 3},
        {"odd taps", [](RabConfig& c) { c.taps = 33; }, 3},
        {"15 phases", [](RabConfig& c) { c.phases = 15; }, 4},
        {"zero input rate", [](RabConfig& c) { c.in_rate = 0; }, 5},
        {"negative output rate", [](RabConfig& c) { c.out_rate = -1; }, 5},
    };
    for (const auto& c : cases) {
        RabConfig cfg = runtime_config();
        c.change(cfg);
        RabState s;
        EXPECT_EQ(rab_init(&s, &cfg), c.want) << c.what;
        // Runs after refused configurations too, so rab_init has to leave the state fit for
        // rab_free on its error returns as well.
        rab_free(&s);
    }
    RabConfig cfg = runtime_config();
    RabState s;
    EXPECT_EQ(rab_init(nullptr, &cfg), 1);
    EXPECT_EQ(rab_init(&s, nullptr), 1);
    rab_free(nullptr);
}

TEST(AudioRab, RingSizeFollowsTheFormula)
{
    // (integer part of max(40 + 180, 280) x rate / 1000) + 32 + 2
    const struct {
        double in_rate;
        // For 44100 Hz the larger term is 280 ms: 280 x 44.1 = 12348, plus 34 gives 12382. For
        // 48000 Hz it is 13440 + 34 = 13474.
        int64_t frames;
    } cases[] = {{44100.0, 12382}, {48000.0, 13474}};
    for (const auto& c : cases) {
        RabConfig cfg = runtime_config();
        cfg.in_rate = c.in_rate;
        Rab r(cfg);
        EXPECT_EQ(r.s.ring_frames, c.frames);
        EXPECT_DOUBLE_EQ(r.s.read_pos, 15.0);
    }
}

TEST(AudioRab, FilterRowsSumToOne)
{
    // Output rate equal to, above and below the input rate. A row sum of 1 is what lets a constant
    // input come out at its own level, which the priming and starvation tests rely on.
    for (double out : {44100.0, 48000.0, 22050.0}) {
        Rab r(runtime_config(out));
        for (int p = 0; p < r.s.cfg.phases; p++) {
            double sum = 0;
            for (int k = 0; k < r.s.cfg.taps; k++)
                sum += r.s.filter[p * r.s.cfg.taps + k];
            ASSERT_NEAR(sum, 1.0, 2e-6) << "out " << out << " phase " << p;
        }
    }
}

TEST(AudioRab, SilentUntilTheFillReachesTheTarget)
{
    Rab r(runtime_config());
    // The read position starts 15 frames in, so 180 ms of fill needs
    // 7938 + 15 frames written.
    std::vector<int16_t> in = constant_frames(7952, 8000);
    // One frame short: 7952 - 15 = 7937 frames of fill against the 7938 needed.
    rab_push(&r.s, in.data(), 7952);
    std::vector<int16_t> out(2 * 256);
    rab_pull(&r.s, out.data(), 256);
    for (int16_t v : out)
        ASSERT_EQ(v, 0);
    EXPECT_EQ(r.s.primed, 0);
    rab_push(&r.s, in.data(), 1);
    rab_pull(&r.s, out.data(), 256);
    EXPECT_EQ(r.s.primed, 1);
    // The start is faded in, so the check looks late in the block: by frame 255 the level must
    // have reached the input value, give or take rounding.
    EXPECT_NE(out[2 * 200], 0);
    EXPECT_NEAR(out[2 * 255], 8000, 2);
    RabStats st;
    rab_get_stats(&r.s, &st);
    EXPECT_EQ(st.pushed, 7953u);
    // The silent pull counts as pulled as well, 256 + 256, but waiting for the first fill is not
    // an underrun.
    EXPECT_EQ(st.pulled, 512u);
    EXPECT_EQ(st.underruns, 0u);
}

TEST(AudioRab, DeadBandAroundTheTarget)
{
    // At 1000 frames per second one queued frame is one millisecond.
    const struct {
        int queued_ms;
        int sign;
    } cases[] = {{179, -1}, {180, 0}, {181, 1}};
    for (const auto& c : cases) {
        RabConfig cfg = runtime_config();
        cfg.in_rate = cfg.out_rate = 1000.0;
        Rab r(cfg);
        // The extra 15 frames lie behind the starting read position and do not count as fill: 181
        // + 15 pushed leaves 181 queued.
        std::vector<int16_t> in = constant_frames(c.queued_ms + 15, 100);
        rab_push(&r.s, in.data(), c.queued_ms + 15);
        int16_t out[2];
        rab_pull(&r.s, out, 1);  // dt = 1 ms
        RabStats st;
        rab_get_stats(&r.s, &st);
        // The reported fill is the one measured before this pull moved the reader on.
        EXPECT_DOUBLE_EQ(st.fill_ms, c.queued_ms);
        // The last factor is 0 inside the dead band and 1 outside it. For 181 ms the error is 1 /
        // 180, giving an adjust of about 1.46e-6.
        const double err = (c.queued_ms - 180.0) / 180.0 * (c.sign != 0);
        EXPECT_NEAR(st.adjust, 0.02 * (1.0 / 76.0) * err, 1e-15) << c.queued_ms;
        EXPECT_EQ((st.adjust > 0) - (st.adjust < 0), c.sign);
    }
}

TEST(AudioRab, StarvedOutputFadesFromTheLastFrame)
{
    RabConfig cfg = runtime_config();
    // 10 ms is 441 frames, so the 985 frames ahead of the reader prime the buffer on the first
    // pull, and 1400 requested frames must run it dry.
    cfg.target_ms = 10.0;
    Rab r(cfg);
    std::vector<int16_t> in = constant_frames(1000, 16384);
    rab_push(&r.s, in.data(), 1000);
    std::vector<int16_t> out(2 * 1400);
    rab_pull(&r.s, out.data(), 1400);
    // Find the first frame that could not be computed.
    int u = -1;
    // Starting at 200 skips the fade-in. After that the level is flat, so the first drop marks the
    // start of the fade-out; the assertion on u rejects a dip found too early.
    for (int i = 200; i < 1400 && u < 0; i++)
        if (out[2 * i] < out[2 * (i - 1)])
            u = i;
    ASSERT_GT(u, 900);
    EXPECT_NEAR(out[2 * (u - 1)], 16384, 2);
    EXPECT_GT(out[2 * (u + 131)], 0);
    EXPECT_EQ(out[2 * (u + 132)], 0);  // the 133rd faded frame
    RabStats st;
    rab_get_stats(&r.s, &st);
    // Every frame from u on is an underrun, including those after the fade has reached zero.
    EXPECT_EQ(st.underruns, (uint64_t)(1400 - u));
}

TEST(AudioRab, FullRingDropsOldestFrames)
{
    Rab r(runtime_config());
    // Fill until the ring holds ring_frames - 1 frames ahead of the reader.
    const int n = (int)r.s.ring_frames - 1 + 15;
    std::vector<int16_t> in = constant_frames(n, 1);
    rab_push(&r.s, in.data(), n);
    RabStats st;
    rab_get_stats(&r.s, &st);
    EXPECT_EQ(st.overflow_drops, 0u);
    rab_push(&r.s, in.data(), 10);
    rab_get_stats(&r.s, &st);
    EXPECT_EQ(st.overflow_drops, 10u);
    // Dropping moves the reader forward by the ten frames that were added, so the fill stays at
    // its maximum. Both positions are running frame counts, which is why they can be subtracted
    // directly.
    EXPECT_DOUBLE_EQ((double)r.s.write_pos - r.s.read_pos, (double)(r.s.ring_frames - 1));
}
