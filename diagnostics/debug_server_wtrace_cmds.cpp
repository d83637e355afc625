/* Byte watchpoints and the write traces: the store hook that fills the
 * range write trace, and the commands that arm, dump, summarise and clear
 * the four write traces. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/debug_rings.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "host/host_frame.h"
#include "machine/cpu_state.h"
#include "machine/dma.h"
#include "machine/memory.h"

/* Set while the server runs with at least one range armed: the one test a
 * store pays otherwise. */
int32_t g_wtrace_live = 0;

namespace {

// The mask drops the three segment bits, so 0x00079EB0, 0x80079EB0 and 0xA0079EB0 all become
// 0x00079EB0. Ranges and filters must be in this form, because the store hook passes physical
// addresses.
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;

/* An address argument masked to its physical address; fallback when absent. */
uint32_t phys_arg(const char* req, const char* key, uint32_t fallback)
{
    // The fallback is returned without masking. The dumps rely on this: their default upper bound
    // of 0xFFFFFFFF stays above every masked address and so leaves the window open.
    uint32_t v = 0;
    return debug_get_hex(req, key, &v) ? (v & kPhysMask) : fallback;
}

int32_t clamp_count(int32_t v, int32_t hi)
{
    // Zero and negative counts become 1 and a request for 5000 with a limit of 2048 becomes 2048,
    // so the result can be cast to unsigned and multiplied into a buffer size.
    return v < 1 ? 1 : (v > hi ? hi : v);
}

void wtrace_update_live(void)
{
    // The flag is derived from three things: the running server, the allocated ring and the number
    // of ranges. It is not recomputed by itself, so code that changes one of them must call this
    // afterwards, or the hook goes on using the old answer.
    g_wtrace_live = (debug_server_is_running() && s_wtrace && s_wtrace_range_count > 0) ? 1 : 0;
    // The memory code gets the same value, so its store notes for this trace and the test in the
    // hook switch together.
    memory_store_note_arm(PSX_STORE_NOTE_WTRACE, g_wtrace_live);
}

void wtrace_record(uint32_t addr, uint32_t old_value, uint32_t new_value, int32_t width)
{
    // The head is the slot to write next. Masking replaces a division, which needs a ring size
    // that is a power of two. Once the ring is full, this slot holds the oldest entry and is
    // overwritten.
    WriteTraceEntry& e = s_wtrace[s_wtrace_head & (WTRACE_RING_SIZE - 1u)];
    // Until a CPU state is registered, a zeroed one takes its place, so the store is still
    // recorded, with all its registers as 0.
    static const CPUState kNoCpu{};
    const CPUState* c = debug_cpu_ptr ? debug_cpu_ptr : &kNoCpu;
    const bool by_dma = g_dma_exec_depth >= 1;
    e.seq = s_wtrace_seq;
    e.addr = addr;
    e.old_value = old_value;
    e.new_value = new_value;
    // The indices are the MIPS register numbers: 31 is ra, 29 is sp, 2 and 3 are v0 and v1, 4 to 7
    // are a0 to a3, 8 and 9 are t0 and t1, and 16 to 21 are s0 to s5.
    e.ra = c->gpr[31];
    e.func = g_psx_last_fn_entry;
    // For a write made by DMA the useful address is that of the code that started the transfer, so
    // it is preferred when known. CPU stores, and transfers with an initiator of 0, use the last
    // recorded store address.
    e.pc = (by_dma && g_dma_initiator_pc) ? g_dma_initiator_pc : g_debug_last_store_pc;
    // This is the pc field of the CPU state, kept apart from e.pc because the two can differ.
    e.cpu_pc = c->pc;
    e.sp = c->gpr[29];
    e.v0 = c->gpr[2];
    e.v1 = c->gpr[3];
    e.a0 = c->gpr[4];
    e.a1 = c->gpr[5];
    e.a2 = c->gpr[6];
    e.a3 = c->gpr[7];
    e.t0 = c->gpr[8];
    e.t1 = c->gpr[9];
    e.s0 = c->gpr[16];
    e.s1 = c->gpr[17];
    e.s2 = c->gpr[18];
    e.s3 = c->gpr[19];
    e.s4 = c->gpr[20];
    e.s5 = c->gpr[21];
    e.frame = (uint32_t)s_frame_count;
    e.w = (uint32_t)width;
    // -1 marks a store that was not made by DMA, since 0 is a valid channel number.
    e.dma_ch = (int8_t)(by_dma ? g_dma_cur_ch : -1);
    // The sequence number counts all recorded stores and does not wrap with the ring, while the
    // head does. The dump works out the number of valid entries and the oldest slot from the pair,
    // so they have to advance together.
    s_wtrace_seq++;
    s_wtrace_head = (s_wtrace_head + 1u) & (WTRACE_RING_SIZE - 1u);
}

void stats_reply(int32_t id, uint64_t total, uint32_t capacity, const int32_t* ranges)
{
    // With a capacity of 1000 and a total of 1500, the oldest number still held is 500 and the
    // newest 1499. An empty trace gives 0 for both, as does a trace with one entry, so the reader
    // has to look at total to tell them apart.
    const unsigned long long oldest = total >= capacity ? (unsigned long long)(total - capacity) : 0ull;
    const unsigned long long newest = total ? (unsigned long long)(total - 1) : 0ull;
    // ranges is a pointer so that a trace without a range table can pass null and have the member
    // left out.
    if (ranges)
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%d,\"oldest_seq\":%llu,"
                              "\"newest_seq\":%llu,\"ranges\":%d}",
                              id, (unsigned long long)total, (int)capacity, oldest, newest, *ranges);
    else
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%d,\"oldest_seq\":%llu,"
                              "\"newest_seq\":%llu}",
                              id, (unsigned long long)total, (int)capacity, oldest, newest);
}

