// The host frame's input side with virtual gamepads: pad removal, rumble,
// the menu chords, and the modal menus (opening rules, the runtime menu's
// navigation and fallback, the rewind browser's held controls, the input
// guard, quitting from a loop). The menus' own services are a recording
// set; each loop pass may inject scripted events.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "captured_output.h"
#include "devices/sio.h"
#include "devices/sio_internal.h"
#include "diagnostics/crash_trace.h"
#include "input/host_keymap.h"
#include "host/host_frame.h"
#include "host/host_menus.h"
#include "host/module_settings.h"
#include "host/start_options.h"
#include "input/controller_map.h"
#include "input/pad_sample.h"
#include "input_fixture.h"
#include "overlays/host_osd.h"
#include "present_test_util.h"
#include "states/savestate_menu.h"
#include "case_names.h"

namespace {

int32_t s_exit_status = -1;
void record_exit(int32_t status) { s_exit_status = status; }

// Counted in nanoseconds, as SetUp installs it with a frequency of 1000000000. It stands still
// unless a test adds to it.
uint64_t s_now_ns = 5000000000ull;
uint64_t fake_counter() { return s_now_ns; }

SDL_Event down(uint32_t key, int32_t sc, bool repeat = false)
{
    return kvi::key_event(SDL_EVENT_KEY_DOWN, key, sc, 0, repeat);
}
SDL_Event up(uint32_t key, int32_t sc) { return kvi::key_event(SDL_EVENT_KEY_UP, key, sc); }
SDL_Event quit_event()
{
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = SDL_EVENT_QUIT;
    return e;
}

// SDL forms the keycode of a key without a character from its scancode with bit 30 set: F1 is
// scancode 58, or 0x3A, which gives 0x4000003A.
constexpr uint32_t kF1 = 0x4000003Au, kF7 = 0x40000040u, kF8 = 0x40000041u;
constexpr int32_t kScF1 = 58, kScF7 = 64, kScF8 = 65;

// ---- the recording menu services --------------------------------------------------

struct Recorder {
    int pause_loops = 0;
    bool rewind_open = false;
    int rewind_toggles = 0;
    // One entry for each browser pass, in the order left, right, accept, cancel.
    std::vector<std::array<bool, 4>> nav;
    int creates = 0;
    // Makes rec_create return null, which sends the host to its fallback menu.
    bool create_fails = false;
    // One entry for each call in the order action, pressed, repeat.
    std::vector<std::array<int32_t, 3>> inputs;
    int closes = 0;
    int presents = 0;
    std::deque<std::vector<SDL_Event>> script;  // events pushed at each loop pass
};
Recorder s_rec;
// Only its address is used, as a non-null menu handle; the recording functions never read through
// it.
int s_menu_object;

// Behaves like a pause menu that is closed at once: it clears the open flag, keeps the slot and
// arms the input guard. It never presents, so it uses up no script step.
void rec_pause_loop()
{
    s_rec.pause_loops++;
    savestate_menu_open = false;
    psx_savestate_menu_set_state(0, savestate_menu_slot);
    input_guard_arm();
}
bool rec_rewind_is_open() { return s_rec.rewind_open; }
int32_t rec_rewind_toggle()
{
    s_rec.rewind_toggles++;
    s_rec.rewind_open = !s_rec.rewind_open;
    return 1;
}
void rec_rewind_nav(bool l, bool r, bool a, bool c, uint32_t)
{
    s_rec.nav.push_back({l, r, a, c});
    s_rec.rewind_open = false;  // one pass is enough to see the controls
}
DudedoRuntimeUi* rec_create()
{
    s_rec.creates++;
    return s_rec.create_fails ? nullptr : (DudedoRuntimeUi*)&s_menu_object;
}
void rec_open(DudedoRuntimeUi*) { runtime_settings_menu_open = true; }
// Back closes the menu, as this is what lets the host's loop end; the other actions are only
// recorded.
void rec_input(DudedoRuntimeUi*, int32_t action, int32_t pressed, int32_t repeat)
{
    s_rec.inputs.push_back({action, pressed, repeat});
    if (action == RUNTIME_UI_BACK)
        runtime_settings_menu_open = false;
}
void rec_close()
{
    s_rec.closes++;
    runtime_settings_menu_open = false;
}
void rec_sync() {}
// Drives the menu loops. A pass polls its input first and presents afterwards, so the events
// pushed here are seen by the following pass, and the first pass sees only what the test queued
// before the frame.
void rec_present()
{
    // Counted before the early return, so the pass that closed the menu is included.
    s_rec.presents++;
    if (!runtime_settings_menu_open && !s_rec.rewind_open)
        return;  // the pass that closed the menu
    // An empty script means that the loop ran past its last step. A step without events is
    // different: it lets one more pass go by.
    if (s_rec.script.empty()) {
        // A loop the script did not close: end it rather than hang.
        ADD_FAILURE() << "menu loop outlived its script";
        s_rec.rewind_open = false;
        runtime_settings_menu_open = false;
        return;
    }
    for (SDL_Event e : s_rec.script.front())
        SDL_PushEvent(&e);
    s_rec.script.pop_front();
}

// The initializer is positional, so the order must follow the fields of HostMenuServices. The
// table is static because the host keeps using it through a pointer while a test runs.
const HostMenuServices k_recording = {rec_pause_loop, rec_rewind_is_open, rec_rewind_toggle, rec_rewind_nav,
                                      rec_create,     rec_open,           rec_input,         rec_close,
                                      rec_sync,       rec_present};

class FrameInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tests run before these in the same process may leave a headless
        // run or a held Turbo behind.
        g_headless = 0;
        host_frame_test_set_turbo_held(0);
        // The default hotkeys: a start-up test may have read a config.ini
        // that moved them.
        host_keymap_load(nullptr);
        kvh::quiet_presentation();
        kvh::sdl_start(640, 480);
        SDL_SetHint("SDL_JOYSTICK_HIDAPI", "0");
        // As the front end asks: the pad counts while the window has no focus.
        SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
        // Comes after both hints so that the joystick drivers start with them. If it fails,
        // GoogleTest skips the test body but still runs TearDown.
        ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_GAMEPAD)) << SDL_GetError();
        kvh::Display d;
        kvh::gpu_display(d);
        kvi::reset_input_state();
        sio_init();
        sio_set_pad_connected(0, 1);
        g_offline_pad_count = 1;
        host_frame_set_exit_fn(record_exit);
        s_exit_status = -1;
        // A new recorder for each test, so counts and leftover script steps do not carry over.
        s_rec = Recorder{};
        host_menus_set_services_for_tests(&k_recording);
        platform_sdl_override_performance_counter(fake_counter, 1000000000ull);
    }
    void TearDown() override
    {
        host_menus_set_services_for_tests(nullptr);
        host_frame_test_set_turbo_held(-1);
        platform_sdl_override_performance_counter(nullptr, 0);
        kvi::reset_input_state();
        kvi::release_stand_ins();
        // Calls the library function and not the fixture's detach, which erases from pads and
        // would invalidate this loop. The pads go before SDL is stopped.
        for (SDL_JoystickID id : pads)
            kvi::detach(id);
        kvh::sdl_stop();
    }
    // Attaches a pad and binds it to the first player at once, without a host frame, so a test can
    // press buttons before its first frame.
    SDL_JoystickID player_pad(const char* name = "Player Pad")
    {
        const SDL_JoystickID id = attach(name);
        g_players[0].source = PSX_SOURCE_GAMEPAD;
        refresh_player_devices();
        EXPECT_EQ(g_players[0].joystick_id, (int32_t)id);
        return id;
    }
    SDL_JoystickID attach(const char* name)
    {
        const SDL_JoystickID id = kvi::attach(name);
        pads.push_back(id);
        return id;
    }
    void detach(SDL_JoystickID id)
    {
        kvi::detach(id);
        // Forgotten here so that TearDown does not detach the same pad twice.
        std::erase(pads, id);
    }
    static void push(SDL_Event e) { ASSERT_TRUE(SDL_PushEvent(&e)); }
    std::vector<SDL_JoystickID> pads;
};

} // namespace

