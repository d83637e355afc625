// The first-run setup wizard and its progress modal in headless ImGui
// frames: fake disc, BIOS and card checks, fake setup jobs run inline, and
// the texts, gates and hover texts of both steps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "disc_builder.h"
#include "fake_dialog.h"
#include "headless_gui.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "launcher/launcher_model_internal.h"
#include "launcher/launcher_ui.h"
#include "launcher_test_util.h"
#include "page_test_util.h"
#include "test_files.h"
#include "case_names.h"

namespace {

using kvlaunch::has;

// What the fake checks answer.
struct Fakes {
    // The wizard marks a disc OK for verdicts 1 and 2 and Needed for 0 and 3, so the default lets
    // a chosen disc pass.
    int32_t verdict = 1;
    int32_t bios_ok = 1;
    int job_calls = 0;
    // Left empty, the fake job answers with its own source path, so a generate hands back the very
    // disc that was chosen.
    std::string job_out;
};
// The callbacks are plain functions and the two checks get no user pointer, so their answers have
// to live in a global. SetUp resets it before each test. No lock is needed, because the jobs run
// inline on the test's thread.
Fakes g_fakes;

// The path is ignored: the file a test picks needs no disc content, and the verdict comes from
// g_fakes alone.
int32_t fake_disc_verify(const char*, DudedoLauncherCDiscVerify* out)
{
    std::memset(out, 0, sizeof *out);
    out->verdict = g_fakes.verdict;
    std::snprintf(out->serial, sizeof out->serial, "SLUS-00001");
    out->iso_header = 1;
    return 1;
}

// Returns 1 for a bad BIOS too; the refusal travels in out->ok and in the message, which the
// wizard shows to the user.
int32_t fake_bios_verify(const char*, DudedoLauncherCBiosVerify* out)
{
    std::memset(out, 0, sizeof *out);
    out->ok = g_fakes.bios_ok;
    std::snprintf(out->message, sizeof out->message, "%s", g_fakes.bios_ok ? "BIOS looks fine." : "Not a BIOS.");
    return 1;
}

// A setup job that reports progress and hands back the disc it was given.
int32_t fake_job(const char* src, char* out, size_t out_size, char* message, size_t message_size,
                 SetupProgressFn progress, void* user)
{
    // Counts generate and build alike, since one function serves as both callbacks: a generate
    // that chains a build ends at 2.
    ++g_fakes.job_calls;
    progress(user, 0.5f, "Generating sources");
    std::snprintf(out, out_size, "%s", g_fakes.job_out.empty() ? src : g_fakes.job_out.c_str());
    message[0] = '\0';
    (void)message_size;
    return 1;
}

// Mode and zip are ignored, so this install succeeds whichever source the wizard chose.
int32_t fake_ensure(int32_t, const char*, char* message, size_t, SetupProgressFn progress, void* user)
{
    progress(user, 1.0f, "unpacked");
    message[0] = '\0';
    return 1;
}

// Jobs run to their end inside the start: the next poll collects them.
bool run_inline(PrepJob* job)
{
    // Runs the callback and marks the record done before the start returns. The model still stays
    // busy until a poll collects the result. Returning true reports a started thread; false would
    // make the start fail with a thread error.
    prep_thread_main(job);
    return true;
}

const LauncherTheme kTheme = launcher_theme_for_system("psx");

// The setup host's record for this game, with a disc and BIOS check.
struct Wizard {
    // info and settings are declared before the model, so they are destroyed after it: init hands
    // the model pointers to both.
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    DudedoLauncherCSettings settings = kvlaunch::zero_settings();
    std::unique_ptr<LauncherModel> m = kvlaunch::make_model();
    kvtest::HeadlessGui gui{1100, 900};
    // True gives the setup mode, where a disc has to be generated first. False gives the confirm
    // mode of a build that is already generated, the one with a finish button.
    explicit Wizard(bool generate_required = true)
    {
        info.setup_host = 1;
        info.bios_selectable = 1;
        info.disc_verify = fake_disc_verify;
        info.bios_verify = fake_bios_verify;
        info.prepare_disc_progress = fake_job;
        info.has_generate = 1;
        info.generate_required = generate_required;
    }
    // Kept apart from the constructor so that a test can change info first. Fields of the model
    // that a test sets by hand come after this call.
    void init() { launcher_model_init(m.get(), &settings, &info, nullptr); }
    // Drawing also polls the job. No test here calls the poll itself: a finished job is collected,
    // and a chained build started, in the next frame drawn.
    std::string frame() { return gui.frame([&] { draw_setup_wizard_modal(m.get(), &kTheme); }, 1100, 900); }
    // Two frames: a new popup is laid out in the first and drawn in the second.
    std::string settle()
    {
        frame();
        return frame();
    }
    // A click lands in the second frame after it.
    // Clicks and hovers aim at the places of a frame drawn from the model
    // as it is now.
    std::string click(const char* text, int nth = 0)
    {
        settle();
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this method
        // returns a string. nth counts from 0, so 1 is the second place where the text is drawn.
        EXPECT_TRUE(gui.click_text(text, nth)) << text;
        frame();
        return frame();
    }
    std::string hover(const char* text, int nth = 0)
    {
        settle();
        EXPECT_TRUE(gui.hover_text(text, nth)) << text;
        frame();
        return frame();
    }
    // ImGui keeps a window's record after it was last drawn, so finding it by name does not prove
    // that it is open. Active tells whether the latest frame drew it; a window not drawn, or never
    // created, gives 0.
    float popup_width(const char* name)
    {
        ImGuiWindow* w = ImGui::FindWindowByName(name);
        return w && w->Active ? w->Size.x : 0.0f;
    }
};

class SetupWizard : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_fakes = Fakes{};
        // The starter is global to the process, which is why TearDown takes it out again;
        // otherwise later tests would get inline jobs too.
        prep_set_thread_starter_for_tests(run_inline);
        // The built-in browser is global as well. One left open by an earlier test would replace
        // the wizard's step in this one.
        builtin_picker_cancel();
    }
    void TearDown() override
    {
        prep_set_thread_starter_for_tests(nullptr);
        builtin_picker_cancel();
    }
    // Choosing a disc stores rom.cfg and disc.cfg where the launcher runs.
    kvlaunch::WorkFolders work_;
    kvlaunch::TempDir dir_{"setup_wizard"};
    // Writes a small real file and returns its path. The BIOS test uses it for a BIOS file too, as
    // neither fake check reads the content.
    std::string disc(const char* name)
    {
        const std::string p = dir_.path(name);
        kvtest::write_text(p, "disc image bytes");
        return p;
    }
};

} // namespace

