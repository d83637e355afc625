// Debug commands over run-time knobs, input overrides, save states and
// quit, the overlay loader and event ring, and disc loading; and the whole
// command table.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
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
#include "states/savestate.h"
#include "tests/support/test_files.h"

namespace {

using Json = nlohmann::json;

std::string run(const std::string& line)
{
    debug_server_run_line(line.c_str());
    size_t len = 0;
    const char* reply = debug_server_reply_text(&len);
    return std::string(reply, len);
}

// The reply's lines joined: listings send a header, one line per entry and
// a closing line that together are one object.
Json parse_reply(const std::string& reply)
{
    std::string joined;
    for (char c : reply)
        if (c != '\n')
            joined += c;
    return Json::parse(joined, nullptr, false);
}

Json cmd(const std::string& line) { return parse_reply(run(line)); }

bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class DebugControl : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bios_ = testing::TempDir() + "kv_dbgctl_bios_" + std::to_string(getpid()) + ".bin";
        std::vector<char> zero(PSX_BIOS_SIZE, 0);
        FILE* f = std::fopen(bios_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(zero.data(), 1, zero.size(), f);
        std::fclose(f);
    }
    static void TearDownTestSuite() { unlink(bios_.c_str()); }
    void SetUp() override
    {
        memory_init(bios_.c_str());
        debug_server_init_services();
        s_frame_count = 0;
        dir_ = kvtest::make_temp_dir("dbgctl");
        debug_server_set_file_dir(dir_.c_str());
        const uint32_t zero[16] = {};
        dirty_ram_set_bitmap_words(zero, 16);
    }
    void TearDown() override
    {
        debug_server_set_file_dir(nullptr);
        debug_server_init_services();
        kvtest::remove_tree(dir_);
    }
    static std::string bios_;
    std::string dir_;
};
std::string DebugControl::bios_;

// ---- profiling, knobs and ping ----------------------------------------------------

TEST_F(DebugControl, PhaseProfileWindowIsClamped)
{
    EXPECT_EQ(cmd("{\"cmd\":\"phase_profile\",\"window\":100}")["window_s"], 62);
    EXPECT_EQ(cmd("{\"cmd\":\"phase_profile\",\"window\":0}")["window_s"], 1);
    EXPECT_EQ(cmd("{\"cmd\":\"phase_profile\",\"window\":-4}")["window_s"], 1);
    EXPECT_EQ(cmd("{\"cmd\":\"phase_profile\"}")["window_s"], 10);
}

TEST_F(DebugControl, PhaseProfileSumsTheLastWholeSeconds)
{
    debug_server_phase_reset();
    const uint64_t now_ms = platform_monotonic_ms();
    // One second back: two interpreter samples and one native; a second
    // outside the window is not counted (a later one, so that the clock
    // moving on during the test changes nothing).
    debug_server_phase_sample(now_ms - 1000, 1, 0, 0, 0);
    debug_server_phase_sample(now_ms - 1000, 1, 0, 0, 1);
    debug_server_phase_sample(now_ms - 1000, 2, 0x80100000u, 0, 0);
    debug_server_phase_sample(now_ms + 5000, 4, 0, 0, 0);
    const Json j = cmd("{\"cmd\":\"phase_profile\",\"window\":2,\"id\":3}");
    EXPECT_EQ(j["id"], 3);
    EXPECT_EQ(j["samples"], 3);
    EXPECT_EQ(j["interp_samples"], 2);
    EXPECT_EQ(j["native_samples"], 1);
    EXPECT_EQ(j["exc_samples"], 1);
    EXPECT_EQ(j["other_samples"], 0);
    EXPECT_NEAR(j["interp_share"].get<double>(), 0.6667, 1e-9);
    EXPECT_EQ(j["samples_total"], 4);
    debug_server_phase_reset();
}

