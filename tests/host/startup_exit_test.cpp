// How start-up ends: every way out of a run with the overlay cache on
// (whose capture writer and worker are threads of their own) ends with the
// status it should and leaves a run report with its own reason, never an
// abort; a run without a display skips the launcher instead of waiting on
// a window nobody sees; --help prints the usage alone.
//
// Each run is a fresh process (the test program started again): exits end
// it, and the crash handlers, the stop watcher and SDL are process-wide.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "case_names.h"
#include "disc_builder.h"
#include "diagnostics/crash_trace.h"
#include "diagnostics/fntrace.h"
#include "host/exit_trace.h"
#include "host/guest_start.h"
#include "host/launcher_handoff.h"
#include "host/start_options.h"
#include "launcher/launcher_entry.h"
#include "machine/memory.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/overlay_capture.h"
#include "platform/sdl_render.h"
#include "startup_fixture.h"
#include "test_files.h"

namespace {

using kvstart::contains;

// The least a game description holds, with the overlay cache on.
const std::string kGameToml = std::string(kvstart::kGameToml) + "[runtime]\noverlay_cache = true\n";

// The folder the fresh process runs in: made by the test, handed to the
// child (which runs the test body again) through the environment.
const char kDirVar[] = "KV_STARTUP_EXIT_DIR";

std::string run_folder()
{
    if (const char* given = std::getenv(kDirVar))
        return given;
    const std::string dir = kvtest::make_temp_dir("exitrun");
    setenv(kDirVar, dir.c_str(), 1);
    return dir;
}

// In the child: the folder stands in for the executable's folder and the
// working directory, standard output and error go to files there, and the
// run ends the process with main's status when nothing ended it before.
[[noreturn]] void run_in_folder(const std::string& dir, const std::vector<std::string>& args, bool game_toml)
{
    if (!kvstart::move_to_run_folder(dir))
        std::_Exit(97);
    const std::string exe = dir + "/kestrovan";
    runtime_paths_set_module_path_for_tests(exe.c_str());
    psx_window_icon_override_exe_path(exe.c_str());
    if (!std::freopen((dir + "/out.txt").c_str(), "w", stdout) ||
        !std::freopen((dir + "/err.txt").c_str(), "w", stderr))
        std::_Exit(96);
    if (game_toml)
        kvtest::write_text(dir + "/game.toml", kGameToml);
    alarm(60); // a run that waits for ever fails instead of holding the suite
    std::exit(kvstart::run_main(exe, args));
}

// ---- exit paths ----------------------------------------------------------------------

int32_t launcher_closes(const char*, DudedoLauncherCSettings*, const DudedoLauncherCGameInfo*, const char*,
                        const char*, char*, int32_t)
{
    return LAUNCHER_RESULT_CLOSED;
}

int32_t launcher_relaunches(const char*, DudedoLauncherCSettings*, const DudedoLauncherCGameInfo*, const char*,
                            const char*, char*, int32_t)
{
    return LAUNCHER_RESULT_RELAUNCH;
}

// Asks for a stop as a player's kill or Ctrl-C does, then waits on its
// events as the launcher window does and closes on the quit event.
int32_t launcher_stopped_while_open(const char*, DudedoLauncherCSettings*, const DudedoLauncherCGameInfo*,
                                    const char*, const char*, char*, int32_t)
{
    kill(getpid(), SIGTERM);
    for (;;) {
        SDL_Event e;
        if (SDL_WaitEventTimeout(&e, 50) && e.type == SDL_EVENT_QUIT)
            return LAUNCHER_RESULT_CLOSED;
    }
}

// A stop request while start-up is busy elsewhere and never looks at it:
// the stop watcher ends the process itself.
int32_t launcher_stopped_while_stuck(const char*, DudedoLauncherCSettings*, const DudedoLauncherCGameInfo*,
                                     const char*, const char*, char*, int32_t)
{
    kill(getpid(), SIGTERM);
    for (;;)
        pause();
}

int32_t launcher_meets_a_fatal_fault(const char*, DudedoLauncherCSettings*, const DudedoLauncherCGameInfo*,
                                     const char*, const char*, char*, int32_t)
{
    psx_fatal_halt("launcher hand-off fault");
}

struct ExitCase {
    const char* name;
    LauncherRunFn launcher; // null: no launcher (--no-launcher)
    int status;
    const char* reason;
    const char* out_text; // printed on standard output or error, or null
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

const ExitCase kExitCases[] = {
    {"no BIOS selected", nullptr, 1, "atexit", "kestrovan: no BIOS selected; exiting."},
    {"launcher closed", launcher_closes, 0, "atexit", "kestrovan: launcher closed; exiting."},
    {"relaunch that cannot start", launcher_relaunches, 1, "atexit", "relaunch requested but no path"},
    {"stop request while the launcher is open", launcher_stopped_while_open, 0, "atexit",
     "kestrovan: launcher closed; exiting."},
    {"stop request while start-up is stuck", launcher_stopped_while_stuck, 0, "atexit", nullptr},
    {"fatal halt", launcher_meets_a_fatal_fault, 1, "launcher hand-off fault", "kestrovan: main() entered"},
};

class StartupExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(StartupExit, EndsWithItsStatusAndReportWithTheOverlayCacheOn)
{
    const ExitCase& c = GetParam();
    const std::string dir = run_folder();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("SDL_VIDEODRIVER", "dummy", 1);
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            unsetenv("PSX_NO_LAUNCHER");
            unsetenv("PSX_HEADLESS");
            fake_backend_install();
            launcher_handoff_set_runner(c.launcher);
            run_in_folder(dir, c.launcher ? std::vector<std::string>{} : std::vector<std::string>{"--no-launcher"},
                          true);
        },
        testing::ExitedWithCode(c.status), "");
    const std::string out = kvtest::read_file(dir + "/out.txt") + kvtest::read_file(dir + "/err.txt");
    // The worker did start: the capture store was placed beside the game.
    EXPECT_TRUE(contains(out, "kestrovan: additive overlay capture store = ")) << out;
    if (c.out_text) {
        EXPECT_TRUE(contains(out, c.out_text)) << out;
    }
    const nlohmann::json report =
        nlohmann::json::parse(kvtest::read_file(dir + "/psx_last_run_report.json"), nullptr, false);
    ASSERT_TRUE(report.is_object()) << out;
    EXPECT_EQ(report["reason"], c.reason) << out;
    kvtest::remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Paths, StartupExit, ::testing::ValuesIn(kExitCases), kvtest::CaseName());

