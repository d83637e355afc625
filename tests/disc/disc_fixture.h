// A temporary folder per test for disc fixtures.
#ifndef KESTROVAN_TESTS_DISC_DISC_FIXTURE_H
#define KESTROVAN_TESTS_DISC_DISC_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "disc_builder.h"
#include "test_files.h"

class DiscTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = kvtest::make_temp_dir("disc"); }
    void TearDown() override { kvtest::remove_tree(dir_); }
    std::string at(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

#endif
