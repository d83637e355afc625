/* The module cache on disc: its folders, the scan that indexes modules and
 * their manifests without loading them, the ABI preflight, the warning
 * for a cache written under another configuration, and the loader's
 * message buffer. The scan reads and writes only the preflight marker; it
 * never deletes or renames anything. */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "machine/checksum.h"
#include "machine/dirty_ram.h"
#include "machine/memory.h"
#include "overlays/overlay_loader_internal.h"
#include "platform/env.h"
#include "platform/fs.h"

// Lists the gcc and tcc folders of one game and configuration into a fixed table of cache entries,
// then builds lookup tables from the manifests beside the modules. Within scan_cache_dir the order
// matters: entries are added first, the ABI sweep then marks rejected ones, and the manifests of
// the remaining entries are indexed by entry address, cache entry and RAM page. lazy_man_matches
// later compares an indexed record with guest RAM and remembers the result until the pages change.
// The tables refer to each other by array index, with -1 ending a list. Cache entries keep their
// index across rescans, while manifest records are renumbered by each scan.
std::string s_cache_dir;
char s_game_id[OVL_GAME_ID_MAX + 1];
uint32_t s_config_hash = 0;
int32_t s_configured = 0;
char s_last_msg[256];
std::string s_cache_root_canon;
std::atomic<int32_t> s_cache_root_canon_ok{0};
uint32_t s_last_crc = 0;

OverlayCacheEntry s_cache_idx[OVL_CACHE_IDX_CAP];
int32_t s_cache_idx_count = 0;
OverlayLazyManifest s_lazy_man[OVL_LAZY_CAP];
int32_t s_lazy_man_n = 0;
int32_t s_lazy_entry_head[OVL_LAZY_HASH];
int32_t s_lazy_entry_tail[OVL_LAZY_HASH];
int32_t s_lazy_bundle_head[OVL_CACHE_IDX_CAP];
int32_t s_lazy_page_head[OVL_RAM_PAGES];
int32_t s_lazy_page_tail[OVL_RAM_PAGES];
// One pool of links serves the lists of all RAM pages, since a record can span several pages and
// so cannot carry a single next field for them.
OverlayLink s_lazy_range_links[OVL_LAZY_LINK_CAP];
int32_t s_lazy_range_link_n = 0;
// Set when either the record table or the link pool is full. The index is then incomplete, so a
// failed lookup does not prove that no manifest covers an address.
int32_t s_lazy_man_overflow = 0;
// One bit per aligned 4-byte word of guest RAM, set where a manifest entry or a candidate starts.
uint32_t s_exact_entry_bitmap[OVL_RAM_BYTES / 4 / 32];
OverlayPreflightVerdict s_preflight_verdicts[OVL_CACHE_IDX_CAP];
int32_t s_preflight_verdict_n = 0;
uint64_t s_preflight_maps = 0;

// The index stores only item numbers and reads the path back through this function, so a table row
// must keep its path for as long as it is indexed.
static OverlayPathIndex s_cache_paths = {{}, [](int32_t i) -> const char* { return s_cache_idx[i].path.c_str(); }};
static OverlayPathIndex s_verdict_paths = {{}, [](int32_t i) -> const char* {
    return s_preflight_verdicts[i].path.c_str();
}};

/* ---- path index ---- */

static uint32_t path_hash(const char* p)
{
    // FNV-1a over the bytes of the path. The cast to uint8_t keeps bytes above 127 from being
    // sign-extended, which would change the upper bits of the hash.
    uint32_t h = 2166136261u;
    for (; *p; ++p)
        h = (h ^ (uint8_t)*p) * 16777619u;
    return h;
}

// Zero means an empty slot, which is why items are stored plus one: item 0 is held as 1.
void OverlayPathIndex::clear() { std::memset(slot, 0, sizeof slot); }

