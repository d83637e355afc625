/* Debug commands over what the console displays and how it was drawn:
 * screenshots, the display ring, the GPU's command history and the GTE. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"
#include "host/png_write.h"
#include "host/present_ring.h"
#include "machine/gte_hooks.h"
#include "renderers/gpu_gl_renderer.h"
#include "platform/fs.h"
#include "renderers/gpu_vk_renderer.h"

namespace {

// Answers debug requests that save pictures of the display or of VRAM, and requests that print GPU
// and GTE history as JSON. A command takes the request's id and text and sends one reply, a result
// or an error. A typical picture command settles the file name with read_path, syncs the CPU copy
// of VRAM if it reads from it, gathers pixels in a heap buffer and saves them with write_png
// before replying. The history commands build their text in memory and send it in one piece.
constexpr size_t kPathMax = 512;

/* The request's "path" (or the default) as a bare name, its place in the
 * diagnostics folder and its JSON-safe echo. 0 when the name is refused. */
struct ReqPath {
    char name[kPathMax];
    std::string full;
    char echo[1024];
};

// A null fallback makes the path compulsory, and present then tells a missing path from a refused
// one. With neither a path nor a fallback it returns before full and echo are filled.
int32_t read_path(const char* req, const char* fallback, ReqPath* p, bool* present = nullptr)
{
    const char* got = json_get_str(req, "path", p->name, (int32_t)sizeof p->name);
    if (present)
        *present = got != nullptr;
    if (!got) {
        if (!fallback)
            return 0;
        // The default name goes through the same check and escaping as a requested one.
        std::snprintf(p->name, sizeof p->name, "%s", fallback);
    }
    // The reply repeats the name as requested, not the full place on disk.
    json_escape_string(p->echo, p->name);
    return debug_server_request_path(p->name, p->full);
}

/* The CPU copies of VRAM brought up to date from the hardware renderers. */
void sync_cpu_vram()
{
    // With any other backend this does nothing.
    if (gr_backend() == GR_BACKEND_OPENGL)
        gl_renderer_sync_cpu();
    else if (gr_backend() == GR_BACKEND_VULKAN)
        vk_renderer_sync_cpu();
}

/* The picture replaces the file whole. 0 written, 1 the file could not be
 * written, 2 the encoder failed. */
int32_t write_png(const char* path, const uint8_t* rgb, uint32_t w, uint32_t h)
{
    return png_write_rgb_replace(path, rgb, w, h);
}

// True means the error reply has already gone out, so the caller must return without sending
// another.
bool png_reply_error(int32_t id, int32_t rc)
{
    if (rc == 0)
        return false;
    reply_error(id, rc == 1 ? "cannot open file" : "png encode failed");
    return true;
}

/* 0x00RRGGBB words to bytes. */
void words_to_rgb(const uint32_t* px, uint8_t* rgb, size_t n)
{
    // The top byte is ignored: 0x00112233 becomes the bytes 0x11, 0x22, 0x33.
    for (size_t i = 0; i < n; ++i) {
        rgb[i * 3] = (uint8_t)(px[i] >> 16);
        rgb[i * 3 + 1] = (uint8_t)(px[i] >> 8);
        rgb[i * 3 + 2] = (uint8_t)px[i];
    }
}

/* The displayed picture's place and size; replies "display disabled" when
 * nothing is shown. */
bool read_display(int32_t id, GpuDisplayInfo* info)
{
    gpu_get_display_info(info);
    // Refusing sizes of zero or less here lets callers multiply width and height without checking
    // them again.
    if (info->display_disabled || info->width <= 0 || info->height <= 0) {
        reply_error(id, "display disabled");
        return false;
    }
    return true;
}

/* Writes w x h 0x00RRGGBB words as a picture at the request's path and
 * replies with its size; frees both buffers (rgb holds w x h x 3 bytes). */
void send_words_png(int32_t id, const ReqPath& p, uint32_t* px, uint8_t* rgb, int32_t w, int32_t h)
{
    // The words are not needed after the conversion, so they are freed before the encoder runs.
    // Both buffers belong to this function from the call on, and callers must not free them.
    words_to_rgb(px, rgb, (size_t)w * (size_t)h);
    std::free(px);
    const int32_t rc = write_png(p.full.c_str(), rgb, (uint32_t)w, (uint32_t)h);
    std::free(rgb);
    if (png_reply_error(id, rc))
        return;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d}", id, p.echo, w, h);
}

}  // namespace

