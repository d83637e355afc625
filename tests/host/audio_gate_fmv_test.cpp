// The audio step of skipped movies, driven through the host frame's
// detection with a fake MDEC decode counter: fade-out once, silence for
// the movie and eight frames after it, then a fade-in.
#include <gtest/gtest.h>

#include "devices/audio_out.h"
#include "devices/mdec.h"
#include "devices/spu.h"
#include "host/audio_gate.h"
#include "host/fast_forward.h"
#include "host/module_settings.h"
#include "machine/psx_cycles.h"

namespace {

uint64_t trace_mutes()
{
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    return st.mutes;
}

} // namespace

TEST(AudioGateFmv, SkippedMovieIsSilentThenFadesBackIn)
{
    host_speed_reset_for_boot();
    host_audio_reset_for_boot();
    spu_init();
    audio_trace_init();
    psx_cycle_count = 768;
    g_auto_skip_fmv = 1;
    g_fmv_skip_no_xa = 1;
    g_fmv_skip_no_xa_hold = 2;
    g_fmv_skip_total_table = 0;
    sdl_audio_fadein_left = 0;
    // Five frames of decoding: one fade-out, gate closed throughout.
    for (int i = 0; i < 5; i++) {
        g_mdec_decode_count++;
        psx_cycle_count += 564480;
        ASSERT_TRUE(host_speed_detect_and_audio().fmv_skip) << i;
        EXPECT_EQ(s_audio_gate, 1);
    }
    EXPECT_EQ(trace_mutes(), 1u);
    // Hold frame, then the movie is over: eight silent frames follow.
    psx_cycle_count += 564480;
    EXPECT_TRUE(host_speed_detect_and_audio().fmv_skip);
    int silent = 0;
    for (int i = 0; i < 20 && s_audio_gate == 1; i++) {
        psx_cycle_count += 564480;
        EXPECT_FALSE(host_speed_detect_and_audio().fmv_skip);
        silent += s_audio_gate == 1;
    }
    EXPECT_EQ(silent, 8);
    EXPECT_EQ(s_audio_gate, 0);
    EXPECT_EQ(sdl_audio_fadein_left, AUDIO_FADE_FRAMES) << "no stream open: the fade-in waits for sound";
    EXPECT_EQ(g_audio_unmute_resync, 1);
}
