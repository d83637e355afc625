/* Precise slicing and lockstep replay. Both run guest code in the
 * interpreter core on the emulation thread; replays run on a private copy
 * of the CPU context against a recording of the memory accesses, so they
 * touch neither the machine nor the clock. Everything here stays C-style:
 * a slice calls the interrupt check, which may long-jump out. */
#include "overlays/ls_shadow.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host_frame.h"
#include "machine/cpu_state.h"
#include "machine/dirty_ram.h"
#include "machine/exceptions.h"
#include "machine/gte_hooks.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/traps.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/interp_core.h"
#include "overlays/overlay_loader.h"
#include "platform/env.h"

/* ---- precise slicing state ---- */
int32_t g_psx_precise_slice = 0;
uint64_t g_slice_fired = 0;
uint64_t g_slice_irq_taken = 0;
// Set to 1 when an interrupt was already deliverable as the slice began, and to 0 when the cycle
// horizon, the always switch or the caller's force started it.
uint32_t g_slice_entry_deliverable = 0;
uint32_t g_slice_exit_pc = 0;
// 0 while a slice runs. Afterwards 1 means back to the dispatcher (interrupt delivered, pc outside
// RAM, or block ended), 2 an unsupported instruction, 3 a raised call bail, 4 the instruction cap.
uint32_t g_slice_exit_reason = 0;
uint32_t g_slice_exit_iter = 0;
uint32_t g_slice_exit_want = 0;
uint32_t g_slice_exit_dirty = 0;
uint32_t g_slice_exit_in_text = 0;
uint32_t g_slice_exit_dispatchable = 0;
uint32_t g_slice_last_block = 0;
uint32_t g_slice_last_first_pc = 0;
uint32_t g_slice_last_first_insn = 0;
uint32_t g_slice_last_committed = 0;
uint32_t g_slice_last_istat = 0;
uint32_t g_slice_last_imask = 0;
uint32_t g_slice_last_sr = 0;

/* ---- lockstep state ---- */
int32_t g_ls_mode = LS_MODE_OFF;
int32_t g_ls_dirty_observe = 0;
int32_t g_ls_suppress_record = 0;
int32_t g_ls_replay_active = 0;

