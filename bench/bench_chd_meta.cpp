// Opening a CHD of 99 tracks whose metadata chain holds many other items in
// front of the tracks, beside the same disc with few, in one run. The chain
// of KV_BENCH_CHD_META_ITEMS items (default 65,000: a file of a megabyte,
// 77 times the few's) is read once, so the open costs that megabyte's read
// and its items' sorting more, not a walk of it per track (goal: many
// within 20x of few). Each run also prints the file reads an open made.
// When each track lookup walked the chain from its start, 65,000 items made
// an open take 15 s against 0.01 s, some 6.5 million reads.
//
// The CHDs are written by hand (tests/support/chd_builder), below TMPDIR.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "chd_builder.h"
#include "disc/chd_disc.h"
#include "disc/chd_reader.h"
#include "disc_builder.h"
#include "platform/env.h"

namespace {

std::string g_dir;
double g_seconds[2] = {0, 0};  // few, many: mean seconds of an open
uint64_t g_reads[2] = {0, 0};  // few, many: file reads of an open

std::string write_disc(bool many)
{
    if (g_dir.empty())
        g_dir = bench_make_temp_dir("chd_meta");
    if (g_dir.empty())
        return std::string();
    kvtest::ChdImage image;
    image.frames_per_hunk = 1;
    kvtest::Bytes frame = kvtest::raw_data_sector(0, 2, kvtest::pattern_user_data(0).data());
    frame.resize(CHD_FRAME_BYTES, 0);
    image.stored.push_back(kvtest::chd_cdzs_hunk(frame));
    std::vector<std::string> tracks;
    for (int t = 1; t <= 99; ++t) {
        image.map.push_back(t == 1 ? kvtest::chd_stored(0) : kvtest::chd_self(0));
        tracks.push_back(kvtest::chd_cht2(t, "MODE1_RAW", 1));
    }
    image.tracks = tracks;
    image.filler_items = many ? (uint32_t)platform_env_int("KV_BENCH_CHD_META_ITEMS", 65000) : 1;
    const std::string path = g_dir + (many ? "/many.chd" : "/few.chd");
    kvtest::write_bytes(path, kvtest::chd_write(image));
    return path;
}

void BM_ChdOpen(benchmark::State& state, bool many)
{
    const std::string path = write_disc(many);
    if (path.empty()) {
        state.SkipWithError("the CHD could not be written");
        return;
    }
    double total = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<PS1::CDTrack> tracks;
        PS1::CHDState* s = PS1::chd_state_open(path, tracks);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!s || tracks.size() != 99) {
            PS1::chd_state_free(s);
            state.SkipWithError("the CHD did not open with 99 tracks");
            return;
        }
        g_reads[many] = chd_file_reads(s->file);
        PS1::chd_state_free(s);
        ++runs;
    }
    g_seconds[many] = runs ? total / (double)runs : 0;
    state.counters["reads"] = (double)g_reads[many];
}

} // namespace

BENCHMARK_CAPTURE(BM_ChdOpen, few_items, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ChdOpen, many_items, true)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_seconds[0] > 0 && g_seconds[1] > 0)
        std::printf("CHD open, 99 tracks: few items %.2f ms (%llu reads), many items %.2f ms (%llu reads), "
                    "ratio %.2f (goal <= 20)\n",
                    g_seconds[0] * 1e3, (unsigned long long)g_reads[0], g_seconds[1] * 1e3,
                    (unsigned long long)g_reads[1], g_seconds[1] / g_seconds[0]);
    return 0;
}
