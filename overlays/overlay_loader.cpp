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
#include "host/netplay.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/dirty_ram_xprobe.h"
#include "overlays/ls_shadow.h"
#include "overlays/overlay_loader_internal.h"
#include "platform/clock.h"
#include "platform/env.h"

// Starts and stops short of activating the overlay loader, gives modules their callback table and
// reports the loader's state. overlay_loader_init resets the shared tables, checks the game id and
// cache root, fills s_callbacks, then scans the cache and loads the resident modules before it
// raises s_active. Running modules come back through the table: some slots lead straight to
// machine functions, others to wrappers here that adapt arguments, trap shadow runs or settle
// batched cycles. The getters at the end copy out counters kept in variables shared with the rest
// of the loader.
void (*g_overlay_flush_pending_cycles)(void) = nullptr;
int32_t g_psx_call_bail = 0;
uint64_t g_psx_bail_first = 0;
uint64_t g_psx_bail_resolved = 0;
int32_t g_native_bad_entry = 0;

// overlay_loader_init clears this first and sets it as its last step, so a refused start leaves it
// at 0 even if an earlier start had succeeded.
int32_t s_active = 0;
uint64_t s_bad_entry_count = 0;
uint32_t s_bad_entry_owner = 0;
uint32_t s_bad_entry_pc = 0;

static OverlayCallbacks s_callbacks;

// callbacks_fill hands out the machine's table through a pointer cast to the module-facing type.
// These checks stop the build when the two layouts differ in size or in the position of cop2, so
// change both structs together.
static_assert(sizeof(PgxpHooks) == sizeof(OverlayPgxpHooks), "the PGXP table is what modules see");
static_assert(offsetof(PgxpHooks, cop2) == offsetof(OverlayPgxpHooks, cop2), "PGXP hook order");

/* ---- the slots whose module-facing form differs from the machine's ---- */

/* Modules learn whether the guest was inside an exception handler. */
static uint32_t cb_rfe_mark_escape(void)
{
    // Must come first: in the native half of a shadow run this call does not return, which keeps
    // the escape below from touching the live machine.
    overlay_loader_shadow_native_trap();
    // Sampled before the escape is marked, so the module gets the state as it was on entry,
    // whatever the marking does to it.
    const uint32_t inside = psx_get_in_exception() ? 1u : 0u;
    psx_rfe_mark_escape();
    return inside;
}

/* Returns only outside an exception handler, and then 0. */
static uint32_t cb_restore_state_escape(void)
{
    overlay_loader_shadow_native_trap();
    psx_restore_state_escape();
    return 0;
}

/* Modules pass their call site; the machine wants the physical target. */
static void cb_unknown_dispatch(CPUState* ctx, uint32_t target, uint32_t, uint32_t)
{
    // The mask drops the top three address bits, so 0x80012340 and 0xA0012340 both give
    // 0x00012340. The unmasked target is passed along as well; the module's last two arguments are
    // ignored.
    psx_unknown_dispatch(ctx, target, target & 0x1FFFFFFFu);
}

