// The determinism self-check on the fake game: whole windows through the
// scheduler (snapshot, recording, warm-up and counted replays, verdict),
// the injected fault, aborts, the settings' bounds and the input mash.
#include "states_fixture.h"

#include "case_names.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "captured_output.h"
#include "diagnostics/fntrace.h"
#include "fake_kernel.h"
#include "host/host_frame.h"
#include "machine/exceptions.h"
#include "machine/idle_skip.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "machine/scheduler.h"
#include "overlays/overlay_loader.h"
#include "states/psx_selfcheck.h"
#include "states/savestate.h"

using namespace sst;

namespace {

// Guest address that stands for the game's main loop. SetUp registers frame_fn here, run() starts
// the CPU here, and the snapshot and replay lines in the log are expected to name it as their pc.
constexpr uint32_t kFrame = 0x80011000u;
// Base of the guest words the frame work uses: +0 counts guest frames, +4 holds a running hash of
// them, and +8 is written only when the host counter is planted.
constexpr uint32_t kState = 0x80120000u;

// Host-side facts of the run: none of them is part of the machine, so a
// reload keeps them. Nothing with a destructor lives in the guest function,
// which the scheduler long-jumps across.
uint32_t g_host_frames, g_frame_cap, g_stop_after_verdicts;
// Passes at phase 2 or above, split by whether overlay loading was frozen at that moment. A
// correct run leaves the second count at zero.
uint32_t g_freeze_seen_in_window, g_freeze_missing;
bool g_store_host_counter;
// The first asks for a user save during phase 3. The second keeps the request's result, so asking
// stops once a request is accepted.
int g_save_in_record, g_save_staged;
int g_damage_snapshot;
uint32_t g_damage_checks;
bool g_damage_unchanged;
// Digests taken just before a damaged snapshot is loaded. A zero RAM digest marks the slot as
// empty.
Digests g_before_load;

// Active-low pad word with one of bits 4 to 15 pressed, moving on each host frame: frame 0 gives
// 0xFFEF, frame 13 gives 0xFFDF. Since the host frame count survives a reload, a replay that read
// this instead of the recorded pad would see different input.
uint16_t pad_for(uint32_t host_frame) { return (uint16_t)~(1u << (4 + host_frame % 12u)); }

// One guest frame per pass: safe points, deterministic work on guest RAM
// and the clock, then what the host frame does around it.
void frame_fn(CPUState* cpu)
{
    for (;;) {
        // The safe-point polls run once every 16384 check points: a frame
        // of a real game passes many more than this one's 4096.
        for (int i = 0; i < 4096; ++i)
            psx_check_interrupts_at(cpu, kFrame);
        // Each value depends on the one before, so a skipped or repeated frame shows up in RAM.
        // From the seed 7, the hash goes to 7*33+0 = 231, then 231*33+1 = 7624.
        const uint32_t n = psx_read_word(kState);
        psx_write_word(kState, n + 1u);
        psx_write_word(kState + 4u, psx_read_word(kState + 4u) * 33u + n);
        psx_advance_cycles(20000u);

        s_frame_count++;
        // Live input is reported only when the self-check does not supply this frame's input from
        // its recording.
        if (!psx_selfcheck_replay_input())
            psx_selfcheck_note_pad(0, pad_for(g_host_frames), 0x80, 0x80, 0x80, 0x80, false);
        // Read before psx_selfcheck_finish_frame, which can move the phase on; the checks below
        // are about the phase this frame ran in.
        const int32_t phase = psx_selfcheck_phase();
        // A fault of the kind the check is there to find: the guest stores
        // a host counter, which a reload does not bring back, while the
        // window replays.
        if (g_store_host_counter && phase == 5)
            psx_write_word(kState + 8u, g_host_frames);
        if (phase >= 2)
            (overlay_loader_load_frozen() ? g_freeze_seen_in_window : g_freeze_missing)++;
        if (g_save_in_record && phase == 3 && !g_save_staged)
            g_save_staged = savestate_request_save(1);
        psx_selfcheck_finish_frame(false);
        // Phase 4 here means a reload is pending. The damage has to fall between finish_frame,
        // which enters that phase, and flush_load, which uses the snapshot.
        if (g_damage_snapshot && psx_selfcheck_phase() == 4) {
            psx_selfcheck_test_damage_snapshot();
            g_before_load = take_digests(*cpu);
        }
        // A successful reload rewinds with a longjmp, so code after this call cannot be relied on
        // to run in that pass. A refused one returns here, which is what the comparison below
        // needs.
        psx_selfcheck_flush_load();
        // The limit counts passes, not comparisons, because the increment comes before the digest
        // tests. The test that uses this caps its run at 920 frames, so none of its passes is left
        // out.
        if (g_damage_snapshot && g_damage_checks++ < 1000 && !(take_digests(*cpu) == g_before_load) &&
            g_before_load.core.ram != 0)
            g_damage_unchanged = false;
        // Emptied so that the next frame's ordinary work is not compared with old digests and
        // taken for damage.
        if (g_damage_snapshot)
            g_before_load = Digests{};
        uint32_t passed = 0, failed = 0;
        psx_selfcheck_totals(&passed, &failed);
        // Returning ends the scheduler run. The frame cap stops a run whose window never reaches a
        // verdict, as in the abort tests.
        if (++g_host_frames >= g_frame_cap || passed + failed >= g_stop_after_verdicts)
            return;
    }
}

// Cleared before and after each test, so neither the caller's shell nor an earlier test can change
// the settings.
const char* const kEnv[] = {"PSX_RB_SELFCHECK",      "PSX_RB_SELFCHECK_INTERVAL", "PSX_RB_SELFCHECK_SPAN",
                            "PSX_RB_SELFCHECK_FAULT", "PSX_RB_SELFCHECK_PRIME",    "PSX_RB_SELFCHECK_MASH",
                            "PSX_RB_SELFCHECK_MASH_RATE", "PSX_RB_SELFCHECK_MASH_SEED", "PSX_HLE_SCHEDULER",
                            "PSX_IDLE_SKIP"};

// Fixture for the self-check tests. A test sets its environment variables, calls init() to have
// them read, adjusts the plant globals if needed, then calls run() and inspects the returned log.
class Selfcheck : public MachineTest {
protected:
    void SetUp() override
    {
        // The base comes first: the steps below write guest memory and use cpu_.
        MachineTest::SetUp();
        for (const char* v : kEnv)
            unsetenv(v);
        psx_selfcheck_reset();
        fake_kernel_register(kFrame, frame_fn);
        fntrace_mark_game_started(&cpu_);
        g_host_frames = 0;
        // Leaves room for two windows at the default interval of 600, the first of which opens a
        // little after frame 900.
        g_frame_cap = 3000;
        g_stop_after_verdicts = 1;
        g_freeze_seen_in_window = g_freeze_missing = 0;
        g_store_host_counter = false;
        g_save_in_record = g_save_staged = 0;
        g_damage_snapshot = 0;
        g_damage_checks = 0;
        g_damage_unchanged = true;
        s_frame_count = 0;
        psx_write_word(kState, 0);
        psx_write_word(kState + 4u, 7);
    }
    void TearDown() override
    {
        psx_selfcheck_reset();
        overlay_loader_set_load_freeze(0);
        // Unset before the idle-skip flag returns to -1, so that its next read does not pick up
        // this test's value.
        for (const char* v : kEnv)
            unsetenv(v);
        psx_scheduler_reset_for_boot();
        g_idle_skip_enabled = -1;
        s_frame_count = 0;
        MachineTest::TearDown();
    }
    // Call after the setenv calls. Returns only what was printed to stderr while the settings were
    // read.
    std::string init()
    {
        kvtest::CapturedStderr captured_err;
        psx_scheduler_reset_for_boot();
        g_idle_skip_enabled = -1; // read again from the environment
        psx_selfcheck_init(&cpu_, checksum(), kEntryPc);
        return captured_err.text();
    }
    // Runs until frame_fn returns and gives back the stderr text of that run alone, without
    // init()'s lines.
    std::string run()
    {
        kvtest::CapturedStderr captured_err;
        cpu_.pc = kFrame;
        psx_scheduler_run(&cpu_);
        return captured_err.text();
    }
    static bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
};

TEST_F(Selfcheck, DeterministicGamePassesThroughEveryPhase)
{
    setenv("PSX_RB_SELFCHECK", "1", 1);
    setenv("PSX_RB_SELFCHECK_SPAN", "4", 1);
    // Only the span was set, so this exact line also pins the default of every other setting.
    EXPECT_EQ(init(), "kestrovan: selfcheck enabled interval=600 span=4 fault=0 prime=1 mash=0 rate=75 seed=12648430\n");
    EXPECT_EQ(psx_selfcheck_phase(), 1);
    const std::string err = run();
    uint32_t passed = 0, failed = 0;
    psx_selfcheck_totals(&passed, &failed);
    ASSERT_EQ(passed, 1u) << err;
    EXPECT_EQ(failed, 0u);
    // The snapshot waits for the first safe-point poll of the window.
    EXPECT_TRUE(has(err, "kestrovan: selfcheck win#1 snap boundary=90")) << err;
    EXPECT_TRUE(has(err, " pc=0x80011000 bytes=")) << err;
    EXPECT_TRUE(has(err, "kestrovan: selfcheck win#1 load ambient pre pass=0 via=present")) << err;
    EXPECT_TRUE(has(err, "kestrovan: selfcheck win#1 ambient-prime begin pc=0x80011000 span=4 via=present")) << err;
    EXPECT_TRUE(has(err, "ambient-prime done \xE2\x80\x94 starting counted resims")) << err;
    EXPECT_TRUE(has(err, "kestrovan: selfcheck win#1 replay#1 begin pc=0x80011000 span=4 post_load core=")) << err;
    EXPECT_TRUE(has(err, "kestrovan: selfcheck win#1 replay#2 begin pc=0x80011000 span=4 post_load MATCH parts=-"))
        << err;
    EXPECT_TRUE(has(err, "kestrovan: selfcheck win#1 replay#3 begin")) << err;
    // The first restore of a process resets the CD audio stream the
    // recording ran with: reported as restore drift, which decides nothing.
    EXPECT_TRUE(has(err, "kestrovan: selfcheck win#1 PASS warm-resim(#2vs#3) 4/4; cold(#1vs#2) mismatched=0/4; "
                         "restore-drift "))
        << err;
    EXPECT_TRUE(has(err, " (pass=1 fail=0)\n")) << err;
    EXPECT_FALSE(has(err, "DIVERGE")) << err;
    EXPECT_EQ(psx_selfcheck_phase(), 1);
    EXPECT_EQ(overlay_loader_load_frozen(), 0) << "lifted after the verdict";
    EXPECT_GT(g_freeze_seen_in_window, 0u);
    EXPECT_EQ(g_freeze_missing, 0u) << "native loading stays frozen during the window";
}

TEST_F(Selfcheck, InjectedFaultIsOneColdMismatchAtHalfTheSpan)
{
    setenv("PSX_RB_SELFCHECK", "1", 1);
    setenv("PSX_RB_SELFCHECK_SPAN", "6", 1);
    setenv("PSX_RB_SELFCHECK_FAULT", "1", 1);
    // Without a warm-up replay, the first counted replay is the cold one. The fault lands there
    // and leaves the deciding pair, #2 and #3, equal.
    setenv("PSX_RB_SELFCHECK_PRIME", "0", 1);
    init();
    g_stop_after_verdicts = 2;
    const std::string err = run();
    uint32_t passed = 0, failed = 0;
    psx_selfcheck_totals(&passed, &failed);
    EXPECT_EQ(passed, 2u) << err;
    EXPECT_FALSE(has(err, "ambient-prime")) << err;
    for (const char* win : {"win#1", "win#2"}) {
        // Half of the span of 6 is index 3. The mismatch is reported as cold, so the window still
        // passes.
        EXPECT_TRUE(has(err, std::string("kestrovan: selfcheck ") + win + " fault injected idx=3\n")) << err;
        EXPECT_TRUE(has(err, std::string("kestrovan: selfcheck ") + win + " COLD idx=3 parts=ram raw_pc=")) << err;
        EXPECT_TRUE(has(err, std::string("kestrovan: selfcheck ") + win +
                                 " PASS warm-resim(#2vs#3) 6/6; cold(#1vs#2) mismatched=1/6; restore-drift "))
            << err;
    }
    // The second window opens one interval after the first one's verdict.
    EXPECT_TRUE(has(err, "kestrovan: selfcheck win#2 snap boundary=")) << err;
}

struct PlantCase {
    const char* name;
    bool store_host_counter;
    const char* verdict;
    const char* divergence; // the first DIVERGE line's start, or nullptr for none
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

class SelfcheckVerdict : public Selfcheck, public ::testing::WithParamInterface<PlantCase> {};

// The same window with and without a host counter reaching guest RAM
// during the replays: the check must tell them apart.
TEST_P(SelfcheckVerdict, OnTheSameWindow)
{
    const PlantCase& c = GetParam();
    setenv("PSX_RB_SELFCHECK", "1", 1);
    setenv("PSX_RB_SELFCHECK_SPAN", "4", 1);
    init();
    // Switched on after init(), because SetUp turns it off. The host counter keeps rising between
    // replays, so #2 and #3 store different values at each index, giving 4/4 mismatches from index
    // 0.
    g_store_host_counter = c.store_host_counter;
    const std::string err = run();
    uint32_t passed = 0, failed = 0;
    psx_selfcheck_totals(&passed, &failed);
    // The divergence pointer also selects the expected verdict: null means one pass, anything else
    // one failure.
    EXPECT_EQ(passed, c.divergence ? 0u : 1u) << err;
    EXPECT_EQ(failed, c.divergence ? 1u : 0u) << err;
    EXPECT_TRUE(has(err, c.verdict)) << err;
    if (c.divergence)
        EXPECT_TRUE(has(err, c.divergence)) << err;
    else
        EXPECT_FALSE(has(err, "DIVERGE")) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Guests, SelfcheckVerdict,
    ::testing::Values(PlantCase{"Deterministic", false, "kestrovan: selfcheck win#1 PASS warm-resim(#2vs#3) 4/4; ",
                                nullptr},
                      PlantCase{"HostCounterInRamDuringReplays", true,
                                "kestrovan: selfcheck win#1 FAIL warm-resim(#2vs#3) mismatched=4/4 first_idx=0; ",
                                "kestrovan: selfcheck win#1 DIVERGE idx=0 parts=ram "}),
    kvtest::CaseName());

TEST_F(Selfcheck, UserSaveDuringRecordingAbortsTheWindow)
{
    // Sets up savestates in the test's own directory so that the save requested by frame_fn can be
    // staged.
    savestate_configure(dir_.c_str(), checksum(), kEntryPc, "openbios", 0);
    setenv("PSX_RB_SELFCHECK", "1", 1);
    setenv("PSX_RB_SELFCHECK_SPAN", "8", 1);
    init();
    g_save_in_record = 1;
    // The window opens shortly after frame 900 and aborts while recording. The 130 frames left are
    // fewer than the 600-frame interval, so a second window must not open.
    g_frame_cap = 900 + 130;
    const std::string err = run();
    ASSERT_EQ(g_save_staged, 1);
    EXPECT_TRUE(has(err, "kestrovan: selfcheck win#1 aborted (user savestate during record)\n")) << err;
    EXPECT_EQ(psx_selfcheck_phase(), 1);
    EXPECT_EQ(overlay_loader_load_frozen(), 0);
    EXPECT_FALSE(has(err, "win#2")) << "the next window waits one interval" << err;
    uint32_t passed = 0, failed = 0;
    psx_selfcheck_totals(&passed, &failed);
    EXPECT_EQ(passed + failed, 0u);
}

TEST_F(Selfcheck, FailedReloadLeavesTheMachineAndAbortsTheWindow)
{
    setenv("PSX_RB_SELFCHECK", "1", 1);
    setenv("PSX_RB_SELFCHECK_SPAN", "4", 1);
    init();
    g_damage_snapshot = 1;
    // Enough for the four recorded frames and the refused reload, but far too short for another
    // window.
    g_frame_cap = 920;
    const std::string err = run();
    EXPECT_TRUE(has(err, "kestrovan: selfcheck win#1 aborted (snap load failed)\n")) << err;
    EXPECT_FALSE(has(err, "ambient-prime begin")) << err;
    EXPECT_TRUE(g_damage_unchanged) << "a refused snapshot changes nothing";
    EXPECT_EQ(psx_selfcheck_phase(), 1);
}

struct SettingCase {
    const char* var;
    const char* value;
    // Spaces around a value keep it from matching part of a longer number: " span=4 " does not
    // match span=40.
    const char* expect; // fragment of the enabled line
};

void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.var << " " << c.value; }

class SelfcheckSettings : public Selfcheck, public ::testing::WithParamInterface<SettingCase> {};

// Only init() is needed, since the adjusted values appear in its output. The idle-skip row checks
// a forced override instead of a bound.
TEST_P(SelfcheckSettings, ClampToTheirBounds)
{
    setenv("PSX_RB_SELFCHECK", "1", 1);
    setenv(GetParam().var, GetParam().value, 1);
    const std::string err = init();
    EXPECT_TRUE(has(err, GetParam().expect)) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SelfcheckSettings,
    ::testing::Values(SettingCase{"PSX_RB_SELFCHECK_SPAN", "200", " span=120 "},
                      SettingCase{"PSX_RB_SELFCHECK_SPAN", "2", " span=4 "},
                      SettingCase{"PSX_RB_SELFCHECK_INTERVAL", "50", "interval=120 "},
                      SettingCase{"PSX_RB_SELFCHECK_INTERVAL", "5000000", "interval=1000000 "},
                      SettingCase{"PSX_RB_SELFCHECK_PRIME", "9", " prime=4 "},
                      SettingCase{"PSX_RB_SELFCHECK_MASH_RATE", "0", " rate=1 "},
                      SettingCase{"PSX_RB_SELFCHECK_MASH_RATE", "250", " rate=100 "},
                      SettingCase{"PSX_RB_SELFCHECK_MASH_SEED", "0", " seed=1\n"},
                      SettingCase{"PSX_IDLE_SKIP", "1", "kestrovan: selfcheck \xE2\x80\x94 idle_skip forced off\n"}), kvtest::CaseName());

TEST_F(Selfcheck, OffUnlessSwitchedOnAndNeedsTheHleScheduler)
{
    setenv("PSX_RB_SELFCHECK", "0", 1);
    EXPECT_EQ(init(), "");
    EXPECT_EQ(psx_selfcheck_enabled(), 0);
    setenv("PSX_RB_SELFCHECK", "1", 1);
    setenv("PSX_HLE_SCHEDULER", "0", 1);
    EXPECT_EQ(init(), "kestrovan: selfcheck disabled \xE2\x80\x94 requires the HLE scheduler (rewind longjmp)\n");
    EXPECT_EQ(psx_selfcheck_enabled(), 0);
}

// The test's own copy of the generator, so the expected word does not come from the code under
// test. Zero would map to itself forever, hence the replacement. State 1 gives 270369, then
// 67634689.
uint32_t xorshift(uint32_t* s)
{
    uint32_t x = *s;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *s = x ? x : 0xA5A5A5A5u;
    return *s;
}

TEST_F(Selfcheck, MashIsXorshiftAndRateHundredAlwaysPresses)
{
    setenv("PSX_RB_SELFCHECK", "1", 1);
    setenv("PSX_RB_SELFCHECK_MASH", "1", 1);
    setenv("PSX_RB_SELFCHECK_MASH_RATE", "100", 1);
    // Seed 0 is raised to 1, which is why the model below starts from state 1.
    setenv("PSX_RB_SELFCHECK_MASH_SEED", "0", 1);
    init();
    // The first decision from state 1: press (r % 100 < 100 always).
    uint32_t s = 1;
    (void)xorshift(&s);
    // Zero to two extra buttons. The draws must stay in this order, as each one advances the
    // shared state; here 67634689 % 3 gives one extra.
    const uint32_t k = xorshift(&s) % 3u;
    static const uint16_t bits[12] = {0x0010, 0x0040, 0x0080, 0x0020, 0x1000, 0x2000,
                                      0x4000, 0x8000, 0x0400, 0x0800, 0x0100, 0x0200};
    // The third draw picks index 9 (0x0800) and the fourth index 11 (0x0200). A repeated pick
    // would only set the same bit again.
    uint16_t set = bits[xorshift(&s) % 12u];
    for (uint32_t j = 0; j < k; ++j)
        set |= bits[xorshift(&s) % 12u];
    // Bit 3 joins in about 8 of 100 presses. The fifth draw ends in 33, so it stays out and the
    // expected active-low word is 0xF5FF.
    if (xorshift(&s) % 100u < 8u)
        set |= 0x0008u;
    uint16_t word = 0;
    ASSERT_TRUE(psx_selfcheck_mash_override(&word));
    EXPECT_EQ(word, (uint16_t)~set);
    // Finishing a frame moves the mash on. At rate 100 each word must have at least one cleared
    // bit, since 0xFFFF means nothing is pressed.
    for (int f = 0; f < 300; ++f) {
        psx_selfcheck_finish_frame(false);
        ASSERT_TRUE(psx_selfcheck_mash_override(&word));
        EXPECT_NE(word, 0xFFFFu) << "frame " << f;
        EXPECT_NE(word & 0x0001u, 0u) << "Select is never pressed";
    }
}

} // namespace
