// The launcher's font files: the check of a font before Dear ImGui's
// builder (stb_truetype) reads it (its structures, the programs of its CFF
// glyphs, the builder's work for the code points asked of it), on fonts
// built here byte by byte (each damaged in one place, or made to stop or
// hold the builder) and on the system's real fonts, and the bounded read of
// a font file.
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

// Every code point ImGui can ask for (its code points are 16-bit).
const ImWchar kWholePlane[] = {0x0001, 0xFFFF, 0};
// The launcher's text ranges, at its size and oversampling.
const ImWchar kTextRanges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0};
constexpr float kPixels = 18.0f;

std::string check(const Bytes& font, int32_t face = 0, const ImWchar* ranges = kWholePlane, uint64_t* work = nullptr)
{
    const char* why = nullptr;
    const LauncherFontUse use{ranges, kPixels, 2, 2};
    const int32_t ok = launcher_font_check(font.data(), font.size(), face, &use, work, &why);
    if (ok)
        return "";
    return why ? why : "refused without a reason";
}

// The code points of ImGui ranges, as a flat list of pairs.
std::vector<uint32_t> pairs(const ImWchar* ranges)
{
    std::vector<uint32_t> out;
    for (const ImWchar* r = ranges; r[0] && r[1]; r += 2) {
        out.push_back(r[0]);
        out.push_back(r[1]);
    }
    return out;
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
// CFF glyphs 'A', 'B', 'C' drawn by these programs.
kvtest::FontSpec cff_programs(std::vector<Bytes> programs, std::vector<Bytes> local = {{11}},
                              std::vector<Bytes> global = {}, bool is_cid = false)
{
    kvtest::FontSpec s;
    s.cff = true;
    s.cid = is_cid;
    s.charstrings = std::move(programs);
    s.local_subrs = std::move(local);
    s.global_subrs = std::move(global);
    return s;
}
// A program's bytes: numbers pushed, then operators (negative: two-byte
// operators 12 n as -n).
Bytes program(std::initializer_list<int32_t> numbers_then_ops, std::initializer_list<int32_t> ops = {})
{
    Bytes p;
    for (int32_t v : numbers_then_ops)
        kvtest::charstring_number(p, v);
    for (int32_t op : ops) {
        if (op < 0) {
            p.push_back(12);
            p.push_back((uint8_t)-op);
        } else {
            p.push_back((uint8_t)op);
        }
    }
    return p;
}
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// 0 0 rmoveto 500 0 rlineto 0 500 rlineto -500 0 rlineto: a square's
// sides, and endchar.
const Bytes kSquareSides = program({0, 0}, {21}) + program({500, 0}, {5}) + program({0, 500}, {5}) +
                           program({-500, 0}, {5});
const Bytes kEnd{14};

// ---- fonts that are accepted -------------------------------------------------------

struct GoodFont {
    const char* name;
    kvtest::FontSpec spec;
    std::vector<uint32_t> drawn;  // code points ImGui then has glyphs for
    std::vector<ImWchar> ranges = {0x20, 0x7E, 0};  // what the check and the build ask for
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
    ASSERT_EQ(check(font, 0, c.ranges.data()), "");
    ImGui::CreateContext();
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ImFont* f = atlas->AddFontFromMemoryTTF((void*)font.data(), (int)font.size(), kPixels, &cfg, c.ranges.data());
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
                                           // The most a simple outline holds, and a composite of two,
                                           // drawn for one code point.
                                           GoodFont{"truetype_largest_outlines", tt_points(65535, 2), {'Z'},
                                                    {'Z', 'Z', 0}},
                                           GoodFont{"cff", cff(), {'A', 'B', 'C'}},
                                           GoodFont{"cff_cid_keyed", cid(), {'A', 'B', 'C'}},
                                           // Stems and a hint mask (four stems: one mask byte), flex,
                                           // and curves of every form.
                                           GoodFont{"cff_hints_and_curves",
                                                    cff_programs({program({0, 10, 20, 10, 0, 10, 20, 10}, {18}) +
                                                                      Bytes{19, 0xF0} + kSquareSides + kEnd,
                                                                  program({0, 0}, {21}) +
                                                                      program({100, 50, 100, 0, 100, -50}, {8}) +
                                                                      program({50, 50, 50, 50}, {30}) +
                                                                      program({50, 50, 50, 50}, {31}) +
                                                                      program({10, 50, 50, 50, 50}, {26}) +
                                                                      program({10, 50, 50, 50, 50}, {27}) + kEnd,
                                                                  program({0, 0}, {21}) +
                                                                      program({50, 20, 50, 0, 50, -20, 50, 20, 50,
                                                                               0, 50, -20, 50},
                                                                              {-35}) +
                                                                      program({50, 0, 50, 0, 50, 0, 50}, {-34}) +
                                                                      kEnd}),
                                                    {'A', 'B', 'C'}},
                                           // Sides drawn by local and global subroutines (a square
                                           // for 'A', its sides from a subroutine that calls
                                           // another), in plain and CID-keyed fonts.
                                           GoodFont{"cff_subroutines",
                                                    cff_programs({program({0, 0}, {21}) +
                                                                      program({kvtest::subroutine_operand(0, 2)}, {10}) +
                                                                      program({kvtest::subroutine_operand(0, 1)}, {29}) +
                                                                      kEnd},
                                                                 {program({500, 0}, {5}) +
                                                                      program({kvtest::subroutine_operand(1, 2)}, {10, 11}),
                                                                  program({0, 500}, {5, 11})},
                                                                 {program({-500, 0}, {5, 11})}),
                                                    {'A', 'B', 'C'}},
                                           GoodFont{"cff_cid_keyed_subroutines",
                                                    cff_programs({program({0, 0}, {21}) +
                                                                      program({kvtest::subroutine_operand(0, 1)}, {10}) +
                                                                      kEnd},
                                                                 {program({500, 0, 0, 500, -500, 0}, {5, 11})}, {},
                                                                 true),
                                                    {'A', 'B', 'C'}}),
                         kvtest::CaseName());

