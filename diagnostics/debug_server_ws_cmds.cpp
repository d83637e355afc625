/* Debug commands over the GPU's display and drawing state and the
 * widescreen engine, PGXP and geometry correction: reports, and knobs that
 * change in-memory settings for the rest of the run. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/gpu_ws_bg2d.h"
#include "gpu/gpu_ws_cull.h"
#include "gpu/gpu_ws_present.h"
#include "host/present_cadence.h"
#include "machine/dirty_ram.h"
#include "machine/gte_hooks.h"
#include "machine/pgxp.h"
#include "renderers/gpu_gl_renderer.h"
#include "renderers/ws_backdrop.h"

namespace {

/* Stands for an absent argument where every other integer is a value. */
constexpr int32_t kAbsent = -123456789;

// The members text goes into the reply as raw JSON, unescaped, so the caller must pass complete
// key and value pairs without outer braces or a trailing comma.
void reply_ok_fmt_members(int32_t id, const char* members)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, members);
}

/* The JSON fragment writers of the widescreen engine framed as a reply. */
void framed(int32_t id, int32_t (*writer)(char*, int32_t), int32_t size)
{
    // The fragments can be large, so they are built on the heap and not on the stack; size serves
    // both as the allocation and as the limit handed to the writer.
    char* buf = static_cast<char*>(std::malloc((size_t)size));
    if (!buf) {
        reply_error(id, "alloc failed");
        return;
    }
    // The writer's return value is not used. The buffer is next printed with %s, so the writer has
    // to leave NUL-terminated text in it.
    writer(buf, size);
    reply_ok_fmt_members(id, buf);
    std::free(buf);
}

bool hex_arg(const char* req, const char* key, uint32_t* out) { return debug_get_hex(req, key, out) != 0; }

/* "tolerance" as the request wrote it: a number after the key (quoted or
 * not); anything else leaves the tolerance. */
bool tolerance_arg(const char* req, float* out)
{
    // This is a plain text search for the first quoted key, not a JSON parse, so the number is
    // taken from whatever follows that first match.
    const char* p = std::strstr(req, "\"tolerance\"");
    if (!p)
        return false;
    // Eleven is the length of the key with both its quotes.
    p += 11;
    // Blanks, the colon and an opening quote are skipped in any order, so a value written as 0.5
    // and one written as "0.5" both leave p on the 0.
    while (*p == ' ' || *p == '\t' || *p == '"' || *p == ':')
        ++p;
    // Without this test strtof would turn a word or a missing value into 0, or accept "inf" and
    // "nan". A closing quote after the number does no harm, because strtof stops at the first
    // character it cannot use.
    if (!((*p >= '0' && *p <= '9') || *p == '-' || *p == '.'))
        return false;
    *out = std::strtof(p, nullptr);
    return true;
}

}  // namespace

