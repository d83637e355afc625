/*
 * Keeps the most recent device events in a ring, numbered by a running sequence that also picks
 * the slot. Arming maps the ring once and opens the gate that device_trace_note checks; disarming
 * closes the gate but leaves the records readable. device_trace_get copies out the newest records,
 * oldest first.
 */
#include "diagnostics/traces.h"
#include "platform/memory.h"

/* Taken when the trace is first armed, then kept for the process; a trace
 * never armed has none and reads as empty. */
static DeviceTraceRecord* s_ring = nullptr;
static uint64_t s_seq = 0;
static uint32_t s_armed = 0;

void device_trace_arm(int32_t flag)
{
    if (flag && !s_ring)
        s_ring = static_cast<DeviceTraceRecord*>(
            platform_ring_map("the device trace", (uint64_t)DEVICE_TRACE_RING_SIZE * sizeof(DeviceTraceRecord)));
    // Armed implies a mapped ring, which is why device_trace_note can index it without a null
    // check.
    s_armed = flag != 0 && s_ring != nullptr;
}

void device_trace_reset(void)
{
    s_seq = 0;
    platform_ring_zero(s_ring, (uint64_t)DEVICE_TRACE_RING_SIZE * sizeof(DeviceTraceRecord));
}

uint32_t device_trace_is_armed(void) { return s_armed; }
uint64_t device_trace_total(void) { return s_seq; }

const char* device_source_str(uint32_t source)
{
    static const char* const kNames[] = {"vblank", "gpu",    "cdrom", "dma", "timer0", "timer1",
                                         "timer2", "sio0",   "sio1",  "spu", "pio"};
    return source < sizeof kNames / sizeof kNames[0] ? kNames[source] : "?";
}

void device_trace_note(uint32_t source, uint32_t detail)
{
    if (!s_armed)
        return;
    const uint64_t seq = s_seq;
    DeviceTraceRecord& r = s_ring[seq % DEVICE_TRACE_RING_SIZE];
    r.seq = seq;
    r.cycle = parity_host_cycle();
    r.frame = parity_host_frame();
    r.source = source;
    r.detail = detail;
    s_seq = seq + 1;
}

uint32_t device_trace_get(DeviceTraceRecord* out, uint32_t count)
{
    if (!out || count == 0 || !s_ring)
        return 0;
    // With 5 notes in the ring and count 3, n becomes 3 and the copy starts at sequence 2, so out
    // receives 2, 3 and 4.
    uint64_t n = s_seq < DEVICE_TRACE_RING_SIZE ? s_seq : DEVICE_TRACE_RING_SIZE;
    if (n > count)
        n = count;
    for (uint64_t i = 0; i < n; ++i)
        out[i] = s_ring[(s_seq - n + i) % DEVICE_TRACE_RING_SIZE];
    return (uint32_t)n;
}
