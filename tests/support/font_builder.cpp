/*
 * Builds small sfnt fonts as byte vectors: each table is written field by field, then the tables
 * are joined behind a directory. build_font numbers the glyphs first, because the character map,
 * metrics and outlines must agree on that count, and then takes either the CFF or the glyf and
 * loca path. The special fonts fill a FontSpec, or patch a finished font, to give one hard case
 * each. The directory is read back with font_tables wherever absolute offsets are needed, as for
 * the CFF layout and the collection. No state is kept between calls.
 */
#include "font_builder.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace kvtest {

namespace {

using Bytes = std::vector<uint8_t>;

void u8(Bytes& v, uint32_t x) { v.push_back((uint8_t)x); }
// Font files are big-endian, so the high byte goes first. Only the low 16 bits are kept: -200 goes
// out as FF 38.
void u16(Bytes& v, uint32_t x)
{
    v.push_back((uint8_t)(x >> 8));
    v.push_back((uint8_t)x);
}
void u32(Bytes& v, uint32_t x)
{
    u16(v, x >> 16);
    u16(v, x & 0xFFFF);
}
void append(Bytes& v, const Bytes& w) { v.insert(v.end(), w.begin(), w.end()); }

// Gives the index of the highest set bit, and 0 for 0 as well as for 1. 7 shifts to 3, 1 and then
// 0, so r ends at 2.
uint32_t log2_floor(uint32_t x)
{
    uint32_t r = 0;
    while (x >>= 1)
        r++;
    return r;
}

// ---- tables shared by both outline kinds ---------------------------------------

Bytes head_table(int loca_format)
{
    Bytes t;
    u32(t, 0x00010000);  // version
    u32(t, 0x00010000);  // fontRevision
    u32(t, 0);           // checkSumAdjustment
    u32(t, 0x5F0F3CF5);  // magicNumber
    u16(t, 0x000B);      // flags
    u16(t, 1000);        // unitsPerEm
    for (int i = 0; i < 16; i++)
        u8(t, 0);  // created, modified
    u16(t, 0);
    u16(t, 0);
    u16(t, 500);
    u16(t, 500);  // bounding box
    u16(t, 0);    // macStyle
    u16(t, 8);    // lowestRecPPEM
    u16(t, 2);    // fontDirectionHint
    // 1 tells a reader that loca holds 32-bit offsets. build_font writes loca with u32, so its
    // TrueType path must pass 1; a CFF font has no loca and passes 0.
    u16(t, (uint32_t)loca_format);
    u16(t, 0);  // glyphDataFormat
    return t;
}

Bytes hhea_table(uint32_t glyphs)
{
    Bytes t;
    u32(t, 0x00010000);
    u16(t, 800);                // ascender
    u16(t, (uint16_t)-200);     // descender
    u16(t, 0);                  // lineGap
    u16(t, 600);                // advanceWidthMax
    u16(t, 0);
    u16(t, 0);
    u16(t, 500);  // minLeft, minRight, xMaxExtent
    u16(t, 1);
    u16(t, 0);
    u16(t, 0);  // caret
    for (int i = 0; i < 4; i++)
        u16(t, 0);
    u16(t, 0);       // metricDataFormat
    // Equal to the glyph count, so hmtx must hold a full pair of advance and bearing for every
    // glyph.
    u16(t, glyphs);  // numberOfHMetrics
    return t;
}

Bytes hmtx_table(uint32_t glyphs)
{
    Bytes t;
    for (uint32_t i = 0; i < glyphs; i++) {
        u16(t, 600);
        u16(t, 0);
    }
    return t;
}

Bytes maxp_table(uint32_t glyphs, bool cff)
{
    Bytes t;
    // Version 0.5, for CFF, ends after the glyph count at 6 bytes; version 1.0 goes on with 13
    // more 16-bit fields and takes 32.
    u32(t, cff ? 0x00005000 : 0x00010000);
    u16(t, glyphs);
    if (!cff)
        for (int i = 0; i < 13; i++)
            u16(t, i == 8 ? 1 : 2);  // limits; maxComponentDepth 1
    return t;
}

// code point -> glyph, sorted by code point.
Bytes cmap_table(const std::map<uint32_t, uint32_t>& map, int format)
{
    Bytes sub;
    if (format == 12) {
        u16(sub, 12);
        u16(sub, 0);
        // 16 header bytes and a 12-byte group for each code point. Neighbours are not merged, so
        // three mappings take 52 bytes.
        u32(sub, (uint32_t)(16 + 12 * map.size()));
        u32(sub, 0);
        u32(sub, (uint32_t)map.size());
        for (const auto& [cp, glyph] : map) {
            u32(sub, cp);
            u32(sub, cp);
            u32(sub, glyph);
        }
    } else {
        // One segment for each code point, plus the closing 0xFFFF segment format 4 requires.
        // Three code points give segs 4, range 2 << 2 = 8, selector 2, shift 0 and a length of 16
        // + 32 = 48. Codes are written in 16 bits, so code points from 0x10000 up need format 12.
        const uint32_t segs = (uint32_t)map.size() + 1;
        const uint32_t range = 2u << log2_floor(segs);
        u16(sub, 4);
        u16(sub, 16 + 8 * segs);
        u16(sub, 0);
        u16(sub, 2 * segs);
        u16(sub, range);
        u16(sub, log2_floor(range / 2));
        u16(sub, 2 * segs - range);
        for (const auto& [cp, glyph] : map)
            u16(sub, cp);
        u16(sub, 0xFFFF);
        u16(sub, 0);  // reservedPad
        for (const auto& [cp, glyph] : map)
            u16(sub, cp);
        u16(sub, 0xFFFF);
        // With idRangeOffset 0 the glyph is code plus delta modulo 65536. 'A' (65) on glyph 1
        // stores -64 as 0xFFC0, and 65 + 0xFFC0 wraps back to 1.
        for (const auto& [cp, glyph] : map)
            u16(sub, (glyph - cp) & 0xFFFF);
        // 0xFFFF plus 1 wraps to 0, so the closing segment leads to .notdef.
        u16(sub, 1);
        for (uint32_t i = 0; i < segs; i++)
            u16(sub, 0);  // idRangeOffset
    }
    Bytes t;
    u16(t, 0);
    u16(t, 1);
    u16(t, 3);
    // On platform 3, encoding 10 stands for full Unicode, which format 12 can hold, and encoding 1
    // for the 16-bit plane.
    u16(t, format == 12 ? 10 : 1);
    u32(t, 12);
    append(t, sub);
    return t;
}

// An sfnt with the given tables, each 4-byte aligned, records sorted by tag.
Bytes sfnt(uint32_t version, const std::map<std::string, Bytes>& tables)
{
    const uint32_t n = (uint32_t)tables.size();
    // The search fields come from the largest power of two not above n. The TrueType path has 7
    // tables: range 16 << 2 = 64, selector 2, shift 112 - 64 = 48.
    const uint32_t range = 16u << log2_floor(n);
    Bytes out;
    u32(out, version);
    u16(out, n);
    u16(out, range);
    u16(out, log2_floor(n));
    u16(out, 16 * n - range);
    // Data begins after the 12-byte header and the 16-byte records, at 124 for 7 tables. This is a
    // multiple of 4 for any n, so padding the body alone keeps the tables aligned.
    uint32_t at = 12 + 16 * n;
    Bytes body;
    for (const auto& [tag, data] : tables) {
        for (char c : tag)
            u8(out, (uint8_t)c);
        u32(out, 0);
        u32(out, at + (uint32_t)body.size());
        // The recorded length leaves out the padding; the zeros added below only move the start of
        // the next table.
        u32(out, (uint32_t)data.size());
        append(body, data);
        while (body.size() % 4)
            body.push_back(0);
    }
    append(out, body);
    return out;
}

// ---- TrueType outlines ----------------------------------------------------------

Bytes square_glyph()
{
    Bytes g;
    u16(g, 1);  // one contour
    u16(g, 0);
    u16(g, 0);
    u16(g, 500);
    u16(g, 500);
    u16(g, 3);  // its last point
    u16(g, 0);  // no instructions
    for (int i = 0; i < 4; i++)
        u8(g, 0x01);  // on the curve, two-byte deltas
    // Coordinates are steps from the previous point, all x before all y, giving (0,0), (500,0),
    // (500,500), (0,500). The y steps start at byte 26, which build_font_outline_above_its_box
    // patches, so the layout up to there must not shift.
    for (int dx : {0, 500, 0, -500})
        u16(g, (uint32_t)dx & 0xFFFF);
    for (int dy : {0, 0, 500, 0})
        u16(g, (uint32_t)dy & 0xFFFF);
    return g;
}

// One contour of `points` points on the curve, all at the origin: the
// flags repeat and no coordinate takes a byte.
Bytes point_glyph(uint32_t points)
{
    Bytes g;
    u16(g, 1);
    u16(g, 0);
    u16(g, 0);
    u16(g, 500);
    u16(g, 500);
    // The index of the last point, so `points` must be at least 1 and, in a 16-bit field, at most
    // 65536.
    u16(g, points - 1);
    u16(g, 0);
    for (uint32_t left = points; left > 0;) {
        const uint32_t run = left > 256 ? 256 : left;
        u8(g, 0x01 | 0x08 | 0x10 | 0x20);  // on the curve, same x, same y, repeated
        // The byte counts further uses of the flag, 255 at most, hence runs of 256: 300 points
        // become runs of 256 and 44, with bytes 255 and 43.
        u8(g, run - 1);
        left -= run;
    }
    return g;
}

// One contour of `points` points on the curve at x 0, running up and down
// between y 0 and `height`: the flags repeat, each y takes two bytes.
Bytes zigzag_glyph(uint32_t points, int32_t height)
{
    Bytes g;
    u16(g, 1);
    u16(g, 0);
    u16(g, 0);
    u16(g, 500);
    u16(g, (uint32_t)height);
    u16(g, points - 1);
    u16(g, 0);
    for (uint32_t left = points; left > 0;) {
        const uint32_t run = left > 256 ? 256 : left;
        u8(g, 0x01 | 0x08 | 0x10);  // on the curve, same x, two-byte y, repeated
        u8(g, run - 1);
        left -= run;
    }
    // After a first step of 0, odd points go up by height and even ones come back down. Steps are
    // signed 16-bit values, so height must not exceed 32767.
    for (uint32_t i = 0; i < points; i++)
        u16(g, (uint32_t)(i == 0 ? 0 : (i % 2 ? height : -height)) & 0xFFFF);
    return g;
}

Bytes composite_glyph(uint32_t part, int parts, uint32_t top = 500)
{
    Bytes g;
    u16(g, 0xFFFF);  // -1: composite
    u16(g, 0);
    u16(g, 0);
    u16(g, 500);
    u16(g, top);
    for (int i = 0; i < parts; i++) {
        // Bit 0x20 announces another part. The last record must lack it, or a reader would run on
        // into the bytes after the glyph.
        u16(g, i + 1 < parts ? 0x0023 : 0x0003);  // word arguments, x/y offsets, more parts or none
        u16(g, part);
        // Each part is shifted by (10, 20), which is why build_font gives a top of 8020 when the
        // parts are 8000 tall.
        u16(g, 10);
        u16(g, 20);
    }
    return g;
}

// ---- CFF outlines ------------------------------------------------------------------

// A DICT integer in the five-byte form, so sizes do not depend on values.
void dict_int(Bytes& d, int32_t v)
{
    u8(d, 29);
    u32(d, (uint32_t)v);
}

// Writes the count, the offset size, one offset more than there are items, then the data. Offsets
// begin at 1: items of 3 and 5 bytes give 1, 4, 9. An empty INDEX is the two-byte count alone.
Bytes cff_index(const std::vector<Bytes>& items)
{
    Bytes out;
    u16(out, (uint32_t)items.size());
    if (items.empty())
        return out;
    u8(out, 4);
    uint32_t off = 1;
    u32(out, off);
    for (const Bytes& it : items) {
        off += (uint32_t)it.size();
        u32(out, off);
    }
    for (const Bytes& it : items)
        append(out, it);
    return out;
}

// Small numbers take one byte, value + 139. 500 is 248 136, from (248 - 247) * 256 + 136 + 108,
// and -500 is 252 136 by the mirrored rule.
Bytes square_charstring()
{
    // 0 0 rmoveto 500 0 rlineto 0 500 rlineto -500 0 rlineto endchar
    return {139, 139, 21, 248, 136, 139, 5, 139, 248, 136, 5, 252, 136, 139, 5, 14};
}

Bytes cff_table(uint32_t glyphs, const FontSpec& spec, FontLayout* layout)
{
    const bool cid = spec.cid;
    std::vector<Bytes> strings;
    std::vector<Bytes> charstrings(1, Bytes{14});  // .notdef: endchar
    for (uint32_t g = 1; g < glyphs; g++)
        charstrings.push_back(g - 1 < spec.charstrings.size() && !spec.charstrings[g - 1].empty()
                                  ? spec.charstrings[g - 1]
                                  : square_charstring());
    // Private DICT: defaultWidthX 0, Subrs at its end.
    const Bytes subrs = cff_index(spec.local_subrs);
    Bytes priv(spec.private_padding, 139);  // zeros, taken by defaultWidthX
    u8(priv, 139);
    u8(priv, 20);
    // Points at the four value bytes, past the 29 that dict_int writes first. Without padding priv
    // is 139 20 29 0 0 0 0 19, so subrs_at is 3 and the patched offset 8: the local subroutines
    // must directly follow the Private DICT.
    const size_t subrs_at = priv.size() + 1;
    dict_int(priv, 0);  // patched below: Subrs offset from the Private DICT
    u8(priv, 19);
    put_u32be(priv, subrs_at, (uint32_t)priv.size());

    const Bytes header{1, 0, 4, 4};
    const Bytes names = cff_index({Bytes{'T'}});
    // The Top DICT's size is fixed by the five-byte integers, so the
    // layout can be computed with placeholders first.
    auto top_dict = [&](uint32_t charstrings_at, uint32_t private_at, uint32_t fdarray_at, uint32_t fdselect_at) {
        Bytes d;
        // ROS has to be the first operator of a CID-keyed Top DICT. The Private DICT is then named
        // by the Font DICT in FDArray instead of here.
        if (cid) {
            dict_int(d, 0);
            dict_int(d, 0);
            dict_int(d, 0);
            u8(d, 12);
            u8(d, 30);  // ROS
            dict_int(d, (int32_t)fdarray_at);
            u8(d, 12);
            u8(d, 36);
            dict_int(d, (int32_t)fdselect_at);
            u8(d, 12);
            u8(d, 37);
        } else {
            dict_int(d, (int32_t)priv.size());
            dict_int(d, (int32_t)private_at);
            u8(d, 18);
        }
        dict_int(d, (int32_t)charstrings_at);
        u8(d, 17);
        return d;
    };
    const Bytes strings_index = cff_index(strings), gsubrs = cff_index(spec.global_subrs);
    const Bytes cs_index = cff_index(charstrings);
    // Without cid the DICT takes 17 bytes and its INDEX 28. With no global subroutines, fixed is
    // then 4 + 12 + 28 + 2 + 2 = 48.
    const uint32_t top_size = (uint32_t)cff_index({top_dict(0, 0, 0, 0)}).size();
    const uint32_t fixed = (uint32_t)(header.size() + names.size() + top_size + strings_index.size() + gsubrs.size());
    // These offsets count from the start of the CFF table and mirror the order of the append calls
    // below; a change on one side needs the same change on the other.
    const uint32_t charstrings_at = fixed;
    const uint32_t private_at = charstrings_at + (uint32_t)cs_index.size();
    const uint32_t after_private = private_at + (uint32_t)priv.size() + (uint32_t)subrs.size();
    Bytes fd_index, fdselect;
    uint32_t fdarray_at = 0, fdselect_at = 0;
    if (cid) {
        Bytes fd;
        dict_int(fd, (int32_t)priv.size());
        dict_int(fd, (int32_t)private_at);
        u8(fd, 18);
        fd_index = cff_index({fd});
        fdarray_at = after_private;
        fdselect_at = fdarray_at + (uint32_t)fd_index.size();
        // A single range: glyphs from 0 on use Font DICT 0, and the closing sentinel is the glyph
        // count.
        u8(fdselect, 3);
        u16(fdselect, 1);
        u16(fdselect, 0);
        u8(fdselect, 0);
        u16(fdselect, glyphs);
    }
    Bytes out = header;
    append(out, names);
    layout->cff_top_dict = (uint32_t)out.size() + 11;  // past a one-item INDEX with four-byte offsets
    append(out, cff_index({top_dict(charstrings_at, private_at, fdarray_at, fdselect_at)}));
    layout->cff_charstrings = charstrings_at;
    layout->cff_private = private_at;
    layout->cff_fdselect = fdselect_at;
    append(out, strings_index);
    append(out, gsubrs);
    append(out, cs_index);
    append(out, priv);
    append(out, subrs);
    append(out, fd_index);
    append(out, fdselect);
    return out;
}

} // namespace

