// The image decoder is compiled here alone, for PNG and TGA only (the
// formats the kit's pictures come in), with no stdio. The decoder would
// otherwise try every format it knows on any bytes, and some of its other
// readers hang or run wild on a damaged file.
//
// A picture costs what its header declares. The decoder inflates a PNG's
// image data into a block as large as the rows of a picture without
// passes, doubles the block whenever the data goes on (up to about 4 GiB,
// whatever the picture needs) and keeps what it does not use, so a file
// declaring a few pixels could take gigabytes and minutes. Every block the
// decoder asks for during a decode is therefore held to the largest the
// header (and for its copy of the image data, the file's own bytes)
// allows, and the inflated data's block to the rows the header declares:
// for a picture without passes that block is exactly the rows and may not
// grow, so data that inflates past them is refused at no cost. An
// interlaced picture's passes hold more rows than the block first made, so
// its image data is inflated once first into a small scratch buffer, and
// refused when it inflates to more or less than its passes' rows.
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
    size_t block = 0;       // the largest block
    size_t rows_first = 0;  // the size the decoder first makes the inflated data's block (0: not a PNG)
    size_t rows_most = 0;   // the most that block may grow to
    void* rows_block = nullptr;
};
thread_local DecodeLimits t_limits;

// In a PNG decode the first block the decoder allocates at the size of
// the rows is the inflated data's block (its copy of the image data it
// grows from nothing by reallocation instead). That is how the packaged
// decoder works; the tests of PNGs one byte past their rows fail on one
// that works otherwise.
void* picture_block_malloc(size_t size)
{
    if (size > t_limits.block)
        return nullptr;
    void* p = std::malloc(size);
    if (p && t_limits.rows_first && size == t_limits.rows_first && !t_limits.rows_block)
        t_limits.rows_block = p;
    return p;
}

// A refused growth leaves the block as it was; the decoder frees it.
void* picture_block_realloc(void* p, size_t size)
{
    if (size > t_limits.block)
        return nullptr;
    const bool rows = p && p == t_limits.rows_block;
    if (rows && size > t_limits.rows_most)
        return nullptr;
    void* q = std::realloc(p, size);
    if (rows && q)
        t_limits.rows_block = q;
    return q;
}

// Holds the decoder to `limits` for its lifetime.
class HeldTo {
public:
    explicit HeldTo(const DecodeLimits& limits)
    {
        t_limits = kDecodeCap ? limits : DecodeLimits{SIZE_MAX, 0, 0, nullptr};
    }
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

// Hands out a PNG's image data chunk by chunk, in file order.
class PngData {
public:
    explicit PngData(const uint8_t* d) : d_(d) {}
    // The next image-data chunk's bytes; false after the last. Only for a
    // file png_layout accepted.
    bool next(const uint8_t** bytes, uint32_t* length)
    {
        while (std::memcmp(d_ + pos_ + 4, "IEND", 4) != 0) {
            const uint32_t chunk = be32(d_ + pos_);
            const bool image = std::memcmp(d_ + pos_ + 4, "IDAT", 4) == 0;
            *bytes = d_ + pos_ + 8;
            *length = chunk;
            pos_ += (size_t)chunk + 12;
            if (image)
                return true;
        }
        return false;
    }

private:
    const uint8_t* d_;
    size_t pos_ = sizeof kPngSignature;
};

// Whether a PNG's image data inflates to exactly `expected` bytes, the
// stream whole. Inflated into a scratch buffer and never past one byte
// more than expected, so a picture whose data would inflate to gigabytes
// costs no more than one that holds what it declares. The zlib header is
// checked as the decoder checks it, and its check value is left unread
// as the decoder leaves it.
bool png_data_inflates_to(const uint8_t* d, const PngLayout& l, uint64_t expected)
{
    PngData chunks(d);
    const uint8_t* in = nullptr;
    uint32_t in_left = 0;
    if (l.zlib_header) {
        uint8_t head[2];
        for (int i = 0; i < 2; i++) {
            while (in_left == 0)
                if (!chunks.next(&in, &in_left))
                    return false;
            head[i] = *in++;
            in_left--;
        }
        if ((head[0] * 256u + head[1]) % 31 != 0 || (head[1] & 32) || (head[0] & 15) != 8)
            return false;
    }
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return false;
    uint8_t scratch[16384];
    uint64_t produced = 0;
    bool whole = false;
    for (;;) {
        if (in_left == 0 && !chunks.next(&in, &in_left))
            break;
        z.next_in = const_cast<Bytef*>(in);
        z.avail_in = in_left;
        const uint64_t room = std::min<uint64_t>(sizeof scratch, expected + 1 - produced);
        z.next_out = scratch;
        z.avail_out = (uInt)room;
        const int rc = inflate(&z, Z_NO_FLUSH);
        produced += room - z.avail_out;
        in = z.next_in;
        in_left = z.avail_in;
        if (produced > expected)
            break;
        if (rc == Z_STREAM_END) {
            whole = true;
            break;
        }
        // Anything else than progress (a damaged stream, or no progress
        // with input and room left) ends the check.
        if (rc != Z_OK && !(rc == Z_BUF_ERROR && in_left == 0))
            break;
    }
    inflateEnd(&z);
    return whole && produced == expected;
}

// What the decoder may take for a PNG. Its copy of the image data grows by
// doubling from 4 KiB or the first chunk. It makes the inflated data's
// block as large as the rows of a picture without passes; an interlaced
// picture's passes hold more (each image row is in at least one pass, and
// each pass row has its own filter byte), and the block doubles until
// they fit. The pixels take four channels, of two bytes each for 16 bits.
DecodeLimits png_limits(const PngLayout& l, uint64_t inflated)
{
    const uint64_t first_rows =
        ((uint64_t)l.width * l.depth + 7) / 8 * png_samples(l.colour, l.depth) * l.height + l.height;
    uint64_t data = std::max<uint64_t>(l.first_data_bytes, 4096);
    while (data < l.data_bytes)
        data *= 2;
    uint64_t rows = first_rows;
    while (rows < inflated)
        rows *= 2;
    const uint64_t pixels = (uint64_t)l.width * l.height * 4 * (l.depth == 16 ? 2 : 1);
    DecodeLimits limits;
    limits.block = to_size(std::max({data, rows, pixels}));
    limits.rows_first = to_size(first_rows);
    limits.rows_most = to_size(rows);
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
        if (kDecodeCap && limits.rows_first != limits.rows_most && !png_data_inflates_to(data, png, inflated))
            return nullptr;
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
