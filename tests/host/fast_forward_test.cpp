// Load turbo, FMV skipping and fast forward.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../devices/cdrom_test_util.h"
#include "devices/mdec.h"
#include "fresh_process.h"
#include "devices/sio.h"
#include "gpu/gpu.h"
#include "diagnostics/fntrace.h"
#include "disc_builder.h"
#include "host/fast_forward.h"
#include "host/frame_pacing.h"
#include "host/host_frame.h"
#include "host/host_time.h"
#include "host/module_settings.h"
#include "host/present_ring.h"
#include "host/runtime_perf.h"
#include "machine/latency_ring.h"
#include "machine/memory.h"
#include "overlays/host_osd.h"
#include "platform/sdl_core.h"
#include "present_test_util.h"
#include "test_files.h"

namespace {

std::vector<int> run_load(LoadTurboState& st, const std::string& pattern)
{
    std::vector<int> out;
    for (char c : pattern)
        out.push_back(load_turbo_step(&st, true, c == 'L', 6));
    return out;
}

uint64_t s_counter = 1000000000ull;
uint64_t fake_counter() { return s_counter; }

// The pacer's new deadline minus now after one paced frame: one period of
// the schedule in counter ticks (a fresh schedule never waits).
uint64_t paced_ticks(bool (*step)(bool, bool*), bool arg, bool* dropped)
{
    s_frame_pacer.next_deadline = 0;
    bool paced = false;
    *dropped = step(arg, &paced);
    return paced ? s_frame_pacer.next_deadline - s_counter : 0;
}

} // namespace

TEST(LoadTurbo, ThreeFrameReadNeverSwitchesOn)
{
    LoadTurboState st = {0, 0};
    EXPECT_EQ(run_load(st, "LLL...."), (std::vector<int>{0, 0, 0, 0, 0, 0, 0}));
}

TEST(LoadTurbo, FourthLoadingFrameSwitchesOnForSixMoreFrames)
{
    LoadTurboState st = {0, 0};
    EXPECT_EQ(run_load(st, "LLLL......."), (std::vector<int>{0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0}));
}

TEST(LoadTurbo, ShortLoadInTheReleaseTailIsOnAtOnce)
{
    LoadTurboState st = {0, 0};
    EXPECT_EQ(run_load(st, "LLLL..L.......").back(), 0);
    LoadTurboState st2 = {0, 0};
    EXPECT_EQ(run_load(st2, "LLLL..L"), (std::vector<int>{0, 0, 0, 1, 1, 1, 1}));
    EXPECT_EQ(st2.release_run, 6) << "re-armed by the new load";
    EXPECT_EQ(load_turbo_step(&st2, false, true, 6), 0);
    EXPECT_EQ(st2.release_run, 0);
}

TEST(FmvSkip, DecodesWithXaSkipAndHoldFourFrames)
{
    FmvSkipState st = {0, 0};
    EXPECT_EQ(fmv_skip_step(&st, 0, true, false, 4), 0) << "no decode yet";
    EXPECT_EQ(fmv_skip_step(&st, 1, true, false, 4), 1);
    EXPECT_EQ(st.hold, 4);
    // Frames without a decode: hold 4 -> 3, 2, 1 skip; the one that was 1 ends.
    EXPECT_EQ(fmv_skip_step(&st, 1, true, false, 4), 1);
    EXPECT_EQ(fmv_skip_step(&st, 1, true, false, 4), 1);
    EXPECT_EQ(fmv_skip_step(&st, 1, true, false, 4), 1);
    EXPECT_EQ(fmv_skip_step(&st, 1, true, false, 4), 0);
    EXPECT_EQ(fmv_skip_step(&st, 1, true, false, 4), 0);
}

