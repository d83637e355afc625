/*
 * Measures the displayed 24-bit picture in VRAM halfwords with one pair of size helpers, which
 * both the clipped band and the frame test use; no state is kept between calls.
 */
#include "renderers/depth24_upload.h"

static inline int32_t min32(int32_t a, int32_t b) { return a < b ? a : b; }
static inline int32_t max32(int32_t a, int32_t b) { return a > b ? a : b; }

// Three bytes are one and a half halfwords, rounded up: a width of 321 gives (963 + 1) >> 1 = 482.
static int32_t band_span(const GpuDisplayInfo* d) { return max32((d->width * 3 + 1) >> 1, 8); }
static int32_t band_rows(const GpuDisplayInfo* d) { return max32(d->height, 1); }

int32_t depth24_scanout_band(const GpuDisplayInfo* d, UploadRect* out)
{
    const int32_t x0 = d->vram_x & 1023, y0 = d->vram_y & 511;
    const int32_t x1 = min32(x0 + band_span(d) - 1, 1023), y1 = min32(y0 + band_rows(d) - 1, 511);
    *out = UploadRect{x0, y0, x1, y1, x1 >= x0 && y1 >= y0};
    return out->used;
}

int32_t depth24_transfer_is_frame(const GpuDisplayInfo* d, int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0 || !(w > 256 || h > 256))
        return 0;
    const int32_t span = band_span(d), rows = band_rows(d);
    const int32_t dx = d->vram_x & 1023, dy = d->vram_y & 511, tx = x & 1023, ty = y & 511;
    const bool overlap = tx < dx + span && dx < tx + w && ty < dy + rows && dy < ty + h;
    // For 320 x 240 the band is 480 x 240: 360 halfwords by 232 to 256 rows pass, as does an area
    // of 57600.
    const bool frame = (h >= rows - 8 && h <= rows + 16 && w >= (span * 3) >> 2) ||
                       (int64_t)w * h >= ((int64_t)span * rows) >> 1;
    return overlap && frame;
}
