/* The I/O register traces: every store to an I/O register, the loads that
 * fall into the read-trace ranges and the GPU control-port writes, filled
 * by the memory module's I/O hooks while the server runs; the commands that
 * list, count and clear them; and the freeze frame. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "host/host_frame.h"
#include "machine/cpu_state.h"
#include "machine/interrupts.h"
#include "platform/memory.h"

// Both ring sizes must be powers of two, because slots are found by masking with size - 1. These
// are 2 to the 18th and 2 to the 19th entries.
#define MMIO_TRACE_RING_SIZE 262144u
#define GP1_TRACE_RING_SIZE 524288u

typedef struct MmioTraceEntry {
    // Counts records in this ring only, so the same store has unrelated numbers in the write trace
    // and the GP1 trace.
    uint64_t seq;
    uint32_t addr, val, func, pc, cpu_pc, ra, sp, a0, a1, a2, a3, sr, epc, i_stat, i_mask, frame;
    // Access width exactly as the hook passed it, cut to one byte.
    uint8_t w;
} MmioTraceEntry;

struct MmioRing {
    // Null when the block could not be mapped. Recording then does nothing and the dump commands
    // answer with an error.
    MmioTraceEntry* ring;
    // Records made since the last clear or init. It keeps growing after the ring is full, which is
    // how readers tell a full ring from a partly filled one.
    uint64_t seq;
    // The slot written next. Once the ring is full this is also the oldest entry still held.
    uint32_t head;
};

static MmioRing s_mmio_trace;
static MmioRing s_mmio_rtrace;
static MmioRing s_gp1_trace;
uint32_t g_capture_freeze_frame = 0;
/* Set while the server runs: the hooks' only test otherwise. */
static int32_t s_mmio_live = 0;

