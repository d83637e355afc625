// Arbitrary bytes as a picture file: as the launcher takes its pictures
// (TGA or PNG) or as the window icon and bezel artwork take theirs (PNG
// alone), the first byte choosing. Whatever decodes has the size it claims
// within the bound, and is then shrunk as a window icon is, to a bound the
// first byte also picks.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/picture.h"

// Where the sum of every pixel goes, so reading them is not optimised away.
volatile uint32_t g_picture_sum;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t formats = (data[0] & 1) ? PLATFORM_PICTURE_PNG : PLATFORM_PICTURE_PNG | PLATFORM_PICTURE_TGA;
    const int32_t max_side = 1 + (data[0] >> 1);
    // A copy of exactly the file's bytes, so a read past them is seen.
    const std::vector<uint8_t> file(data + 1, data + size);
    const uint32_t max_dim = 8192;
    int32_t w = -1, h = -1;
    uint8_t* px = platform_picture_decode_rgba(file.data(), file.size(), formats, max_dim, &w, &h);
    if (!px) {
        if (w != 0 || h != 0)
            __builtin_trap();
        return 0;
    }
    if (w <= 0 || h <= 0 || (uint32_t)w > max_dim || (uint32_t)h > max_dim)
        __builtin_trap();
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