void cmd_screenshot_file(int32_t id, const char* req)
{
    ReqPath p;
    // The result is kept and tested later, so a disabled display is reported ahead of a refused
    // name.
    const int32_t path_ok = read_path(req, "psx_screenshot.png", &p);
    GpuDisplayInfo info{};
    if (!read_display(id, &info))
        return;
    if (!path_ok) {
        reply_error(id, "cannot open file");
        return;
    }
    // A 24-bit picture is read from the CPU copy as it stands, without a sync.
    if (!info.depth24)
        sync_cpu_vram();
    // The caps bound the picture to 640 by 512, at most 983040 bytes of RGB.
    const uint32_t w = info.width > 640 ? 640u : (uint32_t)info.width;
    const uint32_t h = info.height > 512 ? 512u : (uint32_t)info.height;
    uint8_t* rgb = static_cast<uint8_t*>(std::malloc((size_t)w * h * 3));
    if (!rgb) {
        reply_error(id, "alloc failed");
        return;
    }
    uint8_t* o = rgb;
    // The output pointer moves three bytes per pixel and is never reset per row, so the rows are
    // packed without padding.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x, o += 3)
            gpu_display_pixel_rgb(&info, (int32_t)x, (int32_t)y, o, o + 1, o + 2);
    const int32_t rc = write_png(p.full.c_str(), rgb, w, h);
    std::free(rgb);
    if (png_reply_error(id, rc))
        return;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%u,\"height\":%u}", id, p.echo, w, h);
}

// Saves the widened picture as composed by the renderer, at its internal scale. The checks run
// from the general to the particular, so the client hears the first reason why no wide picture can
// be had.
void cmd_wide_shot(int32_t id, const char* req)
{
    ReqPath p;
    const int32_t path_ok = read_path(req, "psx_wide.png", &p);
    if (gr_backend() == GR_BACKEND_OPENGL)
        gl_renderer_sync_cpu();
    if (!gr_wide_supported()) {
        reply_error(id, "active backend has no wide compositor");
        return;
    }
    // The columns the wide picture has beyond the normal width; without them there is nothing to
    // compose.
    const int32_t extra = ws_nw_extra();
    if (extra <= 0) {
        reply_error(id, "native-wide not engaged (extra=0; need a wide game frame)");
        return;
    }
    GpuDisplayInfo info{};
    if (!read_display(id, &info))
        return;
    if (!path_ok) {
        reply_error(id, "cannot open file");
        return;
    }
    // A scale of zero or less counts as 1, so the sizes below stay positive.
    const int32_t scale = gr_scale() > 0 ? gr_scale() : 1;
    // With scale 2, extra 106 and a 320 by 240 display the picture is 852 by 480.
    const int32_t w = scale * (extra + info.width), h = scale * info.height;
    // Zeroed, so pixels the renderer leaves untouched come out black.
    uint32_t* px = static_cast<uint32_t*>(std::calloc((size_t)w * (size_t)h, 4));
    uint8_t* rgb = static_cast<uint8_t*>(std::malloc((size_t)w * (size_t)h * 3));
    // Either allocation may have failed alone; free accepts null, so both are released the same
    // way.
    if (!px || !rgb) {
        std::free(px);
        std::free(rgb);
        reply_error(id, "alloc failed");
        return;
    }
    // The second argument is the row length in bytes, four per pixel. A result of zero or less
    // means nothing was drawn.
    if (gr_render_wide_display(px, w * 4, info.vram_x, info.vram_y, info.height) <= 0) {
        std::free(px);
        std::free(rgb);
        reply_error(id, "no wide surface for displayed buffer");
        return;
    }
    send_words_png(id, p, px, rgb, w, h);
}

// Tests the same two conditions that cmd_wide_shot checks, so the wide path is tried only when it
// can pass them. Without a path in the request, the choice also decides the default file name.
void cmd_screenshot(int32_t id, const char* req)
{
    if (gr_wide_supported() && ws_nw_extra() > 0)
        cmd_wide_shot(id, req);
    else
        cmd_screenshot_file(id, req);
}

