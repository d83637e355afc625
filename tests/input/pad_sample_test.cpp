// Pad sampling with virtual gamepads: map translation, sticks, what reaches
// SIO pad 0, the controller policy, injected words, opening the player's
// pad, port routing and the input guard on a fake clock.
#include <gtest/gtest.h>

#include <string>

#include "captured_output.h"
#include "devices/sio.h"
#include "devices/sio_internal.h"
#include "host/mod_present.h"
#include "host/module_settings.h"
#include "input/controller_map.h"
#include "input/pad_sample.h"
#include "input/psx_keybinds.h"
#include "input_fixture.h"
#include "overlays/host_osd.h"
#include "case_names.h"

namespace {

// Virtual gamepads and held keys go through the sampling code, and the tests check what reaches
// SIO slot 0. The fixture resets the input state; a test then sets up g_players[0], calls
// refresh_player_devices when a pad has to be opened, and samples. Button words are active low, so
// 0xFFFF means nothing pressed and each button clears its bit. Sticks are four bytes, left x, left
// y, right x, right y, with 0x80 as the centre. Guard tests replace the performance counter with
// this variable, which moves only through advance_ms.
uint64_t s_now_ns = 1000000000ull;
uint64_t fake_counter() { return s_now_ns; }
// With the counter's frequency given as 1000000000, one tick is a nanosecond and a millisecond is
// 1000000 ticks. The clock is not set back between tests, so only differences in time count.
void advance_ms(uint64_t ms) { s_now_ns += ms * 1000000ull; }

class PadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvi::sdl_gamepads_start();
        kvi::reset_input_state();
        sio_init();
        // Set again for each test because the swap test raises it to 3, where swapping ports is
        // refused.
        g_offline_pad_count = 1;
    }
    void TearDown() override
    {
        // Removes the fake clock, which would otherwise stand still for whatever runs next.
        platform_sdl_override_performance_counter(nullptr, 0);
        kvi::sdl_gamepads_stop();
    }
    // Host player 0 on a gamepad, opened.
    SDL_JoystickID gamepad_player(const char* name = "Pad One", int32_t mode = PSX_PAD_ANALOG)
    {
        const SDL_JoystickID id = kvi::attach(name);
        g_players[0].source = PSX_SOURCE_GAMEPAD;
        g_players[0].mode = mode;
        // Setting the source opens nothing by itself; this call opens the pad and fills in the
        // gamepad handle.
        refresh_player_devices();
        // GoogleTest's ASSERT macros need a function returning void, so a failed open is reported
        // here and the test carries on with a null gamepad.
        EXPECT_NE(g_players[0].gamepad, nullptr);
        return id;
    }
    static std::array<uint8_t, 4> sio_sticks()
    {
        std::array<uint8_t, 4> s{};
        sio_get_pad_sticks(0, s.data());
        return s;
    }
};

using Sticks = std::array<uint8_t, 4>;

} // namespace

