/*
 * Reads a CUE sheet into a list of files and tracks, finds the files on disk and checks that the
 * track positions fit them. parse_cue_sheet goes line by line, resolves each FILE name as it meets
 * it and adds a track only at its INDEX 01. Name lookup tries the exact path first, then a
 * case-insensitive search in folder listings that DiscFolders keeps, so a sheet with many files
 * lists a folder once. Parsing refuses little by itself: callers learn of trouble from usable(),
 * from cue_index_problem, which needs sector counts, or from cue_layout_problem, which takes those
 * counts from the files' sizes.
 */
#include "disc/cue_sheet.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "platform/fs.h"

namespace fs = std::filesystem;

namespace KestrovanV4 {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// First blank-separated word at or after pos; npos in *end when none.
std::string first_word(const std::string& s, std::size_t pos, std::size_t* end)
{
    while (pos < s.size() && is_blank(s[pos]))
        ++pos;
    std::size_t b = pos;
    while (pos < s.size() && !is_blank(s[pos]))
        ++pos;
    if (end)
        *end = (pos > b) ? pos : std::string::npos;
    // pos may equal the size, which gives an empty word; a start beyond it would make substr
    // throw.
    return s.substr(b, pos - b);
}

// Wrapping arithmetic: positions are taken as written, and absurd numbers
// must not be undefined behaviour.
int32_t msf_frames(int mm, int ss, int ff)
{
    // 75 frames make a second and 4500 a minute, so 01:02:03 gives 4500 + 150 + 3 = 4653. Seconds
    // above 59 and frames above 74 are simply added in.
    uint32_t f = (uint32_t)mm * 4500u + (uint32_t)ss * 75u + (uint32_t)ff;
    return (int32_t)f;
}

constexpr uint32_t kRawSector = 2352;
constexpr uint32_t kUserSector = 2048;

// Compares exactly, so the type must already be in upper case. 0 stands for a type not listed here
// and leaves cue_file_layout to judge by the file's size.
uint32_t declared_sector_size(const char* type)
{
    if (std::strcmp(type, "MODE1/2352") == 0 || std::strcmp(type, "MODE2/2352") == 0 ||
        std::strcmp(type, "AUDIO") == 0)
        return kRawSector;
    if (std::strcmp(type, "MODE1/2048") == 0 || std::strcmp(type, "MODE2/2048") == 0)
        return kUserSector;
    return 0;
}

std::string msf_text(int32_t frames)
{
    // Division and remainder of a negative count would put a minus sign in several fields, so it
    // is written as a plain number.
    if (frames < 0)
        return std::to_string(frames) + " frames";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", frames / 4500, frames / 75 % 60, frames % 75);
    return buf;
}

// Follows symbolic links, and counts anything but a folder as existing, devices and FIFOs
// included. A status that cannot be read counts as absent.
bool exists_not_dir(const fs::path& p)
{
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    if (ec || !fs::status_known(st))
        return false;
    return st.type() != fs::file_type::not_found && st.type() != fs::file_type::directory;
}

} // namespace

// Looks at the files alone. A sheet cut off at a limit can still pass here; over_limit is reported
// by cue_index_problem.
bool CueSheet::usable() const
{
    if (!ok || files.empty())
        return false;
    for (const CueFileRef& f : files) {
        if (!f.binary || !f.exists)
            return false;
    }
    return true;
}

bool CueSheet::has_non_binary_file() const
{
    for (const CueFileRef& f : files) {
        if (!f.binary)
            return true;
    }
    return false;
}

// The file of the first data track. 0 is also the answer when there is no such track, even with no
// files at all, so check files before indexing with it.
std::size_t CueSheet::data_file_index() const
{
    for (const CueTrack& t : tracks) {
        if (!t.audio && t.file_index < files.size())
            return t.file_index;
    }
    return 0;
}

bool path_has_extension_ci(const fs::path& path, const char* ext)
{
    // extension() keeps its dot, so ext needs one too: ".cue", not "cue".
    std::string have = path.extension().string();
    return ascii_iequal(have, ext ? ext : "");
}

namespace {

// Shared by every DiscFolders in the process. Relaxed order is enough because no other data
// depends on the count.
std::atomic<uint64_t> s_folder_listings{0};

} // namespace

uint64_t disc_folder_listings() { return s_folder_listings.load(std::memory_order_relaxed); }

