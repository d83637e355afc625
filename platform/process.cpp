#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/child_keeper.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/threads.h"

extern char** environ;

namespace {

/* Nonzero while this thread runs code that forks children of its own
 * which must end with us (platform_process_tie_forks): our id then. */
__thread pid_t t_tie_forks_parent = 0;

// Signals a program forked by code not ours begins with at their defaults,
// as ours do (else SDL's box would shrug off a SIGTERM).
void default_signals(sigset_t* set)
{
    sigemptyset(set);
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGTSTP,
                          SIGTTIN, SIGTTOU, SIGXFSZ})
        sigaddset(set, sig);
}

/* In every forked child: one forked by code not ours while its thread
 * asked for it is tied to us as ours are, and begins as they do, with no
 * signal blocked or ignored. Async-signal-safe calls only. */
void process_after_fork_child(void)
{
    const pid_t parent = t_tie_forks_parent;
    t_tie_forks_parent = 0;
    if (parent == 0)
        return;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127);
    sigset_t dfl;
    default_signals(&dfl);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&dfl, sig))
            sigaction(sig, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void process_watch_forks(void)
{
    static std::once_flag s_once;
    std::call_once(s_once, [] { platform_on_fork_child(process_after_fork_child); });
}

/* The file this program was started from, opened once: a start of "this
 * very program" runs it, even when the name has since been given to
 * another file or removed. */
struct SelfFile {
    int fd = -1;
    std::string path;
};

// The device and inode of the file mapped at addr, and its name as the
// kernel gives it, from our own map. False when no file is mapped there.
bool mapped_file(uintptr_t addr, dev_t* dev, ino_t* ino, std::string* name, std::string* range)
{
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string maps;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        maps.append(buf, size_t(n));
    }
    close(fd);
    size_t at = 0;
    while (at < maps.size()) {
        size_t end = maps.find('\n', at);
        if (end == std::string::npos)
            end = maps.size();
        const std::string line = maps.substr(at, end - at);
        at = end + 1;
        unsigned long long lo = 0, hi = 0, off = 0, inode = 0;
        unsigned major = 0, minor = 0;
        char perms[8] = {0};
        int consumed = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %x:%x %llu %n", &lo, &hi, perms, &off, &major, &minor,
                        &inode, &consumed) < 7)
            continue;
        if (addr < lo || addr >= hi || inode == 0)
            continue;
        *dev = makedev(major, minor);
        *ino = (ino_t)inode;
        *name = consumed > 0 && size_t(consumed) <= line.size() ? line.substr(size_t(consumed)) : std::string();
        *range = line.substr(0, line.find(' '));
        return true;
    }
    return false;
}

bool same_file(int fd, dev_t dev, ino_t ino)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

// The file that holds this code. /proc/self/exe names the program the
// kernel started, which is not ours when a loader or a tool started us
// (ld.so given the program as an argument; valgrind, which answers an open
// of /proc/self/exe with the program it runs, but whose own binary is what
// the kernel started): the file is taken from our own map of memory, and
// checked to be the one mapped there.
SelfFile find_self_file()
{
    SelfFile self;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name, range;
    const bool mapped = mapped_file((uintptr_t)&find_self_file, &dev, &ino, &name, &range);
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (!mapped || same_file(fd, dev, ino)) {
        if (platform_read_link("/proc/self/exe", self.path) != 0 || self.path.empty())
            self.path = "/proc/self/exe";
        self.fd = fd;
        return self;
    }
    if (fd >= 0)
        close(fd);
    const std::string deleted = " (deleted)";
    std::string path = name;
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!same_file(fd, dev, ino)) {
        if (fd >= 0)
            close(fd);
        // The mapping itself, where the system lets us open it.
        fd = open(("/proc/self/map_files/" + range).c_str(), O_RDONLY | O_CLOEXEC);
        if (!same_file(fd, dev, ino)) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }
    self.fd = fd;
    self.path = fd >= 0 ? path : std::string("/proc/self/exe");
    return self;
}

