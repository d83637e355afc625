/* How guest control reached code that could not run natively (unknown
 * dispatches), the BIOS calls the guest made, what the BIOS emulation did,
 * the guest's TTY output, and the server's card-manager trace and dispatch
 * table. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/crash_trace.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "machine/bios_hle.h"
#include "machine/guest_tty.h"
#include "overlays/dirty_ram_interp.h"
#include "platform/memory.h"

/* Nothing fills these in this build; the commands answer over them as
 * they stand. */
/* Taken at the first record and kept for the process; readers look no
 * further than the counter, which stays 0 until then. */
static CardMgrTraceEntry* s_card_mgr_trace = nullptr;
// Total of records taken and the number of the next one. Record s is kept in slot s %
// CARD_MGR_TRACE_RING_SIZE until a later record takes the slot.
static uint64_t s_card_mgr_trace_seq = 0;
// Open-addressed set of addresses with linear probing. Zero marks a free slot, so address 0 cannot
// be stored. Entries are not removed one by one, which is what lets a search stop at the first
// free slot.
static uint32_t s_dispatch_unique[DISPATCH_UNIQUE_SIZE];

namespace {

// Reserved in full before a listing starts. The loops stop a fixed margin short of it, so the next
// entry and the closing brackets still fit.
constexpr size_t kListBuffer = 2u * 1024u * 1024u;
constexpr size_t kHleBuffer = 8u * 1024u * 1024u;
// The ring lengths are used to work out the oldest sequence number that can still be read, so they
// have to agree with the rings behind the getters.
constexpr uint32_t kUnknownRing = 65536u;
constexpr uint32_t kBiosCallRing = 65536u;
// The counts of unique slots are the bounds of the scans below; a smaller number would leave slots
// out of the listings.
constexpr uint32_t kBiosCallUnique = 2048u;
constexpr uint32_t kUnknownUnique = 1024u;
/* The longest card-manager entry: the room a listing keeps for the next. */
constexpr size_t kCardMgrEntryRoom = 960;

/* A text argument read in base 0; fallback when absent. */
bool base0_arg(const char* req, const char* key, uint32_t* out)
{
    char buf[32];
    // When the key is absent, out is left untouched, so callers set their default beforehand.
    if (!json_get_str(req, key, buf, sizeof buf))
        return false;
    *out = (uint32_t)std::strtoul(buf, nullptr, 0);
    // Base 0 takes the radix from the prefix: "0x10" is 16, "010" is 8 and "10" is 10. Text that
    // is not a number still returns true, with the value 0.
    return true;
}

// Appends a complete reply to a text the caller has reserved: up to 200 addresses, highest count
// first, found by repeated search for the largest one left.
void unknown_summary(int32_t id, Text* t)
{
    text_add(t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"summary\":[", id,
             (unsigned long long)crash_trace_unknown_seq_get(), (int)crash_trace_unknown_unique_count());
    /* Ranked over a copy: the table is counted again from the ring below. */
    static uint32_t phys[kUnknownUnique];
    // Both copies are static, which keeps 12 KB off the stack (1024 slots of 4 and of 8 bytes).
    static uint64_t hits[kUnknownUnique];
    // A slot with nothing to report is zeroed, or the values of an earlier call would still be
    // standing there.
    for (uint32_t i = 0; i < kUnknownUnique; ++i)
        if (!crash_trace_unknown_unique_slot(i, &phys[i], &hits[i]))
            phys[i] = 0, hits[i] = 0;
    // Each round lists the largest count left. Counts of 5, 9 and 9 come out as 9, 9, 5; the
    // comparison is strict, so between equals the lower slot goes first.
    for (int32_t k = 0; k < 200 && t->len <= kListBuffer - 128; ++k) {
        int32_t best = -1;
        for (uint32_t i = 0; i < kUnknownUnique; ++i)
            if (phys[i] != 0 && hits[i] > 0 && (best < 0 || hits[i] > hits[best]))
                best = (int32_t)i;
        if (best < 0)
            break;
        text_add(t, "%s{\"phys\":\"0x%08X\",\"count\":%llu}", k ? "," : "", phys[best],
                 (unsigned long long)hits[best]);
        // Takes the address out of the later rounds. This touches the copy, not the table.
        hits[best] = 0;
    }
    // Comes after the listing, so this reply shows the counts as they stood before the rebuild and
    // a later request sees the new ones.
    crash_trace_unknown_rebuild_unique();
    text_add(t, "]}");
}

}  // namespace

