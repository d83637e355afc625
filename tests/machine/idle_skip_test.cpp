// Idle skip: polling and countdown loops in the style of generated code,
// run with and without skipping, must leave the same machine state.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "fake_game.h"
#include "fake_kernel.h"
#include "machine/exceptions.h"
#include "machine/idle_skip.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "machine/timers.h"
#include "case_names.h"

namespace {

constexpr uint32_t kLoopPc = 0x80012000u;
constexpr uint32_t kFlag = 0x80009000u;
enum { T0 = 8, T1 = 9 };

// Spins until the vblank handler sets the flag: load, compare, branch and
// padding, 20 cycles or so per turn.
void poll_ram_flag(CPUState* cpu)
{
    for (;;) {
        psx_check_interrupts_at(cpu, kLoopPc);
        cpu->gpr[T0] = psx_cyc_load_word_slow(cpu, kFlag, T0, 0);
        for (int i = 0; i < 16; ++i)
            psx_cyc_step(cpu, 0);
        psx_cyc_step(cpu, 1u << T0);
        if (cpu->gpr[T0] != 0)
            return;
    }
}

// Polls I_STAT instead of RAM: every turn touches an I/O register.
void poll_io(CPUState* cpu)
{
    for (int turn = 0; turn < 5000; ++turn) {
        psx_check_interrupts_at(cpu, kLoopPc);
        cpu->gpr[T0] = psx_cyc_load_word_slow(cpu, 0x1F801070u, T0, 0);
        for (int i = 0; i < 16; ++i)
            psx_cyc_step(cpu, 0);
    }
}

// A delay loop: t1 counts down by one per turn.
void countdown(CPUState* cpu)
{
    for (;;) {
        psx_check_interrupts_at(cpu, kLoopPc);
        psx_cyc_step(cpu, 1u << T1);
        cpu->gpr[T1] -= 1;
        psx_cyc_step(cpu, 1u << T1);
        psx_cyc_step(cpu, 0);
        if (cpu->gpr[T1] == 0)
            return;
    }
}

void set_flag_on_vblank(CPUState* cpu)
{
    if (g_fk_entry_istat & 1u)
        cpu->write_word(kFlag, 1);
}

struct MachineState {
    uint64_t cycle;
    std::array<uint32_t, 32> gpr;
    uint32_t hi, lo, pc, istat, flag;
    uint64_t vblanks;
    uint16_t counts[3];
    bool operator==(const MachineState&) const = default;
};

MachineState capture(const CPUState& cpu)
{
    MachineState s{};
    s.cycle = psx_get_cycle_count();
    std::memcpy(s.gpr.data(), cpu.gpr, sizeof cpu.gpr);
    s.hi = cpu.hi;
    s.lo = cpu.lo;
    s.pc = cpu.pc;
    s.istat = i_stat;
    s.flag = psx_read_word(kFlag);
    s.vblanks = g_vblank_raise_count;
    for (uint32_t n = 0; n < 3; ++n) // read as the guest would: devices synced first
        s.counts[n] = (uint16_t)psx_read_word(0x1F801100u + 16u * n);
    return s;
}

void start(CPUState* cpu, int skip)
{
    ASSERT_EQ(fake_game_start(cpu), 0);
    g_fk_irq_hook = set_flag_on_vblank;
    g_idle_skip_enabled = skip;
    timers_write(0x1F801104u, 0x0300u); // counter 2 counts system clock / 8
    psx_advance_cycles(12345);          // start mid-frame
}

struct LoopCase {
    const char* name;
    void (*fn)(CPUState*);
    uint32_t i_mask;
    uint32_t t1;
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class IdleSkipSameState : public ::testing::TestWithParam<LoopCase> {};

TEST_P(IdleSkipSameState, SkippedRunMatchesTheFullRun)
{
    const LoopCase& c = GetParam();
    CPUState cpu;
    MachineState full{}, skipped{};
    for (int skip = 0; skip < 2; ++skip) {
        start(&cpu, skip);
        psx_write_word(0x1F801074u, c.i_mask);
        cpu.gpr[T1] = c.t1;
        uint64_t skips_before = g_idle_skip_count;
        c.fn(&cpu);
        (skip ? skipped : full) = capture(cpu);
        if (skip) {
            EXPECT_GT(g_idle_skip_count, skips_before);
        }
    }
    EXPECT_EQ(full.cycle, skipped.cycle);
    EXPECT_EQ(full.gpr, skipped.gpr);
    EXPECT_EQ(full.istat, skipped.istat);
    EXPECT_EQ(full.vblanks, skipped.vblanks);
    EXPECT_EQ(full.flag, skipped.flag);
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(full.counts[n], skipped.counts[n]) << n;
    EXPECT_TRUE(full == skipped);
    EXPECT_GT(full.vblanks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Loops, IdleSkipSameState,
                         ::testing::Values(LoopCase{"PollUntilVblank", poll_ram_flag, 1u, 0},
                                           LoopCase{"CountdownAcrossVblanks", countdown, 0u, 200000u}),
                         [](const ::testing::TestParamInfo<LoopCase>& i) { return std::string(i.param.name); });

class IdleSkip : public ::testing::Test {
protected:
    void SetUp() override { start(&cpu_, 1); }
    // One visit of the check point after q cycles of loop body.
    void visit(uint32_t q)
    {
        psx_advance_cycles(q);
        psx_idle_note_check(&cpu_, kLoopPc);
    }
    CPUState cpu_;
};

TEST_F(IdleSkip, SixthVisitSkipsToTheFirstTurnPastTheVblank)
{
    for (int i = 0; i < 5; ++i)
        visit(20);
    EXPECT_EQ(g_idle_skip_count, 0u);
    uint32_t e = psx_idle_cycles_to_next_observable_event();
    uint64_t before = psx_get_cycle_count();
    visit(20);
    ASSERT_EQ(g_idle_skip_count, 1u);
    uint64_t skipped = psx_get_cycle_count() - before - 20;
    EXPECT_EQ(skipped, ((e - 20 + 19) / 20) * 20);
    EXPECT_EQ(g_idle_skip_last_quantum, 20u);
    EXPECT_EQ(g_idle_skip_last_pc, kLoopPc);
    EXPECT_EQ(g_vblank_raise_count, 1u);
}

TEST_F(IdleSkip, CountdownStopsOneTurnShortOfItsEnd)
{
    cpu_.gpr[T1] = 15;
    for (int i = 0; i < 6; ++i) {
        if (i > 0)
            cpu_.gpr[T1] -= 1;
        uint64_t before = psx_get_cycle_count();
        visit(30);
        if (i == 5) {
            ASSERT_EQ(g_idle_skip_count, 1u);
            EXPECT_EQ(cpu_.gpr[T1], 1u);
            EXPECT_EQ(psx_get_cycle_count() - before, 30u + 9u * 30u);
        }
    }
}

TEST_F(IdleSkip, AlternatingCostNeverBuildsAStreak)
{
    for (int i = 0; i < 40; ++i)
        visit(i % 2 ? 20 : 24);
    EXPECT_EQ(g_idle_skip_count, 0u);
}

TEST_F(IdleSkip, StoresBetweenVisitsAndOtherChangesPreventTheSkip)
{
    for (int i = 0; i < 20; ++i) {
        psx_write_word(0x80009100u, (uint32_t)i);
        visit(20);
    }
    for (int i = 0; i < 20; ++i) {
        cpu_.gpr[T0] += 2;
        visit(20);
    }
    EXPECT_EQ(g_idle_skip_count, 0u);
}

TEST_F(IdleSkip, IoPollIsNeverSkipped)
{
    poll_io(&cpu_);
    EXPECT_EQ(g_idle_skip_count, 0u);
}

TEST_F(IdleSkip, ExceptionHandlingForgetsTheLoop)
{
    for (int i = 0; i < 5; ++i)
        visit(20);
    in_exception = 1;
    visit(20);
    in_exception = 0;
    for (int i = 0; i < 5; ++i)
        visit(20);
    EXPECT_EQ(g_idle_skip_count, 0u);
    visit(20);
    EXPECT_EQ(g_idle_skip_count, 1u);
}

} // namespace
