// A scratch folder for the binding-store tests, with byte-exact file
// helpers and a file identity that changes whenever a store replaces the
// file (every store write renames a new file over the old one).
#ifndef KESTROVAN_TESTS_INPUT_BINDS_TEST_UTIL_H
#define KESTROVAN_TESTS_INPUT_BINDS_TEST_UTIL_H

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "test_files.h"

class BindsDirTest : public ::testing::Test {
protected:
    void SetUp() override { dir = kvtest::make_temp_dir("binds"); }
    void TearDown() override { kvtest::remove_tree(dir); }

    std::string path(const std::string& name) const { return dir + "/" + name; }
    void put(const std::string& name, const std::string& text) const
    {
        std::ofstream(path(name), std::ios::binary | std::ios::trunc) << text;
    }
    std::string get(const std::string& name) const { return kvtest::read_file(path(name)); }
    bool exists(const std::string& name) const { return access(path(name).c_str(), F_OK) == 0; }
    // Inode and change time of the file: every atomic replacement brings a
    // new file.
    std::string file_id(const std::string& name) const
    {
        struct stat st {};
        if (stat(path(name).c_str(), &st) != 0)
            return "missing";
        return std::to_string(st.st_ino) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
               std::to_string(st.st_ctim.tv_nsec);
    }
    // A file far beyond what a binding file can be: the stores cannot
    // load it and must leave it alone.
    void put_oversized(const std::string& name) const { put(name, "[KeyMap]\n" + std::string(2u << 20, '#') + "\n"); }

    std::string dir;
};

#endif
