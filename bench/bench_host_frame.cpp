// The host frame's own cost, and the software presentation of one frame.
// Goals: frame body (no pacer wait, no present) at most 0.3 ms; software
// presentation at scale 1 of a 320 x 240 frame at most 1.5 ms; the
// runtime performance diagnostics with every switch off at most 100 ns per
// frame. Presents go
// to SDL's dummy video driver (a software renderer), so the presentation
// figures include SDL's scaling into the window but no display driver.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "devices/spu.h"
#include "gpu/gpu.h"
#include "host/host_frame.h"
#include "host/module_settings.h"
#include "host/present_cadence.h"
#include "host/present_route.h"
#include "host/present_sw.h"
#include "host/runtime_perf.h"
#include "machine/psx_cycles.h"
#include "platform/message_box.h"
#include "platform/sdl_render.h"

namespace {

void display(uint32_t mode, int w, int h)
{
    gpu_init();
    gpu_write_gp1(0x08000000u | mode);
    gpu_write_gp1(0x06000000u | 0xC60u << 12 | 0x260u);
    gpu_write_gp1(0x07000000u | 256u << 10 | 16u);
    gpu_write_gp1(0x05000000u);
    gpu_write_gp1(0x03000000u);
    gpu_write_gp0(0xE3000000u);
    gpu_write_gp0(0xE4000000u | 511u << 10 | 1023u);
    gpu_write_gp0(0xE5000000u);
    // A busy picture: horizontal bands of different colours.
    for (int y = 0; y < h; y += 16) {
        gpu_write_gp0(0x60000000u | (uint32_t)(y * 2654435761u >> 8 & 0xFFFFFFu));
        gpu_write_gp0((uint32_t)y << 16);
        gpu_write_gp0(16u << 16 | (uint32_t)w);
    }
}

// One guest frame of host work headless: no events, no pacing, no present;
// the audio pump renders the frame's 735 SPU samples.
void BM_HostFrameBody(benchmark::State& state)
{
    g_headless = 1;
    spu_init();
    display(0x01, 320, 240);
    for (auto _ : state) {
        psx_cycle_count += 564480;
        benchmark::DoNotOptimize(sdl_vblank_present_body());
    }
    g_headless = 0;
}
BENCHMARK(BM_HostFrameBody)->Unit(benchmark::kMicrosecond);

// Everything the diagnostics add to a host frame with their switches off:
// the switch test, the timing hooks, the stack sample and the probe test.
void BM_DiagnosticsOffPerFrame(benchmark::State& state)
{
    unsetenv("PSX_RUNTIME_PERF_DIAG");
    runtime_perf_reset();
    uint64_t frame = 0;
    for (auto _ : state) {
        s_frame_count = ++frame;
        runtime_perf_frame_begin();
        runtime_perf_diag_tick();
        const uint64_t t0 = runtime_perf_now();
        runtime_perf_add_since(&g_runtime_perf.autocapture, t0);
        volatile char here = 0;
        stack_profile_sample(frame, (uintptr_t)&here);
        runtime_perf_frame_end();
        post_load_probe_on_vblank(0, 1);
    }
    state.SetLabel("ns per frame");
}
BENCHMARK(BM_DiagnosticsOffPerFrame)->Unit(benchmark::kNanosecond);

// Building the picture from VRAM and presenting it through the SDL 2D
// presenter at scale 1 into a 640 x 480 window.
void BM_SoftwarePresent(benchmark::State& state)
{
    const int w = (int)state.range(0), h = (int)state.range(1);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    if (!SDL_Init(SDL_INIT_VIDEO)) {
        state.SkipWithError("no SDL video");
        return;
    }
    sdl_window = SDL_CreateWindow("bench", 640, 480, 0);
    g_video_scale = 1;
    g_video_aa = false;
    g_ws_engaged = false;
    display(w == 640 ? 0x07u : 0x01u, w, h);
    if (ensure_sw_sdl_present() != 0) {
        state.SkipWithError("no SDL renderer");
        return;
    }
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    for (auto _ : state) {
        PresentDecision d = present_decide(&info);
        PresentImage img;
        present_build_cpu_image(&info, &d, &img);
        present_sw_image(sdl_pixel_buf, img.width, img.height, info.height, d.pillarbox, false);
    }
    state.SetItemsProcessed(state.iterations() * w * h);
    present_sw_shutdown();
    SDL_DestroyWindow(sdl_window);
    sdl_window = nullptr;
    SDL_Quit();
}
BENCHMARK(BM_SoftwarePresent)->Args({320, 240})->Args({640, 480})->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
