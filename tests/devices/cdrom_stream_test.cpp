// CD-ROM read stream: sector timing at each speed, deferred and lost INT1,
// the data FIFO, DMA word counts and unreadable sectors.
#include "captured_output.h"
#include "cdrom_test_util.h"

using namespace cdt;

using Bytes = std::vector<uint8_t>;

namespace {

// Times (from the ReadN command) at which the first n INT1 reach the CPU,
// with a guest that acknowledges at once.
std::vector<uint64_t> int1_times(int n)
{
    uint64_t t0 = psx_cycle_count;
    command(0x06);
    run_until_irq();
    EXPECT_EQ(irq_flag(), 3);
    ack();
    std::vector<uint64_t> out;
    while ((int)out.size() < n) {
        uint64_t t = run_until_irq();
        if (!t)
            break;
        EXPECT_EQ(irq_flag(), 1);
        out.push_back(t - t0);
        ack();
    }
    return out;
}

std::vector<uint64_t> gaps(const std::vector<uint64_t>& t)
{
    std::vector<uint64_t> g;
    for (size_t i = 1; i < t.size(); ++i)
        g.push_back(t[i] - t[i - 1]);
    return g;
}

} // namespace

struct SpeedCase {
    const char* name;
    uint8_t mode;
    int32_t divisor;
    uint64_t first;
    uint64_t gap;
};

// An accelerated stream does not count down while the guest has not taken
// the previous interrupt, so its sectors come one presentation delay
// (5000) later than the bare sector time.
TEST_F(CdromTest, SectorTimingBySpeed)
{
    const SpeedCase cases[] = {
        {"1x", 0x00, 1, 903168 + 5000, 451584},
        {"2x", 0x80, 1, 451584 + 5000, 225792},
        {"instant 32", 0x80, 0, 5000 + 17640 + 5000, 17640 + 5000},
        {"divisor 4 at 2x", 0x80, 4, 5000 + 112896 + 5000, 56448 + 5000},
        {"divisor 2000 floor", 0x80, 2000, 5000 + 500 + 5000, 500 + 5000},
        {"xa mode ignores divisor", 0xC0, 4, 451584 + 5000, 225792},
        {"filter ignores divisor", 0x88, 4, 451584 + 5000, 225792},
    };
    for (const SpeedCase& c : cases) {
        mount_raw(64);
        cdrom_set_speed(c.divisor);
        cdrom_set_instant_rate(32);
        exchange(0x0E, {c.mode});
        setloc(4);
        std::vector<uint64_t> t = int1_times(4);
        ASSERT_EQ(t.size(), 4u) << c.name;
        EXPECT_EQ(t[0], c.first) << c.name;
        for (uint64_t g : gaps(t))
            EXPECT_EQ(g, c.gap) << c.name;
    }
}

TEST_F(CdromTest, DataPortHandsOutTheSectorAndRewindsOnRequestClear)
{
    mount_raw(64);
    setloc(7);
    int1_times(1);
    index(0);
    cdrom_write(kPort3, 0x80);
    Bytes want = kvtest::pattern_user_data(7);
    EXPECT_EQ(cdrom_read(kPort0) & 0x40, 0x40u);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(cdrom_read(kPort2), want[i]);
    cdrom_write(kPort3, 0x00);
    cdrom_write(kPort3, 0x80);
    EXPECT_EQ(cdrom_read(kPort2), want[0]);
    EXPECT_EQ(cdrom_dma_sector_word_count(), 512);
}

TEST_F(CdromTest, DmaWordCountsByMode)
{
    mount_raw(64);
    EXPECT_EQ(cdrom_dma_sector_word_count(), 512);
    exchange(0x0E, {0x20});
    EXPECT_EQ(cdrom_dma_sector_word_count(), 585);
    setloc(3);
    int1_times(1);
    index(0);
    cdrom_write(kPort3, 0x80);
    EXPECT_EQ(cdrom_dma_sector_word_count(), 585);
    // Whole sector: header at byte 0 (BCD time of LBA 3), then subheader.
    uint32_t w0 = cdrom_dma_read();
    EXPECT_EQ(w0, 0x02u << 24 | 0x03u << 16 | 0x02u << 8 | 0x00u);
    int words = 1;
    while (cdrom_dma_ready()) {
        cdrom_dma_read();
        ++words;
    }
    EXPECT_EQ(words, 585);
    EXPECT_EQ(cdrom_dma_read(), 0u);
}

