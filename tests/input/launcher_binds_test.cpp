// The launcher's binding bridge: the PS1 gamepad file's path, labels, the
// hotkey chords of config.ini, the INI key upsert, resets, the SNES
// gamepad order, the other profiles' routing and the report of failed
// writes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "binds_test_util.h"
#include "captured_output.h"
#include "input/binds_io.h"
#include "input/host_keymap.h"
#include "input/launcher_binds.h"
#include "input/psx_binds.h"
#include "input/psx_pad_binds.h"
#include "launcher_model_fixture.h"
#include "platform/sdl_input.h"
#include "case_names.h"
#include "disc_builder.h"
#include "test_files.h"
#include "xvfb_server.h"

namespace {

// The launcher's row number of Cross, counted in the order up, down, left, right, triangle,
// circle, cross.
constexpr int kCross = 6;
// SDL modifier bits that name one side. The chords written to config.ini drop the side, so right
// Ctrl becomes plain "Ctrl".
constexpr int kShift = 0x0001, kRightCtrl = 0x0080, kLeftAlt = 0x0100;
constexpr int32_t kKeyTab = 9;

// Profiles without a store of their own keep keybinds.ini in the working
// directory: the tests run in their scratch folder.
class LauncherBindsTest : public BindsDirTest {
protected:
    // The base class goes first because path() builds on its folder. The old working directory has
    // to be saved before chdir, being the way back in TearDown.
    void SetUp() override
    {
        BindsDirTest::SetUp();
        config = path("config.ini");
        bindings = path("keybinds.ini");
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override
    {
        // Both paths are global and outlive the fixture, while the strings config and bindings die
        // with it, so no pointer is left for a later test.
        g_launcher_config_path = g_launcher_keybinds_path = nullptr;
        // The process steps out of the scratch folder before the base class's teardown runs.
        EXPECT_EQ(chdir(old_cwd), 0);
        BindsDirTest::TearDown();
    }
    char old_cwd[4096] = "";
    // Makes a model for a profile and loads its labels from the two files. The paths are taken
    // from config and bindings at the time of the call, so a test that changes them has to load
    // again.
    std::unique_ptr<LauncherModel> load(const char* id, int players = 2)
    {
        auto m = make_model(id, players);
        launcher_binds_load(m.get(), config.c_str(), bindings.c_str());
        return m;
    }
    std::string config, bindings;
};

} // namespace

// bindings may be null, which stands for a bindings path that was not set.
struct PathCase {
    const char* bindings;
    const char* expected;
};

void PrintTo(const PathCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class InputIniPathCases : public ::testing::TestWithParam<PathCase> {
protected:
    // The path is a global, so it is cleared after each case rather than left pointing at a
    // parameter.
    void TearDown() override { g_launcher_keybinds_path = nullptr; }
};

TEST_P(InputIniPathCases, DerivedFromTheBindingsPath)
{
    g_launcher_keybinds_path = GetParam().bindings;
    EXPECT_STREQ(psx_input_ini_path(), GetParam().expected);
}

// Whatever follows the last separator is replaced by "input.ini", and '/' and '\' count alike:
// "a\b/c.ini" is cut at the slash and "a/b\c.ini" at the backslash. With no separator, an empty
// path or null, the bare name remains.
INSTANTIATE_TEST_SUITE_P(Paths, InputIniPathCases,
                         ::testing::Values(PathCase{"games\\x\\keybinds.ini", "games\\x\\input.ini"},
                                           PathCase{"games/x/keybinds.ini", "games/x/input.ini"},
                                           PathCase{"keybinds.ini", "input.ini"}, PathCase{"", "input.ini"},
                                           PathCase{nullptr, "input.ini"},
                                           PathCase{"a\\b/c.ini", "a\\b/input.ini"},
                                           PathCase{"a/b\\c.ini", "a/b\\input.ini"},
                                           PathCase{"/keybinds.ini", "/input.ini"}), kvtest::CaseName());

TEST_F(LauncherBindsTest, KeyLabels)
{
    auto m = load("psx");
    EXPECT_STREQ(m->key_names[0][kCross], "X");
    EXPECT_STREQ(m->key_alt_names[0][kCross], "(unbound)");
    EXPECT_STREQ(m->pad_names[0][kCross], "a");
    // Slot 0 is the main binding and slot 1 the second one; 515 is 512 plus mouse button 3.
    launcher_binds_set_button_slot(m.get(), 1, kCross, 0, 515);
    EXPECT_STREQ(m->key_names[0][kCross], "Mouse3");
    // SDL names no scancode 300.
    launcher_binds_set_button_slot(m.get(), 1, kCross, 1, 300);
    // A code without a name is shown as unbound rather than as an empty cell.
    EXPECT_STREQ(m->key_alt_names[0][kCross], "(unbound)");
    launcher_binds_set_button(m.get(), 2, kCross, 44);
    EXPECT_STREQ(m->key_names[1][kCross], "Space");
    // This reader counts players from 0, so index 1 is the player 2 that was set in the bridge
    // call above.
    EXPECT_EQ(rui_psx_binds_get(bindings.c_str(), 1, kCross), 44);
    // Binding one key writes the whole section, with the default keys for the rows nobody touched.
    EXPECT_NE(get("keybinds.ini").find("[player2]\nup        = Up\ndown      = Down\nleft      = Left\n"
                                       "right     = Right\ntriangle  = A\ncircle    = S\ncross     = Space\n"),
              std::string::npos);
}

TEST_F(LauncherBindsTest, KeyboardCaptureForPlayersSixToEightIsRefused)
{
    auto m = load("psx", 8);
    EXPECT_STREQ(m->key_names[6][kCross], "(unbound)");
    // The file's identity is compared, not just its text: a refused capture must not even replace
    // the file with an equal one.
    const std::string id = file_id("keybinds.ini");
    launcher_binds_set_button_slot(m.get(), 7, kCross, 0, 44);
    launcher_binds_set_button(m.get(), 8, kCross, 44);
    EXPECT_STREQ(m->key_names[6][kCross], "(unbound)");
    EXPECT_STREQ(m->key_names[7][kCross], "(unbound)");
    EXPECT_EQ(file_id("keybinds.ini"), id);
    // Player 5 is the last with keyboard bindings, which shows that the limit lies between 5 and
    // 6.
    launcher_binds_set_button_slot(m.get(), 5, kCross, 0, 44);
    EXPECT_STREQ(m->key_names[4][kCross], "Space");
}

TEST_F(LauncherBindsTest, HotkeyLabelsComeFromConfigIni)
{
    // A Turbo line in another section is ignored, "TurboBoost" is not taken for Turbo, and the
    // text after '#' is a comment. "[ KeyMap ]" with blanks inside its brackets is a different
    // section, so Reset keeps its default Ctrl+R.
    put("config.ini", "[Video]\nTurbo = X\n[keymap]\n  turbo = F5 # fast\nTurboBoost = F9\nPause =\n"
                      "[ KeyMap ]\nReset = F1\n");
    auto m = load("psx");
    EXPECT_STREQ(m->hotkey_names[4], "F5");
    // A value left empty in the file is shown as it was read, as an empty label and not as
    // "(unbound)".
    EXPECT_STREQ(m->hotkey_names[2], "");
    EXPECT_STREQ(m->hotkey_names[1], "Ctrl+R");
    EXPECT_STREQ(m->hotkey_names[0], "Alt+Return");
    EXPECT_STREQ(m->hotkey_names[15], "F7");
    EXPECT_FALSE(exists("config.ini.bak"));
    // Starts over in a new folder. config and bindings were built from the old dir, so they have
    // to be built again before the next load.
    kvtest::remove_tree(dir);
    dir = kvtest::make_temp_dir("binds");
    config = path("config.ini");
    bindings = path("keybinds.ini");
    m = load("psx");
    EXPECT_STREQ(m->hotkey_names[4], "Tab") << "no config.ini: the default chords";
    EXPECT_FALSE(exists("config.ini")) << "reading the chords writes nothing";
}

TEST_F(LauncherBindsTest, SettingAHotkeyWritesItsChord)
{
    auto m = load("psx");
    launcher_binds_set_hotkey(m.get(), 4, kKeyTab, kShift);
    EXPECT_EQ(get("config.ini"), "[KeyMap]\nTurbo = Shift+Tab\n");
    EXPECT_STREQ(m->hotkey_names[4], "Shift+Tab");
    // The modifiers are written in the fixed order Ctrl, Alt, Shift, and the existing Turbo line
    // is replaced instead of a second one being added.
    launcher_binds_set_hotkey(m.get(), 4, kKeyTab, kShift | kRightCtrl | kLeftAlt);
    EXPECT_EQ(get("config.ini"), "[KeyMap]\nTurbo = Ctrl+Alt+Shift+Tab\n");
    // Fullscreen has no line yet, so it is added at the end of the section.
    launcher_binds_set_hotkey(m.get(), 0, kKeyTab, kRightCtrl | kLeftAlt);
    EXPECT_EQ(get("config.ini"), "[KeyMap]\nTurbo = Ctrl+Alt+Shift+Tab\nFullscreen = Ctrl+Alt+Tab\n");
    // Key 0 unbinds: the line stays with an empty value, which keeps the default from coming back,
    // and the Shift passed along is dropped. The label set here is "(unbound)".
    launcher_binds_set_hotkey(m.get(), 4, 0, kShift);
    EXPECT_EQ(get("config.ini"), "[KeyMap]\nTurbo = \nFullscreen = Ctrl+Alt+Tab\n");
    EXPECT_STREQ(m->hotkey_names[4], "(unbound)");
    // Keypad Hexadecimal: the label is cut to 31 characters, the file keeps it whole.
    launcher_binds_set_hotkey(m.get(), 14, 0x40000000 | 221, kShift | kRightCtrl | kLeftAlt);
    // "Ctrl+Alt+Shift+" takes 15 characters, which leaves 16 of the key name.
    EXPECT_STREQ(m->hotkey_names[14], "Ctrl+Alt+Shift+Keypad Hexadecim");
    EXPECT_NE(get("config.ini").find("Rewind = Ctrl+Alt+Shift+Keypad Hexadecimal\n"), std::string::npos);
    const std::string before = get("config.ini");
    // 15 is the last hotkey used in these tests; index 16 is out of range and must leave the file
    // alone.
    launcher_binds_set_hotkey(m.get(), 16, kKeyTab, 0);
    EXPECT_EQ(get("config.ini"), before);
}

// A key whose name holds '#' reads back as the chord it was written as, and
// the runtime binds and labels the same key (its labels are upper case).
TEST_F(LauncherBindsTest, AHashInAKeyNameIsNoComment)
{
    constexpr int32_t kKeypadHash = 0x40000000 | 204;
    auto m = load("psx");
    launcher_binds_set_hotkey(m.get(), 4, kKeypadHash, kShift);
    EXPECT_EQ(get("config.ini"), "[KeyMap]\nTurbo = Shift+Keypad #\n");
    EXPECT_STREQ(m->hotkey_names[4], "Shift+Keypad #");
    // A fresh model takes its label from the file, so this checks the reader and not the text kept
    // from the capture.
    m = load("psx");
    EXPECT_STREQ(m->hotkey_names[4], "Shift+Keypad #") << "read back from config.ini";
    // The runtime has a parser of its own, and it has to agree with the launcher's on where a
    // value ends.
    host_keymap_load(path("config.ini").c_str());
    char label[64];
    EXPECT_STREQ(host_keymap_label(HOST_ACTION_TURBO, label, sizeof label), "Shift+KEYPAD #");
    host_keymap_load(nullptr);

    // A '#' after a blank with more text after it still starts a comment.
    put("config.ini", "[KeyMap]\nTurbo = Keypad #   \nRewind = F2 #fast\nPause = Shift+#\n");
    m = load("psx");
    // This '#' also follows a blank, but nothing except blanks comes after it, so it belongs to
    // the key name.
    EXPECT_STREQ(m->hotkey_names[4], "Keypad #");
    EXPECT_STREQ(m->hotkey_names[14], "F2");
    // Here '#' follows a '+' and not a blank, so it is the key.
    EXPECT_STREQ(m->hotkey_names[2], "Shift+#");
}

// A key captured on a Cyrillic layout: the launcher writes SDL's name of it
// ("\u0439") and shows it; the runtime reads the line back as that key, by
// its keycode and by the physical key that gives it on the layout (so the
// key also counts while held, as Turbo asks); a name in upper case, as
// some versions of SDL write it, is the same key; and the in-game label
// marks the letter once. The layout is set on an X server of the test's
// own, from which SDL reads it.
TEST_F(LauncherBindsTest, ACyrillicKeyRoundTripsThroughConfigIni)
{
    // The server's variables point at it until the test ends; the tests
    // after it find theirs as they were.
    std::vector<std::pair<std::string, std::string>> before;
    // A variable that is not set is stored as an empty string, which Restore turns back into
    // unsetenv.
    for (const char* v : {"DISPLAY", "XAUTHORITY", "SDL_VIDEODRIVER"})
        before.emplace_back(v, std::getenv(v) ? std::getenv(v) : "");
    // Restoring happens in a destructor because a failed ASSERT returns from the test at once. It
    // holds a reference to before, which is declared earlier and so outlives it.
    struct Restore {
        std::vector<std::pair<std::string, std::string>>& vars;
        ~Restore()
        {
            for (const auto& [name, value] : vars)
                value.empty() ? unsetenv(name.c_str()) : setenv(name.c_str(), value.c_str(), 1);
        }
    } restore{before};
    // Declared after restore and therefore destroyed first: on an early return the server object
    // goes before the variables are put back.
    kvtest::XvfbServer server;
    ASSERT_EQ(server.start(), "");
    // The layout has to be set before SDL's video starts, since SDL reads the keymap from the
    // server.
    ASSERT_EQ(kvtest::run_program({"setxkbmap", "-layout", "ru"}), 0);
    // The driver is read when video is initialised, so it is chosen here; the check that follows
    // makes sure video was not already up with another driver.
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u) << "an earlier test left SDL's video up";
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    constexpr uint32_t kShortI = 0x439;  // the Q key of the Russian layout
    constexpr int32_t kScQ = 20;
    // Without this check a failed layout change would show up later as a puzzling mismatch of
    // labels or keys.
    ASSERT_EQ(SDL_GetScancodeFromKey(kShortI, nullptr), kScQ) << "the layout is Russian";

    auto m = load("psx");
    launcher_binds_set_hotkey(m.get(), 4, kShortI, 0);  // Turbo
    const std::string written = get("config.ini");
    EXPECT_EQ(written, "[KeyMap]\nTurbo = \u0439\n");
    EXPECT_STREQ(m->hotkey_names[4], "\u0439");
    m = load("psx");
    EXPECT_STREQ(m->hotkey_names[4], "\u0439") << "read back from config.ini";

    // Indexed by scancode, so a held key is found by its physical place, whatever letter the
    // layout gives it.
    bool held[SDL_SCANCODE_COUNT] = {};
    held[kScQ] = true;
    char label[32];
    // U+0439 is the small letter and U+0419 its capital; both have to bind the same key.
    for (const char* name : {"\u0439", "\u0419"}) {
        SCOPED_TRACE(name);
        put("config.ini", std::string("[KeyMap]\nTurbo = ") + name + "\n");
        host_keymap_load(path("config.ini").c_str());
        EXPECT_TRUE(host_keymap_match_event(HOST_ACTION_TURBO, kShortI, kScQ, 0));
        // The keycode is now 'q', so the match can come from the scancode alone.
        EXPECT_TRUE(host_keymap_match_event(HOST_ACTION_TURBO, 'q', kScQ, 0)) << "the same key on a Latin layout";
        EXPECT_TRUE(host_keymap_down(HOST_ACTION_TURBO, held, 0)) << "held";
        // 9 and 43 are Tab's keycode and scancode: the default is replaced and not kept beside the
        // new key.
        EXPECT_FALSE(host_keymap_match_event(HOST_ACTION_TURBO, 9, 43, 0)) << "Tab is no longer Turbo";
        // The letter takes two bytes in UTF-8 but gives a single "?", so the marks count letters
        // and not bytes.
        EXPECT_STREQ(host_keymap_label(HOST_ACTION_TURBO, label, sizeof label), "?");
    }
    // The layout-dependent binding is dropped first, then SDL's video is closed while the server
    // it is connected to still runs, and the server stops last.
    host_keymap_load(nullptr);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    server.stop();
}

// before is the file's text ahead of the write and after the exact text expected once Turbo = F5
// has been written.
struct UpsertCase {
    const char* name;
    const char* before;
    const char* after;
};

void PrintTo(const UpsertCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

// Takes the scratch folder from BindsDirTest and its value from WithParamInterface, because
// BindsDirTest is itself no parameterised fixture.
class UpsertCases : public BindsDirTest, public ::testing::WithParamInterface<UpsertCase> {};

TEST_P(UpsertCases, KeepsEveryOtherLine)
{
    put("config.ini", GetParam().before);
    // The cases share this one call and differ in the file it meets, so a difference in the result
    // comes from the file's layout.
    ASSERT_EQ(launcher_ini_kv_write(path("config.ini").c_str(), "KeyMap", "Turbo", "F5"), BINDS_WRITE_OK);
    EXPECT_EQ(get("config.ini"), GetParam().after);
}

// The rules behind the cases: the first section with the name gets the key, in whatever letter
// case; a live line, or one commented out with '#', is replaced and takes the caller's spelling;
// otherwise the key goes after the last line with text, ahead of the blank ones. A missing section
// is appended with one empty line before it, and none is added if the file already ends in one.
// Line ends become LF.
INSTANTIATE_TEST_SUITE_P(
    Files, UpsertCases,
    ::testing::Values(
        UpsertCase{"CommentedKeyBecomesLive", "[KeyMap]\nFullscreen = Alt+Return\n#  turbo = Tab # old\n\n",
                   "[KeyMap]\nFullscreen = Alt+Return\nTurbo = F5\n\n"},
        UpsertCase{"InsertedBeforeTrailingBlankLines", "[KeyMap]\nFullscreen = Alt+Return\n\n \n[Video]\nx = 1\n",
                   "[KeyMap]\nFullscreen = Alt+Return\nTurbo = F5\n\n \n[Video]\nx = 1\n"},
        UpsertCase{"IntoAnEmptyBody", "[keymap]\n\n[Video]\n", "[keymap]\nTurbo = F5\n\n[Video]\n"},
        UpsertCase{"SectionAppendedAfterAnEmptyLine", "[Video]\nscale = 2", "[Video]\nscale = 2\n\n[KeyMap]\nTurbo = F5\n"},
        UpsertCase{"SectionAppendedAfterBlankEnd", "[Video]\n\n", "[Video]\n\n[KeyMap]\nTurbo = F5\n"},
        UpsertCase{"CrlfRewrittenAsLf", "[KeyMap]\r\nTURBO = Tab\r\nPause = P\r\n", "[KeyMap]\nTurbo = F5\nPause = P\n"},
        UpsertCase{"SecondKeyMapUntouched", "x = 0\n[KeyMap]\nFullscreen = X\n[Video]\n[keymap]\nTurbo = Tab\n",
                   "x = 0\n[KeyMap]\nFullscreen = X\nTurbo = F5\n[Video]\n[keymap]\nTurbo = Tab\n"},
        UpsertCase{"BlanksInsideBracketsNameAnotherSection", "[ KeyMap ]\nTurbo = Tab\n",
                   "[ KeyMap ]\nTurbo = Tab\n\n[KeyMap]\nTurbo = F5\n"},
        UpsertCase{"SemicolonLineIsNoComment", "[KeyMap]\n; Turbo = Tab\nTurboX = 1\n",
                   "[KeyMap]\n; Turbo = Tab\nTurboX = 1\nTurbo = F5\n"},
        UpsertCase{"LinesBeforeTheFirstHeaderNeverMatch", "Turbo = Tab\n", "Turbo = Tab\n\n[KeyMap]\nTurbo = F5\n"},
        UpsertCase{"EmptyFileStartsAnew", "", "[KeyMap]\nTurbo = F5\n"}),
    [](const ::testing::TestParamInfo<UpsertCase>& info) { return info.param.name; });

TEST_F(LauncherBindsTest, UpsertLeavesAFileItCannotReadAsItIs)
{
    // A missing file is no error, it is created; a null value is written as an empty one.
    EXPECT_EQ(launcher_ini_kv_write(path("missing.ini").c_str(), "KeyMap", "Turbo", nullptr), BINDS_WRITE_OK);
    EXPECT_EQ(get("missing.ini"), "[KeyMap]\nTurbo = \n");
    // A file too large to be read counts as unreadable. Writing anyway would lose the lines that
    // were not read, so the call fails and the bytes stay.
    put_oversized("config.ini");
    const std::string before = get("config.ini");
    EXPECT_EQ(launcher_ini_kv_write(path("config.ini").c_str(), "KeyMap", "Turbo", "F5"), BINDS_WRITE_FAILED);
    EXPECT_EQ(get("config.ini"), before);
    // A folder in the file's place can be neither read nor replaced, and this too is reported as a
    // failed write.
    ASSERT_EQ(mkdir(path("folder.ini").c_str(), 0700), 0);
    EXPECT_EQ(launcher_ini_kv_write(path("folder.ini").c_str(), "KeyMap", "Turbo", "F5"), BINDS_WRITE_FAILED);
}

TEST_F(LauncherBindsTest, FailedWritesAreReportedOncePerFile)
{
    // The folder "gone" is not created, so writes to the three files below it fail.
    config = path("gone/config.ini");
    bindings = path("gone/keybinds.ini");
    // Capturing starts before the load, so a message printed while loading is counted too.
    kvtest::CapturedStderr captured_err;
    auto m = load("psx");
    launcher_binds_set_button(m.get(), 1, kCross, 44);
    launcher_binds_set_hotkey(m.get(), 4, kKeyTab, 0);
    // A second failed write to config.ini: it must add no second message.
    launcher_binds_set_hotkey(m.get(), 3, kKeyTab, 0);
    const std::string err = captured_err.text();
    const auto count = [&](const std::string& needle) { return kvtest::count_of(err, needle); };
    EXPECT_EQ(count("[Keybinds] Cannot write " + bindings + ": No such file or directory\n"), 1u) << err;
    EXPECT_EQ(count("[Keybinds] Cannot write " + path("gone/input.ini") + ": "), 1u) << err;
    EXPECT_EQ(count("[Keybinds] Cannot write " + config + ": "), 1u) << err;
    // Three files with one message each; the total rules out a message about a fourth path or in
    // another wording.
    EXPECT_EQ(count("[Keybinds] "), 3u) << err;
    EXPECT_STREQ(m->key_names[0][kCross], "Space") << "the launcher still shows the new binding";
    EXPECT_STREQ(m->hotkey_names[4], "Tab");
}

TEST_F(LauncherBindsTest, ResetTouchesThePadProfileOrTheKeyboard)
{
    auto m = load("psx");
    launcher_binds_set_button(m.get(), 1, kCross, 44);
    // The model counts players from 0 and the binding calls from 1, so index 0 here is player 1
    // below. Source 2 is a gamepad, and "abcd" identifies it in input.ini.
    launcher_model_set_source(m.get(), 0, 2, 7, "Pad", "abcd");
    // Kind 1 is a button, and SDL's button 3 is labelled "y".
    launcher_binds_set_pad_button(m.get(), 1, kCross, 1, 3, 0);
    EXPECT_STREQ(m->pad_names[0][kCross], "y");
    EXPECT_NE(get("input.ini").find("[gamepads]\nabcd = Pad\n"), std::string::npos);
    // With a pad as the source, the reset restores the pad's bindings and leaves the Space bound
    // above in place.
    launcher_binds_reset_player(m.get(), 1);
    EXPECT_STREQ(m->pad_names[0][kCross], "a");
    EXPECT_STREQ(m->key_names[0][kCross], "Space") << "a player with a pad keeps its keyboard bindings";
    // Source 1 is the keyboard, so the same reset call now restores the keys instead.
    launcher_model_set_source(m.get(), 0, 1, 0, nullptr, nullptr);
    launcher_binds_reset_player(m.get(), 1);
    EXPECT_STREQ(m->key_names[0][kCross], "X");
    // A pad binding for a player without a pad is dropped.
    const std::string id = file_id("input.ini");
    launcher_binds_set_pad_button(m.get(), 1, kCross, 1, 3, 0);
    EXPECT_EQ(file_id("input.ini"), id);
}

TEST_F(LauncherBindsTest, SnesGamepadOrder)
{
    // The list has its own order: the d-pad, Back, Start, then B, A, Y, X, Lb, Rb. The launcher's
    // rows differ, with B in row 4 and Start and Back in rows 10 and 11. Player 2's list stops
    // after two entries.
    put("config.ini", "[gamepadmap]\nControlsP2 = A, B\nControls = DpadUp, DpadDown , DpadLeft,DpadRight, Back, "
                      "Start, B, A, Y, X, Lb, Rb # pad\n");
    kvtest::CapturedStdout captured_out;
    auto m = load("snes");
    captured_out.text();
    EXPECT_STREQ(m->pad_names[0][0], "D-Pad Up");
    EXPECT_STREQ(m->pad_names[0][4], "B");
    EXPECT_STREQ(m->pad_names[0][8], "L1");
    EXPECT_STREQ(m->pad_names[0][10], "Start");
    EXPECT_STREQ(m->pad_names[0][11], "Back");
    EXPECT_STREQ(m->pad_names[1][0], "A");
    EXPECT_STREQ(m->pad_names[1][2], "D-Pad Left") << "positions past the list keep their defaults";
    // Row 4 is the order's position 6; a trigger pulled binds L2.
    launcher_binds_set_pad_button(m.get(), 1, 4, 1, 2, 0);
    // Kind 2 is an axis: axis 5 pulled in the positive direction is R2. The next two calls must
    // change nothing, since a trigger has no negative direction and button 15 has no name in this
    // list.
    launcher_binds_set_pad_button(m.get(), 1, 9, 2, 5, 1);
    launcher_binds_set_pad_button(m.get(), 1, 9, 2, 4, -1);
    launcher_binds_set_pad_button(m.get(), 1, 9, 1, 15, 0);
    EXPECT_STREQ(m->pad_names[0][4], "X");
    EXPECT_STREQ(m->pad_names[0][9], "R2");
    // Writing one entry rebuilds the line: the blanks become even and the trailing comment goes.
    // Position 6 is now X and the last one R2, while player 2's short list stays as it was.
    EXPECT_EQ(get("config.ini"), "[gamepadmap]\nControlsP2 = A, B\nControls = DpadUp, DpadDown, DpadLeft, DpadRight, "
                                 "Back, Start, X, A, Y, X, Lb, R2\n");
    // A reset writes the full default list, so the short one is replaced by twelve names.
    launcher_binds_reset_player(m.get(), 2);
    EXPECT_NE(get("config.ini").find("ControlsP2 = DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, "
                                     "Lb, Rb\n"),
              std::string::npos);
    EXPECT_STREQ(m->pad_names[1][0], "D-Pad Up");
}

TEST_F(LauncherBindsTest, OtherProfilesThroughTheBridge)
{
    {
        // The blocks share one scratch folder, so a later profile finds the keybinds.ini the
        // earlier ones wrote, unless it puts its own there first.
        auto m = load("n64", 4);
        EXPECT_STREQ(m->key_names[0][0], "X");
        EXPECT_STREQ(m->key_alt_names[0][2], "Space");
        // Whether a capture should listen to a pad depends on the player's source, which is not a
        // pad yet.
        EXPECT_EQ(launcher_binds_wants_pad_capture(m.get(), 1), 0);
        launcher_model_set_source(m.get(), 1, 2, 3, "Pad", "ff");
        EXPECT_EQ(launcher_binds_wants_pad_capture(m.get(), 2), 1);
        // Changing the source does not by itself stand for new labels here; the refresh makes row
        // 0 show the pad's "A" instead of a key.
        launcher_binds_refresh(m.get());
        EXPECT_STREQ(m->key_names[1][0], "A");
        // The arguments after the model are player 2, row 0, slot 1, then the kind and code of the
        // input; kind 3 with code 4 is stored as "axis+:4" and shown as LT.
        launcher_binds_set_field(m.get(), 2, 0, 1, 3, 4);
        EXPECT_STREQ(m->key_alt_names[1][0], "LT");
        EXPECT_NE(get("keybinds.ini").find("pad.A.1=axis+:4\n"), std::string::npos);
        // Player 1 still uses the keyboard, so 4 is a scancode and the "A" below is the A key, not
        // the pad button.
        launcher_binds_set_button(m.get(), 1, 0, 4);
        EXPECT_STREQ(m->key_names[0][0], "A");
    }
    {
        // Each section is incomplete on purpose: crosshair and the camera rows without a line have
        // to keep their defaults.
        put("keybinds.ini", "[zapper]\nmouse = false\n[camera]\nzoom_in = Mouse2\n");
        auto m = load("nes");
        EXPECT_FALSE(m->zapper_mouse);
        EXPECT_TRUE(m->zapper_crosshair);
        EXPECT_STREQ(m->camera_names[6], "Mouse2");
        EXPECT_STREQ(m->camera_names[0], "Keypad 8");
        launcher_binds_set_camera(m.get(), 1, 517);
        EXPECT_STREQ(m->camera_names[1], "Mouse5");
        launcher_binds_set_button(m.get(), 2, 4, 44);
        EXPECT_STREQ(m->key_names[1][4], "Space");
        // This profile binds keys for two players, so a capture for player 3 is dropped and its
        // row stays unbound.
        launcher_binds_set_button(m.get(), 3, 4, 44);
        EXPECT_STREQ(m->key_names[2][4], "(unbound)");
        launcher_binds_set_zapper(1, 0);
        launcher_binds_reset_camera(m.get());
        EXPECT_STREQ(m->camera_names[1], "Keypad 2");
        const std::string text = get("keybinds.ini");
        // The text has to begin with the section, so the zapper lines are rewritten where they
        // stood and not appended.
        EXPECT_EQ(text.rfind("[zapper]\nmouse = true\ncrosshair = false\n", 0), 0u) << text;
    }
    {
        auto m = load("genesis");
        EXPECT_STREQ(m->key_names[1][0], "I");
        EXPECT_STREQ(m->pad_names[0][4], "b");
        // Kind 2 is an axis, here axis 0 in the negative direction: "leftx-" as a label and
        // "axis:0:-" in the file.
        launcher_binds_set_pad_button(m.get(), 1, 4, 2, 0, -1);
        EXPECT_STREQ(m->pad_names[0][4], "leftx-");
        // Kind 7 is none of the known ones, and the row ends up unbound instead of keeping its old
        // value.
        launcher_binds_set_pad_button(m.get(), 1, 5, 7, 0, 0);
        EXPECT_STREQ(m->pad_names[0][5], "(unbound)");
        EXPECT_NE(get("keybinds.ini").find("pad.A = axis:0:-\n"), std::string::npos);
    }
    {
        auto m = load("gbc", 1);
        EXPECT_STREQ(m->key_names[0][7], "Backspace");
        launcher_binds_set_button(m.get(), 1, 7, 44);
        // The model has one player, so the call for player 2 leaves its label empty and has no
        // bearing on player 1's line.
        launcher_binds_set_button(m.get(), 2, 7, 44);
        EXPECT_STREQ(m->key_names[1][7], "");
        EXPECT_NE(get("keybinds.ini").find("keyboard.select.0=key:44\n"), std::string::npos);
    }
}

TEST_F(LauncherBindsTest, GenericProfilesUseTheirStoreInTheWorkingDirectory)
{
    auto m = make_model("gba", 1);
    auto other = make_model(nullptr, 2);
    kvtest::CapturedStdout captured_out;
    // Without a bindings path the store uses the relative name keybinds.ini, which lies in the
    // scratch folder because SetUp changed into it.
    launcher_binds_load(m.get(), config.c_str(), nullptr);
    // Both players are reset first, so the labels checked below start from the defaults whatever
    // an earlier test bound.
    for (int p = 1; p <= 2; p++)
        launcher_binds_reset_player(m.get(), p);
    launcher_binds_set_button(m.get(), 1, 6, 44);
    // Loaded after the capture on purpose: the second model has to see the key bound through the
    // first one.
    launcher_binds_load(other.get(), config.c_str(), nullptr);
    const std::string out = captured_out.text();
    EXPECT_NE(out.find("[Keybinds] Wrote keybinds.ini\n"), std::string::npos) << out;
    EXPECT_STREQ(m->key_names[0][0], "Up");
    EXPECT_STREQ(m->key_names[0][6], "Space") << "row 6 is the generic store's l";
    EXPECT_STREQ(m->key_names[0][9], "Right Shift");
    EXPECT_STREQ(m->key_names[0][10], "") << "the GBA shows 10 rows";
    // The two profiles number their rows differently, so one stored button appears in row 6 of the
    // GBA and in row 8 here.
    EXPECT_STREQ(other->key_names[0][8], "Space") << "row 8 is the same button without a profile";
    EXPECT_STREQ(other->key_names[0][10], "Return");
    EXPECT_NE(get("keybinds.ini").find("[player1]\na       = X\nb       = Z\nx       = S\ny       = A\n"
                                       "l       = Space\n"),
              std::string::npos)
        << get("keybinds.ini");
}

// Every store replaces its file with a new one rather than rewriting it in
// place: a reader holding the old file (here a second link to it) sees the
// old bytes whole, and no temporary file is left behind.
TEST_F(LauncherBindsTest, StoresReplaceTheirFilesWhole)
{
    // The three files have to exist before the loop, because a link can be made only to an
    // existing file; the two steps below see to config.ini and input.ini.
    auto m = load("psx");
    launcher_binds_set_hotkey(m.get(), 4, kKeyTab, 0);
    launcher_model_set_source(m.get(), 0, 2, 1, "Pad", "abcd");
    for (const char* name : {"keybinds.ini", "input.ini", "config.ini"}) {
        const std::string before = get(name), link = path(std::string(name) + ".old");
        ASSERT_EQ(::link(path(name).c_str(), link.c_str()), 0) << name;
        // All three stores are written in each pass, so whichever file carries the link is
        // replaced.
        launcher_binds_set_button(m.get(), 1, kCross, 44);
        launcher_binds_set_pad_button(m.get(), 1, kCross, 1, 3, 0);
        launcher_binds_set_hotkey(m.get(), 4, kKeyTab, kShift);
        // The link still names the old file. Had the store rewritten it in place, the new bytes
        // would show here as well.
        EXPECT_EQ(kvtest::read_file(link), before) << name;
        EXPECT_NE(get(name), before) << name;
        std::remove(link.c_str());
        // What follows undoes the changes, so that the next pass alters its file again and the
        // comparison with before keeps its meaning. The first reset restores the pad; the keyboard
        // needs a change of source and a second reset, after which the pad comes back.
        launcher_binds_reset_player(m.get(), 1);
        launcher_model_set_source(m.get(), 0, 1, 0, nullptr, nullptr);
        launcher_binds_reset_player(m.get(), 1);
        launcher_model_set_source(m.get(), 0, 2, 1, "Pad", "abcd");
        launcher_binds_set_hotkey(m.get(), 4, kKeyTab, 0);
    }
    // The links were removed in the loop, so a name beyond these three would be a temporary file
    // left behind.
    EXPECT_EQ(kvtest::list_dir(dir), (std::vector<std::string>{"config.ini", "input.ini", "keybinds.ini"}));
}

// One [KeyMap] value read by the launcher (its label) and by the runtime (its
// bindings): both must mean the same keys.
struct KeyMapValueCase {
    const char* name;
    const char* value;
    const char* launcher_label;
    // Three places hold two keys and the null that ends the list.
    struct Key {
        const char* key;  // SDL key name; null ends the list
        // SDL modifier bits as an event carries them, so a side has to be chosen even though the
        // chord names none.
        uint16_t mods;
    } keys[3];
};

void PrintTo(const KeyMapValueCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class KeyMapValueCases : public LauncherBindsTest, public ::testing::WithParamInterface<KeyMapValueCase> {};

TEST_P(KeyMapValueCases, LauncherAndRuntimeReadTheSameKeys)
{
    const KeyMapValueCase& c = GetParam();
    // Both readers get the same file, so a difference between them cannot come from how the value
    // was written.
    put("config.ini", std::string("[KeyMap]\nTurbo = ") + c.value + "\n");
    auto m = load("psx");
    EXPECT_STREQ(m->hotkey_names[4], c.launcher_label);

    kvtest::CapturedStderr captured_err;
    host_keymap_load(path("config.ini").c_str());
    const std::string err = captured_err.text();
    EXPECT_EQ(err, "") << "every item names a key";
    int32_t n = 0;
    for (const KeyMapValueCase::Key& k : c.keys) {
        if (!k.key)
            break;
        n++;
        // SDL turns the name into the keycode, so the expected key depends on neither of the two
        // readers.
        const uint32_t keycode = SDL_GetKeyFromName(k.key);
        ASSERT_NE(keycode, 0u) << k.key;
        EXPECT_TRUE(host_keymap_match(HOST_ACTION_TURBO, keycode, k.mods)) << k.key;
    }
    // The matches show that the expected keys are bound; the count shows that nothing else is,
    // such as a key made from the comment.
    EXPECT_EQ(host_keymap_binding_count(HOST_ACTION_TURBO), n);
    EXPECT_FALSE(host_keymap_match(HOST_ACTION_TURBO, (uint32_t)kKeyTab, 0)) << "not the default";
    host_keymap_load(nullptr);
}

constexpr uint16_t kEvCtrl = 0x0040, kEvShift = 0x0001;

// The cases turn on where a comment begins. "Keypad # # note" keeps its first '#' and loses the
// second. In "F5, # the second key" the launcher's label keeps the comma, "F5,", while the runtime
// skips the empty item and binds one key. In "F4, #" nothing follows the '#', so it is a second
// key.
INSTANTIATE_TEST_SUITE_P(
    Values, KeyMapValueCases,
    ::testing::Values(
        KeyMapValueCase{"KeypadHashThenAnotherKey", "Ctrl+Keypad #,F3", "Ctrl+Keypad #,F3",
                        {{"Keypad #", kEvCtrl}, {"F3", 0}, {nullptr, 0}}},
        KeyMapValueCase{"CommentRightAfterTheHash", "F2 #fast", "F2", {{"F2", 0}, {nullptr, 0}}},
        KeyMapValueCase{"KeypadHashThenComment", "Keypad # # note", "Keypad #", {{"Keypad #", 0}, {nullptr, 0}}},
        KeyMapValueCase{"KeypadHashWithTrailingBlanks", "Keypad #   ", "Keypad #", {{"Keypad #", 0}, {nullptr, 0}}},
        KeyMapValueCase{"ShiftHash", "Shift+#", "Shift+#", {{"#", kEvShift}, {nullptr, 0}}},
        KeyMapValueCase{"LoneHashItem", "F4, #", "F4, #", {{"F4", 0}, {"#", 0}, {nullptr, 0}}},
        KeyMapValueCase{"CommentAfterAComma", "F5, # the second key", "F5,", {{"F5", 0}, {nullptr, 0}}},
        KeyMapValueCase{"CommentWithBlanks", "Ctrl+F6 # fast forward", "Ctrl+F6", {{"F6", kEvCtrl}, {nullptr, 0}}}),
    kvtest::CaseName());
