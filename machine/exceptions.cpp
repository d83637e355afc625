/* Interrupt check points and exception delivery. The handler runs as a
 * nested native call under a setjmp anchor and escapes long-jump across
 * generated code, device service and system calls back to it, so nothing
 * on these paths may own a destructor: plain C only. */
#include "machine/exceptions.h"

#include <cstdio>
#include <cstring>

#include "devices/sio.h"
#include "diagnostics/debug_server.h"
#include "gpu/gpu.h"
#include "host/host_frame.h"
#include "host/netplay.h"
#include "machine/dma.h"
#include "machine/event_ring.h"
#include "machine/idle_skip.h"
#include "machine/interrupts.h"
#include "machine/psx_bios_backend.h"
#include "machine/psx_cycles.h"
#include "machine/scheduler.h"
#include "machine/traps.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/ls_shadow.h"
#include "overlays/overlay_loader.h"
#include "platform/env.h"
#include "platform/fiber.h"
#include "states/savestate.h"

// Decides at check points whether a guest interrupt is delivered and runs the guest handler as a
// nested dispatch. A check folds pending cycles into the clock, then leaves early or reaches
// evaluate(), whose nesting, cooldown and status gates stand before deliver(). deliver() saves the
// interrupted context in an ExcFrame, anchors the handler in run_handler(), then restores the
// globals and decides whether the registers go back. The escape functions jump to that anchor, so
// the jump buffer, owner fiber and pending code are saved and restored together per nesting level.
// A thread change made by the handler happens at once or waits for a later check.
int32_t in_exception = 0;
int32_t exception_nest_depth = 0;
uint32_t g_exception_real_epc = 0;
int32_t g_exc_escape_reason = 0;
int32_t g_rfe_escape_pending = 0;
uint32_t g_pending_exception_longjmp = 0;
// Fiber whose stack holds the current setjmp anchor, null outside a handler. Escapes compare it
// with the running fiber, because a long jump may only go to a frame on the same stack.
PsxFiber* g_exception_owner_fiber = nullptr;
uint64_t g_exc_setjmp_epoch = 0;
jmp_buf exception_jmpbuf;
// Cycle before which evaluate() refuses delivery; 0 means that no cooldown is running.
uint64_t post_exception_cooldown_until = 0;
uint64_t exception_entries_total = 0;
uint64_t exception_reentry_blocks = 0;
uint64_t g_psx_bail_anomaly = 0;
uint64_t g_psx_bail_flattened = 0;

uint64_t g_irq_deliver_count = 0;
uint64_t g_vblank_deliver_count = 0;
uint64_t g_cdrom_deliver_count = 0;
uint64_t g_nestgate_depth = 0;
uint64_t g_nestgate_rfepend = 0;
uint64_t g_nestgate_escreason = 0;
uint64_t g_nestgate_iec = 0;

// Indexed by the sequence number masked with the size minus one, so the size must stay a power of
// two.
PsxIrqCtxEntry g_irqctx_ring[PSX_IRQCTX_RING_SIZE];
uint64_t g_irqctx_seq = 0;

static uint32_t s_compiled_interrupt_resume_pc = 0;
static uint32_t s_last_interrupt_check_pc = 0;
// All ones stands for "no check yet": the clock does not reach it in practice, so
// psx_interrupts_checked_at_current_cycle() cannot match by accident.
static uint64_t s_last_interrupt_check_cycle = ~0ull;
static uint32_t s_defer_switch_from = 0;
static uint32_t s_defer_switch_target = 0;
static int32_t s_defer_switch_pending = 0;
static uint32_t s_fast_maintenance = 0;
static uint64_t total_checks = 0;
// Last gate code seen. It returns to 0 once nothing is pending, so that the same refusal is
// recorded again the next time it occurs.
static int16_t s_last = 0;
static uint32_t s_last_istat = 0;

static uint64_t s_irq_path_entry = 0;
static uint64_t s_irq_path_fast_sr = 0;
static uint64_t s_irq_path_fast_none = 0;
static uint64_t s_irq_path_eval = 0;
static uint64_t s_need_irq = 0;
static uint64_t s_need_defer = 0;
static uint64_t s_skip_none = 0;
static uint64_t s_skip_sr = 0;
static uint64_t s_skip_cooldown = 0;
static uint64_t s_skip_nested = 0;

static int32_t s_clear_resume_latch_env = -1;
static int32_t s_same_thread_restore_env = -1;
static int32_t s_same_thread_restore_read = 0;
static int32_t s_defer_switch_env = -1;

#define SR_IEC 0x1u
#define SR_IM2 0x400u
#define SR_SW_BITS 0x300u
// Masks of the form 2^n - 1: a counter tested against 0x3FFF hits zero once in 16384 checks,
// against 0xFF once in 256.
#define MAINTENANCE_PERIOD_MASK 0x3FFFu
#define CARD_UNSTICK_PERIOD_MASK 0xFFu
#define COOLDOWN_SAME_PENDING 0x2000u
#define COOLDOWN_DEFAULT 0x80u
#define SIO_LINE_BIT 0x80u
#define PHYS_MASK 0x1FFFFFFFu
#define GUEST_WORD_D44 0x80079D44u
#define CDROM_DMA_CHANNEL 3
#define RAM_BYTES 0x200000u
#define PSX_NOINLINE_COLD __attribute__((noinline, cold))

/* Refusal codes of the evaluation, recorded once per change. */
enum {
    // The event ring keeps just the low byte of a refusal, so 0x201 to 0x204 appear there as
    // details 1 to 4. The delivery code is stored in s_last but is not passed to gate_refuse().
    GATE_DELIVER = 0x100,
    GATE_NESTED = 0x201,
    GATE_COOLDOWN = 0x202,
    GATE_IEC_CLEAR = 0x203,
    GATE_NOT_ENABLED = 0x204
};

/* Thread events reported to the debug server. */
enum {
    TEV_HANDLER_SWITCH = 0x1E,
    TEV_HANDLER_SWITCH_DEFERRED = 0x1F,
    TEV_DEFERRED_SWITCH_TAKEN = 0x20,
    TEV_DEFERRED_SWITCH_DROPPED = 0x21
};

/* ---- environment switches ---- */

static int32_t clear_resume_latch_rule(const char* name)
{
    return platform_env_int(name, 1) != 0;
}

static int clear_resume_latch_on(void)
{
    return platform_env_cached(&s_clear_resume_latch_env, "PSX_EXC_CLEAR_RESUME_LATCH",
                               clear_resume_latch_rule);
}

