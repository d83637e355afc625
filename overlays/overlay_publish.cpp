/* Modules entering a running loader: publication of freshly built modules
 * (checked and mapped on the publisher thread, registered on the main
 * thread), the image-warm thread that maps small boot-area modules ahead
 * of use, the compiler tier and the code provider. */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/netplay.h"
#include "overlays/autocompile.h"
#include "overlays/overlay_loader_internal.h"
#include "platform/crash.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/thread.h"

// Brings modules in by two separate routes. overlay_loader_prepare_published opens and verifies a
// module and returns this record, which must then go to exactly one of
// overlay_loader_commit_published or overlay_loader_discard_prepared, since both delete it.
// overlay_image_warm_seed_boot_text queues boot-region modules in s_image_warm, and a detached
// thread in overlay_image_warm_main moves the slots on by compare-and-exchange, so that a
// cancellation is noticed. overlay_image_warm_quiesce must stop that thread before the counters
// are reset. The compiler tier is chosen independently of both and kept in s_backend_active.
struct OverlayPublication {
    PlatformLibrary* lib = nullptr;
    std::string path;
};

int32_t s_image_warm_enabled = 1;
uint64_t s_image_warm_not_before_ms = 0;
uint64_t s_image_warm_delay_ms = 5000;
void (*s_image_warm_after_map)(int32_t entry) = nullptr;

namespace {

// Counts items queued but not yet dealt with. Each add made while queueing is matched by one
// subtraction, either in the warm loop or in the handler for a thread that would not start.
std::atomic<int32_t> g_overlay_image_warm_pending{0};
std::atomic<int32_t> g_overlay_image_warm_loaded{0};
/* Warm threads still running, and the request that they finish at once
 * (a loader restart; production starts the loader once). */
std::atomic<int32_t> s_warm_threads{0};
std::atomic<int32_t> s_warm_stop{0};

enum : uint32_t { BOOT_REGION = 0x00010000u, WARM_MAX_FUNCTIONS = 8u };
constexpr uint64_t kWarmPollMs = 20;

struct WarmItem {
    int32_t entry;
    std::string path;
};

// Owned by the warm thread once that starts, and deleted by it. The items carry copies of the
// paths, so the thread never reads s_cache_idx.
struct WarmJob {
    uint64_t not_before_ms = 0;
    std::vector<WarmItem> items;
};

const char* const kCacheRootFailure = "publication rejected: cache root %s does not canonicalize";

bool publishable(const char* canonical) { return cache_path_has_root(canonical) && overlay_module_name_ok(canonical); }

/* The check made on the opened file before it is mapped: where it really
 * lies must still be a module file under the cache root. */
int32_t verify_published(void* user, int32_t fd, char* why, uint64_t why_size)
{
    OverlayPublication* pub = (OverlayPublication*)user;
    if (!overlay_path_canonicalize_handle(fd, pub->path)) {
        std::snprintf(why, (size_t)why_size, "does not canonicalize");
        return 1;
    }
    if (!publishable(pub->path.c_str())) {
        std::snprintf(why, (size_t)why_size, "lies outside the module cache");
        return 1;
    }
    return 0;
}

void warm_thread(WarmJob* job)
{
    platform_crash_thread_init();
    platform_thread_lower_priority();
    overlay_image_warm_main(job);
    // Must stay the last step: overlay_image_warm_quiesce takes a zero count to mean that no warm
    // thread will touch the slots or counters again.
    s_warm_threads.fetch_sub(1);
}

} // namespace

/* ---- publication ---- */

OverlayPublication* overlay_loader_prepare_published(const char* path)
{
    if (!s_active || !path || path[0] == '\0')
        return nullptr;
    if (!overlay_cache_root_ready()) {
        loader_log(kCacheRootFailure, s_cache_dir.c_str());
        return nullptr;
    }
    std::string canonical;
    if (!overlay_path_canonicalize(path, canonical) || !publishable(canonical.c_str()))
        return nullptr;
    // The record has to exist before the open, because verify_published writes the resolved path
    // into it.
    OverlayPublication* pub = new (std::nothrow) OverlayPublication();
    if (!pub)
        return nullptr;
    // The very descriptor that passes the file, owner and location checks
    // is the one mapped; it stays open for the export walk of the commit.
    char why[256];
    pub->lib = platform_library_open_verified(canonical.c_str(), verify_published, pub, why, sizeof why);
    if (!pub->lib) {
        delete pub;
        return nullptr;
    }
    return pub;
}

// Closes the library and frees the record, so that every refusal in the commit leaves nothing
// behind; the 0 is the commit's failure result.
static int32_t commit_refused(OverlayPublication* pub, PlatformLibrary* lib)
{
    platform_library_close(lib);
    delete pub;
    return 0;
}

