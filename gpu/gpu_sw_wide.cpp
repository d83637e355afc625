/* Wide surfaces: per draw buffer, a private picture as wide as the
 * widescreen frame in which the 4:3 area sits between two margins. */
#include <cstdlib>

#include "gpu/gpu_sw_internal.h"
#include "renderers/ws_backdrop.h"

using namespace swr;

// Looks up without allocating, so the display and dump calls return 0 for a key that has no
// surface yet.
static uint16_t* wide_find(int32_t key)
{
    for (int i = 0; i < 4; i++)
        if (g_wide_surf[i] && g_wide_base[i] == key)
            return g_wide_surf[i];
    return nullptr;
}

// Returns the key's surface or allocates one in a free slot, cleared to zero. The result is null
// while no width is configured, when all four slots hold other keys, or when the allocation fails;
// no surface is evicted to make room.
static uint16_t* wide_get(int32_t key)
{
    if (g_wide_w <= 0)
        return nullptr;
    uint16_t* s = wide_find(key);
    if (s)
        return s;
    for (int i = 0; i < 4; i++) {
        if (g_wide_surf[i])
            continue;
        const size_t n = (size_t)(g_scale * g_wide_w) * (size_t)(g_scale * 512);
        g_wide_surf[i] = (uint16_t*)std::calloc(n, sizeof(uint16_t));
        if (!g_wide_surf[i])
            return nullptr;
        g_wide_base[i] = key;
        return g_wide_surf[i];
    }
    return nullptr;
}

// Queued raster jobs may still write to these surfaces, so they have to finish before the memory
// goes.
void swr::wide_free_all(void)
{
    sw_raster_sync();
    for (int i = 0; i < 4; i++) {
        std::free(g_wide_surf[i]);
        g_wide_surf[i] = nullptr;
        g_wide_base[i] = -1;
    }
    g_wide_cur = nullptr;
}

void sw_wide_configure(int32_t width, int32_t margin)
{
    if (width <= 0) {
        wide_free_all();
        g_wide_w = 0;
        g_wide_off = 0;
        return;
    }
    // The width sets the row length of every surface, so old pictures cannot be kept when it
    // changes. A new margin alone leaves them allocated.
    if (width != g_wide_w)
        wide_free_all();
    g_wide_w = width;
    g_wide_off = margin;
}

// The key is also the x in VRAM where the draw buffer starts; drawing subtracts it to get surface
// columns. It is recorded even if no surface could be had.
uint16_t* sw_wide_set_target(int32_t key)
{
    g_wide_cur = g_wide_w > 0 ? wide_get(key) : nullptr;
    g_wide_cur_base = key;
    return g_wide_cur;
}

void sw_wide_disable_target(void) { g_wide_cur = nullptr; }

// a is the width of the 4:3 area. With a width of 426 and a margin of 53 it is 320, so mid is the
// base + 160 and k is 426 / 320 = 1.33125 unless a positive percentage overrides it. On a 0 result
// both outputs are left untouched.
int swr::wide_backdrop_stretch(double* mid, double* k)
{
    const int32_t a = g_wide_w - 2 * g_wide_off;
    if (!g_wide_cur || !g_ws_bd_stretch_on || g_wide_w <= 0 || a <= 0 || !psx_ws_prim_in_backdrop())
        return 0;
    *mid = g_wide_cur_base + a * 0.5;
    *k = g_ws_bd_stretch_pct > 0 ? g_ws_bd_stretch_pct / 100.0 : (double)g_wide_w / a;
    return 1;
}

// Scales the rows and cuts them to the surface: y = 500, h = 20 at scale 2 gives 1000 to 1024, end
// exclusive. A range wholly outside yields r0 >= r1, and the callers' loops do nothing.
static void wide_rows(int32_t y, int32_t h, int32_t* r0, int32_t* r1)
{
    const int32_t s = g_scale;
    *r0 = s * y > 0 ? s * y : 0;
    *r1 = s * (y + h) < s * 512 ? s * (y + h) : s * 512;
}

