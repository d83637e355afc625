// Hotkeys: the KeyMap section of config.ini, modifiers, labels and the
// gamepad hotkey codes on a virtual pad.
#include <gtest/gtest.h>

#include <string>

#include "captured_output.h"
#include "input/controller_map.h"
#include "input/host_keymap.h"
#include "input/pad_sample.h"
#include "input_fixture.h"

namespace {

// The parser gets a pointer and a length, so a test can feed it INI text without a file on disk.
void load(const std::string& text) { host_keymap_load_text(text.data(), text.size()); }

// host_keymap_label writes into a caller's buffer and returns a pointer; copying the result into a
// std::string before buf goes out of scope lets the tests compare by value. The 32 bytes leave
// room for 31 characters and the terminator.
std::string label(int32_t action)
{
    char buf[32];
    return host_keymap_label(action, buf, sizeof buf);
}

// SDL keycodes: Return is its character code 13, while a key without a character is bit 30 plus
// its scancode, so F7 (scancode 64, 0x40) is 0x40000040.
constexpr uint32_t kReturn = 13, kF7 = 0x40000040u;
constexpr int32_t kScReturn = 40;

class HostKeymapTest : public ::testing::Test {
protected:
    // The bindings live behind free functions and outlast a test object, so the text a test loaded
    // is dropped here before the next one runs.
    void TearDown() override { host_keymap_load(nullptr); }
};

} // namespace

TEST_F(HostKeymapTest, ModifiersMustMatchExactly)
{
    load("[KeyMap]\nFullscreen = Ctrl+Shift+Return\n");
    // Left Ctrl (0x0040) with right Shift (0x0002): a chord names a modifier without its side, so
    // either side satisfies it.
    EXPECT_TRUE(host_keymap_match_event(HOST_ACTION_FULLSCREEN, kReturn, kScReturn, 0x0040 | 0x0002));
    // The sides are swapped and Caps Lock (0x2000) is on; lock bits take no part in the exact
    // match.
    EXPECT_TRUE(host_keymap_match_event(HOST_ACTION_FULLSCREEN, kReturn, kScReturn, 0x0080 | 0x0001 | 0x2000));
    // Ctrl without Shift is one modifier short.
    EXPECT_FALSE(host_keymap_match_event(HOST_ACTION_FULLSCREEN, kReturn, kScReturn, 0x0040));
    // Ctrl and Shift are both there, but the extra left Alt (0x0100) breaks the match.
    EXPECT_FALSE(host_keymap_match_event(HOST_ACTION_FULLSCREEN, kReturn, kScReturn, 0x0040 | 0x0001 | 0x0100));
    // The scancode matches on another layout's keycode.
    EXPECT_TRUE(host_keymap_match_event(HOST_ACTION_FULLSCREEN, 0x1234, kScReturn, 0x00C3));
    // This form takes no scancode, so keycode 0x1234 has nothing to match. 0x00C3 holds both Ctrls
    // and both Shifts, so the modifiers are not what fails.
    EXPECT_FALSE(host_keymap_match(HOST_ACTION_FULLSCREEN, 0x1234, 0x00C3));
    EXPECT_EQ(label(HOST_ACTION_FULLSCREEN), "Ctrl+Shift+RETURN");
}

TEST_F(HostKeymapTest, LinesSectionsAndLimits)
{
    // The first two Rewind lines lie outside the section and are ignored. The header counts
    // although it is indented and in lower case. Within the section a later line for the same
    // action replaces the earlier one, in whatever letter case: F4 gives way to F5 and F6. The
    // commented line leaves DisplayPerf at its default.
    load("Rewind = F2\n"
         "[Other]\nRewind = F3\n"
         "  [keymap]\n"
         "\tRewind = F4\n"
         "rewind = F5, F6\n"
         "Turbo = a, b, c, d, e\n"
         "= F9\n"
         "Reset = F10\n"
         "# DisplayPerf = F11\n");
    // Two and not three: F4 was replaced, not added to.
    EXPECT_EQ(host_keymap_binding_count(HOST_ACTION_REWIND), 2);
    // A label names the first binding even when there are more.
    EXPECT_EQ(label(HOST_ACTION_REWIND), "F5");
    // An action holds four bindings at most, so of five listed keys 'e' is dropped and 'd' is the
    // last one kept.
    EXPECT_EQ(host_keymap_binding_count(HOST_ACTION_TURBO), 4);
    EXPECT_FALSE(host_keymap_match(HOST_ACTION_TURBO, 'e', 0));
    EXPECT_TRUE(host_keymap_match(HOST_ACTION_TURBO, 'd', 0));
    EXPECT_EQ(label(HOST_ACTION_DISPLAY_PERF), "F");
    bool keys[512] = {};
    // The held-key array is indexed by scancode, and 9 is F.
    keys[9] = true;
    EXPECT_TRUE(host_keymap_down(HOST_ACTION_DISPLAY_PERF, keys, 0));
    // Held keys follow the same exact modifier rule: plain F does not count while Shift is down.
    EXPECT_FALSE(host_keymap_down(HOST_ACTION_DISPLAY_PERF, keys, 0x0001));
    EXPECT_FALSE(host_keymap_match(9, 'f', 0));
}

