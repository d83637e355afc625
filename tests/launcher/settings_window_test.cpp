// What the settings pages need from outside the frame: the launcher's font
// with the marks their labels draw (a real window on Xvfb), and the shader
// row's "Folder" button showing the folder through xdg-open.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "fake_dialog.h"
#include "headless_gui.h"
#include "launcher/launcher_ui.h"
#include "platform/link_open.h"
#include "launcher_test_util.h"
#include "sign_wait.h"
#include "xvfb_server.h"

namespace {

TEST(LauncherFont, HasTheMarksThePagesDraw)
{
    ASSERT_EQ(kvtest::XvfbEnvironment::ensure(), "");
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("LNG_SMOKE_FRAMES", "1", 1);
    launcher_platform_set_quit_sdl(1);
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    DudedoLauncherCSettings block = kvlaunch::zero_settings();
    char out[64] = "";
    EXPECT_EQ(dudedo_launcher_run_window("Fonts", &block, &info, nullptr, nullptr, out, sizeof out),
              LAUNCHER_RESULT_CLOSED);
    unsetenv("LNG_SMOKE_FRAMES");
    // "Live ✓" and "Fixed ✓", "W/m²", "PORT · n", the dashes and arrows.
    for (const uint32_t cp : {0x2713u, 0x00B2u, 0x00B7u, 0x2014u, 0x2026u, 0x2192u})
        EXPECT_TRUE(launcher_font_has_glyph(cp)) << std::hex << cp;
    EXPECT_FALSE(launcher_font_has_glyph(0x41)) << "only the listed marks are recorded";
}

// Without the kit's assets/ folder (none stands beside the test program) the
// text face is Debian's Lato, and Japanese glyphs come from the packaged Noto
// Sans CJK only while Japanese is the chosen language.
TEST(LauncherFont, LatoWithoutTheKitsAssetsAndCjkForJapanese)
{
    ASSERT_EQ(kvtest::XvfbEnvironment::ensure(), "");
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("LNG_SMOKE_FRAMES", "1", 1);
    launcher_platform_set_quit_sdl(1);
    static const char* const kLanguages[] = {"en", "ja"};
    for (int32_t chosen : {0, 1}) {
        SCOPED_TRACE(kLanguages[chosen]);
        DudedoLauncherCGameInfo info = kvlaunch::psx_info();
        info.languages = kLanguages;
        info.language_count = 2;
        DudedoLauncherCSettings block = kvlaunch::zero_settings();
        block.language_index = chosen;
        char out[64] = "";
        EXPECT_EQ(dudedo_launcher_run_window("Fonts", &block, &info, nullptr, nullptr, out, sizeof out),
                  LAUNCHER_RESULT_CLOSED);
        EXPECT_EQ(std::string(launcher_font_face()).rfind("Lato-Regular.ttf", 0), 0u) << launcher_font_face();
        EXPECT_EQ(launcher_font_has_glyph(0x3042) != 0, chosen == 1);
        EXPECT_EQ(launcher_font_has_glyph(0x65E5) != 0, chosen == 1);
    }
    unsetenv("LNG_SMOKE_FRAMES");
}

TEST(ShaderFolder, FolderButtonCreatesAndShowsAssetsShaders)
{
    kvlaunch::WorkFolders work;
    kvlaunch::TempDir tools("xdg_open");
    kvtest::FakeDialog opener(tools.dir(), "xdg-open", {"", ""});
    DudedoLauncherCGameInfo info = kvlaunch::console_info("SUPER NINTENDO");
    info.shader_presets_offered = 1;
    DudedoLauncherCSettings settings = kvlaunch::zero_settings();
    auto m = kvlaunch::make_model();
    launcher_model_init(m.get(), &settings, &info, nullptr);
    const LauncherTheme th = launcher_theme_for_system("snes");
    kvtest::HeadlessGui gui(900, 700);
    const auto draw = [&] { panel_video_draw(m.get(), &th); };
    gui.frame(draw, 700, 600);
    ASSERT_FALSE(std::filesystem::exists("assets/shaders"));
    ASSERT_TRUE(gui.click_text("Folder"));
    gui.frame(draw, 700, 600);
    gui.frame(draw, 700, 600);
    EXPECT_TRUE(std::filesystem::is_directory("assets/shaders"));
    // The opener is started in the background.
    kvtest::wait_for_sign([&] { return opener.runs() >= 1; });
    ASSERT_EQ(opener.runs(), 1);
    const std::vector<std::string> args = opener.args(1);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[1], std::filesystem::canonical("assets/shaders").string()) << "one absolute path";

    // A folder that is not there is refused without starting anything.
    EXPECT_EQ(platform_open_folder("no/such/folder"), 0);
    EXPECT_EQ(platform_open_folder(nullptr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(opener.runs(), 1);
}

} // namespace