// Allocates the surface if the key has none. The sync comes first so that triangles queued earlier
// cannot land on top of the cleared rows.
void sw_wide_clear(int32_t key, int32_t y, int32_t h, uint16_t color)
{
    sw_raster_sync();
    uint16_t* surf = wide_get(key);
    if (!surf)
        return;
    const int32_t w = g_scale * g_wide_w;
    int32_t r0, r1;
    wide_rows(y, h, &r0, &r1);
    for (int32_t r = r0; r < r1; r++) {
        uint16_t* row = surf + (size_t)r * (size_t)w;
        for (int32_t c = 0; c < w; c++)
            row[c] = color;
    }
}

// Bit 0 of sides selects the left margin and bit 1 the right, so 3 clears both. Nothing is done if
// the margins would meet or overlap.
void sw_wide_clear_margins(int32_t key, int32_t y, int32_t h, uint16_t color, int32_t sides)
{
    sw_raster_sync();
    uint16_t* surf = wide_get(key);
    const int32_t w = g_scale * g_wide_w, m = g_scale * g_wide_off;
    if (!surf || m <= 0 || 2 * m >= w)
        return;
    int32_t r0, r1;
    wide_rows(y, h, &r0, &r1);
    for (int32_t r = r0; r < r1; r++) {
        uint16_t* row = surf + (size_t)r * (size_t)w;
        if (sides & 1)
            for (int32_t c = 0; c < m; c++)
                row[c] = color;
        if (sides & 2)
            for (int32_t c = w - m; c < w; c++)
                row[c] = color;
    }
}

int32_t sw_render_wide_display(uint32_t* out, int32_t pitch, int32_t key, int32_t y, int32_t h)
{
    sw_raster_sync();
    const uint16_t* surf = wide_find(key);
    const int32_t s = g_scale, w = s * g_wide_w;
    if (!out || !surf || g_wide_w <= 0 || s * h <= 0)
        return 0;
    for (int32_t r = 0; r < s * h; r++) {
        int32_t sr = s * y + r;
        // Rows beyond the surface repeat its first or last row, so the output still gets all s * h
        // rows.
        sr = sr < 0 ? 0 : (sr > s * 512 - 1 ? s * 512 - 1 : sr);
        const uint16_t* row = surf + (size_t)sr * (size_t)w;
        uint32_t* o = (uint32_t*)((uint8_t*)out + (ptrdiff_t)r * pitch);
        sw_host_pixels(o, row, w);
    }
    return w * s * h;
}

// capacity counts pixels, and the comparison is done in 64 bits. width and height are optional and
// are written only on success.
int32_t sw_wide_dump_full(uint32_t* out, int32_t capacity, int32_t* width, int32_t* height, int32_t key)
{
    sw_raster_sync();
    const uint16_t* surf = wide_find(key);
    const int32_t s = g_scale, w = s * g_wide_w, h = s * 512;
    if (!out || !surf || g_wide_w <= 0 || (int64_t)capacity < (int64_t)w * h)
        return 0;
    for (int32_t r = 0; r < h; r++)
        sw_host_pixels(out + (size_t)r * (size_t)w, surf + (size_t)r * (size_t)w, w);
    if (width)
        *width = w;
    if (height)
        *height = h;
    return w * h;
}

int32_t sw_wide_width(void) { return g_wide_w; }

// Overwrites the global modulation, raw and blend state with its arguments and does not restore
// it. Without a current surface it returns before touching any of it.
void sw_wide_emit_tile(int32_t top, int32_t x, int32_t y, int32_t u, int32_t v, uint16_t clut_x, uint16_t clut_y,
                       uint16_t page, uint32_t color, int32_t semi, int32_t mode, int32_t raw)
{
    if (!g_wide_cur || g_wide_w <= 0)
        return;
    g_mod_r = (uint8_t)((color >> 3) & 31u);
    g_mod_g = (uint8_t)((color >> 11) & 31u);
    g_mod_b = (uint8_t)((color >> 19) & 31u);
    g_raw_texture = raw != 0;
    g_semi_trans_enabled = semi != 0;
    g_semi_trans_mode = mode & 3;
    const int32_t s = g_scale;
    // The clip area spans the full width, margins included, and 240 rows from top: at scale 2, top
    // = 256 allows rows 512 to 991.
    const SwRasterTarget t{g_wide_cur, s * g_wide_w, s * 512, s, 0, s * top, s * g_wide_w - 1, s * (top + 240) - 1};
    raster_textured_rect(&t, s * (x + g_wide_off - g_wide_cur_base), s * y, 16 * s, 16 * s, u, v, clut_x, clut_y,
                         page);
}
