/* Debug commands over the interrupt controller, the root counters, DMA, the
 * CD-ROM controller and the loaded BIOS image: state reports, ring dumps
 * and ring clears. */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/cdrom.h"
#include "devices/sio.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "gpu/gpu.h"
#include "machine/dma.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_bios_backend.h"
#include "machine/timers.h"

namespace {

/* Room per entry of the ring dumps: the longest entry each can print, so a
 * dump of "count" entries always fits them all. */
constexpr size_t kTraceEntry = 640;
// Covers the fixed text, the numbers and up to sixteen parameter bytes, each printed as a quoted
// hex value. A field added to the command entry has to be paid for here.
constexpr size_t kCommandEntry = 900;
// Up to 256 of these characters are the hex digits of the 128 sector bytes an entry may show.
constexpr size_t kSectorEntry = 760;
constexpr size_t kDmaEntry = 640;
// The largest of the entries, because it carries two word lists of up to sixteen words each on top
// of its fixed fields.
constexpr size_t kDmaCdEntry = 1480;

/* A reply built into one buffer of a fixed budget. An entry that does not
 * fit whole is taken back (out_keep), so the reply stays valid JSON; room
 * for the closing text is kept beyond the budget. */
constexpr size_t kCloseRoom = 64;

// Life cycle: out_open allocates, out_add and out_hex append, out_close writes the ending and
// out_send transmits and frees. pos never goes beyond cap, which is what leaves kCloseRoom bytes
// for the ending.
struct Out {
    char* buf;
    // The budget for ordinary text; the allocation is kCloseRoom bytes larger.
    size_t cap;
    size_t pos;
    // Set by the first append that does not fit and not reset until the next out_open. From then
    // on out_add and out_hex do nothing, so an entry made of several appends needs only one test
    // at its end.
    bool full;
};

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments from the third on against the format in the second.
void out_add(Out* o, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void out_add(Out* o, const char* fmt, ...)
{
    if (o->full)
        return;
    va_list ap;
    va_start(ap, fmt);
    // The limit includes the kept room, so text that ends exactly at cap still has space for its
    // terminator.
    const int n = std::vsnprintf(o->buf + o->pos, o->cap + kCloseRoom - o->pos, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text needs, even when it cut it short. With cap 100
    // and pos 90, a result of 10 is accepted and moves pos to 100, while 11 sets full and leaves
    // pos at 90. Characters already written past pos no longer count, and a later out_close or
    // out_keep overwrites them.
    if (n < 0 || o->pos + (size_t)n > o->cap) {
        o->full = true;
        return;
    }
    o->pos += (size_t)n;
}

/* 1 when the entry begun at mark fits; otherwise it is removed. */
bool out_keep(Out* o, size_t mark)
{
    // mark must be the pos from before the entry's leading comma, so that removing the entry takes
    // its comma along. full stays set after the removal, therefore callers leave their loop when
    // this returns false.
    if (!o->full)
        return true;
    o->pos = mark;
    o->buf[mark] = '\0';
    return false;
}

// On failure buf is null and nothing else may be done with the Out. On success the buffer holds an
// empty string and must end in out_send, which frees it.
bool out_open(Out* o, size_t cap)
{
    o->buf = static_cast<char*>(std::malloc(cap + kCloseRoom));
    o->cap = cap;
    o->pos = 0;
    o->full = false;
    if (o->buf)
        o->buf[0] = '\0';
    return o->buf != nullptr;
}

/* The closing text goes into the kept room. */
void out_close(Out* o, const char* fmt, int32_t value)
{
    // Ignores full on purpose of the format: a reply that ran out of budget still gets its ending,
    // written at pos over any cut-off text. The text must stay under kCloseRoom bytes. A format
    // without a conversion simply leaves value unused.
    std::snprintf(o->buf + o->pos, o->cap + kCloseRoom - o->pos, fmt, value);
}

// Ends the life of the buffer: o must not be used again unless it is opened anew.
void out_send(Out* o)
{
    debug_server_send_line(o->buf);
    std::free(o->buf);
}

/* Lower-case hex of n bytes, stopping when fewer than 3 bytes remain. */
void out_hex(Out* o, const uint8_t* p, size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    // Room is tested once for the whole run, so either all 2 * n digits are written or none are.
    // The terminator may land at index cap, which lies in the kept room.
    if (o->full || o->pos + 2 * n > o->cap) {
        o->full = true;
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        o->buf[o->pos++] = kHex[p[i] >> 4];
        o->buf[o->pos++] = kHex[p[i] & 15];
    }
    o->buf[o->pos] = '\0';
}

/* Opens a ring dump of cap bytes and writes its head; replies "oom" when
 * the buffer cannot be had. */
bool out_open_ring(Out* o, int32_t id, size_t cap, uint64_t total, uint64_t oldest)
{
    // After a failure the error reply has already been sent, so the caller only has to return. The
    // callers add 256 bytes to their entry budget, and the head written below is paid from that.
    if (!out_open(o, cap)) {
        reply_error(id, "oom");
        return false;
    }
    out_add(o, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id, (unsigned long long)total,
            (unsigned long long)oldest);
    return true;
}

/* Closes a ring dump with the count of entries it holds and sends it. */
void out_send_ring(Out* o, int32_t shown)
{
    out_close(o, "],\"emitted\":%d}", shown);
    out_send(o);
}

// Letter case matters: 'F' and 'f', 'S' and 's' are different events. The results are plain
// literals without quotes or backslashes, so they can go into JSON unescaped.
const char* cdrom_kind_name(uint8_t k)
{
    switch (k) {
    case 'A': return "xa_audio";
    case 'C': return "cmd";
    case 'D': return "dma";
    case 'F': return "fire_irq";
    case 'I': return "set_irq";
    case 'N': return "init";
    case 'O': return "overwrite";
    case 'R': return "read";
    case 'S': return "sector";
    case 'W': return "write";
    case 'X': return "xa_unsupported";
    case 'a': return "xa_skip";
    case 'f': return "irq_masked";
    case 's': return "sector_skip";
    default: return "unknown";
    }
}

const char* cmd_kind_name(uint8_t k) { return k == 'C' ? "exec" : k == 'Q' ? "queued" : "unknown"; }

const char* dma_kind_name(uint32_t k) { return k == 'S' ? "start" : k == 'W' ? "write" : k == 'C' ? "complete" : "unknown"; }

// Sequence numbers start at 0, and record s sits in slot s % cap. With total 10 and cap 4 the
// result is 6, so records 6 to 9 are still held; before the ring has filled, the result is 0.
uint64_t oldest_of(uint64_t total, uint64_t cap) { return total >= cap ? total - cap : 0; }

/* The first of the newest count entries still held. */
uint64_t newest_start(int32_t count, uint64_t total, uint64_t oldest)
{
    // Comparing first keeps the unsigned subtraction from wrapping. With count 256, total 1000 and
    // oldest 800 the difference is 744, which is no longer held, so 800 is returned. count must be
    // positive, which the callers ensure by clamping it.
    const uint64_t start = (uint64_t)count >= total ? 0 : total - (uint64_t)count;
    return start < oldest ? oldest : start;
}

// Both bounds are inclusive and a negative one means no bound. The sign is tested before the cast,
// so -1 is not taken for a huge frame number.
bool frame_in(uint32_t f, int32_t lo, int32_t hi)
{
    return (lo < 0 || f >= (uint32_t)lo) && (hi < 0 || f <= (uint32_t)hi);
}

}  // namespace

// The debug_put functions each return the position after their last character, so calls can be
// chained. They write no terminator and check no room; both are up to the caller.
char* debug_put_lit(char* p, const char* s)
{
    while (*s)
        *p++ = *s++;
    return p;
}

char* debug_put_u(char* p, uint64_t v)
{
    // Twenty digits are enough for the largest 64-bit value, 18446744073709551615. Digits come out
    // lowest first and are copied back in reverse; the do-while makes 0 print as one digit.
    char tmp[20];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *p++ = tmp[--n];
    return p;
}

char* debug_put_i(char* p, int64_t v)
{
    if (v < 0) {
        *p++ = '-';
        // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
        // counterpart does not fit the signed type.
        return debug_put_u(p, (uint64_t)0 - (uint64_t)v);
    }
    return debug_put_u(p, (uint64_t)v);
}

// Prints exactly digits characters, padding with zeros and dropping higher digits: 0x1F2 gives
// "F2" with 2 and "000001F2" with 8. digits must not exceed 8, or the shift would reach the width
// of v.
char* debug_put_hex(char* p, uint32_t v, int digits)
{
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i)
        *p++ = kHex[(v >> (4 * i)) & 15];
    return p;
}

void cmd_irq_state(int32_t id, const char*)
{
    // Register 12 of coprocessor 0 is the status register. Without an attached CPU it is reported
    // as 0, so IEc, IM2 and BEV then read 0 as well.
    const uint32_t sr = debug_cpu_ptr ? debug_cpu_ptr->cop0[12] : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pending\":\"0x%08X\","
                          "\"cop0_sr\":\"0x%08X\",\"IEc\":%u,\"IM2\":%u,\"BEV\":%u,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\"}",
                          id, i_stat, i_mask, i_stat & i_mask, sr, sr & 1u, (sr >> 10) & 1u, (sr >> 22) & 1u,
                          dma_get_dpcr(), dma_get_dicr());
}

