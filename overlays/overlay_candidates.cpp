/* Loading modules and registering their functions: the checks against the
 * module interface, the candidate table with its exact-entry and range
 * indexes, duplicate pairs, table capacities, and the choice of which
 * cached module to load for a pc. Modules that registered a candidate stay
 * mapped for the rest of the process. */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_frame.h"
#include "machine/dirty_ram.h"
#include "overlays/overlay_loader_internal.h"
#include "platform/clock.h"

// Turns a module file and its manifest into callable candidates, and finds the candidate for an
// address that lies inside a function. try_load_region and load_bios_resident_shards pick modules;
// load_one_dll checks the exports against the manifest and registers the matching functions.
// Candidates are named by their index in s_cand, which the hash chains, page lists and lookup
// cache store, so indexes must not move between resets. A range lookup compares page generations
// first and hashes live RAM only when they changed. overlay_candidates_reset must run before the
// first load, because the page lists use -1, not zero, as their empty mark.
OverlayCandidate s_cand[OVL_CAND_CAP];
int32_t s_cand_n = 0;
OverlayIdxSlot s_idx[OVL_IDX_SLOTS];
// First and last link of each 4 KiB page's list, as indexes into s_range_links. Zero is a valid
// link, so freshly zeroed arrays are not empty lists.
int32_t s_range_page_head[OVL_RAM_PAGES];
int32_t s_range_page_tail[OVL_RAM_PAGES];
OverlayLink s_range_links[OVL_RANGE_LINK_CAP];
int32_t s_range_link_n = 0;
// Set when the links of a candidate did not fit. The page lists are then incomplete, so
// overlay_find_by_range scans the whole table from that point until the next reset.
int32_t s_range_index_overflow = 0;
OverlayRangePcCache s_range_pc_cache[OVL_RANGE_CACHE];
uint32_t s_range_candidate_generation = 1;

// Indexed by the module number stored in each candidate. s_ndlls is the next number to give out,
// and it advances only after a load that registered something.
OverlayFlushFn s_dll_flush[OVL_MAX_DLLS];
PlatformLibrary* s_dll_lib[OVL_MAX_DLLS];
int32_t s_ndlls = 0;
std::string s_loaded_paths[OVL_MAX_LOADED];
int32_t s_nloaded_paths = 0;
OverlayLoadedPair s_loaded_pairs[OVL_MAX_PAIRS];
int32_t s_loaded_pair_n = 0;
uint64_t s_load_last_us = 0, s_load_max_us = 0, s_load_total_us = 0;
uint64_t s_cand_overflow = 0;
uint32_t s_no_manifest = 0;
uint64_t s_pair_aliases = 0;
// Number of candidates in the OVL_VALID state. Code that changes a candidate's state has to move
// this count with it.
int32_t s_valid_count = 0;
uint64_t s_gen_fastpath = 0, s_rehashes = 0, s_rehash_miss = 0, s_invalidations = 0, s_stale_blocked = 0;
// Distinct region bases that try_load_region was asked about. When the array is full, new bases
// are no longer recorded, but loading goes on as before.
uint32_t s_checked[OVL_CHECKED_CAP];
int32_t s_nchecked = 0;
int32_t s_last_file_found = 0;
OverlayImageWarmSlot s_image_warm[OVL_CACHE_IDX_CAP];
// Becomes 1 once the full candidate table has made all warmed images pointless, so that the walk
// over the cache index is done once.
int32_t s_capacity_warm_dropped = 0;

// Finds a path's slot in s_loaded_paths. The callback reads the key back from that array, so a
// slot's string must not change while the slot is indexed.
static OverlayPathIndex s_loaded_index = {{}, [](int32_t i) -> const char* { return s_loaded_paths[i].c_str(); }};

/* ---- small helpers ---- */

int32_t overlay_path_is_loaded(const char* path) { return path && s_loaded_index.find(path) >= 0 ? 1 : 0; }

// Records a path once. A duplicate or a full table is ignored without a message, so a loader that
// must be able to record its module checks s_nloaded_paths first.
static void loaded_path_add(const char* path)
{
    if (s_nloaded_paths >= OVL_MAX_LOADED || overlay_path_is_loaded(path))
        return;
    const int32_t k = s_nloaded_paths++;
    s_loaded_paths[k] = path;
    // The index gets the pointer of the stored string, not the caller's, which may be a temporary
    // as in overlay_loader_test_fill. That is why the slot is filled before it is added.
    s_loaded_index.add(k, s_loaded_paths[k].c_str());
}

void overlay_image_warm_cancel(int32_t entry)
{
    if (entry < 0 || entry >= OVL_CACHE_IDX_CAP)
        return;
    // The exchange succeeds only from OVL_WARM_QUEUED, so an image that is being mapped or is
    // already mapped keeps its state. The local is needed because a failed exchange overwrites it
    // with the state found.
    int32_t queued = OVL_WARM_QUEUED;
    s_image_warm[entry].state.compare_exchange_strong(queued, OVL_WARM_CANCELLED);
}

void overlay_image_warm_release(int32_t entry)
{
    if (entry < 0 || entry >= OVL_CACHE_IDX_CAP)
        return;
    OverlayImageWarmSlot& w = s_image_warm[entry];
    // A mapped slot is the warm thread's last word on it, so only this
    // side can touch it now.
    if (w.state.load() != OVL_WARM_MAPPED)
        return;
    // The handle is taken out before the slot turns idle, so that a slot seen as idle holds no
    // leftover handle. The close then works on the local copy.
    PlatformLibrary* lib = w.handle.exchange(nullptr);
    w.state.store(OVL_WARM_IDLE);
    platform_library_close(lib);
}

