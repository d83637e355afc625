// Cycle-charged loads: what each load costs by region, how the following
// instructions pay the latency back from their credit, and the switches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "machine/cpu_state.h"
#include "machine/dma.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"

namespace {

constexpr uint32_t kSp = 1u << 29;

void fresh(CPUState* cpu)
{
    std::memset(cpu, 0, sizeof *cpu);
    cpu->pending_load_reg = PSX_NO_REG;
}

void put_ram_word(uint32_t offset, uint32_t v)
{
    uint8_t* ram = memory_get_ram_ptr();
    std::memcpy(ram + offset, &v, 4);
}

class LoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        psx_cycles_reset_for_boot();
        psx_advance_cycles(0); // first service: a real deadline from here on
        fresh(&cpu);
    }

    // Cycles a call adds, batched ones included.
    template <typename F>
    uint64_t cost(F&& f)
    {
        uint64_t before = psx_get_cycle_count();
        f();
        return psx_get_cycle_count() - before;
    }

    // Put the context in the state after an ordinary (non-load) instruction.
    void after_plain_instruction()
    {
        fresh(&cpu);
        psx_cyc_step(&cpu, 0);
    }

    CPUState cpu;
};

TEST_F(LoadTest, RamLoadAfterPlainInstructionThenBackToBack)
{
    put_ram_word(0x1000, 0xCAFEF00D);
    put_ram_word(0x1004, 0x12345678);
    after_plain_instruction();

    uint32_t v = 0;
    EXPECT_EQ(cost([&] { v = psx_cyc_load_word_slow(&cpu, 0x80001000, 8, kSp); }), 1u + 5u + 2u);
    EXPECT_EQ(v, 0xCAFEF00Du);
    EXPECT_EQ(cpu.pending_load_reg, 8);
    EXPECT_EQ(cpu.pending_load_latency, 5u);
    EXPECT_EQ(cpu.prev_load_reg, PSX_NO_REG);

    // The first load's latency is still pending, so it covers nothing here,
    // and the new load closes its overlap window.
    EXPECT_EQ(cost([&] { v = psx_cyc_load_word_slow(&cpu, 0x80001004, 9, kSp); }), 1u + 5u);
    EXPECT_EQ(v, 0x12345678u);
    EXPECT_EQ(cpu.prev_load_reg, 8);
    EXPECT_EQ(cpu.load_credit[8], 0);
    EXPECT_EQ(cpu.pending_load_reg, 9);
    EXPECT_EQ(cpu.credit_reg, 0);
}

TEST_F(LoadTest, LatencyByRegion)
{
    struct Case {
        uint32_t address;
        uint64_t word; // issue + latency + 2 (after a plain instruction)
        uint64_t lwc2; // latency - 1 + 2
    };
    const Case cases[] = {
        {0x1F800010, 1, 0},  // scratchpad: the issue cycle only
        {0x9F8003FC, 1, 0},  // scratchpad through KSEG0
        {0x80001000, 8, 6},  // RAM
        {0x00001000, 8, 6},  // RAM through KUSEG
        {0xA0600000, 8, 6},  // RAM mirror through KSEG1
        {0x1F801C00, 41, 39}, // SPU
        {0x1F801FFC, 41, 39},
        {0x1F801800, 29, 27}, // CD-ROM
        {0x1F80180C, 29, 27},
        {0x1F801810, 6, 4},   // GPU
        {0x1F801814, 6, 4},
        {0x1F801820, 6, 4},   // MDEC
        {0x1F801000, 6, 4},   // memory control
        {0x1F801020, 6, 4},
        {0x1F801024, 5, 3},   // other I/O
        {0x1F801040, 6, 4},   // SIO
        {0x1F80105C, 6, 4},
        {0x1F801060, 5, 3},   // RAM size: other I/O
        {0x1F801070, 6, 4},   // interrupt controller
        {0x1F801078, 5, 3},
        {0x1F801080, 6, 4},   // DMA
        {0x1F8010F4, 6, 4},
        {0x1F801100, 6, 4},   // root counters
        {0x1F80113C, 6, 4},
        {0x1F801140, 5, 3},
        {0x1F801828, 5, 3},   // between MDEC and SPU
        {0x1F802000, 5, 3},   // expansion 2 inside the I/O window
        {0x1F803000, 5, 3},   // past the I/O window
        {0xBFC00000, 5, 3},   // BIOS ROM
        {0x1F000000, 5, 3},   // expansion 1
        {0xFFFE0130, 5, 3},   // KSEG2
    };
    for (const Case& c : cases) {
        after_plain_instruction();
        EXPECT_EQ(cost([&] { psx_cyc_load_word_timing_only(&cpu, c.address, 8, kSp); }), c.word)
            << std::hex << c.address;
        after_plain_instruction();
        EXPECT_EQ(cost([&] { psx_cyc_lwc2_read(&cpu, c.address); }), c.lwc2) << std::hex << c.address;
    }
}

