/* Native dispatch: whether a loaded module may run the guest code at a pc
 * and running it, the cache of pcs without native code, the interrupt
 * check points module code calls, the self-modification guard, the block
 * list, the load freeze and the dispatch switches of the environment.
 *
 * Everything here runs on the emulation thread and is reached through
 * paths that long jumps cross (interrupt delivery, thread switches, state
 * loads): no object with a destructor lives in these frames. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host_frame.h"
#include "host/netplay.h"
#include "machine/cpu_state.h"
#include "machine/dirty_ram.h"
#include "machine/exceptions.h"
#include "machine/idle_skip.h"
#include "machine/interrupts.h"
#include "machine/psx_bios_backend.h"
#include "machine/psx_cycles.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/dirty_ram_xprobe.h"
#include "overlays/ls_shadow.h"
#include "overlays/overlay_loader_internal.h"
#include "platform/env.h"

// Decides for a guest pc whether a loaded module's native function may run it, and otherwise
// answers 0 after noting the refusal. A dispatch first consults the miss cache, then the
// candidates entered exactly at the pc, then in CPS mode those whose ranges contain it, and tries
// at most one region load on the way. A chosen candidate passes the gates of run_exact or
// run_range before native_call runs it. The active stack that native_call keeps is what guest
// write checks and interrupt check points read. Reset has to precede the reading of switches,
// because it overwrites what they set.
OverlayMissEntry s_lazy_miss_cache[OVL_MISS_CACHE];
// Both generations start at 1 and skip 0 on wrapping, so a zeroed cache entry, which carries 0,
// never passes for a stored miss at pc 0.
uint32_t s_lazy_watched_code_gen = 1;
uint32_t s_lazy_loader_gen = 1;
int32_t s_native_exec = 1;
uint32_t s_native_block[OVL_NATIVE_BLOCK_CAP];
int32_t s_native_block_n = 0;
uint64_t s_native_block_hits = 0;
// Candidate indexes of the native calls in progress, innermost last. The depth goes on counting
// past OVL_ACTIVE_CAP while the deeper calls are not recorded, so readers must clamp it before
// indexing.
int32_t s_active_stack[OVL_ACTIVE_CAP];
int32_t s_active_depth = 0;
uint32_t s_native_inprogress = 0;
OverlayNativeRingEntry s_nring[OVL_NRING];
uint64_t s_nring_pos = 0;
uint64_t s_nring_seq = 0;
OverlayHotEntry s_native_hot[OVL_HOT];
int32_t s_native_hot_enabled = 0;
uint64_t s_disp_native = 0, s_disp_interp = 0, s_native_calls_total = 0, s_would_run_native = 0,
         s_diffgate_interp = 0;
uint32_t s_revalidations = 0;
int32_t s_load_freeze = 0;
int32_t s_suppress_irq = 0;
// With suppression on, 0 blocks every check and N lets each Nth one through.
uint32_t s_irq_ratelimit = 0;
uint32_t s_irq_callcount = 0;
uint64_t s_irq_suppressed = 0;
uint32_t s_irq_budget_cycles = 0;
// All ones means no check has been timed yet, which lets the first one pass whatever the budget.
uint64_t s_irq_last_check_cycle = ~0ull;
int32_t s_irq_suppress_cdrom_only = 0;
int32_t s_irq_defer_cdrom = 0;
int32_t s_irq_post_dispatch_pump = 0;
uint64_t s_ci_skip_unit = 0, s_ci_skip_supp = 0, s_ci_skip_none = 0, s_ci_skip_sr = 0, s_ci_skip_deliv = 0,
         s_ci_enter = 0;
int32_t s_selfmod = 0;
uint32_t s_last_write_addr = 0, s_last_write_size = 0, s_last_write_pc = 0;

namespace {

enum : uint32_t {
    KERNEL_AREA_END = 0x10000u,
    CDROM_IRQ = 4u,
    DIFF_PASS_LIMIT = 32u,
};

/* Range-entry probe outcomes. */
enum : int32_t {
    CPS_NO_CANDIDATE = 0,
    CPS_NO_MATCH = 1,
    CPS_NATIVE = 2,
    CPS_DEVICE_TOUCH = 3,
    // Also recorded when the function or the pc is on the block list, not just when native
    // execution is switched off.
    CPS_NATIVE_OFF = 4,
    CPS_DIFF = 5,
};

uint32_t s_cps_probe_pc = 0;
uint64_t s_cps_probe_count = 0;
// -2 until the probed pc is seen, -1 when it was seen without a candidate, else the candidate's
// index.
int32_t s_cps_probe_ci = -2;
uint32_t s_cps_probe_found = 0;
int32_t s_cps_probe_nrange = -1;
int32_t s_cps_probe_ncand_inrange = 0;
int32_t s_cps_probe_matched = -1;
int32_t s_cps_probe_outcome = -1;

// -1 until the environment has been read.
int32_t s_unit_defer = -1;

inline uint32_t miss_slot(uint32_t p) { return (p >> 2) & (OVL_MISS_CACHE - 1u); }

