// Waiting on what a child did, not on the clock: a file it wrote its
// process id into, a process that was ended.
//
// What a test starts holds (kHold) far longer than any wait of the test,
// so a child the code under test should have ended and did not is still
// there when the test looks: its own end never passes for being ended.
// An end is due at once, so the wait for it (kGone) is a few seconds, room
// for a loaded machine many times over. kChildSafety bounds the waits for
// what a child does (start, write its id): it only keeps a broken build
// from hanging the suite.
#ifndef KESTROVAN_TESTS_SUPPORT_CHILD_WAIT_H
#define KESTROVAN_TESTS_SUPPORT_CHILD_WAIT_H

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace kvtest {

constexpr auto kChildSafety = std::chrono::seconds(300);
constexpr auto kGone = std::chrono::seconds(5);

// Longer than every bound a test waits by, so that nothing the test waits
// for comes from the hold's own end; shorter than CTest's bound per test
// (600 s), so that code that wrongly waits for the holder fails in the
// test's own words. The test ends whatever still holds.
constexpr int kHoldSeconds = 500;
static_assert(std::chrono::seconds(kHoldSeconds) > kChildSafety);
// The command that holds, for a shell script (by its path: some tests give
// the shell a PATH of their own).
inline const std::string kHold = "/usr/bin/sleep " + std::to_string(kHoldSeconds);

// The process id a child wrote into the file (written aside and renamed,
// so it is whole once it is there); 0 when none came.
inline pid_t read_pid_file(const std::string& path)
{
    const auto until = std::chrono::steady_clock::now() + kChildSafety;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream f(path);
        long v = 0;
        if (f >> v && v > 0)
            return (pid_t)v;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// The process still runs: a zombie, whose end its parent (or init, which
// may be slow to) has not yet collected, runs nothing and counts as gone.
inline bool process_runs(pid_t pid)
{
    if (pid <= 0)
        return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return false;
    // The state letter follows the name, which may itself hold ") ".
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return false;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X' && state != 'x';
}

// Waits up to kGone for the process to stop running; whether it did.
inline bool process_gone_within(pid_t pid)
{
    const auto until = std::chrono::steady_clock::now() + kGone;
    while (process_runs(pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !process_runs(pid);
}

// The process is gone within kGone. One that is not is killed here (and
// waited for), so a test that finds it still there leaves nothing running.
inline bool process_ends(pid_t pid)
{
    if (pid <= 0)
        return false;
    if (process_gone_within(pid))
        return true;
    kill(pid, SIGKILL);
    process_gone_within(pid);
    return false;
}

// Ends a process the test left to run (one that was to outlive the code
// under test): true once it is gone.
inline bool end_process(pid_t pid)
{
    if (pid <= 0)
        return false;
    kill(pid, SIGKILL);
    return process_gone_within(pid);
}

} // namespace kvtest

#endif