/* A hand-written entry writer for the largest dump: hex words and decimal
 * numbers appended without printf. */
struct Out {
    // The cursor has no limit of its own and the methods do not check for one; append_wtrace_entry
    // reserves the room before it creates an Out.
    char* p;
    // No NUL is copied, so the text is unterminated between calls and the caller ends it once at
    // the finish.
    void lit(const char* s)
    {
        while (*s)
            *p++ = *s++;
    }
    // The key must bring its own separator, colon and opening quote; this adds 0x, the digits and
    // the closing quote.
    void hex(const char* key, uint32_t v)
    {
        static const char kDigits[] = "0123456789ABCDEF";
        lit(key);
        *p++ = '0';
        *p++ = 'x';
        // Digits are taken from the top four bits downwards and zeros are kept, so 0x79EB0 is
        // written as 00079EB0, the same as %08X in the other listings.
        for (int sh = 28; sh >= 0; sh -= 4)
            *p++ = kDigits[(v >> sh) & 15u];
        *p++ = '"';
    }
    void dec(uint64_t v) { p = debug_put_u(p, v); }
};

/* Room for n more bytes and a NUL in a reply block. */
bool text_room(Text* t, size_t n)
{
    // Once an append has failed the text stays failed, so later entries are skipped and no
    // half-written entry is followed by more.
    if (t->failed)
        return false;
    // The extra byte is for the NUL, which len does not count.
    if (t->len + n + 1 <= t->cap)
        return true;
    // Doubling keeps the number of reallocations low. With 4000 bytes used of 4096 and 640 more
    // wanted, 4641 are needed, so the block grows to 8192.
    size_t want = t->cap ? t->cap * 2 : 4096;
    while (want < t->len + n + 1)
        want *= 2;
    // The result goes to a separate pointer because realloc leaves the old block allocated when it
    // fails; assigning straight to t->buf would lose it.
    char* p = static_cast<char*>(std::realloc(t->buf, want));
    if (!p) {
        t->failed = true;
        return false;
    }
    t->buf = p;
    t->cap = want;
    return true;
}

void append_wtrace_entry(Text* t, const WriteTraceEntry& e, bool first)
{
    // The longest possible entry is 483 characters, with a 20-digit sequence number and a
    // three-digit negative channel, so 640 covers it and the NUL. New fields must stay within this
    // number, since the writer below does no checks.
    if (!text_room(t, 640))
        return;
    // The cursor has to be taken after text_room, which may have moved the buffer.
    Out o{t->buf + t->len};
    o.lit(first ? "{\"seq\":" : ",{\"seq\":");
    o.dec(e.seq);
    o.hex(",\"addr\":\"", e.addr);
    o.hex(",\"old\":\"", e.old_value);
    o.hex(",\"new\":\"", e.new_value);
    o.hex(",\"ra\":\"", e.ra);
    o.hex(",\"func\":\"", e.func);
    o.hex(",\"pc\":\"", e.pc);
    o.hex(",\"cpu_pc\":\"", e.cpu_pc);
    o.hex(",\"sp\":\"", e.sp);
    o.hex(",\"v0\":\"", e.v0);
    o.hex(",\"v1\":\"", e.v1);
    o.hex(",\"a0\":\"", e.a0);
    o.hex(",\"a1\":\"", e.a1);
    o.hex(",\"a2\":\"", e.a2);
    o.hex(",\"a3\":\"", e.a3);
    o.hex(",\"t0\":\"", e.t0);
    o.hex(",\"t1\":\"", e.t1);
    o.hex(",\"s0\":\"", e.s0);
    o.hex(",\"s1\":\"", e.s1);
    o.hex(",\"s2\":\"", e.s2);
    o.hex(",\"s3\":\"", e.s3);
    o.hex(",\"s4\":\"", e.s4);
    o.hex(",\"s5\":\"", e.s5);
    o.lit(",\"frame\":");
    o.dec(e.frame);
    o.lit(",\"w\":");
    o.dec(e.w);
    o.lit(",\"dma_ch\":");
    // dec takes unsigned numbers, so the minus sign is written by hand; the usual -1 becomes "-"
    // followed by 1.
    if (e.dma_ch < 0) {
        *o.p++ = '-';
        o.dec((uint64_t)(-(int)e.dma_ch));
    } else {
        o.dec((uint64_t)e.dma_ch);
    }
    *o.p++ = '}';
    *o.p = '\0';
    // The writer bypassed text_add, so the length is brought up to date here. The NUL stays
    // outside it and the next append overwrites it.
    t->len = (size_t)(o.p - t->buf);
}

