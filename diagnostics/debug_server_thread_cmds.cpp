/* The guest thread traces: the restore trace (escapes from and resumptions
 * after exceptions), the thread trace (TCB saves, restores and switches),
 * both filled by the hooks the scheduler and exception code call while the
 * server runs, and the listing of the machine core's thread-context ring. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/sio.h"
#include "diagnostics/debug_rings.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "host/host_frame.h"
#include "machine/cpu_state.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/scheduler.h"
#include "platform/memory.h"

namespace {

// Gives how many of the entries ever recorded are still in a ring. With 5000 recorded and room for
// 4096 it returns 4096, so the oldest one left is number 904.
uint64_t retained(uint64_t counter, uint64_t capacity) { return counter < capacity ? counter : capacity; }

// Codes 1 and 2 are escapes, 3 and 4 the matching resumptions. An unknown code still appears as a
// number in the "kind" field next to this name.
const char* restore_kind_name(uint32_t kind)
{
    switch (kind) {
    case 1: return "restore_escape";
    case 2: return "rfe_escape";
    case 3: return "restore_resume";
    case 4: return "rfe_resume";
    default: return "unknown";
    }
}

// Adds one object, with the comma in front unless it is the first. The callers budget 512 bytes
// for each entry, so a new field has to be weighed against their reservations and stop tests.
void append_restore_entry(Text* t, const RestoreTraceEntry& e, bool first)
{
    text_add(t,
             "%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"jmp\":%u,\"target\":\"0x%08X\",\"cpu_pc\":\"0x%08X\","
             "\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"byte_seq\":%u,\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
             "\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
             "\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"istat\":\"0x%08X\","
             "\"imask\":\"0x%08X\",\"frame\":%u,\"in_exc\":%u}",
             first ? "" : ",", (unsigned long long)e.seq, e.kind, restore_kind_name(e.kind), e.jmp, e.target, e.cpu_pc,
             e.func, e.store_pc, e.byte_seq, e.ra, e.sp, e.v0, e.v1, e.a0, e.a1, e.a2, e.a3, e.s0, e.s1, e.sr, e.epc,
             e.istat, e.imask, e.frame, (unsigned)e.in_exc);
}

// The plain register fields are the CPU's values at the event, while the saved_ fields are what
// the TCB held in guest memory, so one row lets the two be compared. cmd_thread_trace budgets 1152
// bytes for it.
void append_thread_entry(Text* t, const ThreadTraceEntry& e, bool first)
{
    text_add(t,
             "%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"current_tcb\":\"0x%08X\",\"target_tcb\":\"0x%08X\","
             "\"current_state\":\"0x%08X\",\"target_state\":\"0x%08X\",\"current_ptr\":\"0x%08X\","
             "\"target_pc\":\"0x%08X\",\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
             "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\","
             "\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"saved_a0\":\"0x%08X\","
             "\"saved_a1\":\"0x%08X\",\"saved_a2\":\"0x%08X\",\"saved_a3\":\"0x%08X\",\"saved_s0\":\"0x%08X\","
             "\"saved_s1\":\"0x%08X\",\"saved_s2\":\"0x%08X\",\"saved_s3\":\"0x%08X\",\"saved_sp\":\"0x%08X\","
             "\"saved_ra\":\"0x%08X\",\"saved_pc\":\"0x%08X\",\"saved_sr\":\"0x%08X\",\"task_ptr\":\"0x%08X\","
             "\"task_state\":\"0x%08X\",\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\",\"istat\":\"0x%08X\","
             "\"imask\":\"0x%08X\",\"frame\":%u,\"in_exc\":%u}",
             first ? "" : ",", (unsigned long long)e.seq, e.kind, thread_kind_name(e.kind), e.current_tcb,
             e.target_tcb, e.current_state, e.target_state, e.current_ptr, e.target_pc, e.func, e.store_pc, e.ra, e.sp,
             e.a0, e.a1, e.a2, e.a3, e.s0, e.s1, e.s2, e.s3, e.sr, e.epc, e.saved_a0, e.saved_a1, e.saved_a2,
             e.saved_a3, e.saved_s0, e.saved_s1, e.saved_s2, e.saved_s3, e.saved_sp, e.saved_ra, e.saved_pc,
             e.saved_sr, e.task_ptr, e.task_state, e.task_mode, e.task_submode, e.istat, e.imask, e.frame,
             (unsigned)e.in_exc);
}

/* A guest word of a TCB, 0 for no TCB. */
uint32_t tcb_word(uint32_t tcb, uint32_t offset) { return tcb ? psx_read_word(tcb + offset) : 0; }

