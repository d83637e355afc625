/*
 * Records diagnostic data about guest calls and dispatches, and turns some of it into JSON text.
 * The boundary probe filters calls through a watch list, sums them per frame, logs each one and
 * can halt the program when an armed threshold is passed. Separate recorders count re-entries at
 * fixed addresses, follow calls made from a chosen pc range from start to finish, and keep a
 * single marker record. They share the frame and cycle counters as time stamps. The histories are
 * rings whose sequence numbers keep growing, so a reader works out the oldest entry still held
 * from the number alone.
 */
#include "overlays/dirty_ram_xprobe.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/crash_trace.h"
#include "host/host_frame.h"
#include "machine/cpu_state.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/psx_cycles.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/overlay_loader.h"
#include "platform/env.h"
#include "platform/thread.h"

// The first watched crossing of a new frame sets this back to 0, so the depth is measured within
// one frame.
int32_t g_mixed_depth = 0;
// The two trip thresholds are off at 0 or below. The warmup is the first frame number at which
// they may fire.
int32_t g_xprobe_frame_trip = 0;
int32_t g_xprobe_stk_kb = 0;
int32_t g_xprobe_warmup = 0;
int32_t g_xprobe_env_done = 0;
// The slot is the sequence number masked with the ring size minus one, so the ring sizes must be
// powers of two.
XprobeSummary g_xsum[XPROBE_SUMMARY_RING];
uint64_t g_xsum_seq = 0;
XprobeDetail g_xdet[XPROBE_DETAIL_RING];
uint64_t g_xdet_seq = 0;
// A half-open range of calling addresses: lo is watched, hi is not, and lo equal to hi or above it
// turns the watch off.
uint32_t g_callret_lo = 0;
uint32_t g_callret_hi = 0;
CallRetEntry g_callret_ring[CALLRET_RING];
uint64_t g_callret_seq = 0;
// No frame seen yet: the current frame is 0xFFFFFFFF.
ReentrySite g_site_interp = {{}, 0, 0, 0xFFFFFFFFu, 0};
ReentrySite g_site_dd954 = {{}, 0, 0, 0xFFFFFFFFu, 0};
ReentrySite g_site_dd264 = {{}, 0, 0, 0xFFFFFFFFu, 0};
DirtyRamInsnLog g_dirty_ram_insn_log;
uint64_t g_dirty_ram_insn_log_seq = 0;
int32_t g_insn_log_frozen = 0;
uint32_t g_insn_freeze_addr = 0;
uint32_t g_insn_freeze_nth = 0;
uint32_t g_insn_freeze_count = 0;
uint32_t g_insn_freeze_on_target = 0;
int32_t g_freeze_snap_valid = 0;
uint32_t g_freeze_snap_pc = 0, g_freeze_snap_insn = 0, g_freeze_snap_tcb = 0;
uint32_t g_freeze_snap_gpr[32];
uint32_t g_insn_gate_lo = 0, g_insn_gate_hi = 0;
uint32_t g_s3_smear_lo = 0, g_s3_smear_hi = 0, g_s3_smear_excl = 0;
int32_t g_s3_smear_valid = 0;
uint32_t g_s3_smear_pc = 0, g_s3_smear_insn = 0, g_s3_smear_old = 0, g_s3_smear_new = 0, g_s3_smear_tgt = 0,
         g_s3_smear_frame = 0;
uint32_t g_ra_load_watch = 0;
int32_t g_ra_load_snap_valid = 0;
uint32_t g_ra_load_snap_pc = 0, g_ra_load_snap_insn = 0, g_ra_load_snap_before_ra = 0, g_ra_load_snap_srcaddr = 0;
uint32_t g_ra_load_snap_gpr[32];

