/* The frame pacer: holds the guest to a fixed-period schedule on the
 * performance counter. Sleeps most of the remaining time, spins the last
 * millisecond, advances the deadline by exactly one period (no drift) and
 * restarts a schedule that fell twelve or more periods behind. */
#ifndef KESTROVAN_HOST_FRAME_PACING_H
#define KESTROVAN_HOST_FRAME_PACING_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef struct FramePacer {
    uint64_t next_deadline; /* performance-counter ticks; 0: no schedule */
} FramePacer;

/* The runtime's one schedule; cleared at boot and after a state load. */
extern FramePacer s_frame_pacer;

void frame_pacer_wait(FramePacer* pacer, double period_ms);

/* Whole milliseconds to sleep before spinning: min(cap, deadline - now) in
 * ms, less one of margin; 0 when that is 1 or less, when the deadline has
 * passed or the frequency is 0. */
int32_t frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t frequency, uint64_t cap);

PSX_EXTERN_C_END

#endif
