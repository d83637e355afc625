// A BIOS profile describes one BIOS image for the code generator: which
// image, where it loads, and the facts about its code the generator and the
// runtime need.
#ifndef KESTROVAN_CONFIG_BIOS_PROFILE_H
#define KESTROVAN_CONFIG_BIOS_PROFILE_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace KestrovanV4 {

struct BiosVectorEntry {
    uint32_t ram_addr = 0;
    int32_t index_reg = 0;
    uint32_t table_rom_addr = 0;
    int32_t table_count = 0;
    uint32_t table_ram_addr = 0;
};

struct BiosAlias {
    uint32_t ram_addr = 0;
    uint32_t target_key = 0;
};

struct AddressCopy {
    std::string name;
    uint32_t rom_lo = 0;
    uint32_t rom_hi = 0;
    uint32_t ram_lo = 0;
    uint32_t runtime_base = 0;
    bool dispatch_from_ram = false;
    bool kernel_bless = false;
};

struct BiosProfile {
    std::filesystem::path config_path;
    std::filesystem::path project_root;
    std::string name;
    std::string id;
    std::filesystem::path image_path;
    uint32_t load_address = 0;
    uint32_t entry_pc = 0;
    uint32_t text_size = 0;
    std::string sha256;
    bool redistributable = false;
    std::filesystem::path seeds;
    std::filesystem::path out_dir;
    bool strict = true;
    std::string out_stem;
    std::vector<BiosVectorEntry> bios_vectors;
    std::vector<BiosAlias> bios_aliases;
    std::vector<AddressCopy> address_copies;
    std::vector<uint32_t> install_slots;
    uint32_t shell_entry_phys = 0;
    uint32_t deliver_event_ret = 0;
};

// Reads and validates a profile; throws std::runtime_error (or the TOML
// library's error for a missing key or wrong type) naming the file.
BiosProfile load_bios_config(const std::filesystem::path& path);

} // namespace KestrovanV4

#endif
