// keybinds.ini: where it lives, creation, reading (second bindings, mouse
// buttons, fallback names, the all-None rule), unreadable files, and the
// per-frame queries.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "captured_output.h"
#include "input/psx_keybinds.h"
#include "input_fixture.h"

namespace {

class KeybindsTest : public ::testing::Test {
protected:
    // Input state is cleared first, so bindings set by an earlier test are not taken for those in
    // force when a file leaves lines out.
    void SetUp() override
    {
        kvi::reset_input_state();
        dir = kvi::make_exe_dir();
    }
    void TearDown() override
    {
        kvi::release_stand_ins();
        kvi::remove_exe_dir();
    }
    std::filesystem::path dir;

    // The file has to be written before the init call: init reads what it finds and creates a
    // default file when there is none.
    void load(const std::string& text)
    {
        kvi::write_file(dir / "keybinds.ini", text);
        psx_keybinds_init("kestrovan");
    }
    const bool* keys() { return SDL_GetKeyboardState(nullptr); }
};

// Indexes into the store's 24 buttons, where Up is 0 and Square is 6. The launcher numbers its
// rows differently, so these constants do not carry over to it.
constexpr int kCross = 4, kCircle = 5, kSelect = 15, kLsUp = 16;

} // namespace

TEST_F(KeybindsTest, MissingFileIsCreatedBesideTheExecutable)
{
    // argv0 of a Linux executable has no dot: the file still lives in the
    // executable's folder, where the launcher writes it.
    kvtest::CapturedStdout captured_out;
    psx_keybinds_init("kestrovan");
    // The captured text is taken before the checks, so it can be shown when one of them fails.
    const std::string out = captured_out.text();
    EXPECT_EQ(std::string(psx_keybinds_path()), (dir / "keybinds.ini").string());
    EXPECT_NE(out.find("[Keybinds] Wrote " + (dir / "keybinds.ini").string()), std::string::npos) << out;
    const std::string text = kvi::read_file(dir / "keybinds.ini");
    const size_t header = text.find("[player1]\n");
    // The comment block above the first section is exactly 934 bytes long; a change to its wording
    // has to change this number as well.
    EXPECT_EQ(header, 934u);
    // rfind with position 0 can match at the very start alone, which makes it a "starts with"
    // test.
    EXPECT_EQ(text.rfind("# Kestrovan Keyboard Keybinds (keyboard -> DualShock).\n", 0), 0u);
    EXPECT_NE(text.find("# assert the input:  cross = X, Mouse1\n"), std::string::npos);
    EXPECT_NE(text.find("[player1]\nup        = Up\n"), std::string::npos);
    EXPECT_NE(text.find("select    = Right Shift\n"), std::string::npos);
    EXPECT_NE(text.find("rs_right  = None\n\n[player2]"), std::string::npos);
    EXPECT_NE(text.find("[player5]"), std::string::npos);
}

TEST_F(KeybindsTest, SecondBindingMouseButtonsAndFallbackNames)
{
    load("[player1]\n"
         "cross = X, Mouse1\n"
         "circle = Mouse5\n"
         "square = lmb, rmb\n"
         "triangle = Enter key\n"
         "l1 = rctrl, Mouse X2\n"
         "l2 = esc\n"
         "r2 = Nonsense\n"
         "select = None\n"
         "[player2]\n"
         "cross=z\n");
    // Keys are SDL scancodes (X is 27), and a mouse button is 512 plus its number, so Mouse1 is
    // 513.
    EXPECT_EQ(psx_keybinds_get_button(1, kCross), 27);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, kCross), 513);
    EXPECT_EQ(psx_keybinds_get_button(1, kCircle), 517);
    EXPECT_EQ(psx_keybinds_get_button(1, 6), 513);
    // The right mouse button is number 3 in SDL, hence "rmb" gives 515 and not 514.
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 6), 515);
    // Names that SDL does not know go through the fallback names: "Enter key" is Return (40),
    // "rctrl" is Right Ctrl (228), "esc" is Escape (41).
    EXPECT_EQ(psx_keybinds_get_button(1, 7), 40);
    EXPECT_EQ(psx_keybinds_get_button(1, 8), 228);
    // "Mouse X2" is button 5, the same code as Mouse5.
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 8), 517);
    EXPECT_EQ(psx_keybinds_get_button(1, 10), 41);
    // An unknown name ends up as 0, the same as an explicit None.
    EXPECT_EQ(psx_keybinds_get_button(1, 11), 0);
    EXPECT_EQ(psx_keybinds_get_button(1, kSelect), 0);
    // "cross=z" shows that the blanks around '=' are optional.
    EXPECT_EQ(psx_keybinds_get_button(2, kCross), 29);
    // Lines a file leaves out keep what was in force.
    EXPECT_EQ(psx_keybinds_get_button(1, 0), 82);

    // Either binding presses Cross.
    platform_sdl_override_mouse_buttons(SDL_BUTTON_MASK(1));
    // The pad word is active low: a pressed button clears its bit, and 0x4000 is Cross.
    EXPECT_EQ(psx_keybinds_pad_word(keys(), 1) & 0x4000u, 0u);
    // The mouse is released before the key is tried, so the last check proves that X alone presses
    // Cross: 0xFFFF becomes 0xBFFF.
    platform_sdl_override_mouse_buttons(0);
    EXPECT_EQ(psx_keybinds_pad_word(keys(), 1), 0xFFFFu);
    kvi::hold_keys({27});
    EXPECT_EQ(psx_keybinds_pad_word(keys(), 1), 0xFFFFu & ~0x4000u);
}

