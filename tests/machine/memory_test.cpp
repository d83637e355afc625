// The guest memory map and bus: decode, widths, the I/O window registers
// held by the bus, the RAM store path and its code-tracking notes, the mod
// pools and start-up.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "diagnostics/debug_server.h"
#include "diagnostics/fntrace.h"
#include "host/host_frame.h"
#include "machine/cpu_state.h"
#include "machine/datashard.h"
#include "machine/dirty_ram.h"
#include "machine/dma.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/ls_shadow.h"
#include "overlays/overlay_loader.h"
#include "test_files.h"

namespace {

// The multiplier is odd, so it maps different indexes to different words modulo 2^32. A read from
// the wrong BIOS offset therefore can't match by accident. Word 0 is simply 0x1234.
uint32_t bios_word(uint32_t i) { return i * 0x9E3779B1u + 0x1234u; }

// Writes a BIOS-like file of `bytes` bytes whose words follow bios_word().
std::string write_bios_file(const char* tag, size_t bytes)
{
    // The tag becomes part of the directory name. ShortBiosFileIsFatal matches that name in the
    // error message, so changing the "mem_" prefix or its tag means changing the pattern there
    // too.
    std::string path = kvtest::make_temp_dir((std::string("mem_") + tag).c_str()) + "/bios.bin";
    std::vector<uint8_t> buf(bytes);
    // Bytes are cut from the words by shifting, lowest byte first, so the file is little-endian
    // whatever the host's byte order. Byte 5, for example, is bits 8 to 15 of bios_word(1).
    for (size_t i = 0; i < bytes; i++)
        buf[i] = (uint8_t)(bios_word((uint32_t)(i / 4)) >> (8 * (i % 4)));
    FILE* f = std::fopen(path.c_str(), "wb");
    // The ASSERT macros return without a value and can't be used in a function that returns a
    // string. This uses EXPECT, and the test for a null handle keeps the write from running after
    // a failed open.
    EXPECT_NE(f, nullptr);
    if (f) {
        std::fwrite(buf.data(), 1, buf.size(), f);
        std::fclose(f);
    }
    return path;
}

// Direct access behind the bus: no address decode, no store count and no code tracking. Tests use
// it to prepare or check memory without disturbing what they measure.
uint8_t* ram() { return memory_get_ram_ptr(); }

// Takes an offset into RAM, not a guest address, and does no masking, so off + 4 must stay inside
// the 2 MiB array. The copy takes host byte order, so the expected values assume a little-endian
// host. It also allows unaligned offsets.
uint32_t ram_word(uint32_t off)
{
    uint32_t v;
    std::memcpy(&v, ram() + off, 4);
    return v;
}

void set_ram_word(uint32_t off, uint32_t v) { std::memcpy(ram() + off, &v, 4); }

// Returns what the bus call gives, without cutting it to the width. This matters for halfword
// reads of expansion region 1, which give 0xFFFFFFFF and not 0xFFFF. A width other than 4 or 2 is
// treated as a byte.
uint32_t read_w(uint32_t a, int width)
{
    return width == 4 ? psx_read_word(a) : width == 2 ? psx_read_half(a) : psx_read_byte(a);
}

// Passes the full 32-bit value even for narrow widths, so callers can put set bits above the width
// and the bus has to ignore them.
void write_w(uint32_t a, uint32_t v, int width)
{
    if (width == 4)
        psx_write_word(a, v);
    else if (width == 2)
        psx_write_half(a, v);
    else
        psx_write_byte(a, v);
}

// Every test starts from the memory of a fresh start-up: RAM, scratchpad
// and registers cleared, bus counters and traces cleared, code tracking
// reset, the game not started yet. The mod pools live as long as the
// process (mods fill them before start-up), so tests count only their own
// share of those.
class FreshMemory : public ::testing::Test {
protected:
    // Runs once for each suite built on this fixture, not once per test. The tests of a suite
    // share one BIOS file, which must exist until the last SetUp() has loaded it and is then
    // removed by TearDownTestSuite().
    static void SetUpTestSuite() { bios_path() = write_bios_file("fresh", PSX_BIOS_SIZE); }
    static void TearDownTestSuite() { unlink(bios_path().c_str()); }
    // A static local gives both static hooks and SetUp() the same string without a separate
    // definition outside the class. The derived suites share it too; each one assigns its own new
    // path before its tests run.
    static std::string& bios_path()
    {
        static std::string path;
        return path;
    }
    void SetUp() override
    {
        // Later tests depend on this pair of calls. CardEventGuardKeepsABusyCardEventBusy, for
        // instance, begins with a store that must count as before the game start, although earlier
        // tests have marked the game as started.
        memory_init(bios_path().c_str());
        fntrace_set_game_range(0, 0);
    }
};

// The derived fixtures add nothing; they only give the tests separate suite names, which can be
// used to filter a run.
class MemoryMap : public FreshMemory {};
class Memory : public FreshMemory {};
class IoWindow : public FreshMemory {};
class RamStorePath : public FreshMemory {};
class Hooks : public FreshMemory {};

// ---- decode ----

TEST_F(MemoryMap, RamMirrorsAndSegmentsReachTheSameOffset)
{
    set_ram_word(4, 0xCAFEF00Du);
    // RAM is 2 MiB, repeated four times in the first 8 MiB of a segment, so the offset is the
    // address modulo 0x200000: 0xA0600004 gives 4. The list mixes mirrors with KUSEG, KSEG0 and
    // KSEG1, and both read entry points must agree.
    for (uint32_t a : {0x00000004u, 0x00200004u, 0x00400004u, 0x00600004u, 0x80600004u, 0xA0000004u,
                       0x80200004u, 0xA0600004u}) {
        SCOPED_TRACE(a);
        EXPECT_EQ(psx_read_word(a), 0xCAFEF00Du);
        EXPECT_EQ(psx_guest_read_word(a), 0xCAFEF00Du);
    }
    psx_write_word(0xA0600004u, 0x01020304u);
    EXPECT_EQ(ram_word(4), 0x01020304u);
}

TEST_F(MemoryMap, NarrowAccessesAreLittleEndian)
{
    // Memory from 0x100 now holds 44 33 22 11, so the halfword at 0x102 is 0x1122 and the byte at
    // 0x101 is 0x33. After the two narrow stores below it holds FF 33 01 EF. The misaligned word
    // at 0x101 then takes 33 01 EF and the zero at 0x104.
    psx_write_word(0x80000100u, 0x11223344u);
    EXPECT_EQ(psx_read_half(0x80000100u), 0x3344u);
    EXPECT_EQ(psx_read_half(0x80000102u), 0x1122u);
    EXPECT_EQ(psx_guest_read_half(0x80000102u), 0x1122u);
    EXPECT_EQ(psx_read_byte(0x80000103u), 0x11u);
    EXPECT_EQ(psx_guest_read_byte(0x80000101u), 0x33u);
    psx_write_half(0x80000102u, 0xABCDEF01u); // only the low half is stored
    psx_write_byte(0x80000100u, 0x1FFu);      // only the low byte
    EXPECT_EQ(ram_word(0x100), 0xEF0133FFu);
    // Misaligned accesses are assembled byte by byte.
    EXPECT_EQ(psx_read_word(0x80000101u), 0x00EF0133u);
    psx_write_word(0x80000203u, 0xA1B2C3D4u);
    EXPECT_EQ(ram()[0x203], 0xD4u);
    EXPECT_EQ(ram()[0x206], 0xA1u);
}

TEST_F(MemoryMap, AccessRunningPastTheEndOfRamWrapsInsteadOfOverflowing)
{
    // The word at 0x1FFFFE takes the last two bytes of RAM and then the first two, giving 11 22 33
    // 44 from low to high. The store at 0x1FFFFF leaves only DD at the end and puts CC, BB and AA
    // at offsets 0 to 2.
    ram()[0x1FFFFE] = 0x11;
    ram()[0x1FFFFF] = 0x22;
    ram()[0] = 0x33;
    ram()[1] = 0x44;
    EXPECT_EQ(psx_read_word(0x801FFFFEu), 0x44332211u);
    psx_write_word(0x801FFFFFu, 0xAABBCCDDu);
    EXPECT_EQ(ram()[0x1FFFFF], 0xDDu);
    EXPECT_EQ(ram()[0], 0xCCu);
    EXPECT_EQ(ram()[2], 0xAAu);
}

TEST_F(MemoryMap, ScratchpadIsReachableThroughEverySegment)
{
    uint8_t* sp = memory_get_scratchpad_ptr();
    // The scratchpad is 1 KiB, so 0x3FF is its last byte. The stores and loads use different
    // segment bases, 0x1F8, 0x9F8 and 0xBF8, to show that they share one array.
    psx_write_word(0x1F800010u, 0x55667788u);
    EXPECT_EQ(sp[0x10], 0x88u);
    EXPECT_EQ(psx_read_word(0x9F800010u), 0x55667788u);
    EXPECT_EQ(psx_read_half(0xBF800012u), 0x5566u);
    psx_write_byte(0xBF8003FFu, 0x7Eu);
    EXPECT_EQ(sp[0x3FF], 0x7Eu);
    EXPECT_EQ(psx_read_byte(0x1F8003FFu), 0x7Eu);
    // The word just past the scratchpad is outside every region.
    EXPECT_EQ(psx_read_word(0x1F800400u), 0u);
}

// One access and the raw 32-bit result expected from it. Byte reads of expansion region 1 give
// 0xFF, while halfword reads give all 32 bits set.
struct FixedRead {
    uint32_t addr;
    int width;
    uint32_t expect;
};

TEST_F(MemoryMap, UnmappedAndExpansionRegionsReadFixedValuesAndDropWrites)
{
    // Several addresses sit right at a boundary: 0x00800000 follows the 8 MiB of RAM mirrors,
    // 0x1FC80000 follows the 512 KiB BIOS and 0x9F7FFFFC is the last word of expansion region 1.
    const FixedRead cases[] = {
        // Expansion region 1 past the mod pool that shares its start.
        {0x1F100000u, 1, 0xFFu},       {0x1F100000u, 2, 0xFFFFFFFFu}, {0x1F100000u, 4, 0xFFFFFFFFu},
        {0x9F7FFFFCu, 4, 0xFFFFFFFFu}, {0x1E000000u, 1, 0u},          {0x1E000000u, 4, 0u},
        {0x00800000u, 4, 0u},          {0x1FD00000u, 4, 0u},          {0x1F804000u, 4, 0u},
        {0x1FC80000u, 4, 0u},          {0x80FFFFF0u, 4, 0u}, // GPU-DMA pool, never allocated this far
    };
    // Only this test's share of the bus counters counts.
    const uint64_t reads = g_io_openbus_reads, writes = g_io_openbus_writes, mmio = g_mmio_access_count;
    for (const FixedRead& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.addr << " w" << c.width);
        // The store comes first, so the read after it also shows that nothing was kept.
        write_w(c.addr, 0x12345678u, c.width);
        EXPECT_EQ(read_w(c.addr, c.width), c.expect);
    }
    // These addresses lie outside the I/O window, so neither the open-bus counters nor the MMIO
    // counter may move. OpenBusAndUncountedExpansion2 covers the addresses that do count.
    EXPECT_EQ(g_io_openbus_reads, reads);
    EXPECT_EQ(g_io_openbus_writes, writes);
    EXPECT_EQ(g_mmio_access_count, mmio);
}

