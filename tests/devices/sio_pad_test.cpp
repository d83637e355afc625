// Pad replies byte by byte, as a game's driver reads them through SIO0.
#include <gtest/gtest.h>

#include "devices/sio.h"
#include "devices/sio_internal.h"
#include "sio_test_util.h"

using namespace siotest;
using Bytes = std::vector<uint8_t>;

namespace {

// Checks the pad's replies, acknowledges and mode changes by sending whole commands and reading
// the bytes that come back. The pad's state is global and outlasts an exchange, so a test can
// enter configuration, change a setting and see its effect in a later poll. This helper gives a
// test its starting point: a connected digital pad on port 0. The button and stick values all
// differ from each other, so a reply shows their order: 0x1234 arrives as 0x34, 0x12 and the
// sticks as 0x33, 0x44, 0x11, 0x22.
void plug_pad()
{
    sio_init();
    sio_set_pad_connected(0, 1);
    sio_set_pad_state_slot(0, 0x1234);
    sio_set_pad_analog(0, 0, 0x11, 0x22, 0x33, 0x44);
}

// Compares a reply and its acknowledges. last_acked is the index of the last acknowledged byte: 3
// means that bytes 0 to 3 are acknowledged and the rest are not, and -1 means none is.
void expect_script(const Script& s, const Bytes& rx, int last_acked)
{
    ASSERT_EQ(s.rx, rx);
    for (size_t i = 0; i < s.ack.size(); ++i)
        EXPECT_EQ(s.ack[i], (int)i <= last_acked) << "byte " << i;
}

// Enters configuration mode through command 0x43 with 0x01 in the fourth byte. Five bytes are
// enough even for an analog pad, whose full reply has nine, because the parameter has arrived by
// then.
void enter_config()
{
    exchange(0, {0x01, 0x43, 0x00, 0x01, 0x00});
    // A fatal failure here leaves this helper but not the calling test, which carries on.
    ASSERT_EQ(pad_in_config, 1);
}

} // namespace

// One command with its expected reply. A byte comes back for each byte sent, so tx and rx have the
// same length.
struct PadCase {
    const char* name;
    bool analog;
    bool config;
    Bytes tx;
    Bytes rx;
    int last_acked;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of PadCase.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const PadCase& c, std::ostream* os) { *os << c.name; }

class PadReplies : public ::testing::TestWithParam<PadCase> {};

TEST_P(PadReplies, AnswerByteByByte)
{
    const PadCase& c = GetParam();
    plug_pad();
    // The mode is chosen before configuration is entered, because command 0x45 reports it in its
    // fifth byte: 0x00 for digital, 0x01 for analog.
    sio_set_pad_analog(0, c.analog ? 1 : 0, 0x11, 0x22, 0x33, 0x44);
    if (c.config)
        enter_config();
    expect_script(exchange(0, c.tx), c.rx, c.last_acked);
}