/* -1 selects the default rule; so does anything outside -1..3. */
static int32_t same_thread_restore_value(void)
{
    // A separate flag marks the value as read, because -1 is itself a valid setting here and
    // cannot also mean "not read yet".
    if (!s_same_thread_restore_read) {
        int64_t v = platform_env_int("PSX_SAME_THREAD_RESTORE", -1);
        s_same_thread_restore_env = (v >= -1 && v <= 3) ? (int32_t)v : -1;
        s_same_thread_restore_read = 1;
    }
    return s_same_thread_restore_env;
}

static int defer_switch_on(void)
{
    return platform_env_cached(&s_defer_switch_env, "PSX_DEFER_SWITCH", platform_env_default_on);
}

/* ---- state reset ---- */

void exceptions_reset_state(int32_t kind)
{
    in_exception = 0;
    exception_nest_depth = 0;
    post_exception_cooldown_until = 0;
    s_defer_switch_from = 0;
    s_defer_switch_target = 0;
    s_defer_switch_pending = 0;
    s_compiled_interrupt_resume_pc = 0;
    s_last_interrupt_check_pc = 0;
    // Makes the next dispatch entry run its check even if the restored clock happens to show the
    // cycle of the last one.
    s_last_interrupt_check_cycle = ~0ull;
    g_dirty_safe_resume_pc = 0;
    g_exc_escape_reason = 0;
    g_exception_real_epc = 0;
    g_rfe_escape_pending = 0;
    g_pending_exception_longjmp = 0;
    s_fast_maintenance = 0;
    total_checks = 0;
    if (kind == EXC_RESET_INIT) {
        g_psx_dispatch_depth = 0;
        s_irq_path_entry = 0;
        exception_entries_total = 0;
        /* Power-on also forgets the diagnostics a restore keeps and reads
         * the switches again on first use. */
        s_last = 0;
        s_last_istat = 0;
        s_irq_path_fast_sr = s_irq_path_fast_none = s_irq_path_eval = 0;
        s_need_irq = s_need_defer = 0;
        s_skip_none = s_skip_sr = s_skip_cooldown = s_skip_nested = 0;
        exception_reentry_blocks = 0;
        g_psx_bail_anomaly = 0;
        g_irq_deliver_count = g_vblank_deliver_count = g_cdrom_deliver_count = 0;
        g_nestgate_depth = g_nestgate_rfepend = g_nestgate_escreason = g_nestgate_iec = 0;
        g_irqctx_seq = 0;
        s_clear_resume_latch_env = -1;
        s_same_thread_restore_env = -1;
        s_same_thread_restore_read = 0;
        s_defer_switch_env = -1;
    } else {
        g_ls_suppress_record = 0;
    }
}

/* ---- helpers ---- */

/* Batched and accumulated instruction cycles reach the clock first, so the
 * check sees the true cycle; the devices are serviced only if that reaches
 * the deadline. */
static inline void fold_pending_cycles(void)
{
    uint32_t* acc = g_psx_cyc_local_acc;
    if (PSX_UNLIKELY(acc != nullptr) && *acc != 0) {
        // The count is taken and zeroed before the clock moves, so code reached from the advance
        // does not find the same cycles and add them twice. The batch below follows the same
        // order.
        uint32_t v = *acc;
        *acc = 0;
        psx_advance_cycles(v);
    }
    uint32_t b = g_psx_cyc_batch;
    if (b != 0) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        psx_cyc_charge(b);
    }
}

// A source counts when it is latched in I_STAT, enabled in I_MASK and part of the delivery mask;
// the result keeps the I_STAT bit positions.
static inline uint32_t pending_enabled(void)
{
    return i_stat & i_mask & PSX_IRQ_DELIVERY_MASK;
}

// The address set by the interpreter side takes precedence over the one of compiled code; 0 means
// that neither is known.
static inline uint32_t check_resume_pc(void)
{
    return g_dirty_safe_resume_pc ? g_dirty_safe_resume_pc : s_compiled_interrupt_resume_pc;
}

static void record_last_check(uint32_t pc)
{
    s_last_interrupt_check_pc = pc;
    s_last_interrupt_check_cycle = psx_get_cycle_count();
}

// Follows two pointers in guest memory: the kernel's PCB pointer, then the first word of that
// block, which is the current thread. Returns 0 while the PCB pointer is null, which deliver()
// treats as "no thread".
static uint32_t read_current_thread(CPUState* cpu)
{
    uint32_t pcb = cpu->read_word(PSX_KERNEL_PCB_PTR);
    return pcb ? cpu->read_word(pcb) : 0;
}

static void maintenance_polls(CPUState* cpu, uint32_t pc)
{
    savestate_poll(cpu, pc);
    psx_netplay_poll_snap(cpu, pc);
    psx_selfcheck_poll(cpu, pc);
    psx_rewind_poll(cpu, pc);
    debug_server_poll();
}

static void gate_refuse(int16_t code)
{
    if (code != s_last) {
        s_last = code;
        event_ring_record(EVENT_RING_IRQ_GATE, (uint8_t)(code & 0xFF));
    }
}

static uint32_t debug_pc(void)
{
    return debug_cpu_ptr ? debug_cpu_ptr->pc : 0;
}

/* ---- escapes ---- */

void deferred_exception_longjmp(int32_t code)
{
    // Has to run before the stack is left, since the jump skips the normal exits of everything
    // above the anchor. The epoch tells which anchor the escape goes to.
    overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch, (uint64_t)code);
    PsxFiber* owner = g_exception_owner_fiber;
    if (owner != nullptr && owner != psx_fiber_current()) {
        /* The anchor lives on the owner's stack: that fiber takes the jump
         * itself when it runs again. */
        g_pending_exception_longjmp = (uint32_t)code;
        psx_fiber_switch(owner);
        // Reached only if something switches back to this fiber after its jump was handed to the
        // owner. Running on would continue code that the escape has abandoned.
        trap_crash("exception escape resumed on a fiber that does not own the handler");
    }
    longjmp(exception_jmpbuf, code);
}

// Only notes that the guest executed its return from exception; the jump itself is left to
// psx_rfe_escape_check(). A NO_RESUME reason is kept until then, so a handler that ends without
// that jump is still seen as having had no resume address.
void psx_rfe_mark_escape(void)
{
    if (!in_exception)
        return;
    g_rfe_escape_pending = 1;
    if (g_exc_escape_reason != PSX_EXC_ESCAPE_NO_RESUME)
        g_exc_escape_reason = PSX_EXC_ESCAPE_RFE;
}

