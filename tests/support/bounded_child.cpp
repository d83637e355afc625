/*
 * Forks a child that runs the body and sends its text through a pipe, while the parent collects it
 * until end of file or the deadline. The closing of the pipe, not the exit status, tells the
 * parent that the child is finished. Only the text comes back: changes the body makes to memory
 * stay in the child.
 */
#include "bounded_child.h"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace kvtest {

bool run_bounded_child(const std::function<std::string()>& body, int timeout_ms, std::string& report,
                       const std::string& stderr_file)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (!stderr_file.empty()) {
            const int e = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (e >= 0)
                dup2(e, 2);
        }
        const std::string msg = body();
        // _exit does not flush stdio, so buffered messages would be lost.
        std::fflush(stderr);
        (void)!write(fds[1], msg.data(), msg.size());
        // Keeps the child from running the parent's exit handlers or returning into the test
        // runner.
        _exit(0);
    }
    // While the parent held this end open, read would never report end of file.
    close(fds[1]);
    struct pollfd p = {fds[0], POLLIN, 0};
    report.clear();
    bool done = false;
    // A signal to this process (a sampler's, a timer's) cuts a wait short;
    // the wait goes on to the same deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
        // Clamped because a negative timeout makes poll wait forever.
        const int ready = poll(&p, 1, left.count() > 0 ? (int)left.count() : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buf[512];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            done = true;
            break;
        }
        report.append(buf, (size_t)n);
    }
    close(fds[0]);
    if (!done)
        kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child, killed or not, so that no zombie stays behind.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that crashes before writing closes the pipe with nothing in it and gives false at
    // once.
    return done && !report.empty();
}

} // namespace kvtest
