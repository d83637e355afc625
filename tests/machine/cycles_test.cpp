// The guest cycle clock: batching, the service deadline, the device walk,
// replay and conservative stepping, observed through a recording device
// table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "machine/cpu_state.h"
#include "machine/psx_clock_devices.h"
#include "machine/psx_cycles.h"

namespace {

constexpr uint32_t kNoEvent = 0xFFFFFFFFu;

enum class Kind { Query, Advance, Sched, Watchdog, PcSample };

struct Call {
    Kind kind;
    int dev;
    uint32_t n;
    uint64_t clock; // psx_cycle_count when the call was made
};

// Each fake device keeps its own position (the sum of its advances) and a
// list of absolute event cycles; an event is consumed once reached.
struct FakeDevice {
    uint64_t pos = 0;
    std::vector<uint64_t> events;
    uint32_t fixed = kNoEvent; // answer when no event list is used
    bool use_events = false;
};

FakeDevice g_dev[PSX_CLOCK_DEV_COUNT];
std::vector<Call> g_log;
void (*g_on_advance)(int dev, uint32_t n) = nullptr;
void (*g_on_sched)() = nullptr;

template <int D>
uint32_t fake_query(uint32_t mask)
{
    EXPECT_EQ(mask, 0xFFFFFFFFu);
    g_log.push_back({Kind::Query, D, 0, psx_cycle_count});
    FakeDevice& d = g_dev[D];
    if (!d.use_events)
        return d.fixed;
    for (uint64_t e : d.events)
        if (e > d.pos)
            return (uint32_t)(e - d.pos);
    return kNoEvent;
}

template <int D>
void fake_advance(uint32_t n)
{
    g_log.push_back({Kind::Advance, D, n, psx_cycle_count});
    g_dev[D].pos += n;
    if (g_on_advance)
        g_on_advance(D, n);
}

void fake_sched()
{
    g_log.push_back({Kind::Sched, -1, 0, psx_cycle_count});
    if (g_on_sched)
        g_on_sched();
}
void fake_watchdog() { g_log.push_back({Kind::Watchdog, -1, 0, psx_cycle_count}); }
void fake_pc_sample() { g_log.push_back({Kind::PcSample, -1, 0, psx_cycle_count}); }

const PsxClockDevices kFakeTable = {
    {
        {fake_query<0>, fake_advance<0>},
        {fake_query<1>, fake_advance<1>},
        {fake_query<2>, fake_advance<2>},
        {fake_query<3>, fake_advance<3>},
        {fake_query<4>, fake_advance<4>},
        {fake_query<5>, fake_advance<5>},
    },
    fake_sched,
    fake_watchdog,
    fake_pc_sample,
};

std::vector<Call> only(Kind k)
{
    std::vector<Call> out;
    for (const Call& c : g_log)
        if (c.kind == k)
            out.push_back(c);
    return out;
}

// Sizes of the advances of one device, in order.
std::vector<uint32_t> advances_of(int dev)
{
    std::vector<uint32_t> out;
    for (const Call& c : g_log)
        if (c.kind == Kind::Advance && c.dev == dev)
            out.push_back(c.n);
    return out;
}

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake devices start with no events in every test.
        for (FakeDevice& d : g_dev)
            d = FakeDevice{};
        g_log.clear();
        g_on_advance = nullptr;
        g_on_sched = nullptr;
        psx_cycles_reset_for_boot();
        psx_clock_set_devices(&kFakeTable);
        g_plp_cycle_diag = 1;
        g_plp_svc_calls = 0;
    }
    void TearDown() override { psx_clock_set_devices(nullptr); }

    // Service once at the current cycle so a real deadline exists, then
    // forget what that service did.
    void settle()
    {
        psx_advance_cycles(0);
        g_log.clear();
        g_plp_svc_calls = 0;
    }
};

