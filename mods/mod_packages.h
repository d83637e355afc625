// Installed mod packages: the records one package version's manifest.toml is
// read into, the shared rules for ids, versions, option values and safe
// names, the manifest reader, and the package store of the mods folder with
// the player's selections. Packages never change after they were read.
#ifndef KESTROVAN_MODS_MOD_PACKAGES_H
#define KESTROVAN_MODS_MOD_PACKAGES_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mods/mod_selection.h"
#include "platform/judgment.h"

namespace KestrovanV4 {

struct ModResolution;

enum class ModOptionType : uint32_t { boolean = 0, choice = 1, integer = 2 };
enum class ModConstraintKind : uint32_t { ordered_integer = 0, requires_feature = 1 };
// disc_raw addresses raw 2352-byte sectors, disc_user the 2048 user bytes of
// each sector.
enum class ModPatchTarget : uint32_t { main_exe = 0, disc_raw = 1, disc_user = 2 };
enum class ModValueEncoding : uint32_t { u8 = 0, u16le = 1, u32le = 2, mips_lui_ori_u32 = 3 };
enum class ModIntegerPredicateOp : uint32_t { eq = 0, ne = 1, lt = 2, le = 3, gt = 4, ge = 5 };

// Bytes an encoded value occupies in the guard (a LUI/ORI pair is two words)
// and the largest value the encoding carries.
uint64_t mod_encoding_width(ModValueEncoding e);
uint64_t mod_encoding_max(ModValueEncoding e);

struct ModAuthorLink {
    std::string name;
    std::string url;
};

struct ModTarget {
    std::string game_id;  // "*" for any game
    std::string exe_sha256;
    std::string disc_sha256;
};

struct ModRequirement {
    std::string id;
    std::string version = "*";
};

struct ModFeature {
    std::string id;
    std::string name;
    std::string author;
    std::string description;
    std::string group = "General";
    bool default_enabled = false;
    bool hidden = false;
    // Only the one feature a package without [[feature]] tables is given.
    bool legacy = false;
};

struct ModChoice {
    std::string value;
    std::string label;
};

struct ModOption {
    std::string feature;
    std::string id;
    std::string label;
    std::string description;
    std::string group = "General";
    ModOptionType type = ModOptionType::boolean;
    std::string default_value;
    int64_t min = 0;
    int64_t max = 0;
    int64_t step = 1;
    std::vector<ModChoice> choices;
    std::string disabled_by;
};

struct ModConstraint {
    std::string feature;
    ModConstraintKind kind = ModConstraintKind::ordered_integer;
    uint32_t nonincreasing = 0;
    std::vector<std::string> options;
    std::string requires_feature;
    std::string requires_option;
    std::string requires_value;
};

struct ModPatchField {
    uint64_t offset = 0;
    std::vector<uint8_t> replace;
    std::string option;
    ModValueEncoding encoding = ModValueEncoding::u8;
    int64_t addend = 0;
};

struct ModPatch {
    std::string feature;
    ModPatchTarget target = ModPatchTarget::main_exe;
    uint64_t offset = 0;
    std::vector<uint8_t> expected;
    std::vector<uint8_t> replace;
    std::string replace_from_option;
    ModValueEncoding encoding = ModValueEncoding::u8;
    uint64_t replace_from_offset = 0;
    int64_t addend = 0;
    bool omit_when_default = false;
    std::string when_option;
    std::string when_value;
    std::map<std::string, std::string> when;
    bool has_when_integer = false;
    std::string when_integer_option;
    ModIntegerPredicateOp when_integer_op = ModIntegerPredicateOp::eq;
    int64_t when_integer_value = 0;
    std::vector<ModPatchField> fields;
    int64_t order = 0;
};

struct ModOverlay {
    std::string feature;
    ModPatchTarget target = ModPatchTarget::disc_raw;
    uint64_t offset = 0;
    std::filesystem::path file;
    std::string sha256;
    std::string expected_sha256;
    uint64_t payload_size = 0;
    std::map<std::string, std::string> when;
    bool has_when_feature = false;
    std::string when_feature_package;
    std::string when_feature_feature;
    bool when_feature_enabled = true;
    int64_t order = 0;
};

struct ModPlugin {
    std::string feature;
    std::string id;
    std::map<std::string, std::string> when;
    int64_t order = 0;
};

struct ModResource {
    std::string feature;
    std::string id;
    std::string label;
    std::string description;
    std::string file_patterns;
    std::string file_description;
    std::string format = "file";
    bool required = false;
};

struct ModDerivedDisc {
    std::string kind = "vcdiff";
    std::filesystem::path patch;
    std::string patch_sha256;
    int64_t output_size = 0;
    std::string output_sha256;
    std::string when_option;
    std::string when_value;
    std::map<std::string, std::string> when;
};

struct ModPackage {
    uint32_t format_version = 0;
    std::string id;
    std::string version;
    std::string name;
    std::string author;
    std::vector<ModAuthorLink> author_links;
    std::string description;
    std::string license;
    std::string source_name;
    std::string source_url;
    std::string resolver = "declarative";  // or "builtin:<id>"
    std::string save_compatibility = "shared";  // or "isolated"
    std::filesystem::path directory;
    std::vector<ModTarget> targets;
    std::vector<ModRequirement> dependencies;
    std::vector<std::string> conflicts;
    std::vector<ModFeature> features;
    std::vector<ModOption> options;
    std::vector<ModConstraint> constraints;
    std::vector<ModPatch> patches;
    std::vector<ModOverlay> overlays;
    std::vector<ModPlugin> plugins;
    std::vector<ModResource> resources;
    std::vector<ModDerivedDisc> derived_discs;
};

struct SemanticVersion {
    int64_t major = 0;
    int64_t minor = 0;
    int64_t patch = 0;
    std::string prerelease;
    bool valid = false;
};

// Shared rules of the package code. None of them throws for bad input.

// 1 to 96 bytes of a-z, 0-9, '-', '.', '_', neither starting nor ending in '.'.
bool valid_id(const std::string& id);
// MAJOR.MINOR.PATCH with an optional "-" and free pre-release text.
SemanticVersion parse_semver(const std::string& text);
// Version order; texts that are not versions compare as plain bytes.
int compare_semver(const std::string& a, const std::string& b);
// Requirements: "" or "*", ">=V", "<=V", ">V", "<V", "^V", or an exact text.
bool version_satisfies(const std::string& version, const std::string& requirement);
// Hex digits with blanks and '_' allowed between them; false on an odd count
// or a non-digit.
bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>& out);
// Only the form an integer prints as: no '+', blanks or leading zeros.
bool parse_canonical_int64(const std::string& text, int64_t& out);
bool valid_option_value(const ModOption& option, const std::string& value);
// Whether every option value plus the addend fits the encoding.
bool option_range_fits_encoding(const ModOption& option, ModValueEncoding encoding, int64_t addend);
// The current value of an option, by id.
using ModOptionValueFn = std::function<std::string(const std::string& option_id)>;
// Evaluates an ordered_integer constraint; any other kind gives false. The
// detail of a failure goes to *error when error is not null.
bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint, const ModOptionValueFn& value_of,
                          std::string* error = nullptr);
