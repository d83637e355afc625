// The runtime's "Runtime settings" menu on the real host: the standard item
// set, each change applied to the window, the presenter, the audio volume,
// the controller route and the disc drive, settings.toml written after every
// applied change (and left alone when broken or unreadable), and the menu
// driven through the host frame's hotkey and loop with scripted keys.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "devices/cdrom.h"
#include "devices/sio.h"
#include "disc_builder.h"
#include "fake_dialog.h"
#include "gpu/gpu_render.h"
#include "host/host_frame.h"
#include "host/host_menus.h"
#include "host/module_settings.h"
#include "host/present_sw.h"
#include "host/runtime_main.h"
#include "host/runtime_settings_ui.h"
#include "input/pad_sample.h"
#include "input_fixture.h"
#include "overlays/host_osd.h"
#include "platform/message_box.h"
#include "platform/sdl_input.h"
#include "present_test_util.h"
#include "states/host_volume.h"
#include "states/psx_rewind.h"
#include "states/psx_savestate_menu.h"
#include "states/savestate_menu.h"
#include "test_files.h"
#include "captured_output.h"
#include "case_names.h"

namespace {

// Whether the drive's trace since it was last cleared shows an image of
// that many sectors put in.
bool drive_mounted_sectors(uint32_t sectors)
{
    const CdromTraceRecord* t = nullptr;
    // t points at the trace records and n is how many there are; the caller clears the trace
    // first, or an earlier mount of the same size would count.
    const uint64_t n = cdrom_debug_get_trace(&t);
    for (uint64_t i = 0; i < n; i++)
        if (t[i].kind == 'W' && t[i].val == sectors)
            return true;
    return false;
}

// Gives each test a real SDL window, an empty temporary folder, known settings and an empty drive.
// The fixture owns ui_; the two globals set at the end of SetUp only refer to it, and TearDown
// destroys it.
class RuntimeSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_headless = 0;
        kvh::quiet_presentation();
        kvh::sdl_start(1280, 960);
        ASSERT_EQ(ensure_sw_sdl_present(), 0);
        dir_ = kvtest::make_temp_dir("rtmenu");
        settings_ = dir_ + "/settings.toml";
        // The file does not exist yet. Several tests rely on that: if it is still absent at the
        // end, nothing was saved.
        g_runtime_settings_path = settings_;
        g_runtime_settings_unread.clear();
        host_menus_reset_for_tests();
        host_osd_init();
        psx_savestate_menu_init();
        sio_init();
        cdrom_init(nullptr);
        g_offline_pad_count = 1;
        g_controller_ports_swapped = 0;
        g_video_win_w = 1280;
        g_video_aspect_num = 4;
        g_video_aspect_den = 3;
        g_fullscreen = 0;
        g_video_aa = false;
        g_video_texfilter = 0;
        host_volume_set(50);
        const char* path = std::getenv("PATH");
        // Copied into a string because a later setenv may invalidate the pointer that getenv
        // returned.
        path_ = path ? path : "";
        const char* home = std::getenv("HOME");
        // An unset HOME is remembered apart from an empty one, so TearDown can restore either.
        had_home_ = home != nullptr;
        home_ = home ? home : "";
        ui_ = dudedo_runtime_ui_create_standard(runtime_settings_ui_standard_desc());
        ASSERT_NE(ui_, nullptr);
        // Tests reach the model in two ways: key presses go to ui_, while the get and set calls
        // take the context, so both must name the same model.
        g_runtime_settings_ui = ui_;
        g_runtime_ui_context.ui = ui_;
    }
    void TearDown() override
    {
        setenv("PATH", path_.c_str(), 1);
        if (had_home_)
            setenv("HOME", home_.c_str(), 1);
        else
            unsetenv("HOME");
        // The host menus are reset while the model still exists, then it is destroyed.
        host_menus_reset_for_tests();
        dudedo_runtime_ui_destroy(ui_);
        g_runtime_settings_path.clear();
        g_runtime_settings_unread.clear();
        // Takes the disc out before the folder that holds its image is deleted.
        cdrom_init(nullptr);
        kvh::sdl_stop();
        kvtest::remove_tree(dir_);
    }
    // Opens the menu on the section's item.
    void go(const char* section, size_t n)
    {
        dudedo_runtime_ui_open(ui_);
        for (size_t s = 0; s < ui_->section_count; s++)
            if (std::string(ui_->sections[s]) == section)
                dudedo_runtime_ui_enter_section(ui_, s);
        // A failed check returns from this helper only; the calling test goes on.
        ASSERT_TRUE(ui_->in_section) << section;
        // Counts within the section, not in the whole item list: Graphics item 1 is the texture
        // filter, which is items[3].
        ui_->item_index = n;
    }
    void press(uint32_t event) { dudedo_runtime_ui_handle_input(ui_, event, 1, 0); }
    int value(const char* key)
    {
        for (size_t i = 0; i < ui_->item_count; i++)
            if (std::string(ui_->items[i].key) == key) {
                int v = -1;
                EXPECT_EQ(runtime_ui_get_value(&g_runtime_ui_context, &ui_->items[i], &v), 1);
                return v;
            }
        ADD_FAILURE() << "no item " << key;
        return -1;
    }
    // The pointer refers into the model's own array, so it is good while ui_ lives. An unknown key
    // gives null.
    const DudedoRuntimeUiItem* item(const char* key)
    {
        for (size_t i = 0; i < ui_->item_count; i++)
            if (std::string(ui_->items[i].key) == key)
                return &ui_->items[i];
        return nullptr;
    }
    std::string file() { return kvtest::read_file(settings_); }
    // Looks for the exact text, including the spaces the writer puts before the equals sign, so a
    // change of that alignment fails the tests that use it.
    bool file_has(const std::string& line) { return file().find(line) != std::string::npos; }
    bool fullscreen() { return (SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_FULLSCREEN) != 0; }
    // A disc image with a volume descriptor, count sectors long, in the
    // test's folder or the given folder.
    std::string disc(const std::string& name, uint32_t count, std::string folder = std::string())
    {
        if (folder.empty())
            folder = dir_;
        const std::string bin = folder + "/" + name + ".bin";
        // Tests give their images different sizes, 40 and 60 sectors, because the size is how
        // drive_mounted_sectors tells them apart.
        kvtest::write_bytes(bin, kvtest::iso_to_mode2_form1(kvtest::user_data_image_with_pvd(count, "DISC")));
        // The sheet names its track file without a folder, so the two files are written side by
        // side.
        kvtest::write_text(folder + "/" + name + ".cue",
                           kvtest::cue_text({{name + ".bin", "BINARY", true, {{1, "MODE2/2352", -1, -1, 0}}}}));
        return folder + "/" + name + ".cue";
    }
    std::vector<std::string> browser_rows()
    {
        std::vector<std::string> rows;
        for (size_t i = 0; i < dudedo_runtime_ui_browse_row_count(ui_); i++)
            rows.push_back(dudedo_runtime_ui_browse_row(ui_, i));
        return rows;
    }
    // Moves the browser's highlight down to the row, as the arrow keys do.
    void highlight_row(const std::string& row)
    {
        // One step for each row at most, so a missing row ends in a failure and not in an endless
        // loop.
        for (size_t i = 0; i < dudedo_runtime_ui_browse_row_count(ui_); i++) {
            if (row == dudedo_runtime_ui_browse_row(ui_, dudedo_runtime_ui_browse_highlight(ui_)))
                return;
            press(RUNTIME_UI_DOWN);
        }
        ADD_FAILURE() << "no row " << row;
    }
    DudedoRuntimeUi* ui_ = nullptr;
    std::string dir_, settings_, path_, home_;
    bool had_home_ = false;
};

} // namespace

