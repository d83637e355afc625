// The Vulkan renderer on Mesa lavapipe in an X server of its own (no
// validation layer): per frame of a transfer, fill and copy scene in
// steady state the staging allocations (goal 0), queue waits (goal <= 2)
// and pipelines built after warm-up (goal 0); the time of a 64-rectangle
// upload flush and of a 1 MiB read-back; the main-thread CPU time of a
// VRAM present that waits for nothing (goal <= 1 ms at scale 1); the time
// to queue one textured triangle (goal <= 150 ns); and, over a 600-frame
// run of the fake game presented through Vulkan, the allocations (goal 0)
// and synchronisations (goal <= 2) per steady frame as the performance
// records give them.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fake_game.h"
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

double thread_cpu_s(void)
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// One VRAM present of an unchanged picture: nothing queued, nothing to
// wait for before the blit; the main thread's CPU time per present.
void BM_PresentVramCpuTime(benchmark::State& state)
{
    frame_end();
    for (int i = 0; i < 4; i++)
        vk_renderer_present_vram(0, 0, 320, 240, 0);
    double cpu = 0;
    for (auto _ : state) {
        const double t0 = thread_cpu_s();
        vk_renderer_present_vram(0, 0, 320, 240, 0);
        cpu += thread_cpu_s() - t0;
    }
    state.counters["cpu_us_per_present"] = cpu / (double)state.iterations() * 1e6;
}
BENCHMARK(BM_PresentVramCpuTime)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Textured triangles of one state queued into the batch; the flushes that
// empty the batch are outside the timing.
void BM_QueueTexturedTriangle(benchmark::State& state)
{
    frame_end();
    constexpr int kPerRound = 4096;
    for (auto _ : state) {
        for (int i = 0; i < kPerRound; i++) {
            const int x = (i * 7) & 255, y = (i * 13) & 127;
            vkb_draw_textured_triangle(x, y, 0, 0, x + 20, y, 20, 0, x, y + 20, 0, 20, 0, 480, 8u | 2u << 7);
        }
        state.PauseTiming();
        vkr::flush_tex_batch();
        vkr::vk_gpu_sync_internal();
        state.ResumeTiming();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kPerRound);
    state.counters["ns_per_triangle"] = benchmark::Counter(
        (double)state.iterations() * kPerRound, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QueueTexturedTriangle)->Unit(benchmark::kMicrosecond);

// 600 frames of the fake game drawn and presented through Vulkan; the
// last 256 performance records are its steady frames.
void BM_FakeGame600FramesPerfRecords(benchmark::State& state)
{
    for (auto _ : state) {
        CPUState cpu;
        if (fake_game_start(&cpu) != 0) {
            state.SkipWithError("machine start failed");
            return;
        }
        gr_set_backend(GR_BACKEND_VULKAN);
        vk_renderer_restage_vram_after_savestate();
        for (int f = 0; f < 600; f++) {
            fake_game_run_frames(&cpu, 1);
            vk_renderer_present_vram(0, 0, FG_WIDTH, FG_HEIGHT, 0);
        }
        std::vector<char> buf(1 << 17);
        const int32_t n = vk_perf_json(buf.data(), (int32_t)buf.size(), 256);
        const nlohmann::json records = nlohmann::json::parse(std::string(buf.data(), (size_t)n));
        uint64_t allocs = 0, max_sync = 0, syncs = 0;
        for (const auto& r : records) {
            allocs += r["alloc"].get<uint64_t>();
            const uint64_t s = r["sync"].get<uint64_t>();
            syncs += s;
            max_sync = s > max_sync ? s : max_sync;
        }
        state.counters["records"] = (double)records.size();
        state.counters["allocs_steady"] = (double)allocs;
        state.counters["syncs_per_frame"] = records.empty() ? 0.0 : (double)syncs / (double)records.size();
        state.counters["max_syncs_per_frame"] = (double)max_sync;
    }
}
BENCHMARK(BM_FakeGame600FramesPerfRecords)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    vk_renderer_set_present_mode(0); // presents wait for no display refresh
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
