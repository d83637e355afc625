/*
 * Forwards each gr_ drawing, VRAM and display call to the function table in g_b, which is the
 * software table until a selection replaces it. g_effective holds the number of the table in use,
 * and the two are written together so that they agree. Both ways of switching tables first drain
 * the software rasterizer's queue. The wrappers narrow 32-bit colour, CLUT and page arguments to
 * the 16 bits the tables take. Entries for precise and perspective vertices and for the wide
 * surface may be null and are tested before use; the others are called without a test.
 */
#include "gpu/gpu_render.h"

#include <cstdio>

#include "gpu/gpu_sw_renderer.h"
#include "renderers/gpu_gl_renderer.h"
#include "renderers/gpu_vk_renderer.h"

// Starting on a real table lets the wrappers below dereference g_b without a null test even before
// any selection. It is never set to null: both switching functions substitute the software table.
static const GrBackend* g_b = &SW_BACKEND;
static int32_t g_effective = GR_BACKEND_SOFTWARE;

/* Makes a hardware table active with its report line; 0 (after the
 * fallback line) when the build has no such table. */
static int select_hardware(const GrBackend* table, int32_t which, const char* kind)
{
    // The getter returns null when it has no table to offer. In that case neither variable is
    // touched, and the caller does the actual fallback.
    if (table) {
        g_b = table;
        g_effective = which;
        std::printf("kestrovan: renderer = %s (%s)\n", kind, table->name);
        // Flushed so the line appears at once even when stdout is a pipe or file and therefore
        // buffered.
        std::fflush(stdout);
        return 1;
    }
    // The three escaped bytes are a UTF-8 em dash. The space after the last one matters: a hex
    // escape takes in every hex digit that follows, so an f placed directly behind it would become
    // part of the escape.
    std::printf("kestrovan: renderer = %s requested but unavailable \xE2\x80\x94 falling back to software\n", kind);
    std::fflush(stdout);
    return 0;
}

/* A hardware renderer keeps the software one as its CPU copy and reads and
 * writes that VRAM array on its own: whatever the drawing threads still
 * hold for the software table is drawn before another table takes over. */
void gr_set_backend(int32_t which)
{
    // Must come before g_b changes. It also runs when the request is for software or ends there.
    sw_raster_sync();
    // The && asks for the OpenGL table only when OpenGL was requested. A null table makes the
    // whole condition false, so control passes the Vulkan test and reaches the software
    // assignment.
    if (which == GR_BACKEND_OPENGL && select_hardware(gl_backend_get(), which, "opengl"))
        return;
    if (which == GR_BACKEND_VULKAN && select_hardware(vk_backend_get(), which, "vulkan"))
        return;
    // Reached for a software request, for an unknown number and for a hardware request without a
    // table. For example, which = 1 with a null OpenGL table leaves gr_backend() at 0.
    g_b = &SW_BACKEND;
    g_effective = GR_BACKEND_SOFTWARE;
}

int32_t gr_backend(void) { return g_effective; }
const GrBackend* gr_active_table(void) { return g_b; }

// Unlike gr_set_backend it prints nothing and does not check that which fits the table. A null
// table restores software whatever number was passed: (null, 2) gives gr_backend() 0.
void gr_install_table(const GrBackend* table, int32_t which)
{
    sw_raster_sync();
    g_b = table ? table : &SW_BACKEND;
    g_effective = table ? which : GR_BACKEND_SOFTWARE;
}

// One entry answers for the whole wide group. The other wide wrappers still test their own
// pointers, so a partly filled table does not crash them.
int32_t gr_wide_supported(void) { return g_b->render_wide_display != nullptr; }

// Reaches only the table active at this moment. Neither switching function calls init on the table
// it installs.
void gr_init(uint16_t* vram) { g_b->init(vram); }
// Settings from here on go to the active table alone; a switch does not replay them to the next
// one.
void gr_set_scale(int32_t scale) { g_b->set_scale(scale); }
int32_t gr_scale(void) { return g_b->scale(); }
void gr_set_texture_filter(int32_t on) { g_b->set_texture_filter(on); }
int32_t gr_texture_filter(void) { return g_b->texture_filter(); }
void gr_set_semi_transparency(int32_t enabled, int32_t mode) { g_b->set_semi_transparency(enabled, mode); }
void gr_set_mask_bits(int32_t set, int32_t check) { g_b->set_mask_bits(set, check); }
void gr_set_texture_window(uint32_t value) { g_b->set_texture_window(value); }
void gr_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw) { g_b->set_color_modulation(r, g, b, raw); }

// A table without this entry ignores the call silently, so callers need not ask which backend is
// active.
void gr_set_precise_triangle(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    if (g_b->set_precise_triangle)
        g_b->set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}

void gr_set_perspective_triangle(int32_t valid, float w0, float w1, float w2)
{
    if (g_b->set_perspective_triangle)
        g_b->set_perspective_triangle(valid, w0, w1, w2);
}

