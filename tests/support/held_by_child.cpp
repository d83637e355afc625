/*
 * Forks a child that takes the hold and answers with one byte through a pipe, for which the parent
 * waits no longer than kChildSafety. The child then sleeps until kill() ends it, so the hold goes
 * with the process.
 */
#include "held_by_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "child_wait.h"

namespace kvtest {

HeldByChild::HeldByChild(const std::function<bool()>& hold)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        const char said = hold() ? '1' : '0';
        (void)!write(ready[1], &said, 1);
        close(ready[1]);
        for (;;)
            pause();
    }
    // With the parent's write end closed, a child that dies before answering gives end of file,
    // and held_ stays false.
    close(ready[1]);
    if (pid_ < 0) {
        close(ready[0]);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kChildSafety;
    struct pollfd p = {ready[0], POLLIN, 0};
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int rc = poll(&p, 1, left.count() > 0 ? (int)left.count() : 0);
        if (rc < 0 && errno == EINTR)
            continue;
        char said = 0;
        held_ = rc > 0 && read(ready[0], &said, 1) == 1 && said == '1';
        break;
    }
    close(ready[0]);
}

void HeldByChild::kill()
{
    // Makes a second call harmless, and keeps -1 away from ::kill(), where it means every process
    // the caller may signal.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    held_ = false;
}

} // namespace kvtest
