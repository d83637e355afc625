// Cost of guest loads and stores through the CPU context's function
// pointers, the way generated code calls them, with every hook off.
#include <benchmark/benchmark.h>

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
        ready = true;
    }
    return &cpu;
}

// Walk a 64 KiB window of RAM so the address changes on every access.
constexpr uint32_t kWindow = 0xFFFCu;

void BM_RamLoadWord(benchmark::State& state)
{
    CPUState* cpu = bench_cpu();
    PsxReadFn volatile rd = cpu->read_word;
    PsxReadFn read = rd;
    uint32_t a = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(read(0x80010000u + a));
        a = (a + 4u) & kWindow;
    }
}
BENCHMARK(BM_RamLoadWord);

void BM_RamLoadByte(benchmark::State& state)
{
    CPUState* cpu = bench_cpu();
    PsxReadFn volatile rd = cpu->read_byte;
    PsxReadFn read = rd;
    uint32_t a = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(read(0x80010000u + a));
        a = (a + 1u) & kWindow;
    }
}
BENCHMARK(BM_RamLoadByte);

void BM_RamStoreWord(benchmark::State& state)
{
    CPUState* cpu = bench_cpu();
    PsxWriteFn volatile wr = cpu->write_word;
    PsxWriteFn write = wr;
    uint32_t a = 0;
    uint32_t v = 0x12345678u;
    for (auto _ : state) {
        write(0x80010000u + a, v);
        a = (a + 4u) & kWindow;
        v += 0x9E3779B9u;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RamStoreWord);

void BM_RamStoreByte(benchmark::State& state)
{
    CPUState* cpu = bench_cpu();
    PsxWriteFn volatile wr = cpu->write_byte;
    PsxWriteFn write = wr;
    uint32_t a = 0;
    uint32_t v = 0x12u;
    for (auto _ : state) {
        write(0x80010000u + a, v);
        a = (a + 1u) & kWindow;
        v += 7u;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RamStoreByte);

// I/O reads with idle devices: the interrupt status (which also ticks the
// SIO) and the GPU status.
void BM_IoReadIStat(benchmark::State& state)
{
    CPUState* cpu = bench_cpu();
    PsxReadFn volatile rd = cpu->read_word;
    PsxReadFn read = rd;
    uint32_t a = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(read(0x1F801070u + a));
        a ^= 4u; // I_STAT and I_MASK alternately
    }
}
BENCHMARK(BM_IoReadIStat);

void BM_IoReadGpuStat(benchmark::State& state)
{
    CPUState* cpu = bench_cpu();
    PsxReadFn volatile rd = cpu->read_word;
    PsxReadFn read = rd;
    uint32_t a = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(read(0x1F801810u + a));
        a ^= 4u; // GPUSTAT and GPUREAD alternately
    }
}
BENCHMARK(BM_IoReadGpuStat);

void BM_ScratchpadLoadWord(benchmark::State& state)
{
    CPUState* cpu = bench_cpu();
    PsxReadFn volatile rd = cpu->read_word;
    PsxReadFn read = rd;
    uint32_t a = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(read(0x1F800000u + a));
        a = (a + 4u) & 0x3FCu;
    }
}
BENCHMARK(BM_ScratchpadLoadWord);

} // namespace

BENCHMARK_MAIN();
