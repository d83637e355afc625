// Every TOML document the program reads passes one road: its bytes are
// checked (its kind's size, UTF-8 text: the library reads past its buffer on
// some malformed sequences), then the library reads it in a process of its
// own, under a time limit, a memory limit and a small stack. Whatever the
// library does with the text (a crash, a run past the time or the memory, a
// recursion past its stack) refuses the document with the file named and
// what happened, in every reader, and the program goes on; what it reads
// comes back as it read it, each value at its place in the text, so every
// message the readers print is the library's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sanitizer.h"
#include "captured_output.h"
#include "config/bios_profile.h"
#include "config/config_shared.h"
#include "config/game_config.h"
#include "config/game_options.h"
#include "config/toml_access.h"
#include "config/toml_reader.h"
#include "config/user_settings.h"
#include "mods/mod_packages.h"
#include "mods/text_xlate.h"
#include "config_test_support.h"
#include "reader_preload.h"
#include "test_files.h"
#include "toml_compare.h"
#include "case_names.h"

using namespace KestrovanV4;
namespace fs = std::filesystem;

namespace {

std::string repeat(const std::string& text, size_t n)
{
    std::string out;
    out.reserve(text.size() * n);
    for (size_t i = 0; i < n; i++)
        out += text;
    return out;
}

// A reader of one kind of document, in a scratch project folder: what it
// reports of the file (an exception's text, a message, standard error).
struct Reader {
    const char* name;
    const char* file; // below the scratch folder
    const toml_access::DocumentKind* kind;
    std::function<std::string(const fs::path& dir, const fs::path& file)> report;
};

void PrintTo(const Reader& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

std::string game_report(const fs::path&, const fs::path& f)
{
    return kvcfg::error_text_of([&] { load_game_config(f); });
}

const Reader kReaders[] = {
    Reader{"GameToml", "game.toml", &toml_access::kGameDescription, game_report},
    Reader{"SettingsToml", "settings.toml", &toml_access::kSettingsFile,
           [](const fs::path&, const fs::path& f) {
               return load_user_settings(f).parse_message;
           }},
    Reader{"BiosProfile", "profiles/scph1001.toml", &toml_access::kBiosProfile,
           [](const fs::path&, const fs::path& f) { return kvcfg::error_text_of([&] { load_bios_config(f); }); }},
    Reader{"GameOptions", "game_options.toml", &toml_access::kGameOptions,
           [](const fs::path&, const fs::path& f) { return kvcfg::error_text_of([&] { load_game_options(f); }); }},
    Reader{"ModManifest", "mods/packages/a/1.0.0/manifest.toml", &toml_access::kModManifest,
           [](const fs::path&, const fs::path& f) {
               ModPackage p;
               std::string error;
               EXPECT_FALSE(ModPackageManager::read_manifest(f, p, &error));
               return error;
           }},
    Reader{"ModState", "mods/state.toml", &toml_access::kModState,
           [](const fs::path& dir, const fs::path&) {
               ModPackageManager m;
               m.root = dir / "mods";
               std::string error;
               EXPECT_FALSE(m.load_state(&error));
               return error;
           }},
    Reader{"TranslationTable", "translations/t.toml", &toml_access::kTranslationTable,
           [](const fs::path& dir, const fs::path&) {
               kvtest::CapturedStderr captured_err;
               text_xlate_init(dir.string(), "en");
               return captured_err.text();
           }},
};

// Readers of files in a scratch project folder.
template <typename Row>
class ReaderTest : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        dir_ = fs::canonical(kvtest::make_temp_dir("readers"));
        fs::create_directories(dir_ / ".git");
    }
    void TearDown() override
    {
        toml_access::limit_reader_for_tests(0, 0);
        toml_access::limit_reader_clock_for_tests(0);
        text_xlate_reset_for_tests();
        kvtest::remove_tree(dir_.string());
    }
    fs::path dir_;
};

using NotUtf8Test = ReaderTest<Reader>;

