// The launcher window on a real X server (Xvfb) with Mesa's OpenGL and
// Dear ImGui: window fitting, smoke runs, the scripted driver's PNGs,
// event routing with pushed events and virtual gamepads, the shell's
// layout, PLAY, dialogs, textures and pickers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "captured_output.h"
#include "disc_builder.h"
#include "fake_disc_check.h"
#include "fake_dialog.h"
#include "host/runtime_paths.h"
#include "input/launcher_binds.h"
#include "launcher/launcher_model_internal.h"
#include "launcher/launcher_pick_file.h"
#include "launcher/launcher_ui.h"
#include "launcher_test_util.h"
#include "platform/fs.h"
#include "platform/message_box.h"
#include "platform/picture.h"
#include "platform/sdl_input.h"
#include "png_writer.h"
#include "test_files.h"
#include "xvfb_server.h"
#include "case_names.h"

namespace {

// The initialiser runs before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of the object, which is why nothing deletes it here.
testing::Environment* const kXvfb = testing::AddGlobalTestEnvironment(new kvtest::XvfbEnvironment);

// Variables that steer the launcher from outside. They are cleared before and after each window
// test, because a leftover script or frame budget would drive the next test's window. The boot
// timing variables are not listed: they are set inside death tests, whose child process takes them
// along when it exits.
const char* const kLauncherEnv[] = {"LNG_SCRIPT", "LNG_SMOKE_FRAMES", "LNG_FORCE_USABLE_BOUNDS", "LNG_FORCE_SCALE",
                                    "LNG_NAV_ALWAYS", "MESA_GL_VERSION_OVERRIDE"};

// Base for the tests that open a window. Tests may leave the listed variables set when they finish
// or fail halfway, since both ends of the fixture clear them.
class LauncherWindow : public ::testing::Test {
protected:
    // ensure() returns an empty string when the X server is ready, otherwise a text that the
    // failed assertion shows. SDL reads its video driver choice when video starts, so the variable
    // has to be set before a test opens a window.
    void SetUp() override
    {
        ASSERT_EQ(kvtest::XvfbEnvironment::ensure(), "");
        setenv("SDL_VIDEODRIVER", "x11", 1);
        for (const char* v : kLauncherEnv)
            unsetenv(v);
        launcher_platform_set_quit_sdl(1);
    }
    void TearDown() override
    {
        for (const char* v : kLauncherEnv)
            unsetenv(v);
    }
};

// A model of this game for runs of the frame loop itself.
struct OpenModel {
    // Tests that need another record change info or its callbacks before the model is initialised,
    // so that the model sees the changed record from the start.
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    DudedoLauncherCSettings settings = kvlaunch::zero_settings();
    std::unique_ptr<LauncherModel> m = kvlaunch::make_model();
    // Zeroed, because the destructor hands it to launcher_platform_close even when a test never
    // opened a window, as in the shortcut capture test.
    LauncherPlatform p{};
    LauncherTheme theme = launcher_theme_for_system("psx");
    void init() { launcher_model_init(m.get(), &settings, &info, nullptr); }
    bool open(int w = 1100, int h = 880)
    {
        // An area of 4000x4000 is larger than any size asked for here, so the window gets the size
        // the test wants whatever the X screen measures. The variable is removed again at once and
        // does not reach later opens.
        setenv("LNG_FORCE_USABLE_BOUNDS", "4000x4000", 1);
        const int ok = launcher_platform_open(&p, "Launcher test", w, h);
        unsetenv("LNG_FORCE_USABLE_BOUNDS");
        return ok != 0;
    }
    // Runs frames until the model or the budget ends the loop.
    int32_t run(int frames)
    {
        // The budget is a backstop for scripted runs: a script that finishes earlier ends the loop
        // first, with the same quit code. A budget shorter than the script cuts it off, which the
        // capture test uses on purpose.
        setenv("LNG_SMOKE_FRAMES", std::to_string(frames).c_str(), 1);
        // The model still holds the exit action of the run before. Clearing it lets one model go
        // through the loop many times.
        m->exit_action = 0;
        const int32_t rc = launcher_backend_run(&p, m.get(), &theme);
        unsetenv("LNG_SMOKE_FRAMES");
        return rc;
    }
    // The body runs before the members are destroyed, so the window closes while the model and the
    // records still exist.
    ~OpenModel() { launcher_platform_close(&p); }
};

struct Rgb {
    int r, g, b;
};

// A decoded picture, four bytes a pixel, rows from the top. Width and height stay 0 when the file
// could not be read, so callers assert the size before they ask for a pixel.
struct Png {
    int32_t w = 0, h = 0;
    std::vector<uint8_t> rgba;
    // There is no range check. The pixel (2, 877) of a picture 1100 wide starts at byte (877 *
    // 1100 + 2) * 4 = 3858808; the alpha byte is left out of the result.
    Rgb at(int x, int y) const
    {
        const uint8_t* q = rgba.data() + ((size_t)y * (size_t)w + (size_t)x) * 4;
        return Rgb{q[0], q[1], q[2]};
    }
};

// A file that is absent, too large or not decodable gives an empty Png instead of a failure here.
// The limit of 64u << 20 is 64 MiB of file data.
Png read_png(const std::string& path)
{
    Png out;
    uint64_t size = 0;
    const char* why = nullptr;
    uint8_t* data = platform_read_file_limited(path.c_str(), 64u << 20, &size, &why);
    if (!data)
        return out;
    uint8_t* px = platform_png_decode_rgba(data, (size_t)size, 8192, &out.w, &out.h);
    std::free(data);
    if (px) {
        // The decoder returns a bare buffer without a length, so the size comes from its
        // dimensions: 1100 x 880 gives 3872000 bytes. The buffer is copied and then released with
        // free, like the file data above.
        out.rgba.assign(px, px + (size_t)out.w * (size_t)out.h * 4);
        std::free(px);
    }
    return out;
}

bool near(const Rgb& c, const LauncherColor& want, int tol)
{
    return std::abs(c.r - (int)std::lround(want.r * 255)) <= tol && std::abs(c.g - (int)std::lround(want.g * 255)) <= tol &&
           std::abs(c.b - (int)std::lround(want.b * 255)) <= tol;
}

} // namespace

// ---- window fitting and runs ----------------------------------------------------

struct FitCase {
    // Goes unchanged into LNG_FORCE_USABLE_BOUNDS as width x height. The wanted numbers are the
    // window that a request for 1100 x 880 ends up with.
    const char* bounds;
    int want_w, want_h;
};

