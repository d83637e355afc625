// The float shadow mixer and its verifier.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "captured_output.h"
#include "devices/spu.h"
#include "devices/spu_internal.h"
#include "spu_test_util.h"

using namespace spu_test;

namespace {

constexpr int kAnalysis = 65536;  // samples per verifier analysis

// Feeds n samples of a slowly varying canon level and the shadow at ratio
// times that level.
void judge_run(ShadowVerifier* v, int n, float ratio, float base = 0.2f)
{
    for (int i = 0; i < n; i++) {
        float c = base + 0.1f * std::sin((float)i * 6.2831853f / 9000.0f);
        shadow_verifier_judge(v, c, c, c * ratio, c * ratio);
    }
}

SpuShadowInfo shadow_info()
{
    SpuShadowInfo i;
    spu_shadow_get_info(&i);
    return i;
}

// Drives spu_shadow_process with a fabricated tap: one voice holding a
// constant sample (so the shadow is that sample at unit gains), a canon
// voice mix, and the rest of the canonical output on top of it. The second
// half of each call plays both at half level, so the loudness moves as
// music does.
std::vector<int16_t> feed(int16_t canon_full, int16_t shadow_full, int16_t rest, int calls = 1)
{
    std::vector<int16_t> out(2 * SPU_TAP_MAX_FRAMES);
    for (int c = 0; c < calls; c++) {
        for (int f = 0; f < SPU_TAP_MAX_FRAMES; f++) {
            const int half = f >= SPU_TAP_MAX_FRAMES / 2;
            const int16_t canon = (int16_t)(canon_full >> half);
            const int16_t shadow = (int16_t)(shadow_full >> half);
            SpuShadowTapFrame& tf = g_spu_shadow_tap[f];
            std::memset(&tf, 0, sizeof tf);
            tf.enabled = 1;
            tf.main_l = tf.main_r = 0x4000;  // halved volumes: 0x4000 is unit gain
            SpuShadowTapVoice& tv = tf.voices[0];
            for (int16_t& t : tv.taps)
                t = shadow;
            tv.env = 0x7FFF;
            tv.vol_l = tv.vol_r = 0x4000;
            tv.active = 1;
            g_spu_voice_out[2 * f] = g_spu_voice_out[2 * f + 1] = canon;
            out[2 * f] = out[2 * f + 1] = (int16_t)(canon + rest);
        }
        g_spu_shadow_tap_frame = SPU_TAP_MAX_FRAMES;
        spu_shadow_process(out.data(), SPU_TAP_MAX_FRAMES);
    }
    return out;
}

}  // namespace

TEST(SpuShadow, EnvironmentSwitchComparesWholeWords)
{
    struct {
        const char* value;
        int cfg;
        bool on;
    } cases[] = {
        {"1", 0, true},     {"on", 0, true},     {"ON", 0, true},    {"true", 0, true},
        {"yes", 0, true},   {"Yes", 0, true},    {"0", 1, false},    {"off", 1, false},
        {"OFF", 0, false},  {"false", 1, false}, {"no", 1, false},   {"", 1, false},
        {"onward", 0, false}, {"tru", 0, false}, {nullptr, 1, true}, {nullptr, 0, false},
    };
    for (auto c : cases) {
        if (c.value)
            setenv("PSX_AUDIO_SHADOW", c.value, 1);
        else
            unsetenv("PSX_AUDIO_SHADOW");
        spu_shadow_set_enabled(c.cfg);
        EXPECT_EQ(spu_shadow_enabled(), c.on) << (c.value ? c.value : "(unset)") << " cfg " << c.cfg;
        EXPECT_EQ(spu_shadow_reset(), c.on ? 1 : 0);
        EXPECT_EQ(shadow_info().enabled, c.on ? 1u : 0u);
        EXPECT_FLOAT_EQ(shadow_info().gain, 1.0f);
    }
    unsetenv("PSX_AUDIO_SHADOW");
}

