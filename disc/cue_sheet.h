// Cue sheets: FILE entries with their resolved paths, and the tracks with
// their INDEX 00 / INDEX 01 positions and generated pregaps.
#ifndef KESTROVAN_DISC_CUE_SHEET_H
#define KESTROVAN_DISC_CUE_SHEET_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ascii.h"

namespace KestrovanV4 {

struct CueFileRef {
    std::string name;            // as written in the cue sheet
    std::filesystem::path path;  // resolved against the cue's folder
    bool binary = false;         // type word BINARY, any letter case
    bool exists = false;         // path exists and is not a directory
    // Sector size the TRACK lines of this FILE declare: 2352 for a raw type
    // (MODE1/2352, MODE2/2352, AUDIO), 2048 for MODE1/2048 or MODE2/2048;
    // 0 when they declare neither, and the file's size decides.
    uint32_t declared_sector_size = 0;
};

struct CueTrack {
    int32_t number = 0;
    bool audio = false;
    std::size_t file_index = 0;  // FILE in force at INDEX 01
    int32_t index01_frames = 0;  // from the start of that file
    int32_t index00_frames = 0;  // 0 when there was none
    bool has_index00 = false;
    // Frames of a PREGAP line: silence that the file does not hold and
    // that the disc image reader inserts before the track's data.
    int32_t pregap_frames = 0;
};

// The most a cue sheet is read of; far above any real sheet (one of 99
// tracks is a few KiB), so a larger file is no cue sheet.
constexpr uint64_t kCueSheetMaxBytes = 1u << 20;

// A disc holds at most this many tracks, and so a cue sheet at most this
// many files: every file opened stays open for the disc's life.
constexpr std::size_t kCueMaxTracks = 99;
constexpr std::size_t kCueMaxFiles = 99;

struct CueSheet {
    bool ok = false;  // the cue file could be opened and read
    int32_t read_error = 0;  // errno of a failed read (platform_file_refusal words it)
    std::vector<CueFileRef> files;
    std::vector<CueTrack> tracks;
    // Set when the sheet names a 100th file or track ("line 101: ..."):
    // the sheet is read no further and cannot be mounted.
    std::string over_limit;

    // ok, at least one FILE, and every FILE binary and present.
    bool usable() const;
    bool has_non_binary_file() const;
    // The FILE of the first data track; 0 when there is none.
    std::size_t data_file_index() const;
};

class DiscFolders;
// Folders the FILE names lead to are listed through folders when given (to
// share the listings with other sheets and searches of the same disc).
CueSheet parse_cue_sheet(const std::filesystem::path& cue_path, DiscFolders* folders = nullptr);

// How a data file of size bytes divides into sectors. A declared sector
// size holds whatever the size: a trailing partial sector still counts, and
// reads of it fail like any unreadable sector. Without one, raw 2352-byte
// sectors when the size is a multiple of 2352, else 2048-byte sectors, and a
// trailing partial sector is not addressable.
struct CueFileLayout {
    bool raw = false;             // 2352-byte sectors
    uint64_t sectors = 0;
    uint32_t partial_bytes = 0;   // bytes of a counted partial last sector
};
CueFileLayout cue_file_layout(uint64_t size, uint32_t declared_sector_size);

// A sheet over the limits of a disc (over_limit), else the first track
// whose INDEX positions cannot be laid out over files of the given sector
// counts (one per FILE): INDEX 00 after INDEX 01, a track that starts
// before the previous track of its file, or an INDEX 01 at or past the end
// of its file. Empty when the track table is sound.
std::string cue_index_problem(const CueSheet& sheet, const std::vector<uint64_t>& file_sectors);
// The same over the FILEs as they are on disk now (every FILE must exist).
std::string cue_layout_problem(const CueSheet& sheet);

// Extension (dot included) compared without regard to letter case; an
// empty ext matches a path without extension.
bool path_has_extension_ci(const std::filesystem::path& path, const char* ext);

// The folders looked into while one disc is resolved, each listed at most
// once however many cue sheets, FILE names and searches beside the image
// look into it, and however they spell it ("d", "d/.", "./d", "x/../d", a
// link to it): a sheet of 99 FILEs missing from a crowded folder would
// otherwise list it 99 times. A folder is known by its device and inode.
class DiscFolders {
public:
    // dir's entry names in the order the file system lists them (a caller
    // that picks one of several sorts those it picks from, so the outcome
    // never depends on the file system); empty when dir is no folder. A
    // listing error ends the listing with what was read so far.
    const std::vector<std::string>& names(const std::filesystem::path& dir);
    // Of dir's entries whose names equal name without regard to the case of
    // ASCII letters, the first in byte order; null when there is none.
    const std::string* folded(const std::filesystem::path& dir, const std::string& name);

private:
    struct Folder {
        std::vector<std::string> names;
        bool indexed = false;
        // Folded name -> index in names of the first in byte order that folds so.
        std::unordered_map<std::string, std::size_t> by_fold;
    };
    struct FolderKey {
        uint64_t device;
        uint64_t inode;
        bool operator==(const FolderKey& o) const { return device == o.device && inode == o.inode; }
    };
    struct FolderKeyHash {
        std::size_t operator()(const FolderKey& k) const { return std::hash<uint64_t>()(k.inode * 31 + k.device); }
    };
    Folder& folder(const std::filesystem::path& dir);
    std::unordered_map<FolderKey, Folder, FolderKeyHash> folders_;
    // What a path that names no folder lists: nothing.
    Folder none_;
};

// Folder listings made by DiscFolders since the process started, for the
// tests that check how often a crowded folder is listed.
uint64_t disc_folder_listings();

// Resolves a cue FILE name against the cue's folder. When the exact name is
// absent, the last component is matched case-insensitively among the
// folder's entries (the first in byte order, so the outcome never depends
// on the file system), listed through folders when given.
std::filesystem::path resolve_cue_relative_file(const std::filesystem::path& base_dir, const std::string& name,
                                                DiscFolders* folders = nullptr);

// Every ASCII letter upper-cased; other bytes unchanged, whatever the
// locale.
using ::ascii_upper;

} // namespace KestrovanV4

#endif
