// A prompt the run shows, and waits on, goes with the run however the run
// ends: killed outright, stopped (the main thread waits on the prompt, so
// the stop watcher's grace ends the run), or crashed on another thread.
// The prompts are the desktop file dialog (the real zenity, and the tests'
// stand-in for it) and the message box (zenity again, as the box shows
// where it is installed), each on the tests' X server, asked for by the runtime's own code in
// a fresh run of this test program with the runtime's handlers in place.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "case_names.h"
#include "child_wait.h"
#include "core_files.h"
#include "diagnostics/crash_trace.h"
#include "disc_builder.h"
#include "fake_dialog.h"
#include "host/exit_trace.h"
#include "platform/file_dialog.h"
#include "platform/message_box.h"
#include "startup_fixture.h"
#include "test_files.h"
#include "xvfb_server.h"
#include "real_fault.h"

namespace {

testing::Environment* const kXvfb = testing::AddGlobalTestEnvironment(new kvtest::XvfbEnvironment);

enum class Prompt { StandInDialog, Zenity, MessageBox };
enum class End { Kill, Stop, Crash };

struct PromptCase {
    const char* name;
    Prompt prompt;
};
struct EndCase {
    const char* name;
    End end;
};

void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

// The folder of one run: made by the test, handed to the child (which runs
// the test body again) through the environment.
const char kDirVar[] = "KV_PROMPT_END_DIR";
const char kBoxText[] = "The run waits on this box.";
// Where zenity (GTK) keeps what it writes: its settings and recent files,
// and dconf's runtime files (in the cache folder when there is no runtime
// folder). The run gives it folders below its own instead of the user's.
const char* const kHomeVars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};

void give_prompts_a_home(const std::string& dir)
{
    const std::string home = dir + "/home";
    kvtest::make_dirs(home + "/runtime");
    chmod((home + "/runtime").c_str(), 0700);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
}

// The prompt's own values of kHomeVars, "NAME=value" a line. The stand-in
// names itself before it execs what holds: while that exec runs, its
// environment reads empty.
std::string home_vars_of(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    std::string env = kvtest::read_file(path);
    for (const auto until = std::chrono::steady_clock::now() + kvtest::kChildSafety;
         env.empty() && std::chrono::steady_clock::now() < until; env = kvtest::read_file(path))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string found;
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos)
            end = env.size();
        const std::string entry = env.substr(at, end - at);
        for (const char* name : kHomeVars)
            if (entry.compare(0, std::strlen(name) + 1, std::string(name) + "=") == 0)
                found += entry + "\n";
        at = end + 1;
    }
    return found;
}

