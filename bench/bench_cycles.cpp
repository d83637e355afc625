// Cost of the clock's per-instruction paths: the inline instruction step
// with the service deadline far away, and a charged RAM load; and emulated
// cycles per host second through the real devices, with the vblank running
// and while a due vblank is held back by the guest's exception handler.
//   emulated cycles per host second with the vblank held (goal >= 34 M/s)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "machine/cpu_state.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/psx_cycles.h"

namespace {

// Register-use masks of a few ordinary instructions (bit 0 included on
// purpose: it must be ignored).
constexpr uint32_t kMasks[8] = {
    (1u << 4) | (1u << 5), (1u << 2), (1u << 29) | (1u << 31), 0u,
    (1u << 8) | (1u << 9) | (1u << 10), 1u | (1u << 3), (1u << 16), (1u << 17) | (1u << 18),
};

void fresh_clock(CPUState* cpu)
{
    psx_cycles_reset_for_boot();
    psx_advance_cycles(0);
    // Every 64th step flushes the batch through the charge; keep that flush
    // from reaching the deadline so only the step itself is measured.
    psx_next_service_cycle = UINT64_MAX / 2;
    std::memset(cpu, 0, sizeof *cpu);
    cpu->pending_load_reg = PSX_NO_REG;
}

// Generated code's shape: straight-line steps, each with its own constant
// mask. Reported per step.
void BM_CycStep(benchmark::State& state)
{
    CPUState cpu;
    fresh_clock(&cpu);
    for (auto _ : state) {
        benchmark::DoNotOptimize(psx_cyc_step(&cpu, kMasks[0]));
        benchmark::DoNotOptimize(psx_cyc_step(&cpu, kMasks[1]));
        benchmark::DoNotOptimize(psx_cyc_step(&cpu, kMasks[2]));
        benchmark::DoNotOptimize(psx_cyc_step(&cpu, kMasks[3]));
        benchmark::DoNotOptimize(psx_cyc_step(&cpu, kMasks[4]));
        benchmark::DoNotOptimize(psx_cyc_step(&cpu, kMasks[5]));
        benchmark::DoNotOptimize(psx_cyc_step(&cpu, kMasks[6]));
        benchmark::DoNotOptimize(psx_cyc_step(&cpu, kMasks[7]));
    }
    state.SetItemsProcessed(state.iterations() * 8);
    state.counters["ns_per_step"] =
        benchmark::Counter((double)state.iterations() * 8, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CycStep);

// The interpreter's shape: one call site, the mask known only at run time.
void BM_CycStepRuntimeMask(benchmark::State& state)
{
    CPUState cpu;
    fresh_clock(&cpu);
    uint32_t i = 0;
    for (auto _ : state) {
        uint32_t r = psx_cyc_step(&cpu, kMasks[i++ & 7u]);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CycStepRuntimeMask);

// Steps interleaved with RAM loads, as in typical code: about every fourth
// instruction a load, whose latency later steps pay from their credit.
void BM_CycStepWithLoads(benchmark::State& state)
{
    CPUState cpu;
    fresh_clock(&cpu);
    uint32_t i = 0;
    for (auto _ : state) {
        if ((i & 3u) == 0) {
            uint32_t v = psx_cyc_load_word_slow(&cpu, 0x80010000u + ((i & 0xFFu) << 2), 8u + (i & 7u), 1u << 29);
            benchmark::DoNotOptimize(v);
        } else {
            uint32_t r = psx_cyc_step(&cpu, kMasks[i & 7u]);
            benchmark::DoNotOptimize(r);
        }
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CycStepWithLoads);

void BM_CycLoadWordRam(benchmark::State& state)
{
    CPUState cpu;
    fresh_clock(&cpu);
    uint32_t i = 0;
    for (auto _ : state) {
        uint32_t v = psx_cyc_load_word_slow(&cpu, 0x80010000u + ((i & 0xFFu) << 2), 8u + (i & 7u), 1u << 29);
        benchmark::DoNotOptimize(v);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CycLoadWordRam);

// Straight-line instruction steps against the real devices, 64 per
// iteration; with held = 1 a vblank is due while the handler runs, so the
// clock must watch for the end of the hold at every cycle.
void BM_EmulatedCycles(benchmark::State& state)
{
    const bool held = state.range(0) != 0;
    CPUState cpu;
    std::memset(&cpu, 0, sizeof cpu);
    cpu.pending_load_reg = PSX_NO_REG;
    psx_cycles_reset_for_boot();
    interrupts_init();
    if (held) {
        in_exception = 1;
        psx_advance_cycles(PSX_VBLANK_PERIOD_NTSC + 1);
    }
    const uint64_t start = psx_get_cycle_count();
    for (auto _ : state)
        for (int i = 0; i < 64; ++i)
            benchmark::DoNotOptimize(psx_cyc_step(&cpu, kMasks[i & 7]));
    const double cycles = (double)(psx_get_cycle_count() - start);
    state.counters["cycles/s"] = benchmark::Counter(cycles, benchmark::Counter::kIsRate);
    if (held && interrupts_cycles_to_vblank() != 0)
        state.SkipWithError("the vblank was not held");
    in_exception = 0;
}
BENCHMARK(BM_EmulatedCycles)->ArgName("vblank_held")->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
