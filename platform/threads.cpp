/*
 * Counts usable processors, runs hooks in forked children and populates memory in advance on a
 * detached helper thread. Prefault requests pass through a 16-entry ring: the caller advances
 * s_head, the helper s_tail, so platform_prefault_async must not run on two threads at once. A
 * forked child inherits the ring but not the helper, so a fork hook resets the state there.
 */
#include "platform/threads.h"

#include "platform/crash.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
// For system headers that lack it. A kernel that does not know it answers EINVAL, and
// prefault_range then turns prefaulting off.
#define MADV_POPULATE_WRITE 23
#endif

int32_t platform_cpu_count(void)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int32_t)n : 1;
}

/* ---- fork ---- */

static void (*s_fork_hooks[8])(void);
static std::atomic<int32_t> s_fork_hook_count{0};
static std::atomic<int32_t> s_fork_registered{0};

static void run_fork_hooks(void)
{
    const int32_t n = s_fork_hook_count.load(std::memory_order_acquire);
    for (int32_t i = 0; i < n; ++i)
        s_fork_hooks[i]();
}

void platform_on_fork_child(void (*fn)(void))
{
    if (!fn)
        return;
    // pthread_atfork handlers cannot be removed, and a second registration would run the hooks
    // twice in a child.
    if (s_fork_registered.exchange(1) == 0)
        pthread_atfork(nullptr, nullptr, run_fork_hooks);
    const int32_t n = s_fork_hook_count.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < n; ++i)
        if (s_fork_hooks[i] == fn)
            return;
    if (n >= 8)
        return;
    s_fork_hooks[n] = fn;
    s_fork_hook_count.store(n + 1, std::memory_order_release);
}

/* ---- prefault ---- */

/* A single-producer queue of ranges; the helper sleeps on the head. Lock
 * free so that a forked child, which has no helper, never blocks on it. */
struct PrefaultRange {
    uintptr_t base;
    size_t len;
};
static PrefaultRange s_queue[16];
static std::atomic<uint32_t> s_head{0}, s_tail{0};
static std::atomic<int32_t> s_helper{0}; /* 0 none, 1 running, -1 kernel cannot */

static void prefault_range(uintptr_t base, size_t len)
{
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    // Rounded inwards to whole pages: with 4 KiB pages, base 0x1100 and length 0x3000 give 0x2000
    // to 0x4000. Partly covered pages are left to the writer.
    uintptr_t p = (base + page - 1) & ~(page - 1);
    const uintptr_t end = (base + len) & ~(page - 1);
    /* Pieces of 1 MiB keep each call short, so the caller's own first
     * writes never wait long behind the helper on the same pages. */
    const uintptr_t piece = (uintptr_t)1 << 20;
    while (p < end) {
        const size_t n = (size_t)(end - p < piece ? end - p : piece);
        // After EINTR or EAGAIN the loop moves on to the next piece; pages missed this way fault
        // in when written. Other errors give up the range.
        if (madvise((void*)p, n, MADV_POPULATE_WRITE) != 0 && errno != EINTR && errno != EAGAIN) {
            if (errno == EINVAL)
                s_helper.store(-1, std::memory_order_relaxed);
            return;
        }
        p += n;
    }
}

static void prefault_helper(void)
{
    platform_crash_thread_init();
    for (;;) {
        const uint32_t t = s_tail.load(std::memory_order_relaxed);
        const uint32_t h = s_head.load(std::memory_order_acquire);
        if (t == h) {
            // If s_head moved after the load above, wait returns at once, so no request is slept
            // through.
            s_head.wait(h, std::memory_order_acquire);
            continue;
        }
        const PrefaultRange r = s_queue[t % 16u];
        if (s_helper.load(std::memory_order_relaxed) > 0)
            prefault_range(r.base, r.len);
        // Advanced only when the range is done: this frees the slot and keeps
        // platform_prefault_busy at 1 during the work.
        s_tail.store(t + 1, std::memory_order_release);
    }
}

static void prefault_forget_helper(void)
{
    if (s_helper.load(std::memory_order_relaxed) > 0)
        s_helper.store(0, std::memory_order_relaxed);
    // Drops the ranges still queued at the fork, so a helper started in the child begins with an
    // empty ring.
    s_tail.store(s_head.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void platform_prefault_async(void* p, size_t n)
{
    if (!p || n == 0)
        return;
    int32_t state = s_helper.load(std::memory_order_relaxed);
    if (state < 0)
        return;
    if (state == 0) {
        platform_on_fork_child(prefault_forget_helper);
        // Set before the thread starts; set afterwards, it could overwrite a -1 stored by the
        // helper.
        s_helper.store(1, std::memory_order_relaxed);
        try {
            std::thread(prefault_helper).detach();
        } catch (...) {
            s_helper.store(-1, std::memory_order_relaxed);
            return;
        }
    }
    const uint32_t h = s_head.load(std::memory_order_relaxed);
    // The unsigned difference holds across wrap-around: head 2 and tail 4294967290 give 8 queued.
    if (h - s_tail.load(std::memory_order_acquire) >= 16u)
        return; /* the helper is far behind: the caller's writes fault the pages in */
    s_queue[h % 16u] = PrefaultRange{(uintptr_t)p, n};
    s_head.store(h + 1, std::memory_order_release);
    s_head.notify_one();
}

int32_t platform_prefault_busy(void)
{
    if (s_helper.load(std::memory_order_relaxed) <= 0)
        return 0;
    return s_tail.load(std::memory_order_acquire) != s_head.load(std::memory_order_acquire);
}

void platform_prefault_ahead_slow(void* base, size_t size, size_t used, size_t window, size_t* requested)
{
    /* Requests go out in pieces of at least 1 MiB, so the writer's compare
     * fails once per piece. */
    const size_t piece = (size_t)1 << 20;
    size_t want = used + window;
    // With 2 MiB requested, 1.5 MiB used and a 1 MiB window, want is 2.5 MiB and rises to 3 MiB.
    // The cut to size comes last, so the final piece may be smaller.
    want = want < *requested + piece ? *requested + piece : want;
    want = want > size ? size : want;
    if (want <= *requested)
        return;
    platform_prefault_async((char*)base + *requested, want - *requested);
    *requested = want;
}
