// The package store: the scan of packages/<id>/<version> folders, and the
// rules that say which installed version and which features a selection
// means, shared by the queries, the selection changes and resolution.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "mods/mod_packages.h"
#include "platform/crash.h"
#include "platform/fs.h"
#include "platform/judgment.h"

namespace fs = std::filesystem;

namespace KestrovanV4 {

namespace {

// Why a link cannot be followed: its target is gone, or it loops.
std::string link_reason(const fs::path& link, const std::error_code& ec)
{
    std::error_code read_ec;
    const fs::path target = fs::read_symlink(link, read_ec);
    if (ec == std::errc::no_such_file_or_directory && !read_ec)
        return "a link to " + target.string() + ", which is not there";
    return "a link that cannot be followed: " + ec.message();
}

// Why an entry of a package folder that is not a folder stands where one
// should: a file, or a link that cannot be followed (its target gone, or a
// loop).
std::string not_a_folder(const fs::path& entry, bool link, const std::error_code& ec)
{
    if (!link || !ec)
        return entry.string() + ": not a folder";
    return entry.string() + ": " + link_reason(entry, ec);
}

// What the status of a folder's place says when it cannot be followed or
// is no folder: the look could not be made (a link whose target is gone, a
// loop, a place that may not be looked at), or what is there is no folder.
Judgment judge_folder_place(const fs::path& place)
{
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(place, ec);
    if (ec)
        return Judgment::could_not_judge(place.string() + ": " + ec.message());
    const bool link = fs::is_symlink(own);
    const fs::file_status status = link ? fs::status(place, ec) : own;
    if (ec || !fs::is_directory(status))
        return Judgment::could_not_judge(not_a_folder(place, link, ec));
    return Judgment::sound();
}

}  // namespace

Judgment judge_player_folder(const fs::path& folder, bool* absent)
{
    *absent = false;
    std::error_code ec;
    (void)fs::symlink_status(folder, ec);
    if (ec == std::errc::no_such_file_or_directory) {
        *absent = true;
        return Judgment::sound();
    }
    const Judgment place = judge_folder_place(folder);
    if (!place.is_sound())
        return place;
    // Listing a folder needs no leave to search it; reaching anything in
    // it does.
    (void)fs::symlink_status(folder / ".", ec);
    if (ec)
        return Judgment::could_not_judge(folder.string() + ": " + ec.message());
    return Judgment::sound();
}

namespace {

// The sub-folders of dir in byte order, links followed, and every other
// entry with the reason it is not one (a package there is not loaded, and
// says why). A listing that could not be made (the folder is gone, may not
// be read, or holds entries that may not be looked at) is a look that could
// not be made, with the folder and the system's message.
Judgment list_folders(const fs::path& dir, std::vector<std::string>& names,
                      std::vector<std::pair<std::string, std::string>>& odd)
{
    names.clear();
    odd.clear();
    PlatformDirEntry* entries = nullptr;
    errno = 0;
    const int32_t n = platform_list_dir(dir.c_str(), &entries);
    if (n < 0)
        return Judgment::could_not_judge(dir.string() + ": " +
                                         std::error_code(errno ? errno : EIO, std::system_category()).message());
    for (int32_t i = 0; i < n; i++) {
        const PlatformDirEntry& e = entries[i];
        bool folder = e.type == PLATFORM_DIR_FOLDER;
        std::error_code ec;
        if (e.type == PLATFORM_DIR_LINK || e.type == PLATFORM_DIR_OTHER)
            folder = fs::is_directory(dir / e.name, ec);
        if (folder)
            names.emplace_back(e.name);
        else
            odd.emplace_back(e.name, not_a_folder(dir / e.name, e.type == PLATFORM_DIR_LINK, ec));
    }
    std::free(entries);
    return Judgment::sound();
}

struct ScannedVersion {
    ScannedVersion(const std::string& i, const std::string& v, fs::path m) : id(i), version(v), manifest(std::move(m))
    {
    }
    std::string id;
    std::string version;
    fs::path manifest;
    bool read = false;
    ModPackage package;
    std::string refusal;  // the reader's message for a manifest it refused
};

// Where a manifest should be: sound when something is there to read (the
// reader then judges it); a look that could not be made when there is none,
// a link leads nowhere or the place may not be looked at. A version folder
// without its manifest is passed over, never taken for an empty one.
Judgment judge_manifest_place(const fs::path& manifest)
{
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(manifest, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return Judgment::could_not_judge(manifest.string() + ": " + ec.message());
    if (!fs::exists(own))
        return Judgment::could_not_judge(manifest.string() + ": missing");
    if (fs::is_symlink(own)) {
        (void)fs::status(manifest, ec);
        if (ec)
            return Judgment::could_not_judge(manifest.string() + ": " + link_reason(manifest, ec));
    }
    return Judgment::sound();
}

// Reads each manifest whose place is sound; a version whose manifest is
// missing, cannot be looked at or is refused stays unread, with the reason.
// Parsing the TOML text is nearly all of a scan's time, and a reader's start
// costs more than a small manifest's reading: one reader reads many
// manifests in turn, each within its own bounds, and up to eight such
// readers run at once once there are more than kManifestsPerReader, so that
// a few manifests that each take their reader's whole allowance do not
// hold a start one after another.
void read_scanned_manifests(std::vector<ScannedVersion>& found)
{
    std::vector<size_t> placed;
    for (size_t i = 0; i < found.size(); i++) {
        const Judgment place = judge_manifest_place(found[i].manifest);
        if (place.is_sound())
            placed.push_back(i);
        else
            found[i].refusal = place.why();
    }
    const size_t groups = std::min<size_t>(ModPackageManager::kManifestReadersAtOnce,
                                           (placed.size() + ModPackageManager::kManifestsPerReader - 1) /
                                               ModPackageManager::kManifestsPerReader);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t g; (g = next.fetch_add(1, std::memory_order_relaxed)) < groups;) {
            std::vector<ModPackageManager::ManifestRead> reads;
            for (size_t k = g; k < placed.size(); k += groups)
                reads.push_back({found[placed[k]].manifest, {}, false, {}});
            ModPackageManager::read_manifests(reads);
            size_t r = 0;
            for (size_t k = g; k < placed.size(); k += groups, r++) {
                ScannedVersion& v = found[placed[k]];
                v.read = reads[r].read;
                v.package = std::move(reads[r].package);
                v.refusal = std::move(reads[r].error);
            }
        }
    };
    std::vector<std::thread> helpers;
    try {
        while (helpers.size() + 1 < groups)
            helpers.emplace_back([&work] {
                platform_crash_thread_init();
                work();
            });
    } catch (const std::system_error&) {
        // Fewer threads only make the scan slower.
    }
    work();
    for (std::thread& t : helpers)
        t.join();
}

}  // namespace