// The third argument of controller_pad_buttons says whether the pad is analog. Pushing the left
// stick up past 3277 clears the up bit, giving 0xFFEF, only when it is false; in analog mode the
// same push shows in the stick bytes instead.
TEST_F(PadTest, StickOnDigitalPadPressesDpadAndOnAnalogMovesTheStick)
{
    const SDL_JoystickID pad = gamepad_player();
    SDL_Gamepad* g = g_players[0].gamepad;
    platform_sdl_virtual_gamepad_set_axis(pad, 1, -20000);
    EXPECT_EQ(controller_pad_buttons(controller_map, g, false, 3277), 0xFFFFu & ~0x0010u);
    EXPECT_EQ(controller_pad_buttons(controller_map, g, true, 3277), 0xFFFFu);
    Sticks s{};
    pad_sticks_for(g_players[0], s.data());
    EXPECT_EQ(s[0], 0x80);
    EXPECT_LT(s[1], 0x80);

    // The trigger presses L2 in both modes; threshold 0 means the global one.
    platform_sdl_virtual_gamepad_set_axis(pad, 1, 0);
    // Axis 4 is the left trigger. 4000 presses L2 and 3000 does not, so the global threshold used
    // for 0 lies between them.
    platform_sdl_virtual_gamepad_set_axis(pad, 4, 4000);
    EXPECT_EQ(controller_pad_buttons(controller_map, g, false, 0), 0xFFFFu & ~0x0100u);
    EXPECT_EQ(controller_pad_buttons(controller_map, g, true, 0), 0xFFFFu & ~0x0100u);
    platform_sdl_virtual_gamepad_set_axis(pad, 4, 3000);
    EXPECT_EQ(controller_pad_buttons(controller_map, g, true, 0), 0xFFFFu);
    // A null gamepad is accepted and reads as nothing pressed.
    EXPECT_EQ(controller_pad_buttons(controller_map, nullptr, true, 0), 0xFFFFu);

    // A button on ls_up makes the left stick digital.
    input_config_apply_text("[mapping]\nls_up = y\n");
    // Button 3 is y. Pressed, it drives left y all the way to 0x00; released, it returns to the
    // centre, with no positions in between.
    platform_sdl_virtual_gamepad_set_button(pad, 3, true);
    pad_sticks_for(g_players[0], s.data());
    EXPECT_EQ(s[1], 0x00);
    platform_sdl_virtual_gamepad_set_button(pad, 3, false);
    pad_sticks_for(g_players[0], s.data());
    EXPECT_EQ(s[1], 0x80);
}

struct StickCase {
    int32_t x, y, deadzone, anti;
    uint8_t ox, oy;
};

// GoogleTest finds this through the argument's namespace, so it has to stay in the same one as
// StickCase for failures to print the fields.
void PrintTo(const StickCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class StickCases : public ::testing::TestWithParam<StickCase> {};

TEST_P(StickCases, Convert)
{
    const StickCase& c = GetParam();
    // Zero is not the centre, and each row expects at least one nonzero byte, so outputs left
    // unwritten fail.
    uint8_t x = 0, y = 0;
    psx_stick_to_dualshock(c.x, c.y, c.deadzone, c.anti, &x, &y);
    EXPECT_EQ(x, c.ox);
    EXPECT_EQ(y, c.oy);
}

// The deadzone is inclusive: 3277 stays centred and 3278 already moves. An anti value of 8192, a
// quarter of the range, makes that first step jump by 32, from 0x80 to 0xA0. Diagonals are held to
// a circle: both axes at -32768 give 0x25, or 37, which is 91 below the centre and about 128 times
// 0.707. A deadzone of 32767 centres even a full diagonal, and a negative one is accepted.
INSTANTIATE_TEST_SUITE_P(Dualshock, StickCases,
                         ::testing::Values(StickCase{3278, 0, 3277, 8192, 0xA0, 0x80},
                                           StickCase{3277, 0, 3277, 8192, 0x80, 0x80},
                                           StickCase{32767, 0, 3277, 8192, 0xFF, 0x80},
                                           StickCase{-32768, 0, 3277, 0, 0x00, 0x80},
                                           StickCase{0, 32767, 3277, 0, 0x80, 0xFF},
                                           StickCase{32767, 32767, 32767, 0, 0x80, 0x80},
                                           StickCase{-32768, -32768, -5, 0, 0x25, 0x25},
                                           StickCase{1000, 0, 0, 0, 0x83, 0x80}), kvtest::CaseName());

TEST_F(PadTest, SampleHandsWordSticksAndTypeToSio)
{
    const SDL_JoystickID pad = gamepad_player();
    platform_sdl_virtual_gamepad_set_button(pad, 0, true);      // A: cross
    platform_sdl_virtual_gamepad_set_axis(pad, 2, 32767);       // right stick right
    kvi::hold_keys({22});                                       // S: circle by keyboard
    sample_pad_into_sio();
    // Keyboard and gamepad are merged for a gamepad player: cross from the pad and circle from the
    // key both clear their bits, giving 0x9FFF.
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFFu & ~0x4000u & ~0x2000u);
    EXPECT_EQ(sio_sticks(), (Sticks{0x80, 0x80, 0xFF, 0x80}));
    // A type request is made only when the console side differs from the wanted mode: 1 asks for
    // analog, 0 for digital, and -1 means there is nothing to change.
    EXPECT_EQ(pad_type_req, pad_analog ? -1 : 1) << "analog requested";

    // Digital: neutral sticks, digital requested.
    g_players[0].mode = PSX_PAD_DIGITAL;
    sample_pad_into_sio();
    // The right stick is still held fully over, so these centred bytes come from the digital mode
    // and not from the input.
    EXPECT_EQ(sio_sticks(), (Sticks{0x80, 0x80, 0x80, 0x80}));
    EXPECT_EQ(pad_type_req, pad_analog ? 0 : -1);
}

