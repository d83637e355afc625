// The launcher hand-off during start-up, through a fake launcher entry:
// each result, the decision whether the launcher runs at all, and PLAY
// writing settings.toml and the sidecars. SDL runs on its dummy drivers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include "captured_output.h"
#include "config/toml_access.h"
#include "config/user_settings.h"
#include "disc_builder.h"
#include "disc/bios_select.h"
#include "disc/runtime_paths_cfg.h"
#include "devices/audio_out.h"
#include "devices/memcard.h"
#include "host/guest_start.h"
#include "host/host_frame.h"
#include "host/launcher_handoff.h"
#include "host/present_cadence.h"
#include "host/present_sw.h"
#include "input/controller_map.h"
#include "input/host_keymap.h"
#include "renderers/gl_internal.h"
#include "launcher/launcher_model.h"
#include "machine/psx_bios_backend.h"
#include "case_names.h"
#include "fake_dialog.h"
#include "headless_gui.h"
#include "launcher/launcher_ui.h"
#include "host/module_settings.h"
#include "mods/mod_runtime_start.h"
#include "reader_preload.h"
#include "startup_fixture.h"

namespace {

using kvstart::contains;
using kvstart::Folder;
using kvstart::run_main;

struct FakeLauncher {
    int32_t result = LAUNCHER_RESULT_FAILED;
    int calls = 0;
    std::string title;
    std::string bios_seen;
    std::string disc_seen;
    std::string chosen_disc;
    int32_t setup_required = -1;
    void (*edit)(DudedoLauncherCSettings*) = nullptr;
};
FakeLauncher g_launcher;

int32_t fake_run(const char* title, DudedoLauncherCSettings* block, const DudedoLauncherCGameInfo* info,
                 const char* exe_dir, const char* disc_path, char* out_disc, int32_t out_size)
{
    g_launcher.calls++;
    g_launcher.title = title;
    g_launcher.bios_seen = block->bios_path;
    g_launcher.setup_required = info->setup_required;
    g_launcher.disc_seen = disc_path ? disc_path : "";
    if (g_launcher.edit)
        g_launcher.edit(block);
    std::snprintf(out_disc, (size_t)out_size, "%s", g_launcher.chosen_disc.c_str());
    return g_launcher.result;
}

struct FrontEndSeen {
    int calls = 0;
    bool window = false;
    bool renderer = false;
    bool texture = false;
    bool audio = false;
};
FrontEndSeen g_seen;

void note_front_end(CPUState*)
{
    g_seen.calls++;
    g_seen.window = sdl_window != nullptr;
    g_seen.renderer = sdl_renderer != nullptr;
    g_seen.texture = sdl_texture != nullptr;
    g_seen.audio = sdl_audio_device != 0;
}

class StartupLauncher : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_launcher = FakeLauncher{};
        g_seen = FrontEndSeen{};
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        unsetenv("PSX_NO_LAUNCHER");
        unsetenv("PSX_HEADLESS");
        // Earlier tests of this process leave their launcher and front end
        // records behind.
        g_launcher = FakeLauncher{};
        g_seen = FrontEndSeen{};
        fake_backend_install();
        launcher_handoff_set_runner(fake_run);
        guest_start_set_enter_hook(note_front_end);
        bios_ = folder_.retail_bios();
    }
    int run(const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = {"--bios", bios_};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_main(folder_.exe(), args);
    }
    Folder folder_{"launcher"};
    std::string bios_;
};

