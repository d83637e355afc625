// DMA controller: register access, the start rule per channel, completion
// flags and the IRQ 3 edge, delayed completions over emulated time, and
// the snapshot section.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "fake_game.h"
#include "fake_kernel.h"
#include "gpu/gpu.h"
#include "machine/dma.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "case_names.h"
#include "test_files.h"

namespace {

constexpr uint32_t kDpcr = 0x1F8010F0u;
constexpr uint32_t kDicr = 0x1F8010F4u;
// Each channel owns 16 bytes: MADR at 0, BCR at 4, CHCR at 8. chreg(6, 8) is 0x1F8010E8.
uint32_t chreg(uint32_t ch, uint32_t r) { return 0x1F801080u + 16u * ch + r; }

class Dma : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(fake_game_start(&cpu_), 0);
        psx_write_word(0x1F801074u, 0); // keep the fake game's lines out of these tests
        dma_write(kDicr, 0);
        // Cleared after the start-up and register writes, so irq3() reports what the test itself
        // caused. The bit is recorded in i_stat even while the mask is 0.
        i_stat = 0;
    }
    void kick(uint32_t ch, uint32_t madr, uint32_t bcr, uint32_t chcr)
    {
        fake_game_dma_kick(&cpu_, ch, madr, bcr, chcr);
    }
    // Bit 24 of CHCR stays set from the start until completion or cancel, including the delay
    // after the data has already moved.
    bool busy(uint32_t ch) { return (dma_read(chreg(ch, 8)) >> 24) & 1u; }
    uint32_t irq3() { return (i_stat >> PSX_IRQ_DMA) & 1u; }
    CPUState cpu_;
};

TEST_F(Dma, ResetDisablesEveryChannel)
{
    dma_init();
    // The reset value holds the channel priorities with each channel's enable, the top bit of its
    // nibble, clear.
    EXPECT_EQ(dma_read(kDpcr), 0x07654321u);
    psx_write_word(chreg(6, 0), 0x100008u);
    psx_write_word(chreg(6, 4), 3u);
    psx_write_word(chreg(6, 8), 0x11000002u);
    EXPECT_TRUE(busy(6));
    EXPECT_EQ(psx_read_word(0x100008u), 0u);
    // enabling afterwards does not start the waiting transfer
    psx_write_word(kDpcr, 0x08000000u);
    EXPECT_TRUE(busy(6));
}

// Three entries are written from the highest address down, each pointing to the one below, and the
// lowest gets the end marker. MADR keeps the value written, segment byte included, while both the
// start and trigger bits clear.
TEST_F(Dma, OrderingTableClearLinksEntriesDownwards)
{
    kick(6, 0x80100008u, 3, 0x11000002u);
    EXPECT_EQ(psx_read_word(0x100008u), 0x100004u);
    EXPECT_EQ(psx_read_word(0x100004u), 0x100000u);
    EXPECT_EQ(psx_read_word(0x100000u), 0xFFFFFFu);
    EXPECT_EQ(dma_read(chreg(6, 0)), 0x80100008u);
    EXPECT_FALSE(busy(6));
    EXPECT_EQ(dma_read(chreg(6, 8)) & 0x10000000u, 0u);
}

TEST_F(Dma, ChannelWindowDecodesRegistersAndCountsOpenBus)
{
    psx_write_word(chreg(4, 0), 0x12345678u);
    psx_write_word(chreg(4, 4), 0x00100010u);
    EXPECT_EQ(dma_read(chreg(4, 0)), 0x12345678u);
    EXPECT_EQ(dma_read(chreg(4, 4)), 0x00100010u);
    EXPECT_EQ(dma_read(chreg(4, 0xC)), 0u);
    // The counters are sampled after the read at offset 0xC, so each increase of one belongs to
    // the addresses above DICR.
    uint64_t reads = g_io_openbus_reads, writes = g_io_openbus_writes;
    EXPECT_EQ(dma_read(0x1F8010F8u), 0u);
    dma_write(0x1F8010FCu, 1);
    EXPECT_EQ(g_io_openbus_reads, reads + 1);
    EXPECT_EQ(g_io_openbus_writes, writes + 1);
}

TEST_F(Dma, GpuBlockOfZeroWordsCompletesAtOnce)
{
    // Bit 23 is master enable and bit 18 channel 2's enable, at 16 + 2.
    dma_write(kDicr, 0x00840000u);
    kick(2, 0x80100002u, 0x00000010u, 0x01000201u); // BA = 0 in block mode
    EXPECT_FALSE(busy(2));
    // MADR comes back reduced to a word-aligned RAM address: 0x80100002 becomes 0x100000.
    EXPECT_EQ(dma_read(chreg(2, 0)), 0x100000u);
    EXPECT_EQ(irq3(), 1u);
}