TEST(FmvSkip, SilentMoviesOnlyWhenAsked)
{
    FmvSkipState st = {0, 0};
    EXPECT_EQ(fmv_skip_step(&st, 1, false, false, 4), 0);
    EXPECT_EQ(fmv_skip_step(&st, 2, false, true, 3), 1);
    EXPECT_EQ(st.hold, 3);
    EXPECT_EQ(fmv_skip_step(&st, 2, false, true, 3), 1);
    EXPECT_EQ(fmv_skip_step(&st, 2, false, true, 3), 1);
    EXPECT_EQ(fmv_skip_step(&st, 2, false, true, 3), 0);
    EXPECT_EQ(fmv_skip_step(&st, 3, false, true, 0), 0) << "a hold of 0 never skips";
}

TEST(FmvSkip, EndsTheMovieThroughTheTableOrPressesStart)
{
    sio_init();
    g_auto_skip_fmv = 1;
    g_fmv_skip_total_table = 0x80100000;
    g_fmv_skip_movie_id = 0x80100100;
    g_fmv_skip_end_total = 3;
    g_fmv_skip_no_xa = 1;
    g_fmv_skip_no_xa_hold = 4;
    psx_write_byte(0x80100100u, 5);
    psx_write_half(0x8010000Au, 900);
    g_mdec_decode_count = 7;
    const HostSpeedState s = host_speed_detect_and_audio();
    EXPECT_TRUE(s.fmv_skip);
    EXPECT_EQ(psx_read_half(0x8010000Au), 3u) << "entry 5 of the table";
    g_fmv_skip_total_table = 0;
    g_mdec_decode_count = 8;
    ASSERT_TRUE(host_speed_detect_and_audio().fmv_skip);
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFF7u);
}

TEST(FastForward, SpeedSetting)
{
    const struct {
        const char* text;
        int32_t mult;
    } cases[] = {{nullptr, 4}, {"", 4},   {"1", 4},   {"17", 4}, {"2", 2},     {"16", 16},
                 {"max", -1},  {"MAX", -1}, {"0", -1}, {"Max", 4}, {"8x", 4}, {"-3", 4}};
    for (const auto& c : cases)
        EXPECT_EQ(fast_forward_parse_speed(c.text), c.mult) << (c.text ? c.text : "(unset)");
}

TEST(FastForward, DefaultSpeedPresentsEverySecondFrameAtAQuarterPeriod)
{
    gpu_init(); // the pacing period follows the video standard: NTSC, whatever ran before
    ASSERT_EQ(manual_fast_forward_multiplier(), 4) << "the speed of this process is the default";
    platform_sdl_override_performance_counter(fake_counter, 10000000);
    g_frame_period_ms = 16.683350016683352;
    unsetenv("PSX_FAST_FORWARD_SPEED");
    std::vector<int> dropped;
    for (int i = 0; i < 4; i++) {
        bool d = false;
        EXPECT_EQ(paced_ticks(host_fast_forward_frame, true, &d), 41708u) << "166833 / 4";
        dropped.push_back(d);
    }
    EXPECT_EQ(dropped, (std::vector<int>{1, 0, 1, 0}));
    EXPECT_EQ(std::string(host_osd_last_message()), "Fast forward: 4x");
    host_osd_init();
    bool d = false;
    EXPECT_EQ(paced_ticks(host_fast_forward_frame, true, &d), 41708u);
    EXPECT_EQ(std::string(host_osd_last_message()), "") << "shown on the first held frame only";
    EXPECT_EQ(paced_ticks(host_fast_forward_frame, false, &d), 0u);
    EXPECT_FALSE(d);
    paced_ticks(host_fast_forward_frame, true, &d);
    EXPECT_TRUE(d) << "the counter restarts after a release";
    EXPECT_EQ(std::string(host_osd_last_message()), "Fast forward: 4x") << "and the message shows again";
    platform_sdl_override_performance_counter(nullptr, 0);
}

