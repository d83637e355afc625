/* Debug commands over the serial port SIO0: its registers and card
 * protocol counters, its pacing, the byte trace, the SIO interrupt ring,
 * the I_MASK write trace and the server's own control-register ring. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/sio.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "machine/memory.h"

namespace {

// Capacity in entries and also the modulus that turns a running number into a slot. It must stay
// within int32_t, because the count limit in cmd_sio_ctrl_reg_trace casts it.
constexpr uint32_t kCtrlRegRing = 65536;

// One slot holds a register write with the CPU context around it. The window command selects
// entries by byte_seq, while seq is only printed and is not checked against the slot.
struct SioCtrlRegTraceEntry {
    uint64_t seq;
    uint32_t pc, func, value, byte_seq, cpu_pc, ra, sp, v0, v1, a0, a1, a2, a3, sr, epc, istat, imask;
    uint8_t width, in_exc, ctr;
};

/* Nothing in this system records control-register writes: the ring only
 * answers, and the clear command empties it. */
SioCtrlRegTraceEntry s_sio_ctrl_reg_trace[kCtrlRegRing];
// A running total, not a slot index: entry s sits in slot s % kCtrlRegRing, and the newest
// min(total, capacity) entries count as held. Setting it to 0 therefore empties the ring without
// touching the slots.
uint64_t s_sio_ctrl_reg_trace_seq = 0;

const char* irq_src_name(uint8_t s) { return s == 1 ? "card" : s == 2 ? "pad" : "unknown"; }

/* Listings reach a whole ring's worth of entries: each is written
 * directly, without format parsing. */
void send_trace_entry(const SioTraceEntry& e)
{
    // The put helpers are given the write position but no end, so the whole object has to fit in
    // these 512 bytes. Count the longest form of any new field against that before adding it.
    char line[512];
    char* p = line;
    p = debug_put_lit(p, "{\"seq\":");
    p = debug_put_u(p, e.seq);
    // JSON has no hexadecimal numbers, so such values go out as quoted strings. The opening quote
    // and 0x end one literal, and the closing quote starts the next one.
    p = debug_put_lit(p, ",\"tx\":\"0x");
    p = debug_put_hex(p, e.tx, 2);
    p = debug_put_lit(p, "\",\"rx\":\"0x");
    p = debug_put_hex(p, e.rx, 2);
    p = debug_put_lit(p, "\",\"mc_pre\":");
    p = debug_put_u(p, e.mc_pre);
    p = debug_put_lit(p, ",\"mc_post\":");
    p = debug_put_u(p, e.mc_post);
    p = debug_put_lit(p, ",\"dev_pre\":");
    p = debug_put_u(p, e.dev_pre);
    p = debug_put_lit(p, ",\"dev_post\":");
    p = debug_put_u(p, e.dev_post);
    p = debug_put_lit(p, ",\"ctrl\":\"0x");
    p = debug_put_hex(p, e.ctrl, 4);
    p = debug_put_lit(p, "\",\"func\":\"0x");
    p = debug_put_hex(p, e.func, 8);
    p = debug_put_lit(p, "\",\"abort\":");
    p = debug_put_u(p, e.abort);
    p = debug_put_lit(p, ",\"irq_cd\":");
    p = debug_put_u(p, e.irq_cd);
    p = debug_put_lit(p, ",\"in_exc\":");
    p = debug_put_u(p, e.in_exc);
    p = debug_put_lit(p, ",\"ctr\":");
    p = debug_put_u(p, e.ctr);
    p = debug_put_lit(p, ",\"sr\":\"0x");
    p = debug_put_hex(p, e.sr, 8);
    p = debug_put_lit(p, "\",\"slot0\":");
    p = debug_put_u(p, e.slot0);
    p = debug_put_lit(p, ",\"slot1\":");
    p = debug_put_u(p, e.slot1);
    *p++ = '}';
    *p = '\0';
    debug_server_send_line(line);
}

