#include "launcher/ostrelui_hash.h"

#include <atomic>
#include <mutex>

static uint32_t s_table[256];
/* Set only after every entry is written, so a reader that sees it set reads
 * a complete table. */
static std::atomic<int> s_table_ready{0};
static std::once_flag s_table_once;

static void fill_table()
{
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        s_table[n] = c;
    }
    s_table_ready.store(1, std::memory_order_release);
}

uint32_t ostrelui_crc32_compute(const uint8_t* data, uint64_t size)
{
    /* Two threads asking first must not both write the table while one of
     * them already reads it. */
    if (!s_table_ready.load(std::memory_order_acquire))
        std::call_once(s_table_once, fill_table);
    uint32_t crc = 0xFFFFFFFFu;
    for (uint64_t i = 0; i < size; ++i)
        crc = (crc >> 8) ^ s_table[(crc ^ data[i]) & 0xFFu];
    return ~crc;
}