namespace {

enum : uint32_t {
    PHYS_MASK = 0x1FFFFFFFu,
    A954 = 0x8001A954u,
    DETAIL_LIST_MAX = 24u,
};
/* A list stops when fewer bytes than this are left for its next entry. */
enum : int32_t { WATCHED_MARGIN = 240, SUMMARY_MARGIN = 160, DETAIL_MARGIN = 240, HISTORY_MARGIN = 96 };
enum : uint8_t { OP_RESOLVED = 6, SITE_BEFORE = 20, SITE_AFTER = 21 };

// Physical addresses, already masked, so a target matches whichever memory segment it is called
// through.
uint32_t s_xprobe_watch[XPROBE_WATCH_MAX];
int32_t s_xprobe_watch_n = 0;
int32_t s_xprobe_watch_env_done = 0;
// Stays set after a trip so the halt is requested once; arming or resetting the probe clears it.
int32_t s_xprobe_tripped = 0;

// Wider than the 32-bit frame number, so that -1 can mean no frame yet without clashing with a
// real frame.
int64_t s_xf_frame = -1;
uint32_t s_xf_crossings = 0;
uint32_t s_xf_a954 = 0;
int32_t s_xf_depth_max = 0;
uint32_t s_xf_stk_max_kb = 0;
uint64_t s_xf_cyc_start = 0;
// Latched at the first crossing seen with a nonzero depth and kept until a reset; -1 means none so
// far.
int64_t s_xf_first_depth_frame = -1;
uint64_t s_xf_first_depth_cycle = 0;

/* Text written into a caller's buffer: never past size - 1 bytes, always
 * terminated, and len is what was really written. */
struct JsonOut {
    char* buf;
    int32_t size;
    int32_t len;

    int32_t left() const { return size - len; }

    __attribute__((format(printf, 2, 3))) void put(const char* format, ...)
    {
        // One byte is reserved for the terminator, so with one byte left there is no room for
        // text.
        if (left() <= 1)
            return;
        va_list ap;
        va_start(ap, format);
        const int n = std::vsnprintf(buf + len, (size_t)left(), format, ap);
        va_end(ap);
        // vsnprintf returns the length the full text needed. With 10 bytes left and a text of 15,
        // only 9 characters were stored, so len grows by 9. A negative result adds nothing.
        if (n > 0)
            len += n < left() ? n : left() - 1;
    }
};

// Replaces the watch list. Numbers may be separated by spaces, tabs, commas or semicolons, and
// base 0 accepts hex, octal and decimal: "0x8001A954, 4096" gives 0x1A954 and 0x1000. Parsing
// stops at the first other character or when the list is full. A null text empties the list.
void parse_watch(const char* text)
{
    s_xprobe_watch_n = 0;
    const char* p = text;
    while (p && *p && s_xprobe_watch_n < XPROBE_WATCH_MAX) {
        while (*p == ' ' || *p == '\t' || *p == ',' || *p == ';')
            ++p;
        // strtoul would accept a sign, so the first character must be a digit.
        if (*p < '0' || *p > '9')
            break;
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 0);
        if (end == p)
            break;
        s_xprobe_watch[s_xprobe_watch_n++] = (uint32_t)v & PHYS_MASK;
        p = end;
    }
}

void watch_from_env(void)
{
    if (s_xprobe_watch_env_done)
        return;
    // Set before parsing and also set by dirty_ram_xprobe_watch_set, so a list given by hand is
    // not replaced by the environment's.
    s_xprobe_watch_env_done = 1;
    parse_watch(platform_env_get("PSX_XPROBE_WATCH"));
}

// An empty list matches nothing, which leaves the whole boundary probe idle.
bool watched(uint32_t target)
{
    watch_from_env();
    const uint32_t p = target & PHYS_MASK;
    for (int32_t i = 0; i < s_xprobe_watch_n; ++i)
        if (s_xprobe_watch[i] == p)
            return true;
    return false;
}

void env_threshold(const char* name, int32_t* value)
{
    const char* v = platform_env_get(name);
    // An unset or empty variable leaves the current threshold alone; text that is not a number
    // becomes 0.
    if (v && *v)
        *value = (int32_t)std::strtol(v, nullptr, 10);
}