// Writes one object without a separator; the listing loops send the comma first. The mask on ctrl
// keeps the %04X field at four digits.
void send_irq_entry(const SioIrqEntry& e)
{
    debug_server_send_fmt("{\"seq\":%u,\"src\":\"%s\",\"slot\":%u,\"delay\":%u,\"byte_seq\":%u,\"mc_state\":%u,"
                          "\"active_device\":%u,\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"counter_7514\":%u,"
                          "\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\"}",
                          e.seq, irq_src_name(e.src), e.slot, e.delay, e.byte_seq, e.mc_state, e.active_device,
                          e.ctrl & 0xFFFFu, e.func, e.counter_7514, e.i_stat_before, e.i_stat_after);
}

// Sends the object without a separator, as send_irq_entry does. The cast on seq is needed because
// uint64_t is not unsigned long long on every platform, and %llu expects exactly that type.
void send_ctrl_entry(const SioCtrlRegTraceEntry& e)
{
    debug_server_send_fmt("{\"seq\":%llu,\"pc\":\"0x%08X\",\"func\":\"0x%08X\",\"value\":\"0x%08X\",\"byte_seq\":%u,"
                          "\"cpu_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\","
                          "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sr\":\"0x%08X\","
                          "\"epc\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"width\":%u,\"in_exc\":%u,"
                          "\"ctr\":%u}",
                          (unsigned long long)e.seq, e.pc, e.func, e.value, e.byte_seq, e.cpu_pc, e.ra, e.sp, e.v0,
                          e.v1, e.a0, e.a1, e.a2, e.a3, e.sr, e.epc, e.istat, e.imask, e.width, e.in_exc, e.ctr);
}

/* The request's "byte_seq"; replies "missing byte_seq" when it is absent
 * or negative. */
bool read_byte_seq(int32_t id, const char* req, int32_t* byte_seq)
{
    *byte_seq = json_get_int(req, "byte_seq", -1);
    if (*byte_seq < 0) {
        reply_error(id, "missing byte_seq");
        // The error reply has already gone out here, so a caller that gets false must return
        // without sending anything more.
        return false;
    }
    return true;
}

/* The byte-sequence window of the window commands: [lo, hi]. */
void byte_window(int32_t byte_seq, int32_t before, int32_t after, uint32_t* lo, uint32_t* hi)
{
    // Both ends are inclusive, and a negative before or after counts as 0. Byte 100 with before 8
    // and after 16 gives 92 to 116; byte 5 with before 8 gives a low end of 0 instead of wrapping.
    // The upper sum cannot overflow, since two int32_t maxima add up to 4294967294.
    if (before < 0)
        before = 0;
    *lo = before >= byte_seq ? 0u : (uint32_t)(byte_seq - before);
    *hi = after < 0 ? (uint32_t)byte_seq : (uint32_t)byte_seq + (uint32_t)after;
}

}  // namespace

// One format string is fed straight from the getters, so the keys and the getter calls must stay
// in the same order. The two state fields are printed signed, the counters unsigned.
void cmd_sio_state(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"sio_rx\":\"0x%02X\","
                          "\"pad_buttons\":\"0x%04X\",\"mc_probes\":%u,\"mc_acks\":%u,\"mc_cmds\":%u,\"mc_reads\":%u,"
                          "\"mc_read_done\":%u,\"mc_last_caller\":\"0x%08X\",\"mc_aborts\":%u,\"mc_abort_state\":%d,"
                          "\"mc_abort_ctrl\":\"0x%04X\",\"mc_max_state\":%d,\"tx_writes\":%u,\"tx_gated\":%u,"
                          "\"last_ctrl_on_tx\":\"0x%04X\"}",
                          id, sio_peek_stat(), sio_peek_ctrl(), sio_peek_rx_data(), sio_get_pad_buttons(),
                          sio_get_mc_probe_count(), sio_get_mc_ack_count(), sio_get_mc_cmd_count(),
                          sio_get_mc_read_count(), sio_get_mc_read_done(), sio_get_mc_last_caller(),
                          sio_get_mc_abort_count(), sio_get_mc_abort_state(), sio_get_mc_abort_ctrl(),
                          sio_get_mc_max_state(), sio_get_tx_writes(), sio_get_tx_gated(), sio_get_last_ctrl_on_tx());
}