TEST_F(LoadTest, ScratchpadLoadLeavesZeroLatencyPending)
{
    uint8_t* sp = memory_get_scratchpad_ptr();
    const uint32_t v = 0x0BADBEEF;
    std::memcpy(sp + 0x20, &v, 4);
    after_plain_instruction();
    uint32_t got = 0;
    EXPECT_EQ(cost([&] { got = psx_cyc_load_word_slow(&cpu, 0x1F800020, 4, kSp); }), 1u);
    EXPECT_EQ(got, v);
    EXPECT_EQ(cpu.pending_load_reg, 4);
    EXPECT_EQ(cpu.pending_load_latency, 0u);
}

TEST_F(LoadTest, LaterInstructionsPayLatencyFromCredit)
{
    after_plain_instruction();
    psx_cyc_load_word_slow(&cpu, 0x80001000, 8, kSp);

    const uint32_t adds = (1u << 9) | (1u << 10) | (1u << 11);
    // First addition: charged, and promotes the load.
    EXPECT_EQ(cost([&] { EXPECT_EQ(psx_cyc_step(&cpu, adds), 8u); }), 1u);
    EXPECT_EQ(cpu.load_credit[8], 5);
    EXPECT_EQ(cpu.credit_reg, 8);
    // Second addition: free, one credit spent.
    EXPECT_EQ(cost([&] { psx_cyc_step(&cpu, adds); }), 0u);
    EXPECT_EQ(cpu.load_credit[8], 4);
    // An instruction reading r8 spends one more credit and ends the overlap.
    EXPECT_EQ(cost([&] { psx_cyc_step(&cpu, 1u << 8); }), 0u);
    EXPECT_EQ(cpu.load_credit[8], 0);
    EXPECT_EQ(cost([&] { psx_cyc_step(&cpu, adds); }), 1u);
}

TEST_F(LoadTest, SameDestinationDiscardsPendingLatency)
{
    after_plain_instruction();
    psx_cyc_load_word_slow(&cpu, 0x80001000, 8, kSp);
    ASSERT_EQ(cpu.pending_load_reg, 8);

    EXPECT_EQ(cost([&] { psx_cyc_load_word_slow(&cpu, 0x80001004, 8, kSp); }), 1u + 5u);
    EXPECT_EQ(cpu.load_credit[0], 0);
    EXPECT_EQ(cpu.load_credit[8], 0);
    EXPECT_EQ(cpu.prev_load_reg, 0);
    EXPECT_EQ(cpu.pending_load_reg, 8);
    EXPECT_EQ(cpu.credit_reg, 0);
}

TEST_F(LoadTest, IssueCycleUsesCreditAndMaskClearsCredits)
{
    after_plain_instruction();
    cpu.credit_reg = 3;
    cpu.load_credit[3] = 2;
    cpu.load_credit[29] = 6;
    cpu.load_credit[0] = 6;
    EXPECT_EQ(cost([&] { psx_cyc_load_word_timing_only(&cpu, 0x1F800000, 4, kSp | 1u); }), 0u);
    EXPECT_EQ(cpu.load_credit[29], 0);
    // Bit 0 means nothing; slot 0 is only cleared as the slot of credit_reg
    // (which is 3 here), so it stays.
    EXPECT_EQ(cpu.load_credit[0], 6);
    // No load was pending: slot 32 took the stale latency and slot 3 closed.
    EXPECT_EQ(cpu.load_credit[3], 0);
    EXPECT_EQ(cpu.prev_load_reg, PSX_NO_REG);
}