// Overwrites bytes in place without growing the vector or checking its size, so at + 1 must lie
// inside it.
void put_u16be(std::vector<uint8_t>& v, uint64_t at, uint32_t x)
{
    v[at] = (uint8_t)(x >> 8);
    v[at + 1] = (uint8_t)x;
}

void put_u32be(std::vector<uint8_t>& v, uint64_t at, uint32_t x)
{
    put_u16be(v, at, x >> 16);
    put_u16be(v, at + 2, x & 0xFFFF);
}

std::vector<uint8_t> build_font(const FontSpec& spec, FontLayout* layout)
{
    FontLayout scratch;
    FontLayout& lay = layout ? *layout : scratch;
    lay = FontLayout{};
    // The map keeps code points sorted, as both cmap formats require. A code point listed twice
    // still uses up two glyph numbers, and the later glyph is the one mapped.
    std::map<uint32_t, uint32_t> map;
    uint32_t glyphs = 1;
    for (uint32_t cp : spec.code_points)
        map[cp] = glyphs++;
    const bool composite = !spec.cff && spec.composite_code_point != 0;
    const uint32_t first_composite = glyphs;
    if (composite) {
        // Three code points and a depth of 2 make glyphs 4 and 5 composites; 5, the outermost, is
        // mapped.
        glyphs += (uint32_t)spec.composite_depth;
        map[spec.composite_code_point] = glyphs - 1;
    }
    // Applied last, so an extra mapping replaces an earlier one for the same code point.
    for (const auto& [cp, glyph] : spec.extra_map)
        map[cp] = glyph;
    lay.glyphs = glyphs;
    std::map<std::string, Bytes> tables;
    tables["cmap"] = cmap_table(map, spec.cmap_format);
    tables["hhea"] = hhea_table(glyphs);
    tables["hmtx"] = hmtx_table(glyphs);
    tables["maxp"] = maxp_table(glyphs, spec.cff);
    if (spec.cff) {
        tables["head"] = head_table(0);
        tables["CFF "] = cff_table(glyphs, spec, &lay);
        Bytes font = sfnt(0x4F54544F /* OTTO */, tables);
        // cff_table gave offsets relative to its own table, so the table's place in the finished
        // file is added here. cff_fdselect stays 0 without cid.
        const uint32_t at = font_table(font, "CFF ").off;
        lay.cff_top_dict += at;
        lay.cff_charstrings += at;
        lay.cff_private += at;
        if (spec.cid)
            lay.cff_fdselect += at;
        return font;
    }
    tables["head"] = head_table(1);
    Bytes glyf, loca;
    // loca holds glyphs + 1 offsets, and a glyph runs from its own entry to the next. Two equal
    // entries make .notdef empty; from then on each glyph appends only its end.
    u32(loca, 0);  // .notdef: empty
    u32(loca, 0);
    for (size_t i = 0; i < spec.code_points.size(); i++) {
        append(glyf, spec.outline_points == 4 ? square_glyph()
                     : spec.outline_zigzag ? zigzag_glyph(spec.outline_points, 8000)
                                           : point_glyph(spec.outline_points));
        u32(loca, (uint32_t)glyf.size());
    }
    for (uint32_t g = first_composite; composite && g < glyphs; g++) {
        // Only the first composite uses composite_first_part; each later one draws the glyph just
        // before it, which builds the nesting.
        append(glyf, composite_glyph(g == first_composite ? spec.composite_first_part : g - 1, spec.composite_parts,
                                     spec.outline_zigzag ? 8020 : 500));
        u32(loca, (uint32_t)glyf.size());
    }
    tables["glyf"] = glyf;
    tables["loca"] = loca;
    return sfnt(0x00010000, tables);
}

