#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"

extern char** environ;

// A program we start begins as it would from a shell: no signal blocked and
// none ignored. Exec keeps both from the starting thread, and the runtime
// blocks its stop signals on every thread but the one that waits for them,
// so a compiler or generator started from a worker would otherwise shrug
// off SIGTERM and SIGINT.
static void process_default_signals(sigset_t* set)
{
    sigemptyset(set);
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGTSTP,
                          SIGTTIN, SIGTTOU, SIGXFSZ})
        sigaddset(set, sig);
}

// In a child just forked, before exec: the signals of the default set back
// to their defaults, none blocked, and a group of its own. Only
// async-signal-safe calls: the parent may have other threads.
static void process_child_clean_signals(const sigset_t* dfl)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(dfl, sig))
            sigaction(sig, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setpgid(0, 0);
}

// In a child just forked, before exec: nothing of ours above standard
// error reaches the program, close-on-exec or not, but keep (the status
// pipe, which closes itself at exec). Async-signal-safe calls only.
static void process_child_close_others(int keep_fd)
{
    const unsigned keep = (unsigned)keep_fd;
    if ((keep > 3 && close_range(3, keep - 1, 0) != 0) || close_range(keep + 1, ~0u, 0) != 0) {
        for (unsigned fd = 3; fd < 65536; ++fd)
            if (fd != keep)
                close((int)fd);
    }
}

// The end of a forked child that got this far: the program run, or the
// error (err, or the exec's own) sent on the status pipe. Async-signal-safe
// calls only.
[[noreturn]] static void process_child_exec(int err, const char* program, const char* const* argv,
                                            char* const* envp, int status_fd)
{
    if (err == 0) {
        execve(program, const_cast<char* const*>(argv), envp);
        err = errno;
    }
    (void)!write(status_fd, &err, sizeof err);
    _exit(127);
}

// In the parent after fork: the child's ends of both pipes closed, and
// where the fork failed, ours too. The fork's error, or 0.
static int process_after_fork(pid_t child, const int fds[2], const int status_pipe[2])
{
    const int fork_err = child < 0 ? errno : 0;
    close(fds[1]);
    close(status_pipe[1]);
    if (child < 0) {
        close(fds[0]);
        close(status_pipe[0]);
    }
    return fork_err;
}