void cmd_gpu_state(int32_t id, const char*)
{
    // The structure is zeroed first, so a field the query leaves alone is reported as 0.
    GpuDisplayInfo di{};
    gpu_get_display_info(&di);
    int32_t hx1, hx2, vy1, vy2, hres1, hres2;
    gpu_get_crtc_debug(&hx1, &hx2, &vy1, &vy2, &hres1, &hres2);
    uint64_t nop, fill, draw, env, copy;
    gpu_get_gp0_stats(&nop, &fill, &draw, &env, &copy);
    // Six values come back: the first four are printed as draw_area, the last two as draw_offset.
    int32_t area[6];
    gpu_get_draw_area(area);
    int32_t split = 0, la = 0, ra = 0;
    gpu_vertical_split_debug(&split, &la, &ra);
    GpuWsDebug w{};
    gpu_ws_get_debug(&w);
    Text t;
    // The reply is built in three appends. This first one leaves the object open and ends in a
    // comma, so the "ws" member must follow directly. The split counts as active when both ages
    // are below 9: ages 3 and 8 give 1, ages 3 and 9 give 0. The 64-bit counters are cast because
    // uint64_t is not the same type on every platform, while %llu needs unsigned long long.
    text_add(&t,
             "{\"id\":%d,\"ok\":true,\"display_x\":%d,\"display_y\":%d,\"width\":%d,\"height\":%d,\"screen_offset_y\":%d,"
             "\"depth\":%d,\"depth24\":%d,\"disabled\":%d,\"h_display\":[%d,%d],\"v_display\":[%d,%d],\"hres1\":%d,"
             "\"hres2\":%d,\"gpustat\":\"0x%08X\",\"gp0_writes\":%llu,\"gp0_nop\":%llu,\"gp0_fill\":%llu,"
             "\"gp0_draw\":%llu,\"gp0_env\":%llu,\"gp0_copy\":%llu,\"draw_area\":[%d,%d,%d,%d],\"draw_offset\":[%d,%d],"
             "\"vertical_split\":{\"active\":%d,\"left_age\":%d,\"right_age\":%d},",
             id, di.vram_x, di.vram_y, di.width, di.height, di.y_offset, di.depth24 ? 24 : 15, di.depth24 ? 1 : 0,
             di.display_disabled ? 1 : 0, hx1, hx2, vy1, vy2, hres1, hres2, gpu_read_gpustat(),
             (unsigned long long)gpu_get_gp0_count(), (unsigned long long)nop, (unsigned long long)fill,
             (unsigned long long)draw, (unsigned long long)env, (unsigned long long)copy, area[0], area[1], area[2],
             area[3], area[4], area[5], (la < 9 && ra < 9) ? 1 : 0, la, ra);
    // The "ws" object is opened here and stays open after the trailing comma; the aspect_cone and
    // terrain_angle members of the next append belong inside it.
    text_add(&t,
             "\"ws\":{\"configured\":%d,\"active\":%d,\"game_mode\":%d,\"present_native_43\":%d,\"x_margin\":%d,"
             "\"activation_margin\":%d,\"squash\":[%d,%d],\"mode\":%d,\"nw_extra\":%d,\"cur_frame\":%llu,"
             "\"last_tag_frame\":%u,\"last_3d_frame\":%u,\"gte_verts\":%u,\"last_world3d_frame\":%u,\"ovh_prims\":%u,"
             "\"last_ovh_frame\":%u,\"auto_ui\":{\"configured\":%d,\"dense\":%d,\"ot_rank\":%d,\"candidates\":%llu,"
             "\"transforms\":%llu},",
             w.configured, w.active, w.game_mode, w.present_native_43, w.x_margin, w.activation_margin, w.squash[0],
             w.squash[1], w.mode, w.nw_extra, (unsigned long long)w.cur_frame, w.last_tag_frame, w.last_3d_frame,
             w.gte_verts, w.last_world3d_frame, w.ovh_prims, w.last_ovh_frame, w.auto_ui_configured, w.auto_ui_dense,
             w.auto_ui_ot_rank, (unsigned long long)w.auto_ui_candidates, (unsigned long long)w.auto_ui_transforms);
    // The three braces at the end close terrain_angle, then "ws", then the whole reply. A member
    // added after terrain_angle has to go before the right one of them.
    text_add(&t,
             "\"aspect_cone\":{\"calls\":%llu,\"identity_43\":%llu,\"vanilla_keep\":%llu,\"visible_keep\":%llu,"
             "\"guard_keep\":%llu,\"hysteresis_keep\":%llu,\"outside_reject\":%llu,\"queue_reject\":%llu,"
             "\"queue_highwater\":[%u,%u,%u]},\"terrain_angle\":{\"calls\":%llu,\"identity_43\":%llu,"
             "\"max_vanilla\":%u,\"max_widened\":%u}}}",
             (unsigned long long)w.cone_calls, (unsigned long long)w.cone_identity_43,
             (unsigned long long)w.cone_vanilla_keep, (unsigned long long)w.cone_visible_keep,
             (unsigned long long)w.cone_guard_keep, (unsigned long long)w.cone_hysteresis_keep,
             (unsigned long long)w.cone_outside_reject, (unsigned long long)w.cone_queue_reject,
             w.cone_queue_highwater[0], w.cone_queue_highwater[1], w.cone_queue_highwater[2],
             (unsigned long long)w.angle_calls, (unsigned long long)w.angle_identity_43, w.angle_max_vanilla,
             w.angle_max_widened);
    text_finish(&t, id, "alloc failed");
}

