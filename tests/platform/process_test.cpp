// Children started from an argument vector: arguments arrive whole, exit
// codes come back, and a program that cannot start reports its errno.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "disc_builder.h"
#include "platform/process.h"
#include "test_files.h"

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

std::string read_all(int fd)
{
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(fd);
    return out;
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
    EXPECT_EQ(read_all(fds[0]), "unseen\n");
    int32_t code = -1;
    ASSERT_EQ(platform_process_wait(pid, &code), 0);

    int32_t out = -1;
    ASSERT_EQ(platform_process_start_piped(argv, nullptr, nullptr, &out, &pid), 0);
    EXPECT_EQ(read_all(out), "unseen\n");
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
        const std::string seen = read_all(out);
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

} // namespace
