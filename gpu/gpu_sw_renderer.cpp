#include "gpu/gpu_sw_renderer.h"

#include <cstring>

#include "gpu/gpu_vram_dirty.h"

/* The raw VRAM operations (pixel access, transfers, fill, copy, display
 * conversion) and the drawing-state setters. Drawn primitives are accepted
 * and not rasterised yet; there is no high-resolution shadow and no wide
 * surface, so the scale stays 1. */

static uint16_t* g_vram = nullptr;
static int32_t g_scale = 1;
static int32_t g_clip_x1 = 0, g_clip_y1 = 0, g_clip_x2 = 1023, g_clip_y2 = 511;
static int32_t g_semi_trans_enabled = 0;
static int32_t g_semi_trans_mode = 0;
static int32_t g_mask_set_bit = 0;
static int32_t g_mask_check_bit = 0;
static uint8_t g_tw_mask_x = 0, g_tw_mask_y = 0, g_tw_off_x = 0, g_tw_off_y = 0;
static uint8_t g_mod_r = 16, g_mod_g = 16, g_mod_b = 16;
static int32_t g_raw_texture = 0;
static int32_t g_texture_filter = 0;
static int32_t g_precise_valid = 0;
static int32_t g_precise_x16[3], g_precise_y16[3];
static int32_t g_perspective_valid = 0;
static float g_perspective_q[3];
static int32_t g_perspective_triangles = 0;

static inline void mark_rows(uint32_t y, int32_t h)
{
    if (g_psx_vram_dirty_tracking)
        gpu_vram_dirty_mark_rows(y, (uint32_t)h);
}

void sw_renderer_init(uint16_t* vram)
{
    g_vram = vram;
    g_clip_x1 = 0;
    g_clip_y1 = 0;
    g_clip_x2 = 1023;
    g_clip_y2 = 511;
    g_semi_trans_enabled = 0;
    g_semi_trans_mode = 0;
    g_mask_set_bit = 0;
    g_mask_check_bit = 0;
    g_tw_mask_x = g_tw_mask_y = g_tw_off_x = g_tw_off_y = 0;
    g_mod_r = g_mod_g = g_mod_b = 16;
    g_raw_texture = 0;
    g_texture_filter = 0;
}

void sw_renderer_set_scale(int32_t) { g_scale = 1; }
int32_t sw_renderer_scale(void) { return g_scale; }
void sw_set_texture_filter(int32_t on) { g_texture_filter = on != 0; }
int32_t sw_texture_filter(void) { return g_texture_filter; }

void sw_set_semi_transparency(int32_t enabled, int32_t mode)
{
    g_semi_trans_enabled = enabled;
    g_semi_trans_mode = mode & 3;
}

void sw_set_mask_bits(int32_t set, int32_t check)
{
    g_mask_set_bit = set;
    g_mask_check_bit = check;
}

void sw_set_texture_window(uint32_t word)
{
    g_tw_mask_x = (uint8_t)(word & 31u);
    g_tw_mask_y = (uint8_t)((word >> 5) & 31u);
    g_tw_off_x = (uint8_t)((word >> 10) & 31u);
    g_tw_off_y = (uint8_t)((word >> 15) & 31u);
}

void sw_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw)
{
    g_mod_r = (uint8_t)(r >> 3);
    g_mod_g = (uint8_t)(g >> 3);
    g_mod_b = (uint8_t)(b >> 3);
    g_raw_texture = raw;
}

void sw_set_precise_triangle(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    g_precise_x16[0] = x0;
    g_precise_y16[0] = y0;
    g_precise_x16[1] = x1;
    g_precise_y16[1] = y1;
    g_precise_x16[2] = x2;
    g_precise_y16[2] = y2;
    g_precise_valid = valid != 0;
}

void sw_set_perspective_triangle(int32_t valid, float q0, float q1, float q2)
{
    g_perspective_q[0] = q0;
    g_perspective_q[1] = q1;
    g_perspective_q[2] = q2;
    if (valid && q0 > 0.0f && q1 > 0.0f && q2 > 0.0f) {
        g_perspective_valid = 1;
        g_perspective_triangles++;
    } else {
        g_perspective_valid = 0;
    }
}

int32_t sw_perspective_triangle_count(void) { return g_perspective_triangles; }

