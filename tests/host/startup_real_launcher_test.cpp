// The runtime's start-up with the real launcher window on the tests' X
// server: a script closes it, or clicks PLAY and the game boots with the
// disc and BIOS the launcher was given; a large window icon beside the
// program reaches both windows shrunk.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "disc_builder.h"
#include "host/guest_start.h"
#include "host/host_frame.h"
#include "host/launcher_handoff.h"
#include "launcher/launcher_ui.h"
#include "platform/sdl_video.h"
#include "png_writer.h"
#include "startup_fixture.h"
#include "xvfb_server.h"

namespace {

testing::Environment* const kXvfb = testing::AddGlobalTestEnvironment(new kvtest::XvfbEnvironment);

int g_boots = 0;
void note_boot(CPUState*) { g_boots++; }

// The icon the game window carries when the guest starts.
int g_icon_w = 0, g_icon_h = 0;
void note_boot_and_icon(CPUState*)
{
    g_boots++;
    uint8_t first[4];
    if (!platform_sdl_last_window_icon(sdl_window, &g_icon_w, &g_icon_h, first))
        g_icon_w = g_icon_h = 0;
}

class RealLauncher : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kvtest::XvfbEnvironment::ensure(), "");
        setenv("SDL_VIDEODRIVER", "x11", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("LNG_FORCE_USABLE_BOUNDS", "1920x1040", 1);
        unsetenv("PSX_NO_LAUNCHER");
        unsetenv("PSX_HEADLESS");
        unsetenv("LNG_SCRIPT");
        unsetenv("LNG_SMOKE_FRAMES");
        g_boots = 0;
        fake_backend_install();
        launcher_handoff_set_runner(nullptr);
        guest_start_set_enter_hook(note_boot);
        bios_ = folder_.retail_bios();
        const std::string tree = folder_.path("tree");
        kvtest::make_dirs(tree);
        kvtest::write_text(tree + "/SYSTEM.CNF", "BOOT = cdrom:\\SLUS_123.45;1\r\n");
        kvtest::write_text(tree + "/SLUS_123.45", "PS-X EXE");
        disc_ = folder_.path("Game.bin");
        kvtest::write_bytes(disc_, kvtest::iso_to_mode2_form1(kvtest::build_iso(tree, "GAME DISC")));
    }
    void TearDown() override
    {
        unsetenv("LNG_SCRIPT");
        unsetenv("LNG_SMOKE_FRAMES");
        unsetenv("LNG_FORCE_USABLE_BOUNDS");
    }
    int run() { return kvstart::run_main(folder_.exe(), {"--bios", bios_, "--disc", disc_}); }
    kvstart::Folder folder_{"reallaunch"};
    std::string bios_, disc_;
};

} // namespace

// Each run is a fresh process: the runtime's start-up and SDL's drivers
// keep process-wide state that earlier tests of this program leave behind.
#define IN_FRESH_PROCESS(body)                                                                                     \
    do {                                                                                                           \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                                           \
        EXPECT_EXIT(                                                                                               \
            {                                                                                                      \
                body;                                                                                              \
                std::exit(0);                                                                                      \
            },                                                                                                     \
            testing::ExitedWithCode(0), "");                                                                       \
    } while (0)

#define CHILD_CHECK(cond, what)                                                                                    \
    do {                                                                                                           \
        if (!(cond)) {                                                                                             \
            std::fprintf(stderr, "check failed: %s\n", what);                                                     \
            std::exit(1);                                                                                          \
        }                                                                                                          \
    } while (0)

TEST_F(RealLauncher, AScriptThatQuitsEndsTheProgramWithoutBooting)
{
    IN_FRESH_PROCESS({
        setenv("LNG_SCRIPT", "view:settings;wait:2;quit", 1);
        testing::internal::CaptureStdout();
        const int rc = run();
        const std::string out = testing::internal::GetCapturedStdout();
        CHILD_CHECK(rc == 0, "the program ends with status 0");
        CHILD_CHECK(out.find("kestrovan: launcher closed; exiting.") != std::string::npos, "closed line");
        CHILD_CHECK(g_boots == 0, "nothing boots");
    });
}

TEST_F(RealLauncher, PlayBootsWithTheLaunchersChoices)
{
    IN_FRESH_PROCESS({
        // A short run lays PLAY out and shows it enabled for this disc.
        setenv("LNG_SMOKE_FRAMES", "2", 1);
        testing::internal::CaptureStdout();
        const int rc = run();
        testing::internal::GetCapturedStdout();
        CHILD_CHECK(rc == 0, "a smoke run closes the launcher");
        CHILD_CHECK(g_shell_layout.play_enabled, "PLAY is enabled for a good disc");
        CHILD_CHECK(g_boots == 0, "nothing boots from a smoke run");
        unsetenv("LNG_SMOKE_FRAMES");
        const LauncherRect r = g_shell_layout.play;
        const std::string script = "wait:2;click:" + std::to_string((int)(r.x + r.w / 2)) + "," +
                                   std::to_string((int)(r.y + r.h / 2)) + ";wait:30";
        setenv("LNG_SCRIPT", script.c_str(), 1);
        run();
        CHILD_CHECK(g_boots == 1, "PLAY boots the game");
        const std::string disc_cfg = kvtest::read_file(folder_.path("disc.cfg"));
        CHILD_CHECK(disc_cfg.find("Game.bin") != std::string::npos, "the disc is remembered");
    });
}

class RealWindowsIcon : public RealLauncher, public ::testing::WithParamInterface<int> {};

// A whole kestrovan.png far larger than a window system takes as one
// property (an X server refuses a 2048 x 2048 one, and Xlib's default
// answer ends the program with status 1): the launcher that start-up opens
// and then the game window carry it shrunk, and the run ends as it should.
TEST_P(RealWindowsIcon, ALargeIconIsShrunkInTheLauncherAndTheGameWindow)
{
    const int side = GetParam();
    IN_FRESH_PROCESS({
        std::vector<uint32_t> px((size_t)side * (size_t)side, 0xFF2060A0u);
        CHILD_CHECK(png_write_argb(folder_.path("kestrovan.png").c_str(), px.data(), side, side), "icon written");
        setenv("LNG_SMOKE_FRAMES", "2", 1);
        testing::internal::CaptureStdout();
        int rc = run();
        testing::internal::GetCapturedStdout();
        CHILD_CHECK(rc == 0, "the launcher's smoke run ends with status 0");
        unsetenv("LNG_SMOKE_FRAMES");
        guest_start_set_enter_hook(note_boot_and_icon);
        testing::internal::CaptureStdout();
        rc = kvstart::run_main(folder_.exe(), {"--no-launcher", "--bios", bios_, "--disc", disc_});
        testing::internal::GetCapturedStdout();
        CHILD_CHECK(rc == 0, "the game's run ends with status 0");
        CHILD_CHECK(g_boots == 1, "the game boots");
        CHILD_CHECK(g_icon_w == 256 && g_icon_h == 256, "the game window's icon is 256 x 256");
    });
}

INSTANTIATE_TEST_SUITE_P(Sides, RealWindowsIcon, ::testing::Values(1024, 2048, 4096),
                         [](const ::testing::TestParamInfo<int>& i) { return "side_" + std::to_string(i.param); });