// Consumes pub whatever the outcome. The checks made at preparation are repeated because the
// loader may have been frozen, stopped or given the same module in the meantime. Returns 0 on
// refusal, otherwise the result of load_one_dll.
int32_t overlay_loader_commit_published(OverlayPublication* pub)
{
    if (!pub)
        return 0;
    PlatformLibrary* lib = pub->lib;
    // From here the local lib is the only reference, so deleting the record cannot be confused
    // with closing the library.
    pub->lib = nullptr;
    if (s_load_freeze || psx_netplay_is_resimulating() || !s_active || pub->path.empty())
        return commit_refused(pub, lib);
    if (!overlay_cache_root_ready()) {
        loader_log(kCacheRootFailure, s_cache_dir.c_str());
        return commit_refused(pub, lib);
    }
    std::string canonical;
    if (!overlay_path_canonicalize(pub->path.c_str(), canonical) || !publishable(canonical.c_str()) ||
        overlay_path_is_loaded(canonical.c_str()))
        return commit_refused(pub, lib);
    if (s_nloaded_paths >= OVL_MAX_LOADED) {
        loader_log("*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise "
                   "MAX_LOADED_DLLS.",
                   OVL_MAX_LOADED, canonical.c_str());
        return commit_refused(pub, lib);
    }
    // The record can go before the load because canonical is a separate string that outlives it.
    delete pub;
    return load_one_dll(canonical.c_str(), lib);
}

void overlay_loader_discard_prepared(OverlayPublication* pub)
{
    if (!pub)
        return;
    platform_library_close(pub->lib);
    delete pub;
}

/* ---- image warm ---- */

void overlay_image_warm_seed_boot_text(void)
{
    // Holds indexes into s_cache_idx. Being static, it keeps a table of full index size off the
    // stack, but it also means that two calls must not overlap.
    static int32_t picks[OVL_CACHE_IDX_CAP];
    int32_t n = 0;
    for (int32_t k = 0; k < s_cache_idx_count && n < OVL_CACHE_IDX_CAP; ++k) {
        const OverlayCacheEntry& e = s_cache_idx[k];
        // Takes boot-region modules with one to eight functions: a count of 8 is picked, while 0
        // and 9 are passed over.
        if (e.region == BOOT_REGION && !e.suppressed && e.function_count >= 1 &&
            e.function_count <= (int32_t)WARM_MAX_FUNCTIONS)
            picks[n++] = k;
    }
    // Warming is pointless once the candidate table is full, after warm images were dropped for
    // capacity, or with nothing picked.
    if (!s_image_warm_enabled || s_capacity_warm_dropped || s_cand_n >= OVL_CAND_CAP || n == 0)
        return;
    WarmJob* job = new (std::nothrow) WarmJob();
    if (!job)
        return;
    job->not_before_ms = s_image_warm_not_before_ms;
    job->items.reserve((size_t)n);
    for (int32_t i = 0; i < n; ++i) {
        int32_t idle = OVL_WARM_IDLE;
        // Only an idle slot may be queued. One that is already queued, mapped, failed or cancelled
        // is left as it is, so a repeated call does not queue the same module twice.
        if (!s_image_warm[picks[i]].state.compare_exchange_strong(idle, OVL_WARM_QUEUED))
            continue;
        job->items.push_back(WarmItem{picks[i], s_cache_idx[picks[i]].path});
        g_overlay_image_warm_pending.fetch_add(1);
    }
    if (job->items.empty()) {
        delete job;
        return;
    }
    // Counted before the thread exists, so that a quiesce cannot see zero while the thread is
    // still starting.
    s_warm_threads.fetch_add(1);
    try {
        std::thread(warm_thread, job).detach();
    } catch (const std::system_error&) {
        // std::thread throws when no thread can be created. The claims are then undone by hand:
        // slots back to idle, both counters lowered and the job freed, which leaves a later call
        // able to try again.
        for (const WarmItem& item : job->items) {
            s_image_warm[item.entry].state.store(OVL_WARM_IDLE);
            g_overlay_image_warm_pending.fetch_sub(1);
        }
        s_warm_threads.fetch_sub(1);
        delete job;
    }
}

