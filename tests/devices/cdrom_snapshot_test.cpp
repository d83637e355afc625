// CD-ROM snapshot section, its validation, and the diagnostic formats.
#include <cstring>

#include "cdrom_test_util.h"

using namespace cdt;

using Bytes = std::vector<uint8_t>;

namespace {

// Sizes the buffer from the controller's own answer and expects the write to report the same
// length. The check is an EXPECT because a function that returns a value cannot use gtest's ASSERT
// macros.
Bytes take_snapshot()
{
    Bytes b(cdrom_snapshot_bytes());
    EXPECT_EQ(cdrom_snapshot_write(b.data()), (int32_t)b.size());
    return b;
}

// Stores v low byte first, for example 17 as 11 00 00 00 in hex. There is no bounds check, so off
// + 4 must not exceed the section's size.
void put_u32(Bytes& b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[off + i] = (uint8_t)(v >> (8 * i));
}

} // namespace

TEST_F(CdromTest, SectionIs4931BytesAndOtherLengthsAreRefused)
{
    mount_raw(16);
    EXPECT_EQ(cdrom_snapshot_bytes(), 4931u);
    Bytes b = take_snapshot();
    // The extra byte makes the buffer really 4932 long, so the refusal below is about the length
    // and not about unreadable memory.
    b.push_back(0);
    EXPECT_EQ(cdrom_snapshot_read(b.data(), 4932), 0);
    EXPECT_EQ(cdrom_snapshot_read(b.data(), 4930), 0);
    EXPECT_EQ(cdrom_snapshot_read(nullptr, 4931), 0);
}

TEST_F(CdromTest, RoundTripKeepsDeadlinesAsDistancesAndTheReadPosition)
{
    mount_raw(64);
    exchange(0x0E, {0x80});
    setloc(5);
    exchange(0x06);
    run_until_irq();
    ack();
    index(0);
    // Requests the sector data at index 0. The 100 reads that follow leave the data position
    // partway through the sector, at byte 100.
    cdrom_write(kPort3, 0x80);
    for (int i = 0; i < 100; ++i)
        cdrom_read(kPort2);
    // GetStat is left unanswered on purpose, so the snapshot holds an interrupt still on its way:
    // 5000 cycles of delay less the 2000 stepped leaves 3000.
    command(0x01);
    step(2000); // the GetStat interrupt is 3000 cycles ahead
    Bytes snap = take_snapshot();
    CdromDebugSnapshot before;
    cdrom_debug_snapshot(&before);

    // Something else happens, then the state comes back at a later cycle.
    cdrom_init(nullptr);
    // Moving the clock makes any deadline saved as an absolute cycle wrong. Only distances from
    // the current cycle survive this.
    psx_cycle_count += 123456789;
    // run_until_irq returns at once if the line is already raised, so it must be low for the
    // 3000-cycle measurement below.
    i_stat = 0;
    ASSERT_EQ(cdrom_snapshot_read(snap.data(), (uint32_t)snap.size()), 1);
    // The same bytes at a much later cycle show that the section's content does not depend on the
    // clock.
    EXPECT_EQ(take_snapshot(), snap);
    CdromDebugSnapshot after;
    cdrom_debug_snapshot(&after);
    EXPECT_EQ(after.irq_present_in, 3000);
    EXPECT_EQ(after.read_delay, before.read_delay);
    EXPECT_EQ(after.slot_pos, 100);
    EXPECT_EQ(after.reading, 1);
    uint64_t t = psx_cycle_count;
    run_until_irq();
    EXPECT_EQ(psx_cycle_count - t, 3000u);
    index(0);
    // 100 bytes were taken before the snapshot, so the next one must be byte 100 of LBA 5.
    EXPECT_EQ(cdrom_read(kPort2), kvtest::pattern_user_data(5)[100]) << "data FIFO lost its place";
}

// A damaged section must change nothing rather than leave counts that index
// past the buffers or an instant rate that divides by zero.
struct BadField {
    const char* name;
    size_t offset;
    uint32_t value;
};

TEST_F(CdromTest, OutOfRangeFieldsAreRefusedAndNothingChanges)
{
    mount_raw(16);
    exchange(0x0E, {0x80});
    const int32_t rate = cdrom_get_instant_rate(); // start-up's; a reset keeps it
    Bytes good = take_snapshot();
    // The offsets are byte positions in the section, so a change of its layout must be carried
    // over here. Each value replaces four bytes; the last one ends at 4925, inside the 4931.
    // 0xFFFFFFFF stands for -1 in a signed field.
    const BadField cases[] = {
        {"param_count", 37, 17},
        {"response_count", 61, 40},
        {"response_read past count", 57, 5},
        {"slot pos", 2405, 3000},
        {"slot size", 2413, 4096},
        {"last sector size", 4761, 0xFFFFFFFFu},
        {"read_sec", 4811, 60},
        {"instant rate 0", 4887, 0},
        {"divisor negative", 4879, 0xFFFFFFFFu},
        {"queued count", 4921, 17},
    };
    for (const BadField& c : cases) {
        // Starts from the good section each time, so a refusal can only come from the one field
        // under test.
        Bytes bad = good;
        put_u32(bad, c.offset, c.value);
        // The last exchange acknowledged through index 1, so a 2 here differs from the live
        // register.
        bad[0] = 2; // would show in index_reg if anything were applied
        EXPECT_EQ(cdrom_snapshot_read(bad.data(), (uint32_t)bad.size()), 0) << c.name;
        // Comparing a whole new snapshot also catches a restore that applied some fields before it
        // met the bad one.
        EXPECT_EQ(take_snapshot(), good) << c.name;
    }
    EXPECT_EQ(cdrom_get_instant_rate(), rate);
}

