/* Native overlay modules: the module cache and its manifests, loading and
 * registering modules, and the hooks the machine core and the interpreter
 * call. The loader never prints; each of its messages replaces the previous
 * one in a buffer that overlay_loader_last_msg returns. */
#ifndef KESTROVAN_OVERLAYS_OVERLAY_LOADER_H
#define KESTROVAN_OVERLAYS_OVERLAY_LOADER_H

#include "machine/psx_abi.h"
#include "overlays/overlay_module.h"

PSX_EXTERN_C_BEGIN

/* Non-null while native module code runs: flushes its batched cycles. */
extern void (*g_overlay_flush_pending_cycles)(void);
extern int32_t g_psx_call_bail;
/* Calls that bailed first, and bails the dispatcher resolved. */
extern uint64_t g_psx_bail_first;
extern uint64_t g_psx_bail_resolved;
/* Set by a module that was entered where it has no code; the dispatcher
 * reads and clears it after each native call. */
extern int32_t g_native_bad_entry;

struct CPUState;
/* ---- native dispatch ----
 * Native module entry points: 1 when a module ran the code at pc (or the
 * call to target; cpu->pc then holds 0 after a return to the caller or the
 * guest address to continue at), 0 when the interpreter must run it. A
 * module runs only while the live guest bytes of its ranges still match the
 * manifest's CRC. */
int32_t overlay_loader_dispatch(struct CPUState* cpu, uint32_t pc);
int32_t overlay_loader_call_native(struct CPUState* cpu, uint32_t target);
/* 1 when the loader is active and some module or manifest has an exact
 * entry at the pc's physical address. */
int32_t overlay_loader_is_candidate(uint32_t pc);
/* The interrupt check after each native call (PSX_OVERLAY_IRQ_POST_PUMP). */
void overlay_post_dispatch_irq_pump(struct CPUState* ctx);

/* Guest stores into watched pages: the self-modification guard and the
 * generation that invalidates cached misses. */
void overlay_loader_note_code_write(void);
void overlay_loader_active_write_check(uint32_t ram_offset, uint32_t width);
/* After guest RAM was restored: every candidate is rehashed before it
 * runs again. */
void overlay_loader_resync_validation_after_restore(void);
/* Forgets every cached miss and the regions already looked at. */
void overlay_loader_clear_lazy_miss(void);

/* While frozen, no module is loaded (dispatch, rescans, publication). */
void overlay_loader_set_load_freeze(int32_t on);
int32_t overlay_loader_load_frozen(void);
int32_t overlay_loader_set_native_exec(int32_t on);
int32_t overlay_loader_get_native_exec(void);
/* Entry address of the innermost native function running, 0 when none. */
uint32_t overlay_loader_native_inprogress(void);
uint32_t overlay_loader_get_inprogress(void);
/* Entry addresses that never run natively (at most 64): the list length,
 * or -1 when the list is full. */
int32_t overlay_loader_native_block_add(uint32_t address);
void overlay_loader_native_block_clear(void);
int32_t overlay_loader_native_block_list(uint32_t* out, int32_t max);
uint64_t overlay_loader_native_block_hits(void);
/* Diagnostics of range entry at one pc (every output may be null). */
void overlay_loader_cps_probe_set(uint32_t pc);
void overlay_loader_cps_probe_get(uint32_t* pc, uint64_t* count, uint32_t* found, int32_t* candidate,
                                  int32_t* range_count, int32_t* matched, int32_t* outcome, int32_t* in_range);
/* PSX_OVERLAY_UNIT_DEFER: a native call from the interpreter runs as one
 * unit, its interrupts delivered after it returns. */
int32_t overlay_unit_defer_enabled(void);
int32_t overlay_loader_set_irq_suppress(int32_t on, uint32_t ratelimit);
void overlay_loader_get_irq_suppress(int32_t* on, uint32_t* ratelimit, uint64_t* suppressed);
void overlay_loader_get_ci_skip_diag(uint64_t* unit, uint64_t* suppressed, uint64_t* none, uint64_t* sr,
                                     uint64_t* not_needed, uint64_t* entered);
/* Calls into native module code now running (g_call_unit_depth). */
int32_t overlay_loader_call_unit_depth(void);
int32_t overlay_loader_set_diff_mode(int32_t on);

