// Memory-card exchanges through SIO0: read, write and identify, the FLAG
// byte, saved progress across a pad exchange, the transaction log and the
// card-unstick workaround.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "devices/memcard.h"
#include "devices/sio.h"
#include "devices/sio_internal.h"
#include "fresh_process.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "sio_test_util.h"
#include "test_files.h"

using namespace siotest;
using Bytes = std::vector<uint8_t>;

namespace {

// Drives the card side of the port byte by byte and compares replies, acknowledges, log entries
// and the image on disk. The command builders make the bytes to send. exchange sends one whole
// command with its select and deselect, while tests that stop or interleave mid-command call
// select, run and deselect themselves. The port, the interrupt registers and the trace rings are
// globals that outlive a test, so SetUp puts them into a known state and running counters are
// compared as differences. Tests of process-wide budgets and one-time switches run in a child
// process.
class SioCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kvtest::make_temp_dir("sio_card");
        memcard_init_slots(dir_.c_str(), nullptr);
        // A fatal failure in SetUp makes gtest skip the test body, so no test reads the trace
        // rings without the traces being on.
        ASSERT_TRUE(sio_traces_switch_on());
        sio_init();
        sio_set_pad_connected(0, 1);
        i_stat = 0;
        i_mask = 0;
        // The game's three words the workaround watches: nothing waiting.
        psx_write_word(0x800A6C10u, 0);
        psx_write_word(0x800B4E30u, 0);
        psx_write_word(0x800B4E38u, 0);
        // Tests count rings and counters from here.
        read_done_ = sio_get_mc_read_done();
        irqs_ = sio_get_irq_ring(nullptr, nullptr);
    }
    void TearDown() override { kvtest::remove_tree(dir_); }

    // Image numbers start at 1 while ports start at 0: what is written through port 0 is found in
    // card1.mcd.
    std::string card_path(int n) const { return dir_ + "/card" + std::to_string(n) + ".mcd"; }

    std::string dir_;
    uint32_t read_done_ = 0, irqs_ = 0;
};

// Builds a whole read of 140 bytes: address, command, two bytes clocking out the id, the sector
// high byte first, four filler bytes for the acknowledge and the sector echo, then 128 data bytes,
// the checksum and the end byte. Sector 0x0400 is sent as 0x04, 0x00.
Bytes read_cmd(uint16_t sector)
{
    Bytes tx = {0x81, 0x52, 0x00, 0x00, (uint8_t)(sector >> 8), (uint8_t)sector, 0, 0, 0, 0};
    tx.insert(tx.end(), 128 + 2, 0x00);
    return tx;
}

// Card checksum: both sector bytes and then the data, all XORed together. For sector 0x0123 the
// start value is 0x01 ^ 0x23 = 0x22.
uint8_t xor_of(uint16_t sector, const Bytes& data)
{
    uint8_t x = (uint8_t)((sector >> 8) ^ (sector & 0xFF));
    for (uint8_t b : data)
        x ^= b;
    return x;
}

// Builds a whole write of 138 bytes: 6 of header, 128 of data, the checksum and 3 filler bytes
// that clock out 0x5C, 0x5D and the end byte. The checksum is passed in so that a caller can send
// a wrong one.
Bytes write_cmd(uint16_t sector, const Bytes& data, uint8_t checksum)
{
    Bytes tx = {0x81, 0x57, 0x00, 0x00, (uint8_t)(sector >> 8), (uint8_t)sector};
    tx.insert(tx.end(), data.begin(), data.end());
    tx.push_back(checksum);
    tx.insert(tx.end(), {0x00, 0x00, 0x00});
    return tx;
}

// Fills one sector with steps of 7 modulo 256. As 7 is odd, the 128 values are all different, so a
// shifted or repeated byte shows up in a comparison. Seed 0x30 gives 0x30, 0x37, 0x3E and ends at
// 0xA9.
Bytes pattern(uint8_t seed)
{
    Bytes d(128);
    for (int i = 0; i < 128; ++i)
        d[i] = (uint8_t)(seed + i * 7);
    return d;
}

