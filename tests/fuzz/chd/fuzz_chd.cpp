// Arbitrary bytes as a CHD file, opened from a file as a disc is: header,
// metadata chain (read once, in a walk the file's size bounds, in reads
// and in the bytes the system reads whatever order the chain takes), hunk
// map and the first and last hunks.
// Every damage must end in an error code, never a crash or a read outside
// a buffer. A hunk's self references end at a stored hunk no later than
// itself, and the hunk reads exactly as that one does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disc/chd_reader.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace {

// The bytes the system has read for this thread (rchar of
// /proc/thread-self/io) before this look at it, and in *look what the look
// itself read: whatever reads a file, through whatever buffer, shows here.
uint64_t system_read(uint64_t* look)
{
    const int fd = open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
    char text[512];
    const ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
    if (fd >= 0)
        close(fd);
    if (n <= 0)
        std::abort();
    text[n] = '\0';
    const char* at = std::strstr(text, "rchar: ");
    if (!at)
        std::abort();
    *look = (uint64_t)n;
    return std::strtoull(at + 7, nullptr, 10);
}

// A mark to count from: what the system has read, the look included.
uint64_t system_read_mark()
{
    uint64_t look = 0;
    const uint64_t before = system_read(&look);
    return before + look;
}

// The bytes the system has read since the mark.
uint64_t system_read_since(uint64_t mark)
{
    uint64_t look = 0;
    return system_read(&look) - mark;
}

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
    const std::filesystem::path path = kvfuzz::scratch_dir("fuzz_chd") / "input.chd";
    kvfuzz::write_file(path, data, size);
    ChdFile* chd = nullptr;
    const uint64_t mark = system_read_mark();
    const char* why = nullptr;
    const ChdError opened = chd_file_open(path.c_str(), &chd, &why);
    const uint64_t bytes_at_open = system_read_since(mark);
    // The open reads the header and the map in at most four reads, and the
    // metadata chain once, loops included, in no more items than the file
    // has room for; lookups then read only the items they copy out. In the
    // bytes the system reads: the header (16 bytes, then its 124) and the
    // map lie in the file, and the chain, forwards, backwards, jumping or
    // alternating between places, costs at most the file in blocks and 16
    // bytes an item, so the open reads at most four times the file's size
    // and 16 bytes, refused or not; a lookup reads what it copies out.
    if (bytes_at_open > 4 * (uint64_t)size + 16)
        std::abort();
    if (opened != CHD_OK) {
        // A refusal says why.
        if (!why || !why[0])
            std::abort();
        return 0;
    }
    const uint64_t at_open = chd_file_reads(chd);
    if (at_open > 4 + size / 16)
        std::abort();
    char text[256];
    uint64_t copied = 0, copied_bytes = 0;
    const uint64_t lookups = system_read_mark();
    for (uint32_t tag : {0x43485432u, 0x43485452u}) {
        for (uint32_t i = 0; i < 4; ++i) {
            uint32_t length = 0;
            if (chd_file_metadata(chd, tag, i, text, sizeof(text), &length) != CHD_OK)
                break;
            ++copied;
            copied_bytes += length < sizeof(text) ? length : sizeof(text);
        }
    }
    if (chd_file_reads(chd) > at_open + copied || system_read_since(lookups) > copied_bytes)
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