// Saves the display at the renderer's internal scale and falls back to the console's own
// resolution when the scaled picture can't be had in full.
void cmd_screenshot_hires(int32_t id, const char* req)
{
    ReqPath p;
    const int32_t path_ok = read_path(req, "psx_screenshot_hires.png", &p);
    GpuDisplayInfo info{};
    if (!read_display(id, &info))
        return;
    if (info.depth24) {
        reply_error(id, "24bpp display (unsupported)");
        return;
    }
    if (!path_ok) {
        reply_error(id, "cannot open file");
        return;
    }
    sync_cpu_vram();
    int32_t scale = gr_scale() > 0 ? gr_scale() : 1;
    int32_t w = info.width > 640 ? 640 : info.width;
    int32_t h = info.height > 512 ? 512 : info.height;
    // Sized for the scaled picture, which also leaves room for the unscaled fallback since scale
    // is at least 1.
    uint32_t* px = static_cast<uint32_t*>(std::calloc((size_t)(w * scale) * (size_t)(h * scale), 4));
    if (!px) {
        reply_error(id, "alloc failed");
        return;
    }
    // Anything short of the full pixel count is a failure. For 320 by 240 at scale 4 that is
    // 1228800 pixels; the fallback then needs 76800, with a row length of w * 4.
    if (gr_render_display_hires(px, w * scale * 4, info.vram_x, info.vram_y, w, h) < w * scale * h * scale) {
        scale = 1;
        if (gr_render_display(px, w * 4, info.vram_x, info.vram_y, w, h) < w * h) {
            std::free(px);
            reply_error(id, "no display surface");
            return;
        }
    }
    // Worked out after the fallback, so it follows the scale that was really used.
    const size_t n = (size_t)(w * scale) * (size_t)(h * scale);
    uint8_t* rgb = static_cast<uint8_t*>(std::malloc(n * 3));
    if (!rgb) {
        std::free(px);
        reply_error(id, "alloc failed");
        return;
    }
    words_to_rgb(px, rgb, n);
    std::free(px);
    const int32_t rc = write_png(p.full.c_str(), rgb, (uint32_t)(w * scale), (uint32_t)(h * scale));
    std::free(rgb);
    if (png_reply_error(id, rc))
        return;
    // The scale in the reply tells the client which of the two renders it got: 1 after a fallback.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%u,\"height\":%u,\"scale\":%d}", id, p.echo,
                          (uint32_t)(w * scale), (uint32_t)(h * scale), scale);
}

void cmd_present_shot(int32_t id, const char* req)
{
    /* Written by the presenter like every other debug file: a bare name in
     * the diagnostics folder, through the atomic replace. */
    ReqPath p;
    const int32_t path_ok = read_path(req, "psx_present_shot.png", &p);
    if (!path_ok) {
        reply_error(id, "cannot open file");
        return;
    }
    // The backend is tested first, so under Vulkan no request is ever left staged.
    if (gr_backend() == GR_BACKEND_VULKAN || !present_shot_request(p.full.c_str())) {
        reply_error(id, "present_shot unavailable (headless, or the Vulkan backend which has no present readback)");
        return;
    }
    // The picture is only staged at this point, so a client should not expect the file yet; the
    // seq here can be compared with later answers of cmd_present_shot_seq.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"staged\":true,\"seq\":%d}", id, p.echo,
                          (int)present_shot_seq());
}

// Lets a client poll on a staged shot without asking for a new one.
void cmd_present_shot_seq(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"seq\":%d,\"wrote\":%d}", id, (int)present_shot_seq(),
                          (int)present_shot_ok());
}

/* The display-ring entry of the request's "frame" (with the common
 * refusals answered); null when refused. */
static bool ring_entry(int32_t id, const char* req, int32_t* frame, DebugDisplayEntry* e, ReqPath* p)
{
    *frame = json_get_int(req, "frame", -1);
    // The default of -1 makes a missing frame and a negative one the same refusal.
    if (*frame < 0) {
        reply_error(id, "missing frame");
        return false;
    }
    bool present = false;
    // No fallback here: the ring commands insist on a path from the client.
    const int32_t path_ok = read_path(req, nullptr, p, &present);
    if (!present) {
        reply_error(id, "missing path");
        return false;
    }
    // The ring has 64 slots and a frame's slot is its number modulo 64: frame 200 is looked up in
    // slot 8, which it shares with frames 136 and 264.
    const int32_t got = debug_server_display_ring_slot((uint32_t)*frame % 64u, e);
    // A negative result means there is no ring at all, which is reported apart from a slot without
    // the wanted frame.
    if (got < 0) {
        reply_error(id, "display ring not started");
        return false;
    }
    // The slot may hold another frame with the same remainder, so the stored number must match
    // exactly.
    if (!got || !e->valid || e->frame != (uint32_t)*frame) {
        reply_error(id, "frame not in display ring");
        return false;
    }
    if (!path_ok) {
        reply_error(id, "cannot open file");
        return false;
    }
    return true;
}