DiscFolders::Folder& DiscFolders::folder(const fs::path& dir)
{
    // The key is the device and inode, so two spellings of one folder share a listing. A folder
    // that cannot be identified gets an empty one, which is not remembered: the next call tries
    // again.
    PlatformFolderId id;
    if (platform_folder_id(dir.c_str(), &id) != 0) {
        none_ = Folder();
        return none_;
    }
    // The entry exists before the listing starts, so a folder that fails to list stays empty and
    // is not read again. Files added to a folder later are not seen by the same DiscFolders.
    auto [at, fresh] = folders_.try_emplace(FolderKey{id.device, id.inode});
    Folder& f = at->second;
    if (!fresh)
        return f;
    s_folder_listings.fetch_add(1, std::memory_order_relaxed);
    // A listing error ends the walk with what was read so far.
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // The entry's path is dir / name: its name follows the last slash
        // (taken so, a hundred thousand entries list in half the time).
        const std::string& path = it->path().native();
        f.names.push_back(path.substr(path.rfind('/') + 1));
    }
    return f;
}

const std::vector<std::string>& DiscFolders::names(const fs::path& dir) { return folder(dir).names; }

// Builds the upper-case index on the first lookup in a folder, so callers that want only names()
// do not pay for it. The result points into the kept listing and must not outlive it.
const std::string* DiscFolders::folded(const fs::path& dir, const std::string& name)
{
    Folder& f = folder(dir);
    if (!f.indexed) {
        f.by_fold.reserve(f.names.size());
        for (std::size_t i = 0; i < f.names.size(); ++i) {
            auto [entry, added] = f.by_fold.try_emplace(ascii_upper(f.names[i]), i);
            // When names differ only in case, the lowest in byte order wins, whatever order the
            // system lists them in: "DISC.BIN" is chosen over "disc.bin".
            if (!added && f.names[i] < f.names[entry->second])
                entry->second = i;
        }
        f.indexed = true;
    }
    const auto hit = f.by_fold.find(ascii_upper(name));
    return hit == f.by_fold.end() ? nullptr : &f.names[hit->second];
}

fs::path resolve_cue_relative_file(const fs::path& base_dir, const std::string& name, DiscFolders* folders)
{
    std::string n = name;
    std::replace(n.begin(), n.end(), '\\', '/');
    fs::path np(n);
    // A POSIX name such as "/x/a.bin" has no root name and takes the second branch, where
    // operator/ drops base_dir for an absolute path.
    fs::path candidate = (np.has_root_name() && np.has_root_directory()) ? np : base_dir / np;

    std::error_code ec;
    fs::file_status st = fs::status(candidate, ec);
    // A folder of that name also ends the search here; parse_cue_sheet then marks the file as not
    // existing.
    if (!ec && fs::status_known(st) && st.type() != fs::file_type::not_found)
        return candidate;

    // Dumps made on case-insensitive systems often name their tracks in a
    // different case than the files have.
    DiscFolders own;
    const fs::path parent = candidate.parent_path();
    // Only the last component is matched without regard to case; the folders before it must be
    // spelled as on disk. hit points into the listing, so own has to live until the return.
    const std::string* hit =
        (folders ? *folders : own).folded(parent.empty() ? fs::path(".") : parent, candidate.filename().string());
    // The path as written is returned, so the caller still has one to report as missing.
    if (!hit)
        return candidate;
    return parent.empty() ? fs::path(*hit) : parent / *hit;
}

CueFileLayout cue_file_layout(uint64_t size, uint32_t declared)
{
    CueFileLayout l;
    if (declared == kRawSector || declared == kUserSector) {
        l.raw = declared == kRawSector;
        l.sectors = size / declared;
        l.partial_bytes = (uint32_t)(size % declared);
        // A cut-off last sector still counts: 23620 bytes declared as 2352 give 10 whole sectors
        // and 100 bytes over, so 11 sectors.
        if (l.partial_bytes)
            l.sectors += 1;
        return l;
    }
    // With no declared size, raw wins when both would fit: 301056 bytes are read as 128 raw
    // sectors, not 147 of 2048. Bytes left over after the last whole sector are not counted.
    l.raw = size % kRawSector == 0;
    l.sectors = size / (l.raw ? kRawSector : kUserSector);
    return l;
}