// The output pipe and the status pipe of a child to fork, both
// close-on-exec: 0, or the error, with nothing left open.
static int process_open_pipes(int fds[2], int status_pipe[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    if (pipe2(status_pipe, O_CLOEXEC) != 0) {
        const int err = errno;
        close(fds[0]);
        close(fds[1]);
        return err;
    }
    return 0;
}

// What a forked child sent on its status pipe when its exec failed (EIO
// for a zero), or 0 where the exec closed the pipe first: the program runs.
// Closes the pipe's read end.
static int process_exec_error(int status_fd)
{
    int exec_err = 0;
    ssize_t n;
    do
        n = read(status_fd, &exec_err, sizeof exec_err);
    while (n < 0 && errno == EINTR);
    close(status_fd);
    if (n != (ssize_t)sizeof exec_err)
        return 0;
    return exec_err ? exec_err : EIO;
}

static void process_attr_clean_signals(posix_spawnattr_t* attr, short flags)
{
    sigset_t none, dfl;
    sigemptyset(&none);
    process_default_signals(&dfl);
    posix_spawnattr_setsigmask(attr, &none);
    posix_spawnattr_setsigdefault(attr, &dfl);
    posix_spawnattr_setflags(attr, (short)(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

int32_t platform_process_start(const char* const* argv, int32_t stdout_fd, int64_t* pid)
{
    if (!argv || !argv[0] || !pid)
        return EINVAL;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return ENOMEM;
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return ENOMEM;
    }
    process_attr_clean_signals(&attr, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    }
    // Nothing else of ours reaches the child, close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = 0;
    const int rc = posix_spawn(&child, argv[0], &actions, &attr, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return rc;
    *pid = child;
    return 0;
}

int32_t platform_process_spawn(const PlatformSpawn* s, int64_t* pid)
{
    if (!s || !s->argv || !s->argv[0] || !pid)
        return EINVAL;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return ENOMEM;
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return ENOMEM;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (s->stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, s->stdout_fd, 1);
    if (s->stderr_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, s->stderr_fd, 2);
    // Nothing else of ours reaches the child, close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (s->cwd && s->cwd[0])
        posix_spawn_file_actions_addchdir_np(&actions, s->cwd);
    short flags = 0;
    if (s->new_session) {
        flags = POSIX_SPAWN_SETSID;
    } else if (s->new_group) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags = POSIX_SPAWN_SETPGROUP;
    }
    process_attr_clean_signals(&attr, flags);
    pid_t child = 0;
    char* const* envp = s->envp ? const_cast<char* const*>(s->envp) : environ;
    const int rc = posix_spawn(&child, s->argv[0], &actions, &attr, const_cast<char* const*>(s->argv), envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return rc;
    *pid = child;
    return 0;
}

int32_t platform_process_start_piped(const char* const* argv, const char* const* env_extra, const char* cwd,
                                     int32_t* read_fd, int64_t* pid)
{
    if (!argv || !argv[0] || !argv[0][0] || !read_fd || !pid)
        return EINVAL;
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
        bool replaced = false;
        for (const char* const* x = env_extra; x && *x && !replaced; ++x) {
            const char* eq = std::strchr(*x, '=');
            const size_t n = eq ? (size_t)(eq - *x) + 1 : std::strlen(*x);
            replaced = std::strncmp(*e, *x, n) == 0;
        }
        if (!replaced)
            env_text.emplace_back(*e);
    }
    for (const char* const* x = env_extra; x && *x; ++x)
        env_text.emplace_back(*x);
    std::vector<char*> envp;
    for (std::string& t : env_text)
        envp.push_back(t.data());
    envp.push_back(nullptr);

    // The program is found here: between fork and exec the child may only
    // make system calls.
    std::string program = argv[0];
    if (!std::strchr(argv[0], '/')) {
        char found[4096];
        if (platform_find_on_path(argv[0], found, sizeof found) != 0)
            return ENOENT;
        program = found;
    }
    int fds[2], status_pipe[2];
    const int pipe_err = process_open_pipes(fds, status_pipe);
    if (pipe_err != 0)
        return pipe_err;
    const char* dir = cwd && cwd[0] ? cwd : nullptr;
    sigset_t dfl;
    process_default_signals(&dfl);
    const pid_t child = fork();
    if (child == 0) {
        process_child_clean_signals(&dfl);
        // The lower priority in force before the program's first
        // instruction (and so for all it starts).
        errno = 0;
        const int prio = getpriority(PRIO_PROCESS, 0);
        if (errno == 0)
            setpriority(PRIO_PROCESS, 0, prio + 10 > 19 ? 19 : prio + 10);
        int err = 0;
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(fds[1], 1) < 0 || dup2(fds[1], 2) < 0)
            err = errno;
        if (err == 0)
            process_child_close_others(status_pipe[1]);
        if (err == 0 && dir && chdir(dir) != 0)
            err = errno;
        process_child_exec(err, program.c_str(), argv, envp.data(), status_pipe[1]);
    }
    const int fork_err = process_after_fork(child, fds, status_pipe);
    if (child < 0)
        return fork_err;
    // The parent sets the group too, so a kill right after this return
    // finds it whichever side ran first.
    setpgid(child, child);
    const int exec_err = process_exec_error(status_pipe[0]);
    if (exec_err != 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        close(fds[0]);
        return exec_err;
    }
    *read_fd = fds[0];
    *pid = child;
    return 0;
}

int32_t platform_process_wait_ms(int64_t pid, int32_t ms, int32_t* exit_code)
{
    for (int32_t waited = 0;; waited += 5) {
        int status = 0;
        const pid_t r = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r > 0) {
            if (exit_code)
                *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
            return 0;
        }
        if (waited >= ms)
            return 1;
        const struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

int32_t platform_process_wait_exit_ms(int64_t pid, int32_t ms)
{
    for (int32_t waited = 0;; waited += 5) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        const int r = waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT | WNOHANG);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (info.si_pid != 0)
            return 0;
        if (waited >= ms)
            return 1;
        const struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

void platform_process_kill_group(int64_t pid)
{
    if (pid > 0)
        kill(-(pid_t)pid, SIGKILL);
}

int32_t platform_fd_wait_readable(int32_t fd, int64_t timeout_ms)
{
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    for (;;) {
        const int rc = poll(&p, 1, timeout_ms < 0 ? -1 : (int)(timeout_ms > 0x7FFFFFFF ? 0x7FFFFFFF : timeout_ms));
        if (rc > 0)
            return 1;
        if (rc == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

namespace {

/* How often the watch looks whether the child has exited while its output
 * is still open, and whether it is asked to stop. */
constexpr int64_t kWatchSliceMs = 50;

} // namespace

int32_t platform_process_watch(const PlatformChildWatch* w, int32_t* exit_code, int32_t* stopped)
{
    if (!w || w->pid <= 0) {
        if (w && w->fd >= 0)
            close(w->fd);
        return -1;
    }
    const int64_t pid = w->pid;
    const int fd = w->fd;
    bool stop = false, gone = false, wanted = true;
    uint64_t close_at = 0;
    char buf[4096];
    auto deliver = [&](ssize_t n) {
        if (wanted && w->on_output && !w->on_output(w->user, buf, (uint64_t)n))
            wanted = false;
    };
    for (;;) {
        const uint64_t t = platform_monotonic_ms();
        if (!stop && !gone && w->should_stop && w->should_stop(w->user)) {
            platform_process_kill_group(pid);
            stop = true;
            close_at = t + PLATFORM_CHILD_GRACE_MS;
        }
        // The run is the child's: once it has exited, whatever it left
        // behind (a daemon, a stray background job) must not keep the
        // caller waiting on the pipe it inherited.
        if (!stop && !gone && platform_process_wait_exit_ms(pid, 0) != 1) {
            platform_process_kill_group(pid);
            gone = true;
            close_at = t + PLATFORM_CHILD_GRACE_MS;
        }
        const bool closing = stop || gone;
        if (closing && t >= close_at) {
            // What the child wrote before it ended lies in the pipe now; it
            // is read however late this thread got here, and no more.
            int avail = 0;
            if (ioctl(fd, FIONREAD, &avail) != 0)
                avail = 0;
            while (wanted && avail > 0) {
                const ssize_t n = read(fd, buf, (size_t)avail < sizeof buf ? (size_t)avail : sizeof buf);
                if (n <= 0)
                    break;
                deliver(n);
                avail -= (int)n;
            }
            break;
        }
        const int64_t left = closing ? (int64_t)(close_at - t) : kWatchSliceMs;
        const int32_t r = platform_fd_wait_readable(fd, left < kWatchSliceMs ? left : kWatchSliceMs);
        if (r == 0)
            continue;
        if (r < 0)
            break;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        deliver(n);
        if (!wanted)
            break;
    }
    close(fd);
    // The child may outlive its output; it is still asked to stop.
    while (!gone) {
        const int32_t r = platform_process_wait_exit_ms(pid, (int32_t)kWatchSliceMs);
        if (r != 1)
            break;
        if (!stop && w->should_stop && w->should_stop(w->user)) {
            platform_process_kill_group(pid);
            stop = true;
        }
    }
    platform_process_kill_group(pid);
    int status = 0;
    while (waitpid(static_cast<pid_t>(pid), &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (exit_code)
        *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (stopped)
        *stopped = stop ? 1 : 0;
    return 0;
}

int32_t platform_process_wait(int64_t pid, int32_t* exit_code)
{
    int status = 0;
    while (waitpid(static_cast<pid_t>(pid), &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (!WIFEXITED(status))
        return -1;
    if (exit_code)
        *exit_code = WEXITSTATUS(status);
    return 0;
}

int32_t platform_process_run(const char* const* argv, int32_t* exit_code)
{
    int64_t pid = 0;
    const int32_t rc = platform_process_start(argv, -1, &pid);
    if (rc != 0)
        return rc;
    int32_t code = 1;
    if (platform_process_wait(pid, &code) != 0)
        code = 1;
    if (exit_code)
        *exit_code = code;
    return 0;
}

namespace {

/* The children platform_process_run_bounded waits for, by process id
 * (which is their group's); 0 marks a free slot. An id leaves before the
 * child is reaped, so the exit's kill never reaches a reused one. */
constexpr int kBoundedSlots = 8;
std::atomic<int64_t> s_bounded[kBoundedSlots];

int bounded_register(int64_t pid)
{
    for (int i = 0; i < kBoundedSlots; ++i) {
        int64_t free_slot = 0;
        if (s_bounded[i].compare_exchange_strong(free_slot, pid))
            return i;
    }
    return -1;
}

/* Copy buffer and pipe size: a disc image passes through in few calls. */
constexpr size_t kBoundedChunk = 1u << 20;

} // namespace

void platform_process_end_bounded(void)
{
    for (int i = 0; i < kBoundedSlots; ++i) {
        const int64_t pid = s_bounded[i].load();
        if (pid > 0)
            kill(-(pid_t)pid, SIGKILL);
    }
}

int32_t platform_process_run_bounded(const PlatformBoundedRun* run, PlatformBoundedResult* result)
{
    if (!run || !run->argv || !run->argv[0] || !result || run->out_fd < 0)
        return EINVAL;
    std::memset(result, 0, sizeof *result);
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(kBoundedChunk));
    if (!buf)
        return ENOMEM;
    int fds[2], status_pipe[2];
    const int pipe_err = process_open_pipes(fds, status_pipe);
    if (pipe_err != 0) {
        std::free(buf);
        return pipe_err;
    }
    (void)fcntl(fds[0], F_SETPIPE_SZ, (int)kBoundedChunk);
    sigset_t dfl;
    process_default_signals(&dfl);
    const pid_t parent = getpid();
    // fork, not posix_spawn: the death signal must be in place before the
    // program's first instruction, and only the child can ask for it.
    const pid_t child = fork();
    if (child == 0) {
        process_child_clean_signals(&dfl);
        int err = 0;
        // A parent already gone sent no signal: the child ends itself.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            err = errno;
        else if (getppid() != parent)
            _exit(127);
        const int in = err == 0 ? open("/dev/null", O_RDONLY) : -1;
        if (err == 0 && (in < 0 || dup2(in, 0) < 0 || dup2(fds[1], 1) < 0))
            err = errno;
        if (err == 0)
            process_child_close_others(status_pipe[1]);
        process_child_exec(err, run->argv[0], run->argv, environ, status_pipe[1]);
    }
    const int fork_err = process_after_fork(child, fds, status_pipe);
    if (child < 0) {
        std::free(buf);
        return fork_err;
    }
    setpgid(child, child);
    const int slot = bounded_register(child);
    const int exec_err = process_exec_error(status_pipe[0]);
    bool killed = false;
    if (exec_err == 0) {
        const int fd = fds[0];
        // A child stalled on its own input (a pipe nobody writes, a file
        // on a hung mount) would hold the caller for good: its silence is
        // timed from its start and from each piece of output.
        uint64_t last_output_ns = platform_monotonic_ns();
        for (;;) {
            const int32_t ready = platform_fd_wait_readable(fd, 50);
            if (ready < 0)
                break;
            if (ready == 0) {
                // Exited, with a descendant (outside its group, which is
                // killed here) still holding the pipe: what was written
                // lies in the pipe and is read without waiting for more.
                if (platform_process_wait_exit_ms(child, 0) == 0) {
                    kill(-child, SIGKILL);
                    killed = true;
                    int avail = 0;
                    if (ioctl(fd, FIONREAD, &avail) != 0 || avail <= 0)
                        break;
                } else if (run->silence_ms != 0 &&
                           (platform_monotonic_ns() - last_output_ns) / 1000000ull >= run->silence_ms) {
                    result->silent = 1;
                    break;
                }
                continue;
            }
            const ssize_t got = read(fd, buf, kBoundedChunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            if ((uint64_t)got > run->max_bytes - result->bytes) {
                result->overflowed = 1;
                break;
            }
            if (platform_fd_write_all(run->out_fd, buf, (uint64_t)got) != 0) {
                result->write_error = errno ? errno : EIO;
                break;
            }
            result->bytes += (uint64_t)got;
            last_output_ns = platform_monotonic_ns();
        }
        if ((result->overflowed || result->write_error || result->silent) && !killed)
            kill(-child, SIGKILL);
    }
    close(fds[0]);
    std::free(buf);
    // Ended (or closed its output and still runs, as a decoder may while it
    // finishes): waited for without reaping, its group cleared of what it
    // left, then reaped, so the id it shares with its group stays its own
    // until the last signal.
    for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (waitid(P_PID, (id_t)child, &info, WEXITED | WNOWAIT) == 0 || errno != EINTR)
            break;
    }
    kill(-child, SIGKILL);
    if (slot >= 0)
        s_bounded[slot].store(0);
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (exec_err != 0)
        return exec_err;
    // A status that cannot be read is a failure, never a success.
    result->exit_code = reaped != child ? 1 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return 0;
}

int32_t platform_find_on_path(const char* program, char* buf, uint64_t size)
{
    const char* path = platform_env_get("PATH");
    if (!program || !program[0] || !path || !buf || size == 0)
        return -1;
    const std::string dirs = path;
    size_t start = 0;
    for (;;) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + program;
            struct stat st;
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
                if (candidate.size() + 1 > size)
                    return -1;
                std::memcpy(buf, candidate.c_str(), candidate.size() + 1);
                return 0;
            }
        }
        if (end == std::string::npos)
            return -1;
        start = end + 1;
    }
}
