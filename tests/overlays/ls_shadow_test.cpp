// Precise slicing and lockstep replay: the slice decision and its exits,
// block and function checks of generated-style code against the
// interpreter, the trace limits and the shadow recording handshake.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_frame.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "mips_harness.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/interp_core.h"
#include "overlays/ls_shadow.h"
#include "test_files.h"
#include "case_names.h"

using namespace mips;

namespace {

constexpr uint32_t kCode = 0x80100000u;
constexpr uint32_t kData = 0x80180000u;

// The guest function both sides run: t0 = [a0] + 1; [a0 + 4] = t0; return.
const std::vector<uint32_t> kFunc = {lw(t0, 0, a0), nop(), addiu(t0, t0, 1), sw(t0, 4, a0), jr(ra), nop()};

// write_value and read_address change the recorded memory accesses, which the block check
// compares. result_register leaves the accesses equal and changes t0 at the end, which the
// function check reports from the final registers.
enum class Plant { none, write_value, read_address, result_register };

// A generated-style twin of kFunc: the same accesses through the guest
// memory functions, with the leader and function hooks generated code
// calls, and optionally one planted difference.
void compiled_twin(CPUState* cpu, Plant plant)
{
    // The leader hook has to come before the first access, since it starts the recording that the
    // read and the write below go into.
    ls_at_leader(kCode, cpu);
    const uint32_t a0v = cpu->gpr[a0];
    const uint32_t v = psx_read_word(plant == Plant::read_address ? a0v + 8u : a0v);
    uint32_t r = v + 1u;
    psx_write_word(a0v + 4u, plant == Plant::write_value ? r + 1u : r);
    cpu->gpr[t0] = plant == Plant::result_register ? r ^ 0x100u : r;
    cpu->pc = cpu->gpr[ra];
}

class LsShadow : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kvtest::make_temp_dir("ls_shadow");
        ASSERT_FALSE(dir_.empty());
        std::string msg;
        ASSERT_TRUE(mips_harness_init(&cpu_, dir_, msg)) << msg;
        ls_shadow_reset();
        unsetenv("PSX_PRECISE_SLICE");
        unsetenv("PSX_PRECISE_ALWAYS");
        unsetenv("PSX_PRECISE_MARGIN");
        // Frame 5 lies inside the window 1 to 10 that the tests set; they switch to frame 50 to be
        // outside it.
        s_frame_count = 5;
        mips_poke_words(kCode, kFunc);
        psx_write_word(kData, 41u);
        cpu_.gpr[a0] = kData;
        // This is where kFunc returns to, so it is the exit a full slice reaches and also the
        // address of the next leader in the block checks.
        cpu_.gpr[ra] = 0x80100200u;
    }
    void TearDown() override
    {
        ls_shadow_reset();
        s_frame_count = 0;
        unsetenv("PSX_PRECISE_SLICE");
        unsetenv("PSX_PRECISE_ALWAYS");
        kvtest::remove_tree(dir_);
    }
    std::string block_json()
    {
        char buf[4096];
        ls_get_diverge_json(buf, sizeof buf);
        return buf;
    }
    std::string func_json()
    {
        char buf[4096];
        ls_get_func_json(buf, sizeof buf);
        return buf;
    }
    std::string dir_;
    CPUState cpu_;
};

