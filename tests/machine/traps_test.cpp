// System calls, the fatal traps and the unknown-address dispatcher's
// trampoline emulation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "machine/exceptions.h"
#include "machine/memory.h"
#include "machine/traps.h"
#include "overlays/dirty_ram_interp.h"
#include "test_files.h"
#include "case_names.h"
#include "disc_builder.h"

namespace {

// Drives the machine's trap entry points against a fake kernel and checks what each leaves behind:
// registers, pc and the pc-zero reason for calls that return, the text of psx_crash.txt for those
// that end the process. Fatal calls run in a child process, so the report in the fixture's
// temporary directory is what carries their details back to the parent. The dispatcher tests write
// short MIPS stubs into guest memory with the encoders below, dispatch to the stub's address and
// compare the resulting pc and registers.
enum { ZERO = 0, V0 = 2, A0 = 4, A1 = 5, A2 = 6, T0 = 8, T1 = 9, T2 = 10, RA = 31 };

// The mask keeps a negative immediate out of the register fields; the other encoders do not mask,
// so their immediates and offsets must fit in 16 bits. addiu(T2, ZERO, 0x5C4) gives 0x240A05C4.
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, uint32_t imm) { return 9u << 26 | rs << 21 | rt << 16 | (imm & 0xFFFFu); }
constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) { return 13u << 26 | rs << 21 | rt << 16 | imm; }
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return 15u << 26 | rt << 16 | imm; }
constexpr uint32_t jr(uint32_t rs) { return rs << 21 | 8u; }
// The field holds bits 2 to 27 of the target and the top four come from the jump's own region, so
// a stub at 0x80030000 can reach 0x80045670 (word 0x0801159C).
constexpr uint32_t j(uint32_t target) { return 2u << 26 | ((target >> 2) & 0x03FFFFFFu); }
constexpr uint32_t sll(uint32_t rd, uint32_t rt, uint32_t sh) { return rt << 16 | rd << 11 | sh << 6; }
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return rs << 21 | rt << 16 | rd << 11 | 0x21u; }
constexpr uint32_t lw(uint32_t rt, uint32_t off, uint32_t base) { return 0x23u << 26 | base << 21 | rt << 16 | off; }
constexpr uint32_t sw(uint32_t rt, uint32_t off, uint32_t base) { return 0x2Bu << 26 | base << 21 | rt << 16 | off; }

// The statement must end the child with status 1. Its changes to cpu_ and guest memory are lost
// with the child, and the empty pattern accepts whatever it prints.
#define EXPECT_CRASH(dir, stmt) \
    EXPECT_EXIT({ fake_kernel_enter_dir((dir).c_str()); stmt; }, ::testing::ExitedWithCode(1), "")

class Traps : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(fake_kernel_machine_start(&cpu_), 0);
        dir_ = kvtest::make_temp_dir("traps");
    }
    void TearDown() override { kvtest::remove_tree(dir_); }
    std::string crash() { return kvtest::read_file(dir_ + "/psx_crash.txt"); }
    void put(uint32_t addr, const std::vector<uint32_t>& words)
    {
        for (size_t i = 0; i < words.size(); ++i)
            psx_write_word(addr + 4 * (uint32_t)i, words[i]);
    }
    CPUState cpu_;
    std::string dir_;
};

TEST_F(Traps, CriticalSectionCallsToggleInterruptsInPlace)
{
    // Bit 0 of SR is the current interrupt enable. Call 1 clears it and returns its former state
    // in V0, so the first call gives 1 and the repeated one 0; call 2 sets it again.
    cpu_.cop0[PSX_COP0_SR] = 0x401u;
    EXPECT_EQ(fake_kernel_syscall(&cpu_, 0x80010000u, 1, 0), 0u);
    EXPECT_EQ(cpu_.cop0[PSX_COP0_SR], 0x400u);
    EXPECT_EQ(cpu_.gpr[V0], 1u);
    EXPECT_EQ(cpu_.pc, 0u);
    EXPECT_EQ(g_pc0_reason, (uint32_t)PSX_PC0_CRITICAL_SECTION);
    EXPECT_EQ(fake_kernel_syscall(&cpu_, 0x80010008u, 1, 0), 0u);
    EXPECT_EQ(cpu_.gpr[V0], 0u);
    EXPECT_EQ(fake_kernel_syscall(&cpu_, 0x80010010u, 2, 0), 0u);
    EXPECT_EQ(cpu_.cop0[PSX_COP0_SR], 0x401u);
    EXPECT_EQ(cpu_.gpr[V0], 0u);
}

