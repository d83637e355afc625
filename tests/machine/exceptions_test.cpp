// Interrupt check points and exception delivery against the fake kernel:
// its handler acknowledges I_STAT and leaves through the RFE escape.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_kernel.h"
#include "gpu/gpu.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "machine/scheduler.h"
#include "case_names.h"

namespace {

constexpr uint32_t kResume = 0x80010040u;
// Interrupts enabled (bit 0) and the hardware interrupt line IP2 unmasked (bit 10).
constexpr uint32_t kEpcSr = 0x00000401u;

class Exceptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(fake_kernel_machine_start(&cpu_), 0);
        cpu_.cop0[PSX_COP0_SR] = kEpcSr;
        // A marker in v0: the fake handler leaves FK_CLOBBER there, so the value after a check
        // point tells whether the registers were written back.
        cpu_.gpr[2] = 0x1234u;
        cpu_.gpr[29] = 0x801FFF00u;
        i_mask = 1u;
    }
    uint32_t sr() const { return cpu_.cop0[PSX_COP0_SR]; }
    uint64_t cooldown_left()
    {
        uint64_t left = 0;
        psx_get_freeze_diag(nullptr, nullptr, nullptr, &left, nullptr, nullptr);
        return left;
    }
    CPUState cpu_;
};

TEST_F(Exceptions, VblankIsDeliveredWithTheR3000EntryState)
{
    psx_irq_raise(PSX_IRQ_VBLANK, 0);
    psx_check_interrupts_at(&cpu_, kResume);

    ASSERT_EQ(g_fk_irq_count, 1u);
    // Entry shifts the low mode bits left by two: 0x401 becomes 0x404, so interrupts are off in
    // the handler. RFE shifts them back, which gives 0x401 again below.
    EXPECT_EQ(g_fk_entry_sr, 0x00000404u);
    EXPECT_EQ(g_fk_entry_cause & 0x7Cu, 0u);
    EXPECT_EQ(g_fk_entry_cause & PSX_CAUSE_IP2, PSX_CAUSE_IP2);
    EXPECT_EQ(g_fk_entry_epc, kResume);
    EXPECT_EQ(g_fk_entry_k0, FK_HANDLER); // as the vector's LUI/ADDIU leave it
    EXPECT_EQ(g_fk_entry_istat & 1u, 1u);

    EXPECT_EQ(sr(), kEpcSr);
    EXPECT_EQ(cpu_.gpr[2], 0x1234u);
    EXPECT_EQ(cpu_.gpr[1], 0u);
    EXPECT_EQ(cpu_.pc, kResume);
    EXPECT_EQ(i_stat, 0u);
    EXPECT_EQ(cpu_.cop0[PSX_COP0_CAUSE] & PSX_CAUSE_IP2, 0u);
    EXPECT_EQ(in_exception, 0);
    EXPECT_EQ(exception_nest_depth, 0);
    EXPECT_EQ(g_vblank_deliver_count, 1u);

    // The log keeps v0 both as the handler left it and as it was before entry, so a write-back can
    // be told from a handler that never touched it.
    const PsxIrqCtxEntry& e = g_irqctx_ring[0];
    EXPECT_EQ(g_irqctx_seq, 1u);
    EXPECT_EQ(e.epc, kResume);
    EXPECT_EQ(e.exit_pc, kResume);
    EXPECT_EQ(e.escape_reason, (uint32_t)PSX_EXC_ESCAPE_RFE);
    EXPECT_EQ(e.restored, 1u);
    EXPECT_EQ(e.v0_exit, FK_CLOBBER);
    EXPECT_EQ(e.v0_entry, 0x1234u);
}