void cmd_sio_arm_audit(int32_t id, const char*)
{
    // Zeroed first, so any word the getter leaves alone prints as 0 and not as stack contents.
    SioCardArmAudit a{};
    sio_get_card_arm_audit(&a);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"countdown_after_last_card\":%u,\"by_device\":{", id,
                          sio_get_card_arm_countdown_after());
    static const char* const kNames[3] = {"card", "pad", "none"};
    // The audit is a flat array of seven words per device, in the order of kNames: card starts at
    // v[0], pad at v[7] and none at v[14]. In each group words 0 to 3 are counts and words 4 to 6
    // are register values.
    for (int d = 0; d < 3; ++d) {
        if (d)
            debug_server_send_fmt(",");
        const uint32_t* v = a.v + d * 7;
        debug_server_send_fmt("\"%s\":{\"tx_total\":%u,\"armed\":%u,\"no_ack\":%u,\"no_ackirqen\":%u,"
                              "\"ctrl_last\":\"0x%04X\",\"stat_pre_last\":\"0x%04X\",\"stat_post_last\":\"0x%04X\"}",
                              kNames[d], v[0], v[1], v[2], v[3], v[4] & 0xFFFFu, v[5] & 0xFFFFu, v[6] & 0xFFFFu);
    }
    // The first brace closes by_device and the second the reply object that the opening call left
    // open.
    debug_server_send_fmt("}}\n");
}

void cmd_sio_burst_stats(int32_t id, const char*)
{
    SioBurstStats b{};
    sio_get_burst_stats(&b);
    // The first eight words are printed as numbers in the order of the keys, while word 8 is a
    // code shown by name: 2 reads "mode_clear", and 0 or anything above 3 reads "n/a".
    const uint64_t r = b.v[8];
    const char* reason = r == 1 ? "idle" : r == 2 ? "mode_clear" : r == 3 ? "capped" : "n/a";
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"calls\":%llu,\"iters_total\":%llu,\"iter_max\":%llu,"
                          "\"break_idle\":%llu,\"break_mode_clear\":%llu,\"break_capped\":%llu,\"fires_in_burst\":%llu,"
                          "\"last_iters\":%llu,\"last_break_reason\":\"%s\"}\n",
                          id, (unsigned long long)b.v[0], (unsigned long long)b.v[1], (unsigned long long)b.v[2],
                          (unsigned long long)b.v[3], (unsigned long long)b.v[4], (unsigned long long)b.v[5],
                          (unsigned long long)b.v[6], (unsigned long long)b.v[7], reason);
}

void cmd_pace_state(int32_t id, const char*)
{
    SioPaceState p{};
    sio_get_pace_state(&p);
    const uint64_t* v = p.v;
    // Word 7 is turned into a name and so is missing from the run of numeric arguments below,
    // which goes from v[6] through owner to v[8]. The timing_active value comes from a global, not
    // from this snapshot.
    const char* owner = v[7] == 0 ? "none" : v[7] == 1 ? "card" : v[7] == 2 ? "pad" : "unknown";
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"sio_model\":\"%s\",\"sio_quantum_cycles\":%llu,\"timing_active\":%d,"
        "\"shift_active\":%llu,\"shift_remaining\":%llu,\"tx_buffered\":%llu,\"ack_active\":%llu,\"ack_remaining\":%llu,"
        "\"bus_owner\":\"%s\",\"bus_byte_index\":%llu,\"tx_writes_buffered\":%llu,\"tx_writes_dropped_busy\":%llu,"
        "\"tx_writes_dropped_cross_device\":%llu,\"tx_buffer_promoted\":%llu,\"tx_buffer_promoted_during_card\":%llu,"
        "\"pad_byte_processed_in_card_data\":%llu,\"cross_device_pad_during_card\":%llu}",
        id, v[0] ? "cycle_paced" : "access_legacy", (unsigned long long)v[1], g_sio_timing_active,
        (unsigned long long)v[2], (unsigned long long)v[3], (unsigned long long)v[4], (unsigned long long)v[5],
        (unsigned long long)v[6], owner, (unsigned long long)v[8], (unsigned long long)v[9],
        (unsigned long long)v[10], (unsigned long long)v[11], (unsigned long long)v[12], (unsigned long long)v[13],
        (unsigned long long)v[14], (unsigned long long)v[15]);
}