// A miss holds only while all three generations are those it was stored under. One code write or
// one load therefore invalidates the whole table without touching its entries.
inline bool miss_cached(uint32_t p)
{
    const OverlayMissEntry& m = s_lazy_miss_cache[miss_slot(p)];
    return m.pc == p && m.code_gen == (uint32_t)g_dirty_ram_code_gen && m.watched_gen == s_lazy_watched_code_gen &&
           m.loader_gen == s_lazy_loader_gen;
}

inline void miss_store(uint32_t p)
{
    // The table is direct-mapped: a pc sharing the slot simply replaces the older miss, which
    // costs that pc one more full lookup.
    s_lazy_miss_cache[miss_slot(p)] =
        OverlayMissEntry{p, (uint32_t)g_dirty_ram_code_gen, s_lazy_watched_code_gen, s_lazy_loader_gen};
}

/* Advances a generation of the miss cache; the wrap to 0 would let entries
 * from four billion steps ago match again, so it empties the cache. */
void generation_advance(uint32_t* gen)
{
    if (*gen == 0xFFFFFFFFu) {
        std::memset(s_lazy_miss_cache, 0, sizeof s_lazy_miss_cache);
        *gen = 1;
        return;
    }
    ++*gen;
}

bool blocked(uint32_t phys)
{
    for (int32_t i = 0; i < s_native_block_n; ++i)
        if (s_native_block[i] == phys)
            return true;
    return false;
}

// Returns the list's length, unchanged for a duplicate, or -1 when the list is full. Callers
// recognise a new entry by the length having grown.
int32_t block_add(uint32_t phys)
{
    if (blocked(phys))
        return s_native_block_n;
    if (s_native_block_n >= OVL_NATIVE_BLOCK_CAP)
        return -1;
    s_native_block[s_native_block_n++] = phys;
    return s_native_block_n;
}

bool ranges_overlap(const OverlayCandidate& c, uint32_t addr, uint32_t size)
{
    for (int32_t i = 0; i < c.range_count; ++i) {
        // The end is computed in 64 bits so that it cannot wrap. Both intervals are half open: for
        // a range of 0x100 bytes at 0x10000, a 4-byte write at 0xFFFE overlaps, since it ends at
        // 0x10002, and one at 0x10100 does not.
        const uint64_t s = c.range_start[i], e = s + c.range_len[i];
        if ((uint64_t)addr < e && (uint64_t)addr + size > s)
            return true;
    }
    return false;
}

bool ranges_hold(const OverlayCandidate& c, uint32_t phys)
{
    for (int32_t i = 0; i < c.range_count; ++i)
        if (phys >= c.range_start[i] && phys - c.range_start[i] < c.range_len[i])
            return true;
    return false;
}

// True means it is too soon for another check. A false answer with a budget set also restarts the
// interval, so ask once per check. With a budget of 1000 and the last check at cycle 5000, cycle
// 5900 gives true, while 6000 gives false and becomes the new start.
inline bool cycle_budget_spent(void)
{
    if (s_irq_budget_cycles == 0)
        return false;
    const uint64_t now = psx_get_cycle_count();
    if (s_irq_last_check_cycle != ~0ull && now - s_irq_last_check_cycle < s_irq_budget_cycles)
        return true;
    s_irq_last_check_cycle = now;
    return false;
}

void hot_count(uint32_t entry)
{
    OverlayHotEntry& h = s_native_hot[((entry >> 2) * OVL_HASH_MUL) & (OVL_HOT - 1u)];
    // Entries that hash to the same slot evict each other and restart at 1, so a count covers only
    // the calls since the entry last took the slot.
    if (h.entry != entry) {
        h.entry = entry;
        h.calls = 1;
    } else {
        h.calls++;
    }
}

/* Runs candidate k natively. The call's bookkeeping is undone by the
 * return path below, or by the escape fix-ups when a long jump leaves it. */
