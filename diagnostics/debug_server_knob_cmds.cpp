/* Debug commands over where emulation time goes (phase sampler, hot
 * addresses, latency, Vulkan timing, stack and call-stack profiles) and the
 * run-time shortcuts of other subsystems that can be switched for the rest
 * of the run. Most wrap a JSON fragment the subsystem writes itself. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/game_options_store.h"
#include "devices/cdrom.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "host/runtime_perf.h"
#include "machine/datashard.h"
#include "machine/idle_skip.h"
#include "machine/latency_ring.h"
#include "machine/vsync_query_hle.h"
#include "mods/text_xlate.h"
#include "overlays/dirty_ram_xprobe.h"
#include "overlays/ls_shadow.h"
#include "platform/clock.h"
#include "renderers/gpu_vk_renderer.h"

namespace {

/* A switch key changes its setting only for 0 or 1. */
bool switch_value(const char* req, const char* key, int32_t* out)
{
    // The default of -1 covers a missing key, so an absent key and an out-of-range value such as 2
    // both return false and leave *out unwritten. Callers may therefore read their uninitialised v
    // only after a true result.
    const int32_t v = json_get_int(req, key, -1);
    if (v != 0 && v != 1)
        return false;
    *out = v;
    return true;
}

/* "{"id":N,"ok":true,<prefix><fragment><suffix>}" with a fragment the
 * producer writes into a buffer of size bytes. */
template <typename Fn> void wrap_fragment(int32_t id, const char* key, int32_t size, Fn produce)
{
    // The buffer belongs to this function from here to the free at the end, and produce only
    // borrows it for one call.
    char* buf = static_cast<char*>(std::malloc((size_t)size));
    if (!buf) {
        reply_error(id, "oom");
        return;
    }
    // Terminated before produce runs, so a producer that writes nothing yields an empty string
    // rather than stray heap bytes.
    buf[0] = '\0';
    int32_t n = produce(buf, size);
    // The returned length is not relied on to lie inside the buffer. A negative result counts as
    // empty, and a length of size or more, as snprintf reports on truncation, is pulled back: with
    // size 1024 and a result of 1500 the terminator goes to buf[1023].
    if (n < 0)
        n = 0;
    if (n >= size)
        n = size - 1;
    buf[n] = '\0';
    // With a key the fragment must be one complete JSON value, and an empty one becomes null so
    // the reply still parses. Without a key it must be a bare list of members, because it is
    // pasted straight into the outer object.
    if (key)
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"%s\":%s}", id, key, buf[0] ? buf : "null");
    else
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, buf);
    std::free(buf);
}

// A zero whole gives 0.0 instead of a division by zero, which would print as nan and break the
// JSON.
double share(uint64_t part, uint64_t whole) { return whole ? (double)part / (double)whole : 0.0; }

/* The same memory layout the machine core would store, were the
 * starvation ring kept; it is always empty here. */
struct StarvEntry {
    // The ring getter fills an entry through its address, so field order and widths are a
    // contract. Three 8-byte fields, two 4-byte fields and 8 single bytes make 40 bytes with no
    // hidden padding.
    uint64_t seq, cyc, us;
    uint32_t func, store_pc;
    uint8_t kind, in_exc, pad[6];
};

}  // namespace

