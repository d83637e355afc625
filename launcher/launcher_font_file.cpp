// Checks of a font file before Dear ImGui's font builder (stb_truetype)
// reads it. Each check follows a read the builder makes: where it opens a
// face, maps a code point to a glyph, measures a glyph, lays out its
// outline (running its drawing program for CFF outlines), flattens it into
// edges and fills its bitmap. The builder checks none of its offsets and
// counts itself, stops the process on the asserts it has (an unknown
// character map format, a CFF index with a bad offset size, a composite
// glyph placed by point numbers, a hint mask past its program's end) and
// does whatever work a glyph asks of it, once per code point mapped to it,
// so whatever it would trip on or spend without end is refused here first.
#include "launcher/launcher_font_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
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
// twice what a simple outline can hold, and all the glyphs drawn together a
// bound far above any real font's outlines.
constexpr uint64_t kMaxGlyphPoints = 2 * 65536;
constexpr uint64_t kMaxFacePoints = 16ull << 20;
// A CFF glyph's drawing program runs on the builder's stack of 48 numbers
// and 10 nested subroutine calls, which it stops at itself; nothing stops
// a program whose subroutines call each other many times over, so one that
// runs longer than this is refused. Real glyphs take a few hundred steps.
constexpr uint64_t kMaxProgramSteps = 1u << 20;
// The builder runs a CFF glyph's program five times for each code point
// it draws (twice for its box before packing and drawing, twice for its
// outline, once more for the box while drawing).
constexpr uint64_t kCffRuns = 5;
// Edges one glyph flattens into; real glyphs have a few hundred.
constexpr uint64_t kMaxGlyphEdges = 1u << 20;
// The builder's cost of one part of a composite glyph before the part's
// outline: it reads the part's record and matrix and asks for the part's
// outline, which it does even where the part yields nothing (an empty
// glyph, one past the glyph count), at every level and every time a part
// comes back. Measured against the points it decodes, a part costs about as
// much as five to eight of them.
constexpr uint64_t kPartWork = 8;
// The builder's work for one code point, in the units counted below: the
// glyph's program steps or outline points, its edges times the rows (and
// columns) of its bitmap they may cross, and its bitmap's pixels. At 18
// pixels with 2 x 2 oversampling Debian's faces ask for 4,500 to 7,000 a
// code point on average (Lato, DejaVu Sans and its symbols), Noto Sans
// CJK's ideographs 10,000 to 15,000 and Noto Serif CJK's 20,000; their
// heaviest single code point asks for 234,000. A face may ask for three
// times the heaviest average for each code point it is given, and never
// less than for 256 code points (so a few large glyphs always fit): for the
// launcher's 248 text code points that is about what 1,200 of Noto Sans
// CJK's ideographs cost, a few hundredths of a second.
constexpr uint64_t kWorkPerCodePoint = 64 * 1024;
constexpr uint64_t kWorkFloorCodePoints = 256;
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
const char* const kProgramStops = "has a CFF glyph program the font builder would stop on";
const char* const kProgramLong = "has a CFF glyph program that runs longer than the font builder can afford";
const char* const kDrawnOutside = "has a glyph drawn outside the coordinates a glyph can have";
const char* const kAboveBox = "has a glyph whose outline rises above its box where the font builder would stop on it";
const char* const kTooMuchWork = "has glyphs that would take the font builder too long to draw";
const char* const kNoUse = "was given no code points or size to check";

// A vertex of a TrueType outline as the builder keeps it: moves, lines and
// quadratic curves, coordinates in 16 bits (CFF outlines are counted as
// their programs draw them, never kept).
struct Vertex {
    uint8_t type;  // 1 move, 2 line, 3 curve, as stb_truetype numbers them
    int16_t x, y, cx, cy;
};
enum : uint8_t { kMove = 1, kLine = 2, kCurve = 3 };

// What the builder makes of one glyph for the use at hand.
struct Outline {
    uint64_t program = 0;  // CFF program steps of one run, or TrueType points decoded and copied
    uint64_t edges = 0;    // edges it flattens into (an upper bound)
    int64_t w = 0, h = 0;  // its bitmap in pixels
    bool inside = true;    // every vertex lies inside the bitmap's columns
};

class FontCheck {
public:
    FontCheck(const uint8_t* data, uint64_t size) : b_{data, size} {}

    const char* run(int32_t face, const LauncherFontUse* use)
    {
        if (b_.n < 12)
            return kShort;
        if (!use || !use->ranges || !(use->pixel_height > 0.0f) || use->oversample_h < 1 || use->oversample_v < 1)
            return kNoUse;
        use_ = *use;
        const char* why = locate_face(face);
        if (!why)
            why = read_directory();
        if (!why)
            why = check_metrics();
        if (!why)
            why = check_character_map();
        if (!why)
            why = glyf_.found ? check_glyf() : check_cff();
        if (!why)
            why = check_work();
        return why;
    }

