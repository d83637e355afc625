// Arbitrary bytes as a CHD file: header, metadata chain, hunk map and the
// first hunks. Every damage must end in an error code, never a crash or a
// read outside a buffer.
#include <cstdint>
#include <vector>

#include "disc/chd_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ChdFile* chd = nullptr;
    if (chd_file_open_memory(data, size, &chd) != CHD_OK)
        return 0;
    char text[256];
    for (uint32_t i = 0; i < 4; ++i) {
        if (chd_file_metadata(chd, 0x43485432, i, text, sizeof(text), nullptr) != CHD_OK)
            break;
    }
    const ChdHeader* h = chd_file_header(chd);
    // Hunks of a hostile header can be large; a few suffice to reach every
    // codec path.
    if (h->hunk_bytes <= (1u << 20)) {
        std::vector<uint8_t> hunk(h->hunk_bytes);
        for (uint32_t i = 0; i < h->hunk_count && i < 8; ++i)
            chd_file_read_hunk(chd, i, hunk.data());
    }
    chd_file_close(chd);
    return 0;
}