TEST_F(ClockTest, FirstChargeAfterBootServicesOnceAndSetsRealDeadline)
{
    psx_clock_set_devices(nullptr); // the real devices
    psx_advance_cycles(1);
    EXPECT_EQ(g_plp_svc_calls, 1u);
    EXPECT_EQ(psx_cycle_count, 1u);
    EXPECT_GE(psx_next_service_cycle, 2u);
    EXPECT_LE(psx_next_service_cycle, 16385u);
    EXPECT_EQ(psx_in_device_service, 0);
}

TEST_F(ClockTest, DeadlineIsNearestEventCappedAtHorizon)
{
    struct Case {
        int dev;
        uint32_t distance;
        uint64_t deadline;
    };
    const Case cases[] = {
        {PSX_CLOCK_DEV_VBLANK, 100, 100},
        {PSX_CLOCK_DEV_VBLANK, 16384, 16384},
        {PSX_CLOCK_DEV_VBLANK, 16385, 16384},
        {PSX_CLOCK_DEV_VBLANK, 564480, 16384},
        {PSX_CLOCK_DEV_VBLANK, 0, 1},
        {PSX_CLOCK_DEV_SIO, 7, 7},
        {PSX_CLOCK_DEV_CDROM, 300, 300},
        {PSX_CLOCK_DEV_DMA, 2, 2},
        {PSX_CLOCK_DEV_TIMERS, 4000, 4000},
        {PSX_CLOCK_DEV_SPU_SAMPLES, 768, 768},
        {-1, 0, 16384}, // every device idle
    };
    for (const Case& c : cases) {
        for (FakeDevice& d : g_dev)
            d = FakeDevice{};
        if (c.dev >= 0)
            g_dev[c.dev].fixed = c.distance;
        psx_cycle_count = 5000;
        psx_devices_service_to_now();
        EXPECT_EQ(psx_next_service_cycle, 5000 + c.deadline) << "device " << c.dev << " at " << c.distance;
    }
}

TEST_F(ClockTest, QueriesRunInFixedOrder)
{
    psx_devices_service_to_now();
    std::vector<int> order;
    for (const Call& c : only(Kind::Query))
        order.push_back(c.dev);
    const std::vector<int> expected = {PSX_CLOCK_DEV_VBLANK, PSX_CLOCK_DEV_TIMERS, PSX_CLOCK_DEV_CDROM,
                                       PSX_CLOCK_DEV_DMA,    PSX_CLOCK_DEV_SIO,    PSX_CLOCK_DEV_SPU_SAMPLES};
    EXPECT_EQ(order, expected);
}

TEST_F(ClockTest, WalkStopsOnEachEventInsideACharge)
{
    g_dev[PSX_CLOCK_DEV_TIMERS].use_events = true;
    g_dev[PSX_CLOCK_DEV_TIMERS].events = {10, 50};
    settle();
    ASSERT_EQ(psx_next_service_cycle, 10u);

    psx_advance_cycles(100);

    EXPECT_EQ(g_plp_svc_calls, 1u);
    EXPECT_EQ(psx_cycle_count, 100u);
    // 9 + 1 reaches the event at 10; the next step starts from the new
    // minimum (40 to the event at 50); the rest has no event.
    const std::vector<uint32_t> expected = {9, 1, 39, 1, 50};
    for (int d = 0; d < PSX_CLOCK_DEV_COUNT; ++d)
        EXPECT_EQ(advances_of(d), expected) << "device " << d;

    // Each advance round runs in table order, the clock moved first, and the
    // vblank scheduler runs at the start and after the last advance of each
    // step.
    std::vector<Call> seq;
    for (const Call& c : g_log)
        if (c.kind != Kind::Query)
            seq.push_back(c);
    size_t i = 0;
    ASSERT_EQ(seq[i].kind, Kind::Sched);
    EXPECT_EQ(seq[i].clock, 0u);
    ++i;
    const uint64_t ends[] = {9, 10, 49, 50, 100};
    const bool sched_after[] = {false, true, false, true, true};
    for (int step = 0; step < 5; ++step) {
        for (int d = 0; d < PSX_CLOCK_DEV_COUNT; ++d, ++i) {
            ASSERT_LT(i, seq.size());
            EXPECT_EQ(seq[i].kind, Kind::Advance);
            EXPECT_EQ(seq[i].dev, d);
            EXPECT_EQ(seq[i].clock, ends[step]);
        }
        if (sched_after[step]) {
            ASSERT_LT(i, seq.size());
            EXPECT_EQ(seq[i].kind, Kind::Sched);
            ++i;
        }
    }
    // The watchdog and PC sampler already ran at cycle 0.
    EXPECT_EQ(i, seq.size());
    EXPECT_EQ(psx_next_service_cycle, 100u + 16384u);
}

