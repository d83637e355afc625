// The image decoder is compiled here alone, for PNG and TGA only (the
// formats the kit's pictures come in), with no stdio. The decoder would
// otherwise try every format it knows on any bytes, and some of its other
// readers hang or run wild on a damaged file.
#include "platform/picture.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_TGA
#define STBI_NO_STDIO
// Pixels go back to callers, who free them with free().
#define STBI_MALLOC(sz) std::malloc(sz)
#define STBI_REALLOC(p, newsz) std::realloc(p, newsz)
#define STBI_FREE(p) std::free(p)
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool is_png(const uint8_t* d, size_t n) { return n >= sizeof kPngSignature && std::memcmp(d, kPngSignature, 8) == 0; }

uint32_t le16(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// Whether the first image-data chunk of a PNG holds bytes. The decoder
// copies an empty first chunk into a buffer it has not made yet (a copy of
// nothing to a null pointer, which the compiler may take as a promise that
// the pointer is not null); no encoder writes such a chunk, so the picture
// is refused instead. A file without image data is left to the decoder to
// refuse.
bool png_first_data_chunk_has_bytes(const uint8_t* d, size_t n)
{
    size_t pos = sizeof kPngSignature;
    while (n - pos >= 8) {
        const uint32_t length = be32(d + pos);
        if (std::memcmp(d + pos + 4, "IDAT", 4) == 0)
            return length != 0;
        if (std::memcmp(d + pos + 4, "IEND", 4) == 0 || (uint64_t)length + 12 > n - pos)
            return true;
        pos += (size_t)length + 12;
    }
    return true;
}

// Bytes a TGA stores for one pixel (or palette entry) of the given depth.
uint64_t tga_depth_bytes(uint32_t bits) { return bits == 15 ? 2u : bits / 8u; }

// A TGA header of a kind the decoder reads, with the fewest bytes a file
// must hold for the picture it declares (the decoder reads that far, and a
// shorter file would only give a picture made up of nothing); 0 when the
// header is none the decoder takes. The decoder takes the 18-byte header,
// the image id, for a colour-mapped picture as many bytes as the first
// palette index and then the palette, then the pixels: stored plainly, or
// in run-length packets of one count byte and at least one pixel, each
// packet covering at most 128 pixels.
uint64_t tga_bytes_needed(const uint8_t* d, size_t n, uint32_t* width, uint32_t* height)
{
    if (n < 18)
        return 0;
    const uint32_t id_length = d[0], colour_map = d[1], type = d[2];
    const uint32_t palette_first = le16(d + 3), palette_length = le16(d + 5), palette_bits = d[7];
    const uint32_t w = le16(d + 12), h = le16(d + 14), bits = d[16];
    const auto depth_ok = [](uint32_t b) { return b == 8 || b == 15 || b == 16 || b == 24 || b == 32; };
    uint64_t palette = 0;
    if (colour_map == 1) {
        if ((type != 1 && type != 9) || !depth_ok(palette_bits) || (bits != 8 && bits != 16) || palette_length == 0)
            return 0;
        palette = (uint64_t)palette_first + (uint64_t)palette_length * tga_depth_bytes(palette_bits);
    } else if (colour_map == 0) {
        if ((type != 2 && type != 3 && type != 10 && type != 11) || !depth_ok(bits))
            return 0;
    } else {
        return 0;
    }
    if (w == 0 || h == 0)
        return 0;
    const uint64_t pixels = (uint64_t)w * h, pixel_bytes = tga_depth_bytes(bits);
    const uint64_t data = type >= 8 ? (pixels + 127) / 128 * (1 + pixel_bytes) : pixels * pixel_bytes;
    *width = w;
    *height = h;
    return 18 + id_length + palette + data;
}

} // namespace