TEST(FastForward, MaximumSpeedNeverPacesAndShowsOneInFour)
{
    gpu_init(); // the pacing period follows the video standard: NTSC, whatever ran before
    // The speed is read once and kept for the process: seen from a fresh one.
    KV_IN_FRESH_PROCESS({
        setenv("PSX_FAST_FORWARD_SPEED", "max", 1);
        std::vector<int> dropped;
        for (int i = 0; i < 8; i++) {
            bool paced = false;
            dropped.push_back(host_fast_forward_frame(true, &paced));
            EXPECT_FALSE(paced);
        }
        EXPECT_EQ(dropped, (std::vector<int>{1, 1, 1, 0, 1, 1, 1, 0}));
        EXPECT_EQ(std::string(host_osd_last_message()), "Fast forward: max");
    });
}

TEST(LoadTurbo, PresentsOneFrameInThirtyPacedByTheMultiplier)
{
    gpu_init(); // the pacing period follows the video standard: NTSC, whatever ran before
    platform_sdl_override_performance_counter(fake_counter, 10000000);
    g_frame_period_ms = 20.0;
    g_turbo_load_wall_multiplier = 4;
    int shown = 0;
    for (int i = 0; i < 60; i++) {
        bool d = false;
        EXPECT_EQ(paced_ticks(host_load_turbo_frame, true, &d), 50000u);
        shown += !d;
    }
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(g_turbo_loads_frames, 60u);
    g_turbo_load_wall_multiplier = 0;
    bool d = false;
    EXPECT_EQ(paced_ticks(host_load_turbo_frame, true, &d), 0u) << "dropped turbo frames are not paced";
    platform_sdl_override_performance_counter(nullptr, 0);
}

namespace {
uint64_t s_clock_us = 0;
uint64_t clock_us() { return s_clock_us++; }
void sleep_us(uint64_t us) { s_clock_us += us; }

// One host frame as the runtime runs it at each vblank: whether it showed
// a picture and how long it held the guest on the test's clock.
struct FrameSeen {
    bool shown;
    uint64_t waited_us;
};
FrameSeen vblank()
{
    const uint64_t presents = present_ring_total();
    const uint64_t t0 = s_clock_us;
    sdl_vblank_present();
    return {present_ring_total() != presents, s_clock_us - t0};
}
} // namespace

