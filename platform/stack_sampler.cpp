/*
 * Samples the call stack of one thread by making that thread record it itself. The target
 * registers through platform_stack_sampler_init; another thread then calls platform_stack_sample,
 * which raises the request number, signals the target and sleeps on a semaphore until an answer
 * with that number arrives. The frames live in one shared static array, so samples must not
 * overlap. platform_symbolize names the raw addresses afterwards.
 */
#include "platform/stack_sampler.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/* One sample in flight: the handler fills s_frames and posts s_done. A
 * generation number lets a late answer to a sample that timed out be told
 * apart from the answer to the next one. */
void* s_frames[PLATFORM_STACK_SAMPLE_MAX + 8];
std::atomic<int32_t> s_frame_count{0};
std::atomic<uint32_t> s_request_gen{0};
std::atomic<uint32_t> s_answer_gen{0};
std::atomic<uint64_t> s_stop_ns{0};
// Set after s_target is first written, so a thread that sees 1 also sees a target.
std::atomic<int32_t> s_ready{0};
pthread_t s_target;
sem_t s_done;
int s_signal = 0;

uint64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void on_sample_signal(int, siginfo_t*, void*)
{
    // The signal can land between a failed call in the target and its read of errno, so the
    // handler must leave errno as it found it.
    const int saved = errno;
    const uint64_t t0 = now_ns();
    const uint32_t gen = s_request_gen.load(std::memory_order_acquire);
    // The 8 spare entries keep the handler's own frames from using up the 128 a caller may ask
    // for.
    const int n = backtrace(s_frames, PLATFORM_STACK_SAMPLE_MAX + 8);
    s_frame_count.store(n, std::memory_order_relaxed);
    s_stop_ns.store(now_ns() - t0, std::memory_order_relaxed);
    // The release store publishes the frames, count and time written above to the sampler's
    // acquire load.
    s_answer_gen.store(gen, std::memory_order_release);
    sem_post(&s_done);
    errno = saved;
}

} // namespace

int32_t platform_stack_sampler_init(void)
{
    static int32_t s_installed = -1;
    if (s_installed < 0) {
        /* backtrace loads libgcc's unwinder on first use, which must not
         * happen inside a signal handler. */
        void* prime[4];
        (void)backtrace(prime, 4);
        if (sem_init(&s_done, 0, 0) != 0)
            return -1;
        s_signal = SIGRTMIN + 3;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_sample_signal;
        // SA_RESTART resumes those of the target's interrupted system calls that can be restarted.
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        s_installed = sigaction(s_signal, &sa, nullptr) == 0 ? 0 : -1;
    }
    if (s_installed != 0)
        return -1;
    s_target = pthread_self();
    s_ready.store(1, std::memory_order_release);
    return 0;
}

int32_t platform_stack_sampler_is_target(void)
{
    return s_ready.load(std::memory_order_acquire) && pthread_equal(s_target, pthread_self()) ? 1 : 0;
}

int32_t platform_stack_sample(void** out, int32_t max, int32_t timeout_ms)
{
    if (!out || max <= 0 || !s_ready.load(std::memory_order_acquire) || platform_stack_sampler_is_target())
        return -1;
    if (max > PLATFORM_STACK_SAMPLE_MAX)
        max = PLATFORM_STACK_SAMPLE_MAX;
    while (sem_trywait(&s_done) == 0) {
    } /* answers to samples that timed out */
    const uint32_t gen = s_request_gen.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (pthread_kill(s_target, s_signal) != 0)
        return -1;
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += (long)timeout_ms * 1000000L;
    // 900000000 ns plus 250 ms is 1150000000 ns: one second carries over and 150000000 ns remain.
    // sem_timedwait refuses a tv_nsec of a full second or more.
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
    // The deadline is absolute, so waiting again after a signal or an outdated answer does not
    // lengthen the time-out.
    for (;;) {
        if (sem_timedwait(&s_done, &deadline) != 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (s_answer_gen.load(std::memory_order_acquire) == gen)
            break;
    }
    /* Frame 0 is the handler, frame 1 the signal trampoline. */
    const int32_t n = s_frame_count.load(std::memory_order_relaxed);
    // With n = 40, entries 2 to 39 give up to 38 addresses; with n of 2 or less the result is 0.
    int32_t skip = n > 2 ? 2 : n;
    int32_t k = 0;
    for (int32_t i = skip; i < n && k < max; ++i)
        out[k++] = s_frames[i];
    return k;
}

uint64_t platform_stack_sampler_last_stop_ns(void) { return s_stop_ns.load(std::memory_order_relaxed); }

int32_t platform_symbolize(const void* address, PlatformSymbol* out)
{
    if (!out)
        return 0;
    // Cleared first, so that an unknown address leaves empty strings and zeros.
    out->symbol[0] = 0;
    out->module_name[0] = 0;
    out->displacement = 0;
    out->module_base = 0;
    Dl_info info;
    if (!address || dladdr(address, &info) == 0)
        return 0;
    if (info.dli_fname) {
        const char* base = std::strrchr(info.dli_fname, '/');
        std::snprintf(out->module_name, sizeof out->module_name, "%s", base ? base + 1 : info.dli_fname);
    }
    out->module_base = (uint64_t)(uintptr_t)info.dli_fbase;
    if (info.dli_sname) {
        int status = -1;
        // A name that does not demangle, such as main, is kept as it is. The buffer comes from
        // malloc, and freeing null does nothing.
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::snprintf(out->symbol, sizeof out->symbol, "%s", status == 0 && demangled ? demangled : info.dli_sname);
        std::free(demangled);
        out->displacement = (uint64_t)((uintptr_t)address - (uintptr_t)info.dli_saddr);
    }
    return out->module_name[0] ? 1 : 0;
}
