/* The native overlay loader's tables, shared by its sources (cache scan,
 * module loading, dispatch, publication) and read by the tests. Everything
 * here is main-thread state unless a comment says otherwise. */
#ifndef KESTROVAN_OVERLAYS_OVERLAY_LOADER_INTERNAL_H
#define KESTROVAN_OVERLAYS_OVERLAY_LOADER_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <string>

#include "overlays/overlay_loader.h"
#include "platform/dynlib.h"
#include "platform/fs.h"

enum : int32_t {
    OVL_CACHE_IDX_CAP = 4096,
    OVL_LAZY_CAP = 65536,
    OVL_LAZY_HASH = 65536,
    OVL_LAZY_LINK_CAP = 524288,
    OVL_CAND_CAP = 32768,
    OVL_IDX_SLOTS = 65536,
    OVL_RANGE_LINK_CAP = 262144,
    OVL_RANGE_CACHE = 16384,
    OVL_MAX_DLLS = 4096,
    OVL_MAX_LOADED = 4096,
    OVL_MAX_PAIRS = 4096,
    OVL_CHECKED_CAP = 256,
    OVL_RAM_PAGES = 512,
    OVL_GAME_ID_MAX = 63,
};

#define OVL_RAM_BYTES 0x200000u
#define OVL_PHYS(a) ((uint32_t)(a) & 0x1FFFFFFFu)
#define OVL_HASH_MUL 0x9E3779B1u

/* Candidate states. */
enum : int32_t { OVL_VALID = 0, OVL_STALE = 1, OVL_BLACKLISTED = 2 };
/* Lazy record states. */
enum : uint8_t { OVL_LAZY_MATCH = 0, OVL_LAZY_NO_MATCH = 1, OVL_LAZY_UNCHECKED = 255 };

/* One module file of the cache. */
struct OverlayCacheEntry {
    uint32_t region;
    uint32_t crc;
    uint64_t write_time; /* ns since the epoch */
    int32_t function_count;
    int32_t indexed_count;
    uint8_t tier;           /* 2 gcc, 1 tcc */
    uint8_t manifest_valid;
    uint8_t load_failed;    /* never cleared */
    uint8_t abi_rejected;   /* the preflight refused the file as it is now */
    int32_t bios_resident;
    int32_t suppressed;
    /* Whole: the cache lies where the program lies, and a folder of any
     * length the system takes is used (overlay_cache_root_refusal says when
     * its files would not fit). */
    std::string path;
};

/* A manifest entry of a cached module, findable before the module loads. */
struct OverlayLazyManifest {
    int32_t cache_entry;
    OverlayManifestEntry man;
    uint32_t sum;
    uint8_t state;
    int32_t next_entry;  /* same entry hash */
    int32_t next_bundle; /* same module */
};

struct OverlayLink {
    int32_t item;
    int32_t next;
};

/* One registered native function. */
struct OverlayCandidate {
    uint32_t entry; /* physical */
    OverlayFunction fn;
    uint32_t range_start[OVERLAY_MAX_RANGES]; /* physical */
    uint32_t range_len[OVERLAY_MAX_RANGES];
    int32_t range_count;
    uint32_t crc;
    uint32_t sum;
    int32_t state;
    int32_t module;
    uint8_t tier;
    int32_t next;
    uint32_t diff_passes;
    int32_t device_touch;
};

struct OverlayIdxSlot {
    uint32_t entry; /* physical; 0 = empty */
    int32_t first;
};

struct OverlayRangePcCache {
    uint32_t pc;
    uint32_t gen;
    int32_t cand;
};

struct OverlayLoadedPair {
    uint64_t pair_id;
    OverlayManifestEntry* entries;
    int32_t count;
    int32_t tier;
    int32_t provenance;
};

/* Shared with the image-warm thread: every change is a compare-and-swap or
 * an exchange, so exactly one side releases each mapping. */
enum : int32_t { OVL_WARM_IDLE = 0, OVL_WARM_QUEUED = 1, OVL_WARM_MAPPED = 2, OVL_WARM_CANCELLED = 3,
                 OVL_WARM_FAILED = -1 };
struct OverlayImageWarmSlot {
    std::atomic<int32_t> state;
    std::atomic<PlatformLibrary*> handle;
};