TEST_F(SetupWizard, DrawsOnlyInSetupModeWhileWantedOrWorking)
{
    Wizard w;
    w.info.setup_host = 0;
    w.init();
    EXPECT_FALSE(has(w.settle(), "Setup required")) << "not the setup host";

    Wizard s;
    s.init();
    ASSERT_TRUE(s.m->wizard_open) << "no disc chosen: the model wants the wizard";
    EXPECT_TRUE(has(s.settle(), "Setup required"));
    EXPECT_GT(s.popup_width("First-run setup"), 0.0f);
    s.m->wizard_open = 0;
    EXPECT_FALSE(has(s.settle(), "Setup required"));
    EXPECT_EQ(s.popup_width("First-run setup"), 0.0f) << "a popup no longer wanted is closed";
}

TEST_F(SetupWizard, ToolchainStepOffersDownloadOrAZipAndMovesOn)
{
    Wizard w;
    w.info.toolchain_step = 1;
    w.info.ensure_toolchain = fake_ensure;
    w.init();
    // With toolchain_step set the wizard starts at step 0, the build tools; step 1 is the BIOS and
    // disc page.
    ASSERT_EQ(w.m->wizard_step, 0);
    std::string t = w.settle();
    EXPECT_TRUE(has(t, "Build tools"));
    EXPECT_TRUE(has(t, "Vale's Cairn builds game sources on your machine."));
    EXPECT_TRUE(has(t, "1. Portable toolchain"));
    EXPECT_TRUE(has(t, "tovrand/tovrand-toolchains")) << "the repository link";
    EXPECT_FALSE(has(t, "Installed:")) << "no versions known";
    // Download off and no zip: the zip row, and Next explains itself.
    EXPECT_TRUE(has(t, "Toolchain zip"));
    EXPECT_TRUE(has(t, "Open tovrand-toolchains releases"));
    EXPECT_TRUE(has(t, "(none selected)"));
    EXPECT_TRUE(has(t, "Needed"));
    t = w.hover("Next");
    EXPECT_TRUE(has(t, "Enable automatic download or select a toolchain zip")) << t;

    // Ticking the download clears the error and hides the zip row.
    std::snprintf(w.m->job_status, sizeof w.m->job_status, "old failure");
    t = w.click("Download latest portable toolchain");
    EXPECT_EQ(w.m->toolchain_auto_download, 1);
    EXPECT_STREQ(w.m->job_status, "");
    // Draws one more frame, because the text returned by the click comes from the frame in which
    // the box was ticked.
    EXPECT_FALSE(has(w.frame(), "Toolchain zip"));

    // Next runs the install job; the progress modal replaces the wizard
    // until the poll takes the result, then the media step follows.
    w.click("Next");
    // The job has already run inside the click, but its result waits for the poll in the next
    // frame.
    EXPECT_TRUE(w.m->job_busy);
    t = w.frame();
    EXPECT_FALSE(w.m->job_busy);
    EXPECT_EQ(w.m->wizard_step, 1);
    // Two frames again: the wizard's popup has to open anew after the progress modal.
    t = w.settle();
    EXPECT_TRUE(has(t, "Setup required")) << t;
    EXPECT_TRUE(has(t, "Back"));
    w.click("Back");
    EXPECT_EQ(w.m->wizard_step, 0);
}

