/* Host time: a monotonic nanosecond clock and sleeping against it. */
#ifndef KESTROVAN_PLATFORM_CLOCK_H
#define KESTROVAN_PLATFORM_CLOCK_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

uint64_t platform_monotonic_ns(void);
/* The same clock in whole milliseconds (a tick count). */
uint64_t platform_monotonic_ms(void);
/* Sleep until the monotonic clock reaches deadline_ns (returns at once
 * when it already has). */
void platform_sleep_until_ns(uint64_t deadline_ns);
void platform_sleep_ns(uint64_t ns);

PSX_EXTERN_C_END

#endif
