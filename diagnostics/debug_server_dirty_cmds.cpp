/* The dirty-RAM interpreter's records and statistics, the text-image state
 * of the machine core, and the server's own probe trace: listings, the
 * statistics object and the two record files. */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "machine/dirty_ram.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/dirty_ram_xprobe.h"
#include "overlays/interp_core.h"
#include "platform/fs.h"
#include "platform/memory.h"

/* Filled by the probe hook, which has no body in this build. */
/* Taken at the first record and kept for the process; readers look no
 * further than the counter, which stays 0 until then. */
static ProbeTraceEntry* s_probe_trace = nullptr;
// Doubles as the total of records taken and the number the next one gets. Record s sits in slot s
// % PROBE_TRACE_RING_SIZE, so the counter alone tells which slots can be read.
static uint64_t s_probe_trace_seq = 0;

namespace {

/* A fixed buffer that never overflows: appends stop at its end. */
struct FixedText {
    // Not owned: the caller supplies the storage and must keep it alive while appending.
    char* buf;
    size_t cap;
    // Characters written so far, without the terminating null; stays at or below cap - 1.
    size_t len;
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        // With one byte left there is room for the terminator alone, so further appends are
        // dropped silently.
        if (len + 1 >= cap)
            return;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(buf + len, cap - len, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, not what it wrote, so a cut append must not be
        // added as it is. With cap 10 and len 7, an append of 5 characters has 3 bytes, stores 2
        // and a null, and len becomes 9. An error (negative n) leaves len alone.
        if (n > 0)
            len = (size_t)n < cap - len ? len + (size_t)n : cap - 1;
    }
};

/* A hexadecimal argument, or its default when absent. */
uint32_t hex_arg(const char* req, const char* key, uint32_t fallback)
{
    uint32_t v = 0;
    // A key that debug_get_hex does not accept gives the fallback too, so callers cannot tell a
    // refused value from an absent one.
    return debug_get_hex(req, key, &v) ? v : fallback;
}

// Shared by the block listing and the block file, which keeps their fields the same. The prefix is
// put before the opening brace, as the place for a separator; both callers list one record and
// pass an empty one.
void add_block_entry(Text* t, const DirtyRamBlockLog& b, const char* prefix)
{
    text_add(t,
             "%s{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":"
             "\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\","
             "\"frame\":%u}",
             prefix, (unsigned long long)b.seq, b.target, b.ra, b.a0, b.a1, b.a2, b.a3, b.sp, b.t0, b.t1, b.t2,
             b.frame);
}

/* Writes "[", the one record when there is one, "]\n" to a bare file name
 * in the diagnostics folder, atomically. */
void dump_record_file(int32_t id, const char* req, const char* default_name, bool insn)
{
    std::string name;
    if (!json_get_text(req, "path", name))
        name = default_name;
    std::string path;
    // Checked before the text is built, so this early return has nothing to free.
    if (!debug_server_request_path(name.c_str(), path)) {
        reply_error(id, "path must be a bare file name");
        return;
    }
    Text t;
    text_add(&t, "[");
    int32_t entries = 0;
    // The counter tells whether the record was ever filled. At 0 no entry is added, and the file
    // holds just "[]" and a newline with entries reported as 0.
    if (insn && g_dirty_ram_insn_log_seq != 0) {
        // The file carries fewer fields than cmd_dirty_insn_log shows: at, k0, k1, current_tcb and
        // the task fields are left out.
        const DirtyRamInsnLog& e = g_dirty_ram_insn_log;
        text_add(&t,
                 "{\"seq\":%llu,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x%08X\",\"target\":\"0x%08X\","
                 "\"before_s0\":\"0x%08X\",\"after_s0\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":"
                 "\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
                 "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"frame\":%u,\"transferred\":%u}",
                 (unsigned long long)e.seq, e.pc, e.insn, e.next_pc, e.target, e.before_s0, e.after_s0, e.sp, e.ra,
                 e.v0, e.v1, e.a0, e.a1, e.a2, e.a3, e.t0, e.t1, e.t2, e.frame, (unsigned)e.transferred);
        entries = 1;
    } else if (!insn && g_dirty_ram_block_log_seq != 0) {
        add_block_entry(&t, g_dirty_ram_block_log, "");
        entries = 1;
    }
    text_add(&t, "]\n");
    // The failed flag is tested first, so a text that could not be built whole is not written to
    // disk. Both cases give the same "open failed" reply.
    if (t.failed || platform_write_file_atomic(path.c_str(), t.buf, t.len) != 0) {
        // The text is file content here and does not go through text_finish, so this function
        // frees it on both the failing and the good path.
        std::free(t.buf);
        reply_error(id, "open failed");
        return;
    }
    std::free(t.buf);
    char shown[1024];
    // The name may come from the request, so it is escaped before it goes inside a JSON string.
    // The reply names the bare file, not the resolved path.
    json_escape_string(shown, name.c_str());
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}", id, shown, entries);
}

