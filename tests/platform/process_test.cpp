// Children started from an argument vector: arguments arrive whole, exit
// codes come back, and a program that cannot start reports its errno.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "disc_builder.h"
#include "platform/crash.h"
#include "platform/process.h"
#include "platform/sanitizer.h"
#include "case_names.h"
#include "child_wait.h"
#include "core_files.h"
#include "test_files.h"
#include "real_fault.h"

namespace {

TEST(PlatformProcess, ArgumentsExitCodesAndStartFailures)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const char* argv[] = {"/usr/bin/printf", "[%s]", "two words", "\"q\"", "$(id)", "tail\\", "", nullptr};
    int64_t pid = 0;
    ASSERT_EQ(platform_process_start(argv, fds[1], &pid), 0);
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(fds[0]);
    int32_t code = -1;
    ASSERT_EQ(platform_process_wait(pid, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "[two words][\"q\"][$(id)][tail\\][]");

    const char* failing[] = {"/bin/sh", "-c", "exit 7", nullptr};
    ASSERT_EQ(platform_process_run(failing, &code), 0);
    EXPECT_EQ(code, 7);
    const char* killed[] = {"/bin/sh", "-c", "kill -9 $$", nullptr};
    ASSERT_EQ(platform_process_run(killed, &code), 0);
    EXPECT_EQ(code, 1);
    // PATH is not searched.
    const char* bare[] = {"sh", "-c", "exit 0", nullptr};
    EXPECT_EQ(platform_process_run(bare, &code), ENOENT);
    const char* missing[] = {"/no/such/program", nullptr};
    EXPECT_EQ(platform_process_run(missing, &code), ENOENT);

    char found[256];
    ASSERT_EQ(platform_find_on_path("sh", found, sizeof found), 0);
    EXPECT_EQ(access(found, X_OK), 0);
    EXPECT_EQ(platform_find_on_path("no-such-program-here", found, sizeof found), -1);
    EXPECT_EQ(platform_find_on_path("sh", found, 3), -1);
}

// A program whose very first instruction asks for its own niceness and
// which then prints it: it sees the priority the child had at exec, before
// the parent could change it after the start returned (a dynamically linked
// program such as nice(1) reads it only after the loader has run, by which
// time a parent's late setpriority has long landed).
const char kFirstNiceness[] = R"(
#if defined(__x86_64__)
__asm__(".globl _start\n"
        "_start:\n"
        "  mov $140, %eax\n" /* getpriority(PRIO_PROCESS, 0) */
        "  xor %edi, %edi\n"
        "  xor %esi, %esi\n"
        "  syscall\n"
        "  mov %rax, %rdi\n"
        "  and $-16, %rsp\n"
        "  call report\n"
        "  hlt\n");
static long sys3(long n, long a, long b, long c)
{
    long r;
    __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return r;
}
enum { SYS_WRITE = 1, SYS_EXIT = 60 };
#elif defined(__aarch64__)
__asm__(".globl _start\n"
        "_start:\n"
        "  mov x8, #141\n" /* getpriority(PRIO_PROCESS, 0) */
        "  mov x0, #0\n"
        "  mov x1, #0\n"
        "  svc #0\n"
        "  bl report\n");
static long sys3(long n, long a, long b, long c)
{
    register long x8 __asm__("x8") = n, x0 __asm__("x0") = a, x1 __asm__("x1") = b, x2 __asm__("x2") = c;
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
    return x0;
}
enum { SYS_WRITE = 64, SYS_EXIT = 93 };
#else
#error "no start code for this CPU"
#endif

/* The system call answers 20 minus the niceness. */
__attribute__((used)) void report(long raw)
{
    long nice = 20 - raw;
    char text[8];
    int n = 0;
    if (nice < 0) {
        text[n++] = '-';
        nice = -nice;
    }
    if (nice >= 10)
        text[n++] = (char)('0' + nice / 10);
    text[n++] = (char)('0' + nice % 10);
    text[n++] = '\n';
    sys3(SYS_WRITE, 1, (long)text, n);
    sys3(SYS_EXIT, 0, 0, 0);
}
)";

// A descriptor of ours opened without close-on-exec is not the child's to
// see or hold; the background child runs at the lower priority from its
// first instruction.
TEST(PlatformProcess, ChildrenInheritOnlyTheStandardDescriptors)
{
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    const std::string probe = "test -e /proc/self/fd/" + std::to_string(leaked) + " && echo seen || echo unseen";
    const char* argv[] = {"/bin/sh", "-c", probe.c_str(), nullptr};

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int64_t pid = 0;
    ASSERT_EQ(platform_process_start(argv, fds[1], &pid), 0);
    close(fds[1]);
    EXPECT_EQ(kvtest::read_to_end(fds[0]), "unseen\n");
    int32_t code = -1;
    ASSERT_EQ(platform_process_wait(pid, &code), 0);

    int32_t out = -1;
    ASSERT_EQ(platform_process_start_piped(argv, nullptr, nullptr, &out, &pid), 0);
    EXPECT_EQ(kvtest::read_to_end(out), "unseen\n");
    ASSERT_EQ(platform_process_wait(pid, &code), 0);
    close(leaked);

    // The probe is found on PATH, as the background tools are.
    const std::string dir = kvtest::make_temp_dir("first_niceness");
    kvtest::write_text(dir + "/first_niceness.c", kFirstNiceness);
    ASSERT_EQ(kvtest::run_program({"gcc", "-nostdlib", "-static", "-no-pie", "-fno-pie", "-O2", "-fno-stack-protector",
                                   "-o", dir + "/first-niceness", dir + "/first_niceness.c"}),
              0);
    const char* old_path = std::getenv("PATH");
    const std::string path_before = old_path ? old_path : "";
    setenv("PATH", (dir + ":" + path_before).c_str(), 1);
    errno = 0;
    const int ours = getpriority(PRIO_PROCESS, 0);
    const std::string want = std::to_string(ours + 10 > 19 ? 19 : ours + 10) + "\n";
    const char* nice_argv[] = {"first-niceness", nullptr};
    // A priority set by the parent after the start races the probe's first
    // instruction and loses some of the time: many starts show it.
    int late = 0;
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(platform_process_start_piped(nice_argv, nullptr, nullptr, &out, &pid), 0);
        const std::string seen = kvtest::read_to_end(out);
        ASSERT_EQ(platform_process_wait(pid, &code), 0);
        EXPECT_EQ(code, 0);
        late += seen != want;
        if (seen != want && late == 1)
            ADD_FAILURE() << "start " << i << ": the program began at niceness " << seen << "not " << want;
    }
    EXPECT_EQ(late, 0) << "of 100 starts";
    setenv("PATH", path_before.c_str(), 1);
    kvtest::remove_tree(dir);
    const char* missing[] = {"no-such-program-here", nullptr};
    EXPECT_EQ(platform_process_start_piped(missing, nullptr, nullptr, &out, &pid), ENOENT);
    const char* missing_path[] = {"/no/such/program", nullptr};
    EXPECT_EQ(platform_process_start_piped(missing_path, nullptr, nullptr, &out, &pid), ENOENT);
}