TEST_F(PadTest, KeyboardPlayerWithoutPolicyIsDigital)
{
    g_players[0].source = PSX_SOURCE_KEYBOARD;
    // The analog setting is there to be ignored: a keyboard player with no policy still gets
    // centred sticks, and the up key appears only as a d-pad bit.
    g_players[0].mode = PSX_PAD_ANALOG;
    kvi::hold_keys({82});
    sample_pad_into_sio();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFFu & ~0x0010u);
    EXPECT_EQ(sio_sticks(), (Sticks{0x80, 0x80, 0x80, 0x80}));
    EXPECT_EQ(pad_type_req, pad_analog ? 0 : -1);
}

TEST_F(PadTest, NoSourceLeavesSioUntouched)
{
    // Sampling with nothing pressed would write 0xFFFF, so a surviving 0x1234 shows the slot was
    // not written at all.
    sio_set_pad_state_slot(0, 0x1234);
    sample_pad_into_sio();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0x1234u);
}

namespace {
uint32_t s_policy_answer = 3;
ControllerPolicyRequest s_last_request;
uint32_t policy(const ControllerPolicyRequest* r)
{
    // Copied because the request belongs to the caller, and the test reads it after the call has
    // returned.
    s_last_request = *r;
    return s_policy_answer;
}
} // namespace

TEST_F(PadTest, PolicyChoosesTheModeAndInvalidAnswersAreReportedEachTime)
{
    g_players[0].source = PSX_SOURCE_KEYBOARD;
    g_mod_controller_policy = {policy, 1, false};
    kvi::hold_keys({82});
    s_policy_answer = 3;
    kvtest::CapturedStderr captured_err;
    sample_pad_into_sio();
    sample_pad_into_sio();
    const std::string err = captured_err.text();
    // Mode 3 is not valid. The line is expected twice for two samples, so the report is not
    // limited to the first occurrence, and the default mode 2, digital, stays in force.
    const std::string line = "kestrovan: mod controller policy returned invalid mode 3 (player 1)\n";
    EXPECT_EQ(err, line + line);
    EXPECT_EQ(s_last_request.size, 48u);
    EXPECT_EQ(s_last_request.default_mode, 2u);
    EXPECT_EQ(s_last_request.dpad_active, 1u);
    EXPECT_EQ(s_last_request.buttons, 0xFFEFu);
    EXPECT_EQ(s_last_request.ly, 0x00u) << "the keyboard's stick keys reach the policy";
    EXPECT_EQ(sio_sticks(), (Sticks{0x80, 0x80, 0x80, 0x80})) << "the default (digital) stayed";

    s_policy_answer = 1;
    sample_pad_into_sio();
    EXPECT_EQ(sio_sticks(), (Sticks{0x80, 0x00, 0x80, 0x80})) << "analog: the stick keys move the stick";
    // With false as the second argument the first mode stands and the 1 is ignored; with true the
    // third argument replaces it.
    EXPECT_EQ(controller_policy_effective_mode(2, false, 1), 2);
    EXPECT_EQ(controller_policy_effective_mode(1, true, 2), 2);
}

