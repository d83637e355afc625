// Background autocompile with real children (sh scripts standing in for the
// compile command, named by absolute path so they start fast whatever PATH
// holds): how runs are judged, the back-off and the time limit on a fake
// clock, the broken warning, the status object, the bounds on what a
// compiler publishes, shutdown of the whole process group, and commands
// that never pass through a shell. Waits are on the event itself; their
// bounds only keep a broken build from hanging the suite.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "captured_output.h"
#include "overlays/autocompile.h"
#include "test_files.h"
#include "case_names.h"
#include "child_wait.h"

namespace {

// The watcher reads the clock on its own thread.
std::atomic<uint64_t> g_now{1000000};
uint64_t fake_now() { return g_now.load(); }

constexpr auto kSafety = kvtest::kChildSafety;
constexpr const char* kShell = "/bin/sh";

class Autocompile : public ::testing::Test {
protected:
    void SetUp() override
    {
        autocompile_reset();
        g_now = 1000000;
        dir_ = kvtest::make_temp_dir("autocompile");
    }
    void TearDown() override
    {
        autocompile_reset();
        kvtest::remove_tree(dir_);
    }

    static void configure_sh(const std::string& script)
    {
        const char* argv[] = {kShell, "-c", script.c_str(), nullptr};
        autocompile_configure_argv(argv, nullptr);
        ASSERT_EQ(autocompile_configured(), 1);
    }

