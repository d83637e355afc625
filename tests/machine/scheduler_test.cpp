// The run loop and the guest thread switch in both scheduler modes, with
// guest threads of the fake kernel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_kernel.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/scheduler.h"
#include "test_files.h"
#include "case_names.h"

namespace {

// Registers small host functions as guest code at fixed addresses, lets them make fake-kernel
// system calls, and checks where the scheduler takes control next. The functions log numbers, and
// their order shows the path; numbers in the nineties mark a failed check or a point that must not
// be reached. In HLE mode a switch abandons the native frame and the old thread continues through
// the function registered at its return address, while in fiber mode the call comes back inside
// the same frame. Fatal cases run in a child process and leave their message in a crash file.
constexpr uint32_t kBoot = 0xBFC00000u;
constexpr uint32_t kThreadEntry = 0x80020000u;
constexpr uint32_t kResumeA = 0x80010100u;

// Guest code must not hold objects with destructors: the scheduler
// long-jumps across it. A plain array logs the order of events.
int g_log[64];
int g_log_n;
// Events past the 64th are dropped, so a runaway loop cannot write outside the array.
void log_event(int v)
{
    if (g_log_n < 64)
        g_log[g_log_n++] = v;
}
// Builds a std::string, so it belongs in the test body after the run and not in guest code.
std::string log_text()
{
    std::string s;
    for (int i = 0; i < g_log_n; ++i)
        s += std::to_string(g_log[i]) + (i + 1 < g_log_n ? "," : "");
    return s;
}

// The statement must end the child process with code 1. The directory is entered inside the child,
// so the parent keeps its own working directory and its machine state, and reads the crash file
// afterwards.
#define EXPECT_CRASH(dir, stmt) \
    EXPECT_EXIT({ fake_kernel_enter_dir((dir).c_str()); stmt; }, ::testing::ExitedWithCode(1), "")

class Scheduler : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(fake_kernel_machine_start(&cpu_), 0);
        g_log_n = 0;
        dir_ = kvtest::make_temp_dir("sched");
    }
    void TearDown() override { kvtest::remove_tree(dir_); }
    std::string crash() { return kvtest::read_file(dir_ + "/psx_crash.txt"); }
    // Selects fiber mode through the environment, so tests call it before they start the run loop.
    void use_fibers() { setenv("PSX_HLE_SCHEDULER", "0", 1); }
    CPUState cpu_;
    std::string dir_;
};

// No thread is current after machine start, so the loop begins at the reset vector. When the boot
// function returns without asking for anything else, the run ends with STOP.
TEST_F(Scheduler, BootsAtTheResetVectorWithoutACurrentThread)
{
    fake_kernel_register(kBoot, [](CPUState* cpu) { log_event((int)(cpu->pc == kBoot)); });
    EXPECT_EQ(psx_scheduler_run(&cpu_), PSX_SCHED_ESCAPE_STOP);
    EXPECT_EQ(log_text(), "1");
    EXPECT_EQ(g_in_scheduler_run, 0);
}