TEST_F(PadTest, OverrideWordDerivesSticksFromTheDpad)
{
    g_players[0].source = PSX_SOURCE_GAMEPAD;
    g_players[0].mode = PSX_PAD_ANALOG;
    apply_input_override_to_sio(0xFFFFu & ~0x0010u & ~0x0040u & ~0x0080u);  // up, down, left
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFF2Fu);
    // The d-pad bits stay in the word and also move the left stick: left gives x 0x00, and with up
    // and down both pressed, down wins and y is 0xFF.
    EXPECT_EQ(sio_sticks(), (Sticks{0x00, 0xFF, 0x80, 0x80}));
    g_players[0].source = PSX_SOURCE_KEYBOARD;
    apply_input_override_to_sio(0xFFFFu & ~0x0020u);
    EXPECT_EQ(sio_sticks(), (Sticks{0x80, 0x80, 0x80, 0x80}));

    // None of these values is a centre or an end stop, so a stick derived from buttons could not
    // be mistaken for the supplied one.
    uint8_t sticks[4] = {1, 2, 3, 4};
    controller_pad_compose_injected(PSX_PAD_ANALOG, true, 0, sticks);
    EXPECT_EQ(sticks[0], 1) << "kept";
    const uint8_t ref[4] = {0x80, 0x80, 0x80, 0x80};
    const uint8_t folded[4] = {0xFF, 0x80, 0x80, 0x80};
    // A fold is recognised against the reference: x at 0xFF counts when the reference is centred,
    // but not when the reference already has the same value.
    EXPECT_TRUE(controller_pad_sample_has_dpad_fold(folded, ref));
    EXPECT_FALSE(controller_pad_sample_has_dpad_fold(folded, folded));
}

TEST_F(PadTest, RefreshOpensByGuidElseTheFirstPad)
{
    kvi::attach("First Pad");
    const SDL_JoystickID second = kvi::attach("Second Pad");
    char guid[40];
    platform_sdl_joystick_guid_string(second, guid, sizeof guid);
    ASSERT_EQ(std::string(guid).size(), 32u);
    g_players[0].source = PSX_SOURCE_GAMEPAD;
    std::snprintf(g_players[0].guid, sizeof g_players[0].guid, "%s", guid);
    kvtest::CapturedStdout captured_out;
    // The second pad is opened although the first was attached earlier, so a matching GUID takes
    // precedence over attach order.
    refresh_player_devices();
    EXPECT_EQ(captured_out.text(), "kestrovan runtime: opened controller for slot: Second Pad\n");
    EXPECT_EQ(g_players[0].joystick_id, (int32_t)second);
    EXPECT_EQ(sio_get_pad_connected(0), 1);

    close_player();
    // When the stored GUID matches no attached pad, the first one is opened and its own GUID is
    // written into the player's slot.
    std::snprintf(g_players[0].guid, sizeof g_players[0].guid, "00000000000000000000000000000000");
    kvtest::CapturedStdout captured_out2;
    refresh_player_devices();
    EXPECT_EQ(captured_out2.text(), "kestrovan runtime: opened controller for slot: First Pad\n");
    EXPECT_NE(std::string(g_players[0].guid), "00000000000000000000000000000000") << "the opened pad's GUID";

    // Not a gamepad player any more: the pad is closed.
    g_players[0].source = PSX_SOURCE_NONE;
    refresh_player_devices();
    EXPECT_EQ(g_players[0].gamepad, nullptr);
    EXPECT_EQ(g_players[0].joystick_id, -1);
    EXPECT_EQ(sio_get_pad_connected(0), 0);
}

