// BIOS dumps are named in many ways (SCPH1001.BIN, scph1001.rom,
// PSX-SCPH1001.bin); where a configured BIOS path is missing, a dump of the
// same console model beside it stands in. The model is read from the file
// name alone. Nothing here prints or throws.
#ifndef KESTROVAN_DISC_BIOS_LOOKUP_H
#define KESTROVAN_DISC_BIOS_LOOKUP_H

#include <filesystem>
#include <string>

namespace KestrovanV4 {

// Upper-cased text after the last '-' of the file name's stem.
std::string bios_model_token(const std::filesystem::path& path);

// The first regular .bin/.rom file (any case) directly in folder whose
// model token equals token; empty when none, when token is empty or when the
// folder cannot be listed.
std::filesystem::path bios_scan_folder(const std::filesystem::path& folder, const std::string& token);

// path itself when it is an existing non-folder; else a same-model dump
// beside it, then in the "bios" folder beside it; else path unchanged.
std::filesystem::path resolve_bios_rom(const std::filesystem::path& path);

} // namespace KestrovanV4

#endif
