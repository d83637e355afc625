/* Triangles the GPU renderers draw by the software rasterizer's spans:
 * each vertex carries its whole triangle (positions, colours, texture
 * coordinates and weights), so the shaders find every pixel's row span
 * and take its colour and texture coordinate there. Rectangles and lines
 * carry none and are interpolated by the GPU. */
#ifndef KESTROVAN_RENDERERS_SPAN_TRI_H
#define KESTROVAN_RENDERERS_SPAN_TRI_H

#include <cstdint>

struct SpanTri {
    float x[3], y[3];  /* VRAM pixels; whole unless precise on a scaled target */
    uint32_t c15[3];   /* 15-bit colours: shading or the modulation colour */
    int32_t uv[3];     /* u | v << 8 as the command names them */
    float q[3];        /* perspective weights, when persp */
    int32_t persp;
};

/* Floats a vertex's triangle data takes: untextured (positions, mode and
 * vertex index, colours) and textured (then coordinates and weights). */
constexpr int kSpanGeoFloats = 11, kSpanTexFloats = 17;

/* The positions the rasterizer steps: the precise ones when given for a
 * target scaled above 1, the command's whole ones otherwise. */
void span_tri_positions(SpanTri* t, const int32_t* ix, const int32_t* iy, int32_t precise, const float* px,
                        const float* py);

/* Textured data: coordinates as named (before any sampling shift) and the
 * perspective weights when `persp`. */
void span_tri_texture(SpanTri* t, const int32_t* us, const int32_t* vs, int32_t persp, const float* q);

/* The data of vertex i from `o` (kSpanGeoFloats or kSpanTexFloats floats);
 * a null triangle writes zeros, which the shaders read as "interpolate". */
void span_tri_write(float* o, const SpanTri* t, int i, bool textured);

/* An untextured vertex: position, the colour on the target's grid
 * (channel * 8 / 255), the mask bit, then triangle i's data (none for a
 * primitive the GPU interpolates). */
constexpr int kGeoVertexFloats = 6 + kSpanGeoFloats;
void span_geo_vertex(float* o, float x, float y, uint32_t c15, float mask, const SpanTri* t, int i);

/* 15-bit colour of a colour given in 8-bit channels. */
uint32_t span_color15(uint32_t r8, uint32_t g8, uint32_t b8);

#endif