int32_t native_call(CPUState* ctx, int32_t k, uint32_t ring_address)
{
    OverlayCandidate& c = s_cand[k];
    // Incremented before use, so a live sequence number starts at 1 and differs from the 0 in a
    // cleared ring slot.
    const uint64_t seq = ++s_nring_seq;
    OverlayNativeRingEntry& r = s_nring[s_nring_pos++ & (OVL_NRING - 1u)];
    r = OverlayNativeRingEntry{ring_address, c.crc, (uint32_t)s_frame_count, seq, 0};
    s_native_calls_total++;
    const uint32_t saved_inprogress = s_native_inprogress;
    s_native_inprogress = c.entry;
    if (s_native_hot_enabled)
        hot_count(c.entry);
    // Pushed before the function runs, so that a write into its own code or an interrupt check
    // inside it finds it on top of the stack.
    if (s_active_depth < OVL_ACTIVE_CAP)
        s_active_stack[s_active_depth] = k;
    s_active_depth++;

    s_disp_native++;
    void (*const outer_flush)(void) = g_overlay_flush_pending_cycles;
    const int32_t saved_phase = g_exec_phase;
    // The outer module's cycles belong before anything the inner one does.
    if (outer_flush)
        outer_flush();
    // While the function runs, pending cycles belong to its own module. Null when its module index
    // is outside the flush table.
    g_overlay_flush_pending_cycles = (c.module >= 0 && c.module < OVL_MAX_DLLS) ? s_dll_flush[c.module] : nullptr;
    g_exec_phase = 2;
    c.fn(ctx);
    // Commits what the function left pending while its module's flush is still installed; after
    // the outer one is put back, those cycles would have no one to commit them.
    if (g_overlay_flush_pending_cycles)
        g_overlay_flush_pending_cycles();
    g_exec_phase = saved_phase;
    g_overlay_flush_pending_cycles = outer_flush;

    // Runs once the outer flush and phase are back but before the call is popped, so a long jump
    // out of it is covered by the same fix-ups as one from inside the function.
    overlay_post_dispatch_irq_pump(ctx);

    if (s_active_depth > 0)
        s_active_depth--;
    s_native_inprogress = saved_inprogress;
    // Nested calls may have lapped the ring since.
    if (r.seq == seq)
        r.returned = 1;
    // The function ran but reported a bad entry: the dispatch is moved from the native to the
    // interpreter count and 0 tells the caller the pc still has to be executed. The total of
    // native calls keeps it.
    if (g_native_bad_entry) {
        s_disp_native--;
        s_disp_interp++;
        g_native_bad_entry = 0;
        return 0;
    }
    return 1;
}

/* Steps 3.1-3.3 of an exact lookup: whether candidate k may run. */
inline bool exact_valid(int32_t k)
{
    OverlayCandidate& c = s_cand[k];
    if (c.state == OVL_BLACKLISTED)
        return false;
    // The page generation sum stands in for the code's contents. While it equals the stored sum
    // the last verdict holds, good or bad, without hashing; only a changed sum leads to a rehash.
    const uint32_t sum = overlay_ranges_pagegen_sum(c.range_start, c.range_len, c.range_count);
    if (sum == c.sum) {
        if (c.state == OVL_VALID) {
            s_gen_fastpath++;
            return true;
        }
        return false;
    }
    return overlay_candidate_rehash(k, sum, 1) != 0;
}

// The common way out for a pc that will not run natively, so that each refusal is counted once;
// the 0 hands the pc back to the caller.
inline int32_t refuse(void)
{
    s_disp_interp++;
    return 0;
}

// Without a chosen address a candidate leaves the diff after 32 passes and then runs natively like
// the others. With one set, the limit does not apply.
inline bool diff_wants(const OverlayCandidate& c, int32_t k, uint32_t pc)
{
    return s_diff_mode && pc > 0xFFFFu && cand_selected_for_diff(k) &&
           (s_diff_addr != 0 || c.diff_passes < DIFF_PASS_LIMIT);
}

/* The gates of a valid exact candidate, then the call (step 3.4). */
int32_t run_exact(CPUState* ctx, int32_t k, uint32_t pc)
{
    const OverlayCandidate& c = s_cand[k];
    // Comes before every other gate, so a function marked as touching devices is neither run
    // natively nor compared here.
    if (c.device_touch)
        return refuse();
    // Dispatches made while a shadow run is in progress skip this, so one diff does not start
    // another inside itself.
    if (!s_in_shadow && diff_wants(c, k, pc)) {
        if (psx_get_in_exception()) {
            s_diffgate_interp++;
            return refuse();
        }
        run_shadow_diff(ctx, k, pc);
        return 1;
    }
    // The counter records what would have run had the switch been on, which gives a measure of
    // native coverage with native execution off.
    if (!s_native_exec) {
        s_would_run_native++;
        return refuse();
    }
    if (blocked(c.entry)) {
        s_native_block_hits++;
        s_would_run_native++;
        return refuse();
    }
    return native_call(ctx, k, c.entry);
}

// Diagnostics for the one pc being probed. The walk over candidates happens only for that pc, so
// other dispatches pay just the comparison.
void cps_probe_note(uint32_t p, int32_t k)
{
    if (s_cps_probe_pc == 0 || s_cps_probe_pc != p)
        return;
    s_cps_probe_count++;
    s_cps_probe_ci = k;
    if (k < 0) {
        s_cps_probe_outcome = CPS_NO_CANDIDATE;
        return;
    }
    s_cps_probe_found = s_cand[k].entry;
    s_cps_probe_nrange = s_cand[k].range_count;
    int32_t n = 0;
    // The per-page lists cover pcs in RAM as long as the index has not overflowed; otherwise every
    // candidate has to be scanned to get the same count.
    if (p < OVL_RAM_BYTES && !s_range_index_overflow) {
        for (int32_t l = s_range_page_head[p >> 12]; l >= 0; l = s_range_links[l].next) {
            const OverlayCandidate& o = s_cand[s_range_links[l].item];
            n += o.state != OVL_BLACKLISTED && ranges_hold(o, p);
        }
    } else {
        for (int32_t i = 0; i < s_cand_n; ++i)
            n += s_cand[i].state != OVL_BLACKLISTED && ranges_hold(s_cand[i], p);
    }
    s_cps_probe_ncand_inrange = n;
}

