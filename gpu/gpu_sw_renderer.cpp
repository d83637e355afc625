/*
 * Keeps the drawing state of the software renderer and performs the operations that touch the 1024
 * x 512 VRAM directly. The setters only store globals; the target functions and tex_ctx_init turn
 * them into values that each primitive works from. When the scale S is above 1, a shadow surface
 * holds an S x S block for each VRAM pixel, and whatever writes VRAM here writes the shadow as
 * well. Functions that access pixels on the calling thread call sw_raster_sync first, while fills
 * are submitted as jobs. Callers reach all of this through the function table at the end.
 */
#include "gpu/gpu_sw_renderer.h"

#include <emmintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu_sw_internal.h"

/* Drawing state, targets, texel fetch, the raw VRAM operations (pixel
 * access, transfers, fill, copy, display conversion) and the backend table.
 * Triangles live in gpu_sw_tri.cpp, rectangles and lines in
 * gpu_sw_rect.cpp, wide surfaces in gpu_sw_wide.cpp. */

namespace swr {

// Memory handed in by sw_renderer_init and not freed here. While it is null, the pixel operations
// do nothing or return 0.
uint16_t* g_vram = nullptr;
int32_t g_scale = 1;
// The shadow surface, owned by sw_renderer_set_scale. It exists only at scales above 1, and then
// g_hr_w and g_hr_h are 1024 and 512 times g_scale.
uint16_t* g_hr = nullptr;
int32_t g_hr_w = 1024, g_hr_h = 512;
// Drawing area in VRAM pixels, inclusive at both ends and kept inside VRAM by sw_set_draw_area.
int32_t g_clip_x1 = 0, g_clip_y1 = 0, g_clip_x2 = 1023, g_clip_y2 = 511;
int32_t g_semi_trans_enabled = 0, g_semi_trans_mode = 0;
int32_t g_mask_set_bit = 0, g_mask_check_bit = 0;
uint8_t g_tw_mask_x = 0, g_tw_mask_y = 0, g_tw_off_x = 0, g_tw_off_y = 0;
uint8_t g_mod_r = 16, g_mod_g = 16, g_mod_b = 16;
int32_t g_raw_texture = 0, g_texture_filter = 0;
// Lowest u, lowest v, highest u, highest v, all inclusive. The order lets uv_lim_axis address an
// axis as [axis] and [axis + 2].
int32_t g_uv_lim[4] = {0, 0, 255, 255};
int32_t g_precise_valid = 0, g_precise_x16[3], g_precise_y16[3];
int32_t g_perspective_valid = 0, g_perspective_triangles = 0;
float g_perspective_q[3];
int32_t g_wide_w = 0, g_wide_off = 0;
uint16_t* g_wide_surf[4];
int32_t g_wide_base[4] = {-1, -1, -1, -1};
uint16_t* g_wide_cur = nullptr;
int32_t g_wide_cur_base = 0;

int target_vram(SwRasterTarget* t)
{
    if (!g_vram)
        return 0;
    *t = SwRasterTarget{g_vram, 1024, 512, 1, g_clip_x1, g_clip_y1, g_clip_x2, g_clip_y2};
    return 1;
}

int target_shadow(SwRasterTarget* t)
{
    if (!g_hr)
        return 0;
    // The clip ends are inclusive, so the far edge is the last column of the last block: at scale
    // 2, x2 = 319 becomes 639, where a plain 2 * 319 would lose a column.
    const int32_t s = g_scale;
    *t = SwRasterTarget{g_hr, g_hr_w, g_hr_h, s, s * g_clip_x1, s * g_clip_y1, s * (g_clip_x2 + 1) - 1,
                        s * (g_clip_y2 + 1) - 1};
    return 1;
}

int target_wide(SwRasterTarget* t)
{
    if (!g_wide_cur || g_wide_w <= 0)
        return 0;
    // Only the rows of the drawing area apply here. Horizontally the whole surface is open,
    // because its margins lie outside the native drawing area.
    const int32_t s = g_scale;
    *t = SwRasterTarget{g_wide_cur, s * g_wide_w, s * 512, s, 0, s * g_clip_y1, s * g_wide_w - 1,
                        s * (g_clip_y2 + 1) - 1};
    return 1;
}

// Decodes the page word and copies the texture state, so later setter calls do not affect this
// context. Page 0x115, for example, gives base column 5 * 64 = 320, base row 256 and depth 2.
void tex_ctx_init(TexCtx* c, uint16_t clut_x, uint16_t clut_y, uint16_t page)
{
    c->vram = g_vram;
    c->row_base = (page & 0x10u) ? 256u : 0u;
    c->base_x = (page & 15u) * 64u;
    c->clut_x = clut_x;
    c->clut_y = clut_y;
    c->clut_off = 0;
    const uint32_t d = (page >> 7) & 3u;
    // The two-bit field can hold 3, which is treated as 2, so depth stays a valid index for tables
    // with three entries.
    c->depth = d >= 2 ? 2 : (int32_t)d;
    c->clamp_uv = !g_tw_mask_x && !g_tw_mask_y;
    for (int i = 0; i < 4; i++)
        c->lim[i] = g_uv_lim[i];
    if (g_tw_mask_x || g_tw_mask_y) {
        // The window works in units of 8 texels: the AND clears the masked bits and the OR puts
        // the offset there. With mask 3 and offset 1, u = 29 becomes 5 and then 13. Offset bits
        // outside the mask are dropped, so an offset without a mask has no effect.
        c->and_u = ~((uint32_t)g_tw_mask_x * 8u);
        c->or_u = (uint32_t)(g_tw_off_x & g_tw_mask_x) * 8u;
        c->and_v = ~((uint32_t)g_tw_mask_y * 8u);
        c->or_v = (uint32_t)(g_tw_off_y & g_tw_mask_y) * 8u;
    } else {
        c->and_u = c->and_v = ~0u;
        c->or_u = c->or_v = 0;
    }
}

// Picks the fetch template at run time for callers that do not have the depth as a template
// argument.
uint16_t texel_fetch_ctx(const TexCtx* c, uint32_t u, uint32_t v)
{
    switch (c->depth) {
    case 0:
        return tex_fetch<0>(c, u, v);
    case 1:
        return tex_fetch<1>(c, u, v);
    default:
        return tex_fetch<2>(c, u, v);
    }
}

static inline int32_t clampi(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

uint16_t texel_fetch_bilinear_ctx(const TexCtx* c, float u, float v)
{
    switch (c->depth) {
    case 0:
        return texel_fetch_bilinear_t<0>(c, u, v);
    case 1:
        return texel_fetch_bilinear_t<1>(c, u, v);
    default:
        return texel_fetch_bilinear_t<2>(c, u, v);
    }
}

uint16_t texel_fetch(int32_t u, int32_t v, uint16_t page, uint16_t clut_x, uint16_t clut_y)
{
    // Queued drawing may still be about to write the texels asked for, so it is synchronised
    // before VRAM is read.
    sw_raster_sync();
    if (!g_vram)
        return 0;
    TexCtx c;
    tex_ctx_init(&c, clut_x, clut_y, page);
    return texel_fetch_ctx(&c, (uint32_t)u & 255u, (uint32_t)v & 255u);
}

uint16_t texel_fetch_bilinear(float u, float v, uint16_t page, uint16_t clut_x, uint16_t clut_y)
{
    sw_raster_sync();
    if (!g_vram)
        return 0;
    TexCtx c;
    tex_ctx_init(&c, clut_x, clut_y, page);
    return texel_fetch_bilinear_ctx(&c, u, v);
}

// Sets the limits of one axis (0 for u, 1 for v) from an inclusive range. A range within one
// 256-texel page keeps its low bytes, so 272..303 becomes 16..47. One that crosses a page, such as
// 250..265, wraps around and can touch both ends, so the limits open to 0..255.
void uv_lim_axis(int axis, int32_t mn, int32_t mx)
{
    if ((mn >> 8) == (mx >> 8)) {
        g_uv_lim[axis] = mn & 255;
        g_uv_lim[axis + 2] = mx & 255;
    } else {
        g_uv_lim[axis] = 0;
        g_uv_lim[axis + 2] = 255;
    }
}

static void uv_lim_rect_axis(int axis, int32_t a, int32_t b)
{
    int32_t mn = a < b ? a : b, mx = a < b ? b : a;
    // b is the edge one past the last texel, so it is taken off whichever end it is on: 0 to 16
    // gives 0..15, and the mirrored 16 to 0 gives 1..16. Without this, 240 to 256 would count as
    // crossing a page and lose its limits.
    if (b > a && mn < mx)
        mx--;
    else if (b < a && mn < mx)
        mn++;
    uv_lim_axis(axis, mn, mx);
}

void uv_lim_rect(int32_t u0, int32_t u1, int32_t v0, int32_t v1)
{
    uv_lim_rect_axis(0, u0, u1);
    uv_lim_rect_axis(1, v0, v1);
}

} // namespace swr

using namespace swr;

// h is cast to unsigned, so callers must have rejected heights of zero or less.
static inline void mark_rows(uint32_t y, int32_t h)
{
    if (g_psx_vram_dirty_tracking)
        gpu_vram_dirty_mark_rows(y, (uint32_t)h);
}

// Puts the drawing state back to its defaults on the given VRAM. The scale, the shadow and the
// wide surfaces are left as they are. The sync comes first so that work queued for the old memory
// is done before the pointer changes.
void sw_renderer_init(uint16_t* vram)
{
    sw_raster_sync();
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
    // A filtered primitive or a one-triangle flag left over from before
    // must not shape the first primitive drawn after a reset.
    g_uv_lim[0] = g_uv_lim[1] = 0;
    g_uv_lim[2] = g_uv_lim[3] = 255;
    g_precise_valid = 0;
    g_perspective_valid = 0;
}

// Changes the internal scale, held to 1..4. The sync must precede the free, because queued jobs
// may still point into the old shadow. The wide surfaces go too, since their size depends on the
// scale.
void sw_renderer_set_scale(int32_t scale)
{
    sw_raster_sync();
    std::free(g_hr);
    g_hr = nullptr;
    wide_free_all();
    const int32_t s = scale <= 0 ? 1 : (scale > 4 ? 4 : scale);
    g_scale = s;
    if (s > 1) {
        g_hr_w = 1024 * s;
        g_hr_h = 512 * s;
        // At scale 4 this is 4096 x 2048 halfwords, or 16 MiB. If the allocation fails, control
        // falls through to scale 1 with no shadow, so g_hr and g_scale keep agreeing.
        g_hr = (uint16_t*)std::calloc((size_t)g_hr_w * (size_t)g_hr_h, sizeof(uint16_t));
        if (g_hr)
            return;
        g_scale = 1;
    }
    g_hr_w = 1024;
    g_hr_h = 512;
}

int32_t sw_renderer_scale(void) { return g_scale; }
void sw_set_texture_filter(int32_t on) { g_texture_filter = on != 0; }
int32_t sw_texture_filter(void) { return g_texture_filter; }

void sw_set_semi_transparency(int32_t enabled, int32_t mode)
{
    g_semi_trans_enabled = enabled;
    // Masked to two bits, so the stored mode is 0 to 3 whatever the caller passes.
    g_semi_trans_mode = mode & 3;
}

void sw_set_mask_bits(int32_t set, int32_t check)
{
    g_mask_set_bit = set;
    g_mask_check_bit = check;
}

// Unpacks four 5-bit fields from the low 20 bits: mask x, mask y, offset x, offset y. Higher bits
// are ignored.
void sw_set_texture_window(uint32_t word)
{
    g_tw_mask_x = (uint8_t)(word & 31u);
    g_tw_mask_y = (uint8_t)((word >> 5) & 31u);
    g_tw_off_x = (uint8_t)((word >> 10) & 31u);
    g_tw_off_y = (uint8_t)((word >> 15) & 31u);
}

void sw_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw)
{
    // Reduces 8-bit factors to 5 bits: 128 becomes 16, the neutral factor that lets tex_mod_state
    // skip modulation, and 255 becomes 31.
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
    // All three values must be positive, otherwise the triangle is flagged as not valid. The
    // counter rises only for accepted triangles and is not reset by sw_renderer_init.
    if (valid && q0 > 0.0f && q1 > 0.0f && q2 > 0.0f) {
        g_perspective_valid = 1;
        g_perspective_triangles++;
    } else {
        g_perspective_valid = 0;
    }
}

