// The launcher's font files: the check of a font's structures before Dear
// ImGui's builder (stb_truetype) reads them, on fonts built here byte by
// byte (each damaged in one place) and on the system's real fonts, and the
// bounded read of a font file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <imgui.h>

#include "case_names.h"
#include "font_builder.h"
#include "launcher/launcher_font_file.h"
#include "launcher_test_util.h"
#include "test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kLato[] = "/usr/share/fonts/truetype/lato/Lato-Regular.ttf";
const char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char kNotoCjk[] = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

Bytes read_all(const char* path)
{
    const std::string s = kvtest::read_file(path);
    return Bytes(s.begin(), s.end());
}

std::string check(const Bytes& font, int32_t face = 0)
{
    const char* why = nullptr;
    const int32_t ok = launcher_font_check(font.data(), font.size(), face, &why);
    if (ok)
        return "";
    return why ? why : "refused without a reason";
}

kvtest::FontSpec tt() { return kvtest::FontSpec{}; }
kvtest::FontSpec tt12()
{
    kvtest::FontSpec s;
    s.cmap_format = 12;
    return s;
}
kvtest::FontSpec tt_composite(int depth = 1)
{
    kvtest::FontSpec s;
    s.composite_code_point = 'Z';
    s.composite_depth = depth;
    return s;
}
// Simple glyphs of `points` points each, and composites over them.
kvtest::FontSpec tt_points(uint32_t points, int parts = 0, int depth = 1)
{
    kvtest::FontSpec s;
    s.outline_points = points;
    if (parts > 0) {
        s.composite_code_point = 'Z';
        s.composite_parts = parts;
        s.composite_depth = depth;
    }
    return s;
}
kvtest::FontSpec tt_many_glyphs(uint32_t count, uint32_t points)
{
    kvtest::FontSpec s;
    s.outline_points = points;
    s.code_points.clear();
    for (uint32_t i = 0; i < count; i++)
        s.code_points.push_back(0x4E00 + i);
    return s;
}
kvtest::FontSpec cff()
{
    kvtest::FontSpec s;
    s.cff = true;
    return s;
}
kvtest::FontSpec cid()
{
    kvtest::FontSpec s;
    s.cff = s.cid = true;
    return s;
}

// ---- fonts that are accepted -------------------------------------------------------

struct GoodFont {
    const char* name;
    kvtest::FontSpec spec;
    std::vector<uint32_t> drawn;  // code points ImGui then has glyphs for
};

void PrintTo(const GoodFont& c, std::ostream* os) { *os << c.name; }

class FontAccepted : public ::testing::TestWithParam<GoodFont> {};

// Each kind of font the fixtures build passes the check, and ImGui's
// builder makes its glyphs from the same bytes: the damaged copies below
// differ from a font the builder reads in one place each.
TEST_P(FontAccepted, PassesTheCheckAndBuildsInImGui)
{
    const GoodFont& c = GetParam();
    const Bytes font = kvtest::build_font(c.spec);
    ASSERT_EQ(check(font), "");
    ImGui::CreateContext();
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    static const ImWchar kAscii[] = {0x20, 0x7E, 0};
    ImFont* f = atlas->AddFontFromMemoryTTF((void*)font.data(), (int)font.size(), 18.0f, &cfg, kAscii);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(atlas->Build());
    for (uint32_t cp : c.drawn)
        EXPECT_NE(f->FindGlyphNoFallback((ImWchar)cp), nullptr) << std::hex << cp;
    ImGui::DestroyContext();
}

INSTANTIATE_TEST_SUITE_P(Fonts, FontAccepted,
                         ::testing::Values(GoodFont{"truetype_segment_map", tt(), {'A', 'B', 'C'}},
                                           GoodFont{"truetype_group_map", tt12(), {'A', 'B', 'C'}},
                                           GoodFont{"truetype_composite", tt_composite(), {'A', 'Z'}},
                                           GoodFont{"truetype_composites_fifteen_deep", tt_composite(15), {'Z'}},
                                           // The most a simple outline holds, and a composite of two.
                                           GoodFont{"truetype_largest_outlines", tt_points(65535, 2), {'A', 'Z'}},
                                           GoodFont{"cff", cff(), {'A', 'B', 'C'}},
                                           GoodFont{"cff_cid_keyed", cid(), {'A', 'B', 'C'}}),
                         kvtest::CaseName());

// The fonts the launcher names on this system pass, every face of the CJK
// collection included.
TEST(FontCheck, TheSystemsFontsPass)
{
    EXPECT_EQ(check(read_all(kLato)), "");
    EXPECT_EQ(check(read_all(kDejaVu)), "");
    const Bytes cjk = read_all(kNotoCjk);
    ASSERT_GT(cjk.size(), 1000000u);
    for (int32_t face = 0; face < 10; face++)
        EXPECT_EQ(check(cjk, face), "") << "face " << face;
    EXPECT_NE(check(cjk, 10), "") << "the collection has ten faces";
}

