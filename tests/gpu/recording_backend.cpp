/*
 * Gives tests a renderer whose work can be read back as text. Most table functions add a line to
 * g_calls, and those that change VRAM or the state around it also call the software renderer,
 * while triangles, rectangles and lines are logged without being drawn. A test first calls
 * gpu_start_recording, then feeds words through gp0, and finally searches the log with
 * calls_starting or last_call_starting. The log is one global shared by all of these and has no
 * lock.
 */
#include "recording_backend.h"

#include <cstdarg>
#include <cstdio>

#include "gpu/gpu.h"
#include "gpu/gpu_sw_renderer.h"

namespace kvtest {

// Lines stay in the order of the calls, so the last element is the most recent one.
std::vector<std::string> g_calls;

// Formats into a fixed buffer, and vsnprintf cuts a line longer than 255 characters. Tests compare
// these texts literally, so changing a format string breaks their expectations.
static void rec(const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    g_calls.emplace_back(buf);
}

// The software renderer has to receive the VRAM pointer as well, since the fills, copies and
// transfers below write through it.
static void r_init(uint16_t* vram)
{
    rec("init");
    sw_renderer_init(vram);
}
static void r_set_scale(int32_t s) { rec("set_scale %d", s); }
// Always 1, whatever r_set_scale was given; that call is only logged.
static int32_t r_scale(void) { return 1; }
static void r_set_texture_filter(int32_t on) { rec("set_texture_filter %d", on); }
static int32_t r_texture_filter(void) { return 0; }
static void r_set_semi(int32_t e, int32_t m) { rec("semi %d %d", e, m); }
// Passed on as well, so the software renderer works under the same mask setting as the GPU.
static void r_set_mask(int32_t s, int32_t c)
{
    rec("mask %d %d", s, c);
    sw_set_mask_bits(s, c);
}
static void r_set_tw(uint32_t v) { rec("texture_window %05x", v); }
static void r_set_mod(int32_t r, int32_t g, int32_t b, int32_t raw) { rec("modulation %d %d %d %d", r, g, b, raw); }
static void r_set_precise(int32_t v, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    rec("precise %d %d %d %d %d %d %d", v, x0, y0, x1, y1, x2, y2);
}
static void r_set_persp(int32_t v, float a, float b, float c) { rec("perspective %d %.3f %.3f %.3f", v, a, b, c); }
// Unlike the drawn primitives, fills and copies are carried out, so tests can check the pixels
// they leave in VRAM.
static void r_fill(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c)
{
    rec("fill %d %d %d %d %04x", x, y, w, h, c);
    sw_fill_rect(x, y, w, h, c);
}
static void r_copy(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
    rec("copy %d %d %d %d %d %d", sx, sy, dx, dy, w, h);
    sw_copy_rect(sx, sy, dx, dy, w, h);
}
static void r_flat_tri(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t c)
{
    rec("flat_tri %d %d %d %d %d %d %04x", x0, y0, x1, y1, x2, y2, c);
}
static void r_gouraud_tri(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2,
                          int32_t y2, uint16_t c2)
{
    rec("gouraud_tri %d %d %04x %d %d %04x %d %d %04x", x0, y0, c0, x1, y1, c1, x2, y2, c2);
}
static void r_tex_tri(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1, int32_t v1,
                      int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint16_t cx, uint16_t cy, uint16_t page)
{
    rec("tex_tri %d %d %d %d %d %d %d %d %d %d %d %d clut %d %d page %03x", x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2,
        v2, cx, cy, page);
}
// Vertex colours arrive here as 24-bit values and are logged with six digits, while the untextured
// shaded primitives get 16-bit colours with four.
static void r_shaded_tex_tri(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1, int32_t y1,
                             int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2, int32_t u2, int32_t v2,
                             uint32_t c2, uint16_t cx, uint16_t cy, uint16_t page, int32_t raw)
{
    rec("shaded_tex_tri %d %d %d %d %06x %d %d %d %d %06x %d %d %d %d %06x clut %d %d page %03x raw %d", x0, y0, u0, v0,
        c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, cx, cy, page, raw);
}
static void r_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c)
{
    rec("flat_rect %d %d %d %d %04x", x, y, w, h, c);
}
static void r_tex_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, uint16_t cx, uint16_t cy,
                       uint16_t page)
{
    rec("tex_rect %d %d %d %d %d %d clut %d %d page %03x", x, y, w, h, u, v, cx, cy, page);
}
static void r_tex_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                              int32_t v1, uint16_t cx, uint16_t cy, uint16_t page)
{
    rec("tex_rect_scaled %d %d %d %d %d %d %d %d clut %d %d page %03x", x, y, w, h, u0, v0, u1, v1, cx, cy, page);
}
static void r_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t c)
{
    rec("line %d %d %d %d %04x", x0, y0, x1, y1, c);
}
static void r_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1)
{
    rec("shaded_line %d %d %04x %d %d %04x", x0, y0, c0, x1, y1, c1);
}
// Leaves no line in the log. It serves both render slots of the table, 23 and 24.
static int32_t r_render(uint32_t* o, int32_t s, int32_t x, int32_t y, int32_t w, int32_t h)
{
    return sw_render_display(o, s, x, y, w, h);
}
static void r_vram_write(int32_t x, int32_t y, uint16_t v)
{
    rec("vram_write %d %d %04x", x, y, v);
    sw_vram_write(x, y, v);
}
static void r_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* src)
{
    rec("transfer_in %d %d %d %d", x, y, w, h);
    sw_vram_transfer_in(x, y, w, h, src);
}
// Passed on so that sw_get_draw_area, which sits directly in the table, reads back the area set
// here.
static void r_set_draw_area(int32_t l, int32_t t, int32_t r, int32_t b)
{
    rec("draw_area %d %d %d %d", l, t, r, b);
    sw_set_draw_area(l, t, r, b);
}
// Only logged. Line coordinates already contain the drawing offset when they reach the backend, as
// the polyline test shows.
static void r_set_draw_offset(int32_t x, int32_t y) { rec("draw_offset %d %d", x, y); }
static void r_wide_clear_margins(int32_t x, int32_t y, int32_t h, uint16_t c, int32_t f)
{
    rec("wide_clear_margins %d %d %d %04x %d", x, y, h, c, f);
}
static void r_wide_disable(void) { rec("wide_disable"); }