int32_t sw_perspective_triangle_count(void) { return g_perspective_triangles; }

void sw_get_uv_limits(int32_t out[4])
{
    for (int i = 0; i < 4; i++)
        out[i] = g_uv_lim[i];
}

/* Fills the S x S shadow block of VRAM pixel (x, y), both already wrapped. */
static inline void shadow_block(int32_t x, int32_t y, uint16_t value)
{
    const int32_t s = g_scale;
    for (int32_t a = 0; a < s; a++) {
        uint16_t* row = g_hr + (size_t)(s * y + a) * (size_t)g_hr_w + (size_t)(s * x);
        for (int32_t b = 0; b < s; b++)
            row[b] = value;
    }
}

/* A fill on VRAM or the shadow: the target's rows from the first, wrapping
 * at its height, each written only if it lies within t's clip rows (the
 * rows of the drawing thread's bands; all of them when drawn at once). */
struct FillJob {
    int32_t x, y, w, h; /* in the target's pixels */
    uint16_t color;
};

// Visits every row of the fill and skips those outside the clip rows, so bands drawn separately
// add up to the whole. A fill from row 500 of VRAM with height 20 covers rows 500 to 511 and then
// 0 to 7.
static void fill_job_run(const void* p, const SwRasterTarget* t)
{
    const FillJob* j = static_cast<const FillJob*>(p);
    const int32_t c0 = j->x, c1 = j->x + j->w;
    int32_t r = j->y % t->height;
    for (int32_t i = 0; i < j->h; i++, r = r + 1 == t->height ? 0 : r + 1) {
        if (r < t->clip_y1 || r > t->clip_y2)
            continue;
        uint16_t* row = t->pixels + (size_t)r * (size_t)t->width;
        if (c1 <= t->width) {
            fill_pixels(row + c0, c1 - c0, j->color);
        } else {
            // The fill runs past the right edge and continues at column 0 of the same row: x =
            // 1000 with w = 48 writes 1000 to 1023, then 0 to 23.
            for (int32_t c = c0; c < c1; c++)
                row[c % t->width] = j->color;
        }
    }
}

