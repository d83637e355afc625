// What the setup host hands the game it builds, and its own PLAY, through
// start-up with the real launcher model and pages drawn in headless frames:
// the game's launcher starts from the disc disc.cfg names (where the
// settings name none), one there that cannot be used is named with the
// reason; the setup host's PLAY with a BIOS its page accepted says what to
// do next and keeps the choice; a disc of another game is named as such.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "case_names.h"
#include "child_wait.h"
#include "config/user_settings.h"
#include "desktop_session.h"
#include "disc/runtime_paths_cfg.h"
#include "disc_builder.h"
#include "headless_gui.h"
#include "host/guest_start.h"
#include "host/launcher_handoff.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_ui.h"
#include "machine/psx_bios_backend.h"
#include "mods/mod_runtime_start.h"
#include "startup_fixture.h"
#include "verdict_marks.h"
#include "x_keyboard.h"
#include "xvfb_server.h"

namespace {

testing::Environment* const kXvfb = testing::AddGlobalTestEnvironment(new kvtest::XvfbEnvironment);

using kvstart::contains;
using kvstart::Folder;

// What the launcher was handed and what its pages showed.
struct Seen {
    int calls = 0;
    int boots = 0;
    std::string disc;
    std::string bios;
    int32_t setup_required = -1;
    std::string verdict;  // the game page's verdict block
    std::string marks;    // its checklist's marks
    std::string wizard;   // the first-run setup page, when it opens
    std::string bios_said; // what the setup page says of the BIOS
    bool played = false;
};
Seen g_seen;

void note_boot(CPUState*) { g_seen.boots++; }

// The launcher entry that runs the real model on what start-up hands it and
// draws the game page's verdict block and the setup page; with play, it
// then presses PLAY in the footer, and the game starts when the model lets
// it.
int32_t run_model(const char*, DudedoLauncherCSettings* block, const DudedoLauncherCGameInfo* info, const char*,
                  const char* disc_path, char* out_disc, int32_t out_size, bool play)
{
    g_seen.calls++;
    g_seen.disc = disc_path ? disc_path : "";
    g_seen.bios = block->bios_path;
    g_seen.setup_required = info->setup_required;
    static LauncherModel s_model;
    LauncherModel* m = &s_model;
    launcher_model_init(m, block, info, disc_path);
    g_seen.bios_said = m->bios_ok ? m->bios_message : "";
    const LauncherTheme theme = launcher_theme_for_system("psx");
    {
        kvtest::HeadlessGui gui(900, 700);
        g_seen.verdict = gui.frame([&] { draw_verdict_block(m, &theme, 700); }, 800, 600);
        g_seen.marks = kvtest::verdict_marks(theme);
    }
    {
        // A new popup is laid out in one frame and drawn in the next.
        kvtest::HeadlessGui gui(1100, 900);
        gui.frame([&] { draw_setup_wizard_modal(m, &theme); }, 1100, 900);
        g_seen.wizard = gui.frame([&] { draw_setup_wizard_modal(m, &theme); }, 1100, 900);
    }
    if (!play)
        return LAUNCHER_RESULT_CLOSED;
    const int pressed = kvstart::press_play(m);
    if (pressed < 0)
        return LAUNCHER_RESULT_FAILED;
    g_seen.played = pressed == 1;
    if (!g_seen.played)
        return LAUNCHER_RESULT_CLOSED;
    launcher_model_commit(m, block);
    block->renderer = 0; // software: the dummy video driver has no OpenGL
    std::snprintf(out_disc, (size_t)out_size, "%s", launcher_model_effective_rom_path(m));
    return LAUNCHER_RESULT_PLAY;
}

int32_t model_looks(const char* t, DudedoLauncherCSettings* b, const DudedoLauncherCGameInfo* i, const char* d,
                    const char* dp, char* o, int32_t n)
{
    return run_model(t, b, i, d, dp, o, n, false);
}

int32_t model_plays(const char* t, DudedoLauncherCSettings* b, const DudedoLauncherCGameInfo* i, const char* d,
                    const char* dp, char* o, int32_t n)
{
    return run_model(t, b, i, d, dp, o, n, true);
}

// Puts at path what text says stands there: null a folder, "-" an empty
// file, "|" a FIFO, "" nothing, "@" a link to a file that is gone, "disc" a
// disc image the disc check verifies, "R" 512 KiB with the retail SCPH-1001
// dump's CRC-32, "0" 512 KiB of zeros; anything else is written as text.
void plant(const std::string& path, const char* text)
{
    if (!text) {
        kvtest::make_dirs(path);
    } else if (std::strcmp(text, "-") == 0) {
        kvtest::write_text(path, "");
    } else if (std::strcmp(text, "|") == 0) {
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    } else if (std::strcmp(text, "@") == 0) {
        ASSERT_EQ(symlink((path + ".moved-away").c_str(), path.c_str()), 0);
    } else if (std::strcmp(text, "disc") == 0) {
        kvtest::write_bytes(path, kvtest::user_data_image_with_pvd(32, "GAME"));
    } else if (std::strcmp(text, "R") == 0) {
        std::vector<uint8_t> image(512 * 1024 - 4, 0x5A);
        kvtest::forge_crc32(image, 0x37157331u);
        kvtest::write_bytes(path, image);
    } else if (std::strcmp(text, "0") == 0) {
        kvtest::write_bytes(path, std::vector<uint8_t>(512 * 1024, 0));
    } else if (text[0]) {
        kvtest::write_text(path, text);
    }
}

// The line of text that starts with head, up to its end; empty when none.
std::string line_starting(const std::string& text, const std::string& head)
{
    const size_t at = text.find(head);
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
}

class SetupHandoff : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        unsetenv("PSX_NO_LAUNCHER");
        unsetenv("PSX_HEADLESS");
        g_seen = Seen{};
        fake_backend_install();
        launcher_handoff_set_runner(model_looks);
        guest_start_set_enter_hook(note_boot);
        bios_ = folder_.retail_bios();
    }
    void TearDown() override { launcher_handoff_set_runner(nullptr); }
    // The sidecar the setup host writes beside the game it built: the path
    // and a line feed.
    void hand_over(const char* name, const std::string& path) const
    {
        kvtest::write_text(folder_.path(name), path + "\n");
    }
    Folder folder_{"setup_handoff"};
    std::string bios_;
};