// Copies the running frame's totals into the ring without clearing them. The cycle figure runs
// from that frame's first watched crossing to now.
void push_summary(void)
{
    XprobeSummary& s = g_xsum[g_xsum_seq++ & (XPROBE_SUMMARY_RING - 1u)];
    s = XprobeSummary{(uint32_t)s_xf_frame, s_xf_crossings, s_xf_a954, s_xf_depth_max, s_xf_stk_max_kb,
                      psx_get_cycle_count() - s_xf_cyc_start};
}

const char* op_name(uint8_t op, bool watched_list)
{
    // The order must match the numeric op codes 0 to 5. Code 6 gets a name only in the watched
    // list and prints as a question mark elsewhere.
    static const char* const NAMES[] = {"JAL", "JALR", "JR", "J", "DD", "BR"};
    if (op < 6)
        return NAMES[op];
    return op == OP_RESOLVED && watched_list ? "RES" : "?";
}

void put_detail(JsonOut& o, const XprobeDetail& d, bool first, bool with_irq, bool watched_list)
{
    o.put("%s{\"f\":%u,\"cyc\":%llu,\"op\":\"%s\",\"site\":%u,\"src\":\"0x%08X\",\"tgt\":\"0x%08X\",\"ds\":\"0x%08X\","
          "\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"d\":%u,\"stk\":%u",
          first ? "" : ",", d.frame, (unsigned long long)d.cycle, op_name(d.op, watched_list), (unsigned)d.site, d.src,
          d.tgt, d.ds, d.sp, d.ra, (unsigned)d.d, d.stk);
    if (with_irq)
        o.put(",\"ist\":\"0x%X\",\"imk\":\"0x%X\"", d.ist, d.imk);
    o.put("}");
}

void put_site(JsonOut& o, const char* name, const ReentrySite& s)
{
    o.put("  \"%s\": {\"max_per_frame\":%u,\"cur_frame\":%u,\"cur_count\":%u,\"history\":[", name, s.max_per_frame,
          s.cur_frame, s.cur_count);
    const uint64_t n = s.seq < REENTRY_HISTORY ? s.seq : REENTRY_HISTORY;
    // Starts at the oldest entry still in the ring. Stopping while there is still room keeps an
    // entry from being cut in half.
    for (uint64_t i = s.seq - n; i < s.seq; ++i) {
        if (o.left() < HISTORY_MARGIN)
            break;
        const ReentryFrame& h = s.history[i & (REENTRY_HISTORY - 1u)];
        o.put("%s{\"f\":%u,\"n\":%u,\"cyc\":%llu}", i == s.seq - n ? "" : ",", h.frame, h.count,
              (unsigned long long)h.cycle);
    }
    o.put("]},\n");
}

void site_reset(ReentrySite& s)
{
    std::memset(&s, 0, sizeof s);
    // Frame 0 is a real frame, so a zeroed site needs this marker to count as unused.
    s.cur_frame = 0xFFFFFFFFu;
}

uint64_t freeze_checks(void)
{
    uint64_t total = 0;
    psx_get_freeze_diag(&total, nullptr, nullptr, nullptr, nullptr, nullptr);
    return total;
}

} // namespace

/* ---- the boundary probe ---- */