const ModPackage* find_selected(const ModPackageMap& packages, const std::string& package_id,
                                const ModSelection& selection)
{
    auto it = packages.find(package_id);
    if (it == packages.end() || it->second.empty())
        return nullptr;
    const ModPackageVersions& versions = it->second;
    if (!selection.version.empty()) {
        auto v = versions.find(selection.version);
        return v == versions.end() ? nullptr : &v->second;
    }
    // Newest by version order; among equals the first in text order stays.
    auto best = versions.begin();
    for (auto v = std::next(best); v != versions.end(); ++v) {
        if (compare_semver(v->first, best->first) > 0)
            best = v;
    }
    return &best->second;
}

bool is_feature_enabled(const ModPackage& package, const ModSelection& selection, const ModFeature& feature)
{
    if (feature.legacy)
        return selection.enabled;
    const ModFeature* declared = find_feature(package, feature.id);
    if (declared && !declared->legacy) {
        auto it = selection.features.find(feature.id);
        if (it != selection.features.end() && it->second.enabled_set)
            return it->second.enabled;
    }
    return feature.default_enabled;
}

bool has_enabled_feature(const ModPackage& package, const ModSelection& selection)
{
    for (const ModFeature& f : package.features) {
        if (is_feature_enabled(package, selection, f))
            return true;
    }
    return false;
}

std::string effective_option_value(const ModPackage& package, const ModSelection& selection,
                                   const std::string& feature_id, const std::string& option_id)
{
    const ModFeature* feature = find_feature(package, feature_id);
    if (feature && feature->legacy) {
        auto v = selection.values.find(option_id);
        if (v != selection.values.end())
            return v->second;
    } else if (feature) {
        auto f = selection.features.find(feature_id);
        if (f != selection.features.end()) {
            auto v = f->second.values.find(option_id);
            if (v != f->second.values.end())
                return v->second;
        }
    }
    const ModOption* option = find_option(package, feature_id, option_id);
    return option ? option->default_value : std::string();
}

