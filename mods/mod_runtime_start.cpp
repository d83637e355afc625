#include "mods/mod_runtime_start.h"

#include <cstdio>

#include "host/mod_present.h"
#include "mods/mod_image_hash.h"
#include "mods/mod_registry.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace KestrovanV4 {

namespace {

void set_error(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

void clear_indexes(RuntimeMods& s)
{
    s.raw_write_index.clear();
    s.user_write_index.clear();
    s.raw_overlay_index.clear();
    s.user_overlay_index.clear();
}

void build_indexes(RuntimeMods& s)
{
    clear_indexes(s);
    const std::vector<ModResolution::Write>& writes = s.active.writes;
    for (uint64_t i = 0; i < writes.size(); ++i) {
        const ModResolution::Write& w = writes[i];
        if (w.target == ModPatchTarget::disc_raw)
            s.raw_write_index[uint32_t(w.offset / 2352)].push_back(i);
        else if (w.target == ModPatchTarget::disc_user)
            s.user_write_index[uint32_t(w.offset / 2048)].push_back(i);
    }
    const std::vector<ModResolution::Overlay>& overlays = s.active.overlays;
    for (uint64_t j = 0; j < overlays.size(); ++j) {
        const ModResolution::Overlay& o = overlays[j];
        if (o.payload.empty())
            continue;
        const bool raw = o.target == ModPatchTarget::disc_raw;
        const uint64_t size = raw ? 2352 : 2048;
        ModSectorIndex& index = raw ? s.raw_overlay_index : s.user_overlay_index;
        // Resolution refuses an overlay whose end does not fit 64 bits.
        const uint64_t last = (o.offset + (o.payload.size() - 1)) / size;
        for (uint64_t sector = o.offset / size; sector <= last; ++sector)
            index[uint32_t(sector)].push_back(j);
    }
}

// The stock bytes under every overlay that names them must be the ones the
// package was made for.
bool check_stock_overlays(const RuntimeMods& s, const ModResolution& plan, std::string& why)
{
    for (const ModResolution::Overlay& o : plan.overlays) {
        if (o.expected_sha256.empty())
            continue;
        std::string hash;
        if (!sha256_disc_range(s.disc_path, o.target, o.offset, o.payload.size(), hash, &why))
            return false;
        if (hash != o.expected_sha256) {
            why = o.package + "/" + o.feature + ": stock overlay range checksum failed";
            return false;
        }
    }
    return true;
}

// Whether a package taking part in the selection (its chosen version
// installed, a feature of it on, by choice or by default) satisfies test.
template <typename Test>
bool any_package_taking_part(const ModPackageManager& manager, Test test)
{
    static const ModSelection kNone;
    for (const auto& entry : manager.packages) {
        auto chosen = manager.selections.find(entry.first);
        const ModSelection& sel = chosen == manager.selections.end() ? kNone : chosen->second;
        const ModPackage* p = find_selected(manager.packages, entry.first, sel);
        if (p && has_enabled_feature(*p, sel) && test(*p))
            return true;
    }
    return false;
}

// A package taking part that names a disc fingerprint in any of its
// targets, or that derives a disc image from the player's: only then is the
// whole image read to hash it. A derived image is cached under the plan's
// fingerprint, so the disc it was made from must be part of it, or the
// image made from one disc would be mounted for another.
bool selection_pins_disc(const ModPackageManager& manager)
{
    return any_package_taking_part(manager, [](const ModPackage& p) {
        if (!p.derived_discs.empty())
            return true;
        for (const ModTarget& t : p.targets) {
            if (!t.disc_sha256.empty())
                return true;
        }
        return false;
    });
}

} // namespace

const std::string& mod_runtime_disc_sha256_for_selection(RuntimeMods& s)
{
    if (s.disc_sha256_known || !selection_pins_disc(s.manager))
        return s.disc_sha256;
    std::string hash;
    s.disc_sha256_error.clear();
    if (!sha256_file(s.disc_path, hash, &s.disc_sha256_error))
        hash.clear();
    s.disc_sha256 = hash;
    s.disc_sha256_known = true;
    return s.disc_sha256;
}

bool mod_runtime_has_selected_mods()
{
    const RuntimeMods& s = mod_runtime_state();
    return s.initialized && any_package_taking_part(s.manager, [](const ModPackage&) { return true; });
}

RuntimeMods& mod_runtime_state()
{
    static RuntimeMods s_mods;
    return s_mods;
}

bool mod_runtime_initialize(const fs::path& mods_root, const std::string& game_id, uint32_t entry_address,
                            const fs::path& exe_path, std::string* error)
{
    RuntimeMods& s = mod_runtime_state();
    s.manager.set_root(fs::path());
    s.active = ModResolution();
    s.preview = ModResolution();
    clear_indexes(s);
    s.game_id.clear();
    s.last_error.clear();
    s.exe_sha256.clear();
    s.disc_sha256.clear();
    s.disc_sha256_known = false;
    s.disc_sha256_error.clear();
    s.disc_path.clear();
    s.effective_disc_path.clear();
    s.entry_address = 0;
    s.unavailable.clear();
    s.unavailable_told = false;
    s.initialized = s.applied = s.disc_patches_enabled = s.disc_rejected = false;
    s.current_plugin = nullptr;

    s.manager.set_root(mods_root);
    // What a killed or crashed run left goes now, whatever is selected
    // (a build only sweeps the cache when a plan needs a derived disc).
    remove_abandoned_derived_disc_builds(mods_root);
    s.manager.remove_abandoned_installs();
    s.game_id = game_id;
    s.entry_address = entry_address & 0x1FFFFFFFu;
    std::string why;
    const bool scanned = s.manager.scan(&why);
    const bool loaded = scanned && s.manager.load_state(&why);
    // A package the scan refuses is left out of the game but not silently:
    // it is named here, and the launcher's mod pages start with the same
    // words.
    s.last_error = s.manager.notes_text();
    for (const auto& [id, versions] : s.manager.refused)
        for (const auto& [version, reason] : versions)
            std::fprintf(stderr, "kestrovan: %s\n", ModPackageManager::refused_line(id, version, reason).c_str());
    for (const auto& [path, reason] : s.manager.leftovers)
        std::fprintf(stderr, "kestrovan: %s\n", ModPackageManager::leftover_line(path, reason).c_str());
    if (!loaded) {
        // Choices that could not be read are not overwritten by defaults:
        // the pages say so and refuse changes, and nothing is saved.
        s.unavailable = why;
        s.last_error += (s.last_error.empty() ? "" : "\n") +
                        std::string("mods are off for this run, and changes here cannot be saved: ") + why;
        set_error(error, why);
        return false;
    }
    if (!sha256_file(exe_path, s.exe_sha256, &why))
        s.exe_sha256.clear();
    s.initialized = true;
    return true;
}

bool mod_runtime_commit(const fs::path& disc_path, std::string* error)
{
    RuntimeMods& s = mod_runtime_state();
    if (!s.initialized) {
        if (!s.unavailable.empty() && !s.unavailable_told) {
            std::fprintf(stderr, "kestrovan: the game starts without mods: %s\n", s.unavailable.c_str());
            s.unavailable_told = true;
        }
        return true;
    }
    if (disc_path != s.disc_path) {
        s.disc_path = disc_path;
        s.disc_sha256.clear();
        s.disc_sha256_known = false;
        s.disc_sha256_error.clear();
    }
    ModResolution plan = s.manager.resolve(s.game_id, s.exe_sha256, mod_runtime_disc_sha256_for_selection(s));
    s.preview = plan;
    if (!plan.ok) {
        s.last_error.clear();
        for (const std::string& e : plan.errors) {
            if (!s.last_error.empty())
                s.last_error += '\n';
            s.last_error += e;
        }
        // Targets that pin the disc cannot match an image that could not
        // be fingerprinted: say why it could not.
        if (!s.disc_sha256_error.empty())
            s.last_error += "\n" + s.disc_sha256_error;
        set_error(error, s.last_error);
        return false;
    }
    std::string why;
    if (!check_stock_overlays(s, plan, why)) {
        s.last_error = why;
        set_error(error, why);
        return false;
    }
    // The derived image is made from the player's disc and cached under a
    // fingerprint that holds the disc's: it is built or found only for a
    // disc whose fingerprint is known.
    if (!plan.derived_discs.empty() && s.disc_sha256.empty()) {
        s.last_error = s.disc_path.empty() ? plan.derived_discs.front().package +
                                                 ": a derived disc is made from the game's disc image, and none "
                                                 "is chosen"
                                           : s.disc_sha256_error;
        set_error(error, s.last_error);
        return false;
    }
    fs::path derived;
    if (!materialize_derived_disc(s, plan, derived, &s.last_error)) {
        set_error(error, s.last_error);
        return false;
    }
    if (s.manager.choices_changed() && !s.manager.save_state(&s.last_error)) {
        // The store's words name no file: say which and what it holds.
        s.last_error = "the mod choices cannot be saved in " + (s.manager.root / "state.toml").string() + ": " +
                       s.last_error;
        set_error(error, s.last_error);
        return false;
    }
    s.active = std::move(plan);
    build_indexes(s);
    s.effective_disc_path = std::move(derived);
    s.applied = false;
    s.last_error.clear();
    return true;
}

bool mod_runtime_clear_for_netplay(std::string* error)
{
    RuntimeMods& s = mod_runtime_state();
    if (error)
        error->clear();
    if (!s.initialized)
        return true;
    s.active = ModResolution();
    s.preview = ModResolution();
    clear_indexes(s);
    s.effective_disc_path.clear();
    s.applied = s.disc_patches_enabled = s.disc_rejected = false;
    s.last_error.clear();
    std::printf("kestrovan: mods cleared for netplay (vanilla session)\n");
    std::fflush(stdout);
    return true;
}

void mod_runtime_activate_plugins()
{
    RuntimeMods& s = mod_runtime_state();
    if (!s.initialized || !s.active.ok)
        return;
    for (const ModResolution::Plugin& p : s.active.plugins) {
        // Artwork a plugin picks is accepted only from its own package.
        const ModPackage* package = s.manager.selected_package(p.package);
        mod_present_set_package_dir(package ? package->directory.c_str() : nullptr);
        s.current_plugin = &p;
        mod_invoke_activation_plugin(p.id);
        s.current_plugin = nullptr;
    }
    mod_present_set_package_dir(nullptr);
}

void mod_runtime_enable_disc_patches() { mod_runtime_state().disc_patches_enabled = true; }

const fs::path& mod_runtime_effective_disc_path() { return mod_runtime_state().effective_disc_path; }

const std::string& mod_runtime_fingerprint() { return mod_runtime_state().active.fingerprint; }

} // namespace KestrovanV4
