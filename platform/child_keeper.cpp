#include "platform/child_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/threads.h"

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KV_HAVE_VALGRIND_H 1
#endif
#endif

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace child_keeper {

namespace {

// ---------------------------------------------------------------------------
// The keeper's and the program's side (up to its exec). Both run on a stack
// of their own in our memory, with the starting thread's thread pointer: they
// may make system calls and nothing else. No C library call (a wrapper in
// front of one may wait for a lock another of our threads holds, or take
// one it never gives back), no errno, no thread-local, no stack guard, no
// sanitizer check, and no copy or fill the compiler would hand to memcpy or
// memset.

#if defined(__clang__)
#define KV_CHILD_CODE                                                                                                 \
    __attribute__((no_sanitize("address", "undefined", "coverage"), no_stack_protector, noinline))
#else
#define KV_CHILD_CODE __attribute__((no_sanitize("address", "undefined"), no_stack_protector, noinline))
#endif
#define KV_CHILD_INLINE __attribute__((always_inline, no_sanitize("address", "undefined"))) inline
// In a loop that moves bytes: the compiler may not make it a library call.
#define KV_NOT_A_LIBRARY_LOOP() __asm__ volatile("" ::: "memory")

#if defined(__x86_64__)
KV_CHILD_INLINE long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    long ret;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                     : "rcx", "r11", "memory");
    return ret;
}

/* clone(flags) onto stack_top, the child running fn(arg) and exiting with
 * what it returns. The parent gets the child's id or -errno. */
extern "C" long kv_child_clone(unsigned long flags, void* stack_top, int* parent_tid, int (*fn)(void*), void* arg);
__asm__(".text\n"
        ".p2align 4\n"
        ".type kv_child_clone,@function\n"
        "kv_child_clone:\n"
        "  and $-16, %rsi\n"
        "  sub $16, %rsi\n"
        "  mov %r8, (%rsi)\n"   // arg
        "  mov %rcx, 8(%rsi)\n" // fn
        "  xor %r10d, %r10d\n"  // child_tid
        "  xor %r8d, %r8d\n"    // tls
        "  mov $56, %eax\n"     // clone(flags, stack, parent_tid, child_tid, tls)
        "  syscall\n"
        "  test %rax, %rax\n"
        "  jnz 1f\n"
        "  xor %ebp, %ebp\n"
        "  pop %rdi\n"
        "  pop %rax\n"
        "  call *%rax\n"
        "  mov %eax, %edi\n"
        "  mov $231, %eax\n" // exit_group
        "  syscall\n"
        "  hlt\n"
        "1:\n"
        "  ret\n"
        ".size kv_child_clone, .-kv_child_clone\n");
#elif defined(__aarch64__)
KV_CHILD_INLINE long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    register long x8 __asm__("x8") = n;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
}

extern "C" long kv_child_clone(unsigned long flags, void* stack_top, int* parent_tid, int (*fn)(void*), void* arg);
__asm__(".text\n"
        ".p2align 4\n"
        ".type kv_child_clone,%function\n"
        "kv_child_clone:\n"
        "  and x1, x1, #-16\n"
        "  stp x3, x4, [x1, #-16]!\n" // fn, arg
        "  mov x3, #0\n"               // tls
        "  mov x4, #0\n"               // child_tid
        "  mov x8, #220\n"             // clone(flags, stack, parent_tid, tls, child_tid)
        "  svc #0\n"
        "  cbnz x0, 1f\n"
        "  mov x29, #0\n"
        "  mov x30, #0\n"
        "  ldp x1, x0, [sp], #16\n"
        "  blr x1\n"
        "  mov x8, #94\n" // exit_group
        "  svc #0\n"
        "  brk #0\n"
        "1:\n"
        "  ret\n"
        ".size kv_child_clone, .-kv_child_clone\n");
#else
#error "no child start for this CPU"
#endif

// Signals a program begins with at their defaults, whatever we do with
// them: a program started from a shell finds them so. Exec keeps an ignored
// signal ignored; SIGCHLD among them above all (an ignored SIGCHLD would
// have the program's own children reaped behind its back).
KV_CHILD_INLINE bool starts_at_default(int sig)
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

