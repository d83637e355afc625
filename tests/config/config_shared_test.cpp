/*
 * Checks the helpers that the configuration loaders share: hex fields, output stems, pad modes,
 * aspect ratios, the project root search, and the edit that sets a boolean in a game file's
 * [controller] table. The parsers are pure functions run over tables of input and expected result.
 * The root search and the edit work on real files in temporary folders. The edit tests compare
 * whole file contents, because text around the changed line must survive and a refused edit must
 * leave the file as it was.
 */
#include "config/config_shared.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config_test_support.h"
#include "other_user.h"

using namespace KestrovanV4;
namespace fs = std::filesystem;

TEST(ParseHex, AcceptedSpellings)
{
    struct Case {
        const char* text;
        uint32_t value;
    };
    // Digits without a prefix are still hex, so "1000" is 0x1000. Leading blanks and a sign are
    // accepted, and a minus wraps in 32 bits: "-0x10" is 0 - 16 = 0xFFFFFFF0. The limit is on the
    // value, not the length, so twelve digits that make 1 pass.
    const Case cases[] = {
        {"0x80010000", 0x80010000}, {"0X80010000", 0x80010000}, {"80010000", 0x80010000},
        {"1000", 0x1000},           {"  \t0xabcDEF", 0xABCDEF}, {"+0x10", 0x10},
        {"-1", 0xFFFFFFFF},         {"-0x10", 0xFFFFFFF0},      {"FFFFFFFF", 0xFFFFFFFF},
        {"000000000001", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_hex(c.text, "k"), c.value) << c.text;
}

TEST(ParseHex, RejectsWithTheLabelAndText)
{
    struct Case {
        const char* text;
        const char* reason;
    };
    // "stoul" stands for text without a digit to convert, or a value past 32 bits: 100000000 in
    // hex is 2^32, one more than fits. "invalid hex digit" stands for leftovers after a valid
    // start, such as the letter O ending the first such row, a trailing blank or a second 0x.
    const Case cases[] = {
        {"", "stoul"},
        {"zz", "stoul"},
        {"0x", "stoul"},
        {"-", "stoul"},
        {"100000000", "stoul"},
        // Trailing characters would silently yield a shorter address.
        {"0x800A6C1O", "invalid hex digit"},
        {"80010000ghij", "invalid hex digit"},
        {"0x10 ", "invalid hex digit"},
        {"0x0x10", "invalid hex digit"},
    };
    for (const Case& c : cases) {
        try {
            parse_hex(c.text, "game.load_address");
            // Reached when nothing was thrown, which would otherwise pass unnoticed.
            ADD_FAILURE() << "accepted '" << c.text << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("config field 'game.load_address': expected hex string, got '") +
                                                 c.text + "' (" + c.reason + ")");
        }
    }
}