// A program starts with no signal blocked or ignored, whatever the thread
// that starts it blocks (the runtime's workers block the stop signals, so
// that only its stop watcher takes them) or the process ignores: else a
// compiler or generator would shrug off SIGTERM and SIGINT. Every start
// road is taken from such a thread.
TEST(PlatformProcess, ChildrenStartWithNoSignalBlockedOrIgnored)
{
    // grep, not a shell: dash clears its signal mask when it starts.
    const char* argv[] = {"/bin/grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status", nullptr};
    // Signals 1 to 31 of the masks grep reports (glibc's start may
    // ignore its own internal real-time signals, 32 and 33, in the child).
    const auto standard = [](const std::string& text) {
        std::string out;
        for (const char* key : {"SigBlk:", "SigIgn:"}) {
            const size_t at = text.find(key);
            const uint64_t mask = at == std::string::npos ? ~0ull : std::strtoull(text.c_str() + at + 7, nullptr, 16);
            out += std::string(key) + " " + std::to_string(mask & 0x7FFFFFFFull) + "\n";
        }
        return out;
    };
    const std::string clean = "SigBlk: 0\nSigIgn: 0\n";
    // Both as they were, however the case ends.
    struct SignalUndo {
        explicit SignalUndo(int s) : sig(s) { sigaction(sig, nullptr, &old); }
        ~SignalUndo() { sigaction(sig, &old, nullptr); }
        int sig;
        struct sigaction old {};
    } undo_pipe(SIGPIPE), undo_usr1(SIGUSR1);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, nullptr), 0);
    ASSERT_EQ(sigaction(SIGUSR1, &ignore, nullptr), 0);
    std::vector<std::string> seen;
    std::thread worker([&] {
        sigset_t stop;
        sigemptyset(&stop);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
            sigaddset(&stop, sig);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        int32_t code = -1;
        int64_t pid = 0;
        int fds[2];
        if (pipe(fds) == 0 && platform_process_start(argv, fds[1], &pid) == 0) {
            close(fds[1]);
            seen.push_back(standard(kvtest::read_to_end(fds[0])));
            platform_process_wait(pid, &code);
        }
        if (pipe(fds) == 0) {
            PlatformSpawn s {};
            s.argv = argv;
            s.stdout_fd = fds[1];
            s.stderr_fd = -1;
            s.new_group = 1;
            const int32_t rc = platform_process_spawn(&s, &pid);
            close(fds[1]);
            if (rc == 0) {
                seen.push_back(standard(kvtest::read_to_end(fds[0])));
                platform_process_wait(pid, &code);
            } else {
                close(fds[0]);
            }
        }
        int32_t out = -1;
        if (platform_process_start_piped(argv, nullptr, nullptr, &out, &pid) == 0) {
            seen.push_back(standard(kvtest::read_to_end(out)));
            platform_process_wait(pid, &code);
        }
    });
    worker.join();
    EXPECT_EQ(seen, (std::vector<std::string>{clean, clean, clean})) << "start, spawn, start_piped";
}

// A watched child is judged by its exit: what it leaves holding its output,
// in its group or in a session of its own, keeps no one waiting. A held
// pipe would last minutes; a watch ends within a small part of that.
struct WatchCase {
    const char* name;
    std::string script;    // sh; $1 is the file a holder records its id in
    int32_t exit_code;     // as the watch reports it
    std::string output;    // all of it, what the holder wrote included
    bool holder;           // the script left a holder
    bool holder_survives;  // it escaped the group: the test ends it
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

// A holder: writes, records its id, then keeps the pipe; the script waits
// until it is in place.
std::string holder_script(const char* prefix, int exit_code)
{
    return std::string(prefix) +
           "sh -c 'echo held; echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec " + kvtest::kHold + "' \"$1\" &\n"
           "while [ ! -e \"$1\" ]; do sleep 0.01; done\n"
           "echo bye\n"
           "exit " + std::to_string(exit_code) + "\n";
}

class ChildWatch : public ::testing::TestWithParam<WatchCase> {
protected:
    void SetUp() override { dir_ = kvtest::make_temp_dir("watch"); }
    void TearDown() override { kvtest::remove_tree(dir_); }

    // Starts the script in a group of its own, its output and errors on a
    // pipe whose read end comes back.
    int64_t start(const std::string& script, int* read_fd)
    {
        holder_ = dir_ + "/holder";
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), "sh", holder_.c_str(), nullptr};
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return 0;
        const PlatformSpawn spawn{argv, nullptr, nullptr, fds[1], fds[1], 0, 1, 0};
        int64_t pid = 0;
        const int32_t rc = platform_process_spawn(&spawn, &pid);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            return 0;
        }
        *read_fd = fds[0];
        return pid;
    }

    static int32_t collect(void* user, const char* bytes, uint64_t n)
    {
        static_cast<std::string*>(user)->append(bytes, (size_t)n);
        return 1;
    }

    // The holder the case leaves went with the child's group, or, where it
    // escaped the group, still runs (and is ended here).
    void expect_holder_fate(const WatchCase& c)
    {
        if (!c.holder)
            return;
        const pid_t held = kvtest::read_pid_file(holder_);
        ASSERT_NE(held, 0);
        if (c.holder_survives) {
            EXPECT_TRUE(kvtest::process_runs(held));
            EXPECT_TRUE(kvtest::end_process(held));
        } else {
            EXPECT_TRUE(kvtest::process_ends(held)) << "went with the child's group";
        }
    }

    std::string dir_, holder_;
};

TEST_P(ChildWatch, EndsWithTheChildAndReadsWhatItWrote)
{
    const WatchCase& c = GetParam();
    int fd = -1;
    const int64_t pid = start(c.script, &fd);
    ASSERT_NE(pid, 0);
    std::string out;
    const PlatformChildWatch watch{pid, fd, collect, nullptr, &out};
    const auto t0 = std::chrono::steady_clock::now();
    int32_t code = 99, stopped = 99;
    ASSERT_EQ(platform_process_watch(&watch, &code, &stopped), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(code, c.exit_code);
    EXPECT_EQ(stopped, 0);
    EXPECT_EQ(out, c.output);
    expect_holder_fate(c);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChildWatch,
    ::testing::Values(WatchCase{"PlainExit", "echo done; exit 4", 4, "done\n", false, false},
                      WatchCase{"KilledBySignal", "echo going; kill -9 $$", -1, "going\n", false, false},
                      // More than a pipe holds, all written before the exit.
                      WatchCase{"MuchOutputThenExit", "head -c 300000 /dev/zero | tr '\\0' x; exit 3", 3,
                                std::string(300000, 'x'), false, false},
                      WatchCase{"HolderInItsGroup", holder_script("", 0), 0, "held\nbye\n", true, false},
                      WatchCase{"HolderInASessionOfItsOwn", holder_script("setsid ", 2), 2, "held\nbye\n", true,
                                true}),
    [](const ::testing::TestParamInfo<WatchCase>& i) { return std::string(i.param.name); });

// Asked to stop, the watch ends the child's whole group; a reader that has
// had enough stops reading, and the child is still judged by its exit.
TEST_F(ChildWatch, StopEndsTheGroupAndReadingCanEndEarly)
{
    int fd = -1;
    int32_t code = 0;
    int64_t pid = start(kvtest::kHold + " & echo $! > \"$1\"; echo ready; " + kvtest::kHold, &fd);
    ASSERT_NE(pid, 0);
    std::string seen;
    const PlatformChildWatch stop_when_ready{
        pid, fd, collect,
        [](void* user) -> int32_t { return static_cast<std::string*>(user)->find("ready") != std::string::npos; },
        &seen};
    int32_t stopped = 0;
    code = 0;
    ASSERT_EQ(platform_process_watch(&stop_when_ready, &code, &stopped), 0);
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(code, -1);
    const pid_t sleeper = kvtest::read_pid_file(holder_);
    ASSERT_NE(sleeper, 0);
    EXPECT_TRUE(kvtest::process_ends(sleeper));

    pid = start("echo first; sleep 0.2; exit 6", &fd);
    ASSERT_NE(pid, 0);
    int calls = 0;
    const PlatformChildWatch enough{pid, fd,
                                    [](void* user, const char*, uint64_t) -> int32_t {
                                        ++*static_cast<int*>(user);
                                        return 0;
                                    },
                                    nullptr, &calls};
    ASSERT_EQ(platform_process_watch(&enough, &code, &stopped), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(code, 6);
    EXPECT_EQ(stopped, 0);
}

// The same children run bounded, their output copied into a file: each
// ends as it does under the watch, with the same output kept.
TEST_P(ChildWatch, BoundedRunEndsTheSameWay)
{
    const WatchCase& c = GetParam();
    holder_ = dir_ + "/holder";
    const char* argv[] = {"/bin/sh", "-c", c.script.c_str(), "sh", holder_.c_str(), nullptr};
    const std::string out_path = dir_ + "/out";
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    const PlatformBoundedRun run{argv, out, 1u << 20};
    PlatformBoundedResult result;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(platform_process_run_bounded(&run, &result), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    close(out);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.overflowed, 0);
    EXPECT_EQ(result.write_error, 0);
    EXPECT_EQ(result.bytes, c.output.size());
    EXPECT_EQ(kvtest::read_file(out_path), c.output);
    expect_holder_fate(c);
}

class BoundedRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kvtest::make_temp_dir("bounded");
        out_path_ = dir_ + "/out";
        out_ = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out_, 0);
    }
    void TearDown() override
    {
        close(out_);
        kvtest::remove_tree(dir_);
    }
    std::string dir_, out_path_;
    int out_ = -1;
};