// Base 0 lets a request use decimal, 0x for hexadecimal or a leading 0 for octal: "0x10" is 16 and
// "010" is 8. Text that is not a number gives 0 and still returns true. When the key is absent,
// *out is left untouched and the caller applies its own default.
bool get_u64(const char* req, const char* key, uint64_t* out)
{
    char buf[32];
    if (!json_get_str(req, key, buf, sizeof buf))
        return false;
    *out = std::strtoull(buf, nullptr, 0);
    return true;
}

}  // namespace

void debug_server_thread_traces_init(void)
{
    // The blocks are kept in statics, so a repeated call reuses them and only restarts the
    // numbering. If an allocation fails, the published pointer stays null, which the hooks and
    // listings test for, and the next call tries again.
    static ThreadTraceEntry* thread_block = nullptr;
    static RestoreTraceEntry* restore_block = nullptr;
    if (!thread_block)
        thread_block = static_cast<ThreadTraceEntry*>(std::calloc(THREAD_TRACE_RING_SIZE, sizeof(ThreadTraceEntry)));
    if (!restore_block)
        restore_block =
            static_cast<RestoreTraceEntry*>(std::calloc(RESTORE_TRACE_RING_SIZE, sizeof(RestoreTraceEntry)));
    s_thread_trace = thread_block;
    s_restore_trace = restore_block;
    s_thread_trace_seq = 0;
    s_restore_trace_seq = 0;
}

void debug_server_log_restore_event(uint32_t kind, uint32_t pc, uint32_t code)
{
    // Checked before any other work because the scheduler and exception code call this hook
    // whether or not the server runs. Without a ring the event is dropped and not counted.
    if (PSX_LIKELY(!debug_server_is_running()) || !s_restore_trace)
        return;
    static const CPUState kNoCpu{};
    // With no CPU registered, an all-zero state stands in, so the registers are recorded as 0 and
    // no null pointer is followed.
    const CPUState* c = debug_cpu_ptr ? debug_cpu_ptr : &kNoCpu;
    // The mask replaces a modulo and is right only while the ring size is a power of two. The slot
    // is not cleared before reuse, so any field added to the entry must be assigned below or it
    // would show the value of an older event.
    RestoreTraceEntry& e = s_restore_trace[s_restore_trace_seq & (RESTORE_TRACE_RING_SIZE - 1u)];
    e.seq = s_restore_trace_seq;
    e.kind = kind;
    e.jmp = code;
    e.target = pc;
    e.cpu_pc = c->pc;
    e.func = g_psx_last_fn_entry;
    e.store_pc = g_debug_last_store_pc;
    // Ties the event to the serial byte count of that moment; cmd_restore_trace_window selects
    // entries by this field.
    e.byte_seq = sio_get_seq();
    // The indices follow the MIPS register numbering: 31 is ra, 29 sp, 2 and 3 are v0 and v1, 4 to
    // 7 are a0 to a3, and the s registers start at 16.
    e.ra = c->gpr[31];
    e.sp = c->gpr[29];
    e.v0 = c->gpr[2];
    e.v1 = c->gpr[3];
    e.a0 = c->gpr[4];
    e.a1 = c->gpr[5];
    e.a2 = c->gpr[6];
    e.a3 = c->gpr[7];
    e.s0 = c->gpr[16];
    e.s1 = c->gpr[17];
    e.sr = c->cop0[PSX_COP0_SR];
    e.epc = c->cop0[PSX_COP0_EPC];
    e.istat = i_stat;
    e.imask = i_mask;
    e.frame = (uint32_t)s_frame_count;
    e.in_exc = (uint8_t)(psx_get_in_exception() != 0);
    // Advanced last, so the number stored in the entry is the one that leads back to its slot.
    s_restore_trace_seq++;
}

