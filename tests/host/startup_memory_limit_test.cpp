// Start-up under a data limit (ulimit -d): the program holds no diagnostic
// ring before its trace is switched on, so a quarter of a gigabyte runs a
// game; a limit far below what a run needs is said in words, with the
// limit, and the run report is left, never a bare signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "captured_output.h"
#include "fake_backend.h"
#include "fresh_process.h"
#include "other_user.h"
#include "startup_fixture.h"
#include "test_files.h"

namespace {

using kvstart::Folder;
using kvstart::run_main;

// ulimit -d 256000, as a player would set it.
constexpr rlim_t kQuarterGigabyte = 256000ull * 1024;

// What this process holds now, as the kernel counts it against the limit.
rlim_t data_held()
{
    const std::string status = kvtest::read_file("/proc/self/status");
    const size_t at = status.find("\nVmData:");
    return at == std::string::npos ? 0 : (rlim_t)std::strtoull(status.c_str() + at + 8, nullptr, 10) * 1024;
}

bool limit_data(rlim_t bytes)
{
    const struct rlimit r = {bytes, bytes};
    return setrlimit(RLIMIT_DATA, &r) == 0;
}

enum class Limit { QuarterGigabyte, NoRoomBeyondWhatIsHeld };

// A headless boot of the fake game with a disc under the data limit, set
// once the files are made.
int boot_headless(const Folder& f, Limit limit)
{
    fake_backend_install();
    const std::string disc = f.path("game.bin");
    kvtest::write_bytes(disc, kvtest::raw_pattern_image(64));
    const std::vector<std::string> args = {"--headless", "--bios", f.retail_bios(), "--disc", disc};
    if (!limit_data(limit == Limit::QuarterGigabyte ? kQuarterGigabyte : data_held()))
        return 90;
    return run_main(f.exe(), args);
}

TEST(StartupMemoryLimit, AGameRunsUnderAQuarterGigabyteDataLimit)
{
    // A process of its own, holding only what the program holds at start.
    KV_IN_FRESH_PROCESS({
        ASSERT_LT(data_held(), kQuarterGigabyte / 2) << "the test program alone holds half the limit";
        Folder f("memory_limit_runs");
        kvtest::CapturedStdout out;
        EXPECT_EQ(boot_headless(f, Limit::QuarterGigabyte), 0);
        EXPECT_NE(out.text().find("kestrovan runtime: execution completed"), std::string::npos);
    });
}

TEST(StartupMemoryLimit, TheProductStartsUnderAQuarterGigabyteDataLimit)
{
    const std::string dir = kvtest::make_temp_dir("memory_limit_product");
    const std::string exe = dir + "/kestrovan";
    std::string out;
    ASSERT_EQ(kvtest::run_shell("cp " + kvtest::shell_quoted(KV_PRODUCT_EXE) + " " + kvtest::shell_quoted(exe), out), 0)
        << out;
    const int rc = kvtest::run_shell("cd " + kvtest::shell_quoted(dir) + " && timeout 120 prlimit --data=" +
                                         std::to_string(kQuarterGigabyte) + " ./kestrovan --headless",
                                     out);
    kvtest::remove_tree(dir);
    // The whole start-up, as far as the setup host goes without a game.
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("kestrovan: the setup host starts no game until Generate & rebuild has built it; exiting."),
              std::string::npos)
        << out;
}

TEST(StartupMemoryLimit, ALimitFarTooSmallIsSaidInWordsAndLeavesTheRunReport)
{
    // A process of its own: memory that earlier runs left free in the heap
    // would give the start what the limit refuses.
    KV_IN_FRESH_PROCESS({
        Folder f("memory_limit_small");
        const std::string log = f.path("run.log");
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // The run's first block of memory is refused.
        const int status =
            kvtest::run_in_child(fd, [&] { return boot_headless(f, Limit::NoRoomBeyondWhatIsHeld); });
        close(fd);
        const std::string said = kvtest::read_file(log);
        EXPECT_EQ(status, 1) << said;
        EXPECT_TRUE(std::regex_search(
            said, std::regex("kestrovan: .* could not get .* under the data limit \\(ulimit -d, [0-9]+ KiB\\)")))
            << said;
        const std::string report = kvtest::read_file(f.path("psx_last_run_report.json"));
        EXPECT_NE(report.find("out of memory"), std::string::npos) << report;
    });
}

} // namespace
