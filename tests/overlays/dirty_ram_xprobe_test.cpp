// The boundary probe of native modules' calls into generated code: the
// watch list, the crossing and depth counters per frame, the rings and
// their JSON report, the trip, and the re-entry site records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "host/host_frame.h"
#include "mips_harness.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/dirty_ram_xprobe.h"
#include "overlays/overlay_loader.h"
#include "test_files.h"
#include "case_names.h"

using namespace mips;

namespace {

// The watched callee: its result differs from its argument, so a recorded value shows whether it
// was taken before or after the call.
constexpr uint32_t kCallee = 0x80060000u;   // v0 = a0 + 1
constexpr uint32_t kOther = 0x80060100u;    // not watched
constexpr uint32_t kReturn = 0x80070000u;   // the module's return address

// Fixture with a fresh machine and probe for each test. The probe's counters and rings are
// globals, as is the frame number, so both SetUp and TearDown reset the probe.
class Xprobe : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The list is taken from the environment when first needed after a reset, so a variable
        // inherited from the shell would change what these tests record. Clear it before the reset
        // below.
        unsetenv("PSX_XPROBE_WATCH");
        for (const char* v : {"PSX_XPROBE_FRAME_TRIP", "PSX_XPROBE_STK_KB", "PSX_XPROBE_WARMUP"})
            unsetenv(v);
        dir_ = kvtest::make_temp_dir("xprobe");
        ASSERT_FALSE(dir_.empty());
        std::string msg;
        ASSERT_TRUE(mips_harness_init(&cpu_, dir_, msg)) << msg;
        cpu_.cop0[PSX_COP0_SR] = 0;
        dirty_ram_xprobe_reset();
        // The add sits in the delay slot of the jump, so it still runs before control reaches the
        // return address.
        mips_poke_words(kCallee, {jr(ra), addiu(v0, a0, 1)});
        mips_poke_words(kOther, {jr(ra), addiu(v0, a0, 2)});
        cpu_.gpr[sp] = 0x801FFF00u;
        cpu_.gpr[ra] = kReturn;
    }
    void TearDown() override
    {
        dirty_ram_xprobe_reset();
        s_frame_count = 0;
        kvtest::remove_tree(dir_);
    }

    // One probed call as a module makes it: ra already holds the return
    // address.
    void call(uint32_t target, uint32_t a0_value)
    {
        cpu_.gpr[a0] = a0_value;
        cpu_.gpr[ra] = kReturn;
        cpu_.pc = 0;
        overlay_dispatch_call_probed(&cpu_, target, kReturn);
    }

    // Not a pure read: each report pushes the open frame into the summary ring, so a second call
    // in the same test sees one more row.
    static nlohmann::json report()
    {
        // One megabyte is too much to put on the stack without care, hence static; the parsed
        // result does not refer to it.
        static char buf[1 << 20];
        const int32_t n = dirty_ram_xprobe_json(buf, (int32_t)sizeof buf);
        EXPECT_EQ(n, (int32_t)std::strlen(buf));
        return nlohmann::json::parse(buf);
    }

    std::string dir_;
    CPUState cpu_;
};

struct WatchCase {
    const char* text;
    std::vector<uint32_t> want;
};