void debug_server_log_thread_event(int32_t kind, CPUState* cpu, uint32_t from, uint32_t to, uint32_t pc)
{
    if (PSX_LIKELY(!debug_server_is_running()) || !s_thread_trace)
        return;
    static const CPUState kNoCpu{};
    // The CPU passed in wins, then the registered one, then a zero state, so the register reads
    // below always have a valid source.
    const CPUState* c = cpu ? cpu : (debug_cpu_ptr ? debug_cpu_ptr : &kNoCpu);
    ThreadTraceEntry& e = s_thread_trace[s_thread_trace_seq & (THREAD_TRACE_RING_SIZE - 1u)];
    // Not every field is assigned below: the saved_ group is skipped when there is no TCB, and
    // current_ptr and the task_ fields are not set here. Clearing makes them read 0 and not keep
    // values from the slot's previous event.
    std::memset(&e, 0, sizeof e);
    e.seq = s_thread_trace_seq;
    e.kind = (uint32_t)kind;
    e.current_tcb = from;
    e.target_tcb = to;
    // A TCB address of 0 means that side of the event has none, and its state is then recorded as
    // 0 without a guest read.
    e.current_state = tcb_word(from, PSX_TCB_OFF_STATUS);
    e.target_state = tcb_word(to, PSX_TCB_OFF_STATUS);
    e.target_pc = pc;
    e.func = g_psx_last_fn_entry;
    e.store_pc = g_debug_last_store_pc;
    e.ra = c->gpr[31];
    e.sp = c->gpr[29];
    e.a0 = c->gpr[4];
    e.a1 = c->gpr[5];
    e.a2 = c->gpr[6];
    e.a3 = c->gpr[7];
    e.s0 = c->gpr[16];
    e.s1 = c->gpr[17];
    e.s2 = c->gpr[18];
    e.s3 = c->gpr[19];
    e.sr = c->cop0[PSX_COP0_SR];
    e.epc = c->cop0[PSX_COP0_EPC];
    /* The saved block of the TCB the event concerns (r1..r31 at 8 + 4n). */
    const uint32_t tcb = to ? to : from;
    // The target's block is preferred, and the current thread's is used when the event has no
    // target. With neither, the saved_ fields stay 0. For sp, register 29, the word read lies 8 +
    // 4 * 29 = 124 bytes into the TCB.
    if (tcb) {
        const uint32_t gpr = tcb + PSX_TCB_OFF_GPR;
        e.saved_a0 = psx_read_word(gpr + 4u * 4u);
        e.saved_a1 = psx_read_word(gpr + 4u * 5u);
        e.saved_a2 = psx_read_word(gpr + 4u * 6u);
        e.saved_a3 = psx_read_word(gpr + 4u * 7u);
        e.saved_s0 = psx_read_word(gpr + 4u * 16u);
        e.saved_s1 = psx_read_word(gpr + 4u * 17u);
        e.saved_s2 = psx_read_word(gpr + 4u * 18u);
        e.saved_s3 = psx_read_word(gpr + 4u * 19u);
        e.saved_sp = psx_read_word(gpr + 4u * 29u);
        e.saved_ra = psx_read_word(gpr + 4u * 31u);
        e.saved_pc = psx_read_word(tcb + PSX_TCB_OFF_PC);
        e.saved_sr = psx_read_word(tcb + PSX_TCB_OFF_SR);
    }
    e.istat = i_stat;
    e.imask = i_mask;
    e.frame = (uint32_t)s_frame_count;
    e.in_exc = (uint8_t)(psx_get_in_exception() != 0);
    s_thread_trace_seq++;
}

void cmd_restore_trace(int32_t id, const char* req)
{
    int32_t count = json_get_int(req, "count", 200);
    // A negative count becomes 0, which returns the totals with an empty list.
    count = count < 0 ? 0 : (count > (int32_t)RESTORE_TRACE_RING_SIZE ? (int32_t)RESTORE_TRACE_RING_SIZE : count);
    const uint64_t total = s_restore_trace ? s_restore_trace_seq : 0;
    const uint64_t avail = retained(total, RESTORE_TRACE_RING_SIZE);
    const uint64_t n = (uint64_t)count < avail ? (uint64_t)count : avail;
    Text t;
    // Room for 512 bytes per entry plus 256 for the header. When it cannot be had, the client gets
    // "oom" and no partial listing.
    if (!text_reserve(&t, (size_t)n * 512 + 256)) {
        reply_error(id, "oom");
        return;
    }
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, (unsigned long long)total,
             (unsigned long long)avail);
    // An entry is begun only while 512 bytes remain: 200 entries reserve 102656 bytes and stop
    // past 102144. For n of 0 that limit wraps to a huge value, which does no harm because i < n
    // is tested first.
    for (uint64_t i = 0; i < n && t.len <= n * 512 - 256; ++i)
        append_restore_entry(&t, s_restore_trace[(total - n + i) & (RESTORE_TRACE_RING_SIZE - 1u)], i == 0);
    text_add(&t, "]}");
    text_finish(&t, id, "oom");
}

