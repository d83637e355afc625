#include "launcher/launcher_file_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

std::string file_listing_name(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string file_listing_parent(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    if (slash == 0)
        return "/";
    return p.substr(0, slash);
}

bool file_listing_matches(const std::vector<std::string>& patterns, const char* path)
{
    if (patterns.empty())
        return true;
    if (!path)
        return false;
    const std::string name = lower(file_listing_name(path));
    for (const std::string& raw : patterns) {
        const std::string p = lower(raw);
        if (p.empty() || p == "*" || p == "*.*")
            return true;
        if (p[0] == '*') {
            const std::string tail = p.substr(1);
            if (name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
                return true;
            continue;
        }
        if (name == p)
            return true;
    }
    return false;
}

bool file_listing_read(const char* folder, const std::vector<std::string>& patterns, bool folders_only,
                       std::vector<FileListingEntry>& out)
{
    out.clear();
    DIR* d = folder && *folder ? opendir(folder) : nullptr;
    if (!d)
        return false;
    std::string base = folder;
    if (base.back() != '/')
        base += '/';
    while (const struct dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        std::string path = base + e->d_name;
        bool dir = false;
        if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) {
            dir = e->d_type == DT_DIR;
        } else {
            struct stat st;
            if (stat(path.c_str(), &st) != 0)
                continue;
            dir = S_ISDIR(st.st_mode);
        }
        if (!dir && (folders_only || !file_listing_matches(patterns, path.c_str())))
            continue;
        out.push_back({std::move(path), dir});
    }
    closedir(d);
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(out.size());
    for (size_t i = 0; i < out.size(); i++)
        keys.emplace_back(lower(file_listing_name(out[i].path)), i);
    std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        const bool fa = out[a.second].is_folder, fb = out[b.second].is_folder;
        if (fa != fb)
            return fa;
        return a.first < b.first;
    });
    std::vector<FileListingEntry> sorted;
    sorted.reserve(out.size());
    for (const auto& k : keys)
        sorted.push_back(std::move(out[k.second]));
    out.swap(sorted);
    return true;
}
