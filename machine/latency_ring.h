/* Latency ring: per host frame, the time from input sampling to the swap,
 * summarised on request. Also the starvation ring and watchdog interface,
 * whose operations do nothing in this system. */
#ifndef KESTROVAN_MACHINE_LATENCY_RING_H
#define KESTROVAN_MACHINE_LATENCY_RING_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define LATENCY_RING_SIZE 4096u

typedef struct LatencyRecord {
    uint64_t input;
    uint64_t paced;
    uint64_t swap_begin;
    uint64_t swap_end;
    uint64_t frame;
} LatencyRecord;

uint64_t latency_ring_frame_begin(void);
void latency_ring_mark(int32_t phase);
void latency_ring_restamp_input(void);
void latency_ring_set_backend(const char* name);
void latency_ring_set_present_mode(int32_t mode);
int32_t latency_ring_summary_json(char* buf, int32_t size, int32_t n);
int32_t latency_ring_dump_json(char* buf, int32_t size, int32_t n);

/* Test seam: the counter the stamps read and its frequency (null restores
 * the host's monotonic nanosecond counter); the ring starts over. */
void latency_ring_set_counter(uint64_t (*now)(void), uint64_t frequency);

void starvation_ring_record(uint32_t kind, uint32_t value);
void starvation_watchdog_heartbeat(void);
void starvation_watchdog_check(void);
int32_t starvation_ring_dump(char* buf, int32_t size);
void starvation_ring_reset(void);
void starvation_ring_pc_sample(void);
uint64_t starvation_ring_total(void);
int32_t starvation_ring_get(uint64_t seq, void* out);

PSX_EXTERN_C_END

#endif