TEST_F(DebugControl, PhaseHotListsTopAndEmptyTables)
{
    debug_server_phase_reset();
    Json j = cmd("{\"cmd\":\"phase_hot\"}");
    EXPECT_EQ(j["set"], "native");
    EXPECT_TRUE(j["top"].is_array());
    EXPECT_TRUE(j["top"].empty());
    EXPECT_EQ(j["phase_samples_total"], 0);
    const uint64_t t = 5000000;
    for (int i = 0; i < 3; ++i)
        debug_server_phase_sample(t, 3, 0, 0x80020000u, 0);
    debug_server_phase_sample(t, 3, 0, 0x80030000u, 0);
    j = cmd("{\"cmd\":\"phase_hot\",\"set\":\"static\",\"top\":1}");
    EXPECT_EQ(j["set"], "static");
    ASSERT_EQ(j["top"].size(), 1u);
    EXPECT_EQ(j["top"][0]["addr"], "0x80020000");
    EXPECT_EQ(j["top"][0]["samples"], 3);
    EXPECT_NEAR(j["top"][0]["share"].get<double>(), 0.75, 1e-9);
    EXPECT_TRUE(cmd("{\"cmd\":\"phase_hot\",\"set\":\"native\"}")["top"].empty());
    debug_server_phase_reset();
}

TEST_F(DebugControl, SwitchesChangeOnlyForZeroOrOne)
{
    const int32_t saved = g_idle_skip_enabled;
    g_idle_skip_enabled = 1;
    EXPECT_EQ(cmd("{\"cmd\":\"idle_skip\",\"enable\":2}")["enabled"], 1);
    EXPECT_EQ(g_idle_skip_enabled, 1);
    EXPECT_EQ(cmd("{\"cmd\":\"idle_skip\",\"enable\":0}")["enabled"], 0);
    EXPECT_EQ(g_idle_skip_enabled, 0);
    g_idle_skip_enabled = saved;

    ls_shadow_reset();
    const Json before = cmd("{\"cmd\":\"lockstep\"}")["lockstep"]["window"];
    EXPECT_EQ(cmd("{\"cmd\":\"lockstep\",\"lo\":5}")["lockstep"]["window"], before);
    const Json after = cmd("{\"cmd\":\"lockstep\",\"lo\":5,\"hi\":9}")["lockstep"]["window"];
    EXPECT_EQ(after, Json::parse("[5,9]"));
    ls_shadow_reset();
}

TEST_F(DebugControl, BareWordPingReachesTheEmulationThread)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    const int port = ntohs(a.sin_port);
    ASSERT_EQ(debug_server_init(port), 1);
    s_frame_count = 9;
    std::string reply;
    std::atomic<bool> done{false};
    std::thread client([&] {
        const int c = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            send(c, "ping\n", 5, MSG_NOSIGNAL);
            char buf[4096];
            ssize_t n;
            while ((n = recv(c, buf, sizeof buf, 0)) > 0)
                reply.append(buf, (size_t)n);
        }
        close(c);
        done = true;
    });
    while (!done) {
        debug_server_poll();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    client.join();
    debug_server_shutdown();
    const Json j = parse_reply(reply);
    EXPECT_EQ(j["id"], 0);
    EXPECT_EQ(j["frame"], 9);
    EXPECT_TRUE(j.contains("dispatch_miss_total"));
    EXPECT_FALSE(j.contains("io_thread"));
}

// ---- input overrides and routes -----------------------------------------------------

TEST_F(DebugControl, PressOverridesExactlyTwoSamples)
{
    EXPECT_EQ(run("{\"cmd\":\"press\",\"buttons\":16,\"id\":2}"), "{\"id\":2,\"ok\":true}\n");
    EXPECT_EQ(debug_server_get_input_override(), 16);
    EXPECT_EQ(debug_server_get_input_override(), 16);
    EXPECT_EQ(debug_server_get_input_override(), -1);
    uint8_t axes[4];
    EXPECT_EQ(debug_server_get_axis_override(axes), 0);
    // Axes: one given, the others centred; clamped to 255.
    run("{\"cmd\":\"press\",\"buttons\":1,\"frames\":1,\"rx\":300}");
    ASSERT_EQ(debug_server_get_axis_override(axes), 1);
    EXPECT_EQ(axes[0], 0x80);
    EXPECT_EQ(axes[2], 255);
    EXPECT_EQ(cmd("{\"cmd\":\"press\"}")["error"], "missing buttons");
    EXPECT_EQ(cmd("{\"cmd\":\"press\",\"buttons\":-1}")["error"], "missing buttons");
}

