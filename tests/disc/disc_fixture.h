// A temporary folder per test for disc fixtures.
#ifndef KESTROVAN_TESTS_DISC_DISC_FIXTURE_H
#define KESTROVAN_TESTS_DISC_DISC_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "disc/bios_select.h"
#include "disc/runtime_paths_cfg.h"
#include "disc_builder.h"
#include "host/start_options.h"
#include "test_files.h"

// The headless flag, the prompts' game name and whether the bundled BIOS may
// be kept are the process's, set by start-up; tests that change them leave
// start-up's values behind.
class DiscTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = kvtest::make_temp_dir("disc"); }
    void TearDown() override
    {
        kvtest::remove_tree(dir_);
        g_headless = 0;
        KestrovanV4::set_picker_game_name("Kestrovan");
        KestrovanV4::set_openbios_allowed(true);
    }
    std::string at(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

#endif
