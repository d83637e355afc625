// The settings menu's software renderer: a centred panel over the darkened
// frame, drawn with a 5x7 bitmap font at an integer scale of the height.
#include <cstdio>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/ascii.h"
#include "states/dudedo_runtime_ui.h"
#include "states/dudedo_runtime_ui_theme.h"

namespace {

// ---- the 5x7 font -----------------------------------------------------------
//
// One 35-bit pattern per character 32..95: row r (0 = top) in bits 5r..5r+4,
// bit 4 of a row the leftmost column. Written as pictures, 7 rows of 5.

constexpr uint64_t glyph(const char (&rows)[36])
{
    // The parameter's 36 characters are 35 cells and the string's closing zero, so a picture with
    // a cell missing or too many does not compile. Row 0, column 0 lands in bit 4 and row 6,
    // column 4 in bit 30.
    uint64_t bits = 0;
    for (int r = 0; r < 7; r++)
        for (int c = 0; c < 5; c++)
            if (rows[r * 5 + c] == '#')
                bits |= uint64_t{1} << (5 * r + 4 - c);
    return bits;
}

// Every character without a shape of its own; a question shape that differs
// from "?" itself.
constexpr uint64_t kFallback = glyph(".###." "#...#" "...#." "..#.." "..#.." "....." "..#..");

// Indexed by character code minus 32, so the order of the rows is the lookup: "A" is 65 and sits
// at index 33. Inserting or dropping an entry would shift every character after it.
constexpr uint64_t kFont5x7[64] = {
    glyph("....." "....." "....." "....." "....." "....." "....."), // ' '
    glyph("..#.." "..#.." "..#.." "..#.." "..#.." "....." "..#.."), // !
    kFallback,                                                        // "
    glyph(".#.#." ".#.#." "#####" ".#.#." "#####" ".#.#." ".#.#."), // #
    kFallback,                                                        // $
    glyph("##..." "##..#" "...#." "..#.." ".#..." "#..##" "...##"), // %
    kFallback,                                                        // &
    glyph("..#.." "..#.." ".#..." "....." "....." "....." "....."), // '
    glyph("...#." "..#.." ".#..." ".#..." ".#..." "..#.." "...#."), // (
    glyph(".#..." "..#.." "...#." "...#." "...#." "..#.." ".#..."), // )
    kFallback,                                                        // *
    glyph("....." "..#.." "..#.." "#####" "..#.." "..#.." "....."), // +
    glyph("....." "....." "....." "....." ".##.." "..#.." ".#..."), // ,
    glyph("....." "....." "....." "#####" "....." "....." "....."), // -
    glyph("....." "....." "....." "....." "....." ".##.." ".##.."), // .
    glyph("....." "....#" "...#." "..#.." ".#..." "#...." "....."), // /
    glyph(".###." "#...#" "#..##" "#.#.#" "##..#" "#...#" ".###."), // 0
    glyph("..#.." ".##.." "..#.." "..#.." "..#.." "..#.." ".###."), // 1
    glyph(".###." "#...#" "....#" "...#." "..#.." ".#..." "#####"), // 2
    glyph("#####" "...#." "..#.." "...#." "....#" "#...#" ".###."), // 3
    glyph("...#." "..##." ".#.#." "#..#." "#####" "...#." "...#."), // 4
    glyph("#####" "#...." "####." "....#" "....#" "#...#" ".###."), // 5
    glyph("..##." ".#..." "#...." "####." "#...#" "#...#" ".###."), // 6
    glyph("#####" "....#" "...#." "..#.." ".#..." ".#..." ".#..."), // 7
    glyph(".###." "#...#" "#...#" ".###." "#...#" "#...#" ".###."), // 8
    glyph(".###." "#...#" "#...#" ".####" "....#" "...#." ".##.."), // 9
    glyph("....." ".##.." ".##.." "....." ".##.." ".##.." "....."), // :
    kFallback,                                                        // ;
    glyph("...#." "..#.." ".#..." "#...." ".#..." "..#.." "...#."), // <
    glyph("....." "....." "#####" "....." "#####" "....." "....."), // =
    glyph(".#..." "..#.." "...#." "....#" "...#." "..#.." ".#..."), // >
    glyph(".###." "#...#" "....#" "...#." "..#.." "....." "..#.."), // ?
    kFallback,                                                        // @
    glyph(".###." "#...#" "#...#" "#####" "#...#" "#...#" "#...#"), // A
    glyph("####." "#...#" "#...#" "####." "#...#" "#...#" "####."), // B
    glyph(".###." "#...#" "#...." "#...." "#...." "#...#" ".###."), // C
    glyph("###.." "#..#." "#...#" "#...#" "#...#" "#..#." "###.."), // D
    glyph("#####" "#...." "#...." "####." "#...." "#...." "#####"), // E
    glyph("#####" "#...." "#...." "####." "#...." "#...." "#...."), // F
    glyph(".###." "#...#" "#...." "#.###" "#...#" "#...#" ".####"), // G
    glyph("#...#" "#...#" "#...#" "#####" "#...#" "#...#" "#...#"), // H
    glyph(".###." "..#.." "..#.." "..#.." "..#.." "..#.." ".###."), // I
    glyph("..###" "...#." "...#." "...#." "...#." "#..#." ".##.."), // J
    glyph("#...#" "#..#." "#.#.." "##..." "#.#.." "#..#." "#...#"), // K
    glyph("#...." "#...." "#...." "#...." "#...." "#...." "#####"), // L
    glyph("#...#" "##.##" "#.#.#" "#.#.#" "#...#" "#...#" "#...#"), // M
    glyph("#...#" "#...#" "##..#" "#.#.#" "#..##" "#...#" "#...#"), // N
    glyph(".###." "#...#" "#...#" "#...#" "#...#" "#...#" ".###."), // O
    glyph("####." "#...#" "#...#" "####." "#...." "#...." "#...."), // P
    glyph(".###." "#...#" "#...#" "#...#" "#.#.#" "#..#." ".##.#"), // Q
    glyph("####." "#...#" "#...#" "####." "#.#.." "#..#." "#...#"), // R
    glyph(".####" "#...." "#...." ".###." "....#" "....#" "####."), // S
    glyph("#####" "..#.." "..#.." "..#.." "..#.." "..#.." "..#.."), // T
    glyph("#...#" "#...#" "#...#" "#...#" "#...#" "#...#" ".###."), // U
    glyph("#...#" "#...#" "#...#" "#...#" "#...#" ".#.#." "..#.."), // V
    glyph("#...#" "#...#" "#...#" "#.#.#" "#.#.#" "#.#.#" ".#.#."), // W
    glyph("#...#" "#...#" ".#.#." "..#.." ".#.#." "#...#" "#...#"), // X
    glyph("#...#" "#...#" ".#.#." "..#.." "..#.." "..#.." "..#.."), // Y
    glyph("#####" "....#" "...#." "..#.." ".#..." "#...." "#####"), // Z
    glyph(".###." ".#..." ".#..." ".#..." ".#..." ".#..." ".###."), // [
    kFallback,                                                        // backslash
    glyph(".###." "...#." "...#." "...#." "...#." "...#." ".###."), // ]
    kFallback,                                                        // ^
    glyph("....." "....." "....." "....." "....." "....." "#####"), // _
};

// Lower case is folded to capitals before the range test, because the table ends at 95 and has no
// small letters: "a" becomes "A" and index 33. Control characters and those above 95 that have no
// capital get the fallback.
uint64_t glyph_of(uint8_t ch)
{
    ch = (uint8_t)ascii_upper((char)ch);
    return ch >= 32 && ch <= 95 ? kFont5x7[ch - 32] : kFallback;
}

// The bytes of the character at t (not at its end): one for ASCII, the
// whole sequence of a UTF-8 character, and one for a byte that starts no
// whole sequence (a name in a legacy code page). *ascii receives the ASCII
// byte, or 0 for any other character.
size_t next_character(const char* t, uint8_t* ascii)
{
    // Read as unsigned, because plain char may be signed and bytes from 128 up would then compare
    // as negative.
    const uint8_t lead = (uint8_t)t[0];
    *ascii = lead < 128 ? lead : 0;
    // Length by lead byte. 0xC0, 0xC1 and everything above 0xF4 start no valid UTF-8 character,
    // and 0x80 to 0xBF are continuation bytes, so all of these count as a single byte.
    const size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                          : lead >= 0xF0 && lead <= 0xF4                               ? 4
                                                                                       : 1;
    // The string's closing zero is not a continuation byte, so a sequence cut off at the end stops
    // the loop before anything past the end is read. E3 81 82 gives 3; E9 followed by a plain "t"
    // gives 1.
    for (size_t i = 1; i < length; i++)
        if (((uint8_t)t[i] & 0xC0) != 0x80)
            return 1;
    return length;
}

// ---- themes -----------------------------------------------------------------

using Theme = DudedoRuntimeUiPalette;

// Used for a null id and for ids that match no prefix below.
constexpr Theme kDefaultTheme = {0x2B3550, 0x242F46, 0x9A5CFF, 0x131A28, 0x8690A8, 0xEBEDF6};

// Pairs the start of a system id with its colours. theme_for takes the first row that matches, so
// a longer prefix has to stand before a shorter one that it begins with.
struct ThemeRow {
    const char* prefix;
    Theme theme;
};

// In matching order: "GBA" and "GBC" before the other "GB" ids.
constexpr ThemeRow kThemes[] = {
    {"PS", {0x283147, 0x202C45, 0x2D7CFF, 0x121725, 0x7D89A2, 0xE8EBF5}},
    {"GBA", {0x342F52, 0x292545, 0x766CF0, 0x17152A, 0x8582A4, 0xEBEAF4}},
    {"GBC", {0x3B2943, 0x2D1F34, 0x9A5CFF, 0x1A121D, 0x97899E, 0xEEEAF0}},
    {"GB", {0x2D381F, 0x232C18, 0x9A5CFF, 0x141A0F, 0x8A9279, 0xE9ECDF}},
    {"GE", {0x25344B, 0x1F2C43, 0x16A1E6, 0x111725, 0x7E8AA3, 0xE9ECF5}},
    {"NDS", {0x343B44, 0x212A30, 0x5392EC, 0x13151A, 0x8E97A2, 0xEBEFF4}},
    {"N64", {0x34363B, 0x2C2E34, 0x3473DF, 0x181A1D, 0x898E97, 0xECEDF0}},
    {"NES", {0x33373C, 0x2C2F36, 0xE43127, 0x181B1E, 0x898E95, 0xEBEBED}},
};

// Returns a reference into constant tables, never a temporary, so callers may keep its address;
// dudedo_runtime_ui_palette hands that address out.
const Theme& theme_for(const char* id)
{
    if (id)
        for (const ThemeRow& row : kThemes)
            if (ascii_istarts_with(id, row.prefix))
                return row.theme;
    return kDefaultTheme;
}

// ---- pixels ---------------------------------------------------------------------

// n / 255 for every n up to 65534, with shifts only.
inline uint32_t div255(uint32_t n) { return (n + 1u + (n >> 8)) >> 8; }

// Each channel of n pixels becomes (src * a + dst * (255 - a)) / 255, the
// source already multiplied (sr, sg, sb); the results are opaque. Four
// pixels at a time in 16-bit lanes, which hold every intermediate value.
void blend_span(uint32_t* p, int n, uint32_t sr, uint32_t sg, uint32_t sb, uint32_t ia)
{
    // Shared by both loops: the vector loop leaves it at the first pixel it did not reach, and the
    // scalar loop goes on from there. For n = 10 that is 8 pixels and then 2.
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // _mm_set_epi16 lists the highest lane first. In memory a pixel is blue, green, red, alpha, so
    // blue is the lowest lane, and the alpha lane is multiplied by 0.
    const __m128i mul = _mm_set_epi16(0, (short)ia, (short)ia, (short)ia, 0, (short)ia, (short)ia, (short)ia);
    // The products reach 64770, which is more than a signed short holds, but only the bit pattern
    // counts: the lanes are added and shifted as unsigned 16-bit values.
    const __m128i add = _mm_set_epi16(0, (short)sr, (short)sg, (short)sb, 0, (short)sr, (short)sg, (short)sb);
    const __m128i one = _mm_set1_epi16(1);
    const __m128i alpha = _mm_set1_epi32((int)0xFF000000u);
    for (; i + 4 <= n; i += 4) {
        const __m128i d = _mm_loadu_si128((const __m128i*)(p + i));
        // Widens two pixels to 16-bit lanes, scales them and adds the source. Source and
        // destination weights sum to 255, so a lane is at most 255 * 255 = 65025 and does not
        // wrap.
        __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), mul), add);
        __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), mul), add);
        // div255 on eight lanes at once. With the largest lane the sum is 65025 + 1 + 254 = 65280,
        // still within 16 bits; the shift has to be the logical one, since high values have the
        // top bit set.
        lo = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(lo, one), _mm_srli_epi16(lo, 8)), 8);
        hi = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(hi, one), _mm_srli_epi16(hi, 8)), 8);
        // The lanes are already 0 to 255, so the saturating pack changes nothing. The alpha lane
        // came out as 0 and is set to 255 by the OR. The store is unaligned because a span may
        // start at any pixel.
        _mm_storeu_si128((__m128i*)(p + i), _mm_or_si128(_mm_packus_epi16(lo, hi), alpha));
    }
