// The headless fake game's whole frame: guest code building an ordering
// table, DMA to the GPU, software rasterizing, the vblank interrupt and
// the conversion of the display to host pixels.
//   emulated frames per host second (goal >= 300, five times real time)
#include <benchmark/benchmark.h>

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

} // namespace

BENCHMARK_MAIN();
