#include "platform/file_dialog.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "captured_output.h"
#include "case_names.h"
#include "child_wait.h"
#include "disc_builder.h"
#include "fake_dialog.h"
#include "platform/message_box.h"
#include "test_files.h"

extern "C" char** environ;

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

// The locale each dialog starts with: the player's when all of it loads
// and it is UTF-8, else C.UTF-8 over all of it, so that the path it prints
// is the one picked (in "C" every letter outside ASCII comes back as "?").
struct LocaleCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env; // set for the run; LANG, LANGUAGE, LC_* unset before
    const char* lc_all;                                    // the dialog's LC_ALL, or null for none
};

void PrintTo(const LocaleCase& c, std::ostream* os) { *os << c.name; }

class DialogLocale : public FileDialogTest, public ::testing::WithParamInterface<LocaleCase> {};

TEST_P(DialogLocale, IsOneWhosePathsComeBackWhole)
{
    const LocaleCase& c = GetParam();
    std::vector<std::string> locale_vars;
    for (char** e = environ; e && *e; ++e) {
        const std::string name = std::string(*e).substr(0, std::string(*e).find('='));
        if (name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0)
            locale_vars.push_back(name);
    }
    for (const std::string& name : locale_vars)
        unsetenv(name.c_str());
    for (const auto& [name, value] : c.env)
        setenv(name, value, 1);
    // A stand-in that keeps the environment it was given.
    kvtest::write_text(dir_ + "/zenity", "#!/bin/sh\n/usr/bin/env > '" + dir_ + "/env.txt'\nprintf '%s\\n' '" +
                                             picked_ + "'\n");
    chmod((dir_ + "/zenity").c_str(), 0755);
    setenv("PATH", dir_.c_str(), 1);
    char out[4096] = "";
    EXPECT_EQ(ask(out, sizeof out), PLATFORM_DIALOG_PICKED);
    const std::string env = "\n" + kvtest::read_file(dir_ + "/env.txt");
    const size_t at = env.find("\nLC_ALL=");
    const std::string lc_all = at == std::string::npos ? "" : env.substr(at + 8, env.find('\n', at + 1) - at - 8);
    EXPECT_EQ(lc_all, c.lc_all ? c.lc_all : "") << env;
    // What the player set stays for the rest (LANGUAGE, messages).
    for (const auto& [name, value] : c.env)
        if (std::string(name) != "LC_ALL")
            EXPECT_NE(env.find("\n" + std::string(name) + "=" + value + "\n"), std::string::npos) << name << env;
}

INSTANTIATE_TEST_SUITE_P(
    Environments, DialogLocale,
    ::testing::Values(LocaleCase{"none set", {}, "C.UTF-8"},
                      LocaleCase{"POSIX over all", {{"LC_ALL", "POSIX"}}, "C.UTF-8"},
                      LocaleCase{"a UTF-8 locale that is not installed", {{"LANG", "xx_YY.UTF-8"}}, "C.UTF-8"},
                      LocaleCase{"UTF-8 characters with messages that do not load",
                                 {{"LC_CTYPE", "C.UTF-8"}, {"LC_MESSAGES", "xx_YY.UTF-8"}},
                                 "C.UTF-8"},
                      LocaleCase{"the player's UTF-8 locale", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "ru"}}, nullptr},
                      LocaleCase{"UTF-8 characters alone", {{"LC_CTYPE", "C.UTF-8"}}, nullptr}),
    kvtest::CaseName());

// An answer that cannot be the file the player picked is refused, and the
// player is told why in the dialog's name; nothing changes.
enum class Asked { Open, Folder, Save };