void sw_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color)
{
    if (!g_vram)
        return;
    x &= 1023;
    y &= 511;
    if (w <= 0 || h <= 0)
        return;
    /* A fill takes neither the mask bits nor the drawing area: its rows are
     * known now. */
    mark_rows((uint32_t)y, h);
    SwTiles writes{};
    // Sizes are capped because a fill larger than VRAM covers nothing new. The far corner is not
    // wrapped, so it may lie beyond 1023 or 511.
    tiles_rect(&writes, x, y, x + (w > 1024 ? 1024 : w) - 1, y + (h > 512 ? 512 : h) - 1);
    // Built by hand rather than by target_vram, so the clip covers all of VRAM instead of the
    // drawing area.
    const SwRasterTarget vt{g_vram, 1024, 512, 1, 0, 0, 1023, 511};
    const FillJob vj{x, y, w, h, color};
    raster_submit(fill_job_run, &vj, sizeof vj, &vt, 0, 511, &writes, nullptr);
    if (g_hr) {
        const int32_t s = g_scale;
        const SwRasterTarget st{g_hr, g_hr_w, g_hr_h, s, 0, 0, g_hr_w - 1, g_hr_h - 1};
        const FillJob sj{s * x, s * y, s * w, s * h, color};
        raster_submit(fill_job_run, &sj, sizeof sj, &st, 0, g_hr_h - 1, nullptr, nullptr);
    }
}