void debug_server_dispatch_traces_init(void)
{
    // The ring pointer is left as it is, so a mapping already made is used again instead of being
    // made twice.
    s_card_mgr_trace_seq = 0;
    std::memset(s_dispatch_unique, 0, sizeof s_dispatch_unique);
}

void debug_server_card_mgr_test_record(const CardMgrTraceEntry* e)
{
    if (!s_card_mgr_trace)
        s_card_mgr_trace = static_cast<CardMgrTraceEntry*>(platform_ring_map(
            "the card-manager trace", (uint64_t)CARD_MGR_TRACE_RING_SIZE * sizeof(CardMgrTraceEntry)));
    // Without a ring the record is lost and the counter stays put, so cmd_card_mgr_trace does not
    // go looking for it.
    if (!s_card_mgr_trace)
        return;
    CardMgrTraceEntry& slot = s_card_mgr_trace[s_card_mgr_trace_seq % CARD_MGR_TRACE_RING_SIZE];
    slot = *e;
    // Stamped after the copy, which brought in the caller's seq. The listing compares this stamp
    // with the number it expects in the slot.
    slot.seq = s_card_mgr_trace_seq++;
}

void debug_server_dispatch_test_add(uint32_t addr)
{
    // Dividing by 4 sends neighbouring word addresses to neighbouring slots instead of leaving
    // three unused between them. After a full round with no free slot the loop ends and the
    // address is not stored.
    for (uint32_t i = 0; i < DISPATCH_UNIQUE_SIZE; ++i) {
        uint32_t& slot = s_dispatch_unique[(addr / 4u + i) % DISPATCH_UNIQUE_SIZE];
        // Already present, so nothing is added. Address 0 also ends here, at the first free slot,
        // and leaves the table unchanged.
        if (slot == addr)
            return;
        if (slot == 0) {
            slot = addr;
            return;
        }
    }
}

void cmd_unknown_dispatch_log(int32_t id, const char* req)
{
    const int32_t tail = json_get_int(req, "tail", 0);
    Text t;
    if (!text_reserve(&t, kListBuffer)) {
        reply_error(id, "oom");
        return;
    }
    // Without a positive tail the reply is the ranked summary; otherwise it is the newest entries
    // in order.
    if (tail < 1) {
        unknown_summary(id, &t);
        text_finish(&t, id, "oom");
        return;
    }
    const uint64_t total = crash_trace_unknown_seq_get();
    const uint64_t retained = total < kUnknownRing ? total : kUnknownRing;
    // With total 70000 the ring holds 65536 entries, and a tail of 100 lists 69900 to 69999.
    const uint64_t n = (uint64_t)tail < retained ? (uint64_t)tail : retained;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"tail\":%d,\"entries\":[", id,
             (unsigned long long)total, (int)crash_trace_unknown_unique_count(), (int)n);
    // Stops when fewer than 256 bytes of the 2 MB are left. Entries run oldest first, so a very
    // long tail is cut at its newest end, and the tail in the head can then exceed the entries
    // listed.
    for (uint64_t s = total - n; s < total && t.len < 2096897u; ++s) {
        CrashUnknownDispatch e;
        crash_trace_unknown_get(&e, s);
        text_add(&t,
                 "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                 "\"a1\":\"0x%08X\",\"frame\":%u}",
                 s == total - n ? "" : ",", (unsigned long long)e.seq, e.addr, e.phys, e.ra, e.a0, e.a1, e.frame);
    }
    text_add(&t, "]}");
    text_finish(&t, id, "oom");
}