namespace {

constexpr uint32_t kGp1Port = 0x1F801814u;

void ring_record(MmioRing* r, uint32_t size, uint32_t addr, uint32_t val, int32_t width)
{
    if (!r->ring) // refused when the server started; said then
        return;
    MmioTraceEntry& e = r->ring[r->head & (size - 1u)];
    // Without a CPU registered, the register fields are taken from this zeroed state, so recording
    // needs no second path and never follows a null pointer.
    static const CPUState kNoCpu{};
    const CPUState* c = debug_cpu_ptr ? debug_cpu_ptr : &kNoCpu;
    e.seq = r->seq;
    e.addr = addr;
    e.val = val;
    // func and pc come from globals kept elsewhere, not from the CPU state. pc is filled from
    // g_debug_last_store_pc for reads as well as writes, so cpu_pc is stored separately from the
    // CPU itself.
    e.func = g_psx_last_fn_entry;
    e.pc = g_debug_last_store_pc;
    e.cpu_pc = c->pc;
    // Register numbers follow the MIPS calling convention: 31 is the return address, 29 the stack
    // pointer, and 4 to 7 the first four arguments.
    e.ra = c->gpr[31];
    e.sp = c->gpr[29];
    e.a0 = c->gpr[4];
    e.a1 = c->gpr[5];
    e.a2 = c->gpr[6];
    e.a3 = c->gpr[7];
    e.sr = c->cop0[PSX_COP0_SR];
    e.epc = c->cop0[PSX_COP0_EPC];
    e.i_stat = i_stat;
    e.i_mask = i_mask;
    e.frame = (uint32_t)s_frame_count;
    e.w = (uint8_t)width;
    r->seq++;
    // Wraps to slot 0 after the last one, so a full ring overwrites its oldest entry. In a ring of
    // 262144 entries, head goes from 262143 to 0.
    r->head = (r->head + 1u) & (size - 1u);
}

void ring_clear(MmioRing* r, uint32_t)
{
    // Old entries stay in memory but become unreachable, since readers derive the available number
    // from seq. Both counters must go to 0 together: while seq is below the size, readers take
    // slot 0 as the oldest.
    r->seq = 0;
    r->head = 0;
}

/* A block of the wanted size, never longer than one reply line. */
bool block_reserve(Text* t, size_t want)
{
    // The wanted size comes from a requested entry count and can be far larger than a reply may
    // be, so it is cut here before memory is taken.
    const size_t cap = debug_server_reply_line_max();
    if (want > cap)
        want = cap;
    t->buf = static_cast<char*>(std::malloc(want));
    if (!t->buf)
        return false;
    t->buf[0] = '\0';
    t->cap = want;
    t->limit = want;
    return true;
}

/* The room one listed entry may need: the walk stops before it. */
constexpr size_t kEntryRoom = 512;

/* Filters of the listings: one exact address (when by_addr) and a frame
 * window (negative bounds: open). */
struct MmioFilter {
    // A separate flag, because 0 is a possible address and could not also mean that no filter was
    // given.
    bool by_addr;
    uint32_t addr;
    int32_t frame_lo, frame_hi;
};

bool keep_mmio_entry(const void* entry, const void* ctx)
{
    const MmioTraceEntry& e = *static_cast<const MmioTraceEntry*>(entry);
    const MmioFilter& f = *static_cast<const MmioFilter*>(ctx);
    // Made signed so that it compares correctly with the signed bounds, where a negative value
    // means open.
    const int32_t frame = (int32_t)e.frame;
    return !(f.by_addr && e.addr != f.addr) && (f.frame_lo < 0 || frame >= f.frame_lo) &&
           (f.frame_hi < 0 || frame <= f.frame_hi);
}

/* The GP1 listing's window is closed at both ends. */
bool keep_gp1_entry(const void* entry, const void* ctx)
{
    // There is no address test, because the write hook copies only GP1 port writes into this ring.
    const int32_t frame = (int32_t) static_cast<const MmioTraceEntry*>(entry)->frame;
    const MmioFilter& f = *static_cast<const MmioFilter*>(ctx);
    return frame >= f.frame_lo && frame <= f.frame_hi;
}

void emit_mmio_entry(Text* t, const void* entry, bool first)
{
    const MmioTraceEntry& e = *static_cast<const MmioTraceEntry*>(entry);
    text_add(t,
             "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\","
             "\"cpu_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
             "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"i_stat\":\"0x%08X\","
             "\"i_mask\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
             first ? "" : ",", (unsigned long long)e.seq, e.addr, e.val, e.func, e.pc, e.cpu_pc, e.ra, e.sp, e.a0, e.a1,
             e.a2, e.a3, e.sr, e.epc, e.i_stat, e.i_mask, e.frame, (unsigned)e.w);
}

void emit_gp1_entry(Text* t, const void* entry, bool first)
{
    const MmioTraceEntry& e = *static_cast<const MmioTraceEntry*>(entry);
    // The address is left out, as the hook fills this ring from a single port. The entry also
    // drops a2, a3, the interrupt registers and the width, which the write trace still lists.
    text_add(t,
             "%s{\"seq\":%llu,\"val\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"cpu_pc\":\"0x%08X\","
             "\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"sr\":\"0x%08X\","
             "\"epc\":\"0x%08X\",\"frame\":%u}",
             first ? "" : ",", (unsigned long long)e.seq, e.val, e.func, e.pc, e.cpu_pc, e.ra, e.sp, e.a0, e.a1, e.sr,
             e.epc, e.frame);
}

/* The walk of one ring's listing, stopping one entry's room short of the
 * block's end. */
uint32_t walk_ring(Text* t, const MmioRing& r, uint32_t size, int32_t newest, int32_t count, const MmioFilter* f,
                   bool (*keep)(const void*, const void*), void (*emit)(Text*, const void*, bool))
{
    const uint64_t total = r.seq;
    // Until the ring has filled, entries start at slot 0. After that the oldest is at head. With
    // size 262144 and seq 262150, head is 6, so the walk covers 262144 entries starting at slot 6.
    const uint32_t available = total < size ? (uint32_t)total : size;
    const uint32_t oldest = total < size ? 0 : r.head;
    // The length limit is an unsigned subtraction, so the block must be at least kEntryRoom bytes
    // long. Callers ask for 256 bytes on top of 512 per entry, which is 768 for a count of 1.
    const DebugRingWalk w{r.ring, sizeof(MmioTraceEntry), size - 1u, oldest, available, newest, (uint32_t)count,
                          t->cap - kEntryRoom + 1, keep, f, emit};
    return debug_ring_walk(t, &w);
}

// Shared by the write and read traces, which have the same size and entry form. Only the ring and
// the error text differ.
void dump_mmio(int32_t id, const char* req, const MmioRing& r, const char* missing)
{
    if (!r.ring) {
        reply_error(id, missing);
        return;
    }
    uint32_t addr = 0;
    // The address is compared exactly as recorded, with no masking here, so it has to be given in
    // the form the hooks receive.
    const bool by_addr = debug_get_hex(req, "addr", &addr) != 0;
    const int32_t frame_lo = json_get_int(req, "frame_lo", -1);
    const int32_t frame_hi = json_get_int(req, "frame_hi", -1);
    int32_t count = json_get_int(req, "count", 65536);
    // Clamped before the block size is computed from it, so a negative count cannot turn into a
    // huge unsigned size.
    count = count < 1 ? 1 : (count > (int32_t)MMIO_TRACE_RING_SIZE ? (int32_t)MMIO_TRACE_RING_SIZE : count);
    const int32_t newest = json_get_int(req, "newest", 0);
    const uint64_t total = r.seq;
    const uint32_t available = total < MMIO_TRACE_RING_SIZE ? (uint32_t)total : MMIO_TRACE_RING_SIZE;
    Text t;
    // Allows 512 bytes per entry plus 256 for the header and the closing part. The largest count
    // asks for 134217984 bytes before block_reserve cuts it to the reply limit.
    if (!block_reserve(&t, (size_t)count * 512 + 256)) {
        reply_error(id, "oom");
        return;
    }
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[", id, (unsigned long long)total,
             available);
    const MmioFilter f{by_addr, addr, frame_lo, frame_hi};
    const uint32_t emitted = walk_ring(&t, r, MMIO_TRACE_RING_SIZE, newest, count, &f, keep_mmio_entry, emit_mmio_entry);
    // Sent last because it is known only after the walk. It can be below count when entries were
    // filtered out, the ring held fewer, or the block ran out of room.
    text_add(&t, "],\"emitted\":%u}", emitted);
    text_finish(&t, id, "oom");
}

}  // namespace