TEST_F(PadTest, PortSwapRoutesAwayAndHoldsThePadNeutral)
{
    platform_sdl_override_performance_counter(fake_counter, 1000000000ull);
    g_players[0].source = PSX_SOURCE_KEYBOARD;
    kvi::hold_keys({40, 27});  // Return (Start) and X (Cross)
    controller_port_route_toggle();
    EXPECT_EQ(g_controller_ports_swapped, 1);
    EXPECT_STREQ(host_osd_last_message(), "Controller 1 moved to console port 2");
    // The swap exchanges slots 0 and 1 in both directions of the lookup; slot 3 still maps to
    // itself.
    EXPECT_EQ(controller_port_route_host_for_sio(0, true), 1);
    EXPECT_EQ(controller_port_route_sio_for_host(1, true), 0);
    EXPECT_EQ(controller_port_route_host_for_sio(3, true), 3);
    // Port 1 is now host player 1's, which this build does not have.
    sio_set_pad_state_slot(0, 0x1234);
    sample_pad_into_sio();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0x1234u);

    controller_port_route_toggle();
    EXPECT_STREQ(host_osd_last_message(), "Controller 1 moved to console port 1");
    sample_pad_into_sio();
    // Swapping back also leaves the input guard armed, so keys held across the swap are not passed
    // to the game as new presses.
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFFu) << "held Return keeps the pad neutral";
    advance_ms(300);
    sample_pad_into_sio();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFFu);
    advance_ms(400);  // 700 ms: the guard gives up
    sample_pad_into_sio();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFFu & ~0x0008u & ~0x4000u);
    // A deadline of zero means that no guard is active.
    EXPECT_EQ(g_savestate_input_guard_max_until, 0u);
}

// The guard ends only when two conditions meet: 90 ms have passed and nothing is held. At 89 ms
// input is held back; at 90 ms the S key keeps the guard going. The sample taken after release
// clears it, and from then on S reaches SIO as circle.
TEST_F(PadTest, GuardHoldsAtLeastNinetyMillisecondsThenEndsWhenReleased)
{
    platform_sdl_override_performance_counter(fake_counter, 1000000000ull);
    g_players[0].source = PSX_SOURCE_KEYBOARD;
    input_guard_arm();
    kvi::hold_keys({27});  // before the minimum everything is held back
    advance_ms(89);
    sample_pad_into_sio();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFFu);
    kvi::release_keys();
    advance_ms(1);
    kvi::hold_keys({22});  // a pad button key of player 1 still holds it
    sample_pad_into_sio();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFFu);
    kvi::release_keys();
    sample_pad_into_sio();
    EXPECT_EQ(g_savestate_input_guard_max_until, 0u) << "released after the minimum: the guard ends";
    kvi::hold_keys({22});
    sample_pad_into_sio();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFFu & ~0x2000u);
}

TEST_F(PadTest, GuardWatchesEveryConnectedGamepad)
{
    platform_sdl_override_performance_counter(fake_counter, 1000000000ull);
    g_players[0].source = PSX_SOURCE_KEYBOARD;
    // Player 1 is on the keyboard and does not use this pad, yet its held button alone must keep
    // the guard active.
    const SDL_JoystickID other = kvi::attach("Someone Else");
    platform_sdl_virtual_gamepad_set_button(other, 15, true);  // misc1, mapped to nothing
    input_guard_arm();
    // 200 ms is past the 90 ms minimum and well short of the 700 ms at which the guard gives up,
    // so only the held button can be keeping it active.
    advance_ms(200);
    sample_pad_into_sio();
    EXPECT_NE(g_savestate_input_guard_max_until, 0u);
    platform_sdl_virtual_gamepad_set_button(other, 15, false);
    sample_pad_into_sio();
    EXPECT_EQ(g_savestate_input_guard_max_until, 0u);
}

TEST_F(PadTest, SwapIsRefusedBeyondTwoPads)
{
    g_offline_pad_count = 3;
    controller_port_route_toggle();
    EXPECT_EQ(g_controller_ports_swapped, 0);
    EXPECT_STREQ(host_osd_last_message(), "Controller swap is unavailable with multitap");
    // A refused swap moves nothing, so the guard is not armed and input continues without a pause.
    EXPECT_EQ(g_savestate_input_guard_max_until, 0u);
}