// The request is not read and the listing is always empty, so a client still gets a well-formed
// reply in the shape of the other traces.
void cmd_chain_trace(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}", id);
}

void cmd_sio_pc_trace(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[", id);
    debug_server_send_fmt("]}");
}

// The listing is always empty, but byte_seq is still required and echoed, so a request without it
// gets the same error as the other window commands.
void cmd_sio_pc_window(int32_t id, const char* req)
{
    int32_t byte_seq;
    if (!read_byte_seq(id, req, &byte_seq))
        return;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":%d,\"entries\":[],"
                          "\"emitted\":0}",
                          id, byte_seq);
}

void cmd_sio_trace(int32_t id, const char* req)
{
    // A count of 0 or less still yields one entry, and a count above the capacity is cut to the
    // ring size.
    const int32_t count = clamp_i32(json_get_int(req, "count", 64), 1, (int32_t)SIO_TRACE_RING_SIZE);
    const SioTraceEntry* ring = nullptr;
    uint32_t index = 0;
    const uint32_t total = sio_get_trace(&ring, &index);
    const uint32_t held = total < SIO_TRACE_RING_SIZE ? total : SIO_TRACE_RING_SIZE;
    // A null ring forces n to 0, so the loop below never dereferences it.
    const uint32_t n = ring ? (held < (uint32_t)count ? held : (uint32_t)count) : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%u,\"entries\":[", id, total, n);
    for (uint32_t i = 0; i < n; ++i) {
        if (i)
            debug_server_send_fmt(",");
        // The index is taken as one past the newest entry, so this walks the last n from oldest to
        // newest. The subtraction may wrap in uint32_t, which still finds the right slot while the
        // ring size is a power of two: index 3 with n 8 starts five slots before the end.
        send_trace_entry(ring[(index - n + i) % SIO_TRACE_RING_SIZE]);
    }
    debug_server_send_fmt("]}\n");
}

void cmd_sio_trace_window(int32_t id, const char* req)
{
    const int32_t seq = json_get_int(req, "seq", -1);
    if (seq < 0) {
        reply_error(id, "missing seq");
        return;
    }
    const int32_t before = json_get_int(req, "before", 8), after = json_get_int(req, "after", 16);
    const SioTraceEntry* ring = nullptr;
    uint32_t index = 0;
    const uint32_t total = sio_get_trace(&ring, &index);
    // Entry numbers below this one have been overwritten. Until the ring has filled once, nothing
    // is lost and the oldest is 0.
    const uint32_t oldest = total >= SIO_TRACE_RING_SIZE ? total - SIO_TRACE_RING_SIZE : 0;
    const uint32_t b = before < 0 ? 0u : (uint32_t)before;
    // The low end is seq - before, raised to the oldest held entry when it would fall below that
    // or below zero. With nothing overwritten yet, seq 50 and before 8 start at 42, while seq 5
    // starts at 0.
    uint32_t lo = (b < (uint32_t)seq && (uint32_t)seq - b >= oldest) ? (uint32_t)seq - b : oldest;
    // Computed in 64 bits so that seq + after cannot wrap, then cut to the newest entry. The total
    // is tested for 0 before the subtraction, which would wrap otherwise.
    uint64_t hi = after < 0 ? (uint64_t)seq : (uint64_t)seq + (uint32_t)after;
    if (total == 0 || hi > (uint64_t)total - 1)
        hi = total ? (uint64_t)total - 1 : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"oldest\":%u,\"seq\":%d,\"entries\":[", id, total,
                          oldest, seq);
    int32_t shown = 0;
    // An empty trace leaves lo and hi both at 0, which would let the loop run once, so total is
    // tested here as well. A seq beyond the newest entry gives lo above hi and an empty listing.
    for (uint64_t i = lo; ring && total && i <= hi; ++i) {
        const SioTraceEntry& e = ring[i % SIO_TRACE_RING_SIZE];
        // A slot is shared by all numbers that are equal modulo the ring size, so an entry is
        // listed only if its stored number is the one asked for.
        if (e.seq != (uint32_t)i)
            continue;
        if (shown)
            debug_server_send_fmt(",");
        send_trace_entry(e);
        ++shown;
    }
    debug_server_send_fmt("],\"emitted\":%d}\n", shown);
}