// A child that writes without end is killed once it passes the bound, and
// not a byte past the bound reaches the file.
TEST_F(BoundedRun, OutputPastTheBoundEndsTheChild)
{
    const char* argv[] = {"/usr/bin/yes", nullptr};
    const PlatformBoundedRun run{argv, out_, 100000};
    PlatformBoundedResult result;
    ASSERT_EQ(platform_process_run_bounded(&run, &result), 0);
    EXPECT_EQ(result.overflowed, 1);
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_LE(result.bytes, 100000u);
    EXPECT_EQ(kvtest::read_file(out_path_).size(), result.bytes);

    // Exactly the bound is no overflow.
    const char* exact[] = {"/bin/sh", "-c", "head -c 100000 /dev/zero", nullptr};
    const PlatformBoundedRun fits{exact, out_, 100000};
    ASSERT_EQ(platform_process_run_bounded(&fits, &result), 0);
    EXPECT_EQ(result.overflowed, 0);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.bytes, 100000u);
}

// A child that writes nothing for the stated time, from its start or from
// its last output, is ended with its group; one that keeps writing runs as
// long as it needs, well past that time.
TEST_F(BoundedRun, ASilentChildIsEnded)
{
    const std::string pid_file = dir_ + "/child.pid";
    struct Case {
        const char* name;
        std::string script;
        uint64_t bytes;
    } cases[] = {
        {"silent from its start", "echo $$ > \"$1.part\" && mv \"$1.part\" \"$1\"; exec " + kvtest::kHold, 0},
        {"silent after some output",
         "echo $$ > \"$1.part\" && mv \"$1.part\" \"$1\"; printf abc; exec " + kvtest::kHold, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* argv[] = {"/bin/sh", "-c", c.script.c_str(), "sh", pid_file.c_str(), nullptr};
        PlatformBoundedResult result;
        // The silence counts from the start, and a loaded machine may take
        // longer than that to run the shell this far: a run ended before the
        // child gave its sign (its id, its output) says nothing, and is
        // tried again with more time.
        for (uint64_t silence_ms = 200;; silence_ms *= 2) {
            unlink(pid_file.c_str());
            const PlatformBoundedRun run{argv, out_, 100, silence_ms};
            ASSERT_EQ(platform_process_run_bounded(&run, &result), 0);
            if (access(pid_file.c_str(), F_OK) == 0 && result.bytes == c.bytes)
                break;
            ASSERT_LT(silence_ms, 100000u) << "the child never got as far as its sign";
        }
        EXPECT_EQ(result.silent, 1);
        EXPECT_EQ(result.exit_code, -1);
        const pid_t child = kvtest::read_pid_file(pid_file);
        ASSERT_GT(child, 0);
        EXPECT_TRUE(kvtest::process_ends(child));
    }

    const char* steady[] = {"/bin/sh", "-c", "i=0; while [ $i -lt 40 ]; do printf x; sleep 0.05; i=$((i+1)); done",
                            nullptr};
    PlatformBoundedRun run{steady, out_, 100};
    run.silence_ms = 1000;
    PlatformBoundedResult result;
    ASSERT_EQ(platform_process_run_bounded(&run, &result), 0);
    EXPECT_EQ(result.silent, 0);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.bytes, 40u);
}

TEST_F(BoundedRun, AProgramThatCannotStartReportsItsErrno)
{
    const char* missing[] = {"/no/such/program", nullptr};
    const PlatformBoundedRun run{missing, out_, 10};
    PlatformBoundedResult result;
    EXPECT_EQ(platform_process_run_bounded(&run, &result), ENOENT);
    const std::string text = dir_ + "/text";
    kvtest::write_text(text, "#!/bin/sh\n");
    const char* not_executable[] = {text.c_str(), nullptr};
    const PlatformBoundedRun run2{not_executable, out_, 10};
    EXPECT_EQ(platform_process_run_bounded(&run2, &result), EACCES);
}

// ---- helpers: this program started again for one job -------------------

// A helper's start of this program: it ties itself to its parent as every
// helper does, then runs the program its arguments name; or runs a job
// under limits and says how it ended.
int g_deep = 0;
__attribute__((noinline)) int recurse(int n)
{
    volatile char frame[512];
    frame[0] = char(n);
    return n > 100000000 ? frame[0] : recurse(n + 1) + frame[0];
}
void deep_job(void*) { g_deep = recurse(0); }
void hungry_job(void*)
{
    try {
        std::vector<std::vector<char>> held;
        for (;;)
            held.emplace_back(1u << 20, 'x');
    } catch (const std::bad_alloc&) {
        platform_helper_exit(3);
    }
}
void quick_job(void*) {}

__attribute__((constructor)) void helper_entry(int argc, char** argv, char**)
{
    if (argc >= 3 && std::strcmp(argv[1], "--kv-test-helper") == 0) {
        if (platform_helper_begin() != 0)
            _exit(126);
        execv(argv[2], argv + 2);
        _exit(127);
    }
    // This very program started again from a start of its own: by a tool
    // or a loader, or after its file was removed or replaced ("gone",
    // "replaced" name what happens to the file first).
    if (argc >= 2 && std::strcmp(argv[1], "--kv-test-self-start") == 0) {
        const std::string self = platform_self_exe();
        if (argc == 3 && std::strcmp(argv[2], "gone") == 0 && unlink(self.c_str()) != 0)
            _exit(10);
        if (argc == 3 && std::strcmp(argv[2], "replaced") == 0) {
            const std::string other = self + ".other";
            kvtest::write_text(other, "#!/bin/sh\nexit 9\n");
            if (chmod(other.c_str(), 0755) != 0 || rename(other.c_str(), self.c_str()) != 0)
                _exit(11);
        }
        const char* helper[] = {self.c_str(), "--kv-test-limited", "quick", nullptr};
        const PlatformHelperRun run{helper, "", 0, 1u << 20, 120000, 0};
        PlatformHelperResult result;
        const int32_t rc = platform_process_run_helper(&run, &result);
        if (rc != 0) {
            std::fprintf(stderr, "the helper did not start: %s\n", std::strerror(rc));
            _exit(12);
        }
        _exit(result.exited && result.exit_code == 0 ? 0 : 13);
    }
    if (argc == 3 && std::strcmp(argv[1], "--kv-test-limited") == 0) {
        platform_helper_begin();
        const std::string job = argv[2];
        const PlatformHelperLimits limits{64u << 20, 256u << 10};
        void (*fn)(void*) = job == "deep" ? deep_job : job == "hungry" ? hungry_job : quick_job;
        platform_helper_exit(platform_helper_run_limited(&limits, fn, nullptr) == 0 ? 0 : 2);
    }
}

PlatformHelperResult run_helper(std::vector<const char*> argv, const std::string& input = "",
                                uint64_t max_output = 1u << 20, uint32_t deadline_ms = 60000)
{
    argv.push_back(nullptr);
    const PlatformHelperRun run{argv.data(), input.data(), input.size(), max_output, deadline_ms};
    PlatformHelperResult result;
    EXPECT_EQ(platform_process_run_helper(&run, &result), 0);
    return result;
}

