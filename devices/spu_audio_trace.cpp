// Audio traces: four PCM taps (SPU output, CD input, host output, dry
// voice mix), a ring of audio events with counters, and WAV dumps.
// Tap 2 is written on SDL's audio thread while the main thread reads the
// stats, so every header field and counter is an atomic; each tap and the
// event ring still have a single writer, so relaxed loads and stores with a
// release on the frame count are enough.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "devices/spu.h"
#include "devices/spu_internal.h"
#include "platform/fs.h"
#include "platform/memory.h"

namespace {

// Counts run from the last init and cover PCM passed to the tap even while no ring is mapped. The
// ring position is derived from `written`, so the two cannot drift apart.
struct TapHeader {
    std::atomic<uint64_t> written;
    std::atomic<uint64_t> nonzero;
    std::atomic<uint64_t> loud;
    std::atomic<int32_t> peak;
    std::atomic<int32_t> rate;
};

}  // namespace

// Masking a running count gives a ring slot only if both ring sizes are powers of two.
static constexpr uint64_t kTapMask = AUDIO_TRACE_TAP_FRAMES - 1;
static constexpr uint64_t kEventMask = AUDIO_TRACE_EVENTS - 1;

/* The taps' PCM (one block, tap after tap) and the event ring: null until
 * switched on, then kept for the process. Tap 2's writer, on the audio
 * thread, may see the switch late, never a ring half set up. */
static constexpr uint64_t kTapBytes = (uint64_t)AUDIO_TRACE_TAP_FRAMES * 2 * sizeof(int16_t);
static std::atomic<int16_t*> s_tap_ring{nullptr};
static TapHeader s_tap[AUDIO_TRACE_TAPS] = {
    {{0}, {0}, {0}, {0}, {44100}},
    {{0}, {0}, {0}, {0}, {44100}},
    {{0}, {0}, {0}, {0}, {44100}},
    {{0}, {0}, {0}, {0}, {44100}},
};

static std::atomic<AudioTraceEvent*> s_events{nullptr};
// Counts stored events, so it stands still until the ring is mapped.
static std::atomic<uint64_t> s_event_head;
static std::atomic<uint32_t> s_noted_frame;
static std::atomic<uint64_t> s_pump_calls, s_pump_skips, s_underruns, s_mute_events,
    s_unmute_events;
static std::atomic<uint32_t> s_queue_hiwater;
// Starts at the largest value so that the first render event lowers it; audio_trace_get_stats
// reports this start value as 0.
static std::atomic<uint32_t> s_queue_lowater{0xFFFFFFFFu};

static constexpr auto kRelaxed = std::memory_order_relaxed;

// Clears the counts but keeps the mapped rings and the tap rates. Old PCM stays in memory yet is
// out of reach, because dumps go by `written`. Call it while no tap is being fed: audio_trace_pcm
// loads its total early and stores the sum at the end, which would undo the reset.
void audio_trace_init(void)
{
    for (TapHeader& t : s_tap) {
        t.written.store(0, kRelaxed);
        t.nonzero.store(0, kRelaxed);
        t.loud.store(0, kRelaxed);
        t.peak.store(0, kRelaxed);
    }
    s_event_head.store(0, kRelaxed);
    s_noted_frame.store(0, kRelaxed);
    s_pump_calls.store(0, kRelaxed);
    s_pump_skips.store(0, kRelaxed);
    s_underruns.store(0, kRelaxed);
    s_mute_events.store(0, kRelaxed);
    s_unmute_events.store(0, kRelaxed);
    s_queue_hiwater.store(0, kRelaxed);
    s_queue_lowater.store(0xFFFFFFFFu, kRelaxed);
}