// Takes the jump noted by psx_rfe_mark_escape(). It waits while the PC is the sentinel, and does
// nothing on a fiber other than the owner, so the long jump stays on its own stack.
void psx_rfe_escape_check(CPUState* cpu)
{
    if (!g_rfe_escape_pending || !in_exception || cpu->pc == PSX_RESUME_SENTINEL)
        return;
    if (psx_fiber_current() != g_exception_owner_fiber)
        return;
    g_rfe_escape_pending = 0;
    // The change matters to write_back_decision(): NO_RESUME restores the registers in every case,
    // whereas RFE with a sentinel EPC restores them only if the thread is unchanged.
    if (g_exc_escape_reason == PSX_EXC_ESCAPE_NO_RESUME)
        g_exc_escape_reason = PSX_EXC_ESCAPE_RFE;
    overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch, PSX_EXC_JUMP_ESCAPE);
    longjmp(exception_jmpbuf, PSX_EXC_JUMP_ESCAPE);
}

void psx_exception_longjmp(void)
{
    /* Without a handler there is no anchor to return to. */
    if (exception_nest_depth <= 0)
        return;
    debug_server_log_restore_event(2, debug_pc(), 1);
    deferred_exception_longjmp(PSX_EXC_JUMP_ESCAPE);
}

// Unlike psx_exception_longjmp(), this does not end the handler: the redispatch code makes
// run_handler() set a new anchor and continue at the current cpu->pc, with the host frames in
// between dropped.
void psx_restore_state_escape(void)
{
    if (!in_exception || exception_nest_depth <= 0)
        return;
    debug_server_log_restore_event(1, debug_pc(), 2);
    deferred_exception_longjmp(PSX_EXC_JUMP_REDISPATCH);
}

void psx_irq_arm_compiled_resume_pc(uint32_t pc)
{
    // Zero or a misaligned address is ignored and the earlier latches stay, because MIPS
    // instructions lie on four-byte boundaries.
    if (pc != 0 && (pc & 3u) == 0) {
        s_compiled_interrupt_resume_pc = pc;
        s_last_interrupt_check_pc = pc;
    }
}

void psx_irq_clear_resume_latches(void)
{
    s_compiled_interrupt_resume_pc = 0;
    s_last_interrupt_check_pc = 0;
    s_last_interrupt_check_cycle = ~0ull;
}

/* ---- delivery ---- */

/* What the interrupted code needs back when the handler is left. */
typedef struct ExcFrame {
    int32_t saved_in_exception;
    uint32_t saved_istat;
    uint32_t entry_sr;
    uint32_t gpr[32];
    uint32_t hi;
    uint32_t lo;
    uint32_t old_thread;
    // State of an enclosing handler, if there is one. A nested delivery overwrites the globals,
    // and without these copies an escape from the outer handler would jump to a frame that has
    // already returned.
    PsxFiber* prev_owner;
    uint32_t prev_pending_longjmp;
    int32_t prev_interp_active;
    int32_t cleared_safe_pc;
    uint32_t prev_safe_pc;
    int32_t prev_dispatch_depth;
    int32_t prev_exec_phase;
    /* Native module calls running at delivery: an escape back to this
     * anchor skips the bookkeeping of the calls made inside the handler. */
    OverlayNativeMark prev_native;
    jmp_buf prev_jmpbuf;
} ExcFrame;

// Picks the address the guest will see as its return point: the interpreter's latch, then the
// compiled one, then cpu->pc if the scheduler resumes at top level. out_candidate receives the
// choice even when it is rejected, for the diagnostic ring.
static uint32_t choose_epc(CPUState* cpu, uint32_t* out_candidate)
{
    uint32_t cand = g_dirty_safe_resume_pc;
    if (!cand)
        cand = s_compiled_interrupt_resume_pc;
    if (!cand && psx_scheduler_top_level_resume_active())
        cand = cpu->pc;
    *out_candidate = cand;
    // Dropping the segment bits lets one range test serve the mirrors: 0x80010000 and 0xA0010000
    // both give 0x00010000, which lies in RAM. A BIOS ROM address must also be dispatchable, while
    // an aligned RAM address is accepted as it is.
    uint32_t phys = cand & PHYS_MASK;
    int accepted = 0;
    if (cand != 0 && (cand & 3u) == 0) {
        if (phys >= 0x1FC00000u && phys < 0x1FC80000u)
            accepted = psx_is_dispatchable(cand);
        else if (phys < RAM_BYTES)
            accepted = 1;
    }
    if (accepted) {
        g_exc_escape_reason = PSX_EXC_ESCAPE_NONE;
        return cand;
    }
    // With no usable address the EPC becomes the sentinel. The word there is set to 0, a MIPS nop,
    // and the NO_RESUME reason makes the later write-back restore the registers.
    cpu->write_word(PSX_RESUME_SENTINEL, 0);
    g_exc_escape_reason = PSX_EXC_ESCAPE_NO_RESUME;
    return PSX_RESUME_SENTINEL;
}

// With BEV set the vector lies in ROM. Otherwise the handler address is worked out from the first
// two words of the RAM vector, read as a lui and addiu pair: low halves 0x8001 and 0xFFF0 give
// 0x80010000 - 0x10 = 0x8000FFF0.
static uint32_t handler_address(CPUState* cpu, uint32_t entry_sr)
{
    if (entry_sr & PSX_SR_BEV)
        return 0xBFC00180u;
    uint32_t w0 = cpu->read_word(0x80000080u);
    uint32_t w1 = cpu->read_word(0x80000084u);
    uint32_t addr = (w0 << 16) + (uint32_t)(int32_t)(int16_t)(w1 & 0xFFFFu);
    // The skipped pair would have left the address in its target register, so that register is set
    // here. Register 0 is hardwired to zero on MIPS and must not be written.
    uint32_t rt = (w1 >> 16) & 31u;
    if (rt != 0)
        cpu->gpr[rt] = addr;
    return addr;
}

/* The anchor's frame stays live for the whole handler; nothing here is
 * modified between setjmp and a jump except through memory. */
