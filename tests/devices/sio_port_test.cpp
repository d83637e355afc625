// SIO0 port timing: byte pacing, acknowledge delay and visibility, the
// transmit buffer, and the synchronous pad mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "devices/sio.h"
#include "devices/sio_internal.h"
#include "sio_test_util.h"

using namespace siotest;

namespace {

// Each test reads the port's rings and counters relative to where its
// start found them.
struct Baseline {
    uint32_t seq, irqs, tx_writes, tx_gated;
    uint64_t pace[16];
    SioCardArmAudit audit;
};
Baseline g_base;

// Leaves port 1 with a pad connected and ctrl written. The baseline is taken after sio_init and
// before the CTRL write, so what the write and the later bytes count shows up in the differences.
// i_stat is cleared here too, which lets a loop over cases call this again for a fresh start.
void start_with_pad(uint16_t ctrl)
{
    sio_traces_switch_on();
    sio_init();
    i_stat = 0;
    i_mask = 0;
    sio_set_pad_connected(0, 1);
    g_base.seq = sio_get_seq();
    g_base.irqs = sio_get_irq_ring(nullptr, nullptr);
    g_base.tx_writes = sio_get_tx_writes();
    g_base.tx_gated = sio_get_tx_gated();
    SioPaceState p;
    sio_get_pace_state(&p);
    std::memcpy(g_base.pace, p.v, sizeof g_base.pace);
    sio_get_card_arm_audit(&g_base.audit);
    sio_write(kCtrl, ctrl);
}

uint32_t seq() { return sio_get_seq() - g_base.seq; }

// Entries 9 and up are counters; the rest is the port's present state.
uint64_t pace(int i)
{
    SioPaceState p;
    sio_get_pace_state(&p);
    return i >= 9 ? p.v[i] - g_base.pace[i] : p.v[i];
}

// The newest entry of the interrupt ring and of the byte trace.
const SioIrqEntry& last_irq()
{
    const SioIrqEntry* ring = nullptr;
    uint32_t idx = 0;
    sio_get_irq_ring(&ring, &idx);
    // idx is the slot the next entry will take, so the newest one lies just before it. Adding the
    // ring size first keeps the unsigned subtraction from wrapping when idx is 0.
    return ring[(idx + SIO_IRQ_RING_SIZE - 1) % SIO_IRQ_RING_SIZE];
}

} // namespace

TEST(SioPort, InitialRegisters)
{
    sio_init();
    EXPECT_EQ(sio_read(kStat), 5u);
    EXPECT_EQ(sio_read(kData), 0xFFu);
    EXPECT_EQ(sio_read(kCtrl), 0u);
    sio_write(kMode, 0x004D);
    sio_write(kBaud, 0x0088);
    EXPECT_EQ(sio_read(kMode), 0x004Du);
    EXPECT_EQ(sio_read(kBaud), 0x0088u);
    EXPECT_EQ(sio_read(0x1F801050u), 0u);
}

TEST(SioPort, ByteTakes1088CyclesAndAckFires170Later)
{
    start_with_pad(select_ctrl(0));
    sio_write(kData, 0x01);
    EXPECT_EQ(sio_read(kStat) & 0x5u, 0u) << "transmit not ready while shifting";
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 1088u);
    sio_advance(1087);
    EXPECT_EQ(seq(), 0u);
    sio_advance(1);
    EXPECT_EQ(seq(), 1u);
    // Peeked, because a register read of STAT counts toward the two reads after which the
    // acknowledge level goes away. Of mask 0x87, bits 0 to 2 must be up and bit 7 not yet.
    EXPECT_EQ(sio_peek_stat() & 0x87u, 0x07u) << "the level leaves STAT at the end of the byte";
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 170u);
    sio_advance(169);
    EXPECT_EQ(i_stat & 0x80u, 0u);
    sio_advance(1);
    EXPECT_EQ(i_stat & 0x80u, 0x80u);
    EXPECT_EQ(sio_peek_stat() & 0x0280u, 0x0280u);
    EXPECT_EQ(g_sio_timing_active, 0);
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 0xFFFFFFFFu);

    EXPECT_EQ(sio_get_irq_ring(nullptr, nullptr) - g_base.irqs, 1u);
    EXPECT_EQ(last_irq().src, 2);
    // The ring holds the byte count after the byte was routed, hence + 1 for the first byte. The
    // byte trace numbers bytes from g_base.seq itself, one less.
    EXPECT_EQ(last_irq().byte_seq, g_base.seq + 1u);
    EXPECT_EQ(last_irq().i_stat_after & 0x80u, 0x80u);
}