uint32_t overlay_image_warm_main(void* arg)
{
    WarmJob* job = (WarmJob*)arg;
    for (;;) {
        const uint64_t now = platform_monotonic_ms();
        if (now >= job->not_before_ms || s_warm_stop.load())
            break;
        const uint64_t left = job->not_before_ms - now;
        // Sleeps in slices of at most 20 ms so that a stop request is seen soon. With 50 ms left
        // the sleeps are 20, 20 and 10 ms.
        platform_sleep_ns((left < kWarmPollMs ? left : kWarmPollMs) * 1000000ull);
    }
    for (const WarmItem& item : job->items) {
        const int32_t entry = item.entry;
        OverlayImageWarmSlot& w = s_image_warm[entry];
        if (w.state.load() == OVL_WARM_QUEUED && !s_warm_stop.load()) {
            char why[256];
            PlatformLibrary* lib = platform_library_open_checked(item.path.c_str(), why, sizeof why);
            // Only the mapping is wanted; the main thread's load opens the
            // file again for its own checks.
            platform_library_release_file(lib);
            // The handle is stored before the state becomes OVL_WARM_MAPPED, so whoever sees that
            // state also finds the handle.
            w.handle.store(lib);
            if (s_image_warm_after_map)
                s_image_warm_after_map(entry);
            int32_t queued = OVL_WARM_QUEUED;
            if (lib) {
                // Fails if the slot was cancelled while the file was being mapped. The thread then
                // still owns the library: it clears the handle, closes the library and only then
                // sets the slot idle, so the slot cannot be queued again while it holds a stale
                // handle.
                if (w.state.compare_exchange_strong(queued, OVL_WARM_MAPPED)) {
                    g_overlay_image_warm_loaded.fetch_add(1);
                } else {
                    w.handle.store(nullptr);
                    platform_library_close(lib);
                    w.state.store(OVL_WARM_IDLE);
                }
            } else if (!w.state.compare_exchange_strong(queued, OVL_WARM_FAILED)) {
                w.handle.store(nullptr);
                w.state.store(OVL_WARM_IDLE);
            }
        } else {
            // Cancelled before it was mapped (or the loader restarts): the
            // slot goes back to idle.
            int32_t from = OVL_WARM_CANCELLED;
            // Tries the cancelled state first, then the queued one, which is what a stop request
            // leaves. A slot in any other state is not touched.
            if (!w.state.compare_exchange_strong(from, OVL_WARM_IDLE)) {
                from = OVL_WARM_QUEUED;
                w.state.compare_exchange_strong(from, OVL_WARM_IDLE);
            }
        }
        g_overlay_image_warm_pending.fetch_sub(1);
    }
    delete job;
    return 0;
}

int32_t overlay_image_warm_pending(void) { return g_overlay_image_warm_pending.load(); }
int32_t overlay_image_warm_loaded(void) { return g_overlay_image_warm_loaded.load(); }

// Waits until the warm threads have gone, polling every millisecond. The stop flag is lowered only
// afterwards; lowering it earlier could let a thread carry on mapping.
void overlay_image_warm_quiesce(void)
{
    if (s_warm_threads.load() != 0) {
        s_warm_stop.store(1);
        while (s_warm_threads.load() != 0)
            platform_sleep_ns(1000000ull);
        s_warm_stop.store(0);
    }
    g_overlay_image_warm_pending.store(0);
    g_overlay_image_warm_loaded.store(0);
}

/* ---- compiler tier and code provider ---- */

namespace {

enum : uint8_t { TIER_AUTO = 0, TIER_GCC = 1, TIER_TCC = 3 };

uint8_t s_backend_active = TIER_AUTO;

/* A tier the word names, or TIER_AUTO; *named says whether it named one. */
uint8_t tier_of(const char* word, bool* named)
{
    *named = true;
    if (word && std::strcmp(word, "gcc") == 0)
        return TIER_GCC;
    if (word && (std::strcmp(word, "tcc") == 0 || std::strcmp(word, "auto-no-gcc") == 0))
        return TIER_TCC;
    *named = false;
    return TIER_AUTO;
}

// The initialisers are positional, so their order must follow the fields of OverlayCodeProvider.
const OverlayCodeProvider s_gcc = {"gcc", autocompile_configured, autocompile_request, autocompile_busy,
                                   autocompile_poll_main};
const OverlayCodeProvider* s_provider = &s_gcc;

} // namespace

// The environment variable beats the configured word when it names a tier. With "tcc" configured,
// "gcc" in the environment gives gcc, "auto" drops the configured choice, and an unknown word
// keeps tcc. Only an automatic choice looks at gcc_available; a named gcc is taken without asking.
// The result is 1 or 3, never TIER_AUTO.
uint32_t overlay_backend_resolve(const char* configured, int32_t gcc_available)
{
    bool named = false;
    uint8_t tier = tier_of(configured, &named);
    const char* e = platform_env_get("PSX_OVERLAY_BACKEND");
    if (e && *e) {
        bool env_named = false;
        const uint8_t from_env = tier_of(e, &env_named);
        if (env_named)
            tier = from_env;
        else if (std::strcmp(e, "auto") == 0 || !named)
            tier = TIER_AUTO;
    }
    if (tier == TIER_AUTO)
        tier = gcc_available ? TIER_GCC : TIER_TCC;
    s_backend_active = tier;
    return tier;
}

uint8_t overlay_backend_active(void) { return s_backend_active; }

// Accepts 4 as well, although overlay_backend_resolve never returns it: there "auto-no-gcc"
// becomes tier 3.
const char* overlay_backend_name(int32_t tier)
{
    switch (tier) {
    case 1: return "gcc";
    case 3: return "tcc";
    case 4: return "auto-no-gcc";
    default: return "auto";
    }
}

void code_provider_init(const char* configured, int32_t gcc_available)
{
    overlay_backend_resolve(configured, gcc_available);
    s_provider = &s_gcc;
}

const OverlayCodeProvider* code_provider_active(void) { return s_provider; }