// ---- BIOS ROM and start-up ----

TEST(MemoryInit, LoadsTheBiosReadOnlyWithItsWordSum)
{
    std::string path = write_bios_file("ok", PSX_BIOS_SIZE);
    memory_init(path.c_str());
    // The checksum is the plain sum of the 0x20000 BIOS words, wrapping modulo 2^32. The last
    // word, at offset 0x7FFFC, has index 0x1FFFF.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < PSX_BIOS_SIZE / 4; i++)
        sum += bios_word(i);
    EXPECT_EQ(memory_get_bios_checksum(), sum);
    EXPECT_EQ(psx_read_word(0xBFC00000u), bios_word(0));
    EXPECT_EQ(psx_read_word(0x9FC00100u), bios_word(0x40));
    EXPECT_EQ(psx_read_word(0x1FC7FFFCu), bios_word(0x1FFFF));
    EXPECT_EQ(psx_read_half(0xBFC00002u), bios_word(0) >> 16);
    EXPECT_EQ(psx_read_byte(0xBFC00005u), (bios_word(1) >> 8) & 0xFFu);
    for (int width : {1, 2, 4})
        write_w(0xBFC00000u, 0, width);
    EXPECT_EQ(psx_read_word(0xBFC00000u), bios_word(0));
    EXPECT_EQ(memory_get_bios_ptr()[0], (uint8_t)bios_word(0));
    unlink(path.c_str());
}

TEST(MemoryInit, LongerBiosFileIsAcceptedAndCut)
{
    // The extra 4096 bytes continue the bios_word() pattern with nonzero words. If the loader
    // mapped them, the read at 0xBFC80000 would give bios_word(0x20000) and not 0.
    std::string path = write_bios_file("long", PSX_BIOS_SIZE + 4096);
    memory_init(path.c_str());
    EXPECT_EQ(psx_read_word(0xBFC7FFFCu), bios_word(0x1FFFF));
    EXPECT_EQ(psx_read_word(0xBFC80000u), 0u);
    unlink(path.c_str());
}

TEST(MemoryInit, ResetsMemoryAndRegistersButKeepsCacheControlAndPools)
{
    std::string path = write_bios_file("reset", PSX_BIOS_SIZE);
    // The values set from here to the pool write give each area something nonzero to lose. Without
    // them, the zero checks after memory_init() would pass even if it cleared nothing. The cache
    // control word and the pool word must instead survive.
    psx_write_word(0x80001000u, 0xDEADBEEFu);
    psx_write_word(0x1F800000u, 0xDEADBEEFu);
    psx_write_word(0x1F801010u, 0x1234u); // mem_ctrl
    psx_write_word(0x1F801060u, 0xB88u);  // ram size
    psx_write_word(0xFFFE0130u, 0x1E988u);
    i_stat = 0x5;
    i_mask = 0x5;
    uint32_t pool = psx_mod_memory_alloc(16, 4);
    psx_write_word(pool, 0x77u);
    memory_init(path.c_str());
    EXPECT_EQ(ram_word(0x1000), 0u);
    EXPECT_EQ(psx_read_word(0x1F800000u), 0u);
    EXPECT_EQ(psx_read_word(0x1F801010u), 0u);
    EXPECT_EQ(psx_read_word(0x1F801060u), 0u);
    EXPECT_EQ(i_stat, 0u);
    EXPECT_EQ(i_mask, 0u);
    EXPECT_EQ(memory_get_cache_ctrl(), 0x1E988u);
    EXPECT_EQ(psx_read_word(pool), 0x77u);
    unlink(path.c_str());
}

