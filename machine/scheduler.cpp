/* The run loop and the guest thread switch. The loop's anchor is the
 * target of every non-local exit of the runtime (thread switches, resumes
 * after a restore, lobby returns), which long-jump across generated code,
 * check points and system calls: nothing here owns a destructor.
 * A jump to the anchor is only ever taken on the stack that armed it; a
 * guest thread on another fiber first switches back to the main fiber,
 * which takes the jump itself. */
#include "machine/scheduler.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "diagnostics/debug_server.h"
#include "diagnostics/traces.h"
#include "host/host_frame.h"
#include "host/netplay.h"
#include "machine/datashard.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/psx_bios_backend.h"
#include "machine/psx_cycles.h"
#include "machine/traps.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/overlay_loader.h"
#include "platform/env.h"
#include "platform/fiber.h"
#include "states/pst_stream.h"
#include "states/savestate.h"

// Nonzero while psx_scheduler_run owns the anchor. Code that wants to jump there tests it first,
// because g_scheduler_jmpbuf is only valid while that call is on the stack.
int32_t g_in_scheduler_run = 0;
jmp_buf g_scheduler_jmpbuf;
// The message a jump carries to the loop: it is filled in before the jump, and resolve_escape
// reads the mode on the next pass to choose where to continue.
PsxSchedEscape g_sched_escape = {0, 0, 0};
// The thread that gave way in the last hle_switch, or 0. When the dispatched code returns, the
// loop goes back to this thread; it is also the one value kept in a scheduler snapshot.
uint32_t g_sched_return_tcb = 0;
// Set only while the loop itself calls savestate_poll. psx_scheduler_snapshot_at refuses to jump
// during that time, so a poll cannot ask for the boundary it is already on.
int32_t g_sched_snapshot_boundary = 0;
int32_t g_sched_top_level_resume = 0;
int32_t g_return_to_lobby_req = 0;
// Both event rings are indexed by a running sequence number masked with PSX_SCHED_RING_SIZE - 1,
// so the size must be a power of two. The newest entry overwrites the oldest.
PsxThreadCtxEvent g_thread_ctx_ring[PSX_SCHED_RING_SIZE];
uint64_t g_thread_ctx_ring_seq = 0;
PsxSchedEscapeEvent g_sched_escape_ring[PSX_SCHED_RING_SIZE];
uint64_t g_sched_escape_seq = 0;

// Details of the first bail since boot. s_bail_any guards them, so later bails reach only the
// ledger.
uint32_t g_bail_first_site_ra = 0;
uint32_t g_bail_first_wild_pc = 0;
uint32_t g_bail_first_site_sp = 0;
uint32_t g_bail_first_guest_sp = 0;
uint32_t g_bail_first_frame = 0;
uint32_t g_bail_first_in_exc = 0;

// Details of the first time psx_ra_tripwire saw the return address become 1; the latch holds them
// until the next boot reset.
uint32_t g_ra_tw_latched = 0;
uint32_t g_ra_tw_site = 0;
uint32_t g_ra_tw_pc = 0;
uint32_t g_ra_tw_prev_ra = 0;
uint32_t g_ra_tw_frame = 0;
uint32_t g_ra_tw_in_exc = 0;
uint32_t g_ra_tw_sp = 0;

// Ties a guest thread, named by its TCB address, to the host fiber whose stack its generated code
// runs on. Used only by fiber_switch and the fiber entry; the run-loop switch keeps no host stack
// per thread.
typedef struct PsxHostThread {
    uint32_t tcb;
    PsxFiber* fiber;
    // Where this thread's fiber goes when its code ends. Rewritten at each switch into the thread,
    // so it names the latest thread to have switched here.
    PsxFiber* return_fiber;
    uint32_t return_tcb;
    CPUState* cpu;
    int32_t in_use;
    // Zero when the fiber is the main one. Only an owned fiber may be destroyed, since the main
    // fiber is the host thread's own stack.
    int32_t owns_fiber;
    // The thread's code has ended or its TCB was freed, so the fiber must not be continued; the
    // next switch to this TCB makes a new one.
    int32_t finished;
} PsxHostThread;

// Stays null until the first fiber_switch converts the host thread. While it is null there is just
// one stack and anchor_longjmp jumps directly.
static PsxFiber* s_main_fiber = nullptr;
static PsxHostThread s_host_threads[PSX_MAX_HOST_THREADS];
static PsxBailEntry s_bail_ledger[PSX_BAIL_LEDGER_SIZE];
static uint32_t s_bail_unique = 0;
static int32_t s_bail_any = 0;
// The mode and the stack size are read from the environment on first use and then cached; -1 means
// not read yet.
static int32_t s_hle_mode = -1;
static int32_t s_hle_default = 1;
static int32_t s_fiber_stack_kb = -1;
/* A jump to the anchor requested on a guest fiber, taken by the main one. */
static int32_t s_anchor_jump_pending = 0;

#define FIBER_STACK_KB_DEFAULT 1024
#define FIBER_STACK_KB_MIN 256
#define FIBER_STACK_KB_MAX 4194304

/* Thread events reported to the debug server. */
enum {
    TEV_SAVE = 1,
    TEV_RESTORE = 2,
    TEV_REQUEST = 3,
    TEV_INVALID_TCB = 4,
    TEV_SWITCH_SELF = 5,
    TEV_OLD_NOT_IN_USE = 6,
    TEV_NEW_NOT_IN_USE = 7,
    TEV_SWITCH = 8,
    TEV_BACK_ON_FIBER = 9,
    TEV_FIBER_ENTRY = 10,
    TEV_FIBER_RETURNED = 11,
    TEV_FIBER_TO_RETURN = 12,
    TEV_FIBER_CODE_DONE = 13,
    TEV_ENTRY = 20,
    TEV_ENTRY_IN_HANDLER = 24,
    TEV_FIBER_CODE_DONE_IN_HANDLER = 26
};