TEST_F(StartupLauncher, ClosedEndsTheRunWithStatusZero)
{
    g_launcher.result = LAUNCHER_RESULT_CLOSED;
    kvtest::CapturedStdout captured_out;
    const int rc = run({});
    const std::string out = captured_out.text();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(g_launcher.calls, 1);
    EXPECT_EQ(g_launcher.title, "PSX - Launcher");
    EXPECT_TRUE(contains(out, "kestrovan: launcher closed; exiting.\n"));
    EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(StartupLauncher, WindowFailureBootsWithTheFrontEndInOrder)
{
    g_launcher.result = LAUNCHER_RESULT_FAILED;
    EXPECT_EQ(run({"--renderer", "software"}), 0);
    EXPECT_EQ(g_launcher.calls, 1);
    ASSERT_EQ(g_seen.calls, 1);
    EXPECT_TRUE(g_seen.window);
    EXPECT_TRUE(g_seen.renderer);
    EXPECT_TRUE(g_seen.texture);
    EXPECT_TRUE(g_seen.audio);
}

TEST_F(StartupLauncher, ValidDiscWithoutBiosFileIsReadyOnTheBundledOpenBios)
{
    const std::string disc = folder_.path("game.bin");
    kvtest::write_bytes(disc, kvtest::raw_pattern_image(64));
    ASSERT_EQ(unlink(bios_.c_str()), 0);  // no retail image to adopt
    g_launcher.result = LAUNCHER_RESULT_CLOSED;
    kvtest::CapturedStdout captured_out;
    EXPECT_EQ(run_main(folder_.exe(), {"--disc", disc}), 0);
    (void)captured_out.text();
    ASSERT_EQ(g_launcher.calls, 1);
    EXPECT_EQ(g_launcher.bios_seen, "");
    EXPECT_EQ(g_launcher.setup_required, 0) << "no setup page for a valid disc";

    // Without a disc the setup page still opens.
    g_launcher = FakeLauncher{};
    g_launcher.result = LAUNCHER_RESULT_CLOSED;
    kvtest::CapturedStdout captured_out2;
    EXPECT_EQ(run_main(folder_.exe(), {}), 0);
    (void)captured_out2.text();
    EXPECT_EQ(g_launcher.setup_required, 1);
}

TEST_F(StartupLauncher, PlayAppliesAndSavesTheChoices)
{
    g_launcher.result = LAUNCHER_RESULT_PLAY;
    g_launcher.edit = [](DudedoLauncherCSettings* b) {
        b->renderer = 0;
        b->source[0] = 1;
        b->aspect_index = 1;
        b->deadzone[0] = 20;
        b->rewind_depth = 0;
    };
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(g_launcher.calls, 1);
    EXPECT_EQ(g_seen.calls, 1);
    const KestrovanV4::UserSettings s = KestrovanV4::load_user_settings(folder_.path("settings.toml"));
    EXPECT_FALSE(s.parse_error);
    EXPECT_EQ(s.renderer, 0);
    EXPECT_EQ(s.player_device[0], "keyboard");
    EXPECT_EQ(s.player_pad_mode[0], KestrovanV4::PadMode::Digital);
    EXPECT_EQ(s.aspect_w, 16);
    EXPECT_EQ(s.aspect_h, 9);
    EXPECT_EQ(s.player_deadzone[0], 20u * 32767u / 100u);
    EXPECT_EQ(s.rewind_depth, 50);
    // The BIOS the block carried is remembered beside the executable.
    EXPECT_FALSE(g_launcher.bios_seen.empty());
    EXPECT_TRUE(contains(kvtest::read_file(folder_.path("bios.cfg")), "scph1001.bin"));
}

TEST_F(StartupLauncher, PlayHandsTheInputChoicesToHostPlayerOneAndReadsTheBindingFiles)
{
    kvtest::write_text(folder_.path("config.ini"), "[KeyMap]\nRewind = F2\n");
    g_launcher.result = LAUNCHER_RESULT_PLAY;
    g_launcher.edit = [](DudedoLauncherCSettings* b) {
        b->source[0] = 1;
        b->deadzone[0] = 20;
    };
    EXPECT_EQ(run({"--renderer", "software"}), 0);
    EXPECT_EQ(g_players[0].source, PSX_SOURCE_KEYBOARD);
    EXPECT_EQ(g_players[0].deadzone, (int32_t)(20u * 32767u / 100u));
    EXPECT_EQ(controller_deadzone, g_players[0].deadzone);
    EXPECT_EQ(kvtest::read_file(folder_.path("input.ini")).size(), 872u);
    EXPECT_TRUE(contains(kvtest::read_file(folder_.path("keybinds.ini")), "[player5]"));
    char label[16];
    EXPECT_STREQ(host_keymap_label(HOST_ACTION_REWIND, label, sizeof label), "F2");
}

TEST_F(StartupLauncher, PlayWithoutBiosForgetsTheRememberedOne)
{
    kvtest::write_text(folder_.path("bios.cfg"), bios_ + "\n");
    g_launcher.result = LAUNCHER_RESULT_PLAY;
    g_launcher.edit = [](DudedoLauncherCSettings* b) {
        b->renderer = 0;
        b->bios_path[0] = '\0';
    };
    // The boot then asks for the bundled image, which this folder lacks.
    EXPECT_EQ(run({}), 1);
    EXPECT_TRUE(KestrovanV4::read_cached_path(folder_.exe().c_str(), "bios.cfg").empty());
}

TEST_F(StartupLauncher, SkipReasonsAndTheirOverride)
{
    struct Case {
        const char* name;
        const char* no_launcher_env;
        const char* settings;
        std::vector<std::string> args;
        int want_calls;
    };
    const Case cases[] = {
        {"PSX_NO_LAUNCHER set to 0 still skips", "0", nullptr, {}, 0},
        {"--launcher overrides PSX_NO_LAUNCHER", "1", nullptr, {"--launcher"}, 1},
        {"--no-launcher", nullptr, nullptr, {"--no-launcher"}, 0},
        {"settings skip_launcher", nullptr, "[launcher]\nskip_launcher = true\n", {}, 0},
        {"--launcher overrides settings", nullptr, "[launcher]\nskip_launcher = true\n", {"--launcher"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                if (c.no_launcher_env)
                    setenv("PSX_NO_LAUNCHER", c.no_launcher_env, 1);
                if (c.settings)
                    kvtest::write_text(folder_.path("settings.toml"), c.settings);
                g_launcher.result = LAUNCHER_RESULT_CLOSED;
                const int rc = run(c.args);
                std::exit(g_launcher.calls == c.want_calls && (c.want_calls == 1 ? rc == 0 : true) ? 7 : 8);
            },
            testing::ExitedWithCode(7), "");
    }
}

// What the player read in the skip confirmation.
std::string g_confirmation;

// The real model behind the fake window: the player ticks "Skip launcher
// on boot" on the dashboard, reads the confirmation, presses "Skip on
// Boot" and then PLAY.
int32_t skip_and_play(const char*, DudedoLauncherCSettings* block, const DudedoLauncherCGameInfo* info, const char*,
                      const char* disc_path, char*, int32_t)
{
    g_launcher.calls++;
    static LauncherModel s_model;
    LauncherModel* m = &s_model;
    launcher_model_init(m, block, info, disc_path);
    m->wizard_open = 0; // the first-run page is not what this player came for
    const LauncherTheme theme = launcher_theme_for_system("psx");
    kvtest::HeadlessGui gui(1000, 800);
    const auto footer = [&] { draw_footer(m, &theme); };
    gui.frame(footer, 1000, 120);
    if (!gui.click_text("Skip launcher on boot"))
        return LAUNCHER_RESULT_FAILED;
    gui.frame(footer, 1000, 120);
    gui.frame(footer, 1000, 120);
    // A new popup is laid out in one frame and drawn in the next.
    const auto dialogs = [&] { draw_shell_dialogs(m, &theme); };
    gui.frame(dialogs, 1000, 800);
    g_confirmation = gui.frame(dialogs, 1000, 800);
    if (!gui.click_text("Skip on Boot"))
        return LAUNCHER_RESULT_FAILED;
    gui.frame(dialogs, 1000, 800);
    gui.frame(dialogs, 1000, 800);
    if (!m->settings.skip_launcher)
        return LAUNCHER_RESULT_FAILED;
    launcher_model_commit(m, block);
    block->renderer = 0; // software: the dummy video driver has no OpenGL
    return LAUNCHER_RESULT_PLAY;
}

// Sets key = value in the TOML table of text, as a player edits the file.
std::string set_in_table(std::string text, const std::string& table, const std::string& key, const std::string& value)
{
    const std::string head = "[" + table + "]\n";
    size_t at = text.find(head);
    if (at == std::string::npos) {
        text += "\n" + head;
        at = text.size() - head.size();
    }
    const size_t body = at + head.size();
    const size_t end = std::min(text.find("\n[", body), text.size());
    const std::regex line("(^|\n)" + key + "[ \t]*=[^\n]*");
    std::smatch found;
    const std::string section = text.substr(body, end - body);
    if (std::regex_search(section, found, line))
        return text.replace(body + (size_t)found.position(0) + found[1].length(),
                            (size_t)found.length(0) - (size_t)found[1].length(), key + " = " + value);
    return text.insert(body, key + " = " + value + "\n");
}

// The skip confirmation's way back, followed as its words say it, brings
// the launcher back: a game started after "Skip on Boot" boots without
// it, and with the file edited as the words say, its launcher opens again.
TEST_F(StartupLauncher, TheSkipConfirmationsWayBackBringsTheLauncherBack)
{
    const std::string disc = folder_.path("game.iso");
    kvtest::write_bytes(disc, kvtest::user_data_image_with_pvd(32, "GAME"));
    launcher_handoff_set_runner(skip_and_play);
    ASSERT_EQ(run({"--disc", disc}), 0);
    ASSERT_EQ(g_launcher.calls, 1) << g_confirmation;
    ASSERT_EQ(g_seen.calls, 1) << "PLAY starts the game";
    EXPECT_TRUE(KestrovanV4::load_user_settings(folder_.path("settings.toml")).skip_launcher);

    launcher_handoff_set_runner(fake_run);
    g_launcher.result = LAUNCHER_RESULT_CLOSED;
    ASSERT_EQ(run({"--disc", disc}), 0);
    EXPECT_EQ(g_launcher.calls, 1) << "the launcher opened although skipped";
    EXPECT_EQ(g_seen.calls, 2) << "the game boots straight in";

    std::smatch way;
    const std::regex words("set \"(\\w+) = (\\w+)\" under \\[(\\w+)\\] in ([\\w.]+) to bring it back");
    ASSERT_TRUE(std::regex_search(g_confirmation, way, words)) << g_confirmation;
    const std::string file = folder_.path(way[4].str());
    ASSERT_TRUE(std::filesystem::exists(file)) << "the words name a file that is not there: " << way[4];
    kvtest::write_text(file, set_in_table(kvtest::read_file(file), way[3], way[1], way[2]));
    EXPECT_EQ(run({"--disc", disc}), 0);
    EXPECT_EQ(g_launcher.calls, 2) << "the way back in the words did not bring the launcher back: " << g_confirmation;
    EXPECT_EQ(g_seen.calls, 2);
}

// The setup host has no game to boot: skip_launcher in its settings does
// not skip its launcher; the command line and the environment still do.
TEST_F(StartupLauncher, TheSetupHostRunsItsLauncherWhateverItsSettingsSay)
{
    struct Case {
        const char* name;
        const char* no_launcher_env;
        std::vector<std::string> args;
        int want_calls;
        int want_rc;
    };
    const Case cases[] = {
        {"skip_launcher in the settings", nullptr, {}, 1, 0},
        {"--no-launcher", nullptr, {"--no-launcher"}, 0, 1},
        {"PSX_NO_LAUNCHER", "1", {}, 0, 1},
        {"--launcher", "1", {"--launcher"}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        psx_bios_registry_install(nullptr, 0);
        kvtest::write_text(folder_.path("settings.toml"), "[launcher]\nskip_launcher = true\n");
        if (c.no_launcher_env)
            setenv("PSX_NO_LAUNCHER", c.no_launcher_env, 1);
        else
            unsetenv("PSX_NO_LAUNCHER");
        g_launcher = FakeLauncher{};
        g_launcher.result = LAUNCHER_RESULT_CLOSED;
        const kvstart::CapturedRun run = kvstart::run_main_captured(folder_.exe(), c.args);
        EXPECT_EQ(g_launcher.calls, c.want_calls) << run.err;
        EXPECT_EQ(run.rc, c.want_rc) << run.err;
        if (c.want_calls == 0) {
            EXPECT_TRUE(contains(run.err, "kestrovan: the setup host starts no game until Generate & rebuild has built "
                                          "it; exiting."))
                << run.err;
        }
        // The player's choice stays in the file.
        EXPECT_TRUE(KestrovanV4::load_user_settings(folder_.path("settings.toml")).skip_launcher);
    }
}

TEST_F(StartupLauncher, RelaunchStartsTheExecutableAgainOrFails)
{
    g_launcher.result = LAUNCHER_RESULT_RELAUNCH;
    // The relaunch starts what the launcher recorded; without a record it
    // has nothing to start.
    const std::vector<std::string> args{"--bios", bios_};
    EXPECT_EXIT(
        {
            std::snprintf(g_last_relaunch_exe, sizeof g_last_relaunch_exe, "%s", "/bin/true");
            run_main("/bin/true", args);
            std::exit(9);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            g_last_relaunch_exe[0] = '\0';
            run({});
            std::exit(9);
        },
        testing::ExitedWithCode(1), "relaunch requested but no path");
}

// Keys the launcher does not show survive PLAY as the player wrote them;
// what the launcher changed is written over them.
TEST_F(StartupLauncher, PlayKeepsEveryKeyTheLauncherDoesNotShow)
{
    const std::string text = "[video]\nrenderer = \"opengl\"\nvsync = \"adaptive\"\nlow_latency_input = false\n"
                             "adaptive_view = true\nfast_boot = true\n"
                             "[audio]\nvolume = 40\n"
                             "[hotkeys]\nrewind_pad = 1000\n"
                             "[launcher]\nskip_launcher = false\n"
                             "[netplay]\nplayer_name = \"Ann\"\nlobby_url = \"ws://lobby.example:8765\"\n"
                             "[bios]\npath = \"" + bios_ + "\"\n"
                             "[disc]\nselected = 1\n"
                             "[memcard]\nenable2 = false\n"
                             "[localization]\nlanguage = \"en\"\n"
                             "[quillory_timing]\nmode = \"custom\"\nextra_early = 5\nextra_late = 7\n"
                             "[controller]\np2_device = \"gamepad\"\np2_mode = \"digital\"\np2_deadzone = 500\n"
                             "p3_device = \"keyboard\"\np4_device = \"none\"\np4_deadzone = 900\n"
                             "p5_device = \"gamepad\"\np5_mode = \"analog\"\n";
    kvtest::write_text(folder_.path("settings.toml"), text);
    const KestrovanV4::UserSettings before = KestrovanV4::load_user_settings(folder_.path("settings.toml"));
    ASSERT_FALSE(before.parse_error);
    g_launcher.result = LAUNCHER_RESULT_PLAY;
    g_launcher.edit = [](DudedoLauncherCSettings* b) { b->renderer = 0; };
    ASSERT_EQ(run({}), 0);
    const KestrovanV4::UserSettings after = KestrovanV4::load_user_settings(folder_.path("settings.toml"));
    ASSERT_FALSE(after.parse_error);
    EXPECT_EQ(after.renderer, 0); // the launcher's change
    EXPECT_TRUE(after.has_vsync);
    EXPECT_EQ(after.vsync, before.vsync);
    EXPECT_TRUE(after.has_low_latency_input);
    EXPECT_EQ(after.low_latency_input, before.low_latency_input);
    EXPECT_TRUE(after.has_adaptive_view);
    EXPECT_EQ(after.adaptive_view, before.adaptive_view);
    EXPECT_EQ(after.fast_boot, before.fast_boot);
    EXPECT_EQ(after.lobby_url, before.lobby_url);
    EXPECT_EQ(after.player_name, before.player_name);
    EXPECT_EQ(after.enable2, before.enable2);
    EXPECT_TRUE(after.has_bios_path);
    EXPECT_EQ(after.bios_path.filename(), before.bios_path.filename());
    EXPECT_TRUE(after.has_disc_selected);
    EXPECT_TRUE(after.has_timing_mode && after.has_timing_extra_early && after.has_timing_extra_late);
    EXPECT_EQ(after.timing_mode, before.timing_mode);
    EXPECT_EQ(after.timing_extra_early, before.timing_extra_early);
    EXPECT_EQ(after.timing_extra_late, before.timing_extra_late);
    for (size_t k = 1; k < 5; ++k) {
        SCOPED_TRACE(k + 1);
        EXPECT_EQ(after.has_player_device[k], before.has_player_device[k]);
        EXPECT_EQ(after.player_device[k], before.player_device[k]);
        EXPECT_EQ(after.has_player_pad_mode[k], before.has_player_pad_mode[k]);
        EXPECT_EQ(after.player_pad_mode[k], before.player_pad_mode[k]);
        // A player without a dead zone of its own takes the global one,
        // which the launcher sets.
        if (before.has_player_deadzone[k]) {
            EXPECT_EQ(after.player_deadzone[k], before.player_deadzone[k]);
        }
    }
}

// The launcher's VSync control starts from the setting, and its change is
// saved and used.
TEST_F(StartupLauncher, VsyncControlShowsAndSavesTheSetting)
{
    kvtest::write_text(folder_.path("settings.toml"), "[video]\nvsync = \"off\"\n");
    static int32_t s_shown;
    s_shown = -1;
    g_launcher.result = LAUNCHER_RESULT_PLAY;
    g_launcher.edit = [](DudedoLauncherCSettings* b) {
        s_shown = b->vsync;
        b->vsync = 3;
        b->renderer = 0;
    };
    ASSERT_EQ(run({}), 0);
    EXPECT_EQ(s_shown, 2); // off
    EXPECT_EQ(g_video_vsync, -1);
    const KestrovanV4::UserSettings s = KestrovanV4::load_user_settings(folder_.path("settings.toml"));
    EXPECT_TRUE(s.has_vsync);
    EXPECT_EQ(s.vsync, -1); // adaptive
}

// A BIOS field the player cleared names no BIOS: the game description's
// refusal of OpenBIOS holds, and the player is asked instead.
TEST_F(StartupLauncher, ClearedBiosFieldNamesNoBios)
{
    kvtest::make_dirs(folder_.path("bios"));
    ASSERT_EQ(fake_bios_write_file(folder_.path("bios/openbios.bin").c_str(), 1), 0);
    kvtest::make_dirs(folder_.path("tools"));
    g_launcher.result = LAUNCHER_RESULT_PLAY;
    g_launcher.edit = [](DudedoLauncherCSettings* b) { b->bios_path[0] = '\0'; };
    KestrovanV4::set_openbios_allowed(false);
    int rc = 0;
    int dialogs = 0;
    kvtest::CapturedStderr captured_err;
    {
        kvtest::FakeDialog tool(folder_.path("tools"), "zenity", {});
        rc = run({});
        dialogs = tool.runs();
    }
    const std::string err = captured_err.text();
    KestrovanV4::set_openbios_allowed(true);
    EXPECT_EQ(rc, 1) << err;
    EXPECT_GE(dialogs, 1) << err;
    EXPECT_TRUE(contains(err, "kestrovan: no BIOS selected; exiting.")) << err;
    EXPECT_EQ(g_seen.calls, 0);
}

// The line of text that starts with head, up to its end; empty when none.
std::string line_starting(const std::string& text, const std::string& head)
{
    const size_t at = text.find(head);
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
}

// A disc named with --disc that cannot be used is still handed to the
// launcher, whose own check shows it refused; the start says why on
// standard error, not only that no disc is selected.
TEST_F(StartupLauncher, RefusedDiscArgumentSaysWhy)
{
    kvtest::write_bytes(folder_.path("game.bin"), kvtest::raw_pattern_image(64));
    const struct {
        const char* name;
        const char* file;
        const char* text; // what the file holds; nullptr: a folder, "": none
        const char* why;
    } rows[] = {
        {"missing file", "gone.bin", "", "does not exist"},
        {"folder", "folder.bin", nullptr, "is a folder, not a file"},
        {"empty file", "empty.bin", "-", "is empty (0 bytes)"},
        {"cue sheet naming a missing track", "lost.cue",
         "FILE \"lost.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n", "\"lost.bin\""},
        {"cue sheet naming no file", "bad.cue", "this is no cue sheet\n", "names no FILE"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = folder_.path(row.file);
        if (!row.text)
            kvtest::make_dirs(path);
        else if (std::strcmp(row.text, "-") == 0)
            kvtest::write_text(path, "");
        else if (row.text[0])
            kvtest::write_text(path, row.text);
        g_launcher = FakeLauncher{};
        g_launcher.result = LAUNCHER_RESULT_CLOSED;
        kvtest::CapturedStderr captured_err;
        const int rc = run({"--disc", path});
        const std::string err = captured_err.text();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(g_launcher.disc_seen, path);
        const std::string line = line_starting(err, "kestrovan: --disc " + path + " refused: ");
        ASSERT_FALSE(line.empty()) << err;
        EXPECT_NE(line.find(row.why), std::string::npos) << line;
    }
}

// A disc remembered in settings.toml that is there but cannot be used is
// handed to the launcher like a refused --disc: its verdict says "Disc
// verification failed" with the reason under it, and the start says why on
// standard error, rather than "No disc selected" alone.
struct RememberedDiscCase {
    const char* name;
    const char* file;
    const char* text; // what the file holds; nullptr: a folder, "-": nothing, "|": a FIFO,
                      // "": no file at all, "@": a link to a file that is gone,
                      // "~": 1,000 random bytes, "0": 512 KiB of zeros,
                      // "R": 512 KiB with the retail SCPH-1001 dump's CRC-32
    const char* why;
};

// Puts at path what a case's text says stands there.
void plant(const std::string& path, const char* text)
{
    if (!text)
        kvtest::make_dirs(path);
    else if (std::strcmp(text, "~") == 0)
        kvtest::write_bytes(path, kvtest::noise_bytes(1000));
    else if (std::strcmp(text, "0") == 0)
        kvtest::write_bytes(path, std::vector<uint8_t>(512 * 1024, 0));
    else if (std::strcmp(text, "R") == 0) {
        std::vector<uint8_t> image(512 * 1024 - 4, 0x5A);
        kvtest::forge_crc32(image, 0x37157331u);
        kvtest::write_bytes(path, image);
    }
    else if (std::strcmp(text, "-") == 0)
        kvtest::write_text(path, "");
    else if (std::strcmp(text, "|") == 0)
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    else if (std::strcmp(text, "@") == 0)
        ASSERT_EQ(symlink((path + ".moved-away").c_str(), path.c_str()), 0);
    else if (text[0])
        kvtest::write_text(path, text);
}

void PrintTo(const RememberedDiscCase& c, std::ostream* os) { *os << c.name; }

std::string g_verdict_drawn;

// The launcher entry that runs the real model on the disc it was offered
// and draws the game page's verdict block.
int32_t model_draws_the_verdict(const char*, DudedoLauncherCSettings* block, const DudedoLauncherCGameInfo* info,
                                const char*, const char* disc_path, char*, int32_t)
{
    g_launcher.calls++;
    g_launcher.disc_seen = disc_path ? disc_path : "";
    static LauncherModel s_model;
    launcher_model_init(&s_model, block, info, disc_path);
    const LauncherTheme theme = launcher_theme_for_system("psx");
    kvtest::HeadlessGui gui(900, 700);
    g_verdict_drawn = gui.frame([&] { draw_verdict_block(&s_model, &theme, 700); }, 800, 600);
    return LAUNCHER_RESULT_CLOSED;
}

class RememberedDisc : public StartupLauncher, public ::testing::WithParamInterface<RememberedDiscCase> {};

TEST_P(RememberedDisc, RefusedSaysWhyOnStandardErrorAndInTheVerdict)
{
    const RememberedDiscCase& c = GetParam();
    const std::string path = folder_.path(c.file);
    plant(path, c.text);
    kvtest::write_text(folder_.path("settings.toml"), std::string("[disc]\npath = \"") + c.file + "\"\n");
    launcher_handoff_set_runner(model_draws_the_verdict);
    g_verdict_drawn.clear();
    kvtest::CapturedStderr captured_err;
    kvtest::CapturedStdout captured_out;
    const int rc = run({});
    (void)captured_out.text();
    const std::string err = captured_err.text();
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(g_launcher.calls, 1);
    EXPECT_EQ(g_launcher.disc_seen, path);
    const std::string line = line_starting(err, "kestrovan: disc " + path + " refused: ");
    ASSERT_FALSE(line.empty()) << err;
    EXPECT_NE(line.find(c.why), std::string::npos) << line;
    EXPECT_NE(g_verdict_drawn.find("Disc verification failed"), std::string::npos) << g_verdict_drawn;
    EXPECT_EQ(g_verdict_drawn.find("No disc selected"), std::string::npos) << g_verdict_drawn;
    EXPECT_NE(g_verdict_drawn.find(c.why), std::string::npos) << g_verdict_drawn;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RememberedDisc,
    ::testing::Values(RememberedDiscCase{"FIFO", "pipe.bin", "|", "is not a regular file (a pipe, socket or device)"},
                      RememberedDiscCase{"folder", "folder.bin", nullptr, "is a folder, not a file"},
                      RememberedDiscCase{"empty file", "empty.bin", "-", "is empty (0 bytes)"},
                      RememberedDiscCase{"cue sheet naming a missing track", "lost.cue",
                                         "FILE \"lost.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n",
                                         "\"lost.bin\""},
                      RememberedDiscCase{"cue sheet naming no file", "bad.cue", "this is no cue sheet\n",
                                         "names no FILE"},
                      RememberedDiscCase{"moved away", "gone.bin", "", "does not exist"},
                      RememberedDiscCase{"link left dangling", "linked.bin", "@", "does not exist"}),
    kvtest::CaseName());

// A BIOS remembered in settings.toml (or bios.cfg), or named with --bios
// while the launcher opens, that cannot be used as a file at all, or that
// is none of the images the build was compiled from, is not replaced by
// OpenBIOS without a word: it stays the launcher's choice, whose setup page
// shows why, the start says why on standard error, and the remembered
// choice stays.
struct RefusedBiosCase {
    const char* name;
    const char* file;
    const char* text; // as in RememberedDiscCase
    bool named;       // --bios on the command line, else [bios] path in settings.toml
    const char* why;
    bool setup_host_build = false; // no code backend linked, as in the product build
    const char* page = nullptr;    // what the setup page says; null: "The BIOS file <why>."
    bool in_bios_cfg = false;      // remembered in bios.cfg rather than settings.toml
    bool said_as_on_the_page = false; // standard error gives the page's words after "refused: "
};

void PrintTo(const RefusedBiosCase& c, std::ostream* os) { *os << c.name; }

std::string g_setup_page_drawn;
int32_t g_bios_ok_seen = -1;

// The launcher entry that runs the real model on the BIOS it was offered
// and draws the setup page the model opens.
int32_t model_draws_the_setup_page(const char*, DudedoLauncherCSettings* block, const DudedoLauncherCGameInfo* info,
                                   const char*, const char* disc_path, char*, int32_t)
{
    g_launcher.calls++;
    g_launcher.bios_seen = block->bios_path;
    static LauncherModel s_model;
    launcher_model_init(&s_model, block, info, disc_path);
    g_bios_ok_seen = s_model.bios_ok;
    const LauncherTheme theme = launcher_theme_for_system("psx");
    kvtest::HeadlessGui gui(1100, 900);
    // A new popup is laid out in one frame and drawn in the next.
    gui.frame([&] { draw_setup_wizard_modal(&s_model, &theme); }, 1100, 900);
    g_setup_page_drawn = gui.frame([&] { draw_setup_wizard_modal(&s_model, &theme); }, 1100, 900);
    return LAUNCHER_RESULT_CLOSED;
}

// Runs start-up into the launcher that draws the setup page, with the BIOS
// at path offered as given: "--bios", "bios.cfg", "settings.toml", or
// anything else for none (found beside the program, say). Returns what the
// run printed on standard error.
std::string run_offering_bios(const Folder& folder, const std::string& given, const std::string& path)
{
    std::vector<std::string> args;
    if (given == "--bios")
        args = {"--bios", path};
    else if (given == "bios.cfg")
        kvtest::write_text(folder.path("bios.cfg"), path + "\n");
    else if (given == "settings.toml")
        kvtest::write_text(folder.path("settings.toml"), std::string("[bios]\npath = \"") + path + "\"\n");
    launcher_handoff_set_runner(model_draws_the_setup_page);
    g_setup_page_drawn.clear();
    g_bios_ok_seen = -1;
    const kvstart::CapturedRun run = kvstart::run_main_captured(folder.exe(), args);
    EXPECT_EQ(run.rc, 0) << run.err;
    return run.err;
}

class RefusedBios : public StartupLauncher, public ::testing::WithParamInterface<RefusedBiosCase> {};

TEST_P(RefusedBios, SaysWhyOnStandardErrorAndOnTheSetupPage)
{
    const RefusedBiosCase& c = GetParam();
    if (c.setup_host_build)
        psx_bios_registry_install(nullptr, 0);
    const std::string path = folder_.path(c.file);
    plant(path, c.text);
    const std::string err =
        run_offering_bios(folder_, c.named ? "--bios" : c.in_bios_cfg ? "bios.cfg" : "settings.toml", path);
    ASSERT_EQ(g_launcher.calls, 1);
    EXPECT_EQ(g_launcher.bios_seen, path) << "the refused file stays the launcher's choice";
    EXPECT_EQ(g_bios_ok_seen, 0);
    const std::string page = c.page ? std::string(c.page) : std::string("The BIOS file ") + c.why + ".";
    const std::string line = line_starting(err, std::string("kestrovan: ") + (c.named ? "--bios " : "bios ") + path +
                                                    " refused: " +
                                                    (c.said_as_on_the_page ? page : std::string("it ") + c.why));
    EXPECT_FALSE(line.empty()) << err;
    EXPECT_NE(g_setup_page_drawn.find(page), std::string::npos) << g_setup_page_drawn;
    if (c.in_bios_cfg)
        EXPECT_EQ(KestrovanV4::read_cached_path(folder_.exe().c_str(), "bios.cfg").string(), path);
    else if (!c.named)
        EXPECT_EQ(KestrovanV4::load_user_settings(folder_.path("settings.toml")).bios_path.string(), path);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RefusedBios,
    ::testing::Values(RefusedBiosCase{"remembered FIFO", "pipe.bin", "|", false,
                                      "is not a regular file (a pipe, socket or device)"},
                      RefusedBiosCase{"remembered folder", "folder.bin", nullptr, false, "is a folder, not a file"},
                      RefusedBiosCase{"remembered empty file", "empty.bin", "-", false, "is empty (0 bytes)"},
                      RefusedBiosCase{"remembered file moved away", "gone.bin", "", false, "does not exist"},
                      RefusedBiosCase{"named folder", "folder.bin", nullptr, true, "is a folder, not a file"},
                      RefusedBiosCase{"named file that does not exist", "gone.bin", "", true, "does not exist"},
                      RefusedBiosCase{"named empty file in the setup host", "empty.bin", "-", true,
                                      "is empty (0 bytes)", true},
                      RefusedBiosCase{"named random bytes in the setup host", "random.bin", "~", true, "", true,
                                      "BIOS must be exactly 512 KiB (got 1000). Use SCPH1001.BIN.", false, true},
                      RefusedBiosCase{"remembered random bytes in the setup host", "random.bin", "~", false, "", true,
                                      "BIOS must be exactly 512 KiB (got 1000). Use SCPH1001.BIN.", false, true},
                      RefusedBiosCase{"random bytes in bios.cfg in the setup host", "random.bin", "~", false, "",
                                      true, "BIOS must be exactly 512 KiB (got 1000). Use SCPH1001.BIN.", true,
                                      true},
                      RefusedBiosCase{"named random bytes", "random.bin", "~", true,
                                      "is not an image this build was compiled from (1000 bytes, CRC32 ", false,
                                      "BIOS must be exactly 512 KiB (got 1000)."},
                      RefusedBiosCase{"remembered random bytes", "random.bin", "~", false,
                                      "is not an image this build was compiled from (1000 bytes, CRC32 ", false,
                                      "BIOS must be exactly 512 KiB (got 1000)."},
                      RefusedBiosCase{"named zeros", "zeros.bin", "0", true,
                                      "is not an image this build was compiled from (524288 bytes, CRC32 ", false,
                                      "This BIOS is not compiled into the current build."},
                      RefusedBiosCase{"remembered zeros", "zeros.bin", "0", false,
                                      "is not an image this build was compiled from (524288 bytes, CRC32 ", false,
                                      "This BIOS is not compiled into the current build."},
                      RefusedBiosCase{"bios.cfg naming a file moved away", "gone.bin", "", false, "does not exist",
                                      false, nullptr, true},
                      RefusedBiosCase{"bios.cfg naming a file moved away in the setup host", "gone.bin", "", false,
                                      "does not exist", true, nullptr, true},
                      RefusedBiosCase{"zeros in bios.cfg", "zeros.bin", "0", false,
                                      "is not an image this build was compiled from (524288 bytes, CRC32 ", false,
                                      "This BIOS is not compiled into the current build.", true}),
    kvtest::CaseName());

// The setup host links no BIOS code: it generates from the dump the player
// gives it. A BIOS named with --bios, remembered in settings.toml or
// bios.cfg, or adopted from bios/ beside the program, that the launcher's
// check accepts (a 512 KiB file; one with another CRC only warns) is the
// launcher's choice, shown as chosen, with no refusal said.
struct SetupHostBiosCase {
    const char* name;
    const char* file;
    const char* text; // as in RememberedDiscCase
    const char* given; // "--bios", "settings.toml", "bios.cfg" or "beside": found in bios/ and adopted
    const char* page;  // what the setup page says of it
};

void PrintTo(const SetupHostBiosCase& c, std::ostream* os) { *os << c.name; }

class SetupHostBios : public StartupLauncher, public ::testing::WithParamInterface<SetupHostBiosCase> {};

TEST_P(SetupHostBios, KeepsAFileTheLaunchersCheckAccepts)
{
    const SetupHostBiosCase& c = GetParam();
    psx_bios_registry_install(nullptr, 0);
    const std::string given = c.given;
    if (given == "beside")
        kvtest::make_dirs(folder_.path("bios"));
    const std::string path = folder_.path(c.file);
    plant(path, c.text);
    const std::string err = run_offering_bios(folder_, given, path);
    ASSERT_EQ(g_launcher.calls, 1);
    EXPECT_EQ(g_launcher.bios_seen, path) << err;
    EXPECT_EQ(g_bios_ok_seen, 1) << err;
    EXPECT_FALSE(contains(err, "refused")) << err;
    if (given == "beside") {
        EXPECT_TRUE(contains(err, "kestrovan: setup adopted retail BIOS " + path + "\n")) << err;
        EXPECT_EQ(KestrovanV4::read_cached_path(folder_.exe().c_str(), "bios.cfg").string(), path);
    }
    EXPECT_NE(g_setup_page_drawn.find(c.page), std::string::npos) << g_setup_page_drawn;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SetupHostBios,
    ::testing::Values(
        SetupHostBiosCase{"named zeros", "zeros.bin", "0", "--bios", "(validated dump is SCPH1001 CRC32 37157331)."},
        SetupHostBiosCase{"remembered zeros", "zeros.bin", "0", "settings.toml",
                          "(validated dump is SCPH1001 CRC32 37157331)."},
        SetupHostBiosCase{"zeros in bios.cfg", "zeros.bin", "0", "bios.cfg",
                          "(validated dump is SCPH1001 CRC32 37157331)."},
        SetupHostBiosCase{"named retail dump", "dump.bin", "R", "--bios", "SCPH1001.BIN (CRC OK)."},
        SetupHostBiosCase{"retail dump beside the program", "bios/SCPH1001.BIN", "R", "beside",
                          "SCPH1001.BIN (CRC OK)."}),
    kvtest::CaseName());

bool g_play_started = false;
bool g_bios_prompt_seen = false;

// The launcher entry that runs the real model on what start-up hands it and
// presses PLAY in the footer; the game starts only when the model lets it.
int32_t model_presses_play(const char*, DudedoLauncherCSettings* block, const DudedoLauncherCGameInfo* info,
                           const char*, const char* disc_path, char* out_disc, int32_t out_size)
{
    g_launcher.calls++;
    g_launcher.bios_seen = block->bios_path;
    static LauncherModel s_model;
    LauncherModel* m = &s_model;
    launcher_model_init(m, block, info, disc_path);
    const int pressed = kvstart::press_play(m);
    if (pressed < 0)
        return LAUNCHER_RESULT_FAILED;
    g_bios_prompt_seen = m->bios_play_prompt_open != 0;
    g_play_started = pressed == 1;
    if (!g_play_started)
        return LAUNCHER_RESULT_CLOSED;
    launcher_model_commit(m, block);
    block->renderer = 0; // software: the dummy video driver has no OpenGL
    std::snprintf(out_disc, (size_t)out_size, "%s", launcher_model_effective_rom_path(m));
    return LAUNCHER_RESULT_PLAY;
}

// PLAY with a remembered BIOS that this build cannot boot asks for another
// instead of starting on OpenBIOS and forgetting the player's choice:
// settings.toml keeps [bios] path and bios.cfg keeps the file. A BIOS the
// build accepts plays (the press itself works). The setup host, which links
// no BIOS code, takes any file its launcher's check accepts and keeps it
// through PLAY as well; it boots no game itself.
TEST_F(StartupLauncher, PlayWithARefusedBiosKeepsTheChoiceAndAsksForAnother)
{
    // An image the launcher's disc check verifies, so that PLAY is offered.
    const std::string disc = folder_.path("game.iso");
    kvtest::write_bytes(disc, kvtest::user_data_image_with_pvd(32, "GAME"));
    launcher_handoff_set_runner(model_presses_play);
    const struct {
        const char* name;
        const char* text; // as in RememberedDiscCase; null: the image the game build accepts
        bool plays_in_game_build;
        bool plays_in_setup_host;
    } rows[] = {{"random bytes", "~", false, false},
                {"zeros", "0", false, true},
                {"retail dump", "R", false, true},
                {"accepted image", nullptr, true, true}};
    for (const bool setup_host : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (setup_host ? " in the setup host" : " in the game build"));
            fake_backend_install();
            if (setup_host)
                psx_bios_registry_install(nullptr, 0);
            const bool plays = setup_host ? row.plays_in_setup_host : row.plays_in_game_build;
            const std::string path = row.text ? folder_.path("given.bin") : bios_;
            if (row.text) {
                std::remove(path.c_str());
                plant(path, row.text);
            }
            kvtest::write_text(folder_.path("settings.toml"), "[bios]\npath = \"" + path + "\"\n");
            kvtest::write_text(folder_.path("bios.cfg"), path + "\n");
            g_launcher = FakeLauncher{};
            g_seen = FrontEndSeen{};
            g_play_started = g_bios_prompt_seen = false;
            kvtest::CapturedStderr captured_err;
            kvtest::CapturedStdout captured_out;
            const int rc = run_main(folder_.exe(), {"--disc", disc});
            (void)captured_out.text();
            const std::string err = captured_err.text();
            // The setup host ends a PLAY at its BIOS choice: it has no game
            // code to run on any BIOS.
            EXPECT_EQ(rc, setup_host && plays ? 1 : 0) << err;
            ASSERT_EQ(g_launcher.calls, 1) << err;
            EXPECT_EQ(g_launcher.bios_seen, path);
            EXPECT_EQ(g_play_started, plays) << err;
            EXPECT_EQ(g_bios_prompt_seen, !plays);
            EXPECT_EQ(g_seen.calls, plays && !setup_host ? 1 : 0);
            EXPECT_EQ(KestrovanV4::load_user_settings(folder_.path("settings.toml")).bios_path.string(), path);
            EXPECT_EQ(KestrovanV4::read_cached_path(folder_.exe().c_str(), "bios.cfg").string(), path);
        }
    }
}

// A BIOS bios.cfg remembers that is gone since (moved, renamed, on a drive
// not mounted) is named as the same path in settings.toml is: on standard
// error (and on the setup page: RefusedBios), and PLAY, which asks for
// another, keeps it remembered, in the setup host and in a game build alike.
TEST_F(StartupLauncher, PlayWithAGoneBiosInBiosCfgNamesAndKeepsIt)
{
    const std::string disc = folder_.path("game.iso");
    kvtest::write_bytes(disc, kvtest::user_data_image_with_pvd(32, "GAME"));
    const std::string path = folder_.path("moved-away/SCPH1001.BIN");
    for (const bool setup_host : {true, false}) {
        SCOPED_TRACE(setup_host ? "in the setup host" : "in the game build");
        fake_backend_install();
        if (setup_host)
            psx_bios_registry_install(nullptr, 0);
        std::remove(folder_.path("settings.toml").c_str());
        kvtest::write_text(folder_.path("bios.cfg"), path + "\n");
        launcher_handoff_set_runner(model_presses_play);
        g_launcher = FakeLauncher{};
        g_seen = FrontEndSeen{};
        g_play_started = g_bios_prompt_seen = false;
        const kvstart::CapturedRun run = kvstart::run_main_captured(folder_.exe(), {"--disc", disc});
        EXPECT_EQ(run.rc, 0) << run.err;
        ASSERT_EQ(g_launcher.calls, 1) << run.err;
        EXPECT_EQ(g_launcher.bios_seen, path);
        EXPECT_FALSE(line_starting(run.err, "kestrovan: bios " + path + " refused: it does not exist").empty())
            << run.err;
        EXPECT_FALSE(g_play_started) << run.err;
        EXPECT_TRUE(g_bios_prompt_seen);
        EXPECT_EQ(g_seen.calls, 0);
        EXPECT_EQ(kvtest::read_file(folder_.path("bios.cfg")), path + "\n");
    }
}

// A card slot switched off in settings.toml (by PLAY the run before, or by
// hand) opens switched off, and PLAY pressed untouched keeps it off: no card
// file is made for it and it holds no card at boot. Settings that say
// nothing of the cards leave both on.
TEST_F(StartupLauncher, PlayUntouchedKeepsTheCardSlotsAsTheSettingsHaveThem)
{
    const std::string disc = folder_.path("game.iso");
    kvtest::write_bytes(disc, kvtest::user_data_image_with_pvd(32, "GAME"));
    launcher_handoff_set_runner(model_presses_play);
    const struct {
        const char* name;
        const char* memcard; // the [memcard] table's lines, or none
        bool enable1, enable2;
    } rows[] = {{"slot 2 switched off", "enable2 = false\n", true, false},
                {"slot 1 switched off by hand", "enable1 = false\n", false, true},
                {"both switched off", "enable1 = false\nenable2 = false\n", false, false},
                {"nothing said", nullptr, true, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const char* card : {"card1.mcd", "card2.mcd"})
            std::remove(folder_.path(card).c_str());
        kvtest::write_text(folder_.path("settings.toml"), "[bios]\npath = \"" + bios_ + "\"\n" +
                                                              (row.memcard ? std::string("[memcard]\n") + row.memcard
                                                                           : std::string()));
        g_launcher = FakeLauncher{};
        g_seen = FrontEndSeen{};
        g_play_started = false;
        kvtest::CapturedStderr captured_err;
        kvtest::CapturedStdout captured_out;
        const int rc = run_main(folder_.exe(), {"--disc", disc});
        (void)captured_out.text();
        const std::string err = captured_err.text();
        EXPECT_EQ(rc, 0) << err;
        EXPECT_TRUE(g_play_started) << err;
        ASSERT_EQ(g_seen.calls, 1) << err;
        const KestrovanV4::UserSettings after = KestrovanV4::load_user_settings(folder_.path("settings.toml"));
        EXPECT_EQ(after.enable1, row.enable1);
        EXPECT_EQ(after.enable2, row.enable2);
        EXPECT_EQ(memcard_is_present(0) != 0, row.enable1);
        EXPECT_EQ(memcard_is_present(1) != 0, row.enable2);
        EXPECT_EQ(std::filesystem::exists(folder_.path("card1.mcd")), row.enable1);
        EXPECT_EQ(std::filesystem::exists(folder_.path("card2.mcd")), row.enable2);
    }
}

// Without the launcher, a named or remembered BIOS that is none of the
// build's images ends in "BIOS Mismatch" as before, and the file is named
// with the reason; nothing the player chose is forgotten.
TEST_F(StartupLauncher, WithoutTheLauncherARefusedBiosIsNamedAndKept)
{
    const struct {
        const char* name;
        const char* text; // as in RememberedDiscCase
        bool named;
        const char* why;
    } rows[] = {
        {"named random bytes", "~", true, "is not an image this build was compiled from (1000 bytes, CRC32 "},
        {"remembered random bytes", "~", false, "is not an image this build was compiled from (1000 bytes, CRC32 "},
        {"named zeros", "0", true, "is not an image this build was compiled from (524288 bytes, CRC32 "},
        {"remembered zeros", "0", false, "is not an image this build was compiled from (524288 bytes, CRC32 "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = folder_.path("given.bin");
        std::remove(path.c_str());
        plant(path, row.text);
        std::remove(folder_.path("settings.toml").c_str());
        if (!row.named)
            kvtest::write_text(folder_.path("settings.toml"), "[bios]\npath = \"" + path + "\"\n");
        kvtest::write_text(folder_.path("bios.cfg"), path + "\n");
        g_launcher = FakeLauncher{};
        std::vector<std::string> args = {"--no-launcher"};
        if (row.named)
            args.insert(args.end(), {"--bios", path});
        kvtest::CapturedStderr captured_err;
        kvtest::CapturedStdout captured_out;
        const int rc = run_main(folder_.exe(), args);
        (void)captured_out.text();
        const std::string err = captured_err.text();
        // No bundled image beside this executable stands in for it.
        EXPECT_EQ(rc, 1) << err;
        EXPECT_EQ(g_launcher.calls, 0);
        EXPECT_FALSE(line_starting(err, "kestrovan: BIOS " + path + " refused: it " + row.why).empty()) << err;
        EXPECT_TRUE(contains(err, "BIOS Mismatch: ")) << err;
        if (!row.named)
            EXPECT_EQ(KestrovanV4::load_user_settings(folder_.path("settings.toml")).bios_path.string(), path);
        EXPECT_EQ(KestrovanV4::read_cached_path(folder_.exe().c_str(), "bios.cfg").string(), path);
    }
}

// A game build whose registry holds only its bundled BIOS runs that image
// whatever is named; a named BIOS it passes over is said on standard error
// with the file and the reason, once, with or without the launcher, and a
// remembered one stays for a build that can use it.
struct BundledOnlyCase {
    const char* name;
    const char* text; // as in RememberedDiscCase
    bool named;       // --bios, else remembered in settings.toml and bios.cfg
    bool launcher;    // the launcher opens and plays, else --no-launcher
    const char* why;
};

void PrintTo(const BundledOnlyCase& c, std::ostream* os) { *os << c.name; }

class BundledOnlyBuild : public StartupLauncher, public ::testing::WithParamInterface<BundledOnlyCase> {};

TEST_P(BundledOnlyBuild, NamesTheBiosItPassesOverAndKeepsTheChoice)
{
    const BundledOnlyCase& c = GetParam();
    static const PsxBiosBackend* s_only[1];
    s_only[0] = fake_backend_bundled();
    psx_bios_registry_install(s_only, 1);
    kvtest::make_dirs(folder_.path("bios"));
    ASSERT_EQ(fake_bios_write_file(folder_.path("bios/openbios.bin").c_str(), 1), 0);
    const std::string path = folder_.path("given.bin");
    plant(path, c.text);
    std::vector<std::string> args;
    if (c.named) {
        args = {"--bios", path};
    } else {
        kvtest::write_text(folder_.path("settings.toml"), "[bios]\npath = \"" + path + "\"\n");
        kvtest::write_text(folder_.path("bios.cfg"), path + "\n");
    }
    if (!c.launcher)
        args.insert(args.end(), {"--no-launcher", "--renderer", "software"});
    g_launcher.result = LAUNCHER_RESULT_PLAY;
    g_launcher.edit = [](DudedoLauncherCSettings* b) { b->renderer = 0; };
    kvtest::CapturedStderr captured_err;
    kvtest::CapturedStdout captured_out;
    const int rc = run_main(folder_.exe(), args);
    (void)captured_out.text();
    const std::string err = captured_err.text();
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(g_launcher.calls, c.launcher ? 1 : 0);
    EXPECT_EQ(g_seen.calls, 1) << "the bundled image boots";
    const std::string head = std::string("kestrovan: ") + (c.launcher ? (c.named ? "--bios " : "bios ") : "BIOS ") +
                             path + " refused: it " + c.why;
    const std::string line = line_starting(err, head);
    EXPECT_FALSE(line.empty()) << err;
    EXPECT_TRUE(contains(line, "; this build runs its own BIOS (fake-openbios)")) << line;
    EXPECT_EQ(err.find(path + " refused"), err.rfind(path + " refused")) << "said once: " << err;
    if (!c.named) {
        EXPECT_EQ(KestrovanV4::load_user_settings(folder_.path("settings.toml")).bios_path.string(), path);
        EXPECT_EQ(KestrovanV4::read_cached_path(folder_.exe().c_str(), "bios.cfg").string(), path);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BundledOnlyBuild,
    ::testing::Values(
        BundledOnlyCase{"named missing file", "", true, false, "does not exist"},
        BundledOnlyCase{"named empty file", "-", true, false, "is empty (0 bytes)"},
        BundledOnlyCase{"named FIFO", "|", true, false, "is not a regular file (a pipe, socket or device)"},
        BundledOnlyCase{"named folder", nullptr, true, false, "is a folder, not a file"},
        BundledOnlyCase{"named random bytes", "~", true, false,
                        "is not an image this build was compiled from (1000 bytes, CRC32 "},
        BundledOnlyCase{"named missing file with the launcher", "", true, true, "does not exist"},
        BundledOnlyCase{"named empty file with the launcher", "-", true, true, "is empty (0 bytes)"},
        BundledOnlyCase{"named FIFO with the launcher", "|", true, true,
                        "is not a regular file (a pipe, socket or device)"},
        BundledOnlyCase{"named folder with the launcher", nullptr, true, true, "is a folder, not a file"},
        BundledOnlyCase{"remembered zeros with the launcher", "0", false, true,
                        "is not an image this build was compiled from (524288 bytes, CRC32 "},
        BundledOnlyCase{"remembered folder", nullptr, false, false, "is a folder, not a file"}),
    kvtest::CaseName());

// The launcher entry that runs the real model and plays the disc it was offered.
int32_t model_play_as_offered(const char*, DudedoLauncherCSettings* block, const DudedoLauncherCGameInfo* info,
                              const char*, const char* disc_path, char* out_disc, int32_t out_size)
{
    g_launcher.calls++;
    g_launcher.disc_seen = disc_path ? disc_path : "";
    static LauncherModel s_model;
    launcher_model_init(&s_model, block, info, disc_path);
    launcher_model_commit(&s_model, block);
    block->renderer = 0; // software: the dummy video driver has no OpenGL
    std::snprintf(out_disc, (size_t)out_size, "%s", launcher_model_effective_rom_path(&s_model));
    return LAUNCHER_RESULT_PLAY;
}

// A cue sheet stays the cue sheet on every route: named on the command line
// or in settings.toml, it reaches the launcher, comes back from PLAY and is
// remembered and saved as the cue sheet, though its track file lies beside it.
TEST_F(StartupLauncher, DiscCueSheetStaysTheCueSheet)
{
    kvtest::write_bytes(folder_.path("game.bin"), kvtest::raw_pattern_image(64));
    kvtest::CueFileSpec f;
    f.name = "game.bin";
    f.tracks = {{1, "MODE2/2352", -1, -1, 0}};
    kvtest::write_text(folder_.path("game.cue"), kvtest::cue_text({f}));
    launcher_handoff_set_runner(model_play_as_offered);
    for (const bool from_settings : {false, true}) {
        SCOPED_TRACE(from_settings ? "settings.toml" : "--disc");
        std::remove(folder_.path("disc.cfg").c_str());
        std::remove(folder_.path("settings.toml").c_str());
        if (from_settings)
            kvtest::write_text(folder_.path("settings.toml"), "[disc]\npath = \"game.cue\"\n");
        ASSERT_EQ(run(from_settings ? std::vector<std::string>{}
                                    : std::vector<std::string>{"--disc", folder_.path("game.cue")}),
                  0);
        EXPECT_EQ(g_launcher.disc_seen, folder_.path("game.cue"));
        const std::string remembered = KestrovanV4::read_cached_path(folder_.exe().c_str(), "disc.cfg").string();
        EXPECT_EQ(remembered, folder_.path("game.cue"));
        const KestrovanV4::UserSettings s = KestrovanV4::load_user_settings(folder_.path("settings.toml"));
        EXPECT_EQ(s.disc_path.string(), folder_.path("game.cue"));
    }
}

// --disc is what the launcher offers first; the disc chosen there and
// handed over by PLAY is the one that boots, and the mods are judged
// against it.
TEST_F(StartupLauncher, PlayBootsTheDiscChosenInTheLauncherOverDisc)
{
    kvtest::write_bytes(folder_.path("first.bin"), kvtest::raw_pattern_image(64));
    kvtest::write_bytes(folder_.path("chosen.bin"), kvtest::raw_pattern_image(80));
    g_launcher.result = LAUNCHER_RESULT_PLAY;
    g_launcher.chosen_disc = folder_.path("chosen.bin");
    g_launcher.edit = [](DudedoLauncherCSettings* b) { b->renderer = 0; };
    ASSERT_EQ(run({"--disc", folder_.path("first.bin")}), 0);
    EXPECT_EQ(g_launcher.disc_seen, folder_.path("first.bin"));
    EXPECT_EQ(KestrovanV4::mod_runtime_state().disc_path, std::filesystem::path(folder_.path("chosen.bin")));
    EXPECT_EQ(KestrovanV4::read_cached_path(folder_.exe().c_str(), "disc.cfg").string(), folder_.path("chosen.bin"));
}

std::string g_width_label;

int32_t model_play_untouched(const char*, DudedoLauncherCSettings* block, const DudedoLauncherCGameInfo* info,
                             const char*, const char* disc_path, char* out_disc, int32_t out_size)
{
    g_launcher.calls++;
    static LauncherModel s_model;
    launcher_model_init(&s_model, block, info, disc_path);
    g_width_label = launcher_model_window_size_label(&s_model);
    launcher_model_commit(&s_model, block);
    block->renderer = 0; // software: the dummy video driver has no OpenGL
    std::snprintf(out_disc, (size_t)out_size, "%s", launcher_model_effective_rom_path(&s_model));
    return LAUNCHER_RESULT_PLAY;
}

// Without a width in settings.toml the game window opens maximised; PLAY
// with the width untouched keeps it so on every later start, and the
// launcher calls it maximised rather than offering its own first width.
TEST_F(StartupLauncher, UnsetWindowWidthStaysMaximisedAcrossStarts)
{
    launcher_handoff_set_runner(model_play_untouched);
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        g_width_label.clear();
        ASSERT_EQ(run({}), 0);
        EXPECT_EQ(g_width_label, "maximised");
        EXPECT_FALSE(g_video_win_w_explicit);
        const KestrovanV4::UserSettings s = KestrovanV4::load_user_settings(folder_.path("settings.toml"));
        EXPECT_FALSE(s.parse_error);
        EXPECT_FALSE(s.has_window_width) << kvtest::read_file(folder_.path("settings.toml"));
    }
    EXPECT_EQ(g_launcher.calls, 2);
}

DudedoLauncherCSettings g_before;
DudedoLauncherCSettings g_after;

// A launcher entry that runs the real model over what start-up hands it:
// the player's actions reach settings.toml through the committed block.
int32_t model_run(const char*, DudedoLauncherCSettings* block, const DudedoLauncherCGameInfo* info, const char*,
                  const char* disc_path, char* out_disc, int32_t out_size)
{
    g_launcher.calls++;
    static LauncherModel s_model;
    LauncherModel* m = &s_model;
    g_before = *block;
    launcher_model_init(m, block, info, disc_path);
    if (m->profile != &kSystemProfilePsx || !m->renderer_offered)
        return LAUNCHER_RESULT_FAILED;
    launcher_model_cycle_window_size(m);    // 960 -> 1280
    launcher_model_toggle_renderer(m);      // OpenGL -> Software
    launcher_model_cycle_supersampling(m);  // 1 -> 2
    launcher_model_cycle_aa(m);             // 0 -> 2
    launcher_model_cycle_rewind_depth(m);   // 50 -> 100
    // settings.toml keeps 1, 4, 8, 12 or 15 of the launcher's ring.
    for (int i = 0; i < 6 && m->settings.rewind_interval != 4; ++i)
        launcher_model_cycle_rewind_interval(m);
    launcher_model_cycle_fmv_filter(m);     // 4 -> 1
    launcher_model_toggle_spu_hq(m);
    launcher_model_set_source(m, 0, 1, 0, nullptr, nullptr); // keyboard (digital)
    launcher_model_cycle_deadzone_pct(m);
    launcher_model_commit(m, block);
    g_after = *block;
    std::snprintf(out_disc, (size_t)out_size, "%s", launcher_model_effective_rom_path(m));
    return LAUNCHER_RESULT_PLAY;
}

TEST_F(StartupLauncher, PlayThroughTheModelLandsTheChoicesInSettings)
{
    kvtest::write_text(folder_.path("settings.toml"), "[video]\nwindow_width = 960\nsupersampling = 1\n"
                                                      "antialiasing = false\nfmv_filter = 3\n"
                                                      "[audio]\nspu_hq = false\n[controller]\ndevice = \"gamepad\"\n");
    launcher_handoff_set_runner(model_run);
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(g_launcher.calls, 1);
    const KestrovanV4::UserSettings s = KestrovanV4::load_user_settings(folder_.path("settings.toml"));
    EXPECT_FALSE(s.parse_error);
    EXPECT_EQ(s.window_width, 1280);
    EXPECT_EQ(s.renderer, 0);
    EXPECT_EQ(s.supersampling, 2);
    EXPECT_TRUE(s.antialiasing);
    EXPECT_EQ(s.rewind_depth, 100);
    EXPECT_NE(g_after.rewind_interval, g_before.rewind_interval);
    EXPECT_EQ(s.rewind_interval, g_after.rewind_interval);
    EXPECT_NE(g_after.fmv_filter, g_before.fmv_filter);
    EXPECT_EQ(s.fmv_filter, g_after.fmv_filter - 1);
    EXPECT_TRUE(s.spu_hq);
    EXPECT_EQ(s.player_device[0], "keyboard");
    EXPECT_EQ(s.player_pad_mode[0], KestrovanV4::PadMode::Digital);
    EXPECT_EQ(g_after.deadzone[0] % 5, 0);
    EXPECT_EQ(s.player_deadzone[0], (uint32_t)g_after.deadzone[0] * 32767u / 100u);
}

TEST_F(StartupLauncher, UnrecoverableSettingsAreNeverSavedOver)
{
    const std::string broken = "renderer = [\n";
    kvtest::write_text(folder_.path("settings.toml"), broken);
    // A folder in the way of the .bad name makes the move fail.
    kvtest::make_dirs(folder_.path("settings.toml.bad/keep"));
    g_launcher.result = LAUNCHER_RESULT_PLAY;
    g_launcher.edit = [](DudedoLauncherCSettings* b) { b->renderer = 0; };

    kvtest::CapturedStderr captured_err;
    const int rc = run({});
    const std::string err = captured_err.text();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(contains(err, "The broken file was left at:\n" + folder_.path("settings.toml"))) << err;
    EXPECT_EQ(kvtest::read_file(folder_.path("settings.toml")), broken);
    // The line that says the choices were not saved says why.
    EXPECT_TRUE(contains(err, "kestrovan: settings not saved to " + folder_.path("settings.toml") +
                                  ": the file there does not parse, so it is left for you to mend ("))
        << err;
}

// Readers the run starts from now on do what act says; none with no act.
void preload_reader(const kvtest::PreloadAct* act)
{
    for (const std::string& e : kvtest::reader_preload_env(kvtest::PreloadAct::ReaderExits))
        unsetenv(e.substr(0, e.find('=')).c_str());
    KestrovanV4::toml_access::limit_reader_for_tests(0, 0);
    KestrovanV4::toml_access::limit_reader_clock_for_tests(0);
    if (!act)
        return;
    for (const std::string& e : kvtest::reader_preload_env(*act)) {
        const size_t eq = e.find('=');
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    // A stalled reader is given up on soon.
    if (*act == kvtest::PreloadAct::ReaderStalls)
        KestrovanV4::toml_access::limit_reader_clock_for_tests(300);
}

// A settings.toml the run could not read (its reader ended before it
// replied, as when the machine ends it, killed from outside, or stalled
// past its time) says nothing of itself: it stays where it is byte for
// byte, no .bad appears, the words name the cause, the run goes on with
// defaults, and PLAY does not write over it, although by then the reader
// reads again and PLAY's own reading of the file would succeed.
struct UnreadSettingsCase {
    const char* name;
    kvtest::PreloadAct reader;
    const char* cause;
};

void PrintTo(const UnreadSettingsCase& c, std::ostream* os) { *os << c.name; }

class UnreadSettings : public StartupLauncher, public ::testing::WithParamInterface<UnreadSettingsCase> {
protected:
    void TearDown() override { preload_reader(nullptr); }
};

TEST_P(UnreadSettings, StayAsTheyAreThroughPlay)
{
    const UnreadSettingsCase& c = GetParam();
    const std::string settings = folder_.path("settings.toml");
    const std::string mine = "# mine\n[video]\nrenderer = \"vulkan\"\nwindow_width = 960\n\n[audio]\nvolume = 40\n";
    kvtest::write_text(settings, mine);
    g_launcher.result = LAUNCHER_RESULT_PLAY;
    g_launcher.edit = [](DudedoLauncherCSettings* b) {
        preload_reader(nullptr);
        b->renderer = 0;
    };
    preload_reader(&c.reader);
    kvtest::CapturedStderr captured_err;
    const int rc = run({});
    const std::string err = captured_err.text();
    preload_reader(nullptr);

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(g_launcher.calls, 1);
    EXPECT_EQ(g_seen.calls, 1) << "the run goes on";
    EXPECT_EQ(kvtest::read_file(settings), mine);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(settings + ".bad")));
    EXPECT_TRUE(contains(err, std::string("Settings file not read: settings.toml could not be read: ") + c.cause))
        << err;
    EXPECT_TRUE(contains(err, "\n\nThis run goes on with the default settings. The file was left as it is, and "
                              "nothing will be written over it this run:\n" +
                                  settings + "\n"))
        << err;
    EXPECT_TRUE(contains(err, "kestrovan: settings not saved to " + settings +
                                  ": settings.toml could not be read at start (" + c.cause))
        << err;
    EXPECT_FALSE(contains(err, "syntax error")) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Readers, UnreadSettings,
    ::testing::Values(UnreadSettingsCase{"ReaderEndsWithoutAReply", kvtest::PreloadAct::ReaderExits,
                                         "the TOML reader"},
                      UnreadSettingsCase{"ReaderKilled", kvtest::PreloadAct::ReaderKilled,
                                         "the TOML reader was ended from outside (signal 9)"},
                      UnreadSettingsCase{"ReaderStalls", kvtest::PreloadAct::ReaderStalls,
                                         "the TOML reader did not finish within 0.3 s on the clock"}),
    [](const ::testing::TestParamInfo<UnreadSettingsCase>& i) { return std::string(i.param.name); });

TEST_F(StartupLauncher, SettingsInTheWayOfASaveAreNamedWithTheReason)
{
    // Something that is no file stands at the settings' name.
    kvtest::make_dirs(folder_.path("settings.toml"));
    g_launcher.result = LAUNCHER_RESULT_PLAY;
    g_launcher.edit = [](DudedoLauncherCSettings* b) { b->renderer = 0; };
    kvtest::CapturedStderr captured_err;
    const int rc = run({});
    const std::string err = captured_err.text();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(contains(err, "kestrovan: settings not saved to " + folder_.path("settings.toml") +
                                  ": settings.toml could not be read at start (not a regular file), so it is left "
                                  "as it is this run\n"))
        << err;
}

} // namespace