TEST(MemoryInitDeathTest, MissingBiosFileIsFatal)
{
    // EXPECT_EXIT runs the call in a child process, so the exit with code 1 doesn't end the test
    // program. The pattern is matched against the child's stderr, which is why the dot in the file
    // name is escaped.
    EXPECT_EXIT(memory_init("/nonexistent/kv_bios.bin"), testing::ExitedWithCode(1),
                "FATAL: cannot open BIOS file: /nonexistent/kv_bios\\.bin\n");
}

TEST(MemoryInitDeathTest, ShortBiosFileIsFatal)
{
    std::string path = write_bios_file("short", 1000);
    EXPECT_EXIT(memory_init(path.c_str()), testing::ExitedWithCode(1),
                "FATAL: BIOS file .*kv_mem_short_.*/bios\\.bin is 1000 bytes \\(expected 524288\\)\n");
    unlink(path.c_str());
}

TEST_F(Memory, ClearLowBootScratchZeroesTheFirst16Bytes)
{
    // Fills twice the range that should be cleared, so byte 16 shows that the clearing stops where
    // it should.
    std::memset(ram(), 0xA5, 32);
    memory_clear_low_boot_scratch();
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(ram()[i], 0u);
    EXPECT_EQ(ram()[16], 0xA5u);
}

TEST_F(Memory, SrReadsZeroUntilInstalled)
{
    EXPECT_EQ(memory_get_sr(), 0u);
    uint32_t sr = 0x00400000u;
    memory_set_sr_ptr(&sr);
    EXPECT_EQ(memory_get_sr(), 0x00400000u);
    // The bus keeps the pointer and reads SR through it, as
    // IsolatedCacheDropsStoresButNotTheCacheControlWord shows by changing its variable after
    // installing it. The pointer is taken back here before the local variable goes away.
    memory_set_sr_ptr(nullptr);
    EXPECT_EQ(memory_get_sr(), 0u);
}

TEST_F(Memory, CpuStateFunctionPointersReachTheBus)
{
    CPUState cpu;
    cpu_state_reset(&cpu);
    memory_set_sr_ptr(&cpu.cop0[PSX_COP0_SR]);
    const uint64_t stores = g_guest_store_count;
    // Stores go through KSEG0, while the loads below use KUSEG, KSEG1 and a RAM mirror. The
    // function pointers must therefore lead to the decoding bus and not to a flat array.
    cpu.write_word(0x80000040u, 0x89ABCDEFu);
    cpu.write_half(0x80000044u, 0x1234u);
    cpu.write_byte(0x80000046u, 0x56u);
    EXPECT_EQ(cpu.read_word(0x00000040u), 0x89ABCDEFu);
    EXPECT_EQ(cpu.read_half(0xA0000044u), 0x1234u);
    EXPECT_EQ(cpu.read_byte(0x80200046u), 0x56u);
    EXPECT_EQ(g_guest_store_count - stores, 3u);
}

// ---- cache control, KSEG2 and isolated caches ----

TEST_F(Memory, CacheControlWordAndKseg2)
{
    const uint64_t ignored_reads = g_kseg2_ignored_reads, ignored_writes = g_kseg2_ignored_writes;
    const uint64_t stores = g_guest_store_count;
    // Only a full word access reaches the cache control register. The halfword read of the same
    // address below gives 0 and counts as ignored, and so does the byte store to it.
    psx_write_word(0xFFFE0130u, 0x0001E988u);
    EXPECT_EQ(psx_read_word(0xFFFE0130u), 0x0001E988u);
    EXPECT_EQ(g_kseg2_ignored_reads - ignored_reads, 0u);
    EXPECT_EQ(psx_read_half(0xFFFE0130u), 0u);
    EXPECT_EQ(g_kseg2_ignored_reads - ignored_reads, 1u);
    // KSEG2 addresses whose low bits look like RAM must not reach it.
    set_ram_word(0, 0x11111111u);
    EXPECT_EQ(psx_read_word(0xC0000000u), 0u);
    EXPECT_EQ(psx_read_byte(0xE0000000u), 0u);
    EXPECT_EQ(g_kseg2_ignored_reads - ignored_reads, 3u);
    psx_write_word(0xC0000000u, 0x22u);
    psx_write_byte(0xFFFE0130u, 0x33u);
    EXPECT_EQ(ram_word(0), 0x11111111u);
    EXPECT_EQ(memory_get_cache_ctrl(), 0x0001E988u);
    EXPECT_EQ(g_kseg2_ignored_writes - ignored_writes, 2u);
    // The store counter includes stores that have no effect on memory: the cache control word and
    // the two ignored KSEG2 stores make three.
    EXPECT_EQ(g_guest_store_count - stores, 3u);
}

TEST_F(Memory, IsolatedCacheDropsStoresButNotTheCacheControlWord)
{
    set_ram_word(0x10, 0);
    memory_get_scratchpad_ptr()[0] = 0;
    const uint64_t ignored_writes = g_kseg2_ignored_writes, stores = g_guest_store_count;
    // With IsC set in SR, stores to RAM and the scratchpad are dropped. The bus looks at SR on
    // each store, so setting the variable to 0 further down makes the next store land without
    // installing the pointer again.
    uint32_t sr = PSX_SR_ISC;
    memory_set_sr_ptr(&sr);
    psx_write_word(0x80000010u, 0xAAu);
    psx_write_half(0x80000010u, 0xBBu);
    psx_write_byte(0x1F800000u, 0xCCu);
    EXPECT_EQ(ram_word(0x10), 0u);
    EXPECT_EQ(memory_get_scratchpad_ptr()[0], 0u);
    psx_write_word(0xFFFE0130u, 0x804u);
    EXPECT_EQ(memory_get_cache_ctrl(), 0x804u);
    // Word stores test KSEG2 first, narrower stores test IsC first.
    psx_write_word(0xC0000000u, 1);
    psx_write_half(0xC0000000u, 1);
    psx_write_byte(0xC0000000u, 1);
    // Of the three KSEG2 stores only the word store is counted as ignored, because the narrower
    // two are dropped earlier by the IsC test. The guest store counter still sees all seven
    // stores: three dropped, one to cache control and three to KSEG2.
    EXPECT_EQ(g_kseg2_ignored_writes - ignored_writes, 1u);
    EXPECT_EQ(g_guest_store_count - stores, 7u);
    sr = 0;
    psx_write_word(0x80000010u, 0xAAu);
    EXPECT_EQ(ram_word(0x10), 0xAAu);
    memory_set_sr_ptr(nullptr);
}