inline void cps_probe_outcome(uint32_t p, int32_t outcome)
{
    if (s_cps_probe_pc != 0 && s_cps_probe_pc == p)
        s_cps_probe_outcome = outcome;
}

/* Range entry in CPS mode: validates k (found by the range index), gates it
 * and runs it. Returns -1 when k does not match live RAM, so the pc is
 * handled like one without a candidate. */
int32_t run_range(CPUState* ctx, int32_t k, uint32_t pc, uint32_t p)
{
    OverlayCandidate& c = s_cand[k];
    cps_probe_note(p, k);
    const uint32_t sum = overlay_ranges_pagegen_sum(c.range_start, c.range_len, c.range_count);
    int32_t ok;
    // Unlike exact_valid, a candidate that is not valid goes to the rehash here even if its page
    // sum has not changed.
    if (c.state == OVL_VALID && sum == c.sum) {
        s_gen_fastpath++;
        ok = 1;
    } else {
        ok = overlay_candidate_rehash(k, sum, 0);
    }
    if (s_cps_probe_pc == p)
        s_cps_probe_matched = ok;
    if (!ok) {
        cps_probe_outcome(p, CPS_NO_MATCH);
        return -1;
    }
    if (c.device_touch) {
        cps_probe_outcome(p, CPS_DEVICE_TOUCH);
        return refuse();
    }
    // The candidate under comparison may be re-entered in the middle. It goes straight to native
    // code, ahead of the diff, switch and block list gates, so that its shadow run continues in
    // the code being compared.
    if (s_in_shadow && s_shadow_cand == k) {
        ctx->pc = pc;
        cps_probe_outcome(p, CPS_NATIVE);
        return native_call(ctx, k, pc);
    }
    // A diff starts only at exact entries. Entering a selected function midway is left to the
    // interpreter instead of running code that is still being compared.
    if (diff_wants(c, k, pc)) {
        s_diffgate_interp++;
        cps_probe_outcome(p, CPS_DIFF);
        return refuse();
    }
    if (!s_native_exec) {
        s_would_run_native++;
        cps_probe_outcome(p, CPS_NATIVE_OFF);
        return refuse();
    }
    // Blocking a function's entry stops all its range entries, while blocking an inner pc stops
    // only entry at that pc.
    if (blocked(c.entry) || blocked(p)) {
        s_native_block_hits++;
        s_would_run_native++;
        cps_probe_outcome(p, CPS_NATIVE_OFF);
        return refuse();
    }
    // The function receives nothing but the context, so the context's pc is what tells it that
    // entry is not at its start. run_exact has no need of this.
    ctx->pc = pc;
    cps_probe_outcome(p, CPS_NATIVE);
    return native_call(ctx, k, pc);
}

/* Whether a cached but unloaded module has the pc as an exact entry. */
bool lazy_exact_entry(uint32_t p)
{
    // Different entries can share a hash chain, hence the full comparison of addresses.
    for (int32_t r = s_lazy_entry_head[overlay_hash16(p)]; r >= 0; r = s_lazy_man[r].next_entry)
        if (OVL_PHYS(s_lazy_man[r].man.entry) == p)
            return true;
    return false;
}

// Loading is held off by the freeze and while netplay replays frames.
inline bool may_load(void) { return !s_load_freeze && !psx_netplay_is_resimulating(); }

/* The number after an environment switch (base 0); 0 when unset or empty. */
bool env_number(const char* name, uint32_t* out)
{
    const char* v = platform_env_get(name);
    if (!v || !*v)
        return false;
    *out = (uint32_t)std::strtoul(v, nullptr, 0);
    return true;
}

} // namespace

/* ---- dispatch ---- */