int32_t OverlayPathIndex::find(const char* path) const
{
    // Linear probing: i may run past the table because the mask wraps it, which needs SLOTS to be
    // a power of two. Counting n ends the search even when no slot is empty.
    for (uint32_t i = path_hash(path), n = 0; n < SLOTS; ++i, ++n) {
        const int32_t v = slot[i & (SLOTS - 1)];
        if (v == 0)
            return -1;
        if (std::strcmp(path_of(v - 1), path) == 0)
            return v - 1;
    }
    return -1;
}

void OverlayPathIndex::add(int32_t item, const char* path)
{
    // Does not look for the path first. The callers here run find beforehand, so a path takes one
    // slot.
    for (uint32_t i = path_hash(path), n = 0; n < SLOTS; ++i, ++n) {
        int32_t& v = slot[i & (SLOTS - 1)];
        if (v == 0) {
            v = item + 1;
            return;
        }
    }
}

/* ---- messages and tags ---- */

void loader_log(const char* format, ...)
{
    // Each message replaces the one before it, and text beyond 255 characters is cut.
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(s_last_msg, sizeof s_last_msg, format, ap);
    va_end(ap);
}

// Hands out the shared buffer itself, so the text changes with the next loader_log call.
const char* overlay_loader_last_msg(void) { return s_last_msg; }

const char* overlay_loader_arch_abi(void) { return OVERLAY_ARCH_TAG; }

/* ---- paths ---- */

int32_t cache_path_equal(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0 ? 1 : 0; }

// Compares whole components: "gcc" is found in "/c/gcc/x" but not in "/c/gcc2/x", where the
// component is 4 characters long instead of 3.
int32_t path_component_eq(const char* path, const char* name)
{
    if (!path || !name || name[0] == '\0')
        return 0;
    const size_t want = std::strlen(name);
    for (const char* p = path; *p;) {
        // Runs of slashes count as one. A trailing slash leaves an empty component, which cannot
        // match because want is at least 1.
        while (*p == '/')
            ++p;
        const char* end = p;
        while (*end && *end != '/')
            ++end;
        if ((size_t)(end - p) == want && std::memcmp(p, name, want) == 0)
            return 1;
        p = end;
    }
    return 0;
}

int32_t cache_path_has_root(const char* path)
{
    if (!path)
        return 0;
    size_t len = s_cache_root_canon.size();
    // Dropping trailing slashes turns a root of "/" into length 0, and below that root lies every
    // absolute path.
    while (len > 0 && s_cache_root_canon[len - 1] == '/')
        --len;
    if (len == 0)
        return path[0] == '/';
    // The slash after the prefix is required so that root "/a/cache" does not accept
    // "/a/cache2/x". The root itself is not accepted either. Reading path[len] stays in bounds
    // because an equal prefix means the path has at least len characters.
    return std::strncmp(path, s_cache_root_canon.c_str(), len) == 0 && path[len] == '/' ? 1 : 0;
}

int32_t overlay_path_canonicalize(const char* path, std::string& out)
{
    return path && path[0] != '\0' && platform_canonical_path(path, out) == 0 ? 1 : 0;
}

int32_t overlay_path_canonicalize_handle(int32_t fd, std::string& out)
{
    return fd >= 0 && platform_canonical_path_fd(fd, out) == 0 ? 1 : 0;
}

int32_t overlay_cache_root_ready(void)
{
    // Pairs with the release store below: a thread that sees 1 here also sees the finished string
    // and may read it without the lock.
    if (s_cache_root_canon_ok.load(std::memory_order_acquire))
        return 1;
    // The publisher thread and the main thread may both get here first.
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    // A thread that waited for the lock may find the work done. Relaxed order is enough here
    // because the mutex already orders the accesses.
    if (s_cache_root_canon_ok.load(std::memory_order_relaxed))
        return 1;
    // A failure leaves the flag at 0, so the next call tries again.
    if (!overlay_path_canonicalize(s_cache_dir.c_str(), s_cache_root_canon))
        return 0;
    s_cache_root_canon_ok.store(1, std::memory_order_release);
    return 1;
}