static void run_handler(CPUState* cpu, uint32_t handler, PsxIrqCtxEntry* ring)
{
    // Volatile because it changes between setjmp and the long jump; C leaves the value of an
    // ordinary local undefined after such a jump.
    volatile int redispatch = 0;
    for (;;) {
        int code;
        // The C standard allows setjmp only in a few contexts, such as the controlling expression
        // of a switch. Storing its result directly in a variable is not one of them, hence the
        // detour through code.
        switch (setjmp(exception_jmpbuf)) {
        case 0: code = 0; break;
        case PSX_EXC_JUMP_REDISPATCH: code = PSX_EXC_JUMP_REDISPATCH; break;
        default: code = PSX_EXC_JUMP_ESCAPE; break;
        }
        if (code == 0) {
            psx_dispatch(cpu, redispatch ? cpu->pc : handler);
            return;
        }
        // The jump skipped the exits of the nested dispatch calls, so their depth count would stay
        // too high. Zero is the value deliver() set before the handler started.
        g_psx_dispatch_depth = 0;
        if (code == PSX_EXC_JUMP_REDISPATCH) {
            ring->redispatches++;
            debug_server_log_restore_event(3, cpu->pc, PSX_EXC_JUMP_REDISPATCH);
            redispatch = 1;
            continue;
        }
        debug_server_log_restore_event(4, cpu->pc, PSX_EXC_JUMP_ESCAPE);
        return;
    }
}

// Tells whether the registers saved at entry replace those the handler left. They must not when
// the handler moved to another thread whose context is already loaded, which is why most rules ask
// for the same thread.
static int write_back_decision(uint32_t epc, uint32_t exit_pc, int same, int32_t reason)
{
    int32_t mode = same_thread_restore_value();
    // By default netplay and self-check use rule 3, which looks at the escape and the thread and
    // not at the exit address; otherwise rule 1 applies.
    if (mode == -1)
        mode = (psx_netplay_active() || psx_selfcheck_enabled()) ? 3 : 1;
    // Segment bits are ignored, so an exit at 0x00010000 matches an EPC of 0x80010000.
    int at_epc = ((exit_pc ^ epc) & PHYS_MASK) == 0;
    int sentinel = epc == PSX_RESUME_SENTINEL;
    int escaped = reason == PSX_EXC_ESCAPE_RFE || reason == PSX_EXC_ESCAPE_SYSCALL;
    int sentinel_same = sentinel && same && escaped;
    if (reason == PSX_EXC_ESCAPE_NO_RESUME)
        return 1;
    // Example: the handler exits at the EPC with reason NONE and a changed thread. Rule 1 restores
    // because the addresses match, rule 2 does not because the thread differs, and rule 3 does not
    // because there was no escape.
    switch (mode) {
    case 3: return escaped && same;
    case 2: return (epc != 0 && at_epc && same) || sentinel_same;
    case 0: return sentinel_same;
    default: return (epc != 0 && at_epc) || sentinel_same;
    }
}

static void handler_thread_switch(CPUState* cpu, const ExcFrame* f, uint32_t new_thread, uint32_t epc)
{
    if (overlay_loader_shadow_native_thread_switch_bail())
        return;
    // The switch is put off only when dispatch or call units are still active on the host stack
    // and the EPC is an aligned, dispatchable address outside the first 64 KiB of physical memory.
    // Otherwise it is carried out now.
    if (defer_switch_on() && (epc & 0x1FFF0000u) != 0 && (g_psx_dispatch_depth != 0 || g_call_unit_depth != 0) &&
        (epc & 3u) == 0 && epc != PSX_RESUME_SENTINEL && psx_is_dispatchable(epc)) {
        // Until the switch is made the interrupted thread goes on as if nothing had happened: its
        // registers, status and PC return, and it becomes the current thread again.
        // carry_out_deferred_switch() relies on that last step, as it drops the switch if another
        // thread is current.
        std::memcpy(cpu->gpr, f->gpr, sizeof cpu->gpr);
        cpu->hi = f->hi;
        cpu->lo = f->lo;
        cpu->cop0[PSX_COP0_SR] = f->entry_sr;
        cpu->pc = epc;
        psx_sched_set_current_tcb(cpu, f->old_thread);
        s_defer_switch_from = f->old_thread;
        s_defer_switch_target = new_thread;
        s_defer_switch_pending = 1;
        s_compiled_interrupt_resume_pc = 0;
        debug_server_log_thread_event(TEV_HANDLER_SWITCH_DEFERRED, cpu, f->old_thread, new_thread, epc);
        return;
    }
    debug_server_log_thread_event(TEV_HANDLER_SWITCH, cpu, f->old_thread, new_thread, epc);
    s_compiled_interrupt_resume_pc = 0;
    g_dirty_interp_active = 0;
    psx_sched_escape_switch(new_thread);
}

