/* Shared state and per-pixel helpers of the software rasterizer. C++ only:
 * included by the gpu_sw_*.cpp files and nothing else. */
#ifndef KESTROVAN_GPU_GPU_SW_INTERNAL_H
#define KESTROVAN_GPU_GPU_SW_INTERNAL_H

#include <emmintrin.h>

#include <cstdint>

#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_vram_dirty.h"

/* 15-bit colour to a host pixel 0xFFRRGGBB; a row of n of them. */
uint32_t sw_host_pixel(uint16_t p);
void sw_host_pixels(uint32_t* out, const uint16_t* in, int32_t n);

namespace swr {

extern uint16_t* g_vram;
extern int32_t g_scale;
extern uint16_t* g_hr;
extern int32_t g_hr_w, g_hr_h;
extern int32_t g_clip_x1, g_clip_y1, g_clip_x2, g_clip_y2;
extern int32_t g_semi_trans_enabled, g_semi_trans_mode;
extern int32_t g_mask_set_bit, g_mask_check_bit;
extern uint8_t g_tw_mask_x, g_tw_mask_y, g_tw_off_x, g_tw_off_y;
extern uint8_t g_mod_r, g_mod_g, g_mod_b;
extern int32_t g_raw_texture, g_texture_filter;
extern int32_t g_uv_lim[4];
extern int32_t g_precise_valid, g_precise_x16[3], g_precise_y16[3];
extern int32_t g_perspective_valid, g_perspective_triangles;
extern float g_perspective_q[3];
extern int32_t g_wide_w, g_wide_off;
extern uint16_t* g_wide_surf[4];
extern int32_t g_wide_base[4];
extern uint16_t* g_wide_cur;
extern int32_t g_wide_cur_base;

/* Frees every wide surface and forgets its key and the current target. */
void wide_free_all(void);

/* Targets of one primitive, in drawing order: VRAM, shadow, wide surface. */
int target_vram(SwRasterTarget* t);
int target_shadow(SwRasterTarget* t);
int target_wide(SwRasterTarget* t);

/* R(): a 16.16 product rounded half away from zero. */
static inline int32_t round16(int64_t n)
{
    return n >= 0 ? (int32_t)((n + 32768) >> 16) : -(int32_t)((32768 - n) >> 16);
}

/* Where a drawing thread notes the VRAM rows it wrote (merged into the
 * dirty rows when the queue is drained); null on the recording thread,
 * which marks them directly. */
extern thread_local uint64_t* t_dirty_rows;

static inline void mark_row(const SwRasterTarget* t, int32_t y)
{
    if (t->pixels == g_vram && g_psx_vram_dirty_tracking) {
        uint64_t* sink = t_dirty_rows;
        if (sink)
            sink[((uint32_t)y & 511u) >> 6] |= 1ull << ((uint32_t)y & 63u);
        else
            gpu_vram_dirty_mark_row_impl((uint32_t)y);
    }
}

/* The drawing state a raster routine reads, taken when the primitive is
 * issued: the routine may run later on another thread. */
struct RasterState {
    int32_t semi;    /* 0 off, 1..4: blend mode 0..3 */
    int32_t mchk;    /* destination mask bit checked */
    uint16_t set_or; /* 0x8000 when the mask bit is set on write */
    uint8_t mod_r, mod_g, mod_b;
    uint8_t raw;    /* textures unmodulated */
    uint8_t filter; /* bilinear texture filter */
};

/* VRAM as a grid of 32 x 16 tiles of 32 x 32 pixels, one bit each. */
struct SwTiles {
    uint64_t m[8];
};
/* Adds the tiles of the rectangle x0..x1, y0..y1 (inclusive, wrapping at
 * the VRAM edges). */
void tiles_rect(SwTiles* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1);

/* One raster operation: a routine and its arguments, drawn on a target. */
typedef void (*SwJobRun)(const void* payload, const SwRasterTarget* t);
constexpr size_t kSwJobPayload = 240;

/* Draws run(payload, t), at once without drawing threads, else in order on
 * the threads, each drawing the rows of its bands (t arrives with its clip
 * rows narrowed to them). rows: the rows of t it may write. writes: the
 * VRAM tiles it writes when t is VRAM; reads: the VRAM tiles it samples
 * (either may be null). The payload is copied. */
void raster_submit(SwJobRun run, const void* payload, size_t size, const SwRasterTarget* t, int32_t row0,
                   int32_t row1, const SwTiles* writes, const SwTiles* reads);

/* Whether primitives go to drawing threads: without them the raster
 * routines are called directly and nothing is recorded. Only while the
 * software table is the active renderer: another renderer that keeps this
 * one as its CPU copy may touch the VRAM array on its own, so for it the
 * copy is drawn on the calling thread (after anything still queued). */
extern int32_t g_raster_pool;   /* workers, -1 until the host is asked */
extern int32_t g_raster_queued; /* operations queued and not yet known drawn */
void raster_pool_decide(void);
static inline bool raster_pool_on(void)
{
    if (PSX_UNLIKELY(g_raster_pool < 0))
        raster_pool_decide();
    /* At native resolution a primitive is too small to repay handing it to
     * other threads on a host that is busy with other work (and a frame
     * takes a few milliseconds on one thread): it is drawn here. */
    if (g_raster_pool > 0 && g_scale > 1 && gr_active_table() == &SW_BACKEND)
        return true;
    if (PSX_UNLIKELY(g_raster_queued))
        sw_raster_sync();
    return false;
}

/* Texture addressing resolved once per primitive. */
struct TexCtx {
    const uint16_t* vram;
    uint32_t row_base; /* 256 added for the lower page half */
    uint32_t base_x;
    uint32_t clut_off; /* CLUT row and column as a VRAM index origin */
    uint32_t clut_x, clut_y;
    int32_t depth; /* 0: 4-bit, 1: 8-bit, 2: direct */
    uint32_t and_u, or_u, and_v, or_v;
    int32_t clamp_uv; /* bilinear neighbours clamped to lim (no texture window) */
    int32_t lim[4];
};

/* Captures the texture window and the current UV limits, so the limits
 * must be set before. */
void tex_ctx_init(TexCtx* c, uint16_t clut_x, uint16_t clut_y, uint16_t page);
/* The VRAM a texture context samples: its page and CLUT. */
void tiles_texture(SwTiles* s, const TexCtx* c);

template <int DEPTH>
static inline uint16_t tex_fetch(const TexCtx* c, uint32_t u, uint32_t v)
{
    u = (u & c->and_u) | c->or_u;
    v = (v & c->and_v) | c->or_v;
    const uint16_t* row = c->vram + (((v + c->row_base) & 511u) << 10);
    if (DEPTH >= 2)
        return row[(c->base_x + u) & 1023u];
    const uint16_t* clut = c->vram + ((c->clut_y & 511u) << 10);
    if (DEPTH == 1) {
        const uint32_t idx = (row[(c->base_x + (u >> 1)) & 1023u] >> ((u & 1u) << 3)) & 255u;
        return clut[(c->clut_x + idx) & 1023u];
    }
    const uint32_t idx = (row[(c->base_x + (u >> 2)) & 1023u] >> ((u & 3u) << 2)) & 15u;
    return clut[(c->clut_x + idx) & 1023u];
}

uint16_t texel_fetch_ctx(const TexCtx* c, uint32_t u, uint32_t v);

static inline int32_t clamp_lim(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

/* Bilinear fetch with the centre texel's weight and three neighbours. */
template <int DEPTH>
static inline uint16_t texel_fetch_bilinear_t(const TexCtx* c, float u, float v)
{
    /* floor() for the coordinate range textures use, without a libm call. */
    int32_t iu = (int32_t)u, iv = (int32_t)v;
    iu -= (float)iu > u;
    iv -= (float)iv > v;
    const int32_t fu = (int32_t)((u - (float)iu) * 256.0f), fv = (int32_t)((v - (float)iv) * 256.0f);
    int32_t nu = fu >= 128 ? iu + 1 : iu - 1;
    int32_t nv = fv >= 128 ? iv + 1 : iv - 1;
    iu &= 255;
    iv &= 255;
    nu &= 255;
    nv &= 255;
    const int32_t wu = fu >= 128 ? fu - 128 : 128 - fu, wv = fv >= 128 ? fv - 128 : 128 - fv;
    if (c->clamp_uv) {
        iu = clamp_lim(iu, c->lim[0], c->lim[2]);
        nu = clamp_lim(nu, c->lim[0], c->lim[2]);
        iv = clamp_lim(iv, c->lim[1], c->lim[3]);
        nv = clamp_lim(nv, c->lim[1], c->lim[3]);
    }
    const uint16_t p = tex_fetch<DEPTH>(c, (uint32_t)iu, (uint32_t)iv);
    if (p == 0)
        return 0;
    const uint16_t t[4] = {p, tex_fetch<DEPTH>(c, (uint32_t)nu, (uint32_t)iv), tex_fetch<DEPTH>(c, (uint32_t)iu, (uint32_t)nv),
                           tex_fetch<DEPTH>(c, (uint32_t)nu, (uint32_t)nv)};
    int32_t w[4] = {(256 - wu) * (256 - wv), wu * (256 - wv), (256 - wu) * wv, wu * wv};
    int32_t l = 0, sr = 0, sg = 0, sb = 0, sm = 0;
    for (int i = 0; i < 4; i++) {
        if (t[i] == 0)
            w[i] = 0;
        l += w[i];
        sr += w[i] * (t[i] & 31);
        sg += w[i] * ((t[i] >> 5) & 31);
        sb += w[i] * ((t[i] >> 10) & 31);
        if (t[i] & 0x8000u)
            sm += w[i];
    }
    uint16_t out;
    if (l == 65536) /* no transparent neighbour: the sum of weights is 256 * 256 */
        out = (uint16_t)((sr >> 16) | (sg >> 16) << 5 | (sb >> 16) << 10);
    else
        out = (uint16_t)((sr / l) | (sg / l) << 5 | (sb / l) << 10);
    if (2 * sm >= l)
        out |= 0x8000u;
    return out;
}
uint16_t texel_fetch_bilinear_ctx(const TexCtx* c, float u, float v);

/* The module's named entry points for the texel fetch. */
uint16_t texel_fetch(int32_t u, int32_t v, uint16_t page, uint16_t clut_x, uint16_t clut_y);
uint16_t texel_fetch_bilinear(float u, float v, uint16_t page, uint16_t clut_x, uint16_t clut_y);

/* Modulation by 5-bit factors 0..31 (16 keeps the texel). */
static inline uint16_t modulate(uint16_t t, uint32_t mr, uint32_t mg, uint32_t mb)
{
    uint32_t r = ((t & 31u) * mr) >> 4, g = (((t >> 5) & 31u) * mg) >> 4, b = (((t >> 10) & 31u) * mb) >> 4;
    r = r > 31u ? 31u : r;
    g = g > 31u ? 31u : g;
    b = b > 31u ? 31u : b;
    return (uint16_t)(r | g << 5 | b << 10);
}

/* SEMI: 0 off, 1..4 blend mode 0..3. */
template <int SEMI>
static inline uint16_t blend(uint16_t bk, uint16_t f)
{
    const int32_t br = bk & 31, bg = (bk >> 5) & 31, bb = (bk >> 10) & 31;
    const int32_t fr = f & 31, fg = (f >> 5) & 31, fb = (f >> 10) & 31;
    int32_t r, g, b;
    if (SEMI == 1) {
        r = (br + fr) >> 1;
        g = (bg + fg) >> 1;
        b = (bb + fb) >> 1;
    } else if (SEMI == 2) {
        r = br + fr;
        g = bg + fg;
        b = bb + fb;
        r = r > 31 ? 31 : r;
        g = g > 31 ? 31 : g;
        b = b > 31 ? 31 : b;
    } else if (SEMI == 3) {
        r = br - fr;
        g = bg - fg;
        b = bb - fb;
        r = r < 0 ? 0 : r;
        g = g < 0 ? 0 : g;
        b = b < 0 ? 0 : b;
    } else {
        r = br + (fr >> 2);
        g = bg + (fg >> 2);
        b = bb + (fb >> 2);
        r = r > 31 ? 31 : r;
        g = g > 31 ? 31 : g;
        b = b > 31 ? 31 : b;
    }
    return (uint16_t)(r | g << 5 | b << 10);
}

/* n pixels set to v, eight per store. */
static inline void fill_pixels(uint16_t* p, int32_t n, uint16_t v)
{
    const __m128i x = _mm_set1_epi16((short)v);
    int32_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128((__m128i*)(p + i), x);
    for (; i < n; i++)
        p[i] = v;
}

/* Steps 3 to 5 of the pixel pipeline; `may_blend` is the texel's bit 15
 * for textured primitives and true otherwise. */
template <int SEMI, bool MCHK>
static inline void plot(uint16_t* p, uint16_t src, bool may_blend, uint16_t set_or)
{
    const uint16_t d = *p;
    if (MCHK && (d & 0x8000u))
        return;
    uint16_t c = src & 0x7FFFu;
    if (SEMI && may_blend)
        c = blend<SEMI>(d, c);
    *p = (uint16_t)(c | set_or);
}

static inline int32_t semi_index(void) { return g_semi_trans_enabled ? 1 + (g_semi_trans_mode & 3) : 0; }
static inline uint16_t set_or_value(void) { return g_mask_set_bit ? 0x8000u : 0u; }

static inline RasterState raster_state_now(void)
{
    RasterState r;
    r.semi = semi_index();
    r.mchk = g_mask_check_bit ? 1 : 0;
    r.set_or = set_or_value();
    r.mod_r = g_mod_r;
    r.mod_g = g_mod_g;
    r.mod_b = g_mod_b;
    r.raw = g_raw_texture ? 1 : 0;
    r.filter = g_texture_filter ? 1 : 0;
    return r;
}

/* Inclusive row and exclusive column limits of a target's clip. */
static inline void clip_limits(const SwRasterTarget* t, int32_t* x0, int32_t* x1e, int32_t* y0, int32_t* y1i)
{
    *x0 = t->clip_x1 > 0 ? t->clip_x1 : 0;
    *x1e = (t->clip_x2 + 1) < t->width ? t->clip_x2 + 1 : t->width;
    *y0 = t->clip_y1 > 0 ? t->clip_y1 : 0;
    *y1i = t->clip_y2 < t->height - 1 ? t->clip_y2 : t->height - 1;
}

/* UV limits for the bilinear fetch. */
void uv_lim_axis(int axis, int32_t mn, int32_t mx);
void uv_lim_rect(int32_t u0, int32_t u1, int32_t v0, int32_t v1);

/* Wide-target x for a native x (no backdrop stretch). */
static inline int32_t wide_x(int32_t x) { return g_scale * (x + g_wide_off - g_wide_cur_base); }

/* Backdrop stretch of the current primitive on the wide target: 1 with the
 * centre of the 4:3 area and the factor when the primitive is backdrop.
 * Asked once per primitive, only while a wide surface is current. */
int wide_backdrop_stretch(double* mid, double* k);
/* A native x stretched about mid by k, halves away from zero. */
static inline int32_t wide_stretch(int32_t x, double mid, double k)
{
    const double v = mid + (x - mid) * k;
    return (int32_t)(v >= 0 ? v + 0.5 : v - 0.5);
}

/* Raster routines shared between the operations: each queues its work on
 * target t with the current drawing state. */
void raster_flat_rect(const SwRasterTarget* t, int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color);
void raster_textured_rect(const SwRasterTarget* t, int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0,
                          uint16_t clut_x, uint16_t clut_y, uint16_t page);
void raster_textured_rect_scaled(const SwRasterTarget* t, int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0,
                                 int32_t v0, int32_t u1, int32_t v1, uint16_t clut_x, uint16_t clut_y, uint16_t page);

} // namespace swr

#endif