// Returns the first problem in sheet order, or an empty string. file_sectors runs parallel to
// sheet.files.
std::string cue_index_problem(const CueSheet& sheet, const std::vector<uint64_t>& file_sectors)
{
    if (!sheet.over_limit.empty())
        return sheet.over_limit;
    const CueTrack* prev = nullptr;
    for (const CueTrack& t : sheet.tracks) {
        if (t.file_index >= sheet.files.size() || t.file_index >= file_sectors.size())
            continue;
        const std::string file = "\"" + sheet.files[t.file_index].name + "\"";
        const std::string track = "track " + std::to_string(t.number);
        // Comes first because the cast to unsigned below relies on it. A position can be negative
        // through a written minus sign or through wrapping in msf_frames.
        if (t.index01_frames < 0 || (t.has_index00 && t.index00_frames < 0))
            return track + ": an INDEX position is negative";
        if (t.has_index00 && t.index00_frames > t.index01_frames)
            return track + ": INDEX 00 at " + msf_text(t.index00_frames) + " comes after its INDEX 01 at " +
                   msf_text(t.index01_frames);
        const int32_t first = t.has_index00 ? t.index00_frames : t.index01_frames;
        // Positions count from the start of their own file, so only neighbours in the same file
        // are compared. The earlier track's end is unknown; its INDEX 01 is the bound, and an
        // equal position passes.
        if (prev && prev->file_index == t.file_index && first < prev->index01_frames)
            return track + " begins at " + msf_text(first) + " in " + file + ", before track " +
                   std::to_string(prev->number) + " at " + msf_text(prev->index01_frames);
        const uint64_t sectors = file_sectors[t.file_index];
        // Sectors count from 0: in a file of 150 the last valid INDEX 01 is 149, or 00:01:74.
        if ((uint64_t)t.index01_frames >= sectors)
            return track + ": INDEX 01 at " + msf_text(t.index01_frames) + " is past the end of " + file + " (" +
                   std::to_string(sectors) + " sectors)";
        prev = &t;
    }
    return {};
}

std::string cue_layout_problem(const CueSheet& sheet)
{
    std::vector<uint64_t> sectors;
    for (const CueFileRef& f : sheet.files) {
        std::error_code ec;
        const uint64_t size = fs::file_size(f.path, ec);
        // An unreadable size still adds an entry, keeping the list in step with the files; with 0
        // sectors, its tracks are reported as past the end.
        sectors.push_back(ec ? 0 : cue_file_layout(size, f.declared_sector_size).sectors);
    }
    return cue_index_problem(sheet, sectors);
}

