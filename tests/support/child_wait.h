// Waiting on what a child did, not on the clock: a file it wrote its
// process id into, a process that was killed. The bounds only keep a broken
// build from hanging the suite; a loaded machine never comes near them.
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

// A process the test saw killed is gone once init has reaped it.
inline bool process_ends(pid_t pid)
{
    const auto until = std::chrono::steady_clock::now() + kChildSafety;
    while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return kill(pid, 0) != 0;
}

} // namespace kvtest

#endif