// The order matters to the keyboard tests below: Audio is two steps down from Display, and Disc is
// reached by one step up, which wraps to the last section.
TEST_F(RuntimeSettings, NineItemsInSixSections)
{
    ASSERT_EQ(ui_->item_count, 9u);
    const std::vector<std::string> sections(ui_->sections, ui_->sections + ui_->section_count);
    EXPECT_EQ(sections, (std::vector<std::string>{"Display", "Graphics", "Audio", "System", "Input", "Disc"}));
    std::vector<std::string> keys;
    for (size_t i = 0; i < ui_->item_count; i++)
        keys.push_back(ui_->items[i].key);
    EXPECT_EQ(keys, (std::vector<std::string>{"display.fullscreen", "display.window_scale", "graphics.linear_filter",
                                              "graphics.texture_filter", "audio.volume", "system.resume",
                                              "psx.controller_route", "psx.disc_change", "psx.disc_reinsert"}));
    EXPECT_EQ(item("display.window_scale")->max, 4);
    EXPECT_EQ(item("audio.volume")->step, 5);
    EXPECT_STREQ(ui_->title, "Runtime settings");
    EXPECT_STREQ(ui_->subtitle, "Paused - live settings and session tools");
}

TEST_F(RuntimeSettings, ViewModeLabelsFollowTheOfferedModes)
{
    DudedoRuntimeUiStandardDesc d;
    std::memset(&d, 0, sizeof d);
    // This one feature bit puts the view mode item first in the model. With view_modes still 0 its
    // sole choice is Native.
    d.feature_bits = 0x4;
    DudedoRuntimeUi* native = dudedo_runtime_ui_create_standard(&d);
    ASSERT_NE(native, nullptr);
    ASSERT_EQ(native->items[0].choice_count, 1u);
    EXPECT_STREQ(native->items[0].choices[0], "Native");
    dudedo_runtime_ui_destroy(native);
    // Binary 110 offers modes 1 and 2 beside Native, which needs no bit. The fixed label names
    // mode 1, and the third choice carries the value 2.
    d.view_modes = 0x6;
    d.view_fixed_label = "Wide";
    DudedoRuntimeUi* all = dudedo_runtime_ui_create_standard(&d);
    ASSERT_EQ(all->items[0].choice_count, 3u);
    EXPECT_STREQ(all->items[0].choices[1], "Wide");
    EXPECT_STREQ(all->items[0].choices[2], "Adaptive");
    EXPECT_EQ(all->items[0].choice_values[2], 2);
    dudedo_runtime_ui_destroy(all);
    // No features means no items, and creation returns null instead of an empty model.
    d.feature_bits = 0;
    EXPECT_EQ(dudedo_runtime_ui_create_standard(&d), nullptr);
    d.feature_bits = 1ull << 40;  // outside the catalogue: nothing to build
    EXPECT_EQ(dudedo_runtime_ui_create_standard(&d), nullptr);
    EXPECT_EQ(dudedo_runtime_ui_create_standard(nullptr), nullptr);
}