// The longer form is 28 and a signed 16-bit value, so 108 becomes 28 0 108 and v must lie between
// -32768 and 32767.
void charstring_number(std::vector<uint8_t>& program, int32_t v)
{
    if (v >= -107 && v <= 107) {
        program.push_back((uint8_t)(v + 139));
    } else {
        program.push_back(28);
        program.push_back((uint8_t)((uint32_t)v >> 8));
        program.push_back((uint8_t)v);
    }
}

// A call adds the bias back to find the subroutine. Number 0 of 10 is named by -107, which fits
// one byte, and number 1500 of 2000 by 369.
int32_t subroutine_operand(uint32_t n, uint32_t count)
{
    return (int32_t)n - (count >= 33900 ? 32768 : count >= 1240 ? 1131 : 107);
}

namespace {

// The fonts that stop or hold the builder draw their glyphs for a letter, a
// kana and a check mark: one code point in each of the launcher's text,
// Japanese and symbol ranges.
const std::vector<uint32_t> kEveryRole = {'A', 0x2713, 0x3042};

// Local subroutines 0 .. depth - 1, each calling the next `calls` times
// and the last one `leaf`; each glyph moves and calls the first.
FontSpec subroutine_chain(uint32_t depth, uint32_t calls, const Bytes& leaf)
{
    FontSpec spec;
    spec.cff = true;
    spec.code_points = kEveryRole;
    // The default subroutine has to go, or it would take index 0 and shift the ones the operands
    // name.
    spec.local_subrs.clear();
    // The work multiplies at each level: with depth 3 and 4 calls, one glyph runs the leaf 4 * 4 =
    // 16 times.
    for (uint32_t k = 0; k + 1 < depth; k++) {
        Bytes body;
        for (uint32_t i = 0; i < calls; i++) {
            charstring_number(body, subroutine_operand(k + 1, depth));
            body.push_back(10);  // callsubr
        }
        body.push_back(11);  // return
        spec.local_subrs.push_back(body);
    }
    Bytes last = leaf;
    last.push_back(11);
    spec.local_subrs.push_back(last);
    Bytes glyph{139, 139, 21};  // 0 0 rmoveto
    charstring_number(glyph, subroutine_operand(0, depth));
    glyph.push_back(10);
    glyph.push_back(14);  // endchar
    spec.charstrings.assign(spec.code_points.size(), glyph);
    return spec;
}

} // namespace

