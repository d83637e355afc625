// The shared mod rules: ids, versions and requirements, hex bytes, canonical
// integers, option values and encodings, constraints, conditions, text
// fingerprints, archive names and bounded whole-file reads.
#include "mods/mod_packages.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mods/mod_conditions.h"
#include "test_files.h"
#include "case_names.h"

using namespace KestrovanV4;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- ids

struct IdCase {
    std::string id;
    bool valid;
};

// The prefix and the length together tell the long rows apart: the runs of 96 and 97 letters share
// their first 16 characters and differ only in the size printed after them.
void PrintTo(const IdCase& c, std::ostream* os)
{
    *os << "'" << c.id.substr(0, 16) << "' " << c.id.size();
}

class ValidId : public ::testing::TestWithParam<IdCase> {};

TEST_P(ValidId, MatchesTheIdRule)
{
    EXPECT_EQ(valid_id(GetParam().id), GetParam().valid) << "'" << GetParam().id << "'";
}

// The length limit is 96: a run of 96 letters passes and one of 97 fails. A dot is fine inside an
// id but not at either end, and upper case, blanks, slashes, the empty id and bytes outside ASCII
// are refused.
INSTANTIATE_TEST_SUITE_P(Table, ValidId,
                         ::testing::Values(IdCase{"a", true}, IdCase{"mod.pack_1-x", true},
                                           IdCase{std::string(96, 'a'), true}, IdCase{"", false},
                                           IdCase{".a", false}, IdCase{"a.", false}, IdCase{"A", false},
                                           IdCase{"a b", false}, IdCase{"a/b", false},
                                           IdCase{std::string(97, 'a'), false}, IdCase{"caf\xC3\xA9", false}), kvtest::CaseName());

// ---------------------------------------------------------------- versions

struct SemverCase {
    std::string text;
    bool valid;
    // Compared only when valid is true; the zeros in the refused rows are fillers and say nothing
    // about what the parser leaves in these fields.
    int64_t major, minor, patch;
    // The text after the first hyphen, with a plus part still in it: "1.2.3-rc.1+b5" gives
    // "rc.1+b5".
    std::string prerelease;
};

void PrintTo(const SemverCase& c, std::ostream* os)
{
    *os << "'" << c.text << "'";
}

class ParseSemver : public ::testing::TestWithParam<SemverCase> {};

TEST_P(ParseSemver, ReadsTheGrammar)
{
    const SemverCase& c = GetParam();
    const SemanticVersion v = parse_semver(c.text);
    // An ASSERT, so that a wrong verdict ends the case before fields of a version that did not
    // parse are compared.
    ASSERT_EQ(v.valid, c.valid) << c.text;
    if (c.valid) {
        EXPECT_EQ(v.major, c.major);
        EXPECT_EQ(v.minor, c.minor);
        EXPECT_EQ(v.patch, c.patch);
        EXPECT_EQ(v.prerelease, c.prerelease);
    }
}

// Exactly three numbers are needed. Leading zeros are read as numbers ("01.2.3" has major 1), and
// a bare trailing hyphen gives an empty prerelease. A plus is accepted only behind a hyphen, so
// "1.2.3+5" is refused. The largest int64 is still a major number; one more is refused instead of
// wrapping round.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseSemver,
    ::testing::Values(SemverCase{"1.2.3", true, 1, 2, 3, ""}, SemverCase{"1.2", false, 0, 0, 0, ""},
                      SemverCase{"1.2.3.4", false, 0, 0, 0, ""}, SemverCase{"01.2.3", true, 1, 2, 3, ""},
                      SemverCase{"1.2.3-", true, 1, 2, 3, ""}, SemverCase{"1.2.3-rc.1+b5", true, 1, 2, 3, "rc.1+b5"},
                      SemverCase{"1.2.x", false, 0, 0, 0, ""}, SemverCase{"1.2.3+5", false, 0, 0, 0, ""},
                      SemverCase{"1.2.3.", false, 0, 0, 0, ""}, SemverCase{"1..3", false, 0, 0, 0, ""},
                      SemverCase{"-1.2.3", false, 0, 0, 0, ""}, SemverCase{" 1.2.3", false, 0, 0, 0, ""},
                      SemverCase{"9223372036854775807.0.0", true, INT64_MAX, 0, 0, ""},
                      SemverCase{"9223372036854775808.0.0", false, 0, 0, 0, ""}), kvtest::CaseName());

