// Arbitrary bytes as a font file for the launcher: the first byte picks the
// face (its low two bits) and the code points asked for (the next: the
// launcher's text ranges, its symbol ranges, or kana and a block of
// ideographs), at the launcher's 18 pixels with 2 x 2 oversampling.
// Whatever the launcher's check accepts, the target then does with
// stb_truetype (the builder Dear ImGui uses, compiled in here with its
// asserts trapping, so the sanitizers watch it) what ImGui's builder does
// for each code point: opens the face, maps the code point, measures its
// glyph's bitmap box, then draws the glyph into a bitmap of that size (the
// box measured again, the outline laid out, flattened and filled) and
// prefilters it for the oversampling. The builder's work, counted from what
// stb_truetype really did (the composite parts it visited, the Font DICTs
// it looked up, its vertices, its flattened edges, its bitmaps) the way the
// check counts it, must not exceed what the check counted.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
// While stb_truetype lays out an outline it takes a square root only for
// the two scales of each composite part it visits, whatever the part
// yields: counting the roots counts the parts.
static uint64_t g_roots = 0;
static double counted_sqrt(double x)
{
    g_roots++;
    return std::sqrt(x);
}
#define STBTT_sqrt(x) counted_sqrt(x)
#define STBTT_pow(x, y) std::pow(x, y)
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

