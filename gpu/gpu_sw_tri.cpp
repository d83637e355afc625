/* Triangles: one scanline rasterizer per kind, specialised per blend mode,
 * mask check and texture depth, picked once per triangle from a table. */
#include <emmintrin.h>

#include <algorithm>

#include "gpu/gpu_sw_internal.h"

using namespace swr;

namespace {

// The values are template arguments, so each rasterizer instance keeps only the branches of its
// own kind. pick treats any value other than the first three as K_TEXG.
enum { K_FLAT = 0, K_GOURAUD = 1, K_TEX = 2, K_TEXG = 3 };

struct TriV {
    int32_t x, y;
    int32_t c[3]; /* 5-bit channels r, g, b */
    float u, v;
};

// Everything about one triangle apart from its vertices. q runs parallel to the TriV array, so
// whatever reorders the vertices must reorder q the same way.
struct TriSetup {
    uint16_t color; /* flat */
    bool raw;       /* texels unmodulated */
    bool persp;
    float q[3];
    TexCtx tex;
    RasterState rs;
};

/* An edge stepped in 32.32 fixed point; x(y) is computed directly from the
 * row so every triangle sharing the edge gets the same columns. */
struct Edge {
    int64_t step;
    int32_t xs, ys;
};

// The step is dx * 2^32 / dy rounded away from zero: dx = 1, dy = 3 gives (4294967296 + 2) / 3 =
// 1431655766. A horizontal edge keeps step 0, which avoids the division; raster_tri does not read
// such an edge on any row.
inline Edge make_edge(const TriV* s, const TriV* e)
{
    const int64_t dy = e->y - s->y, dx = (int64_t)e->x - s->x;
    Edge r{0, s->x, s->y};
    if (dy > 0) {
        const int64_t b = dx > 0 ? dy - 1 : (dx < 0 ? -(dy - 1) : 0);
        r.step = (dx * 4294967296LL + b) / dy;
    }
    return r;
}

// Adding almost one before the shift turns the floor into a ceiling. The 2048 left out absorbs the
// excess of the rounded step, below one unit a row, for edges of up to 2048 rows. With dx = 1, dy
// = 3 from x = 0, row 1 gives column 1, and row 3 sums to 2^32 + 2 yet still gives 1, not 2.
// Negative positions rely on an arithmetic right shift.
inline int32_t edge_x(const Edge& e, int32_t y)
{
    return e.xs + (int32_t)((e.step * (int64_t)(y - e.ys) + 0xFFFFF800LL) >> 32);
}

/* Attributes of one edge on one row. */
struct EdgeAttr {
    int32_t c[3];
    float u, v, q, uq, vq;
};

// f is the row's fraction of the way from a to b. Colour deltas truncate toward zero, so 10 to 5
// at f = 0.5 gives 10 - 2 = 8. uq and vq interpolate the products u*q and v*q, which are linear on
// screen; span_lanes4 divides them by the interpolated q to get perspective-correct coordinates.
template <int KIND>
inline void edge_attr(EdgeAttr* o, const TriV* a, const TriV* b, float qa, float qb, float f)
{
    if (KIND == K_GOURAUD || KIND == K_TEXG)
        for (int i = 0; i < 3; i++)
            o->c[i] = a->c[i] + (int32_t)((float)(b->c[i] - a->c[i]) * f);
    if (KIND == K_TEX || KIND == K_TEXG) {
        o->u = a->u + (b->u - a->u) * f;
        o->v = a->v + (b->v - a->v) * f;
        o->q = qa + (qb - qa) * f;
        const float uqa = a->u * qa, uqb = b->u * qb, vqa = a->v * qa, vqb = b->v * qb;
        o->uq = uqa + (uqb - uqa) * f;
        o->vq = vqa + (vqb - vqa) * f;
    }
}

// Bounds the stack buffers of SpanOut. Keep it a multiple of 8: span_lerp stores whole groups of
// eight, so a span of 61 pixels fills 64 slots.
constexpr int32_t kChunk = 64;

/* Per-row span interpolation inputs. */
struct SpanLerp {
    // w and left describe the span before clipping. Pixels cut off on the left therefore still
    // count towards the interpolation, and a clipped triangle keeps its texture and shading in
    // place.
    float w;
    int32_t left;
    int32_t c0[3];
    float dc[3];
    float u0, v0, du, dv, q0, dq, uq0, duq, vq0, dvq;
};

/* Per-pixel results for one chunk of a span. */
struct alignas(16) SpanOut {
    // The stores into these arrays are aligned ones. Each array's byte size must stay a multiple
    // of 16 so that the next one starts aligned too.
    int32_t ui[kChunk + 8], vi[kChunk + 8];
    float uf[kChunk + 8], vf[kChunk + 8];
    uint16_t col[kChunk + 8];
};

// SSE2 has no 32-bit min or max, so both limits are built from compare masks: the first clears
// lanes that are not positive, the second replaces lanes above 31.
inline __m128i clamp31_epi32(__m128i v)
{
    const __m128i zero = _mm_setzero_si128(), k31 = _mm_set1_epi32(31);
    v = _mm_and_si128(v, _mm_cmpgt_epi32(v, zero));
    const __m128i gt = _mm_cmpgt_epi32(v, k31);
    return _mm_or_si128(_mm_andnot_si128(gt, v), _mm_and_si128(gt, k31));
}

/* The span attributes of n pixels from column x, four at a time. The lane
 * arithmetic is the scalar formula's, operation for operation (IEEE single
 * division, multiply and add, truncating conversion), so results are the
 * same as computing each pixel on its own. */
template <int KIND>
inline __m128i span_lanes4(const SpanLerp* sl, __m128i rel, int32_t i, bool persp, bool filter, float kb, SpanOut* o)
{
    // t runs from 0 at the unclipped left column to (w - 1) / w at the last one, so the right
    // edge's own value is not reached. A span of 10 pixels uses 0 to 0.9.
    const __m128 t = _mm_div_ps(_mm_cvtepi32_ps(rel), _mm_set1_ps(sl->w));
    __m128i col = _mm_setzero_si128();
    if (KIND == K_GOURAUD || KIND == K_TEXG) {
        __m128i c[3];
        for (int k = 0; k < 3; k++)
            c[k] = clamp31_epi32(_mm_add_epi32(_mm_set1_epi32(sl->c0[k]),
                                               _mm_cvttps_epi32(_mm_mul_ps(_mm_set1_ps(sl->dc[k]), t))));
        col = _mm_or_si128(c[0], _mm_or_si128(_mm_slli_epi32(c[1], 5), _mm_slli_epi32(c[2], 10)));
    }
    if (KIND == K_TEX || KIND == K_TEXG) {
        __m128 u = _mm_add_ps(_mm_set1_ps(sl->u0), _mm_mul_ps(_mm_set1_ps(sl->du), t));
        __m128 v = _mm_add_ps(_mm_set1_ps(sl->v0), _mm_mul_ps(_mm_set1_ps(sl->dv), t));
        if (persp) {
            const __m128 q = _mm_add_ps(_mm_set1_ps(sl->q0), _mm_mul_ps(_mm_set1_ps(sl->dq), t));
            // Lanes whose q is not above 1e-12 divide by 1 instead, which keeps infinities and
            // NaNs out of the conversion. The selects below then give those lanes the affine u and
            // v computed above.
            const __m128 ok = _mm_cmpgt_ps(q, _mm_set1_ps(1e-12f));
            const __m128 qs = _mm_or_ps(_mm_and_ps(ok, q), _mm_andnot_ps(ok, _mm_set1_ps(1.0f)));
            const __m128 pu = _mm_div_ps(_mm_add_ps(_mm_set1_ps(sl->uq0), _mm_mul_ps(_mm_set1_ps(sl->duq), t)), qs);
            const __m128 pv = _mm_div_ps(_mm_add_ps(_mm_set1_ps(sl->vq0), _mm_mul_ps(_mm_set1_ps(sl->dvq), t)), qs);
            u = _mm_or_ps(_mm_and_ps(ok, pu), _mm_andnot_ps(ok, u));
            v = _mm_or_ps(_mm_and_ps(ok, pv), _mm_andnot_ps(ok, v));
        }
        // Filtered lookups need the fraction, so they keep floats and get the bias kb. The others
        // store truncated integers, which the consumers wrap with & 255.
        if (filter) {
            const __m128 k = _mm_set1_ps(kb);
            _mm_store_ps(o->uf + i, _mm_add_ps(u, k));
            _mm_store_ps(o->vf + i, _mm_add_ps(v, k));
        } else {
            _mm_store_si128((__m128i*)(o->ui + i), _mm_cvttps_epi32(u));
            _mm_store_si128((__m128i*)(o->vi + i), _mm_cvttps_epi32(v));
        }
    }
    return col;
}

/* The span attributes of n pixels from column x, eight at a time (the
 * colours are stored as one 16-byte vector so the consumer's wide load is
 * forwarded). The lane arithmetic is the scalar formula's, operation for
 * operation (IEEE single division, multiply and add, truncating
 * conversion), so results are the same as computing each pixel alone. */
template <int KIND>
inline void span_lerp(const SpanLerp* sl, int32_t x, int32_t n, bool persp, bool filter, float kb, SpanOut* o)
{
    // Columns are counted from the unclipped left edge, not from x, so every chunk of a row
    // continues the same interpolation.
    __m128i rel = _mm_add_epi32(_mm_set1_epi32(x - sl->left), _mm_setr_epi32(0, 1, 2, 3));
    const __m128i four = _mm_set1_epi32(4), eight = _mm_set1_epi32(8);
    for (int32_t i = 0; i < n; i += 8, rel = _mm_add_epi32(rel, eight)) {
        const __m128i a = span_lanes4<KIND>(sl, rel, i, persp, filter, kb, o);
        const __m128i b = span_lanes4<KIND>(sl, _mm_add_epi32(rel, four), i + 4, persp, filter, kb, o);
        // Each lane holds at most 0x7FFF after the clamp to 31 per channel, so the signed
        // saturation of the pack changes nothing.
        if (KIND == K_GOURAUD || KIND == K_TEXG)
            _mm_store_si128((__m128i*)(o->col + i), _mm_packs_epi32(a, b));
    }
}

// Computes min(c * m >> 4, 31) per channel, so a factor of 16 is neutral: 20 * 16 >> 4 = 20, while
// 20 * 31 >> 4 = 38 is cut to 31. Products stay at or below 961 and fit the 16-bit lanes. Bit 15
// of the texel is dropped, so callers test it on t.
inline __m128i modulate8(__m128i t, __m128i mr, __m128i mg, __m128i mb)
{
    const __m128i k31 = _mm_set1_epi16(31);
    const __m128i r = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(t, k31), mr), 4), k31);
    const __m128i g =
        _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi16(t, 5), k31), mg), 4), k31);
    const __m128i b =
        _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi16(t, 10), k31), mb), 4), k31);
    return _mm_or_si128(r, _mm_or_si128(_mm_slli_epi16(g, 5), _mm_slli_epi16(b, 10)));
}

