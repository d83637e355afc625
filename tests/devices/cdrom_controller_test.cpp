// CD-ROM command processor: responses, interrupt codes, the presentation
// delay, second responses, queued commands and the lid.
#include "cdrom_test_util.h"
#include "machine/psx_clock_devices.h"

using namespace cdt;

using Bytes = std::vector<uint8_t>;

TEST_F(CdromTest, InterruptRisesOnce5000CyclesAfterTheResponse)
{
    mount_raw(32);
    uint64_t t0 = psx_cycle_count;
    command(0x01);
    step(4999);
    EXPECT_FALSE(line_raised());
    step(1);
    EXPECT_TRUE(line_raised());
    EXPECT_EQ(psx_cycle_count - t0, 5000u);
    // Clears only the CPU's latch. The controller's own interrupt stays unacknowledged, so a
    // second rise of the line would show up here.
    i_stat = 0;
    step(100000);
    EXPECT_FALSE(line_raised()) << "raised a second time for one response";
    EXPECT_EQ(irq_flag(), 3);
    EXPECT_EQ(response(), Bytes{0x02});
}

struct SimpleCase {
    const char* name;
    uint8_t cmd;
    std::vector<uint8_t> params;
    uint8_t code;
    Bytes expect;
};

TEST_F(CdromTest, FirstResponsesOfTheTable)
{
    mount_raw(32);
    // The lead-out of a 32-sector disc is at absolute frame 150 + 32 = 182, or 00:02:32, and GetTD
    // answers with minutes and seconds alone. The refused commands set the error bit, 0x01, in the
    // status.
    const SimpleCase cases[] = {
        {"test 0x20", 0x19, {0x20}, 3, {0x94, 0x09, 0x19, 0xC0}},
        {"test other", 0x19, {0x04}, 3, {0x02}},
        {"getparam", 0x0F, {}, 3, {0x02, 0x00, 0x00, 0x00, 0x00}},
        {"gettn", 0x13, {}, 3, {0x02, 0x01, 0x01}},
        {"gettd lead-out", 0x14, {0x00}, 3, {0x02, 0x00, 0x02}},
        {"unsupported", 0x00, {}, 5, {0x03}},
        {"unsupported 0x1F", 0x1F, {}, 5, {0x03}},
        {"motor already on", 0x07, {}, 5, {0x03, 0x20}},
    };
    for (const SimpleCase& c : cases) {
        // The meaning of the ports depends on the index, so it is set again before parameters and
        // command are written.
        index(0);
        for (uint8_t p : c.params)
            cdrom_write(kPort2, p);
        cdrom_write(kPort1, c.cmd);
        ASSERT_NE(run_until_irq(), 0u) << c.name;
        EXPECT_EQ(irq_flag(), c.code) << c.name;
        EXPECT_EQ(response(), c.expect) << c.name;
        ack();
    }
}

TEST_F(CdromTest, CommandWrittenWhileInterruptPendingIsQueuedAndOnlyTheLastRuns)
{
    mount_raw(32);
    command(0x01);
    run_until_irq();
    command(0x19, {0x04});
    // Replaces the command queued just before it; there is room for one.
    command(0x19, {0x20});
    // Bit 7 shows that a command is waiting. The response still belongs to the first command until
    // the guest acknowledges it.
    EXPECT_EQ(cdrom_read(kPort0) & 0x80, 0x80u);
    EXPECT_EQ(response(), Bytes{0x02});
    ack(0x07);
    EXPECT_EQ(cdrom_read(kPort0) & 0x80, 0u);
    run_until_irq();
    EXPECT_EQ(response(), (Bytes{0x94, 0x09, 0x19, 0xC0}));
    ack();
    // Long enough for the replaced command to answer, had it survived.
    step(100000);
    EXPECT_FALSE(line_raised());
}

