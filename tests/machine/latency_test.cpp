// Execution-unit latencies (multiply/divide, GTE) and the instruction cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "fake_kernel.h"
#include "machine/cpu_state.h"
#include "machine/psx_cycles.h"

namespace {

class UnitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        psx_cycles_reset_for_boot();
        // The clock's deadline follows the devices: an exception or event an
        // earlier test left open would hold every step off the batch.
        fake_kernel_devices_init();
        psx_advance_cycles(0);
        psx_cycle_count = 100000;
        psx_devices_service_to_now();
        std::memset(&cpu, 0, sizeof cpu);
        cpu.pending_load_reg = PSX_NO_REG;
        psx_icache_reset();
    }

    template <typename F>
    uint64_t cost(F&& f)
    {
        uint64_t before = psx_get_cycle_count();
        f();
        return psx_get_cycle_count() - before;
    }

    CPUState cpu;
};

TEST(Latency, MultiplyByOperandMagnitude)
{
    const struct {
        uint32_t operand;
        uint32_t cycles;
    } unsigned_cases[] = {
        {0, 7}, {0x7FF, 7}, {0x800, 10}, {0xFFFFF, 10}, {0x100000, 14}, {0xFFFFFFFF, 14},
    };
    for (const auto& c : unsigned_cases)
        EXPECT_EQ(psx_mult_latency_u(c.operand), c.cycles) << std::hex << c.operand;

    const struct {
        int32_t operand;
        uint32_t cycles;
    } signed_cases[] = {
        {-1, 7}, {-0x800, 7}, {-0x801, 10}, {-0x100001, 14}, {0x100000, 14}, {INT32_MIN, 14}, {0, 7},
    };
    for (const auto& c : signed_cases)
        EXPECT_EQ(psx_mult_latency_s(c.operand), c.cycles) << c.operand;
}

TEST(Latency, GteCommandTable)
{
    const struct {
        uint32_t function;
        uint32_t value;
    } cases[] = {
        {0x00, 14}, {0x01, 14}, {0x02, 0}, {0x06, 7}, {0x0C, 5}, {0x10, 7}, {0x11, 7}, {0x12, 7},
        {0x13, 18}, {0x14, 12}, {0x16, 43}, {0x1A, 7}, {0x1B, 16}, {0x1C, 10}, {0x1E, 13}, {0x20, 29},
        {0x28, 4},  {0x29, 7},  {0x2A, 16}, {0x2D, 4}, {0x2E, 4},  {0x30, 22}, {0x3D, 4},  {0x3E, 4},
        {0x3F, 38},
    };
    // Full COP2 command words: only the low six bits select.
    for (const auto& c : cases)
        EXPECT_EQ(psx_gte_cmd_latency(0x4A000000u | 0x0480000u | c.function), c.value) << std::hex << c.function;
    for (uint32_t f = 0; f < 64; ++f) {
        bool in_table = false;
        for (const auto& c : cases)
            in_table |= c.function == f;
        if (!in_table) {
            EXPECT_EQ(psx_gte_cmd_latency(0x4A000000u | f), 0u) << std::hex << f;
        }
    }
}

TEST_F(UnitTest, MuldivStallAbsorbsOneCycleAndChargesLonger)
{
    psx_muldiv_set(&cpu, 1);
    EXPECT_EQ(cpu.muldiv_ready, psx_cycle_count + 1);
    EXPECT_EQ(cost([&] { psx_muldiv_stall(&cpu); }), 0u);
    EXPECT_EQ(cpu.muldiv_ready, psx_cycle_count);

    psx_muldiv_set(&cpu, 10);
    cpu.credit_reg = 8;
    cpu.load_credit[8] = 4;
    EXPECT_EQ(cost([&] { psx_muldiv_stall(&cpu); }), 10u);
    EXPECT_EQ(cpu.load_credit[8], 0);

    // A credit larger than the wait keeps the rest.
    psx_muldiv_set(&cpu, 10);
    cpu.load_credit[8] = 15;
    psx_muldiv_stall(&cpu);
    EXPECT_EQ(cpu.load_credit[8], 5);

    // Free already: nothing.
    EXPECT_EQ(cost([&] { psx_muldiv_stall(&cpu); }), 0u);
}

TEST_F(UnitTest, MuldivStallFoldsTheBatchAndIgnoresIt)
{
    psx_muldiv_set(&cpu, 10);
    // Batched steps do not count toward the wait but are added with it.
    for (int i = 0; i < 5; ++i)
        psx_cyc_step(&cpu, 0);
    const uint64_t clock = psx_cycle_count;
    psx_muldiv_stall(&cpu);
    EXPECT_EQ(psx_cycle_count, clock + 10 + 5);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
}