// The low digit of the id byte gives the reply's length in pairs of bytes after the three header
// bytes: 0x41 makes 3 + 2 = 5 bytes, 0x73 and 0xF3 make 3 + 6 = 9. The final byte is not
// acknowledged, hence 3 and 7. A refused command has its address byte acknowledged but not its
// command byte. The names become test names, so they must be unique and use letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Sio, PadReplies,
    ::testing::Values(
        PadCase{"digital_poll", false, false, {0x01, 0x42, 0x00, 0x00, 0x00}, {0xFF, 0x41, 0x5A, 0x34, 0x12}, 3},
        PadCase{"analog_poll",
                true,
                false,
                {0x01, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                {0xFF, 0x73, 0x5A, 0x34, 0x12, 0x33, 0x44, 0x11, 0x22},
                7},
        PadCase{"config_poll_is_long",
                false,
                true,
                {0x01, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                {0xFF, 0xF3, 0x5A, 0x34, 0x12, 0x33, 0x44, 0x11, 0x22},
                7},
        PadCase{"get_type_digital",
                false,
                true,
                {0x01, 0x45, 0, 0, 0, 0, 0, 0, 0},
                {0xFF, 0xF3, 0x5A, 0x03, 0x00, 0x01, 0x02, 0x01, 0x00},
                7},
        PadCase{"get_type_analog",
                true,
                true,
                {0x01, 0x45, 0, 0, 0, 0, 0, 0, 0},
                {0xFF, 0xF3, 0x5A, 0x03, 0x01, 0x01, 0x02, 0x01, 0x00},
                7},
        PadCase{"cmd46_ignores_parameter",
                false,
                true,
                {0x01, 0x46, 0x00, 0x01, 0, 0, 0, 0, 0},
                {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A},
                7},
        PadCase{"cmd47", false, true, {0x01, 0x47, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0, 0, 0x02, 0, 0x01, 0}, 7},
        PadCase{"cmd4C", false, true, {0x01, 0x4C, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0, 0, 0, 0x04, 0, 0}, 7},
        PadCase{"rumble_map_initial",
                false,
                true,
                {0x01, 0x4D, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                {0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                7},
        PadCase{"config_cmd_refused_outside_config", false, false, {0x01, 0x45, 0x00}, {0xFF, 0xFF, 0xFF}, 0},
        PadCase{"unknown_cmd_refused_in_config", false, true, {0x01, 0x40, 0x00}, {0xFF, 0xFF, 0xFF}, 0},
        PadCase{"port_byte_other_than_01", false, false, {0x02, 0x42}, {0xFF, 0xFF}, -1}),
    [](const ::testing::TestParamInfo<PadCase>& i) { return std::string(i.param.name); });

TEST(SioPad, RumbleFollowsTheGamesMotorMap)
{
    plug_pad();
    sio_set_pad_analog(0, 1, 0x80, 0x80, 0x80, 0x80);
    // The start value 9 is neither 0 nor a value sent below, so it shows whether the call wrote
    // its results.
    uint8_t small = 9, large = 9;
    // Unmapped motors ignore the poll's parameter bytes.
    exchange(0, {0x01, 0x42, 0x00, 0x01, 0xC0, 0, 0, 0, 0});
    sio_get_pad_rumble(0, &small, &large);
    EXPECT_EQ(small, 0);
    EXPECT_EQ(large, 0);

    enter_config();
    // The map names the motor that each parameter byte of a poll drives: 0x00 puts the small motor
    // on the first, 0x01 the large one on the second, and 0xFF leaves a byte unused. The next
    // poll's 0x01 and 0xC0 then reach the small and the large motor.
    exchange(0, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
    exchange(0, {0x01, 0x43, 0x00, 0x00, 0x00});
    EXPECT_EQ(pad_in_config, 0);
    exchange(0, {0x01, 0x42, 0x00, 0x01, 0xC0, 0, 0, 0, 0});
    sio_get_pad_rumble(0, &small, &large);
    EXPECT_EQ(small, 0x01);
    EXPECT_EQ(large, 0xC0);
    // The map is read back by 0x4D.
    enter_config();
    // Zeros are sent, yet the reply carries the map stored earlier, so it is not an echo of the
    // parameters.
    Script s = exchange(0, {0x01, 0x4D, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(Bytes(s.rx.begin() + 3, s.rx.end()), (Bytes{0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));

    // Unplugging stops the motors; port 2 never reports any.
    sio_get_pad_rumble(1, &small, &large);
    EXPECT_EQ(small + large, 0);
    sio_set_pad_connected(0, 0);
    sio_get_pad_rumble(0, &small, &large);
    EXPECT_EQ(small + large, 0);
}

TEST(SioPad, EnteringConfigAnswersThePollOfTheCurrentMode)
{
    plug_pad();
    Script s = exchange(0, {0x01, 0x43, 0x00, 0x01, 0x00});
    // The command that enters configuration is still answered as a normal digital poll, buttons
    // included. The id changes to 0xF3 with the next command.
    EXPECT_EQ(s.rx, (Bytes{0xFF, 0x41, 0x5A, 0x34, 0x12}));
    Script next = exchange(0, {0x01, 0x42, 0x00});
    EXPECT_EQ(next.rx[1], 0xF3);
    exchange(0, {0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(pad_in_config, 0);
}

TEST(SioPad, SetModeSwitchesAndLocksAgainstHostRequests)
{
    plug_pad();
    enter_config();
    // The fourth byte selects analog mode and the fifth locks it with 0x03. The same command with
    // 0x02 further down keeps analog mode but releases the lock.
    exchange(0, {0x01, 0x44, 0x00, 0x01, 0x03, 0, 0, 0, 0});
    EXPECT_EQ(sio_get_pad_analog(0), 1);
    EXPECT_EQ(analog_mode_locked, 1);
    exchange(0, {0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0});

    sio_request_pad_type(0, 0);
    exchange(0, {0x01, 0x42, 0x00, 0, 0});
    EXPECT_EQ(sio_get_pad_analog(0), 1) << "locked mode ignores the host";

    enter_config();
    exchange(0, {0x01, 0x44, 0x00, 0x01, 0x02, 0, 0, 0, 0});
    EXPECT_EQ(analog_mode_locked, 0);
    exchange(0, {0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0});
    sio_request_pad_type(0, 0);
    // The request is waiting but not applied yet, so the mode does not change between exchanges.
    // The poll that follows brings the address byte that applies it.
    EXPECT_EQ(sio_get_pad_analog(0), 1);
    exchange(0, {0x01, 0x42, 0x00, 0, 0});
    EXPECT_EQ(sio_get_pad_analog(0), 0) << "the pending request applies at the next address byte";
}

TEST(SioPad, HostModeRequestEqualToCurrentModeIsDropped)
{
    plug_pad();
    sio_request_pad_type(0, 0);
    // -1 means that no request is waiting. Asking for the mode the pad already has leaves nothing
    // to apply.
    EXPECT_EQ(pad_type_req, -1);
    sio_request_pad_type(0, 1);
    EXPECT_EQ(pad_type_req, 1);
    // Setting the mode directly also withdraws the waiting request for analog.
    sio_set_pad_analog(0, 0, 0x80, 0x80, 0x80, 0x80);
    EXPECT_EQ(pad_type_req, -1);
}

TEST(SioPad, NotConfigCapableRefusesAllButPoll)
{
    plug_pad();
    enter_config();
    // Written directly so that the reset below has something to clear. Taking the capability away
    // must both leave configuration mode and stop the motor.
    pad_rumble_small = 5;
    sio_set_pad_config_capable(0, 0);
    EXPECT_EQ(pad_in_config, 0);
    EXPECT_EQ(pad_rumble_small, 0);
    for (uint8_t cmd : {0x43, 0x44, 0x45, 0x46, 0x47, 0x4C, 0x4D, 0x4F}) {
        Script s = exchange(0, {0x01, cmd, 0x00});
        // The refusal shows at the command byte: it is answered with 0xFF and not acknowledged, so
        // a driver gets no further.
        EXPECT_EQ(s.rx[1], 0xFF) << std::hex << (int)cmd;
        EXPECT_FALSE(s.ack[1]);
    }
    EXPECT_EQ(exchange(0, {0x01, 0x42, 0x00}).rx[1], 0x41);
}

// With the legacy setting, 0x43 gets a long reply of zeros but does not enter configuration. 0x45
// and 0x4D answer without it, and 0x44 is refused.
TEST(SioPad, LegacyConfigurationIgnoresConfigMode)
{
    plug_pad();
    sio_set_legacy_cfg(1);
    Script s = exchange(0, {0x01, 0x43, 0x00, 0x01, 0, 0, 0, 0, 0});
    EXPECT_EQ(s.rx, (Bytes{0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(pad_in_config, 0);
    EXPECT_EQ(exchange(0, {0x01, 0x44, 0x00}).rx[1], 0xFF);
    EXPECT_EQ(exchange(0, {0x01, 0x45, 0, 0, 0, 0, 0, 0, 0}).rx,
              (Bytes{0xFF, 0xF3, 0x5A, 0x03, 0x00, 0x01, 0x02, 0x01, 0x00}));
    EXPECT_EQ(exchange(0, {0x01, 0x4D, 0x00, 0x00, 0x01, 0, 0, 0, 0}).rx,
              (Bytes{0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(exchange(0, {0x01, 0x42, 0x00, 0, 0}).rx[1], 0x41);
    sio_set_legacy_cfg(0); // a setting of the process: sio_init keeps it
}

TEST(SioPad, PortTwoIsSilent)
{
    plug_pad();
    // Connecting a pad to the second port has no effect: the port stays silent and reports no pad,
    // no pressed buttons (0xFFFF, as a pressed button is a 0 bit) and a centred stick.
    sio_set_pad_connected(1, 1);
    Script s = exchange(1, {0x01, 0x42, 0x00});
    EXPECT_EQ(s.rx, (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_FALSE(s.ack[0]);
    EXPECT_EQ(sio_get_pad_connected(1), 0);
    EXPECT_EQ(sio_get_pad_buttons_slot(1), 0xFFFF);
    uint8_t st[4] = {};
    sio_get_pad_sticks(1, st);
    EXPECT_EQ(st[0], 0x80);
}

TEST(SioPad, BytesAfterTheReplyEndedAnswerFF)
{
    plug_pad();
    select(0);
    // Seven bytes are sent for a reply of five. The two extra ones must get 0xFF and not start a
    // new reply.
    Script s = run({0x01, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00});
    deselect();
    EXPECT_EQ(s.rx, (Bytes{0xFF, 0x41, 0x5A, 0x34, 0x12, 0xFF, 0xFF}));
}

TEST(SioPad, CanonicalizeForNetplayRestoresPlainDigitalPad)
{
    plug_pad();
    enter_config();
    exchange(0, {0x01, 0x44, 0x00, 0x01, 0x03, 0, 0, 0, 0});
    // All buttons pressed, on a pad that is analog, locked and still in configuration: each
    // setting differs from the plain state expected afterwards.
    sio_set_pad_state_slot(0, 0x0000);
    sio_netplay_canonicalize_session_pads();
    EXPECT_EQ(sio_get_pad_analog(0), 0);
    EXPECT_EQ(sio_get_pad_buttons(), 0xFFFF);
    EXPECT_EQ(pad_in_config, 0);
    EXPECT_EQ(analog_mode_locked, 0);
    EXPECT_EQ(sio_get_pad_connected(0), 1);
    EXPECT_EQ(exchange(0, {0x01, 0x42, 0x00, 0x00, 0x00}).rx, (Bytes{0xFF, 0x41, 0x5A, 0xFF, 0xFF}));
}

TEST(SioPad, MultitapIsNeverPresent)
{
    sio_set_multitap(1);
    EXPECT_EQ(sio_get_multitap(), 0);
    EXPECT_EQ(sio_pad_on_multitap(0), 0);
    // A value other than 0 is stored as 1. The last line puts the setting back to 0 for whatever
    // runs next in the process.
    sio_set_multitap_analog(7);
    EXPECT_EQ(sio_get_multitap_analog(), 1);
    sio_set_multitap_analog(0);
}
