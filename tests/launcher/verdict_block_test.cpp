// The disc verdict block and the game panel drawn in headless ImGui frames
// (font atlas, no renderer; the text read back through ImGui's log buffer).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "headless_gui.h"
#include "launcher/launcher_ui.h"
#include "launcher_test_util.h"
#include "page_test_util.h"

namespace {

// Gives the tests a panel's text from a single frame per call. Tests that must click, or need the
// layout to settle over several frames, drive kvtest::HeadlessGui directly instead.
class HeadlessGui {
public:
    std::string verdict_text(LauncherModel* m, const LauncherTheme* th)
    {
        return gui_.frame([&] { draw_verdict_block(m, th, 360); }, 400, 500);
    }
    std::string game_panel_text(LauncherModel* m, const LauncherTheme* th)
    {
        return gui_.frame([&] { panel_game_draw(m, th); }, 400, 600);
    }

private:
    kvtest::HeadlessGui gui_;
};

using kvlaunch::has;

} // namespace

// Checks each verdict twice: first as the data launcher_verdict_line returns, then as text in the
// drawn block. The first row sets a good verdict without a file, so a missing file must win over
// whatever verdict the record holds. Verdicts 0 and 7 lie outside 1 to 3 and must both fall back
// to "Disc not recognized".
TEST(VerdictBlock, FiveVerdictLinesWithTheirIconsAndColours)
{
    const LauncherTheme th = launcher_theme_for_system("psx");
    auto m = kvlaunch::make_model();
    const struct {
        uint8_t file;
        int32_t verdict;
        const char* text;
        const LauncherTexture* icon;
        LauncherColor colour;
    } cases[] = {
        {0, 1, "No disc selected", &g_verdict_none, th.text_dim},
        {1, 1, "Disc verified", &g_verdict_ok, th.ok},
        {1, 2, "Disc verified (warnings)", &g_verdict_warn, th.warn},
        {1, 3, "Disc verification failed", &g_verdict_bad, {0.945f, 0.322f, 0.322f, 1.0f}},
        {1, 0, "Disc not recognized", &g_verdict_none, th.warn},
        {1, 7, "Disc not recognized", &g_verdict_none, th.warn},
    };
    HeadlessGui gui;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        m->rom_set = c.file;
        m->disc_check.verdict = c.verdict;
        const LauncherVerdictLine line = launcher_verdict_line(m.get(), &th);
        EXPECT_STREQ(line.text, c.text);
        // Icons are compared by address, so the line must point at the launcher's own texture
        // object and not at a copy.
        EXPECT_EQ(line.icon, c.icon);
        // The colour is compared byte for byte, so a value that is merely close fails. The red of
        // the failed verdict has no theme field here and must match its literals exactly.
        EXPECT_EQ(std::memcmp(&line.colour, &c.colour, sizeof c.colour), 0);
        // No icon loaded: the line still draws (state_mark stands in).
        EXPECT_TRUE(has(gui.verdict_text(m.get(), &th), c.text));
    }
}

