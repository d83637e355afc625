/* Debug commands over the native overlay loader (status, candidates,
 * native-call ring, shadow comparison, interrupt check points, the block
 * list and probe, capture and rescan), the machine's event ring, and the
 * dump of dirty RAM regions to files. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "machine/checksum.h"
#include "machine/dirty_ram.h"
#include "machine/event_ring.h"
#include "machine/exceptions.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "overlays/overlay_capture.h"
#include "overlays/overlay_loader.h"
#include "platform/fs.h"

namespace {

// RAM splits into 512 pages of 4 KiB, and that count bounds the page loops below. At one bit a
// page, the dirty bits for all of RAM fill 16 words.
constexpr uint32_t kRamBytes = 2u * 1024u * 1024u;
constexpr uint32_t kPageBytes = 4096u;

// These buffers are shared by successive requests. Their commands clear the first byte before the
// loader fills the buffer and force the last byte to zero afterwards, so an untouched buffer reads
// as empty and send_wrapped turns it into null.
char s_candidates_buf[65536];
char s_shadow_buf[262144];
char s_shadow_detail_buf[8192];
char* s_native_ring_buf = nullptr; /* 2 MiB, allocated on first use */

// Page 152 (address 0x98000) is bit 24 of word 4. The page is not checked here: callers must keep
// it below 512.
bool page_dirty(uint32_t page) { return (dirty_ram_bitmap[page / 32u] >> (page % 32u)) & 1u; }

/* Copies text with backslashes doubled (and quotes escaped when asked)
 * into out, at most max characters. */
void escape_into(char* out, size_t max, const char* text, bool quotes)
{
    size_t o = 0;
    for (const char* p = text ? text : ""; *p; ++p) {
        const bool esc = *p == '\\' || (quotes && *p == '"');
        // An escaped character counts as two and is dropped whole when only one place is left,
        // since a lone trailing backslash would escape the closing quote of the JSON string. The
        // terminator comes after the limit, so out needs max + 1 bytes.
        if (o + (esc ? 2u : 1u) > max)
            break;
        if (esc)
            out[o++] = '\\';
        out[o++] = *p;
    }
    out[o] = '\0';
}

/* The same escape of a whole text (a folder of any length). */
std::string json_escaped(const char* text)
{
    std::string out;
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '\\' || *p == '"')
            out += '\\';
        out += *p;
    }
    return out;
}

// The text goes into the reply as raw JSON, without quotes or escaping, so it must already be a
// complete JSON value. An empty text becomes null, which keeps the reply parseable.
void send_wrapped(int32_t id, const char* key, const char* text)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"%s\":%s}\n", id, key, text[0] ? text : "null");
}

}  // namespace

// Joins neighbouring dirty pages into regions, from first_page to the end of RAM, and writes each
// region to the folder. The regions are appended to out as comma-separated objects without the
// surrounding brackets, which the caller supplies; the return value is their number. The dirty
// bits are only read, not cleared.
int32_t debug_server_dump_dirty_regions(uint32_t first_page, const char* folder, Text* out)
{
    const uint8_t* ram = memory_get_ram_ptr();
    int32_t regions = 0;
    uint32_t page = first_page;
    while (page < kRamBytes / kPageBytes) {
        if (!page_dirty(page)) {
            ++page;
            continue;
        }
        const uint32_t start = page;
        // The bound is tested first because page 512 lies outside RAM and has no bit. Pages 152
        // and 153 dirty with 154 clean give start 152 and page 154, hence offset 0x98000 and size
        // 8192.
        while (page < kRamBytes / kPageBytes && page_dirty(page))
            ++page;
        const uint32_t offset = start * kPageBytes, size = (page - start) * kPageBytes;
        // The checksum is also the file name, so regions with equal contents share one file.
        // Without a RAM pointer the region is still listed, with checksum 0 and no file written.
        const uint32_t crc = ram ? crc32_compute(ram + offset, size) : 0;
        char name[16];
        std::snprintf(name, sizeof name, "%08X.bin", crc);
        // Joined whole: the folder is the request's, inside a program folder
        // of any length.
        if (ram)
            (void)platform_write_file_atomic((std::string(folder) + "/" + name).c_str(), ram + offset, size);
        text_add(out, "%s{\"addr\":\"0x%08X\",\"size\":%u,\"crc32\":\"0x%08X\",\"file\":\"%s\"}", regions ? "," : "",
                 offset, size, crc, name);
        ++regions;
    }
    return regions;
}