TEST_F(ClockTest, WalkStepSizes)
{
    struct Case {
        std::vector<uint64_t> events; // of the DMA, absolute cycles
        uint32_t charge;
        std::vector<uint32_t> advances;
    };
    const Case cases[] = {
        {{10, 50}, 100, {9, 1, 39, 1, 50}},
        {{100}, 100, {99, 1}},       // event on the last cycle of the charge
        {{101}, 100, {100}},         // event just after it
        {{1}, 5, {1, 4}},            // a one-cycle step is not split
        {{2, 3, 4}, 5, {1, 1, 1, 1, 1}},
        {{}, 100, {100}},
    };
    for (const Case& c : cases) {
        psx_cycles_reset_for_boot();
        for (FakeDevice& d : g_dev)
            d = FakeDevice{};
        g_dev[PSX_CLOCK_DEV_DMA].use_events = true;
        g_dev[PSX_CLOCK_DEV_DMA].events = c.events;
        settle();
        psx_advance_cycles(c.charge);
        psx_devices_service_to_now(); // for charges short of the deadline
        EXPECT_EQ(advances_of(PSX_CLOCK_DEV_DMA), c.advances) << "charge " << c.charge;
        EXPECT_EQ(advances_of(PSX_CLOCK_DEV_SPU_SAMPLES), c.advances) << "charge " << c.charge;
        EXPECT_EQ(psx_cycle_count, c.charge);
    }
}

TEST_F(ClockTest, ChargeServicesExactlyAtDeadline)
{
    struct Case {
        uint32_t charge;
        uint64_t services;
    };
    const Case cases[] = {{49, 0}, {50, 1}, {51, 1}, {0, 0}};
    for (const Case& c : cases) {
        psx_cycles_reset_for_boot();
        g_dev[PSX_CLOCK_DEV_VBLANK].fixed = 50;
        settle();
        psx_advance_cycles(c.charge);
        EXPECT_EQ(g_plp_svc_calls, c.services) << "charge " << c.charge;
    }
}

TEST_F(ClockTest, ZeroChargePastDeadlineServices)
{
    settle();
    psx_next_service_cycle = psx_cycle_count; // reached, not passed
    psx_advance_cycles(0);
    EXPECT_EQ(g_plp_svc_calls, 1u);
}

TEST_F(ClockTest, StepsBatchUntilLimitOrDeadline)
{
    struct Case {
        uint32_t distance; // to the deadline
        uint32_t flush_at; // the step that adds the batch to the clock
    };
    const Case cases[] = {{kNoEvent, 64}, {1000, 64}, {64, 64}, {63, 63}, {5, 5}, {2, 2}, {1, 1}};
    CPUState cpu;
    for (const Case& c : cases) {
        psx_cycles_reset_for_boot();
        g_dev[PSX_CLOCK_DEV_VBLANK].fixed = c.distance;
        psx_cycle_count = 1000;
        settle();
        std::memset(&cpu, 0, sizeof cpu);
        cpu.pending_load_reg = PSX_NO_REG;
        for (uint32_t s = 1; s <= c.flush_at; ++s) {
            psx_cyc_step(&cpu, 0);
            EXPECT_EQ(psx_get_cycle_count(), 1000u + s) << "distance " << c.distance << " step " << s;
            if (s < c.flush_at) {
                EXPECT_EQ(psx_cycle_count, 1000u) << "distance " << c.distance << " step " << s;
                EXPECT_EQ(g_plp_svc_calls, 0u);
            }
        }
        EXPECT_EQ(psx_cycle_count, 1000u + c.flush_at) << "distance " << c.distance;
        EXPECT_EQ(g_psx_cyc_batch, 0u);
        EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
        const bool deadline_reached = c.distance <= c.flush_at;
        EXPECT_EQ(g_plp_svc_calls, deadline_reached ? 1u : 0u) << "distance " << c.distance;
    }
}