TEST_F(LsShadow, SliceNeedsTheSwitchAndStaysInRam)
{
    EXPECT_EQ(psx_precise_slice_init_from_env(), 0);
    EXPECT_EQ(psx_slice_block_impl(&cpu_, kCode, 4, 1), 0);
    setenv("PSX_PRECISE_SLICE", "1", 1);
    EXPECT_EQ(psx_precise_slice_init_from_env(), 1);
    // BIOS ROM code is never sliced, even when forced.
    EXPECT_EQ(psx_slice_block_impl(&cpu_, 0xBFC00000u, 4, 1), 0);
    EXPECT_EQ(g_slice_fired, 0u);
    // A short block with nothing unmasked to wait for runs as compiled.
    i_stat = 0;
    i_mask = 0;
    ASSERT_EQ(cycles_to_next_event(), 0xFFFFFFFFu);
    EXPECT_EQ(psx_slice_block_impl(&cpu_, kCode, 4, 0), 0);
    // Forced: the whole block runs here and the exit is the return address.
    ASSERT_EQ(psx_slice_block_impl(&cpu_, kCode, 4, 1), 1);
    EXPECT_EQ(g_slice_exit_reason, 1u);
    EXPECT_EQ(g_slice_exit_want, 1u);
    EXPECT_EQ(cpu_.pc, 0x80100200u);
    EXPECT_EQ(psx_read_word(kData + 4), 42u);
    EXPECT_EQ(g_precise_mode, 0);
    EXPECT_EQ(g_slice_last_first_insn, kFunc[0]);
}

// SR 0x401 sets the interrupt enable and the mask bit of the hardware line, so with bit 0 set in
// both i_stat and i_mask an interrupt is deliverable at once. In the vblank row SR is 0 and
// nothing is pending, but a million cycles are more than one video frame, so the block is sliced
// with deliverable 0.
TEST_F(LsShadow, SliceRunsWhenAnInterruptOrTheNextEventIsNearOrWhenAlwaysAsked)
{
    const struct {
        const char* name;
        uint32_t istat, imask, sr, block_cycles;
        const char* always;
        int32_t sliced;
        uint32_t deliverable;
    } cases[] = {
        {"nothing near", 0, 0, 0, 4, nullptr, 0, 0},
        {"an interrupt deliverable at entry", 1, 1, 0x401u, 4, nullptr, 1, 1},
        {"the block reaches the next vblank", 0, 1, 0, 1000000, nullptr, 1, 0},
        {"PSX_PRECISE_ALWAYS", 0, 0, 0, 4, "1", 1, 0},
    };
    for (const auto& c : cases) {
        ls_shadow_reset();
        if (c.always)
            setenv("PSX_PRECISE_ALWAYS", c.always, 1);
        else
            unsetenv("PSX_PRECISE_ALWAYS");
        setenv("PSX_PRECISE_SLICE", "1", 1);
        ASSERT_EQ(psx_precise_slice_init_from_env(), 1);
        mips_poke_words(kCode, kFunc);
        cpu_.gpr[a0] = kData;
        cpu_.gpr[ra] = 0x80100200u;
        cpu_.cop0[PSX_COP0_SR] = c.sr;
        i_stat = c.istat;
        i_mask = c.imask;
        g_slice_entry_deliverable = 7;
        const uint64_t fired = g_slice_fired;
        EXPECT_EQ(psx_slice_block_impl(&cpu_, kCode, c.block_cycles, 0), c.sliced) << c.name;
        EXPECT_EQ(g_slice_fired - fired, (uint64_t)c.sliced) << c.name;
        if (c.sliced) {
            EXPECT_EQ(g_slice_entry_deliverable, c.deliverable) << c.name;
        } else {
            EXPECT_EQ(g_slice_entry_deliverable, 7u) << c.name << ": untouched";
        }
        EXPECT_EQ(g_precise_mode, 0) << c.name;
    }
    i_stat = 0;
    i_mask = 0;
}

TEST_F(LsShadow, SliceStopsAtTheInstructionCap)
{
    setenv("PSX_PRECISE_SLICE", "1", 1);
    psx_precise_slice_init_from_env();
    // The sled is 16 words longer than the cap and holds no jump, so the cap is what ends the
    // slice. pc must then point to the first word that was not run.
    std::vector<uint32_t> sled(PSX_SLICE_INSN_CAP + 16u, nop());
    mips_poke_words(0x80010000u, sled);
    ASSERT_EQ(psx_slice_block_impl(&cpu_, 0x80010000u, 1, 1), 1);
    EXPECT_EQ(g_slice_exit_reason, 4u);
    EXPECT_EQ(g_slice_exit_iter, PSX_SLICE_INSN_CAP);
    EXPECT_EQ(cpu_.pc, 0x80010000u + 4u * PSX_SLICE_INSN_CAP);
}

