/* Debug commands about presentation and the OpenGL renderer: CPU VRAM and
 * GPU-copy peeks, the coherence and present rings, the host's present ring,
 * frame-time aggregates and three renderer knobs. */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/sdl_core.h"

#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "gpu/gpu_diag.h"
#include "host/present_ring.h"
#include "renderers/gpu_gl_renderer.h"

namespace {

// The kind is the index, so the order has to follow the renderer's values: kind 5 reads as draw. A
// new name also needs the bound of 11 raised; a kind past it reads as a question mark.
const char* coh_name(uint8_t k)
{
    static const char* const kNames[] = {"?",    "flush",   "fill",   "copy_src", "copy", "draw",
                                         "pack", "ensure", "present", "upload",   "peek", "diff"};
    return k <= 11 ? kNames[k] : "?";
}

const char* gl_path_name(uint8_t p)
{
    static const char* const kNames[] = {"vram", "wide", "cpu", "blank", "interp"};
    return p <= 4 ? kNames[p] : "?";
}

// Numbered differently from gl_path_name: 1 is wide there but native43 here, so neither table can
// stand in for the other.
const char* host_path_name(uint8_t p)
{
    static const char* const kNames[] = {"blank", "native43", "wide", "canonical"};
    return p <= 3 ? kNames[p] : "?";
}

/* w x h halfwords as four lower-case hex digits each. */
void hex_halfwords(char* out, const uint16_t* px, size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    // Digits go from the top one down, so 0x7C1F becomes 7c1f whatever the host's byte order. out
    // must hold n * 4 + 1 characters, terminator included.
    for (size_t i = 0; i < n; ++i) {
        out[i * 4] = kHex[(px[i] >> 12) & 15];
        out[i * 4 + 1] = kHex[(px[i] >> 8) & 15];
        out[i * 4 + 2] = kHex[(px[i] >> 4) & 15];
        out[i * 4 + 3] = kHex[px[i] & 15];
    }
    out[n * 4] = '\0';
}

// A reply under construction in one malloc block, from ring_open through ring_add to ring_close,
// which frees it. pos counts the characters written so far. budget lies below cap and is where the
// event loops stop adding. first is true until an event is written and decides on the comma.
struct Ring {
    char* buf;
    size_t cap, pos, budget;
    bool first;
};

/* Replies "alloc failed" when the buffer cannot be had. */
bool ring_open(Ring* r, int32_t id, size_t cap, size_t budget)
{
    r->buf = static_cast<char*>(std::malloc(cap));
    r->cap = cap;
    r->pos = 0;
    r->budget = budget;
    r->first = true;
    // On failure the error reply has gone out and there is nothing to free, so the caller just
    // returns without ring_close.
    if (!r->buf)
        reply_error(id, "alloc failed");
    return r->buf != nullptr;
}

void ring_add(Ring* r, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void ring_add(Ring* r, const char* fmt, ...)
{
    if (r->pos >= r->cap)
        return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(r->buf + r->pos, r->cap - r->pos, fmt, ap);
    va_end(ap);
    // vsnprintf returns the full length it wanted, even when it wrote less. With cap 128, pos 120
    // and a text of 20, only 7 characters fit and pos goes to 127, on the terminator, so pos stays
    // below cap. An error leaves pos alone.
    if (n > 0)
        r->pos = (size_t)n < r->cap - r->pos ? r->pos + (size_t)n : r->cap - 1;
}

/* Ends the list and sends the reply; the closing text always fits. */
void ring_close(Ring* r)
{
    // The three bytes are the two brackets and the terminator. In a full buffer, with cap 128 and
    // pos 127, pos moves back to 125 and the ending replaces the last two characters.
    if (r->pos + 3 > r->cap)
        r->pos = r->cap - 3;
    std::memcpy(r->buf + r->pos, "]}", 3);
    debug_server_send_line(r->buf);
    std::free(r->buf);
}

// Gives the first of the last n sequence numbers: 1000 events and n = 200 start at 800, while 50
// events start at 0 instead of wrapping below zero. n must be positive, which the callers' clamps
// ensure.
uint64_t ring_start(uint64_t total, int32_t n) { return (uint64_t)n >= total ? 0 : total - (uint64_t)n; }

}  // namespace

void cmd_vram_peek(int32_t id, const char* req)
{
    const int32_t x = json_get_int(req, "x", 0), y = json_get_int(req, "y", 0);
    // The clamps bound the buffers: at most 128 * 128 = 16384 halfwords, which is 32768 bytes of
    // pixels and 65537 of text.
    const int32_t w = clamp_i32(json_get_int(req, "w", 8), 1, 128), h = clamp_i32(json_get_int(req, "h", 1), 1, 128);
    uint16_t* px = static_cast<uint16_t*>(std::malloc((size_t)w * (size_t)h * 2));
    char* hex = static_cast<char*>(std::malloc((size_t)w * (size_t)h * 4 + 1));
    if (!px || !hex) {
        std::free(px);
        std::free(hex);
        reply_error(id, "alloc failed");
        return;
    }
    // x and y are not clamped. With x = -1 the first column wraps to 0xFFFFFFFF and the second to
    // 0, so only the part outside VRAM reads as zeros.
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c)
            px[r * w + c] = gpu_vram_peek((uint32_t)x + (uint32_t)c, (uint32_t)y + (uint32_t)r); // 0 past the edges
    hex_halfwords(hex, px, (size_t)w * (size_t)h);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"hex\":\"%s\"}", id, x, y, w, h, hex);
    std::free(px);
    std::free(hex);
}

