// SIO0 snapshot section 13: layout, the older 537-byte form, refusals, and
// a save/load in the middle of a card read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/memcard.h"
#include "devices/sio.h"
#include "devices/sio_internal.h"
#include "sio_test_util.h"
#include "test_files.h"

using namespace siotest;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes snapshot()
{
    Bytes b(sio_snapshot_bytes());
    sio_snapshot_write(b.data());
    return b;
}

// Low byte first, like the section itself: 0x01020304 becomes 04 03 02 01. There is no bounds
// check, so off + 4 must not pass the end of b.
void put_u32(Bytes& b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[off + i] = (uint8_t)(v >> (8 * i));
}

} // namespace

TEST(SioSnapshot, SizeAndPartBoundaries)
{
    EXPECT_EQ(sio_snapshot_bytes(), 545u);
    uint32_t ends[5] = {};
    sio_snapshot_section_ends(ends);
    // The ends are running totals: parts of 10, 24, 437, 58 and 16 bytes add up to the 545 of the
    // whole section.
    EXPECT_EQ(ends[0], 10u);
    EXPECT_EQ(ends[1], 34u);
    EXPECT_EQ(ends[2], 471u);
    EXPECT_EQ(ends[3], 529u);
    EXPECT_EQ(ends[4], 545u);
}

TEST(SioSnapshot, FieldsLandAtTheirOffsets)
{
    sio_init();
    sio_stat = 0x0287;
    sio_ctrl = 0x1003;
    selected_slot = 1;
    pad_type_req = -1;
    mc_state = 10;
    mc_data_idx = 77;
    mc_slots[1].data_idx = 5;
    mc_slots[1].flag = 0x08;
    sio_ack_remaining = 0x01020304;
    sio_irq_pending_byte_seq = 0xA1B2C3D4u;
    pad_rumble_large = 0x99;
    Bytes b = snapshot();
    EXPECT_EQ(b[2] | b[3] << 8, 0x0287);
    EXPECT_EQ(b[6] | b[7] << 8, 0x1003);
    EXPECT_EQ(b[16], 1);
    EXPECT_EQ(b[32] | b[33] << 8, 0xFFFF) << "sign-extended";
    EXPECT_EQ(b[34], 10);
    EXPECT_EQ(b[175], 77);
    // The two card port records are 143 bytes each, at 181 and 324; data_idx sits 137 bytes in and
    // flag is the last byte.
    EXPECT_EQ(b[324 + 137], 5);
    EXPECT_EQ(b[324 + 142], 0x08);
    EXPECT_EQ(b[501], 0x04);
    EXPECT_EQ(b[504], 0x01);
    EXPECT_EQ(b[533], 0xD4);
    EXPECT_EQ(b[536], 0xA1);
    EXPECT_EQ(b[544], 0x99);
}

TEST(SioSnapshot, RoundTripIsExact)
{
    sio_init();
    sio_set_pad_connected(0, 1);
    select(0);
    run({0x01, 0x42, 0x00});
    Bytes a = snapshot();
    sio_init();
    ASSERT_EQ(sio_snapshot_read(a.data(), (uint32_t)a.size()), 1);
    EXPECT_EQ(snapshot(), a);
}

