/* Debug commands over the memory cards (images, protocol transactions, read
 * summary, data-write watch, hand-off events) and the guest kernel's event
 * control blocks. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/memcard.h"
#include "devices/sio.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "host/host_frame.h"
#include "machine/memory.h"
#include "platform/memory.h"

namespace {

// Answers debug requests about the memory cards and the guest kernel's event control blocks, each
// handler turning an id and a request string into one JSON reply. Some replies are built in
// memory, sent whole and freed; others are streamed piece by piece, so their error checks come
// before the first piece goes out. Card records stay in rings owned by the SIO and card code; the
// handlers fetch a pointer with a position, take the newest records and list them oldest first.
// The snapshot ring belongs to this code and needs debug_server_card_services_init before the walk
// commands can answer.
constexpr uint32_t kCardBytes = 131072;
constexpr uint32_t kEvcbRing = 4096;
// Sizes the entries array, so any loop that fills or prints entries must stay below it whatever
// count guest memory reports.
constexpr uint32_t kEvcbMax = 32;

// One view of the event control block table with the registers and kernel words around it. A block
// is 28 bytes, hence seven words per row, but only the first five are filled and sent. A nonzero
// tag prints as "exit", zero as "entry".
struct EvcbSnapshot {
    uint64_t seq;
    uint64_t fn_entry_seq;
    uint32_t tag, evcb_base, evcb_total_bytes, entry_count;
    uint32_t a0, a1, v0, counter_7514, flag_755A, flag_75C0, frame;
    uint32_t entries[kEvcbMax][7];
};

/* The snapshot ring exists from the server's start; nothing in this system
 * takes snapshots into it, so it stays empty. */
EvcbSnapshot* s_evcb_ring = nullptr;
// Treated as a running total rather than a slot number: cmd_evcb_walk_dump reduces it modulo
// kEvcbRing to find a slot.
uint64_t s_evcb_ring_seq = 0;
uint64_t s_evcb_ring_entry_count = 0;
uint64_t s_evcb_ring_exit_count = 0;
uint64_t s_evcb_unwound_count = 0;
int32_t s_evcb_pending_active = 0;

// Builds a little-endian word from four byte reads, so the address needs no alignment. Bytes 78 56
// 34 12 in memory give 0x12345678.
uint32_t read_word_bytes(uint32_t addr)
{
    return (psx_read_byte(addr) & 0xFFu) | (psx_read_byte(addr + 1) & 0xFFu) << 8 |
           (psx_read_byte(addr + 2) & 0xFFu) << 16 | (psx_read_byte(addr + 3) & 0xFFu) << 24;
}

// Streams one transaction as a JSON object. The caller places the comma between objects, and live
// only sets the flag that tells an open transaction from a closed one.
void send_txn(const SioCardTxn& t, bool live)
{
    debug_server_send_fmt("{\"txn_seq\":%u,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":\"0x%04X\",\"bytes\":%u,\"acks\":%u,"
                          "\"start_byte_seq\":%u,\"end_byte_seq\":%u,\"start_func\":\"0x%08X\",\"end_func\":\"0x%08X\","
                          "\"end_reason\":\"%s\",\"terminal_state\":%u,\"live\":%s,",
                          t.txn_seq, t.slot, t.cmd, t.sector, t.bytes, t.acks, t.start_byte_seq, t.end_byte_seq,
                          t.start_func, t.end_func, sio_txn_reason_name(t.end_reason), t.terminal_state,
                          live ? "true" : "false");
    // Caps the listed bytes at 256 per direction. The "bytes" field above still carries the full
    // count, so a transaction of 300 bytes reports 300 and lists 256.
    const uint32_t n = t.bytes < 256 ? t.bytes : 256;
    for (int dir = 0; dir < 2; ++dir) {
        const uint8_t* b = dir ? t.rx : t.tx;
        // The header already ends in a comma, so the tx array starts without one and only rx
        // brings its own.
        debug_server_send_fmt(dir ? ",\"rx\":[" : "\"tx\":[");
        for (uint32_t i = 0; i < n; ++i) {
            if (i)
                debug_server_send_fmt(",");
            debug_server_send_fmt("\"0x%02X\"", b[i]);
        }
        debug_server_send_fmt("]");
    }
    debug_server_send_fmt("}");
}

