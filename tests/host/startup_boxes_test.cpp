// Boxes raised before any window: the notices of start-up (a settings file
// set aside, a disc that is not there, the setup host's way out) come up in
// the desktop's own box on the tests' X server while SDL's video is not up,
// before the launcher opens or in a run without one, and the run goes on
// only once the player has closed the box. The product itself, started as
// a desktop shortcut starts it (a display, no arguments), runs its launcher
// whatever its settings say of skipping it, and the words it leaves with
// come up in a box.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "case_names.h"
#include "child_wait.h"
#include "config/user_settings.h"
#include "desktop_session.h"
#include "disc_builder.h"
#include "host/guest_start.h"
#include "host/launcher_handoff.h"
#include "machine/psx_bios_backend.h"
#include "platform/sdl_core.h"
#include "startup_fixture.h"
#include "test_files.h"
#include "x_keyboard.h"
#include "xvfb_server.h"

namespace {

testing::Environment* const kXvfb = testing::AddGlobalTestEnvironment(new kvtest::XvfbEnvironment);

using kvstart::contains;

std::atomic<int> g_launcher_calls{0};
std::atomic<int> g_boots{0};

int32_t launcher_closes(const char*, DudedoLauncherCSettings*, const DudedoLauncherCGameInfo*, const char*,
                        const char*, char*, int32_t)
{
    g_launcher_calls++;
    return LAUNCHER_RESULT_CLOSED;
}

void note_boot(CPUState*) { g_boots++; }

const char kSetupHostTitle[] = "Setup host \u2014 finish Generate & rebuild";

// What the player saw when the box came up, and whether they closed it.
struct Player {
    bool window_seen = false;
    bool video_up = false;  // SDL's video, while the box was on screen
    int launcher_calls = 0; // launcher windows opened before it
    int boots = 0;          // games started before it
    std::string failure;
};

// Waits for the box titled title, notes what stood then and presses Return
// until it is gone; gives up once returned is set.
std::thread answer_box(const char* title, const std::atomic<bool>* returned, Player* seen)
{
    return std::thread([=] {
        kvtest::XKeyboard keys;
        keys.give_up_when(returned);
        seen->window_seen = keys.error().empty() && keys.focus_window(title) != 0;
        seen->video_up = SDL_WasInit(SDL_INIT_VIDEO) != 0;
        seen->launcher_calls = g_launcher_calls;
        seen->boots = g_boots;
        if (!seen->window_seen || !keys.press_until_closed("Return"))
            seen->failure = keys.error();
    });
}

struct EarlyBoxCase {
    const char* name;
    const char* title;     // the box's
    const char* settings;  // settings.toml, or null for none
    bool setup_host;       // no code backend linked (else the fake one, with its BIOS)
    std::vector<const char*> args;
    int launcher_calls; // once the run has ended
    int boots;
    int rc;
};

void PrintTo(const EarlyBoxCase& c, std::ostream* os) { *os << c.name; }

class EarlyBox : public ::testing::TestWithParam<EarlyBoxCase> {};

TEST_P(EarlyBox, ComesUpBeforeAnyWindowAndTheRunWaitsForIt)
{
    const EarlyBoxCase& c = GetParam();
    ASSERT_EQ(kvtest::XvfbEnvironment::ensure(), "");
    kvstart::Folder folder("early_box");
    kvtest::DesktopWithoutLocale desktop(folder.path("home"));
    // What a run left up would not be this run's doing.
    SDL_Quit();
    kvstart::start_without_windows();
    launcher_handoff_set_runner(launcher_closes);
    guest_start_set_enter_hook(note_boot);
    g_launcher_calls = 0;
    g_boots = 0;
    std::vector<std::string> args;
    if (c.setup_host)
        psx_bios_registry_install(nullptr, 0);
    else
        args = {"--bios", folder.retail_bios(), "--renderer", "software"}; // the dummy video driver has no OpenGL
    for (const char* a : c.args)
        args.push_back(std::string(a) == "MISSING" ? folder.path("missing.cue") : a);
    if (c.settings)
        kvtest::write_text(folder.path("settings.toml"), c.settings);

    std::atomic<bool> returned{false};
    Player seen;
    std::thread player = answer_box(c.title, &returned, &seen);
    const kvstart::CapturedRun run = kvstart::run_main_captured(folder.exe(), args);
    returned = true;
    player.join();
    launcher_handoff_set_runner(nullptr);
    guest_start_set_enter_hook(nullptr);
    SDL_Quit();

    EXPECT_TRUE(seen.window_seen) << seen.failure << "\n" << run.err;
    EXPECT_EQ(seen.failure, "");
    EXPECT_FALSE(seen.video_up) << "the box waited for SDL's video";
    EXPECT_EQ(seen.launcher_calls, 0) << "the launcher opened before the box";
    EXPECT_EQ(seen.boots, 0) << "the game started before the box";
    EXPECT_EQ(g_launcher_calls.load(), c.launcher_calls) << run.err;
    EXPECT_EQ(g_boots.load(), c.boots) << run.err;
    EXPECT_EQ(run.rc, c.rc) << run.err;
    EXPECT_TRUE(contains(run.err, std::string(c.title) + ": ")) << run.err;
    EXPECT_FALSE(contains(run.err, "could not be shown")) << run.err;
    for (const pid_t pid : kvtest::own_children("zenity"))
        EXPECT_TRUE(kvtest::end_process(pid)) << "the box outlived the run";
}

constexpr char kBrokenSettings[] = "[video]\nrenderer = \"software\n";

INSTANTIATE_TEST_SUITE_P(
    Starts, EarlyBox,
    ::testing::Values(
        EarlyBoxCase{"settings file set aside before the launcher", "Settings file ignored", kBrokenSettings, false,
                     {}, 1, 0, 0},
        EarlyBoxCase{"settings file set aside without the launcher", "Settings file ignored", kBrokenSettings, false,
                     {"--no-launcher"}, 0, 1, 0},
        EarlyBoxCase{"disc not there without the launcher", "Disc Image Not Found", nullptr, false,
                     {"--no-launcher", "--disc", "MISSING"}, 0, 1, 0},
        EarlyBoxCase{"setup host's way out without the launcher", kSetupHostTitle, nullptr, true, {"--no-launcher"}, 0,
                     0, 1}),
    kvtest::CaseName());

// The product alone in a folder, started with a display and no arguments
// as a desktop shortcut starts it.
class ProductOnTheDesktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kvtest::XvfbEnvironment::ensure(), "");
        dir_ = kvtest::make_temp_dir("product_desktop");
        desktop_ = std::make_unique<kvtest::DesktopWithoutLocale>(dir_ + "/home");
        std::filesystem::copy_file(KV_PRODUCT_EXE, dir_ + "/kestrovan");
        // What "Skip launcher on boot" and "Skip on Boot" save.
        kvtest::write_text(dir_ + "/settings.toml", "[launcher]\nskip_launcher = true\n");
    }
    void TearDown() override
    {
        desktop_.reset();
        kvtest::remove_tree(dir_);
    }
    // The product's status; all it printed in out.
    int start(const std::string& env, const std::string& args, std::string& out) const
    {
        return kvtest::run_shell("cd " + kvtest::shell_quoted(dir_) + " && timeout 120 env SDL_AUDIODRIVER=dummy " +
                                     env + " ./kestrovan" + args,
                                 out);
    }
    std::string dir_;
    std::unique_ptr<kvtest::DesktopWithoutLocale> desktop_;
};