TEST(SioPort, AckLevelVisibleForExactlyTwoStatReads)
{
    start_with_pad(select_ctrl(0));
    sio_write(kData, 0x01);
    sio_advance(1088);
    sio_advance(170);
    EXPECT_TRUE(sio_read(kStat) & 0x80u);
    EXPECT_TRUE(sio_read(kStat) & 0x80u);
    EXPECT_FALSE(sio_read(kStat) & 0x80u);
}

TEST(SioPort, CtrlAckBitClearsLevelAndInterruptAtOnce)
{
    start_with_pad(select_ctrl(0));
    sio_write(kData, 0x01);
    sio_advance(1088);
    sio_advance(170);
    sio_write(kCtrl, (uint16_t)(select_ctrl(0) | kAckBit));
    EXPECT_EQ(sio_read(kStat) & 0x0280u, 0u);
}

TEST(SioPort, AckInterruptEnableIsTakenWhenTheAckFires)
{
    struct Case {
        bool enable_before_fire;
        uint32_t expect_istat7;
    } cases[] = {{false, 0}, {true, 0x80}};
    for (const Case& c : cases) {
        start_with_pad(kTxEnable | kSelect);
        sio_write(kData, 0x01);
        sio_advance(1088);
        if (c.enable_before_fire)
            sio_write(kCtrl, kTxEnable | kSelect | kAckIrqEnable);
        sio_advance(170);
        EXPECT_TRUE(sio_peek_stat() & 0x80u) << "the level is visible either way";
        EXPECT_EQ(i_stat & 0x80u, c.expect_istat7);
    }
}

TEST(SioPort, SecondWriteWaitsInTheBufferAndThirdIsDropped)
{
    start_with_pad(select_ctrl(0));
    sio_write(kData, 0x01);
    sio_write(kData, 0x42);
    sio_write(kData, 0x00);
    // pace(4) is present state and pace(10) a difference, since pace() subtracts the baseline from
    // index 9 up. 0x01 went to the shifter, 0x42 to the buffer, and 0x00 found both taken.
    EXPECT_EQ(pace(4), 1u) << "buffered";
    EXPECT_EQ(pace(10), 1u) << "dropped busy";
    EXPECT_EQ(sio_read(kStat) & 0x4u, 0u);

    sio_advance(1088);
    EXPECT_EQ(seq(), 1u);
    EXPECT_EQ(pace(2), 1u) << "the buffered byte shifts now";
    EXPECT_EQ(pace(3), 1088u);
    // The first byte's acknowledge comes while the second shifts.
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 170u);
    sio_advance(170);
    EXPECT_EQ(i_stat & 0x80u, 0x80u);
    // The second byte started when the first ended and has run for the 170 cycles of the
    // acknowledge: 1088 - 170 = 918 left.
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 918u);
    sio_advance(918);
    EXPECT_EQ(seq(), 2u);
    EXPECT_EQ(sio_read(kData), 0x41u);
    sio_advance(170);
    sio_advance(5000);
    EXPECT_EQ(seq(), 2u) << "the dropped byte never reached the pad";
}

TEST(SioPort, LeftoverAckLevelAcknowledgesTheNextByte)
{
    start_with_pad(select_ctrl(0));
    sio_write(kData, 0x01);
    sio_advance(1088);
    sio_advance(170);
    // Clears the interrupt but not the level in STAT, so bit 7 at the end of the test has to come
    // from the second byte.
    i_stat = 0;
    // The game neither read STAT twice nor wrote CTRL bit 4, and sends a
    // command the pad refuses.
    sio_write(kData, 0x40);
    sio_advance(1088);
    EXPECT_EQ(sio_read(kData), 0xFFu);
    sio_advance(170);
    EXPECT_EQ(i_stat & 0x80u, 0x80u);
}

TEST(SioPort, NoEventUnlessLineSevenIsAskedFor)
{
    start_with_pad(select_ctrl(0));
    sio_write(kData, 0x01);
    // The argument is a mask of interrupt lines. 0x7F leaves out bit 7, so the byte is not
    // reported although it is shifting.
    EXPECT_EQ(sio_cycles_to_irq(0x7F), 0xFFFFFFFFu);
    uint64_t called = sio_get_advance_called();
    sio_advance(0);
    EXPECT_EQ(sio_get_advance_called(), called);
    EXPECT_EQ(pace(3), 1088u);
}