// ---- mod pools ----

// The pools are bump allocators that live as long as the process (no init
// empties them), so each test works from wherever earlier allocations left
// them, and exhausting a pool happens in a child process only.
uint32_t align_up(uint32_t a, uint32_t alignment) { return (a + alignment - 1u) & ~(alignment - 1u); }

TEST(ModPools, AllocationRules)
{
    EXPECT_EQ(psx_mod_memory_alloc(0, 4), 0u);    // empty request
    EXPECT_EQ(psx_mod_memory_alloc(4, 3), 0u);    // alignment not a power of two
    EXPECT_EQ(psx_mod_memory_alloc(4, 8192), 0u); // alignment too large
    const uint32_t a = psx_mod_memory_alloc(3, 0); // alignment 0 means 1
    ASSERT_NE(a, 0u);
    const uint32_t b = psx_mod_memory_alloc(4, 16); // rounded up
    EXPECT_EQ(b, align_up(a + 3u, 16));
    const uint32_t c = psx_mod_memory_alloc(8, 4096);
    EXPECT_EQ(c, align_up(b + 4u, 4096));
    ASSERT_NE(c, 0u);
    // Bytes left in the pool after the 8-byte block at c. This holds only if no other allocation
    // is made before the child process uses it.
    const uint32_t rest = PSX_MOD_MEMORY_BASE + PSX_MOD_POOL_SIZE - (c + 8u);
    // The order of the three requests matters. The one that is too big must fail without moving
    // the allocation point, or the second couldn't return exactly c + 8. The child works on its
    // own copy of the pool, so later tests in the parent still find room.
    EXPECT_EXIT(
        {
            const bool ok = psx_mod_memory_alloc(rest + 1u, 1) == 0 && // one byte too many
                            psx_mod_memory_alloc(rest, 1) == c + 8u &&  // exactly the rest
                            psx_mod_memory_alloc(1, 1) == 0;           // exhausted
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ModPools, AllocationZeroesTheBlock)
{
    // The one-byte allocation shows where the pool currently ends. The next block aligned to 64
    // must then start at align_up(probe + 1, 64), which lets the test fill that memory before it
    // is handed out.
    const uint32_t probe = psx_mod_gpu_dma_memory_alloc(1, 0);
    ASSERT_NE(probe, 0u);
    const uint32_t base = align_up(probe + 1u, 64);
    uint8_t* pool = memory_get_mod_gpu_dma_ptr() + (base - PSX_MOD_GPU_DMA_BASE);
    // Filling beyond the 8 bytes about to be allocated shows both that the block is zeroed and
    // that zeroing stops at its end. The second block asks for 32-byte alignment from base + 8 and
    // so lands on base + 32.
    std::memset(pool, 0xEE, 64);
    EXPECT_EQ(psx_mod_gpu_dma_memory_alloc(8, 64), base);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(pool[i], 0u);
    EXPECT_EQ(pool[8], 0xEEu);
    EXPECT_EQ(psx_mod_gpu_dma_memory_alloc(4, 32), base + 32u);
    for (int i = 32; i < 36; i++)
        EXPECT_EQ(pool[i], 0u);
    EXPECT_EQ(pool[36], 0xEEu);
}

TEST(ModPools, ModPoolIsMappedOnlyWhereAllocated)
{
    const uint32_t a = psx_mod_memory_alloc(8, 4);
    ASSERT_NE(a, 0u);
    // The same block seen through KSEG0, KSEG1 and the physical address. Adding 0x20000000 moves
    // from KSEG0 to KSEG1, and the mask removes the segment bits.
    const uint32_t k0 = a, k1 = a + 0x20000000u, phys = a & 0x1FFFFFFFu;
    psx_write_word(k0, 0x01020304u);
    psx_write_half(phys + 4u, 0xBEEFu);
    EXPECT_EQ(psx_read_word(k1), 0x01020304u);
    EXPECT_EQ(psx_read_word(k0 + 4u), 0x0000BEEFu);
    EXPECT_EQ(psx_read_byte(k0 + 7u), 0u);
    // Beyond the allocation (or straddling its end): expansion region 1.
    EXPECT_EQ(psx_read_half(k0 + 7u), 0xFFFFFFFFu);
    EXPECT_EQ(psx_read_word(k0 + 8u), 0xFFFFFFFFu);
    // The store starts inside the block but ends two bytes past it. It must be dropped as a whole,
    // so bytes 6 and 7 keep their zeros and the word at k0 + 4 stays 0x0000BEEF.
    psx_write_word(k0 + 6u, 0xFFFFFFFFu);
    EXPECT_EQ(psx_read_word(k0 + 4u), 0x0000BEEFu);
}

TEST(ModPools, GpuDmaPoolAndItsResolver)
{
    const uint32_t a = psx_mod_gpu_dma_memory_alloc(8, 4);
    ASSERT_NE(a, 0u);
    psx_write_word(a + 4u, 0x600DF00Du);
    EXPECT_EQ(psx_read_word(a + 4u), 0x600DF00Du);
    EXPECT_EQ(psx_read_word(a + 8u), 0u); // beyond the allocation
    // Only the low 24 bits are tested: other 16 MiB blocks reach it too.
    EXPECT_EQ(psx_read_word(a + 0x20000004u), 0x600DF00Du);
    EXPECT_EQ(psx_read_word((a & 0xFFFFFFu) + 0x1F000004u), 0x600DF00Du);
    uint8_t* pool = memory_get_mod_gpu_dma_ptr();
    EXPECT_EQ(pool[a - PSX_MOD_GPU_DMA_BASE + 4u], 0x0Du);

    const uint32_t low = a & 0xFFFFFFu;
    // Each pair is an address and the result expected for it. An allocated address keeps its low
    // 24 bits, and other addresses become RAM offsets through the mask 0x1FFFFC. Both are rounded
    // down to a word, so a + 5 gives low + 4 and 0x80012346 gives 0x012344.
    const uint32_t resolve[][2] = {
        {a + 4u, low + 4u},
        {a + 5u, low + 4u},
        {a + 8u, (low + 8u) & 0x1FFFFCu}, // not allocated: a RAM word offset
        {0x80012346u, 0x012344u},
    };
    for (const auto& r : resolve)
        EXPECT_EQ(psx_mod_gpu_dma_resolve_address(r[0]), r[1]) << std::hex << r[0];
}

// ---- I/O window ----

struct IoCase {
    uint32_t addr;
    int width;
    bool write;
    int open_bus; // 1 when counted as open bus
};

TEST_F(IoWindow, OpenBusAndUncountedExpansion2)
{
    // The width decides as much as the address does. Expansion 2 at 0x1F802000 takes words and
    // bytes without counting them, but a halfword there is open bus. Misaligned words such as
    // 0x1F801811 and 0x1F80103D are open bus too.
    const IoCase cases[] = {
        {0x1F801800u, 2, false, 1}, {0x1F801802u, 2, false, 1}, // CD-ROM halfword
        {0x1F801810u, 2, false, 1}, {0x1F801814u, 2, false, 1}, // GPU halfword
        {0x1F801810u, 1, false, 1}, {0x1F801811u, 4, false, 1},
        {0x1F801100u, 1, false, 1}, // timers byte
        {0x1F801C00u, 1, false, 1}, // SPU byte
        {0x1F801050u, 1, false, 1}, // SIO1 byte
        {0x1F801061u, 4, false, 1}, {0x1F801064u, 2, false, 1}, {0x1F801073u, 2, false, 1},
        {0x1F801078u, 4, false, 1}, {0x1F80103Du, 4, false, 1}, {0x1F801822u, 4, false, 1},
        {0x1F801200u, 4, false, 1}, {0x1F803000u, 4, false, 1},
        {0x1F802000u, 4, false, 0}, {0x1F802001u, 1, false, 0}, {0x1F802000u, 2, false, 1},
        {0x1F801800u, 2, true, 1},  {0x1F801810u, 2, true, 1},  {0x1F801C00u, 1, true, 1},
        {0x1F802000u, 4, true, 0},  {0x1F802000u, 1, true, 0},  {0x1F802000u, 2, true, 1},
        {0x1F801826u, 4, true, 1},  {0x1F801200u, 1, true, 1},
    };
    for (const IoCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.addr << " w" << c.width << (c.write ? " store" : " load"));
        // The counters are read again for each case, so a wrong count is reported for the case
        // that caused it. Each access adds one to the MMIO counter, including the expansion 2
        // accesses that aren't counted as open bus.
        uint64_t reads = g_io_openbus_reads, writes = g_io_openbus_writes, mmio = g_mmio_access_count;
        if (c.write) {
            write_w(c.addr, 0xFFFFFFFFu, c.width);
        } else {
            EXPECT_EQ(read_w(c.addr, c.width), 0u);
        }
        EXPECT_EQ(g_mmio_access_count, mmio + 1);
        EXPECT_EQ(g_io_openbus_reads - reads, c.write ? 0u : (uint64_t)c.open_bus);
        EXPECT_EQ(g_io_openbus_writes - writes, c.write ? (uint64_t)c.open_bus : 0u);
    }
}

TEST_F(IoWindow, ShadowWatchAddsToItsHitCounter)
{
    const uint64_t hits = g_shadow_mmio_hits, mmio = g_mmio_access_count;
    // Two accesses are made with the watch on and one with it off. The hit counter must rise by 2,
    // while the MMIO counter rises by 3 because it doesn't depend on the watch.
    g_shadow_mmio_watch = 1;
    psx_read_word(0x1F801814u);
    psx_write_word(0x1F801000u, 1);
    g_shadow_mmio_watch = 0;
    psx_read_word(0x1F801814u);
    EXPECT_EQ(g_shadow_mmio_hits - hits, 2u);
    EXPECT_EQ(g_mmio_access_count - mmio, 3u);
}

TEST_F(IoWindow, MemoryControlAndRamSizeArePlainStorage)
{
    const uint64_t open_bus = g_io_openbus_reads + g_io_openbus_writes;
    // Narrow stores replace only their own bytes: 0x11223344 becomes 0x1122AA44 and then
    // 0xBBCCAA44. Halfword accesses ignore the lowest address bit, so the read at 0x1F801013
    // returns the halfword at 0x1F801012.
    psx_write_word(0x1F801010u, 0x11223344u);
    psx_write_byte(0x1F801011u, 0xAAu);
    psx_write_half(0x1F801012u, 0xBBCCu);
    EXPECT_EQ(psx_read_word(0x1F801010u), 0xBBCCAA44u);
    EXPECT_EQ(psx_read_half(0x1F801013u), 0xBBCCu);
    EXPECT_EQ(psx_read_byte(0x1F801012u), 0xCCu);
    psx_write_word(0x1F80103Cu, 0x5u);
    EXPECT_EQ(psx_read_word(0x1F80103Cu), 0x5u);

    psx_write_word(0x1F801060u, 0x00000B88u);
    psx_write_half(0x1F801063u, 0x1234u); // the high half
    psx_write_byte(0x1F801061u, 0x0Cu);
    EXPECT_EQ(psx_read_word(0x1F801060u), 0x12340C88u);
    EXPECT_EQ(psx_read_half(0x1F801062u), 0x1234u);
    EXPECT_EQ(psx_read_byte(0x1F801063u), 0x12u);
    EXPECT_EQ(g_io_openbus_reads + g_io_openbus_writes, open_bus);
}

TEST_F(IoWindow, InterruptRegistersReadInEveryWidth)
{
    i_stat = 0x0000040Fu;
    i_mask = 0x00000201u;
    EXPECT_EQ(psx_read_word(0x1F801070u), 0x40Fu);
    EXPECT_EQ(psx_read_half(0x1F801070u), 0x40Fu);
    EXPECT_EQ(psx_read_half(0x1F801072u), 0u);
    EXPECT_EQ(psx_read_byte(0x1F801071u), 0x04u);
    EXPECT_EQ(psx_read_word(0x1F801074u), 0x201u);
    EXPECT_EQ(psx_read_byte(0x1F801075u), 0x02u);
    EXPECT_EQ(psx_read_half(0x1F801076u), 0u);
}

TEST_F(IoWindow, IStatAcknowledgeClearsOnlyLowBitsGivenAsZero)
{
    uint32_t cause = 0;
    psx_irq_set_cause_ptr(&cause);
    i_mask = 0x1u;
    i_stat = 0xFFFu; // bit 11 lies above the interrupt lines
    // Assigning i_stat and i_mask directly bypasses the bus, so CAUSE has to be refreshed by hand.
    // The acknowledge below goes through the bus and must clear IP2 without this call.
    psx_irq_refresh_cause_ip2();
    EXPECT_EQ(cause & PSX_CAUSE_IP2, PSX_CAUSE_IP2);
    const uint64_t acks = g_vblank_ack_count;

    // A 0 bit clears its interrupt and a 1 bit leaves it alone. Only bit 0 is written as 0, and
    // it's also the only unmasked line, so this single store both counts as a vblank acknowledge
    // and drops IP2.
    psx_write_word(0x1F801070u, 0xFFFFFFFEu);
    EXPECT_EQ(i_stat, 0xFFEu);
    EXPECT_EQ(g_vblank_ack_count - acks, 1u);
    EXPECT_EQ(cause & PSX_CAUSE_IP2, 0u);

    psx_write_half(0x1F801072u, 0); // covers bits 16..31 only
    EXPECT_EQ(i_stat, 0xFFEu);
    psx_write_byte(0x1F801071u, 0x01u); // clears bits 9 and 10, keeps 8
    EXPECT_EQ(i_stat, 0x9FEu);
    psx_write_word(0x1F801070u, 0); // bit 0 already clear: no vblank ack
    // Bits 0 to 10 are cleared, but bit 11 stays set because an acknowledge doesn't reach above
    // the interrupt lines.
    EXPECT_EQ(i_stat, 0x800u);
    EXPECT_EQ(g_vblank_ack_count - acks, 1u);
    psx_irq_set_cause_ptr(nullptr);
}

struct ImaskCase {
    uint32_t before;
    uint32_t addr;
    int width;
    uint32_t value;
    uint32_t after;
    // Expected flags for bit 7 of the mask going from 0 to 1 and from 1 to 0. Both are 0 when the
    // bit doesn't change, as in the step from 0x080 to 0x081.
    uint8_t b7s, b7c;
};

TEST_F(IoWindow, IMaskWritesAreTracedWithTheirWidth)
{
    // The mask keeps 11 bits: byte 0x12 written at 0x1F801075 means 0x1200, of which 0x200
    // remains. The halfword store at 0x1F801076 changes nothing but must still leave a trace
    // entry.
    const ImaskCase cases[] = {
        {0x000u, 0x1F801075u, 1, 0x12u, 0x200u, 0, 0},
        {0x000u, 0x1F801074u, 4, 0xFFFFFFFFu, 0x7FFu, 1, 0},
        {0x7FFu, 0x1F801074u, 2, 0x0000u, 0x000u, 0, 1},
        {0x0FFu, 0x1F801076u, 2, 0xFFFFu, 0x0FFu, 0, 0},
        {0x080u, 0x1F801074u, 1, 0x81u, 0x081u, 0, 0},
        {0x000u, 0x1F801074u, 1, 0x80u, 0x080u, 1, 0},
    };
    // The bus copies these globals into the trace entries, and fixed values make them easy to
    // check. in_exception has to go back to 0 after the loop because it outlives the test.
    g_debug_current_func_addr = 0x80031000u;
    g_debug_last_store_pc = 0x80031010u;
    in_exception = 1;
    // The trace lives as long as the process; this test's writes follow
    // whatever earlier ones left in it.
    int32_t first = -1;
    memory_get_imask_trace(nullptr, &first);
    const uint32_t sets_before = memory_get_imask_bit7_set_count();
    const uint32_t clears_before = memory_get_imask_bit7_clear_count();
    uint32_t sets = 0, clears = 0;
    int32_t i = 0;
    for (const ImaskCase& c : cases) {
        SCOPED_TRACE(i);
        i_mask = c.before;
        write_w(c.addr, c.value, c.width);
        EXPECT_EQ(i_mask, c.after);
        int32_t idx = -1, count = -1;
        const ImaskTraceEntry* ring = memory_get_imask_trace(&idx, &count);
        EXPECT_EQ(count, first + i + 1);
        // The index names the slot the next write will use, so the entry just made lies one before
        // it, at (first + i) % 4096. The count keeps growing past the ring size.
        EXPECT_EQ(idx, (first + i + 1) % 4096);
        const ImaskTraceEntry& e = ring[(first + i) % 4096];
        EXPECT_EQ(e.old, c.before);
        EXPECT_EQ(e.new_, c.after);
        EXPECT_EQ(e.func, 0x80031000u);
        EXPECT_EQ(e.pc, 0x80031010u);
        EXPECT_EQ(e.w, c.width * 8);
        EXPECT_EQ(e.b7s, c.b7s);
        EXPECT_EQ(e.b7c, c.b7c);
        EXPECT_EQ(e.exc, 1);
        sets += c.b7s;
        clears += c.b7c;
        i++;
    }
    in_exception = 0;
    EXPECT_EQ(memory_get_imask_bit7_set_count() - sets_before, sets);
    EXPECT_EQ(memory_get_imask_bit7_clear_count() - clears_before, clears);
    EXPECT_EQ(memory_get_imask_trace(nullptr, nullptr), memory_get_imask_trace(nullptr, nullptr));
}

TEST_F(IoWindow, IMaskTraceRingWrapsAfter4096Writes)
{
    int32_t first = -1;
    memory_get_imask_trace(nullptr, &first);
    // One write more than the ring has slots, so it wraps wherever earlier tests left the index.
    // The last value, 4096, is cut to 11 bits and stored as 0, while the one before it, 4095, is
    // stored as 0x7FF.
    for (int i = 0; i < 4097; i++)
        psx_write_word(0x1F801074u, (uint32_t)i);
    int32_t idx = -1, count = -1;
    const ImaskTraceEntry* ring = memory_get_imask_trace(&idx, &count);
    EXPECT_EQ(count, first + 4097);
    EXPECT_EQ(idx, (first + 4097) % 4096);
    const ImaskTraceEntry& last = ring[(first + 4096) % 4096];
    EXPECT_EQ(last.new_, 4096u & 0x7FFu);
    EXPECT_EQ(last.old, 4095u & 0x7FFu);
}

TEST_F(IoWindow, NarrowMdecStoresMergeIntoTheLastWordWritten)
{
    const uint64_t open_bus_writes = g_io_openbus_writes;
    // Each narrow store replaces its own bytes of the remembered word: 0x11223344 becomes
    // 0x1122AB44 and then 0xBEEFAB44. The halfword store at 0x1F801826 is accepted, although a
    // word store to that address counts as open bus.
    psx_write_word(0x1F801824u, 0x11223344u);
    EXPECT_EQ(memory_get_mdec_shadow(0x1F801824u), 0x11223344u);
    psx_write_byte(0x1F801825u, 0xABu);
    EXPECT_EQ(memory_get_mdec_shadow(0x1F801824u), 0x1122AB44u);
    psx_write_half(0x1F801826u, 0xBEEFu);
    EXPECT_EQ(memory_get_mdec_shadow(0x1F801824u), 0xBEEFAB44u);
    // The data port keeps its own word, starting from zero.
    psx_write_half(0x1F801822u, 0xCAFEu);
    EXPECT_EQ(memory_get_mdec_shadow(0x1F801820u), 0xCAFE0000u);
    psx_write_byte(0x1F801820u, 0x01u);
    EXPECT_EQ(memory_get_mdec_shadow(0x1F801820u), 0xCAFE0001u);
    EXPECT_EQ(memory_get_mdec_shadow(0x1F801824u), 0xBEEFAB44u);
    EXPECT_EQ(g_io_openbus_writes, open_bus_writes);
}

// ---- the RAM store path ----

struct FilterCase {
    uint32_t addr;
    uint32_t pc;
    int width;
    bool started;
    bool dropped;
};

TEST_F(RamStorePath, BootCodeFiltersApplyToWordStoresAfterGameStart)
{
    // The filter needs the right combination of address, store PC and width. With PC 0xBFC10A00
    // only the words at 8 and 0xC are dropped, and the one at 0x10 lands. Halfword and byte stores
    // land even where the word store is dropped.
    const FilterCase cases[] = {
        // Cases before the game start come first: the mark cannot be undone.
        {0x80000000u, 0xBFC04E90u, 4, false, false}, {0x80000008u, 0xBFC10A00u, 4, false, false},
        {0x80000000u, 0xBFC04E90u, 4, true, true},
        {0x80000000u, 0x80012434u, 4, true, true},   {0x80000000u, 0xBFC41C50u, 4, true, true},
        {0x80000004u, 0xBFC04E90u, 4, true, false},  {0x80000000u, 0xBFC04E90u, 2, true, false},
        {0x80000000u, 0xBFC04E90u, 1, true, false},  {0x80000008u, 0xBFC10A00u, 4, true, true},
        {0x8000000Cu, 0xBFC10A00u, 4, true, true},   {0x80000010u, 0xBFC10A00u, 4, true, false},
        {0x80000000u, 0x80012438u, 4, true, false},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.addr << " pc " << c.pc << " w" << c.width
                                        << (c.started ? " started" : ""));
        if (c.started)
            fntrace_mark_game_started(nullptr);
        // Clearing the 32 bytes before each case keeps the result of the previous store from being
        // taken for this one. The address & 0x1F below picks the first byte written, which stays 0
        // when the store was dropped.
        std::memset(ram(), 0, 32);
        g_debug_last_store_pc = c.pc;
        write_w(c.addr, 0xFFFFFFFFu, c.width);
        EXPECT_EQ(ram()[c.addr & 0x1F], c.dropped ? 0u : 0xFFu);
    }
}