TEST_F(CdromTest, SnapshotTakenWithTheLidOpenClosesItTwoSecondsAfterRestore)
{
    mount_raw(16);
    debug_force_cd_reinsert();
    run_until_irq();
    ack();
    Bytes snap = take_snapshot();
    cdrom_init(nullptr);
    ASSERT_EQ(cdrom_snapshot_read(snap.data(), (uint32_t)snap.size()), 1);
    // The PlayStation's CPU clock is 33868800 Hz, so two seconds are 67737600 cycles. Stopping one
    // cycle short and then stepping once pins the exact cycle. The count starts at the restore, so
    // cycles spent before the snapshot are not deducted.
    step(67737600 - 1);
    EXPECT_EQ(cdrom_has_disc(), 0);
    step(1);
    EXPECT_EQ(cdrom_has_disc(), 1);
    // 0x12 is motor on (0x02) plus the shell-open bit (0x10), which still reports the opening
    // although the lid is closed again.
    EXPECT_EQ(exchange(0x01), Bytes{0x12});
}

TEST_F(CdromTest, TimingStatisticsOfAnEmptyWindow)
{
    mount_raw(16);
    cdrom_timing_reset();
    // Only the clock moves, with no controller activity, so window_cycles is the one value that is
    // not 0. The averages must also come out as 0 with no samples to divide by.
    psx_cycle_count += 777;
    char buf[2048];
    ASSERT_GT(cdrom_timing_stats_json(buf, sizeof buf), 0);
    EXPECT_STREQ(buf,
                 "\"stream_starts\":0,\"records\":0,\"dropped\":0,\"data_sectors\":0,\"schedule_exact\":0,"
                 "\"schedule_early\":0,\"schedule_late\":0,\"late_cycles_avg\":0,\"late_cycles_max\":0,"
                 "\"late_bins\":[0,0,0,0,0],\"irq_armed\":0,\"arm_delay_avg\":0,\"arm_delay_max\":0,"
                 "\"intc_exposed\":0,\"exposure_delay_avg\":0,\"exposure_delay_max\":0,"
                 "\"exposure_over_1x_sector\":0,\"pended\":0,\"lost\":0,\"dma_refills\":0,\"data_span_cycles\":0,"
                 "\"window_cycles\":777,\"read_start_count\":0,\"read_start_cycles\":0,\"pause_count\":0,"
                 "\"pause_cycles\":0,\"seek_count\":0,\"seek_cycles\":0,\"motor_count\":0,\"motor_cycles\":0,"
                 "\"stop_count\":0,\"stop_cycles\":0,\"latency_upper_cycles\":0");
}

TEST_F(CdromTest, TimingStatisticsOfARealTimeRead)
{
    mount_raw(64);
    exchange(0x0E, {0x80});
    setloc(2);
    // Reset after the mode and position commands, so that the window holds nothing but the read.
    cdrom_timing_reset();
    command(0x06);
    // This first interrupt is the command's INT3. The three in the loop are INT1 for LBA 2, 3 and
    // 4.
    run_until_irq();
    ack();
    for (int i = 0; i < 3; ++i) {
        run_until_irq();
        ack();
    }
    char buf[2048];
    cdrom_timing_stats_json(buf, sizeof buf);
    std::string s(buf);
    EXPECT_NE(s.find("\"stream_starts\":1,\"records\":3,\"dropped\":0,\"data_sectors\":3,\"schedule_exact\":3"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("\"intc_exposed\":3,\"exposure_delay_avg\":5000,\"exposure_delay_max\":5000"),
              std::string::npos)
        << s;
    // The read starts after two sector times at double speed: 2 * 225792 = 451584 cycles.
    EXPECT_NE(s.find("\"read_start_count\":1,\"read_start_cycles\":451584"), std::string::npos) << s;
    CdromTimingRecord r;
    // Records are numbered from the start of the count, so total - 1 is the newest, the one for
    // LBA 4. Its flags are compared for equality, so an additional flag would fail as well.
    ASSERT_EQ(cdrom_timing_record(cdrom_timing_total() - 1, &r), 1);
    EXPECT_EQ(r.lba, 4);
    EXPECT_EQ(r.flags, CDROM_TIMING_DELIVERED | CDROM_TIMING_ARMED | CDROM_TIMING_EXPOSED);
}

TEST_F(CdromTest, CopyOfTheLastSectorStopsAtItsSize)
{
    mount_raw(16);
    setloc(3);
    exchange(0x06);
    run_until_irq();
    ack();
    uint8_t dst[256];
    CdromLastSectorInfo info;
    // 256 bytes are asked for, but only 2048 - 2000 = 48 remain from that offset.
    EXPECT_EQ(cdrom_debug_copy_last_sector(2000, 256, dst, &info), 48);
    EXPECT_EQ(info.last_sector_lba, 3);
    EXPECT_EQ(dst[0], kvtest::pattern_user_data(3)[2000]);
    // An offset equal to the size copies nothing, and the info pointer may be null.
    EXPECT_EQ(cdrom_debug_copy_last_sector(2048, 16, dst, nullptr), 0);
    EXPECT_EQ(cdrom_debug_copy_last_sector(0, 16, nullptr, nullptr), 0);
}