/* Spans without mask check, eight pixels per step: the texels are
 * gathered one by one, then modulated and merged with the destination
 * (transparent texels keep it) in vector lanes. Returns the pixels done;
 * the tail goes through the per-pixel path. */
/* The blend equations on eight destination and source pixels. */
template <int SEMI>
inline __m128i blend8(__m128i d, __m128i f)
{
    // For a destination channel of 20 and a source of 16, modes 1 to 4 give 18 (average), 31 (sum,
    // capped), 4 (difference, floored at 0) and 24 (sum with a quarter of the source). Bit 15 of
    // the result is clear. SEMI 0 would fall into the last case, so callers test SEMI first.
    const __m128i k31 = _mm_set1_epi16(31);
    __m128i out = _mm_setzero_si128();
    for (int sh = 0; sh <= 10; sh += 5) {
        const __m128i b = _mm_and_si128(_mm_srli_epi16(d, sh), k31), c = _mm_and_si128(_mm_srli_epi16(f, sh), k31);
        __m128i r;
        if (SEMI == 1)
            r = _mm_srli_epi16(_mm_add_epi16(b, c), 1);
        else if (SEMI == 2)
            r = _mm_min_epi16(_mm_add_epi16(b, c), k31);
        else if (SEMI == 3)
            r = _mm_subs_epu16(b, c);
        else
            r = _mm_min_epi16(_mm_add_epi16(b, _mm_srli_epi16(c, 2)), k31);
        out = _mm_or_si128(out, _mm_slli_epi16(r, sh));
    }
    return out;
}

