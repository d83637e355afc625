// The lobby room dialog, its seat rows, mods and settings, through the fake
// netplay table in headless frames.
#include <climits>

#include "netplay_test_util.h"
#include "case_names.h"

using kvnet::has;
using kvtest::fake_member;

namespace {

// A mod provider with the feature slots the lobby's mod picker uses.
struct FakeFeatures {
    // Value-initialised, so a slot the constructor leaves unset is zero and not a stray pointer.
    DudedoLauncherCModProvider table{};
    std::vector<DudedoLauncherCModFeature> features;
    int enable_ok = 1;
    std::vector<std::string> calls;
    FakeFeatures()
    {
        // The callbacks are captureless lambdas that convert to plain C function pointers, so they
        // reach the object only through this pointer. The object must therefore stay at the same
        // address while the table is in use: the tests keep it as a local and point
        // m->mod_provider at its table.
        table.user = this;
        table.feature_count = [](void* u) { return (int32_t) static_cast<FakeFeatures*>(u)->features.size(); };
        // An index outside the list returns 0 and leaves *out untouched. The sign is tested first
        // because the cast to size_t would turn -1 into a huge number.
        table.feature_get = [](void* u, int32_t i, DudedoLauncherCModFeature* out) -> int32_t {
            auto* f = static_cast<FakeFeatures*>(u);
            if (i < 0 || (size_t)i >= f->features.size())
                return 0;
            *out = f->features[(size_t)i];
            return 1;
        };
        // Only records the request and returns enable_ok. The feature's own enabled flag does not
        // change, so a test that wants the new state drawn has to set it in features itself.
        table.feature_enable = [](void* u, const char* pkg, const char* id, int32_t on) -> int32_t {
            auto* f = static_cast<FakeFeatures*>(u);
            f->calls.push_back(std::string("enable ") + pkg + "/" + id + " " + std::to_string(on));
            return f->enable_ok;
        };
        // The same text comes back whether or not anything failed. It reaches the screen state
        // only when the lobby asks for it after a refused call.
        table.error = [](void*) { return "feature locked by the host"; };
        // Every feature has one boolean option "Sharp".
        table.feature_option_get = [](void*, const char*, const char*, int32_t i,
                                      DudedoLauncherCModOption* out) -> int32_t {
            // Index 0 is the single option, matching the option_count of 1 that add() stores.
            if (i != 0)
                return 0;
            std::snprintf(out->id, sizeof out->id, "sharp");
            std::snprintf(out->label, sizeof out->label, "Sharp");
            // The value reads "false" on each query, even after feature_set_option, so a click on
            // the option asks for "true".
            std::snprintf(out->value, sizeof out->value, "false");
            out->type = 0;
            return 1;
        };
        table.feature_set_option = [](void* u, const char* pkg, const char* id, const char* opt,
                                      const char* value) -> int32_t {
            static_cast<FakeFeatures*>(u)->calls.push_back(std::string("set ") + pkg + "/" + id + " " + opt + "=" +
                                                           value);
            return 1;
        };
    }
    // The package name and version are made up from pkg: "wide" becomes "Pack wide" with version
    // "1.2", which the picker shows as "(Pack wide 1.2)".
    void add(const char* pkg, const char* id, const char* name, int enabled, int hidden = 0)
    {
        DudedoLauncherCModFeature f;
        // Clears the C struct before the fields are filled in, so fields not set here read as zero
        // or as empty text.
        std::memset(&f, 0, sizeof f);
        std::snprintf(f.package_id, sizeof f.package_id, "%s", pkg);
        std::snprintf(f.id, sizeof f.id, "%s", id);
        std::snprintf(f.name, sizeof f.name, "%s", name);
        std::snprintf(f.package_name, sizeof f.package_name, "Pack %s", pkg);
        std::snprintf(f.package_version, sizeof f.package_version, "1.2");
        f.enabled = enabled;
        f.hidden = hidden;
        f.option_count = 1;
        features.push_back(f);
    }
};

// An empty reason on an entry that is not installed makes the guest's list say "not installed"; a
// reason given here is shown as text in the list.
DudedoLauncherCNetplayModPlanEntry plan_entry(const char* name, const char* version, int installed,
                                              const char* reason, int built_in = 0)
{
    DudedoLauncherCNetplayModPlanEntry e;
    std::memset(&e, 0, sizeof e);
    std::snprintf(e.name, sizeof e.name, "%s", name);
    std::snprintf(e.version, sizeof e.version, "%s", version);
    std::snprintf(e.reason, sizeof e.reason, "%s", reason);
    e.installed = (uint32_t)installed;
    e.built_in = (uint32_t)built_in;
    return e;
}

} // namespace