TEST_F(UnitTest, GteSetWaitsThenStartsNewCommand)
{
    psx_gte_set(&cpu, 20);
    EXPECT_EQ(cpu.gte_ready, psx_cycle_count + 20);
    const uint64_t clock = psx_cycle_count;
    psx_advance_cycles(5);
    // Still 15 cycles busy: wait, then the new command runs 7 more.
    EXPECT_EQ(cost([&] { psx_gte_set(&cpu, 7); }), 15u);
    EXPECT_EQ(cpu.gte_ready, clock + 20 + 7);

    EXPECT_EQ(cost([&] { psx_gte_stall(&cpu); }), 7u);
    EXPECT_EQ(cost([&] { psx_gte_stall(&cpu); }), 0u);
}

TEST_F(UnitTest, GteStallLeavesCreditsAlone)
{
    cpu.credit_reg = 5;
    cpu.load_credit[5] = 3;
    psx_gte_set(&cpu, 9);
    EXPECT_EQ(cost([&] { psx_gte_stall(&cpu); }), 9u);
    EXPECT_EQ(cpu.load_credit[5], 3);
}

TEST_F(UnitTest, GteReadLeavesPendingLoad)
{
    psx_gte_set(&cpu, 6);
    EXPECT_EQ(cost([&] { psx_gte_read(&cpu, 9); }), 6u);
    EXPECT_EQ(cpu.pending_load_reg, 9);
    EXPECT_EQ(cpu.pending_load_latency, 6u);

    // The next step promotes it like a load.
    EXPECT_EQ(psx_cyc_step(&cpu, 0), 9u);
    EXPECT_EQ(cpu.load_credit[9], 6);

    // GTE idle: zero latency.
    EXPECT_EQ(cost([&] { psx_gte_read(&cpu, 10); }), 0u);
    EXPECT_EQ(cpu.pending_load_reg, 10);
    EXPECT_EQ(cpu.pending_load_latency, 0u);
}

TEST_F(UnitTest, IcachePartialLineFillThenFullLine)
{
    const uint32_t line = 0x80010040;
    // Third word of the line, cache empty.
    EXPECT_EQ(cost([&] { psx_icache_fetch(&cpu, line + 8); }), 5u);
    EXPECT_EQ(cost([&] { psx_icache_fetch(&cpu, line + 8); }), 0u);
    EXPECT_EQ(cost([&] { psx_icache_fetch(&cpu, line + 12); }), 0u);
    // The words before the missed one were not fetched: both still miss.
    EXPECT_EQ(cost([&] { psx_icache_fetch(&cpu, line + 4); }), 6u);
    EXPECT_EQ(cost([&] { psx_icache_fetch(&cpu, line); }), 7u);
    for (uint32_t w = 0; w < 4; ++w)
        EXPECT_EQ(cost([&] { psx_icache_fetch(&cpu, line + 4 * w); }), 0u) << w;
}

TEST_F(UnitTest, IcacheMissCostByWordIndex)
{
    const struct {
        uint32_t pc;
        uint64_t cycles;
    } cases[] = {
        {0x80020000, 7}, {0x80020014, 6}, {0x80020028, 5}, {0x8002003C, 4},
        {0x00020100, 7}, // KUSEG is cached
        {0x9FC00004, 6}, // KSEG0 BIOS
        {0xA0020000, 4}, // KSEG1: uncached
        {0xBFC00000, 4},
        {0xFFFE0000, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cost([&] { psx_icache_fetch(&cpu, c.pc); }), c.cycles) << std::hex << c.pc;
}

TEST_F(UnitTest, IcacheUncachedFetchChargesEveryTimeAndStoresNothing)
{
    uint32_t before[1024];
    std::memcpy(before, g_psx_icache_tv, sizeof before);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cost([&] { psx_icache_fetch(&cpu, 0xBFC00000); }), 4u);
    EXPECT_EQ(std::memcmp(before, g_psx_icache_tv, sizeof before), 0);
}

TEST_F(UnitTest, IcacheAliasesFourKibApartEvict)
{
    const uint32_t a = 0x80030100;
    const uint32_t b = a + 0x1000;
    EXPECT_EQ(cost([&] { psx_icache_fetch(&cpu, a); }), 7u);
    EXPECT_EQ(cost([&] { psx_icache_fetch(&cpu, b); }), 7u);
    EXPECT_EQ(cost([&] { psx_icache_fetch(&cpu, a); }), 7u);
    // KSEG0 and KUSEG views of one word are different tags.
    EXPECT_EQ(cost([&] { psx_icache_fetch(&cpu, a & 0x1FFFFFFFu); }), 7u);
}

TEST_F(UnitTest, IcacheMissEndsLoadOverlapHitDoesNot)
{
    cpu.credit_reg = 8;
    cpu.load_credit[8] = 4;
    psx_icache_fetch(&cpu, 0xBFC00000); // uncached: always a miss
    EXPECT_EQ(cpu.load_credit[8], 0);
    EXPECT_EQ(cpu.credit_reg, 0);

    psx_icache_fetch(&cpu, 0x80001000);
    cpu.credit_reg = 8;
    cpu.load_credit[8] = 4;
    psx_icache_fetch(&cpu, 0x80001000);
    EXPECT_EQ(cpu.load_credit[8], 4);
    EXPECT_EQ(cpu.credit_reg, 8);
}

