/* Flat and textured rectangles (plain and scaled) and lines. */
#include "gpu/gpu_sw_internal.h"

using namespace swr;

namespace {

// Colour factors for textured pixels, worked out once per rectangle. When active is false,
// tex_plot skips the modulation and uses the texel unchanged.
struct TexMod {
    bool active; /* false: texel used as it is (raw, or all factors 16) */
    uint32_t r, g, b;
};

TexMod tex_mod_state(const RasterState& rs)
{
    TexMod m{false, rs.mod_r, rs.mod_g, rs.mod_b};
    m.active = !rs.raw && !(m.r == 16 && m.g == 16 && m.b == 16);
    return m;
}

// Draws one textured pixel. A texel of 0 is transparent, and the test comes before modulation, so
// a dark texel that modulates down to black is still drawn.
template <int SEMI, bool MCHK>
inline void tex_plot(uint16_t* p, uint16_t t, const TexMod& m, uint16_t set_or)
{
    if (t == 0)
        return;
    const uint16_t src = m.active ? modulate(t, m.r, m.g, m.b) : t;
    // Bit 15 is taken from the texel as fetched, not from the modulated colour, so modulation
    // cannot change what plot is told about this pixel.
    plot<SEMI, MCHK>(p, src, (t & 0x8000u) != 0, set_or);
}

// Turns the run-time blend mode into plot's template argument. Anything outside 0 to 3 lands in
// mode 4.
template <bool MCHK>
inline void plot_sel(uint16_t* p, uint16_t c, uint16_t set_or, int32_t semi)
{
    switch (semi) {
    case 0: plot<0, MCHK>(p, c, true, set_or); break;
    case 1: plot<1, MCHK>(p, c, true, set_or); break;
    case 2: plot<2, MCHK>(p, c, true, set_or); break;
    case 3: plot<3, MCHK>(p, c, true, set_or); break;
    default: plot<4, MCHK>(p, c, true, set_or); break;
    }
}

/* Generic pixel for the rare paths (lines): the blend mode picked per call. */
inline void plot_dyn(uint16_t* p, uint16_t c, const RasterState& rs)
{
    if (rs.mchk)
        plot_sel<true>(p, c, rs.set_or, rs.semi);
    else
        plot_sel<false>(p, c, rs.set_or, rs.semi);
}

// Clipped area in target pixels: columns x0 up to but not including x1e, rows y0 up to and
// including y1i. Loops over x therefore use < and loops over y use <=.
struct RectSpan {
    int32_t x0, x1e, y0, y1i;
};

/* Clips the rectangle to the target; false when nothing is left. */
bool rect_clip(const SwRasterTarget* t, int32_t x, int32_t y, int32_t w, int32_t h, RectSpan* s)
{
    int32_t cx0, cx1e, cy0, cy1;
    clip_limits(t, &cx0, &cx1e, &cy0, &cy1);
    s->x0 = x > cx0 ? x : cx0;
    // The sum is compared in 64 bits, and the 32-bit x + w is evaluated only once it is known to
    // lie below the clip edge, so a huge width cannot overflow. With x = -8, w = 16 and a clip
    // starting at 0, the span is columns 0 to 7.
    s->x1e = (int64_t)x + w < cx1e ? x + w : cx1e;
    s->y0 = y > cy0 ? y : cy0;
    s->y1i = (int64_t)y + h - 1 < cy1 ? y + h - 1 : cy1;
    return s->x0 < s->x1e && s->y0 <= s->y1i;
}

template <int SEMI, bool MCHK>
void flat_rect_impl(const SwRasterTarget* t, const RectSpan& s, uint16_t color, const RasterState& rs)
{
    const uint16_t set_or = rs.set_or;
    // The solid fill bypasses plot, so the colour is composed here: bit 15 of the incoming colour
    // is dropped and replaced by set_or.
    const uint16_t c = (uint16_t)((color & 0x7FFFu) | set_or);
    for (int32_t y = s.y0; y <= s.y1i; y++) {
        uint16_t* row = t->pixels + (size_t)y * (size_t)t->width;
        // With mode 0 and no mask check the result does not depend on the pixel already there, so
        // the row can be filled in one call. The other instantiations go through plot pixel by
        // pixel.
        if (SEMI == 0 && !MCHK) {
            fill_pixels(row + s.x0, s.x1e - s.x0, c);
        } else {
            for (int32_t x = s.x0; x < s.x1e; x++)
                plot<SEMI, MCHK>(row + x, color, true, set_or);
        }
        mark_row(t, y);
    }
}

typedef void (*FlatRectFn)(const SwRasterTarget*, const RectSpan&, uint16_t, const RasterState&);
// Indexed by blend mode, then by mask check. Unlike plot_sel there is no fallback for other
// values, so semi must be 0 to 4 and mchk 0 or 1.
const FlatRectFn k_flat_rect[5][2] = {
    {flat_rect_impl<0, false>, flat_rect_impl<0, true>}, {flat_rect_impl<1, false>, flat_rect_impl<1, true>},
    {flat_rect_impl<2, false>, flat_rect_impl<2, true>}, {flat_rect_impl<3, false>, flat_rect_impl<3, true>},
    {flat_rect_impl<4, false>, flat_rect_impl<4, true>},
};

// The rectangle before clipping. Texture steps are counted from this x and y, not from the clipped
// span, so a rectangle cut at the left or top keeps its texels in place. u1 and v1 matter only
// when scaled is set, and are the coordinates one step past the last pixel.
struct TexRectArgs {
    int32_t x, y, w, h, u0, v0, u1, v1;
    bool scaled;
};

// Draws the clipped span in one of four ways: unscaled or scaled, each with nearest or bilinear
// fetch. DEPTH selects the fetch only in the nearest paths; the bilinear call picks the depth from
// the context at run time. a.w and a.h must be above 0 because the scaled paths divide by them,
// which rect_submit sees to.
template <int DEPTH, int SEMI, bool MCHK>
void tex_rect_impl(const SwRasterTarget* t, const RectSpan& s, const TexRectArgs& a, const TexCtx* tc,
                   const RasterState& rs)
{
    const uint16_t set_or = rs.set_or;
    const TexMod m = tex_mod_state(rs);
    const int32_t sc = t->scale;
    const bool filter = rs.filter != 0;
    // Moves a filtered sample to the centre of the target pixel, less 1/64 of a texel. At scale 1
    // that is 0.484375; at scale 2 it is 0.234375, so the two pixels of a texel sample at about
    // 0.23 and 0.73.
    const float kb = 0.5f / (float)sc - 1.0f / 64.0f;
    const int64_t du = (int64_t)a.u1 - a.u0, dv = (int64_t)a.v1 - a.v0;
    for (int32_t y = s.y0; y <= s.y1i; y++) {
        uint16_t* row = t->pixels + (size_t)y * (size_t)t->width;
        const int32_t i = y - a.y;
        if (!a.scaled) {
            if (!filter) {
                const uint32_t v = (uint32_t)(a.v0 + i / sc) & 255u;
                /* u = u0 + k / scale, stepped: k is never negative here. */
                const int32_t k0 = s.x0 - a.x;
                // Dividing once and then counting avoids a division per pixel. At scale 2 with
                // three columns clipped away, u starts at u0 + 1 and rem at 1, so the first pixel
                // is the second half of that texel and u advances right after it. Wrapping to
                // 0..255 is left to the fetch.
                uint32_t u = (uint32_t)(a.u0 + k0 / sc);
                int32_t rem = k0 % sc;
                for (int32_t x = s.x0; x < s.x1e; x++) {
                    tex_plot<SEMI, MCHK>(row + x, tex_fetch<DEPTH>(tc, u & 255u, v), m, set_or);
                    if (++rem == sc) {
                        rem = 0;
                        u++;
                    }
                }
            } else {
                const float v = (float)a.v0 + (float)i / (float)sc + kb;
                for (int32_t x = s.x0; x < s.x1e; x++) {
                    const float u = (float)a.u0 + (float)(x - a.x) / (float)sc + kb;
                    tex_plot<SEMI, MCHK>(row + x, texel_fetch_bilinear_ctx(tc, u, v), m, set_or);
                }
            }
        } else {
            if (!filter) {
                // The product is taken in 64 bits before dividing by the height. With dv = 8 and h
                // = 16, row 5 gives 40 / 16 = 2. A mirrored rectangle has a negative dv and the
                // quotient truncates toward zero, so row 5 then gives -2.
                const uint32_t v = (uint32_t)(a.v0 + (int32_t)((int64_t)i * dv / a.h)) & 255u;
                for (int32_t x = s.x0; x < s.x1e; x++) {
                    const uint32_t u = (uint32_t)(a.u0 + (int32_t)((int64_t)(x - a.x) * du / a.w)) & 255u;
                    tex_plot<SEMI, MCHK>(row + x, tex_fetch<DEPTH>(tc, u, v), m, set_or);
                }
            } else {
                const float v = (float)dv * (float)i / (float)a.h + (float)a.v0 + kb;
                for (int32_t x = s.x0; x < s.x1e; x++) {
                    const float u = (float)du * (float)(x - a.x) / (float)a.w + (float)a.u0 + kb;
                    tex_plot<SEMI, MCHK>(row + x, texel_fetch_bilinear_ctx(tc, u, v), m, set_or);
                }
            }
        }
        mark_row(t, y);
    }
}

typedef void (*TexRectFn)(const SwRasterTarget*, const RectSpan&, const TexRectArgs&, const TexCtx*,
                          const RasterState&);
#define KV_TR_ROW(D)                                                                                                  \
    {                                                                                                                 \
        {tex_rect_impl<D, 0, false>, tex_rect_impl<D, 0, true>}, {tex_rect_impl<D, 1, false>, tex_rect_impl<D, 1, true>}, \
            {tex_rect_impl<D, 2, false>, tex_rect_impl<D, 2, true>},                                                  \
            {tex_rect_impl<D, 3, false>, tex_rect_impl<D, 3, true>}, {                                                \
            tex_rect_impl<D, 4, false>, tex_rect_impl<D, 4, true>                                                     \
        }                                                                                                             \
    }
// Indexed by texture depth (0 to 2, as tex_ctx_init stores it), blend mode and mask check, in the
// order of tex_rect_impl's template arguments.
const TexRectFn k_tex_rect[3][5][2] = {KV_TR_ROW(0), KV_TR_ROW(1), KV_TR_ROW(2)};
#undef KV_TR_ROW

// Carries the arguments, texture context and raster state by value, so a job drawn later uses the
// state of the moment it was submitted and not whatever the globals hold by then.
struct RectJob {
    bool textured;
    uint16_t color;
    TexRectArgs a;
    TexCtx tc;
    RasterState rs;
};
static_assert(sizeof(RectJob) <= kSwJobPayload, "a rectangle fits a job");

void rect_job_run(const void* p, const SwRasterTarget* t)
{
    const RectJob* j = static_cast<const RectJob*>(p);
    RectSpan s;
    // The span is not part of the job but is clipped again here, because the target handed in may
    // have its clip rows narrowed to one band. A rectangle that misses the band draws nothing.
    if (!rect_clip(t, j->a.x, j->a.y, j->a.w, j->a.h, &s))
        return;
    if (j->textured)
        k_tex_rect[j->tc.depth][j->rs.semi][j->rs.mchk](t, s, j->a, &j->tc, j->rs);
    else
        k_flat_rect[j->rs.semi][j->rs.mchk](t, s, j->color, j->rs);
}

/* Queues a rectangle: its rows, and on VRAM the tiles it covers. */
void rect_submit(const SwRasterTarget* t, RectJob* j)
{
    RectSpan s;
    // Empty and negative sizes are dropped before clipping, which also keeps zero out of the
    // divisions in tex_rect_impl.
    if (j->a.w <= 0 || j->a.h <= 0 || !rect_clip(t, j->a.x, j->a.y, j->a.w, j->a.h, &s))
        return;
    j->rs = raster_state_now();
    // Without the pool the rectangle is drawn at once on the calling thread, with the span just
    // computed, and no tile sets are needed.
    if (!raster_pool_on()) {
        if (j->textured)
            k_tex_rect[j->tc.depth][j->rs.semi][j->rs.mchk](t, s, j->a, &j->tc, j->rs);
        else
            k_flat_rect[j->rs.semi][j->rs.mchk](t, s, j->color, j->rs);
        return;
    }
    // Tiles describe VRAM only. A rectangle on the shadow or a wide surface reports no writes, but
    // a textured one still reports its reads, since texels come from VRAM whatever the target. x1e
    // is exclusive, hence the - 1.
    SwTiles writes{}, reads{};
    if (t->pixels == g_vram)
        tiles_rect(&writes, s.x0, s.y0, s.x1e - 1, s.y1i);
    if (j->textured)
        tiles_texture(&reads, &j->tc);
    raster_submit(rect_job_run, j, sizeof *j, t, s.y0, s.y1i, t->pixels == g_vram ? &writes : nullptr,
                  j->textured ? &reads : nullptr);
}

void tex_rect_run(const SwRasterTarget* t, const TexRectArgs& a, uint16_t clut_x, uint16_t clut_y, uint16_t page)
{
    RectJob j;
    j.textured = true;
    j.color = 0;
    j.a = a;
    // Copies the texture window and UV limits out of the globals, so uv_lim_rect has to run before
    // this point.
    tex_ctx_init(&j.tc, clut_x, clut_y, page);
    rect_submit(t, &j);
}

} // namespace

