// Checks of a font file before Dear ImGui's font builder (stb_truetype)
// reads it. Each check follows a read the builder makes: where it opens a
// face, maps a code point to a glyph, measures a glyph and lays out its
// outline. The builder checks none of its offsets and counts itself, and
// stops the process on the asserts it has (an unknown character map
// format, a CFF index with a bad offset size, a composite glyph placed by
// point numbers), so whatever it would trip on is refused here first.
#include "launcher/launcher_font_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/fs.h"

namespace {

// The coordinates an outline covers, always holding the origin.
struct Box {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The bytes of one file; every read below is checked against them first.
struct Bytes {
    const uint8_t* d;
    uint64_t n;
    bool has(uint64_t off, uint64_t len) const { return off <= n && len <= n - off; }
    uint8_t u8(uint64_t o) const { return d[o]; }
    uint16_t u16(uint64_t o) const { return (uint16_t)(d[o] << 8 | d[o + 1]); }
    int16_t s16(uint64_t o) const { return (int16_t)u16(o); }
    uint32_t u32(uint64_t o) const
    {
        return (uint32_t)d[o] << 24 | (uint32_t)d[o + 1] << 16 | (uint32_t)d[o + 2] << 8 | (uint32_t)d[o + 3];
    }
    // An offset of `size` bytes (1 to 4), big-endian.
    uint32_t uvar(uint64_t o, uint32_t size) const
    {
        uint32_t v = 0;
        for (uint32_t i = 0; i < size; i++)
            v = v << 8 | d[o + i];
        return v;
    }
};

constexpr uint32_t tag_of(const char (&s)[5])
{
    return (uint32_t)(uint8_t)s[0] << 24 | (uint32_t)(uint8_t)s[1] << 16 | (uint32_t)(uint8_t)s[2] << 8 |
           (uint32_t)(uint8_t)s[3];
}

struct Table {
    uint64_t off = 0, len = 0;
    bool found = false;
};

// A composite glyph's parts are drawn by recursion in the builder; deeper
// nesting than any real font uses is refused rather than risk its stack.
constexpr int kMaxGlyphDepth = 16;
// The builder's segment search takes as many rounds as the map's header
// says; a 16-bit map never needs more than 16.
constexpr uint32_t kMaxSearchRounds = 16;
// The builder lays out a composite by copying every part's outline, so a
// glyph's cost is its points with every part expanded: one glyph may have
// twice what a simple outline can hold, and all the glyphs the face maps
// together a bound far above any real font's outlines.
constexpr uint64_t kMaxGlyphPoints = 2 * 65536;
constexpr uint64_t kMaxFacePoints = 16ull << 20;
// The builder sizes each glyph's bitmap from the box in its header, scaled
// by the line height: a box that is upside down or many lines wide would
// ask for a bitmap no atlas holds.
constexpr int64_t kMaxBoxLines = 64;

const char* const kShort = "is too short to be a font";
const char* const kNotFont = "is not a TrueType or OpenType font";
const char* const kNoFace = "does not hold the face the launcher asks for";
const char* const kDirectory = "has a table directory that runs past the end of the file";
const char* const kTablePastEnd = "has a table that runs past the end of the file";
const char* const kMissing = "lacks a table the font builder needs";
const char* const kHead = "has a damaged head table";
const char* const kMetrics = "has damaged glyph metrics (hhea, hmtx or maxp)";
const char* const kNoUnicode = "has no Unicode character map";
const char* const kMapFormat = "has a character map in a format the font builder cannot read";
const char* const kMap = "has a damaged character map";
const char* const kLoca = "has a damaged glyph location table";
const char* const kGlyph = "has a damaged glyph outline";
const char* const kNesting = "has composite glyphs that nest too deep or refer to themselves";
const char* const kTooManyPoints = "has outlines with more points than the font builder can lay out";
const char* const kBox = "has a glyph whose box is upside down or far larger than its line";
const char* const kPlaced = "has a composite glyph that places its parts outside the coordinates a glyph can have";
const char* const kCff = "has a damaged CFF table";
const char* const kCffKind = "has CFF outlines of a kind the font builder cannot read";

class FontCheck {
public:
    FontCheck(const uint8_t* data, uint64_t size) : b_{data, size} {}