// The fonts the launcher names on this system pass for every code point
// they can be asked for; every face of the CJK collection (CFF outlines,
// each glyph's program run) for its language's characters as the launcher
// asks for them.
TEST(FontCheck, TheSystemsFontsPass)
{
    EXPECT_EQ(check(read_all(kLato)), "");
    EXPECT_EQ(check(read_all(kDejaVu)), "");
    const Bytes cjk = read_all(kNotoCjk);
    ASSERT_GT(cjk.size(), 1000000u);
    ImGui::CreateContext();
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    const ImWchar* const languages[] = {atlas->GetGlyphRangesJapanese(), atlas->GetGlyphRangesKorean(),
                                        atlas->GetGlyphRangesChineseSimplifiedCommon(),
                                        atlas->GetGlyphRangesChineseFull(), atlas->GetGlyphRangesChineseFull()};
    for (int32_t face = 0; face < 10; face++)
        EXPECT_EQ(check(cjk, face, languages[face % 5]), "") << "face " << face;
    ImGui::DestroyContext();
    EXPECT_NE(check(cjk, 10), "") << "the collection has ten faces";
}

// ---- fonts that stop or hold the builder --------------------------------------------------

struct HostileFont {
    const char* name;
    std::function<Bytes()> build;
    const char* why;   // a part of the reason given
    const char* seed;  // the font fuzz target's seed of it
};

void PrintTo(const HostileFont& c, std::ostream* os) { *os << c.name; }

class FontThatStopsOrHoldsTheBuilder : public ::testing::TestWithParam<HostileFont> {};

// Each is refused for the launcher's text, quickly: the check runs the
// glyph programs itself, within bounds, and counts the builder's work
// before the builder does it.
TEST_P(FontThatStopsOrHoldsTheBuilder, IsRefusedForTheLaunchersText)
{
    const HostileFont& c = GetParam();
    const Bytes font = c.build();
    const std::string why = check(font, 0, kTextRanges);
    ASSERT_NE(why, "") << "accepted";
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
}

