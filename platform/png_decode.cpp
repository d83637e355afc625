// The image decoder is compiled here alone, for PNG only, with no stdio.
#include "platform/png_decode.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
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

uint8_t* platform_png_decode_rgba(const uint8_t* data, size_t size, uint32_t max_dim, int32_t* width,
                                  int32_t* height)
{
    *width = 0;
    *height = 0;
    if (!data || size == 0 || size > (size_t)INT_MAX)  // the decoder takes an int length
        return nullptr;
    int w = 0, h = 0, channels = 0;
    if (!stbi_info_from_memory(data, (int)size, &w, &h, &channels))
        return nullptr;
    if (w <= 0 || h <= 0 || (uint32_t)w > max_dim || (uint32_t)h > max_dim)
        return nullptr;
    uint8_t* px = stbi_load_from_memory(data, (int)size, &w, &h, &channels, 4);
    if (!px)
        return nullptr;
    // Hand back plain malloc'd memory so callers free it without the decoder.
    const size_t n = (size_t)w * (size_t)h * 4u;
    uint8_t* out = (uint8_t*)std::malloc(n);
    if (out)
        std::memcpy(out, px, n);
    stbi_image_free(px);
    if (!out)
        return nullptr;
    *width = w;
    *height = h;
    return out;
}