// ---- devices and rumble -------------------------------------------------------------

TEST_F(FrameInput, RemovingThePlayersPadStopsItsMotorsAndClosesIt)
{
    const SDL_JoystickID mine = player_pad();
    const SDL_JoystickID other = attach("Other Pad");
    pad_rumble_small = 1;
    pad_rumble_large = 0x40;
    sdl_vblank_present();
    ASSERT_EQ(platform_sdl_rumble_log().count, 1u);

    detach(other);
    sdl_vblank_present();
    EXPECT_NE(g_players[0].gamepad, nullptr) << "another pad's removal changes nothing";
    EXPECT_EQ(g_players[0].joystick_id, (int32_t)mine);
    // Read just before the removal because a running pair is sent again with each frame; only the
    // difference from here belongs to the removal.
    const uint32_t sends = platform_sdl_rumble_log().count;

    SDL_Gamepad* before = g_players[0].gamepad;
    detach(mine);
    sdl_vblank_present();
    const PlatformRumbleLog log = platform_sdl_rumble_log();
    // The motor values are still set, yet removal adds exactly one request, a stop with zero
    // strength and zero duration.
    EXPECT_EQ(log.count, sends + 1);
    EXPECT_EQ(log.low, 0);
    EXPECT_EQ(log.high, 0);
    EXPECT_EQ(log.duration_ms, 0u);
    EXPECT_NE(g_players[0].gamepad, before);
    EXPECT_EQ(g_players[0].gamepad, nullptr);
    EXPECT_EQ(g_players[0].joystick_id, -1);
}