void sw_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color)
{
    if (!g_vram || w <= 0 || h <= 0)
        return;
    x &= 1023;
    y &= 511;
    for (int32_t i = 0; i < h; i++) {
        uint16_t* row = g_vram + (size_t)((y + i) & 511) * 1024u;
        for (int32_t j = 0; j < w; j++)
            row[(x + j) & 1023] = color;
    }
    mark_rows((uint32_t)y, h);
}

void sw_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
    if (!g_vram || w <= 0 || h <= 0)
        return;
    if (w > 1024)
        w = 1024;
    uint16_t buf[1024];
    const uint16_t force = g_mask_set_bit ? 0x8000u : 0u;
    for (int32_t n = 0; n < h; n++) {
        const uint16_t* src = g_vram + (size_t)((sy + n) & 511) * 1024u;
        for (int32_t j = 0; j < w; j++)
            buf[j] = src[(sx + j) & 1023];
        uint16_t* dst = g_vram + (size_t)((dy + n) & 511) * 1024u;
        for (int32_t j = 0; j < w; j++) {
            uint16_t* p = &dst[(dx + j) & 1023];
            if (g_mask_check_bit && (*p & 0x8000u))
                continue;
            *p = (uint16_t)(buf[j] | force);
        }
    }
    mark_rows((uint32_t)(dy & 511), h);
}

void sw_vram_write(int32_t x, int32_t y, uint16_t value)
{
    if (!g_vram)
        return;
    g_vram[(size_t)(y & 511) * 1024u + (uint32_t)(x & 1023)] = value;
    if (g_psx_vram_dirty_tracking)
        gpu_vram_dirty_mark_row_impl((uint32_t)(y & 511));
}

uint16_t sw_vram_read(int32_t x, int32_t y)
{
    return g_vram ? g_vram[(size_t)(y & 511) * 1024u + (uint32_t)(x & 1023)] : 0;
}

void sw_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* src)
{
    if (!src || !g_vram || w <= 0 || h <= 0)
        return;
    x &= 1023;
    y &= 511;
    if (x == 0 && y == 0 && w == 1024 && h == 512) {
        std::memcpy(g_vram, src, 1024u * 512u * 2u);
    } else if (x + w <= 1024 && y + h <= 512) {
        for (int32_t i = 0; i < h; i++)
            std::memcpy(g_vram + (size_t)(y + i) * 1024u + (uint32_t)x, src + (size_t)i * (uint32_t)w,
                        (size_t)w * 2u);
    } else {
        for (int32_t i = 0; i < h; i++) {
            uint16_t* row = g_vram + (size_t)((y + i) & 511) * 1024u;
            for (int32_t j = 0; j < w; j++)
                row[(x + j) & 1023] = src[(size_t)i * (uint32_t)w + (uint32_t)j];
        }
    }
    mark_rows((uint32_t)y, h);
}

void sw_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* dst)
{
    if (!dst || !g_vram || w <= 0 || h <= 0)
        return;
    for (int32_t i = 0; i < h; i++) {
        const uint16_t* row = g_vram + (size_t)((y + i) & 511) * 1024u;
        for (int32_t j = 0; j < w; j++)
            dst[(size_t)i * (uint32_t)w + (uint32_t)j] = row[(x + j) & 1023];
    }
}

static inline uint32_t host_pixel(uint16_t p)
{
    uint32_t r = p & 31u, g = (p >> 5) & 31u, b = (p >> 10) & 31u;
    r = (r << 3) | (r >> 2);
    g = (g << 3) | (g >> 2);
    b = (b << 3) | (b >> 2);
    return 0xFF000000u | r << 16 | g << 8 | b;
}

int32_t sw_render_display(uint32_t* out, int32_t pitch, int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (!out || !g_vram || w <= 0 || h <= 0)
        return 0;
    for (int32_t r = 0; r < h; r++) {
        uint32_t* o = (uint32_t*)((uint8_t*)out + (size_t)r * (uint32_t)pitch);
        const uint16_t* row = g_vram + (size_t)((y + r) & 511) * 1024u;
        for (int32_t i = 0; i < w; i++)
            o[i] = host_pixel(row[(x + i) & 1023]);
    }
    return w * h;
}

int32_t sw_render_display_hires(uint32_t* out, int32_t pitch, int32_t x, int32_t y, int32_t w, int32_t h)
{
    return sw_render_display(out, pitch, x, y, w, h);
}