TEST(FontCheck, CollectionsOfferTheirFacesOnly)
{
    const Bytes ttc = kvtest::build_font_collection({kvtest::build_font(tt()), kvtest::build_font(cff())});
    EXPECT_EQ(check(ttc, 0), "");
    EXPECT_EQ(check(ttc, 1), "");
    EXPECT_NE(check(ttc, 2).find("face"), std::string::npos);
    EXPECT_NE(check(ttc, -1).find("face"), std::string::npos);
    EXPECT_NE(check(kvtest::build_font(tt()), 1).find("face"), std::string::npos) << "a plain font has face 0 only";
    Bytes past = ttc;
    kvtest::put_u32be(past, 16, (uint32_t)past.size() - 4);
    EXPECT_NE(check(past, 1).find("directory"), std::string::npos);
}

// ---- fonts that are refused ------------------------------------------------------------

struct BadFont {
    const char* name;
    kvtest::FontSpec spec;
    std::function<void(Bytes&, const kvtest::FontLayout&)> damage;
    const char* why;  // a part of the reason given
};

void PrintTo(const BadFont& c, std::ostream* os) { *os << c.name; }

uint32_t at(const Bytes& f, const char* tag) { return kvtest::font_table(f, tag).off; }
uint64_t record(const Bytes& f, const char* tag) { return kvtest::font_table(f, tag).record; }
// The format-4 subtable the builder writes right after one encoding record.
uint32_t segments(const Bytes& f) { return at(f, "cmap") + 12; }
// Glyph g of a TrueType font built with long locations.
uint32_t glyph(const Bytes& f, uint32_t g)
{
    const uint32_t loca = at(f, "loca") + 4 * g;
    return at(f, "glyf") + ((uint32_t)f[loca] << 24 | (uint32_t)f[loca + 1] << 16 | (uint32_t)f[loca + 2] << 8 |
                            f[loca + 3]);
}

class FontRefused : public ::testing::TestWithParam<BadFont> {};

TEST_P(FontRefused, WithItsReason)
{
    const BadFont& c = GetParam();
    kvtest::FontLayout layout;
    Bytes font = kvtest::build_font(c.spec, &layout);
    c.damage(font, layout);
    const std::string why = check(font);
    ASSERT_NE(why, "") << "accepted";
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
}

using L = const kvtest::FontLayout&;

