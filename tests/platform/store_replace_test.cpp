// The stores that replace the player's files keep what the player set up:
// a linked file is written through the link, permission bits are kept.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "captured_output.h"
#include "config/user_settings.h"
#include "disc/runtime_paths_cfg.h"
#include "host/runtime_paths.h"
#include "input/binds_io.h"
#include "replace_cases.h"
#include "states/savestate.h"
#include "test_files.h"

// Each store writes the same named file; the table of set-ups (links,
// modes) is shared.
class StoreReplace : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kvtest::make_temp_dir("store_replace");
        // Sidecars sit beside the executable: the test's folder stands in
        // for its folder.
        runtime_paths_set_module_path_for_tests((dir_ + "/kestrovan").c_str());
    }
    void TearDown() override
    {
        runtime_paths_set_module_path_for_tests(nullptr);
        kvtest::remove_tree(dir_);
    }
    std::string dir_;
};

TEST_F(StoreReplace, BindingsFile)
{
    const std::string path = dir_ + "/bindings.ini";
    int n = 0;
    kvtest::expect_replace_keeps_setup(path, "[keys]\nup = W\n", [&] {
        return binds_write_file(path.c_str(), "[keys]\nup = " + std::to_string(++n) + "\n") == BINDS_WRITE_OK;
    });
}

TEST_F(StoreReplace, SettingsFile)
{
    const std::string path = dir_ + "/settings.toml";
    int n = 0;
    kvtest::expect_replace_keeps_setup(path, "[video]\nwindow_width = 640\n", [&] {
        KestrovanV4::UserSettings s;
        s.has_window_width = true;
        s.window_width = 700 + ++n;
        return KestrovanV4::save_user_settings(path, s);
    });
}

TEST_F(StoreReplace, SidecarPathFile)
{
    const std::string name = "kv_store_replace_" + std::to_string(getpid()) + ".cfg";
    const std::string path = KestrovanV4::sidecar_cfg_path(nullptr, name.c_str()).string();
    int n = 0;
    kvtest::expect_replace_keeps_setup(path, "/old/bios.bin\n", [&] {
        return KestrovanV4::write_cached_path(nullptr, name.c_str(), "/games/bios_" + std::to_string(++n) + ".bin");
    });
    std::remove(path.c_str());
}

TEST_F(StoreReplace, SaveSlotAndThumbnail)
{
    savestate_init();
    savestate_configure(dir_.c_str(), 0x1234u, 0x80010000u, "", 0);
    char slot[512];
    ASSERT_EQ(savestate_slot_path(3, slot, sizeof slot), 1);
    const std::string thumb_path = std::string(slot).substr(0, std::string(slot).rfind(".pst")) + ".thumb";
    int n = 0;
    kvtest::expect_replace_keeps_setup(slot, "old state", [&] {
        const std::string data = "state " + std::to_string(++n);
        return savestate_write_slot(3, (const uint8_t*)data.data(), data.size()) == 1;
    });
    kvtest::expect_replace_keeps_setup(thumb_path, "old thumbnail", [] { return savestate_capture_thumb(3) == 1; });
    savestate_init();
}

// What stands where a small player file should be (a pipe, a folder, a
// device, a huge file) is never waited on or read without end: the reader
// reports it once and the defaults stand; settings are then not saved over
// it.
TEST_F(StoreReplace, SmallFileReadersTakeOnlyRegularFilesUpToTheirLimit)
{
    const std::string name = "kv_store_reader_" + std::to_string(getpid()) + ".cfg";
    const std::string sidecar = KestrovanV4::sidecar_cfg_path(nullptr, name.c_str()).string();
    const std::string settings = dir_ + "/settings.toml";
    struct Case {
        const char* name;
        std::function<void(const std::string&, uint64_t)> make; // path, a size above the reader's limit
    } cases[] = {
        {"fifo", [](const std::string& p, uint64_t) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"folder", [](const std::string& p, uint64_t) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
        {"link to /dev/zero", [](const std::string& p, uint64_t) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
        {"oversized file",
         [](const std::string& p, uint64_t big) {
             std::ofstream(p) << "[video]\nwindow_width = 640\n";
             ASSERT_EQ(truncate(p.c_str(), (off_t)big), 0);
         }},
    };
    auto clear = [](const std::string& p) {
        if (rmdir(p.c_str()) != 0)
            std::remove(p.c_str());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(sidecar, (64u << 10) + 1);
        {
            // Each case a run of its own: what one could not read stays
            // unread for the rest of that run.
            KestrovanV4::sidecar_reads_forget();
            kvtest::CapturedStderr captured_err;
            const KestrovanV4::CachedPathRead read = KestrovanV4::read_cached_path_judged(nullptr, name.c_str());
            EXPECT_TRUE(read.path.empty());
            EXPECT_TRUE(read.look.could_not_judge());
            EXPECT_FALSE(KestrovanV4::read_cached_path_judged(nullptr, name.c_str()).look.is_sound());
            const std::string said = captured_err.text();
            EXPECT_EQ(kvtest::count_of(said, sidecar + " could not be read: "), 1u) << said;
            EXPECT_FALSE(KestrovanV4::write_cached_path(nullptr, name.c_str(), "/games/bios.bin"));
        }
        KestrovanV4::sidecar_reads_forget();
        clear(sidecar);

        c.make(settings, (16u << 20) + 1);
        struct stat before;
        ASSERT_EQ(lstat(settings.c_str(), &before), 0);
        const KestrovanV4::UserSettings s = KestrovanV4::load_user_settings(settings);
        EXPECT_TRUE(s.read_error);
        EXPECT_FALSE(s.has_window_width);
        EXPECT_NE(s.parse_message.find(settings), std::string::npos) << s.parse_message;
        KestrovanV4::UserSettings mine;
        mine.has_window_width = true;
        mine.window_width = 800;
        EXPECT_FALSE(KestrovanV4::save_user_settings(settings, mine));
        struct stat after;
        ASSERT_EQ(lstat(settings.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        clear(settings);
    }
}