TEST(SpuShadowVerifier, CalibratesAConsistentlyLouderShadow)
{
    static ShadowVerifier v;
    shadow_verifier_init(&v);
    judge_run(&v, 2 * kAnalysis, 1.3f);
    EXPECT_EQ(v.calibrated, 0);
    EXPECT_EQ(v.ratio_count, 2u);
    EXPECT_EQ(v.active, 0);  // collecting gives no verdict
    judge_run(&v, kAnalysis, 1.3f);
    EXPECT_EQ(v.calibrated, 1);
    EXPECT_NEAR(v.gain, 1.0f / 1.3f, 0.01f);
    EXPECT_NEAR(v.last_ratio, 1.3f, 0.01f);
    EXPECT_GT(v.last_corr, 0.99f);
}

TEST(SpuShadowVerifier, QuietAudioChangesNothing)
{
    static ShadowVerifier v;
    shadow_verifier_init(&v);
    for (int i = 0; i < 3 * kAnalysis; i++)
        shadow_verifier_judge(&v, 0.001f, -0.001f, 0.5f, 0.5f);
    EXPECT_EQ(v.active, 0);
    EXPECT_EQ(v.passes, 0u);
    EXPECT_EQ(v.ratio_count, 0u);
    EXPECT_EQ(v.last_ratio, 0.0f);
    EXPECT_EQ(v.hist_count, 0u);
}

TEST(SpuShadowVerifier, DegradesAfterThreeFailuresAndDoublesWhatItNeeds)
{
    static ShadowVerifier v;
    shadow_verifier_init(&v);
    const uint32_t needs[] = {1, 2, 4, 8, 16, 16};
    for (uint32_t round = 0; round < 6; round++) {
        ASSERT_EQ(v.need, needs[round]);
        for (uint32_t p = 0; p + 1 < v.need; p++) {
            judge_run(&v, kAnalysis, 1.0f);
            ASSERT_EQ(v.active, 0) << round;
        }
        judge_run(&v, kAnalysis, 1.0f);
        ASSERT_EQ(v.active, 1) << round;
        // A shadow seven times too loud is no calibration candidate.
        judge_run(&v, 2 * kAnalysis, 7.0f);
        ASSERT_EQ(v.active, 1);
        ASSERT_EQ(v.strikes, 2u);
        judge_run(&v, kAnalysis, 7.0f);
        ASSERT_EQ(v.active, 0);
        EXPECT_EQ(v.degrades, round + 1);
        EXPECT_EQ(std::string(v.reason).find("shadow/canon correlation "), 0u) << v.reason;
        EXPECT_NE(std::string(v.reason).find("(driver variant or unsupported feature)"),
                  std::string::npos);
    }
}

TEST(SpuShadowVerifier, PassWhileActiveForgivesAStrike)
{
    static ShadowVerifier v;
    shadow_verifier_init(&v);
    judge_run(&v, kAnalysis, 1.0f);
    ASSERT_EQ(v.active, 1);
    judge_run(&v, 2 * kAnalysis, 7.0f);
    ASSERT_EQ(v.strikes, 2u);
    judge_run(&v, 2 * kAnalysis, 1.0f);
    EXPECT_EQ(v.strikes, 0u);
    EXPECT_EQ(v.active, 1);
}

// The shadow stands in for the voices only: once accepted, the output is
// the shadow plus the canonical mix without its voices (reverb, CD audio).
TEST(SpuShadowMixer, ReplacesOnlyTheVoicesAndRevertsWithAMessage)
{
    unsetenv("PSX_AUDIO_SHADOW");
    spu_shadow_set_enabled(1);
    ASSERT_EQ(spu_init(), 1);
    const int calls = kAnalysis / SPU_TAP_MAX_FRAMES;
    std::vector<int16_t> out = feed(8000, 8000, 3000, calls - 1);
    EXPECT_EQ(shadow_info().active, 0u);
    EXPECT_EQ(out[0], 11000);  // canon until the first analysis
    out = feed(8000, 8000, 3000);
    ASSERT_EQ(shadow_info().active, 1u) << shadow_info().last_corr << " " << shadow_info().last_ratio;
    // Shadow 8000 * 0x7FFF / 0x8000 (the envelope) plus the rest, 3000.
    EXPECT_NEAR(out[0], 8000 + 3000, 1);
    EXPECT_NE(out[0], 11000);
    out = feed(8000, 4000, 3000);
    EXPECT_NEAR(out[0], 4000 + 3000, 1);  // replaced while accepted

    kvtest::CapturedStderr captured_err;
    feed(4000, 30000, 0, 3 * calls);
    std::string err = captured_err.text();
    SpuShadowInfo info = shadow_info();
    EXPECT_EQ(info.active, 0u);
    EXPECT_EQ(info.degrades, 1u);
    EXPECT_EQ(err.find("[spu_shadow] DEGRADED: reverting to canon SPU mix \xE2\x80\x94 "
                       "shadow/canon correlation "),
              0u)
        << err;
    EXPECT_EQ(std::string(info.reason).find("shadow/canon correlation "), 0u);
    out = feed(4000, 30000, 500);
    EXPECT_EQ(out[0], 4500);  // canon again
}

