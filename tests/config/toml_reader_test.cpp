// The reader's reply, between the process that parses a document and the
// program: the library's values encoded with their places, decoded back to
// the same values over our own copy of the text, and every reply that breaks
// the form (cut short, a count past its bytes, a place outside the text, a
// key twice, levels past the bound...) refused with where and why, never
// read past its end, never recursed into without bound.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "config/toml_reader.h"
#include "toml_compare.h"
#include "case_names.h"

using namespace KestrovanV4;

namespace {

toml::value parse_here(const std::string& text)
{
    std::istringstream in(text);
    return toml::parse(in, "doc.toml");
}

// The reply the reader makes for a document the library reads.
std::string reply_for(const std::string& text)
{
    const toml::value root = parse_here(text);
    const auto* r = dynamic_cast<const toml::detail::region*>(toml::detail::get_region(root));
    return toml_reader::encode_values(root, *r->source());
}

const char* const kRich =
    "\xEF\xBB\xBF# all kinds\ntitle = \"T\\u00e9\"\nl = 'lit'\nml = '''\nx'''\nmb = \"\"\"a\\\n  b\"\"\"\n"
    "i = -9223372036854775808\nj = 9223372036854775807\nf = [nan, -0.0, inf, 1e300]\nb = [true, false]\n"
    "od = 1979-05-27T07:32:00.999999-07:30\nld = 1979-05-27T00:32:00\nd = 0001-01-01\nt = 23:59:60.5\n"
    "inl = {a.b = 1, c = []}\n[s.t]\nk = [[1], [\"2\"]]\n[[aot]]\nx = 1\n[[aot]]\ny.z = 2\n";

TEST(TomlReply, DecodesToTheSameValuesAtTheSamePlaces)
{
    for (const std::string text : {std::string(kRich), std::string(""), std::string("a = 1"),
                                   std::string("a = 1\r\nb = 'crlf'\r\n")}) {
        SCOPED_TRACE(text);
        const toml_reader::Reply reply = toml_reader::decode_reply(reply_for(text), text, "doc.toml", 1u << 20);
        ASSERT_EQ(reply.ending, toml_reader::Ending::Values);
        EXPECT_EQ(kvtest::toml_difference(reply.values, parse_here(text)), "");
    }
    const toml_reader::Reply ending =
        toml_reader::decode_reply(toml_reader::encode_ending(toml_reader::Ending::SyntaxError, "why"), "", "d", 1);
    EXPECT_EQ(ending.ending, toml_reader::Ending::SyntaxError);
    EXPECT_EQ(ending.message, "why");
}

std::string malformed(const std::string& reply, const std::string& text, uint64_t max_values = 1u << 20)
{
    try {
        (void)toml_reader::decode_reply(reply, text, "doc.toml", max_values);
    } catch (const toml_reader::MalformedReply& e) {
        return e.what();
    }
    return "(decoded)";
}

TEST(TomlReply, EveryReplyCutShortIsRefused)
{
    const std::string reply = reply_for(kRich);
    for (size_t n = 0; n < reply.size(); n++)
        ASSERT_NE(malformed(reply.substr(0, n), kRich), "(decoded)") << n;
    EXPECT_EQ(malformed(reply, kRich), "(decoded)");
}

// Every byte changed to every value: the decoder refuses or decodes, and
// reads nothing outside the reply (the sanitizer build would see it).
TEST(TomlReply, EveryByteChangedIsDecodedOrRefused)
{
    const std::string text = "a = [1, 'x', {b = 2.5}]\n[t]\nc = 1979-05-27\n";
    const std::string reply = reply_for(text);
    for (size_t i = 0; i < reply.size(); i++)
        for (int v = 0; v < 256; v++) {
            std::string changed = reply;
            changed[i] = char(v);
            (void)malformed(changed, text);
        }
}

// Replies written by hand.
struct Out {
    std::string b = std::string("KVTR") + char(1);
    Out& u8(int v)
    {
        b.push_back(char(v));
        return *this;
    }
    Out& varint(uint64_t v)
    {
        while (v >= 0x80) {
            b.push_back(char(uint8_t(v) | 0x80));
            v >>= 7;
        }
        b.push_back(char(v));
        return *this;
    }
    Out& bytes(const std::string& s)
    {
        varint(s.size());
        b += s;
        return *this;
    }
    // The ending, and no memory said.
    Out& ending(int e) { return u8(e).varint(0); }
    // A value's type and no place.
    Out& node(toml::value_t t) { return u8(int(t)).u8(0); }
    // A date's fields as the reader writes them: the month counts from 0.
    Out& date(uint64_t year, int month, int day) { return varint(year).u8(month).u8(day); }
    Out& time(int h, int m, int s, uint64_t ms = 0, uint64_t us = 0, uint64_t ns = 0)
    {
        return u8(h).u8(m).u8(s).varint(ms).varint(us).varint(ns);
    }
    Out& offset(int hours, int minutes) { return u8(uint8_t(int8_t(hours))).u8(uint8_t(int8_t(minutes))); }
    // A document of one key, "k", whose value is of type t and follows.
    Out& one(toml::value_t t) { return ending(0).node(toml::value_t::table).varint(1).bytes("k").node(t); }
};

constexpr auto kTable = toml::value_t::table;
constexpr auto kArray = toml::value_t::array;
constexpr auto kInteger = toml::value_t::integer;
constexpr auto kLocalDate = toml::value_t::local_date;
constexpr auto kLocalTime = toml::value_t::local_time;
constexpr auto kOffsetDateTime = toml::value_t::offset_datetime;

struct Bad {
    const char* name;
    std::string reply;
    std::string error;
    uint64_t max_values = 1u << 20;
};

void PrintTo(const Bad& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class MalformedReplyTest : public ::testing::TestWithParam<Bad> {};

TEST_P(MalformedReplyTest, IsRefusedSayingWhereAndWhy)
{
    // The text the places count in: 10 bytes with the line feed added.
    EXPECT_EQ(malformed(GetParam().reply, "a = 12345", GetParam().max_values), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, MalformedReplyTest,
    ::testing::Values(
        Bad{"Empty", "", "the reply at byte 0 runs past the end"},
        Bad{"NotAReply", "KVTX\x01\x00", "the reply at byte 0 does not begin as a reply"},
        Bad{"OfAnotherVersion", std::string("KVTR\x02\x00", 6), "the reply at byte 5 is of another version"},
        Bad{"UnknownEnding", Out().u8(9).b, "the ending at byte 6 is none the reader knows"},
        Bad{"UnknownType", Out().ending(0).u8(11).u8(0).b, "a type at byte 9 is none the reader knows"},
        Bad{"EmptyType", Out().ending(0).u8(0).u8(0).b, "a type at byte 9 is none the reader knows"},
        Bad{"RootNotATable", Out().ending(0).node(kInteger).varint(2).b, "the document at byte 10 is not a table"},
        Bad{"PlaceStartsPastTheText", Out().ending(0).u8(int(kTable)).varint(12).varint(0).varint(0).b,
            "a place at byte 10 lies outside the text"},
        Bad{"PlaceEndsPastTheText", Out().ending(0).u8(int(kTable)).varint(5).varint(7).varint(0).b,
            "a place at byte 10 lies outside the text"},
        Bad{"PlaceToTheEndOfTheText", Out().ending(0).u8(int(kTable)).varint(1).varint(10).varint(0).b, "(decoded)"},
        Bad{"KeyTwice",
            Out().ending(0).node(kTable).varint(2).bytes("k").node(kInteger).varint(0).bytes("k").node(kInteger).varint(0).b,
            "a key at byte 20 is in its table twice"},
        Bad{"BooleanOfTwo", Out().ending(0).node(kTable).varint(1).bytes("k").u8(1).u8(0).u8(2).b,
            "a boolean at byte 15 is neither true nor false"},
        Bad{"StringOfAThirdKind", Out().ending(0).node(kTable).varint(1).bytes("k").u8(4).u8(0).u8(2).bytes("s").b,
            "a string's kind at byte 15 is neither basic nor literal"},
        Bad{"StringPastTheEnd", Out().ending(0).node(kTable).varint(1).bytes("k").u8(4).u8(0).u8(0).varint(5).b + "abc",
            "a string at byte 16 runs past the end"},
        Bad{"CountPastItsBytes", Out().ending(0).node(kTable).varint(1).bytes("k").node(kArray).varint(1000000000).b,
            "an array's length at byte 19 is more than the bytes that follow hold"},
        Bad{"NumberOfElevenBytes", Out().ending(0).node(kTable).varint(1).bytes("k").node(kInteger).b + std::string(10, '\xFF') + "\x01",
            "an integer at byte 24 is more than 64 bits"},
        Bad{"NumberWithAnIdleByte", Out().ending(0).node(kTable).varint(1).bytes("k").node(kInteger).u8(0x81).u8(0).b,
            "an integer at byte 16 is written with a byte too many"},
        // Each range of a date, a time and an offset, one field past it (and
        // the ends of every range, which decode).
        Bad{"DateAndTimeAtTheirHighestEnds",
            Out().one(kOffsetDateTime).date(9999, 11, 31).time(23, 59, 60, 999, 999, 999).offset(23, 59).b, "(decoded)"},
        Bad{"DateAndTimeAtTheirLowestEnds", Out().one(kOffsetDateTime).date(0, 0, 1).time(0, 0, 0).offset(-23, -59).b,
            "(decoded)"},
        Bad{"YearTenThousand", Out().one(kLocalDate).date(10000, 0, 1).b, "a date at byte 18 is out of range"},
        Bad{"MonthTwelve", Out().one(kLocalDate).date(1979, 12, 1).b, "a date at byte 18 is out of range"},
        Bad{"DayNought", Out().one(kLocalDate).date(1979, 0, 0).b, "a date at byte 18 is out of range"},
        Bad{"DayThirtyTwo", Out().one(kLocalDate).date(1979, 0, 32).b, "a date at byte 18 is out of range"},
        Bad{"HourTwentyFour", Out().one(kLocalTime).time(24, 0, 0).b, "a time at byte 20 is out of range"},
        Bad{"MinuteSixty", Out().one(kLocalTime).time(0, 60, 0).b, "a time at byte 20 is out of range"},
        Bad{"SecondSixtyOne", Out().one(kLocalTime).time(0, 0, 61).b, "a time at byte 20 is out of range"},
        Bad{"AThousandMilliseconds", Out().one(kLocalTime).time(0, 0, 0, 1000).b, "a time at byte 21 is out of range"},
        Bad{"AThousandMicroseconds", Out().one(kLocalTime).time(0, 0, 0, 0, 1000).b, "a time at byte 21 is out of range"},
        Bad{"AThousandNanoseconds", Out().one(kLocalTime).time(0, 0, 0, 0, 0, 1000).b, "a time at byte 21 is out of range"},
        Bad{"DateOfALocalDateTimeOutOfRange", Out().one(toml::value_t::local_datetime).date(1979, 0, 32).b,
            "a date at byte 18 is out of range"},
        Bad{"TimeOfALocalDateTimeOutOfRange", Out().one(toml::value_t::local_datetime).date(1979, 0, 1).time(24, 0, 0).b,
            "a time at byte 24 is out of range"},
        Bad{"OffsetOfTwentyFourHours", Out().one(kOffsetDateTime).date(1979, 0, 1).time(0, 0, 0).offset(24, 0).b,
            "an offset at byte 26 is out of range"},
        Bad{"OffsetOfMinusTwentyFourHours", Out().one(kOffsetDateTime).date(1979, 0, 1).time(0, 0, 0).offset(-24, 0).b,
            "an offset at byte 26 is out of range"},
        Bad{"OffsetOfSixtyMinutes", Out().one(kOffsetDateTime).date(1979, 0, 1).time(0, 0, 0).offset(0, 60).b,
            "an offset at byte 26 is out of range"},
        Bad{"OffsetOfMinusSixtyMinutes", Out().one(kOffsetDateTime).date(1979, 0, 1).time(0, 0, 0).offset(0, -60).b,
            "an offset at byte 26 is out of range"},
        Bad{"OffsetOfMixedSigns", Out().one(kOffsetDateTime).date(1979, 0, 1).time(0, 0, 0).offset(1, -30).b,
            "an offset at byte 26 is out of range"},
        Bad{"OffsetOfMixedSignsTheOtherWay", Out().one(kOffsetDateTime).date(1979, 0, 1).time(0, 0, 0).offset(-1, 30).b,
            "an offset at byte 26 is out of range"},
        Bad{"BytesAfterTheEnd", Out().ending(0).node(kTable).varint(0).u8(0).b, "the reply at byte 10 goes on past its end"},
        Bad{"MoreValuesThanItMayMake", Out().ending(0).node(kTable).varint(2).bytes("a").node(kInteger).varint(0).bytes("b").node(kInteger).varint(0).b,
            "a value at byte 17 is one more than the reply may make", 2},
        Bad{"MessageCutShort", Out().ending(1).varint(10).b + "why", "the message at byte 8 runs past the end"}),
    kvtest::CaseName());

// A reply may nest as deep as its bytes allow; the decoder refuses past the
// bound without recursing further, and the values it makes stay shallow
// enough to be copied and freed by recursion on any thread.
TEST(TomlReply, NestingPastTheBoundIsRefused)
{
    auto nested = [](uint32_t levels) {
        Out o;
        o.ending(0).node(kTable).varint(1).bytes("a");
        for (uint32_t i = 1; i < levels; i++)
            o.node(kArray).varint(1);
        o.node(kArray).varint(0);
        return o.b;
    };
    EXPECT_EQ(malformed(nested(toml_reader::kMaxNesting - 1), ""), "(decoded)");
    const std::string refusal = "arrays or tables nested deeper than " + std::to_string(toml_reader::kMaxNesting) +
                                " levels";
    EXPECT_EQ(malformed(nested(toml_reader::kMaxNesting), ""), refusal);
    EXPECT_EQ(malformed(nested(1000000), ""), refusal);
}

// A message quotes a document's line after " <n> | " and marks a place
// below it; a long line is cut at kQuotedLineBytes, at a character's start,
// and the mark moves to the "..." that stands for the rest.
TEST(TomlReply, QuotedLinesOfAMessageAreCut)
{
    const std::string head = "[error] toml::parse_array: bad\n --> d.toml\n   |\n";
    const std::string line = "a = [\"" + std::string(197, 'x') + "\xC3\xA9" + std::string(5000, 'y') + "]";
    const std::string message = head + " 1 | " + line + "\n   | " + std::string(3000, ' ') + "^--- here\n" +
                                "Hint: short\n";
    EXPECT_EQ(toml_reader::cut_quoted_lines(message),
              head + " 1 | a = [\"" + std::string(194, 'x') + "...\n   | " + std::string(200, ' ') + "^--- here\n" +
                  "Hint: short\n");
    // Short lines, and lines that only look like quotes, stay as they are.
    const std::string short_one = head + " 12 | a = 1\n    |     ^--- here\n";
    EXPECT_EQ(toml_reader::cut_quoted_lines(short_one), short_one);
    const std::string name = " --> " + std::string(300, 'p') + " | x\n";
    EXPECT_EQ(toml_reader::cut_quoted_lines(name), name);
}

} // namespace