// Cancelling comes first and touches a queued slot only; the release then unmaps a finished one. A
// slot between those two states is left alone.
static void warm_cancel_or_release(int32_t entry)
{
    overlay_image_warm_cancel(entry);
    overlay_image_warm_release(entry);
}

// Returns the hash slot, not the candidate, for a physical entry address, or -1. Probing is linear
// and stops at the first slot whose entry is 0, which works because slots are not freed one by
// one. Zero marks a free slot, so address 0 cannot be looked up. The mask needs OVL_IDX_SLOTS to
// be a power of two.
int32_t overlay_idx_find(uint32_t phys)
{
    if (phys == 0)
        return -1;
    const uint32_t h = overlay_hash16(phys);
    for (uint32_t n = 0; n < OVL_IDX_SLOTS; ++n) {
        const int32_t s = (int32_t)((h + n) & (OVL_IDX_SLOTS - 1));
        if (s_idx[s].entry == phys)
            return s;
        if (s_idx[s].entry == 0)
            return -1;
    }
    return -1;
}

// phys must already be physical; the starts are converted here. Subtracting after the lower-bound
// test avoids the overflow that start plus length could have. With start 0x1000 and length 0x20,
// 0x101F gives 0x1F and is inside, while 0x1020 gives 0x20 and is outside. A range of length 0
// contains nothing.
static bool ranges_contain(const uint32_t* starts, const uint32_t* lengths, int32_t count, uint32_t phys)
{
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t s = OVL_PHYS(starts[i]);
        if (phys >= s && phys - s < lengths[i])
            return true;
    }
    return false;
}

/* ---- pairs ---- */

int32_t loaded_pair_find(int32_t tier, int32_t provenance, uint64_t pair_id, const OverlayManifestEntry* entries,
                         int32_t count)
{
    // An equal pair id is not enough: tier, provenance, count and each manifest entry must agree
    // as well. Entries are compared position by position, so the same functions in another order
    // count as a different pair.
    for (int32_t p = 0; p < s_loaded_pair_n; ++p) {
        const OverlayLoadedPair& lp = s_loaded_pairs[p];
        if (lp.tier != tier || lp.provenance != provenance || lp.pair_id != pair_id || lp.count != count)
            continue;
        bool same = true;
        for (int32_t i = 0; i < count && same; ++i) {
            const OverlayManifestEntry &a = lp.entries[i], &b = entries[i];
            // The range counts are compared before the ranges, so the loop below reads no further
            // than both entries go. Entry addresses are compared as written, range starts only
            // after OVL_PHYS.
            same = a.entry == b.entry && a.crc == b.crc && a.present == b.present && a.range_count == b.range_count;
            for (int32_t r = 0; r < a.range_count && same; ++r)
                same = OVL_PHYS(a.range_start[r]) == OVL_PHYS(b.range_start[r]) && a.range_len[r] == b.range_len[r];
        }
        if (same)
            return p;
    }
    return -1;
}

// Keeps its own copy because load_one_dll frees the parsed manifest; overlay_candidates_reset
// frees the copies. The caller checks that a slot is free. When memory is short nothing is
// recorded, and a later duplicate is then loaded like any other module.
static void loaded_pair_record(uint64_t pair_id, const OverlayManifestEntry* entries, int32_t count, int32_t tier,
                               int32_t provenance)
{
    auto* copy = (OverlayManifestEntry*)std::malloc((size_t)count * sizeof(OverlayManifestEntry));
    if (!copy)
        return;
    std::memcpy(copy, entries, (size_t)count * sizeof *copy);
    s_loaded_pairs[s_loaded_pair_n++] = OverlayLoadedPair{pair_id, copy, count, tier, provenance};
}

/* ---- capacity ---- */

int32_t cache_entry_suppress_for_shortfall(int32_t entry, int32_t needed)
{
    // Returns 1 when the entry must not be loaded, now or from an earlier call, and 0 when there
    // is room or the arguments are out of range. A module has to fit as a whole: with 10 slots
    // left and 12 needed it is suppressed, not loaded in part.
    if (entry < 0 || entry >= s_cache_idx_count || needed <= 0)
        return 0;
    OverlayCacheEntry& e = s_cache_idx[entry];
    if (e.suppressed)
        return 1;
    if (OVL_CAND_CAP - s_cand_n >= needed)
        return 0;
    // With no slot left, no warmed image can be registered any more, so all of them are dropped,
    // once. With a few slots left a smaller module may still fit, so only this entry's image goes.
    if (s_cand_n >= OVL_CAND_CAP && !s_capacity_warm_dropped) {
        for (int32_t i = 0; i < s_cache_idx_count; ++i)
            warm_cancel_or_release(i);
        s_capacity_warm_dropped = 1;
    } else {
        warm_cancel_or_release(entry);
    }
    s_cand_overflow += (uint64_t)needed;
    // The mark makes the early return above answer from now on, so the shortfall of one entry is
    // counted and logged once.
    e.suppressed = 1;
    loader_log("*** CANDIDATE TABLE SHORTFALL (%d): suppressing %s (%d manifest candidates, %d slots remain); native "
               "coverage is falling back to the interpreter",
               OVL_CAND_CAP, e.path.c_str(), needed, OVL_CAND_CAP - s_cand_n);
    return 1;
}

/* ---- registering a candidate ---- */