TEST_F(LoadTest, HalfAndByteLoadsReturnUnextendedValues)
{
    put_ram_word(0x2000, 0x8081F0F1);
    after_plain_instruction();
    EXPECT_EQ(psx_cyc_load_half_slow(&cpu, 0x80002002, 2, kSp), 0x8081u);
    EXPECT_EQ(psx_cyc_load_byte(&cpu, 0x80002001, 3, kSp), 0xF0u);
    EXPECT_EQ(psx_cyc_load_byte(&cpu, 0x00202003, 3, kSp), 0x80u); // a RAM mirror
}

TEST_F(LoadTest, ByteLoadTakesTheBusWhenAHookCouldObserve)
{
    put_ram_word(0x3000, 0x000000AA);
    // An address above KSEG1 never takes the direct RAM read even though its
    // low bits decode to RAM.
    const uint64_t ignored = g_kseg2_ignored_reads;
    psx_cyc_load_byte(&cpu, 0xC0003000, 2, kSp);
    EXPECT_EQ(g_kseg2_ignored_reads, ignored + 1);
    // During a DMA transfer the read goes through the bus too; RAM answers
    // the same either way.
    g_dma_exec_depth = 1;
    EXPECT_EQ(psx_cyc_load_byte(&cpu, 0x80003000, 2, kSp), 0xAAu);
    g_dma_exec_depth = 0;
}

TEST_F(LoadTest, Lwc2ClosesOverlapWithoutPromotingOrIssueCycle)
{
    put_ram_word(0x4000, 0x11223344);
    after_plain_instruction();
    psx_cyc_load_word_slow(&cpu, 0x80001000, 8, kSp);
    psx_cyc_step(&cpu, 0); // promotes r8: credit 5 in slot 8
    ASSERT_EQ(cpu.credit_reg, 8);
    ASSERT_EQ(cpu.load_credit[8], 5);
    cpu.pending_load_reg = 12; // a pending load the LWC2 drops
    cpu.pending_load_latency = 3;

    uint32_t v = 0;
    // prev_load_reg is 8, so no +2: latency 4 only.
    EXPECT_EQ(cost([&] { v = psx_cyc_lwc2_read(&cpu, 0x80004000); }), 4u);
    EXPECT_EQ(v, 0x11223344u);
    EXPECT_EQ(cpu.load_credit[8], 0);
    EXPECT_EQ(cpu.credit_reg, 0);
    EXPECT_EQ(cpu.load_credit[12], 0);
    EXPECT_EQ(cpu.pending_load_reg, PSX_NO_REG);
    EXPECT_EQ(cpu.pending_load_latency, 4u);
    EXPECT_EQ(cpu.prev_load_reg, 8);
}

TEST_F(LoadTest, Lwc2ReadsNearTheEndOfRam)
{
    put_ram_word(0x1FFFFC, 0xA1B2C3D4);
    EXPECT_EQ(psx_cyc_lwc2_read(&cpu, 0x801FFFFC), 0xA1B2C3D4u);
    EXPECT_EQ(psx_cyc_lwc2_read(&cpu, 0x803FFFFC), 0xA1B2C3D4u); // mirror
}

