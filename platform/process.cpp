#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/threads.h"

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
// to their defaults, none blocked, and with own_group a group of its own.
// Only async-signal-safe calls: the parent may have other threads.
static void process_child_clean_signals(const sigset_t* dfl, bool own_group)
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
    if (own_group)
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

namespace {

/* The children that end with this process and are not reaped yet, by the
 * id of the group each leads (what it starts goes with it); 0 marks a free
 * slot. An entry leaves before its child is reaped, so the exit's kill
 * never reaches a reused id. A child that finds no free slot still dies
 * with the thread that started it. Plain atomics and no lock: a crash
 * handler reads the table, on a thread that may have been stopped anywhere. */
constexpr int kTiedSlots = 32;
std::atomic<int64_t> s_tied[kTiedSlots];
static_assert(std::atomic<int64_t>::is_always_lock_free, "the crash path reads the table from a signal handler");

/* Nonzero while this thread runs code that forks children of its own
 * which must end with us (platform_process_tie_forks): our id then. */
__thread pid_t t_tie_forks_parent = 0;

/* In every forked child: the ids above are the parent's children, not
 * its own; and a child forked by code not ours while its thread asked for
 * it is tied to us as ours are, and begins as they do, with no signal
 * blocked or ignored (else SDL's box would shrug off a SIGTERM). */
void process_after_fork_child(void)
{
    for (std::atomic<int64_t>& slot : s_tied)
        slot.store(0, std::memory_order_relaxed);
    const pid_t parent = t_tie_forks_parent;
    t_tie_forks_parent = 0;
    if (parent == 0)
        return;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127);
    sigset_t dfl;
    process_default_signals(&dfl);
    process_child_clean_signals(&dfl, false);
}

void process_watch_forks(void)
{
    static std::once_flag s_once;
    std::call_once(s_once, [] { platform_on_fork_child(process_after_fork_child); });
}

void tied_register(int64_t target)
{
    for (std::atomic<int64_t>& slot : s_tied) {
        int64_t free_slot = 0;
        if (slot.compare_exchange_strong(free_slot, target))
            return;
    }
}

void tied_forget(int64_t pid)
{
    for (std::atomic<int64_t>& slot : s_tied) {
        int64_t v = pid;
        slot.compare_exchange_strong(v, 0);
    }
}

/* Waits, without reaping, until the child has ended (or cannot be waited
 * for), then lets it go from the table and reaps it. The status, or -1. */
int reap_tied(pid_t pid, int* status)
{
    for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) == 0 || errno != EINTR)
            break;
    }
    tied_forget(pid);
    pid_t r;
    while ((r = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
    }
    return r == pid ? 0 : -1;
}

/* What a child that ends with us is started with. */
struct TiedChild {
    const char* program; /* taken as it stands */
    const char* const* argv;
    char* const* envp;
    const char* cwd;  /* null or empty: ours */
    int out_fd;       /* -1: ours */
    int err_fd;       /* -1: ours */
    bool lower_priority;
};

// Puts fd at target in a forked child, open across the exec even where
// it is target already. Async-signal-safe.
int child_place_fd(int fd, int target)
{
    if (fd == target)
        return fcntl(fd, F_SETFD, 0) == 0 ? 0 : errno;
    return dup2(fd, target) < 0 ? errno : 0;
}

