// The audio pump's cycle accounting, resync and sink, without a device.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "devices/audio_out.h"
#include "devices/spu.h"
#include "machine/psx_cycles.h"

namespace {

// Drives the pump by moving psx_cycle_count by hand and reading how far g_turbo_audio_sink_frames
// rises, so each expected count follows from 768 cycles making one frame.
class AudioPump : public ::testing::Test {
protected:
    void SetUp() override
    {
        spu_init();
        audio_trace_init();
        audio_out_init();
        psx_cycle_count = 1000;
        sdl_audio_pump(true);  // the first pump only starts the clock
        ASSERT_EQ(g_turbo_audio_sink_frames, 0u);
    }
    // Returns only the frames this pump added. The cycle counter is never rewound, so a remainder
    // from one call counts towards the next.
    static uint64_t pump_after(uint64_t cycles)
    {
        const uint64_t before = g_turbo_audio_sink_frames;
        psx_cycle_count += cycles;
        sdl_audio_pump(true);
        return g_turbo_audio_sink_frames - before;
    }
};

}  // namespace

TEST_F(AudioPump, LeftoverCyclesCarryOver)
{
    EXPECT_EQ(pump_after(767), 0u);
    EXPECT_EQ(pump_after(1), 1u);
    // 4540 cycles make five frames and leave 700, so the 68 below complete a sixth.
    EXPECT_EQ(pump_after(768 * 5 + 700), 5u);
    EXPECT_EQ(pump_after(68), 1u);
}

TEST_F(AudioPump, LongGapRendersAtMost2048AndForgetsTheRest)
{
    // 2049 frames are due but 2048 come out. Had the skipped frame or the 500 odd cycles been
    // kept, the next 767 would yield a frame.
    EXPECT_EQ(pump_after(2049ull * 768 + 500), 2048u);
    EXPECT_EQ(pump_after(767), 0u);
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    // Of the three pumps since audio_trace_init, only the one that rendered is counted.
    EXPECT_EQ(st.pump_calls, 1u);
}

TEST_F(AudioPump, ResyncRestartsTheClockWithoutRendering)
{
    // Ten frames' worth of cycles, which the resync must discard.
    psx_cycle_count += 768 * 10;
    g_audio_cycle_resync = 1;
    sdl_audio_pump(true);
    EXPECT_EQ(g_turbo_audio_sink_frames, 0u);
    EXPECT_EQ(g_audio_cycle_resync, 0);
    EXPECT_EQ(g_audio_unmute_resync, 1);
    EXPECT_EQ(pump_after(768), 1u);
}

TEST_F(AudioPump, MidframePumpFollowsTheGate)
{
    const struct {
        int32_t gate;
        uint64_t sink_frames;
    } cases[] = {{1, 0}, {2, 4}, {0, 0}};  // the muted frames render later
    // Order matters: the two frames held back at gate 1 join the two due at gate 2, giving four.
    for (const auto& c : cases) {
        s_audio_gate = c.gate;
        const uint64_t before = g_turbo_audio_sink_frames;
        psx_cycle_count += 768 * 2;
        sdl_audio_pump_midframe();
        EXPECT_EQ(g_turbo_audio_sink_frames - before, c.sink_frames) << c.gate;
    }
}

TEST_F(AudioPump, WithoutAStreamNothingIsDeliveredOrCounted)
{
    // Starting values differ from the expected ones, so the checks below show that the call wrote
    // them.
    double fill = -1, target = -1, adjust = -1;
    uint64_t under = 9, over = 9;
    int32_t legacy = -1, rate = 0;
    psx_cycle_count += 768 * 100;
    sdl_audio_pump(false);
    EXPECT_EQ(psx_audio_out_stats(&fill, &target, &under, &over, &adjust, &legacy, &rate), 0);
    EXPECT_EQ(fill, 0.0);
    EXPECT_EQ(target, 0.0);
    EXPECT_EQ(under, 0u);
    EXPECT_EQ(legacy, 0);
    EXPECT_EQ(rate, 44100);
}

TEST(AudioLegacyMode, SwitchValues)
{
    // Each value is read once per start; the runs below fork per case from
    // a start that has not read it.
    audio_out_init();
    const struct {
        const char* value;
        bool legacy;
    } cases[] = {{"0", false}, {"1", true}, {"yes", true}, {"", false}};
    for (const auto& c : cases) {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("KESTROVAN_AUDIO_LEGACY", c.value, 1);
            // The exit status carries the verdict to the parent, and _exit keeps the child from
            // running the parent's exit handlers.
            _exit(audio_legacy_mode() == c.legacy ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.value;
    }
}