struct CompareCase {
    std::string a, b;
    // The expected sign of comparing a with b: -1 when a sorts first, 0 when they are equal, 1
    // when b sorts first.
    int sign;
};

void PrintTo(const CompareCase& c, std::ostream* os)
{
    *os << c.a << " vs " << c.b;
}

class CompareSemver : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareSemver, OrdersVersions)
{
    const CompareCase& c = GetParam();
    const int r = compare_semver(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so compare_semver is free to return other magnitudes: for
    // r = 5 this is 1 - 0 = 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign; an order that answered "less" both ways would
    // break sorting and the choice of a newest version.
    const int back = compare_semver(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
}

// Numbers compare as numbers, so 1.10.0 is above 1.9.0 and 2.0.0 is below 10.0.0. Prereleases
// compare as text: beta.10 sorts before beta.9 because '1' comes before '9'. A version with a
// prerelease is below the same one without. "abc" is no version, and its place above "1.0.0"
// agrees with text order.
INSTANTIATE_TEST_SUITE_P(Table, CompareSemver,
                         ::testing::Values(CompareCase{"1.0.0-rc", "1.0.0", -1}, CompareCase{"1.10.0", "1.9.0", 1},
                                           CompareCase{"1.0.0-beta.10", "1.0.0-beta.9", -1},
                                           CompareCase{"abc", "1.0.0", 1}, CompareCase{"2.0.0", "10.0.0", -1},
                                           CompareCase{"01.0.0", "1.0.0", 0}, CompareCase{"1.0.0-", "1.0.0-", 0},
                                           CompareCase{"1.0.0-a", "1.0.0-b", -1}), kvtest::CaseName());

struct SatisfyCase {
    std::string version, requirement;
    bool ok;
};

void PrintTo(const SatisfyCase& c, std::ostream* os)
{
    *os << c.version << " against '" << c.requirement << "'";
}

class VersionSatisfies : public ::testing::TestWithParam<SatisfyCase> {};

TEST_P(VersionSatisfies, MatchesRequirement)
{
    const SatisfyCase& c = GetParam();
    EXPECT_EQ(version_satisfies(c.version, c.requirement), c.ok) << c.version << " against " << c.requirement;
}

// An empty requirement and "*" accept even text that is no version. A caret asks for the same
// major number and at least the given version, with no special case for major 0: 0.9.0 meets
// ^0.1.0. Without an operator the texts must be identical, so "01.0.0" does not meet "1.0.0"
// although compare_semver calls them equal. A single "=" is no operator, which is why "=1.0.0"
// fails against 1.0.0.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionSatisfies,
    ::testing::Values(SatisfyCase{"0.0.1", "*", true}, SatisfyCase{"anything", "", true},
                      SatisfyCase{"1.9.9", "^1.2.0", true}, SatisfyCase{"2.0.0", "^1.2.0", false},
                      SatisfyCase{"1.1.9", "^1.2.0", false}, SatisfyCase{"0.9.0", "^0.1.0", true},
                      SatisfyCase{"1.0.0", "^x", false}, SatisfyCase{"1.0.0", "1.0.0", true},
                      SatisfyCase{"1.0.1", "1.0.0", false}, SatisfyCase{"01.0.0", "1.0.0", false},
                      SatisfyCase{"1.0.0", ">1.0.0", false}, SatisfyCase{"1.0.1", ">1.0.0", true},
                      SatisfyCase{"1.0.0", ">=1.0.0", true}, SatisfyCase{"1.0.0", "<=1.0.0", true},
                      SatisfyCase{"1.0.0-rc", "<1.0.0", true}, SatisfyCase{"1.0.0", "=1.0.0", false},
                      // No trimming: the blank makes the rest plain text, and
                      // " 1.0.0" sorts before "2.0.0".
                      SatisfyCase{"2.0.0", ">= 1.0.0", true}, SatisfyCase{"0.5.0", ">= 1.0.0", true}), kvtest::CaseName());

// ---------------------------------------------------------------- values

TEST(ParseHexBytes, BlanksAndUnderscoresSeparateDigits)
{
    std::vector<uint8_t> out;
    // Separators are skipped and letter case does not matter; the eight digits left pair up into
    // four bytes.
    ASSERT_TRUE(parse_hex_bytes("DE ad_BE\tef", out));
    EXPECT_EQ(out, (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    // Input of separators alone is a success with no bytes, and it must clear the four bytes left
    // in out by the call before.
    ASSERT_TRUE(parse_hex_bytes(" \n_ ", out));
    EXPECT_TRUE(out.empty());
}

TEST(ParseHexBytes, OddCountLeavesOutputAndBadDigitStops)
{
    // Filled beforehand, so that a call which leaves the output alone can be told from one that
    // clears it.
    std::vector<uint8_t> out = {1, 2};
    // Three digits cannot form whole bytes. The count is refused before out is touched, so the old
    // contents survive.
    EXPECT_FALSE(parse_hex_bytes("abc", out));
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2}));
    EXPECT_FALSE(parse_hex_bytes("zz", out));
    EXPECT_FALSE(parse_hex_bytes("12zz", out));
    // The digit count of "12zz" is even, so decoding starts: 12 is stored, then z stops it. After
    // a false result out may hold the bytes decoded so far, and a caller must not take it for the
    // old value or a full one.
    EXPECT_EQ(out, (std::vector<uint8_t>{0x12}));
    // There is no prefix handling: the x counts as a bad digit.
    EXPECT_FALSE(parse_hex_bytes("0x12", out));
}