// Saves a past frame's picture from the ring's own pixels, so neither the renderer nor the present
// VRAM is consulted.
void cmd_display_ring_get(int32_t id, const char* req)
{
    int32_t frame;
    DebugDisplayEntry e{};
    ReqPath p;
    if (!ring_entry(id, req, &frame, &e, &p))
        return;
    if (e.depth24) {
        reply_error(id, "frame is 24bpp scanout (unsupported)");
        return;
    }
    const size_t n = (size_t)e.width * e.height;
    // The spare byte avoids a request for zero bytes, for which malloc may return null and look
    // like a failure.
    uint8_t* rgb = static_cast<uint8_t*>(std::malloc(n * 3 + 1));
    if (!rgb) {
        reply_error(id, "alloc failed");
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        // Red is in the low five bits, then green, then blue. Multiplying by 8 makes full
        // intensity 248, not 255: 0x7FFF gives 248, 248, 248.
        const uint16_t v = e.px[i];
        rgb[i * 3] = (uint8_t)((v & 31) * 8);
        rgb[i * 3 + 1] = (uint8_t)(((v >> 5) & 31) * 8);
        rgb[i * 3 + 2] = (uint8_t)(((v >> 10) & 31) * 8);
    }
    const int32_t rc = write_png(p.full.c_str(), rgb, e.width, e.height);
    std::free(rgb);
    if (png_reply_error(id, rc))
        return;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"path\":\"%s\",\"width\":%u,\"height\":%u}", id, frame,
                          p.echo, e.width, e.height);
}

// Writes the VRAM kept with a past frame as raw data: 1024 by 512 halfwords, 1048576 bytes,
// without a header. A 24-bit frame is accepted here because no pixel is decoded.
void cmd_display_ring_aux(int32_t id, const char* req)
{
    int32_t frame;
    DebugDisplayEntry e{};
    ReqPath p;
    if (!ring_entry(id, req, &frame, &e, &p))
        return;
    /* Little-endian halfwords whatever the host. */
    uint8_t* bytes = static_cast<uint8_t*>(std::malloc(1024u * 512u * 2u));
    if (!bytes) {
        reply_error(id, "alloc failed");
        return;
    }
    for (size_t i = 0; i < 1024u * 512u; ++i) {
        bytes[i * 2] = (uint8_t)e.vram[i];
        bytes[i * 2 + 1] = (uint8_t)(e.vram[i] >> 8);
    }
    // The write returns 0 on success, and the buffer is freed before the result is looked at, so
    // both outcomes release it.
    const bool ok = platform_write_file_atomic(p.full.c_str(), bytes, 1024u * 512u * 2u) == 0;
    std::free(bytes);
    if (!ok) {
        reply_error(id, "cannot open file");
        return;
    }
    const size_t words = 1024u * 512u;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"path\":\"%s\",\"vram_words\":%u}", id, frame, p.echo,
                          (uint32_t)words);
}

// Looks through every slot because the ring keeps no summary of its own. The 64 here must agree
// with the modulus in ring_entry.
void cmd_display_ring_stats(int32_t id, const char*)
{
    int32_t valid = 0;
    uint32_t oldest = 0, newest = 0;
    for (uint32_t i = 0; i < 64; ++i) {
        DebugDisplayEntry e{};
        if (debug_server_display_ring_slot(i, &e) <= 0 || !e.valid)
            continue;
        // The first valid entry sets both ends, whatever its number; without the test oldest would
        // stay at 0. With no valid entry both are reported as 0, so clients should look at valid
        // first.
        if (!valid || e.frame < oldest)
            oldest = e.frame;
        if (!valid || e.frame > newest)
            newest = e.frame;
        ++valid;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"capacity\":%d,\"valid\":%d,\"oldest_frame\":%u,\"newest_frame\":%u}",
                          id, 64, valid, oldest, newest);
}