TEST_F(RuntimeSettings, WindowScaleResizesTheWindowAndIsSaved)
{
    EXPECT_EQ(value("display.window_scale"), 2) << "1280 wide";
    go("Display", 1);
    press(RUNTIME_UI_RIGHT);
    EXPECT_EQ(g_video_win_w, 1920);
    // Read back from SDL, since the global alone would not show that the window was resized.
    int w = 0, h = 0;
    SDL_GetWindowSize(sdl_window, &w, &h);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1440) << "1920 x 3 / 4";
    EXPECT_STREQ(ui_->status_text, "Saved");
    EXPECT_TRUE(file_has("window_width      = 1920"));
    // A width that is not a whole step of 640 goes to the nearest scale: 2240 / 640 = 3.5 gives 4,
    // and 959 / 640 is just below 1.5 and gives 1.
    g_video_win_w = 2240;
    EXPECT_EQ(value("display.window_scale"), 4);
    g_video_win_w = 959;
    EXPECT_EQ(value("display.window_scale"), 1);
}

TEST_F(RuntimeSettings, ExclusiveIsStoredAsTwoButIsSDLsOneFullscreen)
{
    go("Display", 0);
    press(RUNTIME_UI_LEFT);  // Windowed -> Exclusive (wrap)
    EXPECT_EQ(g_fullscreen, 2);
    EXPECT_TRUE(fullscreen());
    EXPECT_TRUE(file_has("fullscreen        = 2")) << file();
    press(RUNTIME_UI_RIGHT);
    EXPECT_EQ(g_fullscreen, 0);
    EXPECT_FALSE(fullscreen());
}

TEST_F(RuntimeSettings, VolumeMovesInStepsOfFiveAndEachStepIsWritten)
{
    go("Audio", 0);
    press(RUNTIME_UI_RIGHT);
    EXPECT_EQ(host_volume_get(), 55);
    EXPECT_TRUE(file_has("volume = 55")) << file();
    press(RUNTIME_UI_LEFT);
    press(RUNTIME_UI_LEFT);
    EXPECT_EQ(host_volume_get(), 45);
    EXPECT_TRUE(file_has("volume = 45")) << file();
    // Set behind the menu's back, so the file still says 45. Were the press at the top to save,
    // the file would change to 100.
    host_volume_set(100);
    press(RUNTIME_UI_RIGHT);
    EXPECT_TRUE(file_has("volume = 45")) << "at the top nothing changes, nothing is written";
}

TEST_F(RuntimeSettings, FiltersReachThePresenterAndTheRasterizer)
{
    go("Graphics", 0);
    // Accept on a two-state item flips it; SetUp left the filter off.
    press(RUNTIME_UI_ACCEPT);
    EXPECT_TRUE(g_video_aa);
    SDL_ScaleMode mode = -1;
    ASSERT_TRUE(SDL_GetTextureScaleMode(sdl_texture, &mode));
    EXPECT_EQ(mode, SDL_SCALEMODE_LINEAR);
    EXPECT_TRUE(file_has("antialiasing      = true")) << file();
    ui_->item_index = 1;
    press(RUNTIME_UI_RIGHT);
    EXPECT_EQ(g_video_texfilter, 1);
    EXPECT_EQ(gr_texture_filter(), 1);
    EXPECT_TRUE(file_has("texture_filtering = \"bilinear\"")) << file();
}