// The font fuzz target starts from each of them (a first byte of 0: face 0
// and the text ranges); the committed seed is this fixture's font.
TEST_P(FontThatStopsOrHoldsTheBuilder, IsTheFuzzTargetsSeed)
{
    const HostileFont& c = GetParam();
    Bytes seed{0};
    const Bytes font = c.build();
    seed.insert(seed.end(), font.begin(), font.end());
    const std::string path = std::string(KV_TEST_DATA_DIR) + "/../fuzz/font/corpus/" + c.seed;
    EXPECT_TRUE(read_all(path.c_str()) == seed) << path << " differs from the fixture";
}

INSTANTIATE_TEST_SUITE_P(
    Fonts, FontThatStopsOrHoldsTheBuilder,
    ::testing::Values(
        // The builder skips a hint mask's bytes past the program's end and
        // asserts (SIGABRT).
        HostileFont{"cff_glyph_ending_in_a_hint_mask_after_two_stems", kvtest::build_font_hint_mask_past_the_end,
                    "would stop on", "cff_hint_mask_past_the_end"},
        // 1,800 calls a subroutine, nested ten deep: the builder never ends.
        HostileFont{"cff_subroutines_nested_ten_deep", [] { return kvtest::build_font_nested_subroutines(1800); },
                    "runs longer", "cff_subroutines_nested_ten_deep"},
        // Six calls a subroutine, ten deep, each line drawn up and back:
        // 20 million lines for the builder to hold and flatten.
        HostileFont{"cff_glyph_of_millions_of_lines", [] { return kvtest::build_font_subroutine_lines(10, 6); },
                    "more points", "cff_glyph_of_millions_of_lines"},
        // A glyph of 131,072 points up and down its box for every code point
        // of the text: seconds of the builder's work per code point.
        HostileFont{"one_glyph_of_131072_points_for_every_text_code_point",
                    [] { return kvtest::build_font_one_glyph_everywhere(16384, 8, pairs(kTextRanges)); },
                    "too long", "one_glyph_for_every_text_code_point"},
        // Composites that draw nothing but fan out over empty parts: the
        // builder visits every part at every level, 27 million for the one
        // code point (seconds), or 14 million through fifteen levels of
        // three.
        HostileFont{"composite_of_300_empty_parts_three_levels_deep",
                    [] { return kvtest::build_font_composites_of_empty_parts(300, 3); }, "too long",
                    "composites_of_empty_parts_fanning_out"},
        HostileFont{"composite_of_three_empty_parts_fifteen_levels_deep",
                    [] { return kvtest::build_font_composites_of_empty_parts(3, 15); }, "too long",
                    "composites_of_empty_parts_fifteen_deep"},
        // Each run of a CID-keyed glyph's program that calls a local
        // subroutine scans the glyph's Private DICT for them: 32,768
        // operands five times for every code point of the text (a
        // megabyte of them holds the builder 17 s).
        HostileFont{"cid_glyph_scanning_a_private_dict_of_32768_operands_each_run",
                    [] { return kvtest::build_font_cid_private_dict_scanned(32768, pairs(kTextRanges)); },
                    "too long", "cid_private_dict_scanned_each_run"},
        // The builder starts at the box's top row; with that row at the
        // baseline an edge wholly above it stops the builder (SIGABRT).
        HostileFont{"outline_above_a_box_at_the_baseline", kvtest::build_font_outline_above_its_box, "above its box",
                    "outline_above_its_box"}),
    kvtest::CaseName());

// The builder draws a glyph once per code point mapped to it: the same
// outline is affordable for a few code points and not for every code point
// of the text.
TEST(FontCheck, WorkCountsEveryCodePointMappedToAGlyph)
{
    const Bytes font = kvtest::build_font_one_glyph_everywhere(256, 8, pairs(kTextRanges));
    static const ImWchar kOne[] = {'A', 'A', 0}, kTen[] = {'A', 'J', 0};
    uint64_t one = 0, ten = 0;
    EXPECT_EQ(check(font, 0, kOne, &one), "");
    EXPECT_EQ(check(font, 0, kTen, &ten), "");
    EXPECT_EQ(ten, 10 * one);
    EXPECT_NE(check(font, 0, kTextRanges).find("too long"), std::string::npos);
}