void cmd_geom_correction(int32_t id, const char*)
{
    // Three separate sources are read without changing a setting: the geometry lookups, the
    // texture correction counters and the PGXP counters.
    uint32_t lookups = 0, hits = 0, unrec = 0, ambig = 0;
    gte_geometry_correction_stats(&lookups, &hits, &unrec, &ambig);
    uint64_t attempts = 0, armed = 0, no_corr = 0, no_src = 0, no_depth = 0;
    gpu_texture_correction_stats(&attempts, &armed, &no_corr, &no_src, &no_depth);
    PgxpStats p{};
    pgxp_get_stats(&p);
    // Two members are called "lookups": the outer one is the geometry correction's count, the one
    // nested in "pgxp" is the count from PgxpStats. The arguments follow the format string by
    // position, so a new member must be added at the same place in both.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"geometry_correction\":%d,\"geometry_vertex_hits\":%u,\"perspective_triangles\":%u,"
        "\"texcorr\":{\"attempts\":%llu,\"armed\":%llu,\"no_correction\":%llu,\"no_source\":%llu,\"no_depth\":%llu},"
        "\"lookups\":%u,\"miss_unrecorded\":%u,\"miss_ambiguous\":%u,\"pgxp\":{\"enabled\":%d,\"cpu_mode\":%d,"
        "\"tolerance\":%.3f,\"lookups\":%llu,\"dataflow_hit\":%llu,\"fallback_hit\":%llu,\"native\":%llu,"
        "\"value_mismatch\":%llu,\"trunc_reject\":%llu,\"tolerance_reject\":%llu,\"w_valid\":%llu,\"produced\":%llu,"
        "\"swc2_stores\":%llu}}",
        id, gte_geometry_correction_enabled(), hits, gpu_texture_correction_hits(), (unsigned long long)attempts,
        (unsigned long long)armed, (unsigned long long)no_corr, (unsigned long long)no_src,
        (unsigned long long)no_depth, lookups, unrec, ambig, pgxp_enabled(), pgxp_cpu_mode(), (double)pgxp_tolerance(),
        (unsigned long long)p.lookups, (unsigned long long)p.dataflow_hit, (unsigned long long)p.fallback_hit,
        (unsigned long long)p.native, (unsigned long long)p.value_mismatch, (unsigned long long)p.trunc_reject,
        (unsigned long long)p.tolerance_reject, (unsigned long long)p.w_valid, (unsigned long long)p.produced,
        (unsigned long long)p.swc2_stores);
}

void cmd_pgxp(int32_t id, const char* req)
{
    // Each setting is optional and -1 marks it as absent, so a request without arguments changes
    // nothing and simply reports.
    const int32_t geometry = json_get_int(req, "geometry", -1);
    const int32_t texture = json_get_int(req, "texture", -1);
    if (geometry >= 0) {
        // A geometry change also sets texture correction. If the request has no texture value, the
        // current setting is read after the geometry call and set again, so geometry 1 alone asks
        // for the texture state found at that moment.
        gte_geometry_correction_set(geometry != 0);
        gpu_texture_correction_set(texture >= 0 ? texture != 0 : gpu_texture_correction_enabled());
    } else if (texture >= 0) {
        // With texture alone, the geometry setting is not touched.
        gpu_texture_correction_set(texture != 0);
    }
    const int32_t cpu_mode = json_get_int(req, "cpu_mode", -1);
    if (cpu_mode >= 0)
        pgxp_set_cpu_mode(cpu_mode != 0);
    // The tolerance can have a fraction, which json_get_int cannot return, so it has its own
    // parser; tol is used just when that parser found a number.
    float tol = 0;
    if (tolerance_arg(req, &tol))
        pgxp_set_tolerance(tol);
    // The values are read back through the getters after the changes, so the reply shows the state
    // in force and not the request.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,\"suppress\":%u,"
                          "\"active\":%d}",
                          id, pgxp_enabled(), pgxp_cpu_mode(), (double)pgxp_tolerance(), pgxp_test_suppress_depth(),
                          pgxp_test_active());
}