// Adds up the per-second sample buckets of the last full seconds and reports each phase as a share
// of the samples found. The current second is left out because it is still filling. At second 100
// with window 10 it reads seconds 99 down to 90, in slots 35 down to 26.
void cmd_phase_profile(int32_t id, const char* req)
{
    // Buckets are addressed modulo 64, so a window of at most 62 never reaches the same slot twice
    // or the slot of the current second.
    const int32_t window = clamp_i32(json_get_int(req, "window", 10), 1, 62);
    const uint64_t now_s = platform_monotonic_ms() / 1000u;
    uint64_t samples = 0, interp = 0, native = 0, stat = 0, gpu = 0, exc = 0;
    for (int32_t k = 1; k <= window; ++k) {
        // Early in the run the window can reach back before second 0. Stopping here keeps the
        // unsigned subtraction below from wrapping.
        if (now_s < (uint64_t)k)
            break;
        const uint64_t sec = now_s - (uint64_t)k;
        DebugPhaseBucket b;
        debug_server_phase_get_bucket((int32_t)(sec % 64u), &b);
        // A slot is reused every 64 seconds, so it may still hold an older second. Only a bucket
        // stamped with the wanted second is counted.
        if (b.second != sec)
            continue;
        samples += b.total;
        interp += b.interp;
        native += b.native;
        stat += b.static_code;
        gpu += b.gpu;
        exc += b.exc;
    }
    // Exception samples are not part of this sum: exc is reported beside the split into interp,
    // native, static, gpu and other, not as a further slice of it.
    const uint64_t known = interp + native + stat + gpu;
    // The comparison guards an unsigned subtraction. If the known phases ever add up to more than
    // the samples, other is 0 instead of a huge number.
    const uint64_t other = samples > known ? samples - known : 0;
    DebugPhaseTotals t;
    debug_server_phase_get_totals(&t);
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"window_s\":%d,\"samples\":%u,\"interp_samples\":%u,\"interp_share\":%.4f,"
        "\"native_samples\":%u,\"native_share\":%.4f,\"static_samples\":%u,\"static_share\":%.4f,\"gpu_samples\":%u,"
        "\"gpu_share\":%.4f,\"other_samples\":%u,\"other_share\":%.4f,\"exc_samples\":%u,\"exc_share\":%.4f,"
        "\"samples_total\":%llu,\"interp_total\":%llu}",
        id, window, (unsigned)samples, (unsigned)interp, share(interp, samples), (unsigned)native,
        share(native, samples), (unsigned)stat, share(stat, samples), (unsigned)gpu, share(gpu, samples),
        (unsigned)other, share(other, samples), (unsigned)exc, share(exc, samples), (unsigned long long)t.samples,
        (unsigned long long)t.interp);
}

// Walks the ring from the newest entry backwards until count matches are held, then prints them in
// reverse so that the reply runs from oldest to newest.
void cmd_starv_ring(int32_t id, const char* req)
{
    const int32_t count = clamp_i32(json_get_int(req, "count", 128), 1, 2048);
    const int32_t kind = json_get_int(req, "kind", -1);
    const uint64_t total = starvation_ring_total();
    StarvEntry* picked = static_cast<StarvEntry*>(std::calloc((size_t)count, sizeof(StarvEntry)));
    if (!picked) {
        reply_error(id, "oom");
        return;
    }
    int32_t n = 0;
    // seq is one past the entry being read, which lets an unsigned counter stop cleanly at 0. With
    // total 5 the reads go 4, 3, 2, 1, 0.
    for (uint64_t seq = total; seq > 0 && n < count; --seq) {
        StarvEntry e{};
        // A failed read ends the walk, since going on would only ask for still older entries.
        if (!starvation_ring_get(seq - 1, &e))
            break;
        if (kind >= 0 && e.kind != (uint8_t)kind)
            continue;
        picked[n++] = e;
    }
    Text t;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"returned\":%d,\"entries\":[", id, (unsigned long long)total,
             n);
    // picked holds the newest entry first, so the entry printed first is index n - 1, and that is
    // the one that gets no comma.
    for (int32_t i = n - 1; i >= 0; --i) {
        const StarvEntry& e = picked[i];
        text_add(&t,
                 "%s{\"seq\":%llu,\"kind\":%u,\"cyc\":%llu,\"us\":%llu,\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\","
                 "\"in_exc\":%u}",
                 i == n - 1 ? "" : ",", (unsigned long long)e.seq, e.kind, (unsigned long long)e.cyc,
                 (unsigned long long)e.us, e.func, e.store_pc, e.in_exc);
    }
    text_add(&t, "]}");
    std::free(picked);
    text_finish(&t, id, "oom");
}