TEST_F(CdromTest, OverdueSecondResponseArrivesRightAfterTheAcknowledge)
{
    mount_raw(32);
    command(0x0A); // Init: second response after 131072 cycles
    run_until_irq();
    // Well past the 131072 cycles of the second response, which is held back because the first
    // interrupt is still pending.
    step(400000);
    EXPECT_EQ(irq_flag(), 3);
    EXPECT_EQ(cdrom_cycles_to_irq(0xFF), 0xFFFFFFFFu);
    uint64_t t_ack = psx_cycle_count;
    ack();
    // The code changes at the acknowledge itself, but the line rises only after the full
    // presentation delay.
    EXPECT_EQ(irq_flag(), 2);
    run_until_irq();
    EXPECT_EQ(psx_cycle_count - t_ack, 5000u);
    EXPECT_EQ(response(), Bytes{0x02});
}

TEST_F(CdromTest, SecondResponseTimingAndCancellation)
{
    mount_raw(32);
    uint64_t t0 = psx_cycle_count;
    command(0x0A);
    run_until_irq();
    ack();
    run_until_irq();
    // The time runs from the command, not from the acknowledge, and the presentation delay comes
    // on top.
    EXPECT_EQ(psx_cycle_count - t0, 131072u + 5000u);
    EXPECT_EQ(irq_flag(), 2);
    ack();

    command(0x1E); // ReadTOC, then a new command before it completes
    run_until_irq();
    ack();
    // A GetStat is enough to drop the outstanding second response.
    exchange(0x01);
    step(40000000);
    EXPECT_FALSE(line_raised());
}

TEST_F(CdromTest, AcknowledgeWithBit6EmptiesTheParameterFifo)
{
    mount_raw(32);
    index(0);
    cdrom_write(kPort2, 1);
    cdrom_write(kPort2, 2);
    // Bit 3 of the status port is set while the parameter FIFO is empty.
    EXPECT_EQ(cdrom_read(kPort0) & 0x08, 0u);
    ack(0x40);
    EXPECT_EQ(cdrom_read(kPort0) & 0x08, 0x08u);
}

TEST_F(CdromTest, SeekDuringReadKeepsDeliveringAndReportsReading)
{
    mount_raw(64);
    setloc(10);
    exchange(0x06);
    uint8_t code = 0;
    Bytes r = exchange(0x15, {}, &code);
    EXPECT_EQ(code, 3);
    ASSERT_FALSE(r.empty());
    // The first response already carries the seek bit.
    EXPECT_EQ(r[0] & 0x40, 0x40);
    int int1 = 0;
    bool got2 = false;
    // Sectors may arrive before the seek completes, so INT1 is accepted on the way to INT2. The
    // bound keeps a missing INT2 from looping forever.
    for (int i = 0; i < 20 && !got2; ++i) {
        run_until_irq();
        uint8_t f = irq_flag();
        Bytes b = response();
        if (f == 1)
            ++int1;
        if (f == 2) {
            got2 = true;
            ASSERT_FALSE(b.empty());
            // Of the two bits looked at, reading (0x20) is set and seeking (0x40) is clear again.
            EXPECT_EQ(b[0] & 0x60, 0x20);
        }
        ack();
    }
    EXPECT_TRUE(got2);
    run_until_irq();
    EXPECT_EQ(irq_flag(), 1);
}

TEST_F(CdromTest, LidOpensWithInt5AndClosesTwoSecondsLater)
{
    mount_raw(32);
    debug_force_cd_reinsert();
    run_until_irq();
    EXPECT_EQ(irq_flag(), 5);
    // Error and shell-open bits in the status, then the reason byte for the opened door.
    EXPECT_EQ(response(), (Bytes{0x11, 0x08}));
    ack();
    uint8_t code = 0;
    exchange(0x06, {}, &code);
    EXPECT_EQ(code, 5) << "no disc while the lid is open";
    // Two seconds of the 33868800 Hz clock.
    step(67737600);
    // The shell-open bit outlasts the closing until a GetStat has reported it once, so the second
    // GetStat sees a plain status.
    EXPECT_EQ(exchange(0x01), Bytes{0x12});
    EXPECT_EQ(exchange(0x01), Bytes{0x02});
}