#endif
    // Does the last pixels, or the whole span where SSE2 is not available, with the same
    // arithmetic, so both ways give the same colours.
    for (; i < n; i++) {
        const uint32_t d = p[i];
        // Destination 200 under source 100 at alpha 130 is 200 * 125 + 100 * 130 = 38000, which
        // comes out as 149.
        const uint32_t cr = div255((d >> 16 & 0xFFu) * ia + sr);
        const uint32_t cg = div255((d >> 8 & 0xFFu) * ia + sg);
        const uint32_t cb = div255((d & 0xFFu) * ia + sb);
        p[i] = 0xFF000000u | cr << 16 | cg << 8 | cb;
    }
}

// A view of the caller's pixels together with the drawing scale; it neither allocates nor frees
// them. Text goes through fill, so clipping to the buffer is done in one place, and positions are
// in real pixels that callers have already multiplied by s.
struct Canvas {
    uint32_t* px;
    int w, h;
    size_t stride;  // in pixels
    int s;          // scale

    // Does not check y; fill passes clipped rows only. The product is taken in size_t so that it
    // does not overflow int on large buffers.
    uint32_t* row(int y) const { return px + (size_t)y * stride; }

    // Clipped to the canvas; alpha 255 stores, anything less blends each
    // channel as (src * a + dst * (255 - a)) / 255. Every result is opaque.
    void fill(int x, int y, int fw, int fh, uint32_t rgb, uint32_t alpha) const
    {
        int x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
        // The far edges come from the unclipped x and y, so a rectangle starting off the canvas
        // loses its hidden part and is not moved: x = -3 with width 10 covers columns 0 to 6.
        const int x1 = x + fw > w ? w : x + fw, y1 = y + fh > h ? h : y + fh;
        // Also catches rectangles wholly outside the canvas and those with zero or negative size.
        if (x0 >= x1 || y0 >= y1)
            return;
        const uint32_t opaque = rgb | 0xFF000000u;
        // Taking everything from 255 up here also keeps the subtraction below from wrapping
        // around.
        if (alpha >= 255) {
            for (int yy = y0; yy < y1; yy++) {
                uint32_t* r = row(yy);
                for (int xx = x0; xx < x1; xx++)
                    r[xx] = opaque;
            }
            return;
        }
        const uint32_t ia = 255u - alpha;
        // Multiplied once for the whole rectangle, because the source share is the same for every
        // pixel.
        const uint32_t sr = (rgb >> 16 & 0xFFu) * alpha, sg = (rgb >> 8 & 0xFFu) * alpha, sb = (rgb & 0xFFu) * alpha;
        for (int yy = y0; yy < y1; yy++)
            blend_span(row(yy) + x0, x1 - x0, sr, sg, sb, ia);
    }