// Lays out four consecutive words with r pointing at the second, the one the guard protects. The
// record starts at r - 4, so r must be at least 4. The words are set behind the bus, so the guard
// itself can't interfere.
void lay_card_event(uint32_t r)
{
    set_ram_word(r - 4, 0xF0000011u);
    set_ram_word(r, 0x4000u);
    set_ram_word(r + 4, 0x0100u);
    set_ram_word(r + 8, 0x2000u);
}

TEST_F(RamStorePath, CardEventGuardIsOffWithoutItsSwitch)
{
    // Sets up the conditions under which the guard would act, apart from the switch. The test
    // needs PSX_DORV_CARD_EVCB_PROTECT to be unset, so it has to run before the next test, which
    // sets it.
    fntrace_mark_game_started(nullptr);
    lay_card_event(0x1000);
    g_debug_last_store_pc = 0xBFC117E4u;
    psx_write_word(0x80001000u, 0x2000u);
    EXPECT_EQ(ram_word(0x1000), 0x2000u);
}

TEST_F(RamStorePath, CardEventGuardKeepsABusyCardEventBusy)
{
    setenv("PSX_DORV_CARD_EVCB_PROTECT", "1", 1);
    g_debug_last_store_pc = 0xBFC117E4u;
    lay_card_event(0x1000);
    psx_write_word(0x80001000u, 0x2000u); // game not started yet
    EXPECT_EQ(ram_word(0x1000), 0x2000u);

    fntrace_mark_game_started(nullptr);
    // The record is laid again because the store made before the game start has overwritten its
    // status. The cases from here on differ from the guarded one in a single point: the value, the
    // word at r + 4, or the store PC.
    lay_card_event(0x1000);
    psx_write_word(0x80001000u, 0x2000u);
    EXPECT_EQ(ram_word(0x1000), 0x4000u);
    psx_write_word(0x80001000u, 0x2001u); // another value
    EXPECT_EQ(ram_word(0x1000), 0x2001u);

    lay_card_event(0x2000);
    set_ram_word(0x2004, 0x0101u); // not a card event spec
    psx_write_word(0x80002000u, 0x2000u);
    EXPECT_EQ(ram_word(0x2000), 0x2000u);

    lay_card_event(0x3000);
    g_debug_last_store_pc = 0xBFC117E8u;
    psx_write_word(0x80003000u, 0x2000u);
    EXPECT_EQ(ram_word(0x3000), 0x2000u);
}