void debug_server_mmio_update_live(void)
{
    // Caches the two conditions in one flag so the hooks need a single test per access. It has to
    // be called again whenever the server starts or stops. The flag also gates the read trace, so
    // without the write ring neither hook records.
    s_mmio_live = (debug_server_is_running() && s_mmio_trace.ring) ? 1 : 0;
}

void debug_server_mmio_traces_init(void)
{
    // The blocks are kept in statics, so a later init reuses the mappings instead of taking new
    // ones. A mapping that failed is still null and is tried again.
    static MmioTraceEntry* write_block = nullptr;
    static MmioTraceEntry* read_block = nullptr;
    static MmioTraceEntry* gp1_block = nullptr;
    if (!write_block)
        write_block = static_cast<MmioTraceEntry*>(
            platform_ring_map("the I/O register write trace", (uint64_t)MMIO_TRACE_RING_SIZE * sizeof(MmioTraceEntry)));
    if (!read_block)
        read_block = static_cast<MmioTraceEntry*>(
            platform_ring_map("the I/O register read trace", (uint64_t)MMIO_TRACE_RING_SIZE * sizeof(MmioTraceEntry)));
    if (!gp1_block)
        gp1_block = static_cast<MmioTraceEntry*>(
            platform_ring_map("the GP1 trace", (uint64_t)GP1_TRACE_RING_SIZE * sizeof(MmioTraceEntry)));
    // Setting both counters to 0 starts an empty trace even when the block is reused with old
    // entries in it.
    s_mmio_trace = {write_block, 0, 0};
    s_mmio_rtrace = {read_block, 0, 0};
    s_gp1_trace = {gp1_block, 0, 0};
    g_capture_freeze_frame = 0;
    // Comes last because it looks at the write ring assigned just above.
    debug_server_mmio_update_live();
}