void cmd_data_shards(int32_t id, const char* req)
{
    int32_t v;
    // The switch is applied before the statistics are gathered, so the reply is produced under the
    // new setting. Without a valid enable the command is a plain query.
    if (switch_value(req, "enable", &v))
        ds_set_enabled(v);
    wrap_fragment(id, nullptr, 1024, [](char* b, int32_t n) { return ds_stats_json(b, n); });
}

void cmd_vsync_query_hle(int32_t id, const char* req)
{
    int32_t v;
    // The three switches are independent: each is applied only if its own key holds 0 or 1, so one
    // request can change any combination. v is reused, which is fine because each use follows its
    // own successful parse.
    if (switch_value(req, "enable", &v))
        psx_vsync_query_hle_set_enabled(v);
    if (switch_value(req, "horizon", &v))
        psx_vsync_query_hle_set_horizon_enabled(v);
    if (switch_value(req, "extra", &v))
        psx_vsync_query_hle_set_extra_horizon_enabled(v);
    wrap_fragment(id, nullptr, 512, [](char* b, int32_t n) { return (int32_t)psx_vsync_query_hle_stats_json(b, n); });
}

void cmd_warm_cd_route(int32_t id, const char* req)
{
    int32_t v;
    if (switch_value(req, "enable", &v))
        cdrom_warm_route_set_enabled(v);
    char buf[512];
    buf[0] = '\0';
    cdrom_warm_route_stats_json(buf, (int32_t)sizeof buf);
    // The producer's result is not looked at here, so the last byte is forced to zero to keep the
    // %s below inside the buffer.
    buf[sizeof buf - 1] = '\0';
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}\n", id, buf);
}

// Keeps a sorted list of the best entries while passing once over the 4096 hash slots, so the
// table itself is neither copied nor sorted.
void cmd_phase_hot(int32_t id, const char* req)
{
    // The upper bound of 64 is the length of addr and cnt below. Raising one means raising the
    // others.
    const int32_t top = clamp_i32(json_get_int(req, "top", 20), 1, 64);
    char set[16];
    // Only the first letter is tested: a set starting with s selects the static table, and
    // anything else, or no set, selects the native one.
    const bool use_static = json_get_str(req, "set", set, sizeof set) && set[0] == 's';
    uint32_t addr[64];
    uint64_t cnt[64];
    int32_t kept = 0;
    for (int32_t s = 0; s < 4096; ++s) {
        uint32_t a;
        uint64_t c;
        if (!debug_server_phase_hot_slot(use_static ? 1 : 0, s, &a, &c))
            continue;
        // With a full list, a slot that does not beat the last kept count is dropped. An equal
        // count loses too, so the earlier slot stays.
        if (kept == top && c <= cnt[kept - 1])
            continue;
        /* After every entry of equal or greater count, so ties keep slot
         * order. */
        int32_t pos = kept < top ? kept : top - 1;
        // Moves smaller counts down by one until the place for c is free. In a full list this
        // overwrites the last entry. With top 3, counts 9, 5, 3 and a new 7, the 5 moves to the
        // end, 7 takes its place and 3 is gone.
        while (pos > 0 && cnt[pos - 1] < c) {
            if (pos < top) {
                addr[pos] = addr[pos - 1];
                cnt[pos] = cnt[pos - 1];
            }
            --pos;
        }
        addr[pos] = a;
        cnt[pos] = c;
        if (kept < top)
            ++kept;
    }
    DebugPhaseTotals t;
    debug_server_phase_get_totals(&t);
    // Shares are taken against the chosen table's own sample total, so they tell how hot an
    // address is within that set, while phase_samples_total in the reply covers the whole sampler.
    const uint64_t table_total = use_static ? t.static_code : t.native;
    Text out;
    text_add(&out, "{\"id\":%d,\"ok\":true,\"set\":\"%s\",\"phase_samples_total\":%llu,\"hash_drops\":%llu,\"top\":[",
             id, use_static ? "static" : "native", (unsigned long long)t.samples,
             (unsigned long long)(use_static ? t.static_drops : t.native_drops));
    // The length test bounds the reply, so a large top can list fewer entries than were kept. It
    // is checked before each entry, so the last one may run past 4000.
    for (int32_t i = 0; i < kept && out.len < 4000; ++i)
        text_add(&out, "%s{\"addr\":\"0x%08X\",\"samples\":%llu,\"share\":%.4f}", i ? "," : "", addr[i],
                 (unsigned long long)cnt[i], share(cnt[i], table_total));
    text_add(&out, "]}");
    text_finish(&out, id, "oom");
}