// Repeated calls keep a ring that is already mapped and try again for one that is still null. The
// two are independent: if one mapping fails, the other still records, but the result is 0.
int32_t audio_trace_switch_on(void)
{
    if (!s_tap_ring.load(std::memory_order_acquire))
        s_tap_ring.store(static_cast<int16_t*>(platform_ring_map("the audio PCM trace", AUDIO_TRACE_TAPS * kTapBytes)),
                         std::memory_order_release);
    if (!s_events.load(std::memory_order_acquire))
        s_events.store(static_cast<AudioTraceEvent*>(platform_ring_map(
                           "the audio event trace", (uint64_t)AUDIO_TRACE_EVENTS * sizeof(AudioTraceEvent))),
                       std::memory_order_release);
    return s_tap_ring.load(kRelaxed) && s_events.load(kRelaxed);
}

// The rate goes into the WAV header of a dump; the PCM itself is not resampled.
void audio_trace_set_tap_rate(uint32_t tap, int32_t rate)
{
    if (tap >= AUDIO_TRACE_TAPS || rate == 0)
        return;
    s_tap[tap].rate.store(rate, kRelaxed);
}

int32_t audio_trace_tap_rate(uint32_t tap)
{
    return tap >= AUDIO_TRACE_TAPS ? 44100 : s_tap[tap].rate.load(kRelaxed);
}

void audio_trace_note_frame(int32_t frame) { s_noted_frame.store((uint32_t)frame, kRelaxed); }

// Frames are interleaved stereo, two int16 values or four bytes each. Runs on the tap's one writer
// thread.
void audio_trace_pcm(uint32_t tap, const int16_t* frames, int32_t count)
{
    if (!frames || count <= 0 || tap >= AUDIO_TRACE_TAPS)
        return;
    TapHeader& h = s_tap[tap];
    int16_t* const taps = s_tap_ring.load(std::memory_order_acquire);
    const uint64_t w = h.written.load(kRelaxed);
    // Copy in at most two contiguous pieces, then count over the input in
    // a loop simple enough for the compiler to vectorise.
    // A call longer than the ring keeps only its newest frames.
    const uint64_t skip = (uint64_t)count > AUDIO_TRACE_TAP_FRAMES
                              ? (uint64_t)count - AUDIO_TRACE_TAP_FRAMES
                              : 0;
    const uint64_t keep = (uint64_t)count - skip;
    // Adding skip puts each kept frame in the slot its absolute number gives, as if the dropped
    // frames had been written too. For a ring of N frames with w = N - 10 and count = 30, idx is N
    // - 10, the first piece is 10 frames and the other 20 go to slot 0.
    const uint64_t idx = (w + skip) & kTapMask;
    uint64_t first = AUDIO_TRACE_TAP_FRAMES - idx;
    if (first > keep)
        first = keep;
    // With tracing off the copy is left out, but the counting below still runs.
    if (taps) {
        int16_t* ring = taps + (uint64_t)tap * AUDIO_TRACE_TAP_FRAMES * 2;
        std::memcpy(&ring[idx * 2], frames + skip * 2, (size_t)first * 4);
        if (keep > first)
            std::memcpy(&ring[0], frames + (skip + first) * 2, (size_t)(keep - first) * 4);
    }
    uint32_t nonzero = 0, loud = 0;
    int32_t peak = 0;
    // 64-bit, since twice a large int32 count would overflow.
    const int64_t n = 2 * (int64_t)count;
    for (int64_t i = 0; i < n; i += 2) {
        // Widened before negation: -32768 has no positive int16 counterpart, so a peak can read
        // 32768.
        int32_t l = frames[i], r = frames[i + 1];
        int32_t ml = l < 0 ? -l : l, mr = r < 0 ? -r : r;
        int32_t m = ml > mr ? ml : mr;
        nonzero += m != 0;
        // A frame is loud when its larger channel exceeds 256; exactly 256 does not count.
        loud += m > 256;
        peak = m > peak ? m : peak;
    }
    // A plain load and store is enough with one writer per tap; a second writer would lose counts.
    h.nonzero.store(h.nonzero.load(kRelaxed) + nonzero, kRelaxed);
    h.loud.store(h.loud.load(kRelaxed) + loud, kRelaxed);
    if (peak > h.peak.load(kRelaxed))
        h.peak.store(peak, kRelaxed);
    // Stored last with release, so a reader that acquires this total also sees the PCM before it.
    // It grows by the full count, including frames skipped above.
    h.written.store(w + (uint64_t)count, std::memory_order_release);
}

