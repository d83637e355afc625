/* The interpreter's watch points: the instruction freeze with its target
 * and snapshot, the gate window, the s3 and ra-load watches and the
 * call-and-return watch. The settings live with the interpreter; these
 * commands set and report them. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "overlays/dirty_ram_xprobe.h"

namespace {

// Sets the interpreter's watch globals from request arguments and reports what the watches
// captured. Most commands change only what the request supplies and then echo the current values,
// so a request without arguments acts as a query; cmd_insn_freeze differs in that it restarts its
// count on every call. Setting a freeze target, an ra value or an s3 window also clears the
// matching valid flag, so a capture made under the old setting is not taken for a new one. The
// call-and-return watch keeps a ring of entries instead of a single capture.
const char* const kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// Closes two braces, the one of "regs" and the one of the whole reply, so it must be the last
// thing added. The caller's text has to end with a comma. The index into gpr is the register
// number, for example 29 for sp.
void add_regs(Text* t, const uint32_t* gpr)
{
    text_add(t, "\"regs\":{");
    for (int i = 0; i < 32; ++i)
        text_add(t, "%s\"%s\":\"0x%08X\"", i ? "," : "", kRegNames[i], gpr[i]);
    text_add(t, "}}");
}

/* The disarm switch: the literal true or a non-zero integer. */
bool flag_arg(const char* req, const char* key)
{
    char buf[32];
    if (!json_get_str(req, key, buf, sizeof buf))
        return false;
    // The match is exact and case-sensitive; other text goes on to the integer test below.
    if (std::strcmp(buf, "true") == 0)
        return true;
    return json_get_int(req, key, 0) != 0;
}

// Prints a fixed disarmed reply without reading the globals, so the caller must zero the window
// first. The extra text goes in just before the closing brace and must be empty or start with a
// comma.
void send_window(int32_t id, const char* extra)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\"%s}", id,
                          extra);
}

}  // namespace

void cmd_dirty_insn_gate(int32_t id, const char* req)
{
    uint32_t v = 0;
    // Each bound is taken separately, so one can be moved while the other keeps its value.
    if (debug_get_hex(req, "lo", &v))
        g_insn_gate_lo = v;
    if (debug_get_hex(req, "hi", &v))
        g_insn_gate_hi = v;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"gate_lo\":\"0x%08X\",\"gate_hi\":\"0x%08X\"}", id, g_insn_gate_lo,
                          g_insn_gate_hi);
}

void cmd_insn_freeze(int32_t id, const char* req)
{
    uint32_t addr = 0;
    // The mask drops the top three address bits, so the same location seen through different MIPS
    // segments gives one value: 0x80010000 and 0xA0010000 both become 0x00010000.
    if (debug_get_hex(req, "addr", &addr))
        g_insn_freeze_addr = addr & 0x1FFFFFFFu;
    // An omitted nth goes back to 1, whereas an omitted addr keeps the earlier address.
    g_insn_freeze_nth = (uint32_t)json_get_int(req, "nth", 1);
    // The count and the frozen flag are cleared even when no addr was given, so each call starts a
    // new run. Use cmd_insn_freeze_status to look without disturbing it.
    g_insn_freeze_count = 0;
    g_insn_log_frozen = 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u}", id, g_insn_freeze_addr,
                          g_insn_freeze_nth);
}

void cmd_insn_freeze_status(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u,\"count\":%u,\"frozen\":%d,"
                          "\"insn_log_seq\":%llu}",
                          id, g_insn_freeze_addr, g_insn_freeze_nth, g_insn_freeze_count, (int)g_insn_log_frozen,
                          (unsigned long long)g_dirty_ram_insn_log_seq);
}

void cmd_insn_freeze_target(int32_t id, const char* req)
{
    uint32_t target = 0;
    if (debug_get_hex(req, "target", &target)) {
        // Stored without the address mask used for g_insn_freeze_addr. The log is unfrozen and the
        // old snapshot invalidated along with it; without a target argument all three stay as they
        // are.
        g_insn_freeze_on_target = target;
        g_insn_log_frozen = 0;
        g_freeze_snap_valid = 0;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_on_target\":\"0x%08X\"}", id, g_insn_freeze_on_target);
}

void cmd_insn_freeze_snapshot(int32_t id, const char*)
{
    Text t;
    // The snapshot fields are printed whatever the valid flag says, so a reader must check valid
    // before using them.
    text_add(&t,
             "{\"id\":%d,\"ok\":true,\"valid\":%d,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"tcb\":\"0x%08X\",\"target\":"
             "\"0x%08X\",",
             id, (int)g_freeze_snap_valid, g_freeze_snap_pc, g_freeze_snap_insn, g_freeze_snap_tcb,
             g_insn_freeze_on_target);
    add_regs(&t, g_freeze_snap_gpr);
    text_finish(&t, id, "oom");
}

void cmd_ra_load_watch(int32_t id, const char* req)
{
    uint32_t v = 0;
    if (debug_get_hex(req, "value", &v)) {
        g_ra_load_watch = v;
        // Only the flag is cleared. The other snapshot fields keep their old contents and still
        // appear in the reply, with valid 0.
        g_ra_load_snap_valid = 0;
    }
    Text t;
    text_add(&t,
             "{\"id\":%d,\"ok\":true,\"watch\":\"0x%08X\",\"valid\":%d,\"load_pc\":\"0x%08X\",\"insn\":\"0x%08X\","
             "\"before_ra\":\"0x%08X\",\"src_addr\":\"0x%08X\",",
             id, g_ra_load_watch, (int)g_ra_load_snap_valid, g_ra_load_snap_pc, g_ra_load_snap_insn,
             g_ra_load_snap_before_ra, g_ra_load_snap_srcaddr);
    add_regs(&t, g_ra_load_snap_gpr);
    text_finish(&t, id, "oom");
}