void cmd_idle_skip(int32_t id, const char* req)
{
    int32_t v;
    // Only the flag changes here. The skip counters keep their values, so compare two replies to
    // see the effect of a switch.
    if (switch_value(req, "enable", &v))
        g_idle_skip_enabled = v;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"skips\":%llu,\"cycles_skipped\":%llu,"
                          "\"last_pc\":\"0x%08X\",\"last_quantum\":%u}",
                          id, (int)g_idle_skip_enabled, (unsigned long long)g_idle_skip_count,
                          (unsigned long long)g_idle_skip_cycles, g_idle_skip_last_pc, g_idle_skip_last_quantum);
}

void cmd_lockstep(int32_t id, const char* req)
{
    const int32_t lo = json_get_int(req, "lo", -1), hi = json_get_int(req, "hi", -1);
    const int32_t record_only = json_get_int(req, "record_only", -1);
    // A negative or missing value leaves the mode alone. It is set before the window, so a request
    // carrying both has the mode in place when the window is applied.
    if (record_only >= 0)
        ls_set_record_only(record_only);
    // The window changes only when both ends are given. A lone lo or hi is ignored and the reply
    // just shows the current state.
    if (lo >= 0 && hi >= 0)
        ls_set_window((uint32_t)lo, (uint32_t)hi);
    wrap_fragment(id, "lockstep", 4096, [](char* b, int32_t n) { return ls_get_diverge_json(b, n); });
}

void cmd_lockstep_func(int32_t id, const char* req)
{
    const int32_t lo = json_get_int(req, "lo", -1), hi = json_get_int(req, "hi", -1);
    const int32_t record_only = json_get_int(req, "record_only", -1);
    // Same request keys as cmd_lockstep, but they go to the ls_func_ setters, so the two windows
    // and modes are set separately.
    if (record_only >= 0)
        ls_func_set_record_only(record_only);
    if (lo >= 0 && hi >= 0)
        ls_func_set_window((uint32_t)lo, (uint32_t)hi);
    wrap_fragment(id, "lockstep_func", 8192, [](char* b, int32_t n) { return ls_get_func_json(b, n); });
}

void cmd_xlate(int32_t id, const char* req)
{
    char sub[32];
    // A request without sub asks for the statistics. The literal is far shorter than the 32-byte
    // array, so the plain copy fits.
    if (!json_get_str(req, "sub", sub, sizeof sub))
        std::strcpy(sub, "stats");
    // One mebibyte is too much for a stack array, hence the heap block, which this function frees
    // after the reply.
    constexpr int32_t kSize = 1048576;
    char* buf = static_cast<char*>(std::malloc(kSize));
    if (!buf) {
        reply_error(id, "oom");
        return;
    }
    // The length is clamped as in wrap_fragment, but here the length itself, not the first byte,
    // decides between the fragment and null.
    int32_t n = text_xlate_debug_json(sub, buf, kSize);
    if (n < 0)
        n = 0;
    if (n >= kSize)
        n = kSize - 1;
    buf[n] = '\0';
    /* An empty fragment still leaves the reply an object. */
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"xlate\":%s}", id, n ? buf : "null");
    std::free(buf);
}