static void exact_index_insert(int32_t k)
{
    // Candidates with the same entry address share one hash slot and form a chain through next.
    // The slot's first index is where a lookup starts, so the order of the chain is the order of
    // preference.
    OverlayCandidate& c = s_cand[k];
    const uint32_t h = overlay_hash16(c.entry);
    for (uint32_t n = 0; n < OVL_IDX_SLOTS; ++n) {
        OverlayIdxSlot& s = s_idx[(h + n) & (OVL_IDX_SLOTS - 1)];
        if (s.entry == 0) {
            s.entry = c.entry;
            s.first = k;
            return;
        }
        if (s.entry != c.entry)
            continue;
        // Chains run from the highest tier down, newest first within one.
        if (s_cand[s.first].tier <= c.tier) {
            c.next = s.first;
            s.first = k;
            return;
        }
        // The head has a higher tier, so walk to the last candidate that is strictly above the new
        // one and link behind it. In a chain of tiers 3, 2, 2, 1 a new tier 2 goes right after the
        // 3, and a new tier 1 goes just before the old 1.
        int32_t prev = s.first;
        while (s_cand[prev].next >= 0 && s_cand[s_cand[prev].next].tier > c.tier)
            prev = s_cand[prev].next;
        c.next = s_cand[prev].next;
        s_cand[prev].next = k;
        return;
    }
}

static void range_index_link(int32_t k)
{
    static const OverlayPageLists lists = {s_range_page_head, s_range_page_tail, s_range_links, &s_range_link_n,
                                           OVL_RANGE_LINK_CAP};
    const OverlayCandidate& c = s_cand[k];
    if (!overlay_pages_link(lists, k, c.range_start, c.range_len, c.range_count))
        s_range_index_overflow = 1;
}

static void candidate_register(const OverlayManifestEntry& e, OverlayFunction fn, int32_t module, uint8_t tier)
{
    // The caller must have found a free slot and a structurally valid entry, since the index and
    // the range count are used as they come. A candidate is registered even when RAM does not hold
    // its code at the moment.
    const int32_t k = s_cand_n++;
    OverlayCandidate& c = s_cand[k];
    std::memset(&c, 0, sizeof c);
    c.entry = OVL_PHYS(e.entry);
    c.fn = fn;
    c.module = module;
    c.tier = tier;
    c.next = -1;
    c.range_count = e.range_count;
    c.crc = e.crc;
    for (int32_t i = 0; i < e.range_count; ++i) {
        c.range_start[i] = OVL_PHYS(e.range_start[i]);
        c.range_len[i] = e.range_len[i];
        overlay_watch_set_range(c.range_start[i], c.range_len[i]);
    }
    // The generation sum is stored next to the state it belongs to. As long as the current sum
    // equals it, a lookup can repeat the earlier verdict without hashing the ranges again.
    c.sum = overlay_ranges_pagegen_sum(c.range_start, c.range_len, c.range_count);
    const uint32_t crc = overlay_ranges_crc(c.range_start, c.range_len, c.range_count);
    // Both the CRC and the delay slot check have to pass. A candidate that fails starts as stale,
    // and range_candidate_matches hashes it again once the generation sum of its pages has
    // changed.
    c.state = crc == c.crc && ranges_delay_slots_hashed(c.range_start, c.range_len, c.range_count) ? OVL_VALID
                                                                                                    : OVL_STALE;
    if (c.state == OVL_VALID)
        s_valid_count++;
    exact_index_insert(k);
    // Only word-aligned entries inside RAM get a bit. An entry outside these limits is still
    // linked in the hash index.
    if ((c.entry & 3u) == 0 && c.entry < OVL_RAM_BYTES)
        overlay_bitmap_set(s_exact_entry_bitmap, c.entry);
    range_index_link(k);
    // The new candidate may be better than an answer already cached, so all cached range lookups
    // expire here. Generation 0 is skipped on wrap because reset cache slots carry it and must not
    // match.
    if (++s_range_candidate_generation == 0)
        s_range_candidate_generation = 1;
}

/* ---- loading one module ---- */

namespace {

struct FuncExport {
    uint32_t entry; /* as written after "func_" */
    OverlayFunction fn;
};

// A growing array of plain records. load_one_dll owns items and frees it on its way out, also when
// the walk over the exports broke off.
struct ExportList {
    FuncExport* items = nullptr;
    int32_t n = 0;
    int32_t cap = 0;
};

// Accepts exactly the prefix and eight hex digits, 13 characters in all: func_80012340 gives
// 0x80012340, and func_80012340_b is passed over. Other names return 0 like a success; 1 is
// returned only when the list cannot grow.
int32_t collect_func_export(void* user, const char* name, void* address)
{
    uint32_t v = 0;
    if (std::strncmp(name, "func_", 5) != 0 || std::strlen(name) != 13 || !overlay_hex8(name + 5, &v))
        return 0;
    ExportList* list = (ExportList*)user;
    // The capacity goes 64, 128, 256 and so on. When realloc fails the old block stays valid and
    // stays in the list, so the exports gathered so far are still freed later.
    if (list->n == list->cap) {
        const int32_t cap = list->cap ? list->cap * 2 : 64;
        auto* grown = (FuncExport*)std::realloc(list->items, (size_t)cap * sizeof(FuncExport));
        if (!grown)
            return 1;
        list->items = grown;
        list->cap = cap;
    }
    list->items[list->n++] = FuncExport{v, (OverlayFunction)address};
    return 0;
}

uint64_t now_us(void) { return platform_monotonic_ns() / 1000u; }

} // namespace

/* The module's own exports (its dynamic symbol table, not what the
 * libraries it links against define): the interface functions and the
 * sorted "func_" names. */