/* What the preflight found for a file as it was: kept or rejected. */
struct OverlayPreflightVerdict {
    uint64_t size;
    uint64_t mtime_ns;
    int32_t kept;
    std::string path;
};

/* Finds one of up to 4096 items by its path in constant time (open
 * addressing over item numbers; items are only ever added). */
struct OverlayPathIndex {
    enum : uint32_t { SLOTS = 8192 };
    int32_t slot[SLOTS]; /* item + 1, 0 = empty */
    const char* (*path_of)(int32_t item);

    void clear();
    int32_t find(const char* path) const;
    void add(int32_t item, const char* path);
};

/* ---- configuration and messages ---- */
extern std::string s_cache_dir;
extern char s_game_id[OVL_GAME_ID_MAX + 1];
extern uint32_t s_config_hash;
extern int32_t s_configured;
extern int32_t s_active;
extern char s_last_msg[256];
extern std::string s_cache_root_canon;
/* Set (release) once s_cache_root_canon holds the canonical root; the
 * publisher thread reads it too (never before the flag). */
extern std::atomic<int32_t> s_cache_root_canon_ok;
extern uint32_t s_last_crc;

/* ---- cache index and lazy manifest index ---- */
extern OverlayCacheEntry s_cache_idx[OVL_CACHE_IDX_CAP];
extern int32_t s_cache_idx_count;
extern OverlayLazyManifest s_lazy_man[OVL_LAZY_CAP];
extern int32_t s_lazy_man_n;
extern int32_t s_lazy_entry_head[OVL_LAZY_HASH];
extern int32_t s_lazy_entry_tail[OVL_LAZY_HASH];
extern int32_t s_lazy_bundle_head[OVL_CACHE_IDX_CAP];
extern int32_t s_lazy_page_head[OVL_RAM_PAGES];
extern int32_t s_lazy_page_tail[OVL_RAM_PAGES];
extern OverlayLink s_lazy_range_links[OVL_LAZY_LINK_CAP];
extern int32_t s_lazy_range_link_n;
extern int32_t s_lazy_man_overflow;
extern uint32_t s_exact_entry_bitmap[OVL_RAM_BYTES / 4 / 32];
extern OverlayPreflightVerdict s_preflight_verdicts[OVL_CACHE_IDX_CAP];
extern int32_t s_preflight_verdict_n;
/* Module files the preflight mapped (diagnostics). */
extern uint64_t s_preflight_maps;

/* ---- candidates ---- */
extern OverlayCandidate s_cand[OVL_CAND_CAP];
extern int32_t s_cand_n;
extern OverlayIdxSlot s_idx[OVL_IDX_SLOTS];
extern int32_t s_range_page_head[OVL_RAM_PAGES];
extern int32_t s_range_page_tail[OVL_RAM_PAGES];
extern OverlayLink s_range_links[OVL_RANGE_LINK_CAP];
extern int32_t s_range_link_n;
extern int32_t s_range_index_overflow;
extern OverlayRangePcCache s_range_pc_cache[OVL_RANGE_CACHE];
extern uint32_t s_range_candidate_generation;

/* ---- modules ---- */
extern OverlayFlushFn s_dll_flush[OVL_MAX_DLLS];
extern PlatformLibrary* s_dll_lib[OVL_MAX_DLLS];
extern int32_t s_ndlls;
extern std::string s_loaded_paths[OVL_MAX_LOADED];
extern int32_t s_nloaded_paths;
extern OverlayLoadedPair s_loaded_pairs[OVL_MAX_PAIRS];
extern int32_t s_loaded_pair_n;
extern uint64_t s_load_last_us, s_load_max_us, s_load_total_us;
extern uint64_t s_cand_overflow;
extern uint32_t s_no_manifest;
extern uint64_t s_pair_aliases;
extern int32_t s_valid_count;
extern uint64_t s_gen_fastpath, s_rehashes, s_rehash_miss, s_invalidations, s_stale_blocked;
extern uint32_t s_checked[OVL_CHECKED_CAP];
extern int32_t s_nchecked;
extern int32_t s_last_file_found;
extern OverlayImageWarmSlot s_image_warm[OVL_CACHE_IDX_CAP];
extern int32_t s_capacity_warm_dropped;

