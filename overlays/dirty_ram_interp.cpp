/*
 * Interprets guest code in RAM pages marked dirty, one instruction at a time, until control
 * reaches something another runner should execute. A dispatch first tests the pc against the
 * return sentinel, then offers it to the overlay loader, then checks that its page is dirty, and
 * only then starts the interpreter loop. After a control transfer the loop pumps interrupts and
 * decides whether to stay. cpu->pc carries the next address out, with 0 meaning there is none. The
 * active flag and execution phase are saved on entry and must be put back on each way out, because
 * dispatches can nest.
 */
#include "overlays/dirty_ram_interp.h"
#include "overlays/overlay_loader_internal.h"

#include <cstdlib>

#include "diagnostics/crash_trace.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/fntrace.h"
#include "machine/cpu_state.h"
#include "machine/dirty_ram.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/psx_bios_backend.h"
#include "machine/traps.h"
#include "mods/mod_runtime.h"
#include "overlays/dirty_ram_xprobe.h"
#include "overlays/interp_core.h"
#include "overlays/overlay_loader.h"
#include "platform/env.h"

int32_t g_dirty_interp_active = 0;
// Holds the guest pc at which execution resumes while an interrupt check runs from the
// interpreter; it is set just before the check and cleared or restored right after it.
uint32_t g_dirty_safe_resume_pc = 0;
int32_t g_cosim_dirty_pump_site = 0;
// Read when code reaches the return sentinel outside an exception: a nonzero value becomes the
// next pc instead of 0.
uint32_t g_async_rfe_resume_pc = 0;
/* Times an asynchronous return-from-exception resume point was set. */
uint64_t g_async_rfe_set_count = 0;
int32_t g_precise_mode = 0;
uint32_t g_dirty_ram_exec_page_bitmap[16];
uint32_t g_dirty_ram_exec_pc_bitmap[16384];
// One bit per instruction word: 16384 words of 32 bits cover 524288 instructions, which is the
// first 2 MiB of physical RAM.
uint32_t g_dirty_ram_dispatch_pc_bitmap[16384];
int32_t g_exec_phase = 0;
int32_t g_call_unit_depth = 0;

DirtyRamPcEntry g_dirty_ram_pc_table[DIRTY_RAM_PC_TABLE_SIZE];
// The pc the previous dispatch left with. A dispatch that starts exactly there continues a chain,
// so it counts as a hit but not as a fresh entry.
uint32_t g_dirty_interp_chain_target = 0;
uint32_t g_nl_exit_code = 0;

const char* g_dirty_ram_last_unsupported_reason = "";
uint32_t g_dirty_ram_last_unsupported_insn = 0;
uint32_t g_dirty_ram_last_unsupported_pc = 0;
uint64_t g_dirty_ram_last_unsupported_insns = 0;
uint32_t g_dirty_ram_last_unsupported_entry_sp = 0;
uint32_t g_dirty_ram_last_unsupported_entry_ra = 0;
uint32_t g_dirty_ram_last_unsupported_entry = 0;
uint64_t g_dirty_ram_unsupported_midblock = 0;

uint64_t g_dirty_ram_blocks_run = 0;
uint64_t g_dirty_window_dispatches = 0;
uint64_t g_dirty_ram_guard_yields = 0;
uint64_t g_dirty_ram_native_handoffs = 0;
uint64_t g_dirty_pump_count = 0;
uint64_t g_dirty_pump_max_gap_insns = 0;
uint64_t g_sentinel_reach_dirty = 0;
uint64_t g_dispatch_static_hits = 0;

uint64_t g_pczero_count = 0;
int32_t g_pczero_latched = 0;
uint32_t g_pczero_addr = 0;
uint32_t g_pczero_ra = 0;
int32_t g_pczero_in_exception = 0;
uint32_t g_pczero_async_rfe = 0;
uint32_t g_pczero_dirty_safe = 0;

