/* The debug server's execution-phase sampler (a thread that looks at what
 * the emulation thread is doing once a millisecond), the byte watchpoints
 * and the BIOS-call ring. */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <thread>

#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "host/host_frame.h"
#include "machine/exceptions.h"
#include "machine/memory.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/overlay_loader.h"
#include "platform/crash.h"
#include "platform/clock.h"

// Counts about once a millisecond which phase the emulation thread is in, and keeps the counts per
// second and per code address for the debug server to read. The thread begun by
// debug_server_sampler_start feeds debug_server_phase_sample, and the getters read the same tables
// without a lock, so values fetched together may belong to different samples. The watchpoints and
// the BIOS-call ring are separate, plain data without atomics, and
// debug_server_sampler_services_init prepares them.
uint32_t g_psx_last_fn_entry = 0;

namespace {

// One bucket per second, so the history reaches back 64 seconds before a bucket is reused.
constexpr int kBuckets = 64;
constexpr int kHotSlots = 4096;
constexpr int kHotProbe = 16;

/* The sampler is the only writer of these; readers on the emulation thread
 * load them relaxed. */
uint64_t s_phase_sec[kBuckets];
uint32_t s_phase_total[kBuckets], s_phase_interp[kBuckets], s_phase_native[kBuckets], s_phase_static[kBuckets],
    s_phase_gpu[kBuckets], s_phase_exc[kBuckets];
uint64_t s_phase_samples_all, s_phase_interp_all, s_phot_native_total, s_phot_static_total;

// Open-addressed table of sample counts. Address 0 marks a free slot, so 0 itself can't be
// counted, and slots are freed only by a full reset.
struct HotTable {
    uint32_t addr[kHotSlots];
    uint64_t cnt[kHotSlots];
    uint64_t drops;
};
HotTable s_phot;  /* native overlay code */
HotTable s_phots; /* generated code */

// Ends the sampler's loop; whether a sampler exists is told by the thread pointer instead.
std::atomic<int32_t> s_sampler_running{0};
std::thread* s_sampler_thread = nullptr;

// Relaxed access prevents torn reads but sets no order between different variables.
template <typename T> inline T load(const T& v) { return std::atomic_ref<const T>(v).load(std::memory_order_relaxed); }
template <typename T> inline void store(T& v, T x) { std::atomic_ref<T>(v).store(x, std::memory_order_relaxed); }
// A separate load and store, not an atomic add, so it is exact only while a single thread writes.
template <typename T> inline void bump(T& v) { store(v, (T)(load(v) + 1)); }

void hot_count(HotTable* t, uint32_t addr)
{
    // The low two address bits are dropped because code is word aligned, and the multiplication
    // spreads neighbours: 0x80010000 lands in slot 0 and 0x80010004 in slot 2481.
    const uint32_t h = (uint32_t)((addr / 4u) * 0x9E3779B1u) % (uint32_t)kHotSlots;
    for (int i = 0; i < kHotProbe; i++) {
        const uint32_t s = (h + (uint32_t)i) % (uint32_t)kHotSlots;
        const uint32_t a = load(t->addr[s]);
        if (a == addr) {
            bump(t->cnt[s]);
            return;
        }
        // Entries are never removed singly, so a free slot proves the address is not further along
        // the probe.
        if (a == 0) {
            store(t->cnt[s], (uint64_t)1);
            store(t->addr[s], addr);
            return;
        }
    }
    // Sixteen occupied slots end the search, which bounds the work per sample; the loss is counted
    // so readers can judge the table.
    bump(t->drops);
}

void sampler_main()
{
    platform_crash_thread_init();
    while (s_sampler_running.load(std::memory_order_relaxed)) {
        // The sleep lasts at least a millisecond, so a second holds fewer than 1000 samples;
        // shares must be taken against the recorded total.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int32_t phase = psx_exec_phase();
        // The native address is asked for only in phase 2; elsewhere 0 is passed.
        debug_server_phase_sample(platform_monotonic_ms(), phase, phase == 2 ? overlay_loader_native_inprogress() : 0,
                                  load(g_psx_last_fn_entry), psx_get_in_exception());
    }
}

/* Watchpoints: address, the byte last seen, armed flag. */
struct Watchpoint {
    uint32_t addr;
    uint8_t last;
    uint32_t active;
};
Watchpoint s_watchpoints[8];

// Call number 65536 overwrites entry 0, and so on round the ring.
constexpr uint32_t kBiosRing = 65536;
constexpr uint32_t kBiosUnique = 2048;
DebugBiosCall* s_bioscall_ring = nullptr;
uint64_t s_bioscall_seq = 0;
DebugBiosCallSlot s_bioscall_unique[kBiosUnique];
uint32_t s_bioscall_unique_count = 0;

}  // namespace