TEST_F(RamStorePath, WatchedWordIsLoggedInTheD44Ring)
{
    // The ring entry keeps only the low 32 bits of the frame counter, so 0x100000007 must be
    // logged as 7.
    s_frame_count = 0x100000007ull;
    g_dma_exec_depth = 0;
    g_debug_last_store_pc = 0x80040000u;
    // Set behind the bus, this gives the entry an old value to report without creating an entry of
    // its own.
    set_ram_word(0x79D44, 0x11u);
    psx_write_word(0x80079D44u, 0x22u);
    psx_write_byte(0x80079D44u, 0x33u); // words only
    psx_write_word(0x80079D48u, 0x44u);
    ASSERT_EQ(g_d44_seq, 1u);
    const D44RingEntry& e = g_d44_ring[0];
    EXPECT_EQ(e.seq, 0u);
    EXPECT_EQ(e.new_, 0x22u);
    EXPECT_EQ(e.old, 0x11u);
    EXPECT_EQ(e.store_pc, 0x80040000u);
    EXPECT_EQ(e.dma_ch, (uint32_t)g_dma_cur_ch);
    EXPECT_EQ(e.frame, 7u);
    // These 33 stores take the sequence number from 1 to 34, past the 32 slots of the ring. The
    // last entry has number 33 and lies in slot 33 & 31, which is 1. They use the KUSEG address,
    // so the watch must work on the RAM offset.
    for (uint32_t i = 1; i < 34; i++)
        psx_write_word(0x00079D44u, i);
    EXPECT_EQ(g_d44_seq, 34u);
    EXPECT_EQ(g_d44_ring[33 & 31].new_, 33u);
    EXPECT_EQ(g_d44_ring[33 & 31].seq, 33u);
}