TEST(SioPort, WriteWithTransmitDisabledIsOnlyCounted)
{
    start_with_pad(kSelect);
    sio_write(kData, 0x01);
    EXPECT_EQ(sio_get_tx_gated() - g_base.tx_gated, 1u);
    EXPECT_EQ(sio_get_tx_writes() - g_base.tx_writes, 1u);
    EXPECT_EQ(g_sio_timing_active, 0);
    EXPECT_EQ(sio_get_last_ctrl_on_tx(), kSelect);
}

TEST(SioPort, TransmitEnableFallingCancelsTheShift)
{
    start_with_pad(select_ctrl(0));
    sio_write(kData, 0x01);
    // Drops bit 0 in mid-shift while the select bit stays set, so the cancel comes from the
    // transmit enable alone. Both ready bits return without any sio_advance.
    sio_write(kCtrl, kSelect);
    EXPECT_EQ(g_sio_timing_active, 0);
    EXPECT_EQ(pace(2), 0u);
    EXPECT_EQ(sio_peek_stat() & 5u, 5u);
}

TEST(SioPort, ByteTraceRecordsEveryRoutedByte)
{
    start_with_pad(select_ctrl(0));
    run({0x01, 0x42});
    const SioTraceEntry* ring = nullptr;
    uint32_t idx = 0;
    ASSERT_EQ(sio_get_trace(&ring, &idx) - g_base.seq, 2u);
    const SioTraceEntry& first = ring[(idx + SIO_TRACE_RING_SIZE - 2) % SIO_TRACE_RING_SIZE];
    const SioTraceEntry& second = ring[(idx + SIO_TRACE_RING_SIZE - 1) % SIO_TRACE_RING_SIZE];
    EXPECT_EQ(second.seq, g_base.seq + 1u);
    EXPECT_EQ(second.tx, 0x42);
    EXPECT_EQ(second.rx, 0x41);
    // dev_pre is the device before the byte was handled: 0x01 finds none and addresses the pad, so
    // 0x42 finds the pad.
    EXPECT_EQ(second.dev_pre, SIO_DEV_PAD);
    EXPECT_EQ(first.dev_pre, SIO_DEV_NONE);
}

TEST(SioPort, SynchronousPadModeAnswersAtOnceAndAcksAWholeByteLater)
{
    setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
    start_with_pad(select_ctrl(0));
    sio_write(kData, 0x01);
    EXPECT_EQ(seq(), 1u);
    // No cycles pass between the two writes. A paced port would hold this byte in the buffer; here
    // both are answered inside the write, and the 1258 cycles below are 1088 + 170 counted from
    // this one.
    sio_write(kData, 0x42);
    EXPECT_EQ(sio_read(kData), 0x41u);
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 1258u);
    sio_advance(1257);
    EXPECT_EQ(i_stat & 0x80u, 0u);
    sio_advance(1);
    EXPECT_EQ(i_stat & 0x80u, 0x80u);

    SioCardArmAudit a;
    sio_get_card_arm_audit(&a);
    EXPECT_EQ(a.v[7 + 0] - g_base.audit.v[7 + 0], 2u) << "pad tx_total";
    EXPECT_EQ(a.v[7 + 1] - g_base.audit.v[7 + 1], 2u) << "pad armed";
}

TEST(SioPort, PacingIsOffByDefault)
{
    start_with_pad(select_ctrl(0));
    sio_write(kData, 0x01);
    // The paced port routes a byte when its 1088 cycles are up, so with no sio_advance the count
    // is still 0. The synchronous pad mode would show 1 here.
    EXPECT_EQ(seq(), 0u);
}

TEST(SioPort, ResetReturnsToInitialState)
{
    start_with_pad(select_ctrl(0));
    sio_write(kData, 0x01);
    sio_write(kCtrl, kReset);
    EXPECT_EQ(sio_peek_stat(), 5u);
    EXPECT_EQ(sio_peek_ctrl(), 0u);
    EXPECT_EQ(g_sio_timing_active, 0);
    EXPECT_EQ(pad_state, 0);
}

TEST(SioPort, DeselectReturnsThePadToWaitingForItsAddress)
{
    start_with_pad(select_ctrl(0));
    // Leaves the pad addressed and expecting a command. If deselect() did not put it back, the
    // 0x01 of the next exchange would be taken as that command and 0x41 would not come second.
    run({0x01});
    deselect();
    EXPECT_EQ(active_device, (uint32_t)SIO_DEV_NONE);
    EXPECT_EQ(pad_state, 0);
    EXPECT_EQ(exchange(0, {0x01, 0x42}).rx[1], 0x41);
}