void dirty_ram_xprobe_call_note(const CPUState* cpu, uint32_t target, uint32_t return_addr, uint8_t after)
{
    if (!watched(target))
        return;
    // Going through an unsigned type keeps the frame number from being negative and so from
    // matching the -1 marker.
    const int64_t frame = (int64_t)(uint32_t)s_frame_count;
    const uint64_t now = psx_get_cycle_count();
    const bool a954 = target == A954;
    if (frame == s_xf_frame) {
        s_xf_crossings++;
        s_xf_a954 += a954;
        if (g_mixed_depth > s_xf_depth_max)
            s_xf_depth_max = g_mixed_depth;
        // Looked at only for later crossings in a frame, because the first one resets the depth to
        // 0.
        if (g_mixed_depth != 0 && s_xf_first_depth_frame < 0) {
            s_xf_first_depth_frame = frame;
            s_xf_first_depth_cycle = now;
        }
    } else {
        // The summary has to be pushed while the totals still belong to the old frame. Frames with
        // no watched crossing leave no entry.
        if (s_xf_frame >= 0)
            push_summary();
        s_xf_frame = frame;
        s_xf_crossings = 1;
        s_xf_a954 = a954;
        s_xf_depth_max = 0;
        s_xf_stk_max_kb = 0;
        g_mixed_depth = 0;
        s_xf_cyc_start = now;
    }
    // Measured from this function's own frame and rounded down to whole KiB.
    const uint32_t stk_kb = (uint32_t)(platform_stack_used_bytes(__builtin_frame_address(0)) / 1024u);
    if (stk_kb > s_xf_stk_max_kb)
        s_xf_stk_max_kb = stk_kb;

    XprobeDetail& d = g_xdet[g_xdet_seq++ & (XPROBE_DETAIL_RING - 1u)];
    d.frame = (uint32_t)frame;
    d.cycle = now;
    d.src = return_addr;
    d.tgt = target;
    // By the MIPS calling convention, register 4 holds the first argument before the call and
    // register 2 the result after it.
    d.ds = after ? cpu->gpr[2] : cpu->gpr[4];
    d.sp = cpu->gpr[29];
    d.ra = cpu->gpr[31];
    d.stk = stk_kb;
    d.ist = i_stat;
    d.imk = i_mask;
    // The field has 16 bits, so the depth is clamped: 70000 is stored as 65535 and -1 as 0.
    d.d = (uint16_t)(g_mixed_depth > 0xFFFF ? 0xFFFF : (g_mixed_depth < 0 ? 0 : g_mixed_depth));
    d.op = OP_RESOLVED;
    d.site = after ? SITE_AFTER : SITE_BEFORE;

    // The variables are read once, at the first watched crossing; any that are unset keep the
    // value armed earlier.
    if (!g_xprobe_env_done) {
        g_xprobe_env_done = 1;
        env_threshold("PSX_XPROBE_FRAME_TRIP", &g_xprobe_frame_trip);
        env_threshold("PSX_XPROBE_STK_KB", &g_xprobe_stk_kb);
        env_threshold("PSX_XPROBE_WARMUP", &g_xprobe_warmup);
    }
    if (s_xprobe_tripped || frame < (int64_t)g_xprobe_warmup)
        return;
    // The comparison is strict: a frame trip of 100 halts on the 101st crossing. Testing for a
    // positive value first matters, because a negative threshold would turn into a huge number in
    // the cast.
    if ((g_xprobe_frame_trip > 0 && (uint32_t)g_xprobe_frame_trip < s_xf_crossings) ||
        (g_xprobe_stk_kb > 0 && (uint32_t)g_xprobe_stk_kb < stk_kb)) {
        s_xprobe_tripped = 1;
        psx_fatal_halt("xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack over armed "
                       "threshold — see xprobe rings)");
    }
}

// Clears the trip latch so the probe can fire again. The current frame's counts are kept, so a low
// threshold may trip at the next watched crossing.
void dirty_ram_xprobe_arm(int32_t frame_trip, int32_t stk_kb, int32_t warmup)
{
    s_xprobe_tripped = 0;
    g_xprobe_frame_trip = frame_trip;
    g_xprobe_stk_kb = stk_kb;
    g_xprobe_warmup = warmup;
}

void dirty_ram_xprobe_watch_set(const char* text)
{
    s_xprobe_watch_env_done = 1;
    parse_watch(text);
}

// Returns 0 for an index outside the list. The output pointer may be null when only the existence
// of an entry matters.
int32_t dirty_ram_xprobe_watch_get(int32_t i, uint32_t* out)
{
    watch_from_env();
    if (i < 0 || i >= s_xprobe_watch_n)
        return 0;
    if (out)
        *out = s_xprobe_watch[i];
    return 1;
}

int32_t dirty_ram_xprobe_watch_count(void)
{
    watch_from_env();
    return s_xprobe_watch_n;
}

