#include "config/user_settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "captured_output.h"
#include "config/toml_access.h"
#include "config_test_support.h"
#include "platform/fs.h"
#include "reader_preload.h"
#include "test_files.h"

using namespace KestrovanV4;
namespace fs = std::filesystem;

namespace {

class UserSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = kvtest::make_temp_dir("settings"); }
    void TearDown() override { kvtest::remove_tree(dir_); }
    fs::path at(const std::string& name) const { return fs::path(dir_) / name; }
    UserSettings read(const std::string& text)
    {
        kvcfg::write_text(at("settings.toml"), text);
        return load_user_settings(at("settings.toml"));
    }
    std::string dir_;
};

// Readers this process starts from now on do what act says.
void preload_reader(kvtest::PreloadAct act)
{
    for (const std::string& e : kvtest::reader_preload_env(act)) {
        const size_t eq = e.find('=');
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
}

// And from now on they read again.
void unpreload_reader()
{
    for (const std::string& e : kvtest::reader_preload_env(kvtest::PreloadAct::ReaderExits))
        unsetenv(e.substr(0, e.find('=')).c_str());
}

// The leave to move a file aside, as a reading that found it broken gives it.
Warrant broken_file() { return *Judgment::bad("a syntax error").warrant(); }

// Every flag set, values off their defaults where the format allows.
UserSettings full_record()
{
    UserSettings s;
    s.has_renderer = true; s.renderer = 2;
    s.has_supersampling = true; s.supersampling = 3;
    s.has_window_width = true; s.window_width = 1920;
    s.has_antialiasing = true; s.antialiasing = false;
    s.has_texture_filtering = true; s.texture_filtering = 1;
    s.has_fmv_filter = true; s.fmv_filter = 2;
    s.has_geometry_correction = true; s.geometry_correction = true;
    s.has_perspective_texturing = true; s.perspective_texturing = true;
    s.has_crt_filter = true; s.crt_filter = 3;
    s.has_auto_skip_fmv = true; s.auto_skip_fmv = true;
    s.has_turbo_loads = true; s.turbo_loads = true;
    s.has_fast_boot = true; s.fast_boot = true;
    s.has_bios_hle = true; s.bios_hle = true;
    s.has_fullscreen = true; s.fullscreen = 2;
    s.has_low_latency_input = true; s.low_latency_input = false;
    s.has_vsync = true; s.vsync = -1;
    s.has_frame_interpolation = true; s.frame_interpolation = true;
    s.has_frame_interpolation_fps = true; s.frame_interpolation_fps = 120;
    s.has_skip_launcher = true; s.skip_launcher = true;
    s.has_player_name = true; s.player_name = "Ann \"Ace\" O\\Neil";
    s.has_lobby_url = true; s.lobby_url = "https://lobby.example/q?a=1";
    s.has_aspect_ratio = true; s.aspect_w = 16; s.aspect_h = 9;
    s.has_adaptive_view = true; s.adaptive_view = true;
    s.has_rewind = true; s.rewind = true;
    s.has_rewind_depth = true; s.rewind_depth = 150;
    s.has_rewind_interval = true; s.rewind_interval = 8;
    s.has_rewind_pad = true; s.rewind_pad = 1234;
    s.has_save_state_menu_pad = true; s.save_state_menu_pad = 2098151;
    s.has_volume = true; s.volume = 55;
    s.has_spu_hq = true; s.spu_hq = true;
    s.has_frequency = true; s.frequency = 48000;
    s.has_bios_path = true; s.bios_path = "/roms/bios/SCPH1001.BIN";
    s.has_disc_path = true; s.disc_path = "/games/a \"quoted\" \\ name.cue";
    s.has_disc_selected = true; s.disc_selected = 2;
    s.has_memcard_dir = true; s.memcard_dir = "/saves";
    s.has_card1 = true; s.card1 = "/saves/a.mcd";
    s.has_card2 = true; s.card2 = "/saves/b.mcd";
    s.has_enable1 = true; s.enable1 = false;
    s.has_enable2 = true; s.enable2 = true;
    for (int k = 0; k < 5; ++k) {
        s.has_player_device[k] = true;
        s.player_device[k] = k == 0 ? "keyboard" : "pad" + std::to_string(k);
        s.has_player_pad_mode[k] = true;
        s.player_pad_mode[k] = k % 2 ? PadMode::Digital : PadMode::Analog;
        s.has_player_deadzone[k] = true;
        s.player_deadzone[k] = 100u * (k + 1);
    }
    s.has_deadzone = true; s.deadzone = 4000;
    s.has_multitap = true; s.multitap = false;
    s.has_multitap_analog = true; s.multitap_analog = false;
    s.has_language = true; s.language = "de\tx";
    s.has_timing_mode = true; s.timing_mode = "easy";
    s.has_timing_extra_early = true; s.timing_extra_early = 10;
    s.has_timing_extra_late = true; s.timing_extra_late = 60;
    return s;
}

const char* const kFullText =
    "# kestrovan user settings - written by the launcher. Safe to hand-edit.\n"
    "# Overrides the bundled game.toml; the command line overrides this file.\n"
    "\n"
    "[video]\n"
    "renderer          = \"vulkan\"\n"
    "supersampling     = 3\n"
    "window_width      = 1920\n"
    "antialiasing      = false\n"
    "texture_filtering = \"bilinear\"\n"
    "fmv_filter        = \"sharp\"\n"
    "geometry_correction   = true\n"
    "perspective_texturing = true\n"
    "crt_filter        = \"trinitron\"\n"
    "auto_skip_fmv     = true\n"
    "fast_boot         = true\n"
    "bios_hle          = true\n"
    "fullscreen        = 2\n"
    "low_latency_input = false\n"
    "vsync             = \"adaptive\"\n"
    "frame_interpolation = true\n"
    "frame_interpolation_fps = 120\n"
    "aspect_ratio      = \"16:9\"\n"
    "adaptive_view     = true\n"
    "rewind            = true\n"
    "rewind_depth      = 150\n"
    "rewind_interval   = 8\n"
    "\n"
    "[audio]\n"
    "volume = 55\n"
    "frequency = 48000\n"
    "spu_hq = true\n"
    "\n"
    "[hotkeys]\n"
    "rewind_pad = 1234\n"
    "save_state_menu_pad = 2098151\n"
    "\n"
    "[launcher]\n"
    "skip_launcher = true\n"
    "\n"
    "[netplay]\n"
    "player_name = \"Ann \\\"Ace\\\" O\\\\Neil\"\n"
    "lobby_url = \"https://lobby.example/q?a=1\"\n"
    "\n"
    "[bios]\n"
    "path = \"/roms/bios/SCPH1001.BIN\"\n"
    "\n"
    "[disc]\n"
    "path = \"/games/a \\\"quoted\\\" \\\\ name.cue\"\n"
    "selected = 2\n"
    "\n"
    "[memcard]\n"
    "dir     = \"/saves\"\n"
    "card1   = \"/saves/a.mcd\"\n"
    "card2   = \"/saves/b.mcd\"\n"
    "enable1 = false\n"
    "enable2 = true\n"
    "\n"
    "[controller]\n"
    "p1_device = \"keyboard\"\n"
    "p1_mode   = \"analog\"\n"
    "p1_deadzone = 100\n"
    "p2_device = \"pad1\"\n"
    "p2_mode   = \"digital\"\n"
    "p2_deadzone = 200\n"
    "p3_device = \"pad2\"\n"
    "p3_mode   = \"analog\"\n"
    "p3_deadzone = 300\n"
    "p4_device = \"pad3\"\n"
    "p4_mode   = \"digital\"\n"
    "p4_deadzone = 400\n"
    "p5_device = \"pad4\"\n"
    "p5_mode   = \"analog\"\n"
    "p5_deadzone = 500\n"
    "multitap  = false\n"
    "multitap_analog = false\n"
    "deadzone  = 100\n"
    "\n"
    "[localization]\n"
    "language = \"de\\tx\"\n"
    "\n"
    "[quillory_timing]\n"
    "mode = \"easy\"\n"
    "extra_early = 10\n"
    "extra_late = 60\n";

TEST_F(UserSettingsTest, WriterLayout)
{
    EXPECT_EQ(user_settings_text(full_record()), kFullText);
    UserSettings only_turbo;
    only_turbo.has_turbo_loads = true;
    only_turbo.turbo_loads = true;
    EXPECT_EQ(user_settings_text(only_turbo),
              "# kestrovan user settings - written by the launcher. Safe to hand-edit.\n"
              "# Overrides the bundled game.toml; the command line overrides this file.\n\n[video]\n\n[audio]\n");
}

TEST_F(UserSettingsTest, SavedFileReadsBackAsWritten)
{
    ASSERT_TRUE(save_user_settings(at("sub/dir/settings.toml"), full_record()));
    EXPECT_EQ(kvtest::read_file(at("sub/dir/settings.toml").string()), kFullText);
    EXPECT_EQ(kvtest::list_dir(at("sub/dir").string()), std::vector<std::string>{"settings.toml"});
    const UserSettings back = load_user_settings(at("sub/dir/settings.toml"));
    EXPECT_FALSE(back.parse_error);
    EXPECT_EQ(back.player_name, "Ann \"Ace\" O\\Neil");
    EXPECT_EQ(back.disc_path, fs::path("/games/a \"quoted\" \\ name.cue"));
    EXPECT_EQ(back.language, "de\tx");
    EXPECT_FALSE(back.has_turbo_loads);  // the stale key is dropped on save
    EXPECT_EQ(back.deadzone, 100u);      // written as player 1's value
    EXPECT_EQ(user_settings_text(back), kFullText);
}

TEST_F(UserSettingsTest, MissingBrokenAndUnreadableFiles)
{
    UserSettings s = load_user_settings(at("none.toml"));
    EXPECT_FALSE(s.parse_error);
    EXPECT_FALSE(s.read_error);
    EXPECT_FALSE(load_user_settings("").parse_error);

    s = read("[audio]\nvolume = 5\n[video\nrenderer = \"vulkan\"\n");
    EXPECT_TRUE(s.parse_error);
    EXPECT_FALSE(s.read_error);
    EXPECT_FALSE(s.has_volume);  // keys before the error are not applied either

    // A healthy name that cannot be read is not a syntax error.
    fs::create_directories(at("dir.toml"));
    s = load_user_settings(at("dir.toml"));
    EXPECT_FALSE(s.parse_error);
    EXPECT_TRUE(s.read_error);
}

// What a reading of the file gives to judge it by, for each way it can be
// met: only bytes that are no settings document are bad, and only a bad
// reading gives the warrant to move the file aside. A file that could not
// be read, or a reader that could not read it (ended by the machine, killed,
// stalled past its time), is not judged, for that cause, and is never
// taken for a syntax error.
struct ReadingCase {
    const char* name;
    // The file's bytes; null: a folder stands at its name, "loop": a loop of
    // links, "nowhere": a link to a drive that is not mounted.
    const char* text;
    std::optional<kvtest::PreloadAct> reader;
    Judgment::Answer answer;
    const char* why; // part of the judgment's reason
    uint32_t cpu_ms = 0; // a shorter processor time for the reading, or 0
};

void PrintTo(const ReadingCase& c, std::ostream* os) { *os << c.name; }

class SettingsReading : public UserSettingsTest, public ::testing::WithParamInterface<ReadingCase> {
protected:
    void TearDown() override
    {
        unpreload_reader();
        toml_access::limit_reader_for_tests(0, 0);
        toml_access::limit_reader_clock_for_tests(0);
        UserSettingsTest::TearDown();
    }
};

TEST_P(SettingsReading, IsJudgedByWhatTheFileItselfDid)
{
    const ReadingCase& c = GetParam();
    const bool loop = c.text && std::string(c.text) == "loop";
    const bool nowhere = c.text && std::string(c.text) == "nowhere";
    if (loop)
        fs::create_symlink("settings.toml", at("settings.toml"));
    else if (nowhere)
        fs::create_symlink("/media/not-mounted/settings.toml", at("settings.toml"));
    else if (c.text)
        kvcfg::write_text(at("settings.toml"), c.text);
    else
        fs::create_directories(at("settings.toml"));
    if (c.cpu_ms)
        toml_access::limit_reader_for_tests(c.cpu_ms, 0);
    if (c.reader) {
        preload_reader(*c.reader);
        // A stalled reader is given up on soon.
        if (*c.reader == kvtest::PreloadAct::ReaderStalls)
            toml_access::limit_reader_clock_for_tests(300);
    }
    const UserSettings s = load_user_settings(at("settings.toml"));
    const Judgment judged = user_settings_judgment(s);
    EXPECT_EQ(judged.answer(), c.answer) << judged.why();
    EXPECT_EQ(judged.warrant().has_value(), c.answer == Judgment::Answer::Bad);
    EXPECT_NE(judged.why().find(c.why), std::string::npos) << judged.why();
    EXPECT_EQ(s.parse_error, c.answer == Judgment::Answer::Bad);
    EXPECT_EQ(s.read_error, c.answer == Judgment::Answer::CouldNotJudge);
    if (c.answer != Judgment::Answer::Bad) {
        EXPECT_EQ(judged.why().find("syntax"), std::string::npos) << judged.why();
    }
    if (c.answer == Judgment::Answer::Sound) {
        EXPECT_EQ(s.volume, 7);
    } else {
        EXPECT_FALSE(s.has_volume);
    }
    // Nor does a save write over what was not read whole.
    if (c.answer != Judgment::Answer::Sound) {
        std::string why;
        EXPECT_FALSE(save_user_settings(at("settings.toml"), full_record(), &why));
        EXPECT_FALSE(why.empty());
        if (loop)
            EXPECT_EQ(fs::read_symlink(at("settings.toml")), "settings.toml");
        else if (nowhere)
            EXPECT_EQ(fs::read_symlink(at("settings.toml")), "/media/not-mounted/settings.toml");
        else if (c.text)
            EXPECT_EQ(kvtest::read_file(at("settings.toml").string()), c.text);
        else
            EXPECT_TRUE(fs::is_directory(at("settings.toml")));
    }
}

// A save checks that its text reads back before it replaces anything: a
// reader that cannot run leaves the text unchecked, so nothing is written,
// and no value is dropped as if it were the one in the way.
TEST_F(UserSettingsTest, ATextThatCouldNotBeCheckedIsNotWritten)
{
    preload_reader(kvtest::PreloadAct::ReaderKilled);
    std::string why;
    const bool saved = save_user_settings(at("settings.toml"), full_record(), &why);
    unpreload_reader();
    EXPECT_FALSE(saved);
    EXPECT_EQ(why, "the new text could not be checked (the TOML reader was ended from outside (signal 9)), so the "
                   "file there is left as it is");
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("settings.toml"))));
}