// The disc the setup host handed over in disc.cfg is what the game's
// launcher starts from; one that cannot be used stays its choice, named on
// standard error with the reason and on the page, as the same in
// settings.toml is; the remembered choice stays.
struct HandedDiscCase {
    const char* name;
    const char* file;
    const char* text; // as plant() takes it
    const char* why;  // null: the disc is accepted
};

void PrintTo(const HandedDiscCase& c, std::ostream* os) { *os << c.name; }

class HandedDisc : public SetupHandoff, public ::testing::WithParamInterface<HandedDiscCase> {};

TEST_P(HandedDisc, TheGamesLauncherStartsFromItOrSaysWhyNot)
{
    const HandedDiscCase& c = GetParam();
    const std::string path = folder_.path(c.file);
    plant(path, c.text);
    hand_over("disc.cfg", path);
    const kvstart::CapturedRun run = kvstart::run_main_captured(folder_.exe(), {"--bios", bios_});
    EXPECT_EQ(run.rc, 0) << run.err;
    ASSERT_EQ(g_seen.calls, 1) << run.err;
    EXPECT_EQ(g_seen.disc, path) << run.err;
    const std::string line = line_starting(run.err, "kestrovan: disc " + path + " refused: ");
    if (!c.why) {
        EXPECT_EQ(g_seen.setup_required, 0) << run.err;
        EXPECT_TRUE(line.empty()) << run.err;
        EXPECT_TRUE(contains(g_seen.verdict, "Disc verified")) << g_seen.verdict;
    } else {
        EXPECT_EQ(g_seen.setup_required, 1);
        ASSERT_FALSE(line.empty()) << run.err;
        EXPECT_TRUE(contains(line, c.why)) << line;
        EXPECT_EQ(run.err.find(path + " refused"), run.err.rfind(path + " refused")) << "said once: " << run.err;
        EXPECT_TRUE(contains(g_seen.verdict, "Disc verification failed")) << g_seen.verdict;
        EXPECT_TRUE(contains(g_seen.verdict, c.why)) << g_seen.verdict;
        // The setup page names the disc, not "(none selected)".
        EXPECT_TRUE(contains(g_seen.wizard, c.file)) << g_seen.wizard;
        EXPECT_FALSE(contains(g_seen.wizard, "(none selected)")) << g_seen.wizard;
    }
    EXPECT_EQ(KestrovanV4::read_cached_path(folder_.exe().c_str(), "disc.cfg").string(), path);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HandedDisc,
    ::testing::Values(HandedDiscCase{"disc image", "game.iso", "disc", nullptr},
                      HandedDiscCase{"FIFO", "pipe.bin", "|", "is not a regular file (a pipe, socket or device)"},
                      HandedDiscCase{"folder", "folder.bin", nullptr, "is a folder, not a file"},
                      HandedDiscCase{"empty file", "empty.bin", "-", "is empty (0 bytes)"},
                      HandedDiscCase{"moved away", "gone.bin", "", "does not exist"},
                      HandedDiscCase{"link left dangling", "linked.bin", "@", "does not exist"},
                      HandedDiscCase{"cue sheet naming a missing track", "lost.cue",
                                     "FILE \"lost.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n",
                                     "\"lost.bin\""}),
    kvtest::CaseName());

