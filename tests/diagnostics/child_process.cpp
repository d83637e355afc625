#include "child_process.h"

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include "core_files.h"

namespace dbgtest {

int start_child(const std::string& dir, const std::function<void()>& fn, int end_status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Most of these children crash on purpose, in the folder the test
        // then lists.
        kvtest::forbid_core_files();
        if (chdir(dir.c_str()) != 0)
            _exit(99);
        fn();
        _exit(end_status);
    }
    return pid;
}

int run_child(const std::string& dir, const std::function<void()>& fn, int end_status)
{
    const pid_t pid = start_child(dir, fn, end_status);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

}  // namespace dbgtest