// Shared by the live snapshot and the ring dump, so both give a snapshot the same JSON shape. It
// ends without a newline because the callers still have to close their own reply.
void send_evcb(const EvcbSnapshot& s)
{
    debug_server_send_fmt("{\"seq\":%llu,\"fn_entry_seq\":%llu,\"tag\":\"%s\",\"evcb_base\":\"0x%08X\","
                          "\"evcb_total_bytes\":%u,\"entry_count\":%u,\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                          "\"v0\":\"0x%08X\",\"counter_7514\":%u,\"flag_755A\":\"0x%08X\",\"flag_75C0\":\"0x%08X\","
                          "\"frame\":%u,\"entries\":[",
                          (unsigned long long)s.seq, (unsigned long long)s.fn_entry_seq, s.tag ? "exit" : "entry",
                          s.evcb_base, s.evcb_total_bytes, s.entry_count, s.a0, s.a1, s.v0, s.counter_7514, s.flag_755A,
                          s.flag_75C0, s.frame);
    // The second bound keeps the loop inside the array even if entry_count were larger than the
    // rows it holds.
    for (uint32_t i = 0; i < s.entry_count && i < kEvcbMax; ++i)
        debug_server_send_fmt("%s{\"i\":%u,\"class\":\"0x%08X\",\"status\":\"0x%08X\",\"spec\":\"0x%08X\","
                              "\"mode\":\"0x%08X\",\"fhandler\":\"0x%08X\"}",
                              i ? "," : "", i, s.entries[i][0], s.entries[i][1], s.entries[i][2], s.entries[i][3],
                              s.entries[i][4]);
    debug_server_send_fmt("]}");
}

}  // namespace

void debug_server_card_services_init(void)
{
    // The ring is mapped once and kept; a later call clears the same memory instead of mapping it
    // again. The counters are zeroed on both paths, so they agree with the empty ring.
    if (!s_evcb_ring)
        s_evcb_ring = static_cast<EvcbSnapshot*>(
            platform_ring_map("the card event-callback trace", (uint64_t)kEvcbRing * sizeof(EvcbSnapshot)));
    else
        platform_ring_zero(s_evcb_ring, (uint64_t)kEvcbRing * sizeof(EvcbSnapshot));
    s_evcb_ring_seq = s_evcb_ring_entry_count = s_evcb_ring_exit_count = s_evcb_unwound_count = 0;
    s_evcb_pending_active = 0;
}

// Reports both card slots in one object, keyed slot0 and slot1.
void cmd_mc_status(int32_t id, const char*)
{
    Text t;
    text_add(&t, "{\"id\":%d,\"ok\":true", id);
    for (uint32_t port = 0; port < 2; ++port) {
        const char* path = nullptr;
        uint8_t magic[2] = {0, 0};
        int32_t present = 0, dirty = 0;
        memcard_debug_info(port, &path, magic, &present, &dirty);
        char esc[1024];
        json_escape_string(esc, path);
        char m[3];
        // Bytes outside printable ASCII, and the quote and backslash that would break the JSON
        // string, become '?'. Bytes 4D 00 show as "M?", while magic_hex keeps the exact value
        // 4D00.
        for (int i = 0; i < 2; ++i)
            m[i] = (magic[i] >= 32 && magic[i] <= 126 && magic[i] != '"' && magic[i] != '\\') ? (char)magic[i] : '?';
        m[2] = '\0';
        text_add(&t,
                 ",\"slot%u\":{\"present\":%s,\"dirty\":%s,\"path\":\"%s\",\"magic\":\"%s\",\"magic_hex\":\"%02X%02X\"}",
                 port, present ? "true" : "false", dirty ? "true" : "false", esc, m, magic[0], magic[1]);
    }
    text_add(&t, "}");
    text_finish(&t, id, "alloc failed");
}