int32_t overlay_module_name_ok(const char* path)
{
    if (!path)
        return 0;
    const char* slash = std::strrchr(path, '/');
    return psx_overlay_cache_name_parse(slash ? slash + 1 : path, nullptr, nullptr);
}

// Gives the same numbers scan_cache_dir assigns, 2 for gcc and 1 for tcc, and 0 when neither
// folder name occurs in the path.
int32_t overlay_tier_from_path(const char* path)
{
    if (path_component_eq(path, "gcc"))
        return 2;
    if (path_component_eq(path, "tcc"))
        return 1;
    return 0;
}

std::string overlay_module_sibling(const char* module_path, const char* ext)
{
    const size_t len = module_path ? std::strlen(module_path) : 0;
    const size_t suffix = sizeof OVERLAY_MODULE_SUFFIX - 1;
    // A null path has length 0 and ends here too. Callers test for the empty string before opening
    // anything.
    if (len < suffix || std::strcmp(module_path + len - suffix, OVERLAY_MODULE_SUFFIX) != 0)
        return std::string();
    return std::string(module_path, len - suffix) + ext;
}

int32_t overlay_cache_find(const char* path) { return path ? s_cache_paths.find(path) : -1; }

int32_t cache_path_is_bios_resident(const char* module_path)
{
    static const char MARK[] = "kestrovan bios resident shard v1";
    if (!module_path)
        return 0;
    const std::string marker = overlay_module_sibling(module_path, ".resident");
    if (marker.empty())
        return 0;
    char head[256];
    const int64_t n = platform_read_file_head(marker.c_str(), head, 255);
    if (n <= 0)
        return 0;
    // The mark may start at any offset, but must lie wholly within the first 255 bytes. The bound
    // keeps memcmp inside the n bytes actually read.
    for (int64_t i = 0; i + (int64_t)(sizeof MARK - 1) <= n; ++i)
        if (std::memcmp(head + i, MARK, sizeof MARK - 1) == 0)
            return 1;
    return 0;
}

/* ---- guest RAM checks ---- */

uint32_t overlay_ranges_crc(const uint32_t* starts, const uint32_t* lengths, int32_t count)
{
    const uint8_t* ram = memory_get_ram_ptr();
    // One CRC runs through all ranges in turn, so their order affects the result. With no ranges
    // or no RAM the result is 0, as the two inversions cancel.
    uint32_t crc = 0xFFFFFFFFu;
    for (int32_t i = 0; ram && i < count; ++i) {
        const uint32_t p = starts[i] & (OVL_RAM_BYTES - 1), l = lengths[i];
        // Written as a subtraction because p + l could wrap around for a large length. A range
        // reaching past the end of RAM adds nothing to the CRC.
        if (l <= OVL_RAM_BYTES - p)
            crc = crc32_update(crc, ram + p, l);
    }
    return crc ^ 0xFFFFFFFFu;
}

uint32_t overlay_ranges_pagegen_sum(const uint32_t* starts, const uint32_t* lengths, int32_t count)
{
    uint32_t sum = 0;
    for (int32_t i = 0; i < count; ++i)
        sum += overlay_watch_pagegen_sum(OVL_PHYS(starts[i]), lengths[i]);
    return sum;
}

int32_t ranges_delay_slots_hashed(const uint32_t* starts, const uint32_t* lengths, int32_t count)
{
    return ranges_delay_slots_ok_in(memory_get_ram_ptr(), starts, lengths, count);
}