TEST_F(Scheduler, HleSwitchRunsTheNewThreadThenResumesTheOldAtItsReturnAddress)
{
    fake_kernel_register(kBoot, [](CPUState* cpu) {
        log_event(1);
        // Thread 0 can start with resume address 0, because the switch below saves its real one
        // from the return address register.
        fake_kernel_thread_init(cpu, 0, PSX_TCB_IN_USE, 0, 0x801FFF00u, 0, 0x404u);
        fake_kernel_thread_init(cpu, 1, PSX_TCB_IN_USE, kThreadEntry, 0x801FE000u, 0x1111u, 0x404u);
        fake_kernel_set_current(cpu, fake_kernel_tcb(0));
        cpu->gpr[16] = 0x5050u;
        cpu->gpr[31] = kResumeA;
        // Control does not come back here in this mode. Thread 0 later continues in the function
        // at kResumeA with its registers reloaded, which the 0x5050 in r16 confirms.
        fake_kernel_syscall(cpu, kBoot + 0x10u, 3, fake_kernel_tcb(1));
        log_event(99);
    });
    fake_kernel_register(kThreadEntry, [](CPUState* cpu) {
        log_event(cpu->gpr[16] == 0x1111u && cpu->gpr[29] == 0x801FE000u ? 2 : 98);
        // Restoring the thread pops the interrupt mode stack by two bits: the low bits 0x04 saved
        // in the TCB become 0x01.
        EXPECT_EQ(cpu->cop0[PSX_COP0_SR] & 0x3Fu, 0x1u);
    });
    fake_kernel_register(kResumeA, [](CPUState* cpu) { log_event(cpu->gpr[16] == 0x5050u ? 3 : 97); });
    EXPECT_EQ(psx_scheduler_run(&cpu_), PSX_SCHED_ESCAPE_STOP);
    EXPECT_EQ(log_text(), "1,2,3");
    EXPECT_EQ(psx_sched_current_tcb(&cpu_), fake_kernel_tcb(0));
    EXPECT_EQ(g_sched_escape_seq, 2u);
    EXPECT_EQ(g_sched_escape_ring[0].tcb_a, fake_kernel_tcb(0));
    EXPECT_EQ(g_sched_escape_ring[0].tcb_b, fake_kernel_tcb(1));
}

// Control goes from boot (1) to the thread (2), back into the boot frame (3), into the thread's
// frame (4), and returns to boot when the thread function ends (5).
TEST_F(Scheduler, FiberSwitchKeepsEachThreadsNativeFrameAlive)
{
    use_fibers();
    fake_kernel_register(kBoot, [](CPUState* cpu) {
        log_event(1);
        fake_kernel_thread_init(cpu, 0, PSX_TCB_IN_USE, 0, 0x801FFF00u, 0, 0x404u);
        fake_kernel_thread_init(cpu, 1, PSX_TCB_IN_USE, kThreadEntry, 0x801FE000u, 0, 0x404u);
        fake_kernel_set_current(cpu, fake_kernel_tcb(0));
        // Back in the same frame, the call reports 0 and pc is 0: there is no address to dispatch,
        // and g_pc0_reason tells this apart from other causes of a zero pc.
        EXPECT_EQ(fake_kernel_syscall(cpu, kBoot + 0x10u, 3, fake_kernel_tcb(1)), 0u);
        EXPECT_EQ(cpu->pc, 0u);
        EXPECT_EQ(g_pc0_reason, (uint32_t)PSX_PC0_FIBER_SWITCH_BACK);
        log_event(3);
        fake_kernel_syscall(cpu, kBoot + 0x20u, 3, fake_kernel_tcb(1));
        log_event(5);
        EXPECT_EQ(psx_sched_current_tcb(cpu), fake_kernel_tcb(0));
    });
    fake_kernel_register(kThreadEntry, [](CPUState* cpu) {
        // The local has to survive on the fiber's own stack while thread 0 runs. volatile forces a
        // real read afterwards instead of a folded constant.
        volatile int alive = 42;
        log_event(2);
        fake_kernel_syscall(cpu, kThreadEntry + 0x10u, 3, fake_kernel_tcb(0));
        log_event(alive == 42 ? 4 : 96);
    });
    EXPECT_EQ(psx_scheduler_run(&cpu_), PSX_SCHED_ESCAPE_STOP);
    EXPECT_EQ(log_text(), "1,2,3,4,5");
}

class SchedulerModes : public Scheduler, public ::testing::WithParamInterface<const char*> {};