// Returns a range of a card image as lowercase hex. The arguments are checked first, then the
// bytes are read into one buffer and expanded into a second, and each exit after an allocation
// frees what it holds.
void cmd_card_buffer_dump(int32_t id, const char* req)
{
    const int32_t slot = json_get_int(req, "slot", 0);
    const int32_t offset = json_get_int(req, "offset", 0);
    int32_t len = json_get_int(req, "len", 256);
    if (slot != 0 && slot != 1) {
        reply_error(id, "bad slot");
        return;
    }
    // An offset equal to the card size passes this test, but leaves a length of zero and ends in
    // the read error below.
    if (offset < 0 || offset > (int32_t)kCardBytes) {
        reply_error(id, "bad offset");
        return;
    }
    if (len <= 0) {
        reply_error(id, "bad len");
        return;
    }
    if (len > (int32_t)kCardBytes)
        len = (int32_t)kCardBytes;
    // Compares with the space left rather than adding offset and len, which could overflow for a
    // huge len. Offset 131000 with len 256 is cut to 72.
    if (len > (int32_t)kCardBytes - offset)
        len = (int32_t)kCardBytes - offset;
    // Asks for at least one byte, since malloc(0) may return null and would then look like an
    // allocation failure.
    uint8_t* bytes = static_cast<uint8_t*>(std::malloc(len > 0 ? (size_t)len : 1));
    if (!bytes) {
        reply_error(id, "alloc failed");
        return;
    }
    const uint32_t got = len > 0 ? memcard_debug_read_buffer((uint32_t)slot, (uint32_t)offset, (uint32_t)len, bytes) : 0;
    if (!got) {
        std::free(bytes);
        reply_error(id, "slot empty or read failed");
        return;
    }
    // Two digits per byte, plus 256 bytes that cover the JSON header and the closing characters.
    // The size follows got, the number of bytes really read, which is also the "len" reported.
    const size_t cap = (size_t)got * 2 + 256;
    char* out = static_cast<char*>(std::malloc(cap));
    if (!out) {
        std::free(bytes);
        reply_error(id, "alloc failed");
        return;
    }
    size_t pos = (size_t)std::snprintf(out, cap, "{\"id\":%d,\"ok\":true,\"slot\":%d,\"offset\":%d,\"len\":%u,\"hex\":\"",
                                       id, slot, offset, got);
    static const char kHex[] = "0123456789abcdef";
    for (uint32_t i = 0; i < got; ++i) {
        out[pos++] = kHex[bytes[i] >> 4];
        out[pos++] = kHex[bytes[i] & 15];
    }
    // Copies three bytes so that the string terminator goes along with the closing quote and
    // brace.
    std::memcpy(out + pos, "\"}", 3);
    std::free(bytes);
    debug_server_send_line(out);
    std::free(out);
}

void cmd_card_trace_dump(int32_t id, const char* req)
{
    const int32_t count = clamp_i32(json_get_int(req, "count", 200), 0, 65536);
    char tmp[64];
    // Only the presence of either bound counts here; the text stored in tmp is not parsed.
    const bool filtered = json_get_str(req, "addr_lo", tmp, (int32_t)sizeof tmp) ||
                          json_get_str(req, "addr_hi", tmp, (int32_t)sizeof tmp);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"count\":%d,\"filtered\":%d,\"entries\":[]}", id, count,
                          filtered ? 1 : 0);
}

// Lists the newest closed transactions and then the one still open, if there is one. The slot
// filter runs after the newest "count" records are chosen, so "emitted" can be lower than "count",
// or higher by one through the open transaction.
void cmd_card_txn_dump(int32_t id, const char* req)
{
    const int32_t count = clamp_i32(json_get_int(req, "count", 16), 1, 65536);
    const int32_t slot = json_get_int(req, "slot", -1);
    const SioCardTxn* ring = nullptr;
    uint32_t index = 0;
    int32_t open = 0;
    const uint32_t total = sio_get_card_txns(&ring, &index, &open);
    // The total keeps counting after old records are overwritten, so it is cut to what the ring
    // can hold and then to the requested count.
    uint32_t n = total < SIO_TXN_RING_SIZE ? total : SIO_TXN_RING_SIZE;
    if ((uint32_t)count < n)
        n = (uint32_t)count;
    if (!ring)
        n = 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total_closed\":%u,\"open\":%s,\"slot_filter\":%d,\"count\":%u,"
                          "\"entries\":[",
                          id, total, open ? "true" : "false", slot, n);
    int32_t emitted = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // Index is taken as one past the newest record. With index 10 and n 4 the loop visits
        // slots 6, 7, 8 and 9, oldest first.
        const SioCardTxn& t = ring[(index - n + i) % SIO_TXN_RING_SIZE];
        if (slot >= 0 && t.slot != (uint32_t)slot)
            continue;
        // Tests emitted and not i, because filtered records would otherwise leave a leading comma.
        if (emitted)
            debug_server_send_fmt(",");
        send_txn(t, false);
        ++emitted;
    }
    const SioCardTxn* live = sio_get_card_txn_live();
    if (live && (slot < 0 || live->slot == (uint32_t)slot)) {
        if (emitted)
            debug_server_send_fmt(",");
        send_txn(*live, true);
        ++emitted;
    }
    debug_server_send_fmt("],\"emitted\":%d}\n", emitted);
}