int32_t lazy_man_matches(int32_t record)
{
    if (record < 0 || record >= s_lazy_man_n)
        return 0;
    OverlayLazyManifest& r = s_lazy_man[record];
    const OverlayManifestEntry& m = r.man;
    // A malformed record is refused before its ranges are used for reading RAM.
    if (!man_structurally_valid(&m)) {
        r.state = OVL_LAZY_NO_MATCH;
        return 0;
    }
    const uint32_t sum = overlay_ranges_pagegen_sum(m.range_start, m.range_len, m.range_count);
    // While the page generation sum is unchanged, the earlier verdict stands and the CRC is not
    // computed again. A new record has state OVL_LAZY_UNCHECKED, so neither shortcut applies to
    // it, even if its sum happens to be 0.
    if (r.state == OVL_LAZY_MATCH && sum == r.sum)
        return 1;
    if (r.state == OVL_LAZY_NO_MATCH && sum == r.sum)
        return 0;
    const uint32_t crc = overlay_ranges_crc(m.range_start, m.range_len, m.range_count);
    r.sum = sum;
    // Updated only when a CRC was really computed; a verdict answered from the stored sum leaves
    // the previous value in place.
    s_last_crc = crc;
    // An equal CRC alone is not enough: the delay slot check on the same ranges must pass as well.
    if (crc != m.crc || !ranges_delay_slots_hashed(m.range_start, m.range_len, m.range_count)) {
        r.state = OVL_LAZY_NO_MATCH;
        return 0;
    }
    r.state = OVL_LAZY_MATCH;
    return 1;
}

/* ---- scanning ---- */

static std::string tier_folder_of(const char* root, const char* game, uint32_t hash, const char* compiler)
{
    char tag[64];
    // warn_on_cgtag_mismatch builds the same name and the two formats must stay alike, or it would
    // report this build's own folder. A config hash of 0x1A2B gives "gc00001a2b".
    std::snprintf(tag, sizeof tag, "cg%d_%08x_gc%08x_f%u", OVERLAY_CODEGEN_VERSION, OVERLAY_CODEGEN_HASH, hash, 0u);
    return std::string(root) + "/" + game + "/" + compiler + "/" + OVERLAY_ARCH_TAG + "/" + tag;
}

static std::string tier_folder(const char* compiler)
{
    return tier_folder_of(s_cache_dir.c_str(), s_game_id, s_config_hash, compiler);
}

// Returns null when the root can be used, otherwise the reason as text.
const char* overlay_cache_root_refusal(const char* cache_root, const char* game_id)
{
    if (!cache_root || cache_root[0] == '\0')
        return "no cache folder is named";
    if (const char* why = platform_path_refusal(cache_root))
        return why;
    // The longest path named below the root: the temporary name a tier
    // folder's preflight marker is written under (a module's ".resident"
    // marker, its manifest and the data shards are shorter).
    const std::string folder = tier_folder_of(cache_root, game_id ? game_id : "", 0, "gcc");
    // The hash passed as 0 above does not shorten the path, since it is printed with eight digits
    // whatever its value; "gcc" and "tcc" are equally long.
    if (platform_path_refusal((folder + "/..abi_00000015.ok.kestrovan-XXXXXXXXXXXX.tmp").c_str()))
        return "the paths of the files below it would be longer than the system takes (4095 bytes)";
    return nullptr;
}

static int is_module_file(const PlatformDirEntry& e)
{
    return e.type != PLATFORM_DIR_FOLDER && psx_overlay_cache_name_parse(e.name, nullptr, nullptr);
}

// Binary search over the half-open span lo to hi. It needs the list in strcmp order, and
// scan_one_cache_dir passes the directory listing exactly as it received it.
static int listed(const PlatformDirEntry* list, int32_t n, const char* name)
{
    int32_t lo = 0, hi = n;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int c = std::strcmp(list[mid].name, name);
        if (c == 0)
            return 1;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return 0;
}