// Copies row by row with wrapping on both axes. Each source row is read completely before its
// destination is written, so a sideways overlap is harmless. Rows run top down, though, so copying
// to a place one row lower reads rows already overwritten and repeats the first one.
void sw_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
    sw_raster_sync();
    if (!g_vram || w <= 0 || h <= 0)
        return;
    // buf holds one VRAM row, so the width must not exceed 1024.
    if (w > 1024)
        w = 1024;
    uint16_t buf[1024];
    const int32_t s = g_scale;
    uint16_t* block = nullptr;
    // Holds the shadow pixels of one source row, so the copy keeps the shadow's finer detail
    // instead of widening VRAM pixels. If it cannot be allocated, only VRAM is copied.
    if (g_hr)
        block = (uint16_t*)std::malloc((size_t)s * (size_t)s * (size_t)w * sizeof(uint16_t));
    const uint16_t force = g_mask_set_bit ? 0x8000u : 0u;
    const bool check = g_mask_check_bit != 0;
    for (int32_t n = 0; n < h; n++) {
        const int32_t sr = (sy + n) & 511;
        const uint16_t* src = g_vram + (size_t)sr * 1024u;
        for (int32_t j = 0; j < w; j++)
            buf[j] = src[(sx + j) & 1023];
        if (block) {
            /* Block of pixel j: s rows of s halfwords at j * s * s. */
            for (int32_t j = 0; j < w; j++) {
                const int32_t sc = (sx + j) & 1023;
                for (int32_t a = 0; a < s; a++) {
                    const uint16_t* hrow = g_hr + (size_t)((s * sr + a) % g_hr_h) * (size_t)g_hr_w;
                    for (int32_t b = 0; b < s; b++)
                        block[(size_t)j * s * s + (size_t)a * s + b] = hrow[(s * sc + b) % g_hr_w];
                }
            }
        }
        const int32_t dr = (dy + n) & 511;
        uint16_t* dst = g_vram + (size_t)dr * 1024u;
        for (int32_t j = 0; j < w; j++) {
            const int32_t dc = (dx + j) & 1023;
            uint16_t* p = &dst[dc];
            // The mask test looks at the VRAM pixel alone and decides for its whole shadow block,
            // which keeps the two surfaces in step.
            if (check && (*p & 0x8000u))
                continue;
            *p = (uint16_t)(buf[j] | force);
            if (block) {
                for (int32_t a = 0; a < s; a++) {
                    uint16_t* hrow = g_hr + (size_t)((s * dr + a) % g_hr_h) * (size_t)g_hr_w;
                    for (int32_t b = 0; b < s; b++)
                        hrow[(s * dc + b) % g_hr_w] = (uint16_t)(block[(size_t)j * s * s + (size_t)a * s + b] | force);
                }
            }
        }
        if (g_psx_vram_dirty_tracking)
            gpu_vram_dirty_mark_row_impl((uint32_t)dr);
    }
    std::free(block);
}

