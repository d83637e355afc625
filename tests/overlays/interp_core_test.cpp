// The interpreter core on hand-encoded instruction words: results, cycle
// charges, the load-delay slot, exceptions and refused instructions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "mips_harness.h"
#include "test_files.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_cull.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/interp_core.h"
#include "tests/gpu/ws_test_util.h"

using namespace mips;

namespace {

constexpr uint32_t kCode = 0x80100000u;
constexpr uint32_t kData = 0x80180000u;
// The core applies the load delay to code this low in RAM but not to code at kCode;
// LoadDelayOnlyBelowTheGameArea runs the same words at both to show the difference.
constexpr uint32_t kKernelCode = 0x80001000u;

class InterpCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kvtest::make_temp_dir("interp_core");
        ASSERT_FALSE(dir_.empty());
        std::string msg;
        ASSERT_TRUE(mips_harness_init(&cpu_, dir_, msg)) << msg;
        wstest::start_configuration();
    }
    // The widescreen settings are the process's own: each test leaves them
    // as start-up writes them.
    void TearDown() override
    {
        wstest::start_configuration();
        kvtest::remove_tree(dir_);
    }

    /* A fresh context; the reset also re-arms the instruction cache model,
     * whose fetch timing these checks leave out. */
    void reset_cpu()
    {
        cpu_state_reset(&cpu_);
        g_psx_icache_active = 0;
    }

    /* Runs words one by one at pc through the core (no dispatcher) and
     * returns the cycles they cost. Stops at the first block end. */
    uint64_t step_all(uint32_t pc, const std::vector<uint32_t>& words)
    {
        // The words also go to RAM because the core gets just the current word as an argument and
        // reads a delay slot from memory itself.
        mips_poke_words(pc, words);
        const uint64_t start = psx_get_cycle_count();
        // Words are taken by index and not by pc, so a list has to be straight-line code: after a
        // taken branch pc would move, but the next word in the list would still be the one run.
        for (size_t i = 0; i < words.size(); ++i) {
            uint32_t next = 0;
            if (exec_one_fetched(&cpu_, pc, words[i], &next))
                break;
            pc = next;
        }
        return psx_get_cycle_count() - start;
    }
    uint32_t ram_word(uint32_t addr) const
    {
        uint32_t v;
        std::memcpy(&v, memory_get_ram_ptr() + (addr & 0x1FFFFFu), 4);
        return v;
    }

    std::string dir_;
    CPUState cpu_;
};

TEST_F(InterpCore, LoadCyclesFollowTheCreditModel)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        uint64_t cycles;
    };
    // A load alone costs 8 cycles and a second one adds 6. Four ALU words that leave t0 alone add
    // just 1 together (9 - 8), yet three words of which the second reads t0 add 2 (10 - 8), so the
    // charge depends on when the loaded register is read.
    const Case cases[] = {
        {"lw alone", {lw(t0, 0, s0)}, 8},
        {"lw, lw", {lw(t0, 0, s0), lw(t1, 4, s0)}, 8 + 6},
        {"lw + four independent alu", {lw(t0, 0, s0), addu(t1, t2, t3), addu(t2, t3, t4), or_(t3, t4, t5), addiu(t4, t5, 1)},
         9},
        {"lw + alu + alu reading the target + alu", {lw(t0, 0, s0), addu(t1, t2, t3), addu(t2, t0, t3), addiu(t4, t5, 1)},
         8 + 1 + 0 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_cpu();
        cpu_.gpr[s0] = kData;
        EXPECT_EQ(step_all(kCode, c.words), c.cycles);
    }
}

