/*
 * Records guest thread switches and dispatches into a ring, notes which code last wrote each
 * watched word, and keeps a second ring of reads of those words. Configuration sets the filter,
 * trigger and watch list, and arming then lets the hooks record. The store hook updates the
 * last-writer tables, and the record and read hooks copy them into their entries, so an entry
 * shows who had written a word by that moment. A dispatch to the trigger address freezes both
 * rings until a reset, leaving the history that led there.
 */
#include "diagnostics/traces.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host_frame.h"
#include "machine/cpu_state.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "platform/env.h"
#include "platform/memory.h"

/* The record and read rings, one block taken when the trace is first
 * armed and kept for the process; a trace never armed has none and reads
 * as empty. */
static constexpr uint64_t kRingBytes = (uint64_t)PARITY_RING_SIZE * sizeof(ParityTraceRecord);
static ParityTraceRecord* s_ring = nullptr;
// Total records so far and the sequence number of the next one; its slot is this value modulo the
// ring size, so the count keeps growing while old slots are overwritten.
static uint64_t s_seq = 0;
static ParityTraceRecord* s_rring = nullptr;
static uint64_t s_rseq = 0;
static uint32_t s_armed = 0;
static uint32_t s_frozen = 0;
static uint32_t s_watched_tcb = 0;
static uint32_t s_trigger = 0;
static uint32_t s_epc_off = 0x88;
static uint32_t s_state_off = 0;
// A zero entry is an unused slot and matches no access. The four last-writer arrays below share
// this index.
static uint32_t s_watch[PARITY_WATCH_MAX];
static int32_t s_watch_count = 0;
static uint32_t s_wpc[PARITY_WATCH_MAX];
static uint64_t s_wcycle[PARITY_WATCH_MAX];
static uint32_t s_wframe[PARITY_WATCH_MAX];
static uint32_t s_wtcb[PARITY_WATCH_MAX];
// The thread seen by the latest record call, even one the filter dropped. The write hook has no
// guest reader, so it takes the writer's thread from here.
static uint32_t s_last_current_tcb = 0;

uint32_t g_parity_watch_live = 0;
uint32_t g_parity_record_live = 0;

// Derives the two public flags and the store notification from the armed, frozen and watch-count
// state. Whatever changes one of those must call this afterwards, or the hooks run on stale flags.
static void update_live(void)
{
    g_parity_record_live = s_armed && !s_frozen;
    g_parity_watch_live = g_parity_record_live && s_watch_count > 0;
    memory_store_note_arm(PSX_STORE_NOTE_PARITY, (int32_t)g_parity_watch_live);
}

// The context is cast unchecked, so it must be a CPUState.
uint32_t parity_rw_cb(void* context, uint32_t address) { return ((CPUState*)context)->read_word(address); }
uint32_t parity_host_frame(void) { return (uint32_t)s_frame_count; }
uint64_t parity_host_cycle(void) { return psx_get_cycle_count(); }

static void clear_writers(void)
{
    std::memset(s_wpc, 0, sizeof s_wpc);
    std::memset(s_wcycle, 0, sizeof s_wcycle);
    std::memset(s_wframe, 0, sizeof s_wframe);
    std::memset(s_wtcb, 0, sizeof s_wtcb);
}

// Replaces the whole setup. Last writers and the read count are cleared because they are indexed
// by the old watch list; the main record count and the frozen state stay until a reset.
void parity_trace_config(uint32_t watched_tcb, uint32_t trigger, uint32_t epc_off, uint32_t state_off,
                         const uint32_t* watch, int32_t watch_count)
{
    s_watched_tcb = watched_tcb;
    s_trigger = trigger;
    s_epc_off = epc_off;
    s_state_off = state_off;
    s_watch_count = watch_count < 0 ? 0 : watch_count > PARITY_WATCH_MAX ? PARITY_WATCH_MAX : watch_count;
    for (int32_t i = 0; i < PARITY_WATCH_MAX; ++i)
        s_watch[i] = (watch && i < s_watch_count) ? watch[i] : 0;
    clear_writers();
    s_rseq = 0;
    update_live();
}

void parity_trace_arm(int32_t flag)
{
    if (flag && !s_ring) {
        void* rings = platform_ring_map("the parity trace", 2 * kRingBytes);
        if (rings) {
            // The reads ring is the upper half of the block. The record ring pointer stands for
            // both, in the test above and when the reset zeroes the two rings in one call.
            s_rring = static_cast<ParityTraceRecord*>(rings) + PARITY_RING_SIZE;
            s_ring = static_cast<ParityTraceRecord*>(rings);
        }
    }
    // A failed mapping leaves the trace disarmed, and a later call tries again. Disarming keeps
    // the rings and counts, so their records can still be fetched.
    s_armed = flag != 0 && s_ring != nullptr;
    update_live();
}