TEST_F(ClockTest, StepAtOrPastDeadlineChargesAndServicesAtOnce)
{
    CPUState cpu{};
    cpu.pending_load_reg = PSX_NO_REG;
    settle();
    psx_cycle_count = psx_next_service_cycle + 3;
    psx_cyc_step(&cpu, 0);
    EXPECT_EQ(g_plp_svc_calls, 1u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
}

TEST_F(ClockTest, DeferredStepsOnlyGrowTheBatch)
{
    CPUState cpu{};
    cpu.pending_load_reg = PSX_NO_REG;
    settle();
    const uint64_t start = psx_cycle_count;
    g_psx_cyc_bb_defer = 1;
    for (int i = 0; i < 100; ++i)
        psx_cyc_step(&cpu, 0);
    EXPECT_EQ(g_psx_cyc_batch, 100u);
    EXPECT_EQ(psx_cycle_count, start);
    EXPECT_EQ(psx_get_cycle_count(), start + 100);

    psx_advance_cycles(0);
    EXPECT_EQ(psx_cycle_count, start + 100);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
}

TEST_F(ClockTest, FullDeferredBatchIsAddedBeforeTheStepCycle)
{
    CPUState cpu{};
    cpu.pending_load_reg = PSX_NO_REG;
    settle();
    g_psx_cyc_bb_defer = 1;
    g_psx_cyc_batch = 0xFFFFFFFFu;
    psx_cyc_step(&cpu, 0);
    EXPECT_EQ(psx_cycle_count, 0x100000000ull);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
}

// A batch left at 0xFFFFFFFF by deferred steps, with its limit still set,
// must not wrap to 0 on the next step.
TEST_F(ClockTest, FullBatchWithLimitSetDoesNotWrap)
{
    CPUState cpu{};
    cpu.pending_load_reg = PSX_NO_REG;
    settle();
    g_psx_cyc_batch = 0xFFFFFFFFu;
    g_psx_cyc_batch_limit = 64;
    psx_cyc_step(&cpu, 0);
    EXPECT_EQ(psx_cycle_count, 0x100000000ull);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
}

// An empty batch opens against the deadline even if a stale limit is left.
TEST_F(ClockTest, EmptyBatchOpensAgainstDeadlineDespiteStaleLimit)
{
    CPUState cpu{};
    cpu.pending_load_reg = PSX_NO_REG;
    g_dev[PSX_CLOCK_DEV_VBLANK].fixed = 3;
    settle();
    g_psx_cyc_batch_limit = 64;
    psx_cyc_step(&cpu, 0);
    EXPECT_EQ(g_psx_cyc_batch_limit, 3u);
    psx_cyc_step(&cpu, 0);
    psx_cyc_step(&cpu, 0);
    EXPECT_EQ(psx_cycle_count, 3u);
    EXPECT_EQ(g_plp_svc_calls, 1u);
}

// Deferred steps still defer when the batch is below its limit.
TEST_F(ClockTest, DeferredStepsInsideAnOpenBatch)
{
    CPUState cpu{};
    cpu.pending_load_reg = PSX_NO_REG;
    settle();
    psx_cyc_step(&cpu, 0); // opens a batch of limit 64
    ASSERT_EQ(g_psx_cyc_batch_limit, 64u);
    g_psx_cyc_bb_defer = 1;
    for (int i = 0; i < 99; ++i)
        psx_cyc_step(&cpu, 0);
    EXPECT_EQ(g_psx_cyc_batch, 100u);
    EXPECT_EQ(psx_cycle_count, 0u);
}

TEST_F(ClockTest, BatchFoldIntoLargeChargeDoesNotWrap)
{
    settle();
    g_psx_cyc_batch = 10;
    g_psx_cyc_batch_limit = 64;
    psx_advance_cycles(0xFFFFFFFAu);
    EXPECT_EQ(psx_cycle_count, 0xFFFFFFFAull + 10);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
}

TEST_F(ClockTest, ChargesInsideServiceOnlyMoveTheClock)
{
    settle();
    CPUState cpu{};
    cpu.pending_load_reg = PSX_NO_REG;
    psx_next_service_cycle = 0;
    psx_in_device_service = 1;
    const uint64_t start = psx_cycle_count;
    psx_advance_cycles(1000);
    psx_cyc_step(&cpu, 0);
    psx_devices_service_to_now();
    EXPECT_EQ(psx_cycle_count, start + 1001);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_plp_svc_calls, 0u);
    EXPECT_TRUE(g_log.empty());
}

