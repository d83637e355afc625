// The netplay facade of the offline build: settings defaults and their
// environment overrides, pad normalisation, the fixed answers, and the
// Start-button trace streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "captured_output.h"
#include "fresh_process.h"
#include "host/netplay.h"

namespace {

// Calls the offline build's netplay functions with edge values and compares what they return,
// write or print. The configuration tests go through this helper, which fills the struct with 0xAB
// first, so a field the defaults leave out shows up as junk and not as a lucky 0; the environment
// comes last because it overrides. Environment variables belong to the whole process and the trace
// switches are read just once, so the trace tests at the end run in fresh processes and compare
// the whole text, with wall-clock values masked.
NetplayConfig defaults_then_env()
{
    NetplayConfig c;
    memset(&c, 0xAB, sizeof(c));
    psx_netplay_config_defaults(&c);
    psx_netplay_apply_env(&c);
    return c;
}

// Holds only in a process where none of the variables read by psx_netplay_apply_env is set.
TEST(Netplay, DefaultsWithoutEnvironment)
{
    NetplayConfig c = defaults_then_env();
    EXPECT_EQ(c.enabled, 0);
    EXPECT_EQ(c.slot, 0);
    EXPECT_EQ(c.slots, 2);
    EXPECT_EQ(c.reserved0, 0);
    EXPECT_EQ(c.input_player, -1);
    EXPECT_EQ(c.delay, 2);
    EXPECT_EQ(c.prediction, 4);
    EXPECT_EQ(c.transport, 0);
    EXPECT_EQ(c.mode, 0);
    EXPECT_EQ(c.session_id, 1u);
    EXPECT_STREQ(c.bind, "0.0.0.0:7777");
    EXPECT_STREQ(c.peer, "");
    psx_netplay_config_defaults(nullptr);
    psx_netplay_apply_env(nullptr);
}

TEST(Netplay, EnvironmentOverridesNumbersAndTexts)
{
    setenv("PSX_NETPLAY", "yes", 1);
    setenv("PSX_NET_SLOT", "1", 1);
    setenv("PSX_NET_SLOTS", "4", 1);
    setenv("PSX_NET_INPUT_PLAYER", "2x", 1);  // leading digits count
    setenv("PSX_NET_DELAY", "junk", 1);       // no digits: 0
    setenv("PSX_NET_PREDICTION", "", 1);      // empty: ignored
    setenv("PSX_NET_SESSION_ID", "4294967295", 1);
    // The text is longer than its field: 80 letters go in and 63 stay, with the terminating zero
    // after them.
    setenv("PSX_NET_BIND", std::string(80, 'b').c_str(), 1);
    setenv("PSX_NET_PEER", "10.0.0.2:7777", 1);
    setenv("PSX_NET_FORCE_TURN", "0", 1);
    NetplayConfig c = defaults_then_env();
    EXPECT_EQ(c.enabled, 1);
    EXPECT_EQ(c.slot, 1);
    EXPECT_EQ(c.slots, 4);
    EXPECT_EQ(c.input_player, 2);
    EXPECT_EQ(c.delay, 0);
    EXPECT_EQ(c.prediction, 4);
    EXPECT_EQ(c.session_id, 4294967295u);
    EXPECT_EQ(std::string(c.bind), std::string(63, 'b'));
    EXPECT_STREQ(c.peer, "10.0.0.2:7777");
    EXPECT_EQ(c.force_turn, 0);
}

// Spelling counts: ice and lan match in all small or all capital letters, rollback and rb in small
// letters. The other words in the table, such as Ice, tcp and RB, leave the default of 0.
TEST(Netplay, TransportAndModeWords)
{
    const struct {
        const char* transport;
        int32_t t;
        const char* mode;
        int32_t m;
    } cases[] = {
        {"ice", 1, "rollback", 1}, {"ICE", 1, "rb", 1},    {"lan", 2, "RB", 0},
        {"LAN", 2, "Rollback", 0}, {"Ice", 0, "delay", 0}, {"tcp", 0, "delay-sync", 0},
    };
    for (const auto& c : cases) {
        setenv("PSX_NET_TRANSPORT", c.transport, 1);
        setenv("PSX_NET_MODE", c.mode, 1);
        NetplayConfig cfg = defaults_then_env();
        EXPECT_EQ(cfg.transport, c.t) << c.transport;
        EXPECT_EQ(cfg.mode, c.m) << c.mode;
    }
    // A mode word that is not recognised keeps what was there.
    NetplayConfig cfg;
    psx_netplay_config_defaults(&cfg);
    // 1 is not the default, so keeping it can be told from falling back to 0; in the table above
    // both would look the same.
    cfg.mode = 1;
    setenv("PSX_NET_MODE", "RB", 1);
    psx_netplay_apply_env(&cfg);
    EXPECT_EQ(cfg.mode, 1);
}

// With the analog flag set, 105 to 151 counts as the centre, 23 either side of 128, and becomes
// 128, while 104 and 152 pass unchanged. With the flag clear the stick value is dropped for 128,
// as with 0 and 200.
TEST(Netplay, PadNormalisation)
{
    const struct {
        uint8_t analog, in, out;
    } cases[] = {{1, 104, 104}, {1, 105, 128}, {1, 151, 128}, {1, 152, 152},
                 {1, 0, 0},     {0, 200, 128}, {0, 0, 128}};
    for (const auto& c : cases) {
        NetplayPadSample s = {0x1234, c.in, c.in, c.in, c.in, c.analog, 0};
        psx_netplay_normalize_pad(&s);
        EXPECT_EQ(s.lx, c.out) << int(c.in) << " analog " << int(c.analog);
        EXPECT_EQ(s.ry, c.out);
        EXPECT_EQ(s.valid, 1);
        EXPECT_EQ(s.buttons, 0x1234);
    }
    psx_netplay_normalize_pad(nullptr);
}

TEST(Netplay, LobbyAddress)
{
    unsetenv("PSX_NET_LOBBY_URL");
    const std::string def = psx_lobby_default_url();
    EXPECT_EQ(def.rfind("ws://", 0), 0u);
    EXPECT_NE(def.find(":8765"), std::string::npos);
    // Empty counts as unset. def is a copy, so the second call cannot change what it is compared
    // with.
    setenv("PSX_NET_LOBBY_URL", "", 1);
    EXPECT_EQ(std::string(psx_lobby_default_url()), def);
    setenv("PSX_NET_LOBBY_URL", "ws://example:1", 1);
    EXPECT_STREQ(psx_lobby_default_url(), "ws://example:1");
}

TEST(Netplay, FixedAnswersOfTheOfflineBuild)
{
    NetplayConfig cfg;
    psx_netplay_config_defaults(&cfg);
    EXPECT_EQ(psx_netplay_start(&cfg), -1);
    EXPECT_EQ(psx_netplay_active(), 0);
    EXPECT_EQ(psx_netplay_local_slot(), -1);
    EXPECT_STREQ(psx_netplay_transport_name(), "none");
    EXPECT_EQ(psx_netplay_poll_admit(), 1);
    EXPECT_EQ(psx_netplay_input_delay(), 2);
    EXPECT_EQ(psx_netplay_running_liveness_timeout_ms(), 1500u);
    // Starts at 0 to show that the word is written even though the call answers 0. A button's bit
    // is 0 while it is held, so 0xFFFF is a pad with nothing pressed.
    uint16_t buttons = 0;
    EXPECT_EQ(psx_netplay_live_pad_buttons(0, &buttons), 0);
    EXPECT_EQ(buttons, 0xFFFF);
    EXPECT_EQ(np_sched_real_delay_enabled(), 1);
    EXPECT_STREQ(np_sched_admit_stall_tag(), "");
    EXPECT_EQ(np_sched_wire_for_sim(1234), 1234u);
    const char* text = nullptr;
    EXPECT_EQ(np_sched_on_remote_miss(1, 0, 0, 0, 0, &text), 1);
    EXPECT_STREQ(text, "stub");
    EXPECT_EQ(psx_lobby_connect("ws://x:1"), -1);
    EXPECT_EQ(psx_lobby_member_latency_ms(0), -1);
    EXPECT_STREQ(psx_lobby_game_version(), "0.3.6");

    char buf[16];
    int32_t a = 7, b = 7;
    EXPECT_EQ(psx_netplay_diag_snapshot(buf, sizeof(buf), &a, &b), 0);
    EXPECT_STREQ(buf, "off");
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    char small[3];
    psx_netplay_admit_wait_info(small, sizeof(small), &a, &b);
    EXPECT_STREQ(small, "of");  // cut to size - 1

    // openbios is 8 letters and needs 9 bytes with its terminating zero, so a size of 8 is
    // refused, not cut as the wait info above is.
    char bios[9];
    EXPECT_EQ(psx_lobby_settle_session_bios(bios, 8), -1);
    EXPECT_EQ(psx_lobby_settle_session_bios(nullptr, 64), -1);
    EXPECT_EQ(psx_lobby_settle_session_bios(bios, sizeof(bios)), 0);
    EXPECT_STREQ(bios, "openbios");
}

TEST(Netplay, PresentDigestCopyIgnoresPc)
{
    CPUState src;
    // Apart from pc, no byte of the source is 0 while the target is all 0, so a byte that is not
    // copied makes the memcmp below fail.
    memset(&src, 0x5A, sizeof(src));
    src.pc = 0x80010000u;
    CPUState dst;
    memset(&dst, 0, sizeof(dst));
    psx_netplay_rb_cpu_for_present_digest(&dst, &src);
    EXPECT_EQ(dst.pc, 0u);
    src.pc = 0;
    EXPECT_EQ(memcmp(&dst, &src, sizeof(src)), 0);
    psx_netplay_rb_cpu_for_present_digest(nullptr, &src);
}

// Puts W for each wall_ms value, which differs from run to run: "wall_ms=1234 resim=0" becomes
// "wall_ms=W resim=0". The 8 is the length of "wall_ms=". Without a space after the value e is
// npos, and the cut runs to the end of the text.
std::string strip_wall_ms(std::string s)
{
    for (size_t p = s.find("wall_ms="); p != std::string::npos; p = s.find("wall_ms=", p + 1)) {
        size_t e = s.find(' ', p);
        s.replace(p + 8, e - p - 8, "W");
    }
    return s;
}

// Start is bit 3 and is 0 while pressed, so fff7 prints as start=1. Six notes give four lines, and
// n counts the lines: slot 1 and the unchanged repeat print nothing and use no number. The escaped
// bytes are the down and up arrows in UTF-8.
TEST(Netplay, StartConsumerEdges)
{
    // Read once per process and never again: seen from a fresh one.
    KV_IN_FRESH_PROCESS({
        setenv("PSX_START_CONSUMER", "1", 1);
        const uint16_t released = 0xFFFF, pressed = 0xFFF7;
        kvtest::CapturedStderr captured_err;
        EXPECT_EQ(psx_start_consumer_offline_frame(), 1u);
        psx_start_consumer_note(0, 1, released);  // first note: "-"
        psx_start_consumer_note(1, 1, pressed);   // other slots are not traced
        psx_start_consumer_note(0, 2, pressed);   // new frame, change: down
        psx_start_consumer_note(0, 2, pressed);   // same frame, unchanged: nothing
        psx_start_consumer_note(0, 3, pressed);   // new frame, unchanged: "-"
        psx_start_consumer_note(0, 3, released);  // same frame, change: up
        const std::string out = strip_wall_ms(captured_err.text());
        EXPECT_EQ(out,
                  "kestrovan: start-consumer ON (PSX_START_CONSUMER=1 \xE2\x80\x94 per-sim Start bit at SIO apply; hold "
                  "Start offline + online; compare game-visible timelines)\n"
                  "kestrovan: start-consumer n=1 mode=offline sim=1 slot=0 start=0 edge=- buttons=ffff wall_ms=W resim=0\n"
                  "kestrovan: start-consumer n=2 mode=offline sim=2 slot=0 start=1 edge=\xE2\x86\x93 buttons=fff7 "
                  "wall_ms=W resim=0\n"
                  "kestrovan: start-consumer n=3 mode=offline sim=3 slot=0 start=1 edge=- buttons=fff7 wall_ms=W resim=0\n"
                  "kestrovan: start-consumer n=4 mode=offline sim=3 slot=0 start=0 edge=\xE2\x86\x91 buttons=ffff "
                  "wall_ms=W resim=0\n");
    });
}

// Stricter than PSX_NETPLAY, which takes yes as on: here the frame answer stays 0 and nothing is
// printed.
TEST(Netplay, StartConsumerOffUnlessExactlyOne)
{
    // Read once per process and never again: seen from a fresh one.
    KV_IN_FRESH_PROCESS({
        setenv("PSX_START_CONSUMER", "yes", 1);
        kvtest::CapturedStderr captured_err;
        EXPECT_EQ(psx_start_consumer_offline_frame(), 0u);
        psx_start_consumer_note(0, 1, 0xFFF7);
        EXPECT_EQ(captured_err.text(), "");
    });
}

// Negative samples print as na, as -1 for sdl and -5 for cap, a null path as ?, and a resim of 2
// as 1. The no-catch-up line comes once for two calls.
TEST(Netplay, StartBisectLines)
{
    // Read once per process and never again: seen from a fresh one.
    KV_IN_FRESH_PROCESS({
        setenv("PSX_START_BISECT", "1", 1);
        setenv("PSX_START_BISECT_NO_CATCHUP", "1", 1);
        kvtest::CapturedStderr captured_err;
        psx_start_bisect_log("pad", 7, -1, 1, 0, 1, 1, 0, 2);
        psx_start_bisect_log(nullptr, 8, 0, -5, 1, 0, 0, 1, 0);
        EXPECT_EQ(psx_start_bisect_no_catchup(), 1);
        EXPECT_EQ(psx_start_bisect_no_catchup(), 1);
        EXPECT_EQ(psx_start_bisect_spin(), 0);
        const std::string out = strip_wall_ms(captured_err.text());
        EXPECT_EQ(out,
                  "kestrovan: start-bisect ON (PSX_START_BISECT=1 \xE2\x80\x94 every SDL/cap/stage/sio Start sample; hold "
                  "Start 1s offline + online; compare streams)\n"
                  "kestrovan: start-bisect n=1 mode=offline path=pad wall_ms=W sim=7 sdl=na cap=1 deb=0 sio=1 latch=1 "
                  "tip_hold=0 resim=1\n"
                  "kestrovan: start-bisect n=2 mode=offline path=? wall_ms=W sim=8 sdl=0 cap=na deb=1 sio=0 latch=0 "
                  "tip_hold=1 resim=0\n"
                  "kestrovan: start-bisect NO catch-up budget\n");
    });
}

} // namespace