const ModFeature* find_feature(const ModPackage& package, const std::string& feature_id);
const ModOption* find_option(const ModPackage& package, const std::string& feature_id, const std::string& option_id);
const ModOption* find_option(const std::vector<ModOption>& options, const std::string& feature_id,
                             const std::string& option_id);
// SHA-256 of the bytes as 64 lower-case hex digits.
std::string fingerprint_text(std::string_view text);
// Two lower-case hex digits per byte, no separators.
std::string hex_bytes(const uint8_t* data, size_t size);
std::string hex_bytes(const std::vector<uint8_t>& bytes);
// A relative name that stays below the folder it is joined to, judged on the
// text alone (both '/' and '\' separate).
bool safe_archive_name(const std::string& name);
// How many parts path has below folder (0 when it is folder itself), or -1
// when it lies elsewhere; compared part by part, so both should be resolved
// paths.
int path_depth_below(const std::filesystem::path& path, const std::filesystem::path& folder);
// A folder of the player's that holds what is to be read (the mods folder,
// the translations folder), looked at before anything in it: sound when it
// is a folder that may be searched, or when nothing is there (*absent set:
// nothing to read). A link there that leads nowhere or loops, a file where
// the folder should be, or a folder that may not be searched is a look that
// could not be made, naming the folder and why.
Judgment judge_player_folder(const std::filesystem::path& folder, bool* absent);
// Whole regular file of at most 256 MiB; the reason goes to *error.
bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& out, std::string* error = nullptr);
// Unpacks a whole ZIP archive (stored and deflated entries) into an
// existing folder with the installer's checks: every name must be safe and
// land below the folder, every checksum must hold, no two entries may
// share bytes of the archive, and no two may name the same file, folder or
// link. Every part of a name is resolved against what was unpacked before
// anything is created under it, and no link on disk is followed. Entries a
// Unix archiver marked executable are made executable; its symbolic links
// are kept when they lead inside the folder (also once everything is
// unpacked) and refused otherwise. The archive is read in pieces and
// entries are inflated straight to their files through a small buffer, so
// memory stays bounded whatever the sizes. Limits: 65535 entries, 65535
// folders, 8 GiB expanded in all (each folder counted as 4 KiB), names
// that lead at most 128 folders or 4095 bytes deep once links are
// followed. On failure the folder may hold part of the archive.
// links_leaving, when given, receives each top-level folder that a kept
// link leaves on its way (through the folder itself), with that link as
// "name -> target": such a folder cannot be moved away on its own.
bool extract_zip_archive(const std::filesystem::path& archive, const std::filesystem::path& folder,
                         std::string* error = nullptr, std::map<std::string, std::string>* links_leaving = nullptr);

