/* The loader's start-up, the callback table handed to every module and
 * the entry points behind its slots, and the hooks the machine core calls. */
#include "overlays/overlay_loader.h"

#include <cstring>

#include "gpu/gpu_ws_backdrop.h"
#include "gpu/gpu_ws_cull.h"
#include "machine/datashard.h"
#include "machine/exceptions.h"
#include "machine/gte.h"
#include "machine/gte_hooks.h"
#include "machine/pgxp.h"
#include "machine/psx_bios_backend.h"
#include "machine/psx_cycles.h"
#include "machine/traps.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/ls_shadow.h"
#include "overlays/overlay_loader_internal.h"

void (*g_overlay_flush_pending_cycles)(void) = nullptr;
int32_t g_psx_call_bail = 0;
uint64_t g_psx_bail_first = 0;
uint64_t g_psx_bail_resolved = 0;
int32_t g_native_bad_entry = 0;

int32_t s_active = 0;
uint64_t s_bad_entry_count = 0;
uint32_t s_bad_entry_owner = 0;
uint32_t s_bad_entry_pc = 0;

static OverlayCallbacks s_callbacks;

static_assert(sizeof(PgxpHooks) == sizeof(OverlayPgxpHooks), "the PGXP table is what modules see");
static_assert(offsetof(PgxpHooks, cop2) == offsetof(OverlayPgxpHooks, cop2), "PGXP hook order");

/* ---- the slots whose module-facing form differs from the machine's ---- */

/* Modules learn whether the guest was inside an exception handler. */
static uint32_t cb_rfe_mark_escape(void)
{
    const uint32_t inside = psx_get_in_exception() ? 1u : 0u;
    psx_rfe_mark_escape();
    return inside;
}

/* Returns only outside an exception handler, and then 0. */
static uint32_t cb_restore_state_escape(void)
{
    psx_restore_state_escape();
    return 0;
}

/* Modules pass their call site; the machine wants the physical target. */
static void cb_unknown_dispatch(CPUState* ctx, uint32_t target, uint32_t, uint32_t)
{
    psx_unknown_dispatch(ctx, target, target & 0x1FFFFFFFu);
}

static void callbacks_fill(void)
{
    OverlayCallbacks& c = s_callbacks;
    std::memset(&c, 0, sizeof c);
    c.dispatch_call_probed = overlay_dispatch_call_probed;
    c.ci_wrapper = overlay_ci_wrapper;
    c.ci_at_wrapper = overlay_ci_at_wrapper;
    c.advance_cycles = overlay_advance_cycles;
    c.gte_execute = gte_execute;
    c.syscall = psx_syscall;
    c.unknown_dispatch = cb_unknown_dispatch;
    c.reserved7 = nullptr;
    c.restore_state_escape = cb_restore_state_escape;
    c.call_bail = &g_psx_call_bail;
    c.bail_first = &g_psx_bail_first;
    c.bail_resolved = &g_psx_bail_resolved;
    c.ws_backdrop_x = psx_ws_backdrop_x;
    c.ws_x_margin = psx_ws_x_margin;
    c.ws_sprite_tag = psx_ws_sprite_tag;
    c.ws_backdrop_value = psx_ws_backdrop_value;
    c.native_bad_entry = psx_native_bad_entry;
    c.cyc_load_word_slow = psx_cyc_load_word_slow;
    c.cyc_load_half_slow = psx_cyc_load_half_slow;
    c.cyc_load_byte = psx_cyc_load_byte;
    c.cyc_lwc2_read = psx_cyc_lwc2_read;
    c.icache_fetch = psx_icache_fetch_fn;
    c.muldiv_set = psx_muldiv_set;
    c.muldiv_stall = psx_muldiv_stall;
    c.mult_latency_s = psx_mult_latency_s;
    c.mult_latency_u = psx_mult_latency_u;
    c.gte_stall = psx_gte_stall;
    c.gte_read = psx_gte_read;
    c.slice_block = psx_slice_block_impl;
    c.gte_read_data = gte_read_data;
    c.gte_read_ctrl = gte_read_ctrl;
    c.gte_write_data = gte_write_data;
    c.gte_write_ctrl = gte_write_ctrl;
    c.rfe_mark_escape = cb_rfe_mark_escape;
    c.ws_player_x_bound = psx_ws_player_x_bound;
    c.gte_precision_store_word = gte_precision_store_word;
    c.ws_depth_bound = psx_ws_depth_bound;
    c.ws_plane_nx = psx_ws_plane_nx;
    c.ws_xclip_bound = psx_ws_xclip_bound;
    c.ws_cull_keep_result = psx_ws_cull_keep_result;
    c.ws_aspect_cone_result = psx_ws_aspect_cone_result;
    c.ws_angle_widen = psx_ws_angle_widen;
    c.pgxp_hooks = reinterpret_cast<const OverlayPgxpHooks*>(&pgxp_hooks_table);
    c.reserved43 = nullptr;
}