/* The head of a listing of a one-entry log, for targets in [lo, hi). */
void add_log_head(Text* t, int32_t id, uint64_t total, uint32_t lo, uint32_t hi)
{
    // However large total grows, available is at most 1, since each log keeps a single record. The
    // entries array is left open for finish_log to close.
    text_add(t,
             "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"target_lo\":\"0x%08X\",\"target_hi\":"
             "\"0x%08X\",\"entries\":[",
             id, (unsigned long long)total, total ? 1ull : 0ull, lo, hi);
}

/* Closes a listing with the count of entries it holds and sends it. */
void finish_log(Text* t, int32_t id, int32_t emitted)
{
    // Needs a head that left its entries array open: the one from add_log_head, or the one
    // cmd_dirty_insn_log writes itself. The count comes after the array.
    text_add(t, "],\"emitted\":%d}", emitted);
    text_finish(t, id, "oom");
}

}  // namespace

// Stores a copy of the caller's entry, mapping the ring on first use. The seq the caller set is
// ignored and replaced by the trace's own number.
void debug_server_probe_test_record(const ProbeTraceEntry* e)
{
    if (!s_probe_trace)
        s_probe_trace = static_cast<ProbeTraceEntry*>(
            platform_ring_map("the PC-probe trace", (uint64_t)PROBE_TRACE_RING_SIZE * sizeof(ProbeTraceEntry)));
    // A failed mapping drops the record without moving the counter, so readers still see no
    // entries and the next call tries the mapping again.
    if (!s_probe_trace)
        return;
    // Once the ring is full this is the slot of the oldest record, which is overwritten.
    ProbeTraceEntry& slot = s_probe_trace[s_probe_trace_seq % PROBE_TRACE_RING_SIZE];
    slot = *e;
    // Must follow the copy, which would otherwise put the caller's seq back over the number given
    // here.
    slot.seq = s_probe_trace_seq++;
}

/* Counter only: readers never look past it. */
void debug_server_probe_trace_init(void) { s_probe_trace_seq = 0; }

void cmd_probe_trace(int32_t id, const char* req)
{
    int32_t count = json_get_int(req, "count", 200);
    // Clamped to 0 or more, which makes the later cast to unsigned harmless; a negative count
    // gives an empty list.
    count = count < 0 ? 0 : (count > (int32_t)PROBE_TRACE_RING_SIZE ? (int32_t)PROBE_TRACE_RING_SIZE : count);
    const uint64_t total = s_probe_trace_seq;
    const uint64_t retained = total < PROBE_TRACE_RING_SIZE ? total : PROBE_TRACE_RING_SIZE;
    // The smaller of what was asked for and what the ring still holds. With 500 records retained
    // and total 500, a count of 200 lists records 300 to 499.
    const uint64_t n = (uint64_t)count < retained ? (uint64_t)count : retained;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
                          (unsigned long long)total, (unsigned long long)retained);
    // Runs from the oldest chosen record to the newest. With total 0 the body is skipped, so the
    // ring pointer is not used before the ring exists.
    for (uint64_t s = total - n; s < total; ++s) {
        const ProbeTraceEntry& e = s_probe_trace[s % PROBE_TRACE_RING_SIZE];
        // The reply goes out piece by piece, so no buffer for the whole list is needed; the last
        // send closes the array and the object.
        debug_server_send_fmt(
            "%s{\"seq\":%llu,\"pc\":\"0x%08X\",\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"byte_seq\":%u,\"ra\":"
            "\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
            "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":"
            "\"0x%08X\",\"frame\":%u,\"in_exc\":%u}",
            s == total - n ? "" : ",", (unsigned long long)e.seq, e.pc, e.func, e.store_pc, e.byte_seq, e.ra, e.sp,
            e.v0, e.v1, e.a0, e.a1, e.a2, e.a3, e.sr, e.epc, e.istat, e.imask, e.frame, (unsigned)e.in_exc);
    }
    debug_server_send_line("]}");
}

void cmd_probe_clear(int32_t id, const char*)
{
    // The next record takes number 0 and slot 0 again. The mapping is kept for reuse.
    s_probe_trace_seq = 0;
    reply_ok(id);
}

