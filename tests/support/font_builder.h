// Small TrueType and OpenType (CFF) fonts built byte by byte, for the font
// checks' tests and fuzz seeds: a few square glyphs mapped from chosen code
// points, in the layouts stb_truetype reads, so a test can damage one
// structure at a time.
#ifndef KESTROVAN_TESTS_SUPPORT_FONT_BUILDER_H
#define KESTROVAN_TESTS_SUPPORT_FONT_BUILDER_H

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

struct FontSpec {
    // CFF outlines ("OTTO") instead of glyf and loca.
    bool cff = false;
    // With cff: a CID-keyed font (FDArray, FDSelect format 3).
    bool cid = false;
    // The character map's format: 4 (segments) or 12 (groups).
    int cmap_format = 4;
    // Mapped in order to glyphs 1, 2, ...; glyph 0 is the empty .notdef.
    std::vector<uint32_t> code_points = {'A', 'B', 'C'};
    // TrueType: composite glyphs after those, each of the one before (the
    // first of glyph 1), the last mapped from composite_code_point.
    uint32_t composite_code_point = 0;
    int composite_depth = 1;
    // Parts in each composite glyph, all of the glyph before it.
    int composite_parts = 1;
    // TrueType: with other than 4, each simple glyph is one contour of this
    // many points on the curve, all at one place, instead of a square.
    uint32_t outline_points = 4;
};

// Where a built font keeps what tests damage (offsets into the file).
struct FontLayout {
    uint32_t glyphs = 0;         // glyph count, .notdef included
    uint32_t cff_top_dict = 0;   // the Top DICT's bytes
    uint32_t cff_charstrings = 0;  // the CharStrings INDEX
    uint32_t cff_private = 0;    // the Private DICT
    uint32_t cff_fdselect = 0;   // the FDSelect (CID)
};

std::vector<uint8_t> build_font(const FontSpec& spec, FontLayout* layout = nullptr);
// A collection ("ttcf") of the given fonts, one face each, in order.
std::vector<uint8_t> build_font_collection(const std::vector<std::vector<uint8_t>>& faces);

// One record of a font's table directory.
struct FontTable {
    std::string tag;
    uint32_t off = 0, len = 0;
    uint64_t record = 0;  // where the record itself lies in the file
};
// The table directory of the face whose header lies at face_start.
std::vector<FontTable> font_tables(const std::vector<uint8_t>& font, uint32_t face_start = 0);
// The table with this tag (all zero when absent).
FontTable font_table(const std::vector<uint8_t>& font, const char* tag, uint32_t face_start = 0);

void put_u16be(std::vector<uint8_t>& v, uint64_t at, uint32_t x);
void put_u32be(std::vector<uint8_t>& v, uint64_t at, uint32_t x);

} // namespace kvtest

#endif