int32_t overlay_loader_dispatch(CPUState* ctx, uint32_t pc)
{
    if (!s_active)
        return 0;
    const uint32_t p = OVL_PHYS(pc);
    // Code between the kernel area and the overlay floor that has not been written to. Such pcs
    // can still match loaded candidates, but they never trigger a region load and never enter the
    // miss cache.
    const bool is_static = p >= KERNEL_AREA_END && p < g_overlay_region_floor && !dirty_ram_is_dirty(p);
    if (!is_static && miss_cached(p))
        return refuse();

    // These two bound the loop. A failed load is not tried again, and a successful one allows a
    // single second pass over the enlarged candidate set, after which the loop ends.
    bool loaded = false, tried = false;
    for (;;) {
        const int32_t slot = overlay_idx_find(p);
        const bool has_exact = slot >= 0;
        // Several candidates may share one entry address, being different code seen at the same
        // place; the first that matches live RAM runs.
        for (int32_t k = has_exact ? s_idx[slot].first : -1; k >= 0; k = s_cand[k].next)
            if (exact_valid(k))
                return run_exact(ctx, k, pc);

        // Range entry is tried only if no candidate at all starts at this pc. An exact entry whose
        // candidates are all stale goes on to the load step instead.
        if (!has_exact && g_psx_cps_mode != 0) {
            int32_t k = overlay_find_by_range(p);
            // A load is worth trying first when nothing covers the pc, or when what covers it
            // would be refused for touching devices and an unloaded module starts exactly here.
            if (!is_static && !loaded && (k < 0 || (s_cand[k].device_touch && lazy_exact_entry(p)))) {
                if (may_load()) {
                    tried = true;
                    if (try_load_region(p)) {
                        loaded = true;
                        continue;
                    }
                }
                if (k < 0)
                    k = overlay_find_by_range(p);
            }
            if (k >= 0) {
                const int32_t r = run_range(ctx, k, pc, p);
                // 0 and 1 are final answers. Only -1, a candidate that no longer matches RAM,
                // falls through to the load step.
                if (r >= 0)
                    return r;
            } else {
                cps_probe_note(p, -1);
            }
        }

        // No candidate ran: perhaps a cached module not loaded yet has one.
        if (loaded)
            break;
        if (is_static)
            return refuse();
        if (!tried && may_load()) {
            tried = true;
            if (try_load_region(p)) {
                loaded = true;
                continue;
            }
        }
        break;
    }
    if (!is_static)
        miss_store(p);
    return refuse();
}

// A cheap first filter: entries are word aligned, and the RAM bound keeps the bitmap index in
// range. A set bit alone does not prove that a candidate exists, which is why
// overlay_loader_call_native also looks in the index and the manifests.
int32_t overlay_loader_is_candidate(uint32_t pc)
{
    const uint32_t p = OVL_PHYS(pc);
    return s_active && (p & 3u) == 0 && p < OVL_RAM_BYTES && overlay_bitmap_test(s_exact_entry_bitmap, p);
}

int32_t overlay_loader_call_native(CPUState* ctx, uint32_t target)
{
    if (!s_active || !s_native_exec)
        return 0;
    const uint32_t p = OVL_PHYS(target);
    // Calls into code no module or manifest starts at end here, before any
    // other work and without a region load.
    if (!overlay_loader_is_candidate(p) || (overlay_idx_find(p) < 0 && !lazy_exact_entry(p)))
        return 0;
    insn_freeze_note(p);
    const int32_t fp = overlay_fp_enabled();
    OverlayRegsSnap before;
    if (fp)
        overlay_regs_snap(&before, ctx);
    const int32_t defer = overlay_unit_defer_enabled();
    const int32_t saved_unit = g_call_unit_depth;
    // A depth above zero makes ci_wanted skip the check points inside the call, so the callee runs
    // as one unit with its caller. Restoring the saved value, not decrementing, puts the depth
    // back exactly even if something below changed it.
    if (defer)
        g_call_unit_depth = saved_unit + 1;
    const int32_t ran = overlay_loader_dispatch(ctx, target);
    if (defer)
        g_call_unit_depth = saved_unit;
    if (ran && fp)
        overlay_fp_log(target, &before, ctx, 1);
    return ran;
}

// On by default; only a value beginning with 0, n or N turns it off, and an empty one does not.
// The answer is kept after the first call until overlay_dispatch_reset.
int32_t overlay_unit_defer_enabled(void)
{
    if (s_unit_defer < 0) {
        const char* v = platform_env_get("PSX_OVERLAY_UNIT_DEFER");
        s_unit_defer = !(v && (v[0] == '0' || v[0] == 'n' || v[0] == 'N'));
    }
    return s_unit_defer;
}

/* ---- interrupt check points of module code ---- */

/* Steps 1-6 of a check point: 1 when the check goes ahead. */
static int32_t ci_wanted(CPUState* ctx)
{
    // The tests run in a fixed order and each skipped check lands in one skip counter, that of the
    // first test that stopped it. Later tests have side effects, so moving one changes the
    // counting and pacing.
    if (g_call_unit_depth > 0) {
        s_ci_skip_unit++;
        return 0;
    }
    bool suppress = s_in_shadow != 0;
    if (!suppress && s_suppress_irq)
        suppress = s_irq_ratelimit == 0 || (++s_irq_callcount % s_irq_ratelimit) != 0;
    if (!suppress && s_irq_suppress_cdrom_only)
        suppress = (i_stat & i_mask) == CDROM_IRQ;
    // The budget is asked last and only if nothing else suppressed the check, because a passing
    // answer restarts its interval.
    if (suppress || cycle_budget_spent()) {
        s_ci_skip_supp++;
        s_irq_suppressed++;
        return 0;
    }
    if ((i_stat & i_mask) == 0) {
        s_ci_skip_none++;
        return 0;
    }
    const uint32_t sr = ctx->cop0[PSX_COP0_SR];
    // Hardware interrupts reach the processor on one line, so both the global enable and that
    // line's mask bit must be set for any delivery.
    if (!(sr & PSX_SR_IEC) || !(sr & PSX_SR_IM2)) {
        s_ci_skip_sr++;
        return 0;
    }
    if (!psx_interrupt_delivery_needed(ctx)) {
        s_ci_skip_deliv++;
        return 0;
    }
    s_ci_enter++;
    return 1;
}

