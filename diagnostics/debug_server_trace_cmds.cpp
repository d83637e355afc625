/* Debug commands over the parity trace and the device trace. */
#include <cstdlib>
#include <cstring>

#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "diagnostics/fntrace.h"
#include "diagnostics/traces.h"

namespace {

// Answers debug requests about three recorders: the function trace, the parity trace and the
// device trace. Control commands change what a recorder has armed or stored, while dump commands
// turn recorded entries into one JSON reply. The function trace is read straight from its ring;
// the other two are first copied into a heap array through their getters. Each dump loop stops
// adding entries once the text nears its byte limit, which leaves room for the closing tail with
// the emitted count.
constexpr size_t kDumpText = 12582912;

// Compares epc, state and the w words, and nothing else beyond the kind. Sequence, frame, cycle
// and pc may differ, which is what lets cmd_parity_dump fold repeats. Records of another kind
// never match, so they are never folded.
bool same_dispatch_state(const ParityTraceRecord& a, const ParityTraceRecord& b)
{
    return a.kind == PARITY_KIND_DISPATCH && b.kind == PARITY_KIND_DISPATCH && a.epc == b.epc &&
           a.state == b.state && std::memcmp(a.w, b.w, sizeof a.w) == 0;
}

// The fallback is used only when json_get_str fails; text that is not a number parses as 0. Base 0
// lets the prefix choose the radix, so 0x10 gives 16 and 10 gives 10.
uint64_t get_u64(const char* req, const char* key, uint64_t fallback)
{
    char buf[40];
    if (!json_get_str(req, key, buf, sizeof buf))
        return fallback;
    return std::strtoull(buf, nullptr, 0);
}

/* Base-0 argument: hexadecimal after 0x, decimal otherwise (a leading zero
 * does not make it octal). */
int get_seq(const char* req, const char* key, uint64_t* out)
{
    char buf[32];
    // On failure *out keeps the caller's value, and the returned 0 lets cmd_fntrace_dump tell an
    // absent bound from an explicit 0.
    if (!json_get_str(req, key, buf, sizeof buf))
        return 0;
    if (buf[0] == '0' && (buf[1] == 'x' || buf[1] == 'X'))
        *out = std::strtoull(buf + 2, nullptr, 16);
    else
        *out = std::strtoull(buf, nullptr, 10);
    return 1;
}

}  // namespace

void cmd_fntrace_arm(int32_t id, const char* req)
{
    uint32_t target;
    if (!debug_get_hex(req, "target", &target)) {
        reply_error(id, "missing target");
        return;
    }
    // Target 0 cannot be armed: it clears the whole arm list instead, and that reply carries no
    // target or count.
    if (target == 0) {
        fntrace_arm_clear();
        reply_ok(id);
        return;
    }
    fntrace_arm(target);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"target\":\"0x%08X\",\"armed\":%u}", id, target,
                          fntrace_arm_count());
}

void cmd_fntrace_arm_clear(int32_t id, const char*)
{
    fntrace_arm_clear();
    reply_ok(id);
}

void cmd_fntrace_armed(int32_t id, const char*)
{
    Text t;
    // Read once, so the count in the header and the number of listed targets agree.
    const uint32_t n = fntrace_arm_count();
    text_add(&t, "{\"id\":%d,\"ok\":true,\"count\":%u,\"targets\":[", id, n);
    for (uint32_t i = 0; i < n; ++i)
        text_add(&t, "%s\"0x%08X\"", i ? "," : "", fntrace_arm_get(i));
    text_add(&t, "]}");
    text_finish(&t, id, "oom");
}

void cmd_fntrace_clear(int32_t id, const char*)
{
    fntrace_clear();
    reply_ok(id);
}