static PSX_NORETURN void sched_fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a static buffer, so the text does not live in this stack frame when trap_crash
// receives it. Messages longer than 255 characters are cut.
static void sched_fatal(const char* fmt, ...)
{
    static char msg[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    trap_crash(msg);
}

/* ---- mode ---- */

int32_t psx_hle_scheduler_enabled(void)
{
    if (s_hle_mode < 0) {
        const char* v = platform_env_get("PSX_HLE_SCHEDULER");
        // Only the first character counts: "0" gives 0, "1" or "yes" gives 1. An unset or empty
        // variable takes s_hle_default.
        s_hle_mode = (v && v[0] != '\0') ? (v[0] != '0') : (s_hle_default != 0);
    }
    return s_hle_mode;
}

void psx_hle_scheduler_set_default(int32_t on)
{
    // Takes effect only before the first call of psx_hle_scheduler_enabled after a boot reset;
    // after that the cached mode stands.
    s_hle_default = on != 0;
}

void psx_scheduler_reset_for_boot(void)
{
    /* Fibers left by an earlier run are suspended with their stacks
     * abandoned, so they can be freed; the main thread's fiber stays. */
    PsxFiber* running = psx_fiber_current();
    for (PsxHostThread& e : s_host_threads) {
        // The running fiber is skipped because freeing it would remove the stack this function is
        // executing on. Entries that merely borrow the main fiber are skipped too.
        if (e.in_use && e.owns_fiber && e.fiber != nullptr && e.fiber != running && e.fiber != s_main_fiber)
            psx_fiber_destroy(e.fiber);
        std::memset(&e, 0, sizeof e);
    }
    std::memset(s_bail_ledger, 0, sizeof s_bail_ledger);
    s_bail_unique = 0;
    s_bail_any = 0;
    // Makes the next use read the environment again. s_hle_default is left alone, so a default set
    // before the reset still applies.
    s_hle_mode = -1;
    s_fiber_stack_kb = -1;
    s_anchor_jump_pending = 0;
    g_sched_escape = PsxSchedEscape{0, 0, 0};
    g_sched_return_tcb = 0;
    g_sched_snapshot_boundary = 0;
    g_sched_top_level_resume = 0;
    g_return_to_lobby_req = 0;
    g_thread_ctx_ring_seq = 0;
    g_sched_escape_seq = 0;
    g_bail_first_site_ra = g_bail_first_wild_pc = g_bail_first_site_sp = 0;
    g_bail_first_guest_sp = g_bail_first_frame = g_bail_first_in_exc = 0;
    g_ra_tw_latched = g_ra_tw_site = g_ra_tw_pc = g_ra_tw_prev_ra = 0;
    g_ra_tw_frame = g_ra_tw_in_exc = g_ra_tw_sp = 0;
}

uint32_t psx_sched_fiber_stack_kb(void)
{
    if (s_fiber_stack_kb < 0) {
        // Clamped while still 64 bits wide, so a huge setting cannot wrap when narrowed. An unset
        // variable gives 1024, a setting of 100 gives 256.
        int64_t kb = platform_env_int("PSX_FIBER_STACK_KB", FIBER_STACK_KB_DEFAULT);
        if (kb < FIBER_STACK_KB_MIN)
            kb = FIBER_STACK_KB_MIN;
        if (kb > FIBER_STACK_KB_MAX)
            kb = FIBER_STACK_KB_MAX;
        s_fiber_stack_kb = (int32_t)kb;
    }
    return (uint32_t)s_fiber_stack_kb;
}

/* ---- guest kernel structures ---- */

int32_t psx_sched_tcb_valid(CPUState* cpu, uint32_t tcb)
{
    uint32_t table = cpu->read_word(PSX_KERNEL_TCB_TABLE);
    uint32_t size = cpu->read_word(PSX_KERNEL_TCB_TABLE_SIZE);
    if (table == 0 || size == 0)
        return 0;
    // Unsigned, so an address below the table wraps to a large offset and fails the size test:
    // table 0x80010000 and tcb 0x8000FF00 give 0xFFFFFF00. The remainder test then rejects
    // addresses inside an entry. Addresses are compared as they stand, so another segment's alias
    // of the same memory does not match.
    uint32_t d = tcb - table;
    return d < size && d % PSX_TCB_SIZE == 0;
}

uint32_t psx_sched_current_tcb(CPUState* cpu)
{
    // The first word of the PCB holds the running thread's TCB address. Before the guest kernel
    // has set up a PCB the result is 0, which callers must expect.
    uint32_t pcb = cpu->read_word(PSX_KERNEL_PCB_PTR);
    return pcb ? cpu->read_word(pcb) : 0;
}

void psx_sched_set_current_tcb(CPUState* cpu, uint32_t tcb)
{
    uint32_t pcb = cpu->read_word(PSX_KERNEL_PCB_PTR);
    if (pcb)
        cpu->write_word(pcb, tcb);
}

int32_t psx_is_dispatchable(uint32_t pc)
{
    // Neither value is guest code: 0 means there is nowhere to go, and the sentinel marks an
    // exception return handled by the host.
    return pc != 0 && pc != PSX_RESUME_SENTINEL;
}

static void ctx_event(CPUState* cpu, uint8_t op, uint32_t tcb, uint32_t resume_pc)
{
    PsxThreadCtxEvent* e = &g_thread_ctx_ring[g_thread_ctx_ring_seq & (PSX_SCHED_RING_SIZE - 1u)];
    e->seq = (uint32_t)g_thread_ctx_ring_seq;
    e->frame = (uint32_t)s_frame_count;
    e->op = op;
    e->tcb = tcb;
    e->resume_pc = resume_pc;
    e->sp = cpu->gpr[29];
    e->ra = cpu->gpr[31];
    e->sr = cpu->cop0[PSX_COP0_SR];
    e->epc = cpu->cop0[PSX_COP0_EPC];
    g_thread_ctx_ring_seq++;
}

static void escape_event(CPUState* cpu, uint32_t a, uint32_t b)
{
    PsxSchedEscapeEvent* e = &g_sched_escape_ring[g_sched_escape_seq & (PSX_SCHED_RING_SIZE - 1u)];
    e->seq = (uint32_t)g_sched_escape_seq;
    e->frame = (uint32_t)s_frame_count;
    e->kind = 1;
    e->tcb_a = a;
    e->tcb_b = b;
    e->zero = 0;
    e->pc = cpu->pc;
    e->ra = cpu->gpr[31];
    e->sp = cpu->gpr[29];
    g_sched_escape_seq++;
}

static PSX_NORETURN void sentinel_fatal(uint32_t tcb, const char* where)
{
    sched_fatal("fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)", PSX_RESUME_SENTINEL, tcb,
                where);
}

void psx_save_context_to_tcb(CPUState* cpu, uint32_t tcb, uint32_t resume_pc)
{
    // Tested before the first write, so a bad resume PC leaves the TCB as it was for the crash
    // report.
    if (resume_pc == PSX_RESUME_SENTINEL)
        sentinel_fatal(tcb, "save_context_to_tcb");
    // Register 0 is constant and has no need to be saved. Register 26 is left out because
    // psx_restore_context_from_tcb loads it with the resume PC instead.
    for (uint32_t n = 1; n < 32; ++n)
        if (n != 26)
            cpu->write_word(tcb + PSX_TCB_OFF_GPR + 4 * n, cpu->gpr[n]);
    uint32_t sr = cpu->cop0[PSX_COP0_SR];
    cpu->write_word(tcb + PSX_TCB_OFF_PC, resume_pc);
    cpu->write_word(tcb + PSX_TCB_OFF_HI, cpu->hi);
    cpu->write_word(tcb + PSX_TCB_OFF_LO, cpu->lo);
    // Stores SR as if an exception had just been taken, with the interrupt-enable and mode bits
    // moved up by one pair. The restore moves them down again: 0x40000401 is stored as 0x40000404
    // and comes back as 0x40000401.
    cpu->write_word(tcb + PSX_TCB_OFF_SR, (sr & ~0x3Fu) | ((sr << 2) & 0x3Cu));
    cpu->write_word(tcb + PSX_TCB_OFF_CAUSE, cpu->cop0[PSX_COP0_CAUSE]);
    ctx_event(cpu, 0, tcb, resume_pc);
    debug_server_log_thread_event(TEV_SAVE, cpu, tcb, 0, resume_pc);
}

void psx_sched_save_context(CPUState* cpu, uint32_t tcb, uint32_t resume_pc)
{
    psx_save_context_to_tcb(cpu, tcb, resume_pc);
}

// Loads the registers but leaves cpu->pc alone: the resume PC is returned and placed in register
// 26, and the caller decides whether to dispatch it. Zero is passed through; only the sentinel is
// fatal.
uint32_t psx_restore_context_from_tcb(CPUState* cpu, uint32_t tcb)
{
    for (uint32_t n = 1; n < 32; ++n)
        if (n != 26)
            cpu->gpr[n] = cpu->read_word(tcb + PSX_TCB_OFF_GPR + 4 * n);
    cpu->hi = cpu->read_word(tcb + PSX_TCB_OFF_HI);
    cpu->lo = cpu->read_word(tcb + PSX_TCB_OFF_LO);
    uint32_t saved = cpu->read_word(tcb + PSX_TCB_OFF_SR);
    cpu->cop0[PSX_COP0_SR] = (saved & ~0x3Fu) | ((saved >> 2) & 0xFu);
    cpu->cop0[PSX_COP0_CAUSE] = cpu->read_word(tcb + PSX_TCB_OFF_CAUSE);
    // Must follow the load of CAUSE, which has just put back the pending bit as it was when the
    // thread was saved.
    psx_irq_refresh_cause_ip2();
    uint32_t resume = cpu->read_word(tcb + PSX_TCB_OFF_PC);
    cpu->gpr[26] = resume;
    if (resume == PSX_RESUME_SENTINEL)
        sentinel_fatal(tcb, "restore_context_from_tcb");
    ctx_event(cpu, 1, tcb, resume);
    debug_server_log_thread_event(TEV_RESTORE, cpu, 0, tcb, resume);
    return resume;
}

/* ---- the anchor ---- */

static PSX_NORETURN void anchor_longjmp(void)
{
    if (s_main_fiber != nullptr && psx_fiber_current() != s_main_fiber) {
        s_anchor_jump_pending = 1;
        // The main fiber is suspended inside fiber_switch and wakes right after its own
        // psx_fiber_switch call, where take_pending_anchor_jump finds the request. The line below
        // runs only if something later switches back to this abandoned fiber.
        psx_fiber_switch(s_main_fiber);
        sched_fatal("scheduler: structured FATAL escape");
    }
    longjmp(g_scheduler_jmpbuf, 1);
}

/* The main fiber comes back here from a thread switch: take a jump to the
 * anchor that a guest fiber asked for. */
static void take_pending_anchor_jump(void)
{
    // Other guest fibers pass through here as well and must leave the request standing for the
    // main fiber. The flag is cleared before the jump, otherwise the next ordinary switch back
    // would jump again.
    if (s_anchor_jump_pending && psx_fiber_current() == s_main_fiber) {
        s_anchor_jump_pending = 0;
        longjmp(g_scheduler_jmpbuf, 1);
    }
}

void psx_sched_escape_switch(uint32_t tcb)
{
    // Outside the run loop this does nothing and returns; inside it does not return, so a caller
    // must be ready for both.
    if (!g_in_scheduler_run)
        return;
    g_sched_escape.mode = PSX_SCHED_ESCAPE_SWITCH;
    g_sched_escape.switch_tcb = tcb;
    g_sched_escape.resume_pc = 0;
    anchor_longjmp();
}

/* A jump out of a service walk or a batched block must leave no stale
 * clock state behind. */
static void anchor_cleanup(void)
{
    overlay_loader_shadow_scheduler_escape_fixup();
    g_sched_snapshot_boundary = 0;
    g_psx_call_bail = 0;
    g_psx_dispatch_depth = 0;
    // If this stayed set, psx_cyc_charge would go on adding cycles but would no longer service the
    // devices when the deadline is reached.
    psx_in_device_service = 0;
    g_call_unit_depth = 0;
    g_cosim_dirty_pump_site = 0;
    g_dirty_safe_resume_pc = 0;
    // The accumulator belongs to a native module and is reached only through this pointer, so it
    // is zeroed before the pointer is dropped. Its cycles and those in the batch are discarded,
    // not charged.
    if (g_psx_cyc_local_acc != nullptr)
        *g_psx_cyc_local_acc = 0;
    g_psx_cyc_local_acc = nullptr;
    g_psx_cyc_bb_defer = 0;
    // With the batch at 0 the next instruction step fails the open-batch test in
    // psx_cyc_step_cycle and goes through psx_cyc_step_charge_slow.
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
}

/* Step 3 of the loop: where to continue after the anchor. Returns 0 with
 * *pc set, or the loop's result. */
static int32_t resolve_escape(CPUState* cpu, uint32_t* pc)
{
    int32_t mode = g_sched_escape.mode;
    if (mode == PSX_SCHED_ESCAPE_STOP || mode == PSX_SCHED_ESCAPE_LOBBY) {
        g_in_scheduler_run = 0;
        return mode;
    }
    if (mode == PSX_SCHED_ESCAPE_FATAL) {
        g_in_scheduler_run = 0;
        sched_fatal("scheduler: structured FATAL escape");
    }
    if (mode == PSX_SCHED_ESCAPE_RESUME && g_sched_escape.resume_pc != 0) {
        // The mode is used up here, so a later pass does not resume at the same place again. A
        // resume request whose PC is 0 does not enter this branch and is treated like a thread
        // switch.
        g_sched_escape.mode = PSX_SCHED_ESCAPE_NONE;
        *pc = g_sched_escape.resume_pc;
        cpu->pc = *pc;
        psx_irq_arm_compiled_resume_pc(*pc);
        return 0;
    }
    // A switch, and a pass with no request, continue with the thread the guest's PCB names.
    // Whoever asks for a switch must therefore update the PCB before jumping.
    uint32_t tcb = psx_sched_current_tcb(cpu);
    g_sched_escape.mode = PSX_SCHED_ESCAPE_NONE;
    // Without a valid current TCB, for example while the table pointer is still 0 early in boot,
    // cpu->pc is used as it stands.
    if (psx_sched_tcb_valid(cpu, tcb)) {
        uint32_t resume = psx_restore_context_from_tcb(cpu, tcb);
        if (!psx_is_dispatchable(resume))
            sched_fatal("scheduler: TCB 0x%08X has non-dispatchable resume PC 0x%08X", tcb, resume);
        cpu->pc = resume;
    }
    *pc = cpu->pc;
    return 0;
}

int32_t psx_scheduler_run(CPUState* cpu)
{
    g_in_scheduler_run = 1;
    g_sched_escape.mode = PSX_SCHED_ESCAPE_NONE;
    for (;;) {
        // Armed again on each pass. The locals below are set after this point and cpu does not
        // change, so no value is relied on across the jump. A pass reached by continue gets 0 here
        // and skips anchor_cleanup.
        if (setjmp(g_scheduler_jmpbuf) != 0)
            anchor_cleanup();
        uint32_t pc = 0;
        int32_t result = resolve_escape(cpu, &pc);
        if (result != 0)
            return result;
        // Here no generated code is on the host stack, so the machine is fully described by guest
        // state and pc. If savestate_poll jumps to the anchor, the flag is cleared by
        // anchor_cleanup instead of below.
        if (pc != 0 && pc != PSX_RESUME_SENTINEL && savestate_pending()) {
            g_sched_snapshot_boundary = 1;
            savestate_poll(cpu, pc);
            g_sched_snapshot_boundary = 0;
        }
        psx_dispatch(cpu, pc);

        // The dispatched code has returned. If thread A had switched to B, B is now done: A
        // becomes current again and the next pass restores it from its TCB. The field is cleared
        // first so that A is resumed this way only once.
        uint32_t back = g_sched_return_tcb;
        if (psx_sched_tcb_valid(cpu, back) && back != psx_sched_current_tcb(cpu)) {
            g_sched_return_tcb = 0;
            psx_sched_set_current_tcb(cpu, back);
            g_sched_escape.mode = PSX_SCHED_ESCAPE_SWITCH;
            escape_event(cpu, back, back);
            continue;
        }
        uint32_t recover = 0;
        // With no thread to go back to, netplay may still supply a PC to resume at; otherwise the
        // run ends with STOP.
        if (psx_netplay_rb_recover_null_pc(cpu, &recover) && recover != 0) {
            g_sched_escape.mode = PSX_SCHED_ESCAPE_RESUME;
            g_sched_escape.resume_pc = recover;
            continue;
        }
        g_sched_escape.mode = PSX_SCHED_ESCAPE_STOP;
        g_in_scheduler_run = 0;
        return PSX_SCHED_ESCAPE_STOP;
    }
}

/* ---- thread switch ---- */

/* The switch is not taken: resume the running thread as its TCB holds it
 * (or return from the exception when there is none). */
static uint32_t switch_fallback(CPUState* cpu)
{
    uint32_t tcb = psx_sched_current_tcb(cpu);
    if (tcb != 0) {
        // Register 26 is loaded like the others here, because the resume address goes to cpu->pc
        // and not into that register.
        for (uint32_t n = 1; n < 32; ++n)
            cpu->gpr[n] = cpu->read_word(tcb + PSX_TCB_OFF_GPR + 4 * n);
        cpu->hi = cpu->read_word(tcb + PSX_TCB_OFF_HI);
        cpu->lo = cpu->read_word(tcb + PSX_TCB_OFF_LO);
        cpu->pc = cpu->read_word(tcb + PSX_TCB_OFF_PC);
        uint32_t saved = cpu->read_word(tcb + PSX_TCB_OFF_SR);
        cpu->cop0[PSX_COP0_SR] = (saved & ~0x3Fu) | ((saved >> 2) & 0xFu);
        // A handler is still active on the host stack, so it has to be left by its own long jump.
        // The reason must be set before the jump.
        if (in_exception) {
            g_exc_escape_reason = PSX_EXC_ESCAPE_SYSCALL;
            g_rfe_escape_pending = 0;
            psx_exception_longjmp();
        }
        return 1;
    }
    uint32_t sr = cpu->cop0[PSX_COP0_SR];
    // Returns from the exception in place: the two lower bit pairs take the values of the pairs
    // above them and the top pair stays. Low bits 0x14 become 0x15, where the restore from a TCB
    // above would give 0x05.
    cpu->cop0[PSX_COP0_SR] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
    cpu->pc = cpu->cop0[PSX_COP0_EPC];
    return 1;
}

static uint32_t parity_reader(void* context, uint32_t address)
{
    return traps_parity_rw((CPUState*)context, address);
}

static uint32_t switch_to_self(CPUState* cpu, uint32_t tcb)
{
    debug_server_log_thread_event(TEV_SWITCH_SELF, cpu, tcb, tcb, cpu->pc);
    // No context is saved or loaded, as the registers already belong to this thread. A zero pc
    // would look like the end of the code, so g_pc0_reason says why it is zero.
    cpu->pc = 0;
    g_pc0_reason = PSX_PC0_THREAD_SWITCH_SELF;
    return 0;
}

/* Both TCBs are valid and differ. */
static uint32_t hle_switch(CPUState* cpu, uint32_t old_tcb, uint32_t new_tcb)
{
    /* Without the run loop there is no anchor to resume the new thread
     * from, so the switch cannot be taken. */
    if (cpu->read_word(new_tcb) != PSX_TCB_IN_USE || !g_in_scheduler_run) {
        debug_server_log_thread_event(TEV_NEW_NOT_IN_USE, cpu, old_tcb, new_tcb, cpu->pc);
        return switch_fallback(cpu);
    }
    // Comes before any change to the TCBs or the escape state, so a bail leaves the thread switch
    // undone.
    if (overlay_loader_shadow_native_thread_switch_bail())
        return 1;
    // The return address is the resume PC, so the old thread later continues as if its call to
    // switch threads had returned. A TCB no longer in use is not written.
    if (cpu->read_word(old_tcb) == PSX_TCB_IN_USE)
        psx_save_context_to_tcb(cpu, old_tcb, cpu->gpr[31]);
    else
        debug_server_log_thread_event(TEV_OLD_NOT_IN_USE, cpu, old_tcb, new_tcb, cpu->pc);
    // Must come before the jump: resolve_escape restores whichever thread the PCB names at that
    // moment.
    psx_sched_set_current_tcb(cpu, new_tcb);
    g_sched_escape.mode = PSX_SCHED_ESCAPE_SWITCH;
    g_sched_escape.switch_tcb = new_tcb;
    g_sched_escape.resume_pc = 0;
    g_sched_return_tcb = old_tcb;
    escape_event(cpu, old_tcb, new_tcb);
    if (parity_trace_is_armed())
        parity_trace_record(3, cpu->pc, cpu->gpr[31], cpu->gpr[29], new_tcb, parity_reader, cpu);
    debug_server_log_thread_event(TEV_SWITCH, cpu, old_tcb, new_tcb, cpu->pc);
    anchor_longjmp();
}

static PsxHostThread* host_thread_find(uint32_t tcb)
{
    for (uint32_t i = 0; i < PSX_MAX_HOST_THREADS; ++i)
        if (s_host_threads[i].in_use && s_host_threads[i].tcb == tcb)
            return &s_host_threads[i];
    return nullptr;
}

// Entries are handed back only by the boot reset; during a run a TCB that comes back reuses its
// own entry. Running out is therefore fatal, and the result is never null.
static PsxHostThread* host_thread_alloc(void)
{
    for (uint32_t i = 0; i < PSX_MAX_HOST_THREADS; ++i) {
        PsxHostThread* e = &s_host_threads[i];
        if (!e->in_use) {
            std::memset(e, 0, sizeof *e);
            e->in_use = 1;
            return e;
        }
    }
    sched_fatal("BIOS thread fiber table full");
}

static void psx_thread_fiber_entry(void* param)
{
    PsxHostThread* e = (PsxHostThread*)param;
    CPUState* cpu = e->cpu;
    debug_server_log_thread_event(TEV_FIBER_ENTRY, cpu, 0, e->tcb, cpu->pc);
    psx_sched_set_current_tcb(cpu, e->tcb);
    uint32_t resume = psx_restore_context_from_tcb(cpu, e->tcb);
    if (resume == PSX_RESUME_SENTINEL)
        sentinel_fatal(e->tcb, "thread_fiber_entry dispatch");
    g_pc0_reason = 0;
    // A resume PC of 0 means there is nothing to run, and the thread counts as finished at once.
    if (resume != 0)
        psx_dispatch(cpu, resume);
    debug_server_log_thread_event(in_exception ? TEV_FIBER_CODE_DONE_IN_HANDLER : TEV_FIBER_CODE_DONE, cpu, e->tcb,
                                  e->return_tcb, cpu->pc);
    debug_server_log_thread_event(TEV_FIBER_RETURNED, cpu, e->tcb, e->return_tcb, cpu->pc);
    // Set before leaving, because this fiber has no more code to run. The next switch to the same
    // TCB sees the flag, frees the fiber and creates another.
    e->finished = 1;
    if (e->return_fiber != nullptr) {
        // The CPU state is shared by the fibers and still holds the finished thread's registers,
        // so the waiting thread's context is loaded before its fiber continues.
        if (psx_sched_tcb_valid(cpu, e->return_tcb)) {
            psx_sched_set_current_tcb(cpu, e->return_tcb);
            psx_restore_context_from_tcb(cpu, e->return_tcb);
        }
        debug_server_log_thread_event(TEV_FIBER_TO_RETURN, cpu, e->tcb, e->return_tcb, cpu->pc);
        psx_fiber_switch(e->return_fiber);
    }
    sched_fatal("BIOS thread fiber returned with no scheduler target");
}

static void give_fresh_fiber(PsxHostThread* e, CPUState* cpu, uint32_t tcb)
{
    e->tcb = tcb;
    e->cpu = cpu;
    e->return_fiber = nullptr;
    e->return_tcb = 0;
    e->owns_fiber = 1;
    e->finished = 0;
    // Overwrites e->fiber, so the caller must already have destroyed an old one. The size is
    // computed in 64 bits because the largest setting, 4194304 KB, is 4294967296 bytes and would
    // wrap to 0 in 32.
    e->fiber = psx_fiber_create((uint64_t)psx_sched_fiber_stack_kb() * 1024u, psx_thread_fiber_entry, e);
    if (e->fiber == nullptr)
        sched_fatal("psx_fiber_create failed for BIOS thread");
}

/* Both TCBs are valid and differ. */
static uint32_t fiber_switch(CPUState* cpu, uint32_t old_tcb, uint32_t new_tcb)
{
    if (overlay_loader_shadow_native_thread_switch_bail())
        return 1;
    if (s_main_fiber == nullptr) {
        s_main_fiber = psx_fiber_convert_thread();
        if (s_main_fiber == nullptr)
            sched_fatal("psx_fiber_convert_thread failed");
    }
    // The thread being left is bound to the fiber running now, whichever that is. The first thread
    // to switch away is thus recorded on the main fiber, without owning it.
    PsxFiber* here = psx_fiber_current();
    PsxHostThread* old_e = host_thread_find(old_tcb);
    if (old_e == nullptr)
        old_e = host_thread_alloc();
    old_e->tcb = old_tcb;
    old_e->fiber = here;
    old_e->cpu = cpu;
    old_e->in_use = 1;
    old_e->owns_fiber = here != s_main_fiber;
    old_e->finished = 0;

    int saved = 0;
    uint32_t old_status = cpu->read_word(old_tcb);
    if (old_status == PSX_TCB_IN_USE) {
        psx_save_context_to_tcb(cpu, old_tcb, cpu->gpr[31]);
        saved = 1;
    } else {
        // A freed TCB means the thread has closed itself. Its fiber is marked finished so that a
        // new thread opened in the same TCB does not continue on the old stack.
        if (old_status == PSX_TCB_FREE)
            old_e->finished = 1;
        debug_server_log_thread_event(TEV_OLD_NOT_IN_USE, cpu, old_tcb, new_tcb, cpu->pc);
    }
    if (cpu->read_word(new_tcb) != PSX_TCB_IN_USE) {
        debug_server_log_thread_event(TEV_NEW_NOT_IN_USE, cpu, old_tcb, new_tcb, cpu->pc);
        // The PCB still names the old thread. If its context was saved above, the fallback reads
        // that same context back and the thread goes on at its return address.
        return switch_fallback(cpu);
    }

    PsxHostThread* new_e = host_thread_find(new_tcb);
    if (new_e == nullptr || new_e->fiber == nullptr || new_e->finished) {
        // The running fiber cannot be freed from its own stack, and the main fiber is kept out by
        // owns_fiber.
        if (new_e != nullptr && new_e->fiber != nullptr && new_e->owns_fiber && new_e->fiber != here)
            psx_fiber_destroy(new_e->fiber);
        if (new_e == nullptr)
            new_e = host_thread_alloc();
        give_fresh_fiber(new_e, cpu, new_tcb);
    }
    new_e->return_fiber = old_e->fiber;
    new_e->return_tcb = old_tcb;
    psx_sched_set_current_tcb(cpu, new_tcb);
    psx_restore_context_from_tcb(cpu, new_tcb);
    debug_server_log_thread_event(TEV_SWITCH, cpu, old_tcb, new_tcb, cpu->pc);
    // Returns only when another fiber switches to this one, perhaps much later and after many
    // other threads have run. Guest registers and globals may have changed by then; only the
    // locals still hold.
    psx_fiber_switch(new_e->fiber);

    /* This thread runs again. */
    take_pending_anchor_jump();
    // Loads this thread's registers over those of the thread that ran last. Without a save the TCB
    // holds no context written by this call, so nothing is loaded from it.
    if (saved && psx_sched_tcb_valid(cpu, old_tcb)) {
        psx_sched_set_current_tcb(cpu, old_tcb);
        psx_restore_context_from_tcb(cpu, old_tcb);
    }
    // An exception's setjmp frame lies on the stack of the fiber that took it, so the jump waits
    // until that fiber runs. The request is cleared first because the jump does not come back.
    if (g_pending_exception_longjmp != 0 && psx_fiber_current() == g_exception_owner_fiber) {
        uint32_t code = g_pending_exception_longjmp;
        g_pending_exception_longjmp = 0;
        overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch, code);
        longjmp(exception_jmpbuf, (int)code);
    }
    debug_server_log_thread_event(TEV_BACK_ON_FIBER, cpu, new_tcb, old_tcb, cpu->pc);
    cpu->pc = 0;
    g_pc0_reason = PSX_PC0_FIBER_SWITCH_BACK;
    return 0;
}