void cmd_gl_coh_ring(int32_t id, const char* req)
{
    const int32_t n = clamp_i32(json_get_int(req, "n", 200), 1, 8192);
    const int32_t frame_min = json_get_int(req, "frame_min", -1);
    const uint64_t total = gl_renderer_coh_total();
    Ring r;
    const size_t cap = ((size_t)n + 1) * 64;
    if (!ring_open(&r, id, cap, cap - 128))
        return;
    ring_add(&r, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[", id, (unsigned long long)total);
    for (uint64_t s = ring_start(total, n); s < total && r.pos < r.budget; ++s) {
        GlCohEvent e{};
        // n selects a window of the newest sequence numbers and frame_min filters inside it, so
        // fewer than n events may come back. The sign test comes first because the default of -1,
        // cast to unsigned, would be 4294967295 and drop nearly everything.
        if (!gl_renderer_coh_get(s, &e) || (frame_min >= 0 && e.frame < (uint32_t)frame_min))
            continue;
        ring_add(&r, "%s[%llu,%u,\"%s\",%d,%d,%d,%d]", r.first ? "" : ",", (unsigned long long)s, e.frame,
                 coh_name(e.kind), e.x0, e.y0, e.x1, e.y1);
        // Cleared only after an event is written, so that skipped events leave no stray comma at
        // the front.
        r.first = false;
    }
    ring_close(&r);
}

void cmd_gl_present_ring(int32_t id, const char* req)
{
    const int32_t n = clamp_i32(json_get_int(req, "n", 300), 1, 4096);
    const uint64_t total = gl_renderer_pres_total();
    Ring r;
    if (!ring_open(&r, id, (size_t)n * 112 + 96, (size_t)n * 112 - 64))
        return;
    ring_add(&r, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"now_ms\":%u,\"events\":[", id, (unsigned long long)total,
             (uint32_t)SDL_GetTicks());
    for (uint64_t s = ring_start(total, n); s < total && r.pos < r.budget; ++s) {
        GlPresEvent e{};
        if (!gl_renderer_pres_get(s, &e))
            continue;
        // The fields have no keys and are read by position: sequence number, frame, path, time,
        // two rectangles, centre colour, GL error, then the source colour with its valid flag as
        // fourth element. Moving one changes the meaning of the others for a client.
        ring_add(&r, "%s[%llu,%u,\"%s\",%u,[%d,%d,%d,%d],[%d,%d,%d,%d],[%u,%u,%u],%d,[%u,%u,%u,%u]]",
                 r.first ? "" : ",", (unsigned long long)s, e.frame, gl_path_name(e.path), e.time_ms, e.sx, e.sy, e.sw,
                 e.sh, e.vx, e.vy, e.vw, e.vh, e.centre_rgb[0], e.centre_rgb[1], e.centre_rgb[2], e.gl_error,
                 e.src_rgb[0], e.src_rgb[1], e.src_rgb[2], e.src_valid);
        r.first = false;
    }
    ring_close(&r);
}

void cmd_present_ring(int32_t id, const char* req)
{
    const int32_t n = clamp_i32(json_get_int(req, "n", 300), 1, 4096);
    const uint64_t total = present_ring_total();
    Ring r;
    // With n = 300 the block is 33696 bytes and the loop stops adding at 33568, which leaves 128
    // for the last event and the ending.
    if (!ring_open(&r, id, (size_t)n * 112 + 96, (size_t)n * 112 - 32))
        return;
    ring_add(&r, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[", id, (unsigned long long)total);
    for (uint64_t s = ring_start(total, n); s < total && r.pos < r.budget; ++s) {
        PresentRingEntry e{};
        if (!present_ring_get(s, &e))
            continue;
        ring_add(&r, "%s[%llu,%u,\"%s\",%u,%u,%u,%u,%u,%u,%d,%u,%u,%u]", r.first ? "" : ",", (unsigned long long)s,
                 e.frame, host_path_name(e.kind), e.present_width, e.width, e.height, e.game_mode, e.present_native_43,
                 e.wide_fallback, e.frames_since_tag, e.nw_extra, e.gte_verts, e.ovh_prims);
        r.first = false;
    }
    ring_close(&r);
}

void cmd_frame_perf(int32_t id, const char*)
{
    GlPerfAggregate all{}, wide{}, a43{};
    // The selector is -1 for all frames, 1 for wide and 0 for 4:3. The overall sample count is
    // tested first, so that a reply full of zeros is not taken for a measurement.
    gl_renderer_perf_aggregate(-1, &all);
    if (all.samples == 0) {
        reply_error(id, "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)");
        return;
    }
    gl_renderer_perf_aggregate(1, &wide);
    gl_renderer_perf_aggregate(0, &a43);
    double tex = 0;
    gl_renderer_perf_prim_split(&tex);
    uint64_t b[8];
    gl_renderer_batch_diag(b);
    // Turns milliseconds a frame into microseconds a primitive: 2.5 ms over 5000 primitives gives
    // 0.5. No primitives gives 0 instead of a division by zero.
    auto per_prim = [](const GlPerfAggregate& g) { return g.prims_avg > 0 ? 1000.0 * g.scene_gpu_ms_avg / g.prims_avg : 0.0; };
    // What is left of the wide scene time without the mirror passes, for example 4.0 - 1.5 = 2.5
    // ms. If the mirror average is the larger one, the result is held at 0.
    double canon = wide.scene_gpu_ms_avg - wide.mirror_gpu_ms_avg;
    if (canon < 0)
        canon = 0;
    const double pass_us = wide.mirror_passes_avg > 0 ? 1000.0 * wide.mirror_gpu_ms_avg / wide.mirror_passes_avg : 0;
    Text t;
    // The object is built in four pieces: the first three end with a comma, and the 4:3 piece
    // closes both itself and the whole reply.
    text_add(&t,
             "{\"id\":%d,\"ok\":true,\"samples\":%llu,\"wide_frames\":%llu,\"frames_4_3\":%llu,\"tex_frac\":%.3f,"
             "\"ws_ablate\":%d,\"batch_diag\":[%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu],",
             id, (unsigned long long)all.samples, (unsigned long long)wide.samples, (unsigned long long)a43.samples, tex,
             gl_renderer_get_ws_ablate(), (unsigned long long)b[0], (unsigned long long)b[1], (unsigned long long)b[2],
             (unsigned long long)b[3], (unsigned long long)b[4], (unsigned long long)b[5], (unsigned long long)b[6],
             (unsigned long long)b[7]);
    text_add(&t,
             "\"all\":{\"total_ms_avg\":%.3f,\"total_ms_max\":%.3f,\"emu_cpu_ms_avg\":%.3f,\"present_wall_ms_avg\":%.3f,"
             "\"scene_gpu_ms_avg\":%.3f,\"scene_gpu_ms_max\":%.3f,\"present_gpu_ms_avg\":%.3f,"
             "\"present_gpu_ms_max\":%.3f,\"prims_avg\":%.0f},",
             all.total_ms_avg, all.total_ms_max, all.emu_cpu_ms_avg, all.present_wall_ms_avg, all.scene_gpu_ms_avg,
             all.scene_gpu_ms_max, all.present_gpu_ms_avg, all.present_gpu_ms_max, all.prims_avg);
    text_add(&t,
             "\"wide_16_9\":{\"n\":%llu,\"total_ms_avg\":%.3f,\"emu_cpu_ms_avg\":%.3f,\"scene_gpu_ms_avg\":%.3f,"
             "\"scene_gpu_ms_max\":%.3f,\"present_gpu_ms_avg\":%.3f,\"prims_avg\":%.0f,\"per_prim_us\":%.3f,"
             "\"mirror_gpu_ms_avg\":%.3f,\"mirror_gpu_ms_max\":%.3f,\"canon_gpu_ms_avg\":%.3f,\"mirror_passes_avg\":%.1f,"
             "\"mirror_pass_us\":%.3f,\"cpu_flush_ms_avg\":%.3f,\"cpu_wide_ms_avg\":%.3f,\"batches_avg\":%.1f,"
             "\"wide_sets_avg\":%.1f,\"fbo_creates_avg\":%.2f},",
             (unsigned long long)wide.samples, wide.total_ms_avg, wide.emu_cpu_ms_avg, wide.scene_gpu_ms_avg,
             wide.scene_gpu_ms_max, wide.present_gpu_ms_avg, wide.prims_avg, per_prim(wide), wide.mirror_gpu_ms_avg,
             wide.mirror_gpu_ms_max, canon, wide.mirror_passes_avg, pass_us, wide.cpu_flush_ms_avg,
             wide.cpu_wide_ms_avg, wide.batches_avg, wide.wide_sets_avg, wide.fbo_creates_avg);
    text_add(&t,
             "\"a4_3\":{\"n\":%llu,\"total_ms_avg\":%.3f,\"emu_cpu_ms_avg\":%.3f,\"scene_gpu_ms_avg\":%.3f,"
             "\"scene_gpu_ms_max\":%.3f,\"present_gpu_ms_avg\":%.3f,\"prims_avg\":%.0f,\"per_prim_us\":%.3f,"
             "\"cpu_flush_ms_avg\":%.3f,\"batches_avg\":%.1f}}",
             (unsigned long long)a43.samples, a43.total_ms_avg, a43.emu_cpu_ms_avg, a43.scene_gpu_ms_avg,
             a43.scene_gpu_ms_max, a43.present_gpu_ms_avg, a43.prims_avg, per_prim(a43), a43.cpu_flush_ms_avg,
             a43.batches_avg);
    text_finish(&t, id, "alloc failed");
}

void cmd_gl_ws_ablate(int32_t id, const char* req)
{
    // A missing or negative mode only queries. The reply reads the value back from the renderer,
    // so it shows the mode in force and not the one asked for.
    const int32_t mode = json_get_int(req, "mode", -1);
    if (mode >= 0)
        gl_renderer_set_ws_ablate(mode);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mode\":%d}", id, gl_renderer_get_ws_ablate());
}

void cmd_gl_interp(int32_t id, const char*)
{
    int32_t enabled = 0, suspended = 0, valid = 0;
    double host_hz = 0, target_hz = 0;
    uint64_t swaps = 0;
    gl_renderer_interpolation_diag(&enabled, &suspended, &valid, &host_hz, &target_hz, &swaps);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"suspended\":%d,\"history\":%d,\"host_hz\":%.3f,"
                          "\"target_hz\":%.3f,\"swaps\":%llu}",
                          id, enabled, suspended, valid, host_hz, target_hz, (unsigned long long)swaps);
}

void cmd_gl_wide_fast(int32_t id, const char* req)
{
    // Absent or negative only queries, 0 switches off, and any positive number, such as 5,
    // switches on.
    const int32_t on = json_get_int(req, "on", -1);
    if (on >= 0)
        gl_renderer_set_wide_fast(on != 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d}", id, gl_renderer_get_wide_fast());
}

/* A table entry with nothing to do: no reply at all. */
void cmd_synth_recurse(int32_t, const char*) {}

void cmd_gl_fbo_peek(int32_t id, const char* req)
{
    const int32_t x = json_get_int(req, "x", 0), y = json_get_int(req, "y", 0);
    const int32_t w = clamp_i32(json_get_int(req, "w", 8), 1, 128), h = clamp_i32(json_get_int(req, "h", 1), 1, 128);
    uint16_t* px = static_cast<uint16_t*>(std::malloc((size_t)w * (size_t)h * 2));
    char* hex = static_cast<char*>(std::malloc((size_t)w * (size_t)h * 4 + 1));
    if (!px || !hex) {
        std::free(px);
        std::free(hex);
        reply_error(id, "alloc failed");
        return;
    }
    // Unlike in cmd_vram_peek, a rectangle that sticks out is refused and not padded with zeros: x
    // = 1000 with w = 32 ends at 1032, past 1024. A failed peek shares the same error text.
    if (x < 0 || y < 0 || x + w > 1024 || y + h > 512 || !gl_renderer_fbo_peek(x, y, w, h, px)) {
        std::free(px);
        std::free(hex);
        reply_error(id, "GL pipeline inactive or rect out of range");
        return;
    }
    int32_t dirty = 0;
    GlPendingUploads pend{};
    GlPackState pack{};
    // Fetched after the peek, so the pending and pack values describe the state once the pixels
    // have been read.
    gl_renderer_diag(&dirty, &pend, &pack);
    hex_halfwords(hex, px, (size_t)w * (size_t)h);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"gpu_dirty\":%d,"
                          "\"pending\":[%d,%d,%d,%d,%d],\"pack\":[%d,%d,%d,%d,%d],\"hex\":\"%s\"}",
                          id, x, y, w, h, dirty, pend.count, pend.x0, pend.y0, pend.x1, pend.y1, pack.valid, pack.x0,
                          pack.y0, pack.x1, pack.y1, hex);
    std::free(px);
    std::free(hex);
}

void cmd_gl_vram_diff(int32_t id, const char*)
{
    uint64_t count = 0;
    // The box starts inside out, with its minimum at 1024,512 and its maximum at -1,-1; a box
    // still like that in the reply is empty.
    int32_t bbox[4] = {1024, 512, -1, -1}, pos[16] = {};
    uint32_t values[8] = {};
    // A positive result is the number of samples plus one: 1 means no samples and 4 means three.
    // The offset keeps an empty result apart from 0 or less, which is answered as an inactive
    // pipeline.
    const int32_t rc = gl_renderer_vram_diff(&count, bbox, pos, values);
    if (rc <= 0) {
        reply_error(id, "GL pipeline inactive");
        return;
    }
    int32_t dirty = 0;
    GlPendingUploads pend{};
    GlPackState pack{};
    gl_renderer_diag(&dirty, &pend, &pack);
    Text t;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"mismatches\":%llu,\"bbox\":[%d,%d,%d,%d],\"gpu_dirty\":%d,\"samples_xy_fbo_cpu\":[",
             id, (unsigned long long)count, bbox[0], bbox[1], bbox[2], bbox[3], dirty);
    // At most eight samples are listed, while mismatches carries the renderer's count. The low
    // half of a value is the FBO pixel and the high half the CPU one: 0x7FFF0000 prints as 0x0000,
    // then 0x7FFF.
    for (int32_t i = 0; i < rc - 1 && i < 8; ++i)
        text_add(&t, "%s[%d,%d,\"0x%04X\",\"0x%04X\"]", i ? "," : "", pos[i * 2], pos[i * 2 + 1], values[i] & 0xFFFFu,
                 values[i] >> 16);
    text_add(&t, "]}");
    text_finish(&t, id, "alloc failed");
}