void cmd_restore_trace_window(int32_t id, const char* req)
{
    const int32_t byte_seq = json_get_int(req, "byte_seq", -1);
    if (byte_seq < 0) {
        reply_error(id, "missing byte_seq");
        return;
    }
    int32_t before = json_get_int(req, "before", 8);
    const int32_t after = json_get_int(req, "after", 16);
    if (before < 0)
        before = 0;
    // Both ends are inclusive. Byte 3 with before 8 and after 16 gives 0 to 19, since the low end
    // stops at 0, and a negative after ends the window at byte_seq itself.
    const uint32_t lo = before < byte_seq ? (uint32_t)(byte_seq - before) : 0u;
    const uint32_t hi = after < 0 ? (uint32_t)byte_seq : (uint32_t)byte_seq + (uint32_t)after;
    const uint64_t total = s_restore_trace ? s_restore_trace_seq : 0;
    const uint64_t avail = retained(total, RESTORE_TRACE_RING_SIZE);
    // How many entries match is not known until the scan is done, so a fixed 4 MiB block is
    // reserved and not a size worked out from a count.
    constexpr size_t kBlock = 4u << 20;
    Text t;
    if (!text_reserve(&t, kBlock)) {
        reply_error(id, "oom");
        return;
    }
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"byte_seq\":%d,\"entries\":[", id,
             (unsigned long long)total, (unsigned long long)avail, byte_seq);
    int32_t emitted = 0;
    // Scans from the oldest held entry and stops once less than 512 bytes are left, so in a very
    // large window it is the newest matches that are missing.
    for (uint64_t s = total - avail; s < total && t.len <= kBlock - 512; ++s) {
        const RestoreTraceEntry& e = s_restore_trace[s & (RESTORE_TRACE_RING_SIZE - 1u)];
        if (e.byte_seq < lo || e.byte_seq > hi)
            continue;
        append_restore_entry(&t, e, emitted == 0);
        emitted++;
    }
    text_add(&t, "],\"emitted\":%d}", emitted);
    text_finish(&t, id, "oom");
}

void cmd_restore_trace_clear(int32_t id, const char*)
{
    // Resets the count only; the ring stays allocated and its old entries can no longer be reached
    // by the listings. The next event becomes number 0.
    s_restore_trace_seq = 0;
    reply_ok(id);
}

