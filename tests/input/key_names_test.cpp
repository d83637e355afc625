// Key names as a player writes them, in any letter case, bind the same key
// in every store that reads them: keybinds.ini (the runtime's and the
// console stores'), and the hotkeys of config.ini's [KeyMap]. The letter
// case of a name folds the same whatever the character type: under a
// Turkish one the C library leaves 'i' and 'I' apart.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "captured_output.h"
#include "case_names.h"
#include "input/host_keymap.h"
#include "input/keybinds.h"
#include "input/psx_keybinds.h"
#include "input_fixture.h"

namespace {

struct KeyName {
    const char* name; // the case's name
    const char* text; // as written in the file
    int32_t scancode;
    uint32_t keycode;
};

void PrintTo(const KeyName& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t kKeycodeOfScancode = 0x40000000u;

// SDL names these keys "I", "Insert", "Right Shift", "Right Ctrl" and
// "Left GUI".
const KeyName kKeyNames[] = {
    {"LetterILowerCase", "i", 12, 'i'},
    {"InsertLowerCase", "insert", 73, kKeycodeOfScancode | 73},
    {"RightShiftUpperCase", "RIGHT SHIFT", 229, kKeycodeOfScancode | 229},
    {"RightCtrlUpperCase", "RIGHT CTRL", 228, kKeycodeOfScancode | 228},
    {"LeftGuiLowerCase", "left gui", 227, kKeycodeOfScancode | 227},
};

class KeyNames : public ::testing::TestWithParam<KeyName> {
protected:
    void SetUp() override
    {
        kvi::reset_input_state();
        dir_ = kvi::make_exe_dir();
    }
    void TearDown() override
    {
        host_keymap_load(nullptr);
        kvi::release_stand_ins();
        kvi::remove_exe_dir();
    }
    std::filesystem::path dir_;
};

constexpr int kCross = 4;

TEST_P(KeyNames, BindTheKeyInKeybindsIni)
{
    const KeyName& c = GetParam();
    kvi::write_file(dir_ / "keybinds.ini", std::string("[player1]\ncross = ") + c.text + ", " + c.text + "\n");
    kvtest::CapturedStdout captured_out;
    psx_keybinds_init("kestrovan");
    captured_out.text();
    EXPECT_EQ(psx_keybinds_get_button(1, kCross), c.scancode);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, kCross), c.scancode);
    EXPECT_EQ(psx_keybinds_code_from_name(c.text), c.scancode);
    // The console stores' reader of the same files.
    EXPECT_EQ(ostrelui_key_name_to_scancode(c.text), c.scancode);
}

TEST_P(KeyNames, BindTheHotkeyInTheKeyMap)
{
    const KeyName& c = GetParam();
    const std::string text = std::string("[KeyMap]\nTurbo = ") + c.text + "\nFullscreen = Ctrl+" + c.text + "\n";
    kvtest::CapturedStderr captured_err;
    host_keymap_load_text(text.data(), text.size());
    EXPECT_EQ(captured_err.text(), "") << "no key name is unknown";
    ASSERT_EQ(host_keymap_binding_count(HOST_ACTION_TURBO), 1);
    EXPECT_TRUE(host_keymap_match(HOST_ACTION_TURBO, c.keycode, 0));
    EXPECT_FALSE(host_keymap_match(HOST_ACTION_TURBO, SDLK_TAB, 0)) << "not the default Tab";
    // The scancode matches on another layout's keycode too.
    EXPECT_TRUE(host_keymap_match_event(HOST_ACTION_TURBO, 0x1234, c.scancode, 0));
    ASSERT_EQ(host_keymap_binding_count(HOST_ACTION_FULLSCREEN), 1);
    EXPECT_TRUE(host_keymap_match_event(HOST_ACTION_FULLSCREEN, c.keycode, c.scancode, 0x0040));
}

INSTANTIATE_TEST_SUITE_P(WrittenInAnyCase, KeyNames, ::testing::ValuesIn(kKeyNames), kvtest::CaseName());

} // namespace