TEST_F(DebugControl, SetInputHoldsUntilClearedAndRouteStartRemovesIt)
{
    run("{\"cmd\":\"set_input\",\"buttons\":\"0xFFFE\"}");
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(debug_server_get_input_override(), 0xFFFE);
    const Json st = cmd("{\"cmd\":\"pad_status\"}");
    EXPECT_EQ(st["override"], 0xFFFE);
    EXPECT_EQ(st["override_frames"], 0);
    EXPECT_EQ(st["override_axes_valid"], false);
    EXPECT_EQ(st["slot1"]["buttons"], "0xFFFF");
    run("{\"cmd\":\"clear_input\"}");
    EXPECT_EQ(debug_server_get_input_override(), -1);

    run("{\"cmd\":\"set_input\",\"buttons\":\"FFFE\"}");
    run("{\"cmd\":\"input_route_append\",\"frames\":1,\"buttons\":32}");
    const Json s = cmd("{\"cmd\":\"input_route_start\"}");
    EXPECT_EQ(s["steps"], 1);
    EXPECT_EQ(debug_server_get_input_override(), 32);
    EXPECT_EQ(debug_server_get_input_override(), -1);
    EXPECT_EQ(cmd("{\"cmd\":\"set_input\"}")["error"], "missing buttons");
}

TEST_F(DebugControl, RouteOfTwoStepsOverridesFourSamplesThenStops)
{
    EXPECT_EQ(cmd("{\"cmd\":\"input_route_append\",\"frames\":3,\"buttons\":16}")["steps"], 1);
    EXPECT_EQ(cmd("{\"cmd\":\"input_route_append\",\"frames\":1,\"buttons\":0}")["steps"], 2);
    s_frame_count = 12;
    const Json s = cmd("{\"cmd\":\"input_route_start\"}");
    EXPECT_EQ(s["start_frame"], 12);
    const int expect[] = {16, 16, 16, 0, -1, -1};
    for (int e : expect)
        EXPECT_EQ(debug_server_get_input_override(), e);
    const Json st = cmd("{\"cmd\":\"input_route_status\"}");
    EXPECT_EQ(st["active"], false);
    EXPECT_EQ(st["steps"], 2);
    // Stop keeps steps and index; clear empties the route.
    run("{\"cmd\":\"input_route_start\"}");
    debug_server_get_input_override();
    run("{\"cmd\":\"input_route_stop\"}");
    Json t = cmd("{\"cmd\":\"input_route_status\"}");
    EXPECT_EQ(t["active"], false);
    EXPECT_EQ(t["steps"], 2);
    EXPECT_EQ(t["remaining"], 0);
    run("{\"cmd\":\"input_route_clear\"}");
    t = cmd("{\"cmd\":\"input_route_status\"}");
    EXPECT_EQ(t["steps"], 0);
    EXPECT_EQ(cmd("{\"cmd\":\"input_route_start\"}")["error"], "input route is empty");
}

struct RouteErrorCase {
    const char* name;
    bool route_running;
    const char* request;
    const char* error;
};

class RouteErrors : public DebugControl, public ::testing::WithParamInterface<RouteErrorCase> {};

TEST_P(RouteErrors, ComeInOrder)
{
    const RouteErrorCase& c = GetParam();
    if (c.route_running) {
        run("{\"cmd\":\"input_route_append\",\"frames\":5,\"buttons\":1}");
        run("{\"cmd\":\"input_route_start\"}");
    }
    EXPECT_EQ(cmd(c.request)["error"], c.error);
}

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

TEST_F(DebugControl, RouteHoldsAtMost4096Steps)
{
    for (int i = 0; i < 4096; ++i)
        debug_server_input_route_append(1, 0);
    EXPECT_EQ(cmd("{\"cmd\":\"input_route_append\",\"frames\":1,\"buttons\":0}")["error"], "input route is full");
}

// ---- save states, turbo, retired commands -------------------------------------------

struct ErrorCase {
    const char* name;
    const char* request;
    const char* error;
};

class ControlErrors : public DebugControl, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ControlErrors, Reply)
{
    savestate_init();
    const Json j = cmd(GetParam().request);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["id"], 4);
    EXPECT_EQ(j["error"], GetParam().error);
}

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
    savestate_configure(dir_.c_str(), 1, 2, "tok", 0);
    EXPECT_EQ(run("{\"cmd\":\"savestate\",\"slot\":2,\"op\":\"save\",\"id\":6}"),
              "{\"id\":6,\"ok\":true,\"op\":\"save\",\"slot\":2}\n");
    const Json st = cmd("{\"cmd\":\"savestate_status\"}");
    EXPECT_EQ(st["ok"], true);
    EXPECT_EQ(st["pending"], 1);
    savestate_init();
}

