// DMA channel 2 linked-list walking and the device service while the vblank
// is held.
//   linked-list nodes per second with 3-word packets (goal >= 20 M/s): the
//   walker reading guest RAM through the bus, packets delivered to a sink
//   (BM_WalkerNodes3Words); the same list through the whole channel into
//   the GPU's command decoder and diagnostics is reported alongside
//   (BM_ChannelToGpuNodes3Words)
//   emulated cycles per host second with the vblank held, every cycle a
//   service walk (goal >= 34 M/s, real time)
#include <benchmark/benchmark.h>

#include "fake_game.h"
#include "machine/dma.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"

namespace {

constexpr uint32_t kList = 0x100000u;
constexpr uint32_t kNodes = 16384;

CPUState g_cpu;

// kNodes nodes of three one-word environment commands each.
void build_list()
{
    for (uint32_t i = 0; i < kNodes; ++i) {
        uint32_t a = kList + 16u * i;
        uint32_t next = i + 1 == kNodes ? 0xFFFFFFu : a + 16u;
        psx_write_word(a, 3u << 24 | next);
        psx_write_word(a + 4, 0xE1000000u);
        psx_write_word(a + 8, 0xE2000000u);
        psx_write_word(a + 12, 0xE6000000u);
    }
}

uint32_t g_sink;
uint32_t walker_resolve(void*, uint32_t a) { return psx_mod_gpu_dma_resolve_address(a); }
uint32_t walker_read(void*, uint32_t a) { return psx_read_word(a); }
void walker_emit(void*, uint32_t, uint32_t w) { g_sink += w; }
const GpuLlOps kSinkOps = {walker_resolve, walker_read, nullptr, walker_emit, nullptr};

void BM_WalkerNodes3Words(benchmark::State& state)
{
    if (fake_game_start(&g_cpu) != 0) {
        state.SkipWithError("machine start failed");
        return;
    }
    build_list();
    uint64_t nodes = 0;
    GpuLlWalker w;
    for (auto _ : state) {
        dma_gpu_ll_start(&w, kList, DMA_GPU_LL_NODE_LIMIT);
        while (w.active)
            dma_gpu_ll_advance(&w, dma_gpu_ll_cycles_to_event(&w), &kSinkOps, nullptr);
        nodes += w.nodes;
    }
    benchmark::DoNotOptimize(g_sink);
    state.SetItemsProcessed((int64_t)nodes);
}
BENCHMARK(BM_WalkerNodes3Words)->Unit(benchmark::kMillisecond);

void BM_ChannelToGpuNodes3Words(benchmark::State& state)
{
    if (fake_game_start(&g_cpu) != 0) {
        state.SkipWithError("machine start failed");
        return;
    }
    build_list();
    uint64_t nodes = 0;
    for (auto _ : state) {
        fake_game_dma_kick(&g_cpu, 2, 0x80000000u | kList, 0, 0x01000401u);
        for (;;) {
            uint32_t d = dma_cycles_to_internal_event();
            if (d == 0xFFFFFFFFu)
                break;
            dma_advance(d);
        }
        nodes += dma_get_gpu_walker()->nodes;
    }
    state.SetItemsProcessed((int64_t)nodes);
}
BENCHMARK(BM_ChannelToGpuNodes3Words)->Unit(benchmark::kMillisecond);

void BM_VblankHeldCycles(benchmark::State& state)
{
    if (fake_game_start(&g_cpu) != 0) {
        state.SkipWithError("machine start failed");
        return;
    }
    psx_write_word(0x1F801104u, 0x0058u); // a counter with a target running
    psx_write_word(0x1F801108u, 1000u);
    in_exception = 1; // the guest's handler runs: the vblank is held
    psx_advance_cycles(interrupts_cycles_to_vblank() + 10u);
    constexpr uint32_t kSteps = 100000;
    uint64_t cycles = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kSteps; ++i)
            psx_advance_cycles(1);
        cycles += kSteps;
    }
    in_exception = 0;
    state.SetItemsProcessed((int64_t)cycles);
}
BENCHMARK(BM_VblankHeldCycles)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
