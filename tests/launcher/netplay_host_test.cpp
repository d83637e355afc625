// The host-lobby dialog through the fake netplay table; ports are held with
// real loopback sockets.
#include <fstream>
#include <sstream>

#include "netplay_test_util.h"

using kvnet::has;

// Fixture for the dialog tests. host() runs a frame and returns the text drawn in it, so a test
// changes the model, draws, and searches that text.
class NetplayHost : public kvnet::Bed {
protected:
    // Brings the dialog into a state from which a lobby can be created. It overwrites address and
    // port, so a test that wants others sets them after this call. The second frame lets the newly
    // opened window settle before a click looks for a label.
    void open_dialog()
    {
        disc_ok();
        np.addresses.clear();
        std::snprintf(m->detected_ip, sizeof m->detected_ip, "192.168.1.20");
        std::snprintf(m->host_port, sizeof m->host_port, "7777");
        m->host_dialog_open = 1;
        host();
        host();
    }
    // True means that the button was found and clicked, not that a lobby came out of it; whether
    // the provider was asked is read from the call log.
    bool create() { return click("Create Lobby", [&] { return host(); }); }
};

TEST_F(NetplayHost, SeatChoiceFollowsThePlayerCount)
{
    struct Case {
        int players, preview;
        const char* offered;
        const char* not_offered;
    };
    // The line breaks around each number make the search match whole list entries in order. A
    // 4-player game ends at 4, and a 12-player game is capped at 8.
    for (const Case& c : {Case{4, 3, "\n2\n3\n4\n", "\n5\n"}, Case{12, 5, "\n2\n3\n4\n5\n6\n7\n8\n", "\n9\n"}}) {
        SCOPED_TRACE(c.players);
        np_pages_reset();
        make(c.players, "Ada");
        open_dialog();
        // Set after opening, because the closed list is then found by the number it displays.
        m->host_max_players = c.preview;
        std::string t = host();
        char p[8];
        std::snprintf(p, sizeof p, "%d", c.preview);
        ASSERT_TRUE(click(p, [&] { return host(); }));
        t = host();
        EXPECT_TRUE(has(t, c.offered)) << t;
        EXPECT_FALSE(has(t, c.not_offered));
        EXPECT_FALSE(has(t, "(this game is 2-player)"));
        m->host_dialog_open = 0;
        host();
    }
    // Two players: locked at 2 with its reason; a stray 12 is clamped.
    np_pages_reset();
    make(12, "Ada");
    m->host_max_players = 12;
    open_dialog();
    EXPECT_EQ(m->host_max_players, 8);
    make(2, "Ada");
    m->host_max_players = 5;
    open_dialog();
    const std::string t = host();
    EXPECT_EQ(m->host_max_players, 2);
    EXPECT_TRUE(has(t, "(this game is 2-player)"));
}

// The lobby type is offered here because the provider supports the link. The standard kind holds 2
// seats even in this 4-player game; picking the other kind reports kind 1 to the provider and
// moves the count to 4.
TEST_F(NetplayHost, TheTwoConsoleKindLocksFourSeats)
{
    make(4, "Ada");
    np.link_supported = 1;
    open_dialog();
    std::string t = host();
    EXPECT_TRUE(has(t, "Lobby Type"));
    EXPECT_TRUE(has(t, "(one console seats 2)"));
    EXPECT_EQ(m->host_max_players, 2);
    ASSERT_TRUE(click("Standard", [&] { return host(); }));
    t = host();
    ASSERT_TRUE(click("PSX-Link", [&] { return host(); })) << t;
    EXPECT_EQ(np.count("set_lobby_kind 1"), 1);
    t = host();
    EXPECT_EQ(m->host_max_players, 4);
    EXPECT_TRUE(has(t, "(set by lobby type)"));
    EXPECT_TRUE(has(t, "P1/P2 on console A, P3/P4 on console B"));
}

TEST_F(NetplayHost, CreateNeedsAValidPortAndAUsableAddress)
{
    struct Case {
        const char* port;
        const char* ip;
        bool created;
    };
    // The accepted port is one the kernel hands out, written with a leading
    // zero: the entered text is taken as a number.
    const int free = kvnet::ephemeral_port();
    ASSERT_GT(free, 0);
    // For a free port 50000 this is 050000. It passes as the number 50000, and the endpoint handed
    // to the provider keeps the text as typed.
    const std::string zero_led = "0" + std::to_string(free);
    const Case cases[] = {{"0", "192.168.1.20", false},           {"70000", "192.168.1.20", false},
                          {"77a7", "192.168.1.20", false},        {"", "192.168.1.20", false},
                          {"7777", "Detecting...", false},        {"7777", "Unavailable", false},
                          {"7777", "", false},                    {zero_led.c_str(), "192.168.1.20", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.port) + " " + c.ip);
        np.calls.clear();
        open_dialog();
        m->lan_only = 1; // no port search: the entered port is used as it is
        std::snprintf(m->host_port, sizeof m->host_port, "%s", c.port);
        std::snprintf(m->detected_ip, sizeof m->detected_ip, "%s", c.ip);
        host();
        ASSERT_TRUE(create());
        EXPECT_EQ(np.called("host_lobby"), c.created);
        if (c.created) {
            EXPECT_EQ(np.host_endpoint, "192.168.1.20:" + zero_led);
        }
        m->host_dialog_open = 0;
        host();
    }
    EXPECT_EQ(np_port_text_valid("65535"), 1);
    EXPECT_EQ(np_port_text_valid("65536"), 0);
    // Too large even for 64 bits, so it must not wrap round into a valid port.
    EXPECT_EQ(np_port_text_valid("99999999999999999999"), 0);
}