TEST_F(DebugControl, TurboFlag)
{
    EXPECT_EQ(cmd("{\"cmd\":\"turbo\",\"enabled\":5}")["enabled"], 1);
    EXPECT_EQ(debug_server_turbo_enabled(), 1);
    EXPECT_EQ(cmd("{\"cmd\":\"turbo\",\"on\":0}")["enabled"], 0);
    EXPECT_EQ(cmd("{\"cmd\":\"turbo\",\"on\":1}")["enabled"], 1);
    EXPECT_EQ(cmd("{\"cmd\":\"turbo_state\"}")["enabled"], 1);
    debug_server_set_turbo(0);
}

TEST_F(DebugControl, FmvStateWithoutAGameConfiguration)
{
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
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t alen = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen);
    close(fd);
    const int port = ntohs(a.sin_port);
    const std::string dir = kvtest::make_temp_dir("dbgquit");
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(99);
        psx_crash_trace_install_handlers();
        if (!debug_server_init(port))
            _exit(97);
        for (int i = 0; i < 100000; ++i) {
            debug_server_poll();
            usleep(100);
        }
        _exit(98);
    }
    ASSERT_GT(pid, 0);
    std::string reply;
    for (int i = 0; i < 400 && reply.empty(); ++i) {
        const int c = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            continue;
        }
        const char req[] = "{\"cmd\":\"quit\",\"id\":5}\n";
        send(c, req, sizeof req - 1, MSG_NOSIGNAL);
        char buf[4096];
        ssize_t n;
        while ((n = recv(c, buf, sizeof buf, 0)) > 0)
            reply.append(buf, (size_t)n);
        close(c);
    }
    EXPECT_EQ(reply, "{\"id\":5,\"ok\":true}\n");
    int status = -1;
    for (int i = 0; i < 400; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the process did not exit";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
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
    for (uint32_t i = 0; i < 2 * 4096; ++i)
        ram[0xC8000 + i] = (uint8_t)(i * 7);
    for (uint32_t i = 0; i < 4096; ++i)
        ram[0x1FF000 + i] = (uint8_t)(i ^ 0x5A);
    uint32_t words[16] = {};
    words[200 / 32] |= 3u << (200 % 32);  // pages 200, 201
    words[511 / 32] |= 1u << (511 % 32);  // the last page
    words[10 / 32] |= 1u << 10;           // below the default start
    dirty_ram_set_bitmap_words(words, 16);

    j = cmd("{\"cmd\":\"overlay_dump\",\"dir\":\"dump\"}");
    ASSERT_EQ(j["regions"].size(), 2u);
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
    EXPECT_EQ(cmd("{\"cmd\":\"overlay_dump\",\"lo\":0}")["regions"].size(), 3u);
}

TEST_F(DebugControl, OverlayDumpTakesOnlyAFolderNameInTheDiagnosticsFolder)
{
    uint32_t words[16] = {};
    words[511 / 32] = 1u << (511 % 32);
    dirty_ram_set_bitmap_words(words, 16);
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
    EXPECT_EQ(j["ring"]["total"], 5000);
    EXPECT_EQ(j["ring"]["events"].size(), 4000u);
    EXPECT_EQ(cmd("{\"cmd\":\"event_ring_tail\",\"n\":0}")["ring"]["events"].size(), 1u);

    j = cmd("{\"cmd\":\"event_ring_dump\",\"path\":\"ev.json\"}");
    EXPECT_EQ(j["file"], "ev.json");
    EXPECT_GT(j["entries"].get<int>(), 0);
    EXPECT_TRUE(file_exists(dir_ + "/ev.json"));
    j = cmd("{\"cmd\":\"event_ring_dump\",\"path\":\"../ev.json\"}");
    EXPECT_EQ(j["error"], "event_ring file open failed");
    EXPECT_FALSE(file_exists(dir_ + "/../ev.json"));

    EXPECT_EQ(cmd("{\"cmd\":\"event_ring_clear\"}")["cleared"], true);
    EXPECT_EQ(cmd("{\"cmd\":\"event_ring_tail\"}")["ring"]["total"], 0);
}

