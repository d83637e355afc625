// Paths longer than the launcher's old 512- and 1024-byte fields reach the
// model whole by every road (the desktop dialog, the built-in browser, a
// new memory card, the setters the pages call), and a path the system
// cannot open whole is refused by name, leaving the model as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "captured_output.h"
#include "disc_builder.h"
#include "fake_dialog.h"
#include "launcher/launcher_model_internal.h"
#include "launcher/launcher_ui.h"
#include "launcher_test_util.h"
#include "platform/file_dialog.h"
#include "platform/fs.h"
#include "platform/message_box.h"
#include "test_files.h"

namespace {

const char* const kPsx[] = {"*.cue", "*.bin", "*.car"};

struct Model {
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    DudedoLauncherCSettings settings = kvlaunch::zero_settings();
    std::unique_ptr<LauncherModel> m = kvlaunch::make_model();
    Model() { launcher_model_init(m.get(), &settings, &info, nullptr); }
};

// A folder of 1500 bytes below a fresh scratch folder, with a disc image in
// it: the file's path is longer than any of the old fields.
class LongFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = kvtest::long_folder_path(dir_.dir(), 1500);
        ASSERT_FALSE(folder_.empty());
        disc_ = folder_ + "/Game of the Cairn.cue";
        kvtest::write_text(disc_, "x");
        g_headless = 0;
    }
    void TearDown() override { builtin_picker_cancel(); }
    // The model writes its setup sidecars in the working and program folders.
    kvlaunch::WorkFolders work_;
    kvlaunch::TempDir dir_{"long_paths"};
    std::string folder_;
    std::string disc_;
};

TEST_F(LongFolder, TheDesktopDialogsAnswerReachesTheModelWhole)
{
    Model md;
    kvtest::FakeDialog tool(dir_.dir(), "zenity", {disc_});
    request_file_picker(md.m.get(), BUILTIN_PICKER_GAME, "Select Disc", kPsx, 3, "PlayStation disc", 0);
    EXPECT_EQ(tool.runs(), 1);
    EXPECT_EQ(std::string(md.m->rom_path), disc_);
    EXPECT_FALSE(builtin_picker_view().open) << "an answer is not a cancel";
}

TEST_F(LongFolder, TheBuiltInBrowserKeepsTheFolderAndTheFileWhole)
{
    Model md;
    open_builtin_file_picker(md.m.get(), BUILTIN_PICKER_GAME, nullptr, kPsx, 3, nullptr, 0);
    builtin_picker_set_folder(folder_.c_str());
    EXPECT_EQ(std::string(builtin_picker_view().folder), folder_);
    EXPECT_STREQ(builtin_picker_view().error, "");
    builtin_picker_set_selected(disc_.c_str());
    EXPECT_EQ(builtin_picker_use_selected(md.m.get()), 1) << builtin_picker_view().error;
    EXPECT_EQ(std::string(md.m->rom_path), disc_);
}

TEST_F(LongFolder, TheToolchainZipIsKeptWhole)
{
    Model md;
    const std::string zip = folder_ + "/cmake-clang-v1.zip";
    kvtest::write_text(zip, "PK");
    const char* const kZip[] = {"*.zip"};
    open_builtin_file_picker(md.m.get(), BUILTIN_PICKER_TOOLCHAIN, nullptr, kZip, 1, nullptr, 0);
    builtin_picker_set_folder(folder_.c_str());
    builtin_picker_set_selected(zip.c_str());
    EXPECT_EQ(builtin_picker_use_selected(md.m.get()), 1) << builtin_picker_view().error;
    EXPECT_EQ(std::string(md.m->toolchain_zip_path), zip);
}

// Typed into the browser's fields past what the system opens, a path fills
// the field and is refused with its reason, never taken cut to it.
TEST_F(LongFolder, ABrowserFieldFilledPastThePathLimitIsRefused)
{
    Model md;
    open_builtin_file_picker(md.m.get(), BUILTIN_PICKER_GAME, nullptr, kPsx, 3, nullptr, 0);
    builtin_picker_set_folder(folder_.c_str());
    std::string typed = disc_;
    while (typed.size() < 5000)
        typed = folder_ + "/" + std::string(200, 'q') + typed.substr(folder_.size());
    // The field holds what was typed, whole.
    builtin_picker_type_selected(typed.c_str());
    EXPECT_EQ(builtin_picker_view().selected_file, typed);
    EXPECT_EQ(builtin_picker_use_selected(md.m.get()), 0);
    EXPECT_STREQ(builtin_picker_view().error, "That path cannot be used: its name is too long (at most 4095 bytes).");
    EXPECT_EQ(std::string(md.m->rom_path), "");
}