    // Draws until the first character whose right edge would pass clip_x.
    // A character outside ASCII is drawn as the font's mark for what it
    // lacks, once for each character whatever its bytes, so names in other
    // scripts keep their length and two such names still differ.
    void text(int x, int y, const char* t, uint32_t rgb, int clip_x) const
    {
        if (!t)
            return;
        while (*t) {
            uint8_t ch = 0;
            // Steps by whole characters, so a multi-byte character takes one cell here and in
            // text_width alike.
            t += next_character(t, &ch);
            // Tests the glyph's 5 columns without the gap after it. At scale 1 with x = 0 and
            // clip_x = 11, characters at 0 and 6 are drawn and the one at 12 ends the text.
            if (x + 5 * s > clip_x)
                return;
            // A zero here can only mean a character outside ASCII, since the loop has already
            // stopped at the string's end.
            const uint64_t bits = ch ? glyph_of(ch) : kFallback;
            for (int r = 0; r < 7; r++) {
                // Takes the five bits of row r, leftmost column in bit 4; an empty row is skipped
                // without looking at its columns.
                const uint32_t rowbits = (uint32_t)(bits >> (5 * r) & 0x1Fu);
                if (!rowbits)
                    continue;
                for (int c = 0; c < 5; c++)
                    if (rowbits >> (4 - c) & 1u)
                        fill(x + c * s, y + r * s, s, s, rgb, 255);
            }
            // Five columns and one of space. text_width and the counting of characters that fit
            // rely on the same 6.
            x += 6 * s;
        }
    }