// A device whose advance charges cycles (an interrupt that costs time) must
// not start a walk from inside the walk.
TEST_F(ClockTest, DeviceChargeDuringWalkDoesNotNest)
{
    settle();
    g_on_advance = [](int dev, uint32_t) {
        if (dev == PSX_CLOCK_DEV_SIO) {
            EXPECT_EQ(psx_in_device_service, 1);
            psx_advance_cycles(2);
        }
    };
    psx_advance_cycles(20000);
    g_on_advance = nullptr;
    EXPECT_EQ(g_plp_svc_calls, 1u);
    // With every device idle the walk takes the span in one step; the two
    // cycles the device charged come on top.
    EXPECT_EQ(psx_cycle_count, 20002u);
    EXPECT_EQ(psx_in_device_service, 0);
}

// The bus syncs before I/O; a register access made by a device from inside
// the walk must not end the walk's guard.
TEST_F(ClockTest, MmioSyncInsideServiceKeepsTheGuard)
{
    settle();
    static int32_t seen = -1;
    g_on_sched = [] {
        psx_devices_mmio_sync();
        seen = psx_in_device_service;
    };
    psx_advance_cycles(20000);
    g_on_sched = nullptr;
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(g_plp_svc_calls, 1u);
}

TEST_F(ClockTest, MmioSyncFoldsBatchAndAccumulator)
{
    settle();
    const uint64_t start = psx_cycle_count;
    uint32_t acc = 7;
    g_psx_cyc_batch = 3;
    g_psx_cyc_batch_limit = 64;
    g_psx_cyc_local_acc = &acc;
    EXPECT_EQ(psx_get_cycle_count(), start + 10);

    psx_devices_mmio_sync();

    EXPECT_EQ(psx_cycle_count, start + 10);
    EXPECT_EQ(acc, 0u);
    EXPECT_EQ(g_psx_cyc_local_acc, &acc);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
    EXPECT_EQ(g_plp_svc_calls, 1u); // the clock moved past the synced cycle
    EXPECT_EQ(psx_next_service_cycle, start + 10 + 16384);
    g_psx_cyc_local_acc = nullptr;
}

TEST_F(ClockTest, MmioSyncWhenSyncedOnlyRecomputesDeadline)
{
    settle();
    g_dev[PSX_CLOCK_DEV_CDROM].fixed = 40;
    psx_devices_mmio_sync();
    EXPECT_EQ(psx_next_service_cycle, psx_cycle_count + 40);
    EXPECT_EQ(g_plp_svc_calls, 0u);
    EXPECT_TRUE(only(Kind::Sched).empty());
    EXPECT_TRUE(only(Kind::Advance).empty());
}