void parity_trace_reset(void)
{
    s_seq = 0;
    s_frozen = 0;
    platform_ring_zero(s_ring, 2 * kRingBytes);
    s_rseq = 0;
    clear_writers();
    s_last_current_tcb = 0;
    update_live();
}

int32_t parity_trace_is_armed(void) { return (int32_t)s_armed; }
int32_t parity_trace_is_frozen(void) { return (int32_t)s_frozen; }
uint64_t parity_trace_total(void) { return s_seq; }

// The table is indexed by the kind value, so its order must follow the kind constants; 7 and above
// give "?".
const char* parity_kind_str(uint32_t kind)
{
    static const char* const kNames[] = {"dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger"};
    return kind < sizeof kNames / sizeof kNames[0] ? kNames[kind] : "?";
}

void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                         ParityTraceReader read, void* context)
{
    if (!s_armed || s_frozen || !read)
        return;
    uint32_t tcb = 0;
    // The word at 0x108 points to a block whose first word is the current thread. With a null
    // pointer the thread counts as 0, and the call is recorded only when no thread filter is set.
    const uint32_t pcb = read(context, 0x108u);
    if (pcb != 0) {
        tcb = read(context, pcb);
        s_last_current_tcb = tcb;
        if (s_watched_tcb != 0 && tcb != s_watched_tcb)
            return;
    } else {
        s_last_current_tcb = 0;
        if (s_watched_tcb != 0)
            return;
    }
    const uint64_t seq = s_seq;
    ParityTraceRecord& r = s_ring[seq % PARITY_RING_SIZE];
    r.seq = seq;
    r.frame = parity_host_frame();
    r.kind = kind;
    r.cycle = parity_host_cycle();
    r.cur_tcb = tcb;
    r.pc = pc;
    r.ra = ra;
    r.sp = sp;
    r.target = target;
    r.epc = s_watched_tcb ? read(context, s_watched_tcb + s_epc_off) : 0;
    r.state = s_watched_tcb ? read(context, s_watched_tcb + s_state_off) : 0;
    // Unused watches record 0 as their value. The last-writer columns are copied, since later
    // stores overwrite the tables.
    for (int32_t i = 0; i < PARITY_WATCH_MAX; ++i) {
        r.w[i] = (i < s_watch_count && s_watch[i] != 0) ? read(context, s_watch[i]) : 0;
        r.wwpc[i] = s_wpc[i];
        r.wwcy[i] = s_wcycle[i];
        r.wwf[i] = s_wframe[i];
        r.wwt[i] = s_wtcb[i];
    }
    s_seq = seq + 1;
    if (s_trigger != 0 && target == s_trigger) {
        // The freeze comes after the entry is stored, so the triggering dispatch is itself the
        // newest record, with its kind replaced.
        s_frozen = 1;
        r.kind = PARITY_KIND_TRIGGER;
        update_live();
    }
}

// Tests the four-byte watched word against the half-open range from a to end, which the caller has
// already masked. The mask drops the segment bits, so 0x800CD3F8 covers 0x000CD3F8 to 0x000CD3FB:
// a byte store at 0x000CD3FB matches, one at 0x000CD3FC does not.
static bool overlaps(uint32_t watch, uint32_t a, uint32_t end)
{
    const uint32_t w = watch & 0x1FFFFFFFu;
    return a < w + 4u && w < end;
}

void parity_trace_note_write(uint32_t address, uint32_t size, uint32_t pc)
{
    if (!s_armed || s_frozen || s_watch_count <= 0)
        return;
    const uint32_t a = address & 0x1FFFFFFFu;
    const uint32_t end = a + (size == 0 ? 1u : size);
    // One store can touch several watches, so the loop does not stop at the first match. A size of
    // zero counts as one byte.
    for (int32_t i = 0; i < s_watch_count; ++i) {
        if (s_watch[i] == 0 || !overlaps(s_watch[i], a, end))
            continue;
        s_wpc[i] = pc;
        s_wcycle[i] = parity_host_cycle();
        s_wframe[i] = parity_host_frame();
        s_wtcb[i] = s_last_current_tcb;
    }
}