void cmd_thread_trace(int32_t id, const char* req)
{
    int32_t count = json_get_int(req, "count", 200);
    count = count < 0 ? 0 : (count > 2048 ? 2048 : count);
    const int32_t newest = json_get_int(req, "newest", 0);
    const uint64_t total = s_thread_trace ? s_thread_trace_seq : 0;
    const uint64_t avail = retained(total, THREAD_TRACE_RING_SIZE);
    const uint64_t oldest = total - avail;
    uint64_t n = (uint64_t)count < avail ? (uint64_t)count : avail;
    uint64_t v = 0;
    // Frame limits are inclusive and compared as 32-bit values. When absent they default to the
    // full range, which the filtering test below takes as no frame filter.
    const uint32_t frame_lo = get_u64(req, "frame_lo", &v) ? (uint32_t)v : 0u;
    const uint32_t frame_hi = get_u64(req, "frame_hi", &v) ? (uint32_t)v : 0xFFFFFFFFu;
    uint64_t kind = 0, cur = 0, tgt = 0, tcb = 0;
    const bool by_kind = get_u64(req, "kind", &kind);
    const bool by_cur = get_u64(req, "current_tcb", &cur);
    const bool by_tgt = get_u64(req, "target_tcb", &tgt);
    const bool by_tcb = get_u64(req, "tcb", &tcb);
    const bool filtering = by_kind || by_cur || by_tgt || by_tcb || frame_lo != 0 || frame_hi != 0xFFFFFFFFu;
    uint64_t start = 0, seq_lo = 0;
    if (get_u64(req, "seq_lo", &seq_lo)) {
        // The starting number is held between the oldest kept entry and the total. If 904 is the
        // oldest and 5000 the total, seq_lo 100 starts at 904, while 6000 starts at 5000 and lists
        // nothing.
        start = seq_lo < oldest ? oldest : seq_lo;
        if (start > total)
            start = total;
        if (n > total - start)
            n = total - start;
    } else {
        // Without a filter the last n entries are the answer, so the scan starts right there:
        // total 1000 with count 200 starts at 800. With a filter it starts at the oldest, because
        // matches may lie anywhere. Unless "newest" is set, a filtered request therefore returns
        // the earliest n matches, not the latest.
        start = filtering ? oldest : total - n;
    }
    // The byte budget for one entry, used both for the reservation and for the stop test in the
    // loop, so the two must change together with the format in append_thread_entry.
    constexpr size_t kEntry = 1152;
    Text t;
    if (!text_reserve(&t, (size_t)n * kEntry + 256)) {
        reply_error(id, "oom");
        return;
    }
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, (unsigned long long)total,
             (unsigned long long)avail);
    int32_t emitted = 0;
    const uint64_t span = total - start;
    // The scan ends at the end of the range, after n listed entries, or when less than one entry's
    // budget is free. Skipped entries use up the range but not n.
    for (uint64_t i = 0; i < span && (uint64_t)emitted < n && t.cap - t.len >= kEntry; ++i) {
        // With "newest" set the walk goes from the last entry down to start and the listing comes
        // out in reverse order. Since i stays below total - start, s never drops below start.
        const uint64_t s = newest ? total - 1 - i : start + i;
        const ThreadTraceEntry& e = s_thread_trace[s & (THREAD_TRACE_RING_SIZE - 1u)];
        // The current_tcb and target_tcb filters each test one side of a switch, while tcb accepts
        // a match on either. Filters given together must all hold.
        if (e.frame < frame_lo || e.frame > frame_hi || (by_kind && e.kind != (uint32_t)kind) ||
            (by_cur && e.current_tcb != (uint32_t)cur) || (by_tgt && e.target_tcb != (uint32_t)tgt) ||
            (by_tcb && e.current_tcb != (uint32_t)tcb && e.target_tcb != (uint32_t)tcb))
            continue;
        append_thread_entry(&t, e, emitted == 0);
        emitted++;
    }
    // A client that pages with seq_lo can compare it with oldest_seq to see whether entries it
    // wanted have been overwritten.
    text_add(&t, "],\"emitted\":%d,\"oldest_seq\":%llu}", emitted, (unsigned long long)oldest);
    text_finish(&t, id, "oom");
}

void cmd_thread_trace_clear(int32_t id, const char*)
{
    // The trace ring is kept and only its numbering restarts, so a client holding an earlier
    // seq_lo must start over from 0.
    s_thread_trace_seq = 0;
    reply_ok(id);
}

void cmd_thread_ctx_ring(int32_t id, const char* req)
{
    int32_t count = json_get_int(req, "count", 64);
    count = count < 0 ? 0 : (count > (int32_t)PSX_SCHED_RING_SIZE ? (int32_t)PSX_SCHED_RING_SIZE : count);
    // Read once, so that the totals in the header and the slots chosen below agree. This ring
    // belongs to the machine core and is only read here.
    const uint64_t total = g_thread_ctx_ring_seq;
    const uint64_t avail = retained(total, PSX_SCHED_RING_SIZE);
    const uint64_t n = (uint64_t)count < avail ? (uint64_t)count : avail;
    Text t;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, (unsigned long long)total,
             (unsigned long long)avail);
    for (uint64_t i = 0; i < n; ++i) {
        // Subtracting n from the total selects the newest n entries, sent oldest first. The mask
        // needs PSX_SCHED_RING_SIZE to be a power of two.
        const PsxThreadCtxEvent& e = g_thread_ctx_ring[(total - n + i) & (PSX_SCHED_RING_SIZE - 1u)];
        // An op of 0 is printed as "save", and any other value as "restore".
        text_add(&t,
                 "%s{\"seq\":%u,\"frame\":%u,\"op\":\"%s\",\"tcb\":\"0x%08X\",\"resume_pc\":\"0x%08X\",\"sp\":\"0x%08X\","
                 "\"ra\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\"}",
                 i ? "," : "", e.seq, e.frame, e.op ? "restore" : "save", e.tcb, e.resume_pc, e.sp, e.ra, e.sr, e.epc);
    }
    text_add(&t, "]}");
    text_finish(&t, id, "oom");
}