// as_host() and as_guest() replace the whole member list, so a test must change latency, readiness
// or BIOS flags after calling them. Both put the member for seat n at index n, which lets tests
// write np.members[1] for Bo.
class NetplayRoom : public kvnet::Bed {
protected:
    // Host "Ada" in seat 0, and the guest "Bo" in seat 1 when asked.
    void as_host(bool guest = true, int guest_latency = 95, int guest_ready = 1)
    {
        // The provider state is complete before the first frame is drawn. The two frames that
        // follow let the room open and then be drawn once more before the test looks at it.
        np.in_lobby = 1;
        np.is_host = 1;
        np.members = {fake_member(0, "Ada", 1, 1, 0)};
        if (guest)
            np.members.push_back(fake_member(1, "Bo", 0, 0, guest_latency, guest_ready));
        room();
        room();
    }
    // Guest "Bo" in seat 1 with the host "Ada" in seat 0.
    void as_guest()
    {
        np.in_lobby = 1;
        np.is_host = 0;
        // The fourth argument moves from Ada to Bo compared with as_host(): it marks which member
        // is the local player.
        np.members = {fake_member(0, "Ada", 1, 0, 40), fake_member(1, "Bo", 0, 1, -1)};
        room();
        room();
    }
    // Returns the text of one more frame after the click, so messages caused by the press are
    // already in it.
    std::string press_play()
    {
        click("Play", [&] { return room(); }, 1); // after the "Player" header
        return room();
    }
    // Plays a whole drag from one slot label to another. Each mouse() call is followed by at least
    // one frame, because the room sees the pointer only when it draws. The function returns void
    // because ASSERT_TRUE needs that.
    void drag(const char* from, const char* to)
    {
        float x0, y0, x1, y1;
        ASSERT_TRUE(kvnet::find_nth(from, 0, &x0, &y0));
        ASSERT_TRUE(kvnet::find_nth(to, 0, &x1, &y1));
        x0 -= 32; // the handle, left of the slot text
        mouse(x0, y0, true);
        room();
        // A short move of 10 pixels first turns the press into a drag while the pointer is still
        // close to the handle.
        mouse(x0 + 2, y0 + 10, true);
        room();
        // x0 has already lost 32, so x0 + 40 is 8 pixels right of the source label. Only the
        // height comes from the target, since the rows lie under each other.
        mouse(x0 + 40, y1, true);
        room();
        room();
        // Released only after two frames over the target, so the row has had time to register as
        // the drop target.
        mouse(x0 + 40, y1, false);
        room();
        room();
    }
};

TEST_F(NetplayRoom, OutsideALobbyNothingShowsAndRoomFlagsClear)
{
    // All three flags start set, so the last check proves that they were cleared and not just
    // never raised.
    m->net_mods_open = m->net_settings_open = m->lan_lobby = 1;
    np.table.in_lobby = nullptr;
    room();
    std::string t = room();
    EXPECT_TRUE(has(t, "LOBBY")) << "without in_lobby the LAN flag counts";
    m->lan_lobby = 0;
    // The flags are cleared by the frame that finds the lobby gone, so the text is read from the
    // next one.
    room(); // the closing frame
    t = room();
    EXPECT_FALSE(has(t, "LOBBY"));
    EXPECT_FALSE(m->net_mods_open || m->net_settings_open);
}