void cmd_ws_aspect_cone_site(int32_t id, const char* req)
{
    uint32_t addr = 0;
    // Zero could be a real address, so a missing argument is told apart by the return value and
    // not by the contents of addr.
    if (!hex_arg(req, "address", &addr)) {
        reply_error(id, "missing address");
        return;
    }
    WsAspectConeSiteStats s{};
    // The lookup reports whether it knows the site. An unknown one gets an error, so it cannot be
    // mistaken for a configured site whose counters are all zero.
    if (!gpu_ws_get_aspect_cone_site_debug(addr, &s)) {
        reply_error(id, "aspect-cone site not configured");
        return;
    }
    // The echoed address has its top bit set, the KSEG0 form: a request for 0x00012340 or
    // 0x80012340 is answered with 0x80012340. The lookup above was given the address as it was
    // sent.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"address\":\"0x%08X\",\"calls\":%llu,\"identity_43\":%llu,"
                          "\"vanilla_keep\":%llu,\"visible_keep\":%llu,\"guard_keep\":%llu,\"hysteresis_keep\":%llu,"
                          "\"outside_reject\":%llu,\"queue_reject\":%llu}",
                          id, addr | 0x80000000u, (unsigned long long)s.calls, (unsigned long long)s.identity_43,
                          (unsigned long long)s.vanilla_keep, (unsigned long long)s.visible_keep,
                          (unsigned long long)s.guard_keep, (unsigned long long)s.hysteresis_keep,
                          (unsigned long long)s.outside_reject, (unsigned long long)s.queue_reject);
}

void cmd_ws_margin(int32_t id, const char* req)
{
    // The default is -2 because -1 is a real value here, the one that clears the override.
    // Anything below -1 is therefore treated as missing.
    const int32_t value = json_get_int(req, "value", -2);
    if (value < -1) {
        reply_error(id, "missing value (>=0 to force, -1 to clear)");
        return;
    }
    gpu_ws_set_margin_override(value);
    // Reading the state after the override is set lets the reply show the requested value beside
    // the margins the engine holds at that point.
    GpuWsDebug w{};
    gpu_ws_get_debug(&w);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"override\":%d,\"x_margin\":%d,\"activation_margin\":%d,\"active\":%d}",
                          id, value, w.x_margin, w.activation_margin, w.active);
}

void cmd_ws_hud_mode(int32_t id, const char* req)
{
    const int32_t tag = json_get_int(req, "tag_rects", -1);
    if (tag < 0) {
        reply_error(id, "missing tag_rects (0|1)");
        return;
    }
    // The reply gives what the setter returned, reduced to 0 or 1, and not the requested number.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"tag_rects\":%d}", id, gpu_ws_set_nw_hud_tag_rects(tag) ? 1 : 0);
}

void cmd_kernel_bless(int32_t id, const char*)
{
    // This is a read-only report; the zeroed structure makes a counter that was not filled in read
    // as 0.
    KernelBlessStats s{};
    psx_kernel_bless_stats(&s);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"entries\":%llu,\"clean\":%llu,\"mismatch\":%llu,\"native_hits\":%llu,"
                          "\"verifies\":%llu,\"invalidations\":%llu}",
                          id, (unsigned long long)s.entries, (unsigned long long)s.clean,
                          (unsigned long long)s.mismatch, (unsigned long long)s.native_hits,
                          (unsigned long long)s.verifies, (unsigned long long)s.invalidations);
}