TEST_F(HostKeymapTest, UnknownKeyIsReportedAndTheDefaultStays)
{
    kvtest::CapturedStderr captured_err;
    // SaveStateMenu has no usable key at all and keeps its default F7. RuntimeMenu has one good
    // item, F2, which is enough to replace its default.
    load("[KeyMap]\nSaveStateMenu = Shift+Blorp\nRuntimeMenu = Blorp, F2\n");
    const std::string err = captured_err.text();
    // One line is printed per unknown item, in file order, with the Shift+ prefix already taken
    // off the name.
    EXPECT_EQ(err, "host_keymap: unknown key 'Blorp'\nhost_keymap: unknown key 'Blorp'\n");
    EXPECT_TRUE(host_keymap_match(HOST_ACTION_SAVE_STATE_MENU, kF7, 0));
    EXPECT_EQ(label(HOST_ACTION_RUNTIME_MENU), "F2");
}

TEST_F(HostKeymapTest, EmptyValueUnbindsAndMissingLineKeepsDefault)
{
    // What the launcher writes for an unbound hotkey.
    load("[KeyMap]\nSaveStateMenu =\nRewind = (unbound)\nTurbo = None\n");
    // An empty value, "(unbound)" and "None" are three spellings of no binding. Unlike an unknown
    // key name, they do remove the default.
    EXPECT_EQ(host_keymap_binding_count(HOST_ACTION_SAVE_STATE_MENU), 0);
    EXPECT_FALSE(host_keymap_match(HOST_ACTION_SAVE_STATE_MENU, kF7, 0));
    EXPECT_EQ(label(HOST_ACTION_SAVE_STATE_MENU), "");
    EXPECT_EQ(host_keymap_binding_count(HOST_ACTION_REWIND), 0);
    EXPECT_EQ(host_keymap_binding_count(HOST_ACTION_TURBO), 0);
    // RuntimeMenu and Fullscreen are not in the text, so they keep their defaults; Fullscreen has
    // two, of which a label would show the first.
    EXPECT_EQ(label(HOST_ACTION_RUNTIME_MENU), "F1");
    EXPECT_EQ(host_keymap_binding_count(HOST_ACTION_FULLSCREEN), 2);
}

TEST_F(HostKeymapTest, MissingFileGivesTheDefaults)
{
    host_keymap_load("/nonexistent/config.ini");
    EXPECT_EQ(label(HOST_ACTION_FULLSCREEN), "Alt+RETURN");
    EXPECT_EQ(label(HOST_ACTION_VOLUME_UP), "KEYPAD +");
    EXPECT_EQ(label(HOST_ACTION_SWAP_CONTROLLER_PORTS), "F6");
    // HOST_ACTION_COUNT is no action, and an action out of range has an empty label.
    EXPECT_EQ(label(HOST_ACTION_COUNT), "");
    char one[1];
    // A buffer of one byte has room for the terminator alone.
    EXPECT_STREQ(host_keymap_label(HOST_ACTION_REWIND, one, 1), "");
    // Even with a null buffer the result is an empty string and not null, so a caller can print it
    // unchecked.
    EXPECT_STREQ(host_keymap_label(HOST_ACTION_REWIND, nullptr, 8), "");
}

TEST_F(HostKeymapTest, LabelsSpellPunctuation)
{
    // A line splits at its first '=', which leaves the last '=' of VolumeUp as the key itself. In
    // the same way '[' after "Rewind =" is a key and opens no section.
    load("[KeyMap]\nVolumeDown = Ctrl+-\nVolumeUp = Alt+Shift+=\nRewind = [\nTurbo = `\nDisplayPerf = '\n");
    EXPECT_EQ(label(HOST_ACTION_VOLUME_DOWN), "Ctrl+MINUS");
    EXPECT_EQ(label(HOST_ACTION_VOLUME_UP), "Alt+Shift+EQUAL");
    EXPECT_EQ(label(HOST_ACTION_REWIND), "LBRK");
    EXPECT_EQ(label(HOST_ACTION_TURBO), "GRAVE");
    EXPECT_EQ(label(HOST_ACTION_DISPLAY_PERF), "APOS");
}

// ---- gamepad hotkey codes --------------------------------------------------------

