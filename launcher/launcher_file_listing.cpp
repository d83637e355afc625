/*
 * Reads one folder into a sorted list of its subfolders and of the files whose names pass a set of
 * patterns. Each directory entry is classed as folder or file, files go through the same matcher
 * that takes a single path, and what is left is then put in order. Matching and sorting both use
 * the lowered last part of the path. The only shared state is an atomic read counter.
 */
#include "launcher/launcher_file_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/ascii.h"

// A path that ends in a slash gives an empty name.
std::string file_listing_name(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string file_listing_parent(const std::string& path)
{
    std::string p = path;
    // Trailing slashes go first, so "/games/psx/" yields "/games" and not "/games/psx"; a lone "/"
    // is kept and comes out as its own parent.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    if (slash == 0)
        return "/";
    return p.substr(0, slash);
}

namespace {

// One pattern against a lowered file name. "*" and "*.*" take any name; a
// star followed by text takes the names that end in that text, so a
// multi-dot suffix such as "*.tar.gz" works as typed; "*." names no file
// type and takes nothing; any other pattern is one whole name, dots and
// all ("SLUS_012.34"). No other wildcard is read.
bool pattern_accepts(const std::string& name, const char* raw)
{
    const std::string p = ascii_lower(raw);
    if (p == "*" || p == "*.*")
        return true;
    if (p == "*.")
        return false;
    if (p[0] == '*') {
        // For "*.cue" n is 4, so "disc.cue" is compared from position 4 with the pattern from
        // position 1. The size test comes first because a shorter name would wrap the subtraction.
        const size_t n = p.size() - 1;
        return name.size() >= n && name.compare(name.size() - n, n, p, 1, n) == 0;
    }
    return name == p;
}

std::atomic<uint64_t> s_reads{0};

} // namespace

bool file_name_matches_patterns(const char* path, const char* const* patterns, size_t count)
{
    if (!path)
        return false;
    const std::string name = ascii_lower(file_listing_name(path));
    bool any = false;
    for (size_t i = 0; patterns && i < count; i++) {
        if (!patterns[i] || !patterns[i][0])
            continue;
        any = true;
        if (pattern_accepts(name, patterns[i]))
            return true;
    }
    return !any;
}

bool file_listing_matches(const std::vector<std::string>& patterns, const char* path)
{
    std::vector<const char*> list;
    list.reserve(patterns.size());
    for (const std::string& p : patterns)
        list.push_back(p.c_str());
    return file_name_matches_patterns(path, list.data(), list.size());
}

uint64_t file_listing_read_count(void) { return s_reads.load(std::memory_order_relaxed); }

bool file_listing_read(const char* folder, const std::vector<std::string>& patterns, bool folders_only,
                       std::vector<FileListingEntry>& out)
{
    out.clear();
    // Counted before the open, so a failed read counts as well.
    s_reads.fetch_add(1, std::memory_order_relaxed);
    // A null or empty folder ends here, so base below has a last character to look at.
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
            // stat follows links: a link to a folder lists as a folder, and one whose target is
            // gone is left out.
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
        keys.emplace_back(ascii_lower(file_listing_name(out[i].path)), i);
    // The comparison looks into out by index, so entries may be moved only once sorting is
    // finished.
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
