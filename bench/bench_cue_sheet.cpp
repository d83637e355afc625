// A cue sheet of 99 FILEs, none of them present under its exact name, in a
// folder of KV_BENCH_CUE_ENTRIES other entries (default 100,000) against the
// same sheet in an empty folder, in one run: each missing name is looked
// for without regard to case, and the folder is listed once per sheet, not
// once per name. The same for the launcher's check of the disc (the disc
// path's resolution, the reader's open and the search for an image beside
// the sheet): one listing a check. Each run prints the listings it made.
// Beside them, a bare listing of the crowded folder (its names gathered,
// nothing else), the least a look for a name without regard to case can
// cost there: goal, the parse and the check within 2x of it.
// And a sheet whose 99 FILEs spell the folder 99 ways ("./Missing Track
// 01.bin", "././Missing Track 02.bin", ...) against the plain names, in the
// same crowded folder: one folder, one listing (goal: within 1.5x of the
// plain names).
// When each missing name listed and sorted the folder again, one parse in
// a folder of 100,000 entries took 22.5 s and the launcher's first frame
// with --disc on it 229.7 s; when each spelling of the folder was listed
// and indexed as a folder of its own, the 99-spelling sheet took 31.6 s a
// parse.
//
// The folders are made below TMPDIR.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "disc/cue_sheet.h"
#include "disc/disc_identity.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace {

constexpr int kFiles = 99;

struct Figures {
    double seconds = 0;      // mean of a run
    uint64_t listings = 0;   // folder listings a run made
};
Figures g_parse[2], g_check[2];  // empty, crowded
Figures g_spelled[2];            // the 99-spelling sheet: empty, crowded
double g_listing = 0;            // mean seconds of a bare listing of the crowded folder

// The folder with its sheets, made once: game.cue naming "Missing Track
// NN.bin" for NN = 1..99, and spelled.cue naming the same behind NN times
// "./", beside `entries` empty files.
std::string folder(bool crowded)
{
    static std::string dirs[2];
    std::string& dir = dirs[crowded];
    if (!dir.empty())
        return dir;
    dir = bench_make_temp_dir(crowded ? "cue_crowded" : "cue_empty");
    if (dir.empty())
        return dir;
    for (const bool spelled : {false, true}) {
        std::string cue;
        for (int t = 1; t <= kFiles; ++t) {
            std::string folder_spelt;
            for (int k = 0; spelled && k < t; ++k)
                folder_spelt += "./";
            char line[128];
            std::snprintf(line, sizeof line, "Missing Track %02d.bin\" BINARY\n  TRACK %02d MODE2/2352\n"
                          "    INDEX 01 00:00:00\n", t, t);
            cue += "FILE \"" + folder_spelt + line;
        }
        const std::string sheet = dir + (spelled ? "/spelled.cue" : "/game.cue");
        if (platform_write_file_atomic_unsynced(sheet.c_str(), cue.data(), cue.size()) != 0) {
            dir.clear();
            return dir;
        }
    }
    const int64_t entries = crowded ? platform_env_int("KV_BENCH_CUE_ENTRIES", 100000) : 0;
    for (int64_t i = 0; i < entries; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/entry%07lld.dat", (long long)i);
        const std::string path = dir + name;
        if (platform_write_file_atomic_unsynced(path.c_str(), "", 0) != 0) {
            dir.clear();
            return dir;
        }
    }
    return dir;
}

template <typename Run>
void measure(benchmark::State& state, bool crowded, Figures& out, Run run, const char* sheet = "game.cue")
{
    const std::string dir = folder(crowded);
    if (dir.empty()) {
        state.SkipWithError("the folder could not be made");
        return;
    }
    const std::string cue = dir + "/" + sheet;
    double total = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const uint64_t listed = KestrovanV4::disc_folder_listings();
        const auto t0 = std::chrono::steady_clock::now();
        if (!run(cue)) {
            state.SkipWithError("the sheet did not read as made");
            return;
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        out.listings = KestrovanV4::disc_folder_listings() - listed;
        ++runs;
    }
    out.seconds = runs ? total / (double)runs : 0;
    state.counters["listings"] = (double)out.listings;
}

void BM_CueParse(benchmark::State& state, bool crowded)
{
    measure(state, crowded, g_parse[crowded], [](const std::string& cue) {
        const KestrovanV4::CueSheet s = KestrovanV4::parse_cue_sheet(cue);
        return s.ok && s.files.size() == (size_t)kFiles && !s.files.back().exists;
    });
}

void BM_CueParseSpelled(benchmark::State& state, bool crowded)
{
    measure(
        state, crowded, g_spelled[crowded],
        [](const std::string& cue) {
            const KestrovanV4::CueSheet s = KestrovanV4::parse_cue_sheet(cue);
            return s.ok && s.files.size() == (size_t)kFiles && !s.files.back().exists;
        },
        "spelled.cue");
}

void BM_DiscCheck(benchmark::State& state, bool crowded)
{
    measure(state, crowded, g_check[crowded], [](const std::string& cue) {
        const KestrovanV4::DiscIdentity id = KestrovanV4::identify_disc(cue, "", 0, false, false, nullptr);
        return !id.readable && !id.error.empty();
    });
}

void BM_BareListing(benchmark::State& state)
{
    const std::string dir = folder(true);
    if (dir.empty()) {
        state.SkipWithError("the folder could not be made");
        return;
    }
    double total = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::string> names;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec))
            names.push_back(it->path().filename().string());
        benchmark::DoNotOptimize(names.data());
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++runs;
    }
    g_listing = runs ? total / (double)runs : 0;
}

void print(const char* what, const Figures* f)
{
    if (f[0].seconds > 0 && f[1].seconds > 0 && g_listing > 0)
        std::printf("%s, %d missing FILEs: empty folder %.3f ms (%llu listings), crowded folder %.3f ms "
                    "(%llu listings), ratio %.1f; %.2f bare listings of the crowded folder (%.3f ms; goal <= 2)\n",
                    what, kFiles, f[0].seconds * 1e3, (unsigned long long)f[0].listings, f[1].seconds * 1e3,
                    (unsigned long long)f[1].listings, f[1].seconds / f[0].seconds, f[1].seconds / g_listing,
                    g_listing * 1e3);
}

} // namespace

BENCHMARK(BM_BareListing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CueParse, empty_folder, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CueParse, crowded_folder, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CueParseSpelled, empty_folder, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CueParseSpelled, crowded_folder, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DiscCheck, empty_folder, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DiscCheck, crowded_folder, true)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print("cue sheet parse", g_parse);
    print("disc check of the sheet", g_check);
    print("cue sheet parse, the folder spelt 99 ways", g_spelled);
    if (g_spelled[1].seconds > 0 && g_parse[1].seconds > 0)
        std::printf("cue sheet parse in the crowded folder, the folder spelt 99 ways against plain names: %.3f ms "
                    "(%llu listings) against %.3f ms (%llu listings), ratio %.2f (goal <= 1.5)\n",
                    g_spelled[1].seconds * 1e3, (unsigned long long)g_spelled[1].listings,
                    g_parse[1].seconds * 1e3, (unsigned long long)g_parse[1].listings,
                    g_spelled[1].seconds / g_parse[1].seconds);
    return 0;
}