INSTANTIATE_TEST_SUITE_P(
    Fonts, FontRefused,
    ::testing::Values(
        BadFont{"empty", tt(), [](Bytes& f, L) { f.clear(); }, "too short"},
        BadFont{"garbage", tt(),
                [](Bytes& f, L) {
                    uint32_t x = 12345;
                    for (uint8_t& b : f) {
                        x = x * 1103515245u + 12345u;
                        b = (uint8_t)(x >> 24);
                    }
                },
                "not a TrueType"},
        BadFont{"cut_in_the_directory", tt(), [](Bytes& f, L) { f.resize(40); }, "directory"},
        BadFont{"cut_in_the_last_table", tt(), [](Bytes& f, L) { f.resize(f.size() - 6); }, "past the end"},
        BadFont{"table_record_past_the_end", tt(),
                [](Bytes& f, L) { kvtest::put_u32be(f, record(f, "glyf") + 12, 0x7FFFFFF0u); }, "past the end"},
        BadFont{"without_hmtx", tt(), [](Bytes& f, L) { f[record(f, "hmtx") + 3] = 'q'; }, "lacks"},
        BadFont{"glyf_without_loca", tt(), [](Bytes& f, L) { f[record(f, "loca") + 3] = 'q'; }, "lacks"},
        BadFont{"otf_without_cff", cff(), [](Bytes& f, L) { f[record(f, "CFF ") + 3] = 'q'; }, "lacks"},
        BadFont{"zero_units_per_em", tt(), [](Bytes& f, L) { kvtest::put_u16be(f, at(f, "head") + 18, 0); }, "head"},
        BadFont{"location_format_two", tt(), [](Bytes& f, L) { kvtest::put_u16be(f, at(f, "head") + 50, 2); }, "head"},
        BadFont{"no_glyphs", tt(), [](Bytes& f, L) { kvtest::put_u16be(f, at(f, "maxp") + 4, 0); }, "metrics"},
        BadFont{"no_line_height", tt(), [](Bytes& f, L) { kvtest::put_u16be(f, at(f, "hhea") + 6, 800); },
                "metrics"},
        BadFont{"hmtx_shorter_than_its_glyphs", tt(),
                [](Bytes& f, L) { kvtest::put_u32be(f, record(f, "hmtx") + 12, 4); }, "metrics"},
        BadFont{"map_format_two", tt(), [](Bytes& f, L) { kvtest::put_u16be(f, segments(f), 2); }, "format"},
        BadFont{"map_for_mac_roman_only", tt(), [](Bytes& f, L) { kvtest::put_u16be(f, at(f, "cmap") + 4, 1); },
                "no Unicode"},
        BadFont{"map_subtable_past_the_end", tt(),
                [](Bytes& f, L) { kvtest::put_u32be(f, at(f, "cmap") + 8, 0x00FFFFF0u); }, "character map"},
        BadFont{"map_search_past_the_end", tt(),
                [](Bytes& f, L) { kvtest::put_u16be(f, segments(f) + 12, 0xFFFE); }, "character map"},
        BadFont{"map_to_a_glyph_past_the_count", tt(),
                [](Bytes& f, L) { kvtest::put_u16be(f, segments(f) + 14 + 4 * 2 + 2 + 4 * 2, 300); },
                "character map"},
        BadFont{"map_groups_past_the_end", tt12(),
                [](Bytes& f, L) { kvtest::put_u32be(f, segments(f) + 12, 0x7FFFFFFFu); }, "character map"},
        BadFont{"glyph_location_past_glyf", tt(),
                [](Bytes& f, L l) { kvtest::put_u32be(f, at(f, "loca") + 4 * l.glyphs, 0x10000); }, "location"},
        BadFont{"glyph_shorter_than_its_header", tt(),
                [](Bytes& f, L) { kvtest::put_u32be(f, at(f, "loca") + 8, 4); }, "outline"},
        BadFont{"contour_points_past_the_glyph", tt(), [](Bytes& f, L) { kvtest::put_u16be(f, glyph(f, 1) + 10, 200); },
                "outline"},
        BadFont{"instructions_past_the_glyph", tt(),
                [](Bytes& f, L) { kvtest::put_u16be(f, glyph(f, 1) + 12, 1000); }, "outline"},
        BadFont{"contour_of_one_point_off_the_curve", tt(),
                [](Bytes& f, L) {
                    kvtest::put_u16be(f, glyph(f, 1) + 10, 0);  // one point
                    f[glyph(f, 1) + 14] = 0x00;                  // off the curve
                },
                "outline"},
        BadFont{"composite_placed_by_point_numbers", tt_composite(),
                [](Bytes& f, L l) { kvtest::put_u16be(f, glyph(f, l.glyphs - 1) + 10, 0x0001); }, "outline"},
        BadFont{"composite_of_itself", tt_composite(),
                [](Bytes& f, L l) { kvtest::put_u16be(f, glyph(f, l.glyphs - 1) + 12, l.glyphs - 1); }, "nest"},
        BadFont{"composites_sixteen_deep", tt_composite(16), [](Bytes&, L) {}, "nest"},
        // What the builder's work grows with: rounds of its segment search
        // for each code point, points copied into each composite and over
        // the face, the bitmap each glyph's box asks for.
        BadFont{"map_search_of_more_rounds_than_a_map_needs", tt(),
                [](Bytes& f, L) { kvtest::put_u16be(f, segments(f) + 10, 0xFFFF); }, "character map"},
        BadFont{"composite_of_three_largest_outlines", tt_points(65535, 3), [](Bytes&, L) {}, "more points"},
        BadFont{"composites_fanning_out", tt_points(4, 40, 4), [](Bytes&, L) {}, "more points"},
        BadFont{"face_of_many_large_outlines", tt_many_glyphs(300, 65535), [](Bytes&, L) {}, "more points"},
        // The builder keeps each moved point in 16 bits.
        BadFont{"composite_placing_its_part_past_the_coordinates", tt_composite(),
                [](Bytes& f, L l) { kvtest::put_u16be(f, glyph(f, l.glyphs - 1) + 14, 32700); },
                "outside the coordinates"},
        BadFont{"glyph_box_upside_down", tt(), [](Bytes& f, L) { kvtest::put_u16be(f, glyph(f, 1) + 2, 600); },
                "box"},
        BadFont{"glyph_box_hundreds_of_lines_wide", tt(),
                [](Bytes& f, L) {
                    kvtest::put_u16be(f, at(f, "hhea") + 4, 100);
                    kvtest::put_u16be(f, at(f, "hhea") + 6, 0);
                    kvtest::put_u16be(f, glyph(f, 1) + 6, 32000);
                },
                "box"},
        BadFont{"cff_offset_size_five", cff(), [](Bytes& f, L l) { f[l.cff_charstrings + 2] = 5; }, "CFF"},
        BadFont{"cff_fewer_charstrings_than_glyphs", cff(),
                [](Bytes& f, L l) { kvtest::put_u16be(f, l.cff_charstrings, l.glyphs - 1); }, "CFF"},
        BadFont{"cff_dict_with_a_reserved_byte", cff(), [](Bytes& f, L l) { f[l.cff_top_dict] = 31; }, "CFF"},
        BadFont{"cff_charstrings_at_a_real_number", cff(),
                [](Bytes& f, L l) {
                    f[l.cff_top_dict + 11] = 30;
                    f[l.cff_top_dict + 12] = 0x1F;
                    f[l.cff_top_dict + 13] = f[l.cff_top_dict + 14] = f[l.cff_top_dict + 15] = 139;
                },
                "CFF"},
        BadFont{"cff_private_dict_past_the_table", cff(),
                [](Bytes& f, L l) { kvtest::put_u32be(f, l.cff_top_dict + 6, 0x00FFFFFFu); }, "CFF"},
        BadFont{"cff_subroutines_past_the_table", cff(),
                [](Bytes& f, L l) { kvtest::put_u32be(f, l.cff_private + 3, 0x00FFFFFFu); }, "CFF"},
        BadFont{"cid_fdselect_short_of_the_glyphs", cid(),
                [](Bytes& f, L l) { kvtest::put_u16be(f, l.cff_fdselect + 6, l.glyphs - 1); }, "CFF"},
        BadFont{"cid_font_dict_out_of_range", cid(), [](Bytes& f, L l) { f[l.cff_fdselect + 5] = 1; }, "CFF"}),
    kvtest::CaseName());

