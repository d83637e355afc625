// PS1 gamepad assignment in the launcher: connected pads to players,
// remembered profiles, renamed pads, deletion and launch preparation,
// driven with plain pad records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "binds_test_util.h"
#include "input/launcher_binds.h"
#include "input/psx_pad_binds.h"
#include "launcher_model_fixture.h"

namespace {

// Hand-built pad records drive the launcher's assignment code, so no real device is needed. A test
// loads a model with chosen players on gamepads, passes lists of connected pads to the sync or
// launch preparation call, and checks the GUID, instance id and name kept for each player, often
// with the text or identity of input.ini. Loading comes first, because the later calls take no
// path and work from what it set up. Players are counted from 1 in the tests, while the model's
// arrays start at 0.
LauncherPadInfo pad(uint32_t id, const char* name, const char* guid)
{
    LauncherPadInfo p{};
    p.instance_id = id;
    std::snprintf(p.name, sizeof p.name, "%s", name);
    std::snprintf(p.guid, sizeof p.guid, "%s", guid);
    return p;
}

class LauncherPadsTest : public BindsDirTest {
protected:
    void SetUp() override
    {
        BindsDirTest::SetUp();
        config = path("config.ini");
        bindings = path("keybinds.ini");
    }
    void TearDown() override
    {
        // Both globals are cleared while the fixture's strings still exist, so neither can be left
        // pointing into config or bindings once the fixture is destroyed.
        g_launcher_config_path = g_launcher_keybinds_path = nullptr;
        BindsDirTest::TearDown();
    }
    // A PS1 launcher with the multitap on, the given players on gamepads.
    std::unique_ptr<LauncherModel> load(std::initializer_list<int> gamepad_players, int players = 8)
    {
        auto m = make_model("psx", players);
        // Players past the first two depend on this: with multitap at 0, player 3 is treated as
        // hidden and gets no pad.
        m->settings.multitap = 1;
        // Source 2 is a gamepad and 1 the keyboard. The sources are set before loading because the
        // load already fills in names for gamepad players that hold a GUID.
        for (int p : gamepad_players)
            m->settings.source[p - 1] = 2;
        launcher_binds_load(m.get(), config.c_str(), bindings.c_str());
        return m;
    }
    void sync(LauncherModel* m, const std::vector<LauncherPadInfo>& pads)
    {
        // data() of an empty vector may or may not be null, so the "no pads" case is pinned to a
        // null pointer with count 0.
        launcher_binds_sync_psx_pad_sources(m, pads.empty() ? nullptr : pads.data(), (int32_t)pads.size());
    }
    std::string ini() const { return path("input.ini"); }
    std::string config, bindings;
};

// Takes the player number counted from 1, so player 2 reads entry 1.
const char* guid(const LauncherModel* m, int player) { return m->settings.gamepad_guid[player - 1]; }

} // namespace

// The first sync hands out pads in list order. After that a player follows the GUID already held:
// player 1 keeps aaaa and moves from instance 11 to 22, although that pad is now second in the
// list.
TEST_F(LauncherPadsTest, TwoPlayersGetTwoPadsAndKeepThem)
{
    auto m = load({1, 2});
    const std::vector<LauncherPadInfo> pads = {pad(11, "Pad A", "aaaa"), pad(12, "Pad B", "bbbb")};
    sync(m.get(), pads);
    EXPECT_STREQ(guid(m.get(), 1), "aaaa");
    EXPECT_STREQ(guid(m.get(), 2), "bbbb");
    EXPECT_EQ(m->pad_device_id[0], 11);
    EXPECT_STREQ(m->pad_name[1], "Pad B");
    // Replugged in the other order, with new instance ids.
    sync(m.get(), {pad(21, "Pad B", "bbbb"), pad(22, "Pad A", "aaaa")});
    EXPECT_STREQ(guid(m.get(), 1), "aaaa");
    EXPECT_EQ(m->pad_device_id[0], 22);
    EXPECT_EQ(m->pad_device_id[1], 21);
    EXPECT_EQ(m->settings.source[2], 0) << "players without a gamepad source are left alone";
}