static void callbacks_fill(void)
{
    OverlayCallbacks& c = s_callbacks;
    // Clearing the whole table first makes a slot that has no assignment below read as null
    // instead of holding a stale pointer.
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
    // These three slots hold addresses, not values: modules and the loader work on the same bail
    // variables, so the globals must keep their type and stay in place while modules are loaded.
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

// The slots are all null until overlay_loader_init has got past its argument checks and run
// callbacks_fill.
const OverlayCallbacks* overlay_loader_callbacks(void) { return &s_callbacks; }

/* ---- slot entry points ---- */

/* A module's call into guest code outside it, through the code backend.
 * The crossing depth is a diagnostic: a long jump out of the call leaves it
 * raised until the probe's next frame resets it. */
void overlay_dispatch_call_probed(CPUState* ctx, uint32_t target, uint32_t return_address)
{
    dirty_ram_xprobe_call_note(ctx, target, return_address, 0);
    // The phase is saved rather than reset to a constant because these calls can nest: the inner
    // call must give the outer one its own phase back.
    const int32_t phase = g_exec_phase;
    g_exec_phase = 3;
    g_mixed_depth++;
    psx_dispatch_call(ctx, target, return_address);
    // The probe may have reset the depth to zero while the call ran; without the test the counter
    // would then go negative.
    if (g_mixed_depth > 0)
        g_mixed_depth--;
    g_exec_phase = phase;
    dirty_ram_xprobe_call_note(ctx, target, return_address, 1);
}

/* Charges n after the batch, without folding the batch in again. */
static void charge(uint32_t n)
{
    // In these two modes the charge goes through psx_advance_cycles_slow instead of the direct
    // addition below.
    if (g_ls_replay_active || g_event_step_conservative) {
        psx_advance_cycles_slow(n);
        return;
    }
    psx_cycle_count += n;
    // Devices are serviced once the count reaches the deadline, equality included. The first test
    // keeps a charge made during device service from starting a second service inside it.
    if (!psx_in_device_service && psx_cycle_count >= psx_next_service_cycle)
        psx_devices_service_to_now();
}

void overlay_advance_cycles(uint32_t n)
{
    // Cycles batched earlier are older than n and must be counted with it or before it. With a
    // batch of 20 and n = 5, a single charge of 25 is made, so the deadline is tested once,
    // against the full sum.
    const uint32_t batch = g_psx_cyc_batch;
    if (batch != 0) {
        // Emptied before anything is charged, so that code reached from device service cannot find
        // the same batch and count it twice.
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        // Tests for 32-bit overflow without causing it. With a batch of 0xFFFFFFF0 the room left
        // is 0xF: n = 0xF still gives 0xFFFFFFFF, while n = 0x10 takes the other branch.
        if (n <= 0xFFFFFFFFu - batch) {
            n += batch;
        } else {
            // The sum does not fit: commit the batch on its own first.
            psx_cycle_count += batch;
            // No service is due or allowed yet, so n simply follows the batch. Otherwise devices
            // catch up to the batch's end first, and n is charged below.
            if (psx_in_device_service || psx_cycle_count < psx_next_service_cycle) {
                charge(n);
                return;
            }
            psx_devices_service_to_now();
        }
    }
    // Reached with zero only when there was no batch, or when n was zero to begin with; a pending
    // batch folded into n is still charged by a call with n = 0.
    if (n == 0)
        return;
    charge(n);
}

void psx_native_bad_entry(void*, uint32_t owner, uint32_t pc)
{
    // The count accumulates, while owner and pc describe only the latest bad entry. The flag is
    // separate because the dispatcher clears it after each native call and the statistics must
    // outlive that.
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
    // overlay_loader_init calls this before it checks its arguments, so a refused start also drops
    // what an earlier start had registered.
    overlay_cache_reset();
    overlay_candidates_reset();
    overlay_dispatch_reset();
    overlay_shadow_reset();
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
    s_native_hot_enabled = platform_env_flag("PSX_RUNTIME_PERF_DIAG");
    // A cut root or game id would name another folder: the loader then
    // stays off and every overlay runs in the interpreter.
    const size_t game_len = game_id ? std::strlen(game_id) : 0;
    // A null id and an empty one both have length 0 and are reported as missing. The upper limit
    // also guarantees that the copy into s_game_id below fits.
    if (game_len == 0 || game_len > OVL_GAME_ID_MAX) {
        loader_log("overlay cache game id %s (%zu characters, at most %d) -- overlays run interpreted",
                   game_len ? "too long" : "missing", game_len, (int)OVL_GAME_ID_MAX);
        return -1;
    }
    // The reason first: the message buffer keeps 255 characters.
    if (const char* why = overlay_cache_root_refusal(cache_root, game_id)) {
        loader_log("overlay cache root refused (%s) -- overlays run interpreted: %s", why, cache_root ? cache_root : "");
        return -1;
    }
    // The refusal check above also rejects a missing root, so cache_root is not null here.
    s_cache_dir = cache_root;
    // The extra byte copies the terminator.
    std::memcpy(s_game_id, game_id, game_len + 1);
    s_config_hash = config_hash;
    s_cache_root_canon_ok = 0;
    s_configured = 1;
    ds_init(cache_root, game_id);
    // Has to precede the loading of modules below, since each module receives this table through
    // overlay_init.
    callbacks_fill();
    scan_cache_dir();
    load_bios_resident_shards();
    const char* warm = platform_env_get("PSX_OVERLAY_IMAGE_WARM");
    // Warming is on by default; only a value starting with 0, N or n turns it off, so "no"
    // disables it but "off" does not.
    s_image_warm_enabled = !(warm && (warm[0] == '0' || warm[0] == 'N' || warm[0] == 'n'));
    s_image_warm_not_before_ms = platform_monotonic_ms() + s_image_warm_delay_ms;
    overlay_image_warm_seed_boot_text();
    overlay_dispatch_read_switches();
    // Raised only after the scan and the first loads, so functions that test the flag treat the
    // loader as off until its tables are filled.
    s_active = 1;
    return 0;
}

void overlay_loader_rescan(void)
{
    if (!s_active || s_load_freeze || psx_netplay_is_resimulating())
        return;
    scan_cache_dir();
    load_bios_resident_shards();
    // Misses cached under the old generation may now have a module on disk. Advancing it, and
    // forgetting the regions already checked, lets them be looked up again.
    overlay_loader_gen_advance();
    s_nchecked = 0;
}

int32_t overlay_loader_active(void) { return s_active; }

/* The hot table's busiest entry since the last call; the counts start over
 * from zero (with hot counting off the table stays empty: 0 and 0). */
void overlay_loader_take_hot_native(uint32_t* address, uint64_t* count)
{
    uint32_t best_entry = 0;
    uint64_t best_calls = 0;
    for (OverlayHotEntry& h : s_native_hot) {
        // The strict comparison keeps the earlier entry on a tie: counts of 5, 9 and 9 report the
        // second entry with 9.
        if (h.calls > best_calls) {
            best_calls = h.calls;
            best_entry = h.entry;
        }
        h.calls = 0;
    }
    if (address)
        *address = best_entry;
    if (count)
        *count = best_calls;
}

void overlay_loader_get_load_timing(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us)
{
    if (total_us)
        *total_us = s_load_total_us;
    if (max_us)
        *max_us = s_load_max_us;
    if (last_us)
        *last_us = s_load_last_us;
}

// Cuts the text to size - 1 characters and always terminates it: "abcdef" with size 4 becomes
// "abc". A null dst or a size below 1 writes nothing; src must not be null.
static void copy_text(char* dst, int32_t size, const char* src)
{
    if (!dst || size <= 0)
        return;
    int32_t n = 0;
    while (src[n] && n < size - 1) {
        dst[n] = src[n];
        ++n;
    }
    dst[n] = 0;
}

// Points into s_cache_dir itself, so the pointer must not be kept across another
// overlay_loader_init, which assigns that string anew.
const char* overlay_loader_cache_dir(void) { return s_cache_dir.c_str(); }

void overlay_loader_get_status(int32_t* active, int32_t* registered, int32_t* regions_checked, char* cache_dir,
                               int32_t cache_dir_size, char* game_id, int32_t game_id_size, uint32_t* checked,
                               int32_t capacity, int32_t* checked_count, uint32_t* last_crc, int32_t* file_found)
{
    if (active)
        *active = s_active;
    if (registered)
        *registered = s_valid_count;
    if (regions_checked)
        *regions_checked = s_nchecked;
    // Whole or not at all: a folder cut to the caller's room would name
    // another (overlay_loader_cache_dir has it whole).
    copy_text(cache_dir, cache_dir_size, s_cache_dir.size() < (size_t)cache_dir_size ? s_cache_dir.c_str() : "");
    // Unlike the folder, the game id is cut when the caller's buffer is too short.
    copy_text(game_id, game_id_size, s_game_id);
    // Limits the count to what the list can hold, while regions_checked above reports s_nchecked
    // unclamped. The count is not reduced to capacity either: with 10 addresses listed and a
    // capacity of 4, four are stored and checked_count reads 10.
    const int32_t n = s_nchecked < OVL_CHECKED_CAP ? s_nchecked : OVL_CHECKED_CAP;
    if (checked)
        for (int32_t i = 0; i < n && i < capacity; ++i)
            checked[i] = s_checked[i];
    if (checked_count)
        *checked_count = n;
    if (last_crc)
        *last_crc = s_last_crc;
    if (file_found)
        *file_found = s_last_file_found;
}

// Reading leaves the counters as they are, unlike overlay_loader_take_hot_native, so a caller can
// subtract two readings to get the activity between them.
void overlay_loader_get_counters(uint32_t* loads, uint32_t* invalidations, uint32_t* no_manifest,
                                 uint64_t* native_dispatches, uint64_t* interp_fallbacks, uint64_t* stale_blocked,
                                 uint32_t* last_write_pc, uint32_t* last_write_addr, uint32_t* last_write_size,
                                 uint32_t* loaded, uint32_t* revalidations)
{
    if (loads)
        *loads = (uint32_t)s_ndlls;
    if (invalidations)
        *invalidations = (uint32_t)s_invalidations;
    if (no_manifest)
        *no_manifest = s_no_manifest;
    if (native_dispatches)
        *native_dispatches = s_disp_native;
    if (interp_fallbacks)
        *interp_fallbacks = s_disp_interp;
    if (stale_blocked)
        *stale_blocked = s_stale_blocked;
    if (last_write_pc)
        *last_write_pc = s_last_write_pc;
    if (last_write_addr)
        *last_write_addr = s_last_write_addr;
    if (last_write_size)
        *last_write_size = s_last_write_size;
    if (loaded)
        *loaded = (uint32_t)s_ndlls;
    if (revalidations)
        *revalidations = s_revalidations;
}

int32_t overlay_loader_registered_count(void) { return s_valid_count; }

void overlay_loader_get_reload_debug(int32_t* registered, int32_t* self_mod, int32_t* candidates, int32_t* modules,
                                     uint32_t* last_crc, uint32_t* rehash_attempts, uint32_t* rehash_misses,
                                     uint32_t* last_crc_again)
{
    if (registered)
        *registered = s_valid_count;
    if (self_mod)
        *self_mod = s_selfmod;
    if (candidates)
        *candidates = s_cand_n;
    if (modules)
        *modules = s_ndlls;
    if (last_crc)
        *last_crc = s_last_crc;
    if (rehash_attempts)
        *rehash_attempts = (uint32_t)s_rehashes;
    if (rehash_misses)
        *rehash_misses = (uint32_t)s_rehash_miss;
    // Same source as last_crc, so the two outputs of one call agree.
    if (last_crc_again)
        *last_crc_again = s_last_crc;
}

// These getters do not test s_active; they return the current values even when the loader is off.
uint64_t overlay_loader_gen_fastpath(void) { return s_gen_fastpath; }
int32_t overlay_loader_range_link_count(void) { return s_range_link_n; }
int32_t overlay_loader_range_index_overflow(void) { return s_range_index_overflow; }
int32_t overlay_loader_lazy_manifest_count(void) { return s_lazy_man_n; }
int32_t overlay_loader_lazy_manifest_overflow(void) { return s_lazy_man_overflow; }
uint64_t overlay_loader_candidate_overflow(void) { return s_cand_overflow; }
uint64_t overlay_loader_pair_aliases(void) { return s_pair_aliases; }
