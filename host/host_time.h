/* Host time: monotonic milliseconds and sleeps of at least the requested
 * time, for the pacer, the OpenGL interpolation presenter and netplay. */
#ifndef KESTROVAN_HOST_HOST_TIME_H
#define KESTROVAN_HOST_HOST_TIME_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

uint64_t psx_host_mono_ms(void);
/* Clamped to 1000000 ms; 0 returns at once. */
void psx_host_sleep_ms(uint32_t ms);
void psx_host_sleep_micros(uint32_t us);

/* Test seam: every sleep goes to fn (microseconds) instead of the clock
 * until called again with null. */
typedef void (*HostTimeSleepFn)(uint64_t us);
void host_time_override_sleep(HostTimeSleepFn fn);

PSX_EXTERN_C_END

#endif
