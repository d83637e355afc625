/*
 * Drives the function trace with made-up dispatches and checks what it leaves in its global rings.
 * Each fixture test starts from a re-initialised trace and a reset CPU; the dispatch helper loads
 * a stack pointer, return address and first argument into the registers and records one target,
 * after which the test reads the rings by sequence number from 0. The parameterised suites set the
 * environment variables that switch the trace on after the fixture's initialisation and before
 * their first dispatch. The last test needs a process in which no ring has been taken yet.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diagnostics/fntrace.h"
#include "machine/cpu_state.h"
#include "machine/memory.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/dirty_ram_xprobe.h"
#include "captured_output.h"
#include "case_names.h"
#include "fresh_process.h"
#include "test_files.h"

namespace {

class FnTrace : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Values inherited from the caller's shell could switch the trace on in tests that expect
        // it off, so they are removed before initialisation.
        unsetenv("PSX_FNTRACE_ALL");
        unsetenv("KV_TEST_ARM");
        fntrace_init();
        g_insn_log_frozen = 0;
        cpu_state_reset(&cpu);
        // Memory is handed the address of this fixture's own status register, so it has to be set
        // again for each test's new cpu.
        memory_set_sr_ptr(&cpu.cop0[PSX_COP0_SR]);
    }
    void TearDown() override
    {
        unsetenv("PSX_FNTRACE_ALL");
        g_insn_log_frozen = 0;
    }
    void dispatch(uint32_t target, uint32_t sp = 0x801FFF00u, uint32_t ra = 0x80011000u)
    {
        cpu.gpr[29] = sp;
        cpu.gpr[31] = ra;
        // Register 4 is a0. Deriving it from the target lets a test check the recorded argument:
        // 0x80010000 gives 0x80010001.
        cpu.gpr[4] = target ^ 1u;
        fntrace_record(&cpu, target);
    }
    CPUState cpu;
};

TEST_F(FnTrace, FillsTheDispatchTailAndNotesMovesToAnotherStackRegion)
{
    // The upper halves are 801F three times, 801E twice and then 8010, so only the fourth and
    // sixth dispatches change region.
    const uint32_t sps[] = {0x801FFF00u, 0x801FFE00u, 0x801F0010u, 0x801EFFF0u, 0x801E0000u, 0x80100000u};
    for (uint32_t i = 0; i < 6; ++i)
        dispatch(0x80010000u + i * 4, sps[i], 0x80020000u + i);
    EXPECT_EQ(g_disp_tail_seq, 6u);
    EXPECT_EQ(g_disp_tail[5].target, 0x80010014u);
    EXPECT_EQ(g_disp_tail[5].ra, 0x80020005u);
    EXPECT_EQ(g_disp_tail[5].sp, 0x80100000u);
    // The first sp is only remembered; moves inside one 64 KiB region are
    // not moves.
    ASSERT_EQ(g_spdom_seq, 2u);
    // The remembered sp is the one that entered the region, not the latest: the dispatch just
    // before this move had 0x801F0010.
    EXPECT_EQ(g_spdom_ring[0].prev_sp, 0x801FFF00u);
    EXPECT_EQ(g_spdom_ring[0].new_sp, 0x801EFFF0u);
    EXPECT_EQ(g_spdom_ring[0].target, 0x8001000Cu);
    EXPECT_EQ(g_spdom_ring[0].seq, 0u);
    EXPECT_EQ(g_spdom_ring[1].prev_sp, 0x801EFFF0u);
    EXPECT_EQ(g_spdom_ring[1].new_sp, 0x80100000u);
    // Nothing armed: the function ring stays empty.
    EXPECT_EQ(g_fntrace_seq, 0u);
}

TEST_F(FnTrace, MarksTheGameStartOnceAtItsEntryThroughAnySegment)
{
    uint8_t* ram = memory_get_ram_ptr();
    std::memset(ram, 0x5A, 16);
    // A game entry of 0x80010000; a dispatch elsewhere must leave the started flag and the filled
    // RAM alone.
    fntrace_set_game_range(0x80010000u, 0);
    dispatch(0x80020000u);
    EXPECT_EQ(fntrace_is_game_started(), 0);
    EXPECT_EQ(ram[0], 0x5Au);
    dispatch(0xA0010000u); // the entry reached through KSEG1
    EXPECT_EQ(fntrace_is_game_started(), 1);
    // Marking the start clears the first 16 bytes of RAM, which the 0x5A fill makes visible.
    EXPECT_EQ(ram[0], 0u);
    EXPECT_EQ(ram[15], 0u);
    // Filling again shows that a second dispatch to the entry does not repeat the clearing.
    std::memset(ram, 0x5A, 16);
    dispatch(0x80010000u);
    EXPECT_EQ(ram[0], 0x5Au); // marked once only

    // An entry of 0 means no game: it drops the started flag, and even a target at physical
    // address 0 must not match it.
    fntrace_set_game_range(0, 0);
    EXPECT_EQ(fntrace_is_game_started(), 0);
    dispatch(0x80000000u);
    fntrace_maybe_mark_game_started(&cpu, 0x80000000u);
    EXPECT_EQ(fntrace_is_game_started(), 0);
    std::memset(ram, 0, 16);
}

struct AllCase {
    const char* value;
    std::vector<uint32_t> targets;
    std::vector<uint32_t> recorded;
};

void PrintTo(const AllCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class FnTraceAll : public FnTrace, public ::testing::WithParamInterface<AllCase> {};

// With "1" the trace records until the first target whose physical address is below 0x40, that one
// included. 0x80000080 is physical 0x80 and goes on; 0xA0000020 is physical 0x20 and ends it, so
// 0x80020000 is missing.
TEST_P(FnTraceAll, RecordsUpToTheFirstDispatchBelowPhysical0x40)
{
    const AllCase& c = GetParam();
    setenv("PSX_FNTRACE_ALL", c.value, 1);
    for (uint32_t t : c.targets)
        dispatch(t);
    std::vector<uint32_t> got;
    for (uint64_t i = 0; i < g_fntrace_seq; ++i)
        got.push_back(g_fntrace_ring[i].target);
    EXPECT_EQ(got, c.recorded);
    // With nothing recorded there is no first expected target to compare, and the ring may not
    // have been taken.
    if (!got.empty()) {
        EXPECT_EQ(g_fntrace_ring[0].a0, c.recorded[0] ^ 1u);
        EXPECT_EQ(g_fntrace_ring[0].sp, 0x801FFF00u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, FnTraceAll,
    ::testing::Values(AllCase{"0", {0x80010000u, 0x80020000u}, {}},
                      AllCase{"1",
                              {0x80010000u, 0x80000080u, 0xA0000020u, 0x80020000u},
                              {0x80010000u, 0x80000080u, 0xA0000020u}}), kvtest::CaseName());

struct ArmCase {
    const char* text;
    std::vector<uint32_t> targets;
    bool record_all;
};

void PrintTo(const ArmCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class FnTraceArm : public FnTrace, public ::testing::WithParamInterface<ArmCase> {};

// Arms from one variable's text, then checks both the stored target list and its effect on
// dispatches.
TEST_P(FnTraceArm, ArmsFromTheEnvironment)
{
    const ArmCase& c = GetParam();
    setenv("KV_TEST_ARM", c.text, 1);
    fntrace_arm_from_env("KV_TEST_ARM");
    std::vector<uint32_t> got;
    for (uint32_t i = 0; i < fntrace_arm_count(); ++i)
        got.push_back(fntrace_arm_get(i));
    EXPECT_EQ(got, c.targets);
    // The index one past the last target reads as 0 instead of a stale entry.
    EXPECT_EQ(fntrace_arm_get(fntrace_arm_count()), 0u);
    // An armed target is recorded; another is recorded only under record-all.
    if (!c.targets.empty()) {
        dispatch(c.targets[0]);
        EXPECT_EQ(g_fntrace_seq, 1u);
    }
    const uint64_t before = g_fntrace_seq;
    // This address is in no case's list, so a new entry can only come from record-all.
    dispatch(0x80777770u);
    EXPECT_EQ(g_fntrace_seq - before, c.record_all ? 1u : 0u);
}

std::string many_targets()
{
    std::string s;
    // Gives 33 decimal targets, 16 to 528, one more than the list holds.
    for (int i = 1; i <= 33; ++i)
        s += std::to_string(i * 16) + ",";
    return s;
}

std::vector<uint32_t> first_32()
{
    std::vector<uint32_t> v;
    for (uint32_t i = 1; i <= 32; ++i)
        v.push_back(i * 16);
    return v;
}

// A case stores only the character pointer, so the string must outlive the tests.
const std::string kMany = many_targets();

// Commas, semicolons and white space all separate tokens. Numbers take C prefixes, so 010 is 8;
// "all" in either case and -1 turn record-all on, while "allx" and "junk" are skipped. A 0 undoes
// all that came before it, duplicates are stored once, and the 33rd target is dropped.
INSTANTIATE_TEST_SUITE_P(
    Tokens, FnTraceArm,
    ::testing::Values(ArmCase{"", {}, false}, ArmCase{"0x80010000,0x80020000;ALL", {0x80010000u, 0x80020000u}, true},
                      ArmCase{" all ", {}, true}, ArmCase{"allx,0x80010000", {0x80010000u}, false},
                      ArmCase{"junk 0x80010000\t010\r\n", {0x80010000u, 8u}, false}, ArmCase{"-1", {}, true},
                      ArmCase{"0x80010000,ALL,0", {}, false},
                      ArmCase{"0x80010000;0x80010000", {0x80010000u}, false},
                      ArmCase{kMany.c_str(), first_32(), false}), kvtest::CaseName());

// Arming twice keeps one target, clearing restarts the sequence at 0 with that target still armed,
// and arming 0 empties the list.
TEST_F(FnTrace, ClearEmptiesTheRingButKeepsTheTargets)
{
    fntrace_arm(0x80010000u);
    fntrace_arm(0x80010000u);
    dispatch(0x80010000u);
    EXPECT_EQ(fntrace_arm_count(), 1u);
    fntrace_clear();
    EXPECT_EQ(g_fntrace_seq, 0u);
    dispatch(0x80010000u);
    EXPECT_EQ(g_fntrace_seq, 1u);
    fntrace_arm(0);
    EXPECT_EQ(fntrace_arm_count(), 0u);
}

// What this process holds, as the kernel counts it against the data limit.
uint64_t data_held()
{
    const std::string status = kvtest::read_file("/proc/self/status");
    // The leading newline ties the match to the start of a line; with it the label is 8 characters
    // long, which is the offset to the number. The kernel gives KiB.
    const size_t at = status.find("\nVmData:");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 8, nullptr, 10) * 1024;
}

// The soft data limit lowered for a scope.
class DataLimit {
public:
    explicit DataLimit(uint64_t bytes)
    {
        getrlimit(RLIMIT_DATA, &old_);
        // The hard limit stays as it was, because an unprivileged process could not raise it again
        // when the scope ends.
        const struct rlimit low = {(rlim_t)bytes, old_.rlim_max};
        ok_ = setrlimit(RLIMIT_DATA, &low) == 0;
    }
    ~DataLimit() { setrlimit(RLIMIT_DATA, &old_); }
    bool ok() const { return ok_; }

private:
    struct rlimit old_;
    bool ok_ = false;
};

// The ring is memory taken when the trace is first switched on, not at
// start; a limit that cannot give it leaves the trace off, saying so.
TEST_F(FnTrace, RingIsTakenWhenSwitchedOnAndRefusalLeavesTheTraceOff)
{
    // The limit leaves room for half the ring, so the first arming must fail without keeping its
    // target. Once the limit is lifted the same call succeeds, which shows that a refusal is not
    // remembered.
    KV_IN_FRESH_PROCESS({
        fntrace_init();
        EXPECT_EQ(g_fntrace_ring, nullptr);
        const uint64_t ring_bytes = (uint64_t)FNTRACE_RING_SIZE * sizeof(FnTraceEntry);
        const uint64_t before = data_held();
        ASSERT_GT(before, 0u);
        std::string said;
        {
            DataLimit limit(before + ring_bytes / 2);
            ASSERT_TRUE(limit.ok());
            kvtest::CapturedStderr err;
            fntrace_arm(0x80010000u);
            said = err.text();
        }
        EXPECT_EQ(g_fntrace_ring, nullptr);
        EXPECT_EQ(fntrace_arm_count(), 0u);
        EXPECT_NE(said.find("kestrovan: the function trace could not get 144 MiB of memory under the data limit "
                            "(ulimit -d, "),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find(" KiB); it is switched off\n"), std::string::npos) << said;
        dispatch(0x80010000u);
        EXPECT_EQ(g_fntrace_seq, 0u);

        fntrace_arm(0x80010000u);
        ASSERT_NE(g_fntrace_ring, nullptr);
        EXPECT_GE(data_held() - before, ring_bytes);
        dispatch(0x80010000u);
        ASSERT_EQ(g_fntrace_seq, 1u);
        EXPECT_EQ(g_fntrace_ring[0].target, 0x80010000u);
    });
}

} // namespace
