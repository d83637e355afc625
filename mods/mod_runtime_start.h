// What start-up asks of the mod runtime: scan the installed packages, commit
// the selection for the disc, activate plugins, and the derived disc to
// mount. No mod package support is built yet, so every call answers as a
// run without mods: nothing installed, nothing to commit, no derived disc.
#ifndef KESTROVAN_MODS_MOD_RUNTIME_START_H
#define KESTROVAN_MODS_MOD_RUNTIME_START_H

#include <cstdint>
#include <string>

// Scans mods_dir for packages and the selection state. False with error set
// when the folder cannot be used.
bool mod_runtime_initialize(const std::string& mods_dir, const std::string& game_id, uint32_t entry_pc,
                            const std::string& exe_path, std::string& error);
// Resolves and activates the selection for the disc; false with error set.
bool mod_runtime_commit(const std::string& disc_path, std::string& error);
// Clears every selection so a netplay session runs without mods.
bool mod_runtime_clear_for_netplay(std::string& error);
// Runs the activation callback of every active plugin.
void mod_runtime_activate_plugins();
// The derived disc image to mount instead of the stock disc, or empty.
std::string mod_runtime_effective_disc_path();
// Lets disc sector reads be patched by the active mods.
void mod_runtime_enable_disc_patches();

// Translation tables of the game directory for a language.
void text_xlate_init(const std::string& game_dir, const std::string& language);
void text_xlate_set_language(const std::string& language);

#endif
