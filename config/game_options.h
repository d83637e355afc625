// Which guest RAM locations hold a game's own options (game_options.toml
// beside game.toml), so their values survive a restart.
#ifndef KESTROVAN_CONFIG_GAME_OPTIONS_H
#define KESTROVAN_CONFIG_GAME_OPTIONS_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace KestrovanV4 {

struct GameOption {
    std::string name;
    uint32_t addr = 0;
    int32_t size = 1;           // 1 or 2 bytes, little-endian
    int32_t init_store_pc = 0;  // kept, not used by the runtime
    bool has_range = false;
    int64_t min = 0;
    int64_t max = 0;
};

// The [[option]] entries in file order; empty when the file is missing.
// Throws on syntax errors, missing keys, wrong types, bad sizes and ranges.
std::vector<GameOption> load_game_options(const std::filesystem::path& path);

} // namespace KestrovanV4

#endif