/* ---- saved-register trace ---- */

/* Taken at the first record and kept for the process, emptied only by its
 * clear command; until then it reads as empty. No routine of this system
 * records into it. */
static SregTraceEntry* s_sreg_trace = nullptr;
// Number of the next record and total since the last clear. Entry s belongs in slot s & (size -
// 1).
static uint64_t s_sreg_trace_seq = 0;
/* Previous s0..s3 per thread slot, for the prev_ fields of a writer. */
static uint32_t s_sreg_last[64][4];

// True when the slot for number s still holds that very entry. It is false before the ring exists
// and when the slot carries another number, so the readers use it to step over entries that are
// not the ones asked for.
static bool sreg_current(uint64_t s)
{
    return s_sreg_trace && s_sreg_trace[s & (SREG_TRACE_RING_SIZE - 1u)].seq == s;
}

// Copies the caller's entry whole and then replaces its seq with the ring's own number, so the
// value passed in does not matter. If the ring cannot be mapped, the record is dropped and the
// count does not move.
void debug_server_sreg_test_record(const SregTraceEntry* e)
{
    if (!s_sreg_trace)
        s_sreg_trace = static_cast<SregTraceEntry*>(
            platform_ring_map("the saved-register trace", (uint64_t)SREG_TRACE_RING_SIZE * sizeof(SregTraceEntry)));
    if (!s_sreg_trace)
        return;
    SregTraceEntry& d = s_sreg_trace[s_sreg_trace_seq & (SREG_TRACE_RING_SIZE - 1u)];
    d = *e;
    d.seq = s_sreg_trace_seq++;
}

void cmd_sreg_trace_dump(int32_t id, const char* req)
{
    int32_t count = json_get_int(req, "count", 256);
    count = count < 1 ? 1 : (count > 4096 ? 4096 : count);
    const int32_t newest = json_get_int(req, "newest", 0);
    const uint64_t total = s_sreg_trace_seq;
    const uint64_t avail = retained(total, SREG_TRACE_RING_SIZE);
    const uint64_t oldest = total - avail;
    uint32_t tcb = 0, func_lo = 0, func_hi = 0xFFFFFFFFu;
    // The filter depends on the key being present, not on its value, so entries with a tcb of 0
    // can be asked for as well.
    const bool by_tcb = debug_get_hex(req, "tcb", &tcb) != 0;
    debug_get_hex(req, "func_lo", &func_lo);
    debug_get_hex(req, "func_hi", &func_hi);
    uint64_t v = 0;
    const uint32_t frame_lo = get_u64(req, "frame_lo", &v) ? (uint32_t)v : 0u;
    const uint32_t frame_hi = get_u64(req, "frame_hi", &v) ? (uint32_t)v : 0xFFFFFFFFu;
    const bool filtering = by_tcb || func_lo != 0 || frame_lo != 0 || func_hi != 0xFFFFFFFFu || frame_hi != 0xFFFFFFFFu;
    uint64_t start = 0, seq_lo = 0;
    if (get_u64(req, "seq_lo", &seq_lo)) {
        // A requested start is held between the oldest kept entry and the total; one past the end
        // gives an empty listing.
        start = seq_lo < oldest ? oldest : (seq_lo > total ? total : seq_lo);
    } else if (filtering || (uint64_t)count >= total) {
        // A filtered request has to look through everything, and an unfiltered one that covers the
        // whole trace starts here too. That second test also keeps total - count below from going
        // negative.
        start = oldest;
    } else {
        // Starts count entries before the end, but not earlier than the oldest kept one: total
        // 1000 with count 256 starts at 744.
        start = total - (uint64_t)count < oldest ? oldest : total - (uint64_t)count;
    }
    // The scan stops at this length, which leaves 1024 of the reserved bytes for one more entry
    // and the closing text. Because count is at least 1, the subtraction cannot wrap: the smallest
    // budget is 256.
    const size_t budget = (size_t)count * 1024 - 768;
    Text t;
    if (!text_reserve(&t, (size_t)count * 1024 + 256)) {
        reply_error(id, "oom");
        return;
    }
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest_seq\":%llu,\"entries\":[", id,
             (unsigned long long)total, (unsigned long long)avail, (unsigned long long)oldest);
    int32_t emitted = 0;
    const uint64_t span = total - start;
    for (uint64_t i = 0; i < span && emitted < count && t.len < budget; ++i) {
        const uint64_t s = newest ? total - 1 - i : start + i;
        if (!sreg_current(s))
            continue;
        const SregTraceEntry& e = s_sreg_trace[s & (SREG_TRACE_RING_SIZE - 1u)];
        // The function range is half open, so func_hi itself is excluded, whereas both frame
        // limits are included.
        if ((by_tcb && e.tcb != tcb) || e.func < func_lo || e.func >= func_hi || e.frame < frame_lo ||
            e.frame > frame_hi)
            continue;
        text_add(&t,
                 "%s{\"seq\":%llu,\"tcb\":\"0x%08X\",\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                 "\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"s4\":\"0x%08X\","
                 "\"s5\":\"0x%08X\",\"s6\":\"0x%08X\",\"s7\":\"0x%08X\",\"prev_s0\":\"0x%08X\",\"prev_s1\":\"0x%08X\","
                 "\"prev_s2\":\"0x%08X\",\"prev_s3\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
                 "\"a3\":\"0x%08X\",\"stk10\":\"0x%08X\",\"stk14\":\"0x%08X\",\"stk18\":\"0x%08X\",\"stk1c\":\"0x%08X\","
                 "\"stk20\":\"0x%08X\",\"stk28\":\"0x%08X\",\"stk40\":\"0x%08X\",\"task_ptr\":\"0x%08X\","
                 "\"task_state\":\"0x%08X\",\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\",\"frame\":%u,"
                 "\"reason\":%u}",
                 emitted ? "," : "", (unsigned long long)e.seq, e.tcb, e.func, e.ra, e.sp, e.s0, e.s1, e.s2, e.s3, e.s4,
                 e.s5, e.s6, e.s7, e.prev_s0, e.prev_s1, e.prev_s2, e.prev_s3, e.a0, e.a1, e.a2, e.a3, e.stk10,
                 e.stk14, e.stk18, e.stk1c, e.stk20, e.stk28, e.stk40, e.task_ptr, e.task_state, e.task_mode,
                 e.task_submode, e.frame, (unsigned)e.reason);
        emitted++;
    }
    text_add(&t, "],\"emitted\":%d}", emitted);
    text_finish(&t, id, "oom");
}