struct IntCase {
    std::string text;
    bool ok;
    // Compared only when ok is true; the refused rows carry 0 as a filler.
    int64_t value;
};

void PrintTo(const IntCase& c, std::ostream* os)
{
    *os << "'" << c.text << "'";
}

class CanonicalInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(CanonicalInt, OnlyThePrintedForm)
{
    // A start value that no row expects, so a call that reports success without storing a number
    // is noticed.
    int64_t v = 12345;
    EXPECT_EQ(parse_canonical_int64(GetParam().text, v), GetParam().ok) << "'" << GetParam().text << "'";
    if (GetParam().ok) {
        EXPECT_EQ(v, GetParam().value);
    }
}

// Each integer has one accepted spelling, the one it would be printed with. "+7", "07", "-0" and
// "7 " are therefore refused although they could be read as numbers. Both ends of the int64 range
// are accepted and one past the upper end is not.
INSTANTIATE_TEST_SUITE_P(Table, CanonicalInt,
                         ::testing::Values(IntCase{"7", true, 7}, IntCase{"-12", true, -12}, IntCase{"0", true, 0},
                                           IntCase{"-9223372036854775808", true, INT64_MIN},
                                           IntCase{"9223372036854775807", true, INT64_MAX},
                                           IntCase{"9223372036854775808", false, 0}, IntCase{"+7", false, 0},
                                           IntCase{" 7", false, 0}, IntCase{"7 ", false, 0}, IntCase{"07", false, 0},
                                           IntCase{"-0", false, 0}, IntCase{"1e3", false, 0}, IntCase{"", false, 0},
                                           IntCase{"-", false, 0}), kvtest::CaseName());

// Base option for the tests below. Its feature "main" matches the one that ordered() and
// conditions_error() use; callers needing more than one option replace the id and the label.
ModOption integer_option(int64_t min, int64_t max, int64_t step)
{
    ModOption o;
    o.feature = "main";
    o.id = "level";
    o.label = "Level";
    o.type = ModOptionType::integer;
    o.min = min;
    o.max = max;
    o.step = step;
    return o;
}

