/*
 * Stamps each host frame at up to four points and turns the newest frames into JSON statistics or
 * a per-frame dump. latency_ring_frame_begin opens a record, and the mark and restamp calls write
 * into whichever record is newest, so a frame must be begun before it is marked. The reports walk
 * frame numbers from window_first up to s_head and use valid to skip slots that a later frame has
 * taken over. The ring, its head and the scratch array are shared statics without a lock, so calls
 * must not overlap.
 */
#include "machine/latency_ring.h"

#include <algorithm>
#include <stdio.h>
#include <string.h>

#include "platform/clock.h"

static LatencyRecord s_ring[LATENCY_RING_SIZE];
// Number of frames begun, which is also the next frame's number; the newest record is s_head - 1,
// and 0 means there is none.
static uint64_t s_head;
static char s_backend[16] = "?";
static int32_t s_present_mode = 1;
// Refilled by each collect call and sorted in place by the summary, so its contents hold for one
// statistic at a time.
static double s_stats_scratch[LATENCY_RING_SIZE];
static uint64_t (*s_now)(void) = platform_monotonic_ns;
static uint64_t s_frequency = 1000000000u;

void latency_ring_set_counter(uint64_t (*now)(void), uint64_t frequency)
{
    // A null counter also discards the frequency argument, since the monotonic clock counts
    // nanoseconds.
    s_now = now ? now : platform_monotonic_ns;
    s_frequency = now ? frequency : 1000000000u;
    /* Stamps of the old counter mean nothing against the new one. */
    s_head = 0;
}

uint64_t latency_ring_frame_begin(void)
{
    uint64_t n = s_head;
    // The ring size is a power of two, so the mask is a modulo: frame 4097 reuses slot 1.
    LatencyRecord* r = &s_ring[n & (LATENCY_RING_SIZE - 1u)];
    // A zero stamp means the phase was not reached; without the clear, the slot would still show
    // stamps of the frame 4096 earlier.
    memset(r, 0, sizeof *r);
    r->frame = n;
    s_head = n + 1;
    r->input = s_now();
    return r->input;
}

static LatencyRecord* newest(void) { return s_head ? &s_ring[(s_head - 1) & (LATENCY_RING_SIZE - 1u)] : NULL; }

void latency_ring_mark(int32_t phase)
{
    // Phases 1, 2 and 3 fill paced, swap_begin and swap_end; another phase, or a mark before the
    // first frame, is ignored.
    LatencyRecord* r = newest();
    if (r == NULL || phase < 1 || phase > 3)
        return;
    uint64_t t = s_now();
    if (phase == 1)
        r->paced = t;
    else if (phase == 2)
        r->swap_begin = t;
    else
        r->swap_end = t;
}

void latency_ring_restamp_input(void)
{
    // Moves the start of the newest frame's intervals to now, which shortens its input_to_swap and
    // shifts the frame periods on both sides of it.
    LatencyRecord* r = newest();
    if (r != NULL)
        r->input = s_now();
}

void latency_ring_set_backend(const char* name)
{
    if (name == NULL)
        return;
    snprintf(s_backend, sizeof s_backend, "%s", name);
}

void latency_ring_set_present_mode(int32_t mode) { s_present_mode = mode; }

static const LatencyRecord* valid(uint64_t i)
{
    // Once frame i + 4096 has begun, it owns the slot and its number no longer matches i.
    const LatencyRecord* r = &s_ring[i & (LATENCY_RING_SIZE - 1u)];
    return r->frame == i ? r : NULL;
}

// Microseconds per counter tick: 0.001 at 1000000000 ticks per second. A zero frequency counts as
// one tick per second to avoid dividing by zero.
static double scale(void) { return s_frequency ? 1000000.0 / (double)s_frequency : 1000000.0; }

// With 1000 frames begun and n = 240 the window starts at 760; with only 10 begun it starts at 0.
// n must not be negative, which both reports ensure.
static uint64_t window_first(int32_t n) { return s_head > (uint64_t)n ? s_head - (uint64_t)n : 0; }

/* Field selectors of an interval statistic; index 0 is the frame period. */
static const size_t k_from[4] = {0, offsetof(LatencyRecord, input), offsetof(LatencyRecord, swap_begin),
                                 offsetof(LatencyRecord, input)};
static const size_t k_to[4] = {0, offsetof(LatencyRecord, swap_begin), offsetof(LatencyRecord, swap_end),
                               offsetof(LatencyRecord, paced)};
static const char* const k_stat_names[4] = {"frame_period", "input_to_swap", "swap_block", "input_to_paced"};

// The offset must name a uint64_t member of the record, as those in k_from and k_to do.
static uint64_t field(const LatencyRecord* r, size_t off) { return *(const uint64_t*)((const char*)r + off); }

