// The launcher model's player sources and visible player count, as the
// binding bridge uses them.
#include <gtest/gtest.h>

#include <memory>

#include "launcher/launcher_model.h"

namespace {

// Filled by field name: the record grows with the launcher.
LauncherSystemProfile profile(const char* id, int32_t pad_mode_count)
{
    LauncherSystemProfile p{};
    p.id = id;
    p.pad_mode_count = pad_mode_count;
    return p;
}

// The two profiles differ in pad_mode_count, which picks the branch under test: with 0 a source
// change also sets the player's pad mode, with 2 it leaves the mode alone.
const LauncherSystemProfile kPsx = profile("psx", 0);
const LauncherSystemProfile kGenesis = profile("genesis", 2);

} // namespace

TEST(LauncherModelSource, GamepadKeyboardAndNone)
{
    auto m = std::make_unique<LauncherModel>();
    m->profile = &kPsx;
    m->pad_modes = m->pad_modes_selectable = true;
    // Player 9 is clamped to the last slot, 7. A null name falls back to "Gamepad" and a null GUID
    // is stored as an empty string.
    launcher_model_set_source(m.get(), 9, 2, 7, nullptr, nullptr);
    EXPECT_EQ(m->settings.source[7], 2);
    EXPECT_EQ(m->pad_device_id[7], 7);
    EXPECT_STREQ(m->pad_name[7], "Gamepad");
    EXPECT_STREQ(m->settings.gamepad_guid[7], "");
    EXPECT_EQ(m->settings.pad_mode[7], 1) << "a gamepad player goes analog";
    // Overlong text is cut, not rejected: 80 characters become 63 and 50 become 39.
    launcher_model_set_source(m.get(), 7, 2, 3, std::string(80, 'n').c_str(), std::string(50, 'g').c_str());
    EXPECT_EQ(std::string(m->pad_name[7]), std::string(63, 'n'));
    EXPECT_EQ(std::string(m->settings.gamepad_guid[7]), std::string(39, 'g'));
    // A kind above 2 is a gamepad source without a device.
    launcher_model_set_source(m.get(), 7, 5, 3, "Pad", "abcd");
    EXPECT_EQ(m->settings.source[7], 2);
    EXPECT_EQ(m->pad_device_id[7], 0);
    EXPECT_STREQ(m->pad_name[7], "");
    EXPECT_STREQ(m->settings.gamepad_guid[7], "");
    // The keyboard takes no device, so the id, name and GUID passed here must be dropped.
    launcher_model_set_source(m.get(), 7, 1, 3, "Pad", "abcd");
    EXPECT_EQ(m->settings.source[7], 1);
    EXPECT_EQ(m->pad_device_id[7], 0);
    EXPECT_STREQ(m->pad_name[7], "");
    EXPECT_STREQ(m->settings.gamepad_guid[7], "");
    EXPECT_EQ(m->settings.pad_mode[7], 2) << "a keyboard player goes digital";
    // Both arguments clamp up to 0. Slot 0 has not been touched before, so its pad mode still
    // holds the initial 0.
    launcher_model_set_source(m.get(), -4, -1, 3, "Pad", "abcd");
    EXPECT_EQ(m->settings.source[0], 0);
    EXPECT_EQ(m->settings.pad_mode[0], 0) << "no source leaves the pad mode";
    // A profile with its own pad-mode table keeps the player's mode.
    m->profile = &kGenesis;
    // The same keyboard kind gave mode 2 under kPsx.
    launcher_model_set_source(m.get(), 1, 1, 0, nullptr, nullptr);
    EXPECT_EQ(m->settings.pad_mode[1], 0);
    // Passes simply by returning: a null model must be ignored.
    launcher_model_set_source(nullptr, 0, 2, 1, "Pad", "abcd");
}

TEST(LauncherModelSource, VisiblePlayerCount)
{
    EXPECT_EQ(launcher_model_visible_player_count(nullptr), 1);
    auto m = std::make_unique<LauncherModel>();
    EXPECT_EQ(launcher_model_visible_player_count(m.get()), 1);
    // 12 is capped at 8, which matches the highest slot index of 7.
    m->max_players = 12;
    EXPECT_EQ(launcher_model_visible_player_count(m.get()), 8);
    m->profile = &kPsx;
    EXPECT_EQ(launcher_model_visible_player_count(m.get()), 2) << "more than two PS1 players need the multitap";
    m->settings.multitap = 1;
    EXPECT_EQ(launcher_model_visible_player_count(m.get()), 8);
    m->profile = &kGenesis;
    // With the multitap off again, a result of 4 shows that the limit of two does not apply to
    // this profile.
    m->settings.multitap = 0;
    m->max_players = 4;
    EXPECT_EQ(launcher_model_visible_player_count(m.get()), 4);
}