// Files one sample under its second. Tick 130500 is second 130, which goes to bucket 2 and
// replaces second 66.
void debug_server_phase_sample(uint64_t tick_ms, int32_t phase, uint32_t native_addr, uint32_t fn_entry,
                               int32_t in_exc)
{
    const uint64_t t = tick_ms / 1000u;
    const int b = (int)(t % kBuckets);
    // A bucket is cleared by the first sample of its new second. A second without samples leaves
    // the old data in place, so readers must check the stored second.
    if (load(s_phase_sec[b]) != t) {
        store(s_phase_sec[b], t);
        store(s_phase_total[b], 0u);
        store(s_phase_interp[b], 0u);
        store(s_phase_native[b], 0u);
        store(s_phase_static[b], 0u);
        store(s_phase_gpu[b], 0u);
        store(s_phase_exc[b], 0u);
    }
    bump(s_phase_total[b]);
    bump(s_phase_samples_all);
    // Any other phase counts only in the totals, so the parts may add up to less than the total.
    switch (phase) {
    case 1:
        bump(s_phase_interp[b]);
        bump(s_phase_interp_all);
        break;
    case 2:
        bump(s_phase_native[b]);
        bump(s_phot_native_total);
        // Zero would be taken for a free slot, so such a sample counts in the native total but not
        // in the table.
        if (native_addr)
            hot_count(&s_phot, native_addr);
        break;
    case 3:
        bump(s_phase_static[b]);
        bump(s_phot_static_total);
        if (fn_entry)
            hot_count(&s_phots, fn_entry);
        break;
    case 4:
        bump(s_phase_gpu[b]);
        break;
    default:
        break;
    }
    // Exception samples overlap the phases: the same sample has already been counted above.
    if (in_exc)
        bump(s_phase_exc[b]);
}

// The unsigned cast keeps a negative number in range: -1 reads bucket 63.
void debug_server_phase_get_bucket(int32_t bucket, DebugPhaseBucket* out)
{
    const int b = (int)((uint32_t)bucket % kBuckets);
    out->second = load(s_phase_sec[b]);
    out->total = load(s_phase_total[b]);
    out->interp = load(s_phase_interp[b]);
    out->native = load(s_phase_native[b]);
    out->static_code = load(s_phase_static[b]);
    out->gpu = load(s_phase_gpu[b]);
    out->exc = load(s_phase_exc[b]);
}

void debug_server_phase_get_totals(DebugPhaseTotals* out)
{
    out->samples = load(s_phase_samples_all);
    out->interp = load(s_phase_interp_all);
    out->native = load(s_phot_native_total);
    out->static_code = load(s_phot_static_total);
    out->native_drops = load(s_phot.drops);
    out->static_drops = load(s_phots.drops);
}

// Returns 0 for a slot out of range, leaving the outputs alone, and also for a free slot, where
// the outputs are written.
int32_t debug_server_phase_hot_slot(int32_t static_table, int32_t slot, uint32_t* addr, uint64_t* count)
{
    if (slot < 0 || slot >= kHotSlots)
        return 0;
    const HotTable* t = static_table ? &s_phots : &s_phot;
    *addr = load(t->addr[slot]);
    *count = load(t->cnt[slot]);
    return *addr != 0 ? 1 : 0;
}

void debug_server_phase_reset(void)
{
    for (int b = 0; b < kBuckets; b++) {
        store(s_phase_sec[b], (uint64_t)0);
        store(s_phase_total[b], 0u);
        store(s_phase_interp[b], 0u);
        store(s_phase_native[b], 0u);
        store(s_phase_static[b], 0u);
        store(s_phase_gpu[b], 0u);
        store(s_phase_exc[b], 0u);
    }
    store(s_phase_samples_all, (uint64_t)0);
    store(s_phase_interp_all, (uint64_t)0);
    store(s_phot_native_total, (uint64_t)0);
    store(s_phot_static_total, (uint64_t)0);
    for (HotTable* t : {&s_phot, &s_phots}) {
        for (int i = 0; i < kHotSlots; i++) {
            store(t->addr[i], 0u);
            store(t->cnt[i], (uint64_t)0);
        }
        store(t->drops, (uint64_t)0);
    }
}

void debug_server_sampler_start(void)
{
    if (s_sampler_thread)
        return;
    debug_server_phase_reset();
    // Set before the thread exists, or its loop could see 0 and end at once.
    s_sampler_running.store(1);
    // Creating a thread can throw; the state then goes back to stopped and the caller carries on
    // without samples.
    try {
        s_sampler_thread = new std::thread(sampler_main);
        pthread_setname_np(s_sampler_thread->native_handle(), "psx-dbg-phase");
    } catch (...) {
        s_sampler_thread = nullptr;
        s_sampler_running.store(0);
    }
}

// Clears the flag before joining, as the loop would otherwise never end. Nulling the pointer lets
// a later start work.
void debug_server_sampler_stop(void)
{
    s_sampler_running.store(0);
    if (s_sampler_thread) {
        s_sampler_thread->join();
        delete s_sampler_thread;
        s_sampler_thread = nullptr;
    }
}

int32_t debug_server_sampler_running(void) { return s_sampler_thread ? 1 : 0; }

// Leaves the function address where the sampler picks it up for phase 3.
void debug_server_log_call_entry_fn(uint32_t fn) { store(g_psx_last_fn_entry, fn); }