TEST_F(NetplayRoom, SeatCountsComeFromTheProviderTheRoomOrTheGame)
{
    // players is the game's own count, provider the lobby's maximum and room the count kept from
    // before. rows is how many seats must be drawn and stored what room_seat_count must hold
    // afterwards.
    struct Case {
        int players, provider, room, rows, stored;
    };
    // The provider's count wins, then the room's, then the game's. Drawn rows stay within 2 to 8
    // while the stored count is not clamped: a provider count of 12 draws 8 rows but stores 12,
    // and a count of 1 draws 2 rows but stores 1. With neither count known, four players give 4
    // rows and the stored count stays 0.
    for (const Case& c : {Case{2, 4, 0, 4, 4}, Case{2, 12, 0, 8, 12}, Case{2, 0, 3, 3, 3}, Case{4, 0, 0, 4, 0},
                          Case{1, 0, 0, 2, 0}, Case{2, 1, 1, 2, 1}}) {
        SCOPED_TRACE(std::to_string(c.players) + "/" + std::to_string(c.provider) + "/" + std::to_string(c.room));
        make(c.players, "Ada");
        np.max_players = c.provider;
        m->room_seat_count = c.room;
        as_host(false);
        const std::string t = room();
        for (int s = 1; s <= 8; s++) {
            // The newline and the trailing space tie the match to a slot label at the start of a
            // line, so other text containing "P1" does not count.
            const std::string slot = "\nP" + std::to_string(s) + " ";
            EXPECT_EQ(has(t, slot.c_str()), s <= c.rows) << s;
        }
        EXPECT_EQ(m->room_seat_count, c.stored);
        // Leaves the lobby and draws a frame, so the next case begins with the room closed.
        np.in_lobby = 0;
        room();
    }
}

TEST_F(NetplayRoom, TheTwoConsoleLayoutNamesItsConsoles)
{
    make(4, "Ada");
    np.max_players = 4;
    np.lobby_kind = 1;
    as_host();
    std::string t = room();
    EXPECT_TRUE(has(t, "PSX-Link lobby"));
    EXPECT_TRUE(has(t, "Console A \xE2\x80\x94 Players 1 & 2"));
    EXPECT_TRUE(has(t, "Console B \xE2\x80\x94 Players 3 & 4"));
    // Ada and Bo fill P1 and P2, which both belong to console A.
    EXPECT_TRUE(has(t, "Console B is empty"));
    EXPECT_TRUE(has(t, "\nP4 "));
    EXPECT_FALSE(has(t, "\nP5 "));
    // Seat 2 is shown as P3, the first seat of console B, so one member there is enough to remove
    // the notice.
    np.members.push_back(fake_member(2, "Cy", 0, 0, 30));
    t = room();
    EXPECT_FALSE(has(t, "Console B is empty"));
    // A standard lobby of four has one table.
    np.lobby_kind = 0;
    t = room();
    EXPECT_FALSE(has(t, "PSX-Link lobby"));
}

TEST_F(NetplayRoom, TheBiosLineFollowsTheHostsChoiceAndTheDumps)
{
    as_host();
    std::string t = room();
    EXPECT_TRUE(has(t, "Host has selected OpenBIOS for this session.")) << "the host reported no BIOS";
    for (auto& mem : np.members)
        mem.has_bios_info = mem.has_scph_dump = 1;
    t = room();
    EXPECT_TRUE(has(t, "All users agree on proprietary BIOS SCPH1001.bin for this session."));
    // One member without the dump is enough to break the agreement, even though the host has it.
    np.members[1].has_scph_dump = 0;
    t = room();
    EXPECT_TRUE(has(t, "1 or more users lacks proprietary BIOS"));
    // The host's choice of OpenBIOS comes before the dump check: Bo still lacks the dump, yet the
    // warning gives way to the OpenBIOS line.
    np.members[0].uses_openbios = 1;
    t = room();
    EXPECT_TRUE(has(t, "Host has selected OpenBIOS for this session."));
    // The status hover names a member's BIOS.
    t = hover("Connected", [&] { return room(); });
    EXPECT_TRUE(has(t, "BIOS: SCPH-1001 (no SCPH dump)"));
}