// Stores the value as given: neither the mask bits nor the drawing area apply. Coordinates wrap.
void sw_vram_write(int32_t x, int32_t y, uint16_t value)
{
    sw_raster_sync();
    if (!g_vram)
        return;
    x &= 1023;
    y &= 511;
    g_vram[(size_t)y * 1024u + (uint32_t)x] = value;
    if (g_psx_vram_dirty_tracking)
        gpu_vram_dirty_mark_row_impl((uint32_t)y);
    if (g_hr)
        shadow_block(x, y, value);
}

uint16_t sw_vram_read(int32_t x, int32_t y)
{
    sw_raster_sync();
    return g_vram ? g_vram[(size_t)(y & 511) * 1024u + (uint32_t)(x & 1023)] : 0;
}

/* Rebuilds the whole shadow from VRAM: each row is widened once into the
 * first shadow row of its block and that row copied S - 1 times. */
static void shadow_rebuild(void)
{
    const int32_t s = g_scale;
    for (int32_t y = 0; y < 512; y++) {
        uint16_t* first = g_hr + (size_t)(s * y) * (size_t)g_hr_w;
        const uint16_t* src = g_vram + (size_t)y * 1024u;
        for (int32_t x = 0; x < 1024; x++)
            for (int32_t b = 0; b < s; b++)
                first[s * x + b] = src[x];
        for (int32_t a = 1; a < s; a++)
            std::memcpy(first + (size_t)a * (size_t)g_hr_w, first, (size_t)g_hr_w * sizeof(uint16_t));
    }
}