void debug_server_log_probe(uint32_t, CPUState*) {}
void debug_server_log_call_entry_cpu(uint32_t, CPUState*) {}
void debug_server_cyc_observe(uint32_t) {}
void debug_server_trace_dispatch(uint32_t) {}
void debug_server_wait_if_paused(void) {}

/* ---- watchpoints ---- */

int32_t debug_server_watchpoint_set(int32_t slot, uint32_t addr, int32_t active)
{
    if (slot < 0 || slot >= 8)
        return 0;
    Watchpoint& w = s_watchpoints[slot];
    w.addr = addr;
    w.active = active ? 1u : 0u;
    // Arming takes the present byte as the baseline, so only later changes count.
    w.last = active ? (uint8_t)psx_read_byte(addr) : 0;
    return 1;
}

// Returns the armed flag, so 0 means either a bad slot or a disarmed one.
int32_t debug_server_watchpoint_get(int32_t slot, uint32_t* addr, uint8_t* last)
{
    if (slot < 0 || slot >= 8)
        return 0;
    *addr = s_watchpoints[slot].addr;
    *last = s_watchpoints[slot].last;
    return (int32_t)s_watchpoints[slot].active;
}

uint32_t debug_server_check_watchpoints(void)
{
    /* Events go out only to a client that stays connected for them, and no
     * client does: a connection carries one request and its reply. */
    if (debug_server_fmv_quiet() || !debug_server_is_connected())
        return 0;
    for (Watchpoint& w : s_watchpoints) {
        if (!w.active)
            continue;
        const uint8_t now = (uint8_t)psx_read_byte(w.addr);
        // Compares against the last check only; a byte that changes and changes back in between
        // goes unnoticed.
        if (now != w.last) {
            debug_server_send_fmt("{\"event\":\"watchpoint\",\"addr\":\"0x%08X\",\"old\":\"0x%02X\",\"new\":\"0x%02X\","
                                  "\"frame\":%llu}",
                                  w.addr, w.last, now, (unsigned long long)s_frame_count);
            w.last = now;
        }
    }
    return 0;
}

/* ---- BIOS-call ring ---- */

DebugBiosCallSlot* psx_bioscall_record(uint32_t table, uint32_t index, uint32_t function, uint32_t a0, uint32_t a1,
                                       uint32_t a2, uint32_t a3, uint32_t ra)
{
    // Without a ring the call is still counted in the table of distinct calls below.
    if (s_bioscall_ring) {
        DebugBiosCall& e = s_bioscall_ring[s_bioscall_seq % kBiosRing];
        e.seq = s_bioscall_seq;
        e.table = table;
        e.index = index;
        e.function = function;
        e.a0 = a0;
        e.a1 = a1;
        e.a2 = a2;
        e.a3 = a3;
        e.ra = ra;
        e.current_func = g_debug_current_func_addr;
        e.frame = (uint32_t)s_frame_count;
        e.in_exception = psx_get_in_exception() ? 1 : 0;
        s_bioscall_seq++;
    }
    const uint32_t h = ((index * 0x9E3779B1u) ^ (table / 4u)) % kBiosUnique;
    // Probes the whole table. A count of 0 marks a free slot, where a new table and index pair is
    // entered.
    for (uint32_t i = 0; i < kBiosUnique; i++) {
        DebugBiosCallSlot& s = s_bioscall_unique[(h + i) % kBiosUnique];
        if (s.count != 0 && s.table == table && s.index == index) {
            s.count++;
            return &s;
        }
        if (s.count == 0) {
            s.table = table;
            s.index = index;
            s.count = 1;
            s_bioscall_unique_count++;
            return &s;
        }
    }
    // Reached only when all 2048 slots hold other pairs, so callers must expect null.
    return nullptr;
}

uint64_t debug_server_bioscall_seq(void) { return s_bioscall_seq; }
uint32_t debug_server_bioscall_unique_count(void) { return s_bioscall_unique_count; }

// The index wraps, so a caller must compare the entry's seq with the index it asked for to notice
// an overwritten call.
int32_t debug_server_bioscall_get(uint64_t index, DebugBiosCall* out)
{
    if (!s_bioscall_ring)
        return 0;
    *out = s_bioscall_ring[index % kBiosRing];
    return 1;
}

int32_t debug_server_bioscall_unique_slot(uint32_t slot, DebugBiosCallSlot* out)
{
    if (slot >= kBiosUnique)
        return 0;
    *out = s_bioscall_unique[slot];
    return 1;
}

void debug_server_sampler_services_init(void)
{
    std::memset(s_watchpoints, 0, sizeof s_watchpoints);
    // Allocated once and later cleared in place. If the allocation fails the pointer stays null,
    // which the ring's users test for.
    if (!s_bioscall_ring)
        s_bioscall_ring = static_cast<DebugBiosCall*>(std::calloc(kBiosRing, sizeof(DebugBiosCall)));
    else
        std::memset(s_bioscall_ring, 0, kBiosRing * sizeof(DebugBiosCall));
    s_bioscall_seq = 0;
    std::memset(s_bioscall_unique, 0, sizeof s_bioscall_unique);
    s_bioscall_unique_count = 0;
}