TEST_F(NetplayRoom, PlayWaitsForASecondPlayerAndForTheirMods)
{
    FakeFeatures mods;
    m->mod_provider = &mods.table;
    np.plan = {plan_entry("Widescreen", "1.0", 1, "")};
    // Ada is alone, so the missing player is the reason shown for waiting, and pressing Play must
    // not reach the provider.
    as_host(false);
    std::string t = hover("Play", [&] { return room(); }, 1);
    EXPECT_TRUE(has(t, "Waiting for another player to join"));
    press_play();
    EXPECT_FALSE(np.called("start_match"));

    // The last argument marks Bo as not ready, which blocks the start and puts his name in the
    // "Waiting on" line.
    np.members.push_back(fake_member(1, "Bo", 0, 0, 20, 0));
    t = hover("Play", [&] { return room(); }, 1);
    EXPECT_TRUE(has(t, "Waiting for every player to install this lobby's mods"));
    EXPECT_TRUE(has(t, "Waiting on: Bo"));
    press_play();
    EXPECT_FALSE(np.called("start_match"));

    np.members[1].mods_ready = 1;
    t = room();
    EXPECT_TRUE(has(t, "All players have this lobby's mods installed and are ready."));
    // A result other than 0 means the provider refused: the call is made, but the room stays and
    // shows the error.
    np.start_result = 1;
    t = press_play();
    EXPECT_TRUE(np.called("start_match"));
    EXPECT_TRUE(has(t, "Could not start lobby (need at least two players, or server rejected start)."));
    np.start_result = 0;
    press_play();
    EXPECT_TRUE(has(m->netplay_status, "Starting match"));
    // Accepting the start does not leave the launcher yet. The exit action is set by a later
    // frame, once the provider reports a launch configuration as ready.
    np.launch_ready = 1;
    np.launch_config.enabled = 1;
    room();
    EXPECT_EQ(m->exit_action, LAUNCHER_EXIT_PLAY);
}

// One start of a match: the settings and Bo's latency going in, and the delay and prediction that
// must be sent to the provider.
struct DelayCase {
    const char* name;
    int rollback, relay, latency, manual_delay, delay;
    int want_delay, want_prediction; // -1: not set
};

// GoogleTest finds this by argument lookup, so it must stay in the same namespace as DelayCase.
// Failures then print the case's name and not its raw bytes.
void PrintTo(const DelayCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }
class NetplayDelay : public NetplayRoom, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(NetplayDelay, StartingChoosesDelayAndPrediction)
{
    const DelayCase& c = GetParam();
    m->rollback_enabled = (uint8_t)c.rollback;
    m->input_delay_manual = (uint8_t)c.manual_delay;
    m->input_delay = c.delay;
    np.relay = c.relay;
    as_host(true, c.latency);
    // Other players only: this player's own latency does not count.
    np.members[0].latency_ms = 900;
    // Cy's negative latency must not affect the result. With Ada's 900 also left out, Bo's
    // c.latency is the one that decides.
    np.members.push_back(fake_member(2, "Cy", 0, 0, -5));
    press_play();
    ASSERT_TRUE(np.called("start_match"));
    // last() gives an empty string when no such call was recorded, so a wanted value of -1 checks
    // that nothing was sent.
    EXPECT_EQ(np.last("set_input_delay"), c.want_delay < 0 ? "" : "set_input_delay " + std::to_string(c.want_delay));
    EXPECT_EQ(np.last("set_input_prediction"),
              c.want_prediction < 0 ? "" : "set_input_prediction " + std::to_string(c.want_prediction));
    EXPECT_EQ(np.last("set_rollback_enabled"), "set_rollback_enabled " + std::to_string(c.rollback));
    EXPECT_EQ(np.last("set_mods_ready"), "set_mods_ready 1");
}

// In these rows prediction is the delay plus 4: 6 gives 10, 7 gives 11 and a manual 12 gives 16. A
// latency of 300 stops at the rollback ceiling of 10. Without rollback no prediction is sent, and
// a manual delay is not sent again at the start.
INSTANTIATE_TEST_SUITE_P(Cases, NetplayDelay,
                         ::testing::Values(DelayCase{"rollback95", 1, 0, 95, 0, 2, 6, 10},
                                           DelayCase{"relay95", 1, 1, 95, 0, 2, 7, 11},
                                           DelayCase{"delaysync95", 0, 0, 95, 0, 2, 6, -1},
                                           DelayCase{"rollback300", 1, 0, 300, 0, 2, 10, 14},
                                           DelayCase{"manual12", 1, 0, 95, 1, 12, -1, 16}),
                         [](const ::testing::TestParamInfo<DelayCase>& i) { return std::string(i.param.name); });