/* The filters of the write-trace listings: an address window and, for
 * the range trace, a frame window (negative bounds: open). */
struct WriteFilter {
    // The address window is half-open, like the trace ranges, while the frame window includes both
    // its ends.
    uint32_t addr_lo, addr_hi;
    int32_t frame_lo, frame_hi;
};

bool keep_range_entry(const void* entry, const void* ctx)
{
    const WriteTraceEntry& e = *static_cast<const WriteTraceEntry*>(entry);
    const WriteFilter& f = *static_cast<const WriteFilter*>(ctx);
    // Frames are compared as signed numbers, because the bounds use negative values to mean open.
    const int32_t frame = (int32_t)e.frame;
    // With frame_lo 10 and frame_hi 20, frames 10 and 20 are both kept; an entry exactly at
    // addr_hi is not.
    return e.addr >= f.addr_lo && e.addr < f.addr_hi && (f.frame_lo < 0 || frame >= f.frame_lo) &&
           (f.frame_hi < 0 || frame <= f.frame_hi);
}

bool keep_boot_entry(const void* entry, const void* ctx)
{
    // The entries have the same type as in the range trace, but the frame bounds of the filter are
    // ignored here.
    const WriteTraceEntry& e = *static_cast<const WriteTraceEntry*>(entry);
    const WriteFilter& f = *static_cast<const WriteFilter*>(ctx);
    return e.addr >= f.addr_lo && e.addr < f.addr_hi;
}

bool keep_all_entry(const void* entry, const void* ctx)
{
    // The entry arrives as an untyped pointer, so each ring needs the filter and the writer made
    // for its own entry type; the compiler cannot catch a wrong pairing.
    const WriteAllEntry& e = *static_cast<const WriteAllEntry*>(entry);
    const WriteFilter& f = *static_cast<const WriteFilter*>(ctx);
    return e.addr >= f.addr_lo && e.addr < f.addr_hi;
}

bool keep_trans_entry(const void* entry, const void* ctx)
{
    const WriteTransEntry& e = *static_cast<const WriteTransEntry*>(entry);
    const WriteFilter& f = *static_cast<const WriteFilter*>(ctx);
    return e.addr >= f.addr_lo && e.addr < f.addr_hi;
}

void emit_range_entry(Text* t, const void* entry, bool first)
{
    append_wtrace_entry(t, *static_cast<const WriteTraceEntry*>(entry), first);
}

void emit_boot_entry(Text* t, const void* entry, bool first)
{
    // This listing is shorter than the range trace's although the entry type is the same: s0 to s5
    // and dma_ch are left out.
    const WriteTraceEntry& e = *static_cast<const WriteTraceEntry*>(entry);
    text_add(t,
             "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"ra\":\"0x%08X\","
             "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"cpu_pc\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\","
             "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
             "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
             first ? "" : ",", (unsigned long long)e.seq, e.addr, e.old_value, e.new_value, e.ra, e.func, e.pc,
             e.cpu_pc, e.sp, e.v0, e.v1, e.a0, e.a1, e.a2, e.a3, e.t0, e.t1, e.frame, e.w);
}

void emit_all_entry(Text* t, const void* entry, bool first)
{
    // These entries are listed without the value before the store.
    const WriteAllEntry& e = *static_cast<const WriteAllEntry*>(entry);
    text_add(t,
             "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"new\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\","
             "\"frame\":%u,\"w\":%u}",
             first ? "" : ",", (unsigned long long)e.seq, e.addr, e.new_value, e.pc, e.ra, e.frame, e.w);
}

void emit_trans_entry(Text* t, const void* entry, bool first)
{
    const WriteTransEntry& e = *static_cast<const WriteTransEntry*>(entry);
    text_add(t,
             "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"pc\":\"0x%08X\","
             "\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\","
             "\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"stk20\":\"0x%08X\",\"stk40\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
             first ? "" : ",", (unsigned long long)e.seq, e.addr, e.old_value, e.new_value, e.pc, e.func, e.ra, e.sp,
             e.s0, e.s1, e.s2, e.s3, e.stk20, e.stk40, e.frame, e.w);
}

// One record per distinct address. The records come from calloc, and the code counts on the zeros
// for writes, nonzero_writes and the first_nonzero fields. transitions holds the first eight
// values, while transition_count goes on counting past them.
struct BootWriteSummary {
    uint32_t active, addr;
    uint64_t writes, first_seq, last_seq;
    uint32_t first_new, last_new, first_pc, last_pc, first_ra, last_ra, first_func, last_func;
    uint32_t first_frame, last_frame, first_w, last_w, nonzero_writes, min_new, max_new, or_new, has_ff, has_ffff;
    uint64_t first_nonzero_seq;
    uint32_t first_nonzero_new, first_nonzero_pc, first_nonzero_frame, transition_count;
    uint32_t transitions[8];
};

}  // namespace

