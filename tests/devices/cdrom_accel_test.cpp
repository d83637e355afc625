// CD-ROM load acceleration: warm routes, consumer waits, the boost after a
// state load and the load queries.
#include <cstring>
#include <string>

#include "cdrom_test_util.h"
#include "host/host_frame.h"

using namespace cdt;

namespace {

// The tests search this text for fragments spanning several fields, so they depend on the order of
// the fields and on there being no spaces.
std::string route_json()
{
    char buf[1024];
    cdrom_warm_route_stats_json(buf, sizeof buf);
    return buf;
}

// Cycles between consecutive sectors read while the guest never
// acknowledges anything.
uint64_t unacknowledged_sector_gap()
{
    command(0x06);
    CdromDebugSnapshot s;
    // Each call takes a fresh snapshot, so the loops below see the count change as time advances.
    auto sectors = [&] { return cdrom_debug_snapshot(&s)->int1_pended; };
    uint64_t n0 = sectors();
    while (sectors() == n0)
        step(1000);
    // Time moves in steps of 1000 cycles, so each of the two moments is noted up to one step late
    // and the gap can be off by almost as much either way.
    uint64_t t1 = psx_cycle_count;
    while (sectors() == n0 + 1)
        step(1000);
    return psx_cycle_count - t1;
}

} // namespace

TEST_F(CdromTest, WarmRouteActivatesAndSetsTheSectorRate)
{
    mount_raw(64);
    const int32_t lbas[3] = {10, 20, 30};
    cdrom_register_warm_route(5, lbas, 3, 64);
    // Seeking to the arming address 5 arms the route. The next target, 10, matches its first
    // entry, which activates it and moves next_entry to 1.
    setloc(5);
    setloc(10);
    EXPECT_NE(route_json().find("\"armed\":0,\"active\":1,\"routes\":1,\"active_route\":0,\"arm_lba\":5,"
                                "\"route_entries\":3,\"next_entry\":1,\"rate\":64,\"matches\":1,\"mismatches\":0"),
              std::string::npos)
        << route_json();
    setloc(10); // the same target again neither advances nor breaks it
    EXPECT_NE(route_json().find("\"active\":1"), std::string::npos);
    EXPECT_NE(route_json().find("\"next_entry\":1"), std::string::npos);

    uint64_t t0 = psx_cycle_count;
    command(0x06);
    run_until_irq();
    ack();
    run_until_irq();
    // 5000 cycles for the command's interrupt, 564480 / 64 = 8820 for the sector at the route's
    // rate, and 5000 for the sector's own interrupt: 18820 in all.
    EXPECT_EQ(psx_cycle_count - t0, 5000u + 564480u / 64 + 5000u);
    ack();
}

TEST_F(CdromTest, WarmRouteMismatchDisarms)
{
    mount_raw(64);
    const int32_t lbas[2] = {10, 20};
    cdrom_register_warm_route(5, lbas, 2, 64);
    setloc(5);
    // The route expects 10 next, so 11 ends it and is counted as a mismatch.
    setloc(11);
    EXPECT_NE(route_json().find("\"armed\":0,\"active\":0"), std::string::npos) << route_json();
    EXPECT_NE(route_json().find("\"mismatches\":1"), std::string::npos) << route_json();
}

TEST_F(CdromTest, InvalidRouteRegistrationsChangeNothing)
{
    mount_raw(16);
    int32_t lbas[65] = {};
    // Too many entries, a negative arming address and a missing list are each refused without
    // using up a slot.
    cdrom_register_warm_route(5, lbas, 65, 64);
    cdrom_register_warm_route(-1, lbas, 2, 64);
    cdrom_register_warm_route(5, nullptr, 2, 64);
    EXPECT_NE(route_json().find("\"configured\":0,\"enabled\":0,\"armed\":0,\"active\":0,\"routes\":0"),
              std::string::npos)
        << route_json();
    // Seventeen different arming addresses: the table holds 16 and the last one is ignored.
    for (int i = 0; i < 17; ++i)
        cdrom_register_warm_route(100 + i, lbas, 1, 64);
    EXPECT_NE(route_json().find("\"routes\":16"), std::string::npos) << route_json();
}