uint32_t psx_sched_change_thread(CPUState* cpu, uint32_t new_tcb)
{
    uint32_t old_tcb = psx_sched_current_tcb(cpu);
    debug_server_log_thread_event(in_exception ? TEV_ENTRY_IN_HANDLER : TEV_ENTRY, cpu, old_tcb, new_tcb, cpu->pc);
    // Inside a handler new_tcb is not used: the fallback loads the thread the PCB names and leaves
    // the handler.
    if (in_exception)
        return switch_fallback(cpu);
    int32_t hle = psx_hle_scheduler_enabled();
    if (!hle)
        ds_note_thread_switch();
    debug_server_log_thread_event(TEV_REQUEST, cpu, old_tcb, new_tcb, cpu->pc);
    // Both addresses are checked before they are compared, so a switch to itself with a bad TCB
    // also ends in the fallback.
    if (!psx_sched_tcb_valid(cpu, old_tcb) || !psx_sched_tcb_valid(cpu, new_tcb)) {
        debug_server_log_thread_event(TEV_INVALID_TCB, cpu, old_tcb, new_tcb, cpu->pc);
        return switch_fallback(cpu);
    }
    if (new_tcb == old_tcb)
        return switch_to_self(cpu, old_tcb);
    return hle ? hle_switch(cpu, old_tcb, new_tcb) : fiber_switch(cpu, old_tcb, new_tcb);
}