// Copies a tightly packed w x h image into VRAM, ignoring the mask bits. There are three routes:
// the whole VRAM in one copy, whole rows when nothing wraps and there is no shadow, and otherwise
// pixel by pixel.
void sw_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* src)
{
    sw_raster_sync();
    if (!src || !g_vram || w <= 0 || h <= 0)
        return;
    if (x == 0 && y == 0 && w == 1024 && h == 512) {
        std::memcpy(g_vram, src, 1024u * 512u * 2u);
        if (g_psx_vram_dirty_tracking)
            gpu_vram_dirty_mark_all();
        if (g_hr)
            shadow_rebuild();
        return;
    }
    x &= 1023;
    y &= 511;
    // With a shadow present each pixel also has to be spread over its block, so the row copy is
    // not enough even when nothing wraps.
    if (!g_hr && x + w <= 1024 && y + h <= 512) {
        for (int32_t i = 0; i < h; i++)
            std::memcpy(g_vram + (size_t)(y + i) * 1024u + (uint32_t)x, src + (size_t)i * (uint32_t)w,
                        (size_t)w * 2u);
        mark_rows((uint32_t)y, h);
        return;
    }
    const int32_t s = g_scale;
    for (int32_t i = 0; i < h; i++) {
        const int32_t r = (y + i) & 511;
        uint16_t* row = g_vram + (size_t)r * 1024u;
        // The source advances by the unwrapped row number, so its data stays aligned while the
        // destination row wraps.
        const uint16_t* in = src + (size_t)i * (uint32_t)w;
        for (int32_t j = 0; j < w; j++) {
            const int32_t c = (x + j) & 1023;
            row[c] = in[j];
            if (g_hr) {
                for (int32_t a = 0; a < s; a++) {
                    uint16_t* hrow = g_hr + (size_t)((s * r + a) % g_hr_h) * (size_t)g_hr_w;
                    for (int32_t b = 0; b < s; b++)
                        hrow[(s * c + b) % g_hr_w] = in[j];
                }
            }
        }
        if (g_psx_vram_dirty_tracking)
            gpu_vram_dirty_mark_row_impl((uint32_t)r);
    }
}

// The reverse of the transfer in. It reads VRAM only, so the result is at native size whatever the
// scale.
void sw_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* dst)
{
    sw_raster_sync();
    if (!dst || !g_vram || w <= 0 || h <= 0)
        return;
    if (x == 0 && y == 0 && w == 1024 && h == 512) {
        std::memcpy(dst, g_vram, 1024u * 512u * 2u);
        return;
    }
    x &= 1023;
    y &= 511;
    const bool fits = x + w <= 1024 && y + h <= 512;
    for (int32_t i = 0; i < h; i++) {
        const uint16_t* row = g_vram + (size_t)((y + i) & 511) * 1024u;
        uint16_t* out = dst + (size_t)i * (uint32_t)w;
        if (fits) {
            std::memcpy(out, row + x, (size_t)w * 2u);
        } else {
            for (int32_t j = 0; j < w; j++)
                out[j] = row[(x + j) & 1023];
        }
    }
}

uint32_t sw_host_pixel(uint16_t p)
{
    uint32_t r = p & 31u, g = (p >> 5) & 31u, b = (p >> 10) & 31u;
    // Repeating the top bits in the low ones spreads 0..31 over the full 0..255: 31 becomes 248 |
    // 7 = 255 and 16 becomes 128 | 4 = 132. Bit 15 is ignored and alpha is always 255.
    r = (r << 3) | (r >> 2);
    g = (g << 3) | (g >> 2);
    b = (b << 3) | (b >> 2);
    return 0xFF000000u | r << 16 | g << 8 | b;
}

/* sw_host_pixel on eight pixels at once. */
static inline void host_pixels8(uint32_t* o, const uint16_t* p)
{
    const __m128i v = _mm_loadu_si128((const __m128i*)p), k31 = _mm_set1_epi16(31);
    const __m128i r = _mm_and_si128(v, k31), g = _mm_and_si128(_mm_srli_epi16(v, 5), k31),
                  b = _mm_and_si128(_mm_srli_epi16(v, 10), k31);
    const __m128i r8 = _mm_or_si128(_mm_slli_epi16(r, 3), _mm_srli_epi16(r, 2));
    const __m128i g8 = _mm_or_si128(_mm_slli_epi16(g, 3), _mm_srli_epi16(g, 2));
    const __m128i b8 = _mm_or_si128(_mm_slli_epi16(b, 3), _mm_srli_epi16(b, 2));
    const __m128i lo = _mm_or_si128(b8, _mm_slli_epi16(g8, 8));               /* GGBB */
    const __m128i hi = _mm_or_si128(r8, _mm_set1_epi16((short)0xFF00));          /* FFRR */
    // Interleaving puts each lo word below its hi word, which in little-endian memory forms the
    // same 0xFFRRGGBB value as the scalar version. Loads and stores are unaligned, so neither
    // buffer needs alignment.
    _mm_storeu_si128((__m128i*)o, _mm_unpacklo_epi16(lo, hi));
    _mm_storeu_si128((__m128i*)(o + 4), _mm_unpackhi_epi16(lo, hi));
}

