// The folder listing behind both built-in file browsers, the launcher's and
// the in-game menu's: folders first, then the files whose names pass the
// patterns, each group by name without regard to case.
#ifndef KESTROVAN_LAUNCHER_LAUNCHER_FILE_LISTING_H
#define KESTROVAN_LAUNCHER_LAUNCHER_FILE_LISTING_H

#include <string>
#include <vector>

struct FileListingEntry {
    std::string path;
    bool is_folder;
};

// Whether the file name of path passes one of the patterns ("*.cue" by
// ending, "*", "*.*" and "" any name, anything else the whole name), case
// ignored. No patterns: every name.
bool file_listing_matches(const std::vector<std::string>& patterns, const char* path);

// The folders and matching files of folder in listing order (only the
// folders with folders_only); false when the folder cannot be opened.
bool file_listing_read(const char* folder, const std::vector<std::string>& patterns, bool folders_only,
                       std::vector<FileListingEntry>& out);

std::string file_listing_name(const std::string& path);
// The folder above path ("/" above a top-level name); empty for a path
// without a slash.
std::string file_listing_parent(const std::string& path);

#endif
