/* Renderer backend table: every drawing operation, VRAM access and display
 * conversion of the GPU goes through the active table. */
#ifndef KESTROVAN_GPU_GPU_RENDER_H
#define KESTROVAN_GPU_GPU_RENDER_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef struct GrBackend {
    /* Shown in brackets in the line printed when gr_set_backend selects a hardware table. */
    const char* name;
    /* Receives the VRAM array of 16-bit pixels. The entries from here to perspective_triangle's
       neighbours that have no null test in the wrappers must be filled before they are called. */
    void (*init)(uint16_t* vram);
    void (*set_scale)(int32_t scale);
    /* The getters ask the table itself, because the wrappers keep no copy of scale or filter. */
    int32_t (*scale)(void);
    void (*set_texture_filter)(int32_t on);
    int32_t (*texture_filter)(void);
    void (*set_semi_transparency)(int32_t enabled, int32_t mode);
    void (*set_mask_bits)(int32_t set, int32_t check);
    void (*set_texture_window)(uint32_t value);
    void (*set_color_modulation)(int32_t r, int32_t g, int32_t b, int32_t raw);
    /* May be null; the wrapper then drops the call. The valid flag travels with the coordinates,
       so one entry serves both to supply a set and to withdraw it. */
    void (*set_precise_triangle)(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                                 int32_t y2);
    /* May be null independently of the precise entry, since each wrapper tests only its own
       pointer. */
    void (*set_perspective_triangle)(int32_t valid, float w0, float w1, float w2);
    /* Colours are 16-bit at this level although gr_fill_rect takes 32 bits; the wrapper has
       already cut off the upper half. */
    void (*fill_rect)(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color);
    void (*copy_rect)(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h);
    void (*draw_flat_triangle)(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                               uint16_t color);
    void (*draw_gouraud_triangle)(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1,
                                  int32_t x2, int32_t y2, uint16_t c2);
    void (*draw_textured_triangle)(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1,
                                   int32_t u1, int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2,
                                   uint16_t clut_x, uint16_t clut_y, uint16_t page);
    /* The only operation here whose vertex colours are 32-bit. Changing them to uint16_t to match
       the Gouraud entry would lose the upper bits the wrapper deliberately leaves in place. */
    void (*draw_shaded_textured_triangle)(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                          int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                          int32_t u2, int32_t v2, uint32_t c2, uint16_t clut_x, uint16_t clut_y,
                                          uint16_t page, int32_t raw);
    void (*draw_flat_rect)(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color);
    void (*draw_textured_rect)(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, uint16_t clut_x,
                               uint16_t clut_y, uint16_t page);
    void (*draw_textured_rect_scaled)(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0,
                                      int32_t u1, int32_t v1, uint16_t clut_x, uint16_t clut_y, uint16_t page);
    void (*draw_line)(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t color);
    void (*draw_shaded_line)(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1);
    int32_t (*render_display)(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h);
    int32_t (*render_display_hires)(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h);
    void (*vram_write)(int32_t x, int32_t y, uint16_t value);
    uint16_t (*vram_read)(int32_t x, int32_t y);
    /* A whole rectangle in one call, read from src; the table must not modify that memory. The
       opposite direction fills dst, which the caller has to provide large enough for the
       rectangle. */
    void (*vram_transfer_in)(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* src);
    void (*vram_transfer_out)(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* dst);
    /* Also called by gpu_snapshot_read after a load, so that the table's drawing area follows the
       restored registers. */
    void (*set_draw_area)(int32_t left, int32_t top, int32_t right, int32_t bottom);
    void (*get_draw_area)(int32_t* left, int32_t* top, int32_t* right, int32_t* bottom);
    void (*set_draw_offset)(int32_t x, int32_t y);
    /* From here to the end of the table each entry may be null, and the wrappers then do nothing
       or return a fixed value. */
    void (*wide_configure)(int32_t width, int32_t margin);
    /* The slot of the selected wide surface, -1 when none could be had. */
    int32_t (*wide_set_target)(int32_t vram_x);
    void (*wide_disable_target)(void);
    void (*wide_clear)(int32_t x, int32_t y, int32_t h, uint16_t color);
    void (*wide_clear_margins)(int32_t x, int32_t y, int32_t h, uint16_t color, int32_t flags);
    /* Its presence alone makes gr_wide_supported() report support. A table that sets this but
       leaves the other wide entries null would claim support while those calls are dropped. */
    int32_t (*render_wide_display)(uint32_t* out, int32_t stride, int32_t vram_x, int32_t y, int32_t h);
    /* capacity limits what may be stored in out, and the dimensions come back through width and
       height. */
    int32_t (*wide_dump_full)(uint32_t* out, int32_t capacity, int32_t* width, int32_t* height, int32_t vram_x);
} GrBackend;