TEST(LoadSwitches, LoadDelayOffMakesLoadsPlainReads)
{
    setenv("PSX_LOAD_DELAY", "0", 1);
    psx_cycles_reset_for_boot();
    psx_advance_cycles(0);
    EXPECT_EQ(psx_load_delay_enabled(), 0);
    put_ram_word(0x1000, 0xDEADBEEF);

    CPUState cpu;
    fresh(&cpu);
    cpu.load_credit[0] = 3;
    CPUState before = cpu;
    const uint64_t start = psx_get_cycle_count();
    EXPECT_EQ(psx_cyc_load_word_slow(&cpu, 0x80001000, 8, kSp), 0xDEADBEEFu);
    EXPECT_EQ(psx_cyc_load_half_slow(&cpu, 0x80001000, 8, kSp), 0xBEEFu);
    EXPECT_EQ(psx_cyc_load_byte(&cpu, 0x80001003, 8, kSp), 0xDEu);
    psx_cyc_load_word_timing_only(&cpu, 0x1F801C00, 8, kSp);
    EXPECT_EQ(psx_get_cycle_count(), start);
    EXPECT_EQ(std::memcmp(&cpu, &before, sizeof cpu), 0);

    // LWC2 is not governed by the switch.
    cpu.prev_load_reg = PSX_NO_REG;
    EXPECT_EQ(psx_cyc_lwc2_read(&cpu, 0x80001000), 0xDEADBEEFu);
    EXPECT_EQ(psx_get_cycle_count(), start + 4 + 2);
}

TEST(LoadSwitches, MmioWaitOffChargesTwoForEveryIo)
{
    setenv("PSX_MMIO_WAIT", "0", 1);
    psx_cycles_reset_for_boot();
    psx_advance_cycles(0);
    const struct {
        uint32_t address;
        uint64_t word;
    } cases[] = {{0x1F801C00, 1 + 2 + 2}, {0x1F801800, 5}, {0x1F801810, 5}, {0x80001000, 8}, {0x1F800000, 1}};
    CPUState cpu;
    for (const auto& c : cases) {
        fresh(&cpu);
        psx_cyc_step(&cpu, 0);
        uint64_t start = psx_get_cycle_count();
        psx_cyc_load_word_timing_only(&cpu, c.address, 8, kSp);
        EXPECT_EQ(psx_get_cycle_count() - start, c.word) << std::hex << c.address;
    }
}

TEST(LoadSwitches, PollProofChargesRamLoadsOnly)
{
    setenv("PSX_POLL_PROOF", "3", 1);
    psx_cycles_reset_for_boot();
    psx_advance_cycles(0);
    const struct {
        uint32_t address;
        uint64_t word;
        uint64_t lwc2;
    } cases[] = {
        {0x80001000, 8 + 3, 6 + 3},
        {0x1F801C00, 41, 39},
        {0x1F800000, 1, 0},
        {0xBFC00000, 5, 3},
    };
    CPUState cpu;
    for (const auto& c : cases) {
        fresh(&cpu);
        psx_cyc_step(&cpu, 0);
        uint64_t start = psx_get_cycle_count();
        psx_cyc_load_word_timing_only(&cpu, c.address, 8, kSp);
        EXPECT_EQ(psx_get_cycle_count() - start, c.word) << std::hex << c.address;
        fresh(&cpu);
        psx_cyc_step(&cpu, 0);
        start = psx_get_cycle_count();
        psx_cyc_lwc2_read(&cpu, c.address);
        EXPECT_EQ(psx_get_cycle_count() - start, c.lwc2) << std::hex << c.address;
    }

    // Not while the load/store shadow replays (its cycle replay still counts
    // the ordinary cost).
    g_ls_replay_active = 1;
    ASSERT_EQ(psx_cycle_replay_begin(1000), 1);
    fresh(&cpu);
    cpu.prev_load_reg = PSX_NO_REG;
    cpu.load_credit[0] = 1; // the issue cycle is paid from credit
    psx_cyc_load_word_timing_only(&cpu, 0x80001000, 8, kSp);
    EXPECT_EQ(psx_cycle_replay_end(), 1000u + 5 + 2);
    g_ls_replay_active = 0;
}

TEST(LoadSwitches, PollProofIgnoresNonPositiveValues)
{
    setenv("PSX_POLL_PROOF", "-4", 1);
    psx_cycles_reset_for_boot();
    psx_advance_cycles(0);
    CPUState cpu;
    fresh(&cpu);
    psx_cyc_step(&cpu, 0);
    const uint64_t start = psx_get_cycle_count();
    psx_cyc_load_word_timing_only(&cpu, 0x80001000, 8, kSp);
    EXPECT_EQ(psx_get_cycle_count() - start, 8u);
}

} // namespace
