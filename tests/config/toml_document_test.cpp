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

INSTANTIATE_TEST_SUITE_P(
    Readers, NotUtf8Test,
    ::testing::Values(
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
               [](const fs::path& p) { return kvcfg::error_text_of([&] { load_game_options(p); }); }}),
    [](const ::testing::TestParamInfo<Reader>& i) { return std::string(i.param.name); });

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
