// The image decoder is compiled here alone, for PNG and TGA only (the
// formats the kit's pictures come in), with no stdio. The decoder would
// otherwise try every format it knows on any bytes, and some of its other
// readers hang or run wild on a damaged file.
//
// A picture costs what its header declares. Every block the decoder asks
// for during a decode is held to the largest the header (and for its copy
// of the image data, the file's own bytes) allows.
//
// A PNG's image data is inflated by zlib, not by the decoder's own
// inflater, which is left out. That inflater takes streams zlib refuses: a
// distance code of 30 or 31 (which it reads as distance 0, copying into
// the picture whatever its output block held before), a length code of 286
// or 287, codes whose lengths leave some bit patterns unused, more length
// or distance codes than DEFLATE has, and a stream cut short where the
// bits it lacks would be zeros. Such data is damaged; zlib judges it, and
// the picture is refused. zlib inflates the data straight into a block of
// exactly the rows the header declares (for an interlaced picture, the
// rows of its seven passes), and data that inflates to more or less than
// that is refused there, so a picture whose data would inflate to
// gigabytes costs no more than one that holds what it declares.
#include "platform/picture.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Off only in a benchmark's peer that prices the cap.
#ifdef KV_PICTURE_NO_DECODE_CAP
const bool kDecodeCap = false;
#else
const bool kDecodeCap = true;
#endif

// What the decode running on this thread may take; nothing outside one.
struct DecodeLimits {
    size_t block = 0;     // the largest block
    size_t inflated = 0;  // exactly what a PNG's image data inflates to (0: not held to it)
};
thread_local DecodeLimits t_limits;

void* picture_block_malloc(size_t size) { return size > t_limits.block ? nullptr : std::malloc(size); }

// A refused growth leaves the block as it was; the decoder frees it.
void* picture_block_realloc(void* p, size_t size) { return size > t_limits.block ? nullptr : std::realloc(p, size); }

// Holds the decoder to `limits` for its lifetime.
class HeldTo {
public:
    explicit HeldTo(const DecodeLimits& limits) { t_limits = kDecodeCap ? limits : DecodeLimits{SIZE_MAX, 0}; }
    ~HeldTo() { t_limits = DecodeLimits{}; }
    HeldTo(const HeldTo&) = delete;
    HeldTo& operator=(const HeldTo&) = delete;
};

size_t to_size(uint64_t n) { return n < SIZE_MAX ? (size_t)n : SIZE_MAX; }

} // namespace

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_TGA
#define STBI_NO_STDIO
// Its inflater is left out: the PNG reader calls the one below.
#define STBI_NO_ZLIB
// Pixels go back to callers, who free them with free().
#define STBI_MALLOC(sz) picture_block_malloc(sz)
#define STBI_REALLOC(p, newsz) picture_block_realloc(p, newsz)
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

// The decoder's PNG reader hands the image data chunks, joined, to this
// function of its zlib client, which zlib implements here. With a zlib
// header (parse_header) the header is checked as the decoder checks it;
// an Apple picture (a CgBI chunk) has raw deflate data. The check value
// after the data is left unread, as the decoder leaves it. Held to the
// exact size of the rows, the output block is that size and the stream
// must end there; otherwise (the benchmark's peer without the cap) it
// grows by doubling from initial_size as the decoder's own did.
static char* stbi_zlib_decode_malloc_guesssize_headerflag(const char* buffer, int len, int initial_size, int* outlen,
                                                          int parse_header)
{
    const uint8_t* in = (const uint8_t*)buffer;
    size_t in_left = len > 0 ? (size_t)len : 0;
    if (parse_header) {
        if (in_left < 3 || (in[0] * 256u + in[1]) % 31 != 0 || (in[1] & 32) || (in[0] & 15) != 8) {
            stbi__err("bad zlib header", "Corrupt PNG");
            return nullptr;
        }
        in += 2;
        in_left -= 2;
    }
    const size_t exact = t_limits.inflated;
    size_t cap = exact ? exact : (initial_size > 0 ? (size_t)initial_size : 1);
    // The decoder counts the inflated bytes in an int.
    char* out = cap <= (size_t)INT_MAX ? (char*)picture_block_malloc(cap) : nullptr;
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (!out || inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        std::free(out);
        stbi__err("outofmem", "Out of memory");
        return nullptr;
    }
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = (uInt)in_left;
    size_t produced = 0;
    bool whole = false;
    for (;;) {
        z.next_out = (Bytef*)out + produced;
        z.avail_out = (uInt)(cap - produced);
        const uInt room = z.avail_out;
        int rc = inflate(&z, Z_NO_FLUSH);
        produced += room - z.avail_out;
        if (rc == Z_STREAM_END) {
            whole = true;
            break;
        }
        // A damaged stream, or one whose input ran out with room left for
        // its output (inflate goes on until one of them runs out): cut short.
        if (rc != Z_OK || produced < cap)
            break;
        if (exact) {
            // The rows are full: the stream must end here, with nothing more.
            uint8_t more;
            z.next_out = &more;
            z.avail_out = 1;
            rc = inflate(&z, Z_NO_FLUSH);
            whole = rc == Z_STREAM_END && z.avail_out == 1;
            break;
        }
        if (cap > (size_t)INT_MAX / 2)
            break;
        char* grown = (char*)picture_block_realloc(out, cap * 2);
        if (!grown)
            break;
        out = grown;
        cap *= 2;
    }
    inflateEnd(&z);
    if (!whole || (exact && produced != exact)) {
        std::free(out);
        stbi__err("zlib corrupt", "Corrupt PNG");
        return nullptr;
    }
    if (outlen)
        *outlen = (int)produced;
    return out;
}