uint8_t* platform_picture_decode_rgba(const uint8_t* data, size_t size, uint32_t formats, uint32_t max_dim,
                                      int32_t* width, int32_t* height)
{
    *width = 0;
    *height = 0;
    if (!data || size == 0 || size > (size_t)INT_MAX)  // the decoder takes an int length
        return nullptr;
    int w = 0, h = 0, channels = 0;
    if ((formats & PLATFORM_PICTURE_PNG) && is_png(data, size)) {
        if (!png_first_data_chunk_has_bytes(data, size) || !stbi_info_from_memory(data, (int)size, &w, &h, &channels))
            return nullptr;
    } else if (formats & PLATFORM_PICTURE_TGA) {
        uint32_t tw = 0, th = 0;
        const uint64_t needed = tga_bytes_needed(data, size, &tw, &th);
        if (needed == 0 || size < needed)
            return nullptr;
        w = (int)tw;
        h = (int)th;
    } else {
        return nullptr;
    }
    if (w <= 0 || h <= 0 || (uint32_t)w > max_dim || (uint32_t)h > max_dim)
        return nullptr;
    int dw = 0, dh = 0;
    uint8_t* px = stbi_load_from_memory(data, (int)size, &dw, &dh, &channels, 4);
    if (!px)
        return nullptr;
    if (dw != w || dh != h) {
        std::free(px);
        return nullptr;
    }
    *width = w;
    *height = h;
    return px;
}

uint8_t* platform_png_decode_rgba(const uint8_t* data, size_t size, uint32_t max_dim, int32_t* width,
                                  int32_t* height)
{
    return platform_picture_decode_rgba(data, size, PLATFORM_PICTURE_PNG, max_dim, width, height);
}

uint8_t* platform_picture_shrink_rgba(const uint8_t* rgba, int32_t width, int32_t height, int32_t max_side,
                                      int32_t* out_width, int32_t* out_height)
{
    if (!rgba || width <= 0 || height <= 0 || max_side <= 0 || (width <= max_side && height <= max_side))
        return nullptr;
    const uint64_t w = (uint64_t)width, h = (uint64_t)height, m = (uint64_t)max_side;
    // The longer side becomes max_side; the other keeps the aspect, rounded.
    const uint64_t nw = w >= h ? m : (w * m + h / 2) / h, nh = h >= w ? m : (h * m + w / 2) / w;
    const uint64_t dw = nw ? nw : 1, dh = nh ? nh : 1;
    uint8_t* out = (uint8_t*)std::malloc(dw * dh * 4);
    if (!out)
        return nullptr;
    // Source column x lands in target column x * dw / w; each target pixel
    // covers a whole block of source pixels, at least one a side.
    std::vector<uint32_t> column((size_t)w);
    for (uint64_t x = 0; x < w; x++)
        column[(size_t)x] = (uint32_t)(x * dw / w);
    struct Sum {
        uint64_t alpha, weighted[3], plain[3], count;
    };
    std::vector<Sum> sums((size_t)dw);
    uint64_t y = 0;
    for (uint64_t ty = 0; ty < dh; ty++) {
        std::memset(sums.data(), 0, sums.size() * sizeof(Sum));
        for (; y < h && y * dh / h == ty; y++) {
            const uint8_t* row = rgba + y * w * 4;
            for (uint64_t x = 0; x < w; x++) {
                const uint8_t* p = row + x * 4;
                Sum& s = sums[column[(size_t)x]];
                s.alpha += p[3];
                for (int c = 0; c < 3; c++) {
                    s.weighted[c] += (uint64_t)p[c] * p[3];
                    s.plain[c] += p[c];
                }
                s.count++;
            }
        }
        uint8_t* q = out + ty * dw * 4;
        for (uint64_t tx = 0; tx < dw; tx++, q += 4) {
            const Sum& s = sums[(size_t)tx];
            for (int c = 0; c < 3; c++)
                q[c] = (uint8_t)(s.alpha ? (s.weighted[c] + s.alpha / 2) / s.alpha
                                         : (s.plain[c] + s.count / 2) / s.count);
            q[3] = (uint8_t)((s.alpha + s.count / 2) / s.count);
        }
    }
    *out_width = (int32_t)dw;
    *out_height = (int32_t)dh;
    return out;
}