// Stores the event if the ring is mapped, then updates the counters either way. `value` lands in
// field a and `address` in field b, whatever they mean for the kind.
void audio_trace_event(uint32_t kind, int32_t value, uint32_t address)
{
    if (AudioTraceEvent* const events = s_events.load(std::memory_order_acquire)) {
        const uint64_t head = s_event_head.load(kRelaxed);
        AudioTraceEvent& e = events[head & kEventMask];
        e.seq = head;
        // The SPU output tap's frame total places the event within that tap's PCM.
        e.smp = s_tap[AUDIO_TAP_SPU_OUT].written.load(kRelaxed);
        e.frame = s_noted_frame.load(kRelaxed);
        e.kind = (uint16_t)kind;
        e.zero = 0;
        e.a = (uint32_t)value;
        e.b = address;
        // Published after the fields are filled, so a reader never counts a half-written new
        // entry.
        s_event_head.store(head + 1, std::memory_order_release);
    }
    switch (kind) {
    case AUDIO_EV_RENDER:
        s_pump_calls.fetch_add(1, kRelaxed);
        // For render events `address` carries the queue level. Levels 800, 300 and 500 leave a
        // high mark of 800 and a low mark of 300.
        if (address > s_queue_hiwater.load(kRelaxed))
            s_queue_hiwater.store(address, kRelaxed);
        if (address < s_queue_lowater.load(kRelaxed))
            s_queue_lowater.store(address, kRelaxed);
        break;
    case AUDIO_EV_SKIP:
        s_pump_skips.fetch_add(1, kRelaxed);
        break;
    case AUDIO_EV_UNDERRUN:
        s_underruns.fetch_add(1, kRelaxed);
        break;
    case AUDIO_EV_MUTE:
        s_mute_events.fetch_add(1, kRelaxed);
        break;
    case AUDIO_EV_UNMUTE:
        s_unmute_events.fetch_add(1, kRelaxed);
        break;
    default:
        break;
    }
}

// Each value is loaded on its own, so the result is not one consistent moment while writers run.
void audio_trace_get_stats(AudioTraceStats* out)
{
    if (!out)
        return;
    std::memset(out, 0, sizeof *out);
    for (uint32_t t = 0; t < AUDIO_TRACE_TAPS; t++) {
        out->written[t] = s_tap[t].written.load(std::memory_order_acquire);
        out->nonzero[t] = s_tap[t].nonzero.load(kRelaxed);
        out->loud[t] = s_tap[t].loud.load(kRelaxed);
        out->peak[t] = s_tap[t].peak.load(kRelaxed);
    }
    out->pump_calls = s_pump_calls.load(kRelaxed);
    out->pump_skips = s_pump_skips.load(kRelaxed);
    out->underruns = s_underruns.load(kRelaxed);
    out->queue_hiwater = s_queue_hiwater.load(kRelaxed);
    uint32_t low = s_queue_lowater.load(kRelaxed);
    out->queue_lowater = low == 0xFFFFFFFFu ? 0 : low;
    out->mutes = s_mute_events.load(kRelaxed);
    out->unmutes = s_unmute_events.load(kRelaxed);
    out->events_total = s_event_head.load(kRelaxed);
}

uint64_t audio_trace_tap_total(uint32_t tap)
{
    return tap >= AUDIO_TRACE_TAPS ? 0 : s_tap[tap].written.load(std::memory_order_acquire);
}

uint64_t audio_trace_events_total(void) { return s_event_head.load(std::memory_order_acquire); }

// Copies the newest events, oldest first, and returns how many. With 10 events stored and count 4,
// first is 6 and events 6 to 9 are copied.
uint32_t audio_trace_events_get(AudioTraceEvent* out, uint32_t count)
{
    const uint64_t total = s_event_head.load(std::memory_order_acquire);
    const AudioTraceEvent* const events = s_events.load(std::memory_order_acquire);
    if (!out || count == 0 || total == 0 || !events)
        return 0;
    uint64_t first;
    const uint32_t n = spu_ring_window(total, count, AUDIO_TRACE_EVENTS, &first);
    for (uint32_t i = 0; i < n; i++)
        out[i] = events[(first + i) & kEventMask];
    return n;
}