TEST_F(LsShadow, InterruptLandsOnTheInstructionAfterTheUnmask)
{
    setenv("PSX_PRECISE_SLICE", "1", 1);
    psx_precise_slice_init_from_env();
    // The vblank bit is raised but masked; the block's second store
    // unmasks it, so the interrupt must be taken right after that store.
    const std::vector<uint32_t> code = {lui(t0, 0x1F80), ori(t1, zero, 1), sw(t1, 0x1074, t0),
                                        addiu(v0, zero, 7), jr(ra), nop()};
    mips_poke_words(kCode, code);
    i_mask = 0;
    i_stat = 1;
    cpu_.cop0[PSX_COP0_SR] = 0x401u;
    ASSERT_EQ(psx_slice_block_impl(&cpu_, kCode, 6, 1), 1);
    EXPECT_EQ(g_slice_entry_deliverable, 0u);
    EXPECT_EQ(g_slice_irq_taken, 1u);
    // The store is the third word, at kCode + 8, and writes 0x1F801074, the interrupt mask
    // register. The interrupt is therefore taken with kCode + 12 as the next word. The exit reason
    // is still 1, the one for reaching the return address.
    EXPECT_EQ(g_slice_last_committed, kCode + 12u);
    EXPECT_EQ(g_slice_last_imask & 1u, 1u);
    EXPECT_EQ(g_slice_exit_reason, 1u);
    EXPECT_EQ(g_precise_mode, 0);
}

// expected is the interpreter's value and actual the compiled twin's. A null kind means that no
// divergence is planted, and the two values are then unused.
struct BlockCase {
    Plant plant;
    const char* kind;
    uint32_t expected, actual;
};

// kind may be null, and a null char pointer must not be streamed.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << (c.kind ? c.kind : "none"); }

// LsShadow is already a test fixture, so just the parameter interface is added; TestWithParam
// would bring in a second Test base.
class LsBlockCheck : public LsShadow, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(LsBlockCheck, ReportsTheFirstDivergence)
{
    const BlockCase& c = GetParam();
    ls_set_window(1, 10);
    CPUState twin = cpu_;
    compiled_twin(&twin, c.plant);
    ls_at_leader(0x80100200u, &twin); // the next leader ends the recording and replays it
    const std::string j = block_json();
    if (c.kind == nullptr) {
        EXPECT_NE(j.find("\"found\":0"), std::string::npos) << j;
        // Without this count, found 0 would also be the answer if no block had been checked at
        // all.
        EXPECT_NE(j.find("\"blocks_checked\":1"), std::string::npos) << j;
        return;
    }
    EXPECT_NE(j.find("\"found\":1"), std::string::npos) << j;
    EXPECT_NE(j.find(std::string("\"kind\":\"") + c.kind + "\""), std::string::npos) << j;
    char want[96];
    // For the planted write the values are compared: 41 + 1 gives 42 in the interpreter, while the
    // twin stores 43. For the planted read the addresses are compared, kData against kData + 8.
    std::snprintf(want, sizeof want, "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\"", c.expected,
                  c.actual);
    EXPECT_NE(j.find(want), std::string::npos) << j;
    EXPECT_NE(j.find("\"block\":\"0x80100000\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"trace\":[\"R4:"), std::string::npos) << j;
    // Latched: later blocks are not checked any more.
    ls_at_leader(kCode, &twin);
    EXPECT_EQ(block_json(), j);
}

