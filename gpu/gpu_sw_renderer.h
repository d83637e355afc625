/* Software renderer backend: draws into the GPU's VRAM on the CPU. */
#ifndef KESTROVAN_GPU_GPU_SW_RENDERER_H
#define KESTROVAN_GPU_GPU_SW_RENDERER_H

#include "gpu/gpu_render.h"

PSX_EXTERN_C_BEGIN

/* The drawing target one rasterizer call writes: built on the stack per
 * call, never stored. */
typedef struct SwRasterTarget {
    uint16_t* pixels;
    int32_t width;
    int32_t height;
    int32_t scale;
    int32_t clip_x1, clip_y1, clip_x2, clip_y2;
} SwRasterTarget;

extern const GrBackend SW_BACKEND;

void sw_renderer_init(uint16_t* vram);
void sw_renderer_set_scale(int32_t scale);
int32_t sw_renderer_scale(void);
void sw_set_texture_filter(int32_t on);
int32_t sw_texture_filter(void);
void sw_set_semi_transparency(int32_t enabled, int32_t mode);
void sw_set_mask_bits(int32_t set, int32_t check);
void sw_set_texture_window(uint32_t word);
void sw_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw);
void sw_set_precise_triangle(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
void sw_set_perspective_triangle(int32_t valid, float q0, float q1, float q2);
int32_t sw_perspective_triangle_count(void);
void sw_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color);
void sw_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h);
void sw_vram_write(int32_t x, int32_t y, uint16_t value);
uint16_t sw_vram_read(int32_t x, int32_t y);
void sw_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* src);
void sw_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* dst);
int32_t sw_render_display(uint32_t* out, int32_t pitch, int32_t x, int32_t y, int32_t w, int32_t h);
int32_t sw_render_display_hires(uint32_t* out, int32_t pitch, int32_t x, int32_t y, int32_t w, int32_t h);
void sw_set_draw_area(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
void sw_get_draw_area(int32_t* x1, int32_t* y1, int32_t* x2, int32_t* y2);
void sw_set_draw_offset(int32_t x, int32_t y);

void sw_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t color);
void sw_draw_gouraud_triangle(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2,
                              int32_t y2, uint16_t c2);
void sw_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                               int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint16_t clut_x,
                               uint16_t clut_y, uint16_t page);
void sw_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                      int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                      int32_t u2, int32_t v2, uint32_t c2, uint16_t clut_x, uint16_t clut_y,
                                      uint16_t page, int32_t raw);
void sw_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color);
void sw_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, uint16_t clut_x,
                           uint16_t clut_y, uint16_t page);
void sw_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                  int32_t v1, uint16_t clut_x, uint16_t clut_y, uint16_t page);
void sw_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t color);
void sw_draw_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1);

void sw_wide_configure(int32_t width, int32_t margin);
uint16_t* sw_wide_set_target(int32_t key);
void sw_wide_disable_target(void);
void sw_wide_clear(int32_t key, int32_t y, int32_t h, uint16_t color);
void sw_wide_clear_margins(int32_t key, int32_t y, int32_t h, uint16_t color, int32_t sides);
int32_t sw_render_wide_display(uint32_t* out, int32_t pitch, int32_t key, int32_t y, int32_t h);
int32_t sw_wide_dump_full(uint32_t* out, int32_t capacity, int32_t* width, int32_t* height, int32_t key);
int32_t sw_wide_width(void);
void sw_wide_emit_tile(int32_t top, int32_t x, int32_t y, int32_t u, int32_t v, uint16_t clut_x, uint16_t clut_y,
                       uint16_t page, uint32_t color, int32_t semi, int32_t mode, int32_t raw);

/* The bilinear fetch's clamp range: u_min, v_min, u_max, v_max. */
void sw_get_uv_limits(int32_t out[4]);

/* Above native resolution, primitives are drawn by a pool of threads
 * sized from the host's processors (one fewer than the process may use, so
 * the caller keeps one): the drawing operations above queue their work and
 * return. Every operation here that reads or writes pixels in any other way
 * waits for the queue first, and so must any code that touches the VRAM
 * array (or a shadow or wide surface) directly: sw_raster_sync returns
 * once every queued primitive is drawn. The picture is the same with any
 * number of threads. sw_raster_set_workers is a seam for tests and
 * benchmarks: 0 draws on the calling thread, n > 0 uses n workers, -1 the
 * host's default. */
void sw_raster_sync(void);
void sw_raster_set_workers(int32_t n);
int32_t sw_raster_workers(void);

PSX_EXTERN_C_END

#endif
