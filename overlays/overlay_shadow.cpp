/* Shadow diff of native functions against the interpreter, the fingerprint
 * log of dispatched calls, and the loader's JSON dumps for the debug
 * server. A shadow run's effects on the machine are the interpreter half's;
 * the native half runs on a private copy of the context against the
 * lockstep replay of the recorded accesses and is only compared. The run
 * stays C-style: both halves may long-jump out, and the escape fix-ups put
 * back what it changed. */
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host_frame.h"
#include "machine/checksum.h"
#include "machine/cpu_state.h"
#include "machine/dirty_ram.h"
#include "machine/exceptions.h"
#include "machine/gte_hooks.h"
#include "machine/memory.h"
#include "machine/psx_bios_backend.h"
#include "machine/psx_cycles.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/dirty_ram_xprobe.h"
#include "overlays/ls_shadow.h"
#include "overlays/overlay_loader_internal.h"
#include "platform/env.h"
#include "platform/fs.h"

// Compares a native function with the interpreter by running the same call twice. run_shadow_diff
// first interprets the call on the live context while accesses are recorded, then runs the native
// code on s_native against that recording, and compares registers, timing state and cycles.
// Agreement raises the candidate's diff_passes; a difference clears it and goes into s_sdiv for
// the JSON dumps. The run keeps its state in file-level variables, so runs must not nest, and a
// long jump out of one has to pass through overlay_shadow_escape or
// overlay_shadow_scheduler_escape. The fingerprint ring is separate from all this and is filled by
// overlay_fp_log.
int32_t s_diff_mode = 0;
// Zero selects every candidate for the diff; otherwise cand_selected_for_diff narrows the choice
// to this address.
uint32_t s_diff_addr = 0;
int32_t s_in_shadow = 0;
// Index of the candidate whose native half is running, and -1 at other times, including the
// interpreter half. The escape code uses it to tell the two halves apart.
int32_t s_shadow_cand = -1;

/* Where the native half resumes when it asks for something only the live
 * machine could do (a system call, a BREAK, an escape): the recording
 * cannot answer it and the machine must not see it twice. */
static jmp_buf s_native_anchor;
// Set only while the frame that called setjmp is still active. Jumping to the anchor after that
// frame has returned would be undefined.
static int32_t s_native_anchor_armed = 0;
/* What the native half's frames raise on the way in and lower on the way
 * out; a jump back to the anchor skips the lowering. */
static int32_t s_anchor_dispatch_depth = 0;
static int32_t s_anchor_mixed_depth = 0;
static int32_t s_anchor_interp_active = 0;
static OverlayNativeMark s_anchor_native;