namespace {

const uint16_t kText[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0};
const uint16_t kSymbols[] = {0x2000, 0x206F, 0x2190, 0x21FF, 0x2300, 0x23FF, 0x2460, 0x24FF, 0x25A0,
                             0x25FF, 0x2600, 0x26FF, 0x2700, 0x27BF, 0x2B00, 0x2BFF, 0};
const uint16_t kKanaAndIdeographs[] = {0x3000, 0x30FF, 0x4E00, 0x4FFF, 0};
const uint16_t* const kRanges[] = {kText, kSymbols, kKanaAndIdeographs};

constexpr float kPixels = 18.0f;
constexpr int kOversample = 2;
// What the check counts for each composite part the builder visits.
constexpr uint64_t kPartWork = 8;

// The edges stb_truetype's rasterizer gets from an outline at this scale.
uint64_t flattened_edges(const stbtt_vertex* v, int n, float scale)
{
    int* lengths = nullptr;
    int contours = 0;
    stbtt__point* points = stbtt_FlattenCurves(const_cast<stbtt_vertex*>(v), n, 0.35f / scale, &lengths, &contours,
                                               nullptr);
    uint64_t edges = 0;
    for (int i = 0; i < contours; i++)
        edges += (uint64_t)lengths[i];
    STBTT_free(points, nullptr);
    STBTT_free(lengths, nullptr);
    return edges;
}

// What a run of a CID-keyed glyph's program costs stb_truetype before its
// local subroutines (counted as the check counts it, for every run): the
// FDSelect ranges it steps through to the glyph's Font DICT, and that DICT
// and its Private DICT, scanned for their entries.
uint64_t font_dict_lookup(const stbtt_fontinfo& info, int g)
{
    // stb_truetype sets the FDSelect only for CFF outlines.
    if (!info.cff.size || !info.fdselect.size)
        return 0;
    stbtt__buf fdselect = info.fdselect;
    stbtt__buf_seek(&fdselect, 0);
    const int format = stbtt__buf_get8(&fdselect);
    uint64_t walked = 1;
    int fd = -1;
    if (format == 0) {
        stbtt__buf_skip(&fdselect, g);
        fd = stbtt__buf_get8(&fdselect);
    } else if (format == 3) {
        const int ranges = stbtt__buf_get16(&fdselect);
        int start = stbtt__buf_get16(&fdselect);
        for (int i = 0; i < ranges; i++) {
            const int v = stbtt__buf_get8(&fdselect);
            const int end = stbtt__buf_get16(&fdselect);
            if (g >= start && g < end) {
                fd = v;
                walked = (uint64_t)i + 1;
                break;
            }
            start = end;
        }
    }
    if (fd < 0)
        return walked;
    stbtt__buf dict = stbtt__cff_index_get(info.fontdicts, fd);
    stbtt_uint32 priv[2] = {0, 0};
    stbtt__dict_get_ints(&dict, 18, 2, priv);
    return walked + (uint64_t)dict.size + (priv[0] && priv[1] ? priv[0] : 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int32_t face = data[0] & 3;
    const uint16_t* ranges = kRanges[(data[0] >> 2) % 3];
    // A copy of exactly the font's bytes, so a read past them is seen.
    std::vector<uint8_t> font(data + 1, data + size);
    const LauncherFontUse use{ranges, kPixels, kOversample, kOversample};
    uint64_t counted = 0;
    if (!launcher_font_check(font.data(), font.size(), face, &use, &counted, nullptr))
        return 0;
    const int offset = stbtt_GetFontOffsetForIndex(font.data(), face);
    if (offset < 0)
        __builtin_trap();  // ImGui asserts on it
    stbtt_fontinfo info;
    if (!stbtt_InitFont(&info, font.data(), offset))
        __builtin_trap();  // accepted, so the builder must open it
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
    const float scale = stbtt_ScaleForPixelHeight(&info, kPixels);
    if (!std::isfinite(scale) || scale <= 0.0f)
        __builtin_trap();
    const float sx = scale * kOversample, sy = scale * kOversample;
    // A CFF glyph's program runs five times for each code point drawn.
    const uint64_t runs = info.cff.size ? 5 : 1;
    uint64_t work = 0;
    std::vector<uint8_t> pixels;
    for (const uint16_t* r = ranges; r[0] && r[1]; r += 2)
        for (uint32_t cp = r[0]; cp <= r[1]; cp++) {
            const int g = stbtt_FindGlyphIndex(&info, (int)cp);
            if (g < 0 || g >= info.numGlyphs)
                __builtin_trap();
            if (g == 0)
                continue;
            // Gathering: the box at the oversampled scale, as the packer's
            // rectangle (one pixel of padding, oversampling less one).
            int x0, y0, x1, y1;
            stbtt_GetGlyphBitmapBoxSubpixel(&info, g, sx, sy, 0, 0, &x0, &y0, &x1, &y1);
            const int w = x1 - x0, h = y1 - y0;
            if (w < 0 || h < 0)
                __builtin_trap();
            const int rect_w = w + 1 + kOversample - 1, rect_h = h + 1 + kOversample - 1;
            // Drawing into the rectangle less its padding, then the
            // prefilters over it.
            int advance = 0, bearing = 0;
            stbtt_GetGlyphHMetrics(&info, g, &advance, &bearing);
            int bx0, by0, bx1, by1;
            stbtt_GetGlyphBitmapBox(&info, g, sx, sy, &bx0, &by0, &bx1, &by1);
            const int stride = rect_w - 1;
            pixels.assign((size_t)stride * (size_t)(rect_h - 1), 0);
            stbtt_MakeGlyphBitmapSubpixel(&info, pixels.data(), rect_w - 1 - kOversample + 1,
                                          rect_h - 1 - kOversample + 1, stride, sx, sy, 0, 0, g);
            stbtt__h_prefilter(pixels.data(), rect_w - 1, rect_h - 1, stride, kOversample);
            stbtt__v_prefilter(pixels.data(), rect_w - 1, rect_h - 1, stride, kOversample);
            // The work, from what stb_truetype made of the glyph.
            stbtt_vertex* shape = nullptr;
            g_roots = 0;
            const int n = stbtt_GetGlyphShape(&info, g, &shape);
            if (n < 0)
                __builtin_trap();
            uint64_t each = runs * ((uint64_t)n + font_dict_lookup(info, g)) + kPartWork * (g_roots / 2);
            if (w > 0 && h > 0)
                each += flattened_edges(shape, n, sx < sy ? sx : sy) * (uint64_t)(h + 3 * w + 2) +
                        8 * (uint64_t)w * (uint64_t)h;
            stbtt_FreeShape(&info, shape);
            work += each;
        }
    if (work > counted)
        __builtin_trap();  // the check counted less than the builder does
    return 0;
}
