// Start-up with a mods folder beside the executable whose selection cannot
// be committed for the chosen disc: the run ends before boot, saying why in
// words that fit; with nothing to commit the game boots whatever stands
// where the mods folder would be.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "captured_output.h"
#include "case_names.h"
#include "disc_builder.h"
#include "host/guest_start.h"
#include "other_user.h"
#include "startup_fixture.h"

namespace {

using kvstart::contains;
using kvstart::Folder;
using kvstart::run_main;

TEST(StartupMods, AnUncommittableSelectionEndsTheRunWithStatusOne)
{
    Folder f("boot_mods");
    fake_backend_install();
    const std::string disc = f.path("game.bin");
    kvtest::write_bytes(disc, kvtest::raw_pattern_image(64));
    std::filesystem::create_directories(f.path("mods/packages/p/1.0.0"));
    kvtest::write_text(f.path("mods/packages/p/1.0.0/manifest.toml"),
                       "format_version = 5\nid = \"p\"\nversion = \"1.0.0\"\nname = \"Other disc\"\n"
                       "[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"" +
                           std::string(64, 'd') + "\"\n[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n");

    kvtest::CapturedStderr captured_err;
    const int rc = run_main(f.exe(), {"--headless", "--bios", f.retail_bios(), "--disc", disc});
    const std::string err = captured_err.text();
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(contains(err, "kestrovan: cannot launch with selected mods: package does not target this game/image: p\n"))
        << err;
}

// Without the launcher: a stray file named "mods" or a program folder its
// user may not write keeps no game without mods from booting, nor do saved
// choices there, which a start that changes none does not write again.
struct HeadlessModsCase {
    const char* name;
    const char* mods_file; // written as "mods" beside the program (a file), or null
    const char* state;     // mods/state.toml, or null
    bool other_user;       // run by a user who may not write the program's folder
    const char* line;      // null: the game boots; else the start of the line on standard error
};

void PrintTo(const HeadlessModsCase& c, std::ostream* os) { *os << c.name; }

int g_boots = 0;
void note_boot(CPUState*) { g_boots++; }

class HeadlessMods : public ::testing::TestWithParam<HeadlessModsCase> {};

TEST_P(HeadlessMods, BootsOrSaysWhyInWordsThatFit)
{
    const HeadlessModsCase& c = GetParam();
    Folder f("headless_mods");
    fake_backend_install();
    guest_start_set_enter_hook(note_boot);
    const std::string disc = f.path("game.bin");
    kvtest::write_bytes(disc, kvtest::raw_pattern_image(64));
    const std::string bios = f.retail_bios();
    if (c.mods_file)
        kvtest::write_text(f.path("mods"), c.mods_file);
    if (c.state) {
        kvtest::make_dirs(f.path("mods"));
        kvtest::write_text(f.path("mods/state.toml"), c.state);
    }
    const std::string out_path = kvtest::make_temp_dir("headless_out") + "/out.txt";
    const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out_fd, 0);
    // The status, and a second digit for a boot.
    const auto run = [&] {
        g_boots = 0;
        const int rc = run_main(f.exe(), {"--headless", "--bios", bios, "--disc", disc});
        return rc * 10 + g_boots;
    };
    int result = -1;
    if (c.other_user) {
        const kvtest::ReadOnlyTree read_only(f.dir());
        result = kvtest::run_unprivileged(out_fd, run);
    } else {
        result = kvtest::run_in_child(out_fd, run);
    }
    close(out_fd);
    const std::string out = kvtest::read_file(out_path);
    EXPECT_EQ(out.find("selected mods"), std::string::npos) << out;
    if (!c.line) {
        EXPECT_EQ(result, 1) << "status 0 and one boot\n" << out;
        EXPECT_EQ(out.find("kestrovan: cannot launch"), std::string::npos) << out;
    } else {
        EXPECT_EQ(result, 10) << "status 1 and no boot\n" << out;
        EXPECT_TRUE(contains(out, c.line)) << out;
    }
    if (c.state)
        EXPECT_EQ(kvtest::read_file(f.path("mods/state.toml")), c.state);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HeadlessMods,
    ::testing::Values(HeadlessModsCase{"a stray file named mods", "not a folder\n", nullptr, false, nullptr},
                      HeadlessModsCase{"a folder its user may not write", nullptr, nullptr, true, nullptr},
                      // No choice changed at this start: nothing is
                      // written, so nothing needs the folder.
                      HeadlessModsCase{"choices kept in a folder its user may not write", nullptr,
                                       "format_version = 2\n\n[[package]]\nid = \"p\"\n", true, nullptr}),
    kvtest::CaseName());

// A package folder that is no folder (a file, a link to a folder that is
// gone, a link loop) with choices saved for its package: the run names it
// and why, the game boots without it, and state.toml keeps the switch and
// the value chosen for it.
struct OddPackageCase {
    const char* name;
    kvstart::OddPackage odd;
    const char* why; // after "<the folder>: "
};

void PrintTo(const OddPackageCase& c, std::ostream* os) { *os << c.name; }

class HeadlessOddPackage : public ::testing::TestWithParam<OddPackageCase> {};

TEST_P(HeadlessOddPackage, IsNamedAndItsChoicesKept)
{
    const OddPackageCase& c = GetParam();
    Folder f("headless_odd");
    fake_backend_install();
    guest_start_set_enter_hook(note_boot);
    const std::string disc = f.path("game.bin");
    kvtest::write_bytes(disc, kvtest::raw_pattern_image(64));
    const std::string bios = f.retail_bios();
    kvstart::place_odd_package(f.path("mods"), c.odd);
    const std::string out_path = kvtest::make_temp_dir("headless_out") + "/out.txt";
    const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out_fd, 0);
    const int result = kvtest::run_in_child(out_fd, [&] {
        g_boots = 0;
        const int rc = run_main(f.exe(), {"--headless", "--bios", bios, "--disc", disc});
        return rc * 10 + g_boots;
    });
    close(out_fd);
    const std::string out = kvtest::read_file(out_path);
    EXPECT_EQ(result, 1) << "status 0 and one boot\n" << out;
    EXPECT_TRUE(contains(out, "kestrovan: mod package p is not loaded: " + f.path("mods/packages/p") + ": " + c.why +
                                  "\n"))
        << out;
    EXPECT_EQ(kvtest::read_file(f.path("mods/state.toml")), kvstart::kOddPackageState);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HeadlessOddPackage,
    ::testing::Values(OddPackageCase{"a file", kvstart::OddPackage::File, "not a folder"},
                      OddPackageCase{"a link to a folder that is gone", kvstart::OddPackage::GoneTarget,
                                     "a link to gone, which is not there"},
                      OddPackageCase{"a link loop", kvstart::OddPackage::Loop,
                                     "a link that cannot be followed: Too many levels of symbolic links"}),
    kvtest::CaseName());

} // namespace
