// The product as a player starts it: the setup host (no game built yet),
// headless, beside the player's settings.toml. When its TOML reader could
// not read the file (ended before it replied, as when the machine ends it,
// killed from outside) the file stays where it is
// byte for byte, nothing is put beside it, and the words name the cause; a
// real syntax error is still moved aside with the warning's own words; a
// reading the machine held a while is read as it is.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "disc_builder.h"
#include "reader_preload.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& s) { return kvtest::shell_quoted(s); }
using kvtest::run_shell;

struct ProductSettingsCase {
    const char* name;
    const char* settings;                   // the player's file
    std::optional<kvtest::PreloadAct> reader; // what becomes of the product's reader
    const char* said;                       // in the product's words
    bool moved_aside;                       // the file is found at settings.toml.bad
};

void PrintTo(const ProductSettingsCase& c, std::ostream* os) { *os << c.name; }

class ProductSettings : public ::testing::TestWithParam<ProductSettingsCase> {};

constexpr char kMine[] = "# mine\n[video]\nrenderer = \"software\"\nwindow_width = 960\n\n[audio]\nvolume = 40\n";

TEST_P(ProductSettings, AFileIsMovedAsideOnlyForWhatItsOwnBytesDid)
{
    const ProductSettingsCase& c = GetParam();
    const std::string dir = kvtest::make_temp_dir("product_settings");
    fs::copy_file(KV_PRODUCT_EXE, dir + "/kestrovan");
    kvtest::write_text(dir + "/settings.toml", c.settings);
    std::string env;
    if (c.reader)
        for (const std::string& e : kvtest::reader_preload_env(*c.reader))
            env += " " + quoted(e);
    std::string out;
    const int rc = run_shell("cd " + quoted(dir) + " && timeout 120 env" + env + " ./kestrovan --headless", out);
    const std::vector<std::string> left = kvtest::list_dir(dir);
    const bool at_name = fs::exists(fs::symlink_status(dir + "/settings.toml"));
    const std::string file = at_name ? kvtest::read_file(dir + "/settings.toml") : "";
    const bool bad = fs::exists(fs::symlink_status(dir + "/settings.toml.bad"));
    const std::string bad_file = bad ? kvtest::read_file(dir + "/settings.toml.bad") : "";
    kvtest::remove_tree(dir);

    // The run goes on, as far as the setup host goes without a game.
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("kestrovan: the setup host starts no game until Generate & rebuild has built it; exiting."),
              std::string::npos)
        << out;
    if (!c.said[0]) {
        // Read as it is: nothing said of it, nothing done to it.
        EXPECT_EQ(file, c.settings);
        EXPECT_FALSE(bad) << "found settings.toml.bad";
        EXPECT_EQ(out.find("settings.toml"), std::string::npos) << out;
        return;
    }
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    if (c.moved_aside) {
        EXPECT_FALSE(at_name);
        EXPECT_EQ(bad_file, c.settings);
        return;
    }
    EXPECT_EQ(file, c.settings);
    EXPECT_FALSE(bad) << "found settings.toml.bad";
    EXPECT_EQ(out.find("syntax error"), std::string::npos) << out;
    EXPECT_NE(out.find("The file was left as it is, and nothing will be written over it this run:\n" + dir +
                       "/settings.toml\n"),
              std::string::npos)
        << out;
}

INSTANTIATE_TEST_SUITE_P(
    Starts, ProductSettings,
    ::testing::Values(
        ProductSettingsCase{"ReaderEndsWithoutAReply", kMine, kvtest::PreloadAct::ReaderExits,
                            "Settings file not read: settings.toml could not be read: the TOML reader", false},
        ProductSettingsCase{"ReaderKilled", kMine, kvtest::PreloadAct::ReaderKilled,
                            "Settings file not read: settings.toml could not be read: the TOML reader was ended from "
                            "outside (signal 9)",
                            false},
        // A machine that stalls the reading a while (swapping, or a core
        // given to others) costs time, not the player's file: the reading
        // ends as it would, its processor time its own.
        ProductSettingsCase{"ReaderHeldThreeSeconds", kMine, kvtest::PreloadAct::ReaderHeldThreeSeconds, "", false},
        ProductSettingsCase{"SyntaxError", "[video]\nrenderer = \"software\n", std::nullopt,
                            "Settings file ignored: settings.toml has a TOML syntax error, so ALL settings in it were "
                            "ignored this run (renderer, BIOS/disc paths, everything).",
                            true}),
    [](const ::testing::TestParamInfo<ProductSettingsCase>& i) { return std::string(i.param.name); });

} // namespace