/* ---- resumes and snapshots ---- */

void psx_scheduler_resume_at(uint32_t pc)
{
    // The PC is checked before anything is changed. Past the checks this does not return; the
    // guest continues from the loop with an empty host stack.
    if (!psx_is_dispatchable(pc))
        sched_fatal("savestate restore: non-dispatchable resume PC 0x%08X", pc);
    if (!g_in_scheduler_run)
        sched_fatal("scheduler: structured FATAL escape");
    g_sched_escape.resume_pc = pc;
    g_sched_escape.mode = PSX_SCHED_ESCAPE_RESUME;
    g_sched_top_level_resume = 1;
    psx_irq_arm_compiled_resume_pc(pc);
    anchor_longjmp();
}

uint32_t psx_scheduler_snapshot_at(uint32_t pc)
{
    // Returns 0 when no boundary can be made here. Otherwise the call does not return: it unwinds
    // to the loop, which polls the savestate at this pc and then dispatches the same pc again.
    if (!g_in_scheduler_run || g_sched_snapshot_boundary || !psx_is_dispatchable(pc))
        return 0;
    g_sched_escape.resume_pc = pc;
    g_sched_escape.mode = PSX_SCHED_ESCAPE_RESUME;
    psx_irq_arm_compiled_resume_pc(pc);
    anchor_longjmp();
}

