#include "platform/clock.h"

#include <cerrno>
#include <ctime>

static const uint64_t k_ns_per_s = 1000000000ull;

uint64_t platform_monotonic_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * k_ns_per_s + (uint64_t)ts.tv_nsec;
}

uint64_t platform_monotonic_ms(void) { return platform_monotonic_ns() / 1000000ull; }

void platform_sleep_until_ns(uint64_t deadline_ns)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(deadline_ns / k_ns_per_s);
    ts.tv_nsec = (long)(deadline_ns % k_ns_per_s);
    // An absolute deadline makes a retry after a signal sleep only for the
    // time that is left, so pacing does not drift.
    for (;;) {
        int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        if (rc != EINTR)
            break;
    }
}

void platform_sleep_ns(uint64_t ns)
{
    if (ns == 0)
        return;
    platform_sleep_until_ns(platform_monotonic_ns() + ns);
}