// Low byte first, whatever the host order: 44100 (0xAC44) in four bytes becomes 44 AC 00 00.
static void put_le(uint8_t* p, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

// A negative start means the oldest frame still held; otherwise start is an absolute frame number,
// comparable with audio_trace_tap_total. A max_frames of 0, or beyond what is there, takes
// everything from that point. Returns the frames written, or -1.
int64_t audio_trace_dump_wav(uint32_t tap, const char* path, int64_t start, uint64_t max_frames)
{
    if (tap >= AUDIO_TRACE_TAPS || !path || !path[0])
        return -1;
    const uint64_t w = s_tap[tap].written.load(std::memory_order_acquire);
    const int16_t* const taps = s_tap_ring.load(std::memory_order_acquire);
    if (w == 0 || !taps)
        return -1;
    const uint64_t avail = w < AUDIO_TRACE_TAP_FRAMES ? w : AUDIO_TRACE_TAP_FRAMES;
    uint64_t first, count;
    if (start < 0) {
        // The limit keeps the oldest frames of the ring, not the newest.
        first = w - avail;
        count = (max_frames >= 1 && max_frames <= avail) ? max_frames : avail;
    } else {
        // A start that has already been overwritten moves up to the oldest frame held: with a ring
        // of N frames and w = N + 500, a start of 100 becomes 500.
        first = (uint64_t)start > w - avail ? (uint64_t)start : w - avail;
        if (first >= w)
            return -1;
        uint64_t left = w - first;
        count = (max_frames >= 1 && max_frames <= left)
                    ? (max_frames < AUDIO_TRACE_TAP_FRAMES ? max_frames : AUDIO_TRACE_TAP_FRAMES)
                    : (left < AUDIO_TRACE_TAP_FRAMES ? left : AUDIO_TRACE_TAP_FRAMES);
    }
    const uint64_t bytes = 44 + count * 4;
    uint8_t* buf = (uint8_t*)std::malloc((size_t)bytes);
    if (!buf)
        return -1;
    const uint32_t rate = (uint32_t)audio_trace_tap_rate(tap);
    std::memcpy(buf, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the PCM.
    put_le(buf + 4, (uint32_t)(count * 4 + 36), 4);
    std::memcpy(buf + 8, "WAVEfmt ", 8);
    put_le(buf + 16, 16, 4);
    // Format 1 is plain PCM, followed by two channels.
    put_le(buf + 20, 1, 2);
    put_le(buf + 22, 2, 2);
    put_le(buf + 24, rate, 4);
    // Bytes per second, at 4 bytes a frame: 44100 gives 176400.
    put_le(buf + 28, rate * 4, 4);
    put_le(buf + 32, 4, 2);
    put_le(buf + 34, 16, 2);
    std::memcpy(buf + 36, "data", 4);
    put_le(buf + 40, (uint32_t)(count * 4), 4);
    // Copy in contiguous pieces from the ring position of the first frame.
    const int16_t* ring = taps + (uint64_t)tap * AUDIO_TRACE_TAP_FRAMES * 2;
    uint64_t done = 0;
    // Takes at most two passes, since count never exceeds the ring.
    while (done < count) {
        uint64_t idx = (first + done) & kTapMask;
        uint64_t piece = AUDIO_TRACE_TAP_FRAMES - idx;
        if (piece > count - done)
            piece = count - done;
        // Samples are copied in host order, which matches WAV on a little-endian host.
        std::memcpy(buf + 44 + done * 4, &ring[idx * 2], (size_t)piece * 4);
        done += piece;
    }
    const int32_t rc = platform_write_file_atomic(path, buf, bytes);
    std::free(buf);
    return rc == 0 ? (int64_t)count : -1;
}