// GoogleTest finds this overload through the namespace of FitCase, so the two have to stay in the
// same one.
void PrintTo(const FitCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

// LauncherWindow already brings in testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class LauncherFit : public LauncherWindow, public ::testing::WithParamInterface<FitCase> {};

TEST_P(LauncherFit, TheRequestedWindowFitsTheUsableArea)
{
    const FitCase c = GetParam();
    setenv("LNG_FORCE_USABLE_BOUNDS", c.bounds, 1);
    LauncherPlatform p{};
    ASSERT_EQ(launcher_platform_open(&p, "fit", 1100, 880), 1);
    EXPECT_EQ(p.window_width, c.want_w);
    EXPECT_EQ(p.window_height, c.want_h);
    EXPECT_EQ(p.pixel_width, c.want_w);
    EXPECT_FLOAT_EQ(p.display_scale, 1.0f);
    // p is a plain struct with no destructor to close the window. The two checks after this call
    // prove that closing also clears the handles.
    launcher_platform_close(&p);
    EXPECT_EQ(p.window, nullptr);
    EXPECT_EQ(p.gl_context, nullptr);
}

// In the three reduced cases the height is the area's height less 64: 680 gives 616, 700 gives 636
// and 500 gives 436. The last keeps the requested shape, 436 * 1100 / 880 = 545. The same sum
// gives 770 and 795 for the other two, where the table expects 820 instead.
INSTANTIATE_TEST_SUITE_P(Bounds, LauncherFit,
                         ::testing::Values(FitCase{"1920x1040", 1100, 880}, FitCase{"1280x680", 820, 616},
                                           FitCase{"900x700", 820, 636}, FitCase{"700x500", 545, 436}), kvtest::CaseName());

TEST_F(LauncherWindow, AMalformedForcedAreaFallsBackToTheDisplay)
{
    // One value for each way to be malformed: no number, no height, a zero side and negative
    // sides. All of them must be ignored, not fitted to.
    for (const char* bad : {"wide", "1280", "0x600", "-5x-5"}) {
        SCOPED_TRACE(bad);
        setenv("LNG_FORCE_USABLE_BOUNDS", bad, 1);
        LauncherPlatform p{};
        ASSERT_EQ(launcher_platform_open(&p, "fit", 1100, 880), 1);
        // The same fit for the X screen's usable area given outright.
        SDL_Rect r{};
        // The expected size is worked out from the real screen instead of written down, so the
        // test does not depend on how large the X server's screen is.
        ASSERT_TRUE(SDL_GetDisplayUsableBounds(SDL_GetPrimaryDisplay(), &r));
        const std::string area = std::to_string(r.w) + "x" + std::to_string(r.h);
        setenv("LNG_FORCE_USABLE_BOUNDS", area.c_str(), 1);
        int w = 0, h = 0;
        // Reads the forced area just set and does the same calculation as opening a window, but
        // without a window. Equal results show that the malformed value was dropped in favour of
        // the display's own bounds.
        launcher_platform_fit_size(1100, 880, &w, &h);
        EXPECT_EQ(p.window_width, w);
        EXPECT_EQ(p.window_height, h);
        launcher_platform_close(&p);
    }
}

TEST_F(LauncherWindow, AFailedGlContextReportsTheFailure)
{
    // Mesa refuses a 3.3 core context when told it only has OpenGL 3.0.
    setenv("MESA_GL_VERSION_OVERRIDE", "3.0", 1);
    DudedoLauncherCSettings block = kvlaunch::zero_settings();
    // A failed run must not write the output path, since a host could otherwise take a leftover
    // for a chosen disc. The marker text makes such a write visible.
    char out[64] = "untouched";
    kvtest::CapturedStderr captured_err;
    const int32_t rc = dudedo_launcher_run_window("T", &block, nullptr, nullptr, nullptr, out, sizeof out);
    const std::string err = captured_err.text();
    EXPECT_EQ(rc, LAUNCHER_RESULT_FAILED);
    EXPECT_NE(err.find("[launcher] SDL_GL_CreateContext failed: "), std::string::npos) << err;
    EXPECT_STREQ(out, "untouched");
}

TEST_F(LauncherWindow, ASmokeRunDrawsItsFramesAndLeavesTheBlockUntouched)
{
    setenv("LNG_SMOKE_FRAMES", "3", 1);
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    DudedoLauncherCSettings block = kvlaunch::zero_settings();
    // A value other than zero, so that a run which reset the block to zeros would be noticed too.
    block.volume = 77;
    // The comparison after the run covers every byte of the block, so a change to a field this
    // test does not name fails as well.
    const DudedoLauncherCSettings before = block;
    char out[64] = "untouched";
    // The counter runs on through the whole process, so the test compares the difference. Three
    // frames at one scale must add exactly one build.
    const int32_t builds = launcher_font_build_count();
    const int32_t rc = dudedo_launcher_run_window("Vale's Cairn - Launcher", &block, &info, nullptr, "/x.cue", out,
                                                  sizeof out);
    EXPECT_EQ(rc, LAUNCHER_RESULT_CLOSED);
    EXPECT_EQ(std::memcmp(&block, &before, sizeof block), 0);
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(launcher_frames_drawn(), 3);
    EXPECT_EQ(launcher_font_build_count(), builds + 1) << "fonts are built once while the scale stays";
}

namespace {

// Setup jobs that hand back the disc they were given, and a build at a
// fixed place; both run inside the start.
int32_t prepare_same_disc(const char* src, char* out, size_t out_size, char* message, size_t, SetupProgressFn,
                          void*)
{
    // Reports success without converting anything: the source path is the prepared disc, the
    // message is blank and 1 means done. The size limit comes from the caller's buffer.
    std::snprintf(out, out_size, "%s", src);
    message[0] = '\0';
    return 1;
}

// Where the build job says the new build is.
std::string g_new_build;

// Answers like a finished build. The path comes from a global because the callback's own arguments
// carry nothing that the test has set.
int32_t build_at_fixed_place(const char*, char* out, size_t out_size, char* message, size_t, SetupProgressFn, void*)
{
    std::snprintf(out, out_size, "%s", g_new_build.c_str());
    message[0] = '\0';
    return 1;
}

// Takes the place of the thread starter and does the whole job before returning true. The result
// is there when the start returns, so the script's waits do not depend on how threads are
// scheduled.
bool run_inline(PrepJob* job)
{
    prep_thread_main(job);
    return true;
}

} // namespace

// The window entry hands the build the model relaunches into to the host
// (dudedo_launcher_relaunch_exe), and forgets it at the next run. The
// disc choice is recorded beside the new build: its folder ends at the
// last '/' (a backslash is a name character).
TEST_F(LauncherWindow, ARelaunchHandsTheNewBuildToTheHost)
{
    kvlaunch::TempDir dir("relaunch");
    const std::string disc = dir.path("game.cue");
    kvtest::write_text(disc, "FILE \"track.bin\" BINARY\n");
    // The build job creates no folder, so it has to exist before disc.cfg can be written beside
    // the build.
    ASSERT_EQ(mkdir(dir.path("build-release").c_str(), 0700), 0);
    // The backslash belongs to the file name. Cutting at the last '/' gives the folder
    // build-release, which exists; cutting at the backslash would give build-release/Vale, which
    // does not.
    g_new_build = dir.path("build-release/Vale\\Cairn");
    // Makes the temporary folder count as the place of the running program, so files written
    // beside it go away with the test. The last line of the test sets the path back to null.
    runtime_paths_set_module_path_for_tests(dir.path("kestrovan").c_str());
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    // Together these settings take the wizard from the verified disc through preparing and
    // building to the restart, so that a single click leads to the relaunch result.
    info.setup_host = 1;
    info.has_generate = 1;
    info.setup_required = 1;
    info.generate_required = 1;
    info.disc_verify = kvtest::disc_check_verified;
    info.prepare_disc_progress = prepare_same_disc;
    info.rebuild_game = build_at_fixed_place;
    info.build_after_generate = 1;
    info.restart_after_build = 1;
    prep_set_thread_starter_for_tests(run_inline);
    setenv("LNG_FORCE_USABLE_BOUNDS", "1920x1200", 1);
    // The wizard opens over the dashboard; in a window 1200 high it shows
    // "Generate & rebuild…" whole, which the script clicks.
    setenv("LNG_SCRIPT", "size:1100x1200;wait:4;click:373,837;wait:30", 1);
    // A path left from an earlier run. The first run has to replace it with the new build, and the
    // second has to forget that one again.
    std::snprintf(g_last_relaunch_exe, sizeof g_last_relaunch_exe, "%s", "/stale/build");
    DudedoLauncherCSettings block = kvlaunch::zero_settings();
    char out[512] = "";
    const int32_t rc = dudedo_launcher_run_window("T", &block, &info, nullptr, disc.c_str(), out, sizeof out);
    // Taken out right after the run, ahead of the checks, so that the inline starter does not stay
    // in place for other tests.
    prep_set_thread_starter_for_tests(nullptr);
    EXPECT_EQ(rc, LAUNCHER_RESULT_RELAUNCH);
    char exe[512] = "";
    EXPECT_EQ(dudedo_launcher_relaunch_exe(exe, sizeof exe), 1);
    EXPECT_EQ(std::string(exe), g_new_build);
    EXPECT_STREQ(out, disc.c_str());
    EXPECT_EQ(kvtest::read_file(dir.path("build-release/disc.cfg")), disc + "\n");

    // A run that ends without a relaunch leaves nothing to relaunch into.
    setenv("LNG_SCRIPT", "quit", 1);
    EXPECT_EQ(dudedo_launcher_run_window("T", &block, &info, nullptr, disc.c_str(), out, sizeof out),
              LAUNCHER_RESULT_CLOSED);
    EXPECT_EQ(dudedo_launcher_relaunch_exe(exe, sizeof exe), 0);
    runtime_paths_set_module_path_for_tests(nullptr);
}

TEST_F(LauncherWindow, BootTimingMarksComeInOrder)
{
    // Timing is decided at the first mark of a process: a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 3, a code that a crash or a failed assertion does not normally give, so
    // reaching the end is certain. The pattern asks for the marks in this order; ".*" may span
    // several lines, which leaves room for timings and other output between them.
    EXPECT_EXIT(
        {
            setenv("LNG_SMOKE_FRAMES", "2", 1);
            setenv("LNG_BOOT_TIMING", "1", 1);
            setenv("PSX_LAUNCHER_BOOT_TIMING", "", 1);
            DudedoLauncherCGameInfo info = kvlaunch::psx_info();
            DudedoLauncherCSettings block = kvlaunch::zero_settings();
            char out[64];
            dudedo_launcher_run_window("T", &block, &info, nullptr, nullptr, out, sizeof out);
            std::exit(3);
        },
        testing::ExitedWithCode(3),
        "rui:run_window:enter\n.*rui:platform_open:begin\n.*rui:platform_open:window.gl_ready\n.*"
        "rui:model.binds_ready\n.*rui:backend_run:begin\n.*rui:imgui_gl_ready\n.*rui:textures_loaded\n.*"
        "rui:fonts_built\n.*rui:first_swap\n");
    // A "0" in PSX_LAUNCHER_BOOT_TIMING switches the marks off although LNG_BOOT_TIMING is 1. The
    // anchored pattern rejects a mark printed ahead of "done".
    EXPECT_EXIT(
        {
            setenv("LNG_BOOT_TIMING", "1", 1);
            setenv("PSX_LAUNCHER_BOOT_TIMING", "0", 1);
            launcher_boot_timing_mark("quiet");
            std::fprintf(stderr, "done\n");
            std::exit(3);
        },
        testing::ExitedWithCode(3), "^done\n$");
}

TEST_F(LauncherWindow, TheSmokeBudgetCountsFramesAndEndsWithQuit)
{
    OpenModel om;
    om.init();
    ASSERT_TRUE(om.open());
    EXPECT_EQ(om.run(3), LAUNCHER_EXIT_QUIT);
    EXPECT_EQ(launcher_frames_drawn(), 3);
    EXPECT_EQ(om.run(1), LAUNCHER_EXIT_QUIT);
    EXPECT_EQ(launcher_frames_drawn(), 1) << "each run counts its own frames";
    // A pushed close request ends the loop with quit as well.
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = SDL_EVENT_QUIT;
    ASSERT_TRUE(SDL_PushEvent(&e));
    // This calls the loop directly instead of om.run(), so no frame budget is set and the pushed
    // event is what ends it. The exit action therefore has to be cleared by hand.
    om.m->exit_action = 0;
    EXPECT_EQ(launcher_backend_run(&om.p, om.m.get(), &om.theme), LAUNCHER_EXIT_QUIT);
    EXPECT_EQ(om.p.quit_requested, 1);
    EXPECT_EQ(launcher_frames_drawn(), 1) << "the frame that saw the request is the last";
}

// ---- palettes ---------------------------------------------------------------------

TEST(LauncherTheme, PalettesFollowTheSystemId)
{
    // The ids match in any letter case ("PS1") and several can share a family ("ps2" is drawn as
    // psx). A near miss such as "N6x", an id without a palette of its own and a null pointer all
    // give the default family.
    const struct {
        const char* id;
        const char* family;
    } cases[] = {{"psx", "psx"}, {"PS1", "psx"}, {"ps2", "psx"},   {"gba", "gba"},       {"gbc", "gbc"},
                 {"gb", "gb"},   {"n64", "n64"}, {"N6x", "default"}, {"snes", "default"}, {"genesis", "genesis"},
                 {"nes", "nes"}, {"nds", "nds"}, {"", "default"},  {nullptr, "default"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id ? c.id : "(null)");
        EXPECT_STREQ(launcher_theme_family(c.id), c.family);
    }
    const LauncherTheme psx = launcher_theme_for_system("psx");
    EXPECT_FLOAT_EQ(psx.accent.b, 1.0f);
    EXPECT_FLOAT_EQ(psx.accent.r, 0.180f);
    EXPECT_EQ(psx.scanlines, 0);
    // "snes" has no family of its own in the table above, so it yields the default palette and its
    // numbers are checked through it.
    const LauncherTheme def = launcher_theme_for_system("snes");
    EXPECT_FLOAT_EQ(def.accent.r, 0.604f);
    EXPECT_EQ(def.scanlines, 1);
    EXPECT_FLOAT_EQ(def.font_size, 18.0f);
    EXPECT_FLOAT_EQ(def.focus_ring_width, 2.5f);
    EXPECT_EQ(launcher_theme_for_system("genesis").scanlines, 1);
    EXPECT_STREQ(launcher_i18n_text(nullptr), "");
    EXPECT_STREQ(launcher_i18n_language(), "en");
}

// ---- the scripted driver -------------------------------------------------------------

TEST_F(LauncherWindow, AScriptSwitchesViewsWritesPngsAndEndsTheRun)
{
    kvlaunch::TempDir dir("lshot");
    const std::string shot = dir.path("a.png");
    // Eight commands count: two views, a wait, two shots, a size, "bogus" and the unknown key. The
    // blank before "wait" is skipped and the gap in ";;" is not a command. The size change comes
    // between the shots, so each picture has its own dimensions.
    const std::string script = "view:settings; wait:2;shot:" + shot + ";;view:mods;size:900x700;shot:" +
                               dir.path("b.png") + ";bogus;key:nosuchkey";
    setenv("LNG_SCRIPT", script.c_str(), 1);
    setenv("LNG_FORCE_USABLE_BOUNDS", "1920x1040", 1);
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    DudedoLauncherCSettings block = kvlaunch::zero_settings();
    char out[64] = "";
    kvtest::CapturedStderr captured_err;
    const int32_t rc = dudedo_launcher_run_window("T", &block, &info, nullptr, nullptr, out, sizeof out);
    const std::string err = captured_err.text();
    EXPECT_EQ(rc, LAUNCHER_RESULT_CLOSED) << "a finished script quits";
    EXPECT_NE(err.find("[dbg] script: 8 commands\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[dbg] shot -> " + shot + " (1100x880)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[dbg] unknown command: bogus\n"), std::string::npos);
    EXPECT_NE(err.find("[dbg] unknown key: nosuchkey\n"), std::string::npos);
    // The unknown command and the unknown key are used up like the others; an error in a script is
    // reported and does not stall it.
    EXPECT_EQ(launcher_debug_next_index(), 8);

    const Png a = read_png(shot);
    ASSERT_EQ(a.w, 1100);
    ASSERT_EQ(a.h, 880);
    const LauncherTheme th = launcher_theme_for_system("psx");
    // Row 877 of 880 is the third from the bottom and column 2 is close to the left edge, where no
    // panel covers the backdrop.
    EXPECT_TRUE(near(a.at(2, 877), th.bg, 3)) << "the backdrop's bottom corner is the theme background";
    // PLAY sits at the footer's right end; near its top its gradient starts
    // at the accent colour.
    const LauncherRect play = g_shell_layout.play;
    // g_shell_layout holds the rectangles of the last frame drawn, so after the run it describes
    // the 900x700 window and fits the second picture, not the first.
    ASSERT_GT(play.w, 200.0f);
    const Png b = read_png(dir.path("b.png"));
    ASSERT_EQ(b.w, 900);
    ASSERT_EQ(b.h, 700);
    // A point slightly inside PLAY's top left corner. The gradient has already moved a little away
    // from the accent there, hence the wide tolerance of 24.
    const Rgb c = b.at((int)(play.x + 6), (int)(play.y + 4));
    EXPECT_TRUE(near(c, th.accent, 24)) << c.r << "," << c.g << "," << c.b;
    EXPECT_GT(play.x + play.w, 860.0f) << "PLAY follows the resized window";
}

TEST_F(LauncherWindow, ScriptCommandsActOnTheModelOnePerFrame)
{
    OpenModel om;
    om.init();
    ASSERT_TRUE(om.open());
    // "view:mods" stays on the dashboard because this record has no mod provider. Player numbers
    // are clamped: 12 becomes 7 and -3 becomes 0. In the last row both commands run, one after the
    // other, and the later view remains.
    const struct {
        const char* script;
        uint32_t view;
        int32_t player;
    } cases[] = {
        {"view:credits", LAUNCHER_VIEW_CREDITS, 0}, {"view:mods", LAUNCHER_VIEW_DASHBOARD, 0},
        {"player:12", 0, 7},                         {"player:-3", 0, 0},
        {"view:assist_tools;view:controller", LAUNCHER_VIEW_CONTROLLER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        setenv("LNG_SCRIPT", c.script, 1);
        om.m->view = 0;
        // 3 is neither of the clamped results, so a command that did nothing cannot pass.
        om.m->selected_player = 3;
        kvtest::CapturedStderr captured_err;
        EXPECT_EQ(om.run(50), LAUNCHER_EXIT_QUIT);
        captured_err.text();
        EXPECT_EQ(om.m->view, c.view);
        // The view rows leave the player alone and carry 0 just to fill the column, so the number
        // is compared for the player rows.
        if (std::strncmp(c.script, "player:", 7) == 0) {
            EXPECT_EQ(om.m->selected_player, c.player);
        }
    }
    // Seventy commands: the first 64 run, then the script ends.
    std::string many;
    for (int i = 0; i < 70; i++)
        many += "wait:0;";
    setenv("LNG_SCRIPT", many.c_str(), 1);
    kvtest::CapturedStderr captured_err;
    // At one command a frame, 64 commands end well within the budget of 200, so it is the script
    // that ends the run and the next index stops at 64.
    EXPECT_EQ(om.run(200), LAUNCHER_EXIT_QUIT);
    EXPECT_NE(captured_err.text().find("[dbg] script: 64 commands\n"), std::string::npos);
    EXPECT_EQ(launcher_debug_next_index(), 64);
    // Blanks and separators only: no driver, nothing printed.
    setenv("LNG_SCRIPT", " ; ;;  ", 1);
    kvtest::CapturedStderr captured_err2;
    // With no driver there is no script to end the run, so the budget of two frames does it.
    EXPECT_EQ(om.run(2), LAUNCHER_EXIT_QUIT);
    EXPECT_EQ(captured_err2.text(), "");
    EXPECT_EQ(launcher_debug_active(), 0);
}

TEST_F(LauncherWindow, EscapeFromTheScriptCancelsABindingCapture)
{
    OpenModel om;
    om.init();
    ASSERT_TRUE(om.open());
    setenv("LNG_SCRIPT", "capbtn:3;wait:1;key:escape;wait:1", 1);
    kvtest::CapturedStderr captured_err;
    // Three frames are over before the script gets to its escape key, so the run stops with the
    // capture still waiting. The second run has ten frames, enough to reach the key.
    om.run(3);
    captured_err.text();
    EXPECT_EQ(om.m->capture_active, 1) << "the capture started and waits for a key";
    EXPECT_EQ(om.m->capture_target, 3);
    om.run(10);
    EXPECT_EQ(om.m->capture_active, 0);
}

TEST_F(LauncherWindow, CapturesPngsOnlyWhenTheyCanBeWrittenWhole)
{
    OpenModel om;
    om.init();
    ASSERT_TRUE(om.open(820, 600));
    om.run(1);
    kvlaunch::TempDir dir("lcap");
    kvtest::CapturedStderr captured_err;
    // A width of 0 is refused before a file is touched, and without a message, unlike the failed
    // write below.
    EXPECT_EQ(launcher_capture_png(dir.path("x.png").c_str(), 0, 10), 0);
    EXPECT_EQ(captured_err.text(), "");
    // A folder that does not exist: the capture fails and says so.
    const std::string bad = dir.path("missing/x.png");
    kvtest::CapturedStderr captured_err2;
    EXPECT_EQ(launcher_capture_png(bad.c_str(), 64, 32), 0);
    EXPECT_EQ(captured_err2.text(), "[dbg] shot FAILED -> " + bad + "\n");
    // A good capture replaces the old file and leaves no temporary behind.
    const std::string good = dir.path("y.png");
    kvtest::write_text(good, "old");
    kvtest::CapturedStderr captured_err3;
    EXPECT_EQ(launcher_capture_png(good.c_str(), 64, 32), 1);
    captured_err3.text();
    EXPECT_EQ(read_png(good).w, 64);
    // One entry means y.png alone: the refused x.png was not created and no temporary file was
    // left beside the finished picture.
    EXPECT_EQ(kvtest::list_dir(dir.dir()).size(), 1u);
}

// ---- event routing -----------------------------------------------------------------

namespace {

// SDL_Event is a union, so it is zeroed whole before the key fields are filled in. Without the
// second argument the key code stays 0 and the router has just the scancode to go by.
SDL_Event key_event(int scancode, uint32_t key = 0)
{
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = SDL_EVENT_KEY_DOWN;
    e.key.scancode = scancode;
    e.key.key = key;
    e.key.down = true;
    return e;
}

// The event type and the down field both tell press from release, so they are set from the same
// argument and cannot disagree.
SDL_Event pad_button(uint32_t which, int button, bool down = true)
{
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = down ? SDL_EVENT_GAMEPAD_BUTTON_DOWN : SDL_EVENT_GAMEPAD_BUTTON_UP;
    e.gbutton.which = which;
    e.gbutton.button = (uint8_t)button;
    e.gbutton.down = down;
    return e;
}

// Stick values use the full signed 16-bit range, -32768 to 32767. The axis numbers are SDL's: 0
// and 1 are the left stick, 4 and 5 the triggers.
SDL_Event pad_axis(uint32_t which, int axis, int value)
{
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = SDL_EVENT_GAMEPAD_AXIS_MOTION;
    e.gaxis.which = which;
    e.gaxis.axis = (uint8_t)axis;
    e.gaxis.value = (int16_t)value;
    return e;
}

// Feeds events to the router with one virtual pad attached. No window is opened unless a test asks
// for one, since routing works on the model alone.
class LauncherRouting : public LauncherWindow {
protected:
    // The order matters: the base sets the environment before SDL starts, the gamepad subsystem
    // must run before a virtual pad can be attached, and SDL has to take notice of the pad before
    // polling can open it and fill g_pads.
    void SetUp() override
    {
        LauncherWindow::SetUp();
        ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD));
        om_.init();
        pad_ = platform_sdl_attach_virtual_gamepad("Routing Pad");
        ASSERT_NE(pad_, 0u);
        SDL_UpdateGamepads();
        ASSERT_EQ(launcher_input_poll(g_pads, 8, 0), 1);
    }
    // Undoes SetUp in reverse: the launcher closes its pads before the virtual device goes away,
    // and SDL ends after both.
    void TearDown() override
    {
        launcher_input_shutdown();
        platform_sdl_detach_virtual_gamepad(pad_);
        SDL_Quit();
        LauncherWindow::TearDown();
    }
    // Passes the event straight to the router instead of through SDL's queue, so its effect can be
    // checked on the next line.
    void route(const SDL_Event& e) { launcher_route_event(&om_.p, om_.m.get(), &e); }
    OpenModel om_;
    uint32_t pad_ = 0;
};

} // namespace