// Saves a 512 by 240 piece of VRAM starting at column 0 and the requested line, whether or not it
// is on display.
void cmd_dump_buffer(int32_t id, const char* req)
{
    const int32_t y = json_get_int(req, "y", 0);
    ReqPath p;
    if (!read_path(req, "psx_buffer.png", &p)) {
        reply_error(id, "cannot open file");
        return;
    }
    sync_cpu_vram();
    // A made-up display record lets the usual pixel reader work on any place. The fields not set
    // below are zero, so depth24 is off and the data is read as 16-bit pixels.
    GpuDisplayInfo info{};
    info.vram_x = 0;
    info.vram_y = y;
    info.width = 512;
    info.height = 240;
    uint8_t* rgb = static_cast<uint8_t*>(std::malloc(512u * 240u * 3u));
    if (!rgb) {
        reply_error(id, "alloc failed");
        return;
    }
    uint8_t* o = rgb;
    for (int32_t yy = 0; yy < 240; ++yy)
        for (int32_t x = 0; x < 512; ++x, o += 3)
            gpu_display_pixel_rgb(&info, x, yy, o, o + 1, o + 2);
    const int32_t rc = write_png(p.full.c_str(), rgb, 512, 240);
    std::free(rgb);
    if (png_reply_error(id, rc))
        return;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"y\":%d}", id, p.echo, y);
}

// Saves the renderer's whole wide surface, not just the displayed part. The size is unknown until
// the renderer reports it, so the buffer is allocated for the largest case.
void cmd_wide_full(int32_t id, const char* req)
{
    const int32_t base_x = json_get_int(req, "base_x", 0);
    ReqPath p;
    if (!read_path(req, "psx_wide_full.png", &p)) {
        reply_error(id, "cannot open file");
        return;
    }
    if (gr_backend() == GR_BACKEND_OPENGL)
        gl_renderer_sync_cpu();
    // Counted in pixels, not bytes: at four bytes each the buffer takes 16 MiB.
    constexpr int32_t kCap = 4194304;
    uint32_t* px = static_cast<uint32_t*>(std::malloc((size_t)kCap * 4));
    if (!px) {
        reply_error(id, "alloc failed");
        return;
    }
    int32_t w = 0, h = 0;
    if (gr_wide_dump_full(px, kCap, &w, &h, base_x) <= 0 || w <= 0 || h <= 0) {
        std::free(px);
        reply_error(id, "no wide surface (SW backend? native-wide engaged?)");
        return;
    }
    // Allocated only now, because w and h are known only after the dump.
    uint8_t* rgb = static_cast<uint8_t*>(std::malloc((size_t)w * (size_t)h * 3));
    if (!rgb) {
        std::free(px);
        reply_error(id, "alloc failed");
        return;
    }
    // Hands over both buffers, which are freed there.
    send_words_png(id, p, px, rgb, w, h);
}

void cmd_gpu_opcodes(int32_t id, const char*)
{
    Text t;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"opcodes\":{", id);
    bool first = true;
    for (uint32_t op = 0; op < 256; ++op) {
        // Opcodes that were never counted are left out, so a client must read an absent key as
        // zero.
        const uint32_t n = gpu_get_opcode_count(op);
        if (!n)
            continue;
        // The comma depends on the first entry printed, not on op, since opcode 0 may have been
        // skipped.
        text_add(&t, "%s\"0x%02X\":%u", first ? "" : ",", op, n);
        first = false;
    }
    text_add(&t, "}}");
    text_finish(&t, id, "alloc failed");
}

// The frame span tells a client which frames are worth asking cmd_gpu_frame_dump for.
void cmd_gpu_ring_stats(int32_t id, const char*)
{
    uint32_t first = 0, last = 0;
    gpu_gp0_ring_frame_span(&first, &last);
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"max_words\":%u,\"oldest_frame\":%u,\"newest_frame\":%u}",
        id, (unsigned long long)gpu_gp0_ring_total(), gpu_gp0_ring_capacity(), (uint32_t)gpu_gp0_ring_max_words(), first,
        last);
}

