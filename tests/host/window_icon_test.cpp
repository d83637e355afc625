// The window icon: where it is searched, and that it reaches a window under
// SDL's dummy video driver. The search runs once per process, and every
// test runs in its own process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host/psx_window_icon.h"
#include "picture_samples.h"
#include "png_writer.h"
#include "test_files.h"

namespace {

class WindowIcon : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = kvtest::make_temp_dir("icon");
        bin = root + "/bin";
        mkdir(bin.c_str(), 0755);
        psx_window_icon_override_exe_path((bin + "/kestrovan").c_str());
        unsetenv("APPIMAGE");
    }
    void TearDown() override
    {
        if (window)
            SDL_DestroyWindow(window);
        if (sdl_up)
            SDL_Quit();
        psx_window_icon_override_exe_path(nullptr);
        kvtest::remove_tree(root);
    }
    void write_png(const std::string& path, int w, int h, uint32_t argb)
    {
        std::string dir = path.substr(0, path.rfind('/'));
        mkdir(dir.c_str(), 0755);
        std::vector<uint32_t> px((size_t)w * h, argb);
        ASSERT_TRUE(png_write_argb(path.c_str(), px.data(), w, h));
    }
    void open_window()
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
        sdl_up = true;
        window = SDL_CreateWindow("icon test", 64, 64, SDL_WINDOW_HIDDEN);
        ASSERT_NE(window, nullptr);
    }
    bool icon_set()
    {
        int w, h;
        uint8_t px[4];
        return platform_sdl_last_window_icon(window, &w, &h, px);
    }
    // The window got an icon of want_w by want_h in the colour the tests
    // write for it, 0xFF102030.
    void expect_icon(int want_w, int want_h)
    {
        int w = 0, h = 0;
        uint8_t px[4] = {0};
        ASSERT_TRUE(platform_sdl_last_window_icon(window, &w, &h, px));
        EXPECT_EQ(w, want_w);
        EXPECT_EQ(h, want_h);
        // Bytes red, green, blue, alpha.
        EXPECT_EQ(px[0], 0x10);
        EXPECT_EQ(px[1], 0x20);
        EXPECT_EQ(px[2], 0x30);
        EXPECT_EQ(px[3], 0xFF);
    }
    std::string root, bin;
    SDL_Window* window = nullptr;
    bool sdl_up = false;
};

TEST_F(WindowIcon, AssetsFolderWinsAndTheIconReachesTheWindow)
{
    write_png(bin + "/assets/kestrovan.png", 16, 8, 0xFF102030u);
    write_png(bin + "/kestrovan.png", 4, 4, 0xFFFFFFFFu);
    EXPECT_EQ(std::string(psx_window_icon_path(nullptr)), bin + "/assets/kestrovan.png");
    open_window();
    psx_apply_window_icon(window, nullptr);
    expect_icon(16, 8);
}

TEST_F(WindowIcon, ParentAssetsFolderIsTheLastCandidate)
{
    write_png(root + "/assets/kestrovan.png", 2, 2, 0xFF000000u);
    EXPECT_EQ(std::string(psx_window_icon_path(nullptr)), bin + "/../assets/kestrovan.png");
}

TEST_F(WindowIcon, DirectoryNamedLikeTheIconIsSkipped)
{
    mkdir((bin + "/assets").c_str(), 0755);
    mkdir((bin + "/assets/kestrovan.png").c_str(), 0755);
    write_png(bin + "/kestrovan.png", 2, 2, 0xFF000000u);
    EXPECT_EQ(std::string(psx_window_icon_path(nullptr)), bin + "/kestrovan.png");
}

TEST_F(WindowIcon, NothingFoundStaysEmptyForTheWholeRun)
{
    EXPECT_STREQ(psx_window_icon_path(nullptr), "");
    write_png(bin + "/kestrovan.png", 2, 2, 0xFF000000u);  // too late: searched once
    EXPECT_STREQ(psx_window_icon_path("/elsewhere/prog"), "");
    open_window();
    psx_apply_window_icon(window, nullptr);
    EXPECT_FALSE(icon_set());
}

TEST_F(WindowIcon, UnusableFilesLeaveTheIconUnchanged)
{
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"jpeg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20)},
        {"truncated png", std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16)},
    };
    open_window();
    for (const auto& c : cases) {
        std::ofstream(bin + "/kestrovan.png", std::ios::binary) << c.bytes;
        EXPECT_EQ(std::string(psx_window_icon_path(nullptr)), bin + "/kestrovan.png");
        psx_apply_window_icon(window, nullptr);
        EXPECT_FALSE(icon_set()) << c.name;
    }
    // Whole pictures of every other format, a TGA among them, are no icon.
    std::vector<kvtest::ForeignPicture> others = kvtest::foreign_pictures();
    others.push_back({"tga", kvtest::tga_whole(2, 4, 4, 32)});
    for (const auto& o : others) {
        std::ofstream(bin + "/kestrovan.png", std::ios::binary)
            .write((const char*)o.bytes.data(), (std::streamsize)o.bytes.size());
        psx_apply_window_icon(window, nullptr);
        EXPECT_FALSE(icon_set()) << o.name;
    }
}

// An icon larger than a window system takes reaches the window shrunk to
// 256 pixels on its longer side, its colour kept.
TEST_F(WindowIcon, LargeIconReachesTheWindowShrunk)
{
    write_png(bin + "/kestrovan.png", 2048, 1024, 0xFF102030u);
    open_window();
    psx_apply_window_icon(window, nullptr);
    expect_icon(256, 128);
}

TEST_F(WindowIcon, NullWindowDoesNotRunTheSearch)
{
    write_png(bin + "/kestrovan.png", 2, 2, 0xFF000000u);
    psx_window_icon_override_exe_path("/nonexistent/kestrovan");
    psx_apply_window_icon(nullptr, nullptr);
    psx_window_icon_override_exe_path((bin + "/kestrovan").c_str());
    EXPECT_EQ(std::string(psx_window_icon_path(nullptr)), bin + "/kestrovan.png");
}

// The executable's path is taken whole, however long: the icon beside a
// program in a long folder is its own, never the AppImage's. Only when the
// system names no executable does the search go on to the AppImage.
TEST_F(WindowIcon, LongExecutablePathIsTakenWholeAndAnUnnamedOneFallsBackToAppImage)
{
    const std::string folder = kvtest::long_folder_path(root, 1100);
    ASSERT_FALSE(folder.empty());
    write_png(folder + "/kestrovan.png", 2, 2, 0xFF000000u);
    write_png(root + "/app/kestrovan.png", 2, 2, 0xFF000000u);
    setenv("APPIMAGE", (root + "/app/Kestrovan.AppImage").c_str(), 1);
    psx_window_icon_override_exe_path((folder + "/kestrovan").c_str());
    EXPECT_EQ(std::string(psx_window_icon_path(nullptr)), folder + "/kestrovan.png");
    psx_window_icon_override_exe_path("");
    EXPECT_EQ(std::string(psx_window_icon_path(nullptr)), root + "/app/kestrovan.png");
}

TEST_F(WindowIcon, Argv0IsUsedWhenNoOtherSourceAnswers)
{
    psx_window_icon_override_exe_path("");
    write_png(root + "/argv/kestrovan.png", 2, 2, 0xFF000000u);
    EXPECT_EQ(std::string(psx_window_icon_path((root + "/argv/prog").c_str())), root + "/argv/kestrovan.png");
}

} // namespace