    // Counts the gap after the last character too, so right-aligned text ends one scaled column
    // short of its edge: "On" at scale 2 measures 24 pixels and covers 22. A null string has width
    // 0.
    int text_width(const char* t) const
    {
        int n = 0;
        uint8_t ch = 0;
        while (t && *t) {
            t += next_character(t, &ch);
            n++;
        }
        return n * 6 * s;
    }
};

// The text an item row shows on its right.
void value_text(const DudedoRuntimeUi* ui, const DudedoRuntimeUiItem* item, char* out, size_t size)
{
    if (item->kind == DUDEDO_RUNTIME_UI_ACTION) {
        std::snprintf(out, size, ">");
        return;
    }
    int v = 0;
    // A value that cannot be read shows as "?", so the row is still drawn and its label stays
    // readable.
    if (!dudedo_runtime_ui_current_value(ui, item, &v)) {
        std::snprintf(out, size, "?");
        return;
    }
    if (item->kind == DUDEDO_RUNTIME_UI_TOGGLE) {
        std::snprintf(out, size, "%s", v ? "On" : "Off");
        return;
    }
    // A choice without labels goes past this block and shows its plain number.
    if (item->kind == DUDEDO_RUNTIME_UI_CHOICE && item->choices) {
        const char* label = nullptr;
        if (item->choice_values) {
            // Looks the value up in the table; the first entry that matches and has a label wins,
            // and no match leaves the "?" below.
            for (size_t i = 0; i < item->choice_count && !label; i++)
                if (item->choice_values[i] == v)
                    label = item->choices[i];
        } else {
            // Consecutive choices: with min -1 a value of 0 is index 1. Widening to 64 bits first
            // keeps the subtraction from overflowing.
            const int64_t i = (int64_t)v - item->min;
            if (i >= 0 && (uint64_t)i < item->choice_count)
                label = item->choices[i];
        }
        std::snprintf(out, size, "%s", label ? label : "?");
        return;
    }
    std::snprintf(out, size, "%d", v);
}