// Keeps answering 0 even after the install job. That the repair note still goes away shows that
// the wizard follows the job's success here, not another call of this check.
int32_t tools_not_ready() { return 0; }
int32_t tools_ready() { return 1; }
const char* repair_note() { return "Removed a broken portable toolchain cache (compiler/linker failed a smoke test)."; }

// What the setup host's readiness check removed, or why it could not judge
// the tools, is said on the build-tools step while they are not ready, and
// goes once they are.
TEST_F(SetupWizard, ToolchainStepShowsTheRepairNoteWhileTheToolsAreNotReady)
{
    for (const bool ready : {false, true}) {
        SCOPED_TRACE(ready ? "ready" : "not ready");
        Wizard w;
        w.info.toolchain_step = 1;
        w.info.ensure_toolchain = fake_ensure;
        w.info.toolchain_is_ready = ready ? tools_ready : tools_not_ready;
        w.info.toolchain_repair_note = repair_note;
        w.init();
        // Working tools do not skip the step at init. Both rounds look at the same page, so the
        // note's absence in the ready round is due to readiness and not to a different step.
        ASSERT_EQ(w.m->wizard_step, 0);
        EXPECT_EQ(has(w.settle(), "Removed a broken portable toolchain cache"), !ready);
        if (ready)
            continue;
        w.click("Download latest portable toolchain");
        w.click("Next");
        // This frame's poll takes the install result and moves the wizard on.
        w.frame();
        EXPECT_EQ(w.m->wizard_step, 1);
        w.click("Back");
        EXPECT_FALSE(has(w.settle(), "Removed a broken portable toolchain cache")) << "the tools are ready now";
    }
}

TEST_F(SetupWizard, ToolchainUpdateShowsVersionsAndCanBeSkipped)
{
    Wizard w;
    w.info.toolchain_step = 1;
    w.info.ensure_toolchain = fake_ensure;
    w.init();
    // An installed toolchain with a newer one pending is written straight into the model, after
    // init so that init cannot reset it.
    w.m->toolchain_ready = 1;
    w.m->toolchain_update_pending = 1;
    std::snprintf(w.m->toolchain_local_version, sizeof w.m->toolchain_local_version, "v1.2");
    std::string t = w.settle();
    EXPECT_TRUE(has(t, "Toolchain update"));
    EXPECT_TRUE(has(t, "found a newer portable cmake/clang pack"));
    // The latest version was never set and shows as an em dash, whose UTF-8 bytes are E2 80 94.
    EXPECT_TRUE(has(t, "Installed: v1.2   Latest: \xE2\x80\x94")) << t;
    EXPECT_TRUE(has(t, "Download toolchain update"));
    EXPECT_TRUE(has(t, "Update"));
    t = w.hover("Skip for now");
    EXPECT_TRUE(has(t, "Keep the installed toolchain for this session."));
    w.click("Skip for now");
    EXPECT_EQ(w.m->wizard_step, 1);
    EXPECT_TRUE(has(w.settle(), "Setup required"));
}

