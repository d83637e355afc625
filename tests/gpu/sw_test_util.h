// Shared helpers of the software rasterizer tests: a private VRAM bound to
// the backend and short ways to read and seed it.
#ifndef KESTROVAN_TESTS_GPU_SW_TEST_UTIL_H
#define KESTROVAN_TESTS_GPU_SW_TEST_UTIL_H

#include <cstdint>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_sw_renderer.h"

// The rasterizer's scale and surfaces are the process's: a test starts at
// scale 1 whatever an earlier test left, and leaves them as start-up found
// them, so the backend never keeps pointing at this VRAM once the test is
// over. Reads and writes of the array wait for the drawing threads first, as
// every direct pixel access must.
struct SwVram {
    std::vector<uint16_t> px = std::vector<uint16_t>(1024 * 512, 0);
    SwVram()
    {
        sw_renderer_init(px.data());
        sw_renderer_set_scale(1);
    }
    ~SwVram()
    {
        sw_raster_sync();
        sw_renderer_set_scale(1);
        sw_renderer_init(gpu_get_vram());
    }
    SwVram(const SwVram&) = delete;
    SwVram& operator=(const SwVram&) = delete;
    uint16_t& at(int x, int y)
    {
        sw_raster_sync();
        return px[(size_t)(y & 511) * 1024 + (size_t)(x & 1023)];
    }
    int count(uint16_t v) const
    {
        sw_raster_sync();
        int n = 0;
        for (uint16_t p : px)
            n += p == v;
        return n;
    }
};

inline uint16_t rgb15(int r, int g, int b) { return (uint16_t)(r | g << 5 | b << 10); }
inline int ch_r(uint16_t c) { return c & 31; }
inline int ch_g(uint16_t c) { return (c >> 5) & 31; }
inline int ch_b(uint16_t c) { return (c >> 10) & 31; }

/* Texture page attribute: x base in 64-halfword units, y half, depth. */
inline uint16_t tpage(int x64, int ybit, int depth) { return (uint16_t)(x64 | ybit << 4 | depth << 7); }

/* Reads one shadow pixel through the hi-res display conversion. */
inline uint32_t shadow_pixel(int sx, int sy)
{
    const int s = sw_renderer_scale();
    uint32_t out[16] = {};
    sw_render_display_hires(out, 4 * 4, sx / s, sy / s, 1, 1);
    return out[(sy % s) * 4 + (sx % s)];
}

#endif