TEST_F(ClockTest, AccumulatorCountsStepsAndFlushesWhenFull)
{
    struct Case {
        uint32_t before;
        uint32_t after;
        uint64_t clock_added;
    };
    const Case cases[] = {
        {0, 1, 0},
        {0x0FFFFFFEu, 0x0FFFFFFFu, 0},
        {0x0FFFFFFFu, 1, 0x0FFFFFFFu + 5}, // the open batch of 5 goes with it
        {0xFFFFFFFFu, 1, 0xFFFFFFFFull + 5},
    };
    CPUState cpu{};
    cpu.pending_load_reg = PSX_NO_REG;
    for (const Case& c : cases) {
        psx_cycles_reset_for_boot();
        settle();
        const uint64_t start = psx_cycle_count;
        uint32_t acc = c.before;
        g_psx_cyc_local_acc = &acc;
        g_psx_cyc_batch = 5;
        g_psx_cyc_batch_limit = 64;
        psx_cyc_step(&cpu, 0);
        EXPECT_EQ(acc, c.after) << std::hex << c.before;
        EXPECT_EQ(g_psx_cyc_local_acc, &acc);
        EXPECT_EQ(psx_cycle_count - start, c.clock_added) << std::hex << c.before;
        EXPECT_EQ(g_psx_cyc_batch, c.clock_added != 0 ? 0u : 5u);
        g_psx_cyc_local_acc = nullptr;
    }
}

TEST_F(ClockTest, StepConsumesCreditAndPromotesPendingLoad)
{
    settle();
    CPUState cpu{};
    cpu.pending_load_reg = PSX_NO_REG;
    const uint64_t start = psx_get_cycle_count();

    cpu.credit_reg = 8;
    cpu.load_credit[8] = 2;
    cpu.load_credit[3] = 9;
    cpu.load_credit[5] = 9;
    cpu.pending_load_reg = 4;
    cpu.pending_load_latency = 0x105; // only the low byte is a credit
    EXPECT_EQ(psx_cyc_step(&cpu, (1u << 3) | (1u << 5) | 1u), 4u);
    EXPECT_EQ(psx_get_cycle_count(), start); // paid with credit
    EXPECT_EQ(cpu.load_credit[8], 1);
    EXPECT_EQ(cpu.load_credit[3], 0);
    EXPECT_EQ(cpu.load_credit[5], 0);
    EXPECT_EQ(cpu.load_credit[4], 5);
    EXPECT_EQ(cpu.credit_reg, 8 | 4);
    EXPECT_EQ(cpu.prev_load_reg, 4);
    EXPECT_EQ(cpu.pending_load_reg, PSX_NO_REG);

    // No pending load: slot 32 takes the stale latency and nothing else moves.
    cpu.credit_reg = 0;
    cpu.load_credit[0] = 0;
    EXPECT_EQ(psx_cyc_step(&cpu, 0), 0u);
    EXPECT_EQ(psx_get_cycle_count(), start + 1);
    EXPECT_EQ(cpu.load_credit[32], 5);
    EXPECT_EQ(cpu.credit_reg, 0);
    EXPECT_EQ(cpu.prev_load_reg, PSX_NO_REG);
}

TEST_F(ClockTest, CycleReplayMovesOnlyTheReplayedCount)
{
    settle();
    psx_cycle_count = 9000;

    // Not inside the load/store replay: refused.
    EXPECT_EQ(psx_cycle_replay_begin(100), 0);
    EXPECT_EQ(psx_cycle_count, 9000u);

    g_ls_replay_active = 1;
    // Outside a cycle replay, charges under the load/store replay are lost.
    psx_advance_cycles(7);
    EXPECT_EQ(psx_cycle_count, 9000u);

    ASSERT_EQ(psx_cycle_replay_begin(100), 1);
    EXPECT_EQ(psx_cycle_count, 100u);
    EXPECT_EQ(psx_cycle_replay_begin(200), 0); // one deep
    EXPECT_EQ(psx_cycle_count, 100u);

    CPUState cpu{};
    cpu.pending_load_reg = PSX_NO_REG;
    psx_advance_cycles(10);
    psx_cyc_step(&cpu, 0);
    psx_cyc_step(&cpu, 0);
    psx_advance_cycles_slow(3);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_plp_svc_calls, 0u);
    EXPECT_TRUE(g_log.empty());

    EXPECT_EQ(psx_cycle_replay_end(), 115u);
    EXPECT_EQ(psx_cycle_count, 9000u);
    // A second end reports the live count and changes nothing.
    EXPECT_EQ(psx_cycle_replay_end(), 9000u);
    EXPECT_EQ(psx_cycle_count, 9000u);
    g_ls_replay_active = 0;
}