void cmd_overlay_dump(int32_t id, const char* req)
{
    char lo_text[32];
    uint32_t lo = 0x98000;
    // Base 0 takes hex with 0x, octal with a leading 0 and decimal otherwise. Text without a
    // number gives 0, which starts the dump at page 0.
    if (json_get_str(req, "lo", lo_text, sizeof lo_text))
        lo = (uint32_t)std::strtoul(lo_text, nullptr, 0);
    std::string dir;
    if (!json_get_text(req, "dir", dir))
        dir = "overlays";
    /* The folder comes from a client: only a bare name inside the
     * diagnostics folder, made with mkdir(2), never through a shell. */
    std::string folder;
    if (!debug_server_request_path(dir.c_str(), folder)) {
        reply_error(id, "dir must be a folder name inside the diagnostics folder");
        return;
    }
    // Rounds down to the page that holds lo: 0x98800 still starts at page 152. From 0x200000 up
    // there is no page to visit and the list stays empty.
    const uint32_t first = lo / kPageBytes;
    Text t;
    t.limit = 65536;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"regions\":[", id);
    bool any = false;
    // Looks ahead for one dirty page, so that the folder exists before the dump writes into it but
    // is not made when there is nothing to write.
    for (uint32_t p = first; p < kRamBytes / kPageBytes && !any; ++p)
        any = page_dirty(p);
    if (any)
        platform_make_dirs(folder.c_str());
    debug_server_dump_dirty_regions(first, folder.c_str(), &t);
    text_add(&t, "]}\n");
    text_finish(&t, id, "oom");
}