void gr_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color)
{
    // The cast keeps the low 16 bits: 0x12345678 arrives as 0x5678. The other 16-bit arguments are
    // narrowed the same way.
    g_b->fill_rect(x, y, w, h, (uint16_t)color);
}

void gr_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
    g_b->copy_rect(sx, sy, dx, dy, w, h);
}

void gr_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color)
{
    g_b->draw_flat_triangle(x0, y0, x1, y1, x2, y2, (uint16_t)color);
}

void gr_draw_gouraud_triangle(int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1, uint32_t c1, int32_t x2,
                              int32_t y2, uint32_t c2)
{
    g_b->draw_gouraud_triangle(x0, y0, (uint16_t)c0, x1, y1, (uint16_t)c1, x2, y2, (uint16_t)c2);
}

void gr_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                               int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint32_t clut_x,
                               uint32_t clut_y, uint32_t page)
{
    g_b->draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, (uint16_t)clut_x, (uint16_t)clut_y,
                                (uint16_t)page);
}

void gr_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                      int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                      int32_t u2, int32_t v2, uint32_t c2, uint32_t clut_x, uint32_t clut_y,
                                      uint32_t page, int32_t raw)
{
    // The vertex colours c0 to c2 pass through at full 32 bits, unlike those of the Gouraud
    // triangle; only the CLUT position and page are narrowed.
    g_b->draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, (uint16_t)clut_x,
                                       (uint16_t)clut_y, (uint16_t)page, raw);
}

void gr_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color)
{
    g_b->draw_flat_rect(x, y, w, h, (uint16_t)color);
}

void gr_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, uint32_t clut_x,
                           uint32_t clut_y, uint32_t page)
{
    g_b->draw_textured_rect(x, y, w, h, u, v, (uint16_t)clut_x, (uint16_t)clut_y, (uint16_t)page);
}

void gr_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                  int32_t v1, uint32_t clut_x, uint32_t clut_y, uint32_t page)
{
    g_b->draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, (uint16_t)clut_x, (uint16_t)clut_y, (uint16_t)page);
}

void gr_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t color)
{
    g_b->draw_line(x0, y0, x1, y1, (uint16_t)color);
}

void gr_draw_shaded_line(int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1, uint32_t c1)
{
    g_b->draw_shaded_line(x0, y0, (uint16_t)c0, x1, y1, (uint16_t)c1);
}

int32_t gr_render_display(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h)
{
    return g_b->render_display(out, stride, x, y, w, h);
}

int32_t gr_render_display_hires(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h)
{
    return g_b->render_display_hires(out, stride, x, y, w, h);
}

void gr_vram_write(int32_t x, int32_t y, uint32_t value) { g_b->vram_write(x, y, (uint16_t)value); }
uint16_t gr_vram_read(int32_t x, int32_t y) { return g_b->vram_read(x, y); }

void gr_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* src)
{
    g_b->vram_transfer_in(x, y, w, h, src);
}

void gr_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* dst)
{
    g_b->vram_transfer_out(x, y, w, h, dst);
}

void gr_set_draw_area(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    g_b->set_draw_area(left, top, right, bottom);
}

void gr_get_draw_area(int32_t* left, int32_t* top, int32_t* right, int32_t* bottom)
{
    g_b->get_draw_area(left, top, right, bottom);
}

void gr_set_draw_offset(int32_t x, int32_t y) { g_b->set_draw_offset(x, y); }

void gr_wide_configure(int32_t width, int32_t margin)
{
    if (g_b->wide_configure)
        g_b->wide_configure(width, margin);
}

int32_t gr_wide_set_target(int32_t vram_x)
{
    // A table without wide surfaces answers -1, the same value as a failed selection, so callers
    // handle both cases alike.
    return g_b->wide_set_target ? g_b->wide_set_target(vram_x) : -1;
}

void gr_wide_disable_target(void)
{
    if (g_b->wide_disable_target)
        g_b->wide_disable_target();
}

void gr_wide_clear(int32_t x, int32_t y, int32_t h, uint32_t color)
{
    if (g_b->wide_clear)
        g_b->wide_clear(x, y, h, (uint16_t)color);
}

void gr_wide_clear_margins(int32_t x, int32_t y, int32_t h, uint32_t color, int32_t flags)
{
    if (g_b->wide_clear_margins)
        g_b->wide_clear_margins(x, y, h, (uint16_t)color, flags);
}

int32_t gr_render_wide_display(uint32_t* out, int32_t stride, int32_t vram_x, int32_t y, int32_t h)
{
    // Without the entry the result is 0 and out is left untouched.
    return g_b->render_wide_display ? g_b->render_wide_display(out, stride, vram_x, y, h) : 0;
}

int32_t gr_wide_dump_full(uint32_t* out, int32_t capacity, int32_t* width, int32_t* height, int32_t vram_x)
{
    // When the entry is missing, *width and *height are not written either, so callers must test
    // the result before using them.
    return g_b->wide_dump_full ? g_b->wide_dump_full(out, capacity, width, height, vram_x) : 0;
}