CueSheet parse_cue_sheet(const fs::path& cue_path, DiscFolders* folders)
{
    CueSheet sheet;
    // Read whole and bounded, never waiting: the name comes from the player
    // and may be a FIFO, a device or a folder.
    uint64_t bytes = 0;
    int32_t err = 0;
    uint8_t* data = platform_read_file_bounded(cue_path.c_str(), kCueSheetMaxBytes, &bytes, &err);
    if (!data) {
        sheet.read_error = err;
        return sheet;
    }
    std::istringstream in(std::string((const char*)data, (std::size_t)bytes));
    // The stream holds its own copy of the text, so the buffer can go now.
    std::free(data);
    // Means only that the file was read: lines that make no sense are skipped, and a text with no
    // FILE line still ends up ok with no files.
    sheet.ok = true;
    const fs::path base = cue_path.parent_path();
    DiscFolders own;
    DiscFolders& listed = folders ? *folders : own;

    // State of the open track, -1 when none is. The pending values wait here until INDEX 01 stores
    // them.
    int32_t cur_track = -1;
    bool cur_audio = false;
    int32_t pending_index00 = 0;
    bool has_index00 = false;
    int32_t pending_pregap = 0;
    std::size_t track_line = 0;  // of the current TRACK

    std::string line;
    for (std::size_t line_number = 1; std::getline(in, line); ++line_number) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Keywords are matched in the upper-case copy, while file names are cut from line to keep
        // their case. Offsets are shared between the two, so ascii_upper must keep every byte in
        // its place.
        const std::string u = ascii_upper(line);

        std::size_t lead = 0;
        while (lead < u.size() && is_blank(u[lead]))
            ++lead;
        if (u.compare(lead, 4, "FILE") == 0 &&
            (lead + 4 == u.size() || is_blank(u[lead + 4]) || u[lead + 4] == '"')) {
            const std::size_t s = lead + 4;
            // Closes a track that never reached INDEX 01, so its later INDEX lines cannot attach
            // it to the new file.
            cur_track = -1;
            pending_index00 = 0;
            has_index00 = false;
            pending_pregap = 0;

            std::string fname;
            std::size_t rest = std::string::npos;
            std::size_t q = line.find('"', s);
            if (q != std::string::npos) {
                std::size_t q2 = line.find('"', q + 1);
                if (q2 == std::string::npos || q2 == q + 1)
                    continue;
                fname = line.substr(q + 1, q2 - q - 1);
                rest = q2 + 1;
            } else {
                std::size_t end = 0;
                fname = first_word(line, s, &end);
                if (end == std::string::npos)
                    continue;
                rest = line.find(fname, s) + fname.size();
            }
            // A missing type gives an empty word, which leaves the file marked as not binary.
            std::string type = first_word(line, rest, nullptr);
            // Read no further: the sheet is refused, and thousands of FILE
            // lines would each cost a look in the folder.
            if (sheet.files.size() == kCueMaxFiles) {
                sheet.over_limit = "line " + std::to_string(line_number) + ": FILE \"" + fname + "\" is the " +
                                   std::to_string(kCueMaxFiles + 1) + "th file; a disc holds at most " +
                                   std::to_string(kCueMaxFiles);
                break;
            }

            CueFileRef ref;
            ref.name = fname;
            ref.path = resolve_cue_relative_file(base, fname, &listed);
            ref.binary = ascii_iequal(type, "BINARY");
            ref.exists = exists_not_dir(ref.path);
            sheet.files.push_back(std::move(ref));
            continue;
        }

        int num = 0, mm = 0, ss = 0, ff = 0;
        char type[32] = {0};
        // The leading space matches any indent or none, and 31 leaves room for the terminator in
        // type.
        if (std::sscanf(u.c_str(), " TRACK %d %31s", &num, type) == 2) {
            cur_track = num;
            track_line = line_number;
            cur_audio = std::strstr(type, "AUDIO") != nullptr;
            if (!sheet.files.empty()) {
                // A raw declaration wins over a cooked one in the same file.
                uint32_t& declared = sheet.files.back().declared_sector_size;
                const uint32_t size = declared_sector_size(type);
                // MODE1/2048 followed by AUDIO ends at 2352, and so does the reverse order; an
                // unlisted type changes nothing.
                if (size == kRawSector || declared == 0)
                    declared = size ? size : declared;
            }
            pending_index00 = 0;
            has_index00 = false;
            pending_pregap = 0;
            continue;
        }
        if (std::sscanf(u.c_str(), " INDEX %d %d:%d:%d", &num, &mm, &ss, &ff) == 4) {
            if (cur_track <= 0 || sheet.files.empty())
                continue;
            const int32_t f = msf_frames(mm, ss, ff);
            if (num == 0) {
                pending_index00 = f;
                has_index00 = true;
            } else if (num == 1) {
                // Checked here rather than at TRACK, since a track without INDEX 01 is never added
                // and does not count.
                if (sheet.tracks.size() == kCueMaxTracks) {
                    sheet.over_limit = "line " + std::to_string(track_line) + ": TRACK " + std::to_string(cur_track) +
                                       " is the " + std::to_string(kCueMaxTracks + 1) +
                                       "th track; a disc holds at most " + std::to_string(kCueMaxTracks);
                    break;
                }
                CueTrack t;
                t.number = cur_track;
                t.audio = cur_audio;
                t.file_index = sheet.files.size() - 1;
                t.index01_frames = f;
                t.index00_frames = pending_index00;
                t.has_index00 = has_index00;
                t.pregap_frames = pending_pregap;
                sheet.tracks.push_back(t);
                // Closes the track: a second INDEX 01, or a PREGAP after it, is ignored until the
                // next TRACK.
                cur_track = -1;
            }
            continue;
        }
        if (std::sscanf(u.c_str(), " PREGAP %d:%d:%d", &mm, &ss, &ff) == 3) {
            if (cur_track > 0 && mm >= 0 && ss >= 0 && ff >= 0)
                pending_pregap = msf_frames(mm, ss, ff);
            continue;
        }
        // Everything else (POSTGAP, REM, TITLE, FLAGS, ...) carries nothing
        // the reader needs.
    }
    // A sheet stopped at a limit also arrives here, with ok set and everything read before the
    // limit kept.
    return sheet;
}

} // namespace KestrovanV4
