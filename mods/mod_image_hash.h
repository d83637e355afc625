// SHA-256 fingerprints of the files mods name: the game's executable, a disc
// image (a CHD by its decoded raw sectors, anything else by its bytes), and a
// byte range of the stock disc in raw or user-data addressing.
#ifndef KESTROVAN_MODS_MOD_IMAGE_HASH_H
#define KESTROVAN_MODS_MOD_IMAGE_HASH_H

#include <cstdint>
#include <filesystem>
#include <string>

#include "mods/mod_packages.h"

namespace KestrovanV4 {

// An empty path is a success with an empty fingerprint.
bool sha256_file(const std::filesystem::path& path, std::string& fingerprint, std::string* error = nullptr);
// The first FILE of a cue sheet, joined to the sheet's folder; any other
// path as it stands. Empty on failure.
std::filesystem::path raw_image_path(const std::filesystem::path& path, std::string* error = nullptr);
// Fingerprint of length bytes at offset in the target's addressing; the
// fingerprint is written only on success.
bool sha256_disc_range(const std::filesystem::path& image, ModPatchTarget target, uint64_t offset, uint64_t length,
                       std::string& fingerprint, std::string* error = nullptr);

} // namespace KestrovanV4

#endif