/* The kernel's own sigaction. */
struct KernelSigaction {
    unsigned long handler;
    unsigned long flags;
    unsigned long restorer;
    unsigned long mask;
};
constexpr int kKernelSignals = 64;

// The keeper's stack: its own frames and, inside them, the program's (a
// few frames and a directory buffer).
constexpr size_t kProgramStack = 16u << 10;
constexpr size_t kKeeperStack = 64u << 10;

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

/* The step of the program's start that failed, to word its errno. */
enum Step : int {
    kStepNone,
    kStepGroup,
    kStepTie,
    kStepDescriptors,
    kStepInput,
    kStepFolder,
    kStepExec,
};

/* What the keeper and the program read, in our memory (on the starting
 * thread's stack, which waits for the keeper's first report). The program
 * writes its failure here, read by the keeper once the program's clone has
 * returned. */
struct Job {
    const Start* s;
    pid_t parent;
    pid_t keeper;
    int report_w;
    int release_r;
    int top;  // the highest descriptor the program gets (2 at least)
    int err;  // the errno of the program's step that failed, else 0
    int step;
    /* Where the keeper is a copy, its vfork is one too (valgrind makes a
     * copy of a vfork): the program's failure then also goes down this
     * pipe, which closes at its exec. -1 otherwise. */
    int err_w;
};

/* The errno a caller shows for the step that failed. A descriptor that
 * cannot be placed for the limit is the limit's doing, whatever fcntl
 * answered ("Too many open files", not "Invalid argument"). */
KV_CHILD_INLINE int start_errno(int step, int err)
{
    if (step == kStepDescriptors && err == EINVAL)
        return EMFILE;
    return err ? err : EIO;
}

[[noreturn]] KV_CHILD_INLINE void program_fail(Job& j, int step, long err)
{
    j.err = (int)err;
    j.step = step;
    if (j.err_w >= 0) {
        const int word[2] = {(int)err, step};
        (void)sys(SYS_write, j.err_w, (long)word, sizeof word);
    }
    sys(SYS_exit_group, 127);
    __builtin_unreachable();
}

KV_CHILD_INLINE void set_cloexec(int fd) { (void)sys(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC); }

KV_CHILD_INLINE bool listed(int fd, const int* keep, int n)
{
    for (int i = 0; i < n; ++i) {
        KV_NOT_A_LIBRARY_LOOP();
        if (keep[i] == fd)
            return true;
    }
    return false;
}

/* Every descriptor from `from` up that is not in keep (n of them) closed,
 * or marked close-on-exec: where close_range is refused (kernels before
 * 5.9, a filter that refuses calls it does not know), the ones open as
 * /proc lists them, else every number below the limit. */
KV_CHILD_CODE void each_fd_from(int from, const int* keep, int n, bool cloexec)
{
    const long dir = sys(SYS_openat, AT_FDCWD, (long)"/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        alignas(8) char buf[2048];
        long got;
        while ((got = sys(SYS_getdents64, dir, (long)buf, sizeof buf)) > 0) {
            for (long at = 0; at < got;) {
                KV_NOT_A_LIBRARY_LOOP();
                // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
                const unsigned reclen = (unsigned char)buf[at + 16] | (unsigned)(unsigned char)buf[at + 17] << 8;
                const char* name = buf + at + 19;
                long fd = 0;
                bool number = name[0] != 0;
                for (const char* c = name; *c; ++c) {
                    KV_NOT_A_LIBRARY_LOOP();
                    if (*c < '0' || *c > '9') {
                        number = false;
                        break;
                    }
                    fd = fd * 10 + (*c - '0');
                }
                if (number && fd >= from && fd != dir && !listed((int)fd, keep, n)) {
                    if (cloexec)
                        set_cloexec((int)fd);
                    else
                        (void)sys(SYS_close, fd);
                }
                if (reclen == 0)
                    break;
                at += reclen;
            }
        }
        sys(SYS_close, dir);
        if (got == 0)
            return;
    }
    struct {
        unsigned long long cur, max;
    } files;
    const long top = sys(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, (long)&files) == 0 && files.cur < (1ull << 30)
                         ? (long)files.cur
                         : (1l << 20);
    for (long fd = from; fd < top; ++fd) {
        KV_NOT_A_LIBRARY_LOOP();
        if (listed((int)fd, keep, n))
            continue;
        if (cloexec)
            set_cloexec((int)fd);
        else
            (void)sys(SYS_close, fd);
    }
}