uint32_t debug_ring_walk(Text* t, const DebugRingWalk* w)
{
    const char* base = static_cast<const char*>(w->ring);
    uint32_t emitted = 0;
    // The walk ends at the first of four limits: no entries left, enough emitted, text long
    // enough, or a failed append. The length is tested before an entry is written, so the last one
    // may run past stop_len and the caller must reserve room for that.
    for (uint64_t i = 0; i < w->span && emitted < w->count && t->len < w->stop_len && !t->failed; ++i) {
        // first can be a slot or a sequence number, since masking reduces both to a slot. With
        // first 1000 and a span of 50, a newest-first walk begins at position 1049 and goes down
        // to 1000.
        const uint64_t pos = (w->newest ? w->first + w->span - 1u - i : w->first + i) & w->mask;
        const void* e = base + pos * w->entry_size;
        // Rejected entries use up the span but not the count, so a narrow filter may search the
        // entire ring. A null keep accepts everything.
        if (w->keep && !w->keep(e, w->ctx))
            continue;
        // What counts as first is the number emitted, not the loop index; otherwise a skipped
        // first entry would leave a comma at the start of the array.
        w->emit(t, e, emitted == 0);
        emitted++;
    }
    return emitted;
}

/* ---- watchpoints ---- */

void cmd_watch(int32_t id, const char* req)
{
    uint32_t addr = 0;
    if (!debug_get_hex(req, "addr", &addr)) {
        reply_error(id, "missing addr");
        return;
    }
    // The lowest free slot is used. There is no test for an address that is already watched, so
    // asking twice takes two slots.
    for (int32_t slot = 0; slot < 8; ++slot) {
        uint32_t a = 0;
        uint8_t last = 0;
        if (debug_server_watchpoint_get(slot, &a, &last))
            continue;
        debug_server_watchpoint_set(slot, addr, 1);
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, slot, addr);
        return;
    }
    reply_error(id, "all watchpoint slots full (max 8)");
}

void cmd_unwatch(int32_t id, const char* req)
{
    uint32_t addr = 0;
    if (!debug_get_hex(req, "addr", &addr)) {
        reply_error(id, "missing addr");
        return;
    }
    for (int32_t slot = 0; slot < 8; ++slot) {
        uint32_t a = 0;
        uint8_t last = 0;
        // One slot is freed per call, the lowest that matches, so an address watched twice has to
        // be removed twice.
        if (debug_server_watchpoint_get(slot, &a, &last) && a == addr) {
            debug_server_watchpoint_set(slot, 0, 0);
            reply_ok(id);
            return;
        }
    }
    reply_error(id, "watchpoint not found");
}

/* ---- range table ---- */

void cmd_wtrace_add(int32_t id, const char* req)
{
    // The limit is checked before the arguments are read, so a full table gives this error even if
    // the range is malformed.
    if (s_wtrace_range_count >= WTRACE_MAX_RANGES) {
        reply_error(id, "max ranges reached");
        return;
    }
    uint32_t lo = 0, hi = 0;
    if (!debug_get_range(id, req, &lo, &hi))
        return;
    // The hook compares physical addresses, so a range given as 0x80079EB0 would not match a store
    // without the mask.
    lo &= kPhysMask;
    hi &= kPhysMask;
    const int32_t slot = s_wtrace_range_count;
    // The slot is filled before the count includes it, and the live flag is worked out last
    // because it depends on the count.
    s_wtrace_ranges[slot] = {lo, hi};
    s_wtrace_range_count = slot + 1;
    wtrace_update_live();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot, lo, hi);
}

void cmd_wtrace_del(int32_t id, const char* req)
{
    const int32_t slot = json_get_int(req, "slot", -1);
    if (slot < 0 || slot >= s_wtrace_range_count) {
        reply_error(id, "invalid slot");
        return;
    }
    // Later ranges move down one slot to close the gap, because the hook scans from 0 to the count
    // without holes. Deleting slot 1 of 4 turns slots 2 and 3 into 1 and 2, so slot numbers
    // fetched earlier no longer hold. For the last slot the length is 0 and nothing moves.
    std::memmove(&s_wtrace_ranges[slot], &s_wtrace_ranges[slot + 1],
                 (size_t)(s_wtrace_range_count - slot - 1) * sizeof s_wtrace_ranges[0]);
    s_wtrace_range_count--;
    wtrace_update_live();
    reply_ok(id);
}

void cmd_wtrace_disarm_all(int32_t id, const char*)
{
    // Setting the count to 0 is enough, as the table is read no further than the count. Entries
    // already recorded stay available to cmd_wtrace_dump.
    s_wtrace_range_count = 0;
    wtrace_update_live();
    reply_ok(id);
}