TEST_F(KeybindsTest, LineWithoutCommaClearsTheAlternative)
{
    // Set before the file is read, so there is a second binding to lose. A line without a comma
    // clears it, although a button with no line at all would keep what was in force.
    psx_keybinds_set_button_alt(1, kCross, 513);
    load("[player1]\ncross = X\n");
    EXPECT_EQ(psx_keybinds_get_button_alt(1, kCross), 0);
}

TEST_F(KeybindsTest, AllNonePlayerFallsBackToDefaultsButKeepsAlternatives)
{
    std::string text = "[player3]\n";
    // Names the 24 buttons through the store itself, so the section really is None throughout;
    // Circle alone also gets a second binding, Mouse3.
    for (int i = 0; i < 24; i++)
        text += std::string(psx_keybinds_button_name(i)) + " = None" + (i == kCircle ? ", Mouse3" : "") + "\n";
    load(text);
    // The main bindings return to the defaults (X, 27), while the 515 read for Circle survives:
    // the all-None rule looks at the main bindings alone.
    EXPECT_EQ(psx_keybinds_get_button(3, kCross), 27);
    EXPECT_EQ(psx_keybinds_get_button_alt(3, kCircle), 515);
}

TEST_F(KeybindsTest, HeadersOutsideOneToFiveSelectNobody)
{
    // Lines before a header, numbers outside 1 to 5 and a capital P select nobody. A blank before
    // the closing bracket is tolerated, so "[player4 ]" does bind Q (20).
    load("cross = Q\n[player0]\ncross = Q\n[player6]\ncross = Q\n[Player2]\ncross = Q\n[player4 ]\ncross = Q\n");
    for (int p = 1; p <= 3; p++)
        EXPECT_EQ(psx_keybinds_get_button(p, kCross), 27) << p;
    EXPECT_EQ(psx_keybinds_get_button(4, kCross), 20);
}

TEST_F(KeybindsTest, UnreadableFileIsKeptAndReportedOnce)
{
    // A folder where the file should be: it cannot be read and must not be
    // replaced.
    std::filesystem::create_directory(dir / "keybinds.ini");
    // Q differs from the default X, so the last check can tell bindings that were kept from
    // bindings that were reset.
    psx_keybinds_set_button(1, kCross, 20);
    kvtest::CapturedStderr captured_err;
    psx_keybinds_init("kestrovan");
    psx_keybinds_init("kestrovan");
    const std::string err = captured_err.text();
    EXPECT_TRUE(std::filesystem::is_directory(dir / "keybinds.ini"));
    EXPECT_EQ(err.find("[Keybinds] Cannot read "), 0u) << err;
    // The search starts at 1 to step over the message found at 0; a second message from the second
    // init would be found here.
    EXPECT_EQ(err.find("[Keybinds]", 1), std::string::npos) << "said once: " << err;
    EXPECT_EQ(psx_keybinds_get_button(1, kCross), 20) << "the bindings in force stay";
}