void parity_trace_note_read(uint32_t address, uint32_t pc, uint32_t value)
{
    if (!s_armed || s_frozen || s_watch_count <= 0)
        return;
    const uint32_t a = address & 0x1FFFFFFFu;
    int32_t g = 0;
    // Only the first matching watch is used, and the read is taken as four bytes wide.
    while (g < s_watch_count && (s_watch[g] == 0 || !overlaps(s_watch[g], a, a + 4u)))
        ++g;
    if (g == s_watch_count)
        return;
    const uint64_t seq = s_rseq;
    ParityTraceRecord& r = s_rring[seq % PARITY_RING_SIZE];
    std::memset(&r, 0, sizeof r);
    r.seq = seq;
    r.frame = parity_host_frame();
    r.cycle = parity_host_cycle();
    r.kind = PARITY_KIND_DISPATCH;
    // Read entries reuse the record layout with other meanings: pc holds the value read, epc the
    // address and target the reading instruction's pc.
    r.pc = value;
    r.epc = address;
    r.target = pc;
    r.w[g] = pc;
    r.wwpc[g] = s_wpc[g];
    r.wwcy[g] = s_wcycle[g];
    r.wwf[g] = s_wframe[g];
    r.wwt[g] = s_wtcb[g];
    s_rseq = seq + 1;
}

// Copies the newest entries, oldest first. With a total of ring size + 5 and a count of 3, it
// copies slots 2, 3 and 4.
static uint32_t copy_newest(const ParityTraceRecord* ring, uint64_t total, ParityTraceRecord* out, uint32_t count)
{
    if (!out || count == 0 || !ring)
        return 0;
    uint64_t n = total < PARITY_RING_SIZE ? total : PARITY_RING_SIZE;
    if (n > count)
        n = count;
    for (uint64_t i = 0; i < n; ++i)
        out[i] = ring[(total - n + i) % PARITY_RING_SIZE];
    return (uint32_t)n;
}

uint32_t parity_trace_get(ParityTraceRecord* out, uint32_t count) { return copy_newest(s_ring, s_seq, out, count); }
uint64_t parity_trace_reads_total(void) { return s_rseq; }
uint32_t parity_trace_reads_get(ParityTraceRecord* out, uint32_t count)
{
    return copy_newest(s_rring, s_rseq, out, count);
}

/* An unsigned number with automatic base, or fallback when the variable is
 * unset or empty. */
static uint32_t env_u32(const char* name, uint32_t fallback)
{
    const char* v = platform_env_get(name);
    if (!v || !v[0])
        return fallback;
    return (uint32_t)std::strtoul(v, nullptr, 0);
}

void parity_trace_arm_from_env(void)
{
    const bool parity = platform_env_flag("PSX_PARITY_TRACE") != 0;
    if (parity) {
        const uint32_t tcb = env_u32("PSX_PARITY_TCB", 0xA000E35Cu);
        const uint32_t trigger = env_u32("PSX_PARITY_TRIGGER", 0x800CD3F8u);
        /* The default words are data addresses of this game. */
        uint32_t list[PARITY_WATCH_MAX] = {0x801FEB78u, 0x8006D9ACu, 0x800CD3F8u,
                                           0x800CD3FCu, 0x800CD404u, 0x800200F4u};
        int32_t count = PARITY_WATCH_MAX;
        const char* w = platform_env_get("PSX_PARITY_WATCH");
        if (w && *w) {
            count = 0;
            // Items that do not start with a number are skipped, as is text after a number up to
            // the next comma: "0x10,zz,0x20" gives two watches. A list without any number leaves
            // the count at 0, so the defaults are not used.
            while (*w && count < PARITY_WATCH_MAX) {
                if (*w == ',') {
                    ++w;
                    continue;
                }
                char* end = nullptr;
                const unsigned long v = std::strtoul(w, &end, 0);
                if (end == w) {
                    while (*w && *w != ',')
                        ++w;
                    continue;
                }
                list[count++] = (uint32_t)v;
                w = end;
                while (*w && *w != ',')
                    ++w;
            }
        }
        // Configured before arming, so the first record already passes the chosen filter.
        parity_trace_config(tcb, trigger, 0x88, 0, list, count);
        parity_trace_arm(1);
        std::printf("kestrovan: parity trace ARMED tcb=0x%08X trigger=0x%08X (%d watch)\n", tcb, trigger, (int)count);
        std::fflush(stdout);
    }
    // The parity trace brings the device trace with it; PSX_DEVTRACE arms the device trace alone.
    if (parity || platform_env_flag("PSX_DEVTRACE")) {
        device_trace_arm(1);
        std::printf("kestrovan: device-event trace ARMED\n");
        std::fflush(stdout);
    }
}