void cmd_wtrace_range(int32_t id, const char* req)
{
    uint32_t lo = 0, hi = 0;
    if (!debug_get_range(id, req, &lo, &hi))
        return;
    lo &= kPhysMask;
    hi &= kPhysMask;
    // The new range replaces the whole table: it takes slot 0, and setting the count to at most 1
    // drops the others.
    s_wtrace_ranges[0] = {lo, hi};
    // An empty range, with lo equal to hi, serves as a way to disarm the trace: the count becomes
    // 0 and the live flag drops.
    s_wtrace_range_count = lo != hi ? 1 : 0;
    wtrace_update_live();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo, hi);
}

void cmd_wtrace_ranges(int32_t id, const char*)
{
    Text t;
    // The slot numbers listed here are the ones cmd_wtrace_del expects, valid until the next
    // deletion.
    text_add(&t, "{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, s_wtrace_range_count);
    for (int32_t i = 0; i < s_wtrace_range_count; ++i)
        text_add(&t, "%s{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i ? "," : "", i, s_wtrace_ranges[i].lo,
                 s_wtrace_ranges[i].hi);
    text_add(&t, "]}");
    text_finish(&t, id, "oom");
}

/* ---- range write trace ---- */

void cmd_wtrace_clear(int32_t id, const char*)
{
    // The ring memory is left as it is: with a total of 0 the dump finds nothing available. The
    // ranges stay armed, so recording goes on from sequence number 0.
    s_wtrace_seq = 0;
    s_wtrace_head = 0;
    reply_ok(id);
}

void cmd_wtrace_dump(int32_t id, const char* req)
{
    // The pointer is null if the ring was not set up or its allocation failed, which is why each
    // dump tests it first.
    if (!s_wtrace) {
        reply_error(id, "trace not initialized");
        return;
    }
    const uint32_t addr_lo = phys_arg(req, "addr_lo", 0);
    const uint32_t addr_hi = phys_arg(req, "addr_hi", 0xFFFFFFFFu);
    const int32_t frame_lo = json_get_int(req, "frame_lo", -1);
    const int32_t frame_hi = json_get_int(req, "frame_hi", -1);
    const uint64_t total = s_wtrace_seq;
    // Until the ring has filled once, the valid entries are slots 0 to total - 1. After that every
    // slot is valid and the head, being the next to be overwritten, is the oldest.
    const uint32_t available = total < WTRACE_RING_SIZE ? (uint32_t)total : WTRACE_RING_SIZE;
    const uint32_t oldest = total < WTRACE_RING_SIZE ? 0 : s_wtrace_head;
    const int32_t count = clamp_count(json_get_int(req, "count", 256), 2048);
    const int32_t newest = json_get_int(req, "newest", 0);
    // An entry is at most 483 characters, so 512 for each leaves room for the header too and the
    // walk reaches count before the length limit stops it.
    const size_t budget = (size_t)count * 512;
    Text t;
    if (!text_reserve(&t, budget + 256)) {
        reply_error(id, "oom");
        return;
    }
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[", id,
             (unsigned long long)total, available);
    const WriteFilter f{addr_lo, addr_hi, frame_lo, frame_hi};
    // The initialiser is positional: ring, entry size, mask, first position, span, direction,
    // count, length limit, filter, filter context and writer. w and f are used only during the
    // walk, so they can live on the stack.
    const DebugRingWalk w{s_wtrace, sizeof(WriteTraceEntry), WTRACE_RING_SIZE - 1u, oldest, available, newest,
                          (uint32_t)count, budget, keep_range_entry, &f, emit_range_entry};
    const uint32_t emitted = debug_ring_walk(&t, &w);
    // The number emitted is known only after the walk, so it comes after the array. It can be
    // lower than both available and count when the filter rejects entries.
    text_add(&t, "],\"emitted\":%u}", emitted);
    text_finish(&t, id, "oom");
}

void cmd_wtrace_stats(int32_t id, const char*)
{
    // A missing ring is reported as a total of 0, so this command answers even where the dump
    // returns an error.
    stats_reply(id, s_wtrace ? s_wtrace_seq : 0, WTRACE_RING_SIZE, &s_wtrace_range_count);
}

/* ---- boot write trace ---- */

void cmd_wtrace_boot_dump(int32_t id, const char* req)
{
    if (!s_wtrace_boot) {
        reply_error(id, "boot trace not initialized");
        return;
    }
    const uint32_t addr_lo = phys_arg(req, "addr_lo", 0);
    const uint32_t addr_hi = phys_arg(req, "addr_hi", 0xFFFFFFFFu);
    int32_t count = json_get_int(req, "count", 256);
    if (count <= 0)
        count = 1;
    else if (count > 1024)
        count = 1024;
    const int32_t newest = json_get_int(req, "newest", 0);
    // This trace is read from slot 0 over the stored count, with no head to work out where the
    // oldest entry is. The total is reported beside it because it is a separate counter.
    const uint32_t stored = s_wtrace_boot_count;
    const size_t budget = (size_t)count * 512;
    Text t;
    if (!text_reserve(&t, budget + 256)) {
        reply_error(id, "oom");
        return;
    }
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%u,\"entries\":[", id,
             (unsigned long long)s_wtrace_boot_total, stored);
    const WriteFilter f{addr_lo, addr_hi, -1, -1};
    const DebugRingWalk w{s_wtrace_boot, sizeof(WriteTraceEntry), WTRACE_BOOT_SIZE - 1u, 0, stored, newest,
                          (uint32_t)count, budget, keep_boot_entry, &f, emit_boot_entry};
    const uint32_t emitted = debug_ring_walk(&t, &w);
    text_add(&t, "],\"emitted\":%u}", emitted);
    text_finish(&t, id, "oom");
}

