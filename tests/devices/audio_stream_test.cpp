// The stream wrappers and the pump end to end on SDL's dummy audio driver.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "devices/audio_out.h"
#include "devices/spu.h"
#include "machine/psx_cycles.h"
#include "platform/sdl_audio.h"
#include "states/host_volume.h"
#include "sign_wait.h"

#include <vector>

namespace {

// Only the callback differs between tests. With sdl_drc_callback the device pulls from s_drc; with
// null the pump has to queue the frames itself.
PsxAudioSpec spec_for(PsxAudioCallback cb)
{
    PsxAudioSpec s = {44100, SDL_AUDIO_S16LE, 2, 1024, cb, nullptr};
    return s;
}

class AudioStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SDL picks its driver when the audio subsystem starts, so the variable must be set before
        // the init call.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_TRUE(platform_sdl_audio_init());
        spu_init();
        audio_trace_init();
        audio_out_init();
        // One stereo frame at 44100 Hz lasts 768 cycles of the 33868800 Hz clock, so the tests
        // advance time in multiples of 768 to get whole frames.
        psx_cycle_count = 768;
    }
    void TearDown() override
    {
        // The device goes first: its callback reads s_drc on another thread, so the buffer may be
        // freed only once nothing can pull from it.
        psx_sdl_audio_close(sdl_audio_device);
        sdl_audio_device = 0;
        // Tests that never set up the resampling buffer leave the flag at 0, and there is nothing
        // to free.
        if (s_drc_ready)
            rab_free(&s_drc);
        s_drc_ready = 0;
        platform_sdl_audio_quit();
    }
};

}  // namespace

TEST_F(AudioStream, OpenFillsTheObtainedFormatAndRefusesASecondStream)
{
    PsxAudioSpec want = spec_for(sdl_drc_callback), got;
    sdl_audio_device = psx_sdl_audio_open(&want, &got);
    ASSERT_NE(sdl_audio_device, 0u);
    EXPECT_EQ(got.freq, 44100);
    EXPECT_EQ(got.format, SDL_AUDIO_S16LE);
    EXPECT_EQ(got.channels, 2);
    EXPECT_EQ(got.samples, 1024);
    // The obtained spec reports no callback even though the request carried one.
    EXPECT_EQ(got.callback, nullptr);
    // Refused because the first stream is still open.
    EXPECT_EQ(psx_sdl_audio_open(&want, nullptr), 0u);
    EXPECT_EQ(psx_sdl_audio_open(nullptr, nullptr), 0u);
}

TEST_F(AudioStream, PullCallbackDrainsTheResamplingBufferThePumpFills)
{
    PsxAudioSpec want = spec_for(sdl_drc_callback);
    sdl_audio_device = psx_sdl_audio_open(&want, nullptr);
    ASSERT_NE(sdl_audio_device, 0u);
    RabConfig cfg;
    rab_config_defaults(&cfg);
    cfg.in_rate = cfg.out_rate = 44100;
    ASSERT_EQ(rab_init(&s_drc, &cfg), 0);
    // Set after a successful init and before the resume, since from the resume on the callback may
    // run at any moment.
    s_drc_ready = 1;
    ASSERT_EQ(psx_sdl_audio_resume(sdl_audio_device), 0);
    // The first pump only notes the current cycle count; the pushed total below holds nothing from
    // it.
    sdl_audio_pump(false);
    for (int i = 0; i < 5; i++) {
        psx_cycle_count += 2048 * 768;
        sdl_audio_pump(false);
    }
    RabStats st;
    rab_get_stats(&s_drc, &st);
    // 10240 frames are about 232 ms, more than the 180 ms target, so the callback can start taking
    // frames. The pushed total does not depend on how far the device has got.
    EXPECT_EQ(st.pushed, 5u * 2048u);
    // The device's thread takes them when it runs.
    kvtest::wait_for_sign([] { return audio_trace_tap_total(AUDIO_TAP_HOST) != 0; });
    EXPECT_GT(audio_trace_tap_total(AUDIO_TAP_HOST), 0u);
    double fill = 0, target = 0, adjust = 0;
    uint64_t under = 0, over = 0;
    // legacy starts at the opposite of the expected value, so the check below proves that it was
    // written.
    int32_t legacy = 1, rate = 0;
    EXPECT_EQ(psx_audio_out_stats(&fill, &target, &under, &over, &adjust, &legacy, &rate), 1);
    EXPECT_EQ(target, 180.0);
    EXPECT_EQ(legacy, 0);
}