std::string output_of(PlatformHelperResult& r)
{
    std::string out(reinterpret_cast<const char*>(r.output), size_t(r.output_size));
    std::free(r.output);
    r.output = nullptr;
    return out;
}

// A helper reads the input as a file, its output comes back whole, and how
// it ended: its status, or the signal that ended it.
TEST(HelperProcess, InputOutputAndHowItEnded)
{
    const std::string input = std::string("bytes\0and more ", 15) + std::string(300000, 'x');
    PlatformHelperResult r = run_helper({"/bin/sh", "-c", "test -f /dev/stdin && cat >&3"}, input);
    EXPECT_EQ(r.exited, 1);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(output_of(r), input);
    r = run_helper({"/bin/sh", "-c", "exit 7"});
    EXPECT_EQ(r.exited, 1);
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.output, nullptr);
    r = run_helper({"/bin/sh", "-c", "kill -SEGV $$"});
    EXPECT_EQ(r.exited, 0);
    EXPECT_EQ(r.signal, SIGSEGV);
    const char* missing[] = {"/no/such/program", nullptr};
    const PlatformHelperRun run{missing, "", 0, 10, 1000};
    PlatformHelperResult result;
    EXPECT_EQ(platform_process_run_helper(&run, &result), ENOENT);
}

// One that runs past its deadline, or writes past its bound, is killed
// with its group, and nothing it started stays.
TEST(HelperProcess, ItsDeadlineAndItsOutputBoundEndItAndItsGroup)
{
    const std::string dir = kvtest::make_temp_dir("helper");
    const std::string pid_file = dir + "/grandchild.pid";
    const std::string script = kvtest::kHold + " & echo $! > \"$1.part\" && mv \"$1.part\" \"$1\"; wait";
    // A deadline that passed before the helper started its own child says
    // nothing of the group: tried again with more time.
    PlatformHelperResult r;
    for (uint32_t deadline_ms = 300;; deadline_ms *= 2) {
        unlink(pid_file.c_str());
        r = run_helper({"/bin/sh", "-c", script.c_str(), "sh", pid_file.c_str()}, "", 10, deadline_ms);
        if (access(pid_file.c_str(), F_OK) == 0)
            break;
        ASSERT_LT(deadline_ms, 100000u) << "the helper never started its child";
    }
    EXPECT_EQ(r.timed_out, 1);
    EXPECT_EQ(r.exited, 0);
    const pid_t grandchild = kvtest::read_pid_file(pid_file);
    ASSERT_NE(grandchild, 0);
    EXPECT_TRUE(kvtest::process_ends(grandchild)) << "outlived the helper";
    kvtest::remove_tree(dir);

    r = run_helper({"/bin/sh", "-c", "exec /usr/bin/yes >&3"}, "", 100000);
    EXPECT_EQ(r.overflowed, 1);
    EXPECT_EQ(r.exited, 0);
    EXPECT_GT(output_of(r).size(), 100000u);
}

// A limited job that recurses past its stack ends the helper with the
// status that says so; one that asks for memory past its allowance sees
// the allocation fail.
TEST(HelperProcess, LimitsEndAJobThatRunsPastThem)
{
    PlatformHelperResult r = run_helper({platform_self_exe(), "--kv-test-limited", "quick"});
    EXPECT_EQ(r.exited, 1);
    EXPECT_EQ(r.exit_code, 0);
    r = run_helper({platform_self_exe(), "--kv-test-limited", "deep"});
    EXPECT_EQ(r.exited, 1);
    EXPECT_EQ(r.exit_code, PLATFORM_HELPER_EXIT_STACK);
#if !KV_ADDRESS_SANITIZER
    // (The sanitizer's allocator ends the process itself instead.)
    r = run_helper({platform_self_exe(), "--kv-test-limited", "hungry"});
    EXPECT_EQ(r.exited, 1);
    EXPECT_EQ(r.exit_code, 3);
#endif
}

// The processor time a helper uses bounds it, not the clock: a helper that
// computes without end is ended for its processor time; one that gets no
// time (it waits, as on a stalled machine) only at the clock's guard, and
// it is said which of the two ended it.
TEST(HelperProcess, ItsProcessorTimeBoundsItAndTheClockIsTheLastGuard)
{
    const char* spin[] = {"/bin/sh", "-c", "while :; do :; done", nullptr};
    const PlatformHelperRun spinning{spin, "", 0, 1u << 20, 120000, 300};
    PlatformHelperResult r;
    ASSERT_EQ(platform_process_run_helper(&spinning, &r), 0);
    EXPECT_EQ(r.cpu_exceeded, 1);
    EXPECT_EQ(r.timed_out, 0);
    EXPECT_GE(r.cpu_ns, 300u * 1000000u);

    const std::string hold = kvtest::kHold;
    const char* wait[] = {"/bin/sh", "-c", hold.c_str(), nullptr};
    const PlatformHelperRun waiting{wait, "", 0, 1u << 20, 300, 100000};
    ASSERT_EQ(platform_process_run_helper(&waiting, &r), 0);
    EXPECT_EQ(r.timed_out, 1);
    EXPECT_EQ(r.cpu_exceeded, 0);
    EXPECT_LT(r.cpu_ns, 100000u * 1000000u);
}

// Its reply comes on a descriptor of its own: what it prints on its
// standard output and error goes nowhere and cannot mix with the reply.
TEST(HelperProcess, ItsReplyHasADescriptorOfItsOwn)
{
    PlatformHelperResult r =
        run_helper({"/bin/sh", "-c", "echo on the output; echo on the error >&2; printf reply >&3; echo more"});
    EXPECT_EQ(r.exited, 1);
    EXPECT_EQ(output_of(r), "reply");
}

// This very program is found as the file it was started from, whoever
// started it: a tool that runs it (valgrind, whose own binary is what the
// kernel started), the dynamic loader given it as an argument, or a start
// after its file was removed or another file took its name.
struct SelfStart {
    const char* name;
    std::vector<std::string> before; // what starts the program (empty: itself)
    const char* file_fate;           // "": left alone, "gone", "replaced"
};

void PrintTo(const SelfStart& c, std::ostream* os) { *os << c.name; }

class SelfStarts : public ::testing::TestWithParam<SelfStart> {};

TEST_P(SelfStarts, StartTheFileTheProgramWasStartedFrom)
{
    const SelfStart& c = GetParam();
    const std::string dir = kvtest::make_temp_dir("self_start");
    // A copy of this program, whose file the start may take away.
    const std::string copy = dir + "/copy_of_the_program";
    ASSERT_EQ(kvtest::run_program({"cp", platform_self_exe(), copy}), 0);
    std::vector<std::string> argv = c.before;
    argv.push_back(copy);
    argv.push_back("--kv-test-self-start");
    if (c.file_fate[0])
        argv.push_back(c.file_fate);
    EXPECT_EQ(kvtest::run_program(argv), 0) << "the helper did not start as this program";
    kvtest::remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Starts, SelfStarts,
                         ::testing::Values(SelfStart{"ByItself", {}, ""},
                                           SelfStart{"UnderValgrind", {"valgrind", "-q"}, ""},
                                           SelfStart{"ThroughTheDynamicLoader", {"/lib64/ld-linux-x86-64.so.2"}, ""},
                                           SelfStart{"AfterItsFileWasRemoved", {}, "gone"},
                                           SelfStart{"AfterAnotherFileTookItsName", {}, "replaced"},
                                           SelfStart{"ThroughTheDynamicLoaderAfterItsFileWasReplaced",
                                                     {"/lib64/ld-linux-x86-64.so.2"},
                                                     "replaced"}),
                         kvtest::CaseName());

