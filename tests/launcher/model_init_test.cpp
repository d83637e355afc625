// Building the launcher model: normalising the settings block and the game
// information for the PlayStation and the other consoles' profiles, the
// disc roster at start, views, defaults and writing the block back.
#include <gtest/gtest.h>

#include "launcher_test_util.h"
#include "case_names.h"

namespace {

using kvlaunch::make_model;
using kvlaunch::psx_info;
using kvlaunch::zero_settings;

// Null for both the settings and the game information is accepted; the model then falls back on
// the SNES profile, two players and no disc.
TEST(LauncherModelInit, WithoutGameInfoOrSettings)
{
    auto m = make_model();
    launcher_model_init(m.get(), nullptr, nullptr, nullptr);
    EXPECT_STREQ(m->title, "Unknown Game");
    EXPECT_STREQ(m->region, "");
    EXPECT_STREQ(m->media_word, "ROM");
    EXPECT_EQ(m->profile, &kSystemProfileSnes);
    EXPECT_EQ(m->max_players, 2);
    EXPECT_EQ(launcher_model_disc_count(m.get()), 0);
    EXPECT_EQ(m->disc_selected, -1);
    EXPECT_EQ(m->settings.rewind_depth, 50);
    EXPECT_EQ(m->settings.rewind_interval, 15);
    EXPECT_EQ(m->settings.memcard_enabled[0], 1);
    EXPECT_EQ(m->settings.memcard_enabled[1], 1);
    EXPECT_STREQ(m->rom_size_text, "--");
    EXPECT_STREQ(m->rom_name, "(none)");
    EXPECT_EQ(launcher_model_can_restore_defaults(m.get()), 0);
    EXPECT_STREQ(m->key_names[0][0], "Up");
    EXPECT_STREQ(m->key_names[0][11], "RShift");
    EXPECT_STREQ(m->pad_names[0][3], "(unbound)");
}

TEST(LauncherModelInit, PlayStationNormalisesTheBlock)
{
    DudedoLauncherCGameInfo gi = psx_info();
    gi.max_players = 12; // clamps to 8, the PS1 limit
    DudedoLauncherCSettings s = zero_settings();
    // Out-of-range values whose results are checked further down: width 1000 becomes 960,
    // supersampling 9 becomes 4, screen kind 7 becomes 3, and FMV filter 0 becomes 4.
    s.window_width = 1000;
    s.supersampling = 9;
    s.screen_kind = 7;
    s.fmv_filter = 0;
    s.renderer = 5;
    s.vsync = 0;
    s.frame_interpolation_fps = 100;
    // Interval and depth are judged separately: 30 is kept as it stands, while 75 falls back to
    // 50, the same depth that a missing block gives.
    s.rewind_interval = 30;
    s.rewind_depth = 75;
    s.deadzone[0] = 47;
    s.deadzone[1] = 90;
    s.source[0] = 1;   // keyboard: digital
    s.pad_mode[1] = 0; // 0 becomes analog
    // Patch, netplay and adaptive view are all requested here and all dropped by the init. The
    // patch path has to be emptied along with its switch, so that a later write-back carries no
    // leftover file name.
    s.rom_patch_enabled = 1;
    std::snprintf(s.rom_patch_path, sizeof s.rom_patch_path, "%s", "x.ips");
    s.netplay.enabled = 1;
    s.adaptive_view = 1;
    auto m = make_model();
    launcher_model_init(m.get(), &s, &gi, nullptr);
    const DudedoLauncherCSettings& b = m->settings;
    EXPECT_EQ(m->profile, &kSystemProfilePsx);
    EXPECT_EQ(m->max_players, 8);
    EXPECT_STREQ(m->media_word, "Disc");
    EXPECT_EQ(b.window_width, 960);
    EXPECT_EQ(b.supersampling, 4);
    EXPECT_EQ(b.screen_kind, 3);
    EXPECT_EQ(b.fmv_filter, 4);
    EXPECT_EQ(b.renderer, 1); // the first label naming OpenGL
    EXPECT_EQ(b.vsync, 1);
    EXPECT_EQ(b.frame_interpolation_fps, 100); // not offered: untouched
    EXPECT_EQ(b.rewind_interval, 30);
    EXPECT_EQ(b.rewind_depth, 50);
    EXPECT_EQ(b.deadzone[0], 45);
    EXPECT_EQ(b.deadzone[1], 45);
    EXPECT_EQ(b.pad_mode[0], 2);
    EXPECT_EQ(b.pad_mode[1], 1);
    EXPECT_EQ(b.rom_patch_enabled, 0);
    EXPECT_STREQ(b.rom_patch_path, "");
    EXPECT_EQ(b.netplay.enabled, 0);
    EXPECT_EQ(b.adaptive_view, 0);
    EXPECT_EQ(b.fast_forward_speed, 2);
    EXPECT_STREQ(m->host_port, "7777");
    EXPECT_STREQ(m->detected_ip, "Detecting...");
    EXPECT_EQ(m->input_delay, 2);
    EXPECT_EQ(m->input_prediction, 6);
    EXPECT_EQ(m->host_max_players, 8);
    EXPECT_EQ(m->lobby_selected, -1);
    EXPECT_EQ(m->disc_check.verdict, 0);
    EXPECT_EQ(m->exit_action, LAUNCHER_EXIT_RUNNING);

    // Commit returns the pointer it was given, null included. The comparison is bytewise over the
    // whole struct, so a field that the commit leaves out shows up here as soon as it holds a
    // nonzero value.
    DudedoLauncherCSettings out = zero_settings();
    EXPECT_EQ(launcher_model_commit(m.get(), &out), &out);
    EXPECT_EQ(std::memcmp(&out, &m->settings, sizeof out), 0);
    EXPECT_EQ(launcher_model_commit(m.get(), nullptr), nullptr);
}

// When the game does not let the player pick pad modes, the game's default wins over whatever the
// block holds. Here 7 is first cut to 2 and then given to every player slot; in the test above a
// stored 0 became 1 instead.
TEST(LauncherModelInit, PadModesLockedTakeTheDefault)
{
    DudedoLauncherCGameInfo gi = psx_info();
    gi.pad_modes_selectable = 0;
    gi.default_pad_mode = 7; // clamps to 2
    DudedoLauncherCSettings s = zero_settings();
    s.source[0] = 2;
    auto m = make_model();
    launcher_model_init(m.get(), &s, &gi, nullptr);
    EXPECT_EQ(m->default_pad_mode, 2);
    for (int p = 0; p < LAUNCHER_PLAYERS; ++p)
        EXPECT_EQ(m->settings.pad_mode[p], 2);
}

// A card slot the player switched off stays off when the launcher opens
// again; only a slot the block names no card for is switched on, and PLAY
// writes back what the page shows.
TEST(LauncherModelInit, CardSlotSwitchesAreThePlayers)
{
    // Input and result differ only in the third row: an empty path with the switch at 0 comes out
    // as 1. The first row has the same 0 but names a file, so the path decides whether that 0
    // counts as the player's choice.
    const struct {
        const char* name;
        const char* path; // the card file the block names for slot 2
        int32_t enabled;
        int32_t shown;
    } rows[] = {
        {"switched off", "/saves/card2.mcd", 0, 0},
        {"switched on", "/saves/card2.mcd", 1, 1},
        {"no card named", "", 0, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DudedoLauncherCGameInfo gi = psx_info();
        DudedoLauncherCSettings s = zero_settings();
        std::snprintf(s.memcard_path[0], sizeof s.memcard_path[0], "%s", "/saves/card1.mcd");
        s.memcard_enabled[0] = 1;
        std::snprintf(s.memcard_path[1], sizeof s.memcard_path[1], "%s", row.path);
        s.memcard_enabled[1] = row.enabled;
        auto m = make_model();
        launcher_model_init(m.get(), &s, &gi, nullptr);
        EXPECT_EQ(m->settings.memcard_enabled[0], 1);
        EXPECT_EQ(m->settings.memcard_enabled[1], row.shown);
        // Writing into a new block proves that the value travels through the commit: for the
        // unnamed card the caller gets 1, though it passed in 0.
        DudedoLauncherCSettings out = zero_settings();
        launcher_model_commit(m.get(), &out);
        EXPECT_EQ(out.memcard_enabled[1], row.shown);
    }
}

struct ProfileCase {
    const char* console;
    const LauncherSystemProfile* profile;
    int32_t players;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ProfileCase; without it a failing case would be printed as raw bytes.
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.console << " " << c.players << " players"; }

class LauncherModelProfile : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(LauncherModelProfile, ChosenByConsoleName)
{
    DudedoLauncherCGameInfo gi;
    std::memset(&gi, 0, sizeof gi);
    gi.console_name = GetParam().console;
    gi.max_players = 8;
    auto m = make_model();
    launcher_model_init(m.get(), nullptr, &gi, nullptr);
    EXPECT_EQ(m->profile, GetParam().profile);
    EXPECT_EQ(m->max_players, GetParam().players);
}

// Matching ignores case and compares the whole name. GAME BOY ADVANCE and GAME BOY COLOR therefore
// do not end up with the profile for GAME BOY, although they begin with it, and an unknown or
// empty name falls back to SNES. The player limit follows the profile: of the 8 requested, N64
// keeps 4 and GBA keeps 1.
INSTANTIATE_TEST_SUITE_P(
    Names, LauncherModelProfile,
    ::testing::Values(ProfileCase{"PlayStation", &kSystemProfilePsx, 8},
                      ProfileCase{"SUPER NINTENDO", &kSystemProfileSnes, 2},
                      ProfileCase{"Nintendo 64", &kSystemProfileN64, 4},
                      ProfileCase{"GENESIS", &kSystemProfileGenesis, 2},
                      ProfileCase{"Sega Genesis", &kSystemProfileGenesis, 2},
                      ProfileCase{"nintendo", &kSystemProfileNes, 2},
                      ProfileCase{"GAME BOY ADVANCE", &kSystemProfileGba, 1},
                      ProfileCase{"game boy color", &kSystemProfileGbc, 1},
                      ProfileCase{"GAME BOY", &kSystemProfileGb, 1},
                      ProfileCase{"NINTENDO DS", &kSystemProfileNds, 1},
                      ProfileCase{"MASTER SYSTEM", &kSystemProfile_smsgg, 2},
                      ProfileCase{"VIRTUAL BOY", &kSystemProfile_vb, 2},
                      ProfileCase{"PLAYSTATION 2", &kSystemProfileSnes, 2}, // whole names only
                      ProfileCase{"", &kSystemProfileSnes, 2}), kvtest::CaseName());

TEST(LauncherModelInit, UnnamedConsoleWithPlayStationOffersIsThePlayStation)
{
    DudedoLauncherCGameInfo gi;
    std::memset(&gi, 0, sizeof gi);
    // The memset leaves the console name null. A BIOS choice is then enough to select the
    // PlayStation, whereas the empty name in the table above, with no such offer, gives SNES.
    gi.bios_selectable = 1;
    gi.max_players = 4;
    auto m = make_model();
    launcher_model_init(m.get(), nullptr, &gi, nullptr);
    EXPECT_EQ(m->profile, &kSystemProfilePsx);
    EXPECT_EQ(m->max_players, 4);
}

TEST(LauncherModelInit, GenesisTableAndWidescreenCells)
{
    DudedoLauncherCGameInfo gi;
    std::memset(&gi, 0, sizeof gi);
    gi.console_name = "SEGA GENESIS";
    gi.pad_modes = gi.pad_modes_selectable = 1;
    DudedoLauncherCSettings s = zero_settings();
    s.pad_mode[0] = 5; // not in the table: its first id
    s.pad_mode[1] = 1;
    s.ws_cells = 0;
    auto m = make_model();
    launcher_model_init(m.get(), &s, &gi, nullptr);
    EXPECT_EQ(m->settings.pad_mode[0], 0);
    EXPECT_EQ(m->settings.pad_mode[1], 1);
    EXPECT_EQ(m->settings.ws_cells, 8);
}

TEST(LauncherModelInit, RosterAndSelectedDisc)
{
    // An entry counts by having a path; nothing needs to exist on disk there. The fourth one is
    // empty so that it acts as the end of the list.
    const SetupDiscEntry discs[4] = {{1, nullptr, "/nowhere/a.cue"},
                                     {2, nullptr, "/nowhere/b.cue"},
                                     {3, nullptr, "/nowhere/c.cue"},
                                     {4, nullptr, ""}};
    // disc_number counts from 1 and the selected index from 0. With three discs, number 0 selects
    // index 0 and number 9 the last index, 2; with four entries the empty one drops out, leaving a
    // count of 3, and number 2 gives index 1. An empty roster selects -1.
    struct Case {
        int32_t disc_count;
        int32_t disc_number;
        int32_t count;
        int32_t selected;
    } cases[] = {{3, 0, 3, 0}, {3, 9, 3, 2}, {4, 2, 3, 1}, {1, 1, 1, 0}, {0, 1, 0, -1}};
    for (const Case& c : cases) {
        DudedoLauncherCGameInfo gi = psx_info();
        gi.discs = discs;
        gi.disc_count = c.disc_count;
        DudedoLauncherCSettings s = zero_settings();
        s.disc_number = c.disc_number;
        auto m = make_model();
        launcher_model_init(m.get(), &s, &gi, nullptr);
        EXPECT_EQ(launcher_model_disc_count(m.get()), c.count) << c.disc_count << " " << c.disc_number;
        EXPECT_EQ(launcher_model_disc_selected(m.get()), c.selected) << c.disc_count << " " << c.disc_number;
    }
    // A roster whose second path is empty stops there.
    const SetupDiscEntry gap[3] = {{1, nullptr, "/a.cue"}, {2, nullptr, ""}, {3, nullptr, "/c.cue"}};
    DudedoLauncherCGameInfo gi = psx_info();
    gi.discs = gap;
    gi.disc_count = 3;
    auto m = make_model();
    launcher_model_init(m.get(), nullptr, &gi, nullptr);
    EXPECT_EQ(launcher_model_disc_count(m.get()), 1);
}

TEST(LauncherModelInit, ViewsAndDefaults)
{
    DudedoLauncherCGameInfo gi = psx_info();
    DudedoLauncherCSettings defaults = zero_settings();
    defaults.volume = 80;
    defaults.rewind_interval = 2; // normalised after the copy
    defaults.rewind_depth = 200;
    gi.defaults = &defaults;
    DudedoLauncherCSettings s = zero_settings();
    s.volume = 10;
    auto m = make_model();
    launcher_model_init(m.get(), &s, &gi, nullptr);
    EXPECT_EQ(launcher_model_can_restore_defaults(m.get()), 1);
    // Asking only raises the confirmation flag; the copy happens in
    // launcher_model_restore_defaults, which also lowers the flag. Normalising runs on the copied
    // values, so interval 2 becomes 15 while depth 200 is accepted.
    launcher_model_request_restore_defaults(m.get());
    EXPECT_EQ(m->restore_confirm_open, 1);
    launcher_model_restore_defaults(m.get());
    EXPECT_EQ(m->restore_confirm_open, 0);
    EXPECT_EQ(m->settings.volume, 80);
    EXPECT_EQ(m->settings.rewind_interval, 15);
    EXPECT_EQ(m->settings.rewind_depth, 200);

    // Views run from 0 to 6; 7 is ignored and the current view stays.
    launcher_model_set_view(m.get(), 7);
    EXPECT_EQ(m->view, 0u);
    launcher_model_set_view(m.get(), 3);
    // Set by hand after entering view 3: choosing the same view again keeps the flag, leaving for
    // another view drops it.
    m->auto_connect = 1;
    launcher_model_set_view(m.get(), 3);
    EXPECT_EQ(m->auto_connect, 1);
    launcher_model_set_view(m.get(), 0);
    EXPECT_EQ(m->auto_connect, 0);
    launcher_model_open_config(m.get(), 11);
    EXPECT_EQ(m->view, (uint32_t)LAUNCHER_VIEW_CONTROLLER);
    EXPECT_EQ(m->selected_player, 7);
    EXPECT_STREQ(launcher_view_name(6), "Credits");
    EXPECT_STREQ(launcher_view_name(7), "?");
    EXPECT_STREQ(launcher_view_name(-1), "?");

    // Without defaults nothing changes, the confirmation flag included.
    auto n = make_model();
    launcher_model_init(n.get(), &s, nullptr, nullptr);
    // Raised by hand so that the check can tell an early return from a restore that ran and closed
    // the confirmation.
    n->restore_confirm_open = 1;
    launcher_model_restore_defaults(n.get());
    EXPECT_EQ(n->restore_confirm_open, 1);
    EXPECT_EQ(n->settings.volume, 10);
    launcher_model_restore_defaults(nullptr);
    EXPECT_EQ(launcher_model_can_restore_defaults(nullptr), 0);
}

} // namespace