static void deliver(CPUState* cpu, uint32_t pending)
{
    ExcFrame f;
    s_last = GATE_DELIVER;
    event_ring_record_aux(EVENT_RING_IRQ_DELIVER, 0, check_resume_pc());
    g_irq_deliver_count++;
    // Bits 0 and 2 of I_STAT are the vblank and CD-ROM lines on this machine.
    if (pending & 1u)
        g_vblank_deliver_count++;
    if (pending & 4u)
        g_cdrom_deliver_count++;

    PsxIrqCtxEntry* ring = &g_irqctx_ring[g_irqctx_seq & (PSX_IRQCTX_RING_SIZE - 1u)];
    std::memset(ring, 0, sizeof *ring);
    ring->seq = g_irqctx_seq;
    ring->cycle = psx_get_cycle_count();
    ring->frame = (uint32_t)s_frame_count;
    ring->istat = i_stat;
    ring->imask = i_mask;
    ring->sr = cpu->cop0[PSX_COP0_SR];
    ring->guest_word_d44 = cpu->read_word(GUEST_WORD_D44);
    ring->cdrom_dma_active = g_dma_cur_ch == CDROM_DMA_CHANNEL;
    ring->vblank = pending & 1u;
    ring->dma_depth = (uint32_t)g_dma_exec_depth;
    g_irqctx_seq++;

    ls_note_exception_entry();

    f.saved_in_exception = in_exception;
    f.saved_istat = i_stat;
    in_exception = 1;
    exception_nest_depth++;
    exception_entries_total++;

    // The mask clears bits 2 to 6, the exception code, and code 0 means interrupt. IP2 is then set
    // or cleared to match the hardware line, so a delivery caused by software bits alone leaves it
    // clear.
    uint32_t cause = cpu->cop0[PSX_COP0_CAUSE] & 0xFFFFFF83u;
    if (f.saved_istat & i_mask & PSX_IRQ_DELIVERY_MASK)
        cause |= PSX_CAUSE_IP2;
    else
        cause &= ~PSX_CAUSE_IP2;
    cpu->cop0[PSX_COP0_CAUSE] = cause;
    g_rfe_escape_pending = 0;

    uint32_t sr = cpu->cop0[PSX_COP0_SR];
    f.entry_sr = sr;
    // Pushes the three-level mode and interrupt stack in the low six bits, as the CPU does on an
    // exception: 0x01 becomes 0x04, so interrupts are off and the old enable bit sits one level
    // up.
    cpu->cop0[PSX_COP0_SR] = (sr & ~0x3Fu) | ((sr << 2) & 0x3Cu);

    uint32_t candidate = 0;
    g_exception_real_epc = choose_epc(cpu, &candidate);
    uint32_t epc = g_exception_real_epc;
    cpu->cop0[PSX_COP0_EPC] = epc;
    ring->candidate_pc = candidate;
    ring->epc = epc;
    ring->sp_entry = cpu->gpr[29];
    ring->pump_site = (uint32_t)g_cosim_dirty_pump_site;

    // Must come before handler_address(), which may overwrite a register with the handler address;
    // that value must not end up in the interrupted context.
    std::memcpy(f.gpr, cpu->gpr, sizeof f.gpr);
    f.hi = cpu->hi;
    f.lo = cpu->lo;
    f.old_thread = read_current_thread(cpu);

    uint32_t handler = handler_address(cpu, f.entry_sr);

    f.prev_owner = g_exception_owner_fiber;
    f.prev_pending_longjmp = g_pending_exception_longjmp;
    /* The thread counts as a fiber from here on, so an escape made on
     * another fiber can find its way back to this stack. */
    g_exception_owner_fiber = psx_fiber_convert_thread();
    g_pending_exception_longjmp = 0;
    if (g_psx_call_bail) {
        g_psx_call_bail = 0;
        g_psx_bail_anomaly++;
    }
    f.prev_interp_active = g_dirty_interp_active;
    // The handler starts as a fresh dispatch and must not inherit the interpreter flag of the
    // interrupted code; the old value returns after the handler.
    g_dirty_interp_active = 0;
    f.cleared_safe_pc = clear_resume_latch_on();
    // If the latch stayed set, a check inside the handler would prefer the interrupted code's
    // address over its own, since choose_epc() looks there first.
    f.prev_safe_pc = g_dirty_safe_resume_pc;
    if (f.cleared_safe_pc)
        g_dirty_safe_resume_pc = 0;
    f.prev_dispatch_depth = g_psx_dispatch_depth;
    f.prev_exec_phase = g_exec_phase;
    overlay_loader_native_mark(&f.prev_native);
    std::memcpy(f.prev_jmpbuf, exception_jmpbuf, sizeof(jmp_buf));
    g_exec_phase = 3;
    g_psx_dispatch_depth = 0;
    // A new number for each anchor, passed to the overlay loader on an escape.
    g_exc_setjmp_epoch++;

    run_handler(cpu, handler, ring);

    // Reached both when the handler returns and when it escapes, so the outer state is put back on
    // either path before anything below looks at it.
    if (f.cleared_safe_pc)
        g_dirty_safe_resume_pc = f.prev_safe_pc;
    g_pending_exception_longjmp = f.prev_pending_longjmp;
    g_exception_owner_fiber = f.prev_owner;
    std::memcpy(exception_jmpbuf, f.prev_jmpbuf, sizeof(jmp_buf));
    g_exec_phase = f.prev_exec_phase;
    g_dirty_interp_active = f.prev_interp_active;
    g_psx_dispatch_depth = f.prev_dispatch_depth;
    overlay_loader_native_restore(&f.prev_native);

    // Read again because the handler may have chosen another thread. A null old thread never
    // counts as the same, even if the new one is null too.
    uint32_t new_thread = read_current_thread(cpu);
    int same = f.old_thread != 0 && f.old_thread == new_thread;
    int32_t reason = g_exc_escape_reason;
    uint32_t exit_pc = cpu->pc;
    int restore = write_back_decision(epc, exit_pc, same, reason);
    ring->exit_pc = exit_pc;
    ring->escape_reason = (uint32_t)reason;
    ring->restored = (uint32_t)restore;
    ring->same_thread = (uint32_t)same;
    ring->v0_exit = cpu->gpr[2];
    ring->v0_entry = f.gpr[2];
    ring->v1_exit = cpu->gpr[3];
    ring->v1_entry = f.gpr[3];
    ring->ra_exit = cpu->gpr[31];
    ring->ra_entry = f.gpr[31];
    if (restore) {
        std::memcpy(cpu->gpr, f.gpr, sizeof cpu->gpr);
        cpu->hi = f.hi;
        cpu->lo = f.lo;
        // The sentinel is no real place to continue. At top level the PC becomes the compiled
        // resume address or, failing that, the address of the last check; below top level it
        // becomes 0.
        if (epc == PSX_RESUME_SENTINEL &&
            (reason == PSX_EXC_ESCAPE_RFE || reason == PSX_EXC_ESCAPE_SYSCALL)) {
            if (psx_scheduler_top_level_resume_active()) {
                if (s_compiled_interrupt_resume_pc)
                    cpu->pc = s_compiled_interrupt_resume_pc;
                else if (s_last_interrupt_check_pc)
                    cpu->pc = s_last_interrupt_check_pc;
            } else {
                cpu->pc = 0;
            }
        }
    }

    g_rfe_escape_pending = 0;
    g_exc_escape_reason = PSX_EXC_ESCAPE_NONE;
    sr = cpu->cop0[PSX_COP0_SR];
    // If interrupts are still off, the push made at entry is undone here: 0x04 becomes 0x01 again.
    // If the enable bit is already set, the status is left alone, since a second pop would lose a
    // level.
    if (!(sr & SR_IEC))
        cpu->cop0[PSX_COP0_SR] = (sr & ~0x3Fu) | ((sr >> 2) & 0x0Fu);

    /* Leaving the handler may end a vblank hold: devices the clock let
     * lag behind during the hold must first reach the current cycle. */
    psx_devices_catch_up();
    in_exception = f.saved_in_exception;
    if (exception_nest_depth > 0)
        exception_nest_depth--;

    // Only here do the registers, the thread and the EPC describe one and the same point of the
    // interrupted program, with no outer handler still running.
    int outermost = f.saved_in_exception == 0;
    if (outermost && same && restore && psx_hle_scheduler_enabled())
        savestate_poll_irq_return(cpu, epc);

    uint64_t now = psx_get_cycle_count();
    uint32_t stat_now = i_stat;
    // An unchanged I_STAT with an enabled line means that the handler acknowledged nothing, so the
    // next try waits 8192 cycles. If the serial line (bit 7) was cleared, or is pending and
    // enabled, there is no wait: 0x81 at entry and 0x01 now gives 0. Other cases wait 128 cycles.
    if (stat_now == f.saved_istat && (stat_now & i_mask) != 0)
        post_exception_cooldown_until = now + COOLDOWN_SAME_PENDING;
    else if (((f.saved_istat & SIO_LINE_BIT) && !(stat_now & SIO_LINE_BIT)) || (stat_now & i_mask & SIO_LINE_BIT))
        post_exception_cooldown_until = 0;
    else
        post_exception_cooldown_until = now + COOLDOWN_DEFAULT;
    if (g_ls_suppress_record > 0)
        g_ls_suppress_record--;

    // Comes last so that the saved globals, the nesting depth and the cooldown are settled if the
    // switch leaves this stack. The new thread must also be marked as in use.
    if (outermost && psx_hle_scheduler_enabled() && f.old_thread != 0 && new_thread != 0 &&
        f.old_thread != new_thread && cpu->read_word(new_thread) == PSX_TCB_IN_USE)
        handler_thread_switch(cpu, &f, new_thread, epc);
}

