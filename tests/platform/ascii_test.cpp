// The one letter-case fold of names, keywords and extensions. Every caller
// leans on it, so its edges are pinned here: the bytes beside the letters
// (which a fold by bit 0x20 pairs: '@' and '`', '[' and '{'), and bytes from
// 0x80 (Latin-1 and UTF-8 letters, which no fold of ASCII may touch).
#include <gtest/gtest.h>

#include <string>

#include "case_names.h"
#include "platform/ascii.h"

namespace {

struct FoldCase {
    const char* name;
    std::string a, b;
    bool equal;
};

void PrintTo(const FoldCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class AsciiFold : public ::testing::TestWithParam<FoldCase> {};

TEST_P(AsciiFold, EqualLetterCaseAside)
{
    const FoldCase& c = GetParam();
    EXPECT_EQ(ascii_iequal(c.a, c.b), c.equal);
    EXPECT_EQ(ascii_iequal(c.b, c.a), c.equal);
    EXPECT_EQ(ascii_lower(c.a) == ascii_lower(c.b), c.equal);
    EXPECT_EQ(ascii_upper(c.a) == ascii_upper(c.b), c.equal);
    // As a prefix of a longer text, the same answer.
    EXPECT_EQ(ascii_istarts_with(c.a + "Tail", c.b), c.equal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AsciiFold,
    ::testing::Values(FoldCase{"file names of both cases", "GAME (Track 1).BIN", "game (track 1).bin", true},
                      FoldCase{"dotted and dotless i of Turkish", "INSERT", "insert", true},
                      FoldCase{"nothing", "", "", true},
                      FoldCase{"a NUL inside", std::string("a\0B", 3), std::string("A\0b", 3), true},
                      FoldCase{"at and backquote", "@", "`", false},
                      FoldCase{"brackets and braces", "[]", "{}", false},
                      FoldCase{"backslash and bar", "\\", "|", false},
                      FoldCase{"caret and tilde", "^", "~", false},
                      FoldCase{"underscore and delete", "_", "\x7F", false},
                      FoldCase{"Latin 1 a grave of both cases", "\xE0", "\xC0", false},
                      FoldCase{"UTF 8 e acute of both cases", "\xC3\xA9", "\xC3\x89", false},
                      FoldCase{"one longer", "FILE", "FILES", false}),
    kvtest::CaseName());

TEST(AsciiFoldBytes, OnlyTheLettersChange)
{
    for (int i = 0; i < 256; i++) {
        const char c = (char)i;
        const bool small = i >= 'a' && i <= 'z', capital = i >= 'A' && i <= 'Z';
        EXPECT_EQ((unsigned char)ascii_upper(c), small ? i - 32 : i) << "byte " << i;
        EXPECT_EQ((unsigned char)ascii_lower(c), capital ? i + 32 : i) << "byte " << i;
    }
}

TEST(AsciiFoldBytes, APrefixLongerThanTheTextIsNone)
{
    EXPECT_TRUE(ascii_istarts_with("all,net", "ALL"));
    EXPECT_FALSE(ascii_istarts_with("al", "ALL"));
    EXPECT_TRUE(ascii_istarts_with("", ""));
}

} // namespace