TEST_F(LauncherRouting, PsxDirectionsBindOnlyTheirOwnDpadButton)
{
    LauncherModel* m = om_.m.get();
    // Ties player 0 to the virtual pad. The press from pad_ + 40 further down is ignored because
    // its id differs from this one.
    m->pad_device_id[0] = (int32_t)pad_;
    launcher_model_begin_pad_capture(m, 0); // input 0 is up
    route(pad_button(pad_, 13));            // d-pad left
    EXPECT_EQ(m->capture_active, 1) << "left does not bind up";
    route(pad_button(pad_ + 40, 11));
    EXPECT_EQ(m->capture_active, 1) << "another pad is not the player's";
    route(pad_button(pad_, 11));
    EXPECT_EQ(m->capture_active, 0) << "d-pad up binds up";
    // A face input refuses every d-pad button; a stick binds only to the
    // stick inputs.
    launcher_model_begin_pad_capture(m, 5);
    // Button 12 is d-pad down and axis 0 is the left stick. Input 5 takes neither, so the capture
    // must outlast both events.
    route(pad_button(pad_, 12));
    route(pad_axis(pad_, 0, -32000));
    EXPECT_EQ(m->capture_active, 1);
    route(pad_axis(pad_, 4, 30000));
    EXPECT_EQ(m->capture_active, 0) << "a trigger binds anywhere";
    // A held direction is taken by polling when no press event came.
    launcher_model_begin_pad_capture(m, 1); // down
    // The press is made on the virtual device and not routed by the test. The single frame run
    // below then has to find the held button itself.
    platform_sdl_virtual_gamepad_set_button(pad_, 12, true);
    SDL_UpdateGamepads();
    setenv("LNG_SMOKE_FRAMES", "1", 1);
    ASSERT_TRUE(om_.open(820, 600));
    launcher_backend_run(&om_.p, m, &om_.theme);
    EXPECT_EQ(m->capture_active, 0);
    platform_sdl_virtual_gamepad_set_button(pad_, 12, false);
}