void cmd_ws_aspect(int32_t id, const char* req)
{
    // The default of -1 fails the same test as zero or a negative number, so one check covers a
    // missing argument and a useless ratio, including a zero denominator.
    const int32_t num = json_get_int(req, "num", -1), den = json_get_int(req, "den", -1);
    if (num <= 0 || den <= 0) {
        reply_error(id, "need num>0 den>0 (4 3 = squash off)");
        return;
    }
    gte_set_display_aspect(num, den);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"num\":%d,\"den\":%d}", id, num, den);
}

void cmd_ws_nw(int32_t id, const char* req)
{
    const int32_t on = json_get_int(req, "on", -1);
    // Leaving out "on" makes this a query. The reply reads the setting back, so it has the same
    // form either way.
    if (on >= 0)
        psx_ws_set_native_wide(on);
    GpuWsDebug w{};
    gpu_ws_get_debug(&w);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_wide\":%d,\"mode\":%d,\"nw_extra\":%d}", id,
                          psx_ws_get_native_wide(), w.mode, w.nw_extra);
}

// The last argument is the buffer size in bytes, allocated for this one reply and freed after it:
// 64 KiB here, 512 KiB for the UI groups below. A writer that produces more text needs a larger
// number here.
void cmd_ws_backdrop_ring(int32_t id, const char*) { framed(id, psx_ws_backdrop_ring_json, 65536); }

void cmd_ws_ui_groups(int32_t id, const char*) { framed(id, psx_ws_ui_groups_json, 524288); }

void cmd_ws_backdrop_margin(int32_t id, const char* req)
{
    // Negative margins are meaningful, so -1 cannot stand for "not given" and kAbsent is used
    // instead.
    const int32_t m = json_get_int(req, "m", kAbsent);
    if (m != kAbsent)
        g_ws_bd_margin = m;
    // The sign selects the mode name: -1 gives whole-row, 8 gives widen-cols and 0 gives off.
    const char* mode = g_ws_bd_margin < 0 ? "whole-row" : g_ws_bd_margin > 0 ? "widen-cols" : "off";
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"margin\":%d,\"mode\":\"%s\"}", id, g_ws_bd_margin, mode);
}

void cmd_ws_backdrop_stretch(int32_t id, const char* req)
{
    // The two arrays run in parallel: entry i of knobs is set from the key at entry i of kKeys, so
    // they must keep the same order and length.
    int32_t* const knobs[4] = {&g_ws_bd_stretch_on, &g_ws_bd_stretch_pct, &g_ws_bd_phase_thresh, &g_ws_bd_phase_mode};
    static const char* const kKeys[4] = {"on", "pct", "thresh", "mode"};
    for (int i = 0; i < 4; ++i) {
        // A negative value counts as absent, so a request with just "pct" at 50 changes the
        // percentage and leaves the other three knobs alone.
        const int32_t v = json_get_int(req, kKeys[i], -1);
        if (v >= 0)
            *knobs[i] = v;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"pct\":%d,\"thresh\":%d,\"mode\":%d,\"dbg\":{\"applied\":%d,"
                          "\"prims\":%d,\"wide_cur\":%d,\"base\":%d,\"wide_w\":%d,\"off\":%d,\"bd_lo\":\"%08x\","
                          "\"bd_hi\":\"%08x\",\"src_lo\":\"%08x\",\"src_hi\":\"%08x\"}}",
                          id, g_ws_bd_stretch_on, g_ws_bd_stretch_pct, g_ws_bd_phase_thresh, g_ws_bd_phase_mode,
                          g_bdg_applied, g_bdg_prims, g_bdg_cur, g_bdg_base, g_bdg_w, g_bdg_off, g_ws_backdrop_lo,
                          g_ws_backdrop_hi, g_bdg_src_lo, g_bdg_src_hi);
}

