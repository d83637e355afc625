// The dispatcher of the fallback interpreter: where blocks end, what is
// recorded, calls out into backend code, and its guards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "mips_harness.h"
#include "test_files.h"
#include "host/host_frame.h"
#include "machine/psx_bios_backend.h"
#include "machine/traps.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/interp_core.h"

using namespace mips;

namespace {

constexpr uint32_t kCode = 0x80100000u;
constexpr uint32_t kCallee = 0x80104000u;
constexpr uint32_t kReturn = 0x80108000u;
constexpr uint32_t kKernelFn = 0x80001000u;

std::vector<uint32_t> cat(std::initializer_list<std::vector<uint32_t>> parts)
{
    std::vector<uint32_t> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

constexpr const char* kParentDir = "KV_TEST_PARENT_DIR";

bool bit(const uint32_t* map, uint32_t phys) { return (map[phys >> 7] >> ((phys >> 2) & 31u)) & 1u; }

class DirtyRamDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fresh-process child runs in its parent's folder, where the
        // parent looks for what the child wrote.
        if (const char* parent = std::getenv(kParentDir))
            dir_ = parent;
        else
            dir_ = kvtest::make_temp_dir("dirty_dispatch");
        ASSERT_FALSE(dir_.empty());
        std::string msg;
        ASSERT_TRUE(mips_harness_init(&cpu_, dir_, msg)) << msg;
        cpu_.cop0[PSX_COP0_SR] = 0; // running game code: BEV clear
    }
    void TearDown() override { kvtest::remove_tree(dir_); }

    int32_t run(uint32_t pc, uint32_t return_pc)
    {
        cpu_.gpr[ra] = return_pc;
        return dirty_ram_dispatch(&cpu_, pc, return_pc);
    }

    std::string dir_;
    CPUState cpu_;
};

TEST_F(DirtyRamDispatch, ReturnsToTheCallerWithExactRegisters)
{
    mips_poke_words(kCode, {addiu(v0, zero, 5), addiu(v1, v0, -7), sll(t0, v1, 4), jr(ra), addu(a0, v0, v1)});
    g_exec_phase = 7;
    const uint64_t insns = g_dirty_ram_insns_run;
    EXPECT_EQ(run(kCode, kReturn), 1);
    EXPECT_EQ(cpu_.pc, kReturn);
    EXPECT_EQ(cpu_.gpr[v0], 5u);
    EXPECT_EQ(cpu_.gpr[v1], (uint32_t)-2);
    EXPECT_EQ(cpu_.gpr[t0], (uint32_t)-32);
    EXPECT_EQ(cpu_.gpr[a0], 3u); // the delay slot ran
    EXPECT_EQ(g_exec_phase, 7);
    EXPECT_EQ(g_dirty_interp_active, 0);
    EXPECT_EQ(g_dirty_ram_insns_run - insns, 5u);
    EXPECT_EQ(g_dirty_interp_chain_target, kReturn);

    // Code bitmaps: the entry and every executed word.
    const uint32_t phys = kCode & 0x1FFFFFu;
    EXPECT_TRUE(bit(g_dirty_ram_dispatch_pc_bitmap, phys));
    EXPECT_FALSE(bit(g_dirty_ram_dispatch_pc_bitmap, phys + 4));
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_TRUE(bit(g_dirty_ram_exec_pc_bitmap, phys + 4 * i)) << i;
    EXPECT_FALSE(bit(g_dirty_ram_exec_pc_bitmap, phys + 20));
    EXPECT_TRUE((g_dirty_ram_exec_page_bitmap[phys >> 17] >> ((phys >> 12) & 31u)) & 1u);
}

