// The save-state menu: its image (slot cards with thumbnails, the route
// panel, the settings model's view), the pause loop driven by scripted
// events, virtual gamepads and an injected clock, the requests it stages,
// the result messages and the re-staging after a load.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "captured_output.h"
#include "devices/audio_out.h"
#include "disc_builder.h"
#include "fake_kernel.h"
#include "golden_picture.h"
#include "host/frame_pacing.h"
#include "host/host_frame.h"
#include "host/host_menus.h"
#include "host/runtime_perf.h"
#include "host/present_route.h"
#include "input/controller_map.h"
#include "input/host_keymap.h"
#include "input/pad_sample.h"
#include "input_fixture.h"
#include "machine/psx_cycles.h"
#include "machine/scheduler.h"
#include "overlays/host_osd.h"
#include "platform/message_box.h"
#include "states/pst_stream.h"
#include "states/savestate.h"
#include "states/savestate_menu.h"
#include "states_fixture.h"
#include "test_files.h"
#include "case_names.h"

namespace {

constexpr uint32_t kEntry = 0x80010000u;

std::string golden(const std::string& name) { return std::string(KV_TEST_DATA_DIR) + "/savestate_menu/" + name + ".png"; }

// Takes the .pst path that savestate_slot_path builds and swaps its last four characters for ext,
// so ext must bring its own dot, as in ".thumb". The files then land where the menu looks for
// them, whatever the naming scheme.
std::string slot_file(int slot, const char* ext)
{
    char path[1024];
    EXPECT_EQ(savestate_slot_path(slot, path, sizeof path), 1);
    std::string p = path;
    return p.substr(0, p.size() - 4) + ext;
}

// A thumbnail file: a diagonal gradient tinted by seed.
void write_thumb(int slot, uint32_t seed)
{
    // The header is three 32-bit words (magic, width, height), so the pixels start at byte 12, row
    // by row with four bytes each.
    std::vector<uint8_t> b(SAVESTATE_THUMB_BYTES);
    pst_put_u32(b.data(), SAVESTATE_THUMB_MAGIC);
    pst_put_u32(b.data() + 4, SAVESTATE_THUMB_WIDTH);
    pst_put_u32(b.data() + 8, SAVESTATE_THUMB_HEIGHT);
    // Red grows with x, green with y plus seed, and blue runs along the diagonal. At x=127, y=95
    // with seed 35, red is 254, green 225 and blue (222 + 1400) & 0xFF = 86. With seed 77 the last
    // row's green reaches 267; the carry lands in the low bit of red, which is free because x * 2
    // is even.
    for (uint32_t y = 0; y < 96; y++)
        for (uint32_t x = 0; x < 128; x++)
            pst_put_u32(b.data() + 12 + 4 * (y * 128 + x),
                        (x * 2) << 16 | (y * 2 + seed) << 8 | ((x + y + seed * 40) & 0xFF));
    kvtest::write_bytes(slot_file(slot, ".thumb"), b);
}

// A slot file with a fixed time (2024-03-09 14:05 UTC plus minutes).
void write_slot(int slot, int minutes = 0)
{
    const std::string p = slot_file(slot, ".pst");
    kvtest::write_text(p, "snapshot");
    struct utimbuf t;
    // Set after the write, because writing stamps the file with the current time. Slot 11 with 11
    // minutes becomes 14:16, the same on every run, which the golden pictures need.
    t.actime = t.modtime = 1709993100 + 60 * minutes;
    utime(p.c_str(), &t);
}

// A view of the menu's picture. The pixels are borrowed and are not freed here; use pixels() to
// keep a copy across calls that may redraw.
struct Image {
    const uint32_t* px = nullptr;
    int32_t w = 0, h = 0;
};
// Returns a default Image, with a null px and zero size, when the menu reports that it has nothing
// to show.
Image menu_image()
{
    Image i;
    void* p = nullptr;
    if (!psx_savestate_menu_overlay_image(&p, &i.w, &i.h))
        return {};
    i.px = (const uint32_t*)p;
    return i;
}
// Copies the picture so that it can be compared with a later one. A default Image gives an empty
// vector.
std::vector<uint32_t> pixels(const Image& i) { return {i.px, i.px + (size_t)i.w * (size_t)i.h}; }

// Gives each test a fresh folder, a configured slot store and a closed menu. The order in SetUp
// matters: the store is reset before it is configured, and the folder exists before its path is
// handed over.
class MenuState : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Pins local time to UTC, so a file time turned into text does not depend on the machine
        // that runs the test. tzset makes the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
        dir_ = kvtest::make_temp_dir("ssmenu");
        savestate_init();
        savestate_configure(dir_.c_str(), 0x1234u, kEntry, "openbios", 0);
        // write_slot and write_thumb create files directly in this folder, so it has to exist
        // before a test body starts.
        kvtest::make_dirs(dir_ + "/openbios");
        psx_savestate_menu_init();
        host_osd_init();
        host_keymap_load(nullptr);
    }
    void TearDown() override
    {
        // Resetting the store leaves it unconfigured, so nothing later refers to the folder that
        // is removed below.
        savestate_init();
        psx_savestate_menu_init();
        kvtest::remove_tree(dir_);
    }
    std::string dir_;
};

} // namespace

