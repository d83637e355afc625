// A whole read of a CHD whose hunk map chains (each hunk names the one
// before it) beside the same disc whose hunks all name hunk 0 directly, in
// one run: both hold one stored hunk, so both reads should cost the same
// (goal: chained within 1.5x of flat). A disc is read whole when a mod pins
// the image's hash and by the launcher's disc check. When each read
// followed the chain one step at a time, sector n cost n steps: 40,000
// hunks took 8.6 s against 0.6 s flat, and the full 870,000 about 45
// minutes.
//
// The CHDs are written by hand (chdman writes no chains) with
// KV_BENCH_CHD_MAP_HUNKS one-frame hunks (default 200,000), below TMPDIR.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "chd_builder.h"
#include "disc/chd_reader.h"
#include "disc/iso_reader.h"
#include "disc_builder.h"
#include "platform/env.h"

namespace {

std::string g_dir;
double g_seconds[2] = {0, 0};  // flat, chained: mean seconds of a whole read

// The disc: one stored hunk of one frame, then hunks that name it directly
// or each through the one before.
std::string write_disc(bool chained)
{
    if (g_dir.empty())
        g_dir = bench_make_temp_dir("chd_map");
    if (g_dir.empty())
        return std::string();
    const uint32_t hunks = (uint32_t)platform_env_int("KV_BENCH_CHD_MAP_HUNKS", 200000);
    kvtest::ChdImage image;
    image.frames_per_hunk = 1;
    kvtest::Bytes frame = kvtest::raw_data_sector(0, 2, kvtest::pattern_user_data(0).data());
    frame.resize(CHD_FRAME_BYTES, 0);
    image.stored.push_back(kvtest::chd_cdzs_hunk(frame));
    image.map.push_back(kvtest::chd_stored(0));
    for (uint32_t h = 1; h < hunks; ++h)
        image.map.push_back(kvtest::chd_self(chained ? h - 1 : 0));
    const std::string path = g_dir + (chained ? "/chained.chd" : "/flat.chd");
    kvtest::write_bytes(path, kvtest::chd_write(image));
    return path;
}

void BM_ChdWholeRead(benchmark::State& state, bool chained)
{
    const std::string path = write_disc(chained);
    PS1::ISOReader r;
    if (path.empty() || !r.Open(path)) {
        state.SkipWithError("the CHD could not be written or opened");
        return;
    }
    std::vector<uint8_t> buf(2352);
    const uint32_t count = r.GetSectorCount();
    double total = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (uint32_t lba = 0; lba < count; ++lba) {
            if (!r.ReadRawSector(lba, buf.data())) {
                state.SkipWithError("read failed");
                return;
            }
        }
        benchmark::DoNotOptimize(buf.data());
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++runs;
    }
    g_seconds[chained] = runs ? total / (double)runs : 0;
    state.counters["sectors"] = count;
    state.SetItemsProcessed(runs * count);
}

} // namespace

BENCHMARK_CAPTURE(BM_ChdWholeRead, flat, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ChdWholeRead, chained, true)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_seconds[0] > 0 && g_seconds[1] > 0)
        std::printf("whole read of a CHD map: flat %.1f ms, chained %.1f ms, ratio %.2f (goal <= 1.5)\n",
                    g_seconds[0] * 1e3, g_seconds[1] * 1e3, g_seconds[1] / g_seconds[0]);
    return 0;
}
