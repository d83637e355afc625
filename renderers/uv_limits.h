/* The sampling limits of a textured primitive and the one-texel shift of a
 * decreasing coordinate, shared by the hardware renderers so both sample
 * exactly the texels the console names. */
#ifndef KESTROVAN_RENDERERS_UV_LIMITS_H
#define KESTROVAN_RENDERERS_UV_LIMITS_H

#include <cstdint>

/* Limits of one axis from its range: (lo AND 255, hi AND 255), or 0..255
 * when lo and hi lie in different 256-texel blocks. */
void uv_axis_limits(int32_t lo, int32_t hi, float* out_lo, float* out_hi);

/* One axis of a triangle (t: its three coordinates, changed in place):
 * when the triangle has area and the coordinate changes along one screen
 * axis only, an increasing coordinate lowers its maximum by one and a
 * decreasing one raises its minimum by one and, when `nearest` is set,
 * moves all three coordinates one up, so the last texel sampled is the
 * last one named. The bilinear filter samples the coordinates as named. */
void uv_triangle_axis(const int32_t xs[3], const int32_t ys[3], int32_t t[3], float* lim_lo, float* lim_hi,
                      int32_t nearest);

/* One axis of a rectangle from its start coordinate a (left or top) to its
 * end b, both changed in place: an increasing axis lowers the larger by
 * one, a decreasing one raises the smaller by one and, when `nearest` is
 * set, moves both one up. */
void uv_rect_axis(int32_t* a, int32_t* b, float* lim_lo, float* lim_hi, int32_t nearest);

#endif