fs::path effective_resource_path(const ModPackage& package, const ModSelection& selection,
                                 const std::string& feature_id, const std::string& resource_id)
{
    const ModFeature* feature = find_feature(package, feature_id);
    if (!feature || feature->legacy)
        return {};
    auto f = selection.features.find(feature_id);
    if (f == selection.features.end())
        return {};
    auto r = f->second.resources.find(resource_id);
    if (r == f->second.resources.end())
        return {};
    return fs::path(r->second);
}

bool conditions_match(const ModPackage& package, const ModSelection& selection, const std::string& feature_id,
                      const std::map<std::string, std::string>& conditions)
{
    for (const auto& [option_id, value] : conditions) {
        if (effective_option_value(package, selection, feature_id, option_id) != value)
            return false;
    }
    return true;
}

ModPackageManager::ModPackageManager(fs::path mods_root) : root(std::move(mods_root)) {}

void ModPackageManager::set_root(const fs::path& mods_root)
{
    root = mods_root;
    packages.clear();
    refused.clear();
    leftovers.clear();
    selections.clear();
    scan_whole_ = false;
    state_read_ = false;
    read_selections_.clear();
}

namespace {

// A folder a removal put aside: the version the player removed, taken out
// of the store whole, whose files could not all be deleted then.
bool is_removal_leftover(const std::string& name)
{
    return name.rfind(ModPackageManager::kRemovalPrefix, 0) == 0;
}

}  // namespace

bool ModPackageManager::remove_put_aside(const fs::path& aside, const Warrant&, std::string* why)
{
    std::error_code ec;
    fs::remove_all(aside, ec);
    if (!ec)
        return true;
    if (why)
        *why = ec.message();
    leftovers[aside.string()] = ec.message();
    return false;
}

bool ModPackageManager::scan(std::string* error)
{
    packages.clear();
    refused.clear();
    leftovers.clear();
    scan_whole_ = false;
    const fs::path dir = root / "packages";
    // Nothing there is nothing installed; anything else that is not a
    // folder (a link whose drive is not mounted, a loop, a file) is a look
    // that could not be made, and says nothing of what is installed. That
    // holds for the mods folder above it too: a packages folder that is
    // not there because the mods folder cannot be followed or searched is
    // not a missing one.
    std::error_code ec;
    (void)fs::symlink_status(dir, ec);
    if (!root.empty() && (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
                          ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::permission_denied)) {
        bool absent = false;
        const Judgment mods = judge_player_folder(root, &absent);
        if (!mods.is_sound()) {
            if (error)
                *error = "cannot scan packages: " + mods.why();
            return false;
        }
    }
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
        scan_whole_ = true;
        return true;
    }
    std::vector<std::string> ids;
    std::vector<std::pair<std::string, std::string>> odd;
    Judgment look = judge_folder_place(dir);
    if (look.is_sound())
        look = list_folders(dir, ids, odd);
    if (!look.is_sound()) {
        if (error)
            *error = "cannot scan packages: " + look.why();
        return false;
    }
    // One package's folders cost that package only: whatever keeps a
    // version out (a folder that cannot be listed, a file or a broken link
    // where a folder should be, a missing manifest) is kept with the
    // reason, and the others are installed.
    auto refuse = [this](const std::string& id, const std::string& version, const std::string& reason) {
        std::string& kept = refused[id][version];
        kept += (kept.empty() ? "" : "\n") + reason;
    };
    for (const auto& [id, why] : odd)
        refuse(id, "", why);
    std::vector<ScannedVersion> found;
    std::vector<std::string> versions;
    for (const std::string& id : ids) {
        const Judgment listed = list_folders(dir / id, versions, odd);
        if (!listed.is_sound()) {
            refuse(id, "", listed.why());
            continue;
        }
        // What the player removed and could not be deleted then is tried
        // again at each scan.
        const Warrant removal = *Judgment::bad("removed by the player").warrant();
        for (const auto& [version, why] : odd) {
            if (is_removal_leftover(version))
                remove_put_aside(dir / id / version, removal);
            else
                refuse(id, version, why);
        }
        for (const std::string& version : versions) {
            if (is_removal_leftover(version))
                remove_put_aside(dir / id / version, removal);
            else
                found.emplace_back(id, version, dir / id / version / "manifest.toml");
        }
    }
    read_scanned_manifests(found);
    std::vector<ScannedVersion*> misplaced;
    for (ScannedVersion& v : found) {
        if (!v.read) {
            if (!v.refusal.empty())
                refuse(v.id, v.version, v.refusal);
        } else if (v.package.id != v.id || v.package.version != v.version) {
            misplaced.push_back(&v);
        } else {
            packages[v.id][v.version] = std::move(v.package);
        }
    }
    // A package unpacked under another folder name (or a version folder 1.0
    // for 1.0.0) is the package its manifest names, and the choices saved
    // for it stay under that name; a second copy of one installed from its
    // own folder is named by where it lies.
    for (const ScannedVersion* v : misplaced) {
        const std::string& id = v->package.id;
        const std::string& version = v->package.version;
        const std::string place = "packages/" + id + "/" + version;
        const auto installed = packages.find(id);
        if (installed != packages.end() && installed->second.count(version))
            refuse(v->id, v->version,
                   v->manifest.string() + ": package path does not match manifest id/version: a copy of " + id + " " +
                       version + ", which is loaded from " + place);
        else
            refuse(id, version,
                   v->manifest.string() + ": package path does not match manifest id/version: its folder must be " +
                       place);
    }
    scan_whole_ = true;
    return true;
}