TEST_F(LauncherRouting, ShortcutCapturesTakeChordsAndSticks)
{
    LauncherModel* m = om_.m.get();
    // The wanted numbers show how a shortcut is stored. A button is its number plus one, so button
    // 0 is 1. An axis is 100 + 2 * axis, plus 1 for the positive side: axis 5 pushed gives 111. A
    // chord is 1000 plus the mask of its buttons: bits 9 and 0 give 513, stored as 1513.
    const struct {
        const char* name;
        int held;
        SDL_Event event;
        int32_t want;
    } cases[] = {
        {"one button", -1, pad_button(pad_, 0), 1},
        {"a chord", 9, pad_button(pad_, 0), 1000 + (1 << 9 | 1)},
        {"stick left", -1, pad_axis(pad_, 0, -32768), 100},
        {"stick right", -1, pad_axis(pad_, 0, 32767), 101},
        {"trigger", -1, pad_axis(pad_, 5, 25000), 111},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the result of the previous row, so that a capture which stored nothing cannot
        // pass on the old value.
        m->settings.shortcut_pad[1] = 0;
        launcher_model_begin_assist_capture(m, 1, 1);
        ASSERT_EQ(m->capture_active, 1);
        if (c.held >= 0) {
            // The first button of a chord comes from the pad's present state, not from an event,
            // so it has to be down on the virtual device before the second press is routed.
            platform_sdl_virtual_gamepad_set_button(pad_, c.held, true);
            SDL_UpdateGamepads();
        }
        // 12000 is too small to count as a choice, while the trigger row's 25000 is taken. Without
        // such a limit a drifting stick would end the capture.
        route(pad_axis(pad_, 1, 12000)); // small motions are ignored
        EXPECT_EQ(m->capture_active, 1);
        route(c.event);
        EXPECT_EQ(m->settings.shortcut_pad[1], c.want);
        EXPECT_EQ(m->capture_active, 0);
        if (c.held >= 0) {
            platform_sdl_virtual_gamepad_set_button(pad_, c.held, false);
            SDL_UpdateGamepads();
        }
    }
    // "select" alone keeps the capture going.
    launcher_model_begin_assist_capture(m, 1, 1);
    route(pad_button(pad_, SDL_GAMEPAD_BUTTON_BACK));
    EXPECT_EQ(m->capture_active, 1);
    // Escape cancels it; keys do not reach a pad capture.
    route(key_event(SDL_SCANCODE_A));
    EXPECT_EQ(m->capture_active, 1);
    route(key_event(SDL_SCANCODE_ESCAPE));
    EXPECT_EQ(m->capture_active, 0);
}