TEST_F(Dma, GpuBlockMovesAtOnceAndCompletesOneCyclePerWordLater)
{
    // a 3-word fill sent in one block of 3 words
    psx_write_word(0x100000u, 0x020000FFu);
    psx_write_word(0x100004u, 0x00000000u);
    psx_write_word(0x100008u, 0x00010010u);
    dma_write(kDicr, 0x00840000u);
    i_mask = 1u << PSX_IRQ_DMA;
    // The fill is already in VRAM and MADR already 12 bytes on when the kick returns; the busy bit
    // and the interrupt alone wait for the three cycles.
    kick(2, 0x80100000u, 0x00010003u, 0x01000201u);
    EXPECT_EQ(dma_read(chreg(2, 0)), 0x10000Cu);
    EXPECT_NE(gpu_get_vram()[0], 0u);
    EXPECT_TRUE(busy(2));
    psx_advance_cycles(2);
    EXPECT_TRUE(busy(2));
    psx_advance_cycles(1);
    EXPECT_FALSE(busy(2));
    EXPECT_EQ(irq3(), 1u);
}

TEST_F(Dma, Irq3FollowsTheRisingEdgeOfTheMasterFlag)
{
    dma_write(kDicr, 0x00E00000u); // channels 5 and 6, master enable
    kick(6, 0x80100008u, 3, 0x11000002u);
    EXPECT_EQ(irq3(), 1u);
    // Channel 6's flag is bit 30 and the master flag bit 31, on top of the three enables that were
    // written.
    EXPECT_EQ(dma_read(kDicr), 0xC0E00000u);
    i_stat = 0;
    // Channel 5 adds its flag in bit 29, but the master flag is already high, so there is no new
    // edge and no interrupt.
    kick(5, 0x80100000u, 1, 0x01000000u);
    EXPECT_EQ(irq3(), 0u);
    EXPECT_EQ(dma_read(kDicr), 0xE0E00000u);
    // Writing 1 to a flag clears it. With bits 29 and 30 gone the master flag falls, which lets
    // the next completion raise IRQ 3 again.
    dma_write(kDicr, 0x60E00000u); // acknowledge both
    EXPECT_EQ(dma_read(kDicr), 0x00E00000u);
    kick(6, 0x80100008u, 3, 0x11000002u);
    EXPECT_EQ(irq3(), 1u);
}

// A completion on a channel without its enable leaves no flag behind. The force bit, 15, needs
// neither a flag nor master enable to lift the master flag, and that rise gives IRQ 3.
TEST_F(Dma, ForceBitRaisesAtOnceAndDisabledChannelsSetNoFlag)
{
    kick(6, 0x80100008u, 3, 0x11000002u);
    EXPECT_EQ(dma_read(kDicr), 0u);
    EXPECT_EQ(irq3(), 0u);
    dma_write(kDicr, 0x00008000u);
    EXPECT_EQ(irq3(), 1u);
    EXPECT_EQ(dma_read(kDicr), 0x80008000u);
    DmaTraceEntry* ring = nullptr;
    uint64_t n = dma_debug_get_trace(&ring);
    ASSERT_GT(n, 0u);
    const DmaTraceEntry& w = ring[(n - 1) % DMA_TRACE_SIZE];
    EXPECT_EQ(w.kind, (uint32_t)'W');
    // A DICR write belongs to no channel, so its trace entry carries 0xFFFFFFFF in place of a
    // channel number.
    EXPECT_EQ(w.ch, 0xFFFFFFFFu);
    EXPECT_EQ(w.dicr_before, 0u);
    EXPECT_EQ(w.dicr_after, 0x80008000u);
    EXPECT_EQ(w.i_stat_after & 8u, 8u);
}

// The master flag (bit 31) is force, or master enable with any raised
// flag; the channel enables only decide whether a completion raises its
// flag. Each case: DICR written, channel 6 run (or not), DICR written again.
struct DicrCase {
    const char* name;
    uint32_t first;
    bool complete;
    uint32_t then;
    uint32_t read_back;
    // Whether the second write by itself raises IRQ 3; an interrupt from the first write or from
    // the completion does not count.
    bool irq3_on_then;
};