void cmd_card_read_summary(int32_t id, const char*)
{
    const CardReadSummaryRecord* recs = nullptr;
    uint32_t n = card_read_summary_get(&recs);
    if (n > CARD_READ_SUMMARY_MAX)
        n = CARD_READ_SUMMARY_MAX;
    Text t;
    t.limit = 16384;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"count\":%u,\"cap\":%u,\"entries\":[", id, n, CARD_READ_SUMMARY_MAX);
    // Stops while 512 bytes of the 16384 limit are still free, enough for one more record and the
    // closing brackets. Running into the limit would mark the text as failed and replace the whole
    // reply with an error.
    for (uint32_t i = 0; recs && i < n && t.len <= 15871 && !t.failed; ++i) {
        const CardReadSummaryRecord& r = recs[i];
        char peek[33];
        // Each step writes two digits and a terminator that the next step overwrites; 16 bytes
        // need 32 digits and one terminator, hence peek[33].
        for (int k = 0; k < 16; ++k)
            std::snprintf(peek + k * 2, 3, "%02X", r.data_peek[k]);
        text_add(&t,
                 "%s{\"seq\":%llu,\"cyc\":%llu,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":%u,\"checksum\":\"0x%02X\","
                 "\"data_idx\":%u,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"dest_ram\":\"0x%08X\","
                 "\"data_peek\":\"%s\"}",
                 i ? "," : "", (unsigned long long)r.seq, (unsigned long long)r.cyc, r.slot, r.cmd, r.sector, r.checksum,
                 r.data_idx, r.current_func, r.last_store_pc, r.dest_ram, peek);
    }
    text_add(&t, "]}");
    text_finish(&t, id, "alloc failed");
}

void cmd_card_read_summary_reset(int32_t id, const char*)
{
    card_read_summary_reset();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}

// Lists the newest recorded data writes, oldest first. "count" is the number chosen, and the list
// can be shorter when the text limit ends it early.
void cmd_card_data_writes(int32_t id, const char* req)
{
    const int32_t count = clamp_i32(json_get_int(req, "count", 256), 1, (int32_t)CARD_DATA_WRITES_RING);
    const CardDataWriteRecord* ring = nullptr;
    uint64_t seq = 0;
    uint32_t head = 0;
    const uint64_t avail = card_data_writes_get(&ring, &seq, &head);
    const uint32_t n = ring ? (avail < (uint64_t)count ? (uint32_t)avail : (uint32_t)count) : 0;
    Text t;
    t.limit = 65536;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total_seq\":%llu,\"avail\":%llu,\"count\":%u,\"entries\":[", id,
             (unsigned long long)seq, (unsigned long long)avail, n);
    // Keeps 512 bytes of the limit in reserve, as in the read summary. Because records go oldest
    // first, an early stop leaves out the newest ones.
    for (uint32_t i = 0; i < n && t.len < 65024 && !t.failed; ++i) {
        // Adding the ring size before subtracting n avoids going below zero. With head 5 and n 8
        // the first slot is the ring size minus 3.
        const CardDataWriteRecord& r = ring[(head + CARD_DATA_WRITES_RING - n + i) % CARD_DATA_WRITES_RING];
        text_add(&t,
                 "%s{\"seq\":%llu,\"cyc\":%llu,\"addr\":\"0x%08X\",\"value\":\"0x%08X\",\"width\":%u,\"mc_state\":%u,"
                 "\"mc_idx\":%u,\"slot\":%u,\"store_pc\":\"0x%08X\",\"func\":\"0x%08X\"}",
                 i ? "," : "", (unsigned long long)r.seq, (unsigned long long)r.cyc, r.addr, r.value, r.width,
                 r.mc_state, r.mc_idx, r.slot, r.store_pc, r.func);
    }
    text_add(&t, "]}");
    text_finish(&t, id, "alloc failed");
}

void cmd_card_data_writes_reset(int32_t id, const char*)
{
    card_data_writes_reset();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}

void cmd_card_handoff(int32_t id, const char* req)
{
    uint32_t index = 0;
    uint64_t total = 0;
    const SioCardHandoff* ring = sio_get_card_handoff(&index, &total);
    const uint32_t cap = sio_card_handoff_cap();
    int64_t n = json_get_int(req, "count", 64);
    if (n > (int64_t)cap)
        n = cap;
    if (n > (int64_t)total)
        n = (int64_t)total;
    // A negative count or a null ring gives an empty list. The loop then never runs, so the modulo
    // by cap is not reached either.
    if (n < 0 || !ring)
        n = 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%llu,\"count\":%d,\"entries\":[", id,
                          sio_card_handoff_armed(), (unsigned long long)total, (int)n);
    for (int64_t i = 0; i < n; ++i) {
        const SioCardHandoff& e = ring[(index + cap - (uint32_t)n + (uint32_t)i) % cap];
        debug_server_send_fmt("%s{\"kind\":\"%s\",\"byte\":\"0x%02X\",\"imask\":\"0x%03X\",\"pc\":\"0x%08X\","
                              "\"func\":\"0x%08X\",\"a6c10\":\"0x%08X\",\"b4e30\":\"0x%08X\",\"b4e38\":\"0x%08X\","
                              "\"cyc\":%llu}",
                              i ? "," : "", sio_card_handoff_kind_name(e.kind), e.byte, e.imask, e.pc, e.func, e.a6c10,
                              e.b4e30, e.b4e38, (unsigned long long)e.cyc);
    }
    debug_server_send_fmt("]}\n");
}