// Installed versions of each package: package id -> version text -> package.
using ModPackageVersions = std::map<std::string, ModPackage>;
using ModPackageMap = std::map<std::string, ModPackageVersions>;
// Package versions the scan found but does not install: package id ->
// version text -> why ("<manifest path>: <first broken rule>"; several
// reasons for one version joined by line feeds). A manifest the reader refuses is kept under its folders' names;
// one in a folder that does not match it under its own id and version (the
// package its choices name), or under its folders' names when that id and
// version are installed from their own folder; an id folder that cannot be
// listed under its name with the empty version.
using ModRefusedMap = std::map<std::string, std::map<std::string, std::string>>;

// What a selection means for the installed packages. A selection never
// stored for an id is the empty one.

// The version a selection means: the pinned one (none when it is not
// installed), else the newest by version order.
const ModPackage* find_selected(const ModPackageMap& packages, const std::string& package_id,
                                const ModSelection& selection);
bool is_feature_enabled(const ModPackage& package, const ModSelection& selection, const ModFeature& feature);
// At least one feature is on: the version is active.
bool has_enabled_feature(const ModPackage& package, const ModSelection& selection);
// The chosen value, else the declared default, else "".
std::string effective_option_value(const ModPackage& package, const ModSelection& selection,
                                   const std::string& feature_id, const std::string& option_id);
std::filesystem::path effective_resource_path(const ModPackage& package, const ModSelection& selection,
                                              const std::string& feature_id, const std::string& resource_id);
// Every option id -> value pair equals the option's effective value.
bool conditions_match(const ModPackage& package, const ModSelection& selection, const std::string& feature_id,
                      const std::map<std::string, std::string>& conditions);

// The feature constraints under a selection. A constraint binds only while
// its own feature is on.
bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* message = nullptr);
// At the first broken constraint: false, its feature id and its message.
bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection, std::string* feature,
                                   std::string* message);