int32_t psx_scheduler_snapshot_boundary_active(void) { return g_sched_snapshot_boundary; }
int32_t psx_scheduler_disk_snapshot_ready(void) { return interrupts_scheduler_disk_snapshot_ready(); }
uint32_t psx_scheduler_snapshot_return_tcb(void) { return g_sched_return_tcb; }
int32_t psx_scheduler_top_level_resume_active(void) { return g_sched_top_level_resume; }
void psx_scheduler_top_level_resume_clear(void) { g_sched_top_level_resume = 0; }

void psx_scheduler_snapshot_write(uint8_t* buffer, int32_t size)
{
    if (buffer == nullptr || size != 16)
        return;
    // The layout is four words: the return TCB, then three zero words that the reader insists on.
    pst_put_u32(buffer, g_sched_return_tcb);
    for (int i = 1; i < 4; ++i)
        pst_put_u32(buffer + 4 * i, 0);
}

int32_t psx_scheduler_snapshot_read(const uint8_t* buffer, int32_t size, CPUState* cpu)
{
    if (size != 16 || buffer == nullptr || cpu == nullptr)
        return 0;
    for (int i = 1; i < 4; ++i)
        if (pst_get_u32(buffer + 4 * i) != 0)
            return 0;
    uint32_t tcb = pst_get_u32(buffer);
    // Checked against the TCB table in guest memory, so that memory must already hold the restored
    // state. A refusal at any of these tests leaves the scheduler's own state unchanged.
    if (tcb != 0 && !psx_sched_tcb_valid(cpu, tcb))
        return 0;
    g_sched_return_tcb = tcb;
    g_sched_escape.resume_pc = 0;
    g_sched_escape.mode = PSX_SCHED_ESCAPE_NONE;
    g_sched_top_level_resume = 0;
    return 1;
}