// One mode of the media step: the first three fields choose console and mode, the rest are texts
// expected on the page. A null text means that its row, section or button must be absent.
struct MediaCase {
    const char* console;
    bool bios;
    bool confirm_only;
    const char* heading;
    const char* intro;
    const char* bios_title; // null: no BIOS row
    const char* disc_title;
    const char* generate_title; // null: no generate section
    const char* finish;         // null: no finish button
};

// GoogleTest finds this by argument-dependent lookup and names a failing case by console and mode
// instead of dumping the struct's bytes.
void PrintTo(const MediaCase& c, std::ostream* os) { *os << c.console << (c.bios ? " bios" : "") << (c.confirm_only ? " confirm only" : ""); }

class SetupWizardMedia : public SetupWizard, public ::testing::WithParamInterface<MediaCase> {};

TEST_P(SetupWizardMedia, HeadingIntroRowsAndFinishFollowModeAndConsole)
{
    const MediaCase& c = GetParam();
    Wizard w(!c.confirm_only);
    if (std::strcmp(c.console, "PLAYSTATION") != 0) {
        // Replaces the whole record, including what the constructor set, so the setup host flag,
        // the job and the generate mode are set again below.
        w.info = kvlaunch::console_info(c.console);
        w.info.title = "Vale's Cairn";
        w.info.setup_host = 1;
        // With no media word of its own, the page takes the wording from the console: the
        // cartridge cases expect ROM where PlayStation says Disc.
        w.info.media_word = nullptr;
        w.info.prepare_disc_progress = fake_job;
        w.info.generate_required = !c.confirm_only;
    }
    // Comes after the record may have been replaced, or the case's choice would be lost for the
    // other consoles.
    w.info.bios_selectable = c.bios;
    w.init();
    // Forces the wizard open in the confirm modes as well, where this test does not count on init
    // to want it.
    w.m->wizard_open = 1;
    const std::string t = w.settle();
    EXPECT_TRUE(has(t, c.heading)) << t;
    EXPECT_TRUE(has(t, c.intro)) << t;
    if (c.bios_title) {
        EXPECT_TRUE(has(t, c.bios_title)) << t;
    } else {
        EXPECT_FALSE(has(t, "Browse BIOS")) << t;
    }
    EXPECT_TRUE(has(t, c.disc_title)) << t;
    if (c.generate_title) {
        EXPECT_TRUE(has(t, c.generate_title)) << t;
    } else {
        EXPECT_FALSE(has(t, "Generate")) << t;
    }
    // No other finish button (a heading may read like one).
    for (const char* f : {"Continue to launcher", "Confirm BIOS and disc", "Confirm disc"}) {
        // The null test comes first because strcmp must not be given a null pointer; without a
        // finish button, all three labels are checked for absence.
        if (!c.finish || std::strcmp(f, c.finish) != 0) {
            EXPECT_FALSE(has(t, f) && std::strcmp(f, c.heading) != 0) << f;
        }
    }
    if (c.finish) {
        // Buttons appear in the frame's text between brackets. In a confirm mode the heading reads
        // the same as the button, so the bare label would be found even if the button were
        // missing.
        EXPECT_TRUE(has(t, (std::string("[ ") + c.finish + " ]").c_str())) << t;
    }
    EXPECT_TRUE(has(t, "Quit"));
}