// Reads the counters without resetting them, so a rate has to be worked out from the difference
// between two replies and the time between them.
void cmd_vblank_rate(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"cycle_paced_raise\":%llu,\"delivered\":%llu,\"pollhack_raise\":%llu,"
                          "\"doff_min\":%d,\"doff_max\":%d,\"doff_cnt\":%d}",
                          id, (unsigned long long)g_vblank_raise_count, (unsigned long long)g_vblank_deliver_count,
                          (unsigned long long)g_pollhack_vblank_count, g_doff_min_last, g_doff_max_last,
                          g_doff_cnt_last);
}

void cmd_cycles_to_next_event(int32_t id, const char*)
{
    // Beside the combined figure, each device is asked for its own distance under the same i_mask,
    // so the reply shows which source is nearest.
    const uint32_t next = cycles_to_next_event();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"cycles_to_next_event\":%u,"
                          "\"timers\":%u,\"cdrom\":%u,\"dma\":%u,\"sio\":%u}",
                          id, i_stat, i_mask, next, timers_cycles_to_irq(i_mask), cdrom_cycles_to_irq(i_mask),
                          dma_cycles_to_irq(i_mask), sio_cycles_to_irq(i_mask));
}

void cmd_timers_state(int32_t id, const char*)
{
    uint16_t counts[3], targets[3];
    uint32_t modes[3], toggles[3], fracs[3];
    // Fills all five arrays in one call, so every channel's line below comes from the same
    // snapshot. The mode is cut to 16 bits when printed, to suit its four hex digits.
    timers_get_snapshot(counts, modes, targets, toggles, fracs);
    Text t;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"timers\":[", id);
    for (int i = 0; i < 3; ++i)
        text_add(&t, "%s{\"ch\":%d,\"counter\":%u,\"mode\":\"0x%04X\",\"target\":%u,\"irq_line\":%u,\"frac\":%u}",
                 i ? "," : "", i, counts[i], modes[i] & 0xFFFFu, targets[i], toggles[i], fracs[i]);
    text_add(&t, "]}");
    text_finish(&t, id, "oom");
}