namespace swr {

void raster_flat_rect(const SwRasterTarget* t, int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color)
{
    RectJob j;
    j.textured = false;
    j.color = color;
    j.a = TexRectArgs{x, y, w, h, 0, 0, 0, 0, false};
    rect_submit(t, &j);
}

void raster_textured_rect(const SwRasterTarget* t, int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0,
                          uint16_t clut_x, uint16_t clut_y, uint16_t page)
{
    tex_rect_run(t, TexRectArgs{x, y, w, h, u0, v0, 0, 0, false}, clut_x, clut_y, page);
}

void raster_textured_rect_scaled(const SwRasterTarget* t, int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0,
                                 int32_t v0, int32_t u1, int32_t v1, uint16_t clut_x, uint16_t clut_y, uint16_t page)
{
    tex_rect_run(t, TexRectArgs{x, y, w, h, u0, v0, u1, v1, true}, clut_x, clut_y, page);
}

} // namespace swr

void sw_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color)
{
    // The same rectangle is drawn up to three times: on VRAM at its native size, on the shadow
    // with everything multiplied by the scale, and on the wide surface with its own horizontal
    // placement. A target that is not there is skipped.
    SwRasterTarget t;
    const int32_t s = g_scale;
    if (target_vram(&t))
        raster_flat_rect(&t, x, y, w, h, color);
    if (target_shadow(&t))
        raster_flat_rect(&t, s * x, s * y, s * w, s * h, color);
    if (target_wide(&t)) {
        // Width of the native picture inside the wide surface. With a wide width of 426 and an
        // offset of 53 it is 320, and a rectangle that covers all 320 columns from the base is
        // widened to the full 426, so that screen-wide fills reach the margins too.
        const int32_t a = g_wide_w - 2 * g_wide_off;
        double mid, k;
        if (x <= g_wide_cur_base && a >= 1 && x + w - g_wide_cur_base >= a) {
            raster_flat_rect(&t, 0, s * y, s * g_wide_w, s * h, color);
        } else if (wide_backdrop_stretch(&mid, &k)) {
            // Both edges are mapped and the width is their difference, so two rectangles that meet
            // at one native column still meet after stretching.
            const int32_t x0 = wide_stretch(x, mid, k), x1 = wide_stretch(x + w, mid, k);
            raster_flat_rect(&t, wide_x(x0), s * y, s * (x1 - x0), s * h, color);
        } else {
            raster_flat_rect(&t, wide_x(x), s * y, s * w, s * h, color);
        }
    }
}