// Section numbers follow the rows shown: with a BIOS row the disc is 2 and the generate section 3;
// without one they become 1 and 2.
INSTANTIATE_TEST_SUITE_P(
    Modes, SetupWizardMedia,
    ::testing::Values(
        MediaCase{"PLAYSTATION", true, true, "Confirm BIOS and disc",
                  "This build is already generated. Select a PlayStation BIOS (or keep OpenBIOS) and a Redump-style "
                  ".cue with sibling .bin tracks so Vale's Cairn can launch.",
                  "1. PlayStation BIOS (optional)", "2. Disc image", nullptr, "Confirm BIOS and disc"},
        MediaCase{"PLAYSTATION", false, true, "Confirm disc",
                  "This build is already ready. Confirm a playable Disc below", nullptr, "1. Disc image", nullptr,
                  "Confirm disc"},
        MediaCase{"PLAYSTATION", true, false, "Setup required",
                  "Vale's Cairn needs a Disc to launch. You must legally own the dumps.",
                  "1. PlayStation BIOS (optional)", "2. Disc image", "3. Generate from disc", nullptr},
        MediaCase{"GAME BOY ADVANCE", true, false, "Setup required",
                  "Vale's Cairn needs a Game Boy Advance BIOS dump and a playable ROM before you can launch.",
                  "1. GBA BIOS (required)", "2. ROM image", "3. Convert raw dump (optional)", nullptr},
        MediaCase{"Super Nintendo", false, false, "Setup required",
                  "Vale's Cairn needs a playable Super Nintendo ROM before you can launch.", nullptr, "1. ROM image",
                  "2. Convert raw dump (optional)", nullptr},
        MediaCase{"Virtual Boy", true, true, "Confirm BIOS and disc",
                  "This build is already ready. Confirm a BIOS image and a playable ROM below", "1. BIOS",
                  "2. ROM image", nullptr, "Confirm BIOS and disc"}), kvtest::CaseName());

TEST_F(SetupWizard, TheOpenBiosButtonIsOffWhileOpenBiosIsChosen)
{
    Wizard w(false);
    w.init();
    w.m->wizard_open = 1;
    std::string t = w.settle();
    EXPECT_TRUE(has(t, "OpenBIOS")) << "the value for an empty path";
    EXPECT_TRUE(has(t, "Optional \xE2\x80\x94 OpenBIOS is used unless you browse for a retail dump"));
    EXPECT_TRUE(has(t, "BIOS looks fine.")) << "the model's BIOS message";
    t = w.hover("Use OpenBIOS");
    EXPECT_TRUE(has(t, "OpenBIOS is already selected.")) << t;

    const std::string bios = disc("SCPH1001.BIN");
    launcher_model_request_bios_path(w.m.get(), bios.c_str());
    // An empty path is how the settings store OpenBIOS, so a non-empty one proves that the retail
    // file was taken.
    ASSERT_STRNE(w.m->settings.bios_path, "");
    t = w.hover("Use OpenBIOS");
    EXPECT_TRUE(has(t, "Switch to bundled OpenBIOS (no rebuild).")) << t;
    EXPECT_TRUE(has(t, "SCPH1001.BIN"));
    w.click("Use OpenBIOS");
    EXPECT_STREQ(w.m->settings.bios_path, "") << "back to OpenBIOS";

    // A BIOS that fails its check is marked and blocks the finish.
    g_fakes.bios_ok = 0;
    // Changing the fake's answer alone does not reach the model; the check has to run again.
    launcher_model_refresh_bios_status(w.m.get());
    // A disc is chosen as well, so that the failed BIOS is the one thing left for the finish
    // button to explain.
    launcher_model_set_rom(w.m.get(), disc("game.cue").c_str());
    t = w.settle();
    EXPECT_TRUE(has(t, "Not a BIOS."));
    t = w.hover("Confirm BIOS and disc", 1); // the button, below the heading
    EXPECT_TRUE(has(t, "BIOS check required")) << t;
}

// The BIOS row's buttons show their whole text in the launcher's font at
// both window sizes the launcher is drawn at (a clipped glyph is not found).
TEST_F(SetupWizard, TheBiosButtonsShowTheirWholeTextInTheLauncherFont)
{
    const struct {
        float w, h;
    } sizes[] = {{900, 700}, {1100, 880}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(size.w);
        Wizard w(false);
        w.init();
        w.m->wizard_open = 1;
        // A second GUI of the size under test. The helpers of Wizard draw with w.gui at 1100 by
        // 900, so the frames below are drawn by hand.
        kvtest::HeadlessGui gui{size.w, size.h};
        kvlaunch::use_launcher_metrics(kTheme);
        for (int i = 0; i < 2; i++)
            gui.frame([&] { draw_setup_wizard_modal(w.m.get(), &kTheme); }, size.w, size.h);
        for (const char* label : {"Browse BIOS", "Use OpenBIOS", "Browse Disc"}) {
            float left = 0, right = 0;
            EXPECT_TRUE(kvlaunch::text_span(label, &left, &right)) << label << " is clipped or missing";
        }
    }
}

