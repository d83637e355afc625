/* The OpenGL presenter's state that drawing and coherence reset: the last
 * present path, the forced-present count and the present tiles. */
#include "renderers/gl_internal.h"

namespace glr {

int32_t s_last_present_path = -1;
int32_t s_force_present_remaining = 0;

} // namespace glr

using namespace glr;

void gl_renderer_invalidate_present(void)
{
    s_last_present_path = -1;
    s_force_present_remaining = 8;
    for (uint64_t& row : s_present_dirty)
        row = ~0ull;
}

int32_t gl_renderer_present_rect_dirty(int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (!s_raster_ok || w <= 0 || h <= 0)
        return 0;
    const int32_t x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
    const int32_t x1 = x + w - 1 > 1023 ? 1023 : x + w - 1, y1 = y + h - 1 > 511 ? 511 : y + h - 1;
    if (x1 < x0 || y1 < y0)
        return 0;
    const uint64_t bits = present_tile_columns(x0, x1);
    for (int32_t r = y0 >> 4; r <= (y1 >> 4); r++)
        if (s_present_dirty[r] & bits)
            return 1;
    return 0;
}

// The presenter keeps no probe counters yet.
void gl_renderer_present_probe_reset(void) {}
