// Children started from an argument vector: arguments arrive whole, exit
// codes come back, and a program that cannot start reports its errno.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

    errno = 0;
    const int ours = getpriority(PRIO_PROCESS, 0);
    const std::string want = std::to_string(ours + 10 > 19 ? 19 : ours + 10) + "\n";
    const char* nice_argv[] = {"nice", nullptr}; // found on PATH; prints its own niceness
    ASSERT_EQ(platform_process_start_piped(nice_argv, nullptr, nullptr, &out, &pid), 0);
    EXPECT_EQ(read_all(out), want);
    ASSERT_EQ(platform_process_wait(pid, &code), 0);
    EXPECT_EQ(code, 0);
    const char* missing[] = {"no-such-program-here", nullptr};
    EXPECT_EQ(platform_process_start_piped(missing, nullptr, nullptr, &out, &pid), ENOENT);
    const char* missing_path[] = {"/no/such/program", nullptr};
    EXPECT_EQ(platform_process_start_piped(missing_path, nullptr, nullptr, &out, &pid), ENOENT);
}

} // namespace
