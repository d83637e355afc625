// Player sources, pad modes and the binding capture states, driven by the
// same plain calls the panels and the frame loop make.
#include <gtest/gtest.h>

#include "launcher_test_util.h"

namespace {

using kvlaunch::make_model;
using kvlaunch::psx_info;

// Drives the launcher model through its plain calls and checks the fields and labels they leave
// behind. SetUp initialises the model with the info from psx_info; a test that needs other game
// info changes it and calls init again on the same model. Captures are state in the model: a begin
// call picks the target and kind, a set_captured call stores a code into the matching binding, and
// a cancel call or the last step of map-all ends the capture. Players are counted from 0 in these
// calls.
class LauncherInput : public ::testing::Test {
protected:
    void init(const DudedoLauncherCGameInfo* gi)
    {
        launcher_model_init(m_.get(), nullptr, gi, nullptr);
    }
    void SetUp() override
    {
        gi_ = psx_info();
        init(&gi_);
    }
    // A member, so that a test can change it and pass it to init again. It is declared before m_
    // and so destroyed after it.
    DudedoLauncherCGameInfo gi_;
    std::unique_ptr<LauncherModel> m_ = make_model();
};

TEST_F(LauncherInput, SourcesAndThePadModeRule)
{
    LauncherModel* m = m_.get();
    // Player 9 is out of range and lands on the last one, index 7. The null name becomes "Gamepad"
    // and the null GUID an empty string.
    launcher_model_set_source(m, 9, 2, 7, nullptr, nullptr);
    EXPECT_EQ(m->settings.source[7], 2);
    EXPECT_EQ(m->pad_device_id[7], 7);
    EXPECT_STREQ(m->pad_name[7], "Gamepad");
    EXPECT_STREQ(m->settings.gamepad_guid[7], "");
    EXPECT_EQ(m->settings.pad_mode[7], 1);

    const std::string long_name(100, 'n');
    const std::string long_guid(60, 'g');
    launcher_model_set_source(m, 0, 2, 3, long_name.c_str(), long_guid.c_str());
    // Overlong strings are cut, not refused: 100 characters become 63 and 60 become 39.
    EXPECT_EQ(std::strlen(m->pad_name[0]), 63u);
    EXPECT_EQ(std::strlen(m->settings.gamepad_guid[0]), 39u);
    EXPECT_STREQ(launcher_model_player_src_label(m, 0), m->pad_name[0]);

    // The name "Gamepad" tells pads apart no better than the fallback, so the label shows the
    // GUID; player 0 above had a name of its own and showed that.
    launcher_model_set_source(m, 1, 2, 4, "Gamepad", "03000000abcd");
    EXPECT_STREQ(launcher_model_player_src_label(m, 1), "03000000abcd");
    launcher_model_cycle_player_src(m, 1); // gamepad -> none, device kept
    EXPECT_EQ(m->settings.source[1], 0);
    EXPECT_STREQ(m->settings.gamepad_guid[1], "03000000abcd");
    EXPECT_STREQ(launcher_model_player_src_label(m, 1), "None");
    launcher_model_cycle_player_src(m, 1); // -> keyboard, digital
    EXPECT_EQ(m->settings.pad_mode[1], 2);

    launcher_model_set_source(m, 2, 5, 9, "Pad", "guid");
    EXPECT_EQ(m->settings.source[2], 2);
    EXPECT_EQ(m->pad_device_id[2], 0); // a kind above 2 brings no device
    // Kinds are held to 0..2 at both ends: 5 became 2 above, and -1 becomes 0 here.
    launcher_model_set_source(m, 2, -1, 9, "Pad", "guid");
    EXPECT_EQ(m->settings.source[2], 0);

    // Pad modes are chosen for players 1 and 2: player 4 sets player 2's.
    launcher_model_set_source(m, 1, 2, 4, nullptr, nullptr);
    launcher_model_set_pad_mode(m, 3, 2);
    EXPECT_EQ(m->settings.pad_mode[1], 2);
    // Mode 9 is out of range and leaves the stored 2 in place.
    launcher_model_set_pad_mode(m, 3, 9);
    EXPECT_EQ(m->settings.pad_mode[1], 2);
    launcher_model_set_source(m, 0, 1, 0, nullptr, nullptr);
    launcher_model_set_pad_mode(m, 0, 1); // a keyboard player stays digital
    EXPECT_EQ(m->settings.pad_mode[0], 2);

    // A delta of 150 stops at the upper limit of 100.
    launcher_model_deadzone_delta(m, 0, 150);
    EXPECT_EQ(m->settings.deadzone[0], 100);
    // Index 11 is the last button name and 15 the last hotkey name; one past either gives "?"
    // instead of reading beyond the table.
    EXPECT_STREQ(launcher_button_name(11), "Select");
    EXPECT_STREQ(launcher_button_name(12), "?");
    EXPECT_STREQ(launcher_hotkey_name(15), "Save states menu");
    EXPECT_STREQ(launcher_hotkey_name(16), "?");
}

TEST_F(LauncherInput, MouseAndGyro)
{
    gi_.mouse_offered = 1;
    gi_.gyro_offered = 1;
    init(&gi_);
    LauncherModel* m = m_.get();
    EXPECT_EQ(m->settings.mouse_enabled, 1); // defaults installed at init
    EXPECT_FLOAT_EQ(m->settings.mouse_sensitivity, 0.06f);
    EXPECT_EQ(m->settings.mouse_bind[2], -1);
    EXPECT_FLOAT_EQ(m->settings.gyro_sensitivity, 1.0f);
    // Only player 0's keyboard label mentions the mouse; player 1 on the keyboard gets the plain
    // one.
    EXPECT_STREQ(launcher_model_player_src_label(m, 0), "Keyboard + Mouse");
    launcher_model_set_source(m, 1, 1, 0, nullptr, nullptr);
    EXPECT_STREQ(launcher_model_player_src_label(m, 1), "Keyboard");
    // The sensitivity is held to 0.01..0.5, so 0 becomes 0.01 and 2.0 becomes 0.5.
    launcher_model_set_mouse_sensitivity(m, 0.0f);
    EXPECT_FLOAT_EQ(m->settings.mouse_sensitivity, 0.01f);
    launcher_model_set_mouse_sensitivity(m, 2.0f);
    EXPECT_FLOAT_EQ(m->settings.mouse_sensitivity, 0.5f);
    launcher_model_set_mouse_bind(m, 1, -5);
    EXPECT_EQ(m->settings.mouse_bind[1], -1);
    launcher_model_set_mouse_bind(m, 3, 4);
    launcher_model_set_gyro_sensitivity(m, 9.0f);
    EXPECT_FLOAT_EQ(m->settings.gyro_sensitivity, 4.0f);
    // Player 0 is put on a gamepad first, to show that choosing the mouse source moves it back to
    // the keyboard and clears the pad's name, even when the mouse is being switched off.
    launcher_model_set_source(m, 0, 2, 1, "Pad", "g");
    launcher_model_set_mouse_source(m, 0);
    EXPECT_EQ(m->settings.source[0], 1);
    EXPECT_EQ(m->settings.mouse_enabled, 0);
    EXPECT_STREQ(m->pad_name[0], "");
}

TEST_F(LauncherInput, KeyCaptureStoresIntoTheSelectedPlayer)
{
    LauncherModel* m = m_.get();
    launcher_model_begin_capture(m, 24); // PS1 has 24 buttons: 0..23
    EXPECT_EQ(m->capture_active, 0);
    // Set by hand, so that the next begin call is seen to clear it.
    m->camera_capture = 1;
    m->selected_player = 1;
    launcher_model_begin_capture_slot(m, 5, 1);
    EXPECT_EQ(m->capture_active, 1);
    EXPECT_EQ(m->capture_slot, 1);
    EXPECT_EQ(m->camera_capture, 0);
    launcher_model_set_captured_pad(m, 77); // a key capture takes no pad code
    EXPECT_EQ(m->settings.pad_bind[1][5], 0);
    launcher_model_set_captured_key(m, 44);
    EXPECT_EQ(m->settings.key_bind[1][5], 44);
    EXPECT_EQ(m->capture_active, 1); // the frame loop ends it
    launcher_model_cancel_capture(m);
    EXPECT_EQ(m->capture_active, 0);
    // With no capture active the key is dropped, and 44 stays bound.
    launcher_model_set_captured_key(m, 45);
    EXPECT_EQ(m->settings.key_bind[1][5], 44);

    // An out-of-range pad capture turns an active capture into a pad one.
    launcher_model_begin_capture(m, 2);
    launcher_model_begin_pad_capture(m, 40);
    EXPECT_EQ(m->capture_is_pad, 1);
    EXPECT_EQ(m->capture_target, 2);

    // Only one kind of capture runs at a time: the hotkey capture ends the button capture, and the
    // camera capture then ends the hotkey one.
    launcher_model_begin_hk_capture(m, 15);
    EXPECT_EQ(m->capture_active, 0);
    EXPECT_EQ(m->hotkey_capture, 1);
    launcher_model_begin_camera_capture(m, 11);
    EXPECT_EQ(m->hotkey_capture, 0);
    EXPECT_EQ(m->camera_capture, 1);
    launcher_model_cancel_camera_capture(m);
    launcher_model_cancel_camera_capture(nullptr);
    EXPECT_EQ(m->camera_capture, 0);

    // Host shortcuts: key, then pad.
    launcher_model_begin_assist_capture(m, 2, 0); // only two shortcuts
    EXPECT_EQ(m->capture_active, 0);
    // The last argument picks the pad, so code 13 goes to shortcut_pad[1].
    launcher_model_begin_assist_capture(m, 1, 1);
    launcher_model_set_captured_pad(m, 13);
    EXPECT_EQ(m->settings.shortcut_pad[1], 13);
    launcher_model_cancel_capture(m);
    EXPECT_EQ(m->shortcut_capture, 0);
}

TEST_F(LauncherInput, ButtonCountFollowsPlayerTwosPadModeOnGenesis)
{
    DudedoLauncherCGameInfo gi;
    std::memset(&gi, 0, sizeof gi);
    gi.console_name = "SEGA GENESIS";
    gi.pad_modes = gi.pad_modes_selectable = 1;
    init(&gi);
    LauncherModel* m = m_.get();
    // Index 4 uses the mode set here for index 1 and gets twelve buttons; index 0 has its own mode
    // and gets eight.
    launcher_model_set_pad_mode(m, 1, 1);
    EXPECT_EQ(launcher_model_active_button_count(m, 4), 12);
    EXPECT_EQ(launcher_model_active_button_count(m, 0), 8);
    launcher_model_init(m, nullptr, nullptr, nullptr); // SNES: its twelve
    EXPECT_EQ(launcher_model_active_button_count(m, 0), 12);
    EXPECT_EQ(launcher_model_active_button_count(nullptr, 0), 12);
}

TEST_F(LauncherInput, MapAllWalksTheBindOrder)
{
    LauncherModel* m = m_.get();
    launcher_model_begin_map_all(m); // keyboard player: nothing
    EXPECT_EQ(m->map_all_active, 0);
    launcher_model_set_source(m, 0, 2, 5, "Pad", "");
    launcher_model_begin_map_all(m); // no GUID: nothing
    EXPECT_EQ(m->map_all_active, 0);
    launcher_model_set_source(m, 0, 2, 5, "Pad", "0300abcd");
    launcher_model_begin_map_all(m);
    EXPECT_EQ(m->map_all_active, 1);
    EXPECT_EQ(m->capture_active, 1);
    EXPECT_EQ(m->capture_is_pad, 1);
    EXPECT_EQ(m->capture_target, 0);
    std::vector<int32_t> seen;
    for (int i = 0; i < 23; ++i) {
        // Each round stores into the current target and then advances, so seen[i] is the target
        // that round i + 1 fills. seen[3] is 16, and round 4 therefore puts 104 into button 16.
        launcher_model_set_captured_pad(m, 100 + i);
        launcher_model_map_all_advance(m);
        EXPECT_EQ(m->wait_for_rest, 1);
        seen.push_back(m->capture_target);
    }
    EXPECT_EQ(seen.front(), 1);
    EXPECT_EQ(seen[3], 16);
    EXPECT_EQ(seen.back(), 13);
    EXPECT_EQ(m->settings.pad_bind[0][0], 100);
    EXPECT_EQ(m->settings.pad_bind[0][16], 104);
    launcher_model_map_all_advance(m); // the 24th advance ends it
    EXPECT_EQ(m->map_all_active, 0);
    EXPECT_EQ(m->capture_active, 0);
    EXPECT_EQ(m->map_all_step, 0);
    EXPECT_EQ(m->capture_is_pad, 0);
}

TEST_F(LauncherInput, ResetsCopyFromDefaults)
{
    DudedoLauncherCSettings defaults = kvlaunch::zero_settings();
    defaults.key_bind[2][4] = 30;
    defaults.pad_bind[2][4] = 31;
    defaults.shortcut_key[0] = 32;
    // The info holds only the address of defaults, so defaults has to live until the resets are
    // done.
    gi_.defaults = &defaults;
    init(&gi_);
    LauncherModel* m = m_.get();
    // Changed after init, so that the resets have something to undo. Player bindings and shortcuts
    // are restored by separate calls.
    m->settings.key_bind[2][4] = 1;
    m->settings.shortcut_key[0] = 2;
    launcher_model_reset_player_bindings(m, 2);
    launcher_model_reset_assist_bindings(m);
    EXPECT_EQ(m->settings.key_bind[2][4], 30);
    EXPECT_EQ(m->settings.pad_bind[2][4], 31);
    EXPECT_EQ(m->settings.shortcut_key[0], 32);
}

TEST_F(LauncherInput, MultitapShowsMorePlayers)
{
    gi_.max_players = 8;
    init(&gi_);
    LauncherModel* m = m_.get();
    EXPECT_EQ(launcher_model_visible_player_count(m), 2);
    launcher_model_toggle_multitap(m);
    EXPECT_EQ(launcher_model_visible_player_count(m), 8);
    // With multitap off only indices 0 and 1 are visible, so the selection is pulled from 5 back
    // to 1.
    m->selected_player = 5;
    launcher_model_toggle_multitap(m);
    EXPECT_EQ(m->selected_player, 1);
    EXPECT_EQ(launcher_model_visible_player_count(nullptr), 1);
}

} // namespace