void cmd_sio_irq_dump(int32_t id, const char* req)
{
    const int32_t count = clamp_i32(json_get_int(req, "count", 64), 1, (int32_t)SIO_IRQ_RING_SIZE);
    const int32_t src = json_get_int(req, "src", -1);
    const SioIrqEntry* ring = nullptr;
    uint32_t index = 0;
    const uint32_t total = sio_get_irq_ring(&ring, &index);
    const uint32_t held = total < SIO_IRQ_RING_SIZE ? total : SIO_IRQ_RING_SIZE;
    const uint32_t n = ring ? (held < (uint32_t)count ? held : (uint32_t)count) : 0;
    // The "shown" value is the number of entries examined, sent before the source filter runs. The
    // "emitted" value at the end is the number really listed.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"shown\":%u,\"src_filter\":%d,\"entries\":[", id, total,
                          n, src);
    int32_t emitted = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const SioIrqEntry& e = ring[(index - n + i) % SIO_IRQ_RING_SIZE];
        // The filter works inside the newest n entries and does not search further back, so count
        // 64 with src 1 can list far fewer than 64. A negative src turns it off.
        if (src >= 0 && e.src != (uint32_t)src)
            continue;
        if (emitted)
            debug_server_send_fmt(",");
        send_irq_entry(e);
        ++emitted;
    }
    debug_server_send_fmt("],\"emitted\":%d}\n", emitted);
}

// The ring is ordered by interrupt while the window is given in SIO bytes, so the window cannot be
// turned into a slot range. All held entries are compared by their byte_seq instead.
void cmd_sio_irq_window(int32_t id, const char* req)
{
    int32_t byte_seq;
    if (!read_byte_seq(id, req, &byte_seq))
        return;
    uint32_t lo, hi;
    byte_window(byte_seq, json_get_int(req, "before", 8), json_get_int(req, "after", 16), &lo, &hi);
    const int32_t src = json_get_int(req, "src", -1);
    const SioIrqEntry* ring = nullptr;
    uint32_t index = 0;
    const uint32_t total = sio_get_irq_ring(&ring, &index);
    const uint32_t avail = ring ? (total < SIO_IRQ_RING_SIZE ? total : SIO_IRQ_RING_SIZE) : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"available\":%u,\"byte_seq\":%d,\"src_filter\":%d,"
                          "\"entries\":[",
                          id, total, avail, byte_seq, src);
    int32_t emitted = 0;
    for (uint32_t i = 0; i < avail; ++i) {
        // Slots are found from the running total here: total - avail is the oldest held entry, so
        // matches come out oldest first.
        const SioIrqEntry& e = ring[(total - avail + i) % SIO_IRQ_RING_SIZE];
        if (e.byte_seq < lo || e.byte_seq > hi || (src >= 0 && e.src != (uint32_t)src))
            continue;
        // The comma depends on what has been sent, not on i, because entries before the first
        // match are skipped and must not leave a leading comma.
        if (emitted)
            debug_server_send_fmt(",");
        send_irq_entry(e);
        ++emitted;
    }
    debug_server_send_fmt("],\"emitted\":%d}\n", emitted);
}