// Handles whole groups of eight only: n = 61 returns 56 and leaves 5 pixels to the caller's loop.
// Flat triangles return 0, since raster_tri finishes them before any span is interpolated.
template <int KIND, int DEPTH, int SEMI>
inline int32_t opaque_block8(uint16_t* px, int32_t n, const SpanOut* so, const TexCtx* tc, uint16_t set_or,
                             bool mod, uint32_t mr, uint32_t mg, uint32_t mb)
{
    int32_t i = 0;
    // Source colours lose their own bit 15 through low15 or modulate8, so bit 15 of a drawn pixel
    // comes from set_or alone.
    const __m128i or_v = _mm_set1_epi16((short)set_or), low15 = _mm_set1_epi16(0x7FFF);
    if (KIND == K_GOURAUD) {
        for (; i + 8 <= n; i += 8) {
            __m128i c = _mm_and_si128(_mm_loadu_si128((const __m128i*)(so->col + i)), low15);
            if (SEMI)
                c = blend8<SEMI>(_mm_loadu_si128((const __m128i*)(px + i)), c);
            _mm_storeu_si128((__m128i*)(px + i), _mm_or_si128(c, or_v));
        }
        return i;
    }
    if (KIND == K_FLAT)
        return 0;
    const __m128i k31 = _mm_set1_epi16(31);
    const __m128i cmr = _mm_set1_epi16((short)mr), cmg = _mm_set1_epi16((short)mg), cmb = _mm_set1_epi16((short)mb);
    for (; i + 8 <= n; i += 8) {
        /* Built in registers: eight narrow stores followed by one wide load
         * would stall on store forwarding. */
#define KV_TX(k) (short)tex_fetch<DEPTH>(tc, (uint32_t)so->ui[i + k] & 255u, (uint32_t)so->vi[i + k] & 255u)
        // _mm_set_epi16 takes the highest lane first, hence the order 7 to 0. The & 255 wraps
        // coordinates within 256 texels: 256 becomes 0 and -1 becomes 255.
        const __m128i t = _mm_set_epi16(KV_TX(7), KV_TX(6), KV_TX(5), KV_TX(4), KV_TX(3), KV_TX(2), KV_TX(1), KV_TX(0));
#undef KV_TX
        __m128i src;
        if (!mod) {
            src = _mm_and_si128(t, low15);
        } else if (KIND == K_TEXG) {
            const __m128i c = _mm_loadu_si128((const __m128i*)(so->col + i));
            src = modulate8(t, _mm_and_si128(c, k31), _mm_and_si128(_mm_srli_epi16(c, 5), k31),
                            _mm_and_si128(_mm_srli_epi16(c, 10), k31));
        } else {
            src = modulate8(t, cmr, cmg, cmb);
        }
        const __m128i d = _mm_loadu_si128((const __m128i*)(px + i));
        if (SEMI) {
            /* Only texels with bit 15 blend. */
            const __m128i semi = _mm_srai_epi16(t, 15);
            src = _mm_or_si128(_mm_and_si128(semi, blend8<SEMI>(d, src)), _mm_andnot_si128(semi, src));
        }
        src = _mm_or_si128(src, or_v);
        // Transparency is judged on the raw texel, not on src: a dark texel that modulates down to
        // 0 must still be drawn. A texel of 0x8000 is not zero and is drawn as well.
        const __m128i keep = _mm_cmpeq_epi16(t, _mm_setzero_si128());
        _mm_storeu_si128((__m128i*)(px + i), _mm_or_si128(_mm_and_si128(keep, d), _mm_andnot_si128(keep, src)));
    }
    return i;
}

