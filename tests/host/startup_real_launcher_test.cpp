// The runtime's start-up with the real launcher window on the tests' X
// server: a script closes it, or clicks PLAY and the game boots with the
// disc and BIOS the launcher was given; a large window icon beside the
// program reaches both windows shrunk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "captured_output.h"
#include "case_names.h"
#include "disc_builder.h"
#include "host/guest_start.h"
#include "host/host_frame.h"
#include "host/launcher_handoff.h"
#include "launcher/launcher_ui.h"
#include "other_user.h"
#include "platform/sdl_video.h"
#include "png_writer.h"
#include "startup_fixture.h"
#include "test_files.h"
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
public:
    explicit RealLauncher(const char* tag = "reallaunch") : folder_(tag) {}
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
    kvstart::Folder folder_;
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
        kvtest::CapturedStdout captured_out;
        const int rc = run();
        const std::string out = captured_out.text();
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
        kvtest::CapturedStdout captured_out;
        const int rc = run();
        captured_out.text();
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
        kvtest::CapturedStdout captured_out;
        int rc = run();
        captured_out.text();
        CHILD_CHECK(rc == 0, "the launcher's smoke run ends with status 0");
        unsetenv("LNG_SMOKE_FRAMES");
        guest_start_set_enter_hook(note_boot_and_icon);
        kvtest::CapturedStdout captured_out2;
        rc = kvstart::run_main(folder_.exe(), {"--no-launcher", "--bios", bios_, "--disc", disc_});
        captured_out2.text();
        CHILD_CHECK(rc == 0, "the game's run ends with status 0");
        CHILD_CHECK(g_boots == 1, "the game boots");
        CHILD_CHECK(g_icon_w == 256 && g_icon_h == 256, "the game window's icon is 256 x 256");
    });
}

INSTANTIATE_TEST_SUITE_P(Sides, RealWindowsIcon, ::testing::Values(1024, 2048, 4096),
                         [](const ::testing::TestParamInfo<int>& i) { return "side_" + std::to_string(i.param); });

// PLAY where the mods folder cannot be written: a stray file named "mods"
// beside the program, or a program folder its user may not write. With no
// mod installed and no choice to keep the game starts; when choices that
// must be kept cannot be saved, or the selected mods do not fit the disc,
// the launcher stays open and says why beside PLAY and once on standard
// error, in words that claim no selected mods where none is.
struct ModsPlayCase {
    const char* name;
    const char* mods_file;    // written as "mods" beside the program (a file), or null
    const char* state;        // mods/state.toml, or null
    const char* manifest;     // mods/packages/p/1.0.0/manifest.toml, or null
    bool other_user;          // run by a user who may not write the program's folder
    const char* why;          // null: PLAY starts the game; else the reason shown
    const char* file = nullptr; // a file of the folder the reason names, then says what is wrong with it
};

void PrintTo(const ModsPlayCase& c, std::ostream* os) { *os << c.name; }

// The program sits deep, as a player's may: a reason that names a file
// of its folder is still read whole beside PLAY.
class ModsPlay : public RealLauncher, public ::testing::WithParamInterface<ModsPlayCase> {
public:
    ModsPlay()
        : RealLauncher("mods-play-in-a-folder-whose-name-is-long-enough-that-the-reason-after-it-would-run-past-"
                       "the-two-lines-the-row-beside-play-holds-and-be-cut-off-there-even-in-the-widest-window-"
                       "that-the-launcher-opens-on-a-desktop")
    {
    }
};