struct RefusalCase {
    const char* name;
    Asked asked;
    const char* answer; // below the test's folder ("@" for the folder itself), or as it stands when it has no "/"
    const char* why;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class DialogRefusal : public FileDialogTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DialogRefusal, IsSaidAndChangesNothing)
{
    const RefusalCase& c = GetParam();
    mkdir((dir_ + "/saves").c_str(), 0755);
    const std::string answer = std::string(c.answer) == "@" ? dir_
                               : std::strchr(c.answer, '/') ? dir_ + "/" + c.answer
                                                            : std::string(c.answer);
    kvtest::FakeDialog tool(dir_, "zenity", {answer});
    // No display: the refusal's box would be the stand-in's second run.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    char out[4096] = "unchanged";
    kvtest::CapturedStderr captured_err;
    const char* title = "Pick \"it\"";
    const int32_t rc = c.asked == Asked::Open     ? ask(out, sizeof out)
                       : c.asked == Asked::Folder ? platform_select_folder_dialog(title, out, sizeof out)
                                                  : platform_save_file_dialog(title, kFilters, 2, out, sizeof out);
    const std::string err = captured_err.text();
    EXPECT_EQ(rc, PLATFORM_DIALOG_CANCELLED);
    EXPECT_STREQ(out, "unchanged");
    EXPECT_EQ(err, "Pick \"it\": The chosen path " + answer + " cannot be used: " + c.why +
                       ". Nothing was changed.\nkestrovan: the message box \"Pick \"it\"\" could not be shown (no "
                       "display: neither DISPLAY nor WAYLAND_DISPLAY is set); its text is printed above\n");
    EXPECT_EQ(tool.runs(), 1) << "nothing else is asked";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DialogRefusal,
    ::testing::Values(RefusalCase{"a file that is not there", Asked::Open, "./gone.cue", "it names no file"},
                      RefusalCase{"a folder for a file", Asked::Open, "@", "it is a folder, not a file"},
                      RefusalCase{"a path without its folder", Asked::Open, "game.cue", "it is not a whole path"},
                      RefusalCase{"a file for a folder", Asked::Folder, "./My Game (Disc 1).cue", "it is not a folder"},
                      RefusalCase{"a folder that is not there", Asked::Folder, "./gone", "it names no folder"},
                      RefusalCase{"a new file in a folder that is not there", Asked::Save, "gone/card.mcd",
                                  "its folder does not exist"},
                      RefusalCase{"a folder to write", Asked::Save, "./saves", "it is a folder, not a file"}),
    kvtest::CaseName());

// A file to write that is there already is replaced only when the player,
// asked by the very name that will be written, says yes; a name that is
// not UTF-8 text is shown with U+FFFD for its stray bytes and kept whole.
struct ReplaceCase {
    const char* name;
    const char* tool;
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class ReplaceQuestion : public FileDialogTest, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(ReplaceQuestion, NamesTheFileAndOnlyYesReplacesIt)
{
    const std::string tool_name = GetParam().tool;
    const std::string card = dir_ + "/carte\xE9.mcd";
    kvtest::write_text(card, "SAVES");
    kvtest::FakeDialog tool(dir_, tool_name.c_str(), {card, "CANCEL", card, "yes"});
    char out[4096] = "unchanged";
    EXPECT_EQ(platform_save_file_dialog("New card", kFilters, 2, out, sizeof out), PLATFORM_DIALOG_CANCELLED);
    EXPECT_STREQ(out, "unchanged");
    ASSERT_EQ(tool.runs(), 2) << "the player is asked";
    const std::string text = "The file " + dir_ + "/carte\xEF\xBF\xBD.mcd already exists.\n\n"
                             "Replace it? What it holds now is lost.";
    const std::string exe = dir_ + "/" + tool_name;
    const std::vector<std::string> question =
        tool_name == "zenity"
            ? std::vector<std::string>{exe, "--question", "--title=New card", "--no-markup", "--default-cancel",
                                       "--text=" + text}
            : std::vector<std::string>{exe, "--title", "New card", "--warningyesno", text};
    EXPECT_EQ(tool.args(2), question);
    const std::vector<std::string> chooser = tool.args(1);
    EXPECT_EQ(std::find(chooser.begin(), chooser.end(), "--confirm-overwrite"), chooser.end())
        << "the chooser's own question would be about the name it read";

    EXPECT_EQ(platform_save_file_dialog("New card", kFilters, 2, out, sizeof out), PLATFORM_DIALOG_PICKED);
    EXPECT_EQ(std::string(out), card);
    EXPECT_EQ(kvtest::read_file(card), "SAVES");
}

INSTANTIATE_TEST_SUITE_P(Tools, ReplaceQuestion,
                         ::testing::Values(ReplaceCase{"zenity", "zenity"}, ReplaceCase{"kdialog", "kdialog"}),
                         kvtest::CaseName());

TEST(MessageBox, TextGoesToStandardError)
{
    // No display, so no box can block; the line after each text says so.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    g_headless = 0;
    kvtest::CapturedStderr captured_err;
    launcher_warning("BIOS Mismatch", "line one\nline two");
    launcher_info("Title \xe2\x80\x94 info", "");
    const char no_display[] = "could not be shown (no display: neither DISPLAY nor WAYLAND_DISPLAY is set); its text "
                              "is printed above\n";
    EXPECT_EQ(captured_err.text(), std::string("BIOS Mismatch: line one\nline two\n") +
                                       "kestrovan: the message box \"BIOS Mismatch\" " + no_display +
                                       "Title \xe2\x80\x94 info: \n" +
                                       "kestrovan: the message box \"Title \xe2\x80\x94 info\" " + no_display);
}

} // namespace