// Finds a single entry that meets the conditions and lists its neighbours by sequence number, to
// show what led up to it and what followed. The scan starts at the oldest entry, or at the latest
// when "newest" is set.
void cmd_sreg_trace_find(int32_t id, const char* req)
{
    const uint64_t total = s_sreg_trace_seq;
    // Nothing has been recorded, so the ring may not exist yet. Returning here also keeps the rest
    // from working on an empty range.
    if (!total) {
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}", id);
        return;
    }
    const uint64_t avail = retained(total, SREG_TRACE_RING_SIZE);
    const uint64_t oldest = total - avail;
    uint32_t tcb = 0;
    const bool by_tcb = debug_get_hex(req, "tcb", &tcb) != 0;
    uint64_t v = 0;
    const uint32_t frame_lo = get_u64(req, "frame_lo", &v) ? (uint32_t)v : 0u;
    const uint32_t frame_hi = get_u64(req, "frame_hi", &v) ? (uint32_t)v : 0xFFFFFFFFu;
    // This condition and yield_only are on by default, so a bare request is a narrow search. Both
    // must be sent as 0 to match on tcb and frame alone.
    const int32_t zero = json_get_int(req, "zero", 1);
    const int32_t yield_only = json_get_int(req, "yield_only", 1);
    const int32_t newest = json_get_int(req, "newest", 0);
    int32_t window = json_get_int(req, "window", 24);
    // Capped so that the reply holds at most 80 + 1 + 80 = 161 rows.
    window = window < 0 ? 0 : (window > 80 ? 80 : window);
    bool found = false;
    uint64_t m = 0;
    for (uint64_t i = 0; i < avail && !found; ++i) {
        const uint64_t s = newest ? total - 1 - i : oldest + i;
        if (!sreg_current(s))
            continue;
        const SregTraceEntry& e = s_sreg_trace[s & (SREG_TRACE_RING_SIZE - 1u)];
        if ((by_tcb && e.tcb != tcb) || e.frame < frame_lo || e.frame > frame_hi)
            continue;
        // Only entries whose func is one of these three guest addresses pass while yield_only is
        // on.
        if (yield_only && e.func != 0x800171D4u && e.func != 0x800223E0u && e.func != 0x8005B40Cu)
            continue;
        // Both s0 and s1 must be 0; an entry with just one of them cleared is passed over.
        if (zero && (e.s0 != 0 || e.s1 != 0))
            continue;
        found = true;
        // Keeps the sequence number, not the slot, because the neighbours are worked out from it.
        // Setting found ends the loop, so the first hit in scan order wins.
        m = s;
    }
    // The default window of 24 gives 49 rows, so 49 * 640 + 512 = 31872 bytes are reserved.
    const size_t rows = 2u * (size_t)window + 1u;
    Text t;
    if (!text_reserve(&t, rows * 640 + 512)) {
        reply_error(id, "oom");
        return;
    }
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest_seq\":%llu,\"found\":%s", id,
             (unsigned long long)total, (unsigned long long)avail, (unsigned long long)oldest,
             found ? "true" : "false");
    // The reply must end here, since m is still 0 and does not name a match.
    if (!found) {
        text_add(&t, ",\"entries\":[]}");
        text_finish(&t, id, "oom");
        return;
    }
    const SregTraceEntry& me = s_sreg_trace[m & (SREG_TRACE_RING_SIZE - 1u)];
    text_add(&t, ",\"match_seq\":%llu,\"match_frame\":%u,\"entries\":[", (unsigned long long)m, me.frame);
    // The first test keeps m - window from wrapping, the second keeps it from reaching behind the
    // oldest entry. A match at 100 with window 24 covers 76 to 124 when all are held, and starts
    // at 90 if that is the oldest.
    const uint64_t from = m > (uint64_t)window && m - (uint64_t)window > oldest ? m - (uint64_t)window : oldest;
    const uint64_t to = m + (uint64_t)window + 1 < total ? m + (uint64_t)window + 1 : total;
    bool first = true;
    // The end is exclusive. Rows stop when fewer than 640 reserved bytes remain, which leaves room
    // for one more row and the closing brackets.
    for (uint64_t s = from; s < to && t.len < rows * 640 - 128; ++s) {
        if (!sreg_current(s))
            continue;
        const SregTraceEntry& e = s_sreg_trace[s & (SREG_TRACE_RING_SIZE - 1u)];
        // Of the search conditions only tcb applies to the neighbours, so rows of other functions
        // or with nonzero s registers do appear. Rows skipped here are not made up for by widening
        // the range.
        if (by_tcb && e.tcb != tcb)
            continue;
        text_add(&t,
                 "%s{\"seq\":%llu,\"frame\":%u,\"tcb\":\"0x%08X\",\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                 "\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"prev_s0\":\"0x%08X\","
                 "\"prev_s1\":\"0x%08X\",\"stk10\":\"0x%08X\",\"stk14\":\"0x%08X\",\"stk18\":\"0x%08X\","
                 "\"stk1c\":\"0x%08X\",\"stk20\":\"0x%08X\",\"stk40\":\"0x%08X\",\"task_state\":\"0x%08X\","
                 "\"task_mode\":\"0x%08X\",\"reason\":%u}",
                 first ? "" : ",", (unsigned long long)e.seq, e.frame, e.tcb, e.func, e.ra, e.sp, e.s0, e.s1, e.s2, e.s3,
                 e.prev_s0, e.prev_s1, e.stk10, e.stk14, e.stk18, e.stk1c, e.stk20, e.stk40, e.task_state, e.task_mode,
                 (unsigned)e.reason);
        first = false;
    }
    text_add(&t, "]}");
    text_finish(&t, id, "oom");
}

void cmd_sreg_trace_stats(int32_t id, const char*)
{
    // The difference between total and available is the number of entries already overwritten, and
    // capacity tells a client when that begins.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"capacity\":%u}", id,
                          (unsigned long long)s_sreg_trace_seq,
                          (unsigned long long)retained(s_sreg_trace_seq, SREG_TRACE_RING_SIZE), SREG_TRACE_RING_SIZE);
}

void cmd_sreg_trace_clear(int32_t id, const char*)
{
    // The remembered s0 to s3 values are cleared together with the count, so that no prev_ field
    // could refer to a time before the clear. The ring itself stays mapped for later records.
    std::memset(s_sreg_last, 0, sizeof s_sreg_last);
    s_sreg_trace_seq = 0;
    reply_ok(id);
}