TEST_F(CdromTest, WholeSectorModeOn2048ByteImageSynthesisesAHeader)
{
    mount_iso(64);
    exchange(0x0E, {0x20});
    setloc(9);
    int1_times(1);
    index(0);
    cdrom_write(kPort3, 0x80);
    EXPECT_EQ(cdrom_dma_sector_word_count(), 515);
    uint8_t head[16];
    for (uint8_t& b : head)
        b = (uint8_t)cdrom_read(kPort2);
    EXPECT_EQ(head[0], 0x00);
    EXPECT_EQ(head[1], 0x02);
    EXPECT_EQ(head[2], 0x09);
    EXPECT_EQ(head[3], 2);
    Bytes want = kvtest::pattern_user_data(9);
    EXPECT_EQ(head[12], want[0]);
    EXPECT_EQ(head[13], want[1]);
}

TEST_F(CdromTest, SectorDueDuringUnacknowledgedInt3IsOwedThenPresented)
{
    mount_raw(64);
    exchange(0x0E, {0x80});
    setloc(2);
    command(0x06);
    run_until_irq();
    step(451584); // the first sector falls due with INT3 still pending
    CdromDebugSnapshot snap;
    cdrom_debug_snapshot(&snap);
    ASSERT_EQ(snap.pending_dataready, 1);
    uint64_t t_ack = psx_cycle_count;
    ack();
    uint64_t t = run_until_irq();
    EXPECT_EQ(t - t_ack, 500u + 5000u);
    EXPECT_EQ(irq_flag(), 1);
}

TEST_F(CdromTest, TwoSectorsWithoutAcknowledgeLoseTheFirstOwedInt1)
{
    mount_raw(64);
    exchange(0x0E, {0x80});
    setloc(2);
    command(0x06);
    run_until_irq();
    step(451584 + 225792 + 10);
    CdromDebugSnapshot snap;
    cdrom_debug_snapshot(&snap);
    EXPECT_EQ(snap.int1_pended, 2u);
    EXPECT_EQ(snap.int1_lost, 1u);
    ack();
    run_until_irq();
    EXPECT_EQ(irq_flag(), 1);
    index(0);
    cdrom_write(kPort3, 0x80);
    Bytes want = kvtest::pattern_user_data(3);
    EXPECT_EQ(cdrom_read(kPort2), want[0]) << "the owed INT1 must be for the newer sector";
}

// A sector the image cannot give must reach the guest as the drive's read
// error, not as zeros reported as good data.
TEST_F(CdromTest, UnreadableSectorAnswersInt5WithSeekErrorAndStops)
{
    mount_raw(8);
    exchange(0x0E, {0x80});
    setloc(6);
    std::vector<uint64_t> t = int1_times(2);
    EXPECT_EQ(t.size(), 2u);
    run_until_irq();
    EXPECT_EQ(irq_flag(), 5);
    Bytes r = response();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0] & 0x05, 0x05);
    EXPECT_EQ(r[0] & 0x20, 0);
    ack();
    step(2000000);
    EXPECT_FALSE(line_raised());
    EXPECT_EQ(cdrom_data_read_active(), 0);
}

TEST_F(CdromTest, SnapshotOfControllerSpeedMattersNotBeforeGameStart)
{
    mount_raw(8);
    cdrom_set_game_speed(0);
    CdromDebugSnapshot s;
    EXPECT_EQ(cdrom_debug_snapshot(&s)->disc_speed_divisor, 1);
    EXPECT_EQ(cdrom_notify_game_started(), 0);
    cdrom_set_instant_rate(0);
    EXPECT_EQ(cdrom_get_instant_rate(), 1);
    cdrom_set_instant_rate(5000);
    EXPECT_EQ(cdrom_get_instant_rate(), 4096);
    // Back to start-up's values, which a controller reset keeps.
    cdrom_set_instant_rate(32);
    cdrom_set_game_speed(1);
}

// A raw track file cut short: the cue's MODE2/2352 keeps the sector size, the
// cut sector stays in the image and answers like any unreadable sector, and
// the mount says so once.
TEST_F(CdromTest, PartialLastSectorOfACueTrackAnswersInt5)
{
    Bytes img = kvtest::raw_pattern_image(8);
    img.resize(img.size() + 1000, 0x33);
    kvtest::write_bytes(at("cut.bin"), img);
    kvtest::write_text(at("cut.cue"), kvtest::cue_text({{"cut.bin", "BINARY", true, {{1, "MODE2/2352", -1, -1, 0}}}}));
    kvtest::CapturedStderr captured_err;
    cdrom_init(at("cut.cue").c_str());
    const std::string err = captured_err.text();
    EXPECT_EQ(err, "kestrovan: disc image " + at("cut.cue") +
                       ": the last sector of cut.bin is partial (1000 of 2352 bytes); it reads as unreadable\n");
    EXPECT_EQ(cdrom_has_disc(), 1);
    exchange(0x0E, {0x80});
    setloc(7);
    std::vector<uint64_t> t = int1_times(1);
    EXPECT_EQ(t.size(), 1u);
    run_until_irq();
    EXPECT_EQ(irq_flag(), 5);
    Bytes r = response();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0] & 0x05, 0x05);
}