constexpr char kWhole[] = "[audio]\nvolume = 7\n";
// Valid settings that cost the library seconds: it copies a long first
// header of an array of tables once for every table added to it.
const std::string kDear = std::string(kWhole) + "[[extra" + std::string(120000, ' ') + "]]\n" +
                          [] {
                              std::string t;
                              for (int i = 0; i < 10000; i++)
                                  t += "[[extra]]\n";
                              return t;
                          }();

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsReading,
    ::testing::Values(
        ReadingCase{"whole", kWhole, std::nullopt, Judgment::Answer::Sound, ""},
        ReadingCase{"syntax_error", "[audio]\nvolume = 7\n[video\n", std::nullopt, Judgment::Answer::Bad,
                    "settings.toml"},
        ReadingCase{"not_utf8", "[audio]\nvolume = 7\n# \xff\n", std::nullopt, Judgment::Answer::Bad, "not UTF-8"},
        ReadingCase{"folder_at_its_name", nullptr, std::nullopt, Judgment::Answer::CouldNotJudge,
                    "not a regular file"},
        ReadingCase{"loop_of_links", "loop", std::nullopt, Judgment::Answer::CouldNotJudge,
                    "Too many levels of symbolic links"},
        ReadingCase{"link_to_a_drive_not_mounted", "nowhere", std::nullopt, Judgment::Answer::CouldNotJudge,
                    "it is a link to /media/not-mounted/settings.toml, whose folder is not there"},
        ReadingCase{"reader_ends_without_a_reply", kWhole, kvtest::PreloadAct::ReaderExits,
                    Judgment::Answer::CouldNotJudge, "the TOML reader"},
        ReadingCase{"reader_killed", kWhole, kvtest::PreloadAct::ReaderKilled, Judgment::Answer::CouldNotJudge,
                    "the TOML reader was ended from outside (signal 9)"},
        ReadingCase{"reader_stalls", kWhole, kvtest::PreloadAct::ReaderStalls, Judgment::Answer::CouldNotJudge,
                    "the TOML reader did not finish within"},
        // What a reading costs is the machine's and the tools' (a slow
        // build, valgrind) as much as the document's: past its time the
        // file is refused for this run, kept as it is, in its own words.
        ReadingCase{"reading_past_its_time", kDear.c_str(), std::nullopt, Judgment::Answer::CouldNotJudge,
                    "the TOML reader took longer than 0.02 s of processor time", 20},
        // A crash the library meets on the file's own bytes is the file's.
        ReadingCase{"library_crashes_on_its_bytes", "a = []\na.b = 1\n", std::nullopt, Judgment::Answer::Bad,
                    "the TOML reader crashed (signal 11)"}),
    [](const ::testing::TestParamInfo<ReadingCase>& i) { return std::string(i.param.name); });