TEST_F(AudioStream, LegacyModeQueuesFramesStraightIntoTheStream)
{
    setenv("KESTROVAN_AUDIO_LEGACY", "1", 1);
    ASSERT_TRUE(audio_legacy_mode());
    PsxAudioSpec want = spec_for(nullptr);
    sdl_audio_device = psx_sdl_audio_open(&want, nullptr);
    ASSERT_NE(sdl_audio_device, 0u);
    sdl_audio_pump(false);
    psx_cycle_count += 100 * 768;
    sdl_audio_pump(false);
    // 100 frames x 2 channels x 2 bytes.
    EXPECT_EQ(psx_sdl_audio_queued_size(sdl_audio_device), 400u);
    EXPECT_EQ(audio_trace_tap_total(AUDIO_TAP_HOST), 100u);
    // More than 200 ms queued: the next pump renders but skips delivery.
    for (int i = 0; i < 5; i++) {
        psx_cycle_count += 2048 * 768;
        sdl_audio_pump(false);
    }
    psx_cycle_count += 10 * 768;
    sdl_audio_pump(false);
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.pump_skips, 1u);
    // The ten frames of the skipped pump are missing from the queue, which stays at 41360 bytes.
    EXPECT_EQ(psx_sdl_audio_queued_size(sdl_audio_device), 4u * (100 + 5 * 2048));
    // A resync clears the queue in legacy mode.
    g_audio_cycle_resync = 1;
    sdl_audio_pump(false);
    EXPECT_EQ(psx_sdl_audio_queued_size(sdl_audio_device), 0u);
    // Starts at -1 so that the 0.0 below must come from the call, which also accepts null for the
    // values not wanted.
    double fill = -1;
    EXPECT_EQ(psx_audio_out_stats(&fill, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(fill, 0.0);
}

TEST_F(AudioStream, FadeInAndHostVolumeScaleDeliveredFrames)
{
    PsxAudioSpec want = spec_for(sdl_drc_callback);
    sdl_audio_device = psx_sdl_audio_open(&want, nullptr);  // left paused: nothing pulls
    ASSERT_NE(sdl_audio_device, 0u);
    RabConfig cfg;
    rab_config_defaults(&cfg);
    cfg.in_rate = cfg.out_rate = 44100;
    ASSERT_EQ(rab_init(&s_drc, &cfg), 0);
    s_drc_ready = 1;
    // Steady CD audio through the SPU gives a constant, non-zero output.
    spu_write(0x1F801DAAu, 0x8001);
    spu_write(0x1F801D80u, 0x3FFF);
    spu_write(0x1F801D82u, 0x3FFF);
    spu_write(0x1F801DB0u, 0x7FFF);
    spu_write(0x1F801DB2u, 0x7FFF);
    // 4000 frames far outlast the 20 rendered here, so the CD input cannot run dry in the middle
    // of the comparison.
    std::vector<int16_t> cd(2 * 4000);
    for (size_t i = 0; i < cd.size(); i += 2) {
        cd[i] = 12000;
        cd[i + 1] = -9000;
    }
    spu_cd_audio_push(cd.data(), 4000);
    sdl_audio_pump(false);
    psx_cycle_count += 10 * 768;
    sdl_audio_pump(false);
    ASSERT_EQ(s_drc.write_pos, 10u);
    // The ring holds floats scaled by 1 / 32768, interleaved by channel; this turns the left
    // sample of frame 9 back into its 16-bit value.
    const int32_t base = (int32_t)(s_drc.ring[2 * 9] * 32768.0f);
    ASSERT_NE(base, 0);
    // Two equal neighbours show that the output has settled, so base is also the unscaled value of
    // the next ten frames.
    ASSERT_EQ((int32_t)(s_drc.ring[2 * 8] * 32768.0f), base);

    host_volume_set(50);
    // Set between two pumps, so the fade begins exactly at ring frame 10 and its first frame is
    // scaled by 0.
    sdl_audio_fadein_left = AUDIO_FADE_FRAMES;
    psx_cycle_count += 10 * 768;
    sdl_audio_pump(false);
    EXPECT_EQ(sdl_audio_fadein_left, AUDIO_FADE_FRAMES - 10);
    for (int j = 0; j < 10; j++) {
        // The fade is applied first and the volume second, each truncating to an integer. The
        // expected value has to follow the same order, or it could be off by one.
        const int32_t faded = base * j / AUDIO_FADE_FRAMES;
        EXPECT_EQ((int32_t)(s_drc.ring[2 * (10 + j)] * 32768.0f), faded * 50 / 100) << j;
    }
    // The volume is global and TearDown does not reset it.
    host_volume_set(100);
}
