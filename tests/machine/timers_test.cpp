// Root counters: counting by clock source, target and wrap events, IRQ 4 to
// 6 in pulse, toggle and one-shot modes, and the narrow-store merge.
#include <gtest/gtest.h>

#include "fake_kernel.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "machine/timers.h"

namespace {

constexpr uint32_t kBase = 0x1F801100u;
uint32_t reg(uint32_t n, uint32_t r) { return kBase + 16u * n + r; }

class Timers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(fake_kernel_machine_start(&cpu_), 0);
        timers_init();
    }
    void setup(uint32_t n, uint32_t mode, uint32_t target)
    {
        timers_write(reg(n, 8), target);
        timers_write(reg(n, 4), mode);
    }
    uint32_t count(uint32_t n) { return timers_read(reg(n, 0)); }
    CPUState cpu_;
};

TEST_F(Timers, ResetOnTargetFiresOncePerTargetAndKeepsTheRemainder)
{
    struct Case {
        uint32_t cycles;
        uint64_t fired;
        uint32_t left;
    };
    for (Case c : {Case{99, 0, 99}, Case{100, 1, 0}, Case{250, 2, 50}}) {
        timers_init();
        g_timer_irq_fired[0] = 0;
        i_stat = 0;
        setup(0, 0x58, 100);
        timers_advance(c.cycles);
        EXPECT_EQ(g_timer_irq_fired[0], c.fired) << c.cycles;
        EXPECT_EQ(count(0), c.left) << c.cycles;
        EXPECT_EQ((i_stat >> PSX_IRQ_TIMER0) & 1u, c.fired ? 1u : 0u) << c.cycles;
    }
}

TEST_F(Timers, OneShotClearsTheIrqEnablesAfterTheFirstEvent)
{
    setup(2, 0x18, 10);
    timers_advance(10);
    EXPECT_EQ(g_timer_irq_fired[2], 1u);
    EXPECT_EQ(i_stat & (1u << PSX_IRQ_TIMER2), 1u << PSX_IRQ_TIMER2);
    i_stat = 0;
    timers_advance(10);
    EXPECT_EQ(g_timer_irq_fired[2], 1u);
    EXPECT_EQ(i_stat, 0u);
    uint32_t mode = timers_read(reg(2, 4));
    EXPECT_EQ(mode & 0x30u, 0u);
    EXPECT_EQ(mode & 0x800u, 0x800u); // the target was still reached
}

TEST_F(Timers, ToggleModeRaisesOnEveryOtherEvent)
{
    setup(1, 0xD8, 5); // toggle, repeat, IRQ on target, reset on target
    std::vector<int> raised;
    for (int e = 1; e <= 4; ++e) {
        i_stat = 0;
        timers_advance(5);
        raised.push_back((i_stat >> PSX_IRQ_TIMER1) & 1u);
        // the line bit reads 0 while the toggled line is asserted
        EXPECT_EQ((timers_read(reg(1, 4)) >> 10) & 1u, raised.back() ? 0u : 1u) << e;
    }
    EXPECT_EQ(raised, (std::vector<int>{1, 0, 1, 0}));
    EXPECT_EQ(g_timer_irq_fired[1], 4u);
}

TEST_F(Timers, ClockSourcesDivideTheCyclesAndCarryTheRemainder)
{
    struct Case {
        uint32_t n, mode, calls, cycles, ticks;
    };
    const Case cases[] = {
        {0, 0x100, 3, 2, 1},     // dot clock: 6 cycles, remainder 1
        {0, 0x000, 3, 2, 6},     // system clock
        {1, 0x100, 2, 2146, 2},  // horizontal blank
        {2, 0x200, 5, 3, 1},     // system clock / 8: 15 cycles
        {2, 0x100, 5, 3, 15},    // counter 2 ignores source 1
        {0, 0x007, 4, 25, 100},  // synchronisation bits do not gate counting
    };
    for (const Case& c : cases) {
        timers_init();
        setup(c.n, c.mode, 0);
        for (uint32_t i = 0; i < c.calls; ++i)
            timers_advance(c.cycles);
        EXPECT_EQ(count(c.n), c.ticks) << c.n << " mode " << c.mode;
    }
}