// A pad counts as taken by its GUID, not its instance id. Once player 1 holds cccc, pad 6 is no
// longer free either, so player 2 falls back to the first pad in the list and both end up on
// instance 5.
TEST_F(LauncherPadsTest, TwoPadsOfTheSameModelShareTheFirst)
{
    auto m = load({1, 2});
    sync(m.get(), {pad(5, "Twin", "cccc"), pad(6, "Twin", "cccc")});
    EXPECT_STREQ(guid(m.get(), 2), "cccc");
    EXPECT_EQ(m->pad_device_id[0], 5);
    EXPECT_EQ(m->pad_device_id[1], 5);
}

// Player 1 passes over the first pad because its GUID is empty, and takes dddd. Nothing free is
// left for player 2, whose fallback is simply the first list entry, GUID or not.
TEST_F(LauncherPadsTest, PadsWithoutGuidAreNotFreeButServeWhenNothingElse)
{
    auto m = load({1, 2});
    sync(m.get(), {pad(1, "Odd", ""), pad(2, "Good", "dddd")});
    EXPECT_STREQ(guid(m.get(), 1), "dddd");
    EXPECT_EQ(m->pad_device_id[1], 1) << "every pad with a GUID is taken: the first pad";
    EXPECT_STREQ(m->pad_name[1], "Odd");
}

TEST_F(LauncherPadsTest, UnpluggedPadKeepsItsGuid)
{
    // The stored name differs from the reported one on purpose: the connected pad shows
    // "Reported", and unplugging it brings "Saved Name" back, so assignment did not replace the
    // stored name.
    put("input.ini", "[gamepads]\neeee = Saved Name\n[mapping]\nls_up = lefty-\n");
    auto m = load({1, 2});
    sync(m.get(), {pad(3, "Reported", "eeee"), pad(4, "Other", "ffff")});
    EXPECT_STREQ(m->pad_name[0], "Reported");
    sync(m.get(), {});
    EXPECT_STREQ(guid(m.get(), 1), "eeee");
    EXPECT_EQ(m->pad_device_id[0], 0);
    EXPECT_STREQ(m->pad_name[0], "Saved Name") << "an unplugged pad shows its profile's name";
    EXPECT_STREQ(m->pad_name[1], "Other") << "a usable name stays when the profile has none";
    // "Gamepad" counts as no usable name. With the ffff profile deleted as well, nothing can
    // supply one, and the name is built from the GUID.
    std::snprintf(m->pad_name[1], sizeof m->pad_name[1], "Gamepad");
    rui_psx_pad_binds_delete(ini().c_str(), "ffff");
    sync(m.get(), {});
    EXPECT_STREQ(m->pad_name[1], "Controller ffff");
}

TEST_F(LauncherPadsTest, WithoutPadsAFreeRememberedProfileIsTaken)
{
    put("input.ini", "[gamepads]\n1111 = First\n2222 = Second\n[mapping]\nls_up = lefty-\n");
    auto m = load({1});
    // This call takes the index from 0, so 1 is player 2, who now holds 1111. Player 1 must
    // therefore skip the first remembered profile and take 2222, with device id 0 since no pad is
    // connected.
    launcher_model_set_source(m.get(), 1, 2, 0, "First", "1111");
    sync(m.get(), {});
    EXPECT_STREQ(guid(m.get(), 1), "2222");
    EXPECT_STREQ(m->pad_name[0], "Second");
    EXPECT_EQ(m->pad_device_id[0], 0);
}