const SelfFile& self_file()
{
    static const SelfFile s_self = find_self_file();
    return s_self;
}

/* A start of argv[0] with the rest of what each road gives. */
child_keeper::Start start_of(const char* const* argv, char* const* envp)
{
    child_keeper::Start s;
    s.program = argv[0];
    s.argv = argv;
    s.envp = envp ? envp : environ;
    // This very program: its own file, whatever its name leads to now.
    const SelfFile& self = self_file();
    if (self.fd >= 0 && std::strcmp(argv[0], self.path.c_str()) == 0)
        s.exec_fd = self.fd;
    return s;
}

void place(child_keeper::Start& s, int fd, int target)
{
    if (fd >= 0 && s.nfds < 4)
        s.fds[s.nfds++] = child_keeper::FdPlace{fd, target};
}

int start_with(const child_keeper::Start& s, int64_t* pid)
{
    pid_t child = 0;
    const int rc = child_keeper::start(s, &child);
    if (rc == 0)
        *pid = child;
    return rc;
}

} // namespace

void platform_process_end_children(void) { child_keeper::kill_tied_groups(); }

void platform_process_tie_forks(int32_t on)
{
    process_watch_forks();
    t_tie_forks_parent = on ? getpid() : 0;
}

int32_t platform_process_start(const char* const* argv, int32_t stdout_fd, int64_t* pid)
{
    if (!argv || !argv[0] || !pid)
        return EINVAL;
    child_keeper::Start s = start_of(argv, nullptr);
    place(s, stdout_fd, 1);
    return start_with(s, pid);
}

int32_t platform_process_spawn(const PlatformSpawn* sp, int64_t* pid)
{
    if (!sp || !sp->argv || !sp->argv[0] || !pid)
        return EINVAL;
    child_keeper::Start s = start_of(sp->argv, const_cast<char* const*>(sp->envp));
    s.cwd = sp->cwd;
    place(s, sp->stdout_fd, 1);
    place(s, sp->stderr_fd, 2);
    if (sp->new_session) {
        s.group = child_keeper::Group::Session;
        s.tied = false;
    } else if (sp->outlives) {
        s.group = sp->new_group ? child_keeper::Group::Own : child_keeper::Group::Ours;
        s.tied = false;
    }
    return start_with(s, pid);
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

    // The program is found here: between the start and the exec only
    // system calls are made.
    std::string program = argv[0];
    if (!std::strchr(argv[0], '/')) {
        if (platform_find_program(argv[0], program) != 0)
            return ENOENT;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    child_keeper::Start s = start_of(argv, envp.data());
    s.program = program.c_str();
    s.cwd = cwd;
    s.lower_priority = true;
    place(s, fds[1], 1);
    place(s, fds[1], 2);
    const int rc = start_with(s, pid);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return rc;
    }
    *read_fd = fds[0];
    return 0;
}

int32_t platform_process_wait_ms(int64_t pid, int32_t ms, int32_t* exit_code)
{
    const int32_t r = platform_process_wait_exit_ms(pid, ms);
    if (r != 0)
        return r;
    child_keeper::End end;
    if (child_keeper::reap((pid_t)pid, &end) != 0)
        return -1;
    if (exit_code)
        *exit_code = end.known && end.exited ? end.code : 1;
    return 0;
}

int32_t platform_process_wait_exit_ms(int64_t pid, int32_t ms)
{
    return child_keeper::wait_end((pid_t)pid, ms < 0 ? 0 : ms);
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
    PlatformChildEnd end;
    if (platform_process_watch_end(w, &end, stopped) != 0 || !end.known)
        return -1;
    if (exit_code)
        *exit_code = end.exited ? end.code : -1;
    return 0;
}