void cmd_cdrom_state(int32_t id, const char*)
{
    // Zeroed first, so a field the snapshot call leaves alone reads as 0 and not as stack content.
    // Some reply names differ from the fields: slot_pos is sent as sector_read_pos and
    // pending_due_in as the pending delay.
    CdromDebugSnapshot s{};
    cdrom_debug_snapshot(&s);
    Text t;
    text_add(&t,
             "{\"id\":%d,\"ok\":true,\"seq\":%llu,\"has_disc\":%d,\"index\":%u,\"stat\":\"0x%02X\",\"request\":\"0x%02X\","
             "\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\",\"param_count\":%d,"
             "\"response_read\":%d,\"response_count\":%d,\"sector_available\":%d,\"sector_read_pos\":%d,"
             "\"sector_size\":%d,\"reading\":%d,\"read_msf\":[%d,%d,%d],\"read_cmd\":\"0x%02X\",\"read_delay\":%d,",
             id, (unsigned long long)s.seq, s.has_disc, s.index_reg, s.stat_reg, s.request_reg, s.irq_enable,
             s.irq_flag, s.mode_reg, s.param_count, s.response_read, s.response_count, s.sector_available, s.slot_pos,
             s.slot_size, s.reading, s.read_min, s.read_sec, s.read_sect, s.read_cmd, s.read_delay);
    // Continues the same JSON object: the part above ends in a comma and this one begins with a
    // key, so neither can be moved or dropped alone.
    text_add(&t,
             "\"read_hold_cycles\":%llu,\"read_hold_events\":%llu,\"int1_pended\":%llu,\"int1_lost\":%llu,"
             "\"int1_pending_now\":%u,\"accel_consumer_waits\":%llu,\"accel_consumer_wait_cycles\":%llu,"
             "\"ring_starved\":%llu,\"ring_dropped\":%llu,\"filter_file\":%u,\"filter_channel\":%u,\"muted\":%u,"
             "\"seek_msf\":[%u,%u,%u],\"pending\":{\"cmd\":\"0x%02X\",\"active\":%d,\"delay\":%d,\"phase\":%d},"
             "\"last_sector\":{\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u},"
             "\"i_stat\":\"0x%08X\"}",
             (unsigned long long)s.read_hold_cycles, (unsigned long long)s.read_hold_events,
             (unsigned long long)s.int1_pended, (unsigned long long)s.int1_lost, s.pending_dataready,
             (unsigned long long)s.accel_consumer_waits, (unsigned long long)s.accel_consumer_wait_cycles,
             (unsigned long long)s.ring_starved, (unsigned long long)s.ring_dropped, s.filter_file, s.filter_channel,
             s.cd_muted, s.seek_min, s.seek_sec, s.seek_sect, s.pending_cmd, s.pending_active, s.pending_due_in,
             s.pending_phase, s.last_sector_lba, s.last_sector_size, s.last_sector_frame, s.last_sector_mode,
             s.last_sector_have_raw, s.i_stat);
    text_finish(&t, id, "oom");
}

