// The OpenGL renderer on Mesa llvmpipe in an X server of its own: CPU cost
// of queueing a textured triangle (flushes excluded; goal <= 150 ns), a
// whole-VRAM upload flush, the per-frame work of a 3,000-primitive scene
// (goals: no read-backs, at most 100 draw calls), and that scene on OpenGL
// against the software rasterizer in the same run, as a ratio.
// Presentation: swaps per frame of a static screen (goal 0), the CPU time
// of the VRAM and CPU-image present paths without the swap at scale 1
// (goal <= 1 ms), and how late blended presents start and finish against
// their schedule on the real clock (goal p99 <= 1 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "host/present_cadence.h"
#include "platform/clock.h"
#include "platform/sdl_core.h"
#include "renderers/gl_internal.h"
#include "test_window.h"
#include "xvfb_server.h"

namespace {

constexpr int kQueued = 2700; // below the batch capacity of 2730 triangles

uint32_t xy(int32_t x, int32_t y) { return ((uint32_t)y & 0x7FFu) << 16 | ((uint32_t)x & 0x7FFu); }

void push_transfer(std::vector<uint32_t>& w, int x, int y, int width, int height, uint32_t seed)
{
    w.insert(w.end(), {0xA0000000u, xy(x, y), (uint32_t)height << 16 | (uint32_t)width});
    for (int i = 0; i < width * height / 2; i++) {
        seed = seed * 1664525u + 1013904223u;
        w.push_back(seed);
    }
}

// Textures and colour tables, uploaded once: a 4-bit page at x 640, an
// 8-bit page at x 768 (64 rows each), tables on rows 480 and 481; texels
// of the 8-bit table with bit 15 make the effects semi-transparent.
std::vector<uint32_t> scene_setup()
{
    std::vector<uint32_t> w = {0xE3000000u, 0xE4000000u | 239u << 10 | 319u, 0xE5000000u, 0xE6000000u};
    push_transfer(w, 640, 0, 64, 64, 1);
    push_transfer(w, 768, 0, 128, 64, 2);
    push_transfer(w, 0, 480, 16, 1, 3);
    push_transfer(w, 0, 481, 256, 1, 4);
    return w;
}

// One frame of 3,000 primitives in the order a game's ordering table
// would give them: a clear, background tiles, world geometry, untextured
// shading, more geometry, a few semi-transparent effects and lines, plus
// one small animated-texture upload.
std::vector<uint32_t> scene_frame()
{
    std::vector<uint32_t> w = {0xE3000000u, 0xE4000000u | 239u << 10 | 319u, 0xE5000000u, 0xE6000000u,
                               0xE2000000u, 0xE1000000u | 10u};
    push_transfer(w, 640, 64, 16, 16, 5);
    w.insert(w.end(), {0x02000000u, xy(0, 0), 240u << 16 | 320u});
    int prims = 1;
    const uint32_t clut4 = (480u << 6) << 16, clut8 = (481u << 6) << 16;
    const uint32_t page8 = (12u | 1u << 7) << 16, page8_semi = (12u | 1u << 7 | 1u << 5) << 16;
    for (int i = 0; i < 300; i++, prims++) // 16 x 16 tiles
        w.insert(w.end(), {0x65000000u, xy((i % 20) * 16, (i / 20) * 16), clut4 | (uint32_t)(i % 8) * 16, 0x00100010u});
    auto tex_tri = [&](int i, uint32_t cmd, uint32_t page) {
        const int x = (i * 37) % 280, y = (i * 23) % 200;
        w.insert(w.end(), {cmd | 0x808080u, xy(x, y), clut8 | 0x0000u, xy(x + 40, y + 5), page | 0x0030u, xy(x + 8, y + 36),
                           0x3008u});
    };
    for (int i = 0; i < 1200; i++, prims++)
        tex_tri(i, 0x24000000u, page8);
    for (int i = 0; i < 600; i++, prims++) {
        const int x = (i * 53) % 290, y = (i * 29) % 210;
        w.insert(w.end(), {0x30000000u | 0x4080C0u, xy(x, y), 0x00C0F0u, xy(x + 30, y), 0x00F0A0u, xy(x, y + 30)});
    }
    for (int i = 0; i < 865; i++, prims++)
        tex_tri(i + 7, 0x24000000u, page8);
    for (int i = 0; i < 24; i++, prims++)
        tex_tri(i * 3, 0x26000000u, page8_semi);
    for (int i = 0; i < 10; i++, prims++)
        w.insert(w.end(), {0x40000000u | 0xFFFFFFu, xy(i * 30, 0), xy(319 - i * 30, 239)});
    (void)prims; // 3,000
    return w;
}

const std::vector<uint32_t>& setup_words()
{
    static const std::vector<uint32_t> w = scene_setup();
    return w;
}

const std::vector<uint32_t>& frame_words()
{
    static const std::vector<uint32_t> w = scene_frame();
    return w;
}

void play(const std::vector<uint32_t>& words)
{
    for (uint32_t v : words)
        gpu_write_gp0(v);
}

void use_opengl() { gr_install_table(&GL_BACKEND, GR_BACKEND_OPENGL); }
void use_software() { gr_install_table(&SW_BACKEND, GR_BACKEND_SOFTWARE); }

// The end of a frame as a present sees it: everything queued drawn, and
// the GPU finished with it.
void gl_frame_end()
{
    gl_renderer_flush_cpu_uploads();
    glr::p_glFinish();
}

void BM_QueueTexturedTriangle(benchmark::State& state)
{
    use_opengl();
    play(setup_words());
    gl_frame_end();
    for (auto _ : state) {
        // Small triangles: the queueing cost does not depend on the size,
        // and the excluded flush stays short.
        for (int i = 0; i < kQueued; i++) {
            const int x = (i * 37) % 280, y = (i * 23) % 200;
            gr_draw_textured_triangle(x, y, 0, 0, x + 4, y + 1, 4, 0, x + 1, y + 4, 1, 4, 0, 481, 12 | 1 << 7);
        }
        state.PauseTiming();
        gl_frame_end();
        state.ResumeTiming();
    }
    state.counters["per_triangle"] =
        benchmark::Counter((double)state.iterations() * kQueued, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QueueTexturedTriangle)->Unit(benchmark::kMicrosecond);

void BM_WholeVramUploadFlush(benchmark::State& state)
{
    use_opengl();
    std::vector<uint16_t> px(1024 * 512);
    for (size_t i = 0; i < px.size(); i++)
        px[i] = (uint16_t)(i * 2654435761u >> 9);
    for (auto _ : state) {
        state.PauseTiming();
        gr_vram_transfer_in(0, 0, 1024, 512, px.data());
        state.ResumeTiming();
        gl_frame_end();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 1024 * 512 * 2);
}
BENCHMARK(BM_WholeVramUploadFlush)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SceneFrameOpenGl(benchmark::State& state)
{
    use_opengl();
    play(setup_words());
    gl_frame_end();
    GlRendererCounters c0;
    gl_renderer_counters(&c0);
    uint64_t b0[8];
    gl_renderer_batch_diag(b0);
    for (auto _ : state) {
        play(frame_words());
        gl_frame_end();
    }
    GlRendererCounters c1;
    gl_renderer_counters(&c1);
    uint64_t b1[8];
    gl_renderer_batch_diag(b1);
    const double n = (double)state.iterations();
    state.counters["draws"] = (double)(c1.draw_calls - c0.draw_calls) / n;
    state.counters["uploads"] = (double)(c1.upload_flushes - c0.upload_flushes) / n;
    state.counters["upload_rects"] = (double)(c1.upload_rects - c0.upload_rects) / n;
    state.counters["packs"] = (double)(c1.packs - c0.packs) / n;
    state.counters["readbacks"] = (double)(c1.readbacks - c0.readbacks) / n;
    state.counters["tex_flushes"] = (double)(b1[0] - b0[0]) / n;
    for (int r = 0; r < 7; r++)
        state.counters["reason" + std::to_string(r)] = (double)(b1[1 + r] - b0[1 + r]) / n;
}
BENCHMARK(BM_SceneFrameOpenGl)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both renderers in one loop, frame for frame, so machine load hits both.
void BM_SceneOpenGlVsSoftware(benchmark::State& state)
{
    using clock = std::chrono::steady_clock;
    use_software();
    play(setup_words());
    use_opengl();
    play(setup_words());
    gl_frame_end();
    double gl_s = 0, sw_s = 0;
    for (auto _ : state) {
        use_opengl();
        const auto t0 = clock::now();
        play(frame_words());
        gl_frame_end();
        const auto t1 = clock::now();
        use_software();
        play(frame_words());
        const auto t2 = clock::now();
        gl_s += std::chrono::duration<double>(t1 - t0).count();
        sw_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = (double)state.iterations();
    state.counters["opengl_ms"] = gl_s / n * 1e3;
    state.counters["software_ms"] = sw_s / n * 1e3;
    state.counters["opengl_over_software"] = sw_s > 0 ? gl_s / sw_s : 0;
    use_opengl();
}
BENCHMARK(BM_SceneOpenGlVsSoftware)->Unit(benchmark::kMillisecond)->UseRealTime();

// A game frame that changes nothing on screen: no drawing, one present.
void BM_StaticScreenSwapsPerFrame(benchmark::State& state)
{
    use_opengl();
    play(setup_words());
    play(frame_words());
    gl_renderer_invalidate_present();
    for (int i = 0; i < 9; i++) // the forced presents after the invalidation
        gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    gl_renderer_present_probe_reset();
    for (auto _ : state)
        gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    uint64_t skips = 0, swaps = 0;
    gl_renderer_present_probe_take(&skips, &swaps, nullptr, nullptr);
    const double n = (double)state.iterations();
    state.counters["swaps_per_frame"] = (double)swaps / n;
    state.counters["skips_per_frame"] = (double)skips / n;
}
BENCHMARK(BM_StaticScreenSwapsPerFrame)->Unit(benchmark::kMicrosecond);

void no_swap(SDL_Window*) {}

// Main-thread CPU time of one present (picture, held-frame copy, overlays)
// with the swap left out; the GPU's own work is finished outside the timing.
void BM_PresentPathWithoutSwap(benchmark::State& state)
{
    use_opengl();
    play(setup_words());
    play(frame_words());
    gl_frame_end();
    const bool cpu_image = state.range(0) == 1;
    std::vector<uint32_t> image((size_t)320 * 240);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = 0xFF000000u | (uint32_t)(i * 2654435761u >> 8);
    gl_renderer_test_set_swap(no_swap);
    for (auto _ : state) {
        if (cpu_image) {
            gl_renderer_present(image.data(), 320, 240, 0, 1, 0);
        } else {
            gl_renderer_invalidate_present();
            gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
        }
        state.PauseTiming();
        glr::p_glFinish();
        state.ResumeTiming();
    }
    gl_renderer_test_set_swap(nullptr);
    state.SetLabel(cpu_image ? "cpu image 320x240" : "vram 320x240");
}
BENCHMARK(BM_PresentPathWithoutSwap)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

std::vector<double> g_start_late_ms, g_done_late_ms, g_present_ms;

void note_blend(uint64_t deadline, uint64_t started, uint64_t swapped)
{
    const double to_ms = 1000.0 / (double)SDL_GetPerformanceFrequency();
    g_start_late_ms.push_back(started > deadline ? (double)(started - deadline) * to_ms : 0.0);
    g_done_late_ms.push_back(swapped > deadline ? (double)(swapped - deadline) * to_ms : 0.0);
    g_present_ms.push_back((double)(swapped - started) * to_ms);
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[(size_t)((double)(v.size() - 1) * p)];
}

// Blended presents of a 30 frames/s game at 60 presents/s on the real clock
// (no vsync): each game frame captures once and presents twice.
void BM_BlendedPresentLateness(benchmark::State& state)
{
    use_opengl();
    play(setup_words());
    play(frame_words());
    gl_renderer_set_swap_interval(0);
    gl_renderer_set_interpolation(1, 60.0, 0.0, 30.0, 0);
    gl_renderer_set_interpolation_suspended(0);
    g_start_late_ms.clear();
    g_done_late_ms.clear();
    g_present_ms.clear();
    gl_renderer_test_on_blended_present(note_blend);
    int frame = 0;
    for (auto _ : state) {
        // A little drawing each frame, so every frame is captured anew.
        gpu_write_gp0(0x60000000u | (uint32_t)(frame++ * 40503u & 0xFFFFFFu));
        gpu_write_gp0(xy(frame % 300, 100));
        gpu_write_gp0(0x00080008u);
        gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    }
    gl_renderer_test_on_blended_present(nullptr);
    gl_renderer_set_interpolation(0, 60.0, 0.0, 0.0, 0);
    state.counters["presents"] = (double)g_start_late_ms.size();
    state.counters["start_late_p50_ms"] = percentile(g_start_late_ms, 0.50);
    state.counters["start_late_p99_ms"] = percentile(g_start_late_ms, 0.99);
    state.counters["done_late_p99_ms"] = percentile(g_done_late_ms, 0.99);
    state.counters["done_late_max_ms"] = percentile(g_done_late_ms, 1.0);
    state.counters["present_p50_ms"] = percentile(g_present_ms, 0.50);
}
BENCHMARK(BM_BlendedPresentLateness)->Iterations(90)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer on the same machine right after: the operating system's own
// wake-up lateness for the same 60 Hz deadlines, sleeping on an absolute
// deadline with no drawing at all. Blended presents cannot start earlier
// than the system wakes a sleeping thread.
void BM_SleepUntilPeer(benchmark::State& state)
{
    std::vector<double> late;
    uint64_t deadline = platform_monotonic_ns();
    for (auto _ : state) {
        for (int i = 0; i < 2; i++) {
            deadline += 16666667u;
            platform_sleep_until_ns(deadline);
            const uint64_t now = platform_monotonic_ns();
            late.push_back(now > deadline ? (double)(now - deadline) / 1e6 : 0.0);
        }
    }
    state.counters["wakes"] = (double)late.size();
    state.counters["late_p50_ms"] = percentile(late, 0.50);
    state.counters["late_p99_ms"] = percentile(late, 0.99);
}
BENCHMARK(BM_SleepUntilPeer)->Iterations(90)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    kvtest::XvfbServer server;
    const std::string why = server.start();
    if (!why.empty()) {
        std::fprintf(stderr, "bench_gl_renderer: %s\n", why.c_str());
        return 1;
    }
    std::string err;
    // 640 x 480: a 320 x 240 display at twice its size.
    SDL_Window* win = kvtest::open_test_window(true, 640, 480, &err);
    if (!win) {
        std::fprintf(stderr, "bench_gl_renderer: %s\n", err.c_str());
        return 1;
    }
    gr_set_backend(GR_BACKEND_OPENGL);
    gpu_init();
    gr_set_scale(1);
    if (!gl_renderer_init_context(win)) {
        std::fprintf(stderr, "bench_gl_renderer: no OpenGL pipeline\n");
        kvtest::close_test_window(win);
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gl_renderer_shutdown();
    kvtest::close_test_window(win);
    return 0;
}