int32_t platform_process_watch_end(const PlatformChildWatch* w, PlatformChildEnd* child_end, int32_t* stopped)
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
    child_keeper::End end;
    if (child_keeper::reap((pid_t)pid, &end) != 0)
        return -1;
    if (child_end) {
        child_end->known = end.known ? 1 : 0;
        child_end->exited = end.exited ? 1 : 0;
        child_end->code = end.code;
        child_end->signal = end.signal;
    }
    if (stopped)
        *stopped = stop ? 1 : 0;
    return 0;
}

int32_t platform_process_wait_end(int64_t pid, PlatformChildEnd* end)
{
    child_keeper::End e;
    if (child_keeper::reap((pid_t)pid, &e) != 0)
        return -1;
    if (end) {
        end->known = e.known ? 1 : 0;
        end->exited = e.exited ? 1 : 0;
        end->code = e.code;
        end->signal = e.signal;
    }
    return 0;
}

int32_t platform_process_wait(int64_t pid, int32_t* exit_code)
{
    PlatformChildEnd end;
    if (platform_process_wait_end(pid, &end) != 0 || !end.known || !end.exited)
        return -1;
    if (exit_code)
        *exit_code = end.code;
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
    child_keeper::Start start = start_of(run->argv, nullptr);
    place(start, fds[1], 1);
    pid_t child = 0;
    const int exec_err = child_keeper::start(start, &child);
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
    child_keeper::wait_end(child, -1);
    kill(-child, SIGKILL);
    child_keeper::End end;
    child_keeper::reap(child, &end);
    // A status that cannot be read is a failure, never a success.
    result->exit_code = !end.known ? 1 : end.exited ? end.code : -1;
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

const char* platform_self_exe(void) { return self_file().path.c_str(); }

int32_t platform_program_in_memory(const char* name, const void* bytes, uint64_t size)
{
    if (!name || !bytes || size == 0)
        return -EINVAL;
    const int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -errno;
    int err = 0;
    if (platform_fd_write_all(fd, bytes, size) != 0)
        err = errno ? errno : EIO;
    else if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        err = errno;
    if (err != 0) {
        close(fd);
        return -err;
    }
    // Its start runs it through a descriptor of its own; none of the
    // standard three, which a start places anew.
    if (fd > 2)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    err = errno;
    close(fd);
    return moved >= 0 ? moved : -err;
}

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
    // Its reply comes on a descriptor of its own: what it or a library
    // loaded into it prints on its standard output goes nowhere.
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int out[2] = {-1, -1};
    if (quiet < 0 || pipe2(out, O_CLOEXEC) != 0) {
        const int err = errno;
        close(in);
        if (quiet >= 0)
            close(quiet);
        return err;
    }
    child_keeper::Start s = start_of(run->argv, nullptr);
    if (run->exec_fd > 0)
        s.exec_fd = run->exec_fd;
    place(s, in, 0);
    place(s, quiet, 1);
    place(s, quiet, 2);
    place(s, out[1], PLATFORM_HELPER_REPLY_FD);
    if (run->cpu_ms) {
        // A last guard of the kernel's own, a little past the bound we keep:
        // it holds even if this thread stalls.
        const uint64_t jobs = run->jobs > 1 ? run->jobs : 1;
        const rlim_t secs = (rlim_t)(run->cpu_ms * jobs / 1000 + 2);
        s.limits[s.nlimits++] = child_keeper::Limit{RLIMIT_CPU, {secs, secs + 1}};
    }
    pid_t child = 0;
    const int rc = child_keeper::start(s, &child);
    close(in);
    close(quiet);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return rc;
    }
    clockid_t cpu_clock;
    const bool have_clock = clock_getcpuclockid(child, &cpu_clock) == 0;
    const auto cpu_used = [&]() -> uint64_t {
        struct timespec t;
        if (!have_clock || clock_gettime(cpu_clock, &t) != 0)
            return 0;
        return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
    };
    // Each job's bounds count from the end of the one before.
    uint64_t deadline_ns = start_ns + (uint64_t)run->deadline_ms * 1000000u;
    const uint64_t cpu_bound_ns = (uint64_t)run->cpu_ms * 1000000u;
    uint64_t job_cpu_base = 0;
    uint32_t jobs_done = 0;
    // Both bounds are looked at at least this often.
    constexpr int64_t kSliceMs = 20;
    const auto past_a_bound = [&]() {
        const uint64_t cpu = cpu_used();
        if (cpu > result->cpu_ns)
            result->cpu_ns = cpu;
        if (cpu >= job_cpu_base)
            result->job_cpu_ns = cpu - job_cpu_base;
        if (run->cpu_ms && cpu > job_cpu_base + cpu_bound_ns) {
            result->cpu_exceeded = 1;
            return true;
        }
        if (platform_monotonic_ns() >= deadline_ns) {
            result->timed_out = 1;
            return true;
        }
        return false;
    };
    size_t cap = 0;
    bool ended_output = false;
    for (;;) {
        if (past_a_bound())
            break;
        const uint64_t now = platform_monotonic_ns();
        const int64_t left_ms = (int64_t)((deadline_ns - now + 999999u) / 1000000u);
        const int32_t ready = platform_fd_wait_readable(out[0], left_ms < kSliceMs ? left_ms : kSliceMs);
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
        if (run->jobs_done) {
            const uint32_t done = run->jobs_done(run->user, result->output, result->output_size);
            if (done > jobs_done) {
                jobs_done = done;
                job_cpu_base = cpu_used();
                result->job_cpu_ns = 0;
                deadline_ns = platform_monotonic_ns() + (uint64_t)run->deadline_ms * 1000000u;
            }
        }
    }
    close(out[0]);
    // Its reply ends as it exits; one that closed it and still runs is held
    // to the same bounds.
    if (ended_output) {
        while (child_keeper::wait_end(child, kSliceMs) == 1) {
            if (past_a_bound())
                break;
        }
    }
    if (result->timed_out || result->cpu_exceeded || result->overflowed)
        kill(-child, SIGKILL);
    child_keeper::wait_end(child, -1);
    // Whatever it left in its group goes with it, before the id is free.
    kill(-child, SIGKILL);
    child_keeper::End end;
    child_keeper::reap(child, &end);
    result->elapsed_ns = platform_monotonic_ns() - start_ns;
    if (!result->timed_out && !result->overflowed && !result->cpu_exceeded && end.known) {
        // The kernel's guard sits past our bound; a SIGXCPU before the
        // bound was reached was sent by someone else.
        if (end.signal == SIGXCPU && run->cpu_ms && result->job_cpu_ns >= cpu_bound_ns) {
            result->cpu_exceeded = 1;
        } else if (end.exited) {
            result->exited = 1;
            result->exit_code = end.code;
        } else {
            result->signal = end.signal;
        }
    }
    if (result->output_size == 0) {
        std::free(result->output);
        result->output = nullptr;
    }
    return 0;
}

int32_t platform_helper_begin(void)
{
    // (It dies with the thread that started it: its start saw to that
    // before its first instruction.)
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
/* The machine's hard data limit, where it is below what the job may use. */
uint64_t s_machine_data_limit = 0;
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
    // Never above the machine's own hard limit, which no process may raise:
    // below it, the machine's limit is the one that holds, and a job that
    // runs into it ran into the machine's, not its allowance.
    struct rlimit data = {held + limits->memory_bytes, held + limits->memory_bytes};
    struct rlimit machine;
    if (getrlimit(RLIMIT_DATA, &machine) == 0 && machine.rlim_max != RLIM_INFINITY && machine.rlim_max < data.rlim_max) {
        data.rlim_cur = data.rlim_max = machine.rlim_max;
        s_machine_data_limit = (uint64_t)machine.rlim_max;
    }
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

uint64_t platform_helper_machine_data_limit(void) { return s_machine_data_limit; }

uint64_t platform_process_data_limit(void)
{
    struct rlimit data;
    if (getrlimit(RLIMIT_DATA, &data) != 0 || data.rlim_max == RLIM_INFINITY)
        return 0;
    return (uint64_t)data.rlim_max;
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
