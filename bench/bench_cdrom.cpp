// CD-ROM controller costs: one guest port access, decoding and resampling
// one XA sector, and sectors delivered per host second in instant mode.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_support.h"
#include "devices/cdrom.h"
#include "devices/cdrom_internal.h"
#include "machine/interrupts.h"
#include "machine/psx_cycles.h"

namespace {

// Measures the emulated CD-ROM controller from the guest's side. The port and sector benchmarks
// write a patterned raw image, hand it to cdrom_init and then drive the controller through its
// port addresses; the XA benchmark calls the decoder directly on one made-up sector. The value
// written to 0x1F801800 selects what the other ports mean, so the order of the writes matters. The
// sector loop moves emulated time on, advances the controller by the same amount and acknowledges
// interrupts until enough sectors have arrived.
uint8_t bcd(int n) { return (uint8_t)((n / 10) * 16 + n % 10); }

// A raw image of Mode 2 Form 1 sectors with valid headers.
std::string make_image(int count)
{
    const std::string path = bench_make_temp_dir("cdrom") + "/image.bin";
    std::vector<uint8_t> img((size_t)count * 2352, 0);
    for (int lba = 0; lba < count; ++lba) {
        uint8_t* s = img.data() + (size_t)lba * 2352;
        // Bytes 1 to 10 become 0xFF while 0 and 11 stay zero, which makes the 12-byte sync
        // pattern.
        std::memset(s + 1, 0xFF, 10);
        // Header addresses run 150 sectors (two seconds) ahead of the LBA: LBA 0 gives 00:02:00,
        // the position that BM_InstantSectors seeks to.
        int a = lba + 150;
        s[12] = bcd(a / 4500);
        s[13] = bcd(a / 75 % 60);
        s[14] = bcd(a % 75);
        s[15] = 2;
        // The submode byte is stored in both copies of the subheader: the data bit is set and the
        // Form 2 bit clear.
        s[18] = s[22] = 0x08;
        for (int i = 0; i < 2048; ++i)
            s[24 + i] = (uint8_t)(i * 7 + lba);
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(img.data(), 1, img.size(), f);
    std::fclose(f);
    return path;
}

void BM_PortAccess(benchmark::State& state)
{
    std::string path = make_image(64);
    cdrom_init(path.c_str());
    std::remove(path.c_str());
    for (auto _ : state) {
        benchmark::DoNotOptimize(cdrom_read(0x1F801800u));
        cdrom_write(0x1F801800u, 1);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_PortAccess);

void BM_XaDecodeResample(benchmark::State& state)
{
    uint8_t sec[2352] = {};
    for (int g = 0; g < 18; ++g) {
        uint8_t* grp = sec + 24 + g * 128;
        // Sound parameters for filter 2 with shifts 0 to 3, so the decoder runs its prediction on
        // valid headers; the other 112 bytes of the group are sample data.
        for (int i = 0; i < 16; ++i)
            grp[i] = (uint8_t)(0x20 + (i & 3));
        for (int i = 16; i < 128; ++i)
            grp[i] = (uint8_t)(i * 37 + g);
    }
    static int16_t out[9408 * 2];
    const uint8_t coding = (uint8_t)state.range(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kvcd::xa_decode_sector(sec, coding, out));
        benchmark::ClobberMemory();
    }
}
// 0x01 is stereo at 37,800 Hz, 0x04 mono at 18,900 Hz.
BENCHMARK(BM_XaDecodeResample)->Arg(0x01)->Arg(0x04)->Unit(benchmark::kMicrosecond);

void BM_InstantSectors(benchmark::State& state)
{
    const int count = 4000;
    std::string path = make_image(count);
    cdrom_init(path.c_str());
    std::remove(path.c_str());
    cdrom_set_speed(0);
    cdrom_set_instant_rate(4096);
    uint64_t sectors = 0;
    for (auto _ : state) {
        state.PauseTiming();
        cdrom_write(0x1F801800u, 0);
        // Setloc takes minute, second and frame in BCD, pushed before the command byte; 0x06
        // further down starts the read. Going back to the start each time keeps the 2,000 sectors
        // well inside the 4,000 of the image.
        cdrom_write(0x1F801802u, 0x00);
        cdrom_write(0x1F801802u, 0x02);
        cdrom_write(0x1F801802u, 0x00);
        cdrom_write(0x1F801801u, 0x02);
        cdrom_write(0x1F801800u, 1);
        cdrom_write(0x1F801803u, 0x1F);
        cdrom_write(0x1F801800u, 0);
        cdrom_write(0x1F801801u, 0x06);
        cdrom_write(0x1F801800u, 1);
        state.ResumeTiming();
        uint64_t before = cdrom_get_dataready_fires();
        while (cdrom_get_dataready_fires() - before < 2000) {
            uint32_t d = cdrom_cycles_to_irq(0xFF);
            // Step straight to the next interrupt, but by at least 1 cycle so that the loop moves
            // on, and by at most 16,384: a distance of 50,000 is covered in several steps.
            uint32_t k = d == 0 ? 1 : (d > 16384 ? 16384 : d);
            psx_cycle_count += k;
            cdrom_advance(k);
            // Index 1 is still selected, so this port shows the interrupt flags; the loop
            // acknowledges them as a guest handler would.
            if (cdrom_read(0x1F801803u) & 0x07) {
                cdrom_write(0x1F801803u, 0x1F);
                i_stat = 0;
            }
        }
        sectors += 2000;
        state.PauseTiming();
        cdrom_write(0x1F801800u, 0);
        cdrom_write(0x1F801801u, 0x09);
        cdrom_write(0x1F801800u, 1);
        cdrom_write(0x1F801803u, 0x1F);
        state.ResumeTiming();
    }
    state.counters["sectors_per_s"] = benchmark::Counter((double)sectors, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InstantSectors)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
