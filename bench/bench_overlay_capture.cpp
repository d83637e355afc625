// Speed of overlay capture and the autocompile poll: the main thread's
// share of a capture snapshot (goal 1 ms), writing a capture of the whole
// of RAM with every word executed (goal 100 ms, done off the main thread in
// the runtime), the Base64 of a capture beside the base64 tool on the same
// 2 MiB, and the per-frame autocompile poll (goal 50 us).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "diagnostics/fntrace.h"
#include "machine/memory.h"
#include "mips_harness.h"
#include "overlays/autocompile.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/overlay_capture.h"
#include "test_files.h"

namespace {

// Times overlay capture and the autocompile poll on a simulated machine whose RAM is mostly noise.
// The capture benchmarks and the base64 peer share that machine and the capture store, which
// store_up builds on first use; the poll benchmark needs neither. Each capture benchmark prepares
// the executed-word bitmap itself, so it does not rely on what an earlier one left there. main
// runs them through a reporter that keeps the rates, then turns these into times per call and
// prints them beside the goals.
CPUState g_cpu;
std::string g_dir;

bool store_up()
{
    static bool ready = false;
    if (!ready) {
        g_dir = kvtest::make_temp_dir("bench_capture");
        std::string msg;
        ready = !g_dir.empty() && mips_harness_init(&g_cpu, g_dir, msg);
        // The handler is registered after g_dir was constructed, so it runs before that string is
        // destroyed. Capture is reset before the directory goes away.
        std::atexit([] {
            overlay_capture_reset();
            kvtest::remove_tree(g_dir);
        });
        // tmpfs where there is one: the disk is not what is measured.
        std::string store = bench_make_tmpfs_dir("capture");
        if (store.empty())
            store = g_dir;
        overlay_capture_set_path((store + "/overlay_captures.json").c_str());
        overlay_capture_set_enabled(1);
        fntrace_mark_game_started(&g_cpu);
        overlay_capture_on_dma(0x180000, 16, memory_get_ram_ptr() + 0x180000);
        // The noise starts at 0x10000 and is 0x1F0000 bytes long, so it ends exactly at 0x200000,
        // the end of the 2 MiB of RAM. Changing one number without the other would run past the
        // end or leave a gap.
        std::vector<uint8_t> noise(0x1F0000);
        bench_fill_noise(noise);
        std::memcpy(memory_get_ram_ptr() + 0x10000, noise.data(), noise.size());
    }
    return ready;
}

void BM_CaptureSnapshotMainThread(benchmark::State& state)
{
    if (!store_up()) {
        state.SkipWithError("no machine");
        return;
    }
    for (auto _ : state) {
        // One bitmap entry covers 128 bytes, or 32 instruction words, so address 0x100000 is bit 0
        // of entry 0x2000. It is set before every call, so that each one finds an executed word at
        // the start of its range.
        g_dirty_ram_exec_pc_bitmap[0x100000 >> 7] |= 1u;
        overlay_capture_before_dma(0x100000, 4);
    }
    state.SetItemsProcessed(state.iterations());
    // Waiting after the loop keeps the pending work out of the main thread's time and finishes it
    // before a later benchmark changes RAM.
    overlay_capture_wait_pending();
}
BENCHMARK(BM_CaptureSnapshotMainThread)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CaptureWriteFullRam(benchmark::State& state)
{
    if (!store_up()) {
        state.SkipWithError("no machine");
        return;
    }
    for (auto _ : state) {
        std::memset(g_dirty_ram_exec_pc_bitmap, 0xFF, sizeof g_dirty_ram_exec_pc_bitmap);
        std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
        memory_get_ram_ptr()[0x1FFFF0] ^= 1; // a new file each time
        benchmark::DoNotOptimize(overlay_capture_write_json());
    }
    state.SetItemsProcessed(state.iterations());
    // Counts the 2 MiB of RAM captured, not the size of the file written.
    state.SetBytesProcessed(state.iterations() * 0x200000);
}
BENCHMARK(BM_CaptureWriteFullRam)->Unit(benchmark::kMillisecond)->UseRealTime();

// One executed word per page: the file is almost all Base64 of 2 MiB.
void BM_CaptureBase64Ram(benchmark::State& state)
{
    if (!store_up()) {
        state.SkipWithError("no machine");
        return;
    }
    for (auto _ : state) {
        std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
        std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
        // A 4 KiB page takes 32 entries of 128 bytes, so p = 1 marks entry 32, the word at 0x1000.
        // The 512 pages make up the whole 2 MiB.
        for (uint32_t p = 0; p < 512; ++p)
            g_dirty_ram_exec_pc_bitmap[p * 32] = 1;
        // Flipping one bit makes the contents differ from those of the preceding write while the
        // amount of data stays the same.
        memory_get_ram_ptr()[0x1FFFF0] ^= 1;
        benchmark::DoNotOptimize(overlay_capture_write_json());
    }
    state.SetBytesProcessed(state.iterations() * 0x200000);
}
BENCHMARK(BM_CaptureBase64Ram)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Base64Tool(benchmark::State& state)
{
    if (!store_up()) {
        state.SkipWithError("no machine");
        return;
    }
    // The tool gets a dump of the same RAM the captures encode, written before any timing starts.
    // Its byte count is the raw 2 MiB as well, so the two rates can be divided.
    const std::string file = g_dir + "/ram.bin";
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f || std::fwrite(memory_get_ram_ptr(), 1, 0x200000, f) != 0x200000) {
        if (f)
            std::fclose(f);
        state.SkipWithError("cannot write the RAM image");
        return;
    }
    std::fclose(f);
    bench_time_tool(state, "base64", file, 0x200000);
}
BENCHMARK(BM_Base64Tool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AutocompilePollMain(benchmark::State& state)
{
    // The array outlives every use here, since autocompile_reset runs before the function returns.
    const char* argv[] = {"true", nullptr};
    autocompile_configure_argv(argv, nullptr);
    for (auto _ : state)
        autocompile_poll_main();
    state.SetItemsProcessed(state.iterations());
    autocompile_reset();
}
// Without UseRealTime the item rate rests on CPU time, unlike those of the capture benchmarks.
BENCHMARK(BM_AutocompilePollMain);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    BenchRateReporter rep(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    // Turns calls per second into time per call: at 2000 calls per second a scale of 1e3 gives 0.5
    // ms and 1e6 gives 500 us. A printed 0 means that there was no rate, as for a benchmark that
    // was filtered out.
    auto per = [&](const char* name, double scale) {
        const double r = rep.items_per_s(name);
        return r > 0 ? scale / r : 0.0;
    };
    std::printf("capture snapshot, main thread: %.3f ms (goal <= 1 ms)\n", per("BM_CaptureSnapshotMainThread", 1e3));
    std::printf("full-RAM capture write: %.1f ms (goal <= 100 ms, off the main thread)\n",
                per("BM_CaptureWriteFullRam", 1e3));
    const double ours = rep.mb_per_s("BM_CaptureBase64Ram"), tool = rep.mb_per_s("BM_Base64Tool");
    if (ours > 0 && tool > 0)
        std::printf("capture Base64 of 2 MiB (whole write and commit): %.0f MB/s, base64 tool %.0f MB/s, ratio %.2f\n",
                    ours, tool, ours / tool);
    std::printf("autocompile_poll_main: %.3f us per frame (goal <= 50 us)\n", per("BM_AutocompilePollMain", 1e6));
    return 0;
}
