// Debug commands over run-time knobs, input overrides, save states and
// quit, the overlay loader and event ring, and disc loading; and the whole
// command table.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/cdrom.h"
#include "diagnostics/crash_trace.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "host/host_frame.h"
#include "host/module_settings.h"
#include "host/present_ring.h"
#include "machine/checksum.h"
#include "machine/dirty_ram.h"
#include "machine/dma.h"
#include "machine/dma_internal.h"
#include "machine/event_ring.h"
#include "machine/idle_skip.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "overlays/ls_shadow.h"
#include "overlays/overlay_loader.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "states/savestate.h"
#include "tests/support/test_files.h"
#include "debug_client.h"
#include "case_names.h"
#include "sign_wait.h"

namespace {

using Json = nlohmann::json;

using dbgtest::joined;
using dbgtest::run;

// Parses the reply so a test can look at single fields. Tests that pin the exact bytes of a reply,
// field order and final newline included, compare the text from run instead.
Json cmd(const std::string& line) { return joined(run(line)); }

// True for folders as well as files, which the overlay tests rely on when they check for a dump
// folder. A relative path is taken from the working directory, and a stat that fails for whatever
// reason reads as absent.
bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Gives each test fresh memory, reset debug services, frame count zero, an empty dirty bitmap and
// its own folder for written files. The parametrised suites below derive from it. Global switches
// outside this list are not put back here, so a test that changes one has to restore it itself.
class DebugControl : public ::testing::Test {
protected:
    // Runs once before each suite that uses the fixture, so the image is written once per suite
    // and not once per test. A derived suite assigns the path anew, which is why one static string
    // is enough for them all.
    static void SetUpTestSuite() { bios_ = dbgtest::write_zero_bios("dbgctl"); }
    static void TearDownTestSuite() { unlink(bios_.c_str()); }
    void SetUp() override
    {
        memory_init(bios_.c_str());
        debug_server_init_services();
        s_frame_count = 0;
        dir_ = kvtest::make_temp_dir("dbgctl");
        // Needs the folder made on the line before. From here on a file name in a request lands in
        // this test's own folder.
        debug_server_set_file_dir(dir_.c_str());
        // One bit per 4 KiB page: 16 words of 32 bits make 512 pages, the whole 2 MiB of RAM.
        // Clearing them keeps pages left dirty by an earlier test out of a later overlay_dump.
        const uint32_t zero[16] = {};
        dirty_ram_set_bitmap_words(zero, 16);
    }
    void TearDown() override
    {
        // Null goes back to the default folder, named diagnostics under the working directory, so
        // the server no longer points at dir_ when the tree is removed below.
        debug_server_set_file_dir(nullptr);
        debug_server_init_services();
        kvtest::remove_tree(dir_);
    }
    // Static because the suite-level functions set and remove it before and after any fixture
    // object exists.
    static std::string bios_;
    std::string dir_;
};
std::string DebugControl::bios_;

// ---- profiling, knobs and ping ----------------------------------------------------

TEST_F(DebugControl, PhaseProfileWindowIsClamped)
{
    // The window is held to 1 to 62 seconds: 100 becomes 62, while 0 and -4 both become 1. A
    // request without the field gets 10, so an absent window and a zero one are different cases.
    EXPECT_EQ(cmd("{\"cmd\":\"phase_profile\",\"window\":100}")["window_s"], 62);
    EXPECT_EQ(cmd("{\"cmd\":\"phase_profile\",\"window\":0}")["window_s"], 1);
    EXPECT_EQ(cmd("{\"cmd\":\"phase_profile\",\"window\":-4}")["window_s"], 1);
    EXPECT_EQ(cmd("{\"cmd\":\"phase_profile\"}")["window_s"], 10);
}

TEST_F(DebugControl, PhaseProfileSumsTheLastWholeSeconds)
{
    // The sample counters outlive a test, so this one empties them before and after; otherwise the
    // exact totals below would include samples from elsewhere.
    debug_server_phase_reset();
    const uint64_t now_ms = platform_monotonic_ms();
    // One second back: two interpreter samples and one native; a second
    // outside the window is not counted (a later one, so that the clock
    // moving on during the test changes nothing).
    debug_server_phase_sample(now_ms - 1000, 1, 0, 0, 0);
    // Differs from the sample before only in the last argument, which is what exc_samples counts.
    // The sample still counts as an interpreter one, so exc_samples overlaps the other classes and
    // does not add to the sum.
    debug_server_phase_sample(now_ms - 1000, 1, 0, 0, 1);
    debug_server_phase_sample(now_ms - 1000, 2, 0x80100000u, 0, 0);
    debug_server_phase_sample(now_ms + 5000, 4, 0, 0, 0);
    const Json j = cmd("{\"cmd\":\"phase_profile\",\"window\":2,\"id\":3}");
    EXPECT_EQ(j["id"], 3);
    // Three of the four samples fall in the window: two interpreter and one native. The fourth,
    // five seconds ahead, shows up only in samples_total.
    EXPECT_EQ(j["samples"], 3);
    EXPECT_EQ(j["interp_samples"], 2);
    EXPECT_EQ(j["native_samples"], 1);
    EXPECT_EQ(j["exc_samples"], 1);
    EXPECT_EQ(j["other_samples"], 0);
    // Two of three samples is 0.66666..., and the reply carries it rounded to four places. The
    // tight tolerance therefore checks the rounding as well as the ratio.
    EXPECT_NEAR(j["interp_share"].get<double>(), 0.6667, 1e-9);
    EXPECT_EQ(j["samples_total"], 4);
    debug_server_phase_reset();
}

TEST_F(DebugControl, PhaseHotListsTopAndEmptyTables)
{
    debug_server_phase_reset();
    Json j = cmd("{\"cmd\":\"phase_hot\"}");
    // A request without a set gets the native one, and a set without samples answers with an empty
    // array, not with null or a missing field.
    EXPECT_EQ(j["set"], "native");
    EXPECT_TRUE(j["top"].is_array());
    EXPECT_TRUE(j["top"].empty());
    EXPECT_EQ(j["phase_samples_total"], 0);
    const uint64_t t = 5000000;
    // Three samples at one address and one at another give the two rows different counts, so a
    // list cut to one row has a definite winner.
    for (int i = 0; i < 3; ++i)
        debug_server_phase_sample(t, 3, 0, 0x80020000u, 0);
    debug_server_phase_sample(t, 3, 0, 0x80030000u, 0);
    j = cmd("{\"cmd\":\"phase_hot\",\"set\":\"static\",\"top\":1}");
    EXPECT_EQ(j["set"], "static");
    ASSERT_EQ(j["top"].size(), 1u);
    EXPECT_EQ(j["top"][0]["addr"], "0x80020000");
    EXPECT_EQ(j["top"][0]["samples"], 3);
    // The share is 3 of 4: it is taken over all the samples, not over the rows that top lets
    // through. With top at 1, a share of the listed rows would be 1.0.
    EXPECT_NEAR(j["top"][0]["share"].get<double>(), 0.75, 1e-9);
    // The four samples carried only a static address, so the native set stays empty. The two
    // address tables are kept apart.
    EXPECT_TRUE(cmd("{\"cmd\":\"phase_hot\",\"set\":\"native\"}")["top"].empty());
    debug_server_phase_reset();
}

TEST_F(DebugControl, SwitchesChangeOnlyForZeroOrOne)
{
    // The switch is a plain global that the fixture does not reset, so its old value is kept here
    // and put back before the lockstep part.
    const int32_t saved = g_idle_skip_enabled;
    g_idle_skip_enabled = 1;
    // A value other than 0 or 1 is not an error: the request succeeds, changes nothing and reports
    // the setting in force. That makes the reply usable as a query.
    EXPECT_EQ(cmd("{\"cmd\":\"idle_skip\",\"enable\":2}")["enabled"], 1);
    EXPECT_EQ(g_idle_skip_enabled, 1);
    EXPECT_EQ(cmd("{\"cmd\":\"idle_skip\",\"enable\":0}")["enabled"], 0);
    EXPECT_EQ(g_idle_skip_enabled, 0);
    g_idle_skip_enabled = saved;

    ls_shadow_reset();
    // The window is read first because the check that follows is about it staying the same,
    // whatever its starting bounds are.
    const Json before = cmd("{\"cmd\":\"lockstep\"}")["lockstep"]["window"];
    // A lone lo leaves both bounds as they were. The window moves only when lo and hi arrive in
    // the same request, so a half-given range cannot pair a new bound with an old one.
    EXPECT_EQ(cmd("{\"cmd\":\"lockstep\",\"lo\":5}")["lockstep"]["window"], before);
    const Json after = cmd("{\"cmd\":\"lockstep\",\"lo\":5,\"hi\":9}")["lockstep"]["window"];
    EXPECT_EQ(after, Json::parse("[5,9]"));
    ls_shadow_reset();
}

// Goes through a real socket, unlike the tests that use run, and sends the plain word and not a
// JSON object. The server has to be up before the request and is shut down before the reply is
// examined.
TEST_F(DebugControl, BareWordPingReachesTheEmulationThread)
{
    const int port = dbgtest::free_port();
    ASSERT_EQ(debug_server_init(port), 1);
    // A value the fixture does not set, so a 9 in the reply must have been read from the live
    // frame counter.
    s_frame_count = 9;
    const std::string reply = dbgtest::request(port, "ping\n");
    debug_server_shutdown();
    const Json j = joined(reply);
    // A bare word has no place for an id, and the reply then carries 0.
    EXPECT_EQ(j["id"], 0);
    EXPECT_EQ(j["frame"], 9);
    EXPECT_TRUE(j.contains("dispatch_miss_total"));
    // This field's absence, together with the live frame number, is how the test tells that the
    // emulation thread gave the answer.
    EXPECT_FALSE(j.contains("io_thread"));
}

// ---- input overrides and routes -----------------------------------------------------

TEST_F(DebugControl, PressOverridesExactlyTwoSamples)
{
    // A press without a frames field lasts two samples. Each call of
    // debug_server_get_input_override uses one up, so the calls below return 16, 16 and then -1,
    // which stands for no override.
    EXPECT_EQ(run("{\"cmd\":\"press\",\"buttons\":16,\"id\":2}"), "{\"id\":2,\"ok\":true}\n");
    EXPECT_EQ(debug_server_get_input_override(), 16);
    EXPECT_EQ(debug_server_get_input_override(), 16);
    EXPECT_EQ(debug_server_get_input_override(), -1);
    uint8_t axes[4];
    // No axis was named in that press, so there is no axis override to return.
    EXPECT_EQ(debug_server_get_axis_override(axes), 0);
    // Axes: one given, the others centred; clamped to 255.
    run("{\"cmd\":\"press\",\"buttons\":1,\"frames\":1,\"rx\":300}");
    // Read before any button sample is taken, while the one-frame press is still unspent.
    ASSERT_EQ(debug_server_get_axis_override(axes), 1);
    EXPECT_EQ(axes[0], 0x80);
    // Index 2 is the axis given as rx: 300 is cut to 255 and does not wrap to 44, as a plain
    // conversion to a byte would make it.
    EXPECT_EQ(axes[2], 255);
    EXPECT_EQ(cmd("{\"cmd\":\"press\"}")["error"], "missing buttons");
    // A negative button word is treated like an absent one and gets the same error text.
    EXPECT_EQ(cmd("{\"cmd\":\"press\",\"buttons\":-1}")["error"], "missing buttons");
}

TEST_F(DebugControl, SetInputHoldsUntilClearedAndRouteStartRemovesIt)
{
    run("{\"cmd\":\"set_input\",\"buttons\":\"0xFFFE\"}");
    // Unlike press, set_input has no frame count to run down. Fifty samples are far more than the
    // two a press would last.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(debug_server_get_input_override(), 0xFFFE);
    const Json st = cmd("{\"cmd\":\"pad_status\"}");
    EXPECT_EQ(st["override"], 0xFFFE);
    // Zero frames with an override present is how a held input looks in the status, so a reader
    // must not take the zero for an input that has ended.
    EXPECT_EQ(st["override_frames"], 0);
    EXPECT_EQ(st["override_axes_valid"], false);
    // The slot still shows no button pressed: setting an override does not by itself write it into
    // the pad's own state.
    EXPECT_EQ(st["slot1"]["buttons"], "0xFFFF");
    run("{\"cmd\":\"clear_input\"}");
    EXPECT_EQ(debug_server_get_input_override(), -1);

    run("{\"cmd\":\"set_input\",\"buttons\":\"FFFE\"}");
    run("{\"cmd\":\"input_route_append\",\"frames\":1,\"buttons\":32}");
    // One input is held while the route starts. The route's single sample gives 32 and the next
    // gives -1, not the held word, so starting a route drops the hold and does not merely cover
    // it.
    const Json s = cmd("{\"cmd\":\"input_route_start\"}");
    EXPECT_EQ(s["steps"], 1);
    EXPECT_EQ(debug_server_get_input_override(), 32);
    EXPECT_EQ(debug_server_get_input_override(), -1);
    EXPECT_EQ(cmd("{\"cmd\":\"set_input\"}")["error"], "missing buttons");
}

TEST_F(DebugControl, RouteOfTwoStepsOverridesFourSamplesThenStops)
{
    // The reply to an append gives the number of steps so far, not the number of frames: a step of
    // three frames still counts as one.
    EXPECT_EQ(cmd("{\"cmd\":\"input_route_append\",\"frames\":3,\"buttons\":16}")["steps"], 1);
    EXPECT_EQ(cmd("{\"cmd\":\"input_route_append\",\"frames\":1,\"buttons\":0}")["steps"], 2);
    s_frame_count = 12;
    const Json s = cmd("{\"cmd\":\"input_route_start\"}");
    EXPECT_EQ(s["start_frame"], 12);
    // Three frames of 16 and one of 0 make four samples. The 0 is a real override that releases
    // all buttons and must not be confused with -1, which leaves the pad alone.
    const int expect[] = {16, 16, 16, 0, -1, -1};
    for (int e : expect)
        EXPECT_EQ(debug_server_get_input_override(), e);
    const Json st = cmd("{\"cmd\":\"input_route_status\"}");
    // A route that has run out ends by itself but keeps its steps, so it can be started again
    // without being appended again.
    EXPECT_EQ(st["active"], false);
    EXPECT_EQ(st["steps"], 2);
    // Stop keeps steps and index; clear empties the route.
    run("{\"cmd\":\"input_route_start\"}");
    // Takes one of the route's four samples, so the stop that follows interrupts a route in
    // mid-step.
    debug_server_get_input_override();
    run("{\"cmd\":\"input_route_stop\"}");
    Json t = cmd("{\"cmd\":\"input_route_status\"}");
    EXPECT_EQ(t["active"], false);
    EXPECT_EQ(t["steps"], 2);
    // Nothing is left to play after a stop, even though both steps are still stored.
    EXPECT_EQ(t["remaining"], 0);
    run("{\"cmd\":\"input_route_clear\"}");
    t = cmd("{\"cmd\":\"input_route_status\"}");
    EXPECT_EQ(t["steps"], 0);
    // Starting is refused once the steps are gone. A route that was only stopped still has them.
    EXPECT_EQ(cmd("{\"cmd\":\"input_route_start\"}")["error"], "input route is empty");
}

// One refused append. A request here may break more than one rule, so the expected text also fixes
// which check comes first.
struct RouteErrorCase {
    const char* name;
    // When set, the test starts a route before it sends the request.
    bool route_running;
    const char* request;
    const char* error;
};

// GoogleTest finds this by argument type and prints the case's name with it. Without it the struct
// would be shown as raw bytes, pointer values included, which differ from run to run.
void PrintTo(const RouteErrorCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class RouteErrors : public DebugControl, public ::testing::WithParamInterface<RouteErrorCase> {};

TEST_P(RouteErrors, ComeInOrder)
{
    const RouteErrorCase& c = GetParam();
    if (c.route_running) {
        // Five frames, none of which is sampled before the request is sent, so the route is still
        // active when the append arrives.
        run("{\"cmd\":\"input_route_append\",\"frames\":5,\"buttons\":1}");
        run("{\"cmd\":\"input_route_start\"}");
    }
    EXPECT_EQ(cmd(c.request)["error"], c.error);
}

// The first two cases send the same request, with zero frames and no buttons. With a route running
// the answer is about the route; without one it is about the frames. 65536 is one above the
// largest 16-bit word and gets the same text as missing buttons.
INSTANTIATE_TEST_SUITE_P(
    DebugControl, RouteErrors,
    ::testing::Values(
        RouteErrorCase{"ActiveBeforeAll", true, "{\"cmd\":\"input_route_append\",\"frames\":0}", "input route is active"},
        RouteErrorCase{"FramesBeforeButtons", false, "{\"cmd\":\"input_route_append\",\"frames\":0}",
                       "frames must be positive"},
        RouteErrorCase{"MissingButtons", false, "{\"cmd\":\"input_route_append\",\"frames\":2}",
                       "buttons must be a 16-bit pad word"},
        RouteErrorCase{"ButtonsTooWide", false, "{\"cmd\":\"input_route_append\",\"frames\":2,\"buttons\":65536}",
                       "buttons must be a 16-bit pad word"}),
    [](const ::testing::TestParamInfo<RouteErrorCase>& i) { return std::string(i.param.name); });

// The limit is on steps, not frames. The table is filled by direct calls, and only the append that
// would be number 4097 goes through the command, whose error is what counts.
TEST_F(DebugControl, RouteHoldsAtMost4096Steps)
{
    for (int i = 0; i < 4096; ++i)
        debug_server_input_route_append(1, 0);
    EXPECT_EQ(cmd("{\"cmd\":\"input_route_append\",\"frames\":1,\"buttons\":0}")["error"], "input route is full");
}

// ---- save states, turbo, retired commands -------------------------------------------

struct ErrorCase {
    // Names the case in test listings, so it has to be unique in the list and made of characters
    // GoogleTest accepts in a test name.
    const char* name;
    const char* request;
    const char* error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class ControlErrors : public DebugControl, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ControlErrors, Reply)
{
    // Puts save states back to unconfigured, which the refused load below depends on, since
    // another test in this program configures them.
    savestate_init();
    const Json j = cmd(GetParam().request);
    EXPECT_EQ(j["ok"], false);
    // Each request in the list carries id 4, so an error reply is also checked for echoing the id
    // that pairs it with its request.
    EXPECT_EQ(j["id"], 4);
    EXPECT_EQ(j["error"], GetParam().error);
}

// The op is matched with case, so Save is refused, and turbo takes -1 as if the field were absent.
// The retired commands still have rows in the table, which lets them answer with what to use
// instead of the general unknown command error; their other fields are ignored.
INSTANTIATE_TEST_SUITE_P(
    DebugControl, ControlErrors,
    ::testing::Values(
        ErrorCase{"SaveMissingSlot", "{\"cmd\":\"savestate\",\"op\":\"save\",\"id\":4}", "missing slot"},
        ErrorCase{"SaveMissingOp", "{\"cmd\":\"savestate\",\"slot\":1,\"id\":4}", "missing op"},
        ErrorCase{"SaveOpCaseMatters", "{\"cmd\":\"savestate\",\"slot\":1,\"op\":\"Save\",\"id\":4}",
                  "op must be save|load"},
        ErrorCase{"SaveRefusedUnconfigured", "{\"cmd\":\"savestate\",\"slot\":1,\"op\":\"load\",\"id\":4}",
                  "savestate request refused (LLE run cannot load states; check slot / configuration / netplay host)"},
        ErrorCase{"TurboMissing", "{\"cmd\":\"turbo\",\"enabled\":-1,\"id\":4}", "missing enabled"},
        ErrorCase{"PauseRetired", "{\"cmd\":\"pause\",\"frames\":3,\"id\":4}",
                  "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) instead of "
                  "synthesizing a snapshot"},
        ErrorCase{"ContinueRetired", "{\"cmd\":\"continue\",\"x\":1,\"id\":4}",
                  "continue is removed (pause is removed; nothing to resume)"},
        ErrorCase{"StepRetired", "{\"cmd\":\"step\",\"frames\":10,\"id\":4}",
                  "step is removed; query a ring buffer over the window of interest instead of advancing N frames "
                  "synchronously"},
        ErrorCase{"RunToFrameRetired", "{\"cmd\":\"run_to_frame\",\"frame\":100,\"id\":4}",
                  "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer "
                  "instead"}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

TEST_F(DebugControl, SavestateStagesARequestWhenConfigured)
{
    savestate_init();
    // Has to follow savestate_init, which would undo it. With the configuration in place the
    // command accepts slot 2, where the unconfigured case above is refused.
    savestate_configure(dir_.c_str(), 1, 2, "tok", 0);
    EXPECT_EQ(run("{\"cmd\":\"savestate\",\"slot\":2,\"op\":\"save\",\"id\":6}"),
              "{\"id\":6,\"ok\":true,\"op\":\"save\",\"slot\":2}\n");
    const Json st = cmd("{\"cmd\":\"savestate_status\"}");
    EXPECT_EQ(st["ok"], true);
    // An ok reply means the request was queued, not that a state has been written. It is still
    // pending here because nothing in the test carries it out.
    EXPECT_EQ(st["pending"], 1);
    // Drops the staged request and the configuration, so that neither reaches a later test after
    // this folder is gone.
    savestate_init();
}

TEST_F(DebugControl, TurboFlag)
{
    // Turbo turns a positive number into 1, so 5 switches it on. This differs from idle_skip and
    // turbo_loads, which ignore a value other than 0 or 1.
    EXPECT_EQ(cmd("{\"cmd\":\"turbo\",\"enabled\":5}")["enabled"], 1);
    EXPECT_EQ(debug_server_turbo_enabled(), 1);
    // The request may name the value on as well as enabled; both set the same flag, and the reply
    // calls it enabled either way.
    EXPECT_EQ(cmd("{\"cmd\":\"turbo\",\"on\":0}")["enabled"], 0);
    EXPECT_EQ(cmd("{\"cmd\":\"turbo\",\"on\":1}")["enabled"], 1);
    EXPECT_EQ(cmd("{\"cmd\":\"turbo_state\"}")["enabled"], 1);
    debug_server_set_turbo(0);
}

TEST_F(DebugControl, FmvStateWithoutAGameConfiguration)
{
    // Clears settings left by other tests, so the reply shows the defaults: a missing path as the
    // text (null), an undecided skip as -1, and a table address of zero.
    module_settings_reset();
    const Json j = cmd("{\"cmd\":\"fmv_state\"}");
    EXPECT_EQ(j["config_path"], "(null)");
    EXPECT_EQ(j["auto_skip_fmv"], -1);
    EXPECT_EQ(j["fmv_skip_total_table"], "0x00000000");
}

// The reply reaches the client, then the process exits with status 0 and
// the run report names the quit as the exit's origin.
TEST(DebugServerQuit, ReplyIsDeliveredThenTheProcessExitsCleanly)
{
    const int port = dbgtest::free_port();
    // Becomes the child's working directory, where the run report is looked for afterwards.
    const std::string dir = kvtest::make_temp_dir("dbgquit");
    // Text still buffered at the fork would exist in both processes and be printed twice if the
    // child flushes it on its way out.
    std::fflush(stdout);
    std::fflush(stderr);
    // The quit command ends the process that serves it, so the server runs in a child and the test
    // itself survives.
    const pid_t pid = fork();
    if (pid == 0) {
        // Done before the handlers are installed and the server starts, so relative file names in
        // the child stay in the temporary folder. The child leaves through _exit so as not to run
        // the test program's exit handlers, and 99, 97 and 98 tell its failures apart from the 0
        // of a clean quit.
        if (chdir(dir.c_str()) != 0)
            _exit(99);
        psx_crash_trace_install_handlers();
        if (!debug_server_init(port))
            _exit(97);
        // Serves until the quit ends it; without one, for longer than the
        // test waits.
        const auto until = std::chrono::steady_clock::now() + 2 * kvtest::kChildSafety;
        while (std::chrono::steady_clock::now() < until) {
            // Requests are served from this call, so the child must keep polling; the short sleep
            // keeps the loop from taking a whole core.
            debug_server_poll();
            usleep(100);
        }
        _exit(98);
    }
    ASSERT_GT(pid, 0);
    // The child listens once it has started, which a loaded machine may put
    // off for a while.
    std::string reply;
    // Each try opens a new connection. It fails while the child is not yet listening, and a
    // connection that closes without an answer also leads to another try.
    kvtest::wait_for_sign([&] {
        const int c = dbgtest::connect_to(port);
        if (c < 0)
            return false;
        const char req[] = "{\"cmd\":\"quit\",\"id\":5}\n";
        // The length leaves out the string's closing zero byte. MSG_NOSIGNAL turns a closed
        // connection into an error return, where the default SIGPIPE would end the whole test
        // program.
        send(c, req, sizeof req - 1, MSG_NOSIGNAL);
        char buf[4096];
        ssize_t n;
        // Reads until the other side closes, so a reply that arrives in pieces is still collected
        // whole.
        while ((n = recv(c, buf, sizeof buf, 0)) > 0)
            reply.append(buf, (size_t)n);
        close(c);
        return !reply.empty();
    });
    EXPECT_EQ(reply, "{\"id\":5,\"ok\":true}\n");
    // As a wait status, -1 reads as neither exited nor signalled, so after the loop it still means
    // that the child was never collected.
    int status = -1;
    // Polls for at most 400 times 25 ms, about ten seconds, so a child that hangs cannot hang the
    // test.
    for (int i = 0; i < 400; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
        kill(pid, SIGKILL);
        // Blocks until the killed child is collected, so no zombie is left. The status then shows
        // a signal, and the assertion below stops the test.
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the process did not exit";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // With exceptions off, a missing or half-written report parses to a discarded value, which the
    // object check below turns into an ordinary failure.
    const Json report = Json::parse(kvtest::read_file(dir + "/psx_last_run_report.json"), nullptr, false);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["exit_origin"], "tcp_quit");
    kvtest::remove_tree(dir);
}

// ---- overlay loader, event ring, dirty regions ------------------------------------

TEST_F(DebugControl, OverlayDumpWritesDirtyRegionsByCrc)
{
    // Nothing dirty: an empty list, no folder, no file.
    Json j = cmd("{\"cmd\":\"overlay_dump\"}");
    EXPECT_TRUE(j["regions"].is_array() && j["regions"].empty());
    EXPECT_FALSE(file_exists(dir_ + "/overlays"));

    uint8_t* ram = memory_get_ram_ptr();
    // Two pages of one pattern here and one page of another below give the regions different
    // contents, and so different checksums and file names.
    for (uint32_t i = 0; i < 2 * 4096; ++i)
        ram[0xC8000 + i] = (uint8_t)(i * 7);
    for (uint32_t i = 0; i < 4096; ++i)
        ram[0x1FF000 + i] = (uint8_t)(i ^ 0x5A);
    uint32_t words[16] = {};
    // Page 200 is bit 8 of word 6, and 200 times 4096 is 0xC8000, where the first pattern starts.
    // Page 511 is bit 31 of word 15 and starts at 0x1FF000.
    words[200 / 32] |= 3u << (200 % 32);  // pages 200, 201
    words[511 / 32] |= 1u << (511 % 32);  // the last page
    words[10 / 32] |= 1u << 10;           // below the default start
    dirty_ram_set_bitmap_words(words, 16);

    j = cmd("{\"cmd\":\"overlay_dump\",\"dir\":\"dump\"}");
    // Three dirty runs were marked, but page 10 lies below the default lower bound and is left
    // out. Pages 200 and 201 touch, so they come out as one region of 8192 bytes.
    ASSERT_EQ(j["regions"].size(), 2u);
    // The checksum covers a region as a whole, not page by page, and its eight upper-case hex
    // digits are the file name.
    const uint32_t crc_a = crc32_compute(ram + 0xC8000, 8192), crc_b = crc32_compute(ram + 0x1FF000, 4096);
    char name_a[16], name_b[16];
    std::snprintf(name_a, sizeof name_a, "%08X.bin", crc_a);
    std::snprintf(name_b, sizeof name_b, "%08X.bin", crc_b);
    EXPECT_EQ(j["regions"][0]["addr"], "0x000C8000");
    EXPECT_EQ(j["regions"][0]["size"], 8192);
    EXPECT_EQ(j["regions"][0]["file"], name_a);
    EXPECT_EQ(j["regions"][1]["addr"], "0x001FF000");
    EXPECT_EQ(j["regions"][1]["size"], 4096);
    EXPECT_EQ(j["regions"][1]["file"], name_b);
    const std::string a = kvtest::read_file(dir_ + "/dump/" + name_a);
    ASSERT_EQ(a.size(), 8192u);
    EXPECT_EQ(std::memcmp(a.data(), ram + 0xC8000, 8192), 0);
    EXPECT_EQ(kvtest::read_file(dir_ + "/dump/" + name_b).size(), 4096u);

    // lo is a RAM offset: a guest address selects nothing.
    EXPECT_TRUE(cmd("{\"cmd\":\"overlay_dump\",\"lo\":\"0x80000000\"}")["regions"].empty());
    // An explicit lower bound of 0 brings page 10 back in, which makes three regions. The request
    // names no folder, so the dump goes to the default one.
    EXPECT_EQ(cmd("{\"cmd\":\"overlay_dump\",\"lo\":0}")["regions"].size(), 3u);
}

// A region's file is replaced whole: a FIFO found at its name (here with a
// reader, so a plain open would not even wait) gets none of its bytes.
TEST_F(DebugControl, OverlayDumpNeverWritesIntoAFifo)
{
    uint8_t* ram = memory_get_ram_ptr();
    uint32_t words[16] = {};
    words[511 / 32] = 1u << (511 % 32);
    dirty_ram_set_bitmap_words(words, 16);
    char name[16];
    // The name follows from the region's bytes, so it can be worked out before the dump and the
    // FIFO placed right where the file would go.
    std::snprintf(name, sizeof name, "%08X.bin", crc32_compute(ram + 0x1FF000, 4096));
    // The folder exists before the dump this time, so the command also has to accept one that is
    // already there.
    ASSERT_EQ(mkdir((dir_ + "/dump").c_str(), 0700), 0);
    const std::string fifo = dir_ + "/dump/" + name;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A non-blocking open for reading returns at once although nobody has the FIFO open for
    // writing.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // The region is still reported, so a FIFO in the way does not make the dump skip it.
    EXPECT_EQ(cmd("{\"cmd\":\"overlay_dump\",\"dir\":\"dump\"}")["regions"].size(), 1u);
    char buf[64];
    // Zero means that no writer has the FIFO open and -1 that one has but sent nothing. Either way
    // no byte of the region went into it.
    EXPECT_LE(read(reader, buf, sizeof buf), 0);
    close(reader);
}

TEST_F(DebugControl, OverlayDumpTakesOnlyAFolderNameInTheDiagnosticsFolder)
{
    uint32_t words[16] = {};
    // One page has to be dirty, or the dump would have nothing to write and the checks for stray
    // files would prove nothing.
    words[511 / 32] = 1u << (511 % 32);
    dirty_ram_set_bitmap_words(words, 16);
    // Covers a step up to the parent, a nested path, an absolute path, the parent itself and an
    // empty name. An empty name is refused, while leaving the field out selects the default
    // folder.
    const char* const bad[] = {"../escape", "a/b", "/tmp", "..", ""};
    for (const char* d : bad) {
        const Json j = cmd(std::string("{\"cmd\":\"overlay_dump\",\"dir\":\"") + d + "\"}");
        EXPECT_EQ(j["ok"], false) << d;
        EXPECT_EQ(j["error"], "dir must be a folder name inside the diagnostics folder") << d;
    }
    EXPECT_FALSE(file_exists(dir_ + "/../escape"));
    EXPECT_FALSE(file_exists("pwned"));
    EXPECT_FALSE(file_exists("nul"));
    // A name with shell characters is only a folder name.
    const Json j = cmd("{\"cmd\":\"overlay_dump\",\"dir\":\"$(touch pwned)\"}");
    // If the name ever reached a shell, the command inside it would run and create pwned. The
    // checks below look for that file both in the working directory and in the diagnostics folder.
    EXPECT_EQ(j["regions"].size(), 1u);
    EXPECT_TRUE(file_exists(dir_ + "/$(touch pwned)"));
    EXPECT_FALSE(file_exists("pwned"));
    EXPECT_FALSE(file_exists(dir_ + "/pwned"));
}

TEST_F(DebugControl, EventRingCommands)
{
    event_ring_clear();
    for (int i = 0; i < 5000; ++i)
        event_ring_record(EVENT_RING_IRQ_DELIVER, 1);
    Json j = cmd("{\"cmd\":\"event_ring_tail\",\"n\":10000}");
    // The total counts all 5000 records, while the list stops at 4000 although 10000 were asked
    // for. The lower end is 1, so asking for 0 still returns the newest state of the ring as one
    // event.
    EXPECT_EQ(j["ring"]["total"], 5000);
    EXPECT_EQ(j["ring"]["events"].size(), 4000u);
    EXPECT_EQ(cmd("{\"cmd\":\"event_ring_tail\",\"n\":0}")["ring"]["events"].size(), 1u);

    j = cmd("{\"cmd\":\"event_ring_dump\",\"path\":\"ev.json\"}");
    EXPECT_EQ(j["file"], "ev.json");
    EXPECT_GT(j["entries"].get<int>(), 0);
    EXPECT_TRUE(file_exists(dir_ + "/ev.json"));
    // A name that leads out of the folder is reported as a failed open, with no separate message
    // for a bad name.
    j = cmd("{\"cmd\":\"event_ring_dump\",\"path\":\"../ev.json\"}");
    EXPECT_EQ(j["error"], "event_ring file open failed");
    EXPECT_FALSE(file_exists(dir_ + "/../ev.json"));

    EXPECT_EQ(cmd("{\"cmd\":\"event_ring_clear\"}")["cleared"], true);
    EXPECT_EQ(cmd("{\"cmd\":\"event_ring_tail\"}")["ring"]["total"], 0);
}

TEST_F(DebugControl, OverlayFingerprintFileTakesBareNames)
{
    Json j = cmd("{\"cmd\":\"overlay_fp_dump\",\"path\":\"fp.json\"}");
    // Zero entries is a success: the file is written even when there is nothing to list. Failure
    // is -1, as the names with a slash below show.
    EXPECT_EQ(j["entries"], 0);
    EXPECT_TRUE(file_exists(dir_ + "/fp.json"));
    j = cmd("{\"cmd\":\"overlay_fp_dump\",\"path\":\"sub/fp.json\"}");
    EXPECT_EQ(j["entries"], -1);
    j = cmd("{\"cmd\":\"overlay_fp_dump\",\"path\":\"../fp.json\"}");
    EXPECT_EQ(j["entries"], -1);
    EXPECT_FALSE(file_exists(dir_ + "/../fp.json"));
}

TEST_F(DebugControl, OverlayLoaderSwitches)
{
    Json j = cmd("{\"cmd\":\"overlay_irq_ratelimit\",\"n\":0}");
    // A limit of 0 is raised to 1. The same command also turns suppression on, which the values
    // read back from the loader confirm.
    EXPECT_EQ(j["ratelimit"], 1);
    int32_t on = 0;
    uint32_t rate = 0;
    overlay_loader_get_irq_suppress(&on, &rate, nullptr);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(rate, 1u);
    EXPECT_EQ(cmd("{\"cmd\":\"overlay_irq_suppress_off\"}")["irq_suppress"], 0);
    // Outputs that are not wanted may be null.
    overlay_loader_get_irq_suppress(&on, nullptr, nullptr);
    EXPECT_EQ(on, 0);

    // The mode is matched with case, and an unknown word selects normal without an error. Only a
    // request with no mode at all is refused.
    EXPECT_EQ(cmd("{\"cmd\":\"overlay_native_event_granularity\",\"mode\":\"Conservative\"}")["event_granularity"],
              "normal");
    EXPECT_EQ(g_event_step_conservative, 0);
    EXPECT_EQ(cmd("{\"cmd\":\"overlay_native_event_granularity\",\"mode\":\"conservative\"}")["event_granularity"],
              "conservative");
    EXPECT_EQ(g_event_step_conservative, 1);
    // This is a global that the fixture does not touch, so leaving it at 1 would change the event
    // stepping for later tests.
    g_event_step_conservative = 0;
    EXPECT_EQ(cmd("{\"cmd\":\"overlay_native_event_granularity\"}")["error"], "missing mode (conservative|normal)");

    run("{\"cmd\":\"overlay_native_block\",\"addr\":\"0x80011000\"}");
    // The clear is carried out before the add: the address blocked just above is gone and the new
    // one is the only entry. Addresses are kept without their segment bits, so 0x80012000 is
    // listed as 0x00012000.
    j = cmd("{\"cmd\":\"overlay_native_block\",\"clear\":1,\"addr\":\"0x80012000\"}");
    EXPECT_EQ(j["count"], 1);
    EXPECT_EQ(j["blocked"], Json::parse("[\"0x00012000\"]"));
    run("{\"cmd\":\"overlay_native_block\",\"clear\":1}");

    j = cmd("{\"cmd\":\"overlay_loader_status\"}");
    EXPECT_EQ(j["active"], 0);
    EXPECT_EQ(j["cache_dir"], "");
    EXPECT_EQ(j["game_id"], "");
    // The test also pins what the status leaves out, so a reader of the reply cannot count on this
    // field being there.
    EXPECT_FALSE(j.contains("checked"));
    EXPECT_TRUE(j.contains("image_warm_pending"));
}

// ---- disc loading -------------------------------------------------------------------

TEST_F(DebugControl, CdReadLogFilters)
{
    // The log is not emptied between tests, so totals are compared with this starting point, and
    // tail limits each request to the three records added here.
    const uint32_t before = cd_dma_log_get_total();
    cd_dma_log_append(60, 0x80100000u, 2048);
    cd_dma_log_append(-1, 0x80100800u, 2048);
    cd_dma_log_append(120, 0x80101000u, 2048);
    // A lower bound above the upper one selects nothing and is not an error. The count is still 3,
    // since it gives the records looked at and not those that passed the filter.
    Json j = cmd("{\"cmd\":\"cd_read_log\",\"tail\":3,\"lba_lo\":100,\"lba_hi\":50}");
    EXPECT_EQ(j["total"], before + 3);
    EXPECT_EQ(j["count"], 3);
    EXPECT_TRUE(j["entries"].empty());
    j = cmd("{\"cmd\":\"cd_read_log\",\"tail\":3}");
    // The record with sector -1 is counted but not listed, even without a filter. The remaining
    // two come oldest first, so index 1 is sector 120.
    ASSERT_EQ(j["entries"].size(), 2u);
    EXPECT_EQ(j["entries"][1]["lba"], 120);
    EXPECT_EQ(j["entries"][1]["dest"], "0x80101000");
    // A limit of 0 is taken literally and lists nothing, unlike the event ring, where 0 is raised
    // to 1.
    EXPECT_TRUE(cmd("{\"cmd\":\"cd_read_log\",\"tail\":3,\"max_entries\":0}")["entries"].empty());
    EXPECT_EQ(cmd("{\"cmd\":\"cd_read_log\",\"tail\":3,\"lba_lo\":100}")["entries"].size(), 1u);
}

TEST_F(DebugControl, LoadSwitchesOnlyForZeroOrOne)
{
    const int32_t saved = g_turbo_loads_enabled;
    g_turbo_loads_enabled = 1;
    EXPECT_EQ(cmd("{\"cmd\":\"turbo_loads\",\"n\":2}")["enabled"], 1);
    EXPECT_EQ(g_turbo_loads_enabled, 1);
    EXPECT_EQ(cmd("{\"cmd\":\"turbo_loads\",\"n\":0}")["enabled"], 0);
    g_turbo_loads_enabled = saved;

    // The rate is read, not assumed, because the next two requests must leave it alone and the
    // last line has to restore it.
    const int32_t rate = cdrom_get_instant_rate();
    // Zero and negative rates are ignored and the rate in force is reported; only a positive
    // number replaces it.
    EXPECT_EQ(cmd("{\"cmd\":\"cdrom_instant_rate\",\"n\":0}")["instant_max_per_frame"], rate);
    EXPECT_EQ(cmd("{\"cmd\":\"cdrom_instant_rate\",\"n\":-3}")["instant_max_per_frame"], rate);
    EXPECT_EQ(cmd("{\"cmd\":\"cdrom_instant_rate\",\"n\":7}")["instant_max_per_frame"], 7);
    cdrom_set_instant_rate(rate);
}

TEST_F(DebugControl, CdromTimingResetsOnlyForOne)
{
    cdrom_timing_reset();
    // The guest clock is moved by hand, so the window length is known to the cycle without running
    // any code.
    psx_cycle_count += 123456;
    EXPECT_EQ(cmd("{\"cmd\":\"cdrom_timing\"}")["window_cycles"], 123456);
    psx_cycle_count += 1000;
    // A reset value of 2 is ignored, so the window goes on growing: 123456 plus 1000 is 124456.
    // With 1 the reply is made after the reset and shows 0.
    EXPECT_EQ(cmd("{\"cmd\":\"cdrom_timing\",\"reset\":2}")["window_cycles"], 124456);
    EXPECT_EQ(cmd("{\"cmd\":\"cdrom_timing\",\"reset\":1}")["window_cycles"], 0);
}

TEST_F(DebugControl, LoadTransitionsCountZeroIsOne)
{
    load_transition_reset_for_boot();
    // The sequence numbers and totals below are relative to this, so the test does not depend on
    // the reset bringing the total to zero.
    const uint64_t base = load_transition_total();
    load_transition_note(10, 100, 0, 1, 0, 0);
    load_transition_note(11, 116, 1, 1, 1, 0);
    load_transition_note(15, 180, 4, 1, 1, 1);
    const Json j = cmd("{\"cmd\":\"load_transitions\",\"count\":0}");
    // A count of 0 is raised to 1 and returns the newest edge. Numbers start at the base, so the
    // third note has base plus 2, and it is the only one of the three with a nonzero last
    // argument, shown as turbo.
    EXPECT_EQ(j["total"], base + 3);
    ASSERT_EQ(j["edges"].size(), 1u);
    EXPECT_EQ(j["edges"][0]["seq"], base + 2);
    EXPECT_EQ(j["edges"][0]["turbo"], 1);
    // Without a count the list holds up to 128 edges, or as many as have been noted when there are
    // fewer.
    EXPECT_EQ(cmd("{\"cmd\":\"load_transitions\"}")["edges"].size(), (size_t)(base + 3 > 128 ? 128 : base + 3));
}

// ---- the whole command table ------------------------------------------------------

// Every name of the command table in its order.
const char* const kCommandTable[] = {
    "phase_profile",
    "starv_ring",
    "data_shards",
    "vsync_query_hle",
    "warm_cd_route",
    "phase_hot",
    "idle_skip",
    "lockstep",
    "lockstep_func",
    "ping",
    "xlate",
    "parity_dump",
    "parity_ctl",
    "devtrace_dump",
    "devtrace_ctl",
    "latency",
    "vk_perf",
    "game_options",
    "stack_profile",
    "xprobe",
    "xprobe_arm",
    "xprobe_watch",
    "ce_profile",
    "frame",
    "frame_fingerprint",
    "record_frame",
    "record_frame_dump",
    "record_reads_dump",
    "get_registers",
    "read_ram",
    "dump_ram",
    "write_ram",
    "gpu_state",
    "geom_correction",
    "pgxp",
    "ws_aspect_cone_site",
    "ws_margin",
    "ws_hud_mode",
    "kernel_bless",
    "ws_aspect",
    "ws_nw",
    "ws_backdrop_ring",
    "ws_ui_groups",
    "ws_backdrop_margin",
    "ws_backdrop_stretch",
    "ws_dbg_stretch",
    "ws_far_threshold",
    "ws_dome",
    "ws_dome_probe",
    "ws_census",
    "qrn6_freshfix",
    "mem_words",
    "vram_peek",
    "gl_coh_ring",
    "gl_present_ring",
    "present_ring",
    "frame_perf",
    "gl_ws_ablate",
    "gl_interp",
    "gl_wide_fast",
    "synth_recurse",
    "gl_fbo_peek",
    "gl_vram_diff",
    "irq_state",
    "vblank_rate",
    "cycles_to_next_event",
    "timers_state",
    "cdrom_state",
    "cdrom_sector_dump",
    "cdrom_sector_history",
    "cdrom_sector_history_clear",
    "cdrom_command_history",
    "cdrom_command_history_clear",
    "cdrom_trace_dump",
    "cdrom_trace_clear",
    "dma_state",
    "dma_trace_dump",
    "dma_trace_clear",
    "dma_cdrom_history",
    "sio_state",
    "mc_status",
    "spu_status",
    "spu_voices",
    "spu_ram",
    "spu_events",
    "spu_events_reset",
    "audio_stats",
    "audio_wav",
    "audio_events",
    "card_buffer_dump",
    "sio_arm_audit",
    "sio_burst_stats",
    "pace_state",
    "chain_trace",
    "sio_trace",
    "sio_trace_window",
    "sio_pc_trace",
    "sio_pc_window",
    "sio_ctrl_reg_trace",
    "sio_ctrl_reg_window",
    "sio_ctrl_reg_clear",
    "restore_trace",
    "restore_trace_window",
    "restore_trace_clear",
    "thread_trace",
    "thread_trace_clear",
    "thread_ctx_ring",
    "sreg_trace_dump",
    "sreg_trace_find",
    "sreg_trace_stats",
    "sreg_trace_clear",
    "probe_trace",
    "probe_clear",
    "dirty_ram_stats",
    "dirty_ram_unsupported",
    "dirty_block_log",
    "dirty_flow_log",
    "dirty_insn_log",
    "dirty_insn_dump_file",
    "dirty_block_dump_file",
    "fntrace_arm",
    "fntrace_arm_clear",
    "fntrace_armed",
    "fntrace_clear",
    "fntrace_dump",
    "unknown_dispatch_log",
    "bioscall_dump",
    "guest_tty_dump",
    "bios_info",
    "hle_dump",
    "card_trace_dump",
    "card_txn_dump",
    "card_read_summary",
    "card_read_summary_reset",
    "card_data_writes",
    "card_data_writes_reset",
    "sio_irq_dump",
    "sio_irq_window",
    "evcb_snapshot",
    "evcb_walk_dump",
    "evcb_walk_stats",
    "imask_trace",
    "card_handoff",
    "watch",
    "unwatch",
    "wtrace_arm",
    "wtrace_disarm",
    "wtrace_disarm_all",
    "wtrace_reset",
    "wtrace_ranges",
    "wtrace_dump",
    "cdrom_timing_dump",
    "wtrace_stats",
    "wtrace_boot_dump",
    "wtrace_boot_summary",
    "wtrace_boot_stats",
    "wtrace_boot_reset",
    "wtrace_all_dump",
    "wtrace_all_stats",
    "wtrace_all_reset",
    "wtrace_trans_dump",
    "wtrace_trans_stats",
    "wtrace_trans_reset",
    "call_focus_dump",
    "call_focus_stats",
    "call_focus_reset",
    "wtrace_range",
    "wtrace_add",
    "wtrace_del",
    "wtrace_clear",
    "freeze_check",
    "d44_ring",
    "irqctx_ring",
    "sp_ring",
    "disp_ring",
    "cyc_watch",
    "cyc_watch_dump",
    "cyc_watch_clear",
    "pc_probe_arm",
    "pc_probe_dump",
    "pc_probe_clear",
    "mmio_dump",
    "mmio_clear",
    "capture_freeze",
    "rtrace_dump",
    "rtrace_clear",
    "rtrace_arm",
    "rtrace_ranges",
    "rtrace_stats",
    "gp1_dump",
    "mdec_state",
    "mdec_trace",
    "fmv_state",
    "mdec_trace_clear",
    "set_input",
    "press",
    "pad_status",
    "clear_input",
    "input_route_clear",
    "input_route_append",
    "input_route_start",
    "input_route_stop",
    "input_route_status",
    "savestate",
    "savestate_status",
    "turbo",
    "turbo_state",
    "pause",
    "continue",
    "step",
    "run_to_frame",
    "dirty_break_range",
    "dirty_break_clear",
    "dirty_break_state",
    "history",
    "get_frame",
    "frame_range",
    "frame_timeseries",
    "first_failure",
    "read_frame_ram",
    "set_snapshot",
    "get_snapshots",
    "screenshot",
    "screenshot_file",
    "screenshot_hires",
    "present_shot",
    "present_shot_seq",
    "display_ring_get",
    "display_ring_aux",
    "display_ring_stats",
    "dump_buffer",
    "wide_full",
    "wide_shot",
    "gpu_opcodes",
    "gpu_ring_stats",
    "gpu_frame_dump",
    "a0_history",
    "c0_history",
    "capture_quads",
    "get_quads",
    "gte_state",
    "gte_ring_dump",
    "gte_intpl_dump",
    "gte_frame_stats",
    "gte_latch_dump",
    "quit",
    "dispatch_stats",
    "dispatch_check",
    "dispatch_tail",
    "card_mgr_trace",
    "card_mgr_clear",
    "fn_filter",
    "fn_disable",
    "fn_clear",
    "fn_stats",
    "fn_entry_dump",
    "fn_entry_tail",
    "fn_exit_dump",
    "overlay_dump",
    "cd_read_log",
    "overlay_loader_status",
    "overlay_candidates",
    "overlay_native_ring",
    "overlay_irq_suppress_on",
    "overlay_irq_suppress_off",
    "overlay_irq_ratelimit",
    "overlay_native_event_granularity",
    "event_ring_dump",
    "event_ring_tail",
    "event_ring_clear",
    "overlay_diff_on",
    "overlay_diff_off",
    "overlay_shadow_dump",
    "overlay_shadow_detail",
    "overlay_fp_dump",
    "dirty_insn_gate",
    "insn_freeze",
    "insn_freeze_status",
    "insn_freeze_target",
    "s3_smear_watch",
    "callret_watch",
    "insn_freeze_snapshot",
    "ra_load_watch",
    "overlay_native_on",
    "overlay_native_off",
    "overlay_native_block",
    "overlay_cps_probe",
    "overlay_capture_dump",
    "cdrom_instant_rate",
    "cd_overwrite",
    "cdrom_bursts",
    "cdrom_timing",
    "turbo_loads",
    "turbo_audio_sink",
    "load_transitions",
    "autocompile_status",
    "autocompile_run",
    "overlay_rescan",
};

TEST_F(DebugControl, EveryNameAnswersWithOneJsonObject)
{
    // The loop further down uses 298 as the bound of this list, so a changed list must stop the
    // test before it can read past the end.
    ASSERT_EQ(sizeof kCommandTable / sizeof kCommandTable[0], 298u);
    for (const char* name : kCommandTable) {
        const std::string reply = run(std::string("{\"cmd\":\"") + name + "\",\"id\":11}");
        const Json j = joined(reply);
        // Looking up a field by name throws on anything but an object, so the type is tested
        // first. The default covers replies without an error.
        if (j.is_object() && j.value("error", "") == "unknown command") {
            ADD_FAILURE() << name << " is not in the table";
            continue;
        }
        // This command may answer with nothing at all. If it does answer, the reply has to be an
        // object like the others.
        if (std::strcmp(name, "synth_recurse") == 0 && reply.empty())
            continue;
        EXPECT_TRUE(j.is_object()) << name << ": " << reply.substr(0, 200);
    }
    // The table holds no name twice, nothing beyond these, and keeps their
    // order.
    size_t rows = 0;
    // Lies below index 0, so the first row passes the order check.
    int last = -1;
    // The table ends with a row whose name is null, so its length is found by walking it.
    for (const DebugCommand* c = g_debug_commands; c->name; ++c) {
        ++rows;
        int at = -1;
        for (int i = 0; i < 298 && at < 0; ++i)
            if (std::strcmp(kCommandTable[i], c->name) == 0)
                at = i;
        EXPECT_GE(at, 0) << c->name;
        // The index has to rise strictly, so this fails for a repeated row as well as for a moved
        // one. With the row count below, it means that both lists hold the same names in the same
        // order.
        EXPECT_GT(at, last) << c->name << " is out of order";
        last = at;
        // Looking a name up has to lead back to this very row. With a duplicate, one of the two
        // rows could never be reached by its name.
        EXPECT_EQ(debug_server_find_command(c->name), c) << c->name << " appears twice";
    }
    EXPECT_EQ(rows, 298u);
    // Switches the requests above left changed.
    overlay_loader_set_native_exec(1);
    overlay_loader_set_diff_mode(0);
    overlay_loader_set_irq_suppress(0, 0);
    debug_server_set_turbo(0);
}


// The second number in Linux's statm file is the count of resident pages, which times the page
// size gives bytes. The result is 0 when the file cannot be read.
size_t resident_bytes()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long long size = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%llu %llu", &size, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return (size_t)resident * (size_t)sysconf(_SC_PAGESIZE);
}

// Clearing a trace resets its counters and heads: the rings' memory is not
// rewritten, so clearing never makes their pages resident.
TEST_F(DebugControl, ClearsLeaveTheResidentSizeAlone)
{
    std::vector<std::string> clears;
    // Commands are picked by a part of their name, so a new clear or reset command is covered once
    // it is in the list.
    for (const char* name : kCommandTable)
        if (std::strstr(name, "clear") || std::strstr(name, "reset"))
            clears.push_back(name);
    ASSERT_FALSE(clears.empty());
    // One request goes first, so memory that is touched on the first use of the request path is
    // not charged to the first clear.
    run("{\"cmd\":\"frame\"}");
    for (const std::string& name : clears) {
        const size_t before = resident_bytes();
        // Repeating the command makes growth per call add up to something that can be told from
        // noise.
        for (int i = 0; i < 10; ++i)
            run("{\"cmd\":\"" + name + "\"}");
        const size_t after = resident_bytes();
        // Up to 2 MiB is allowed for memory use unrelated to the rings. The difference in the
        // message is worked out only on failure, when after is the larger, so the unsigned
        // subtraction does not wrap.
        EXPECT_LE(after, before + ((size_t)2 << 20)) << name << " grew by " << ((after - before) >> 20) << " MiB";
    }
}

// Every command that writes a file does so inside the diagnostics folder
// under the working directory, whatever name the request gives; the
// player's files beside it stay as they are.
TEST_F(DebugControl, RequestedFilesStayInTheDiagnosticsFolder)
{
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    const std::string home = kvtest::make_temp_dir("dbgcwd");
    // The default diagnostics folder is relative to the working directory, so the test moves into
    // an empty one where anything new is easy to see.
    ASSERT_EQ(chdir(home.c_str()), 0);
    for (const char* f : {"config.ini", "input.ini"}) {
        FILE* fp = std::fopen(f, "w");
        ASSERT_NE(fp, nullptr);
        std::fputs("player\n", fp);
        std::fclose(fp);
    }
    // Gives up the folder set by the fixture, so the default one is what gets tested.
    debug_server_set_file_dir(nullptr);
    // One name equals a player's file, one steps up to the parent, one is absolute and one has a
    // subfolder.
    for (const char* name : {"config.ini", "../config.ini", "/tmp/config.ini", "sub/x.png"}) {
        for (const char* cmd_name : kCommandTable) {
            // Quit is left out because this loop runs the commands inside the test program itself.
            if (std::strcmp(cmd_name, "quit") == 0)
                continue;
            std::string line = std::string("{\"cmd\":\"") + cmd_name + "\",\"start\":0,\"end\":1";
            // Commands differ in the field they read a file name from, so the same name is sent
            // under all five and no list of who reads which is needed.
            for (const char* key : {"path", "out", "dir", "file", "name"})
                line += std::string(",\"") + key + "\":\"" + name + "\"";
            run(line + "}");
        }
    }
    PlatformDirEntry* list = nullptr;
    // The caller owns the returned array and frees it below. A negative count leaves the name list
    // empty, and the comparison then fails.
    const int32_t n = platform_list_dir(".", &list);
    std::vector<std::string> names;
    for (int32_t i = 0; i < n; ++i)
        names.push_back(list[i].name);
    std::free(list);
    // Compares the whole listing, order included, so a stray file of whatever name is caught, not
    // just an overwritten one.
    EXPECT_EQ(names, (std::vector<std::string>{"config.ini", "diagnostics", "input.ini"}));
    EXPECT_EQ(kvtest::read_file("config.ini"), "player\n");
    EXPECT_EQ(kvtest::read_file("input.ini"), "player\n");
    // A named file lands in the folder, which the first request made.
    run("{\"cmd\":\"event_ring_dump\",\"path\":\"ring.json\"}");
    EXPECT_TRUE(file_exists("diagnostics/ring.json"));
    std::string out;
    // The shared path helper is called directly as well: it returns 1 for a bare name and puts the
    // folder in front of it.
    EXPECT_EQ(debug_server_request_path("x.bin", out), 1);
    EXPECT_EQ(out, "diagnostics/x.bin");
    // The working directory is left before its tree is removed; otherwise the tests that follow
    // would run in a folder that no longer exists.
    ASSERT_EQ(chdir(old_cwd), 0);
    kvtest::remove_tree(home);
    // Back to the fixture's folder. The calls below put back switches that the requests above went
    // through, as they stay changed for the rest of the process.
    debug_server_set_file_dir(dir_.c_str());
    overlay_loader_set_native_exec(1);
    overlay_loader_set_diff_mode(0);
    overlay_loader_set_irq_suppress(0, 0);
    debug_server_set_turbo(0);
}

}  // namespace
