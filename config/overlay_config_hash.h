// The "gc" part of the overlay module cache folder name: one 32-bit number
// over exactly the GameConfig members that shape generated overlay code.
#ifndef KESTROVAN_CONFIG_OVERLAY_CONFIG_HASH_H
#define KESTROVAN_CONFIG_OVERLAY_CONFIG_HASH_H

#include <cstdint>
#include <string_view>
#include <vector>

#include "config/game_config.h"

namespace KestrovanV4 {

// Running 32-bit FNV-1a. Numbers enter as four little-endian bytes, labels
// as their characters and a zero byte.
struct ConfigHash {
    uint32_t value = 0x811C9DC5u;

    void bytes(const void* data, size_t size);
    void u32(uint32_t v);
    void label(std::string_view text);
    // The label, the number of distinct values, then those values ascending.
    void words(std::string_view label_text, std::vector<uint32_t> values);
};

uint32_t overlay_codegen_config_hash(const GameConfig& cfg);

} // namespace KestrovanV4

#endif
