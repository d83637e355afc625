// The frame pacer against a fake performance counter (every read advances
// it by one tick; sleeps advance it by their length), and once against the
// real clock.
#include <gtest/gtest.h>

#include <vector>

#include "host/frame_pacing.h"
#include "host/host_time.h"
#include "platform/clock.h"
#include "platform/sdl_core.h"

namespace {

const uint64_t kFreq = 10000000;  // 10 MHz
const double kNtscMs = 16.683350016683352;
const uint64_t kNtscTicks = 166833;  // truncated

uint64_t s_now = 0;
std::vector<uint64_t> s_sleeps_us;

uint64_t fake_counter(void) { return s_now++; }

void fake_sleep(uint64_t us)
{
    s_sleeps_us.push_back(us);
    s_now += us * kFreq / 1000000;
}

class FakeClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_now = 1000000;
        s_sleeps_us.clear();
        platform_sdl_override_performance_counter(fake_counter, kFreq);
        host_time_override_sleep(fake_sleep);
    }
    void TearDown() override
    {
        platform_sdl_override_performance_counter(nullptr, 0);
        host_time_override_sleep(nullptr);
    }
};

TEST_F(FakeClock, FirstCallStartsTheScheduleWithoutWaiting)
{
    FramePacer p = {0};
    const uint64_t start = s_now;
    frame_pacer_wait(&p, kNtscMs);
    EXPECT_EQ(p.next_deadline, start + kNtscTicks);
    EXPECT_TRUE(s_sleeps_us.empty());
    EXPECT_LE(s_now - start, 1u);  // one counter read, no spinning
}

TEST_F(FakeClock, WaitSleepsLessOneMillisecondThenSpinsToTheDeadline)
{
    FramePacer p = {0};
    p.next_deadline = s_now + 50010;  // 5 ms ahead after the reads before the first sleep
    const uint64_t deadline = p.next_deadline;
    frame_pacer_wait(&p, kNtscMs);
    ASSERT_FALSE(s_sleeps_us.empty());
    EXPECT_EQ(s_sleeps_us[0], 4000u);
    // Sleeps stop once a millisecond or less remains; the spin ends at the
    // deadline, not past it by more than a read.
    EXPECT_GE(s_now, deadline);
    EXPECT_LE(s_now, deadline + 2);
    // The next deadline advances from the old one, not from now.
    EXPECT_EQ(p.next_deadline, deadline + kNtscTicks);
}

TEST_F(FakeClock, SleepIsCappedAtOnePeriod)
{
    FramePacer p = {0};
    p.next_deadline = s_now + 10 * kNtscTicks;  // far ahead (a clock that jumped back)
    frame_pacer_wait(&p, kNtscMs);
    ASSERT_FALSE(s_sleeps_us.empty());
    EXPECT_EQ(s_sleeps_us[0], 15000u);  // 16 whole ms of one period, less 1
}

TEST_F(FakeClock, LateByElevenPeriodsCatchesUpOnePeriodPerFrame)
{
    FramePacer p = {0};
    const uint64_t deadline = s_now + 100;
    p.next_deadline = deadline;
    s_now = deadline + 11 * kNtscTicks;
    frame_pacer_wait(&p, kNtscMs);
    EXPECT_EQ(p.next_deadline, deadline + kNtscTicks);
    // The following frames run unpaced until the deadline passes the counter.
    int unpaced = 1;
    while (p.next_deadline <= s_now && unpaced < 100) {
        frame_pacer_wait(&p, kNtscMs);
        ++unpaced;
    }
    EXPECT_EQ(unpaced, 12);
    EXPECT_TRUE(s_sleeps_us.empty());
    EXPECT_EQ(p.next_deadline, deadline + 12 * kNtscTicks);
}

