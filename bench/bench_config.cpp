// Loading the complete fixture game.toml (goal: at most 2 ms per load), and
// the overlay configuration hash over the loaded record.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "config/game_config.h"
#include "config/overlay_config_hash.h"

namespace {

// The fixture sits in the source tree next to this folder.
const std::filesystem::path kFixture =
    std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/data/config/full/game.toml";

void BM_LoadFullGameToml(benchmark::State& state)
{
    for (auto _ : state) {
        KestrovanV4::GameConfig cfg = KestrovanV4::load_game_config(kFixture);
        benchmark::DoNotOptimize(cfg);
    }
}
BENCHMARK(BM_LoadFullGameToml)->Unit(benchmark::kMillisecond);

void BM_OverlayConfigHash(benchmark::State& state)
{
    const KestrovanV4::GameConfig cfg = KestrovanV4::load_game_config(kFixture);
    for (auto _ : state)
        benchmark::DoNotOptimize(KestrovanV4::overlay_codegen_config_hash(cfg));
}
BENCHMARK(BM_OverlayConfigHash)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    if (!std::filesystem::exists(kFixture)) {
        std::fprintf(stderr, "bench_config: fixture not found: %s\n", kFixture.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