const OverlayCallbacks* overlay_loader_callbacks(void) { return &s_callbacks; }

/* ---- slot entry points ---- */

void overlay_dispatch_call_probed(CPUState* ctx, uint32_t target, uint32_t return_address)
{
    dirty_ram_xprobe_call_note(ctx, target, return_address, 0);
    const int32_t phase = g_exec_phase;
    g_exec_phase = 3;
    psx_dispatch_call(ctx, target, return_address);
    g_exec_phase = phase;
    dirty_ram_xprobe_call_note(ctx, target, return_address, 1);
}

/* Interrupt check points of module code. A native call made as one unit
 * from the interpreter delivers its interrupts after it returns. */
void overlay_ci_wrapper(CPUState* ctx)
{
    if (g_call_unit_depth > 0)
        return;
    psx_check_interrupts(ctx);
}

void overlay_ci_at_wrapper(CPUState* ctx, uint32_t resume_pc)
{
    if (g_call_unit_depth > 0)
        return;
    psx_check_interrupts_at(ctx, resume_pc);
}

/* Charges n after the batch, without folding the batch in again. */
static void charge(uint32_t n)
{
    if (g_ls_replay_active || g_event_step_conservative) {
        psx_advance_cycles_slow(n);
        return;
    }
    psx_cycle_count += n;
    if (!psx_in_device_service && psx_cycle_count >= psx_next_service_cycle)
        psx_devices_service_to_now();
}

void overlay_advance_cycles(uint32_t n)
{
    const uint32_t batch = g_psx_cyc_batch;
    if (batch != 0) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        if (n <= 0xFFFFFFFFu - batch) {
            n += batch;
        } else {
            // The sum does not fit: commit the batch on its own first.
            psx_cycle_count += batch;
            if (psx_in_device_service || psx_cycle_count < psx_next_service_cycle) {
                charge(n);
                return;
            }
            psx_devices_service_to_now();
        }
    }
    if (n == 0)
        return;
    charge(n);
}

void psx_native_bad_entry(void*, uint32_t owner, uint32_t pc)
{
    s_bad_entry_count++;
    g_native_bad_entry = 1;
    s_bad_entry_owner = owner;
    s_bad_entry_pc = pc;
}

void overlay_loader_bad_entry_stats(uint32_t* owner, uint32_t* pc, uint64_t* count)
{
    if (owner)
        *owner = s_bad_entry_owner;
    if (pc)
        *pc = s_bad_entry_pc;
    if (count)
        *count = s_bad_entry_count;
}

/* ---- start-up ---- */

void overlay_loader_tables_reset(void)
{
    overlay_cache_reset();
    overlay_candidates_reset();
    s_bad_entry_count = 0;
    s_bad_entry_owner = 0;
    s_bad_entry_pc = 0;
    g_native_bad_entry = 0;
}

