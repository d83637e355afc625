// The debug server's largest device and display commands as the emulation
// thread runs them: a screenshot of a 640x480 display (beside the PNG
// writer alone on the same pixels, its floor), a CD-ROM trace dump of 65536
// entries and an SIO trace listing of 65536 entries over a full ring.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_support.h"
#include "devices/cdrom.h"
#include "devices/sio.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "host/png_write.h"

namespace {

std::string g_dir;

void ensure_dir()
{
    if (g_dir.empty()) {
        g_dir = bench_make_temp_dir("dbgdev");
        if (g_dir.empty())
            std::abort();
        debug_server_set_file_dir(g_dir.c_str());
    }
}

// The reply is fetched as soon as the line has run, on the same thread. Only its length comes
// back, and an error reply has a length too, so the caller must have the device ready beforehand.
size_t run(const char* line)
{
    debug_server_run_line(line);
    size_t len = 0;
    debug_server_reply_text(&len);
    return len;
}

bool display_640x480()
{
    gpu_init();
    gr_init(gpu_get_vram());
    gr_set_backend(GR_BACKEND_SOFTWARE);
    uint16_t* vram = gpu_get_vram();
    // The product wraps at 32 bits and the shift keeps its top 15, so bit 15 of each pixel stays
    // 0: pixel 1 becomes 20251.
    for (uint32_t i = 0; i < 1024u * 512u; ++i)
        vram[i] = (uint16_t)(i * 2654435761u >> 17);
    gpu_write_gp1(0x03000000u);
    gpu_write_gp1(0x05000000u);
    // The range runs from 0x260 to 0xC60, which is 2560 clocks, or 640 pixels at 4 clocks each.
    gpu_write_gp1(0x06C60260u);
    gpu_write_gp1(0x07040010u);
    gpu_write_gp1(0x08000027u); // 640 wide, 480 interlaced
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    return info.width == 640 && info.height == 480;
}

void BM_ScreenshotFile640x480(benchmark::State& state)
{
    ensure_dir();
    if (!display_640x480()) {
        state.SkipWithError("display is not 640x480");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(run("{\"cmd\":\"screenshot_file\",\"path\":\"bench.png\"}"));
}
BENCHMARK(BM_ScreenshotFile640x480)->Unit(benchmark::kMillisecond);

void BM_PngWriterPeer640x480(benchmark::State& state)
{
    ensure_dir();
    // 921,600 bytes, filled with a ramp of their own: byte 37 is 259 mod 256 = 3.
    std::vector<uint8_t> rgb(640 * 480 * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = (uint8_t)(i * 7);
    const std::string path = g_dir + "/peer.png";
    for (auto _ : state)
        benchmark::DoNotOptimize(png_write_rgb_path(path.c_str(), rgb.data(), 640, 480));
}
BENCHMARK(BM_PngWriterPeer640x480)->Unit(benchmark::kMillisecond);

void BM_CdromTraceDump65536(benchmark::State& state)
{
    cdrom_init(nullptr);
    // These are 4,464 writes more than the dump asks for. The count is checked before the timing,
    // since a shorter trace would make a cheaper dump.
    for (int i = 0; i < 70000; ++i)
        cdrom_write(0x1F801800u, (uint32_t)(i & 3));
    if (cdrom_debug_get_trace(nullptr) < 65536) {
        state.SkipWithError("trace not filled");
        return;
    }
    size_t bytes = 0;
    for (auto _ : state)
        bytes = run("{\"cmd\":\"cdrom_trace_dump\",\"count\":65536}");
    // The size of the last reply, not a sum over the iterations.
    state.counters["reply_MB"] = (double)bytes / 1e6;
}
BENCHMARK(BM_CdromTraceDump65536)->Unit(benchmark::kMillisecond);

void BM_SioTrace65536OfFullRing(benchmark::State& state)
{
    // As the debug server does when it starts.
    if (!sio_traces_switch_on())
        std::abort();
    sio_init();
    sio_write(0x1F80104Au, 0x1003u);
    // The count goes on past the ring's capacity, so 1,000 beyond it means that the oldest entries
    // have been overwritten.
    while (sio_get_trace(nullptr, nullptr) < SIO_TRACE_RING_SIZE + 1000u) {
        sio_write(0x1F801040u, 0x01u);
        sio_advance(1088);
        sio_advance(170);
        // The first control value with bit 4, the acknowledge bit, added; the other bits stay set
        // for the next byte.
        sio_write(0x1F80104Au, 0x1013u);
    }
    size_t bytes = 0;
    for (auto _ : state)
        bytes = run("{\"cmd\":\"sio_trace\",\"count\":65536}");
    state.counters["reply_MB"] = (double)bytes / 1e6;
}
BENCHMARK(BM_SioTrace65536OfFullRing)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