// Fills the scratch array with one statistic in microseconds and returns how many samples it
// holds. Frames lacking a needed stamp are left out, so the count can be below n.
static int32_t collect(int stat, int32_t n)
{
    int32_t count = 0;
    double sc = scale();
    for (uint64_t i = window_first(n); i < s_head && count < (int32_t)LATENCY_RING_SIZE; ++i) {
        const LatencyRecord* r = valid(i);
        if (r == NULL)
            continue;
        if (stat == 0) {
            // The period needs the preceding frame, which may lie just before the window; if its
            // slot has been reused, this frame gives no sample.
            const LatencyRecord* p = i > 0 ? valid(i - 1) : NULL;
            if (p != NULL && p->input != 0 && p->input <= r->input)
                s_stats_scratch[count++] = (double)(r->input - p->input) * sc;
            continue;
        }
        uint64_t a = field(r, k_from[stat]), b = field(r, k_to[stat]);
        if (a != 0 && b != 0 && b >= a)
            s_stats_scratch[count++] = (double)(b - a) * sc;
    }
    return count;
}

// Returns the text length after one snprintf, which reports the length it wanted rather than what
// fitted. With size 100, len 90 and wrote 20 the result is 99, the terminator's position, so later
// appends add nothing.
static int32_t append(char* buf, int32_t size, int32_t len, int32_t wrote)
{
    (void)buf;
    if (wrote < 0)
        return len;
    int64_t total = (int64_t)len + wrote;
    if (size > 0 && total > size - 1)
        return size - 1 > len ? size - 1 : len;
    return (int32_t)total;
}

// Works on the caller's buf, size and len variables by name.
#define LR_APPEND(...)                                                                                    \
    do {                                                                                                  \
        int32_t room_ = size - len;                                                                       \
        int32_t w_ = snprintf(room_ > 0 ? buf + len : NULL, room_ > 0 ? (size_t)room_ : 0, __VA_ARGS__); \
        len = append(buf, size, len, w_);                                                                 \
    } while (0)

int32_t latency_ring_summary_json(char* buf, int32_t size, int32_t n)
{
    if (buf == NULL || size <= 0)
        return 0;
    if (n <= 0)
        n = 240;
    int32_t len = 0;
    buf[0] = '\0';
    LR_APPEND("{\"backend\":\"%s\",\"present_mode\":%d,\"frames\":%llu,", s_backend, s_present_mode,
              (unsigned long long)s_head);
    for (int stat = 0; stat < 4; ++stat) {
        int32_t count = collect(stat, n);
        double mean = 0, mn = 0, mx = 0, p50 = 0, p95 = 0;
        if (count > 0) {
            // Sorted order gives the minimum, maximum and percentiles by index. For 10 samples p50
            // is index 5 and p95 index 9; both factors are below 1, so the index stays under
            // count.
            std::sort(s_stats_scratch, s_stats_scratch + count);
            double sum = 0;
            for (int32_t i = 0; i < count; ++i)
                sum += s_stats_scratch[i];
            mean = sum / count;
            mn = s_stats_scratch[0];
            mx = s_stats_scratch[count - 1];
            p50 = s_stats_scratch[(int32_t)(0.5 * count)];
            p95 = s_stats_scratch[(int32_t)(0.95 * count)];
        }
        LR_APPEND("%s\"%s\":{\"mean_us\":%.1f,\"min_us\":%.1f,\"max_us\":%.1f,\"p50_us\":%.1f,\"p95_us\":%.1f,\"n\":%d}",
                  stat ? "," : "", k_stat_names[stat], mean, mn, mx, p50, p95, count);
    }
    LR_APPEND("}");
    return len;
}

// Offset of a stamp from base in microseconds, or -1.0 for a phase not reached. The unsigned
// difference is taken the larger way round, so an earlier stamp comes out negative instead of
// wrapping.
static double rel(uint64_t stamp, uint64_t base, double sc)
{
    if (stamp == 0)
        return -1.0;
    return stamp >= base ? (double)(stamp - base) * sc : -(double)(base - stamp) * sc;
}

int32_t latency_ring_dump_json(char* buf, int32_t size, int32_t n)
{
    if (buf == NULL || size <= 0)
        return 0;
    if (n <= 0)
        n = 120;
    int32_t len = 0;
    buf[0] = '\0';
    LR_APPEND("[");
    double sc = scale();
    uint64_t base = 0;
    int first = 1;
    for (uint64_t i = window_first(n); i < s_head; ++i) {
        const LatencyRecord* r = valid(i);
        if (r == NULL)
            continue;
        // The oldest valid frame's input becomes time zero for the whole dump, which puts all its
        // frames on one axis.
        if (first)
            base = r->input;
        LR_APPEND("%s{\"f\":%llu,\"input\":%.1f,\"paced\":%.1f,\"swap_begin\":%.1f,\"swap_end\":%.1f}",
                  first ? "" : ",", (unsigned long long)i, rel(r->input, base, sc), rel(r->paced, base, sc),
                  rel(r->swap_begin, base, sc), rel(r->swap_end, base, sc));
        first = 0;
        // The walk goes from oldest to newest, so a buffer that is too small loses the newest
        // frames.
        if (size - len < 128)
            break;
    }
    LR_APPEND("]");
    return len;
}

void starvation_ring_record(uint32_t, uint32_t) {}
void starvation_watchdog_heartbeat(void) {}
void starvation_watchdog_check(void) {}
int32_t starvation_ring_dump(char*, int32_t) { return 0; }
void starvation_ring_reset(void) {}
void starvation_ring_pc_sample(void) {}
uint64_t starvation_ring_total(void) { return 0; }
int32_t starvation_ring_get(uint64_t, void*) { return 0; }