TEST_F(LauncherRouting, ModifiersNeverBecomeHotkeys)
{
    LauncherModel* m = om_.m.get();
    launcher_model_begin_hk_capture(m, 2);
    // Scancodes 224 to 231 are SDL's eight modifier keys, left Ctrl to right GUI. The capture has
    // to be open still after all of them.
    for (int sc = 224; sc <= 231; sc++)
        route(key_event(sc));
    EXPECT_EQ(m->hotkey_capture, 1);
    route(key_event(SDL_SCANCODE_F, SDLK_F));
    EXPECT_EQ(m->hotkey_capture, 0);
    // A key bound while capturing for the keyboard ends that capture; a
    // mouse click does nothing but is swallowed.
    launcher_model_begin_capture(m, 4);
    SDL_Event click;
    std::memset(&click, 0, sizeof click);
    click.type = SDL_EVENT_MOUSE_BUTTON_UP;
    click.button.button = 1;
    route(click);
    EXPECT_EQ(m->capture_active, 1);
    route(key_event(SDL_SCANCODE_X, 'x'));
    EXPECT_EQ(m->capture_active, 0);
    // The bound key may be stored as a number or as a name, so one of the two being set is enough.
    // The indices are player 0 and input 4.
    EXPECT_EQ(m->settings.key_bind[0][4] != 0 || m->key_names[0][4][0] != 0, true);
}

TEST_F(LauncherRouting, PollingFollowsHotPlugging)
{
    EXPECT_EQ(launcher_input_open_count(), 1);
    EXPECT_STREQ(g_pads[0].name, "Routing Pad");
    EXPECT_EQ(std::strlen(g_pads[0].guid), 32u);
    EXPECT_EQ(launcher_input_gamepad_at_rest(pad_), 1);
    platform_sdl_virtual_gamepad_set_button(pad_, 3, true);
    SDL_UpdateGamepads();
    // The mask has one bit for each button number, so button 3 alone gives 8.
    EXPECT_EQ(launcher_input_gamepad_button_mask(pad_), 1u << 3);
    EXPECT_EQ(launcher_input_gamepad_at_rest(pad_), 0);
    platform_sdl_virtual_gamepad_set_button(pad_, 3, false);
    platform_sdl_virtual_gamepad_set_axis(pad_, 2, 9000);
    SDL_UpdateGamepads();
    // No button is down here; an axis at 9000 is enough for the pad not to count as at rest.
    EXPECT_EQ(launcher_input_gamepad_at_rest(pad_), 0);
    platform_sdl_virtual_gamepad_set_axis(pad_, 2, 0);
    const uint32_t second = platform_sdl_attach_virtual_gamepad("Second Pad");
    ASSERT_NE(second, 0u);
    EXPECT_EQ(launcher_input_poll(g_pads, 8, 1), 2) << "the gyro flag is harmless without a gyro";
    EXPECT_EQ(launcher_input_open_count(), 2);
    EXPECT_EQ(launcher_input_poll(g_pads, 1, 0), 1) << "the capacity limits the records";
    EXPECT_EQ(launcher_input_open_count(), 1) << "pads not reported are closed";
    platform_sdl_detach_virtual_gamepad(second);
    EXPECT_EQ(launcher_input_poll(g_pads, 8, 0), 1);
    // The second pad is gone by now. Asking about an id that is not open answers "nothing held"
    // and "at rest" instead of failing, so a wait for a pad to be released ends when the pad is
    // unplugged.
    EXPECT_EQ(launcher_input_gamepad_button_mask(second), 0u);
    EXPECT_EQ(launcher_input_gamepad_at_rest(second), 1);
    // A null array or a capacity of 0 reports no pads, even though one is still attached.
    EXPECT_EQ(launcher_input_poll(nullptr, 8, 0), 0);
    EXPECT_EQ(launcher_input_poll(g_pads, 0, 0), 0);
}

// ---- the shell ----------------------------------------------------------------------