TEST(ValidOptionValue, IntegerNeedsTheStepGrid)
{
    // The grid starts at min and not at zero: 2, 6, 10. So 4 is refused, as (4 - 2) % 4 leaves 2,
    // and 14 lies on the grid but above max. "06" fails earlier, for not being the canonical
    // spelling of 6.
    const ModOption o = integer_option(2, 10, 4);
    for (const char* ok : {"2", "6", "10"})
        EXPECT_TRUE(valid_option_value(o, ok)) << ok;
    for (const char* bad : {"4", "14", "06", "-2", "x", ""})
        EXPECT_FALSE(valid_option_value(o, bad)) << bad;
    // A step of 0 defines no grid, so even min itself is refused, and the check must not divide by
    // it.
    EXPECT_FALSE(valid_option_value(integer_option(2, 10, 0), "2"));
    // The whole signed range with step 1: the distance is taken unsigned.
    const ModOption wide = integer_option(INT64_MIN, INT64_MAX, 1);
    // The distance from min is 18446744073709551615 here, which no int64_t can hold; a signed
    // subtraction would overflow.
    EXPECT_TRUE(valid_option_value(wide, "9223372036854775807"));
    EXPECT_TRUE(valid_option_value(wide, "-9223372036854775808"));
}

TEST(ValidOptionValue, BooleanAndChoiceAreExact)
{
    ModOption b;
    b.type = ModOptionType::boolean;
    EXPECT_TRUE(valid_option_value(b, "true"));
    EXPECT_TRUE(valid_option_value(b, "false"));
    EXPECT_FALSE(valid_option_value(b, "True"));
    EXPECT_FALSE(valid_option_value(b, "1"));
    ModOption c;
    c.type = ModOptionType::choice;
    // The first text of each pair is the value and the second its label. An empty value is legal
    // when it is listed, and the label "Fast" is not accepted in place of "fast".
    c.choices = {{"fast", "Fast"}, {"", "None"}};
    EXPECT_TRUE(valid_option_value(c, "fast"));
    EXPECT_TRUE(valid_option_value(c, ""));
    EXPECT_FALSE(valid_option_value(c, "Fast"));
    ModOption odd;
    // A number that matches none of the option types tested here must be refused, and not fall
    // through to the rule of another type.
    odd.type = ModOptionType(7);
    EXPECT_FALSE(valid_option_value(odd, "true"));
}

struct FitCase {
    // The addend is applied to both ends of the range before they are held against the encoding.
    int64_t min, max, addend;
    ModValueEncoding encoding;
    bool fits;
};

// The encoding is cast to a number because an enum class has no stream output of its own.
void PrintTo(const FitCase& c, std::ostream* os)
{
    *os << c.min << ".." << c.max << " plus " << c.addend << " as " << uint32_t(c.encoding);
}

class RangeFits : public ::testing::TestWithParam<FitCase> {};

TEST_P(RangeFits, ShiftedRangeAgainstEncoding)
{
    const FitCase& c = GetParam();
    EXPECT_EQ(option_range_fits_encoding(integer_option(c.min, c.max, 1), c.encoding, c.addend), c.fits)
        << c.min << ".." << c.max << " + " << c.addend << " enc " << uint32_t(c.encoding);
}

// The shift can move a range in or out: -1..254 plus 1 is 0..255 and fits u8, while 0..255 plus 1
// reaches 256 and does not. A negative end fits none of the encodings listed. In the last two rows
// the sum itself leaves int64, INT64_MAX + 1 and INT64_MIN - 1, and must be refused rather than
// wrapped into range.
INSTANTIATE_TEST_SUITE_P(
    Table, RangeFits,
    ::testing::Values(FitCase{0, 255, 0, ModValueEncoding::u8, true}, FitCase{0, 255, 1, ModValueEncoding::u8, false},
                      FitCase{-1, 254, 1, ModValueEncoding::u8, true}, FitCase{-1, 0, 0, ModValueEncoding::u8, false},
                      FitCase{-1, 0, 0, ModValueEncoding::u16le, false},
                      FitCase{-1, 0, 0, ModValueEncoding::u32le, false},
                      FitCase{-1, 0, 0, ModValueEncoding::mips_lui_ori_u32, false},
                      FitCase{0, 65535, 0, ModValueEncoding::u16le, true},
                      FitCase{0, 65536, 0, ModValueEncoding::u16le, false},
                      FitCase{0, 4294967295, 0, ModValueEncoding::u32le, true},
                      FitCase{0, 4294967295, 0, ModValueEncoding::mips_lui_ori_u32, true},
                      FitCase{1, 4294967296, -1, ModValueEncoding::u32le, true},
                      FitCase{0, INT64_MAX, 1, ModValueEncoding::u32le, false},
                      FitCase{INT64_MIN, 0, -1, ModValueEncoding::u32le, false}), kvtest::CaseName());