TEST_F(RuntimeSettings, RouteChangesOnlyWhenAvailable)
{
    const DudedoRuntimeUiItem* route = item("psx.controller_route");
    // Asking for the value already in effect counts as success but does nothing; the empty message
    // shows that no toggle ran.
    EXPECT_EQ(runtime_ui_set_value(&g_runtime_ui_context, route, 0), 1);
    EXPECT_STREQ(host_osd_last_message(), "") << "the route it already has: nothing toggles";
    go("Input", 0);
    press(RUNTIME_UI_RIGHT);
    EXPECT_EQ(g_controller_ports_swapped, 1);
    EXPECT_STREQ(host_osd_last_message(), "Controller 1 moved to console port 2");

    // Three offline players: the route is unavailable, the item dim.
    remove(settings_.c_str());
    host_osd_init();
    // Clears what the first change left behind, so that a new "Saved" would be seen.
    ui_->status_frames = 0;
    g_offline_pad_count = 3;
    EXPECT_EQ(runtime_ui_is_enabled(&g_runtime_ui_context, route), 0);
    press(RUNTIME_UI_RIGHT);
    // Ports are swapped now, so 0 would be a real change; the setter refuses it too, not just the
    // key press.
    EXPECT_EQ(runtime_ui_set_value(&g_runtime_ui_context, route, 0), 0);
    EXPECT_EQ(g_controller_ports_swapped, 1);
    EXPECT_EQ(ui_->status_frames, 0);
    struct stat st;
    EXPECT_NE(stat(settings_.c_str(), &st), 0) << "nothing written";
}

TEST_F(RuntimeSettings, OutOfRangeValuesAreRefusedAndChangeNothing)
{
    EXPECT_EQ(runtime_ui_set_value(&g_runtime_ui_context, item("display.window_scale"), 5), 0);
    EXPECT_EQ(runtime_ui_set_value(&g_runtime_ui_context, item("display.fullscreen"), 3), 0);
    EXPECT_EQ(runtime_ui_set_value(&g_runtime_ui_context, item("display.fullscreen"), -1), 0);
    // A copy of a valid item with a different key, so the key alone is what the calls refuse.
    DudedoRuntimeUiItem unknown = *item("audio.volume");
    unknown.key = "audio.unknown";
    EXPECT_EQ(runtime_ui_set_value(&g_runtime_ui_context, &unknown, 1), 0);
    int v = 0;
    EXPECT_EQ(runtime_ui_get_value(&g_runtime_ui_context, &unknown, &v), 0);
    EXPECT_EQ(g_video_win_w, 1280);
    EXPECT_EQ(g_fullscreen, 0);
    struct stat st;
    EXPECT_NE(stat(settings_.c_str(), &st), 0);
}

TEST_F(RuntimeSettings, SavingKeepsTheOtherSettingsOfTheFile)
{
    // The file says 80 while the volume in effect is 50. The save writes 55, so the step starts
    // from the live value and the file's own volume is overwritten.
    kvtest::write_text(settings_, "[video]\nrenderer = \"vulkan\"\n[audio]\nvolume = 80\n");
    go("Audio", 0);
    press(RUNTIME_UI_RIGHT);
    // The padding before the equals sign was not in the text written above: the save reads the
    // file and writes it anew, carrying the renderer over.
    EXPECT_TRUE(file_has("renderer          = \"vulkan\"")) << file();
    EXPECT_TRUE(file_has("volume = 55"));
}

// label names the case in test names and failure messages, file picks how the test prepares
// settings.toml, and said is the exact message line expected.
struct BrokenFileCase {
    const char* label;
    enum { SyntaxError, FolderInItsPlace, UnreadAtStart } file;
    const char* said; // on the screen
};

void PrintTo(const BrokenFileCase& c, std::ostream* os) { *os << c.label; }

// WithParamInterface adds just the parameter. TestWithParam would bring in a second testing::Test
// base beside the fixture's.
class BrokenSettingsFile : public RuntimeSettings, public ::testing::WithParamInterface<BrokenFileCase> {};