void dirty_ram_xprobe_view(XprobeView* out)
{
    out->tripped = s_xprobe_tripped;
    // This is the frame count at the time of the query, whether or not the probe has tripped.
    out->trip_frame = (uint32_t)s_frame_count;
    out->mixed_depth_now = g_mixed_depth;
    // The marker -1 appears here as 0xFFFFFFFF.
    out->first_depth_frame = (uint32_t)s_xf_first_depth_frame;
    out->first_depth_cycle = s_xf_first_depth_cycle;
    out->frame_trip = g_xprobe_frame_trip;
    out->stk_kb_trip = g_xprobe_stk_kb;
    out->warmup = g_xprobe_warmup;
    out->cur_frame = s_xf_frame;
    out->current = XprobeSummary{(uint32_t)s_xf_frame, s_xf_crossings, s_xf_a954, s_xf_depth_max, s_xf_stk_max_kb,
                                 psx_get_cycle_count() - s_xf_cyc_start};
}

// Returns the number of characters written, without the terminator. Each list stops early when its
// margin is reached, which leaves room for the closing text; a null buffer or a size of 0 gives 0.
int32_t dirty_ram_xprobe_json(char* buf, int32_t size)
{
    if (!buf || size <= 0)
        return 0;
    buf[0] = '\0';
    JsonOut o{buf, size, 0};
    // Adds the running frame so the list includes it. Its totals go on counting, so the same frame
    // can appear again later with larger numbers.
    if (s_xf_frame >= 0)
        push_summary();
    o.put("{\n    \"tripped\": %d, \"trip_frame\": %u, \"mixed_depth_now\": %d,\n    \"first_depth_frame\": %u, "
          "\"first_depth_cycle\": %llu,\n    \"frame_trip\": %d, \"stk_kb_trip\": %d, \"warmup\": %d,\n",
          s_xprobe_tripped, (uint32_t)s_frame_count, g_mixed_depth, (uint32_t)s_xf_first_depth_frame,
          (unsigned long long)s_xf_first_depth_cycle, g_xprobe_frame_trip, g_xprobe_stk_kb, g_xprobe_warmup);

    o.put("    \"watched\": [");
    // The sequence number counts entries ever written, so it is capped at the ring size to get how
    // many can be read.
    const uint64_t nd = g_xdet_seq < XPROBE_DETAIL_RING ? g_xdet_seq : XPROBE_DETAIL_RING;
    for (uint64_t i = g_xdet_seq - nd; i < g_xdet_seq && o.left() >= WATCHED_MARGIN; ++i)
        put_detail(o, g_xdet[i & (XPROBE_DETAIL_RING - 1u)], i == g_xdet_seq - nd, false, true);
    o.put("],\n");

    o.put("    \"summary\": [");
    const uint64_t ns = g_xsum_seq < XPROBE_SUMMARY_RING ? g_xsum_seq : XPROBE_SUMMARY_RING;
    for (uint64_t i = g_xsum_seq - ns; i < g_xsum_seq && o.left() >= SUMMARY_MARGIN; ++i) {
        const XprobeSummary& s = g_xsum[i & (XPROBE_SUMMARY_RING - 1u)];
        o.put("%s{\"f\":%u,\"cr\":%u,\"a954\":%u,\"dmax\":%d,\"stk\":%u,\"cyc\":%llu}", i == g_xsum_seq - ns ? "" : ",",
              s.frame, s.crossings, s.a954, s.dmax, s.stk_kb, (unsigned long long)s.cycles);
    }
    o.put("],\n");

    // The most recent frame's last entries, oldest first.
    o.put("    \"detail\": [");
    uint64_t from = g_xdet_seq;
    // Walks backwards from the newest entry and stops at 24 entries, at another frame, or at the
    // oldest entry held. A frame with 30 entries therefore lists its last 24.
    for (uint32_t n = 0; n < DETAIL_LIST_MAX && from > g_xdet_seq - nd; ++n) {
        if ((int64_t)g_xdet[(from - 1) & (XPROBE_DETAIL_RING - 1u)].frame != s_xf_frame)
            break;
        --from;
    }
    for (uint64_t i = from; i < g_xdet_seq && o.left() >= DETAIL_MARGIN; ++i)
        put_detail(o, g_xdet[i & (XPROBE_DETAIL_RING - 1u)], i == from, true, false);
    o.put("]\n  }");
    return o.len;
}