    // Polls as the host frame does until the run is back to idle.
    static void finish_run()
    {
        const auto until = std::chrono::steady_clock::now() + kSafety;
        while (autocompile_busy() && std::chrono::steady_clock::now() < until) {
            autocompile_poll_main();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(autocompile_busy(), 0);
    }

    static std::string status()
    {
        char buf[4096];
        autocompile_status_json(buf, sizeof buf);
        return buf;
    }

    std::string dir_;
};

// The id is still taken: the process runs, or has ended without being
// collected (a zombie).
bool taken(pid_t pid) { return kill(pid, 0) == 0; }

// Waits until the status object holds the text.
bool status_shows(const std::string& text)
{
    const auto until = std::chrono::steady_clock::now() + kSafety;
    while (std::chrono::steady_clock::now() < until) {
        char buf[4096];
        autocompile_status_json(buf, sizeof buf);
        if (std::string(buf).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

struct RunCase {
    const char* name;
    const char* script; // the child, an sh script
    bool success;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class RunJudging : public Autocompile, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunJudging, SuccessOnlyWithResultNoFailuresAndExitZero)
{
    autocompile_set_clock(fake_now);
    configure_sh(GetParam().script);
    ASSERT_EQ(autocompile_request(), 1);
    finish_run();
    const std::string s = status();
    if (GetParam().success) {
        EXPECT_NE(s.find("\"consecutive_fails\":0,\"retry_ms\":0"), std::string::npos) << s;
        EXPECT_NE(s.find("\"fails\":0,"), std::string::npos) << s;
    } else {
        EXPECT_NE(s.find("\"fails\":1,"), std::string::npos) << s;
        EXPECT_NE(s.find("\"retry_ms\":1000,"), std::string::npos) << s;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunJudging,
    ::testing::Values(
        RunCase{"ok", "echo 'PSX_SHARD_RESULT ok=3 failed=0 skipped=1'", true},
        RunCase{"exit1", "echo 'PSX_SHARD_RESULT ok=3 failed=0 skipped=1'; exit 1", false},
        RunCase{"failed2", "echo 'PSX_SHARD_RESULT ok=1 failed=2 skipped=0'", false},
        RunCase{"noresult", "echo 'compiled nothing'", false},
        RunCase{"nolf", "printf 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0\\nlast'", false},
        RunCase{"overlong", "printf '%05000d\\n' 0; echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'", false},
        RunCase{"prefixonly", "echo 'PSX_SHARD_PUBLISHED '; echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'", true},
        RunCase{"longpath", "printf 'PSX_SHARD_PUBLISHED %04096d\\n' 0; echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'",
                false},
        RunCase{"tokens", "echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0 elapsed_ms=1234'", true},
        RunCase{"word", "echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0 done'", false},
        RunCase{"midline", "echo 'note: PSX_SHARD_RESULT ok=1 failed=0 skipped=0'", true},
        RunCase{"stderr", "echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0' >&2", true},
        RunCase{"crlf", "printf 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0\\r\\n'", true}),
    [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

TEST_F(Autocompile, BackOffDoublesAndTheThirdFailureWarnsOnce)
{
    autocompile_set_clock(fake_now);
    configure_sh("echo boom; exit 3");
    const uint64_t waits[] = {1000, 2000, 4000, 8000};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(autocompile_request(), 1) << i;
        finish_run();
        const std::string s = status();
        EXPECT_NE(s.find("\"retry_ms\":" + std::to_string(waits[i]) + ","), std::string::npos) << s;
        EXPECT_NE(s.find("\"last_exit\":3,"), std::string::npos) << s;
        // Not before the retry time.
        g_now += waits[i] - 1;
        EXPECT_EQ(autocompile_request(), 0);
        g_now += 1;
        if (i < 2) {
            EXPECT_EQ(autocompile_degraded_reason(), nullptr);
        }
    }
    ASSERT_NE(autocompile_degraded_reason(), nullptr);
    EXPECT_EQ(std::string(autocompile_degraded_reason()).rfind("overlay autocompile failed 3 consecutive runs (last exit 3)", 0), 0u);
    EXPECT_NE(status().find("\"degraded\":1,"), std::string::npos);
}

TEST_F(Autocompile, ConsecutiveFailuresStopCountingAtThirtyOne)
{
    autocompile_set_clock(fake_now);
    autocompile_configure("/nonexistent/kv-compiler", nullptr);
    for (int i = 0; i < 35; ++i) {
        EXPECT_EQ(autocompile_request(), 0);
        g_now += 300000;
    }
    g_now -= 300000;
    const std::string s = status();
    EXPECT_NE(s.find("\"fails\":35,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"consecutive_fails\":31,\"retry_ms\":300000,"), std::string::npos) << s;
}

TEST_F(Autocompile, ModuleThatCannotBePreparedIsRetriedTwiceThenFailsTheRun)
{
    autocompile_set_clock(fake_now);
    configure_sh("echo 'PSX_SHARD_PUBLISHED /nonexistent/00100000_00000000.so'\n"
                 "echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'");
    ASSERT_EQ(autocompile_request(), 1);
    // Another request while the run is in progress changes nothing.
    EXPECT_EQ(autocompile_request(), 0);
    finish_run();
    const std::string s = status();
    EXPECT_NE(s.find("\"fails\":1,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"publish_prepare_count\":1,\"publish_prepare_fail\":1,\"publish_prepare_retry\":2,"
                     "\"publish_prepare_giveup\":1,"),
              std::string::npos)
        << s;
}

// A compiler that publishes far more than a run can load: what waits is
// bounded, the rest is dropped with one counted note, and once the compiler
// has been gone for the time bound the run is judged (a failure) instead of
// trying what is left, one module at a time.
TEST_F(Autocompile, PublicationsPastTheBoundsAreDroppedAndTheRunIsJudged)
{
    autocompile_set_clock(fake_now);
    constexpr uint32_t kLines = 300000;
    configure_sh("yes 'PSX_SHARD_PUBLISHED /nonexistent/00100000_00000000.so' | head -n " + std::to_string(kLines) +
                 "\necho 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'");
    ASSERT_EQ(autocompile_request(), 1);
    // The compiler has exited and all it wrote is read.
    ASSERT_TRUE(status_shows("\"last_exit\":0,"));
    uint32_t queued = 0, most = 0, dropped = 0;
    autocompile_publish_backlog(&queued, &most, &dropped);
    EXPECT_EQ(most, 4096u);
    EXPECT_GT(dropped, 0u);
    // Each of those fails to load, slowly: the run would go on for hours.
    g_now += 119999;
    autocompile_poll_main();
    EXPECT_EQ(autocompile_busy(), 1);
    autocompile_publish_backlog(&queued, nullptr, nullptr);
    EXPECT_GT(queued, 0u);
    g_now += 1;
    kvtest::CapturedStdout captured_out;
    finish_run();
    const std::string printed = captured_out.text();
    autocompile_publish_backlog(&queued, nullptr, &dropped);
    EXPECT_EQ(queued, 0u);
    const std::string s = status();
    EXPECT_NE(s.find("\"fails\":1,"), std::string::npos) << s;
    const size_t at = s.find("\"publish_prepare_count\":");
    ASSERT_NE(at, std::string::npos);
    const uint32_t tried = (uint32_t)std::stoul(s.substr(at + 24));
    EXPECT_EQ(tried + dropped, kLines) << s;
    const std::string note = "kestrovan: overlay autocompile dropped " + std::to_string(dropped) +
                             " published modules (";
    EXPECT_NE(printed.find(note), std::string::npos) << printed;
    EXPECT_EQ(printed.find(note), printed.rfind("kestrovan: overlay autocompile dropped")) << "one note";
}

TEST_F(Autocompile, StatusBeforeConfigurationAndItsEscaping)
{
    EXPECT_EQ(status(), "{\"degraded\":0,\"degraded_reason\":\"\",\"configured\":0,\"state\":\"idle\",\"runs\":0,"
                        "\"fails\":0,\"rescans\":0,\"last_exit\":-1,\"consecutive_fails\":0,\"retry_ms\":0,"
                        "\"shard_ok\":0,\"shard_fail\":0,\"shard_skipped\":0,\"shard_fail_total\":0,"
                        "\"shard_result_seen\":0,\"publish_ready\":0,\"publish_ready_highwater\":0,"
                        "\"publish_preparing\":0,\"publish_prepare_count\":0,\"publish_prepare_fail\":0,"
                        "\"publish_prepare_retry\":0,\"publish_prepare_giveup\":0,\"publish_prepare_total_us\":0,"
                        "\"publish_prepare_max_us\":0,\"publish_prepare_last_us\":0,\"output_tail\":\"\"}");
    autocompile_set_clock(fake_now);
    configure_sh("printf 'a\"b\\\\c\\td\\r\\n\\303\\251\\001\\n'");
    ASSERT_EQ(autocompile_request(), 1);
    finish_run();
    const std::string s = status();
    EXPECT_NE(s.find("\"output_tail\":\"a\\\"b\\\\c\\td\\n\\u00c3\\u00a9\\u0001\\n\"}"), std::string::npos) << s;
    EXPECT_NE(s.find("\"runs\":1,"), std::string::npos) << s;

    // The escaper stops near its limit and always ends the text.
    std::string big(3000, '"');
    char out[2048];
    json_escape_into(out, sizeof out, big.data(), (int32_t)big.size());
    EXPECT_EQ(std::string(out).size(), 2040u);
}

TEST_F(Autocompile, ShutdownKillsTheChildAndWhatItStarted)
{
    const std::string pids = dir_ + "/pids";
    configure_sh(kvtest::kHold + " &\n"
                 "echo \"$$ $!\" > " + pids + ".tmp; mv " + pids + ".tmp " + pids + "\n" +
                 kvtest::kHold + "\n");
    ASSERT_EQ(autocompile_request(), 1);
    ASSERT_NE(kvtest::read_pid_file(pids), 0);
    std::ifstream f(pids);
    long child = 0, grandchild = 0;
    f >> child >> grandchild;
    ASSERT_TRUE(kvtest::process_runs((pid_t)grandchild));
    autocompile_shutdown();
    EXPECT_EQ(autocompile_busy(), 0);
    // Killed and collected by the shutdown itself.
    EXPECT_FALSE(taken((pid_t)child));
    // The grandchild was this process's grandchild: init collects it, when
    // it will.
    EXPECT_TRUE(kvtest::process_ends((pid_t)grandchild));
    EXPECT_NE(status().find("\"state\":\"idle\""), std::string::npos);
}

TEST_F(Autocompile, RunOverItsTimeLimitIsKilledAndFails)
{
    autocompile_set_clock(fake_now);
    autocompile_set_run_limit_ms(300);
    configure_sh("echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'; " + kvtest::kHold);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(autocompile_request(), 1);
    // The compiler has spoken and is waiting; then its time runs out.
    ASSERT_TRUE(status_shows("\"shard_result_seen\":1,"));
    g_now += 300;
    finish_run();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    const std::string s = status();
    EXPECT_NE(s.find("\"fails\":1,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"last_exit\":-1,"), std::string::npos) << s;
}

// Something the compile command started in a session of its own keeps the
// output pipe open: neither the time limit nor shutdown may wait for it.
TEST_F(Autocompile, DescendantOutsideTheGroupHoldsNeitherTheRunNorShutdown)
{
    for (const bool at_shutdown : {false, true}) {
        SCOPED_TRACE(at_shutdown ? "shutdown" : "time limit");
        const std::string pids = dir_ + (at_shutdown ? "/held_shutdown" : "/held_limit");
        autocompile_set_clock(fake_now);
        autocompile_set_run_limit_ms(at_shutdown ? 0 : 2000);
        const std::string script = "setsid sh -c 'echo $$ > " + pids + ".tmp; mv " + pids + ".tmp " + pids +
                                   "; exec " + kvtest::kHold + "' &\n"
                                   "echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'\n" +
                                   kvtest::kHold + "\n";
        const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
        autocompile_configure_argv(argv, nullptr);
        ASSERT_EQ(autocompile_configured(), 1);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(autocompile_request(), 1);
        const pid_t held = kvtest::read_pid_file(pids);
        ASSERT_NE(held, 0);
        if (at_shutdown) {
            autocompile_shutdown();
            EXPECT_EQ(autocompile_busy(), 0);
        } else {
            // The time limit counts from the start of the run's watch, which
            // has begun once the compiler's output has been read.
            EXPECT_TRUE(status_shows("\"shard_result_seen\":1,"));
            g_now += 2000;
            finish_run();
            const std::string s = status();
            EXPECT_NE(s.find("\"fails\":1,"), std::string::npos) << s;
        }
        // Far below the minutes the descendant keeps the pipe open.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
        EXPECT_TRUE(kvtest::process_runs(held)); // out of our reach by design; the test ends it
        EXPECT_TRUE(kvtest::end_process(held));
        autocompile_reset();
    }
}

// The compiler exits but leaves something behind that holds its output
// pipe: the run ends with the compiler, not at the time limit, and is
// judged by its exit status and the output read.
struct LeftBehindCase {
    const char* name;
    bool own_session; // the left-behind process escaped the group (setsid)
    int exit_code;
};

void PrintTo(const LeftBehindCase& c, std::ostream* os) { *os << c.name; }

class CompilerLeavesAChild : public Autocompile, public ::testing::WithParamInterface<LeftBehindCase> {};

TEST_P(CompilerLeavesAChild, RunEndsWithTheCompiler)
{
    const LeftBehindCase& c = GetParam();
    // The real clock: the grace for the pipe is real time.
    autocompile_set_run_limit_ms(10ull * 60ull * 1000ull);
    const std::string pids = dir_ + "/left";
    const std::string record =
        "sh -c 'echo $$ > " + pids + ".tmp; mv " + pids + ".tmp " + pids + "; exec " + kvtest::kHold + "'";
    const std::string script = std::string(c.own_session ? "setsid " : "") + record + " >/dev/null &\n" +
                               "echo 'PSX_SHARD_RESULT ok=2 failed=0 skipped=0'\n" +
                               "while [ ! -e " + pids + " ]; do sleep 0.01; done\n" + "exit " +
                               std::to_string(c.exit_code) + "\n";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    autocompile_configure_argv(argv, nullptr);
    ASSERT_EQ(autocompile_configured(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(autocompile_request(), 1);
    const pid_t left = kvtest::read_pid_file(pids);
    ASSERT_NE(left, 0);
    finish_run();
    // Far below the minutes the child keeps the pipe open.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    const std::string s = status();
    EXPECT_NE(s.find("\"last_exit\":" + std::to_string(c.exit_code) + ","), std::string::npos) << s;
    EXPECT_NE(s.find("\"shard_ok\":2,"), std::string::npos) << s;
    if (c.exit_code == 0) {
        EXPECT_NE(s.find("\"fails\":0,"), std::string::npos) << s;
        EXPECT_NE(s.find("\"consecutive_fails\":0,\"retry_ms\":0,"), std::string::npos) << s;
    } else {
        EXPECT_NE(s.find("\"fails\":1,"), std::string::npos) << s;
    }
    if (c.own_session) {
        EXPECT_TRUE(kvtest::process_runs(left)); // out of our reach by design; the test ends it
        EXPECT_TRUE(kvtest::end_process(left));
    } else {
        // Went with the compiler's group; init collects it, when it will.
        EXPECT_TRUE(kvtest::process_ends(left));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CompilerLeavesAChild,
                         ::testing::Values(LeftBehindCase{"InItsGroup", false, 0},
                                           LeftBehindCase{"InASessionOfItsOwn", true, 0},
                                           LeftBehindCase{"InASessionOfItsOwnAfterAFailure", true, 3}),
                         [](const ::testing::TestParamInfo<LeftBehindCase>& i) { return std::string(i.param.name); });

TEST_F(Autocompile, CommandWordsNeverReachAShell)
{
    const std::string marker = dir_ + "/ran";
    const std::string out = dir_ + "/argv";
    const std::string script = dir_ + "/echo.sh";
    std::ofstream(script) << "out=$1; shift\nprintf '%s\\n' \"$@\" > \"$out\"\n"
                             "echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\n";
    const std::string cmd = std::string(kShell) + " " + script + " " + out + " \"a b\" '$(touch " + marker +
                            ")' `touch " + marker + "` ;touch";
    autocompile_configure(cmd.c_str(), dir_.c_str());
    ASSERT_EQ(autocompile_configured(), 1);
    ASSERT_EQ(autocompile_request(), 1);
    finish_run();
    EXPECT_EQ(kvtest::read_file(out), "a b\n$(touch " + marker + ")\n`touch\n" + marker + "`\n;touch\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    EXPECT_NE(status().find("\"fails\":0,"), std::string::npos);
}

// A command and paths as long as a program kept deep in folders gives
// reach the child whole; a path the system cannot take is refused, never
// cut.
TEST_F(Autocompile, LongCommandsAndPathsRunWholeAndUnusableOnesAreRefused)
{
    const std::string folder = kvtest::long_folder_path(dir_, 1100);
    ASSERT_FALSE(folder.empty());
    const std::string word(5000, 'a');
    autocompile_set_cache_paths((folder + "/cache").c_str(), (folder + "/overlay_captures.json").c_str());
    const char* argv[] = {kShell, "-c",
                          "printf '%s %s %s' \"${#1}\" \"$PSX_OVERLAY_CAPTURES\" \"$(pwd -P)\" > seen.txt; "
                          "echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'",
                          "sh", word.c_str(), nullptr};
    autocompile_configure_argv(argv, folder.c_str());
    ASSERT_EQ(autocompile_configured(), 1);
    ASSERT_EQ(autocompile_request(), 1);
    finish_run();
    EXPECT_EQ(kvtest::read_file(folder + "/seen.txt"),
              "5000 " + folder + "/overlay_captures.json " + std::filesystem::canonical(folder).string());
    EXPECT_NE(status().find("\"fails\":0,"), std::string::npos);

    autocompile_reset();
    std::string too_long = dir_;
    while (too_long.size() < 4200)
        too_long += "/" + std::string(200, 'c');
    autocompile_set_cache_paths("/tmp/cache", (too_long + "/overlay_captures.json").c_str());
    autocompile_configure("python3 -c pass", nullptr);
    EXPECT_EQ(autocompile_configured(), 0);
    ASSERT_NE(autocompile_degraded_reason(), nullptr);
    const std::string why = autocompile_degraded_reason();
    EXPECT_NE(why.find("capture store path"), std::string::npos) << why;
    EXPECT_NE(why.find("at most 4095 bytes"), std::string::npos) << why;
    EXPECT_EQ(autocompile_request(), 0);
}

TEST_F(Autocompile, ConfigurationChecksReportButKeepTheCommand)
{
    autocompile_configure("no-such-interpreter-kv --recompiler=tools/x --runtime-include \"in c\"", dir_.c_str());
    EXPECT_EQ(autocompile_configured(), 1);
    ASSERT_NE(autocompile_degraded_reason(), nullptr);
    EXPECT_EQ(std::string(autocompile_degraded_reason()),
              "overlay autocompile interpreter \"no-such-interpreter-kv\" does not resolve on PATH; every compile run "
              "will fail and overlay execution will stay in the interpreter.");

    autocompile_reset();
    autocompile_configure("python3 x.py --recompiler tools/x", dir_.c_str());
    ASSERT_NE(autocompile_degraded_reason(), nullptr);
    EXPECT_NE(std::string(autocompile_degraded_reason())
                  .find("--recompiler \"tools/x\" does not exist (resolved to \"" + dir_ + "/tools/x\")"),
              std::string::npos);

    // A failed launch counts as a failed run.
    autocompile_reset();
    autocompile_set_clock(fake_now);
    autocompile_configure("/nonexistent/kv-compiler", nullptr);
    EXPECT_EQ(autocompile_request(), 0);
    EXPECT_NE(status().find("\"fails\":1,"), std::string::npos);
}

TEST_F(Autocompile, ToolchainProbeIsCached)
{
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    setenv("PATH", "", 1);
    EXPECT_EQ(autocompile_toolchain_available(), 0);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(autocompile_toolchain_available(), 0);
    autocompile_reset();
    EXPECT_EQ(autocompile_toolchain_available(), 1); // gcc is installed here

    // A compiler found only in a folder as long as a program kept deep
    // gives is found whole.
    autocompile_reset();
    const std::string folder = kvtest::long_folder_path(dir_, 1100);
    ASSERT_FALSE(folder.empty());
    std::ofstream(folder + "/cc") << "#!/bin/sh\n";
    ASSERT_EQ(chmod((folder + "/cc").c_str(), 0755), 0);
    setenv("PATH", ("/nonexistent-kv:" + folder).c_str(), 1);
    EXPECT_EQ(autocompile_toolchain_available(), 1);
    setenv("PATH", saved.c_str(), 1);
}

} // namespace