/* ---- native dispatch ---- */
enum : int32_t {
    OVL_MISS_CACHE = 16384,
    OVL_NATIVE_BLOCK_CAP = 64,
    OVL_ACTIVE_CAP = 64,
    OVL_NRING = 16384,
    OVL_HOT = 256,
};

/* A pc known to have no native code, valid while all three generations
 * are the ones stored. */
struct OverlayMissEntry {
    uint32_t pc;
    uint32_t code_gen;
    uint32_t watched_gen;
    uint32_t loader_gen;
};

struct OverlayNativeRingEntry {
    uint32_t address;
    uint32_t crc;
    uint32_t frame;
    uint64_t seq;
    int32_t returned;
};

struct OverlayHotEntry {
    uint32_t entry;
    uint64_t calls;
};

extern OverlayMissEntry s_lazy_miss_cache[OVL_MISS_CACHE];
extern uint32_t s_lazy_watched_code_gen;
extern uint32_t s_lazy_loader_gen;
extern int32_t s_native_exec;
extern uint32_t s_native_block[OVL_NATIVE_BLOCK_CAP];
extern int32_t s_native_block_n;
extern uint64_t s_native_block_hits;
/* Candidates running natively, innermost last; s_active_depth counts every
 * nesting level, only the first OVL_ACTIVE_CAP are recorded. */
extern int32_t s_active_stack[OVL_ACTIVE_CAP];
extern int32_t s_active_depth;
extern uint32_t s_native_inprogress;
extern OverlayNativeRingEntry s_nring[OVL_NRING];
extern uint64_t s_nring_pos;
extern uint64_t s_nring_seq;
extern OverlayHotEntry s_native_hot[OVL_HOT];
extern int32_t s_native_hot_enabled;
extern uint64_t s_disp_native, s_disp_interp, s_native_calls_total, s_would_run_native, s_diffgate_interp;
extern uint32_t s_revalidations;
extern int32_t s_load_freeze;
extern int32_t s_suppress_irq;
extern uint32_t s_irq_ratelimit;
extern uint32_t s_irq_callcount;
extern uint64_t s_irq_suppressed;
extern uint32_t s_irq_budget_cycles;
extern uint64_t s_irq_last_check_cycle;
extern int32_t s_irq_suppress_cdrom_only;
extern int32_t s_irq_defer_cdrom;
extern int32_t s_irq_post_dispatch_pump;
extern uint64_t s_ci_skip_unit, s_ci_skip_supp, s_ci_skip_none, s_ci_skip_sr, s_ci_skip_deliv, s_ci_enter;
extern int32_t s_selfmod;
extern uint32_t s_last_write_addr, s_last_write_size, s_last_write_pc;

/* ---- shadow diff ---- */
extern int32_t s_diff_mode;
extern uint32_t s_diff_addr;
extern int32_t s_in_shadow;
extern int32_t s_shadow_cand; /* -1 when no native half runs */
int32_t cand_selected_for_diff(int32_t candidate);
void run_shadow_diff(struct CPUState* ctx, int32_t candidate, uint32_t pc);
/* Fingerprint log: a register snapshot and the record of one call. */
struct OverlayRegsSnap {
    uint32_t gpr[32];
    uint32_t hi;
    uint32_t lo;
};
int32_t overlay_fp_enabled(void);
void overlay_regs_snap(OverlayRegsSnap* snap, const struct CPUState* ctx);
uint32_t overlay_fp_log(uint32_t pc, const OverlayRegsSnap* input, struct CPUState* output, int32_t native);
/* Whether a shadow run is executing its native half now. */
int32_t overlay_shadow_native_running(void);
/* A non-local exit is about to leave a shadow run (exception anchors by
 * their epoch; the scheduler loop always): undo what the run changed. */
void overlay_shadow_escape(uint64_t target_epoch);
void overlay_shadow_scheduler_escape(void);
/* Start-up state: no run, no records, the fingerprint ring empty. */
void overlay_shadow_reset(void);
/* The first page of the dirty region around a physical pc, as the region
 * loader computes it. */
uint32_t overlay_region_base(uint32_t pc);

/* ---- image warm ---- */
extern int32_t s_image_warm_enabled;
extern uint64_t s_image_warm_not_before_ms;
/* How long after start-up the warm thread waits before it maps anything
 * (5000 ms; tests shorten it). */
extern uint64_t s_image_warm_delay_ms;
/* Test hook: called by the warm thread after each mapping attempt, before
 * it publishes the result (null: none). */