void cmd_overlay_loader_status(int32_t id, const char*)
{
    int32_t active = 0, registered = 0, checked_n = 0, count = 0, file_found = 0;
    char game_id[64] = "";
    uint32_t checked[8] = {}, last_crc = 0;
    overlay_loader_get_status(&active, &registered, &checked_n, nullptr, 0, game_id, sizeof game_id, checked, 8,
                              &count, &last_crc, &file_found);
    char id_esc[128], msg_esc[511];
    /* Quotes too: a folder name holding one must not end the text early. */
    const std::string dir_esc = json_escaped(overlay_loader_cache_dir());
    escape_into(id_esc, 126, game_id, true);
    escape_into(msg_esc, 510, overlay_loader_last_msg(), true);
    Text t;
    text_add(&t,
             "{\"id\":%d,\"ok\":true,\"active\":%d,\"registered\":%d,\"regions_checked\":%d,\"last_crc\":\"0x%08X\","
             "\"file_found\":%d,\"cache_dir\":\"%s\",\"game_id\":\"%s\",\"last_msg\":\"%s\"",
             id, active, registered, checked_n, last_crc, file_found, dir_esc.c_str(), id_esc, msg_esc);
    // checked_n only decides whether the list appears; count says how many entries to print,
    // capped at the array's eight.
    if (checked_n > 0) {
        text_add(&t, ",\"checked\":[");
        for (int32_t i = 0; i < count && i < 8; ++i)
            text_add(&t, "%s\"0x%08X\"", i ? "," : "", checked[i]);
        text_add(&t, "]");
    }
    uint32_t loads = 0, inval = 0, no_man = 0, lw_pc = 0, lw_addr = 0, lw_size = 0, loaded = 0, reval = 0;
    uint64_t native = 0, interp = 0, stale = 0;
    overlay_loader_get_counters(&loads, &inval, &no_man, &native, &interp, &stale, &lw_pc, &lw_addr, &lw_size, &loaded,
                                &reval);
    text_add(&t,
             ",\"regions\":%d,\"loads\":%u,\"invalidations\":%u,\"revalidations\":%u,\"unregistered_funcs\":%u,"
             "\"dispatch_native\":%llu,\"dispatch_interp_fallback\":%llu,\"stale_blocked\":%llu,"
             "\"last_write_pc\":\"0x%08X\",\"last_write_addr\":\"0x%08X\",\"last_write_size\":%u",
             (int)loaded, loads, inval, reval, no_man, (unsigned long long)native, (unsigned long long)interp,
             (unsigned long long)stale, lw_pc, lw_addr, lw_size);
    int32_t r_valid = 0, r_writes = 0, r_cands = 0, r_mods = 0;
    uint32_t r_crc = 0, r_att = 0, r_miss = 0, r_crc2 = 0;
    overlay_loader_get_reload_debug(&r_valid, &r_writes, &r_cands, &r_mods, &r_crc, &r_att, &r_miss, &r_crc2);
    // r_cands and r_mods are printed as hex under r0_fn_lo and r0_fn_hi, so read these values by
    // their reply keys rather than by the local names.
    text_add(&t,
             ",\"r0_valid\":%d,\"r0_writes_since_invalid\":%u,\"r0_fn_lo\":\"0x%08X\",\"r0_fn_hi\":\"0x%08X\","
             "\"r0_crc_live\":\"0x%08X\",\"reval_attempts\":%u,\"reval_crc_miss\":%u,\"last_reval_crc\":\"0x%08X\","
             "\"gen_fastpath\":%llu,\"range_links\":%d,\"range_index_overflow\":%d,\"lazy_manifests\":%d,"
             "\"lazy_manifest_overflow\":%d,\"candidate_overflow\":%llu,\"pair_aliases\":%llu",
             r_valid, (uint32_t)r_writes, (uint32_t)r_cands, (uint32_t)r_mods, r_crc, r_att, r_miss, r_crc2,
             (unsigned long long)overlay_loader_gen_fastpath(), overlay_loader_range_link_count(),
             overlay_loader_range_index_overflow(), overlay_loader_lazy_manifest_count(),
             overlay_loader_lazy_manifest_overflow(), (unsigned long long)overlay_loader_candidate_overflow(),
             (unsigned long long)overlay_loader_pair_aliases());
    uint64_t d[6] = {};
    // Counters and keys are matched by position alone, from d[0] for irq_need_defer to d[5] for
    // irq_skip_nested, so a new order here needs the same change in the format below.
    psx_interrupt_delivery_diag(&d[0], &d[1], &d[2], &d[3], &d[4], &d[5]);
    text_add(&t,
             ",\"irq_need_defer\":%llu,\"irq_need_delivery\":%llu,\"irq_skip_none\":%llu,\"irq_skip_sr\":%llu,"
             "\"irq_skip_cooldown\":%llu,\"irq_skip_nested\":%llu",
             (unsigned long long)d[0], (unsigned long long)d[1], (unsigned long long)d[2], (unsigned long long)d[3],
             (unsigned long long)d[4], (unsigned long long)d[5]);
    text_add(&t, ",\"image_warm_loaded\":%ld,\"image_warm_pending\":%ld}\n", (long)overlay_image_warm_loaded(),
             (long)overlay_image_warm_pending());
    text_finish(&t, id, "oom");
}

// Three dumps share one reply key: the general one when pc is absent, the one for pc when it is
// given, and the lazy one for pc when lazy is nonzero as well. A lazy flag without pc has no
// effect.
void cmd_overlay_candidates(int32_t id, const char* req)
{
    uint32_t pc = 0;
    const bool has_pc = debug_get_hex(req, "pc", &pc);
    const int32_t lazy = json_get_int(req, "lazy", 0);
    s_candidates_buf[0] = '\0';
    if (!has_pc)
        overlay_loader_dump_candidates(s_candidates_buf, sizeof s_candidates_buf);
    else if (!lazy)
        overlay_loader_dump_candidates_at(pc, s_candidates_buf, sizeof s_candidates_buf);
    else
        overlay_loader_dump_lazy_at(pc, s_candidates_buf, sizeof s_candidates_buf);
    s_candidates_buf[sizeof s_candidates_buf - 1] = '\0';
    send_wrapped(id, "candidates", s_candidates_buf);
}

