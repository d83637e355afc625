// Game information records and files for the launcher model's tests.
#ifndef KESTROVAN_TESTS_LAUNCHER_TEST_UTIL_H
#define KESTROVAN_TESTS_LAUNCHER_TEST_UTIL_H

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

inline std::unique_ptr<LauncherModel> make_model()
{
    std::unique_ptr<LauncherModel> m(new LauncherModel);
    std::memset(m.get(), 0, sizeof *m);
    return m;
}

inline DudedoLauncherCSettings zero_settings()
{
    DudedoLauncherCSettings s;
    std::memset(&s, 0, sizeof s);
    return s;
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

} // namespace kvlaunch

#endif