void debug_server_trace_mmio_write(uint32_t address, uint32_t value, int32_t width)
{
    if (PSX_LIKELY(!s_mmio_live))
        return;
    ring_record(&s_mmio_trace, MMIO_TRACE_RING_SIZE, address, value, width);
    // A GP1 write goes into both rings. The extra copy keeps a long history of the control port
    // that traffic to other registers cannot push out.
    if (address == kGp1Port && s_gp1_trace.ring)
        ring_record(&s_gp1_trace, GP1_TRACE_RING_SIZE, address, value, width);
}

void debug_server_trace_mmio_read(uint32_t address, uint32_t value, int32_t width)
{
    if (PSX_LIKELY(!s_mmio_live))
        return;
    // Ranges include lo and exclude hi. The return after the first match means an access covered
    // by two overlapping ranges is recorded once.
    for (int32_t i = 0; i < s_mmio_rtrace_range_count; ++i)
        if (address >= s_mmio_rtrace_ranges[i].lo && address < s_mmio_rtrace_ranges[i].hi) {
            if (s_mmio_rtrace.ring)
                ring_record(&s_mmio_rtrace, MMIO_TRACE_RING_SIZE, address, value, width);
            return;
        }
}

void cmd_mmio_dump(int32_t id, const char* req) { dump_mmio(id, req, s_mmio_trace, "mmio trace not initialized"); }

void cmd_rtrace_dump(int32_t id, const char* req) { dump_mmio(id, req, s_mmio_rtrace, "rtrace not initialized"); }

void cmd_mmio_clear(int32_t id, const char*)
{
    ring_clear(&s_mmio_trace, MMIO_TRACE_RING_SIZE);
    reply_ok(id);
}

void cmd_rtrace_clear(int32_t id, const char*)
{
    // Only the recorded entries go. The armed ranges stay, so matching reads are traced again at
    // once.
    ring_clear(&s_mmio_rtrace, MMIO_TRACE_RING_SIZE);
    reply_ok(id);
}

void cmd_rtrace_arm(int32_t id, const char* req)
{
    // Checked before the request is parsed, because the slot below is taken from the count without
    // a further bound.
    if (s_mmio_rtrace_range_count >= MMIO_RTRACE_MAX_RANGES) {
        reply_error(id, "max ranges reached");
        return;
    }
    uint32_t lo = 0, hi = 0;
    if (!debug_get_range(id, req, &lo, &hi))
        return;
    // Dropping the top three bits turns cached and uncached MIPS addresses into the physical form:
    // 0xBF801810 becomes 0x1F801810. A range given in either form thus matches the same register.
    lo &= 0x1FFFFFFFu;
    hi &= 0x1FFFFFFFu;
    const int32_t slot = s_mmio_rtrace_range_count++;
    s_mmio_rtrace_ranges[slot] = {lo, hi};
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot, lo, hi);
}

void cmd_rtrace_ranges(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, s_mmio_rtrace_range_count);
    for (int32_t i = 0; i < s_mmio_rtrace_range_count; ++i) {
        if (i)
            debug_server_send_line(",");
        debug_server_send_fmt("{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i, s_mmio_rtrace_ranges[i].lo,
                              s_mmio_rtrace_ranges[i].hi);
    }
    debug_server_send_line("]}");
}