// Switching to oneself saves and restores nothing: the context ring does not advance and the TCB
// keeps its marker address 0x80011111. A result of 0 tells the caller to carry on after the call.
TEST_P(SchedulerModes, SwitchToTheRunningThreadContinuesAfterTheCall)
{
    setenv("PSX_HLE_SCHEDULER", GetParam(), 1);
    fake_kernel_thread_init(&cpu_, 0, PSX_TCB_IN_USE, 0x80011111u, 0, 0, 0x404u);
    fake_kernel_set_current(&cpu_, fake_kernel_tcb(0));
    uint64_t saves = g_thread_ctx_ring_seq;
    EXPECT_EQ(fake_kernel_syscall(&cpu_, 0x80010000u, 3, fake_kernel_tcb(0)), 0u);
    EXPECT_EQ(cpu_.pc, 0u);
    EXPECT_EQ(g_pc0_reason, (uint32_t)PSX_PC0_THREAD_SWITCH_SELF);
    EXPECT_EQ(g_thread_ctx_ring_seq, saves);
    EXPECT_EQ(cpu_.read_word(fake_kernel_tcb(0) + PSX_TCB_OFF_PC), 0x80011111u);
}

TEST_P(SchedulerModes, SwitchToAFreeThreadResumesTheCurrentOneFromItsTcb)
{
    setenv("PSX_HLE_SCHEDULER", GetParam(), 1);
    bool fibers = std::string(GetParam()) == "0";
    fake_kernel_thread_init(&cpu_, 0, PSX_TCB_IN_USE, 0x80012340u, 0x801FF000u, 0x77u, 0x404u);
    fake_kernel_thread_init(&cpu_, 1, PSX_TCB_FREE, kThreadEntry, 0, 0, 0x404u);
    fake_kernel_set_current(&cpu_, fake_kernel_tcb(0));
    // The live registers differ on purpose from those in the TCB (0x33 against 0x77), so the
    // outcome shows which set was used.
    cpu_.gpr[16] = 0x33u;
    cpu_.gpr[31] = 0x80019990u;
    cpu_.cop0[PSX_COP0_SR] = 0x401u;
    // A result of 1 means that pc now holds an address to continue from, unlike the self switch,
    // which returns 0.
    EXPECT_EQ(fake_kernel_syscall(&cpu_, 0x80010000u, 3, fake_kernel_tcb(1)), 1u);
    // The fiber mode saves the running thread (resume pc = ra) before it
    // looks at the new one; the deterministic mode leaves the TCB alone.
    EXPECT_EQ(cpu_.pc, fibers ? 0x80019990u : 0x80012340u);
    EXPECT_EQ(cpu_.gpr[16], fibers ? 0x33u : 0x77u);
    EXPECT_EQ(cpu_.cop0[PSX_COP0_SR] & 0x3Fu, 0x1u);
    EXPECT_EQ(psx_sched_current_tcb(&cpu_), fake_kernel_tcb(0));
}

INSTANTIATE_TEST_SUITE_P(Modes, SchedulerModes, ::testing::Values("1", "0"),
                         [](const auto& i) { return "HleScheduler" + kvtest::CaseName()(i); });

// Thread 0 and threads 1 to 32 make 33, one more than the fiber table holds. The chain runs until
// thread 31 hands over to thread 32, which finds no free place.
TEST_F(Scheduler, ThirtyThirdFiberThreadStopsTheMachine)
{
    use_fibers();
    fake_kernel_register(kBoot, [](CPUState* cpu) {
        fake_kernel_thread_init(cpu, 0, PSX_TCB_IN_USE, 0, 0x801FFF00u, 0, 0x404u);
        for (uint32_t i = 1; i <= 32; ++i)
            fake_kernel_thread_init(cpu, i, PSX_TCB_IN_USE, kThreadEntry, 0x801F0000u, fake_kernel_tcb(i + 1),
                                    0x404u);
        fake_kernel_set_current(cpu, fake_kernel_tcb(0));
        fake_kernel_syscall(cpu, kBoot + 0x10u, 3, fake_kernel_tcb(1));
    });
    // Each thread hands over to the next one (its s0).
    fake_kernel_register(kThreadEntry,
                         [](CPUState* cpu) { fake_kernel_syscall(cpu, kThreadEntry + 4u, 3, cpu->gpr[16]); });
    EXPECT_CRASH(dir_, psx_scheduler_run(&cpu_));
    EXPECT_EQ(crash(), "BIOS thread fiber table full\n");
}

