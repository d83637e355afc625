// The disc check on real images as the first-run setup wizard shows it: a
// row of the verdict's checklist is ticked only when the disc shows it to
// be the game's, and a disc of another game is named as such, with the
// serial the game expects, on the page and once on standard error.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "captured_output.h"
#include "case_names.h"
#include "disc/disc_select.h"
#include "disc_builder.h"
#include "headless_gui.h"
#include "launcher/launcher_callbacks.h"
#include "launcher/launcher_ui.h"
#include "launcher_test_util.h"
#include "verdict_marks.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct RowsCase {
    const char* name;
    const char* boots;    // the serial the disc's SYSTEM.CNF boots, "" none, null: no image there
    const char* expected; // the game's serial
    const char* verdict;
    const char* serial;   // the Serial row's value
    const char* region;   // the Region row's value
    const char* marks;    // Serial, Region, ISO header
    const char* why;      // what the page and standard error say, null: nothing
};

void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }

class DiscVerdictRows : public ::testing::TestWithParam<RowsCase> {
protected:
    void TearDown() override
    {
        g_lnch_expected_serial.clear();
        KestrovanV4::disc_refusals_forget();
    }
    // A disc whose SYSTEM.CNF boots the serial (SLUS_123.45 form), or whose
    // file system names none.
    std::string disc(const char* boots)
    {
        const std::string path = dir_.path("Disc.bin");
        if (!boots)
            return path;
        const std::string tree = dir_.path("tree");
        kvtest::make_dirs(tree);
        const std::string s = boots;
        const std::string file = s.empty() ? "README.TXT" : s.substr(0, 4) + "_" + s.substr(5, 3) + "." + s.substr(8);
        kvtest::write_text(tree + "/SYSTEM.CNF", s.empty() ? "TCB = 4\r\n" : "BOOT = cdrom:\\" + file + ";1\r\n");
        kvtest::write_text(tree + "/" + file, "PS-X EXE");
        kvlaunch::write_bytes(path, kvtest::iso_to_mode2_form1(kvtest::build_iso(tree, "GAME DISC")));
        return path;
    }
    kvlaunch::TempDir dir_{"verdict_rows"};
};

TEST_P(DiscVerdictRows, TickOnlyWhatMatchesAndNameAnotherGamesDisc)
{
    const RowsCase& c = GetParam();
    const std::string path = disc(c.boots);
    g_lnch_expected_serial = c.expected;
    KestrovanV4::disc_refusals_forget();

    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    info.disc_verify = ae_disc_verify;
    info.setup_host = 1;
    info.setup_required = 1;
    DudedoLauncherCSettings block = kvlaunch::zero_settings();
    auto m = kvlaunch::make_model();
    kvtest::CapturedStderr captured_err;
    launcher_model_init(m.get(), &block, &info, path.c_str());
    // Chosen again, as a player browsing to the same file would.
    launcher_model_set_rom(m.get(), path.c_str());
    const std::string err = captured_err.text();

    const LauncherTheme theme = launcher_theme_for_system("psx");
    kvtest::HeadlessGui gui(1100, 900);
    gui.frame([&] { draw_setup_wizard_modal(m.get(), &theme); }, 1100, 900);
    const std::string page = gui.frame([&] { draw_setup_wizard_modal(m.get(), &theme); }, 1100, 900);
    EXPECT_NE(page.find(c.verdict), std::string::npos) << page;
    EXPECT_EQ(std::string(m->disc_check.serial), c.serial);
    EXPECT_EQ(std::string(m->disc_check.region), c.region);
    EXPECT_EQ(kvtest::verdict_marks(theme), c.marks) << page;

    const std::string line = "kestrovan: disc " + path + " refused: ";
    if (c.why) {
        EXPECT_NE(page.find(c.why), std::string::npos) << page;
        const size_t at = err.find(line);
        ASSERT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.substr(at + line.size(), std::strlen(c.why)), c.why) << err;
        EXPECT_EQ(err.rfind(line), at) << "said once: " << err;
    } else {
        EXPECT_EQ(err.find(line), std::string::npos) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Discs, DiscVerdictRows,
    ::testing::Values(
        RowsCase{"the games disc", "SLUS-12345", "SLUS-12345", "Disc verified", "SLUS-12345", "NTSC-U",
                 "tick tick tick", nullptr},
        RowsCase{"the games disc spelt as its file", "SLUS-12345", "SLUS_123.45", "Disc verified", "SLUS-12345",
                 "NTSC-U", "tick tick tick", nullptr},
        RowsCase{"no serial expected", "SLES-54321", "", "Disc verified", "SLES-54321", "PAL", "tick tick tick",
                 nullptr},
        RowsCase{"another games disc of the same region", "SLUS-12345", "SLUS-99999", "Disc verification failed",
                 "SLUS-12345", "NTSC-U", "cross tick tick",
                 "The disc is SLUS-12345, another game's disc: this game expects SLUS-99999."},
        RowsCase{"another games disc of another region", "SLES-54321", "SLUS-12345", "Disc verification failed",
                 "SLES-54321", "PAL", "cross cross tick",
                 "The disc is SLES-54321, another game's disc: this game expects SLUS-12345."},
        RowsCase{"a disc that boots no serial", "", "SLUS-12345", "Disc verification failed", "SLUS-12345",
                 "NTSC-U", "cross cross tick",
                 "The disc header is readable, but it does not contain the expected game ID SLUS-12345 in the "
                 "early disc metadata."},
        RowsCase{"no image there", nullptr, "SLUS-12345", "Disc verification failed", "SLUS-12345", "",
                 "cross cross cross", "The disc image "}),
    kvtest::CaseName());

} // namespace