// ---------------------------------------------------------------- constraints

ModPackage package_with_levels()
{
    ModPackage p;
    ModOption a = integer_option(0, 10, 1);
    a.id = "near";
    a.label = "Near distance";
    ModOption b = integer_option(0, 10, 1);
    b.id = "far";
    b.label = "Far distance";
    p.options = {a, b};
    return p;
}

// Builds a constraint over neighbouring ids of the list: each value must be at most the next one,
// or at least the next one when nonincreasing is set.
ModConstraint ordered(std::vector<std::string> ids, bool nonincreasing)
{
    ModConstraint c;
    c.feature = "main";
    c.kind = ModConstraintKind::ordered_integer;
    c.nonincreasing = nonincreasing ? 1 : 0;
    c.options = std::move(ids);
    return c;
}

TEST(ConstraintSatisfied, OrderedPairsWithLabelsInTheDetail)
{
    const ModPackage p = package_with_levels();
    // "gone" has a value but no option in the package, so a message about it has no label to show
    // and falls back to the id.
    std::map<std::string, std::string> values = {{"near", "5"}, {"far", "3"}, {"gone", "9"}};
    // Captures the map by reference, so the later changes to "far" reach the calls that follow.
    auto value_of = [&](const std::string& id) { return values[id]; };
    std::string detail;
    // 5 <= 3 is false. The message names the options by their labels and words the relation that
    // was wanted, not the one found.
    EXPECT_FALSE(constraint_satisfied(p, ordered({"near", "far"}, false), value_of, &detail));
    EXPECT_EQ(detail, "Near distance must be less than or equal to Far distance");
    EXPECT_TRUE(constraint_satisfied(p, ordered({"near", "far"}, true), value_of, &detail));
    EXPECT_FALSE(constraint_satisfied(p, ordered({"far", "gone"}, true), value_of, &detail));
    EXPECT_EQ(detail, "Far distance must be greater than or equal to gone");
    values["far"] = "5";
    // Equal neighbours hold, as 5 <= 5: the order is not strict. A null detail is accepted.
    EXPECT_TRUE(constraint_satisfied(p, ordered({"near", "far"}, false), value_of, nullptr));
    // The same spelling rule as for option values: "05" is not a canonical integer, so the
    // constraint fails instead of comparing it as 5.
    values["far"] = "05";
    // Emptied so that the text checked next can only come from the following call.
    detail.clear();
    EXPECT_FALSE(constraint_satisfied(p, ordered({"near", "far"}, false), value_of, &detail));
    EXPECT_EQ(detail, "constraint references a non-integer value");
    // The failing path has a message to give here and must not write it through a null pointer.
    EXPECT_FALSE(constraint_satisfied(p, ordered({"near", "far"}, false), value_of, nullptr));
}

TEST(ConstraintSatisfied, ShortListsHoldAndOtherKindsDoNot)
{
    const ModPackage p = package_with_levels();
    // Answers with text that is no integer. The lists of one and no ids still hold, which shows
    // that a list without a pair does not fail over its values.
    auto value_of = [](const std::string&) { return std::string("x"); };
    EXPECT_TRUE(constraint_satisfied(p, ordered({"near"}, false), value_of));
    EXPECT_TRUE(constraint_satisfied(p, ordered({}, false), value_of));
    ModConstraint r;
    // This function decides only ordered_integer among the two kinds used here. For
    // requires_feature it returns false and leaves detail alone, so a caller cannot count on a
    // message with each false.
    r.kind = ModConstraintKind::requires_feature;
    std::string detail = "untouched";
    EXPECT_FALSE(constraint_satisfied(p, r, value_of, &detail));
    EXPECT_EQ(detail, "untouched");
}

// ---------------------------------------------------------------- conditions

toml::value toml_entry(const std::string& text)
{
    std::istringstream in(text);
    return toml::parse(in, "entry.toml");
}