// A guest that polls without acknowledging still gets its sectors at the
// pace of a real drive, never faster and never not at all.
struct WaitCase {
    const char* name;
    int32_t divisor;
    bool route;
    uint64_t sector_delay;
};

TEST_F(CdromTest, ConsumerWaitsEndAfterOneRealSectorTime)
{
    // After the wait the stream's own (short) sector delay still runs.
    const WaitCase cases[] = {{"divisor 4", 4, false, 225792 / 4}, {"warm route", 1, true, 564480 / 256}};
    for (const WaitCase& c : cases) {
        mount_raw(64);
        // Selects double speed, where a real drive passes 150 sectors a second: 33868800 / 150 =
        // 225792 cycles each.
        exchange(0x0E, {0x80});
        cdrom_set_speed(c.divisor);
        if (c.route) {
            const int32_t lbas[1] = {3};
            cdrom_register_warm_route(2, lbas, 1, 256);
            setloc(2);
        }
        // In the route case this is the target that matches the single entry and activates the
        // route; otherwise it only sets the read position.
        setloc(3);
        uint64_t gap = unacknowledged_sector_gap();
        EXPECT_GE(gap, 225792u) << c.name;
        // The 2 * 1000 covers the step size used when the two sectors were timed.
        EXPECT_LE(gap, 225792u + c.sector_delay + 2 * 1000u) << c.name;
    }
}

TEST_F(CdromTest, BoostAfterStateLoadPullsDeadlinesIn)
{
    mount_raw(16);
    command(0x1E);
    run_until_irq();
    ack();
    // The second response of ReadTOC is still outstanding after a million cycles, so there is a
    // distant deadline for the boost to pull in.
    step(1000000);
    cdrom_accelerate_after_savestate();
    EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 180);
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 1);
    uint64_t t = psx_cycle_count;
    run_until_irq();
    // At most 4096 cycles to the response, then the usual 5000 before its interrupt.
    EXPECT_LE(psx_cycle_count - t, 4096u + 5000u);
    EXPECT_EQ(irq_flag(), 2);
    // More calls than the 180 remaining, to show that the counter stops at 0 instead of wrapping.
    for (int i = 0; i < 200; ++i)
        cdrom_savestate_boost_vblank();
    EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 0);
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 0);
}

TEST_F(CdromTest, LoadInProgressLasts30FramesAfterTheLastSector)
{
    mount_raw(16);
    EXPECT_EQ(cdrom_get_burst_total(), 0u);
    // The frame counter is set by hand, so the sector below is recorded at exactly frame 100.
    s_frame_count = 100;
    EXPECT_EQ(cdrom_load_in_progress(), 0);
    setloc(2);
    exchange(0x06);
    // The load counts from the read command on, before a sector has arrived.
    EXPECT_EQ(cdrom_load_in_progress(), 1);
    run_until_irq();
    ack();
    // Pause ends the read after one sector, which closes the burst checked below.
    exchange(0x09);
    EXPECT_EQ(cdrom_data_read_active(), 0);
    // 130 - 100 = 30 frames still count as loading; 31 do not.
    s_frame_count = 130;
    EXPECT_EQ(cdrom_load_in_progress(), 1);
    s_frame_count = 131;
    EXPECT_EQ(cdrom_load_in_progress(), 0);
    CdromBurst b[4];
    ASSERT_GE(cdrom_get_bursts(b, 4), 1); // newest first
    EXPECT_EQ(cdrom_get_burst_total(), 1u);
    EXPECT_EQ(b[0].sectors, 1u);
    EXPECT_EQ(b[0].first_frame, 100u);
    EXPECT_EQ(b[0].divisor, 1);
}
