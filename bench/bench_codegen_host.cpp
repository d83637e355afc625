// The setup host: the launcher's readiness check with a healthy toolchain
// (goal: at most 1 s; it runs cmake and clang and links a small program),
// beside one bare health probe of the same pack; and 100,000 generator
// progress lines through the protocol handler (goal: at most 0.5 s),
// beside a plain scan of the same bytes for their line feeds.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "launcher/kestrovan_codegen_host.h"

namespace {

// The path must hold a slash, as the part before the last one is the folder made first. The
// temporary stream closes at the end of its statement, so the text is written out before the mode
// changes.
void write_text(const std::string& path, const std::string& text, bool exec = false)
{
    mkdir_p(path.substr(0, path.find_last_of('/')).c_str());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    if (exec)
        chmod(path.c_str(), 0755);
}

std::string g_base;

// A project and a wrapper pack around the system's tools in the cache's
// "latest".
void make_project()
{
    // A set g_base marks the tree as made: two benchmarks share it, and the library may call each
    // function several times to settle its iteration count.
    if (!g_base.empty())
        return;
    g_base = bench_make_temp_dir("cg");
    if (g_base.empty())
        std::abort();
    const std::string root = g_base + "/proj";
    write_text(root + "/game.toml", "[game]\n");
    write_text(root + "/kestrovan/kestrovan_cli.py", "import sys\n", true);
    write_text(root + "/generated/PSX.EXE_dispatch.c", "\n");
    write_text(root + "/kestrovan/generated/OpenBIOS_dispatch.c", "\n");
    mkdir_p((root + "/build-release").c_str());
    const std::string pack = g_base + "/cache/1.0.14";
    // In each wrapper exec puts the tool in the shell's place, and the quoted "$@" hands on every
    // argument whole, spaces included. The real tools must be in /usr/bin.
    write_text(pack + "/bin/cmake", "#!/bin/sh\nexec /usr/bin/cmake \"$@\"\n", true);
    write_text(pack + "/bin/clang", "#!/bin/sh\nexec /usr/bin/clang \"$@\"\n", true);
    write_text(pack + "/bin/ld.lld", "#!/bin/sh\nexec /usr/bin/ld.lld \"$@\"\n", true);
    write_text(pack + "/tovrand-toolchain.json", "{\"version\":\"1.0.14\"}\n");
    if (symlink(pack.c_str(), (g_base + "/cache/latest").c_str()) != 0)
        std::abort();
    setenv("VALES_CAIRN_DUDEDO_PROJECT_ROOT", root.c_str(), 1);
    setenv("TOVRAND_TOOLCHAIN_CACHE", (g_base + "/cache").c_str(), 1);
    // HOME moves into the temporary folder too, and XDG_DATA_HOME goes, since by the XDG rules it
    // would take precedence over the default below HOME.
    setenv("HOME", g_base.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    DudedoLauncherCGameInfo gi;
    std::memset(&gi, 0, sizeof gi);
    kestrovan_codegen_host_apply(&gi, &kCodegenConfig);
}

void BM_ReadinessHealthyPack(benchmark::State& state)
{
    make_project();
    for (auto _ : state) {
        if (host_toolchain_is_ready() != 1)
            state.SkipWithError("toolchain not ready");
    }
}

void BM_HealthProbeAlone(benchmark::State& state)
{
    make_project();
    const std::string bin = g_base + "/cache/1.0.14/bin";
    for (auto _ : state) {
        if (toolchain_bin_is_healthy(bin.c_str()) != 1)
            state.SkipWithError("probe failed");
    }
}

std::vector<std::string> progress_lines()
{
    std::vector<std::string> lines;
    lines.reserve(100000);
    for (int i = 0; i < 100000; i++) {
        char buf[256];
        switch (i % 4) {
        case 0:
            std::snprintf(buf, sizeof buf, "{\"event\":\"phase\",\"phase\":\"decode\",\"message\":\"Decoding %d\",\"pct\":%.4f}", i,
                          i / 100000.0);
            break;
        case 1:
            std::snprintf(buf, sizeof buf, "{\"event\":\"log\",\"message\":\"function %08X written\"}", 0x80010000u + i);
            break;
        case 2:
            std::snprintf(buf, sizeof buf, "plain compiler output line %d with some text", i);
            break;
        default:
            std::snprintf(buf, sizeof buf, "{\"event\":\"stats\",\"funcs\":%d,\"message\":\"ok\"}", i);
        }
        lines.emplace_back(buf);
    }
    return lines;
}

// Folds both arguments into a sum, so that what the handler passes on is used. user must point to
// a uint64_t. A call with 0.5 and a text starting with 'D' adds 2 + 68 = 70; a null or empty text
// adds 0 for its part.
void sink(void* user, float f, const char* text)
{
    *static_cast<uint64_t*>(user) += (uint64_t)(f * 4) + (text ? (uint64_t)text[0] : 0);
}

void BM_ProgressLines100k(benchmark::State& state)
{
    const std::vector<std::string> lines = progress_lines();
    uint64_t seen = 0;
    for (auto _ : state) {
        // The tail starts zeroed in each pass, while seen runs on over all of them.
        CliTail tail{};
        for (const std::string& l : lines) {
            handle_progress_line(l.c_str(), sink, &seen);
            cli_tail_note(&tail, l.c_str());
        }
        benchmark::DoNotOptimize(tail.last_message[0]);
    }
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(state.iterations() * (int64_t)lines.size());
}

void BM_ScanLines100k(benchmark::State& state)
{
    const std::vector<std::string> lines = progress_lines();
    for (auto _ : state) {
        size_t n = 0;
        // strlen reads each line to its end; memchr stops at the first double quote, which is at
        // index 1 in the JSON lines, and runs through the whole of a plain one.
        for (const std::string& l : lines)
            n += std::strlen(l.c_str()) + (std::memchr(l.data(), '"', l.size()) != nullptr);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)lines.size());
}

} // namespace

// Wall time, because the tools run as child processes and their work would be missing from this
// process's own CPU time.
BENCHMARK(BM_ReadinessHealthyPack)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HealthProbeAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProgressLines100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanLines100k)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