// Reads the table straight from guest memory at the time of the request, without using the
// snapshot ring.
void cmd_evcb_snapshot(int32_t id, const char*)
{
    const CPUState* c = debug_cpu_ptr;
    if (!c) {
        reply_error(id, "no cpu ptr");
        return;
    }
    EvcbSnapshot s{};
    // All ones marks a snapshot that has no place in the ring's numbering.
    s.seq = ~0ull;
    s.fn_entry_seq = ~0ull;
    s.tag = 0;
    s.evcb_base = read_word_bytes(0x00000120u);
    s.evcb_total_bytes = read_word_bytes(0x00000124u);
    s.a0 = c->gpr[4];
    s.a1 = c->gpr[5];
    s.v0 = c->gpr[2];
    s.counter_7514 = read_word_bytes(0x00007514u);
    s.flag_755A = psx_read_byte(0x0000755Au) & 0xFFu;
    s.flag_75C0 = read_word_bytes(0x000075C0u);
    s.frame = (uint32_t)s_frame_count;
    // Caps the block count before it is used, since the size word is whatever the guest holds. A
    // size of 100 gives 3 whole blocks; 896 or more gives 32.
    s.entry_count = s.evcb_total_bytes >= 28u * kEvcbMax ? kEvcbMax : s.evcb_total_bytes / 28u;
    // Drops the segment bits to get an offset into 2 MiB of RAM: 0xA000E028 becomes 0xE028.
    const uint32_t base = s.evcb_base & 0x1FFFFFu;
    uint32_t read = 0;
    for (; read < s.entry_count; ++read) {
        const uint32_t at = base + 28u * read;
        // A block may end exactly at 0x200000, but one reaching past it ends the walk.
        if (at + 28u > 0x200000u)
            break;
        for (int w = 0; w < 5; ++w)
            s.entries[read][w] = read_word_bytes(at + 4u * (uint32_t)w);
    }
    // Lowered to the blocks actually read, so send_evcb does not print untouched zero rows after
    // an early stop.
    s.entry_count = read;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"snapshot\":", id);
    send_evcb(s);
    debug_server_send_fmt("}\n");
}

void cmd_evcb_walk_dump(int32_t id, const char* req)
{
    if (!s_evcb_ring) {
        reply_error(id, "evcb ring not allocated");
        return;
    }
    const uint64_t count = (uint64_t)clamp_i32(json_get_int(req, "count", 8), 1, (int32_t)kEvcbRing);
    // Bounded by the total as well, so the subtraction in the loop cannot go below zero.
    uint64_t shown = count < s_evcb_ring_seq ? count : s_evcb_ring_seq;
    if (shown > kEvcbRing)
        shown = kEvcbRing;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entry_count\":%llu,\"exit_count\":%llu,\"shown\":%llu,"
                          "\"snapshots\":[",
                          id, (unsigned long long)s_evcb_ring_seq, (unsigned long long)s_evcb_ring_entry_count,
                          (unsigned long long)s_evcb_ring_exit_count, (unsigned long long)shown);
    for (uint64_t i = 0; i < shown; ++i) {
        if (i)
            debug_server_send_fmt(",");
        // For a total of 5000 and 8 shown, snapshots 4992 to 4999 map to slots 896 to 903.
        send_evcb(s_evcb_ring[(s_evcb_ring_seq - shown + i) % kEvcbRing]);
    }
    debug_server_send_fmt("]}\n");
}

void cmd_evcb_walk_stats(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entry_count\":%llu,\"exit_count\":%llu,"
                          "\"unwound_count\":%llu,\"pending_active\":%d,\"ring_cap\":%u,\"max_entries\":%u}\n",
                          id, (unsigned long long)s_evcb_ring_seq, (unsigned long long)s_evcb_ring_entry_count,
                          (unsigned long long)s_evcb_ring_exit_count, (unsigned long long)s_evcb_unwound_count,
                          s_evcb_pending_active, kEvcbRing, kEvcbMax);
}
