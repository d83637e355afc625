/*
 * Watches the guest from a thread of its own and leaves JSON reports when it stops making
 * progress. Once started, the thread takes a beat about every 100 ms, stores it in a ring,
 * compares it with the beat 19 earlier, lets the dump policy decide whether that calls for a full
 * dump, and then replaces the small heartbeat file. A fatal error asks this thread for the dump
 * and waits for it, while a crash writes a reduced one inside the signal handler; one flag lets
 * the first of the two through. Start must come before either.
 */
#include "diagnostics/freeze_heartbeat.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "devices/sio.h"
#include "diagnostics/crash_trace.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/freeze_dump_policy.h"
#include "diagnostics/freeze_dump_sections.h"
#include "host/host_frame.h"
#include "host/present_cadence.h"
#include "machine/cpu_state.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "machine/scheduler.h"
#include "machine/timers.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/interp_core.h"
#include "overlays/overlay_loader.h"
#include "platform/crash.h"
#include "platform/fs.h"
#include "platform/stack_sampler.h"

namespace {

// One sample of the guest's progress. The counters are running totals, so a rate only comes from
// subtracting two beats, as classify does.
struct Beat {
    uint64_t frame;
    uint64_t cycle;
    uint64_t reentry_blocks;
    uint64_t dirty_insns;
    uint32_t current_func;
    uint32_t last_store_pc;
    uint32_t i_stat;
    uint16_t sio_stat;
    uint16_t sio_ctrl;
    uint8_t in_exception;
    uint8_t mc_max_state;
    int64_t wall;
    uint64_t tcp_stall_ms;
    uint16_t t1_count;
    uint64_t t1_irq_fired;
};

// 64 beats at about 100 ms each keep at least the last six seconds.
constexpr uint32_t kRingSize = 64;
// Must stay above kCompareDistance: the current beat and the 19 before it make 20. With fewer in
// the ring, the comparison would use a slot that was not filled yet.
constexpr uint32_t kWarmupBeats = 20;
// 19 beats of about 100 ms put some 1.9 seconds between the two samples compared. It has to be
// smaller than kRingSize.
constexpr uint32_t kCompareDistance = 19;
constexpr int32_t kHeartbeatSize = 65536;
// Room for hb_format_cpu_scratchpad: the 1024 scratchpad bytes alone take 2048 hex digits, the 32
// registers 415 characters with their commas, and the four memory windows at most 480 digits.
constexpr int32_t kCpuTextSize = 6144;

Beat s_ring[kRingSize];
// The next slot to write; once the ring is full this is also the oldest entry.
uint32_t s_ring_head = 0;
// Grows to kRingSize and stays there.
uint32_t s_ring_count = 0;
FreezeDumpPolicy s_dump_policy;
// Set just before a dump is started from this file, because freeze_dump_write takes no kind
// argument and reads it here to name the dump and to choose the stack section.
uint32_t s_last_wedge_kind = 0;
/* Taken by the heartbeat thread and by a crashed thread alike. */
std::atomic<uint32_t> s_dump_sequence{0};
// Lets one stdio dump run at a time. It also guards s_dump_stdio and the dump's use of s_cpu_text,
// so it may be cleared only once the stream is closed.
std::atomic<uint32_t> s_dump_in_progress{0};
// Set by the first fatal error or crash and not cleared again, so one process writes at most one
// such dump.
std::atomic<uint32_t> s_fatal_requested{0};
// Set when the fatal dump attempt is over, whether or not a file came of it; the thread that asked
// waits on this.
std::atomic<uint32_t> s_fatal_done{0};
std::atomic<uint32_t> s_started{0};
/* Asked to end (at process exit), and its answer once it has. */
std::atomic<uint32_t> s_stop_requested{0};
// The thread's last store, made when it will write nothing more.
std::atomic<uint32_t> s_stopped{0};
// Goes into file names and JSON as it stands, so it must hold no slash, quote or backslash.
char s_backend[32] = "psx-runtime";
// Holds a thread only after s_started is set, so the functions that use it test that flag first.
pthread_t s_heartbeat_thread;
// Cuts the 100 ms wait short for a fatal request or a stop. The post itself says nothing of the
// reason; the flags do.
sem_t s_fatal_sem;
const bool s_sem_ready = sem_init(&s_fatal_sem, 0, 0) == 0;

char s_hb_text[kHeartbeatSize];
// Shared by freeze_dump_write and heartbeat_write. A beat finishes its dump before it fills this
// text again for the heartbeat.
char s_cpu_text[kCpuTextSize];
// The stream's own buffer during a dump, so it has to outlive the fclose.
char s_dump_stdio[65536];

const char kHeartbeatName[] = "psx_freeze_heartbeat.json";

/* Other threads' words: one relaxed load each, so a beat never works from
 * a value the compiler kept from an earlier read. */
template <typename T> T peek(const T& word)
{
    // Nothing orders these loads against each other, so the words of one beat can be a few guest
    // instructions apart.
    return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_relaxed);
}

// Also called in the crash handler, where POSIX permits time().
int64_t wall_seconds() { return (int64_t)time(nullptr); }

// The values of two modules gathered once, so that the beat and the report made from it show the
// same numbers.
struct Diag {
    uint64_t total_checks = 0;
    int32_t dispatch_count = 0;
    int32_t in_exception = 0;
    uint64_t cooldown = 0;
    uint64_t entries = 0;
    uint64_t reentry_blocks = 0;
    int32_t sio_irq_pending = 0;
    int32_t sio_countdown = 0;
    uint16_t sio_stat = 0;
    uint16_t sio_ctrl = 0;
    int32_t card_active = 0;
    int32_t mc_max = 0;
    int32_t tx_writes = 0;
};

// Runs in the crash handler as well, so a getter added here must take no lock and allocate
// nothing.
void read_diag(Diag& d)
{
    psx_get_freeze_diag(&d.total_checks, &d.dispatch_count, &d.in_exception, &d.cooldown, &d.entries,
                        &d.reentry_blocks);
    sio_get_freeze_diag(&d.sio_irq_pending, &d.sio_countdown, &d.sio_stat, &d.sio_ctrl, &d.card_active);
    d.mc_max = sio_get_mc_max_state();
    d.tx_writes = (int32_t)sio_get_tx_writes();
}

/* Appends to a bounded text; once something did not fit the text is
 * marked as overflowed and stays so. */
struct Text {
    char* buf;
    int32_t size;
    // Where the next piece goes, which is also where the terminating NUL stands after a textf.
    int32_t pos;
    bool overflow;
};