namespace {

// PUMP_GAP is compared with a strict greater-than, so a forced interrupt check falls due once 4096
// instructions have run since the last one.
enum : uint32_t {
    PHYS_MASK = 0x1FFFFFFFu,
    RETURN_SENTINEL = 0x80000048u,
    REENTRY_SITE_A954 = 0x8001A954u,
    REENTRY_SITE_6264 = 0x80046264u,
    KERNEL_AREA_END = 0x10000u,
    PUMP_GAP = 4095u,
    DEBUG_POLL_INTERVAL = 4096u,
    DEFAULT_RECURSION_LIMIT = 256,
    MIN_RECURSION_LIMIT = 32,
};

enum { R_SP = 29, R_RA = 31 };

// Tells an interrupt check where it was made from. dirty_ram_pump_boundary also branches on it:
// only SITE_TRANSFER may leave for a deferred switch.
enum {
    SITE_ENTRY = 0,
    SITE_TRANSFER = 1,
    SITE_RETURN = 2,
    SITE_CLEAN_PAGE = 3,
    SITE_GUARD = 4,
    SITE_CALL_RETURN = 5,
    SITE_DISPATCH_END = 6,
};

// 0 means the limit has not been read yet; read_recursion_limit returns at least 32, so the
// variable is looked up once.
int32_t s_rec_limit = 0;
int32_t s_rec_guard = 0;
// Value of g_dirty_ram_insns_run at the last interrupt check. The difference between the two is
// the gap that decides whether another check is due.
uint64_t s_last_dirty_irq_pump_insns = 0;
uint32_t s_interp_entry_poll = 0;
int32_t s_entry_poll_enabled = -1;

// An unset or empty variable gives 256. Text that is not a number parses as 0 and is raised to 32,
// as is a setting of 10.
int32_t read_recursion_limit(void)
{
    const char* v = platform_env_get("PSX_RECURSION_LIMIT");
    if (v == nullptr || *v == '\0')
        return DEFAULT_RECURSION_LIMIT;
    long n = std::strtol(v, nullptr, 10);
    if (n < MIN_RECURSION_LIMIT)
        return MIN_RECURSION_LIMIT;
    return n > 0x7FFFFFFFL ? 0x7FFFFFFF : (int32_t)n;
}

inline int entry_poll_on(void)
{
    return platform_env_cached(&s_entry_poll_enabled, "PSX_DIRTY_ENTRY_POLL", platform_env_default_on) != 0;
}

// Finds the statistics entry for a physical pc by linear probing, claiming the first free entry on
// the way. An entry with pc 0 is free. Returns null when all 128 probed entries belong to other
// addresses, so callers must test the result.
DirtyRamPcEntry* table_slot(uint32_t phys)
{
    uint32_t start = phys * 0x9E3779B1u;
    for (uint32_t i = 0; i < DIRTY_RAM_PC_TABLE_PROBES; ++i) {
        // Masking wraps the probe at the table's end, which works only while the table size is a
        // power of two.
        DirtyRamPcEntry* e = &g_dirty_ram_pc_table[(start + i) & (DIRTY_RAM_PC_TABLE_SIZE - 1u)];
        if (e->pc == phys)
            return e;
        if (e->pc == 0) {
            e->pc = phys;
            return e;
        }
    }
    return nullptr;
}

inline void set_dispatch_bit(uint32_t phys)
{
    // Addresses from 2 MiB up would index past the bitmap and are ignored. For example, 0x1234
    // sets bit 13 of word 36: 0x1234 >> 7 is 36, and (0x1234 >> 2) & 31 is 13.
    if (phys < 0x200000u)
        g_dirty_ram_dispatch_pc_bitmap[phys >> 7] |= 1u << ((phys >> 2) & 31u);
}

/* The interrupt check of a guard yield or a dispatch end: resumes at pc,
 * and an asynchronous return that clears pc carries on at pc. */
void pump_check(CPUState* cpu, int32_t site)
{
    s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
    g_dirty_pump_count++;
    const uint32_t before = cpu->pc;
    const int32_t saved_site = g_cosim_dirty_pump_site;
    // The resume pc and the site must be in place before the call, so that whatever runs inside
    // the check can read them.
    g_dirty_safe_resume_pc = before;
    g_cosim_dirty_pump_site = site;
    psx_check_interrupts(cpu);
    g_cosim_dirty_pump_site = saved_site;
    if (cpu->pc == 0 && before != 0) {
        g_async_rfe_fire_count++;
        cpu->pc = before;
    }
    g_dirty_safe_resume_pc = 0;
}

/* Step 12 of a dispatch: every path that ran something ends here. */
int32_t dispatch_end(CPUState* cpu, uint32_t pc, int32_t saved_active, int32_t saved_phase)
{
    // Only the first dispatch that ends with pc 0 fills the details; later ones just raise the
    // count, so the record keeps the earliest case.
    if (cpu->pc == 0) {
        g_pczero_count++;
        if (!g_pczero_latched) {
            g_pczero_latched = 1;
            g_pczero_addr = pc;
            g_pczero_ra = cpu->gpr[R_RA];
            g_pczero_in_exception = psx_get_in_exception();
            g_pczero_async_rfe = g_async_rfe_resume_pc;
            g_pczero_dirty_safe = g_dirty_safe_resume_pc;
        }
    }
    // Blocks that ran without a check add up across dispatches. A gap of 4095 instructions passes,
    // while 4096 forces a check here. The maximum is updated first, because the check resets the
    // mark the gap is measured from.
    const uint64_t gap = g_dirty_ram_insns_run - s_last_dirty_irq_pump_insns;
    if (gap > g_dirty_pump_max_gap_insns)
        g_dirty_pump_max_gap_insns = gap;
    if (gap > PUMP_GAP)
        pump_check(cpu, SITE_DISPATCH_END);
    // Restored last, so the interrupt check above still runs with the interpreter marked active.
    g_dirty_interp_active = saved_active;
    g_exec_phase = saved_phase;
    return 1;
}

/* Returns 1 when the entry poll redirected execution away from pc. */
int entry_poll(CPUState* cpu, uint32_t pc)
{
    const int in_exc = psx_get_in_exception() != 0;
    const uint32_t sr = cpu->cop0[PSX_COP0_SR];
    // An interrupt can be taken only if a pending source is unmasked, no exception is being
    // handled, and the status register enables both interrupts in general and the hardware line.
    const int deliverable =
        (i_stat & i_mask) != 0 && !in_exc && (sr & PSX_SR_IEC) && (sr & PSX_SR_IM2);
    const int defer = !in_exc && psx_defer_switch_pending();
    // With nothing urgent, only one entry in 64 goes on to the check. The counter moves only when
    // neither condition holds, because the operators short-circuit.
    if (!deliverable && !defer && ((++s_interp_entry_poll) & 63u) != 0)
        return 0;
    cpu->pc = pc;
    const uint32_t saved_safe = g_dirty_safe_resume_pc;
    g_dirty_safe_resume_pc = pc;
    s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
    psx_check_interrupts_at(cpu, pc);
    g_dirty_safe_resume_pc = saved_safe;
    if (cpu->pc == 0)
        cpu->pc = pc;
    // Compares physical addresses, so mirrors of the same code do not count as a redirect:
    // 0x80010000 and 0x00010000 differ only in bits the mask drops.
    return ((cpu->pc ^ pc) & PHYS_MASK) != 0;
}

} // namespace