/* With 8-byte pointers this is 39 * 8 = 312 bytes. It stops the build when an entry is added or
   removed without updating the count, but two swapped entries keep the size and pass unnoticed. */
PSX_STATIC_ASSERT(sizeof(GrBackend) == 39 * sizeof(void*), "GrBackend is a name and 38 operations");

/* These numbers are what gr_set_backend accepts and gr_backend returns. Any other number passed to
   gr_set_backend selects software. */
enum { GR_BACKEND_SOFTWARE = 0, GR_BACKEND_OPENGL = 1, GR_BACKEND_VULKAN = 2 };

/* Returns nothing, so a caller that needs to know whether its request was met must compare
   gr_backend() with the number it passed. Work queued by the software rasterizer is finished
   before the switch. */
void gr_set_backend(int32_t which);
/* The backend in use, not the one asked for: after a Vulkan request that fell back it returns 0,
   not 2. */
int32_t gr_backend(void);
/* The active table. */
const GrBackend* gr_active_table(void);
/* Makes a table active as backend number `which` without the selection's
 * lookups; used by tests to drive the GPU with a recording table. */
void gr_install_table(const GrBackend* table, int32_t which);
/* 1 or 0 for the active table at the time of the call; the answer can change after a switch, so it
   should not be kept across one. */
int32_t gr_wide_supported(void);

/* Select the backend first: the call goes to whichever table is active, and a later selection does
   not repeat it. */
void gr_init(uint16_t* vram);
void gr_set_scale(int32_t scale);
int32_t gr_scale(void);
void gr_set_texture_filter(int32_t on);
int32_t gr_texture_filter(void);
void gr_set_semi_transparency(int32_t enabled, int32_t mode);
void gr_set_mask_bits(int32_t set, int32_t check);
void gr_set_texture_window(uint32_t value);
void gr_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw);
/* Purely optional information: the call has no effect on a table without the entry, and there is
   no result to tell the caller so. */
void gr_set_precise_triangle(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
void gr_set_perspective_triangle(int32_t valid, float w0, float w1, float w2);
/* Colours are declared 32-bit in this interface, but only the low 16 bits reach the table. */
void gr_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color);
void gr_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h);
void gr_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color);
void gr_draw_gouraud_triangle(int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1, uint32_t c1, int32_t x2,
                              int32_t y2, uint32_t c2);
void gr_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                               int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint32_t clut_x,
                               uint32_t clut_y, uint32_t page);
/* c0 to c2 are the exception to the narrowing and arrive unchanged; raw is also passed on as
   given. */
void gr_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                      int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                      int32_t u2, int32_t v2, uint32_t c2, uint32_t clut_x, uint32_t clut_y,
                                      uint32_t page, int32_t raw);
void gr_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color);
void gr_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, uint32_t clut_x,
                           uint32_t clut_y, uint32_t page);
void gr_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                  int32_t v1, uint32_t clut_x, uint32_t clut_y, uint32_t page);
void gr_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t color);
void gr_draw_shaded_line(int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1, uint32_t c1);
int32_t gr_render_display(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h);
int32_t gr_render_display_hires(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h);
void gr_vram_write(int32_t x, int32_t y, uint32_t value);
/* Asks the active table rather than reading the array directly, so the table can account for
   pixels it has not yet put there. */
uint16_t gr_vram_read(int32_t x, int32_t y);
void gr_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* src);
void gr_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* dst);
void gr_set_draw_area(int32_t left, int32_t top, int32_t right, int32_t bottom);
/* The four pointers go to the table without a null test, so pass valid ones. */
void gr_get_draw_area(int32_t* left, int32_t* top, int32_t* right, int32_t* bottom);
void gr_set_draw_offset(int32_t x, int32_t y);
void gr_wide_configure(int32_t width, int32_t margin);
/* -1 means no target, whether the table has no wide surfaces or could not provide one. */
int32_t gr_wide_set_target(int32_t vram_x);
void gr_wide_disable_target(void);
void gr_wide_clear(int32_t x, int32_t y, int32_t h, uint32_t color);
void gr_wide_clear_margins(int32_t x, int32_t y, int32_t h, uint32_t color, int32_t flags);
/* 0 when the table has no such entry; out then holds whatever it held before. */
int32_t gr_render_wide_display(uint32_t* out, int32_t stride, int32_t vram_x, int32_t y, int32_t h);
/* Check for a result of 0 before reading width and height, which stay unset when the table lacks
   the entry. */
int32_t gr_wide_dump_full(uint32_t* out, int32_t capacity, int32_t* width, int32_t* height, int32_t vram_x);

PSX_EXTERN_C_END

#endif