TEST_F(InterpCore, DivideAndMultiplyEdgeValues)
{
    struct Case {
        uint32_t word;
        uint32_t a, b, hi, lo;
    };
    // Division by zero leaves the dividend in HI and gives LO 1 for a negative dividend,
    // 0xFFFFFFFF otherwise; 0x80000000 / -1 wraps to itself with remainder 0. Both divisions are
    // undefined in C, so the core cannot just use the host's operator for them. Signed division
    // truncates toward zero: -7 / 2 is -3 with remainder -1.
    const Case cases[] = {
        {div(a0, a1), 0x80000000u, 0xFFFFFFFFu, 0, 0x80000000u},
        {div(a0, a1), (uint32_t)-7, 0, (uint32_t)-7, 1},
        {div(a0, a1), 7, 0, 7, 0xFFFFFFFFu},
        {div(a0, a1), 0, 0, 0, 0xFFFFFFFFu},
        {div(a0, a1), (uint32_t)-7, 2, (uint32_t)-1, (uint32_t)-3},
        {divu(a0, a1), 5, 0, 5, 0xFFFFFFFFu},
        {divu(a0, a1), 0x80000000u, 0xFFFFFFFFu, 0x80000000u, 0},
        {mult(a0, a1), (uint32_t)-2, 3, 0xFFFFFFFFu, (uint32_t)-6},
        {multu(a0, a1), 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFEu, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word << " " << c.a << " " << c.b);
        cpu_.gpr[a0] = c.a;
        cpu_.gpr[a1] = c.b;
        step_all(kCode, {c.word, mfhi(v0), mflo(v1)});
        EXPECT_EQ(cpu_.gpr[v0], c.hi);
        EXPECT_EQ(cpu_.gpr[v1], c.lo);
    }
    // MTHI and MTLO write the one register each names.
    cpu_.gpr[a0] = 0x1111u;
    cpu_.gpr[a1] = 0x2222u;
    step_all(kCode, {r_type(a0, 0, 0, 0, 17), r_type(a1, 0, 0, 0, 19), mfhi(v0), mflo(v1)});
    EXPECT_EQ(cpu_.gpr[v0], 0x1111u);
    EXPECT_EQ(cpu_.gpr[v1], 0x2222u);
}

// On the R3000A a signed overflow in ADD, ADDI or SUB traps. Here 0x7FFFFFFF + 0x7FFFFFFF wraps to
// 0xFFFFFFFE and CAUSE must stay as it was. An exception would also end the block in step_all and
// leave the later registers unwritten.
TEST_F(InterpCore, AddWrapsWithoutAnOverflowException)
{
    cpu_.gpr[a0] = 0x7FFFFFFFu;
    cpu_.gpr[a1] = 0x7FFFFFFFu;
    const uint32_t cause = cpu_.cop0[PSX_COP0_CAUSE];
    step_all(kCode, {add(v0, a0, a1), addi(v1, a0, 1), sub(t0, a0, a1)});
    EXPECT_EQ(cpu_.gpr[v0], 0xFFFFFFFEu);
    EXPECT_EQ(cpu_.gpr[v1], 0x80000000u);
    EXPECT_EQ(cpu_.gpr[t0], 0u);
    EXPECT_EQ(cpu_.cop0[PSX_COP0_CAUSE], cause);
}

