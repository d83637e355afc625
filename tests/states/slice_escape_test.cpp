// A precise slice left by a long jump into the scheduler (an interrupt
// handler inside the slice resumes elsewhere): the flags the slice raised
// must not stay raised, or slicing would never run again and interpreted
// calls would never go native.
#include "states_fixture.h"

#include "fake_kernel.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/psx_cycles.h"
#include "machine/scheduler.h"
#include "mips_harness.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/ls_shadow.h"
#include "overlays/overlay_loader.h"
#include "case_names.h"

using namespace sst;
using namespace mips;

namespace {

constexpr uint32_t kMain = 0x80011000u;
constexpr uint32_t kDone = 0x80011100u;
constexpr uint32_t kBlock = 0x80130000u;

int g_done_runs;
int32_t g_precise_at_done, g_active_at_done, g_phase_at_done;
int32_t g_slice_result;

void leave_to_done(CPUState*) { psx_scheduler_resume_at(kDone); }

void main_fn(CPUState* cpu)
{
    // The block's store unmasks a raised vblank, so the interrupt is taken
    // inside the slice; its handler then leaves for kDone.
    psx_advance_cycles(20000u); // past the cool-down after the fixture's last interrupt
    i_stat |= 1u;
    i_mask = 0;
    cpu->cop0[PSX_COP0_SR] = 0x401u;
    g_fk_irq_hook = leave_to_done;
    g_slice_result = psx_slice_block_impl(cpu, kBlock, 6, 1);
}

void done_fn(CPUState*)
{
    g_done_runs++;
    g_precise_at_done = g_precise_mode;
    g_active_at_done = g_dirty_interp_active;
    g_phase_at_done = g_exec_phase;
}

class SliceEscape : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        ls_shadow_reset();
        g_done_runs = 0;
        g_slice_result = -1;
        fake_kernel_register(kMain, main_fn);
        fake_kernel_register(kDone, done_fn);
        mips_poke_words(kBlock, {lui(t0, 0x1F80), ori(t1, zero, 1), sw(t1, 0x1074, t0), addiu(v0, zero, 7),
                                 jr(ra), nop()});
    }
    void TearDown() override
    {
        g_fk_irq_hook = nullptr;
        ls_shadow_reset();
        MachineTest::TearDown();
    }    // The scheduler from the main function with precise slices on and the
    // machine outside any slice or interpreted run.
    void run_from_main()
    {
        g_psx_precise_slice = 1;
        g_precise_mode = 0;
        g_dirty_interp_active = 0;
        g_exec_phase = 0;
        cpu_.pc = kMain;
        psx_scheduler_run(&cpu_);
    }
};

TEST_F(SliceEscape, SchedulerJumpOutOfASliceGivesTheFlagsBack)
{
    run_from_main();
    ASSERT_EQ(g_done_runs, 1);
    EXPECT_EQ(g_slice_result, -1) << "the slice never returned";
    EXPECT_EQ(g_slice_fired, 1u);
    EXPECT_EQ(g_precise_at_done, 0);
    EXPECT_EQ(g_active_at_done, 0);
    EXPECT_EQ(g_phase_at_done, 0);
}

// The exception escapes (RFE, sentinel, system call, state restore) tell
// the slice which anchor they jump to before they jump: one set before the
// slice began leaves the slice, so its flags come down; the anchor of an
// interrupt taken inside the slice does not, and the slice keeps them.
struct AnchorCase {
    const char* name;
    bool anchor_before_slice;
    int32_t precise_after_escape;
};

void PrintTo(const AnchorCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

AnchorCase g_anchor_case;
uint64_t g_epoch_before_slice;
int32_t g_precise_in_handler, g_precise_after_escape;

void escape_from_handler(CPUState*)
{
    g_precise_in_handler = g_precise_mode;
    const uint64_t target =
        g_anchor_case.anchor_before_slice ? g_epoch_before_slice : psx_exception_setjmp_epoch();
    overlay_loader_shadow_escape_fixup(target, PSX_EXC_JUMP_ESCAPE);
    g_precise_after_escape = g_precise_mode;
}

void main_slice_then_done(CPUState* cpu)
{
    psx_advance_cycles(20000u);
    i_stat |= 1u;
    i_mask = 0;
    cpu->cop0[PSX_COP0_SR] = 0x401u;
    g_fk_irq_hook = escape_from_handler;
    g_epoch_before_slice = psx_exception_setjmp_epoch();
    g_slice_result = psx_slice_block_impl(cpu, kBlock, 6, 1);
    leave_to_done(cpu);
}

class SliceAnchor : public SliceEscape, public ::testing::WithParamInterface<AnchorCase> {};

TEST_P(SliceAnchor, OnlyAnAnchorOlderThanTheSliceTakesItsFlags)
{
    g_anchor_case = GetParam();
    g_precise_in_handler = g_precise_after_escape = -1;
    fake_kernel_register(kMain, main_slice_then_done);
    run_from_main();
    ASSERT_EQ(g_done_runs, 1);
    EXPECT_EQ(g_slice_result, 1);
    EXPECT_EQ(g_slice_irq_taken, 1u);
    EXPECT_EQ(g_precise_in_handler, 1);
    EXPECT_EQ(g_precise_after_escape, GetParam().precise_after_escape);
    EXPECT_EQ(g_precise_at_done, 0);
    EXPECT_EQ(g_active_at_done, 0);
    EXPECT_EQ(g_phase_at_done, 0);
}

INSTANTIATE_TEST_SUITE_P(Anchors, SliceAnchor,
                         ::testing::Values(AnchorCase{"set before the slice", true, 0},
                                           AnchorCase{"set inside the slice", false, 1}),
                         kvtest::CaseName());

} // namespace
