/* Debug commands over the function entry and exit rings, and their
 * address filter. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/debug_rings.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "platform/env.h"
#include "platform/memory.h"

namespace {

// The bounds and the on/off switch are kept apart: cmd_fn_disable clears only the switch, so
// cmd_fn_stats goes on reporting the last window.
uint32_t s_fn_trace_filter_lo = 0;
uint32_t s_fn_trace_filter_hi = 0xFFFFFFFFu;
int32_t s_fn_trace_active = 0;
// Goes back to zero together with the two sequence counters, in init and in cmd_fn_clear, so a
// depth from the old run is not carried into records numbered from zero again.
int32_t s_fn_stack_top = 0;
uint64_t s_fn_unmatched_returns = 0, s_fn_stack_overflows = 0, s_fn_tail_calls = 0;
uint64_t s_fn_direct_seen = 0, s_fn_direct_no_cpu = 0, s_fn_direct_filtered = 0;

/* The effective window [lo, hi) of a dump over a ring of size cap. */
void window(const char* req, uint64_t total, uint64_t cap, uint64_t* lo, uint64_t* hi, uint32_t* alo, uint32_t* ahi,
            int32_t* count)
{
    // The parser fills in defaults and takes the request's bounds as they come, without looking at
    // what the ring still holds, so both clamps must follow it.
    fn_dump_parse(req, total, lo, hi, alo, ahi, count);
    // With cap 100 and total 250 the ring holds sequences 150 to 249. Sequence 149 shares slot 49
    // with 249, so a lower lo is raised to 150 rather than reading a newer record under an old
    // number.
    const uint64_t oldest = total > cap ? total - cap : 0;
    if (*lo < oldest)
        *lo = oldest;
    // The upper bound is exclusive and total is the next number to be handed out, so this keeps
    // the dump off slots that are not yet written. If lo still ends up at or above hi, the
    // callers' loops run zero times and the entries list is empty.
    if (*hi > total)
        *hi = total;
}

void parse_filter_env()
{
    // Begins from "off" with the widest window, so that each early return below leaves the trace
    // inactive instead of half configured.
    s_fn_trace_filter_lo = 0;
    s_fn_trace_filter_hi = 0xFFFFFFFFu;
    s_fn_trace_active = 0;
    const char* v = platform_env_get("PSX_FN_FILTER");
    if (!v || !v[0])
        return;
    char* end = nullptr;
    // Base 0 takes decimal, 0x hexadecimal and leading-zero octal.
    const unsigned long lo = std::strtoul(v, &end, 0);
    if (end == v)
        return;
    const char* p = end;
    while (*p == ' ' || *p == '\t')
        ++p;
    // A dash can serve as separator because strtoul stops at it: "0x80010000-0x80020000" gives lo
    // 0x80010000 and hi 0x80020000.
    if (*p != ':' && *p != ';' && *p != ',' && *p != '-')
        return;
    ++p;
    while (*p == ' ' || *p == '\t')
        ++p;
    const unsigned long hi = std::strtoul(p, &end, 0);
    // The tests run on the unsigned long values, before narrowing. Where that type has 64 bits,
    // 0x100000000 would otherwise be stored as 0. Nothing is stored until both numbers have
    // passed.
    if (end == p || lo >= hi || hi > 0xFFFFFFFFul)
        return;
    s_fn_trace_filter_lo = (uint32_t)lo;
    s_fn_trace_filter_hi = (uint32_t)hi;
    s_fn_trace_active = 1;
}

}  // namespace

// May be called again: the rings are mapped once and reused, while counters and filter start
// afresh. A mapping that came back null is tried again on the next call, and until then the dump
// commands answer "not initialized".
void debug_server_fn_rings_init(void)
{
    /* The blocks are this module's for the process lifetime, whatever the
     * shared ring pointers are later pointed at. */
    static FnEntryRecord* entry_block = nullptr;
    static FnExitRecord* exit_block = nullptr;
    if (!entry_block)
        entry_block = static_cast<FnEntryRecord*>(
            platform_ring_map("the call trace", (uint64_t)FN_ENTRY_RING_SIZE * sizeof(FnEntryRecord)));
    if (!exit_block)
        exit_block = static_cast<FnExitRecord*>(
            platform_ring_map("the return trace", (uint64_t)FN_EXIT_RING_SIZE * sizeof(FnExitRecord)));
    s_fn_entry = entry_block;
    s_fn_exit = exit_block;
    // The records themselves are not wiped. A total of zero is enough, since the dumps read no
    // sequence at or above the total.
    s_fn_entry_seq = s_fn_exit_seq = 0;
    s_fn_stack_top = 0;
    s_fn_unmatched_returns = s_fn_stack_overflows = s_fn_tail_calls = 0;
    s_fn_direct_seen = s_fn_direct_no_cpu = s_fn_direct_filtered = 0;
    parse_filter_env();
}