    uint64_t work() const { return work_; }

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
        uses_.assign(glyphs_, 0);
        // The code points as the builder walks the ranges: pairs up to the
        // first with a zero.
        for (const uint16_t* r = use_.ranges; r[0] && r[1]; r += 2)
            for (uint32_t cp = r[0]; cp <= r[1]; cp++) {
                uint32_t glyph = 0;
                if (!map_code_point(map, format, cp, &glyph))
                    return kMap;
                if (glyph >= glyphs_)
                    return kMap;
                // Glyph 0 is "no glyph": the builder draws nothing for it.
                if (glyph != 0) {
                    uses_[glyph]++;
                    drawn_++;
                }
            }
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
            if (uses_[g]) {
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

    // A simple outline's flags from *at on, each repeat spelled out: false
    // where the glyph's bytes end first.
    static bool truetype_flags(const Bytes& gl, uint64_t* at, std::vector<uint8_t>* flags)
    {
        uint8_t f = 0, repeat = 0;
        for (uint8_t& flag : *flags) {
            if (repeat == 0) {
                if (!gl.has(*at, 1))
                    return false;
                f = gl.u8((*at)++);
                if (f & 8) {
                    if (!gl.has(*at, 1))
                        return false;
                    repeat = gl.u8((*at)++);
                }
            } else {
                --repeat;
            }
            flag = f;
        }
        return true;
    }

    // The points of a simple outline as the builder decodes them, every x,
    // then every y, each a sum of deltas kept in 16 bits: point(axis, i, v).
    // The caller has checked that the glyph holds all of their bytes.
    template <typename Point>
    static void truetype_points(const Bytes& gl, const std::vector<uint8_t>& flags, uint64_t* at, Point&& point)
    {
        for (int axis = 0; axis < 2; axis++) {
            const uint8_t byte_form = axis ? 4 : 2, same_or_plus = axis ? 32 : 16;
            int32_t v = 0;
            for (uint32_t i = 0; i < (uint32_t)flags.size(); i++) {
                const uint8_t pf = flags[i];
                if (pf & byte_form) {
                    const int32_t d = gl.u8((*at)++);
                    v += (pf & same_or_plus) ? d : -d;
                } else if (!(pf & same_or_plus)) {
                    v += gl.s16(*at);
                    *at += 2;
                }
                point(axis, i, (int16_t)v);
            }
        }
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
        if (!truetype_flags(gl, &at, &flags))
            return kGlyph;
        uint64_t coords = 0;
        for (uint8_t pf : flags) {
            coords += (pf & 2) ? 1 : (pf & 16) ? 0 : 2;
            coords += (pf & 4) ? 1 : (pf & 32) ? 0 : 2;
        }
        if (!gl.has(at, coords))
            return kGlyph;
        truetype_points(gl, flags, &at, [box](int axis, uint32_t, int16_t p) {
            int32_t& lo = axis ? box->y0 : box->x0;
            int32_t& hi = axis ? box->y1 : box->x1;
            lo = std::min(lo, (int32_t)p);
            hi = std::max(hi, (int32_t)p);
        });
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
    // all inside the table, and no offset past that end.
    struct Index {
        uint64_t pos = 0, end = 0;
        uint32_t count = 0, offsize = 0;
        bool present = false;  // read from the table (an absent one is empty)
    };

    static bool cff_index(const Bytes& c, uint64_t pos, Index* ix)
    {
        ix->pos = pos;
        ix->count = ix->offsize = 0;
        ix->present = false;
        if (!c.has(pos, 2))
            return false;
        ix->present = true;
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
        // The builder takes an item's offsets as ints and subtracts them:
        // none may lie past the data's end.
        for (uint32_t i = 0; i < ix->count; i++)
            if (c.uvar(offsets + (uint64_t)ix->offsize * i, ix->offsize) > last)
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
    // DICT, and the Subrs INDEX that one names (*subrs stays empty when
    // there is none).
    // *private_len (when not null) receives the Private DICT's size.
    static bool cff_subrs_ok(const Bytes& c, const Bytes& dict, Index* subrs, uint64_t* private_len = nullptr)
    {
        *subrs = Index{};
        uint32_t priv[2] = {0, 0};
        if (!cff_dict_ints(dict, 18, 2, priv))
            return false;
        if (!priv[0] || !priv[1])
            return true;
        if (!c.has(priv[1], priv[0]))
            return false;
        if (private_len)
            *private_len = priv[0];
        const Bytes pdict{c.d + priv[1], priv[0]};
        uint32_t at = 0;
        if (!cff_dict_ok(pdict) || !cff_dict_ints(pdict, 19, 1, &at))
            return false;
        if (!at)
            return true;
        return cff_index(c, (uint64_t)priv[1] + at, subrs);
    }

    const char* check_cff()
    {
        const Bytes c{b_.d + cff_.off, cff_.len};
        if (!c.has(0, 3))
            return kCff;
        Index names, tops, strings;
        if (!cff_index(c, c.u8(2), &names) || !cff_index(c, names.end, &tops) || tops.count == 0 ||
            !cff_index(c, tops.end, &strings) || !cff_index(c, strings.end, &gsubrs_))
            return kCff;
        uint64_t top_at = 0, top_len = 0;
        cff_item(c, tops, 0, &top_at, &top_len);
        const Bytes top{c.d + top_at, top_len};
        uint32_t charstrings = 0, kind = 2, fdarray = 0, fdselect = 0;
        if (!cff_dict_ok(top) || !cff_dict_ints(top, 17, 1, &charstrings) || !cff_dict_ints(top, 0x106, 1, &kind) ||
            !cff_dict_ints(top, 0x124, 1, &fdarray) || !cff_dict_ints(top, 0x125, 1, &fdselect))
            return kCff;
        if (!cff_subrs_ok(c, top, &subrs_))
            return kCff;
        if (kind != 2 || charstrings == 0)
            return kCffKind;
        if (fdarray) {
            if (!fdselect)
                return kCffKind;
            if (!cff_index(c, fdarray, &fontdicts_) || fontdicts_.count == 0)
                return kCff;
            fd_subrs_.assign(fontdicts_.count, Index{});
            fd_scan_.assign(fontdicts_.count, 0);
            for (uint32_t i = 0; i < fontdicts_.count; i++) {
                uint64_t at = 0, len = 0, private_len = 0;
                cff_item(c, fontdicts_, i, &at, &len);
                const Bytes fd{c.d + at, len};
                if (!cff_dict_ok(fd) || !cff_subrs_ok(c, fd, &fd_subrs_[i], &private_len))
                    return kCff;
                fd_scan_[i] = len + private_len;
            }
            if (!fdselect_ok(c, fdselect, fontdicts_.count))
                return kCff;
            cid_ = true;
            fdselect_ = fdselect;
        }
        if (!cff_index(c, charstrings, &charstrings_) || charstrings_.count < glyphs_)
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

    // ---- the builder's work ------------------------------------------------------------

    // Scale from font units to the bitmap's pixels, across and down, as the
    // builder computes them (in float).
    float scale_x() const { return use_.pixel_height / (float)line_ * (float)use_.oversample_h; }
    float scale_y() const { return use_.pixel_height / (float)line_ * (float)use_.oversample_v; }
    // The squared tolerance the builder flattens curves to, in font units.
    double flatness_squared() const
    {
        const float sx = scale_x(), sy = scale_y();
        const float tol = 0.35f / (sx > sy ? sy : sx);
        return (double)(tol * tol);
    }

    // Segments the builder cuts a quadratic curve into: it halves the curve
    // until the control point lies within the tolerance of the chord's
    // middle (a distance that quarters with each halving), at most 16
    // times. The float rounding of deeper halvings is allowed for.
    static uint64_t curve_segments(double x0, double y0, double x1, double y1, double x2, double y2, double tol2)
    {
        const double dx = (x0 - 2 * x1 + x2) / 4, dy = (y0 - 2 * y1 + y2) / 4;
        const double d = std::sqrt(dx * dx + dy * dy);
        const double m = std::max({std::fabs(x0), std::fabs(y0), std::fabs(x1), std::fabs(y1), std::fabs(x2),
                                   std::fabs(y2)});
        const double e = (m + 1) * 0x1p-18;
        double dn = d;
        for (int n = 0; n <= 16; n++, dn /= 4)
            if ((dn + e) * (dn + e) <= tol2)
                return 1ull << n;
        return 1ull << 16;
    }

    // The same for a cubic curve, which the builder halves while its
    // control polygon is longer than its chord by the tolerance (as lengths
    // squared): followed halving by halving in the builder's own float
    // arithmetic, with room for a last bit of rounding. Stops counting past
    // `most`.
    static uint64_t cubic_segments(float x0, float y0, float x1, float y1, float x2, float y2, float x3, float y3,
                                   double tol2, uint64_t most, int depth = 0)
    {
        if (depth > 16)
            return 0;
        const float dx0 = x1 - x0, dy0 = y1 - y0, dx1 = x2 - x1, dy1 = y2 - y1, dx2 = x3 - x2, dy2 = y3 - y2;
        const float dx = x3 - x0, dy = y3 - y0;
        const float longlen = (float)(std::sqrt((double)(dx0 * dx0 + dy0 * dy0)) +
                                      std::sqrt((double)(dx1 * dx1 + dy1 * dy1)) +
                                      std::sqrt((double)(dx2 * dx2 + dy2 * dy2)));
        const float shortlen = (float)std::sqrt((double)(dx * dx + dy * dy));
        const float flat = longlen * longlen - shortlen * shortlen;
        if ((double)flat + 1e-4 * (double)longlen * (double)longlen <= tol2)
            return 1;
        const float x01 = (x0 + x1) / 2, y01 = (y0 + y1) / 2, x12 = (x1 + x2) / 2, y12 = (y1 + y2) / 2;
        const float x23 = (x2 + x3) / 2, y23 = (y2 + y3) / 2;
        const float xa = (x01 + x12) / 2, ya = (y01 + y12) / 2, xb = (x12 + x23) / 2, yb = (y12 + y23) / 2;
        const float mx = (xa + xb) / 2, my = (ya + yb) / 2;
        const uint64_t first = cubic_segments(x0, y0, x01, y01, xa, ya, mx, my, tol2, most, depth + 1);
        if (first > most)
            return first;
        return first + cubic_segments(mx, my, xb, yb, x23, y23, x3, y3, tol2, most - first, depth + 1);
    }

    // The bitmap the builder gives a glyph whose box (font units) is
    // x0..x1 by y0..y1, and whether an outline that keeps within xmin..xmax
    // stays inside its columns: an edge at or past a side is cut against
    // the bitmap pixel by pixel on every row it crosses.
    void bitmap(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t xmin, int32_t xmax, Outline* o) const
    {
        const float sx = scale_x(), sy = scale_y();
        const int64_t ix0 = (int64_t)std::floor((float)x0 * sx), ix1 = (int64_t)std::ceil((float)x1 * sx);
        const int64_t iy0 = (int64_t)std::floor((float)-y1 * sy), iy1 = (int64_t)std::ceil((float)-y0 * sy);
        o->w = ix1 - ix0;
        o->h = iy1 - iy0;
        o->inside = xmin > xmax || (xmin >= x0 && xmax <= x1 && (float)xmax * sx < (float)ix1);
    }

    // Edges of an outline once flattened; none without a move, which the
    // builder then does not draw.
    uint64_t flattened_edges(const std::vector<Vertex>& v) const
    {
        const double tol2 = flatness_squared();
        uint64_t edges = 0, moves = 0;
        double x = 0, y = 0;
        for (const Vertex& p : v) {
            if (p.type == kMove)
                moves++;
            if (p.type == kCurve)
                edges += curve_segments(x, y, p.cx, p.cy, p.x, p.y, tol2);
            else
                edges++;
            x = p.x;
            y = p.y;
        }
        return moves ? edges : 0;
    }

    // a * b and a + b, held at the largest count instead of wrapping.
    static uint64_t mul(uint64_t a, uint64_t b)
    {
        uint64_t r;
        return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
    }
    static uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

    // The work of drawing one code point of a glyph whose outline is o.
    static uint64_t code_point_work(const Outline& o, uint64_t runs)
    {
        uint64_t work = mul(runs, o.program);
        if (o.w > 0 && o.h > 0) {
            const uint64_t w = (uint64_t)o.w, h = (uint64_t)o.h;
            // An edge inside the bitmap costs the rows it spans and the
            // pixels it crosses (with its end rows cut pixel by pixel); one
            // past a side costs every pixel of every row.
            const uint64_t inside = add(add(h, mul(3, w)), 2);
            const uint64_t per_edge = o.inside ? inside : add(mul(h, w), inside);
            work = add(add(work, mul(o.edges, per_edge)), mul(8, mul(w, h)));
        }
        return work;
    }

    // Every glyph the use draws, once per code point mapped to it, against
    // a budget of work for that many code points.
    const char* check_work()
    {
        const uint64_t budget = mul(kWorkPerCodePoint, std::max(drawn_, kWorkFloorCodePoints));
        const uint64_t runs = glyf_.found ? 1 : kCffRuns;
        std::vector<Vertex> shape;
        for (uint32_t g = 0; g < glyphs_; g++) {
            if (!uses_[g])
                continue;
            // What is left of the budget bounds the check's own work too.
            const uint64_t left = (budget - work_) / uses_[g] / runs + 1;
            Outline o;
            const char* why = glyf_.found ? truetype_outline(g, left, &shape, &o) : cff_outline(g, left, &o);
            if (why)
                return why;
            if (o.edges > kMaxGlyphEdges)
                return kTooManyPoints;
            const uint64_t all = mul(code_point_work(o, runs), uses_[g]);
            if (all > budget - work_)
                return kTooMuchWork;
            work_ += all;
        }
        return nullptr;
    }

    // ---- TrueType outlines as the builder makes them ---------------------------------

    // Glyph g's outline as stb_truetype builds it, appended to out; *work
    // grows by the points it decodes, the vertices it moves and copies (a
    // composite copies all it has so far for each part) and the parts it
    // visits. False, with the outline left unfinished, once *work passes
    // `limit`: a composite whose parts fan out over levels asks for their
    // product, which is not walked to its end here either. The glyph's
    // structure is checked already.
    bool truetype_shape(uint32_t g, std::vector<Vertex>* out, uint64_t* work, uint64_t limit) const
    {
        if (g >= glyphs_)
            return true;
        const uint64_t g1 = glyph_start(g), g2 = glyph_start(g + 1);
        if (g1 == g2)
            return true;
        const Bytes gl{b_.d + glyf_.off + g1, g2 - g1};
        const int16_t contours = gl.s16(0);
        if (contours > 0)
            truetype_simple(gl, (uint32_t)contours, out, work);
        else if (contours < 0)
            return truetype_composite(gl, out, work, limit);
        return *work <= limit;
    }

    static void put(std::vector<Vertex>* out, uint8_t type, int32_t x, int32_t y, int32_t cx, int32_t cy)
    {
        out->push_back(Vertex{type, (int16_t)x, (int16_t)y, (int16_t)cx, (int16_t)cy});
    }

    static void close_shape(std::vector<Vertex>* out, bool was_off, bool start_off, int32_t sx, int32_t sy,
                            int32_t scx, int32_t scy, int32_t cx, int32_t cy)
    {
        if (start_off) {
            if (was_off)
                put(out, kCurve, (cx + scx) >> 1, (cy + scy) >> 1, cx, cy);
            put(out, kCurve, sx, sy, scx, scy);
        } else if (was_off) {
            put(out, kCurve, sx, sy, cx, cy);
        } else {
            put(out, kLine, sx, sy, 0, 0);
        }
    }

    static void truetype_simple(const Bytes& gl, uint32_t contours, std::vector<Vertex>* out, uint64_t* work)
    {
        const uint64_t ends = 10;
        uint64_t at = ends + 2 * (uint64_t)contours + 2 + gl.u16(ends + 2 * (uint64_t)contours);
        const uint32_t n = 1u + gl.u16(ends + 2 * (uint64_t)contours - 2);
        *work += n + 2 * (uint64_t)contours;
        std::vector<uint8_t> flags(n);
        std::vector<int16_t> xs(n), ys(n);
        // The glyph was checked whole before it is drawn.
        truetype_flags(gl, &at, &flags);
        truetype_points(gl, flags, &at, [&xs, &ys](int axis, uint32_t i, int16_t v) { (axis ? ys : xs)[i] = v; });
        int32_t sx = 0, sy = 0, cx = 0, cy = 0, scx = 0, scy = 0;
        bool was_off = false, start_off = false;
        uint64_t next_move = 0, contour = 0;
        for (uint64_t i = 0; i < n; ++i) {
            const int32_t x = xs[i], y = ys[i];
            if (next_move == i) {
                if (i != 0)
                    close_shape(out, was_off, start_off, sx, sy, scx, scy, cx, cy);
                start_off = !(flags[i] & 1);
                if (start_off) {
                    scx = x;
                    scy = y;
                    if (!(flags[i + 1] & 1)) {
                        sx = (x + (int32_t)xs[i + 1]) >> 1;
                        sy = (y + (int32_t)ys[i + 1]) >> 1;
                    } else {
                        sx = xs[i + 1];
                        sy = ys[i + 1];
                        ++i;
                    }
                } else {
                    sx = x;
                    sy = y;
                }
                put(out, kMove, sx, sy, 0, 0);
                was_off = false;
                next_move = 1 + (uint64_t)gl.u16(ends + 2 * contour);
                ++contour;
            } else if (!(flags[i] & 1)) {
                if (was_off)
                    put(out, kCurve, (cx + x) >> 1, (cy + y) >> 1, cx, cy);
                cx = x;
                cy = y;
                was_off = true;
            } else {
                if (was_off)
                    put(out, kCurve, x, y, cx, cy);
                else
                    put(out, kLine, x, y, 0, 0);
                was_off = false;
            }
        }
        close_shape(out, was_off, start_off, sx, sy, scx, scy, cx, cy);
    }

    bool truetype_composite(const Bytes& gl, std::vector<Vertex>* out, uint64_t* work, uint64_t limit) const
    {
        const size_t first = out->size();
        uint64_t at = 10;
        std::vector<Vertex> part;
        for (bool more = true; more;) {
            const uint16_t flags = gl.u16(at), index = gl.u16(at + 2);
            at += 4;
            float mtx[6] = {1, 0, 0, 1, 0, 0};
            if (flags & 1) {
                mtx[4] = gl.s16(at);
                mtx[5] = gl.s16(at + 2);
                at += 4;
            } else {
                mtx[4] = (int8_t)gl.u8(at);
                mtx[5] = (int8_t)gl.u8(at + 1);
                at += 2;
            }
            auto f2dot14 = [&](uint64_t o) { return (float)gl.s16(o) / 16384.0f; };
            if (flags & 8) {
                mtx[0] = mtx[3] = f2dot14(at);
                mtx[1] = mtx[2] = 0;
                at += 2;
            } else if (flags & 64) {
                mtx[0] = f2dot14(at);
                mtx[1] = mtx[2] = 0;
                mtx[3] = f2dot14(at + 2);
                at += 4;
            } else if (flags & 128) {
                mtx[0] = f2dot14(at);
                mtx[1] = f2dot14(at + 2);
                mtx[2] = f2dot14(at + 4);
                mtx[3] = f2dot14(at + 6);
                at += 8;
            }
            const float m = (float)std::sqrt(mtx[0] * mtx[0] + mtx[1] * mtx[1]);
            const float n = (float)std::sqrt(mtx[2] * mtx[2] + mtx[3] * mtx[3]);
            *work += kPartWork;
            part.clear();
            if (*work > limit || !truetype_shape(index, &part, work, limit))
                return false;
            if (!part.empty()) {
                for (Vertex& v : part) {
                    const float x = v.x, y = v.y, cx = v.cx, cy = v.cy;
                    v.x = (int16_t)(m * (mtx[0] * x + mtx[2] * y + mtx[4]));
                    v.y = (int16_t)(n * (mtx[1] * x + mtx[3] * y + mtx[5]));
                    v.cx = (int16_t)(m * (mtx[0] * cx + mtx[2] * cy + mtx[4]));
                    v.cy = (int16_t)(n * (mtx[1] * cx + mtx[3] * cy + mtx[5]));
                }
                *work += 2 * part.size() + (out->size() - first);
                out->insert(out->end(), part.begin(), part.end());
            }
            more = (flags & 32) != 0;
        }
        return *work <= limit;
    }

    // Glyph g's outline, within `left` of the budget's work.
    const char* truetype_outline(uint32_t g, uint64_t left, std::vector<Vertex>* shape, Outline* o) const
    {
        shape->clear();
        if (!truetype_shape(g, shape, &o->program, left))
            return kTooMuchWork;
        o->edges = flattened_edges(*shape);
        const uint64_t g1 = glyph_start(g), g2 = glyph_start(g + 1);
        if (g1 == g2)
            return nullptr;  // no box: nothing is drawn
        const uint64_t h = glyf_.off + g1;
        const int32_t x0 = b_.s16(h + 2), y0 = b_.s16(h + 4), x1 = b_.s16(h + 6), y1 = b_.s16(h + 8);
        int32_t xmin = INT32_MAX, xmax = INT32_MIN, ymax = INT32_MIN;
        for (const Vertex& v : *shape) {
            xmin = std::min<int32_t>(xmin, v.x);
            xmax = std::max<int32_t>(xmax, v.x);
            ymax = std::max<int32_t>(ymax, v.y);
            if (v.type == kCurve) {
                xmin = std::min<int32_t>(xmin, v.cx);
                xmax = std::max<int32_t>(xmax, v.cx);
                ymax = std::max<int32_t>(ymax, v.cy);
            }
        }
        bitmap(x0, y0, x1, y1, xmin, xmax, o);
        // The box's top row is where the builder starts; an edge wholly
        // above it stops the builder when that row is the baseline's.
        if (o->w > 0 && o->h > 0 && (int64_t)std::floor((float)-y1 * scale_y()) == 0 && ymax > 0)
            return kAboveBox;
        return nullptr;
    }

    // ---- CFF glyph programs as the builder runs them ----------------------------------

    // A range of the CFF table's bytes with a read position, read as the
    // builder reads it: past its end a byte reads as 0.
    struct Buf {
        const uint8_t* p = nullptr;
        int64_t size = 0, cursor = 0;
    };

    static uint8_t get8(Buf& b) { return b.cursor >= b.size ? 0 : b.p[b.cursor++]; }
    static uint32_t get(Buf& b, int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++)
            v = v << 8 | get8(b);
        return v;
    }
    static Buf range(const Buf& b, int64_t o, int64_t s)
    {
        if (o < 0 || s < 0 || o > b.size || s > b.size - o)
            return Buf{};
        return Buf{b.p + o, s, 0};
    }
    Buf whole(const Index& ix) const
    {
        return ix.present ? Buf{b_.d + cff_.off + ix.pos, (int64_t)(ix.end - ix.pos), 0} : Buf{};
    }
    // Item i of an INDEX (checked when read: its offset size is 1 to 4 and
    // i is below its count).
    static Buf item(const Buf& ix, int64_t i)
    {
        Buf b = ix;
        b.cursor = 0;
        const int64_t count = get(b, 2), offsize = get8(b);
        b.cursor += i * offsize;
        const int64_t start = (int32_t)get(b, (int)offsize), end = (int32_t)get(b, (int)offsize);
        return range(b, 2 + (count + 1) * offsize + start, end - start);
    }
    static Buf subroutine(const Buf& ix, int32_t n)
    {
        Buf b = ix;
        b.cursor = 0;
        const int64_t count = get(b, 2);
        const int64_t k = (int64_t)n + (count >= 33900 ? 32768 : count >= 1240 ? 1131 : 107);
        if (k < 0 || k >= count)
            return Buf{};
        return item(ix, k);
    }
    // The Font DICT of a CID-keyed glyph, found as the builder finds it;
    // *walked receives the FDSelect ranges it steps through.
    uint32_t glyph_font_dict(uint32_t g, uint64_t* walked) const
    {
        const uint64_t at = cff_.off + fdselect_;
        *walked = 1;
        if (b_.u8(at) == 0)
            return b_.u8(at + 1 + g);
        const uint32_t ranges = b_.u16(at + 1);
        uint32_t start = b_.u16(at + 3);
        for (uint32_t i = 0; i < ranges; i++) {
            const uint64_t r = at + 5 + 3 * (uint64_t)i;
            const uint32_t end = b_.u16(r + 1);
            if (g >= start && g < end) {
                *walked = i + 1;
                return b_.u8(r);
            }
            start = end;
        }
        return 0;
    }
    // The local subroutines of a CID-keyed glyph: those of its Font DICT.
    Buf glyph_subrs(uint32_t g) const
    {
        uint64_t walked = 0;
        return whole(fd_subrs_[glyph_font_dict(g, &walked)]);
    }
    // What finding them costs the builder in each run of a program that
    // calls one (counted for every run here): the FDSelect ranges it steps
    // through, and the Font DICT and Private DICT it scans for their
    // entries, a step a byte.
    uint64_t glyph_subrs_steps(uint32_t g) const
    {
        uint64_t walked = 0;
        const uint32_t fd = glyph_font_dict(g, &walked);
        return walked + fd_scan_[fd];
    }

    // The pen of one run: the outline's vertices as the builder counts
    // them, their box (in the ints the builder keeps), and the edges they
    // flatten into.
    struct Pen {
        double tol2 = 0;
        float x = 0, y = 0, first_x = 0, first_y = 0;
        int32_t min_x = INT32_MAX, max_x = INT32_MIN, min_y = INT32_MAX, max_y = INT32_MIN;
        int32_t last_x = 0, last_y = 0;
        uint64_t vertices = 0, edges = 0, moves = 0;
        const char* fault = nullptr;

        // The builder keeps each coordinate in 16 bits, through an int.
        static bool fits(float v) { return v > -32769.0f && v < 32768.0f; }
        void track(int32_t px, int32_t py)
        {
            min_x = std::min(min_x, px);
            max_x = std::max(max_x, px);
            min_y = std::min(min_y, py);
            max_y = std::max(max_y, py);
        }
        void vertex(uint8_t type, float fx, float fy)
        {
            if (!fits(fx) || !fits(fy)) {
                fault = kDrawnOutside;
                return;
            }
            const int32_t ix = (int32_t)fx, iy = (int32_t)fy;
            track(ix, iy);
            edges++;
            moves += type == kMove;
            last_x = ix;
            last_y = iy;
            if (++vertices > kMaxGlyphPoints)
                fault = kTooManyPoints;
        }
        void cubic(float fx, float fy, float c1x, float c1y, float c2x, float c2y)
        {
            if (!fits(fx) || !fits(fy) || !fits(c1x) || !fits(c1y) || !fits(c2x) || !fits(c2y)) {
                fault = kDrawnOutside;
                return;
            }
            const int32_t ix = (int32_t)fx, iy = (int32_t)fy;
            const int32_t ax = (int32_t)c1x, ay = (int32_t)c1y, bx = (int32_t)c2x, by = (int32_t)c2y;
            track(ix, iy);
            track(ax, ay);
            track(bx, by);
            edges += cubic_segments(last_x, last_y, ax, ay, bx, by, ix, iy, tol2,
                                    kMaxGlyphEdges - std::min(edges, kMaxGlyphEdges));
            last_x = ix;
            last_y = iy;
            if (++vertices > kMaxGlyphPoints || edges > kMaxGlyphEdges)
                fault = kTooManyPoints;
        }
        void close_shape()
        {
            if (first_x != x || first_y != y)
                vertex(kLine, (float)(int32_t)first_x, (float)(int32_t)first_y);
        }
        void move(float dx, float dy)
        {
            close_shape();
            first_x = x = x + dx;
            first_y = y = y + dy;
            vertex(kMove, x, y);
        }
        void line(float dx, float dy)
        {
            x += dx;
            y += dy;
            vertex(kLine, x, y);
        }
        void curve(float dx1, float dy1, float dx2, float dy2, float dx3, float dy3)
        {
            const float cx1 = x + dx1, cy1 = y + dy1, cx2 = cx1 + dx2, cy2 = cy1 + dy2;
            x = cx2 + dx3;
            y = cy2 + dy3;
            cubic(x, y, cx1, cy1, cx2, cy2);
        }
    };

    enum class Ran { ended, failed, fault };

    // One run of glyph g's program (stbtt__run_charstring), step by step.
    // A program the builder gives up on (an empty stack, an unknown
    // operator, a missing subroutine, more than 10 nested calls, no
    // endchar) draws nothing but has cost its steps.
    Ran run_program(uint32_t g, uint64_t limit, Pen* pen, uint64_t* steps) const
    {
        int in_header = 1, sp = 0, height = 0;
        int64_t maskbits = 0;
        bool has_subrs = false;
        float s[48];
        Buf stack[10];
        Buf subrs = whole(subrs_), gsubrs = whole(gsubrs_);
        Buf b = item(whole(charstrings_), g);
        // Steps are counted in a local and handed back on the way out.
        uint64_t n = *steps;
        if (cid_)
            n += glyph_subrs_steps(g);
        const auto done = [&](Ran ran) {
            *steps = n;
            return ran;
        };
        while (b.cursor < b.size) {
            if (++n > limit)
                return done(Ran::fault);
            int i = 0;
            bool clear = true;
            const int b0 = get8(b);
            switch (b0) {
            case 0x13:  // hintmask
            case 0x14:  // cntrmask
                if (in_header)
                    maskbits += sp / 2;
                in_header = 0;
                // The builder skips the mask's bytes and asserts they are
                // there.
                if ((maskbits + 7) / 8 > b.size - b.cursor) {
                    pen->fault = kProgramStops;
                    return done(Ran::fault);
                }
                b.cursor += (maskbits + 7) / 8;
                break;
            case 0x01:  // hstem
            case 0x03:  // vstem
            case 0x12:  // hstemhm
            case 0x17:  // vstemhm
                maskbits += sp / 2;
                break;
            case 0x15:  // rmoveto
                in_header = 0;
                if (sp < 2)
                    return done(Ran::failed);
                pen->move(s[sp - 2], s[sp - 1]);
                break;
            case 0x04:  // vmoveto
                in_header = 0;
                if (sp < 1)
                    return done(Ran::failed);
                pen->move(0, s[sp - 1]);
                break;
            case 0x16:  // hmoveto
                in_header = 0;
                if (sp < 1)
                    return done(Ran::failed);
                pen->move(s[sp - 1], 0);
                break;
            case 0x05:  // rlineto
                if (sp < 2)
                    return done(Ran::failed);
                for (; i + 1 < sp; i += 2)
                    pen->line(s[i], s[i + 1]);
                break;
            case 0x06:  // hlineto
            case 0x07:  // vlineto
                if (sp < 1)
                    return done(Ran::failed);
                for (bool across = b0 == 0x06; i < sp; i++, across = !across)
                    pen->line(across ? s[i] : 0, across ? 0 : s[i]);
                break;
            case 0x1E:  // vhcurveto
            case 0x1F:  // hvcurveto
                if (sp < 4)
                    return done(Ran::failed);
                for (bool across = b0 == 0x1F; i + 3 < sp; i += 4, across = !across) {
                    const float last = sp - i == 5 ? s[i + 4] : 0.0f;
                    if (across)
                        pen->curve(s[i], 0, s[i + 1], s[i + 2], last, s[i + 3]);
                    else
                        pen->curve(0, s[i], s[i + 1], s[i + 2], s[i + 3], last);
                }
                break;
            case 0x08:  // rrcurveto
                if (sp < 6)
                    return done(Ran::failed);
                for (; i + 5 < sp; i += 6)
                    pen->curve(s[i], s[i + 1], s[i + 2], s[i + 3], s[i + 4], s[i + 5]);
                break;
            case 0x18:  // rcurveline
                if (sp < 8)
                    return done(Ran::failed);
                for (; i + 5 < sp - 2; i += 6)
                    pen->curve(s[i], s[i + 1], s[i + 2], s[i + 3], s[i + 4], s[i + 5]);
                if (i + 1 >= sp)
                    return done(Ran::failed);
                pen->line(s[i], s[i + 1]);
                break;
            case 0x19:  // rlinecurve
                if (sp < 8)
                    return done(Ran::failed);
                for (; i + 1 < sp - 6; i += 2)
                    pen->line(s[i], s[i + 1]);
                if (i + 5 >= sp)
                    return done(Ran::failed);
                pen->curve(s[i], s[i + 1], s[i + 2], s[i + 3], s[i + 4], s[i + 5]);
                break;
            case 0x1A:  // vvcurveto
            case 0x1B: {  // hhcurveto
                if (sp < 4)
                    return done(Ran::failed);
                float f = 0;
                if (sp & 1)
                    f = s[i++];
                for (; i + 3 < sp; i += 4) {
                    if (b0 == 0x1B)
                        pen->curve(s[i], f, s[i + 1], s[i + 2], s[i + 3], 0);
                    else
                        pen->curve(f, s[i], s[i + 1], s[i + 2], 0, s[i + 3]);
                    f = 0;
                }
                break;
            }
            case 0x0A:  // callsubr
                if (!has_subrs) {
                    if (cid_)
                        subrs = glyph_subrs(g);
                    has_subrs = true;
                }
                [[fallthrough]];
            case 0x1D: {  // callgsubr
                if (sp < 1)
                    return done(Ran::failed);
                const int32_t v = (int32_t)s[--sp];
                if (height >= 10)
                    return done(Ran::failed);
                stack[height++] = b;
                b = subroutine(b0 == 0x0A ? subrs : gsubrs, v);
                if (b.size == 0)
                    return done(Ran::failed);
                b.cursor = 0;
                clear = false;
                break;
            }
            case 0x0B:  // return
                if (height <= 0)
                    return done(Ran::failed);
                b = stack[--height];
                clear = false;
                break;
            case 0x0E:  // endchar
                pen->close_shape();
                return done(pen->fault ? Ran::fault : Ran::ended);
            case 0x0C: {  // two-byte operators: the flexes
                const int b1 = get8(b);
                if (b1 == 0x22) {
                    if (sp < 7)
                        return done(Ran::failed);
                    pen->curve(s[0], 0, s[1], s[2], s[3], 0);
                    pen->curve(s[4], 0, s[5], -s[2], s[6], 0);
                } else if (b1 == 0x23) {
                    if (sp < 13)
                        return done(Ran::failed);
                    pen->curve(s[0], s[1], s[2], s[3], s[4], s[5]);
                    pen->curve(s[6], s[7], s[8], s[9], s[10], s[11]);
                } else if (b1 == 0x24) {
                    if (sp < 9)
                        return done(Ran::failed);
                    pen->curve(s[0], s[1], s[2], s[3], s[4], 0);
                    pen->curve(s[5], 0, s[6], s[7], s[8], -(s[1] + s[3] + s[7]));
                } else if (b1 == 0x25) {
                    if (sp < 11)
                        return done(Ran::failed);
                    const float dx = s[0] + s[2] + s[4] + s[6] + s[8], dy = s[1] + s[3] + s[5] + s[7] + s[9];
                    float dx6 = s[10], dy6 = s[10];
                    if (std::fabs(dx) > std::fabs(dy))
                        dy6 = -dy;
                    else
                        dx6 = -dx;
                    pen->curve(s[0], s[1], s[2], s[3], s[4], s[5]);
                    pen->curve(s[6], s[7], s[8], s[9], dx6, dy6);
                } else {
                    return done(Ran::failed);
                }
                break;
            }
            default: {
                float f;
                if (b0 >= 32 && b0 <= 246) {
                    f = (float)(int16_t)(b0 - 139);
                } else if (b0 == 255) {
                    f = (float)(int32_t)get(b, 4) / 0x10000;
                } else if (b0 == 28) {
                    f = (float)(int16_t)get(b, 2);
                } else if (b0 < 32) {
                    return done(Ran::failed);
                } else if (b0 <= 250) {
                    f = (float)(int16_t)((b0 - 247) * 256 + get8(b) + 108);
                } else {
                    f = (float)(int16_t)(-(b0 - 251) * 256 - get8(b) - 108);
                }
                if (sp >= 48)
                    return done(Ran::failed);
                s[sp++] = f;
                continue;  // a number draws nothing and keeps the stack
            }
            }
            if (pen->fault)
                return done(Ran::fault);
            if (clear)
                sp = 0;
        }
        return done(Ran::failed);
    }

    // Glyph g's program run once, within `left` steps of the budget.
    const char* cff_outline(uint32_t g, uint64_t left, Outline* o) const
    {
        Pen pen;
        pen.tol2 = flatness_squared();
        uint64_t steps = 0;
        const uint64_t limit = std::min(kMaxProgramSteps, left);
        const Ran ran = run_program(g, limit, &pen, &steps);
        o->program = steps;
        if (ran == Ran::fault) {
            if (pen.fault)
                return pen.fault;
            return steps > kMaxProgramSteps ? kProgramLong : kTooMuchWork;
        }
        if (ran == Ran::failed || pen.vertices == 0)
            return nullptr;  // no outline and an empty box
        if ((int64_t)pen.max_x - pen.min_x > kMaxBoxLines * line_ ||
            (int64_t)pen.max_y - pen.min_y > kMaxBoxLines * line_)
            return kBox;
        o->edges = pen.moves ? pen.edges : 0;
        bitmap(pen.min_x, pen.min_y, pen.max_x, pen.max_y, pen.min_x, pen.max_x, o);
        return nullptr;
    }

    Bytes b_;
    uint64_t start_ = 0;
    Table cmap_, head_, hhea_, hmtx_, maxp_, loca_, glyf_, cff_;
    uint32_t glyphs_ = 0;
    bool loca_long_ = false;
    LauncherFontUse use_{};
    // Code points of the use mapped to each glyph, and to any glyph.
    std::vector<uint32_t> uses_;
    uint64_t drawn_ = 0;
    uint64_t work_ = 0;
    // What the CFF table holds for the glyph programs (see check_cff).
    Index charstrings_, gsubrs_, subrs_, fontdicts_;
    std::vector<Index> fd_subrs_;
    // Bytes of each Font DICT and its Private DICT.
    std::vector<uint64_t> fd_scan_;
    uint64_t fdselect_ = 0;
    bool cid_ = false;
    std::vector<uint8_t> depth_;
    // Points of each glyph checked so far, its parts expanded, and the box
    // its outline covers.
    std::vector<uint32_t> points_;
    std::vector<Box> box_;
    int32_t line_ = 0;
};

} // namespace

int32_t launcher_font_check(const uint8_t* data, uint64_t size, int32_t face, const LauncherFontUse* use,
                            uint64_t* work, const char** why)
{
    const char* fault = kShort;
    uint64_t counted = 0;
    if (data) {
        FontCheck check(data, size);
        fault = check.run(face, use);
        counted = check.work();
    }
    if (work)
        *work = counted;
    if (fault && why)
        *why = fault;
    return fault ? 0 : 1;
}

uint8_t* launcher_font_read(const char* path, uint64_t max_bytes, int32_t face, const LauncherFontUse* use,
                            uint64_t* size, const char** why)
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
    if (!fault && !launcher_font_check(data, n, face, use, nullptr, &fault) && !fault)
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