void cmd_ws_dbg_stretch(int32_t id, const char* req)
{
    const int32_t mode = json_get_int(req, "mode", -1);
    // Choosing a debug mode, mode 0 included, also switches the stretch on and sets the phase mode
    // to 1. This overwrites what cmd_ws_backdrop_stretch may have set, and nothing here restores
    // it.
    if (mode >= 0) {
        g_dbg_mode = mode;
        g_ws_bd_stretch_on = 1;
        g_ws_bd_phase_mode = 1;
    }
    const int32_t pct = json_get_int(req, "pct", -1);
    if (pct >= 0)
        g_ws_bd_stretch_pct = pct;
    // One variable serves three optional arguments, which works because v is read straight after a
    // successful parse. The bounds lose their segment bits, so 0x80100000 is stored as 0x00100000;
    // clut keeps its low 16 bits.
    uint32_t v = 0;
    if (hex_arg(req, "lo", &v))
        g_dbg_lo = v & 0x1FFFFFFFu;
    if (hex_arg(req, "hi", &v))
        g_dbg_hi = v & 0x1FFFFFFFu;
    if (hex_arg(req, "clut", &v))
        g_dbg_clut = (uint16_t)v;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mode\":%d,\"on\":%d,\"pct\":%d,\"lo\":\"%08x\",\"hi\":\"%08x\","
                          "\"clut\":\"%04x\",\"matched\":%u,\"matched_tagged\":%u,\"applied\":%d}",
                          id, g_dbg_mode, g_ws_bd_stretch_on, g_ws_bd_stretch_pct, g_dbg_lo, g_dbg_hi, g_dbg_clut,
                          g_dbg_match_n, g_dbg_match_tagged, g_bdg_applied);
}

void cmd_ws_far_threshold(int32_t id, const char* req)
{
    // As with the backdrop margin, kAbsent leaves negative numbers usable as thresholds.
    const int32_t t = json_get_int(req, "t", kAbsent);
    if (t != kAbsent)
        gte_ws_set_far_threshold(t);
    // The statistics are fetched after the threshold is set; the reply pairs them with the
    // threshold read back from its getter.
    int32_t mn = 0, mx = 0, n = 0, far = 0;
    gte_ws_get_sz_stats(&mn, &mx, &n, &far);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"threshold\":%d,\"sz_min\":%d,\"sz_max\":%d,\"sz_n\":%d,\"sz_far\":%d}",
                          id, gte_ws_get_far_threshold(), mn, mx, n, far);
}

void cmd_ws_dome(int32_t id, const char* req)
{
    // Missing arguments have working defaults here, so an empty request is not a query: it
    // switches the expansion on with a ratio of 16 to 9. Switching it off needs "on" set to 0.
    const int32_t on = json_get_int(req, "on", 1), num = json_get_int(req, "num", 16), den = json_get_int(req, "den", 9);
    gte_ws_set_dome_expand(on, num, den);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"num\":%d,\"den\":%d}", id, on ? 1 : 0, num, den);
}

void cmd_ws_dome_probe(int32_t id, const char* req)
{
    // thr takes effect only together with "on"; a request that has thr alone just dumps the table.
    const int32_t on = json_get_int(req, "on", -1), thr = json_get_int(req, "thr", -1);
    if (on >= 0)
        gte_dome_probe(on, thr);
    constexpr int32_t kMax = 48;
    int32_t ras[kMax], counts[kMax], szs[kMax];
    // The returned count is forced into 0 to 48 before it is used as an index, so an error value
    // or a count above the array size cannot send the sort outside the arrays.
    int32_t n = gte_dome_probe_dump(ras, counts, szs, kMax);
    if (n < 0)
        n = 0;
    if (n > kMax)
        n = kMax;
    /* Largest count first; equal counts keep their table order. */
    for (int32_t i = 1; i < n; ++i) {
        // The three arrays are columns of one table, so an insertion sort moves all three
        // together. Counts 3, 9, 5 become 9, 3, 5 after the first pass and 9, 5, 3 after the
        // second.
        const int32_t r = ras[i], c = counts[i], s = szs[i];
        int32_t j = i - 1;
        // The strict comparison is what leaves equal counts in their original order.
        while (j >= 0 && counts[j] < c) {
            ras[j + 1] = ras[j];
            counts[j + 1] = counts[j];
            szs[j + 1] = szs[j];
            --j;
        }
        ras[j + 1] = r;
        counts[j + 1] = c;
        szs[j + 1] = s;
    }
    Text t;
    t.limit = 4096;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"n\":%d,\"funcs\":[", id, n);
    // The 80 bytes below the limit leave room for one more entry, at most 57 characters, and the
    // closing brackets. Even 48 entries of that length come to 2736, so the full table fits.
    for (int32_t i = 0; i < n && t.len < 4016; ++i)
        text_add(&t, "%s{\"ra\":\"0x%08X\",\"n\":%d,\"max_sz\":%d}", i ? "," : "", (uint32_t)ras[i], counts[i], szs[i]);
    text_add(&t, "]}");
    text_finish(&t, id, "alloc failed");
}