TEST_F(FrameInput, ANewPadTakesThePlayersPlace)
{
    const SDL_JoystickID mine = player_pad();
    detach(mine);
    sdl_vblank_present();
    ASSERT_EQ(g_players[0].gamepad, nullptr);
    const SDL_JoystickID next = attach("Next Pad");
    // No call to refresh_player_devices is needed here: the player's source is still a gamepad, so
    // the frame itself binds the newly arrived pad.
    sdl_vblank_present();
    EXPECT_EQ(g_players[0].joystick_id, (int32_t)next);
}

// One frame of guest motor values and the request expected after it. The small motor is on or off
// and drives the high side, 1 giving 0xFFFF. The large one drives the low side with its byte
// doubled, so 0x80 gives 0x8080.
struct RumbleStep {
    uint8_t small, large;
    uint32_t sends;  // requests so far
    uint16_t low, high;
    uint32_t duration;
};

struct RumbleCase {
    const char* label;
    std::vector<RumbleStep> steps;
};

// GoogleTest finds this by argument lookup and prints the label in failures instead of the raw
// bytes of the case.
void PrintTo(const RumbleCase& c, std::ostream* os) { *os << c.label; }

class RumbleTable : public FrameInput, public ::testing::WithParamInterface<RumbleCase> {};

TEST_P(RumbleTable, Sends)
{
    player_pad();
    int frame = 0;
    for (const RumbleStep& s : GetParam().steps) {
        pad_rumble_small = s.small;
        pad_rumble_large = s.large;
        sdl_vblank_present();
        const PlatformRumbleLog log = platform_sdl_rumble_log();
        EXPECT_EQ(log.count, s.sends) << "frame " << frame;
        // Strengths are compared only when the count is right. Otherwise the log holds no request
        // or a different one, and the count check has already reported the failure.
        if (s.sends && log.count == s.sends) {
            EXPECT_EQ(log.low, s.low) << "frame " << frame;
            EXPECT_EQ(log.high, s.high) << "frame " << frame;
            EXPECT_EQ(log.duration_ms, s.duration) << "frame " << frame;
        }
        frame++;
    }
}