void sw_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, uint16_t clut_x,
                           uint16_t clut_y, uint16_t page)
{
    if (g_texture_filter)
        uv_lim_rect(u0, u0 + w, v0, v0 + h);
    SwRasterTarget t;
    const int32_t s = g_scale;
    if (target_vram(&t))
        raster_textured_rect(&t, x, y, w, h, u0, v0, clut_x, clut_y, page);
    if (target_shadow(&t))
        raster_textured_rect(&t, s * x, s * y, s * w, s * h, u0, v0, clut_x, clut_y, page);
    if (target_wide(&t)) {
        double mid, k;
        if (wide_backdrop_stretch(&mid, &k)) {
            const int32_t x0 = wide_stretch(x, mid, k), x1 = wide_stretch(x + w, mid, k);
            // Stretching breaks the fixed ratio of scale pixels per texel, so the scaled path is
            // used, with u0 + w and v0 + h as the far texture edges.
            raster_textured_rect_scaled(&t, wide_x(x0), s * y, s * (x1 - x0), s * h, u0, v0, u0 + w, v0 + h, clut_x,
                                        clut_y, page);
        } else {
            raster_textured_rect(&t, wide_x(x), s * y, s * w, s * h, u0, v0, clut_x, clut_y, page);
        }
    }
}