bool ModPackageManager::selection_refused(const std::string& package_id) const
{
    auto it = refused.find(package_id);
    if (it == refused.end())
        return false;
    // An id folder that could not be listed may hold any version.
    if (it->second.count(std::string()))
        return true;
    const ModSelection& selection = selection_of(package_id);
    if (!selection.version.empty())
        return it->second.count(selection.version) != 0;
    return !find_selected(packages, package_id, selection);
}

std::string ModPackageManager::refused_line(const std::string& id, const std::string& version,
                                           const std::string& reason)
{
    return "mod package " + id + (version.empty() ? "" : " " + version) + " is not loaded: " + reason;
}

std::string ModPackageManager::refused_text() const
{
    std::string text;
    for (const auto& [id, versions] : refused)
        for (const auto& [version, reason] : versions) {
            if (!text.empty())
                text += '\n';
            text += refused_line(id, version, reason);
        }
    return text;
}

std::string ModPackageManager::leftover_line(const std::string& path, const std::string& reason)
{
    return "a removed mod package version is left at " + path + ": " + reason + " (removed at a later start)";
}

std::string ModPackageManager::notes_text() const
{
    std::string text = refused_text();
    for (const auto& [path, reason] : leftovers)
        text += (text.empty() ? "" : "\n") + leftover_line(path, reason);
    return text;
}

const ModSelection& ModPackageManager::selection_of(const std::string& package_id) const
{
    static const ModSelection kNone;
    auto it = selections.find(package_id);
    return it == selections.end() ? kNone : it->second;
}

const ModPackage* ModPackageManager::selected_package(const std::string& package_id) const
{
    return find_selected(packages, package_id, selection_of(package_id));
}

const ModFeature* ModPackageManager::selected_feature(const std::string& package_id,
                                                      const std::string& feature_id) const
{
    const ModPackage* package = selected_package(package_id);
    return package ? find_feature(*package, feature_id) : nullptr;
}

bool ModPackageManager::feature_enabled(const std::string& package_id, const std::string& feature_id) const
{
    const ModPackage* package = selected_package(package_id);
    const ModFeature* feature = package ? find_feature(*package, feature_id) : nullptr;
    return feature && is_feature_enabled(*package, selection_of(package_id), *feature);
}

fs::path ModPackageManager::feature_resource_path(const std::string& package_id, const std::string& feature_id,
                                                  const std::string& resource_id) const
{
    const ModPackage* package = selected_package(package_id);
    return package ? effective_resource_path(*package, selection_of(package_id), feature_id, resource_id) : fs::path();
}

std::string ModPackageManager::feature_option_value(const std::string& package_id, const std::string& feature_id,
                                                    const std::string& option_id) const
{
    const ModPackage* package = selected_package(package_id);
    return package ? effective_option_value(*package, selection_of(package_id), feature_id, option_id) : std::string();
}

}  // namespace KestrovanV4