constexpr const char* kHint = "UP/DOWN SELECT  LEFT/RIGHT CHANGE  ENTER ACCEPT";
constexpr const char* kBrowseHint = "ENTER OPEN  LEFT PARENT  BACK CANCEL";

} // namespace

// Paints the menu into the caller's frame, back to front: darkened picture, panel, border, header,
// list, footer. Everything is placed in multiples of the scale s. It alters the pixels in place
// and counts down the status message, and does nothing when ui is closed or the buffer is
// unusable.
extern "C" void dudedo_runtime_ui_render_argb8888(DudedoRuntimeUi* ui, uint32_t* pixels, int W, int H, int stride)
{
    // stride is in bytes here and must hold a full row of 4-byte pixels; the canvas below wants it
    // in pixels, hence the division by 4.
    if (!ui || !ui->open || !pixels || W < 1 || H < 1 || stride < 4 * W)
        return;
    const Theme& th = theme_for(ui->system_id);
    // One step for each full 224 lines, and never 0: 448 gives 2 and 1080 gives 4.
    const int s = H < 224 ? 1 : H / 224;
    const Canvas cv = {pixels, W, H, (size_t)stride / 4u, s};

    // The panel is 244 scaled pixels wide, or less where that would not leave 6 on each side: a
    // width of 240 at scale 1 gives 228.
    const int P = 244 * s < W - 12 * s ? 244 * s : W - 12 * s;
    const int x0 = (W - P) / 2;
    const int top = 6 * s, bottom = H - 6 * s;
    // Has to come before the panel, which is itself slightly transparent and blends with the
    // darkened picture. A channel of 200 becomes 200 * 125 / 255 = 98.
    cv.fill(0, 0, W, H, 0x000000u, 130);
    cv.fill(x0, top, P, bottom - top, th.panel, 238);
    // The border goes over the panel's own edge as four opaque strips, each one scaled pixel
    // thick, so the panel does not grow.
    cv.fill(x0, top, P, s, th.accent, 255);
    cv.fill(x0, bottom - s, P, s, th.accent, 255);
    cv.fill(x0, top, s, bottom - top, th.accent, 255);
    cv.fill(x0 + P - s, top, s, bottom - top, th.accent, 255);
    // Text is kept 8 scaled pixels inside the panel on both sides, which leaves the P - 16 * s
    // used below as the usable width.
    const int left = x0 + 8 * s, right = x0 + P - 8 * s;

    // Header.
    const bool browsing = dudedo_runtime_ui_browsing(ui) != 0;
    const char* title = browsing ? dudedo_runtime_ui_browse_title(ui) : ui->title ? ui->title : "Settings";
    cv.text(left, 14 * s, title, th.accent, right);
    // Extra height for a second header line. The rule and the top of the list are both moved down
    // by it, so they stay clear of the folder or a long subtitle.
    int d = 0;
    if (browsing) {
        // The folder's tail: its own name matters more than the root.
        const char* folder = dudedo_runtime_ui_browse_folder(ui);
        // Whole character cells in the usable width: with P = 244 at scale 1 that is 228 / 6 = 38.
        const size_t fits = (size_t)((P - 16 * s) / (6 * s));
        std::string shown = folder;
        // Counted in characters, as they are drawn, and cut between them.
        std::vector<size_t> starts;
        uint8_t ch = 0;
        for (size_t at = 0; at < shown.size(); at += next_character(shown.c_str() + at, &ch))
            starts.push_back(at);
        // Three cells go to the dots. With room for 38 and a path of 50 characters, the text
        // restarts at character 15 and keeps the last 35. The test for more than 3 keeps fits - 3
        // above zero, so the index stays inside starts.
        if (starts.size() > fits && fits > 3)
            shown = "..." + shown.substr(starts[starts.size() - (fits - 3)]);
        cv.text(left, 24 * s, shown.c_str(), th.dim, right);
        d = 10 * s;
    } else if (ui->subtitle && ui->subtitle[0]) {
        const int ws = cv.text_width(ui->subtitle);
        // A subtitle wider than the panel starts at the left edge and is cut on the right by the
        // clip.
        const int sx = right - ws > left ? right - ws : left;
        // The subtitle shares the title's line only if 4 scaled pixels remain between them. At
        // scale 1 with 228 usable, the title "Settings" takes 48 and leaves up to 176; anything
        // wider goes to its own line.
        if (cv.text_width(title) + ws + 4 * s <= P - 16 * s) {
            cv.text(sx, 14 * s, ui->subtitle, th.dim, right);
        } else {
            cv.text(sx, 24 * s, ui->subtitle, th.dim, right);
            d = 10 * s;
        }
    }
    cv.fill(left, 30 * s + d, P - 16 * s, s, th.line, 255);

    // List: the sections, or the items of the highlighted one.
    const int T = 38 * s + d, B = H - 34 * s;
    // Each row is 15 scaled pixels high. A height of 224 without a second header line gives (190 -
    // 38) / 15 = 10 rows; a very low frame still gets one.
    const int rows = (B - T) / (15 * s) > 1 ? (B - T) / (15 * s) : 1;
    const bool inside = ui->in_section != 0;
    const size_t count = browsing ? dudedo_runtime_ui_browse_row_count(ui)
                         : inside ? dudedo_runtime_ui_section_item_count(ui, ui->section_index)
                                  : ui->section_count;
    // Must be chosen in the same order as count above, so that the highlight indexes the list
    // being shown.
    const size_t hl = browsing ? dudedo_runtime_ui_browse_highlight(ui) : inside ? ui->item_index : ui->section_index;
    // Scrolling is worked out afresh from the highlight, with no stored offset: with 10 rows and
    // highlight 12 the list starts at 3, which puts the highlight on the last visible row.
    const size_t first = hl >= (size_t)rows ? hl - (size_t)rows + 1 : 0;
    for (size_t r = first; r < count && r < first + (size_t)rows; r++) {
        const int y = T + 15 * s * (int)(r - first);
        const bool lit = r == hl;
        // The bar goes down before the row's text. It starts 3 above the text and is exactly one
        // row high, so it does not reach into the text of its neighbours.
        if (lit)
            cv.fill(x0 + 4 * s, y - 3 * s, P - 8 * s, 15 * s, th.highlight, 255);
        if (browsing) {
            cv.text(left, y, dudedo_runtime_ui_browse_row(ui, r), lit ? th.text : th.dim, right);
            continue;
        }
        if (!inside) {
            // Clipped 12 short of the edge so that a long name stops before the ">" drawn in the
            // last 5.
            cv.text(left, y, ui->sections[r], lit ? th.text : th.dim, right - 12 * s);
            cv.text(right - 5 * s, y, ">", lit ? th.accent : th.dim, right);
            continue;
        }
        const DudedoRuntimeUiItem* item = dudedo_runtime_ui_section_item(ui, ui->section_index, r);
        char value[64];
        value_text(ui, item, value, sizeof value);
        // A disabled item keeps the highlight bar, so the user sees where they are, but its text
        // stays dim.
        const bool bright = lit && dudedo_runtime_ui_item_enabled(ui, item);
        // The value is measured first and the label is clipped 8 before it, so a long label gives
        // way to the value.
        const int vx = right - cv.text_width(value);
        cv.text(vx, y, value, bright ? th.accent : th.dim, right);
        cv.text(left, y, item->label, bright ? th.text : th.dim, vx - 8 * s);
    }

    // Footer: the highlighted item's help, else the controls.
    cv.fill(left, B - 4 * s, P - 16 * s, s, th.line, 255);
    const char* help = kHint;
    if (browsing) {
        // An error takes the place of the key hint, and an empty string means there is none.
        const char* error = dudedo_runtime_ui_browse_error(ui);
        help = error[0] ? error : kBrowseHint;
    } else if (inside) {
        // The lookup may give no item, as may happen in an empty section, and then the general
        // hint stays.
        const DudedoRuntimeUiItem* item = dudedo_runtime_ui_section_item(ui, ui->section_index, ui->item_index);
        if (item && item->description && item->description[0])
            help = item->description;
    }
    cv.text(left, B + 3 * s, help, th.dim, right);

    if (ui->status_frames != 0) {
        cv.text(right - cv.text_width(ui->status_text), H - 18 * s, ui->status_text, th.accent, right);
        // Counts drawn frames, so how long the message stays depends on how often the menu is
        // rendered.
        ui->status_frames--;
    }
}

// Lets the ImGui menu use the same colours as this renderer. The result is never null and points
// to constant data that the caller must not free.
extern "C" const DudedoRuntimeUiPalette* dudedo_runtime_ui_palette(const char* system_id) { return &theme_for(system_id); }