/* ---- non-local exits out of native code ----
 * A long jump skips the bookkeeping of every native call it leaves. The
 * scheduler's anchor runs below every native call, so its fix-up empties
 * that bookkeeping; an exception anchor takes a mark when it is set and
 * puts it back when control returns to it. */
typedef struct OverlayNativeMark {
    int32_t active_depth;
    uint32_t inprogress;
    int32_t call_unit_depth;
    int32_t pad_;
    void (*flush)(void);
} OverlayNativeMark;
void overlay_loader_native_mark(OverlayNativeMark* mark);
void overlay_loader_native_restore(const OverlayNativeMark* mark);
int32_t overlay_loader_shadow_native_thread_switch_bail(void);
/* Called where a system call, a BREAK or an escape would reach the live
 * machine: inside the native half of a shadow run it never returns (that
 * half ends as "cannot replay"); anywhere else it does nothing. */
void overlay_loader_shadow_native_trap(void);
void overlay_loader_shadow_scheduler_escape_fixup(void);
void overlay_loader_shadow_escape_fixup(uint64_t exception_setjmp_epoch, uint64_t code);

/* ---- start-up ----
 * Resets every table, stores the cache root, game id and configuration
 * hash, fills the callback table, scans the cache and loads the
 * BIOS-resident modules. A cache root the loader cannot use whole
 * (overlay_cache_root_refusal) or a game id of more than 63 characters is
 * refused (-1, loader left inactive) rather than cut to a different
 * folder. */
int32_t overlay_loader_init(const char* cache_root, const char* game_id, uint32_t config_hash);
/* Null when every file the loader names below cache_root for game_id (the
 * tier folders, module files, manifests, markers and the temporary names
 * they are written under) is a path the system takes whole; else the words
 * that finish "<cache_root> cannot be used: ..." (also for a missing
 * root). The game id's own rules are overlay_loader_init's. */
const char* overlay_cache_root_refusal(const char* cache_root, const char* game_id);
int32_t overlay_loader_active(void);
/* Re-indexes the cache and loads new BIOS-resident modules (not while
 * loading is frozen or netplay resimulates). */
void overlay_loader_rescan(void);

/* ---- publication of freshly built modules ----
 * prepare (any thread) checks a module under the cache root and maps it;
 * commit (main thread) registers it and always consumes the record:
 * candidates registered, -1 for a duplicate pair, 0 otherwise. */
typedef struct OverlayPublication OverlayPublication;
OverlayPublication* overlay_loader_prepare_published(const char* path);
int32_t overlay_loader_commit_published(OverlayPublication* publication);
void overlay_loader_discard_prepared(OverlayPublication* publication);

/* ---- image warm: small boot-area modules mapped ahead of use ---- */
void overlay_image_warm_seed_boot_text(void);
uint32_t overlay_image_warm_main(void* job);
/* Queued items not yet processed, and libraries mapped. */
int32_t overlay_image_warm_pending(void);
int32_t overlay_image_warm_loaded(void);
/* Stops the warm threads (a mapping in progress finishes) and waits
 * until they have ended. */
void overlay_image_warm_quiesce(void);

/* ---- compiler tier and code provider ----
 * The tier: 1 gcc, 3 tcc. */
uint32_t overlay_backend_resolve(const char* configured, int32_t gcc_available);
uint8_t overlay_backend_active(void);
const char* overlay_backend_name(int32_t tier);

/* The autocompile operations the host frame and the capture store call. */
typedef struct OverlayCodeProvider {
    const char* name;
    int32_t (*configured)(void);
    int32_t (*request)(void);
    int32_t (*busy)(void);
    void (*poll_main)(void);
} OverlayCodeProvider;
void code_provider_init(const char* configured, int32_t gcc_available);
/* Never null. */
const OverlayCodeProvider* code_provider_active(void);

/* What the run report shows of the loader. Every pointer may be null.
 * Status: active flag, registered (valid) count, regions checked, cache
 * folder (empty when it does not fit whole), game id, up to capacity
 * checked region addresses with their count, last CRC and last file-found
 * flag. */
/* The cache folder the loader was started with, whole ("" when none). */
const char* overlay_loader_cache_dir(void);
void overlay_loader_get_status(int32_t* active, int32_t* registered, int32_t* regions_checked, char* cache_dir,
                               int32_t cache_dir_size, char* game_id, int32_t game_id_size, uint32_t* checked,
                               int32_t capacity, int32_t* checked_count, uint32_t* last_crc, int32_t* file_found);