// fork, not posix_spawn: the death signal must be in place before the
// program's first instruction, and only the child can ask for it. The
// child leads a group of its own from before that instruction, so what it
// starts (a compiler's own passes, a script's tools) is ended with it by
// one kill: the death signal reaches the child alone. The child is in the
// table before the start returns; a start that fails leaves nothing
// running. 0 with *pid set, or the errno.
int start_tied(const TiedChild& c, pid_t* pid)
{
    process_watch_forks();
    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0)
        return errno;
    sigset_t dfl;
    process_default_signals(&dfl);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        process_child_clean_signals(&dfl, true);
        int err = 0;
        // A parent already gone sent no signal: the child ends itself.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            err = errno;
        else if (getppid() != parent)
            _exit(127);
        if (err == 0 && c.lower_priority) {
            // In force before the program's first instruction (and so for
            // all it starts).
            errno = 0;
            const int prio = getpriority(PRIO_PROCESS, 0);
            if (errno == 0)
                setpriority(PRIO_PROCESS, 0, prio + 10 > 19 ? 19 : prio + 10);
        }
        if (err == 0) {
            const int in = open("/dev/null", O_RDONLY);
            err = in < 0 ? errno : child_place_fd(in, 0);
        }
        if (err == 0 && c.out_fd >= 0)
            err = child_place_fd(c.out_fd, 1);
        if (err == 0 && c.err_fd >= 0)
            err = child_place_fd(c.err_fd, 2);
        if (err == 0)
            process_child_close_others(status_pipe[1]);
        if (err == 0 && c.cwd && c.cwd[0] && chdir(c.cwd) != 0)
            err = errno;
        process_child_exec(err, c.program, c.argv, c.envp, status_pipe[1]);
    }
    const int fork_err = child < 0 ? errno : 0;
    close(status_pipe[1]);
    if (child < 0) {
        close(status_pipe[0]);
        return fork_err;
    }
    // The parent sets the group too, so a kill right after this return
    // finds it whichever side ran first.
    setpgid(child, child);
    tied_register(child);
    const int exec_err = process_exec_error(status_pipe[0]);
    if (exec_err != 0) {
        int status = 0;
        reap_tied(child, &status);
        return exec_err;
    }
    *pid = child;
    return 0;
}

} // namespace

void platform_process_end_children(void)
{
    for (std::atomic<int64_t>& slot : s_tied) {
        const int64_t leader = slot.load();
        if (leader > 0)
            kill(-(pid_t)leader, SIGKILL);
    }
}

void platform_process_tie_forks(int32_t on)
{
    process_watch_forks();
    t_tie_forks_parent = on ? getpid() : 0;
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
    const TiedChild c{argv[0], argv, environ, nullptr, stdout_fd, -1, false};
    pid_t child = 0;
    const int rc = start_tied(c, &child);
    if (rc != 0)
        return rc;
    *pid = child;
    return 0;
}

// A child that outlives us: nothing of ours holds it, and nothing ends it.
static int32_t spawn_untied(const PlatformSpawn* s, int64_t* pid)
{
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

int32_t platform_process_spawn(const PlatformSpawn* s, int64_t* pid)
{
    if (!s || !s->argv || !s->argv[0] || !pid)
        return EINVAL;
    if (s->new_session || s->outlives)
        return spawn_untied(s, pid);
    char* const* envp = s->envp ? const_cast<char* const*>(s->envp) : environ;
    const TiedChild c{s->argv[0], s->argv, envp, s->cwd, s->stdout_fd, s->stderr_fd, false};
    pid_t child = 0;
    const int rc = start_tied(c, &child);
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
        if (platform_find_program(argv[0], program) != 0)
            return ENOENT;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    const TiedChild c{program.c_str(), argv, envp.data(), cwd, fds[1], fds[1], true};
    pid_t child = 0;
    const int rc = start_tied(c, &child);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return rc;
    }
    *read_fd = fds[0];
    *pid = child;
    return 0;
}

int32_t platform_process_wait_ms(int64_t pid, int32_t ms, int32_t* exit_code)
{
    const int32_t r = platform_process_wait_exit_ms(pid, ms);
    if (r != 0)
        return r;
    int status = 0;
    if (reap_tied(static_cast<pid_t>(pid), &status) != 0)
        return -1;
    if (exit_code)
        *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    return 0;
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
    if (reap_tied(static_cast<pid_t>(pid), &status) != 0)
        return -1;
    if (exit_code)
        *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (stopped)
        *stopped = stop ? 1 : 0;
    return 0;
}