// Whatever this program does with SIGCHLD, the end of each of its children
// is read right: an ignore inherited from whoever started it (which makes
// the kernel reap every child at once), SA_NOCLDWAIT, or code of its own
// (a game's) that reaps every child that ends, from a handler or a thread.
struct ChildReaping {
    const char* name;
    void (*set)(struct sigaction* old);
    bool thread; // a thread reaps every child meanwhile
};

void PrintTo(const ChildReaping& c, std::ostream* os) { *os << c.name; }

void reap_all(int)
{
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

const ChildReaping kChildReapings[] = {
    {"SigchldIgnored",
     [](struct sigaction* old) {
         struct sigaction sa {};
         sa.sa_handler = SIG_IGN;
         sigaction(SIGCHLD, &sa, old);
     },
     false},
    {"NoChildWait",
     [](struct sigaction* old) {
         struct sigaction sa {};
         sa.sa_handler = SIG_DFL;
         sa.sa_flags = SA_NOCLDWAIT;
         sigaction(SIGCHLD, &sa, old);
     },
     false},
    {"AHandlerThatReapsEveryChild",
     [](struct sigaction* old) {
         struct sigaction sa {};
         sa.sa_handler = reap_all;
         sa.sa_flags = SA_RESTART;
         sigaction(SIGCHLD, &sa, old);
     },
     false},
    {"AThreadThatReapsEveryChild", [](struct sigaction* old) { sigaction(SIGCHLD, nullptr, old); }, true},
};

class ChildReapings : public ::testing::TestWithParam<ChildReaping> {};

// What a case changes in the process, undone however the case ends: the
// reaping thread stopped, SIGCHLD as it was.
struct ReapingUndo {
    struct sigaction old {};
    std::atomic<bool> stop{false};
    std::thread reaper;
    ~ReapingUndo()
    {
        stop = true;
        if (reaper.joinable())
            reaper.join();
        sigaction(SIGCHLD, &old, nullptr);
    }
};

TEST_P(ChildReapings, TheEndOfEveryChildIsReadRight)
{
    const ChildReaping& c = GetParam();
    ReapingUndo undo;
    c.set(&undo.old);
    if (c.thread)
        undo.reaper = std::thread([&stop = undo.stop] {
            while (!stop) {
                siginfo_t info {};
                waitpid(-1, nullptr, WNOHANG);
                waitid(P_ALL, 0, &info, WEXITED | WNOHANG);
                std::this_thread::yield();
            }
        });
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        const char* ok[] = {"/bin/true", nullptr};
        const char* seven[] = {"/bin/sh", "-c", "exit 7", nullptr};
        int32_t code = -1;
        ASSERT_EQ(platform_process_run(ok, &code), 0);
        EXPECT_EQ(code, 0);
        ASSERT_EQ(platform_process_run(seven, &code), 0);
        EXPECT_EQ(code, 7);
        int32_t out = -1;
        int64_t pid = 0;
        ASSERT_EQ(platform_process_start_piped(seven, nullptr, nullptr, &out, &pid), 0);
        const PlatformChildWatch watch{pid, out, nullptr, nullptr, nullptr};
        code = -1;
        ASSERT_EQ(platform_process_watch(&watch, &code, nullptr), 0);
        EXPECT_EQ(code, 7);
        PlatformHelperResult r = run_helper({"/bin/sh", "-c", "printf whole >&3; exit 5"});
        EXPECT_EQ(r.exited, 1);
        EXPECT_EQ(r.exit_code, 5);
        EXPECT_EQ(output_of(r), "whole");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ChildReapings, ::testing::ValuesIn(kChildReapings), kvtest::CaseName());

// A tool's wrappers in front of the C library's (this program's own, below,
// of every call a start could reach), each taking a lock as a
// signal-chaining library takes one in sigaction, or the address sanitizer
// one to name a thread in prctl. Another thread holds the lock. Code that
// runs between a child's start and its exec, in a process of its own (a
// copy of this one or a task that shares its memory), would wait for it for
// good: there a wrapper says so on the report pipe instead, and goes on.
pthread_mutex_t s_tool_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> s_tool_armed{false};
std::atomic<pid_t> s_tool_pid{0};
std::atomic<int> s_tool_report{-1};
long (*s_real_syscall)(long, ...) = nullptr;

template <typename F>
void resolve(F*& real, const char* name)
{
    if (!real)
        real = reinterpret_cast<F*>(dlsym(RTLD_NEXT, name));
}

void tool_enter(const char* name)
{
    if (!s_tool_armed || s_real_syscall(SYS_getpid) == s_tool_pid)
        return;
    if (pthread_mutex_trylock(&s_tool_lock) == 0) {
        pthread_mutex_unlock(&s_tool_lock);
        return;
    }
    char line[64];
    size_t n = 0;
    for (const char* c = name; *c && n < sizeof line - 1; ++c)
        line[n++] = *c;
    line[n++] = ' ';
    (void)s_real_syscall(SYS_write, (long)s_tool_report.load(), (long)line, (long)n);
}

} // namespace