void cmd_bioscall_dump(int32_t id, const char* req)
{
    const int32_t tail = json_get_int(req, "tail", 0);
    // A negative index means no filter, as 0 is a value a call can have.
    const int32_t index = json_get_int(req, "index", -1);
    uint32_t table = 0;
    // Whether a table was given is kept apart from its value, so a request for table 0 still
    // filters.
    const bool by_table = base0_arg(req, "table", &table);
    Text t;
    if (!text_reserve(&t, kListBuffer)) {
        reply_error(id, "oom");
        return;
    }
    const uint64_t total = debug_server_bioscall_seq();
    // Two replies share the filters: counts for each distinct call when no tail is asked for,
    // single calls from the ring when one is.
    if (tail < 1) {
        text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"counts\":[", id, (unsigned long long)total,
                 (int)debug_server_bioscall_unique_count());
        bool first = true;
        for (uint32_t i = 0; i < kBiosCallUnique && t.len <= kListBuffer - 256; ++i) {
            DebugBiosCallSlot s;
            if (!debug_server_bioscall_unique_slot(i, &s) || s.count == 0)
                continue;
            if ((index >= 0 && s.index != (uint32_t)index) || (by_table && s.table != table))
                continue;
            text_add(&t, "%s{\"table\":\"0x%08X\",\"index\":%u,\"count\":%llu}", first ? "" : ",", s.table, s.index,
                     (unsigned long long)s.count);
            first = false;
        }
    } else {
        const uint64_t retained = total < kBiosCallRing ? total : kBiosCallRing;
        // The window is chosen before the filters apply. A tail of 100 with an index looks at the
        // last 100 calls and may list far fewer, while the reply's tail still says 100.
        const uint64_t n = (uint64_t)tail < retained ? (uint64_t)tail : retained;
        text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"tail\":%d,\"entries\":[", id, (unsigned long long)total,
                 (int)n);
        bool first = true;
        for (uint64_t s = total - n; s < total && t.len <= kListBuffer - 512; ++s) {
            DebugBiosCall e;
            // A call that cannot be read ends the list early; the brackets are still closed below,
            // so the reply stays well formed.
            if (!debug_server_bioscall_get(s, &e))
                break;
            if ((index >= 0 && e.index != (uint32_t)index) || (by_table && e.table != table))
                continue;
            text_add(&t,
                     "%s{\"seq\":%llu,\"table\":\"0x%08X\",\"index\":%u,\"func\":\"0x%08X\",\"a0\":\"0x%08X\","
                     "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"current_func\":"
                     "\"0x%08X\",\"in_exc\":%u,\"frame\":%u}",
                     first ? "" : ",", (unsigned long long)e.seq, e.table, e.index, e.function, e.a0, e.a1, e.a2,
                     e.a3, e.ra, e.current_func, (unsigned)e.in_exception, e.frame);
            first = false;
        }
    }
    text_add(&t, "]}");
    text_finish(&t, id, "oom");
}

void cmd_guest_tty_dump(int32_t id, const char* req)
{
    int32_t tail = json_get_int(req, "tail", 4096);
    // The upper limit is the size of the byte buffer below, which the snapshot fills.
    tail = tail < 0 ? 0 : (tail > 65536 ? 65536 : tail);
    static uint8_t bytes[65536];
    uint64_t total = 0;
    const uint64_t n = psx_guest_tty_snapshot(bytes, (uint64_t)tail, &total);
    char head[160];
    // The longest possible head is about 92 characters, so it is not cut and hn is its real
    // length, as the copy below relies on.
    const int hn = std::snprintf(head, sizeof head, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"tail\":%llu,\"hex\":\"",
                                 id, (unsigned long long)total, (unsigned long long)n);
    // Room for the head, two hex digits for each of 65536 bytes, and the closing quote, brace and
    // null.
    static char out[160 + 2 * 65536 + 4];
    std::memcpy(out, head, (size_t)hn);
    static const char kHex[] = "0123456789abcdef";
    char* p = out + hn;
    // Hex is used because guest output can hold any byte, including quotes and control codes that
    // would break a JSON string. The high half goes first: 0x4A becomes "4a".
    for (uint64_t i = 0; i < n; ++i) {
        *p++ = kHex[bytes[i] >> 4];
        *p++ = kHex[bytes[i] & 15];
    }
    // Three bytes: the quote, the brace and the terminating null that the send needs.
    std::memcpy(p, "\"}", 3);
    debug_server_send_line(out);
}