TEST_F(UnitTest, IcacheEntryPointsBehaveAlike)
{
    EXPECT_EQ(cost([&] { psx_icache_fetch_miss(&cpu, 0x80040000); }), 7u);
    EXPECT_EQ(cost([&] { psx_icache_fetch_fn(&cpu, 0x80040004); }), 0u);
    EXPECT_EQ(cost([&] { psx_icache_fetch_fn(&cpu, 0x80050004); }), 6u);
}

TEST_F(UnitTest, IcacheResetTagMatchesNoAddress)
{
    for (uint32_t i = 0; i < 1024; ++i)
        ASSERT_EQ(g_psx_icache_tv[i], 1u);
    EXPECT_EQ(cost([&] { psx_icache_fetch(&cpu, 0); }), 7u);
}

TEST_F(UnitTest, IcacheSkippedDuringLoadStoreReplayUnlessShadowReplays)
{
    g_ls_replay_active = 1;
    ASSERT_EQ(psx_cycle_replay_begin(0), 1);
    psx_icache_fetch(&cpu, 0x80060000);
    EXPECT_EQ(psx_cycle_replay_end(), 0u);
    EXPECT_NE(g_psx_icache_tv[(0x80060000u >> 2) & 0x3FF], 0x80060000u);

    ASSERT_EQ(psx_icache_shadow_record_begin(), 1);
    ASSERT_EQ(psx_icache_shadow_replay_begin(), 1);
    ASSERT_EQ(psx_cycle_replay_begin(0), 1);
    psx_icache_fetch(&cpu, 0x80060000);
    EXPECT_EQ(psx_cycle_replay_end(), 7u);
    psx_icache_shadow_replay_end();
    g_ls_replay_active = 0;
}

TEST_F(UnitTest, IcacheShadowCopies)
{
    psx_icache_fetch(&cpu, 0x80070000); // recorded state holds this line
    EXPECT_EQ(psx_icache_shadow_replay_begin(), 0); // nothing recorded yet
    ASSERT_EQ(psx_icache_shadow_record_begin(), 1);
    EXPECT_EQ(psx_icache_shadow_record_begin(), 0);

    psx_icache_fetch(&cpu, 0x80071000); // live run evicts it
    uint32_t live[1024];
    std::memcpy(live, g_psx_icache_tv, sizeof live);

    ASSERT_EQ(psx_icache_shadow_replay_begin(), 1);
    EXPECT_EQ(g_psx_icache_tv[(0x80070000u >> 2) & 0x3FF], 0x80070000u); // the recorded entry
    psx_icache_fetch(&cpu, 0x80072000);
    psx_icache_shadow_replay_end();
    EXPECT_EQ(std::memcmp(live, g_psx_icache_tv, sizeof live), 0);

    // Idle again: a new record may begin; abort puts the live store back.
    ASSERT_EQ(psx_icache_shadow_record_begin(), 1);
    ASSERT_EQ(psx_icache_shadow_replay_begin(), 1);
    psx_icache_fetch(&cpu, 0x80073000);
    psx_icache_shadow_abort();
    EXPECT_EQ(std::memcmp(live, g_psx_icache_tv, sizeof live), 0);
    EXPECT_EQ(psx_icache_shadow_record_begin(), 1);
    psx_icache_shadow_abort(); // recorded, not replaying: back to idle
    EXPECT_EQ(psx_icache_shadow_record_begin(), 1);
}

TEST(IcacheSwitch, OffChargesNothing)
{
    setenv("PSX_ICACHE", "0", 1);
    psx_cycles_reset_for_boot();
    psx_icache_reset();
    EXPECT_EQ(psx_icache_enabled(), 0);
    EXPECT_EQ(g_psx_icache_active, 0);
    CPUState cpu{};
    cpu.pending_load_reg = PSX_NO_REG;
    const uint64_t start = psx_get_cycle_count();
    psx_icache_fetch(&cpu, 0x80001000);
    psx_icache_fetch(&cpu, 0xBFC00000);
    EXPECT_EQ(psx_get_cycle_count(), start);
}

TEST(IcacheSwitch, ResolvedOnFirstFetchWithoutReset)
{
    unsetenv("PSX_ICACHE");
    psx_cycles_reset_for_boot();
    ASSERT_EQ(g_psx_icache_active, -1);
    CPUState cpu{};
    cpu.pending_load_reg = PSX_NO_REG;
    const uint64_t start = psx_get_cycle_count();
    psx_icache_fetch(&cpu, 0xBFC00000);
    EXPECT_EQ(g_psx_icache_active, 1);
    EXPECT_EQ(psx_get_cycle_count(), start + 4);
}

} // namespace