// ---- a stop request during shutdown ------------------------------------------------------

// The main thread's shutdown and the stop watcher's exit share one guard:
// a stop request whose grace runs out while the main thread is still
// inside its shutdown leaves the exit to that thread, so no exit begins
// beside it and no thread is stopped twice at once (here both would join
// the capture store's preservation writer, which only one may).
TEST(ExitGuard, AStopRequestDuringShutdownLeavesTheExitToIt)
{
    const std::string dir = run_folder();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (chdir(dir.c_str()) != 0)
                std::_Exit(97);
            if (!std::freopen((dir + "/err.txt").c_str(), "w", stderr))
                std::_Exit(96);
            alarm(60);
            psx_crash_trace_install_handlers();
            runtime_exit_arm();
            const std::string bios = dir + "/scph1001.bin";
            if (fake_bios_write_file(bios.c_str(), 2) != 0)
                std::_Exit(95);
            memory_init(bios.c_str());
            // A capture store whose folder does not exist: every write of
            // the preservation writer fails, and after its last try at
            // shutdown it reports on standard error.
            overlay_capture_reset();
            overlay_capture_set_path((dir + "/missing/overlay_captures.json").c_str());
            overlay_capture_set_enabled(1);
            static CPUState cpu;
            fntrace_mark_game_started(&cpu);
            uint8_t* ram = memory_get_ram_ptr();
            overlay_capture_on_dma(0x180000, 16, ram + 0x180000);
            g_dirty_ram_exec_pc_bitmap[(0x100000u >> 2) >> 5] |= 1u << ((0x100000u >> 2) & 31);
            overlay_capture_before_dma(0x100000, 4);
            // Standard error held well past the stop watcher's grace: the
            // writer, and with it the shutdown that joins it, waits there.
            static std::atomic<int> held{0};
            std::thread([] {
                flockfile(stderr);
                held.store(1);
                std::this_thread::sleep_for(std::chrono::seconds(5));
                funlockfile(stderr);
            }).detach();
            while (!held.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Runs first at any exit: none may begin while the shutdown runs.
            static std::atomic<int> in_shutdown{0};
            std::atexit([] {
                if (in_shutdown.load())
                    std::_Exit(42);
            });
            kill(getpid(), SIGTERM);
            in_shutdown.store(1);
            shutdown_runtime();
            in_shutdown.store(0);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    const std::string err = kvtest::read_file(dir + "/err.txt");
    const std::string line = "outgoing overlay snapshot could not be retained after shutdown retries";
    EXPECT_EQ(err.find(line), err.rfind(line)) << err;
    EXPECT_NE(err.find(line), std::string::npos) << err;
    const nlohmann::json report =
        nlohmann::json::parse(kvtest::read_file(dir + "/psx_last_run_report.json"), nullptr, false);
    ASSERT_TRUE(report.is_object()) << err;
    EXPECT_EQ(report["reason"], "atexit") << err;
    kvtest::remove_tree(dir);
}

// ---- no display ----------------------------------------------------------------------

struct DisplayCase {
    const char* name;
    const char* script; // LNG_SCRIPT, or null
    int status;
    bool skipped;
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

const char kNoDisplay[] =
    "kestrovan: no display for the launcher (SDL video driver \"offscreen\"); starting without it";

class StartupNoDisplay : public ::testing::TestWithParam<DisplayCase> {};

// Neither X nor Wayland: SDL falls back to a driver that shows nothing.
// The launcher is skipped with one line and the run ends as it does
// without one (here: no BIOS); a scripted launcher still runs there and
// closes itself.
TEST_P(StartupNoDisplay, SkipsTheLauncherUnlessAScriptDrivesIt)
{
    const DisplayCase& c = GetParam();
    const std::string dir = run_folder();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            unsetenv("SDL_VIDEODRIVER");
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            unsetenv("PSX_NO_LAUNCHER");
            unsetenv("PSX_HEADLESS");
            unsetenv("LNG_SMOKE_FRAMES");
            if (c.script)
                setenv("LNG_SCRIPT", c.script, 1);
            else
                unsetenv("LNG_SCRIPT");
            fake_backend_install();
            launcher_handoff_set_runner(nullptr);
            run_in_folder(dir, {}, false);
        },
        testing::ExitedWithCode(c.status), "");
    const std::string out = kvtest::read_file(dir + "/out.txt");
    const std::string err = kvtest::read_file(dir + "/err.txt");
    EXPECT_EQ(kvtest::count_of(err, kNoDisplay), c.skipped ? 1u : 0u) << err;
    if (c.skipped) {
        EXPECT_TRUE(contains(err, "kestrovan: no BIOS selected; exiting.")) << err;
    } else {
        EXPECT_TRUE(contains(out, "kestrovan: launcher closed; exiting.")) << out << err;
    }
    kvtest::remove_tree(dir);
}

const DisplayCase kDisplayCases[] = {
    {"launcher for a player", nullptr, 1, true},
    {"scripted launcher", "wait:2;quit", 0, false},
};

INSTANTIATE_TEST_SUITE_P(Runs, StartupNoDisplay, ::testing::ValuesIn(kDisplayCases), kvtest::CaseName());

// ---- --help --------------------------------------------------------------------------

class StartupHelp : public ::testing::TestWithParam<const char*> {};

// Unknown options beside it are not reported either.
TEST_P(StartupHelp, PrintsTheUsageAloneAndLeavesNoReport)
{
    const std::string dir = run_folder();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_in_folder(dir, {"--no-such-option", GetParam(), "--headless"}, true), testing::ExitedWithCode(0),
                "");
    EXPECT_EQ(kvtest::read_file(dir + "/out.txt"), start_options_usage());
    EXPECT_EQ(kvtest::read_file(dir + "/err.txt"), "");
    EXPECT_EQ(kvtest::list_dir(dir), (std::vector<std::string>{"err.txt", "game.toml", "out.txt"}));
    kvtest::remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Spellings, StartupHelp, ::testing::Values("--help", "-h"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param[1] == '-' ? "long" : "short");
                         });

} // namespace