void PrintTo(const DicrCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class DicrMasterFlag : public Dma, public ::testing::WithParamInterface<DicrCase> {};

TEST_P(DicrMasterFlag, FollowsForceEnableAndFlags)
{
    const DicrCase& c = GetParam();
    dma_write(kDicr, c.first);
    if (c.complete)
        kick(6, 0x80100008u, 3, 0x11000002u);
    // Drops the interrupt from the first half of the case, so the check below sees the second
    // write alone.
    i_stat = 0;
    dma_write(kDicr, c.then);
    EXPECT_EQ(dma_read(kDicr), c.read_back);
    EXPECT_EQ(irq3(), c.irq3_on_then ? 1u : 0u);
}

// In force_with_the_flag_acknowledged, channel 6 leaves DICR at 0xC0C00000. Writing 0x40C08000
// clears bit 30 and sets force in the same store, so bit 31 never falls: it reads 0x80C08000 and
// no interrupt follows.
const DicrCase kDicrCases[] = {
    {"nothing", 0, false, 0, 0, false},
    {"force", 0, false, 0x00008000u, 0x80008000u, true},
    {"master_enable_alone", 0, false, 0x00800000u, 0x00800000u, false},
    {"force_already_on", 0x00008000u, false, 0x00008000u, 0x80008000u, false},
    {"flag_stays_on_and_raises_no_second_irq", 0x00C00000u, true, 0x00C00000u, 0xC0C00000u, false},
    {"channel_enable_without_master_sets_no_flag", 0x00400000u, true, 0x00400000u, 0x00400000u, false},
    {"clearing_the_channel_enable_keeps_the_flag_counting", 0x00C00000u, true, 0x00800000u, 0xC0800000u, false},
    {"clearing_master_enable_keeps_the_flag_only", 0x00C00000u, true, 0x00400000u, 0x40400000u, false},
    {"acknowledging_the_flag_clears_the_master_flag", 0x00C00000u, true, 0x40C00000u, 0x00C00000u, false},
    {"force_with_the_flag_acknowledged", 0x00C00000u, true, 0x40C08000u, 0x80C08000u, false},
    {"bits_7_to_14_read_as_zero", 0, false, 0x00007F80u, 0, false},
    {"low_bits_read_back", 0, false, 0x0000007Fu, 0x0000007Fu, false},
};

// The case names become part of the test names, so each must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DicrMasterFlag, ::testing::ValuesIn(kDicrCases),
                         [](const ::testing::TestParamInfo<DicrCase>& info) { return std::string(info.param.name); });

// A kept flag is enough for a new edge: no second transfer runs, yet restoring master enable lifts
// bit 31 from 0 to 1.
TEST_F(Dma, MasterEnableOverAKeptFlagRaisesIrq3Again)
{
    dma_write(kDicr, 0x00C00000u);
    kick(6, 0x80100008u, 3, 0x11000002u);
    dma_write(kDicr, 0x00400000u); // master enable off: the flag stays, bit 31 drops
    EXPECT_EQ(dma_read(kDicr), 0x40400000u);
    i_stat = 0;
    dma_write(kDicr, 0x00C00000u);
    EXPECT_EQ(dma_read(kDicr), 0xC0C00000u);
    EXPECT_EQ(irq3(), 1u);
}

TEST_F(Dma, NarrowChcrStoreStartsOrCancelsOnlyWhenItCoversTheBusyBit)
{
    psx_write_word(kDpcr, 0x08000000u);
    psx_write_word(chreg(6, 0), 0x80100008u);
    psx_write_word(chreg(6, 4), 3u);
    psx_write_byte(chreg(6, 8), 0x02);
    EXPECT_EQ(psx_read_word(0x100000u), 0u);
    psx_write_byte(chreg(6, 8) + 3, 0x11); // the byte holding bit 24 starts it
    EXPECT_EQ(psx_read_word(0x100000u), 0xFFFFFFu);

    kick(4, 0x80100000u, 0x00010004u, 0x01000201u); // completion pending
    psx_write_byte(chreg(4, 8), 0x00);               // low byte only
    EXPECT_EQ(dma_read(chreg(4, 8)), 0x01000200u);
    // Four words at 48 cycles each: the low-byte store changed the mode bits without disturbing
    // the pending completion.
    EXPECT_EQ(dma_cycles_to_internal_event(), 192u);
    psx_write_half(chreg(4, 8) + 2, 0x0000);         // clears bit 24: cancel
    EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
}