TEST_F(DebugControl, OverlayFingerprintFileTakesBareNames)
{
    Json j = cmd("{\"cmd\":\"overlay_fp_dump\",\"path\":\"fp.json\"}");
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
    EXPECT_EQ(j["ratelimit"], 1);
    int32_t on = 0;
    uint32_t rate = 0;
    overlay_loader_get_irq_suppress(&on, &rate, nullptr);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(rate, 1u);
    EXPECT_EQ(cmd("{\"cmd\":\"overlay_irq_suppress_off\"}")["irq_suppress"], 0);
    overlay_loader_get_irq_suppress(&on, nullptr, nullptr);
    EXPECT_EQ(on, 0);

    EXPECT_EQ(cmd("{\"cmd\":\"overlay_native_event_granularity\",\"mode\":\"Conservative\"}")["event_granularity"],
              "normal");
    EXPECT_EQ(g_event_step_conservative, 0);
    EXPECT_EQ(cmd("{\"cmd\":\"overlay_native_event_granularity\",\"mode\":\"conservative\"}")["event_granularity"],
              "conservative");
    EXPECT_EQ(g_event_step_conservative, 1);
    g_event_step_conservative = 0;
    EXPECT_EQ(cmd("{\"cmd\":\"overlay_native_event_granularity\"}")["error"], "missing mode (conservative|normal)");

    run("{\"cmd\":\"overlay_native_block\",\"addr\":\"0x80011000\"}");
    j = cmd("{\"cmd\":\"overlay_native_block\",\"clear\":1,\"addr\":\"0x80012000\"}");
    EXPECT_EQ(j["count"], 1);
    EXPECT_EQ(j["blocked"], Json::parse("[\"0x00012000\"]"));
    run("{\"cmd\":\"overlay_native_block\",\"clear\":1}");

    j = cmd("{\"cmd\":\"overlay_loader_status\"}");
    EXPECT_EQ(j["active"], 0);
    EXPECT_EQ(j["cache_dir"], "");
    EXPECT_EQ(j["game_id"], "");
    EXPECT_FALSE(j.contains("checked"));
    EXPECT_TRUE(j.contains("image_warm_pending"));
}

// ---- disc loading -------------------------------------------------------------------

TEST_F(DebugControl, CdReadLogFilters)
{
    const uint32_t before = cd_dma_log_get_total();
    cd_dma_log_append(60, 0x80100000u, 2048);
    cd_dma_log_append(-1, 0x80100800u, 2048);
    cd_dma_log_append(120, 0x80101000u, 2048);
    Json j = cmd("{\"cmd\":\"cd_read_log\",\"tail\":3,\"lba_lo\":100,\"lba_hi\":50}");
    EXPECT_EQ(j["total"], before + 3);
    EXPECT_EQ(j["count"], 3);
    EXPECT_TRUE(j["entries"].empty());
    j = cmd("{\"cmd\":\"cd_read_log\",\"tail\":3}");
    ASSERT_EQ(j["entries"].size(), 2u);
    EXPECT_EQ(j["entries"][1]["lba"], 120);
    EXPECT_EQ(j["entries"][1]["dest"], "0x80101000");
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

    const int32_t rate = cdrom_get_instant_rate();
    EXPECT_EQ(cmd("{\"cmd\":\"cdrom_instant_rate\",\"n\":0}")["instant_max_per_frame"], rate);
    EXPECT_EQ(cmd("{\"cmd\":\"cdrom_instant_rate\",\"n\":-3}")["instant_max_per_frame"], rate);
    EXPECT_EQ(cmd("{\"cmd\":\"cdrom_instant_rate\",\"n\":7}")["instant_max_per_frame"], 7);
    cdrom_set_instant_rate(rate);
}

TEST_F(DebugControl, CdromTimingResetsOnlyForOne)
{
    cdrom_timing_reset();
    psx_cycle_count += 123456;
    EXPECT_EQ(cmd("{\"cmd\":\"cdrom_timing\"}")["window_cycles"], 123456);
    psx_cycle_count += 1000;
    EXPECT_EQ(cmd("{\"cmd\":\"cdrom_timing\",\"reset\":2}")["window_cycles"], 124456);
    EXPECT_EQ(cmd("{\"cmd\":\"cdrom_timing\",\"reset\":1}")["window_cycles"], 0);
}