#define KV_TOOL_WRAP(ret, name, params, args)                                                                        \
    namespace {                                                                                                       \
    ret(*s_real_##name) params = nullptr;                                                                             \
    const bool s_resolved_##name = (resolve(s_real_##name, #name), true);                                            \
    }                                                                                                                 \
    extern "C" ret name params                                                                                        \
    {                                                                                                                 \
        tool_enter(#name);                                                                                            \
        resolve(s_real_##name, #name);                                                                                \
        return s_real_##name args;                                                                                    \
    }

KV_TOOL_WRAP(int, sigaction, (int sig, const struct sigaction* act, struct sigaction* old), (sig, act, old))
KV_TOOL_WRAP(int, sigprocmask, (int how, const sigset_t* set, sigset_t* old), (how, set, old))
KV_TOOL_WRAP(int, pthread_sigmask, (int how, const sigset_t* set, sigset_t* old), (how, set, old))
KV_TOOL_WRAP(int, sigemptyset, (sigset_t * set), (set))
KV_TOOL_WRAP(int, sigfillset, (sigset_t * set), (set))
KV_TOOL_WRAP(ssize_t, write, (int fd, const void* buf, size_t n), (fd, buf, n))
KV_TOOL_WRAP(ssize_t, read, (int fd, void* buf, size_t n), (fd, buf, n))
KV_TOOL_WRAP(int, close, (int fd), (fd))
KV_TOOL_WRAP(int, close_range, (unsigned from, unsigned to, int flags), (from, to, flags))
KV_TOOL_WRAP(int, pipe2, (int* fds, int flags), (fds, flags))
KV_TOOL_WRAP(int, dup2, (int from, int to), (from, to))
KV_TOOL_WRAP(int, dup3, (int from, int to, int flags), (from, to, flags))
KV_TOOL_WRAP(int, waitid, (idtype_t type, id_t id, siginfo_t* info, int options), (type, id, info, options))
KV_TOOL_WRAP(pid_t, waitpid, (pid_t pid, int* status, int options), (pid, status, options))
KV_TOOL_WRAP(int, setpgid, (pid_t pid, pid_t group), (pid, group))
KV_TOOL_WRAP(pid_t, setsid, (void), ())
KV_TOOL_WRAP(pid_t, getppid, (void), ())
KV_TOOL_WRAP(pid_t, getpid, (void), ())
KV_TOOL_WRAP(int, setrlimit, (__rlimit_resource_t r, const struct rlimit* l), (r, l))
KV_TOOL_WRAP(int, getrlimit, (__rlimit_resource_t r, struct rlimit* l), (r, l))
KV_TOOL_WRAP(int, prlimit, (pid_t pid, enum __rlimit_resource r, const struct rlimit* l, struct rlimit* old),
             (pid, r, l, old))
KV_TOOL_WRAP(int, getpriority, (__priority_which_t which, id_t who), (which, who))
KV_TOOL_WRAP(int, setpriority, (__priority_which_t which, id_t who, int prio), (which, who, prio))
KV_TOOL_WRAP(int, chdir, (const char* path), (path))
KV_TOOL_WRAP(int, execve, (const char* path, char* const* argv, char* const* envp), (path, argv, envp))
KV_TOOL_WRAP(int, execveat, (int fd, const char* path, char* const* argv, char* const* envp, int flags),
             (fd, path, argv, envp, flags))
KV_TOOL_WRAP(ssize_t, getdents64, (int fd, void* buf, size_t n), (fd, buf, n))
KV_TOOL_WRAP(int, poll, (struct pollfd * fds, nfds_t n, int ms), (fds, n, ms))
KV_TOOL_WRAP(int, kill, (pid_t pid, int sig), (pid, sig))

namespace {
int (*s_real_open)(const char*, int, ...) = nullptr;
int (*s_real_openat)(int, const char*, int, ...) = nullptr;
int (*s_real_fcntl)(int, int, ...) = nullptr;
int (*s_real_prctl)(int, ...) = nullptr;
void (*s_real__exit)(int) = nullptr;
const bool s_resolved_by_hand = (resolve(s_real_syscall, "syscall"), resolve(s_real_open, "open"),
                                 resolve(s_real_openat, "openat"), resolve(s_real_fcntl, "fcntl"),
                                 resolve(s_real_prctl, "prctl"), resolve(s_real__exit, "_exit"), true);
} // namespace

extern "C" long syscall(long n, ...)
{
    va_list ap;
    va_start(ap, n);
    long a[6];
    for (long& x : a)
        x = va_arg(ap, long);
    va_end(ap);
    resolve(s_real_syscall, "syscall");
    tool_enter("syscall");
    return s_real_syscall(n, a[0], a[1], a[2], a[3], a[4], a[5]);
}

extern "C" int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    tool_enter("open");
    resolve(s_real_open, "open");
    return s_real_open(path, flags, mode);
}

extern "C" int openat(int dir, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    tool_enter("openat");
    resolve(s_real_openat, "openat");
    return s_real_openat(dir, path, flags, mode);
}

extern "C" int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    const unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    tool_enter("fcntl");
    resolve(s_real_fcntl, "fcntl");
    return s_real_fcntl(fd, cmd, arg);
}

extern "C" int prctl(int option, ...)
{
    va_list ap;
    va_start(ap, option);
    unsigned long a[4];
    for (unsigned long& x : a)
        x = va_arg(ap, unsigned long);
    va_end(ap);
    tool_enter("prctl");
    resolve(s_real_prctl, "prctl");
    return s_real_prctl(option, a[0], a[1], a[2], a[3]);
}

extern "C" void _exit(int status)
{
    tool_enter("_exit");
    resolve(s_real__exit, "_exit");
    s_real__exit(status);
    __builtin_unreachable();
}

namespace {

// Every road's start, with the tool's lock held: each ends, and nothing
// between a start and its exec went through a wrapper.
TEST(ChildStarts, NeedNoLockAnotherThreadHolds)
{
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        pthread_mutex_lock(&s_tool_lock);
        held = true;
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pthread_mutex_unlock(&s_tool_lock);
    });
    while (!held)
        std::this_thread::yield();
    s_tool_report = report[1];
    s_tool_pid = getpid();
    s_tool_armed = true;
    const char* ok[] = {"/bin/true", nullptr};
    int32_t code = -1;
    EXPECT_EQ(platform_process_run(ok, &code), 0);
    EXPECT_EQ(code, 0);
    const char* seven[] = {"/bin/sh", "-c", "exit 7", nullptr};
    int32_t out = -1;
    int64_t pid = 0;
    EXPECT_EQ(platform_process_start_piped(seven, nullptr, "/", &out, &pid), 0);
    const PlatformChildWatch watch{pid, out, nullptr, nullptr, nullptr};
    code = -1;
    EXPECT_EQ(platform_process_watch(&watch, &code, nullptr), 0);
    EXPECT_EQ(code, 7);
    const PlatformSpawn spawn{seven, nullptr, "/", -1, -1, 1, 0, 0};
    EXPECT_EQ(platform_process_spawn(&spawn, &pid), 0);
    EXPECT_EQ(platform_process_wait(pid, &code), 0);
    EXPECT_EQ(code, 7);
    const char* missing[] = {"/no/such/program", nullptr};
    EXPECT_EQ(platform_process_run(missing, &code), ENOENT);
    PlatformHelperResult r = run_helper({"/bin/sh", "-c", "printf whole >&3"});
    EXPECT_EQ(r.exited, 1);
    EXPECT_EQ(output_of(r), "whole");
    r = run_helper({platform_self_exe(), "--kv-test-limited", "quick"}, "", 1u << 20, 60000);
    EXPECT_EQ(r.exited, 1);
    EXPECT_EQ(r.exit_code, 0);
    s_tool_armed = false;
    done = true;
    holder.join();
    char seen[256] = {0};
    const ssize_t n = read(report[0], seen, sizeof seen - 1);
    EXPECT_EQ(n, -1) << "between a start and its exec, a wrapper that waits for a held lock was called: " << seen;
    close(report[0]);
    close(report[1]);
}