// Sorts the vertices by y, then walks the rows between the long edge a-c and whichever short edge,
// a-b or b-c, covers the row. Rows run from the top vertex to just above the bottom one and
// columns from left to just before right, so triangles sharing an edge do not draw its pixels
// twice.
template <int KIND, int DEPTH, int SEMI, bool MCHK>
void raster_tri(const SwRasterTarget* t, const TriV* in, const TriSetup* s)
{
    const TriV* a = &in[0];
    const TriV* b = &in[1];
    const TriV* c = &in[2];
    float qa = s->q[0], qb = s->q[1], qc = s->q[2];
    // Three compare-and-swap steps give a->y <= b->y <= c->y. The q values live outside TriV and
    // must move with their vertices, or perspective would use another vertex's depth.
    if (b->y < a->y) {
        std::swap(a, b);
        std::swap(qa, qb);
    }
    if (c->y < a->y) {
        std::swap(a, c);
        std::swap(qa, qc);
    }
    if (c->y < b->y) {
        std::swap(b, c);
        std::swap(qb, qc);
    }
    // A triangle without height covers no row, and leaving here keeps the divisor c->y - a->y
    // below from being zero.
    if (a->y == c->y)
        return;
    int32_t cx0, cx1e, cy0, cy1;
    clip_limits(t, &cx0, &cx1e, &cy0, &cy1);
    // cy1 is an inclusive last row, whereas cx1e further down is an exclusive column limit.
    const int32_t ys = std::max(a->y, cy0), ye = std::min(c->y - 1, cy1);
    if (ys > ye)
        return;
    // With a flat top or bottom, e1 or e2 is horizontal with step 0. It goes unread: on a flat top
    // no row satisfies y < b->y, and on a flat bottom every row does.
    const Edge el = make_edge(a, c), e1 = make_edge(a, b), e2 = make_edge(b, c);
    const uint16_t set_or = s->rs.set_or;
    const bool textured = KIND == K_TEX || KIND == K_TEXG;
    const bool persp = textured && s->persp;
    const bool filter = textured && s->rs.filter;
    // The bias is 0.484375 texels at scale 1 and 0.109375 at scale 4.
    const float kb = 0.5f / (float)t->scale - 1.0f / 64.0f;
    const uint32_t mr = s->rs.mod_r, mg = s->rs.mod_g, mb = s->rs.mod_b;
    const bool raw = s->raw;
    // Factors of 16 leave the texel's colour as it is, so the multiplication is skipped. K_TEXG
    // takes its factors from the interpolated colours instead and is tested separately where the
    // block is called.
    const bool modulate_on = KIND == K_TEX && !raw && !(mr == 16 && mg == 16 && mb == 16);
    for (int32_t y = ys; y <= ye; y++) {
        const bool upper = y < b->y;
        const int32_t xl = edge_x(el, y);
        const int32_t xs = upper ? edge_x(e1, y) : edge_x(e2, y);
        // Decided per row on the rounded columns. Equal columns give an empty span, which the test
        // below skips.
        const bool long_left = xl <= xs;
        const int32_t left = long_left ? xl : xs, right = long_left ? xs : xl;
        const int32_t x0 = std::max(left, cx0), x1 = std::min(right, cx1e);
        if (x0 >= x1)
            continue;
        uint16_t* row = t->pixels + (size_t)y * (size_t)t->width;
        mark_row(t, y);
        if (KIND == K_FLAT) {
            // Without blending or a mask check the result does not depend on the destination, so
            // the run can be filled in one go.
            if (SEMI == 0 && !MCHK) {
                fill_pixels(row + x0, x1 - x0, (uint16_t)((s->color & 0x7FFFu) | set_or));
            } else {
                for (int32_t x = x0; x < x1; x++)
                    plot<SEMI, MCHK>(row + x, s->color, true, set_or);
            }
            continue;
        }
        EdgeAttr al{}, as{};
        const float fl = (float)(y - a->y) / (float)(c->y - a->y);
        edge_attr<KIND>(&al, a, c, qa, qc, fl);
        // Neither divisor can be zero: an upper row has a->y <= y < b->y, a lower one b->y <= y <
        // c->y.
        if (upper)
            edge_attr<KIND>(&as, a, b, qa, qb, (float)(y - a->y) / (float)(b->y - a->y));
        else
            edge_attr<KIND>(&as, b, c, qb, qc, (float)(y - b->y) / (float)(c->y - b->y));
        const EdgeAttr& L = long_left ? al : as;
        const EdgeAttr& R = long_left ? as : al;
        const float w = (float)std::max(right - left, 1);
        const float du = R.u - L.u, dv = R.v - L.v, dq = R.q - L.q, duq = R.uq - L.uq, dvq = R.vq - L.vq;
        SpanLerp sl;
        sl.w = w;
        sl.left = left;
        // These fields stay unset for K_TEX, whose span code does not read them.
        if (KIND == K_GOURAUD || KIND == K_TEXG)
            for (int i = 0; i < 3; i++) {
                sl.c0[i] = L.c[i];
                sl.dc[i] = (float)(R.c[i] - L.c[i]);
            }
        sl.u0 = L.u;
        sl.v0 = L.v;
        sl.du = du;
        sl.dv = dv;
        sl.q0 = L.q;
        sl.dq = dq;
        sl.uq0 = L.uq;
        sl.duq = duq;
        sl.vq0 = L.vq;
        sl.dvq = dvq;
        for (int32_t xc = x0; xc < x1; xc += kChunk) {
            const int32_t n = std::min(kChunk, x1 - xc);
            SpanOut so;
            span_lerp<KIND>(&sl, xc, n, persp, filter, kb, &so);
            uint16_t* px = row + xc;
            int32_t i = 0;
            // The vector block takes neither filtered texels nor the mask check, so in those cases
            // i stays 0 and the loop below draws the whole chunk.
            if (!MCHK && !filter)
                i = opaque_block8<KIND, DEPTH, SEMI>(px, n, &so, &s->tex, set_or, modulate_on || (KIND == K_TEXG && !raw),
                                               mr, mg, mb);
            for (; i < n; i++) {
                if (KIND == K_GOURAUD) {
                    // A shaded pixel without texture is passed as blendable throughout, whereas
                    // the textured call below lets bit 15 of the texel decide.
                    plot<SEMI, MCHK>(px + i, so.col[i], true, set_or);
                    continue;
                }
                uint16_t tex;
                if (filter)
                    tex = texel_fetch_bilinear_t<DEPTH>(&s->tex, so.uf[i], so.vf[i]);
                else
                    tex = tex_fetch<DEPTH>(&s->tex, (uint32_t)so.ui[i] & 255u, (uint32_t)so.vi[i] & 255u);
                // Tested before modulation, matching the keep mask in opaque_block8.
                if (tex == 0)
                    continue;
                uint16_t src = tex;
                if (KIND == K_TEX) {
                    if (modulate_on)
                        src = modulate(tex, mr, mg, mb);
                } else if (!raw) {
                    const uint16_t c = so.col[i];
                    src = modulate(tex, c & 31u, (c >> 5) & 31u, (c >> 10) & 31u);
                }
                plot<SEMI, MCHK>(px + i, src, (tex & 0x8000u) != 0, set_or);
            }
        }
    }
}