void sw_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                  int32_t v1, uint16_t clut_x, uint16_t clut_y, uint16_t page)
{
    // Returning here, before uv_lim_rect, leaves the UV limits untouched by an empty rectangle.
    if (w < 1 || h < 1)
        return;
    if (g_texture_filter)
        uv_lim_rect(u0, u1, v0, v1);
    SwRasterTarget t;
    const int32_t s = g_scale;
    if (target_vram(&t))
        raster_textured_rect_scaled(&t, x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page);
    if (target_shadow(&t))
        raster_textured_rect_scaled(&t, s * x, s * y, s * w, s * h, u0, v0, u1, v1, clut_x, clut_y, page);
    if (target_wide(&t)) {
        double mid, k;
        if (wide_backdrop_stretch(&mid, &k)) {
            const int32_t x0 = wide_stretch(x, mid, k), x1 = wide_stretch(x + w, mid, k);
            raster_textured_rect_scaled(&t, wide_x(x0), s * y, s * (x1 - x0), s * h, u0, v0, u1, v1, clut_x, clut_y,
                                        page);
        } else {
            raster_textured_rect_scaled(&t, wide_x(x), s * y, s * w, s * h, u0, v0, u1, v1, clut_x, clut_y, page);
        }
    }
}

/* One line point on one target: a scale x scale block at (px, py). */
static void line_point(const SwRasterTarget* t, int32_t px, int32_t py, uint16_t color, const RasterState& rs)
{
    int32_t cx0, cx1e, cy0, cy1;
    clip_limits(t, &cx0, &cx1e, &cy0, &cy1);
    for (int32_t r = py; r < py + t->scale; r++) {
        if (r < cy0 || r > cy1)
            continue;
        uint16_t* row = t->pixels + (size_t)r * (size_t)t->width;
        bool any = false;
        for (int32_t c = px; c < px + t->scale; c++) {
            if (c < cx0 || c >= cx1e)
                continue;
            plot_dyn(row + c, color, rs);
            any = true;
        }
        // A row is marked only if at least one of its columns was inside the clip limits.
        if (any)
            mark_row(t, r);
    }
}

