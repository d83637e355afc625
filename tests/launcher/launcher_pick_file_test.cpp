// The runtime's open-file prompt on the file-dialog layer: a fake zenity
// on PATH answers, the chosen file must match one of the patterns.
#include "launcher/launcher_pick_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "captured_output.h"
#include "disc_builder.h"
#include "fake_dialog.h"
#include "platform/message_box.h"
#include "test_files.h"

namespace {

// pick() passes the count 3 by hand, so a pattern added here also needs that number changed. The
// first test spells out the dialog's filter in this order.
const char* const kPatterns[] = {"*.cue", "*.chd", "*.bin"};

class PickFile : public ::testing::Test {
protected:
    // PATH is saved before a test puts its fake dialog or its bare folder there. An unset PATH is
    // kept as an empty string.
    void SetUp() override
    {
        g_headless = 0;
        dir_ = kvtest::make_temp_dir("pick");
        const char* path = std::getenv("PATH");
        path_ = path ? path : "";
    }
    void TearDown() override
    {
        setenv("PATH", path_.c_str(), 1);
        kvtest::remove_tree(dir_);
    }
    // Writes one byte so that the path exists on disk. The tests choose by the name's extension,
    // not by the content.
    std::string file(const std::string& name)
    {
        kvtest::write_text(dir_ + "/" + name, "x");
        return dir_ + "/" + name;
    }
    int32_t pick(std::string& out)
    {
        return launcher_pick_file("Change PlayStation disc", kPatterns, 3, "PlayStation disc images", out);
    }
    std::string dir_, path_;
};

} // namespace

TEST_F(PickFile, AMatchingFileIsReturnedAndThePatternsReachTheDialog)
{
    const std::string chosen = file("Game (Disc 2).CUE");
    kvtest::FakeDialog tool(dir_, "zenity", {chosen});
    std::string out = "kept";
    ASSERT_EQ(pick(out), 1);
    EXPECT_EQ(out, chosen) << "extensions match in any case";
    // args(1) is the first run of the fake tool. Each letter of an extension turns into a pair, so
    // "*.cue" reaches zenity as "*.[cC][uU][eE]" and the upper-case name above can be picked.
    const std::vector<std::string> args = tool.args(1);
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[2], "--title=Change PlayStation disc");
    EXPECT_EQ(args[3], "--file-filter=PlayStation disc images | *.[cC][uU][eE] *.[cC][hH][dD] *.[bB][iI][nN]");
}

TEST_F(PickFile, CancelledAnswersZeroQuietly)
{
    // Cancelling is an ordinary answer: the prompt returns 0 and prints nothing, unlike the
    // refused file and the absent dialog program below, which return 0 with a text on stderr.
    kvtest::FakeDialog tool(dir_, "zenity", {"CANCEL"});
    std::string out = "kept";
    kvtest::CapturedStderr captured_err;
    EXPECT_EQ(pick(out), 0);
    EXPECT_EQ(captured_err.text(), "");
}

TEST_F(PickFile, AFileOfAnotherTypeIsRefusedWithAWarning)
{
    const std::string chosen = file("notes.txt");
    kvtest::FakeDialog tool(dir_, "zenity", {chosen});
    // No display: the warning's box would be the stand-in's second run.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    std::string out = "kept";
    kvtest::CapturedStderr captured_err;
    EXPECT_EQ(pick(out), 0);
    EXPECT_EQ(captured_err.text(),
              "Change PlayStation disc: That file type is not allowed for this picker.\n"
              "Please choose a file matching the filter (for PlayStation discs, select the .cue sheet).\n"
              "kestrovan: the message box \"Change PlayStation disc\" could not be shown (no display: neither "
              "DISPLAY nor WAYLAND_DISPLAY is set); its text is printed above\n");
    EXPECT_EQ(tool.runs(), 1);
    // out began as "kept", so the empty string proves that a refusal clears it.
    EXPECT_EQ(out, "");
}

TEST_F(PickFile, WithoutADialogProgramTheReasonIsPrinted)
{
    // The temporary folder holds no programs, so the search for zenity and for kdialog both fail.
    // TearDown puts the real PATH back.
    setenv("PATH", dir_.c_str(), 1);
    std::string out = "kept";
    kvtest::CapturedStderr captured_err;
    EXPECT_EQ(pick(out), 0);
    EXPECT_EQ(captured_err.text(),
              "kestrovan: no file dialog (zenity or kdialog) to ask for 'Change PlayStation disc'\n");
}