struct OwnExports {
    void* abi = nullptr;
    void* pair_id = nullptr;
    void* init = nullptr;
    void* flush = nullptr;
    // Holds each name with the prefix, including those that collect_func_export passes over.
    // exports_match sorts the list and then looks names up by their full text.
    std::vector<std::string> funcs;
};

/* One walk of the module's symbol table gives both: the interface checks
 * and the candidate registration. */
struct ModuleExports {
    OwnExports own;
    ExportList funcs;
};

// Called once per exported symbol. A function name goes into both lists, and a failure to grow the
// address list is handed back to the walk. The interface functions stay null when the module does
// not export them.
static int32_t note_own_export(void* user, const char* name, void* address)
{
    ModuleExports* m = (ModuleExports*)user;
    OwnExports* o = &m->own;
    if (std::strncmp(name, "func_", 5) == 0) {
        o->funcs.emplace_back(name);
        return collect_func_export(&m->funcs, name, address);
    }
    else if (std::strcmp(name, "overlay_abi") == 0)
        o->abi = address;
    else if (std::strcmp(name, "overlay_pair_id") == 0)
        o->pair_id = address;
    else if (std::strcmp(name, "overlay_init") == 0)
        o->init = address;
    else if (std::strcmp(name, "overlay_flush_cycles") == 0)
        o->flush = address;
    return 0;
}

/* The module interface checks, in the interface's order; 0 with the
 * loader's message set when the module is refused. */
static int32_t exports_match(OwnExports& own, const char* path, const OverlayManifestEntry* man, int32_t n,
                             int32_t has_pair, uint64_t pair, OverlayInitFn* init, OverlayFlushFn* flush)
{
    // binary_search below needs sorted names. On a refusal init may already have been written, so
    // the caller uses the two outputs only after a return of 1.
    std::sort(own.funcs.begin(), own.funcs.end());
    const OverlayAbiFn abi = (OverlayAbiFn)own.abi;
    // A missing export counts as tag 0 and is compared like any other tag. This comes first, so
    // that no other function of a module with a different interface gets called.
    const uint32_t tag = abi ? abi() : 0;
    if (tag != OVERLAY_ABI_TAG) {
        loader_log("ABI/flavor mismatch in %s: dll=0x%X runtime=0x%X — rejecting without pathname deletion", path,
                   tag, OVERLAY_ABI_TAG);
        return 0;
    }
    const OverlayPairIdFn pid = (OverlayPairIdFn)own.pair_id;
    // Module and manifest must agree on whether there is a pair id as well as on its value. An id
    // on one side only is a mismatch.
    if ((pid != nullptr) != (has_pair != 0) || (pid && pid() != pair)) {
        loader_log("DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)",
                   path);
        return 0;
    }
    *init = (OverlayInitFn)own.init;
    if (!*init) {
        loader_log("no overlay_init in %s", path);
        return 0;
    }
    // Each manifest entry must be exported under its name in upper-case hex: 0x8001ABCD needs
    // func_8001ABCD. The reverse is not required; exports without a manifest entry are counted and
    // skipped during registration. A name takes 13 characters and the terminator, which the buffer
    // holds.
    for (int32_t i = 0; i < n; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "func_%08X", man[i].entry);
        if (!std::binary_search(own.funcs.begin(), own.funcs.end(), std::string(name))) {
            loader_log("manifest/export mismatch in %s: missing %s -- rejecting whole DLL", path, name);
            return 0;
        }
    }
    *flush = (OverlayFlushFn)own.flush;
    if (!*flush) {
        loader_log("no ABI-v11 cycle flush export in %s", path);
        return 0;
    }
    return 1;
}