std::vector<uint8_t> build_font_hint_mask_past_the_end()
{
    FontSpec spec;
    spec.cff = true;
    spec.code_points = kEveryRole;
    // 0 10 0 10 hstem (two stems) hintmask, with no mask byte after it.
    spec.charstrings.assign(spec.code_points.size(), Bytes{139, 149, 139, 149, 1, 19});
    return build_font(spec);
}

// The empty leaf leaves only a return at the deepest level, so the calls cost time and draw
// nothing.
std::vector<uint8_t> build_font_nested_subroutines(uint32_t calls)
{
    return build_font(subroutine_chain(10, calls, {}));
}

// rlineto takes several pairs at once, so the leaf's one operator draws two lines: depth 3 and 4
// calls give 32.
std::vector<uint8_t> build_font_subroutine_lines(uint32_t depth, uint32_t calls)
{
    // 0 10 0 -10 rlineto: up and back down.
    return build_font(subroutine_chain(depth, calls, {139, 149, 139, 129, 5}));
}

std::vector<uint8_t> build_font_one_glyph_everywhere(uint32_t points, int parts, const std::vector<uint32_t>& ranges)
{
    FontSpec spec;
    spec.outline_points = points;
    spec.outline_zigzag = true;
    spec.code_points = {0xE000};
    spec.composite_code_point = 0xE001;
    spec.composite_parts = parts;
    // Both ends of a pair are included, and an odd last value is ignored. The zigzag is glyph 1,
    // so its composite is glyph 2.
    for (size_t i = 0; i + 1 < ranges.size(); i += 2)
        for (uint32_t cp = ranges[i]; cp <= ranges[i + 1]; cp++)
            spec.extra_map.emplace_back(cp, 2);  // the composite
    return build_font(spec);
}