// Returns the newest entry of the transaction ring, which must already hold one. The pointer leads
// into the ring itself, so read it before later exchanges can reuse the entry.
const SioCardTxn* last_txn()
{
    const SioCardTxn* ring = nullptr;
    uint32_t idx = 0;
    sio_get_card_txns(&ring, &idx, nullptr);
    // idx is the slot to be written next. Adding the size before subtracting 1 keeps the unsigned
    // value from wrapping: with idx 0 this gives the last slot.
    return &ring[(idx + SIO_TXN_RING_SIZE - 1) % SIO_TXN_RING_SIZE];
}

// A restored snapshot taken between two exchanges leaves no device active
// while the card still holds its progress; this puts the port there.
void detach_devices() { active_device = SIO_DEV_NONE; }

} // namespace

TEST_F(SioCard, ReadOfAFreshSectorZero)
{
    Script s = exchange(0, read_cmd(0));
    ASSERT_EQ(s.rx.size(), 140u);
    // The reply to a byte comes with the following one, so 0xFF comes back for the address byte.
    // 0x08 is the FLAG byte of a card not yet written to, 0x5C 0x5D acknowledge the command and
    // the last two zeros confirm the sector.
    EXPECT_EQ(Bytes(s.rx.begin(), s.rx.begin() + 10), (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0, 0, 0x5C, 0x5D, 0, 0}));
    EXPECT_EQ(s.rx[10], 'M');
    EXPECT_EQ(s.rx[11], 'C');
    // Byte 127 is the sector's own check byte: 'M' ^ 'C' = 0x4D ^ 0x43 = 0x0E, as the bytes
    // between are zero. It also brings the transfer checksum below to 0, since sector 0 adds
    // nothing.
    EXPECT_EQ(s.rx[10 + 127], 0x0E);
    EXPECT_EQ(s.rx[138], 0x00) << "checksum";
    EXPECT_EQ(s.rx[139], 0x47);
    for (size_t i = 0; i < 139; ++i)
        EXPECT_TRUE(s.ack[i]) << i;
    // The card acknowledges a byte to ask for another, so the end byte gets no acknowledge.
    EXPECT_FALSE(s.ack[139]);

    const SioCardTxn* t = last_txn();
    EXPECT_EQ(t->end_reason, SIO_TXN_SUCCESS);
    EXPECT_EQ(t->cmd, 0x52);
    EXPECT_EQ(t->sector, 0);
    EXPECT_EQ(t->bytes, 140);
    EXPECT_EQ(t->acks, 1);
    EXPECT_EQ(sio_get_mc_read_done() - read_done_, 1u);
    const CardReadSummaryRecord* r = nullptr;
    ASSERT_EQ(card_read_summary_get(&r), 1u);
    EXPECT_EQ(r[0].data_idx, 128);
    EXPECT_EQ(r[0].data_peek[0], 'M');
}

TEST_F(SioCard, ReadPastTheLastSectorAnswersFF)
{
    // A card has 1024 sectors, 0 to 0x3FF, so 0x0400 is the first one outside it. The exchange
    // still runs its full length, with 0xFF for the data and for the end byte.
    Script s = exchange(0, read_cmd(0x0400));
    for (size_t i = 10; i < 138; ++i)
        ASSERT_EQ(s.rx[i], 0xFF) << i;
    EXPECT_EQ(s.rx[139], 0xFF);
}