// Where disc.cfg stands among the sources of the start disc: after the
// command line and the settings, and after a disc the game lists that is
// there; the launcher starts from the disc the boot without it takes.
TEST_F(SetupHandoff, TheHandedDiscComesAfterTheCommandLineTheSettingsAndAListedDiscThatIsThere)
{
    for (const char* name : {"handed.iso", "named.iso", "remembered.iso", "listed.iso"})
        plant(folder_.path(name), "disc");
    const std::string handed = folder_.path("handed.iso");
    const struct {
        const char* name;
        bool disc_arg;
        bool settings;
        const char* listed; // the disc the game lists, or null for no game description
        const char* starts; // the disc the launcher starts from
    } rows[] = {
        {"disc.cfg alone", false, false, nullptr, "handed.iso"},
        {"--disc first", true, false, nullptr, "named.iso"},
        {"settings.toml first", false, true, nullptr, "remembered.iso"},
        {"a listed disc that is there first", false, false, "listed.iso", "listed.iso"},
        {"a listed disc that is gone after", false, false, "unlisted.iso", "handed.iso"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::remove(folder_.path("settings.toml").c_str());
        std::remove(folder_.path("game.toml").c_str());
        if (row.settings)
            kvtest::write_text(folder_.path("settings.toml"),
                               "[disc]\npath = \"" + folder_.path("remembered.iso") + "\"\n");
        if (row.listed) {
            std::string toml = kvstart::kGameToml;
            toml.insert(toml.find("exe = "), "discs = [\"" + folder_.path(row.listed) + "\"]\n");
            kvtest::write_text(folder_.path("game.toml"), toml);
        }
        const std::string starts = folder_.path(row.starts);
        for (const bool launcher : {true, false}) {
            SCOPED_TRACE(launcher ? "launcher" : "headless");
            hand_over("disc.cfg", handed);
            g_seen = Seen{};
            std::vector<std::string> args = {"--bios", bios_};
            if (row.disc_arg)
                args.insert(args.end(), {"--disc", folder_.path("named.iso")});
            if (!launcher)
                args.push_back("--headless");
            const kvstart::CapturedRun run = kvstart::run_main_captured(folder_.exe(), args);
            EXPECT_EQ(run.rc, 0) << run.err;
            EXPECT_FALSE(contains(run.err, "refused")) << run.err;
            if (launcher) {
                EXPECT_EQ(g_seen.calls, 1);
                EXPECT_EQ(g_seen.disc, starts);
            } else {
                EXPECT_EQ(g_seen.boots, 1) << run.err;
                EXPECT_EQ(KestrovanV4::mod_runtime_state().disc_path, std::filesystem::path(starts));
            }
        }
    }
}

// PLAY in the setup host, with a BIOS its page accepted or none: the setup
// host has no game to start, and says so with the guidance it gives without
// a BIOS, not that the BIOS is refused or missing; the BIOS chosen stays in
// settings.toml and bios.cfg for the game Generate & rebuild makes.
struct SetupPlayCase {
    const char* name;
    const char* text;  // the BIOS file, as plant() takes it; null: none
    const char* given; // "--bios", "settings.toml" or "bios.cfg"
    const char* page;  // what the setup page says of it, accepted
};

void PrintTo(const SetupPlayCase& c, std::ostream* os) { *os << c.name; }

class SetupHostPlay : public SetupHandoff, public ::testing::WithParamInterface<SetupPlayCase> {};

TEST_P(SetupHostPlay, SaysWhatThePlayerMustDoAndKeepsTheBios)
{
    const SetupPlayCase& c = GetParam();
    psx_bios_registry_install(nullptr, 0);
    const std::string disc = folder_.path("game.iso");
    plant(disc, "disc");
    const std::string bios = folder_.path("dump.bin");
    std::vector<std::string> args = {"--disc", disc};
    if (c.text) {
        plant(bios, c.text);
        if (std::strcmp(c.given, "--bios") == 0)
            args.insert(args.end(), {"--bios", bios});
        else if (std::strcmp(c.given, "settings.toml") == 0)
            kvtest::write_text(folder_.path("settings.toml"), "[bios]\npath = \"" + bios + "\"\n");
        else
            hand_over("bios.cfg", bios);
    }
    launcher_handoff_set_runner(model_plays);
    const kvstart::CapturedRun run = kvstart::run_main_captured(folder_.exe(), args);
    EXPECT_EQ(run.rc, 1) << run.err;
    ASSERT_EQ(g_seen.calls, 1) << run.err;
    EXPECT_EQ(g_seen.bios, c.text ? bios : std::string()) << run.err;
    EXPECT_TRUE(contains(g_seen.bios_said, c.page)) << g_seen.bios_said;
    EXPECT_TRUE(g_seen.played) << run.err;
    EXPECT_EQ(g_seen.boots, 0);
    EXPECT_TRUE(contains(run.err, "Setup host \xE2\x80\x94 finish Generate & rebuild: This executable is the "
                                  "first-run setup host (no game/BIOS code linked).\n\nUse Generate & rebuild in "
                                  "the launcher."))
        << run.err;
    EXPECT_TRUE(contains(run.err, "kestrovan: the setup host starts no game until Generate & rebuild has built it; "
                                  "exiting.\n"))
        << run.err;
    for (const char* untrue : {"refused", "BIOS Mismatch", "not an image this build was compiled from",
                               "ships its own BIOS", "crash", "no BIOS selected"})
        EXPECT_FALSE(contains(run.err, untrue)) << untrue << " in " << run.err;
    const KestrovanV4::UserSettings s = KestrovanV4::load_user_settings(folder_.path("settings.toml"));
    EXPECT_EQ(s.bios_path.string(), c.text ? bios : std::string());
    EXPECT_EQ(KestrovanV4::read_cached_path(folder_.exe().c_str(), "bios.cfg").string(), c.text ? bios : "");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SetupHostPlay,
    ::testing::Values(SetupPlayCase{"retail dump in settings", "R", "settings.toml", "SCPH1001.BIN (CRC OK)."},
                      SetupPlayCase{"retail dump named", "R", "--bios", "SCPH1001.BIN (CRC OK)."},
                      SetupPlayCase{"retail dump in bios.cfg", "R", "bios.cfg", "SCPH1001.BIN (CRC OK)."},
                      SetupPlayCase{"other dump in settings", "0", "settings.toml",
                                    "(validated dump is SCPH1001 CRC32 37157331)."},
                      SetupPlayCase{"no BIOS", nullptr, nullptr, "OpenBIOS will be emitted on Generate & rebuild"}),
    kvtest::CaseName());

// PLAY in the setup host on a desktop that sets no locale: its box, whose
// title and text hold long dashes, comes up in zenity (which refuses such
// text in the "C" locale and shows nothing), and the run ends, saying why,
// only once the player has closed it.
TEST_F(SetupHandoff, PlayShowsTheSetupHostBoxOnADesktopWithoutALocale)
{
    ASSERT_EQ(kvtest::XvfbEnvironment::ensure(), "");
    setenv("SDL_VIDEODRIVER", "x11", 1);
    kvtest::DesktopWithoutLocale desktop(folder_.path("home"));
    psx_bios_registry_install(nullptr, 0);
    const std::string disc = folder_.path("game.iso");
    plant(disc, "disc");
    launcher_handoff_set_runner(model_plays);
    const char title[] = "Setup host \u2014 finish Generate & rebuild";
    std::atomic<bool> returned{false};
    bool window_seen = false;
    std::vector<pid_t> zenity;
    std::string player_failure;
    std::thread player([&] {
        kvtest::XKeyboard keys;
        keys.give_up_when(&returned);
        window_seen = keys.error().empty() && keys.focus_window(title) != 0;
        zenity = kvtest::own_children("zenity", "first-run setup host");
        if (!window_seen || !keys.press_until_closed("Return"))
            player_failure = keys.error();
    });
    const kvstart::CapturedRun run = kvstart::run_main_captured(folder_.exe(), {"--disc", disc});
    returned = true;
    player.join();
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    EXPECT_TRUE(window_seen) << player_failure << "\n" << run.err;
    EXPECT_EQ(zenity.size(), 1u) << "the box is zenity's";
    EXPECT_EQ(player_failure, "");
    EXPECT_TRUE(g_seen.played) << run.err;
    EXPECT_EQ(run.rc, 1) << "the setup host has no game to start: " << run.err;
    EXPECT_TRUE(contains(run.err, std::string(title) + ": This executable is the first-run setup host")) << run.err;
    EXPECT_TRUE(contains(run.err, "kestrovan: the setup host starts no game until Generate & rebuild has built it; "
                                  "exiting.\n"))
        << run.err;
    EXPECT_FALSE(contains(run.err, "could not be shown")) << run.err;
    for (const pid_t pid : kvtest::own_children("zenity"))
        EXPECT_TRUE(kvtest::end_process(pid)) << "the box outlived the run";
}

// The setup host's first run with the game's description: a disc of another
// game, handed in disc.cfg, is named as such on the setup page,
// with the serial the game expects, its Serial row crossed, and once on
// standard error.
TEST_F(SetupHandoff, AnotherGamesDiscIsNamedAsSuchOnTheSetupPage)
{
    psx_bios_registry_install(nullptr, 0);
    std::string toml = kvstart::kGameToml;
    toml.insert(toml.find("exe = "), "id = \"SLUS-99999\"\n");
    kvtest::write_text(folder_.path("game.toml"), toml);
    const std::string tree = folder_.path("tree");
    kvtest::make_dirs(tree);
    kvtest::write_text(tree + "/SYSTEM.CNF", "BOOT = cdrom:\\SLUS_123.45;1\r\n");
    kvtest::write_text(tree + "/SLUS_123.45", "PS-X EXE");
    const std::string disc = folder_.path("Other.bin");
    kvtest::write_bytes(disc, kvtest::iso_to_mode2_form1(kvtest::build_iso(tree, "OTHER GAME")));
    hand_over("disc.cfg", disc);
    const kvstart::CapturedRun run = kvstart::run_main_captured(folder_.exe(), {});
    EXPECT_EQ(run.rc, 0) << run.err;
    ASSERT_EQ(g_seen.calls, 1) << run.err;
    const std::string why = "The disc is SLUS-12345, another game's disc: this game expects SLUS-99999.";
    EXPECT_TRUE(contains(g_seen.wizard, "Disc verification failed")) << g_seen.wizard;
    EXPECT_TRUE(contains(g_seen.wizard, why)) << g_seen.wizard;
    EXPECT_EQ(g_seen.marks, "cross tick tick") << g_seen.verdict;
    const std::string line = "kestrovan: disc " + disc + " refused: " + why + "\n";
    EXPECT_TRUE(contains(run.err, line)) << run.err;
    EXPECT_EQ(run.err.find(disc + " refused"), run.err.rfind(disc + " refused")) << "said once: " << run.err;
}

} // namespace
