// The debug server's costs on the emulation thread: an idle poll (beside a
// bare atomic load, its floor), one recorded frame with the display ring
// (beside a plain copy of the same bytes), and the longest poll while a
// slow client drains a 4 MiB reply (the send runs without the lock); the
// I/O hooks disarmed, the store hook with 64 write-trace ranges armed, and
// the wtrace_dump and freeze_check commands at their largest; the phase
// sampler's share of a core while the server listens, and overlay_dump of
// all 2 MiB of RAM dirty beside the same CRC and file write done directly.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "diagnostics/debug_rings.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "gpu/gpu.h"
#include "host/host_frame.h"
#include "machine/checksum.h"
#include "machine/cpu_state.h"
#include "machine/dirty_ram.h"
#include "machine/memory.h"
#include <dirent.h>
#include <pthread.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

int free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

int g_port = 0;

void ensure_server()
{
    if (!g_port) {
        g_port = free_port();
        debug_server_init(g_port);
    }
}

void BM_IdlePoll(benchmark::State& state)
{
    ensure_server();
    for (auto _ : state)
        debug_server_poll();
}
BENCHMARK(BM_IdlePoll);

std::atomic<int> g_flag{0};
void BM_AtomicLoadPeer(benchmark::State& state)
{
    for (auto _ : state) {
        int v = g_flag.load(std::memory_order_acquire);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_AtomicLoadPeer);

void BM_RecordFrame640x240(benchmark::State& state)
{
    ensure_server();
    static CPUState cpu{};
    debug_server_set_cpu(&cpu);
    std::vector<uint16_t> vram(1024 * 512, 0x1234);
    GpuDisplayInfo info{};
    info.width = 640;
    info.height = 240;
    for (auto _ : state) {
        debug_server_record_frame();
        debug_server_store_display(s_frame_count, &info, vram.data());
    }
}
BENCHMARK(BM_RecordFrame640x240)->Unit(benchmark::kMicrosecond);

void BM_CopyPeer(benchmark::State& state)
{
    // The bytes one frame moves: 640 x 240 pixels and a whole VRAM.
    std::vector<uint8_t> src(640 * 240 * 2 + 1024 * 512 * 2, 1), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyPeer)->Unit(benchmark::kMicrosecond);

void BM_PollWhileClientDrains4MiB(benchmark::State& state)
{
    ensure_server();
    std::vector<double> all;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread client([&] {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)g_port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                const std::string req = "{\"cmd\":\"read_ram\",\"addr\":\"80000000\",\"len\":2097152}\n";
                send(fd, req.data(), req.size(), MSG_NOSIGNAL);
                char buf[16384];
                while (recv(fd, buf, sizeof buf, 0) > 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            close(fd);
            done = true;
        });
        // The longest poll runs the command and builds the reply; the others
        // are what the guest pays while the reply drains.
        std::vector<double> polls;
        while (!done) {
            const auto t0 = std::chrono::steady_clock::now();
            debug_server_poll();
            polls.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
        }
        client.join();
        std::sort(polls.begin(), polls.end());
        if (!polls.empty())
            polls.pop_back();
        all.insert(all.end(), polls.begin(), polls.end());
    }
    std::sort(all.begin(), all.end());
    if (!all.empty()) {
        state.counters["polls"] = (double)all.size();
        state.counters["median_poll_ns"] = all[all.size() / 2];
        state.counters["p999_poll_ns"] = all[all.size() * 999 / 1000];
        state.counters["max_poll_ns"] = all.back();
    }
}
BENCHMARK(BM_PollWhileClientDrains4MiB)->Iterations(3)->Unit(benchmark::kMillisecond);

// The I/O hooks with the server stopped: the cost every register access
// pays (one flag test).
void BM_IoHooksDisarmed(benchmark::State& state)
{
    debug_server_shutdown();
    g_port = 0;
    uint32_t v = 0;
    for (auto _ : state) {
        debug_server_trace_mmio_write(0x1F801814u, v, 4);
        debug_server_trace_mmio_read(0x1F801070u, v, 4);
        ++v;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * 2);
}
BENCHMARK(BM_IoHooksDisarmed);

// Sixty-four write-trace ranges armed: a store outside them all (the full
// scan) and one into the last range (scanned and recorded).
void arm_64_ranges()
{
    ensure_server();
    debug_server_run_line("{\"cmd\":\"wtrace_disarm_all\"}");
    for (int i = 0; i < 64; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "{\"cmd\":\"wtrace_arm\",\"lo\":\"%X\",\"hi\":\"%X\"}", 0x100000 + i * 0x100,
                      0x100000 + i * 0x100 + 0x10);
        debug_server_run_line(line);
    }
}

