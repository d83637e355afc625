// Every TOML file is checked to be UTF-8 text before the TOML library sees
// it: the library reads past its buffer on some malformed sequences (a
// literal-string key holding byte 0xEC is one; the sanitizer build of this
// test would catch the read). Each reader refuses such a file naming the file
// and the byte offset.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "captured_output.h"
#include "config/bios_profile.h"
#include "config/config_shared.h"
#include "config/game_config.h"
#include "config/game_options.h"
#include "config/toml_access.h"
#include "config/user_settings.h"
#include "mods/mod_packages.h"
#include "mods/text_xlate.h"
#include "config_test_support.h"
#include "test_files.h"
#include "case_names.h"

using namespace KestrovanV4;
namespace fs = std::filesystem;

namespace {

struct Reader {
    const char* name;
    const char* file;
    // The reader's report of a file that is not UTF-8: an exception text,
    // or the settings reader's parse message.
    std::function<std::string(const fs::path&)> report;
};

void PrintTo(const Reader& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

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
        text_xlate_reset_for_tests();
        kvtest::remove_tree(dir_.string());
    }
    fs::path dir_;
};

using NotUtf8Test = ReaderTest<Reader>;

TEST_P(NotUtf8Test, RefusedWithFileNameAndByteOffset)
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
        const std::string report = r.report(file);
        EXPECT_NE(report.find(file.string()), std::string::npos) << report;
        EXPECT_NE(report.find("not UTF-8 text: byte " + std::to_string(d.offset) + " "), std::string::npos)
            << report;
    }
}

const Reader kReaders[] = {
    Reader{"GameToml", "game.toml",
           [](const fs::path& p) { return kvcfg::error_text_of([&] { load_game_config(p); }); }},
    Reader{"SettingsToml", "settings.toml",
           [](const fs::path& p) {
               const UserSettings s = load_user_settings(p);
               EXPECT_TRUE(s.parse_error);
               EXPECT_FALSE(s.read_error);
               return s.parse_message;
           }},
    Reader{"BiosProfile", "profiles/scph1001.toml",
           [](const fs::path& p) { return kvcfg::error_text_of([&] { load_bios_config(p); }); }},
    Reader{"GameOptions", "game_options.toml",
           [](const fs::path& p) { return kvcfg::error_text_of([&] { load_game_options(p); }); }},
};