TEST_F(RamStorePath, LowRamStoresMarkDirtyPagesAndBumpTheGenerationOnce)
{
    dirty_ram_reset_for_boot();
    int32_t gen = g_dirty_ram_code_gen;
    // Bitmap bits stand for 4 KiB pages: 0x3000 is page 3 and 0xF000 is page 15. The generation
    // moves only when a page becomes dirty, so the second store to page 3 leaves it alone. Page
    // 16, at 0x10000, isn't tracked here.
    psx_write_word(0x80003000u, 1);
    EXPECT_EQ(dirty_ram_bitmap[0], 1u << 3);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
    psx_write_byte(0x80003FFFu, 1);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
    psx_write_half(0x0000F000u, 1);
    EXPECT_EQ(dirty_ram_bitmap[0], (1u << 3) | (1u << 15));
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 2);
    psx_write_word(0x80010000u, 1); // above the kernel area
    EXPECT_EQ(dirty_ram_bitmap[0], (1u << 3) | (1u << 15));
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 2);
}

TEST_F(RamStorePath, StoresThatChangeTheRegisteredTextMarkItsPage)
{
    static uint8_t image[0x3000];
    for (uint32_t i = 0; i < sizeof image; i++)
        image[i] = (uint8_t)(i * 7u);
    // RAM must match the image before stores are compared with it. Copying directly also keeps the
    // set-up from marking pages as modified.
    std::memcpy(ram() + 0x20000, image, sizeof image);
    dirty_ram_register_text_image(0x20000, image, sizeof image);

    uint32_t same;
    std::memcpy(&same, image + 0x1000, 4);
    psx_write_word(0x80021000u, same); // unchanged value
    EXPECT_EQ(text_modified_bitmap[1], 0u);
    psx_write_byte(0x80022FFFu, image[0x2FFF]);
    EXPECT_EQ(text_modified_bitmap[1], 0u);
    // This store does change the image's last byte, from 0xF9 to 0, but the page stays unmarked
    // because the access doesn't lie wholly inside the image.
    psx_write_half(0x80022FFFu, 0u); // runs past the image's end
    EXPECT_EQ(text_modified_bitmap[1], 0u);
    // The low byte is the inverted image byte, so the value is certain to differ. Bitmap word 1
    // covers pages 0x20 to 0x3F, which makes page 0x21 bit 1 and the image's first page bit 0.
    psx_write_half(0x80021002u, (uint32_t)(uint8_t)~image[0x1002]);
    EXPECT_EQ(text_modified_bitmap[1], 1u << 1); // page 0x21
    psx_write_byte(0x8001FFFFu, 0xFFu);           // below the image
    psx_write_byte(0x80020000u, (uint8_t)~image[0]);
    EXPECT_EQ(text_modified_bitmap[1], (1u << 1) | 1u);
    EXPECT_EQ(text_modified_bitmap[0], 0u);
}