TEST_F(SioCard, WriteWithChecksumThenFlagClears)
{
    struct Case {
        bool good;
        // End byte 0x4E reports a bad checksum and 0x47 a good write. The bad case runs first,
        // while the sector still differs from the pattern, so a wrongly accepted write would
        // change the image.
        uint8_t end;
    } cases[] = {{false, 0x4E}, {true, 0x47}};
    for (const Case& c : cases) {
        const std::string before = kvtest::read_file(card_path(1));
        Bytes data = pattern(0x30);
        uint8_t chk = xor_of(0x0123, data);
        // Flipping one bit is enough to make the checksum wrong while the data stays the same in
        // both rounds.
        Script s = exchange(0, write_cmd(0x0123, data, c.good ? chk : (uint8_t)(chk ^ 1)));
        ASSERT_EQ(s.rx.size(), 138u);
        // From the sector bytes on, the card sends back the byte received just before: 0x01 and
        // 0x23 appear one place after they were sent, with 0x00 ahead of them.
        EXPECT_EQ(Bytes(s.rx.begin(), s.rx.begin() + 7), (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x01, 0x23}));
        EXPECT_EQ(Bytes(s.rx.end() - 3, s.rx.end()), (Bytes{0x5C, 0x5D, c.end}));
        EXPECT_FALSE(s.ack.back());
        // The comparison is with the file, so the card's contents have to be flushed to it first.
        // Sector 0x123 then lies at 291 * 128 = 37248.
        memcard_flush_all();
        const std::string after = kvtest::read_file(card_path(1));
        ASSERT_EQ(after.size(), MEMCARD_BYTES);
        if (c.good)
            EXPECT_EQ(Bytes(after.begin() + 0x123 * 128, after.begin() + 0x124 * 128), data);
        else
            EXPECT_EQ(after, before);
        // FLAG is cleared by every write command, whatever its end byte; it
        // is saved per port at deselect.
        EXPECT_EQ(exchange(0, {0x81, 0x53, 0, 0, 0, 0, 0, 0}).rx[1], 0x00);
        EXPECT_EQ(last_txn()->end_reason, SIO_TXN_SUCCESS);
        // Starts the next round with FLAG back at 0x08. Without it the second write would answer
        // 0x00 in its second byte and fail the header comparison.
        sio_init();
        sio_set_pad_connected(0, 1);
    }
}

TEST_F(SioCard, IdentifyOnAnUnwrittenCard)
{
    Script s = exchange(0, {0x81, 0x53, 0, 0, 0, 0, 0, 0});
    // The last four bytes give the card's size: 0x0400 sectors of 0x0080 bytes.
    EXPECT_EQ(s.rx, (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x04, 0x00, 0x00, 0x80}));
    EXPECT_EQ(last_txn()->end_reason, SIO_TXN_SUCCESS);
}

