// A program kept in a folder of 1,014, 1,100 or 4,200 bytes: every file a
// road makes lands in the program's folder under its whole name, or, where
// the folder is past what the system opens by name, is refused with its
// reason. Nothing is ever made outside the folder (a name cut to a field
// names a file in a folder above). Each road runs in a process of its own
// and ends as the program does (its exit work done); then everything below
// the scratch folder that the run made is listed.
//
// A road is one row of kRoads: the launcher's real windows (with the disc
// outside the folder, and inside it), a game with persistent options, a game
// whose game.toml turns the overlay cache on, the setup host with the kit's
// project in the folder, and a mod package whose bezel artwork the player
// chose from the folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "case_names.h"
#include "child_wait.h"
#include "config/game_options_store.h"
#include "desktop_session.h"
#include "devices/memcard.h"
#include "disc_builder.h"
#include "fresh_process.h"
#include "host/guest_start.h"
#include "host/launcher_handoff.h"
#include "launcher/kestrovan_codegen_host.h"
#include "launcher/launcher_ui.h"
#include "machine/memory.h"
#include "mods/mod_runtime.h"
#include "other_user.h"
#include "png_writer.h"
#include "overlays/overlay_loader.h"
#include "platform/fs.h"
#include "startup_fixture.h"
#include "test_files.h"
#include "x_keyboard.h"
#include "xvfb_server.h"