TEST_F(UserSettingsTest, TolerantReader)
{
    struct Case {
        const char* toml;
        std::function<void(const UserSettings&)> check;
    } cases[] = {
        {"[video]\nrenderer = \"Vulkan\"\nsupersampling = 2\n",
         [](const UserSettings& s) { EXPECT_FALSE(s.has_renderer); EXPECT_EQ(s.supersampling, 2); }},
        {"[video]\nrenderer = 2\nwindow_width = 4096\n",
         [](const UserSettings& s) { EXPECT_FALSE(s.has_renderer); EXPECT_FALSE(s.has_window_width); }},
        {"[video]\nfullscreen = true\n", [](const UserSettings& s) { EXPECT_TRUE(s.has_fullscreen); EXPECT_EQ(s.fullscreen, 1); }},
        {"[video]\nfullscreen = 7\n", [](const UserSettings& s) { EXPECT_TRUE(s.has_fullscreen); EXPECT_EQ(s.fullscreen, 0); }},
        {"[video]\nfullscreen = \"2\"\n", [](const UserSettings& s) { EXPECT_FALSE(s.has_fullscreen); }},
        {"[video]\nframe_interpolation_fps = 60\n", [](const UserSettings& s) { EXPECT_FALSE(s.has_frame_interpolation_fps); }},
        {"[video]\nframe_interpolation_fps = 120\n", [](const UserSettings& s) { EXPECT_EQ(s.frame_interpolation_fps, 120); }},
        {"[video]\nvsync = \"off\"\naspect_ratio = \"5:4\"\n",
         [](const UserSettings& s) { EXPECT_EQ(s.vsync, 0); EXPECT_FALSE(s.has_aspect_ratio); }},
        {"[video]\naspect_ratio = \"21:9\"\n", [](const UserSettings& s) { EXPECT_EQ(s.aspect_w, 21); EXPECT_EQ(s.aspect_h, 9); }},
        {"[disc]\nselected = 0\n", [](const UserSettings& s) { EXPECT_TRUE(s.has_disc_selected); EXPECT_EQ(s.disc_selected, 1); }},
        {"[disc]\nselected = -3\npath = \"\"\n",
         [](const UserSettings& s) { EXPECT_EQ(s.disc_selected, 1); EXPECT_FALSE(s.has_disc_path); }},
        {"[audio]\nvolume = -1\nfrequency = 22050\n",
         [](const UserSettings& s) { EXPECT_FALSE(s.has_volume); EXPECT_FALSE(s.has_frequency); }},
        {"[audio]\nfrequency = 4294999296\n", [](const UserSettings& s) { EXPECT_EQ(s.frequency, 32000u); }},
        {"[hotkeys]\nrewind_pad = 2098152\nsave_state_menu_pad = 0\n",
         [](const UserSettings& s) { EXPECT_FALSE(s.has_rewind_pad); EXPECT_TRUE(s.has_save_state_menu_pad); }},
        {"[quillory_timing]\nmode = \"EASY\"\nextra_early = 61\n",
         [](const UserSettings& s) { EXPECT_EQ(s.timing_mode, "easy"); EXPECT_FALSE(s.has_timing_extra_early); }},
        {"[quillory_timing]\nmode = \"turbo\"\n", [](const UserSettings& s) { EXPECT_FALSE(s.has_timing_mode); }},
        {"[controller]\np2_analog = false\np2_mode = \"analog\"\np3_mode = \"hybrid\"\np4_mode = \"weird\"\np5_analog = false\n",
         [](const UserSettings& s) {
             EXPECT_EQ(s.player_pad_mode[1], PadMode::Analog);
             EXPECT_EQ(s.player_pad_mode[2], PadMode::Analog);
             EXPECT_TRUE(s.has_player_pad_mode[3]);
             EXPECT_EQ(s.player_pad_mode[3], PadMode::Analog);
             EXPECT_EQ(s.player_pad_mode[4], PadMode::Digital);
             EXPECT_FALSE(s.has_player_pad_mode[0]);
         }},
        {"[controller]\ndeadzone = 1000\np2_deadzone = 500\np1_device = \"\"\n",
         [](const UserSettings& s) {
             for (int k = 0; k < 5; ++k) {
                 EXPECT_TRUE(s.has_player_deadzone[k]);
                 EXPECT_EQ(s.player_deadzone[k], k == 1 ? 500u : 1000u);
             }
             EXPECT_FALSE(s.has_player_device[0]);
         }},
        {"video = 5\n[audio]\nvolume = 9\n",
         [](const UserSettings& s) { EXPECT_FALSE(s.parse_error); EXPECT_EQ(s.volume, 9); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml);
        const UserSettings s = read(c.toml);
        EXPECT_FALSE(s.parse_error);
        c.check(s);
    }
}

TEST_F(UserSettingsTest, RewindValuesSnapToTheNearestStep)
{
    struct Case {
        int in;
        int depth;
        int interval;
    } cases[] = {{75, 50, 15}, {76, 100, 15}, {500, 200, 15}, {6, 50, 4}, {10, 50, 8},
                 {14, 50, 15}, {0, 50, 1},    {-5, 50, 1},    {2, 50, 1}};
    for (const Case& c : cases) {
        const UserSettings s = read("[video]\nrewind_depth = " + std::to_string(c.in) +
                                    "\nrewind_interval = " + std::to_string(c.in) + "\n");
        EXPECT_EQ(s.rewind_depth, c.depth) << c.in;
        EXPECT_EQ(s.rewind_interval, c.interval) << c.in;
    }
}

TEST_F(UserSettingsTest, DeadzoneLineCarriesPlayerOnesValue)
{
    const UserSettings s = read("[controller]\ndeadzone = 1000\np2_deadzone = 500\n");
    const std::string text = user_settings_text(s);
    EXPECT_NE(text.find("p1_deadzone = 1000\np2_deadzone = 500\np3_deadzone = 1000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("deadzone  = 1000\n"), std::string::npos) << text;
}

TEST_F(UserSettingsTest, BrokenFileIsMovedAsideInOneStep)
{
    kvcfg::write_text(at("settings.toml"), "[video\n");
    kvcfg::write_text(at("settings.toml.bad"), "older broken copy");
    fs::path bad;
    ASSERT_TRUE(settings_move_aside(at("settings.toml"), broken_file(), &bad));
    EXPECT_EQ(bad, at("settings.toml.bad"));
    EXPECT_FALSE(fs::exists(at("settings.toml")));
    EXPECT_EQ(kvtest::read_file(bad.string()), "[video\n");
    // With the broken copy safe, a fresh file may be written.
    EXPECT_TRUE(save_user_settings(at("settings.toml"), UserSettings{}));
}

// A linked settings file is the player's set-up: its target is what is
// broken and moved aside, and the link stays for the fresh file.
TEST_F(UserSettingsTest, BrokenLinkedFileHasItsTargetMovedAside)
{
    fs::create_directories(at("real"));
    kvcfg::write_text(at("real/mine.toml"), "[video\n");
    fs::create_symlink("real/mine.toml", at("settings.toml"));
    fs::path bad;
    ASSERT_TRUE(settings_move_aside(at("settings.toml"), broken_file(), &bad));
    EXPECT_EQ(bad, fs::canonical(at("real")) / "mine.toml.bad");
    EXPECT_EQ(kvtest::read_file(bad.string()), "[video\n");
    EXPECT_TRUE(fs::is_symlink(at("settings.toml")));
    EXPECT_EQ(fs::read_symlink(at("settings.toml")), "real/mine.toml");
    EXPECT_FALSE(fs::exists(at("settings.toml.bad")));
    EXPECT_TRUE(save_user_settings(at("settings.toml"), UserSettings{}));
    EXPECT_TRUE(fs::is_symlink(at("settings.toml")));
    EXPECT_TRUE(fs::is_regular_file(at("real/mine.toml")));
}

// Only a file is moved aside: a link to a FIFO (as it would be to a
// device) or a folder at the name is left where it is, never renamed.
TEST_F(UserSettingsTest, NothingButAFileIsMovedAside)
{
    ASSERT_EQ(mkfifo(at("pipe").c_str(), 0600), 0);
    fs::create_symlink(at("pipe"), at("settings.toml"));
    EXPECT_FALSE(settings_move_aside(at("settings.toml"), broken_file(), nullptr));
    EXPECT_EQ(fs::symlink_status(at("pipe")).type(), fs::file_type::fifo);
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("pipe.bad"))));
    EXPECT_TRUE(fs::is_symlink(at("settings.toml")));
    fs::remove(at("settings.toml"));
    fs::create_directories(at("settings.toml"));
    EXPECT_FALSE(settings_move_aside(at("settings.toml"), broken_file(), nullptr));
    EXPECT_TRUE(fs::is_directory(at("settings.toml")));
    EXPECT_FALSE(fs::exists(at("settings.toml.bad")));
}

