// Every TOML file is checked to be UTF-8 text before the TOML library sees
// it: the library reads past its buffer on some malformed sequences (a
// literal-string key holding byte 0xEC is one; the sanitizer build of this
// test would catch the read). Each reader refuses such a file naming the file
// and the byte offset.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "config/bios_profile.h"
#include "config/config_shared.h"
#include "config/game_config.h"
#include "config/game_options.h"
#include "config/toml_access.h"
#include "config/user_settings.h"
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

class NotUtf8Test : public ::testing::TestWithParam<Reader> {
protected:
    void SetUp() override
    {
        dir_ = fs::canonical(kvtest::make_temp_dir("utf8"));
        fs::create_directories(dir_ / ".git");
    }
    void TearDown() override { kvtest::remove_tree(dir_.string()); }
    fs::path dir_;
};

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
    for (int i = 0; i < 100000; i++)
        text += "\"80010000\", ";
    text += "]\n";
    ASSERT_NE(toml_access::document_problem(text), ""); // the library's hours of work never start here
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
        // the key's value, then one more a comma
        std::string t = "k = [1";
        for (int i = 1; i < values; i++)
            t += ", 1";
        return t + "]";
    };
    const int limit = int(toml_access::kMaxValuesPerLine);
    EXPECT_EQ(toml_access::document_problem(line_of(limit) + "\n"), "");
    EXPECT_EQ(toml_access::document_problem(line_of(limit + 1) + "\n"), "line 1" + kTooManyValues);
    // commas and equals signs in strings and comments are no values, and
    // each line starts its own count
    const std::string marks(2000, ',');
    EXPECT_EQ(toml_access::document_problem("a = \"" + marks + "\" # " + marks + "\nb = '" + marks +
                                            "'\nc = \"\"\"\n" + marks + "\"\"\"\n" + line_of(limit) + "\n" +
                                            line_of(limit) + "\n"),
              "");
    // a line ended inside a multi-line string by an escaped line feed
    EXPECT_EQ(toml_access::document_problem("a = '''\n\n'''\nb = \"\"\"x\\\n  y\"\"\"\n" + line_of(limit + 1)),
              "line 6" + kTooManyValues);
    // a hundred thousand values one per line are read, the library handed
    // each byte once
    std::string per_line = "list = [\n";
    for (int i = 0; i < 100000; i++)
        per_line += "1,\n";
    per_line += "]\n";
    const uint64_t before = toml_access::bytes_parsed();
    EXPECT_EQ(toml::find(toml_access::parse_text(per_line, "per_line.toml"), "list").as_array().size(), 100000u);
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

} // namespace
