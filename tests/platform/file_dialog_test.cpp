#include "platform/file_dialog.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "captured_output.h"
#include "child_wait.h"
#include "disc_builder.h"
#include "fake_dialog.h"
#include "platform/message_box.h"
#include "test_files.h"

namespace {

const PlatformFileFilter kFilters[2] = {{"PS1 Disc Images (*.cue;*.bin)", "*.cue;*.bin"}, {"All Files (*.*)", "*.*"}};

class FileDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kvtest::make_temp_dir("dialog");
        picked_ = dir_ + "/My Game (Disc 1).cue";
        kvtest::write_text(picked_, "x");
        const char* path = std::getenv("PATH");
        path_ = path ? path : "";
        headless_ = g_headless;
        g_headless = 0;
    }
    // Later tests start compilers and tools through PATH, and read the
    // headless flag as the start options left it.
    void TearDown() override
    {
        g_headless = headless_;
        setenv("PATH", path_.c_str(), 1);
        kvtest::remove_tree(dir_);
    }
    int32_t ask(char* out, uint64_t size)
    {
        return platform_open_file_dialog("Pick \"it\"", kFilters, 2, out, size);
    }
    std::string dir_;
    std::string picked_;
    std::string path_;
    int32_t headless_ = 0;
};

TEST_F(FileDialogTest, ZenityGetsOneArgumentPerItem)
{
    kvtest::FakeDialog tool(dir_, "zenity", {picked_});
    char out[4096] = "unchanged";
    ASSERT_EQ(ask(out, sizeof out), PLATFORM_DIALOG_PICKED);
    EXPECT_EQ(std::string(out), picked_);
    const std::vector<std::string> expected = {
        dir_ + "/zenity", "--file-selection", "--title=Pick \"it\"",
        "--file-filter=PS1 Disc Images (*.cue;*.bin) | *.[cC][uU][eE] *.[bB][iI][nN]", "--file-filter=All Files (*.*) | *"};
    EXPECT_EQ(tool.args(1), expected);
}

TEST_F(FileDialogTest, KdialogWhenZenityIsMissing)
{
    kvtest::FakeDialog tool(dir_, "kdialog", {picked_});
    char out[4096] = "";
    ASSERT_EQ(ask(out, sizeof out), PLATFORM_DIALOG_PICKED);
    EXPECT_EQ(std::string(out), picked_);
    const std::vector<std::string> expected = {dir_ + "/kdialog", "--title", "Pick \"it\"", "--getopenfilename", ".",
                                               "*.[cC][uU][eE] *.[bB][iI][nN]|PS1 Disc Images (*.cue;*.bin)\n*|All Files (*.*)"};
    EXPECT_EQ(tool.args(1), expected);
}

TEST_F(FileDialogTest, CancelAndUnusableAnswersLeaveOutAlone)
{
    // Cancel, a file that does not exist, a folder, and a path too long for
    // the caller's buffer all read as a cancel.
    kvtest::FakeDialog tool(dir_, "zenity", {"CANCEL", dir_ + "/gone.bin", dir_, picked_});
    char out[16] = "unchanged";
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ask(out, sizeof out), PLATFORM_DIALOG_CANCELLED) << i;
        EXPECT_STREQ(out, "unchanged") << i;
    }
    EXPECT_EQ(tool.runs(), 4);
}

TEST_F(FileDialogTest, NoDialogWithoutAToolOrWhileHeadless)
{
    setenv("PATH", dir_.c_str(), 1);
    char out[64] = "unchanged";
    EXPECT_EQ(ask(out, sizeof out), PLATFORM_DIALOG_NONE);

    kvtest::FakeDialog tool(dir_, "zenity", {picked_});
    g_headless = 1;
    EXPECT_EQ(ask(out, sizeof out), PLATFORM_DIALOG_NONE);
    EXPECT_EQ(tool.runs(), 0);
    EXPECT_STREQ(out, "unchanged");
}

// A dialog that answers and exits but leaves a helper holding its output
// (a desktop daemon started on first use) is done when it exits, not
// minutes later when the helper lets go.
TEST_F(FileDialogTest, AnswerComesWhenTheDialogExits)
{
    for (const char* prefix : {"", "/usr/bin/setsid "}) {
        SCOPED_TRACE(prefix[0] ? "helper in a session of its own" : "helper in the dialog's group");
        const std::string pid_file = dir_ + "/helper.pid";
        unlink(pid_file.c_str());
        // PATH holds this folder alone: every tool by its path.
        kvtest::write_text(dir_ + "/zenity",
                           std::string("#!/bin/sh\n") + prefix +
                               "/bin/sh -c 'echo $$ > \"$0.tmp\"; /usr/bin/mv \"$0.tmp\" \"$0\"; "
                               "exec " + kvtest::kHold + "' '" + pid_file + "' &\n"
                               "while [ ! -e '" + pid_file + "' ]; do /usr/bin/sleep 0.01; done\n"
                               "printf '%s\\n' '" + picked_ + "'\n");
        chmod((dir_ + "/zenity").c_str(), 0755);
        setenv("PATH", dir_.c_str(), 1);
        char out[4096] = "";
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ask(out, sizeof out), PLATFORM_DIALOG_PICKED);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
        EXPECT_EQ(std::string(out), picked_);
        const pid_t helper = kvtest::read_pid_file(pid_file);
        ASSERT_GT(helper, 0);
        if (prefix[0]) {
            EXPECT_TRUE(kvtest::process_runs(helper)) << "out of the dialog's group: the test ends it";
            EXPECT_TRUE(kvtest::end_process(helper));
        } else {
            EXPECT_TRUE(kvtest::process_ends(helper)) << "went with the dialog's group";
        }
    }
}

TEST(MessageBox, TextGoesToStandardError)
{
    // SDL's video subsystem is not up in tests, so no box can block.
    g_headless = 0;
    kvtest::CapturedStderr captured_err;
    launcher_warning("BIOS Mismatch", "line one\nline two");
    launcher_info("Title \xe2\x80\x94 info", "");
    EXPECT_EQ(captured_err.text(),
              "BIOS Mismatch: line one\nline two\nTitle \xe2\x80\x94 info: \n");
}

} // namespace
