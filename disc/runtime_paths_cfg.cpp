#include "disc/runtime_paths_cfg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include <unistd.h>

#include "host/runtime_paths.h"
#include "platform/fs.h"
#include "platform/message_box.h"

namespace fs = std::filesystem;

namespace KestrovanV4 {

static std::string s_picker_game_name = "Kestrovan";

const std::string& picker_game_name()
{
    return s_picker_game_name;
}

void set_picker_game_name(const std::string& name)
{
    s_picker_game_name = name;
}

fs::path sidecar_cfg_path(const char* argv0, const char* name)
{
    return exe_dir_from_argv(argv0) / (name ? name : "");
}

bool write_cached_path(const char* argv0, const char* name, const fs::path& path)
{
    const std::string text = path.string();
    // The file holds one line: a line break inside the path would cut it
    // (and a carriage return at its end is dropped on reading).
    if (text.find_first_of("\r\n") != std::string::npos) {
        std::fprintf(stderr, "kestrovan: %s not written: the path holds a line break, which a one-line file "
                             "cannot keep\n",
                     name ? name : "");
        return false;
    }
    const std::string line = text + "\n";
    const fs::path file = sidecar_cfg_path(argv0, name);
    if (platform_write_file_atomic(file.c_str(), line.data(), line.size()) == 0)
        return true;
    note_sidecar_failure(file.c_str(), errno, false);
    return false;
}

bool store_sidecar_text(const char* path, const char* text)
{
    if (!path || !path[0])
        return false;
    if (!text || !text[0]) {
        // unlink, not remove: a folder that happens to bear the name is the
        // player's, never ours to delete.
        if (unlink(path) == 0 || errno == ENOENT || errno == ENOTDIR)
            return true;
        note_sidecar_failure(path, errno, true);
        return false;
    }
    std::string line = text;
    line += '\n';
    if (platform_write_file_atomic(path, line.data(), line.size()) == 0)
        return true;
    note_sidecar_failure(path, errno, false);
    return false;
}

void note_sidecar_failure(const char* path, int err, bool removing)
{
    // Never destroyed: a store at exit (the game-option values) may be the
    // first to fail, after the statics of earlier exit work are gone.
    static std::mutex& s_lock = *new std::mutex;
    static std::set<std::string>& s_said = *new std::set<std::string>;
    std::string shown = path ? path : "";
    if (!shown.empty() && shown[0] != '/') {
        std::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        if (!ec)
            shown = (cwd / shown).string();
    }
    std::lock_guard<std::mutex> hold(s_lock);
    if (!s_said.insert(shown).second)
        return;
    std::fprintf(stderr, "kestrovan: %s not %s: %s\n", shown.c_str(), removing ? "removed" : "written",
                 std::strerror(err));
}

fs::path read_cached_path(const char* argv0, const char* name)
{
    // One line naming a path: a regular file far below this size. Anything
    // else in its place (a pipe, a folder, a device) is passed over with
    // one message rather than waited on or read without end.
    constexpr uint64_t kMaxSidecarBytes = 64u << 10;
    const fs::path file = sidecar_cfg_path(argv0, name);
    uint64_t size = 0;
    int32_t err = 0;
    uint8_t* data = platform_read_file_bounded(file.c_str(), kMaxSidecarBytes, &size, &err);
    if (!data) {
        if (err != ENOENT)
            std::fprintf(stderr, "kestrovan: %s ignored: %s\n", file.c_str(),
                         err == EFBIG                      ? "larger than 64 KiB"
                         : err == ENODEV || err == EISDIR ? "not a regular file"
                                                           : std::strerror(err));
        return {};
    }
    std::string line(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    std::free(data);
    const size_t end = line.find('\n');
    if (end != std::string::npos)
        line.resize(end);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    if (line.empty())
        return {};
    return fs::path(line);
}

bool pick_runtime_file(const char* title, const PlatformFileFilter* filters, int32_t filter_count, fs::path& out,
                       const char* cli_option)
{
    if (g_headless) {
        std::fprintf(stderr,
                     "kestrovan: headless \u2014 cannot prompt for '%s'.\n"
                     "  Supply it on the command line:  %s <path>   (or set it in game.toml).\n",
                     title ? title : "", cli_option ? cli_option : "");
        return false;
    }
    std::string picked;
    const int32_t rc = platform_open_file_dialog(title, filters, filter_count, picked);
    if (rc == PLATFORM_DIALOG_NONE) {
        // Without a dialog program the player would otherwise see the run
        // end with no hint of what it wanted.
        std::fprintf(stderr,
                     "kestrovan: no file dialog (zenity or kdialog) \u2014 cannot prompt for '%s'.\n"
                     "  Supply it on the command line:  %s <path>   (or set it in game.toml).\n",
                     title ? title : "", cli_option ? cli_option : "");
        return false;
    }
    if (rc != PLATFORM_DIALOG_PICKED)
        return false;
    out = fs::path(picked);
    return true;
}

} // namespace KestrovanV4