// Blends each 5-bit channel on its own at step k of n; n must not be 0. From 0 to 31 over 10
// steps, step 5 gives 155 / 10 = 15, and k = n gives c1's channels exactly. Bit 15 of both colours
// is lost.
static inline uint16_t lerp_color(uint16_t c0, uint16_t c1, int64_t k, int64_t n)
{
    uint16_t out = 0;
    for (int sh = 0; sh <= 10; sh += 5) {
        const int64_t a = (c0 >> sh) & 31, b = (c1 >> sh) & 31;
        out |= (uint16_t)((a + k * (b - a) / n) << sh);
    }
    return out;
}

/* A line's points in VRAM coordinates; on a target of scale S point (x, y)
 * is the S x S block at (S x + add_x, S y). */
struct LineJob {
    int32_t x0, y0, x1, y1;
    uint16_t c0, c1;
    bool shaded;
    // 0 on VRAM and the shadow. On the wide surface it is the shift in target pixels: at scale 2,
    // offset 53 and base 0 it is 106, so x = 10 starts at column 126.
    int32_t add_x;
    RasterState rs;
};

// Bresenham stepping for all directions, done in VRAM coordinates and scaled only when plotting,
// so each target shows the same staircase. From (0,0) to (4,2) the points are (0,0), (1,1), (2,1),
// (3,2), (4,2). Clipping happens per point, so an off-target start does not shift the rest.
static void line_job_run(const void* p, const SwRasterTarget* t)
{
    const LineJob* j = static_cast<const LineJob*>(p);
    const int32_t x0 = j->x0, y0 = j->y0, x1 = j->x1, y1 = j->y1, s = t->scale;
    const int32_t dx = x1 > x0 ? x1 - x0 : x0 - x1;
    const int32_t dy = -(y1 > y0 ? y1 - y0 : y0 - y1);
    const int32_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    // The longer axis moves on every step, so k ends at n and the last point gets the end colour.
    // A single-point line would make n 0, which lerp_color cannot divide by.
    int32_t n = dx > -dy ? dx : -dy;
    if (n < 1)
        n = 1;
    int32_t err = dx + dy, x = x0, y = y0;
    for (int64_t k = 0;; k++) {
        line_point(t, s * x + j->add_x, s * y, j->shaded ? lerp_color(j->c0, j->c1, k, n) : j->c0, j->rs);
        if (x == x1 && y == y1)
            break;
        // Taken once before both tests: the first branch changes err, and the second must still
        // judge the old value.
        const int32_t e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

static void line_submit(const SwRasterTarget* t, LineJob* j)
{
    if (!raster_pool_on()) {
        line_job_run(j, t);
        return;
    }
    const int32_t s = t->scale;
    const int32_t ylo = j->y0 < j->y1 ? j->y0 : j->y1, yhi = j->y0 < j->y1 ? j->y1 : j->y0;
    const int32_t xlo = j->x0 < j->x1 ? j->x0 : j->x1, xhi = j->x0 < j->x1 ? j->x1 : j->x0;
    SwTiles writes{};
    // The box of both end points bounds the line. VRAM has scale 1, so line coordinates serve
    // directly as tile coordinates once held inside 1024 x 512.
    if (t->pixels == g_vram)
        tiles_rect(&writes, xlo < 0 ? 0 : xlo, ylo < 0 ? 0 : ylo, xhi > 1023 ? 1023 : xhi, yhi > 511 ? 511 : yhi);
    // The last line row covers scale target rows: at scale 2, rows 10 to 12 become 20 to 25.
    raster_submit(line_job_run, j, sizeof *j, t, s * ylo, s * yhi + s - 1, t->pixels == g_vram ? &writes : nullptr,
                  nullptr);
}

static void line_draw(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, bool shaded)
{
    LineJob j{x0, y0, x1, y1, c0, c1, shaded, 0, raster_state_now()};
    SwRasterTarget t;
    const int32_t s = g_scale;
    if (target_vram(&t))
        line_submit(&t, &j);
    if (target_shadow(&t))
        line_submit(&t, &j);
    if (target_wide(&t)) {
        // Set only after VRAM and the shadow have been submitted, since both need the shift to be
        // 0.
        j.add_x = s * (g_wide_off - g_wide_cur_base);
        line_submit(&t, &j);
    }
}

void sw_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t color)
{
    line_draw(x0, y0, color, x1, y1, color, false);
}

void sw_draw_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1)
{
    line_draw(x0, y0, c0, x1, y1, c1, true);
}