void cmd_cdrom_sector_dump(int32_t id, const char* req)
{
    int32_t offset = json_get_int(req, "offset", 0);
    if (offset < 0)
        offset = 0;
    // At least one byte, so the allocation is never of size zero, and at most 2340. The offset has
    // only its lower end checked here and is passed on to the copy call.
    const int32_t len = clamp_i32(json_get_int(req, "len", 128), 1, 2340);
    uint8_t* copy = static_cast<uint8_t*>(std::malloc((size_t)len));
    if (!copy) {
        reply_error(id, "oom");
        return;
    }
    CdromLastSectorInfo info{};
    // The result is the number of bytes copied, which may be less than len; a negative one is
    // treated as nothing copied. The reply then still carries the sector details, with len 0 and
    // an empty hex string.
    int32_t got = cdrom_debug_copy_last_sector(offset, len, copy, &info);
    if (got < 0)
        got = 0;
    Out o;
    // Two digits per byte plus 512 for the head: 128 bytes give a budget of 768. From here there
    // are two buffers, so the failure path has to free the first one.
    if (!out_open(&o, (size_t)got * 2 + 512)) {
        std::free(copy);
        reply_error(id, "oom");
        return;
    }
    out_add(&o,
            "{\"id\":%d,\"ok\":true,\"current\":{\"available\":%u,\"read_pos\":%d,\"size\":%d},\"last\":{\"lba\":%d,"
            "\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u},\"offset\":%d,\"len\":%d,\"hex\":\"",
            id, info.sector_available, info.pos, info.size, info.last_sector_lba, info.last_sector_size,
            info.last_sector_frame, info.last_sector_mode, info.last_sector_have_raw, offset, got);
    out_hex(&o, copy, (size_t)got);
    out_close(&o, "\"}", 0);
    std::free(copy);
    out_send(&o);
}

void cmd_cdrom_sector_history(int32_t id, const char* req)
{
    const int32_t count = clamp_i32(json_get_int(req, "count", 64), 1, 8192);
    char lba_text[64];
    bool filter = false;
    int32_t lba = 0;
    if (json_get_str(req, "lba", lba_text, (int32_t)sizeof lba_text)) {
        const char* p = lba_text;
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
            p += 2;
        // The text is read as hexadecimal with or without the prefix, so "10" selects sector 16,
        // while the reply prints lba in decimal. Text without a hex digit yields 0 and still turns
        // the filter on.
        lba = (int32_t)std::strtoul(p, nullptr, 16);
        filter = true;
    }
    const CdromSectorRecord* ring = nullptr;
    const uint64_t total = cdrom_debug_get_sector_history(&ring);
    const uint64_t oldest = oldest_of(total, CDROM_HISTORY_RECORDS);
    Out o;
    // Sized for the entries asked for, not for those that exist: 64 entries take 64 * 760 + 256 =
    // 48896 bytes.
    const size_t cap = (size_t)count * kSectorEntry + 256;
    if (!out_open_ring(&o, id, cap, total, oldest))
        return;
    int32_t shown = 0;
    // Walks from the newest record back, with s one above the record looked at, so the unsigned
    // counter can stop at oldest even when that is 0: a total of 5 visits records 4 to 0. Records
    // that fail the filter do not count towards count, so the search may go through the whole
    // ring. A null ring gives an empty list.
    for (uint64_t s = total; ring && s > oldest && shown < count && o.pos < cap - kSectorEntry + 256; --s) {
        const CdromSectorRecord& e = ring[(s - 1) % CDROM_HISTORY_RECORDS];
        // A slot whose stored number differs from the expected one does not hold the wanted record
        // and is skipped.
        if (e.seq != s - 1 || (filter && e.lba != lba))
            continue;
        const size_t mark = o.pos;
        out_add(&o,
                "%s{\"seq\":%llu,\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u,"
                "\"raw_mode\":\"0x%02X\",\"xa_file\":%u,\"xa_channel\":%u,\"xa_submode\":\"0x%02X\","
                "\"xa_coding\":\"0x%02X\",\"data_delivered\":%u,\"xa_audio_delivered\":%u,\"skip_reason\":%u,"
                "\"bytes_len\":%u,\"hex\":\"",
                shown ? "," : "", (unsigned long long)e.seq, e.lba, e.size, e.frame, e.mode, e.have_raw, e.raw_mode,
                e.file, e.channel, e.submode, e.coding, e.data_delivered, e.xa_audio_delivered, e.skip_reason,
                e.bytes_len);
        // bytes_len is reported in full above, while at most 128 bytes are shown as hex.
        out_hex(&o, e.bytes, e.bytes_len < 128 ? e.bytes_len : 128);
        out_add(&o, "\"}");
        if (!out_keep(&o, mark))
            break;
        ++shown;
    }
    out_send_ring(&o, shown);
}