// Runs read_conditions against a boolean "on" and an integer "a" from 0 to 3. Returns the text of
// the exception, or an empty string on success; out is filled only on success.
std::string conditions_error(const std::string& text, std::map<std::string, std::string>* out = nullptr)
{
    ModOption on;
    on.feature = "main";
    on.id = "on";
    on.type = ModOptionType::boolean;
    ModOption a = integer_option(0, 3, 1);
    a.id = "a";
    const std::vector<ModOption> options = {on, a};
    std::map<std::string, std::string> conditions;
    try {
        // The last argument names the entry being read and becomes the first word of the rule
        // messages.
        read_conditions(toml_entry(text), options, "main", conditions, "overlay");
    } catch (const std::exception& e) {
        return e.what();
    }
    if (out)
        *out = conditions;
    return "";
}

TEST(ReadConditions, BothFormsMergeAndConflictsFail)
{
    std::map<std::string, std::string> got;
    // "a" is given in both forms with the same value, which counts as one condition and not as a
    // conflict.
    EXPECT_EQ(conditions_error("when_option = \"a\"\nwhen_value = \"1\"\nwhen = { on = \"true\", a = \"1\" }\n", &got),
              "");
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"a", "1"}, {"on", "true"}}));
    EXPECT_EQ(conditions_error("when_option = \"a\"\nwhen_value = \"1\"\nwhen = { a = \"2\" }\n"),
              "overlay has conflicting conditions for a");
    // An entry without conditions is valid. The map still holds two from the first call, so the
    // next check proves that they were replaced.
    EXPECT_EQ(conditions_error("", &got), "");
    EXPECT_TRUE(got.empty());
}

TEST(ReadConditions, EachRuleHasItsMessage)
{
    EXPECT_EQ(conditions_error("when_option = \"a\"\n"), "overlay condition requires both when_option and when_value");
    EXPECT_EQ(conditions_error("when_value = \"1\"\n"), "overlay condition requires both when_option and when_value");
    EXPECT_EQ(conditions_error("when = { b = \"1\" }\n"), "overlay references unknown option");
    // The option exists, but 4 is above its max of 3: condition values go by the same rules as
    // option values.
    EXPECT_EQ(conditions_error("when = { a = \"4\" }\n"), "overlay condition has invalid option value");
    EXPECT_EQ(conditions_error("when = { on = \"yes\" }\n"), "overlay condition has invalid option value");
    // Values must be strings; the library's type error passes through.
    EXPECT_NE(conditions_error("when = { a = 1 }\n").find("bad_cast"), std::string::npos);
    // Here when itself has the wrong type, a string where a table is needed.
    EXPECT_NE(conditions_error("when = \"a\"\n").find("bad_cast"), std::string::npos);
    EXPECT_NE(conditions_error("when_option = 1\nwhen_value = \"1\"\n").find("bad_cast"), std::string::npos);
}

// ---------------------------------------------------------------- fingerprints and names

TEST(FingerprintText, KnownDigestsInLowerCaseHex)
{
    EXPECT_EQ(fingerprint_text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(fingerprint_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The length is passed because a string built from the literal alone would end at the NUL and
    // equal "a".
    const std::string with_nul("a\0b", 3);
    // Differing digests show that the bytes from the NUL onwards are hashed too.
    EXPECT_NE(fingerprint_text(with_nul), fingerprint_text("a"));
}

struct NameCase {
    std::string name;
    bool safe;
};

void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << "'" << c.name.substr(0, 24) << "' " << c.name.size();
}

class SafeArchiveName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeArchiveName, LexicalRule)
{
    EXPECT_EQ(safe_archive_name(GetParam().name), GetParam().safe) << "'" << GetParam().name << "'";
}

// Both slashes separate parts, and the path is followed by depth: "a/../b" comes back to the root
// and goes on to b, while "a\\..\\..\\x" goes 1, 0, -1 and is refused. A name must also end at a
// file, so "a/..", "a/" and "." fail. Absolute names and drive prefixes are refused, and the
// length limit is 512.
INSTANTIATE_TEST_SUITE_P(
    Table, SafeArchiveName,
    ::testing::Values(NameCase{"a/b.bin", true}, NameCase{"a/../b", true}, NameCase{"a\\b.bin", true},
                      NameCase{"./a", true}, NameCase{"a//b", true}, NameCase{std::string(512, 'a'), true},
                      NameCase{"../x", false}, NameCase{"a/..", false}, NameCase{"a/", false}, NameCase{".", false},
                      NameCase{"", false}, NameCase{"/etc/passwd", false}, NameCase{"\\x", false},
                      NameCase{"c:x", false}, NameCase{"Z:\\x", false}, NameCase{"a\\..\\..\\x", false},
                      NameCase{"a/b/../../..", false}, NameCase{std::string(513, 'a'), false}), kvtest::CaseName());