typedef void (*TriFn)(const SwRasterTarget*, const TriV*, const TriSetup*);

// Expands to one table indexed first by blend mode, 0 to 4, then by mask check, 0 or 1. The order
// must match the lookups in pick.
#define KV_TRI_SEMI(K, D)                                                                                             \
    {                                                                                                                 \
        {raster_tri<K, D, 0, false>, raster_tri<K, D, 0, true>}, {raster_tri<K, D, 1, false>, raster_tri<K, D, 1, true>}, \
            {raster_tri<K, D, 2, false>, raster_tri<K, D, 2, true>},                                                  \
            {raster_tri<K, D, 3, false>, raster_tri<K, D, 3, true>}, {                                                \
            raster_tri<K, D, 4, false>, raster_tri<K, D, 4, true>                                                     \
        }                                                                                                             \
    }
// Untextured kinds do not fetch texels, so a single depth value is enough for them.
const TriFn k_flat[5][2] = KV_TRI_SEMI(K_FLAT, 0);
const TriFn k_gouraud[5][2] = KV_TRI_SEMI(K_GOURAUD, 0);
const TriFn k_tex[3][5][2] = {KV_TRI_SEMI(K_TEX, 0), KV_TRI_SEMI(K_TEX, 1), KV_TRI_SEMI(K_TEX, 2)};
const TriFn k_texg[3][5][2] = {KV_TRI_SEMI(K_TEXG, 0), KV_TRI_SEMI(K_TEXG, 1), KV_TRI_SEMI(K_TEXG, 2)};
#undef KV_TRI_SEMI