TEST_F(DirtyRamDispatch, BlocksEndWhereControlLeavesDirtyRam)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> code;
        uint32_t pc;
    };
    const Case cases[] = {
        {"jump to clean code", {addiu(v0, zero, 1), j(kKernelFn), nop()}, kKernelFn},
        {"misaligned load enters the vector", {addiu(v0, zero, 1), lw(t0, 2, zero)}, 0x80000080u},
        {"return sentinel", cat({li(ra, 0x80000048u), {jr(ra), addiu(v0, zero, 1)}}), 0x80000048u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mips_poke_words(kCode, c.code);
        EXPECT_EQ(run(kCode, kReturn), 1);
        EXPECT_EQ(cpu_.pc, c.pc);
        EXPECT_EQ(cpu_.gpr[v0], 1u) << "block ran";
        cpu_.gpr[v0] = 0;
    }
}

TEST_F(DirtyRamDispatch, ReturnSentinelEndsTheCall)
{
    const uint64_t before = g_sentinel_reach_traps, reached = g_sentinel_reach_dirty;
    EXPECT_EQ(run(0x80000048u, 0), 1);
    EXPECT_EQ(cpu_.pc, 0u);
    EXPECT_EQ(g_sentinel_reach_dirty, reached + 1);
    EXPECT_EQ(g_sentinel_reach_traps, before + 1);

    g_async_rfe_resume_pc = 0x80123450u;
    const uint64_t fired = g_async_rfe_fire_count;
    EXPECT_EQ(run(0x80000048u, 0), 1);
    EXPECT_EQ(cpu_.pc, 0x80123450u);
    EXPECT_EQ(g_async_rfe_fire_count, fired + 1);
    g_async_rfe_resume_pc = 0; // no asynchronous return is pending outside this test
}

TEST_F(DirtyRamDispatch, CleanPcIsLeftToTheCaller)
{
    g_text_image_lo = 0x10000u; // the game's text is clean again
    g_exec_phase = 3;
    g_dirty_interp_active = 0;
    mips_poke_words(0x80020000u, {addiu(v0, zero, 9)});
    EXPECT_EQ(run(0x80020000u, kReturn), 0);
    EXPECT_EQ(cpu_.gpr[v0], 0u);
    EXPECT_EQ(g_exec_phase, 3);
    EXPECT_EQ(g_dirty_interp_active, 0);
    // At or above the overlay floor it is dirty regardless.
    mips_poke_words(g_overlay_region_floor | 0x80000000u, {addiu(v0, zero, 9), jr(ra), nop()});
    EXPECT_EQ(run(g_overlay_region_floor | 0x80000000u, kReturn), 1);
    EXPECT_EQ(cpu_.gpr[v0], 9u);
}

TEST_F(DirtyRamDispatch, UnsupportedWordFirstOrMidBlock)
{
    const uint32_t cop1 = 0x44000000u;
    // The interpreter's counters live as long as the process.
    const uint64_t midblock = g_dirty_ram_unsupported_midblock;
    mips_poke_words(kCode, {cop1});
    EXPECT_EQ(run(kCode, kReturn), 0);
    EXPECT_EQ(g_dirty_ram_unsupported_midblock, midblock);

    mips_poke_words(kCode, {addiu(v0, zero, 4), cop1});
    cpu_.gpr[sp] = 0x801FF000u;
    EXPECT_EQ(run(kCode, kReturn), 1);
    EXPECT_EQ(cpu_.pc, 0u);
    EXPECT_EQ(cpu_.gpr[v0], 4u);
    EXPECT_EQ(g_dirty_ram_unsupported_midblock, midblock + 1);
    EXPECT_STREQ(g_dirty_ram_last_unsupported_reason, "primary opcode");
    EXPECT_EQ(g_dirty_ram_last_unsupported_pc, kCode + 4);
    EXPECT_EQ(g_dirty_ram_last_unsupported_insn, cop1);
    EXPECT_EQ(g_dirty_ram_last_unsupported_entry, kCode);
    EXPECT_EQ(g_dirty_ram_last_unsupported_insns, 1u);
    EXPECT_EQ(g_dirty_ram_last_unsupported_entry_sp, 0x801FF000u);
    EXPECT_EQ(g_dirty_ram_last_unsupported_entry_ra, kReturn);

    // A branch in a delay slot stops the same way.
    mips_poke_words(kCode, {addiu(v0, zero, 4), beq(zero, zero, 4), bne(v0, zero, 8), nop()});
    EXPECT_EQ(run(kCode, kReturn), 1);
    EXPECT_EQ(cpu_.pc, 0u);
    EXPECT_STREQ(g_dirty_ram_last_unsupported_reason, "control-transfer in delay slot");
    EXPECT_EQ(g_dirty_ram_last_unsupported_pc, kCode + 8);
}