INSTANTIATE_TEST_SUITE_P(Cases, LsBlockCheck,
                         ::testing::Values(BlockCase{Plant::none, nullptr, 0, 0},
                                           BlockCase{Plant::write_value, "write-val", 42u, 43u},
                                           BlockCase{Plant::read_address, "read-addr", kData, kData + 8u}), kvtest::CaseName());

TEST_F(LsShadow, FunctionCheckFindsTheDifferingRegister)
{
    ls_func_set_window(1, 10);
    CPUState twin = cpu_;
    // ls_func_enter is given no registers. The twin's leader call is what passes them, so the
    // order has to be enter, leader, accesses, exit.
    ls_func_enter(kCode, 1);
    compiled_twin(&twin, Plant::result_register);
    ls_func_exit(kCode, &twin, 1);
    const std::string j = func_json();
    EXPECT_NE(j.find("\"found\":1,\"kind\":\"gpr\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"reg\":8"), std::string::npos) << j;
    // t0 is register 8. The interpreter gets 41 + 1 = 0x2A and the twin flips bit 8 of that,
    // giving 0x12A. Both sides make one read and one write, so the traces agree and the register
    // is what differs.
    EXPECT_NE(j.find("\"interp_expected\":\"0x0000002A\",\"compiled_actual\":\"0x0000012A\""), std::string::npos)
        << j;
    EXPECT_NE(j.find("\"trace_ops\":2,\"replay_ops\":2"), std::string::npos) << j;
}

TEST_F(LsShadow, FunctionCheckPassesEqualCodeAndCountsSkips)
{
    ls_func_set_window(1, 10);
    CPUState twin = cpu_;
    ls_func_enter(kCode, 1);
    compiled_twin(&twin, Plant::none);
    ls_func_exit(kCode, &twin, 1);
    EXPECT_NE(func_json().find("\"found\":0"), std::string::npos) << func_json();
    EXPECT_NE(func_json().find("\"segments_checked\":1"), std::string::npos);
    // Outside the window: counted as disabled.
    s_frame_count = 50;
    ls_func_enter(kCode, 1);
    EXPECT_NE(func_json().find("\"skipped_disabled\":1"), std::string::npos) << func_json();
    // An overflowed trace is not replayed.
    s_frame_count = 5;
    twin = cpu_;
    ls_func_enter(kCode, 1);
    ls_at_leader(kCode, &twin);
    // The loop makes LS_TRACE_CAP + 1 reads, one more than fits. The count stays at the cap, so
    // the overflow flag is what tells a trace that is just full from one that lost an access.
    for (uint32_t i = 0; i <= LS_TRACE_CAP; ++i)
        (void)psx_read_word(kData);
    EXPECT_TRUE(ls_trace_overflowed());
    EXPECT_EQ(ls_trace_count(), LS_TRACE_CAP);
    ls_func_exit(kCode, &twin, 1);
    EXPECT_NE(func_json().find("\"skipped_overflow\":1"), std::string::npos) << func_json();
    EXPECT_EQ(g_ls_mode, LS_MODE_OFF);
}

TEST_F(LsShadow, ReplayRefusesKernelCallsAsUnsupported)
{
    // Code that already ran must not enter the kernel a second time.
    mips_poke_words(kCode, {addiu(v0, zero, 1), syscall(), jr(ra), nop()});
    ls_func_set_window(1, 10);
    CPUState twin = cpu_;
    ls_func_enter(kCode, 1);
    ls_at_leader(kCode, &twin);
    // The twin only pretends to have made the call, with v0 and pc set as after a return, so the
    // replay is the first to meet the SYSCALL word.
    twin.gpr[v0] = 1;
    twin.pc = twin.gpr[ra];
    ls_func_exit(kCode, &twin, 1);
    const std::string j = func_json();
    EXPECT_NE(j.find("\"kind\":\"unsupported\""), std::string::npos) << j;
    EXPECT_EQ(g_ls_replay_active, 0);
}