void cmd_latency(int32_t id, const char* req)
{
    const int32_t window = json_get_int(req, "window", 240);
    const int32_t raw = json_get_int(req, "raw", 0);
    const int32_t count = json_get_int(req, "count", 120);
    char summary[2048];
    summary[0] = '\0';
    latency_ring_summary_json(summary, (int32_t)sizeof summary, window);
    summary[sizeof summary - 1] = '\0';
    // The per-frame dump and its heap buffer are made only on request. The summary is built either
    // way, because both forms of the reply contain it.
    if (!raw) {
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"summary\":%s}", id, summary);
        return;
    }
    char* frames = static_cast<char*>(std::malloc(16384));
    if (!frames) {
        reply_error(id, "oom");
        return;
    }
    frames[0] = '\0';
    latency_ring_dump_json(frames, 16384, count);
    frames[16383] = '\0';
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"summary\":%s,\"frames\":%s}", id, summary, frames);
    std::free(frames);
}

void cmd_vk_perf(int32_t id, const char* req)
{
    const int32_t count = json_get_int(req, "count", 60);
    // A negative count becomes 0 before the conversion to unsigned, where -1 would otherwise turn
    // into 4294967295 frames.
    wrap_fragment(id, "vk_perf", 49152,
                  [count](char* b, int32_t n) { return vk_perf_json(b, n, count < 0 ? 0u : (uint32_t)count); });
}

void cmd_game_options(int32_t id, const char*)
{
    wrap_fragment(id, "go", 3072, [](char* b, int32_t n) { return game_options_debug_json(b, n); });
}

void cmd_stack_profile(int32_t id, const char*)
{
    wrap_fragment(id, "sp", 24576, [](char* b, int32_t n) { return stack_profile_json(b, n); });
}

void cmd_xprobe(int32_t id, const char*)
{
    wrap_fragment(id, "xprobe", 56000, [](char* b, int32_t n) { return dirty_ram_xprobe_json(b, n); });
}

void cmd_xprobe_arm(int32_t id, const char* req)
{
    const int32_t frame_trip = json_get_int(req, "frame_trip", 0);
    const int32_t stk_kb = json_get_int(req, "stk_kb", 0);
    const int32_t warmup = json_get_int(req, "warmup", 0);
    // Missing keys are passed on as 0, so a bare command still arms the probe. The reply echoes
    // the requested numbers and does not read back what the probe made of them.
    dirty_ram_xprobe_arm(frame_trip, stk_kb, warmup);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame_trip\":%d,\"stk_kb\":%d,\"warmup\":%d}", id, frame_trip,
                          stk_kb, warmup);
}

void cmd_xprobe_watch(int32_t id, const char* req)
{
    char targets[512];
    // Without targets the watch set is left as it is and the command only lists it. The count is
    // read after a change, so it describes the new set.
    if (json_get_str(req, "targets", targets, sizeof targets))
        dirty_ram_xprobe_watch_set(targets);
    const int32_t count = dirty_ram_xprobe_watch_count();
    Text t;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"count\":%d,\"watching\":[", id, count);
    for (int32_t i = 0; i < count; ++i) {
        uint32_t a = 0;
        if (dirty_ram_xprobe_watch_get(i, &a))
            text_add(&t, "%s\"0x%08X\"", i ? "," : "", a);
    }
    text_add(&t, "]%s}",
             count == 0 ? ",\"note\":\"no targets watched - the xprobe watched dump will be empty regardless of what "
                          "the game calls; pass targets=0x... to watch\""
                        : "");
    text_finish(&t, id, "oom");
}

void cmd_ce_profile(int32_t id, const char*)
{
    wrap_fragment(id, "ce", 49152, [](char* b, int32_t n) { return ce_profile_json(b, n); });
}