void cmd_fntrace_dump(int32_t id, const char* req)
{
    // The bounds form a half-open range, low included and high excluded. With these defaults it
    // spans every target except 0xFFFFFFFF.
    uint32_t target_lo = 0, target_hi = 0xFFFFFFFFu;
    debug_get_hex(req, "target_lo", &target_lo);
    debug_get_hex(req, "target_hi", &target_hi);
    uint64_t seq_lo = 0, seq_hi = 0;
    const int has_lo = get_seq(req, "seq_lo", &seq_lo);
    const int has_hi = get_seq(req, "seq_hi", &seq_hi);
    // Limits the entries emitted, not those visited: entries rejected by the target range do not
    // use it up.
    const int32_t count = clamp_i32(json_get_int(req, "count", 256), 1, (int32_t)FNTRACE_RING_SIZE);
    // A trace never switched on has no ring and reads as empty.
    const FnTraceEntry* const ring = g_fntrace_ring;
    const uint64_t total = ring ? g_fntrace_seq : 0;
    // Entries are numbered from 0 to total - 1 and the ring keeps the last FNTRACE_RING_SIZE of
    // them. If the ring held 8 entries and total were 20, retained would be 8 and oldest 12.
    const uint64_t retained = total < FNTRACE_RING_SIZE ? total : FNTRACE_RING_SIZE;
    const uint64_t oldest = total - retained;
    uint64_t lo = 0, hi = 0;
    const bool window = has_lo || has_hi;
    if (window) {
        // A missing, zero or too large seq_hi becomes total, so the window cannot reach past the
        // newest entry.
        hi = has_hi && seq_hi > 0 && seq_hi <= total ? seq_hi : total;
        const uint64_t from = has_lo && seq_lo > oldest ? seq_lo : oldest;
        // Keeps lo from passing hi, because hi - lo is unsigned and would wrap. With total 100 and
        // seq_lo 120, lo becomes 100 and nothing is visited.
        lo = from < hi ? from : hi;
    }
    constexpr size_t kBuf = 4u << 20;
    Text t;
    t.limit = kBuf;
    text_add(&t,
             "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"target_lo\":"
             "\"0x%08X\",\"target_hi\":\"0x%08X\",\"armed\":%u,\"entries\":[",
             id, (unsigned long long)total, (unsigned long long)retained, (unsigned long long)lo,
             (unsigned long long)hi, target_lo, target_hi, fntrace_arm_count());
    int32_t emitted = 0;
    const uint64_t visits = window ? hi - lo : retained;
    for (uint64_t k = 0; k < visits && emitted < count && t.len <= kBuf - 512; ++k) {
        // A window is walked oldest first; without one the walk goes back from the newest. With
        // total 100 and all entries retained, seq_lo 40 and seq_hi 50 visit 40 to 49, while a
        // request without bounds starts at 99.
        const uint64_t seq = window ? lo + k : total - 1 - k;
        // A null ring is never indexed here, because total and therefore visits are then 0.
        const FnTraceEntry& e = ring[seq % FNTRACE_RING_SIZE];
        if (e.target < target_lo || e.target >= target_hi)
            continue;
        text_add(&t,
                 "%s{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":"
                 "\"0x%08X\",\"a3\":\"0x%08X\",\"s3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
                 emitted ? "," : "", (unsigned long long)seq, e.target, e.ra, e.a0, e.a1, e.a2, e.a3, e.s3, e.sp,
                 e.frame);
        ++emitted;
    }
    text_add(&t, "],\"emitted\":%d}\n", emitted);
    text_finish(&t, id, "oom");
}

void cmd_parity_ctl(int32_t id, const char* req)
{
    // Reset runs before arm, so one request can reset the trace and then start recording.
    if (json_get_int(req, "reset", 0))
        parity_trace_reset();
    // -1 stands for an absent argument. Only 0 and 1 change the arming; another value leaves it as
    // it was.
    const int32_t arm = json_get_int(req, "arm", -1);
    if (arm == 0 || arm == 1)
        parity_trace_arm(arm);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"frozen\":%d,\"total\":%llu}\n", id,
                          (int)parity_trace_is_armed(), (int)parity_trace_is_frozen(),
                          (unsigned long long)parity_trace_total());
}

