// The controller page, the configuration view and the other consoles'
// panels (identity, solar sensor, Transfer Pak) in headless ImGui frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_netplay.h"
#include "headless_gui.h"
#include "imgui.h"
#include "input/launcher_binds.h"
#include "launcher/launcher_ui.h"
#include "launcher_test_util.h"
#include "page_test_util.h"
#include "platform/sdl_core.h"
#include "platform/sdl_input.h"

namespace {

using kvlaunch::has;
using kvlaunch::in_order;

// Reads the whole file into a string. A file that cannot be opened gives an empty string and no
// error.
std::string slurp(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Builds a gamepad record for g_pads. The record starts zeroed, so fields not set here, such as
// gyro_valid and gyro, are 0 until a test fills them in. Name and GUID are cut to the size of
// their fields.
LauncherPadInfo pad_record(uint32_t id, const char* name, const char* guid)
{
    LauncherPadInfo p{};
    p.instance_id = id;
    std::snprintf(p.name, sizeof p.name, "%s", name);
    std::snprintf(p.guid, sizeof p.guid, "%s", guid);
    return p;
}

// Fixture for the page tests. A test normally calls init with a console's info, then load_binds,
// then sets up players and pads, and draws. A click takes effect in the frames that follow it, so
// each click is followed by another draw before its result is checked.
class Pages : public kvlaunch::PageTest {
protected:
    Pages() : PageTest(1400, 1400) {}
    void SetUp() override
    {
        // The pad list is global, not part of the model, so a pad put there by one test would show
        // up in the next.
        g_pad_count = 0;
        // -1 stands for no slot here, because 0 is already the first Transfer Pak port.
        g_tpak_open_req = g_tpak_modal_slot = -1;
    }
    void TearDown() override
    {
        g_pad_count = 0;
        // load_binds passes pointers into this fixture's strings, which die with it. The global
        // paths are cleared so that none of them points at a dead string in the next test.
        g_launcher_config_path = g_launcher_keybinds_path = nullptr;
    }
    // The binding stores read from the work folder (an input.ini there).
    void load_binds(const char* input_ini)
    {
        // With null no input.ini is written, so the stores load without profiles. The file has to
        // be there before launcher_binds_load runs.
        if (input_ini)
            kvlaunch::write_bytes("input.ini", std::vector<uint8_t>(input_ini, input_ini + std::strlen(input_ini)));
        // The paths are kept in members rather than locals, so the pointers passed to the loader
        // stay valid for the whole test.
        config_ = work_.cwd().path("config.ini");
        bindings_ = work_.cwd().path("keybinds.ini");
        launcher_binds_load(m_.get(), config_.c_str(), bindings_.c_str());
    }
    // Draws the page for three frames and returns the text logged from them. The Transfer Pak
    // dialog is drawn after every page, so a dialog that the page asks for can appear within the
    // same call. Section titles are often checked with drawn(), which looks at the glyphs on
    // screen rather than at this text.
    std::string draw(void (*page)(LauncherModel*, const LauncherTheme*), float width = 700, float height = 1400)
    {
        return three_frames(
            [&] {
                page(m_.get(), &th_);
                draw_tpak_modal(m_.get(), &th_);
            },
            width, height);
    }
    // The alpha of the first glyph of a drawn text: disabled widgets draw
    // at ImGui's disabled alpha (0.6).
    int alpha_of(const char* text) const
    {
        // Only the first place counts when a text is drawn more than once, so on the two-player
        // page this is the upper or left panel. The top byte of the colour is the alpha: disabled
        // is about 0.6 * 255 = 153 and enabled is near 255, hence the limit of 200 in the tests.
        // -1 means the text was not drawn.
        const std::vector<kvtest::DrawnText> at = kvtest::drawn_text_places(text);
        return at.empty() ? -1 : (int)(at[0].colour >> 24);
    }
    // Writes a gamepad player straight into the model, without the source list or
    // launcher_model_set_source. Source 2 is a gamepad, 1 the keyboard and 0 none. The default id
    // 0 stands for a pad that is known by its GUID but not plugged in.
    void set_pad_player(int p, const char* name, const char* guid, int32_t id = 0)
    {
        m_->settings.source[p] = 2;
        std::snprintf(m_->settings.gamepad_guid[p], sizeof m_->settings.gamepad_guid[p], "%s", guid);
        std::snprintf(m_->pad_name[p], sizeof m_->pad_name[p], "%s", name);
        m_->pad_device_id[p] = id;
    }
    kvlaunch::WorkFolders work_;
    std::string config_, bindings_;
};

/* ---- Controller page ---- */

TEST_F(Pages, PlayerPanelsSitSideBySideFrom616Pixels)
{
    init(kvlaunch::psx_info());
    load_binds(nullptr);
    for (const float avail : {616.0f, 615.0f}) {
        SCOPED_TRACE(avail);
        // The window pads by 8 on each side, so 16 more pixels leave exactly avail for the panels.
        draw(panel_controller_draw, avail + 16);
        float x1, y1, x2, y2;
        ASSERT_TRUE(gui_.find_text("PLAYER 1", &x1, &y1));
        ASSERT_TRUE(gui_.find_text("PLAYER 2", &x2, &y2));
        if (avail >= 616) {
            EXPECT_FLOAT_EQ(y1, y2);
            // At 616 the two panels share 600 pixels after a gap of 16, so each is 300 wide and
            // the second title starts 316 to the right of the first.
            EXPECT_NEAR(x2 - x1, (avail - 16) / 2 + 16, 0.5f);
        } else {
            EXPECT_FLOAT_EQ(x1, x2);
            // One pixel less and the panels stack. The 100 pixels make sure that the second title
            // is below the first panel's contents and not just on the next line.
            EXPECT_GT(y2, y1 + 100);
        }
    }
}

// The first player's title names the local netplay seat: the launch
// configuration's slot, else the lobby member with this player's name.
TEST_F(Pages, TheFirstPanelNamesTheLocalNetplaySeat)
{
    struct Case {
        const char* what;
        int config_slot;          // -1: netplay not configured
        const char* stored_name;  // the settings' netplay name
        const char* provider_name;
        unsigned me_seat;         // 0xFFFFFFFF: no seat
        const char* title;
    };
    // Seats count from 0 and titles from 1, so seat 5 reads PLAYER 6. Some cases offer two answers
    // to fix the order: slot 2 wins over the member's seat 5, and the stored name "Me" wins over
    // the provider's "Other". Without a seat the place in the member list counts: "Me" is second
    // there, hence PLAYER 2. When no member matches, the title stays at PLAYER 1.
    const Case cases[] = {
        {"no such member", -1, "Nobody", "", 3, "PLAYER 1 / NETPLAY"},
        {"configured slot", 2, "Me", "", 5, "PLAYER 3 / NETPLAY"},
        {"stored name", -1, "Me", "Other", 5, "PLAYER 6 / NETPLAY"},
        {"provider's name", -1, "", "Me", 4, "PLAYER 5 / NETPLAY"},
        {"no seat: list place", -1, "Me", "", 0xFFFFFFFFu, "PLAYER 2 / NETPLAY"},
    };
    for (const Case& c : cases) {
        kvtest::FakeNetplay np;
        np.launch_config.enabled = c.config_slot >= 0;
        np.launch_config.slot = c.config_slot;
        np.player_name = c.provider_name;
        np.members = {kvtest::fake_member(0, "Host", 1, 0, 20), kvtest::fake_member(c.me_seat, "Me", 0, 1, 30)};
        m_->netplay = &np.table;
        m_->netplay_available = 1;
        std::snprintf(m_->settings.player_name, sizeof m_->settings.player_name, "%s", c.stored_name);
        draw(panel_controller_draw);
        EXPECT_FALSE(kvtest::drawn_text_places(c.title).empty()) << c.what;
        // The table belongs to np, which ends with this pass of the loop, so the model must let go
        // of it first.
        m_->netplay = nullptr;
        m_->netplay_available = 0;
    }
}

TEST_F(Pages, APadOfOnePlayerIsDisabledForTheOther)
{
    init(kvlaunch::psx_info());
    load_binds(nullptr);
    g_pads[0] = pad_record(7, "Pad A", "aaaa");
    g_pad_count = 1;
    // GUID and id match the record above, which makes the pad player 1's. The stored name differs
    // from "Pad A", so that text can be told apart as the entry in player 2's list.
    set_pad_player(0, "Mine", "aaaa", 7);
    draw(panel_controller_draw);
    ASSERT_TRUE(gui_.click_text("None")); // player 2's source
    draw(panel_controller_draw);
    ASSERT_TRUE(drawn("Pad A"));
    EXPECT_LT(alpha_of("Pad A"), 200) << "drawn disabled";
    EXPECT_GT(alpha_of("Keyboard"), 200);
    ASSERT_TRUE(gui_.click_text("Pad A"));
    draw(panel_controller_draw);
    EXPECT_EQ(m_->settings.source[1], 0) << "not taken by player 2";

}

TEST_F(Pages, AFreePadGoesToThePlayerWhoChoosesIt)
{
    init(kvlaunch::psx_info());
    load_binds(nullptr);
    g_pads[0] = pad_record(7, "Pad A", "aaaa");
    g_pad_count = 1;
    // Player 1 gets the keyboard so that "None" appears only in player 2's panel. A click on a
    // text goes to its first place, which would otherwise be player 1's list.
    launcher_model_set_source(m_.get(), 0, 1, 0, nullptr, nullptr);
    draw(panel_controller_draw);
    ASSERT_TRUE(gui_.click_text("None"));
    draw(panel_controller_draw);
    ASSERT_TRUE(gui_.click_text("Pad A"));
    draw(panel_controller_draw);
    EXPECT_EQ(m_->settings.source[1], 2);
    EXPECT_STREQ(m_->settings.gamepad_guid[1], "aaaa");
    EXPECT_EQ(m_->pad_device_id[1], 7);
}

TEST_F(Pages, KeyboardDisablesAnalogAndNotAssignedShows)
{
    init(kvlaunch::psx_info());
    load_binds(nullptr);
    launcher_model_set_source(m_.get(), 0, 1, 0, nullptr, nullptr);
    std::string t = draw(panel_controller_draw);
    EXPECT_TRUE(in_order(t, {"Analog", "D-Pad", "Keyboard", "Configure", "connected", "Analog", "D-Pad", "None",
                             "Configure", "not assigned"}));
    // The first "Analog" on the page belongs to player 1, who uses the keyboard.
    EXPECT_LT(alpha_of("Analog"), 200);
    EXPECT_EQ(m_->settings.pad_mode[0], 2);
    // Both panels have this button; the first one is player 1's, so the view must open with
    // selected_player 0.
    ASSERT_TRUE(gui_.click_text("Configure"));
    draw(panel_controller_draw);
    EXPECT_EQ(m_->view, (uint32_t)LAUNCHER_VIEW_CONTROLLER);
    EXPECT_EQ(m_->selected_player, 0);
}

TEST_F(Pages, SourceListSaysWhenNoGamepadIsConnected)
{
    init(kvlaunch::psx_info());
    load_binds(nullptr);
    draw(panel_controller_draw);
    ASSERT_TRUE(gui_.click_text("None"));
    draw(panel_controller_draw);
    EXPECT_TRUE(drawn("(no gamepad connected)"));
    EXPECT_LT(alpha_of("(no gamepad connected)"), 200);
}

TEST_F(Pages, SourceListOffersDisconnectedProfiles)
{
    init(kvlaunch::psx_info());
    // A line under [gamepads] is a GUID and the name stored for it. No connected pad has the GUID
    // "beef", so the list has to offer this profile from the store alone.
    load_binds("[gamepads]\nbeef = Stored Pad\n[mapping]\nls_up = lefty-\n");
    g_pads[0] = pad_record(3, "Live Pad", "cafe");
    g_pad_count = 1;
    draw(panel_controller_draw);
    ASSERT_TRUE(gui_.click_text("None"));
    draw(panel_controller_draw);
    EXPECT_TRUE(drawn("Stored Pad (disconnected)"));
    EXPECT_TRUE(drawn("Live Pad"));
    EXPECT_FALSE(drawn("(no gamepad connected)"));
    // The start of the entry is enough to find it; the drawn text goes on with "(disconnected)".
    ASSERT_TRUE(gui_.click_text("Stored Pad"));
    draw(panel_controller_draw);
    EXPECT_EQ(m_->settings.source[0], 2);
    EXPECT_STREQ(m_->settings.gamepad_guid[0], "beef");
    EXPECT_EQ(m_->pad_device_id[0], 0) << "not plugged in";
}

TEST_F(Pages, DeviceLockEmptiesThePage)
{
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    info.device_locked = 1;
    init(info);
    // The log may still hold blanks and line ends from the empty window, so the test looks for any
    // other character instead of comparing with an empty string.
    EXPECT_EQ(draw(panel_controller_draw).find_first_not_of(" \n"), std::string::npos);
    EXPECT_FALSE(drawn("PLAYER 1"));
}

/* ---- Configuration view ---- */

TEST_F(Pages, PlayStationViewHasTheGridAndHostShortcuts)
{
    init(kvlaunch::psx_info());
    load_binds("[gamepads]\nabcd = My Pad\n[mapping]\nls_up = lefty-\n");
    set_pad_player(0, "My Pad", "abcd");
    launcher_model_open_config(m_.get(), 0);
    const std::string t = draw(panel_controller_config_draw, 1300);
    EXPECT_TRUE(in_order(t, {"CONTROLLER - PLAYER 1", "Input source", "My Pad", "Rename Gamepad", "Delete Gamepad",
                             "Deadzone", "GAMEPAD BINDINGS - PLAYER 1"}));
    // Three columns of eight, row by row.
    EXPECT_TRUE(in_order(t, {"Up", "Cross", "L1", "Down", "Circle", "L2", "Left", "Square", "R1", "Right",
                             "Triangle", "R2", "L-Stick Up", "R-Stick Up", "Start", "L-Stick Down", "R-Stick Down",
                             "Select", "L-Stick Left", "R-Stick Left", "L3", "L-Stick Right", "R-Stick Right", "R3",
                             "Map All Bindings", "Reset to Defaults", "Save Profile"}));
    EXPECT_TRUE(in_order(t, {"HOST SHORTCUTS", "(button chords supported)", "Rewind", "Save states"}));
    // Each text is looked for both in the log and among the drawn glyphs, since section titles are
    // not always found in the log.
    for (const char* absent : {"MOUSE", "MOTION", "3D CAMERA", "ZAPPER", "TRANSFER PAK", "[ key... ]"})
        EXPECT_FALSE(has(t, absent) || drawn(absent)) << absent;
}

TEST_F(Pages, PlayStationViewWithoutAGamepadHintsAndDisablesProfileButtons)
{
    init(kvlaunch::psx_info());
    load_binds(nullptr);
    launcher_model_set_source(m_.get(), 0, 1, 0, nullptr, nullptr);
    const std::string t = draw(panel_controller_config_draw, 1300);
    EXPECT_TRUE(has(t, "Select a gamepad as Input source to configure bindings."));
    EXPECT_FALSE(has(t, "Map All Bindings"));
    EXPECT_LT(alpha_of("Rename Gamepad"), 200);
    EXPECT_LT(alpha_of("Delete Gamepad"), 200);
}

TEST_F(Pages, MapAllWhileAButtonIsHeldWaitsForRelease)
{
    // Set before SDL_Init, which picks the video driver, so that the test runs without a display.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD));
    const SDL_JoystickID id = platform_sdl_attach_virtual_gamepad("Held Pad");
    ASSERT_NE(id, 0u);
    // SDL passes on the virtual pad's state only when it is updated. The poll after this fills
    // g_pads with the one pad, whose GUID the test then uses for player 1.
    SDL_UpdateGamepads();
    ASSERT_EQ(launcher_input_poll(g_pads, 8, 0), 1);
    g_pad_count = 1;
    init(kvlaunch::psx_info());
    load_binds(nullptr);
    set_pad_player(0, "Held Pad", g_pads[0].guid, (int32_t)id);
    platform_sdl_virtual_gamepad_set_button(id, 0, true);
    SDL_UpdateGamepads();
    // The precondition of the test: the launcher must see the button as held before Map All is
    // clicked, or there would be no release to wait for.
    ASSERT_FALSE(launcher_input_gamepad_at_rest(id));

    draw(panel_controller_config_draw, 1300);
    ASSERT_TRUE(gui_.click_text("Map All Bindings"));
    std::string t = draw(panel_controller_config_draw, 1300);
    EXPECT_TRUE(m_->map_all_active);
    EXPECT_TRUE(m_->wait_for_rest);
    EXPECT_TRUE(has(t, "[ release button... ]"));
    EXPECT_TRUE(has(t, "Release Button (Esc cancels) \xE2\x80\x94 Map All"));

    // Released: a pad capture of one button asks for a press.
    platform_sdl_virtual_gamepad_set_button(id, 0, false);
    SDL_UpdateGamepads();
    // Ends the Map All run, so that the next click starts a capture of its own with map_all_active
    // off.
    launcher_model_cancel_capture(m_.get());
    draw(panel_controller_config_draw, 1300);
    // A label found nowhere else on the page, so the click can only hit this binding's button. It
    // has to be drawn once before click_text can find it.
    std::snprintf(m_->pad_names[0][6], sizeof m_->pad_names[0][6], "%s", "XCROSSX");
    draw(panel_controller_config_draw, 1300);
    ASSERT_TRUE(gui_.click_text("XCROSSX"));
    t = draw(panel_controller_config_draw, 1300);
    EXPECT_FALSE(m_->wait_for_rest);
    EXPECT_FALSE(m_->map_all_active);
    EXPECT_TRUE(has(t, "[ press a button... ]"));
    EXPECT_TRUE(has(t, "Map an input to"));

    // The order matters: the launcher gives up its input first, then the pad is detached while SDL
    // is still running, and SDL stops last.
    launcher_input_shutdown();
    platform_sdl_detach_virtual_gamepad(id);
    SDL_Quit();
}

TEST_F(Pages, RenameDeleteAndSaveTheGamepadProfile)
{
    init(kvlaunch::psx_info());
    load_binds("[gamepads]\nabcd = My Pad\n[mapping]\nls_up = lefty-\n");
    set_pad_player(0, "My Pad", "abcd");
    draw(panel_controller_config_draw, 1300);
    ASSERT_TRUE(gui_.click_text("Rename Gamepad"));
    draw(panel_controller_config_draw, 1300);
    ASSERT_TRUE(drawn("Display name for this gamepad:"));
    EXPECT_GT(alpha_of("OK"), 200) << "a name is there";
    ASSERT_TRUE(gui_.click_text("OK"));
    draw(panel_controller_config_draw, 1300);
    EXPECT_FALSE(drawn("Display name for this gamepad:"));
    // OK with the name unchanged closes the dialog, and the profile's line is still in the input
    // file.
    EXPECT_TRUE(has(slurp(psx_input_ini_path()), "abcd = My Pad"));

    // An empty name cannot be confirmed: the field emptied with Backspace.
    ASSERT_TRUE(gui_.click_text("Rename Gamepad"));
    draw(panel_controller_config_draw, 1300);
    float x, y;
    // The y of the prompt is kept for later: the page behind the dialog also shows "My Pad", and
    // only one below this line would be the text in the field.
    ASSERT_TRUE(gui_.find_text("Display name for this gamepad:", &x, &y));
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(x + 300, y + 24); // right of the name in the field
    io.MouseDown[0] = true;
    draw(panel_controller_config_draw, 1300);
    io.MouseDown[0] = false;
    draw(panel_controller_config_draw, 1300);
    // ImGui looks keys up through KeyMap. Mapping Backspace to its own number lets the loop set it
    // in KeysDown by the same constant.
    io.KeyMap[ImGuiKey_Backspace] = ImGuiKey_Backspace;
    // A key counts as pressed when it goes from up to down, so each deletion takes one frame down
    // and one frame up; draw would hold each state for three. "My Pad" has six characters, and
    // further presses on an empty field change nothing.
    for (int i = 0; i < 10; i++) {
        io.KeysDown[ImGuiKey_Backspace] = true;
        gui_.frame([&] { panel_controller_config_draw(m_.get(), &th_); }, 1300, 1400);
        io.KeysDown[ImGuiKey_Backspace] = false;
        gui_.frame([&] { panel_controller_config_draw(m_.get(), &th_); }, 1300, 1400);
    }
    draw(panel_controller_config_draw, 1300);
    EXPECT_FALSE(drawn("My Pad") && y_of("My Pad") > y) << "the field is empty";
    EXPECT_LT(alpha_of("OK"), 200);
    // A click on the disabled button must do nothing, so the dialog stays and Cancel is still
    // there to close it.
    ASSERT_TRUE(gui_.click_text("OK"));
    draw(panel_controller_config_draw, 1300);
    EXPECT_TRUE(drawn("Display name for this gamepad:")) << "still open";
    ASSERT_TRUE(gui_.click_text("Cancel"));
    draw(panel_controller_config_draw, 1300);
    EXPECT_FALSE(drawn("Display name for this gamepad:"));
    EXPECT_STREQ(m_->pad_name[0], "My Pad");
    io.MousePos = ImVec2(-1, -1);

    // Saved: the notice for 2.5 seconds of the launcher's clock.
    static uint64_t s_now;
    s_now = 1000000000ull;
    platform_sdl_override_performance_counter([] { return s_now; }, 1000000000ull);
    ASSERT_TRUE(gui_.click_text("Save Profile"));
    std::string t = draw(panel_controller_config_draw, 1300);
    EXPECT_TRUE(has(t, "Input Profile Saved!"));
    // The counter runs at 1,000,000,000 ticks a second, so this is 2.4 seconds after saving and
    // the notice still shows. The next step makes it 2.6 seconds, past the 2.5.
    s_now += 2400000000ull;
    EXPECT_TRUE(has(draw(panel_controller_config_draw, 1300), "Input Profile Saved!"));
    s_now += 200000000ull;
    EXPECT_FALSE(has(draw(panel_controller_config_draw, 1300), "Input Profile Saved!"));
    // Ends the override, so that later tests do not run on the stopped clock.
    platform_sdl_override_performance_counter(nullptr, 0);

    ASSERT_TRUE(gui_.click_text("Delete Gamepad"));
    draw(panel_controller_config_draw, 1300);
    EXPECT_FALSE(has(slurp(psx_input_ini_path()), "abcd ="));
}

TEST_F(Pages, OtherProfilesTablesTakeColumnsByWidthUpToFour)
{
    static const char* const kShortcuts[2] = {"Rewind", "Save states"};
    DudedoLauncherCGameInfo info = kvlaunch::console_info("SUPER NINTENDO");
    info.host_shortcuts_offered = 1; // model-held bindings with a pad column
    info.host_shortcut_labels = kShortcuts;
    info.host_shortcut_count = 2;
    init(info);
    // Text can be measured only after a frame has set the current font, so the page is drawn once
    // before CalcTextSize.
    draw(panel_controller_config_draw, 700);
    ASSERT_LE(ImGui::CalcTextSize("Select").x + 20, 70.0f) << "the label column is its minimum";
    // The limits are multiples of 328 pixels per column: 656 is two, 984 three and 1312 four,
    // while 655 falls one short of two. 3000 would have room for nine but stays at four.
    struct Case {
        float avail;
        int first_row;
    } cases[] = {{655, 1}, {656, 2}, {984, 3}, {1312, 4}, {3000, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.avail);
        // The window and the section's child each pad by 8 on both sides.
        const std::string t = draw(panel_controller_config_draw, c.avail + 32, 1400);
        ASSERT_TRUE(has(t, "INPUT BINDINGS - PLAYER 1"));
        float x, y[5];
        const char* names[5] = {"Up", "Down", "Left", "Right", "A"};
        for (int i = 0; i < 5; i++)
            ASSERT_TRUE(gui_.find_text(names[i], &x, &y[i])) << names[i];
        int n = 1;
        // The columns are counted as the labels that share the first one's height. Five labels are
        // enough, since with four columns "A" already starts the second row.
        while (n < 5 && y[n] == y[0])
            n++;
        EXPECT_EQ(n, c.first_row);
    }
    const std::string t = draw(panel_controller_config_draw, 700);
    EXPECT_TRUE(has(t, "HOST SHORTCUTS"));
    EXPECT_FALSE(has(t, "GAMEPAD BINDINGS"));
}

TEST_F(Pages, TwoSlotProfilesShowAButtonPerSlot)
{
    init(kvlaunch::console_info("NINTENDO 64"));
    load_binds(nullptr);
    launcher_model_set_source(m_.get(), 0, 1, 0, nullptr, nullptr);
    std::string t = draw(panel_controller_config_draw, 1300);
    EXPECT_TRUE(in_order(t, {"KEYBOARD BINDINGS - PLAYER 1", "A", "B", "Z", "Start", "Reset to Defaults"}));
    EXPECT_FALSE(has(t, "HOST SHORTCUTS"));
    EXPECT_FALSE(has(t, "[ press a key"));
    // Binding 2 is Z, after A and B, and slot 1 is the second of its two buttons. The prompt must
    // therefore stand between "Z" and "Start", and only once.
    launcher_model_begin_capture_slot(m_.get(), 2, 1);
    t = draw(panel_controller_config_draw, 1300);
    const size_t at = t.find("[ press a key... ]");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(t.find("[ press a key", at + 1), std::string::npos) << "only the captured slot listens";
    EXPECT_TRUE(in_order(t, {"Z", "[ press a key... ]", "Start", "Listening... (Esc cancels)"}));
}

TEST_F(Pages, GyroMeterClampsAndNamesThePad)
{
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    info.gyro_offered = 1;
    init(info);
    load_binds(nullptr);
    std::string t = draw(panel_controller_config_draw, 1300);
    EXPECT_TRUE(has(t, "No gyro controller detected"));
    EXPECT_TRUE(drawn("MOTION"));

    g_pads[0] = pad_record(9, "Motion Pad", "9999");
    g_pads[0].gyro_valid = 1;
    g_pads[0].gyro = 10.0f;
    g_pad_count = 1;
    set_pad_player(0, "Motion Pad", "9999", 9);
    m_->settings.gyro_sensitivity = 4;
    const LauncherPadInfo* pad = nullptr;
    float rate = 0;
    // 10 rad/s at sensitivity 4 goes past the range, so the output stops at 1536. Its sign is
    // opposite to the sensor's, as the reversed rate below shows again.
    EXPECT_FLOAT_EQ(launcher_gyro_output(m_.get(), &pad, &rate), -1536.0f);
    // The pad returned is the entry in g_pads itself and not a copy. Both out parameters may be
    // null, as in the calls below.
    EXPECT_EQ(pad, &g_pads[0]);
    EXPECT_FLOAT_EQ(rate, 10.0f);
    t = draw(panel_controller_config_draw, 1300);
    EXPECT_TRUE(has(t, "Output -1536 / 1536   Sensor +10.00 rad/s"));
    g_pads[0].gyro = -10.0f;
    EXPECT_FLOAT_EQ(launcher_gyro_output(m_.get(), nullptr, nullptr), 1536.0f);
    g_pads[0].gyro = -0.5f;
    m_->settings.gyro_sensitivity = 1;
    // Within the range nothing is clamped: 0.5 rad/s at sensitivity 1 gives 64, which is 128 for
    // each rad/s, again with the sign turned.
    EXPECT_FLOAT_EQ(launcher_gyro_output(m_.get(), nullptr, nullptr), 64.0f);

    // Matched by GUID alone; a pad without the sensor says so.
    g_pads[0].gyro_valid = 0;
    m_->pad_device_id[0] = 0;
    t = draw(panel_controller_config_draw, 1300);
    EXPECT_TRUE(has(t, "Selected controller has no gyro sensor"));
    EXPECT_TRUE(has(t, "Output +0 / 1536"));

    // Players 2 to 8 have no motion section.
    launcher_model_open_config(m_.get(), 1);
    t = draw(panel_controller_config_draw, 1300);
    EXPECT_FALSE(has(t, "gyro"));
}

// Shared by the two callbacks below and the camera test. The callbacks copy it out at each
// request, so the test can change the feature between draws without a new init.
DudedoLauncherCModFeature s_feature;
int32_t one_feature(void*) { return 1; }
// Answers only for index 0, in line with the count of one. Any other index returns 0 and leaves
// out untouched.
int32_t get_feature(void*, int32_t i, DudedoLauncherCModFeature* out)
{
    if (i != 0)
        return 0;
    *out = s_feature;
    return 1;
}

TEST_F(Pages, CameraSectionOnlyWithACameraFeature)
{
    DudedoLauncherCModProvider provider;
    // Callbacks that the test does not supply must be null and not stray values from the stack.
    std::memset(&provider, 0, sizeof provider);
    provider.feature_count = one_feature;
    provider.feature_get = get_feature;
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    info.mod_provider = &provider;
    std::memset(&s_feature, 0, sizeof s_feature);
    s_feature.enabled = 1;
    init(info);
    load_binds(nullptr);
    std::string t = draw(panel_controller_config_draw, 1300);
    EXPECT_FALSE(has(t, "Look up"));
    // The section needs a feature that is enabled and takes camera input. The test turns on one
    // condition at a time, then switches enabled off, and at the end looks at player 2, who has no
    // such section.
    s_feature.camera_input = 1;
    t = draw(panel_controller_config_draw, 1300);
    EXPECT_TRUE(drawn("3D CAMERA"));
    EXPECT_TRUE(in_order(t, {"Look up", "Right stick up", "Toggle Voxel 3D", "Reset Camera Bindings"}));
    s_feature.enabled = 0;
    EXPECT_FALSE(has(draw(panel_controller_config_draw, 1300), "Look up"));
    s_feature.enabled = 1;
    launcher_model_open_config(m_.get(), 1);
    EXPECT_FALSE(has(draw(panel_controller_config_draw, 1300), "Look up"));
}

/* ---- Other consoles' panels ---- */

TEST_F(Pages, NoneOfTheOtherConsolesPanelsOnThePlayStation)
{
    init(kvlaunch::psx_info());
    EXPECT_FALSE(avail_identity(m_.get()));
    EXPECT_FALSE(avail_solar(m_.get()));
    EXPECT_FALSE(avail_tpak(m_.get()));
}

TEST_F(Pages, IdentityPanelEditsThePlayerName)
{
    DudedoLauncherCGameInfo info = kvlaunch::console_info("NINTENDO DS");
    info.identity_offered = 1;
    info.identity_hint = "Shown on the other console's screen.";
    init(info);
    ASSERT_TRUE(avail_identity(m_.get()));
    const std::string t = draw(panel_identity_draw);
    EXPECT_TRUE(drawn("ONLINE"));
    EXPECT_TRUE(in_order(t, {"Player name", "Shown on the other console's screen."}));
    // The test stores no player name, so the field shows this text in its place.
    EXPECT_TRUE(drawn("console default"));
}

TEST_F(Pages, SolarPanelShowsFullSunAndEditsTheCodes)
{
    DudedoLauncherCGameInfo info = kvlaunch::console_info("GAME BOY ADVANCE");
    info.solar_offered = 1;
    init(info);
    ASSERT_TRUE(avail_solar(m_.get()));
    m_->settings.solar_source = 0;
    // A stored 0 does not mean no sun: the panel shows it as 900 W/m².
    m_->settings.solar_full_sun = 0;
    std::string t = draw(panel_solar_draw);
    EXPECT_TRUE(drawn("SOLAR SENSOR"));
    EXPECT_TRUE(in_order(t, {"Light source", "Live \xE2\x9C\x93", "Fixed", "Postal code",
                             "(not set \xE2\x80\x94 sensor stays dark)", "Edit", "Country", "us", "Edit", "Full sun",
                             "900 W/m\xC2\xB2"}));

    // Edit, type, save.
    ASSERT_TRUE(gui_.click_text("Edit"));
    t = draw(panel_solar_draw);
    EXPECT_TRUE(in_order(t, {"Postal code", "Save", "Cancel", "Country"}));
    float x, y;
    ASSERT_TRUE(gui_.find_text("Save", &x, &y));
    // The field itself has no text to click on, so the test aims 100 pixels to the left of the
    // Save button beside it. Press and release are drawn separately so that the field has the
    // focus before any characters come.
    ImGui::GetIO().MousePos = ImVec2(x - 100, y); // into the field
    ImGui::GetIO().MouseDown[0] = true;
    draw(panel_solar_draw);
    ImGui::GetIO().MouseDown[0] = false;
    draw(panel_solar_draw);
    // The characters are only queued here and reach the field in the next draw. The blanks at both
    // ends are there to be trimmed on Save.
    for (const char* c = " 80331 "; *c; c++)
        ImGui::GetIO().AddInputCharacter((unsigned)*c);
    draw(panel_solar_draw);
    ASSERT_TRUE(gui_.click_text("Save"));
    t = draw(panel_solar_draw);
    EXPECT_STREQ(m_->settings.solar_zip, "80331") << "trimmed by the model";
    EXPECT_TRUE(in_order(t, {"Postal code", "80331", "Edit"}));

    // Cancel keeps the stored code.
    ASSERT_TRUE(gui_.click_text("Edit"));
    draw(panel_solar_draw);
    ASSERT_TRUE(gui_.click_text("Cancel"));
    t = draw(panel_solar_draw);
    EXPECT_TRUE(in_order(t, {"Postal code", "80331", "Edit"}));

    ASSERT_TRUE(gui_.click_text("Fixed"));
    draw(panel_solar_draw);
    // Away from the button: a tooltip window ends the frame's log.
    ImGui::GetIO().MousePos = ImVec2(-1, -1);
    t = draw(panel_solar_draw);
    EXPECT_EQ(m_->settings.solar_source, 1);
    EXPECT_TRUE(in_order(t, {"Live", "Fixed \xE2\x9C\x93", "Level"}));
    EXPECT_FALSE(has(t, "Postal code"));
}

// Stands in for the console's cartridge reader: a path with "red" in it is a known cartridge, and
// anything else returns 0 with a cleared record.
int32_t inspect_cart(const char* rom, const char*, DudedoLauncherCTpakInfo* out)
{
    std::memset(out, 0, sizeof *out);
    if (!std::strstr(rom, "red"))
        return 0;
    std::snprintf(out->title, sizeof out->title, "%s", "POKEMON RED");
    std::snprintf(out->trainer, sizeof out->trainer, "%s", "ASH");
    std::snprintf(out->trainer_id, sizeof out->trainer_id, "%s", "12345");
    out->picture = 2;
    return 1;
}

TEST_F(Pages, TransferPakTilesOpenTheDialogForTheirSlot)
{
    DudedoLauncherCGameInfo info = kvlaunch::console_info("NINTENDO 64");
    info.tpak_ports = 2;
    info.tpak_inspect = inspect_cart;
    init(info);
    ASSERT_TRUE(avail_tpak(m_.get()));
    // Only the first port gets a cartridge, so each button text is unique: "Configure" on tile 1
    // and "Insert..." on tile 2.
    launcher_model_set_tpak_rom(m_.get(), 0, "/carts/red.gb");
    std::string t = draw(panel_tpak_draw);
    EXPECT_TRUE(drawn("TRANSFER PAK 1") && drawn("TRANSFER PAK 2"));
    EXPECT_TRUE(in_order(t, {"POKEMON RED", "Configure", "Empty", "Insert..."}));
    float x1, y1, x2, y2;
    ASSERT_TRUE(gui_.find_text("POKEMON RED", &x1, &y1));
    ASSERT_TRUE(gui_.find_text("Empty", &x2, &y2));
    EXPECT_FLOAT_EQ(y1, y2) << "tiles share one line";

    // The second tile's button.
    ASSERT_TRUE(gui_.click_text("Insert..."));
    t = draw(panel_tpak_draw);
    // Slots count from 0 and the dialog's ports from 1, so slot 1 is headed PORT 2.
    EXPECT_EQ(g_tpak_modal_slot, 1);
    EXPECT_TRUE(drawn("PORT 2"));
    EXPECT_TRUE(drawn("No cartridge inserted"));
    ASSERT_TRUE(gui_.click_text("Done"));
    draw(panel_tpak_draw);
    EXPECT_FALSE(drawn("No cartridge inserted"));

    // The first tile's picture.
    ImGui::GetIO().MousePos = ImVec2(x1, y1 - 30);
    // The point is 30 pixels above the tile's title, inside its picture. The title's place was
    // taken before the dialog opened and still holds, as the tiles do not move.
    ImGui::GetIO().MouseDown[0] = true;
    draw(panel_tpak_draw);
    ImGui::GetIO().MouseDown[0] = false;
    draw(panel_tpak_draw);
    EXPECT_EQ(g_tpak_modal_slot, 0);
    EXPECT_TRUE(drawn("PORT 1"));
    EXPECT_TRUE(drawn("Trainer ASH") && drawn("ID 12345"));
    EXPECT_TRUE(drawn("Default (runtime chooses)"));
    ASSERT_TRUE(gui_.click_text("Remove cartridge"));
    draw(panel_tpak_draw);
    // Removing the cartridge clears the stored path, and the dialog stays open to show the empty
    // port.
    EXPECT_STREQ(m_->settings.tpak_rom[0], "");
    EXPECT_TRUE(drawn("No cartridge inserted"));
}

} // namespace
