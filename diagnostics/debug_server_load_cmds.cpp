/* Debug commands over disc loading (the CD-ROM DMA read log, instant reads,
 * read bursts, timing and interrupt overwrites), the host frame's load
 * turbo, audio sink and load transitions, and the overlay autocapture and
 * autocompile state. Listings go out as one line per entry between a
 * header and a closing line; together they are one JSON object. */
#include <cstdio>
#include <cstring>

#include "devices/audio_out.h"
#include "devices/cdrom.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "diagnostics/fntrace.h"
#include "host/audio_gate.h"
#include "host/fast_forward.h"
#include "host/module_settings.h"
#include "host/present_ring.h"
#include "machine/dma.h"
#include "overlays/autocompile.h"
#include "overlays/overlay_capture.h"
#include "overlays/overlay_loader.h"

// Lists the newest part of the DMA read log in log order, narrowed by an optional sector range.
// Each match is sent at once, so no buffer has to hold a listing of up to 65536 entries.
void cmd_cd_read_log(int32_t id, const char* req)
{
    const int32_t tail = json_get_int(req, "tail", 256);
    const int32_t lba_lo = json_get_int(req, "lba_lo", -1), lba_hi = json_get_int(req, "lba_hi", -1);
    const int32_t max_entries = json_get_int(req, "max_entries", 65536);
    const uint32_t total = cd_dma_log_get_total();
    int64_t count = total < 65536u ? (int64_t)total : 65536;
    // A negative tail gives an empty listing. With total 100000 and tail 256, count becomes 256
    // and the loop below runs from 99744 to 99999.
    if (tail < count)
        count = tail < 0 ? 0 : tail;
    // The header goes out before any filtering, so its count is the number of log entries
    // examined, not the number listed.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%d,\"entries\":[", id, total, (int)count);
    int32_t listed = 0;
    // count never exceeds total, so the start index cannot wrap below zero.
    for (uint32_t i = total - (uint32_t)count; i < total; ++i) {
        int32_t lba;
        uint32_t dest, size;
        cd_dma_log_get_entry(i, &lba, &dest, &size);
        // An entry with a negative sector is left out even when no range was asked for.
        if (lba < 0)
            continue;
        // The limit counts listed entries, not examined ones. As the walk starts at the oldest, a
        // small max_entries keeps the oldest matches of the tail, not the newest.
        if (listed >= max_entries)
            break;
        // Both bounds are inclusive, and a negative bound leaves that end open.
        if ((lba_lo >= 0 && lba < lba_lo) || (lba_hi >= 0 && lba > lba_hi))
            continue;
        // The comma depends on listed and not on i, because the first entries may have been
        // skipped.
        debug_server_send_fmt("%s{\"lba\":%d,\"dest\":\"0x%08X\",\"size\":%u}", listed ? "," : "", lba, dest, size);
        ++listed;
    }
    debug_server_send_line("]}\n");
}

void cmd_cdrom_instant_rate(int32_t id, const char* req)
{
    const int32_t n = json_get_int(req, "n", 0);
    // Zero, negative or missing n only queries. The reply reads the rate back from the drive
    // module, so it shows the value in force, not the one requested.
    if (n > 0)
        cdrom_set_instant_rate(n);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"instant_max_per_frame\":%d}\n", id, (int)cdrom_get_instant_rate());
}

void cmd_cd_overwrite(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"overwrites\":%u,\"first\":{\"prev_int\":%u,\"new_int\":%u,"
                          "\"frame\":%u},\"last\":{\"prev_int\":%u,\"new_int\":%u,\"frame\":%u}}\n",
                          id, g_cd_overwrite_count, g_cd_overwrite_first_prev, g_cd_overwrite_first_new,
                          g_cd_overwrite_first_frame, g_cd_overwrite_last_prev, g_cd_overwrite_last_new,
                          g_cd_overwrite_last_frame);
}

void cmd_cdrom_bursts(int32_t id, const char* req)
{
    int32_t count = json_get_int(req, "count", 32);
    // The upper bound matches the length of the bursts array, which cdrom_get_bursts fills up to
    // the count it is given.
    count = count < 1 ? 1 : count > 128 ? 128 : count;
    CdromBurst bursts[128];
    const int32_t n = cdrom_get_bursts(bursts, count);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"instant_max_per_frame\":%d,\"bursts\":[", id,
                          (unsigned)cdrom_get_burst_total(), (int)cdrom_get_instant_rate());
    // The loop is held to count as well as n, so a larger returned number could not carry it past
    // the array.
    for (int32_t i = 0; i < n && i < count; ++i) {
        const CdromBurst& b = bursts[i];
        // Both end frames belong to the burst, hence the 1 added to the difference: first 100 and
        // last 104 make 5 frames.
        debug_server_send_fmt("%s{\"start_frame\":%u,\"end_frame\":%u,\"frames\":%u,\"ms\":%llu,\"sectors\":%u,"
                              "\"rate\":%u,\"divisor\":%u}",
                              i ? "," : "", b.first_frame, b.last_frame, b.last_frame - b.first_frame + 1,
                              (unsigned long long)(b.last_tick - b.first_tick), b.sectors, (unsigned)b.rate,
                              (unsigned)b.divisor);
    }
    debug_server_send_line("]}\n");
}

void cmd_cdrom_timing(int32_t id, const char* req)
{
    // The reset comes before the statistics are read, so a reset request is answered with the
    // freshly cleared figures. Values other than 1 do not reset.
    if (json_get_int(req, "reset", 0) == 1)
        cdrom_timing_reset();
    char buf[2048];
    buf[0] = '\0';
    cdrom_timing_stats_json(buf, (int32_t)sizeof buf);
    buf[sizeof buf - 1] = '\0';
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}\n", id, buf);
}