void cmd_cdrom_command_history(int32_t id, const char* req)
{
    const int32_t count = clamp_i32(json_get_int(req, "count", 128), 1, 8192);
    const int32_t lo = json_get_int(req, "frame_lo", -1), hi = json_get_int(req, "frame_hi", -1);
    const CdromCommandRecord* ring = nullptr;
    const uint64_t total = cdrom_debug_get_command_history(&ring);
    const uint64_t oldest = oldest_of(total, CDROM_HISTORY_RECORDS);
    Out o;
    const size_t cap = (size_t)count * kCommandEntry + 256;
    if (!out_open_ring(&o, id, cap, total, oldest))
        return;
    int32_t shown = 0;
    // Newest first, as in the sector dump: the frame range is applied during the walk, so count
    // limits the matching commands and not the records examined.
    for (uint64_t s = total; ring && s > oldest && shown < count && o.pos < cap - kCommandEntry + 256; --s) {
        const CdromCommandRecord& e = ring[(s - 1) % CDROM_HISTORY_RECORDS];
        if (e.seq != s - 1 || !frame_in(e.frame, lo, hi))
            continue;
        const size_t mark = o.pos;
        out_add(&o,
                "%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"kind\":\"%s\",\"cmd\":\"0x%02X\",\"param_count\":%u,"
                "\"params\":[",
                shown ? "," : "", (unsigned long long)e.seq, (unsigned long long)e.cycle, e.frame,
                cmd_kind_name(e.kind), e.cmd, e.param_count);
        // param_count is printed as stored, but the list stops at 16 parameters.
        for (int i = 0; i < e.param_count && i < 16; ++i)
            out_add(&o, "%s\"0x%02X\"", i ? "," : "", e.params[i]);
        out_add(&o,
                "],\"stat\":\"0x%02X\",\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\","
                "\"mode\":\"0x%02X\",\"seek_msf\":[%u,%u,%u],\"read_msf\":[%u,%u,%u],\"read_cmd\":\"0x%02X\","
                "\"reading\":%u,\"pending_cmd\":\"0x%02X\",\"pending\":%u,\"queued_cmd\":\"0x%02X\",\"queued\":%u,"
                "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"i_stat\":\"0x%08X\"}",
                e.stat_reg, e.request_reg, e.irq_enable, e.irq_flag, e.mode_reg, e.seek_min, e.seek_sec, e.seek_sect,
                e.read_min, e.read_sec, e.read_sect, e.read_cmd, e.reading, e.pending_cmd, e.pending_active,
                e.queued_cmd, e.queued_valid, e.func, e.pc, e.i_stat);
        if (!out_keep(&o, mark))
            break;
        ++shown;
    }
    out_send_ring(&o, shown);
}