extern void (*s_image_warm_after_map)(int32_t entry);

/* ---- bad-entry reports ---- */
extern uint64_t s_bad_entry_count;
extern uint32_t s_bad_entry_owner;
extern uint32_t s_bad_entry_pc;

/* ---- helpers shared by the sources ---- */
/* Empties every table (start-up): the cache side and the candidate side. */
void overlay_loader_tables_reset(void);
void overlay_cache_reset(void);
void overlay_candidates_reset(void);
/* The cache entry whose path equals path, or -1. */
int32_t overlay_cache_find(const char* path);
/* The tier the path's folders imply: 2 under "gcc", 1 under "tcc", else 0. */
int32_t overlay_tier_from_path(const char* path);
/* module path with its ".so" replaced by ext, whole; empty when it does
 * not end in ".so". */
std::string overlay_module_sibling(const char* module_path, const char* ext);
/* realpath's answer for path, or for what fd has open, whole into out: 1,
 * or 0 when there is none. */
int32_t overlay_path_canonicalize(const char* path, std::string& out);
int32_t overlay_path_canonicalize_handle(int32_t fd, std::string& out);
/* One CRC-32 over the ranges' bytes of live guest RAM, in order. */
uint32_t overlay_ranges_crc(const uint32_t* starts, const uint32_t* lengths, int32_t count);
uint32_t overlay_ranges_pagegen_sum(const uint32_t* starts, const uint32_t* lengths, int32_t count);
int32_t lazy_man_matches(int32_t record);
inline uint32_t overlay_hash16(uint32_t phys) { return (uint32_t)(phys * OVL_HASH_MUL) & 0xFFFFu; }
inline void overlay_bitmap_set(uint32_t* map, uint32_t phys)
{
    map[phys >> 7] |= 1u << ((phys >> 2) & 31u);
}
inline int overlay_bitmap_test(const uint32_t* map, uint32_t phys)
{
    return (int)((map[phys >> 7] >> ((phys >> 2) & 31u)) & 1u);
}
/* A set of per-page lists (one per 4 KiB page of RAM) through a link
 * table: the lazy index's and the candidates' range index. */
struct OverlayPageLists {
    int32_t* head;
    int32_t* tail;
    OverlayLink* links;
    int32_t* used;
    int32_t cap;
};
/* Appends item once to the list of every page its ranges touch (pages past
 * RAM's last are capped to it); false when the link table is full. */
bool overlay_pages_link(const OverlayPageLists& lists, int32_t item, const uint32_t* starts, const uint32_t* lengths,
                        int32_t count);
/* Eight hexadecimal digits at p; false on any other character. */
bool overlay_hex8(const char* p, uint32_t* out);
/* The exact-entry slot of a physical address, or -1. */
int32_t overlay_idx_find(uint32_t phys);
int32_t overlay_path_is_loaded(const char* path);
/* Advances the module generation that validates the dispatcher's misses
 * (a wrap clears the miss cache instead). */
void overlay_loader_gen_advance(void);
/* Rehashes candidate k against live RAM with the page-generation sum just
 * taken: 1 when it matches (a stale one becomes valid), 0 when it does not
 * (a valid one becomes stale when stale_on_miss is set). */
int32_t overlay_candidate_rehash(int32_t k, uint32_t sum, int32_t stale_on_miss);
/* Start-up state of dispatch (every switch at its default, every table
 * empty) and of the image warm (overlay_image_warm_quiesce). */
void overlay_dispatch_reset(void);
/* Step 8 of start-up: the dispatch switches of the environment. */
void overlay_dispatch_read_switches(void);
/* Computes the canonical cache root once (either thread); 0 when it does
 * not canonicalize. */
int32_t overlay_cache_root_ready(void);
/* 1 when the last component of path is a module file name. */
int32_t overlay_module_name_ok(const char* path);
/* Image warm, the main thread's side: a queued preload becomes cancelled;
 * a finished one hands its extra mapping back. */
void overlay_image_warm_cancel(int32_t entry);
void overlay_image_warm_release(int32_t entry);

/* Test hook: marks n candidate slots and n loaded paths as used (dummy
 * entries that never match), to reach the table limits quickly. */
void overlay_loader_test_fill(int32_t candidates, int32_t loaded_paths);

#endif