// Takes eight pixels at a time and the rest singly: 21 pixels are two blocks and five single ones.
// Both ways must give identical results, or row ends would differ in colour.
void sw_host_pixels(uint32_t* o, const uint16_t* p, int32_t n)
{
    int32_t i = 0;
    for (; i + 8 <= n; i += 8)
        host_pixels8(o + i, p + i);
    for (; i < n; i++)
        o[i] = sw_host_pixel(p[i]);
}

/* Converts `n` pixels of one row, wrapping columns at `wrap`. */
static void convert_row(uint32_t* o, const uint16_t* row, int32_t x, int32_t n, int32_t wrap)
{
    if (x >= 0 && x + n <= wrap) {
        sw_host_pixels(o, row + x, n);
    } else {
        for (int32_t i = 0; i < n; i++) {
            // The remainder keeps the sign of its left side in C++, so -3 % 1024 is -3 and needs
            // the width added to become 1021.
            int32_t c = (x + i) % wrap;
            if (c < 0)
                c += wrap;
            o[i] = sw_host_pixel(row[c]);
        }
    }
}

// Writes the area as 32-bit pixels and returns how many were written, or 0 if there was nothing to
// do. pitch is the distance between output rows in bytes, not pixels.
int32_t sw_render_display(uint32_t* out, int32_t pitch, int32_t x, int32_t y, int32_t w, int32_t h)
{
    sw_raster_sync();
    if (!out || !g_vram || w <= 0 || h <= 0)
        return 0;
    for (int32_t r = 0; r < h; r++) {
        uint32_t* o = (uint32_t*)((uint8_t*)out + (ptrdiff_t)r * pitch);
        convert_row(o, g_vram + (size_t)((y + r) & 511) * 1024u, x & 1023, w, 1024);
    }
    return w * h;
}

int32_t sw_render_display_hires(uint32_t* out, int32_t pitch, int32_t x, int32_t y, int32_t w, int32_t h)
{
    sw_raster_sync();
    // Without a shadow the picture is delivered at native size. The return value shows which size
    // was written: for 320 x 240 it is 76800 here and 307200 at scale 2.
    if (!g_hr || g_scale <= 1)
        return sw_render_display(out, pitch, x, y, w, h);
    const int32_t s = g_scale, sw = s * w, sh = s * h;
    if (!out || sw <= 0 || sh <= 0)
        return 0;
    int32_t sx = (s * x) % g_hr_w;
    if (sx < 0)
        sx += g_hr_w;
    for (int32_t r = 0; r < sh; r++) {
        int32_t row = (s * y + r) % g_hr_h;
        if (row < 0)
            row += g_hr_h;
        uint32_t* o = (uint32_t*)((uint8_t*)out + (ptrdiff_t)r * pitch);
        convert_row(o, g_hr + (size_t)row * (size_t)g_hr_w, sx, sw, g_hr_w);
    }
    return sw * sh;
}

// Each coordinate is clamped by itself, which keeps the clip rectangles derived from it inside
// their surfaces. The corners are not swapped if they arrive in the wrong order.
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

/* Vertices arrive with the drawing offset applied. */
void sw_set_draw_offset(int32_t, int32_t) {}

// Selects a wide target and reports it as a slot number. The slot is found by comparing surface
// pointers, and -1 means that no target could be set.
static int32_t sw_wide_set_target_slot(int32_t key)
{
    if (!sw_wide_set_target(key))
        return -1;
    for (int32_t i = 0; i < 4; i++)
        if (swr::g_wide_surf[i] == swr::g_wide_cur)
            return i;
    return -1;
}

// The entries are matched to GrBackend's fields by position alone, so their order must follow that
// struct. sw_set_draw_offset does nothing but still has to fill its place.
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
    sw_wide_set_target_slot,
    sw_wide_disable_target,
    sw_wide_clear,
    sw_wide_clear_margins,
    sw_render_wide_display,
    sw_wide_dump_full,
};