// Returns the number of candidates registered, 0 when the module is refused, or -1 when it
// duplicates a pair already registered. It takes over lib in each case: the handle is kept in
// s_dll_lib when candidates were registered and closed otherwise. With a null lib the module is
// opened here, after its manifest has been read.
int32_t load_one_dll(const char* path, PlatformLibrary* lib)
{
    if (!path) {
        platform_library_close(lib);
        return 0;
    }
    const int32_t entry = overlay_cache_find(path);
    const uint8_t tier = (uint8_t)(entry >= 0 ? s_cache_idx[entry].tier : overlay_tier_from_path(path));
    const uint64_t t0 = now_us();

    std::string manifest_path = overlay_module_sibling(path, ".ranges");
    if (manifest_path.empty())
        manifest_path = path;
    int32_t n = 0, has_pair = 0, prov = 0;
    uint64_t pair = 0;
    OverlayManifestEntry* man = parse_manifest(manifest_path.c_str(), &n, &pair, &has_pair, &prov);
    if (!man || n == 0) {
        loader_log("no/empty manifest %s — DLL left to interpreter", manifest_path.c_str());
        std::free(man);
        platform_library_close(lib);
        return 0;
    }
    // A provenance of -1 keeps a pair out of duplicate detection, both in the lookups here and in
    // the recording further down.
    const bool pair_may_alias = has_pair && prov != -1;
    // Room is checked before the module is mapped. A pair that is already registered needs no
    // slots, so it passes this check and is settled later, after its exports have been checked.
    if (entry >= 0 && !(pair_may_alias && loaded_pair_find(tier, prov, pair, man, n) >= 0)) {
        int32_t needed = n;
        // With the table already full, the counts from the cache index serve for the log, and at
        // least 1 is used because the suppress function ignores zero. Needed becomes 0 only for an
        // entry suppressed before, which is then refused without another message.
        if (s_cand_n >= OVL_CAND_CAP) {
            const OverlayCacheEntry& e = s_cache_idx[entry];
            needed = e.indexed_count ? e.indexed_count : e.function_count ? e.function_count : 1;
            if (e.suppressed)
                needed = 0;
        }
        if (needed == 0 || cache_entry_suppress_for_shortfall(entry, needed)) {
            std::free(man);
            platform_library_close(lib);
            return 0;
        }
    }

    // What the labels below use is declared before the first goto, since C++ does not allow a jump
    // past an initialised variable. The registering step has its own block for the same reason.
    int32_t result = 0;
    ModuleExports walked;
    int32_t walk = -1;
    ExportList& exports = walked.funcs;
    bool* registered_entry = nullptr;
    OverlayInitFn init = nullptr;
    OverlayFlushFn flush = nullptr;
    char why[256];
    if (!lib)
        lib = platform_library_open_checked(path, why, sizeof why);
    if (!lib) {
        loader_log("LoadLibrary(%s) failed: %s", path, why);
        goto finish;
    }
    walk = platform_library_exports(lib, note_own_export, &walked);
    if (!exports_match(walked.own, path, man, n, has_pair, pair, &init, &flush))
        goto refuse;
    // The lookup is repeated after the interface checks, so a duplicate is dropped only when its
    // own exports fit the manifest. The candidates of the first copy then serve for both.
    if (pair_may_alias && loaded_pair_find(tier, prov, pair, man, n) >= 0) {
        s_pair_aliases++;
        loader_log("validated duplicate overlay pair in %s -- reusing canonical candidate bundle", path);
        platform_library_close(lib);
        result = -1;
        goto finish;
    }
    if (s_ndlls >= OVL_MAX_DLLS) {
        loader_log("overlay DLL owner table full for %s", path);
        goto refuse;
    }
    // The only whole-module room check for a path that is not in the cache index, because the
    // earlier one needs an index entry.
    if (OVL_CAND_CAP - s_cand_n < n) {
        s_cand_overflow += (uint64_t)n;
        loader_log("*** CANDIDATE TABLE SHORTFALL (%d): rejecting complete %s pair (%d manifest candidates); native "
                   "coverage is falling back to the interpreter",
                   OVL_CAND_CAP, path, n);
        goto refuse;
    }
    if (walk < 0) {
        loader_log("no export dir in %s", path);
        goto refuse;
    }

    {
        // Comes after the refusals above, so a module with a wrong interface, or one that finds no
        // room, is not handed the loader's callbacks.
        init(overlay_loader_callbacks());
        // The number is only borrowed until the load succeeds, because s_ndlls advances at the
        // very end. A failure after this line has to clear the flush slot again.
        const int32_t module = s_ndlls;
        s_dll_flush[module] = flush;

        // Manifest entries by address, to match exports without a quadratic
        // search on large modules.
        int32_t* order = (int32_t*)std::malloc((size_t)n * sizeof(int32_t));
        registered_entry = (bool*)std::calloc((size_t)n, sizeof(bool));
        if (!order || !registered_entry) {
            std::free(order);
            s_dll_flush[module] = nullptr;
            goto refuse;
        }
        for (int32_t i = 0; i < n; ++i)
            order[i] = i;
        std::sort(order, order + n, [man](int32_t a, int32_t b) { return man[a].entry < man[b].entry; });

        int32_t registered = 0, registered_entries = 0;
        uint64_t dropped = 0;
        for (int32_t x = 0; x < exports.n; ++x) {
            const uint32_t addr = exports.items[x].entry;
            if (addr == 0)
                continue;
            // Both sides are full addresses as written in the manifest and in the export name. The
            // physical form is taken only when the candidate is registered.
            const int32_t* hit = std::lower_bound(order, order + n, addr,
                                                  [man](int32_t i, uint32_t a) { return man[i].entry < a; });
            if (hit == order + n || man[*hit].entry != addr || man[*hit].range_count < 1) {
                s_no_manifest++;
                continue;
            }
            if (s_cand_n >= OVL_CAND_CAP) {
                s_cand_overflow++;
                dropped++;
                continue;
            }
            const OverlayManifestEntry& e = man[*hit];
            if (!man_structurally_valid(&e))
                continue;
            candidate_register(e, exports.items[x].fn, module, tier);
            registered++;
            // registered counts candidates, registered_entries counts distinct manifest entries.
            // Two exports for one address therefore cannot make an incomplete module look
            // complete.
            if (!registered_entry[*hit]) {
                registered_entry[*hit] = true;
                registered_entries++;
            }
        }
        std::free(order);

        // Only a pair with all its entries registered is recorded. A later duplicate gives up its
        // own module for this one, so a function absent here would be lost.
        if (has_pair && registered_entries == n && registered > 0 && prov != -1 && s_loaded_pair_n < OVL_MAX_PAIRS &&
            loaded_pair_find(tier, prov, pair, man, n) < 0)
            loaded_pair_record(pair, man, n, tier, prov);
        if (dropped == 0)
            loader_log("loaded %s -> %d candidates (%u no-manifest)", path, registered, s_no_manifest);
        else
            loader_log("*** CANDIDATE TABLE FULL (%d): loaded %s -> %d registered, %llu dropped; native coverage is "
                       "falling back to the interpreter. Raise CAND_CAP.",
                       OVL_CAND_CAP, path, registered, (unsigned long long)dropped);
        if (registered > 0) {
            platform_library_release_file(lib);
            s_dll_lib[module] = lib;
            result = registered;
            goto finish;
        }
        // No candidate points into this module, so control falls through to refuse and unmaps it.
        // The next load takes the same number.
        s_dll_flush[module] = nullptr;
    }

refuse:
    platform_library_close(lib);
    result = 0;
finish: {
    // Failed and duplicate loads that got past the manifest and room checks are timed too; the
    // earlier returns are not.
    const uint64_t us = now_us() - t0;
    s_load_last_us = us;
    s_load_total_us += us;
    if (us > s_load_max_us)
        s_load_max_us = us;
}
    std::free(exports.items);
    std::free(registered_entry);
    std::free(man);
    // A duplicate also counts as done: its path is recorded so that entry_usable does not offer it
    // again. It takes no module number, since it left no module mapped.
    if (result != 0) {
        overlay_loader_gen_advance();
        loaded_path_add(path);
        if (result > 0)
            s_ndlls++;
    }
    return result;
}

