// The headless fake game's whole frame: guest code building an ordering
// table, DMA to the GPU, software rasterizing, the vblank interrupt and
// the conversion of the display to host pixels.
//   emulated frames per host second (goal >= 300, five times real time;
//   without idle skip goal >= 1,500)
// and the resident memory after a minute of emulated time (3,600 frames).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fake_game.h"
#include "machine/idle_skip.h"

namespace {

void BM_FakeGameFrame(benchmark::State& state)
{
    CPUState cpu;
    if (fake_game_start(&cpu) != 0) {
        state.SkipWithError("machine start failed");
        return;
    }
    g_idle_skip_enabled = (int32_t)state.range(0);
    std::vector<uint32_t> pixels((size_t)FG_WIDTH * FG_HEIGHT);
    for (auto _ : state) {
        fake_game_run_frames(&cpu, 1);
        fake_game_present(pixels.data());
        benchmark::DoNotOptimize(pixels.data());
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_FakeGameFrame)->ArgName("idle_skip")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident and peak resident memory of this process, in MiB.
double status_mib(const char* key)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1.0;
    char line[256];
    double kib = -1.0;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0 && line[n] == ':')
            kib = std::strtod(line + n + 1, nullptr);
    std::fclose(f);
    return kib < 0 ? kib : kib / 1024.0;
}

// One minute of the game, headless, with the runtime's defaults.
void BM_FakeGameMinuteResident(benchmark::State& state)
{
    CPUState cpu;
    if (fake_game_start(&cpu) != 0) {
        state.SkipWithError("machine start failed");
        return;
    }
    g_idle_skip_enabled = 1;
    std::vector<uint32_t> pixels((size_t)FG_WIDTH * FG_HEIGHT);
    for (auto _ : state) {
        for (int f = 0; f < 3600; ++f) {
            fake_game_run_frames(&cpu, 1);
            fake_game_present(pixels.data());
        }
    }
    state.counters["rss_MiB"] = status_mib("VmRSS");
    state.counters["peak_rss_MiB"] = status_mib("VmHWM");
}
BENCHMARK(BM_FakeGameMinuteResident)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