TEST_F(DebugControl, LoadTransitionsCountZeroIsOne)
{
    load_transition_reset_for_boot();
    const uint64_t base = load_transition_total();
    load_transition_note(10, 100, 0, 1, 0, 0);
    load_transition_note(11, 116, 1, 1, 1, 0);
    load_transition_note(15, 180, 4, 1, 1, 1);
    const Json j = cmd("{\"cmd\":\"load_transitions\",\"count\":0}");
    EXPECT_EQ(j["total"], base + 3);
    ASSERT_EQ(j["edges"].size(), 1u);
    EXPECT_EQ(j["edges"][0]["seq"], base + 2);
    EXPECT_EQ(j["edges"][0]["turbo"], 1);
    EXPECT_EQ(cmd("{\"cmd\":\"load_transitions\"}")["edges"].size(), (size_t)(base + 3 > 128 ? 128 : base + 3));
}

// ---- the whole command table ------------------------------------------------------

struct TableName {
    const char* name;
    bool this_family;  // knobs, input and run control, overlay loader, disc loading
};

// Every name of the command table in its order.
const TableName kCommandTable[] = {
    {"phase_profile", true},
    {"starv_ring", true},
    {"data_shards", true},
    {"vsync_query_hle", true},
    {"warm_cd_route", true},
    {"phase_hot", true},
    {"idle_skip", true},
    {"lockstep", true},
    {"lockstep_func", true},
    {"ping", true},
    {"xlate", true},
    {"parity_dump", false},
    {"parity_ctl", false},
    {"devtrace_dump", false},
    {"devtrace_ctl", false},
    {"latency", true},
    {"vk_perf", true},
    {"game_options", true},
    {"stack_profile", true},
    {"xprobe", true},
    {"xprobe_arm", true},
    {"xprobe_watch", true},
    {"ce_profile", true},
    {"frame", false},
    {"frame_fingerprint", false},
    {"record_frame", false},
    {"record_frame_dump", false},
    {"record_reads_dump", false},
    {"get_registers", false},
    {"read_ram", false},
    {"dump_ram", false},
    {"write_ram", false},
    {"gpu_state", false},
    {"geom_correction", false},
    {"pgxp", false},
    {"ws_aspect_cone_site", false},
    {"ws_margin", false},
    {"ws_hud_mode", false},
    {"kernel_bless", false},
    {"ws_aspect", false},
    {"ws_nw", false},
    {"ws_backdrop_ring", false},
    {"ws_ui_groups", false},
    {"ws_backdrop_margin", false},
    {"ws_backdrop_stretch", false},
    {"ws_dbg_stretch", false},
    {"ws_far_threshold", false},
    {"ws_dome", false},
    {"ws_dome_probe", false},
    {"ws_census", false},
    {"qrn6_freshfix", false},
    {"mem_words", false},
    {"vram_peek", false},
    {"gl_coh_ring", false},
    {"gl_present_ring", false},
    {"present_ring", false},
    {"frame_perf", false},
    {"gl_ws_ablate", false},
    {"gl_interp", false},
    {"gl_wide_fast", false},
    {"synth_recurse", false},
    {"gl_fbo_peek", false},
    {"gl_vram_diff", false},
    {"irq_state", false},
    {"vblank_rate", false},
    {"cycles_to_next_event", false},
    {"timers_state", false},
    {"cdrom_state", false},
    {"cdrom_sector_dump", false},
    {"cdrom_sector_history", false},
    {"cdrom_sector_history_clear", false},
    {"cdrom_command_history", false},
    {"cdrom_command_history_clear", false},
    {"cdrom_trace_dump", false},
    {"cdrom_trace_clear", false},
    {"dma_state", false},
    {"dma_trace_dump", false},
    {"dma_trace_clear", false},
    {"dma_cdrom_history", false},
    {"sio_state", false},
    {"mc_status", false},
    {"spu_status", false},
    {"spu_voices", false},
    {"spu_ram", false},
    {"spu_events", false},
    {"spu_events_reset", false},
    {"audio_stats", false},
    {"audio_wav", false},
    {"audio_events", false},
    {"card_buffer_dump", false},
    {"sio_arm_audit", false},
    {"sio_burst_stats", false},
    {"pace_state", false},
    {"chain_trace", false},
    {"sio_trace", false},
    {"sio_trace_window", false},
    {"sio_pc_trace", false},
    {"sio_pc_window", false},
    {"sio_ctrl_reg_trace", false},
    {"sio_ctrl_reg_window", false},
    {"sio_ctrl_reg_clear", false},
    {"restore_trace", false},
    {"restore_trace_window", false},
    {"restore_trace_clear", false},
    {"thread_trace", false},
    {"thread_trace_clear", false},
    {"thread_ctx_ring", false},
    {"sreg_trace_dump", false},
    {"sreg_trace_find", false},
    {"sreg_trace_stats", false},
    {"sreg_trace_clear", false},
    {"probe_trace", false},
    {"probe_clear", false},
    {"dirty_ram_stats", false},
    {"dirty_ram_unsupported", false},
    {"dirty_block_log", false},
    {"dirty_flow_log", false},
    {"dirty_insn_log", false},
    {"dirty_insn_dump_file", false},
    {"dirty_block_dump_file", false},
    {"fntrace_arm", false},
    {"fntrace_arm_clear", false},
    {"fntrace_armed", false},
    {"fntrace_clear", false},
    {"fntrace_dump", false},
    {"unknown_dispatch_log", false},
    {"bioscall_dump", false},
    {"guest_tty_dump", false},
    {"bios_info", false},
    {"hle_dump", false},
    {"card_trace_dump", false},
    {"card_txn_dump", false},
    {"card_read_summary", false},
    {"card_read_summary_reset", false},
    {"card_data_writes", false},
    {"card_data_writes_reset", false},
    {"sio_irq_dump", false},
    {"sio_irq_window", false},
    {"evcb_snapshot", false},
    {"evcb_walk_dump", false},
    {"evcb_walk_stats", false},
    {"imask_trace", false},
    {"card_handoff", false},
    {"watch", false},
    {"unwatch", false},
    {"wtrace_arm", false},
    {"wtrace_disarm", false},
    {"wtrace_disarm_all", false},
    {"wtrace_reset", false},
    {"wtrace_ranges", false},
    {"wtrace_dump", false},
    {"cdrom_timing_dump", false},
    {"wtrace_stats", false},
    {"wtrace_boot_dump", false},
    {"wtrace_boot_summary", false},
    {"wtrace_boot_stats", false},
    {"wtrace_boot_reset", false},
    {"wtrace_all_dump", false},
    {"wtrace_all_stats", false},
    {"wtrace_all_reset", false},
    {"wtrace_trans_dump", false},
    {"wtrace_trans_stats", false},
    {"wtrace_trans_reset", false},
    {"call_focus_dump", false},
    {"call_focus_stats", false},
    {"call_focus_reset", false},
    {"wtrace_range", false},
    {"wtrace_add", false},
    {"wtrace_del", false},
    {"wtrace_clear", false},
    {"freeze_check", false},
    {"d44_ring", false},
    {"irqctx_ring", false},
    {"sp_ring", false},
    {"disp_ring", false},
    {"cyc_watch", false},
    {"cyc_watch_dump", false},
    {"cyc_watch_clear", false},
    {"pc_probe_arm", false},
    {"pc_probe_dump", false},
    {"pc_probe_clear", false},
    {"mmio_dump", false},
    {"mmio_clear", false},
    {"capture_freeze", false},
    {"rtrace_dump", false},
    {"rtrace_clear", false},
    {"rtrace_arm", false},
    {"rtrace_ranges", false},
    {"rtrace_stats", false},
    {"gp1_dump", false},
    {"mdec_state", true},
    {"mdec_trace", true},
    {"fmv_state", true},
    {"mdec_trace_clear", true},
    {"set_input", true},
    {"press", true},
    {"pad_status", true},
    {"clear_input", true},
    {"input_route_clear", true},
    {"input_route_append", true},
    {"input_route_start", true},
    {"input_route_stop", true},
    {"input_route_status", true},
    {"savestate", true},
    {"savestate_status", true},
    {"turbo", true},
    {"turbo_state", true},
    {"pause", true},
    {"continue", true},
    {"step", true},
    {"run_to_frame", true},
    {"dirty_break_range", false},
    {"dirty_break_clear", false},
    {"dirty_break_state", false},
    {"history", false},
    {"get_frame", false},
    {"frame_range", false},
    {"frame_timeseries", false},
    {"first_failure", false},
    {"read_frame_ram", false},
    {"set_snapshot", false},
    {"get_snapshots", false},
    {"screenshot", false},
    {"screenshot_file", false},
    {"screenshot_hires", false},
    {"present_shot", false},
    {"present_shot_seq", false},
    {"display_ring_get", false},
    {"display_ring_aux", false},
    {"display_ring_stats", false},
    {"dump_buffer", false},
    {"wide_full", false},
    {"wide_shot", false},
    {"gpu_opcodes", false},
    {"gpu_ring_stats", false},
    {"gpu_frame_dump", false},
    {"a0_history", false},
    {"c0_history", false},
    {"capture_quads", false},
    {"get_quads", false},
    {"gte_state", false},
    {"gte_ring_dump", false},
    {"gte_intpl_dump", false},
    {"gte_frame_stats", false},
    {"gte_latch_dump", false},
    {"quit", true},
    {"dispatch_stats", false},
    {"dispatch_check", false},
    {"dispatch_tail", false},
    {"card_mgr_trace", false},
    {"card_mgr_clear", false},
    {"fn_filter", false},
    {"fn_disable", false},
    {"fn_clear", false},
    {"fn_stats", false},
    {"fn_entry_dump", false},
    {"fn_entry_tail", false},
    {"fn_exit_dump", false},
    {"overlay_dump", true},
    {"cd_read_log", true},
    {"overlay_loader_status", true},
    {"overlay_candidates", true},
    {"overlay_native_ring", true},
    {"overlay_irq_suppress_on", true},
    {"overlay_irq_suppress_off", true},
    {"overlay_irq_ratelimit", true},
    {"overlay_native_event_granularity", true},
    {"event_ring_dump", true},
    {"event_ring_tail", true},
    {"event_ring_clear", true},
    {"overlay_diff_on", true},
    {"overlay_diff_off", true},
    {"overlay_shadow_dump", true},
    {"overlay_shadow_detail", true},
    {"overlay_fp_dump", true},
    {"dirty_insn_gate", false},
    {"insn_freeze", false},
    {"insn_freeze_status", false},
    {"insn_freeze_target", false},
    {"s3_smear_watch", false},
    {"callret_watch", false},
    {"insn_freeze_snapshot", false},
    {"ra_load_watch", false},
    {"overlay_native_on", true},
    {"overlay_native_off", true},
    {"overlay_native_block", true},
    {"overlay_cps_probe", true},
    {"overlay_capture_dump", true},
    {"cdrom_instant_rate", true},
    {"cd_overwrite", true},
    {"cdrom_bursts", true},
    {"cdrom_timing", true},
    {"turbo_loads", true},
    {"turbo_audio_sink", true},
    {"load_transitions", true},
    {"autocompile_status", true},
    {"autocompile_run", true},
    {"overlay_rescan", true},
};