TEST_F(Exceptions, BootVectorIsUsedWhileBevIsSet)
{
    static int s_boot_handler_runs;
    s_boot_handler_runs = 0;
    // The R3000 vector while BEV is set. A handler registered here has to do both jobs itself:
    // clear I_STAT, so that the interrupt is not still pending on return, and leave through RFE to
    // the EPC.
    fake_kernel_register(0xBFC00180u, [](CPUState* cpu) {
        s_boot_handler_runs++;
        cpu->write_word(0x1F801070u, 0);
        fake_kernel_leave_with_rfe(cpu, cpu->cop0[PSX_COP0_EPC]);
    });
    cpu_.cop0[PSX_COP0_SR] = PSX_SR_BEV | kEpcSr;
    psx_irq_raise(PSX_IRQ_VBLANK, 0);
    psx_check_interrupts_at(&cpu_, kResume);
    EXPECT_EQ(s_boot_handler_runs, 1);
    EXPECT_EQ(g_fk_irq_count, 0u);
    EXPECT_EQ(sr(), PSX_SR_BEV | kEpcSr);
}

TEST_F(Exceptions, WithoutAResumePcTheSentinelIsTheEpcAndRegistersComeBack)
{
    // A nonzero word is planted so that the 0 read back later shows that taking the interrupt
    // cleared the sentinel.
    psx_write_word(PSX_RESUME_SENTINEL, 0x12345678u);
    psx_irq_raise(PSX_IRQ_VBLANK, 0);
    psx_check_interrupts(&cpu_);
    ASSERT_EQ(g_fk_irq_count, 1u);
    EXPECT_EQ(g_fk_entry_epc, PSX_RESUME_SENTINEL);
    EXPECT_EQ(psx_read_word(PSX_RESUME_SENTINEL), 0u);
    EXPECT_EQ(g_irqctx_ring[0].escape_reason, (uint32_t)PSX_EXC_ESCAPE_NO_RESUME);
    EXPECT_EQ(g_irqctx_ring[0].restored, 1u);
    EXPECT_EQ(cpu_.gpr[2], 0x1234u);
    EXPECT_EQ(cpu_.pc, 0u);
    EXPECT_EQ(sr(), kEpcSr);
}

// raised, mask and ack hold one bit per interrupt line: what is raised, what I_MASK lets through
// and what the handler acknowledges. cooldown is the number of cycles that must then be left
// before another delivery.
struct CooldownCase {
    const char* name;
    uint32_t raised;
    uint32_t mask;
    uint32_t ack;
    uint64_t cooldown;
};

