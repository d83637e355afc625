// SIO0 costs on the main thread: one pad poll exchange, and a 64-sector
// memory-card save issued byte by byte the way a game's driver does it.
// The save reports the worst main-thread time of any host frame
// (worst_frame_cpu_ms, goal: at most 2 ms; worst_frame_wall_ms adds any
// waiting and, on a loaded machine, preemption); the synchronous baseline shows what
// writing the file on the main thread after every sector would cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <time.h>

#include "bench_support.h"
#include "devices/memcard.h"
#include "devices/sio.h"
#include "machine/interrupts.h"
#include "platform/fs.h"

namespace {

constexpr uint32_t kData = 0x1F801040u;
constexpr uint32_t kCtrl = 0x1F80104Au;
constexpr uint16_t kSelectPort1 = 0x1003u;
constexpr uint32_t kFrameCycles = 564480u; // one NTSC frame of guest time

// One byte as an interrupt-driven driver handles it; returns the guest
// cycles it took.
uint32_t byte_xfer(uint8_t b)
{
    sio_write(kData, b);
    sio_advance(1088);
    sio_advance(170);
    sio_write(kCtrl, kSelectPort1 | 0x0010u);
    i_stat = 0;
    benchmark::DoNotOptimize(sio_read(kData));
    return 1088 + 170;
}

void BM_PadPollExchange(benchmark::State& state)
{
    sio_init();
    sio_set_pad_connected(0, 1);
    static const uint8_t poll[5] = {0x01, 0x42, 0x00, 0x00, 0x00};
    for (auto _ : state) {
        sio_write(kCtrl, kSelectPort1);
        for (uint8_t b : poll)
            byte_xfer(b);
        sio_write(kCtrl, 0);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PadPollExchange)->Unit(benchmark::kMicrosecond);

std::string temp_dir()
{
    const std::string d = bench_make_temp_dir("sio");
    if (d.empty())
        std::abort();
    return d;
}

std::vector<uint8_t> write_command(uint16_t sector, uint8_t seed)
{
    std::vector<uint8_t> tx = {0x81, 0x57, 0x00, 0x00, (uint8_t)(sector >> 8), (uint8_t)sector};
    uint8_t chk = (uint8_t)((sector >> 8) ^ (sector & 0xFF));
    for (int i = 0; i < 128; ++i) {
        uint8_t v = (uint8_t)(seed + i);
        tx.push_back(v);
        chk ^= v;
    }
    tx.push_back(chk);
    tx.insert(tx.end(), {0x00, 0x00, 0x00});
    return tx;
}

double now_ms(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct FrameCost {
    double cpu_ms;  // main-thread CPU time: the work the save puts on a frame
    double wall_ms; // wall time: also shows waiting (and, on a loaded box, preemption)
};

// Runs 64 write commands, charging the main-thread time of each to the
// host frame its guest cycles fall in; returns the worst frame.
template <typename AfterSector>
FrameCost save_64_sectors(uint8_t seed, AfterSector after_sector)
{
    FrameCost worst = {0, 0};
    FrameCost frame = {0, 0};
    uint64_t frame_cycles = 0;
    for (uint16_t s = 0; s < 64; ++s) {
        std::vector<uint8_t> tx = write_command((uint16_t)(64 + s), seed);
        double c0 = now_ms(CLOCK_THREAD_CPUTIME_ID);
        double w0 = now_ms(CLOCK_MONOTONIC);
        sio_write(kCtrl, kSelectPort1);
        uint32_t cycles = 0;
        for (uint8_t b : tx)
            cycles += byte_xfer(b);
        sio_write(kCtrl, 0);
        after_sector(s);
        frame.cpu_ms += now_ms(CLOCK_THREAD_CPUTIME_ID) - c0;
        frame.wall_ms += now_ms(CLOCK_MONOTONIC) - w0;
        frame_cycles += cycles;
        if (frame_cycles >= kFrameCycles || s == 63) {
            worst.cpu_ms = frame.cpu_ms > worst.cpu_ms ? frame.cpu_ms : worst.cpu_ms;
            worst.wall_ms = frame.wall_ms > worst.wall_ms ? frame.wall_ms : worst.wall_ms;
            frame = {0, 0};
            frame_cycles = frame_cycles >= kFrameCycles ? frame_cycles - kFrameCycles : 0;
        }
    }
    return worst;
}

void keep_worst(FrameCost& acc, const FrameCost& w)
{
    acc.cpu_ms = w.cpu_ms > acc.cpu_ms ? w.cpu_ms : acc.cpu_ms;
    acc.wall_ms = w.wall_ms > acc.wall_ms ? w.wall_ms : acc.wall_ms;
}

void report(benchmark::State& state, const FrameCost& worst)
{
    state.counters["worst_frame_cpu_ms"] = worst.cpu_ms;
    state.counters["worst_frame_wall_ms"] = worst.wall_ms;
}

// sync_baseline: also replace a file on the main thread after every
// sector, which is what the main thread would pay without the background
// writer.
void run_card_save(benchmark::State& state, bool sync_baseline)
{
    std::string dir = temp_dir();
    std::fflush(stdout);
    memcard_init_slots(dir.c_str(), nullptr);
    sio_init();
    std::vector<uint8_t> image(MEMCARD_BYTES);
    std::string path = dir + "/baseline.mcd";
    FrameCost worst = {0, 0};
    uint8_t seed = 0;
    for (auto _ : state) {
        keep_worst(worst, save_64_sectors(seed++, [&](uint16_t) {
            if (!sync_baseline)
                return;
            memcard_export_raw(0, image.data());
            platform_write_file_atomic(path.c_str(), image.data(), image.size());
        }));
        state.PauseTiming();
        memcard_flush_all();
        state.ResumeTiming();
    }
    report(state, worst);
    std::string rm = "rm -rf '" + dir + "'";
    (void)std::system(rm.c_str());
}

void BM_CardSave64Sectors(benchmark::State& state) { run_card_save(state, false); }
BENCHMARK(BM_CardSave64Sectors)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CardSave64Sectors_SyncFileBaseline(benchmark::State& state) { run_card_save(state, true); }
BENCHMARK(BM_CardSave64Sectors_SyncFileBaseline)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
