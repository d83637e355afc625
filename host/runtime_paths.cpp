/*
 * Searches for files from the executable's folder outward. resolve_existing_runtime_path takes its
 * starting folder from exe_dir_from_argv, tries the name there and then lets find_upward climb the
 * parent folders. The only state is the module path override, which is consulted before the
 * platform query.
 */
#include "host/runtime_paths.h"

#include <unistd.h>

#include <string>
#include <system_error>

#include "platform/env.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace {

// Kept apart from the text, because an empty override is itself an answer: it stands for a failed
// query.
bool s_module_path_overridden = false;
std::string s_module_path_override;

// The running executable's path, whole, or empty when the query fails.
std::string module_path()
{
    if (s_module_path_overridden)
        return s_module_path_override;
    std::string exe;
    return platform_exe_path(exe) == 0 ? exe : std::string();
}

// Folder of text made absolute against the working folder; empty on failure.
fs::path parent_of_absolute(const std::string& text)
{
    std::error_code ec;
    const fs::path abs = fs::absolute(fs::path(text), ec);
    if (ec)
        return {};
    return abs.parent_path();
}

} // namespace

bool runtime_path_exists(const fs::path& p)
{
    // fs::status follows symbolic links, so a link whose target is gone does not count as
    // existing.
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    return !ec && fs::exists(st);
}

fs::path runtime_path_absolute(const fs::path& p)
{
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return ec ? p : abs;
}

void runtime_paths_set_module_path_for_tests(const char* path)
{
    s_module_path_overridden = path != nullptr;
    s_module_path_override = path ? path : "";
}

fs::path exe_dir_from_argv(const char* argv0)
{
    const std::string module = module_path();
    if (!module.empty()) {
        fs::path dir = fs::path(module).parent_path();
        if (!dir.empty())
            return dir;
    }
    const char* appimage = platform_env_get("APPIMAGE");
    if (appimage && appimage[0]) {
        fs::path dir = parent_of_absolute(appimage);
        if (!dir.empty())
            return dir;
    }
    if (argv0 && argv0[0]) {
        fs::path dir = parent_of_absolute(argv0);
        if (!dir.empty())
            return dir;
    }
    return ".";
}

fs::path find_upward(const fs::path& start, const fs::path& relative)
{
    std::error_code ec;
    // The climb needs an absolute start: the parent of "." is empty, which would end the loop
    // after one folder.
    fs::path dir = fs::absolute(start, ec);
    if (ec) {
        dir = fs::current_path(ec);
        if (ec)
            return {};
    }
    if (!fs::is_directory(dir, ec))
        dir = dir.parent_path();
    while (!dir.empty()) {
        if (runtime_path_exists(dir / relative))
            return dir;
        fs::path parent = dir.parent_path();
        // The root is its own parent, so without this test the loop would never end. From
        // /opt/game/build the folders tried are that one, /opt/game, /opt and /.
        if (parent.empty() || parent == dir)
            break;
        dir = std::move(parent);
    }
    return {};
}

fs::path resolve_existing_runtime_path(const char* name, const char* argv0)
{
    if (!name || !name[0])
        return {};
    const fs::path p(name);
    if (p.is_absolute())
        return runtime_path_exists(p) ? runtime_path_absolute(p) : fs::path();
    const fs::path exe_dir = exe_dir_from_argv(argv0);
    const fs::path beside = exe_dir / p;
    if (runtime_path_exists(beside))
        return runtime_path_absolute(beside);
    const fs::path found = find_upward(exe_dir, p);
    // find_upward returns the folder that contains p, so p is joined again here.
    if (!found.empty())
        return runtime_path_absolute(found / p);
    return {};
}
