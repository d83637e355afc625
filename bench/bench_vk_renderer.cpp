// The Vulkan renderer on Mesa lavapipe in an X server of its own (no
// validation layer): per frame of a transfer, fill and copy scene in
// steady state the staging allocations (goal 0), queue waits (goal <= 2)
// and pipelines built after warm-up (goal 0); the time of a 64-rectangle
// upload flush and of a 1 MiB read-back.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "renderers/vk_internal.h"
#include "test_window.h"
#include "vulkan_env.h"
#include "xvfb_server.h"

namespace {

using clock_type = std::chrono::steady_clock;

uint32_t xy(int32_t x, int32_t y) { return ((uint32_t)y & 0x7FFu) << 16 | ((uint32_t)x & 0x7FFu); }

void play(const std::vector<uint32_t>& words)
{
    for (uint32_t v : words)
        gpu_write_gp0(v);
}

void push_transfer(std::vector<uint32_t>& w, int x, int y, int width, int height, uint32_t seed)
{
    w.insert(w.end(), {0xA0000000u, xy(x, y), (uint32_t)height << 16 | (uint32_t)width});
    for (int i = 0; i < width * height / 2; i++) {
        seed = seed * 1664525u + 1013904223u;
        w.push_back(seed & 0x7FFF7FFFu);
    }
}

// A frame of VRAM traffic as a 2D game makes it: a clear, an animated
// texture upload, sprites and scroll tiles copied into the frame, the
// mask bit set for some of them.
std::vector<uint32_t> scene_frame()
{
    std::vector<uint32_t> w = {0xE3000000u, 0xE4000000u | 239u << 10 | 319u, 0xE5000000u, 0xE6000000u};
    w.insert(w.end(), {0x02000000u | 0x102030u, xy(0, 0), 240u << 16 | 320u});
    push_transfer(w, 640, 64, 32, 32, 7);
    for (int i = 0; i < 12; i++)
        w.insert(w.end(), {0x80000000u, xy(640 + (i % 4) * 16, (i / 4) * 16), xy((i * 53) % 280, (i * 31) % 200),
                           32u << 16 | 32u});
    w.insert(w.end(), {0xE6000001u, 0x80000000u, xy(640, 64), xy(200, 150), 32u << 16 | 32u, 0xE6000000u});
    return w;
}

// The end of a frame as a present sees it: everything queued recorded,
// submitted and finished.
void frame_end()
{
    vkr::flush_cpu_upload();
    vkr::flush_tex_batch();
    vkr::flush_geometry();
    vkr::vk_gpu_sync_internal();
}

void one_frame(const std::vector<uint32_t>& words)
{
    play(words);
    (void)gr_vram_read(10, 10); // the CPU looks at VRAM once
    frame_end();
}

VkRendererCounters counters()
{
    VkRendererCounters c;
    vk_renderer_counters(&c);
    return c;
}

void BM_SceneFrameSteadyState(benchmark::State& state)
{
    const std::vector<uint32_t> words = scene_frame();
    for (int i = 0; i < 4; i++)
        one_frame(words);
    const VkRendererCounters c0 = counters();
    uint64_t allocs = 0, max_allocs = 0, max_waits = 0;
    for (auto _ : state) {
        const uint64_t waits0 = counters().queue_waits;
        vkr::s_perf_cur = VulkanPerfRecord{};
        one_frame(words);
        const uint64_t a = vkr::s_perf_cur.alloc, w = counters().queue_waits - waits0;
        allocs += a;
        max_allocs = a > max_allocs ? a : max_allocs;
        max_waits = w > max_waits ? w : max_waits;
    }
    const VkRendererCounters c1 = counters();
    const double n = (double)state.iterations();
    state.counters["staging_allocs_per_frame"] = (double)allocs / n;
    state.counters["max_staging_allocs"] = (double)max_allocs;
    state.counters["queue_waits_per_frame"] = (double)(c1.queue_waits - c0.queue_waits) / n;
    state.counters["max_queue_waits"] = (double)max_waits;
    state.counters["pipelines_built"] = (double)(c1.pipelines_built - c0.pipelines_built);
    state.counters["uploads_per_frame"] = (double)(c1.upload_flushes - c0.upload_flushes) / n;
    state.counters["readbacks_per_frame"] = (double)(c1.readbacks - c0.readbacks) / n;
}
BENCHMARK(BM_SceneFrameSteadyState)->Unit(benchmark::kMillisecond)->UseRealTime();

// 64 rectangles that merge with nothing, 16 x 16 each: the CPU work of the
// flush (conversion and recording) and the whole flush until the GPU is
// done with it.
void BM_Upload64Rectangles(benchmark::State& state)
{
    std::vector<uint16_t> px(16 * 16);
    for (size_t i = 0; i < px.size(); i++)
        px[i] = (uint16_t)(i * 2654435761u >> 9);
    frame_end();
    double cpu_s = 0;
    const VkRendererCounters c0 = counters();
    for (auto _ : state) {
        const int n = (int)state.range(0);
        for (int i = 0; i < n; i++)
            gr_vram_transfer_in((i % 16) * 32, 256 + (i / 16) * 32, 16, 16, px.data());
        if (vkr::s_up.n != n)
            state.SkipWithError("the rectangles merged");
        const auto t0 = clock_type::now();
        vkr::flush_cpu_upload();
        const auto t1 = clock_type::now();
        vkr::vk_gpu_sync_internal();
        const auto t2 = clock_type::now();
        cpu_s += std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    const VkRendererCounters c1 = counters();
    state.counters["record_us"] = cpu_s / (double)state.iterations() * 1e6;
    state.counters["rects_per_flush"] =
        (double)(c1.upload_rects - c0.upload_rects) / (double)(c1.upload_flushes - c0.upload_flushes);
}
BENCHMARK(BM_Upload64Rectangles)->Arg(64)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The whole VRAM packed and copied back into the CPU VRAM.
void BM_ReadBack1MiB(benchmark::State& state)
{
    frame_end();
    const VkRendererCounters c0 = counters();
    for (auto _ : state) {
        vkr::s_gpu_dirty = 1;
        vk_renderer_sync_cpu();
    }
    const VkRendererCounters c1 = counters();
    if (c1.readbacks - c0.readbacks != (uint64_t)state.iterations())
        state.SkipWithError("a read-back did not happen");
    state.SetBytesProcessed((int64_t)state.iterations() * 1024 * 512 * 2);
}
BENCHMARK(BM_ReadBack1MiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    kvtest::XvfbServer server;
    std::string why = server.start();
    if (why.empty())
        why = kvtest::vulkan_env_prepare(false);
    if (!why.empty()) {
        std::fprintf(stderr, "bench_vk_renderer: %s\n", why.c_str());
        return 1;
    }
    std::string err;
    SDL_Window* win = kvtest::open_vulkan_test_window(320, 240, &err);
    if (!win) {
        std::fprintf(stderr, "bench_vk_renderer: %s\n", err.c_str());
        return 1;
    }
    gr_set_backend(GR_BACKEND_VULKAN);
    gpu_init();
    gr_set_scale(1);
    if (!vk_renderer_init_context(win)) {
        std::fprintf(stderr, "bench_vk_renderer: no Vulkan context\n");
        kvtest::close_test_window(win);
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vk_renderer_shutdown();
    kvtest::close_test_window(win);
    return 0;
}
