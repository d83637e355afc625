/*
 * Clamps texture coordinates to the texels a primitive may sample, one axis per call: both shape
 * functions first trim the far end of the range, then turn it into limits with uv_axis_limits.
 */
#include "renderers/uv_limits.h"

#include <algorithm>

void uv_axis_limits(int32_t lo, int32_t hi, float* out_lo, float* out_hi)
{
    if ((lo >> 8) != (hi >> 8)) {
        *out_lo = 0.0f;
        *out_hi = 255.0f;
    } else {
        *out_lo = (float)(lo & 255);
        *out_hi = (float)(hi & 255);
    }
}

void uv_triangle_axis(const int32_t xs[3], const int32_t ys[3], int32_t t[3], float* lim_lo, float* lim_hi,
                      int32_t nearest)
{
    const int64_t x0 = xs[0], y0 = ys[0], x1 = xs[1], y1 = ys[1], x2 = xs[2], y2 = ys[2];
    const int64_t t0 = t[0], t1 = t[1], t2 = t[2];
    int32_t mn = (int32_t)std::min(t0, std::min(t1, t2)), mx = (int32_t)std::max(t0, std::max(t1, t2));
    const int64_t area = (y2 - y0) * (x1 - x0) - (x2 - x0) * (y1 - y0);
    if (area != 0) {
        // Each is the coordinate's screen gradient times the area. Points (0,0), (8,0), (0,8) with
        // t 0, 8, 0 give gx 64 and gy 0, so the maximum drops from 8 to 7.
        const int64_t gx = (y0 - y1) * t2 - (y2 - y1) * t0 - (y0 - y2) * t1;
        const int64_t gy = t0 * (x2 - x1) + (x1 - x0) * t2 + t1 * (x0 - x2);
        int64_t s = gx == 0 ? gy : (gy == 0 ? gx : 0);
        if (area < 0)
            s = -s;
        if (mn < mx) {
            if (s > 0)
                mx--;
            else if (s < 0)
                mn++;
        }
        if (s < 0 && nearest)
            for (int i = 0; i < 3; i++)
                t[i] += 1;
    }
    uv_axis_limits(mn, mx, lim_lo, lim_hi);
}

void uv_rect_axis(int32_t* a, int32_t* b, float* lim_lo, float* lim_hi, int32_t nearest)
{
    int32_t lo = std::min(*a, *b), hi = std::max(*a, *b);
    if (*b > *a && lo < hi)
        hi--;
    else if (*b < *a && lo < hi)
        lo++;
    uv_axis_limits(lo, hi, lim_lo, lim_hi);
    // Shifted only after the limits are taken: 8 down to 0 gives limits 1..8, then coordinates 9
    // and 1.
    if (*b < *a && nearest) {
        (*a)++;
        (*b)++;
    }
}