void cmd_wtrace_boot_summary(int32_t id, const char* req)
{
    if (!s_wtrace_boot) {
        reply_error(id, "boot trace not initialized");
        return;
    }
    const uint32_t addr_lo = phys_arg(req, "addr_lo", 0);
    const uint32_t addr_hi = phys_arg(req, "addr_hi", 0xFFFFFFFFu);
    // max_addrs bounds the size of the table and also the cost, since each entry is looked up by a
    // linear search through the addresses found so far.
    const int32_t max_addrs = clamp_count(json_get_int(req, "max_addrs", 256), 1024);
    BootWriteSummary* sums = static_cast<BootWriteSummary*>(std::calloc((size_t)max_addrs, sizeof *sums));
    if (!sums) {
        reply_error(id, "oom");
        return;
    }
    int32_t distinct = 0;
    bool overflow = false;
    for (uint32_t i = 0; i < s_wtrace_boot_count; ++i) {
        const WriteTraceEntry& e = s_wtrace_boot[i];
        if (e.addr < addr_lo || e.addr >= addr_hi)
            continue;
        BootWriteSummary* s = nullptr;
        for (int32_t k = 0; k < distinct; ++k)
            if (sums[k].active && sums[k].addr == e.addr) {
                s = &sums[k];
                break;
            }
        const uint32_t v = e.new_value;
        if (s) {
            // The comparison needs the previous value, so it must come before last_new is updated
            // further down. Writes of 0, 0, 5, 5, 0 give the transitions 0, 5, 0 and a count of 3,
            // the first write included.
            if (v != s->last_new) {
                if (s->transition_count < 8)
                    s->transitions[s->transition_count] = v;
                s->transition_count++;
            }
        } else {
            if (distinct >= max_addrs) {
                // The table is full, so this new address is dropped and the reply is marked. The
                // loop goes on instead of stopping, because later entries may belong to addresses
                // already in the table.
                overflow = true;
                continue;
            }
            s = &sums[distinct++];
            s->active = 1;
            s->addr = e.addr;
            s->first_seq = e.seq;
            s->first_new = v;
            s->first_pc = e.pc;
            s->first_ra = e.ra;
            s->first_func = e.func;
            s->first_frame = e.frame;
            s->first_w = e.w;
            // These start from the first value; if min_new kept the zero from calloc, it would be
            // 0 for every address.
            s->min_new = s->max_new = s->or_new = v;
            s->has_ff = v == 0xFFu;
            s->has_ffff = v == 0xFFFFu;
            s->transitions[0] = v;
            s->transition_count = 1;
        }
        // From here on the code runs for the first write to an address as well as for later ones,
        // so the last fields are filled even when there is just one write.
        s->writes++;
        s->last_seq = e.seq;
        s->last_new = v;
        s->last_pc = e.pc;
        s->last_ra = e.ra;
        s->last_func = e.func;
        s->last_frame = e.frame;
        s->last_w = e.w;
        if (v < s->min_new)
            s->min_new = v;
        if (v > s->max_new)
            s->max_new = v;
        s->or_new |= v;
        // The whole value is compared, so 0xFF and 0xFFFF count, but 0x12FF sets neither flag.
        if (v == 0xFFu)
            s->has_ff = 1;
        else if (v == 0xFFFFu)
            s->has_ffff = 1;
        if (v != 0) {
            // nonzero_writes is still 0 at the first nonzero value, so these four fields are set
            // once; the counter must be raised after this test.
            if (s->nonzero_writes == 0) {
                s->first_nonzero_seq = e.seq;
                s->first_nonzero_new = v;
                s->first_nonzero_pc = e.pc;
                s->first_nonzero_frame = e.frame;
            }
            s->nonzero_writes++;
        }
    }
    const size_t budget = (size_t)distinct * 768;
    Text t;
    // The extra 512 bytes hold the header and the closing text, and are all that is reserved if no
    // address matched.
    if (!text_reserve(&t, distinct ? budget + 512 : 512)) {
        std::free(sums);
        reply_error(id, "oom");
        return;
    }
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%u,\"distinct\":%d,\"overflow\":%s,\"entries\":[",
             id, (unsigned long long)s_wtrace_boot_total, s_wtrace_boot_count, distinct,
             overflow ? "true" : "false");
    for (int32_t k = 0; k < distinct && t.len < budget; ++k) {
        const BootWriteSummary& s = sums[k];
        text_add(&t,
                 "%s{\"addr\":\"0x%08X\",\"writes\":%llu,\"first_seq\":%llu,\"last_seq\":%llu,\"first_new\":\"0x%08X\","
                 "\"last_new\":\"0x%08X\",\"first_pc\":\"0x%08X\",\"last_pc\":\"0x%08X\",\"first_ra\":\"0x%08X\","
                 "\"last_ra\":\"0x%08X\",\"first_func\":\"0x%08X\",\"last_func\":\"0x%08X\",\"first_frame\":%u,"
                 "\"last_frame\":%u,\"first_w\":%u,\"last_w\":%u,\"nonzero_writes\":%u,\"min_new\":\"0x%08X\","
                 "\"max_new\":\"0x%08X\",\"or_new\":\"0x%08X\",\"has_ff\":%s,\"has_ffff\":%s",
                 k ? "," : "", s.addr, (unsigned long long)s.writes, (unsigned long long)s.first_seq,
                 (unsigned long long)s.last_seq, s.first_new, s.last_new, s.first_pc, s.last_pc, s.first_ra, s.last_ra,
                 s.first_func, s.last_func, s.first_frame, s.last_frame, s.first_w, s.last_w, s.nonzero_writes,
                 s.min_new, s.max_new, s.or_new, s.has_ff ? "true" : "false", s.has_ffff ? "true" : "false");
        // An address that received nothing but zeros has no first nonzero write, so these members
        // are left out and not shown as 0.
        if (s.nonzero_writes)
            text_add(&t,
                     ",\"first_nonzero_seq\":%llu,\"first_nonzero_new\":\"0x%08X\",\"first_nonzero_pc\":\"0x%08X\","
                     "\"first_nonzero_frame\":%u",
                     (unsigned long long)s.first_nonzero_seq, s.first_nonzero_new, s.first_nonzero_pc,
                     s.first_nonzero_frame);
        text_add(&t, ",\"transitions\":[");
        // The count can exceed the array, so it is cut to 8 for the listing. With 12 transitions
        // the first 8 values are listed and transition_count still says 12.
        const uint32_t held = s.transition_count < 8 ? s.transition_count : 8;
        for (uint32_t j = 0; j < held && t.len < budget + 448; ++j)
            text_add(&t, "%s\"0x%08X\"", j ? "," : "", s.transitions[j]);
        text_add(&t, "],\"transition_count\":%u}", s.transition_count);
    }
    text_add(&t, "]}");
    // The reply text holds its own copy of the numbers, so the table can go before the text is
    // sent.
    std::free(sums);
    text_finish(&t, id, "oom");
}