TEST_F(DirtyRamDispatch, EndlessLoopYieldsAtTheInstructionGuard)
{
    // v0 counts iterations; the loop branches back to itself forever.
    mips_poke_words(kCode, {addiu(v0, zero, 0), addiu(v0, v0, 1), beq(zero, zero, -2), nop()});
    // The interpreter's counters live as long as the process.
    const uint64_t insns = g_dirty_ram_insns_run, yields = g_dirty_ram_guard_yields;
    EXPECT_EQ(run(kCode, kReturn), 1);
    // One counted word before the loop and two per pass: the millionth is
    // the increment of pass 500000, and the yield points at its branch.
    EXPECT_EQ(cpu_.gpr[v0], 500000u);
    EXPECT_EQ(cpu_.pc, kCode + 8);
    // The global counter also counts the delay slots of the 499999 branches.
    EXPECT_EQ(g_dirty_ram_insns_run - insns, DIRTY_RAM_INSN_GUARD + 499999u);
    EXPECT_STREQ(g_dirty_ram_last_unsupported_reason, "instruction guard");
    EXPECT_EQ(g_dirty_ram_last_unsupported_pc, cpu_.pc);
    EXPECT_EQ(g_dirty_ram_guard_yields - yields, 1u);
    EXPECT_EQ(g_dirty_interp_chain_target, cpu_.pc);
}

TEST_F(DirtyRamDispatch, CallsIntoBackendCodeAndComesBack)
{
    // A clean kernel-area function run by the backend's call entry.
    mips_poke_words(kKernelFn, {addiu(v0, v0, 7), jr(ra), nop()});
    mips_poke_words(kCode, {addu(s0, ra, zero), addiu(v0, zero, 1), jal(kKernelFn), nop(), addiu(v0, v0, 100), jr(s0), nop()});
    EXPECT_EQ(run(kCode, kReturn), 1);
    EXPECT_EQ(cpu_.pc, kReturn);
    EXPECT_EQ(cpu_.gpr[v0], 108u);
    EXPECT_EQ(g_mips_harness_calls, 1u);
    EXPECT_EQ(g_nl_exit_code, 13u);
    EXPECT_EQ(g_psx_dispatch_depth, 0);
}

TEST_F(DirtyRamDispatch, CallToDirtyCodeStaysInTheInterpreter)
{
    mips_poke_words(kCallee, {jr(ra), addiu(v0, v0, 7)});
    mips_poke_words(kCode, {addu(s0, ra, zero), addiu(v0, zero, 1), jal(kCallee), nop(), addiu(v0, v0, 100), jr(s0), nop()});
    EXPECT_EQ(run(kCode, kReturn), 1);
    EXPECT_EQ(cpu_.pc, kReturn);
    EXPECT_EQ(cpu_.gpr[v0], 108u);
    EXPECT_EQ(g_mips_harness_calls, 0u);

    // In precise mode the call hands the target back without running it.
    g_precise_mode = 1;
    uint32_t next = 0;
    EXPECT_EQ(exec_one_fetched(&cpu_, kCode + 8, jal(kKernelFn), &next), 1);
    EXPECT_EQ(cpu_.pc, kKernelFn);
    EXPECT_EQ(cpu_.gpr[ra], kCode + 16);
    EXPECT_EQ(g_mips_harness_calls, 0u);
    g_precise_mode = 0;
}