TEST_F(Timers, ModeReadReportsReachedTargetOnce)
{
    setup(0, 0x00, 3);
    timers_advance(3);
    EXPECT_EQ(timers_read(reg(0, 4)) & 0x800u, 0x800u);
    EXPECT_EQ(timers_read(reg(0, 4)) & 0x800u, 0u);
}

TEST_F(Timers, WrapAndZeroTargetAreReportedInTheSameStep)
{
    setup(0, 0x70, 0); // IRQ on target and on wrap, repeat
    timers_write(reg(0, 0), 0xFFFE);
    timers_advance(2);
    EXPECT_EQ(g_timer_irq_fired[0], 2u);
    EXPECT_EQ(timers_peek(reg(0, 4)) & 0x1800u, 0x1800u);
    EXPECT_EQ(count(0), 0u);
}

TEST_F(Timers, CyclesToIrqCountsTheSourceAndTheAccumulator)
{
    setup(1, 0x150, 2); // horizontal blank, IRQ on target, repeat
    EXPECT_EQ(timers_cycles_to_irq(1u << PSX_IRQ_TIMER1), 4292u);
    timers_advance(100);
    EXPECT_EQ(timers_cycles_to_irq(1u << PSX_IRQ_TIMER1), 4192u);
    EXPECT_EQ(timers_cycles_to_irq(1u << PSX_IRQ_TIMER0), 0xFFFFFFFFu);
    timers_advance(4192);
    EXPECT_EQ(g_timer_irq_fired[1], 1u);
}

TEST_F(Timers, ClockStopsExactlyAtTheCounterInterrupt)
{
    i_mask = 1u << PSX_IRQ_TIMER2;
    setup(2, 0x258, 1000); // system clock / 8: 8000 cycles
    psx_advance_cycles(7999);
    EXPECT_EQ(i_stat & (1u << PSX_IRQ_TIMER2), 0u);
    psx_advance_cycles(1);
    EXPECT_EQ(i_stat & (1u << PSX_IRQ_TIMER2), 1u << PSX_IRQ_TIMER2);
}

TEST_F(Timers, ByteStoreMergesWithoutClearingStatusBits)
{
    setup(0, 0x100, 5); // dot clock
    timers_advance(25);
    ASSERT_EQ(timers_peek(reg(0, 4)) & 0x800u, 0x800u);
    // peeking leaves the status for the guest's own read
    EXPECT_EQ(timers_peek(reg(0, 4)) & 0x800u, 0x800u);
    // a byte store to the target's high byte keeps the low byte and leaves
    // the mode (and its reached-target bit) alone
    psx_write_byte(reg(0, 9), 0x01);
    EXPECT_EQ(timers_peek(reg(0, 8)), 0x105u);
    EXPECT_EQ(timers_read(reg(0, 4)) & 0x800u, 0x800u);
    // a byte store to the mode's low byte keeps the clock source byte
    psx_write_byte(reg(0, 4), 0x58);
    EXPECT_EQ(timers_peek(reg(0, 4)), 0x558u);
}

TEST_F(Timers, SnapshotRoundTripsEveryField)
{
    setup(0, 0x158, 7);
    setup(2, 0x2D8, 9);
    timers_advance(13);
    uint16_t c[3], t[3];
    uint32_t m[3], g[3], f[3];
    timers_get_snapshot(c, m, t, g, f);
    timers_advance(1000);
    timers_set_snapshot(c, m, t, g, f);
    uint16_t c2[3], t2[3];
    uint32_t m2[3], g2[3], f2[3];
    timers_get_snapshot(c2, m2, t2, g2, f2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c[i], c2[i]);
        EXPECT_EQ(m[i], m2[i]);
        EXPECT_EQ(t[i], t2[i]);
        EXPECT_EQ(g[i], g2[i]);
        EXPECT_EQ(f[i], f2[i]);
    }
    EXPECT_EQ(f[0], 3u); // 13 cycles of dot clock
}

} // namespace