TEST(SioSnapshot, OlderLayoutTakesDefaultRumble)
{
    sio_init();
    // Still 7 when the load runs, so the 0 expected below shows that an old section resets the
    // field rather than leaving it alone.
    pad_rumble_small = 7;
    Bytes b = snapshot();
    // Cuts off the last 8 bytes: the six of pad_rumble_map, then pad_rumble_small and
    // pad_rumble_large.
    b.resize(537);
    ASSERT_EQ(sio_snapshot_read(b.data(), 537), 1);
    EXPECT_EQ(Bytes(pad_rumble_map, pad_rumble_map + 6), (Bytes{0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(pad_rumble_small, 0);
    EXPECT_EQ(pad_rumble_large, 0);
}

TEST(SioSnapshot, RefusedSectionsChangeNothing)
{
    struct Case {
        const char* name;
        size_t size;
        size_t bad_idx_offset; // 0: none
        uint32_t bad_idx;
    } cases[] = {
        {"544 bytes", 544, 0, 0},
        {"546 bytes", 546, 0, 0},
        {"data index past the buffer", 545, 175, 129},
        {"negative data index", 545, 175, 0xFFFFFFFFu},
        {"port 1 saved index", 545, 181 + 137, 200},
        {"port 2 saved index", 537, 324 + 137, 129},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sio_init();
        sio_stat = 0x1234;
        Bytes b = snapshot();
        b.resize(c.size);
        // STAT is 0x1234, so its low byte 0x34 becomes 0x77 in the section. A reader that stored
        // fields before finishing its checks would leave 0x1277 behind.
        b[2] = 0x77;
        if (c.bad_idx_offset)
            put_u32(b, c.bad_idx_offset, c.bad_idx);
        EXPECT_EQ(sio_snapshot_read(b.data(), (uint32_t)b.size()), 0);
        EXPECT_EQ(sio_stat, 0x1234);
    }
    EXPECT_EQ(sio_snapshot_read(nullptr, 545), 0);
}

TEST(SioSnapshot, FullDataIndexIsAccepted)
{
    sio_init();
    Bytes b = snapshot();
    // 128 means the buffer is used up, one past its last index, and is a valid state; 129 is the
    // first value refused.
    put_u32(b, 175, 128);
    EXPECT_EQ(sio_snapshot_read(b.data(), 545), 1);
    EXPECT_EQ(mc_data_idx, 128);
}

TEST(SioSnapshot, OutOfRangePortAndOverlongReply)
{
    sio_init();
    Bytes b = snapshot();
    // Unlike a bad card index, a port number out of range does not refuse the section. The 5 is
    // kept, no pad is active, and the reply of length 9 at index 3 is dropped together with the
    // pad's state.
    put_u32(b, 16, 5);
    b[12] = 2;    // pad_state
    b[28] = 9;    // pad_response_len
    b[29] = 3;
    ASSERT_EQ(sio_snapshot_read(b.data(), 545), 1);
    EXPECT_EQ(selected_slot, 5u);
    EXPECT_EQ(pad_active_logical, -1);
    EXPECT_EQ(pad_state, 0);
    EXPECT_EQ(pad_response_len, 0);
    EXPECT_EQ(pad_response_idx, 0);
}

TEST(SioSnapshot, ProgressCounterContinuesFromTheSavedByte)
{
    sio_init();
    Bytes b = snapshot();
    // Offset 533 holds sio_irq_pending_byte_seq, from which the load also sets the running byte
    // count.
    put_u32(b, 533, 4242);
    ASSERT_EQ(sio_snapshot_read(b.data(), 545), 1);
    EXPECT_EQ(sio_get_seq(), 4242u);
}

TEST(SioSnapshot, MidCardReadResumesAtTheSameByte)
{
    std::string dir = kvtest::make_temp_dir("sio_snap");
    memcard_init_slots(dir.c_str(), nullptr);
    sio_init();
    i_stat = 0; // a raised line 7 would hold back the card's acknowledges
    select(0);
    // Eleven bytes here, one in flight at the save and 128 afterwards make 140, a whole sector
    // read, which is why the last answer is the end byte 0x47.
    run({0x81, 0x52, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0});
    // Next byte shifted, its acknowledge pending.
    sio_write(kData, 0x00);
    sio_advance(1088);
    ASSERT_EQ(sio_pending_ack, 1);
    // 100 of the acknowledge's 170 cycles are spent, so the section has to carry the remaining 70.
    sio_advance(100);
    Bytes saved = snapshot();

    sio_advance(70);
    uint32_t istat_after = i_stat & 0x80u;
    sio_write(kCtrl, (uint16_t)(select_ctrl(0) | kAckBit));
    i_stat = 0;
    Script want = run(Bytes(128, 0x00));

    // Wipes the port after the uninterrupted run, so that the second run depends on the loaded
    // section.
    sio_init();
    i_stat = 0;
    ASSERT_EQ(sio_snapshot_read(saved.data(), (uint32_t)saved.size()), 1);
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 70u);
    sio_advance(70);
    EXPECT_EQ(i_stat & 0x80u, istat_after);
    sio_write(kCtrl, (uint16_t)(select_ctrl(0) | kAckBit));
    i_stat = 0;
    Script got = run(Bytes(128, 0x00));
    EXPECT_EQ(got.rx, want.rx);
    EXPECT_EQ(got.rx.back(), 0x47);
    deselect();
    kvtest::remove_tree(dir);
}

TEST(SioSnapshot, RestoredAccessCountedInterruptFiresAfterItsCount)
{
    sio_init();
    i_stat = 0;
    uint32_t raised_before = sio_get_irq_ring(nullptr, nullptr);
    Bytes b = snapshot();
    put_u32(b, 517, 1); // sio_irq_pending
    // This count goes down by register accesses, not cycles. sio_tick(0), the read and the write
    // are the three; the load and sio_cycles_to_irq take nothing off.
    put_u32(b, 521, 3); // sio_irq_countdown
    ASSERT_EQ(sio_snapshot_read(b.data(), 545), 1);
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 3u);
    sio_tick(0);
    sio_read(kMode);
    EXPECT_EQ(i_stat & 0x80u, 0u);
    sio_write(kMode, 0);
    EXPECT_EQ(i_stat & 0x80u, 0x80u);
    EXPECT_EQ(sio_peek_stat() & 0x0285u, 0x0285u);
    EXPECT_EQ(sio_get_irq_ring(nullptr, nullptr), raised_before + 1);
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 0xFFFFFFFFu);
}
