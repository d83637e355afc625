// GPU command processor throughput: per-primitive overhead with the
// primitive census on (the default) and off, parameter words, and
// CPU-to-VRAM data.
//   ns per primitive with the default settings (goal <= 50 ns)
// The first two run against the software table with its drawing operations
// replaced by ones that draw nothing, so they measure the command processor
// itself; the upload writes VRAM through the real software table. The
// diagnostic rings (104 MiB of commands, 48 MiB of census) are taken at the
// first command; in a run a helper thread makes their pages resident ahead
// of the writes. This writer is far faster than any game, so the rings'
// first pass is made before timing: the figures are the steady
// per-command cost, not the host's page-fault cost.
#include <benchmark/benchmark.h>

#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_ws_present.h"
#include "platform/clock.h"
#include "platform/threads.h"

namespace {

template <typename Fn>
struct Nop;
template <typename... A>
struct Nop<void (*)(A...)> {
    static void call(A...) {}
};

const GrBackend* command_only_table()
{
    static GrBackend t = SW_BACKEND;
    t.name = "command-only";
    t.draw_flat_triangle = Nop<decltype(t.draw_flat_triangle)>::call;
    t.draw_gouraud_triangle = Nop<decltype(t.draw_gouraud_triangle)>::call;
    t.draw_textured_triangle = Nop<decltype(t.draw_textured_triangle)>::call;
    t.draw_shaded_textured_triangle = Nop<decltype(t.draw_shaded_textured_triangle)>::call;
    t.draw_flat_rect = Nop<decltype(t.draw_flat_rect)>::call;
    t.draw_textured_rect = Nop<decltype(t.draw_textured_rect)>::call;
    t.draw_textured_rect_scaled = Nop<decltype(t.draw_textured_rect_scaled)>::call;
    t.draw_line = Nop<decltype(t.draw_line)>::call;
    t.draw_shaded_line = Nop<decltype(t.draw_shaded_line)>::call;
    return &t;
}

void start_gpu(int census, bool draw = false)
{
    if (draw)
        gr_set_backend(GR_BACKEND_SOFTWARE);
    else
        gr_install_table(command_only_table(), GR_BACKEND_SOFTWARE);
    gpu_init();
    gpu_write_gp0(0xE3000000u);
    gpu_write_gp0(0xE4000000u | 511u << 10 | 1023u);
    gpu_ws_census_set(census);
    static bool settled = false;
    if (!settled) {
        settled = true;
        gpu_ws_census_set(1);
        for (uint32_t i = 0; i < WS_CENSUS_SIZE; i++) { // both rings once round
            gpu_write_gp0(0x200000F8u);
            gpu_write_gp0(0);
            gpu_write_gp0(0);
            gpu_write_gp0(0);
        }
        gpu_ws_census_set(census);
        for (int i = 0; i < 60000 && platform_prefault_busy(); i++)
            platform_sleep_ns(1000000);
    }
}

// One flat triangle per iteration: command overhead per primitive.
void BM_PrimitiveOverhead(benchmark::State& state)
{
    start_gpu((int)state.range(0));
    for (auto _ : state) {
        gpu_write_gp0(0x200000F8u);
        gpu_write_gp0(0x00100010u);
        gpu_write_gp0(0x00100040u);
        gpu_write_gp0(0x00400010u);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    state.SetLabel(state.range(0) ? "census on (default)" : "census off");
}
BENCHMARK(BM_PrimitiveOverhead)->Arg(1)->Arg(0);

// Shaded textured quads: 12 words each, 11 of them parameters.
void BM_Gp0ParameterWords(benchmark::State& state)
{
    start_gpu(0);
    const uint32_t quad[12] = {0x3C808080u, 0x00100010u, 0x00000000u, 0x00808080u, 0x00100020u, 0x00000010u,
                               0x00808080u, 0x00200010u, 0x00001000u, 0x00808080u, 0x00200020u, 0x00001010u};
    for (auto _ : state)
        for (uint32_t w : quad)
            gpu_write_gp0(w);
    state.SetItemsProcessed((int64_t)state.iterations() * 11);
}
BENCHMARK(BM_Gp0ParameterWords);

// A 256 x 256 CPU-to-VRAM upload per iteration, commit included.
void BM_CpuToVramWords(benchmark::State& state)
{
    start_gpu(0, true);
    constexpr uint32_t kWords = 256u * 256u / 2u;
    for (auto _ : state) {
        gpu_write_gp0(0xA0000000u);
        gpu_write_gp0(0x00000000u);
        gpu_write_gp0(0x01000100u);
        for (uint32_t i = 0; i < kWords; i++)
            gpu_write_gp0(i * 0x00010001u);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kWords);
}
BENCHMARK(BM_CpuToVramWords);

} // namespace

BENCHMARK_MAIN();