/* ---- lobby ---- */

void psx_request_return_to_lobby(void)
{
    // Set before the loop test, so a request made outside the run loop is still seen by whoever
    // asks later. It stays set until psx_clear_return_to_lobby or a boot reset.
    g_return_to_lobby_req = 1;
    if (!g_in_scheduler_run)
        return;
    g_sched_escape.mode = PSX_SCHED_ESCAPE_LOBBY;
    g_sched_escape.resume_pc = 0;
    anchor_longjmp();
}

int32_t psx_return_to_lobby_requested(void) { return g_return_to_lobby_req; }
void psx_clear_return_to_lobby(void) { g_return_to_lobby_req = 0; }

/* ---- bail ledger and tripwire ---- */

void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp)
{
    uint32_t frame = (uint32_t)s_frame_count;
    if (!s_bail_any) {
        s_bail_any = 1;
        g_bail_first_site_ra = site_ra;
        g_bail_first_wild_pc = wild_pc;
        g_bail_first_site_sp = site_sp;
        g_bail_first_guest_sp = guest_sp;
        g_bail_first_frame = frame;
        g_bail_first_in_exc = in_exception != 0;
    }
    // Start slot for the pair of site and wild pc; the mask needs a power-of-two ledger size. Up
    // to 16 slots are tried, wrapping from the last to slot 0. Entries are not removed during a
    // run, so the first unused slot proves the pair is new.
    uint32_t h = ((site_ra * 0x9E3779B1u) ^ (wild_pc * 0x9E37u)) & (PSX_BAIL_LEDGER_SIZE - 1u);
    for (uint32_t i = 0; i < 16; ++i) {
        PsxBailEntry* e = &s_bail_ledger[(h + i) & (PSX_BAIL_LEDGER_SIZE - 1u)];
        if (!e->used) {
            e->used = 1;
            e->site_ra = site_ra;
            e->wild_pc = wild_pc;
            e->site_sp = site_sp;
            e->guest_sp = guest_sp;
            e->count = 1;
            e->frame = frame;
            s_bail_unique++;
            return;
        }
        if (e->site_ra == site_ra && e->wild_pc == wild_pc) {
            // Only the count grows; the stack pointers and the frame stay those of the pair's
            // first bail.
            e->count++;
            return;
        }
    }
    // All 16 slots hold other pairs. The bail is added to the start slot's count, so the counts
    // still sum to the number of bails, while the new pair itself is not listed.
    s_bail_ledger[h].count++;
}