TEST_F(LauncherPadsTest, RenamedPadIsRememberedOnceAndSteadyPadsWriteNothing)
{
    auto m = load({1, 2, 3});
    const std::vector<LauncherPadInfo> pads = {pad(1, "Pad One", "a1"), pad(2, "Pad Two", "a2"),
                                               pad(3, "Gamepad", "a3")};
    // Taken before the first sync, so the comparison after 51 syncs covers the first assignment as
    // well as the repeats.
    const std::string id = file_id("input.ini");
    sync(m.get(), pads);
    EXPECT_STREQ(m->pad_name[1], "Pad Two");
    for (int i = 0; i < 50; i++)
        sync(m.get(), pads);
    EXPECT_EQ(file_id("input.ini"), id);
    // Only the second pad's name changes. The sync that notices it updates both model and file, so
    // the next one finds no difference and leaves the file alone.
    std::vector<LauncherPadInfo> renamed = pads;
    std::snprintf(renamed[1].name, sizeof renamed[1].name, "Pad Two v2");
    sync(m.get(), renamed);
    const std::string once = file_id("input.ini");
    EXPECT_NE(once, id);
    EXPECT_STREQ(m->pad_name[1], "Pad Two v2");
    EXPECT_NE(get("input.ini").find("a2 = Pad Two v2\n"), std::string::npos);
    sync(m.get(), renamed);
    EXPECT_EQ(file_id("input.ini"), once);
    // A custom name wins over what the pad reports, without writes.
    launcher_binds_rename_psx_gamepad(m.get(), 1, "Mine");
    // Renaming may write the file itself, so the id is read afterwards. The pad still reports "Pad
    // One", which must neither replace "Mine" nor cause a write.
    const std::string custom = file_id("input.ini");
    sync(m.get(), renamed);
    EXPECT_STREQ(m->pad_name[0], "Mine");
    EXPECT_EQ(file_id("input.ini"), custom);
}

// Player 3 still has the gamepad source when the multitap goes off. Were that player still served,
// the shared-pad fallback would hand over a1, so the empty GUID shows that hidden players are
// skipped.
TEST_F(LauncherPadsTest, HiddenPlayersAreNotAssigned)
{
    auto m = load({1, 3});
    m->settings.multitap = 0;
    sync(m.get(), {pad(1, "Pad", "a1")});
    EXPECT_STREQ(guid(m.get(), 1), "a1");
    EXPECT_STREQ(guid(m.get(), 3), "");
}

TEST_F(LauncherPadsTest, DeletingAProfileSetsEveryHolderToKeyboard)
{
    auto m = load({1, 2, 4});
    // One pad for three players makes them all share 5555. Deletion is then asked for player 2
    // only, but works by GUID and so reaches players 1 and 4.
    sync(m.get(), {pad(9, "Same", "5555")});
    ASSERT_STREQ(guid(m.get(), 4), "5555");
    launcher_binds_delete_psx_gamepad(m.get(), 2);
    for (int p : {1, 2, 4}) {
        EXPECT_EQ(m->settings.source[p - 1], 1) << p;
        EXPECT_STREQ(guid(m.get(), p), "") << p;
        EXPECT_EQ(m->pad_device_id[p - 1], 0) << p;
    }
    EXPECT_EQ(get("input.ini").find("5555"), std::string::npos);
    EXPECT_EQ(launcher_binds_psx_known_count(), 0);
}

TEST_F(LauncherPadsTest, PreparationWithoutPadsSavesNothing)
{
    auto m = load({3});
    const std::string before = get("input.ini"), id = file_id("input.ini");
    launcher_binds_prepare_psx_launch(m.get(), nullptr, 0);
    EXPECT_STREQ(guid(m.get(), 3), "");
    EXPECT_EQ(file_id("input.ini"), id);
    EXPECT_EQ(get("input.ini"), before);
}