// The state values serve directly as indexes: semi must be 0 to 4, mchk 0 or 1 and, for the
// textured kinds, depth 0 to 2.
TriFn pick(int kind, int depth, const RasterState& rs)
{
    const int si = rs.semi, mc = rs.mchk;
    switch (kind) {
    case K_FLAT: return k_flat[si][mc];
    case K_GOURAUD: return k_gouraud[si][mc];
    case K_TEX: return k_tex[depth][si][mc];
    default: return k_texg[depth][si][mc];
    }
}

// Holds the vertices and setup by value, because tri_fanout keeps its originals on the stack and
// reuses its vertex array m for the next target.
struct TriJob {
    TriFn fn;
    TriV v[3];
    TriSetup s;
};
static_assert(sizeof(TriJob) <= kSwJobPayload, "a triangle fits a job");

void tri_job_run(const void* p, const SwRasterTarget* t)
{
    const TriJob* j = static_cast<const TriJob*>(p);
    j->fn(t, j->v, &j->s);
}

/* Queues the triangle on one target: rows from the top vertex to the row
 * above the bottom one, and on VRAM the tiles of its clipped box. */
void tri_submit(const SwRasterTarget* t, TriFn fn, const TriV* v, const TriSetup* s, const SwTiles* reads)
{
    // With the pool off the triangle is drawn at once, and the tile sets are not needed.
    if (!raster_pool_on()) {
        fn(t, v, s);
        return;
    }
    int32_t x0 = v[0].x, x1 = v[0].x, y0 = v[0].y, y1 = v[0].y;
    for (int i = 1; i < 3; i++) {
        x0 = std::min(x0, v[i].x);
        x1 = std::max(x1, v[i].x);
        y0 = std::min(y0, v[i].y);
        y1 = std::max(y1, v[i].y);
    }
    if (y0 == y1)
        return;
    TriJob j;
    j.fn = fn;
    for (int i = 0; i < 3; i++)
        j.v[i] = v[i];
    j.s = *s;
    SwTiles writes{}, *w = nullptr;
    // Only VRAM gets a set of written tiles; for the other targets w stays null. The box includes
    // column x1, which the rasterizer leaves out, so it may be slightly too large but not too
    // small. A box entirely outside the clip area queues nothing.
    if (t->pixels == g_vram) {
        const int32_t cx0 = std::max(x0, t->clip_x1), cx1 = std::min(x1, t->clip_x2);
        const int32_t cy0 = std::max(y0, t->clip_y1), cy1 = std::min(y1 - 1, t->clip_y2);
        if (cx0 > cx1 || cy0 > cy1)
            return;
        tiles_rect(&writes, cx0, cy0, cx1, cy1);
        w = &writes;
    }
    raster_submit(tri_job_run, &j, sizeof j, t, y0, y1 - 1, w, reads);
}