namespace {

constexpr uint32_t RAM_BYTES = 0x200000u;
// Strips the segment bits, so 0x80010000 and 0xA0010000 both become 0x00010000 and compare as the
// same place.
constexpr uint32_t PHYS = 0x1FFFFFFFu;
// Bounds a block replay that never reaches its end. Hitting this cap ends the block check quietly,
// while a function check that hits its own cap reports a path-cap divergence.
constexpr uint32_t BLOCK_REPLAY_CAP = 512u;
constexpr uint32_t FUNC_REPLAY_CAP = 250000u;

// -1 means the environment has not been read yet; ls_shadow_reset puts it back so that the next
// use reads it again.
int32_t s_slice_always = -1;
int32_t s_slice_margin = -1;
/* The running slice: what it raised and the exception epoch it began in. */
int32_t s_slice_running = 0;
// Caller's flags from before the slice. They live in statics because a long jump out of the
// interrupt check skips the end of slice_run, and the escape fixups must still be able to put them
// back.
int32_t s_slice_saved_precise = 0, s_slice_saved_active = 0, s_slice_saved_phase = 0;
uint64_t s_slice_epoch = 0;

// One buffer serves block checks, function checks and shadow recording, so two of them must not
// record at once. The entry tests on the mode, the owner and the active flags keep them apart.
LsTraceEntry s_ls_trace[LS_TRACE_CAP];
uint32_t s_ls_trace_n = 0;
uint32_t s_ls_trace_idx = 0;
int32_t s_ls_overflow = 0;

// Holds the first mismatch of a replay until mismatch_reset. The expected value is what the
// interpreter did, the actual one what the recording holds.
int32_t s_ls_mismatch = 0;
int32_t s_ls_m_kind = 0; /* 1 read address, 2 write address, 3 write value */
uint32_t s_ls_m_pc = 0, s_ls_m_addr = 0, s_ls_m_exp = 0, s_ls_m_act = 0;
// Set when a replay asks for one more access than was recorded. It stops the replay but is kept
// apart from a mismatch.
int32_t s_ls_replay_done = 0;
// Updated before each replayed instruction, so that a mismatch found inside a memory hook can be
// tied to the instruction that made the access.
uint32_t s_ls_cur_pc = 0;

struct LsBlockDiv {
    int32_t found, kind;
    uint32_t frame, block, pc, addr, interp_expected, compiled_actual;
    int32_t reg;
    uint64_t blocks_checked;
};

struct LsFuncDiv {
    int32_t found, kind;
    uint32_t frame, entry, pc, addr, interp_expected, compiled_actual;
    int32_t reg;
    uint64_t segments_checked, skipped_irq, skipped_overflow, skipped_unhandled, skipped_conflict, skipped_disabled;
    uint32_t trace_ops, replay_ops, steps;
};

// Frame window of the block checks, both ends included. An upper end of 0 switches the checks off.
uint32_t s_ls_frame_lo = 0, s_ls_frame_hi = 0;
int32_t s_ls_record_only = 0;
// Registers as they stood when the recorded block began; the replay starts from a copy of them.
CPUState s_ls_R0;
uint32_t s_ls_block = 0;
// 1 while a block is being recorded. The recording stays open until the next leader arrives, since
// that is what marks the block's end.
int32_t s_ls_prev_valid = 0;
LsBlockDiv s_ls_div;
int32_t s_ls_div_idx = 0;
LsTraceEntry s_ls_div_trace[LS_DIV_TRACE_CAP];
int32_t s_ls_div_trace_n = 0;

uint32_t s_lsf_frame_lo = 0, s_lsf_frame_hi = 0;
int32_t s_lsf_record_only = 0;
// A function check is first armed (active) on entry and starts recording at the first leader after
// that. An exception in between or later sets the third flag, which makes the exit discard the
// segment.
int32_t s_lsf_active = 0, s_lsf_recording = 0, s_lsf_saw_irq = 0;
uint32_t s_lsf_dispatch_entry = 0, s_lsf_entry = 0, s_lsf_frame = 0;
CPUState s_lsf_R0;
LsFuncDiv s_lsf_div;
int32_t s_lsf_div_idx = 0;
LsTraceEntry s_lsf_div_trace[LS_DIV_TRACE_CAP];
int32_t s_lsf_div_trace_n = 0;

int32_t s_ls_shadow_owner = 0; /* 1 recording, 2 replaying */
int32_t s_ls_shadow_saw_exception = 0;

// Indexed by the kind stored in a divergence, so the order must match the BK_ values:
// BK_WRITE_ADDR is 6 and picks "write-addr".
const char* const k_block_kinds[] = {"none",       "reg",        "hi",
                                     "lo",         "write-val",  "read-addr",
                                     "write-addr", "trace-exhausted", "compiled-extra-ops",
                                     "path-cap"};
// Indexed in the same way by the FK_ values. The two tables number the same fault differently: a
// read address mismatch is 5 for blocks and 6 for functions.
const char* const k_func_kinds[] = {"none",      "gpr",        "hi",
                                    "lo",        "pc",         "write-val",
                                    "read-addr", "write-addr", "trace-exhausted",
                                    "trace-leftover", "path-cap", "unsupported"};
enum { BK_WRITE_VAL = 4, BK_READ_ADDR = 5, BK_WRITE_ADDR = 6 };
enum { FK_GPR = 1, FK_HI = 2, FK_LO = 3, FK_PC = 4, FK_WRITE_VAL = 5, FK_READ_ADDR = 6, FK_WRITE_ADDR = 7,
       FK_TRACE_EXHAUSTED = 8, FK_PATH_CAP = 10, FK_UNSUPPORTED = 11 };

inline uint32_t frame_now(void) { return (uint32_t)s_frame_count; }

int32_t slice_always(void)
{
    if (s_slice_always < 0) {
        const char* v = platform_env_get("PSX_PRECISE_ALWAYS");
        s_slice_always = (v && v[0] == '1') ? 1 : 0;
    }
    return s_slice_always;
}

int32_t slice_margin(void)
{
    if (s_slice_margin < 0) {
        const char* v = platform_env_get("PSX_PRECISE_MARGIN");
        long n = (v && *v) ? std::strtol(v, nullptr, 10) : 0;
        // Negative or too large settings fall back to a margin of 0, so the cast to 32 bits cannot
        // change the value.
        s_slice_margin = (n < 0 || n > 0x7FFFFFFF) ? 0 : (int32_t)n;
    }
    return s_slice_margin;
}

inline int32_t irq_pending(const CPUState* cpu)
{
    // Two sources count as pending: a software interrupt bit (0x300) set in Cause and unmasked in
    // SR, or a hardware source set in i_stat and enabled in i_mask. The global enable bit is left
    // to irq_deliverable.
    const uint32_t sr = cpu->cop0[PSX_COP0_SR];
    return ((sr & cpu->cop0[PSX_COP0_CAUSE] & 0x300u) != 0) || ((i_stat & i_mask) != 0);
}

inline int32_t irq_deliverable(const CPUState* cpu)
{
    if (!irq_pending(cpu) || psx_get_in_exception())
        return 0;
    const uint32_t sr = cpu->cop0[PSX_COP0_SR];
    if (!(sr & 1u))
        return 0;
    // Bit 0x400 of SR unmasks the hardware line. With SR 0x401 a pending i_stat source is
    // deliverable; with SR 0x001 it is pending but held back, unless an unmasked software
    // interrupt is due as well.
    return (sr & 0x400u) || (sr & cpu->cop0[PSX_COP0_CAUSE] & 0x300u);
}

/* Delivers the pending interrupt at pc; returns the pc to continue at. */
uint32_t slice_deliver(CPUState* cpu, uint32_t pc)
{
    g_slice_last_committed = pc;
    g_slice_last_istat = i_stat;
    g_slice_last_imask = i_mask;
    g_slice_last_sr = cpu->cop0[PSX_COP0_SR];
    // The pc of the instruction not yet run must be in place before the check, because the
    // exception takes its return address from the context.
    cpu->pc = pc;
    g_dirty_safe_resume_pc = pc;
    const int32_t saved_site = g_cosim_dirty_pump_site;
    g_cosim_dirty_pump_site = 7;
    g_dirty_pump_count++;
    psx_check_interrupts(cpu);
    g_cosim_dirty_pump_site = saved_site;
    g_dirty_safe_resume_pc = 0;
    // Reached when the check returns normally; a delivery that long-jumps out is not counted here.
    g_slice_irq_taken++;
    // A non-zero pc is where the check wants execution to go on. Zero means it named no place, so
    // the slice goes on at the pc it was interrupted at.
    if (cpu->pc != 0)
        return cpu->pc;
    if (pc != 0)
        g_async_rfe_fire_count++;
    return pc;
}

// Does no range check of its own: callers test in_ram first, or the read would run past guest RAM.
// The address is rounded down to a word boundary.
inline uint32_t ram_word_at(uint32_t pc)
{
    const uint8_t* ram = memory_get_ram_ptr();
    uint32_t w;
    std::memcpy(&w, ram + ((pc & PHYS) & ~3u), 4);
    return w;
}

// Works on the physical address: 0x80010000 gives 0x10000 and is inside, while the BIOS ROM at
// 0xBFC00000 gives 0x1FC00000 and is not.
inline int32_t in_ram(uint32_t pc) { return (pc & PHYS) < RAM_BYTES; }

void slice_restore_flags(void)
{
    g_precise_mode = s_slice_saved_precise;
    g_dirty_interp_active = s_slice_saved_active;
    g_exec_phase = s_slice_saved_phase;
    // Clearing this makes a later escape fixup do nothing, so the saved flags cannot overwrite
    // newer ones.
    s_slice_running = 0;
}

// Interprets one block an instruction at a time, so that an interrupt can be taken between any two
// of them instead of at the block's edge. Leaves the pc to continue at in cpu->pc and returns 1,
// since the block counts as handled even when it stopped early.
int32_t slice_run(CPUState* cpu, uint32_t block_pc)
{
    // Save first, change after: the fixups restore from these copies as soon as s_slice_running is
    // set.
    s_slice_saved_precise = g_precise_mode;
    s_slice_saved_active = g_dirty_interp_active;
    s_slice_saved_phase = g_exec_phase;
    s_slice_epoch = psx_exception_setjmp_epoch();
    s_slice_running = 1;
    g_precise_mode = 1;
    g_dirty_interp_active = 1;
    g_exec_phase = 1;
    g_slice_fired++;
    g_slice_last_block = block_pc;
    g_slice_last_first_pc = block_pc;
    g_slice_last_first_insn = ram_word_at(block_pc);
    g_slice_exit_reason = 0;
    g_slice_exit_iter = 0;
    g_slice_exit_want = 0;
    g_slice_exit_dirty = 0;
    g_slice_exit_in_text = 0;

    uint32_t pc = block_pc;
    uint32_t iter = 0;
    for (; iter < PSX_SLICE_INSN_CAP; ++iter) {
        // Catches an interrupt that is already deliverable at block entry. It is then taken with
        // no instruction run and an iteration count of 0.
        if (irq_deliverable(cpu)) {
            pc = slice_deliver(cpu, pc);
            g_slice_exit_reason = 1;
            g_slice_exit_want = 1;
            break;
        }
        // Code that left RAM (a call into the BIOS ROM, say) goes back to
        // the dispatcher, which knows how to run it.
        if (!in_ram(pc)) {
            g_slice_exit_reason = 1;
            g_slice_exit_want = 1;
            break;
        }
        // The core only sets this latch, so it is cleared before each instruction; a stale 1 would
        // stop the slice on a good one.
        g_unsupported_seen = 0;
        uint32_t next = 0;
        const int32_t ended = exec_one_fetched(cpu, pc, ram_word_at(pc), &next);
        g_dirty_ram_insns_run++;
        // pc has not moved yet, so the slice hands back the address of the unsupported instruction
        // itself. The count still includes it.
        if (g_unsupported_seen) {
            g_slice_exit_reason = 2;
            iter++;
            break;
        }
        // An instruction that ended the block left its target in cpu->pc and need not have filled
        // next; otherwise next is the following pc.
        next = ended ? cpu->pc : next;
        // Tested before the bail and block-end exits, so an interrupt raised by this instruction
        // is taken right behind it, with next as the place to return to.
        if (irq_deliverable(cpu)) {
            pc = slice_deliver(cpu, next);
            // The handler itself may raise a call bail, which then takes precedence as the exit
            // reason.
            g_slice_exit_reason = g_psx_call_bail ? 3u : 1u;
            g_slice_exit_want = g_psx_call_bail ? 0u : 1u;
            iter++;
            break;
        }
        // Keeps the context's pc in step with the loop, so that the bail and block-end exits
        // below, and the next instruction, see the current address.
        cpu->pc = next;
        pc = next;
        if (g_psx_call_bail) {
            g_slice_exit_reason = 3;
            iter++;
            break;
        }
        if (ended) {
            g_slice_exit_reason = 1;
            g_slice_exit_want = 1;
            iter++;
            break;
        }
    }
    // Still 0 means that no break was taken, so the loop ran into its cap. The block is unfinished
    // and goes on from pc at the next dispatch.
    if (g_slice_exit_reason == 0) {
        g_slice_exit_reason = 4;
        iter = PSX_SLICE_INSN_CAP;
    }
    g_slice_exit_iter = iter;
    cpu->pc = pc;
    g_slice_exit_pc = pc;
    g_slice_exit_dispatchable = 1;
    g_slice_exit_dirty = (uint32_t)(in_ram(pc) && dirty_ram_is_dirty(pc & PHYS));
    slice_restore_flags();
    return 1;
}

/* ---- trace ---- */

void trace_reset(void)
{
    s_ls_trace_n = 0;
    s_ls_trace_idx = 0;
    s_ls_overflow = 0;
}

void mismatch_reset(void)
{
    s_ls_mismatch = 0;
    s_ls_m_kind = 0;
    s_ls_m_pc = s_ls_m_addr = s_ls_m_exp = s_ls_m_act = 0;
    s_ls_replay_done = 0;
    s_ls_trace_idx = 0;
}

// A full trace keeps its first LS_TRACE_CAP entries and raises the overflow flag. Function checks
// and shadow replays then refuse it, since a cut recording would look like a divergence.
void trace_append(uint8_t op, int32_t width, uint32_t addr, uint32_t value)
{
    if (s_ls_trace_n >= LS_TRACE_CAP) {
        s_ls_overflow = 1;
        return;
    }
    s_ls_trace[s_ls_trace_n++] = LsTraceEntry{op, (uint8_t)width, addr, value};
}

void note_mismatch(int32_t kind, uint32_t addr, uint32_t exp, uint32_t act)
{
    // Later mismatches are mostly consequences of the first: a mismatched read hands 0 to the
    // replay, which goes astray from there.
    if (s_ls_mismatch)
        return;
    s_ls_mismatch = 1;
    s_ls_m_kind = kind;
    s_ls_m_pc = s_ls_cur_pc;
    s_ls_m_addr = addr;
    s_ls_m_exp = exp;
    s_ls_m_act = act;
}

/* Steps a private context through the interpreter core in replay mode;
 * SYSCALL, BREAK and due software interrupts stop it as unsupported (the
 * core refuses them while a replay runs). Returns 0 on a normal stop
 * decided by stop_at (block end or pc), 1 on a mismatch or exhaustion, 2 on
 * an unsupported instruction or a fetch outside RAM, 3 at the step cap. */
struct ReplayOutcome {
    int32_t how; /* 0 stopped where asked, 1 mismatch/exhausted, 2 unsupported, 3 cap */
    uint32_t steps;
};

// Turns the memory hooks to replay and clears the unsupported latch, which replay_step relies on.
// Must be paired with replay_leave, with the same two saved values.
void replay_enter(int32_t* saved_unsupported, int32_t* gte_started)
{
    *saved_unsupported = g_unsupported_seen;
    g_unsupported_seen = 0;
    g_ls_mode = LS_MODE_REPLAY;
    g_ls_replay_active = 1;
    *gte_started = gte_replay_side_effects_begin();
}

// Sets the mode to off instead of restoring an earlier one, so callers have to end their recording
// before they replay.
void replay_leave(int32_t saved_unsupported, int32_t gte_started)
{
    if (gte_started)
        gte_replay_side_effects_end();
    g_ls_replay_active = 0;
    g_ls_mode = LS_MODE_OFF;
    g_unsupported_seen = saved_unsupported;
}

/* One instruction of a replay: 0 continue at *pc, 1 the block ended,
 * 2 unsupported or unfetchable. */
int32_t replay_step(CPUState* ctx, uint32_t* pc)
{
    // Instruction words are read straight from guest RAM and do not go through the trace, which is
    // why code outside RAM cannot be replayed.
    if (!in_ram(*pc))
        return 2;
    s_ls_cur_pc = *pc;
    uint32_t next = 0;
    const int32_t ended = exec_one_fetched(ctx, *pc, ram_word_at(*pc), &next);
    if (g_unsupported_seen)
        return 2;
    *pc = ended ? ctx->pc : next;
    return ended ? 1 : 0;
}

int32_t replay_broken(void) { return s_ls_mismatch || s_ls_replay_done; }

// Copies the start of the trace aside, because the shared buffer is overwritten by the next
// recording while the report may be read much later.
void keep_div_trace(LsTraceEntry* out, int32_t* n)
{
    int32_t k = (int32_t)(s_ls_trace_n < (uint32_t)LS_DIV_TRACE_CAP ? s_ls_trace_n : LS_DIV_TRACE_CAP);
    std::memcpy(out, s_ls_trace, sizeof(LsTraceEntry) * (size_t)k);
    *n = k;
}

int32_t block_kind_of_mismatch(void)
{
    switch (s_ls_m_kind) {
    case 1: return BK_READ_ADDR;
    case 2: return BK_WRITE_ADDR;
    default: return BK_WRITE_VAL;
    }
}

int32_t func_kind_of_mismatch(void)
{
    switch (s_ls_m_kind) {
    case 1: return FK_READ_ADDR;
    case 2: return FK_WRITE_ADDR;
    default: return FK_WRITE_VAL;
    }
}

/* Replays the recorded block up to next_block; 1 when it found the
 * divergence. */
int32_t ls_replay_and_compare(uint32_t next_block)
{
    static CPUState ctx;
    ctx = s_ls_R0;
    int32_t saved_unsupported, gte_started;
    s_ls_trace_idx = 0;
    replay_enter(&saved_unsupported, &gte_started);
    // Forces the cached RAM segment: a block given as 0x00010000 replays from 0x80010000.
    uint32_t pc = s_ls_block | 0x80000000u;
    for (uint32_t i = 0; i < BLOCK_REPLAY_CAP; ++i) {
        const int32_t r = replay_step(&ctx, &pc);
        // Stops at a block end, an unsupported instruction, a broken replay, or on reaching the
        // next leader. The xor compares physical addresses: 0x80010020 against 0x00010020 leaves
        // just the top bit, which the mask removes.
        if (r != 0 || replay_broken() || ((pc ^ next_block) & PHYS) == 0)
            break;
    }
    s_ls_div.blocks_checked++;
    replay_leave(saved_unsupported, gte_started);
    // A block check judges memory accesses alone. Running out of trace, an unsupported instruction
    // or the step cap count as no divergence, and registers are not compared.
    if (!s_ls_mismatch)
        return 0;
    keep_div_trace(s_ls_div_trace, &s_ls_div_trace_n);
    s_ls_div_idx = (int32_t)s_ls_trace_idx;
    if (!s_ls_div.found) {
        s_ls_div.found = 1;
        s_ls_div.kind = block_kind_of_mismatch();
        s_ls_div.frame = frame_now();
        s_ls_div.block = s_ls_block;
        s_ls_div.pc = s_ls_m_pc;
        s_ls_div.addr = s_ls_m_addr;
        s_ls_div.interp_expected = s_ls_m_exp;
        s_ls_div.compiled_actual = s_ls_m_act;
        s_ls_div.reg = 0;
    }
    return 1;
}

// Fills the function report from the current trace and cursor, so it must run before the trace is
// reset or recorded again.
void func_div_record(int32_t kind, uint32_t pc, uint32_t addr, uint32_t exp, uint32_t act, int32_t reg,
                     uint32_t steps)
{
    s_lsf_div.found = 1;
    s_lsf_div.kind = kind;
    s_lsf_div.frame = s_lsf_frame;
    s_lsf_div.entry = s_lsf_dispatch_entry;
    s_lsf_div.pc = pc;
    s_lsf_div.addr = addr;
    s_lsf_div.interp_expected = exp;
    s_lsf_div.compiled_actual = act;
    s_lsf_div.reg = reg;
    s_lsf_div.trace_ops = s_ls_trace_n;
    s_lsf_div.replay_ops = s_ls_trace_idx;
    s_lsf_div.steps = steps;
    s_lsf_div_idx = (int32_t)s_ls_trace_idx;
    keep_div_trace(s_lsf_div_trace, &s_lsf_div_trace_n);
}

// Runs the recorded segment again from its entry registers, feeding reads from the trace and
// checking writes against it, then compares the final registers with those the compiled code left
// in exit_ctx.
void lsf_replay_and_compare(const CPUState* exit_ctx)
{
    static CPUState ctx;
    ctx = s_lsf_R0;
    int32_t saved_unsupported, gte_started;
    // The replay runs on the live debug globals, so these two are saved and put back to keep it
    // invisible to the running program.
    const uint32_t saved_func = g_debug_current_func_addr;
    const uint32_t saved_store = g_debug_last_store_pc;
    s_ls_trace_idx = 0;
    replay_enter(&saved_unsupported, &gte_started);
    const uint32_t exit_pc = exit_ctx->pc & PHYS;
    uint32_t pc = s_lsf_entry;
    uint32_t steps = 0;
    int32_t how = 3; /* 0 at the exit, 1 broken, 2 unsupported, 3 cap */
    while (steps < FUNC_REPLAY_CAP) {
        // The exit address alone is not enough, as a loop may pass it early. With 12 accesses
        // recorded and 9 replayed the run goes on; it stops at that pc once the cursor reaches 12.
        // The step test lets a segment that ends where it began run at all.
        if (steps > 0 && (pc & PHYS) == exit_pc && s_ls_trace_idx == s_ls_trace_n) {
            how = 0;
            break;
        }
        const int32_t r = replay_step(&ctx, &pc);
        steps++;
        if (r == 2) {
            how = 2;
            break;
        }
        if (replay_broken()) {
            how = 1;
            break;
        }
        if (r == 1 && pc == 0) {
            how = 4;
            break;
        }
    }
    s_lsf_div.segments_checked++;
    replay_leave(saved_unsupported, gte_started);
    g_debug_current_func_addr = saved_func;
    g_debug_last_store_pc = saved_store;
    if (s_lsf_div.found)
        return;
    const uint32_t at = s_ls_cur_pc;
    if (how == 1) {
        // A broken replay is either a mismatch, reported with its own pc and address, or an access
        // beyond the recording, reported with the two trace positions.
        if (s_ls_mismatch)
            func_div_record(func_kind_of_mismatch(), s_ls_m_pc, s_ls_m_addr, s_ls_m_exp, s_ls_m_act, 0, steps);
        else
            func_div_record(FK_TRACE_EXHAUSTED, at, 0, s_ls_trace_idx, s_ls_trace_n, 0, steps);
        return;
    }
    if (how == 2) {
        func_div_record(FK_UNSUPPORTED, pc, 0, 0, 0, 0, steps);
        return;
    }
    if (how != 0) {
        func_div_record(FK_PATH_CAP, pc, 0, s_ls_trace_idx, s_ls_trace_n, 0, steps);
        return;
    }
    if ((pc & PHYS) != exit_pc) {
        func_div_record(FK_PC, pc, 0, pc, exit_ctx->pc, 0, steps);
        return;
    }
    // The first differing register, from 0 upwards, is the one reported; hi and lo are looked at
    // once the 32 general registers agree.
    for (int32_t r = 0; r < 32; ++r)
        if (ctx.gpr[r] != exit_ctx->gpr[r]) {
            func_div_record(FK_GPR, pc, 0, ctx.gpr[r], exit_ctx->gpr[r], r, steps);
            return;
        }
    if (ctx.hi != exit_ctx->hi)
        func_div_record(FK_HI, pc, 0, ctx.hi, exit_ctx->hi, 0, steps);
    else if (ctx.lo != exit_ctx->lo)
        func_div_record(FK_LO, pc, 0, ctx.lo, exit_ctx->lo, 0, steps);
}

/* Appends to a caller's buffer without ever passing its end. */
struct JsonOut {
    char* buf;
    int32_t size;
    int32_t len;
};

__attribute__((format(printf, 2, 3))) void jout(JsonOut* o, const char* fmt, ...)
{
    // One byte is kept for the terminator, so a full buffer makes further calls do nothing.
    if (o->size <= 0 || o->len >= o->size - 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(o->buf + o->len, (size_t)(o->size - o->len), fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the length it wanted, not what fitted. With size 100, len 90 and a wanted
    // 25, the text was cut, so len becomes 99, the terminator's place. Adding 25 would put the
    // next write past the end.
    o->len = (n >= o->size - o->len) ? o->size - 1 : o->len + n;
}

void jout_trace(JsonOut* o, const LsTraceEntry* t, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        // An entry takes at most 25 characters, comma included, so 48 free bytes keep entries
        // whole and still leave room for the closing brackets.
        if (o->size - o->len < 48)
            break;
        jout(o, "%s\"%c%d:%08X=%08X\"", i ? "," : "", t[i].op ? 'W' : 'R', t[i].width, t[i].addr, t[i].value);
    }
}

// True while any user of the shared trace is recording, replaying or armed; a shadow recording
// must not start then.
int32_t any_lockstep_activity(void)
{
    return s_ls_shadow_owner != 0 || g_ls_mode != LS_MODE_OFF || g_ls_replay_active || s_lsf_active ||
           s_ls_prev_valid;
}

} // namespace

/* ---- slicing ---- */

int32_t psx_precise_slice_init_from_env(void)
{
    const char* v = platform_env_get("PSX_PRECISE_SLICE");
    g_psx_precise_slice = (v && v[0] == '1') ? 1 : 0;
    return g_psx_precise_slice;
}

int32_t psx_slice_block_impl(CPUState* cpu, uint32_t block_pc, uint32_t block_cycles, int32_t force)
{
    // Returning 0 tells the caller to run the block as compiled. A block met while g_precise_mode
    // is set or inside an exception is left alone, so slices do not nest.
    if (!g_psx_precise_slice || g_precise_mode || psx_get_in_exception() || cpu == nullptr)
        return 0;
    // Slices fetch from guest RAM only; code elsewhere runs as compiled.
    if (!in_ram(block_pc))
        return 0;
    const uint64_t next = cycles_to_next_event();
    // Summed in 64 bits so that it cannot wrap. With a margin of 100 and a block of 40 cycles the
    // horizon is 140: an event 120 cycles away starts a slice, one 200 cycles away leaves the
    // block compiled.
    const uint64_t horizon = (uint64_t)(uint32_t)slice_margin() + (uint64_t)block_cycles;
    if (irq_deliverable(cpu)) {
        g_slice_entry_deliverable = 1;
    } else if (slice_always() || horizon >= next || force || horizon > 0xFFFFFFFFull) {
        g_slice_entry_deliverable = 0;
    } else {
        return 0;
    }
    return slice_run(cpu, block_pc);
}

void psx_slice_escape_fixup(uint64_t target_epoch)
{
    // A slice begun in the target epoch or a later one is treated as abandoned by the long jump,
    // so its flags are restored. One from an earlier epoch keeps running with its flags as they
    // are.
    if (s_slice_running && s_slice_epoch >= target_epoch)
        slice_restore_flags();
}

void psx_slice_scheduler_escape_fixup(void)
{
    // Leaving through the scheduler drops a running slice whatever its epoch.
    if (s_slice_running)
        slice_restore_flags();
}

/* ---- recording hooks ---- */

uint32_t ls_read_hook(uint32_t addr, int32_t width, uint32_t value)
{
    // Recording passes the real value through and notes it. Replay ignores the value given and
    // returns the recorded one, so the interpreter sees the memory the compiled code saw, even
    // where it has changed since.
    if (g_ls_mode == LS_MODE_RECORD) {
        trace_append(0, width, addr, value);
        return value;
    }
    if (g_ls_mode != LS_MODE_REPLAY)
        return value;
    if (s_ls_trace_idx >= s_ls_trace_n) {
        s_ls_replay_done = 1;
        return 0;
    }
    const LsTraceEntry& e = s_ls_trace[s_ls_trace_idx];
    // Accesses must match strictly in order, by direction, width and address. On a match the
    // cursor moves on; on a mismatch it stays on the offending entry.
    if (e.op == 0 && e.width == (uint8_t)width && e.addr == addr) {
        s_ls_trace_idx++;
        return e.value;
    }
    // The recorded address is reported even when the direction or width differed, so expected and
    // actual may show the same address.
    note_mismatch(1, addr, addr, e.addr);
    return 0;
}

void ls_write_hook(uint32_t addr, int32_t width, uint32_t value)
{
    if (g_ls_mode == LS_MODE_RECORD) {
        trace_append(1, width, addr, value);
        return;
    }
    if (g_ls_mode != LS_MODE_REPLAY)
        return;
    if (s_ls_trace_idx >= s_ls_trace_n) {
        s_ls_replay_done = 1;
        return;
    }
    const LsTraceEntry& e = s_ls_trace[s_ls_trace_idx];
    if (e.op == 1 && e.width == (uint8_t)width && e.addr == addr) {
        // The cursor moves before the value is compared, so after a value mismatch it stands one
        // past the bad entry, but after an address mismatch on the entry itself.
        s_ls_trace_idx++;
        if (e.value != value)
            note_mismatch(3, addr, value, e.value);
        return;
    }
    note_mismatch(2, addr, addr, e.addr);
}

void ls_note_exception_entry(void)
{
    // The handler's own accesses land in the trace as well, and a replay of the interrupted code
    // would not make them. The flag lets the owner throw the recording away.
    if (s_lsf_active)
        s_lsf_saw_irq = 1;
    if (s_ls_shadow_owner == 1)
        s_ls_shadow_saw_exception = 1;
}

/* ---- block checks ---- */

void ls_at_leader(uint32_t block_pc, const CPUState* cpu)
{
    // While a function check is armed, block checks are held off completely, since both would need
    // the same trace.
    if (s_lsf_active) {
        // The first leader of an armed function check starts its segment.
        if (!s_lsf_recording && cpu && g_ls_mode == LS_MODE_OFF && !s_ls_shadow_owner && !s_ls_prev_valid &&
            !s_lsf_div.found) {
            // The snapshot and the empty trace have to belong to the same moment, so both are
            // taken here, just before recording is switched on.
            s_lsf_R0 = *cpu;
            trace_reset();
            mismatch_reset();
            s_lsf_entry = block_pc | 0x80000000u;
            s_lsf_recording = 1;
            g_ls_mode = LS_MODE_RECORD;
        }
        return;
    }
    if (s_ls_frame_hi == 0 || s_ls_div.found || cpu == nullptr || g_ls_replay_active)
        return;
    const uint32_t f = frame_now();
    if (f >= s_ls_frame_lo && f <= s_ls_frame_hi) {
        // A leader closes the previous block before it opens the next. Recording goes off first,
        // as the replay must not add to the trace it reads.
        if (s_ls_prev_valid) {
            g_ls_mode = LS_MODE_OFF;
            s_ls_prev_valid = 0;
            if (s_ls_record_only)
                s_ls_div.blocks_checked++;
            else if (ls_replay_and_compare(block_pc))
                return;
        }
        const uint32_t p = block_pc & PHYS;
        // Leaves out the first 64 KB, which belong to the BIOS kernel, and anything outside RAM. A
        // shadow owner keeps the trace to itself.
        if (!g_ls_dirty_observe && p >= 0x10000u && p < RAM_BYTES && !s_ls_shadow_owner) {
            s_ls_R0 = *cpu;
            trace_reset();
            mismatch_reset();
            s_ls_block = block_pc;
            s_ls_prev_valid = 1;
            g_ls_mode = LS_MODE_RECORD;
        }
    } else if (s_ls_prev_valid) {
        // Leaving the frame window drops the open recording without checking it.
        g_ls_mode = LS_MODE_OFF;
        s_ls_prev_valid = 0;
    }
}

/* ---- function checks ---- */

void ls_func_enter(uint32_t func_addr, uint64_t enabled)
{
    if (s_lsf_frame_hi == 0 || s_lsf_div.found || enabled == 0)
        return;
    // A call made inside a checked function lands here and is counted as a conflict; its accesses
    // stay part of the outer segment.
    if (g_ls_replay_active || g_ls_mode != LS_MODE_OFF || s_lsf_active) {
        s_lsf_div.skipped_conflict++;
        return;
    }
    if (psx_get_in_exception()) {
        s_lsf_div.skipped_irq++;
        return;
    }
    const uint32_t f = frame_now();
    // Frames outside the window, both ends of which are included, are counted as disabled.
    if (f < s_lsf_frame_lo || f > s_lsf_frame_hi) {
        s_lsf_div.skipped_disabled++;
        return;
    }
    const uint32_t p = func_addr & PHYS;
    if (p < 0x10000u || p >= RAM_BYTES)
        return;
    // This just arms the check. Registers are captured at the first leader, where ls_at_leader
    // knows the block the replay has to start from.
    s_lsf_active = 1;
    s_lsf_recording = 0;
    s_lsf_saw_irq = 0;
    s_lsf_dispatch_entry = func_addr;
    s_lsf_frame = f;
}

void ls_func_exit(uint32_t func_addr, const CPUState* cpu, int32_t ok)
{
    if (!s_lsf_active)
        return;
    // The exit of an inner function: the outer check stays armed and goes on recording until its
    // own entry address comes back.
    if (func_addr != s_lsf_dispatch_entry) {
        s_lsf_div.skipped_conflict++;
        return;
    }
    const int32_t was_recording = s_lsf_recording;
    if (was_recording)
        g_ls_mode = LS_MODE_OFF;
    s_lsf_active = 0;
    s_lsf_recording = 0;
    // The order decides which counter a segment gets: one that never recorded, or was not handled,
    // goes first, then interrupted, then overflowed ones. What is left is replayed, or just
    // counted in record-only mode.
    if (!was_recording || cpu == nullptr || !ok)
        s_lsf_div.skipped_unhandled++;
    else if (s_lsf_saw_irq)
        s_lsf_div.skipped_irq++;
    else if (s_ls_overflow)
        s_lsf_div.skipped_overflow++;
    else if (s_lsf_record_only)
        s_lsf_div.segments_checked++;
    else
        lsf_replay_and_compare(cpu);
}

/* ---- controls ---- */

void ls_set_window(uint32_t lo, uint32_t hi)
{
    s_ls_frame_lo = lo;
    s_ls_frame_hi = hi;
}
void ls_set_record_only(int32_t flag) { s_ls_record_only = flag ? 1 : 0; }
void ls_func_set_window(uint32_t lo, uint32_t hi)
{
    s_lsf_frame_lo = lo;
    s_lsf_frame_hi = hi;
}
void ls_func_set_record_only(int32_t flag) { s_lsf_record_only = flag ? 1 : 0; }

// A counter, so begin and end pairs may nest. The end never takes it below 0, which keeps a stray
// end from cancelling a later begin.
void ls_suppress_begin(void) { g_ls_suppress_record++; }
void ls_suppress_end(void)
{
    if (g_ls_suppress_record > 0)
        g_ls_suppress_record--;
}

// Writes the block report as JSON and returns its length without the terminator. A buffer that is
// too small yields cut, but still terminated, text.
int32_t ls_get_diverge_json(char* buf, int32_t size)
{
    if (buf == nullptr || size <= 0)
        return 0;
    buf[0] = '\0';
    JsonOut o{buf, size, 0};
    const LsBlockDiv& d = s_ls_div;
    // A kind outside the table prints as "none" rather than reading past the array.
    const char* kind = (d.kind >= 0 && d.kind < (int32_t)(sizeof k_block_kinds / sizeof *k_block_kinds))
                           ? k_block_kinds[d.kind]
                           : "none";
    jout(&o,
         "{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"block\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
         "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%d,\"blocks_checked\":%llu,"
         "\"window\":[%u,%u],\"div_idx\":%d,\"trace\":[",
         d.found, kind, d.frame, d.block, d.pc, d.addr, d.interp_expected, d.compiled_actual, d.reg,
         (unsigned long long)d.blocks_checked, s_ls_frame_lo, s_ls_frame_hi, s_ls_div_idx);
    jout_trace(&o, s_ls_div_trace, s_ls_div_trace_n);
    jout(&o, "]}");
    return o.len;
}

int32_t ls_get_func_json(char* buf, int32_t size)
{
    if (buf == nullptr || size <= 0)
        return 0;
    buf[0] = '\0';
    JsonOut o{buf, size, 0};
    const LsFuncDiv& d = s_lsf_div;
    const char* kind = (d.kind >= 0 && d.kind < (int32_t)(sizeof k_func_kinds / sizeof *k_func_kinds))
                           ? k_func_kinds[d.kind]
                           : "none";
    jout(&o,
         "{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"entry\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
         "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%d,\"segments_checked\":%llu,"
         "\"skipped_irq\":%llu,\"skipped_overflow\":%llu,\"skipped_unhandled\":%llu,\"skipped_conflict\":%llu,"
         "\"skipped_disabled\":%llu,\"window\":[%u,%u],\"trace_ops\":%u,\"replay_ops\":%u,\"steps\":%u,"
         "\"div_idx\":%d,\"trace\":[",
         d.found, kind, d.frame, d.entry, d.pc, d.addr, d.interp_expected, d.compiled_actual, d.reg,
         (unsigned long long)d.segments_checked, (unsigned long long)d.skipped_irq,
         (unsigned long long)d.skipped_overflow, (unsigned long long)d.skipped_unhandled,
         (unsigned long long)d.skipped_conflict, (unsigned long long)d.skipped_disabled, s_lsf_frame_lo,
         s_lsf_frame_hi, d.trace_ops, d.replay_ops, d.steps, s_lsf_div_idx);
    jout_trace(&o, s_lsf_div_trace, s_lsf_div_trace_n);
    jout(&o, "]}");
    return o.len;
}

/* ---- shadow recording ---- */

int32_t ls_shadow_record_begin(void)
{
    // Refuses instead of waiting, so a caller that gets 0 must not call the matching end and has
    // no trace of its own.
    if (any_lockstep_activity())
        return 0;
    trace_reset();
    mismatch_reset();
    s_ls_shadow_saw_exception = 0;
    s_ls_shadow_owner = 1;
    g_ls_mode = LS_MODE_RECORD;
    return 1;
}

int32_t ls_shadow_record_end(int32_t* ops, int32_t* saw_exception)
{
    if (s_ls_shadow_owner != 1)
        return 0;
    g_ls_mode = LS_MODE_OFF;
    s_ls_shadow_owner = 0;
    if (ops)
        *ops = (int32_t)s_ls_trace_n;
    if (saw_exception)
        *saw_exception = s_ls_shadow_saw_exception;
    // 1 says the trace is complete. After an overflow the recording is closed all the same and ops
    // holds the capped count, but replay_begin will refuse the trace.
    return s_ls_overflow ? 0 : 1;
}

int32_t ls_shadow_replay_begin(void)
{
    if (s_ls_shadow_owner != 0 || g_ls_mode != LS_MODE_OFF || g_ls_replay_active || s_ls_overflow)
        return 0;
    // Rewinds the cursor and clears the mismatch but keeps the entries, so one recording can be
    // replayed several times.
    mismatch_reset();
    s_ls_shadow_owner = 2;
    g_ls_mode = LS_MODE_REPLAY;
    g_ls_replay_active = 1;
    return 1;
}

int32_t ls_shadow_replay_end(int32_t* idx, int32_t* kind, int32_t* pc, int32_t* addr, int32_t* expected,
                             int32_t* actual)
{
    if (s_ls_shadow_owner != 2)
        return 0;
    // Success needs the whole trace used up: with 10 accesses recorded and 8 replayed the result
    // is 0 although no mismatch was noted and kind stays 0.
    const int32_t ok = !s_ls_mismatch && !s_ls_replay_done && s_ls_trace_idx == s_ls_trace_n;
    g_ls_mode = LS_MODE_OFF;
    g_ls_replay_active = 0;
    s_ls_shadow_owner = 0;
    if (idx)
        *idx = (int32_t)s_ls_trace_idx;
    if (kind)
        *kind = s_ls_m_kind;
    if (pc)
        *pc = (int32_t)s_ls_m_pc;
    if (addr)
        *addr = (int32_t)s_ls_m_addr;
    if (expected)
        *expected = (int32_t)s_ls_m_exp;
    if (actual)
        *actual = (int32_t)s_ls_m_act;
    return ok;
}

// Gives up a recording or replay from any state. The trace entries stay readable, but the owner
// and the mode are released.
void ls_shadow_abort(void)
{
    g_ls_mode = LS_MODE_OFF;
    g_ls_replay_active = 0;
    s_ls_shadow_owner = 0;
    s_ls_shadow_saw_exception = 0;
}

uint32_t ls_trace_count(void) { return s_ls_trace_n; }
int32_t ls_trace_overflowed(void) { return s_ls_overflow; }
// Points into the shared buffer, so the entries hold good only until the next recording; read no
// more than ls_trace_count of them.
const LsTraceEntry* ls_trace_entries(void) { return s_ls_trace; }

// Returns switches, counters, windows and reports to their start values. The register snapshots
// are left as they are, because a new recording overwrites them before they are read.
void ls_shadow_reset(void)
{
    g_psx_precise_slice = 0;
    s_slice_always = -1;
    s_slice_margin = -1;
    s_slice_running = 0;
    g_slice_fired = g_slice_irq_taken = 0;
    g_slice_entry_deliverable = g_slice_exit_pc = g_slice_exit_reason = g_slice_exit_iter = 0;
    g_slice_exit_want = g_slice_exit_dirty = g_slice_exit_in_text = g_slice_exit_dispatchable = 0;
    g_slice_last_block = g_slice_last_first_pc = g_slice_last_first_insn = 0;
    g_slice_last_committed = g_slice_last_istat = g_slice_last_imask = g_slice_last_sr = 0;
    g_ls_mode = LS_MODE_OFF;
    g_ls_dirty_observe = 0;
    g_ls_suppress_record = 0;
    g_ls_replay_active = 0;
    trace_reset();
    mismatch_reset();
    s_ls_cur_pc = 0;
    s_ls_frame_lo = s_ls_frame_hi = 0;
    s_ls_record_only = 0;
    s_ls_block = 0;
    s_ls_prev_valid = 0;
    s_ls_div = LsBlockDiv{};
    s_ls_div_idx = 0;
    s_ls_div_trace_n = 0;
    s_lsf_frame_lo = s_lsf_frame_hi = 0;
    s_lsf_record_only = 0;
    s_lsf_active = s_lsf_recording = s_lsf_saw_irq = 0;
    s_lsf_dispatch_entry = s_lsf_entry = s_lsf_frame = 0;
    s_lsf_div = LsFuncDiv{};
    s_lsf_div_idx = 0;
    s_lsf_div_trace_n = 0;
    s_ls_shadow_owner = 0;
    s_ls_shadow_saw_exception = 0;
}