/* ---- evaluation and the deferred switch ---- */

static void evaluate(CPUState* cpu)
{
    s_irq_path_eval++;
    uint32_t pending = pending_enabled();
    uint32_t sr = cpu->cop0[PSX_COP0_SR];
    // Software interrupts need their Cause bit and the matching SR mask bit, both at bits 8 and 9;
    // I_MASK plays no part.
    uint32_t sw = cpu->cop0[PSX_COP0_CAUSE] & sr & SR_SW_BITS;
    if (!pending && !sw) {
        s_last = 0;
        return;
    }
    // One nested delivery is possible, when the first handler has turned interrupts on again and
    // no escape is under way. A second level is refused, so the depth does not go beyond 2. The
    // first matching reason gets the count.
    if (in_exception) {
        uint64_t* gate = nullptr;
        if (exception_nest_depth >= 2)
            gate = &g_nestgate_depth;
        else if (g_rfe_escape_pending)
            gate = &g_nestgate_rfepend;
        else if (g_exc_escape_reason != 0)
            gate = &g_nestgate_escreason;
        else if (!(sr & SR_IEC))
            gate = &g_nestgate_iec;
        if (gate) {
            (*gate)++;
            exception_reentry_blocks++;
            gate_refuse(GATE_NESTED);
            return;
        }
    }
    if (post_exception_cooldown_until != 0) {
        if (psx_get_cycle_count() < post_exception_cooldown_until) {
            gate_refuse(GATE_COOLDOWN);
            return;
        }
        // An expired cooldown is cleared, so later checks skip the clock comparison.
        post_exception_cooldown_until = 0;
    }
    if (!(sr & SR_IEC)) {
        gate_refuse(GATE_IEC_CLEAR);
        return;
    }
    // Hardware lines also need mask bit IM2; the software bits were already masked with SR above.
    if ((pending && (sr & SR_IM2)) || sw) {
        deliver(cpu, pending);
        return;
    }
    gate_refuse(GATE_NOT_ENABLED);
}

static void clear_deferred_switch(void)
{
    s_defer_switch_from = 0;
    s_defer_switch_target = 0;
    s_defer_switch_pending = 0;
}

// Completes a thread switch that handler_thread_switch() put off, at a check point where the
// thread can be resumed.
static void carry_out_deferred_switch(CPUState* cpu)
{
    if (!s_defer_switch_pending || !psx_hle_scheduler_enabled())
        return;
    uint32_t from = s_defer_switch_from;
    uint32_t target = s_defer_switch_target;
    // If another thread has become current in the meantime, the request is stale, and saving the
    // registers under the old thread would overwrite its context.
    if (from == 0 || target == 0 || psx_sched_current_tcb(cpu) != from) {
        clear_deferred_switch();
        debug_server_log_thread_event(TEV_DEFERRED_SWITCH_DROPPED, cpu, from, target, s_last_interrupt_check_pc);
        return;
    }
    uint32_t pc = s_last_interrupt_check_pc;
    // Returns without clearing the request, so a later check with a usable address tries again.
    if (pc == 0 || (pc & 3u) != 0 || !psx_is_dispatchable(pc) || g_cosim_dirty_pump_site != 0)
        return;
    if (overlay_loader_shadow_native_thread_switch_bail())
        return;
    // Cleared before the switch, since control may not come back here and the request would
    // otherwise be carried out twice. The context is saved with the address of this check, where
    // the old thread will resume.
    clear_deferred_switch();
    psx_sched_save_context(cpu, from, pc);
    psx_sched_set_current_tcb(cpu, target);
    debug_server_log_thread_event(TEV_DEFERRED_SWITCH_TAKEN, cpu, from, target, pc);
    s_compiled_interrupt_resume_pc = 0;
    g_dirty_safe_resume_pc = 0;
    g_dirty_interp_active = 0;
    psx_sched_escape_switch(target);
}

/* ---- the check point ---- */

/* A handler that has not enabled interrupts again is not entered twice;
 * the refusal is counted without running the full check. */
static PSX_NOINLINE_COLD void refuse_nested_iec(void)
{
    g_nestgate_iec++;
    exception_reentry_blocks++;
    gate_refuse(GATE_NESTED);
}

/* Presents the GPU deferred at a vblank are owed at check points: before
 * the evaluation, and again after it when no thread switch waits (the
 * handler may have ended a frame). The flush does nothing while the guest
 * handles an exception or when nothing is owed. */
static void end_full_check(CPUState* cpu)
{
    evaluate(cpu);
    // Undoes the increment made by check_pending() or check_full(). The test covers a count that a
    // state restore zeroed during the polls.
    if (g_ls_suppress_record > 0)
        g_ls_suppress_record--;
    if (!s_defer_switch_pending)
        gpu_vblank_flush_present();
}