TEST_F(LsShadow, ShadowRecordingHandshake)
{
    // Refused while a block check records.
    ls_set_window(1, 10);
    ls_at_leader(kCode, &cpu_);
    EXPECT_EQ(g_ls_mode, LS_MODE_RECORD);
    EXPECT_EQ(ls_shadow_record_begin(), 0);
    ls_set_window(0, 0);
    s_frame_count = 50;
    ls_shadow_reset();
    s_frame_count = 5;

    ASSERT_EQ(ls_shadow_record_begin(), 1);
    (void)psx_read_word(kData);
    psx_write_word(kData + 4, 9u);
    // saw starts at 1 so that the 0 checked below must have been written by the call.
    int32_t ops = 0, saw = 1;
    ASSERT_EQ(ls_shadow_record_end(&ops, &saw), 1);
    EXPECT_EQ(ops, 2);
    EXPECT_EQ(saw, 0);
    // A replay that writes another value reports it and fails.
    ASSERT_EQ(ls_shadow_replay_begin(), 1);
    EXPECT_EQ(psx_read_word(kData), 41u);
    psx_write_word(kData + 4, 10u);
    int32_t idx, kind, pc, addr, exp, act;
    EXPECT_EQ(ls_shadow_replay_end(&idx, &kind, &pc, &addr, &exp, &act), 0);
    EXPECT_EQ(kind, 3);
    // Here the replay's value is the expected one and the recorded value the actual one, the same
    // roles that interpreter and compiled code have in the block check.
    EXPECT_EQ((uint32_t)exp, 10u);
    EXPECT_EQ((uint32_t)act, 9u);
    EXPECT_EQ(psx_read_word(kData + 4), 9u); // the replay stored nothing
    // An identical replay passes.
    ASSERT_EQ(ls_shadow_replay_begin(), 1);
    (void)psx_read_word(kData);
    psx_write_word(kData + 4, 9u);
    EXPECT_EQ(ls_shadow_replay_end(&idx, &kind, &pc, &addr, &exp, &act), 1);
    // On a pass the index equals the number of recorded accesses, so the read and the write were
    // both used up.
    EXPECT_EQ(idx, 2);
}

TEST_F(LsShadow, SuppressionNeverGoesBelowZero)
{
    // If this unmatched end took the count to -1, the two begins and one end below would leave 0
    // and not 1.
    ls_suppress_end();
    EXPECT_EQ(g_ls_suppress_record, 0);
    ls_suppress_begin();
    ls_suppress_begin();
    ls_suppress_end();
    EXPECT_EQ(g_ls_suppress_record, 1);
}

TEST_F(LsShadow, JsonReportsStayInsideTheBuffer)
{
    ls_set_window(1, 10);
    CPUState twin = cpu_;
    compiled_twin(&twin, Plant::write_value);
    ls_at_leader(0x80100200u, &twin);
    const std::string full = block_json();
    // Size 1 has room for the terminator alone, full.size() is one byte short, and full.size() + 1
    // fits exactly.
    for (int32_t size : {1, 2, 16, 100, (int32_t)full.size(), (int32_t)full.size() + 1}) {
        // The eight bytes beyond the size passed in hold a filler, so a write past the end shows.
        // The return value has to be the length really written and not the length wanted, since
        // buf[n] must be the terminator.
        std::vector<char> buf((size_t)size + 8, '#');
        const int32_t n = ls_get_diverge_json(buf.data(), size);
        EXPECT_LT(n, size);
        EXPECT_EQ(buf[(size_t)n], '\0');
        for (size_t i = (size_t)size; i < buf.size(); ++i)
            EXPECT_EQ(buf[i], '#') << "size " << size;
        std::vector<char> fbuf((size_t)size + 8, '#');
        const int32_t m = ls_get_func_json(fbuf.data(), size);
        EXPECT_LT(m, size);
        for (size_t i = (size_t)size; i < fbuf.size(); ++i)
            EXPECT_EQ(fbuf[i], '#');
    }
}

} // namespace