// The setup host has no game to boot: its launcher opens (here scripted to
// close itself), and the run ends as a closed launcher ends it.
TEST_F(ProductOnTheDesktop, RunsItsLauncherWhateverItsSettingsSayOfSkippingIt)
{
    std::string out;
    const int rc = start("LNG_SCRIPT='wait:2;quit'", "", out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(contains(out, "kestrovan: launcher closed; exiting.")) << out;
    EXPECT_FALSE(contains(out, "Generate & rebuild")) << out;
    EXPECT_TRUE(KestrovanV4::load_user_settings(dir_ + "/settings.toml").skip_launcher) << "the choice stays";
}

// Told to start without its launcher, the setup host stops at its way out,
// and those words come up in a box the player closes.
TEST_F(ProductOnTheDesktop, ShowsItsWayOutInABoxWithoutTheLauncher)
{
    std::atomic<bool> returned{false};
    Player seen;
    std::thread player = answer_box(kSetupHostTitle, &returned, &seen);
    std::string out;
    const int rc = start("", " --no-launcher", out);
    returned = true;
    player.join();
    EXPECT_TRUE(seen.window_seen) << seen.failure << "\n" << out;
    EXPECT_EQ(seen.failure, "");
    EXPECT_EQ(rc, 1) << out;
    EXPECT_TRUE(contains(out, std::string(kSetupHostTitle) + ": This executable is the first-run setup host")) << out;
    EXPECT_TRUE(contains(out, "kestrovan: the setup host starts no game until Generate & rebuild has built it; "
                              "exiting."))
        << out;
    EXPECT_FALSE(contains(out, "could not be shown")) << out;
}

} // namespace