void cmd_hle_dump(int32_t id, const char* req)
{
    const int32_t tail = json_get_int(req, "tail", 0);
    const uint64_t total = psx_hle_ring_seq();
    // Without a positive tail the reply is the state of the BIOS emulation and the ring total,
    // with no entries.
    if (tail < 1) {
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"backend\":\"%s\",\"boot_skip\":%d,\"boot_turbo_active\":%d,"
                              "\"total\":%llu}",
                              id, psx_bios_hle_backend_name(), psx_bios_hle_boot_skip_enabled(),
                              psx_bios_hle_boot_turbo_active(), (unsigned long long)total);
        return;
    }
    const int32_t fn = json_get_int(req, "fn", -1);
    const int32_t route = json_get_int(req, "route", -1);
    const int32_t since = json_get_int(req, "since", -1);
    uint64_t start;
    // With since absent, tail picks the newest entries. With since given, the list starts there
    // and runs to the end, and the size of tail no longer matters beyond being at least 1.
    if (since < 0) {
        uint64_t n = total < (uint64_t)tail ? total : (uint64_t)tail;
        if (n > PSX_HLE_RING_SIZE)
            n = PSX_HLE_RING_SIZE;
        start = total - n;
    } else {
        start = (uint64_t)since;
        // A start that has already left the ring is moved up to the oldest entry kept. One past
        // total is left alone and gives an empty list, so a caller can poll with the last seq seen
        // plus one.
        if (start + PSX_HLE_RING_SIZE < total)
            start = total - PSX_HLE_RING_SIZE;
    }
    Text t;
    if (!text_reserve(&t, kHleBuffer)) {
        reply_error(id, "oom");
        return;
    }
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"start\":%llu,\"entries\":[", id, (unsigned long long)total,
             (unsigned long long)start);
    int32_t truncated = 0;
    bool first = true;
    for (uint64_t s = start; s < total; ++s) {
        const HleRingEntry* e = psx_hle_ring_entry(s);
        if (!e || (fn >= 0 && e->fn != (uint32_t)fn) || (route >= 0 && e->route != (uint32_t)route))
            continue;
        // Tested after the filters, so truncated is set only when a matching entry was really left
        // out.
        if (t.len > kHleBuffer - 512) {
            truncated = 1;
            break;
        }
        text_add(&t,
                 "%s{\"seq\":%llu,\"cycle\":%llu,\"cycle_last\":%llu,\"vec\":\"0x%X\",\"fn\":\"0x%02X\",\"a0\":"
                 "\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\","
                 "\"repeat\":%u,\"tcb\":\"0x%08X\",\"exc\":%u,\"route\":%u}",
                 first ? "" : ",", (unsigned long long)e->seq, (unsigned long long)e->cycle,
                 (unsigned long long)e->cycle_last, e->vec, e->fn, e->a0, e->a1, e->a2, e->a3, e->ra, e->v0, e->repeat,
                 e->tcb, (unsigned)e->exc, (unsigned)e->route);
        first = false;
    }
    text_add(&t, "],\"truncated\":%d}", truncated);
    text_finish(&t, id, "oom");
}

void cmd_dispatch_stats(int32_t id, const char*)
{
    // The miss figures are the unknown-dispatch counters, the same ones cmd_unknown_dispatch_log
    // reports as total and unique.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"static_hits\":%llu,\"miss_total\":%llu,\"miss_unique\":%d}", id,
                          (unsigned long long)g_dispatch_static_hits,
                          (unsigned long long)crash_trace_unknown_seq_get(),
                          (int)crash_trace_unknown_unique_count());
}

void cmd_dispatch_check(int32_t id, const char* req)
{
    uint32_t addr = 0;
    // The result is not needed: a missing argument leaves addr at 0, which is reported as not
    // found.
    base0_arg(req, "addr", &addr);
    bool found = false;
    // Must probe in the same order as debug_server_dispatch_test_add, or stored addresses would be
    // missed.
    for (uint32_t i = 0; i < DISPATCH_UNIQUE_SIZE; ++i) {
        const uint32_t slot = s_dispatch_unique[(addr / 4u + i) % DISPATCH_UNIQUE_SIZE];
        // An insert would have used this free slot, so the address cannot lie further on. The test
        // comes before the match, which keeps address 0 from being found in an empty slot.
        if (slot == 0)
            break;
        if (slot == addr) {
            found = true;
            break;
        }
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"found\":%s,\"total\":0}", id, addr,
                          found ? "true" : "false");
}

void cmd_dispatch_tail(int32_t id, const char*)
{
    // A fixed empty list, whatever the dispatch table holds.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[", id);
    debug_server_send_line("]}");
}