/* ---- fixed re-entry sites ---- */

void dirty_ram_reentry_note(ReentrySite* site)
{
    const uint32_t frame = (uint32_t)s_frame_count;
    if (site->cur_frame == frame) {
        site->cur_count++;
        return;
    }
    // The first note ever made has no earlier frame to close. Otherwise the finished frame goes
    // into the history, stamped with the time of this note and not with the moment that frame
    // ended.
    if (site->cur_frame != 0xFFFFFFFFu) {
        site->history[site->seq & (REENTRY_HISTORY - 1u)] =
            ReentryFrame{site->cur_frame, site->cur_count, psx_get_cycle_count()};
        site->seq++;
        // The maximum covers closed frames only; the running frame's count is reported separately.
        if (site->cur_count > site->max_per_frame)
            site->max_per_frame = site->cur_count;
    }
    site->cur_frame = frame;
    site->cur_count = 1;
}

int32_t dirty_ram_re954_json(char* buf, int32_t size)
{
    if (!buf || size <= 0)
        return 0;
    buf[0] = '\0';
    JsonOut o{buf, size, 0};
    put_site(o, "reentry_interp_8001A954", g_site_interp);
    put_site(o, "dispatch_8001A954", g_site_dd954);
    put_site(o, "dispatch_80046264", g_site_dd264);
    return o.len;
}

/* ---- call/return watch ---- */

int32_t callret_armed(void) { return g_callret_lo < g_callret_hi ? 1 : 0; }

// Opens a record for a call made from inside the watched range. The handle is the sequence number
// plus one, so the first call gets 1 and 0 can mean that nothing was recorded. Pass the handle to
// callret_end.
uint64_t callret_open(const CPUState* cpu, uint32_t pc, uint32_t target)
{
    if (!(g_callret_lo < g_callret_hi) || pc < g_callret_lo || pc >= g_callret_hi)
        return 0;
    const uint64_t seq = g_callret_seq++;
    CallRetEntry& e = g_callret_ring[seq & (CALLRET_RING - 1u)];
    std::memset(&e, 0, sizeof e);
    e.cycle = psx_get_cycle_count();
    e.frame = (uint32_t)s_frame_count;
    e.call_pc = pc;
    e.target = target;
    e.sp = cpu->gpr[29];
    e.ra = cpu->gpr[31];
    e.s0 = cpu->gpr[16];
    e.s3 = cpu->gpr[19];
    // Starting values of three running counters; callret_end subtracts them to show how much
    // happened during the call, nested calls included.
    e.static_hits_at_call = g_dispatch_static_hits;
    e.blocks_at_call = g_dirty_ram_blocks_run;
    e.freeze_checks_at_call = freeze_checks();
    return seq + 1;
}

void callret_end(uint64_t handle, const CPUState* cpu, uint32_t exit_code)
{
    // Nested watched calls may have lapped the ring since the call opened.
    if (handle == 0 || g_callret_seq - (handle - 1) > CALLRET_RING)
        return;
    CallRetEntry& e = g_callret_ring[(handle - 1) & (CALLRET_RING - 1u)];
    // Entry and exit values of the same registers sit side by side, so a stack pointer or saved
    // register the callee failed to restore shows up.
    e.exit_code = exit_code;
    e.exit_pc = cpu->pc;
    e.exit_ra = cpu->gpr[31];
    e.exit_sp = cpu->gpr[29];
    e.exit_s0 = cpu->gpr[16];
    e.exit_s3 = cpu->gpr[19];
    e.exit_v0 = cpu->gpr[2];
    e.call_bail = (uint32_t)g_psx_call_bail;
    e.escape_pending = (uint32_t)g_rfe_escape_pending;
    e.escape_reason = (uint32_t)g_exc_escape_reason;
    e.in_exception = (uint32_t)psx_get_in_exception();
    e.static_hits_growth = (uint32_t)(g_dispatch_static_hits - e.static_hits_at_call);
    e.blocks_growth = (uint32_t)(g_dirty_ram_blocks_run - e.blocks_at_call);
    e.freeze_checks_growth = (uint32_t)(freeze_checks() - e.freeze_checks_at_call);
    e.current_func = g_debug_current_func_addr;
}