TEST_F(RamStorePath, StoreToAnInterpretedPageForgetsItsExecutionBits)
{
    const uint32_t page = 0x45;
    // Marks the page and its neighbour as executed. Page 0x45 is bit 5 of word 2 and page 0x46 is
    // bit 6 of the same word, so the test sees whether the store clears just one bit.
    g_dirty_ram_exec_page_bitmap[page >> 5] = (1u << (page & 31)) | (1u << ((page + 1) & 31));
    for (uint32_t p : {page - 1, page, page + 1}) {
        // Each page has 32 words of 32 bits here, one bit for each of its 1024 instruction words.
        // The neighbouring pages are filled as well, so that clearing too much shows at either
        // edge.
        std::memset(&g_dirty_ram_exec_pc_bitmap[p * 32], 0xFF, 128);
        std::memset(&g_dirty_ram_dispatch_pc_bitmap[p * 32], 0xFF, 128);
    }
    psx_write_byte(0x80000000u + page * 0x1000u + 0x123u, 1);
    EXPECT_EQ(g_dirty_ram_exec_page_bitmap[page >> 5], 1u << ((page + 1) & 31));
    for (uint32_t i = 0; i < 32; i++) {
        EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[page * 32 + i], 0u);
        EXPECT_EQ(g_dirty_ram_dispatch_pc_bitmap[page * 32 + i], 0u);
    }
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[page * 32 - 1], 0xFFFFFFFFu);
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[(page + 1) * 32], 0xFFFFFFFFu);
    EXPECT_EQ(g_dirty_ram_dispatch_pc_bitmap[(page + 1) * 32], 0xFFFFFFFFu);
    EXPECT_EQ(ram()[page * 0x1000u + 0x123u], 1u);
}

TEST_F(RamStorePath, StoreUnderAWatchedOverlayAdvancesThePageGeneration)
{
    const uint32_t page = 0x98;
    // Only page 0x98 is watched. The halfword at 0x80098FFE ends on its last byte and still
    // counts, giving a generation of 2, while the word at 0x80099000 belongs to the next page and
    // leaves that page's generation at 0.
    overlay_watch_bitmap[page >> 5] |= 1u << (page & 31);
    psx_write_word(0x80098004u, 5);
    psx_write_half(0x80098FFEu, 6);
    psx_write_word(0x80099000u, 7);
    EXPECT_EQ(overlay_page_gen[page], 2u);
    EXPECT_EQ(overlay_page_gen[page + 1], 0u);
    EXPECT_EQ(ram_word(0x98004), 5u);
}

// ---- hooks ----

int s_flushes = 0;
// Stands in for the flush hook and only counts calls, so the test can tell that stores call it
// once each and loads don't.
void count_flush(void) { s_flushes++; }

struct HookSetup {
    const char* name;
    int32_t ls_mode, ds_recording, read_watch;
    bool flush_hook;
};

// With any hook on, the bus takes its general path; what lands in memory
// must be the same as on the fast path.
TEST_F(Hooks, GeneralPathStoresAndLoadsLikeTheFastPath)
{
    // Each hook is tried alone and then together with the others, with "none" as the reference. A
    // hook that changes what is stored or loaded is then reported under its own name.
    const HookSetup setups[] = {
        {"none", 0, 0, 0, false},  {"ls record", LS_MODE_RECORD, 0, 0, false},
        {"ds", 0, 1, 0, false},    {"read watch", 0, 0, 1, false},
        {"flush", 0, 0, 0, true},  {"all", LS_MODE_RECORD, 1, 1, true},
    };
    for (const HookSetup& h : setups) {
        SCOPED_TRACE(h.name);
        g_ls_mode = h.ls_mode;
        g_ds_recording = h.ds_recording;
        g_ram_read_watch_active = h.read_watch;
        g_overlay_flush_pending_cycles = h.flush_hook ? count_flush : nullptr;
        s_flushes = 0;
        // Page 4 must be clean at the start of each round, or the dirty bit left by the previous
        // setup would hide a path that fails to mark it.
        dirty_ram_reset_for_boot();
        uint64_t stores = g_guest_store_count;
        std::memset(ram() + 0x4000, 0, 16);
        psx_write_word(0x80004000u, 0x11223344u);
        psx_write_half(0x80004006u, 0x5566u);
        psx_write_byte(0x80004009u, 0x77u);
        EXPECT_EQ(g_guest_store_count, stores + 3);
        EXPECT_EQ(s_flushes, h.flush_hook ? 3 : 0);
        EXPECT_EQ(dirty_ram_bitmap[0], 1u << 4);
        EXPECT_EQ(psx_read_word(0x80004000u), 0x11223344u);
        EXPECT_EQ(psx_read_half(0x80004006u), 0x5566u);
        EXPECT_EQ(psx_read_byte(0x80004009u), 0x77u);
        EXPECT_EQ(psx_read_word(0x1F801070u), i_stat);
        // Checked again after the four loads, one of them from an I/O register: the count must
        // still be 3.
        EXPECT_EQ(s_flushes, h.flush_hook ? 3 : 0);
    }
    // The hooks are process-wide, so they are switched off here to put later tests back on the
    // fast path.
    g_ls_mode = 0;
    g_ds_recording = 0;
    g_ram_read_watch_active = 0;
    g_overlay_flush_pending_cycles = nullptr;
}

TEST_F(Hooks, LockstepReplayPerformsNoAccess)
{
    const uint64_t stores = g_guest_store_count, mmio = g_mmio_access_count;
    // A nonzero word makes the difference visible: a load that really reached RAM would return
    // 0xABCD and not 0.
    set_ram_word(0x100, 0xABCDu);
    g_ls_mode = LS_MODE_REPLAY;
    // The replay answers loads from its trace; the idle shadow has none.
    EXPECT_EQ(psx_read_word(0x80000100u), 0u);
    EXPECT_EQ(psx_read_byte(0x80000100u), 0u);
    psx_write_word(0x80000100u, 0x1u);
    psx_write_word(0x1F801074u, 0x1u);
    g_ls_mode = LS_MODE_OFF;
    EXPECT_EQ(ram_word(0x100), 0xABCDu);
    EXPECT_EQ(i_mask, 0u);
    // Replayed accesses are left out of the counters too, so neither the stores nor the I/O access
    // may show up in them.
    EXPECT_EQ(g_guest_store_count, stores);
    EXPECT_EQ(g_mmio_access_count, mmio);
}

} // namespace