TEST_F(Scheduler, HandlerThreadSwitchIsDeferredToTheNextCheckPoint)
{
    fake_kernel_register(kBoot, [](CPUState* cpu) {
        fake_kernel_thread_init(cpu, 0, PSX_TCB_IN_USE, 0, 0x801FFF00u, 0, 0x404u);
        fake_kernel_thread_init(cpu, 1, PSX_TCB_IN_USE, kThreadEntry, 0x801FE000u, 0, 0x404u);
        fake_kernel_set_current(cpu, fake_kernel_tcb(0));
        g_fk_exit_mode = FK_EXIT_SWITCH;
        g_fk_switch_to = fake_kernel_tcb(1);
        // Bit 0 enables interrupts and bit 10 unmasks the hardware line; the handler would not run
        // without both.
        cpu->cop0[PSX_COP0_SR] = 0x401u;
        i_mask = 1;
        psx_irq_raise(PSX_IRQ_VBLANK, 0);
        // The handler asks for thread 1, but the interrupted code first gets its own state back:
        // thread 0 is still current and pc is the address passed in. The switch is only noted as
        // pending.
        psx_check_interrupts_at(cpu, 0x80010040u);
        log_event(psx_defer_switch_pending() ? 1 : 91);
        log_event(psx_sched_current_tcb(cpu) == fake_kernel_tcb(0) && cpu->pc == 0x80010040u ? 2 : 92);
        // The pending switch happens here and does not return. Thread 0 is therefore saved with
        // this second address, 0x80010080, and not the one where the interrupt was taken.
        psx_check_interrupts_at(cpu, 0x80010080u);
        log_event(93);
    });
    fake_kernel_register(kThreadEntry, [](CPUState*) { log_event(3); });
    EXPECT_EQ(psx_scheduler_run(&cpu_), PSX_SCHED_ESCAPE_STOP);
    EXPECT_EQ(log_text(), "1,2,3");
    EXPECT_EQ(cpu_.read_word(fake_kernel_tcb(0) + PSX_TCB_OFF_PC), 0x80010080u);
    EXPECT_EQ(psx_defer_switch_pending(), 0);
}

// The sentinel marks a return from an exception and is no address a thread could continue at.
// Restoring it stops the machine, with a message naming the TCB and the function that found it.
TEST_F(Scheduler, SentinelResumePcInATcbIsFatal)
{
    fake_kernel_thread_init(&cpu_, 0, PSX_TCB_IN_USE, PSX_RESUME_SENTINEL, 0, 0, 0x404u);
    fake_kernel_set_current(&cpu_, fake_kernel_tcb(0));
    EXPECT_CRASH(dir_, psx_scheduler_run(&cpu_));
    EXPECT_EQ(crash(), "fatal: exception sentinel 0x80000048 persisted in TCB 0x80002000 resume PC "
                       "(restore_context_from_tcb)\n");
}

// A resume address of 0 is only acceptable while a later save will replace it. Here the thread is
// current from the start, so the loop would have to dispatch 0 and stops instead. TCBs are 0xC0
// bytes apart, which puts the third at 0x80002180.
TEST_F(Scheduler, CurrentThreadWithoutResumePcIsFatal)
{
    fake_kernel_thread_init(&cpu_, 2, PSX_TCB_IN_USE, 0, 0, 0, 0x404u);
    fake_kernel_set_current(&cpu_, fake_kernel_tcb(2));
    EXPECT_CRASH(dir_, psx_scheduler_run(&cpu_));
    EXPECT_EQ(crash(), "scheduler: TCB 0x80002180 has non-dispatchable resume PC 0x00000000\n");
}

