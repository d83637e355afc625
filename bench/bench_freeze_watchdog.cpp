// The freeze watchdog's costs: one beat (heartbeat file through its
// temporary name and a rename, no fsync, as the watchdog writes it) beside
// the same replace with an fsync; the heartbeat's share of one core at ten
// beats a second; how long the guest thread is stopped for one stack
// sample; one freeze dump with every ring full, with the peak RSS and
// the frames a 60 Hz guest thread got through during it; and beats in a
// working folder of 100,000 entries against beats in an empty one.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "diagnostics/debug_rings.h"
#include "diagnostics/freeze_heartbeat.h"
#include "diagnostics/traces.h"
#include "host/host_frame.h"
#include "machine/cpu_state.h"
#include "platform/fs.h"
#include "platform/stack_sampler.h"

namespace {

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Every benchmark writes into one scratch folder of its own.
struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        path = bench_make_temp_dir("freeze");
        if (path.empty() || chdir(path.c_str()) != 0)
            std::perror("chdir");
    }
};
ScratchDir& scratch()
{
    static ScratchDir d;
    return d;
}

void BM_HeartbeatBeat(benchmark::State& state)
{
    scratch();
    double wall = 0;
    struct timespec c0, c1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    for (auto _ : state) {
        ++s_frame_count; // healthy: frames and position move
        ++g_debug_current_func_addr;
        const double t0 = now_s();
        heartbeat_write();
        wall += now_s() - t0;
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    const double cpu = (double)(c1.tv_sec - c0.tv_sec) + (double)(c1.tv_nsec - c0.tv_nsec) * 1e-9;
    const double n = (double)state.iterations();
    state.counters["beat_wall_us"] = wall / n * 1e6;
    // Ten beats a second: the share of one core is the CPU time of a beat
    // over 100 ms.
    state.counters["core_share_pct"] = cpu / n / 0.1 * 100.0;
}
BENCHMARK(BM_HeartbeatBeat)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_ReplaceFile(benchmark::State& state)
{
    scratch();
    std::string text(20000, 'x');
    const int32_t sync = (int32_t)state.range(0);
    for (auto _ : state)
        sync ? platform_write_file_atomic("bench_hb.json", text.data(), text.size())
             : platform_write_file_atomic_unsynced("bench_hb.json", text.data(), text.size());
    state.SetLabel(sync ? "with fsync" : "without fsync");
}
BENCHMARK(BM_ReplaceFile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_StackSampleStop(benchmark::State& state)
{
    std::atomic<int> ready{0}, stop{0};
    std::thread guest([&] {
        platform_stack_sampler_init();
        ready = 1;
        volatile uint64_t sink = 0;
        while (!stop.load(std::memory_order_relaxed))
            sink = sink + 1;
    });
    while (!ready.load())
        std::this_thread::yield();
    void* frames[PLATFORM_STACK_SAMPLE_MAX];
    double stopped_ns = 0;
    int64_t samples = 0;
    for (auto _ : state) {
        if (platform_stack_sample(frames, 128, 50) > 0) {
            stopped_ns += (double)platform_stack_sampler_last_stop_ns();
            ++samples;
        }
    }
    stop = 1;
    guest.join();
    state.counters["stopped_us"] = samples ? stopped_ns / (double)samples / 1000.0 : -1.0;
}
BENCHMARK(BM_StackSampleStop)->Unit(benchmark::kMicrosecond);

template <typename T> T* fill_ring(uint32_t size)
{
    T* ring = static_cast<T*>(std::calloc(size, sizeof(T)));
    for (uint32_t i = 0; i < size; ++i)
        ring[i].seq = (uint64_t)size + i;
    return ring;
}

void BM_FullDump(benchmark::State& state)
{
    scratch();
    s_wtrace_all = fill_ring<WriteAllEntry>(WTRACE_ALL_RING_SIZE);
    s_wtrace_all_seq = 2ull * WTRACE_ALL_RING_SIZE;
    s_wtrace = fill_ring<WriteTraceEntry>(WTRACE_RING_SIZE);
    s_wtrace_seq = 2ull * WTRACE_RING_SIZE;
    s_thread_trace = fill_ring<ThreadTraceEntry>(THREAD_TRACE_RING_SIZE);
    s_thread_trace_seq = 2ull * THREAD_TRACE_RING_SIZE;
    s_restore_trace = fill_ring<RestoreTraceEntry>(RESTORE_TRACE_RING_SIZE);
    s_restore_trace_seq = 2ull * RESTORE_TRACE_RING_SIZE;
    s_fn_entry = fill_ring<FnEntryRecord>(FN_ENTRY_RING_SIZE);
    s_fn_entry_seq = 2ull * FN_ENTRY_RING_SIZE;
    s_frame_history = static_cast<FrameHistoryRecord*>(std::calloc(FRAME_HISTORY_SIZE, sizeof(FrameHistoryRecord)));
    for (uint32_t i = 0; i < FRAME_HISTORY_SIZE; ++i)
        s_frame_history[i].frame = FRAME_HISTORY_SIZE + i;
    s_history_count = 2 * FRAME_HISTORY_SIZE;
    device_trace_arm(1);
    for (uint32_t i = 0; i < DEVICE_TRACE_RING_SIZE + 10; ++i)
        device_trace_note(i % 11, i);

    // A guest thread presenting 60 frames a second while the dump runs.
    std::atomic<int> stop{0};
    std::atomic<uint64_t> frames{0};
    std::thread guest([&] {
        struct timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!stop.load()) {
            next.tv_nsec += 16666667L;
            next.tv_sec += next.tv_nsec / 1000000000L;
            next.tv_nsec %= 1000000000L;
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            frames.fetch_add(1);
        }
    });
    double dump_s = 0, expected = 0, got = 0;
    for (auto _ : state) {
        const uint64_t f0 = frames.load();
        const double t0 = now_s();
        benchmark::DoNotOptimize(freeze_dump_write(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
        const double t = now_s() - t0;
        dump_s += t;
        expected += t * 60.0;
        got += (double)(frames.load() - f0);
    }
    stop = 1;
    guest.join();
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    state.counters["dump_s"] = dump_s / (double)state.iterations();
    state.counters["peak_rss_mb"] = (double)ru.ru_maxrss / 1024.0;
    state.counters["guest_frames_pct"] = expected > 0 ? 100.0 * got / expected : 100.0;
    device_trace_arm(0);
}
BENCHMARK(BM_FullDump)->Unit(benchmark::kMillisecond)->Iterations(3);

// A beat in a game folder crowded with saves, screenshots and mods costs
// what one in an empty folder costs: the folder is read once a run (its
// first write), never at each of the ten beats a second. Beats alternate
// between the two folders so that load on the machine falls on both; the
// one sweep of each folder is done before the timed beats and shown apart.
void BM_HeartbeatCrowdedFolder(benchmark::State& state)
{
    const int entries = (int)state.range(0);
    const std::string crowded = bench_make_temp_dir("hb_crowded"), empty = bench_make_temp_dir("hb_empty");
    for (int i = 0; i < entries; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/save_%06d.bin", i);
        const int fd = open((crowded + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            state.SkipWithError("cannot fill the crowded folder");
            return;
        }
        close(fd);
    }
    platform_forget_swept_folders();
    double first_beat[2] = {0, 0};
    const std::string* folders[2] = {&empty, &crowded};
    for (int k = 0; k < 2; ++k) {
        if (chdir(folders[k]->c_str()) != 0) {
            state.SkipWithError("chdir");
            return;
        }
        const double t0 = now_s();
        heartbeat_write();
        first_beat[k] = now_s() - t0;
    }
    double cpu[2] = {0, 0}, wall[2] = {0, 0};
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            if (chdir(folders[k]->c_str()) != 0)
                std::abort();
            ++s_frame_count;
            ++g_debug_current_func_addr;
            struct timespec c0, c1;
            const double t0 = now_s();
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
            heartbeat_write();
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
            wall[k] += now_s() - t0;
            cpu[k] += (double)(c1.tv_sec - c0.tv_sec) + (double)(c1.tv_nsec - c0.tv_nsec) * 1e-9;
        }
    }
    if (chdir(scratch().path.c_str()) != 0)
        std::perror("chdir");
    const double n = (double)state.iterations();
    state.counters["empty_beat_cpu_us"] = cpu[0] / n * 1e6;
    state.counters["crowded_beat_cpu_us"] = cpu[1] / n * 1e6;
    state.counters["crowded_over_empty_cpu"] = cpu[0] > 0 ? cpu[1] / cpu[0] : 0;
    state.counters["crowded_over_empty_wall"] = wall[0] > 0 ? wall[1] / wall[0] : 0;
    state.counters["crowded_first_beat_ms"] = first_beat[1] * 1e3;
    state.SetLabel(std::to_string(entries) + " entries against none (goal: within 1.2x)");
}
BENCHMARK(BM_HeartbeatCrowdedFolder)->Arg(100000)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