void scan_one_cache_dir(const char* folder, int32_t tier)
{
    PlatformDirEntry* list = nullptr;
    // A null folder gives -1, so the loop is skipped and free receives a null pointer, which is
    // allowed.
    const int32_t n = folder ? platform_list_dir(folder, &list) : -1;
    for (int32_t i = 0; i < n; ++i) {
        uint32_t region = 0, crc = 0;
        if (list[i].type == PLATFORM_DIR_FOLDER || !psx_overlay_cache_name_parse(list[i].name, &region, &crc))
            continue;
        if (s_cache_idx_count >= OVL_CACHE_IDX_CAP) {
            loader_log("*** CACHE INDEX FULL (%d): further DLLs in %s are being IGNORED — their regions will "
                       "run interpreted. Raise CACHE_IDX_CAP.",
                       OVL_CACHE_IDX_CAP, folder);
            break;
        }
        const std::string path = std::string(folder) + "/" + list[i].name;
        // A path known from an earlier scan keeps its entry and index; only new files are
        // appended.
        if (overlay_cache_find(path.c_str()) >= 0)
            continue;
        const int32_t k = s_cache_idx_count++;
        OverlayCacheEntry& e = s_cache_idx[k];
        // A reset only sets the count to zero, so the slot may still hold an old entry's values.
        e = OverlayCacheEntry();
        e.region = region;
        e.crc = crc;
        e.write_time = list[i].mtime_ns;
        e.tier = (uint8_t)tier;
        e.path = path;
        // Only a marker the listing shows is opened.
        const std::string marker = std::string(list[i].name, std::strlen(list[i].name) - 3) + ".resident";
        e.bios_resident = listed(list, n, marker.c_str()) ? cache_path_is_bios_resident(path.c_str()) : 0;
        // The path is stored before indexing because a later find reads it back from the entry.
        s_cache_paths.add(k, e.path.c_str());
    }
    std::free(list);
}

/* The preflight's verdict for a file as the listing shows it, or -1 when
 * the file was never judged or has changed since. */
static int32_t verdict_for(const char* path, const PlatformDirEntry& e)
{
    const int32_t v = s_verdict_paths.find(path);
    if (v < 0)
        return -1;
    const OverlayPreflightVerdict& d = s_preflight_verdicts[v];
    // Size and modification time must both be unchanged; otherwise the file counts as not yet
    // judged.
    return d.size == e.size && d.mtime_ns == e.mtime_ns ? d.kept : -1;
}

static void remember_verdict(const char* path, const PlatformDirEntry& e, int32_t kept)
{
    int32_t v = s_verdict_paths.find(path);
    if (v < 0) {
        // With the table full the verdict is not kept, and the file is simply mapped again at the
        // next sweep.
        if (s_preflight_verdict_n >= OVL_CACHE_IDX_CAP)
            return;
        v = s_preflight_verdict_n++;
        s_preflight_verdicts[v].path = path;
        s_verdict_paths.add(v, s_preflight_verdicts[v].path.c_str());
    }
    // A file that changed reuses its slot, so replacing a module many times does not fill the
    // table.
    s_preflight_verdicts[v].size = e.size;
    s_preflight_verdicts[v].mtime_ns = e.mtime_ns;
    s_preflight_verdicts[v].kept = kept;
}

/* Maps the module (after the file checks) and asks its interface tag. */
static int32_t preflight_keeps(const char* path)
{
    char why[256];
    PlatformLibrary* lib = platform_library_open_checked(path, why, sizeof why);
    if (!lib)
        return 0;
    s_preflight_maps++;
    const OverlayAbiFn abi = (OverlayAbiFn)platform_library_own_symbol(lib, "overlay_abi");
    // A module without the tag function is rejected like one with another tag. The call has to
    // come before the close, because the function lives in the mapped module.
    const int32_t kept = abi && abi() == OVERLAY_ABI_TAG;
    platform_library_close(lib);
    return kept;
}