/* Counters: modules loaded, invalidations, functions without a manifest,
 * native dispatches, interpreter fallbacks, stale-blocked dispatches, the
 * last code write's pc, address and size, modules loaded again, and
 * revalidations. Those the loader does not keep read 0. */
void overlay_loader_get_counters(uint32_t* loads, uint32_t* invalidations, uint32_t* no_manifest,
                                 uint64_t* native_dispatches, uint64_t* interp_fallbacks, uint64_t* stale_blocked,
                                 uint32_t* last_write_pc, uint32_t* last_write_addr, uint32_t* last_write_size,
                                 uint32_t* loaded, uint32_t* revalidations);
/* The valid-module count. */
int32_t overlay_loader_registered_count(void);
/* The one table every module receives through overlay_init. */
const OverlayCallbacks* overlay_loader_callbacks(void);
/* "linux-x64". */
const char* overlay_loader_arch_abi(void);
const char* overlay_loader_last_msg(void);
/* What a reload looks like to diagnostics (every output may be null):
 * registered count, self-modification count, candidates, modules loaded,
 * last CRC, rehash attempts, rehash misses, last CRC again. */
void overlay_loader_get_reload_debug(int32_t* registered, int32_t* self_mod, int32_t* candidates, int32_t* modules,
                                     uint32_t* last_crc, uint32_t* rehash_attempts, uint32_t* rehash_misses,
                                     uint32_t* last_crc_again);
uint64_t overlay_loader_gen_fastpath(void);
int32_t overlay_loader_range_link_count(void);
int32_t overlay_loader_range_index_overflow(void);
int32_t overlay_loader_lazy_manifest_count(void);
int32_t overlay_loader_lazy_manifest_overflow(void);
uint64_t overlay_loader_candidate_overflow(void);
uint64_t overlay_loader_pair_aliases(void);

/* ---- counters for diagnostics (each output may be null) ---- */
void overlay_loader_get_counters(uint32_t* loaded, uint32_t* invalidations, uint32_t* no_manifest,
                                 uint64_t* native, uint64_t* interp, uint64_t* stale, uint32_t* last_write_pc,
                                 uint32_t* last_write_addr, uint32_t* last_write_size, uint32_t* loaded_again,
                                 uint32_t* revalidations);
/* The most-called native function since the last call (then zeroed). */
void overlay_loader_take_hot_native(uint32_t* address, uint64_t* count);
void overlay_loader_get_shadow_summary(uint64_t* calls, uint64_t* divergences, uint32_t* detail_address);
/* CRC-32 over registers 1..31, hi and lo of a context. */
uint32_t overlay_regs_crc(const struct CPUState* ctx);
/* Writes the fingerprint ring (the last 65536 dispatched calls, oldest
 * first) as JSON, replacing the file whole; the record count or -1. */
int32_t overlay_loader_write_fp_file(const char* path);
/* JSON reports for the debug server, written into buf (never past size
 * bytes, always terminated); each returns the length written. */
int32_t overlay_loader_dump_shadow(char* buf, int32_t size);
int32_t overlay_loader_dump_shadow_detail(char* buf, int32_t size);
int32_t overlay_loader_dump_native_ring(char* buf, int32_t size);
int32_t overlay_loader_dump_candidates(char* buf, int32_t size);
int32_t overlay_loader_dump_candidates_at(uint32_t address, char* buf, int32_t size);
int32_t overlay_loader_dump_lazy_at(uint32_t pc, char* buf, int32_t size);
/* Module load times in microseconds: total, longest, last. */
void overlay_loader_get_load_timing(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us);
/* Interrupt check points skipped inside native overlay code, by reason. */
void overlay_loader_get_ci_skip_diag(uint64_t* unit, uint64_t* suppressed, uint64_t* none, uint64_t* sr,
                                     uint64_t* not_needed, uint64_t* entered);

/* ---- module files and .ranges manifests ---- */
#define OVERLAY_MAX_RANGES 16

/* One F line of a manifest with its R lines. The entry is the KSEG0 form
 * of the physical entry address; range starts are kept as written. */
typedef struct OverlayManifestEntry {
    uint32_t entry;
    uint32_t crc;
    uint32_t present;
    uint32_t range_start[OVERLAY_MAX_RANGES];
    uint32_t range_len[OVERLAY_MAX_RANGES];
    int32_t range_count;
} OverlayManifestEntry;