int32_t platform_process_wait(int64_t pid, int32_t* exit_code)
{
    int status = 0;
    if (reap_tied(static_cast<pid_t>(pid), &status) != 0)
        return -1;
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

/* Copy buffer and pipe size: a disc image passes through in few calls. */
constexpr size_t kBoundedChunk = 1u << 20;

} // namespace

int32_t platform_process_run_bounded(const PlatformBoundedRun* run, PlatformBoundedResult* result)
{
    if (!run || !run->argv || !run->argv[0] || !result || run->out_fd < 0)
        return EINVAL;
    std::memset(result, 0, sizeof *result);
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(kBoundedChunk));
    if (!buf)
        return ENOMEM;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        const int err = errno;
        std::free(buf);
        return err;
    }
    (void)fcntl(fds[0], F_SETPIPE_SZ, (int)kBoundedChunk);
    const TiedChild c{run->argv[0], run->argv, environ, nullptr, fds[1], -1, false};
    pid_t child = 0;
    const int exec_err = start_tied(c, &child);
    close(fds[1]);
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
    if (exec_err != 0)
        return exec_err;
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
    tied_forget(child);
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    // A status that cannot be read is a failure, never a success.
    result->exit_code = reaped != child ? 1 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return 0;
}

int32_t platform_find_on_path(const char* program, char* buf, uint64_t size)
{
    std::string found;
    if (!buf || size == 0 || platform_find_program(program, found) != 0 || found.size() + 1 > size)
        return -1;
    std::memcpy(buf, found.c_str(), found.size() + 1);
    return 0;
}

int32_t platform_find_program(const char* program, std::string& out)
{
    out.clear();
    const char* path = platform_env_get("PATH");
    if (!program || !program[0] || !path)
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
                out = candidate;
                return 0;
            }
        }
        if (end == std::string::npos)
            return -1;
        start = end + 1;
    }
}

// ---------------------------------------------------------------------------
// Helpers: this program started again for one job.

const char* platform_self_exe(void) { return "/proc/self/exe"; }

namespace {

/* A descriptor that becomes readable when the child has ended, or -1
 * where the kernel has none (it is then looked for every millisecond). */
int helper_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        (void)fcntl((int)fd, F_SETFD, FD_CLOEXEC);
        return (int)fd;
    }
#endif
    (void)pid;
    return -1;
}

/* Waits until the child has ended or the clock reaches deadline_ns.
 * True when it has ended (it is not reaped). */
bool helper_wait_end(pid_t pid, int pidfd, uint64_t deadline_ns)
{
    for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        const int r = waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT | WNOHANG);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || info.si_pid != 0)
            return true;
        const uint64_t now = platform_monotonic_ns();
        if (now >= deadline_ns)
            return false;
        const uint64_t left_ms = (deadline_ns - now + 999999u) / 1000000u;
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            (void)poll(&p, 1, (int)(left_ms > 1000 ? 1000 : left_ms));
        } else {
            const struct timespec pause = {0, 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
}

} // namespace