// GetID with the lid open refuses at once with the shell-open status and
// "cannot respond yet", whatever the status gained since the lid opened
// (here the motor bit from a MotorOn).
TEST_F(CdromTest, GetIdWithTheLidOpenAnswersInt5ShellOpen)
{
    mount_raw(32);
    debug_force_cd_reinsert();
    run_until_irq();
    ack();
    // Both rounds use the same opened drive: together they last far less than the two seconds
    // after which the lid closes.
    for (const bool motor : {false, true}) {
        SCOPED_TRACE(motor ? "motor on" : "lid just opened");
        if (motor) {
            exchange(0x07);
            // MotorOn completes with a second interrupt, which must be acknowledged before GetID
            // is sent.
            run_until_irq();
            ASSERT_EQ(irq_flag(), 2);
            ack();
        }
        uint8_t code = 0;
        EXPECT_EQ(exchange(0x1A, {}, &code), (Bytes{0x11, 0x80}));
        EXPECT_EQ(code, 5);
        // Several times longer than GetID's normal second response takes.
        step(200000);
        EXPECT_FALSE(line_raised()) << "no second response";
    }
}

// A disc swap between GetID's two responses: the lid-open interrupt comes
// first, then the second response refuses as a GetID sent with the lid open
// does, never describing the disc that left the drive. The lid opens while
// the first response waits for its acknowledge, or after it.
TEST_F(CdromTest, GetIdPendingWhenTheLidOpensAnswersShellOpen)
{
    for (const bool before_ack : {true, false}) {
        SCOPED_TRACE(before_ack ? "lid opens before the first acknowledge" : "lid opens after it");
        mount_raw(32);
        command(0x1A);
        ASSERT_NE(run_until_irq(), 0u);
        ASSERT_EQ(irq_flag(), 3);
        // In this round the first interrupt is still pending when the lid opens, so the lid's INT5
        // has to wait for the acknowledge.
        if (before_ack) {
            debug_force_cd_reinsert();
            ack();
        } else {
            ack();
            debug_force_cd_reinsert();
        }
        ASSERT_NE(run_until_irq(), 0u);
        EXPECT_EQ(irq_flag(), 5);
        EXPECT_EQ(response(), (Bytes{0x11, 0x08})) << "the lid-open interrupt";
        ack();
        // The identification answer is neither lost nor merged with the lid interrupt; it comes
        // after the second acknowledge.
        ASSERT_NE(run_until_irq(), 0u);
        EXPECT_EQ(irq_flag(), 5);
        EXPECT_EQ(response(), (Bytes{0x11, 0x80})) << "GetID's second response";
        ack();
        step(67737600);
        EXPECT_EQ(exchange(0x01), Bytes{0x12}) << "the lid closes as before";
    }
}

// GetID's second interrupt follows the first after the drive's own time
// (0x4922 to 0x4C2B cycles), at any disc speed: the drive does not seek.
TEST_F(CdromTest, GetIdSecondResponseFollowsAfterTheDrivesTime)
{
    mount_raw(32);
    for (const int32_t divisor : {1, 2, 0}) {
        SCOPED_TRACE(divisor);
        cdrom_set_speed(divisor);
        command(0x1A);
        // run_until_irq returns the cycle at which the line rose, or 0 when it did not, so two
        // results can be subtracted.
        const uint64_t first = run_until_irq();
        ASSERT_NE(first, 0u);
        EXPECT_EQ(irq_flag(), 3);
        ack();
        const uint64_t second = run_until_irq();
        ASSERT_NE(second, 0u);
        EXPECT_EQ(irq_flag(), 2);
        // In decimal the window is 18722 to 19499 cycles, measured from one rise of the line to
        // the next.
        EXPECT_GE(second - first, 0x4922u);
        EXPECT_LE(second - first, 0x4C2Bu);
        ack();
    }
    // Puts the normal speed back, as the loop leaves the divisor at 0.
    cdrom_set_speed(1);
}