// ---- the image ---------------------------------------------------------------------

struct ViewCase {
    int selected;
    const char* name;
};

void PrintTo(const ViewCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class SaveStateView : public MenuState, public ::testing::WithParamInterface<ViewCase> {};

TEST_P(SaveStateView, ThreeCardsAroundTheSelection)
{
    // The slot number doubles as the minute offset, giving the times 14:05, 14:09, 14:10 and
    // 14:16. The seeds 0, 35 and 77 tint the thumbnails differently, so a card drawn with its
    // neighbour's data would not match the golden picture.
    for (int s : {0, 4, 5, 11}) {
        write_slot(s, s);
        if (s != 4)
            write_thumb(s, (uint32_t)s * 7);
    }
    psx_savestate_menu_set_state(1, GetParam().selected);
    const Image i = menu_image();
    ASSERT_EQ(i.w, 640);
    ASSERT_EQ(i.h, 480);
    kvtest::expect_golden_png(golden(GetParam().name), GetParam().name, i.px, i.w, i.h);
}

// Slot 0 shows 01-03, slot 5 shows 05-07 (index 4 has a file but no
// thumbnail), slot 11 shows 10-12.
INSTANTIATE_TEST_SUITE_P(Selected, SaveStateView,
                         ::testing::Values(ViewCase{0, "slots_first"}, ViewCase{5, "slots_middle"},
                                           ViewCase{11, "slots_last"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The menu keeps its drawn image. Files that appear on disk do not change it until
// psx_savestate_menu_note_slots_changed is called, so code that writes or removes slots has to
// make that call.
TEST_F(MenuState, RedrawnOnlyWhenSomethingChanged)
{
    EXPECT_EQ(menu_image().px, nullptr) << "closed: no image";
    psx_savestate_menu_set_state(1, 30);
    const std::vector<uint32_t> before = pixels(menu_image());
    write_slot(11);
    write_thumb(11, 3);
    EXPECT_EQ(pixels(menu_image()), before) << "nothing told the image";
    psx_savestate_menu_note_slots_changed();
    EXPECT_NE(pixels(menu_image()), before) << "slot 12 (selected, clamped to 11) shows its new card";
}

// With no settings model set, the runtime menu shows the built-in route panel. The two golden
// pictures cover the argument sets (1, 1, 1) and (1, 0, 0); opening the save-state menu afterwards
// must leave the picture as it is.
TEST_F(MenuState, RoutePanelWithoutASettingsModel)
{
    EXPECT_EQ(psx_savestate_menu_set_runtime_settings(1, 1, 1), 1);
    Image i = menu_image();
    kvtest::expect_golden_png(golden("route_swapped"), "route_swapped", i.px, i.w, i.h);
    psx_savestate_menu_set_runtime_settings(1, 0, 0);
    i = menu_image();
    kvtest::expect_golden_png(golden("route_unavailable"), "route_unavailable", i.px, i.w, i.h);
    psx_savestate_menu_set_state(1, 0);
    EXPECT_EQ(pixels(menu_image()), pixels(i)) << "the runtime menu wins over the save-state menu";
}

TEST_F(MenuState, ASettingsModelIsDrawnOnEveryCall)
{
    const DudedoRuntimeUiItem item = {"x", "Video", "Thing", nullptr, DUDEDO_RUNTIME_UI_ACTION, 0, 0, 0,
                                      nullptr, 0, nullptr};
    DudedoRuntimeUiDesc d;
    // Zeroing the description leaves the members that are not set below null or zero.
    std::memset(&d, 0, sizeof d);
    d.items = &item;
    d.item_count = 1;
    d.system_id = "psx";
    DudedoRuntimeUi* ui = dudedo_runtime_ui_create(&d);
    dudedo_runtime_ui_open(ui);
    // Each render takes one off this counter. It goes from 2 to 1 to 0 over two calls, so the
    // third picture is the first without the message. A cached image would leave the counter at 2
    // or 1.
    ui->status_frames = 2;
    std::snprintf(ui->status_text, sizeof ui->status_text, "Done");
    psx_savestate_menu_set_runtime_ui(ui);
    psx_savestate_menu_set_runtime_settings(1, 0, 1);
    const std::vector<uint32_t> first = pixels(menu_image());
    menu_image();
    EXPECT_EQ(ui->status_frames, 0) << "two calls, two renders";
    EXPECT_NE(pixels(menu_image()), first) << "the status has gone from the picture";
    // The menu has to let go of the model before it is destroyed, or a later image call would
    // follow a dangling pointer.
    psx_savestate_menu_set_runtime_ui(nullptr);
    dudedo_runtime_ui_destroy(ui);
}

// ---- results and re-staging ------------------------------------------------------------

struct NotifyCase {
    const char* label;
    int32_t is_load, ok;
    const char* message;
};

void PrintTo(const NotifyCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class Notify : public MenuState, public ::testing::WithParamInterface<NotifyCase> {};

// The notification carries the zero-based slot 2, which the messages show as 3. A failure message
// ends with the store's last status detail, here left by the refused request for slot 99 and shown
// as 100; a success message leaves the detail out.
TEST_P(Notify, ResultMessages)
{
    const NotifyCase& c = GetParam();
    savestate_request_save(99);  // leaves a status detail to quote
    // Cleared first, so a non-zero value afterwards can only come from this notification.
    g_savestate_input_guard_max_until = 0;
    psx_savestate_menu_set_state(1, 0);
    menu_image();
    psx_frontend_on_savestate_notify(c.is_load, 2, c.ok);
    EXPECT_STREQ(host_osd_last_message(), c.message);
    EXPECT_EQ(g_savestate_input_guard_max_until != 0, c.is_load && c.ok) << "a load holds the pad";
}

INSTANTIATE_TEST_SUITE_P(
    Results, Notify,
    ::testing::Values(NotifyCase{"saved", 0, 1, "Saved slot 3"},
                      NotifyCase{"save_failed", 0, 0, "Save failed slot 3: save rejected: invalid slot 100"},
                      NotifyCase{"loaded", 1, 1, "Loaded slot 3"},
                      NotifyCase{"load_failed", 1, 0, "Load failed slot 3: save rejected: invalid slot 100"}),
    [](const auto& info) { return std::string(info.param.label); });

struct ProbeCase {
    // The text given to PSX_POST_LOAD_PROBE. The cases "1" and "10" arm the probe; "0" and "yes"
    // do not.
    const char* value;
    bool armed;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class LoadedHook : public MenuState, public ::testing::WithParamInterface<ProbeCase> {};

// The hook runs twice to show that each load arms the probe again: the armed line is expected
// twice, while the frame count stands at 300 and does not add up to 600.
TEST_P(LoadedHook, RestagesTheHostAndArmsTheProbeOnlyForOne)
{
    setenv("PSX_POST_LOAD_PROBE", GetParam().value, 1);
    runtime_perf_reset();  // the switch is read once
    // The three values start out different from what the hook must leave behind, so each check
    // fails if the hook skips its step.
    s_frame_pacer.next_deadline = 12345;
    g_audio_cycle_resync = 0;
    s_force_present_after_load = false;
    kvtest::CapturedStderr captured_err;
    psx_frontend_on_savestate_loaded();
    psx_frontend_on_savestate_loaded();
    const std::string err = captured_err.text();
    unsetenv("PSX_POST_LOAD_PROBE");
    EXPECT_EQ(s_frame_pacer.next_deadline, 0u);
    EXPECT_EQ(g_audio_cycle_resync, 1);
    EXPECT_TRUE(s_force_present_after_load);
    const std::string line = "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n";
    EXPECT_EQ(err, GetParam().armed ? line + line : "");
    EXPECT_EQ(post_load_probe_frames_left(), GetParam().armed ? 300 : 0);
    EXPECT_EQ(g_plp_cycle_diag, GetParam().armed ? 1 : 0);
    // Switches the probe off again, so its countdown and diagnostics do not leak into later tests.
    post_load_probe_disarm();
}

INSTANTIATE_TEST_SUITE_P(Switch, LoadedHook,
                         ::testing::Values(ProbeCase{"1", true}, ProbeCase{"10", true}, ProbeCase{"yes", false},
                                           ProbeCase{"0", false}),
                         [](const auto& info) { return std::string("value_") + info.param.value; });

// ---- the pause loop ----------------------------------------------------------------------

namespace {

// The fake clock in nanoseconds. It moves only when a step adds to it, so the pad's repeat timing
// is exact.
uint64_t s_now_ns = 7000000000ull;
uint64_t fake_counter() { return s_now_ns; }

int32_t s_exit_status = -1;
void record_exit(int32_t status) { s_exit_status = status; }

// One step per pass, run where the still frame is presented.
std::deque<std::function<void()>> s_steps;
std::vector<int32_t> s_slots;  // the selected slot at each pass

// Called by the pause loop in place of the real present. It notes the selected slot before it runs
// the step, so what a step causes shows up one entry later in s_slots. The pass that closes the
// menu also presents, which is why a script of n steps leaves n + 1 entries.
void scripted_present()
{
    s_slots.push_back(savestate_menu_slot);
    if (!savestate_menu_open)
        return;
    // An open menu with no steps left would keep the loop running forever. The test is marked as
    // failed and the menu is closed by force so that the run can end.
    if (s_steps.empty()) {
        ADD_FAILURE() << "the menu outlived its script";
        savestate_menu_open = false;
        return;
    }
    auto step = s_steps.front();
    s_steps.pop_front();
    step();
}

// The events are captured by value because the step runs long after this call has returned. The
// loop copies each one again since SDL_PushEvent takes a pointer to a non-const event.
std::function<void()> keys(std::vector<SDL_Event> events)
{
    return [events]() {
        for (SDL_Event e : events)
            SDL_PushEvent(&e);
    };
}
std::function<void()> down(uint32_t key, uint16_t mod = 0, bool repeat = false)
{
    return keys({kvi::key_event(SDL_EVENT_KEY_DOWN, key, 0, mod, repeat)});
}
std::function<void()> up(uint32_t key) { return keys({kvi::key_event(SDL_EVENT_KEY_UP, key)}); }
std::function<void()> idle() { return [] {}; }

// SDL builds the keycode of a key without a character from bit 30 plus its scancode; F7 has
// scancode 64, or 0x40.
constexpr uint32_t kF7 = 0x40000040u;
constexpr uint32_t kEscape = 0x1Bu;

} // namespace

// Runs the real pause loop with scripted steps for the picture, virtual pads for input and a fake
// clock. All three are process-wide hooks, so TearDown has to take them out again.
class PauseLoop : public MenuState {
protected:
    void SetUp() override
    {
        MenuState::SetUp();
        kvi::sdl_gamepads_start();
        kvi::reset_input_state();
        host_menus_reset_for_tests();
        host_menus_set_services_for_tests(nullptr);
        savestate_menu_set_present_for_tests(scripted_present);
        host_frame_set_exit_fn(record_exit);
        s_exit_status = -1;
        // At a frequency of 1000000000 one count is one nanosecond, the unit of s_now_ns.
        platform_sdl_override_performance_counter(fake_counter, 1000000000ull);
        s_steps.clear();
        s_slots.clear();
        g_headless = 0;
    }
    void TearDown() override
    {
        savestate_menu_set_present_for_tests(nullptr);
        host_frame_set_exit_fn(nullptr);
        platform_sdl_override_performance_counter(nullptr, 0);
        host_menus_reset_for_tests();
        kvi::reset_input_state();
        kvi::release_stand_ins();
        kvi::sdl_gamepads_stop();
        MenuState::TearDown();
    }
    // Opens with F7 (still held) and runs the loop over the steps.
    void run_with_key(std::deque<std::function<void()>> steps)
    {
        s_steps = std::move(steps);
        savestate_menu_hotkey(kF7);
        host_menus_run();
        // Both checks are needed: the loop must have ended because the menu closed, and not before
        // the whole script was used up.
        EXPECT_FALSE(savestate_menu_open);
        EXPECT_TRUE(s_steps.empty()) << s_steps.size() << " steps left";
    }
    // Attaches a virtual pad and makes it player one's device. The refresh after the source change
    // is what binds the pad; the returned id is what button() needs to press its buttons.
    SDL_JoystickID player_pad()
    {
        const SDL_JoystickID id = kvi::attach("Menu Pad");
        g_players[0].source = PSX_SOURCE_GAMEPAD;
        refresh_player_devices();
        EXPECT_EQ(g_players[0].joystick_id, (int32_t)id);
        return id;
    }
    // Makes a step that sets the button first and then moves the clock, so the next pass sees both
    // together.
    static std::function<void()> button(SDL_JoystickID id, int b, bool held, uint64_t advance_ms = 0)
    {
        return [=] {
            platform_sdl_virtual_gamepad_set_button(id, b, held);
            s_now_ns += advance_ms * 1000000ull;
        };
    }
    static std::string status()
    {
        char j[160];
        savestate_status_json(j, sizeof j);
        return j;
    }
};

// The first key up releases the opening key. Left wraps from 0 to 11 and Right wraps back to 0.
// The digit 0 picks index 9, minus picks 10 and equals picks 11. The auto-repeated 5 is ignored,
// so the slot stays at 10.
TEST_F(PauseLoop, KeysPickAndStepSlotsWithWrapAround)
{
    run_with_key({up(kF7), down('1'), down(SDLK_LEFT), down(SDLK_RIGHT), down(SDLK_DOWN), down('0'), down('-'),
                  down('='), down(SDLK_UP), down('5', 0, true), down(kEscape)});
    // The slot each pass shows, after the events the pass before queued.
    EXPECT_EQ(s_slots, (std::vector<int32_t>{0, 0, 0, 11, 0, 1, 9, 10, 11, 10, 10, 10}));
    EXPECT_STREQ(host_osd_last_message(), "Save states closed");
    EXPECT_EQ(savestate_menu_slot, 10) << "kept for the next opening";
}

// The menu remembers which key opened it and ignores that key until it sees a release; otherwise
// the press that opens the menu could close it at once.
TEST_F(PauseLoop, TheOpeningKeyClosesOnlyAfterItWasReleased)
{
    run_with_key({down(kF7), idle(), up(kF7), down(kF7)});
    EXPECT_EQ(s_slots.size(), 5u) << "the held key's second press changed nothing";
    EXPECT_STREQ(host_osd_last_message(), "Save states closed");
    const uint32_t now = (uint32_t)SDL_GetTicks();
    // Closing leaves an input guard window that runs from 90 to 700 ms after the closing tick. The
    // equality holds only if the tick has not moved since the menu closed.
    EXPECT_EQ(g_savestate_input_guard_min_until, now + 90u);
    EXPECT_EQ(g_savestate_input_guard_max_until, now + 700u);
}

struct SubmitCase {
    const char* label;
    uint32_t key;
    uint16_t mod;
    bool save;
};

void PrintTo(const SubmitCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class Submit : public PauseLoop, public ::testing::WithParamInterface<SubmitCase> {};

// Slot 2 gets a file because loading an empty slot is refused. The request is still pending at the
// end, since the menu only stages it and no savestate_poll runs here.
TEST_P(Submit, KeysStageTheRequestAndCloseTheMenu)
{
    const SubmitCase& c = GetParam();
    write_slot(2);
    run_with_key({up(kF7), down('3'), down(c.key, c.mod)});
    EXPECT_EQ(savestate_pending(), 1);
    EXPECT_NE(status().find(c.save ? "\"last_op\":\"save\",\"last_slot\":2" : "\"last_op\":\"load\",\"last_slot\":2"),
              std::string::npos)
        << status();
    // A save announces itself when it is staged. A load posts no message at this point.
    EXPECT_STREQ(host_osd_last_message(), c.save ? "Saving slot 3..." : "");
}

INSTANTIATE_TEST_SUITE_P(Keys, Submit,
                         ::testing::Values(SubmitCase{"shift_enter_saves", SDLK_RETURN, SDL_KMOD_LSHIFT, true},
                                           SubmitCase{"enter_loads", SDLK_RETURN, 0, false},
                                           SubmitCase{"space_loads", SDLK_SPACE, 0, false},
                                           SubmitCase{"s_saves", 's', 0, true}, SubmitCase{"l_loads", 'l', 0, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// The digit 4 selects index 3, which has no file. The message is checked in a step of its own, one
// pass after the key, when the menu has handled it and is still open.
TEST_F(PauseLoop, LoadingAnEmptySlotSaysSoAndKeepsTheMenuOpen)
{
    run_with_key({up(kF7), down('4'), down('l'), [] { EXPECT_STREQ(host_osd_last_message(), "Slot 4 is empty"); },
                  down(kEscape)});
    EXPECT_EQ(savestate_pending(), 0);
}

TEST_F(PauseLoop, ARefusedRequestShowsTheReasonAndKeepsTheMenuOpen)
{
    savestate_init();  // storage not configured
    run_with_key({up(kF7), down('s'),
                  [] { EXPECT_STREQ(host_osd_last_message(), "save rejected: storage is not configured"); },
                  down(kEscape)});
}

TEST_F(PauseLoop, HoldingDownOnThePadStepsAtOnceThenEvery160ms)
{
    const SDL_JoystickID id = player_pad();
    std::deque<std::function<void()>> steps = {up(kF7), button(id, SDL_GAMEPAD_BUTTON_DPAD_DOWN, true)};
    // Twelve passes of 40 ms add up to 480 ms. The press is seen at entry 2, so entry 5 is at +120
    // ms and still shows slot 1, while entry 6 is at +160 ms and shows slot 2. The last repeat, at
    // +480 ms, falls on the pass that then releases the button.
    for (int i = 0; i < 12; i++)
        steps.push_back(button(id, SDL_GAMEPAD_BUTTON_DPAD_DOWN, true, 40));
    steps.push_back(button(id, SDL_GAMEPAD_BUTTON_DPAD_DOWN, false));
    steps.push_back(button(id, SDL_GAMEPAD_BUTTON_EAST, true));
    run_with_key(steps);
    // First step at once, then at +160, +320 and +480 ms (passes 40 ms apart).
    EXPECT_EQ(savestate_menu_slot, 4);
    EXPECT_EQ(s_slots[2], 1);
    EXPECT_EQ(s_slots[5], 1);
    EXPECT_EQ(s_slots[6], 2);
    EXPECT_STREQ(host_osd_last_message(), "Save states closed") << "Circle closes";
}

TEST_F(PauseLoop, PadFaceButtonsLoadAndSave)
{
    const SDL_JoystickID id = player_pad();
    write_slot(0);
    run_with_key({up(kF7), button(id, SDL_GAMEPAD_BUTTON_SOUTH, true)});
    EXPECT_NE(status().find("\"last_op\":\"load\",\"last_slot\":0"), std::string::npos) << status();
    // Released between the two runs, so the second opening starts with no button held over from
    // the first.
    platform_sdl_virtual_gamepad_set_button(id, SDL_GAMEPAD_BUTTON_SOUTH, false);
    run_with_key({up(kF7), button(id, SDL_GAMEPAD_BUTTON_WEST, true)});
    EXPECT_NE(status().find("\"last_op\":\"save\",\"last_slot\":0"), std::string::npos) << status();
}

// Slot 0 has a file, so a press that was taken up would stage a load. Nothing pending shows that a
// button already down at the opening does not count as a press.
TEST_F(PauseLoop, AButtonHeldWhenTheMenuOpensDoesNothing)
{
    const SDL_JoystickID id = player_pad();
    write_slot(0);
    platform_sdl_virtual_gamepad_set_button(id, SDL_GAMEPAD_BUTTON_SOUTH, true);
    run_with_key({up(kF7), idle(), button(id, SDL_GAMEPAD_BUTTON_SOUTH, false), down(kEscape)});
    EXPECT_EQ(savestate_pending(), 0);
}

// Back and the right shoulder form the chord, and an opening key of 0 records that no key opened
// the menu. The idle pass with the chord held changes nothing; releasing one button and pressing
// it again closes the menu, on the fourth pass.
TEST_F(PauseLoop, TheChordClosesOnlyAfterItWasReleased)
{
    const SDL_JoystickID id = player_pad();
    platform_sdl_virtual_gamepad_set_button(id, SDL_GAMEPAD_BUTTON_BACK, true);
    platform_sdl_virtual_gamepad_set_button(id, SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, true);
    host_menus_poll_chords();  // opens with the chord
    ASSERT_TRUE(savestate_menu_open);
    EXPECT_EQ(savestate_menu_open_key, 0);
    s_steps = {idle(), button(id, SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, false),
               button(id, SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, true)};
    host_menus_run();
    EXPECT_FALSE(savestate_menu_open);
    EXPECT_EQ(s_slots.size(), 4u);
    EXPECT_STREQ(host_osd_last_message(), "Save states closed");
}

TEST_F(PauseLoop, RemovingThePlayersPadClosesIt)
{
    const SDL_JoystickID id = player_pad();
    // The idle pass gives the loop time to handle the removal event before the player's pad
    // pointer is checked. Escape then shows that the menu still answers to the keyboard.
    run_with_key({up(kF7), [id] { kvi::detach(id); }, idle(),
                  [] { EXPECT_EQ(g_players[0].gamepad, nullptr); }, down(kEscape)});
}

TEST_F(PauseLoop, ClosingTheWindowShutsDownAndExitsZero)
{
    host_frame_set_exit_fn(nullptr);
    EXPECT_EXIT(
        {
            SDL_Event quit;
            std::memset(&quit, 0, sizeof quit);
            quit.type = SDL_EVENT_QUIT;
            run_with_key({keys({quit})});
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- a save through the machine -----------------------------------------------------------

namespace {

constexpr uint32_t kResume = 0x80011100u;
void resume_fn(CPUState*) {}

} // namespace

// Uses the machine fixture, since a real save needs a whole machine to write out. kResume gets a
// function because a save is admitted only if its resume address can be dispatched.
class MenuSave : public sst::MachineTest {
protected:
    void SetUp() override
    {
        sst::MachineTest::SetUp();
        fake_kernel_register(kResume, resume_fn);
    }
};

TEST_F(MenuSave, ASaveClosesTheMenuThenSaysSavedAndTheCardShowsItsThumbnail)
{
    setenv("TZ", "UTC", 1);
    tzset();
    savestate_configure(dir_.c_str(), checksum(), sst::kEntryPc, "openbios", 0);
    psx_savestate_menu_init();
    host_osd_init();
    host_menus_reset_for_tests();
    kvi::sdl_gamepads_start();
    s_steps = {up(kF7), down('2'), down('s')};
    s_slots.clear();
    savestate_menu_set_present_for_tests(scripted_present);
    savestate_menu_hotkey(kF7);
    host_menus_run();
    savestate_menu_set_present_for_tests(nullptr);
    kvi::sdl_gamepads_stop();
    EXPECT_FALSE(savestate_menu_open);
    EXPECT_STREQ(host_osd_last_message(), "Saving slot 2...");

    // The safe point at the scheduler's boundary carries the save out.
    kvtest::CapturedStderr captured_err;
    cpu_.pc = kResume;
    // With the flag up, the poll may write the save there and then; without it the save would have
    // to wait for the scheduler.
    g_sched_snapshot_boundary = 1;
    savestate_poll(&cpu_, kResume);
    g_sched_snapshot_boundary = 0;
    captured_err.text();
    EXPECT_STREQ(host_osd_last_message(), "Saved slot 2");

    psx_savestate_menu_set_state(1, 1);
    const Image i = menu_image();
    ASSERT_NE(i.px, nullptr);
    // Slot 2 is the second card (y0 = 172); its box holds the thumbnail.
    EXPECT_NE(i.px[(172 + 3 + 51) * 640 + 146 + 68], 0xFF242A35u) << "no placeholder";
    // Closes the menu again, so the next test does not start with it open.
    psx_savestate_menu_init();
}