/* CD-ROM deferral hides a pending CD-ROM interrupt from one check. */
static inline uint32_t cdrom_hide(void)
{
    // Returns the bit it cleared, or 0. The caller must OR that back into i_stat after its check,
    // or the pending interrupt is lost.
    if (!s_irq_defer_cdrom || !(i_stat & CDROM_IRQ))
        return 0;
    i_stat &= ~CDROM_IRQ;
    return CDROM_IRQ;
}

void overlay_ci_wrapper(CPUState* ctx)
{
    if (!ci_wanted(ctx))
        return;
    const uint32_t hidden = cdrom_hide();
    psx_check_interrupts(ctx);
    i_stat |= hidden;
}

void overlay_ci_at_wrapper(CPUState* ctx, uint32_t resume_pc)
{
    if (!ci_wanted(ctx))
        return;
    const uint32_t rp = OVL_PHYS(resume_pc);
    // Resuming at the caller's return address or inside the running
    // function is no idle loop of the guest's.
    bool quiet = rp == OVL_PHYS(ctx->gpr[31]);
    if (!quiet && s_active_depth > 0) {
        // Past the cap the innermost function was not recorded, and the top recorded one would be
        // the wrong function, so the range test is skipped.
        const int32_t inner = s_active_depth <= OVL_ACTIVE_CAP ? s_active_stack[s_active_depth - 1] : -1;
        quiet = inner >= 0 && ranges_hold(s_cand[inner], rp);
    }
    const uint32_t hidden = cdrom_hide();
    if (quiet)
        g_idle_note_suppress++;
    psx_check_interrupts_at(ctx, resume_pc);
    if (quiet)
        g_idle_note_suppress--;
    i_stat |= hidden;
}

void overlay_post_dispatch_irq_pump(CPUState* ctx)
{
    if (!s_irq_post_dispatch_pump || s_in_shadow)
        return;
    // Shares its interval with ci_wanted: a check made inside the function puts this one off as
    // well.
    if (cycle_budget_spent()) {
        s_irq_suppressed++;
        return;
    }
    if (ctx->pc != 0)
        psx_check_interrupts_at(ctx, ctx->pc);
    else
        psx_check_interrupts(ctx);
}

/* ---- guest writes ---- */

void overlay_loader_active_write_check(uint32_t address, uint32_t size)
{
    const int32_t n = s_active_depth < OVL_ACTIVE_CAP ? s_active_depth : OVL_ACTIVE_CAP;
    for (int32_t i = 0; i < n; ++i) {
        OverlayCandidate& c = s_cand[s_active_stack[i]];
        // Recursion can put one candidate on the stack several times. Skipping those already
        // blacklisted keeps the self-modification and valid counts to one step per function.
        if (c.state == OVL_BLACKLISTED || !ranges_overlap(c, address, size))
            continue;
        // The call in progress completes; the function never runs natively
        // again.
        if (c.state == OVL_VALID && s_valid_count > 0)
            s_valid_count--;
        c.state = OVL_BLACKLISTED;
        s_selfmod++;
        s_last_write_addr = address;
        s_last_write_size = size;
        s_last_write_pc = g_debug_last_store_pc;
        loader_log("blacklist self-mod entry 0x%08X (write 0x%08X)", c.entry, address);
    }
}

void overlay_loader_note_code_write(void) { generation_advance(&s_lazy_watched_code_gen); }

void overlay_loader_gen_advance(void) { generation_advance(&s_lazy_loader_gen); }

void overlay_loader_clear_lazy_miss(void)
{
    overlay_loader_gen_advance();
    s_nchecked = 0;
}

// Shifts each stored sum by half the 32-bit range, 0x12 becoming 0x80000012, so that an unchanged
// page sum no longer equals it. The next lookup then compares the code with the restored RAM
// instead of relying on the earlier verdict.
void overlay_loader_resync_validation_after_restore(void)
{
    for (int32_t k = 0; k < s_cand_n; ++k)
        s_cand[k].sum += 0x80000000u;
}

/* ---- switches and their getters ---- */

void overlay_loader_set_load_freeze(int32_t on) { s_load_freeze = on ? 1 : 0; }
int32_t overlay_loader_load_frozen(void) { return s_load_freeze; }

int32_t overlay_loader_set_native_exec(int32_t on)
{
    s_native_exec = on ? 1 : 0;
    return s_native_exec;
}
int32_t overlay_loader_get_native_exec(void) { return s_native_exec; }

uint32_t overlay_loader_native_inprogress(void) { return s_native_inprogress; }
uint32_t overlay_loader_get_inprogress(void) { return s_native_inprogress; }
int32_t overlay_loader_call_unit_depth(void) { return g_call_unit_depth; }

int32_t overlay_loader_native_block_add(uint32_t address) { return block_add(OVL_PHYS(address)); }