// While the other families are still being added, names outside this
// file's families may be missing from the table; set to true once the
// table holds all 298 rows.
constexpr bool kRequireFullTable = false;

TEST_F(DebugControl, EveryNameAnswersWithOneJsonObject)
{
    ASSERT_EQ(sizeof kCommandTable / sizeof kCommandTable[0], 298u);
    std::vector<std::string> unknown;
    for (const TableName& t : kCommandTable) {
        const std::string reply = run(std::string("{\"cmd\":\"") + t.name + "\",\"id\":11}");
        const Json j = parse_reply(reply);
        if (j.is_object() && j.value("error", "") == "unknown command") {
            unknown.push_back(t.name);
            EXPECT_FALSE(t.this_family || kRequireFullTable) << t.name << " is not in the table";
            continue;
        }
        if (std::strcmp(t.name, "synth_recurse") == 0 && reply.empty())
            continue;
        EXPECT_TRUE(j.is_object()) << t.name << ": " << reply.substr(0, 200);
    }
    if (!unknown.empty()) {
        std::string list;
        for (const std::string& n : unknown)
            list += " " + n;
        std::printf("names not yet in the table (%zu):%s\n", unknown.size(), list.c_str());
    }
    // The table holds no name twice, nothing beyond these, and keeps their
    // order.
    size_t rows = 0;
    int last = -1;
    for (const DebugCommand* c = g_debug_commands; c->name; ++c) {
        ++rows;
        int at = -1;
        for (int i = 0; i < 298 && at < 0; ++i)
            if (std::strcmp(kCommandTable[i].name, c->name) == 0)
                at = i;
        EXPECT_GE(at, 0) << c->name;
        EXPECT_GT(at, last) << c->name << " is out of order";
        last = at;
        EXPECT_EQ(debug_server_find_command(c->name), c) << c->name << " appears twice";
    }
    EXPECT_EQ(rows + unknown.size(), 298u);
    // Switches the requests above left changed.
    overlay_loader_set_native_exec(1);
    overlay_loader_set_diff_mode(0);
    overlay_loader_set_irq_suppress(0, 0);
    debug_server_set_turbo(0);
}

}  // namespace