void abi_preflight_sweep(const char* folder)
{
    if (!folder)
        return;
    char marker_name[32];
    // The tag is part of the marker's name, so a build with another tag does not find the old
    // marker and judges the folder afresh.
    std::snprintf(marker_name, sizeof marker_name, ".abi_%08x.ok", OVERLAY_ABI_TAG);
    const std::string marker = std::string(folder) + "/" + marker_name;
    if (platform_path_exists(marker.c_str()))
        return;
    PlatformDirEntry* list = nullptr;
    const int32_t n = platform_list_dir(folder, &list);
    int32_t kept = 0, rejected = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (!is_module_file(list[i]))
            continue;
        const std::string path = std::string(folder) + "/" + list[i].name;
        // A file judged before and unchanged since keeps its verdict, so a
        // module that stays rejected is not mapped again at every rescan.
        int32_t keep = verdict_for(path.c_str(), list[i]);
        if (keep < 0) {
            keep = preflight_keeps(path.c_str());
            remember_verdict(path.c_str(), list[i], keep);
        }
        // Needs scan_one_cache_dir to have run on this folder first. A file that did not fit in
        // the index gives -1 and is judged without being marked.
        const int32_t entry = overlay_cache_find(path.c_str());
        if (entry >= 0)
            s_cache_idx[entry].abi_rejected = keep ? 0 : 1;
        if (keep)
            kept++;
        else
            rejected++;
    }
    std::free(list);
    // One rejected file is enough to withhold the marker, so the next scan sweeps the folder
    // again, using the remembered verdicts for unchanged files.
    if (rejected > 0) {
        loader_log("abi preflight: rejected %d stale DLL(s), kept %d in %s", rejected, kept, folder);
        return;
    }
    (void)platform_write_file_atomic(marker.c_str(), "", 0);
}

static int folder_has_module_files(const char* folder)
{
    PlatformDirEntry* list = nullptr;
    const int32_t n = platform_list_dir(folder, &list);
    int found = 0;
    for (int32_t i = 0; i < n && !found; ++i) {
        const size_t len = std::strlen(list[i].name);
        const char* us = std::strchr(list[i].name, '_');
        // The first underscore must come before the extension: "a_1.so" counts, "a.so" does not.
        found = list[i].type != PLATFORM_DIR_FOLDER && len >= 3 && us && us < list[i].name + len - 3 &&
                std::strcmp(list[i].name + len - 3, ".so") == 0;
    }
    std::free(list);
    return found;
}

void warn_on_cgtag_mismatch(const char* tier_name)
{
    if (!tier_name || !s_configured)
        return;
    char own[64];
    const std::string base = s_cache_dir + "/" + s_game_id + "/" + tier_name + "/" + OVERLAY_ARCH_TAG;
    std::snprintf(own, sizeof own, "cg%d_%08x_gc%08x_f%u", OVERLAY_CODEGEN_VERSION, OVERLAY_CODEGEN_HASH,
                  s_config_hash, 0u);
    PlatformDirEntry* list = nullptr;
    const int32_t n = platform_list_dir(base.c_str(), &list);
    for (int32_t i = 0; i < n; ++i) {
        if (list[i].type != PLATFORM_DIR_FOLDER || std::strncmp(list[i].name, "cg", 2) != 0 ||
            std::strcmp(list[i].name, own) == 0)
            continue;
        if (!folder_has_module_files((base + "/" + list[i].name).c_str()))
            continue;
        // With several such folders, the message for the last one listed is what remains in the
        // buffer.
        loader_log("*** OVERLAY CACHE HASH MISMATCH: this build reads %s/%s but shards exist under %s/%s. The "
                   "autocompile is writing to a DIFFERENT codegen/config hash than this runtime reads -> ALL "
                   "overlays run INTERPRETED (slow). Fix overlay_autocompile_cmd's --recompiler/--runtime-include to "
                   "match THIS build's framework.",
                   base.c_str(), own, base.c_str(), list[i].name);
    }
    std::free(list);
}

static void lazy_index_reset(void)
{
    std::memset(s_exact_entry_bitmap, 0, sizeof s_exact_entry_bitmap);
    s_lazy_man_n = 0;
    s_lazy_range_link_n = 0;
    s_lazy_man_overflow = 0;
    // Filling with 0xFF bytes makes each int32_t -1, the end-of-list value. The records themselves
    // need no clearing, as the counts now exclude them.
    std::memset(s_lazy_entry_head, 0xFF, sizeof s_lazy_entry_head);
    std::memset(s_lazy_entry_tail, 0xFF, sizeof s_lazy_entry_tail);
    std::memset(s_lazy_bundle_head, 0xFF, sizeof s_lazy_bundle_head);
    std::memset(s_lazy_page_head, 0xFF, sizeof s_lazy_page_head);
    std::memset(s_lazy_page_tail, 0xFF, sizeof s_lazy_page_tail);
}