    const char* run(int32_t face)
    {
        if (b_.n < 12)
            return kShort;
        const char* why = locate_face(face);
        if (!why)
            why = read_directory();
        if (!why)
            why = check_metrics();
        if (!why)
            why = check_character_map();
        if (!why)
            why = glyf_.found ? check_glyf() : check_cff();
        return why;
    }

private:
    // ---- face and tables ---------------------------------------------------

    static bool sfnt_version(uint32_t v)
    {
        return v == 0x00010000u || v == 0x31000000u /* "1\0\0\0" */ || v == tag_of("typ1") || v == tag_of("OTTO") ||
               v == tag_of("true");
    }

    const char* locate_face(int32_t face)
    {
        const uint32_t version = b_.u32(0);
        if (version == tag_of("ttcf")) {
            const uint32_t ttc = b_.u32(4);
            if (ttc != 0x00010000u && ttc != 0x00020000u)
                return kNotFont;
            const int32_t faces = (int32_t)b_.u32(8);
            if (face < 0 || face >= faces || !b_.has(12 + 4 * (uint64_t)face, 4))
                return kNoFace;
            start_ = b_.u32(12 + 4 * (uint64_t)face);
            if (!b_.has(start_, 12))
                return kDirectory;
            if (!sfnt_version(b_.u32(start_)))
                return kNotFont;
            return nullptr;
        }
        if (!sfnt_version(version))
            return kNotFont;
        if (face != 0)
            return kNoFace;
        start_ = 0;
        return nullptr;
    }

    const char* read_directory()
    {
        const uint32_t count = b_.u16(start_ + 4);
        if (count == 0 || !b_.has(start_ + 12, 16 * (uint64_t)count))
            return kDirectory;
        struct Want {
            uint32_t tag;
            Table* table;
        } const wants[] = {{tag_of("cmap"), &cmap_}, {tag_of("head"), &head_}, {tag_of("hhea"), &hhea_},
                           {tag_of("hmtx"), &hmtx_}, {tag_of("maxp"), &maxp_}, {tag_of("loca"), &loca_},
                           {tag_of("glyf"), &glyf_}, {tag_of("CFF "), &cff_}};
        for (uint32_t i = 0; i < count; i++) {
            const uint64_t rec = start_ + 12 + 16 * (uint64_t)i;
            const uint32_t tag = b_.u32(rec), off = b_.u32(rec + 8), len = b_.u32(rec + 12);
            if (!b_.has(off, len))
                return kTablePastEnd;
            // The builder takes the first record of a tag, and a record at
            // offset 0 counts as missing to it.
            for (const Want& w : wants)
                if (w.tag == tag && !w.table->found && off != 0) {
                    w.table->off = off;
                    w.table->len = len;
                    w.table->found = true;
                }
        }
        if (!cmap_.found || !head_.found || !hhea_.found || !hmtx_.found || !maxp_.found)
            return kMissing;
        if (glyf_.found ? !loca_.found : !cff_.found)
            return kMissing;
        return nullptr;
    }

    const char* check_metrics()
    {
        // head: units per em (scaling) and the location format.
        if (head_.len < 54)
            return kHead;
        const uint32_t units = b_.u16(head_.off + 18);
        if (units < 16 || units > 16384)
            return kHead;
        const int16_t loca_format = b_.s16(head_.off + 50);
        if (glyf_.found && loca_format != 0 && loca_format != 1)
            return kHead;
        loca_long_ = loca_format == 1;
        if (maxp_.len < 6 || hhea_.len < 36)
            return kMetrics;
        glyphs_ = b_.u16(maxp_.off + 4);
        if (glyphs_ == 0)
            return kMetrics;
        // Pixel height is scaled by ascender less descender.
        line_ = (int32_t)b_.s16(hhea_.off + 4) - (int32_t)b_.s16(hhea_.off + 6);
        if (line_ <= 0)
            return kMetrics;
        const uint64_t long_metrics = b_.u16(hhea_.off + 34);
        if (long_metrics == 0)
            return kMetrics;
        // Glyphs past the long metrics share the last advance and keep a
        // side bearing each.
        const uint64_t need =
            long_metrics >= glyphs_ ? 4 * (uint64_t)glyphs_ : 4 * long_metrics + 2 * (glyphs_ - long_metrics);
        if (hmtx_.len < need)
            return kMetrics;
        return nullptr;
    }