void cmd_s3_smear_watch(int32_t id, const char* req)
{
    uint32_t lo = 0;
    // The presence of lo decides whether anything is set; hi or excl without it is ignored. When
    // lo comes alone, hi and excl become 0, and with hi at 0 the window is empty and reported as
    // not armed.
    if (debug_get_hex(req, "lo", &lo)) {
        uint32_t hi = 0, excl = 0;
        debug_get_hex(req, "hi", &hi);
        debug_get_hex(req, "excl", &excl);
        g_s3_smear_lo = lo;
        g_s3_smear_hi = hi;
        g_s3_smear_excl = excl;
        g_s3_smear_valid = 0;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"excl\":\"0x%08X\","
                          "\"valid\":%d,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"s3_old\":\"0x%08X\",\"s3_new\":"
                          "\"0x%08X\",\"call_target\":\"0x%08X\",\"frame\":%u}",
                          id, g_s3_smear_lo < g_s3_smear_hi ? "true" : "false", g_s3_smear_lo, g_s3_smear_hi,
                          g_s3_smear_excl, (int)g_s3_smear_valid, g_s3_smear_pc, g_s3_smear_insn, g_s3_smear_old,
                          g_s3_smear_new, g_s3_smear_tgt, g_s3_smear_frame);
}

void cmd_callret_watch(int32_t id, const char* req)
{
    uint32_t lo = 0, hi = 0;
    const bool has_lo = debug_get_hex(req, "lo", &lo) != 0;
    const bool has_hi = debug_get_hex(req, "hi", &hi) != 0;
    // Tested before the bounds, so disarm wins even when lo and hi are sent too.
    if (flag_arg(req, "disarm")) {
        g_callret_lo = g_callret_hi = 0;
        g_callret_seq = 0;
        send_window(id, "");
        return;
    }
    // An empty window is stored as well, replacing the previous one, and the reply says that
    // nothing is recorded. For example, lo 0x2000 with hi 0x1000 gives armed false.
    if (has_lo && has_hi) {
        g_callret_lo = lo;
        g_callret_hi = hi;
        // Going back to 0 is enough to forget old entries, because the dump below visits only
        // sequence numbers under this total.
        g_callret_seq = 0;
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"armed\":%s%s}", id, lo, hi,
                              lo < hi ? "true" : "false",
                              lo < hi ? "" : ",\"note\":\"empty window (hi <= lo) - NOT recording\"");
        return;
    }
    if (has_lo && lo != 0) {
        debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"lo without hi\",\"armed\":%s,\"lo\":\"0x%08X\","
                              "\"hi\":\"0x%08X\",\"note\":\"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to "
                              "stop; window left unchanged\"}",
                              id, callret_armed() ? "true" : "false", g_callret_lo, g_callret_hi);
        return;
    }
    // Here lo is 0 and hi is absent. A request with no bounds, or with hi alone, passes this test
    // and gets the dump.
    if (has_lo) {
        g_callret_lo = g_callret_hi = 0;
        g_callret_seq = 0;
        send_window(id, ",\"note\":\"disarmed (legacy lo=0 spelling; prefer disarm=true)\"");
        return;
    }
    const uint64_t total = g_callret_seq;
    const uint64_t n = total < CALLRET_RING ? total : CALLRET_RING;
    // Allows 512 bytes per entry plus 512 for the header and tail, so three entries get 2048
    // bytes.
    const size_t cap = (size_t)(n + 1) * 512;
    Text t;
    t.buf = static_cast<char*>(std::malloc(cap));
    if (!t.buf) {
        reply_error(id, "oom");
        return;
    }
    t.buf[0] = '\0';
    t.cap = cap;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"total\":%llu,\"entries\":[",
             id, callret_armed() ? "true" : "false", g_callret_lo, g_callret_hi, (unsigned long long)total);
    // Runs from the oldest retained entry to the newest, and stops early unless more than 600
    // bytes remain for the next entry and the tail.
    for (uint64_t s = total - n; s < total && cap - t.len > 600; ++s) {
        const CallRetEntry& e = g_callret_ring[s % CALLRET_RING];
        text_add(&t,
                 "%s{\"cyc\":%llu,\"f\":%u,\"pc\":\"0x%08X\",\"tgt\":\"0x%08X\",\"path\":%u,\"sp_b\":\"0x%08X\","
                 "\"ra_b\":\"0x%08X\",\"s0_b\":\"0x%08X\",\"s3_b\":\"0x%08X\",\"pc_a\":\"0x%08X\",\"ra_a\":\"0x%08X\","
                 "\"sp_a\":\"0x%08X\",\"s0_a\":\"0x%08X\",\"s3_a\":\"0x%08X\",\"v0_a\":\"0x%08X\",\"bail\":%u,\"rfe\":%u,"
                 "\"esc\":%u,\"in_exc\":%u,\"dstatic\":%u,\"dblocks\":%u,\"dexc\":%u,\"last_func\":\"0x%08X\"}",
                 s == total - n ? "" : ",", (unsigned long long)e.cycle, e.frame, e.call_pc, e.target, e.exit_code,
                 e.sp, e.ra, e.s0, e.s3, e.exit_pc, e.exit_ra, e.exit_sp, e.exit_s0, e.exit_s3, e.exit_v0, e.call_bail,
                 e.escape_pending, e.escape_reason, e.in_exception, e.static_hits_growth, e.blocks_growth,
                 e.freeze_checks_growth, e.current_func);
    }
    text_add(&t, "]}");
    text_finish(&t, id, "oom");
}
