// Arbitrary bytes as a CHD file: header, metadata chain (read once, in a
// walk the file's size bounds, in reads and in bytes whatever order the
// chain takes), hunk map and the first and last hunks.
// Every damage must end in an error code, never a crash or a read outside
// a buffer. A hunk's self references end at a stored hunk no later than
// itself, and the hunk reads exactly as that one does.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disc/chd_reader.h"

namespace {

void check_hunk(ChdFile* chd, uint32_t i, std::vector<uint8_t>& hunk, std::vector<uint8_t>& stored)
{
    uint32_t source = 0;
    const ChdError e = chd_file_hunk_source(chd, i, &source);
    const ChdError r = chd_file_read_hunk(chd, i, hunk.data());
    if (e != CHD_OK) {
        if (r != e)
            std::abort();
        return;
    }
    uint32_t again = 0;
    if (source > i || chd_file_hunk_source(chd, source, &again) != CHD_OK || again != source)
        std::abort();
    if (source == i)
        return;
    const ChdError rs = chd_file_read_hunk(chd, source, stored.data());
    if (rs != r || (r == CHD_OK && std::memcmp(hunk.data(), stored.data(), hunk.size()) != 0))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ChdFile* chd = nullptr;
    if (chd_file_open_memory(data, size, &chd) != CHD_OK)
        return 0;
    // The open reads the header and the map in at most four reads, and the
    // metadata chain once, loops included, in no more items than the file
    // has room for; lookups then read only the items they copy out. In
    // bytes: the header (16 bytes, then its 124) and the map lie in the
    // file, and the chain, forwards, backwards or jumping about, costs at
    // most the file in blocks and 16 bytes an item, so the open reads at
    // most four times the file's size and 16 bytes; a lookup reads what it
    // copies out.
    const uint64_t at_open = chd_file_reads(chd);
    const uint64_t bytes_at_open = chd_file_bytes_read(chd);
    if (at_open > 4 + size / 16 || bytes_at_open > 4 * (uint64_t)size + 16)
        std::abort();
    char text[256];
    uint64_t copied = 0, copied_bytes = 0;
    for (uint32_t tag : {0x43485432u, 0x43485452u}) {
        for (uint32_t i = 0; i < 4; ++i) {
            uint32_t length = 0;
            if (chd_file_metadata(chd, tag, i, text, sizeof(text), &length) != CHD_OK)
                break;
            ++copied;
            copied_bytes += length < sizeof(text) ? length : sizeof(text);
        }
    }
    if (chd_file_reads(chd) > at_open + copied || chd_file_bytes_read(chd) > bytes_at_open + copied_bytes)
        std::abort();
    const ChdHeader* h = chd_file_header(chd);
    // Hunks of a hostile header can be large; a few at each end suffice to
    // reach every codec path and the ends of long reference chains.
    if (h->hunk_bytes <= (1u << 20)) {
        std::vector<uint8_t> hunk(h->hunk_bytes), stored(h->hunk_bytes);
        for (uint32_t i = 0; i < h->hunk_count && i < 8; ++i)
            check_hunk(chd, i, hunk, stored);
        for (uint32_t i = h->hunk_count > 16 ? h->hunk_count - 8 : 8; i < h->hunk_count; ++i)
            check_hunk(chd, i, hunk, stored);
    }
    chd_file_close(chd);
    return 0;
}