TEST_F(Traps, OtherSystemCallsGoThroughTheExceptionVector)
{
    cpu_.cop0[PSX_COP0_SR] = 0x401u;
    EXPECT_EQ(fake_kernel_syscall(&cpu_, 0x80010020u, 7, 0), 1u);
    EXPECT_EQ(g_fk_syscall_count, 1u);
    EXPECT_EQ(g_fk_last_syscall, 7u);
    // Exception entry shifts the low six SR bits left by two, which turns 0x401 into 0x404 with
    // interrupts off.
    EXPECT_EQ(g_fk_entry_sr, 0x404u);
    // Bits 2 to 6 of Cause hold the exception code: 0x20 is code 8, a system call.
    EXPECT_EQ(g_fk_entry_cause & 0x7Cu, 0x20u);
    EXPECT_EQ(g_fk_entry_epc, 0x80010020u);
    // EPC names the system call itself, so the return address has to be four bytes further or the
    // call would repeat.
    EXPECT_EQ(cpu_.pc, 0x80010024u);
    EXPECT_EQ(cpu_.cop0[PSX_COP0_SR], 0x401u);
}

TEST_F(Traps, SystemCallWithoutAHandlerIsFatal)
{
    psx_write_word(FK_VECTOR, 0);
    EXPECT_CRASH(dir_, fake_kernel_syscall(&cpu_, 0x80010030u, 7, 0));
    EXPECT_EQ(crash(), "SYSCALL 7 with no handler @ PC=0x80010030\n");
}

TEST_F(Traps, BreakAndOverflowLeaveTheirOneLineReport)
{
    EXPECT_CRASH(dir_, psx_break(&cpu_, 0x400u, 0x80010040u));
    EXPECT_EQ(crash(), "BREAK @ PC=0x80010040, code=0x00400\n");
    // This trap takes no address argument; its report uses cpu_.pc, which must be set first.
    cpu_.pc = 0x80010044u;
    EXPECT_CRASH(dir_, psx_arith_overflow(&cpu_));
    // Comparing the whole file also shows that the second report replaced the first instead of
    // being appended to it.
    EXPECT_EQ(crash(), "OVERFLOW @ PC=0x80010044\n");
}

// The report replaces its own name, as the run report does: a FIFO there
// (here with a reader, so a plain open would not even wait) gets nothing,
// a link there leaves the file it leads to as it was, and the halt follows.
TEST_F(Traps, ReportIsNeverWrittenIntoAFifo)
{
    const std::string fifo = dir_ + "/psx_crash.txt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // O_NONBLOCK lets the open return although no writer exists yet.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_CRASH(dir_, psx_break(&cpu_, 0x400u, 0x80010040u));
    char buf[64];
    // With no data, read gives 0 when there is no writer and -1 when there is one; a positive
    // count would be report bytes in the FIFO.
    EXPECT_LE(read(reader, buf, sizeof buf), 0);
    close(reader);
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode)) << "the name holds the report now";
    EXPECT_EQ(crash(), "BREAK @ PC=0x80010040, code=0x00400\n");
}