namespace {

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool is_png(const uint8_t* d, size_t n) { return n >= sizeof kPngSignature && std::memcmp(d, kPngSignature, 8) == 0; }

uint32_t le16(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// What a PNG declares, read from its chunks before any decoding.
struct PngLayout {
    uint32_t width = 0, height = 0, depth = 0, colour = 0;
    bool interlaced = false;
    // Apple's variant (a CgBI chunk) stores raw deflate data, without the
    // zlib header and check; the decoder reads it too.
    bool zlib_header = true;
    uint64_t data_bytes = 0;      // the image-data chunks' bytes together
    uint64_t first_data_bytes = 0;
};

// Samples per pixel of a PNG colour type, 0 for a type that does not
// exist or a bit depth the type does not have.
uint32_t png_samples(uint32_t colour, uint32_t depth)
{
    const bool low = depth == 1 || depth == 2 || depth == 4;
    const bool wide = depth == 8 || depth == 16;
    switch (colour) {
    case 0: return low || wide ? 1 : 0;      // grey
    case 2: return wide ? 3 : 0;             // RGB
    case 3: return low || depth == 8 ? 1 : 0; // palette index
    case 4: return wide ? 2 : 0;             // grey and alpha
    case 6: return wide ? 4 : 0;             // RGBA
    default: return 0;
    }
}

// The chunks of a PNG as the decoder walks them: IHDR first (an Apple
// CgBI chunk may come before it), every chunk whole in the file up to
// IEND, and image-data chunks in order, however many and wherever they
// lie. False for a file the decoder would refuse on its chunks alone, a
// header of a kind PNG does not have, or a first image-data chunk that is
// empty: the decoder copies such a chunk into a buffer it has not made yet
// (a copy of nothing to a null pointer, which the compiler may take as a
// promise that the pointer is not null), and no encoder writes one.
bool png_layout(const uint8_t* d, size_t n, PngLayout* out)
{
    PngLayout l;
    bool header = false, data = false;
    size_t pos = sizeof kPngSignature;
    for (;;) {
        if (n - pos < 8)
            return false;
        const uint32_t length = be32(d + pos);
        const uint8_t* type = d + pos + 4;
        if (std::memcmp(type, "IEND", 4) == 0)
            break;
        if ((uint64_t)length + 12 > n - pos)
            return false;
        const uint8_t* body = d + pos + 8;
        if (std::memcmp(type, "CgBI", 4) == 0) {
            l.zlib_header = false;
        } else if (!header) {
            if (std::memcmp(type, "IHDR", 4) != 0 || length != 13)
                return false;
            l.width = be32(body);
            l.height = be32(body + 4);
            l.depth = body[8];
            l.colour = body[9];
            l.interlaced = body[12] == 1;
            // The decoder takes no side past 2^24 pixels.
            if (l.width == 0 || l.height == 0 || l.width > (1u << 24) || l.height > (1u << 24) ||
                png_samples(l.colour, l.depth) == 0 || body[10] != 0 || body[11] != 0 || body[12] > 1)
                return false;
            header = true;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            if (!data && length == 0)
                return false;
            if (!data)
                l.first_data_bytes = length;
            data = true;
            l.data_bytes += length;
        }
        pos += (size_t)length + 12;
    }
    if (!header || !data)
        return false;
    *out = l;
    return true;
}

// Bytes of one row of `width` pixels, filter byte first.
uint64_t png_row_bytes(const PngLayout& l, uint64_t width)
{
    return (width * png_samples(l.colour, l.depth) * l.depth + 7) / 8 + 1;
}

// What the image data of a valid PNG inflates to, exactly: every row with
// its filter byte, and for an interlaced picture the rows of each of the
// seven passes that holds pixels, each pass a picture of its own.
uint64_t png_inflated_bytes(const PngLayout& l)
{
    if (!l.interlaced)
        return png_row_bytes(l, l.width) * l.height;
    static const uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
    static const uint32_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    uint64_t total = 0;
    for (int p = 0; p < 7; p++) {
        const uint64_t w = l.width > x0[p] ? (l.width - x0[p] + dx[p] - 1) / dx[p] : 0;
        const uint64_t h = l.height > y0[p] ? (l.height - y0[p] + dy[p] - 1) / dy[p] : 0;
        if (w && h)
            total += png_row_bytes(l, w) * h;
    }
    return total;
}

// What the decoder may take for a PNG. Its copy of the image data grows by
// doubling from 4 KiB or the first chunk; the inflated data takes exactly
// its rows; the pixels take four channels, of two bytes each for 16 bits.
DecodeLimits png_limits(const PngLayout& l, uint64_t inflated)
{
    uint64_t data = std::max<uint64_t>(l.first_data_bytes, 4096);
    while (data < l.data_bytes)
        data *= 2;
    const uint64_t pixels = (uint64_t)l.width * l.height * 4 * (l.depth == 16 ? 2 : 1);
    DecodeLimits limits;
    limits.block = to_size(std::max({data, inflated, pixels}));
    limits.inflated = to_size(inflated);
    return limits;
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

// What the decoder may take for a TGA: the pixels with up to four
// channels, or the palette with up to four bytes an entry. A run-length
// TGA needs no more: its packets are read only until the pixels are
// filled.
DecodeLimits tga_limits(const uint8_t* d, uint32_t w, uint32_t h)
{
    DecodeLimits limits;
    limits.block = to_size(std::max<uint64_t>((uint64_t)w * h * 4, (uint64_t)le16(d + 5) * 4));
    return limits;
}

} // namespace

uint8_t* platform_picture_decode_rgba(const uint8_t* data, size_t size, uint32_t formats, uint32_t max_dim,
                                      int32_t* width, int32_t* height)
{
    *width = 0;
    *height = 0;
    if (!data || size == 0 || size > (size_t)INT_MAX)  // the decoder takes an int length
        return nullptr;
    uint32_t w = 0, h = 0;
    DecodeLimits limits;
    if ((formats & PLATFORM_PICTURE_PNG) && is_png(data, size)) {
        PngLayout png;
        if (!png_layout(data, size, &png) || png.width > max_dim || png.height > max_dim)
            return nullptr;
        const uint64_t inflated = png_inflated_bytes(png);
        limits = png_limits(png, inflated);
        w = png.width;
        h = png.height;
    } else if (formats & PLATFORM_PICTURE_TGA) {
        const uint64_t needed = tga_bytes_needed(data, size, &w, &h);
        if (needed == 0 || size < needed || w > max_dim || h > max_dim)
            return nullptr;
        limits = tga_limits(data, w, h);
    } else {
        return nullptr;
    }
    if (w > (uint32_t)INT_MAX || h > (uint32_t)INT_MAX)
        return nullptr;
    int dw = 0, dh = 0, channels = 0;
    uint8_t* px;
    {
        const HeldTo held(limits);
        px = stbi_load_from_memory(data, (int)size, &dw, &dh, &channels, 4);
    }
    if (!px)
        return nullptr;
    if ((uint32_t)dw != w || (uint32_t)dh != h) {
        std::free(px);
        return nullptr;
    }
    *width = (int32_t)w;
    *height = (int32_t)h;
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