namespace {

struct Presenter {
    int calls = 0;
    bool renderer = false;
    int32_t logical_w = 0;
    bool gl = true;
};
Presenter g_presenter;

void note_presenter(CPUState*)
{
    g_presenter.calls++;
    g_presenter.renderer = sdl_renderer != nullptr;
    g_presenter.logical_w = g_logical_w;
    g_presenter.gl = g_gl_active;
}

TEST(StartupFrontEnd, OpenGlWithoutContextPresentsInSoftware)
{
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    Folder f("gl_fallback");
    fake_backend_install();
    g_presenter = Presenter{};
    guest_start_set_enter_hook(note_presenter);
    // The offscreen driver can give a context: the pipeline is made to fail.
    gl_renderer_test_inject_fault(GL_FAULT_LINK, nullptr);
    kvtest::CapturedStderr captured_err;
    const int rc = run_main(f.exe(), {"--no-launcher", "--renderer", "opengl", "--bios", f.retail_bios()});
    const std::string err = captured_err.text();
    gl_renderer_test_inject_fault(GL_FAULT_NONE, nullptr);
    ASSERT_EQ(rc, 0) << err;
    ASSERT_EQ(g_presenter.calls, 1);
    EXPECT_FALSE(g_presenter.gl);
    EXPECT_TRUE(g_presenter.renderer);
    EXPECT_EQ(g_presenter.logical_w, 640);
}

} // namespace