// A real font cut anywhere in its tables is refused.
TEST(FontCheck, TheSystemsLatoCutShortIsRefused)
{
    const Bytes lato = read_all(kLato);
    for (const size_t keep : {lato.size() / 4, lato.size() / 2, lato.size() - 1}) {
        const Bytes cut(lato.begin(), lato.begin() + (long)keep);
        EXPECT_NE(check(cut), "") << keep;
    }
}

// ---- reading a font file ---------------------------------------------------------------

struct ReadCase {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* why;  // null: no file, nothing to say
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class FontRead : public ::testing::TestWithParam<ReadCase> {};

constexpr uint64_t kBound = 1u << 20;

TEST_P(FontRead, RefusesWhatIsNoFontFile)
{
    const ReadCase& c = GetParam();
    kvlaunch::TempDir dir("fontread");
    const std::string path = dir.path("face.ttf");
    c.make(path);
    uint64_t size = 7;
    const char* why = nullptr;
    uint8_t* data = launcher_font_read(path.c_str(), kBound, 0, &size, &why);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    if (c.why)
        EXPECT_NE(std::string(why ? why : "").find(c.why), std::string::npos) << (why ? why : "(none)");
    else
        EXPECT_EQ(why, nullptr) << why;
    std::free(data);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FontRead,
    ::testing::Values(
        ReadCase{"missing", [](const std::string&) {}, nullptr},
        ReadCase{"empty", [](const std::string& p) { kvlaunch::write_bytes(p, {}); }, "empty"},
        ReadCase{"a_folder", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, "folder"},
        ReadCase{"a_fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); }, "not a regular file"},
        ReadCase{"larger_than_the_bound",
                 [](const std::string& p) {
                     kvlaunch::write_bytes(p, kvtest::build_font(tt()));
                     ASSERT_EQ(::truncate(p.c_str(), (off_t)kBound + 1), 0);
                 },
                 "too large"},
        ReadCase{"cut_short",
                 [](const std::string& p) {
                     Bytes f = kvtest::build_font(tt());
                     f.resize(f.size() / 2);
                     kvlaunch::write_bytes(p, f);
                 },
                 "past the end"}),
    kvtest::CaseName());

TEST(FontRead, HandsBackAWholeGoodFont)
{
    kvlaunch::TempDir dir("fontread");
    const std::string path = dir.path("face.otf");
    const Bytes font = kvtest::build_font(cff());
    kvlaunch::write_bytes(path, font);
    uint64_t size = 0;
    const char* why = nullptr;
    uint8_t* data = launcher_font_read(path.c_str(), font.size(), 0, &size, &why);
    ASSERT_NE(data, nullptr) << why;
    EXPECT_EQ(Bytes(data, data + size), font);
    EXPECT_EQ(why, nullptr);
    std::free(data);
    // One byte over the bound is refused.
    EXPECT_EQ(launcher_font_read(path.c_str(), font.size() - 1, 0, &size, &why), nullptr);
}

} // namespace