std::string reader_name(const ::testing::TestParamInfo<Reader>& i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(Readers, NotUtf8Test, ::testing::ValuesIn(kReaders), reader_name);

const std::string kTooManyValues =
    " holds more than 1024 values; write a long array with its values on lines of their own";

std::string repeat(const std::string& text, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += text;
    return out;
}

// The library searches a value's whole line for every value it reads: a line
// of more values than it reads in bounded time is refused, naming the file
// and the line (counted past comments and multi-line strings), before the
// library is handed a byte of it.
using LongLineTest = NotUtf8Test;

TEST_P(LongLineTest, RefusedWithFileNameAndLineUnparsed)
{
    const Reader& r = GetParam();
    const fs::path file = dir_ / r.file;
    std::string text = "# a comment\nnote = \"\"\"\none\ntwo\"\"\"\nlist = [";
    for (int i = 0; i < 10000; i++)
        text += "\"80010000\", ";
    text += "]\n";
    // the library's hours of work never start here
    ASSERT_NE(toml_access::document_problem(text, toml_access::kGameDescription), "");
    kvcfg::write_text(file, text);
    const uint64_t before = toml_access::bytes_parsed();
    const std::string report = r.report(file);
    EXPECT_NE(report.find(file.string()), std::string::npos) << report;
    EXPECT_NE(report.find("line 5" + kTooManyValues), std::string::npos) << report;
    EXPECT_EQ(toml_access::bytes_parsed(), before) << "bytes handed to the TOML library";
}

INSTANTIATE_TEST_SUITE_P(Readers, LongLineTest, ::testing::ValuesIn(kReaders), reader_name);

TEST(TomlDocument, ValuesOnALineAreCountedUpToTheLimitWhereverTheyStand)
{
    auto line_of = [](int values) {
        // the key's value (an array), its first value, then one more a comma
        std::string t = "k = [1";
        for (int i = 2; i < values; i++)
            t += ", 1";
        return t + "]";
    };
    auto problem = [](const std::string& text) {
        return toml_access::document_problem(text, toml_access::kGameDescription);
    };
    const int limit = int(toml_access::kMaxValuesPerLine);
    EXPECT_EQ(problem(line_of(limit) + "\n"), "");
    EXPECT_EQ(problem(line_of(limit + 1) + "\n"), "line 1" + kTooManyValues);
    // commas and equals signs in strings and comments are no values, and
    // each line starts its own count
    const std::string marks(2000, ',');
    EXPECT_EQ(problem("a = \"" + marks + "\" # " + marks + "\nb = '" + marks +
                                            "'\nc = \"\"\"\n" + marks + "\"\"\"\n" + line_of(limit) + "\n" +
                                            line_of(limit) + "\n"),
              "");
    // a line ended inside a multi-line string by an escaped line feed
    EXPECT_EQ(problem("a = '''\n\n'''\nb = \"\"\"x\\\n  y\"\"\"\n" + line_of(limit + 1)),
              "line 6" + kTooManyValues);
    // a value inside an array follows its "[" as much as a ","
    EXPECT_EQ(problem("a = [\n" + repeat("[[[1]]], ", 256) + "\n]\n"), "");
    EXPECT_EQ(problem("a = [\n" + repeat("[[[1]]], ", 257) + "\n]\n"), "line 2" + kTooManyValues);
    // each line's values cost its length: a line of many values passes, and
    // on the whole long lines hold at most 64 values each
    auto lines_of = [](int lines, int values) {
        return "a = [\n" + repeat(repeat("\"80010000\", ", values) + "\n", lines) + "]\n";
    };
    EXPECT_EQ(problem(lines_of(1, 1000)), "");
    EXPECT_EQ(problem(lines_of(2, 1000)), "line 3 holds 1000 values, and with it long lines hold more than 64 "
                                          "values each on the whole; write long arrays with their values on lines "
                                          "of their own");
    EXPECT_EQ(problem(lines_of(1000, 60)), "");
    EXPECT_EQ(problem(lines_of(1000, 100)).substr(0, 26), "line 782 holds 100 values,");
    // a hundred thousand values one per line are read, the library handed
    // each byte once
    std::string per_line = "list = [\n";
    for (int i = 0; i < 100000; i++)
        per_line += "1,\n";
    per_line += "]\n";
    const uint64_t before = toml_access::bytes_parsed();
    EXPECT_EQ(toml::find(toml_access::parse_text(per_line, "per_line.toml", toml_access::kGameDescription), "list").as_array().size(), 100000u);
    EXPECT_EQ(toml_access::bytes_parsed(), before + per_line.size());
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


// TOML ends a multi-line string at a run of three to five quotes, the
// quotes before the last three belonging to the string. A scan that ended
// the string at its first three quotes took the next one for the start of a
// one-line string and hid the rest of the line from every bound; each shape
// here behind such an end once crashed the library or held it for minutes.
struct HiddenShape {
    const char* name;
    std::string text;
    std::string problem;
};

void PrintTo(const HiddenShape& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class StringEndTest : public ::testing::TestWithParam<HiddenShape> {};

TEST_P(StringEndTest, ShapeBehindTheEndIsCounted)
{
    const HiddenShape& c = GetParam();
    EXPECT_EQ(toml_access::document_problem(c.text, toml_access::kModManifest), c.problem);
}

const std::string kNested = "arrays or tables nested deeper than 32 levels";
const std::string kDotted = "dotted key of more than 32 parts";

INSTANTIATE_TEST_SUITE_P(
    Shapes, StringEndTest,
    ::testing::Values(
        HiddenShape{"FourQuotesLiteralThenNesting",
                    "a = ['''x'''', " + repeat("[", 10000) + repeat("]", 10000) + "]\n", kNested},
        HiddenShape{"FourQuotesBasicThenNesting",
                    "a = [\"\"\"x\"\"\"\", " + repeat("{b = [", 5000) + repeat("]}", 5000) + "]\n", kNested},
        HiddenShape{"FourQuotesAfterLinesThenNesting",
                    "a = ['''\nx\n'''', " + repeat("{b = [", 40) + "1" + repeat("]}", 40) + "]\n", kNested},
        HiddenShape{"EscapedQuoteThenFourQuotesThenValues",
                    "a = [\"\"\"x\\\"\"\"\"\", " + repeat("1, ", 2000) + "]\n", "line 1" + kTooManyValues},
        HiddenShape{"FourQuotesLiteralThenValues", "a = ['''x'''', " + repeat("1, ", 2000) + "]\n",
                    "line 1" + kTooManyValues},
        HiddenShape{"FourQuotesBasicThenDottedKey",
                    "a = {b = \"\"\"x\"\"\"\", c" + repeat(".c", 10000) + " = 1}\n", kDotted}),
    kvtest::CaseName());

// What the scan takes for a string's end is where the library ends it: the
// quotes of a closing run past three, and escaped quotes, are the string's,
// and every value behind them is counted.
TEST(TomlDocument, StringEndsReadAsTheLibraryReadsThem)
{
    // an array of six strings and [[1]]: ten values, then n more
    auto doc = [](int n) {
        return "a = ['''x'''', '''y''''', \"\"\"z\"\"\"\", \"\"\"w\"\"\"\"\", \"\"\"v\\\"\"\"\", ''''u''', [[1]]" +
               repeat(", 1", n) + "]\nb = '''\n#t\n''''\n";
    };
    EXPECT_EQ(toml_access::document_problem(doc(1015), toml_access::kModManifest), "line 1" + kTooManyValues);
    const std::string text = doc(1014);
    ASSERT_EQ(toml_access::document_problem(text, toml_access::kModManifest), "");
    const toml::value read = toml_access::parse_text(text, "ends.toml", toml_access::kModManifest);
    const auto& a = toml::find(read, "a").as_array();
    ASSERT_EQ(a.size(), 7u + 1014u);
    const char* const strings[] = {"x'", "y''", "z\"", "w\"\"", "v\"", "'u"};
    for (size_t i = 0; i < 6; i++)
        EXPECT_EQ(a[i].as_string().str, strings[i]) << i;
    EXPECT_EQ(a[6].as_array().at(0).as_array().at(0).as_integer(), 1);
    EXPECT_EQ(toml::find(read, "b").as_string().str, "#t\n'");
}

// The program keeps no comment, and the library walks back through every
// comment line above a value, once for each value of the line: comments are
// blanked before it sees them, each line keeping its length, so its work no
// longer grows with them and its messages still name the right line and
// column.
TEST(TomlDocument, CommentsAreBlankedLineForLine)
{
    const std::string text = "# head \xC3\xA9\na = [ # open\n  1, # one\n\t# alone\n  2,\n] # close\n"
                             "s = \"# not one\" # but this\nt = '''\n# a string's line\n'''\n";
    std::string library;
    ASSERT_EQ(toml_access::document_problem(text, toml_access::kSettingsFile, &library), "");
    EXPECT_EQ(library, "         \na = [       \n  1,      \n\t       \n  2,\n]        \n"
                       "s = \"# not one\"           \nt = '''\n# a string's line\n'''\n");
    const toml::value doc = toml_access::parse_text(text, "c.toml", toml_access::kSettingsFile);
    EXPECT_EQ(toml::find(doc, "s").as_string().str, "# not one");
    EXPECT_EQ(toml::find(doc, "t").as_string().str, "# a string's line\n");
    EXPECT_EQ(toml::find(doc, "a").as_array().size(), 2u);

    // The library's message names line 11 and points at column 5.
    const std::string broken = text + "x = = 1 # why\n";
    try {
        (void)toml_access::parse_text(broken, "c.toml", toml_access::kSettingsFile);
        ADD_FAILURE() << "parsed";
    } catch (const toml::syntax_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("11 | x = = 1"), std::string::npos) << what;
        EXPECT_NE(what.find("   |     ^"), std::string::npos) << what;
    }

    // The issue's shape: a full line of values under 32,768 comment lines.
    const std::string many = "a = [\n" + repeat("#\n", 32768) + repeat("1,", 1023) + "\n]\n";
    ASSERT_EQ(toml_access::document_problem(many, toml_access::kSettingsFile, &library), "");
    ASSERT_EQ(library.size(), many.size());
    EXPECT_EQ(library.find('#'), std::string::npos);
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

// Lines of a multi-line string that begin with "#" are walked by the library
// like comment lines: a value below k of them weighs as 1 + k values.
TEST(TomlDocument, ValuesBelowHashLinesOfAStringWeighMore)
{
    auto doc = [](int hash_lines, int values, const char* lead) {
        // the string's closing line holds a "," and values - 1 more
        std::string t = "a = ['''\n" + repeat(std::string(lead) + "#\n", hash_lines) + "'''";
        for (int i = 1; i < values; i++)
            t += ", 1";
        return t + ", 1]\n";
    };
    auto problem = [](const std::string& text) {
        return toml_access::document_problem(text, toml_access::kSettingsFile);
    };
    const std::string advice = " lines of a multi-line string that begin with \"#\"; start the values on a line of "
                               "their own after the string";
    // 32 values under 31 lines weigh 1024, under 32 lines 1056
    EXPECT_EQ(problem(doc(31, 32, "")), "");
    EXPECT_EQ(problem(doc(32, 32, " \t")), "line 34 holds 32 values right below 32" + advice);
    EXPECT_EQ(problem(doc(32768, 2, "")), "line 32770 holds 2 values right below 32768" + advice);
    // a line between them that does not begin with "#" ends the walk
    EXPECT_EQ(problem("a = ['''\n" + repeat("#\n", 32768) + "x\n'''" + repeat(", 1", 1000) + "]\n"), "");
    // so does a line of their own for the values
    EXPECT_EQ(problem("a = ['''\n" + repeat("#\n", 32768) + "''',\n" + repeat("1, ", 1000) + "]\n"), "");
}

// Each kind of document is read whole, at every start, and the library
// spends time and memory in proportion to it: a file larger than such a
// file holds is refused unread, naming the file and the bound, and one at
// the bound is read.
struct BoundedReader {
    const char* name;
    const char* file; // below the scratch folder
    const toml_access::DocumentKind* kind;
    // What the reader reports (an exception, a message, standard error).
    std::function<std::string(const fs::path& dir, const fs::path& file)> report;
};

void PrintTo(const BoundedReader& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

using DocumentBoundTest = ReaderTest<BoundedReader>;

// A comment line of exactly n bytes.
std::string padding(uint64_t n) { return "#" + std::string(size_t(n) - 2, 'x') + "\n"; }

TEST_P(DocumentBoundTest, OneByteOverIsRefusedNamingTheFile)
{
    const BoundedReader& r = GetParam();
    const fs::path file = dir_ / r.file;
    kvcfg::write_text(file, padding(r.kind->max_bytes + 1));
    const uint64_t before = toml_access::bytes_parsed();
    const std::string report = r.report(dir_, file);
    EXPECT_NE(report.find(file.string() + ": larger than " + std::to_string(r.kind->max_bytes) +
                          " bytes, too large for a " + r.kind->name),
              std::string::npos)
        << report;
    EXPECT_EQ(toml_access::bytes_parsed(), before) << "bytes handed to the TOML library";

    kvcfg::write_text(file, padding(r.kind->max_bytes));
    EXPECT_EQ(toml_access::read_file(file, *r.kind).size(), r.kind->max_bytes);
}

TEST_P(DocumentBoundTest, MoreValuesThanItsKindMakesAreRefusedNamingTheFile)
{
    const BoundedReader& r = GetParam();
    const fs::path file = dir_ / r.file;
    // the array and its values, one more than the bound
    kvcfg::write_text(file, "a = [\n" + repeat("1,\n", int(r.kind->max_values)) + "]\n");
    const uint64_t before = toml_access::bytes_parsed();
    const std::string report = r.report(dir_, file);
    EXPECT_NE(report.find(file.string()), std::string::npos) << report;
    EXPECT_NE(report.find("more than " + std::to_string(r.kind->max_values) + " values and tables, more than a " +
                          r.kind->name + " holds"),
              std::string::npos)
        << report;
    EXPECT_EQ(toml_access::bytes_parsed(), before) << "bytes handed to the TOML library";
}

INSTANTIATE_TEST_SUITE_P(
    Readers, DocumentBoundTest,
    ::testing::Values(
        BoundedReader{"GameToml", "game.toml", &toml_access::kGameDescription,
                      [](const fs::path&, const fs::path& f) {
                          return kvcfg::error_text_of([&] { load_game_config(f); });
                      }},
        BoundedReader{"SettingsToml", "settings.toml", &toml_access::kSettingsFile,
                      [](const fs::path&, const fs::path& f) { return load_user_settings(f).parse_message; }},
        BoundedReader{"BiosProfile", "profiles/scph1001.toml", &toml_access::kBiosProfile,
                      [](const fs::path&, const fs::path& f) {
                          return kvcfg::error_text_of([&] { load_bios_config(f); });
                      }},
        BoundedReader{"GameOptions", "game_options.toml", &toml_access::kGameOptions,
                      [](const fs::path&, const fs::path& f) {
                          return kvcfg::error_text_of([&] { load_game_options(f); });
                      }},
        BoundedReader{"ModManifest", "mods/packages/a/1.0.0/manifest.toml", &toml_access::kModManifest,
                      [](const fs::path&, const fs::path& f) {
                          ModPackage p;
                          std::string error;
                          EXPECT_FALSE(ModPackageManager::read_manifest(f, p, &error));
                          return error;
                      }},
        BoundedReader{"ModState", "mods/state.toml", &toml_access::kModState,
                      [](const fs::path& dir, const fs::path&) {
                          ModPackageManager m;
                          m.root = dir / "mods";
                          std::string error;
                          EXPECT_FALSE(m.load_state(&error));
                          return error;
                      }},
        BoundedReader{"TranslationTable", "translations/t.toml", &toml_access::kTranslationTable,
                      [](const fs::path& dir, const fs::path&) {
                          kvtest::CapturedStderr captured_err;
                          text_xlate_init(dir.string(), "en");
                          return captured_err.text();
                      }}),
    kvtest::CaseName());

} // namespace