void cmd_gpu_frame_dump(int32_t id, const char* req)
{
    const int32_t frame = json_get_int(req, "frame", -1);
    if (frame < 0) {
        reply_error(id, "missing frame");
        return;
    }
    // Sets the size of both buffers: the default of 8192 takes 4587776 bytes of text and the
    // maximum of 65536 takes 36700416.
    const int32_t count = clamp_i32(json_get_int(req, "count", 8192), 1, 65536);
    Gp0RingEntry* recs = static_cast<Gp0RingEntry*>(std::malloc(sizeof(Gp0RingEntry) * (size_t)count));
    /* Room for the longest record (twelve words and a copy's six return
     * addresses), so no record is ever cut. */
    constexpr size_t kRecord = 560;
    const size_t cap = (size_t)count * kRecord + 256;
    char* buf = static_cast<char*>(std::malloc(cap));
    if (!recs || !buf) {
        std::free(recs);
        std::free(buf);
        reply_error(id, "alloc failed");
        return;
    }
    const int32_t n = gpu_gp0_ring_dump_frame((uint32_t)frame, recs, count);
    size_t pos = (size_t)std::snprintf(buf, cap, "{\"id\":%d,\"ok\":true,\"frame\":%u,\"count\":%d,\"max_words\":%u,\"entries\":[",
                                       id, (uint32_t)frame, n, (uint32_t)gpu_gp0_ring_max_words());
    // Stops unless a whole record still fits. snprintf returns the length it wanted, so a cut
    // record would push pos past cap and make cap - pos wrap to a huge size.
    for (int32_t i = 0; i < n && pos + kRecord < cap; ++i) {
        const Gp0RingEntry& e = recs[i];
        pos += (size_t)std::snprintf(buf + pos, cap - pos,
                                     "%s{\"seq\":%u,\"op\":\"0x%02X\",\"n\":%u,\"src\":\"0x%08X\",\"ot\":%u,\"pc\":\"0x%08X\","
                                     "\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"w\":",
                                     i ? "," : "", e.seq, e.opcode, e.word_count, e.source_addr, e.ot_rank, e.store_pc,
                                     e.func, e.ra);
        // A command may be longer than the words kept of it. The n field gives its full length,
        // while the array stops at the stored limit.
        const int32_t nw = e.word_count < GP0_RING_MAX_WORDS ? e.word_count : GP0_RING_MAX_WORDS;
        append_word_array(buf, cap, &pos, e.words, nw);
        // Only this opcode carries a stack pointer and return addresses in the reply.
        if (e.opcode == 0x80) {
            int32_t nb = 0;
            // The list ends at the first zero address or after six, whichever comes first.
            while (nb < 6 && e.stack_ras[nb])
                ++nb;
            pos += (size_t)std::snprintf(buf + pos, cap - pos, ",\"csp\":\"0x%08X\",\"bld\":", e.sp);
            append_word_array(buf, cap, &pos, e.stack_ras, nb);
        }
        pos += (size_t)std::snprintf(buf + pos, cap - pos, "}");
    }
    std::snprintf(buf + pos, cap - pos, "]}");
    debug_server_send_line(buf);
    std::free(buf);
    std::free(recs);
}

// Lists the recorded uploads with the CPU registers and stack words noted for each. The values
// travel as signed integers and are cast to unsigned for hexadecimal printing.
void cmd_a0_history(int32_t id, const char*)
{
    constexpr size_t kCap = 65536;
    char* buf = static_cast<char*>(std::malloc(kCap));
    if (!buf) {
        debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"OOM\"}", id);
        return;
    }
    const int32_t n = gpu_get_a0_count();
    size_t pos = (size_t)std::snprintf(buf, kCap, "{\"id\":%d,\"ok\":true,\"count\":%d,\"uploads\":[", id, n);
    // Stops once 500 bytes or fewer remain. The count field still gives the full number, so the
    // list may be shorter than it says.
    for (int32_t i = 0; i < n && pos < kCap - 500; ++i) {
        int32_t x = 0, y = 0, w = 0, h = 0, d0 = 0, d1 = 0, words = 0, func = 0, sp = 0, ra = 0, s1 = 0, s2 = 0, a0 = 0,
                a1 = 0, frame = 0;
        uint32_t stk[10] = {};
        // Three calls with the same index each fill a part of one record.
        gpu_get_a0_history(i, &x, &y, &w, &h, &d0, &d1, &words);
        gpu_get_a0_extra(i, &func, &sp, &ra, &s1, stk);
        gpu_get_a0_src(i, &s2, &a0, &a1, &frame);
        pos += (size_t)std::snprintf(
            buf + pos, kCap - pos,
            "%s{\"i\":%d,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"words\":%d,"
            "\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"a0\":\"0x%08X\","
            "\"a1\":\"0x%08X\",\"frame\":%u,\"stk\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\","
            "\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"]}",
            i ? "," : "", i, x, y, w, h, (uint32_t)d0, (uint32_t)d1, words, (uint32_t)func, (uint32_t)sp, (uint32_t)ra,
            (uint32_t)s1, (uint32_t)s2, (uint32_t)a0, (uint32_t)a1, (uint32_t)frame, stk[0], stk[1], stk[2], stk[3],
            stk[4], stk[5], stk[6], stk[7], stk[8], stk[9]);
    }
    std::snprintf(buf + pos, kCap - pos, "]}");
    debug_server_send_line(buf);
    std::free(buf);
}