/* Draws on VRAM, the shadow and the current wide surface, then drops the
 * one-triangle precise and perspective data. */
void tri_fanout(TriV* v, int kind, TriSetup* s)
{
    // The state is read once here, so all targets are drawn with the same blend mode, mask check
    // and modulation.
    s->rs = raster_state_now();
    // K_TEX takes the raw flag from the current state; for K_TEXG the caller has already put its
    // own argument into the setup.
    if (kind == K_TEX)
        s->raw = s->rs.raw;
    const TriFn fn = pick(kind, s->tex.depth, s->rs);
    s->persp = g_perspective_valid != 0;
    for (int i = 0; i < 3; i++)
        s->q[i] = g_perspective_q[i];
    SwTiles reads{};
    const SwTiles* r = nullptr;
    // Texture tiles only matter to queued jobs, so they are not worked out while the pool is off.
    if ((kind == K_TEX || kind == K_TEXG) && raster_pool_on()) {
        tiles_texture(&reads, &s->tex);
        r = &reads;
    }
    SwRasterTarget t;
    if (target_vram(&t))
        tri_submit(&t, fn, v, s, r);
    const int32_t sc = g_scale;
    TriV m[3];
    // VRAM was drawn from the plain integer vertices. Here the precise positions, when valid, are
    // multiplied by the scale before round16, in 64 bits so that the product cannot overflow.
    if (target_shadow(&t)) {
        for (int i = 0; i < 3; i++) {
            m[i] = v[i];
            m[i].x = g_precise_valid ? round16((int64_t)sc * g_precise_x16[i]) : sc * v[i].x;
            m[i].y = g_precise_valid ? round16((int64_t)sc * g_precise_y16[i]) : sc * v[i].y;
        }
        tri_submit(&t, fn, m, s, r);
    }
    if (target_wide(&t)) {
        double mid = 0, k = 1;
        // wide_stretch works on the integer x only, so triangles with precise positions are not
        // stretched.
        const int stretch = wide_backdrop_stretch(&mid, &k) && !g_precise_valid;
        for (int i = 0; i < 3; i++) {
            m[i] = v[i];
            // The shift moves the draw buffer's left edge to the end of the left margin. With base
            // 320, margin 53 and scale 2, x = 330 lands on 660 + 2 * (53 - 320) = 126, which is 2
            // * (10 + 53).
            m[i].x = g_precise_valid ? round16((int64_t)sc * g_precise_x16[i]) + sc * (g_wide_off - g_wide_cur_base)
                                     : wide_x(stretch ? wide_stretch(v[i].x, mid, k) : v[i].x);
            m[i].y = g_precise_valid ? round16((int64_t)sc * g_precise_y16[i]) : sc * v[i].y;
        }
        tri_submit(&t, fn, m, s, r);
    }
    // Cleared only after the last target has used them. Left set, they would be applied to the
    // next triangle.
    g_precise_valid = 0;
    g_perspective_valid = 0;
}

void unpack15(TriV* v, uint16_t c)
{
    v->c[0] = c & 31;
    v->c[1] = (c >> 5) & 31;
    v->c[2] = (c >> 10) & 31;
}

// Keeps the top five bits of each byte, so 0x808080 becomes 16, 16, 16, the neutral modulation
// factor.
void unpack24(TriV* v, uint32_t k)
{
    v->c[0] = (int32_t)((k >> 3) & 31u);
    v->c[1] = (int32_t)((k >> 11) & 31u);
    v->c[2] = (int32_t)((k >> 19) & 31u);
}