void cmd_dirty_ram_stats(int32_t id, const char*)
{
    // Static to keep 32 KB off the stack. Calls share it, so two must not run at the same time.
    static char buf[32768];
    FixedText o{buf, sizeof buf, 0};
    o.add("{\"id\":%d,\"ok\":true,\"blocks_run\":%llu,\"insns_run\":%llu,\"aborts\":%llu,\"guard_yields\":%llu,"
          "\"native_handoffs\":%llu,\"dirty_bitmap\":\"0x%08X\",\"per_pc\":[",
          id, (unsigned long long)g_dirty_ram_blocks_run, (unsigned long long)g_dirty_ram_insns_run,
          (unsigned long long)g_dirty_ram_aborts, (unsigned long long)g_dirty_ram_guard_yields,
          (unsigned long long)g_dirty_ram_native_handoffs, dirty_ram_get_bitmap());
    bool first = true;
    // The table is cut once the text passes 30719 characters, which leaves about 2 KB for the
    // sections after it. Slots beyond that point are left out with no mark in the reply.
    for (uint32_t i = 0; i < DIRTY_RAM_PC_TABLE_SIZE && o.len <= 30719; ++i) {
        const DirtyRamPcEntry& e = g_dirty_ram_pc_table[i];
        // Unused slots can lie between used ones, so the scan skips them and goes on.
        if (e.pc == 0 || e.hits == 0)
            continue;
        o.add("%s{\"pc\":\"0x%08X\",\"hits\":%llu,\"insns\":%llu,\"entries\":%llu}", first ? "" : ",", e.pc,
              (unsigned long long)e.hits, (unsigned long long)e.insns, (unsigned long long)e.entries);
        // Skipped slots mean the index cannot tell whether a comma is due, hence the flag.
        first = false;
    }
    o.add("],\"dirty_bitmap_words\":[");
    const uint32_t words = dirty_ram_get_bitmap_word_count();
    // A word takes at most 13 characters with its comma and quotes, so stopping with 64 bytes or
    // so left keeps each one whole.
    for (uint32_t i = 0; i < words && o.len <= 32703; ++i)
        o.add("%s\"0x%08X\"", i ? "," : "", dirty_ram_get_bitmap_word(i));
    uint64_t mismatches = 0;
    // Zeroed first, so any field the call below leaves unset prints as 0.
    DirtyRamTextMismatch last{};
    dirty_ram_text_exact_mismatch_stats(&mismatches, &last);
    o.add("],\"text_native_blocked\":%llu,\"text_diverged_pages\":%u,\"text_exact_mismatches\":%llu,"
          "\"text_exact_last_range\":\"0x%08X\",\"text_exact_last_len\":%u,\"text_exact_last_mismatch\":\"0x%08X\","
          "\"text_exact_last_live\":%u,\"text_exact_last_ref\":%u,\"text_modified_bitmap_words\":[",
          (unsigned long long)dirty_ram_text_native_blocked(), dirty_ram_text_diverged_pages(),
          (unsigned long long)mismatches, last.range_lo, last.range_len, last.mismatch, last.live, last.ref);
    for (uint32_t i = 0; i < 16 && o.len < 32704; ++i)
        o.add("%s\"0x%08X\"", i ? "," : "", dirty_ram_text_modified_bitmap_word(i));
    o.add("],\"text_diverged_bitmap_words\":[");
    for (uint32_t i = 0; i < 16 && o.len < 32704; ++i)
        o.add("%s\"0x%08X\"", i ? "," : "", dirty_ram_text_diverged_bitmap_word(i));
    o.add("]}");
    debug_server_send_line(buf);
}

void cmd_dirty_ram_unsupported(int32_t id, const char*)
{
    // The reason is free text and needs escaping to stay valid inside a JSON string; the other
    // values are numbers and are printed directly.
    char reason[1024];
    json_escape_string(reason, g_dirty_ram_last_unsupported_reason);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"aborts\":%llu,\"midblock\":%llu,\"entry\":\"0x%08X\","
                          "\"entry_ra\":\"0x%08X\",\"entry_sp\":\"0x%08X\",\"entry_insns\":%u,\"last_pc\":\"0x%08X\","
                          "\"last_insn\":\"0x%08X\",\"reason\":\"%s\"}",
                          id, (unsigned long long)g_dirty_ram_aborts,
                          (unsigned long long)g_dirty_ram_unsupported_midblock, g_dirty_ram_last_unsupported_entry,
                          g_dirty_ram_last_unsupported_entry_ra, g_dirty_ram_last_unsupported_entry_sp,
                          (unsigned)g_dirty_ram_last_unsupported_insns, g_dirty_ram_last_unsupported_pc,
                          g_dirty_ram_last_unsupported_insn, reason);
}

