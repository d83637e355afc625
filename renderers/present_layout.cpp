/*
 * Works out integer boxes in the window and keeps a bit map of changed VRAM tiles. The box
 * functions take and return values, so a viewport can be narrowed step by step to the rows or
 * columns an image fills and then cut at the window's edges. The tile functions share a map the
 * caller owns and clip their corners before any shift or index is formed from them.
 */
#include "renderers/present_layout.h"

namespace {

inline int32_t mini(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t maxi(int32_t a, int32_t b) { return a > b ? a : b; }

/* Bits of the 16-pixel tile columns x0 >> 4 to x1 >> 4 (0 <= x0 <= x1 <=
 * 1023) in one row of the tile map. */
inline uint64_t tile_columns(int32_t x0, int32_t x1)
{
    const int32_t c0 = x0 >> 4, c1 = x1 >> 4;
    // All 64 columns are a separate case because shifting a 64-bit value by 64 is undefined. For x
    // 16 to 47 the columns are 1 and 2, giving 3 << 1 = 6.
    return c1 - c0 == 63 ? ~0ull : (((1ull << (c1 - c0 + 1)) - 1ull) << c0);
}

// Corners are inclusive, so x0 == x1 is still one pixel wide; callers must stop on false, since
// the clipped corners are then out of order.
bool clip_vram(int32_t* x0, int32_t* y0, int32_t* x1, int32_t* y1)
{
    *x0 = maxi(*x0, 0);
    *y0 = maxi(*y0, 0);
    *x1 = mini(*x1, 1023);
    *y1 = mini(*y1, 511);
    return *x1 >= *x0 && *y1 >= *y0;
}

} // namespace

PresentBox present_display_viewport(int32_t win_w, int32_t win_h, int32_t num, int32_t den)
{
    if (num <= 0 || den <= 0) {
        num = 4;
        den = 3;
    }
    // The products are 64-bit so large windows cannot overflow. A 1920 x 1080 window at 4:3 needs
    // 1440 rows, so the width becomes 1440 with x = 240.
    const int64_t full_h = (int64_t)win_w * den / num;
    if (win_h < full_h) {
        const int32_t w = (int32_t)((int64_t)win_h * num / den);
        return PresentBox{(win_w - w) / 2, 0, w, win_h};
    }
    return PresentBox{0, (int32_t)((win_h - full_h) / 2), win_w, (int32_t)full_h};
}

int32_t present_box_leaves_borders(PresentBox box, int32_t win_w, int32_t win_h)
{
    return box.x > 0 || box.y > 0 || box.x + box.w < win_w || box.y + box.h < win_h;
}

PresentBox present_cpu_rows_box(PresentBox box, int32_t rows)
{
    if (rows < 1 || rows > 239)
        return box;
    // With 224 rows and a box 960 high, the height is 896 and the top moves down 32.
    const int32_t h = maxi(1, (int32_t)((int64_t)rows * box.h / 240));
    return PresentBox{box.x, box.y + (box.h - h) / 2, box.w, h};
}

PresentBox present_active_columns_box(PresentBox box, int32_t width, int32_t active)
{
    if (active < 1 || active >= width)
        return box;
    return PresentBox{box.x, box.y, maxi(1, (int32_t)((int64_t)active * box.w / width)), box.h};
}

PresentBox present_hold_fit(int32_t held_w, int32_t held_h, int32_t win_w, int32_t win_h)
{
    // Cross-multiplying compares the shapes without rounding, and the size test keeps zero out of
    // the divisions below.
    if (held_w <= 0 || held_h <= 0 || (int64_t)held_w * win_h == (int64_t)held_h * win_w)
        return PresentBox{0, 0, win_w, win_h};
    const int32_t w = maxi(1, (int32_t)((int64_t)held_w * win_h / held_h));
    if (w <= win_w)
        return PresentBox{(win_w - w) / 2, 0, w, win_h};
    const int32_t h = maxi(1, (int32_t)((int64_t)held_h * win_w / held_w));
    return PresentBox{0, (win_h - h) / 2, win_w, h};
}

int32_t present_box_clip_to_window(PresentBox* box, int32_t win_w, int32_t win_h)
{
    // Only the size changes; a box starting past the edge gets a width or height below 1 and
    // returns 0.
    if (box->x + box->w > win_w)
        box->w = win_w - box->x;
    if (box->y + box->h > win_h)
        box->h = win_h - box->y;
    return box->w >= 1 && box->h >= 1;
}

void present_texture_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t tw, int32_t th, int32_t linear,
                          float out[4])
{
    const float inset = linear ? 0.5f : 0.0f;
    out[0] = ((float)x + inset) / (float)tw;
    out[1] = ((float)y + inset) / (float)th;
    out[2] = ((float)(x + w) - inset) / (float)tw;
    out[3] = ((float)(y + h) - inset) / (float)th;
}

void present_tiles_set_all(PresentTiles* t)
{
    for (uint64_t& row : t->rows)
        row = ~0ull;
}

void present_tiles_mark(PresentTiles* t, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    if (!clip_vram(&x0, &y0, &x1, &y1))
        return;
    const uint64_t bits = tile_columns(x0, x1);
    for (int32_t r = y0 >> 4; r <= (y1 >> 4); r++)
        t->rows[r] |= bits;
}

int32_t present_tiles_any(const PresentTiles* t, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    if (!clip_vram(&x0, &y0, &x1, &y1))
        return 0;
    const uint64_t bits = tile_columns(x0, x1);
    for (int32_t r = y0 >> 4; r <= (y1 >> 4); r++)
        if (t->rows[r] & bits)
            return 1;
    return 0;
}

void present_tiles_clear(PresentTiles* t, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    if (!clip_vram(&x0, &y0, &x1, &y1))
        return;
    // Tiles are cleared whole, even where the rectangle covers only part of one.
    const uint64_t bits = tile_columns(x0, x1);
    for (int32_t r = y0 >> 4; r <= (y1 >> 4); r++)
        t->rows[r] &= ~bits;
}

int32_t present_tiles_any_rows(const PresentTiles* t, int32_t y0, int32_t y1)
{
    y0 = maxi(y0, 0);
    y1 = mini(y1, 511);
    // The y1 >= y0 test matters inside one tile row: rows 10 to 5 are empty, yet both shift to
    // tile row 0.
    for (int32_t r = y0 >> 4; y1 >= y0 && r <= (y1 >> 4); r++)
        if (t->rows[r])
            return 1;
    return 0;
}

void present_tiles_clear_rows(PresentTiles* t, int32_t y0, int32_t y1)
{
    y0 = maxi(y0, 0);
    y1 = mini(y1, 511);
    for (int32_t r = y0 >> 4; y1 >= y0 && r <= (y1 >> 4); r++)
        t->rows[r] = 0;
}

int32_t present_may_skip(const PresentSkipQuery* q)
{
    // Any single reason to present is enough to prevent the skip.
    return q->forced_remaining < 1 && q->same_source && !q->tiles_dirty && !q->overlay_needs &&
           !q->vsync_owns_cadence && !q->blend_owns_cadence;
}