void cmd_wtrace_boot_stats(int32_t id, const char*)
{
    const uint64_t total = s_wtrace_boot_total;
    const uint32_t stored = s_wtrace_boot_count;
    // newest_seq comes from the total and not from the stored count, whereas "full" compares the
    // stored count with the capacity.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%u,\"capacity\":%d,\"newest_seq\":%llu,"
                          "\"ranges\":%d,\"full\":%s}",
                          id, (unsigned long long)total, stored, (int)WTRACE_BOOT_SIZE,
                          (unsigned long long)(total ? total - 1 : 0), s_wtrace_boot_range_count,
                          stored >= WTRACE_BOOT_SIZE ? "true" : "false");
}

void cmd_wtrace_boot_clear(int32_t id, const char*)
{
    s_wtrace_boot_total = 0;
    s_wtrace_boot_count = 0;
    reply_ok(id);
}

/* ---- all-writes trace ---- */

void cmd_wtrace_all_dump(int32_t id, const char* req)
{
    if (!s_wtrace_all) {
        reply_error(id, "wtrace_all not initialized");
        return;
    }
    const uint32_t addr_lo = phys_arg(req, "addr_lo", 0);
    const uint32_t addr_hi = phys_arg(req, "addr_hi", 0xFFFFFFFFu);
    const uint64_t total = s_wtrace_all_seq;
    const uint32_t available = total < WTRACE_ALL_RING_SIZE ? (uint32_t)total : WTRACE_ALL_RING_SIZE;
    // Same rule as in the range trace: slot 0 until the ring has filled, then the head.
    const uint32_t oldest = total < WTRACE_ALL_RING_SIZE ? 0 : s_wtrace_all_head;
    const int32_t count = clamp_count(json_get_int(req, "count", 256), 2048);
    const int32_t newest = json_get_int(req, "newest", 0);
    // These entries are much shorter, at most 138 characters, so 200 bytes for each are enough.
    const size_t budget = (size_t)count * 200;
    Text t;
    if (!text_reserve(&t, budget + 256)) {
        reply_error(id, "oom");
        return;
    }
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[", id,
             (unsigned long long)total, available);
    const WriteFilter f{addr_lo, addr_hi, -1, -1};
    const DebugRingWalk w{s_wtrace_all, sizeof(WriteAllEntry), WTRACE_ALL_RING_SIZE - 1u, oldest, available, newest,
                          (uint32_t)count, budget, keep_all_entry, &f, emit_all_entry};
    const uint32_t emitted = debug_ring_walk(&t, &w);
    text_add(&t, "],\"emitted\":%u}", emitted);
    text_finish(&t, id, "oom");
}