/* ---- instruction marker ---- */

uint64_t dirty_ram_log_marker(uint32_t pc, uint32_t value, uint32_t kind)
{
    // A frozen log keeps its last record and returns the nonzero freeze value in place of the
    // frame count.
    if (g_insn_log_frozen)
        return (uint64_t)g_insn_log_frozen;
    // There is one record, not a ring, so each marker overwrites the one before.
    std::memset(&g_dirty_ram_insn_log, 0, sizeof g_dirty_ram_insn_log);
    g_dirty_ram_insn_log.seq = g_dirty_ram_insn_log_seq++;
    g_dirty_ram_insn_log.pc = pc;
    g_dirty_ram_insn_log.target = value;
    g_dirty_ram_insn_log.frame = (uint32_t)s_frame_count;
    // The kind is stored relative to 56 in eight bits, so 56 becomes 0 and 58 becomes 2.
    g_dirty_ram_insn_log.transferred = (uint8_t)(kind - 56u);
    return s_frame_count;
}

// Returns the probes to their starting state. The rings are not wiped: with their sequence numbers
// at 0, readers treat them as empty.
void dirty_ram_xprobe_reset(void)
{
    g_mixed_depth = 0;
    g_xprobe_frame_trip = g_xprobe_stk_kb = g_xprobe_warmup = 0;
    // Clearing this flag makes the next watched crossing read the thresholds from the environment
    // again.
    g_xprobe_env_done = 0;
    g_xsum_seq = g_xdet_seq = 0;
    g_callret_lo = g_callret_hi = 0;
    g_callret_seq = 0;
    site_reset(g_site_interp);
    site_reset(g_site_dd954);
    site_reset(g_site_dd264);
    std::memset(&g_dirty_ram_insn_log, 0, sizeof g_dirty_ram_insn_log);
    g_dirty_ram_insn_log_seq = 0;
    g_insn_log_frozen = 0;
    g_insn_freeze_addr = g_insn_freeze_nth = g_insn_freeze_count = 0;
    g_insn_freeze_on_target = 0;
    g_freeze_snap_valid = 0;
    g_freeze_snap_pc = g_freeze_snap_insn = g_freeze_snap_tcb = 0;
    std::memset(g_freeze_snap_gpr, 0, sizeof g_freeze_snap_gpr);
    g_insn_gate_lo = g_insn_gate_hi = 0;
    g_s3_smear_lo = g_s3_smear_hi = g_s3_smear_excl = 0;
    g_s3_smear_valid = 0;
    g_s3_smear_pc = g_s3_smear_insn = g_s3_smear_old = g_s3_smear_new = g_s3_smear_tgt = g_s3_smear_frame = 0;
    g_ra_load_watch = 0;
    g_ra_load_snap_valid = 0;
    g_ra_load_snap_pc = g_ra_load_snap_insn = g_ra_load_snap_before_ra = g_ra_load_snap_srcaddr = 0;
    std::memset(g_ra_load_snap_gpr, 0, sizeof g_ra_load_snap_gpr);
    s_xprobe_watch_n = 0;
    // Likewise, the next use of the watch list parses the environment again, replacing a list set
    // by hand before the reset.
    s_xprobe_watch_env_done = 0;
    s_xprobe_tripped = 0;
    s_xf_frame = -1;
    s_xf_crossings = s_xf_a954 = 0;
    s_xf_depth_max = 0;
    s_xf_stk_max_kb = 0;
    s_xf_cyc_start = 0;
    s_xf_first_depth_frame = -1;
    s_xf_first_depth_cycle = 0;
}
