// Start-up with a mods folder beside the executable whose selection cannot
// be committed for the chosen disc: the run ends before boot.
#include <gtest/gtest.h>

#include <filesystem>

#include "disc_builder.h"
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

    testing::internal::CaptureStderr();
    const int rc = run_main(f.exe(), {"--headless", "--bios", f.retail_bios(), "--disc", disc});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(contains(err, "kestrovan: cannot launch with selected mods: package does not target this game/image: p\n"))
        << err;
}

} // namespace
