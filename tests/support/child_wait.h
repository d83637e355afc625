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

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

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

// The comm name of a process and its parent's id; false once it is gone.
inline bool process_parent(pid_t pid, pid_t* parent, std::string* comm)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return false;
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
        return false;
    *comm = stat.substr(open + 1, close - open - 1);
    *parent = (pid_t)std::atol(stat.c_str() + close + 4);
    return true;
}

// The running programs named comm whose arguments hold text, started by
// this process: directly, or by the keeper ("kv-keeper", a child of this
// process) that starts and waits for each child for us.
inline std::vector<pid_t> own_children(const std::string& comm, const std::string& text = "")
{
    std::vector<pid_t> found;
    DIR* d = opendir("/proc");
    if (!d)
        return found;
    while (dirent* e = readdir(d)) {
        const pid_t pid = (pid_t)std::atol(e->d_name);
        pid_t parent = 0;
        std::string name;
        if (pid <= 0 || !process_parent(pid, &parent, &name) || name != comm || !process_runs(pid))
            continue;
        pid_t keeper_parent = 0;
        std::string keeper;
        if (parent != getpid() &&
            !(process_parent(parent, &keeper_parent, &keeper) && keeper_parent == getpid() && keeper == "kv-keeper"))
            continue;
        std::ifstream args_in("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string args((std::istreambuf_iterator<char>(args_in)), std::istreambuf_iterator<char>());
        if (args.find(text) != std::string::npos)
            found.push_back(pid);
    }
    closedir(d);
    return found;
}

} // namespace kvtest

#endif
