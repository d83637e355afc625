// Arbitrary bytes as a font file for the launcher, the first byte picking
// the face. Whatever the launcher's check accepts, stb_truetype (the
// builder Dear ImGui uses, compiled in here so the sanitizers watch it)
// then opens the face, maps every code point of the Basic Multilingual
// Plane, measures each glyph so reached and, for TrueType outlines, lays
// out its shape, all inside the bytes and never on one of its asserts.
// The drawing programs of CFF glyphs are outside what the check follows,
// so CFF glyphs are mapped and measured by their metrics only.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
// The packaged library keeps its asserts; so does this copy.
#define STBTT_assert(x)        \
    do {                       \
        if (!(x))              \
            __builtin_trap();  \
    } while (0)
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb/stb_truetype.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include "launcher/launcher_font_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int32_t face = data[0] & 3;
    // A copy of exactly the font's bytes, so a read past them is seen.
    std::vector<uint8_t> font(data + 1, data + size);
    if (!launcher_font_check(font.data(), font.size(), face, nullptr))
        return 0;
    const int offset = stbtt_GetFontOffsetForIndex(font.data(), face);
    if (offset < 0)
        __builtin_trap();  // ImGui asserts on it
    stbtt_fontinfo info;
    if (!stbtt_InitFont(&info, font.data(), offset))
        __builtin_trap();  // accepted, so the builder must open it
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
    const float scale = stbtt_ScaleForPixelHeight(&info, 18.0f);
    if (!std::isfinite(scale) || scale <= 0.0f)
        __builtin_trap();
    std::vector<uint8_t> reached(0x10000, 0);
    for (int cp = 0; cp <= 0xFFFF; cp++) {
        const int g = stbtt_FindGlyphIndex(&info, cp);
        if (g < 0 || g > 0xFFFF)
            __builtin_trap();
        reached[(size_t)g] = 1;
    }
    for (int g = 1; g <= 0xFFFF; g++) {
        if (!reached[(size_t)g])
            continue;
        int advance = 0, bearing = 0;
        stbtt_GetGlyphHMetrics(&info, g, &advance, &bearing);
        if (info.cff.size)
            continue;
        int x0, y0, x1, y1;
        stbtt_GetGlyphBitmapBoxSubpixel(&info, g, scale * 2, scale * 2, 0, 0, &x0, &y0, &x1, &y1);
        stbtt_vertex* shape = nullptr;
        const int n = stbtt_GetGlyphShape(&info, g, &shape);
        if (n < 0)
            __builtin_trap();
        stbtt_FreeShape(&info, shape);
    }
    return 0;
}