TEST_F(KeybindsTest, SaveRoundTripsAlternativesAndMouseNames)
{
    psx_keybinds_init("kestrovan");
    psx_keybinds_set_button(2, kCross, 4);
    psx_keybinds_set_button_alt(2, kCross, 514);
    // Clears one button, to see whether a saved None comes back as None.
    psx_keybinds_set_button(2, kLsUp, 0);
    psx_keybinds_save();
    const std::string text = kvi::read_file(dir / "keybinds.ini");
    EXPECT_NE(text.find("[player2]\nup        = Up\n"), std::string::npos);
    EXPECT_NE(text.find("cross     = A, Mouse2\n"), std::string::npos) << text;
    // Memory is put back to the defaults first, so the values checked below can have come from the
    // file alone.
    for (int p = 1; p <= 5; p++)
        psx_keybinds_reset_player(p);
    psx_keybinds_init("kestrovan");
    EXPECT_EQ(psx_keybinds_get_button(2, kCross), 4);
    EXPECT_EQ(psx_keybinds_get_button_alt(2, kCross), 514);
    // One None among bound buttons is not the all-None case, so it is read back as 0 and not
    // replaced by the default.
    EXPECT_EQ(psx_keybinds_get_button(2, kLsUp), 0);
}

TEST_F(KeybindsTest, QueriesStickAndDpad)
{
    // 0x80 is the centre of an axis; index 0 is the left stick's horizontal axis and index 1 its
    // vertical one.
    uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
    kvi::hold_keys({82});  // Up: d-pad up and the left stick up
    EXPECT_EQ(psx_keybinds_pad_word(keys(), 1), 0xFFFFu & ~0x0010u);
    psx_keybinds_sticks(keys(), 1, sticks);
    // Up is the low end of the axis, so full deflection is 0x00.
    EXPECT_EQ(sticks[1], 0x00);
    EXPECT_TRUE(psx_keybinds_dpad_active(keys(), 1));
    kvi::release_keys();
    kvi::hold_keys({80, 79});  // Left and Right: right wins on the stick
    // Centres the axes again, because the array still holds the 0x00 that Up left in it.
    sticks[0] = sticks[1] = 0x80;
    psx_keybinds_sticks(keys(), 1, sticks);
    EXPECT_EQ(sticks[0], 0xFF);
    EXPECT_EQ(sticks[1], 0x80);
    // The d-pad has no such rule: Left (0x0080) and Right (0x0020) both clear their bits, 0x00A0
    // together.
    EXPECT_EQ(psx_keybinds_pad_word(keys(), 1), 0xFFFFu & ~0x00A0u);
    // Players outside 1..5 and a null state read nothing.
    EXPECT_EQ(psx_keybinds_pad_word(keys(), 0), 0xFFFFu);
    EXPECT_EQ(psx_keybinds_pad_word(nullptr, 1), 0xFFFFu);
    EXPECT_FALSE(psx_keybinds_dpad_active(keys(), 6));
}

TEST_F(KeybindsTest, EditorOperationsAndTheirRanges)
{
    // A main binding for player 0 is dropped, and the loop shows that no player got it.
    psx_keybinds_set_button(0, kCross, 9);
    for (int p = 1; p <= 5; p++)
        EXPECT_EQ(psx_keybinds_get_button(p, kCross), 27);
    // The second bindings treat an outside player number differently: it stands for player 1, both
    // when written with 0 and when read with 7.
    psx_keybinds_set_button_alt(0, kCross, 9);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, kCross), 9);
    EXPECT_EQ(psx_keybinds_get_button_alt(7, kCross), 9);
    EXPECT_EQ(psx_keybinds_get_button(1, 24), 0);
    EXPECT_STREQ(psx_keybinds_button_name(24), "?");
    EXPECT_STREQ(psx_keybinds_button_label(kCross), "Cross (X)");
    EXPECT_EQ(psx_keybinds_button_count(), 24);
    // A reset clears the second bindings as well as restoring the main ones.
    psx_keybinds_reset_player(1);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, kCross), 0);
    // 512 is the mouse base with no button number, so it names nothing; 516 is button 4.
    EXPECT_STREQ(psx_keybinds_code_name(512), "None");
    EXPECT_STREQ(psx_keybinds_code_name(516), "Mouse4");
    // The table is indexed from 0, unlike the calls above that count players from 1.
    EXPECT_EQ(psx_keybinds_get()[0][kCross], 27);
}
