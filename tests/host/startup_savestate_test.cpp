// Start-up with a game description configures save states for its build
// and BIOS, and PSX_LOAD_SLOT stages a load for the first safe point.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "captured_output.h"
#include "disc_builder.h"
#include "startup_fixture.h"
#include "states/savestate.h"

namespace {

using kvstart::contains;
using kvstart::Folder;
using kvstart::kGameToml;
using kvstart::run_main;

TEST(StartupSaveStates, GameDescriptionConfiguresSlotsAndStagesTheStartSlot)
{
    Folder f("boot_states");
    fake_backend_install();
    kvtest::write_text(f.path("game.toml"), kGameToml);
    const std::string disc = f.path("game.bin");
    kvtest::write_bytes(disc, kvtest::raw_pattern_image(64));
    setenv("PSX_LOAD_SLOT", "2", 1);

    kvtest::CapturedStdout captured_out;
    kvtest::CapturedStderr captured_err;
    const int rc = run_main(f.exe(), {"--headless", "--bios", f.retail_bios(), "--disc", disc});
    const std::string err = captured_err.text();
    const std::string out = captured_out.text();
    unsetenv("PSX_LOAD_SLOT");
    EXPECT_EQ(rc, 0) << out;
    // a retail image: its own folder in the writable-state directory
    EXPECT_EQ(std::string(savestate_dir()), f.path("scph1001"));
    struct stat st;
    EXPECT_EQ(stat(f.path(".pst_bios_isolated").c_str(), &st), 0);
    EXPECT_TRUE(contains(kvtest::read_file(f.path("writable-state.log")), "event=startup slot=-1 root=\"" + f.dir()));
    EXPECT_TRUE(contains(out, "kestrovan: PSX_LOAD_SLOT=2 staged\n")) << out;
    // the slot is empty, so the load is refused at the first safe point
    EXPECT_TRUE(contains(err, "savestate: LOAD FAILED slot 2 " + f.path("scph1001/state_80010000_slot02.pst"))) << err;
    EXPECT_EQ(savestate_pending(), 0);
}

} // namespace
