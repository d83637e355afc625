// What a child's start costs a program that holds much memory: the start
// and wait of /bin/true through platform_process_run against posix_spawn
// and waitpid of the same program, in a process that holds 1 GiB it has
// written (as a game does), and the longest another thread that writes its
// pages waits while the children start, for each. The ratio of the two
// starts, measured side by side, is a counter of its own.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace {

constexpr size_t kHeld = size_t(1) << 30;
uint8_t* g_held = nullptr;

uint64_t now_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

void hold_memory()
{
    if (g_held)
        return;
    void* p = mmap(nullptr, kHeld, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    g_held = static_cast<uint8_t*>(p);
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    for (size_t at = 0; at < kHeld; at += page)
        g_held[at] = 1;
}

const char* const kTrue[] = {"/bin/true", nullptr};

void start_ours()
{
    int32_t code = -1;
    if (platform_process_run(kTrue, &code) != 0 || code != 0)
        std::abort();
}

void start_posix_spawn()
{
    pid_t pid = 0;
    if (posix_spawn(&pid, kTrue[0], nullptr, nullptr, const_cast<char* const*>(kTrue), environ) != 0)
        std::abort();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::abort();
}

/* Another thread that writes the held pages one after another, the longest
 * it waited for one write, and how often it had to wait for something
 * (its voluntary context switches: a write waits for nothing, but for a
 * lock of the memory map or a page being copied). On a loaded machine the
 * longest wait is the scheduler's as much as ours; the count of waits is
 * the start's alone. */
class Toucher {
public:
    Toucher()
        : thread_([this] {
              const size_t page = (size_t)sysconf(_SC_PAGESIZE);
              size_t at = 0;
              struct rusage before;
              getrusage(RUSAGE_THREAD, &before);
              uint64_t last = now_ns();
              while (!stop_.load(std::memory_order_relaxed)) {
                  g_held[at] += 1;
                  at = (at + page) % kHeld;
                  const uint64_t t = now_ns();
                  if (t - last > longest_)
                      longest_ = t - last;
                  last = t;
              }
              struct rusage after;
              getrusage(RUSAGE_THREAD, &after);
              blocked_ = (uint64_t)(after.ru_nvcsw - before.ru_nvcsw);
          })
    {
    }
    ~Toucher() { finish(); }
    uint64_t finish()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return longest_;
    }
    uint64_t blocked() const { return blocked_; }

private:
    std::atomic<bool> stop_{false};
    uint64_t longest_ = 0;
    uint64_t blocked_ = 0;
    std::thread thread_;
};

void BM_StartAndWaitTrue(benchmark::State& state)
{
    hold_memory();
    const bool ours = state.range(0) == 0;
    state.SetLabel(ours ? "platform_process_run" : "posix_spawn");
    Toucher toucher;
    for (auto _ : state)
        ours ? start_ours() : start_posix_spawn();
    state.counters["longest_other_thread_wait_ms"] = (double)toucher.finish() / 1e6;
    state.counters["other_thread_waits_per_start"] = (double)toucher.blocked() / (double)state.iterations();
}
BENCHMARK(BM_StartAndWaitTrue)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The two side by side, in turns, so that both see the same machine: the
// ratio of ours to posix_spawn's.
void BM_StartCostRatio(benchmark::State& state)
{
    hold_memory();
    uint64_t ours = 0, spawn = 0;
    for (auto _ : state) {
        uint64_t t = now_ns();
        start_ours();
        ours += now_ns() - t;
        t = now_ns();
        start_posix_spawn();
        spawn += now_ns() - t;
    }
    state.counters["ours_us"] = (double)ours / 1e3 / (double)state.iterations();
    state.counters["posix_spawn_us"] = (double)spawn / 1e3 / (double)state.iterations();
    state.counters["ratio"] = spawn ? (double)ours / (double)spawn : 0.0;
}
BENCHMARK(BM_StartCostRatio)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