void cmd_wtrace_all_stats(int32_t id, const char*)
{
    // The null pointer leaves "ranges" out of the reply, as this trace is not reported with a
    // range count.
    stats_reply(id, s_wtrace_all ? s_wtrace_all_seq : 0, WTRACE_ALL_RING_SIZE, nullptr);
}

void cmd_wtrace_all_reset(int32_t id, const char*)
{
    /* Counters only: every reader bounds itself by the counter, so old
     * entries are never listed again, and the 128 MiB ring is not walked. */
    s_wtrace_all_seq = 0;
    // The head is reset with the counter, because the dump takes slot 0 as the oldest while the
    // total is below the ring size.
    s_wtrace_all_head = 0;
    reply_ok(id);
}

/* ---- transition write trace ---- */

void cmd_wtrace_trans_dump(int32_t id, const char* req)
{
    if (!s_wtrace_trans) {
        reply_error(id, "wtrace_trans not initialized");
        return;
    }
    const uint32_t addr_lo = phys_arg(req, "addr_lo", 0);
    const uint32_t addr_hi = phys_arg(req, "addr_hi", 0xFFFFFFFFu);
    const uint64_t total = s_wtrace_trans_seq;
    const uint64_t available = total < WTRACE_TRANS_RING_SIZE ? total : WTRACE_TRANS_RING_SIZE;
    // This dump works in sequence numbers, not slots, and needs no head; debug_ring_walk masks
    // them down to slots.
    const uint64_t oldest = total - available;
    uint64_t start = oldest;
    char seq_text[32];
    // The starting number is read as text because a sequence number can exceed 32 bits. Base 0
    // lets strtoull accept decimal as well as hex with 0x.
    if (json_get_str(req, "seq_lo", seq_text, sizeof seq_text)) {
        start = std::strtoull(seq_text, nullptr, 0);
        // A start before the oldest entry is moved up, as those entries have been overwritten. A
        // start beyond the total is moved back to it, which gives an empty list; without that,
        // total - start would wrap to a huge span.
        if (start < oldest)
            start = oldest;
        if (start > total)
            start = total;
    }
    const int32_t count = clamp_count(json_get_int(req, "count", 256), 2048);
    const int32_t newest = json_get_int(req, "newest", 0);
    // The walk stops 448 bytes below the reserved size. An entry is at most 309 characters, so the
    // last one and the closing text still fit.
    const size_t budget = (size_t)count * 448 - 192;
    Text t;
    if (!text_reserve(&t, (size_t)count * 448 + 256)) {
        reply_error(id, "oom");
        return;
    }
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
             (unsigned long long)total, (unsigned long long)available);
    const WriteFilter f{addr_lo, addr_hi, -1, -1};
    // seq_lo applies to the oldest-first direction alone. With a total of 900, nothing overwritten
    // and seq_lo at 850, that walk covers 850 to 899, while newest-first starts at 899 and may go
    // back through all the entries held.
    const DebugRingWalk w{s_wtrace_trans, sizeof(WriteTransEntry), WTRACE_TRANS_RING_SIZE - 1u,
                          newest ? total - available : start, newest ? available : total - start, newest,
                          (uint32_t)count, budget, keep_trans_entry, &f, emit_trans_entry};
    const int32_t emitted = (int32_t)debug_ring_walk(&t, &w);
    text_add(&t, "],\"emitted\":%d}", emitted);
    text_finish(&t, id, "oom");
}

void cmd_wtrace_trans_stats(int32_t id, const char*)
{
    stats_reply(id, s_wtrace_trans ? s_wtrace_trans_seq : 0, WTRACE_TRANS_RING_SIZE, &s_wtrace_trans_range_count);
}

void cmd_wtrace_trans_reset(int32_t id, const char*)
{
    // The dump derives its slots from this counter, so there is no head to reset with it.
    s_wtrace_trans_seq = 0;
    reply_ok(id);
}

/* The store hook: every RAM and scratchpad store (physical address, value
 * before and after, width in bytes). Only stores into an armed range are
 * kept, in the range write trace. */
void debug_server_trace_write_check(uint32_t address, uint32_t old_value, uint32_t new_value, int32_t width)
{
    // This runs on every store, so the disarmed case is marked as the likely one and costs a
    // single test.
    if (PSX_LIKELY(!g_wtrace_live))
        return;
    // Only the first byte's address is tested, not the width: with the range 0x755A to 0x755C, a
    // four-byte store at 0x7558 is not recorded although it reaches into the range.
    for (int32_t i = 0; i < s_wtrace_range_count; ++i)
        if (address >= s_wtrace_ranges[i].lo && address < s_wtrace_ranges[i].hi) {
            wtrace_record(address, old_value, new_value, width);
            // Returning at the first match keeps a store that lies in two overlapping ranges from
            // being recorded twice.
            return;
        }
}

// The working function is local to this unit; this gives it a name other units can call after they
// change the ring or the ranges, as debug_server_write_traces_init does.
void debug_server_wtrace_update_live(void) { wtrace_update_live(); }
