// The launcher's setup flow: the per-frame poll of a running setup job
// (goal: at most 5 µs, no allocation), with and without fresh progress, and
// the ROM patcher's throughput on a 64 MiB target for BPS and IPS32, beside
// memcpy into a reused and into a fresh block and zlib's crc32 over the same
// bytes (BPS checks the source's and the target's CRC with the launcher's
// byte-at-a-time CRC, so its rate is bounded by that).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include <zlib.h>

#include "bench_support.h"
#include "launcher/ips_patch.h"
#include "launcher/launcher_model_internal.h"
#include "patch_builder.h"
#include "tests/launcher/launcher_test_util.h"

namespace {

std::atomic<uint64_t> g_allocations{0};
std::atomic<bool> g_release{false};
// The game the host's build answers with: beside the executable, which is
// a scratch folder (the model stores its setup files in both folders).
std::string g_built;

constexpr size_t kBytes = 64u << 20;
std::vector<uint8_t> g_source;
std::vector<uint8_t> g_target;
std::vector<uint8_t> g_bps;
std::vector<uint8_t> g_ips;

// The host's build: reports once, then works until the benchmark ends.
int32_t slow_build(const char*, char* out, size_t out_size, char*, size_t, SetupProgressFn progress, void* user)
{
    progress(user, 0.1f, "Compiling the game…");
    while (!g_release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::snprintf(out, out_size, "%s", g_built.c_str());
    return 1;
}

LauncherModel* running_job()
{
    LauncherModel* m = new (std::nothrow) LauncherModel();
    if (!m)
        std::abort();
    DudedoLauncherCGameInfo gi;
    std::memset(&gi, 0, sizeof gi);
    gi.console_name = "PLAYSTATION";
    gi.setup_host = 1;
    gi.rebuild_game = slow_build;
    launcher_model_init(m, nullptr, &gi, nullptr);
    std::snprintf(m->rom_path, sizeof m->rom_path, "/games/game.cue");
    g_release = false;
    launcher_model_start_rebuild(m);
    if (!m->job_busy)
        std::abort();
    return m;
}

void finish(LauncherModel* m)
{
    g_release = true;
    while (m->job_busy) {
        launcher_model_poll_prepare_disc(m);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    delete m;
}

void BM_PollRunningJob(benchmark::State& state)
{
    LauncherModel* m = running_job();
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        launcher_model_poll_prepare_disc(m);
        benchmark::DoNotOptimize(m->job_spinner);
    }
    state.counters["allocations"] = (double)(g_allocations.load() - before);
    finish(m);
}

// Every frame brings a new progress line: the poll copies it.
void BM_PollRunningJobWithProgress(benchmark::State& state)
{
    LauncherModel* m = running_job();
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        prep_progress_cb(&g_prep_job, 0.5f, "[ 42%] Building C object generated/func_80012345.c.o");
        launcher_model_poll_prepare_disc(m);
        benchmark::DoNotOptimize(m->job_label);
    }
    state.counters["allocations"] = (double)(g_allocations.load() - before);
    finish(m);
}

void run_patch(benchmark::State& state, const std::vector<uint8_t>& patch)
{
    for (auto _ : state) {
        uint8_t* out = nullptr;
        uint64_t size = 0;
        if (!rom_patch_apply(g_source.data(), g_source.size(), patch.data(), patch.size(), &out, &size))
            state.SkipWithError("patch refused");
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}

void BM_BpsApply64MiB(benchmark::State& state) { run_patch(state, g_bps); }
void BM_Ips32Apply64MiB(benchmark::State& state) { run_patch(state, g_ips); }

void BM_Memcpy64MiB(benchmark::State& state)
{
    std::vector<uint8_t> dst(kBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), g_source.data(), kBytes);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}

// What any patcher pays first: a fresh 64 MiB block filled with the source
// (the kernel maps its pages on first touch).
void BM_FreshCopy64MiB(benchmark::State& state)
{
    for (auto _ : state) {
        uint8_t* dst = (uint8_t*)std::malloc(kBytes);
        std::memcpy(dst, g_source.data(), kBytes);
        benchmark::DoNotOptimize(dst);
        std::free(dst);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}

void BM_ZlibCrc64MiB(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_z(0, g_source.data(), kBytes));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}

BENCHMARK(BM_PollRunningJob)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_PollRunningJobWithProgress)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_BpsApply64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ips32Apply64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FreshCopy64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZlibCrc64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A translation patch's shape: every 64 KiB block keeps most of its bytes,
// takes 48 new ones and one run copied from elsewhere in the source, and
// ends in a fill that repeats the byte before it.
void build_patches()
{
    g_source.resize(kBytes);
    bench_fill_noise(g_source);
    g_target = g_source;
    kvtest::BpsBuilder bps;
    kvtest::IpsBuilder ips(true); // IPS offsets stop at 16 MiB
    constexpr size_t kBlock = 64u << 10;
    const std::vector<uint8_t> text(48, 'T');
    int64_t source_off = 0, target_off = 0;
    for (size_t at = 0; at < kBytes; at += kBlock) {
        // [0, 65000) source, [65000, 65048) new text, [65048, 65304) copied
        // from 1 MiB further on (wrapping), [65304, 65536) the last copied
        // byte repeated.
        bps.source_read(65000);
        std::memcpy(&g_target[at + 65000], text.data(), text.size());
        bps.target_read(text);
        ips.data((uint32_t)(at + 65000), text);
        const int64_t from = (int64_t)((at + (1u << 20)) % (kBytes - kBlock));
        std::memcpy(&g_target[at + 65048], &g_source[(size_t)from], 256);
        bps.source_copy(256, from - source_off);
        source_off = from + 256;
        const uint8_t last = g_target[at + 65303];
        std::memset(&g_target[at + 65304], last, kBlock - 65304);
        bps.target_copy(kBlock - 65304, (int64_t)(at + 65303) - target_off);
        target_off = (int64_t)(at + 65303) + (int64_t)(kBlock - 65304);
        ips.data((uint32_t)(at + 65048), std::vector<uint8_t>(&g_source[(size_t)from], &g_source[(size_t)from] + 256));
        ips.run((uint32_t)(at + 65304), (uint16_t)(kBlock - 65304), last);
    }
    g_bps = bps.finish(g_source, g_target);
    ips.end();
    g_ips = ips.bytes();
}

bool patches_reproduce_the_target()
{
    for (const std::vector<uint8_t>* p : {&g_bps, &g_ips}) {
        uint8_t* out = nullptr;
        uint64_t size = 0;
        if (!rom_patch_apply(g_source.data(), g_source.size(), p->data(), p->size(), &out, &size))
            return false;
        const bool same = size == kBytes && std::memcmp(out, g_target.data(), kBytes) == 0;
        std::free(out);
        if (!same)
            return false;
    }
    return true;
}

} // namespace

// Counts the C++ allocations the poll could make. The replacement pair
// is malloc and free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The model writes rom.cfg and disc.cfg into the working folder, the
    // executable's and the built game's: all of them scratch folders.
    kvlaunch::WorkFolders folders;
    g_built = folders.exe_path();
    build_patches();
    if (!patches_reproduce_the_target()) {
        std::fprintf(stderr, "bench_launcher_setup: the patches do not reproduce their target\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
