// Pictures of the launcher's game, saves and setup pages: whole launcher
// runs in the tests' X server (Mesa llvmpipe), driven by LNG_SCRIPT, with
// each capture compared with a golden PNG.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "captured_output.h"
#include "disc_builder.h"
#include "fake_disc_check.h"
#include "golden_picture.h"
#include "launcher/launcher_ui.h"
#include "launcher_test_util.h"
#include "xvfb_server.h"

namespace {

testing::Environment* const kXvfb = testing::AddGlobalTestEnvironment(new kvtest::XvfbEnvironment);

int32_t no_job(const char*, char*, size_t, char* message, size_t message_size, SetupProgressFn, void*)
{
    std::snprintf(message, message_size, "not in this test");
    return 0;
}

class LauncherPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kvtest::XvfbEnvironment::ensure(), "");
        setenv("SDL_VIDEODRIVER", "x11", 1);
        setenv("LNG_FORCE_USABLE_BOUNDS", "1920x1040", 1);
        unsetenv("LNG_SMOKE_FRAMES");
        launcher_platform_set_quit_sdl(1);
    }
    void TearDown() override
    {
        unsetenv("LNG_SCRIPT");
        unsetenv("LNG_FORCE_USABLE_BOUNDS");
    }

    // One launcher run of the model in a w x h window: the script parks
    // the pointer in a corner (no hover), lets modal fades settle (a scripted
    // run steps the GUI's time one 60 Hz frame a frame) and captures the
    // window, which must match the golden picture.
    //
    // Mesa's llvmpipe may round a blend one level apart on another CPU: up
    // to 400 pixels of a page may stray by one level in a channel (runs on
    // another machine saw up to 202); anything more fails.
    void expect_page(const char* name, LauncherModel* m, const LauncherTheme& theme, int w, int h)
    {
        const std::string shot = dir_.path(std::string(name) + ".png");
        setenv("LNG_SCRIPT", ("click:2,2;wait:40;shot:" + shot).c_str(), 1);
        LauncherPlatform p{};
        setenv("LNG_FORCE_USABLE_BOUNDS", "4000x4000", 1);
        ASSERT_NE(launcher_platform_open(&p, "Launcher pages", w, h), 0);
        kvtest::CapturedStderr captured_err;
        launcher_backend_run(&p, m, &theme);
        const std::string err = captured_err.text();
        launcher_platform_close(&p);
        int shot_w = 0, shot_h = 0;
        const std::vector<uint32_t> px = kvtest::load_png_argb(shot, &shot_w, &shot_h);
        ASSERT_EQ(shot_w, w) << err;
        ASSERT_EQ(shot_h, h);
        kvtest::expect_golden_png(std::string(KV_TEST_DATA_DIR) + "/launcher/" + name + ".png", name, px.data(), w,
                                  h, kvtest::GoldenTolerance{400});
    }
    void expect_page(const char* name, const DudedoLauncherCGameInfo& info, const char* disc, int w, int h)
    {
        DudedoLauncherCSettings block = kvlaunch::zero_settings();
        std::unique_ptr<LauncherModel> m = kvlaunch::make_model();
        launcher_model_init(m.get(), &block, &info, disc);
        expect_page(name, m.get(), launcher_theme_for_system(info.system_id), w, h);
    }
    kvlaunch::TempDir dir_{"launcher_pages"};
};

} // namespace

TEST_F(LauncherPages, TheFirstRunWizardAsksForBiosAndDisc)
{
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    info.setup_host = 1;
    info.bios_selectable = 1;
    info.has_generate = 1;
    info.generate_required = 1;
    info.prepare_disc_progress = no_job;
    expect_page("setup_wizard_media", info, nullptr, 900, 700);
}

TEST_F(LauncherPages, TheDashboardShowsTheVerifiedDiscAndTheMemoryCards)
{
    const std::string cue = dir_.path("Vale's Cairn (USA).cue");
    kvtest::write_text(cue, "FILE \"track.bin\" BINARY\n");
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    info.disc_verify = kvtest::disc_check_verified;
    expect_page("dashboard_disc", info, cue.c_str(), 1100, 880);
}

// The shared launcher's cartridge consoles have no dashboard of their own
// in this build; a copy of the SNES profile with this game's dashboard
// shows the game panel's cartridge branch and the saves page.
const char* const kCartDashboard[] = {"game", "controller", "save", nullptr};

TEST_F(LauncherPages, ACartridgeGameShowsItsPasswordAndBatterySaveRows)
{
    const std::string sram = dir_.path("cairn.srm");
    kvtest::write_text(sram, "battery");
    const std::string pw = dir_.path("password.txt");
    kvtest::write_text(pw, "4411-2233-8765\n");
    DudedoLauncherCGameInfo info = kvlaunch::console_info("SUPER NINTENDO");
    info.title = "Vale's Cairn";
    info.region = "USA";
    info.save_ram_path = sram.c_str();
    info.password_text_path = pw.c_str();
    info.password_text_label = "Ward code";
    DudedoLauncherCSettings block = kvlaunch::zero_settings();
    std::unique_ptr<LauncherModel> m = kvlaunch::make_model();
    launcher_model_init(m.get(), &block, &info, nullptr);
    LauncherSystemProfile profile = *m->profile;
    profile.dashboard_panels = kCartDashboard;
    m->profile = &profile;
    expect_page("cartridge_saves", m.get(), launcher_theme_for_system("snes"), 1100, 880);
}