TEST_F(Traps, ReportIsNeverWrittenThroughALink)
{
    const std::string other = dir_ + "/precious.txt";
    kvtest::write_text(other, "the player's own file\n");
    ASSERT_EQ(symlink(other.c_str(), (dir_ + "/psx_crash.txt").c_str()), 0);
    EXPECT_CRASH(dir_, psx_break(&cpu_, 0x400u, 0x80010040u));
    EXPECT_EQ(kvtest::read_file(other), "the player's own file\n");
    struct stat st;
    // lstat examines the name itself; stat would follow a remaining link to precious.txt, which is
    // a regular file too.
    ASSERT_EQ(lstat((dir_ + "/psx_crash.txt").c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(crash(), "BREAK @ PC=0x80010040, code=0x00400\n");
}

TEST_F(Traps, MisalignedAccessReportsTheCallbackTable)
{
    psx_write_word(0x800DFEE0u, 0x80012345u);
    // Entries [0] to [10] take the eleven words from 0x800DFEE0 to 0x800DFF08, and the mask is the
    // word right after them.
    psx_write_word(0x800DFF0Cu, 0xFFu);
    cpu_.gpr[RA] = 0x80010100u;
    cpu_.gpr[16] = 0x16u;
    EXPECT_CRASH(dir_, psx_unaligned_access(&cpu_, 0x80020001u, 0x80010050u));
    std::string text = crash();
    // rfind with position 0 matches only at the start of the text, so this is a prefix test.
    EXPECT_EQ(text.rfind("ADEL: addr=0x80020001 PC=0x80010050 ra=0x80010100 v0=0x00000000 a0=0x00000000 "
                         "t9=0x00000000 (hit #1)\n  Callback table at 0x800DFEE0: [0]=0x80012345 [1]=0x00000000",
                         0),
              0u);
    EXPECT_NE(text.find(" [10]=0x00000000\n  Mask=0x000000FF s0=0x00000016 s1=0x00000000 s2=0x00000000\n"),
              std::string::npos);
}

struct Trampoline {
    const char* name;
    uint32_t target;
    // A zero word is a no-op and fills an unused delay slot.
    std::vector<uint32_t> words;
    uint32_t next_pc;
    uint32_t reg;   // a register the stub leaves set (0: none)
    uint32_t value; // and its value
};

// gtest finds this overload by argument type; without it a failing case would be shown as raw
// bytes.
void PrintTo(const Trampoline& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class Trampolines : public Traps, public ::testing::WithParamInterface<Trampoline> {};

TEST_P(Trampolines, ContinueWhereTheStubJumps)
{
    const Trampoline& t = GetParam();
    put(t.target, t.words);
    // The entry the JumpTable case loads: 0x80040100 + (2 << 2), with the index 2 in A0.
    put(0x80040108u, {0x80077770u});
    cpu_.gpr[T1] = 0x80050000u;
    cpu_.gpr[A0] = 2;
    psx_unknown_dispatch(&cpu_, t.target, t.target & 0x1FFFFFFFu);
    EXPECT_EQ(cpu_.pc, t.next_pc);
    if (t.reg) {
        EXPECT_EQ(cpu_.gpr[t.reg], t.value);
    }
}

// LuiOriJr uses a low half of 0x8000 because ori zero-extends it to reach 0x80018000, where addiu
// would sign-extend and give 0x80008000. In JumpRegisterSlotWritesItsRegisterAfter the jump reads
// T1 before the slot adds 4, so pc is 0x80050000 and T1 ends as 0x80050004.
INSTANTIATE_TEST_SUITE_P(
    Patterns, Trampolines,
    ::testing::Values(
        Trampoline{"AddiuJr", 0x000000A0u, {addiu(T2, ZERO, 0x5C4), jr(T2), 0}, 0x5C4u, T2, 0x5C4u},
        Trampoline{"LuiAddiuJr", 0x80030000u, {lui(T0, 0x8001), addiu(T0, T0, 0x2000), jr(T0), 0}, 0x80012000u, 0, 0},
        Trampoline{"LuiOriJr", 0x80030000u, {lui(T0, 0x8001), ori(T0, T0, 0x8000), jr(T0), 0}, 0x80018000u, 0, 0},
        Trampoline{"Jump", 0x80030000u, {j(0x80045670u), 0}, 0x80045670u, 0, 0},
        Trampoline{"JumpRegister", 0x80030000u, {jr(T1), 0}, 0x80050000u, 0, 0},
        Trampoline{"JumpTable", 0x80030000u,
                   {lui(T0, 0x8004), addiu(T0, T0, 0x100), sll(T1, A0, 2), addu(T0, T0, T1), lw(T0, 0, T0), 0, jr(T0),
                    0},
                   0x80077770u, 0, 0},
        // Delay slots that set up an argument run before the target does.
        Trampoline{"JumpWithAddiuSlot", 0x80030000u, {j(0x80045670u), addiu(A0, ZERO, 7)}, 0x80045670u, A0, 7u},
        Trampoline{"JumpRegisterWithOriSlot", 0x80030000u, {jr(T1), ori(A1, ZERO, 0x1234)}, 0x80050000u, A1, 0x1234u},
        Trampoline{"JumpRegisterSlotWritesItsRegisterAfter", 0x80030000u, {jr(T1), addiu(T1, T1, 4)}, 0x80050000u, T1,
                   0x80050004u},
        Trampoline{"LuiAddiuJrWithLuiSlot", 0x80030000u,
                   {lui(T0, 0x8001), addiu(T0, T0, 0x2000), jr(T0), lui(A2, 0x1F80)}, 0x80012000u, A2, 0x1F800000u},
        Trampoline{"AddiuJrWithOriSlot", 0x000000A0u, {addiu(T2, ZERO, 0x5C4), jr(T2), ori(T1, ZERO, 5)}, 0x5C4u, T1,
                   5u}),
    [](const ::testing::TestParamInfo<Trampoline>& info) { return std::string(info.param.name); });

TEST_F(Traps, StubsThatCannotBeEmulatedAreGivenUpWhenFailFastIsOff)
{
    setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
    for (uint32_t slot : {sw(A0, 0, T1), 0x12345678u}) {
        put(0x80030000u, {j(0x80045670u), slot});
        // A nonzero pc beforehand shows that the 0 found afterwards was written by the dispatcher.
        cpu_.pc = 0x1234u;
        psx_unknown_dispatch(&cpu_, 0x80030000u, 0x00030000u);
        EXPECT_EQ(cpu_.pc, 0u);
        EXPECT_EQ(g_pc0_reason, (uint32_t)PSX_PC0_UNKNOWN_DISPATCH_GAVE_UP);
    }
    put(0x80030000u, {lui(T0, 0x8001), addiu(T0, T0, 0x2000), jr(T1), 0}); // JR of another register
    psx_unknown_dispatch(&cpu_, 0x80030000u, 0x00030000u);
    EXPECT_EQ(cpu_.pc, 0u);
}

TEST_F(Traps, UnknownTargetIsFatalByDefault)
{
    // The environment outlives a test, so a value set by an earlier one in this process must go.
    unsetenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
    put(0x80030000u, {0x12345678u});
    cpu_.gpr[RA] = 0x80010100u;
    EXPECT_CRASH(dir_, psx_unknown_dispatch(&cpu_, 0x80030000u, 0x00030000u));
    EXPECT_EQ(crash().rfind("FAIL-FAST unknown dispatch: addr=0x80030000 phys=0x00030000 ra=0x80010100 "
                            "a0=0x00000000 a1=0x00000000",
                            0),
              0u);
    EXPECT_NE(crash().find("PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log instead)\n\n"), std::string::npos);
}

TEST_F(Traps, MisalignedTargetIsFatalWithItsReport)
{
    // Plants the bad target in RAM for the scan to find. Its aligned form, 0x80010000, is stored
    // nowhere, so the second scan comes back empty.
    psx_write_word(0x80001000u, 0x80010002u);
    EXPECT_CRASH(dir_, psx_unknown_dispatch(&cpu_, 0x80010002u, 0x00010002u));
    std::string text = crash();
    EXPECT_EQ(text.rfind("DISPATCH FATAL: misaligned target 0x80010002\n  aligned form: 0x80010000\n", 0), 0u);
    EXPECT_NE(text.find("\n  dispatch_tail (last 0 of 0):\n"), std::string::npos);
    EXPECT_NE(text.find("\n  RAM scan for 0x80010002:\n    RAM[0x80001000] = 0x80010002\n"), std::string::npos);
    EXPECT_NE(text.find("\n  RAM scan for 0x80010000:\n    (not found in 2MB PSX RAM)\n"), std::string::npos);
}

TEST_F(Traps, SpecialTargetsContinueWithoutEmulation)
{
    cpu_.pc = 5;
    psx_unknown_dispatch(&cpu_, 0, 0);
    EXPECT_EQ(cpu_.pc, 0u);
    EXPECT_EQ(g_pc0_reason, (uint32_t)PSX_PC0_UNKNOWN_DISPATCH_GAVE_UP);
    cpu_.pc = 5;
    psx_unknown_dispatch(&cpu_, 0x80000E10u, 0x00000E10u);
    EXPECT_EQ(cpu_.pc, 0u);
    // The sentinel is no code address: the dispatcher takes the pc to continue at from this
    // variable, which must be set before the call.
    g_async_rfe_resume_pc = 0x80012340u;
    psx_unknown_dispatch(&cpu_, PSX_RESUME_SENTINEL, 0x48u);
    EXPECT_EQ(cpu_.pc, 0x80012340u);
    EXPECT_EQ(g_sentinel_reach_traps, 1u);
    EXPECT_EQ(g_async_rfe_fire_count, 1u);
}

} // namespace
