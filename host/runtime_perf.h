/* Runtime performance diagnostics riding on the host frame: the cadence
 * monitor (PSX_RUNTIME_PERF_DIAG, one "runtime cadence" line per interval),
 * the benchmark window (PSX_BENCH_WINDOW, one "[BENCH]" line between two
 * frame numbers), the stack profile (always on, read as JSON by the debug
 * server and crash reports from other threads) and the post-load probe
 * (PSX_POST_LOAD_PROBE, 300 frames of detail after a state load). None of
 * them changes what the guest does. */
#ifndef KESTROVAN_HOST_RUNTIME_PERF_H
#define KESTROVAN_HOST_RUNTIME_PERF_H

#include <stdbool.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef struct RuntimePerfSnapshot {
    uint64_t time;
    uint64_t frames;
    uint64_t guest_work, pacer, autocapture, provider_poll;
    uint64_t dirty_insns;
    uint64_t dirty_dispatches;
    uint32_t overlay_loads, overlay_invalidations, overlay_unregistered;
    uint64_t overlay_native, overlay_interp, overlay_stale;
    uint32_t overlay_revalidations;
    uint32_t hot_native_addr;
    uint64_t hot_native_count;
    uint64_t shadow, div;
    uint32_t first_div;
    uint32_t capture_triggers;
    uint64_t capture_last_dispatch_delta;
    int32_t capture_overlays;
} RuntimePerfSnapshot;

typedef struct RuntimePerfState {
    bool initialised;
    bool enabled;
    uint32_t interval_ms;
    uint64_t frequency;
    uint64_t frame_end;
    uint64_t guest_work;
    uint64_t pacer;
    uint64_t autocapture;
    uint64_t provider_poll;
    bool bench_enabled, bench_started, bench_done;
    uint64_t bench_start, bench_end;
    RuntimePerfSnapshot bench_base;
} RuntimePerfState;

extern RuntimePerfState g_runtime_perf;

/* A snapshot of the counters at a performance-counter value. */
RuntimePerfSnapshot runtime_perf_snapshot(uint64_t counter);

/* Top of the host frame (after the frame counter moved): on the first frame
 * the switches are read; with the monitor on, the time since the previous
 * frame ended is added to the guest work and the benchmark window runs. */
void runtime_perf_frame_begin(void);
/* Every exit of the host frame (monitor on): the frame's end time. */
void runtime_perf_frame_end(void);
/* Once per host frame: a "runtime cadence" line per interval. */
void runtime_perf_diag_tick(void);
/* The monitor's performance counter (0 with the monitor off, so switched-off
 * timing costs a flag test); runtime_perf_add_since adds the ticks since t0
 * to a sum when t0 is not 0. */
uint64_t runtime_perf_now(void);
void runtime_perf_add_since(uint64_t* sum, uint64_t t0);

/* The two numeric switches: 1 and the value when the whole text is valid
 * (the interval clamped to 250..600000 ms; a window start >= 1 and an end
 * above it), else 0. */
int32_t runtime_perf_parse_interval(const char* text, uint32_t* ms);
int32_t runtime_perf_parse_bench_window(const char* text, uint64_t* start, uint64_t* end);

/* Stack profile: the host frame's stack depth, every frame into the "now"
 * and maximum figures and every 128th frame into a ring of 512 samples.
 * Samples are single 64-bit words (frame in the upper half, KiB in the
 * lower), so readers on other threads never see half of one. */
extern uint32_t g_stack_frame_now;
extern uint32_t g_stack_used_now_kb;
extern uint32_t g_stack_used_max_kb;
extern uint32_t g_stack_prof_seq;
extern uint64_t g_stack_prof[512];
/* frame: the host frame counter; stack_pos: an address in the host
 * frame's own stack frame. */
void stack_profile_sample(uint64_t frame, uintptr_t stack_pos);
/* {"now":{"f":..,"kb":..},"max_kb":..,"stride":128,"count":..,"samples":[..]}
 * with the newest samples that fit, oldest first; always terminated inside
 * size bytes. Returns the characters written (0 when not even the empty
 * record fits). 24576 characters hold all 512 samples. May be called from
 * any thread; never waits for the main thread. */
int32_t stack_profile_json(char* buffer, int32_t size);

/* The save-state load notification arms the probe when PSX_POST_LOAD_PROBE
 * begins with "1" (read once); 1 when armed. */
int32_t post_load_probe_arm(void);
/* Off: no frames left, the cycle diagnostics off. */
void post_load_probe_disarm(void);
/* End of every host frame: turbo active, frame presented. */
void post_load_probe_on_vblank(int32_t turbo, int32_t presented);
int32_t post_load_probe_frames_left(void);

/* Test seam: switches unread, sums, window, stack profile and probe back to
 * their start values. */
void runtime_perf_reset(void);

PSX_EXTERN_C_END

#endif