void cmd_turbo_loads(int32_t id, const char* req)
{
    const int32_t n = json_get_int(req, "n", -1);
    // A missing n arrives as -1 and, like other numbers outside 0 and 1, leaves the switch as it
    // is and makes this a query.
    if (n == 0 || n == 1)
        g_turbo_loads_enabled = n;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"load_active\":%d,\"game_started\":%d,"
                          "\"turbo_frames\":%llu}\n",
                          id, (int)g_turbo_loads_enabled, (int)cdrom_load_in_progress(), (int)fntrace_is_game_started(),
                          (unsigned long long)g_turbo_loads_frames);
}

void cmd_turbo_audio_sink(int32_t id, const char* req)
{
    const int32_t n = json_get_int(req, "n", -1);
    if (n == 0 || n == 1)
        g_turbo_audio_sink_enabled = n;
    // enabled is the setting this command controls, while active is a separate flag that it only
    // reports. The two can differ.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"active\":%d,\"discarded_spu_frames\":%llu}\n", id,
                          (int)g_turbo_audio_sink_enabled, (int)g_turbo_audio_sink_active,
                          (unsigned long long)g_turbo_audio_sink_frames);
}

void cmd_load_transitions(int32_t id, const char* req)
{
    int32_t count = json_get_int(req, "count", 128);
    // Clamped to 1 through 512 before the start of the walk is derived from it.
    count = count < 1 ? 1 : count > 512 ? 512 : count;
    const uint64_t total = load_transition_total();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"edges\":[", id, (unsigned long long)total);
    int32_t listed = 0;
    // Starts count entries before the end, or at 0 when fewer exist, which also keeps the unsigned
    // subtraction from wrapping. With total 1000 and count 128 it covers 872 to 999.
    for (uint64_t seq = total > (uint64_t)count ? total - (uint64_t)count : 0; seq < total; ++seq) {
        LoadTransitionEntry e;
        // An entry that cannot be fetched is passed over and the walk goes on. The printed seq
        // then shows the gap, and listed keeps the commas right.
        if (!load_transition_get(seq, &e))
            continue;
        debug_server_send_fmt("%s{\"seq\":%llu,\"frame\":%u,\"host_ms\":%u,\"read\":%u,\"load\":%u,\"turbo\":%u,"
                              "\"load_run\":%u}",
                              listed ? "," : "", (unsigned long long)seq, e.frame, e.host_ms, e.read, e.load, e.turbo,
                              e.load_run);
        ++listed;
    }
    debug_server_send_line("]}\n");
}

// Gathers the compiler's own JSON and the autocapture counters and gates into one reply. It
// changes nothing, so it can be polled.
void cmd_autocompile_status(int32_t id, const char*)
{
    char compile[4096];
    compile[0] = '\0';
    autocompile_status_json(compile, (int32_t)sizeof compile);
    compile[sizeof compile - 1] = '\0';
    uint32_t enabled = 0, triggers = 0, backoff = 0, futile = 0;
    uint64_t last_pressure = 0;
    overlay_autocapture_get_status(&enabled, &triggers, &last_pressure);
    overlay_autocapture_get_futility(&backoff, &futile);
    int32_t active = 0, write_state = 0, job_pending = 0, job_attempts = 0, provider_pending = 0,
            provider_attempts = 0;
    overlay_autocapture_get_gates(&active, &write_state, &job_pending, &job_attempts, &provider_pending,
                                  &provider_attempts);
    const uint64_t since = overlay_autocapture_ms_since_sample();
    // Wedged means enabled yet without a sample for more than 30000 ms. Exactly 30000 does not
    // count, and a disabled autocapture is never reported as wedged however long it has been idle.
    const int wedged = enabled && since > 30000 ? 1 : 0;
    // The compile text is inserted as a JSON value, so an empty one is replaced by null to keep
    // the object valid.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"autocapture_enabled\":%d,\"triggers\":%u,\"futile_skips\":%u,\"backoff_mult\":%u,"
        "\"last_pressure\":%llu,\"last_insns_pressure\":%llu,\"autocapture\":{\"wedged\":%d,\"gate\":\"%s\","
        "\"ms_since_sample\":%llu,\"capture_active\":%d,\"write_state\":%d,\"write_job_pending\":%d,"
        "\"write_job_attempts\":%u,\"provider_pending\":%d,\"provider_attempts\":%u},\"compile\":%s}\n",
        id, (int)enabled, triggers, futile, backoff, (unsigned long long)last_pressure,
        (unsigned long long)overlay_autocapture_last_insns_delta(), wedged, overlay_autocapture_gate_name(),
        (unsigned long long)since, active, write_state, job_pending, (unsigned)job_attempts, provider_pending,
        (unsigned)provider_attempts, compile[0] ? compile : "null");
}

void cmd_autocompile_run(int32_t id, const char*)
{
    const OverlayCodeProvider* p = code_provider_active();
    // With no active provider, or one without a request function, started is 0 while ok stays
    // true. Clients must look at started to learn whether a run began.
    const int32_t started = p && p->request ? p->request() : 0;
    char name[1024];
    // The provider's name is text from outside this command, so it is escaped before it goes
    // between quotes. A missing name becomes an empty string.
    json_escape_string(name, p && p->name ? p->name : "");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"started\":%d,\"backend\":\"%s\"}\n", id, started, name);
}
