/* Triangles and lines the GPU renderers draw as the software rasterizer
 * does: each vertex of a triangle carries the whole triangle (positions,
 * colours, texture coordinates and weights), so the shaders find every
 * pixel's row span and take its colour and texture coordinate there; a
 * line's vertices carry its end points and colours, and the shaders keep
 * the pixels its stepping plots. Rectangles carry none and are
 * interpolated by the GPU. */
#ifndef KESTROVAN_RENDERERS_SPAN_TRI_H
#define KESTROVAN_RENDERERS_SPAN_TRI_H

#include <cstdint>
#include <cstring>

struct SpanTri {
    float x[3], y[3]; /* VRAM pixels; whole unless precise on a scaled target */
    uint32_t c15[3];  /* 15-bit colours: shading or the modulation colour */
    int32_t uv[3];    /* u | v << 8 as the command names them */
    float q[3];       /* perspective weights, when persp */
    int32_t persp;
};

/* Floats a vertex's triangle data takes: untextured (positions, mode and
 * vertex index, colours) and textured (then coordinates and weights). */
constexpr int kSpanGeoFloats = 11, kSpanTexFloats = 17;

/* The positions the rasterizer steps: the precise ones when given for a
 * target scaled above 1, the command's whole ones otherwise. */
inline void span_tri_positions(SpanTri* t, const int32_t* ix, const int32_t* iy, int32_t precise, const float* px,
                               const float* py)
{
    for (int i = 0; i < 3; i++) {
        t->x[i] = precise ? px[i] : (float)ix[i];
        t->y[i] = precise ? py[i] : (float)iy[i];
    }
}

/* Textured data: coordinates as named (before any sampling shift) and the
 * perspective weights when `persp`. */
inline void span_tri_texture(SpanTri* t, const int32_t* us, const int32_t* vs, int32_t persp, const float* q)
{
    for (int i = 0; i < 3; i++) {
        t->uv[i] = (us[i] & 255) | (vs[i] & 255) << 8;
        t->q[i] = persp ? q[i] : 0.0f;
    }
    t->persp = persp != 0;
}

/* The data of vertex i from `o` (kSpanGeoFloats or kSpanTexFloats floats);
 * a null triangle writes zeros, which the shaders read as "interpolate". */
inline void span_tri_write(float* o, const SpanTri* t, int i, bool textured)
{
    if (!t) {
        std::memset(o, 0, sizeof(float) * (size_t)(textured ? kSpanTexFloats : kSpanGeoFloats));
        return;
    }
    for (int k = 0; k < 3; k++) {
        o[2 * k] = t->x[k];
        o[2 * k + 1] = t->y[k];
    }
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

/* An untextured vertex: position, the colour on the target's grid
 * (channel * 8 / 255), the mask bit, then triangle i's data (none for a
 * primitive the GPU interpolates). */
constexpr int kGeoVertexFloats = 6 + kSpanGeoFloats;
inline void span_geo_vertex(float* o, float x, float y, uint32_t c15, float mask, const SpanTri* t, int i)
{
    o[0] = x;
    o[1] = y;
    for (int k = 0; k < 3; k++)
        o[2 + k] = (float)(((c15 >> (5 * k)) & 31u) << 3) / 255.0f;
    o[5] = mask;
    span_tri_write(o + 6, t, i, false);
}

/* The six vertices (two triangles, kGeoVertexFloats floats each) of a line
 * from (x0, y0) to (x1, y1) with 15-bit end colours: positioned on the
 * corners of the box of its points, for the area it marks, and carrying
 * the corners of the quad along it that the shaders draw instead and
 * narrow to the points the rasterizer plots. */
inline void span_line_vertices(float* o, int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1, uint32_t c1,
                               float mask)
{
    /* Box: bit 0 right, bit 1 bottom; quad: bit 0 the second end, bit 1 the
     * far side of the line. */
    static const int kCorners[6] = {0, 1, 2, 1, 2, 3};
    const int32_t lx = x0 < x1 ? x0 : x1, hx = (x0 < x1 ? x1 : x0) + 1;
    const int32_t ly = y0 < y1 ? y0 : y1, hy = (y0 < y1 ? y1 : y0) + 1;
    for (int i = 0; i < 6; i++, o += kGeoVertexFloats) {
        const int c = kCorners[i];
        span_geo_vertex(o, (float)((c & 1) ? hx : lx), (float)((c & 2) ? hy : ly), c0, mask, nullptr, 0);
        float* t = o + 6;
        t[0] = (float)x0;
        t[1] = (float)y0;
        t[2] = (float)x1;
        t[3] = (float)y1;
        t[6] = 3.0f;
        t[7] = (float)c;
        t[8] = (float)(c0 & 0x7FFFu);
        t[9] = (float)(c1 & 0x7FFFu);
    }
}

/* 15-bit colour of a colour given in 8-bit channels. */
inline uint32_t span_color15(uint32_t r8, uint32_t g8, uint32_t b8)
{
    return ((r8 & 255u) >> 3) | (((g8 & 255u) >> 3) << 5) | (((b8 & 255u) >> 3) << 10);
}

#endif