// The arguments are latency, rollback and relay. Without rollback the delay runs from 4 to 20;
// with it from 3 to 10, and a relay lifts the floor to 7. Latencies near INT32_MAX must end at the
// ceiling, so the rule may not add to them in a way that overflows a signed integer.
TEST(NetplayDelayRule, FloorsAndLatenciesNearTheIntegerLimit)
{
    EXPECT_EQ(np_auto_input_delay(0, 0, 0), 4);
    EXPECT_EQ(np_auto_input_delay(1, 0, 0), 4);
    EXPECT_EQ(np_auto_input_delay(0, 1, 1), 7);
    EXPECT_EQ(np_auto_input_delay(0, 1, 0), 3);
    EXPECT_EQ(np_auto_input_delay(INT32_MAX, 0, 0), 20);
    EXPECT_EQ(np_auto_input_delay(INT32_MAX - 20, 1, 1), 10);
    EXPECT_EQ(np_auto_input_delay(INT32_MAX, 1, 0), 10);
    // Delay plus 4 is held between 6 and 16: a delay of 0 would give 4 and is raised to 6, and 20
    // would give 24 and is cut to 16.
    EXPECT_EQ(np_auto_input_prediction(0), 6);
    EXPECT_EQ(np_auto_input_prediction(20), 16);
}

TEST_F(NetplayRoom, DropsAskForSeatsSwapsOrMoves)
{
    // A guest dragging their own row: a free seat, then an occupied one.
    make(4, "Bo");
    np.max_players = 4;
    as_guest();
    // Labels count from 1 and the provider's seats from 0, so P3 is requested as seat 2. The fake
    // only records the request; Bo stays in P2, which is why each later drag starts there again.
    drag("P2", "P3");
    EXPECT_EQ(np.last("request_seat"), "request_seat 2");
    drag("P2", "P1");
    EXPECT_EQ(np.last("request_swap"), "request_swap 0");
    // A result other than 0 is a refusal, and the status line then names the seat, or for a swap
    // the player, that was asked for.
    np.request_seat_result = 1;
    drag("P2", "P4");
    EXPECT_STREQ(m->netplay_status, "Could not move to P4 (seat refused by the host).");
    np.request_swap_result = 1;
    drag("P2", "P1");
    EXPECT_STREQ(m->netplay_status, "Could not ask Ada to swap seats.");
    // Another player's row cannot be dragged by a guest.
    np.calls.clear();
    drag("P1", "P3");
    EXPECT_FALSE(np.called("request_") || np.called("move_member"));

    // The host moves anyone.
    np.in_lobby = 0;
    room();
    as_host();
    np.max_players = 4;
    room();
    drag("P2", "P4");
    // The first number is the seat the member leaves and the second the seat they get: Bo goes
    // from seat 1 to seat 3, which is P4.
    EXPECT_EQ(np.last("move_member"), "move_member 1 3");
}

TEST_F(NetplayRoom, OnlyTheHostKicksAndNeverTheHost)
{
    // Three seats with two members leave one open row, needed for the "Open slot" check below.
    np.max_players = 3;
    as_host();
    // The kick column lies under its header; rows by their names.
    float lx, ly, x, y, hx, hy, ex, ey;
    ASSERT_TRUE(kvnet::find_nth("Kick", 0, &lx, &ly));
    lx += 18; // the header is left-aligned, the button centred
    ASSERT_TRUE(kvnet::find_nth("Bo", 0, &x, &y));
    ASSERT_TRUE(kvnet::find_nth("Ada", 0, &hx, &hy));
    ASSERT_TRUE(kvnet::find_nth("Open slot", 0, &ex, &ey));
    // Moves the pointer with the button up and draws three frames, so the tooltip for that spot
    // has appeared in the text returned.
    const auto hover_at = [&](float px, float py) {
        mouse(px, py, false);
        std::string t;
        for (int i = 0; i < 3; i++)
            t = room();
        return t;
    };
    EXPECT_TRUE(has(hover_at(lx, hy), "Cannot kick the host"));
    EXPECT_TRUE(has(hover_at(lx, ey), "Open slot"));
    EXPECT_TRUE(has(hover_at(lx, y), "Kick player"));
    // Press and release on the same spot, with a frame between them, make one click.
    mouse(lx, y, true);
    room();
    mouse(lx, y, false);
    room();
    EXPECT_EQ(np.last("kick_member"), "kick_member 1");
    np.table.kick_member = nullptr;
    EXPECT_TRUE(has(hover_at(lx, y), "Kick unavailable"));

    np.in_lobby = 0;
    room();
    as_guest();
    ASSERT_TRUE(kvnet::find_nth("Kick", 0, &lx, &ly));
    lx += 18;
    ASSERT_TRUE(kvnet::find_nth("Ada", 0, &hx, &hy));
    // The pointer is on the host's own row and kick_member is still null, so this also shows that
    // the guest's role is checked before both other reasons.
    EXPECT_TRUE(has(hover_at(lx, hy), "Only the host can kick"));
}