// Each part of a composite costs the builder its visit, whether or not it
// yields points, for every code point mapped to the glyph: a composite of
// 90,300 empty parts is affordable for one letter and not for the kana.
TEST(FontCheck, EveryPartVisitedIsCountedForEveryCodePoint)
{
    kvtest::FontSpec spec;
    spec.code_points.clear();
    spec.composite_code_point = 'A';
    spec.composite_parts = 300;
    spec.composite_depth = 2;
    spec.composite_first_part = 0;
    for (uint32_t cp = 0x3041; cp <= 0x3096; cp++)
        spec.extra_map.emplace_back(cp, 2);
    const Bytes font = kvtest::build_font(spec);
    static const ImWchar kOne[] = {'A', 'A', 0}, kKana[] = {0x3041, 0x3096, 0};
    uint64_t one = 0;
    EXPECT_EQ(check(font, 0, kOne, &one), "");
    EXPECT_GE(one, 300u + 300u * 300u) << "a unit for each part visited at least";
    EXPECT_NE(check(font, 0, kKana).find("too long"), std::string::npos);
}

// A program the builder gives up on (a call of a missing subroutine, an
// empty stack) draws nothing but is no fault: the font passes and builds.
TEST(FontCheck, ProgramsTheBuilderGivesUpOnPass)
{
    const Bytes font = kvtest::build_font(
        cff_programs({program({kvtest::subroutine_operand(5, 1)}, {10}) + kEnd, Bytes{5, 14}, kSquareSides}));
    EXPECT_EQ(check(font, 0, kTextRanges), "");
    ImGui::CreateContext();
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ImFont* f = atlas->AddFontFromMemoryTTF((void*)font.data(), (int)font.size(), kPixels, &cfg, kTextRanges);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(atlas->Build());
    ImGui::DestroyContext();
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
        // The builder subtracts an item's offsets as ints.
        BadFont{"cff_charstring_offset_past_the_data", cff(),
                [](Bytes& f, L l) { kvtest::put_u32be(f, l.cff_charstrings + 3 + 4, 0x80000012u); }, "CFF"},
        BadFont{"cid_font_dict_out_of_range", cid(), [](Bytes& f, L l) { f[l.cff_fdselect + 5] = 1; }, "CFF"},
        // Glyph programs: the builder keeps coordinates in 16 bits and
        // sizes a bitmap from the box a program draws.
        BadFont{"cff_glyph_drawn_past_the_coordinates",
                cff_programs({program({0, 0}, {21}) + program({30000, 0, 30000, 0}, {5}) + kEnd}),
                [](Bytes&, L) {}, "outside the coordinates"},
        BadFont{"cff_glyph_box_hundreds_of_lines_wide",
                cff_programs({program({0, 0}, {21}) + program({20000, 0, 0, 500}, {5}) + kEnd}),
                [](Bytes& f, L) {
                    kvtest::put_u16be(f, at(f, "hhea") + 4, 20);
                    kvtest::put_u16be(f, at(f, "hhea") + 6, 0);
                },
                "box"}),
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
    const LauncherFontUse use{kWholePlane, kPixels, 2, 2};
    uint8_t* data = launcher_font_read(path.c_str(), kBound, 0, &use, &size, &why);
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
    const LauncherFontUse use{kWholePlane, kPixels, 2, 2};
    uint8_t* data = launcher_font_read(path.c_str(), font.size(), 0, &use, &size, &why);
    ASSERT_NE(data, nullptr) << why;
    EXPECT_EQ(Bytes(data, data + size), font);
    EXPECT_EQ(why, nullptr);
    std::free(data);
    // One byte over the bound is refused.
    EXPECT_EQ(launcher_font_read(path.c_str(), font.size() - 1, 0, &use, &size, &why), nullptr);
}

} // namespace