TEST(VerdictBlock, TheChecklistWithAndWithoutAFileAndTracksOnlyWithNetplay)
{
    const LauncherTheme th = launcher_theme_for_system("psx");
    auto m = kvlaunch::make_model();
    HeadlessGui gui;

    // With no file the row labels are still drawn, but nothing has been checked yet, so no row may
    // claim a mismatch.
    std::string t = gui.verdict_text(m.get(), &th);
    EXPECT_TRUE(has(t, "Serial") && has(t, "Region") && has(t, "ISO header"));
    EXPECT_FALSE(has(t, "Mismatch"));
    EXPECT_FALSE(has(t, "Tracks"));
    EXPECT_FALSE(has(t, "Disc Selection"));

    m->rom_set = 1;
    std::strcpy(m->disc_check.serial, "SLUS-00999");
    std::strcpy(m->disc_check.region, "NTSC-U");
    m->disc_check.iso_header = 1;
    m->disc_check.verdict = 1;
    // A zero track count and a message are put in the record while netplay is still off. That
    // makes the two checks below prove that the rows are hidden by the build's netplay flag and
    // not by an empty record.
    m->disc_check.track_count = 0;
    std::strcpy(m->disc_check.message, "Track table differs from the host's.");
    t = gui.verdict_text(m.get(), &th);
    EXPECT_TRUE(has(t, "SLUS-00999") && has(t, "NTSC-U") && has(t, "OK"));
    EXPECT_FALSE(has(t, "Tracks")) << "no netplay in this build: no Tracks row whatever the record holds";
    EXPECT_FALSE(has(t, "Track table differs"));

    // Only the flag changes here; the record is the same as in the draw before, so both the Tracks
    // row and the message appear because of it.
    m->netplay_available = 1;
    t = gui.verdict_text(m.get(), &th);
    EXPECT_TRUE(has(t, "Tracks"));
    EXPECT_TRUE(has(t, "Track table differs"));
    // The message text stays in the record, so it is netplay_ok that must keep it off the screen.
    m->disc_check.netplay_ok = 1;
    m->disc_check.track_count = 3;
    t = gui.verdict_text(m.get(), &th);
    EXPECT_TRUE(has(t, "Tracks"));
    EXPECT_FALSE(has(t, "Track table differs")) << "a matching fingerprint shows no mismatch";

    // A check that never ran: crosses and "Mismatch".
    std::memset(&m->disc_check, 0, sizeof m->disc_check);
    // With netplay off there is no Tracks row, so "Mismatch" has to come from the serial, region
    // or header rows. rom_set is still 1, which is why the verdict is "Disc not recognized" and
    // not "No disc selected".
    m->netplay_available = 0;
    t = gui.verdict_text(m.get(), &th);
    EXPECT_TRUE(has(t, "Disc not recognized") && has(t, "Mismatch"));
}

TEST(VerdictBlock, AMultiDiscGameShowsItsDiscChoiceWithTheSelectedLabel)
{
    const LauncherTheme th = launcher_theme_for_system("psx");
    auto m = kvlaunch::make_model();
    // The model is given a pointer to this array, so the array has to stay alive for as long as
    // frames are drawn from it.
    static const SetupDiscEntry kDiscs[2] = {{1, nullptr, "/d/one.cue"}, {2, "Second Voyage", "/d/two.cue"}};
    m->discs = kDiscs;
    m->disc_count = 2;
    // disc_selected is a zero-based index, not a disc number: 1 picks the second entry, whose
    // label is "Second Voyage".
    m->disc_selected = 1;
    HeadlessGui gui;
    std::string t = gui.verdict_text(m.get(), &th);
    EXPECT_TRUE(has(t, "Disc Selection"));
    EXPECT_TRUE(has(t, "Second Voyage")) << "the combo's preview is the selected disc's label";
    // The array and disc_selected stay as they were, so the index now points past a list of one.
    // The block has to go by the count and drop the whole choice.
    m->disc_count = 1;
    t = gui.verdict_text(m.get(), &th);
    EXPECT_FALSE(has(t, "Disc Selection"));
}

TEST(GamePanel, TheBrowseButtonNamesTheMediaAndTheSelectedDisc)
{
    const LauncherTheme th = launcher_theme_for_system("psx");
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    DudedoLauncherCSettings settings = kvlaunch::zero_settings();
    auto m = kvlaunch::make_model();
    launcher_model_init(m.get(), &settings, &info, nullptr);
    HeadlessGui gui;
    std::string t = gui.game_panel_text(m.get(), &th);
    EXPECT_TRUE(has(t, "Browse For Disc"));
    // "Browse For Disc" is also the start of "Browse For Disc 2", so the check above would pass
    // for either label; this one rules out the numbered form.
    EXPECT_FALSE(has(t, "Browse For Disc 2"));
    EXPECT_TRUE(has(t, "No disc selected"));
    static const SetupDiscEntry kDiscs[2] = {{1, nullptr, ""}, {2, nullptr, ""}};
    m->discs = kDiscs;
    m->disc_count = 2;
    // Index 1 selects the entry numbered 2, and that number ends up on the button. Both paths are
    // empty, so the number cannot come from a file name.
    m->disc_selected = 1;
    t = gui.game_panel_text(m.get(), &th);
    EXPECT_TRUE(has(t, "Browse For Disc 2"));
}

