// The mod plan: resolving 10 and 200 packages of 25 writes and two 64 KiB
// overlays each (goals: at most 5 ms and 150 ms), fingerprinting a 700 MB
// disc image with sha256_file beside sha256sum on the same file (goal:
// ratio at least 0.8), and a commit with no package installed, which
// fingerprints the whole disc image.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "mods/mod_image_hash.h"
#include "mods/mod_resolution.h"
#include "mods/mod_runtime_start.h"

namespace fs = std::filesystem;
using namespace KestrovanV4;

namespace {

// Times plan resolution, whole-image hashing and a commit over scratch data that main builds once
// in a temporary folder. Before a benchmark runs, main fills the two package stores, writes the
// image, gives it a second name and checks that sha256_file and sha256sum agree on it. The
// benchmarks read those globals without building them, so that setup has to come first. The
// reporter that runs them also hands main the two hashing rates for the closing ratio, and the
// folder is deleted last.
const uint64_t kImageBytes = 700ull * 1000 * 1000;
const size_t kPayload = 64 * 1024;

fs::path g_root;
fs::path g_image;
fs::path g_image_link;
ModPackageManager g_small;
ModPackageManager g_large;

// Package i writes 25 words of its own and overlays two 64 KiB ranges of
// its own, so the plan is accepted and every rule runs over all of it.
void fill(ModPackageManager& m, int count)
{
    for (int i = 0; i < count; i++) {
        ModPackage p;
        p.id = "pkg" + std::to_string(i);
        p.version = "1.0.0";
        p.features.push_back({"main", "Main", "", "", "General", true});
        p.targets.push_back({"*", "", ""});
        for (int k = 0; k < 25; k++) {
            ModPatch w;
            w.feature = "main";
            w.target = ModPatchTarget::main_exe;
            // A package owns 0x100 bytes of addresses and its 25 words use the first 0x64, so no
            // two writes meet: package 199 starts at 0x8001C700 and its last word is at
            // 0x8001C760.
            w.offset = 0x80010000u + uint64_t(i) * 0x100 + uint64_t(k) * 4;
            w.expected = {0, 0, 0, 0};
            w.replace = {uint8_t(i), uint8_t(k), 1, 2};
            w.order = k;
            p.patches.push_back(w);
        }
        for (int j = 0; j < 2; j++) {
            const std::string bytes(kPayload, char('a' + (i * 2 + j) % 26));
            const fs::path file = g_root / "payloads" / (p.id + "-" + std::to_string(j) + ".bin");
            // The temporary stream closes at the end of the statement, which flushes the payload
            // to its file. Both stores use the same file names for their first ten packages; the
            // bytes depend on i and j alone, so the second fill rewrites them unchanged and the
            // overlays of g_small still describe them.
            std::ofstream(file, std::ios::binary) << bytes;
            ModOverlay o;
            o.feature = "main";
            o.target = ModPatchTarget::disc_user;
            // Overlays are numbered through the whole store to keep their ranges apart: package 3
            // with j = 1 is number 7 and starts at 7 * 65536 = 458752.
            o.offset = uint64_t(i * 2 + j) * kPayload;
            o.file = file;
            o.sha256 = fingerprint_text(bytes);
            o.payload_size = kPayload;
            o.order = j;
            p.overlays.push_back(o);
        }
        m.packages[p.id][p.version] = p;
    }
}

void BM_Resolve(benchmark::State& state)
{
    // An argument other than 10 selects the 200-package store.
    const ModPackageManager& m = state.range(0) == 10 ? g_small : g_large;
    const std::string disc(64, 'd');
    for (auto _ : state) {
        ModResolution r = m.resolve("vales-cairn", "", disc);
        if (!r.ok) {
            state.SkipWithError(r.errors.empty() ? "refused" : r.errors[0].c_str());
            break;
        }
        benchmark::DoNotOptimize(r.fingerprint);
    }
}
BENCHMARK(BM_Resolve)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_Sha256File_Kestrovan(benchmark::State& state)
{
    std::string fp;
    for (auto _ : state) {
        if (!sha256_file(g_image, fp)) {
            state.SkipWithError("sha256_file failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kImageBytes));
}
BENCHMARK(BM_Sha256File_Kestrovan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Sha256File_Sha256sum(benchmark::State& state)
{
    bench_time_tool(state, "sha256sum", g_image.string(), int64_t(kImageBytes));
}
BENCHMARK(BM_Sha256File_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Each commit names the other of two paths of the image, so each one
// fingerprints the whole disc as a first commit of a run does.
void BM_CommitNoPackages(benchmark::State& state)
{
    std::string error;
    if (!mod_runtime_initialize(g_root / "mods", "vales-cairn", 0x80010000, "", &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        if (!mod_runtime_commit(flip ? g_image : g_image_link, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
}
BENCHMARK(BM_CommitNoPackages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

bool write_image()
{
    std::FILE* f = std::fopen(g_image.c_str(), "wb");
    if (!f)
        return false;
    std::vector<uint8_t> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); i++)
        chunk[i] = uint8_t(i * 131 + (i >> 11));
    bool ok = true;
    for (uint64_t done = 0; ok && done < kImageBytes; done += chunk.size()) {
        chunk[0] = uint8_t(done >> 20);
        // 700,000,000 is no multiple of 1 MiB: after 667 full chunks the last write is 599,808
        // bytes.
        const size_t n = size_t(std::min<uint64_t>(chunk.size(), kImageBytes - done));
        ok = std::fwrite(chunk.data(), 1, n, f) == n;
    }
    // fclose stands first so that the file is closed even after a failed write; it can also report
    // an error for data that was still buffered.
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    g_root = bench_make_temp_dir("mod_plan");
    if (g_root.empty()) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    fs::create_directories(g_root / "payloads");
    fs::create_directories(g_root / "mods");
    fill(g_small, 10);
    fill(g_large, 200);
    g_image = g_root / "disc.iso";
    g_image_link = g_root / "disc-link.iso";
    int status = 0;
    std::string ours;
    std::error_code ec;
    // The first failure ends the chain. create_hard_link returns nothing, so the comma expression
    // calls it and then tests ec; a hard link gives the image a second path without another 700 MB
    // on disk.
    if (!write_image()) {
        std::fprintf(stderr, "cannot write the disc image\n");
        status = 1;
    } else if (fs::create_hard_link(g_image, g_image_link, ec), ec) {
        std::fprintf(stderr, "cannot link the disc image\n");
        status = 1;
    } else if (!sha256_file(g_image, ours) || ours != bench_tool_digest("sha256sum", g_image.string())) {
        std::fprintf(stderr, "sha256_file disagrees with sha256sum\n");
        status = 1;
    }
    if (status == 0) {
        BenchRateReporter rep(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                    : benchmark::ConsoleReporter::OO_Tabular);
        benchmark::RunSpecifiedBenchmarks(&rep);
        const double mine = rep.mb_per_s("BM_Sha256File_Kestrovan");
        const double theirs = rep.mb_per_s("BM_Sha256File_Sha256sum");
        if (mine > 0 && theirs > 0)
            std::printf("image fingerprint (700 MB): sha256_file %.0f MB/s, sha256sum %.0f MB/s, ratio %.2f\n", mine,
                        theirs, mine / theirs);
    }
    benchmark::Shutdown();
    // Reached after a failed setup as well as after a full run; the ec overload reports a failed
    // removal without throwing.
    fs::remove_all(g_root, ec);
    return status;
}
