/*
 * Checks how a disc image is chosen, checked and remembered before launch. A command-line path is
 * tried alone; otherwise resolve_disc_for_runtime goes from the held path to the one in disc.cfg
 * and then to a prompt, and an unreadable image is reported on standard error. The fixture
 * supplies a good image, one without a volume descriptor and a cue sheet whose track file is
 * absent. The headless flag, the per-disc tables, the picker name and the module path are globals,
 * so SetUp and TearDown must put them into a known state around each test.
 */
#include "disc/disc_select.h"

#include <cstring>
#include <filesystem>

#include "captured_output.h"
#include "config/game_config.h"
#include "disc/runtime_paths_cfg.h"
#include "disc_fixture.h"
#include "fake_dialog.h"
#include "host/runtime_paths.h"
#include "platform/message_box.h"

using namespace KestrovanV4;
using kvtest::Bytes;
namespace fs = std::filesystem;

namespace {

// A 2048-byte-sector image with a volume descriptor and text in sector 20.
Bytes cooked(const std::string& text)
{
    Bytes img = kvtest::user_data_image_with_pvd(24, "GAME");
    // Sector 20 starts at byte 40960, which leaves four sectors, 8192 bytes, for the text; the
    // copy itself checks no bound.
    std::memcpy(img.data() + 20 * 2048, text.data(), text.size());
    return img;
}

class DiscSelectTest : public DiscTest {
protected:
    void SetUp() override
    {
        DiscTest::SetUp();
        // current_path() reports a folder with its symbolic links resolved. Without the same step
        // here, the absolute paths expected in LaunchFormOfAPath could name the same file and
        // still compare unequal.
        dir_ = fs::canonical(dir_).string();
        kvtest::make_dirs(at("bin"));
        // No such executable is created; only its folder matters, as the place where a relative
        // held path is looked up.
        runtime_paths_set_module_path_for_tests(at("bin/kestrovan").c_str());
        // Headless makes a prompt print its text and give up instead of opening a dialog. The
        // picker test turns this off again.
        g_headless = 1;
        // disc_tables_fill writes these tables, and a lookup behaves differently once they hold
        // serials, so entries from an earlier test must not remain.
        g_disc_serials.clear();
        g_disc_netplay_fps.clear();
        // The checks read SLUS_123.45 in this boot line as the serial SLUS-12345.
        kvtest::write_bytes(at("Game.iso"), cooked("BOOT = cdrom:\\SLUS_123.45;1"));
        kvtest::write_bytes(at("NoPvd.iso"), Bytes(24 * 2048));
        kvtest::write_text(at("Broken.cue"), "FILE \"Gone.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    }
    void TearDown() override
    {
        // Restored here and not at the end of the tests, because TearDown also runs after a failed
        // ASSERT.
        g_headless = 0;
        set_picker_game_name("Kestrovan");
        runtime_paths_set_module_path_for_tests(nullptr);
        DiscTest::TearDown();
    }
    // Runs f with standard error captured and returns what it printed.
    template <typename F>
    std::string err_of(F f)
    {
        // Capturing lasts as long as this object, so f has to run, and the text has to be read,
        // before it goes out of scope. Results of f itself come back through the variables its
        // lambda captures.
        kvtest::CapturedStderr captured_err;
        f();
        return captured_err.text();
    }
};

TEST_F(DiscSelectTest, LaunchFormOfAPath)
{
    kvtest::make_dirs(at("a"));
    kvtest::write_text(at("a/One.cue"), "");
    kvtest::write_text(at("a/One.bin"), "");
    kvtest::write_text(at("a/Two.CUE"), "");
    kvtest::write_text(at("a/Two.BIN"), "");
    kvtest::write_text(at("a/Three.cue"), "");
    // The current folder belongs to the whole process; it is changed so that the relative inputs
    // have a known base, and put back after the loop.
    const fs::path old = fs::current_path();
    fs::current_path(at("a"));
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        // A cue sheet keeps its name even with a same-stem track file beside it.
        {"One.cue", at("a/One.cue")},   {"Two.CUE", at("a/Two.CUE")}, {"Three.cue", at("a/Three.cue")},
        {"One.bin", at("a/One.bin")},   {"x/Four.iso", at("a/x/Four.iso")},
    };
    // x/Four.iso and its folder do not exist, so the absolute form is built from the path alone,
    // without needing the file.
    for (const Case& c : cases)
        EXPECT_EQ(normalize_disc_path_for_launch(c.in), fs::path(c.out)) << c.in;
    fs::current_path(old);
}

TEST_F(DiscSelectTest, PerDiscTablesFromTheGameDescription)
{
    // While no serials are listed, the caller's default is the answer.
    EXPECT_EQ(expected_serial_for_disc(at("any.bin"), "SLUS-00000"), "SLUS-00000");
    GameConfig cfg;
    // Discs are matched by file stem, ignoring case, folder and extension: /elsewhere/DISC1.bin
    // finds cd/Disc1.cue. The lists below pair with this one by position, and the fourth serial
    // has no disc to belong to.
    cfg.discs = {"cd/Disc1.cue", "cd/disc2.bin", "other/disc3.bin"};
    cfg.disc_serials = {"SLUS-00001", "", "SLUS-00003", "SLUS-00004"};
    cfg.required_disc_fps = {"", "fp2"};
    cfg.required_disc_fp = "game-wide";
    cfg.require_cue = true;
    cfg.required_tracks = 3;
    disc_tables_fill(cfg);
    EXPECT_EQ(expected_serial_for_disc("/elsewhere/DISC1.bin", "dflt"), "SLUS-00001");
    // Once the game lists serials the default no longer applies: an empty entry, or a stem that is
    // not listed, means that no serial is expected.
    EXPECT_EQ(expected_serial_for_disc("/x/disc2.cue", "dflt"), "");
    EXPECT_EQ(expected_serial_for_disc("/x/Disc3.CHD", "dflt"), "SLUS-00003");
    EXPECT_EQ(expected_serial_for_disc("/x/unlisted.bin", "dflt"), "");
    EXPECT_EQ(netplay_expect_for_disc("/x/DISC2.bin").required_disc_fp, "fp2");
    const NetplayDiscExpect one = netplay_expect_for_disc("/x/disc1.bin");
    // Entry 0 of required_disc_fps is empty, so disc 1 falls back to the game-wide value, while
    // disc 2 above has its own.
    EXPECT_EQ(one.required_disc_fp, "game-wide");
    EXPECT_TRUE(one.require_cue);
    EXPECT_EQ(one.required_tracks, 3);
}

TEST_F(DiscSelectTest, ChecksAndTheirWarnings)
{
    // A wrong serial or a missing volume descriptor only warns and the disc still launches; an
    // image that cannot be opened does not. An empty game_id skips the serial comparison, and the
    // id is shown in upper case, slus-99999 as SLUS-99999.
    struct Case {
        const char* name;
        const char* game_id;
        bool launchable;
        const char* title;  // null: nothing printed
        const char* text;   // start of the warning text
    } cases[] = {
        {"Game.iso", "SLUS-12345", true, nullptr, nullptr},
        {"Game.iso", "", true, nullptr, nullptr},
        {"Game.iso", "slus-99999", true, "Disc Image Warning",
         "The disc is SLUS-12345, another game's disc: this game expects SLUS-99999.\n\nThis may be the wrong "
         "game or a corrupt image. The runtime will try to run it anyway.\n"},
        {"NoPvd.iso", "", true, "Disc Image Warning", nullptr},
        {"Broken.cue", "", false, "Disc Image Not Found", nullptr},
        {"Missing.iso", "", false, "Disc Image Not Found", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.game_id);
        bool ok = false;
        const std::string err = err_of([&] { ok = validate_disc_for_launch(at(c.name), c.game_id); });
        EXPECT_EQ(ok, c.launchable);
        if (!c.title) {
            EXPECT_EQ(err, "");
            continue;
        }
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(err.rfind(std::string(c.title) + ": ", 0), 0u) << err;
        if (c.text) {
            EXPECT_EQ(err, std::string(c.title) + ": " + c.text);
        }
        if (!c.launchable) {
            EXPECT_NE(err.find("\n\nSelected path:\n" + at(c.name) + "\n"), std::string::npos) << err;
        }
    }
    // The fields are separate: a serial mismatch leaves the image readable and its header
    // recognised.
    const DiscImageCheck v = validate_disc_image(at("Game.iso"), "SLUS-99999");
    EXPECT_TRUE(v.readable);
    EXPECT_TRUE(v.iso9660_header);
    EXPECT_FALSE(v.serial_ok);
}

TEST_F(DiscSelectTest, CommandLineDiscIsTheOnlySourceTried)
{
    kvtest::write_bytes(at("Cd.bin"), cooked(""));
    kvtest::write_text(at("Cd.cue"), "FILE \"Cd.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n");
    // Both the held path and disc.cfg name a good image, so an empty result for Broken.cue shows
    // that neither was used as a fallback.
    write_cached_path(nullptr, "disc.cfg", at("Game.iso"));
    fs::path got;
    std::string err = err_of([&] { got = resolve_disc_for_runtime(at("Game.iso"), at("Cd.cue").c_str(), "", nullptr); });
    EXPECT_EQ(got, fs::path(at("Cd.cue")));
    EXPECT_EQ(err, "");
    err = err_of([&] { got = resolve_disc_for_runtime(at("Game.iso"), at("Broken.cue").c_str(), "", nullptr); });
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(err.rfind("Disc Image Not Found: ", 0), 0u) << err;
    EXPECT_EQ(err.find("cannot prompt"), std::string::npos);
}

TEST_F(DiscSelectTest, HeldPathThenRememberedDiscThenPrompt)
{
    kvtest::write_bytes(at("bin/Beside.iso"), cooked(""));
    fs::path got;
    // A relative held path is looked up beside the executable.
    std::string err = err_of([&] { got = resolve_disc_for_runtime("Beside.iso", nullptr, "", nullptr); });
    EXPECT_EQ(got, fs::path(at("bin/Beside.iso")));
    EXPECT_EQ(err, "");
    // A held path that cannot be read is reported, then disc.cfg is used.
    write_cached_path(nullptr, "disc.cfg", at("Game.iso"));
    err = err_of([&] { got = resolve_disc_for_runtime(at("Broken.cue"), nullptr, "", nullptr); });
    EXPECT_EQ(got, fs::path(at("Game.iso")));
    EXPECT_EQ(err.rfind("Disc Image Not Found: ", 0), 0u) << err;
    // Paths that do not exist are named with the reason and passed over;
    // headless cannot prompt.
    write_cached_path(nullptr, "disc.cfg", at("Deleted.iso"));
    err = err_of([&] { got = resolve_disc_for_runtime(at("Gone.iso"), nullptr, "SLUS-12345", nullptr); });
    EXPECT_TRUE(got.empty());
    // Comparing the whole output also fixes the order: held path, disc.cfg, then the prompt. The
    // bytes \xe2\x80\x94 are a dash in UTF-8.
    EXPECT_EQ(err,
              "kestrovan: disc " + at("Gone.iso") + " refused: it does not exist\n"
              "kestrovan: disc " + at("Deleted.iso") + " refused: it does not exist\n"
              "Kestrovan \xe2\x80\x94 game disc image needed: Step 2 of 2 \xe2\x80\x94 game disc image\n\nIn the next "
              "window, select your Kestrovan (SLUS-12345) disc image ripped from your own disc.\n\nAccepted formats: "
              ".cue (preferred, with its .bin next to it), .bin, .img, .iso, .car (Steam), or .chd.\n\n(This is NOT "
              "the BIOS \xe2\x80\x94 the BIOS was already chosen.)\n"
              "kestrovan: headless \xe2\x80\x94 cannot prompt for 'Kestrovan \xe2\x80\x94 Step 2 of 2: select "
              "Kestrovan disc image (.cue / .bin / .img / .iso / .car / .chd)'.\n  Supply it on the command line:  "
              "--disc <path>   (or set it in game.toml).\n");
    set_picker_game_name("Quillory");
    // An empty held path prints no refusal of its own; disc.cfg still names the deleted image, so
    // the prompt is reached again, now with the new name.
    err = err_of([&] { got = resolve_disc_for_runtime("", nullptr, "", nullptr); });
    EXPECT_NE(err.find("select your Quillory disc image ripped"), std::string::npos) << err;
}

TEST_F(DiscSelectTest, PickedDiscIsNormalisedCheckedAndRemembered)
{
    g_headless = 0;
    kvtest::write_bytes(at("Pick.bin"), cooked(""));
    kvtest::write_text(at("Pick.cue"), "FILE \"Pick.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n");
    // The game lists serials, but not for this stem: no serial is expected.
    GameConfig cfg;
    cfg.discs = {"Other.cue"};
    cfg.disc_serials = {"SLUS-00001"};
    disc_tables_fill(cfg);
    kvtest::make_dirs(at("tools"));
    kvtest::FakeDialog tool(at("tools"), "zenity", {at("Broken.cue"), at("Pick.cue")});
    fs::path got;
    // SLUS-00001 is passed as the default, but Pick is not among the listed discs. Were it still
    // expected, Pick.bin, which carries no boot text, could draw a warning.
    const std::string err = err_of([&] { got = resolve_disc_for_runtime("", nullptr, "SLUS-00001", nullptr); });
    EXPECT_EQ(got, fs::path(at("Pick.cue")));
    EXPECT_EQ(tool.runs(), 2);
    EXPECT_NE(err.find("Disc Image Not Found: "), std::string::npos);
    EXPECT_EQ(err.find("Disc Image Warning"), std::string::npos) << err;
    EXPECT_EQ(read_cached_path(nullptr, "disc.cfg"), fs::path(at("Pick.cue")));
    const std::vector<std::string> args = tool.args(1);
    ASSERT_EQ(args.size(), 5u);
    // The patterns spell out both cases of each letter, since a file pattern may be
    // case-sensitive: [cC][uU][eE] accepts .cue and .CUE.
    EXPECT_EQ(args[3], "--file-filter=PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd) | *.[cC][uU][eE] "
                       "*.[bB][iI][nN] *.[iI][mM][gG] *.[iI][sS][oO] *.[cC][aA][rR] *.[cC][hH][dD]");
}

} // namespace