// A file that is broken, or that cannot be read, stops the save (it was
// replaced by defaults before), and neither says "Saved". So does a whole
// file that the run could not read at its start, although it reads now:
// the values in effect stand on defaults.
TEST_P(BrokenSettingsFile, IsLeftUntouchedAndTheChangeStaysLive)
{
    const BrokenFileCase& c = GetParam();
    // The section header lacks its closing bracket, which TOML does not allow.
    std::string before = "[video\nfullscreen = 1\n";
    if (c.file == BrokenFileCase::FolderInItsPlace) {
        // A folder at the settings path cannot be read as a file. The file inside it must still be
        // there afterwards, which shows that the folder was not cleared away.
        kvtest::make_dirs(settings_);
        kvtest::write_text(settings_ + "/keep", "x");
    } else {
        if (c.file == BrokenFileCase::UnreadAtStart) {
            // Valid TOML, so the mark set below is the one thing that stops this save.
            before = "[video]\nfullscreen = 1\nrenderer = \"vulkan\"\n";
            // A non-empty text marks the start-up read as failed, and the same text reappears as
            // the reason on stderr.
            g_runtime_settings_unread = "the TOML reader took longer than 2 s";
        }
        kvtest::write_text(settings_, before);
    }
    kvtest::CapturedStderr captured_err;
    go("Audio", 0);
    press(RUNTIME_UI_RIGHT);
    const std::string err = captured_err.text();
    EXPECT_EQ(host_volume_get(), 55) << "the change is in effect";
    EXPECT_STREQ(host_osd_last_message(), c.said);
    EXPECT_EQ(ui_->status_frames, 0) << "no \"Saved\"";
    if (c.file == BrokenFileCase::FolderInItsPlace)
        EXPECT_EQ(kvtest::list_dir(settings_), (std::vector<std::string>{"keep"}));
    else
        EXPECT_EQ(file(), before);
    if (c.file == BrokenFileCase::UnreadAtStart)
        EXPECT_EQ(err, "kestrovan: settings not saved to " + settings_ +
                           ": settings.toml could not be read at start (the TOML reader took longer than 2 s), so it "
                           "is left as it is this run\n");
}