/* Indexes one manifest entry of cache entry k; false once a table is full. */
static bool lazy_index_entry(int32_t k, const OverlayManifestEntry& m)
{
    const uint32_t phys = OVL_PHYS(m.entry);
    // Done before the capacity check, so the entry that finds the table full still gets its bit.
    if ((phys & 3u) == 0 && phys < OVL_RAM_BYTES)
        overlay_bitmap_set(s_exact_entry_bitmap, phys);
    if (s_lazy_man_n >= OVL_LAZY_CAP) {
        s_lazy_man_overflow = 1;
        return false;
    }
    const int32_t rec = s_lazy_man_n++;
    OverlayLazyManifest& r = s_lazy_man[rec];
    r.cache_entry = k;
    r.man = m;
    r.sum = 0;
    r.state = OVL_LAZY_UNCHECKED;
    // New records go in at the head, so the lists by cache entry and by address run from newest to
    // oldest.
    r.next_bundle = s_lazy_bundle_head[k];
    s_lazy_bundle_head[k] = rec;
    const uint32_t h = overlay_hash16(phys);
    r.next_entry = s_lazy_entry_head[h];
    s_lazy_entry_head[h] = rec;
    // Only the first record of a bucket sets the tail; later ones are put in front of it, so it
    // remains the last.
    if (s_lazy_entry_tail[h] < 0)
        s_lazy_entry_tail[h] = rec;
    s_cache_idx[k].indexed_count++;

    // These are the ranges whose page generations lazy_man_matches sums to decide whether its
    // stored verdict still holds.
    for (int32_t i = 0; i < m.range_count; ++i)
        overlay_watch_set_range(OVL_PHYS(m.range_start[i]), m.range_len[i]);
    static const OverlayPageLists lists = {s_lazy_page_head, s_lazy_page_tail, s_lazy_range_links,
                                           &s_lazy_range_link_n, OVL_LAZY_LINK_CAP};
    // On failure the record stays reachable by address and cache entry, but some of its pages may
    // lack a link to it.
    if (!overlay_pages_link(lists, rec, m.range_start, m.range_len, m.range_count)) {
        s_lazy_man_overflow = 1;
        return false;
    }
    return true;
}

bool overlay_pages_link(const OverlayPageLists& lists, int32_t item, const uint32_t* starts, const uint32_t* lengths,
                        int32_t count)
{
    // One bit per page already linked for this item, so two ranges sharing a page give it one link
    // instead of two.
    uint32_t linked[OVL_RAM_PAGES / 32] = {};
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t start = OVL_PHYS(starts[i]);
        if (start >= OVL_RAM_BYTES)
            continue;
        // The last page is that of the final byte: start 0x1FF0 with length 0x20 ends at 0x200F,
        // so pages 1 and 2 are linked. The 64-bit sum keeps a large length from wrapping to a low
        // page.
        uint32_t last = (uint32_t)(((uint64_t)start + lengths[i] - 1) >> 12);
        if (last > OVL_RAM_PAGES - 1)
            last = OVL_RAM_PAGES - 1;
        for (uint32_t page = start >> 12; page <= last; ++page) {
            if (linked[page >> 5] & (1u << (page & 31u)))
                continue;
            // Links made before the pool ran out stay in place.
            if (*lists.used >= lists.cap)
                return false;
            linked[page >> 5] |= 1u << (page & 31u);
            const int32_t l = (*lists.used)++;
            lists.links[l] = OverlayLink{item, -1};
            // Appends at the tail, so a page lists its items in the order they were added, unlike
            // the address lists above.
            if (lists.tail[page] >= 0)
                lists.links[lists.tail[page]].next = l;
            else
                lists.head[page] = l;
            lists.tail[page] = l;
        }
    }
    return true;
}