std::vector<uint8_t> build_font_composites_of_empty_parts(int parts, int depth)
{
    FontSpec spec;
    // Without simple glyphs the composites are numbered 1 to depth. The first part must then be 0,
    // since the default of 1 would make glyph 1 a part of itself.
    spec.code_points.clear();
    spec.composite_code_point = 0xE000;
    spec.composite_depth = depth;
    spec.composite_parts = parts;
    spec.composite_first_part = 0;
    for (uint32_t cp : kEveryRole)
        spec.extra_map.emplace_back(cp, (uint32_t)depth);  // the outermost composite
    return build_font(spec);
}

std::vector<uint8_t> build_font_cid_private_dict_scanned(uint32_t padding, const std::vector<uint32_t>& ranges)
{
    FontSpec spec;
    spec.cff = spec.cid = true;
    spec.code_points = {0xE000};
    spec.private_padding = padding;
    // 0 0 rmoveto, a call of local subroutine 0 (which returns), endchar.
    Bytes program{139, 139, 21};
    // With a count of 1 the operand is 0 - 107 = -107, the single byte 32.
    charstring_number(program, subroutine_operand(0, 1));
    program.push_back(10);
    program.push_back(14);
    spec.charstrings = {program};
    for (size_t i = 0; i + 1 < ranges.size(); i += 2)
        for (uint32_t cp = ranges[i]; cp <= ranges[i + 1]; cp++)
            spec.extra_map.emplace_back(cp, 1);
    return build_font(spec);
}

