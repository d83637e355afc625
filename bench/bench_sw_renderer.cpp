// Software rasterizer throughput. Pixel rates are items_per_second (one item
// = one covered pixel); the console itself fills about 33 Mpixel/s. The
// single-primitive figures run on the calling thread; the 3D frame runs on
// one thread and on the host's default pool of drawing threads, waiting at
// the end until the frame is drawn.
//   3D frame at scale 1 / 2 / 4, all cores (goals <= 3 / 8 / 16 ms)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "gpu/gpu_sw_renderer.h"

namespace {

std::vector<uint16_t> s_vram(1024 * 512);

// Textures at pages 12 to 15 (4-bit at 12, 8-bit at 13, direct from 14)
// and CLUTs on row 500, outside the 640 x 480 area the frame draws, as a
// game keeps them.
constexpr uint16_t kPage4 = 12, kPage8 = 13 | 1 << 7, kPage15 = 14 | 2 << 7;
constexpr uint16_t kClutY = 500;

void start(int scale, int workers = 0)
{
    sw_raster_set_workers(workers);
    sw_renderer_init(s_vram.data());
    sw_renderer_set_scale(scale);
    for (int y = 0; y < 256; y++)
        for (int x = 768; x < 1024; x++)
            s_vram[(size_t)y * 1024 + x] = (uint16_t)((x * 7 + y * 13) | 0x0101);
    for (int i = 0; i < 256; i++)
        s_vram[kClutY * 1024 + i] = (uint16_t)(0x4000 | i * 97 | (i & 1 ? 0x8000 : 0));
}

constexpr int kLeg = 128;
constexpr int64_t kTriPixels = (int64_t)kLeg * (kLeg + 1) / 2;

// Right triangles of one leg, walking across VRAM so caches see real traffic.
template <typename Draw>
void run_triangles(benchmark::State& state, Draw draw)
{
    int i = 0;
    for (auto _ : state) {
        const int x = (i * 37) % (640 - kLeg), y = (i * 23) % (480 - kLeg);
        draw(x, y);
        i++;
    }
    state.SetItemsProcessed(state.iterations() * kTriPixels);
}

void BM_FlatTriangle(benchmark::State& state)
{
    start(1);
    run_triangles(state, [](int x, int y) { sw_draw_flat_triangle(x, y, x + kLeg, y, x, y + kLeg, 0x1234); });
}
BENCHMARK(BM_FlatTriangle);

void BM_GouraudTriangle(benchmark::State& state)
{
    start(1);
    run_triangles(state, [](int x, int y) {
        sw_draw_gouraud_triangle(x, y, 0x001F, x + kLeg, y, 0x03E0, x, y + kLeg, 0x7C00);
    });
}
BENCHMARK(BM_GouraudTriangle);

void BM_TexturedClut4(benchmark::State& state)
{
    start(1);
    sw_set_color_modulation(128, 128, 128, 0);
    run_triangles(state, [](int x, int y) {
        sw_draw_textured_triangle(x, y, 0, 0, x + kLeg, y, 127, 0, x, y + kLeg, 0, 127, 0, kClutY, kPage4);
    });
}
BENCHMARK(BM_TexturedClut4);

void BM_TexturedClut8Modulated(benchmark::State& state)
{
    start(1);
    sw_set_color_modulation(200, 90, 128, 0);
    run_triangles(state, [](int x, int y) {
        sw_draw_textured_triangle(x, y, 0, 0, x + kLeg, y, 127, 0, x, y + kLeg, 0, 127, 0, kClutY, kPage8);
    });
}
BENCHMARK(BM_TexturedClut8Modulated);

void BM_SemiTransparentTextured(benchmark::State& state)
{
    start(1);
    sw_set_semi_transparency(1, 0);
    run_triangles(state, [](int x, int y) {
        sw_draw_shaded_textured_triangle(x, y, 0, 0, 0x808080, x + kLeg, y, 127, 0, 0x40C0FF, x, y + kLeg, 0, 127,
                                         0xFF8040, 0, kClutY, kPage4, 0);
    });
}
BENCHMARK(BM_SemiTransparentTextured);

void BM_BilinearTextured(benchmark::State& state)
{
    start(1);
    sw_set_texture_filter(1);
    run_triangles(state, [](int x, int y) {
        sw_draw_textured_triangle(x, y, 0, 0, x + kLeg, y, 63, 0, x, y + kLeg, 0, 63, 0, kClutY, kPage15);
    });
}
BENCHMARK(BM_BilinearTextured);

// Set-up cost: triangles covering one pixel each.
void BM_TriangleSetup(benchmark::State& state)
{
    start(1);
    int i = 0;
    for (auto _ : state) {
        const int x = i & 511, y = (i >> 9) & 255;
        sw_draw_textured_triangle(x, y, 0, 0, x + 1, y, 1, 0, x, y + 1, 0, 1, 0, kClutY, kPage4);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TriangleSetup);

void BM_Sprite16(benchmark::State& state)
{
    start(1);
    int i = 0;
    for (auto _ : state) {
        sw_draw_textured_rect((i * 17) % 600, (i * 11) % 460, 16, 16, (i * 16) & 255, 0, 0, kClutY, kPage4);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sprite16);

// A typical 3D frame: 3,000 mixed primitives covering about 400k pixels.
void draw_frame(void)
{
    uint32_t seed = 12345;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (int)((seed >> 8) % n);
    };
    sw_fill_rect(0, 0, 640, 480, 0);
    for (int k = 0; k < 3000; k++) {
        const int x = rnd(600), y = rnd(440), l = 12 + rnd(10);
        const int kind = k % 10;
        sw_set_semi_transparency(kind == 9, 0);
        if (kind < 5) {
            sw_draw_shaded_textured_triangle(x, y, 0, 0, 0x808080, x + l, y + rnd(4), l, 0, 0x6080A0, x + rnd(4),
                                             y + l, 0, l, 0xA08060, 0, kClutY, (k & 1) ? kPage8 : kPage4, 0);
        } else if (kind < 7) {
            sw_draw_textured_triangle(x, y, 0, 0, x + l, y, l, 0, x, y + l, 0, l, 0, kClutY, kPage8);
        } else if (kind == 7) {
            sw_draw_gouraud_triangle(x, y, 0x001F, x + l, y, 0x03E0, x, y + l, 0x7C00);
        } else if (kind == 8) {
            sw_draw_flat_triangle(x, y, x + l, y, x, y + l, 0x2345);
        } else {
            sw_draw_textured_rect(x, y, 16, 8, 0, 0, 0, kClutY, kPage4);
        }
    }
}

// threads 1: drawn on the calling thread; 0: the host's default pool.
void BM_Frame3D(benchmark::State& state)
{
    start((int)state.range(0), state.range(1) == 1 ? 0 : -1);
    for (auto _ : state) {
        draw_frame();
        sw_raster_sync();
    }
    state.counters["frames/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["workers"] = sw_raster_workers();
    sw_raster_set_workers(0);
}
BENCHMARK(BM_Frame3D)
    ->ArgNames({"scale", "threads"})
    ->ArgsProduct({{1, 2, 4}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RenderDisplay(benchmark::State& state)
{
    start(1);
    std::vector<uint32_t> out(640 * 480);
    for (auto _ : state)
        benchmark::DoNotOptimize(sw_render_display(out.data(), 640 * 4, 0, 0, 640, 480));
    state.SetItemsProcessed(state.iterations() * 640 * 480);
}
BENCHMARK(BM_RenderDisplay);

} // namespace

BENCHMARK_MAIN();