TEST_F(ClockTest, WatchdogAndPcSamplerCadence)
{
    psx_advance_cycles(1); // services at cycle 1: both hooks are due
    EXPECT_EQ(only(Kind::Watchdog).size(), 1u);
    EXPECT_EQ(only(Kind::PcSample).size(), 1u);
    g_log.clear();

    psx_advance_cycles(65535); // cycle 65536: below 1 + 65536
    psx_devices_service_to_now();
    EXPECT_TRUE(only(Kind::Watchdog).empty());
    psx_advance_cycles(1);
    psx_devices_service_to_now();
    ASSERT_EQ(only(Kind::Watchdog).size(), 1u);
    EXPECT_EQ(only(Kind::Watchdog)[0].clock, 65537u);

    g_log.clear();
    psx_advance_cycles(1048577 - 65537 - 1);
    psx_devices_service_to_now();
    EXPECT_TRUE(only(Kind::PcSample).empty());
    psx_advance_cycles(1);
    psx_devices_service_to_now();
    EXPECT_EQ(only(Kind::PcSample).size(), 1u);
}

TEST_F(ClockTest, ResetForBootClearsEverything)
{
    uint32_t acc = 77;
    g_psx_cyc_local_acc = &acc;
    g_psx_cyc_batch = 3;
    g_psx_cyc_batch_limit = 9;
    g_psx_cyc_bb_defer = 1;
    psx_cycle_count = 123456;
    psx_next_service_cycle = 999999;
    psx_in_device_service = 1;
    g_psx_cycle_fast_limit = 55;
    psx_cycles_reset_for_boot();
    EXPECT_EQ(acc, 0u);
    EXPECT_EQ(g_psx_cyc_local_acc, nullptr);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    EXPECT_EQ(psx_cycle_count, 0u);
    EXPECT_EQ(psx_next_service_cycle, 0u);
    EXPECT_EQ(psx_in_device_service, 0);
    EXPECT_EQ(g_psx_cycle_fast_limit, 0u);
    // Synced cycle is 0 too: the first service has nothing to walk.
    psx_advance_cycles(0);
    EXPECT_TRUE(only(Kind::Sched).empty());
}

TEST_F(ClockTest, ResyncAfterRestoreDefinesTimingState)
{
    settle();
    CPUState cpu{};
    std::memset(cpu.load_credit, 9, sizeof cpu.load_credit);
    cpu.credit_reg = 7;
    cpu.prev_load_reg = 0;
    cpu.pending_load_reg = 3;
    cpu.pending_load_latency = 5;
    cpu.gpr[4] = 0x1234;
    uint32_t acc = 12;
    g_psx_cyc_local_acc = &acc;
    g_psx_cyc_batch = 4;
    g_psx_cyc_batch_limit = 64;
    g_psx_cyc_bb_defer = 1;
    psx_in_device_service = 1;
    psx_cycle_count = 777777; // the restored count

    psx_cycles_resync_after_restore(&cpu);

    EXPECT_EQ(psx_cycle_count, 777777u);
    EXPECT_EQ(acc, 0u);
    EXPECT_EQ(g_psx_cyc_local_acc, nullptr);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    EXPECT_EQ(psx_in_device_service, 0);
    EXPECT_EQ(psx_next_service_cycle, 0u);
    for (int i = 0; i < 33; ++i)
        EXPECT_EQ(cpu.load_credit[i], 0) << i;
    EXPECT_EQ(cpu.credit_reg, 0);
    EXPECT_EQ(cpu.prev_load_reg, PSX_NO_REG);
    EXPECT_EQ(cpu.pending_load_reg, PSX_NO_REG);
    EXPECT_EQ(cpu.pending_load_latency, 0u);
    EXPECT_EQ(cpu.muldiv_ready, 777777u);
    EXPECT_EQ(cpu.gte_ready, 777777u);
    EXPECT_EQ(cpu.gpr[4], 0x1234u);

    // The restored devices count as synced: the next charge services
    // without walking them.
    psx_advance_cycles(0);
    EXPECT_EQ(g_plp_svc_calls, 1u);
    EXPECT_TRUE(only(Kind::Advance).empty());
    EXPECT_TRUE(only(Kind::Sched).empty());

    psx_cycles_resync_after_restore(nullptr); // no context: clock only
    EXPECT_EQ(psx_next_service_cycle, 0u);
}

