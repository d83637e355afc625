// Guest code of the fake backend running against the bus and the clock,
// the way generated code does after start-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fake_backend.h"
#include "test_files.h"
#include "machine/cpu_state.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_bios_backend.h"
#include "machine/psx_cycles.h"

namespace {

// Runs small guest functions by address and checks what they did to memory, the clock and the
// interrupt registers. The fixture writes a fake BIOS image, activates the fake backend and ties
// the memory and interrupt code to one CPU state. Arguments then travel in A0 to A2, psx_dispatch
// runs the function, and a result comes back in V0 or is seen on the bus.
enum { A0 = 4, A1 = 5, A2 = 6, V0 = 2, RA = 31 };

// Owns a temporary directory with the BIOS image, which is removed after each test.
class GuestRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kvtest::make_temp_dir("guest_run");
        ASSERT_FALSE(dir_.empty());
        bios_ = dir_ + "/bios.bin";
        ASSERT_EQ(fake_bios_write_file(bios_.c_str(), 1), 0);

        fake_backend_install();
        // The backend is installed before its BIOS is activated, and memory_init then loads the
        // image file written above.
        ASSERT_EQ(psx_bios_activate(fake_backend_bundled()), 1);
        cpu_state_reset(&cpu_);
        psx_cycles_reset_for_boot();
        memory_init(bios_.c_str());
        // The memory and interrupt code get pointers into this CPU's registers, so raising an
        // interrupt shows up in cpu_ directly.
        memory_set_sr_ptr(&cpu_.cop0[PSX_COP0_SR]);
        psx_irq_set_cause_ptr(&cpu_.cop0[PSX_COP0_CAUSE]);
    }
    void TearDown() override
    {
        kvtest::remove_tree(dir_);
    }
    void call(uint32_t fn, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0)
    {
        // All three argument registers are written on each call, so none carries over from the
        // previous one.
        cpu_.gpr[A0] = a0;
        cpu_.gpr[A1] = a1;
        cpu_.gpr[A2] = a2;
        psx_dispatch(&cpu_, fn);
    }
    uint32_t load(uint32_t fn, uint32_t addr)
    {
        call(fn, addr);
        return cpu_.gpr[V0];
    }

    std::string dir_, bios_;
    CPUState cpu_;
};

TEST_F(GuestRun, BiosImageLoadsWithTheDescriptorsWordSum)
{
    EXPECT_EQ(memory_get_bios_checksum(), psx_bios_image.image_wordsum);
    EXPECT_EQ(load(FAKE_FN_LOAD_WORD, 0xBFC00000u), 0x5453454Bu); /* "KEST" */
    // 0x9FC00001 is the cached view of the same ROM, one byte on.
    EXPECT_EQ(load(FAKE_FN_LOAD_BYTE, 0x9FC00001u), (uint32_t)'E');
}

TEST_F(GuestRun, GuestLoopFillsRamAndSeesItThroughEveryMirror)
{
    // Stores 0x100, 0x101 and so on in 16 words, leaving A1 just past the last one: 0x80001000 +
    // 16 * 4.
    call(FAKE_FN_FILL, 16, 0x80001000u, 0x100);
    EXPECT_EQ(cpu_.gpr[A1], 0x80001040u);
    // The 2 MB of RAM repeat every 0x200000 bytes, and the segment bits do not change the target.
    // Each base thus reaches 0x1000, where the third word is 0x102.
    for (uint32_t base : {0x00001000u, 0x00201000u, 0x80601000u, 0xA0001000u, 0xA0601000u})
        EXPECT_EQ(psx_read_word(base + 8), 0x102u) << std::hex << base;

    call(FAKE_FN_SUM, 16, 0xA0201000u);
    uint32_t expect = 0;
    for (uint32_t i = 0; i < 16; ++i)
        expect += 0x100 + i;
    EXPECT_EQ(cpu_.gpr[V0], expect);

    // This guest function reaches the sum through a nested call and adds 1. A zero miss count
    // shows that the calls found their targets.
    call(FAKE_FN_CALLER, 16, 0x00601000u);
    EXPECT_EQ(cpu_.gpr[V0], expect + 1);
    EXPECT_EQ(g_fake_dispatch_misses, 0u);
}

TEST_F(GuestRun, GuestTimeAdvancesWithTheInstructionSteps)
{
    uint64_t t0 = psx_get_cycle_count();
    call(FAKE_FN_FILL, 16, 0x80001000u, 0);
    /* four steps per word and one for the return */
    EXPECT_EQ(psx_get_cycle_count() - t0, 16u * 4u + 1u);
}