// GoogleTest accepts only letters, digits and underscores in these suffixes, hence the form of the
// labels.
INSTANTIATE_TEST_SUITE_P(
    Files, BrokenSettingsFile,
    ::testing::Values(BrokenFileCase{"syntax_error", BrokenFileCase::SyntaxError,
                                     "Settings not saved: settings.toml has a parse error"},
                      BrokenFileCase{"unreadable", BrokenFileCase::FolderInItsPlace,
                                     "Settings not saved: settings.toml could not be read"},
                      BrokenFileCase{"unread_at_start", BrokenFileCase::UnreadAtStart,
                                     "Settings not saved: settings.toml could not be read at start"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RuntimeSettings, AFileThatCannotBeWrittenIsReported)
{
    kvtest::write_text(dir_ + "/plain", "x");
    // The path leads through a plain file, so the write fails whatever rights the user has, even
    // for root.
    const std::string inside_a_file = dir_ + "/plain/settings.toml";
    g_runtime_settings_path = inside_a_file;
    go("Audio", 0);
    press(RUNTIME_UI_RIGHT);
    EXPECT_STREQ(host_osd_last_message(), "Settings changed live but could not be saved");
    EXPECT_EQ(ui_->status_frames, 0);
}

TEST_F(RuntimeSettings, DiscChangeMountsThePickedImage)
{
    const std::string first = disc("one", 40);
    ASSERT_EQ(cdrom_init(first.c_str()), 0);
    const std::string second = disc("two", 60);
    kvtest::FakeDialog tool(dir_, "zenity", {second});
    go("Disc", 0);
    cdrom_debug_clear_trace();
    press(RUNTIME_UI_ACCEPT);
    EXPECT_STREQ(host_osd_last_message(), "Disc changed: two.cue");
    EXPECT_FALSE(dudedo_runtime_ui_is_open(ui_));
    EXPECT_TRUE(drive_mounted_sectors(60)) << "the 60-sector image is mounted";
    struct stat st;
    EXPECT_NE(stat(settings_.c_str(), &st), 0) << "startup settings are unchanged";
}

// A disc whose name is long and not in ASCII: the message line keeps its
// first 63 letters whole (each three bytes here), never a part of one.
TEST_F(RuntimeSettings, DiscChangeNamesALongNameInWholeLetters)
{
    const std::string first = disc("one", 40);
    ASSERT_EQ(cdrom_init(first.c_str()), 0);
    std::string name;
    // 50 letters of three bytes are 150 bytes, which leaves the name with its ending below the
    // usual 255-byte limit for a file name.
    for (int k = 0; k < 50; k++)
        name += "\u1EC7";
    const std::string second = disc(name, 60);
    kvtest::FakeDialog tool(dir_, "zenity", {second});
    go("Disc", 0);
    press(RUNTIME_UI_ACCEPT);
    std::string shown = "Disc changed: ";
    // "Disc changed: " takes 14 of the 63 letters, so 49 of the name's 50 fit and the .cue ending
    // is lost. The line shown is 14 + 49 x 3 = 161 bytes long.
    for (int k = 0; k < 63 - 14; k++)
        shown += "\u1EC7";
    EXPECT_EQ(std::string(host_osd_last_message()), shown);
    EXPECT_TRUE(drive_mounted_sectors(60));
}

TEST_F(RuntimeSettings, DiscChangeFailuresSaySoAndCancellingSaysNothing)
{
    // A cue sheet whose track file is gone: nothing to open.
    const std::string broken = dir_ + "/broken.cue";
    kvtest::write_text(broken, kvtest::cue_text({{"gone.bin", "BINARY", true, {{1, "MODE2/2352", -1, -1, 0}}}}));
    // The answers are given in order, one per run: first a cancelled dialog, then the broken
    // sheet.
    kvtest::FakeDialog tool(dir_, "zenity", {"CANCEL", broken});
    go("Disc", 0);
    press(RUNTIME_UI_ACCEPT);
    EXPECT_STREQ(host_osd_last_message(), "");
    EXPECT_TRUE(dudedo_runtime_ui_is_open(ui_));
    press(RUNTIME_UI_ACCEPT);
    EXPECT_STREQ(host_osd_last_message(), "Disc change failed: image or cue could not be opened");
    EXPECT_TRUE(dudedo_runtime_ui_is_open(ui_));
    EXPECT_EQ(ui_->status_frames, 0);
}

// Without zenity or kdialog the menu lists the folders itself, from the
// home folder: the image chosen there is mounted as a picked one is.
TEST_F(RuntimeSettings, DiscChangeWithoutAFileDialogBrowsesInTheMenu)
{
    ASSERT_EQ(cdrom_init(disc("one", 40).c_str()), 0);
    const std::string discs = dir_ + "/Discs";
    ASSERT_EQ(mkdir(discs.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((discs + "/saves").c_str(), 0755), 0);
    disc("two", 60, discs);
    // Not an image, so the listing must leave it out; the upper-case ending below must still be
    // recognised.
    kvtest::write_text(discs + "/notes.txt", "x");
    kvtest::write_text(discs + "/Extra.CHD", "x");
    setenv("HOME", dir_.c_str(), 1);
    // The search for a dialog program finds neither zenity nor kdialog here, though one may be
    // installed.
    kvtest::FakeDialog none(dir_, "nothing", {});
    go("Disc", 0);
    press(RUNTIME_UI_ACCEPT);
    ASSERT_TRUE(dudedo_runtime_ui_browsing(ui_)) << host_osd_last_message();
    EXPECT_STREQ(dudedo_runtime_ui_browse_title(ui_), "Change PlayStation disc");
    EXPECT_EQ(dudedo_runtime_ui_browse_folder(ui_), dir_);
    EXPECT_EQ(browser_rows(), (std::vector<std::string>{"[Up] ..", "[Folder] Discs", "one.bin", "one.cue"}));
    EXPECT_EQ(ui_->status_frames, 0) << "nothing is done yet";

    highlight_row("[Folder] Discs");
    press(RUNTIME_UI_ACCEPT);
    EXPECT_EQ(dudedo_runtime_ui_browse_folder(ui_), discs);
    EXPECT_EQ(browser_rows(),
              (std::vector<std::string>{"[Up] ..", "[Folder] saves", "Extra.CHD", "two.bin", "two.cue"}));
    // Left goes up a folder and Right opens the highlighted one, like Accept.
    press(RUNTIME_UI_LEFT);
    EXPECT_EQ(dudedo_runtime_ui_browse_folder(ui_), dir_);
    EXPECT_STREQ(dudedo_runtime_ui_browse_row(ui_, dudedo_runtime_ui_browse_highlight(ui_)), "[Folder] Discs")
        << "back up, the highlight is on the folder just left";
    press(RUNTIME_UI_RIGHT);
    ASSERT_EQ(dudedo_runtime_ui_browse_folder(ui_), discs);

    highlight_row("two.cue");
    cdrom_debug_clear_trace();
    press(RUNTIME_UI_ACCEPT);
    EXPECT_STREQ(host_osd_last_message(), "Disc changed: two.cue");
    EXPECT_FALSE(dudedo_runtime_ui_browsing(ui_));
    EXPECT_FALSE(dudedo_runtime_ui_is_open(ui_));
    EXPECT_TRUE(drive_mounted_sectors(60)) << "the 60-sector image is mounted";
    EXPECT_EQ(none.runs(), 0);
}

// Back leaves the browser for the menu; a broken image chosen in it fails
// as a picked one does, with the menu still open.
TEST_F(RuntimeSettings, DiscBrowserBackAndABrokenImage)
{
    kvtest::write_text(dir_ + "/broken.cue",
                       kvtest::cue_text({{"gone.bin", "BINARY", true, {{1, "MODE2/2352", -1, -1, 0}}}}));
    setenv("HOME", dir_.c_str(), 1);
    kvtest::FakeDialog none(dir_, "nothing", {});
    go("Disc", 0);
    press(RUNTIME_UI_ACCEPT);
    ASSERT_TRUE(dudedo_runtime_ui_browsing(ui_));
    // Back closes one level, the browser, and not the menu beneath it.
    press(RUNTIME_UI_BACK);
    EXPECT_FALSE(dudedo_runtime_ui_browsing(ui_));
    EXPECT_TRUE(dudedo_runtime_ui_is_open(ui_));
    EXPECT_TRUE(ui_->in_section) << "back on the disc row";
    press(RUNTIME_UI_ACCEPT);
    highlight_row("broken.cue");
    // The browser closes on a failed mount but the menu stays, unlike a success, which closes
    // both.
    press(RUNTIME_UI_ACCEPT);
    EXPECT_STREQ(host_osd_last_message(), "Disc change failed: image or cue could not be opened");
    EXPECT_FALSE(dudedo_runtime_ui_browsing(ui_));
    EXPECT_TRUE(dudedo_runtime_ui_is_open(ui_));
    EXPECT_EQ(ui_->status_frames, 0);
}

TEST_F(RuntimeSettings, ReinsertClosesTheMenu)
{
    const DudedoRuntimeUiItem* reinsert = item("psx.disc_reinsert");
    ASSERT_EQ(cdrom_init(disc("one", 40).c_str()), 0);
    EXPECT_EQ(runtime_ui_is_enabled(&g_runtime_ui_context, reinsert), 1);
    go("Disc", 1);
    press(RUNTIME_UI_ACCEPT);
    EXPECT_STREQ(host_osd_last_message(), "Current disc reinserted");
    EXPECT_FALSE(dudedo_runtime_ui_is_open(ui_));
}

TEST_F(RuntimeSettings, ResumeClosesAndTheImageFollowsTheMenu)
{
    // The open flag and the need to present must rise and fall together, or a closed menu would
    // still ask to be drawn.
    go("System", 0);
    EXPECT_TRUE(runtime_settings_menu_open);
    EXPECT_EQ(psx_savestate_menu_needs_present(), 1);
    press(RUNTIME_UI_ACCEPT);
    EXPECT_FALSE(runtime_settings_menu_open);
    EXPECT_EQ(psx_savestate_menu_needs_present(), 0);
}

// ---- through the host frame ------------------------------------------------------------

namespace {

// Each entry is the batch of events for one pass of the menu loop, so keys that must be handled in
// separate passes go in separate entries.
std::deque<std::vector<SDL_Event>> s_script;
int s_passes = 0;

SDL_Event key(uint32_t k, int32_t sc, bool down = true)
{
    return kvi::key_event(down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP, k, sc);
}

DudedoRuntimeUi* create_menu() { return dudedo_runtime_ui_create_standard(runtime_settings_ui_standard_desc()); }
void handle(DudedoRuntimeUi* m, int32_t a, int32_t p, int32_t r) { dudedo_runtime_ui_handle_input(m, (uint32_t)a, p, r); }
// Takes the place of the real present and plays the user: the menu loop calls it, it queues the
// next batch, and the loop then finds those events in SDL's queue.
void scripted_present()
{
    s_passes++;
    // Presents made while the menu is closed must not use up the script.
    if (!runtime_settings_menu_open)
        return;
    // No keys are left to close the menu, so the loop would run for ever. Closing it here turns
    // that into a test failure.
    if (s_script.empty()) {
        ADD_FAILURE() << "menu loop outlived its script";
        runtime_settings_menu_close();
        return;
    }
    for (SDL_Event e : s_script.front())
        SDL_PushEvent(&e);
    s_script.pop_front();
}

// The real menu services, with a present that feeds the script.
const HostMenuServices k_scripted = {savestate_menu_host_pause_loop,
                                     psx_rewind_is_open,
                                     psx_rewind_toggle,
                                     psx_rewind_nav_held,
                                     create_menu,
                                     dudedo_runtime_ui_open,
                                     handle,
                                     runtime_settings_menu_close,
                                     runtime_settings_menu_sync_overlay,
                                     scripted_present};

// SDL forms the code of a key without a character from its scancode with bit 30 set: 0x3A is 58,
// the scancode below.
constexpr uint32_t kF1 = 0x4000003Au;
constexpr int32_t kScF1 = 58;

} // namespace

TEST_F(RuntimeSettings, TheHotkeyOpensTheMenuAndKeysChangeTheVolume)
{
    host_menus_reset_for_tests();  // no menu yet: the hotkey makes one
    host_menus_set_services_for_tests(&k_scripted);
    s_passes = 0;
    // Down twice to "Audio", enter, right (volume 55), back, back: closed.
    s_script = {{key(kF1, kScF1, false)},
                {key(SDLK_DOWN, SDL_SCANCODE_DOWN), key(SDLK_DOWN, SDL_SCANCODE_DOWN)},
                {key(SDLK_RETURN, SDL_SCANCODE_RETURN)},
                {key(SDLK_RIGHT, SDL_SCANCODE_RIGHT)},
                {key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE)},
                {key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE)}};
    SDL_Event open = key(kF1, kScF1);
    // Queued before the frame, so the present below finds the press and opens the menu; the
    // script's first batch then releases the key.
    SDL_PushEvent(&open);
    // One call runs the whole session: the menu loop inside it does not return until the menu
    // closes.
    sdl_vblank_present();
    // The scripted table has to be taken out again after the run, or later presents would still go
    // to the script.
    host_menus_set_services_for_tests(nullptr);
    EXPECT_EQ(host_volume_get(), 55);
    EXPECT_TRUE(file_has("volume = 55")) << file();
    EXPECT_FALSE(runtime_settings_menu_open);
    EXPECT_TRUE(s_script.empty());
    EXPECT_NE(g_savestate_input_guard_max_until, 0u) << "the guard holds the pad after the menu";
    ASSERT_NE(g_runtime_settings_ui, nullptr) << "created on first use and kept";
    EXPECT_EQ(g_runtime_ui_context.ui, g_runtime_settings_ui);
    // This model was created through the hotkey and is not ui_, so TearDown would not free it.
    dudedo_runtime_ui_destroy(g_runtime_settings_ui);
}

// The whole road by keyboard without a file dialog: F1, up to "Disc"
// (wrapping), Enter twice opens the browser in the home folder, down and
// Enter into the folder, down twice and Enter on the cue sheet.
TEST_F(RuntimeSettings, TheKeysChangeTheDiscThroughTheBrowser)
{
    ASSERT_EQ(cdrom_init(disc("one", 40).c_str()), 0);
    const std::string discs = dir_ + "/Discs";
    ASSERT_EQ(mkdir(discs.c_str(), 0755), 0);
    // With no other folder in Discs its rows are [Up], two.bin and two.cue, which is why two steps
    // down reach the sheet.
    disc("two", 60, discs);
    setenv("HOME", dir_.c_str(), 1);
    kvtest::FakeDialog none(dir_, "nothing", {});
    host_menus_reset_for_tests();
    host_menus_set_services_for_tests(&k_scripted);
    // In the home folder one step down from [Up] is the Discs folder. The two steps in the second
    // folder share a batch, as nothing between them needs a pass of its own.
    s_script = {{key(kF1, kScF1, false)},
                {key(SDLK_UP, SDL_SCANCODE_UP)},
                {key(SDLK_RETURN, SDL_SCANCODE_RETURN)},
                {key(SDLK_RETURN, SDL_SCANCODE_RETURN)},
                {key(SDLK_DOWN, SDL_SCANCODE_DOWN)},
                {key(SDLK_RETURN, SDL_SCANCODE_RETURN)},
                {key(SDLK_DOWN, SDL_SCANCODE_DOWN), key(SDLK_DOWN, SDL_SCANCODE_DOWN)},
                {key(SDLK_RETURN, SDL_SCANCODE_RETURN)}};
    SDL_Event open = key(kF1, kScF1);
    SDL_PushEvent(&open);
    // Cleared after the first disc went in, so the 60-sector mount must come from the keys.
    cdrom_debug_clear_trace();
    sdl_vblank_present();
    host_menus_set_services_for_tests(nullptr);
    EXPECT_STREQ(host_osd_last_message(), "Disc changed: two.cue");
    EXPECT_FALSE(runtime_settings_menu_open);
    EXPECT_TRUE(s_script.empty());
    EXPECT_TRUE(drive_mounted_sectors(60)) << "the 60-sector image is mounted";
    ASSERT_NE(g_runtime_settings_ui, nullptr);
    EXPECT_FALSE(dudedo_runtime_ui_browsing(g_runtime_settings_ui));
    dudedo_runtime_ui_destroy(g_runtime_settings_ui);
}

// A disc change asked for without the menu (no model to list folders in)
// still says why nothing opens.
TEST_F(RuntimeSettings, DiscChangeWithoutADialogOrAMenuSaysSo)
{
    kvtest::FakeDialog none(dir_, "nothing", {});
    // A context without a model, so there is nothing to show the browser in.
    PsxRuntimeUiContext no_menu = {nullptr};
    EXPECT_EQ(runtime_ui_change_disc(&no_menu), 0);
    EXPECT_STREQ(host_osd_last_message(), "Disc change needs zenity or kdialog");
    EXPECT_EQ(runtime_ui_change_disc(nullptr), 0);
    // The fixture's model exists, but the call does not fall back on it.
    EXPECT_FALSE(dudedo_runtime_ui_browsing(ui_));
}
