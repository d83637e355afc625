// Runtime performance diagnostics: the switch parsers, the cadence monitor's
// silent first tick, the benchmark window, the stack profile read from
// another thread, and the post-load probe's lines.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "captured_output.h"
#include "gpu/gpu.h"
#include "host/host_frame.h"
#include "host/runtime_perf.h"
#include "case_names.h"
#include "test_files.h"

namespace {

// One row of the interval parser's table: the text, whether it should be accepted, and the
// milliseconds expected. ms means something only when valid is 1; refused rows carry 0 as filler.
struct IntervalCase {
    const char* text;
    int32_t valid;
    uint32_t ms;
};

void PrintTo(const IntervalCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class PerfInterval : public testing::TestWithParam<IntervalCase> {};

TEST_P(PerfInterval, ParsesWholeDecimalsAndClamps)
{
    const IntervalCase& c = GetParam();
    // 7 is not an expected result of any row, so a parser that reports success without writing its
    // output fails the comparison below.
    uint32_t ms = 7;
    EXPECT_EQ(runtime_perf_parse_interval(c.text, &ms), c.valid) << c.text;
    if (c.valid) {
        EXPECT_EQ(ms, c.ms) << c.text;
    }
}

// Numbers outside the range are accepted but clamped: 100 becomes 250 and 9999999 becomes 600000.
// Text that is not wholly digits is refused, and so is a number too large for 64 bits, which is
// not clamped to the top.
INSTANTIATE_TEST_SUITE_P(Table, PerfInterval,
                         testing::Values(IntervalCase{"100", 1, 250}, IntervalCase{"250", 1, 250},
                                         IntervalCase{"1000", 1, 1000}, IntervalCase{"9999999", 1, 600000},
                                         IntervalCase{"abc", 0, 0}, IntervalCase{"100ms", 0, 0},
                                         IntervalCase{"", 0, 0}, IntervalCase{"-5", 0, 0},
                                         IntervalCase{" 5", 0, 0},
                                         IntervalCase{"99999999999999999999999", 0, 0}), kvtest::CaseName());

struct WindowCase {
    const char* text;
    int32_t valid;
    uint64_t start, end;
};

void PrintTo(const WindowCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class PerfBenchWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(PerfBenchWindow, StartColonEndWithStartAtLeastOneAndEndAbove)
{
    const WindowCase& c = GetParam();
    uint64_t a = 0, b = 0;
    EXPECT_EQ(runtime_perf_parse_bench_window(c.text, &a, &b), c.valid) << c.text;
    if (c.valid) {
        EXPECT_EQ(a, c.start);
        EXPECT_EQ(b, c.end);
    }
}

// The smallest window accepted here is 1:2. 0:10 fails on its start and 10:10 because the end must
// lie above the start. The sign in +1:5 is refused although strtoull would take it, and the start
// in the last row does not fit in 64 bits.
INSTANTIATE_TEST_SUITE_P(Table, PerfBenchWindow,
                         testing::Values(WindowCase{"100:200", 1, 100, 200}, WindowCase{"1:2", 1, 1, 2},
                                         WindowCase{"0:10", 0, 0, 0}, WindowCase{"10:10", 0, 0, 0},
                                         WindowCase{"10", 0, 0, 0}, WindowCase{"10:20x", 0, 0, 0},
                                         WindowCase{"", 0, 0, 0}, WindowCase{":5", 0, 0, 0},
                                         WindowCase{"5:", 0, 0, 0}, WindowCase{"+1:5", 0, 0, 0},
                                         WindowCase{"99999999999999999999:1", 0, 0, 0}), kvtest::CaseName());

class RuntimePerf : public testing::Test {
protected:
    void SetUp() override
    {
        // Tests set their switches after this reset and see them take effect in their first frame,
        // so the environment is read lazily, not here.
        runtime_perf_reset();
        s_frame_count = 0;
        gpu_init();
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so a switch left set would reach the tests
        // that run later.
        for (const char* v : {"PSX_RUNTIME_PERF_DIAG", "PSX_RUNTIME_PERF_DIAG_MS", "PSX_BENCH_WINDOW"})
            unsetenv(v);
        runtime_perf_reset();
    }
    // One host frame's share of the diagnostics.
    static void frame()
    {
        s_frame_count++;
        runtime_perf_frame_begin();
        runtime_perf_diag_tick();
        runtime_perf_frame_end();
    }
};

} // namespace

// A bad value does not turn the monitor off: the interval falls back to 5000 ms and the window is
// dropped, with a message for each on stderr.
TEST_F(RuntimePerf, SwitchesAreReportedAndTheFirstTickIsSilent)
{
    setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    setenv("PSX_RUNTIME_PERF_DIAG_MS", "100ms", 1);
    setenv("PSX_BENCH_WINDOW", "10:10", 1);
    kvtest::CapturedStdout captured_out;
    kvtest::CapturedStderr captured_err;
    frame();
    const std::string out = captured_out.text();
    const std::string err = captured_err.text();
    EXPECT_EQ(out, "kestrovan: runtime perf diagnostics enabled: interval=5000 ms\n") << "no cadence line yet";
    EXPECT_NE(err.find("kestrovan: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='100ms'\n"), std::string::npos);
    EXPECT_NE(err.find("kestrovan: ignoring invalid PSX_BENCH_WINDOW='10:10' (expected start:end, start >= 1, end > "
                       "start)\n"),
              std::string::npos);
    EXPECT_TRUE(g_runtime_perf.enabled);
    EXPECT_FALSE(g_runtime_perf.bench_enabled);
}

TEST_F(RuntimePerf, MonitorOffCostsNothingAndPrintsNothing)
{
    kvtest::CapturedStdout captured_out;
    for (int i = 0; i < 10; i++)
        frame();
    EXPECT_EQ(captured_out.text(), "");
    EXPECT_TRUE(g_runtime_perf.initialised);
    EXPECT_FALSE(g_runtime_perf.enabled);
    EXPECT_EQ(runtime_perf_now(), 0u);
}

TEST_F(RuntimePerf, BenchWindowPrintsOneLineAtItsEndFrame)
{
    setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    setenv("PSX_RUNTIME_PERF_DIAG_MS", "600000", 1);
    setenv("PSX_BENCH_WINDOW", "100:200", 1);
    // Read at frame 199, then captured afresh.
    std::optional<kvtest::CapturedStdout> captured_out(std::in_place);
    std::string at199;
    for (int i = 0; i < 250; i++) {
        frame();
        // Frame 199 is the last before the window ends. Splitting the output here shows that the
        // line comes at frame 200 or later, not when the window opens at 100; its frames=100 is
        // 200 - 100.
        if (s_frame_count == 199) {
            at199 = captured_out->text();
            // emplace destroys the old capture before it builds the new one, so the two
            // redirections of stdout do not overlap.
            captured_out.emplace();
        }
    }
    const std::string rest = captured_out->text();
    EXPECT_EQ(kvtest::count_of(at199, "[BENCH]"), 0u);
    EXPECT_NE(at199.find("interval=600000 ms, bench=100:200\n"), std::string::npos) << at199;
    ASSERT_EQ(kvtest::count_of(rest, "[BENCH]"), 1u) << rest;
    EXPECT_EQ(rest.rfind("[BENCH] window=100:200 frames=100 wall_ms=", 0), 0u) << rest;
    EXPECT_NE(rest.find(" capture_last_dispatch_delta=0\n"), std::string::npos);
    EXPECT_EQ(kvtest::count_of(rest, "runtime cadence"), 0u) << "the interval has not passed";
}

TEST_F(RuntimePerf, StackProfileJsonHoldsAllSamplesAndStaysInsideAnyBuffer)
{
    // One call in 128 stores a sample, so 128 x 600 = 76800 calls give 600. The profile keeps the
    // last 512: the oldest is number 600 - 512 + 1 = 89, taken at frame 89 x 128 = 11392.
    for (uint64_t f = 1; f <= 128u * 600u; f++)
        stack_profile_sample(f, (uintptr_t)__builtin_frame_address(0));
    EXPECT_EQ(g_stack_prof_seq, 600u);
    std::vector<char> buf(24576, '#');
    const int32_t n = stack_profile_json(buf.data(), (int32_t)buf.size());
    ASSERT_GT(n, 0);
    ASSERT_LT(n, 24576);
    const std::string json(buf.data());
    EXPECT_EQ((int32_t)json.size(), n);
    EXPECT_EQ(json.rfind("{\"now\":{\"f\":76800,\"kb\":", 0), 0u) << json.substr(0, 80);
    EXPECT_NE(json.find("\"stride\":128,\"count\":512,\"samples\":[{\"f\":11392,"), std::string::npos)
        << "the oldest kept sample (the 89th) first";
    EXPECT_EQ(kvtest::count_of(json, "{\"f\":"), 512u + 1);
    EXPECT_EQ(json.substr(json.size() - 2), "]}");
    // Small buffers: always terminated inside, closed when anything fits.
    for (int32_t size : {0, 1, 10, 100, 150, 200, 1000}) {
        // Eight marked bytes beyond the size passed in show up a write past the end.
        std::vector<char> small((size_t)size + 8, '#');
        const int32_t m = stack_profile_json(small.data(), size);
        EXPECT_LT(m, size > 0 ? size : 1) << size;
        for (size_t i = (size_t)size; i < small.size(); i++)
            ASSERT_EQ(small[i], '#') << "wrote past " << size;
        if (m > 0) {
            EXPECT_EQ(std::string(small.data()).substr((size_t)m - 2), "]}") << size;
        }
    }
}

TEST_F(RuntimePerf, StackProfileReadWhileTheMainThreadWrites)
{
    // Each sample's depth encodes its frame (depth - base = frame / 128
    // modulo 64), so a sample read half-written would not match.
    const uintptr_t top = (uintptr_t)__builtin_frame_address(0);
    // Frame 1 is no multiple of 128, so this sets the current depth without storing a sample; that
    // depth is the base for the comparison.
    stack_profile_sample(1, top);
    const uint32_t base_kb = g_stack_used_now_kb;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, reads{0};
    std::thread reader([&] {
        std::vector<char> buf(24576);
        const std::regex sample("\\{\"f\":([0-9]+),\"kb\":([0-9]+)\\}");
        while (!stop.load()) {
            stack_profile_json(buf.data(), (int32_t)buf.size());
            const std::string s(buf.data());
            const size_t at = s.find("\"samples\":[");
            // Starting at the samples array skips the "now" object, which is not a stored sample.
            // The iterator refers into s, so s must outlive the loop.
            for (std::sregex_iterator it(s.begin() + (ptrdiff_t)at, s.end(), sample), end; it != end; ++it) {
                const uint64_t f = std::stoull((*it)[1]), kb = std::stoull((*it)[2]);
                // Frame 12800 is step 100, and 100 modulo 64 is 36, so its sample must read base +
                // 36. The arithmetic is unsigned: a depth below the base wraps to a huge number
                // and counts as bad too.
                if (kb - base_kb != (f / 128u) % 64u)
                    bad++;
            }
            reads++;
        }
    });
    // Goes on until the reader has made 20 passes and about 3000 samples are written, which
    // overwrites the 512 kept ones several times. The stack grows down, so a lower address is a
    // greater depth, 1 KB for each step.
    for (uint64_t f = 128; reads.load() < 20 || f < 128u * 3000u; f += 128)
        stack_profile_sample(f, top - 1024u * ((f / 128u) % 64u));
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(RuntimePerf, PostLoadProbeLinesThenDone)
{
    unsetenv("PSX_POST_LOAD_PROBE");
    setenv("PSX_POST_LOAD_PROBE", "1", 1);
    kvtest::CapturedStderr captured_err;
    ASSERT_EQ(post_load_probe_arm(), 1);
    for (int i = 0; i < 310; i++)
        post_load_probe_on_vblank(0, 1);
    const std::string err = captured_err.text();
    unsetenv("PSX_POST_LOAD_PROBE");
    EXPECT_EQ(err.rfind("savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag "
                        "on)\n",
                        0),
              0u);
    std::vector<int> lines;
    std::istringstream in(err);
    std::string line;
    int done = 0;
    while (std::getline(in, line)) {
        int n = 0;
        if (std::sscanf(line.c_str(), "post_load_probe #%d:", &n) == 1)
            lines.push_back(n);
        if (line.rfind("post_load_probe DONE: n=300 ", 0) == 0)
            done++;
    }
    std::vector<int> want;
    // One line for each of the first 32 vblanks, then one in 15 from 45 to 300: 32 + 18 = 50
    // lines.
    for (int i = 1; i <= 32; i++)
        want.push_back(i);
    for (int i = 45; i <= 300; i += 15)
        want.push_back(i);
    EXPECT_EQ(lines, want);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(post_load_probe_frames_left(), 0);
    // No GP0 words arrived: the stall is reported as still going at the end.
    EXPECT_NE(err.find("post_load_probe stall_pcs (done-still-stalled):"), std::string::npos);
}