static int32_t clampi(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

void sw_set_draw_area(int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    g_clip_x1 = clampi(x1, 0, 1023);
    g_clip_y1 = clampi(y1, 0, 511);
    g_clip_x2 = clampi(x2, 0, 1023);
    g_clip_y2 = clampi(y2, 0, 511);
}

void sw_get_draw_area(int32_t* x1, int32_t* y1, int32_t* x2, int32_t* y2)
{
    if (x1)
        *x1 = g_clip_x1;
    if (y1)
        *y1 = g_clip_y1;
    if (x2)
        *x2 = g_clip_x2;
    if (y2)
        *y2 = g_clip_y2;
}

void sw_set_draw_offset(int32_t, int32_t) {}

/* Drawn primitives: accepted, not rasterised yet; precise and perspective
 * data apply to exactly one triangle, so the triangle entries drop them. */
static void sw_draw_flat_triangle(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint16_t)
{
    g_precise_valid = 0;
    g_perspective_valid = 0;
}
static void sw_draw_gouraud_triangle(int32_t, int32_t, uint16_t, int32_t, int32_t, uint16_t, int32_t, int32_t,
                                     uint16_t)
{
    g_precise_valid = 0;
    g_perspective_valid = 0;
}
static void sw_draw_textured_triangle(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                      int32_t, int32_t, int32_t, int32_t, uint16_t, uint16_t, uint16_t)
{
    g_precise_valid = 0;
    g_perspective_valid = 0;
}
static void sw_draw_shaded_textured_triangle(int32_t, int32_t, int32_t, int32_t, uint32_t, int32_t, int32_t, int32_t,
                                             int32_t, uint32_t, int32_t, int32_t, int32_t, int32_t, uint32_t,
                                             uint16_t, uint16_t, uint16_t, int32_t)
{
    g_precise_valid = 0;
    g_perspective_valid = 0;
}
static void sw_draw_flat_rect(int32_t, int32_t, int32_t, int32_t, uint16_t) {}
static void sw_draw_textured_rect(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint16_t, uint16_t, uint16_t)
{
}
static void sw_draw_textured_rect_scaled(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                         uint16_t, uint16_t, uint16_t)
{
}
static void sw_draw_line(int32_t, int32_t, int32_t, int32_t, uint16_t) {}
static void sw_draw_shaded_line(int32_t, int32_t, uint16_t, int32_t, int32_t, uint16_t) {}
static void sw_wide_configure(int32_t, int32_t) {}
static void sw_wide_set_target(int32_t) {}
static void sw_wide_disable_target(void) {}
static void sw_wide_clear(int32_t, int32_t, int32_t, uint16_t) {}
static void sw_wide_clear_margins(int32_t, int32_t, int32_t, uint16_t, int32_t) {}
static int32_t sw_render_wide_display(uint32_t*, int32_t, int32_t, int32_t, int32_t) { return 0; }
static int32_t sw_wide_dump_full(uint32_t*, int32_t, int32_t*, int32_t*, int32_t) { return 0; }

const GrBackend SW_BACKEND = {
    "software",
    sw_renderer_init,
    sw_renderer_set_scale,
    sw_renderer_scale,
    sw_set_texture_filter,
    sw_texture_filter,
    sw_set_semi_transparency,
    sw_set_mask_bits,
    sw_set_texture_window,
    sw_set_color_modulation,
    sw_set_precise_triangle,
    sw_set_perspective_triangle,
    sw_fill_rect,
    sw_copy_rect,
    sw_draw_flat_triangle,
    sw_draw_gouraud_triangle,
    sw_draw_textured_triangle,
    sw_draw_shaded_textured_triangle,
    sw_draw_flat_rect,
    sw_draw_textured_rect,
    sw_draw_textured_rect_scaled,
    sw_draw_line,
    sw_draw_shaded_line,
    sw_render_display,
    sw_render_display_hires,
    sw_vram_write,
    sw_vram_read,
    sw_vram_transfer_in,
    sw_vram_transfer_out,
    sw_set_draw_area,
    sw_get_draw_area,
    sw_set_draw_offset,
    sw_wide_configure,
    sw_wide_set_target,
    sw_wide_disable_target,
    sw_wide_clear,
    sw_wide_clear_margins,
    sw_render_wide_display,
    sw_wide_dump_full,
};
