// The binding stores of the other console profiles: N64 (input.cfg), the
// generic keyboard store, NES, Genesis and Game Boy, with their files
// checked byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>

#include <string>

#include "binds_test_util.h"
#include "captured_output.h"
#include "input/binds_io.h"
#include "input/gb_binds.h"
#include "input/genesis_binds.h"
#include "input/keybinds.h"
#include "input/n64_binds.h"
#include "input/nes_binds.h"
#include "case_names.h"

namespace {

// Serves the N64 tests and, for its scratch folder, the Game Boy and shared-file tests. The
// helpers fix the path to input.cfg, so a test names just device, input and slot.
class ConsoleBindsTest : public BindsDirTest {
protected:
    // Reads one slot as {kind, value}. Device 0 is the `kb` prefix and 1 the `pad` prefix. Both
    // outputs start at 99, a pair no test expects, so a getter that leaves them unset fails the
    // comparison.
    std::pair<int32_t, int32_t> n64(int device, int input, int slot)
    {
        int32_t kind = 99, value = 99;
        rui_n64_binds_get(path("input.cfg").c_str(), device, input, slot, &kind, &value);
        return {kind, value};
    }
    // Replaces the file and runs init again, so several texts can be tried in one test. Slots the
    // new text omits are back at their defaults, not at what the previous text gave them.
    void n64_load(const std::string& text)
    {
        put("input.cfg", text);
        rui_n64_binds_init(path("input.cfg").c_str());
    }
};

using Bind = std::pair<int32_t, int32_t>;
// Positions in the store's input order, the same order as the lines of kN64Defaults: A, B, Z,
// START, four DPAD, L, R, then C_UP at 10. The last one, STICK_RIGHT, is 17.
constexpr int kA = 0, kZ = 2, kCUp = 10;

const char kN64Header[] = "# BrackenCupDudedo input bindings - managed by the launcher's\n"
                          "# per-controller rebinding menu. Format: <dev>.<input>.<idx>=<field>\n"
                          "#   dev:   kb (keyboard) | pad (controller, shared by all gamepads)\n"
                          "#   field: key:<scancode> | button:<n> | axis+:<n> | axis-:<n> | none\n";

// Everything the store writes after the `kb.A.0` line, which is left out so that each test can put
// its own A line in front. An alternate (`.1`) has a line only where one is bound: keyboard Z and
// START, and pad Z.
const char kN64Defaults[] =
    "kb.B.0=key:29\nkb.Z.0=key:225\nkb.Z.1=key:44\nkb.START.0=key:40\nkb.START.1=key:88\nkb.DPAD_UP.0=key:82\n"
    "kb.DPAD_DOWN.0=key:81\nkb.DPAD_LEFT.0=key:80\nkb.DPAD_RIGHT.0=key:79\nkb.L.0=key:20\nkb.R.0=key:8\n"
    "kb.C_UP.0=key:12\nkb.C_DOWN.0=key:14\nkb.C_LEFT.0=key:13\nkb.C_RIGHT.0=key:15\nkb.STICK_UP.0=key:26\n"
    "kb.STICK_DOWN.0=key:22\nkb.STICK_LEFT.0=key:4\nkb.STICK_RIGHT.0=key:7\npad.A.0=button:0\npad.B.0=button:1\n"
    "pad.Z.0=axis+:4\npad.Z.1=axis+:5\npad.START.0=button:6\npad.DPAD_UP.0=button:11\npad.DPAD_DOWN.0=button:12\n"
    "pad.DPAD_LEFT.0=button:13\npad.DPAD_RIGHT.0=button:14\npad.L.0=button:9\npad.R.0=button:10\n"
    "pad.C_UP.0=axis-:3\npad.C_DOWN.0=axis+:3\npad.C_LEFT.0=axis-:2\npad.C_RIGHT.0=axis+:2\n"
    "pad.STICK_UP.0=axis-:1\npad.STICK_DOWN.0=axis+:1\npad.STICK_LEFT.0=axis-:0\npad.STICK_RIGHT.0=axis+:0\n";

} // namespace

// Init on a missing file only fills memory. The first set then writes the whole table, not just
// the changed slot, so the expected text is the header, the A line and the remaining defaults.
TEST_F(ConsoleBindsTest, N64MissingFileGivesDefaultsAndTheFirstChangeWritesThemAll)
{
    rui_n64_binds_init(path("input.cfg").c_str());
    EXPECT_FALSE(exists("input.cfg"));
    // The alternate of keyboard Z is `key:44`, read as kind 1 with value 44. Pad C_UP is
    // `axis-:3`, so the next line expects kind 4 with value 3.
    EXPECT_EQ(n64(0, kZ, 1), Bind(1, 44));
    EXPECT_EQ(n64(1, kCUp, 0), Bind(4, 3));
    ASSERT_EQ(rui_n64_binds_set(path("input.cfg").c_str(), 0, kA, 0, 1, 4), BINDS_WRITE_OK);
    EXPECT_EQ(get("input.cfg"), std::string(kN64Header) + "kb.A.0=key:4\n" + kN64Defaults);
    // An unknown kind is written as "none".
    rui_n64_binds_set(path("input.cfg").c_str(), 0, kA, 0, 9, 4);
    EXPECT_EQ(get("input.cfg"), std::string(kN64Header) + "kb.A.0=none\n" + kN64Defaults);
    // Resetting device 0 writes the file as well: A returns to scancode 27, and the pad lines stay
    // as they were.
    rui_n64_binds_reset_device(path("input.cfg").c_str(), 0);
    EXPECT_EQ(get("input.cfg"), std::string(kN64Header) + "kb.A.0=key:27\n" + kN64Defaults);
}