TEST_F(CdromTest, PlayOnADataPositionAnswers0x82AndPlaysNothing)
{
    mount_raw(32);
    setloc(5);
    uint8_t code = 0;
    EXPECT_EQ(exchange(0x03, {}, &code), Bytes{0x82});
    EXPECT_EQ(code, 3);
    // More than four sectors at single speed, so a playback that had started would have had time
    // to report or end.
    step(2000000);
    EXPECT_FALSE(line_raised());
}

// While an interrupt waits for the guest's acknowledge the controller has
// no event of its own: the device service must not be held at "now".
TEST_F(CdromTest, UnacknowledgedInterruptLetsTheClockMoveOn)
{
    mount_raw(32);
    command(0x01);
    run_until_irq();
    EXPECT_EQ(cdrom_cycles_to_irq(0xFF), 0xFFFFFFFFu);

    // The device table takes plain function pointers, so the callback cannot capture a local and
    // counts in a static. It is cleared by hand because a static keeps its value if the test is
    // repeated.
    static uint64_t s_advances;
    s_advances = 0;
    static const auto no_event = [](uint32_t) -> uint32_t { return 0xFFFFFFFFu; };
    static const auto idle = [](uint32_t) {};
    PsxClockDevices table{};
    // The other devices never have an event due, so whatever the service does here is down to the
    // CD-ROM entry.
    for (auto& d : table.device)
        d = {+no_event, +idle};
    table.device[PSX_CLOCK_DEV_CDROM] = {cdrom_cycles_to_irq, [](uint32_t n) {
                                             ++s_advances;
                                             cdrom_advance(n);
                                         }};
    table.service_scheduled_events = [] {};
    table.watchdog_check = [] {};
    table.pc_sample = [] {};
    psx_clock_set_devices(&table);
    psx_devices_mmio_sync();
    uint64_t start = psx_cycle_count;
    // Time jumps in one go, as when the guest runs a long stretch, and the service then has to
    // catch up.
    psx_cycle_count += 1000000;
    psx_devices_service_to_now();
    // Detached before the checks, so that the clock no longer refers to this local table when the
    // test ends.
    psx_clock_set_devices(nullptr);
    EXPECT_EQ(psx_cycle_count, start + 1000000);
    // If the pending interrupt were reported as due now, the service would need a huge number of
    // tiny advances to cover the million cycles.
    EXPECT_LT(s_advances, 10u) << "the service walked the clock a cycle at a time";
    EXPECT_GT(psx_next_service_cycle, psx_cycle_count + 1);
}

TEST_F(CdromTest, CommandAndSectorHistoriesRecordWhatHappened)
{
    mount_raw(32);
    command(0x01);
    run_until_irq();
    command(0x19, {0x20}); // queued behind the GetStat interrupt
    ack();
    run_until_irq();
    ack();
    setloc(4);
    exchange(0x06);
    run_until_irq();
    ack();

    const CdromCommandRecord* cmds = nullptr;
    uint64_t n = cdrom_debug_get_command_history(&cmds);
    // GetStat, the queued test command, the same command when it runs after the acknowledge,
    // SetLoc and ReadN: five records, oldest first.
    ASSERT_EQ(n, 5u);
    EXPECT_EQ(cmds[0].kind, 'C');
    EXPECT_EQ(cmds[1].kind, 'Q');
    EXPECT_EQ(cmds[1].cmd, 0x19);
    EXPECT_EQ(cmds[1].param_count, 1);
    EXPECT_EQ(cmds[1].params[0], 0x20);
    EXPECT_EQ(cmds[2].kind, 'C');
    EXPECT_EQ(cmds[2].cmd, 0x19);
    EXPECT_EQ(cmds[4].cmd, 0x06);

    const CdromSectorRecord* secs = nullptr;
    ASSERT_EQ(cdrom_debug_get_sector_history(&secs), 1u);
    EXPECT_EQ(secs[0].lba, 4);
    EXPECT_EQ(secs[0].size, 2048);
    EXPECT_EQ(secs[0].data_delivered, 1);
    EXPECT_EQ(secs[0].bytes[0], kvtest::pattern_user_data(4)[0]);

    // Starting the drive again clears both histories. The getters accept null when only the count
    // is wanted.
    cdrom_init(nullptr);
    EXPECT_EQ(cdrom_debug_get_command_history(nullptr), 0u);
    EXPECT_EQ(cdrom_debug_get_sector_history(nullptr), 0u);
}

