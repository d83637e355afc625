// Monotonic milliseconds from the performance counter and sleeps on
// CLOCK_MONOTONIC with clock_nanosleep (absolute deadlines, so a signal
// does not shorten or lengthen them).
#include "host/host_time.h"

#include "platform/clock.h"
#include "platform/sdl_core.h"

static bool s_qpc_freq_init = false;
static uint64_t s_qpc_freq = 0;
static HostTimeSleepFn s_sleep_override = nullptr;

static const uint32_t k_sleep_ms_cap = 1000000;

void host_time_override_sleep(HostTimeSleepFn fn) { s_sleep_override = fn; }

uint64_t psx_host_mono_ms(void)
{
    if (!s_qpc_freq_init) {
        s_qpc_freq = SDL_GetPerformanceFrequency();
        s_qpc_freq_init = true;
    }
    if (s_qpc_freq == 0)
        return platform_monotonic_ns() / 1000000ull;
    const uint64_t c = SDL_GetPerformanceCounter();
    return c / s_qpc_freq * 1000ull + c % s_qpc_freq * 1000ull / s_qpc_freq;
}

static void sleep_us(uint64_t us)
{
    if (s_sleep_override) {
        s_sleep_override(us);
        return;
    }
    platform_sleep_ns(us * 1000ull);
}

void psx_host_sleep_ms(uint32_t ms)
{
    if (ms == 0)
        return;
    if (ms > k_sleep_ms_cap)
        ms = k_sleep_ms_cap;
    sleep_us((uint64_t)ms * 1000ull);
}

void psx_host_sleep_micros(uint32_t us)
{
    if (us == 0)
        return;
    sleep_us(us);
}