void psx_bail_ledger_top(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* site_sp, uint32_t* guest_sp,
                         uint64_t* count, uint32_t* unique)
{
    const PsxBailEntry* top = nullptr;
    for (uint32_t i = 0; i < PSX_BAIL_LEDGER_SIZE; ++i) {
        const PsxBailEntry* e = &s_bail_ledger[i];
        // The strict comparison lets the lower slot win a tie. With an empty ledger the outputs
        // are 0, and a caller may pass null for values it does not want.
        if (e->used && (top == nullptr || e->count > top->count))
            top = e;
    }
    if (site_ra)
        *site_ra = top ? top->site_ra : 0;
    if (wild_pc)
        *wild_pc = top ? top->wild_pc : 0;
    if (site_sp)
        *site_sp = top ? top->site_sp : 0;
    if (guest_sp)
        *guest_sp = top ? top->guest_sp : 0;
    if (count)
        *count = top ? top->count : 0;
    if (unique)
        *unique = s_bail_unique;
}

uint32_t psx_ra_tripwire(CPUState* cpu, uint32_t prev_ra, uint32_t pc, uint32_t site)
{
    uint32_t ra = cpu->gpr[31];
    // Fires on the change to 1, not on the value alone: prev_ra 0x80012340 with ra 1 latches,
    // while prev_ra 1 with ra 1 does not.
    if (!g_ra_tw_latched && ra == 1 && prev_ra != 1) {
        g_ra_tw_latched = 1;
        g_ra_tw_site = site;
        g_ra_tw_pc = pc;
        g_ra_tw_prev_ra = prev_ra;
        g_ra_tw_frame = (uint32_t)s_frame_count;
        g_ra_tw_in_exc = in_exception != 0;
        g_ra_tw_sp = cpu->gpr[29];
    }
    return ra;
}
