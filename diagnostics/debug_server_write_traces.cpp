/* The write-trace and read-trace state the debug server sets up at start:
 * the range write trace and all-writes rings with their range table, and
 * the I/O read trace's ranges. */
#include <cstdlib>
#include <cstring>

#include "diagnostics/debug_rings.h"
#include "diagnostics/debug_server_internal.h"

DebugTraceRange s_wtrace_ranges[WTRACE_MAX_RANGES];
int32_t s_wtrace_range_count = 0;
int32_t s_wtrace_boot_range_count = 0;
int32_t s_wtrace_trans_range_count = 0;
DebugTraceRange s_mmio_rtrace_ranges[MMIO_RTRACE_MAX_RANGES];
int32_t s_mmio_rtrace_range_count = 0;

namespace {

/* Physical, half-open: the stores first looked at when chasing this
 * game's state corruptions. */
const DebugTraceRange kDefaultWriteRanges[] = {
    {0x79EB0, 0x79EC0},     {0x79DF0, 0x79E04},     {0xE044, 0xE054},     {0x66940, 0x66954},
    {0x1B6810, 0x1B6830},   {0x7514, 0x7518},       {0x7528, 0x7530},     {0x755A, 0x755C},
    {0x7520, 0x7524},       {0x74A4, 0x74A8},       {0x75C0, 0x75C8},     {0x74B8, 0x74C0},
    {0x72F0, 0x72F4},       {0xB9D0, 0xB9F0},       {0x66BC0, 0x66BD0},   {0x97420, 0x97430},
    {0xB4E2C, 0xB4E40},     {0xB4E50, 0xB4E68},     {0xB4ECC, 0xB4ED4},   {0xE3880, 0xE3888},
    {0x13AF50, 0x13AF60},   {0x7260, 0x7270},
};
/* CD-ROM registers, then I_STAT and I_MASK. */
const DebugTraceRange kDefaultReadRanges[] = {{0x1F801800, 0x1F801804}, {0x1F801070, 0x1F801078}};

}  // namespace

void debug_server_write_traces_init(void)
{
    /* The blocks belong to this module for the process lifetime; a restart
     * only empties them (their pages stay untouched until written). */
    static WriteTraceEntry* wtrace_block = nullptr;
    static WriteAllEntry* all_block = nullptr;
    if (!wtrace_block)
        wtrace_block = static_cast<WriteTraceEntry*>(std::calloc(WTRACE_RING_SIZE, sizeof(WriteTraceEntry)));
    if (!all_block)
        all_block = static_cast<WriteAllEntry*>(std::calloc(WTRACE_ALL_RING_SIZE, sizeof(WriteAllEntry)));
    static WriteTraceEntry* boot_block = nullptr;
    static WriteTransEntry* trans_block = nullptr;
    if (!boot_block)
        boot_block = static_cast<WriteTraceEntry*>(std::calloc(WTRACE_BOOT_SIZE, sizeof(WriteTraceEntry)));
    if (!trans_block)
        trans_block = static_cast<WriteTransEntry*>(std::calloc(WTRACE_TRANS_RING_SIZE, sizeof(WriteTransEntry)));
    s_wtrace = wtrace_block;
    s_wtrace_all = all_block;
    s_wtrace_boot = boot_block;
    s_wtrace_trans = trans_block;
    s_wtrace_seq = s_wtrace_all_seq = s_wtrace_trans_seq = s_wtrace_boot_total = 0;
    s_wtrace_head = s_wtrace_all_head = s_wtrace_boot_count = 0;

    constexpr int32_t n = (int32_t)(sizeof kDefaultWriteRanges / sizeof kDefaultWriteRanges[0]);
    static_assert(n <= WTRACE_MAX_RANGES, "default write ranges exceed the table");
    std::memset(s_wtrace_ranges, 0, sizeof s_wtrace_ranges);
    std::memcpy(s_wtrace_ranges, kDefaultWriteRanges, sizeof kDefaultWriteRanges);
    s_wtrace_range_count = n;
    s_wtrace_boot_range_count = 1;
    s_wtrace_trans_range_count = 1;
    debug_server_wtrace_update_live();

    std::memset(s_mmio_rtrace_ranges, 0, sizeof s_mmio_rtrace_ranges);
    std::memcpy(s_mmio_rtrace_ranges, kDefaultReadRanges, sizeof kDefaultReadRanges);
    s_mmio_rtrace_range_count = (int32_t)(sizeof kDefaultReadRanges / sizeof kDefaultReadRanges[0]);
}