/* The filter's UV limits for one axis of a triangle. */
void uv_lim_tri_axis(int axis, const TriV* v, const int32_t* a)
{
    // gx and gy are the coordinate's change per column and per row, multiplied by area, so g needs
    // the sign flip when area is negative. g is non-zero only if the coordinate varies along
    // exactly one screen axis. The far edge is not drawn, so its value is excluded: u of 0, 16, 0
    // at (0,0), (16,0), (0,16) gives gx = 256, gy = 0 and limits 0 to 15. Mirrored, 16 down to 0
    // gives 1 to 16.
    const int32_t t0 = a[0], t1 = a[1], t2 = a[2];
    const int64_t area = (int64_t)(v[1].x - v[0].x) * (v[2].y - v[0].y) - (int64_t)(v[2].x - v[0].x) * (v[1].y - v[0].y);
    const int64_t gx = (int64_t)t0 * (v[1].y - v[2].y) + (int64_t)t1 * (v[2].y - v[0].y) + (int64_t)t2 * (v[0].y - v[1].y);
    const int64_t gy = (int64_t)t0 * (v[2].x - v[1].x) + (int64_t)t1 * (v[0].x - v[2].x) + (int64_t)t2 * (v[1].x - v[0].x);
    int64_t g = gy == 0 ? gx : (gx == 0 ? gy : 0);
    if (area < 0)
        g = -g;
    int32_t mn = std::min(t0, std::min(t1, t2)), mx = std::max(t0, std::max(t1, t2));
    if (mn < mx) {
        if (g > 0)
            mx--;
        else if (g < 0)
            mn++;
    }
    uv_lim_axis(axis, mn, mx);
}

// Equal cross products mean the vertices lie on one line. The caller then skips tri_fanout, so the
// per-triangle globals have to be cleared here.
bool textured_prologue(TriV* v, const int32_t* us, const int32_t* vs)
{
    const int64_t l = (int64_t)(v[2].y - v[0].y) * (v[1].x - v[0].x);
    const int64_t r = (int64_t)(v[1].y - v[0].y) * (v[2].x - v[0].x);
    if (l == r) {
        g_precise_valid = 0;
        g_perspective_valid = 0;
        return false;
    }
    if (g_texture_filter) {
        uv_lim_tri_axis(0, v, us);
        uv_lim_tri_axis(1, v, vs);
    }
    return true;
}

} // namespace

// The colour travels in the setup, so the vertices' colours and texture coordinates stay zero and
// unread.
void sw_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t color)
{
    TriV v[3] = {{x0, y0, {0, 0, 0}, 0, 0}, {x1, y1, {0, 0, 0}, 0, 0}, {x2, y2, {0, 0, 0}, 0, 0}};
    TriSetup s{};
    s.color = color;
    tri_fanout(v, K_FLAT, &s);
}

// Colours arrive as 15-bit values with red in the low bits and are split per vertex, so that each
// channel interpolates separately.
void sw_draw_gouraud_triangle(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2,
                              int32_t y2, uint16_t c2)
{
    TriV v[3] = {{x0, y0, {0, 0, 0}, 0, 0}, {x1, y1, {0, 0, 0}, 0, 0}, {x2, y2, {0, 0, 0}, 0, 0}};
    unpack15(&v[0], c0);
    unpack15(&v[1], c1);
    unpack15(&v[2], c2);
    TriSetup s{};
    tri_fanout(v, K_GOURAUD, &s);
}

void sw_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                               int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint16_t clut_x,
                               uint16_t clut_y, uint16_t page)
{
    TriV v[3] = {{x0, y0, {0, 0, 0}, (float)u0, (float)v0},
                 {x1, y1, {0, 0, 0}, (float)u1, (float)v1},
                 {x2, y2, {0, 0, 0}, (float)u2, (float)v2}};
    const int32_t us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
    // Without VRAM there is nothing to fetch texels from. Both early exits must leave the precise
    // and perspective flags cleared, as tri_fanout would.
    if (!textured_prologue(v, us, vs) || !g_vram) {
        g_precise_valid = g_perspective_valid = 0;
        return;
    }
    TriSetup s{};
    // Must come before tri_fanout, which picks the rasterizer by the depth in this context.
    tex_ctx_init(&s.tex, clut_x, clut_y, page);
    tri_fanout(v, K_TEX, &s);
}

// Differs from the plain textured call in taking a 24-bit colour per vertex as modulation and the
// raw flag as an argument.
void sw_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                      int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                      int32_t u2, int32_t v2, uint32_t c2, uint16_t clut_x, uint16_t clut_y,
                                      uint16_t page, int32_t raw)
{
    TriV v[3] = {{x0, y0, {0, 0, 0}, (float)u0, (float)v0},
                 {x1, y1, {0, 0, 0}, (float)u1, (float)v1},
                 {x2, y2, {0, 0, 0}, (float)u2, (float)v2}};
    unpack24(&v[0], c0);
    unpack24(&v[1], c1);
    unpack24(&v[2], c2);
    const int32_t us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
    if (!textured_prologue(v, us, vs) || !g_vram) {
        g_precise_valid = g_perspective_valid = 0;
        return;
    }
    TriSetup s{};
    s.raw = raw != 0;
    tex_ctx_init(&s.tex, clut_x, clut_y, page);
    tri_fanout(v, K_TEXG, &s);
}