void PrintTo(const CooldownCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class Cooldown : public Exceptions, public ::testing::WithParamInterface<CooldownCase> {};

TEST_P(Cooldown, FollowsWhatTheHandlerAcknowledged)
{
    const CooldownCase& c = GetParam();
    i_mask = c.mask;
    for (uint32_t line = 0; line < 11; ++line)
        if (c.raised & (1u << line))
            psx_irq_raise(line, 0);
    g_fk_ack_mask = c.ack;
    psx_check_interrupts_at(&cpu_, kResume);
    ASSERT_EQ(g_fk_irq_count, 1u);
    EXPECT_EQ(cooldown_left(), c.cooldown);
    if (c.cooldown == 0)
        return;
    // Stops one cycle short: with 0x2000 = 8192, the check after 8191 cycles is refused and the
    // one after 8192 delivers the line that is still pending.
    psx_advance_cycles((uint32_t)c.cooldown - 1);
    psx_check_interrupts_at(&cpu_, kResume);
    EXPECT_EQ(g_fk_irq_count, 1u);
    psx_advance_cycles(1);
    psx_check_interrupts_at(&cpu_, kResume);
    EXPECT_EQ(g_fk_irq_count, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Cooldown,
    ::testing::Values(CooldownCase{"NothingAcknowledged", 0x1u, 0x1u, 0u, 0x2000u},
                      CooldownCase{"OtherLineStillPending", 0x9u, 0x9u, 0x1u, 0x80u},
                      CooldownCase{"SioAcknowledged", 0x80u, 0x80u, 0x80u, 0u}),
    [](const ::testing::TestParamInfo<CooldownCase>& info) { return std::string(info.param.name); });

TEST_F(Exceptions, NestedDeliveryNeedsInterruptsEnabledAgainInsideTheHandler)
{
    i_mask = 0x9u;
    psx_irq_raise(PSX_IRQ_VBLANK, 0);
    g_fk_ack_mask = 1u;
    g_fk_irq_hook = [](CPUState* cpu) {
        // Removed first, because the nested delivery enters the same handler and would run the
        // hook again.
        g_fk_irq_hook = nullptr;
        psx_irq_raise(PSX_IRQ_DMA, 0);
        psx_check_interrupts_at(cpu, FK_HANDLER + 0x20u); // IEc is clear
        EXPECT_EQ(exception_reentry_blocks, 1u);
        EXPECT_EQ(g_fk_irq_count, 1u);
        // A re-entrant handler keeps its own EPC across the nested one.
        uint32_t epc = cpu->cop0[PSX_COP0_EPC];
        // The outer handler was set to acknowledge vblank alone; the nested one must also clear
        // DMA, or it would stay pending.
        g_fk_ack_mask = 0xFFFFFFFFu;
        // Entry cleared the enable bit. Setting it by hand is what lets the next check point
        // through.
        cpu->cop0[PSX_COP0_SR] |= 1u;
        psx_check_interrupts_at(cpu, FK_HANDLER + 0x24u);
        cpu->cop0[PSX_COP0_EPC] = epc;
        EXPECT_EQ(g_fk_irq_count, 2u);
        EXPECT_EQ(g_fk_entry_epc, FK_HANDLER + 0x24u);
        EXPECT_EQ(exception_nest_depth, 1);
        EXPECT_EQ(in_exception, 1);
    };
    psx_check_interrupts_at(&cpu_, kResume);
    EXPECT_EQ(g_fk_irq_count, 2u);
    EXPECT_EQ(exception_entries_total, 2u);
    EXPECT_EQ(in_exception, 0);
    EXPECT_EQ(exception_nest_depth, 0);
    EXPECT_EQ(cpu_.pc, kResume);
    EXPECT_EQ(i_stat, 0u);
}

TEST_F(Exceptions, SoftwareInterruptIsDeliveredWithNothingPending)
{
    i_mask = 0;
    // Enables interrupts and software interrupt 0; the same bit 8 in Cause requests it. With
    // I_MASK at 0 no hardware line can be the reason for the delivery.
    cpu_.cop0[PSX_COP0_SR] = 0x00000101u;
    cpu_.cop0[PSX_COP0_CAUSE] = 0x00000100u;
    psx_check_interrupts_at(&cpu_, kResume);
    ASSERT_EQ(g_fk_irq_count, 1u);
    EXPECT_EQ(g_fk_entry_cause & 0x100u, 0x100u);
    EXPECT_EQ(sr(), 0x00000101u);
}

TEST_F(Exceptions, VblankDueInsideTheHandlerComesWithTheNextService)
{
    psx_irq_raise(PSX_IRQ_VBLANK, 0);
    // Carries the clock past a whole vblank period inside the handler. The raise is held back and
    // service is due one cycle later, so the single cycle advanced below brings it.
    g_fk_irq_hook = [](CPUState*) { psx_advance_cycles(PSX_VBLANK_PERIOD_NTSC + 100); };
    psx_check_interrupts_at(&cpu_, kResume);
    EXPECT_EQ(g_vblank_raise_count, 0u);
    EXPECT_EQ(psx_next_service_cycle, psx_cycle_count + 1);
    psx_advance_cycles(1);
    EXPECT_EQ(g_vblank_raise_count, 1u);
    EXPECT_EQ(i_stat & 1u, 1u);
}

TEST_F(Exceptions, DispatchEntryChecksOncePerCycleAndPc)
{
    psx_irq_raise(PSX_IRQ_VBLANK, 0);
    post_exception_cooldown_until = psx_get_cycle_count() + 1000; // pending, but refused
    psx_check_interrupts_dispatch_entry(&cpu_, kResume);
    EXPECT_EQ(psx_interrupt_total_checks(), 1u);
    // The same address through the uncached segment, 0xA0010040, counts as already checked. The
    // test does not advance the clock, so the third call is counted only for its different pc.
    EXPECT_TRUE(psx_interrupts_checked_at_current_cycle(kResume | 0xA0000000u));
    psx_check_interrupts_dispatch_entry(&cpu_, kResume);
    EXPECT_EQ(psx_interrupt_total_checks(), 1u);
    psx_check_interrupts_dispatch_entry(&cpu_, kResume + 4);
    EXPECT_EQ(psx_interrupt_total_checks(), 2u);
    EXPECT_EQ(g_fk_irq_count, 0u);
}

TEST_F(Exceptions, DisabledInterruptsTakeTheFastPath)
{
    psx_irq_raise(PSX_IRQ_VBLANK, 0);
    // The line stays unmasked but the enable bit is clear. The check leaves early: the fast
    // counter goes up and the total stays 0.
    cpu_.cop0[PSX_COP0_SR] = 0x00000400u;
    psx_check_interrupts_at(&cpu_, kResume);
    uint64_t fast_sr = 0, total = 0;
    psx_interrupt_check_path_diag(nullptr, &fast_sr, nullptr, &total, nullptr, nullptr);
    EXPECT_EQ(fast_sr, 1u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(g_fk_irq_count, 0u);
    EXPECT_FALSE(psx_interrupt_delivery_needed(&cpu_));
    cpu_.cop0[PSX_COP0_SR] = kEpcSr;
    EXPECT_TRUE(psx_interrupt_delivery_needed(&cpu_));
}

TEST_F(Exceptions, HandlerEndingAtTheSentinelEscapesAndRestores)
{
    psx_irq_raise(PSX_IRQ_VBLANK, 0);
    g_fk_exit_mode = FK_EXIT_SENTINEL;
    psx_check_interrupts_at(&cpu_, kResume);
    ASSERT_EQ(g_fk_irq_count, 1u);
    EXPECT_EQ(in_exception, 0);
    // No RFE ran: the check point pops the mode stack itself.
    EXPECT_EQ(sr(), kEpcSr);
    // Reason 0 and an exit pc of 0 elsewhere than the EPC: no write-back.
    EXPECT_EQ(g_irqctx_ring[0].restored, 0u);
    EXPECT_EQ(cpu_.gpr[2], FK_CLOBBER);
}

TEST_F(Exceptions, ChangeThreadInsideTheHandlerEscapesWithoutSwitching)
{
    // Thread 0 is made current and thread 1 is the target of the switch. The current-thread
    // pointer is read at the end to show it still names thread 0.
    fake_kernel_thread_init(&cpu_, 0, PSX_TCB_IN_USE, kResume, 0, 0, 0x404u);
    fake_kernel_thread_init(&cpu_, 1, PSX_TCB_IN_USE, 0x80020000u, 0, 0, 0x404u);
    fake_kernel_set_current(&cpu_, fake_kernel_tcb(0));
    psx_irq_raise(PSX_IRQ_VBLANK, 0);
    g_fk_irq_hook = [](CPUState* cpu) {
        // Call 3 is ChangeThread. It escapes from the handler and does not come back, so the next
        // line runs only on failure.
        fake_kernel_syscall(cpu, FK_HANDLER + 0x30u, 3, fake_kernel_tcb(1));
        ADD_FAILURE() << "the system call should have left the handler";
    };
    psx_check_interrupts_at(&cpu_, kResume);
    EXPECT_EQ(g_irqctx_ring[0].escape_reason, (uint32_t)PSX_EXC_ESCAPE_SYSCALL);
    EXPECT_EQ(g_irqctx_ring[0].restored, 1u);
    EXPECT_EQ(cpu_.pc, kResume);
    EXPECT_EQ(cpu_.gpr[2], 0x1234u);
    EXPECT_EQ(psx_read_word(FK_PCB), fake_kernel_tcb(0));
    EXPECT_EQ(in_exception, 0);
}

struct WriteBackCase {
    const char* rule; // PSX_SAME_THREAD_RESTORE
    bool same_thread;
    uint32_t restored;
};

void PrintTo(const WriteBackCase& c, std::ostream* os)
{
    *os << "rule " << c.rule << (c.same_thread ? " same thread" : " other thread");
}

class WriteBack : public Exceptions, public ::testing::WithParamInterface<WriteBackCase> {};

// The handler returns at the EPC without an RFE (escape reason 0).
TEST_P(WriteBack, RuleDecidesWhetherAPlainReturnRestoresRegisters)
{
    const WriteBackCase& c = GetParam();
    setenv("PSX_SAME_THREAD_RESTORE", c.rule, 1);
    if (c.same_thread) {
        fake_kernel_thread_init(&cpu_, 0, PSX_TCB_IN_USE, kResume, 0, 0, 0x404u);
        fake_kernel_set_current(&cpu_, fake_kernel_tcb(0));
    }
    g_fk_exit_mode = FK_EXIT_PLAIN;
    psx_irq_raise(PSX_IRQ_VBLANK, 0);
    psx_check_interrupts_at(&cpu_, kResume);
    EXPECT_EQ(g_irqctx_ring[0].escape_reason, 0u);
    EXPECT_EQ(g_irqctx_ring[0].restored, c.restored);
    EXPECT_EQ(cpu_.gpr[2], c.restored ? 0x1234u : FK_CLOBBER);
    EXPECT_EQ(sr(), kEpcSr); // popped by the check point, no RFE ran
}

// Rules -1, 1 and an unreadable value restore even with no thread set up; 2 restores only for the
// same thread; 0 and 3 do not restore even then.
INSTANTIATE_TEST_SUITE_P(Rules, WriteBack,
                         ::testing::Values(WriteBackCase{"-1", false, 1u}, WriteBackCase{"1", false, 1u},
                                           WriteBackCase{"2", false, 0u}, WriteBackCase{"2", true, 1u},
                                           WriteBackCase{"0", true, 0u}, WriteBackCase{"3", true, 0u},
                                           WriteBackCase{"junk", false, 1u}), kvtest::CaseName());

TEST_F(Exceptions, RfeOutsideAHandlerIsNotAnEscape)
{
    // No handler is active, so the escape must not be armed and the three calls below have to
    // return normally. Reaching SUCCEED is the proof.
    psx_rfe_mark_escape();
    EXPECT_EQ(g_rfe_escape_pending, 0);
    cpu_.pc = kResume;
    psx_rfe_escape_check(&cpu_);
    psx_exception_longjmp();
    psx_restore_state_escape();
    SUCCEED();
}

} // namespace

namespace {

int s_presents;
bool s_present_in_exception;
// Runs as the GPU's vblank callback and notes whether the machine was inside an exception at that
// moment.
void count_present()
{
    s_presents++;
    s_present_in_exception = in_exception != 0;
}

} // namespace

// A present the GPU deferred at a vblank is owed at the next check point
// that finds an interrupt to take: it runs there, outside the handler.
TEST_F(Exceptions, CheckPointFlushesDeferredPresents)
{
    s_presents = 0;
    s_present_in_exception = false;
    // Drops a present left over from earlier, so the one armed below accounts for the count of 1.
    gpu_vblank_clear_deferred_present();
    gpu_set_vblank_callback(count_present);
    gpu_vblank_arm_deferred_present();
    psx_irq_raise(PSX_IRQ_VBLANK, 0);
    psx_check_interrupts_at(&cpu_, kResume);
    gpu_set_vblank_callback(nullptr);
    EXPECT_EQ(g_fk_irq_count, 1u);
    EXPECT_EQ(s_presents, 1);
    EXPECT_FALSE(s_present_in_exception);
    psx_check_interrupts_at(&cpu_, kResume);
    EXPECT_EQ(s_presents, 1); // owed once, presented once
}