static void print_inventory(void)
{
    std::fprintf(stderr, "overlay cache scan: %d shared library file(s) indexed [arch=%s]\n", s_cache_idx_count,
                 OVERLAY_ARCH_TAG);
    for (int32_t i = 0; i < s_cache_idx_count; ++i) {
        const OverlayCacheEntry& e = s_cache_idx[i];
        const char* slash = std::strrchr(e.path.c_str(), '/');
        // The number shown is of entries that got a record, which can be lower than the count in
        // the manifest.
        std::fprintf(stderr, "  [%d] %s (region=0x%08X, functions=%d%s)\n", i, slash ? slash + 1 : e.path.c_str(), e.region,
                     e.indexed_count, e.bios_resident ? ", BIOS-resident" : "");
    }
    std::fflush(stderr);
}

void scan_cache_dir(void)
{
    if (!s_configured)
        return;
    static const char* const COMPILERS[2] = {"gcc", "tcc"};
    // Entries below this number come from earlier scans. Their resident marker is read again
    // further down, since it may have appeared or gone while the module stayed indexed.
    const int32_t known = s_cache_idx_count;
    for (int t = 0; t < 2; ++t) {
        const std::string folder = tier_folder(COMPILERS[t]);
        // gcc comes first and gets tier 2, tcc gets tier 1.
        scan_one_cache_dir(folder.c_str(), 2 - t);
        abi_preflight_sweep(folder.c_str());
    }
    // Entries added by this scan have just been judged.
    for (int32_t i = 0; i < known; ++i)
        s_cache_idx[i].bios_resident = cache_path_is_bios_resident(s_cache_idx[i].path.c_str());

    // The manifest index is rebuilt from nothing, so a record number kept from before a rescan is
    // no longer valid.
    lazy_index_reset();
    bool indexing = true;
    for (int32_t k = 0; k < s_cache_idx_count; ++k) {
        OverlayCacheEntry& e = s_cache_idx[k];
        e.function_count = 0;
        e.indexed_count = 0;
        e.manifest_valid = 0;
        // A rejected module gets an empty name here and is skipped, leaving it with no functions
        // and no valid manifest.
        const std::string manifest = e.abi_rejected ? std::string() : overlay_module_sibling(e.path.c_str(), ".ranges");
        if (manifest.empty())
            continue;
        int32_t count = 0;
        OverlayManifestEntry* entries = parse_manifest(manifest.c_str(), &count, nullptr, nullptr, nullptr);
        if (!entries)
            continue;
        e.manifest_valid = 1;
        e.function_count = count;
        // Once a table is full, indexing stops for the remaining modules too, but the outer loop
        // still fills in their function counts.
        for (int32_t i = 0; i < count && indexing; ++i)
            if (entries[i].present && entries[i].range_count >= 1)
                indexing = lazy_index_entry(k, entries[i]);
        std::free(entries);
    }
    // The reset above also cleared the bits of the candidates, so they are set again from the
    // candidate table.
    for (int32_t c = 0; c < s_cand_n; ++c) {
        const uint32_t phys = s_cand[c].entry;
        if ((phys & 3u) == 0 && phys < OVL_RAM_BYTES)
            overlay_bitmap_set(s_exact_entry_bitmap, phys);
    }
    // Only an empty index prompts the search for folders written under another configuration.
    if (s_cache_idx_count == 0) {
        warn_on_cgtag_mismatch("gcc");
        warn_on_cgtag_mismatch("tcc");
    }
    if (platform_env_flag("PSX_OVERLAY_CACHE_INVENTORY"))
        print_inventory();
}

void overlay_cache_reset(void)
{
    s_cache_idx_count = 0;
    // Must be cleared along with the count: the slots hold entry numbers, and find would otherwise
    // return entries that no longer exist.
    s_cache_paths.clear();
    s_preflight_verdict_n = 0;
    s_verdict_paths.clear();
    s_preflight_maps = 0;
    s_last_crc = 0;
    s_last_msg[0] = '\0';
    s_cache_root_canon.clear();
    // The next overlay_cache_root_ready call resolves the root again from s_cache_dir, which this
    // reset leaves alone together with the game id and config hash.
    s_cache_root_canon_ok = 0;
    lazy_index_reset();
}