std::vector<uint8_t> build_font_outline_above_its_box()
{
    FontSpec spec;
    spec.code_points = kEveryRole;
    Bytes font = build_font(spec);
    // loca entries are 32-bit here, so glyph g's offset is read from loca + 4 * g. The loop starts
    // at 1 because .notdef is empty and has no header to patch.
    const uint32_t loca = font_table(font, "loca").off, glyf = font_table(font, "glyf").off;
    for (uint32_t g = 1; g <= spec.code_points.size(); g++) {
        const uint32_t at = glyf + ((uint32_t)font[loca + 4 * g] << 24 | (uint32_t)font[loca + 4 * g + 1] << 16 |
                                    (uint32_t)font[loca + 4 * g + 2] << 8 | font[loca + 4 * g + 3]);
        put_u16be(font, at + 4, (uint32_t)-10 & 0xFFFF);  // box from y -10
        put_u16be(font, at + 8, 0);                        // to 0
        // The later y steps are relative, so changing the first from 0 to 100 lifts the whole
        // square to y 100 to 600.
        put_u16be(font, at + 26, 100);                     // the first point's y: the square from 100 up
    }
    return font;
}

std::vector<uint8_t> build_font_collection(const std::vector<std::vector<uint8_t>>& faces)
{
    Bytes out;
    u32(out, 0x74746366);  // "ttcf"
    u32(out, 0x00010000);
    u32(out, (uint32_t)faces.size());
    // The first face starts after the 12-byte header and one four-byte offset for each face: at 20
    // for two faces.
    uint32_t at = 12 + 4 * (uint32_t)faces.size();
    std::vector<uint32_t> starts;
    for (const Bytes& f : faces) {
        starts.push_back(at);
        at += (uint32_t)f.size();
    }
    for (uint32_t s : starts)
        u32(out, s);
    for (size_t i = 0; i < faces.size(); i++) {
        // Table offsets count from the start of the file, not of the face, so each one is raised
        // by the face's start. The work is done on a copy, which leaves the caller's fonts
        // unchanged.
        Bytes face = faces[i];
        for (const FontTable& t : font_tables(face))
            put_u32be(face, t.record + 8, t.off + starts[i]);
        append(out, face);
    }
    return out;
}