TEST_F(NetplayRoom, SwapRequestsAreAnsweredAndReported)
{
    as_guest();
    np.incoming = 1;
    np.incoming_name = "Cy";
    np.incoming_seat = 2;
    room();
    std::string t = room();
    EXPECT_TRUE(has(t, "Cy wants to swap seats with you."));
    EXPECT_TRUE(has(t, "They are in P3; you would move there."));
    ASSERT_TRUE(click("Swap", [&] { return room(); }, 1)); // after the title
    EXPECT_EQ(np.last("answer_swap"), "answer_swap 1");
    // The second request has no name and a seat of -1, so the dialog falls back to "Another
    // player" and leaves out the line about seats.
    np.incoming = 1;
    np.incoming_name = "";
    np.incoming_seat = -1;
    room();
    t = room();
    EXPECT_TRUE(has(t, "Another player wants to swap seats with you."));
    EXPECT_FALSE(has(t, "They are in"));
    ASSERT_TRUE(click("Keep my seat", [&] { return room(); }));
    EXPECT_EQ(np.last("answer_swap"), "answer_swap 0");

    np.swap_state = 1;
    EXPECT_TRUE(has(room(), "Waiting for the other player to accept the seat swap\xE2\x80\xA6"));
    // A refusal stays on screen until OK is pressed, and only then is the swap state cleared in
    // the provider.
    np.swap_state = -1;
    t = room();
    EXPECT_TRUE(has(t, "That player kept their seat."));
    ASSERT_TRUE(click("OK", [&] { return room(); }));
    EXPECT_EQ(np.count("clear_swap"), 1);
    // This state needs no button: the next frame clears it by itself, taking the count from 1 to
    // 2.
    np.swap_state = 2;
    room();
    EXPECT_EQ(np.count("clear_swap"), 2);
}

TEST_F(NetplayRoom, HostPicksTheLobbyMods)
{
    FakeFeatures mods;
    // One feature is on, one off, and one both hidden and off, so the picker must list the first
    // two only.
    mods.add("wide", "ws", "Widescreen", 1);
    mods.add("wide", "hud", "Hud fix", 0);
    mods.add("wide", "secret", "Secret", 0, 1);
    m->mod_provider = &mods.table;
    as_host();
    std::string t = room();
    EXPECT_TRUE(has(t, "Mods: Widescreen"));
    ASSERT_TRUE(click("Mods", [&] { return room(); }, 1)); // the line above says "Mods:"
    room();
    t = room();
    EXPECT_TRUE(has(t, "Everyone in this lobby runs the mods you pick here."));
    EXPECT_TRUE(has(t, "Hud fix"));
    EXPECT_TRUE(has(t, "(Pack wide 1.2)"));
    EXPECT_FALSE(has(t, "Secret")) << "hidden and off";
    // A ticked feature shows its options, changed through the provider.
    ASSERT_TRUE(click("Sharp", [&] { return room(); }));
    ASSERT_EQ(mods.calls.size(), 1u);
    EXPECT_EQ(mods.calls[0], "set wide/ws sharp=true");
    t = room();
    EXPECT_EQ(t.find("Sharp"), t.rfind("Sharp")) << "an unticked feature shows none";
    mods.calls.clear();
    float x, y;
    ASSERT_TRUE(kvnet::find_nth("Hud fix", 0, &x, &y));
    // The tick box lies 22 pixels left of the position found for the feature's name.
    mouse(x - 22, y, true);
    room();
    mouse(x - 22, y, false);
    room();
    ASSERT_EQ(mods.calls.size(), 1u);
    EXPECT_EQ(mods.calls[0], "enable wide/hud 1");
    EXPECT_EQ(np.count("mod_plan_changed"), 1);
    // On refusal the provider's error text is kept in mod_error and the plan is not announced
    // again, so the count stays at 1.
    mods.enable_ok = 0;
    mouse(x - 22, y, true);
    room();
    mouse(x - 22, y, false);
    t = room();
    EXPECT_EQ(m->mod_error, "feature locked by the host");
    EXPECT_EQ(np.count("mod_plan_changed"), 1);

    // The fake never applied the accepted request, so both flags are set by hand. The summary then
    // names the first enabled feature and counts the rest: two enabled give "+1 more".
    mods.features[0].enabled = 1;
    mods.features[1].enabled = 1;
    t = room();
    EXPECT_TRUE(has(t, "Mods: Widescreen +1 more"));
    ASSERT_TRUE(click("Close", [&] { return room(); }));
    EXPECT_FALSE(m->net_mods_open);

    mods.features.clear();
    EXPECT_TRUE(has(room(), "Mods: vanilla match."));
}