    // ---- character map --------------------------------------------------------

    const char* check_character_map()
    {
        if (cmap_.len < 4)
            return kMap;
        const uint32_t records = b_.u16(cmap_.off + 2);
        if (4 + 8 * (uint64_t)records > cmap_.len)
            return kMap;
        // As the builder chooses: the last Unicode record of the Unicode
        // platform or of Microsoft's (BMP or full repertoire).
        uint64_t map = 0;
        for (uint32_t i = 0; i < records; i++) {
            const uint64_t rec = cmap_.off + 4 + 8 * (uint64_t)i;
            const uint16_t platform = b_.u16(rec), encoding = b_.u16(rec + 2);
            if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10)))
                map = cmap_.off + b_.u32(rec + 4);
        }
        if (map == 0)
            return kNoUnicode;
        if (!b_.has(map, 2))
            return kMap;
        const uint16_t format = b_.u16(map);
        if (format != 0 && format != 4 && format != 6 && format != 12 && format != 13)
            return kMapFormat;
        reached_.assign(glyphs_, 0);
        // ImGui's glyph ranges are 16-bit: the whole plane is every code
        // point it can ask for.
        for (uint32_t cp = 0; cp <= 0xFFFF; cp++) {
            uint32_t glyph = 0;
            if (!map_code_point(map, format, cp, &glyph))
                return kMap;
            if (glyph >= glyphs_)
                return kMap;
            reached_[glyph] = 1;
        }
        reached_[0] = 0;  // "no glyph": never drawn for a code point
        return nullptr;
    }

    // stbtt_FindGlyphIndex for one code point, read by read.
    bool map_code_point(uint64_t map, uint16_t format, uint32_t cp, uint32_t* glyph) const
    {
        *glyph = 0;
        switch (format) {
        case 0: {
            if (!b_.has(map, 4))
                return false;
            const int32_t bytes = b_.u16(map + 2);
            if ((int32_t)cp < bytes - 6) {
                if (!b_.has(map + 6 + cp, 1))
                    return false;
                *glyph = b_.u8(map + 6 + cp);
            }
            return true;
        }
        case 6: {
            if (!b_.has(map, 10))
                return false;
            const uint32_t first = b_.u16(map + 6), count = b_.u16(map + 8);
            if (cp >= first && cp < first + count) {
                const uint64_t at = map + 10 + (uint64_t)(cp - first) * 2;
                if (!b_.has(at, 2))
                    return false;
                *glyph = b_.u16(at);
            }
            return true;
        }
        case 4:
            return map_segments(map, cp, glyph);
        default: // 12, 13
            return map_groups(map, format, cp, glyph);
        }
    }

    // Format 4 as the builder searches it: its binary search trusts the
    // header's search fields, so those decide which words it reads.
    bool map_segments(uint64_t map, uint32_t cp, uint32_t* glyph) const
    {
        if (!b_.has(map, 14))
            return false;
        const uint64_t segs = b_.u16(map + 6) >> 1;
        uint32_t range = b_.u16(map + 8) >> 1;
        uint32_t selector = b_.u16(map + 10);
        if (selector > kMaxSearchRounds)
            return false;
        const uint64_t shift = b_.u16(map + 12) >> 1;
        const uint64_t ends = map + 14;
        uint64_t search = ends;
        if (!b_.has(search + shift * 2, 2))
            return false;
        if (cp >= b_.u16(search + shift * 2))
            search += shift * 2;
        search -= 2;
        while (selector) {
            range >>= 1;
            if (!b_.has(search + (uint64_t)range * 2, 2))
                return false;
            if (cp > b_.u16(search + (uint64_t)range * 2))
                search += (uint64_t)range * 2;
            --selector;
            // Further rounds read the same word and move nowhere.
            if (range == 0)
                break;
        }
        search += 2;
        const uint64_t item = (uint16_t)((search - ends) >> 1);
        const uint64_t start_at = map + 14 + segs * 2 + 2 + 2 * item, end_at = ends + 2 * item;
        if (!b_.has(start_at, 2) || !b_.has(end_at, 2))
            return false;
        const uint32_t start = b_.u16(start_at), last = b_.u16(end_at);
        if (cp < start || cp > last)
            return true;
        const uint64_t offset_at = map + 14 + segs * 6 + 2 + 2 * item;
        if (!b_.has(offset_at, 2))
            return false;
        const uint32_t offset = b_.u16(offset_at);
        if (offset == 0) {
            const uint64_t delta_at = map + 14 + segs * 4 + 2 + 2 * item;
            if (!b_.has(delta_at, 2))
                return false;
            *glyph = (uint16_t)(cp + (uint32_t)(int32_t)b_.s16(delta_at));
            return true;
        }
        const uint64_t at = offset + (uint64_t)(cp - start) * 2 + offset_at;
        if (!b_.has(at, 2))
            return false;
        *glyph = b_.u16(at);
        return true;
    }

    bool map_groups(uint64_t map, uint16_t format, uint32_t cp, uint32_t* glyph) const
    {
        if (!b_.has(map, 16))
            return false;
        int64_t low = 0, high = (int32_t)b_.u32(map + 12);
        while (low < high) {
            const int64_t mid = low + ((high - low) >> 1);
            const uint64_t at = map + 16 + (uint64_t)mid * 12;
            if (!b_.has(at, 12))
                return false;
            const uint32_t first = b_.u32(at), last = b_.u32(at + 4);
            if (cp < first) {
                high = mid;
            } else if (cp > last) {
                low = mid + 1;
            } else {
                const uint32_t base = b_.u32(at + 8);
                *glyph = format == 12 ? base + (cp - first) : base;
                return true;
            }
        }
        return true;
    }

    // ---- TrueType outlines -------------------------------------------------------

    const char* check_glyf()
    {
        const uint64_t entry = loca_long_ ? 4 : 2;
        if (loca_.len < entry * ((uint64_t)glyphs_ + 1))
            return kLoca;
        depth_.assign(glyphs_, 0);
        points_.assign(glyphs_, 0);
        box_.assign(glyphs_, Box{});
        uint64_t face_points = 0;
        for (uint32_t g = 0; g < glyphs_; g++)
            if (reached_[g]) {
                const char* why = check_glyph(g, 1);
                if (why)
                    return why;
                face_points += points_[g];
                if (face_points > kMaxFacePoints)
                    return kTooManyPoints;
            }
        return nullptr;
    }

    uint64_t glyph_start(uint32_t g) const
    {
        return loca_long_ ? b_.u32(loca_.off + 4 * (uint64_t)g) : 2 * (uint64_t)b_.u16(loca_.off + 2 * (uint64_t)g);
    }

    // depth_: 0 not seen, kInProgress while its parts are checked, else the
    // glyph's own nesting height.
    static constexpr uint8_t kInProgress = 0xFF;

    const char* check_glyph(uint32_t g, int level)
    {
        if (depth_[g] == kInProgress)
            return kNesting;
        if (depth_[g] != 0)
            return level - 1 + depth_[g] > kMaxGlyphDepth ? kNesting : nullptr;
        const uint64_t g1 = glyph_start(g), g2 = glyph_start(g + 1);
        if (g1 > g2 || g2 > glyf_.len)
            return kLoca;
        if (g1 == g2) {
            depth_[g] = 1;
            return nullptr;
        }
        const Bytes gl{b_.d + glyf_.off + g1, g2 - g1};
        if (gl.n < 10)
            return kGlyph;
        const int64_t w = (int64_t)gl.s16(6) - gl.s16(2), h = (int64_t)gl.s16(8) - gl.s16(4);
        if (w < 0 || h < 0 || w > kMaxBoxLines * line_ || h > kMaxBoxLines * line_)
            return kBox;
        const int16_t contours = gl.s16(0);
        if (contours >= 0) {
            depth_[g] = 1;
            return contours > 0 ? check_simple(gl, (uint32_t)contours, &points_[g], &box_[g]) : nullptr;
        }
        depth_[g] = kInProgress;
        Box box;
        uint8_t height = 1;
        uint64_t points = 0;
        uint64_t at = 10;
        for (bool more = true; more;) {
            if (!gl.has(at, 4))
                return kGlyph;
            const uint16_t flags = gl.u16(at), part = gl.u16(at + 2);
            at += 4;
            // Parts placed by matching point numbers stop the builder.
            if (!(flags & 2))
                return kGlyph;
            const uint64_t args = at;
            at += (flags & 1) ? 4 : 2;
            const uint64_t scales = at;
            at += (flags & 8) ? 2 : (flags & 64) ? 4 : (flags & 128) ? 8 : 0;
            if (at > gl.n)
                return kGlyph;
            // A part past the glyph count is drawn as nothing.
            if (part < glyphs_) {
                if (level >= kMaxGlyphDepth)
                    return kNesting;
                const char* why = check_glyph(part, level + 1);
                if (why)
                    return why;
                if (depth_[part] + 1 > height)
                    height = (uint8_t)(depth_[part] + 1);
                points += points_[part];
                if (points > kMaxGlyphPoints)
                    return kTooManyPoints;
                if (!place_part(gl, flags, args, scales, box_[part], &box))
                    return kPlaced;
            }
            more = (flags & 32) != 0;
        }
        depth_[g] = height;
        points_[g] = (uint32_t)points;
        box_[g] = box;
        return nullptr;
    }

    // The builder moves a part's outline (its points and the control
    // points beside them) by the part's offset and matrix, in float, and
    // stores each coordinate back into 16 bits: every corner of the part's
    // box must land inside them (the box holds the origin, where lines keep
    // their control points). Grows `box` by what the part covers.
    static bool place_part(const Bytes& gl, uint16_t flags, uint64_t args, uint64_t scales, const Box& part, Box* box)
    {
        double mtx[6] = {1, 0, 0, 1, 0, 0};
        if (flags & 1) {
            mtx[4] = gl.s16(args);
            mtx[5] = gl.s16(args + 2);
        } else {
            mtx[4] = (int8_t)gl.u8(args);
            mtx[5] = (int8_t)gl.u8(args + 1);
        }
        auto scale = [&](uint64_t i) { return (float)gl.s16(scales + 2 * i) / 16384.0f; };
        if (flags & 8) {
            mtx[0] = mtx[3] = scale(0);
        } else if (flags & 64) {
            mtx[0] = scale(0);
            mtx[3] = scale(1);
        } else if (flags & 128) {
            mtx[0] = scale(0);
            mtx[1] = scale(1);
            mtx[2] = scale(2);
            mtx[3] = scale(3);
        }
        const double m = (float)std::sqrt(mtx[0] * mtx[0] + mtx[1] * mtx[1]);
        const double n = (float)std::sqrt(mtx[2] * mtx[2] + mtx[3] * mtx[3]);
        for (const int32_t x : {part.x0, part.x1})
            for (const int32_t y : {part.y0, part.y1}) {
                const double px = m * (mtx[0] * x + mtx[2] * y + mtx[4]);
                const double py = n * (mtx[1] * x + mtx[3] * y + mtx[5]);
                // A margin of one unit for float's rounding on the way.
                if (!(px >= -32767.0 && px <= 32766.0 && py >= -32767.0 && py <= 32766.0))
                    return false;
                box->x0 = std::min(box->x0, (int32_t)std::floor(px));
                box->x1 = std::max(box->x1, (int32_t)std::ceil(px));
                box->y0 = std::min(box->y0, (int32_t)std::floor(py));
                box->y1 = std::max(box->y1, (int32_t)std::ceil(py));
            }
        return true;
    }

    // A simple outline: contour ends, instructions, then flags and
    // coordinates as the builder steps through them.
    const char* check_simple(const Bytes& gl, uint32_t contours, uint32_t* count, Box* box) const
    {
        const uint64_t ends = 10;
        if (!gl.has(ends, 2 * (uint64_t)contours + 2))
            return kGlyph;
        const uint64_t instructions = gl.u16(ends + 2 * (uint64_t)contours);
        uint64_t at = ends + 2 * (uint64_t)contours + 2 + instructions;
        const uint32_t points = 1u + gl.u16(ends + 2 * (uint64_t)contours - 2);
        *count = points;
        std::vector<uint8_t> flags(points);
        uint8_t f = 0, repeat = 0;
        for (uint32_t i = 0; i < points; i++) {
            if (repeat == 0) {
                if (!gl.has(at, 1))
                    return kGlyph;
                f = gl.u8(at++);
                if (f & 8) {
                    if (!gl.has(at, 1))
                        return kGlyph;
                    repeat = gl.u8(at++);
                }
            } else {
                --repeat;
            }
            flags[i] = f;
        }
        uint64_t coords = 0;
        for (uint8_t pf : flags) {
            coords += (pf & 2) ? 1 : (pf & 16) ? 0 : 2;
            coords += (pf & 4) ? 1 : (pf & 32) ? 0 : 2;
        }
        if (!gl.has(at, coords))
            return kGlyph;
        // The points as the builder decodes them: sums kept in 16 bits.
        for (int axis = 0; axis < 2; axis++) {
            const uint8_t byte_form = axis ? 4 : 2, same_or_plus = axis ? 32 : 16;
            int32_t v = 0;
            for (uint8_t pf : flags) {
                if (pf & byte_form) {
                    const int32_t d = gl.u8(at++);
                    v += (pf & same_or_plus) ? d : -d;
                } else if (!(pf & same_or_plus)) {
                    v += gl.s16(at);
                    at += 2;
                }
                const int32_t p = (int16_t)v;
                int32_t& lo = axis ? box->y0 : box->x0;
                int32_t& hi = axis ? box->y1 : box->x1;
                lo = std::min(lo, p);
                hi = std::max(hi, p);
            }
        }
        // Where a contour starts off the curve the builder looks at the
        // next point too, which must exist; the contour ends it follows are
        // read from the glyph's own bytes.
        uint64_t next_move = 0, contour = 0;
        for (uint64_t i = 0; i < points; ++i) {
            if (next_move != i)
                continue;
            if (!(flags[i] & 1)) {
                if (i + 1 >= points)
                    return kGlyph;
                if (flags[i + 1] & 1)
                    ++i;
            }
            if (!gl.has(ends + 2 * contour, 2))
                return kGlyph;
            next_move = 1 + (uint64_t)gl.u16(ends + 2 * contour);
            ++contour;
        }
        return nullptr;
    }

    // ---- CFF outlines -----------------------------------------------------------------

    // A CFF INDEX at pos as the builder steps over it: the count, the size
    // of its offsets (the builder asserts 1 to 4) and the end of its data,
    // all inside the table.
    struct Index {
        uint64_t pos = 0, end = 0;
        uint32_t count = 0, offsize = 0;
    };

    static bool cff_index(const Bytes& c, uint64_t pos, Index* ix)
    {
        ix->pos = pos;
        ix->count = ix->offsize = 0;
        if (!c.has(pos, 2))
            return false;
        ix->count = c.u16(pos);
        if (ix->count == 0) {
            ix->end = pos + 2;
            return true;
        }
        if (!c.has(pos + 2, 1))
            return false;
        ix->offsize = c.u8(pos + 2);
        if (ix->offsize < 1 || ix->offsize > 4)
            return false;
        const uint64_t offsets = pos + 3, data = offsets + (uint64_t)ix->offsize * (ix->count + 1);
        if (!c.has(offsets, (uint64_t)ix->offsize * (ix->count + 1)))
            return false;
        const uint64_t last = c.uvar(offsets + (uint64_t)ix->offsize * ix->count, ix->offsize);
        if (last < 1 || !c.has(data, last - 1))
            return false;
        ix->end = data + last - 1;
        return true;
    }

    // Item i of an INDEX, or an empty range where the builder would find
    // its offsets outside the INDEX.
    static void cff_item(const Bytes& c, const Index& ix, uint32_t i, uint64_t* start, uint64_t* len)
    {
        *start = *len = 0;
        const uint64_t offsets = ix.pos + 3;
        const uint64_t a = c.uvar(offsets + (uint64_t)ix.offsize * i, ix.offsize);
        const uint64_t z = c.uvar(offsets + (uint64_t)ix.offsize * (i + 1), ix.offsize);
        const uint64_t rel = 2 + ((uint64_t)ix.count + 1) * ix.offsize + a;
        if (z < a || rel > ix.end - ix.pos || z - a > ix.end - ix.pos - rel)
            return;
        *start = ix.pos + rel;
        *len = z - a;
    }

    // Steps over one DICT operand as the builder does; false for the bytes
    // it asserts on (31, 255).
    static bool cff_operand(const Bytes& d, uint64_t* at)
    {
        const uint8_t b0 = d.u8(*at);
        auto step = [&](uint64_t k) { *at = *at + k < d.n ? *at + k : d.n; };
        if (b0 == 30) {
            step(1);
            while (*at < d.n) {
                const uint8_t v = d.u8(*at);
                step(1);
                if ((v & 0xF) == 0xF || (v >> 4) == 0xF)
                    break;
            }
            return true;
        }
        if (b0 >= 32 && b0 <= 246)
            step(1);
        else if (b0 >= 247 && b0 <= 254)
            step(2);
        else if (b0 == 28)
            step(3);
        else if (b0 == 29)
            step(5);
        else
            return false;
        return true;
    }

    static bool cff_dict_ok(const Bytes& d)
    {
        uint64_t at = 0;
        while (at < d.n) {
            while (at < d.n && d.u8(at) >= 28)
                if (!cff_operand(d, &at))
                    return false;
            if (at < d.n && d.u8(at) == 12)
                at++;
            if (at < d.n)
                at++;
        }
        return true;
    }

    // The first `count` operands of the first entry for key, as integers
    // (out untouched when there is no entry); false when one of them is a
    // real number, which the builder asserts on.
    static bool cff_dict_ints(const Bytes& d, int key, int count, uint32_t* out)
    {
        uint64_t at = 0;
        while (at < d.n) {
            const uint64_t start = at;
            while (at < d.n && d.u8(at) >= 28)
                if (!cff_operand(d, &at))
                    return false;
            const uint64_t end = at;
            int op = at < d.n ? d.u8(at++) : 0;
            if (op == 12)
                op = 0x100 | (at < d.n ? d.u8(at++) : 0);
            if (op != key)
                continue;
            const Bytes ops{d.d + start, end - start};
            uint64_t p = 0;
            for (int i = 0; i < count && p < ops.n; i++) {
                const uint8_t b0 = ops.u8(p);
                auto byte = [&](uint64_t k) -> uint32_t { return p + k < ops.n ? ops.u8(p + k) : 0; };
                if (b0 == 30)
                    return false;
                if (b0 >= 32 && b0 <= 246)
                    out[i] = (uint32_t)(b0 - 139);
                else if (b0 >= 247 && b0 <= 250)
                    out[i] = (uint32_t)((b0 - 247) * 256 + (int)byte(1) + 108);
                else if (b0 >= 251 && b0 <= 254)
                    out[i] = (uint32_t)(-(b0 - 251) * 256 - (int)byte(1) - 108);
                else if (b0 == 28)
                    out[i] = byte(1) << 8 | byte(2);
                else
                    out[i] = byte(1) << 24 | byte(2) << 16 | byte(3) << 8 | byte(4);
                cff_operand(ops, &p);
            }
            return true;
        }
        return true;
    }

    // The local subroutines a Top DICT or Font DICT leads to: its Private
    // DICT, and the Subrs INDEX that one names.
    static bool cff_subrs_ok(const Bytes& c, const Bytes& dict)
    {
        uint32_t priv[2] = {0, 0};
        if (!cff_dict_ints(dict, 18, 2, priv))
            return false;
        if (!priv[0] || !priv[1])
            return true;
        if (!c.has(priv[1], priv[0]))
            return false;
        const Bytes pdict{c.d + priv[1], priv[0]};
        uint32_t subrs = 0;
        if (!cff_dict_ok(pdict) || !cff_dict_ints(pdict, 19, 1, &subrs))
            return false;
        if (!subrs)
            return true;
        Index ix;
        return cff_index(c, (uint64_t)priv[1] + subrs, &ix);
    }

    const char* check_cff() const
    {
        const Bytes c{b_.d + cff_.off, cff_.len};
        if (!c.has(0, 3))
            return kCff;
        Index names, tops, strings, gsubrs;
        if (!cff_index(c, c.u8(2), &names) || !cff_index(c, names.end, &tops) || tops.count == 0 ||
            !cff_index(c, tops.end, &strings) || !cff_index(c, strings.end, &gsubrs))
            return kCff;
        uint64_t top_at = 0, top_len = 0;
        cff_item(c, tops, 0, &top_at, &top_len);
        const Bytes top{c.d + top_at, top_len};
        uint32_t charstrings = 0, kind = 2, fdarray = 0, fdselect = 0;
        if (!cff_dict_ok(top) || !cff_dict_ints(top, 17, 1, &charstrings) || !cff_dict_ints(top, 0x106, 1, &kind) ||
            !cff_dict_ints(top, 0x124, 1, &fdarray) || !cff_dict_ints(top, 0x125, 1, &fdselect))
            return kCff;
        if (!cff_subrs_ok(c, top))
            return kCff;
        if (kind != 2 || charstrings == 0)
            return kCffKind;
        if (fdarray) {
            if (!fdselect)
                return kCffKind;
            Index fds;
            if (!cff_index(c, fdarray, &fds) || fds.count == 0)
                return kCff;
            for (uint32_t i = 0; i < fds.count; i++) {
                uint64_t at = 0, len = 0;
                cff_item(c, fds, i, &at, &len);
                const Bytes fd{c.d + at, len};
                if (!cff_dict_ok(fd) || !cff_subrs_ok(c, fd))
                    return kCff;
            }
            if (!fdselect_ok(c, fdselect, fds.count))
                return kCff;
        }
        Index glyphs;
        if (!cff_index(c, charstrings, &glyphs) || glyphs.count < glyphs_)
            return kCff;
        return nullptr;
    }

    // Every glyph finds its Font DICT through the FDSelect: the builder
    // asserts on a glyph it cannot place.
    bool fdselect_ok(const Bytes& c, uint64_t at, uint32_t fd_count) const
    {
        if (!c.has(at, 1))
            return false;
        const uint8_t format = c.u8(at);
        if (format == 0) {
            if (!c.has(at + 1, glyphs_))
                return false;
            for (uint32_t g = 0; g < glyphs_; g++)
                if (c.u8(at + 1 + g) >= fd_count)
                    return false;
            return true;
        }
        if (format != 3 || !c.has(at + 1, 4))
            return false;
        const uint32_t ranges = c.u16(at + 1);
        if (c.u16(at + 3) != 0 || !c.has(at + 5, 3 * (uint64_t)ranges))
            return false;
        uint32_t start = 0;
        for (uint32_t i = 0; i < ranges; i++) {
            const uint64_t r = at + 5 + 3 * (uint64_t)i;
            const uint32_t fd = c.u8(r), end = c.u16(r + 1);
            if (fd >= fd_count || end <= start)
                return false;
            start = end;
        }
        return start >= glyphs_;
    }

    Bytes b_;
    uint64_t start_ = 0;
    Table cmap_, head_, hhea_, hmtx_, maxp_, loca_, glyf_, cff_;
    uint32_t glyphs_ = 0;
    bool loca_long_ = false;
    std::vector<uint8_t> reached_;
    std::vector<uint8_t> depth_;
    // Points of each glyph checked so far, its parts expanded, and the box
    // its outline covers.
    std::vector<uint32_t> points_;
    std::vector<Box> box_;
    int32_t line_ = 0;
};

} // namespace

int32_t launcher_font_check(const uint8_t* data, uint64_t size, int32_t face, const char** why)
{
    const char* fault = data ? FontCheck(data, size).run(face) : kShort;
    if (fault && why)
        *why = fault;
    return fault ? 0 : 1;
}

uint8_t* launcher_font_read(const char* path, uint64_t max_bytes, int32_t face, uint64_t* size, const char** why)
{
    *size = 0;
    uint64_t n = 0;
    int32_t err = 0;
    uint8_t* data = platform_read_file_bounded(path, max_bytes, &n, &err);
    if (!data) {
        if (why && err != ENOENT && err != ENOTDIR)
            *why = platform_file_refusal(err);
        return nullptr;
    }
    const char* fault = n == 0 ? "is empty" : nullptr;
    if (!fault && !launcher_font_check(data, n, face, &fault) && !fault)
        fault = kShort;
    if (fault) {
        std::free(data);
        if (why)
            *why = fault;
        return nullptr;
    }
    *size = n;
    return data;
}