TEST(SpuShadowMixer, DisabledShadowLeavesOutputAndTapAlone)
{
    unsetenv("PSX_AUDIO_SHADOW");
    spu_shadow_set_enabled(0);
    ASSERT_EQ(spu_init(), 0);
    reg_w(kSpucnt, kEnable);
    render(16);
    EXPECT_EQ(spu_shadow_tap_count(), 0);
    std::vector<int16_t> out = feed(100, 20000, 0, 40);
    EXPECT_EQ(out[0], 100);
    EXPECT_EQ(shadow_info().enabled, 0u);
}

// The whole road through spu_render: identical to the canon mix until the
// first analysis, then shadow voices with the CD audio still in the mix.
TEST(SpuShadowMixer, RenderKeepsCdAudioUnderTheShadow)
{
    const int chunk = 1024, chunks = 96;
    auto run = [&](int shadow) {
        unsetenv("PSX_AUDIO_SHADOW");
        spu_shadow_set_enabled(shadow);
        spu_init();
        int8_t nib[28];
        for (int k = 0; k < 28; k++)
            nib[k] = (int8_t)std::lround(7.0 * std::sin(6.2831853 * k / 28.0));
        put_block(0x1000, 0x00, 0x07, nib);
        reg_w(kSpucnt, kEnable | 1);
        reg_w(0x180, 0x3FFF);
        reg_w(0x182, 0x3FFF);
        reg_w(0x1B0, 0x7FFF);
        reg_w(0x1B2, 0x7FFF);
        voice_w(0, 0x4, 0x1000);
        voice_w(0, 0x6, 0x1000 / 8);
        voice_w(0, 0x8, 0x00FF);
        voice_w(0, 0xA, 0x1FC0);
        std::vector<int16_t> cd(2 * (size_t)chunk * chunks, 8000);
        spu_cd_audio_push(cd.data(), chunk * chunks);
        reg_w(0x188, 1);
        std::vector<int16_t> all;
        for (int c = 0; c < chunks; c++) {
            uint16_t vol = (c / 4) % 2 ? 0x1800 : 0x0800;  // slow loudness changes
            voice_w(0, 0x0, vol);
            voice_w(0, 0x2, vol);
            std::vector<int16_t> out = render(chunk);
            all.insert(all.end(), out.begin(), out.end());
        }
        return all;
    };
    std::vector<int16_t> canon = run(0);
    std::vector<int16_t> hq = run(1);
    ASSERT_EQ(shadow_info().active, 1u);
    const size_t exact = (size_t)(kAnalysis - chunk) * 2;
    for (size_t i = 0; i < exact; i++)
        ASSERT_EQ(hq[i], canon[i]) << i;
    bool differs = false;
    double mean_canon = 0, mean_hq = 0;
    const size_t from = (size_t)kAnalysis * 2;
    for (size_t i = from; i < hq.size(); i++) {
        differs |= hq[i] != canon[i];
        mean_canon += canon[i];
        mean_hq += hq[i];
    }
    mean_canon /= (double)(hq.size() - from);
    mean_hq /= (double)(hq.size() - from);
    EXPECT_TRUE(differs);
    EXPECT_GT(mean_canon, 7000.0);           // the CD audio's level
    EXPECT_NEAR(mean_hq, mean_canon, 300.0);  // still there under the shadow
}