int32_t dirty_ram_interp_is_active(void) { return g_dirty_interp_active != 0; }
int32_t psx_exec_phase(void) { return g_exec_phase; }

// The instruction counter may have jumped with the restored state. A mark left above it would make
// the unsigned gap wrap to a huge number and force a check, so the mark is set to the current
// count.
void dirty_ram_irq_ambient_resync_after_restore(void)
{
    s_interp_entry_poll = 0;
    s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
}

DirtyRamBlockLog g_dirty_ram_block_log;
DirtyRamFlowLog g_dirty_ram_flow_log;
uint64_t g_dirty_ram_flow_log_seq = 0;
uint64_t g_dirty_ram_block_log_seq = 0;

int32_t psx_game_address_in_text(uint32_t) { return 0; }
int32_t psx_game_text_native_ok(void) { return 0; }
int32_t psx_game_text_native_ok_full(void) { return 0; }

// The caller must have set cpu->pc to pc beforehand, since a different value afterwards is read as
// a redirect. On a bail or a redirect cpu->pc is left as found, for the caller to leave with.
int32_t dirty_ram_pump_boundary(CPUState* cpu, uint32_t pc, int32_t site)
{
    s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
    // A check already made for this pc at the current cycle is not repeated, but the tests below
    // still run.
    if (!psx_interrupts_checked_at_current_cycle(pc)) {
        const uint32_t saved_safe = g_dirty_safe_resume_pc;
        const int32_t saved_site = g_cosim_dirty_pump_site;
        g_dirty_safe_resume_pc = pc;
        g_cosim_dirty_pump_site = site;
        psx_check_interrupts(cpu);
        g_dirty_safe_resume_pc = saved_safe;
        g_cosim_dirty_pump_site = saved_site;
    }
    if (g_psx_call_bail)
        return 1;
    // A pc of 0 here means an asynchronous return from exception, and execution carries on at pc.
    // Any other physical address means the check sent the guest elsewhere.
    if (cpu->pc == 0 && pc != 0)
        g_async_rfe_fire_count++;
    else if (((cpu->pc ^ pc) & PHYS_MASK) != 0)
        return 1;
    cpu->pc = pc;
    if (site != SITE_TRANSFER)
        return 0;
    // A pending deferred switch has to wait until no exception is being handled; only then is the
    // interpreter told to leave.
    return (psx_defer_switch_pending() && !psx_get_in_exception()) ? 1 : 0;
}