void cmd_dirty_block_log(int32_t id, const char* req)
{
    const uint32_t lo = hex_arg(req, "target_lo", 0);
    // The upper bound is exclusive: 0x80010000 to 0x80010004 matches targets 0x80010000 through
    // 0x80010003. The default range leaves out just 0xFFFFFFFF itself.
    const uint32_t hi = hex_arg(req, "target_hi", 0xFFFFFFFFu);
    const uint64_t total = g_dirty_ram_block_log_seq;
    const DirtyRamBlockLog& b = g_dirty_ram_block_log;
    Text t;
    add_log_head(&t, id, total, lo, hi);
    // Either 0 or 1, used both as the test and as the count sent. Without the total check, a
    // record that was never filled could match the default range.
    const int32_t emitted = total != 0 && b.target >= lo && b.target < hi;
    if (emitted)
        add_block_entry(&t, b, "");
    finish_log(&t, id, emitted);
}

// Works as cmd_dirty_block_log does, over the flow record and its own counter. The range is
// matched against the target, not against the pc where the transfer was recorded.
void cmd_dirty_flow_log(int32_t id, const char* req)
{
    const uint32_t lo = hex_arg(req, "target_lo", 0);
    const uint32_t hi = hex_arg(req, "target_hi", 0xFFFFFFFFu);
    const uint64_t total = g_dirty_ram_flow_log_seq;
    const DirtyRamFlowLog& f = g_dirty_ram_flow_log;
    Text t;
    add_log_head(&t, id, total, lo, hi);
    const int32_t emitted = total != 0 && f.target >= lo && f.target < hi;
    if (emitted)
        text_add(&t,
                 "{\"seq\":%llu,\"pc\":\"0x%08X\",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":"
                 "\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
                 (unsigned long long)f.seq, f.pc, f.target, f.ra, f.a0, f.a1, f.a2, f.a3, f.sp, f.frame);
    finish_log(&t, id, emitted);
}

void cmd_dirty_insn_log(int32_t id, const char* req)
{
    const uint32_t lo = hex_arg(req, "pc_lo", 0);
    const uint32_t hi = hex_arg(req, "pc_hi", 0xFFFFFFFFu);
    // Any non-zero number turns the filter on.
    const int32_t changed_only = json_get_int(req, "changed_only", 0) != 0;
    const uint64_t total = g_dirty_ram_insn_log_seq;
    const DirtyRamInsnLog& e = g_dirty_ram_insn_log;
    Text t;
    // Has its own head because the range here is over pc and the filter is echoed; finish_log
    // closes it like the others.
    text_add(&t,
             "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"pc_lo\":\"0x%08X\",\"pc_hi\":\"0x%08X\","
             "\"changed_only\":%d,\"entries\":[",
             id, (unsigned long long)total, total ? 1ull : 0ull, lo, hi, changed_only);
    // The changed_only filter compares s0 before and after, so an instruction that changed a
    // different register is left out.
    const int32_t emitted =
        total != 0 && e.pc >= lo && e.pc < hi && (!changed_only || e.before_s0 != e.after_s0);
    if (emitted)
        text_add(&t,
                 "{\"seq\":%llu,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x%08X\",\"target\":\"0x%08X\","
                 "\"before_s0\":\"0x%08X\",\"after_s0\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":"
                 "\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
                 "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"at\":\"0x%08X\",\"k0\":\"0x%08X\",\"k1\":"
                 "\"0x%08X\",\"current_tcb\":\"0x%08X\",\"task_ptr\":\"0x%08X\",\"task_mode\":\"0x%08X\","
                 "\"task_submode\":\"0x%08X\",\"frame\":%u,\"transferred\":%u}",
                 (unsigned long long)e.seq, e.pc, e.insn, e.next_pc, e.target, e.before_s0, e.after_s0, e.sp, e.ra,
                 e.v0, e.v1, e.a0, e.a1, e.a2, e.a3, e.t0, e.t1, e.t2, e.at, e.k0, e.k1, e.current_tcb, e.task_ptr,
                 e.task_mode, e.task_submode, e.frame, (unsigned)e.transferred);
    finish_log(&t, id, emitted);
}

// Reads just the path argument: the pc range and changed_only filters of the listing have no
// effect on the file.
void cmd_dirty_insn_dump_file(int32_t id, const char* req)
{
    dump_record_file(id, req, "dirty_insn_log.json", true);
}

// Like the instruction file, this takes no target range; the record is written whenever there is
// one.
void cmd_dirty_block_dump_file(int32_t id, const char* req)
{
    dump_record_file(id, req, "dirty_block_log.json", false);
}
