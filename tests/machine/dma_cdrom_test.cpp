// DMA channel 3 from a mounted disc image: words move one per cycle while
// the drive has data, the transfer history keeps the first and last words,
// and the read log notes where the sector landed.
#include <gtest/gtest.h>

#include "fake_game.h"
#include "machine/dma.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "tests/devices/cdrom_test_util.h"

namespace {

using namespace cdt;

// Starts each test with one sector waiting in the drive, the state channel 3 needs before a
// transfer can move words.
class DmaCdrom : public cdt::CdromTest {
protected:
    void SetUp() override
    {
        CdromTest::SetUp();
        ASSERT_EQ(fake_game_start(&cpu_), 0);
        i_mask = 0;
        mount_raw(64);
        setloc(3);
        // ReadN interrupts twice here: run_until_irq first sees the command's own response, which
        // must be acknowledged before the sector's interrupt can be awaited.
        command(0x06); // ReadN
        run_until_irq();
        ack();
        ASSERT_NE(run_until_irq(), 0u); // the first sector is there
        ack();
        // The meaning of port 3 depends on the index register, so index 0 is selected before bit 7
        // asks for the data.
        index(0);
        cdrom_write(kPort3, 0x80); // request the sector's data
        ASSERT_TRUE(cdrom_dma_ready());
    }
    void TearDown() override
    {
        command(0x09); // Pause
        CdromTest::TearDown();
    }
    // BCR asks for one block of the given word count, so the count has to fit in 16 bits. CHCR
    // sets start (bit 24) and trigger (bit 28) with direction to RAM.
    void start(uint32_t words) { fake_game_dma_kick(&cpu_, 3, 0x80100000u, 0x00010000u | words, 0x11000000u); }
    const CdromDmaHistoryEntry& last_history()
    {
        CdromDmaHistoryEntry* ring = nullptr;
        // The count runs on past the ring's size, so the newest entry is at (n - 1) modulo that
        // size. The reference returned points into the ring itself.
        uint64_t n = dma_debug_get_cdrom_history(&ring);
        EXPECT_GT(n, 0u) << "no transfer in the history";
        return ring[(n - 1) % CDROM_DMA_HISTORY_SIZE];
    }
    CPUState cpu_;
};

TEST_F(DmaCdrom, WordsMoveOnePerCycleAndTheHistoryKeepsBothEnds)
{
    start(40);
    EXPECT_EQ(dma_cdrom_transfer_active(), 1u);
    psx_advance_cycles(39);
    EXPECT_EQ(dma_cdrom_transfer_active(), 1u);
    psx_advance_cycles(1);
    EXPECT_EQ(psx_read_word(0x1F8010B8u) & 0x01000000u, 0u);
    // 40 words are 160 bytes, or 0xA0, past 0x100000; the 0x80 segment byte is gone from MADR by
    // the end.
    EXPECT_EQ(dma_read(0x1F8010B0u), 0x1000A0u);

    const CdromDmaHistoryEntry& h = last_history();
    EXPECT_EQ(h.completed, 1u);
    EXPECT_EQ(h.moved_words, 40u);
    EXPECT_EQ(h.requested_words, 40u);
    EXPECT_EQ(h.start_addr, 0x100000u);
    EXPECT_EQ(h.final_addr, 0x1000A0u);
    ASSERT_EQ(h.first_count, 16u);
    ASSERT_EQ(h.last_count, 16u);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(h.first_words[i], psx_read_word(0x100000u + 4u * i)) << i;
        // The last 16 of 40 words begin at word 40 - 16 = 24.
        EXPECT_EQ(h.last_words[i], psx_read_word(0x100000u + 4u * (24u + i))) << i;
    }
    int32_t lba = -1;
    uint32_t dest = 0, size = 0;
    uint32_t total = cd_dma_log_get_total();
    ASSERT_GE(total, 1u);
    cd_dma_log_get_entry(total - 1, &lba, &dest, &size);
    EXPECT_EQ(lba, 3);
    EXPECT_EQ(dest, 0x100000u);
    EXPECT_EQ(size, 160u);
    // Entries count from 0, so index total is one past the newest and yields lba -1.
    cd_dma_log_get_entry(total, &lba, &dest, &size);
    EXPECT_EQ(lba, -1);
}

TEST_F(DmaCdrom, ShortTransferHoldsTheSameWordsFirstAndLast)
{
    start(10);
    psx_advance_cycles(10);
    const CdromDmaHistoryEntry& h = last_history();
    ASSERT_EQ(h.first_count, 10u);
    ASSERT_EQ(h.last_count, 10u);
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(h.first_words[i], h.last_words[i]);
}

TEST_F(DmaCdrom, CancelledTransferIsKeptAsNotCompleted)
{
    uint32_t logged = cd_dma_log_get_total();
    start(40);
    psx_advance_cycles(5);
    uint32_t madr = dma_read(0x1F8010B0u);
    // A CHCR store with bit 24 clear cancels the running transfer, which enters the history but
    // not the read log.
    psx_write_word(0x1F8010B8u, 0x00000000u);
    const CdromDmaHistoryEntry& h = last_history();
    EXPECT_EQ(h.completed, 0u);
    EXPECT_EQ(h.final_addr, madr & 0x1FFFFCu);
    EXPECT_LT(h.moved_words, 40u);
    EXPECT_EQ(dma_cdrom_transfer_active(), 0u);
    EXPECT_EQ(cd_dma_log_get_total(), logged);
}

} // namespace