void cmd_ws_census(int32_t id, const char* req)
{
    char action[16];
    // Only the exact words "on" and "off" are taken as an action; any other text falls through to
    // the dump and needs start and end.
    if (json_get_str(req, "action", action, (int32_t)sizeof action) &&
        (std::strcmp(action, "on") == 0 || std::strcmp(action, "off") == 0)) {
        // The word is already known to be "on" or "off", so its second letter is enough to tell
        // them apart.
        const int32_t on = action[1] == 'n' ? 1 : 0;
        gpu_ws_census_set(on);
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"seq\":%llu}", id, on,
                              (unsigned long long)gpu_ws_census_seq());
        return;
    }
    const int32_t start = json_get_int(req, "start", -1), end = json_get_int(req, "end", -1);
    if (start < 0 || end < 0) {
        reply_error(id, "missing start/end (or action on|off)");
        return;
    }
    std::string out;
    if (!json_get_text(req, "out", out))
        out = "psx_census.csv";
    /* The census writes a bare name into the diagnostics folder only. */
    std::string full;
    // Starting at -1 makes a refused path and a dump that fails end in the same error reply.
    int32_t rows = -1;
    if (debug_server_request_path(out.c_str(), full)) {
        // full is the folder followed by the requested name, so the difference in length is the
        // folder part. For "diag/psx_census.csv" that is 19 - 14 = 5, and one more character goes
        // for the separator, leaving "diag". With no folder part the result is empty.
        const size_t dir_len = full.size() - out.size();
        full.resize(dir_len ? dir_len - 1 : 0);
        gpu_ws_census_set_dump_dir(full.c_str());
        rows = gpu_ws_census_dump((uint32_t)start, (uint32_t)end, out.c_str());
    }
    if (rows < 0) {
        reply_error(id, "census dump: cannot open file");
        return;
    }
    char echo[1024];
    // The name can come from the request, so it is escaped before it goes inside a JSON string.
    json_escape_string(echo, out.c_str());
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"rows\":%d,\"path\":\"%s\",\"seq\":%llu}", id, rows, echo,
                          (unsigned long long)gpu_ws_census_seq());
}

void cmd_qrn6_freshfix(int32_t id, const char* req)
{
    const int32_t on = json_get_int(req, "on", -1);
    if (on >= 0)
        gpu_ws_qrn6_set_freshfix(on);
    // If no validation is asked for, the reply carries a total of 0 and a bad value of -1.
    int32_t total = 0, bad = -1;
    // This runs after the switch is set, so one request can change the setting and validate under
    // it.
    if (json_get_int(req, "validate", 0) > 0)
        total = gpu_ws_qrn6_validate(&bad);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freshfix\":%d,\"last_refill_cols\":%d,\"validate_total\":%d,"
                          "\"validate_bad\":%d}",
                          id, gpu_ws_qrn6_freshfix_get(), gpu_ws_qrn6_refill_cols(), total, bad);
}
