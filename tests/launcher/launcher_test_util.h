// Game information records and files for the launcher model's tests.
#ifndef KESTROVAN_TESTS_LAUNCHER_TEST_UTIL_H
#define KESTROVAN_TESTS_LAUNCHER_TEST_UTIL_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/runtime_paths.h"
#include "launcher/launcher_model.h"
#include "test_files.h"

namespace kvlaunch {

// The record this runtime hands over for the PlayStation.
inline DudedoLauncherCGameInfo psx_info()
{
    static const char* const kRenderers[3] = {"Software", "OpenGL (Recommended)", "Vulkan"};
    static const char* const kShortcuts[2] = {"Rewind", "Save states"};
    DudedoLauncherCGameInfo gi;
    std::memset(&gi, 0, sizeof gi);
    gi.title = "Vale's Cairn";
    gi.console_name = "PLAYSTATION";
    gi.system_id = "psx";
    gi.max_players = 2;
    gi.pad_modes = 1;
    gi.pad_modes_selectable = 1;
    gi.default_pad_mode = 1;
    gi.window_size_offered = gi.renderer_offered = gi.supersampling_offered = 1;
    gi.antialiasing_offered = gi.texture_filter_offered = gi.screen_model_offered = 1;
    gi.audio_options_offered = gi.deadzone_steps = 1;
    gi.perspective_offered = gi.rewind_offered = gi.vsync_offered = gi.fmv_filter_offered = 1;
    gi.media_word = "Disc";
    gi.renderer_labels = kRenderers;
    gi.renderer_count = 2;
    gi.host_shortcuts_offered = 1;
    gi.host_shortcut_labels = kShortcuts;
    gi.host_shortcut_count = 2;
    return gi;
}

// A record that names only the console (another console's profile).
inline DudedoLauncherCGameInfo console_info(const char* console_name)
{
    DudedoLauncherCGameInfo gi;
    std::memset(&gi, 0, sizeof gi);
    gi.console_name = console_name;
    return gi;
}

inline std::unique_ptr<LauncherModel> make_model()
{
    std::unique_ptr<LauncherModel> m(new LauncherModel());
    return m;
}

inline DudedoLauncherCSettings zero_settings()
{
    DudedoLauncherCSettings s;
    std::memset(&s, 0, sizeof s);
    return s;
}

// The game offers English and the language code, and the player has chosen
// code. The list outlives the call: the record points at it.
inline void choose_second_language(DudedoLauncherCGameInfo* info, DudedoLauncherCSettings* block, const char* code)
{
    static const char* languages[2] = {"en", nullptr};
    languages[1] = code;
    info->languages = languages;
    info->language_count = 2;
    block->language_index = 1;
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return;
    if (!bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

class TempDir {
public:
    explicit TempDir(const char* tag) : dir_(kvtest::make_temp_dir(tag)) {}
    ~TempDir() { kvtest::remove_tree(dir_); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

// The working folder and the executable's folder, where the model writes
// its setup sidecars, both temporary for the test's life.
class WorkFolders {
public:
    WorkFolders()
    {
        if (!getcwd(old_cwd_, sizeof old_cwd_) || chdir(cwd_.dir().c_str()) != 0)
            std::abort();
        exe_path_ = exe_.path("kestrovan");
        runtime_paths_set_module_path_for_tests(exe_path_.c_str());
    }
    ~WorkFolders()
    {
        runtime_paths_set_module_path_for_tests(nullptr);
        if (chdir(old_cwd_) != 0)
            std::abort();
    }
    const TempDir& cwd() const { return cwd_; }
    const TempDir& exe() const { return exe_; }
    const std::string& exe_path() const { return exe_path_; }

private:
    char old_cwd_[4096];
    TempDir cwd_{"lwork_cwd"};
    TempDir exe_{"lwork_exe"};
    std::string exe_path_;
};

} // namespace kvlaunch

#endif
