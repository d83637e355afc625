// Widescreen engine costs: a cull hook that has to compute the margin, a
// site lookup over a full list of 64 sites, and the automatic UI prepass
// over an ordering table with 500 candidate quads.
// Goals: <= 5 ns per hook, <= 30 ns per lookup, <= 1 ms per prepass.
#include <benchmark/benchmark.h>

#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_cull.h"
#include "gpu/gpu_ws_present.h"
#include "machine/memory.h"

namespace {

void display_320()
{
    gr_set_backend(GR_BACKEND_SOFTWARE);
    gpu_init();
    gpu_write_gp1(0x08000001u);
    gpu_write_gp1(0x05000000u);
    gpu_write_gp1(0x06000000u | 3168u << 12 | 608u);
    gpu_write_gp1(0x07000000u | 256u << 10 | 16u);
    gpu_write_gp1(0x03000000u);
}

void wide(int32_t mode)
{
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, mode);
}

void BM_CullHookMarginComputed(benchmark::State& state)
{
    display_320();
    wide((int32_t)state.range(0));
    int32_t v = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(psx_ws_cull_slti(v, 320));
        v = (v + 7) & 511;
    }
    state.SetLabel(state.range(0) == 1 ? "squash" : "native wide");
}
BENCHMARK(BM_CullHookMarginComputed)->Arg(1)->Arg(2);

void BM_CullHookNothingConfigured(benchmark::State& state)
{
    display_320();
    int32_t v = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(psx_ws_cull_slti(v, 320));
        v = (v + 7) & 511;
    }
}
BENCHMARK(BM_CullHookNothingConfigured);

void BM_SiteLookup64(benchmark::State& state)
{
    uint32_t sites[64];
    for (uint32_t i = 0; i < 64; i++)
        sites[i] = 0x80010000u + 8 * i;
    gpu_ws_set_explicit_cull_sites(nullptr, 0, sites, 64, nullptr, 0);
    // The last entry and a miss: both scan the whole list.
    const uint32_t probes[2] = {0x00010000u + 8 * 63, 0x00020000u};
    uint32_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(psx_ws_is_cull_slti_site(probes[k & 1]));
        k++;
    }
}
BENCHMARK(BM_SiteLookup64);

void BM_UiPrepass500(benchmark::State& state)
{
    display_320();
    wide(1);
    gpu_ws_set_gte_game_mode(1); // normal grouping even with many elements
    gpu_ws_set_auto_ui_squash(1);
    const uint32_t start = 0x80100000u;
    uint32_t a = start;
    psx_write_word(a, 0u << 24 | ((a + 4) & 0xFFFFFFu)); // the empty slot that begins the frame
    a += 4;
    for (int i = 0; i < 500; i++) {
        const int32_t x = 4 + (i % 25) * 12, y = 8 + (i / 25) * 11;
        const uint32_t next = i == 499 ? 0xFFFFFFu : (a + 40) & 0xFFFFFFu;
        auto xy = [](int32_t px, int32_t py) { return (uint32_t)(py & 0x7FF) << 16 | (uint32_t)(px & 0x7FF); };
        const uint32_t w[10] = {9u << 24 | next,
                                0x2C808080u,
                                xy(x, y),
                                (0x100u + (uint32_t)(i % 7)) << 16,
                                xy(x + 8, y),
                                0x8u << 16,
                                xy(x, y + 8),
                                0,
                                xy(x + 8, y + 8),
                                0};
        for (int k = 0; k < 10; k++)
            psx_write_word(a + 4 * (uint32_t)k, w[k]);
        a += 40;
    }
    for (auto _ : state) {
        gpu_ws_prepass_linked_list(start);
        benchmark::DoNotOptimize(gpu_ws_prepass_count());
    }
    state.counters["kept"] = (double)gpu_ws_prepass_count();
}
BENCHMARK(BM_UiPrepass500)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