// The program's side, between its clone and its exec: it becomes the
// program or exits with 127, its failure written into the job. It runs on
// the keeper's stack, in our memory, while the keeper is held.
KV_CHILD_CODE int program_main(void* arg)
{
    Job& j = *static_cast<Job*>(arg);
    const Start& s = *j.s;
    // No handler of ours may run here, and the program starts as from a
    // shell. Every signal is blocked until the exec.
    for (int sig = 1; sig <= kKernelSignals; ++sig) {
        KV_NOT_A_LIBRARY_LOOP();
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        KernelSigaction old;
        if (sys(SYS_rt_sigaction, sig, 0, (long)&old, 8) != 0)
            continue;
        if (old.handler > (unsigned long)SIG_IGN || starts_at_default(sig)) {
            KernelSigaction dfl;
            dfl.handler = (unsigned long)SIG_DFL;
            dfl.flags = 0;
            dfl.restorer = 0;
            dfl.mask = 0;
            (void)sys(SYS_rt_sigaction, sig, (long)&dfl, 0, 8);
        }
    }
    long r = 0;
    if (s.group == Group::Own)
        r = sys(SYS_setpgid, 0, 0);
    else if (s.group == Group::Session)
        r = sys(SYS_setsid);
    if (r < 0)
        program_fail(j, kStepGroup, -r);
    if (s.tied) {
        r = sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
        if (r < 0)
            program_fail(j, kStepTie, -r);
        if (sys(SYS_getppid) != j.keeper)
            sys(SYS_exit_group, 127);
    }
    if (s.lower_priority) {
        // In force before the program's first instruction (and so for all
        // it starts). The kernel answers 20 minus the niceness.
        r = sys(SYS_getpriority, PRIO_PROCESS, 0);
        if (r > 0) {
            const long nice = 20 - r;
            (void)sys(SYS_setpriority, PRIO_PROCESS, 0, nice + 10 > 19 ? 19 : nice + 10);
        }
    }
    // Each descriptor to its place. One whose number is among the targets
    // is first moved above them all (a dup3 onto it would end it, and one
    // already at its target would keep its close-on-exec): the program needs
    // no descriptor number past the ones it gets and those we hold.
    int src[4];
    for (int i = 0; i < s.nfds; ++i) {
        KV_NOT_A_LIBRARY_LOOP();
        src[i] = s.fds[i].fd;
        if (src[i] <= j.top) {
            r = sys(SYS_fcntl, src[i], F_DUPFD_CLOEXEC, j.top + 1);
            if (r < 0)
                program_fail(j, kStepDescriptors, -r);
            src[i] = (int)r;
        }
    }
    // The program's own file too.
    int exec_fd = s.exec_fd;
    if (exec_fd >= 0 && exec_fd <= j.top) {
        r = sys(SYS_fcntl, exec_fd, F_DUPFD_CLOEXEC, j.top + 1);
        if (r < 0)
            program_fail(j, kStepDescriptors, -r);
        exec_fd = (int)r;
    }
    bool has_input = false;
    for (int i = 0; i < s.nfds; ++i) {
        KV_NOT_A_LIBRARY_LOOP();
        r = sys(SYS_dup3, src[i], s.fds[i].target, 0);
        if (r < 0)
            program_fail(j, kStepDescriptors, -r);
        has_input = has_input || s.fds[i].target == 0;
    }
    if (!has_input) {
        // Opened onto 0 itself, the lowest free number once it is closed:
        // no other descriptor is needed, however few the limit allows.
        (void)sys(SYS_close, 0);
        r = sys(SYS_openat, AT_FDCWD, (long)"/dev/null", O_RDONLY);
        if (r < 0)
            program_fail(j, kStepInput, -r);
        if (r != 0) {
            const long placed = sys(SYS_dup3, r, 0, 0);
            (void)sys(SYS_close, r);
            if (placed < 0)
                program_fail(j, kStepInput, -placed);
        }
    }
    // Nothing else of ours reaches the program. The moved descriptors and
    // the program's own file close at the exec, once it no longer needs
    // them.
    for (int fd = 3; fd <= j.top; ++fd) {
        KV_NOT_A_LIBRARY_LOOP();
        bool target = false;
        for (int i = 0; i < s.nfds; ++i)
            target = target || s.fds[i].target == fd;
        if (!target)
            set_cloexec(fd);
    }
    if (sys(SYS_close_range, j.top + 1, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
        each_fd_from(j.top + 1, nullptr, 0, true);
    for (int i = 0; i < s.nlimits; ++i) {
        KV_NOT_A_LIBRARY_LOOP();
        struct {
            unsigned long long cur, max;
        } value;
        value.cur = s.limits[i].value.rlim_cur;
        value.max = s.limits[i].value.rlim_max;
        (void)sys(SYS_prlimit64, 0, s.limits[i].resource, (long)&value, 0);
    }
    if (s.cwd && s.cwd[0]) {
        r = sys(SYS_chdir, (long)s.cwd);
        if (r < 0)
            program_fail(j, kStepFolder, -r);
    }
    unsigned long mask = 0;
    (void)sys(SYS_rt_sigprocmask, SIG_SETMASK, (long)&mask, 0, 8);
    if (exec_fd >= 0) {
        r = sys(SYS_execveat, exec_fd, (long)"", (long)s.argv, (long)s.envp, AT_EMPTY_PATH);
        if (r == -ENOSYS) {
            // "/proc/self/fd/" and the number.
            char path[32];
            const char* prefix = "/proc/self/fd/";
            int at = 0;
            for (; prefix[at]; ++at) {
                KV_NOT_A_LIBRARY_LOOP();
                path[at] = prefix[at];
            }
            char digits[12];
            int n = 0;
            for (unsigned v = (unsigned)exec_fd; n == 0 || v; v /= 10) {
                KV_NOT_A_LIBRARY_LOOP();
                digits[n++] = char('0' + v % 10);
            }
            while (n) {
                KV_NOT_A_LIBRARY_LOOP();
                path[at++] = digits[--n];
            }
            path[at] = 0;
            r = sys(SYS_execve, (long)path, (long)s.argv, (long)s.envp);
        }
    } else {
        r = sys(SYS_execve, (long)s.program, (long)s.argv, (long)s.envp);
    }
    // The program is gone before its first instruction: no signal may end
    // it before it has said why.
    mask = ~0ul;
    (void)sys(SYS_rt_sigprocmask, SIG_SETMASK, (long)&mask, 0, 8);
    program_fail(j, kStepExec, r < 0 ? -r : EIO);
}

KV_CHILD_INLINE void keeper_report(int fd, int32_t kind, int32_t a, int32_t b)
{
    Report rep;
    rep.kind = kind;
    rep.a = a;
    rep.b = b;
    while (sys(SYS_write, fd, (long)&rep, sizeof rep) == -EINTR) {
    }
}

// Every descriptor from `first` up but those listed closed, so that no pipe
// of another child stays open in the keeper for as long as its program
// runs.
KV_CHILD_CODE void keeper_close_others(const int* keep, int n, unsigned first)
{
    int sorted[8];
    int m = 0;
    for (int i = 0; i < n; ++i) {
        KV_NOT_A_LIBRARY_LOOP();
        int k = m++;
        while (k > 0 && sorted[k - 1] > keep[i]) {
            KV_NOT_A_LIBRARY_LOOP();
            sorted[k] = sorted[k - 1];
            --k;
        }
        sorted[k] = keep[i];
    }
    unsigned from = first;
    for (int i = 0; i < m; ++i) {
        KV_NOT_A_LIBRARY_LOOP();
        const unsigned fd = (unsigned)sorted[i];
        if (fd > from && sys(SYS_close_range, from, fd - 1, 0) != 0) {
            each_fd_from((int)first, keep, n, false);
            return;
        }
        if (fd + 1 > from)
            from = fd + 1;
    }
    if (sys(SYS_close_range, from, ~0u, 0) != 0)
        each_fd_from((int)first, keep, n, false);
}

// The keeper: it starts the program, reports its start and its end, and
// keeps it unreaped until it is released. Every signal is blocked here
// (the starting thread blocked them before the clone), so no handler of
// ours runs on its side.
KV_CHILD_CODE int keeper_main(void* arg)
{
    Job& j = *static_cast<Job*>(arg);
    // Its own from here on: the job is the starting thread's, which returns
    // once it has the first report.
    const int report_w = j.report_w;
    const int release_r = j.release_r;
    // Our own SIGCHLD, whatever the program inherited: the program's end is
    // kept for us to read.
    KernelSigaction dfl;
    dfl.handler = (unsigned long)SIG_DFL;
    dfl.flags = 0;
    dfl.restorer = 0;
    dfl.mask = 0;
    (void)sys(SYS_rt_sigaction, SIGCHLD, (long)&dfl, 0, 8);
    long r = sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (r < 0) {
        keeper_report(report_w, kFailed, (int32_t)-r, 0);
        return 0;
    }
    if (sys(SYS_getppid) != j.parent)
        return 0;
    (void)sys(SYS_prctl, PR_SET_NAME, (long)"kv-keeper");
    j.keeper = (pid_t)sys(SYS_getpid);
    int keep[8];
    int n = 0;
    keep[n++] = report_w;
    keep[n++] = release_r;
    if (j.s->exec_fd >= 0)
        keep[n++] = j.s->exec_fd;
    for (int i = 0; i < j.s->nfds; ++i) {
        KV_NOT_A_LIBRARY_LOOP();
        keep[n++] = j.s->fds[i].fd;
    }
    // (The standard three stay until the program has them.)
    keeper_close_others(keep, n, 3);

    // The program shares our memory until its exec, which the keeper waits
    // for (as a vfork), on a stack of the keeper's own.
    int err_pipe[2] = {-1, -1};
    if (j.err_w == 0) {
        // Above every descriptor the program is given, so that no placing
        // lands on it.
        int raw[2];
        long r2 = sys(SYS_pipe2, (long)raw, O_CLOEXEC);
        if (r2 == 0) {
            err_pipe[0] = raw[0];
            err_pipe[1] = (int)sys(SYS_fcntl, raw[1], F_DUPFD_CLOEXEC, 16);
            (void)sys(SYS_close, raw[1]);
        }
        if (r2 != 0 || err_pipe[1] < 0) {
            keeper_report(report_w, kFailed, r2 != 0 ? (int32_t)-r2 : (int32_t)-err_pipe[1], 0);
            return 0;
        }
    }
    j.err_w = err_pipe[1];
    alignas(16) char program_stack[kProgramStack];
    const long program = kv_child_clone(CLONE_VM | CLONE_VFORK | SIGCHLD, program_stack + sizeof program_stack,
                                        nullptr, program_main, &j);
    if (err_pipe[1] >= 0) {
        (void)sys(SYS_close, err_pipe[1]);
        int word[2] = {0, 0};
        long got;
        while ((got = sys(SYS_read, err_pipe[0], (long)word, sizeof word)) == -EINTR) {
        }
        (void)sys(SYS_close, err_pipe[0]);
        if (got == (long)sizeof word && word[0] != 0) {
            j.err = word[0];
            j.step = word[1];
        }
    }
    if (program < 0) {
        keeper_report(report_w, kFailed, (int32_t)-program, 0);
        return 0;
    }
    if (j.err != 0) {
        const int err = start_errno(j.step, j.err);
        siginfo_t info;
        while (sys(SYS_waitid, P_PID, program, (long)&info, WEXITED, 0) == -EINTR) {
        }
        keeper_report(report_w, kFailed, err, 0);
        return 0;
    }
    // The program has its descriptors: ours of them go, so that a pipe it
    // writes ends when it and its own children are done, not when we are.
    const int mine[2] = {report_w, release_r};
    keeper_close_others(mine, 2, 0);
    keeper_report(report_w, kStarted, (int32_t)program, 0);

    // Its end is read without reaping it: its id (and its group's) stay its
    // own until we are released.
    siginfo_t info;
    for (;;) {
        info.si_code = 0;
        r = sys(SYS_waitid, P_PID, program, (long)&info, WEXITED | WNOWAIT, 0);
        if (r == 0)
            break;
        if (r != -EINTR) {
            info.si_code = 0;
            break;
        }
    }
    keeper_report(report_w, kEnded, info.si_code, info.si_status);
    char b;
    while (sys(SYS_read, release_r, (long)&b, 1) == -EINTR) {
    }
    while (sys(SYS_waitid, P_PID, program, (long)&info, WEXITED, 0) == -EINTR) {
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Our side.

/* Whether the keeper must be a copy of this process after all: valgrind
 * runs no task that shares its memory but is not a thread (it would end
 * the run), and makes a copy of a vfork. */
bool keeper_is_a_copy()
{
#if KV_HAVE_VALGRIND_H
    static const bool s_copy = RUNNING_ON_VALGRIND != 0;
    return s_copy;
#else
    return false;
#endif
}

/* One program started here and not yet reaped. */
struct Kept {
    pid_t pid = 0;
    pid_t keeper = 0;
    int report_r = -1;
    int release_w = -1;
    void* stack = nullptr; // the keeper's, freed once it is gone
    size_t stack_size = 0;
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
    std::lock_guard<std::mutex> lock(s_mutex);
    if (k.ended)
        return true;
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
    int top = 2;
    for (int i = 0; i < s.nfds; ++i) {
        if (s.fds[i].fd < 0 || s.fds[i].target < 0)
            return EBADF;
        if (s.fds[i].target > top)
            top = s.fds[i].target;
    }
    int report[2], release[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return errno;
    if (pipe2(release, O_CLOEXEC) != 0) {
        const int err = errno;
        close(report[0]);
        close(report[1]);
        return err;
    }
    // The keeper's stack, above a guard page: an overrun faults, it never
    // writes into our memory.
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t stack_size = page + kKeeperStack;
    char* stack = static_cast<char*>(
        mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0));
    if (stack == MAP_FAILED || mprotect(stack, page, PROT_NONE) != 0) {
        const int err = errno;
        if (stack != MAP_FAILED)
            munmap(stack, stack_size);
        for (const int fd : {report[0], report[1], release[0], release[1]})
            close(fd);
        return err;
    }
    Job job{};
    job.s = &s;
    job.parent = getpid();
    job.report_w = report[1];
    job.release_r = release[0];
    job.top = top;
    // 0: the keeper makes the program's error pipe (a copy cannot share
    // the failure through memory); -1: none is needed.
    job.err_w = keeper_is_a_copy() ? 0 : -1;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    // The keeper shares our memory (nothing is copied, however large the
    // game) and its exit signal is 0: a "clone" child, invisible to waitpid
    // without __WCLONE, never reaped for an ignored SIGCHLD.
    const long keeper = kv_child_clone(keeper_is_a_copy() ? 0 : CLONE_VM, stack + stack_size, nullptr, keeper_main,
                                       &job);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(report[1]);
    close(release[0]);
    if (keeper < 0) {
        munmap(stack, stack_size);
        close(report[0]);
        close(release[1]);
        return (int)-keeper;
    }
    // Its first word comes once the program has exec'd or failed, or its
    // end of the pipe closes as it dies: it makes only system calls, and
    // waits for nothing of ours.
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
        munmap(stack, stack_size);
        return err;
    }
    auto k = std::make_shared<Kept>();
    k->pid = rep.a;
    k->keeper = (pid_t)keeper;
    k->report_r = report[0];
    k->release_w = release[1];
    k->stack = stack;
    k->stack_size = stack_size;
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
    // Gone: nothing runs on its stack any more.
    munmap(k->stack, k->stack_size);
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
