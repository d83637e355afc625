// A stop (SIGTERM, as a player's kill or Ctrl-C sends it) at any moment of
// start-up ends the program cleanly: status 0, a run report whose reason
// is "atexit", no abort or fault, and the game never starts. The exit
// handlers (and the static destructors after them) run on the main thread
// only, never on the stop watcher's beside a main thread still drawing the
// launcher or opening the game window; a step stuck past the watcher's
// grace is ended by the watcher, which writes the report and leaves
// without them.
//
// The stop comes at a named moment (a boot-timing mark, or the game
// window's creation) in a fresh process, several runs for each moment;
// the real launcher and the game window run on the tests' X server.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "case_names.h"
#include "disc_builder.h"
#include "host/exit_trace.h"
#include "host/front_end.h"
#include "host/guest_start.h"
#include "host/launcher_handoff.h"
#include "launcher/launcher_entry.h"
#include "platform/crash.h"
#include "startup_fixture.h"
#include "xvfb_server.h"

namespace {

testing::Environment* const kXvfb = testing::AddGlobalTestEnvironment(new kvtest::XvfbEnvironment);

struct StopCase {
    const char* name;
    const char* mark; // the boot-timing mark the stop comes at; null: the game window's creation
    bool launcher;    // else --no-launcher: straight from the boot to the game window
    bool seen_first;  // start-up goes on only once the watcher has the request (not before the handlers)
    bool stuck;       // then start-up hangs there: the watcher's grace ends the run
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

const StopCase kStopCases[] = {
    {"before the handlers", "host:main_enter", true, false, false},
    {"while the configuration loads", "host:game_config_done", true, true, false},
    {"before SDL", "host:before_sdl_init", true, true, false},
    {"launcher window opening", "rui:platform_open:begin", true, true, false},
    {"launcher open", "rui:first_swap", true, true, false},
    {"launcher open and stuck", "rui:first_swap", true, true, true},
    {"game window opening", nullptr, false, true, false},
    {"game window opening and stuck", nullptr, false, true, true},
};

// The folder of one run: made by the test, handed to the child (which runs
// the test body again) through the environment.
const char kDirVar[] = "KV_STARTUP_STOP_DIR";

const StopCase* g_case = nullptr;

void stop_here()
{
    kill(getpid(), SIGTERM);
    if (g_case->seen_first) {
        for (int i = 0; i < 60000 && !runtime_stop_requested(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!runtime_stop_requested())
            std::_Exit(94);
    }
    if (g_case->stuck)
        for (;;)
            pause();
}

void at_mark(const char* label)
{
    static bool s_done = false;
    if (!s_done && std::strcmp(label, g_case->mark) == 0) {
        s_done = true;
        stop_here();
    }
}

void at_game_window() { stop_here(); }

// The game must not start after a stop.
void game_started(CPUState*) { std::_Exit(43); }

// Exit handlers that run on another thread than the main one run beside
// it: what they and the destructors after them tear down is still in use.
void exit_handlers_on_main_thread_only()
{
    if (platform_crash_thread_id() != (uint64_t)getpid())
        std::_Exit(42);
}

[[noreturn]] void run_child(const StopCase& c, const std::string& dir)
{
    if (!kvstart::move_to_run_folder(dir))
        std::_Exit(97);
    if (!std::freopen((dir + "/out.txt").c_str(), "w", stdout) ||
        !std::freopen((dir + "/err.txt").c_str(), "w", stderr))
        std::_Exit(96);
    alarm(120); // a run that waits for ever fails instead of holding the suite
    const std::string exe = dir + "/kestrovan";
    runtime_paths_set_module_path_for_tests(exe.c_str());
    psx_window_icon_override_exe_path(exe.c_str());
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("LNG_FORCE_USABLE_BOUNDS", "1920x1040", 1);
    for (const char* name : {"PSX_NO_LAUNCHER", "PSX_HEADLESS", "LNG_SCRIPT", "LNG_SMOKE_FRAMES"})
        unsetenv(name);
    fake_backend_install();
    launcher_handoff_set_runner(nullptr);
    guest_start_set_enter_hook(game_started);
    std::atexit(exit_handlers_on_main_thread_only);
    g_case = &c;
    if (c.mark)
        launcher_boot_timing_set_hook_for_tests(at_mark);
    else
        front_end_set_window_hook_for_tests(at_game_window);
    std::vector<std::string> args = {"--bios", dir + "/scph1001.bin", "--disc", dir + "/Game.bin"};
    if (!c.launcher)
        args.insert(args.begin(), "--no-launcher");
    std::exit(kvstart::run_main(exe, args));
}

// A BIOS the fake backend takes and a disc that boots it.
void lay_out_game(const std::string& dir)
{
    if (fake_bios_write_file((dir + "/scph1001.bin").c_str(), 2) != 0)
        FAIL() << "no BIOS";
    const std::string tree = dir + "/tree";
    kvtest::make_dirs(tree);
    kvtest::write_text(tree + "/SYSTEM.CNF", "BOOT = cdrom:\\SLUS_123.45;1\r\n");
    kvtest::write_text(tree + "/SLUS_123.45", "PS-X EXE");
    kvtest::write_bytes(dir + "/Game.bin", kvtest::iso_to_mode2_form1(kvtest::build_iso(tree, "GAME DISC")));
}

class StartupStop : public ::testing::TestWithParam<std::tuple<StopCase, std::string>> {};

TEST_P(StartupStop, EndsCleanlyWithAReport)
{
    const StopCase& c = std::get<0>(GetParam());
    std::string dir;
    if (const char* given = std::getenv(kDirVar)) {
        dir = given; // the child, started again with the parent's folder and server
    } else {
        ASSERT_EQ(kvtest::XvfbEnvironment::ensure(), "");
        dir = kvtest::make_temp_dir("stoprun");
        lay_out_game(dir);
        setenv(kDirVar, dir.c_str(), 1);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_child(c, dir), testing::ExitedWithCode(0), "");
    unsetenv(kDirVar);
    const std::string err = kvtest::read_file(dir + "/err.txt");
    const nlohmann::json report =
        nlohmann::json::parse(kvtest::read_file(dir + "/psx_last_run_report.json"), nullptr, false);
    ASSERT_TRUE(report.is_object()) << err;
    EXPECT_EQ(report["reason"], "atexit") << err;
    for (const std::string& name : kvtest::list_dir(dir))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    kvtest::remove_tree(dir);
}

// Several runs of each moment, each in a process of its own.
INSTANTIATE_TEST_SUITE_P(Moments, StartupStop,
                         ::testing::Combine(::testing::ValuesIn(kStopCases),
                                            ::testing::Values(std::string("run 1"), std::string("run 2"),
                                                              std::string("run 3"))),
                         kvtest::CaseName());

} // namespace