/* ---- choosing a module for a pc ---- */

static bool entry_usable(int32_t k)
{
    // Leaves out modules that failed, were suppressed or rejected, and those whose path is
    // recorded as loaded, which includes duplicates that were closed again.
    if (k < 0 || k >= s_cache_idx_count)
        return false;
    const OverlayCacheEntry& e = s_cache_idx[k];
    return !e.load_failed && !e.suppressed && !e.abi_rejected && !overlay_path_is_loaded(e.path.c_str());
}

/* Whether a lazy record's module is complete and matches live RAM as a
 * whole. */
static bool bundle_matches(int32_t k)
{
    const OverlayCacheEntry& e = s_cache_idx[k];
    // If some functions of the module are not in the lazy index, the module cannot be compared as
    // a whole, so it does not count as a match even when each indexed record fits.
    if (e.function_count <= 0 || e.function_count != e.indexed_count)
        return false;
    for (int32_t r = s_lazy_bundle_head[k]; r >= 0; r = s_lazy_man[r].next_bundle)
        if (!lazy_man_matches(r))
            return false;
    return true;
}

/* Higher tier, then the later write time, then the greater path. */
static bool better(int32_t rec, int32_t than)
{
    if (than < 0)
        return true;
    const OverlayCacheEntry &a = s_cache_idx[s_lazy_man[rec].cache_entry], &b = s_cache_idx[s_lazy_man[than].cache_entry];
    if (a.tier != b.tier)
        return a.tier > b.tier;
    if (a.write_time != b.write_time)
        return a.write_time > b.write_time;
    // The path settles what is left, so the choice does not depend on the order in which the lists
    // are walked. Two records of one module compare as equal, and the first one found stays.
    return a.path.compare(b.path) > 0;
}

// Walks back from pc's page over neighbouring pages marked in the dirty RAM bitmap and returns the
// start of that run. The walk stops at page 0 for a pc below 0x10000, at page 16 for one below the
// region floor, and at the floor's page otherwise. For pc 0x25010 below the floor, with pages 0x24
// and 0x23 marked and 0x22 not, the result is 0x23000. The page of pc itself is not tested.
uint32_t overlay_region_base(uint32_t pc)
{
    uint32_t lower = 0;
    if (pc >= 0x10000u) {
        const uint32_t floor = OVL_PHYS(g_overlay_region_floor);
        lower = pc < floor ? 16u : floor >> 12;
    }
    uint32_t page = pc >> 12;
    while (page > lower && page - 1 < OVL_RAM_PAGES &&
           ((dirty_ram_get_bitmap_word((page - 1) >> 5) >> ((page - 1) & 31u)) & 1u))
        --page;
    return page << 12;
}

// Loads the best cached module for pc and returns 1, or 0 when no usable record leads to a load.
// Two winners are kept among the records that match live RAM: T, the best one from pc's own
// region, and U, the best one whose whole module matches.
int32_t try_load_region(uint32_t pc)
{
    pc = OVL_PHYS(pc);
    const uint32_t base = overlay_region_base(pc);
    bool seen = false;
    for (int32_t i = 0; i < s_nchecked && !seen; ++i)
        seen = s_checked[i] == base;
    if (!seen && s_nchecked < OVL_CHECKED_CAP)
        s_checked[s_nchecked++] = base;

    // A pass that does not return marks its pick as failed, and entry_usable then leaves it out.
    // The next pass finds the next best module, and the number of entries is enough as a bound.
    for (int32_t attempt = 0; attempt < s_cache_idx_count; ++attempt) {
        int32_t T = -1, U = -1;
        auto consider = [&](int32_t rec) {
            const int32_t k = s_lazy_man[rec].cache_entry;
            if (s_cache_idx[k].region == base && better(rec, T))
                T = rec;
            if (bundle_matches(k) && better(rec, U))
                U = rec;
        };
        for (int32_t rec = s_lazy_entry_head[overlay_hash16(pc)]; rec >= 0; rec = s_lazy_man[rec].next_entry) {
            if (OVL_PHYS(s_lazy_man[rec].man.entry) == pc && entry_usable(s_lazy_man[rec].cache_entry) &&
                lazy_man_matches(rec))
                consider(rec);
        }
        // Records that merely cover pc are looked at only when no record in this region starts
        // exactly there. The RAM bound keeps the page index inside its array.
        if (T < 0 && pc < OVL_RAM_BYTES) {
            for (int32_t l = s_lazy_page_head[pc >> 12]; l >= 0; l = s_lazy_range_links[l].next) {
                const int32_t rec = s_lazy_range_links[l].item;
                const OverlayLazyManifest& r = s_lazy_man[rec];
                // Records that start at pc were judged in the first pass. Unlike there, the region
                // must match here for U as well.
                if (OVL_PHYS(r.man.entry) == pc || s_cache_idx[r.cache_entry].region != base ||
                    !entry_usable(r.cache_entry) ||
                    !ranges_contain(r.man.range_start, r.man.range_len, r.man.range_count, pc) ||
                    !lazy_man_matches(rec))
                    continue;
                if (better(rec, T))
                    T = rec;
                if (bundle_matches(r.cache_entry) && better(rec, U))
                    U = rec;
            }
        }
        int32_t pick = U;
        // A module that matches as a whole wins ties and loses only to a strictly higher tier: T
        // of tier 2 against U of tier 2 takes U, T of tier 3 takes T.
        if (pick < 0 || (T >= 0 && s_cache_idx[s_lazy_man[T].cache_entry].tier >
                                       s_cache_idx[s_lazy_man[U].cache_entry].tier))
            pick = T;
        if (pick < 0)
            return 0;

        const int32_t k = s_lazy_man[pick].cache_entry;
        OverlayCacheEntry& e = s_cache_idx[k];
        int32_t r = 0;
        if (e.function_count >= 1 && entry_usable(k)) {
            // A queued warm-up is called off because the module is opened right here. An image
            // that is already mapped is released only after load_one_dll has worked with its own
            // handle.
            overlay_image_warm_cancel(k);
            s_last_file_found = 1;
            if (s_nloaded_paths < OVL_MAX_LOADED) {
                r = load_one_dll(e.path.c_str(), nullptr);
                if (r > 0) {
                    overlay_image_warm_release(k);
                    return 1;
                }
            } else {
                loader_log("*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise "
                           "MAX_LOADED_DLLS.",
                           OVL_MAX_LOADED, e.path.c_str());
            }
        }
        e.load_failed = 1;
        overlay_image_warm_release(k);
    }
    return 0;
}