// Switches on, explicitly, every feature that feature_id requires (with the
// required option values), recursively; visiting ends cycles.
bool apply_feature_requirements(const ModPackage& package, ModSelection& selection, const std::string& feature_id,
                                std::set<std::string>& visiting, std::string* error = nullptr);
// Switches off, explicitly, every enabled feature whose requirement no
// longer holds, until nothing changes.
void cascade_unsatisfied_feature_requirements(const ModPackage& package, ModSelection& selection);

// The mods folder: installed package versions under packages/<id>/<version>,
// the player's selections saved in state.toml, and archives installed
// through a staging folder. Nothing throws: failures return false with one
// message in the optional error text. Main thread only.
class ModPackageManager {
public:
    std::filesystem::path root;
    ModPackageMap packages;
    // May name packages that are not installed; nothing removes an entry.
    std::map<std::string, ModSelection> selections;
    // The package versions of the last scan that are not installed (a
    // manifest this build refuses, a folder that does not match its
    // manifest, a folder that cannot be read, a file or a link that cannot
    // be followed where a folder should be): a player who put them there
    // (or chose them under an earlier build) is told which and why, and the
    // other packages are installed as usual.
    ModRefusedMap refused;
    // Folders of versions the player removed that could not be deleted
    // whole (their path -> the system's message): out of the store, named,
    // and deleted again at each scan.
    std::map<std::string, std::string> leftovers;

    // How many readers of manifests a scan runs at once at most.
    static constexpr size_t kManifestReadersAtOnce = 8;
    // How many manifests one reader reads in turn before a scan starts
    // another beside it.
    static constexpr size_t kManifestsPerReader = 128;
    // The name a removed version's folder takes beside the versions (and
    // then the version), so that it leaves the store whole before its files
    // are deleted; the scan passes over such folders and deletes them.
    static constexpr const char* kRemovalPrefix = ".removing-";

    ModPackageManager() = default;
    explicit ModPackageManager(std::filesystem::path mods_root);

    // Forgets packages, refused versions and selections; touches no file.
    void set_root(const std::filesystem::path& mods_root);
    // Rereads packages from disk; versions that cannot be installed (see
    // refused; a missing manifest among them) are kept in refused with the
    // reason, and what earlier removals left is deleted (see leftovers).
    // Selections stay. Fails only when the mods folder or the packages
    // folder itself cannot be looked at (a link whose target is gone, a
    // loop, a file, a folder that may not be searched or listed): nothing
    // is then known of what is installed. Neither folder there is nothing
    // installed.
    bool scan(std::string* error = nullptr);
    // Whether the version a selection of package_id means is a refused one:
    // the pinned version, or with none pinned, a package with refused
    // versions and none installed; any version of an id folder that could
    // not be listed or is no folder.
    bool selection_refused(const std::string& package_id) const;
    // "mod package <id> <version> is not loaded: <reason>", the version
    // left out when it is empty.
    static std::string refused_line(const std::string& id, const std::string& version, const std::string& reason);
    // One refused_line for each refused version, in id and version order,
    // joined by line feeds; empty when none.
    std::string refused_text() const;
    // "a removed mod package version is left at <path>: <reason> (removed
    // at a later start)".
    static std::string leftover_line(const std::string& path, const std::string& reason);
    // refused_text, then a leftover_line for each leftover: what the scan
    // passed over, for standard error and the mod pages' status line.
    std::string notes_text() const;

    const ModPackage* selected_package(const std::string& package_id) const;
    const ModFeature* selected_feature(const std::string& package_id, const std::string& feature_id) const;
    bool feature_enabled(const std::string& package_id, const std::string& feature_id) const;
    std::filesystem::path feature_resource_path(const std::string& package_id, const std::string& feature_id,
                                                const std::string& resource_id) const;
    std::string feature_option_value(const std::string& package_id, const std::string& feature_id,
                                     const std::string& option_id) const;