// Loads one text after another, each showing a parsing rule: how primary and alternate lines
// interact, which spellings are refused, and what an unbound slot looks like after a rewrite.
TEST_F(ConsoleBindsTest, N64LineRules)
{
    n64_load("kb.Z.0=key:6\n");
    EXPECT_EQ(n64(0, kZ, 0), Bind(1, 6));
    EXPECT_EQ(n64(0, kZ, 1), Bind(0, -1)) << "a primary alone clears the default alternate";
    // Order matters. The `.0` line clears the alternate when it is read, so a `.1` line standing
    // before it is lost. The CRLF text below has the lines the other way round and keeps both.
    n64_load("kb.Z.1=key:5\nkb.Z.0=key:6\n");
    EXPECT_EQ(n64(0, kZ, 1), Bind(0, -1));
    n64_load("kb.Z.0=key:6\r\nkb.Z.1=key:5\r\n");
    EXPECT_EQ(n64(0, kZ, 0), Bind(1, 6));
    EXPECT_EQ(n64(0, kZ, 1), Bind(1, 5));
    // Of these lines only `pad.A.1=joyaxis-:7` is taken. The others each break the strict form:
    // spaces around `=`, slot 2, an unknown device, a lower-case input, a leading space, a space
    // after the colon, a missing or misspelt field, missing dots, or a leading `#`.
    n64_load("kb.A.0 = key:4\npad.A.2=button:3\njoy.A.0=button:3\npad.a.0=button:3\n kb.A.0=key:4\n"
             "kb.A.0=key: 4\nkb.A.0=key\nkb.A.0=keys:4\nkbA0=key:4\npad.A.1=joyaxis-:7\n#kb.B.0=key:4\n");
    EXPECT_EQ(n64(0, kA, 0), Bind(1, 27));
    // An alternate line does not clear the primary, so pad A keeps its default button 0 in slot 0
    // while slot 1 becomes kind 7 with value 7.
    EXPECT_EQ(n64(1, kA, 0), Bind(2, 0));
    EXPECT_EQ(n64(1, kA, 1), Bind(7, 7));
    EXPECT_EQ(n64(0, 1, 0), Bind(1, 29));
    n64_load("pad.C_UP.0=none\n");
    EXPECT_EQ(n64(1, kCUp, 0), Bind(0, -1));
    // Changing pad A rewrites the whole file, and the unbound C_UP slot gets no line in it. The
    // init that follows therefore finds C_UP missing and gives it the default `axis-:3` again.
    rui_n64_binds_set(path("input.cfg").c_str(), 1, kA, 0, 2, 1);
    EXPECT_EQ(get("input.cfg").find("pad.C_UP"), std::string::npos);
    rui_n64_binds_init(path("input.cfg").c_str());
    EXPECT_EQ(n64(1, kCUp, 0), Bind(4, 3)) << "a slot missing from the file takes its default";
    // One index past each range: input 18, device 2 and slot 2. All three read as unbound, {0,
    // -1}, the same answer as for a slot set to `none`.
    EXPECT_EQ(n64(0, 18, 0), Bind(0, -1));
    EXPECT_EQ(n64(2, 0, 0), Bind(0, -1));
    EXPECT_EQ(n64(0, 0, 2), Bind(0, -1));
}

