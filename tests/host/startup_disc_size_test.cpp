// Start-up with a disc far larger than any CD (a 64 GiB sparse file) named
// on any road refuses it by its size with the reason and reads none of it;
// a disc of ordinary size is read whole only when a selected mod pins it by
// its fingerprint; and a disc whose root directory claims most of it is not
// read for that directory. Each run is a child with a time bound, so a
// start-up that reads the 64 GiB whole fails its row instead of holding
// the suite for minutes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "disc_builder.h"
#include "startup_fixture.h"
#include "test_files.h"

namespace {

using kvstart::Folder;
using kvstart::run_main;

constexpr uint64_t kHuge = 64ull << 30;

// A package whose target names the disc by fingerprint (or names none).
void install_mod(const Folder& f, const char* disc_sha256)
{
    std::filesystem::create_directories(f.path("mods/packages/p/1.0.0"));
    std::string manifest = "format_version = 5\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n"
                           "[[target]]\ngame_id = \"*\"\n";
    if (disc_sha256)
        manifest += "disc_sha256 = \"" + std::string(disc_sha256) + "\"\n";
    manifest += "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n";
    kvtest::write_text(f.path("mods/packages/p/1.0.0/manifest.toml"), manifest);
}

void remember_disc(const Folder& f, const std::string& disc)
{
    kvtest::write_text(f.path("settings.toml"), "[disc]\npath = \"" + disc + "\"\n");
}

const std::string kPin(64, 'd');

struct Road {
    const char* name;
    // Lays out the folder and returns the arguments after argv0.
    std::vector<std::string> (*make)(const Folder& f);
    int status;
    const char* stderr_regex;
};

const char* const kTooLarge = " is 64\\.0 GiB, larger than any CD image \\(the limit is 2 GiB\\)";

const Road kRoads[] = {
    {"disc on the command line",
     [](const Folder& f) {
         kvtest::write_sparse_disc(f.path("big.bin"), kHuge);
         return std::vector<std::string>{"--headless", "--bios", f.retail_bios(), "--disc", f.path("big.bin")};
     },
     0, "Disc Image Not Found: The disc image .*/big\\.bin"},
    {"cue sheet on the command line naming a huge track",
     [](const Folder& f) {
         kvtest::write_sparse_disc(f.path("track.bin"), kHuge);
         kvtest::write_text(f.path("big.cue"),
                            "FILE \"track.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
         return std::vector<std::string>{"--headless", "--bios", f.retail_bios(), "--disc", f.path("big.cue")};
     },
     0, "Disc Image Not Found: The disc image .*/track\\.bin"},
    {"disc remembered in settings",
     [](const Folder& f) {
         kvtest::write_sparse_disc(f.path("big.bin"), kHuge);
         remember_disc(f, f.path("big.bin"));
         return std::vector<std::string>{"--headless", "--bios", f.retail_bios()};
     },
     0, "Disc Image Not Found: The disc image .*/big\\.bin"},
    {"disc remembered in settings with a mod that does not pin it",
     [](const Folder& f) {
         kvtest::write_sparse_disc(f.path("big.bin"), kHuge);
         remember_disc(f, f.path("big.bin"));
         install_mod(f, nullptr);
         return std::vector<std::string>{"--headless", "--bios", f.retail_bios()};
     },
     0, "Disc Image Not Found: The disc image .*/big\\.bin"},
    {"disc remembered in settings with a mod that pins it",
     [](const Folder& f) {
         kvtest::write_sparse_disc(f.path("big.bin"), kHuge);
         remember_disc(f, f.path("big.bin"));
         install_mod(f, kPin.c_str());
         return std::vector<std::string>{"--headless", "--bios", f.retail_bios()};
     },
     // Refused before the mods are judged, which then find no disc to match.
     1, "Disc Image Not Found: The disc image .*/big\\.bin"},
};

TEST(StartupDiscSize, ADiscTooLargeForACdIsRefusedOnEveryRoadWithoutReadingIt)
{
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        EXPECT_EXIT(
            {
                alarm(60); // a whole read of 64 GiB takes minutes
                Folder f("disc_size");
                fake_backend_install();
                const std::vector<std::string> args = road.make(f);
                const uint64_t before = kvtest::bytes_read_by_process();
                const int rc = run_main(f.exe(), args);
                const uint64_t read = kvtest::bytes_read_by_process() - before;
                std::exit(rc == road.status && read < (256ull << 20) ? 3 : 4);
            },
            testing::ExitedWithCode(3), std::string(road.stderr_regex) + kTooLarge);
    }
}

// The disc comes from settings.toml, as after PLAY: only a selected mod
// that pins the disc makes start-up read it whole for its fingerprint.
TEST(StartupDiscSize, TheDiscIsReadWholeOnlyForAModThatPinsIt)
{
    constexpr uint64_t kDisc = 400ull << 20;
    struct Row {
        const char* name;
        const char* pin;  // null: a mod that names no disc; "": no mod
        int status;
        bool whole;
    };
    const Row rows[] = {
        {"no mod", "", 0, false},
        {"a mod that does not pin the disc", nullptr, 0, false},
        {"a mod that pins another disc", kPin.c_str(), 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(
            {
                alarm(60);
                Folder f("disc_pin");
                fake_backend_install();
                kvtest::write_sparse_disc(f.path("game.bin"), kDisc);
                remember_disc(f, f.path("game.bin"));
                if (!row.pin || row.pin[0])
                    install_mod(f, row.pin);
                const uint64_t before = kvtest::bytes_read_by_process();
                const int rc = run_main(f.exe(), {"--headless", "--bios", f.retail_bios()});
                const uint64_t read = kvtest::bytes_read_by_process() - before;
                std::fprintf(stderr, "read %llu bytes\n", (unsigned long long)read);
                std::exit(rc == row.status && (read >= kDisc) == row.whole ? 3 : 4);
            },
            testing::ExitedWithCode(3), "");
    }
}

// The game's executable is looked up on the disc when it is not beside the
// game: a root directory that claims 1.73 GB of a 1.9 GB image (a hole, so
// it costs no disk) is refused with the reason, not read.
TEST(StartupDiscSize, ARootDirectoryClaimingMostOfTheDiscIsRefusedUnread)
{
    EXPECT_EXIT(
        {
            alarm(60);
            Folder f("disc_root");
            fake_backend_install();
            kvtest::write_text(f.path("game.toml"), kvstart::kGameToml);
            const std::string disc = f.path("root.iso");
            kvtest::write_bytes(disc, kvtest::user_data_image_with_pvd(32, "ROOT", 18, 1730000000u));
            if (truncate(disc.c_str(), (off_t)927000 * 2048) != 0)
                std::exit(5);
            const uint64_t before = kvtest::bytes_read_by_process();
            const int rc = run_main(f.exe(), {"--headless", "--bios", f.retail_bios(), "--disc", disc});
            const uint64_t read = kvtest::bytes_read_by_process() - before;
            std::fprintf(stderr, "read %llu bytes\n", (unsigned long long)read);
            std::exit(rc == 0 && read < (64ull << 20) ? 3 : 4);
        },
        testing::ExitedWithCode(3),
        "kestrovan: disc image .*/root\\.iso: the directory at sector 18 claims 1730000000 bytes, more than a CD "
        "directory holds \\(the limit is 1 MiB\\)\n");
}

} // namespace