    // Selection changes; a refused change leaves everything as it was.
    bool set_enabled(const std::string& package_id, bool enabled, std::string* error = nullptr);
    bool select_version(const std::string& package_id, const std::string& version, std::string* error = nullptr);
    // Deletes an installed version that is neither active nor needed by an
    // active package: its folder is first renamed beside the versions (out
    // of the store whole), then deleted; what cannot be deleted stays among
    // the leftovers, and the removal still succeeds.
    bool remove_version(const std::string& package_id, const std::string& version, std::string* error = nullptr);
    bool set_option(const std::string& package_id, const std::string& option_id, const std::string& value,
                    std::string* error = nullptr);
    bool set_feature_enabled(const std::string& package_id, const std::string& feature_id, bool enabled,
                             std::string* error = nullptr);
    bool set_feature_option(const std::string& package_id, const std::string& feature_id,
                            const std::string& option_id, const std::string& value, std::string* error = nullptr);
    bool set_feature_resource_path(const std::string& package_id, const std::string& feature_id,
                                   const std::string& resource_id, const std::filesystem::path& path,
                                   std::string* error = nullptr);

    // state.toml in root. A failed load keeps what was read before the
    // failure; a failed save leaves the previous file in place. A state.toml
    // that cannot be looked at (a link whose target is gone, a loop) fails
    // the load. Only choices that were read can be saved: before a load
    // that succeeded, save_state fails and writes nothing. A save writes
    // only when the text differs from the file's. Choices kept for a
    // version that is not installed are written whole when the scan could
    // not see it (refused, or no whole scan).
    bool load_state(std::string* error = nullptr);
    bool save_state(std::string* error = nullptr) const;
    // Whether the selections differ from those last read or saved: a
    // start that changed no choice has nothing to save.
    bool choices_changed() const { return !state_read_ || selections != read_selections_; }

    // The plan of the installed packages and selections for one game, its
    // executable and its disc image (SHA-256 texts, empty when unknown).
    // Every problem is an error of the result; nothing is changed.
    ModResolution resolve(const std::string& game_id, const std::string& exe_sha256,
                          const std::string& disc_sha256) const;

    // Unpacks a mod archive (ZIP) into packages/<id>/<version> and registers
    // it; selections are not changed. On failure nothing is left behind.
    bool install_archive(const std::filesystem::path& archive, std::string* installed_id = nullptr,
                         std::string* installed_version = nullptr, std::string* error = nullptr);
    // The install's work on disk alone: unpacks into packages/<id>/<version>
    // below mods_root and gives the package it put there, read from its
    // manifest. Touches no manager, so it may run on another thread while
    // the manager is in use; take_unpacked then registers the package (and
    // only it: the rest of the store is not read again).
    static bool unpack_archive(const std::filesystem::path& mods_root, const std::filesystem::path& archive,
                               ModPackage& package, std::string* error = nullptr);
    void take_unpacked(ModPackage&& package);
    // Removes the staging folders that no live install holds: what an
    // install left when its program was killed.
    void remove_abandoned_installs() const;

    // Reads and validates one manifest.toml into package. On failure the
    // message is "<path>: <first broken rule>", package is partly filled and
    // must not be used.
    static bool read_manifest(const std::filesystem::path& manifest_path, ModPackage& package,
                              std::string* error = nullptr);
    // A manifest to read, and what became of it (as read_manifest says).
    struct ManifestRead {
        std::filesystem::path path;
        ModPackage package;
        bool read = false;
        std::string error;
    };
    // Reads each as read_manifest would, the TOML of all of them in as few
    // starts of the reader as they allow.
    static void read_manifests(std::vector<ManifestRead>& manifests);

private:
    const ModSelection& selection_of(const std::string& package_id) const;
    // Deletes a folder a removal put aside; what stays is a leftover.
    bool remove_put_aside(const std::filesystem::path& aside, const Warrant& removal, std::string* why = nullptr);

    // The last scan listed the packages folder (or found none).
    bool scan_whole_ = false;
    // The selections as last read or saved, and whether there were any.
    mutable bool state_read_ = false;
    mutable std::map<std::string, ModSelection> read_selections_;
};

} // namespace KestrovanV4

#endif