// ---------------------------------------------------------------- whole files

class ReadFile : public ::testing::Test {
protected:
    // A folder of its own for each test; googletest also runs TearDown after a failed ASSERT, so
    // the files do not pile up.
    void SetUp() override { dir_ = kvtest::make_temp_dir("modfile"); }
    void TearDown() override { kvtest::remove_tree(dir_); }
    fs::path path(const char* name) const { return fs::path(dir_) / name; }
    std::string dir_;
};

TEST_F(ReadFile, WholeFileOrEmpty)
{
    // The length of 3 keeps the NUL in the data. The stream is a temporary, so the file is flushed
    // and closed at the end of the statement, before it is read.
    std::ofstream(path("data.bin"), std::ios::binary) << std::string("\x01\x00\x02", 3);
    std::ofstream(path("empty.bin"), std::ios::binary);
    // The old byte must be gone after the read: the contents replace the vector and are not
    // appended.
    std::vector<uint8_t> out = {9};
    std::string error = "untouched";
    ASSERT_TRUE(read_file(path("data.bin"), out, &error));
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 0, 2}));
    // An empty file is a success with no bytes, so callers must tell failure by the return value
    // and not by an empty vector.
    ASSERT_TRUE(read_file(path("empty.bin"), out, &error));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(error, "untouched");
}

TEST_F(ReadFile, RefusalsCarryTheirTexts)
{
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_FALSE(read_file(path("missing.bin"), out, &error));
    EXPECT_EQ(error, "cannot open " + path("missing.bin").string());
    EXPECT_FALSE(read_file(path("missing.bin"), out, nullptr));
    // One byte over the limit; the file is sparse, so nothing is written.
    const fs::path big = path("big.bin");
    // Creates the file, since resize_file can only change one that exists.
    std::ofstream(big, std::ios::binary);
    // 0x10000001 is 268435457 bytes, 256 MiB and one more.
    fs::resize_file(big, 0x10000001);
    EXPECT_FALSE(read_file(big, out, &error));
    EXPECT_EQ(error, "archive is too large");
    // Folders and pipes are not files to read: a pipe without a writer
    // would otherwise block the open for ever.
    EXPECT_FALSE(read_file(fs::path(dir_), out, &error));
    EXPECT_EQ(error, "cannot open " + dir_);
    // If the pipe could not be made, the read below would fail for a missing file with the very
    // same text, and the test would pass without having met a pipe.
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    EXPECT_FALSE(read_file(path("pipe"), out, &error));
    EXPECT_EQ(error, "cannot open " + path("pipe").string());
}

// ---------------------------------------------------------------- records

TEST(ModPackageRecord, DefaultsAndDeepCopies)
{
    const ModPackage fresh;
    EXPECT_EQ(fresh.format_version, 0u);
    EXPECT_EQ(fresh.resolver, "declarative");
    EXPECT_EQ(fresh.save_compatibility, "shared");
    EXPECT_TRUE(fresh.id.empty() && fresh.name.empty() && fresh.directory.empty());
    EXPECT_TRUE(fresh.targets.empty() && fresh.features.empty() && fresh.patches.empty() && fresh.overlays.empty());

    ModPackage a;
    ModPatch patch;
    // Given out of order on purpose or not, the entries are looked up by key, so their order here
    // does not matter.
    patch.when = {{"b", "2"}, {"a", "1"}};
    a.patches.push_back(patch);
    ModPackage b = a;
    // The change goes two containers deep, into the map inside a patch, so a copy that shared
    // either of them would show up in a.
    b.patches[0].when["a"] = "9";
    EXPECT_EQ(a.patches[0].when.at("a"), "1");
    ModPackage c = std::move(b);
    // Holds only while ModPackage has a real move: if it fell back to copying, for instance after
    // a destructor was declared for it, b would keep its patch.
    EXPECT_TRUE(b.patches.empty());
    EXPECT_EQ(c.patches[0].when.at("a"), "9");
}

} // namespace