TEST_F(LauncherPadsTest, PreparationAssignsAndSavesEveryGamepadPlayer)
{
    auto m = load({1, 2, 5});
    // Deadzones are percentages capped at 100 when saved: 150 is written as 100, while 25 goes
    // through unchanged.
    m->settings.deadzone[0] = 150;
    m->settings.deadzone[1] = 25;
    // Index 4 is player 5, whose pad is not connected. The placeholder name "Gamepad" is not saved
    // for it; "Controller 7777" is.
    launcher_model_set_source(m.get(), 4, 2, 0, "Gamepad", "7777");
    const std::vector<LauncherPadInfo> pads = {pad(1, "Pad A", "a1"), pad(2, "Gamepad", "a2")};
    launcher_binds_prepare_psx_launch(m.get(), pads.data(), 2);
    EXPECT_STREQ(guid(m.get(), 1), "a1");
    EXPECT_STREQ(guid(m.get(), 2), "a2");
    const std::string text = get("input.ini");
    EXPECT_NE(text.find("[gamepads]\na1 = Pad A\na2 = Gamepad\n7777 = Controller 7777\n\n"),
              std::string::npos)
        << "the pad's reported name is taken even when it is \"Gamepad\"\n"
        << text;
    EXPECT_NE(text.find("[mapping.a1]\ndeadzone  = 100\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[mapping.a2]\ndeadzone  = 25\n"), std::string::npos) << text;
    // Closed without play, nothing runs; a second preparation keeps the choices.
    const std::string id = file_id("input.ini");
    // Unlike a preparation where no player holds a GUID, this one has profiles to save, so the
    // file is written again even with no pads.
    launcher_binds_prepare_psx_launch(m.get(), nullptr, 0);
    EXPECT_NE(file_id("input.ini"), id);
    EXPECT_STREQ(guid(m.get(), 2), "a2");
}

TEST_F(LauncherPadsTest, ProfileOperations)
{
    put("input.ini", "[gamepads]\nabcd = Stored\n[mapping]\nls_up = lefty-\n[mapping.abcd]\ndeadzone = 35\n"
                     "name_custom = 1\ncross = x\n");
    auto m = load({8});
    // Indexes 7 and 0 are players 8 and 1, both on the same stored profile. The launcher_binds
    // calls below count players from 1 instead.
    launcher_model_set_source(m.get(), 7, 2, 0, "Gamepad", "abcd");
    launcher_model_set_source(m.get(), 0, 2, 0, "Gamepad", "abcd");
    // Player numbers outside the range are clamped: 12 becomes player 8 and fills index 7, and -3
    // further down becomes player 1 and fills index 0.
    launcher_binds_apply_psx_pad_profile(m.get(), 12);
    EXPECT_STREQ(m->pad_name[7], "Stored");
    EXPECT_EQ(m->settings.deadzone[7], 35);
    EXPECT_STREQ(m->pad_names[7][6], "x");
    launcher_binds_apply_psx_pad_profile(m.get(), -3);
    EXPECT_EQ(m->settings.deadzone[0], 35);
    EXPECT_EQ(launcher_binds_psx_name_is_custom("abcd"), 1);
    EXPECT_EQ(launcher_binds_psx_name_is_custom(""), 0);
    EXPECT_EQ(launcher_binds_psx_name_is_custom(nullptr), 0);
    // Saving goes from model to profile: the stored deadzone of 35 becomes 60, while name_custom
    // survives.
    m->settings.deadzone[0] = 60;
    launcher_binds_save_psx_gamepad(m.get(), 1);
    EXPECT_EQ(rui_psx_pad_binds_deadzone(ini().c_str(), "abcd"), 60);
    EXPECT_EQ(launcher_binds_psx_name_is_custom("abcd"), 1) << "saving keeps the custom flag";
    char g[40], n[64];
    ASSERT_EQ(launcher_binds_psx_known_at(0, g, sizeof g, n, sizeof n), 1);
    EXPECT_STREQ(n, "Stored");
    launcher_binds_rename_psx_gamepad(m.get(), 1, "");
    EXPECT_STREQ(m->pad_name[0], "Stored");
    // Player 1's name came from hydration at load: the pad had no usable name.
    auto fresh = make_model("psx", 2);
    fresh->settings.source[0] = 2;
    std::snprintf(fresh->settings.gamepad_guid[0], 40, "abcd");
    launcher_binds_load(fresh.get(), config.c_str(), bindings.c_str());
    EXPECT_STREQ(fresh->pad_name[0], "Stored");
}