// Loads complete resident modules without waiting for a pc to ask for them. RAM is not compared
// beforehand; functions that do not match yet are registered as stale. A duplicate, result -1, is
// neither counted nor marked as failed.
void load_bios_resident_shards(void)
{
    int32_t modules = 0, candidates = 0;
    for (int32_t k = 0; k < s_cache_idx_count; ++k) {
        OverlayCacheEntry& e = s_cache_idx[k];
        if (!e.bios_resident || e.function_count <= 0 || e.function_count != e.indexed_count || e.suppressed ||
            e.load_failed || e.abi_rejected || overlay_path_is_loaded(e.path.c_str()))
            continue;
        if (s_nloaded_paths >= OVL_MAX_LOADED) {
            loader_log("*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise "
                       "MAX_LOADED_DLLS.",
                       OVL_MAX_LOADED, e.path.c_str());
            continue;
        }
        const int32_t r = load_one_dll(e.path.c_str(), nullptr);
        if (r > 0) {
            modules++;
            candidates += r;
        } else if (r == 0) {
            // Not retried at every rescan, like a region load that failed.
            e.load_failed = 1;
        }
    }
    if (modules > 0)
        loader_log("preloaded %d exact-guarded BIOS resident shard(s), %d candidates", modules, candidates);
}

/* ---- range entry ---- */

int32_t range_candidate_matches(int32_t k, uint32_t pc)
{
    // Tells whether candidate k covers pc and matches RAM now. pc must be physical. The call can
    // change the candidate's state and sum, because it hashes again when the pages have changed.
    if (k < 0 || k >= s_cand_n)
        return 0;
    OverlayCandidate& c = s_cand[k];
    if (c.state == OVL_BLACKLISTED || c.range_count <= 0 ||
        !ranges_contain(c.range_start, c.range_len, c.range_count, pc))
        return 0;
    // One range starting below the entry address rules the candidate out for entry by range, even
    // when pc lies in another of its ranges.
    for (int32_t i = 0; i < c.range_count; ++i)
        if (c.range_start[i] < c.entry)
            return 0;
    // An unchanged sum repeats the last verdict: valid gives 1, stale gives 0, neither with a
    // hash. A changed sum leaves the decision to overlay_candidate_rehash.
    const uint32_t sum = overlay_ranges_pagegen_sum(c.range_start, c.range_len, c.range_count);
    if (sum == c.sum && c.state == OVL_VALID) {
        s_gen_fastpath++;
        return 1;
    }
    if (sum == c.sum && c.state == OVL_STALE)
        return 0;
    return overlay_candidate_rehash(k, sum, 1);
}

// Compares the ranges with live RAM and stores the sum the caller measured, so that the next
// lookup can skip the hash. A match makes the candidate valid again. On a miss it turns stale only
// if stale_on_miss is set; otherwise the state is left unchanged.
int32_t overlay_candidate_rehash(int32_t k, uint32_t sum, int32_t stale_on_miss)
{
    OverlayCandidate& c = s_cand[k];
    s_rehashes++;
    const uint32_t crc = overlay_ranges_crc(c.range_start, c.range_len, c.range_count);
    s_last_crc = crc;
    c.sum = sum;
    if (crc == c.crc && ranges_delay_slots_hashed(c.range_start, c.range_len, c.range_count)) {
        // The valid count moves only when the state really changes, so hashing a valid candidate
        // again does not count it twice.
        if (c.state != OVL_VALID) {
            if (c.state == OVL_STALE)
                s_revalidations++;
            c.state = OVL_VALID;
            s_valid_count++;
        }
        return 1;
    }
    if (!stale_on_miss)
        return 0;
    s_rehash_miss++;
    if (c.state == OVL_VALID) {
        s_invalidations++;
        if (s_valid_count > 0)
            s_valid_count--;
    }
    c.state = OVL_STALE;
    s_stale_blocked++;
    return 0;
}

