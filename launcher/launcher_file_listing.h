// The folder listing behind both built-in file browsers, the launcher's and
// the in-game menu's: folders first, then the files whose names pass the
// patterns, each group by name without regard to case.
#ifndef KESTROVAN_LAUNCHER_LAUNCHER_FILE_LISTING_H
#define KESTROVAN_LAUNCHER_LAUNCHER_FILE_LISTING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FileListingEntry {
    std::string path;
    bool is_folder;
};

// Whether the file name of path (after its last slash) passes one of the
// patterns, letter case ignored: "*" and "*.*" any name; "*" and a text the
// names ending in it ("*.cue", "*.tar.gz"); "*." none; any other pattern
// the whole name ("SLUS_012.34"). Null and empty patterns are passed over;
// with none left every name passes. The one rule of every file request,
// the desktop dialog's answer and the built-in browsers alike.
bool file_name_matches_patterns(const char* path, const char* const* patterns, size_t count);
bool file_listing_matches(const std::vector<std::string>& patterns, const char* path);

// The folders and matching files of folder in listing order (only the
// folders with folders_only); false when the folder cannot be opened.
bool file_listing_read(const char* folder, const std::vector<std::string>& patterns, bool folders_only,
                       std::vector<FileListingEntry>& out);

// How many times a folder has been read so far in this process, for the
// tests that check a browser reads its folder once rather than every frame.
uint64_t file_listing_read_count(void);

std::string file_listing_name(const std::string& path);
// The folder above path ("/" above a top-level name); empty for a path
// without a slash.
std::string file_listing_parent(const std::string& path);

#endif