void cmd_overlay_native_ring(int32_t id, const char*)
{
    constexpr int32_t kSize = 2 * 1024 * 1024;
    // Allocated by the first request and kept for later ones. A failed attempt leaves the pointer
    // null, so the next request tries again.
    if (!s_native_ring_buf)
        s_native_ring_buf = static_cast<char*>(std::malloc(kSize));
    if (!s_native_ring_buf) {
        reply_error(id, "alloc failed");
        return;
    }
    s_native_ring_buf[0] = '\0';
    overlay_loader_dump_native_ring(s_native_ring_buf, kSize);
    s_native_ring_buf[kSize - 1] = '\0';
    Text t;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"ring\":%s}", id, s_native_ring_buf[0] ? s_native_ring_buf : "null");
    text_finish(&t, id, "alloc failed");
}

void cmd_overlay_irq_suppress_on(int32_t id, const char*)
{
    overlay_loader_set_irq_suppress(1, 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":1}\n", id);
}

void cmd_overlay_irq_suppress_off(int32_t id, const char*)
{
    uint64_t suppressed = 0;
    // Read before the switch goes off, so the reported count does not depend on what the switch
    // does to the counter.
    overlay_loader_get_irq_suppress(nullptr, nullptr, &suppressed);
    overlay_loader_set_irq_suppress(0, 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":%llu}\n", id,
                          (unsigned long long)suppressed);
}

void cmd_overlay_irq_ratelimit(int32_t id, const char* req)
{
    int32_t n = json_get_int(req, "n", 1);
    // Raising n to at least 1 keeps a negative number from turning into a huge unsigned rate, and
    // leaves 0 to the plain on command.
    if (n < 1)
        n = 1;
    overlay_loader_set_irq_suppress(1, (uint32_t)n);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":%d}\n", id, n);
}

void cmd_overlay_native_event_granularity(int32_t id, const char* req)
{
    char mode[32];
    if (!json_get_str(req, "mode", mode, sizeof mode)) {
        reply_error(id, "missing mode (conservative|normal)");
        return;
    }
    // Any text other than conservative selects normal, even a misspelt one; the reply names the
    // mode now in force. A request without a mode leaves the flag as it was.
    g_event_step_conservative = std::strcmp(mode, "conservative") == 0 ? 1 : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"event_granularity\":\"%s\"}\n", id,
                          g_event_step_conservative ? "conservative" : "normal");
}

void cmd_event_ring_dump(int32_t id, const char* req)
{
    std::string path;
    if (!json_get_text(req, "path", path))
        path = "event_ring.json";
    /* A bare name in the diagnostics folder only. */
    std::string full;
    // Stays -1 for a refused name, which then ends in the same error as a failed dump. The full
    // path serves only as the check: the ring gets the bare name, so its folder has to be set
    // before the dump call.
    int32_t n = -1;
    if (debug_server_request_path(path.c_str(), full)) {
        event_ring_set_dump_dir(debug_server_file_dir());
        n = event_ring_dump_file(path.c_str());
    }
    if (n < 0) {
        reply_error(id, "event_ring file open failed");
        return;
    }
    char esc[1024];
    json_escape_string(esc, path.c_str());
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}\n", id, esc, n);
}

void cmd_event_ring_tail(int32_t id, const char* req)
{
    int32_t n = json_get_int(req, "n", 64);
    // With n held to 1 to 4000, the buffer allows 256 bytes an entry plus two more shares for the
    // header and the end: n = 64 gives 66 * 256 = 16896 bytes.
    n = n < 1 ? 1 : n > 4000 ? 4000 : n;
    const size_t size = ((size_t)n + 2) * 256;
    char* buf = static_cast<char*>(std::malloc(size));
    if (!buf) {
        reply_error(id, "alloc failed");
        return;
    }
    const int hn = std::snprintf(buf, size, "{\"id\":%d,\"ok\":true,\"ring\":", id);
    // Two bytes are held back from the dump for the closing brace and its terminator, which the
    // memcpy below copies together.
    int32_t len = event_ring_dump_json(buf + hn, (int32_t)(size - (size_t)hn - 2), n);
    if (len < 0)
        len = 0;
    std::memcpy(buf + hn + len, "}", 2);
    debug_server_send_line(buf);
    std::free(buf);
}

void cmd_event_ring_clear(int32_t id, const char*)
{
    event_ring_clear();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"cleared\":true}\n", id);
}

void cmd_overlay_diff_on(int32_t id, const char*)
{
    overlay_loader_set_diff_mode(1);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"diff_mode\":1}\n", id);
}