void cmd_sio_ctrl_reg_trace(int32_t id, const char* req)
{
    const uint64_t avail = s_sio_ctrl_reg_trace_seq < kCtrlRegRing ? s_sio_ctrl_reg_trace_seq : kCtrlRegRing;
    // Unlike the byte and interrupt listings, a count of 0 is allowed here and returns just the
    // totals with an empty list.
    const uint64_t want = (uint64_t)clamp_i32(json_get_int(req, "count", 200), 0, (int32_t)kCtrlRegRing);
    const uint64_t n = want < avail ? want : avail;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
                          (unsigned long long)s_sio_ctrl_reg_trace_seq, (unsigned long long)avail);
    for (uint64_t i = 0; i < n; ++i) {
        if (i)
            debug_server_send_fmt(",");
        // Because n never exceeds the total, the subtraction cannot go below zero. The last n
        // entries are sent oldest first.
        send_ctrl_entry(s_sio_ctrl_reg_trace[(s_sio_ctrl_reg_trace_seq - n + i) % kCtrlRegRing]);
    }
    debug_server_send_fmt("]}\n");
}

void cmd_sio_ctrl_reg_window(int32_t id, const char* req)
{
    int32_t byte_seq;
    if (!read_byte_seq(id, req, &byte_seq))
        return;
    uint32_t lo, hi;
    byte_window(byte_seq, json_get_int(req, "before", 8), json_get_int(req, "after", 16), &lo, &hi);
    const uint64_t avail = s_sio_ctrl_reg_trace_seq < kCtrlRegRing ? s_sio_ctrl_reg_trace_seq : kCtrlRegRing;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"byte_seq\":%d,\"entries\":[", id,
                          (unsigned long long)s_sio_ctrl_reg_trace_seq, (unsigned long long)avail, byte_seq);
    int32_t emitted = 0;
    for (uint64_t i = 0; i < avail; ++i) {
        const SioCtrlRegTraceEntry& e = s_sio_ctrl_reg_trace[(s_sio_ctrl_reg_trace_seq - avail + i) % kCtrlRegRing];
        // Both ends of the byte window are inclusive, and skipped entries do not count towards
        // "emitted".
        if (e.byte_seq < lo || e.byte_seq > hi)
            continue;
        if (emitted)
            debug_server_send_fmt(",");
        send_ctrl_entry(e);
        ++emitted;
    }
    debug_server_send_fmt("],\"emitted\":%d}\n", emitted);
}

void cmd_sio_ctrl_reg_clear(int32_t id, const char*)
{
    // Only the total is reset. The old slots keep their contents, but with nothing counted as held
    // no listing reaches them, and numbering starts again at 0.
    s_sio_ctrl_reg_trace_seq = 0;
    reply_ok(id);
}

void cmd_imask_trace(int32_t id, const char* req)
{
    int32_t count = json_get_int(req, "count", 64);
    if (count < 1)
        count = 1;
    const int32_t only_b7c = json_get_int(req, "only_b7c", 0);
    int32_t index = 0, total = 0;
    const ImaskTraceEntry* ring = memory_get_imask_trace(&index, &total);
    const int32_t held = total < 4096 ? total : 4096;
    // The count has no upper clamp of its own; taking the smaller of it and the held entries
    // bounds it to 4096.
    const int32_t n = ring ? (count < held ? count : held) : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"bit7_sets\":%u,\"bit7_clears\":%u,\"total\":%d,\"count\":%d,"
                          "\"entries\":[",
                          id, memory_get_imask_bit7_set_count(), memory_get_imask_bit7_clear_count(), total, n);
    int32_t shown = 0;
    for (int32_t i = 0; i < n; ++i) {
        // These are signed values, and % of a negative number is negative in C++, so 4096 is added
        // first. Index 3 with n 10 starts at 3 - 10 + 4096 = 4089.
        const ImaskTraceEntry& e = ring[(index - n + i + 4096) % 4096];
        // Filtering comes after the choice of the newest n, and the header's "count" is already
        // sent. With only_b7c set the list can be shorter than that count, and this reply has no
        // "emitted" field to tell.
        if (only_b7c && !e.b7c)
            continue;
        debug_server_send_fmt("%s{\"old\":\"0x%03X\",\"new\":\"0x%03X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"w\":%u,"
                              "\"b7s\":%u,\"b7c\":%u,\"exc\":%u}",
                              shown ? "," : "", e.old, e.new_, e.func, e.pc, e.w, e.b7s, e.b7c, e.exc);
        ++shown;
    }
    debug_server_send_fmt("]}\n");
}
