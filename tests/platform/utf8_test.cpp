// The UTF-8 check that outside text passes before a parser sees it.
#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"
#include "case_names.h"

namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
    size_t bad_offset;  // when not valid
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ValidityAndOffsetOfTheFirstBadSequence)
{
    const Utf8Case& c = GetParam();
    size_t bad = 12345;
    EXPECT_EQ(platform_utf8_valid(c.bytes.data(), c.bytes.size(), &bad), c.valid);
    if (!c.valid)
        EXPECT_EQ(bad, c.bad_offset);
    else
        EXPECT_EQ(bad, 12345u) << "offset written for valid text";
    EXPECT_EQ(platform_utf8_valid(c.bytes.data(), c.bytes.size(), nullptr), c.valid);
}

const std::string k37(37, 'a');  // longer than the word-at-a-time ASCII run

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

} // namespace