void cmd_overlay_diff_off(int32_t id, const char*)
{
    overlay_loader_set_diff_mode(0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"diff_mode\":0}\n", id);
}

void cmd_overlay_shadow_dump(int32_t id, const char*)
{
    s_shadow_buf[0] = '\0';
    overlay_loader_dump_shadow(s_shadow_buf, sizeof s_shadow_buf);
    s_shadow_buf[sizeof s_shadow_buf - 1] = '\0';
    send_wrapped(id, "shadow", s_shadow_buf);
}

void cmd_overlay_shadow_detail(int32_t id, const char*)
{
    s_shadow_detail_buf[0] = '\0';
    overlay_loader_dump_shadow_detail(s_shadow_detail_buf, sizeof s_shadow_detail_buf);
    s_shadow_detail_buf[sizeof s_shadow_detail_buf - 1] = '\0';
    send_wrapped(id, "detail", s_shadow_detail_buf);
}

void cmd_overlay_fp_dump(int32_t id, const char* req)
{
    std::string name;
    if (!json_get_text(req, "path", name))
        name = "overlay_fp.json";
    /* A bare name in the diagnostics folder only; anything else is a file
     * that cannot be opened. */
    std::string path;
    // A refused name gives entries -1 with ok still true, unlike cmd_event_ring_dump, which
    // answers with an error, so a client has to look at entries.
    const int32_t n = debug_server_request_path(name.c_str(), path) ? overlay_loader_write_fp_file(path.c_str()) : -1;
    char esc[1024];
    json_escape_string(esc, name.c_str());
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}\n", id, esc, n);
}

void cmd_overlay_native_on(int32_t id, const char*)
{
    overlay_loader_set_native_exec(1);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_exec\":1}\n", id);
}

void cmd_overlay_native_off(int32_t id, const char*)
{
    overlay_loader_set_native_exec(0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_exec\":0}\n", id);
}

// Clears first, then adds, then lists: a request with both clear and addr starts the list afresh
// with that address, and one with neither only reads it.
void cmd_overlay_native_block(int32_t id, const char* req)
{
    if (json_get_int(req, "clear", 0) != 0)
        overlay_loader_native_block_clear();
    uint32_t addr;
    if (debug_get_hex(req, "addr", &addr))
        overlay_loader_native_block_add(addr);
    uint32_t list[64];
    // The array takes 64 addresses. count is printed as the loader returned it, so the loop below
    // has its own bound of 64 to stay inside the array.
    const int32_t count = overlay_loader_native_block_list(list, 64);
    Text t;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"count\":%d,\"hits\":%llu,\"blocked\":[", id, count,
             (unsigned long long)overlay_loader_native_block_hits());
    for (int32_t i = 0; i < count && i < 64; ++i)
        text_add(&t, "%s\"0x%08X\"", i ? "," : "", list[i]);
    text_add(&t, "]}\n");
    text_finish(&t, id, "oom");
}

// With addr the probe is set first and the reply shows its state straight after. A later request
// without addr reads the results and leaves the probe as it is.
void cmd_overlay_cps_probe(int32_t id, const char* req)
{
    uint32_t addr;
    if (debug_get_hex(req, "addr", &addr))
        overlay_loader_cps_probe_set(addr);
    uint32_t pc = 0, chosen = 0;
    uint64_t count = 0;
    int32_t ci = 0, nranges = 0, matched = 0, outcome = 0, in_range = 0;
    overlay_loader_cps_probe_get(&pc, &count, &chosen, &ci, &nranges, &matched, &outcome, &in_range);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"probe_pc\":\"0x%08X\",\"count\":%llu,\"chosen_addr\":\"0x%08X\","
                          "\"ci\":%d,\"chosen_nranges\":%d,\"cands_in_range\":%d,\"crc_matched\":%d,\"outcome\":%d}\n",
                          id, pc, (unsigned long long)count, chosen, ci, nranges, in_range, matched, outcome);
}

void cmd_overlay_capture_dump(int32_t id, const char*)
{
    // The count is read after the write and comes from the capture module; it does not tell
    // whether the file was written.
    overlay_capture_write_json();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"capture_entries\":%d}\n", id, (int)overlay_capture_count());
}

void cmd_overlay_rescan(int32_t id, const char*)
{
    overlay_loader_rescan();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}
