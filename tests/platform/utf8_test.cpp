// The UTF-8 check that outside text passes before a parser sees it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/utf8.h"
#include "case_names.h"

namespace {

// Runs tables of byte strings through the UTF-8 validity check and the cutting function, then
// tries the copy, format and decode helpers directly. Each table row becomes a test of its own,
// named by its first field, which the printers also use so that raw bytes stay out of the test
// output. Together the cases fix one rule: a well-formed character is kept whole, and a byte that
// starts none counts as one character by itself.
struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
    size_t bad_offset;  // when not valid
};

// GoogleTest finds this overload by the argument's type, so it has to stay in the same namespace
// as the struct.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ValidityAndOffsetOfTheFirstBadSequence)
{
    const Utf8Case& c = GetParam();
    // A marker value: valid text must leave it untouched, and bad text must replace it with the
    // offset where the bad sequence starts.
    size_t bad = 12345;
    EXPECT_EQ(platform_utf8_valid(c.bytes.data(), c.bytes.size(), &bad), c.valid);
    if (!c.valid)
        EXPECT_EQ(bad, c.bad_offset);
    else
        EXPECT_EQ(bad, 12345u) << "offset written for valid text";
    // The offset is optional, and leaving it out must not change the verdict.
    EXPECT_EQ(platform_utf8_valid(c.bytes.data(), c.bytes.size(), nullptr), c.valid);
}

// 37 is a multiple of neither 4 nor 8, so the run ends partway through a word and what follows is
// not aligned to one.
const std::string k37(37, 'a');  // longer than the word-at-a-time ASCII run

// Boundaries joins the lowest and highest characters of each length, and those on either side of
// the surrogates. Offsets point at the lead byte, not at the byte that breaks the sequence: in
// LatinOneName the nine bytes of "/roms/caf" come first, then E9 promises two more bytes and meets
// a slash, giving 9. AsciiWithNul passes its length because a plain literal would stop at the
// zero, and "\xE2\x82" "A" is split because A would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Test,
    ::testing::Values(
        Utf8Case{"Empty", "", true, 0},
        Utf8Case{"AsciiWithNul", std::string("a\0b", 3), true, 0},
        Utf8Case{"Boundaries",
                 "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
                 true, 0},
        Utf8Case{"LongTextEndingInFourBytes", k37 + "\xF0\x9F\x98\x80", true, 0},
        Utf8Case{"LoneContinuation", "ab\x80", false, 2},
        Utf8Case{"OverlongTwoBytes", "\xC0\xAF", false, 0},
        Utf8Case{"OverlongC1", "x\xC1\xBF", false, 1},
        Utf8Case{"OverlongThreeBytes", "\xE0\x9F\xBF", false, 0},
        Utf8Case{"OverlongFourBytes", "\xF0\x8F\xBF\xBF", false, 0},
        Utf8Case{"Surrogate", "ok\xED\xA0\x80", false, 2},
        Utf8Case{"AboveUnicode", "\xF4\x90\x80\x80", false, 0},
        Utf8Case{"F5Lead", "\xF5\x80\x80\x80", false, 0},
        Utf8Case{"FFByte", "\xFF", false, 0},
        Utf8Case{"TruncatedAtEnd", "ab\xE2\x82", false, 2},
        Utf8Case{"TruncatedBeforeAscii", "\xE2\x82" "A", false, 0},
        Utf8Case{"BadThirdByteOfFour", "\xF0\x9F\x28\x80", false, 0},
        Utf8Case{"BadByteAfterLongAsciiRun", k37 + "\xEC" + k37, false, 37},
        Utf8Case{"LatinOneName", "/roms/caf\xE9/bios.bin", false, 9}),
    [](const ::testing::TestParamInfo<Utf8Case>& i) { return std::string(i.param.name); });

// ---- cutting text between characters ---------------------------------------------------------