// A keeper shares this process's memory, copies none of it: a mapping made
// after the start is the keeper's too.
TEST(ChildStarts, CopyNothingOfTheProcess)
{
    const std::string hold = "exec " + kvtest::kHold;
    const char* argv[] = {"/bin/sh", "-c", hold.c_str(), nullptr};
    int64_t pid = 0;
    ASSERT_EQ(platform_process_start(argv, -1, &pid), 0);
    pid_t keeper = 0;
    std::string name;
    EXPECT_TRUE(kvtest::process_parent((pid_t)pid, &keeper, &name));
    pid_t keeper_parent = 0;
    std::string keeper_name;
    EXPECT_TRUE(kvtest::process_parent(keeper, &keeper_parent, &keeper_name));
    EXPECT_EQ(keeper_parent, getpid());
    EXPECT_EQ(keeper_name, "kv-keeper");
    const int fd = memfd_create("kv-made-after-the-start", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    void* made = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(made, MAP_FAILED);
    EXPECT_NE(kvtest::read_file("/proc/" + std::to_string(keeper) + "/maps").find("kv-made-after-the-start"),
              std::string::npos);
    munmap(made, 4096);
    close(fd);
    platform_process_kill_group(pid);
    int32_t code = 0;
    platform_process_wait(pid, &code);
}

// Where close_range is refused (an older kernel, a filter that refuses
// calls it does not know) and under a descriptor limit as low as 32, every
// start road still starts its child, reads its end and gives it none of our
// descriptors; where no descriptor is left, the start says so.
struct StartPlace {
    const char* name;
    bool refuse_close_range;
    rlim_t files; // the descriptor limit, 0: ours
};

void PrintTo(const StartPlace& c, std::ostream* os) { *os << c.name; }

class StartPlaces : public ::testing::TestWithParam<StartPlace> {};

// In a forked child: what went wrong, as text (empty: nothing).
std::string start_roads_here(bool low_limit)
{
    std::string failed;
    const auto expect = [&failed](bool ok, const std::string& what) {
        if (!ok)
            failed += what + "\n";
    };
    const int leaked = open("/dev/null", O_RDONLY);
    const std::string probe = "test -e /proc/self/fd/" + std::to_string(leaked) + " && exit 3; exit 7";
    const char* seven[] = {"/bin/sh", "-c", probe.c_str(), nullptr};
    int32_t code = -1;
    int32_t rc = platform_process_run(seven, &code);
    expect(rc == 0 && code == 7, "run: " + std::string(std::strerror(rc)) + ", exit " + std::to_string(code));
    int32_t out = -1;
    int64_t pid = 0;
    rc = platform_process_start_piped(seven, nullptr, nullptr, &out, &pid);
    expect(rc == 0, "piped: " + std::string(std::strerror(rc)));
    if (rc == 0) {
        const PlatformChildWatch watch{pid, out, nullptr, nullptr, nullptr};
        code = -1;
        expect(platform_process_watch(&watch, &code, nullptr) == 0 && code == 7,
               "piped: exit " + std::to_string(code));
    }
    const char* reply[] = {"/bin/sh", "-c", "printf whole >&3", nullptr};
    const PlatformHelperRun run{reply, "", 0, 1u << 20, 600000, 0};
    PlatformHelperResult r;
    rc = platform_process_run_helper(&run, &r);
    expect(rc == 0 && r.exited && r.output_size == 5, "helper: " + std::string(std::strerror(rc)));
    if (rc == 0)
        std::free(r.output);
    // A pipe of ours is held by nothing a start made: its end is seen as
    // soon as we close ours, while the child runs.
    int held[2];
    expect(pipe2(held, O_CLOEXEC) == 0, "pipe");
    const std::string hold = "exec " + kvtest::kHold;
    const char* holding[] = {"/bin/sh", "-c", hold.c_str(), nullptr};
    rc = platform_process_start(holding, -1, &pid);
    expect(rc == 0, "hold: " + std::string(std::strerror(rc)));
    close(held[1]);
    struct pollfd p = {held[0], POLLIN, 0};
    expect(poll(&p, 1, 0) == 1, "a pipe of ours is held by the start");
    close(held[0]);
    if (rc == 0) {
        platform_process_kill_group(pid);
        platform_process_wait(pid, &code);
    }
    close(leaked);
    if (!low_limit)
        return failed;
    // No descriptor left: nothing starts, and the start says why.
    std::vector<int> filler;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filler.push_back(fd);
    rc = platform_process_run(seven, &code);
    for (const int fd : filler)
        close(fd);
    expect(rc == EMFILE, "with no descriptor left: " + std::string(std::strerror(rc)));
    return failed;
}

TEST_P(StartPlaces, EveryRoadStarts)
{
    const StartPlace& c = GetParam();
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        std::string failed;
        if (c.files) {
            // Room for what this process holds now and a few more.
            struct rlimit files;
            getrlimit(RLIMIT_NOFILE, &files);
            files.rlim_cur = c.files;
            if (setrlimit(RLIMIT_NOFILE, &files) != 0)
                failed += "setrlimit\n";
        }
        if (c.refuse_close_range) {
            struct sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            struct sock_fprog prog = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
                failed += "the filter could not be set\n";
            else if (syscall(SYS_close_range, 1000u, 1000u, 0) == 0 || errno != ENOSYS)
                failed += "close_range is not refused\n";
        }
        if (failed.empty())
            failed = start_roads_here(c.files != 0);
        (void)!write(report[1], failed.data(), failed.size());
        _exit(0);
    }
    close(report[1]);
    const std::string failed = kvtest::read_to_end(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(failed, "");
}

INSTANTIATE_TEST_SUITE_P(Table, StartPlaces,
                         ::testing::Values(StartPlace{"CloseRangeRefused", true, 0},
                                           StartPlace{"ThirtyTwoDescriptors", false, 32},
                                           StartPlace{"CloseRangeRefusedAndThirtyTwoDescriptors", true, 32}),
                         kvtest::CaseName());

// ---- every road a child is started by ----------------------------------

// One road: starts argv (which records the child's id and then holds) and
// waits for its end. A road of a child that takes over from us leaves it
// running when we end.
struct StartRoad {
    const char* name;
    bool outlives;
    void (*run)(const char* const* argv);
};

void PrintTo(const StartRoad& r, std::ostream* os) { *os << r.name; }

void road_start(const char* const* argv)
{
    int64_t pid = 0;
    int32_t code = 0;
    if (platform_process_start(argv, -1, &pid) == 0)
        platform_process_wait(pid, &code);
}

void road_run(const char* const* argv)
{
    int32_t code = 0;
    platform_process_run(argv, &code);
}

void road_spawn(const char* const* argv, int32_t new_session, int32_t new_group, int32_t outlives)
{
    const PlatformSpawn s{argv, nullptr, nullptr, -1, -1, new_session, new_group, outlives};
    int64_t pid = 0;
    int32_t code = 0;
    if (platform_process_spawn(&s, &pid) == 0)
        platform_process_wait(pid, &code);
}

void road_watched(const char* const* argv)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    const PlatformSpawn s{argv, nullptr, nullptr, fds[1], -1, 0, 1, 0};
    int64_t pid = 0;
    const int32_t rc = platform_process_spawn(&s, &pid);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return;
    }
    const PlatformChildWatch watch{pid, fds[0], nullptr, nullptr, nullptr};
    int32_t code = 0;
    platform_process_watch(&watch, &code, nullptr);
}

void road_piped(const char* const* argv)
{
    int32_t fd = -1;
    int64_t pid = 0;
    if (platform_process_start_piped(argv, nullptr, nullptr, &fd, &pid) != 0)
        return;
    const PlatformChildWatch watch{pid, fd, nullptr, nullptr, nullptr};
    int32_t code = 0;
    platform_process_watch(&watch, &code, nullptr);
}

void road_bounded(const char* const* argv)
{
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const PlatformBoundedRun run{argv, out, 10};
    PlatformBoundedResult result;
    platform_process_run_bounded(&run, &result);
    close(out);
}

void road_wait_ms(const char* const* argv)
{
    int64_t pid = 0;
    int32_t code = 0;
    if (platform_process_start(argv, -1, &pid) == 0)
        while (platform_process_wait_ms(pid, 50, &code) == 1) {
        }
}

// A helper: the test program started again, which ties itself to us as a
// helper does first (see helper_entry) and then runs argv.
void road_helper(const char* const* argv)
{
    std::vector<const char*> v{platform_self_exe(), "--kv-test-helper"};
    for (const char* const* a = argv; *a; a++)
        v.push_back(*a);
    v.push_back(nullptr);
    const PlatformHelperRun run{v.data(), "", 0, 1u << 20, 600000};
    PlatformHelperResult result;
    if (platform_process_run_helper(&run, &result) == 0)
        std::free(result.output);
}

const StartRoad kStartRoads[] = {
    {"start", false, road_start},
    {"run", false, road_run},
    {"start, waited for in slices", false, road_wait_ms},
    {"spawn", false, [](const char* const* a) { road_spawn(a, 0, 0, 0); }},
    {"spawn in a group", false, [](const char* const* a) { road_spawn(a, 0, 1, 0); }},
    {"spawn watched", false, road_watched},
    {"piped", false, road_piped},
    {"bounded", false, road_bounded},
    {"helper", false, road_helper},
    {"spawn to outlive", true, [](const char* const* a) { road_spawn(a, 0, 0, 1); }},
    {"spawn in a session", true, [](const char* const* a) { road_spawn(a, 1, 0, 0); }},
};

class StartRoads : public ::testing::TestWithParam<StartRoad> {
protected:
    void SetUp() override
    {
        dir_ = kvtest::make_temp_dir("roads");
        pid_file_ = dir_ + "/child.pid";
        grandchild_file_ = dir_ + "/grandchild.pid";
        argv_ = {"/bin/sh", "-c", script_.c_str(), "sh", pid_file_.c_str(), nullptr};
        family_argv_ = {"/bin/sh", "-c", family_script_.c_str(), "sh", pid_file_.c_str(), grandchild_file_.c_str(),
                        nullptr};
    }
    void TearDown() override { kvtest::remove_tree(dir_); }
    // Both started with the family's argument vector have recorded their
    // ids (the child's comes last); 0 for one that did not.
    void read_family(pid_t* child, pid_t* grandchild) const
    {
        *child = kvtest::read_pid_file(pid_file_);
        *grandchild = *child ? kvtest::read_pid_file(grandchild_file_) : 0;
    }
    // After the run ended: a child that takes over from us is still there
    // with what it started (then ended here), any other has gone with it.
    void expect_family_fate(const StartRoad& road, pid_t child, pid_t grandchild) const
    {
        for (const pid_t pid : {child, grandchild}) {
            SCOPED_TRACE(pid == child ? "the child" : "the grandchild");
            if (road.outlives) {
                EXPECT_TRUE(kvtest::process_runs(pid)) << "did not outlive the run";
                EXPECT_TRUE(kvtest::end_process(pid));
                continue;
            }
            EXPECT_TRUE(kvtest::process_ends(pid)) << "outlived the run";
        }
    }
    // The child's id, once it has recorded it; then it holds.
    const std::string script_ = "echo $$ > \"$1.part\" && mv \"$1.part\" \"$1\"; exec " + kvtest::kHold;
    // A child that starts one of its own (in its group, as a compiler
    // driver starts its passes); both record their ids and hold.
    const std::string family_script_ = kvtest::kHold + " & echo $! > \"$2.part\" && mv \"$2.part\" \"$2\" && "
                                                      "echo $$ > \"$1.part\" && mv \"$1.part\" \"$1\"; wait";
    std::string dir_, pid_file_, grandchild_file_;
    std::vector<const char*> argv_, family_argv_;
};