struct N64LabelCase {
    int32_t kind, value;
    const char* label;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// N64LabelCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const N64LabelCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class N64Labels : public ::testing::TestWithParam<N64LabelCase> {};

TEST_P(N64Labels, ByKind)
{
    // Starts as "?", which no case expects, so a call that writes nothing fails the comparison.
    char buf[32] = "?";
    rui_n64_binds_label(GetParam().kind, GetParam().value, buf, sizeof buf);
    EXPECT_STREQ(buf, GetParam().label);
}

// Kinds 1 to 4 use names where one exists and a general text otherwise: button 14 is "D-Pad Right"
// but 15 is just "Button", and axis 9 or -1 gives "Axis+" or "Axis-". Kinds 5 to 7 print the
// number. Kind 0 and the unknown kind 8 give a dash, three bytes in UTF-8.
INSTANTIATE_TEST_SUITE_P(Kinds, N64Labels,
                         ::testing::Values(N64LabelCase{1, 27, "X"}, N64LabelCase{1, 300, "Key 300"},
                                           N64LabelCase{2, 9, "LB"}, N64LabelCase{2, 14, "D-Pad Right"},
                                           N64LabelCase{2, 15, "Button"}, N64LabelCase{3, 1, "L-Stick Down"},
                                           N64LabelCase{3, 9, "Axis+"}, N64LabelCase{4, 3, "R-Stick Up"},
                                           N64LabelCase{4, -1, "Axis-"}, N64LabelCase{5, 12, "Btn 12"},
                                           N64LabelCase{6, 2, "Axis 2+"}, N64LabelCase{7, 2, "Axis 2-"},
                                           N64LabelCase{0, 0, "\xE2\x80\x94"}, N64LabelCase{8, 0, "\xE2\x80\x94"}), kvtest::CaseName());

// Four bytes hold three characters and the terminator, so the label is cut to "D-P". Size 0 must
// leave the buffer as it is, and a null buffer must be accepted even with a size of 8; the last
// call passes by returning.
TEST(N64LabelBuffer, CutAndNull)
{
    char buf[4] = "zzz";
    rui_n64_binds_label(2, 12, buf, sizeof buf);
    EXPECT_STREQ(buf, "D-P");
    rui_n64_binds_label(2, 12, buf, 0);
    EXPECT_STREQ(buf, "D-P");
    rui_n64_binds_label(2, 12, nullptr, 8);
}

// ---- the generic keyboard store ----

namespace {

// Compared byte for byte, including the blank line that ends it. The space after `\x94` also ends
// the hex escape: a letter such as `f` directly behind it would be read as another hex digit.
const char kGenericHeader[] = "# Controller Keybinds\n"
                              "# Edit values to customize. Restart the game to apply.\n"
                              "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
                              "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
                              "# Backspace, Escape, Backslash. Use \"None\" to leave a button unbound.\n"
                              "#\n"
                              "# l2/r2/l3/r3 are only used by systems with a deeper button set than\n"
                              "# SNES (e.g. PSX L2/R2 shoulders, L3/R3 stick clicks); harmless if unused.\n"
                              "#\n"
                              "# Player 2 is unbound by default \xE2\x80\x94 fill in keys to enable a second\n"
                              "# keyboard player.\n"
                              "\n";

// The store falls back to the working directory: the tests run in their
// scratch folder.
class GenericKeybindsTest : public BindsDirTest {
protected:
    // The order counts. The base class makes the folder, the old working directory is saved before
    // it is left, and both players are reset because the bindings live in memory across tests.
    // Output capture starts last, so a failed ASSERT above leaves captured_out_ empty.
    void SetUp() override
    {
        BindsDirTest::SetUp();
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ostrelui_keybinds_reset_player(1);
        ostrelui_keybinds_reset_player(2);
        captured_out_.emplace();
    }
    // The capture may be empty when SetUp stopped early, hence the check. The working directory is
    // restored before the base class deletes the folder, so the process is not left standing in a
    // removed directory.
    void TearDown() override
    {
        if (captured_out_)
            (void)captured_out_->text();
        captured_out_.reset();
        EXPECT_EQ(chdir(old_cwd), 0);
        BindsDirTest::TearDown();
    }
    // Filled by SetUp with the directory to return to; later tests in the same process would
    // otherwise start in a folder that is gone.
    char old_cwd[4096] = "";
    // What the store prints while a test runs.
    std::optional<kvtest::CapturedStdout> captured_out_;
    void init(const std::string& text)
    {
        put("keybinds.ini", text);
        ostrelui_keybinds_init(path("keybinds.ini").c_str());
    }
};

} // namespace

// The argument is a hint. Only its folder is used, and the file name is always keybinds.ini,
// whatever the hint is called. Unlike the N64 store, init writes the defaults at once.
TEST_F(GenericKeybindsTest, MissingFileIsCreatedInTheHintsFolder)
{
    ASSERT_EQ(ostrelui_keybinds_init(path("whatever.cfg").c_str()), BINDS_WRITE_OK);
    EXPECT_EQ(std::string(ostrelui_keybinds_path()), path("keybinds.ini"));
    std::string p2 = "[player2]\n";
    // Names are padded to eight columns before the `=`, so "a" gets seven spaces and "select" two.
    // The subtraction is unsigned and needs names of at most eight characters.
    for (const char* b : {"a", "b", "x", "y", "l", "r", "start", "select", "up", "down", "left", "right", "l2", "r2",
                          "l3", "r3"})
        p2 += std::string(b) + std::string(8 - std::strlen(b), ' ') + "= None\n";
    EXPECT_EQ(get("keybinds.ini"), std::string(kGenericHeader) +
                                       "[player1]\na       = X\nb       = Z\nx       = S\ny       = A\nl       = C\n"
                                       "r       = V\nstart   = Return\nselect  = Right Shift\nup      = Up\n"
                                       "down    = Down\nleft    = Left\nright   = Right\nl2      = Q\nr2      = E\n"
                                       "l3      = None\nr3      = None\n\n" +
                                       p2 + "\n");
}

// The hint's folder, however long, is where the file is: never the
// working folder in its place, nor a folder named by a cut of it.
TEST_F(GenericKeybindsTest, AHintInALongFolderKeepsTheFileThere)
{
    const std::string folder = kvtest::long_folder_path(dir, 1100);
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(ostrelui_keybinds_init((folder + "/settings.ini").c_str()), BINDS_WRITE_OK);
    EXPECT_EQ(std::string(ostrelui_keybinds_path()), folder + "/keybinds.ini");
    EXPECT_EQ(access((folder + "/keybinds.ini").c_str(), F_OK), 0);
    // The relative name is looked up in the working directory, which SetUp made the scratch
    // folder. A store that fell back to it would leave its file here.
    EXPECT_NE(access("keybinds.ini", F_OK), 0) << "nothing in the working folder";
}

TEST_F(GenericKeybindsTest, HintsWithoutAFolderUseTheWorkingDirectory)
{
    // With no separator in the hint the path stays relative, and the file lands in the working
    // directory. `exists` looks in `dir`, which is the same folder only because SetUp changed into
    // it.
    ostrelui_keybinds_init("settings.cfg");
    EXPECT_STREQ(ostrelui_keybinds_path(), "keybinds.ini");
    EXPECT_TRUE(exists("keybinds.ini"));
    ostrelui_keybinds_init(nullptr);
    EXPECT_STREQ(ostrelui_keybinds_path(), "keybinds.ini");
    // A backslash counts as a separator in the hint, though on this system
    // the resulting path is one file name in the working directory.
    ostrelui_keybinds_init("C:\\games\\x.ini");
    EXPECT_STREQ(ostrelui_keybinds_path(), "C:\\games\\keybinds.ini");
    EXPECT_TRUE(exists("C:\\games\\keybinds.ini"));
}

// Button names match in any case, and so do key names: `Return`, `return` and `enter` all give 40,
// `esc` gives 41. `None`, an empty value and an unknown name all unbind the button with 0; they do
// not keep its default.
TEST_F(GenericKeybindsTest, ReadingNamesSectionsAndPlayers)
{
    init("a = Q\n[Player1]\nb = Q\n[player1]\nA = Return\nb = return\nx = enter\ny = esc\nl = None\nr =\n"
         "start = Nonsense\n[player2]\nselect = Space\n");
    EXPECT_EQ(ostrelui_keybinds_get_button(1, 0), 40);
    EXPECT_EQ(ostrelui_keybinds_get_button(1, 1), 40);
    EXPECT_EQ(ostrelui_keybinds_get_button(1, 2), 40);
    EXPECT_EQ(ostrelui_keybinds_get_button(1, 3), 41);
    EXPECT_EQ(ostrelui_keybinds_get_button(1, 4), 0);
    EXPECT_EQ(ostrelui_keybinds_get_button(1, 5), 0);
    EXPECT_EQ(ostrelui_keybinds_get_button(1, 6), 0);
    // Button 8 is `up`, which no line sets, so it still has the default 82 from the reset in
    // SetUp.
    EXPECT_EQ(ostrelui_keybinds_get_button(1, 8), 82) << "buttons the file omits keep their values";
    EXPECT_EQ(ostrelui_keybinds_get_button(3, 0), 40) << "player 3 reads player 1";
    EXPECT_EQ(ostrelui_keybinds_get_button(2, 7), 44);
    // There are sixteen buttons, 0 to 15. Index 16 reads as unbound, and its name is "?".
    EXPECT_EQ(ostrelui_keybinds_get_button(1, 16), 0);
    EXPECT_STREQ(ostrelui_keybinds_button_name(15), "r3");
    EXPECT_STREQ(ostrelui_keybinds_button_name(16), "?");
}

// Setting and resetting only change memory here, unlike in the N64 store, where each set writes
// the file. A caller has to save explicitly for the change to survive.
TEST_F(GenericKeybindsTest, EditsStayInMemoryUntilSaved)
{
    ostrelui_keybinds_init(path("keybinds.ini").c_str());
    const std::string before = get("keybinds.ini");
    ostrelui_keybinds_set_button(1, 0, 4);
    ostrelui_keybinds_reset_player(2);
    EXPECT_EQ(get("keybinds.ini"), before);
    ASSERT_EQ(ostrelui_keybinds_save(), BINDS_WRITE_OK);
    EXPECT_NE(get("keybinds.ini").find("[player1]\na       = A\n"), std::string::npos);
}

TEST_F(GenericKeybindsTest, PadWordInSnesOrder)
{
    uint8_t keys[512] = {};
    // Scancode 27 is X, bound to `a`, which is bit 8 (0x100). Scancode 40 is Return, bound to
    // `start`, which is bit 3 (0x008). Together they make 0x108. Player 2 is unbound and gives 0,
    // and so does a null key array.
    keys[27] = keys[40] = 1;
    EXPECT_EQ(ostrelui_keybinds_read_player(keys, 1), 0x108);
    EXPECT_EQ(ostrelui_keybinds_read_player(keys, 2), 0);
    EXPECT_EQ(ostrelui_keybinds_read_player(nullptr, 1), 0);
    keys[20] = 1; // l2 is no part of the word
    EXPECT_EQ(ostrelui_keybinds_read_player(keys, 1), 0x108);
}

// ---- NES ----

namespace {

// Builds the complete file the NES store writes for itself. The two parameters replace player 1's
// A key and the mouse switch, so a test can show that a change touched one line and left the
// comments and other sections as they were.
std::string nes_template(const char* p1_a = "Z", const char* mouse = "true")
{
    return std::string("# NES Controller Keybinds\n"
                       "# Edit key names to customize. Use SDL key names.\n"
                       "# Common keys: Z, X, Tab, Return, Up, Down, Left, Right\n"
                       "# A, B, C, ..., W, S, D, K, L, Space, Left Shift, Right Shift\n"
                       "\n"
                       "[player1]\na = ") +
           p1_a +
           "\nb = X\nselect = \\\nstart = Return\nup = Up\ndown = Down\nleft = Left\nright = Right\n\n"
           "[player2]\na = K\nb = L\nselect = Right Shift\nstart = \\\nup = W\ndown = S\nleft = A\nright = D\n\n"
           "[zapper]\n"
           "# Mouse as the Zapper light gun (default on for Zapper games):\n"
           "# left click = trigger, mouse position = aim.  Set false to disable.\n"
           "mouse = " +
           mouse +
           "\n# Show a crosshair at the aim point (and hide the OS cursor).\n"
           "crosshair = true\n\n"
           "[camera]\n"
           "# Optional Voxel/3D camera keys. Gamepad look defaults to the right stick.\n"
           "look_up = Keypad 8\nlook_down = Keypad 2\nlook_left = Keypad 4\nlook_right = Keypad 6\n"
           "roll_left = Keypad 7\nroll_right = Keypad 9\nzoom_in = Keypad +\nzoom_out = Keypad -\n"
           "sprite_smaller = Keypad 1\nsprite_larger = Keypad 3\nreset = Keypad 5\ntoggle = Keypad 0\n\n"
           "# Gamepad bindings (SDL game-controller button names).\n"
           "# Values may list multiple buttons separated by commas, e.g. \"a, b\".\n"
           "# Valid names: a b x y back start guide leftshoulder rightshoulder\n"
           "#   leftstick rightstick dpup dpdown dpleft dpright (use \"none\" to unbind).\n"
           "# deadzone: left-stick threshold 0-32767.  analog: stick also moves the d-pad.\n"
           "# Names are positional (a=bottom, b=right, x=left, y=top on an Xbox pad).\n"
           "\n"
           "[gamepad1]\na = a,b\nb = x,y\nselect = back\nstart = start\nup = dpup\ndown = dpdown\nleft = dpleft\n"
           "right = dpright\ndeadzone = 16000\nanalog = true\n\n"
           "[gamepad2]\na = a,b\nb = x,y\nselect = back\nstart = start\nup = dpup\ndown = dpdown\nleft = dpleft\n"
           "right = dpright\ndeadzone = 16000\nanalog = true\n\n";
}

class NesBindsTest : public BindsDirTest {
protected:
    std::string file() const { return path("keybinds.ini"); }
    // Players count from 0 here, so 0 is `[player1]`. Buttons run up, down, left, right, a, b,
    // start, select, which is not the order of the lines in the template.
    int32_t key(int player, int button) { return rui_nes_binds_get(file().c_str(), player, button); }
};

} // namespace

TEST_F(NesBindsTest, TemplateIsWrittenOnceAndReadBack)
{
    ASSERT_EQ(rui_nes_binds_init(file().c_str()), BINDS_WRITE_OK);
    EXPECT_EQ(get("keybinds.ini"), nes_template());
    const std::string id = file_id("keybinds.ini");
    rui_nes_binds_set(file().c_str(), 0, 4, 44);
    // The second init finds a file and must read it instead of writing the template again: A stays
    // at 44, Space. The file differs from the template in that one line.
    ASSERT_EQ(rui_nes_binds_init(file().c_str()), BINDS_WRITE_OK);
    EXPECT_EQ(key(0, 4), 44);
    EXPECT_EQ(key(1, 7), 229);
    // Camera actions are numbered in the template's order, so 6 is `zoom_in`, whose Keypad + is
    // scancode 87.
    EXPECT_EQ(rui_nes_camera_bind_get(file().c_str(), 6), 87);
    EXPECT_EQ(get("keybinds.ini"), nes_template("Space"));
    EXPECT_NE(file_id("keybinds.ini"), id);
}

// Init adds missing camera keys to a file that has other content, at the end of the section and in
// template order, skipping `reset`, which is already there. Missing player keys are not added: B
// reads 27 from the defaults, but no line for it appears.
TEST_F(NesBindsTest, OldFileGainsTheCameraKeys)
{
    put("keybinds.ini", "[player1]\na = Space\n[camera]\nreset = Mouse3\n");
    rui_nes_binds_init(file().c_str());
    EXPECT_EQ(key(0, 4), 44);
    EXPECT_EQ(key(0, 5), 27);
    // Mouse buttons share the number range with scancodes: `Mouse3` reads as 515, which is 512 +
    // 3.
    EXPECT_EQ(rui_nes_camera_bind_get(file().c_str(), 10), 515) << "a camera key may be a mouse button";
    EXPECT_EQ(get("keybinds.ini"), "[player1]\na = Space\n[camera]\nreset = Mouse3\nlook_up = Keypad 8\n"
                                   "look_down = Keypad 2\nlook_left = Keypad 4\nlook_right = Keypad 6\n"
                                   "roll_left = Keypad 7\nroll_right = Keypad 9\nzoom_in = Keypad +\n"
                                   "zoom_out = Keypad -\nsprite_smaller = Keypad 1\nsprite_larger = Keypad 3\n"
                                   "toggle = Keypad 0\n");
}

TEST_F(NesBindsTest, KeysSectionsAndSwitches)
{
    put("keybinds.ini", "[player1]\nA = Space\nstart = esc\nselect = Escape\ndown =\n[Player1]\nb = Q\n"
                        "[zapper]\nmouse = YES\ncrosshair = on\n[camera]\nlook_up = None\n");
    rui_nes_binds_init(file().c_str());
    EXPECT_EQ(key(0, 4), 44);
    // Section names are case-sensitive, unlike key names. `b = Q` under `[Player1]` is not read,
    // so B keeps its default 27.
    EXPECT_EQ(key(0, 5), 27);
    EXPECT_EQ(key(0, 6), 41);
    EXPECT_EQ(key(0, 7), 41);
    EXPECT_EQ(key(0, 1), 0);
    EXPECT_EQ(key(2, 0), 0);
    int32_t mouse = -1, crosshair = -1;
    rui_nes_zapper_get(file().c_str(), &mouse, &crosshair);
    EXPECT_EQ(mouse, 1);
    // `YES` counts as true in any case, while `on` is not among the accepted words and reads as
    // false.
    EXPECT_EQ(crosshair, 0);
    // Taken after init, which has already rewritten the file to add camera keys. The two calls
    // below use player 2 and camera action 12, both one past the end, and must not write at all.
    const std::string id = file_id("keybinds.ini");
    rui_nes_binds_set(file().c_str(), 2, 0, 4);
    rui_nes_camera_bind_set(file().c_str(), 12, 4);
    EXPECT_EQ(file_id("keybinds.ini"), id);
    rui_nes_binds_set(file().c_str(), 0, 7, 49);
    EXPECT_NE(get("keybinds.ini").find("\nselect = \\\n"), std::string::npos);
    // Existing lines are reset where they stand, with the name in the store's spelling, so `A =
    // Space` becomes `a = Z`. Keys the section lacked (up, left, right, b) follow at its end,
    // before the `[Player1]` header.
    rui_nes_binds_reset(file().c_str(), 0);
    EXPECT_NE(get("keybinds.ini").find("[player1]\na = Z\nstart = Return\nselect = \\\ndown = Down\n"
                                       "up = Up\nleft = Left\nright = Right\nb = X\n[Player1]\n"),
              std::string::npos)
        << get("keybinds.ini");
    // Any non-zero switch counts as on: 5 is written as `true` and read back as 1.
    rui_nes_zapper_set(file().c_str(), 5, 0);
    rui_nes_zapper_get(file().c_str(), &mouse, &crosshair);
    EXPECT_EQ(mouse, 1);
    EXPECT_EQ(crosshair, 0);
    EXPECT_NE(get("keybinds.ini").find("[zapper]\nmouse = true\ncrosshair = false\n"), std::string::npos);
    // 517 is above the scancodes, a mouse button like 515. Running init again shows that the name
    // written for it reads back to the same number.
    rui_nes_camera_bind_set(file().c_str(), 0, 517);
    rui_nes_binds_init(file().c_str());
    EXPECT_EQ(rui_nes_camera_bind_get(file().c_str(), 0), 517);
    rui_nes_camera_bind_reset(file().c_str());
    EXPECT_NE(get("keybinds.ini").find("look_up = Keypad 8\n"), std::string::npos);
}

TEST_F(NesBindsTest, EmptyKeyIsWrittenBackAsNone)
{
    put("keybinds.ini", "[player1]\nstart =\n");
    rui_nes_binds_init(file().c_str());
    EXPECT_EQ(key(0, 6), 0);
    rui_nes_binds_set(file().c_str(), 0, 6, 0);
    // Searching backwards from position 0 can match only at the start, so the check is that the
    // file begins with this text.
    EXPECT_EQ(get("keybinds.ini").rfind("[player1]\nstart = None\n", 0), 0u);
}

// ---- Genesis ----

namespace {

// Builds one full section of 12 key and 12 pad lines in the store's order. The player counts from
// 1, as in the section name, while the store's functions count from 0. A non-empty a_key replaces
// the value of `key.A`, index 4.
std::string genesis_section(int player, const std::string& a_key = "")
{
    static const char* const names[12] = {"Up", "Down", "Left", "Right", "A", "B", "C", "Start", "X", "Y", "Z", "Mode"};
    static const int p1[12] = {82, 81, 80, 79, 29, 27, 6, 40, 4, 22, 7, 42};
    static const int p2[12] = {12, 14, 13, 15, 17, 16, 54, 229, 24, 18, 19, 56};
    static const int pad[12] = {11, 12, 13, 14, 1, 0, 2, 6, 3, 9, 10, 4};
    std::string out = "[input.p" + std::to_string(player) + "]\n";
    for (int b = 0; b < 12; b++)
        out += std::string("key.") + names[b] + " = " +
               (b == 4 && !a_key.empty() ? a_key : std::to_string((player == 1 ? p1 : p2)[b])) + "\n";
    for (int b = 0; b < 12; b++)
        out += std::string("pad.") + names[b] + " = button:" + std::to_string(pad[b]) + "\n";
    return out;
}

class GenesisBindsTest : public BindsDirTest {
protected:
    std::string file() const { return path("settings.ini"); }
    void init(const std::string& text)
    {
        put("settings.ini", text);
        rui_genesis_binds_init(file().c_str());
    }
    // Returns {kind, code, direction}, with kind 0 for unbound, 1 for a button and 2 for an axis.
    // The outputs start at 9, so one the store leaves unset is noticed.
    std::array<int32_t, 3> pad(int player, int button)
    {
        std::array<int32_t, 3> c{9, 9, 9};
        rui_genesis_binds_get_pad(file().c_str(), player, button, &c[0], &c[1], &c[2]);
        return c;
    }
};

} // namespace

TEST_F(GenesisBindsTest, MissingFileGetsOnlyTheChangedPlayer)
{
    rui_genesis_binds_init(file().c_str());
    ASSERT_EQ(rui_genesis_binds_set_key(file().c_str(), 1, 4, 4), BINDS_WRITE_OK);
    EXPECT_EQ(get("settings.ini"), genesis_section(2, "4"));
    // Player 1's A is already 29 by default, yet setting it still adds the whole section. New
    // sections go to the end, after an empty line.
    rui_genesis_binds_set_key(file().c_str(), 0, 4, 29);
    EXPECT_EQ(get("settings.ini"), genesis_section(2, "4") + "\n" + genesis_section(1));
}

TEST_F(GenesisBindsTest, OnlyThePlayersSectionChanges)
{
    init("[video]\nscale = 2\n\n  [input.p1]\nfoo = bar\nkey.Up = 5\n\n\n[audio]\nkey.A = 9\n");
    EXPECT_EQ(rui_genesis_binds_get_key(file().c_str(), 0, 0), 5);
    EXPECT_EQ(rui_genesis_binds_get_key(file().c_str(), 0, 4), 29) << "lines of other sections are not the store's";
    rui_genesis_binds_set_key(file().c_str(), 0, 1, 44);
    // Derives the expected text from a full section. The header is dropped because the file keeps
    // its own indented one, and the Up line is erased because it already stands there with value
    // 5. The other 23 lines are inserted after it and before the blank lines that lead to
    // `[audio]`.
    std::string section = genesis_section(1);
    section.replace(section.find("key.Up = 82"), 11, "key.Up = 5");
    section.replace(section.find("key.Down = 81"), 13, "key.Down = 44");
    section = section.substr(section.find('\n') + 1);
    const std::string up = "key.Up = 5\n";
    const size_t at = section.find(up);
    section.erase(at, up.size());
    EXPECT_EQ(get("settings.ini"),
              "[video]\nscale = 2\n\n  [input.p1]\nfoo = bar\nkey.Up = 5\n" + section + "\n\n[audio]\nkey.A = 9\n");
}

TEST_F(GenesisBindsTest, PartialSectionAndPadValues)
{
    init("[input.p1]\nkey.A = 4\nkey.up = 7\npad.B = axis:1:-\npad.C = axis:1\npad.X = none\npad.Y = button:x\n"
         "pad.Z = axis:2:+\n[input.p2]\nkey.Mode = nope\n");
    EXPECT_EQ(rui_genesis_binds_get_key(file().c_str(), 0, 4), 4);
    EXPECT_EQ(rui_genesis_binds_get_key(file().c_str(), 0, 0), 82) << "names are case-sensitive";
    // `axis:1:-` becomes direction -1. Without a sign, as for C below, the direction is +1.
    // `button:x` has no number, so Y is unbound just like X with `none`.
    EXPECT_EQ(pad(0, 5), (std::array<int32_t, 3>{2, 1, -1}));
    EXPECT_EQ(pad(0, 6), (std::array<int32_t, 3>{2, 1, 1}));
    EXPECT_EQ(pad(0, 8), (std::array<int32_t, 3>{0, 0, 0}));
    EXPECT_EQ(pad(0, 9), (std::array<int32_t, 3>{0, 0, 0}));
    EXPECT_EQ(pad(0, 10), (std::array<int32_t, 3>{2, 2, 1}));
    EXPECT_EQ(rui_genesis_binds_get_key(file().c_str(), 1, 11), 0);
    EXPECT_EQ(pad(2, 0), (std::array<int32_t, 3>{0, 0, 0}));
    // A direction has meaning for an axis only: for kind 1 the -5 is dropped and reads back as 0.
    rui_genesis_binds_set_pad(file().c_str(), 0, 0, 1, 3, -5);
    EXPECT_EQ(pad(0, 0), (std::array<int32_t, 3>{1, 3, 0}));
    const std::string text = get("settings.ini");
    // The write also brings untouched lines into the store's form: `axis:1` gains its sign and
    // `button:x` becomes `none`. Missing entries follow the existing lines, starting with
    // `key.Up`.
    EXPECT_NE(text.find("pad.B = axis:1:-\npad.C = axis:1:+\npad.X = none\npad.Y = none\npad.Z = axis:2:+\n"
                        "key.Up = 82\nkey.Down = 81\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("key.up = 7\n"), std::string::npos) << "a line the store does not own stays";
    rui_genesis_binds_reset(file().c_str(), 0);
    EXPECT_EQ(pad(0, 5), (std::array<int32_t, 3>{1, 0, 0}));
}

// ---- Game Boy ----

TEST_F(ConsoleBindsTest, GameBoyLinesAreMergedIntoASharedFile)
{
    const std::string file = path("runtime_prefs.ini");
    // Mixes CRLF, indentation, a section header, trailing junk, a comment and a last line without
    // a newline. Sections mean nothing to this store: it takes its `keyboard.` lines wherever they
    // stand, so `key:30x` under `[video]` binds up to 30.
    put("runtime_prefs.ini", "volume=3\r\n  keyboard.a.0 = none\r\n[video]\nkeyboard.b.0=30\nkeyboard.up.0=key:30x\n"
                             "# keyboard.down.0=key:1\nscale=2");
    rui_gb_binds_init(file.c_str());
    EXPECT_EQ(rui_gb_binds_get(file.c_str(), 4), 0);
    EXPECT_EQ(rui_gb_binds_get(file.c_str(), 5), 27) << "a value without \"key:\" is ignored";
    EXPECT_EQ(rui_gb_binds_get(file.c_str(), 0), 30);
    EXPECT_EQ(rui_gb_binds_get(file.c_str(), 8), 0);
    ASSERT_EQ(rui_gb_binds_set(file.c_str(), 4, 30), BINDS_WRITE_OK);
    // One set rewrites every line the store owns in place, in its strict form, and appends the
    // missing buttons at the end. Foreign lines and the commented-out binding keep their place;
    // the CR is dropped and the last line gets its newline.
    EXPECT_EQ(get("runtime_prefs.ini"), "volume=3\nkeyboard.a.0=key:30\n[video]\nkeyboard.b.0=key:27\n"
                                        "keyboard.up.0=key:30\n# keyboard.down.0=key:1\nscale=2\n"
                                        "keyboard.down.0=key:81\nkeyboard.left.0=key:80\nkeyboard.right.0=key:79\n"
                                        "keyboard.start.0=key:40\nkeyboard.select.0=key:42\n");
    const std::string id = file_id("runtime_prefs.ini");
    // A null path changes memory only and still reports success. Button 9 is out of range. Neither
    // call may touch the file, which the unchanged identity shows.
    EXPECT_EQ(rui_gb_binds_set(nullptr, 4, 31), BINDS_WRITE_OK);
    EXPECT_EQ(rui_gb_binds_get(nullptr, 4), 31);
    rui_gb_binds_set(file.c_str(), 9, 31);
    EXPECT_EQ(file_id("runtime_prefs.ini"), id);
    rui_gb_binds_reset(file.c_str());
    EXPECT_NE(get("runtime_prefs.ini").find("keyboard.a.0=key:29\n"), std::string::npos);
}

TEST_F(ConsoleBindsTest, SharedFilesThatCannotBeReadAreLeftAlone)
{
    put_oversized("runtime_prefs.ini");
    put_oversized("settings.ini");
    // All the oversized files have the same text, so this one copy serves to check the three of
    // them.
    const std::string before = get("settings.ini");
    rui_gb_binds_init(path("runtime_prefs.ini").c_str());
    EXPECT_EQ(rui_gb_binds_set(path("runtime_prefs.ini").c_str(), 0, 4), BINDS_WRITE_FAILED);
    rui_genesis_binds_init(path("settings.ini").c_str());
    EXPECT_EQ(rui_genesis_binds_set_key(path("settings.ini").c_str(), 0, 0, 4), BINDS_WRITE_FAILED);
    // A failed write does not undo the change: memory holds the new key 4 while the file stays as
    // it was.
    EXPECT_EQ(rui_genesis_binds_get_key(path("settings.ini").c_str(), 0, 0), 4);
    EXPECT_EQ(get("settings.ini"), before);
    EXPECT_EQ(get("runtime_prefs.ini"), before);
    put_oversized("input.cfg");
    rui_n64_binds_init(path("input.cfg").c_str());
    EXPECT_EQ(rui_n64_binds_set(path("input.cfg").c_str(), 0, 0, 0, 1, 4), BINDS_WRITE_FAILED);
    EXPECT_EQ(get("input.cfg"), before);
}
