#include "disc/bios_lookup.h"

#include <system_error>

#include "platform/ascii.h"

namespace fs = std::filesystem;

namespace KestrovanV4 {

namespace {

bool is_regular_entry(const fs::directory_entry& entry)
{
    std::error_code ec;
    // The link itself is examined first; only a symlink or undetermined type needs the second
    // query, which follows the link to its target.
    fs::file_type type = entry.symlink_status(ec).type();
    if (ec || type == fs::file_type::none || type == fs::file_type::unknown || type == fs::file_type::symlink) {
        type = entry.status(ec).type();
        if (ec)
            return false;
    }
    return type == fs::file_type::regular;
}

} // namespace

std::string bios_model_token(const fs::path& path)
{
    // PSX-SCPH1001.bin gives SCPH1001, but SCPH-1001.BIN gives 1001, so those two don't match.
    std::string stem = path.filename().stem().string();
    const size_t dash = stem.rfind('-');
    if (dash != std::string::npos)
        stem.erase(0, dash + 1);
    return ascii_upper(stem);
}

fs::path bios_scan_folder(const fs::path& folder, const std::string& token)
{
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec))
        return {};
    fs::directory_iterator it(folder, ec);
    if (ec)
        return {};
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            return {};
        const fs::directory_entry& entry = *it;
        if (!is_regular_entry(entry) || token.empty())
            continue;
        const std::string ext = ascii_lower(entry.path().extension().string());
        if (ext != ".bin" && ext != ".rom")
            continue;
        // Directory order is unspecified, so among several matches any may win.
        if (bios_model_token(entry.path()) == token)
            return folder / entry.path().filename();
    }
    if (ec)
        return {};
    return {};
}

fs::path resolve_bios_rom(const fs::path& path)
{
    if (path.empty())
        return path;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st))
        return path;
    const std::string token = bios_model_token(path);
    const fs::path parent = path.parent_path();
    // A bare file name has an empty parent: this scan returns nothing, and the next searches
    // "bios" under the working directory.
    fs::path found = bios_scan_folder(parent, token);
    if (!found.empty())
        return found;
    found = bios_scan_folder(parent / "bios", token);
    if (!found.empty())
        return found;
    return path;
}

} // namespace KestrovanV4
