#include "platform/child_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/threads.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace child_keeper {

namespace {

/* What a keeper says, each in one write (smaller than PIPE_BUF, so whole). */
enum ReportKind : int32_t {
    kStarted = 1, // a: the program's process id
    kFailed = 2,  // a: the errno of what failed; nothing runs
    kEnded = 3,   // a: si_code (CLD_EXITED, CLD_KILLED, CLD_DUMPED), b: si_status
};
struct Report {
    int32_t kind;
    int32_t a;
    int32_t b;
};

// prctl straight to the kernel. The keeper is a copy of a process whose
// other threads are not copied: a lock one of them held stays held for good
// there. A wrapper of prctl that a tool or a sanitizer puts in front of the
// C library's may take one (the address sanitizer names threads under its
// thread registry's lock), and the keeper would wait for it forever.
int raw_prctl(int option, unsigned long arg)
{
    return (int)syscall(SYS_prctl, option, arg, 0UL, 0UL, 0UL);
}

// Signals a program begins with at their defaults, whatever we do with
// them: a program started from a shell finds them so. Exec keeps an ignored
// signal ignored; SIGCHLD among them above all (an ignored SIGCHLD would
// have the program's own children reaped behind its back).
bool starts_at_default(int sig)
{
    switch (sig) {
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
    case SIGPIPE:
    case SIGUSR1:
    case SIGUSR2:
    case SIGALRM:
    case SIGCHLD:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGXFSZ:
    case SIGXCPU: return true;
    default: return false;
    }
}

/* Everything the keeper and the program need, made before the clone: both
 * run in copies of this memory and may only make system calls. */
struct Job {
    Start s;
    pid_t parent;
    int report_w;
    int release_r;
};

void write_report(int fd, int32_t kind, int32_t a, int32_t b)
{
    const Report r{kind, a, b};
    ssize_t n;
    do
        n = write(fd, &r, sizeof r);
    while (n < 0 && errno == EINTR);
}

// In the keeper: every descriptor but the standard three and those listed
// is closed, so that no pipe of another child stays open here for as long
// as this program runs.
void keeper_close_others(const int* keep, int n)
{
    int sorted[8];
    int m = 0;
    for (int i = 0; i < n; ++i) {
        if (keep[i] < 3)
            continue;
        int j = m++;
        while (j > 0 && sorted[j - 1] > keep[i]) {
            sorted[j] = sorted[j - 1];
            --j;
        }
        sorted[j] = keep[i];
    }
    unsigned from = 3;
    for (int i = 0; i < m; ++i) {
        const unsigned fd = (unsigned)sorted[i];
        if (fd > from)
            (void)syscall(SYS_close_range, from, fd - 1, 0);
        if (fd + 1 > from)
            from = fd + 1;
    }
    (void)syscall(SYS_close_range, from, ~0u, 0);
}

// In the program, between vfork and exec (it shares the keeper's memory):
// only system calls. Any failure is sent on err_w and ends it.
[[noreturn]] void program_exec(const Job& j, pid_t keeper, int err_w)
{
    const Start& s = j.s;
    int err = 0;
    // No handler of ours may run here, and the program starts as from a
    // shell.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0)
            continue;
        const bool handled = !(old.sa_flags & SA_SIGINFO) ? (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)
                                                           : true;
        if (handled || starts_at_default(sig))
            (void)sigaction(sig, &dfl, nullptr);
    }
    if (s.group == Group::Own && setpgid(0, 0) != 0)
        err = errno;
    else if (s.group == Group::Session && setsid() < 0)
        err = errno;
    if (err == 0 && s.tied) {
        if (raw_prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            err = errno;
        else if (getppid() != keeper)
            _exit(127);
    }
    if (err == 0 && s.lower_priority) {
        // In force before the program's first instruction (and so for all
        // it starts).
        errno = 0;
        const int prio = getpriority(PRIO_PROCESS, 0);
        if (errno == 0)
            (void)setpriority(PRIO_PROCESS, 0, prio + 10 > 19 ? 19 : prio + 10);
    }
    // Each descriptor to its place: first out of the way of every target,
    // then onto it (dup2 leaves the target open across the exec).
    int placed_max = 2;
    bool has_input = false;
    int moved[4];
    for (int i = 0; err == 0 && i < s.nfds; ++i) {
        moved[i] = fcntl(s.fds[i].fd, F_DUPFD_CLOEXEC, 64);
        if (moved[i] < 0)
            err = errno;
    }
    // The program's own file too: its number may be one of the targets.
    int exec_fd = s.exec_fd;
    if (err == 0 && exec_fd >= 0 && (exec_fd = fcntl(s.exec_fd, F_DUPFD_CLOEXEC, 64)) < 0)
        err = errno;
    for (int i = 0; err == 0 && i < s.nfds; ++i) {
        if (dup2(moved[i], s.fds[i].target) < 0)
            err = errno;
        if (s.fds[i].target == 0)
            has_input = true;
        if (s.fds[i].target > placed_max)
            placed_max = s.fds[i].target;
    }
    if (err == 0 && !has_input) {
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in < 0 || dup2(in, 0) < 0)
            err = errno;
    }
    // Nothing else of ours reaches the program. The error pipe and the
    // program's own file close at the exec, once it no longer needs them.
    if (err == 0) {
        for (int fd = 3; fd <= placed_max; ++fd) {
            bool target = false;
            for (int i = 0; i < s.nfds; ++i)
                target = target || s.fds[i].target == fd;
            if (!target)
                (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        if (syscall(SYS_close_range, (unsigned)placed_max + 1, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
            struct rlimit files;
            const int top = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? (int)files.rlim_cur
                                                                                              : 65536;
            for (int fd = placed_max + 1; fd < top; ++fd)
                (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    for (int i = 0; err == 0 && i < s.nlimits; ++i)
        (void)setrlimit(s.limits[i].resource, &s.limits[i].value);
    if (err == 0 && s.cwd && s.cwd[0] && chdir(s.cwd) != 0)
        err = errno;
    if (err == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        char* const* argv = const_cast<char* const*>(s.argv);
        if (exec_fd >= 0) {
            syscall(SYS_execveat, exec_fd, "", argv, s.envp, AT_EMPTY_PATH);
            if (errno == ENOSYS) {
                // "/proc/self/fd/" and the number, written without a library.
                char path[32] = "/proc/self/fd/";
                char digits[12];
                int n = 0;
                for (unsigned v = (unsigned)exec_fd; n == 0 || v; v /= 10)
                    digits[n++] = char('0' + v % 10);
                int at = 14;
                while (n)
                    path[at++] = digits[--n];
                path[at] = 0;
                execve(path, argv, s.envp);
            }
        } else {
            execve(s.program, argv, s.envp);
        }
        err = errno;
        // The program is gone before its first instruction: nothing of the
        // handlers restored above may run.
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
    }
    if (err == 0)
        err = EIO;
    (void)!write(err_w, &err, sizeof err);
    _exit(127);
}

// The keeper: a copy of this process whose end signals nobody. Every signal
// is blocked here (the starting thread blocked them before the clone), so
// none of the program's handlers ever runs in this copy.
[[noreturn]] void keeper_run(const Job& j)
{
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    // Our own SIGCHLD, whatever the program inherited: the program's end is
    // kept for us to read.
    (void)sigaction(SIGCHLD, &dfl, nullptr);
    if (raw_prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        write_report(j.report_w, kFailed, errno, 0);
        _exit(0);
    }
    if (getppid() != j.parent)
        _exit(0);
    (void)raw_prctl(PR_SET_NAME, (unsigned long)"kv-keeper");
    int keep[8];
    int n = 0;
    keep[n++] = j.report_w;
    keep[n++] = j.release_r;
    if (j.s.exec_fd >= 0)
        keep[n++] = j.s.exec_fd;
    for (int i = 0; i < j.s.nfds; ++i)
        keep[n++] = j.s.fds[i].fd;
    keeper_close_others(keep, n);

    int errp[2];
    if (pipe2(errp, O_CLOEXEC) != 0) {
        write_report(j.report_w, kFailed, errno, 0);
        _exit(0);
    }
    const pid_t self = getpid();
    const pid_t program = vfork();
    if (program == 0)
        program_exec(j, self, errp[1]);
    const int fork_err = program < 0 ? errno : 0;
    close(errp[1]);
    if (program < 0) {
        write_report(j.report_w, kFailed, fork_err, 0);
        _exit(0);
    }
    int exec_err = 0;
    ssize_t got;
    do
        got = read(errp[0], &exec_err, sizeof exec_err);
    while (got < 0 && errno == EINTR);
    close(errp[0]);
    // The program has its descriptors (or never will): ours of them go, so
    // that a pipe it writes ends when it and its own children are done, not
    // when we are.
    int mine[2] = {j.report_w, j.release_r};
    keeper_close_others(mine, 2);
    for (int fd = 0; fd < 3; ++fd)
        if (fd != j.report_w && fd != j.release_r)
            close(fd);
    if (got == (ssize_t)sizeof exec_err) {
        while (waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
        }
        write_report(j.report_w, kFailed, exec_err ? exec_err : EIO, 0);
        _exit(0);
    }
    write_report(j.report_w, kStarted, program, 0);

    // Its end is read without reaping it: its id (and its group's) stay its
    // own until we are released.
    siginfo_t info;
    for (;;) {
        std::memset(&info, 0, sizeof info);
        if (waitid(P_PID, (id_t)program, &info, WEXITED | WNOWAIT) == 0)
            break;
        if (errno != EINTR) {
            info.si_code = 0;
            break;
        }
    }
    write_report(j.report_w, kEnded, info.si_code, info.si_status);
    char b;
    for (;;) {
        const ssize_t r = read(j.release_r, &b, 1);
        if (r >= 0 || errno != EINTR)
            break;
    }
    while (waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
    }
    _exit(0);
}

/* One program started here and not yet reaped. */
struct Kept {
    pid_t pid = 0;
    pid_t keeper = 0;
    int report_r = -1;
    int release_w = -1;
    bool tied = true;
    bool ended = false;
    End end;
};

std::mutex s_mutex;

// Made on first use: a start may come from another static object's
// constructor, before this file's own are made. Never destroyed: a thread
// that still waits for a child as the program exits (a link handed to
// xdg-open, reaped in the background) finds it whole.
std::map<pid_t, std::shared_ptr<Kept>>& kept_table()
{
    static std::map<pid_t, std::shared_ptr<Kept>>& s_kept = *new std::map<pid_t, std::shared_ptr<Kept>>;
    return s_kept;
}

/* The tied programs not reaped yet, by the id of the group each leads,
 * for the crash path; 0 marks a free slot. Plain atomics and no lock: a
 * crash handler reads the table on a thread that may have been stopped
 * anywhere. A program that finds no free slot still dies with its keeper. */
constexpr int kTiedSlots = 64;
std::atomic<int64_t> s_tied[kTiedSlots];
static_assert(std::atomic<int64_t>::is_always_lock_free, "the crash path reads the table from a signal handler");

void tied_register(int64_t pid)
{
    for (std::atomic<int64_t>& slot : s_tied) {
        int64_t free_slot = 0;
        if (slot.compare_exchange_strong(free_slot, pid))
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

// In a child forked by other code (a test, SDL): our programs are not its.
void forget_after_fork()
{
    for (std::atomic<int64_t>& slot : s_tied)
        slot.store(0, std::memory_order_relaxed);
}

void watch_forks()
{
    static std::once_flag s_once;
    std::call_once(s_once, [] { platform_on_fork_child(forget_after_fork); });
}

std::shared_ptr<Kept> find(pid_t pid)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    auto it = kept_table().find(pid);
    return it == kept_table().end() ? nullptr : it->second;
}

// Reads the keeper's word of the end, waiting at most ms (negative:
// without limit). True once the end is known (or the keeper is gone).
bool read_end(Kept& k, int64_t ms)
{
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (k.ended)
            return true;
    }
    struct pollfd p = {k.report_r, POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, ms < 0 ? -1 : (int)(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms));
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            return false;
        break;
    }
    Report rep;
    ssize_t n;
    do
        n = read(k.report_r, &rep, sizeof rep);
    while (n < 0 && errno == EINTR);
    End end;
    if (n == (ssize_t)sizeof rep && rep.kind == kEnded) {
        end.known = rep.a == CLD_EXITED || rep.a == CLD_KILLED || rep.a == CLD_DUMPED;
        end.exited = rep.a == CLD_EXITED;
        end.code = end.exited ? rep.b : 0;
        end.signal = end.exited ? 0 : rep.b;
    }
    std::lock_guard<std::mutex> lock(s_mutex);
    k.ended = true;
    k.end = end;
    return true;
}

void join_keeper(pid_t keeper)
{
    siginfo_t info;
    for (;;) {
        std::memset(&info, 0, sizeof info);
        if (waitid(P_PID, (id_t)keeper, &info, WEXITED | __WCLONE) == 0 || errno != EINTR)
            return;
    }
}

} // namespace

int start(const Start& s, pid_t* pid)
{
    if (!pid || !s.argv || !s.argv[0] || (!s.program && s.exec_fd < 0) || s.nfds < 0 || s.nfds > 4 ||
        s.nlimits < 0 || s.nlimits > 2)
        return EINVAL;
    watch_forks();
    int report[2], release[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return errno;
    if (pipe2(release, O_CLOEXEC) != 0) {
        const int err = errno;
        close(report[0]);
        close(report[1]);
        return err;
    }
    const Job job{s, getpid(), report[1], release[0]};
    // What stdio holds is written now: a copy of a buffer the keeper ends
    // with must not be written twice (a tool that runs code at every exit,
    // such as valgrind, would).
    std::fflush(stdout);
    std::fflush(stderr);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    // A copy of this process (no CLONE_VM) with exit signal 0: a "clone"
    // child, invisible to waitpid without __WCLONE, never reaped for an
    // ignored SIGCHLD.
    const long keeper = syscall(SYS_clone, 0UL, nullptr, nullptr, nullptr, 0UL);
    if (keeper == 0)
        keeper_run(job);
    const int clone_err = keeper < 0 ? errno : 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(report[1]);
    close(release[0]);
    if (keeper < 0) {
        close(report[0]);
        close(release[1]);
        return clone_err;
    }
    Report rep;
    ssize_t n;
    do
        n = read(report[0], &rep, sizeof rep);
    while (n < 0 && errno == EINTR);
    if (n != (ssize_t)sizeof rep || rep.kind != kStarted) {
        const int err = n == (ssize_t)sizeof rep && rep.kind == kFailed && rep.a != 0 ? rep.a : EIO;
        close(release[1]);
        close(report[0]);
        join_keeper((pid_t)keeper);
        return err;
    }
    auto k = std::make_shared<Kept>();
    k->pid = rep.a;
    k->keeper = (pid_t)keeper;
    k->report_r = report[0];
    k->release_w = release[1];
    // Only a program that leads a group of its own is ended by its group.
    k->tied = s.tied && s.group != Group::Ours;
    if (k->tied)
        tied_register(k->pid);
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        kept_table()[k->pid] = k;
    }
    *pid = k->pid;
    return 0;
}

int wait_end(pid_t pid, int64_t ms)
{
    const std::shared_ptr<Kept> k = find(pid);
    if (!k)
        return -1;
    return read_end(*k, ms) ? 0 : 1;
}

bool ended(pid_t pid, End* end)
{
    const std::shared_ptr<Kept> k = find(pid);
    if (!k || !read_end(*k, 0))
        return false;
    if (end) {
        std::lock_guard<std::mutex> lock(s_mutex);
        *end = k->end;
    }
    return true;
}

int end_fd(pid_t pid)
{
    const std::shared_ptr<Kept> k = find(pid);
    return k ? k->report_r : -1;
}

int reap(pid_t pid, End* end)
{
    const std::shared_ptr<Kept> k = find(pid);
    if (!k)
        return -1;
    read_end(*k, -1);
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        kept_table().erase(pid);
        if (end)
            *end = k->end;
    }
    // Out of the crash path's table before the keeper reaps it: the id may
    // be another process's from then on.
    if (k->tied)
        tied_forget(pid);
    close(k->release_w);
    join_keeper(k->keeper);
    close(k->report_r);
    return 0;
}

void kill_tied_groups()
{
    for (std::atomic<int64_t>& slot : s_tied) {
        const int64_t leader = slot.load();
        if (leader > 0)
            kill(-(pid_t)leader, SIGKILL);
    }
}

} // namespace child_keeper