// The art gets the available height less what the rows below reserve, held between 248 and 368. A
// disc game reserves 318, the disc choice adds 62 and the save row 96, while a cartridge reserves
// 198. The sums in the cases are written as reserve plus remainder, so a changed row height shows
// up as a changed first term.
TEST(GamePanel, TheArtTakesWhatTheRowsBelowLeaveWithin248To368)
{
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    DudedoLauncherCSettings settings = kvlaunch::zero_settings();
    auto m = kvlaunch::make_model();
    launcher_model_init(m.get(), &settings, &info, nullptr);
    static const SetupDiscEntry kDiscs[2] = {{1, nullptr, ""}, {2, nullptr, ""}};
    // For example, 318 + 400 leaves 400, which is cut to 368, and 318 + 100 leaves 100, which is
    // raised to 248. With two discs, 680 less 318 and 62 leaves exactly 300. An available height
    // of 0 must still give the minimum.
    const struct {
        float avail;
        int discs;
        float want;
    } cases[] = {
        {318 + 300, 0, 300}, {318 + 400, 0, 368}, {318 + 100, 0, 248},
        {318 + 62 + 300, 2, 300}, {0, 0, 248}, {318 + 248, 0, 248}, {318 + 368, 0, 368},
    };
    for (const auto& c : cases) {
        m->discs = c.discs ? kDiscs : nullptr;
        m->disc_count = c.discs;
        EXPECT_FLOAT_EQ(game_panel_art_height(m.get(), c.avail), c.want) << c.avail;
    }
    m->disc_count = 0;
    // A battery save's row below the panel takes its room too.
    m->save_ram_path = "/saves/game.srm";
    // 714 less 318 for the disc rows and 96 for the save row leaves 300.
    EXPECT_FLOAT_EQ(game_panel_art_height(m.get(), 318 + 96 + 300), 300);
    m->save_ram_path = nullptr;
    DudedoLauncherCGameInfo cart = kvlaunch::console_info("SUPER NINTENDO");
    auto mc = kvlaunch::make_model();
    launcher_model_init(mc.get(), &settings, &cart, nullptr);
    // The cartridge reserve applies only when the profile found for this console is not a disc
    // system, so the test stops here if the profile is missing or of the wrong kind.
    ASSERT_TRUE(mc->profile && !mc->profile->disc_system);
    EXPECT_FLOAT_EQ(game_panel_art_height(mc.get(), 198 + 300), 300) << "a cartridge reserves 198";
}

TEST(GamePanel, TheCartridgeBranchShowsAStatusLineRegionAndFile)
{
    const LauncherTheme th = launcher_theme_for_system("snes");
    DudedoLauncherCGameInfo info = kvlaunch::console_info("SUPER NINTENDO");
    DudedoLauncherCSettings settings = kvlaunch::zero_settings();
    auto m = kvlaunch::make_model();
    launcher_model_init(m.get(), &settings, &info, nullptr);
    ASSERT_TRUE(m->profile && !m->profile->disc_system);
    HeadlessGui gui;
    std::string t = gui.game_panel_text(m.get(), &th);
    EXPECT_TRUE(has(t, "No ROM loaded"));
    EXPECT_TRUE(has(t, "Browse For ROM"));
    EXPECT_TRUE(has(t, "(none)"));
    EXPECT_FALSE(has(t, "ISO header")) << "no disc checklist on a cartridge";
    // The Region row depends on the model having a region; it appears below once one is set.
    EXPECT_FALSE(has(t, "Region"));
    m->region = "USA";
    // A file is now set but nothing has identified it, so the status line moves from "No ROM
    // loaded" to "ROM not recognized".
    m->rom_set = 1;
    std::strcpy(m->rom_name, "cart.sfc");
    t = gui.game_panel_text(m.get(), &th);
    EXPECT_TRUE(has(t, "ROM not recognized"));
    EXPECT_TRUE(has(t, "Region") && has(t, "USA"));
    EXPECT_TRUE(has(t, "cart.sfc"));
}