// The same check guards the saving side, so a bad address is caught before it gets into a TCB.
TEST_F(Scheduler, SavingASentinelResumePcIsFatal)
{
    EXPECT_CRASH(dir_, psx_save_context_to_tcb(&cpu_, fake_kernel_tcb(1), PSX_RESUME_SENTINEL));
    EXPECT_EQ(crash(), "fatal: exception sentinel 0x80000048 persisted in TCB 0x800020C0 resume PC "
                       "(save_context_to_tcb)\n");
}

TEST_F(Scheduler, SaveAndRestoreMoveTheModeStack)
{
    cpu_.cop0[PSX_COP0_SR] = 0x40000401u;
    for (uint32_t r = 1; r < 32; ++r)
        cpu_.gpr[r] = 0x100u + r;
    cpu_.hi = 7;
    cpu_.lo = 8;
    uint32_t t = fake_kernel_tcb(3);
    psx_save_context_to_tcb(&cpu_, t, 0x80015550u);
    // Saving shifts the low mode bits left by two, from 0x01 to 0x04, and leaves the upper bits
    // alone. Restoring reverses it, so a round trip gives the original value.
    EXPECT_EQ(cpu_.read_word(t + PSX_TCB_OFF_SR), 0x40000404u);
    // Register 26 is not carried over: its slot reads 0 although the register held 0x11A, and the
    // restore puts the resume address into it.
    EXPECT_EQ(cpu_.read_word(t + PSX_TCB_OFF_GPR + 4 * 26), 0u);
    CPUState other = cpu_;
    for (uint32_t r = 1; r < 32; ++r)
        other.gpr[r] = 0;
    other.cop0[PSX_COP0_SR] = 0;
    EXPECT_EQ(psx_restore_context_from_tcb(&other, t), 0x80015550u);
    EXPECT_EQ(other.cop0[PSX_COP0_SR], 0x40000401u);
    EXPECT_EQ(other.gpr[26], 0x80015550u);
    EXPECT_EQ(other.gpr[25], 0x119u);
    EXPECT_EQ(other.hi, 7u);
    EXPECT_EQ(g_thread_ctx_ring[1].op, 1u);
}

// The record is 16 bytes: a TCB address in the first four and zeros in the rest. An address of 0
// is valid and means that there is no thread to return to.
TEST_F(Scheduler, SnapshotBytesCarryOnlyAValidReturnThread)
{
    uint8_t buf[16];
    g_sched_return_tcb = fake_kernel_tcb(1);
    psx_scheduler_snapshot_write(buf, 16);
    // Cleared so that the value checked below can only come from the buffer.
    g_sched_return_tcb = 0;
    EXPECT_EQ(psx_scheduler_snapshot_read(buf, 16, &cpu_), 1);
    EXPECT_EQ(psx_scheduler_snapshot_return_tcb(), fake_kernel_tcb(1));

    uint8_t zero[16] = {};
    EXPECT_EQ(psx_scheduler_snapshot_read(zero, 16, &cpu_), 1);
    EXPECT_EQ(psx_scheduler_snapshot_return_tcb(), 0u);

    uint8_t off[16] = {};
    // Lies inside the second TCB but not at its start, so it is refused.
    uint32_t bad = fake_kernel_tcb(1) + 8;
    std::memcpy(off, &bad, 4);
    EXPECT_EQ(psx_scheduler_snapshot_read(off, 16, &cpu_), 0);
    uint8_t pad[16] = {};
    pad[9] = 1;
    EXPECT_EQ(psx_scheduler_snapshot_read(pad, 16, &cpu_), 0);
    // A wrong length and a missing CPU state are refused even though the bytes themselves are
    // acceptable.
    EXPECT_EQ(psx_scheduler_snapshot_read(zero, 12, &cpu_), 0);
    EXPECT_EQ(psx_scheduler_snapshot_read(zero, 16, nullptr), 0);
}