TEST_F(NetplayRoom, GuestSeesThePlanAndConfirmsADownload)
{
    FakeFeatures mods;
    m->mod_provider = &mods.table;
    np.plan = {plan_entry("Widescreen", "1.0", 1, ""), plan_entry("Hud fix", "2.1", 0, ""),
               plan_entry("Retex", "0.9", 0, "built for another disc image", 1)};
    // The number in the warning comes from this field, so it is set to match the two plan entries
    // that are not installed.
    np.mods_missing = 2;
    as_guest();
    ASSERT_TRUE(click("View Mods", [&] { return room(); }));
    room();
    std::string t = room();
    EXPECT_TRUE(has(t, "The host picks this lobby's mods."));
    EXPECT_TRUE(has(t, "OK Widescreen 1.0"));
    EXPECT_TRUE(has(t, "-- Hud fix 2.1  \xE2\x80\x94 not installed"));
    EXPECT_TRUE(has(t, "built for another disc image  [built-in]"));
    EXPECT_TRUE(has(t, "2 mod(s) unavailable. The match cannot start until they are."));
    EXPECT_TRUE(has(t, "One or more mods target a different dump of this game than yours."));

    // Downloading asks first and lists what would come.
    ASSERT_TRUE(click("Download from host", [&] { return room(); }));
    room();
    t = room();
    EXPECT_FALSE(np.called("start_mod_download"));
    EXPECT_TRUE(has(t, "Hud fix 2.1"));
    EXPECT_TRUE(has(t, "Retex 0.9"));
    // Two "Downloading", the first button and the title come first.
    ASSERT_TRUE(click("Download", [&] { return room(); }, 4));
    EXPECT_EQ(np.count("start_mod_download"), 1);

    // Progress is a percentage. While a transfer runs, Cancel is offered and the download button
    // is gone.
    np.download_progress = 40;
    t = room();
    EXPECT_TRUE(has(t, "40%"));
    EXPECT_FALSE(has(t, "Download from host"));
    ASSERT_TRUE(click("Cancel", [&] { return room(); }));
    EXPECT_EQ(np.count("cancel_mod_download"), 1);

    np.download_progress = 100;
    np.transfer_error = "host went away";
    t = room();
    EXPECT_TRUE(has(t, "Transfer failed: host went away"));

    // Dropping the last two entries leaves only Widescreen, which is installed, to agree with the
    // missing count of 0.
    np.mods_missing = 0;
    np.plan.resize(1);
    t = room();
    EXPECT_TRUE(has(t, "You have every mod this lobby needs."));
}

