// SPU rendering speed: one 735-frame host frame (60 Hz at 44100 Hz) with
// all 24 voices keyed, reverb and capture on; and the float shadow's cost
// relative to the canon mix, measured in the same loop so the ratio holds
// on a noisy machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "devices/spu.h"

namespace {

constexpr int kHostFrame = 735;

void reg_w(uint32_t off, uint16_t v) { spu_write(0x1F801C00u + off, v); }

// 24 looping voices at different pitches over varied ADPCM data, reverb
// with a typical hall configuration, CD audio enabled.
void setup_busy_spu(int shadow)
{
    spu_shadow_set_enabled(shadow);
    spu_init();
    uint8_t* ram = spu_get_ram_ptr();
    uint32_t seed = 12345;
    for (uint32_t b = 0; b < 64; b++) {
        uint32_t a = 0x1000 + b * 16;
        ram[a] = (uint8_t)(((b % 4) << 4) | (b % 10));
        ram[a + 1] = b == 0 ? 0x04 : (b == 63 ? 0x03 : 0);
        for (uint32_t k = 2; k < 16; k++) {
            seed = seed * 1103515245u + 12345u;
            ram[a + k] = (uint8_t)(seed >> 16);
        }
    }
    reg_w(0x1A2, 0xE000);
    const uint16_t rv[] = {0x00E3, 0x00A9, 0x6F60, 0x5400, 0x4EC0, 0xBA80, 0x5C00, 0x4C00,
                           0x3400, 0x2BF0, 0x01C1, 0x0113, 0x0E0F, 0x0C0D, 0x0A0B, 0x080B,
                           0x07EB, 0x04F1, 0x0B0C, 0x0AA7, 0x0C0E, 0x0CF3, 0x071B, 0x0584,
                           0x03CF, 0x01D0, 0x0ACB, 0x0847, 0x0A20, 0x0A1F, 0x8000, 0x8000};
    for (uint32_t i = 0; i < 32; i++)
        reg_w(0x1C0 + 2 * i, rv[i]);
    reg_w(0x184, 0x3000);
    reg_w(0x186, 0x3000);
    reg_w(0x180, 0x3FFF);
    reg_w(0x182, 0x3FFF);
    reg_w(0x198, 0xFFFF);
    reg_w(0x19A, 0x00FF);
    for (uint32_t v = 0; v < 24; v++) {
        reg_w(v * 16 + 0x0, 0x0800);
        reg_w(v * 16 + 0x2, (uint16_t)(v & 1 ? 0x8000 | 0x4005 : 0x0600));
        reg_w(v * 16 + 0x4, (uint16_t)(0x0400 + v * 0x123));
        reg_w(v * 16 + 0x6, (uint16_t)(0x1000 / 8 + (v % 8) * 2));
        reg_w(v * 16 + 0x8, 0x0A7F);
        reg_w(v * 16 + 0xA, 0x1FC0);
    }
    reg_w(0x1AA, 0x8000 | 0x80 | 0x01 | 0x04);
    // The trace taps record only once the debug server switches them on:
    // a game played without it, as measured here, only counts.
    reg_w(0x188, 0xFFFF);
    reg_w(0x18A, 0x00FF);
}

void BM_RenderHostFrame(benchmark::State& state)
{
    setup_busy_spu(0);
    std::vector<int16_t> out(2 * kHostFrame);
    for (auto _ : state) {
        spu_render(out.data(), kHostFrame);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["realtime_x"] = benchmark::Counter(
        (double)kHostFrame / 44100.0 * (double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderHostFrame)->Unit(benchmark::kMicrosecond);

// Alternates canon and shadow renders of the same busy SPU and reports the
// time ratio shadow / canon.
void BM_ShadowOverhead(benchmark::State& state)
{
    setup_busy_spu(0);
    std::vector<int16_t> out(2 * kHostFrame);
    double canon = 0, shadow = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        spu_shadow_set_enabled(0);
        auto t0 = clock::now();
        spu_render(out.data(), kHostFrame);
        auto t1 = clock::now();
        spu_shadow_set_enabled(1);
        spu_render(out.data(), kHostFrame);
        auto t2 = clock::now();
        benchmark::DoNotOptimize(out.data());
        canon += std::chrono::duration<double>(t1 - t0).count();
        shadow += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["shadow_over_canon"] = canon > 0 ? shadow / canon : 0;
}
BENCHMARK(BM_ShadowOverhead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