namespace {

// A Mode 2 disc of 32 sectors whose sector 23 holds SYSTEM.CNF's boot line
// (none when boot is empty).
Bytes data_disc_booting(const std::string& boot)
{
    Bytes img;
    for (uint32_t lba = 0; lba < 32; ++lba) {
        Bytes user = kvtest::pattern_user_data(lba);
        if (lba == 23 && !boot.empty()) {
            const std::string cnf = "BOOT = cdrom:\\" + boot + ";1\r\nTCB = 4\r\n";
            // Zeroing the sector first removes the pattern, so the text is followed by zeros as in
            // a real short file.
            std::fill(user.begin(), user.end(), 0);
            std::copy(cnf.begin(), cnf.end(), user.begin());
        }
        Bytes s = kvtest::raw_data_sector(lba, 2, user.data());
        img.insert(img.end(), s.begin(), s.end());
    }
    return img;
}

} // namespace

// GetID answers INT3 with the status, then a second response for the
// mounted disc: licensed Mode 2 data with "SCEx" from the disc's serial,
// INT5 for an audio disc and for an empty drive.
TEST_F(CdromTest, GetIdAnswersForTheMountedDisc)
{
    struct Case {
        const char* name;
        enum { kData, kAudio, kNone } disc;
        const char* boot;
        uint8_t first_stat;
        uint8_t code;
        Bytes second;
    };
    const Case cases[] = {
        {"europe", Case::kData, "SLES_012.34", 0x02, 2, {0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'E'}},
        {"japan", Case::kData, "SLPS_012.34", 0x02, 2, {0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'I'}},
        {"america", Case::kData, "SCUS_944.23", 0x02, 2, {0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'}},
        {"no serial", Case::kData, "", 0x02, 2, {0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'}},
        {"audio disc", Case::kAudio, "", 0x02, 5, {0x0A, 0x90, 0, 0, 0, 0, 0, 0}},
        {"no disc", Case::kNone, "", 0x10, 5, {0x08, 0x40, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.disc == Case::kData) {
            kvtest::write_bytes(at("data.bin"), data_disc_booting(c.boot));
            cdrom_init(at("data.bin").c_str());
        } else if (c.disc == Case::kAudio) {
            kvtest::write_bytes(at("audio.bin"), Bytes(2352 * 40, 0x11));
            kvtest::CueFileSpec f;
            f.name = "audio.bin";
            f.tracks = {{1, "AUDIO", -1, -1, 0}};
            kvtest::write_text(at("audio.cue"), kvtest::cue_text({f}));
            cdrom_init(at("audio.cue").c_str());
        } else {
            // This file is never written, so the drive starts up empty.
            cdrom_init(at("missing.bin").c_str());
        }
        // Checked first, so that a disc that failed to mount is not mistaken for a wrong GetID
        // answer.
        ASSERT_EQ(cdrom_has_disc(), c.disc != Case::kNone ? 1 : 0);
        uint8_t code = 0;
        EXPECT_EQ(exchange(0x1A, {}, &code), Bytes{c.first_stat});
        EXPECT_EQ(code, 3);
        ASSERT_NE(run_until_irq(), 0u);
        EXPECT_EQ(irq_flag(), c.code);
        EXPECT_EQ(response(), c.second);
        ack();
    }
}