// Filled by position, so the order must follow GrBackend slot by slot. The sw_ functions placed
// here directly run without leaving a line. Of the wide slots, 32 to 38, only disable and clear
// margins are filled, and the null render_wide_display makes the GPU see a backend without wide
// support.
const GrBackend kRecordingBackend = {
    "recording",  r_init,           r_set_scale,     r_scale,          r_set_texture_filter, r_texture_filter,
    r_set_semi,   r_set_mask,       r_set_tw,        r_set_mod,        r_set_precise,        r_set_persp,
    r_fill,       r_copy,           r_flat_tri,      r_gouraud_tri,    r_tex_tri,            r_shaded_tex_tri,
    r_flat_rect,  r_tex_rect,       r_tex_rect_scaled, r_line,         r_shaded_line,        r_render,
    r_render,     r_vram_write,     sw_vram_read,    r_transfer_in,    sw_vram_transfer_out, r_set_draw_area,
    sw_get_draw_area, r_set_draw_offset, nullptr,    nullptr,          r_wide_disable,       nullptr,
    r_wide_clear_margins, nullptr,  nullptr,
};

// The order matters: the table goes in first so that gpu_init runs through it, and the log is
// emptied last so that a test does not see the calls made by start-up.
void gpu_start_recording()
{
    gr_install_table(&kRecordingBackend, 0);
    gpu_init();
    g_calls.clear();
}

// A plain prefix match with no word boundary: "line" does not find "shaded_line" lines, but
// "tex_rect" also finds those of "tex_rect_scaled".
std::vector<std::string> calls_starting(const char* prefix)
{
    std::vector<std::string> out;
    const std::string p(prefix);
    for (const std::string& c : g_calls)
        if (c.compare(0, p.size(), p) == 0)
            out.push_back(c);
    return out;
}

std::string last_call_starting(const char* prefix)
{
    const std::vector<std::string> calls = calls_starting(prefix);
    return calls.empty() ? "(none)" : calls.back();
}

// The GPU keeps its parser state between calls, so a command may be split over several of them, as
// the snapshot tests do.
void gp0(std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words)
        gpu_write_gp0(w);
}

} // namespace kvtest