TEST_F(NetplayRoom, SettingsReloadClampAndPush)
{
    make(4, "Ada");
    // Both numbers are out of range on purpose. Opening the settings reloads them from the
    // provider and clamps them: a delay of 40 becomes 20 and a prediction of 1 becomes 2.
    np.input_delay = 40;
    np.input_prediction = 1;
    np.rollback = 0;
    np.relay = 1;
    as_host();
    ASSERT_TRUE(click("Settings", [&] { return room(); }));
    EXPECT_EQ(m->input_delay, 20);
    EXPECT_EQ(m->input_prediction, 2);
    EXPECT_EQ(m->rollback_enabled, 0);
    EXPECT_EQ(m->relay_forced, 1);
    room();
    std::string t = room();
    EXPECT_TRUE(has(t, "Disable Rollback"));
    EXPECT_TRUE(has(t, "Multitap analog (hack)")) << "four players on the PlayStation";
    // The step buttons belong to the manual delay, so manual mode is switched on and drawn before
    // they are clicked.
    m->input_delay_manual = 1;
    room();
    // "+" beside the delay box: still 20.
    ASSERT_TRUE(click("+", [&] { return room(); }));
    EXPECT_EQ(np.last("set_input_delay"), "set_input_delay 20");
    ASSERT_TRUE(click("-", [&] { return room(); }));
    EXPECT_EQ(np.last("set_input_delay"), "set_input_delay 19");
    // Rollback was reloaded as off, so the inverted box is ticked; the click unticks it and sends
    // 1.
    ASSERT_TRUE(click("Disable Rollback", [&] { return room(); }));
    EXPECT_EQ(np.last("set_rollback_enabled"), "set_rollback_enabled 1");
    ASSERT_TRUE(click("Multitap analog (hack)", [&] { return room(); }));
    EXPECT_EQ(np.last("set_multitap_analog"), "set_multitap_analog 1");
    EXPECT_EQ(m->settings.multitap_analog, 1);
    // The delay help prints the floors the rule gives.
    float px, py;
    ASSERT_TRUE(kvnet::find_nth("+", 0, &px, &py));
    mouse(px + 27, py, false); // the help button after the delay box
    // The help text does not appear at once, so the pointer rests on the button for 40 frames.
    for (int i = 0; i < 40; i++)
        t = room();
    EXPECT_TRUE(has(t, "Forced TURN floors at 7"));
    EXPECT_TRUE(has(t, "(min 4, max 20)"));
    ASSERT_TRUE(click("Close", [&] { return room(); }));
    EXPECT_FALSE(m->net_settings_open);
}

TEST_F(NetplayRoom, ALanLobbyShowsItsAddressesAndThePublicOneOnce)
{
    m->lan_lobby = 1;
    // The room splits this at the colon and shows the address and the port separately.
    std::snprintf(m->lobby_endpoint, sizeof m->lobby_endpoint, "192.168.1.20:7790");
    as_host();
    std::string t = room();
    EXPECT_TRUE(has(t, "LAN IP Address"));
    EXPECT_TRUE(has(t, "192.168.1.20"));
    EXPECT_TRUE(has(t, "7790"));
    EXPECT_TRUE(has(t, "203.0.113.9"));
    // Three frames have been drawn by now, so a count of 1 shows that the result is kept and not
    // fetched on each frame.
    EXPECT_EQ(np.count("public_ip"), 1);
    np.in_lobby = 0;
    room();
    // Together with clearing public_ip_fetched this forgets the first result, so the second lobby
    // asks again and gets the failure. With no endpoint text either, the port shown falls back to
    // 7777.
    np_pages_reset();
    m->public_ip_fetched = 0;
    np.public_ip_ok = 0;
    m->lan_lobby = 1;
    m->lobby_endpoint[0] = '\0';
    np.in_lobby = 1;
    room();
    t = room();
    EXPECT_TRUE(has(t, "Unavailable"));
    EXPECT_TRUE(has(t, "7777"));
}

TEST_F(NetplayRoom, LeavingClearsTheRoomAndThePasswords)
{
    std::snprintf(m->room_password, sizeof m->room_password, "hunter2");
    std::snprintf(m->join_password, sizeof m->join_password, "swordfish");
    as_host();
    m->net_mods_open = 1; // no mod provider: no dialog over the room
    // Leaving tells the provider once and resets the room's state, including both passwords, so
    // nothing carries over into the next lobby.
    ASSERT_TRUE(click("Leave Lobby", [&] { return room(); }));
    EXPECT_EQ(np.count("leave_lobby"), 1);
    EXPECT_FALSE(m->net_settings_open || m->net_mods_open || m->lan_lobby);
    EXPECT_EQ(m->room_seat_count, 0);
    EXPECT_STREQ(m->room_password, "");
    EXPECT_STREQ(m->join_password, "");
    EXPECT_FALSE(has(room(), "Leave Lobby"));

    // Kicked: the provider ends the lobby.
    std::snprintf(m->join_password, sizeof m->join_password, "swordfish");
    as_guest();
    // Nothing is clicked here. The next frame finds the lobby gone and must clear the join
    // password just as the button does.
    np.in_lobby = 0;
    room();
    EXPECT_STREQ(m->join_password, "");
}