void cmd_parity_dump(int32_t id, const char* req)
{
    const int32_t count = clamp_i32(json_get_int(req, "count", 131072), 1, 131072);
    const int32_t transitions = json_get_int(req, "transitions", 0);
    auto* recs = static_cast<ParityTraceRecord*>(std::malloc(sizeof(ParityTraceRecord) * (size_t)count));
    if (!recs) {
        reply_error(id, "oom");
        return;
    }
    const uint32_t n = parity_trace_get(recs, (uint32_t)count);
    Text t;
    t.limit = kDumpText;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"frozen\":%d,\"count\":%u,\"entries\":[", id,
             (unsigned long long)parity_trace_total(), (int)parity_trace_is_armed(), (int)parity_trace_is_frozen(), n);
    uint32_t emitted = 0;
    for (uint32_t i = 0; i < n && t.len <= kDumpText - 2048; ++i) {
        uint32_t reps = 1;
        // Folds a run of equal neighbouring dispatch states into one entry that shows the last
        // record of the run. For states A, A, A, B the output is the third A with reps 3, then B
        // with reps 1.
        if (transitions)
            while (i + 1 < n && same_dispatch_state(recs[i], recs[i + 1])) {
                ++i;
                ++reps;
            }
        const ParityTraceRecord& r = recs[i];
        text_add(&t,
                 "%s{\"seq\":%llu,\"frame\":%u,\"cycle\":%llu,\"reps\":%u,\"kind\":\"%s\",\"cur_tcb\":\"0x%08X\",\"pc\":"
                 "\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"epc\":\"0x%08X\",\"state\":\"0x%08X\",\"target\":"
                 "\"0x%08X\",\"w\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"],\"wwpc\":["
                 "\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"],\"wwcy\":[%llu,%llu,%llu,%llu,%llu,"
                 "%llu],\"wwf\":[%u,%u,%u,%u,%u,%u],\"wwt\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\","
                 "\"0x%08X\"]}",
                 emitted ? "," : "", (unsigned long long)r.seq, r.frame, (unsigned long long)r.cycle, reps,
                 parity_kind_str(r.kind), r.cur_tcb, r.pc, r.ra, r.sp, r.epc, r.state, r.target, r.w[0], r.w[1],
                 r.w[2], r.w[3], r.w[4], r.w[5], r.wwpc[0], r.wwpc[1], r.wwpc[2], r.wwpc[3], r.wwpc[4], r.wwpc[5],
                 (unsigned long long)r.wwcy[0], (unsigned long long)r.wwcy[1], (unsigned long long)r.wwcy[2],
                 (unsigned long long)r.wwcy[3], (unsigned long long)r.wwcy[4], (unsigned long long)r.wwcy[5], r.wwf[0],
                 r.wwf[1], r.wwf[2], r.wwf[3], r.wwf[4], r.wwf[5], r.wwt[0], r.wwt[1], r.wwt[2], r.wwt[3], r.wwt[4],
                 r.wwt[5]);
        ++emitted;
    }
    // This can be lower than the count in the header, through folding or through the byte limit.
    text_add(&t, "],\"emitted\":%u}\n", emitted);
    // The values are already formatted into t, so the copy can go before the reply is finished.
    std::free(recs);
    text_finish(&t, id, "oom");
}

void cmd_devtrace_ctl(int32_t id, const char* req)
{
    if (json_get_int(req, "reset", 0))
        device_trace_reset();
    const int32_t arm = json_get_int(req, "arm", -1);
    if (arm == 0 || arm == 1)
        device_trace_arm(arm);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%llu}\n", id, (int)device_trace_is_armed(),
                          (unsigned long long)device_trace_total());
}

void cmd_devtrace_dump(int32_t id, const char* req)
{
    // Here count limits the records fetched, before the filters below run, so a narrow filter can
    // emit far fewer entries than asked for.
    const int32_t count = clamp_i32(json_get_int(req, "count", 65536), 1, 1048576);
    const uint64_t lo = get_u64(req, "cyc_lo", 0);
    const uint64_t hi = get_u64(req, "cyc_hi", UINT64_MAX);
    const int32_t src = json_get_int(req, "src", -1);
    auto* recs = static_cast<DeviceTraceRecord*>(std::malloc(sizeof(DeviceTraceRecord) * (size_t)count));
    if (!recs) {
        reply_error(id, "oom");
        return;
    }
    const uint32_t n = device_trace_get(recs, (uint32_t)count);
    Text t;
    t.limit = kDumpText;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"count\":%u,\"events\":[", id,
             (unsigned long long)device_trace_total(), (int)device_trace_is_armed(), n);
    uint32_t emitted = 0;
    // The bound is kDumpText less 256 bytes, so the two numbers must change together.
    for (uint32_t i = 0; i < n && t.len <= 12582656; ++i) {
        const DeviceTraceRecord& r = recs[i];
        // The cycle range is half-open: with cyc_lo 100 and cyc_hi 200, a record at cycle 200 is
        // left out. A negative src accepts every source, and its sign is tested before the cast to
        // unsigned.
        if (r.cycle < lo || r.cycle >= hi || (src >= 0 && r.source != (uint32_t)src))
            continue;
        text_add(&t, "%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"srcn\":%u,\"src\":\"%s\",\"detail\":%u}",
                 emitted ? "," : "", (unsigned long long)r.seq, (unsigned long long)r.cycle, r.frame, r.source,
                 device_source_str(r.source), r.detail);
        ++emitted;
    }
    text_add(&t, "],\"emitted\":%u}\n", emitted);
    std::free(recs);
    text_finish(&t, id, "oom");
}