// In the process that runs the launcher: a smoke run lays PLAY out, a
// script clicks it, then the launcher closes unless the game started.
// 0 when what happened matches the case; the code says what did not.
int play_and_judge(const ModsPlayCase& c, RealLauncher* t)
{
    setenv("LNG_SMOKE_FRAMES", "2", 1);
    t->run();
    unsetenv("LNG_SMOKE_FRAMES");
    if (!g_shell_layout.play_enabled)
        return 10;
    const LauncherRect r = g_shell_layout.play;
    const std::string script = "wait:2;click:" + std::to_string((int)(r.x + r.w / 2)) + "," +
                               std::to_string((int)(r.y + r.h / 2)) + ";wait:20;quit";
    setenv("LNG_SCRIPT", script.c_str(), 1);
    g_boots = 0;
    t->run();
    if (!c.why)
        return g_boots == 1 ? 0 : 11;
    if (g_boots != 0)
        return 12;
    const std::string note = g_shell_layout.play_note;
    if (note.rfind("Cannot start: ", 0) != 0 || note.find(c.why) == std::string::npos) {
        std::fprintf(stderr, "beside PLAY: %s\n", note.c_str());
        return 13;
    }
    if (c.file) {
        const std::string named = t->folder_.path(c.file) + ": ";
        const size_t at = note.find(named);
        if (at == std::string::npos || at + named.size() >= note.size()) {
            std::fprintf(stderr, "beside PLAY, without the whole file name and its reason: %s\n", note.c_str());
            return 15;
        }
    }
    // Read whole: the box holds every line the note wraps to.
    if (g_shell_layout.play_note_height > g_shell_layout.play_note_box.h) {
        std::fprintf(stderr, "beside PLAY: %.0f of %.0f high: %s\n", g_shell_layout.play_note_height,
                     g_shell_layout.play_note_box.h, note.c_str());
        return 14;
    }
    return 0;
}

// The whole case, in the fresh process: the folder as the case has it,
// PLAY, and what standard error holds.
void play_in_mods_folder(const ModsPlayCase& c, RealLauncher* t)
{
    const kvstart::Folder& folder = t->folder_;
    if (c.mods_file)
        kvtest::write_text(folder.path("mods"), c.mods_file);
    if (c.state || c.manifest)
        kvtest::make_dirs(folder.path("mods"));
    if (c.state)
        kvtest::write_text(folder.path("mods/state.toml"), c.state);
    if (c.manifest) {
        kvtest::make_dirs(folder.path("mods/packages/p/1.0.0"));
        kvtest::write_text(folder.path("mods/packages/p/1.0.0/manifest.toml"), c.manifest);
    }
    // The run's standard output and error, kept where the test alone writes.
    const std::string out_path = kvtest::make_temp_dir("playout") + "/out.txt";
    const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    CHILD_CHECK(out_fd >= 0, "output file");
    int rc = -1;
    if (c.other_user) {
        // Its user reads the folder and may not write anything in it.
        const kvtest::ReadOnlyTree read_only(folder.dir());
        rc = kvtest::run_unprivileged(out_fd, [&] { return play_and_judge(c, t); });
    } else {
        rc = kvtest::run_in_child(out_fd, [&] { return play_and_judge(c, t); });
    }
    close(out_fd);
    const std::string out = kvtest::read_file(out_path);
    if (rc != 0)
        std::fprintf(stderr, "run ended with %d; its output:\n%s\n", rc, out.c_str());
    CHILD_CHECK(rc == 0, "PLAY starts the game, or says why beside it");
    CHILD_CHECK(out.find("selected mods") == std::string::npos, "no selected mods are named where none is");
    const std::string head = "kestrovan: cannot start: ";
    CHILD_CHECK(kvtest::count_of(out, head) == (c.why ? 1u : 0u),
                "one line on standard error when PLAY cannot start the game");
    if (c.why) {
        const size_t at = out.find(head);
        CHILD_CHECK(out.substr(at, out.find('\n', at) - at).find(c.why) != std::string::npos, "the line says why");
    }
}

TEST_P(ModsPlay, StartsTheGameOrSaysWhyBesidePlay)
{
    const ModsPlayCase c = GetParam();
    IN_FRESH_PROCESS(play_in_mods_folder(c, this));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ModsPlay,
    ::testing::Values(
        ModsPlayCase{"a stray file named mods", "not a folder\n", nullptr, nullptr, false, nullptr},
        ModsPlayCase{"a folder its user may not write", nullptr, nullptr, nullptr, true, nullptr},
        // PLAY changed no choice: nothing is written, so nothing needs the
        // folder.
        ModsPlayCase{"choices kept in a folder its user may not write", nullptr,
                     "format_version = 2\n\n[[package]]\nid = \"p\"\n", nullptr, true, nullptr},
        ModsPlayCase{"a selected mod made for another disc", nullptr, nullptr,
                     "format_version = 5\nid = \"p\"\nversion = \"1.0.0\"\nname = \"Other disc\"\n"
                     "[[target]]\ngame_id = \"*\"\ndisc_sha256 = \""
                     "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\"\n"
                     "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n",
                     false, "package does not target this game/image: p"}),
    kvtest::CaseName());