TEST_F(SetupWizard, TrackImagesAreNamedAndTheDiscMarkFollowsTheVerdict)
{
    // The track warning compares the whole extension without regard to case and repeats it as the
    // file spells it: .BIN and .Img are warned about, .bin2 is not. The mark follows the verdict
    // alone, so a track image can still be OK.
    const struct {
        const char* file;
        int32_t verdict;
        const char* warning; // null: none
        const char* mark;
    } cases[] = {
        {"game.BIN", 1, "You picked a track image (.BIN).", "OK"},
        {"game.Img", 2, "You picked a track image (.Img).", "OK"},
        {"game.cue", 1, nullptr, "OK"},
        {"game.cue", 3, nullptr, "Needed"},
        {"game.cue", 0, nullptr, "Needed"},
        {"game.bin2", 1, nullptr, "OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.verdict));
        Wizard w(false);
        w.info.bios_selectable = 0; // the disc row's mark is the only one
        w.init();
        w.m->wizard_open = 1;
        // Set before the disc is chosen, so that the check of that disc gives this answer.
        g_fakes.verdict = c.verdict;
        launcher_model_set_rom(w.m.get(), disc(c.file).c_str());
        const std::string t = w.settle();
        if (c.warning) {
            EXPECT_TRUE(has(t, c.warning)) << t;
            EXPECT_TRUE(has(t, "Prefer the matching .cue in the same folder"));
        } else {
            EXPECT_FALSE(has(t, "You picked a track image")) << t;
        }
        // The value row: mark, path, button.
        const size_t button = t.find("[ Browse Disc ]");
        ASSERT_NE(button, std::string::npos) << t;
        // If the row were the first line, rfind would give npos, and npos + 1 wraps to 0, the
        // start of the text.
        const size_t row = t.rfind('\n', button) + 1;
        // Compares the mark and the space after it, 3 characters for OK, so the mark has to open
        // the row and not just occur somewhere in it.
        EXPECT_EQ(t.compare(row, std::strlen(c.mark) + 1, std::string(c.mark) + " "), 0) << t.substr(row, 80);
        EXPECT_TRUE(has(t, "Disc verif") || has(t, "Disc not recognized")) << "the verdict block";
        EXPECT_TRUE(has(t, "Open redumper"));
    }
}

TEST_F(SetupWizard, FindOtherDiscsNeedsOneDiscAndNotAll)
{
    const std::string d1 = dir_.path("Cairn (Disc 1).cue"), d2 = dir_.path("Cairn (Disc 2).cue");
    // These files do not exist, so the count starts at 0 of 2, yet their names still serve as
    // suggestions. The array is declared before the wizard because info keeps a pointer to it.
    const SetupDiscEntry discs[2] = {{1, "Disc 1", "/nowhere/Cairn (Disc 1).cue"},
                                     {2, "Disc 2", "/nowhere/Cairn (Disc 2).cue"}};
    Wizard w(false);
    w.info.discs = discs;
    w.info.disc_count = 2;
    w.init();
    w.m->wizard_open = 1;
    std::string t = w.settle();
    EXPECT_TRUE(has(t, "2. Disc images (2)")) << t;
    EXPECT_TRUE(has(t, "0 of 2 located"));
    EXPECT_TRUE(has(t, "- all discs are required."));
    EXPECT_TRUE(has(t, "Cairn (Disc 2).cue")) << "the suggested name";
    t = w.hover("Find other discs");
    EXPECT_TRUE(has(t, "Pick one disc first, then this looks for the rest.")) << t;
    t = w.hover("(?)");
    EXPECT_TRUE(has(t, "Always point Generate at the .cue when one exists.")) << t;
    t = w.hover("Cairn (Disc 2).cue");
    EXPECT_TRUE(has(t, "Look for a file named:")) << t;
    w.click("Find other discs");
    EXPECT_STREQ(w.m->job_label, "") << "disabled: nothing happens";

    // One disc located, its sibling beside it: the button finds it.
    kvtest::write_text(d1, "one");
    kvtest::write_text(d2, "two");
    // The index counts from 0, so this locates Disc 1. Disc 2 exists beside it under its suggested
    // name but is left for the button to find.
    launcher_model_set_disc_path(w.m.get(), 0, d1.c_str());
    t = w.settle();
    EXPECT_TRUE(has(t, "1 of 2 located"));
    w.click("Find other discs");
    // Counts the newly found images, not the disc that was already located.
    EXPECT_STREQ(w.m->job_label, "Located 1 more disc image(s).");
    EXPECT_EQ(launcher_model_discs_ready_count(w.m.get()), 2);
    t = w.settle();
    EXPECT_TRUE(has(t, "2 of 2 located"));
    EXPECT_TRUE(has(t, "Located 1 more disc image(s).")) << "the status line";
    t = w.hover("Find other discs");
    EXPECT_FALSE(has(t, "Pick one disc first")) << "all located: disabled without that text";
    // Cleared so that a second search, if the button still worked, would leave a text to be seen.
    w.m->job_label[0] = '\0';
    w.click("Find other discs");
    EXPECT_STREQ(w.m->job_label, "");
}

TEST_F(SetupWizard, TheFinishButtonExplainsItselfAndClosesTheWizard)
{
    Wizard w(false);
    w.info.bios_selectable = 0;
    w.init();
    w.m->wizard_open = 1;
    std::string t = w.settle();
    // The heading reads as the button: the button is the second drawing.
    t = w.hover("Confirm disc", 1);
    EXPECT_TRUE(has(t, "Select a Disc first")) << t;
    w.click("Confirm disc", 1);
    // The click on the button changed nothing while no disc was chosen.
    EXPECT_TRUE(w.m->wizard_open);

    launcher_model_set_rom(w.m.get(), disc("game.cue").c_str());
    w.settle();
    w.click("Confirm disc", 1);
    EXPECT_FALSE(w.m->wizard_open);
    w.settle();
    EXPECT_EQ(w.popup_width("First-run setup"), 0.0f);

    // Quit from the wizard ends the launcher.
    w.m->wizard_open = 1;
    w.settle();
    w.click("Quit");
    EXPECT_EQ(w.m->exit_action, LAUNCHER_EXIT_QUIT);
}

TEST_F(SetupWizard, GenerateRunsTheJobAndTheWizardFinishesItselfUnlessRelaunching)
{
    for (const bool relaunch : {false, true}) {
        SCOPED_TRACE(relaunch);
        Wizard w(true);
        w.info.bios_selectable = 0;
        // The second round chains a build to the generate and asks for a restart after it, which
        // also changes the button's label.
        if (relaunch) {
            w.info.rebuild_game = fake_job;
            w.info.build_after_generate = 1;
            w.info.restart_after_build = 1;
        }
        w.init();
        ASSERT_TRUE(w.m->wizard_open);
        std::string t = w.settle();
        const char* label = relaunch ? "Generate & rebuild" : "Prepare disc";
        EXPECT_TRUE(has(t, label)) << t;
        EXPECT_FALSE(has(t, "Continue to launcher")) << "generation required: no finish button";
        t = w.hover(label);
        EXPECT_TRUE(has(t, "Select a verified Disc first")) << t;

        launcher_model_set_rom(w.m.get(), disc("game.cue").c_str());
        w.settle();
        w.click(label);
        // Just the generate has run: a chained build starts when a later frame's poll collects the
        // generate.
        ASSERT_EQ(g_fakes.job_calls, 1);
        // The generate (and the chained build) end; the poll of the next
        // frames takes them.
        for (int i = 0; i < 4; i++)
            w.frame();
        // With a chained build, one poll takes the generate and runs the build inline, and a later
        // one takes the build's result; four frames leave room for both.
        EXPECT_EQ(g_fakes.job_calls, relaunch ? 2 : 1);
        EXPECT_FALSE(w.m->job_busy);
        if (relaunch) {
            EXPECT_EQ(w.m->exit_action, LAUNCHER_EXIT_RELAUNCH);
            EXPECT_TRUE(w.m->wizard_open) << "the relaunch ends the launcher, not the wizard";
        } else {
            EXPECT_FALSE(w.m->wizard_open) << "finished by itself";
            EXPECT_EQ(w.m->exit_action, LAUNCHER_EXIT_RUNNING);
        }
        // SetUp runs once for the whole test, not for each round of this loop.
        g_fakes.job_calls = 0;
    }
}

TEST_F(SetupWizard, TheProgressModalShowsTheJobsFields)
{
    Wizard w;
    w.init();
    // A job as the worker leaves it between polls: the model's fields only.
    w.m->job_busy = 1;
    // No worker stands behind this job, so the polls turn the spinner and leave job_busy set until
    // the test clears it.
    w.m->job_progress = -1.0f;
    std::string t = w.settle();
    EXPECT_TRUE(has(t, "Setup")) << t;
    EXPECT_TRUE(has(t, "Please wait \xE2\x80\x94 Vale's Cairn is working. Do not close this window.")) << t;
    EXPECT_TRUE(has(t, "Working\xE2\x80\xA6"));
    EXPECT_FALSE(has(t, "Setup required")) << "the wizard steps aside";
    EXPECT_FLOAT_EQ(w.popup_width("Setup progress"), 480.0f);
    // Each poll adds 0.02 and settle draws two frames, hence 0.04; polling twice in a frame would
    // give 0.08.
    EXPECT_NEAR(w.m->job_spinner, 0.04f, 1e-5f) << "advanced once per drawn frame";

    std::snprintf(w.m->job_title, sizeof w.m->job_title, "Installing build tools\xE2\x80\xA6");
    std::snprintf(w.m->job_label, sizeof w.m->job_label, "WARNING: DO NOT unplug");
    std::snprintf(w.m->job_status, sizeof w.m->job_status, "mirror slow");
    // One frame is enough here, as the modal is already open and laid out.
    t = w.frame();
    EXPECT_TRUE(has(t, "Installing build tools")) << t;
    EXPECT_TRUE(has(t, "WARNING: DO NOT unplug"));
    EXPECT_TRUE(has(t, "mirror slow"));

    // Without a title the generate button's label names the job.
    w.m->job_title[0] = '\0';
    w.m->prepare_label = "Generate & rebuild\xE2\x80\xA6";
    EXPECT_TRUE(has(w.frame(), "Generate & rebuild"));

    // The job ends: the wizard comes back.
    w.m->job_busy = 0;
    w.m->wizard_open = 1;
    t = w.settle();
    EXPECT_TRUE(has(t, "Setup required"));
    EXPECT_EQ(w.popup_width("Setup progress"), 0.0f);
}

TEST_F(SetupWizard, WithoutADialogTheBrowserOpensInsideTheWizard)
{
    kvlaunch::TempDir empty("wizard_no_dialog");
    // No dialog program is to be found in this test, so both Browse clicks fall back to the
    // built-in browser.
    kvtest::FakeDialog none(empty.dir(), "nothing", {});
    // The extension is in capitals, so the browser's file filter has to accept it regardless of
    // case.
    const std::string cue = disc("Disc.CUE");
    Wizard w(false);
    w.init();
    w.m->wizard_open = 1;
    w.settle();
    EXPECT_FLOAT_EQ(w.popup_width("First-run setup"), 640.0f);
    w.click("Browse Disc");
    ASSERT_TRUE(builtin_picker_view().open);
    EXPECT_TRUE(builtin_picker_view().embedded);
    EXPECT_STREQ(builtin_picker_view().title, "Select Disc (.cue/.bin/.car)");
    // Points the browser at the test's own folder, so that the file to click is listed wherever it
    // opened.
    builtin_picker_set_folder(dir_.dir().c_str());
    std::string t = w.settle();
    EXPECT_TRUE(has(t, "Built-in browser")) << t;
    EXPECT_FALSE(has(t, "Confirm BIOS and disc")) << "the browser replaces the step";
    // The wizard widens from 640 to 720 while it holds the browser and returns to 640 once a file
    // is taken.
    EXPECT_FLOAT_EQ(w.popup_width("First-run setup"), 720.0f);
    // Clicking a file just selects it; the path reaches the model with the button that follows.
    w.click("Disc.CUE");
    w.click("Use selected file");
    EXPECT_FALSE(builtin_picker_view().open);
    EXPECT_EQ(std::string(w.m->rom_path), cue);
    t = w.settle();
    EXPECT_TRUE(has(t, "Confirm BIOS and disc")) << t;
    EXPECT_FLOAT_EQ(w.popup_width("First-run setup"), 640.0f);

    // The BIOS row asks for kind 1 with its own title.
    w.click("Browse BIOS");
    // The test ends with this browser still open, and TearDown cancels it.
    EXPECT_EQ(builtin_picker_view().kind, BUILTIN_PICKER_BIOS);
    EXPECT_STREQ(builtin_picker_view().title, "Select PlayStation BIOS (SCPH1001.BIN)");
}
