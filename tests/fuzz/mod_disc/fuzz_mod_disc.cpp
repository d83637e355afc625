// Arbitrary bytes as a cue sheet handed to the mod runtime's disc readers:
// finding its first file and hashing a stock range through it must give a
// path, a fingerprint or a message, never crash or read outside a buffer.
#include <cstdint>
#include <filesystem>
#include <string>

#include "mods/mod_image_hash.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace fs = std::filesystem;
using namespace KestrovanV4;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static fs::path dir;
    if (dir.empty()) {
        dir = kvfuzz::scratch_dir("kv_fuzz_mod_disc");
        std::string image(2352 * 3, '\x5a');
        kvfuzz::write_file(dir / "track.bin", image.data(), image.size());
    }
    const fs::path cue = dir / "disc.cue";
    kvfuzz::write_file(cue, data, size);
    std::string error;
    const fs::path found = raw_image_path(cue, &error);
    if (found.empty() && error.empty())
        __builtin_trap();
    std::string fp;
    for (ModPatchTarget t : {ModPatchTarget::disc_raw, ModPatchTarget::disc_user}) {
        const uint64_t offset = size ? uint64_t(data[0]) * 37 : 0;
        if (sha256_disc_range(cue, t, offset, 3000, fp, &error) && fp.size() != 64)
            __builtin_trap();
    }
    return 0;
}