/* 1 when name (no folder) is <8 hex>_<8 hex>.so or <8 hex>_<8 hex>_<8 hex>.so,
 * storing the first two groups (region, crc) through the non-null
 * pointers; 0 otherwise, storing nothing. */
int32_t psx_overlay_cache_name_parse(const char* name, uint32_t* region, uint32_t* crc);

/* Reads a manifest. All outputs are zeroed first; on success the entry
 * array is returned (the caller frees it with free()) with the entry
 * count, the P line's pair id and whether there was one, and the
 * provenance (0 none, 1 hosted, 2 orphan, -1 unknown or repeated). Null
 * for a missing, unreadable or invalid manifest. */
OverlayManifestEntry* parse_manifest(const char* path, int32_t* count, uint64_t* pair_id, int32_t* has_pair_id,
                                     int32_t* provenance);
/* The same over manifest text already in memory. */
OverlayManifestEntry* parse_manifest_text(const char* text, uint64_t size, int32_t* count, uint64_t* pair_id,
                                          int32_t* has_pair_id, int32_t* provenance);
/* One hexadecimal field of 1 to max_digits digits, after optional blanks
 * and ending at a blank or the end of the text; advances *cursor past it.
 * 1 on success. */
int32_t manifest_hex_field(const char** cursor, int32_t max_digits, uint64_t* value);
/* 1 when the entry may be registered: present, 1-16 word-aligned,
 * non-overlapping KSEG0 ranges inside RAM, and its entry a whole word
 * inside one of them. */
int32_t man_structurally_valid(const OverlayManifestEntry* entry);
/* 1 when every branch and jump in the ranges (of live guest RAM) has its
 * delay slot inside the ranges and that slot is no branch, and no range
 * holds a branch-likely or other instruction native code cannot stand in
 * for. The same rule over a RAM image of 2 MiB. */
int32_t ranges_delay_slots_hashed(const uint32_t* starts, const uint32_t* lengths, int32_t count);
int32_t ranges_delay_slots_ok_in(const uint8_t* ram, const uint32_t* starts, const uint32_t* lengths, int32_t count);

/* ---- the module cache ---- */
void scan_cache_dir(void);
void scan_one_cache_dir(const char* folder, int32_t tier);
void abi_preflight_sweep(const char* folder);
void warn_on_cgtag_mismatch(const char* tier_name);
int32_t cache_path_is_bios_resident(const char* module_path);
/* Paths are compared byte for byte with "/" as the only separator:
 * Linux file names are case-sensitive. */
int32_t cache_path_equal(const char* a, const char* b);
int32_t path_component_eq(const char* path, const char* name);
int32_t cache_path_has_root(const char* path);
void loader_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* ---- loading modules ---- */
struct PlatformLibrary;
/* Loads one module (mapping it unless lib is already its checked mapping,
 * which it then owns). Candidates registered (>= 1), 0 when refused or
 * nothing registered, -1 for a duplicate of a loaded pair. */
int32_t load_one_dll(const char* path, struct PlatformLibrary* lib);
int32_t try_load_region(uint32_t phys_pc);
void load_bios_resident_shards(void);
int32_t loaded_pair_find(int32_t tier, int32_t provenance, uint64_t pair_id, const OverlayManifestEntry* entries,
                         int32_t count);
int32_t range_candidate_matches(int32_t candidate, uint32_t phys_pc);
int32_t overlay_find_by_range(uint32_t phys_pc);
int32_t cache_entry_suppress_for_shortfall(int32_t entry, int32_t needed);
int32_t overlay_loader_has_cached_crc(uint32_t region, uint32_t crc);
void overlay_loader_check_cache(void);

/* ---- what the loader hands to modules ---- */
void overlay_dispatch_call_probed(struct CPUState* ctx, uint32_t target, uint32_t return_address);
void overlay_ci_wrapper(struct CPUState* ctx);
void overlay_ci_at_wrapper(struct CPUState* ctx, uint32_t resume_pc);
/* The cycle charge modules make, exactly as generated code charges. */
void overlay_advance_cycles(uint32_t cycles);
void psx_native_bad_entry(void* unused, uint32_t owner, uint32_t pc);
void overlay_loader_bad_entry_stats(uint32_t* owner, uint32_t* pc, uint64_t* count);

PSX_EXTERN_C_END

#endif
