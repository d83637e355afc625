#include "disc/runtime_paths_cfg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

// What stands at a one-path file's name may be read whole far below this.
constexpr uint64_t kMaxSidecarBytes = 64u << 10;

// The path as the player would find it: absolute, from the working folder.
static std::string shown_path(const char* path)
{
    std::string shown = path ? path : "";
    if (!shown.empty() && shown[0] != '/') {
        std::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        if (!ec)
            shown = (cwd / shown).string();
    }
    return shown;
}

// Never destroyed: a store at exit (the game-option values) may be the
// first to fail, after the statics of earlier exit work are gone.
static std::mutex& s_lock = *new std::mutex;
// The paths said to have failed a write or a removal, each said once.
static std::set<std::string>& s_said = *new std::set<std::string>;
// The one-path files this run could not read, with why: they stay as they
// are for the rest of the run.
static std::map<std::string, std::string>& s_unread = *new std::map<std::string, std::string>;

void sidecar_reads_forget()
{
    std::lock_guard<std::mutex> hold(s_lock);
    s_unread.clear();
}

// One look at a one-path file: its bytes in *text; or nothing there
// (*absent: no entry by that name, a folder on the way that is none, or a
// link to a file not in its folder, which a write makes through the link);
// or could not be judged, for the cause it names, with the errno in *err.
// A link into a folder that is not there (a drive that is not mounted) may
// lead to the player's file.
static Judgment look_at_sidecar(const fs::path& file, std::string* text, bool* absent, int* err)
{
    *absent = false;
    *err = 0;
    uint64_t size = 0;
    int32_t e = 0;
    uint8_t* data = platform_read_file_bounded(file.c_str(), kMaxSidecarBytes, &size, &e);
    if (data) {
        text->assign(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
        std::free(data);
        return Judgment::sound();
    }
    *err = e;
    if (e == ENOENT || e == ENOTDIR) {
        std::error_code ec;
        if (fs::symlink_status(file, ec).type() != fs::file_type::symlink) {
            *absent = true;
            return Judgment::sound();
        }
        const fs::path target = fs::read_symlink(file, ec);
        if (ec)
            return Judgment::could_not_judge("it is a link that cannot be followed: " + ec.message());
        if (fs::is_directory((file.parent_path() / target).parent_path(), ec)) {
            *absent = true;
            return Judgment::sound();
        }
        return Judgment::could_not_judge("it is a link to " + target.string() +
                                         ", whose folder is not there (a drive that is not mounted?)");
    }
    switch (e) {
    case EFBIG: return Judgment::could_not_judge("it is larger than 64 KiB");
    case EISDIR: return Judgment::could_not_judge("it is a folder, not a file");
    case ENODEV: return Judgment::could_not_judge("it is not a regular file (a pipe, socket or device)");
    case ELOOP: return Judgment::could_not_judge("it is a loop of links");
    default: return Judgment::could_not_judge(std::strerror(e));
    }
}

// Records that this run could not read the file at shown; true the first
// time.
static bool note_unread(const std::string& shown, const std::string& why)
{
    std::lock_guard<std::mutex> hold(s_lock);
    return s_unread.emplace(shown, why).second;
}

// Whether the file at path may be written over or removed: not when this
// run could not read it, before or now. A folder at the name is left to
// the writer, which refuses it saying so. Says why, once for each path.
static bool may_replace(const char* path, bool removing)
{
    const std::string shown = shown_path(path);
    std::string why;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        const auto found = s_unread.find(shown);
        if (found != s_unread.end())
            why = found->second;
    }
    if (why.empty()) {
        std::string text;
        bool absent = false;
        int err = 0;
        const Judgment look = look_at_sidecar(fs::path(path), &text, &absent, &err);
        if (!look.could_not_judge() || err == EISDIR)
            return true;
        why = look.why();
        note_unread(shown, why);
    }
    std::lock_guard<std::mutex> hold(s_lock);
    if (s_said.insert(shown).second)
        std::fprintf(stderr, "kestrovan: %s not %s: it could not be read this run (%s), so it is left as it is\n",
                     shown.c_str(), removing ? "removed" : "written", why.c_str());
    return false;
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
    if (!may_replace(file.c_str(), false))
        return false;
    if (platform_write_file_atomic(file.c_str(), line.data(), line.size()) == 0)
        return true;
    note_sidecar_failure(file.c_str(), errno, false);
    return false;
}

bool store_sidecar_text(const char* path, const char* text)
{
    if (!path || !path[0])
        return false;
    const bool removing = !text || !text[0];
    if (!may_replace(path, removing))
        return false;
    if (removing) {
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
    const std::string shown = shown_path(path);
    std::lock_guard<std::mutex> hold(s_lock);
    if (!s_said.insert(shown).second)
        return;
    std::fprintf(stderr, "kestrovan: %s not %s: %s\n", shown.c_str(), removing ? "removed" : "written",
                 std::strerror(err));
}

CachedPathRead read_cached_path_judged(const char* argv0, const char* name)
{
    const fs::path file = sidecar_cfg_path(argv0, name);
    const std::string shown = shown_path(file.c_str());
    {
        // What could not be read once stays unread for the run: what the
        // run did without it stands.
        std::lock_guard<std::mutex> hold(s_lock);
        const auto found = s_unread.find(shown);
        if (found != s_unread.end())
            return {fs::path(), Judgment::could_not_judge(found->second)};
    }
    std::string line;
    bool absent = false;
    int err = 0;
    const Judgment look = look_at_sidecar(file, &line, &absent, &err);
    if (look.could_not_judge()) {
        if (note_unread(shown, look.why())) {
            const std::string title = std::string(name ? name : "") + " not read";
            const std::string words = shown + " could not be read: " + look.why() +
                                      "\n\nWhat it remembers is not used this run. The file was left as it is, and "
                                      "nothing will be written over it this run.";
            launcher_warning(title.c_str(), words.c_str());
        }
        return {fs::path(), look};
    }
    const size_t end = line.find('\n');
    if (end != std::string::npos)
        line.resize(end);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    return {fs::path(line), Judgment::sound()};
}

fs::path read_cached_path(const char* argv0, const char* name)
{
    return read_cached_path_judged(argv0, name).path;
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
