#include "host/runtime_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "disc_builder.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

class RuntimePathsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::canonical(kvtest::make_temp_dir("paths"));
        unsetenv("APPIMAGE");
    }
    void TearDown() override
    {
        runtime_paths_set_module_path_for_tests(nullptr);
        kvtest::remove_tree(root_.string());
    }
    // Places the executable at root/rel and returns its folder.
    fs::path place_exe(const std::string& rel)
    {
        const fs::path exe = root_ / rel;
        fs::create_directories(exe.parent_path());
        kvtest::write_text(exe.string(), "");
        runtime_paths_set_module_path_for_tests(exe.c_str());
        return exe.parent_path();
    }
    void touch(const std::string& rel)
    {
        fs::create_directories((root_ / rel).parent_path());
        kvtest::write_text((root_ / rel).string(), "x");
    }
    fs::path root_;
};

TEST_F(RuntimePathsTest, ExecutableFolderSources)
{
    // Past any fixed buffer: the module path is taken whole.
    const std::string long_folder = "/" + std::string(5000, 'a');
    const std::string long_module = long_folder + "/exe";
    struct Case {
        const char* module;  // null = real /proc/self/exe
        const char* appimage;  // null = unset
        const char* argv0;
        std::string expected;
    } cases[] = {
        {"/opt/game/bin/kestrovan", "/x/app.AppImage", "/y/z", "/opt/game/bin"},
        {"", "/x/app.AppImage", "/y/z", "/x"},
        {long_module.c_str(), "/x/app.AppImage", "/y/z", long_folder},
        {"", "", "/y/z", "/y"},
        {"", nullptr, "/y/z", "/y"},
        {"", "rel/app.AppImage", nullptr, (fs::current_path() / "rel").string()},
        {"", nullptr, "", "."},
        {"", nullptr, nullptr, "."},
    };
    for (const Case& c : cases) {
        runtime_paths_set_module_path_for_tests(c.module);
        if (c.appimage)
            setenv("APPIMAGE", c.appimage, 1);
        else
            unsetenv("APPIMAGE");
        EXPECT_EQ(exe_dir_from_argv(c.argv0), fs::path(c.expected))
            << (c.module ? c.module : "real") << " / " << (c.appimage ? c.appimage : "unset");
    }
}

TEST_F(RuntimePathsTest, RealModulePathIsThisTestProgram)
{
    runtime_paths_set_module_path_for_tests(nullptr);
    EXPECT_EQ(exe_dir_from_argv("/nowhere/x"), fs::canonical("/proc/self/exe").parent_path());
}

TEST_F(RuntimePathsTest, FindUpwardReturnsTheHoldingFolder)
{
    touch("a/tools/prepare_disc.py");
    fs::create_directories(root_ / "a/b/c");
    touch("a/b/c/file.txt");
    // From a folder, from a file inside it, and from a path that does not
    // exist: the walk starts at the folder, the file's folder, the parent.
    for (const char* start : {"a/b/c", "a/b/c/file.txt", "a/b/c/missing"}) {
        const fs::path found = find_upward(root_ / start, "tools/prepare_disc.py");
        EXPECT_EQ(found, root_ / "a") << start;
        EXPECT_TRUE(fs::exists(found / "tools/prepare_disc.py"));
    }
    EXPECT_EQ(find_upward(root_ / "a/b/c", "file.txt"), root_ / "a/b/c");
    EXPECT_TRUE(find_upward(root_ / "a/b/c", "no-such-entry-anywhere.kv").empty());
}

TEST_F(RuntimePathsTest, ResolveExistingRuntimePath)
{
    const fs::path exe_dir = place_exe("t/u/v/w/bin/kestrovan");
    touch("t/u/v/w/bin/game.toml");
    touch("t/u/v/game.toml");        // two levels up: loses to the one beside
    touch("t/u/settings.ini");       // three levels up: found
    fs::create_directories(root_ / "t/u/v/w/mods");
    touch("elsewhere/abs.txt");

    EXPECT_TRUE(resolve_existing_runtime_path(nullptr, nullptr).empty());
    EXPECT_TRUE(resolve_existing_runtime_path("", nullptr).empty());
    EXPECT_EQ(resolve_existing_runtime_path("game.toml", nullptr), exe_dir / "game.toml");
    EXPECT_EQ(resolve_existing_runtime_path("settings.ini", nullptr), root_ / "t/u/settings.ini");
    EXPECT_EQ(resolve_existing_runtime_path("mods", nullptr), root_ / "t/u/v/w/mods");
    EXPECT_TRUE(resolve_existing_runtime_path("never-anywhere.kv", nullptr).empty());
    const fs::path abs = root_ / "elsewhere/abs.txt";
    EXPECT_EQ(resolve_existing_runtime_path(abs.c_str(), nullptr), abs);
    // An absolute name that does not exist is not looked for beside the
    // executable, even when a file of that name is there.
    const fs::path missing = root_ / "nowhere/game.toml";
    EXPECT_TRUE(resolve_existing_runtime_path(missing.c_str(), nullptr).empty());
}

} // namespace