TEST(ClockConservative, ChargeStepsEveryDeviceOneCycleAtATime)
{
    setenv("PSX_EVENT_STEP_CONSERVATIVE", "1", 1);
    psx_cycles_reset_for_boot();
    psx_event_step_conservative_env_init();
    ASSERT_EQ(g_event_step_conservative, 1);
    psx_clock_set_devices(&kFakeTable);
    g_log.clear();

    psx_advance_cycles(5);

    std::vector<Call> seq;
    for (const Call& c : g_log)
        if (c.kind == Kind::Advance || c.kind == Kind::Sched)
            seq.push_back(c);
    ASSERT_EQ(seq.size(), 1u + 5u * 7u);
    EXPECT_EQ(seq[0].kind, Kind::Sched);
    size_t i = 1;
    for (uint64_t cycle = 1; cycle <= 5; ++cycle) {
        for (int d = 0; d < PSX_CLOCK_DEV_COUNT; ++d, ++i) {
            EXPECT_EQ(seq[i].kind, Kind::Advance);
            EXPECT_EQ(seq[i].dev, d);
            EXPECT_EQ(seq[i].n, 1u);
            EXPECT_EQ(seq[i].clock, cycle);
        }
        EXPECT_EQ(seq[i].kind, Kind::Sched);
        ++i;
    }
    EXPECT_EQ(psx_cycle_count, 5u);
    EXPECT_EQ(psx_next_service_cycle, 0u);

    // Instruction steps go the same way, one cycle each.
    CPUState cpu{};
    cpu.pending_load_reg = PSX_NO_REG;
    g_log.clear();
    psx_cyc_step(&cpu, 0);
    EXPECT_EQ(psx_cycle_count, 6u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(advances_of(PSX_CLOCK_DEV_SIO), std::vector<uint32_t>{1});

    // The I/O sync finds the devices synced and only sets a deadline.
    g_log.clear();
    psx_devices_mmio_sync();
    EXPECT_TRUE(only(Kind::Advance).empty());
    psx_clock_set_devices(nullptr);
}

TEST(ClockConservative, DeviceChargeWhileSteppingOnlyMovesTheClock)
{
    setenv("PSX_EVENT_STEP_CONSERVATIVE", "1", 1);
    psx_cycles_reset_for_boot();
    psx_event_step_conservative_env_init();
    psx_clock_set_devices(&kFakeTable);
    g_log.clear();
    g_on_advance = [](int dev, uint32_t) {
        if (dev == PSX_CLOCK_DEV_DMA)
            psx_advance_cycles(10);
    };
    psx_advance_cycles(3);
    g_on_advance = nullptr;
    EXPECT_EQ(advances_of(PSX_CLOCK_DEV_SIO).size(), 3u);
    EXPECT_EQ(psx_cycle_count, 3u + 30u);
    EXPECT_EQ(psx_in_device_service, 0);
    psx_clock_set_devices(nullptr);
}

TEST(ClockConservative, OnlyAValueStartingWithOneEnablesIt)
{
    setenv("PSX_EVENT_STEP_CONSERVATIVE", "yes", 1);
    psx_cycles_reset_for_boot();
    psx_event_step_conservative_env_init();
    EXPECT_EQ(g_event_step_conservative, 0);
    // Read once: a later change of the variable is not seen.
    setenv("PSX_EVENT_STEP_CONSERVATIVE", "1", 1);
    psx_event_step_conservative_env_init();
    EXPECT_EQ(g_event_step_conservative, 0);
}

} // namespace