void cmd_cdrom_trace_dump(int32_t id, const char* req)
{
    const int32_t count = clamp_i32(json_get_int(req, "count", 256), 1, 65536);
    const int32_t lo = json_get_int(req, "frame_lo", -1), hi = json_get_int(req, "frame_hi", -1);
    const CdromTraceRecord* ring = nullptr;
    const uint64_t total = cdrom_debug_get_trace(&ring);
    const uint64_t oldest = oldest_of(total, CDROM_TRACE_RECORDS);
    // The window is fixed before the frame filter runs. With count 256 only the newest 256 records
    // are examined, so a frame range outside them gives an empty list even if older matches are
    // still held. Entries are listed oldest first.
    const uint64_t start = newest_start(count, total, oldest);
    Out o;
    const size_t cap = (size_t)count * kTraceEntry + 256;
    if (!out_open_ring(&o, id, cap, total, oldest))
        return;
    int32_t shown = 0;
    for (uint64_t s = start; ring && s < total && o.pos < cap - kTraceEntry + 216; ++s) {
        const CdromTraceRecord& e = ring[s % CDROM_TRACE_RECORDS];
        if (e.seq != s || !frame_in(e.frame, lo, hi))
            continue;
        /* The dump's largest use lists the whole ring: entries are
         * written directly, each into room checked for the longest. */
        if (o.cap - o.pos < kTraceEntry)
            break;
        // p runs ahead of o.pos, which moves only once the entry is complete. None of the writes
        // below checks for room, so a new field must keep the longest entry within kTraceEntry.
        char* p = o.buf + o.pos;
        if (shown)
            *p++ = ',';
        p = debug_put_lit(p, "{\"seq\":");
        p = debug_put_u(p, e.seq);
        p = debug_put_lit(p, ",\"kind\":\"");
        p = debug_put_lit(p, cdrom_kind_name(e.kind));
        p = debug_put_lit(p, "\",\"addr\":\"0x");
        p = debug_put_hex(p, e.addr, 8);
        p = debug_put_lit(p, "\",\"val\":\"0x");
        p = debug_put_hex(p, e.val, 8);
        p = debug_put_lit(p, "\",\"w\":");
        p = debug_put_u(p, e.width);
        p = debug_put_lit(p, ",\"func\":\"0x");
        p = debug_put_hex(p, e.func, 8);
        p = debug_put_lit(p, "\",\"pc\":\"0x");
        p = debug_put_hex(p, e.pc, 8);
        p = debug_put_lit(p, "\",\"frame\":");
        p = debug_put_u(p, e.frame);
        p = debug_put_lit(p, ",\"i_stat\":\"0x");
        p = debug_put_hex(p, e.i_stat, 8);
        p = debug_put_lit(p, "\",\"index\":");
        p = debug_put_u(p, e.index_reg);
        p = debug_put_lit(p, ",\"stat\":\"0x");
        p = debug_put_hex(p, e.stat_reg, 2);
        p = debug_put_lit(p, "\",\"request\":\"0x");
        p = debug_put_hex(p, e.request_reg, 2);
        p = debug_put_lit(p, "\",\"irq_enable\":\"0x");
        p = debug_put_hex(p, e.irq_enable, 2);
        p = debug_put_lit(p, "\",\"irq_flag\":\"0x");
        p = debug_put_hex(p, e.irq_flag, 2);
        p = debug_put_lit(p, "\",\"mode\":\"0x");
        p = debug_put_hex(p, e.mode_reg, 2);
        p = debug_put_lit(p, "\",\"param\":");
        p = debug_put_u(p, e.param_count);
        p = debug_put_lit(p, ",\"resp_read\":");
        p = debug_put_u(p, e.response_read);
        p = debug_put_lit(p, ",\"resp_count\":");
        p = debug_put_u(p, e.response_count);
        p = debug_put_lit(p, ",\"sector_avail\":");
        p = debug_put_u(p, e.sector_available);
        p = debug_put_lit(p, ",\"sector_pos\":");
        // Positions, sizes and delays use the signed writer, so a negative value keeps its sign;
        // the unsigned one would print it as a huge number.
        p = debug_put_i(p, e.slot_pos);
        p = debug_put_lit(p, ",\"sector_size\":");
        p = debug_put_i(p, e.slot_size);
        p = debug_put_lit(p, ",\"pending_cmd\":\"0x");
        p = debug_put_hex(p, e.pending_cmd, 2);
        p = debug_put_lit(p, "\",\"pending\":");
        p = debug_put_u(p, e.pending_active);
        p = debug_put_lit(p, ",\"pending_delay\":");
        p = debug_put_i(p, e.pending_due_in);
        p = debug_put_lit(p, ",\"reading\":");
        p = debug_put_u(p, e.reading);
        p = debug_put_lit(p, ",\"read_cmd\":\"0x");
        p = debug_put_hex(p, e.read_cmd, 2);
        p = debug_put_lit(p, "\",\"read_delay\":");
        p = debug_put_i(p, e.read_delay);
        *p++ = '}';
        *p = '\0';
        o.pos = (size_t)(p - o.buf);
        ++shown;
    }
    out_send_ring(&o, shown);
}

void cmd_dma_state(int32_t id, const char*)
{
    DmaDebugState s{};
    dma_debug_get_state(&s);
    Out o;
    if (!out_open(&o, 2048)) {
        reply_error(id, "oom");
        return;
    }
    out_add(&o, "{\"id\":%d,\"ok\":true,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\",\"channels\":[", id, s.dpcr, s.dicr);
    // A channel is begun only while more than 192 bytes of the budget remain, which is more than
    // its longest entry needs.
    for (uint32_t c = 0; c < DMA_CHANNELS && o.pos < 1856; ++c)
        out_add(&o,
                "%s{\"ch\":%u,\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"active\":%u,"
                "\"remaining_words\":%u,\"cycles_accum\":%u}",
                c ? "," : "", c, s.ch[c].madr, s.ch[c].bcr, s.ch[c].chcr, s.ch[c].active, s.ch[c].remaining_words,
                s.ch[c].cycles_accum);
    out_close(&o, "]}", 0);
    out_send(&o);
}