// Lists the recorded reads back from VRAM, with the same idea of a bounded reply as
// cmd_a0_history.
void cmd_c0_history(int32_t id, const char*)
{
    Text t;
    t.limit = 8192;
    const int32_t n = gpu_get_c0_count();
    text_add(&t, "{\"id\":%d,\"ok\":true,\"count\":%d,\"reads\":[", id, n);
    // Ends 300 bytes short of the limit of 8192, which leaves room for the last record and the
    // closing brackets; a failed append ends it too.
    for (int32_t i = 0; i < n && t.len < 7892 && !t.failed; ++i) {
        int32_t x = 0, y = 0, w = 0, h = 0, func = 0, sp = 0, s1 = 0, d0 = 0, d1 = 0, words = 0;
        gpu_get_c0_history(i, &x, &y, &w, &h, &func, &sp, &s1, &d0, &d1, &words);
        text_add(&t,
                 "%s{\"i\":%d,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"s1\":\"0x%08X\","
                 "\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"reads\":%d}",
                 i ? "," : "", i, x, y, w, h, (uint32_t)func, (uint32_t)sp, (uint32_t)s1, (uint32_t)d0, (uint32_t)d1,
                 words);
    }
    text_add(&t, "]}");
    text_finish(&t, id, "alloc failed");
}

// Only arms the capture and replies at once; the quads are fetched separately with cmd_get_quads.
void cmd_capture_quads(int32_t id, const char*)
{
    gpu_arm_shaded_quad_capture();
    reply_ok(id);
}

void cmd_get_quads(int32_t id, const char*)
{
    GpuShadedQuadCapture* q = nullptr;
    const int32_t n = gpu_get_shaded_quad_capture(&q);
    Text t;
    t.limit = 8192;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"count\":%d,\"quads\":[", id, n);
    // A null capture gives an empty list. Colours are masked to 24 bits because %06X pads short
    // values but does not cut long ones: 0x38FF8040 is printed as 0xFF8040.
    for (int32_t i = 0; q && i < n && t.len < 7936 && !t.failed; ++i)
        text_add(&t, "%s{\"v\":[%d,%d,%d,%d,%d,%d,%d,%d],\"c\":[\"0x%06X\",\"0x%06X\",\"0x%06X\",\"0x%06X\"]}",
                 i ? "," : "", q[i].x[0], q[i].y[0], q[i].x[1], q[i].y[1], q[i].x[2], q[i].y[2], q[i].x[3], q[i].y[3],
                 q[i].color[0] & 0xFFFFFFu, q[i].color[1] & 0xFFFFFFu, q[i].color[2] & 0xFFFFFFu,
                 q[i].color[3] & 0xFFFFFFu);
    text_add(&t, "]}");
    text_finish(&t, id, "alloc failed");
}

// Prints the 32 control and 32 data registers as they are stored, taken straight from the CPU
// state without going through the GTE's read path.
void cmd_gte_state(int32_t id, const char*)
{
    const CPUState* c = debug_cpu_ptr;
    // The pointer can still be null when no CPU state has been registered.
    if (!c) {
        reply_error(id, "no cpu");
        return;
    }
    Text t;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"gte_exec\":%llu,\"gte_ctrl\":[", id, (unsigned long long)gte_get_exec_count());
    // The index picks the format, so every register but the first gets a leading comma.
    for (int i = 0; i < 32; ++i)
        text_add(&t, i ? ",\"0x%08X\"" : "\"0x%08X\"", c->cop2_ctrl[i]);
    text_add(&t, "],\"gte_data\":[");
    for (int i = 0; i < 32; ++i)
        text_add(&t, i ? ",\"0x%08X\"" : "\"0x%08X\"", c->cop2_data[i]);
    text_add(&t, "]}");
    text_finish(&t, id, "alloc failed");
}