// Unaligned pairs must give exactly the bytes at the address, and partial
// loads and stores must leave every other byte alone.
TEST_F(InterpCore, UnalignedMergesMatchByteAccess)
{
    const uint8_t bytes[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    for (uint32_t off = 0; off < 4; ++off) {
        SCOPED_TRACE(off);
        std::memcpy(memory_get_ram_ptr() + (kData & 0x1FFFFFu), bytes, 8);
        cpu_.gpr[s0] = kData + off;
        cpu_.gpr[t0] = 0xAABBCCDDu;
        // In little-endian order LWL takes the address of the last byte and LWR that of the first.
        // At offset 1 the pair must gather 11 22 33 44 into 0x44332211; t0 starts with other
        // digits so that a byte neither load fills would show.
        step_all(kCode, {lwl(t0, 3, s0), lwr(t0, 0, s0)});
        uint32_t expect = 0;
        for (int i = 3; i >= 0; --i)
            expect = (expect << 8) | bytes[off + (uint32_t)i];
        EXPECT_EQ(cpu_.gpr[t0], expect);

        cpu_.gpr[t1] = 0xA1B2C3D4u;
        step_all(kCode, {swl(t1, 3, s0), swr(t1, 0, s0)});
        uint8_t after[8];
        std::memcpy(after, memory_get_ram_ptr() + (kData & 0x1FFFFFu), 8);
        for (uint32_t i = 0; i < 8; ++i) {
            const bool inside = i >= off && i < off + 4;
            // The lowest byte of the register goes to the lowest address: at offset 1, bytes 1 to
            // 4 become D4 C3 B2 A1, and bytes 0 and 5 to 7 must keep their old values.
            const uint8_t want = inside ? (uint8_t)(0xA1B2C3D4u >> (8 * (i - off))) : bytes[i];
            EXPECT_EQ(after[i], want) << "byte " << i;
        }
    }
    // A lone LWL keeps the low bytes of the register.
    std::memcpy(memory_get_ram_ptr() + (kData & 0x1FFFFFu), bytes, 8);
    cpu_.gpr[s0] = kData + 1;
    cpu_.gpr[t2] = 0xAABBCCDDu;
    step_all(kCode, {lwl(t2, 0, s0)});
    EXPECT_EQ(cpu_.gpr[t2], 0x1100CCDDu);
}

TEST_F(InterpCore, AddressErrorsEnterTheExceptionVector)
{
    struct Case {
        const char* name;
        uint32_t word;
        uint32_t base;
        uint32_t code;
        bool bev;
    };
    // Code 4 is the address error on a load or fetch, 5 the one on a store. The misaligned jumps
    // report code 4 with their own address, kCode, in EPC.
    const Case cases[] = {
        {"lw +2", lw(t0, 2, s0), kData, 4, false},
        {"lw +2 with BEV", lw(t0, 2, s0), kData, 4, true},
        {"lh odd", lh(t0, 1, s0), kData, 4, false},
        {"sw +1", sw(t0, 1, s0), kData, 5, false},
        {"sh odd", sh(t0, 3, s0), kData, 5, false},
        {"jr misaligned", jr(s0), kData + 2, 4, false},
        {"jalr misaligned", jalr(ra, s0), kData + 1, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_cpu();
        cpu_.cop0[PSX_COP0_SR] = (c.bev ? PSX_SR_BEV : 0) | 0x5u; // IEc=1 KUc=0 IEp=1
        cpu_.cop0[PSX_COP0_CAUSE] = 0x80000000u | (3u << 2);      // stale BD bit and code
        cpu_.gpr[s0] = c.base;
        cpu_.gpr[t0] = 0x12345678u;
        cpu_.gpr[ra] = 0x11111111u;
        mips_poke_words(kData, {0xCAFEF00Du});
        mips_poke_words(kCode, {c.word, addiu(t1, zero, 99)});
        uint32_t next = 0;
        cpu_.gpr[t1] = 0;
        EXPECT_EQ(exec_one_fetched(&cpu_, kCode, c.word, &next), 1);
        EXPECT_EQ(cpu_.pc, c.bev ? 0xBFC00180u : 0x80000080u);
        EXPECT_EQ(cpu_.cop0[PSX_COP0_EPC], kCode);
        EXPECT_EQ((cpu_.cop0[PSX_COP0_CAUSE] >> 2) & 31u, c.code);
        EXPECT_EQ(cpu_.cop0[PSX_COP0_CAUSE] & 0x80000000u, 0u);
        // Exception entry shifts the three pairs of mode bits left by two and clears the current
        // pair, so 0x05 becomes 0x14.
        EXPECT_EQ(cpu_.cop0[PSX_COP0_SR] & 0x3Fu, 0x14u); // stack pushed
        EXPECT_EQ(cpu_.gpr[t0], 0x12345678u);             // target untouched
        EXPECT_EQ(cpu_.gpr[ra], 0x11111111u);             // no link
        EXPECT_EQ(cpu_.gpr[t1], 0u);                      // no delay slot
        EXPECT_NE(cpu_.cop0[8], 0u);
        EXPECT_EQ(ram_word(kData), 0xCAFEF00Du);          // no store
    }
}

TEST_F(InterpCore, LoadDelayOnlyBelowTheGameArea)
{
    mips_poke_words(kData, {0x1234u, 0x99999999u});
    const std::vector<uint32_t> seq = {lw(t0, 0, s0), addu(t1, t0, zero), addu(t2, t0, zero)};
    struct Case {
        uint32_t pc;
        uint32_t t1_seen;
    };
    // Reading t0 straight after the load gives the new 0x1234 at kCode but the old 0x5555 at
    // kKernelCode; one instruction later both give 0x1234.
    for (const Case& c : {Case{kCode, 0x1234u}, Case{kKernelCode, 0x5555u}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.pc);
        cpu_.gpr[s0] = kData;
        cpu_.gpr[t0] = 0x5555u;
        step_all(c.pc, seq);
        EXPECT_EQ(cpu_.gpr[t1], c.t1_seen);
        EXPECT_EQ(cpu_.gpr[t2], 0x1234u);
    }
    // LWL right after LW to the same register merges with the loaded value.
    mips_poke_words(kData, {0x44332211u, 0x88776655u});
    cpu_.gpr[t0] = 0;
    // LW has 0x88776655 on its way to t0, and LWL puts bytes 1 and 0 of the first word (0x22,
    // 0x11) on top, giving 0x22116655. Merging with the old t0 would give 0x22110000. The NOP lets
    // the result land before ADDU reads it.
    step_all(kKernelCode, {lw(t0, 4, s0), lwl(t0, 1, s0), nop(), addu(t1, t0, zero)});
    EXPECT_EQ(cpu_.gpr[t1], 0x22116655u);
    EXPECT_EQ(dirty_ram_ld_delay_flush(cpu_.gpr), 0u);
}

TEST_F(InterpCore, Cop0WritesAndReturnFromException)
{
    cpu_.cop0[PSX_COP0_CAUSE] = 0x0000007Cu;
    cpu_.gpr[a0] = 0xFFFFFFFFu;
    cpu_.gpr[a1] = 0x0000003Cu; // KUo IEo KUp IEp set, current clear... then RFE pops
    // MTC0 changes just bits 8 and 9 of CAUSE, so 0x7C becomes 0x37C. RFE copies SR bits 2 to 5
    // down to 0 to 3 and leaves 4 and 5 as they are, so 0x3C becomes 0x3F.
    step_all(kCode, {mtc0(a0, PSX_COP0_CAUSE), mtc0(a1, PSX_COP0_SR), rfe(), mfc0(v0, PSX_COP0_SR)});
    EXPECT_EQ(cpu_.cop0[PSX_COP0_CAUSE], 0x0000037Cu); // only the software bits change
    EXPECT_EQ(cpu_.cop0[PSX_COP0_SR], 0x0000003Fu);
    EXPECT_EQ(cpu_.gpr[v0], 0x0000003Fu);
}

TEST_F(InterpCore, GteTransfersWaitForTheGteFirst)
{
    cpu_.gpr[a0] = 0x00001234u;
    cpu_.gte_ready = psx_get_cycle_count() + 40;
    step_all(kCode, {mtc2(a0, 9), mfc2(v0, 9), ctc2(a0, 26), cfc2(v1, 26)});
    EXPECT_GE(psx_get_cycle_count(), cpu_.gte_ready);
    EXPECT_EQ(cpu_.gpr[v0], 0x00001234u);
    EXPECT_EQ(cpu_.gpr[v1], 0x00001234u);

    mips_poke_words(kData, {0x00005678u});
    cpu_.gpr[s0] = kData;
    step_all(kCode, {lwc2(10, 0, s0), swc2(10, 4, s0)});
    EXPECT_EQ(ram_word(kData + 4), 0x00005678u);
}

TEST_F(InterpCore, RefusedWordsLatchTheirReason)
{
    struct Case {
        uint32_t word;
        const char* reason;
        int decodable;
    };
    // dirty_ram_word_looks_decodable sees one word alone. It rejects these unknown opcodes, functs
    // and REGIMM rt values, but accepts the COP0 and COP2 words whose operation the core then
    // refuses, and it cannot know of a branch in the slot.
    const Case cases[] = {
        {0x44000000u, "primary opcode", 0},             // COP1
        {0xC4000000u, "primary opcode", 0},             // LWC1
        {r_type(a0, a1, 0, 0, 52), "SPECIAL funct", 0}, // TEQ is not an R3000A word
        {i_type(1, a0, 2, 4), "REGIMM rt", 0},
        {0x42000001u, "COP0 op", 1},                    // TLBR: a COP0 word by its opcode
        {0x48200000u, "COP2 op", 1},
        {beq(zero, zero, 2), "control-transfer in delay slot", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        g_unsupported_seen = 0;
        // The delay-slot case needs a branch in the slot.
        mips_poke_words(kCode, {c.word, bne(zero, zero, 4), nop()});
        uint32_t next = 0;
        EXPECT_EQ(exec_one_fetched(&cpu_, kCode, c.word, &next), 1);
        EXPECT_EQ(g_unsupported_seen, 1);
        EXPECT_STREQ(g_unsupported_reason, c.reason);
        EXPECT_EQ(dirty_ram_word_looks_decodable(c.word), c.decodable);
    }
}

TEST_F(InterpCore, SyscallCriticalSectionContinuesAfterTheWord)
{
    cpu_.cop0[PSX_COP0_SR] = PSX_SR_IEC;
    cpu_.gpr[a0] = 1; // EnterCriticalSection
    uint32_t next = 0;
    // The call is handled in place: the core returns 0, so there is no block end and no jump to
    // the exception vector. v0 is 1 because interrupts were enabled before the call.
    EXPECT_EQ(exec_one_fetched(&cpu_, kCode, syscall(), &next), 0);
    EXPECT_EQ(next, kCode + 4);
    EXPECT_EQ(cpu_.gpr[v0], 1u);
    EXPECT_EQ(cpu_.cop0[PSX_COP0_SR] & PSX_SR_IEC, 0u);
}

TEST_F(InterpCore, BreakHaltsWithItsCode)
{
    const std::string dir = dir_;
    // BREAK ends the process, so it runs in the death test's child. The child first changes into
    // the temporary directory so that the crash file lands where the parent reads it; exit code 3
    // tells a failed chdir from the expected 1.
    EXPECT_EXIT(
        {
            if (chdir(dir.c_str()) != 0)
                std::exit(3);
            uint32_t next;
            exec_one_fetched(&cpu_, kCode, brk(0x123), &next);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_NE(kvtest::read_file(dir_ + "/psx_crash.txt").find("BREAK @ PC=0x80100000, code=0x00123"),
              std::string::npos);
}

// Widescreen cull sites widen only where configured, and nothing is asked
// of the widescreen engine while no margin is live.
TEST_F(InterpCore, CullSitesWidenOnlyWhereConfigured)
{
    const std::vector<uint32_t> code = {r_type(zero, a0, v0, 0, 35), r_type(zero, a0, v1, 0, 35),
                                        i_type(10, a0, t0, 0x7FFF)};
    cpu_.gpr[a0] = 5;
    const uint64_t evaluations = gpu_ws_test_margin_evaluations();
    step_all(kCode, code);
    EXPECT_EQ(cpu_.gpr[v0], (uint32_t)-5);
    EXPECT_EQ(gpu_ws_test_margin_evaluations(), evaluations);

    const uint32_t site = kCode;
    gpu_ws_set_negsub_cull_sites(&site, 1);
    gpu_ws_set_margin_override(40);
    ASSERT_NE(g_ws_margin_live, 0);
    // The expected value uses the margin the engine reports, not the 40 asked for, so the check
    // does not rely on the two being equal.
    const int32_t margin = psx_ws_x_margin();
    ASSERT_NE(margin, 0);
    step_all(kCode, code);
    EXPECT_EQ(cpu_.gpr[v0], (uint32_t)(-margin - 5)); // the configured site
    EXPECT_EQ(cpu_.gpr[v1], (uint32_t)-5);            // the next word is not one
    EXPECT_EQ(cpu_.gpr[t0], 1u);
}

} // namespace