void overlay_loader_native_block_clear(void)
{
    s_native_block_n = 0;
    s_native_block_hits = 0;
}

// Returns the full length even when the output is null or shorter, so a caller can learn the size
// first.
int32_t overlay_loader_native_block_list(uint32_t* out, int32_t max)
{
    for (int32_t i = 0; out && i < max && i < s_native_block_n; ++i)
        out[i] = s_native_block[i];
    return s_native_block_n;
}

uint64_t overlay_loader_native_block_hits(void) { return s_native_block_hits; }

// Also discards the previous results. Address 0 switches the probe off, since the probe functions
// treat it as unset.
void overlay_loader_cps_probe_set(uint32_t pc)
{
    s_cps_probe_pc = OVL_PHYS(pc);
    s_cps_probe_count = 0;
    s_cps_probe_found = 0;
    s_cps_probe_ci = -2;
    s_cps_probe_nrange = -1;
    s_cps_probe_matched = -1;
    s_cps_probe_outcome = -1;
    s_cps_probe_ncand_inrange = 0;
}

void overlay_loader_cps_probe_get(uint32_t* pc, uint64_t* count, uint32_t* found, int32_t* candidate,
                                  int32_t* range_count, int32_t* matched, int32_t* outcome, int32_t* in_range)
{
    if (pc)
        *pc = s_cps_probe_pc;
    if (count)
        *count = s_cps_probe_count;
    if (found)
        *found = s_cps_probe_found;
    if (candidate)
        *candidate = s_cps_probe_ci;
    if (range_count)
        *range_count = s_cps_probe_nrange;
    if (matched)
        *matched = s_cps_probe_matched;
    if (outcome)
        *outcome = s_cps_probe_outcome;
    if (in_range)
        *in_range = s_cps_probe_ncand_inrange;
}

int32_t overlay_loader_set_irq_suppress(int32_t on, uint32_t ratelimit)
{
    // Restarting the count makes the first check let through the ratelimit-th one after this call.
    s_irq_callcount = 0;
    s_irq_suppressed = 0;
    s_irq_ratelimit = ratelimit;
    s_suppress_irq = on ? 1 : 0;
    return s_suppress_irq;
}

void overlay_loader_get_irq_suppress(int32_t* on, uint32_t* ratelimit, uint64_t* suppressed)
{
    if (on)
        *on = s_suppress_irq;
    if (ratelimit)
        *ratelimit = s_irq_ratelimit;
    if (suppressed)
        *suppressed = s_irq_suppressed;
}

void overlay_loader_get_ci_skip_diag(uint64_t* unit, uint64_t* suppressed, uint64_t* none, uint64_t* sr,
                                     uint64_t* not_needed, uint64_t* entered)
{
    if (unit)
        *unit = s_ci_skip_unit;
    if (suppressed)
        *suppressed = s_ci_skip_supp;
    if (none)
        *none = s_ci_skip_none;
    if (sr)
        *sr = s_ci_skip_sr;
    if (not_needed)
        *not_needed = s_ci_skip_deliv;
    if (entered)
        *entered = s_ci_enter;
}

/* ---- non-local exits ---- */

void overlay_loader_native_mark(OverlayNativeMark* mark)
{
    mark->active_depth = s_active_depth;
    mark->inprogress = s_native_inprogress;
    mark->call_unit_depth = g_call_unit_depth;
    mark->pad_ = 0;
    mark->flush = g_overlay_flush_pending_cycles;
}

void overlay_loader_native_restore(const OverlayNativeMark* mark)
{
    s_active_depth = mark->active_depth;
    s_native_inprogress = mark->inprogress;
    g_call_unit_depth = mark->call_unit_depth;
    g_overlay_flush_pending_cycles = mark->flush;
}

void overlay_loader_shadow_scheduler_escape_fixup(void)
{
    void (*flush)(void) = g_overlay_flush_pending_cycles;
    // Cleared before the call so that nothing reached from the flush can run it a second time.
    g_overlay_flush_pending_cycles = nullptr;
    if (flush)
        flush();
    psx_slice_scheduler_escape_fixup();
    overlay_shadow_scheduler_escape();
    // The scheduler loop runs below every native call: none is left.
    s_active_depth = 0;
    s_native_inprogress = 0;
    g_call_unit_depth = 0;
}

void overlay_loader_shadow_escape_fixup(uint64_t target_epoch, uint64_t)
{
    psx_slice_escape_fixup(target_epoch);
    // The anchor the jump lands on puts back the calls it leaves
    // (overlay_loader_native_restore); only the running module's cycles
    // need committing before they are lost with its frame.
    void (*flush)(void) = g_overlay_flush_pending_cycles;
    g_overlay_flush_pending_cycles = nullptr;
    if (flush)
        flush();
    overlay_shadow_escape(target_epoch);
}

/* ---- start-up ---- */