TEST_P(NotUtf8Test, RefusedWithFileNameAndByteOffsetBeforeTheReaderStarts)
{
    const Reader& r = GetParam();
    const fs::path file = dir_ / r.file;
    struct Doc {
        std::string text;
        size_t offset;
    } docs[] = {
        {"'\xEC' = 1\n", 1},
        {"# comment\nname = \"caf\xE9\"\n", 21},
        {"x = '''\n\xED\xA0\x80'''\n", 8},
    };
    for (const Doc& d : docs) {
        SCOPED_TRACE(d.text);
        kvcfg::write_text(file, d.text);
        const uint64_t before = toml_reader::readings_started();
        const std::string report = r.report(dir_, file);
        EXPECT_NE(report.find(file.string()), std::string::npos) << report;
        EXPECT_NE(report.find("not UTF-8 text: byte " + std::to_string(d.offset) + " "), std::string::npos)
            << report;
        EXPECT_EQ(toml_reader::readings_started(), before) << "readers started";
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, NotUtf8Test, ::testing::ValuesIn(kReaders), kvtest::CaseName());

// Each kind of document is read whole, at every start: a file larger than
// such a file holds is refused unread, naming the file and the bound, and
// one at the bound is read.
using DocumentBoundTest = ReaderTest<Reader>;

// A comment line of exactly n bytes.
std::string padding(uint64_t n) { return "#" + std::string(size_t(n) - 2, 'x') + "\n"; }

TEST_P(DocumentBoundTest, OneByteOverIsRefusedNamingTheFile)
{
    const Reader& r = GetParam();
    const fs::path file = dir_ / r.file;
    kvcfg::write_text(file, padding(r.kind->max_bytes + 1));
    const uint64_t before = toml_reader::readings_started();
    const std::string report = r.report(dir_, file);
    EXPECT_NE(report.find(file.string() + ": larger than " + std::to_string(r.kind->max_bytes) +
                          " bytes, too large for a " + r.kind->name),
              std::string::npos)
        << report;
    EXPECT_EQ(toml_reader::readings_started(), before) << "readers started";

    kvcfg::write_text(file, padding(r.kind->max_bytes));
    EXPECT_EQ(toml_access::read_file(file, *r.kind).size(), r.kind->max_bytes);
    EXPECT_EQ(toml_access::parse_text(padding(r.kind->max_bytes), file.string(), *r.kind).as_table().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Readers, DocumentBoundTest, ::testing::ValuesIn(kReaders), kvtest::CaseName());

// The library takes back() of an empty array when a dotted key, a header or
// an inline table's key runs through one: fifteen bytes ended every start.
// In every reader each such document is refused, naming the file and what
// happened to the reader, and the program goes on.
struct CrashShape {
    const char* name;
    const char* text;
};

void PrintTo(const CrashShape& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

const CrashShape kCrashShapes[] = {
    {"DottedKeyThroughAnEmptyArray", "a = []\na.b = 1\n"},
    {"TableHeaderThroughAnEmptyArray", "a = []\n[a.b]\n"},
    {"ArrayTableHeaderThroughAnEmptyArray", "a = []\n[[a.b]]\n"},
    {"DottedKeyThroughANestedEmptyArray", "a.b = []\na.b.c = 1\n"},
    {"InlineTableKeyThroughAnEmptyArray", "x = {a = [], a.b = 1}\n"},
};

// The reason a crashed reader gives: its signal (the library runs into an
// address below an empty array's storage). (A sanitizer build starts the
// reader built without the sanitizer, whose fault is the same.)
const std::string kCrashed = "the TOML reader crashed (signal " + std::to_string(SIGSEGV) + ")";

class CrashShapeTest : public ReaderTest<std::tuple<Reader, CrashShape>> {};

TEST_P(CrashShapeTest, IsRefusedNamingTheFileAndTheCrash)
{
    const Reader& r = std::get<0>(GetParam());
    const CrashShape& shape = std::get<1>(GetParam());
    const fs::path file = dir_ / r.file;
    kvcfg::write_text(file, shape.text);
    const std::string report = r.report(dir_, file);
    EXPECT_NE(report.find(file.string() + ": " + kCrashed), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Readers, CrashShapeTest,
                         ::testing::Combine(::testing::ValuesIn(kReaders), ::testing::ValuesIn(kCrashShapes)),
                         [](const ::testing::TestParamInfo<std::tuple<Reader, CrashShape>>& i) {
                             return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
                         });

// The library copies the text of an array of tables' first header each time
// it appends another table to that array: a long first header and many short
// ones after it cost the product of the two (seconds for a quarter of a MiB,
// minutes for four). In every reader the reading ends at its time limit
// (shortened here to 20 ms: a reader built by clang reads the quarter MiB in
// a fifth of a second) and the document is not taken, naming the file and the
// limit; what a reading costs depends on the machine and the tools around
// the program, so it is never said to be a syntax error.
using SlowShapeTest = ReaderTest<Reader>;

TEST_P(SlowShapeTest, LongFirstArrayTableHeaderIsRefusedAtTheTimeLimit)
{
    const Reader& r = GetParam();
    const fs::path file = dir_ / r.file;
    const size_t n = size_t(r.kind->max_bytes);
    const std::string first = "[[a" + std::string(n * 5 / 8, ' ') + "]]\n";
    kvcfg::write_text(file, first + repeat("[[a]]\n", (n - first.size()) / 6));
    toml_access::limit_reader_for_tests(20, 0);
    const std::string report = r.report(dir_, file);
    EXPECT_NE(report.find(file.string()), std::string::npos) << report;
    EXPECT_NE(report.find("the TOML reader took longer than 0.02 s of processor time"), std::string::npos) << report;
    EXPECT_EQ(report.find("syntax error"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Readers, SlowShapeTest, ::testing::ValuesIn(kReaders), kvtest::CaseName());

// Shapes that each once reached the library unseen behind a check that
// modelled its grammar: now each is read, or refused for what the reading
// did, whatever a check would have made of it.
struct Shape {
    const char* name;
    std::string text;
    std::string outcome; // the refusal, or "read"
    uint32_t limit_ms = 0; // a shorter time limit, or 0
};

void PrintTo(const Shape& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class ShapeTest : public ::testing::TestWithParam<Shape> {
protected:
    void SetUp() override { toml_access::limit_reader_for_tests(GetParam().limit_ms, 0); }
    void TearDown() override { toml_access::limit_reader_for_tests(0, 0); }
};

// The refusal of a document (its own bytes decided it), "unread: " and why
// for a reading that judged nothing of it, or "read".
std::string outcome_of(const std::string& text, const toml_access::DocumentKind& kind)
{
    try {
        (void)toml_access::parse_text(text, "shape.toml", kind);
    } catch (const toml_access::DocumentRefused& e) {
        return e.what();
    } catch (const toml_access::DocumentUnread& e) {
        return std::string("unread: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
    return "read";
}

TEST_P(ShapeTest, IsReadOrRefusedForWhatTheReadingDid)
{
    const Shape& s = GetParam();
    EXPECT_EQ(outcome_of(s.text, toml_access::kModManifest), s.outcome);
}

const std::string kOutOfStack = "the TOML reader ran out of its 1024 KiB stack (arrays or tables nested too deep)";
const std::string kTooDeep = "arrays or tables nested deeper than 256 levels";

INSTANTIATE_TEST_SUITE_P(
    Shapes, ShapeTest,
    ::testing::Values(
        Shape{"FourQuotesLiteralThenNesting",
              "a = ['''x'''', " + repeat("[", 10000) + repeat("]", 10000) + "]\n", kOutOfStack},
        Shape{"FourQuotesBasicThenNesting",
              "a = [\"\"\"x\"\"\"\", " + repeat("{b = [", 5000) + repeat("]}", 5000) + "]\n", kOutOfStack},
        Shape{"EscapedQuoteThenFourQuotesThenNesting",
              "a = \"\"\"x\\\"\"\" then ''' more \"\"\"\nb = " + repeat("[", 20000) + repeat("]", 20000) + "\n",
              kOutOfStack},
        Shape{"EscapedQuoteThenFourQuotesThenValues",
              "a = [\"\"\"x\\\"\"\"\"\", " + repeat("1, ", 2000) + "]\n", "read"},
        Shape{"FourQuotesLiteralThenValues", "a = ['''x'''', " + repeat("1, ", 2000) + "]\n", "read"},
        // The library walks back through the comment lines above a value,
        // once for each value of its line.
        Shape{"CommentLinesAboveAFullLine", "a = [\n" + repeat("#\n", 262144) + repeat("1,", 1023) + "\n]\n",
              "unread: the TOML reader took longer than 0.5 s of processor time", 500},
        // Dotted keys and headers nest without the library recursing: the
        // values they make are refused past the levels the program takes.
        Shape{"DottedKeyOfThreeHundredParts", "a" + repeat(".a", 299) + " = 1\n", kTooDeep},
        Shape{"HeaderOfThreeHundredParts", "[a" + repeat(".a", 299) + "]\n", kTooDeep},
        Shape{"DottedKeyOfTwoHundredParts", "a" + repeat(".a", 199) + " = 1\n", "read"}),
    kvtest::CaseName());

// A document whose reading needs more memory than its kind allows is
// refused for this reading, naming the allowance (shortened here): the
// memory a reading takes is the build's and the tools' as much as the
// document's, so nothing is judged of it.
TEST(TomlDocument, AReadingPastItsMemoryIsRefused)
{
    // Some 30 MB of values in the library.
    const std::string values = "a = [\n" + repeat("1,\n", 170000) + "]\n";
    toml_access::limit_reader_for_tests(0, 16);
    const std::string refusal = outcome_of(values, toml_access::kGameDescription);
    toml_access::limit_reader_for_tests(0, 0);
    EXPECT_EQ(refusal, "unread: the TOML reader needed more than 16 MiB");
    EXPECT_EQ(outcome_of(values, toml_access::kGameDescription), "read");
}

// What the library reads comes back as it read it: the same values (floats
// to the bit), each at the same place, so that the errors the readers'
// lookups raise are the library's own texts; and a document it refuses
// gives its own syntax error. Each row is read through the reader and by
// the library in this process (every row is one the library reads without
// harm).
struct Document {
    const char* name;
    std::string text;
    bool valid;
};

void PrintTo(const Document& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class SameReadingTest : public ::testing::TestWithParam<Document> {};

toml::value parse_here(const std::string& text, const std::string& name)
{
    std::istringstream in(text);
    return toml::parse(in, name);
}

template <typename F>
std::string error_of(F f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST_P(SameReadingTest, ValuesPlacesAndErrorTextsAreTheLibrarysOwn)
{
    const Document& d = GetParam();
    const std::string name = "doc.toml";
    if (!d.valid) {
        const std::string here = error_of([&] { parse_here(d.text, name); });
        const std::string road = error_of([&] { toml_access::parse_text(d.text, name, toml_access::kSettingsFile); });
        EXPECT_NE(here, "(no error)");
        EXPECT_EQ(road, here);
        // A syntax error, as the library throws it.
        EXPECT_THROW(toml_access::parse_text(d.text, name, toml_access::kSettingsFile), toml::syntax_error);
        return;
    }
    const toml::value here = parse_here(d.text, name);
    const toml::value road = toml_access::parse_text(d.text, name, toml_access::kSettingsFile);
    EXPECT_EQ(kvtest::toml_difference(road, here), "");
    // The lookups the readers make, and their errors: a key that is missing,
    // a value of another type, at the root and in every table.
    std::vector<std::pair<const toml::value*, const toml::value*>> tables{{&road, &here}};
    for (size_t i = 0; i < tables.size(); i++) {
        const toml::value& a = *tables[i].first;
        const toml::value& b = *tables[i].second;
        EXPECT_EQ(error_of([&] { toml::find(a, "no such key"); }), error_of([&] { toml::find(b, "no such key"); }));
        for (const auto& entry : a.as_table()) {
            const std::string& key = entry.first;
            const toml::value& value = entry.second;
            const toml::value& other = b.as_table().at(key);
            EXPECT_EQ(error_of([&] { (void)toml::find<std::string>(a, key); }),
                      error_of([&] { (void)toml::find<std::string>(b, key); }));
            EXPECT_EQ(error_of([&] { (void)toml::find<toml::integer>(a, key); }),
                      error_of([&] { (void)toml::find<toml::integer>(b, key); }));
            EXPECT_EQ(error_of([&] { (void)toml::find<toml::table>(a, key); }),
                      error_of([&] { (void)toml::find<toml::table>(b, key); }));
            if (value.is_table())
                tables.push_back({&value, &other});
            if (value.is_array())
                for (size_t k = 0; k < value.as_array().size(); k++)
                    if (value.as_array()[k].is_table())
                        tables.push_back({&value.as_array()[k], &other.as_array()[k]});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, SameReadingTest,
    ::testing::Values(
        Document{"Empty", "", true},
        Document{"OneKeyWithoutALineFeed", "a = 1", true},
        Document{"OnlyBlanks", "   \n\t\n", true},
        Document{"HeaderOnTheFirstLine", "[t]\nx = \"s\"\n[t.u]\ny = 2\n", true},
        Document{"DottedKeysFirst", "a.b = \"c\"\na.d.e = 1\n", true},
        Document{"InlineTableFirst", "a = {b = \"c\", d.e = [1, 2]}\n", true},
        Document{"EveryStringKind",
                 "b = \"tab\\there \\u00e9 \\\"q\\\"\"\nl = 'C:\\path'\nmb = \"\"\"\nline\\\n  joined \"\"\"\"\n"
                 "ml = '''\nfirst\n  '' kept'''''\n",
                 true},
        Document{"EveryKeyKind", "bare-key_1 = 1\n\"quoted key\" = 2\n'literal key' = 3\n\"\" = 4\n'a.b'.\"c d\".e = 5\n",
                 true},
        Document{"NumbersOfEveryForm",
                 "i = [+1, -0, 1_000, 0xDEAD_beef, 0o755, 0b1101]\nf = [1.5, -0.0, 0.0, 6e-3, 1_0.2_5E+2, inf, -inf, "
                 "nan, +nan, -nan]\n",
                 true},
        Document{"DatesAndTimes",
                 "od = 1979-05-27T07:32:00.999999-07:00\nz = 1979-05-27 07:32:00Z\nld = 1979-05-27T07:32:00.5\n"
                 "d = 1979-05-27\nt = 00:32:00.123456789\n",
                 true},
        Document{"ArraysOfTablesAndTheirTables",
                 "[[fruit]]\nname = \"apple\"\n[fruit.physical]\ncolor = \"red\"\n[[fruit.variety]]\nname = \"red "
                 "delicious\"\n[[fruit]]\nname = \"banana\"\n",
                 true},
        Document{"NestedArraysMixed", "a = [[1, 2], [\"x\", ['y']], [], [{}], [{k = 1}, {k = [true]}]]\n", true},
        Document{"CommentsEverywhere", "# head\n\n# about a\na = [ # open\n  1, # one\n] # close\nb = 2 # two\n",
                 true},
        Document{"CarriageReturnLineFeeds", "a = 1\r\n[t]\r\nb = \"x\"\r\n", true},
        Document{"ByteOrderMark", "\xEF\xBB\xBF" "a = 1\nb = 'two'\n", true},
        Document{"SuperTableAfterItsChild", "[a.b.c]\nd = 42\n[a]\ne = 2.5\n", true},
        Document{"MissingValue", "a = \n", false},
        Document{"UnclosedHeader", "[a\nb = 1\n", false},
        Document{"KeyDefinedTwice", "a = 1\nb = 2\na = 3\n", false},
        Document{"TwoPairsOnALine", "a = 1 b = 2\n", false},
        Document{"UnterminatedString", "a = \"open\n", false},
        Document{"UnknownEscape", "a = \"\\q\"\n", false},
        Document{"TableDefinedTwice", "[t]\na = 1\n[t]\nb = 2\n", false},
        Document{"ArrayOfTablesAfterAStaticArray", "a = [{b = 1}]\n[[a]]\nb = 2\n", false},
        Document{"InlineTableExtended", "a = {b = 1}\na.c = 2\n", false},
        Document{"BadDate", "d = 1979-13-27\n", false},
        Document{"LeadingZero", "i = 0123\n", false}),
    kvtest::CaseName());

// A message quotes the line a value stands on: a line of a document longer
// than kQuotedLineBytes is cut there (at a character's start) and ends in
// "...", and a mark past the cut stands under the "...". Lines elsewhere
// are quoted as the library quotes them.
bool has_long_line(const std::string& text, size_t bound)
{
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        if ((end == std::string::npos ? text.size() : end) - start > bound)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

TEST(TomlDocument, QuotedLinesAreCutToAReadableLength)
{
    const size_t cut = toml_reader::kQuotedLineBytes;
    const size_t bound = cut + 40; // the line's number and marks besides
    // A first line of blanks, which the top-level table's message quotes.
    const std::string blanks(656000, ' ');
    const std::string doc = blanks + "\n[t]\nx = \"s\"\n";
    const toml::value read = toml_access::parse_text(doc, "blanks.toml", toml_access::kModManifest);
    const std::string missing = error_of([&] { toml::find(read, "id"); });
    EXPECT_NE(missing.find(" 1 | " + std::string(cut, ' ') + "...\n"), std::string::npos) << missing.substr(0, 400);
    EXPECT_FALSE(has_long_line(missing, bound)) << missing.substr(0, 400);
    // Lines below the cut one are quoted whole, at their own places.
    EXPECT_EQ(error_of([&] { (void)toml::find<toml::integer>(toml::find(read, "t"), "x"); }),
              error_of([&] { (void)toml::find<toml::integer>(toml::find(parse_here(doc, "blanks.toml"), "t"), "x"); }));

    // A value past the cut, marked under the "...", with its line's number.
    const std::string values = "a = [" + repeat("1, ", 5000) + "\"\xC3\xA9\"]\n";
    const toml::value a = toml_access::parse_text(values, "values.toml", toml_access::kModManifest);
    const std::string wrong = error_of([&] { (void)toml::get<toml::integer>(toml::find(a, "a").as_array().back()); });
    EXPECT_NE(wrong.find(" 1 | a = [" + repeat("1, ", 65) + "...\n"), std::string::npos) << wrong.substr(0, 400);
    EXPECT_NE(wrong.find(std::string(cut, ' ') + "~~~ the actual type is string"), std::string::npos)
        << wrong.substr(0, 600);
    EXPECT_FALSE(has_long_line(wrong, bound)) << wrong.substr(0, 400);

    // A syntax error past the cut: the library's message, its line cut. A
    // cut never splits a character.
    const std::string broken = "a = [ \"" + repeat("\xC3\xA9", 150) + "\", " + repeat("1, ", 5000) + "x]\n";
    const std::string syntax =
        error_of([&] { toml_access::parse_text(broken, "broken.toml", toml_access::kModManifest); });
    EXPECT_NE(syntax.find(" 1 | a = [ \"" + repeat("\xC3\xA9", 96) + "...\n"), std::string::npos)
        << syntax.substr(0, 600);
    EXPECT_FALSE(has_long_line(syntax, bound)) << syntax.substr(0, 600);
    EXPECT_EQ(syntax.substr(0, syntax.find('\n')),
              error_of([&] { parse_here(broken, "broken.toml"); }).substr(0, syntax.find('\n')));
}

// The library copies the name it is given into every value it makes, so a
// path of thousands of bytes would multiply a document's memory and time:
// past the length of one file name it is given the file's own name, and
// its syntax errors still name the whole path.
TEST(TomlDocument, ALongPathReachesTheLibraryAsTheFilesName)
{
    const std::string deep = "/" + repeat("folder/", 580) + "settings.toml";
    const toml::value read = toml_access::parse_text("a = 1\n", deep, toml_access::kSettingsFile);
    EXPECT_EQ(toml::find(read, "a").location().file_name(), "settings.toml");
    const std::string near = "/games/settings.toml";
    EXPECT_EQ(toml::find(toml_access::parse_text("a = 1\n", near, toml_access::kSettingsFile), "a")
                  .location()
                  .file_name(),
              near);
    try {
        (void)toml_access::parse_text("a = 1\nb = = 2\n", deep, toml_access::kSettingsFile);
        ADD_FAILURE() << "parsed";
    } catch (const toml::syntax_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(" --> " + deep + "\n"), std::string::npos) << what;
    }
}

TEST(TomlDocument, EditorKeepsAGameTomlThatIsNotUtf8)
{
    const fs::path dir = kvtest::make_temp_dir("utf8edit");
    const fs::path file = dir / "game.toml";
    const std::string text = "[game]\nname = \"caf\xE9\"\n[controller]\nmultitap_analog = false\n";
    kvcfg::write_text(file, text);
    EXPECT_FALSE(upsert_game_toml_controller_bool(file, "multitap_analog", true));
    EXPECT_EQ(kvtest::read_file(file.string()), text);
    EXPECT_FALSE(toml_text_parses("a = \"\xC0\xAF\"\n"));
    EXPECT_TRUE(toml_text_parses("a = \"caf\xC3\xA9\"\n"));
    kvtest::remove_tree(dir.string());
}

// A translation table the reader refuses, or the library finds no TOML in,
// is skipped with its name and why, once; the other tables still count.
TEST(TomlDocument, ASkippedTranslationTableIsNamed)
{
    const fs::path dir = fs::canonical(kvtest::make_temp_dir("xlate"));
    const fs::path crash = dir / "translations" / "a.toml";
    const fs::path broken = dir / "translations" / "b.toml";
    kvcfg::write_text(crash, "a = []\na.b = 1\n");
    kvcfg::write_text(broken, "[entry\n");
    kvcfg::write_text(dir / "translations" / "c.toml", "# nothing yet\n");
    kvtest::CapturedStderr captured_err;
    text_xlate_init(dir.string(), "en");
    const std::string said = captured_err.text();
    text_xlate_reset_for_tests();
    kvtest::remove_tree(dir.string());
    EXPECT_EQ(kvtest::count_of(said, "[xlate] skipped " + crash.string() + ": " + kCrashed + "\n"), 1u) << said;
    EXPECT_EQ(kvtest::count_of(said, "[xlate] skipped " + broken.string() + ": [error] "), 1u) << said;
    EXPECT_EQ(kvtest::count_of(said, "[xlate] skipped "), 2u) << said;
    EXPECT_NE(said.find("from 1 file(s)"), std::string::npos) << said;
}

// A reader that could not read the document at all (ended by the machine
// before it replied, killed from outside, stalled past its time) knows
// nothing of it: the loaders say the file could not be read and why, as a
// DocumentUnread, never that it has a syntax error.
struct UnreadDocument {
    const char* name;
    const char* file; // below the scratch folder
    void (*load)(const fs::path& file);
    kvtest::PreloadAct reader;
};

void PrintTo(const UnreadDocument& c, std::ostream* os) { *os << c.name; }

using UnreadDocumentTest = ReaderTest<UnreadDocument>;

TEST_P(UnreadDocumentTest, IsSaidToBeUnreadWithTheCause)
{
    const UnreadDocument& c = GetParam();
    const fs::path file = dir_ / c.file;
    kvcfg::write_text(file, "[game]\nname = \"Cairn\"\n");
    const std::vector<std::string> env = kvtest::reader_preload_env(c.reader);
    for (const std::string& e : env)
        setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
    // A stalled reader is given up on soon.
    if (c.reader == kvtest::PreloadAct::ReaderStalls)
        toml_access::limit_reader_clock_for_tests(300);
    std::string said, kind = "no error";
    try {
        c.load(file);
    } catch (const toml_access::DocumentUnread& e) {
        said = e.what();
        kind = "DocumentUnread";
    } catch (const std::exception& e) {
        said = e.what();
        kind = "another error";
    }
    for (const std::string& e : env)
        unsetenv(e.substr(0, e.find('=')).c_str());
    EXPECT_EQ(kind, "DocumentUnread") << said;
    const char* cause = c.reader == kvtest::PreloadAct::ReaderKilled   ? "the TOML reader was ended from outside (signal 9)"
                        : c.reader == kvtest::PreloadAct::ReaderStalls ? "the TOML reader did not finish within 0.3 s "
                                                                        : "the TOML reader";
    EXPECT_EQ(said.rfind(file.string() + " could not be read: " + cause, 0), 0u) << said;
    EXPECT_EQ(said.find("syntax error"), std::string::npos) << said;
}

void load_game(const fs::path& f) { (void)load_game_config(f); }
void load_profile(const fs::path& f) { (void)load_bios_config(f); }
void load_options(const fs::path& f) { (void)load_game_options(f); }

INSTANTIATE_TEST_SUITE_P(
    Readers, UnreadDocumentTest,
    ::testing::Values(
        UnreadDocument{"GameTomlReaderEndsWithoutAReply", "game.toml", load_game, kvtest::PreloadAct::ReaderExits},
        UnreadDocument{"GameTomlReaderKilled", "game.toml", load_game, kvtest::PreloadAct::ReaderKilled},
        UnreadDocument{"GameTomlReaderStalls", "game.toml", load_game, kvtest::PreloadAct::ReaderStalls},
        UnreadDocument{"BiosProfileReaderEndsWithoutAReply", "profiles/scph1001.toml", load_profile,
                       kvtest::PreloadAct::ReaderExits},
        UnreadDocument{"BiosProfileReaderKilled", "profiles/scph1001.toml", load_profile,
                       kvtest::PreloadAct::ReaderKilled},
        UnreadDocument{"BiosProfileReaderStalls", "profiles/scph1001.toml", load_profile,
                       kvtest::PreloadAct::ReaderStalls},
        UnreadDocument{"GameOptionsReaderEndsWithoutAReply", "game_options.toml", load_options,
                       kvtest::PreloadAct::ReaderExits},
        UnreadDocument{"GameOptionsReaderKilled", "game_options.toml", load_options,
                       kvtest::PreloadAct::ReaderKilled},
        UnreadDocument{"GameOptionsReaderStalls", "game_options.toml", load_options,
                       kvtest::PreloadAct::ReaderStalls}),
    [](const ::testing::TestParamInfo<UnreadDocument>& i) { return std::string(i.param.name); });

} // namespace

namespace {

// The reader this process started (its keeper's child) once it has used
// at least min_ticks of processor time, or 0 while there is none such.
pid_t busy_reader(long min_ticks)
{
    for (const fs::directory_entry& e : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat_file(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long ppid = 0, skip = 0, utime = 0, stime = 0;
        fields >> state >> ppid;
        for (int i = 0; i < 9; i++)
            fields >> skip;
        fields >> utime >> stime;
        std::ifstream keeper_file("/proc/" + std::to_string(ppid) + "/stat");
        std::string keeper((std::istreambuf_iterator<char>(keeper_file)), std::istreambuf_iterator<char>());
        const size_t keeper_close = keeper.rfind(')');
        if (keeper_close == std::string::npos)
            continue;
        std::istringstream keeper_fields(keeper.substr(keeper_close + 2));
        long keeper_parent = 0;
        keeper_fields >> state >> keeper_parent;
        std::ifstream cmd_file(e.path() / "cmdline");
        std::string cmd((std::istreambuf_iterator<char>(cmd_file)), std::istreambuf_iterator<char>());
        if (keeper_parent == long(getpid()) && cmd.find("--kestrovan-toml-reader") != std::string::npos &&
            utime + stime >= min_ticks)
            return pid_t(std::stol(name));
    }
    return 0;
}

} // namespace

// A fault signal sent to the reader from outside (a kill, a tool around the
// program) while it reads says nothing of the document, nor does a SIGXCPU
// that is not the kernel's guard past the reading's bound: the document is
// not read this time, never refused as if it had crashed the library or
// run past its time.
class OutsideSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(OutsideSignalTest, IsNotTheDocuments)
{
    // Minutes of the library's time: the reader is surely still reading
    // when it has spent a twentieth of a second.
    const size_t n = size_t(toml_access::kGameDescription.max_bytes);
    const std::string first = "[[a" + std::string(n * 5 / 8, ' ') + "]]\n";
    const std::string text = first + repeat("[[a]]\n", (n - first.size()) / 6);
    std::string kind = "read", said;
    std::thread reading([&] {
        try {
            (void)toml_access::parse_text(text, "game.toml", toml_access::kGameDescription);
        } catch (const toml_access::DocumentUnread& e) {
            kind = "unread";
            said = e.what();
        } catch (const std::exception& e) {
            kind = "refused";
            said = e.what();
        }
    });
    pid_t reader = 0;
    while ((reader = busy_reader(5)) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(reader, GetParam());
    reading.join();
    EXPECT_EQ(kind, "unread") << said;
    const std::string sig = std::to_string(GetParam());
    if (GetParam() == SIGXCPU)
        EXPECT_EQ(said.rfind("the TOML reader was ended from outside by SIGXCPU (signal " + sig + ") after ", 0), 0u)
            << said;
    else
        EXPECT_EQ(said, "the TOML reader was ended from outside (signal " + sig + ")");
}

INSTANTIATE_TEST_SUITE_P(Signals, OutsideSignalTest, ::testing::Values(SIGSEGV, SIGBUS, SIGABRT, SIGXCPU),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(sigabbrev_np(i.param));
                         });

// Where the system will not start the reader from memory, the program
// starts itself as the reader: the same values, the same refusals.
TEST(TomlDocument, WithoutTheReaderInMemoryTheProgramItselfReads)
{
    struct Restore {
        ~Restore() { toml_reader::refuse_reader_in_memory_for_tests(false); }
    } restore;
    toml_reader::refuse_reader_in_memory_for_tests(true);
    const uint64_t before = toml_reader::readings_started();
    const toml::value v = toml_access::parse_text("a = [1, 'two']\n", "x.toml", toml_access::kModManifest);
    EXPECT_EQ(toml::find<int>(v, "a", 0), 1);
    EXPECT_EQ(toml::find<std::string>(v, "a", 1), "two");
    // A sanitized program that reads as itself ends its crash through the
    // sanitizer's report and status, not the signal: the document is then
    // not judged.
    const std::string crash = outcome_of("a = []\na.b = 1\n", toml_access::kModManifest);
    if (KV_ADDRESS_SANITIZER)
        EXPECT_EQ(crash.rfind("unread: ", 0), 0u) << crash;
    else
        EXPECT_EQ(crash, kCrashed);
    const std::string syntax = outcome_of("a = \n", toml_access::kModManifest);
    EXPECT_EQ(syntax.rfind("error: ", 0), 0u) << syntax;
    EXPECT_NE(syntax.find("expected value"), std::string::npos) << syntax;
    EXPECT_GE(toml_reader::readings_started() - before, 3u);
}