int32_t platform_process_run_helper(const PlatformHelperRun* run, PlatformHelperResult* result)
{
    if (!run || !run->argv || !run->argv[0] || !result || (!run->input && run->input_size))
        return EINVAL;
    std::memset(result, 0, sizeof *result);
    const uint64_t start_ns = platform_monotonic_ns();
    // The input as a file: the helper reads it at its own pace, and we never
    // wait on a pipe it does not drain.
    const int in = memfd_create("kestrovan-helper-input", MFD_CLOEXEC);
    if (in < 0)
        return errno;
    if ((run->input_size && platform_fd_write_all(in, run->input, run->input_size) != 0) ||
        lseek(in, 0, SEEK_SET) != 0) {
        const int err = errno ? errno : EIO;
        close(in);
        return err;
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        const int err = errno;
        close(in);
        return err;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        close(in);
        close(out[0]);
        close(out[1]);
        return ENOMEM;
    }
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        close(in);
        close(out[0]);
        close(out[1]);
        return ENOMEM;
    }
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_setpgroup(&attr, 0);
    process_attr_clean_signals(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t child = 0;
    const int rc = posix_spawn(&child, run->argv[0], &actions, &attr, const_cast<char* const*>(run->argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(in);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return rc;
    }
    // The helper ties itself to the thread that started it (it may only do
    // so once it runs); in the table it is ended with us by a crash too.
    tied_register(child);
    const int pidfd = helper_pidfd(child);
    const uint64_t deadline_ns = start_ns + (uint64_t)run->deadline_ms * 1000000u;
    size_t cap = 0;
    bool ended_output = false;
    for (;;) {
        const uint64_t now = platform_monotonic_ns();
        if (now >= deadline_ns) {
            result->timed_out = 1;
            break;
        }
        const uint64_t left_ms = (deadline_ns - now + 999999u) / 1000000u;
        const int32_t ready = platform_fd_wait_readable(out[0], (int64_t)left_ms);
        if (ready < 0)
            break;
        if (ready == 0)
            continue;
        if (result->output_size == cap) {
            const size_t grown = cap ? cap * 2 : 64u << 10;
            uint8_t* bigger = static_cast<uint8_t*>(std::realloc(result->output, grown));
            if (!bigger) {
                result->overflowed = 1;
                break;
            }
            result->output = bigger;
            cap = grown;
        }
        const ssize_t got = read(out[0], result->output + result->output_size, cap - result->output_size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ended_output = got == 0;
            break;
        }
        result->output_size += (uint64_t)got;
        if (result->output_size > run->max_output) {
            result->overflowed = 1;
            break;
        }
    }
    close(out[0]);
    // Its output ends as it exits; one that closed it and still runs has
    // until the deadline.
    if (!ended_output || !helper_wait_end(child, pidfd, deadline_ns)) {
        if (ended_output && !result->overflowed)
            result->timed_out = 1;
        kill(-child, SIGKILL);
    }
    for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (waitid(P_PID, (id_t)child, &info, WEXITED | WNOWAIT) == 0 || errno != EINTR)
            break;
    }
    if (pidfd >= 0)
        close(pidfd);
    // Whatever it left in its group goes with it, before the id is free.
    kill(-child, SIGKILL);
    tied_forget(child);
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    result->elapsed_ns = platform_monotonic_ns() - start_ns;
    if (reaped == child && !result->timed_out && !result->overflowed) {
        if (WIFEXITED(status)) {
            result->exited = 1;
            result->exit_code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result->signal = WTERMSIG(status);
        }
    }
    if (result->output_size == 0) {
        std::free(result->output);
        result->output = nullptr;
    }
    return 0;
}

int32_t platform_helper_begin(int64_t parent_pid)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        return -1;
    if ((int64_t)getppid() != parent_pid)
        _exit(127);
    const struct rlimit no_core = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    return 0;
}