TEST_F(LauncherWindow, TheDashboardStacksBelow820AndUsesColumnsFrom820)
{
    OpenModel om;
    om.info.max_players = 4;
    om.init();
    ASSERT_TRUE(om.open(820, 700));
    // 819 and 820 stand on the two sides of the switch to columns. The third row adds the
    // multitap, which with four players gives the controllers a scrolling area of their own.
    const struct {
        int width;
        int multitap;
        bool columns;
        bool scrolling_controllers;
    } cases[] = {{819, 0, false, false}, {820, 0, true, false}, {1000, 1, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        om.m->settings.multitap = c.multitap;
        SDL_SetWindowSize(om.p.window, c.width, 700);
        // A window system applies a new size some time after the call, so a few frames run before
        // the layout is read.
        om.run(3);
        EXPECT_EQ(om.p.window_width, c.width);
        const LauncherShellLayout& l = g_shell_layout;
        EXPECT_EQ(l.dash_l.w > 0, c.columns);
        if (c.columns) {
            // The left column is 400 wide and the right one starts at least 16 beyond it; half a
            // pixel is allowed for rounding.
            EXPECT_FLOAT_EQ(l.dash_l.w, 400.0f);
            EXPECT_GE(l.dash_r.x, l.dash_l.x + 400 + 16 - 0.5f);
        }
        EXPECT_EQ(l.dash_ctrl.w > 0, c.scrolling_controllers);
        // The panel array has fixed places: 0 game, 1 controllers, 2 identity, 3 save. A width of
        // 0 means that the panel was not drawn in the last frame.
        const LauncherRect game = l.panel[0], ctrl = l.panel[1], save = l.panel[3];
        ASSERT_GT(game.w, 0);
        ASSERT_GT(save.w, 0);
        EXPECT_EQ(l.panel[2].w, 0) << "the PlayStation dashboard never names identity";
        if (!c.columns)
            EXPECT_GT(ctrl.y, game.y + game.h - 1) << "stacked one under the other";
        else
            EXPECT_GT(ctrl.x, game.x + 300);
    }
}

TEST_F(LauncherWindow, DialogsOpenByModelFlags)
{
    OpenModel om;
    om.init();
    ASSERT_TRUE(om.open(900, 700));
    // Pointers to members let one loop raise each flag in turn. The title is what the shell
    // records as the open dialog, so it must match the dialog's text exactly.
    const struct {
        uint8_t LauncherModel::*flag;
        const char* title;
    } cases[] = {{&LauncherModel::bios_confirm_open, "Switch BIOS?"},
                 {&LauncherModel::bios_play_prompt_open, "BIOS not ready to Play"},
                 {&LauncherModel::pgo_confirm_open, "Optimize FMV Playback?"},
                 {&LauncherModel::fmv_timing_confirm_open, "Apply FMV Timing Opt?"},
                 {&LauncherModel::skip_confirm_open, "Skip the launcher on boot?"},
                 {&LauncherModel::restore_confirm_open, "Restore default settings?"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        (*om.m).*c.flag = 1;
        om.run(2);
        EXPECT_STREQ(g_shell_layout.open_dialog, c.title);
        (*om.m).*c.flag = 0;
        // The flag alone controls the dialog: lowering it has to close the popup within two
        // frames, or the next row would find the old one still open.
        om.run(2);
        EXPECT_STREQ(g_shell_layout.open_dialog, "");
    }
}

TEST_F(LauncherWindow, TheBuiltInBrowserShowsInItsOwnModalUnlessEmbedded)
{
    OpenModel om;
    om.init();
    ASSERT_TRUE(om.open(900, 700));
    kvlaunch::TempDir dir("lbrowse");
    kvtest::write_text(dir.path("Disc.CUE"), "x");
    const char* const cue[] = {"*.cue"};
    // ImGui hides everything from "##" on and uses the whole string as the id. The game and disc
    // pickers share one title on purpose of this table, so the name does not tell them apart.
    const struct {
        BuiltinPickerKind kind;
        const char* name;
    } cases[] = {{BUILTIN_PICKER_GAME, "Select game file##builtin"},
                 {BUILTIN_PICKER_BIOS, "Select BIOS file##builtin"},
                 {BUILTIN_PICKER_TOOLCHAIN, "Select toolchain zip##builtin"},
                 {BUILTIN_PICKER_DISC, "Select game file##builtin"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_builtin_file_picker(om.m.get(), c.kind, "Pick one", cue, 1, "Discs", 0);
        // Points the browser at the temporary folder, so that the test does not list whatever
        // folder the process happens to run in.
        builtin_picker_set_folder(dir.dir().c_str());
        om.run(2);
        EXPECT_STREQ(g_shell_layout.open_dialog, c.name);
        EXPECT_FALSE(builtin_picker_view().focus_file_field) << "the File field took the focus";
        builtin_picker_cancel();
        om.run(2);
        EXPECT_STREQ(g_shell_layout.open_dialog, "");
    }
    // Embedded in the setup wizard: no modal of its own.
    open_builtin_file_picker(om.m.get(), BUILTIN_PICKER_GAME, nullptr, cue, 1, nullptr, 1);
    om.run(2);
    EXPECT_STREQ(g_shell_layout.open_dialog, "");
    // The picker's state is shared by the whole process, not held by om, so an open one would
    // carry over into later tests.
    builtin_picker_cancel();
}

TEST_F(LauncherWindow, EveryViewDrawsWithTheDefaultFontWithoutAssets)
{
    // No assets beside the test program: textures are empty boxes and the
    // font is ImGui's own, and every page still draws with its footer.
    EXPECT_EQ(launcher_texture_load(asset("assets/img/boxart.tga")).id, 0u);
    OpenModel om;
    om.init();
    ASSERT_TRUE(om.open(1000, 760));
    for (uint32_t v = 0; v <= 9; v++) {
        SCOPED_TRACE(v);
        om.m->view = v;
        om.run(2);
        // Every page keeps the footer, so a laid out PLAY button shows that the frame was drawn to
        // its end.
        EXPECT_GT(g_shell_layout.play.w, 200.0f);
    }
}

// ---- PLAY -------------------------------------------------------------------------------

namespace {

// What the mod provider callbacks saw and what they should answer. An answer of 0 refuses the
// commit and 1 accepts it; error is the text that the provider gives as its reason.
struct ProviderState {
    int commits = 0;
    int32_t answer = 0;
    const char* error = nullptr;
    std::string disc;
};
// The callbacks ignore their context pointer and use this object instead. Tests assign a fresh
// ProviderState before each run, so counts start at 0 and the answer is a refusal unless set.
ProviderState g_provider;

int32_t provider_commit(void*, const char* disc)
{
    g_provider.commits++;
    g_provider.disc = disc ? disc : "";
    return g_provider.answer;
}
const char* provider_error(void*) { return g_provider.error; }

// Accepts any path without opening it, which is why the cue files in these tests need no real disc
// behind them.
int32_t verify_ok(const char*, DudedoLauncherCDiscVerify* out)
{
    std::memset(out, 0, sizeof *out);
    out->verdict = 1;
    return 1;
}

// Clicks PLAY through the script once the first frames laid it out.
std::string click_play_script()
{
    // The middle of PLAY is taken from the last layout, so a window of the same size must have
    // been drawn before. The four frames after the click give the launcher time to act on it
    // before the script ends the run.
    const LauncherRect r = g_shell_layout.play;
    return "wait:2;click:" + std::to_string((int)(r.x + r.w / 2)) + "," + std::to_string((int)(r.y + r.h / 2)) +
           ";wait:4";
}

} // namespace

TEST_F(LauncherWindow, PlayCommitsTheModsOrStaysOpenWithTheReason)
{
    kvlaunch::TempDir dir("lplay");
    const std::string disc = dir.path("Vale.cue");
    kvtest::write_text(disc, "FILE \"Vale.bin\" BINARY\n");
    DudedoLauncherCModProvider provider;
    std::memset(&provider, 0, sizeof provider);
    provider.commit = provider_commit;
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    info.disc_verify = verify_ok;
    info.mod_provider = &provider;
    // This area leaves the window at 1100 x 880, so PLAY is at the same spot in all three runs and
    // the click found in the first stays valid.
    setenv("LNG_FORCE_USABLE_BOUNDS", "1920x1040", 1);

    // A first run lays PLAY out.
    setenv("LNG_SMOKE_FRAMES", "2", 1);
    DudedoLauncherCSettings block = kvlaunch::zero_settings();
    char out[1024] = "";
    ASSERT_EQ(dudedo_launcher_run_window("T", &block, &info, nullptr, disc.c_str(), out, sizeof out),
              LAUNCHER_RESULT_CLOSED);
    EXPECT_TRUE(g_shell_layout.play_enabled);
    // A budget of two frames would end the next run before its click, so it has to go before the
    // script takes over.
    unsetenv("LNG_SMOKE_FRAMES");
    const std::string script = click_play_script();
    setenv("LNG_SCRIPT", script.c_str(), 1);

    // A refused commit keeps the launcher open; the script then ends it.
    g_provider = ProviderState{};
    g_provider.answer = 0;
    kvtest::CapturedStderr captured_err;
    EXPECT_EQ(dudedo_launcher_run_window("T", &block, &info, nullptr, disc.c_str(), out, sizeof out),
              LAUNCHER_RESULT_CLOSED);
    captured_err.text();
    // The closed result alone could also mean that the click missed; one commit proves that PLAY
    // was pressed and refused.
    EXPECT_EQ(g_provider.commits, 1);
    EXPECT_EQ(g_provider.disc, disc);

    // An accepted commit plays with the effective disc.
    g_provider = ProviderState{};
    g_provider.answer = 1;
    kvtest::CapturedStderr captured_err2;
    EXPECT_EQ(dudedo_launcher_run_window("T", &block, &info, nullptr, disc.c_str(), out, sizeof out),
              LAUNCHER_RESULT_PLAY);
    captured_err2.text();
    EXPECT_EQ(g_provider.commits, 1);
    EXPECT_EQ(std::string(out), disc);
}

TEST_F(LauncherWindow, PlayShowsTheModFailureOrRaisesTheBiosPrompt)
{
    kvlaunch::TempDir dir("lplay2");
    const std::string disc = dir.path("Vale.cue");
    kvtest::write_text(disc, "x");
    DudedoLauncherCModProvider provider;
    std::memset(&provider, 0, sizeof provider);
    provider.commit = provider_commit;
    provider.error = provider_error;
    OpenModel om;
    om.info.disc_verify = verify_ok;
    om.info.mod_provider = &provider;
    // om.init() gives the model no disc, and PLAY needs one, so the model is initialised directly
    // here.
    launcher_model_init(om.m.get(), &om.settings, &om.info, disc.c_str());
    ASSERT_TRUE(om.open(900, 700));
    om.run(2);
    ASSERT_TRUE(g_shell_layout.play_enabled);
    const std::string script = click_play_script();

    // A null and an empty reason must both end in the general message, while a real reason is
    // shown as it is. The fresh provider state refuses every commit.
    for (const char* error : {(const char*)nullptr, "", "mods/x: missing"}) {
        SCOPED_TRACE(error ? error : "(null)");
        g_provider = ProviderState{};
        g_provider.error = error;
        // Clears the message of the previous round, which would otherwise hide a click that set
        // none.
        om.m->mod_error.clear();
        setenv("LNG_SCRIPT", script.c_str(), 1);
        kvtest::CapturedStderr captured_err;
        EXPECT_EQ(om.run(40), LAUNCHER_EXIT_QUIT);
        captured_err.text();
        EXPECT_EQ(g_provider.commits, 1);
        EXPECT_EQ(om.m->mod_error, error && *error ? error : "The mod operation failed.");
    }

    // A BIOS that must be rebuilt first raises the prompt instead of playing.
    om.m->bios_selectable = 1;
    om.m->bios_ok = 0;
    std::snprintf(om.m->settings.bios_path, sizeof om.m->settings.bios_path, "%s", disc.c_str());
    ASSERT_TRUE(launcher_model_bios_blocks_play(om.m.get()));
    g_provider = ProviderState{};
    setenv("LNG_SCRIPT", script.c_str(), 1);
    kvtest::CapturedStderr captured_err;
    EXPECT_EQ(om.run(40), LAUNCHER_EXIT_QUIT);
    captured_err.text();
    // The BIOS check comes before the mods: nothing has been committed when the prompt opens.
    EXPECT_EQ(g_provider.commits, 0);
    EXPECT_EQ(om.m->bios_play_prompt_open, 1);
    EXPECT_STREQ(g_shell_layout.open_dialog, "BIOS not ready to Play");
}

// ---- widgets and the registry ---------------------------------------------------------

namespace {
// Ten pixels a character (the ellipsis counts as one).
float ten_per_char(const char* s)
{
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. The ellipsis is
    // E2 80 A6, one lead byte and two continuations, so it measures 10.
    float w = 0;
    for (; *s; s++)
        if (((unsigned char)*s & 0xC0) != 0x80)
            w += 10;
    return w;
}
} // namespace

TEST(LauncherWidgets, ElideLeftKeepsTheLongestTailThatFits)
{
    // At a width of 60 the ellipsis takes 10 and leaves room for five characters, "c.cue". When
    // not even the ellipsis fits it is still returned, but an empty text stays empty. The literal
    // is split after \xA6 because the following "c" would otherwise be read as part of the hex
    // escape.
    const struct {
        const char* text;
        float width;
        const char* want;
    } cases[] = {
        {"D:/games/disc.cue", 60, "\xE2\x80\xA6" "c.cue"},
        {"D:/games/disc.cue", 170, "D:/games/disc.cue"},
        {"D:/games/disc.cue", 5, "\xE2\x80\xA6"},
        {"x", 0, "\xE2\x80\xA6"},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char out[64];
        elide_left_with(ten_per_char, c.text, c.width, out, sizeof out);
        EXPECT_STREQ(out, c.want);
    }
    // Four bytes hold three characters and the terminator; the width of 1000 makes sure that it is
    // the buffer and not the elision that cuts.
    char small[4];
    elide_left_with(ten_per_char, "abcdefgh", 1000, small, sizeof small);
    EXPECT_STREQ(small, "abc") << "copies are cut to the buffer";
}

TEST(LauncherPanels, TheRegistryFindsComposesAndChecksPanels)
{
    EXPECT_EQ(launcher_panel_find("GAME"), nullptr);
    EXPECT_EQ(launcher_panel_find(nullptr), nullptr);
    const LauncherPanel* game = launcher_panel_find("game");
    ASSERT_NE(game, nullptr);
    EXPECT_EQ(game, launcher_panels_all());
    EXPECT_STREQ(launcher_panel_find("controller_config")->id, "controller_config");
    EXPECT_EQ(launcher_panel_find("controller_config")->view, 2);
    int rows = 0;
    // The table has no length; a row with a null id ends it. A panel added to the registry changes
    // the count checked below.
    for (const LauncherPanel* p = launcher_panels_all(); p->id; p++)
        rows++;
    EXPECT_EQ(rows, 12);
    EXPECT_STREQ(launcher_backend_name(), "Dear ImGui");

    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    DudedoLauncherCSettings s = kvlaunch::zero_settings();
    auto m = kvlaunch::make_model();
    launcher_model_init(m.get(), &s, &info, nullptr);
    EXPECT_EQ(launcher_panel_available(game, m.get()), 1);
    EXPECT_EQ(launcher_panel_available(nullptr, m.get()), 0);
    EXPECT_EQ(launcher_panel_available(launcher_panel_find("tpak"), m.get()), 0);
    EXPECT_EQ(launcher_panel_available(launcher_panel_find("save"), m.get()), 1) << "memory cards";
    const char* const* dash = m->profile->dashboard_panels;
    EXPECT_EQ(find_composed(dash, "game", m.get()), game);
    // Both panels are now on offer, so the null results come from the dashboard's list not naming
    // them and not from their being unavailable.
    m->identity_offered = 1;
    m->tpak_ports = 2;
    EXPECT_EQ(find_composed(dash, "identity", m.get()), nullptr) << "not named by the PlayStation dashboard";
    EXPECT_EQ(find_composed(dash, "tpak", m.get()), nullptr);
    // The opposite case: the list names the panel, but it is found only once the model offers it.
    // The list ends with a null pointer.
    const char* const with_solar[] = {"video", "solar", nullptr};
    EXPECT_EQ(find_composed(with_solar, "solar", m.get()), nullptr);
    m->solar_offered = 1;
    EXPECT_NE(find_composed(with_solar, "solar", m.get()), nullptr);
    EXPECT_EQ(find_composed(nullptr, "game", m.get()), nullptr);
}

TEST(LauncherPanels, PadLabelsNameButtonsAxesAndChords)
{
    char buf[48];
    // Reads back the numbers that the shortcut captures store: 5 is button 4, 101 the positive
    // side of axis 0, and 1000 + 3 has bits 0 and 1 set for "a + b". Zero and negative values
    // count as unbound.
    const struct {
        int32_t value;
        const char* want;
    } cases[] = {{1, "a"},        {5, "select"},   {8, "l3"},      {100, "leftx-"}, {101, "leftx+"},
                 {1000 + 3, "a + b"}, {0, "(unbound)"}, {-4, "(unbound)"}};
    for (const auto& c : cases) {
        settings_pad_label(c.value, buf, sizeof buf);
        EXPECT_STREQ(buf, c.want) << c.value;
    }
}

// ---- textures and pickers -------------------------------------------------------------

TEST_F(LauncherWindow, ColourKeysClearOnlyPixelsNearTheKey)
{
    // A 4 x 1 picture: magenta, magenta 24 off, magenta 25 off, white.
    const uint32_t argb[4] = {0xFFFF00FFu, 0xFFE718FFu, 0xFFFF19E6u, 0xFFFFFFFFu};
    kvlaunch::TempDir dir("lkey");
    const std::string path = dir.path("key.png");
    ASSERT_TRUE(png_write_argb(path.c_str(), argb, 4, 1));
    int w = 0, h = 0;
    unsigned char* px = launcher_image_load_rgba(path.c_str(), &w, &h);
    ASSERT_NE(px, nullptr);
    ASSERT_EQ(w, 4);
    // The key is compared by channel and the limit is included. The second pixel is E7 18 FF, 24
    // away in red and green, and is cleared; the third is FF 19 E6, 25 away in green and blue, and
    // stays. Bytes 3, 7, 11 and 15 are the four alphas.
    launcher_image_apply_colorkey(px, w, h, 24);
    EXPECT_EQ(px[3], 0);
    EXPECT_EQ(px[7], 0);
    EXPECT_EQ(px[11], 255);
    EXPECT_EQ(px[15], 255);
    launcher_image_free(px);
    // The first pass changed the pixels in place, so the picture is loaded again. Null is accepted
    // for dimensions the caller does not need.
    px = launcher_image_load_rgba(path.c_str(), nullptr, nullptr);
    launcher_image_apply_colorkey(px, 4, 1, -1);
    EXPECT_EQ(px[3], 0);
    EXPECT_EQ(px[7], 255) << "a negative tolerance is 0";
    launcher_image_free(px);
    EXPECT_EQ(launcher_image_load_rgba(dir.path("none.png").c_str(), &w, &h), nullptr);
    EXPECT_EQ(launcher_image_load_rgba("", &w, &h), nullptr);

    // Through OpenGL: the texture holds the keyed alpha.
    OpenModel om;
    // The model is not initialised, because loading a texture needs just the OpenGL context that
    // opening the window creates.
    ASSERT_TRUE(om.open(820, 600));
    LauncherTexture t = launcher_texture_load_colorkey(path.c_str(), -1);
    ASSERT_NE(t.id, 0u);
    EXPECT_EQ(t.width, 4);
    EXPECT_EQ(t.height, 1);
    using GetTexImage = void (*)(unsigned, int, unsigned, unsigned, void*);
    using BindTexture = void (*)(unsigned, unsigned);
    auto get = (GetTexImage)SDL_GL_GetProcAddress("glGetTexImage");
    auto bind = (BindTexture)SDL_GL_GetProcAddress("glBindTexture");
    ASSERT_TRUE(get && bind);
    // Four pixels of four bytes each; reading the texture back writes exactly these 16 bytes.
    uint8_t back[16] = {0};
    bind(0x0DE1 /* GL_TEXTURE_2D */, t.id);
    get(0x0DE1, 0, 0x1908 /* GL_RGBA */, 0x1401 /* GL_UNSIGNED_BYTE */, back);
    bind(0x0DE1, 0);
    EXPECT_EQ(back[3], 0);
    EXPECT_EQ(back[7], 255);
    launcher_texture_free(&t);
    EXPECT_EQ(t.id, 0u);
    EXPECT_EQ(t.width, 4) << "the size stays";
    launcher_texture_free(nullptr);
}

TEST(LauncherPickers, ExtensionsMatchByTheLastDotInAnyCase)
{
    const char* const cue_bin[] = {"*.cue", "*.bin"};
    const char* const all[] = {"*.cue", "*.*"};
    const char* const star[] = {"*"};
    const char* const dot[] = {"*."};
    // Just the part after the last dot of the file name counts: "a.cue.bin" is a bin file, and the
    // dot in the folder "/d.cue" is no extension. "*" and "*.*" also take names without an
    // extension, while "*." does not take "x.cue".
    const struct {
        const char* path;
        const char* const* patterns;
        int count;
        int want;
    } cases[] = {
        {"/d/GAME.CUE", cue_bin, 2, 1},   {"/d/game.iso", cue_bin, 2, 0},  {"/d/game.iso", all, 2, 1},
        {"/d/noext", all, 2, 1},          {"/d/noext", cue_bin, 2, 0},     {"/d/noext", star, 1, 1},
        {"/d/x.cue", dot, 1, 0},          {"/d/a.cue.bin", cue_bin, 2, 1}, {"/d/a.bin.txt", cue_bin, 2, 0},
        {"C:\\g\\A.Bin", cue_bin, 2, 1},  {"/d.cue/file", cue_bin, 2, 0},  {"/d/x.cuex", cue_bin, 2, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(launcher_file_matches_patterns(c.path, c.patterns, c.count), c.want) << c.path;
    // Without an output buffer the answer is -1, which differs from the 0 of a cancelled dialog.
    EXPECT_EQ(launcher_try_pick_file("t", cue_bin, 2, "d", nullptr, 10), -1);
}

TEST(LauncherPickers, TheDialogsAskForFoldersAndConfirmOverwrites)
{
    g_headless = 0;
    kvlaunch::TempDir dir("lpick");
    const std::string card = dir.path("card1.mcd");
    kvtest::write_text(card, "x");
    {
        // One answer is used for each run of the tool, in order: the card to save to, the yes to
        // replacing it, the folder, and a cancelled pick. The card exists already, which is what
        // brings up the question as the second run.
        kvtest::FakeDialog tool(dir.dir(), "zenity", {card, "yes", dir.dir(), "CANCEL"});
        EXPECT_EQ(launcher_native_file_picker_available(), 1);
        char out[512] = "stale";
        const char* const mcd[] = {"*.mcd"};
        EXPECT_EQ(launcher_pick_save_file(nullptr, mcd, 1, "Memory cards", out, sizeof out), 1);
        EXPECT_EQ(std::string(out), card);
        const std::vector<std::string> save = tool.args(1);
        EXPECT_NE(std::find(save.begin(), save.end(), "--save"), save.end());
        EXPECT_NE(std::find(save.begin(), save.end(), "--title=Save file"), save.end());
        const std::vector<std::string> asked = tool.args(2);
        EXPECT_NE(std::find(asked.begin(), asked.end(), "--question"), asked.end())
            << "replacing a memory card is asked first";
        EXPECT_EQ(launcher_pick_folder(nullptr, out, sizeof out), 1);
        EXPECT_EQ(std::string(out), dir.dir());
        const std::vector<std::string> folder = tool.args(3);
        EXPECT_NE(std::find(folder.begin(), folder.end(), "--directory"), folder.end());
        EXPECT_NE(std::find(folder.begin(), folder.end(), "--title=Select folder"), folder.end());
        // The buffer still holds the folder from the call before, so the empty string shows that
        // cancelling clears it.
        EXPECT_EQ(launcher_pick_rom(out, sizeof out), 0);
        EXPECT_STREQ(out, "");
    }
    {
        // Neither zenity nor kdialog: panels use the built-in browser.
        kvlaunch::TempDir empty("lpick_none");
        // The fake goes by a name that the launcher does not look for, in a folder of its own, so
        // neither dialog program is found.
        kvtest::FakeDialog none(empty.dir(), "nothing", {});
        EXPECT_EQ(launcher_native_file_picker_available(), 0);
    }
}

