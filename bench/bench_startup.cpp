// Time from process start to the first guest instruction: a child process
// runs the runtime headless with the fake code backend linked and notes the
// monotonic clock when the scheduler first dispatches into the backend.
// The clock is system-wide, so the parent compares it with the moment it
// started the child. Goal: 50 ms or less.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_backend.h"
#include "bench_runtime_child.h"
#include "bench_support.h"
#include "platform/clock.h"

// The executable plays both roles: main runs the benchmark, and each iteration spawns the same
// binary with --startup-child, which sends it into child_main instead. The child puts a timing
// wrapper around the backend's dispatch and passes its clock reading back through a stamp file,
// which the parent reads once the child has exited. main has to set g_self and g_dir and write the
// BIOS image before the benchmark runs.
extern char** environ;

namespace {

std::string g_self;
std::string g_dir;

PsxBiosBackend s_timed;
const PsxBiosBackend* s_registry[1];
PsxDispatchFn s_inner = nullptr;
const char* s_stamp_path = nullptr;
bool s_stamped = false;

void timed_dispatch(CPUState* cpu, uint32_t pc)
{
    if (!s_stamped) {
        s_stamped = true;
        // Read before the file is opened, so writing the stamp adds nothing to the result.
        const uint64_t now = platform_monotonic_ns();
        if (FILE* f = std::fopen(s_stamp_path, "w")) {
            std::fprintf(f, "%llu\n", (unsigned long long)now);
            std::fclose(f);
        }
    }
    s_inner(cpu, pc);
}

int child_main(const char* dir, const char* stamp)
{
    fake_backend_install();
    s_timed = *fake_backend_retail();
    // Saved before the next line replaces it; otherwise timed_dispatch would call itself without
    // end.
    s_inner = s_timed.dispatch;
    s_timed.dispatch = timed_dispatch;
    s_registry[0] = &s_timed;
    psx_bios_registry_install(s_registry, 1);
    s_stamp_path = stamp;
    return bench_runtime_main_headless(dir);
}

void BM_StartupToFirstGuestInstruction(benchmark::State& state)
{
    const std::string stamp = g_dir + "/first_dispatch";
    for (auto _ : state) {
        // A stamp left by the previous iteration could pass for this one's if the child stopped
        // before its first dispatch.
        std::remove(stamp.c_str());
        std::string a0 = g_self, a1 = "--startup-child", a2 = g_dir, a3 = stamp;
        char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
        const uint64_t t0 = platform_monotonic_ns();
        pid_t pid = 0;
        if (posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot start the child");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        unsigned long long t1 = 0;
        FILE* f = std::fopen(stamp.c_str(), "r");
        const bool ok = f && std::fscanf(f, "%llu", &t1) == 1;
        if (f)
            std::fclose(f);
        if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the child did not reach the first guest instruction");
            return;
        }
        // Manual time leaves out the child's run after the stamp: 35,000,000 ns between the
        // readings is recorded as 0.035 s, shown as 35 ms.
        state.SetIterationTime((double)(t1 - t0) / 1e9);
    }
}
BENCHMARK(BM_StartupToFirstGuestInstruction)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    // Checked before the benchmark library starts, so a child never runs the benchmark and spawns
    // children of its own.
    if (argc == 4 && std::strcmp(argv[1], "--startup-child") == 0)
        return child_main(argv[2], argv[3]);
    g_self = bench_self_path();
    if (g_self.empty())
        return 2;
    g_dir = bench_make_temp_dir("startup");
    if (g_dir.empty())
        return 2;
    if (fake_bios_write_file((g_dir + "/scph1001.bin").c_str(), 2) != 0)
        return 2;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const std::string cmd_files[] = {"/scph1001.bin", "/first_dispatch", "/card1.mcd", "/card2.mcd",
                                     "/psx_cps_exit_trace.json", "/writable-state.log"};
    for (const std::string& f : cmd_files)
        std::remove((g_dir + f).c_str());
    // rmdir removes only an empty directory, so a file not listed above would leave it behind.
    rmdir(g_dir.c_str());
    return 0;
}