void cmd_fn_filter(int32_t id, const char* req)
{
    debug_get_hex(req, "lo", &s_fn_trace_filter_lo);
    debug_get_hex(req, "hi", &s_fn_trace_filter_hi);
    // Any call turns the trace on, even one that names no bounds, which makes this command the
    // counterpart of cmd_fn_disable.
    s_fn_trace_active = 1;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"active\":%d}\n", id,
                          s_fn_trace_filter_lo, s_fn_trace_filter_hi, s_fn_trace_active);
}

void cmd_fn_disable(int32_t id, const char*)
{
    s_fn_trace_active = 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":0}\n", id);
}

// Rewinds the counters only. The filter window and the active switch stay as they are, so a
// running trace simply starts again at sequence 0.
void cmd_fn_clear(int32_t id, const char*)
{
    s_fn_entry_seq = s_fn_exit_seq = 0;
    s_fn_stack_top = 0;
    s_fn_unmatched_returns = s_fn_stack_overflows = s_fn_tail_calls = 0;
    s_fn_direct_seen = s_fn_direct_no_cpu = s_fn_direct_filtered = 0;
    reply_ok(id);
}

void cmd_fn_stats(int32_t id, const char*)
{
    // The totals count records since the last reset and may exceed the capacities. What can still
    // be dumped is the smaller of total and capacity.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"entry_total\":%llu,\"exit_total\":%llu,\"stack_top\":%d,\"unmatched_returns\":%llu,"
        "\"stack_overflows\":%llu,\"tail_calls\":%llu,\"entry_capacity\":%llu,\"exit_capacity\":%llu,\"filter_lo\":"
        "\"0x%08X\",\"filter_hi\":\"0x%08X\",\"active\":%d,\"direct_seen\":%llu,\"direct_no_cpu\":%llu,"
        "\"direct_filtered\":%llu}\n",
        id, (unsigned long long)s_fn_entry_seq, (unsigned long long)s_fn_exit_seq, s_fn_stack_top,
        (unsigned long long)s_fn_unmatched_returns, (unsigned long long)s_fn_stack_overflows,
        (unsigned long long)s_fn_tail_calls, (unsigned long long)FN_ENTRY_RING_SIZE,
        (unsigned long long)FN_EXIT_RING_SIZE, s_fn_trace_filter_lo, s_fn_trace_filter_hi, s_fn_trace_active,
        (unsigned long long)s_fn_direct_seen, (unsigned long long)s_fn_direct_no_cpu,
        (unsigned long long)s_fn_direct_filtered);
}

void cmd_fn_entry_dump(int32_t id, const char* req)
{
    if (!s_fn_entry) {
        reply_error(id, "not initialized");
        return;
    }
    uint64_t lo, hi;
    uint32_t alo, ahi;
    int32_t count;
    window(req, s_fn_entry_seq, FN_ENTRY_RING_SIZE, &lo, &hi, &alo, &ahi, &count);
    Text t;
    // Allows 640 bytes a record plus 256 for the head and tail. As count is 1 to 2048, the limit
    // is at most 1,310,976 bytes.
    t.limit = (size_t)count * 640 + 256;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[", id,
             (unsigned long long)s_fn_entry_seq,
             (unsigned long long)(s_fn_entry_seq > FN_ENTRY_RING_SIZE ? s_fn_entry_seq - FN_ENTRY_RING_SIZE : 0),
             (unsigned long long)lo, (unsigned long long)hi);
    int32_t emitted = 0;
    // Stops while there is still room for one more 640-byte record, so the closing text fits too.
    // The count limits the records emitted, not those scanned: records outside the address window
    // cost nothing.
    for (uint64_t s = lo; s < hi && emitted < count && t.len + 640 < t.limit; ++s) {
        const FnEntryRecord& e = s_fn_entry[s % FN_ENTRY_RING_SIZE];
        // The upper address is exclusive, like the upper sequence bound.
        if (e.func < alo || e.func >= ahi)
            continue;
        text_add(&t,
                 "%s{\"seq\":%llu,\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
                 "\"a3\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\","
                 "\"depth\":%u,\"frame\":%u,\"exit_seq\":%llu}",
                 emitted ? "," : "", (unsigned long long)e.seq, e.func, e.ra, e.a0, e.a1, e.a2, e.a3, e.t1, e.s0, e.s1,
                 e.s2, e.s3, e.depth, e.frame, (unsigned long long)e.exit_seq);
        ++emitted;
    }
    text_add(&t, "],\"emitted\":%d}", emitted);
    text_finish(&t, id, "oom");
}

