#include "host/frame_pacing.h"

#include "host/host_time.h"
#include "platform/sdl_core.h"

FramePacer s_frame_pacer = {0};

// A schedule this many periods behind is abandoned rather than caught up.
static const uint64_t k_restart_periods = 12;

int32_t frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t frequency, uint64_t cap)
{
    if (now >= deadline || frequency == 0)
        return 0;
    uint64_t remaining = deadline - now;
    if (remaining > cap)
        remaining = cap;
    const uint64_t ms = remaining * 1000ull / frequency;
    return ms > 1 ? (int32_t)(ms - 1) : 0;
}

void frame_pacer_wait(FramePacer* pacer, double period_ms)
{
    if (!pacer)
        return;
    const uint64_t freq = SDL_GetPerformanceFrequency();
    const double ticks_f = (period_ms / 1000.0) * (double)freq;
    const uint64_t ticks = ticks_f > 0.0 ? (uint64_t)ticks_f : 0;
    const uint64_t now = SDL_GetPerformanceCounter();

    if (pacer->next_deadline == 0 || now >= pacer->next_deadline + k_restart_periods * ticks) {
        pacer->next_deadline = now + ticks;
        return;
    }
    if (now >= pacer->next_deadline) {
        pacer->next_deadline += ticks;
        return;
    }
    if (freq != 0) {
        for (;;) {
            const uint64_t c = SDL_GetPerformanceCounter();
            if (c >= pacer->next_deadline)
                break;
            const int32_t ms = frame_pacing_sleep_ms(c, pacer->next_deadline, freq, ticks);
            if (ms <= 0)
                break;
            psx_host_sleep_ms((uint32_t)ms);
        }
        while (SDL_GetPerformanceCounter() < pacer->next_deadline) {
        }
    }
    // From the old deadline, not from now: sleep overshoot never accumulates.
    pacer->next_deadline += ticks;
}