namespace {

testing::Environment* const kXvfb = testing::AddGlobalTestEnvironment(new kvtest::XvfbEnvironment);

int g_boots = 0;
void note_boot(CPUState*) { g_boots++; }

// What a road is given: the program's folder (the working folder too),
// the scratch folder it lies below, and a BIOS and a disc kept outside it,
// in a folder of short name.
struct Program {
    std::string top;
    std::string dir;
    std::string exe;
    std::string bios;
    std::string disc;
    // Whether the folder's files can be named whole (else every one of them
    // is refused with its reason).
    bool whole() const { return dir.size() + 32 < 4096; }
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

// A road: what it does in the program's process (run), what that process
// printed for it to judge (judge, given all it printed and its standard
// error alone: empty when all is well, else what is wrong), the files it
// makes in the folder by their whole names, and what the player put in
// place before the run (ready, when not null).
struct Road {
    const char* name;
    int (*run)(const Program&);
    std::string (*judge)(const Program&, int status, const std::string& output, const std::string& err);
    std::vector<const char*> made;
    void (*ready)(const Program&) = nullptr;
};

std::string expect(const std::string& output, const std::string& part)
{
    return output.find(part) != std::string::npos ? std::string() : "no \"" + part + "\" in the output\n";
}

std::string expect_none(const std::string& output, const std::string& part)
{
    return output.find(part) == std::string::npos ? std::string() : "\"" + part + "\" in the output\n";
}

// --- The launcher's real windows: bindings loaded and one rebound, PLAY,
// and the game window of the run it starts.

// A player who closes each box titled so as it comes up, until the road
// has run.
class BoxCloser {
public:
    explicit BoxCloser(const char* title)
        : home_(kvtest::make_temp_dir("road_home")), desktop_(home_), thread_([this, title] {
              while (!done_) {
                  kvtest::XKeyboard keys;
                  keys.give_up_when(&done_);
                  if (!keys.error().empty())
                      return;
                  if (keys.focus_window(title) != 0 && keys.press_until_closed("Return"))
                      closed_++;
              }
          })
    {
    }
    ~BoxCloser()
    {
        done_ = true;
        thread_.join();
        kvtest::remove_tree(home_);
    }
    int closed() const { return closed_; }

private:
    std::atomic<bool> done_{false};
    std::atomic<int> closed_{0};
    std::string home_;
    kvtest::DesktopWithoutLocale desktop_; // the box's files go below home_
    std::thread thread_;
};

int run_launcher_windows(const Program& p, const std::string& disc);

// Where the folder cannot be named whole, its settings.toml cannot be read,
// and start-up says so in a box before the launcher's window opens.
int run_launcher_with(const Program& p, const std::string& disc)
{
    if (p.whole())
        return run_launcher_windows(p, disc);
    BoxCloser player("Settings file not read");
    const int rc = run_launcher_windows(p, disc);
    if (player.closed() > 0)
        std::printf("the player closed the settings box\n");
    std::fflush(stdout);
    return rc;
}

int run_launcher_windows(const Program& p, const std::string& disc)
{
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("LNG_FORCE_USABLE_BOUNDS", "1920x1040", 1);
    unsetenv("PSX_NO_LAUNCHER");
    unsetenv("PSX_HEADLESS");
    fake_backend_install();
    guest_start_set_enter_hook(note_boot);
    const std::vector<std::string> args = {"--bios", p.bios, "--disc", disc};
    // A short run lays PLAY out; the next opens the controller page (the
    // bindings load as the window opens), binds Triangle to T and plays.
    setenv("LNG_SMOKE_FRAMES", "2", 1);
    if (kvstart::run_main(p.exe, args) != 0)
        return 10;
    unsetenv("LNG_SMOKE_FRAMES");
    if (!g_shell_layout.play_enabled)
        return 11;
    const LauncherRect r = g_shell_layout.play;
    const std::string script = "view:controller;wait:3;capbtn:4;wait:2;key:T;wait:3;view:dashboard;wait:3;click:" +
                               std::to_string((int)(r.x + r.w / 2)) + "," + std::to_string((int)(r.y + r.h / 2)) +
                               ";wait:30;quit";
    setenv("LNG_SCRIPT", script.c_str(), 1);
    g_boots = 0;
    const int rc = kvstart::run_main(p.exe, args);
    unsetenv("LNG_SCRIPT");
    if (rc != 0)
        return 12;
    return g_boots == 1 ? 0 : 13;
}

int run_launcher(const Program& p) { return run_launcher_with(p, p.disc); }

std::string judge_launcher(const Program& p, int status, const std::string& out, const std::string&)
{
    if (status != 0)
        return "the run ended with " + std::to_string(status) + "\n";
    if (p.whole())
        return expect_none(out, "refused") + expect_none(out, "Cannot write") +
               expect(out, "[Keybinds] Loaded " + p.path("keybinds.ini"));
    // Each file beside the program is refused by its whole name; the
    // settings file's refusal reached the player in a box.
    return expect(out, "the player closed the settings box\n") + expect_none(out, "could not be shown") +
           expect(out, "[Keybinds] Cannot write " + p.path("keybinds.ini") + ": File name too long") +
           expect(out, "[Keybinds] Cannot write " + p.path("input.ini") + ": File name too long") +
           expect(out, "kestrovan: memory card " + p.path("card1.mcd") +
                           " refused: its name is too long (at most 4095 bytes)") +
           expect(out, "kestrovan: settings not saved to " + p.path("settings.toml"));
}

// --- A game with persistent options: armed under its id, saved at exit.

int run_game_options(const Program& p)
{
    fake_backend_install();
    std::string toml = kvstart::kGameToml;
    toml.replace(toml.find("name = \"Cairn\""), std::strlen("name = \"Cairn\""),
                 "name = \"Cairn\"\nid = \"SLUS-01234\"");
    // Written in the working folder, which is the program's.
    kvtest::write_text("game.toml", toml);
    kvtest::write_text("game_options.toml", "[[option]]\nname = \"volume\"\naddr = \"80020000\"\nsize = 1\n");
    const int rc = kvstart::run_main(p.exe, {"--headless", "--game", "game.toml", "--bios", p.bios, "--disc", p.disc});
    // The game stored its option: the exit's save writes it.
    psx_write_byte(0x80020000u, (uint8_t)psx_game_option_store(0x80020000u, 5));
    return rc;
}

std::string judge_game_options(const Program& p, int status, const std::string& out, const std::string&)
{
    const std::string values = p.path("SLUS-01234.options");
    if (p.whole()) {
        std::string wrong = status == 0 ? "" : "the run ended with " + std::to_string(status) + "\n";
        if (kvtest::read_file(values) != "# Persistent game options (issue #5). Written by the runtime on exit.\n"
                                         "format_version=1\nvolume=5\n")
            wrong += "the option's value is not in " + values + "\n";
        return wrong + expect(out, "kestrovan: game options persistence armed (1 field(s)) -> " + values + "\n") +
               expect_none(out, "refused");
    }
    // No file of the folder can be named whole, its game description's
    // neither: the run ends saying so.
    return (status == 1 ? "" : "the run ended with " + std::to_string(status) + "\n") +
           expect(out, "kestrovan: failed to load --game game.toml: game config " + p.path("game.toml") +
                           " cannot be used: its name is too long (at most 4095 bytes)\n") +
           expect_none(out, "persistence armed");
}

// --- A game with the overlay cache on: its capture store and module cache
// used whole in the program's folder, or, where the system cannot take
// their paths, overlays run in the interpreter and standard error says why
// once. The game starts either way.

// The game's description, naming the disc's id, in the folder above the
// program's, where the program finds it however long its own folder is.
void ready_overlay_cache(const Program& p)
{
    std::string toml = kvstart::kGameToml;
    toml.insert(std::strlen("[game]\n"), "id = \"SLUS_123.45\"\n");
    kvtest::write_text(p.top + "/game.toml",
                       toml + "[runtime]\noverlay_cache = true\noverlay_autocompile_cmd = \"/bin/true\"\n");
}

int run_overlay_cache(const Program& p)
{
    kvstart::start_without_windows();
    for (const char* v : {"PSX_OVERLAY_CAPTURES", "PSX_OVERLAY_CAPTURE_ROOT", "PSX_OVERLAY_AUTOCOMPILE_CMD",
                          "PSX_OVERLAY_AUTOCOMPILE_OFF", "PSX_OVERLAY_AUTOCOMPILE_CWD"})
        unsetenv(v);
    const int rc = kvstart::run_main(p.exe, {"--headless", "--bios", p.bios, "--disc", p.disc});
    // What the loader was left with, for the judge.
    int32_t active = 0;
    overlay_loader_get_status(&active, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr);
    std::printf("overlay loader: active %d, cache %s\n", (int)active, overlay_loader_cache_dir());
    return rc;
}

std::string judge_overlay_cache(const Program& p, int status, const std::string& out, const std::string& err)
{
    const std::string interpreted = "kestrovan: overlays run in the interpreter: ";
    std::string wrong = status == 0 ? "" : "the run ended with " + std::to_string(status) + "\n";
    wrong += expect_none(err, "overlay cache init failed");
    if (p.whole())
        return wrong + expect_none(err, interpreted) +
               expect(out, "kestrovan: additive overlay capture store = " + p.path("overlay_captures.json") +
                               " (+ .d history)\n") +
               expect(out, "; cache=" + p.path("cache") + "; captures=" + p.path("overlay_captures.json") + "\n") +
               expect(out, "overlay loader: active 1, cache " + p.path("cache") + "\n");
    if (kvtest::count_of(err, interpreted) != 1)
        wrong += "\"" + interpreted + "\" stands " + std::to_string(kvtest::count_of(err, interpreted)) +
                 " times on standard error, not once\n";
    return wrong +
           expect(err, interpreted + "the overlay cache " + p.path("cache") +
                           " cannot be used: its name is too long (at most 4095 bytes)\n") +
           expect_none(out, "additive overlay capture store") + expect_none(out, "overlay autocompile enabled");
}

// --- The launcher's real windows with the disc in the program's folder: its
// path, longer than the settings block's old fields, is the disc PLAY
// starts, every setting that follows it (the patch source) whole.

void ready_disc_inside(const Program& p)
{
    // The working folder is the program's: named from there at any length.
    kvtest::write_text("Game.bin", kvtest::read_file(p.disc));
}

int run_launcher_disc_inside(const Program& p) { return run_launcher_with(p, p.path("Game.bin")); }

std::string judge_launcher_disc_inside(const Program& p, int status, const std::string& out, const std::string&)
{
    if (p.whole())
        return (status == 0 ? "" : "the run ended with " + std::to_string(status) + "\n") + expect_none(out, "refused") +
               expect_none(out, "patch source") + expect_none(out, "Cannot start");
    return expect(out, "kestrovan: disc " + p.path("Game.bin") + " refused: its name is too long (at most 4095 bytes)");
}

// --- The setup host with the kit's project in the program's folder: it
// finds the project, fills the wizard with its toolchain step and "Generate
// & rebuild", and hands over to the game it built. The root is named by the
// configuration's variable (the executable's own folder is the test's).

const char kBuiltGame[] = "build-release/Vale_s_Cairn_Dodirodida";

// A file named from the working folder, its folders made first.
void put_file(const std::string& rel, const std::string& text)
{
    const size_t slash = rel.rfind('/');
    if (slash != std::string::npos)
        kvtest::make_dirs(rel.substr(0, slash));
    kvtest::write_text(rel, text);
}

void ready_setup_host(const Program&)
{
    for (const char* f : {"game.toml", "kestrovan/kestrovan_cli.py", "generated/PSX.EXE_dispatch.c",
                          "kestrovan/generated/OpenBIOS_dispatch.c"})
        put_file(f, "\n");
    // The built game notes how it was started, beside itself.
    put_file(kBuiltGame, "#!/bin/sh\necho \"$@\" > \"$0.part\" && mv \"$0.part\" \"$0.ran\"\n");
    chmod(kBuiltGame, 0755);
}

int run_setup_host(const Program& p)
{
    for (const char* v : {"KESTROVAN_NO_FORWARD", "VALES_CAIRN_DUDEDO_FORCE_SETUP", "VALES_CAIRN_DUDEDO_BUILD_DIR"})
        unsetenv(v);
    setenv("VALES_CAIRN_DUDEDO_PROJECT_ROOT", p.dir.c_str(), 1);
    DudedoLauncherCGameInfo info{};
    psx_game_codegen_setup_apply(&info);
    std::printf("setup wizard: toolchain step %d, %s\n", (int)info.toolchain_step,
                info.prepare_label ? info.prepare_label : "no generate");
    std::fflush(stdout);
    kestrovan_codegen_host_reset();
    std::string argv0 = p.exe, bios = p.bios;
    char* argv[] = {argv0.data(), const_cast<char*>("--bios"), bios.data(), nullptr};
    // Ends this process once the built game is started.
    psx_game_codegen_forward_if_built(3, argv);
    return 3;
}

std::string judge_setup_host(const Program& p, int status, const std::string& out, const std::string&)
{
    if (!p.whole())
        return (status == 3 ? "" : "the run ended with " + std::to_string(status) + "\n") +
               expect(out, "kestrovan-codegen: project root " + p.dir +
                               " cannot be used: its name is too long (at most 4095 bytes)\n") +
               expect(out, "setup wizard: toolchain step 0, no generate\n") + expect_none(out, "forwarding");
    std::string wrong = status == 0 ? "" : "the run ended with " + std::to_string(status) + ", not handed over\n";
    wrong += expect(out, "setup wizard: toolchain step 1, Generate & rebuild\xE2\x80\xA6\n") +
             expect(out, "kestrovan-codegen: setup host forwarding to product build:\n  " + p.path(kBuiltGame) + "\n") +
             expect_none(out, "cannot be used");
    const std::string ran = p.path(kBuiltGame) + ".ran";
    // The game runs on after the host ended: its note comes when it comes.
    const auto until = std::chrono::steady_clock::now() + kvtest::kChildSafety;
    while (status == 0 && access(ran.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
        usleep(20000);
    if (kvtest::read_file(ran) != "--bios " + p.bios + " --launcher\n")
        wrong += "the built game was not started with the host's arguments: \"" + kvtest::read_file(ran) + "\"\n";
    return wrong;
}

// --- A format-5 package whose bezel artwork the player chose in the
// program's folder: the game takes it whole, and the Mods page shows it.

void ready_bezel(const Program& p)
{
    put_file("mods/packages/p/1.0.0/manifest.toml",
                       "format_version = 5\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"*\"\n"
                       "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n"
                       "[[resource]]\nfeature = \"f\"\nid = \"artwork\"\nlabel = \"Artwork\"\nfile_patterns = \"*.png\"\n"
                       "format = \"file\"\n[[plugin]]\nfeature = \"f\"\nid = \"psx.bezel\"\n");
    kvtest::make_dirs("art");
    const std::vector<uint32_t> pixels(16 * 9, 0xFF204060u);
    if (!png_write_argb("art/bezel.png", pixels.data(), 16, 9))
        std::abort();
    put_file("mods/state.toml", "format_version = 2\n\n[[package]]\nid = \"p\"\nversion = \"1.0.0\"\n\n"
                                          "[[feature]]\npackage_id = \"p\"\nid = \"f\"\nenabled = true\n\n"
                                          "[feature.resources]\nartwork = \"" +
                                              p.path("art/bezel.png") + "\"\n");
}

int run_bezel(const Program& p)
{
    kvstart::start_without_windows();
    const int rc = kvstart::run_main(p.exe, {"--headless", "--bios", p.bios, "--disc", p.disc});
    // What the Mods page is given for the resource.
    const DudedoLauncherCModProvider* mp = mod_runtime_launcher_provider();
    DudedoLauncherCModResource r{};
    if (mp && mp->feature_resource_get && mp->feature_resource_get(mp->user, "p", "f", 0, &r))
        std::printf("mods page: %s, %s\n", r.status, r.path);
    return rc;
}

std::string judge_bezel(const Program& p, int status, const std::string& out, const std::string&)
{
    std::string wrong = status == 0 ? "" : "the run ended with " + std::to_string(status) + "\n";
    if (p.whole())
        return wrong + expect(out, "kestrovan: mod selected bezel artwork " + p.path("art/bezel.png") + "\n") +
               expect(out, "mods page: Selected, " + p.path("art/bezel.png") + "\n") +
               expect_none(out, "no image selected") + expect_none(out, "rejected");
    // No file of the folder can be named whole: the game starts without its
    // mods and says why (the packages folder is the first it cannot look
    // into).
    return wrong + expect(out, "kestrovan: the game starts without mods: cannot scan packages: " +
                                   p.path("mods/packages") + ": File name too long\n") +
           expect_none(out, "mod selected bezel artwork");
}

const Road kRoads[] = {
    {"LauncherWindows", run_launcher, judge_launcher,
     {"keybinds.ini", "input.ini", "settings.toml", "bios.cfg", "disc.cfg", "card1.mcd", "card2.mcd"}},
    {"GameOptions", run_game_options, judge_game_options, {"SLUS-01234.options"}},
    {"OverlayCache", run_overlay_cache, judge_overlay_cache, {"cache/SLUS_123.45/datashards"}, ready_overlay_cache},
    {"LauncherWithTheDiscInside", run_launcher_disc_inside, judge_launcher_disc_inside, {"disc.cfg"}, ready_disc_inside},
    {"SetupHost", run_setup_host, judge_setup_host, {}, ready_setup_host},
    {"BezelArtworkChosen", run_bezel, judge_bezel, {}, ready_bezel},
};

struct Place {
    const char* name;
    size_t bytes;
};

void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }
void PrintTo(const Place& p, std::ostream* os) { *os << p.name; }

const Place kPlaces[] = {{"FolderOf1014Bytes", 1014}, {"FolderOf1100Bytes", 1100}, {"FolderOf4200Bytes", 4200}};

size_t g_folder_bytes = 0;

using Case = std::tuple<Road, Place>;

class ProgramKeptIn : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kvtest::XvfbEnvironment::ensure(), "");
        g_folder_bytes = std::get<1>(GetParam()).bytes;
        folder_.reset(new kvstart::Folder(
            "progfolder", [](const std::string& top) { return kvtest::long_folder_path(top, g_folder_bytes); }));
        // The BIOS and the disc, outside the program's folder: they are
        // there before the run, so they count as nothing it made.
        media_ = folder_->top() + "/media";
        kvtest::make_dirs(media_);
        ASSERT_EQ(fake_bios_write_file((media_ + "/scph1001.bin").c_str(), 2), 0);
        kvtest::make_dirs(media_ + "/tree");
        kvtest::write_text(media_ + "/tree/SYSTEM.CNF", "BOOT = cdrom:\\SLUS_123.45;1\r\n");
        kvtest::write_text(media_ + "/tree/SLUS_123.45", "PS-X EXE");
        kvtest::write_bytes(media_ + "/Game.bin", kvtest::iso_to_mode2_form1(kvtest::build_iso(media_ + "/tree",
                                                                                                  "GAME DISC")));
    }
    void TearDown() override { folder_.reset(); }
    std::unique_ptr<kvstart::Folder> folder_;
    std::string media_;
};