// The sequences fix when a request is sent: idle from the start sends nothing, a running pair is
// sent in each frame even if unchanged, and the change to idle sends one stop and then stays
// quiet, so the count goes 1, 2, 2.
INSTANTIATE_TEST_SUITE_P(
    Frames, RumbleTable,
    ::testing::Values(
        RumbleCase{"first_frame_idle", {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}},
        RumbleCase{"first_frame_running", {{1, 0, 1, 0, 0xFFFF, 100}}},
        RumbleCase{"running_pair_is_resent", {{0, 0, 0, 0, 0, 0}, {0, 0x80, 1, 0x8080, 0, 100}, {0, 0x80, 2, 0x8080, 0, 100}}},
        RumbleCase{"change_to_idle_sends_a_stop",
                   {{1, 0xFF, 1, 0xFFFF, 0xFFFF, 100}, {0, 0, 2, 0, 0, 0}, {0, 0, 2, 0, 0, 0}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(FrameInput, RefusedRumbleIsReportedOnce)
{
    const SDL_JoystickID id = player_pad();
    platform_sdl_virtual_gamepad_refuse_rumble(id, true);
    kvtest::CapturedStderr captured_err;
    // Three different strengths make three separate requests, each of them refused. The log counts
    // all three, while the message appears once and calls the first player slot 1.
    for (uint8_t large : {0x10, 0x20, 0x30}) {
        pad_rumble_large = large;
        sdl_vblank_present();
    }
    const std::string err = captured_err.text();
    EXPECT_EQ(err, "kestrovan runtime: controller for slot 1 rejected rumble: the pad refused rumble\n");
    EXPECT_EQ(platform_sdl_rumble_log().count, 3u);
}

// ---- chords ---------------------------------------------------------------------------

TEST_F(FrameInput, ChordsActOnTheirRisingEdge)
{
    const SDL_JoystickID id = player_pad();
    // The button presses below are chosen for these two chord values, so a changed default stops
    // the test here instead of failing further down.
    ASSERT_EQ(g_hotkey_pad_save_state_menu, 2040);
    ASSERT_EQ(g_hotkey_pad_rewind, 1272);
    platform_sdl_virtual_gamepad_set_button(id, 4, true);   // Back
    platform_sdl_virtual_gamepad_set_button(id, 10, true);  // right shoulder
    sdl_vblank_present();
    EXPECT_EQ(s_rec.pause_loops, 1);
    EXPECT_EQ(savestate_menu_open_key, 0) << "opened by the chord";
    sdl_vblank_present();
    EXPECT_EQ(s_rec.pause_loops, 1) << "held: no new edge";
    // Back stays held all the time; letting go of one button breaks the chord, and pressing it
    // again makes a new edge.
    platform_sdl_virtual_gamepad_set_button(id, 10, false);
    sdl_vblank_present();
    platform_sdl_virtual_gamepad_set_button(id, 10, true);
    sdl_vblank_present();
    EXPECT_EQ(s_rec.pause_loops, 2);

    platform_sdl_virtual_gamepad_set_button(id, 10, false);
    // Back is still down from above, so this one button completes the rewind chord.
    platform_sdl_virtual_gamepad_set_button(id, 8, true);  // right stick click
    s_rec.script = {{}};
    sdl_vblank_present();
    EXPECT_EQ(s_rec.rewind_toggles, 1);
    EXPECT_EQ(s_rec.nav.size(), 1u) << "the browser loop ran";
    sdl_vblank_present();
    EXPECT_EQ(s_rec.rewind_toggles, 1);
}

// ---- opening rules ----------------------------------------------------------------------

TEST_F(FrameInput, SaveStateMenuIgnoredWhileRewindIsOpen)
{
    s_rec.rewind_open = true;
    s_rec.script = {{}};
    push(down(kF7, kScF7));
    sdl_vblank_present();
    EXPECT_EQ(s_rec.pause_loops, 0);
    EXPECT_FALSE(savestate_menu_open);
}

TEST_F(FrameInput, RuntimeMenuIgnoredWhileSaveStateMenuIsOpen)
{
    // Both keys arrive in the same frame. The events are handled before a menu loop runs, so F1
    // already finds the save state menu marked open and is dropped.
    push(down(kF7, kScF7));
    push(down(kF1, kScF1));
    sdl_vblank_present();
    EXPECT_EQ(s_rec.pause_loops, 1);
    EXPECT_EQ(savestate_menu_open_key, (int32_t)kF7);
    EXPECT_EQ(s_rec.creates, 0);
    EXPECT_FALSE(runtime_settings_menu_open);
}

TEST_F(FrameInput, SaveStateMenuIgnoredWhileRuntimeMenuIsOpen)
{
    push(down(kF1, kScF1));
    push(down(kF7, kScF7));
    // The runtime menu needs a step that closes it: Escape becomes Back, and rec_input then clears
    // the open flag.
    s_rec.script = {{down(0x1Bu, 41)}};
    sdl_vblank_present();
    EXPECT_EQ(s_rec.creates, 1);
    EXPECT_EQ(s_rec.pause_loops, 0);
    EXPECT_FALSE(runtime_settings_menu_open);
}

TEST_F(FrameInput, SaveStateHotkeyTwiceInOneFrameClosesWithItsMessage)
{
    // The second press arrives before the loop has started and turns the menu off again, so the
    // pause loop does not run at all.
    push(down(kF7, kScF7));
    push(down(kF7, kScF7));
    sdl_vblank_present();
    EXPECT_EQ(s_rec.pause_loops, 0);
    EXPECT_STREQ(host_osd_last_message(), "Save states closed");
}

// ---- the runtime settings loop -------------------------------------------------------

TEST_F(FrameInput, OpeningKeyRepeatsAreIgnoredUntilReleased)
{
    push(down(kF1, kScF1));
    // The repeat of the still held F1 is swallowed, the release ends that state, and the next F1
    // counts as Back. A single recorded input therefore proves that the first event did nothing.
    s_rec.script = {{down(kF1, kScF1, true)}, {up(kF1, kScF1)}, {down(kF1, kScF1)}};
    sdl_vblank_present();
    ASSERT_EQ(s_rec.inputs.size(), 1u);
    EXPECT_EQ(s_rec.inputs[0], (std::array<int32_t, 3>{RUNTIME_UI_BACK, 1, 0}));
    EXPECT_FALSE(runtime_settings_menu_open);
    EXPECT_EQ(runtime_settings_menu_open_key, 0);
}

TEST_F(FrameInput, MenuNavigationFromKeysAndPad)
{
    const SDL_JoystickID id = player_pad();
    push(down(kF1, kScF1));
    // The keys of the first step reach the menu in the second pass. The two empty steps give the
    // held d-pad further passes in which it must add nothing.
    s_rec.script = {{down(0x0Du, 40), down(0x4000004Fu, 79, true), down(0x40000052u, 82)},
                    {},
                    {},
                    {down(0x08u, 42)}};
    // The pad's d-pad down is held from the start: one edge, one event.
    platform_sdl_virtual_gamepad_set_button(id, 12, true);
    sdl_vblank_present();
    // Down comes first because the pad is read in the first pass, before the script has pushed a
    // key. Right carries a 1 as its last value since its event was a repeat.
    const std::vector<std::array<int32_t, 3>> expected = {
        {RUNTIME_UI_DOWN, 1, 0}, {RUNTIME_UI_ACCEPT, 1, 0}, {RUNTIME_UI_RIGHT, 1, 1}, {RUNTIME_UI_UP, 1, 0},
        {RUNTIME_UI_BACK, 1, 0}};
    EXPECT_EQ(s_rec.inputs, expected);
}

TEST_F(FrameInput, FallbackMenuTogglesThePortRouteAndClosesOnEscapeOrBackspace)
{
    for (const auto& [key, sc] : std::vector<std::pair<uint32_t, int32_t>>{{0x1Bu, 41}, {0x08u, 42}}) {
        // Both rounds start with the menus reset and a new recorder, so each sees one attempt to
        // create the menu.
        host_menus_reset_for_tests();
        s_rec = Recorder{};
        s_rec.create_fails = true;
        g_controller_ports_swapped = 0;
        push(down(kF1, kScF1));
        // If the repeated Space were accepted, the ports would be swapped twice and end at 0
        // again, so the 1 expected below catches it.
        s_rec.script = {{down(0x20u, 44)}, {down(0x20u, 44, true)}, {down(key, sc)}};
        s_now_ns += 1000000000ull;
        sdl_vblank_present();
        EXPECT_EQ(g_controller_ports_swapped, 1) << "one fresh Space, the repeat ignored";
        EXPECT_FALSE(runtime_settings_menu_open);
        EXPECT_STREQ(host_osd_last_message(), "Runtime settings closed");
        EXPECT_EQ(s_rec.creates, 1);
        // The guard after the loop: at least 90 ms, at most 700 ms from now.
        const uint32_t now = (uint32_t)SDL_GetTicks();
        EXPECT_EQ(g_savestate_input_guard_min_until, now + 90u);
        EXPECT_EQ(g_savestate_input_guard_max_until, now + 700u);
    }
    // The next press tries to create the menu again and opens it.
    s_rec.create_fails = false;
    push(down(kF1, kScF1));
    s_rec.script = {{down(0x1Bu, 41)}};
    s_now_ns += 1000000000ull;
    sdl_vblank_present();
    EXPECT_EQ(s_rec.creates, 2);
    EXPECT_EQ(g_runtime_settings_ui, (DudedoRuntimeUi*)&s_menu_object);
    EXPECT_EQ(s_rec.inputs.size(), 1u) << "Escape went to the menu model";
}

TEST_F(FrameInput, FallbackMenuClosesOnThePadsEastButton)
{
    const SDL_JoystickID id = player_pad();
    s_rec.create_fails = true;
    push(down(kF1, kScF1));
    // Pressed before the menu opens and not released, so the fallback menu closes on the button
    // being down, without waiting for a new press.
    platform_sdl_virtual_gamepad_set_button(id, 1, true);
    sdl_vblank_present();
    EXPECT_FALSE(runtime_settings_menu_open);
    EXPECT_EQ(s_rec.presents, 1) << "closed at the first poll";
}

TEST_F(FrameInput, QuitInsideAMenuLoopShutsDownAndExitsZero)
{
    player_pad();
    // The real exit first: SDL answers one empty poll after it saw a quit.
    host_frame_set_exit_fn(nullptr);
    // The child process does the exit, so the pad, the queue and the recorder here are untouched
    // and the same steps can run again below.
    EXPECT_EXIT(
        {
            push(down(kF1, kScF1));
            s_rec.script = {{quit_event()}};
            sdl_vblank_present();
        },
        ::testing::ExitedWithCode(0), "");

    // With the recording hook the call returns, so the state left by the shutdown can be examined.
    host_frame_set_exit_fn(record_exit);
    push(down(kF1, kScF1));
    s_rec.script = {{quit_event()}};
    sdl_vblank_present();
    EXPECT_EQ(s_exit_status, 0);
    EXPECT_STREQ(psx_crash_trace_exit_origin(), "sdl_window_close");
    EXPECT_EQ(g_players[0].gamepad, nullptr) << "shutdown closed the pad";
}

// ---- the rewind browser ----------------------------------------------------------------

TEST_F(FrameInput, RewindHeldControlsAndTheGuard)
{
    const SDL_JoystickID id = player_pad();
    push(down(kF8, kScF8));
    s_rec.script = {{}};
    // One step past the limit: -16001 counts as left, while the -16000 used below does not.
    platform_sdl_virtual_gamepad_set_axis(id, 0, -16001);
    sdl_vblank_present();
    ASSERT_EQ(s_rec.nav.size(), 1u);
    EXPECT_EQ(s_rec.nav[0], (std::array<bool, 4>{true, false, false, false}));
    EXPECT_EQ(g_savestate_input_guard_max_until, (uint32_t)SDL_GetTicks() + 700u);

    // Opened directly and not by its key, so the frame goes into the loop with controls that are
    // already held.
    s_rec.rewind_open = true;
    s_rec.script = {{}};
    platform_sdl_virtual_gamepad_set_axis(id, 0, -16000);
    platform_sdl_virtual_gamepad_set_button(id, 8, true);  // right stick click: cancel
    kvi::hold_keys({29});                                   // Z: accept
    sdl_vblank_present();
    ASSERT_EQ(s_rec.nav.size(), 2u);
    // The stick at -16000 gives no left, and accept and cancel held together are both passed on in
    // the same pass, with neither hiding the other.
    EXPECT_EQ(s_rec.nav[1], (std::array<bool, 4>{false, false, true, true}));
}
