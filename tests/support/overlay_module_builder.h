// Native overlay modules for tests: tests/overlays/modules/test_module.c
// compiled with gcc or Debian's tcc into a shared object, and a cache folder
// laid out as the loader expects, with manifests written beside modules.
#ifndef KESTROVAN_TESTS_SUPPORT_OVERLAY_MODULE_BUILDER_H
#define KESTROVAN_TESTS_SUPPORT_OVERLAY_MODULE_BUILDER_H

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

struct ModuleSpec {
    std::vector<std::string> funcs; // export suffixes as written: "8001A000"
    // Native twins of guest functions: {entry, callee} as written.
    std::vector<std::pair<std::string, std::string>> guests;
    // Native twins of guest functions that make a system call.
    std::vector<std::string> syscallers;
    uint32_t abi = 21;
    bool pair = false;
    uint64_t pair_id = 0;
    bool init = true;
    bool flush = true;
};

// Compiles the module with "gcc" or "tcc" (cached in the build tree by the
// source, headers, compiler and flags) and copies it to path with mode
// 0644. False with a message when the compiler fails or is missing.
bool build_module(const std::string& compiler, const ModuleSpec& spec, const std::string& path, std::string& message);

// <root>/<game>/<compiler>/linux-x64/cg10_a4319b6f_gc<hash>_f0, created
// (each level 0755, so no other user may write).
std::string tier_folder(const std::string& root, const std::string& game, const std::string& compiler,
                        uint32_t config_hash);
void make_private_dirs(const std::string& path);

// Writes text to path with mode 0644.
void write_private_file(const std::string& path, const std::string& text);

// A manifest line set: F entry crc, then R start length per range.
struct ManifestFunc {
    uint32_t entry;
    uint32_t crc;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
};
std::string manifest_text(const std::vector<ManifestFunc>& funcs, const std::string& extra = "");

// The guest function a module's guest twin stands for (see KV_GUEST in
// tests/overlays/modules/test_module.c): eight words calling callee.
std::vector<uint32_t> guest_twin_words(uint32_t callee);

// CRC-32 of bytes of guest RAM, as the manifest states it.
uint32_t guest_crc(uint32_t address, uint32_t length);

} // namespace kvtest

#endif