int32_t overlay_loader_init(const char* cache_root, const char* game_id, uint32_t config_hash)
{
    s_active = 0;
    s_configured = 0;
    overlay_loader_tables_reset();
    // A cut root or game id would name another folder: the loader then
    // stays off and every overlay runs in the interpreter.
    const size_t root_len = cache_root ? std::strlen(cache_root) : 0;
    const size_t game_len = game_id ? std::strlen(game_id) : 0;
    if (root_len == 0 || root_len > OVL_ROOT_MAX) {
        loader_log("overlay cache root %s (%zu characters, at most %d) -- overlays run interpreted",
                   root_len ? "too long" : "missing", root_len, (int)OVL_ROOT_MAX);
        return -1;
    }
    if (game_len == 0 || game_len > OVL_GAME_ID_MAX) {
        loader_log("overlay cache game id %s (%zu characters, at most %d) -- overlays run interpreted",
                   game_len ? "too long" : "missing", game_len, (int)OVL_GAME_ID_MAX);
        return -1;
    }
    std::memcpy(s_cache_dir, cache_root, root_len + 1);
    std::memcpy(s_game_id, game_id, game_len + 1);
    s_config_hash = config_hash;
    s_cache_root_canon_ok = 0;
    s_configured = 1;
    ds_init(cache_root, game_id);
    callbacks_fill();
    scan_cache_dir();
    load_bios_resident_shards();
    s_active = 1;
    return 0;
}

int32_t overlay_loader_active(void) { return s_active; }

/* ---- hooks the machine core calls ---- */

/* No module is ever run yet, so there is nothing to validate, flush or
 * clean up. */
void overlay_loader_note_code_write(void) {}
void overlay_loader_active_write_check(uint32_t, uint32_t) {}
void overlay_loader_resync_validation_after_restore(void) {}
uint32_t overlay_loader_get_inprogress(void) { return 0; }

/* Native dispatch is not part of this build yet: nothing is loaded,
 * dispatched or timed, so every counter reads 0. */
void overlay_loader_get_counters(uint32_t* loaded, uint32_t* invalidations, uint32_t* no_manifest,
                                 uint64_t* native, uint64_t* interp, uint64_t* stale, uint32_t* last_write_pc,
                                 uint32_t* last_write_addr, uint32_t* last_write_size, uint32_t* loaded_again,
                                 uint32_t* revalidations)
{
    for (uint32_t* p : {loaded, invalidations, no_manifest, last_write_pc, last_write_addr, last_write_size,
                        loaded_again, revalidations})
        if (p)
            *p = 0;
    for (uint64_t* p : {native, interp, stale})
        if (p)
            *p = 0;
}

void overlay_loader_take_hot_native(uint32_t* address, uint64_t* count)
{
    if (address)
        *address = 0;
    if (count)
        *count = 0;
}

void overlay_loader_get_shadow_summary(uint64_t* calls, uint64_t* divergences, uint32_t* detail_address)
{
    if (calls)
        *calls = 0;
    if (divergences)
        *divergences = 0;
    if (detail_address)
        *detail_address = 0;
}

void overlay_loader_get_load_timing(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us)
{
    for (uint64_t* p : {total_us, max_us, last_us})
        if (p)
            *p = 0;
}

void overlay_loader_get_ci_skip_diag(uint64_t* unit, uint64_t* suppressed, uint64_t* none, uint64_t* sr,
                                     uint64_t* not_needed, uint64_t* entered)
{
    for (uint64_t* p : {unit, suppressed, none, sr, not_needed, entered})
        if (p)
            *p = 0;
}
int32_t overlay_loader_shadow_native_thread_switch_bail(void) { return 0; }

void overlay_loader_shadow_scheduler_escape_fixup(void)
{
    void (*flush)(void) = g_overlay_flush_pending_cycles;
    g_overlay_flush_pending_cycles = nullptr;
    if (flush)
        flush();
}

void overlay_loader_shadow_escape_fixup(uint64_t, uint64_t)
{
    overlay_loader_shadow_scheduler_escape_fixup();
}

/* Native code does not run from dispatch yet: every pc falls back to the
 * interpreter. */
int32_t overlay_loader_dispatch(struct CPUState*, uint32_t) { return 0; }
int32_t overlay_loader_call_native(struct CPUState*, uint32_t) { return 0; }
int32_t overlay_loader_is_candidate(uint32_t) { return 0; }

int32_t overlay_loader_call_unit_depth(void) { return g_call_unit_depth; }