TEST(DeriveOutStem, Cases)
{
    // A final .exe or .bin is dropped in whatever case; other extensions stay, so "SLUS_012.34" is
    // unchanged. ".bin" leaves an empty stem, while "bin" has no dot and stays whole.
    const std::pair<const char*, const char*> cases[] = {
        {"GAME.EXE", "GAME"}, {"game.bin", "game"}, {"game.iso", "game.iso"},
        {".bin", ""},         {"bin", "bin"},       {"SLUS_012.34", "SLUS_012.34"},
        {"x.BiN", "x"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(derive_out_stem(in), out) << in;
}

TEST(PadMode, Conversions)
{
    // The second argument is the fallback. In these two lines it is the opposite of the expected
    // mode, so the result must come from the text.
    EXPECT_EQ(pad_mode_from_string("Digital", PadMode::Analog), PadMode::Digital);
    EXPECT_EQ(pad_mode_from_string("ANALOG", PadMode::Digital), PadMode::Analog);
    // Empty and unknown texts give the fallback instead of an error.
    EXPECT_EQ(pad_mode_from_string("", PadMode::Digital), PadMode::Digital);
    EXPECT_EQ(pad_mode_from_string("dualshock", PadMode::Digital), PadMode::Digital);
    try {
        // Hybrid is the exception among unsupported words: it throws in any mix of case, and does
        // not use the fallback.
        pad_mode_from_string("HyBrId", PadMode::Analog);
        ADD_FAILURE() << "hybrid accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod "
                               "policy, not a game.toml value. Use \"analog\" or \"digital\" here.");
    }
    // The settings variant accepts hybrid and turns it into analog, even with a digital fallback.
    EXPECT_EQ(pad_mode_from_settings_string("Hybrid", PadMode::Digital), PadMode::Analog);
    EXPECT_EQ(pad_mode_from_settings_string("DIGITAL", PadMode::Analog), PadMode::Digital);
    EXPECT_EQ(pad_mode_from_settings_string("other", PadMode::Digital), PadMode::Digital);
    EXPECT_STREQ(pad_mode_to_string(PadMode::Digital), "digital");
    EXPECT_STREQ(pad_mode_to_string(PadMode::Analog), "analog");
    // A value outside the enumeration still gets a valid word.
    EXPECT_STREQ(pad_mode_to_string(PadMode(7)), "analog");
}

TEST(ParseAspectRatio, Cases)
{
    struct Case {
        const char* text;
        bool ok;
        int32_t w = 0, h = 0;
    };
    // 5:4 (1.25) and 1:1 are narrower than 4:3 (1.33), and 33:9 (3.67) and 100:9 are wider than
    // 32:9 (3.56); all four are well formed yet refused. A leading blank or plus is accepted, a
    // trailing blank is not, and a number too large for an int must fail instead of wrapping.
    const Case cases[] = {
        {"4:3", true, 4, 3},   {"16:9", true, 16, 9}, {"21:9", true, 21, 9}, {"32:9", true, 32, 9},
        {" 16:9", true, 16, 9}, {"+16:9", true, 16, 9}, {"5:4", false}, {"1:1", false},
        {"33:9", false},        {"100:9", false},       {"16:9 ", false}, {":9", false},
        {"16:", false},         {"169", false},         {"16:9:1", false}, {"a:b", false},
        {"-16:9", false},       {"99999999999:9", false},
    };
    for (const Case& c : cases) {
        // -7 occurs in no row, so it shows that a refused text leaves both outputs untouched.
        int32_t w = -7, h = -7;
        EXPECT_EQ(parse_aspect_ratio(c.text, w, h), c.ok) << c.text;
        EXPECT_EQ(w, c.ok ? c.w : -7) << c.text;
        EXPECT_EQ(h, c.ok ? c.h : -7) << c.text;
    }
}

class FindProjectRoot : public ::testing::Test {
protected:
    void SetUp() override { base_ = fs::path(kvtest::make_temp_dir("root")); }
    void TearDown() override { kvtest::remove_tree(base_.string()); }
    fs::path base_;
};

TEST_F(FindProjectRoot, NearestMarkerWithinEightLevels)
{
    fs::create_directories(base_ / "proj/game");
    fs::create_directory(base_ / "proj/.git");
    // game.toml is not created in these tests; the search works from the path alone.
    EXPECT_EQ(find_project_root(base_ / "proj/game/game.toml"), base_ / "proj");

    // A nearer marker of another kind now beats the .git folder one level up.
    kvcfg::write_text(base_ / "proj/game/CMakeLists.txt", "");
    EXPECT_EQ(find_project_root(base_ / "proj/game/game.toml"), base_ / "proj/game");
}

TEST_F(FindProjectRoot, MarkerTooFarUpIsIgnored)
{
    // D is the file's folder; the marker in its seventh ancestor is found,
    // the one in its eighth is not.
    fs::path d = base_ / "m";
    // Ends as m/d/d/d/d/d/d/d/d, with eight d folders below m, so seven steps up from d reach m/d
    // and eight reach m.
    for (int i = 0; i < 8; i++)
        d /= "d";
    fs::create_directories(d);
    kvcfg::write_text(base_ / "m/d/.gitignore", "");  // seventh ancestor of d
    EXPECT_EQ(find_project_root(d / "game.toml"), base_ / "m/d");
    // Removed first, or this nearer marker would be found again and hide the one under test.
    fs::remove(base_ / "m/d/.gitignore");
    kvcfg::write_text(base_ / "m/.gitignore", "");  // eighth ancestor
    // With no marker in range, the file's own folder is the answer.
    EXPECT_EQ(find_project_root(d / "game.toml"), d);
}

class Upsert : public kvcfg::ProjectDir {
protected:
    // Writes the text, runs the edit, and returns the whole file. EXPECT is used because the
    // ASSERT macros cannot be used in a function that returns a value.
    std::string upsert(const std::string& before, bool value = true, const char* key = "multitap_analog")
    {
        kvcfg::write_text(toml_path(), before);
        EXPECT_TRUE(upsert_game_toml_controller_bool(toml_path(), key, value));
        return kvtest::read_file(toml_path().string());
    }
};

TEST_F(Upsert, TextEdits)
{
    struct Case {
        const char* what;
        const char* before;
        const char* after;
    };
    // A key already in the table is rewritten on its own line as "key = value"; otherwise the line
    // goes after the table's last non-blank line, where comments count, so blank lines before the
    // next table stay there. A missing table is appended after a blank line, which is why an empty
    // file ends up starting with one.
    const Case cases[] = {
        {"no table, no final line feed", "[game]\nname = \"x\"",
         "[game]\nname = \"x\"\n\n[controller]\nmultitap_analog = true\n"},
        {"no table", "[game]\nname = \"x\"\n", "[game]\nname = \"x\"\n\n[controller]\nmultitap_analog = true\n"},
        {"unspaced key replaced",
         "[controller]\nlock_mode = true\nmultitap_analog=false\ndeadzone = 3\n",
         "[controller]\nlock_mode = true\nmultitap_analog = true\ndeadzone = 3\n"},
        {"inserted after last content line",
         "[controller]\nlock_mode = true\n# trailing note\n\n\n[video]\nvsync = \"on\"\n",
         "[controller]\nlock_mode = true\n# trailing note\nmultitap_analog = true\n\n\n[video]\nvsync = \"on\"\n"},
        {"blank-only table", "[controller]\n\n[video]\n", "[controller]\nmultitap_analog = true\n\n[video]\n"},
        {"commented key left alone", "[controller]\n# multitap_analog = false\n",
         "[controller]\n# multitap_analog = false\nmultitap_analog = true\n"},
        {"header with comment", "[controller] # pads\nmultitap_analog = false\n",
         "[controller] # pads\nmultitap_analog = true\n"},
        {"CR LF comes back as LF", "[game]\r\nname = \"x\"\r\n[controller]\r\nmultitap_analog = false\r\n",
         "[game]\nname = \"x\"\n[controller]\nmultitap_analog = true\n"},
        {"longer key is another key", "[controller]\nmultitap_analog_x = false\n",
         "[controller]\nmultitap_analog_x = false\nmultitap_analog = true\n"},
        {"tab before equals", "[controller]\nmultitap_analog\t= false\n", "[controller]\nmultitap_analog = true\n"},
        {"quoted key", "[controller]\n\"multitap_analog\" = false\n", "[controller]\nmultitap_analog = true\n"},
        {"blanks inside the brackets", "[ controller ]\nmultitap_analog = false\n",
         "[ controller ]\nmultitap_analog = true\n"},
        {"table at end without final line feed", "[controller]\nlock_mode = true",
         "[controller]\nlock_mode = true\nmultitap_analog = true"},
        {"empty file", "", "\n[controller]\nmultitap_analog = true\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(upsert(c.before), c.after) << c.what;
}

TEST_F(Upsert, FalseValueAndEmptyKey)
{
    EXPECT_EQ(upsert("[controller]\n", false, "lock_mode"), "[controller]\nlock_mode = false\n");
    kvcfg::write_text(toml_path(), "[controller]\n");
    // An empty key is refused before the file changes.
    EXPECT_FALSE(upsert_game_toml_controller_bool(toml_path(), "", true));
    EXPECT_EQ(kvtest::read_file(toml_path().string()), "[controller]\n");
}

TEST_F(Upsert, UnreadableFileIsNeverOverwritten)
{
    // A missing file is not created, and a file that cannot be read keeps
    // its contents instead of being replaced by a lone [controller] table.
    EXPECT_FALSE(upsert_game_toml_controller_bool(dir_ / "absent.toml", "multitap_analog", true));
    EXPECT_FALSE(fs::exists(dir_ / "absent.toml"));

    fs::create_directory(dir_ / "folder.toml");
    // A folder in the file's place can be neither read as text nor replaced.
    EXPECT_FALSE(upsert_game_toml_controller_bool(dir_ / "folder.toml", "multitap_analog", true));
    EXPECT_TRUE(fs::is_directory(dir_ / "folder.toml"));

    // Mode 0: root alone reads it, so the upsert runs in a child that
    // permission bits bind, in a folder it may write.
    kvcfg::write_text(toml_path(), "[game]\nname = \"x\"\n");
    ASSERT_EQ(chmod(toml_path().c_str(), 0), 0);
    // The child can create and rename files here, so a careless replacement would succeed and show
    // up in the checks below, instead of being stopped by the folder's permissions.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    const int dir_fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    // The child uses a relative name inside dir_fd, so it needs no access to the folders above. It
    // returns 1 if the edit claims success, hence the expected 0.
    EXPECT_EQ(kvtest::as_unprivileged(
                  dir_fd, [] { return upsert_game_toml_controller_bool("game.toml", "multitap_analog", true) ? 1 : 0; }),
              0);
    close(dir_fd);
    // The modes are restored before the checks, because without root this process could not read a
    // mode 0 file either.
    chmod(dir_.c_str(), 0700);
    chmod(toml_path().c_str(), 0644);
    EXPECT_EQ(kvtest::read_file(toml_path().string()), "[game]\nname = \"x\"\n");
    // The full listing also shows that neither absent.toml nor a temporary file was left behind.
    EXPECT_EQ(kvtest::list_dir(dir_.string()), (std::vector<std::string>{".git", "folder.toml", "game.toml"}));
}

TEST_F(Upsert, ResultThatDoesNotParseKeepsTheOldFile)
{
    // An inline controller table: appending a [controller] header would
    // define the table twice.
    const std::string before = "controller = { lock_mode = true }\n";
    kvcfg::write_text(toml_path(), before);
    // The edited text has to be parsed before it replaces the file; this one fails there, so the
    // old bytes remain.
    EXPECT_FALSE(upsert_game_toml_controller_bool(toml_path(), "multitap_analog", true));
    EXPECT_EQ(kvtest::read_file(toml_path().string()), before);
    // No temporary file is left behind.
    EXPECT_EQ(kvtest::list_dir(dir_.string()), (std::vector<std::string>{".git", "game.toml"}));
}

TEST_F(Upsert, WritesThroughASymlinkToItsTarget)
{
    kvcfg::write_text(dir_ / "real.toml", "[controller]\n");
    fs::create_symlink(dir_ / "real.toml", toml_path());
    EXPECT_TRUE(upsert_game_toml_controller_bool(toml_path(), "multitap_analog", false));
    // Renaming a new file over the link would turn it into a regular file and leave real.toml
    // unedited; this check and the next rule out both.
    EXPECT_TRUE(fs::is_symlink(toml_path()));
    EXPECT_EQ(kvtest::read_file((dir_ / "real.toml").string()), "[controller]\nmultitap_analog = false\n");
}