namespace {

constexpr uint32_t DIFF_PASS_CAP = 32u;
// With at most 16 records for one candidate, the 512 places cannot be used up by fewer than 32
// different functions.
constexpr int32_t SDIV_CAP = 512;
constexpr int32_t SDIV_PER_CAND = 16;
constexpr uint32_t FP_RING = 65536u;
// Limits how many dispatches the native half may make after its function returns, so a call that
// never gets back to its caller still ends.
constexpr uint32_t CONTINUATION_CAP = 8192u;

// Kind 0 is not listed because it means that no difference was found. These numbers appear as they
// are in the JSON dump, so renumbering them changes what its readers see.
enum : int32_t { K_PC = 1, K_GPR = 2, K_HI = 3, K_LO = 4, K_COP0 = 5, K_GTE_DATA = 6, K_GTE_CTRL = 7,
                 K_MULDIV = 8, K_GTE_READY = 9, K_CREDIT = 10, K_CREDIT_REG = 11, K_PREV_LOAD = 12,
                 K_PENDING_REG = 13, K_PENDING_LAT = 14, K_CYCLES = 15, K_NO_NATIVE = 16, K_SCHED = 18 };

// One recorded divergence. The two cycle fields count from the start of the call, not from the
// start of the machine. The trace fields come from the load/store replay and describe where that
// went wrong, if it did.
struct ShadowDiv {
    uint64_t seq;
    uint32_t addr;
    int32_t kind, index;
    int64_t cyc_native, cyc_interp;
    uint32_t trace_ops, replay_ops;
    int32_t trace_kind;
    uint32_t trace_pc, trace_addr, trace_expected, trace_actual;
    int32_t reg;
    uint32_t reg_native, reg_interp;
    int32_t hi, lo;
    int64_t ram_off;
    uint32_t ram_native, ram_interp;
};

// The register arrays hold the 32 general registers, then hi at index 32 and lo at index 33.
struct FpRecord {
    uint64_t seq, cycle;
    uint32_t addr, in_crc, out_crc;
    int32_t native;
    uint32_t in_regs[34], out_regs[34];
};

uint64_t s_shadow_epoch = 0;
int32_t s_shadow_scheduler_bail = 0;
uint64_t s_shadow_calls = 0, s_shadow_divs = 0, s_shadow_skipped_dev = 0;
uint32_t s_shadow_escapes = 0, s_shadow_escapes_native = 0;

/* What a run changes and gives back. */
struct ShadowSaved {
    int32_t suppress_irq, native_exec, mmio_watch, phase, call_bail;
    uint32_t func_addr, irq_callcount;
    uint64_t irq_suppressed;
};
// A single slot for the whole file: a nested run would overwrite the values that the outer one
// still has to give back.
ShadowSaved s_saved;

int32_t s_detail_captured = 0;
uint32_t s_detail_addr = 0;
uint32_t s_detail_nat_gpr[32], s_detail_int_gpr[32];
uint32_t s_detail_nat_hi = 0, s_detail_nat_lo = 0, s_detail_int_hi = 0, s_detail_int_lo = 0;

ShadowDiv s_sdiv[SDIV_CAP];
int32_t s_sdiv_n = 0;

FpRecord* s_fp = nullptr; /* allocated on first use: 35 MB nobody pays for unless logging */
uint64_t s_fp_seq = 0;
int32_t s_fp_enabled = -1;

/* Per-run scratch kept out of the run's frame (a long jump may cross it). */
CPUState s_start, s_native;

const char* const k_reg_names[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                     "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                     "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// Has to run before run_shadow_diff changes s_suppress_irq and s_native_exec, or the changed
// values would be the ones restored.
void save_state(void)
{
    s_saved.suppress_irq = s_suppress_irq;
    s_saved.native_exec = s_native_exec;
    s_saved.mmio_watch = g_shadow_mmio_watch;
    s_saved.phase = g_exec_phase;
    s_saved.call_bail = g_psx_call_bail;
    s_saved.func_addr = g_debug_current_func_addr;
    s_saved.irq_callcount = s_irq_callcount;
    s_saved.irq_suppressed = s_irq_suppressed;
}

// The last step of every way out of a run. It also marks the run as finished, so code that needs
// s_shadow_cand must read it before calling this.
void restore_state(void)
{
    s_suppress_irq = s_saved.suppress_irq;
    s_native_exec = s_saved.native_exec;
    g_shadow_mmio_watch = s_saved.mmio_watch;
    g_exec_phase = s_saved.phase;
    g_psx_call_bail = s_saved.call_bail;
    g_debug_current_func_addr = s_saved.func_addr;
    s_irq_callcount = s_saved.irq_callcount;
    s_irq_suppressed = s_saved.irq_suppressed;
    s_in_shadow = 0;
    s_shadow_cand = -1;
    s_native_anchor_armed = 0;
}

// One unsigned comparison tests both ends. For start 0x1000 and length 0x100, p = 0x10FF gives
// 0xFF and is inside, while p = 0xFFF wraps to 0xFFFFFFFF and is outside.
inline bool ranges_hold(const OverlayCandidate& c, uint32_t p)
{
    for (int32_t i = 0; i < c.range_count; ++i)
        if (p - c.range_start[i] < c.range_len[i])
            return true;
    return false;
}

// Ranges are half-open, so neighbours do not overlap: 0x1000 to 0x1100 and 0x1100 to 0x1200 share
// no byte, and the test 0x1100 < 0x1100 fails.
bool ranges_overlap(const OverlayCandidate& a, const OverlayCandidate& b)
{
    for (int32_t i = 0; i < a.range_count; ++i)
        for (int32_t j = 0; j < b.range_count; ++j)
            if (a.range_start[i] < b.range_start[j] + b.range_len[j] &&
                b.range_start[j] < a.range_start[i] + a.range_len[i])
                return true;
    return false;
}

// A kind of 0 means equal. The index is a register number where the kind has one, otherwise -1.
struct Compare {
    int32_t kind, index;
    uint32_t native_value, interp_value;
};

/* The first difference between the native result n and the interpreter's i. */
Compare compare_states(const CPUState& n, uint32_t npc, const CPUState& i, uint32_t ipc, uint64_t c2, uint64_t c1)
{
    if (npc != ipc)
        return {K_PC, -1, npc, ipc};
    for (int32_t r = 0; r < 32; ++r)
        if (n.gpr[r] != i.gpr[r])
            return {K_GPR, r, n.gpr[r], i.gpr[r]};
    if (n.hi != i.hi)
        return {K_HI, -1, n.hi, i.hi};
    if (n.lo != i.lo)
        return {K_LO, -1, n.lo, i.lo};
    for (int32_t r = 0; r < 32; ++r)
        if (n.cop0[r] != i.cop0[r])
            return {K_COP0, r, n.cop0[r], i.cop0[r]};
    for (int32_t r = 0; r < 32; ++r)
        if (n.cop2_data[r] != i.cop2_data[r])
            return {K_GTE_DATA, r, n.cop2_data[r], i.cop2_data[r]};
    for (int32_t r = 0; r < 32; ++r)
        if (n.cop2_ctrl[r] != i.cop2_ctrl[r])
            return {K_GTE_CTRL, r, n.cop2_ctrl[r], i.cop2_ctrl[r]};
    if (n.muldiv_ready != i.muldiv_ready)
        return {K_MULDIV, -1, (uint32_t)n.muldiv_ready, (uint32_t)i.muldiv_ready};
    if (n.gte_ready != i.gte_ready)
        return {K_GTE_READY, -1, (uint32_t)n.gte_ready, (uint32_t)i.gte_ready};
    for (int32_t r = 0; r < 33; ++r)
        if (n.load_credit[r] != i.load_credit[r])
            return {K_CREDIT, r, n.load_credit[r], i.load_credit[r]};
    if (n.credit_reg != i.credit_reg)
        return {K_CREDIT_REG, -1, n.credit_reg, i.credit_reg};
    if (n.prev_load_reg != i.prev_load_reg)
        return {K_PREV_LOAD, -1, n.prev_load_reg, i.prev_load_reg};
    if (n.pending_load_reg != i.pending_load_reg)
        return {K_PENDING_REG, -1, n.pending_load_reg, i.pending_load_reg};
    if (n.pending_load_latency != i.pending_load_latency)
        return {K_PENDING_LAT, -1, n.pending_load_latency, i.pending_load_latency};
    // The full 64-bit counts are compared, but only their low halves are returned. The record
    // keeps the elapsed cycles separately.
    if (c2 != c1)
        return {K_CYCLES, -1, (uint32_t)c2, (uint32_t)c1};
    return {0, -1, 0, 0};
}

struct ReplayReport {
    int32_t ops, replay_ops, kind, pc, addr, expected, actual;
};

// Withdraws the candidate's earned passes and then logs the event. The candidate and the counters
// are updated first, so a full log never prevents that.
void record_divergence(int32_t k, const Compare& d, const CPUState& n, const CPUState& i, uint64_t c0, uint64_t c2,
                       uint64_t c1, const ReplayReport& rr)
{
    OverlayCandidate& c = s_cand[k];
    s_shadow_divs++;
    c.diff_passes = 0;
    c.device_touch = 1;
    // A thread switch asked for by the native half blacklists the candidate, whatever the
    // comparison said. s_valid_count drops only if the candidate was valid until now, which keeps
    // the count in step with the states.
    if (s_shadow_scheduler_bail && c.state != OVL_BLACKLISTED) {
        if (c.state == OVL_VALID && s_valid_count > 0)
            s_valid_count--;
        c.state = OVL_BLACKLISTED;
        loader_log("blacklist shadow scheduler divergence 0x%08X", c.entry);
    }
    // Only the first divergence since the last reset keeps its full register sets; later ones
    // leave them alone.
    if (!s_detail_captured) {
        s_detail_captured = 1;
        s_detail_addr = c.entry;
        std::memcpy(s_detail_nat_gpr, n.gpr, sizeof s_detail_nat_gpr);
        std::memcpy(s_detail_int_gpr, i.gpr, sizeof s_detail_int_gpr);
        s_detail_nat_hi = n.hi;
        s_detail_nat_lo = n.lo;
        s_detail_int_hi = i.hi;
        s_detail_int_lo = i.lo;
    }
    if (s_sdiv_n >= SDIV_CAP)
        return;
    int32_t mine = 0;
    for (int32_t j = 0; j < s_sdiv_n; ++j)
        mine += s_sdiv[j].addr == c.entry;
    if (mine >= SDIV_PER_CAND)
        return;
    ShadowDiv& r = s_sdiv[s_sdiv_n++];
    r = ShadowDiv{};
    r.seq = s_shadow_calls;
    r.addr = c.entry;
    r.kind = d.kind;
    r.index = (d.kind == K_GPR || d.kind == K_COP0 || d.kind == K_GTE_DATA || d.kind == K_GTE_CTRL ||
               d.kind == K_CREDIT)
                  ? d.index
                  : -1;
    // With c0 = 1000, c1 = 1120 and c2 = 1118 the record shows 118 native and 120 interpreted
    // cycles.
    r.cyc_native = (int64_t)(c2 - c0);
    r.cyc_interp = (int64_t)(c1 - c0);
    r.trace_ops = (uint32_t)rr.ops;
    // The report holds addresses and values as signed integers. The casts keep their bits, so they
    // print as plain hexadecimal.
    r.replay_ops = (uint32_t)rr.replay_ops;
    r.trace_kind = rr.kind;
    r.trace_pc = (uint32_t)rr.pc;
    r.trace_addr = (uint32_t)rr.addr;
    r.trace_expected = (uint32_t)rr.expected;
    r.trace_actual = (uint32_t)rr.actual;
    r.reg = d.kind == K_GPR ? d.index : -1;
    r.reg_native = d.native_value;
    r.reg_interp = d.interp_value;
    r.hi = d.kind == K_HI;
    r.lo = d.kind == K_LO;
    // No memory comparison is made here; -1 marks the memory fields as not filled in.
    r.ram_off = -1;
}

// Undoes a run that a long jump is about to leave, since the normal end of run_shadow_diff will
// not be reached. If the native half was running, the candidate loses its passes as after a
// divergence, though no record is written.
void shadow_escape_cleanup(void)
{
    // Read now because restore_state, at the end, sets s_shadow_cand back to -1.
    const int32_t native_running = s_shadow_cand >= 0;
    if (native_running) {
        s_cand[s_shadow_cand].diff_passes = 0;
        s_cand[s_shadow_cand].device_touch = 1;
    }
    gte_replay_side_effects_end();
    (void)psx_cycle_replay_end();
    psx_icache_shadow_abort();
    ls_shadow_abort();
    s_shadow_escapes++;
    if (native_running) {
        s_shadow_escapes_native++;
        gte_precision_speculative_end();
    }
    restore_state();
}

/* Appends to a caller's buffer without ever passing its end. */
struct Out {
    char* buf;
    int32_t size;
    int32_t len;
    int32_t room() const { return size - len; }
};

__attribute__((format(printf, 2, 3))) void put(Out* o, const char* fmt, ...)
{
    if (o->size <= 0 || o->len >= o->size - 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(o->buf + o->len, (size_t)(o->size - o->len), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what fitted. With size 10 and len 6, a text of 7
    // characters is cut to 3 and len becomes 9; further calls then return at once.
    if (n >= 0)
        o->len = (n >= o->size - o->len) ? o->size - 1 : o->len + n;
}

// Returns false for a null buffer or a size of zero or less, and the dump functions then return 0.
// Otherwise the buffer already holds an empty string.
bool out_start(Out* o, char* buf, int32_t size)
{
    o->buf = buf;
    o->size = size;
    o->len = 0;
    if (buf == nullptr || size <= 0)
        return false;
    buf[0] = '\0';
    return true;
}

// Covers registers 1 to 31, hi and lo, 33 words in all. Register 0 is left out because it is fixed
// at zero on MIPS and carries no information.
uint32_t regs_crc(const uint32_t* gpr, uint32_t hi, uint32_t lo)
{
    uint32_t words[33];
    std::memcpy(words, gpr + 1, 31 * sizeof(uint32_t));
    words[31] = hi;
    words[32] = lo;
    return crc32_compute(reinterpret_cast<const uint8_t*>(words), sizeof words);
}

} // namespace

/* ---- selection and the run ---- */

int32_t overlay_loader_set_diff_mode(int32_t on)
{
    s_diff_mode = on ? 1 : 0;
    return s_diff_mode;
}

// An address may lie in the candidate's entry or ranges, or may be the entry of some other
// candidate whose ranges overlap this one. The second case also picks functions that share code
// with the one asked for.
int32_t cand_selected_for_diff(int32_t k)
{
    if (s_diff_addr == 0)
        return 1;
    const uint32_t p = OVL_PHYS(s_diff_addr);
    const OverlayCandidate& c = s_cand[k];
    if (c.entry == p || ranges_hold(c, p))
        return 1;
    const int32_t slot = overlay_idx_find(p);
    // Walks the candidates that share the entry p; a negative index ends the chain, and a missing
    // slot gives an empty walk.
    for (int32_t o = slot >= 0 ? s_idx[slot].first : -1; o >= 0; o = s_cand[o].next)
        if (ranges_overlap(s_cand[o], c))
            return 1;
    return 0;
}

// The interpreter half decides what the machine sees, so the exits without a comparison still
// leave ctx properly advanced. Only the verdict on the candidate depends on the native half.
void run_shadow_diff(CPUState* ctx, int32_t k, uint32_t pc)
{
    s_in_shadow = 1;
    s_shadow_epoch = psx_exception_setjmp_epoch();
    save_state();
    // Interrupt suppression on and native execution off stay in force for both halves, until
    // restore_state.
    s_suppress_irq = 1;
    s_native_exec = 0;
    s_shadow_scheduler_bail = 0;
    s_start = *ctx;
    // Taken before the run because the function may overwrite its return address register, and
    // both halves need the same value.
    const uint32_t r = ctx->gpr[31];
    const uint64_t c0 = psx_get_cycle_count();

    const int32_t icache_ok = psx_icache_shadow_record_begin();
    // Both recordings are needed. If either cannot start, the call is only interpreted and counted
    // as skipped, after dropping an instruction cache recording that did start.
    if (!icache_ok || !ls_shadow_record_begin()) {
        if (icache_ok)
            psx_icache_shadow_abort();
        dirty_ram_dispatch(ctx, pc, r);
        s_shadow_calls++;
        s_shadow_skipped_dev++;
        restore_state();
        return;
    }

    // Interpreter half: the function runs for real.
    dirty_ram_dispatch(ctx, pc, r);
    ReplayReport rr{};
    int32_t saw_exception = 0;
    const int32_t recorded = ls_shadow_record_end(&rr.ops, &saw_exception);
    s_shadow_calls++;
    const uint64_t c1 = psx_get_cycle_count();
    // A run with an incomplete recording or an exception cannot be replayed. The interpreter's
    // result stands, and the candidate neither gains nor loses passes.
    if (!recorded || saw_exception) {
        s_shadow_skipped_dev++;
        psx_icache_shadow_abort();
        restore_state();
        return;
    }

    // Native half on a private copy of the start state.
    s_native = s_start;
    // Stays equal to c1 if the native half never runs, so that the record shows no invented cycle
    // difference.
    uint64_t c2 = c1;
    int32_t native_ran = 0;
    // Each replay starts only if the one before it did, and the flags tell the code below which
    // ones to end. The cycle replay begins at c0, so both halves count from the same point.
    const int32_t ls_ok = ls_shadow_replay_begin();
    const int32_t ic_ok = ls_ok && psx_icache_shadow_replay_begin();
    const int32_t cy_ok = ic_ok && psx_cycle_replay_begin(c0);
    const int32_t gte_ok = cy_ok && gte_replay_side_effects_begin();
    int32_t replay_ok = 0;
    // Volatile because it is shared across setjmp. Other locals read after the jump are set before
    // setjmp and not changed until then; a plain local changed in between would have an undefined
    // value.
    volatile int32_t native_trapped = 0;
    if (gte_ok) {
        native_ran = 1;
        OverlayCandidate& c = s_cand[k];
        s_shadow_cand = k;
        void (*const outer_flush)(void) = g_overlay_flush_pending_cycles;
        if (outer_flush)
            outer_flush();
        // Points the hook at the flush of the function's own module for the length of the native
        // half. A module index outside the table gives no hook.
        g_overlay_flush_pending_cycles =
            (c.module >= 0 && c.module < OVL_MAX_DLLS) ? s_dll_flush[c.module] : nullptr;
        const int32_t saved_phase = g_exec_phase;
        g_exec_phase = 2;
        // These marks must be taken before setjmp, because the trap path uses them to wind back
        // counters that the skipped frames never lowered.
        s_anchor_dispatch_depth = g_psx_dispatch_depth;
        s_anchor_mixed_depth = g_mixed_depth;
        s_anchor_interp_active = g_dirty_interp_active;
        overlay_loader_native_mark(&s_anchor_native);
        if (setjmp(s_native_anchor) == 0) {
            s_native_anchor_armed = 1;
            c.fn(&s_native);
            // The module may still hold batched cycles when the function returns. They are flushed
            // while the replay clock runs, otherwise c2 would come out too low.
            if (g_overlay_flush_pending_cycles)
                g_overlay_flush_pending_cycles();
            g_overlay_flush_pending_cycles = outer_flush;
            // The function returned into code outside the module: follow it
            // until it reaches the caller.
            g_exec_phase = 3;
            // Ends on pc 0, on a bail, on reaching the caller's address or after 8192 dispatches.
            // In that last case the pc reached goes into the comparison as it stands.
            for (uint32_t n = 0; s_native.pc != 0 && !g_psx_call_bail && n < CONTINUATION_CAP &&
                                 OVL_PHYS(s_native.pc) != OVL_PHYS(r);
                 ++n) {
                const uint32_t next = s_native.pc;
                // Cleared before the dispatch so that a pc other than 0 afterwards is a fresh
                // target and not the one just handled.
                s_native.pc = 0;
                psx_dispatch_call(&s_native, next, r);
            }
        } else {
            native_trapped = 1;
            // The module still holds the cycles it batched before the trap;
            // they belong to the replay, whose clock is dropped below, and
            // must not reach the live clock at the module's next flush.
            void (*const pending)(void) = g_overlay_flush_pending_cycles;
            if (pending)
                pending();
            void (*const own)(void) =
                (s_cand[k].module >= 0 && s_cand[k].module < OVL_MAX_DLLS) ? s_dll_flush[s_cand[k].module] : nullptr;
            // The hook may have changed during the run, so the function's own module is flushed
            // too, but not twice when both are the same.
            if (own && own != pending)
                own();
            g_psx_dispatch_depth = s_anchor_dispatch_depth;
            g_mixed_depth = s_anchor_mixed_depth;
            g_dirty_interp_active = s_anchor_interp_active;
            overlay_loader_native_restore(&s_anchor_native);
            g_overlay_flush_pending_cycles = outer_flush;
        }
        // Disarmed before the function goes on, so that a later trap cannot jump back into a
        // native half that is over.
        s_native_anchor_armed = 0;
        s_shadow_cand = -1;
        g_exec_phase = saved_phase;
        gte_replay_side_effects_end();
    } else if (cy_ok) {
        (void)psx_cycle_replay_end();
    }
    if (native_ran)
        c2 = psx_cycle_replay_end();
    if (ic_ok)
        psx_icache_shadow_replay_end();
    // Reports whether the native half made the recorded accesses; the remaining values locate the
    // first thing that did not fit.
    if (ls_ok)
        replay_ok = ls_shadow_replay_end(&rr.replay_ops, &rr.kind, &rr.pc, &rr.addr, &rr.expected, &rr.actual);
    psx_icache_shadow_abort();
    g_psx_call_bail = s_saved.call_bail;
    g_debug_current_func_addr = s_saved.func_addr;
    s_irq_callcount = s_saved.irq_callcount;
    s_irq_suppressed = s_saved.irq_suppressed;

    Compare d{0, -1, 0, 0};
    // K_NO_NATIVE covers three cases: the native half never started, its accesses did not match
    // the recording, or it trapped. The trace fields of the record help tell them apart.
    if (!native_ran || !replay_ok || native_trapped)
        d = Compare{K_NO_NATIVE, -1, 0, 0};
    else
    {
        // A native function returns with pc 0, the interpreter with the
        // caller's return address: both mean "back at r".
        const uint32_t npc = s_native.pc == 0 ? r : s_native.pc;
        const uint32_t ipc = ctx->pc == 0 ? r : ctx->pc;
        d = compare_states(s_native, npc, *ctx, ipc, c2, c1);
    }
    // Equal states do not excuse a requested thread switch. The run still counts as a divergence,
    // and record_divergence blacklists the candidate.
    if (d.kind == 0 && s_shadow_scheduler_bail)
        d = Compare{K_SCHED, -1, 0, 0};
    if (d.kind == 0) {
        // The count stops at 32 rather than growing without limit.
        if (s_cand[k].diff_passes < DIFF_PASS_CAP)
            s_cand[k].diff_passes++;
        restore_state();
        return;
    }
    record_divergence(k, d, s_native, *ctx, c0, c2, c1, rr);
    restore_state();
}

/* ---- escapes and thread switches ---- */

void overlay_loader_shadow_native_trap(void)
{
    if (!s_native_anchor_armed || s_shadow_cand < 0)
        return;
    s_native_anchor_armed = 0;
    longjmp(s_native_anchor, 1);
}

int32_t overlay_shadow_native_running(void) { return s_in_shadow && s_shadow_cand >= 0; }

// Returns 1 if the request came from the native half, which is then made to unwind through
// g_psx_call_bail instead of switching threads. Returns 0 when the caller should go ahead.
int32_t overlay_loader_shadow_native_thread_switch_bail(void)
{
    if (!overlay_shadow_native_running())
        return 0;
    s_shadow_scheduler_bail = 1;
    g_psx_call_bail = 1;
    return 1;
}

// Cleans up only if the jump leaves the run. For a run begun at epoch 5, a target of 4 or 5 lies
// outside it and ends it, while a target of 6 was set inside and the run goes on.
void overlay_shadow_escape(uint64_t target_epoch)
{
    if (s_in_shadow && s_shadow_epoch >= target_epoch)
        shadow_escape_cleanup();
}

// Takes no epoch: a scheduler escape during a run is always treated as leaving it.
void overlay_shadow_scheduler_escape(void)
{
    if (s_in_shadow)
        shadow_escape_cleanup();
}

// Returns to the starting state but keeps the fingerprint ring allocated for reuse. Setting
// s_fp_enabled to -1 makes the next query read the environment again.
void overlay_shadow_reset(void)
{
    s_diff_mode = 0;
    s_diff_addr = 0;
    s_in_shadow = 0;
    s_shadow_cand = -1;
    s_native_anchor_armed = 0;
    s_shadow_epoch = 0;
    s_shadow_scheduler_bail = 0;
    s_shadow_calls = s_shadow_divs = s_shadow_skipped_dev = 0;
    s_shadow_escapes = s_shadow_escapes_native = 0;
    s_detail_captured = 0;
    s_detail_addr = 0;
    s_sdiv_n = 0;
    s_fp_seq = 0;
    s_fp_enabled = -1;
}

// Any of the pointers may be null. The detail address is 0 until a divergence has been captured.
void overlay_loader_get_shadow_summary(uint64_t* calls, uint64_t* divergences, uint32_t* detail_address)
{
    if (calls)
        *calls = s_shadow_calls;
    if (divergences)
        *divergences = s_shadow_divs;
    if (detail_address)
        *detail_address = s_detail_captured ? s_detail_addr : 0;
}

/* ---- fingerprint log ---- */

int32_t overlay_fp_enabled(void)
{
    if (s_fp_enabled < 0) {
        const char* v = platform_env_get("PSX_OVERLAY_FP_LOG");
        s_fp_enabled = (v && v[0] != '\0' && v[0] != '0') ? 1 : 0;
    }
    return s_fp_enabled;
}

void overlay_regs_snap(OverlayRegsSnap* snap, const CPUState* ctx)
{
    for (int i = 0; i < 32; ++i)
        snap->gpr[i] = ctx->gpr[i];
    snap->hi = ctx->hi;
    snap->lo = ctx->lo;
}

uint32_t overlay_regs_crc(const CPUState* ctx) { return regs_crc(ctx->gpr, ctx->hi, ctx->lo); }

// Returns the checksum of the output registers, or 0 if the ring cannot be allocated. The sequence
// number advances only after the allocation, so s_fp is never null while s_fp_seq is above zero.
uint32_t overlay_fp_log(uint32_t pc, const OverlayRegsSnap* input, CPUState* output, int32_t native)
{
    if (s_fp == nullptr) {
        s_fp = new (std::nothrow) FpRecord[FP_RING];
        if (s_fp == nullptr)
            return 0;
    }
    const uint64_t seq = s_fp_seq++;
    FpRecord& r = s_fp[seq % FP_RING];
    r.seq = seq;
    r.cycle = psx_get_cycle_count();
    r.addr = OVL_PHYS(pc);
    r.native = native;
    std::memcpy(r.in_regs, input->gpr, 32 * sizeof(uint32_t));
    r.in_regs[32] = input->hi;
    r.in_regs[33] = input->lo;
    std::memcpy(r.out_regs, output->gpr, 32 * sizeof(uint32_t));
    r.out_regs[32] = output->hi;
    r.out_regs[33] = output->lo;
    r.in_crc = regs_crc(input->gpr, input->hi, input->lo);
    r.out_crc = regs_crc(output->gpr, output->hi, output->lo);
    return r.out_crc;
}

// Writes the log oldest first and returns the number of records, or -1 on failure. An empty log is
// still written, as an empty array.
int32_t overlay_loader_write_fp_file(const char* path)
{
    if (path == nullptr || *path == '\0')
        return -1;
    std::string text;
    const uint64_t n = s_fp_seq < FP_RING ? s_fp_seq : FP_RING;
    text.reserve((size_t)(n * 900 + 8));
    text += "[";
    char line[1024];
    for (uint64_t i = 0; i < n; ++i) {
        // Starts at the oldest record still held. After 65541 calls n is 65536 and the first index
        // is 5, because slots 0 to 4 already hold newer records.
        const FpRecord& r = s_fp[(s_fp_seq - n + i) % FP_RING];
        int len = std::snprintf(line, sizeof line,
                                "%s{\"seq\":%llu,\"cycle\":%llu,\"addr\":\"0x%08X\",\"in\":\"0x%08X\",\"out\":\"0x%08X\","
                                "\"native\":%d,\"in_regs\":[",
                                i ? ",\n" : "", (unsigned long long)r.seq, (unsigned long long)r.cycle, r.addr,
                                r.in_crc, r.out_crc, r.native);
        text.append(line, (size_t)len);
        for (int j = 0; j < 34; ++j) {
            len = std::snprintf(line, sizeof line, "%s\"0x%08X\"", j ? "," : "", r.in_regs[j]);
            text.append(line, (size_t)len);
        }
        text += "],\"out_regs\":[";
        for (int j = 0; j < 34; ++j) {
            len = std::snprintf(line, sizeof line, "%s\"0x%08X\"", j ? "," : "", r.out_regs[j]);
            text.append(line, (size_t)len);
        }
        text += "]}";
    }
    text += "]\n";
    // Replaced whole: a reader never sees half a log.
    if (platform_write_file_atomic(path, text.data(), text.size()) != 0)
        return -1;
    return (int32_t)n;
}

/* ---- JSON dumps ---- */

int32_t overlay_loader_dump_shadow(char* buf, int32_t size)
{
    Out o;
    if (!out_start(&o, buf, size))
        return 0;
    put(&o,
        "{\"diff_mode\":%d,\"shadow_calls\":%llu,\"divergences\":%llu,\"skipped_device\":%llu,\"interior_gated\":%llu,"
        "\"in_shadow\":%d,\"native_exec\":%d,\"escapes\":%u,\"escapes_native\":%u,\"records\":[",
        s_diff_mode, (unsigned long long)s_shadow_calls, (unsigned long long)s_shadow_divs,
        (unsigned long long)s_shadow_skipped_dev, (unsigned long long)s_diffgate_interp, s_in_shadow, s_native_exec,
        s_shadow_escapes, s_shadow_escapes_native);
    for (int32_t i = 0; i < s_sdiv_n && o.room() > 200; ++i) {
        const ShadowDiv& r = s_sdiv[i];
        put(&o,
            "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"kind\":%d,\"index\":%d,\"reg\":%d,\"reg_native\":\"0x%08X\","
            "\"reg_interp\":\"0x%08X\",\"hi\":%d,\"lo\":%d,\"ram_off\":%lld,\"ram_native\":\"0x%08X\","
            "\"ram_interp\":\"0x%08X\",\"cycle_native\":%llu,\"cycle_interp\":%llu,\"trace_ops\":%u,"
            "\"replay_ops\":%u,\"trace_kind\":%d,\"trace_pc\":\"0x%08X\",\"trace_addr\":\"0x%08X\","
            "\"trace_expected\":\"0x%08X\",\"trace_actual\":\"0x%08X\"}",
            i ? "," : "", (unsigned long long)r.seq, r.addr, r.kind, r.index, r.reg, r.reg_native, r.reg_interp, r.hi,
            r.lo, (long long)r.ram_off, r.ram_native, r.ram_interp, (unsigned long long)r.cyc_native,
            (unsigned long long)r.cyc_interp, r.trace_ops, r.replay_ops, r.trace_kind, r.trace_pc, r.trace_addr,
            r.trace_expected, r.trace_actual);
    }
    put(&o, "]}");
    return o.len;
}

int32_t overlay_loader_dump_shadow_detail(char* buf, int32_t size)
{
    Out o;
    if (!out_start(&o, buf, size))
        return 0;
    put(&o, "{\"captured\":%d,\"addr\":\"0x%08X\",\"regs\":[", s_detail_captured, s_detail_addr);
    int32_t n = 0;
    // Lists only the registers that differ, and none at all before a capture. The counter n, not
    // r, decides on the comma, since equal registers are skipped.
    for (int32_t r = 0; r < 32 && s_detail_captured; ++r) {
        if (s_detail_nat_gpr[r] == s_detail_int_gpr[r])
            continue;
        put(&o, "%s{\"r\":%d,\"name\":\"%s\",\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}", n++ ? "," : "", r,
            k_reg_names[r], s_detail_nat_gpr[r], s_detail_int_gpr[r]);
    }
    put(&o, "],\"hi\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"},\"lo\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}}",
        s_detail_nat_hi, s_detail_int_hi, s_detail_nat_lo, s_detail_int_lo);
    return o.len;
}

int32_t overlay_loader_dump_native_ring(char* buf, int32_t size)
{
    Out o;
    if (!out_start(&o, buf, size))
        return 0;
    put(&o, "{\"native_exec\":%d,\"calls_total\":%llu,\"would_run\":%llu,\"in_progress\":\"0x%08X\",\"recent\":[",
        s_native_exec, (unsigned long long)s_native_calls_total, (unsigned long long)s_would_run_native,
        s_native_inprogress);
    for (uint32_t i = 0; i < OVL_NRING && i < s_nring_pos && o.room() > 140; ++i) {
        // Walks back from the newest entry: with s_nring_pos at 3 the slots are 2, 1 and 0. The
        // mask works only if OVL_NRING is a power of two.
        const OverlayNativeRingEntry& e = s_nring[(s_nring_pos - 1u - i) & (OVL_NRING - 1u)];
        // A sequence number of 0 marks a slot without a call, so nothing older follows.
        if (e.seq == 0)
            break;
        put(&o, "%s{\"addr\":\"0x%08X\",\"crc\":\"0x%08X\",\"frame\":%u,\"seq\":%llu,\"returned\":%d}", i ? "," : "",
            e.address, e.crc, e.frame, (unsigned long long)e.seq, e.returned);
    }
    put(&o, "]}");
    return o.len;
}

namespace {
// The checksum and page generation sum are computed afresh here, next to the values stored in the
// candidate. "match" therefore tells whether the code agrees with the candidate at the time of the
// dump.
void dump_candidate(Out* o, int32_t k, bool first, bool with_index)
{
    const OverlayCandidate& c = s_cand[k];
    const uint32_t live = overlay_ranges_crc(c.range_start, c.range_len, c.range_count);
    const uint32_t gen = overlay_ranges_pagegen_sum(c.range_start, c.range_len, c.range_count);
    if (with_index)
        put(o,
            "%s{\"index\":%d,\"addr\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\","
            "\"match\":%d,\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u,\"device_touch\":%d}",
            first ? "" : ",", k, c.entry, c.state, c.range_count, c.crc, live, live == c.crc, c.sum, gen, c.module,
            c.diff_passes, c.device_touch);
    else
        put(o,
            "%s{\"addr\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,"
            "\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u}",
            first ? "" : ",", c.entry, c.state, c.range_count, c.crc, live, live == c.crc, c.sum, gen, c.module,
            c.diff_passes);
}
} // namespace

int32_t overlay_loader_dump_candidates(char* buf, int32_t size)
{
    Out o;
    if (!out_start(&o, buf, size))
        return 0;
    put(&o, "[");
    for (int32_t k = 0; k < s_cand_n && o.room() > 160; ++k)
        dump_candidate(&o, k, k == 0, false);
    put(&o, "]");
    return o.len;
}

int32_t overlay_loader_dump_candidates_at(uint32_t address, char* buf, int32_t size)
{
    Out o;
    if (!out_start(&o, buf, size))
        return 0;
    const uint32_t p = OVL_PHYS(address);
    put(&o, "[");
    int32_t n = 0;
    for (int32_t k = 0; k < s_cand_n && o.room() > 180; ++k)
        if (s_cand[k].entry == p)
            dump_candidate(&o, k, n++ == 0, true);
    put(&o, "]");
    return o.len;
}

int32_t overlay_loader_dump_lazy_at(uint32_t pc, char* buf, int32_t size)
{
    Out o;
    if (!out_start(&o, buf, size))
        return 0;
    const uint32_t p = OVL_PHYS(pc);
    put(&o, "{\"recovered_region\":\"0x%08X\",\"entries\":[", overlay_region_base(p));
    int32_t n = 0;
    for (int32_t rec = s_lazy_entry_head[overlay_hash16(p)]; rec >= 0 && o.room() > 320;
         rec = s_lazy_man[rec].next_entry) {
        const OverlayLazyManifest& r = s_lazy_man[rec];
        // The chain is found by a hash, so it can also hold manifests with other entries.
        if (OVL_PHYS(r.man.entry) != p)
            continue;
        const OverlayCacheEntry& e = s_cache_idx[r.cache_entry];
        const char* slash = std::strrchr(e.path.c_str(), '/');
        const char* file = slash ? slash + 1 : e.path.c_str();
        const uint32_t live = overlay_ranges_crc(r.man.range_start, r.man.range_len, r.man.range_count);
        int32_t contains = OVL_PHYS(r.man.entry) == p;
        for (int32_t i = 0; i < r.man.range_count && !contains; ++i)
            contains = p - r.man.range_start[i] < r.man.range_len[i];
        // The file name comes from a folder listing: keep it out of the
        // JSON syntax.
        char safe[PLATFORM_NAME_MAX + 1];
        size_t j = 0;
        // Quotes, backslashes and control characters become underscores, so a"b is shown as a_b.
        // The loop stops one place early to leave room for the terminating zero, which cuts longer
        // names.
        for (const char* s = file; *s && j + 1 < sizeof safe; ++s)
            safe[j++] = (*s == '"' || *s == '\\' || (unsigned char)*s < 0x20) ? '_' : *s;
        safe[j] = '\0';
        put(&o,
            "%s{\"li\":%d,\"ci\":%d,\"region\":\"0x%08X\",\"file\":\"%s\",\"funcs\":%d,\"indexed\":%d,\"loaded\":%d,"
            "\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,\"contains\":%d}",
            n++ ? "," : "", rec, r.cache_entry, e.region, safe, e.function_count, e.indexed_count,
            overlay_path_is_loaded(e.path.c_str()), r.man.crc, live, live == r.man.crc, contains);
    }
    put(&o, "]}");
    return o.len;
}
