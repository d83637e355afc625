// The frame pacer's wake error against its deadline, and its drift, over
// 10,000 frames on the real clock. Goals on an idle machine: median below
// 0.1 ms, p99 below 0.5 ms, max below 2 ms, drift zero. The period is the
// NTSC frame (about 167 s for the run); KV_BENCH_PACER_PERIOD_MS shortens it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "host/frame_pacing.h"
#include "platform/sdl_core.h"

static void BM_PacerWakeError(benchmark::State& state)
{
    const char* env = getenv("KV_BENCH_PACER_PERIOD_MS");
    const double period_ms = env && *env ? atof(env) : 16.683350016683352;
    const int frames = 10000;
    const uint64_t freq = SDL_GetPerformanceFrequency();
    const uint64_t ticks = (uint64_t)(period_ms / 1000.0 * (double)freq);
    std::vector<double> errors_us;
    errors_us.reserve(frames);
    int64_t drift_ticks = 0;
    int restarts = 0;
    for (auto _ : state) {
        errors_us.clear();
        FramePacer p = {0};
        frame_pacer_wait(&p, period_ms);
        uint64_t first = p.next_deadline;
        for (int i = 0; i < frames; ++i) {
            const uint64_t due = p.next_deadline;
            frame_pacer_wait(&p, period_ms);
            const uint64_t woke = SDL_GetPerformanceCounter();
            if (p.next_deadline != due + ticks) {  // fell 12 periods behind: restarted
                ++restarts;
                first = p.next_deadline - (uint64_t)(i + 1) * ticks;
                continue;
            }
            errors_us.push_back((double)(woke - due) * 1e6 / (double)freq);
        }
        drift_ticks = (int64_t)(p.next_deadline - first) - (int64_t)((uint64_t)frames * ticks);
    }
    std::sort(errors_us.begin(), errors_us.end());
    const size_t n = errors_us.size();
    state.counters["median_ms"] = n ? errors_us[n / 2] / 1000.0 : 0;
    state.counters["p99_ms"] = n ? errors_us[std::min(n - 1, n * 99 / 100)] / 1000.0 : 0;
    state.counters["max_ms"] = n ? errors_us[n - 1] / 1000.0 : 0;
    state.counters["drift_ticks"] = (double)drift_ticks;
    state.counters["restarts"] = restarts;
    state.counters["period_ms"] = period_ms;
}
BENCHMARK(BM_PacerWakeError)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