// It crashes on purpose on this thread.
void crash_here() { kvtest::write_through_null(); }

// A child ends with the process that started it, however that process
// ends, unless it was started to take over from it. (A process killed
// outright runs none of its code: the kernel ends the child alone, not
// what the child started.)
TEST_P(StartRoads, TheChildEndsWithItsParentUnlessItOutlivesIt)
{
    const StartRoad& road = GetParam();
    for (const int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        unlink(pid_file_.c_str());
        std::fflush(nullptr);
        const pid_t parent = fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            signal(sig, SIG_DFL);
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, sig);
            sigprocmask(SIG_UNBLOCK, &set, nullptr);
            road.run(argv_.data());
            _exit(0);
        }
        const pid_t child = kvtest::read_pid_file(pid_file_);
        kill(parent, sig);
        waitpid(parent, nullptr, 0);
        ASSERT_NE(child, 0);
        if (road.outlives) {
            EXPECT_TRUE(kvtest::process_runs(child)) << "did not outlive its parent";
            EXPECT_TRUE(kvtest::end_process(child));
        } else {
            EXPECT_TRUE(kvtest::process_ends(child)) << "outlived its parent";
        }
    }
}

// The exit's call ends every child that ends with us at once, with what
// it started, and the thread that waits for it returns; one that outlives
// us is left alone.
TEST_P(StartRoads, TheExitEndsTheChildrenThatEndWithIt)
{
    const StartRoad& road = GetParam();
    {
        SCOPED_TRACE("a run that is gone right after the call");
        // As the runtime's exit goes: nothing of the run (a watch that sees
        // its child exit and clears its group) gets to end what the call
        // left.
        std::fflush(nullptr);
        const pid_t run = fork();
        ASSERT_GE(run, 0);
        if (run == 0) {
            const char* const* argv = family_argv_.data();
            std::thread([&road, argv] { road.run(argv); }).detach();
            pid_t child = 0, grandchild = 0;
            read_family(&child, &grandchild);
            // Asked until the child is gone: it may have written its id
            // before the road took note of it.
            const auto until = std::chrono::steady_clock::now() + kvtest::kGone;
            do {
                platform_process_end_children();
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            } while (!road.outlives && kvtest::process_runs(child) && std::chrono::steady_clock::now() < until);
            _exit(0);
        }
        waitpid(run, nullptr, 0);
        pid_t child = 0, grandchild = 0;
        read_family(&child, &grandchild);
        ASSERT_NE(child, 0);
        ASSERT_NE(grandchild, 0);
        expect_family_fate(road, child, grandchild);
        unlink(pid_file_.c_str());
        unlink(grandchild_file_.c_str());
    }
    SCOPED_TRACE("a run that goes on");
    std::atomic<bool> done{false};
    std::thread runner([&] {
        road.run(family_argv_.data());
        done = true;
    });
    pid_t child = 0, grandchild = 0;
    read_family(&child, &grandchild);
    if (child == 0 || grandchild == 0) {
        // The runner still waits on what it started.
        platform_process_end_children();
        runner.join();
        FAIL() << "the child or the grandchild did not record its id";
    }
    if (road.outlives) {
        platform_process_end_children();
        expect_family_fate(road, child, grandchild);
        runner.join();
        return;
    }
    // Asked until the run is over: the child may have written its id before
    // the road took note of it. The run is over at once.
    const auto until = std::chrono::steady_clock::now() + kvtest::kGone;
    while (!done && std::chrono::steady_clock::now() < until) {
        platform_process_end_children();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool ended = done.load();
    if (!ended) {
        // What holds the runner goes, so that it returns.
        kill(grandchild, SIGKILL);
        kill(child, SIGKILL);
    }
    runner.join();
    EXPECT_TRUE(ended) << "the child outlived the exit's call";
    expect_family_fate(road, child, grandchild);
}

// A crash (a real fault, with the crash handlers in place) ends every
// child that ends with us as an exit does, with what it started, before
// the process is gone; one that outlives us is left alone.
TEST_P(StartRoads, TheCrashEndsTheChildrenThatEndWithIt)
{
    const StartRoad& road = GetParam();
    std::fflush(nullptr);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        kvtest::forbid_core_files();
        platform_crash_install([](const PlatformFaultInfo*) {}, nullptr, nullptr);
        const char* const* argv = family_argv_.data();
        std::thread([&road, argv] { road.run(argv); }).detach();
        const pid_t child = kvtest::read_pid_file(pid_file_);
        if (child == 0)
            _exit(3);
        // The child may have written its id before the road took note of
        // it (on a loaded machine, long before): the crash comes once the
        // road knows it.
        const auto until = std::chrono::steady_clock::now() + kvtest::kChildSafety;
        while (platform_process_wait_exit_ms(child, 0) == -1) {
            if (std::chrono::steady_clock::now() > until)
                _exit(5);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        crash_here();
        _exit(4);
    }
    int status = 0;
    waitpid(parent, &status, 0);
    pid_t child = 0, grandchild = 0;
    read_family(&child, &grandchild);
    ASSERT_NE(child, 0);
    ASSERT_NE(grandchild, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
    expect_family_fate(road, child, grandchild);
}

INSTANTIATE_TEST_SUITE_P(Table, StartRoads, ::testing::ValuesIn(kStartRoads), kvtest::CaseName());

// The child goes when the process that started it dies, however it dies,
// and when the runtime's exit ends the runs under way.
TEST_F(BoundedRun, TheChildEndsWithItsParentAndOnRequest)
{
    const std::string pid_file = dir_ + "/child.pid";
    const std::string script = "echo $$ > \"$1.part\" && mv \"$1.part\" \"$1\"; exec " + kvtest::kHold;
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), "sh", pid_file.c_str(), nullptr};
    std::fflush(nullptr);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        const PlatformBoundedRun run{argv, out_, 10};
        PlatformBoundedResult result;
        platform_process_run_bounded(&run, &result);
        _exit(0);
    }
    const pid_t child = kvtest::read_pid_file(pid_file);
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);
    ASSERT_NE(child, 0);
    EXPECT_TRUE(kvtest::process_ends(child)) << "outlived its parent";

    unlink(pid_file.c_str());
    PlatformBoundedResult result;
    int32_t rc = -1;
    std::atomic<bool> done{false};
    std::thread runner([&] {
        const PlatformBoundedRun run{argv, out_, 10};
        rc = platform_process_run_bounded(&run, &result);
        done = true;
    });
    const pid_t second = kvtest::read_pid_file(pid_file);
    // Asked until the run is over: the child may have written its id before
    // the runner took note of it. The run is over at once.
    const auto until = std::chrono::steady_clock::now() + kvtest::kGone;
    while (!done && std::chrono::steady_clock::now() < until) {
        platform_process_end_children();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(done) << "the child outlived the exit's call";
    if (!done)
        kill(second, SIGKILL);
    runner.join();
    EXPECT_NE(second, 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(result.exit_code, -1);
}

} // namespace