uint8_t* platform_helper_read_input(uint64_t max_bytes, uint64_t* size)
{
    struct stat st;
    if (!size || fstat(0, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || (uint64_t)st.st_size > max_bytes)
        return nullptr;
    const uint64_t n = (uint64_t)st.st_size;
    uint8_t* data = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    if (!data)
        return nullptr;
    if (platform_fd_pread(0, data, n, 0) != (int64_t)n) {
        std::free(data);
        return nullptr;
    }
    *size = n;
    return data;
}

namespace {

/* The guard below the job's stack: a fault there is the job's recursion
 * running off its stack. Set before the job starts, read by the handler. */
uint64_t s_guard_low = 0;
uint64_t s_guard_high = 0;

/* Room below the stack that stays unmapped: a frame larger than one page
 * may step past the first pages of the guard without touching them. */
constexpr uint64_t kHelperGuardBytes = 1u << 20;

void helper_fault(int sig, siginfo_t* info, void*)
{
    const uint64_t addr = (uint64_t)(uintptr_t)info->si_addr;
    if (addr >= s_guard_low && addr < s_guard_high)
        _exit(PLATFORM_HELPER_EXIT_STACK);
    // Any other fault ends the helper by its signal, as it would have.
    signal(sig, SIG_DFL);
}

struct HelperJob {
    void (*fn)(void*);
    void* arg;
    void* alt_stack;
    size_t alt_size;
};

void* helper_job_thread(void* p)
{
    const HelperJob* job = static_cast<const HelperJob*>(p);
    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_sp = job->alt_stack;
    ss.ss_size = job->alt_size;
    if (sigaltstack(&ss, nullptr) != 0)
        _exit(127);
    job->fn(job->arg);
    return nullptr;
}

/* The memory the process holds now, as the kernel counts it against
 * RLIMIT_DATA (its data and stack pages), or 0 when it will not say. */
uint64_t helper_data_bytes(void)
{
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[256];
    const int64_t n = platform_fd_pread(fd, buf, sizeof buf - 1, 0);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    // size resident shared text lib data dt, in pages
    unsigned long long fields[7] = {0};
    if (std::sscanf(buf, "%llu %llu %llu %llu %llu %llu %llu", &fields[0], &fields[1], &fields[2], &fields[3],
                    &fields[4], &fields[5], &fields[6]) < 6)
        return 0;
    return (uint64_t)fields[5] * (uint64_t)sysconf(_SC_PAGESIZE);
}

} // namespace

int32_t platform_helper_run_limited(const PlatformHelperLimits* limits, void (*fn)(void* arg), void* arg)
{
    if (!limits || !fn || limits->stack_bytes == 0)
        return EINVAL;
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    const uint64_t stack = (limits->stack_bytes + page - 1) / page * page;
    // The guard is mapped without access: it costs no memory and counts
    // against no limit.
    uint8_t* area = static_cast<uint8_t*>(
        mmap(nullptr, kHelperGuardBytes + stack, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (area == MAP_FAILED)
        return errno;
    if (mprotect(area + kHelperGuardBytes, stack, PROT_READ | PROT_WRITE) != 0)
        return errno;
    const size_t alt_size = 64u << 10;
    void* alt = mmap(nullptr, alt_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (alt == MAP_FAILED)
        return errno;
    s_guard_low = (uint64_t)(uintptr_t)area;
    s_guard_high = s_guard_low + kHelperGuardBytes;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = helper_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSEGV, &sa, nullptr) != 0 || sigaction(SIGBUS, &sa, nullptr) != 0)
        return errno;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return ENOMEM;
    pthread_attr_setstack(&attr, area + kHelperGuardBytes, stack);
    HelperJob job{fn, arg, alt, alt_size};
    // Memory: what the process holds now (its program, the input, the
    // stacks above) and the job's allowance; past it an allocation fails.
    const uint64_t held = helper_data_bytes();
    if (held == 0) {
        pthread_attr_destroy(&attr);
        return EIO;
    }
    const struct rlimit data = {held + limits->memory_bytes, held + limits->memory_bytes};
    if (setrlimit(RLIMIT_DATA, &data) != 0) {
        pthread_attr_destroy(&attr);
        return errno;
    }
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, helper_job_thread, &job);
    pthread_attr_destroy(&attr);
    if (err != 0)
        return err;
    pthread_join(thread, nullptr);
    return 0;
}

uint64_t platform_helper_peak_kib(void)
{
    // The high-water mark of this process's own memory since its exec
    // (the resource usage of a child started by posix_spawn also counts
    // what its parent held when it started).
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[4096];
    const int64_t n = platform_fd_pread(fd, buf, sizeof buf - 1, 0);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    const char* at = std::strstr(buf, "\nVmHWM:");
    unsigned long long kib = 0;
    if (!at || std::sscanf(at + 7, "%llu", &kib) != 1)
        return 0;
    return (uint64_t)kib;
}

void platform_helper_exit(int32_t code) { _exit(code); }
