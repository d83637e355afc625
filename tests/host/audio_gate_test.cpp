// The host frame's audio gate: menu mute with hang-over, and the turbo sink.
#include <gtest/gtest.h>

#include "devices/audio_out.h"
#include "devices/spu.h"
#include "host/audio_gate.h"
#include "machine/psx_cycles.h"

namespace {

uint64_t mutes()
{
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    return st.mutes;
}

uint64_t unmutes()
{
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    return st.unmutes;
}

class AudioGate : public ::testing::Test {
protected:
    void SetUp() override
    {
        spu_init();
        audio_trace_init();
        // A menu that paused the game before this test leaves the gate
        // muted and holding, and the pump's clock where it stopped.
        audio_out_init();
        host_audio_reset_for_boot();
        psx_cycle_count = 768;
    }
};

}  // namespace

TEST_F(AudioGate, MenuPauseMutesOnceAndHoldsForEightFrames)
{
    sdl_audio_fadein_left = 500;
    for (int i = 0; i < 3; i++)
        host_audio_frame_update(1, 0);
    EXPECT_EQ(s_audio_gate, 1);
    EXPECT_EQ(mutes(), 1u);
    EXPECT_EQ(sdl_audio_fadein_left, 0);
    for (int i = 0; i < HOST_AUDIO_HANGOVER_FRAMES; i++) {
        host_audio_frame_update(0, 0);
        EXPECT_EQ(s_audio_gate, 1) << i;
    }
    EXPECT_EQ(unmutes(), 0u);
    host_audio_frame_update(0, 0);
    EXPECT_EQ(s_audio_gate, 0);
    EXPECT_EQ(unmutes(), 1u);
    EXPECT_EQ(sdl_audio_fadein_left, AUDIO_FADE_FRAMES);
    EXPECT_EQ(g_audio_unmute_resync, 1);
}

TEST_F(AudioGate, TurboSinkDiscardsFramesThenFadesBackIn)
{
    host_audio_frame_update(0, 0);
    psx_cycle_count += 768 * 3;
    host_audio_frame_update(0, 1);
    EXPECT_EQ(s_audio_gate, 2);
    EXPECT_EQ(mutes(), 1u);
    EXPECT_EQ(g_turbo_audio_sink_frames, 3u);
    psx_cycle_count += 768;
    host_audio_frame_update(0, 1);
    EXPECT_EQ(mutes(), 1u);
    host_audio_frame_update(0, 0);
    EXPECT_EQ(s_audio_gate, 0);
    EXPECT_EQ(unmutes(), 1u);
    EXPECT_EQ(sdl_audio_fadein_left, AUDIO_FADE_FRAMES);
}
