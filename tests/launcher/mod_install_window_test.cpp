// An install from the Mods page of the launcher window, on a real X server
// (Xvfb) with Mesa's OpenGL and Dear ImGui, into a store of 100 packages:
// the button, the desktop dialog's answer, the install held on its worker
// while the frames keep coming and say it is working, and the new package
// listed once it ends, with no other package read again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "config/toml_reader.h"
#include "disc_builder.h"
#include "fake_dialog.h"
#include "headless_gui.h"
#include "launcher/launcher_mod_pages.h"
#include "launcher/launcher_ui.h"
#include "launcher_test_util.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_start.h"
#include "platform/sdl_input.h"
#include "test_files.h"
#include "xvfb_server.h"
#include "zip_builder.h"

namespace {

testing::Environment* const kXvfb = testing::AddGlobalTestEnvironment(new kvtest::XvfbEnvironment);

std::string manifest(const std::string& id, const std::string& name)
{
    return "format_version = 5\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"" + name +
           "\"\n[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"" + std::string(64, 'd') +
           "\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = false\n";
}

// What the frames saw, kept by the hook on the frame loop's thread; the
// worker's gate shares only the two flags.
std::atomic<bool> g_held{false};
std::atomic<bool> g_release{false};

void hold_install()
{
    g_held = true;
    while (!g_release)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

enum class Phase { click, wait_held, held, wait_listed, done };

const char* phase_name(Phase p)
{
    static const char* const kNames[] = {"click", "wait_held", "held", "wait_listed", "done"};
    return kNames[static_cast<int>(p)];
}

struct Seen {
    Phase phase = Phase::click;
    int held_frames = 0;
    int held_frames_working = 0;
    int held_frames_button = 0;
};
Seen g_seen;

// Frames the install stays held for while the window keeps drawing.
constexpr int kHeldFrames = 30;

bool drawn(const char* text) { return !kvtest::drawn_text_places(text).empty(); }

void click(LauncherPlatform* p, float x, float y) { launcher_push_click(p, x, y); }

void watch_frame(LauncherPlatform* p, LauncherModel* m)
{
    Seen& s = g_seen;
    switch (s.phase) {
    case Phase::click: {
        const auto at = kvtest::drawn_text_places("Install .psxmod");
        if (!at.empty()) {
            click(p, at[0].x, at[0].y);
            s.phase = Phase::wait_held;
        }
        break;
    }
    case Phase::wait_held:
        // An install that ended in the frame it was asked in was never
        // held: nothing more to see.
        if (g_held)
            s.phase = Phase::held;
        else if (!m->mod_error.empty() && !m->mod_installing)
            m->exit_action = LAUNCHER_EXIT_QUIT;
        break;
    case Phase::held:
        s.held_frames++;
        s.held_frames_working += drawn("Installing the package...") && m->mod_installing;
        // A click on the greyed button opens no second dialog.
        if (s.held_frames == 2) {
            const auto at = kvtest::drawn_text_places("Install .psxmod");
            if (!at.empty()) {
                s.held_frames_button++;
                click(p, at[0].x, at[0].y);
            }
        }
        if (s.held_frames == kHeldFrames) {
            g_release = true;
            s.phase = Phase::wait_listed;
        }
        break;
    case Phase::wait_listed:
        if (!m->mod_installing && drawn("Fresh Pack")) {
            s.phase = Phase::done;
            m->exit_action = LAUNCHER_EXIT_QUIT;
        }
        break;
    case Phase::done:
        break;
    }
}

class ModInstallWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kvtest::XvfbEnvironment::ensure(), "");
        setenv("SDL_VIDEODRIVER", "x11", 1);
        launcher_platform_set_quit_sdl(1);
        tab_ = g_mods_tab;
    }
    void TearDown() override
    {
        g_mods_tab = tab_;
        launcher_set_frame_hook_for_tests(nullptr);
        KestrovanV4::mod_provider_set_install_gate_for_tests(nullptr);
        unsetenv("LNG_SMOKE_FRAMES");
        unsetenv("LNG_FORCE_USABLE_BOUNDS");
    }
    uint8_t tab_ = 0;
};

TEST_F(ModInstallWindow, TheWindowKeepsDrawingWhileAPackageIsInstalledIntoAStoreOfOneHundred)
{
    kvlaunch::TempDir dir("mod_install_window");
    const std::string root = dir.path("mods");
    for (int i = 0; i < 100; i++) {
        const std::string id = "pkg" + std::to_string(i);
        kvtest::make_dirs(root + "/packages/" + id + "/1.0.0");
        kvtest::write_text(root + "/packages/" + id + "/1.0.0/manifest.toml", manifest(id, "Package " + id));
    }
    kvtest::ZipEntry entry;
    entry.name = "manifest.toml";
    entry.data = manifest("fresh", "Fresh Pack");
    const std::string archive = dir.path("fresh.psxmod");
    kvtest::write_text(archive, kvtest::build_zip({entry}).bytes);
    std::string error;
    ASSERT_TRUE(KestrovanV4::mod_runtime_initialize(root, "vales-cairn", 0x80010000, dir.path("none.exe"), &error))
        << error;
    const DudedoLauncherCModProvider* mp = mod_runtime_launcher_provider();
    ASSERT_EQ(mp->package_count(mp->user), 100);

    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    info.mod_provider = mp;
    DudedoLauncherCSettings settings = kvlaunch::zero_settings();
    std::unique_ptr<LauncherModel> m = kvlaunch::make_model();
    launcher_model_init(m.get(), &settings, &info, nullptr);
    launcher_model_set_view(m.get(), LAUNCHER_VIEW_MODS);
    g_mods_tab = 1;

    kvtest::FakeDialog zenity(dir.dir(), "zenity", {archive});
    g_seen = Seen{};
    g_held = false;
    g_release = false;
    KestrovanV4::mod_provider_set_install_gate_for_tests(hold_install);
    launcher_set_frame_hook_for_tests(watch_frame);
    // However the run ends, the worker is let go and its install ended
    // before the store is removed.
    struct Settle {
        LauncherModel* m;
        ~Settle()
        {
            g_release = true;
            while (m->mod_installing) {
                mod_pages_poll_install(m);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    } settle{m.get()};

    const uint64_t readings = KestrovanV4::toml_reader::readings_started();
    LauncherPlatform p{};
    setenv("LNG_FORCE_USABLE_BOUNDS", "4000x4000", 1);
    ASSERT_NE(launcher_platform_open(&p, "Launcher test", 1100, 880), 0);
    // A budget only against a run that never ends; the hook ends it.
    setenv("LNG_SMOKE_FRAMES", "20000", 1);
    const LauncherTheme theme = launcher_theme_for_system("psx");
    launcher_backend_run(&p, m.get(), &theme);
    launcher_platform_close(&p);

    EXPECT_STREQ(phase_name(g_seen.phase), "done");
    EXPECT_EQ(zenity.runs(), 1) << "the greyed button asked again";
    EXPECT_EQ(g_seen.held_frames, kHeldFrames);
    EXPECT_EQ(g_seen.held_frames_working, kHeldFrames) << "a frame while held did not say it was working";
    EXPECT_EQ(g_seen.held_frames_button, 1);
    EXPECT_EQ(m->mod_error, "Package installed. Changes apply when you press PLAY.");
    EXPECT_EQ(mp->package_count(mp->user), 101);
    EXPECT_EQ(KestrovanV4::toml_reader::readings_started() - readings, 1u) << "more than the new package was read";
}

} // namespace