TEST_F(NetplayHost, ADiscThatIsNotAcceptableExplainsItself)
{
    open_dialog();
    m->disc_check.verdict = 3;
    std::string t = hover("Create Lobby", [&] { return host(); });
    EXPECT_TRUE(has(t, "Mount the supported .cue dump for netplay."));
    // The doubled percent sign stores a single one, so the message holds a plain %s that has to
    // reach the tooltip as text, not as a format. A message set here also replaces the stock text
    // for the verdict.
    std::snprintf(m->netplay_disc_message, sizeof m->netplay_disc_message, "Disc %%s has no fingerprint");
    t = hover("Create Lobby", [&] { return host(); });
    EXPECT_TRUE(has(t, "Disc %s has no fingerprint"));
    ASSERT_TRUE(create());
    EXPECT_FALSE(np.called("host_lobby"));
}

TEST_F(NetplayHost, AnOnlineLobbyMovesOffAHeldPortAndRemembersIt)
{
    // Both p and p + 1 must start out free: p is then held by a real socket for the whole test,
    // and the search is expected to stop at p + 1. With p = 50000 the lobby opens on 50001.
    const int p = kvnet::free_pair();
    ASSERT_GT(p, 0);
    kvnet::HeldPort held(p);
    ASSERT_TRUE(held.ok());
    open_dialog();
    m->lobby_title[0] = '\0';
    std::snprintf(m->host_port, sizeof m->host_port, "%d", p);
    std::snprintf(m->room_password, sizeof m->room_password, "hunter2");
    m->input_delay = 5;
    m->input_prediction = 9;
    np.connected = 1;
    host();
    ASSERT_TRUE(create());
    ASSERT_EQ(np.count("host_lobby"), 1);
    const std::string want = "192.168.1.20:" + std::to_string(p + 1);
    EXPECT_EQ(np.host_endpoint, want);
    EXPECT_EQ(np.host_name, "Netplay Lobby");
    EXPECT_EQ(np.host_password, "hunter2");
    EXPECT_EQ(np.host_lan, 0);
    EXPECT_EQ(np.host_max, 2);
    EXPECT_TRUE(np.called("set_input_delay 5") && np.called("set_input_prediction 9") &&
                np.called("set_rollback_enabled 1"));
    // The port that worked replaces the typed one in the model and in the preferences, so the
    // dialog, the endpoint and the file agree.
    EXPECT_STREQ(m->host_port, std::to_string(p + 1).c_str());
    EXPECT_STREQ(m->lobby_endpoint, want.c_str());
    EXPECT_EQ(m->room_seat_count, 2);
    EXPECT_FALSE(m->host_dialog_open);
    EXPECT_EQ(m->lan_lobby, 0);
    // The password went to the provider only.
    EXPECT_STREQ(m->room_password, "");
    std::ifstream f(NP_PREFS_PATH);
    std::stringstream s;
    s << f.rdbuf();
    EXPECT_EQ(s.str(), "lobby_url=" + std::string(m->lobby_url) +
                           "\npreferred_ip=192.168.1.20\npreferred_port=" + std::to_string(p + 1) + "\n");
    EXPECT_EQ(s.str().find("hunter2"), std::string::npos);

    // Created while the lobby server is unreachable: treated as LAN.
    np.connected = 0;
    open_dialog();
    host();
    ASSERT_TRUE(create());
    EXPECT_EQ(m->lan_lobby, 1);
}

TEST_F(NetplayHost, ALanLobbyOnAHeldPortIsRefusedWithoutTryingAnother)
{
    const int p = kvnet::free_pair();
    ASSERT_GT(p, 0);
    kvnet::HeldPort held(p);
    ASSERT_TRUE(held.ok());
    open_dialog();
    m->lan_only = 1;
    std::snprintf(m->host_port, sizeof m->host_port, "%d", p);
    host();
    ASSERT_TRUE(create());
    EXPECT_FALSE(np.called("host_lobby"));
    const std::string text =
        "Port " + std::to_string(p) + " is already in use. Choose a different port for this LAN lobby.";
    EXPECT_TRUE(has(host(), text.c_str()));
    EXPECT_TRUE(m->host_dialog_open);
    EXPECT_FALSE(np.called("connect")) << "a LAN lobby does not go to the lobby server";
}

TEST_F(NetplayHost, ProviderRefusalsStayInTheDialog)
{
    // The port is free, so the dialog's own check passes and the refusal comes from the provider's
    // result. Code -4 gets two texts: a LAN lobby is told to choose another port, an online one
    // that none was free nearby. Code -1 gets the general text.
    const int p = kvnet::free_pair();
    ASSERT_GT(p, 0);
    struct Case {
        int result, lan;
        std::string text;
    };
    const std::string ps = std::to_string(p);
    const Case cases[] = {
        {-4, 1, "Port " + ps + " is already in use. Choose a different port for this LAN lobby."},
        {-4, 0, "No free UDP port near " + ps + ". Try again."},
        {-1, 0, "Could not create lobby."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        open_dialog();
        np.host_result = c.result;
        m->lan_only = (uint8_t)c.lan;
        std::snprintf(m->host_port, sizeof m->host_port, "%s", ps.c_str());
        host();
        ASSERT_TRUE(create());
        EXPECT_TRUE(has(host(), c.text.c_str()));
        EXPECT_TRUE(m->host_dialog_open);
        // Cancel empties the status.
        ASSERT_TRUE(click("Cancel", [&] { return host(); }));
        EXPECT_FALSE(m->host_dialog_open);
        // Opening it again proves that the old reason is gone, rather than merely hidden with the
        // dialog.
        m->host_dialog_open = 1;
        host();
        EXPECT_FALSE(has(host(), c.text.c_str()));
        m->host_dialog_open = 0;
        host();
    }
}