// Bit 0 of CHCR selects from RAM, a direction channel 3 does not carry out. The busy bit drops at
// once, and no flag appears although channel 3's enable and master enable are set.
TEST_F(Dma, CdromFromRamIsDroppedWithoutFlag)
{
    dma_write(kDicr, 0x00880000u);
    kick(3, 0x80100000u, 0x00010010u, 0x01000201u);
    EXPECT_FALSE(busy(3));
    EXPECT_EQ(dma_read(kDicr), 0x00880000u);
    EXPECT_EQ(irq3(), 0u);
    EXPECT_EQ(dma_cdrom_transfer_active(), 0u);
}

TEST_F(Dma, SpuTransferCompletesAfterFortyEightCyclesPerWord)
{
    dma_write(kDicr, 0x00900000u);
    i_mask = 1u << PSX_IRQ_DMA;
    kick(4, 0x80100000u, 0x00010004u, 0x01000201u); // 4 words to the SPU
    // MADR is past the 16 bytes as soon as the kick returns, while the busy bit stays for all 192
    // cycles.
    EXPECT_EQ(dma_read(chreg(4, 0)), 0x100010u);
    EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 192u);
    EXPECT_EQ(dma_cycles_to_irq(0), 0xFFFFFFFFu);
    psx_advance_cycles(191);
    EXPECT_TRUE(busy(4));
    psx_advance_cycles(1);
    EXPECT_FALSE(busy(4));
    EXPECT_EQ(irq3(), 1u);
}

// The plain distance ignores DICR, whereas the deliverable one reads 0xFFFFFFFF until channel 4's
// enable and master enable are set. Setting them after the start is enough, since the answer
// follows the current DICR.
TEST_F(Dma, DeliverableDistanceCountsOnlyChannelsThatWouldSetAFlag)
{
    kick(4, 0x80100000u, 0x00010004u, 0x01000201u);
    EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 192u);
    EXPECT_EQ(dma_cycles_to_deliverable_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
    dma_write(kDicr, 0x00900000u);
    EXPECT_EQ(dma_cycles_to_deliverable_irq(0xFFFFFFFFu), 192u);
}

TEST_F(Dma, CancelClearsTheDelayedCompletionWithoutInterrupt)
{
    dma_write(kDicr, 0x00900000u);
    kick(4, 0x80100000u, 0x00010004u, 0x01000201u);
    psx_write_word(chreg(4, 8), 0x00000201u);
    // Runs well past the 192 cycles at which the cancelled transfer would have completed.
    psx_advance_cycles(500);
    EXPECT_EQ(irq3(), 0u);
    EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
}

// The snapshot is taken with a full 192 cycles left. A wrong size or a null buffer returns 0.
// After the transfer has finished, restoring brings back both the busy bit and the remaining
// delay, and a second snapshot must match the first byte for byte.
TEST_F(Dma, SnapshotRoundTripsAndRefusesOtherSizes)
{
    kick(4, 0x80100000u, 0x00010004u, 0x01000201u);
    std::vector<uint8_t> a(dma_snapshot_bytes());
    dma_snapshot_write(a.data());
    EXPECT_EQ(dma_snapshot_read(a.data(), (int32_t)a.size() - 1), 0);
    EXPECT_EQ(dma_snapshot_read(nullptr, (int32_t)a.size()), 0);
    psx_advance_cycles(1000);
    EXPECT_FALSE(busy(4));
    ASSERT_EQ(dma_snapshot_read(a.data(), (int32_t)a.size()), 1);
    EXPECT_TRUE(busy(4));
    EXPECT_EQ(dma_cycles_to_internal_event(), 192u);
    std::vector<uint8_t> b(a.size());
    dma_snapshot_write(b.data());
    EXPECT_EQ(a, b);
}

using DmaDeath = Dma;

TEST_F(DmaDeath, InsaneBlockLengthHaltsWithItsReason)
{
    const std::string dir = kvtest::make_temp_dir("dma_death");
    // The statement runs in a child process, so the halt and the change of directory do not touch
    // the test itself. The directory is created beforehand so that the parent knows where to find
    // the report.
    EXPECT_EXIT(
        {
            fake_kernel_enter_dir(dir.c_str());
            kick(4, 0x80100000u, 0x01001000u, 0x01000201u); // 0x1000 x 0x100 words
        },
        ::testing::ExitedWithCode(1), "");
    std::string report = dir + "/psx_last_run_report.json";
    FILE* f = fopen(report.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char text[1024] = {};
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    // The text is already in memory, so the directory can go before the check and is removed even
    // when the message does not match.
    kvtest::remove_tree(dir);
    EXPECT_NE(std::string(text, n).find("DMA ch4 insane transfer length 0x100000 words (MADR=0x80100000 "
                                        "BCR=0x01001000 CHCR=0x01000201)"),
              std::string::npos);
}

} // namespace
