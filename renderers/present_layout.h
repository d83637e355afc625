/* Where a presented picture and its overlays land in the window, and when
 * an unchanged picture may skip its present: rules shared by the hardware
 * presenters, free of any graphics interface. Window coordinates have their
 * origin at the top-left corner; all arithmetic is integer. */
#ifndef KESTROVAN_RENDERERS_PRESENT_LAYOUT_H
#define KESTROVAN_RENDERERS_PRESENT_LAYOUT_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef struct PresentBox {
    int32_t x, y, w, h;
} PresentBox;

/* The box of a num:den picture in a win_w x win_h window: full height and
 * centred horizontally when the window is wider than the picture, else
 * full width and centred vertically. A ratio with a part <= 0 is 4:3. */
PresentBox present_display_viewport(int32_t win_w, int32_t win_h, int32_t num, int32_t den);
/* 1 when the box leaves part of the window uncovered. */
int32_t present_box_leaves_borders(PresentBox box, int32_t win_w, int32_t win_h);

/* A CPU-built image of 1 to 239 rows keeps its share of a 240-line frame:
 * the box's height becomes rows / 240 of it (at least 1), centred in the
 * box. Taller images fill the box. */
PresentBox present_cpu_rows_box(PresentBox box, int32_t rows);
/* Only the left `active` columns of a width-wide image are shown
 * (1 <= active < width): the box narrows to their share, left edge kept. */
PresentBox present_active_columns_box(PresentBox box, int32_t width, int32_t active);

/* A held copy of a window (held_w x held_h) shown in a window of another
 * shape keeps its own shape, centred; the same shape fills the window. */
PresentBox present_hold_fit(int32_t held_w, int32_t held_h, int32_t win_w, int32_t win_h);

/* Cuts a box at the window's right and bottom edges; 0 when less than one
 * pixel remains in either direction. */
int32_t present_box_clip_to_window(PresentBox* box, int32_t win_w, int32_t win_h);

/* Texture rectangle (left, top, right, bottom in 0..1) of the x, y, w, h
 * texels of a tw x th texture. Nearest sampling takes the exact edges, so
 * whole-number scales repeat every texel equally often; linear sampling
 * stays half a texel inside, so no texel next to the rectangle bleeds in. */
void present_texture_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t tw, int32_t th, int32_t linear,
                          float out[4]);

/* Present tiles: one bit per 16 x 16 pixel tile of VRAM (64 columns of 32
 * rows) set while what the tile shows changed since it was presented. */
typedef struct PresentTiles {
    uint64_t rows[32];
} PresentTiles;

void present_tiles_set_all(PresentTiles* t);
/* Marks, tests and clears the tiles of a VRAM rectangle (inclusive corners,
 * clipped to 1024 x 512; an empty rectangle has no tiles). */
void present_tiles_mark(PresentTiles* t, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
int32_t present_tiles_any(const PresentTiles* t, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void present_tiles_clear(PresentTiles* t, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
/* Whole tile rows of VRAM rows y0..y1 (clipped to 0..511). */
int32_t present_tiles_any_rows(const PresentTiles* t, int32_t y0, int32_t y1);
void present_tiles_clear_rows(PresentTiles* t, int32_t y0, int32_t y1);

/* Whether a present of an unchanged picture may be skipped. */
typedef struct PresentSkipQuery {
    int32_t forced_remaining;  /* presents that must not be skipped */
    int32_t same_source;       /* same path and source rectangle as the last present */
    int32_t tiles_dirty;       /* something shown changed since then */
    int32_t overlay_needs;     /* an overlay is shown or has just gone */
    int32_t vsync_owns_cadence;
    int32_t blend_owns_cadence;
} PresentSkipQuery;
int32_t present_may_skip(const PresentSkipQuery* q);

PSX_EXTERN_C_END

#endif