TEST_F(SioCard, SecondPortHasItsOwnCard)
{
    Script s = exchange(1, {0x81, 0x53, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(s.rx[7], 0x80);
    EXPECT_EQ(last_txn()->slot, 1);
}

TEST_F(SioCard, PadExchangeInsideACardReadThenResume)
{
    select(0);
    // Ten header bytes and three data bytes, which leaves the card in the middle of its data phase
    // with 125 bytes to go.
    Script head = run({0x81, 0x52, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(head.rx[10], 'M');
    EXPECT_EQ(head.rx[11], 'C');
    EXPECT_EQ(mc_data_idx, 3);

    detach_devices();
    // The address byte 0x01 picks the pad although select was not dropped. The card's position has
    // to be put aside here, or the pad's bytes would be counted as part of the read.
    Script pad = run({0x01, 0x42, 0x00, 0x00, 0x00});
    EXPECT_EQ(pad.rx, (Bytes{0xFF, 0x41, 0x5A, 0xFF, 0xFF}));
    EXPECT_EQ(mc_slots[0].state, 10) << "the card's progress was saved";
    EXPECT_TRUE(sio_card_protocol_active());

    detach_devices();
    // Resumes without a new address or command: 125 data bytes, the checksum and the end byte.
    // Index 0 is therefore sector byte 3, and index 124 is byte 127.
    Script rest = run(Bytes(125 + 2, 0x00));
    deselect();
    EXPECT_EQ(rest.rx[0], 0x00) << "byte 3 of sector 0";
    EXPECT_EQ(rest.rx[124], 0x0E) << "byte 127";
    EXPECT_EQ(rest.rx[125], 0x00) << "checksum";
    EXPECT_EQ(rest.rx[126], 0x47);
    EXPECT_EQ(sio_get_mc_read_done() - read_done_, 1u);
    EXPECT_EQ(last_txn()->end_reason, SIO_TXN_SUCCESS);
    EXPECT_FALSE(sio_card_protocol_active());
}

// Runs one short script for each way a transaction can be cut off and checks the reason logged.
// The lambdas capture nothing, which lets them convert to the plain function pointer in Case.
TEST_F(SioCard, TransactionEndReasons)
{
    struct Case {
        const char* name;
        uint8_t reason;
        void (*script)();
    } cases[] = {
        {"bad command", SIO_TXN_ABORT_BAD_CMD, [] { exchange(0, {0x81, 0x99, 0x00}); }},
        {"deselect mid command", SIO_TXN_ABORT_OTHER, [] { exchange(0, {0x81, 0x52, 0x00, 0x00, 0x00}); }},
        {"reset mid command",
         SIO_TXN_ABORT_RESET,
         [] {
             select(0);
             run({0x81, 0x52, 0x00});
             sio_write(kCtrl, kReset);
             // 5 is bits 0 and 2 of the status register, the two transmitter-ready flags, so the
             // reset leaves nothing else set.
             EXPECT_EQ(sio_peek_stat(), 5u);
         }},
        {"new address byte over saved progress",
         SIO_TXN_ABORT_RESELECT,
         [] {
             select(0);
             run({0x81, 0x52, 0x00, 0x00});
             detach_devices();
             // The pad bytes make the port save the card's progress. The 0x81 that follows then
             // begins a new command instead of resuming, which ends the saved transaction.
             run({0x01, 0x42});
             detach_devices();
             run({0x81});
             EXPECT_EQ(mc_state, 1);
         }},
        {"progress of the other port",
         SIO_TXN_ABORT_SLOT,
         [] {
             select(1);
             run({0x81, 0x52, 0x00, 0x00});
             detach_devices();
             run({0x01});
             detach_devices();
             // The saved progress belongs to port 1. With the slot changed to 0, the next byte
             // must not resume it and is answered with 0xFF.
             mc_slot = 0;
             run({0x00});
             EXPECT_EQ(sio_peek_rx_data(), 0xFF);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sio_init();
        sio_set_pad_connected(0, 1);
        // The running total doubles as the index of the entry this case will write first.
        uint32_t before = sio_get_card_txns(nullptr, nullptr, nullptr);
        c.script();
        deselect();
        // A case may log more than one entry: a second 0x81 opens another transaction, which the
        // deselect closes as well. The check below therefore looks at the first new entry and not
        // at the newest.
        EXPECT_GE(sio_get_card_txns(nullptr, nullptr, nullptr), before + 1);
        const SioCardTxn* ring = nullptr;
        sio_get_card_txns(&ring, nullptr, nullptr);
        EXPECT_EQ(ring[before % SIO_TXN_RING_SIZE].end_reason, c.reason);
        EXPECT_STREQ(sio_txn_reason_name(ring[before % SIO_TXN_RING_SIZE].end_reason),
                     sio_txn_reason_name(c.reason));
    }
}

TEST_F(SioCard, ProbeOfAnEmptyPortLeavesTheTransactionOpen)
{
    // The second field tells whether a card is present: port 0 has one and port 1 has none.
    const MemcardSlotConfig cfg[2] = {{nullptr, 1}, {nullptr, 0}};
    memcard_init_slots(dir_.c_str(), cfg);
    Script s = exchange(1, {0x81, 0x52});
    EXPECT_EQ(s.rx, (Bytes{0xFF, 0xFF}));
    EXPECT_FALSE(s.ack[0]);
    int32_t open = 0;
    sio_get_card_txns(nullptr, nullptr, &open);
    // Deselecting did not end the transaction, though no card answered either byte.
    EXPECT_EQ(open, 1);
    // The next command on the present card closes it.
    exchange(0, {0x81, 0x53, 0, 0, 0, 0, 0, 0});
    sio_get_card_txns(nullptr, nullptr, &open);
    EXPECT_EQ(open, 0);
}

TEST_F(SioCard, CardAckWaitsWhileInterruptSevenIsUnacknowledged)
{
    select(0);
    sio_write(kData, 0x81);
    sio_advance(1088);
    // Bit 7 is raised after the byte has gone out but before its acknowledge is due, as if an
    // earlier interrupt 7 had not been handled yet.
    i_stat = 0x80;
    sio_advance(170);
    const SioIrqEntry* ring = nullptr;
    uint32_t idx = 0;
    EXPECT_EQ(sio_get_irq_ring(&ring, nullptr) - irqs_, 0u);
    // A blocked acknowledge is tried again every 16 cycles. It survives the two further tries
    // below and is delivered at the first one after bit 7 is cleared.
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 16u);
    sio_advance(16);
    sio_advance(16);
    EXPECT_EQ(sio_get_irq_ring(nullptr, nullptr) - irqs_, 0u);
    i_stat = 0;
    sio_advance(16);
    EXPECT_EQ(sio_get_irq_ring(&ring, &idx) - irqs_, 1u);
    EXPECT_EQ(ring[(idx + SIO_IRQ_RING_SIZE - 1) % SIO_IRQ_RING_SIZE].src, 1);
    EXPECT_EQ(i_stat & 0x80u, 0x80u);
    EXPECT_TRUE(sio_should_defer_thread_switch());
}

TEST_F(SioCard, DeselectFlushesAPendingCardAck)
{
    select(0);
    sio_write(kData, 0x81);
    sio_advance(1088);
    // Select drops while transmit stays enabled: the due acknowledge is
    // delivered rather than lost.
    sio_write(kCtrl, kTxEnable | kAckIrqEnable);
    EXPECT_EQ(i_stat & 0x80u, 0x80u);
    // With the acknowledge delivered, the port has no timed event left to run.
    EXPECT_EQ(g_sio_timing_active, 0);
}

TEST_F(SioCard, TornReadPulsesInterruptSevenWithMaskForcedOn)
{
    // Ends a read after three bytes. SetUp cleared both interrupt registers, so bit 7 in either of
    // them below was set by this exchange.
    exchange(0, {0x81, 0x52, 0x00});
    EXPECT_EQ(last_txn()->end_reason, SIO_TXN_ABORT_OTHER);
    EXPECT_TRUE(sio_card_handoff_armed());
    EXPECT_EQ(i_mask & 0x80u, 0x80u);
    EXPECT_EQ(i_stat & 0x80u, 0x80u);
    uint32_t idx = 0;
    uint64_t count = 0;
    const SioCardHandoff* h = sio_get_card_handoff(&idx, &count);
    bool probe_abort = false, pulse = false;
    for (uint64_t i = 0; i < count; ++i) {
        probe_abort |= h[i].kind == CARD_HANDOFF_PROBE_ABORT;
        pulse |= h[i].kind == CARD_HANDOFF_NEST_IRQ_PULSE;
    }
    EXPECT_TRUE(probe_abort);
    EXPECT_TRUE(pulse);
}

namespace {

// Counts the unstick pulses among the entries still in the handoff ring. The total keeps growing
// after the ring is full, so the loop stops at whichever is smaller, the total or the capacity.
int unstick_pulses()
{
    uint32_t idx = 0;
    uint64_t count = 0;
    const SioCardHandoff* h = sio_get_card_handoff(&idx, &count);
    int n = 0;
    for (uint64_t i = 0; i < count && i < SIO_CARD_HANDOFF_CAP; ++i)
        n += h[i].kind == CARD_HANDOFF_UNSTICK;
    return n;
}

} // namespace

TEST_F(SioCard, UnstickPulsesWhileTheGameWaitsAtMost128Times)
{
    // The cool-down and the pulse budget outlive sio_init: counted from a
    // process that has sent no pulse yet.
    KV_IN_FRESH_PROCESS({
        psx_write_word(0x800B4E30u, 1);
        psx_cycle_count = 1000;
        exchange(0, {0x81, 0x52, 0x00});
        EXPECT_EQ(unstick_pulses(), 1);
        sio_yub_card_unstick_pump();
        EXPECT_EQ(unstick_pulses(), 1) << "cool-down of 17,640 cycles";
        psx_cycle_count += 17640;
        sio_yub_card_unstick_pump();
        EXPECT_EQ(unstick_pulses(), 2);

        int total = 2;
        for (int i = 0; i < 200; ++i) {
            // Advances by exactly one cool-down, so time never holds a pulse back. Two pulses were
            // sent before the loop, so 126 rounds send one and the other 74 meet the spent budget.
            psx_cycle_count += 17640;
            uint64_t before = 0;
            sio_get_card_handoff(nullptr, &before);
            sio_yub_card_unstick_pump();
            uint64_t after = 0;
            sio_get_card_handoff(nullptr, &after);
            total += (int)(after - before);
        }
        EXPECT_EQ(total, 128);
        kvtest::remove_tree(dir_); // the child never reaches TearDown
    });
}

// Sets up a waiting game, then changes one of the three watched words at a time. Each change alone
// must stop the pulses.
TEST_F(SioCard, UnstickStopsWhenTheGameStopsWaiting)
{
    struct Case {
        uint32_t addr;
        uint32_t value;
    } stops[] = {{0x800B4E30u, 0}, {0x800A6C10u, 0x80000000u}, {0x800B4E38u, 1}};
    for (const Case& c : stops) {
        psx_write_word(0x800A6C10u, 0);
        psx_write_word(0x800B4E38u, 0);
        psx_write_word(0x800B4E30u, 1);
        // Moves well past the cool-down of 17,640 cycles that the previous case may have left
        // running.
        psx_cycle_count += 100000;
        exchange(0, {0x81, 0x52, 0x00});
        psx_write_word(c.addr, c.value);
        int before = unstick_pulses();
        // The cool-down is over when the pump runs, so it cannot be the reason for a missing
        // pulse.
        psx_cycle_count += 17640;
        sio_yub_card_unstick_pump();
        EXPECT_EQ(unstick_pulses(), before) << std::hex << c.addr;
    }
}

TEST_F(SioCard, ImaskHoldAnswersAtMost32TimesInARow)
{
    exchange(0, {0x81, 0x53, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(sio_card_handoff_armed());
    // The hold budget lives on between exchanges; a broken condition ends
    // whatever hold an earlier exchange left.
    psx_write_word(0x800B4E38u, 1);
    ASSERT_EQ(sio_card_should_hold_imask_bit7(), 0);
    psx_write_word(0x800B4E38u, 0);
    int ones = 0;
    // Asks 40 times without a break: 32 calls answer 1 and the last 8 answer 0. The word at
    // 0x800B4E30 is 0 throughout, so the hold, unlike the unstick pulse, does not need it set.
    for (int i = 0; i < 40; ++i)
        ones += sio_card_should_hold_imask_bit7();
    EXPECT_EQ(ones, 32);
    psx_write_word(0x800B4E38u, 1);
    EXPECT_EQ(sio_card_should_hold_imask_bit7(), 0);
    psx_write_word(0x800B4E38u, 0);
    EXPECT_EQ(sio_card_should_hold_imask_bit7(), 1) << "a broken condition starts a new hold";
}

TEST_F(SioCard, ImaskEdgesAreTracedOnceArmed)
{
    // The trace arms once per process and never disarms: the unarmed case
    // is seen in a process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child is the test program started again, so it has armed nothing. none begins at 1 to
    // prove that the call wrote the 0, and the child removes its own directory because std::exit
    // skips TearDown.
    EXPECT_EXIT(
        {
            sio_card_handoff_on_imask(0, 0x80);
            uint64_t none = 1;
            sio_get_card_handoff(nullptr, &none);
            const bool ok = !sio_card_handoff_armed() && none == 0;
            kvtest::remove_tree(dir_);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    uint64_t count = 0;
    // Any card command arms the trace. The count is taken after it, so the two edges below are the
    // only new entries.
    exchange(0, {0x81, 0x53, 0, 0, 0, 0, 0, 0});
    sio_get_card_handoff(nullptr, &count);
    sio_card_handoff_on_imask(0, 0x80);
    sio_card_handoff_on_imask(0x80, 0);
    uint32_t idx = 0;
    uint64_t after = 0;
    const SioCardHandoff* h = sio_get_card_handoff(&idx, &after);
    ASSERT_EQ(after, count + 2);
    EXPECT_EQ(h[(idx + SIO_CARD_HANDOFF_CAP - 2) % SIO_CARD_HANDOFF_CAP].kind, CARD_HANDOFF_B7_SET);
    EXPECT_EQ(h[(idx + SIO_CARD_HANDOFF_CAP - 1) % SIO_CARD_HANDOFF_CAP].kind, CARD_HANDOFF_B7_CLEAR);
}

TEST_F(SioCard, UnstickSwitchOffKeepsTraceAndLog)
{
    // The switch is read once per process: this runs in a process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Set before the child starts, which inherits it. The child adds up everything that must be
    // zero: interrupt bit 7 in both registers, pulses and the hold. It also adds 1 if the handoff
    // is not armed or the log lacks its end reason, so any departure gives exit code 1.
    setenv("PSX_YUB_CARD_UNSTICK", "0", 1);
    EXPECT_EXIT(
        {
            psx_write_word(0x800B4E30u, 1);
            exchange(0, {0x81, 0x52, 0x00});
            const int failures = (i_stat & 0x80u) + (i_mask & 0x80u) + unstick_pulses() +
                                 !sio_card_handoff_armed() + (last_txn()->end_reason != SIO_TXN_ABORT_OTHER) +
                                 sio_card_should_hold_imask_bit7();
            kvtest::remove_tree(dir_);
            std::exit(failures == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SioCard, DataReadArmsTheGuestStoreTrace)
{
    select(0);
    // Ten header bytes and one data byte, so the last value read is 'M', the first byte of sector
    // 0.
    run({0x81, 0x52, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0});
    // The driver stores the byte it just read ('M') somewhere in RAM.
    EXPECT_EQ(card_data_writes_check(0x1000, 0x55, 1), 0);
    // The store of 0x55 did not match the byte read and left the trace armed; this one matches and
    // is recorded.
    EXPECT_EQ(card_data_writes_check(0x1004, 'M', 1), 1);
    EXPECT_EQ(card_data_writes_check(0x1008, 'M', 1), 0) << "disarmed after one record";
    const CardDataWriteRecord* r = nullptr;
    EXPECT_EQ(card_data_writes_get(&r, nullptr, nullptr), 1u);
    EXPECT_EQ(r[0].addr, 0x1004u);
    EXPECT_EQ(r[0].mc_state, 10);
    deselect();
}

TEST_F(SioCard, GuestStoresReachTheArmedTraceThroughTheBus)
{
    card_data_writes_reset();
    EXPECT_EQ(g_ram_store_notes & PSX_STORE_NOTE_CARD, 0u);
    select(0);
    run({0x81, 0x52, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0});
    EXPECT_NE(g_ram_store_notes & PSX_STORE_NOTE_CARD, 0u) << "armed: stores call out";
    psx_write_byte(0x80012000u, 0x55);
    psx_write_byte(0x80012001u, 'M');
    EXPECT_EQ(g_ram_store_notes & PSX_STORE_NOTE_CARD, 0u) << "one record disarms it";
    const CardDataWriteRecord* r = nullptr;
    EXPECT_EQ(card_data_writes_get(&r, nullptr, nullptr), 1u);
    // The record holds the physical address: 0x80012001 without its segment bits is 0x12001.
    EXPECT_EQ(r[0].addr, 0x12001u);
    deselect();
}

TEST_F(SioCard, PresentationHoldLastsTenFramesWithoutProgress)
{
    EXPECT_EQ(sio_hold_present_for_card(), 0);
    select(0);
    run({0x81, 0x52, 0x00});
    psx_cycle_count = 0;
    EXPECT_EQ(sio_hold_present_for_card(), 1);
    // The limit is 5,644,800 cycles: ten frames of 33,868,800 / 60 = 564,480 cycles each. The last
    // cycle before it still holds, and the limit itself does not.
    psx_cycle_count = 5644799;
    EXPECT_EQ(sio_hold_present_for_card(), 1);
    psx_cycle_count = 5644800;
    EXPECT_EQ(sio_hold_present_for_card(), 0);
    run({0x00});
    EXPECT_EQ(sio_hold_present_for_card(), 1) << "progress re-arms the hold";
    deselect();
}