struct CutCase {
    const char* name;
    std::string bytes;
    size_t max;
    // Bytes kept, at most max and at most the length of the text.
    size_t cut;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class Utf8Cut : public ::testing::TestWithParam<CutCase> {};

// Where a text is cut to fit max bytes: never inside a character; bytes
// that start no character (a Latin-1 name, a stray continuation byte) are
// characters of their own.
TEST_P(Utf8Cut, FallsBetweenCharacters)
{
    const CutCase& c = GetParam();
    EXPECT_EQ(platform_utf8_cut(c.bytes.data(), c.bytes.size(), c.max), c.cut);
}

const std::string kLetters = "\u1EC7\u1EC7";  // Vietnamese, three bytes each
const std::string kSmile = "\xF0\x9F\x98\x80";

// With two three-byte letters, limits of 4 and 5 both fall inside the second, so the cut goes back
// to 3. The smile needs four bytes, so a limit of 3 keeps nothing. In TextEndingInAPartOfOne the
// last two bytes never complete a character, so each stands alone and the cut stays at 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Cut,
    ::testing::Values(CutCase{"WholeTextFits", "abc", 5, 3}, CutCase{"AsciiCut", "abcdef", 3, 3},
                      CutCase{"NothingKept", "abc", 0, 0}, CutCase{"InsideTwoBytes", "a\xC3\xA9", 2, 1},
                      CutCase{"AfterTwoBytes", "a\xC3\xA9z", 3, 3}, CutCase{"InsideThreeBytesAtOne", kLetters, 4, 3},
                      CutCase{"InsideThreeBytesAtTwo", kLetters, 5, 3}, CutCase{"BetweenThreeBytes", kLetters, 3, 3},
                      CutCase{"InsideFourBytes", kSmile + "x", 3, 0}, CutCase{"AfterFourBytes", kSmile + "x", 4, 4},
                      CutCase{"StrayContinuations", "a\x80\x80" "b", 2, 2},
                      CutCase{"LatinOneLead", "caf\xE9 x", 4, 4},
                      CutCase{"TextEndingInAPartOfOne", "ab\xE2\x82", 3, 3}),
    [](const ::testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

// Copies and formatted texts cut as above, and the decoder the cut and
// the on-screen display use.
TEST(Utf8Text, CopyFormatAndDecode)
{
    char buf[8];
    // Nine bytes go into a buffer of eight: seven fit beside the terminator, exactly x and both
    // letters, and false reports that the rest was dropped.
    EXPECT_FALSE(platform_utf8_copy(buf, sizeof buf, ("x" + kLetters + "yz").c_str()));
    EXPECT_EQ(std::string(buf), "x" + kLetters) << "7 bytes of room keep the letters whole";
    EXPECT_TRUE(platform_utf8_copy(buf, sizeof buf, "short"));
    EXPECT_STREQ(buf, "short");
    // A null source counts as empty text and is no failure.
    EXPECT_TRUE(platform_utf8_copy(buf, sizeof buf, nullptr));
    EXPECT_STREQ(buf, "");
    std::strcpy(buf, "abcdefg");
    // Room for three bytes and the terminator: "abc" lands one place to the right of where it is
    // read, behind the untouched first a.
    EXPECT_FALSE(platform_utf8_copy(buf + 1, 4, buf)) << "the source may overlap";
    EXPECT_STREQ(buf, "aabc");

    // As with snprintf, the result is the full length, 4 x 3 + 1 = 13, however little was kept.
    EXPECT_EQ(platform_utf8_snprintf(buf, sizeof buf, "%s%s!", kLetters.c_str(), kLetters.c_str()), 13);
    EXPECT_EQ(std::string(buf), kLetters) << "cut at 7 bytes falls inside the third letter";
    EXPECT_EQ(platform_utf8_snprintf(buf, sizeof buf, "%d", 42), 2);
    EXPECT_STREQ(buf, "42");

    uint32_t c = 0;
    EXPECT_EQ(platform_utf8_next("\xC3\xA9", 2, &c), 2u);
    EXPECT_EQ(c, 0xE9u);
    EXPECT_EQ(platform_utf8_next(kSmile.data(), kSmile.size(), &c), 4u);
    EXPECT_EQ(c, 0x1F600u);
    // A bad byte gives the replacement character and a step of one, so a loop over broken text
    // still moves on; only empty input returns 0.
    EXPECT_EQ(platform_utf8_next("\xFF" "a", 2, &c), 1u);
    EXPECT_EQ(c, 0xFFFDu);
    EXPECT_EQ(platform_utf8_next(kSmile.data(), 3, &c), 1u) << "a sequence the text cuts short";
    EXPECT_EQ(platform_utf8_next("", 0, &c), 0u);
    const std::string mixed = "a" + kLetters + kSmile + "b";
    // The limit counts characters and the result counts bytes; a limit beyond the end gives the
    // whole length, here 12.
    EXPECT_EQ(platform_utf8_prefix_characters(mixed.data(), mixed.size(), 3), 1u + 3u + 3u);
    EXPECT_EQ(platform_utf8_prefix_characters(mixed.data(), mixed.size(), 99), mixed.size());
}

} // namespace
