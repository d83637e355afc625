// Arbitrary bytes as a picture file: as the launcher takes its pictures
// (TGA or PNG) or as the window icon and bezel artwork take theirs (PNG
// alone), the first byte choosing. Whatever decodes has the size it claims
// within the bound, and is then shrunk as a window icon is, to a bound the
// first byte also picks.
//
// A picture costs what its header declares. With a sanitizer's allocator
// (the fuzzing build) every block the decode takes and gives back is
// counted, and the decode traps when the memory it holds at once passes
// the bound its header and its own bytes allow. In every build a PNG that
// decodes must have image data that inflates to exactly the rows its
// header declares, inflated here by zlib on its own. The packaged
// decoder's own inflater takes streams zlib refuses (distance codes 30 and
// 31, length codes 286 and 287, codes with unused bit patterns, a stream
// cut where its missing bits would be zeros), so it is left out and zlib
// inflates for the decoder: this check and the decoder agree on every
// input rather than by chance.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/picture.h"

// The sanitizer runtime's allocator hooks, absent from a build without one.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p) __attribute__((weak));

namespace {

// Where the sum of every pixel goes, so reading them is not optimised away.
volatile uint32_t g_picture_sum;

// The bytes the decode on this thread holds now and at most, while it runs.
thread_local bool t_counting = false;
thread_local int64_t t_held = 0, t_peak = 0;

void count_malloc(const volatile void*, size_t size)
{
    if (!t_counting)
        return;
    t_held += (int64_t)size;
    t_peak = std::max(t_peak, t_held);
}

void count_free(const volatile void* p)
{
    if (t_counting && p)
        t_held -= (int64_t)__sanitizer_get_allocated_size(p);
}

bool counting_available()
{
    static const bool installed = __sanitizer_install_malloc_and_free_hooks && __sanitizer_get_allocated_size &&
                                  __sanitizer_install_malloc_and_free_hooks(count_malloc, count_free) != 0;
    return installed;
}

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// A PNG as its chunks declare it: IHDR's fields, the image-data chunks'
// bytes in order, and whether Apple's CgBI chunk makes the data raw
// deflate. Read loosely: whatever decodes has a layout this finds.
struct Png {
    bool ok = false;
    uint64_t w = 0, h = 0;
    uint32_t depth = 0, colour = 0;
    bool interlaced = false, raw = false;
    std::vector<uint8_t> data;
};

Png png_read(const std::vector<uint8_t>& f)
{
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Png p;
    if (f.size() < 8 || std::memcmp(f.data(), sig, 8) != 0)
        return p;
    bool header = false;
    for (size_t pos = 8; f.size() - pos >= 8;) {
        const uint64_t length = be32(&f[pos]);
        const uint8_t* type = &f[pos + 4];
        if (std::memcmp(type, "IEND", 4) == 0 || length + 12 > f.size() - pos)
            break;
        const uint8_t* body = &f[pos + 8];
        if (std::memcmp(type, "IHDR", 4) == 0 && length == 13 && !header) {
            header = true;
            p.w = be32(body);
            p.h = be32(body + 4);
            p.depth = body[8];
            p.colour = body[9];
            p.interlaced = body[12] != 0;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            p.data.insert(p.data.end(), body, body + length);
        } else if (std::memcmp(type, "CgBI", 4) == 0) {
            p.raw = true;
        }
        pos += (size_t)length + 12;
    }
    p.ok = header && p.w > 0 && p.h > 0 && p.w <= (1u << 24) && p.h <= (1u << 24) && p.depth > 0 && p.depth <= 16;
    return p;
}

// The rows a valid PNG's data inflates to: each after a filter byte, for
// an interlaced picture the rows of each pass.
uint64_t png_rows_bytes(const Png& p)
{
    const uint64_t channels = p.colour == 2 ? 3 : p.colour == 4 ? 2 : p.colour == 6 ? 4 : 1;
    const auto rows = [&](uint64_t w, uint64_t h) { return w && h ? ((w * channels * p.depth + 7) / 8 + 1) * h : 0; };
    if (!p.interlaced)
        return rows(p.w, p.h);
    // Pass p takes the pixels at (x0 + i * dx, y0 + j * dy).
    static const uint64_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
    static const uint64_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    uint64_t total = 0;
    for (int i = 0; i < 7; i++)
        total += rows(p.w > x0[i] ? (p.w - x0[i] + dx[i] - 1) / dx[i] : 0,
                      p.h > y0[i] ? (p.h - y0[i] + dy[i] - 1) / dy[i] : 0);
    return total;
}

// Bytes the image data inflates to, counted up to `stop` (a damaged or
// unfinished stream counts as `stop`, so it never equals a real size).
uint64_t png_inflated_bytes(const Png& p, uint64_t stop)
{
    if (!p.raw && p.data.size() < 2)
        return stop;
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return stop;
    const size_t skip = p.raw ? 0 : 2;
    z.next_in = const_cast<Bytef*>(p.data.data() + skip);
    z.avail_in = (uInt)(p.data.size() - skip);
    static uint8_t out[1 << 16];
    uint64_t total = 0;
    int rc = Z_OK;
    while (total < stop) {
        const uint64_t room = std::min<uint64_t>(sizeof out, stop - total);
        z.next_out = out;
        z.avail_out = (uInt)room;
        rc = inflate(&z, Z_NO_FLUSH);
        total += room - z.avail_out;
        if (rc != Z_OK)
            break;
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END ? total : stop;
}

// The most a decode may hold at once: 128 KiB of working memory, besides
// for a PNG its image data twice over, three buffers of twice its rows
// and three pictures of eight bytes a pixel; for a TGA two pictures of
// four bytes a pixel and its palette of four bytes an entry.
int64_t held_bound(const std::vector<uint8_t>& f, const Png& png, uint32_t formats)
{
    uint64_t bound = 128u << 10;
    if (png.ok) {
        bound += 2 * png.data.size() + 4096 + 3 * 2 * png_rows_bytes(png) + 3 * png.w * png.h * 8;
    } else if ((formats & PLATFORM_PICTURE_TGA) && f.size() >= 18) {
        const uint64_t w = f[12] | f[13] << 8, h = f[14] | f[15] << 8, palette = f[5] | f[6] << 8;
        bound += 2 * w * h * 4 + palette * 4;
    }
    return (int64_t)std::min<uint64_t>(bound, INT64_MAX);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t formats = (data[0] & 1) ? PLATFORM_PICTURE_PNG : PLATFORM_PICTURE_PNG | PLATFORM_PICTURE_TGA;
    const int32_t max_side = 1 + (data[0] >> 1);
    // A copy of exactly the file's bytes, so a read past them is seen.
    const std::vector<uint8_t> file(data + 1, data + size);
    const Png png = png_read(file);
    const bool counting = counting_available();
    const uint32_t max_dim = 8192;
    int32_t w = -1, h = -1;
    t_held = t_peak = 0;
    t_counting = counting;
    uint8_t* px = platform_picture_decode_rgba(file.data(), file.size(), formats, max_dim, &w, &h);
    t_counting = false;
    if (counting && t_peak > held_bound(file, png, formats))
        __builtin_trap();
    if (!px) {
        if (w != 0 || h != 0)
            __builtin_trap();
        return 0;
    }
    if (w <= 0 || h <= 0 || (uint32_t)w > max_dim || (uint32_t)h > max_dim)
        __builtin_trap();
    if (png.ok) {
        const uint64_t rows = png_rows_bytes(png);
        if ((uint64_t)w != png.w || (uint64_t)h != png.h || png_inflated_bytes(png, rows + 1) != rows)
            __builtin_trap();
    }
    // Every pixel was written by the decoder: reading them all lets the
    // sanitizers see a short buffer.
    uint32_t sum = 0;
    for (size_t i = 0; i < (size_t)w * (size_t)h * 4; i++)
        sum += px[i];
    int32_t sw = -1, sh = -1;
    uint8_t* small = platform_picture_shrink_rgba(px, w, h, max_side, &sw, &sh);
    if (small) {
        if (sw < 1 || sh < 1 || sw > max_side || sh > max_side || (sw != max_side && sh != max_side))
            __builtin_trap();
        for (size_t i = 0; i < (size_t)sw * (size_t)sh * 4; i++)
            sum += small[i];
        std::free(small);
    } else if (w > max_side || h > max_side) {
        __builtin_trap();
    }
    std::free(px);
    g_picture_sum = sum;
    return 0;
}