int32_t dispatch_nonlocal_call(CPUState* cpu, uint32_t target, uint32_t return_pc, uint32_t* next_pc)
{
    const int32_t saved_phase = g_exec_phase;
    g_exec_phase = 3;
    // Cleared so that any nonzero pc after the call shows that the callee ended somewhere other
    // than its return point.
    cpu->pc = 0;
    psx_dispatch_call(cpu, target, return_pc);
    g_exec_phase = saved_phase;
    if (g_psx_call_bail) {
        g_nl_exit_code = 11;
        return 1;
    }
    if (cpu->pc != 0) {
        g_nl_exit_code = 12;
        return 1;
    }
    // The pump compares cpu->pc with its argument, so the return address has to be in place first.
    cpu->pc = return_pc;
    g_nl_exit_code = 13;
    if (dirty_ram_pump_boundary(cpu, return_pc, SITE_CALL_RETURN))
        return 1;
    // On success the address travels in *next_pc and cpu->pc goes back to 0.
    cpu->pc = 0;
    *next_pc = return_pc;
    return 0;
}

/* Set when the last dispatch was run by a native module (fingerprint log). */
static int32_t s_dispatch_ran_native = 0;

static int32_t dispatch_body(CPUState* cpu, uint32_t pc, uint32_t return_pc);

// Wraps dispatch_body with register snapshots when the fingerprint log is on. A dispatch that
// returns 0 ran nothing and is not logged.
int32_t dirty_ram_dispatch(CPUState* cpu, uint32_t pc, uint32_t return_pc)
{
    if (PSX_LIKELY(!overlay_fp_enabled()))
        return dispatch_body(cpu, pc, return_pc);
    OverlayRegsSnap before;
    overlay_regs_snap(&before, cpu);
    s_dispatch_ran_native = 0;
    const int32_t ran = dispatch_body(cpu, pc, return_pc);
    if (ran)
        overlay_fp_log(pc, &before, cpu, s_dispatch_ran_native);
    return ran;
}