TEST(GamePanel, TheMsu1PromptAndTheSaveRowFollowTheModel)
{
    const LauncherTheme th = launcher_theme_for_system("snes");
    DudedoLauncherCGameInfo info = kvlaunch::console_info("SUPER NINTENDO");
    DudedoLauncherCSettings settings = kvlaunch::zero_settings();
    auto m = kvlaunch::make_model();
    launcher_model_init(m.get(), &settings, &info, nullptr);
    kvtest::HeadlessGui gui(900, 900);
    const auto draw = [&] { panel_game_draw(m.get(), &th); };
    // Draws twice and returns the text of the second frame, so that whatever the first one changes
    // or measures is already settled when the text is read.
    const auto frame = [&] {
        gui.frame(draw, 420, 880);
        return gui.frame(draw, 420, 880);
    };
    std::string t = frame();
    EXPECT_FALSE(has(t, "MSU-1 patch available"));
    EXPECT_FALSE(has(t, "no save yet")) << "no save file, no password: no save row";

    // The prompt, as the model raises it for a ROM with an MSU-1 patch.
    m->msu1_prompt = 1;
    t = frame();
    EXPECT_TRUE(has(t, "MSU-1 patch available")) << t;
    EXPECT_TRUE(has(t, "An MSU-1 patch exists for this game. Patch a copy beside your ROM (the original is never "
                       "modified)?"));
    // ImGui's log writes a button's label between brackets, so these match real buttons and not
    // the same words in plain text.
    EXPECT_TRUE(has(t, "[ Patch ROM ]") && has(t, "[ Skip (Play Unpatched) ]"));
    // A prompt supplied by the game replaces the built-in sentence; the two are not shown
    // together.
    m->msu1_patch_prompt = "Orchestral audio is available.";
    t = frame();
    EXPECT_TRUE(has(t, "Orchestral audio is available."));
    EXPECT_FALSE(has(t, "An MSU-1 patch exists"));
    // Skipping must both lower the prompt and set msu1_done, and the prompt must stay away in the
    // frames that follow.
    ASSERT_TRUE(gui.click_text("Skip (Play Unpatched)"));
    frame();
    EXPECT_EQ(m->msu1_prompt, 0);
    EXPECT_EQ(m->msu1_done, 1);
    EXPECT_FALSE(has(frame(), "MSU-1 patch available"));

    // A battery save puts the save row under the panel.
    m->save_ram_path = "/nowhere/game.srm";
    t = frame();
    EXPECT_TRUE(has(t, "no save yet")) << t;
    EXPECT_TRUE(has(t, "[ Import ]"));
}

// In the launcher's font each checklist label ends before its value starts.
TEST(VerdictBlock, EveryChecklistLabelEndsBeforeItsValue)
{
    const LauncherTheme th = launcher_theme_for_system("psx");
    auto m = kvlaunch::make_model();
    m->rom_set = 1;
    m->netplay_available = 1;
    m->disc_check.verdict = 1;
    m->disc_check.iso_header = 1;
    m->disc_check.track_count = 2;
    std::strcpy(m->disc_check.serial, "SLUS-00999");
    std::strcpy(m->disc_check.region, "NTSC-U");
    kvtest::HeadlessGui gui{1100, 880};
    // The test compares positions on screen, so the launcher's metrics must be in place before the
    // frames being measured are drawn.
    kvlaunch::use_launcher_metrics(th);
    for (int i = 0; i < 2; i++) // the table sizes its columns in the first frame
        gui.frame([&] { draw_verdict_block(m.get(), &th, 360); }, 400, 500);
    const struct {
        const char* label;
        const char* value;
    } rows[] = {{"Serial", "SLUS-00999"}, {"Region", "NTSC-U"}, {"ISO header", "OK"}, {"Tracks", "2"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        float label_l = 0, label_r = 0, value_l = 0, value_r = 0;
        // Asserted, because a text that was not found would leave its edges at 0 and make the
        // comparison below meaningless.
        ASSERT_TRUE(kvlaunch::text_span(r.label, &label_l, &label_r));
        ASSERT_TRUE(kvlaunch::text_span(r.value, &value_l, &value_r));
        EXPECT_LT(label_r, value_l);
    }
}