TEST_F(DirtyRamDispatch, StatisticsTableCountsEntriesAndContinuations)
{
    mips_poke_words(kCode, {addiu(v0, zero, 1), j(kCode + 0x10), nop(), nop(), addiu(v1, zero, 2), jr(ra), nop()});
    const uint32_t phys = kCode & 0x1FFFFFFFu;
    auto entry = [&]() -> const DirtyRamPcEntry* {
        for (uint32_t i = 0; i < DIRTY_RAM_PC_TABLE_PROBES; ++i) {
            const DirtyRamPcEntry* s = &g_dirty_ram_pc_table[(phys * 0x9E3779B1u + i) & (DIRTY_RAM_PC_TABLE_SIZE - 1u)];
            if (s->pc == phys)
                return s;
        }
        return nullptr;
    };
    // The table is never cleared: other tests may have dispatched here.
    const DirtyRamPcEntry before = entry() ? *entry() : DirtyRamPcEntry{};
    g_dirty_interp_chain_target = 0;
    EXPECT_EQ(run(kCode, kReturn), 1);
    const DirtyRamPcEntry* e = entry();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->hits - before.hits, 1u);
    EXPECT_EQ(e->entries - before.entries, 1u);
    EXPECT_EQ(e->insns - before.insns, 4u); // addiu, j, addiu, jr (delay slots not counted)

    // Dispatching again at the chain target is a continuation.
    g_dirty_interp_chain_target = kCode;
    EXPECT_EQ(run(kCode, kReturn), 1);
    EXPECT_EQ(e->hits - before.hits, 2u);
    EXPECT_EQ(e->entries - before.entries, 1u);
}

TEST_F(DirtyRamDispatch, FullProbeWindowStillInterprets)
{
    const uint32_t pc = kCode + 0x40;
    const uint32_t phys = pc & 0x1FFFFFFFu;
    for (uint32_t i = 0; i < DIRTY_RAM_PC_TABLE_PROBES; ++i)
        g_dirty_ram_pc_table[(phys * 0x9E3779B1u + i) & (DIRTY_RAM_PC_TABLE_SIZE - 1u)].pc = 0x00F00000u + 4 * i;
    mips_poke_words(pc, {addiu(v0, zero, 3), jr(ra), nop()});
    EXPECT_EQ(run(pc, kReturn), 1);
    EXPECT_EQ(cpu_.gpr[v0], 3u);
    EXPECT_TRUE(bit(g_dirty_ram_dispatch_pc_bitmap, phys & 0x1FFFFFu));
    for (uint32_t i = 0; i < DIRTY_RAM_PC_TABLE_SIZE; ++i)
        ASSERT_NE(g_dirty_ram_pc_table[i].pc, phys);
}

TEST_F(DirtyRamDispatch, RecursionGuardHaltsAboveTheLimit)
{
    // The limit is read once and the guard trips once per process: each
    // child is a fresh run of the binary, not a fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv(kParentDir, dir_.c_str(), 0);
    struct Case {
        const char* env;
        int32_t limit;
    };
    for (const Case& c : {Case{nullptr, 256}, Case{"", 256}, Case{"5", 32}, Case{"100", 100}}) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        const std::string dir = dir_;
        const char* env = c.env;
        auto dispatch_at_depth = [&](int32_t depth) {
            if (chdir(dir.c_str()) != 0)
                std::exit(3);
            if (env)
                setenv("PSX_RECURSION_LIMIT", env, 1);
            g_psx_dispatch_depth = depth;
            mips_poke_words(kCode, {jr(ra), nop()});
            cpu_.gpr[ra] = kReturn;
            dirty_ram_dispatch(&cpu_, kCode, kReturn);
            std::exit(0);
        };
        EXPECT_EXIT(dispatch_at_depth(c.limit), ::testing::ExitedWithCode(0), "");
        EXPECT_EXIT(dispatch_at_depth(c.limit + 1), ::testing::ExitedWithCode(1), "");
        EXPECT_NE(kvtest::read_file(dir_ + "/psx_last_run_report.json").find("dispatch recursion guard tripped"),
                  std::string::npos);
    }
}

} // namespace