TEST_F(FakeClock, TwelvePeriodsBehindRestartsFromNow)
{
    FramePacer p = {0};
    const uint64_t deadline = s_now + 100;
    p.next_deadline = deadline;
    s_now = deadline + 12 * kNtscTicks;
    const uint64_t now = s_now;
    frame_pacer_wait(&p, kNtscMs);
    EXPECT_EQ(p.next_deadline, now + kNtscTicks);
    EXPECT_TRUE(s_sleeps_us.empty());
}

TEST_F(FakeClock, TicksPerFrameFollowThePeriod)
{
    const struct {
        double period_ms;
        uint64_t ticks;
    } cases[] = {{kNtscMs, kNtscTicks}, {20.0, 200000}, {1000.0 / 120.0, 83333}};
    for (const auto& c : cases) {
        FramePacer p = {0};
        const uint64_t start = s_now;
        frame_pacer_wait(&p, c.period_ms);
        EXPECT_EQ(p.next_deadline - start, c.ticks) << c.period_ms;
    }
}

TEST(FramePacing, SleepMillisecondsRule)
{
    const struct {
        uint64_t now, deadline, freq, cap;
        int32_t expect;
    } cases[] = {
        {0, 15000, kFreq, 1000000, 0},     // 1.5 ms: spin only
        {0, 30000, kFreq, 1000000, 2},     // 3 ms
        {0, 20000, kFreq, 1000000, 1},     // 2 ms
        {0, 500000, kFreq, 166833, 15},    // capped at one period
        {100, 100, kFreq, 1000000, 0},     // deadline reached
        {200, 100, kFreq, 1000000, 0},     // deadline passed
        {0, 500000, 0, 1000000, 0},        // unknown frequency
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame_pacing_sleep_ms(c.now, c.deadline, c.freq, c.cap), c.expect)
            << c.now << " " << c.deadline << " " << c.cap;
}

uint64_t frozen_counter(void) { return 777; }

TEST(FramePacing, ZeroFrequencyNeverWaits)
{
    platform_sdl_override_performance_counter(frozen_counter, 0);
    FramePacer p = {0};
    for (int i = 0; i < 3; ++i)
        frame_pacer_wait(&p, kNtscMs);  // would hang if it waited on a frozen counter
    EXPECT_EQ(p.next_deadline, 777u);
    platform_sdl_override_performance_counter(nullptr, 0);
}

TEST_F(FakeClock, HostSleepsAndMilliseconds)
{
    psx_host_sleep_ms(0);
    psx_host_sleep_micros(0);
    EXPECT_TRUE(s_sleeps_us.empty());
    psx_host_sleep_ms(5000000);
    psx_host_sleep_micros(1500);
    ASSERT_EQ(s_sleeps_us.size(), 2u);
    EXPECT_EQ(s_sleeps_us[0], 1000000ull * 1000);  // clamped to 1000000 ms
    EXPECT_EQ(s_sleeps_us[1], 1500u);
    s_now = 123456789;
    EXPECT_EQ(psx_host_mono_ms(), 12345u);
}

TEST(FramePacing, RealClockHoldsThePeriodWithoutDrift)
{
    FramePacer p = {0};
    const double period_ms = 10.0;
    frame_pacer_wait(&p, period_ms);
    const uint64_t first = p.next_deadline;
    const uint64_t t0 = platform_monotonic_ns();
    const int frames = 8;
    for (int i = 0; i < frames; ++i)
        frame_pacer_wait(&p, period_ms);
    const uint64_t elapsed_ns = platform_monotonic_ns() - t0;
    const uint64_t ticks = (uint64_t)(period_ms / 1000.0 * (double)SDL_GetPerformanceFrequency());
    EXPECT_EQ(p.next_deadline, first + (uint64_t)frames * ticks);
    // The waits cover at least frames - 1 whole periods after the first deadline.
    EXPECT_GE(elapsed_ns, (uint64_t)(frames - 1) * 10000000u);
    EXPECT_GE(SDL_GetPerformanceCounter(), first + (uint64_t)(frames - 1) * ticks);
}

} // namespace
