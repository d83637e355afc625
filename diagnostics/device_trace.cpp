#include <cstring>

#include "diagnostics/traces.h"

static DeviceTraceRecord s_ring[DEVICE_TRACE_RING_SIZE];
static uint64_t s_seq = 0;
static uint32_t s_armed = 0;

void device_trace_arm(int32_t flag) { s_armed = flag != 0; }

void device_trace_reset(void)
{
    s_seq = 0;
    std::memset(s_ring, 0, sizeof s_ring);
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
    if (!out || count == 0)
        return 0;
    uint64_t n = s_seq < DEVICE_TRACE_RING_SIZE ? s_seq : DEVICE_TRACE_RING_SIZE;
    if (n > count)
        n = count;
    for (uint64_t i = 0; i < n; ++i)
        out[i] = s_ring[(s_seq - n + i) % DEVICE_TRACE_RING_SIZE];
    return (uint32_t)n;
}