/* An enabled interrupt is pending and the CPU takes interrupts. */
static PSX_NOINLINE_COLD void check_pending(CPUState* cpu)
{
    gpu_vblank_flush_present();
    uint32_t pc = check_resume_pc();
    record_last_check(pc);
    g_ls_suppress_record++;
    total_checks++;
    if ((total_checks & MAINTENANCE_PERIOD_MASK) == 0)
        maintenance_polls(cpu, pc);
    end_full_check(cpu);
}

/* Inside a handler, a software interrupt alone, or a deferred switch. */
static PSX_NOINLINE_COLD void check_full(CPUState* cpu)
{
    gpu_vblank_flush_present();
    uint32_t pc = check_resume_pc();
    record_last_check(pc);
    g_ls_suppress_record++;
    total_checks++;
    // Only the debug server is polled by period here; outside a handler the savestate, netplay,
    // self-check and rewind polls run on every full check below.
    if ((total_checks & MAINTENANCE_PERIOD_MASK) == 0)
        debug_server_poll();
    if ((total_checks & CARD_UNSTICK_PERIOD_MASK) == 0)
        sio_yub_card_unstick_pump();
    interrupts_note_sio_progress();
    // Inside a handler there are no savestate polls, due vblanks or deferred switches: they need
    // the state of interrupted code, not of the handler.
    if (in_exception) {
        if (!pending_enabled())
            psx_idle_note_check(cpu, pc);
        if (i_stat != s_last_istat) {
            s_last_istat = i_stat;
            event_ring_record(EVENT_RING_ISTAT_CHANGE, 0);
        }
    } else {
        // Due vblanks come first so that an interrupt they raise is seen by the idle test below
        // and by the evaluation at the end of this check.
        interrupts_deliver_due_vblanks();
        if (!pending_enabled())
            psx_idle_note_check(cpu, pc);
        savestate_poll(cpu, pc);
        psx_netplay_poll_snap(cpu, pc);
        psx_selfcheck_poll(cpu, pc);
        psx_rewind_poll(cpu, pc);
        carry_out_deferred_switch(cpu);
        dispatch_count++;
    }
    end_full_check(cpu);
}

static PSX_NOINLINE_COLD void fast_maintenance(CPUState* cpu, uint32_t pc)
{
    maintenance_polls(cpu, pc);
}

/* Nothing pending: let idle skip look at the loop, which may make an
 * interrupt due. */
static PSX_NOINLINE_COLD int idle_note(CPUState* cpu)
{
    if (!psx_idle_skip_is_enabled())
        return 0;
    uint32_t pc = check_resume_pc();
    record_last_check(pc);
    psx_idle_note_check(cpu, pc);
    // Returning 1 tells the caller that the full path has already run, so it must not count this
    // check as a fast one as well.
    if (!pending_enabled())
        return 0;
    check_pending(cpu);
    return 1;
}

/* Shared by every entry point so the common no-interrupt case costs no
 * second call. */
static inline __attribute__((always_inline)) void check_interrupts_body(CPUState* cpu)
{
    fold_pending_cycles();
    s_irq_path_entry++;
    uint32_t pending = pending_enabled();
    uint32_t sr = cpu->cop0[PSX_COP0_SR];
    // Combined with a bitwise OR, so the common case costs a single branch for both conditions.
    if (PSX_UNLIKELY(in_exception | s_defer_switch_pending)) {
        if (in_exception) {
            if (sr & SR_IEC)
                check_full(cpu);
            else if (pending || (cpu->cop0[PSX_COP0_CAUSE] & sr & SR_SW_BITS))
                refuse_nested_iec();
        } else {
            check_full(cpu);
        }
        return;
    }
    if (pending) {
        // Both the global enable and IM2 must be set: an SR of 0x400 or 0x001 takes this exit and
        // 0x401 does not. Maintenance still runs once in 16384 passes, so a guest that keeps
        // interrupts off for long does not block the polls.
        if ((sr & (SR_IEC | SR_IM2)) != (SR_IEC | SR_IM2)) {
            s_irq_path_fast_sr++;
            if ((++s_fast_maintenance & MAINTENANCE_PERIOD_MASK) == 0)
                fast_maintenance(cpu, s_compiled_interrupt_resume_pc);
            return;
        }
        check_pending(cpu);
        return;
    }
    if (PSX_UNLIKELY((cpu->cop0[PSX_COP0_CAUSE] & sr & SR_SW_BITS) | (uint32_t)g_idle_skip_enabled)) {
        if (cpu->cop0[PSX_COP0_CAUSE] & sr & SR_SW_BITS) {
            check_full(cpu);
            return;
        }
        if (idle_note(cpu))
            return;
    }
    s_irq_path_fast_none++;
    if (PSX_UNLIKELY((++s_fast_maintenance & MAINTENANCE_PERIOD_MASK) == 0))
        fast_maintenance(cpu, check_resume_pc());
}

void psx_check_interrupts(CPUState* cpu)
{
    check_interrupts_body(cpu);
}

// Makes resume_pc the return address for this one check and puts the old latch back on a normal
// return. A long jump or thread switch out of the check skips that last step.
void psx_check_interrupts_at(CPUState* cpu, uint32_t resume_pc)
{
    uint32_t prev = s_compiled_interrupt_resume_pc;
    s_compiled_interrupt_resume_pc = resume_pc;
    // A requested savestate is polled here, where the resume address is exact, before a delivery
    // can change the guest's context.
    if (!in_exception && PSX_UNLIKELY(savestate_pending()))
        savestate_poll(cpu, resume_pc);
    check_interrupts_body(cpu);
    s_compiled_interrupt_resume_pc = prev;
}

// Cycle and address must both match, the address without its segment bits. Code that loops back to
// the same address on a later cycle is checked again.
int psx_interrupts_checked_at_current_cycle(uint32_t pc)
{
    return s_last_interrupt_check_cycle == psx_get_cycle_count() &&
           ((s_last_interrupt_check_pc ^ pc) & PHYS_MASK) == 0;
}

void psx_check_interrupts_dispatch_entry(CPUState* cpu, uint32_t entry_pc)
{
    if (psx_interrupts_checked_at_current_cycle(entry_pc))
        return;
    psx_check_interrupts_at(cpu, entry_pc);
}

