// Start-up with a 64 GiB file named as the disc in settings.toml (a sparse
// file: refusing it must read none of it) beside start-up with a small
// disc, in the same run: a child process runs the runtime headless with
// the fake code backend to its end each time. The refusal should cost
// nothing, so the ratio of the two is about 1 (before the size bound the
// 64 GiB start hashed the whole file: minutes). The same for a game whose
// executable is looked up on the disc: a root directory that claims 1.73 GB
// of a 1.9 GB image beside an ordinary one (before the directory bound the
// claim was read whole, several times: about 10 s and 1.8 GB of memory).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disc_builder.h"
#include "fake_backend.h"
#include "bench_runtime_child.h"
#include "bench_support.h"
#include "platform/clock.h"
#include "test_files.h"

extern char** environ;

namespace {

std::string g_self;
std::string g_root;
double g_small_ms = 0;
double g_huge_ms = 0;
double g_root_ms = 0;
double g_wide_root_ms = 0;

int child_main(const char* dir)
{
    fake_backend_install();
    return bench_runtime_main_headless(dir);
}

// A folder with the BIOS and settings.toml naming a disc of size bytes.
std::string make_folder(const char* name, uint64_t size)
{
    const std::string dir = g_root + "/" + name;
    kvtest::make_dirs(dir);
    if (fake_bios_write_file((dir + "/scph1001.bin").c_str(), 2) != 0)
        std::abort();
    kvtest::write_sparse_disc(dir + "/disc.bin", size);
    kvtest::write_text(dir + "/settings.toml", "[disc]\npath = \"" + dir + "/disc.bin\"\n");
    return dir;
}

// A folder with the BIOS, a game description whose executable is not
// beside it (so start-up looks for it on the disc) and settings.toml naming
// a 2048-byte-sector image of 1.9 GB (a hole past its first sectors) whose
// root directory claims root_length bytes.
std::string make_game_folder(const char* name, uint32_t root_length)
{
    const std::string dir = g_root + "/" + name;
    kvtest::make_dirs(dir);
    if (fake_bios_write_file((dir + "/scph1001.bin").c_str(), 2) != 0)
        std::abort();
    kvtest::write_text(dir + "/game.toml", "[game]\nname = \"Cairn\"\nexe = \"main.exe\"\n"
                                           "load_address = \"80010000\"\nentry_pc = \"80010000\"\n"
                                           "text_size = \"1000\"\nstack_base = \"801FFF00\"\n"
                                           "[recompiler]\nseeds = \"seeds.json\"\n");
    const std::string disc = dir + "/disc.iso";
    kvtest::write_bytes(disc, kvtest::user_data_image_with_pvd(32, "ROOT", 18, root_length));
    if (truncate(disc.c_str(), (off_t)927000 * 2048) != 0)
        std::abort();
    kvtest::write_text(dir + "/settings.toml", "[disc]\npath = \"" + disc + "\"\n");
    return dir;
}

double run_child_ms(const std::string& dir)
{
    std::string a0 = g_self, a1 = "--disc-size-child", a2 = dir;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    const uint64_t t0 = platform_monotonic_ns();
    pid_t pid = 0;
    if (posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return (double)(platform_monotonic_ns() - t0) / 1e6;
}

void run_in(benchmark::State& state, const std::string& dir, double* mean_ms)
{
    double total = 0;
    int n = 0;
    for (auto _ : state) {
        const double ms = run_child_ms(dir);
        if (ms < 0) {
            state.SkipWithError("the start-up child failed");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
        total += ms;
        ++n;
    }
    *mean_ms = n ? total / n : 0;
}

void run(benchmark::State& state, const char* name, uint64_t size, double* mean_ms)
{
    run_in(state, make_folder(name, size), mean_ms);
}

void BM_StartupSmallDisc(benchmark::State& state) { run(state, "small", 64 * 2352, &g_small_ms); }
void BM_StartupDiscOf64GiBRefused(benchmark::State& state) { run(state, "huge", 64ull << 30, &g_huge_ms); }

void BM_StartupGameOrdinaryRoot(benchmark::State& state)
{
    run_in(state, make_game_folder("root", 2048), &g_root_ms);
}
void BM_StartupGameRootClaiming1_7GB(benchmark::State& state)
{
    run_in(state, make_game_folder("wide_root", 1730000000u), &g_wide_root_ms);
}

BENCHMARK(BM_StartupSmallDisc)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StartupDiscOf64GiBRefused)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StartupGameOrdinaryRoot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StartupGameRootClaiming1_7GB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--disc-size-child") == 0)
        return child_main(argv[2]);
    g_self = bench_self_path();
    if (g_self.empty())
        return 2;
    g_root = kvtest::make_temp_dir("bench_disc_size");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_small_ms > 0 && g_huge_ms > 0)
        std::printf("start-up to its end: small disc %.1f ms, 64 GiB disc refused %.1f ms, ratio %.2f\n", g_small_ms,
                    g_huge_ms, g_huge_ms / g_small_ms);
    if (g_root_ms > 0 && g_wide_root_ms > 0)
        std::printf("start-up of a game looked up on its disc: ordinary root %.1f ms, root claiming 1.73 GB %.1f ms, "
                    "ratio %.2f\n",
                    g_root_ms, g_wide_root_ms, g_wide_root_ms / g_root_ms);
    kvtest::remove_tree(g_root);
    return 0;
}
