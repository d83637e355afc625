// The mod runtime before the game boots: the one process-wide record with
// the package store, the plan in force and the one the launcher previews,
// the per-sector indexes of the plan's disc patches, and the identity of the
// game and its disc image. Start-up initialises it, commits the selection
// for the chosen disc, activates the plugins and mounts the derived disc
// when the plan has one. Nothing here throws; failures return false with
// one message in the optional error text. Main thread only.
#ifndef KESTROVAN_MODS_MOD_RUNTIME_START_H
#define KESTROVAN_MODS_MOD_RUNTIME_START_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_packages.h"
#include "mods/mod_resolution.h"

namespace KestrovanV4 {

// Sector number -> positions in the active plan's writes or overlays, in
// increasing order.
using ModSectorIndex = std::map<uint32_t, std::vector<uint64_t>>;

struct RuntimeMods {
    ModPackageManager manager;
    ModResolution active;
    ModResolution preview;
    ModSectorIndex raw_write_index;
    ModSectorIndex user_write_index;
    ModSectorIndex raw_overlay_index;
    ModSectorIndex user_overlay_index;
    std::string game_id;
    std::string last_error;
    std::string exe_sha256;
    std::string disc_sha256;
    // Whether disc_sha256 was computed for disc_path (it is only when a
    // selected package pins the disc), and why it is empty when that failed.
    bool disc_sha256_known = false;
    std::string disc_sha256_error;
    std::filesystem::path disc_path;
    std::filesystem::path effective_disc_path;
    uint32_t entry_address = 0;  // top three bits cleared
    // Why the mods are off for this run (the packages folder or the saved
    // choices could not be read); empty when they are on or were never set
    // up. Nothing can then be chosen or saved, so nothing is overwritten.
    std::string unavailable;
    bool unavailable_told = false;  // the commit said so once
    bool initialized = false;
    bool applied = false;
    bool disc_patches_enabled = false;
    bool disc_rejected = false;
    const ModResolution::Plugin* current_plugin = nullptr;
};

// The record; created empty on first use.
RuntimeMods& mod_runtime_state();

// Resets the record, removes what killed runs left in the mods folder
// (derived-disc build files and install staging folders no live process
// holds), scans it, loads the saved selection and fingerprints the
// executable (an unreadable one only leaves its fingerprint empty). Each
// package version the scan refuses is named on standard error with the
// reason, and last_error holds those lines for the launcher. When the
// packages folder or state.toml cannot be read the runtime stays
// uninitialised: the error text holds why, unavailable keeps it and
// last_error says for the launcher that the mods are off and changes
// cannot be saved.
bool mod_runtime_initialize(const std::filesystem::path& mods_root, const std::string& game_id,
                            uint32_t entry_address, const std::filesystem::path& exe_path,
                            std::string* error = nullptr);
// Resolves the selection for the disc image, checks the stock bytes under
// overlays, builds the derived disc, saves the selection (only when a
// choice changed since it was read or last saved: a start that changed
// none leaves state.toml as it is) and only then makes the plan active. A failed commit keeps the plan in force.
// Without an initialised runtime: true, nothing changes; when the runtime
// could not be set up the first such commit says on standard error that
// the game starts without mods, and why.
bool mod_runtime_commit(const std::filesystem::path& disc_path, std::string* error = nullptr);
// Whether the initialised runtime's selection has a package taking part
// (a mod the player chose or one on by default), so a failed commit can
// say whether selected mods are what keeps the game from starting.
bool mod_runtime_has_selected_mods();
// Drops every plan so a netplay session runs unmodified; always true, and
// the error text is always cleared.
bool mod_runtime_clear_for_netplay(std::string* error = nullptr);
// Runs the activation callback of every plugin of the active plan.
void mod_runtime_activate_plugins();
// Lets disc sector reads be patched by the active plan.
void mod_runtime_enable_disc_patches();
// The derived image to boot instead of the chosen disc, or empty.
const std::filesystem::path& mod_runtime_effective_disc_path();
// The active plan's fingerprint, empty without one.
const std::string& mod_runtime_fingerprint();

// The disc fingerprint a resolution of the current selection needs: the
// SHA-256 of disc_path, computed once per path and only while a selected
// package names a disc fingerprint in a target or derives a disc image;
// empty otherwise, and when the image cannot be fingerprinted
// (disc_sha256_error then says why).
const std::string& mod_runtime_disc_sha256_for_selection(RuntimeMods& state);

// Makes sure the plan's derived disc image is in the cache of the mods
// folder, building it with the xdelta3 decoder from the state's disc image
// when it is missing or damaged. out is empty when the plan has none.
bool materialize_derived_disc(const RuntimeMods& state, const ModResolution& plan, std::filesystem::path& out,
                              std::string* error = nullptr);
// For the exit paths: kills a decoder that is building a derived disc now
// and removes the file it was writing (the waiting build then fails).
void mod_derived_disc_abort();
// The time a decoder may write nothing before it is ended and the build
// refused.
constexpr uint64_t kDerivedDiscSilenceLimitSeconds = 60;
// Tests shorten it (0 puts the stated limit back).
void mod_derived_disc_set_silence_limit_for_tests(uint64_t ms);
// Tests hold the launcher's installs on their worker: the gate runs there
// before the archive is read (null: none).
void mod_provider_set_install_gate_for_tests(void (*gate)());
// Removes the build files in the mods folder's cache that no live build
// holds: what a killed program left.
void remove_abandoned_derived_disc_builds(const std::filesystem::path& mods_root);

} // namespace KestrovanV4

#endif
