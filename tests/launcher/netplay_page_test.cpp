// The netplay lobby page and its shared operations, driven through the fake
// netplay table in headless ImGui frames.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "netplay_test_util.h"
#include "case_names.h"

using kvnet::has;

namespace {

// Reads in binary so that line endings are compared as they are on disk. A file that cannot be
// opened gives an empty string.
std::string read_file(const char* path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// mkdir makes one level at a time, so the parent comes first; its result is ignored because an
// existing folder is just as good. The temporary stream closes at the end of its statement, so the
// file is complete when this returns.
void write_prefs(const std::string& text)
{
    mkdir("saves", 0755);
    mkdir("saves/netplay", 0755);
    std::ofstream(NP_PREFS_PATH, std::ios::binary) << text;
}

} // namespace

class NetplayPage : public kvnet::Bed {};

TEST_F(NetplayPage, WithoutATableNothingIsDrawnOrCalled)
{
    // The fixture's model was built with the table, so dropping it takes a new model. The dialog
    // flag and the netplay view are then forced on to give the draw functions a reason to draw.
    info.netplay = nullptr;
    m = kvlaunch::make_model();
    launcher_model_init(m.get(), &settings, &info, nullptr);
    EXPECT_FALSE(m->netplay_available);
    m->host_dialog_open = 1;
    m->view = LAUNCHER_VIEW_NETPLAY;
    std::string t = gui.frame([&] {
        draw_netplay(m.get(), &th);
        draw_netplay_shell_dialogs(m.get(), &th);
        draw_netplay_room_modal(m.get(), &th);
        draw_netplay_footer_actions(m.get(), &th, 0, 800, 0);
    });
    EXPECT_EQ(t.find_first_not_of("\n"), std::string::npos) << t;
    m->view = LAUNCHER_VIEW_DASHBOARD;
    t = gui.frame([&] { draw_netplay_footer_actions(m.get(), &th, 0, 800, 0); });
    EXPECT_EQ(t.find_first_not_of("\n"), std::string::npos) << t;
    EXPECT_TRUE(np.calls.empty() || np.calls == std::vector<std::string>{"lobby_url"});
}

struct PrefsCase {
    const char* name;
    const char* text; // null: no file
    const char* url, *ip, *port;
    bool set_url;
};

void PrintTo(const PrefsCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

// Bed already derives from the GoogleTest fixture, so the parameter comes in through the interface
// class; TestWithParam would bring a second fixture base.
class NetplayPrefs : public kvnet::Bed, public ::testing::WithParamInterface<PrefsCase> {};

TEST_P(NetplayPrefs, FileIsReadOnceOnTheFirstFrame)
{
    const PrefsCase& c = GetParam();
    np.table.local_address_get = nullptr;
    np.local_ip = "10.0.0.5";
    m->lobby_url[0] = '\0';
    if (c.text)
        write_prefs(c.text);
    np.calls.clear();
    page();
    EXPECT_STREQ(m->lobby_url, c.url);
    EXPECT_STREQ(m->preferred_ip, c.ip);
    EXPECT_STREQ(m->host_port, c.port);
    EXPECT_EQ(np.called("set_lobby_url"), c.set_url);
    // Once per process: a changed file is not read again.
    write_prefs("preferred_port=1234\n");
    page();
    EXPECT_STREQ(m->host_port, c.port);
}

// In the first case the carriage return has to be cut, or it would end up in the address and port.
// Keys are case-sensitive: Lobby_url and preferred_Port are passed over, as is a line without an
// equals sign, and the port stays 7777. The provider is given an address only when the file holds
// one.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetplayPrefs,
    ::testing::Values(
        PrefsCase{"crlf", "lobby_url=ws://a:8765\r\npreferred_ip=10.0.0.5\r\npreferred_port=7790\r\n",
                  "ws://a:8765", "10.0.0.5", "7790", true},
        // An empty value leaves the address alone; the one found wins.
        PrefsCase{"empty", "preferred_ip=\npreferred_port=7001\n", "", "10.0.0.5", "7001", false},
        PrefsCase{"capital", "Lobby_url=ws://b\npreferred_Port=9\nno equals sign\n", "", "10.0.0.5", "7777", false},
        PrefsCase{"none", nullptr, "", "10.0.0.5", "7777", false}),
    [](const ::testing::TestParamInfo<PrefsCase>& i) { return std::string(i.param.name); });

TEST_F(NetplayPage, PreferencesAreWrittenWholeWithoutPasswords)
{
    std::snprintf(m->lobby_url, sizeof m->lobby_url, "ws://x:8765");
    std::snprintf(m->detected_ip, sizeof m->detected_ip, "10.1.1.1");
    m->preferred_ip[0] = '\0';
    std::snprintf(m->host_port, sizeof m->host_port, "7800");
    std::snprintf(m->room_password, sizeof m->room_password, "hunter2");
    std::snprintf(m->join_password, sizeof m->join_password, "swordfish");
    ASSERT_EQ(np_prefs_write(m.get()), 1);
    EXPECT_EQ(read_file(NP_PREFS_PATH), "lobby_url=ws://x:8765\npreferred_ip=10.1.1.1\npreferred_port=7800\n");
    // Replaced through a temporary file: nothing else is left in the folder.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator("saves/netplay")) {
        (void)e;
        entries++;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(NetplayPage, AnEmptyNameOpensTheNameGateAndCancellingLeavesThePage)
{
    // No player name: the page itself opens the name dialog and raises name_gate with it. Cancel
    // then goes back to the dashboard, since the name is still missing.
    make(2, "");
    m->view = LAUNCHER_VIEW_NETPLAY;
    page();
    EXPECT_TRUE(m->name_dialog_open);
    EXPECT_TRUE(m->name_gate);
    std::string t = shell();
    t = shell();
    EXPECT_TRUE(has(t, "Choose the name other players see."));
    ASSERT_TRUE(click("Cancel", [&] { return shell(); }));
    EXPECT_EQ(m->view, (uint32_t)LAUNCHER_VIEW_DASHBOARD);
    EXPECT_FALSE(m->name_dialog_open);
    EXPECT_FALSE(m->name_gate);
}

// A new name retitles the lobby only while it carries the default title.
TEST_F(NetplayPage, PlayerNameRetitlesOnlyTheDefaultLobbyTitle)
{
    // The old name is Ada, so Ada's Lobby counts as the default title and follows the change to
    // Bo; an empty title is filled in the same way. A title the player wrote is left alone.
    const struct {
        const char* title;
        const char* want;
    } cases[] = {{"Ada's Lobby", "Bo's Lobby"}, {"", "Bo's Lobby"}, {"Friday games", "Friday games"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        make(2, "Ada");
        np_copy_text(m->lobby_title, sizeof m->lobby_title, c.title);
        np_copy_text(m->lobby_player_name, sizeof m->lobby_player_name, "Bo");
        m->name_dialog_open = 1;
        shell();
        shell();
        ASSERT_TRUE(click("Save", [&] { return shell(); }));
        EXPECT_STREQ(m->settings.player_name, "Bo");
        EXPECT_STREQ(m->lobby_title, c.want);
        EXPECT_EQ(np.last("set_player_name"), "set_player_name Bo");
        EXPECT_FALSE(m->name_dialog_open);
    }
}

TEST_F(NetplayPage, ConnectingTurnsIntoUnreachableWhenTheProviderStops)
{
    // The provider reports that it is already connecting, so entering the page asks for the list
    // and sends the name but starts no second connection.
    np.connecting = 1;
    std::string t = page();
    EXPECT_EQ(np.count("connect"), 0) << "already connecting";
    EXPECT_EQ(np.count("request_lobbies"), 1);
    EXPECT_EQ(np.count("set_player_name Ada"), 1);
    EXPECT_TRUE(m->lobby_list_requested);
    EXPECT_TRUE(has(t, "Connecting to lobby server\xE2\x80\xA6"));
    // Connecting has ended without connected being set, which the page takes as a failure. The
    // extra frame gives the changed status time to be drawn.
    np.connecting = 0;
    page();
    t = page();
    EXPECT_TRUE(has(t, "Could not reach lobby server."));
    EXPECT_EQ(np.count("request_lobbies"), 1) << "requested once per entry";

    // A refresh while disconnected connects; a connection clears the line.
    np_connect_and_list(m.get());
    EXPECT_EQ(np.count("connect"), 1);
    np.connected = 1;
    t = page();
    EXPECT_FALSE(has(t, "Connecting"));
    EXPECT_STREQ(m->netplay_status, "");
    np_connect_and_list(m.get());
    EXPECT_EQ(np.count("connect"), 1);
    EXPECT_EQ(np.count("request_lobbies"), 3);
}

TEST_F(NetplayPage, RowsShowTagsDashesAndTheEmptyRow)
{
    np.connected = 1;
    std::string t = page();
    EXPECT_TRUE(has(t, "No lobbies yet - host one."));
    // Numbers after the game are players, seats, lock, ping and lobby kind. The first row reads 2
    // / 4, 35 ms and both tags, kind before lock. The second has no game and a ping of -1, and a
    // dash is expected for a missing value.
    np.lobbies = {kvtest::fake_lobby("a", "Both", "Vale's Cairn", 2, 4, 1, 35, 1),
                  kvtest::fake_lobby("b", "Link", "", 1, 4, 0, -1, 1),
                  kvtest::fake_lobby("c", "Locked", "G", 1, 2, 1, 0, 0),
                  kvtest::fake_lobby("d", "", "G", 1, 2, 0, 12, 0)};
    t = page();
    EXPECT_FALSE(has(t, "No lobbies yet"));
    EXPECT_TRUE(has(t, "Both  [PSX-Link] [locked]"));
    EXPECT_TRUE(has(t, "Link  [PSX-Link]"));
    EXPECT_TRUE(has(t, "Locked  [locked]"));
    EXPECT_TRUE(has(t, "Unnamed lobby"));
    EXPECT_TRUE(has(t, "2 / 4"));
    EXPECT_TRUE(has(t, "35 ms"));
    EXPECT_TRUE(has(t, "\xE2\x80\x94"));
    // A name filling its field without a terminator is cut, never overrun.
    DudedoLauncherCNetplayLobby full = kvtest::fake_lobby("e", "", "", 1, 2, 0, 1, 0);
    // No byte is left for a terminator in either field. The row must stop at 63 letters, and the
    // percent signs must come out unchanged.
    std::memset(full.name, 'N', sizeof full.name);
    std::memset(full.game, '%', sizeof full.game);
    np.lobbies.push_back(full);
    t = page();
    EXPECT_TRUE(has(t, std::string(63, 'N').c_str()));
    EXPECT_FALSE(has(t, std::string(64, 'N').c_str()));
    EXPECT_TRUE(has(t, "%%%%%%%%")) << "drawn as text, not as a format";
}

TEST_F(NetplayPage, JoinNeedsAnAcceptableDiscButADoubleClickDoesNot)
{
    np.connected = 1;
    np.lobbies = {kvtest::fake_lobby("srv-1", "Open", "G", 1, 2, 0, 20, 0)};
    page();
    page();
    // "Join" is the header first, then the row's button.
    ASSERT_TRUE(click("Join", [&] { return page(); }, 1));
    // The click landed, yet nothing was joined: the button is blocked until disc_ok.
    EXPECT_EQ(np.count("join_lobby"), 0);
    disc_ok();
    page();
    ASSERT_TRUE(click("Join", [&] { return page(); }, 1));
    EXPECT_EQ(np.count("join_lobby srv-1"), 1);
    EXPECT_EQ(m->lobby_selected, 0);
    EXPECT_EQ(m->lan_lobby, 0);
    EXPECT_EQ(m->room_seat_count, 2);
    EXPECT_EQ(np.join_password, "");
    EXPECT_EQ(np.join_bind.compare(0, 8, "0.0.0.0:"), 0);

    // Without the disc a double click on the row still joins.
    m->disc_check.verdict = 3;
    np.calls.clear();
    float x, y;
    ASSERT_TRUE(kvnet::find_nth("Open", 0, &x, &y));
    // Two presses and releases at one spot. ImGui samples the mouse once per frame, so each state
    // needs a frame of its own, and two quick presses make a double click. The count of 1 shows
    // that the pair joins once, not twice.
    for (bool down : {true, false, true, false}) {
        mouse(x, y, down);
        page();
    }
    EXPECT_EQ(np.count("join_lobby srv-1"), 1);
}

TEST_F(NetplayPage, JoiningLockedLanAndFailingLobbies)
{
    np.lobbies = {kvtest::fake_lobby("srv", "Locked", "G", 1, 2, 1, 20, 0),
                  kvtest::fake_lobby("lan:192.168.1.4:7790", "Lan", "G", 1, 0, 0, 20, 0)};
    // Two ways to have no lobby: -1 means nothing was chosen, 7 points past the two entries, as
    // after a list that has become shorter. Each has its own text.
    m->lobby_selected = -1;
    np_join_selected(m.get());
    EXPECT_STREQ(m->netplay_status, "Select a lobby from the server list.");
    m->lobby_selected = 7;
    np_join_selected(m.get());
    EXPECT_STREQ(m->netplay_status, "Selected lobby is no longer available.");

    // A locked lobby asks for its password and joins from the dialog.
    m->lobby_selected = 0;
    // A leftover from an earlier attempt. Opening the dialog empties it, which is why the real
    // password below is put in only after the dialog is open.
    std::snprintf(m->join_password, sizeof m->join_password, "stale");
    np_join_selected(m.get());
    EXPECT_TRUE(m->join_password_open);
    EXPECT_STREQ(m->join_password, "");
    EXPECT_EQ(np.count("join_lobby"), 0);
    shell();
    shell();
    std::snprintf(m->join_password, sizeof m->join_password, "opensesame");
    std::string t = shell();
    EXPECT_FALSE(has(t, "opensesame")) << "a password box shows no text";
    // Result -2 means a refused password here. The dialog stays open for another try, and setting
    // the result to 0 lets the same dialog succeed.
    np.join_result = -2;
    ASSERT_TRUE(click("Join", [&] { return shell(); }, 1)); // after the title
    EXPECT_EQ(np.join_password, "opensesame");
    EXPECT_TRUE(m->join_password_open) << "a wrong password keeps the dialog open";
    EXPECT_STREQ(m->netplay_status, "Incorrect password.");
    t = shell();
    EXPECT_TRUE(has(t, "Incorrect password."));
    np.join_result = 0;
    ASSERT_TRUE(click("Join", [&] { return shell(); }, 1));
    EXPECT_FALSE(m->join_password_open);
    // All bytes are compared, not just the string: clearing only the first one would leave the
    // rest of the password in memory.
    EXPECT_EQ(std::string(m->join_password, sizeof m->join_password), std::string(sizeof m->join_password, '\0'));

    // A LAN id: the endpoint is the address after "lan:"; seats from the
    // game when the lobby gives none (clamped to 2..8).
    make(12, "Ada");
    m->lobby_selected = 1;
    np_join_selected(m.get());
    EXPECT_TRUE(m->lan_lobby);
    EXPECT_STREQ(m->lobby_endpoint, "192.168.1.4:7790");
    EXPECT_EQ(m->room_seat_count, 8);

    np.join_result = -3;
    np_join_selected(m.get());
    EXPECT_STREQ(m->netplay_status,
                 "No LAN/Direct IP lobby at that address. If the host is online, join from the server list.");
    // The same -2 that read as a wrong password above gets the general text for this lobby, which
    // has no lock.
    np.join_result = -2;
    np_join_selected(m.get());
    EXPECT_STREQ(m->netplay_status, "Could not join lobby.");
}

struct ErrorCase {
    const char* code;
    const char* text;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { kvtest::print_fields(c, os); }
class NetplayErrors : public kvnet::Bed, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(NetplayErrors, CodesBecomeTheirTexts)
{
    // The page takes the provider's code, turns it into a status text and clears it. The single
    // clear call keeps the same error from being reported again in the next frame.
    np.last_error = GetParam().code;
    const std::string t = page();
    EXPECT_STREQ(m->netplay_status, GetParam().text);
    EXPECT_TRUE(has(t, GetParam().text));
    EXPECT_EQ(np.count("clear_last_error"), 1);
}

// Texts are compared byte for byte, and the escaped bytes are a dash in UTF-8, so a new wording
// has to be made both here and in the page. An unknown code is appended to a general prefix and
// otherwise left unchanged.
INSTANTIATE_TEST_SUITE_P(
    Codes, NetplayErrors,
    ::testing::Values(
        ErrorCase{"need_players", "Need two players before starting."},
        ErrorCase{"missing_endpoints", "Peer connection info missing \xE2\x80\x94 have guests rejoin, then retry Play."},
        ErrorCase{"relay_unavailable",
                  "Lobby UDP SFU is unavailable. Fix INPUT_RELAY_* on the lobby server (online matches require it)."},
        ErrorCase{"host_slot_fixed", "Host stays in seat 1. Rearrange guests among the other seats."},
        ErrorCase{"not_host", "Only the host can start the match."},
        ErrorCase{"not_all_ready",
                  "Lobby server is outdated (ready gate). Retry Play, or redeploy ostrel-net-server main."},
        ErrorCase{"connect_timeout_ice",
                  "Online connection timed out. Allow the game through your firewall, then rejoin and retry."},
        ErrorCase{"connect_timeout_lan", "LAN connection timed out. Check the address, firewall, and that both "
                                         "players are still in the lobby."},
        ErrorCase{"peer_disconnected", "The other player stopped responding. Rejoin to retry."},
        ErrorCase{"transport_unavailable",
                  "Online transport could not start. This build must include ICE/NAT traversal."},
        ErrorCase{"netplay_start_failed", "Netplay could not start. Check the log and retry."},
        ErrorCase{"disc_mismatch",
                  "Disc dump does not match the host (TOC / tracks). Mount the same supported .cue dump."},
        ErrorCase{"version_mismatch", "Game version does not match the lobby."},
        ErrorCase{"game_mismatch", "This lobby is for a different game."},
        // Unknown codes are shown as text, never as a format.
        ErrorCase{"brand_new", "Lobby error: brand_new"}, ErrorCase{"%s%n%x", "Lobby error: %s%n%x"}), kvtest::CaseName());

TEST_F(NetplayPage, LongErrorCodesAreCutToTheStatusLine)
{
    np.last_error = std::string(500, 'E');
    page();
    EXPECT_EQ(std::strlen(m->netplay_status), sizeof m->netplay_status - 1);
}

TEST_F(NetplayPage, HostAddressesAreDeduplicatedAndFallBack)
{
    auto addr = [](const char* a, const char* l) {
        DudedoLauncherCNetplayLocalAddress r;
        std::memset(&r, 0, sizeof r);
        std::snprintf(r.address, sizeof r.address, "%s", a);
        std::snprintf(r.label, sizeof r.label, "%s", l);
        return r;
    };
    np.addresses = {addr("10.0.0.2", "eth0"), addr("10.0.0.2", "eth0 again"), addr("10.0.0.3", "wlan0")};
    std::snprintf(m->preferred_ip, sizeof m->preferred_ip, "10.0.0.3");
    np_refresh_host_ip(m.get());
    EXPECT_EQ(m->host_address_count, 2);
    EXPECT_STREQ(m->detected_ip, "10.0.0.3");

    // A preferred address that is gone: the first one.
    std::snprintf(m->preferred_ip, sizeof m->preferred_ip, "172.16.0.1");
    np_refresh_host_ip(m.get());
    EXPECT_STREQ(m->detected_ip, "10.0.0.2");
    EXPECT_STREQ(m->preferred_ip, "10.0.0.2");

    np.addresses.clear();
    np_refresh_host_ip(m.get());
    ASSERT_EQ(m->host_address_count, 1);
    EXPECT_STREQ(m->host_addresses[0].label, "Local network");
    EXPECT_STREQ(m->detected_ip, "192.168.1.20");

    // When that lookup fails as well, the field holds the word Unavailable, which the host dialog
    // refuses as an address.
    np.local_ip_ok = 0;
    np_refresh_host_ip(m.get());
    EXPECT_STREQ(m->detected_ip, "Unavailable");
    np.table.local_ip = nullptr;
    // The word from the step before is replaced first; otherwise the check would pass even if
    // nothing were written.
    std::snprintf(m->detected_ip, sizeof m->detected_ip, "x");
    np_refresh_host_ip(m.get());
    EXPECT_EQ(m->host_address_count, 0);
    EXPECT_STREQ(m->detected_ip, "Unavailable");
}

namespace {
// Mod provider for the launch test. The callbacks in the table are plain function pointers and
// cannot capture, so they reach this object through the user pointer. The text returned by the
// error callback stays valid as long as the error member is not changed.
struct FakeMods {
    DudedoLauncherCModProvider table{};
    int commit_ok = 1;
    std::string error = "mods broke";
    std::string committed;
};
} // namespace

TEST_F(NetplayPage, LaunchTakesTheConfigurationOnlyWhenEnabledAndCommitted)
{
    np.launch_config.enabled = 0;
    np.launch_config.delay = 5;
    np_try_launch(m.get());
    EXPECT_EQ(m->exit_action, LAUNCHER_EXIT_RUNNING);
    EXPECT_EQ(np.count("launch_taken"), 0);

    FakeMods mods;
    mods.table.user = &mods;
    mods.table.commit_netplay = [](void* u, const char* path) -> int32_t {
        static_cast<FakeMods*>(u)->committed = path;
        return static_cast<FakeMods*>(u)->commit_ok;
    };
    mods.table.error = [](void* u) { return static_cast<FakeMods*>(u)->error.c_str(); };
    m->mod_provider = &mods.table;
    std::snprintf(m->rom_path, sizeof m->rom_path, "/games/vale.cue");
    np.launch_config.enabled = 1;
    // The mods are committed before the launch is taken. A refusal puts the provider's text in
    // mod_error and in the status line and leaves the launcher running; the count of 1 at the end
    // shows that this failed attempt took nothing.
    mods.commit_ok = 0;
    np_try_launch(m.get());
    EXPECT_EQ(mods.committed, "/games/vale.cue");
    EXPECT_EQ(m->mod_error, "mods broke");
    EXPECT_STREQ(m->netplay_status, "Cannot start: mods broke");
    EXPECT_EQ(m->exit_action, LAUNCHER_EXIT_RUNNING);

    mods.commit_ok = 1;
    np.launch_ready = 1;
    page();
    EXPECT_EQ(m->settings.netplay.enabled, 1);
    EXPECT_EQ(m->settings.netplay.delay, 5);
    EXPECT_EQ(np.count("launch_taken"), 1);
    EXPECT_EQ(m->exit_action, LAUNCHER_EXIT_PLAY);
}

TEST_F(NetplayPage, FooterOffersNetplayAndTheLobbyActions)
{
    m->view = LAUNCHER_VIEW_DASHBOARD;
    const auto footer = [&] { return frame([&] { draw_netplay_footer_actions(m.get(), &th, 10, 800, 10); }); };
    footer();
    m->lobby_list_requested = 1;
    ASSERT_TRUE(click("NETPLAY", footer));
    EXPECT_EQ(m->view, (uint32_t)LAUNCHER_VIEW_NETPLAY);
    EXPECT_FALSE(m->lobby_list_requested);
    EXPECT_TRUE(has(m->netplay_status, "Connecting to lobby server"));
    std::string t = footer();
    EXPECT_TRUE(has(t, "Host Lobby") && has(t, "Network Settings") && has(t, "Refresh") && has(t, "Join Direct"));

    // Host Lobby: the disc first, then the name, then the dialog.
    ASSERT_TRUE(click("Host Lobby", footer));
    EXPECT_STREQ(m->netplay_status, "Mount the supported .cue dump before hosting.");
    EXPECT_FALSE(m->host_dialog_open);
    disc_ok();
    m->lobby_title[0] = '\0';
    std::snprintf(m->room_password, sizeof m->room_password, "old");
    ASSERT_TRUE(click("Host Lobby", footer));
    EXPECT_TRUE(m->host_dialog_open);
    EXPECT_STREQ(m->lobby_title, "Ada's Lobby");
    EXPECT_STREQ(m->room_password, "");

    // The netplay page has no PLAY; a narrow row folds the actions into a
    // menu.
    bool in_place = false;
    // The return value tells whether the footer has taken the place of PLAY: true on the netplay
    // page, false on the dashboard.
    frame([&] { in_place = draw_netplay_footer_actions(m.get(), &th, 10, 800, 10); });
    EXPECT_TRUE(in_place);
    // At 800 the four actions fit side by side, at 700 they fold into Actions. The menu has to
    // offer the same four.
    const auto narrow = [&] { return frame([&] { draw_netplay_footer_actions(m.get(), &th, 10, 700, 10); }); };
    t = narrow();
    EXPECT_TRUE(has(t, "Actions"));
    EXPECT_FALSE(has(t, "Network Settings"));
    ASSERT_TRUE(click("Actions", narrow));
    t = narrow();
    EXPECT_TRUE(has(t, "Host Lobby") && has(t, "Network Settings") && has(t, "Refresh") && has(t, "Join Direct"));
    m->view = LAUNCHER_VIEW_DASHBOARD;
    frame([&] { in_place = draw_netplay_footer_actions(m.get(), &th, 10, 800, 10); });
    EXPECT_FALSE(in_place);
}

// On the netplay page the header names the player (or asks for a name)
// and the footer's netplay actions stand where PLAY stands elsewhere.
TEST_F(NetplayPage, HeaderNamesThePlayerAndPlayGivesWayToTheActions)
{
    for (const char* name : {"", "Ada"}) {
        SCOPED_TRACE(name);
        make(2, name);
        m->view = LAUNCHER_VIEW_NETPLAY;
        const auto whole = [&] { return frame([&] { draw_ui(m.get(), &th, 1200); }); };
        whole();
        const std::string t = whole();
        const char* label = name[0] ? name : "Set player name";
        EXPECT_TRUE(has(t, label)) << t;
        EXPECT_TRUE(has(t, "Host Lobby")) << t;
        // Width 0 in the shared layout means that PLAY was not placed. The dashboard frame at the
        // end has to give it a width again, so a value from an earlier frame must not linger.
        EXPECT_EQ(g_shell_layout.play.w, 0.0f);
        if (!name[0]) {
            ASSERT_TRUE(click(label, whole));
            EXPECT_TRUE(m->name_dialog_open);
            EXPECT_STREQ(m->lobby_player_name, "");
            m->name_dialog_open = 0;
        }
    }
    m->view = LAUNCHER_VIEW_DASHBOARD;
    frame([&] { draw_ui(m.get(), &th, 1200); });
    EXPECT_GT(g_shell_layout.play.w, 0.0f);
}

TEST_F(NetplayPage, NetworkSettingsSaveTheUrlAndDirectJoinBuildsALanId)
{
    // An empty URL is never saved.
    m->lobby_url[0] = '\0';
    np_open_network_settings(m.get());
    shell();
    shell();
    // The result of the click is not asserted: what matters is that the provider gets no URL and
    // the dialog stays open.
    click("Save", [&] { return shell(); });
    EXPECT_FALSE(np.called("set_lobby_url"));
    std::string t = shell();
    EXPECT_TRUE(has(t, "Lobby server URL")) << "still open";
    ASSERT_TRUE(click("Cancel", [&] { return shell(); }));
    np_copy_text(m->lobby_url, sizeof m->lobby_url, "ws://lobby.example:8765");
    np_open_network_settings(m.get());
    shell();
    shell();
    ASSERT_TRUE(click("Save", [&] { return shell(); }));
    EXPECT_EQ(np.last("set_lobby_url"), "set_lobby_url ws://lobby.example:8765");
    EXPECT_EQ(access(NP_PREFS_PATH, F_OK), 0);
    EXPECT_TRUE(m->lobby_list_requested);

    // Join Direct needs a host and a port from 1 to 65535; nothing stands
    // in for a missing one.
    disc_ok();
    np_open_join_direct(m.get());
    std::snprintf(m->peer_ip, sizeof m->peer_ip, "10.9.8.7");
    // 65536 is the first number past the range. For each of these texts the button does nothing
    // and its tooltip gives the reason.
    for (const char* port : {"", "0", "65536", "70000"}) {
        SCOPED_TRACE(port);
        std::snprintf(m->peer_port, sizeof m->peer_port, "%s", port);
        shell();
        shell();
        click("Join Direct", [&] { return shell(); }, 1); // after the title
        EXPECT_FALSE(np.called("join_lobby"));
        t = hover("Join Direct", [&] { return shell(); }, 1);
        EXPECT_TRUE(has(t, "Enter a port from 1 to 65535.")) << t;
    }
    std::snprintf(m->peer_port, sizeof m->peer_port, "7790");
    std::snprintf(m->join_password, sizeof m->join_password, "pw");
    np.join_result = -2;
    shell();
    ASSERT_TRUE(click("Join Direct", [&] { return shell(); }, 1));
    // The id is built as lan:, host, colon, port, the same form that the lobby list uses for LAN
    // entries.
    EXPECT_EQ(np.join_id, "lan:10.9.8.7:7790");
    EXPECT_EQ(np.join_password, "pw");
    t = shell();
    EXPECT_TRUE(has(t, "Incorrect password.")) << "the dialog stays open with the reason";
    np.join_result = 0;
    ASSERT_TRUE(click("Join Direct", [&] { return shell(); }, 1));
    EXPECT_TRUE(m->lan_lobby);
    EXPECT_STREQ(m->lobby_endpoint, "10.9.8.7:7790");
    EXPECT_STREQ(m->netplay_status, "");

    // An address too long for a lobby id is refused, not cut.
    np.in_lobby = 0;
    shell();
    np.calls.clear();
    np_open_join_direct(m.get());
    // Fills the field but for its terminator. With lan: in front and the port behind, the id would
    // not fit; cutting it would lose the port and name another address.
    std::memset(m->peer_ip, 'h', sizeof m->peer_ip - 1);
    shell();
    shell();
    ASSERT_TRUE(click("Join Direct", [&] { return shell(); }, 1));
    EXPECT_FALSE(np.called("join_lobby"));
    EXPECT_STREQ(m->netplay_status, "Could not join lobby.");
}
