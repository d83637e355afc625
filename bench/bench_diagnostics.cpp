// The diagnostics' per-dispatch and per-store costs: the function-entry
// hook with nothing armed, with 32 targets none of which match, and with
// every dispatch recorded; and a RAM word store with the write-trace and
// parity notes disarmed beside the same store from a bus built without
// them (bench_memory and its peer bench_memory_no_parity, run from here).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_support.h"
#include "diagnostics/fntrace.h"
#include "diagnostics/traces.h"
#include "machine/cpu_state.h"
#include "machine/memory.h"

namespace {

CPUState* bench_cpu()
{
    static CPUState cpu;
    static bool ready = false;
    if (!ready) {
        cpu_state_reset(&cpu);
        memory_set_sr_ptr(&cpu.cop0[PSX_COP0_SR]);
        cpu.gpr[29] = 0x801FFF00u;
        cpu.gpr[31] = 0x80011000u;
        ready = true;
    }
    return &cpu;
}

// Dispatch targets walk a small set, as a game's calls do.
void run_dispatches(benchmark::State& state)
{
    CPUState* cpu = bench_cpu();
    uint32_t t = 0;
    for (auto _ : state) {
        fntrace_record(cpu, 0x80020000u + t);
        t = (t + 0x40u) & 0x3FFFu;
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

void BM_FntraceRecordIdle(benchmark::State& state)
{
    fntrace_init();
    run_dispatches(state);
}
BENCHMARK(BM_FntraceRecordIdle);

void BM_FntraceRecord32TargetsNoMatch(benchmark::State& state)
{
    fntrace_init();
    for (uint32_t i = 0; i < FNTRACE_MAX_ARMED; ++i)
        fntrace_arm(0x80F00000u + i * 4);
    run_dispatches(state);
    fntrace_arm_clear();
}
BENCHMARK(BM_FntraceRecord32TargetsNoMatch);

void BM_FntraceRecordAll(benchmark::State& state)
{
    fntrace_init();
    fntrace_arm(0xFFFFFFFFu);
    run_dispatches(state);
    fntrace_arm_clear();
}
BENCHMARK(BM_FntraceRecordAll);

// The same loop as bench_memory's BM_RamStoreWord, which the peer runs.
void BM_RamStoreWord(benchmark::State& state)
{
    CPUState* cpu = bench_cpu();
    parity_trace_arm(0);
    PsxWriteFn volatile wr = cpu->write_word;
    PsxWriteFn write = wr;
    uint32_t a = 0;
    uint32_t v = 0x12345678u;
    for (auto _ : state) {
        write(0x80010000u + a, v);
        a = (a + 4u) & 0xFFFCu;
        v += 0x9E3779B9u;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_RamStoreWord);

// The fastest ns per store of a bench_memory build (a program next to
// this one) over a few short repetitions, or 0 when it could not be run.
double program_store_ns(const std::string& self, const char* program)
{
    const std::string dir = self.substr(0, self.rfind('/') + 1);
    const std::string path = dir + program;
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string a0 = path, a1 = "--benchmark_filter=^BM_RamStoreWord$", a2 = "--benchmark_format=json",
                a3 = "--benchmark_repetitions=3", a4 = "--benchmark_min_time=0.1";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fds[0]);
    if (rc != 0)
        return 0;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
    if (!j.is_object() || !j.contains("benchmarks"))
        return 0;
    double best = 0;
    for (const auto& b : j["benchmarks"])
        if (b.value("run_type", "") == "iteration") {
            const double t = b.value("real_time", 0.0);
            if (t > 0 && (best == 0 || t < best))
                best = t;
        }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    BenchRateReporter rep(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                           : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();

    const double idle = rep.items_per_s("BM_FntraceRecordIdle");
    if (idle > 0)
        std::printf("[BENCH] fntrace_record, nothing armed: %.2f ns (goal <= 4 ns)\n", 1e9 / idle);
    const double ours = rep.items_per_s("BM_RamStoreWord");
    if (ours > 0) {
        // The same store loop built twice, with the notes (disarmed) and
        // without them, run in turns; the fastest of each side compares
        // best on a loaded machine.
        const std::string self = argc > 0 ? argv[0] : "";
        double with = 0, without = 0;
        for (int round = 0; round < 7; ++round) {
            const double a = program_store_ns(self, "bench_memory");
            const double b = program_store_ns(self, "bench_memory_no_parity");
            if (a > 0 && (with == 0 || a < with))
                with = a;
            if (b > 0 && (without == 0 || b < without))
                without = b;
        }
        std::printf("[BENCH] RAM word store here: write-trace and parity notes disarmed %.3f ns\n", 1e9 / ours);
        if (with > 0 && without > 0)
            std::printf("[BENCH] RAM word store (bench_memory, best of 7 turns): notes disarmed %.3f ns, compiled out "
                        "%.3f ns, ratio %.3f (goal <= 1.01)\n",
                        with, without, with / without);
        else
            std::printf("[BENCH] RAM word store: bench_memory or bench_memory_no_parity not run\n");
    }
    return 0;
}