// Returns the best matching candidate that covers pc, or -1. A cached answer is still checked
// against RAM, since a write does not change the candidate generation. A cached -1 is not used as
// an answer, because a stale candidate can become valid without a new registration.
int32_t overlay_find_by_range(uint32_t pc)
{
    pc = OVL_PHYS(pc);
    if (!s_active || pc >= OVL_RAM_BYTES)
        return -1;
    OverlayRangePcCache& slot = s_range_pc_cache[(pc * OVL_HASH_MUL) & (OVL_RANGE_CACHE - 1)];
    if (slot.gen == s_range_candidate_generation && slot.pc == pc && slot.cand >= 0 &&
        range_candidate_matches(slot.cand, pc))
        return slot.cand;
    int32_t best = -1;
    auto consider = [&](int32_t k) {
        if (!range_candidate_matches(k, pc))
            return;
        // The higher tier wins, and within a tier the larger index, which is the later
        // registration. The order of the page list therefore does not matter.
        if (best < 0 || s_cand[k].tier > s_cand[best].tier || (s_cand[k].tier == s_cand[best].tier && k > best))
            best = k;
    };
    if (!s_range_index_overflow) {
        for (int32_t l = s_range_page_head[pc >> 12]; l >= 0; l = s_range_links[l].next)
            consider(s_range_links[l].item);
    } else {
        for (int32_t k = 0; k < s_cand_n; ++k)
            consider(k);
    }
    slot = OverlayRangePcCache{pc, s_range_candidate_generation, best};
    return best;
}

// Tells whether a complete cached module with this region and CRC also matches live RAM in each of
// its lazy records. A module without lazy records does not count, since there is nothing to
// compare.
int32_t overlay_loader_has_cached_crc(uint32_t region, uint32_t crc)
{
    for (int32_t k = 0; k < s_cache_idx_count; ++k) {
        const OverlayCacheEntry& e = s_cache_idx[k];
        if (e.region != region || e.crc != crc || !e.manifest_valid || e.load_failed ||
            e.indexed_count != e.function_count)
            continue;
        bool all = s_lazy_bundle_head[k] >= 0;
        for (int32_t r = s_lazy_bundle_head[k]; r >= 0 && all; r = s_lazy_man[r].next_bundle)
            all = lazy_man_matches(r) != 0;
        if (all)
            return 1;
    }
    return 0;
}

void overlay_loader_check_cache(void) {}

/* ---- start-up and tests ---- */

void overlay_candidates_reset(void)
{
    for (int32_t m = 0; m < OVL_MAX_DLLS; ++m) {
        // Tests start the loader many times in one process; production
        // starts it once, so this only ever unmaps a test's modules.
        platform_library_close(s_dll_lib[m]);
        s_dll_lib[m] = nullptr;
        s_dll_flush[m] = nullptr;
    }
    for (int32_t p = 0; p < s_loaded_pair_n; ++p)
        std::free(s_loaded_pairs[p].entries);
    // The warm thread has to be at rest before its slots are released and set to idle. Releasing
    // handles only mapped slots; the store afterwards also resets cancelled ones.
    overlay_image_warm_quiesce();
    for (int32_t i = 0; i < OVL_CACHE_IDX_CAP; ++i) {
        overlay_image_warm_release(i);
        s_image_warm[i].state.store(OVL_WARM_IDLE);
    }
    s_cand_n = 0;
    std::memset(s_idx, 0, sizeof s_idx);
    // Bytes of 0xFF make each 32-bit element -1, the empty list.
    std::memset(s_range_page_head, 0xFF, sizeof s_range_page_head);
    std::memset(s_range_page_tail, 0xFF, sizeof s_range_page_tail);
    s_range_link_n = 0;
    s_range_index_overflow = 0;
    for (OverlayRangePcCache& c : s_range_pc_cache)
        c = OverlayRangePcCache{0, 0, -1};
    s_range_candidate_generation = 1;
    s_ndlls = 0;
    s_nloaded_paths = 0;
    s_loaded_index.clear();
    s_loaded_pair_n = 0;
    s_load_last_us = s_load_max_us = s_load_total_us = 0;
    s_cand_overflow = 0;
    s_no_manifest = 0;
    s_pair_aliases = 0;
    s_valid_count = 0;
    s_gen_fastpath = s_rehashes = s_rehash_miss = s_invalidations = s_stale_blocked = 0;
    s_nchecked = 0;
    s_last_file_found = 0;
    s_capacity_warm_dropped = 0;
}

// Fills the tables so that tests can reach their limits. The candidates are blacklisted, belong to
// no real module number and are in no index, so they take up slots without being found.
void overlay_loader_test_fill(int32_t candidates, int32_t loaded_paths)
{
    for (int32_t i = 0; i < candidates && s_cand_n < OVL_CAND_CAP; ++i) {
        OverlayCandidate& c = s_cand[s_cand_n++];
        std::memset(&c, 0, sizeof c);
        c.state = OVL_BLACKLISTED;
        c.module = OVL_MAX_DLLS;
        c.next = -1;
    }
    for (int32_t i = 0; i < loaded_paths && s_nloaded_paths < OVL_MAX_LOADED; ++i) {
        // The running count makes each name different; a repeated name would be ignored and the
        // table would not fill.
        loaded_path_add(("(test fill " + std::to_string(s_nloaded_paths) + ")").c_str());
    }
}