// A program named comm whose arguments hold text, started by this process
// (directly, or by the keeper that waits for it for us); 0 when none came
// within the safety bound.
pid_t wait_for_own_child(const std::string& comm, const std::string& text)
{
    const auto until = std::chrono::steady_clock::now() + kvtest::kChildSafety;
    while (std::chrono::steady_clock::now() < until) {
        const std::vector<pid_t> found = kvtest::own_children(comm, text);
        if (!found.empty())
            return found.front();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// Whether the process has become the hold program (its exec is done),
// waiting for it as long as an end that is due at once.
bool held_program_runs(pid_t pid)
{
    const std::string hold = kvtest::kHold.substr(0, kvtest::kHold.find(' '));
    const auto until = std::chrono::steady_clock::now() + kvtest::kGone;
    while (std::chrono::steady_clock::now() < until) {
        char exe[4096];
        const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
        if (n > 0 && std::string(exe, (size_t)n) == hold)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// It crashes on purpose on this thread.
void crash_here() { kvtest::write_through_null(); }

// Once the prompt is up, its id goes to a file the test reads, and the run
// ends the case's way.
void end_the_run(Prompt prompt, End end, const std::string& dir, const kvtest::FakeDialog* tool)
{
    // The box is zenity's where that is installed (it is here: setup.sh
    // installs it).
    const pid_t shown = prompt == Prompt::StandInDialog ? tool->held(1)
                        : prompt == Prompt::Zenity      ? wait_for_own_child("zenity", "--file-selection")
                                                        : wait_for_own_child("zenity", kBoxText);
    if (shown <= 0)
        std::_Exit(93);
    // The stand-in names itself before it becomes its hold; in between, the
    // shell blocks every signal for a moment while it forks and execs, so
    // its mask is read once the hold runs (the mask the shell began with).
    if (prompt == Prompt::StandInDialog && !held_program_runs(shown))
        std::_Exit(91);
    // What the prompt blocks: it begins as from a shell, whatever the
    // thread that asked for it blocks (the runtime's stop signals).
    const std::string status = kvtest::read_file("/proc/" + std::to_string(shown) + "/status");
    const size_t blk = status.find("SigBlk:");
    const std::string blocked = blk == std::string::npos ? "?" : status.substr(blk + 7, status.find('\n', blk) - blk - 7);
    kvtest::write_text(dir + "/prompt.pid.part", std::to_string(shown) + "\n" + blocked + "\n" + home_vars_of(shown));
    if (std::rename((dir + "/prompt.pid.part").c_str(), (dir + "/prompt.pid").c_str()) != 0)
        std::_Exit(92);
    switch (end) {
    case End::Kill:
        kill(getpid(), SIGKILL);
        break;
    case End::Stop:
        kill(getpid(), SIGTERM);
        break;
    case End::Crash:
        crash_here();
        break;
    }
    for (;;)
        pause();
}

[[noreturn]] void run_child(Prompt prompt, End end, const std::string& dir)
{
    if (!kvstart::move_to_run_folder(dir))
        std::_Exit(97);
    if (!std::freopen((dir + "/err.txt").c_str(), "w", stderr))
        std::_Exit(96);
    alarm(120); // a run that waits for ever fails instead of holding the suite
    // Nor does a prompt that outlives it hold the test's end of the run
    // (a prompt started by code not ours would inherit what we have open).
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (std::atoi(e->d_name) > 2)
                fcntl(std::atoi(e->d_name), F_SETFD, FD_CLOEXEC);
        closedir(d);
    }
    kvtest::forbid_core_files();
    give_prompts_a_home(dir);
    // As start-up does before it may ask anything.
    platform_crash_hold_stops();
    psx_crash_trace_install_handlers();
    runtime_exit_arm();
    g_headless = 0;
    const std::string tool_dir = dir + "/tool";
    kvtest::make_dirs(tool_dir);
    std::unique_ptr<kvtest::FakeDialog> tool;
    if (prompt == Prompt::StandInDialog)
        tool = std::make_unique<kvtest::FakeDialog>(tool_dir, "zenity", std::vector<std::string>{"HOLD"});
    std::thread([=, &tool] { end_the_run(prompt, end, dir, tool.get()); }).detach();
    if (prompt == Prompt::MessageBox) {
        launcher_warning("Disc Image Not Found", kBoxText);
    } else {
        const PlatformFileFilter filter = {"PS1 Disc Images (*.cue;*.bin)", "*.cue;*.bin"};
        char picked[4096] = "";
        platform_open_file_dialog("Select disc image", &filter, 1, picked, sizeof picked);
    }
    // The prompt came back (its end was asked for): the run's end comes
    // from the case, not from here.
    for (;;)
        pause();
}

bool ends_as(End end, int status)
{
    switch (end) {
    case End::Kill:
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    case End::Stop:
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    case End::Crash:
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
    }
    return false;
}

class PromptEnd : public ::testing::TestWithParam<std::tuple<PromptCase, EndCase>> {};

TEST_P(PromptEnd, GoesWithTheRun)
{
    const Prompt prompt = std::get<0>(GetParam()).prompt;
    const End end = std::get<1>(GetParam()).end;
    std::string dir;
    if (const char* given = std::getenv(kDirVar)) {
        dir = given; // the child, started again with the parent's folder and server
    } else {
        ASSERT_EQ(kvtest::XvfbEnvironment::ensure(), "");
        dir = kvtest::make_temp_dir("promptend");
        setenv(kDirVar, dir.c_str(), 1);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_child(prompt, end, dir), [end](int status) { return ends_as(end, status); }, "");
    unsetenv(kDirVar);
    // The run has ended: the prompt's id is there, or it never came.
    const std::string record = kvtest::read_file(dir + "/prompt.pid");
    const pid_t shown = (pid_t)std::atol(record.c_str());
    ASSERT_GT(shown, 0) << kvtest::read_file(dir + "/err.txt");
    const size_t line = record.find('\n');
    const uint64_t blocked = line == std::string::npos ? ~0ull : std::strtoull(record.c_str() + line + 1, nullptr, 16);
    EXPECT_EQ(blocked & 0x7FFFFFFFull, 0u) << "the prompt began with signals blocked: " << record;
    // What it writes goes below the run's folder, which goes with the test.
    for (const char* name : kHomeVars)
        EXPECT_NE(record.find(std::string("\n") + name + "=" + dir + "/"), std::string::npos)
            << "the prompt's " << name << " is not below the run's folder " << dir << ":\n" << record;
    EXPECT_TRUE(kvtest::process_ends(shown)) << "the prompt stayed after the run ended";
    kvtest::remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PromptEnd,
    ::testing::Combine(::testing::Values(PromptCase{"stand-in dialog", Prompt::StandInDialog},
                                         PromptCase{"zenity", Prompt::Zenity},
                                         PromptCase{"message box", Prompt::MessageBox}),
                       ::testing::Values(EndCase{"killed", End::Kill}, EndCase{"stopped", End::Stop},
                                         EndCase{"crashed", End::Crash})),
    kvtest::CaseName());

} // namespace