class PadHotkeyTest : public ::testing::Test {
protected:
    // The order matters: the virtual pad is attached once SDL's gamepads are up and the input
    // state is clean, and player 1's source has to say gamepad before refresh_player_devices looks
    // for a device to open.
    void SetUp() override
    {
        kvi::sdl_gamepads_start();
        kvi::reset_input_state();
        pad = kvi::attach("Hotkey Pad");
        g_players[0].source = PSX_SOURCE_GAMEPAD;
        refresh_player_devices();
        ASSERT_NE(g_players[0].gamepad, nullptr);
    }
    void TearDown() override { kvi::sdl_gamepads_stop(); }
    // Takes SDL gamepad button numbers, not hotkey codes. Buttons stay as set until a later call
    // with down = false, so the steps of a test build on each other.
    void press(std::initializer_list<int> buttons, bool down = true)
    {
        for (int b : buttons)
            platform_sdl_virtual_gamepad_set_button(pad, b, down);
    }
    SDL_JoystickID pad = 0;
};

// Three ranges of codes are covered. A small code is button + 1 with Back held, so 7 is Start
// (button 6). From 100 on, a code is 100 + 2 * axis, plus 1 for the positive direction. From 1000
// on, the rest is a bit mask of buttons.
TEST_F(PadHotkeyTest, BackPlusButtonAxisAndChords)
{
    EXPECT_FALSE(hotkey_pad_binding_down(7));
    press({6});
    EXPECT_FALSE(hotkey_pad_binding_down(7)) << "Start alone";
    press({4});
    // Button 4 is Back; with Start still down from the step above, code 7 now fires.
    EXPECT_TRUE(hotkey_pad_binding_down(7));
    press({6}, false);
    EXPECT_TRUE(hotkey_pad_binding_down(5)) << "code 5 is Back itself";
    EXPECT_FALSE(hotkey_pad_binding_down(0));
    EXPECT_FALSE(hotkey_pad_binding_down(50)) << "between the ranges";
    // SDL 2 has no buttons 21..25: codes 22..26 never fire.
    for (int code = 22; code <= 26; code++)
        EXPECT_FALSE(hotkey_pad_binding_down(code)) << code;

    // Back is still held here, as the axis codes need. The threshold is strict: 16001 fires and
    // 16000 does not.
    platform_sdl_virtual_gamepad_set_axis(pad, 0, 16001);
    EXPECT_TRUE(hotkey_pad_binding_down(101));
    EXPECT_FALSE(hotkey_pad_binding_down(100));
    platform_sdl_virtual_gamepad_set_axis(pad, 0, 16000);
    EXPECT_FALSE(hotkey_pad_binding_down(101));
    platform_sdl_virtual_gamepad_set_axis(pad, 3, -20000);
    // Axis 3 pushed negative: 100 + 2 * 3 = 106.
    EXPECT_TRUE(hotkey_pad_binding_down(106));
    platform_sdl_virtual_gamepad_set_axis(pad, 5, 20000);
    // Axis 5 is the right trigger, positive: 100 + 2 * 5 + 1 = 111.
    EXPECT_TRUE(hotkey_pad_binding_down(111));

    // Chords: every bit held, Back not implied.
    EXPECT_FALSE(hotkey_pad_binding_down(2040));
    press({10});
    // 2040 - 1000 = 1040 = 16 + 1024, the bits of buttons 4 and 10.
    EXPECT_TRUE(hotkey_pad_binding_down(2040));
    EXPECT_TRUE(hotkey_pad_binding_down(1000 + (1 << 10)));
    // With Back released the chord of button 10 alone still fires, while 2040, which names Back in
    // its mask, does not.
    press({4}, false);
    EXPECT_TRUE(hotkey_pad_binding_down(1000 + (1 << 10)));
    EXPECT_FALSE(hotkey_pad_binding_down(2040));
    // An empty mask would be trivially held, so code 1000 has to be refused on its own.
    EXPECT_FALSE(hotkey_pad_binding_down(1000));
    EXPECT_FALSE(hotkey_pad_binding_down(1000 + (1 << 10) + (1 << 21))) << "bit 21 never fires";
    press({4, 8});
    // 1272 - 1000 = 272 = 16 + 256, buttons 4 and 8. Button 10 is still down too, so further held
    // buttons do not spoil a chord.
    EXPECT_TRUE(hotkey_pad_binding_down(1272));
}

TEST_F(PadHotkeyTest, NoGamepadNoHotkey)
{
    press({4, 10});
    // The buttons stay pressed on the virtual pad, but player 1 no longer has it open, so the
    // chord that fired above has nothing to read.
    close_player();
    EXPECT_FALSE(hotkey_pad_binding_down(2040));
}