// A disc read the game started is seen by the host frame: from its fourth
// frame the load runs in turbo, one frame in thirty shown and each frame
// held a quarter period; once the read and its tail are over every frame
// shows again at the full period.
TEST(LoadTurbo, TheHostFramePresentsOneLoadingFrameInThirtyPacedByTheMultiplier)
{
    kvh::quiet_presentation();
    kvh::sdl_start(320, 240);
    kvh::gpu_display(kvh::Display());
    kvh::draw_test_scene(320, 240);
    s_clock_us = 1000000000ull;
    platform_sdl_override_performance_counter(clock_us, 1000000);
    latency_ring_set_counter(clock_us, 1000000);
    host_time_override_sleep(sleep_us);
    g_frame_period_ms = 20.0;
    g_turbo_loads_enabled = 1;
    g_turbo_load_release_frames = 6;
    g_turbo_load_wall_multiplier = 4;
    s_frame_pacer.next_deadline = 0;

    const std::string dir = kvtest::make_temp_dir("load_turbo");
    kvtest::write_bytes(dir + "/disc.bin", kvtest::raw_pattern_image(64));
    cdrom_init((dir + "/disc.bin").c_str());
    psx_cycle_count = 1000;
    i_stat = 0;
    i_mask = 0xFFFFFFFFu;
    fntrace_mark_game_started(nullptr);
    cdt::setloc(2);
    cdt::exchange(0x06); // ReadN: the drive keeps reading while the frames run
    ASSERT_EQ(cdrom_load_in_progress(), 1);

    vblank(); // starts the pacer's schedule
    for (int i = 0; i < 2; i++) {
        const FrameSeen f = vblank();
        EXPECT_TRUE(f.shown) << "a read of three frames or fewer is no load";
        EXPECT_GE(f.waited_us, 20000u);
        EXPECT_LT(f.waited_us, 21000u);
    }
    const uint64_t counted = g_turbo_loads_frames;
    int shown = 0;
    uint64_t waited = 0;
    for (int i = 0; i < 60; i++) {
        const FrameSeen f = vblank();
        shown += f.shown;
        waited += f.waited_us;
    }
    EXPECT_EQ(shown, 2) << "one frame in thirty";
    EXPECT_EQ(g_turbo_loads_frames - counted, 60u) << "every loading frame counted";
    EXPECT_GE(waited, 60u * 5000u) << "a quarter of the 20 ms period each";
    EXPECT_LT(waited, 60u * 5000u + 60u * 1000u);

    cdt::exchange(0x09); // Pause: the load ends, its release tail runs out
    bool over = false;
    for (int i = 0; i < 60 && !over; i++) {
        const uint64_t before = g_turbo_loads_frames;
        vblank();
        over = g_turbo_loads_frames == before;
    }
    ASSERT_TRUE(over) << "turbo still on 60 frames after the read ended";
    EXPECT_EQ(cdrom_load_in_progress(), 0);
    const uint64_t after = g_turbo_loads_frames;
    for (int i = 0; i < 5; i++) {
        const FrameSeen f = vblank();
        EXPECT_TRUE(f.shown);
        EXPECT_GE(f.waited_us, 20000u);
        EXPECT_LT(f.waited_us, 21000u);
    }
    EXPECT_EQ(g_turbo_loads_frames, after) << "no turbo once the load is over";

    cdrom_init(nullptr);
    fntrace_set_game_range(0, 0);
    kvtest::remove_tree(dir);
    kvh::sdl_stop();
    host_time_override_sleep(nullptr);
    latency_ring_set_counter(nullptr, 0);
    platform_sdl_override_performance_counter(nullptr, 0);
    kvh::quiet_presentation();
}

TEST(LoadTurbo, UnderFastForwardStillShowsOneFrameInThirtyAndPacesWhatFastForwardDrops)
{
    s_clock_us = 1000000000ull;
    platform_sdl_override_performance_counter(clock_us, 1000000);
    latency_ring_set_counter(clock_us, 1000000);
    host_time_override_sleep(sleep_us);
    g_runtime_perf.enabled = true;
    g_runtime_perf.pacer = 0;
    g_frame_period_ms = 20.0;
    g_turbo_load_wall_multiplier = 4;
    s_frame_pacer.next_deadline = 0;
    int shown = 0;
    int stamped = 0;
    for (int i = 0; i < 60; i++) {
        latency_ring_frame_begin();
        bool paced = false;
        shown += !host_speed_drop_frame(true, true, false, &paced);
        EXPECT_TRUE(paced);
        char json[256];
        ASSERT_GT(latency_ring_dump_json(json, sizeof json, 1), 0);
        stamped += std::string(json).find("\"paced\":-1") == std::string::npos;
    }
    EXPECT_EQ(shown, 2) << "the load-turbo rate, not one in sixty";
    EXPECT_EQ(g_turbo_loads_frames, 60u) << "every frame counted";
    EXPECT_EQ(stamped, 60) << "each paced frame stamps phase 1";
    // Each frame waits a quarter period (5 ms) for fast forward and another
    // for load turbo (the very first pace only starts the schedule): every
    // wait lands in the pacer counter.
    EXPECT_GE(g_runtime_perf.pacer, 118u * 5000u);
    EXPECT_LE(g_runtime_perf.pacer, 121u * 5000u);

    g_runtime_perf.enabled = false;
    g_runtime_perf.pacer = 0;
    g_turbo_load_wall_multiplier = 0;
    host_time_override_sleep(nullptr);
    latency_ring_set_counter(nullptr, 0);
    platform_sdl_override_performance_counter(nullptr, 0);
}
