// Small TrueType and OpenType (CFF) fonts built byte by byte, for the font
// checks' tests and fuzz seeds: a few square glyphs mapped from chosen code
// points, in the layouts stb_truetype reads, so a test can damage one
// structure at a time.
#ifndef KESTROVAN_TESTS_SUPPORT_FONT_BUILDER_H
#define KESTROVAN_TESTS_SUPPORT_FONT_BUILDER_H

#include <cstdint>
#include <string>
#include <utility>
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
    // The glyph the first composite's parts are of (0: the empty .notdef).
    uint32_t composite_first_part = 1;
    // TrueType: with other than 4, each simple glyph is one contour of this
    // many points on the curve, all at one place, instead of a square.
    uint32_t outline_points = 4;
    // With outline_points: the points run up and down the glyph's box
    // instead, so each edge crosses every row of its bitmap.
    bool outline_zigzag = false;
    // More code points, each mapped to the glyph given (by index).
    std::vector<std::pair<uint32_t, uint32_t>> extra_map;
    // CFF: the drawing program of glyph i + 1 (a square where absent or
    // empty), and the local and global subroutines (by default one local
    // subroutine that returns, no global ones).
    std::vector<std::vector<uint8_t>> charstrings;
    std::vector<std::vector<uint8_t>> local_subrs = {{11}};
    std::vector<std::vector<uint8_t>> global_subrs;
    // CFF: operands that fill the Private DICT before its entries, which
    // the builder scans past to find the local subroutines.
    uint32_t private_padding = 0;
};

// CFF drawing-program pieces: a number as the programs push it (from -107
// to 107 in one byte, else in three), and subroutine n of an INDEX of
// `count` as a call names it (less the bias the count implies).
void charstring_number(std::vector<uint8_t>& program, int32_t v);
int32_t subroutine_operand(uint32_t n, uint32_t count);

// The fonts that stopped or held the launcher's font builder (their
// programs or outlines run as stb_truetype runs them). Each but the one
// glyph for `ranges` draws its glyphs for 'A', U+2713 and U+3042: one code
// point in each of the launcher's text, symbol and Japanese ranges.
// - A CFF glyph ending in a hint mask after two stems, whose mask byte the
//   builder skips past the program's end and asserts on.
std::vector<uint8_t> build_font_hint_mask_past_the_end();
// - CFF subroutines nested ten deep, each calling the next `calls` times
//   (the builder runs them all for every box and outline it asks for).
std::vector<uint8_t> build_font_nested_subroutines(uint32_t calls);
// - CFF subroutines nested `depth` deep, each calling the next `calls`
//   times, the deepest drawing a line up and one back down: 2 calls^(depth
//   - 1) lines in one glyph.
std::vector<uint8_t> build_font_subroutine_lines(uint32_t depth, uint32_t calls);
// - A TrueType glyph of `points` points up and down its box (8,000 units
//   tall), drawn by a composite of `parts` of it, mapped from every code
//   point of `ranges` (pairs of first and last).
std::vector<uint8_t> build_font_one_glyph_everywhere(uint32_t points, int parts,
                                                     const std::vector<uint32_t>& ranges);
// - TrueType composites nested `depth` deep, each of `parts` parts of the
//   one below, the lowest of the empty .notdef: parts^depth parts visited
//   for each code point drawn, and nothing drawn.
std::vector<uint8_t> build_font_composites_of_empty_parts(int parts, int depth);
// - A CID-keyed CFF font whose glyph calls a local subroutine behind a
//   Private DICT of `padding` operands, which the builder scans for each
//   run of the program (five a code point), mapped from every code point
//   of `ranges`.
std::vector<uint8_t> build_font_cid_private_dict_scanned(uint32_t padding, const std::vector<uint32_t>& ranges);
// - TrueType squares whose box lies just under the baseline while their
//   outline stands 100 units over it: the builder starts at the box's top
//   row and asserts on an edge wholly above it.
std::vector<uint8_t> build_font_outline_above_its_box();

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