TEST_F(GuestRun, ByteCopyFromRomIntoScratchpadLeavesRomUntouched)
{
    // 19 is the length of the text at the start of the image.
    call(FAKE_FN_COPY_BYTES, 19, 0xBFC00000u, 0x1F800010u);
    std::string got;
    for (uint32_t i = 0; i < 19; ++i)
        got.push_back((char)load(FAKE_FN_LOAD_BYTE, 0x1F800010u + i));
    EXPECT_EQ(got, "KESTROVAN-FAKE-BIOS");
    // Offset 2 of the text is S, T, which reads as 0x5453 in little-endian order.
    EXPECT_EQ(load(FAKE_FN_LOAD_HALF, 0x9F800012u), 0x5453u); /* scratchpad through KSEG0 */

    // The store to ROM is dropped, so the next load still finds the original word.
    call(FAKE_FN_STORE_WORD, 0xBFC00000u, 0xDEADBEEFu);
    EXPECT_EQ(load(FAKE_FN_LOAD_WORD, 0xBFC00000u), 0x5453454Bu);
}

TEST_F(GuestRun, ModPoolsAreMappedOnlyWhereAllocated)
{
    // The pools live as long as the process, so the blocks lie wherever
    // earlier allocations left them.
    const uint32_t pool = psx_mod_memory_alloc(16, 4);
    ASSERT_NE(pool, 0u);
    EXPECT_EQ(load(FAKE_FN_LOAD_WORD, pool + 16u), 0xFFFFFFFFu); /* past the block: expansion 1 */
    call(FAKE_FN_STORE_WORD, pool + 4u, 0x11223344u);
    EXPECT_EQ(load(FAKE_FN_LOAD_WORD, pool + 4u), 0x11223344u);
    EXPECT_EQ(load(FAKE_FN_LOAD_BYTE, pool + 16u), 0xFFu);

    const uint32_t dma = psx_mod_gpu_dma_memory_alloc(8, 8);
    ASSERT_NE(dma, 0u);
    call(FAKE_FN_STORE_WORD, dma + 4u, 0xCAFEF00Du);
    EXPECT_EQ(load(FAKE_FN_LOAD_WORD, dma + 4u), 0xCAFEF00Du);
    // Past the end of this block a load gives 0, unlike the all-ones read past the other pool.
    EXPECT_EQ(load(FAKE_FN_LOAD_WORD, dma + 8u), 0u);
}

TEST_F(GuestRun, Kseg2AndOpenBusAreCountedNotFatal)
{
    uint64_t k = g_kseg2_ignored_reads;
    call(FAKE_FN_STORE_WORD, 0xFFFE0130u, 0x0001E988u);
    // This one KSEG2 register keeps its word and is not counted as ignored. The next load,
    // elsewhere in KSEG2, reads 0 and is.
    EXPECT_EQ(load(FAKE_FN_LOAD_WORD, 0xFFFE0130u), 0x0001E988u);
    EXPECT_EQ(load(FAKE_FN_LOAD_WORD, 0xFFFF0000u), 0u);
    EXPECT_EQ(g_kseg2_ignored_reads, k + 1);

    uint64_t ob = g_io_openbus_reads;
    EXPECT_EQ(load(FAKE_FN_LOAD_WORD, 0x1F801400u), 0u);
    EXPECT_EQ(g_io_openbus_reads, ob + 1);
    EXPECT_EQ(load(FAKE_FN_LOAD_WORD, 0x1E000000u), 0u);
}

TEST_F(GuestRun, InterruptRegistersRouteThroughTheIoWindow)
{
    call(FAKE_FN_STORE_WORD, 0x1F801074u, 0x0000000Du);
    EXPECT_EQ(i_mask, 0x0Du);
    psx_irq_raise(2, 0);
    EXPECT_NE(cpu_.cop0[PSX_COP0_CAUSE] & PSX_CAUSE_IP2, 0u);
    EXPECT_EQ(load(FAKE_FN_LOAD_WORD, 0xBF801070u), 0x4u);
    // Writing 0 to a status bit clears it and writing 1 keeps it: 0xFFFB has just bit 2 clear.
    // With no enabled line left pending, the cause bit drops at once.
    call(FAKE_FN_STORE_HALF, 0x1F801070u, 0xFFFBu); /* acknowledge line 2 */
    EXPECT_EQ(i_stat, 0u);
    EXPECT_EQ(cpu_.cop0[PSX_COP0_CAUSE] & PSX_CAUSE_IP2, 0u);
}

} // namespace