void overlay_dispatch_reset(void)
{
    // Zeroed entries and generations of 1 belong together: with generations at 0, the empty table
    // would report a miss for pc 0.
    std::memset(s_lazy_miss_cache, 0, sizeof s_lazy_miss_cache);
    s_lazy_watched_code_gen = 1;
    s_lazy_loader_gen = 1;
    s_native_exec = 1;
    s_native_block_n = 0;
    s_native_block_hits = 0;
    s_active_depth = 0;
    s_native_inprogress = 0;
    std::memset(s_nring, 0, sizeof s_nring);
    s_nring_pos = 0;
    s_nring_seq = 0;
    std::memset(s_native_hot, 0, sizeof s_native_hot);
    s_native_hot_enabled = 0;
    s_disp_native = s_disp_interp = s_native_calls_total = s_would_run_native = s_diffgate_interp = 0;
    s_revalidations = 0;
    s_load_freeze = 0;
    s_suppress_irq = 0;
    s_irq_ratelimit = 0;
    s_irq_callcount = 0;
    s_irq_suppressed = 0;
    s_irq_budget_cycles = 0;
    s_irq_last_check_cycle = ~0ull;
    s_irq_suppress_cdrom_only = 0;
    s_irq_defer_cdrom = 0;
    s_irq_post_dispatch_pump = 0;
    s_ci_skip_unit = s_ci_skip_supp = s_ci_skip_none = s_ci_skip_sr = s_ci_skip_deliv = s_ci_enter = 0;
    s_selfmod = 0;
    s_last_write_addr = s_last_write_size = s_last_write_pc = 0;
    overlay_loader_cps_probe_set(0);
    s_unit_defer = -1;
    s_diff_mode = 0;
    s_diff_addr = 0;
}

// Apart from replacing suppression settings, it only changes what is set in the environment and
// leaves the rest as it finds it, so it relies on overlay_dispatch_reset for the defaults.
void overlay_dispatch_read_switches(void)
{
    const char* list = platform_env_get("PSX_NATIVE_BLOCK");
    if (list && *list) {
        int32_t seeded = 0;
        for (const char* p = list; *p;) {
            if (*p == ',' || *p == ' ' || *p == '\t') {
                ++p;
                continue;
            }
            const char* end = p;
            while (*end && *end != ',' && *end != ' ' && *end != '\t')
                ++end;
            char token[32];
            // Tokens are cut to 31 characters to fit the buffer, but the scan still resumes at the
            // token's true end, so the tail is not read as another address.
            const size_t len = (size_t)(end - p) < sizeof token - 1 ? (size_t)(end - p) : sizeof token - 1;
            std::memcpy(token, p, len);
            token[len] = '\0';
            const uint32_t v = (uint32_t)std::strtoul(token, nullptr, 0);
            // Skips an address of 0 and any token that does not parse as a number.
            if (v != 0) {
                const int32_t before = s_native_block_n;
                // A duplicate leaves the length as it was and a full list gives -1, so neither is
                // counted as seeded.
                if (block_add(OVL_PHYS(v)) > before)
                    seeded++;
            }
            p = end;
        }
        loader_log("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", seeded, seeded == 1 ? "y" : "ies",
                   list);
    }
    if (platform_env_flag("PSX_OVERLAY_NATIVE_OFF")) {
        s_native_exec = 0;
        loader_log("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
    }
    uint32_t n = 0;
    if (platform_env_flag("PSX_OVERLAY_IRQ_SUPPRESS")) {
        overlay_loader_set_irq_suppress(1, 0);
        loader_log("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
    } else if (env_number("PSX_OVERLAY_IRQ_RATELIMIT", &n)) {
        // A given limit of 0 becomes 1, since 0 would mean blocking every check. With 1 each check
        // passes the limiter.
        overlay_loader_set_irq_suppress(1, n ? n : 1);
        loader_log("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)", s_irq_ratelimit);
    }
    if (env_number("PSX_OVERLAY_IRQ_BUDGET", &n)) {
        s_irq_budget_cycles = n;
        s_irq_last_check_cycle = ~0ull;
        loader_log("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)", n);
    }
    if (platform_env_flag("PSX_OVERLAY_IRQ_NO_CDROM")) {
        s_irq_suppress_cdrom_only = 1;
        loader_log("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
    }
    if (platform_env_flag("PSX_OVERLAY_IRQ_DEFER_CDROM")) {
        s_irq_defer_cdrom = 1;
        loader_log("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
    }
    if (platform_env_flag("PSX_OVERLAY_IRQ_POST_PUMP")) {
        s_irq_post_dispatch_pump = 1;
        s_irq_last_check_cycle = ~0ull;
        loader_log("PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled");
    }
    if (platform_env_flag("PSX_OVERLAY_DIFF")) {
        overlay_loader_set_diff_mode(1);
        loader_log("PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
    }
    // The address does not start a diff by itself, because diff_wants tests the mode first. A
    // nonzero one also lifts the 32-pass limit.
    if (env_number("PSX_OVERLAY_DIFF_ADDR", &n)) {
        s_diff_addr = n;
        loader_log("PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x%08X", n);
    }
}