TEST_F(LongFolder, NewMemoryCardIsMadeUnderItsWholeName)
{
    Model md;
    const std::string card = folder_ + "/card1.mcd";
    launcher_model_new_memcard(md.m.get(), 0, card.c_str());
    EXPECT_STREQ(md.m->memcards[0].failure, "");
    EXPECT_EQ(std::string(md.m->settings.memcard_path[0]), card);
    struct stat st;
    EXPECT_EQ(stat(card.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 131072);
}

TEST_F(LongFolder, BiosAndDiscSlotPathsAreKeptWhole)
{
    Model md;
    const std::string bios = folder_ + "/scph1001.bin";
    launcher_model_set_bios_path(md.m.get(), bios.c_str());
    EXPECT_EQ(std::string(md.m->settings.bios_path), bios);
    launcher_model_set_memcard_path(md.m.get(), 1, (folder_ + "/card2.mcd").c_str());
    EXPECT_EQ(std::string(md.m->settings.memcard_path[1]), folder_ + "/card2.mcd");
}

// Past PATH_MAX, or with a name over NAME_MAX, nothing is cut to fit: the
// request is refused with the reason and the model keeps what it had.
TEST_F(LongFolder, PathsTheSystemCannotOpenAreRefusedByName)
{
    Model md;
    launcher_model_set_rom(md.m.get(), disc_.c_str());
    launcher_model_set_memcard_path(md.m.get(), 0, (folder_ + "/card1.mcd").c_str());
    std::string too_long = folder_;
    while (too_long.size() < 4200)
        too_long += "/" + std::string(200, 'q');
    const std::string long_name = folder_ + "/" + std::string(256, 'n') + ".cue";
    for (const std::string& bad : {too_long + "/x.cue", long_name}) {
        SCOPED_TRACE(bad.size());
        kvtest::CapturedStderr captured_err;
        launcher_model_set_rom(md.m.get(), bad.c_str());
        launcher_model_set_memcard_path(md.m.get(), 0, bad.c_str());
        launcher_model_new_memcard(md.m.get(), 1, bad.c_str());
        const std::string err = captured_err.text();
        EXPECT_EQ(std::string(md.m->rom_path), disc_);
        EXPECT_EQ(std::string(md.m->settings.memcard_path[0]), folder_ + "/card1.mcd");
        const std::string why = bad == long_name ? "a name in it is too long (at most 255 bytes between slashes)"
                                                 : "its name is too long (at most 4095 bytes)";
        EXPECT_NE(err.find("kestrovan: disc " + bad + " refused: " + why + "\n"), std::string::npos) << err;
        EXPECT_NE(err.find("kestrovan: memory card " + bad + " refused: " + why + "\n"), std::string::npos);
        EXPECT_NE(std::string(md.m->memcards[1].failure).find(why), std::string::npos) << md.m->memcards[1].failure;
    }
}

// The desktop dialog's own answer: any length the system opens is an
// answer; a longer one is refused by name, never taken for a cancel
// without a word.
TEST_F(LongFolder, TheDialogTakesAnswersOfAnyOpenableLength)
{
    char out[LAUNCHER_PATH_BYTES];
    {
        kvtest::FakeDialog tool(dir_.dir(), "zenity", {disc_});
        EXPECT_EQ(platform_open_file_dialog("t", nullptr, 0, out, sizeof out), PLATFORM_DIALOG_PICKED);
        EXPECT_EQ(std::string(out), disc_);
    }
    std::string too_long = folder_;
    while (too_long.size() < 4200)
        too_long += "/" + std::string(200, 'q');
    {
        kvlaunch::TempDir tools("long_paths_tool");
        kvtest::FakeDialog tool(tools.dir(), "zenity", {too_long});
        kvtest::CapturedStderr captured_err;
        EXPECT_EQ(platform_save_file_dialog("t", nullptr, 0, out, sizeof out), PLATFORM_DIALOG_CANCELLED);
        const std::string err = captured_err.text();
        EXPECT_NE(err.find("t: The chosen path " + too_long +
                           " cannot be used: its name is too long (at most 4095 bytes). Nothing was changed.\n"),
                  std::string::npos)
            << err;
    }
}

} // namespace
