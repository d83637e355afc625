// The launcher shell's pictures as a kit holds them, for the benchmarks
// that load them: 32-bit TGAs of the kit's sizes, or the same pictures as
// PNGs under the same names (the launcher takes either whatever the name).
#ifndef KESTROVAN_BENCH_BENCH_LAUNCHER_KIT_H
#define KESTROVAN_BENCH_BENCH_LAUNCHER_KIT_H

#include <cstdint>
#include <vector>

#include <stb/stb_image_write.h>

#include "picture_samples.h"

struct BenchKitPicture {
    const char* name;  // in the kit's assets/img
    int w, h;
};

inline constexpr BenchKitPicture kBenchKitPictures[] = {
    {"boxart.tga", 512, 512},  {"pad.tga", 640, 400},        {"brand_mark.tga", 256, 64},
    {"memcard.tga", 96, 96},   {"verdict_ok.tga", 48, 48},   {"verdict_warn.tga", 48, 48},
    {"verdict_bad.tga", 48, 48}, {"verdict_none.tga", 48, 48}};

// An uncompressed 32-bit TGA of w x h, top-left origin, its pixels a ramp.
inline std::vector<uint8_t> bench_kit_tga(int w, int h)
{
    std::vector<uint8_t> t = kvtest::tga_header(2, w, h, 32);
    for (int i = 0; i < w * h; i++)
        t.insert(t.end(), {(uint8_t)i, (uint8_t)(i >> 8), 0x80, 0xFF});
    return t;
}

// The same picture as bench_kit_tga, as an RGBA PNG (empty if it cannot
// be made).
inline std::vector<uint8_t> bench_kit_png(int w, int h)
{
    std::vector<uint8_t> rgba;
    for (int i = 0; i < w * h; i++)  // the TGA stores blue, green, red, alpha
        rgba.insert(rgba.end(), {0x80, (uint8_t)(i >> 8), (uint8_t)i, 0xFF});
    std::vector<uint8_t> png;
    const auto append = [](void* out, void* data, int size) {
        std::vector<uint8_t>* o = (std::vector<uint8_t>*)out;
        o->insert(o->end(), (const uint8_t*)data, (const uint8_t*)data + size);
    };
    if (!stbi_write_png_to_func(append, &png, w, h, 4, rgba.data(), w * 4))
        png.clear();
    return png;
}

#endif