void cmd_rtrace_stats(int32_t id, const char*)
{
    // A missing ring is reported as zero records here, where the dump command would answer with an
    // error.
    const uint64_t total = s_mmio_rtrace.ring ? s_mmio_rtrace.seq : 0;
    // Sequence numbers start at 0, so the newest is total - 1 and the oldest still held is total
    // minus the capacity. With total 262150 these are 262149 and 6. An empty trace reports 0 for
    // both.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%d,\"oldest_seq\":%llu,\"newest_seq\":%llu,"
                          "\"ranges\":%d}",
                          id, (unsigned long long)total, (int)MMIO_TRACE_RING_SIZE,
                          (unsigned long long)(total >= MMIO_TRACE_RING_SIZE ? total - MMIO_TRACE_RING_SIZE : 0),
                          (unsigned long long)(total ? total - 1 : 0), s_mmio_rtrace_range_count);
}

void cmd_gp1_dump(int32_t id, const char* req)
{
    const MmioRing& r = s_gp1_trace;
    if (!r.ring) {
        reply_error(id, "gp1 trace not initialized");
        return;
    }
    // keep_gp1_entry has no notion of an open bound, so the defaults themselves must span the
    // whole frame range.
    const int32_t frame_lo = json_get_int(req, "frame_lo", 0);
    const int32_t frame_hi = json_get_int(req, "frame_hi", 0x7FFFFFFF);
    int32_t count = json_get_int(req, "count", 4096);
    count = count < 1 ? 1 : (count > (int32_t)GP1_TRACE_RING_SIZE ? (int32_t)GP1_TRACE_RING_SIZE : count);
    const int32_t newest = json_get_int(req, "newest", 0);
    const uint64_t total = r.seq;
    const uint32_t available = total < GP1_TRACE_RING_SIZE ? (uint32_t)total : GP1_TRACE_RING_SIZE;
    Text t;
    if (!block_reserve(&t, (size_t)count * 512 + 256)) {
        reply_error(id, "oom");
        return;
    }
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[", id, (unsigned long long)total,
             available);
    // The address part is only filler, since keep_gp1_entry looks at the frame bounds alone.
    const MmioFilter f{false, 0, frame_lo, frame_hi};
    const uint32_t emitted = walk_ring(&t, r, GP1_TRACE_RING_SIZE, newest, count, &f, keep_gp1_entry, emit_gp1_entry);
    text_add(&t, "],\"emitted\":%u}", emitted);
    text_finish(&t, id, "oom");
}

void cmd_capture_freeze(int32_t id, const char* req)
{
    const int32_t frame = json_get_int(req, "frame", -1);
    // A missing or negative frame only queries. Frame 0 turns the freeze off, as the test in the
    // reply shows.
    if (frame >= 0)
        g_capture_freeze_frame = (uint32_t)frame;
    const uint32_t cur = (uint32_t)s_frame_count;
    // Subtracting 1 in unsigned arithmetic handles the off state without a second test: 0 becomes
    // 0xFFFFFFFF, which is never below cur. A freeze frame of 100 gives 99, so frozen becomes 1
    // once the current frame reaches 100.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_frame\":%u,\"cur_frame\":%u,\"frozen\":%d}", id,
                          g_capture_freeze_frame, cur, (g_capture_freeze_frame - 1u) < cur ? 1 : 0);
}

/* Test writer: one access into the chosen ring (0 write, 1 read, 2 GP1)
 * as the hooks record it, without the server's gates. */
void debug_server_mmio_test_record(int32_t which, uint32_t address, uint32_t value, int32_t width)
{
    MmioRing* r = which == 0 ? &s_mmio_trace : (which == 1 ? &s_mmio_rtrace : &s_gp1_trace);
    // Goes to the chosen ring alone: a GP1 port write recorded with which 0 is not copied to the
    // GP1 ring as the real hook would do.
    if (r->ring)
        ring_record(r, which == 2 ? GP1_TRACE_RING_SIZE : MMIO_TRACE_RING_SIZE, address, value, width);
}
