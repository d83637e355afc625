// Choosing the BIOS at start-up. Generated BIOS code runs only against the
// exact image it was generated from, so the chosen file must match the size
// and CRC-32 of an image in the code backend registry, whose backend is then
// made active. Main thread only, before any device exists.
#ifndef KESTROVAN_DISC_BIOS_SELECT_H
#define KESTROVAN_DISC_BIOS_SELECT_H

#include <cstdint>
#include <filesystem>
#include <string>

#include "machine/psx_bios_backend.h"

namespace KestrovanV4 {

// The accepted BIOS file, whose backend is now active; empty when none could
// be chosen (the player has been told why). bios_text is only consulted
// when bios_explicit is true.
std::filesystem::path resolve_bios_for_runtime(const char* bios_text, const char* argv0, bool bios_explicit);

// The file a BIOS argument designates, absolute where found; the text as a
// path when nothing better turns up; empty for a null or empty text.
std::filesystem::path resolve_bios_path(const char* text, const char* argv0);

// Why a BIOS path cannot be used as a file at all, in words that finish a
// sentence naming it ("does not exist", "is a folder, not a file", "is not
// a regular file (a pipe, socket or device)", "is empty (0 bytes)", ...);
// empty when it opens as a regular file with bytes in it. The open never
// waits on a FIFO or device.
std::string bios_file_refusal(const std::filesystem::path& path);

// Why a BIOS path cannot be this build's BIOS, in the same kind of words:
// bios_file_refusal's, or, when the build links code for some image, that
// it is none of them ("is not an image this build was compiled from (N
// bytes, CRC32 X)"); empty when a backend matches, or when no code is
// linked at all (the setup host, where any dump may be generated from).
std::string bios_choice_refusal(const std::filesystem::path& path);

// For a build that runs only its bundled image: why a named file is passed
// over, ending "; this build runs its own BIOS (<image id>)"; empty when it
// is that image (or the build has none).
std::string bundled_only_refusal(const std::filesystem::path& path);

// The first registry backend whose image has the file's size and CRC-32, or
// null. out_size is stored as soon as the file opens; the file is read
// (and out_crc stored) only when some registered image has its size.
const PsxBiosBackend* bios_backend_for_file(const std::filesystem::path& path, uint32_t* out_crc, uint64_t* out_size);

// Activates the matching backend and returns true, or shows "BIOS Mismatch"
// and returns false.
bool validate_bios_for_launch(const std::filesystem::path& path);

// "id (512 KB), ..." for the selectable images of the registry, or
// "(this build ships its own BIOS)" when there is none.
std::string bios_accepted_images();

// A retail SCPH-1001 dump in or above the executable's folder (canonical
// form), or empty.
std::filesystem::path discover_retail_bios_near(const char* argv0);

// Whether the image kept beside the executable may be used (game.toml
// [runtime] openbios); true until start-up says otherwise.
void set_openbios_allowed(bool allowed);
bool openbios_allowed();

} // namespace KestrovanV4

#endif