TEST_F(UserSettingsTest, NeverSavesOverAFileThatWasNotRecovered)
{
    kvcfg::write_text(at("settings.toml"), "[video\nrenderer = \"vulkan\"\n");
    // The .bad name is taken by a folder with content, so the move fails...
    kvcfg::write_text(at("settings.toml.bad/keep"), "x");
    EXPECT_FALSE(settings_move_aside(at("settings.toml"), broken_file(), nullptr));
    // ...and the next save must leave the broken file alone.
    EXPECT_FALSE(save_user_settings(at("settings.toml"), full_record()));
    EXPECT_EQ(kvtest::read_file(at("settings.toml").string()), "[video\nrenderer = \"vulkan\"\n");
    // Nor is an unreadable settings path replaced.
    fs::create_directories(at("unreadable.toml"));
    EXPECT_FALSE(save_user_settings(at("unreadable.toml"), full_record()));
    EXPECT_TRUE(fs::is_directory(at("unreadable.toml")));
}

// Linux file names may hold any byte but NUL and "/": every kind of name must
// survive a save and a load, or the file would stop being readable.
TEST_F(UserSettingsTest, EveryKindOfPathNameReadsBack)
{
    struct Case {
        const char* kind;
        std::string name;
    } cases[] = {
        {"plain", "/roms/Vale's Cairn (Disc 1).cue"},
        {"quote", "/roms/a \"b\".bin"},
        {"backslash", "/roms/a\\b\\\\c.bin"},
        {"control", std::string("/roms/tab\there\nline\rcr\x01\x1F\x7F.bin")},
        {"utf8", "/roms/caf\xC3\xA9/\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88.bin"},
        {"latin1", "/roms/caf\xE9/bios.bin"},
        {"stray", std::string("/r/\x80\xFF\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80 x\"\\\n.bin")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        UserSettings s;
        s.has_bios_path = true;
        s.bios_path = c.name;
        s.has_disc_path = true;
        s.disc_path = c.name + ".cue";
        s.has_memcard_dir = true;
        s.memcard_dir = c.name + "/cards";
        s.has_card1 = s.has_card2 = true;
        s.card1 = c.name + "1";
        s.card2 = c.name + "2";
        kvtest::CapturedStderr captured_err;
        ASSERT_TRUE(save_user_settings(at("settings.toml"), s));
        EXPECT_EQ(captured_err.text(), "");
        const UserSettings back = load_user_settings(at("settings.toml"));
        ASSERT_FALSE(back.parse_error) << back.parse_message;
        EXPECT_EQ(back.bios_path.native(), s.bios_path.native());
        EXPECT_EQ(back.disc_path.native(), s.disc_path.native());
        EXPECT_EQ(back.memcard_dir.native(), s.memcard_dir.native());
        EXPECT_EQ(back.card1.native(), s.card1.native());
        EXPECT_EQ(back.card2.native(), s.card2.native());
        // The next save writes the same text: nothing drifts.
        EXPECT_EQ(user_settings_text(back), user_settings_text(s));
    }
}

TEST_F(UserSettingsTest, PathBytesAreTakenOnlyAsBytes)
{
    struct Case {
        const char* toml;
        bool taken;
        const char* path;
    } cases[] = {
        {"[bios]\npath = [47, 120, 233]\n", true, "/x\xE9"},
        {"[bios]\npath = []\n", false, ""},
        {"[bios]\npath = [47, 0, 65]\n", false, ""},
        {"[bios]\npath = [47, 256]\n", false, ""},
        {"[bios]\npath = [47, \"a\"]\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml);
        const UserSettings s = read(c.toml);
        EXPECT_FALSE(s.parse_error);
        EXPECT_EQ(s.has_bios_path, c.taken);
        if (c.taken) {
            EXPECT_EQ(s.bios_path.native(), c.path);
        }
    }
}

TEST_F(UserSettingsTest, TextThatIsNotUtf8IsLeftOutWithOneLine)
{
    UserSettings s;
    s.has_player_name = true;
    s.player_name = "Ren\xE9";
    s.has_language = true;
    s.language = "fr";
    kvtest::CapturedStderr captured_err;
    ASSERT_TRUE(save_user_settings(at("settings.toml"), s));
    EXPECT_EQ(captured_err.text(),
              "kestrovan: settings.toml: [netplay] player_name is not UTF-8 text and was not saved\n");
    const UserSettings back = load_user_settings(at("settings.toml"));
    EXPECT_FALSE(back.parse_error);
    EXPECT_FALSE(back.has_player_name);
    EXPECT_EQ(back.language, "fr");
}

// A name that is not UTF-8 is written as its bytes. Every path field at the
// longest path the system opens, in such a name, must save and read back,
// or each save of that run would be refused and every choice lost.
TEST_F(UserSettingsTest, LongestPathsThatAreNotUtf8ReadBack)
{
    UserSettings s = full_record();
    fs::path* const paths[] = {&s.bios_path, &s.disc_path, &s.memcard_dir, &s.card1, &s.card2};
    for (size_t i = 0; i < 5; i++) {
        std::string name = "/" + std::to_string(i) + "/caf\xE9";
        while (name.size() < PLATFORM_PATH_BYTES - 1)
            name += char(0x80 + name.size() % 0x7F);
        *paths[i] = name;
    }
    kvtest::CapturedStderr captured_err;
    std::string why;
    ASSERT_TRUE(save_user_settings(at("settings.toml"), s, &why)) << why;
    EXPECT_EQ(captured_err.text(), "");
    const UserSettings back = load_user_settings(at("settings.toml"));
    ASSERT_FALSE(back.parse_error) << back.parse_message;
    const fs::path* const read[] = {&back.bios_path, &back.disc_path, &back.memcard_dir, &back.card1, &back.card2};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(read[i]->native().size(), PLATFORM_PATH_BYTES - 1);
        EXPECT_EQ(read[i]->native(), paths[i]->native()) << i;
    }
    EXPECT_EQ(user_settings_text(back), user_settings_text(s));
    // A short name keeps its one line.
    UserSettings small;
    small.has_bios_path = true;
    small.bios_path = "/x\xE9";
    EXPECT_NE(user_settings_text(small).find("path = [47, 120, 233]  # the name's bytes: it is not UTF-8 text\n"),
              std::string::npos);
}

// A value whose text the reader would refuse is the only one left out: the
// file keeps every other choice of the save (here a long BIOS path that fits
// by itself, but not with as long a card path), and the caller hears which
// value was lost and why (on standard error when it asks nothing).
TEST_F(UserSettingsTest, AValueThatWouldNotReadBackIsLeftOutAlone)
{
    UserSettings s = full_record();
    s.bios_path = "/" + std::string(150000, 'b');
    s.card2 = "/" + std::string(150000, 'c');
    std::string why;
    EXPECT_FALSE(save_user_settings(at("settings.toml"), s, &why));
    EXPECT_EQ(why, "[memcard] card2 was not saved: larger than 262144 bytes, too large for a settings file; every "
                   "other setting was saved");
    const UserSettings back = load_user_settings(at("settings.toml"));
    ASSERT_FALSE(back.parse_error || back.read_error) << back.parse_message;
    UserSettings expected = s;
    expected.has_card2 = false;
    EXPECT_EQ(user_settings_text(back), user_settings_text(expected));

    kvtest::CapturedStderr captured_err;
    EXPECT_FALSE(save_user_settings(at("settings.toml"), s));
    EXPECT_EQ(captured_err.text(), "kestrovan: settings.toml: " + why + "\n");
}

} // namespace