void cmd_card_mgr_trace(int32_t id, const char* req)
{
    int32_t count = json_get_int(req, "count", 256);
    // At least 1, unlike the probe trace, where a count of 0 is accepted.
    count = count < 1 ? 1 : (count > (int32_t)CARD_MGR_TRACE_RING_SIZE ? (int32_t)CARD_MGR_TRACE_RING_SIZE : count);
    const int32_t newest = json_get_int(req, "newest", 0);
    const int32_t before = json_get_int(req, "before", -1);
    const uint64_t counter = s_card_mgr_trace_seq;
    const uint64_t oldest = counter >= CARD_MGR_TRACE_RING_SIZE ? counter - CARD_MGR_TRACE_RING_SIZE : 0;
    // The end is exclusive. With 1000 records all retained, before 500 and count 256 select 244 to
    // 499; passing the lowest seq received as the next before pages backwards.
    uint64_t end = (before >= 0 && (uint64_t)before < counter) ? (uint64_t)before : counter;
    // A before older than anything kept gives an empty window; without this the unsigned
    // subtraction below would wrap.
    if (end < oldest)
        end = oldest;
    const uint64_t n = end - oldest < (uint64_t)count ? end - oldest : (uint64_t)count;
    const uint64_t first_seq = end - n > oldest ? end - n : oldest;
    Text t;
    // Sized for n entries of the longest length, plus 256 bytes for the head and the closing
    // brackets.
    const size_t cap = (size_t)n * kCardMgrEntryRoom + 256;
    if (!text_reserve(&t, cap)) {
        reply_error(id, "oom");
        return;
    }
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id,
             (unsigned long long)counter, (unsigned long long)oldest);
    bool first = true;
    for (uint64_t i = 0; i < n && cap - t.len > kCardMgrEntryRoom; ++i) {
        // The same window either way; newest just reverses the order, so 244 to 499 comes out from
        // 499 down.
        const uint64_t s = newest ? end - 1 - i : first_seq + i;
        const CardMgrTraceEntry& e = s_card_mgr_trace[s % CARD_MGR_TRACE_RING_SIZE];
        // A slot whose stamp is not the expected number holds some other record and is skipped.
        if (s < oldest || s >= counter || e.seq != s)
            continue;
        text_add(&t,
                 "%s{\"seq\":%llu,\"src\":%u,\"rep\":%u,\"frame\":%u,\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":"
                 "\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"v0\":\"0x%08X\","
                 "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"s9f20\":\"0x%08X\",\"s9f24\":\"0x%08X\",\"s9f28\":\"0x%08X\","
                 "\"s9f2c\":\"0x%08X\",\"s9f30\":\"0x%08X\",\"s9f34\":\"0x%08X\",\"s7258\":\"0x%08X\",\"s725c\":"
                 "\"0x%08X\",\"s7264\":\"0x%08X\",\"s74bc\":\"0x%08X\",\"s7500\":\"0x%08X\",\"s7504\":\"0x%08X\","
                 "\"s7508\":\"0x%08X\",\"s750c\":\"0x%08X\",\"s7510\":\"0x%08X\",\"s7514\":\"0x%08X\",\"s7518\":"
                 "\"0x%08X\",\"s751c\":\"0x%08X\",\"s7520\":\"0x%08X\",\"s7528\":\"0x%08X\",\"s752c\":\"0x%08X\","
                 "\"s7558\":\"0x%08X\",\"s7568\":\"0x%08X\",\"s756c\":\"0x%08X\"}",
                 first ? "" : ",", (unsigned long long)e.seq, (unsigned)e.src, e.rep, e.frame, e.func, e.pc, e.ra,
                 e.a0, e.a1, e.a2, e.a3, e.v0, e.t0, e.t1, e.s9f20, e.s9f24, e.s9f28, e.s9f2c, e.s9f30, e.s9f34,
                 e.s7258, e.s725c, e.s7264, e.s74bc, e.s7500, e.s7504, e.s7508, e.s750c, e.s7510, e.s7514, e.s7518,
                 e.s751c, e.s7520, e.s7528, e.s752c, e.s7558, e.s7568, e.s756c);
        first = false;
    }
    text_add(&t, "]}");
    text_finish(&t, id, "oom");
}

void cmd_card_mgr_clear(int32_t id, const char*)
{
    // Old entries stay in the ring but lie past the counter, and numbering starts again at 0.
    s_card_mgr_trace_seq = 0;
    reply_ok(id);
}