// PLAY where the mods folder holds, for package p with choices saved, a
// file, a link to a folder that is gone or a link loop: the run names it
// and why, the game starts without it, and state.toml keeps the switch and
// the value chosen for it.
struct OddPackagePlayCase {
    const char* name;
    kvstart::OddPackage odd;
    const char* why; // after "<the folder>: "
};

void PrintTo(const OddPackagePlayCase& c, std::ostream* os) { *os << c.name; }

class OddPackagePlay : public RealLauncher, public ::testing::WithParamInterface<OddPackagePlayCase> {};

TEST_P(OddPackagePlay, IsNamedAndItsChoicesKept)
{
    const OddPackagePlayCase c = GetParam();
    IN_FRESH_PROCESS({
        kvstart::place_odd_package(folder_.path("mods"), c.odd);
        const std::string out_path = kvtest::make_temp_dir("playout") + "/out.txt";
        const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        CHILD_CHECK(out_fd >= 0, "output file");
        const int rc = kvtest::run_in_child(out_fd, [&] {
            return play_and_judge(ModsPlayCase{c.name, nullptr, nullptr, nullptr, false, nullptr}, this);
        });
        close(out_fd);
        const std::string out = kvtest::read_file(out_path);
        if (rc != 0)
            std::fprintf(stderr, "run ended with %d; its output:\n%s\n", rc, out.c_str());
        CHILD_CHECK(rc == 0, "PLAY starts the game");
        const std::string line =
            "kestrovan: mod package p is not loaded: " + folder_.path("mods/packages/p") + ": " + c.why + "\n";
        if (out.find(line) == std::string::npos)
            std::fprintf(stderr, "not named as \"%s\":\n%s\n", line.c_str(), out.c_str());
        CHILD_CHECK(out.find(line) != std::string::npos, "the package is named, and why");
        CHILD_CHECK(kvtest::read_file(folder_.path("mods/state.toml")) == kvstart::kOddPackageState,
                    "state.toml keeps its choices");
    });
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OddPackagePlay,
    ::testing::Values(OddPackagePlayCase{"a file", kvstart::OddPackage::File, "not a folder"},
                      OddPackagePlayCase{"a link to a folder that is gone", kvstart::OddPackage::GoneTarget,
                                         "a link to gone, which is not there"},
                      OddPackagePlayCase{"a link loop", kvstart::OddPackage::Loop,
                                         "a link that cannot be followed: Too many levels of symbolic links"}),
    kvtest::CaseName());

// PLAY with a verified disc whose path is not UTF-8 text (a Latin-1 "é" in
// its folders and name), short and as long as the system opens: the game
// starts with that disc, its path kept as the bytes the system gave.
class LatinDisc : public RealLauncher, public ::testing::WithParamInterface<size_t> {};

// A path of exactly length bytes below folder (the shortest such name
// for 0), each name in it holding an "é" (0xE9), none over 255 bytes.
std::string latin_disc_path(const std::string& folder, size_t length)
{
    std::string path = folder;
    size_t rest = length ? length - folder.size() : 12;
    while (rest > 256) {
        path += "/\xE9" + std::string(198, 'd');
        rest -= 200;
    }
    const std::string tail = "\xE9.bin";
    return path + "/" + std::string(rest - 1 - tail.size(), 'g') + tail;
}

TEST_P(LatinDisc, PlayStartsTheGameWithIt)
{
    const std::string path = latin_disc_path(folder_.dir(), GetParam());
    ASSERT_TRUE(GetParam() == 0 || path.size() == GetParam()) << path.size();
    kvtest::make_dirs(path.substr(0, path.rfind('/')));
    kvtest::write_text(path, kvtest::read_file(disc_));
    disc_ = path;
    IN_FRESH_PROCESS({
        kvtest::CapturedStdout captured_out;
        const int rc = play_and_judge(ModsPlayCase{"latin disc", nullptr, nullptr, nullptr, false, nullptr}, this);
        captured_out.text();
        if (rc != 0)
            std::fprintf(stderr, "PLAY judged %d; beside PLAY: %s\n", rc, g_shell_layout.play_note);
        CHILD_CHECK(rc == 0, "PLAY starts the game");
        CHILD_CHECK(kvtest::read_file(folder_.path("disc.cfg")) == path + "\n", "the disc is remembered whole");
    });
}

INSTANTIATE_TEST_SUITE_P(Lengths, LatinDisc, ::testing::Values(size_t(0), size_t(1100), size_t(4095)),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                             return i.param ? "bytes_" + std::to_string(i.param) : std::string("short");
                         });