void cmd_fn_exit_dump(int32_t id, const char* req)
{
    if (!s_fn_exit) {
        reply_error(id, "not initialized");
        return;
    }
    uint64_t lo, hi;
    uint32_t alo, ahi;
    int32_t count;
    window(req, s_fn_exit_seq, FN_EXIT_RING_SIZE, &lo, &hi, &alo, &ahi, &count);
    Text t;
    // Exit records have fewer fields than entry records, so 512 bytes each are allowed; the loop's
    // length test must use the same figure.
    t.limit = (size_t)count * 512 + 256;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[", id,
             (unsigned long long)s_fn_exit_seq,
             (unsigned long long)(s_fn_exit_seq > FN_EXIT_RING_SIZE ? s_fn_exit_seq - FN_EXIT_RING_SIZE : 0),
             (unsigned long long)lo, (unsigned long long)hi);
    int32_t emitted = 0;
    for (uint64_t s = lo; s < hi && emitted < count && t.len + 512 < t.limit; ++s) {
        const FnExitRecord& e = s_fn_exit[s % FN_EXIT_RING_SIZE];
        if (e.func < alo || e.func >= ahi)
            continue;
        text_add(&t,
                 "%s{\"seq\":%llu,\"entry_seq\":%llu,\"func\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"depth\":%u,"
                 "\"frame\":%u}",
                 emitted ? "," : "", (unsigned long long)e.seq, (unsigned long long)e.entry_seq, e.func, e.v0, e.v1,
                 e.depth, e.frame);
        ++emitted;
    }
    text_add(&t, "],\"emitted\":%d}", emitted);
    text_finish(&t, id, "oom");
}

// Lists the newest entries without an address or sequence window, and checks each slot's own
// number instead of relying on the range alone.
void cmd_fn_entry_tail(int32_t id, const char* req)
{
    if (!s_fn_entry) {
        reply_error(id, "not initialized");
        return;
    }
    int32_t count = json_get_int(req, "count", 64);
    count = count < 1 ? 1 : count > 256 ? 256 : count;
    const uint64_t total = s_fn_entry_seq;
    const uint64_t oldest = total > FN_ENTRY_RING_SIZE ? total - FN_ENTRY_RING_SIZE : 0;
    // The comparison comes before the subtraction because the types are unsigned: with total 10
    // and count 64 the difference would wrap. With total 1000 and count 64 the walk starts at 936.
    uint64_t first = (uint64_t)count >= total ? 0 : total - (uint64_t)count;
    if (first < oldest)
        first = oldest;
    Text t;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
    int32_t emitted = 0;
    for (uint64_t s = first; s < total; ++s) {
        const FnEntryRecord& e = s_fn_entry[s % FN_ENTRY_RING_SIZE];
        // A slot whose stored number is not the expected one holds some other record and is left
        // out, so emitted can be lower than count.
        if (e.seq != s)
            continue;
        text_add(&t,
                 "%s{\"seq\":%llu,\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
                 "\"a3\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\","
                 "\"frame\":%u}",
                 emitted ? "," : "", (unsigned long long)e.seq, e.func, e.ra, e.a0, e.a1, e.a2, e.a3, e.t1, e.s0, e.s1,
                 e.s2, e.s3, e.frame);
        ++emitted;
    }
    text_add(&t, "],\"emitted\":%d}", emitted);
    text_finish(&t, id, "oom");
}
