// Machine snapshots and state digests on the headless fake game, with RAM,
// VRAM and sound RAM filled the way a game fills them (code and tables that
// compress, sample and texture data that does not).
//   raw snapshot (rewind, self-check), 0 / 64 / 512 dirty VRAM rows: goal <= 1.5 ms
//   compressed slot save before the file is written: goal <= 50 ms
//   compressed slot load: goal <= 30 ms
//   every state digest of one frame: goal <= 3 ms
//   the digests the self-check takes per frame: goal <= 3 ms
// Peers in the same run: a plain copy of the raw snapshot's bytes, zlib's
// compress2 / uncompress of the same sections, zlib's crc32 of the same
// memories; the *_vs_* benchmarks time both sides in turn and report
// ours_ms, peer_ms and their ratio.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "fake_game.h"
#include "gpu/gpu.h"
#include "gpu/gpu_vram_dirty.h"
#include "machine/memory.h"
#include "states/boot_state.h"
#include "states/state_digest.h"

namespace {

constexpr uint32_t kEntry = 0x80010000u;

CPUState g_cpu;
bool g_ready = false;

bool machine()
{
    if (!g_ready)
        g_ready = fake_game_start_filled(&g_cpu) == 0;
    return g_ready;
}

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The sections a compressed save stores compressed (256 bytes or more),
// taken from a raw snapshot.
std::vector<std::vector<uint8_t>> big_sections()
{
    uint8_t* data = nullptr;
    uint64_t size = 0;
    boot_state_save_buffer_raw(&g_cpu, memory_get_bios_checksum(), kEntry, &data, &size);
    std::vector<std::vector<uint8_t>> out;
    uint64_t off = 36;
    while (off + 16 <= size) {
        uint64_t len;
        std::memcpy(&len, data + off + 8, 8);
        if (len >= 256)
            out.emplace_back(data + off + 16, data + off + 16 + len);
        off += 16 + len;
    }
    std::free(data);
    return out;
}

// Load and save lines go to standard error; keep them out of the table.
struct QuietStderr {
    QuietStderr()
    {
        std::fflush(stderr);
        saved = dup(2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~QuietStderr()
    {
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
    }
    int saved;
};

void BM_SaveBufferRaw(benchmark::State& state)
{
    if (!machine()) {
        state.SkipWithError("machine start failed");
        return;
    }
    gpu_vram_dirty_set_tracking(1);
    const uint32_t rows = (uint32_t)state.range(0);
    uint64_t bytes = 0;
    for (auto _ : state) {
        gpu_vram_dirty_clear();
        gpu_vram_dirty_mark_rows(100, rows);
        uint8_t* data = nullptr;
        uint64_t size = 0;
        if (!boot_state_save_buffer_raw(&g_cpu, memory_get_bios_checksum(), kEntry, &data, &size))
            state.SkipWithError("save failed");
        bytes = size;
        std::free(data);
    }
    state.counters["snapshot_MB"] = (double)bytes / 1e6;
    state.counters["vram_rows_copied"] = boot_state_last_vram_dirty_rows();
    state.SetBytesProcessed((int64_t)(bytes * state.iterations()));
    gpu_vram_dirty_set_tracking(0);
}
BENCHMARK(BM_SaveBufferRaw)->ArgName("dirty_rows")->Arg(0)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Peer: the same number of bytes copied into a fresh buffer of the same size.
void BM_PeerCopyOfRawSnapshot(benchmark::State& state)
{
    if (!machine()) {
        state.SkipWithError("machine start failed");
        return;
    }
    uint8_t* data = nullptr;
    uint64_t size = 0;
    boot_state_save_buffer_raw(&g_cpu, memory_get_bios_checksum(), kEntry, &data, &size);
    for (auto _ : state) {
        uint8_t* copy = (uint8_t*)std::malloc(5u * 1024u * 1024u);
        std::memcpy(copy, data, size);
        benchmark::DoNotOptimize(copy);
        std::free(copy);
    }
    std::free(data);
    state.SetBytesProcessed((int64_t)(size * state.iterations()));
}
BENCHMARK(BM_PeerCopyOfRawSnapshot)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SlotSave_vs_compress2(benchmark::State& state)
{
    if (!machine()) {
        state.SkipWithError("machine start failed");
        return;
    }
    const auto sections = big_sections();
    std::vector<uint8_t> out;
    double ours = 0, peer = 0;
    uint64_t size = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        uint8_t* data = nullptr;
        if (!boot_state_save_buffer(&g_cpu, memory_get_bios_checksum(), kEntry, &data, &size))
            state.SkipWithError("save failed");
        std::free(data);
        ours += ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        for (const auto& s : sections) {
            uLongf n = compressBound((uLong)s.size());
            out.resize(n);
            compress2(out.data(), &n, s.data(), (uLong)s.size(), 1);
        }
        peer += ms_since(t0);
    }
    const double it = (double)state.iterations();
    state.counters["ours_ms"] = ours / it;
    state.counters["compress2_ms"] = peer / it;
    state.counters["ratio"] = ours / peer;
    state.counters["file_KB"] = (double)size / 1e3;
}
BENCHMARK(BM_SlotSave_vs_compress2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SlotLoad_vs_uncompress(benchmark::State& state)
{
    if (!machine()) {
        state.SkipWithError("machine start failed");
        return;
    }
    const auto sections = big_sections();
    std::vector<std::vector<uint8_t>> packed;
    for (const auto& s : sections) {
        uLongf n = compressBound((uLong)s.size());
        std::vector<uint8_t> p(n);
        compress2(p.data(), &n, s.data(), (uLong)s.size(), 1);
        p.resize(n);
        packed.push_back(std::move(p));
    }
    uint8_t* snap = nullptr;
    uint64_t size = 0;
    boot_state_save_buffer(&g_cpu, memory_get_bios_checksum(), kEntry, &snap, &size);
    std::vector<uint8_t> out(4u * 1024u * 1024u);
    double ours = 0, peer = 0;
    {
        QuietStderr quiet;
        for (auto _ : state) {
            auto t0 = std::chrono::steady_clock::now();
            if (!boot_state_load_buffer(snap, size, memory_get_bios_checksum(), kEntry, &g_cpu))
                state.SkipWithError("load failed");
            ours += ms_since(t0);
            t0 = std::chrono::steady_clock::now();
            for (size_t i = 0; i < packed.size(); ++i) {
                uLongf n = (uLongf)out.size();
                uncompress(out.data(), &n, packed[i].data(), (uLong)packed[i].size());
            }
            peer += ms_since(t0);
        }
    }
    std::free(snap);
    const double it = (double)state.iterations();
    state.counters["ours_ms"] = ours / it;
    state.counters["uncompress_ms"] = peer / it;
    state.counters["ratio"] = ours / peer;
}
BENCHMARK(BM_SlotLoad_vs_uncompress)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameDigests_vs_crc32(benchmark::State& state)
{
    if (!machine()) {
        state.SkipWithError("machine start failed");
        return;
    }
    state_digest_init();
    double ours = 0, peer = 0;
    uint32_t sink = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        NetplayCoreDigestParts core;
        SioDigestParts sio;
        netplay_core_digest_parts(&g_cpu, &core);
        netplay_sio_digest_parts(&sio);
        sink ^= core.combined ^ sio.part[0] ^ netplay_cdrom_digest() ^ netplay_av_digest() ^
                netplay_spu_regs_digest() ^ netplay_spu_digest() ^ netplay_mdec_digest() ^ netplay_aux_digest() ^
                netplay_spad_digest() ^ netplay_dma_digest() ^ netplay_sio_digest() ^ netplay_baseline_ext_digest() ^
                netplay_master_digest(&g_cpu);
        ours += ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        uLong c = crc32(0, memory_get_ram_ptr(), 2u * 1024u * 1024u);
        c = crc32(c, (const Bytef*)gpu_get_vram(), GPU_VRAM_BYTES);
        c = crc32(c, spu_get_ram_ptr(), spu_get_ram_bytes());
        sink ^= (uint32_t)c;
        peer += ms_since(t0);
    }
    benchmark::DoNotOptimize(sink);
    const double it = (double)state.iterations();
    state.counters["ours_ms"] = ours / it;
    state.counters["crc32_ms"] = peer / it;
    state.counters["ratio"] = ours / peer;
}
BENCHMARK(BM_FrameDigests_vs_crc32)->Unit(benchmark::kMillisecond)->UseRealTime();

// The self-check's record of one frame: the core parts over a context copy
// with pc 0, the av, aux, CD-ROM, scratchpad and DMA digests and the SIO
// parts; zlib's crc32 over RAM, VRAM and sound RAM as the peer.
void BM_SelfcheckFrameDigests_vs_crc32(benchmark::State& state)
{
    if (!machine()) {
        state.SkipWithError("machine start failed");
        return;
    }
    state_digest_init();
    double ours = 0, peer = 0;
    uint32_t sink = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        CPUState copy = g_cpu;
        copy.pc = 0;
        NetplayCoreDigestParts core;
        SioDigestParts sio;
        netplay_core_digest_parts(&copy, &core);
        sink ^= core.combined ^ netplay_av_digest() ^ netplay_aux_digest() ^ netplay_cdrom_digest() ^
                netplay_spad_digest() ^ netplay_dma_digest() ^ netplay_sio_digest_parts(&sio);
        ours += ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        uLong c = crc32(0, memory_get_ram_ptr(), 2u * 1024u * 1024u);
        c = crc32(c, (const Bytef*)gpu_get_vram(), GPU_VRAM_BYTES);
        c = crc32(c, spu_get_ram_ptr(), spu_get_ram_bytes());
        sink ^= (uint32_t)c;
        peer += ms_since(t0);
    }
    benchmark::DoNotOptimize(sink);
    const double it = (double)state.iterations();
    state.counters["ours_ms"] = ours / it;
    state.counters["crc32_ms"] = peer / it;
    state.counters["ratio"] = ours / peer;
}
BENCHMARK(BM_SelfcheckFrameDigests_vs_crc32)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