void BM_StoreHook64RangesMiss(benchmark::State& state)
{
    arm_64_ranges();
    uint32_t v = 0;
    for (auto _ : state) {
        if (g_wtrace_live)
            debug_server_trace_write_check(0x10000u + (v & 0xFFCu), 0, v, 4);
        ++v;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_StoreHook64RangesMiss);

void BM_StoreHook64RangesRecorded(benchmark::State& state)
{
    arm_64_ranges();
    uint32_t v = 0;
    for (auto _ : state) {
        if (g_wtrace_live)
            debug_server_trace_write_check(0x100000u + 63u * 0x100u + (v & 0xCu), 0, v, 4);
        ++v;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_StoreHook64RangesRecorded);

// wtrace_dump of 2048 entries from a full range write trace.
void BM_WtraceDump2048(benchmark::State& state)
{
    arm_64_ranges();
    for (uint32_t i = 0; i < 300000; ++i)
        debug_server_trace_write_check(0x100000u + (i & 0xCu), 0, i, 4);
    for (auto _ : state)
        debug_server_run_line("{\"cmd\":\"wtrace_dump\",\"count\":2048}");
    size_t len = 0;
    debug_server_reply_text(&len);
    state.counters["reply_bytes"] = (double)len;
}
BENCHMARK(BM_WtraceDump2048)->Unit(benchmark::kMillisecond);

// freeze_check over a 65536-entry window of distinct and repeated functions.
void BM_FreezeCheck65536(benchmark::State& state)
{
    ensure_server();
    for (uint64_t i = 0; i < 70000; ++i)
        s_fn_entry[i & (FN_ENTRY_RING_SIZE - 1u)].func = 0x80010000u + (uint32_t)((i * 2654435761u) % 40u) * 4u;
    s_fn_entry_seq = 70000;
    for (auto _ : state)
        debug_server_run_line("{\"cmd\":\"freeze_check\",\"window\":65536}");
    s_fn_entry_seq = 0;
}
BENCHMARK(BM_FreezeCheck65536)->Unit(benchmark::kMillisecond);

}  // namespace

// Nanoseconds the named thread of this process has run (schedstat), -1
// when no such thread exists.
int64_t thread_run_ns(const char* comm)
{
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return -1;
    int64_t result = -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream c(base + "/comm");
        std::string name;
        std::getline(c, name);
        if (name != comm)
            continue;
        std::ifstream st(base + "/schedstat");
        long long ns = 0;
        if (st >> ns)
            result = ns;
        break;
    }
    closedir(d);
    return result;
}

// The sampler wakes once a millisecond for the life of the server; its
// share of one core over two seconds (goal: at most 1%).
void BM_PhaseSamplerCpuShare(benchmark::State& state)
{
    ensure_server();
    for (auto _ : state) {
        const int64_t before = thread_run_ns("psx-dbg-phase");
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const int64_t after = thread_run_ns("psx-dbg-phase");
        const double wall_ns =
            (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
        if (before < 0 || after < 0) {
            state.SkipWithError("phase sampler thread not found");
            return;
        }
        state.counters["sampler_cpu_pct"] = 100.0 * (double)(after - before) / wall_ns;
    }
    DebugPhaseTotals t;
    debug_server_phase_get_totals(&t);
    state.counters["samples_total"] = (double)t.samples;
}
BENCHMARK(BM_PhaseSamplerCpuShare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: a thread that only sleeps 1 ms in a loop, the floor any 1 ms
// sampler pays for its wakeups on this machine.
void BM_SleepLoopPeerCpuShare(benchmark::State& state)
{
    std::atomic<bool> run{true};
    std::thread t([&] {
        pthread_setname_np(pthread_self(), "kv-sleep-peer");
        while (run.load(std::memory_order_relaxed))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto _ : state) {
        const int64_t before = thread_run_ns("kv-sleep-peer");
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const int64_t after = thread_run_ns("kv-sleep-peer");
        const double wall_ns =
            (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
        state.counters["peer_cpu_pct"] = before < 0 || after < 0 ? -1.0 : 100.0 * (double)(after - before) / wall_ns;
    }
    run = false;
    t.join();
}
BENCHMARK(BM_SleepLoopPeerCpuShare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string bench_dir()
{
    static std::string dir;
    if (dir.empty()) {
        dir = bench_make_temp_dir("ovl");
        if (dir.empty())
            std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(bench_dir(), ec);
        });
    }
    return dir;
}

// Every page dirty from offset 0: one 2 MiB region, CRC and file (goal:
// at most 50 ms).
void BM_OverlayDump2MiBDirty(benchmark::State& state)
{
    uint8_t* ram = memory_get_ram_ptr();
    for (uint32_t i = 0; i < 2u * 1024 * 1024; ++i)
        ram[i] = (uint8_t)(i * 2654435761u >> 24);
    uint32_t words[16];
    std::memset(words, 0xFF, sizeof words);
    dirty_ram_set_bitmap_words(words, 16);
    debug_server_set_file_dir(bench_dir().c_str());
    for (auto _ : state) {
        debug_server_run_line("{\"cmd\":\"overlay_dump\",\"lo\":0,\"dir\":\"dump\"}");
        size_t len = 0;
        benchmark::DoNotOptimize(debug_server_reply_text(&len));
    }
    debug_server_set_file_dir(nullptr);
}
BENCHMARK(BM_OverlayDump2MiBDirty)->Unit(benchmark::kMillisecond);

// The peer: the same CRC and the same file written directly.
void BM_OverlayDumpPeerCrcAndWrite(benchmark::State& state)
{
    const uint8_t* ram = memory_get_ram_ptr();
    const std::string path = bench_dir() + "/peer.bin";
    for (auto _ : state) {
        const uint32_t crc = crc32_compute(ram, 2u * 1024 * 1024);
        benchmark::DoNotOptimize(crc);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f) {
            std::fwrite(ram, 1, 2u * 1024 * 1024, f);
            std::fclose(f);
        }
    }
}
BENCHMARK(BM_OverlayDumpPeerCrcAndWrite)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