TEST_F(Scheduler, FiberStackDefaultsTo1MiB)
{
    unsetenv("PSX_FIBER_STACK_KB");
    EXPECT_EQ(psx_sched_fiber_stack_kb(), 1024u);
}

TEST_F(Scheduler, SmallFiberStacksAreRaisedTo256KiB)
{
    setenv("PSX_FIBER_STACK_KB", "100", 1);
    EXPECT_EQ(psx_sched_fiber_stack_kb(), 256u);
}

// Entries are keyed by return address and target, so the three equal records share one entry with
// count 3. The query reports the most frequent entry, while the g_bail_first values keep the
// earliest one.
TEST_F(Scheduler, BailLedgerCountsBySiteAndTarget)
{
    psx_bail_record(0x80010000u, 0x801FFF00u, 0x1234u, 0x801FFE00u);
    for (int i = 0; i < 3; ++i)
        psx_bail_record(0x80020000u, 0, 0x5678u, 0);
    uint32_t ra = 0, pc = 0, unique = 0;
    uint64_t count = 0;
    psx_bail_ledger_top(&ra, &pc, nullptr, nullptr, &count, &unique);
    EXPECT_EQ(ra, 0x80020000u);
    EXPECT_EQ(pc, 0x5678u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(unique, 2u);
    EXPECT_EQ(g_bail_first_site_ra, 0x80010000u);
    EXPECT_EQ(g_bail_first_guest_sp, 0x801FFE00u);
}

// The trap fires when the return address was a real one before and is now 1. In the first call it
// was 1 already, so nothing latches; the second is the first fall, and the third must not
// overwrite it.
TEST_F(Scheduler, ReturnAddressTripwireLatchesTheFirstFall)
{
    cpu_.gpr[31] = 1;
    cpu_.gpr[29] = 0x801FFF00u;
    EXPECT_EQ(psx_ra_tripwire(&cpu_, 1, 0x80010000u, 7), 1u);
    EXPECT_EQ(g_ra_tw_latched, 0u);
    psx_ra_tripwire(&cpu_, 0x80010020u, 0x80010004u, 8);
    EXPECT_EQ(g_ra_tw_latched, 1u);
    EXPECT_EQ(g_ra_tw_site, 8u);
    EXPECT_EQ(g_ra_tw_prev_ra, 0x80010020u);
    psx_ra_tripwire(&cpu_, 0x80010030u, 0x80010008u, 9);
    EXPECT_EQ(g_ra_tw_site, 8u);
}

TEST_F(Scheduler, LobbyRequestLeavesTheLoopWithItsMode)
{
    fake_kernel_register(kBoot, [](CPUState*) { psx_request_return_to_lobby(); });
    EXPECT_EQ(psx_scheduler_run(&cpu_), PSX_SCHED_ESCAPE_LOBBY);
    EXPECT_EQ(psx_return_to_lobby_requested(), 1);
}

// Asking to resume drops the boot function's frame and starts the loop again at the given address.
// The resumed code sees that address both in pc and as the interrupt resume address.
TEST_F(Scheduler, ResumeAtRestartsTheLoopAtARestoredPc)
{
    fake_kernel_register(kBoot, [](CPUState*) {
        log_event(1);
        psx_scheduler_resume_at(kResumeA);
    });
    fake_kernel_register(kResumeA, [](CPUState* cpu) {
        log_event(cpu->pc == kResumeA && psx_compiled_irq_resume_pc() == kResumeA ? 2 : 92);
    });
    EXPECT_EQ(psx_scheduler_run(&cpu_), PSX_SCHED_ESCAPE_STOP);
    EXPECT_EQ(log_text(), "1,2");
    EXPECT_EQ(psx_scheduler_top_level_resume_active(), 1);
}

} // namespace
