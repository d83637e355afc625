#include "mods/mod_runtime_start.h"

bool mod_runtime_initialize(const std::string& mods_dir, const std::string& game_id, uint32_t entry_pc,
                            const std::string& exe_path, std::string& error)
{
    (void)mods_dir;
    (void)game_id;
    (void)entry_pc;
    (void)exe_path;
    error.clear();
    return true;
}

bool mod_runtime_commit(const std::string& disc_path, std::string& error)
{
    (void)disc_path;
    error.clear();
    return true;
}

bool mod_runtime_clear_for_netplay(std::string& error)
{
    error.clear();
    return true;
}

void mod_runtime_activate_plugins() {}

std::string mod_runtime_effective_disc_path() { return std::string(); }

void mod_runtime_enable_disc_patches() {}

void text_xlate_init(const std::string& game_dir, const std::string& language)
{
    (void)game_dir;
    (void)language;
}

void text_xlate_set_language(const std::string& language) { (void)language; }