void textf(Text& t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void textf(Text& t, const char* fmt, ...)
{
    // Without this a short piece could still fit after a longer one was dropped, and the JSON
    // would have a hole in the middle.
    if (t.overflow)
        return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(t.buf + t.pos, (size_t)(t.size - t.pos), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted. With size 10 and pos 7, three characters need a
    // fourth byte for the NUL, so n 3 is already too long. The NUL put back at pos removes the
    // part that was written, so a piece goes in whole or not at all.
    if (n < 0 || n >= t.size - t.pos) {
        t.overflow = true;
        t.buf[t.pos] = 0;
        return;
    }
    t.pos += n;
}

// The order of the tests decides the name: a storm of exception re-entries that also slows the
// frames is called a storm, not slow frames. Spin is reached only when at least 10 frames went by.
uint32_t classify(const Beat& cur, const Beat& prev)
{
    // No new frame, or a counter that went back. This also keeps zero out of the division below.
    if (cur.frame < prev.frame || cur.frame == prev.frame)
        return FREEZE_KIND_HARD;
    const uint64_t df = cur.frame - prev.frame;
    // The first test keeps the unsigned subtraction from wrapping if the counter went back. The
    // division drops the remainder: over 4 frames, 80004 blocks give 20001 and count as a storm,
    // while 80003 give 20000 and do not.
    if (cur.reentry_blocks >= prev.reentry_blocks && (cur.reentry_blocks - prev.reentry_blocks) / df > 20000)
        return FREEZE_KIND_REENTRY_STORM;
    if (df < 10)
        return FREEZE_KIND_SLOW_FRAMES;
    // Frames advance, yet the function, the last store and the interpreted instruction count are
    // all as they were 19 beats ago.
    if (cur.current_func == prev.current_func && cur.last_store_pc == prev.last_store_pc &&
        cur.dirty_insns == prev.dirty_insns)
        return FREEZE_KIND_SPIN;
    return FREEZE_KIND_HEALTHY;
}

/* The fatal reason as a JSON string body: quote and backslash escaped,
 * control characters blanked, cut to fit out (with its NUL). */
void escape_reason(const char* reason, char* out, size_t size)
{
    size_t n = 0;
    for (const char* p = reason; *p; ++p) {
        const unsigned char c = (unsigned char)*p;
        if (c == '"' || c == '\\') {
            // An escape needs two bytes and the NUL one. Stopping before the pair means that a cut
            // text cannot end in a lone backslash, which would escape the closing quote.
            if (n + 3 > size)
                break;
            out[n++] = '\\';
            out[n++] = (char)c;
        } else {
            if (n + 2 > size)
                break;
            out[n++] = c < 0x20 ? ' ' : (char)c;
        }
    }
    out[n] = 0;
}

// The whole entry is one textf call, so an entry that does not fit is dropped entirely. The tail
// carries the comma, or nothing for the last beat.
void format_beat(Text& t, const Beat& b, const char* tail)
{
    textf(t,
          "    {\"wall\":%lld,\"frame\":%llu,\"cyc\":%llu,\"exc_re\":%llu,\"dirty_insns\":%llu,\"cur_fn\":\"0x%08X\","
          "\"store_pc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"in_exc\":%u,"
          "\"mc_max\":%u,\"t1_count\":%u,\"t1_irq_fired\":%llu,\"tcp_ms\":%llu}%s\n",
          (long long)b.wall, (unsigned long long)b.frame, (unsigned long long)b.cycle,
          (unsigned long long)b.reentry_blocks, (unsigned long long)b.dirty_insns, b.current_func, b.last_store_pc,
          b.i_stat, b.sio_stat, b.sio_ctrl, (unsigned)b.in_exception, (unsigned)b.mc_max_state, (unsigned)b.t1_count,
          (unsigned long long)b.t1_irq_fired, (unsigned long long)b.tcp_stall_ms, tail);
}

/* The ring entries oldest first; an entry that does not fit whole ends the
 * list. */
template <typename Emit> void for_each_beat(Emit emit)
{
    // Until the ring is full the oldest beat is in slot 0, afterwards in the slot about to be
    // overwritten. With 64 beats and head 5 the order is 5 to 63, then 0 to 4.
    const uint32_t start = s_ring_count >= kRingSize ? s_ring_head : 0;
    for (uint32_t i = 0; i < s_ring_count; ++i)
        emit(s_ring[(start + i) % kRingSize], i + 1 == s_ring_count);
}

void fill_beat(Beat& b, const Diag& d, uint64_t frame, uint64_t cycle, int64_t wall)
{
    b.frame = frame;
    b.cycle = cycle;
    b.reentry_blocks = d.reentry_blocks;
    b.dirty_insns = peek(g_dirty_ram_insns_run);
    b.current_func = peek(g_debug_current_func_addr);
    b.last_store_pc = peek(g_debug_last_store_pc);
    b.i_stat = peek(i_stat);
    b.sio_stat = d.sio_stat;
    b.sio_ctrl = d.sio_ctrl;
    b.in_exception = (uint8_t)d.in_exception;
    b.mc_max_state = (uint8_t)d.mc_max;
    b.wall = wall;
    b.tcp_stall_ms = debug_server_get_tcp_stall_ms();
    // timers_get_debug hands these two back along with the count and the interrupt total; a beat
    // does not keep them.
    uint16_t target = 0;
    uint32_t mode = 0;
    timers_get_debug(1, &b.t1_count, &target, &mode, &b.t1_irq_fired);
}

// For the fatal dump, which has no beat of its own. heartbeat_write passes the readings it already
// took instead.
int32_t write_dump_now(const Diag& d, int64_t wall, uint64_t frame, uint64_t cycle)
{
    return freeze_dump_write(wall, frame, cycle, d.reentry_blocks, peek(g_debug_current_func_addr),
                             peek(g_debug_last_store_pc), peek(i_stat), peek(i_mask), d.in_exception, d.total_checks,
                             (uint32_t)d.dispatch_count, d.entries, d.sio_stat, d.sio_ctrl, d.card_active, d.mc_max,
                             d.tx_writes);
}

/* The fatal dump, on the heartbeat thread (or on the thread that asked
 * when that is the heartbeat thread itself). A dump already being written
 * is waited for, up to five seconds, rather than losing this one. */
void write_fatal_dump()
{
    // 5000 naps of 1 ms. If the other dump is still running after that, freeze_dump_write finds
    // the flag set and returns 0.
    for (int i = 0; i < 5000 && s_dump_in_progress.load() != 0; ++i) {
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
    // Read after the wait, so the values are those of the moment the dump is written.
    Diag d;
    read_diag(d);
    // Has to come before the write, which reads it. The fatal kind takes no stack samples.
    s_last_wedge_kind = FREEZE_KIND_FATAL;
    (void)write_dump_now(d, wall_seconds(), peek(s_frame_count), psx_get_cycle_count());
}

/* ---- the fatal dump of a crash ----
 * Written from inside the crashed thread's own signal handler, which may
 * have interrupted it in the middle of stdio, a lock or a dump of its own:
 * the report's writer only (no stdio, no allocation, no lock, no wait on
 * another thread), and none of the sections whose writers print through
 * stdio. It shares nothing with a stdio dump the heartbeat thread may be
 * writing at the same moment but the sequence number. */

void dump_key(const char* key)
{
    crash_text_str("  \"");
    crash_text_str(key);
    crash_text_str("\":");
}

// The comma is part of the line, so something must always follow; the ring and the two stack keys
// close the object.
void dump_u64(const char* key, uint64_t value)
{
    dump_key(key);
    crash_text_u64(value);
    crash_text_str(",\n");
}

void dump_i64(const char* key, int64_t value)
{
    dump_key(key);
    crash_text_i64(value);
    crash_text_str(",\n");
}

/* "0x%0*X" as a JSON string. */
void dump_hex(const char* key, uint64_t value, int32_t digits)
{
    dump_key(key);
    // Quoted because JSON has no hexadecimal numbers.
    crash_text_str("\"0x");
    crash_text_hex(value, digits);
    crash_text_str("\",\n");
}

void name_put(char* out, size_t size, size_t* n, const char* text)
{
    // Keeps one byte for the NUL and cuts what does not fit. The caller notices a cut by the
    // length having reached size - 1.
    for (; *text && *n + 1 < size; ++text)
        out[(*n)++] = *text;
    out[*n] = 0;
}

void name_put_u64(char* out, size_t size, size_t* n, uint64_t v)
{
    char digits[24];
    int d = 0;
    // Digits come out lowest first and are turned round below: 305 is collected as 503. The do
    // loop gives 0 its one digit, and the largest 64-bit value has 20, so 24 bytes hold it with
    // the NUL.
    do {
        digits[d++] = (char)('0' + v % 10u);
        v /= 10u;
    } while (v != 0);
    char text[24];
    for (int i = 0; i < d; ++i)
        text[i] = digits[d - 1 - i];
    text[d] = 0;
    name_put(out, size, n, text);
}

// Repeats by hand the scalar keys of freeze_dump_write, apart from the two tcp ones, so a key
// renamed there has to be renamed here. It leaves out the caps, the trace sections and the CPU
// text, and it does not touch s_dump_in_progress.
void write_fatal_dump_in_handler()
{
    Diag d;
    read_diag(d);
    const int64_t wall = wall_seconds();
    const uint64_t frame = peek(s_frame_count);
    const uint64_t cycle = psx_get_cycle_count();
    // The number keeps two dumps of the same second from sharing a name.
    const uint32_t seq = s_dump_sequence.fetch_add(1);

    char name[128];
    size_t n = 0;
    name[0] = 0;
    name_put(name, sizeof name, &n, "psx_freeze_dump_");
    name_put(name, sizeof name, &n, s_backend);
    name_put(name, sizeof name, &n, "_");
    if (wall < 0)
        name_put(name, sizeof name, &n, "-");
    // Negated as an unsigned value, because the lowest int64_t has no positive counterpart. A time
    // of -5 gives the minus sign above and then 5.
    name_put_u64(name, sizeof name, &n, wall < 0 ? (uint64_t)0 - (uint64_t)wall : (uint64_t)wall);
    name_put(name, sizeof name, &n, "_");
    name_put_u64(name, sizeof name, &n, seq);
    name_put(name, sizeof name, &n, ".json");
    // A name that fills the buffer may have been cut, so no dump is written under it.
    // crash_text_begin must succeed before any other crash_text call.
    if (n + 1 >= sizeof name || !crash_text_begin())
        return;

    crash_text_str("{\n  \"backend\":\"");
    crash_text_str(s_backend);
    crash_text_str("\",\n");
    dump_i64("wall_clock_epoch", wall);
    dump_u64("frame_count", frame);
    dump_u64("psx_cycle_count", cycle);
    dump_hex("current_func", peek(g_debug_current_func_addr), 8);
    dump_hex("last_store_pc", peek(g_debug_last_store_pc), 8);
    dump_u64("total_checks", d.total_checks);
    dump_u64("dispatch_count", (uint32_t)d.dispatch_count);
    dump_i64("in_exception", d.in_exception);
    dump_u64("exception_entries", d.entries);
    dump_u64("exception_reentry_blocks", d.reentry_blocks);
    dump_hex("sio_stat", d.sio_stat, 4);
    dump_hex("sio_ctrl", d.sio_ctrl, 4);
    dump_i64("sio_card_active", d.card_active);
    dump_hex("i_stat", peek(i_stat), 8);
    dump_hex("i_mask", peek(i_mask), 8);
    dump_i64("mc_max_state", d.mc_max);
    dump_i64("tx_writes", d.tx_writes);
    dump_u64("dirty_ram_blocks", peek(g_dirty_ram_blocks_run));
    dump_u64("dirty_ram_insns", peek(g_dirty_ram_insns_run));
    dump_u64("dirty_pump_max_gap_insns", peek(g_dirty_pump_max_gap_insns));
    dump_u64("dirty_pump_count", peek(g_dirty_pump_count));
    dump_u64("bail_first", peek(g_psx_bail_first));
    dump_u64("bail_resolved", peek(g_psx_bail_resolved));
    dump_u64("bail_flattened", peek(g_psx_bail_flattened));
    dump_u64("bail_anomaly", peek(g_psx_bail_anomaly));
    dump_u64("present_slow_count", (uint32_t)peek(g_present_slow_count));
    dump_i64("present_vsync_disabled", peek(g_present_vsync_disabled) ? 1 : 0);
    dump_u64("wedge_kind", FREEZE_KIND_FATAL);
    crash_text_str("  \"wedge_kind_name\":\"");
    crash_text_str(freeze_kind_name(FREEZE_KIND_FATAL));
    crash_text_str("\",\n  \"heartbeat_ring\":[\n");
    // Writes the keys of format_beat one by one, since that function formats through vsnprintf.
    // The two must be kept in step.
    for_each_beat([](const Beat& b, bool last) {
        crash_text_str("    {\"wall\":");
        crash_text_i64(b.wall);
        crash_text_str(",\"frame\":");
        crash_text_u64(b.frame);
        crash_text_str(",\"cyc\":");
        crash_text_u64(b.cycle);
        crash_text_str(",\"exc_re\":");
        crash_text_u64(b.reentry_blocks);
        crash_text_str(",\"dirty_insns\":");
        crash_text_u64(b.dirty_insns);
        crash_text_str(",\"cur_fn\":\"0x");
        crash_text_hex(b.current_func, 8);
        crash_text_str("\",\"store_pc\":\"0x");
        crash_text_hex(b.last_store_pc, 8);
        crash_text_str("\",\"i_stat\":\"0x");
        crash_text_hex(b.i_stat, 8);
        crash_text_str("\",\"sio_stat\":\"0x");
        crash_text_hex(b.sio_stat, 4);
        crash_text_str("\",\"sio_ctrl\":\"0x");
        crash_text_hex(b.sio_ctrl, 4);
        crash_text_str("\",\"in_exc\":");
        crash_text_u64(b.in_exception);
        crash_text_str(",\"mc_max\":");
        crash_text_u64(b.mc_max_state);
        crash_text_str(",\"t1_count\":");
        crash_text_u64(b.t1_count);
        crash_text_str(",\"t1_irq_fired\":");
        crash_text_u64(b.t1_irq_fired);
        crash_text_str(",\"tcp_ms\":");
        crash_text_u64(b.tcp_stall_ms);
        crash_text_str(last ? "}\n" : "},\n");
    });
    // No stack is sampled here; the empty arrays keep the keys that a full dump also has.
    crash_text_str("  ],\n  \"main_stack\":[],\n  \"main_stack_samples\":[]\n}\n");
    crash_text_end(name);
}

void* heartbeat_thread(void*)
{
    platform_crash_thread_init();
    for (;;) {
        // Tested once per round, so a stop that arrives during a beat takes effect after that beat
        // and the wait behind it.
        if (s_stop_requested.load())
            break;
        heartbeat_write();
        struct timespec deadline;
        // sem_timedwait measures its deadline on the realtime clock, so the time has to come from
        // the same clock.
        clock_gettime(CLOCK_REALTIME, &deadline);
        // The nanoseconds must stay below one second or the wait is refused: 950000000 plus
        // 100000000 becomes one more second and 50000000.
        deadline.tv_nsec += 100000000L;
        deadline.tv_sec += deadline.tv_nsec / 1000000000L;
        deadline.tv_nsec %= 1000000000L;
        // A signal only repeats the wait. The deadline is an absolute time, so repeats do not
        // lengthen it.
        while (sem_timedwait(&s_fatal_sem, &deadline) != 0 && errno == EINTR) {
        }
        // Asks the flags, not the result of the wait: a timeout and a stop also end up here. The
        // second test leaves out a dump that the crash handler has already finished.
        if (s_fatal_requested.load() && !s_fatal_done.load()) {
            write_fatal_dump();
            heartbeat_write(); /* the heartbeat shows the fatal reason at once */
            // Stored last, so the waiting thread goes on only when both the dump and the heartbeat
            // have been dealt with.
            s_fatal_done.store(1);
        }
    }
    s_stopped.store(1);
    return nullptr;
}

void peek_bytes(Text& t, const uint8_t* src, int32_t len)
{
    static const char kHex[] = "0123456789abcdef";
    // Each byte needs two digits and room for the NUL. Running out of room ends the digits early
    // without marking the text as overflowed. With len 0 the source is not touched, so it may be
    // null.
    for (int32_t i = 0; i < len && t.pos + 3 <= t.size && !t.overflow; ++i) {
        t.buf[t.pos++] = kHex[src[i] >> 4];
        t.buf[t.pos++] = kHex[src[i] & 15];
    }
    t.buf[t.pos < t.size ? t.pos : t.size - 1] = 0;
}

} // namespace

// write_fatal_dump_in_handler builds the same pattern by hand; a change has to be made in both.
int32_t freeze_dump_format_path(char* buf, uint64_t size, const char* backend, int64_t epoch, uint32_t sequence)
{
    if (!buf || !backend || size == 0)
        return 0;
    const int n = std::snprintf(buf, (size_t)size, "psx_freeze_dump_%s_%lld_%u.json", backend, (long long)epoch,
                                sequence);
    // A cut name counts as failure: 1 is returned only when the name and its NUL fit.
    return n > 0 && (uint64_t)n < size ? 1 : 0;
}

// Appends one memory window as a JSON object and returns the new end, or pos unchanged if the
// opening part does not fit. An address outside RAM and scratchpad gives len 0 and an empty hex
// string, so the object stays complete.
int32_t hb_append_ram_peek(char* buf, int32_t pos, int32_t size, uint32_t address, int32_t len)
{
    const uint8_t* src = nullptr;
    // Drops the top three bits, which on this CPU select the segment: 0x80165000 and 0xA0165000
    // both become 0x00165000.
    const uint32_t phys = address & 0x1FFFFFFFu;
    if (len < 0)
        len = 0;
    // One comparison tests both ends, because an address below the scratchpad wraps to a huge
    // unsigned number.
    if (phys - 0x1F800000u < 1024u) {
        const uint32_t off = phys - 0x1F800000u;
        src = memory_get_scratchpad_ptr();
        if (src) {
            src += off;
            // The window stops at the end of the 1 KB: offset 1000 with len 64 leaves 24 bytes.
            if ((uint32_t)len > 1024u - off)
                len = (int32_t)(1024u - off);
        }
    } else if ((address & 0x1F800000u) == 0) {
        // The 2 MB of RAM repeat through the first 8 MB, so 0x80200010 reads offset 0x10.
        const uint32_t off = address & 0x1FFFFFu;
        src = memory_get_ram_ptr();
        if (src) {
            src += off;
            if ((uint32_t)len > 0x200000u - off)
                len = (int32_t)(0x200000u - off);
        }
    }
    if (!src)
        len = 0;
    Text t{buf, size, pos, false};
    textf(t, "{\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", address, (int)len);
    if (t.overflow)
        return pos;
    peek_bytes(t, src, len);
    if (t.pos + 2 < t.size) {
        t.buf[t.pos++] = '"';
        t.buf[t.pos++] = '}';
        t.buf[t.pos] = 0;
    }
    return t.pos;
}

// Produces a run of members without the outer braces or a leading comma; both callers write those
// themselves. The return value is the length of the text.
int32_t hb_format_cpu_scratchpad(char* buf, int32_t size)
{
    if (!buf || size <= 0)
        return 0;
    const CPUState* cpu = debug_cpu_ptr;
    Text t{buf, size, 0, false};
    buf[0] = 0;
    // Loaded once, so sr and the two bits taken from it below agree. Without a CPU pointer every
    // register prints as 0.
    const uint32_t sr = cpu ? peek(cpu->cop0[PSX_COP0_SR]) : 0;
    textf(t,
          "  \"cpu\":{\"pc\":\"0x%08X\",\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"sr\":\"0x%08X\",\"cause\":\"0x%08X\","
          "\"epc\":\"0x%08X\",\"iec\":%u,\"im2\":%u,\"gpr\":[",
          cpu ? peek(cpu->pc) : 0, cpu ? peek(cpu->hi) : 0, cpu ? peek(cpu->lo) : 0, sr,
          cpu ? peek(cpu->cop0[PSX_COP0_CAUSE]) : 0, cpu ? peek(cpu->cop0[PSX_COP0_EPC]) : 0, sr & 1u,
          (sr >> 10) & 1u);
    for (int i = 0; i < 32; ++i)
        textf(t, "%s\"0x%08X\"", i ? "," : "", cpu ? peek(cpu->gpr[i]) : 0);
    textf(t, "]},\n  \"scratchpad\":\"");
    if (t.overflow)
        return t.pos;
    const uint8_t* sp = memory_get_scratchpad_ptr();
    if (sp)
        peek_bytes(t, sp, 1024);
    if (t.pos + 2 <= t.size) {
        t.buf[t.pos++] = '"';
        t.buf[t.pos] = 0;
    }
    uint32_t ra_win = 0, s0_win = 0, jal_target = 0;
    int32_t jal_len = 0;
    if (cpu) {
        // Register 31 is the MIPS return address and 16 is s0. Both are rounded down to a whole
        // instruction word.
        const uint32_t ra = peek(cpu->gpr[31]) & ~3u;
        const uint32_t s0 = peek(cpu->gpr[16]) & ~3u;
        // Shows 16 bytes before s0 as well, unless that would go below address 0.
        s0_win = s0 > 15 ? s0 - 16 : s0;
        uint32_t word = 0;
        bool have_word = false;
        if (ra >= 32) {
            ra_win = ra - 32;
            // A MIPS call returns past its delay slot, so the call instruction sits 8 bytes before
            // ra. The mask also removes the segment bits for the range tests.
            const uint32_t at = (ra - 8) & 0x1FFFFFFCu;
            // The upper bound is the last whole word of the 1 KB scratchpad, so the four bytes
            // read stay inside it.
            if (at >= 0x1F800000u && at <= 0x1F8003FCu) {
                const uint8_t* spp = memory_get_scratchpad_ptr();
                if (spp) {
                    std::memcpy(&word, spp + (at - 0x1F800000u), 4);
                    have_word = true;
                }
            } else if (at <= 0x7FFFFFu) {
                const uint8_t* ram = memory_get_ram_ptr();
                if (ram) {
                    std::memcpy(&word, ram + ((ra - 8) & 0x1FFFFCu), 4);
                    have_word = true;
                }
            }
        } else if (ra >= 8) {
            // Too close to 0 to go back 32 bytes, so the window starts at ra itself, but the word
            // at ra - 8 can still be read.
            ra_win = ra;
            const uint8_t* ram = memory_get_ram_ptr();
            if (ram) {
                std::memcpy(&word, ram + ((ra - 8) & 0x1FFFFCu), 4);
                have_word = true;
            }
        }
        const uint32_t op = word >> 26;
        // The top six bits are 2 for j and 3 for jal, the jumps that carry their target in the
        // word. For a call through a register the target stays 0 and its window is empty.
        if (have_word && (op == 2 || op == 3)) {
            // The low 26 bits count words; the top four bits come from the jump's own address. The
            // word 0x0C059400 with ra 0x80010008 gives 0x00165000, and with 0x80000000 added,
            // 0x80165000.
            jal_target = ((word << 2) & 0x0FFFFFFCu) | ((ra - 8) & 0xF0000000u);
            jal_len = jal_target ? 64 : 0;
        }
    }
    textf(t, ",\n  \"ram_peeks\":{\"ra\":");
    // The helper works on the same buffer, so its return value has to be put back into t.pos
    // before the next textf.
    if (!t.overflow)
        t.pos = hb_append_ram_peek(buf, t.pos, size, ra_win, 64);
    textf(t, ",\"s0\":");
    if (!t.overflow)
        t.pos = hb_append_ram_peek(buf, t.pos, size, s0_win, 48);
    textf(t, ",\"jal_target\":");
    if (!t.overflow)
        t.pos = hb_append_ram_peek(buf, t.pos, size, jal_target, jal_len);
    textf(t, ",\"overlay_80165000\":");
    if (!t.overflow)
        t.pos = hb_append_ram_peek(buf, t.pos, size, 0x80165000u, 64);
    textf(t, "}");
    return t.pos;
}

void freeze_dump_main_stack_json(FILE* f)
{
    void* frames[PLATFORM_STACK_SAMPLE_MAX];
    // The sampled thread cannot sample itself, so on that thread the result is treated as a
    // failure. The 128 asked for has to fit in the array above.
    const int32_t n = platform_stack_sampler_is_target() ? -1 : platform_stack_sample(frames, 128, 50);
    // Covers both a failure and a stack without frames.
    if (n <= 0) {
        std::fputs("[]", f);
        return;
    }
    std::fputc('[', f);
    for (int32_t i = 0; i < n; ++i) {
        const uint64_t pc = (uint64_t)(uintptr_t)frames[i];
        std::fprintf(f, "%s{\"depth\":%d,\"addr\":\"0x%016llX\"", i ? "," : "", (int)i, (unsigned long long)pc);
        PlatformSymbol sym;
        platform_symbolize(frames[i], &sym);
        if (sym.symbol[0]) {
            // Holds 510 characters and the NUL; longer symbols are cut. Each byte that would break
            // the JSON string becomes one underscore.
            char name[511];
            size_t k = 0;
            for (; k < 510 && sym.symbol[k]; ++k) {
                const unsigned char c = (unsigned char)sym.symbol[k];
                name[k] = (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) ? '_' : (char)c;
            }
            name[k] = 0;
            std::fprintf(f, ",\"symbol\":\"%s\",\"displacement\":%llu", name, (unsigned long long)sym.displacement);
        }
        if (sym.module_name[0]) {
            char mod[256];
            size_t k = 0;
            for (; k + 1 < sizeof mod && sym.module_name[k]; ++k) {
                const unsigned char c = (unsigned char)sym.module_name[k];
                mod[k] = (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) ? '_' : (char)c;
            }
            mod[k] = 0;
            // The offset into the module stays the same wherever the module is loaded, so it can
            // be compared between runs.
            std::fprintf(f, ",\"module\":\"%s\",\"rva\":\"0x%llX\"", mod,
                         (unsigned long long)(pc - sym.module_base));
        }
        std::fputc('}', f);
    }
    std::fputc(']', f);
}

int32_t freeze_dump_write(int64_t wall_epoch, uint64_t frame, uint64_t cycle, uint64_t reentry_blocks,
                          uint32_t current_func, uint32_t last_store_pc, uint32_t i_stat_value,
                          uint32_t i_mask_value, int32_t in_exception, uint64_t total_checks, uint32_t dispatch_count,
                          uint64_t exception_entries, uint16_t sio_stat, uint16_t sio_ctrl, int32_t card_active,
                          int32_t mc_max_state, int32_t tx_writes)
{
    uint32_t expected = 0;
    // Claims the dump in one step. A second caller gets 0 at once instead of waiting, and each
    // return below must first give the flag back.
    if (!s_dump_in_progress.compare_exchange_strong(expected, 1))
        return 0;
    // Taken even if the file cannot be created, so a number may be skipped but not used twice.
    const uint32_t seq = s_dump_sequence.fetch_add(1);
    char name[128];
    /* Written under a temporary name and renamed over its own: whatever
     * was left at the name (a link, a FIFO) is replaced, never written
     * through or waited on, and a reader never sees half a dump. */
    char temp[192];
    FILE* f = nullptr;
    if (freeze_dump_format_path(name, sizeof name, s_backend, wall_epoch, seq)) {
        /* A dump's name is new every time, so what a run killed mid-dump
         * left goes with the folder's sweep (once a run), not beside it. */
        platform_remove_dead_temp_files(name);
        const int fd = platform_create_report_file(name, temp, sizeof temp);
        if (fd >= 0) {
            f = fdopen(fd, "wb");
            if (!f) {
                // fdopen failed, so no stream owns the descriptor and it has to be closed by hand.
                // The 0 passed next is the same value a failed write passes at the end.
                close(fd);
                platform_publish_report_file(temp, name, 0);
            }
        }
    }
    if (!f) {
        s_dump_in_progress.store(0);
        return 0;
    }
    // setvbuf has to come before the first output on the stream.
    std::setvbuf(f, s_dump_stdio, _IOFBF, sizeof s_dump_stdio);
    // One copy for the whole dump, so the kind in the header and the choice of stack section
    // cannot differ.
    const uint32_t kind = s_last_wedge_kind;
    std::fprintf(f,
                 "{\n  \"backend\":\"%s\",\n  \"wall_clock_epoch\":%lld,\n  \"frame_count\":%llu,\n"
                 "  \"psx_cycle_count\":%llu,\n  \"current_func\":\"0x%08X\",\n  \"last_store_pc\":\"0x%08X\",\n"
                 "  \"total_checks\":%llu,\n  \"dispatch_count\":%u,\n  \"in_exception\":%d,\n"
                 "  \"exception_entries\":%llu,\n  \"exception_reentry_blocks\":%llu,\n  \"sio_stat\":\"0x%04X\",\n"
                 "  \"sio_ctrl\":\"0x%04X\",\n  \"sio_card_active\":%d,\n  \"i_stat\":\"0x%08X\",\n"
                 "  \"i_mask\":\"0x%08X\",\n  \"mc_max_state\":%d,\n  \"tx_writes\":%d,\n",
                 s_backend, (long long)wall_epoch, (unsigned long long)frame, (unsigned long long)cycle, current_func,
                 last_store_pc, (unsigned long long)total_checks, dispatch_count, (int)in_exception,
                 (unsigned long long)exception_entries, (unsigned long long)reentry_blocks, sio_stat, sio_ctrl,
                 (int)card_active, i_stat_value, i_mask_value, (int)mc_max_state, (int)tx_writes);
    std::fprintf(f,
                 "  \"dirty_ram_blocks\":%llu,\n  \"dirty_ram_insns\":%llu,\n  \"dirty_pump_max_gap_insns\":%llu,\n"
                 "  \"dirty_pump_count\":%llu,\n  \"tcp_send_stall_ms\":%llu,\n  \"tcp_clients_dropped\":%u,\n"
                 "  \"bail_first\":%llu,\n  \"bail_resolved\":%llu,\n  \"bail_flattened\":%llu,\n"
                 "  \"bail_anomaly\":%llu,\n  \"present_slow_count\":%u,\n  \"present_vsync_disabled\":%d,\n"
                 "  \"wedge_kind\":%u,\n  \"wedge_kind_name\":\"%s\",\n",
                 (unsigned long long)peek(g_dirty_ram_blocks_run), (unsigned long long)peek(g_dirty_ram_insns_run),
                 (unsigned long long)peek(g_dirty_pump_max_gap_insns), (unsigned long long)peek(g_dirty_pump_count),
                 (unsigned long long)debug_server_get_tcp_stall_ms(), debug_server_get_tcp_drops(),
                 (unsigned long long)peek(g_psx_bail_first), (unsigned long long)peek(g_psx_bail_resolved),
                 (unsigned long long)peek(g_psx_bail_flattened), (unsigned long long)peek(g_psx_bail_anomaly),
                 (unsigned)peek(g_present_slow_count), peek(g_present_vsync_disabled) ? 1 : 0, kind,
                 freeze_kind_name(kind));
    // These numbers repeat the caps in kSections below, under partly different names: frames is
    // frame_history. Change both together.
    std::fputs("  \"caps\":{\"wtrace_all\":262144,\"wtrace\":65536,\"frames\":3600,\"sio_pc\":65536,\"thread\":65536,"
               "\"restore\":65536,\"fn_entry\":65536,\"dirty_block\":262144,\"dma_trace\":2048,\"mdec_trace\":1024,"
               "\"irq_trace\":2048},\n",
               f);
    std::fputs("  \"heartbeat_ring\":[\n", f);
    for_each_beat([&](const Beat& b, bool last) {
        char line[512];
        Text t{line, (int32_t)sizeof line, 0, false};
        format_beat(t, b, last ? "" : ",");
        std::fputs(line, f);
    });
    std::fputs("  ],\n", f);

    // Gives the writers one call form. The two state writers take no cap, so small lambdas without
    // captures stand in for them in the table.
    struct Section {
        const char* name;
        void (*write)(FILE*, uint32_t);
        uint32_t cap;
    };
    static const Section kSections[] = {
        {"dma_state", [](FILE* out, uint32_t) { debug_server_freeze_dump_dma_state_json(out); }, 0},
        {"dma_trace", debug_server_freeze_dump_dma_trace_json, 2048},
        {"mdec_state", [](FILE* out, uint32_t) { debug_server_freeze_dump_mdec_state_json(out); }, 0},
        {"mdec_trace", debug_server_freeze_dump_mdec_trace_json, 1024},
        {"irq_trace", debug_server_freeze_dump_irq_trace_json, 2048},
        {"wtrace_all", debug_server_freeze_dump_wtrace_all_json, 262144},
        {"wtrace", debug_server_freeze_dump_wtrace_json, 65536},
        {"frame_history", debug_server_freeze_dump_frame_history_json, 3600},
        {"sio_pc_trace", debug_server_freeze_dump_sio_pc_json, 65536},
        {"thread_trace", debug_server_freeze_dump_thread_trace_json, 65536},
        {"restore_trace", debug_server_freeze_dump_restore_trace_json, 65536},
        {"fn_entry", debug_server_freeze_dump_fn_entry_json, 65536},
        {"dirty_block", debug_server_freeze_dump_dirty_block_json, 262144},
    };
    // The table order is the order in the file. Each section can end in a comma because main_stack
    // follows them all.
    for (const Section& s : kSections) {
        std::fprintf(f, "  \"%s\":", s.name);
        s.write(f, s.cap);
        std::fputs(",\n", f);
    }

    std::fputs("  \"main_stack\":", f);
    // A hard freeze gets one stack and no samples. Storms, slow frames and spins get eight samples
    // with about 2 ms between them, which can show where a moving thread spends its time. Other
    // kinds get two empty arrays.
    if (kind == FREEZE_KIND_HARD) {
        freeze_dump_main_stack_json(f);
        std::fputs(",\n  \"main_stack_samples\":[]", f);
    } else {
        std::fputs("[],\n  \"main_stack_samples\":", f);
        if ((kind == FREEZE_KIND_REENTRY_STORM || kind == FREEZE_KIND_SLOW_FRAMES || kind == FREEZE_KIND_SPIN) &&
            !platform_stack_sampler_is_target()) {
            std::fputc('[', f);
            for (int i = 0; i < 8; ++i) {
                if (i)
                    std::fputc(',', f);
                freeze_dump_main_stack_json(f);
                struct timespec ts = {0, 2000000};
                nanosleep(&ts, nullptr);
            }
            std::fputc(']', f);
        } else {
            std::fputs("[]", f);
        }
    }
    std::fputs("\n", f);
    std::fputs(",\n", f);
    hb_format_cpu_scratchpad(s_cpu_text, kCpuTextSize);
    std::fputs(s_cpu_text, f);
    std::fputs("\n}\n", f);

    // Asked before the close, after which the stream may not be used. The close flushes the last
    // buffered bytes and can fail by itself, so both results count.
    const bool failed = std::ferror(f) != 0;
    const bool close_failed = std::fclose(f) != 0;
    const int32_t ok = platform_publish_report_file(temp, name, !failed && !close_failed) == 0 ? 1 : 0;
    // Given back only now, when the stream no longer uses the shared buffer.
    s_dump_in_progress.exchange(0);
    return ok;
}

// One beat: sample, store, judge, dump if told to, then write the heartbeat file. The dump comes
// before the file, so its outcome already shows in the counters printed below.
void heartbeat_write(void)
{
    Diag d;
    const uint64_t cycle = psx_get_cycle_count();
    const uint64_t frame = peek(s_frame_count);
    const uint32_t cur_fn = peek(g_debug_current_func_addr);
    const uint32_t store_pc = peek(g_debug_last_store_pc);
    read_diag(d);
    const int64_t wall = wall_seconds();

    Beat& b = s_ring[s_ring_head];
    fill_beat(b, d, frame, cycle, wall);
    // fill_beat read these two again a moment later. Putting the first readings back makes the
    // ring, the dump and the heartbeat name the same function and store.
    b.current_func = cur_fn;
    b.last_store_pc = store_pc;
    s_ring_head = (s_ring_head + 1) % kRingSize;

    uint32_t kind = FREEZE_KIND_HEALTHY;
    if (s_ring_count < kRingSize)
        ++s_ring_count;
    if (s_ring_count >= kWarmupBeats) {
        // Head has already moved on, so head - 1 is the current beat and 19 more steps back is the
        // one to compare. With head 3 the current beat is slot 2 and the other is slot 47; adding
        // kRingSize keeps the sum from going below 0.
        const Beat& prev = s_ring[(s_ring_head + kRingSize - 1 - kCompareDistance) % kRingSize];
        kind = classify(b, prev);
    }
    const char* fatal = g_psx_fatal_reason;
    // During warm-up the policy sees the healthy kind, since there is nothing to compare with yet.
    if (freeze_dump_policy_observe(&s_dump_policy, kind, fatal != nullptr)) {
        s_last_wedge_kind = kind;
        const int32_t ok = freeze_dump_write(wall, frame, cycle, d.reentry_blocks, cur_fn, store_pc, peek(i_stat),
                                             peek(i_mask), d.in_exception, d.total_checks, (uint32_t)d.dispatch_count,
                                             d.entries, d.sio_stat, d.sio_ctrl, d.card_active, d.mc_max, d.tx_writes);
        // Reports success or failure back, so the policy learns how the dump it asked for went.
        freeze_dump_policy_record_result(&s_dump_policy, ok);
    }

    uint16_t t1_count = 0, t1_target = 0;
    uint32_t t1_mode = 0;
    uint64_t t1_fired = 0;
    timers_get_debug(1, &t1_count, &t1_target, &t1_mode, &t1_fired);
    uint32_t top_ra = 0, top_wild = 0, top_site_sp = 0, top_guest_sp = 0, unique = 0;
    uint64_t top_count = 0;
    psx_bail_ledger_top(&top_ra, &top_wild, &top_site_sp, &top_guest_sp, &top_count, &unique);

    // The escaped reason has at most 383 characters; two quotes and the NUL make 386.
    char fatal_text[386];
    // Read again, because a dump above can take long and a reason set meanwhile should show in
    // this beat.
    fatal = g_psx_fatal_reason;
    if (fatal) {
        char body[384];
        escape_reason(fatal, body, sizeof body);
        std::snprintf(fatal_text, sizeof fatal_text, "\"%s\"", body);
    } else {
        // Left without quotes, so it is the JSON null and not a word.
        std::strcpy(fatal_text, "null");
    }

    const FreezeDumpPolicy& p = s_dump_policy;
    Text t{s_hb_text, kHeartbeatSize, 0, false};
    textf(t,
          "{\n  \"backend\":\"%s\",\n  \"wall_clock_epoch\":%lld,\n  \"frame_count\":%llu,\n"
          "  \"psx_cycle_count\":%llu,\n  \"current_func\":\"0x%08X\",\n  \"last_store_pc\":\"0x%08X\",\n"
          "  \"total_checks\":%llu,\n  \"dispatch_count\":%u,\n  \"in_exception\":%d,\n"
          "  \"post_exception_cooldown\":%d,\n  \"exception_entries\":%llu,\n  \"exception_reentry_blocks\":%llu,\n"
          "  \"sio_irq_pending\":%d,\n  \"sio_irq_countdown\":%d,\n  \"sio_stat\":\"0x%04X\",\n"
          "  \"sio_ctrl\":\"0x%04X\",\n  \"sio_card_active\":%d,\n  \"i_stat\":\"0x%08X\",\n  \"i_mask\":\"0x%08X\",\n"
          "  \"mc_max_state\":%d,\n  \"tx_writes\":%d,\n",
          s_backend, (long long)wall, (unsigned long long)frame, (unsigned long long)cycle, cur_fn, store_pc,
          (unsigned long long)d.total_checks, (unsigned)d.dispatch_count, (int)d.in_exception, (int)d.cooldown,
          (unsigned long long)d.entries, (unsigned long long)d.reentry_blocks, (int)d.sio_irq_pending,
          (int)d.sio_countdown, d.sio_stat, d.sio_ctrl, (int)d.card_active, peek(i_stat), peek(i_mask),
          (int)d.mc_max, (int)d.tx_writes);
    // The clock source is bits 8 and 9 of the mode and the interrupt-on-target flag is bit 4: a
    // mode of 0x0110 prints 1 for both.
    textf(t,
          "  \"dirty_ram_blocks\":%llu,\n  \"dirty_ram_insns\":%llu,\n  \"dirty_pump_max_gap_insns\":%llu,\n"
          "  \"dirty_pump_count\":%llu,\n  \"t1_count\":%u,\n  \"t1_target\":%u,\n  \"t1_mode\":\"0x%04X\",\n"
          "  \"t1_clock_src\":%u,\n  \"t1_irq_on_target\":%u,\n  \"t1_irq_fired\":%llu,\n",
          (unsigned long long)peek(g_dirty_ram_blocks_run), (unsigned long long)peek(g_dirty_ram_insns_run),
          (unsigned long long)peek(g_dirty_pump_max_gap_insns), (unsigned long long)peek(g_dirty_pump_count),
          (unsigned)t1_count, (unsigned)t1_target, t1_mode, (t1_mode >> 8) & 3u, (t1_mode >> 4) & 1u,
          (unsigned long long)t1_fired);
    textf(t,
          "  \"bail_top_site_ra\":\"0x%08X\",\n  \"bail_top_wild_pc\":\"0x%08X\",\n  \"bail_top_site_sp\":\"0x%08X\",\n"
          "  \"bail_top_guest_sp\":\"0x%08X\",\n  \"bail_top_count\":%llu,\n  \"bail_unique_keys\":%u,\n"
          "  \"bail_first_site_ra\":\"0x%08X\",\n  \"bail_first_wild_pc\":\"0x%08X\",\n  \"bail_first_frame\":%u,\n"
          "  \"bail_first_in_exc\":%u,\n  \"ra_tw_latched\":%u,\n  \"ra_tw_site\":%u,\n  \"ra_tw_pc\":\"0x%08X\",\n"
          "  \"ra_tw_prev_ra\":\"0x%08X\",\n  \"ra_tw_frame\":%u,\n  \"ra_tw_in_exc\":%u,\n  \"ra_tw_sp\":\"0x%08X\",\n",
          top_ra, top_wild, top_site_sp, top_guest_sp, (unsigned long long)top_count, unique,
          peek(g_bail_first_site_ra), peek(g_bail_first_wild_pc), peek(g_bail_first_frame), peek(g_bail_first_in_exc),
          peek(g_ra_tw_latched), peek(g_ra_tw_site), peek(g_ra_tw_pc), peek(g_ra_tw_prev_ra), peek(g_ra_tw_frame),
          peek(g_ra_tw_in_exc), peek(g_ra_tw_sp));
    // Ends without a comma because the ring brings its own. The dump limit printed here is a
    // literal 2 and is not read from the policy.
    textf(t,
          "  \"vblank_raise_count\":%llu,\n  \"vblank_deliver_count\":%llu,\n  \"vblank_ack_count\":%llu,\n"
          "  \"irq_deliver_count\":%llu,\n  \"tcp_send_stall_ms\":%llu,\n  \"tcp_clients_dropped\":%u,\n"
          "  \"bail_first\":%llu,\n  \"bail_resolved\":%llu,\n  \"bail_flattened\":%llu,\n  \"bail_anomaly\":%llu,\n"
          "  \"automatic_freeze_dumps\":%u,\n  \"failed_freeze_dumps\":%u,\n  \"suppressed_freeze_events\":%u,\n"
          "  \"automatic_freeze_dump_limit\":%u,\n  \"fatal\":%s",
          (unsigned long long)peek(g_vblank_raise_count), (unsigned long long)peek(g_vblank_deliver_count),
          (unsigned long long)peek(g_vblank_ack_count), (unsigned long long)peek(g_irq_deliver_count),
          (unsigned long long)debug_server_get_tcp_stall_ms(), debug_server_get_tcp_drops(),
          (unsigned long long)peek(g_psx_bail_first), (unsigned long long)peek(g_psx_bail_resolved),
          (unsigned long long)peek(g_psx_bail_flattened), (unsigned long long)peek(g_psx_bail_anomaly),
          p.dumps_written, p.dump_failures, p.suppressed_events, 2u, fatal_text);
    // If the fixed part does not fit, nothing is written and the file of the previous beat stays.
    if (t.overflow || t.pos == 0)
        return;

    textf(t, ",\n  \"ring\":[\n");
    for_each_beat([&](const Beat& beat, bool last) {
        const int32_t before = t.pos;
        format_beat(t, beat, last ? "" : ",");
        // Takes the text back to the end of the last whole beat. The overflow mark stays set, so
        // textf ignores the remaining beats and none is printed after a gap.
        if (t.overflow) {
            t.pos = before;
            t.buf[before] = 0;
        }
    });
    // Cleared so that the closing brackets can still be added after a list that was cut.
    t.overflow = false;
    /* A list cut short ends with a comma; drop it so the file stays JSON. */
    if (t.pos >= 2 && t.buf[t.pos - 2] == ',' && t.buf[t.pos - 1] == '\n') {
        t.buf[t.pos - 2] = '\n';
        --t.pos;
    }
    textf(t, "  ]");
    if (!t.overflow && t.pos < kHeartbeatSize - 63) {
        const int32_t n = hb_format_cpu_scratchpad(s_cpu_text, kCpuTextSize);
        // Counts the comma and newline before the CPU text, and the closing newline, brace,
        // newline and NUL after it. If that does not fit, the CPU text is left out and the file is
        // still complete JSON.
        if (t.pos + 2 + n + 4 < kHeartbeatSize) {
            textf(t, ",\n");
            textf(t, "%s", s_cpu_text);
        }
    }
    textf(t, "\n}\n");
    if (t.overflow)
        return;
    platform_write_report_file(kHeartbeatName, s_hb_text, (uint64_t)t.pos, 0);
}

int32_t freeze_heartbeat_start(const char* backend)
{
    static std::atomic<uint32_t> s_called{0};
    // Only the first call does anything; a later one returns whether a thread has been started.
    if (s_called.exchange(1) != 0)
        return (int32_t)s_started.load();
    // Copied before the thread exists, since its first beat already prints the name. Names over 31
    // characters are cut.
    if (backend && backend[0])
        std::snprintf(s_backend, sizeof s_backend, "%s", backend);
    platform_stack_sampler_init();
    /* Joinable: a stop that returns has seen the thread end, not only its
     * last word. */
    const int rc = pthread_create(&s_heartbeat_thread, nullptr, heartbeat_thread, nullptr);
    if (rc == 0) {
        pthread_setname_np(s_heartbeat_thread, "psx-heartbeat");
        // Set only after pthread_create has filled in the handle, which the other entry points
        // compare against once they see this flag.
        s_started.store(1);
    }
    return rc == 0 ? 1 : 0;
}

void freeze_heartbeat_stop(void)
{
    // Does nothing without a thread, and nothing on a second call, so the thread is joined or
    // detached once.
    if (!s_started.load() || s_stop_requested.exchange(1) != 0)
        return;
    // The heartbeat thread cannot join itself. The stop flag is already set, so its loop ends on
    // the next round.
    if (pthread_equal(pthread_self(), s_heartbeat_thread))
        return;
    // Ends the 100 ms wait early.
    if (s_sem_ready)
        sem_post(&s_fatal_sem);
    /* A beat or a dump in progress finishes first; one that hangs (a file
     * system that does not answer) must not hold the exit for ever. */
    for (int i = 0; i < 5000 && !s_stopped.load(); ++i) {
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
    // After about five seconds without an answer the thread is detached instead, because a join
    // would wait as long as the thread hangs.
    if (s_stopped.load())
        pthread_join(s_heartbeat_thread, nullptr); /* past its loop: returns at once */
    else
        pthread_detach(s_heartbeat_thread);
}

void freeze_heartbeat_crash_dump(const char*)
{
    // Shares its flag with the fatal dump, so a crash that happens while a fatal dump is being
    // made does not start a second one.
    if (s_fatal_requested.exchange(1) != 0)
        return;
    if (!s_started.load() || s_stop_requested.load())
        return;
    write_fatal_dump_in_handler();
    // Releases a thread waiting for the fatal dump and keeps the heartbeat thread from writing
    // another.
    s_fatal_done.store(1);
}

void freeze_heartbeat_fatal_dump(const char*)
{
    if (s_fatal_requested.exchange(1) != 0)
        return;
    if (!s_started.load() || s_stop_requested.load() || !s_sem_ready)
        return;
    // Happens when code called from a beat reports the fatal error. A stdio dump may be half
    // written further up this same stack, so the writer without stdio is used.
    if (pthread_equal(pthread_self(), s_heartbeat_thread)) {
        /* The heartbeat thread cannot wait for itself. */
        write_fatal_dump_in_handler();
        s_fatal_done.store(1);
        return;
    }
    // The request flag is already set, so the thread finds it as soon as it wakes.
    sem_post(&s_fatal_sem);
    // Waits up to about ten seconds. write_fatal_dump may itself wait five for a dump in progress,
    // so this limit has to stay well above that one.
    for (int i = 0; i < 10000 && !s_fatal_done.load(); ++i) {
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
}