static int32_t dispatch_body(CPUState* cpu, uint32_t pc, uint32_t return_pc)
{
    if (PSX_UNLIKELY(s_rec_limit == 0))
        s_rec_limit = read_recursion_limit();
    // The latch is raised before halting, so dispatches made while the halt is handled do not trip
    // the guard again.
    if (PSX_UNLIKELY(!s_rec_guard && g_psx_dispatch_depth > s_rec_limit)) {
        s_rec_guard = 1;
        psx_fatal_halt("dispatch recursion guard tripped — runaway self-call (see dispatch_depth + dirty_block "
                       "cycle for the recursing PC)");
    }

    fntrace_maybe_mark_game_started(cpu, pc);
    const int32_t saved_active = g_dirty_interp_active;
    const int32_t saved_phase = g_exec_phase;
    if (PSX_UNLIKELY(pc == REENTRY_SITE_A954))
        dirty_ram_reentry_note(&g_site_dd954);
    else if (PSX_UNLIKELY(pc == REENTRY_SITE_6264))
        dirty_ram_reentry_note(&g_site_dd264);
    g_dirty_interp_active = 1;
    g_exec_phase = 1;

    // The sentinel is a return address with no code behind it. Inside an exception it unwinds;
    // outside one it ends with pc 0 or with the pending asynchronous resume pc.
    if (pc == RETURN_SENTINEL) {
        const int in_exc = psx_get_in_exception() != 0;
        g_sentinel_reach_dirty++;
        if (!in_exc)
            g_sentinel_reach_traps++;
        cpu->pc = 0;
        g_sentinel_reach_async = g_async_rfe_resume_pc;
        if (in_exc) {
            /* The unwind skips our epilogue; leave the flags as found. */
            g_dirty_interp_active = saved_active;
            g_exec_phase = saved_phase;
            psx_exception_longjmp();
            // Reached only if the unwind call comes back; the flags are raised again because
            // dispatch_end expects them set.
            g_dirty_interp_active = 1;
            g_exec_phase = 1;
        } else if (g_async_rfe_resume_pc != 0) {
            g_async_rfe_fire_count++;
            cpu->pc = g_async_rfe_resume_pc;
        }
        return dispatch_end(cpu, pc, saved_active, saved_phase);
    }

    const uint32_t phys = pc & PHYS_MASK;
    if (PSX_UNLIKELY(g_insn_freeze_addr != 0) && overlay_loader_is_candidate(phys))
        insn_freeze_note(phys);
    // Native modules are asked before the dirty test, so a module can take a pc whose page is not
    // dirty.
    if (overlay_loader_dispatch(cpu, pc)) {
        s_dispatch_ran_native = 1;
        return dispatch_end(cpu, pc, saved_active, saved_phase);
    }

    // Nothing ran, so the flags are restored by hand and dispatch_end is skipped, leaving its
    // counters alone.
    if (!dirty_ram_is_dirty(phys)) {
        g_dispatch_static_hits++;
        g_dirty_interp_active = saved_active;
        g_exec_phase = saved_phase;
        return 0;
    }

    g_dirty_window_dispatches++;
    g_unsupported_seen = 0;
    psx_mod_function_entry(cpu, pc);

    DirtyRamPcEntry* slot = table_slot(phys);
    if (slot != nullptr) {
        slot->hits++;
        if (pc != g_dirty_interp_chain_target)
            slot->entries++;
    }
    set_dispatch_bit(phys);
    g_dirty_interp_chain_target = 0;

    // The poll can move execution before the first instruction. That counts as a block with no
    // instructions, and the new pc becomes the chain target.
    if (entry_poll_on() && entry_poll(cpu, pc)) {
        g_dirty_ram_blocks_run++;
        g_dirty_interp_chain_target = cpu->pc;
        dirty_ram_ld_delay_flush(cpu->gpr);
        return dispatch_end(cpu, pc, saved_active, saved_phase);
    }

    uint32_t n = 0;
    uint32_t cur = pc;
    uint32_t page = phys >> 12;
    int page_dirty = 1;
    int leave_chain_zero = 0;
    for (;;) {
        // The following word is the default successor; interp_exec_at gets a pointer to it and can
        // replace it.
        uint32_t next = cur + 4u;
        const int32_t ended = interp_exec_at(cpu, cur, &next);
        if (PSX_UNLIKELY(g_unsupported_seen)) {
            // With no instruction completed, the caller can still be told that nothing ran. Later
            // the registers and memory have already changed, so the stop is recorded and the
            // dispatch ends with pc 0.
            if (n == 0) {
                g_dirty_interp_active = saved_active;
                g_exec_phase = saved_phase;
                return 0;
            }
            g_dirty_ram_last_unsupported_reason = g_unsupported_reason;
            g_dirty_ram_last_unsupported_insn = g_unsupported_insn;
            g_dirty_ram_last_unsupported_pc = g_unsupported_pc;
            g_dirty_ram_last_unsupported_insns = n;
            g_dirty_ram_last_unsupported_entry_sp = cpu->gpr[R_SP];
            g_dirty_ram_last_unsupported_entry_ra = cpu->gpr[R_RA];
            g_dirty_ram_last_unsupported_entry = pc;
            g_dirty_ram_unsupported_midblock++;
            cpu->pc = 0;
            break;
        }
        g_dirty_ram_insns_run++;
        n++;
        if (ended) {
            if (g_psx_call_bail) {
                leave_chain_zero = 1;
                break;
            }
            // This may change cpu->pc, so the target is read only afterwards.
            if (PSX_UNLIKELY(g_rfe_escape_pending))
                psx_rfe_escape_check(cpu);
            const uint32_t t = cpu->pc;
            if (t == 0)
                break;
            if (dirty_ram_pump_boundary(cpu, t, SITE_TRANSFER) || cpu->pc == 0)
                break;
            const uint32_t tphys = t & PHYS_MASK;
            // Kernel code in the first 64 KiB runs one block per dispatch, whether the dispatch
            // began there or is jumping there. Reaching return_pc ends the call.
            if (phys < KERNEL_AREA_END || t == return_pc || tphys < KERNEL_AREA_END)
                break;
            if (!dirty_ram_is_dirty(tphys))
                break;
            if (overlay_loader_is_candidate(tphys)) {
                insn_freeze_note(tphys);
                // If the module declines, interpretation goes on at the same target. If it
                // accepts, cpu->pc is its exit and not a continuation of this block, so the chain
                // target is cleared.
                if (overlay_loader_dispatch(cpu, t)) {
                    g_dirty_ram_native_handoffs++;
                    leave_chain_zero = 1;
                    break;
                }
            }
            cur = t;
            page = tphys >> 12;
            page_dirty = 1;
            if (n % DEBUG_POLL_INTERVAL == 0) {
                debug_server_poll();
                debug_server_wait_if_paused();
            }
        } else {
            // Straight-line code can also run into the return address. A return_pc of 0 means no
            // caller is waiting, so it must not match.
            if (return_pc != 0 && next == return_pc) {
                cpu->pc = next;
                dirty_ram_pump_boundary(cpu, next, SITE_RETURN);
                break;
            }
            const uint32_t nphys = next & PHYS_MASK;
            // The dirty test is repeated only on a page change: stepping from 0x10FFC to 0x11000
            // moves from page 0x10 to 0x11.
            if ((nphys >> 12) != page || !page_dirty) {
                if (!dirty_ram_is_dirty(nphys)) {
                    cpu->pc = next;
                    dirty_ram_pump_boundary(cpu, next, SITE_CLEAN_PAGE);
                    break;
                }
                page = nphys >> 12;
                page_dirty = 1;
            }
            cur = next;
        }
        if (PSX_UNLIKELY(n == DIRTY_RAM_INSN_GUARD)) {
            g_dirty_ram_last_unsupported_pc = cur;
            g_dirty_ram_last_unsupported_insn = interp_fetch_word(cpu, cur);
            g_dirty_ram_last_unsupported_reason = "instruction guard";
            g_dirty_ram_guard_yields++;
            // The guard is a yield, not an error: cpu->pc keeps the next instruction, so a later
            // dispatch can go on from there.
            cpu->pc = cur;
            if (g_dirty_ram_insns_run - s_last_dirty_irq_pump_insns > PUMP_GAP) {
                // A pending delayed load must reach its register before an interrupt handler can
                // look at or save the registers.
                dirty_ram_ld_delay_flush(cpu->gpr);
                pump_check(cpu, SITE_GUARD);
            }
            break;
        }
    }

    g_dirty_ram_blocks_run++;
    if (slot != nullptr)
        slot->insns += n;
    g_dirty_interp_chain_target = leave_chain_zero ? 0 : cpu->pc;
    // The next runner knows nothing of a pending load, and dispatch_end may check interrupts, so
    // the load is committed first.
    dirty_ram_ld_delay_flush(cpu->gpr);
    return dispatch_end(cpu, pc, saved_active, saved_phase);
}