/* The GTE dumps: count sizes the fragment buffer; the module writes what
 * fits. */
typedef int32_t (*GteDumpFn)(char*, int32_t, int32_t);

// Allocates the buffer, runs the dump and hands the text to the caller, who must free it. A null
// return means that the allocation failed and emitted was not set.
static char* gte_fragment(int32_t count, int32_t per_entry, GteDumpFn fn, int32_t* emitted)
{
    // For 64 entries of 720 bytes this is 46336 bytes, including 256 to spare.
    const size_t size = (size_t)count * (size_t)per_entry + 256;
    // Zeroed, so the buffer is an empty string even if the dump writes nothing, and the reply then
    // holds an empty list.
    char* frag = static_cast<char*>(std::calloc(size, 1));
    if (!frag)
        return nullptr;
    *emitted = fn(frag, (int32_t)size, count);
    return frag;
}

void cmd_gte_ring_dump(int32_t id, const char* req)
{
    // The clamp keeps the product in gte_fragment small: 512 entries take 368896 bytes, well
    // within the int32_t size the dump receives.
    const int32_t count = clamp_i32(json_get_int(req, "count", 64), 1, 512);
    int32_t emitted = 0;
    char* frag = gte_fragment(count, 720, gte_rtp_ring_dump_json, &emitted);
    if (!frag) {
        reply_error(id, "oom");
        return;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"emitted\":%d,\"entries\":[%s]}", id,
                          (unsigned long long)gte_rtp_ring_total(), emitted, frag);
    std::free(frag);
}

void cmd_gte_intpl_dump(int32_t id, const char* req)
{
    const int32_t count = clamp_i32(json_get_int(req, "count", 64), 1, 512);
    int32_t offset = json_get_int(req, "offset", 0);
    if (offset < 0)
        offset = 0;
    int32_t emitted = 0;
    // These entries get 420 bytes each, so the largest buffer is 215296 bytes.
    char* frag = gte_fragment(count, 420, gte_intpl_ring_dump_json, &emitted);
    if (!frag) {
        reply_error(id, "oom");
        return;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"emitted\":%d,\"offset\":%d,\"entries\":[%s]}", id,
                          (unsigned long long)gte_intpl_ring_total(), emitted, offset, frag);
    std::free(frag);
}

void cmd_gte_frame_stats(int32_t id, const char* req)
{
    // Here the number of entries is a number of frames, 120 unless the client asks otherwise, at
    // 96 bytes each.
    const int32_t frames = clamp_i32(json_get_int(req, "frames", 120), 1, 512);
    int32_t emitted = 0;
    char* frag = gte_fragment(frames, 96, gte_fstat_dump_json, &emitted);
    if (!frag) {
        reply_error(id, "oom");
        return;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"emitted\":%d,\"frames\":[%s]}", id, emitted, frag);
    std::free(frag);
}

// Size of the buffer the latest latch dump asked for, kept between requests so that it can be
// queried afterwards.
static int32_t s_gte_latch_last_size = 0;

void cmd_gte_latch_dump(int32_t id, const char* req)
{
    const int32_t count = clamp_i32(json_get_int(req, "count", 64), 1, 256);
    // Repeats the sum in gte_fragment, so the 720 and the 256 must change in both places together.
    // It is stored before the allocation and therefore also describes a dump that failed for lack
    // of memory.
    s_gte_latch_last_size = count * 720 + 256;
    int32_t emitted = 0;
    char* frag = gte_fragment(count, 720, gte_latch_dump_json, &emitted);
    if (!frag) {
        reply_error(id, "oom");
        return;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"latch_total\":%llu,\"emitted\":%d,\"entries\":[%s]}", id,
                          (unsigned long long)gte_latch_total(), emitted, frag);
    std::free(frag);
}

// Returns 0 until the first latch dump; a dump of the default 64 entries makes it 46336.
int32_t debug_server_gte_latch_buffer_size(void) { return s_gte_latch_last_size; }
