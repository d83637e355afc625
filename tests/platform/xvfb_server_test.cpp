// The X server the tests start: it ends with the test program that started
// it, however that ends, and holds none of that program's descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "child_wait.h"
#include "test_files.h"
#include "xvfb_server.h"

namespace {

// A test program killed mid-test (no destructor runs) while a pipe it
// inherited without close-on-exec stands open, as a test driver's output
// pipe does: the driver sees the pipe close, and the server is gone.
TEST(XvfbServerTest, ACrashedTestLeavesNoServerAndHoldsNoDescriptorOfIt)
{
    const std::string scratch = kvtest::make_temp_dir("xvfb_crash");
    int held[2], report[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(held[0]);
        close(report[0]);
        setenv("TMPDIR", scratch.c_str(), 1);
        kvtest::XvfbServer server;
        const std::string why = server.start();
        const pid_t pid = why.empty() ? server.pid() : -1;
        if (!why.empty())
            std::fprintf(stderr, "%s\n", why.c_str());
        (void)!write(report[1], &pid, sizeof pid);
        raise(SIGKILL);
    }
    close(held[1]);
    close(report[1]);
    pid_t server = -1;
    const ssize_t got = read(report[0], &server, sizeof server);
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(got, (ssize_t)sizeof server);
    ASSERT_GT(server, 0) << "the server did not start";

    pollfd p{held[0], POLLIN, 0};
    const int ready = poll(&p, 1, (int)std::chrono::milliseconds(kvtest::kGone).count());
    char byte;
    const bool closed = ready == 1 && read(held[0], &byte, 1) == 0;
    close(held[0]);
    const bool gone = kvtest::process_ends(server);
    kvtest::remove_tree(scratch);
    EXPECT_TRUE(closed) << "the server held the pipe open after its test program died";
    EXPECT_TRUE(gone) << "the server outlived its test program";
}

// A server started from a thread that blocks the stop signals (as the
// runtime's threads do, and a death test's child started from one) still
// gets them: its stop, and its program's end, end it cleanly, where a KILL
// would leave its socket behind in the X servers' folder.
TEST(XvfbServerTest, StartsWithNoSignalBlockedWhateverItsStarterBlocks)
{
    sigset_t stops, before;
    sigemptyset(&stops);
    for (const int sig : {SIGHUP, SIGINT, SIGTERM})
        sigaddset(&stops, sig);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stops, &before), 0);
    kvtest::XvfbServer server;
    const std::string why = server.start();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_EQ(why, "");
    const std::string status = kvtest::read_file("/proc/" + std::to_string(server.pid()) + "/status");
    const size_t at = status.find("SigBlk:");
    ASSERT_NE(at, std::string::npos) << status;
    const uint64_t blocked = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    EXPECT_EQ(blocked, 0u) << "the server began with these signals blocked (a mask): " << std::hex << blocked;
}

} // namespace