void cmd_dma_trace_dump(int32_t id, const char* req)
{
    const int32_t count = clamp_i32(json_get_int(req, "count", 256), 1, 16384);
    DmaTraceEntry* ring = nullptr;
    const uint64_t total = dma_debug_get_trace(&ring);
    const uint64_t oldest = oldest_of(total, DMA_TRACE_SIZE);
    // There is no filter here, so the window is simply the newest count records, listed oldest
    // first.
    const uint64_t start = newest_start(count, total, oldest);
    Out o;
    const size_t cap = (size_t)count * kDmaEntry + 256;
    if (!out_open_ring(&o, id, cap, total, oldest))
        return;
    int32_t shown = 0;
    for (uint64_t s = start; ring && s < total && o.pos < cap - kDmaEntry + 256; ++s) {
        const DmaTraceEntry& e = ring[s % DMA_TRACE_SIZE];
        if (e.seq != s)
            continue;
        const size_t mark = o.pos;
        out_add(&o,
                "%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"ch\":%u,\"words\":%u,\"addr\":\"0x%08X\","
                "\"val\":\"0x%08X\",\"mask\":\"0x%08X\",\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\","
                "\"dpcr\":\"0x%08X\",\"dicr_before\":\"0x%08X\",\"dicr_after\":\"0x%08X\",\"i_stat_before\":\"0x%08X\","
                "\"i_stat_after\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                shown ? "," : "", (unsigned long long)e.seq, e.frame, dma_kind_name(e.kind), e.ch, e.words, e.addr,
                e.val, e.mask, e.madr, e.bcr, e.chcr, e.dpcr, e.dicr_before, e.dicr_after, e.i_stat_before,
                e.i_stat_after, e.func, e.pc);
        if (!out_keep(&o, mark))
            break;
        ++shown;
    }
    out_send_ring(&o, shown);
}

void cmd_dma_cdrom_history(int32_t id, const char* req)
{
    const int32_t count = clamp_i32(json_get_int(req, "count", 256), 1, 8192);
    const int32_t lo = json_get_int(req, "frame_lo", -1), hi = json_get_int(req, "frame_hi", -1);
    const int32_t newest = json_get_int(req, "newest", 0);
    CdromDmaHistoryEntry* ring = nullptr;
    const uint64_t total = dma_debug_get_cdrom_history(&ring);
    const uint64_t oldest = oldest_of(total, CDROM_DMA_HISTORY_SIZE);
    // By default the scan begins at the oldest record held and stops after count matches. With
    // newest set it begins count records before the end: total 1000, oldest 500 and count 100
    // start at 900. The frame range then sees only those last 100.
    uint64_t start = oldest;
    if (newest && total > (uint64_t)count && total - (uint64_t)count > oldest)
        start = total - (uint64_t)count;
    Out o;
    const size_t cap = (size_t)count * kDmaCdEntry + 256;
    if (!out_open_ring(&o, id, cap, total, oldest))
        return;
    int32_t shown = 0;
    for (uint64_t s = start; ring && s < total && shown < count && o.pos < cap - kDmaCdEntry + 256; ++s) {
        const CdromDmaHistoryEntry& e = ring[s % CDROM_DMA_HISTORY_SIZE];
        // The range is tested against the frame in which the transfer began; one that merely ended
        // inside the range is left out.
        if (e.seq != s || !frame_in(e.frame_start, lo, hi))
            continue;
        if (o.cap - o.pos < kDmaCdEntry)
            break;
        const size_t mark = o.pos;
        out_add(&o,
                "%s{\"seq\":%llu,\"frame_start\":%u,\"frame_end\":%u,\"start_addr\":\"0x%08X\","
                "\"final_addr\":\"0x%08X\",\"requested_words\":%u,\"moved_words\":%u,\"bcr\":\"0x%08X\","
                "\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_start\":\"0x%08X\",\"dicr_end\":\"0x%08X\","
                "\"i_stat_start\":\"0x%08X\",\"i_stat_end\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\","
                "\"lba\":%d,\"sector_size\":%d,\"sector_read_pos_start\":%d,\"sector_read_pos_end\":%d,"
                "\"mode\":\"0x%02X\",\"sector_available_start\":%u,\"sector_available_end\":%u,\"completed\":%u,"
                "\"first_words\":",
                shown ? "," : "", (unsigned long long)e.seq, e.frame_start, e.frame_end, e.start_addr, e.final_addr,
                e.requested_words, e.moved_words, e.bcr, e.chcr, e.dpcr, e.dicr_start, e.dicr_end, e.i_stat_start,
                e.i_stat_end, e.func, e.pc, e.lba, e.sector_size, e.sector_read_pos_start, e.sector_read_pos_end,
                e.mode, e.sector_available_start, e.sector_available_end, e.completed);
        // append_word_array is given the raw buffer and position and knows nothing of full, so the
        // room for a whole entry is checked before the entry is begun. At most 16 words go into
        // each list.
        append_word_array(o.buf, o.cap, &o.pos, e.first_words, e.first_count < 16 ? e.first_count : 16);
        out_add(&o, ",\"last_words\":");
        append_word_array(o.buf, o.cap, &o.pos, e.last_words, e.last_count < 16 ? e.last_count : 16);
        out_add(&o, "}");
        if (!out_keep(&o, mark))
            break;
        ++shown;
    }
    out_send_ring(&o, shown);
}

