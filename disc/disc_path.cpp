/*
 * Turns the path of a picked disc file into the path to mount, the path of its data track and a
 * note for the user. resolve_disc_path makes the path absolute and branches on the extension: a
 * cue sheet is parsed and then kept, refused or replaced by an image, while a single image is
 * looked up in the cue sheets beside it. Both branches edit one DiscPathResolution whose mount and
 * data paths start out as the request, so a branch that returns early leaves the request itself to
 * be mounted.
 */
#include "disc/disc_path.h"

#include "disc/cue_sheet.h"
#include "platform/fs.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace KestrovanV4 {

// The order decides between siblings: with both game.bin and game.iso beside game.cue,
// find_sibling_image takes game.bin.
const char* const kImageExtensions[4] = {".bin", ".img", ".iso", ".car"};

namespace {

bool has_image_extension(const fs::path& p)
{
    for (const char* ext : kImageExtensions) {
        if (path_has_extension_ci(p, ext))
            return true;
    }
    return false;
}

// An empty path stays empty, which resolve_disc_path tests for. When the absolute form cannot be
// found, the path goes on as it was given.
fs::path absolute_or_self(const fs::path& p)
{
    if (p.empty())
        return p;
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a;
}

// fs::status follows links, so a dangling link counts as absent, and so does a path whose status
// cannot be read.
bool path_exists(const fs::path& p)
{
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    return !ec && fs::status_known(st) && st.type() != fs::file_type::not_found;
}

// The file system is asked first, so two names of one file match even through a link. If a file is
// missing or the query fails, the normalized text decides: a/./b.bin equals a/b.bin.
bool same_file_path(const fs::path& a, const fs::path& b)
{
    if (path_exists(a) && path_exists(b)) {
        std::error_code ec;
        if (fs::equivalent(a, b, ec) && !ec)
            return true;
    }
    return a.lexically_normal() == b.lexically_normal();
}

// name ends with ext without regard to letter case: a quick look before
// the path's own extension is taken.
bool ends_with_ci(const std::string& name, const char* ext)
{
    const std::size_t n = std::strlen(ext);
    // The length test comes first because the subtraction would wrap for a name shorter than ext.
    return name.size() >= n && ascii_upper(name.substr(name.size() - n)) == ascii_upper(ext);
}

std::string quoted_name(const fs::path& p) { return "\"" + p.filename().string() + "\""; }

// Every sheet and search of one resolution lists a folder through the same
// DiscFolders, so each folder is listed once however many look into it.
bool cue_owns(const fs::path& cue, const fs::path& image, DiscFolders& folders, CueSheet* sheet)
{
    *sheet = parse_cue_sheet(cue, &folders);
    // A sheet that could not be mounted does not count as an owner even if it lists the image.
    // *sheet is overwritten for each candidate, so its content belongs to the owner only when this
    // function returns true.
    if (!sheet->usable() || !cue_layout_problem(*sheet).empty())
        return false;
    for (const CueFileRef& f : sheet->files) {
        if (same_file_path(f.path, image))
            return true;
    }
    return false;
}

// The cue sheet that mounts image, with its parsed sheet in *sheet.
fs::path find_owning_cue(const fs::path& image, DiscFolders& folders, CueSheet* sheet)
{
    // The sheet of the same name goes first: for game.bin, game.cue wins even if a.cue lists the
    // image too.
    fs::path candidate = image;
    candidate.replace_extension(".cue");
    if (path_exists(candidate) && cue_owns(candidate, image, folders, sheet))
        return candidate;
    std::error_code ec;
    const fs::path parent = image.parent_path();
    if (!fs::is_directory(parent, ec) || ec)
        return {};
    // In name order, the first that owns the image.
    std::vector<std::string> cues;
    for (const std::string& name : folders.names(parent)) {
        if (ends_with_ci(name, ".cue") && path_has_extension_ci(parent / name, ".cue"))
            cues.push_back(name);
    }
    // Sorting makes the choice independent of the order in which the folder is listed.
    std::sort(cues.begin(), cues.end());
    for (const std::string& name : cues) {
        const fs::path e = parent / name;
        // The candidate was already tried above, so it is not parsed a second time.
        if (!same_file_path(e, candidate) && cue_owns(e, image, folders, sheet))
            return e;
    }
    return {};
}

// Tries the sheet's own name with each known extension first, then searches the folder. The search
// also finds spellings the first pass misses where letter case matters, such as game.BIN beside
// game.cue.
fs::path find_sibling_image(const fs::path& cue, DiscFolders& folders)
{
    std::error_code ec;
    for (const char* ext : kImageExtensions) {
        fs::path candidate = cue;
        candidate.replace_extension(ext);
        ec.clear();
        if (path_exists(candidate) && !fs::is_directory(candidate, ec))
            return candidate;
    }
    const fs::path parent = cue.parent_path();
    ec.clear();
    if (!fs::is_directory(parent, ec) || ec)
        return {};
    // In name order, the first image that is no folder. Its name begins
    // with the sheet's stem: only such names are looked at closely.
    const fs::path stem = cue.stem();
    std::vector<std::string> images;
    for (const std::string& name : folders.names(parent)) {
        if (name.compare(0, stem.native().size(), stem.native()) != 0)
            continue;
        const fs::path e = parent / name;
        // The prefix test lets game2.bin through for game.cue; comparing the whole stem drops it.
        if (e.stem() == stem && has_image_extension(e))
            images.push_back(name);
    }
    std::sort(images.begin(), images.end());
    for (const std::string& name : images) {
        const fs::path e = parent / name;
        ec.clear();
        if (!fs::is_directory(e, ec))
            return e;
    }
    return {};
}

// Ends in one of three ways: the sheet is mounted, an image replaces it (cue_fallback), or it is
// refused with a note. After a refusal mount_path is still the sheet and mount_is_cue stays false.
void resolve_cue(DiscPathResolution& r, DiscFolders& folders)
{
    // sheet refers into r.mount_sheet, so it is valid just until the reset further down.
    const CueSheet& sheet = r.mount_sheet.emplace(parse_cue_sheet(r.requested_path, &folders));
    const std::size_t data = sheet.data_file_index();
    const std::string cue_name = quoted_name(r.requested_path);
    // More files or tracks than a disc holds: refused like an impossible
    // track table, whether or not its files are there.
    if (!sheet.over_limit.empty()) {
        r.note = "The cue sheet " + cue_name + " cannot be mounted: " + sheet.over_limit + ".";
        return;
    }
    if (sheet.usable()) {
        // Its files are all there, but a track table that does not fit them
        // would read the wrong sectors: refused, without a fallback that
        // would hide the fault.
        const std::string problem = cue_layout_problem(sheet);
        if (!problem.empty()) {
            r.note = "The cue sheet " + cue_name + " cannot be mounted: " + problem + ".";
            return;
        }
        r.mount_is_cue = true;
        r.data_path = data < sheet.files.size() ? sheet.files[data].path : r.requested_path;
        return;
    }

    fs::path replacement;
    // The data track's own file is the best substitute, then the first BINARY file that exists, in
    // sheet order, and last an image found beside the sheet.
    if (data < sheet.files.size() && sheet.files[data].binary && sheet.files[data].exists) {
        replacement = sheet.files[data].path;
    } else {
        for (const CueFileRef& f : sheet.files) {
            if (f.binary && f.exists) {
                replacement = f.path;
                break;
            }
        }
    }
    if (replacement.empty())
        replacement = find_sibling_image(r.requested_path, folders);

    if (!replacement.empty()) {
        // The mount is no longer a cue sheet, so its parse must not stay behind. From here on
        // sheet dangles; the lines below use copies alone.
        r.mount_sheet.reset();
        r.mount_path = absolute_or_self(replacement);
        r.data_path = r.mount_path;
        r.cue_fallback = true;
        r.note = "The cue sheet " + cue_name + " does not resolve to a usable BINARY payload; falling back to " +
                 quoted_name(r.mount_path) + ". CD audio tracks described by the cue will not be available.";
        return;
    }
    // The reasons go from the general to the particular, so that a failed read is not reported as
    // a sheet without a FILE.
    if (!sheet.ok) {
        r.note = "The cue sheet " + cue_name + " could not be read: it " + platform_file_refusal(sheet.read_error) +
                 ".";
    } else if (sheet.has_non_binary_file()) {
        r.note = "The cue sheet " + cue_name +
                 " references a non-BINARY track payload (WAVE/MP3), which has no fixed sector geometry and "
                 "cannot be mounted.";
    } else if (sheet.files.empty()) {
        r.note = "The cue sheet " + cue_name + " names no FILE.";
    } else {
        std::string list;
        for (const CueFileRef& f : sheet.files) {
            if (f.exists)
                continue;
            if (!list.empty())
                list += ", ";
            list += "\"" + f.name + "\"";
        }
        r.note = "The cue sheet " + cue_name + " references files that are not next to it: " + list + ".";
    }
}

void resolve_image(DiscPathResolution& r, DiscFolders& folders)
{
    CueSheet sheet;
    const fs::path cue = find_owning_cue(r.requested_path, folders, &sheet);
    // Without an owner the resolution stays untouched, and the image is mounted alone without a
    // note.
    if (cue.empty())
        return;
    const std::size_t data = sheet.data_file_index();
    r.mount_path = absolute_or_self(cue);
    r.data_path = data < sheet.files.size() ? sheet.files[data].path : r.requested_path;
    r.mount_is_cue = true;
    r.substituted_cue = true;
    // A sheet with a single track is substituted silently, as it brings no further tracks to tell
    // about.
    if (sheet.tracks.size() > 1) {
        r.note = "Mounting " + quoted_name(r.mount_path) + " instead of " + quoted_name(r.requested_path) +
                 " so the disc's " + std::to_string(sheet.tracks.size()) +
                 " tracks (including CD audio) are available.";
    }
    // Moved last, because the lines above still read its files and tracks.
    r.mount_sheet = std::move(sheet);
}

} // namespace

DiscPathResolution resolve_disc_path(const fs::path& path)
{
    DiscPathResolution r;
    r.requested_path = absolute_or_self(path);
    r.mount_path = r.requested_path;
    r.data_path = r.requested_path;
    if (r.requested_path.empty() || path_has_extension_ci(r.requested_path, ".chd"))
        return r;
    // Lives for one call, so a later resolution lists the folders afresh and sees files added
    // since.
    DiscFolders folders;
    if (path_has_extension_ci(r.requested_path, ".cue"))
        resolve_cue(r, folders);
    else if (has_image_extension(r.requested_path))
        resolve_image(r, folders);
    return r;
}

} // namespace KestrovanV4
