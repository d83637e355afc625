// Host audio output: resampler throughput (goal at least 100 times real
// time), the worst 1,024-frame pull (goal at most 0.2 ms), and one mid-frame
// pump call that renders a frame and pushes it under the stream lock
// (goal at most 1 us).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "devices/audio_out.h"
#include "devices/spu.h"
#include "machine/psx_cycles.h"
#include "platform/sdl_audio.h"

namespace {

// Both benchmarks start from one resampler setup: the library defaults, written first so that they
// can't overwrite the 44,100 Hz input rate and the caller's output rate. The pull benchmark owns
// its resampler and times the pull by itself, leaving the push outside the measured span. The pump
// benchmark fills in the shared audio globals by hand, in the order device, resampler, resume, and
// then moves the cycle counter on before it calls the pump.
RabConfig runtime_config(double out_rate)
{
    RabConfig c;
    rab_config_defaults(&c);
    c.in_rate = 44100.0;
    c.out_rate = out_rate;
    return c;
}

void BM_ResamplerPull(benchmark::State& state)
{
    const double out_rate = (double)state.range(0);
    RabState s;
    RabConfig cfg = runtime_config(out_rate);
    rab_init(&s, &cfg);
    std::vector<int16_t> in(2 * 1024), out(2 * 1024);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = (int16_t)((i * 7919) & 0x3FFF);
    // Offers 10,240 frames before the loop, so that the first pulls don't meet an empty resampler.
    for (int i = 0; i < 10; i++)
        rab_push(&s, in.data(), 1024);
    double worst_ms = 0;
    for (auto _ : state) {
        // Input that matches one pull: at 48,000 Hz out, 1024 * 44100 / 48000 = 940.8, cut to 940;
        // at 44,100 Hz it is 1,024. The cap below keeps the push within the 1,024 frames that the
        // input buffer holds.
        const int32_t push = (int32_t)(1024 * 44100.0 / out_rate);
        rab_push(&s, in.data(), push > 1024 ? 1024 : push);
        const auto t0 = std::chrono::steady_clock::now();
        rab_pull(&s, out.data(), 1024);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (ms > worst_ms)
            worst_ms = ms;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 1024);
    state.counters["x_realtime"] = benchmark::Counter(
        (double)state.iterations() * 1024 / out_rate, benchmark::Counter::kIsRate);
    state.counters["worst_ms"] = worst_ms;
    rab_free(&s);
}

void BM_MidframePump(benchmark::State& state)
{
    // Must come before the init call, as SDL picks its driver then; the dummy driver needs no
    // sound hardware.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    platform_sdl_audio_init();
    spu_init();
    PsxAudioSpec want = {44100, SDL_AUDIO_S16LE, 2, 1024, sdl_drc_callback, nullptr};
    sdl_audio_device = psx_sdl_audio_open(&want, nullptr);
    RabConfig cfg = runtime_config(44100.0);
    s_drc_ready = rab_init(&s_drc, &cfg) == 0;
    psx_sdl_audio_resume(sdl_audio_device);
    psx_cycle_count = 768;
    sdl_audio_pump_midframe();
    for (auto _ : state) {
        psx_cycle_count += 768;
        sdl_audio_pump_midframe();
    }
    state.SetItemsProcessed(state.iterations());
    if (!sdl_audio_device)
        state.SkipWithError("no audio stream");
    psx_sdl_audio_close(sdl_audio_device);
    sdl_audio_device = 0;
    rab_free(&s_drc);
    s_drc_ready = 0;
    platform_sdl_audio_quit();
}

}  // namespace

BENCHMARK(BM_ResamplerPull)->Arg(44100)->Arg(48000);
BENCHMARK(BM_MidframePump)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