// The entries below top that the run made outside dir: neither inside it
// nor one of the folders on the way down to it.
std::vector<std::string> made_outside(const std::string& top, const std::string& dir,
                                      const std::vector<std::string>& before, const std::vector<std::string>& after)
{
    const std::string rel = dir.substr(top.size() + 1);
    std::vector<std::string> out;
    for (const std::string& e : after) {
        if (std::binary_search(before.begin(), before.end(), e))
            continue;
        const bool inside = e == rel || e.compare(0, rel.size() + 1, rel + "/") == 0;
        const bool above = rel.compare(0, e.size() + 1, e + "/") == 0;
        if (!inside && !above)
            out.push_back(e.size() > 300 ? "..." + e.substr(e.size() - 300) : e);
    }
    return out;
}

void run_road(const Road& road, const kvstart::Folder& folder, const std::string& media)
{
    const Program p{folder.top(), folder.dir(), folder.exe(), media + "/scph1001.bin", media + "/Game.bin"};
    if (road.ready)
        road.ready(p);
    const std::vector<std::string> before = kvtest::tree_entries(folder.top());
    // The run's standard output and error, kept apart where the test alone
    // writes.
    const std::string kept = kvtest::make_temp_dir("progfolder_out");
    const int out_fd = open((kept + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = open((kept + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out_fd, 0);
    ASSERT_GE(err_fd, 0);
    const int rc = kvtest::run_as_program(out_fd, [&] { return dup2(err_fd, 2) < 0 ? 92 : road.run(p); });
    close(out_fd);
    close(err_fd);
    const std::string err = kvtest::read_file(kept + "/err.txt");
    const std::string out = kvtest::read_file(kept + "/out.txt") + err;
    const std::vector<std::string> outside =
        made_outside(folder.top(), folder.dir(), before, kvtest::tree_entries(folder.top()));
    std::string wrong = road.judge(p, rc, out, err);
    for (const std::string& e : outside)
        wrong += "made outside the program's folder: " + e + "\n";
    if (p.whole()) {
        const std::vector<std::string> inside = kvtest::tree_entries(p.dir);
        for (const char* name : road.made) {
            if (access(p.path(name).c_str(), F_OK) != 0)
                wrong += std::string("not made under its whole name: ") + name + "\n";
            // A name cut short of it (input.in for input.ini) is another
            // file; a folder on its way (cache for cache/<id>) is not.
            for (const std::string& e : inside)
                if (e.size() < std::strlen(name) && std::string(name).compare(0, e.size(), e) == 0 &&
                    name[e.size()] != '/')
                    wrong += "made under a name cut from " + std::string(name) + ": " + e + "\n";
        }
    }
    // Said on standard error too: a fresh process's failures reach the
    // test's report only from there.
    if (!wrong.empty())
        std::fprintf(stderr, "%s\nthe run's output:\n%s\n", wrong.c_str(), out.c_str());
    EXPECT_EQ(wrong, "");
}

} // namespace

// Each road runs in a fresh process: the runtime's start-up and SDL's
// drivers keep process-wide state that earlier tests leave behind.
TEST_P(ProgramKeptIn, EveryFileLandsInsideWholeOrIsRefusedWithItsReason)
{
    const Road& road = std::get<0>(GetParam());
    KV_IN_FRESH_PROCESS(run_road(road, *folder_, media_));
}

INSTANTIATE_TEST_SUITE_P(Roads, ProgramKeptIn, ::testing::Combine(::testing::ValuesIn(kRoads), ::testing::ValuesIn(kPlaces)),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(std::get<0>(info.param).name) + "In" + std::get<1>(info.param).name;
                         });
