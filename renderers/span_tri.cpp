/*
 * Packs a triangle into the floats that each of its vertices carries. The position and texture
 * functions fill a SpanTri, the caller supplies its colours, and the write function copies it out
 * once per vertex. Untextured writes read persp too, so it must be set even when no texture data
 * is.
 */
#include "renderers/span_tri.h"

#include <cstring>

void span_tri_positions(SpanTri* t, const int32_t* ix, const int32_t* iy, int32_t precise, const float* px,
                        const float* py)
{
    for (int i = 0; i < 3; i++) {
        // px and py are read only when precise is set.
        t->x[i] = precise ? px[i] : (float)ix[i];
        t->y[i] = precise ? py[i] : (float)iy[i];
    }
}

void span_tri_texture(SpanTri* t, const int32_t* us, const int32_t* vs, int32_t persp, const float* q)
{
    for (int i = 0; i < 3; i++) {
        t->uv[i] = (us[i] & 255) | (vs[i] & 255) << 8;
        t->q[i] = persp ? q[i] : 0.0f;
    }
    t->persp = persp != 0;
}

void span_tri_write(float* o, const SpanTri* t, int i, bool textured)
{
    if (!t) {
        std::memset(o, 0, sizeof(float) * (size_t)(textured ? kSpanTexFloats : kSpanGeoFloats));
        return;
    }
    for (int k = 0; k < 3; k++) {
        o[2 * k] = t->x[k];
        o[2 * k + 1] = t->y[k];
    }
    // Never 0 here, which keeps a real triangle distinct from the zeros of a null one.
    o[6] = t->persp ? 2.0f : 1.0f;
    o[7] = (float)i;
    for (int k = 0; k < 3; k++)
        o[8 + k] = (float)(t->c15[k] & 0x7FFFu);
    if (!textured)
        return;
    for (int k = 0; k < 3; k++) {
        o[11 + k] = (float)t->uv[k];
        o[14 + k] = t->q[k];
    }
}

void span_geo_vertex(float* o, float x, float y, uint32_t c15, float mask, const SpanTri* t, int i)
{
    o[0] = x;
    o[1] = y;
    // Channel 31 becomes 248 / 255, not 1.0.
    for (int k = 0; k < 3; k++)
        o[2 + k] = (float)(((c15 >> (5 * k)) & 31u) << 3) / 255.0f;
    o[5] = mask;
    span_tri_write(o + 6, t, i, false);
}

uint32_t span_color15(uint32_t r8, uint32_t g8, uint32_t b8)
{
    // The low three bits are dropped: 255, 128, 8 gives 31 + 512 + 1024 = 1567.
    return ((r8 & 255u) >> 3) | (((g8 & 255u) >> 3) << 5) | (((b8 & 255u) >> 3) << 10);
}
