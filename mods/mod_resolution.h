// The mod plan that resolution builds from the installed packages and the
// player's selections, and the context a built-in resolver reads.
#ifndef KESTROVAN_MODS_MOD_RESOLUTION_H
#define KESTROVAN_MODS_MOD_RESOLUTION_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_packages.h"
#include "mods/mod_selection.h"

namespace KestrovanV4 {

struct ModResolution {
    // One guarded write: a whole write replaces the guard with bytes, a field
    // write owns only its fields and checks the rest of the guard.
    struct Write {
        struct Field {
            uint64_t offset = 0;  // relative to the write's offset
            std::vector<uint8_t> bytes;
        };
        ModPatchTarget target = ModPatchTarget::main_exe;
        uint64_t offset = 0;
        std::vector<uint8_t> expected;
        std::vector<uint8_t> bytes;
        std::vector<Field> fields;
        std::string package;
        std::string feature;
    };
    struct Overlay {
        ModPatchTarget target = ModPatchTarget::disc_raw;
        uint64_t offset = 0;
        std::vector<uint8_t> payload;
        std::string payload_sha256;
        std::string expected_sha256;
        std::string package;
        std::string feature;
    };
    struct DerivedDisc {
        std::string kind;
        std::filesystem::path patch;
        std::string patch_sha256;
        uint64_t output_size = 0;
        std::string output_sha256;
        std::string package;
    };
    struct Plugin {
        std::string id;
        std::string package;
        std::string feature;
    };
    struct Resource {
        std::string package;
        std::string feature;
        std::string id;
        std::filesystem::path path;
    };
    // A collision: package/feature lost against other_package/other_feature
    // over resource; message is also one of the errors.
    struct Diagnostic {
        std::string message;
        std::string resource;
        std::string package;
        std::string feature;
        std::string other_package;
        std::string other_feature;
    };

    bool ok = false;
    std::string fingerprint;
    std::vector<const ModPackage*> packages;  // dependency order
    std::vector<Write> writes;
    std::vector<Overlay> overlays;
    std::vector<DerivedDisc> derived_discs;
    std::vector<Plugin> plugins;
    std::vector<Resource> resources;
    std::vector<Diagnostic> diagnostics;
    std::vector<std::string> errors;
};

// Read access for a built-in resolver to the other packages of the
// resolution in progress and to every selection.
struct ModBuiltinResolverContext {
    const std::map<std::string, const ModPackage*>* packages = nullptr;
    const std::map<std::string, ModSelection>* selections = nullptr;
};

// The packages that take part in one resolution, by id.
using ModCandidateMap = std::map<std::string, const ModPackage*>;

// "main_exe", "disc_raw" or "disc_user".
const char* mod_target_name(ModPatchTarget target);
// The contested byte at address as "<target>:0x<a>-0x<a+1>".
std::string overlap_resource(ModPatchTarget target, uint64_t address);
// The first address where the bytes two writes own meet with different
// bytes or guards (a's spans in order, then w's, ascending).
bool write_overlap_mismatch(const ModResolution::Write& a, const ModResolution::Write& w, uint64_t& address);

// The writes a declarative package's selected patches produce, in order,
// with their encoding errors.
void append_patch_writes(const ModPackage& package, const ModSelection& selection,
                         std::vector<ModResolution::Write>& writes, std::vector<std::string>& errors);
// Folds duplicates and drops every plugin, write and overlay that disagrees
// with an earlier one, recording why in diagnostics and errors.
void apply_collision_rules(ModResolution& plan);

// The text an accepted plan's fingerprint is the SHA-256 of: one line per
// package, feature, option, write, overlay, derived disc, plugin and resource.
std::string canonical_resolution(const std::vector<const ModPackage*>& packages,
                                 const std::map<std::string, ModSelection>& selections,
                                 const std::vector<ModResolution::Write>& writes,
                                 const std::vector<ModResolution::Overlay>& overlays,
                                 const std::vector<ModResolution::DerivedDisc>& derived_discs,
                                 const std::vector<ModResolution::Plugin>& plugins,
                                 const std::vector<ModResolution::Resource>& resources,
                                 const std::string& disc_sha256);

// The feature is declared and switched on under the selection.
bool mod_feature_on(const ModPackage& package, const ModSelection& selection, const std::string& feature_id);

} // namespace KestrovanV4

#endif