// GoogleTest finds this by argument lookup and uses it to print the parameter when a case fails.
void PrintTo(const WatchCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class XprobeWatch : public Xprobe, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(XprobeWatch, ParsesTheList)
{
    dirty_ram_xprobe_watch_set(GetParam().text);
    ASSERT_EQ(dirty_ram_xprobe_watch_count(), (int32_t)GetParam().want.size());
    for (size_t i = 0; i < GetParam().want.size(); ++i) {
        uint32_t v = 0;
        EXPECT_EQ(dirty_ram_xprobe_watch_get((int32_t)i, &v), 1);
        EXPECT_EQ(v, GetParam().want[i]) << i;
    }
    EXPECT_EQ(dirty_ram_xprobe_watch_get((int32_t)GetParam().want.size(), nullptr), 0);
    EXPECT_EQ(dirty_ram_xprobe_watch_get(-1, nullptr), 0);
}

// Builds "1,2,...,40,", which is eight numbers more than the list keeps.
std::string many_numbers()
{
    std::string t;
    for (int i = 1; i <= 40; ++i)
        t += std::to_string(i) + ",";
    return t;
}

// WatchCase holds only a pointer, so the text has to live as long as the tests do; a temporary
// string would be gone when the case runs.
const std::string kMany = many_numbers();

std::vector<uint32_t> one_to(uint32_t n)
{
    std::vector<uint32_t> v;
    for (uint32_t i = 1; i <= n; ++i)
        v.push_back(i);
    return v;
}

// The top bits of an address are dropped: 0x8001A954 is kept as 0x0001A954. Numbers follow C
// prefixes, so 010 is 8, and duplicates stay. Parsing ends at the first character that is neither
// number nor separator: "12abc 13" gives 12 alone and "x 5" gives nothing. Past 32 entries the
// rest is ignored.
INSTANTIATE_TEST_SUITE_P(Texts, XprobeWatch,
                         ::testing::Values(WatchCase{"0x8001A954, 0x80046264;123", {0x0001A954u, 0x00046264u, 123u}},
                                           WatchCase{"12abc 13", {12u}}, WatchCase{"010\t0x10 16", {8u, 16u, 16u}},
                                           WatchCase{nullptr, {}}, WatchCase{" ,;", {}}, WatchCase{"x 5", {}},
                                           WatchCase{kMany.c_str(), one_to(32)}), kvtest::CaseName());

TEST_F(Xprobe, WatchListComesFromTheEnvironmentUnlessSet)
{
    setenv("PSX_XPROBE_WATCH", "0x80060000", 1);
    EXPECT_EQ(dirty_ram_xprobe_watch_count(), 1);
    dirty_ram_xprobe_reset();
    // Setting a null list still counts as setting it. The variable is defined at this point, so a
    // count of 1 would mean that the environment had been read again.
    dirty_ram_xprobe_watch_set(nullptr);
    EXPECT_EQ(dirty_ram_xprobe_watch_count(), 0) << "set by the debug server: the environment is not read";
    unsetenv("PSX_XPROBE_WATCH");
}

TEST_F(Xprobe, EmptyWatchListRecordsNothing)
{
    dirty_ram_xprobe_watch_set("");
    s_frame_count = 4;
    call(kCallee, 5);
    EXPECT_EQ(cpu_.gpr[v0], 6u) << "the call itself ran";
    EXPECT_EQ(cpu_.pc, 0u);
    EXPECT_EQ(g_xdet_seq, 0u);
    const nlohmann::json r = report();
    EXPECT_TRUE(r["watched"].empty());
    EXPECT_TRUE(r["summary"].empty());
    EXPECT_TRUE(r["detail"].empty());
    EXPECT_EQ(r["tripped"], 0);
}

TEST_F(Xprobe, CountsCrossingsAndDepthPerFrame)
{
    dirty_ram_xprobe_watch_set("0x80060000");
    s_frame_count = 7;
    call(kCallee, 5);
    call(kOther, 1); // not watched
    g_mixed_depth = 2; // the caller side is two crossings deep
    call(kCallee, 9);
    EXPECT_EQ(g_mixed_depth, 2) << "the call puts the depth back";
    ASSERT_EQ(g_xdet_seq, 4u) << "a note before and after each watched call";
    // Argument and result of the two watched calls: 5 gives 6, and 9 gives 10.
    const uint32_t ds[4] = {5, 6, 9, 10};
    for (uint32_t i = 0; i < 4; ++i) {
        const XprobeDetail& d = g_xdet[i];
        EXPECT_EQ(d.frame, 7u);
        // Site 20 is the note before the call and 21 the one after it, so even entries hold a0 and
        // odd ones v0.
        EXPECT_EQ(d.site, i % 2 ? 21 : 20);
        EXPECT_EQ(d.op, 6);
        EXPECT_EQ(d.src, kReturn);
        EXPECT_EQ(d.tgt, kCallee);
        EXPECT_EQ(d.ds, ds[i]) << "a0 before the call, v0 after it";
        EXPECT_EQ(d.sp, 0x801FFF00u);
        EXPECT_EQ(d.d, i < 2 ? 0 : 2);
    }

    // Frame 7 is closed only when a crossing arrives with another frame number. Until this call
    // its counters are open and the summary ring is empty.
    s_frame_count = 8;
    call(kCallee, 1);
    EXPECT_EQ(g_mixed_depth, 0) << "a new frame starts at depth 0";
    ASSERT_EQ(g_xsum_seq, 1u);
    EXPECT_EQ(g_xsum[0].frame, 7u);
    // Two watched calls with two notes each; the call to kOther adds nothing.
    EXPECT_EQ(g_xsum[0].crossings, 4u);
    EXPECT_EQ(g_xsum[0].dmax, 2);
    EXPECT_EQ(g_xsum[0].a954, 0u);

    nlohmann::json r = report();
    EXPECT_EQ(r["trip_frame"], 8);
    EXPECT_EQ(r["first_depth_frame"], 7);
    EXPECT_EQ(r["mixed_depth_now"], 0);
    // Four notes from frame 7 and two from frame 8: this list spans frames, while "detail" below
    // holds the latest frame only.
    ASSERT_EQ(r["watched"].size(), 6u);
    EXPECT_EQ(r["watched"][0]["op"], "RES");
    EXPECT_EQ(r["watched"][0]["tgt"], "0x80060000");
    EXPECT_EQ(r["watched"][1]["ds"], "0x00000006");
    EXPECT_FALSE(r["watched"][0].contains("ist"));
    ASSERT_EQ(r["summary"].size(), 2u) << "the open frame is pushed by the report";
    EXPECT_EQ(r["summary"][1]["f"], 8);
    EXPECT_EQ(r["summary"][1]["cr"], 2);
    ASSERT_EQ(r["detail"].size(), 2u) << "only the latest frame";
    EXPECT_EQ(r["detail"][0]["f"], 8);
    EXPECT_EQ(r["detail"][0]["op"], "?");
    EXPECT_TRUE(r["detail"][0].contains("imk"));

    r = report();
    ASSERT_EQ(r["summary"].size(), 3u) << "each report pushes the open frame again";
    EXPECT_EQ(r["summary"][2]["f"], 8);
}

TEST_F(Xprobe, ReportsNeverWritePastTheBuffer)
{
    dirty_ram_xprobe_watch_set("0x80060000 0x8001A954");
    mips_poke_words(0x8001A954u, {jr(ra), nop()});
    // Gives both reports plenty to write: 40 frames, each with five watched calls and five
    // dispatches of the re-entry site, so that small buffers cut the text at many different
    // places.
    for (uint32_t f = 1; f <= 40; ++f) {
        s_frame_count = f;
        for (int i = 0; i < 5; ++i) {
            call(kCallee, f);
            dirty_ram_dispatch(&cpu_, 0x8001A954u, kReturn);
        }
    }
    for (const int32_t size : {1, 2, 17, 100, 239, 240, 500, 1000, 4000, 20000, 200000}) {
        for (auto* fn : {&dirty_ram_xprobe_json, &dirty_ram_re954_json}) {
            // The 64 extra bytes are a guard zone: the function is told only about the first
            // "size" bytes, and a changed 'Z' shows an overrun.
            std::vector<char> buf((size_t)size + 64, 'Z');
            const int32_t n = fn(buf.data(), size);
            // The result is the length really written, not the length wanted. It leaves room for
            // the terminator, so a one-byte buffer gets an empty string and 0.
            EXPECT_GE(n, 0);
            EXPECT_LT(n, size) << size;
            EXPECT_EQ(buf[(size_t)n], '\0') << size;
            EXPECT_EQ((int32_t)std::strlen(buf.data()), n) << size;
            for (size_t i = (size_t)size; i < buf.size(); ++i)
                ASSERT_EQ(buf[i], 'Z') << "written past " << size;
        }
    }
    // With size 0 there is no room even for the terminator, so the byte must stay untouched.
    char one = 'Z';
    EXPECT_EQ(dirty_ram_xprobe_json(&one, 0), 0);
    EXPECT_EQ(one, 'Z');
}

TEST_F(Xprobe, TripsAtTheEleventhCrossingOfAFrameWithThresholdTen)
{
    dirty_ram_xprobe_watch_set("0x80060000");
    // Ten crossings allowed per frame, the second limit left at 0, and a warm-up that ends at
    // frame 5. Frame 4 makes 20 crossings without a trip.
    dirty_ram_xprobe_arm(10, 0, 5);
    s_frame_count = 4; // within the warm-up: never trips
    for (int i = 0; i < 10; ++i)
        call(kCallee, 1);
    s_frame_count = 5;
    for (int i = 0; i < 5; ++i)
        call(kCallee, 1);
    EXPECT_EQ(g_xdet_seq, 30u) << "ten crossings in this frame, no trip";
    const std::string dir = dir_;
    // Runs in the child process of EXPECT_EXIT, so neither the changed directory nor the exit
    // touches the test itself. The report goes to the working directory, hence the chdir. Codes 3
    // (no directory) and 0 (the call returned) both differ from the 1 that a trip gives.
    auto eleventh = [&] {
        if (chdir(dir.c_str()) != 0)
            std::exit(3);
        cpu_.gpr[ra] = kReturn;
        overlay_dispatch_call_probed(&cpu_, kCallee, kReturn);
        std::exit(0);
    };
    // The note before this call is already the eleventh crossing of frame 5: five earlier calls
    // made ten.
    EXPECT_EXIT(eleventh(), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(kvtest::read_file(dir_ + "/psx_last_run_report.json")
                  .find("xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack over armed "
                        "threshold"),
              std::string::npos);
}

// No watch list is set here: the site records count on their own.
TEST_F(Xprobe, ReentrySitesCountDispatchesPerFrame)
{
    mips_poke_words(0x8001A954u, {jr(ra), nop()});
    const uint32_t counts[3] = {3, 1, 2};
    for (uint32_t f = 0; f < 3; ++f) {
        s_frame_count = 10 + f;
        for (uint32_t i = 0; i < counts[f]; ++i)
            dirty_ram_dispatch(&cpu_, 0x8001A954u, kReturn);
    }
    EXPECT_EQ(g_site_dd954.max_per_frame, 3u);
    EXPECT_EQ(g_site_dd954.cur_frame, 12u);
    EXPECT_EQ(g_site_dd954.cur_count, 2u);
    // All ones in cur_frame marks a site that has not been reached yet.
    EXPECT_EQ(g_site_dd264.cur_frame, 0xFFFFFFFFu);

    char buf[4096];
    const int32_t n = dirty_ram_re954_json(buf, (int32_t)sizeof buf);
    // Also keeps the subtraction below from going negative and turning into a huge size.
    ASSERT_GT(n, 2);
    // The function writes members for a larger object, without braces and with a comma at the end.
    // Cut that off and add braces to parse it alone.
    std::string text(buf, (size_t)n - 2); // the trailing ",\n"
    const nlohmann::json r = nlohmann::json::parse("{" + text + "}");
    const nlohmann::json& s = r["dispatch_8001A954"];
    EXPECT_EQ(s["max_per_frame"], 3);
    // Only finished frames enter the history: 10 with 3 and 11 with 1. Frame 12 is still being
    // counted.
    ASSERT_EQ(s["history"].size(), 2u);
    EXPECT_EQ(s["history"][0]["f"], 10);
    EXPECT_EQ(s["history"][0]["n"], 3);
    EXPECT_EQ(s["history"][1]["n"], 1);
    EXPECT_EQ(r["reentry_interp_8001A954"]["cur_frame"], 0xFFFFFFFFu);
    EXPECT_TRUE(r["dispatch_80046264"]["history"].empty());
}

} // namespace
