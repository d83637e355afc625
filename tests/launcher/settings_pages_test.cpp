// The settings view's pages (display, shader presets, audio, system,
// input, hotkeys) in headless ImGui frames, and the pad-code labels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_dialog.h"
#include "headless_gui.h"
#include "imgui.h"
#include "launcher/launcher_ui.h"
#include "launcher_test_util.h"
#include "page_test_util.h"
#include "case_names.h"

namespace fs = std::filesystem;

namespace {

using kvlaunch::has;
using kvlaunch::in_order;

// Tests that draw a page first call init() with a game description, then adjust m_->settings or
// other model fields directly, draw, and compare the returned text or the model's state. Input
// given between two draws is seen by the second, so each click or hover needs another draw before
// its effect is checked.
class Page : public kvlaunch::PageTest {
protected:
    Page() : PageTest(1200, 1000) {}
    // The page function gets the fixture's own model and theme on each call, so whatever an
    // earlier draw or click changed in the model carries over into the next one. The result is the
    // text gathered by three_frames().
    std::string draw(void (*page)(LauncherModel*, const LauncherTheme*), float width = 640, float height = 900)
    {
        return three_frames([&] { page(m_.get(), &th_); }, width, height);
    }
    // The text must have been drawn already, because its position comes from the last frames. The
    // mouse then stays there, so later draws keep hovering the same spot until something moves it.
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    void hover(const char* text)
    {
        float x, y;
        ASSERT_TRUE(gui_.find_text(text, &x, &y)) << text;
        ImGui::GetIO().MousePos = ImVec2(x, y);
    }
};

/* ---- Display ---- */

TEST_F(Page, DisplayShowsThePlayStationRowsInOrder)
{
    // Renderer 1 and rewind on are set explicitly, so the expected list does not depend on what
    // init() leaves in the settings.
    init(kvlaunch::psx_info());
    m_->settings.renderer = 1;
    m_->settings.rewind = 1;
    const std::string t = draw(panel_video_draw);
    EXPECT_TRUE(drawn("DISPLAY"));
    EXPECT_TRUE(in_order(t, {"Window size", "Renderer", "Supersampling", "Fullscreen", "Texture filtering",
                             "Antialiasing", "FMV filtering", "Perspective textures", "Screen model", "VSync",
                             "Rewind", "Rewind buffer", "Rewind interval"}));
    // These captions belong to options this game description does not offer. Frame interpolation,
    // for one, stays away even with renderer 1, because its offered flag is not set.
    for (const char* absent : {"Window scale", "Frame interpolation", "Skip FMVs", "Shader", "Scaling filter",
                               "Linear filtering", "Affine", "Integer scaling", "HD textures", "Screen layout"})
        EXPECT_FALSE(has(t, absent)) << absent;
}

TEST_F(Page, DisplayWithoutCapabilitiesIsCompactAndAligned)
{
    init(kvlaunch::console_info("SUPER NINTENDO"));
    const std::string t = draw(panel_video_draw);
    EXPECT_TRUE(in_order(t, {"Window scale", "Fullscreen", "Linear filtering"}));
    EXPECT_FALSE(has(t, "Window size"));
    EXPECT_FALSE(has(t, "Renderer"));
    // The widgets of all three rows start in one column.
    float x1, y1, x2, y2;
    ASSERT_TRUE(gui_.find_text("Borderless", &x1, &y1) || gui_.find_text("Off", &x1, &y1));
    // Fullscreen's caption and the scale caption are both at the column.
    const char* scale = launcher_model_scale_label(m_.get());
    ASSERT_TRUE(gui_.find_text(scale, &x2, &y2));
    // Both captions are asked from the model, so the check holds whichever mode and scale are
    // current. find_text() gives a caption's left edge, so half its width is added: a 40 wide
    // caption at 100 and a 60 wide one at 90 share the centre 120. This x1 replaces the one found
    // above.
    ASSERT_TRUE(gui_.find_text(launcher_model_fullscreen_label(m_.get()), &x1, &y1));
    // Equal buttons: the captions' centres line up.
    EXPECT_NEAR(x1 + ImGui::CalcTextSize(launcher_model_fullscreen_label(m_.get())).x / 2,
                x2 + ImGui::CalcTextSize(scale).x / 2, 1.0f);
}

TEST_F(Page, FmvNearestIsDisabledWithItsTooltipAtAntialiasingOff)
{
    init(kvlaunch::psx_info());
    m_->settings.antialiasing = 0;
    // Filter 4 is the one captioned "Bicubic". With antialiasing off the row has to say "Nearest"
    // instead, while the stored 4 stays untouched and comes back once antialiasing is on.
    m_->settings.fmv_filter = 4;
    m_->settings.texture_filtering = 1; // its caption is not "Nearest"
    std::string t = draw(panel_video_draw);
    ASSERT_TRUE(has(t, "Nearest"));
    EXPECT_FALSE(has(t, "Bicubic"));
    ASSERT_TRUE(gui_.click_text("Nearest"));
    draw(panel_video_draw);
    EXPECT_EQ(m_->settings.fmv_filter, 4) << "a disabled button takes no click";
    hover("Nearest");
    draw(panel_video_draw);
    EXPECT_TRUE(drawn("Antialiasing is off, so video is presented with hard pixels."));

    m_->settings.antialiasing = 2;
    t = draw(panel_video_draw);
    EXPECT_TRUE(has(t, "Bicubic"));
    // The row is live again, and a click on filter 4 wraps round to 1.
    ASSERT_TRUE(gui_.click_text("Bicubic"));
    draw(panel_video_draw);
    EXPECT_EQ(m_->settings.fmv_filter, 1) << "the model cycles the filter";
}

TEST_F(Page, RewindRowsFollowTheRewindSwitch)
{
    init(kvlaunch::psx_info());
    m_->settings.rewind = 0;
    // The starting depth is kept rather than assumed: the first half of the test expects exactly
    // this value after a click, the second half any other.
    const int32_t depth = m_->settings.rewind_depth;
    draw(panel_video_draw);
    ASSERT_TRUE(gui_.click_text(launcher_model_rewind_depth_label(m_.get())));
    draw(panel_video_draw);
    EXPECT_EQ(m_->settings.rewind_depth, depth) << "disabled while rewind is off";
    m_->settings.rewind = 1;
    draw(panel_video_draw);
    // The caption is fetched afresh from the model for each click, since it follows the current
    // depth.
    ASSERT_TRUE(gui_.click_text(launcher_model_rewind_depth_label(m_.get())));
    draw(panel_video_draw);
    EXPECT_NE(m_->settings.rewind_depth, depth);
}

TEST_F(Page, FrameInterpolationOnlyBesideTheSecondRenderer)
{
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    info.frame_interpolation_offered = 1;
    init(info);
    // Offering the feature is not enough: renderer 0 hides the row. The rows nest, so
    // "Presentation target" needs the offer, renderer 1 and interpolation switched on.
    m_->settings.renderer = 0;
    EXPECT_FALSE(has(draw(panel_video_draw), "Frame interpolation"));
    m_->settings.renderer = 1;
    m_->settings.frame_interpolation = 0;
    std::string t = draw(panel_video_draw);
    EXPECT_TRUE(has(t, "Frame interpolation"));
    EXPECT_FALSE(has(t, "Presentation target"));
    m_->settings.frame_interpolation = 1;
    EXPECT_TRUE(has(draw(panel_video_draw), "Presentation target"));
}

TEST_F(Page, HdTextureFolderShowsItsLastName)
{
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    info.hdpack_offered = 1;
    init(info);
    // The shown name starts after the last separator that has text behind it, and a trailing
    // separator is kept. "/home/p/packs/smb/" therefore gives "smb/", not an empty name, and
    // backslashes count as separators too.
    struct Case {
        const char* dir;
        const char* shown;
    } cases[] = {{"", "(none selected)"},
                 {"C:\\packs\\smb\\", "smb\\"},
                 {"/home/p/packs/smb", "smb"},
                 {"/home/p/packs/smb/", "smb/"},
                 {"plain", "plain"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        std::snprintf(m_->settings.hdpack_dir, sizeof m_->settings.hdpack_dir, "%s", c.dir);
        const std::string t = draw(panel_video_draw);
        ASSERT_TRUE(in_order(t, {"HD textures", c.shown}));
        // Finding "smb" alone would also pass if the whole path were drawn, so the parent folder's
        // name must be absent.
        if (c.dir[0]) {
            EXPECT_FALSE(has(t, "packs"));
        }
    }
}

/* ---- Shader presets ---- */

class ShaderPresets : public Page {
protected:
    // Seven files are written, three of which count as presets. The others each try one reason to
    // be skipped: a folder starting with an underscore, a leading dot at the top level or in a
    // subfolder, and a foreign extension.
    void SetUp() override
    {
        fs::create_directories("assets/shaders/crt");
        fs::create_directories("assets/shaders/_lib");
        fs::create_directories(work_.cwd().path("elsewhere"));
        for (const char* f : {"assets/shaders/crt-soft_fast.glslp", "assets/shaders/crt/sharp.glsl",
                              "assets/shaders/_lib/common.glsl", "assets/shaders/.hidden.glsl",
                              "assets/shaders/CRT.GLSLP", "assets/shaders/readme.txt", "assets/shaders/crt/.x.glslp"})
            kvlaunch::write_bytes(f, {'x'});
        kvlaunch::write_bytes(work_.cwd().path("elsewhere/linked.glsl"), {'x'});
        // linked.glsl has a valid name and extension, so only the symbolic link on the way to it
        // can keep it out of the list. The target is given through work_ because a relative target
        // would be resolved from the link's own folder.
        ASSERT_EQ(symlink(work_.cwd().path("elsewhere").c_str(), "assets/shaders/outside"), 0);
    }
    // As a member it is constructed before SetUp() runs, so the relative assets/ paths written
    // there fall inside its working folder.
    kvlaunch::WorkFolders work_;
};

TEST_F(ShaderPresets, ScanNamesSortsAndSkips)
{
    // The preset list is reached through free functions and not through the model, so it is
    // rebuilt here from the files SetUp() has just written.
    refresh_shader_presets();
    ASSERT_EQ(shader_preset_count(), 3);
    // Byte order: upper case before lower case.
    EXPECT_STREQ(shader_preset_label(0), "CRT");
    EXPECT_STREQ(shader_preset_path(0), "assets/shaders/CRT.GLSLP");
    // The label joins folder and file name, drops the extension, turns separators into spaces and
    // capitalises words. Sorting goes by label, not by path: "Crt Sharp" precedes "Crt Soft Fast",
    // although '-' sorts before '/' and would put crt-soft_fast.glslp first.
    EXPECT_STREQ(shader_preset_label(1), "Crt Sharp");
    EXPECT_STREQ(shader_preset_path(1), "assets/shaders/crt/sharp.glsl");
    EXPECT_STREQ(shader_preset_label(2), "Crt Soft Fast");
    EXPECT_STREQ(shader_preset_path(2), "assets/shaders/crt-soft_fast.glslp");
    EXPECT_EQ(shader_preset_label(3), nullptr);

    // A second scan must replace the three earlier entries, not keep them when the folder has
    // gone.
    fs::remove_all("assets");
    refresh_shader_presets();
    EXPECT_EQ(shader_preset_count(), 0) << "no folder, no presets";
}

TEST_F(ShaderPresets, RowPreviewsThePresetOrCustom)
{
    DudedoLauncherCGameInfo info = kvlaunch::console_info("SUPER NINTENDO");
    info.shader_presets_offered = 1;
    init(info);
    std::string t = draw(panel_video_draw);
    EXPECT_TRUE(in_order(t, {"Linear filtering", "Shader", "None", "Browse", "Folder", "Clear"}));

    // A path equal to a listed preset's path is shown under that preset's label.
    launcher_model_set_shader_path(m_.get(), "assets/shaders/crt/sharp.glsl");
    EXPECT_TRUE(has(draw(panel_video_draw), "Crt Sharp"));

    // Another spelling of the same file is not a listed preset.
    launcher_model_set_shader_path(m_.get(), "./assets/shaders/crt/sharp.glsl");
    t = draw(panel_video_draw);
    EXPECT_TRUE(has(t, "Custom"));
    // This click opens the combo; its entries can be measured and clicked after the next draw.
    ASSERT_TRUE(gui_.click_text("Custom"));
    draw(panel_video_draw);
    // The open list, top to bottom (the closed combo's "Custom" is drawn
    // first, the entry last).
    const float crt = y_of("CRT");
    EXPECT_GT(crt, y_of("None"));
    EXPECT_GT(y_of("Crt Sharp"), crt);
    EXPECT_GT(y_of("Crt Soft Fast"), y_of("Crt Sharp"));
    // The disabled entry cannot be chosen; a preset can.
    ASSERT_TRUE(gui_.click_text("Crt Soft Fast"));
    draw(panel_video_draw);
    // Choosing an entry stores the path exactly as the scan lists it, which is what lets the row
    // find its label again.
    EXPECT_STREQ(m_->settings.shader_path, "assets/shaders/crt-soft_fast.glslp");

    ASSERT_TRUE(gui_.click_text("Clear"));
    draw(panel_video_draw);
    EXPECT_STREQ(m_->settings.shader_path, "");
}

/* ---- Audio ---- */

TEST_F(Page, AudioRowsAndLocalization)
{
    // The game description takes these arrays as plain pointers, so they are static and outlive
    // every init() that uses them.
    static const char* const kDevices[3] = {"Speakers", "", "Headphones"};
    static const char* const kLanguages[2] = {"English", "Deutsch"};
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    init(info);
    std::string t = draw(panel_audio_draw);
    EXPECT_TRUE(in_order(t, {"Sample rate", "Volume", "High-quality SPU"}));
    EXPECT_FALSE(has(t, "Output device"));
    EXPECT_FALSE(has(t, "LOCALIZATION"));
    EXPECT_FALSE(has(t, "MSU-1"));

    info.audio_devices = kDevices;
    info.audio_device_count = 3;
    info.languages = kLanguages;
    info.language_count = 2;
    init(info);
    // A stored device missing from the current list must still be shown by name, so that an
    // unplugged device is not silently replaced by the default.
    std::snprintf(m_->settings.audio_device, sizeof m_->settings.audio_device, "%s", "Gone Card");
    t = draw(panel_audio_draw);
    EXPECT_TRUE(in_order(t, {"Sample rate", "Volume", "Output device", "Gone Card", "High-quality SPU",
                             "Language", "English"}));
    EXPECT_TRUE(drawn("LOCALIZATION"));
    // The open list: the default, then the named devices only.
    ASSERT_TRUE(gui_.click_text("Gone Card"));
    draw(panel_audio_draw);
    EXPECT_GT(y_of("Speakers"), y_of("(system default)"));
    EXPECT_GT(y_of("Headphones"), y_of("Speakers"));
    ASSERT_TRUE(gui_.click_text("Headphones"));
    draw(panel_audio_draw);
    EXPECT_STREQ(m_->settings.audio_device, "Headphones");

    // The caption "English" means index 0 is current. With two languages, one click moves on to
    // index 1.
    ASSERT_TRUE(gui_.click_text("English"));
    draw(panel_audio_draw);
    EXPECT_EQ(m_->settings.language_index, 1);

    init(kvlaunch::console_info("NINTENDO ENTERTAINMENT SYSTEM"));
    t = draw(panel_audio_draw);
    EXPECT_FALSE(has(t, "Sample rate"));
    EXPECT_TRUE(has(t, "Volume"));
}

TEST_F(Page, VolumeStepsThroughTheModel)
{
    init(kvlaunch::psx_info());
    // Starting at the upper limit tests the clamp first: "+" must leave 100. The following "-"
    // takes one step of 5, giving 95 in the model and "95%" on the page.
    m_->settings.volume = 100;
    draw(panel_audio_draw);
    ASSERT_TRUE(gui_.click_text("+"));
    std::string t = draw(panel_audio_draw);
    EXPECT_EQ(m_->settings.volume, 100);
    ASSERT_TRUE(gui_.click_text("-"));
    t = draw(panel_audio_draw);
    EXPECT_EQ(m_->settings.volume, 95);
    EXPECT_TRUE(has(t, "95%"));
}

/* ---- System ---- */

int32_t refuse_named_bad(const char* path, DudedoLauncherCBiosVerify* out)
{
    // Clearing the whole result leaves ok at 0, so the refusing branch only has to add its
    // message.
    std::memset(out, 0, sizeof *out);
    // Both branches return 1; the verdict is carried by out->ok alone. The search covers the whole
    // path, so a folder with "bad" in its name would be refused as well. A null path counts as
    // accepted.
    if (path && std::strstr(path, "bad")) {
        std::snprintf(out->message, sizeof out->message, "%s", "Not a PlayStation BIOS.");
        return 1;
    }
    out->ok = 1;
    return 1;
}

int32_t s_pgo_calls;
// It does no work and reports 1. What the page tests need is a non-null callback, because the
// optimisation row is offered only with one.
int32_t fake_pgo(const char*, char*, size_t, char*, size_t, SetupProgressFn, void*)
{
    s_pgo_calls++;
    return 1;
}

TEST_F(Page, SystemShowsOpenBiosAndTheOptimizeStates)
{
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    info.bios_selectable = 1;
    info.setup_host = 1; // the optimisation job comes with the setup host
    info.pgo_optimize = fake_pgo;
    init(info);
    EXPECT_TRUE(avail_system(m_.get()));
    std::string t = draw(panel_system_draw);
    EXPECT_TRUE(in_order(t, {"BIOS", "OpenBIOS", "Browse", "Use OpenBIOS", "Train this PC",
                             "Optimize FMV Playback"}));
    // The button is disabled while OpenBIOS is current, and its tooltip gives the reason.
    hover("Use OpenBIOS");
    t = draw(panel_system_draw);
    EXPECT_TRUE(drawn("OpenBIOS is already selected."));

    // No disc: disabled, with its reason.
    hover("Optimize FMV Playback");
    // The mouse is not moved again before the click below, so each draw in between shows this
    // row's tooltip for the state just set.
    t = draw(panel_system_draw);
    EXPECT_TRUE(drawn("Select a disc image first."));
    // A disc whose serial is not known yet.
    m_->rom_set = 1;
    std::snprintf(m_->rom_path, sizeof m_->rom_path, "%s", "/discs/game.cue");
    std::snprintf(m_->disc_check.serial, sizeof m_->disc_check.serial, "%s", "--");
    t = draw(panel_system_draw);
    EXPECT_TRUE(drawn("Select a disc image first."));
    // Only the unknown serial holds it back, not a serial not read yet.
    m_->disc_check.serial[0] = '\0';
    t = draw(panel_system_draw);
    EXPECT_TRUE(drawn("Instrument"));
    // The job is marked busy together with a readable serial, so the running job is the only
    // reason left for the row to be disabled.
    m_->job_busy = 1;
    std::snprintf(m_->disc_check.serial, sizeof m_->disc_check.serial, "%s", "SCUS-94900");
    t = draw(panel_system_draw);
    EXPECT_TRUE(drawn("A build job is already running."));
    m_->job_busy = 0;
    t = draw(panel_system_draw);
    EXPECT_TRUE(drawn("Instrument"));
    // The click asks for confirmation first, so pgo_confirm_open is what changes here.
    ASSERT_TRUE(gui_.click_text("Optimize FMV Playback"));
    draw(panel_system_draw);
    EXPECT_TRUE(m_->pgo_confirm_open) << "the request reached the model";

    // Without the optimisation action only the BIOS rows remain.
    info.pgo_optimize = nullptr;
    init(info);
    t = draw(panel_system_draw);
    EXPECT_TRUE(has(t, "Use OpenBIOS"));
    EXPECT_FALSE(has(t, "Optimize FMV Playback"));
    EXPECT_FALSE(avail_system(nullptr));
}

TEST_F(Page, SystemOnGbaAsksForTheRetailBios)
{
    DudedoLauncherCGameInfo info = kvlaunch::console_info("GAME BOY ADVANCE");
    info.bios_selectable = 1;
    init(info);
    std::string t = draw(panel_system_draw);
    EXPECT_TRUE(in_order(t, {"BIOS", "Retail GBA BIOS required", "Browse"}));
    EXPECT_FALSE(has(t, "Use OpenBIOS"));
    EXPECT_FALSE(has(t, "Clear"));
    std::snprintf(m_->settings.bios_path, sizeof m_->settings.bios_path, "%s", "/bios/gba_bios.bin");
    t = draw(panel_system_draw);
    EXPECT_TRUE(in_order(t, {"/bios/gba_bios.bin", "Browse", "Clear"}));
    // The button clears the path, and its tooltip must warn that this console has no bundled BIOS
    // to fall back on.
    hover("Clear");
    t = draw(panel_system_draw);
    EXPECT_TRUE(drawn("A retail GBA BIOS is required"));
}

TEST_F(Page, SystemBrowseStoresOnlyAcceptedBiosAndTellsCaseApart)
{
    kvlaunch::WorkFolders work;
    // All three files get the same 16 bytes, so only their names can tell them apart, both for the
    // check and for the stored choice.
    const std::string lower = work.cwd().path("scph1001.bin"), upper = work.cwd().path("SCPH1001.BIN"),
                      bad = work.cwd().path("bad.bin");
    for (const std::string& f : {lower, upper, bad})
        kvlaunch::write_bytes(f, std::vector<uint8_t>(16, 1));
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    info.bios_selectable = 1;
    info.bios_verify = refuse_named_bad;
    init(info);
    // An earlier choice has to exist, or a refused file could not be seen to leave it in place.
    launcher_model_set_bios_path(m_.get(), lower.c_str());
    kvlaunch::TempDir tools("sys_dialog");
    // The dialog gives one prepared answer per run, in this order: the refused file, the accepted
    // one, then a cancel. The clicks on "Browse" below must keep to that sequence.
    kvtest::FakeDialog zenity(tools.dir(), "zenity", {bad, upper, "CANCEL"});

    // A BIOS the check refuses leaves the choice as it was.
    draw(panel_system_draw);
    ASSERT_TRUE(gui_.click_text("Browse"));
    draw(panel_system_draw);
    // One draw after the click is enough, so the dialog has finished and its answer has been
    // handled by the time draw() returns.
    EXPECT_EQ(zenity.runs(), 1);
    EXPECT_STREQ(m_->settings.bios_path, lower.c_str());
    EXPECT_STREQ(m_->bios_message, "Not a PlayStation BIOS.");

    // A name differing only in letter case is another file on Linux.
    ASSERT_TRUE(gui_.click_text("Browse"));
    draw(panel_system_draw);
    EXPECT_STREQ(m_->settings.bios_path, upper.c_str());

    // Cancelled: nothing changes.
    ASSERT_TRUE(gui_.click_text("Browse"));
    draw(panel_system_draw);
    // The third run shows that the dialog did open and was cancelled, and not that the click was
    // missed.
    EXPECT_EQ(zenity.runs(), 3);
    EXPECT_STREQ(m_->settings.bios_path, upper.c_str());

    // Back to the bundled BIOS.
    ASSERT_TRUE(gui_.click_text("Use OpenBIOS"));
    draw(panel_system_draw);
    EXPECT_STREQ(m_->settings.bios_path, "");
}

/* ---- Input ---- */

TEST_F(Page, InputPageOnlyForMorePlayersAndAnalogOnlyWhenPadsMayBeAnalog)
{
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    init(info);
    EXPECT_FALSE(avail_input(m_.get())) << "two players: no input page";
    info.max_players = 4;
    init(info);
    ASSERT_TRUE(avail_input(m_.get()));
    std::string t = draw(panel_input_draw);
    EXPECT_TRUE(in_order(t, {"Multitap", "Multitap analog (hack)"}));
    const int32_t before = launcher_model_multitap_enabled(m_.get());
    ASSERT_TRUE(gui_.click_text("Multitap"));
    draw(panel_input_draw);
    EXPECT_NE(launcher_model_multitap_enabled(m_.get()), before);

    // With the pad mode fixed and not selectable, the analog row goes while plain "Multitap"
    // stays. The search for lower-case "analog" matches any part of that row's caption.
    info.pad_modes_selectable = 0;
    info.default_pad_mode = 2;
    init(info);
    t = draw(panel_input_draw);
    EXPECT_TRUE(has(t, "Multitap"));
    EXPECT_FALSE(has(t, "analog"));
}

/* ---- Hotkeys ---- */

TEST_F(Page, HotkeysListTheProfilesSetAndTheSolarKeys)
{
    init(kvlaunch::psx_info());
    // A name of its own gives the first hotkey a caption that can be clicked; the unnamed ones
    // share "(unbound)".
    std::snprintf(m_->hotkey_names[0], sizeof m_->hotkey_names[0], "%s", "F11");
    std::string t = draw(panel_hotkeys_draw);
    EXPECT_TRUE(in_order(t, {"Fullscreen", "F11", "Fast-forward", "(unbound)", "Volume up", "Volume down",
                             "FPS readout", "Rewind", "Save states menu"}));
    for (const char* absent : {"Reset", "Pause", "Window bigger", "Toggle renderer", "Solar"})
        EXPECT_FALSE(has(t, absent)) << absent;
    // The mask has one bit for each listed action, so 7 matches the seven rows above and rules out
    // an extra one that the text checks would miss.
    EXPECT_EQ(__builtin_popcount(launcher_hotkey_mask(m_.get())), 7);

    ASSERT_TRUE(gui_.click_text("F11"));
    t = draw(panel_hotkeys_draw);
    EXPECT_TRUE(m_->hotkey_capture);
    EXPECT_EQ(m_->hotkey_index, 0);
    EXPECT_TRUE(has(t, "[ press... ]"));

    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    info.solar_offered = 1;
    init(info);
    t = draw(panel_hotkeys_draw);
    EXPECT_TRUE(in_order(t, {"Solar level up", "Solar level down", "Resume live solar", "Rewind"}));
    // The three solar actions join the seven others, which makes 10.
    EXPECT_EQ(__builtin_popcount(launcher_hotkey_mask(m_.get())), 10);
}

// A key name holding '#' shows whole on its button, and the button still
// answers, on the hotkeys page and in the assist page's shortcut table.
TEST_F(Page, KeyNamesWithAHashShowWholeOnTheirButtons)
{
    // Dear ImGui stops drawing a label at its first "##". A button built as the name plus "##id"
    // would turn "Keypad #" into "Keypad ###id" and draw only "Keypad ", losing the key's own
    // hash.
    init(kvlaunch::psx_info());
    std::snprintf(m_->hotkey_names[0], sizeof m_->hotkey_names[0], "%s", "Keypad #");
    draw(panel_hotkeys_draw);
    ASSERT_TRUE(drawn("Keypad #"));
    ASSERT_TRUE(gui_.click_text("Keypad #"));
    draw(panel_hotkeys_draw);
    EXPECT_TRUE(m_->hotkey_capture);
    EXPECT_EQ(m_->hotkey_index, 0);
    // The click above left a hotkey capture running; it is ended so that the second half starts
    // with none pending.
    launcher_model_cancel_hk_capture(m_.get());

    m_->settings.shortcut_key[1] = 204; // SDL's "Keypad #"
    m_->view = 5;
    // The shell's window stays behind the test's own: that one is kept
    // to its smallest size in the corner.
    const auto assist = [&] { draw_ui(m_.get(), &th_, 1100); };
    three_frames(assist, 1, 1);
    ASSERT_TRUE(drawn("Keypad #"));
    ASSERT_TRUE(gui_.click_text("Keypad #"));
    three_frames(assist, 1, 1);
    // The capture must be for a shortcut and for a key, not for a pad; the target is the index
    // into shortcut_key set above.
    EXPECT_TRUE(m_->capture_active && m_->shortcut_capture && !m_->capture_is_pad);
    EXPECT_EQ(m_->capture_target, 1);
}

TEST_F(Page, HotkeyColumnsFollowTheWidth)
{
    init(kvlaunch::psx_info());
    // The window and the page's child each pad by 8 on both sides.
    struct Case {
        // Each column needs 280: 560 is the first width with two and 840 the first with three. At
        // 1100 there would be room for 3.9, but the count stops at 3.
        float avail;
        int columns;
    } cases[] = {{559, 1}, {560, 2}, {839, 2}, {840, 3}, {1100, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.avail);
            const auto f = [&] { panel_hotkeys_draw(m_.get(), &th_); };
        // The added 32 is the padding, 8 on both sides of two nested windows, so a window of 592
        // leaves the page exactly 560.
        gui_.frame(f, c.avail + 32, 900);
        gui_.frame(f, c.avail + 32, 900);
        float y0, y1, y2, x;
        ASSERT_TRUE(gui_.find_text("Fullscreen", &x, &y0));
        ASSERT_TRUE(gui_.find_text("Fast-forward", &x, &y1));
        ASSERT_TRUE(gui_.find_text("Volume up", &x, &y2));
        // The list fills row by row, so captions on one row share the same y. With two columns
        // only "Fast-forward" matches "Fullscreen", giving 1 + 1 + 0 = 2. The x values are not
        // used.
        const int on_first_row = 1 + (y1 == y0) + (y2 == y0);
        EXPECT_EQ(on_first_row, c.columns);
    }
}

/* ---- Pad-code labels ---- */

struct LabelCase {
    // Codes from 1 up are single buttons, numbered one above their index. From 100 they are axes,
    // two codes each: 111 is 100 + 2 * 5 + 1, axis 5 in the plus direction. From 1000 the rest is
    // a bit mask of buttons held together.
    int32_t code;
    const char* label;
};

// GoogleTest finds this overload through the argument's namespace and uses it to print a failing
// case by its fields, not as raw bytes.
void PrintTo(const LabelCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class PadLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(PadLabel, ReadsAsThePlatformNamesIt)
{
    char buf[48];
    // The buffer starts without a terminator or any usable text, so a label that was never written
    // cannot pass by chance.
    std::memset(buf, 'x', sizeof buf);
    settings_pad_label(GetParam().code, buf, sizeof buf);
    EXPECT_STREQ(buf, GetParam().label);
}

// Zero, negative codes and an empty mask (1000) are unbound. Codes past the known names get the
// plain "button" or "axis". For 1005 the mask is 5, bits 0 and 2, hence "a + x"; bit 9 and code 10
// are the same button, "l1".
INSTANTIATE_TEST_SUITE_P(
    Codes, PadLabel,
    ::testing::Values(LabelCase{0, "(unbound)"}, LabelCase{-1, "(unbound)"}, LabelCase{1000, "(unbound)"},
                      LabelCase{1, "a"}, LabelCase{5, "select"}, LabelCase{8, "l3"}, LabelCase{9, "r3"},
                      LabelCase{10, "l1"}, LabelCase{11, "r1"}, LabelCase{12, "dpup"}, LabelCase{22, "button"},
                      LabelCase{26, "button"}, LabelCase{100, "leftx-"}, LabelCase{101, "leftx+"},
                      LabelCase{111, "righttrigger+"}, LabelCase{998, "axis-"}, LabelCase{1000 + 0b101, "a + x"},
                      LabelCase{1000 + (1 << 9), "l1"}, LabelCase{1000 + (1 << 4) + (1 << 6), "select + start"},
                      // Bits 0-2, 4, 10-30: cut to 47 characters.
                      LabelCase{0x7FFFFFFF, "a + b + x + select + r1 + dpup + dpdown + dplef"}), kvtest::CaseName());

TEST(PadLabelBuffer, SmallBuffersAreCutAndNullIsSafe)
{
    // Four bytes hold three characters and the terminator, so "a + x" is cut to "a +".
    char small[4];
    settings_pad_label(1000 + 0b101, small, sizeof small);
    EXPECT_STREQ(small, "a +");
    // A null buffer must be left alone even though the size given with it is not zero.
    settings_pad_label(1, nullptr, 48);
    // A negative index gets the same plain name as one past the end of the table.
    EXPECT_STREQ(settings_pad_button_label(-1), "button");
}

} // namespace