void cmd_bios_info(int32_t id, const char*)
{
    const PsxBiosImage& b = psx_bios_image;
    // These strings are placed between quotes in the reply and so need escaping first. The buffers
    // must hold the escaped form, which can be longer than the source.
    char image_id[1024], sha[1024];
    json_escape_string(image_id, b.image_id);
    json_escape_string(sha, b.sha256);
    // The sum of the BIOS now in memory is compared with the one recorded for the image; match is
    // 1 only when the two are equal.
    const uint32_t loaded = memory_get_bios_checksum();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"image_id\":\"%s\",\"sha256\":\"%s\",\"crc32\":\"%08X\",\"size\":%u,"
                          "\"bundled\":%d,\"kbless_ram_lo\":\"0x%X\",\"kbless_ram_hi\":\"0x%X\",\"kbless_rom_off\":\"0x%X\","
                          "\"shell_entry_phys\":\"0x%X\",\"deliver_event_ret\":\"0x%X\",\"image_wordsum\":\"%08X\","
                          "\"loaded_wordsum\":\"%08X\",\"match\":%d}\n",
                          id, image_id, sha, b.crc32, b.size, b.bundled, b.kbless_ram_lo, b.kbless_ram_hi,
                          b.kbless_rom_off, b.shell_entry_phys, b.deliver_event_ret, b.image_wordsum, loaded,
                          b.image_wordsum == loaded ? 1 : 0);
}

// Each ring has its own clear command, so emptying this one does not call for the others to be
// cleared. The reply is sent after the clear has returned, so a client can wait for it before
// starting a new capture.
void cmd_cdrom_sector_history_clear(int32_t id, const char*)
{
    cdrom_debug_clear_sector_history();
    reply_ok(id);
}

void cmd_cdrom_command_history_clear(int32_t id, const char*)
{
    cdrom_debug_clear_command_history();
    reply_ok(id);
}

void cmd_cdrom_trace_clear(int32_t id, const char*)
{
    cdrom_debug_clear_trace();
    reply_ok(id);
}

void cmd_dma_trace_clear(int32_t id, const char*)
{
    dma_debug_clear_trace();
    reply_ok(id);
}

void cmd_cdrom_timing_dump(int32_t id, const char* req)
{
    const int32_t tail = clamp_i32(json_get_int(req, "tail", 1024), 1, 4096);
    const int32_t lo = json_get_int(req, "lba_lo", -1), hi = json_get_int(req, "lba_hi", -1);
    const uint64_t total = cdrom_timing_total();
    // The window is the last tail records; the lba bounds then narrow it, so fewer than tail
    // entries may come back. With total 5000 and tail 1024 the scan starts at 3976.
    const uint64_t start = total > (uint64_t)tail ? total - (uint64_t)tail : 0;
    // This reply is sent piece by piece instead of being built in one buffer. Once the head is
    // out, the command can no longer turn into an error reply, so a record that cannot be read is
    // just skipped.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
    bool first = true;
    for (uint64_t s = start; s < total; ++s) {
        CdromTimingRecord r{};
        if (!cdrom_timing_record(s, &r))
            continue;
        if ((lo >= 0 && r.lba < lo) || (hi >= 0 && r.lba > hi))
            continue;
        // Bits 0 to 5 become data, dma, pended, lost, irq_armed and intc_seen. A value of 0x13,
        // for example, sets data, dma and irq_armed.
        const uint32_t f = r.flags;
        debug_server_send_fmt("%s{\"seq\":%llu,\"lba\":%d,\"frame\":%u,\"due\":%llu,\"buffer\":%llu,\"irq_arm\":%llu,"
                              "\"intc\":%llu,\"data\":%u,\"dma\":%u,\"pended\":%u,\"lost\":%u,\"irq_armed\":%u,"
                              "\"intc_seen\":%u}",
                              first ? "" : ",", (unsigned long long)r.seq, r.lba, r.frame,
                              (unsigned long long)r.scheduled, (unsigned long long)r.actual,
                              (unsigned long long)r.irq_armed, (unsigned long long)r.intc_exposed, f & 1u,
                              (f >> 1) & 1u, (f >> 2) & 1u, (f >> 3) & 1u, (f >> 4) & 1u, (f >> 5) & 1u);
        // Cleared only after an entry has been sent, so skipped records before the first one leave
        // no stray comma.
        first = false;
    }
    debug_server_send_fmt("]}\n");
}
