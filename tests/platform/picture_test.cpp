// Pictures from outside files: only PNG and TGA are decoded, each only
// where a caller takes it; a TGA shorter than the pixels it declares is
// refused before it is decoded; a PNG whose image data inflates to more
// than its header declares is refused, for every kind of PNG, and so is one
// whose image data zlib refuses; a picture too large for a window icon is
// shrunk with its colours kept.
#include <gtest/gtest.h>

#include <zlib.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "case_names.h"
#include "tests/mods/deflate_streams.h"
#include "picture_samples.h"
#include "platform/picture.h"
#include "png_writer.h"
#include "test_files.h"

namespace {

using kvtest::PictureBytes;

const uint32_t kBoth = PLATFORM_PICTURE_PNG | PLATFORM_PICTURE_TGA;

struct Decoded {
    bool ok = false;
    int32_t w = 0, h = 0;
    std::vector<uint8_t> rgba;
};

Decoded decode(const PictureBytes& b, uint32_t formats, uint32_t max_dim = 8192)
{
    Decoded d;
    uint8_t* px = platform_picture_decode_rgba(b.data(), b.size(), formats, max_dim, &d.w, &d.h);
    if (px) {
        d.ok = true;
        d.rgba.assign(px, px + (size_t)d.w * (size_t)d.h * 4);
        std::free(px);
    }
    return d;
}

PictureBytes png(int w, int h, uint32_t argb)
{
    const std::string dir = kvtest::make_temp_dir("picture");
    const std::string path = dir + "/p.png";
    std::vector<uint32_t> px((size_t)w * (size_t)h, argb);
    PictureBytes out;
    if (png_write_argb(path.c_str(), px.data(), w, h)) {
        const std::string s = kvtest::read_file(path);
        out.assign(s.begin(), s.end());
    }
    kvtest::remove_tree(dir);
    return out;
}

// ---- formats ------------------------------------------------------------------------

class ForeignPicture : public ::testing::TestWithParam<kvtest::ForeignPicture> {};

// Whole pictures of other formats (and the HDR file a full library never
// finishes) are refused whichever formats the caller takes.
TEST_P(ForeignPicture, IsRefusedUnread)
{
    const PictureBytes& b = GetParam().bytes;
    for (uint32_t formats : {kBoth, PLATFORM_PICTURE_PNG, PLATFORM_PICTURE_TGA}) {
        int32_t w = -1, h = -1;
        EXPECT_EQ(platform_picture_decode_rgba(b.data(), b.size(), formats, 8192, &w, &h), nullptr) << formats;
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ForeignPicture, ::testing::ValuesIn(kvtest::foreign_pictures()),
                         kvtest::CaseName());

TEST(Picture, PngAndTgaDecodeWhereTheCallerTakesThem)
{
    const PictureBytes p = png(5, 3, 0xFF204080u);
    ASSERT_FALSE(p.empty());
    const PictureBytes t = kvtest::tga_whole(2, 5, 3, 32);

    const Decoded pd = decode(p, kBoth);
    ASSERT_TRUE(pd.ok);
    EXPECT_EQ(pd.w, 5);
    EXPECT_EQ(pd.h, 3);
    EXPECT_EQ(pd.rgba[0], 0x20);
    EXPECT_EQ(pd.rgba[1], 0x40);
    EXPECT_EQ(pd.rgba[2], 0x80);
    EXPECT_EQ(pd.rgba[3], 0xFF);
    EXPECT_TRUE(decode(p, PLATFORM_PICTURE_PNG).ok);
    EXPECT_FALSE(decode(p, PLATFORM_PICTURE_TGA).ok);

    const Decoded td = decode(t, kBoth);
    ASSERT_TRUE(td.ok);
    EXPECT_EQ(td.w, 5);
    EXPECT_EQ(td.h, 3);
    EXPECT_TRUE(decode(t, PLATFORM_PICTURE_TGA).ok);
    EXPECT_FALSE(decode(t, PLATFORM_PICTURE_PNG).ok);
    int32_t w = 0, h = 0;
    EXPECT_EQ(platform_png_decode_rgba(t.data(), t.size(), 8192, &w, &h), nullptr);
    uint8_t* px = platform_png_decode_rgba(p.data(), p.size(), 8192, &w, &h);
    EXPECT_NE(px, nullptr);
    std::free(px);
}

// A PNG with an empty image-data chunk put before or after its first one.
PictureBytes with_empty_data_chunk(const PictureBytes& png, bool before)
{
    size_t pos = 8;
    while (pos + 8 <= png.size() && std::memcmp(&png[pos + 4], "IDAT", 4) != 0)
        pos += 12 + ((size_t)png[pos] << 24 | (size_t)png[pos + 1] << 16 | (size_t)png[pos + 2] << 8 | png[pos + 3]);
    if (!before)
        pos += 12 + ((size_t)png[pos] << 24 | (size_t)png[pos + 1] << 16 | (size_t)png[pos + 2] << 8 | png[pos + 3]);
    const uint32_t crc = (uint32_t)crc32(0, (const Bytef*)"IDAT", 4);
    const uint8_t chunk[12] = {0, 0, 0, 0, 'I', 'D', 'A', 'T',
                               (uint8_t)(crc >> 24), (uint8_t)(crc >> 16), (uint8_t)(crc >> 8), (uint8_t)crc};
    PictureBytes out = png;
    out.insert(out.begin() + (long)pos, chunk, chunk + 12);
    return out;
}

// An empty first image-data chunk is copied by the decoder into a buffer it
// has not made (a copy of nothing to a null pointer): such a PNG, which no
// encoder writes, is refused; an empty chunk after the data is harmless.
TEST(Picture, PngWhoseFirstImageChunkIsEmptyIsRefused)
{
    const PictureBytes p = png(6, 4, 0xFF204080u);
    ASSERT_FALSE(p.empty());
    EXPECT_FALSE(decode(with_empty_data_chunk(p, true), kBoth).ok);
    const Decoded after = decode(with_empty_data_chunk(p, false), kBoth);
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.w, 6);
    EXPECT_EQ(after.h, 4);
}

// ---- PNG image data -------------------------------------------------------------------

// Sizes whose rows end inside a byte at low depths, and whose interlaced
// passes are partly empty (a picture of one column or one row).
const struct {
    int w, h;
} kPngSizes[] = {{1, 1}, {8, 1}, {1, 8}, {13, 7}, {33, 5}};

class PngData : public ::testing::TestWithParam<kvtest::PngKind> {};

// The image data of a valid PNG inflates to exactly what its header
// declares (its rows, for an interlaced picture those of each pass, each
// row after a filter byte): such a picture decodes, interlaced or not to
// the same pixels, and one byte more or less is refused.
TEST_P(PngData, DecodesOnlyWhenItInflatesToTheRowsTheHeaderDeclares)
{
    const kvtest::PngKind& kind = GetParam();
    kvtest::PngKind plain = kind;
    plain.interlaced = false;
    for (const auto& size : kPngSizes) {
        const std::string at = std::to_string(size.w) + "x" + std::to_string(size.h);
        const Decoded d = decode(kvtest::png_of_kind(kind, size.w, size.h), kBoth);
        ASSERT_TRUE(d.ok) << at;
        EXPECT_EQ(d.w, size.w) << at;
        EXPECT_EQ(d.h, size.h) << at;
        if (kind.interlaced) {
            const Decoded p = decode(kvtest::png_of_kind(plain, size.w, size.h), kBoth);
            ASSERT_TRUE(p.ok) << at;
            EXPECT_EQ(d.rgba, p.rgba) << at;
        }
        EXPECT_FALSE(decode(kvtest::png_of_kind(kind, size.w, size.h, 1), kBoth).ok) << at << " one byte past";
        EXPECT_FALSE(decode(kvtest::png_of_kind(kind, size.w, size.h, -1), kBoth).ok) << at << " one byte short";
    }
    // Megabytes of zeros past the rows, a few kilobytes of file.
    const kvtest::PictureBytes bomb = kvtest::png_of_kind(kind, 6, 1, 16ll << 20);
    EXPECT_LT(bomb.size(), 64u << 10);
    EXPECT_FALSE(decode(bomb, kBoth).ok);
}

INSTANTIATE_TEST_SUITE_P(Png, PngData, ::testing::ValuesIn(kvtest::png_kinds()), kvtest::CaseName());

// ---- PNG image data zlib refuses --------------------------------------------------

// A literal/length symbol in the fixed code.
void fixed(modtest::BitWriter& w, int symbol)
{
    if (symbol < 144)
        w.code(0x30 + symbol, 8);
    else if (symbol < 256)
        w.code(0x190 + symbol - 144, 9);
    else if (symbol < 280)
        w.code(symbol - 256, 7);
    else
        w.code(0xC0 + symbol - 280, 8);
}

// The stream after a zlib header, with the Adler-32 of `raw` after it when
// one is given.
PictureBytes zlib_of(modtest::BitWriter& w, const PictureBytes* raw)
{
    const std::string deflate = w.finish();
    PictureBytes z = {0x78, 0x01};
    z.insert(z.end(), deflate.begin(), deflate.end());
    if (raw) {
        const uint32_t a = (uint32_t)adler32(adler32(0, nullptr, 0), raw->data(), (uInt)raw->size());
        for (int i = 3; i >= 0; i--)
            z.push_back((uint8_t)(a >> (8 * i)));
    }
    return z;
}

// Image data of a 5 x 3 RGB picture of 8 bits a sample (three rows of a
// filter byte and 15 samples), black but where a case writes otherwise.
// Damaged, it holds what the packaged decoder's inflater takes and zlib
// refuses; mended, the same stream made sound, which zlib inflates to the
// rows and the decoder decodes.
struct ZlibCase {
    const char* name;
    PictureBytes (*data)(bool damaged);
};
void PrintTo(const ZlibCase& c, std::ostream* os) { *os << c.name; }

const PictureBytes kBlackRows(48, 0);

// Fixed codes: a filter byte and a sample, a copy of 3 bytes at distance
// code 30 or 31 (the decoder reads distance 0 and copies what its block
// held before), three literals, 40 bytes more at distance 1. The case of
// 30 is 74 bytes as fuzz_picture's input (with its first byte): the
// image data of 16 bytes that stopped a CI run.
PictureBytes distance_code(uint32_t code, bool damaged)
{
    modtest::BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    fixed(w, 0);
    fixed(w, 0);
    fixed(w, 257);
    w.code(damaged ? code : 0, 5);
    for (int i = 0; i < 3; i++)
        fixed(w, 0);
    fixed(w, 273);  // 35 and 3 more bits
    w.bits(5, 3);
    w.code(0, 5);
    fixed(w, 256);
    return zlib_of(w, &kBlackRows);
}

// Fixed codes: with the length code 286 (which the decoder takes as a
// copy of nothing) and a distance code between the rows' bytes.
PictureBytes length_code_286(bool damaged)
{
    modtest::BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    fixed(w, 0);
    if (damaged) {
        fixed(w, 286);
        w.code(0, 5);
    }
    fixed(w, 0);
    fixed(w, 274);  // 43 and 3 more bits
    w.bits(3, 3);
    w.code(0, 5);
    fixed(w, 256);
    return zlib_of(w, &kBlackRows);
}

// A final dynamic block of 48 zeros (literal 0) and the end of the block,
// each code length written with the code-length code of lengths cl.
PictureBytes zeros_block(const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist,
                         const std::array<uint8_t, 19>& cl)
{
    std::vector<modtest::LengthItem> items;
    for (const std::vector<uint8_t>* v : {&lit, &dist})
        for (uint8_t l : *v)
            items.push_back({l});
    modtest::BitWriter w;
    modtest::dynamic_header(w, true, (uint32_t)lit.size() - 257, (uint32_t)dist.size() - 1, cl, items);
    const std::vector<uint32_t> codes = modtest::canonical_codes(lit);
    for (int i = 0; i < 48; i++)
        w.code(codes[0], lit[0]);
    w.code(codes[256], lit[256]);
    return zlib_of(w, &kBlackRows);
}

std::vector<uint8_t> lengths(size_t n, std::initializer_list<std::pair<size_t, uint8_t>> set)
{
    std::vector<uint8_t> v(n, 0);
    for (const auto& [at, l] : set)
        v[at] = l;
    return v;
}

// Code lengths 0, 1 and 2 written in codes of 1, 2 and 2 bits.
const std::array<uint8_t, 19> kClCodes = {1, 2, 2};

// The literal/length code's two symbols take 2 bits each: half its bit
// patterns unused. (A single distance code of 1 bit, which zlib takes.)
PictureBytes literal_code_incomplete(bool damaged)
{
    const uint8_t b = damaged ? 2 : 1;
    return zeros_block(lengths(257, {{0, b}, {256, b}}), {1}, kClCodes);
}

// The code-length code's two symbols take 2 bits each.
PictureBytes code_length_code_incomplete(bool damaged)
{
    const uint8_t b = damaged ? 2 : 1;
    return zeros_block(lengths(257, {{0, 1}, {256, 1}}), {1}, {b, b});
}

// 32 distance codes of 5 bits; mended, 30 of 4 and 5 bits.
PictureBytes thirty_two_distance_codes(bool damaged)
{
    std::vector<uint8_t> dist(damaged ? 32 : 30, 5);
    if (!damaged)
        dist[0] = dist[1] = 4;
    return zeros_block(lengths(257, {{0, 1}, {256, 1}}), dist, {2, 2, 0, 0, 2, 2});
}

// 288 literal/length codes (the last two of 2 bits); mended, 286.
PictureBytes two_hundred_eighty_eight_literal_codes(bool damaged)
{
    const size_t n = damaged ? 288 : 286;
    return zeros_block(lengths(n, {{0, 1}, {256, 2}, {n - 1, 2}}), {1}, kClCodes);
}

// The end of the block in a code of 15 bits whose last bit is 0, placed
// so that bit alone is in the stream's last byte; damaged, that byte is
// cut off, and the decoder reads the zeros it lacks from past the end.
// Six samples of 2 put the bit there.
PictureBytes cut_before_its_last_zero_bits(bool damaged)
{
    std::vector<uint8_t> lit(258, 0);
    for (int i = 0; i < 14; i++)
        lit[(size_t)i] = (uint8_t)(i + 1);
    lit[256] = lit[257] = 15;
    modtest::BitWriter w;
    modtest::plain_dynamic_header(w, true, lit, {1});
    const std::vector<uint32_t> codes = modtest::canonical_codes(lit);
    PictureBytes rows(48, 0);
    for (int i = 1; i <= 6; i++)
        rows[(size_t)i] = 2;
    for (uint8_t v : rows)
        w.code(codes[v], lit[v]);
    w.code(codes[256], lit[256]);
    PictureBytes z = zlib_of(w, nullptr);
    if (damaged)
        z.pop_back();
    return z;
}

class PngDataZlibRefuses : public ::testing::TestWithParam<ZlibCase> {};

// The packaged decoder's own inflater took each damaged stream (for a
// distance code of 30 or 31 copying into the picture bytes its block held
// before); zlib, which inflates for the decoder, refuses them, and so the
// picture is refused. Each mended twin decodes, so the stream around the
// damage is sound.
TEST_P(PngDataZlibRefuses, PictureIsRefused)
{
    const ZlibCase& c = GetParam();
    const Decoded mended = decode(kvtest::png_rgb_with_data(5, 3, c.data(false)), kBoth);
    ASSERT_TRUE(mended.ok);
    EXPECT_EQ(mended.w, 5);
    EXPECT_EQ(mended.h, 3);
    EXPECT_FALSE(decode(kvtest::png_rgb_with_data(5, 3, c.data(true)), kBoth).ok);
    EXPECT_FALSE(decode(kvtest::png_rgb_with_data(5, 3, c.data(true)), PLATFORM_PICTURE_PNG).ok);
}

INSTANTIATE_TEST_SUITE_P(
    Png, PngDataZlibRefuses,
    ::testing::Values(ZlibCase{"distance_code_30", [](bool d) { return distance_code(30, d); }},
                      ZlibCase{"distance_code_31", [](bool d) { return distance_code(31, d); }},
                      ZlibCase{"length_code_286", length_code_286},
                      ZlibCase{"literal_code_with_unused_patterns", literal_code_incomplete},
                      ZlibCase{"code_length_code_with_unused_patterns", code_length_code_incomplete},
                      ZlibCase{"32_distance_codes", thirty_two_distance_codes},
                      ZlibCase{"288_literal_codes", two_hundred_eighty_eight_literal_codes},
                      ZlibCase{"cut_before_its_last_zero_bits", cut_before_its_last_zero_bits}),
    kvtest::CaseName());

// ---- TGA length -----------------------------------------------------------------------

struct TgaCase {
    const char* name;
    int type, w, h, bits;
    long cut;  // bytes taken from the end of the whole file; <0: only the header
    bool decodes;
};

void PrintTo(const TgaCase& c, std::ostream* os) { *os << c.name; }

class TgaLength : public ::testing::TestWithParam<TgaCase> {};

TEST_P(TgaLength, DecodesOnlyWhenTheFileHoldsTheDeclaredPixels)
{
    const TgaCase& c = GetParam();
    PictureBytes b = c.cut < 0 ? kvtest::tga_header(c.type, c.w, c.h, c.bits) : kvtest::tga_whole(c.type, c.w, c.h, c.bits);
    if (c.cut > 0)
        b.resize(b.size() - (size_t)c.cut);
    const Decoded d = decode(b, kBoth);
    EXPECT_EQ(d.ok, c.decodes);
    if (c.decodes) {
        EXPECT_EQ(d.w, c.w);
        EXPECT_EQ(d.h, c.h);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tga, TgaLength,
    ::testing::Values(
        TgaCase{"true_colour_whole", 2, 40, 30, 32, 0, true},
        TgaCase{"true_colour_24_bits_whole", 2, 40, 30, 24, 0, true},
        TgaCase{"true_colour_15_bits_whole", 2, 40, 30, 15, 0, true},
        TgaCase{"grey_whole", 3, 40, 30, 8, 0, true},
        TgaCase{"colour_mapped_whole", 1, 40, 30, 8, 0, true},
        TgaCase{"run_length_whole", 10, 40, 30, 32, 0, true},
        TgaCase{"run_length_grey_whole", 11, 40, 30, 8, 0, true},
        TgaCase{"run_length_colour_mapped_whole", 9, 40, 30, 16, 0, true},
        // The header alone, declaring the largest picture the launcher
        // takes: the decoder used to make a picture of it from nothing.
        TgaCase{"header_alone_declaring_8192_a_side", 2, 8192, 8192, 32, -1, false},
        TgaCase{"grey_header_alone_declaring_8192_a_side", 3, 8192, 8192, 8, -1, false},
        TgaCase{"colour_mapped_header_and_palette_alone", 1, 8192, 8192, 8, -1, false},
        TgaCase{"run_length_header_alone_declaring_8192_a_side", 10, 8192, 8192, 32, -1, false},
        TgaCase{"true_colour_one_byte_short", 2, 40, 30, 32, 1, false},
        TgaCase{"colour_mapped_one_byte_short", 1, 40, 30, 8, 1, false},
        // Fewer bytes than the fewest packets covering the picture.
        TgaCase{"run_length_one_packet_short", 10, 40, 30, 32, 5, false}),
    kvtest::CaseName());

TEST(Picture, LargerThanTheCallersBoundIsRefused)
{
    const PictureBytes t = kvtest::tga_whole(10, 300, 2, 32);
    EXPECT_TRUE(decode(t, kBoth, 300).ok);
    EXPECT_FALSE(decode(t, kBoth, 299).ok);
    const PictureBytes p = png(2, 300, 0xFF000000u);
    EXPECT_TRUE(decode(p, kBoth, 300).ok);
    EXPECT_FALSE(decode(p, kBoth, 299).ok);
}

// ---- shrinking ------------------------------------------------------------------------

struct Shrunk {
    int32_t w = 0, h = 0;
    std::vector<uint8_t> rgba;
};

Shrunk shrink(const std::vector<uint8_t>& rgba, int32_t w, int32_t h, int32_t max_side)
{
    Shrunk s;
    uint8_t* px = platform_picture_shrink_rgba(rgba.data(), w, h, max_side, &s.w, &s.h);
    if (px) {
        s.rgba.assign(px, px + (size_t)s.w * (size_t)s.h * 4);
        std::free(px);
    }
    return s;
}

std::vector<uint8_t> uniform(int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    std::vector<uint8_t> px((size_t)w * (size_t)h * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = r;
        px[i + 1] = g;
        px[i + 2] = b;
        px[i + 3] = a;
    }
    return px;
}

struct ShrinkCase {
    const char* name;
    int32_t w, h, want_w, want_h;
};

void PrintTo(const ShrinkCase& c, std::ostream* os) { *os << c.name; }

class ShrinkSize : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(ShrinkSize, LongerSideBecomesTheBoundAndTheColourStays)
{
    const ShrinkCase& c = GetParam();
    const Shrunk s = shrink(uniform(c.w, c.h, 0x20, 0x40, 0x80, 0xC0), c.w, c.h, 256);
    ASSERT_EQ(s.w, c.want_w);
    ASSERT_EQ(s.h, c.want_h);
    for (size_t i = 0; i < s.rgba.size(); i += 4) {
        ASSERT_EQ(s.rgba[i], 0x20) << i / 4;
        ASSERT_EQ(s.rgba[i + 1], 0x40) << i / 4;
        ASSERT_EQ(s.rgba[i + 2], 0x80) << i / 4;
        ASSERT_EQ(s.rgba[i + 3], 0xC0) << i / 4;
    }
}

INSTANTIATE_TEST_SUITE_P(Shrink, ShrinkSize,
                         ::testing::Values(ShrinkCase{"square_1024", 1024, 1024, 256, 256},
                                           ShrinkCase{"square_2048", 2048, 2048, 256, 256},
                                           ShrinkCase{"square_4096", 4096, 4096, 256, 256},
                                           ShrinkCase{"one_past_the_bound", 257, 257, 256, 256},
                                           ShrinkCase{"wide", 1000, 250, 256, 64},
                                           ShrinkCase{"tall_rounded", 300, 1000, 77, 256},
                                           ShrinkCase{"a_line", 4096, 1, 256, 1}),
                         kvtest::CaseName());

TEST(PictureShrink, PicturesThatFitAreLeftAlone)
{
    const std::vector<uint8_t> px = uniform(256, 100, 1, 2, 3, 4);
    int32_t w = -1, h = -1;
    EXPECT_EQ(platform_picture_shrink_rgba(px.data(), 256, 100, 256, &w, &h), nullptr);
    EXPECT_EQ(platform_picture_shrink_rgba(nullptr, 512, 512, 256, &w, &h), nullptr);
    EXPECT_EQ(platform_picture_shrink_rgba(px.data(), 0, 100, 256, &w, &h), nullptr);
    EXPECT_EQ(w, -1);
}

// Each target pixel averages the block it covers; transparent pixels lend
// no colour, only their transparency.
TEST(PictureShrink, BlocksAverageWithTransparentPixelsLendingNoColour)
{
    // 512 x 2 -> 256 x 1: each target pixel covers a 2 x 2 block.
    std::vector<uint8_t> px = uniform(512, 2, 0, 0, 0, 0);
    auto set = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
        uint8_t* p = &px[((size_t)y * 512 + (size_t)x) * 4];
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = a;
    };
    // Block 0: one opaque red pixel among transparent black ones.
    set(0, 0, 255, 0, 0, 255);
    // Block 1: white and black, all opaque.
    set(2, 0, 255, 255, 255, 255);
    set(3, 0, 255, 255, 255, 255);
    set(2, 1, 0, 0, 0, 255);
    set(3, 1, 0, 0, 0, 255);
    const Shrunk s = shrink(px, 512, 2, 256);
    ASSERT_EQ(s.w, 256);
    ASSERT_EQ(s.h, 1);
    EXPECT_EQ(std::vector<uint8_t>(s.rgba.begin(), s.rgba.begin() + 4), (std::vector<uint8_t>{255, 0, 0, 64}));
    EXPECT_EQ(std::vector<uint8_t>(s.rgba.begin() + 4, s.rgba.begin() + 8),
              (std::vector<uint8_t>{128, 128, 128, 255}));
    // A wholly transparent block keeps the plain mean of its colours.
    EXPECT_EQ(std::vector<uint8_t>(s.rgba.begin() + 8, s.rgba.begin() + 12), (std::vector<uint8_t>{0, 0, 0, 0}));
}

} // namespace