// Predicts whether a check would have work to do, without delivering or clearing an expired
// cooldown; only the counters change. A deferred switch answers yes before the interrupt gates are
// asked.
int psx_interrupt_delivery_needed(CPUState* cpu)
{
    if (s_defer_switch_pending) {
        s_need_defer++;
        return 1;
    }
    if (!(i_stat & i_mask)) {
        s_skip_none++;
        return 0;
    }
    uint32_t sr = cpu->cop0[PSX_COP0_SR];
    if ((sr & (SR_IEC | SR_IM2)) != (SR_IEC | SR_IM2)) {
        s_skip_sr++;
        return 0;
    }
    if (post_exception_cooldown_until != 0 && psx_get_cycle_count() < post_exception_cooldown_until) {
        s_skip_cooldown++;
        return 0;
    }
    if (in_exception && (exception_nest_depth > 1 || g_rfe_escape_pending || g_exc_escape_reason != 0)) {
        s_skip_nested++;
        return 0;
    }
    s_need_irq++;
    return 1;
}

/* ---- accessors ---- */

int32_t psx_get_in_exception(void) { return in_exception; }
int32_t psx_defer_switch_pending(void) { return s_defer_switch_pending; }
// A deferred switch is held in variables of this module and not in the guest's thread blocks, so a
// snapshot has to wait until it is done or dropped.
int32_t interrupts_scheduler_disk_snapshot_ready(void) { return s_defer_switch_pending ? 0 : 1; }
uint64_t psx_exception_setjmp_epoch(void) { return g_exc_setjmp_epoch; }
uint32_t psx_last_irq_check_pc(void) { return s_last_interrupt_check_pc; }
uint32_t psx_compiled_irq_resume_pc(void) { return s_compiled_interrupt_resume_pc; }
uint64_t psx_last_irq_check_cycle(void) { return s_last_interrupt_check_cycle; }
uint64_t psx_interrupt_total_checks(void) { return total_checks; }
uint32_t psx_interrupt_fast_maintenance(void) { return s_fast_maintenance; }
int32_t psx_irq_resume_context_snapshot_site(void) { return g_cosim_dirty_pump_site; }
uint32_t psx_irq_resume_context_snapshot_pc(void) { return g_dirty_safe_resume_pc; }

// Site 0 means that no interpreter pump is involved. Elsewhere a snapshot needs an aligned resume
// address, shallow dispatch, no open call unit and no handler, at sites 1 to 4 or 6; site 5 is
// refused even if the rest holds.
int32_t psx_irq_resume_context_snapshot_safe(void)
{
    int32_t site = g_cosim_dirty_pump_site;
    if (site == 0)
        return 1;
    uint32_t pc = g_dirty_safe_resume_pc;
    return g_psx_dispatch_depth <= 1 && pc != 0 && (pc & 3u) == 0 && !in_exception && g_call_unit_depth == 0 &&
           ((site >= 1 && site <= 4) || site == 6);
}

// At a pump site the caller's address must also match the latched one apart from segment bits, as
// that is where execution would resume.
int32_t psx_irq_resume_context_snapshot_safe_at(uint32_t pc)
{
    if (!psx_irq_resume_context_snapshot_safe())
        return 0;
    if (g_cosim_dirty_pump_site == 0)
        return 1;
    return pc != 0 && ((pc ^ g_dirty_safe_resume_pc) & PHYS_MASK) == 0;
}

// Any out pointer may be null. The cooldown is reported as cycles left, and as 0 once its end has
// passed, so the unsigned subtraction cannot wrap.
void psx_get_freeze_diag(uint64_t* total, int32_t* dispatch_count_out, int32_t* in_exception_out,
                         uint64_t* cooldown_left, uint64_t* entries_total, uint64_t* reentry_blocks)
{
    if (total)
        *total = total_checks;
    if (dispatch_count_out)
        *dispatch_count_out = dispatch_count;
    if (in_exception_out)
        *in_exception_out = in_exception;
    if (cooldown_left) {
        uint64_t now = psx_get_cycle_count();
        *cooldown_left = post_exception_cooldown_until > now ? post_exception_cooldown_until - now : 0;
    }
    if (entries_total)
        *entries_total = exception_entries_total;
    if (reentry_blocks)
        *reentry_blocks = exception_reentry_blocks;
}

void psx_interrupt_delivery_diag(uint64_t* need_defer, uint64_t* need_irq, uint64_t* skip_none,
                                 uint64_t* skip_sr, uint64_t* skip_cooldown, uint64_t* skip_nested)
{
    if (need_defer)
        *need_defer = s_need_defer;
    if (need_irq)
        *need_irq = s_need_irq;
    if (skip_none)
        *skip_none = s_skip_none;
    if (skip_sr)
        *skip_sr = s_skip_sr;
    if (skip_cooldown)
        *skip_cooldown = s_skip_cooldown;
    if (skip_nested)
        *skip_nested = s_skip_nested;
}

void psx_interrupt_check_path_diag(uint64_t* entry, uint64_t* fast_sr, uint64_t* fast_none, uint64_t* total,
                                   uint64_t* evaluations, uint64_t* deliveries)
{
    if (entry)
        *entry = s_irq_path_entry;
    if (fast_sr)
        *fast_sr = s_irq_path_fast_sr;
    if (fast_none)
        *fast_none = s_irq_path_fast_none;
    if (total)
        *total = total_checks;
    if (evaluations)
        *evaluations = s_irq_path_eval;
    if (deliveries)
        *deliveries = g_irq_deliver_count;
}

// Walks back from the newest ring entry and prints the first one that carried a vblank, then
// stops. With seq at 5 the first index is 4; once the ring has wrapped, the walk covers its full
// size. Prints nothing if no such entry is held.
void interrupts_log_last_vblank_irqctx(const char* tag)
{
    uint64_t seq = g_irqctx_seq;
    uint64_t n = seq < PSX_IRQCTX_RING_SIZE ? seq : PSX_IRQCTX_RING_SIZE;
    for (uint64_t i = 0; i < n; ++i) {
        const PsxIrqCtxEntry* e = &g_irqctx_ring[(seq - 1 - i) & (PSX_IRQCTX_RING_SIZE - 1u)];
        if (!e->vblank)
            continue;
        std::fprintf(stderr,
                     "kestrovan: rb irqctx %s vb seq=%llu cyc=%llu restored=%u same_thr=%u reason=%u exit_pc=%08x "
                     "epc=%08x v0_exit=%08x v0_saved=%08x v1_exit=%08x v1_saved=%08x\n",
                     tag ? tag : "?", (unsigned long long)e->seq, (unsigned long long)e->cycle, e->restored,
                     e->same_thread, e->escape_reason, e->exit_pc, e->epc, e->v0_exit, e->v0_entry, e->v1_exit,
                     e->v1_entry);
        std::fflush(stderr);
        return;
    }
}