std::vector<FontTable> font_tables(const std::vector<uint8_t>& font, uint32_t face_start)
{
    std::vector<FontTable> out;
    auto rd16 = [&](uint64_t o) { return (uint32_t)font[o] << 8 | font[o + 1]; };
    auto rd32 = [&](uint64_t o) { return rd16(o) << 16 | rd16(o + 2); };
    // Too few bytes for a header give an empty list, and the loop stops before a record that does
    // not fit whole. The table offsets and lengths themselves are returned unchecked.
    if (font.size() < (uint64_t)face_start + 12)
        return out;
    const uint32_t n = rd16(face_start + 4);
    for (uint32_t i = 0; i < n && (uint64_t)face_start + 12 + 16 * (i + 1) <= font.size(); i++) {
        const uint64_t rec = face_start + 12 + 16 * (uint64_t)i;
        FontTable t;
        t.tag.assign((const char*)&font[rec], 4);
        t.off = rd32(rec + 8);
        t.len = rd32(rec + 12);
        t.record = rec;
        out.push_back(t);
    }
    return out;
}

// In a font from build_font the directory comes first, so a table that is present never has offset
// 0.
FontTable font_table(const std::vector<uint8_t>& font, const char* tag, uint32_t face_start)
{
    for (const FontTable& t : font_tables(font, face_start))
        if (t.tag == tag)
            return t;
    return FontTable{};
}

} // namespace kvtest
