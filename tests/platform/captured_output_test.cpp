// Captures of a test's own output: what the stream took comes back, the
// stream is the real one again afterwards, and a test that fails before it
// reads its capture fails alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "captured_output.h"
#include "child_wait.h"
#include "test_files.h"

extern char** environ;

namespace {

// Set in the child run below: the planted failure fails only there.
const char kChildSwitch[] = "KV_CAPTURE_CHILD";

TEST(CapturedOutput, ReadsWhatTheStreamTookAndGivesTheStreamBack)
{
    const std::string dir = kvtest::make_temp_dir("captured");
    const std::string after = dir + "/after.txt";
    {
        kvtest::CapturedStdout out;
        kvtest::CapturedStderr err;
        std::printf("printed ");
        std::cout << "and streamed\n";
        std::fputs("to the error stream\n", stderr);
        EXPECT_EQ(err.text(), "to the error stream\n");
        EXPECT_EQ(out.text(), "printed and streamed\n");
        EXPECT_EQ(out.text(), "printed and streamed\n"); // read again: the same text
    }
    // The real stream is back: what is written now reaches where it
    // pointed before (here a file the test reads).
    const int saved = dup(STDOUT_FILENO);
    const int file = open(after.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, STDOUT_FILENO);
    close(file);
    {
        kvtest::CapturedStdout out;
        std::printf("inside\n");
        EXPECT_EQ(out.text(), "inside\n");
        std::printf("outside\n");
        std::fflush(stdout);
    }
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(kvtest::read_file(after), "outside\n");
    kvtest::remove_tree(dir);
}

// Runs this program's two child tests below in a child, in their order: the
// first fails an ASSERT with its captures open, the second captures both
// streams again and must run and pass, with what the first had captured
// shown and nothing aborted.
TEST(CapturedOutput, AFailureMidCaptureFailsThatTestAlone)
{
    const std::string dir = kvtest::make_temp_dir("captured_child");
    const std::string log = dir + "/child.log";
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    char filter[] = "--gtest_filter=CapturedOutputChild.*";
    char disabled[] = "--gtest_also_run_disabled_tests";
    char no_shuffle[] = "--gtest_shuffle=0";
    char once[] = "--gtest_repeat=1";
    char* argv[] = {self, filter, disabled, no_shuffle, once, nullptr};
    setenv(kChildSwitch, "1", 1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, self, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    unsetenv(kChildSwitch);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + kvtest::kChildSafety;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the child run did not end";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string out = kvtest::read_file(log);
    // It ended on its own with one failed test, not on an abort.
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_NE(out.find("[  FAILED  ] CapturedOutputChild.DISABLED_FailsItsAssertMidCapture ("), std::string::npos)
        << out;
    EXPECT_NE(out.find("[       OK ] CapturedOutputChild.DISABLED_CapturesAfterIt ("), std::string::npos) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
    EXPECT_EQ(out.find("capturer can exist"), std::string::npos) << out;
    // What the failed test had captured and never read is not lost.
    EXPECT_NE(out.find("(captured, not read by the test:)\nsaid on the error stream before the failure\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("(captured, not read by the test:)\nprinted before the failure\n"), std::string::npos) << out;
    kvtest::remove_tree(dir);
}

// ---- the child run's tests --------------------------------------------------------------------

// Run only by CapturedOutput.AFailureMidCaptureFailsThatTestAlone.
TEST(CapturedOutputChild, DISABLED_FailsItsAssertMidCapture)
{
    if (!std::getenv(kChildSwitch))
        return;
    kvtest::CapturedStdout out;
    kvtest::CapturedStderr err;
    std::printf("printed before the failure\n");
    std::fputs("said on the error stream before the failure\n", stderr);
    ASSERT_TRUE(false) << "the planted failure";
    (void)out.text();
    (void)err.text();
}

TEST(CapturedOutputChild, DISABLED_CapturesAfterIt)
{
    kvtest::CapturedStderr err;
    kvtest::CapturedStdout out;
    std::fputs("err\n", stderr);
    std::printf("out\n");
    EXPECT_EQ(err.text(), "err\n");
    EXPECT_EQ(out.text(), "out\n");
}

} // namespace
