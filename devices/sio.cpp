// SIO0 port: registers, the cycle-paced byte transfer with its acknowledge
// timing, routing of bytes to the pad or the memory card, and the counters
// and rings through which the port is observed.
#include "devices/sio.h"

#include "devices/memcard.h"
#include "devices/sio_internal.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_sio.h"
#include "machine/cpu_state.h"
#include "machine/event_ring.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "platform/env.h"
#include "platform/memory.h"

#include <cstring>

/* ---- registers and routing ---- */

uint8_t sio_tx_data = 0;
uint8_t sio_rx_data = 0xFF;
// Bits 0 and 2 set, the idle value. data_write clears them as bytes go out, bit 1 marks an answer
// not yet read, bit 7 the acknowledge and bit 9 the interrupt.
uint16_t sio_stat = 5;
uint16_t sio_mode = 0;
uint16_t sio_ctrl = 0;
uint16_t sio_baud = 0;

uint32_t active_device = SIO_DEV_NONE;
uint32_t selected_slot = 0;
uint32_t sio_trace_seq = 0;

/* ---- transfer engine ---- */

int32_t g_sio_timing_active = 0;
int32_t sio_shift_active = 0;
int32_t sio_shift_remaining = 0;
uint8_t sio_shift_byte = 0;
// Bit 12 of CTRL as it was when the byte was written, so a later CTRL write does not take the
// interrupt away from a byte already sent.
int32_t sio_shift_ack_irq_en = 0;
// One byte may wait behind the one being shifted; it moves up when that shift completes.
int32_t sio_tx_buffered = 0;
uint8_t sio_tx_buffer = 0;
int32_t sio_tx_buffer_ack_irq_en = 0;
int32_t sio_pending_ack = 0;
int32_t sio_ack_remaining = 0;
int32_t sio_pending_ack_irq_en = 0;
// How many more STAT reads will show bit 7. Set to 2, it lets two reads see the bit and the third
// finds it clear.
int32_t sio_ack_visible_reads = 0;
// Decided by the first byte after the port is selected and kept until the selection ends or starts
// anew.
uint32_t sio_bus_owner = SIO_OWNER_NONE;
uint32_t sio_bus_byte_index = 0;
int32_t sio_irq_pending = 0;
int32_t sio_irq_countdown = 0;

// What is known about the byte when its acknowledge is scheduled, kept until the interrupt is
// raised and irq_ring_append logs it.
uint8_t sio_irq_pending_source = 0;
uint8_t sio_irq_pending_slot = 0;
uint8_t sio_irq_pending_delay = 0;
uint8_t sio_irq_pending_mc_state = 0;
uint32_t sio_irq_pending_byte_seq = 0;

/* ---- holds ---- */

static uint64_t s_hold_progress_cyc = 0;
static uint32_t s_hold_seq = 0;
static int32_t s_hold_armed = 0;
static uint64_t s_card_ct_defer_until_cyc = 0;

// Cached environment setting; -1 means it has not been read yet.
static int32_t s_pad_sync_env = -1;

/* ---- counters and rings ---- */

static uint32_t sio_tx_writes = 0;
static uint32_t sio_tx_gated = 0;
static uint16_t sio_last_ctrl_on_tx = 0;
static uint32_t sio_debug_poll_counter = 0;
static uint64_t s_sio_advance_called = 0;
// Of the sio_advance calls with cycles to spend, those that found a transfer or acknowledge
// running.
static uint64_t s_sio_advance_with_work = 0;
static uint64_t s_pace_ack_fires = 0;
static uint64_t s_pace_shift_completes = 0;
static uint64_t s_pace_tx_writes_buffered = 0;
static uint64_t s_pace_tx_writes_dropped_busy = 0;
static uint64_t s_pace_tx_buffer_promoted = 0;
static uint64_t s_pace_tx_buffer_promoted_during_card = 0;
static uint64_t s_pace_pad_byte_processed_in_card_data = 0;

/* Null until switched on, then kept for the process. */
static SioTraceEntry* sio_trace_buf = nullptr;
static uint32_t sio_trace_idx = 0;
static SioIrqEntry* sio_irq_buf = nullptr;
static uint32_t sio_irq_idx = 0;
static uint32_t sio_irq_seq = 0;

// Tally of DATA writes for one device. Each write counts in tx_total and in exactly one of armed,
// no_ack and no_ackirqen; the remaining fields hold the latest write only.
typedef struct ArmAudit {
    uint32_t tx_total;
    uint32_t armed;
    uint32_t no_ack;
    uint32_t no_ackirqen;
    uint16_t ctrl_last;
    uint16_t stat_pre_last;
    uint16_t stat_post_last;
    uint32_t countdown;
} ArmAudit;

static ArmAudit s_card_arm_audit_card;
static ArmAudit s_card_arm_audit_pad;
static ArmAudit s_card_arm_audit_none;

static inline int card_data_state(int32_t s) { return s >= 10 && s <= 12; }

// Drops everything in flight without raising or logging anything. The registers and the saved
// interrupt context are left to the caller.
static void engine_clear(void)
{
    sio_shift_active = 0;
    sio_shift_remaining = 0;
    sio_shift_byte = 0;
    sio_shift_ack_irq_en = 0;
    sio_tx_buffered = 0;
    sio_tx_buffer = 0;
    sio_tx_buffer_ack_irq_en = 0;
    sio_pending_ack = 0;
    sio_ack_remaining = 0;
    sio_pending_ack_irq_en = 0;
    sio_ack_visible_reads = 0;
    sio_bus_owner = SIO_OWNER_NONE;
    sio_bus_byte_index = 0;
    sio_irq_pending = 0;
    sio_irq_countdown = 0;
    g_sio_timing_active = 0;
}

// Stops the pacing only when no shift, buffered byte or acknowledge is left; called when an
// acknowledge has been dealt with, as the next byte may already be moving.
static void timing_settle(void)
{
    if (!sio_shift_active && !sio_tx_buffered && !sio_pending_ack)
        g_sio_timing_active = 0;
}

void sio_init(void)
{
    sio_ctrl = 0;
    sio_mode = 0;
    sio_baud = 0;
    sio_tx_data = 0;
    sio_rx_data = 0xFF;
    sio_stat = 5;
    sio_pad_init();
    sio_card_init();
    engine_clear();
    sio_irq_pending_source = 0;
    sio_irq_pending_slot = 0;
    sio_irq_pending_delay = 0;
    sio_irq_pending_mc_state = 0;
    sio_irq_pending_byte_seq = 0;
    active_device = SIO_DEV_NONE;
    selected_slot = 0;
    sio_trace_seq = 0;
    s_hold_progress_cyc = 0;
    s_hold_seq = 0;
    s_hold_armed = 0;
    s_card_ct_defer_until_cyc = 0;
    sio_tx_writes = 0;
    sio_tx_gated = 0;
    sio_last_ctrl_on_tx = 0;
    sio_debug_poll_counter = 0;
    s_sio_advance_called = 0;
    s_sio_advance_with_work = 0;
    s_pace_ack_fires = 0;
    s_pace_shift_completes = 0;
    s_pace_tx_writes_buffered = 0;
    s_pace_tx_writes_dropped_busy = 0;
    s_pace_tx_buffer_promoted = 0;
    s_pace_tx_buffer_promoted_during_card = 0;
    s_pace_pad_byte_processed_in_card_data = 0;
    platform_ring_zero(sio_trace_buf, (uint64_t)SIO_TRACE_RING_SIZE * sizeof(SioTraceEntry));
    sio_trace_idx = 0;
    platform_ring_zero(sio_irq_buf, (uint64_t)SIO_IRQ_RING_SIZE * sizeof(SioIrqEntry));
    sio_irq_idx = 0;
    sio_irq_seq = 0;
    s_card_arm_audit_card = ArmAudit{};
    s_card_arm_audit_pad = ArmAudit{};
    s_card_arm_audit_none = ArmAudit{};
    s_pad_sync_env = -1; /* read again on first use */
}

// Can be called again: only rings not yet mapped are asked for. The result is nonzero only when
// both rings here and the card's log are available.
int32_t sio_traces_switch_on(void)
{
    if (!sio_trace_buf)
        sio_trace_buf = static_cast<SioTraceEntry*>(
            platform_ring_map("the serial-port byte trace", (uint64_t)SIO_TRACE_RING_SIZE * sizeof(SioTraceEntry)));
    if (!sio_irq_buf)
        sio_irq_buf = static_cast<SioIrqEntry*>(
            platform_ring_map("the serial-port interrupt trace", (uint64_t)SIO_IRQ_RING_SIZE * sizeof(SioIrqEntry)));
    const int32_t card = sio_card_txns_switch_on();
    return sio_trace_buf && sio_irq_buf && card;
}

void sio_defer_thread_switch_until(uint64_t cycle)
{
    // The limit can only move later: with 1000 set, a request for 900 changes nothing.
    if (cycle > s_card_ct_defer_until_cyc)
        s_card_ct_defer_until_cyc = cycle;
}

/* ---- diagnostics feeding ---- */

static void irq_ring_append(uint32_t istat_before)
{
    if (!sio_irq_buf) {
        // Number and index advance without a ring too, so the totals keep counting while the trace
        // is off.
        sio_irq_seq++;
        sio_irq_idx = (sio_irq_idx + 1u) % SIO_IRQ_RING_SIZE;
        return;
    }
    SioIrqEntry* e = &sio_irq_buf[sio_irq_idx];
    e->seq = sio_irq_seq;
    e->byte_seq = sio_irq_pending_byte_seq;
    e->i_stat_before = istat_before;
    e->i_stat_after = i_stat;
    e->mc_state = (uint32_t)mc_state;
    e->active_device = active_device;
    e->ctrl = sio_ctrl;
    e->func = g_debug_current_func_addr;
    e->counter_7514 = psx_read_byte(0x00007514u);
    e->src = sio_irq_pending_source;
    e->slot = sio_irq_pending_slot;
    e->delay = sio_irq_pending_delay;
    sio_irq_seq++;
    sio_irq_idx = (sio_irq_idx + 1u) % SIO_IRQ_RING_SIZE;
}

static void trace_append(uint8_t tx, uint8_t mc_pre, uint8_t dev_pre, int aborted)
{
    if (!sio_trace_buf) { /* the count goes on: it numbers the card's transactions */
        sio_trace_seq++;
        sio_trace_idx = (sio_trace_idx + 1u) % SIO_TRACE_RING_SIZE;
        return;
    }
    SioTraceEntry* e = &sio_trace_buf[sio_trace_idx];
    e->seq = sio_trace_seq;
    e->tx = tx;
    e->rx = sio_rx_data;
    e->mc_pre = mc_pre;
    e->mc_post = (uint8_t)mc_state;
    e->dev_pre = dev_pre;
    e->dev_post = (uint8_t)active_device;
    e->ctrl = sio_ctrl;
    e->func = g_debug_current_func_addr;
    e->abort = (uint8_t)(aborted ? 1 : 0);
    // Clamped to fit one byte: 300 is stored as 255 and a negative count as 0.
    e->irq_cd = (uint8_t)(sio_irq_countdown > 255 ? 255 : (sio_irq_countdown < 0 ? 0 : sio_irq_countdown));
    e->in_exc = (uint8_t)(psx_get_in_exception() != 0);
    e->ctr = (uint8_t)psx_read_byte(0x00007514u);
    e->sr = memory_get_sr();
    e->slot0 = (uint8_t)mc_slots[0].state;
    e->slot1 = (uint8_t)mc_slots[1].state;
    sio_trace_seq++;
    sio_trace_idx = (sio_trace_idx + 1u) % SIO_TRACE_RING_SIZE;
}

// Source is 1 for the card and 2 for anything else; sio_fire_ack_irq later relies on it to
// recognise a card acknowledge.
static void set_irq_context(uint8_t source)
{
    sio_irq_pending_source = source;
    sio_irq_pending_slot = (uint8_t)selected_slot;
    sio_irq_pending_delay = SIO_ACK_DELAY;
    sio_irq_pending_mc_state = (uint8_t)mc_state;
    sio_irq_pending_byte_seq = sio_trace_seq;
}

/* ---- routing ---- */

static void answer_nothing(void)
{
    // An empty port: the line reads 0xFF, and bit 7 is not set here because nobody acknowledges.
    sio_stat |= 5u;
    sio_rx_data = 0xFF;
}

static void card_probe(void)
{
    sio_mc_probe_count++;
    active_device = SIO_DEV_CARD;
    sio_mc_last_caller = g_debug_current_func_addr;
    mc_slot = selected_slot;
    // A transaction may still be open from earlier bytes; a second one is not begun on top of it.
    if (!sio_txn_open)
        txn_begin(selected_slot);
}

static void card_abort_note(void)
{
    sio_mc_abort_count++;
    sio_mc_abort_state = mc_state;
    sio_mc_abort_ctrl = sio_ctrl;
}

/* Hands b to the card and keeps the transaction log in step with it. */
static void card_feed(uint8_t b, uint32_t byte_seq)
{
    // Taken before the card sees the byte, since the log needs the state the byte arrived in.
    int32_t prev = mc_state;
    mc_process_byte(b);
    txn_after_card_byte(b, prev, byte_seq);
}

// Sends one shifted byte to the pad, the card or nobody. The first byte of a selection chooses the
// device, 0x01 for the pad and 0x81 for the card, and later bytes follow that choice. The device's
// answer is left in sio_rx_data and its acknowledge in bit 7 of sio_stat.
static void sio_process_byte(uint8_t b)
{
    uint8_t mc_pre = (uint8_t)mc_state;
    uint8_t dev_pre = (uint8_t)active_device;
    uint32_t aborts_before = sio_mc_abort_count;
    // Read before trace_append advances it, so the card's log and the byte trace give this byte
    // the same number.
    uint32_t seq = sio_trace_seq;

    if (active_device == SIO_DEV_NONE) {
        // Bit 13 of CTRL picks the port: 0x2003 gives 1, 0x0003 gives 0.
        selected_slot = (sio_ctrl >> 13) & 1u;
        if (b == 0x01) {
            // A card command was under way when the pad is addressed: its state is stored for its
            // slot first, and only then cleared.
            if (mc_state != 0) {
                if (mc_slot < 2)
                    mc_save_slot(mc_slot);
                mc_state = 0;
            }
            active_device = SIO_DEV_PAD;
            pad_process_byte(b);
        } else if (b == 0x81) {
            mc_load_slot(selected_slot);
            if (mc_state != 0) {
                // A transfer on this port was cut off; the new address byte
                // starts a fresh command.
                card_abort_note();
                // Closed before mc_state is cleared, because the closing entry records the state
                // the transfer was cut off in.
                if (sio_txn_open)
                    txn_close(SIO_TXN_ABORT_RESELECT, (uint8_t)mc_state, g_debug_current_func_addr);
                mc_state = 0;
            }
            card_probe();
            card_feed(b, seq);
        } else {
            // Neither address byte: either the continuation of a card transfer on this port, or a
            // byte nobody is listening to.
            mc_load_slot(selected_slot);
            if (mc_state == 0) {
                answer_nothing();
            } else if (mc_slot == selected_slot) {
                active_device = SIO_DEV_CARD;
                if (!sio_txn_open)
                    txn_begin(selected_slot);
                card_feed(b, seq);
            } else {
                // The transfer belongs to the other port, so it is closed as aborted and the byte
                // goes unanswered.
                if (sio_txn_open)
                    txn_close(SIO_TXN_ABORT_SLOT, (uint8_t)mc_state, g_debug_current_func_addr);
                answer_nothing();
                mc_state = 0;
            }
        }
    } else if (active_device == SIO_DEV_PAD) {
        pad_process_byte(b);
    } else {
        // The card is chosen but between commands, so a byte other than 0x81 releases it. 0x01
        // goes over to the pad within the same selection; anything else gets no answer.
        if (mc_state == 0 && b != 0x81) {
            active_device = SIO_DEV_NONE;
            selected_slot = (sio_ctrl >> 13) & 1u;
            if (b == 0x01) {
                active_device = SIO_DEV_PAD;
                pad_process_byte(b);
            } else {
                answer_nothing();
            }
        } else {
            // A further command without a new selection: the previous transaction has ended, so
            // this one needs its own.
            if (b == 0x81 && mc_state == 0 && !sio_txn_open)
                txn_begin(mc_slot);
            card_feed(b, seq);
        }
    }
    // Comes last so that the entry holds the answer and the states after the byte; an abort shows
    // as a change in the abort counter.
    trace_append(b, mc_pre, dev_pre, sio_mc_abort_count != aborts_before);
}

/* ---- pacing ---- */

static void sio_fire_ack_irq(void)
{
    // The acknowledge becomes visible in STAT whether or not an interrupt follows, for games that
    // poll instead.
    sio_ack_visible_reads = 2;
    sio_stat |= 0x0080u;
    // Either the setting latched with the byte or the present one is enough to raise the
    // interrupt.
    if (!sio_pending_ack_irq_en && !(sio_ctrl & 0x1000u)) {
        timing_settle();
        return;
    }
    // The saved source is checked as well because deselect clears active_device while a card
    // acknowledge may still be waiting.
    int card = sio_irq_pending_source == 1 || active_device == SIO_DEV_CARD;
    if (card && (i_stat & 0x80u)) {
        // The previous interrupt 7 is still unacknowledged: a second edge
        // would be lost, so keep retrying until the game clears it.
        sio_pending_ack = 1;
        sio_ack_remaining = SIO_ACK_RETRY;
        sio_pending_ack_irq_en = 1;
        g_sio_timing_active = 1;
        if (sio_card_handoff_armed())
            card_handoff_push(CARD_HANDOFF_ACK_DEFERRED_ISTAT7, 0);
        return;
    }
    // Taken before the interrupt is raised, so the log shows I_STAT on both sides of it.
    uint32_t before = i_stat;
    sio_stat |= 0x0200u;
    sio_pending_ack_irq_en = 0;
    psx_irq_raise(7, 0);
    event_ring_record_aux(10, 28, 0);
    if (card) {
        // Card traffic holds back thread switches for a while after each interrupt, see
        // sio_should_defer_thread_switch.
        sio_defer_thread_switch_until(psx_get_cycle_count() + SIO_CT_DEFER_CYCLES);
        if (sio_card_handoff_armed())
            card_handoff_push(CARD_HANDOFF_CARD_ACK, 0);
    }
    irq_ring_append(before);
    s_pace_ack_fires++;
    timing_settle();
}

static void fire_pending_ack(void)
{
    // Cleared before the call, not after: sio_fire_ack_irq may set both again to schedule a retry,
    // and that must survive.
    sio_pending_ack = 0;
    sio_ack_remaining = 0;
    sio_fire_ack_irq();
}

static void sio_handle_shift_complete(void)
{
    uint8_t b = sio_shift_byte;
    int32_t ack_irq_en = sio_shift_ack_irq_en;
    // Checked before the byte is processed, which may move the card out of its data states.
    if (b == 0x01 && card_data_state(mc_state))
        s_pace_pad_byte_processed_in_card_data++;
    sio_process_byte(b);

    sio_shift_active = 0;
    sio_shift_remaining = 0;
    s_pace_shift_completes++;
    // Uses the device as it stands after the byte, which may just have selected or released it.
    set_irq_context(active_device == SIO_DEV_CARD ? 1 : 2);

    // The device raised bit 7 while handling the byte. It is turned into a timed acknowledge here
    // and removed from STAT below; sio_fire_ack_irq sets it again when the delay has passed.
    if (sio_stat & 0x0080u) {
        sio_pending_ack = 1;
        sio_ack_remaining = SIO_ACK_DELAY;
        sio_pending_ack_irq_en = ack_irq_en;
    }
    // The waiting byte starts at once, without a gap, so its shift and the previous byte's
    // acknowledge can run side by side; sio_pace_walk handles that case.
    if (sio_tx_buffered) {
        sio_shift_active = 1;
        sio_shift_byte = sio_tx_buffer;
        sio_shift_remaining = SIO_BYTE_CYCLES;
        sio_shift_ack_irq_en = sio_tx_buffer_ack_irq_en;
        sio_tx_buffered = 0;
        sio_tx_buffer_ack_irq_en = 0;
        // Bit 1 announces the answer and bit 2 the free buffer; bit 0 is not raised because the
        // next byte is already shifting.
        sio_stat = (uint16_t)((sio_stat & ~0x0080u) | 0x0006u);
        sio_bus_byte_index++;
        s_pace_tx_buffer_promoted++;
        if (sio_bus_owner == SIO_OWNER_CARD)
            s_pace_tx_buffer_promoted_during_card++;
    } else {
        sio_stat = (uint16_t)((sio_stat & ~0x0080u) | 0x0007u);
        // A pending acknowledge still needs the clock, so pacing stops only when there is none.
        if (!sio_pending_ack)
            g_sio_timing_active = 0;
    }
}

static void complete_shift(void)
{
    sio_shift_remaining = 0;
    sio_handle_shift_complete();
}

/* At most one event per step; cycles past it are not carried over, the
 * clock asks sio_cycles_to_irq first so a step normally ends on the event. */
static void sio_pace_walk(int32_t n)
{
    int sh = sio_shift_active != 0;
    int ak = sio_pending_ack != 0;
    if (!sh && !ak)
        return;
    int32_t S = sio_shift_remaining;
    int32_t A = sio_ack_remaining;
    if (n <= 0) {
        if (sh && S <= 0)
            complete_shift();
        else if (ak && A <= 0)
            fire_pending_ack();
        return;
    }
    if (ak && !sh) {
        if (n < A)
            sio_ack_remaining = A - n;
        else
            fire_pending_ack();
        return;
    }
    if (sh && !ak) {
        if (n < S)
            sio_shift_remaining = S - n;
        else
            complete_shift();
        return;
    }
    // Both are running from here on. An overdue shift goes before an overdue acknowledge, and
    // either uses up the whole step.
    if (A <= 0) {
        if (S <= 0)
            complete_shift();
        else
            fire_pending_ack();
        return;
    }
    if (S <= 0) {
        complete_shift();
        return;
    }
    // With 1000 cycles of shift left, 300 of acknowledge and a step of 400, the acknowledge fires,
    // the shift is left with 700 and the other 100 cycles are dropped.
    int32_t m = n < S ? n : S;
    if (m < A) {
        // Both counters are stored before complete_shift, which may load new values for the next
        // byte and its acknowledge.
        sio_shift_remaining = S - m;
        sio_ack_remaining = A - m;
        if (m == S)
            complete_shift();
    } else if (m == A && A == S) {
        // Both fall due on the same cycle: the shift goes first, and unless it schedules a new
        // acknowledge the old one stays pending at 0 and fires on the next step.
        sio_ack_remaining = 0;
        complete_shift();
    } else if (m == A) {
        sio_shift_remaining = S - m;
        fire_pending_ack();
    } else {
        sio_shift_remaining = S - A;
        fire_pending_ack();
    }
}

/* ---- the access-counted interrupt and the per-access pumps ---- */

static void access_counted_step(void)
{
    if (!sio_irq_pending || sio_irq_countdown <= 0)
        return;
    // Counts register accesses and ticks, not cycles: a countdown of 3 raises the interrupt on the
    // third.
    if (--sio_irq_countdown != 0)
        return;
    // Sets bits 0, 2, 7 and 9 together: ready, acknowledged and interrupt raised.
    sio_stat |= 0x0285u;
    sio_irq_pending = 0;
    sio_ack_visible_reads = 2;
    uint32_t before = i_stat;
    psx_irq_raise(7, 1);
    event_ring_record_aux(10, 28, 1);
    irq_ring_append(before);
}

static void after_access(void)
{
    access_counted_step();
    sio_card_unstick_pump_if_due();
}

static void debug_poll_step(void)
{
    // True on every 1024th register access, so a game spinning on the port still lets the debug
    // server answer.
    if ((++sio_debug_poll_counter & 0x3FFu) == 0)
        debug_server_poll();
}

void sio_tick(int32_t steps)
{
    // A tick without steps still counts as an access for the countdown and the card pump below.
    if (steps > 0)
        sio_pace_walk(steps);
    after_access();
}

void sio_tick_quantum(void)
{
    sio_pace_walk(64);
    after_access();
}

// Moves only the cycle-timed part; unlike sio_tick it does not count as an access.
void sio_advance(uint32_t cycles)
{
    if (cycles == 0)
        return;
    s_sio_advance_called++;
    if (!g_sio_timing_active)
        return;
    s_sio_advance_with_work++;
    // The walk takes a signed count, so a larger value is cut to the highest positive one instead
    // of turning negative.
    sio_pace_walk(cycles > 0x7FFFFFFFu ? 0x7FFFFFFF : (int32_t)cycles);
}

// Tells the clock how far it may run before the port needs attention; 0xFFFFFFFF means no event is
// due or interrupt 7 is not in the mask.
uint32_t sio_cycles_to_irq(uint32_t line_mask)
{
    if (!(line_mask & 0x80u))
        return 0xFFFFFFFFu;
    uint32_t best = 0xFFFFFFFFu;
    if (sio_irq_pending && sio_irq_countdown > 0)
        best = (uint32_t)sio_irq_countdown;
    if (g_sio_timing_active) {
        if (sio_pending_ack && sio_ack_remaining > 0 && (uint32_t)sio_ack_remaining < best)
            best = (uint32_t)sio_ack_remaining;
        // The end of a shift counts although it raises nothing itself: it schedules the
        // acknowledge, and stepping past it would lose the cycles beyond. With 1000 of shift and
        // 300 of acknowledge the answer is 300.
        if (sio_shift_active && sio_shift_remaining > 0 && (uint32_t)sio_shift_remaining < best)
            best = (uint32_t)sio_shift_remaining;
    }
    return best;
}

/* ---- DATA writes ---- */

static ArmAudit* audit_for(uint32_t device)
{
    if (device == SIO_DEV_CARD)
        return &s_card_arm_audit_card;
    if (device == SIO_DEV_PAD)
        return &s_card_arm_audit_pad;
    return &s_card_arm_audit_none;
}

static void audit_update(uint32_t device, int armed, uint16_t ctrl, uint16_t pre, uint16_t post,
                         int32_t countdown)
{
    ArmAudit* a = audit_for(device);
    a->tx_total++;
    // Not armed with bit 7 clear means the device gave no acknowledge; with bit 7 set, the
    // acknowledge came but its interrupt was not enabled.
    if (armed)
        a->armed++;
    else if (!(post & 0x0080u))
        a->no_ack++;
    else
        a->no_ackirqen++;
    a->ctrl_last = ctrl;
    a->stat_pre_last = pre;
    a->stat_post_last = post;
    a->countdown = (uint32_t)countdown;
}

void sio_card_arm_audit_record(uint32_t device, int32_t armed, uint16_t ctrl, uint16_t stat_pre,
                               uint16_t stat_post, int32_t countdown)
{
    // Callers pass 2 for the card and 1 for the pad; any other number is counted under no device.
    uint32_t dev = device == 2 ? SIO_DEV_CARD : device == 1 ? SIO_DEV_PAD : SIO_DEV_NONE;
    audit_update(dev, armed, ctrl, stat_pre, stat_post, countdown);
}

/* The pad answers at once and its acknowledge comes a whole byte later:
 * some games poll the answer before the interrupt. */
static void sync_pad_write(uint8_t b)
{
    // Whatever was being paced is dropped first, because this byte is answered within the write
    // itself and must not mix with an older shift.
    sio_shift_active = 0;
    sio_shift_remaining = 0;
    sio_tx_buffered = 0;
    sio_pending_ack = 0;
    sio_ack_remaining = 0;
    sio_pending_ack_irq_en = 0;
    g_sio_timing_active = 0;
    sio_bus_owner = SIO_OWNER_PAD;
    sio_bus_byte_index++;
    uint16_t pre = sio_stat;
    sio_process_byte(b);
    int armed = 0;
    if ((sio_stat & 0x0080u) && (sio_ctrl & 0x1000u)) {
        // Takes out bits 0, 2 and 7. Bit 7 returns when the acknowledge fires after
        // SIO_SYNC_ACK_CYCLES.
        sio_stat &= 0xFF7Au;
        sio_pending_ack = 1;
        sio_ack_remaining = SIO_SYNC_ACK_CYCLES;
        sio_pending_ack_irq_en = 1;
        g_sio_timing_active = 1;
        event_ring_record_aux(9, 28, SIO_SYNC_ACK_CYCLES);
        set_irq_context(2);
        armed = 1;
    } else {
        sio_stat |= 5u;
    }
    // Runs after STAT has been adjusted, so an armed write is recorded with bit 7 already removed.
    audit_update(active_device, armed, sio_ctrl, pre, sio_stat, sio_irq_countdown);
}

static int pad_sync_mode_applies(uint8_t b)
{
    if (!platform_env_cached(&s_pad_sync_env, "PSX_SIO_PAD_SYNC_RX", platform_env_starts_with_1))
        return 0;
    // The card always uses the paced path, even with the setting on.
    if (active_device == SIO_DEV_CARD)
        return 0;
    return active_device == SIO_DEV_PAD || b == 0x01 || sio_bus_owner == SIO_OWNER_PAD;
}

static void data_write(uint8_t b)
{
    sio_tx_writes++;
    sio_tx_data = b;
    sio_last_ctrl_on_tx = sio_ctrl;
    // Done before the transmit-enable test below, so a byte that is then held back is still noted.
    if (b == 0x81 && (sio_ctrl & 0x0002u))
        sio_card_handoff_arm();
    // Goes by value alone: a data byte that happens to be 0x52 is noted as well.
    if (sio_card_handoff_armed() && (b == 0x81 || b == 0x52 || b == 0x53 || b == 0x57))
        card_handoff_push(CARD_HANDOFF_TX, b);

    // With bit 0 of CTRL clear the byte is counted and goes no further; sio_tx_data has still
    // taken its value.
    if (!(sio_ctrl & 0x0001u)) {
        sio_tx_gated++;
        return;
    }
    if (pad_sync_mode_applies(b)) {
        sync_pad_write(b);
        return;
    }
    if (sio_bus_byte_index == 0)
        sio_bus_owner = b == 0x81 ? SIO_OWNER_CARD : b == 0x01 ? SIO_OWNER_PAD : SIO_OWNER_OTHER;
    sio_bus_byte_index++;

    // Three writes in a row with no time between them: the first starts shifting, the second waits
    // in the buffer and the third is counted as dropped.
    if (!sio_shift_active) {
        sio_stat &= (uint16_t)~0x0005u;
        sio_shift_ack_irq_en = (sio_ctrl & 0x1000u) ? 1 : 0;
        g_sio_timing_active = 1;
        sio_shift_active = 1;
        sio_shift_byte = b;
        sio_shift_remaining = SIO_BYTE_CYCLES;
    } else if (!sio_tx_buffered) {
        sio_stat &= (uint16_t)~0x0004u;
        sio_tx_buffered = 1;
        sio_tx_buffer = b;
        sio_tx_buffer_ack_irq_en = (sio_ctrl & 0x1000u) ? 1 : 0;
        s_pace_tx_writes_buffered++;
    } else {
        s_pace_tx_writes_dropped_busy++;
    }
}

/* ---- CTRL writes ---- */

static void cancel_activity(void)
{
    // Forgets the bytes and the acknowledge in flight but leaves the bus owner and byte index,
    // which the caller resets where the selection changes.
    sio_shift_active = 0;
    sio_shift_remaining = 0;
    sio_tx_buffered = 0;
    sio_tx_buffer_ack_irq_en = 0;
    sio_pending_ack = 0;
    sio_ack_remaining = 0;
    sio_pending_ack_irq_en = 0;
    sio_stat |= 5u;
    g_sio_timing_active = 0;
}

static void port_reset(void)
{
    // The abort and the open transaction are recorded first, while mc_state and sio_ctrl still
    // hold what they describe.
    if (mc_state != 0)
        card_abort_note();
    if (sio_txn_open)
        txn_close(SIO_TXN_ABORT_RESET, (uint8_t)mc_state, g_debug_current_func_addr);
    sio_stat = 5;
    sio_mode = 0;
    sio_ctrl = 0;
    sio_baud = 0;
    sio_pad_end_exchange();
    mc_state = 0;
    mc_slots[0].state = 0;
    mc_slots[1].state = 0;
    active_device = SIO_DEV_NONE;
    engine_clear();
}

static void deselect(void)
{
    int deferred = 0;
    int32_t deferred_cd = 0;
    if (active_device == SIO_DEV_CARD) {
        int skip = 0;
        // A shift that has run out but was not yet handled is finished first. If its byte released
        // the card, the card part below no longer applies.
        if (sio_shift_active && sio_shift_remaining <= 0) {
            complete_shift();
            skip = active_device != SIO_DEV_CARD;
        }
        if (!skip) {
            // The last acknowledge is delivered early instead of being cancelled, so that raising
            // the select line does not cost the game its final interrupt.
            if (sio_pending_ack) {
                sio_pending_ack = 0;
                sio_ack_remaining = 0;
                if (sio_card_handoff_armed())
                    card_handoff_push(CARD_HANDOFF_SELECT_FLUSH_ACK, 0);
                sio_fire_ack_irq();
                // Still pending means interrupt 7 was not yet acknowledged and a retry was
                // scheduled; it is remembered here because engine_clear wipes it.
                if (sio_pending_ack) {
                    deferred = 1;
                    deferred_cd = sio_ack_remaining;
                }
            }
            // A card not back at state 0 was deselected in mid-command, so its transaction is
            // closed as aborted.
            if (mc_state != 0 && sio_txn_open)
                txn_close(SIO_TXN_ABORT_OTHER, (uint8_t)mc_state, g_debug_current_func_addr);
            // The card's flag outlives the selection, so it is written back to the slot it belongs
            // to.
            if (mc_slot < 2)
                mc_slots[mc_slot].flag = mc_flag;
        }
    }
    mc_state = 0;
    sio_card_clear_slot_progress();
    sio_pad_end_exchange();
    active_device = SIO_DEV_NONE;
    engine_clear();
    if (deferred) {
        sio_pending_ack = 1;
        sio_ack_remaining = deferred_cd > 0 ? deferred_cd : SIO_ACK_RETRY;
        sio_pending_ack_irq_en = 1;
        // active_device is already cleared, so the source alone marks the retry as the card's and
        // keeps it waiting for I_STAT bit 7.
        sio_irq_pending_source = 1;
        g_sio_timing_active = 1;
    }
    sio_stat |= 5u;
    sio_card_unstick_pump_if_due();
}

static void ctrl_write(uint16_t v)
{
    uint16_t p = sio_ctrl;
    sio_ctrl = v;
    // Bit 4 acknowledges the interrupt: bits 9 and 7 of STAT go, and so do the reads still owed to
    // the acknowledge.
    if (v & 0x0010u) {
        sio_stat &= 0xFD7Fu;
        sio_ack_visible_reads = 0;
    }
    if (v & 0x0040u)
        port_reset();

    // The tests below compare the old and new written values rather than sio_ctrl, which
    // port_reset may just have set to 0.
    int sel_p = (p & 2u) != 0;
    int sel_v = (v & 2u) != 0;
    int te_fall = (p & 1u) && !(v & 1u);
    int activity = sio_shift_active || sio_tx_buffered || sio_pending_ack;
    // Going from 0x1003 to 0x0000 cancels what is in flight before deselecting, while 0x1003 to
    // 0x0001 keeps transmit on, so deselect can still deliver a pending card acknowledge.
    int cancel = te_fall && activity;
    if (sel_p && sel_v) {
        if (cancel)
            cancel_activity();
    } else if (sel_p) {
        if (cancel) {
            cancel_activity();
            sio_bus_owner = SIO_OWNER_NONE;
            sio_bus_byte_index = 0;
        }
        deselect();
    } else if (sel_v) {
        // A new selection: the next byte written will decide the bus owner.
        sio_bus_owner = SIO_OWNER_NONE;
        sio_bus_byte_index = 0;
        if (cancel)
            cancel_activity();
    } else if (cancel) {
        cancel_activity();
        sio_bus_owner = SIO_OWNER_NONE;
        sio_bus_byte_index = 0;
    }
}

/* ---- register access ---- */

void sio_write(uint32_t address, uint32_t value)
{
    debug_poll_step();
    debug_server_log_sio_write(address, value, 4);
    // Only the low five bits choose the register: offset 0x4A gives 0x0A, CTRL. Writes to other
    // offsets are ignored but still count as an access.
    switch (address & 0x1Fu) {
    case 0x0:
        data_write((uint8_t)value);
        break;
    case 0x8:
        sio_mode = (uint16_t)value;
        break;
    case 0xA:
        ctrl_write((uint16_t)value);
        break;
    case 0xE:
        sio_baud = (uint16_t)value;
        break;
    default:
        break;
    }
    after_access();
}

uint32_t sio_read(uint32_t address)
{
    debug_poll_step();
    // Runs before the register is read, so an interrupt that falls due on this access already
    // shows in the value returned; sio_write does it afterwards.
    after_access();
    switch (address & 0x1Fu) {
    case 0x0: {
        uint8_t v = sio_rx_data;
        // The answer is no longer new, but sio_rx_data keeps it, so a second read returns the same
        // byte.
        sio_stat &= (uint16_t)~0x0002u;
        // The guest is expected to store this byte in memory next; arming lets
        // card_data_writes_check find where it goes.
        if (active_device == SIO_DEV_CARD && card_data_state(mc_state))
            card_data_writes_arm(v, (uint16_t)mc_state, (uint8_t)mc_data_idx, (uint8_t)mc_slot);
        return v;
    }
    case 0x4: {
        uint16_t v = sio_stat;
        // The value was copied first, so the read that uses up the count still sees bit 7.
        if (sio_ack_visible_reads > 0 && --sio_ack_visible_reads == 0)
            sio_stat &= (uint16_t)~0x0080u;
        return v;
    }
    case 0x8:
        return sio_mode;
    case 0xA:
        return sio_ctrl;
    case 0xE:
        return sio_baud;
    default:
        return 0;
    }
}

/* ---- queries ---- */

uint32_t sio_get_seq(void) { return sio_trace_seq; }

int32_t sio_card_protocol_active(void)
{
    // Counts a transfer parked in either slot as well as the one in progress.
    return mc_state != 0 || mc_slots[0].state != 0 || mc_slots[1].state != 0;
}

// Nonzero while a card transfer is still moving. Each new byte number restarts the allowance; with
// no new byte for SIO_HOLD_CYCLES the hold ends although the card is still in mid-command.
int32_t sio_hold_present_for_card(void)
{
    if (!sio_card_protocol_active()) {
        s_hold_armed = 0;
        return 0;
    }
    uint64_t now = psx_get_cycle_count();
    // Relies on sio_trace_seq counting bytes even when the trace ring is off.
    if (s_hold_armed && sio_trace_seq == s_hold_seq)
        return now - s_hold_progress_cyc < SIO_HOLD_CYCLES;
    s_hold_progress_cyc = now;
    s_hold_seq = sio_trace_seq;
    s_hold_armed = 1;
    return 1;
}

int32_t sio_should_defer_thread_switch(void)
{
    // The last test keeps switches back for a short time after a card interrupt, when the transfer
    // itself may already be over.
    return sio_card_protocol_active() || sio_txn_open || psx_get_cycle_count() < s_card_ct_defer_until_cyc;
}

/* ---- diagnostic getters ---- */

uint16_t sio_peek_stat(void) { return sio_stat; }
uint16_t sio_peek_ctrl(void) { return sio_ctrl; }
uint8_t sio_peek_rx_data(void) { return sio_rx_data; }

// Returns the number of bytes traced since start-up. The ring is null while tracing is off, and
// the index is where the next entry goes.
uint32_t sio_get_trace(const SioTraceEntry** out_ring, uint32_t* out_index)
{
    if (out_ring)
        *out_ring = sio_trace_buf;
    if (out_index)
        *out_index = sio_trace_idx;
    return sio_trace_seq;
}

uint32_t sio_get_irq_ring(const SioIrqEntry** out_ring, uint32_t* out_index)
{
    if (out_ring)
        *out_ring = sio_irq_buf;
    if (out_index)
        *out_index = sio_irq_idx;
    return sio_irq_seq;
}

void sio_get_freeze_diag(int32_t* out_irq_pending, int32_t* out_countdown, uint16_t* out_stat,
                         uint16_t* out_ctrl, int32_t* out_card_active)
{
    if (out_irq_pending)
        *out_irq_pending = sio_irq_pending;
    if (out_countdown)
        *out_countdown = sio_irq_countdown;
    if (out_stat)
        *out_stat = sio_stat;
    if (out_ctrl)
        *out_ctrl = sio_ctrl;
    if (out_card_active)
        *out_card_active = sio_card_protocol_active() ? 1 : 0;
}

void sio_get_burst_stats(SioBurstStats* out) { std::memset(out, 0, sizeof *out); }
uint64_t sio_get_advance_called(void) { return s_sio_advance_called; }
uint64_t sio_get_advance_with_work(void) { return s_sio_advance_with_work; }
uint32_t sio_get_tx_writes(void) { return sio_tx_writes; }
uint32_t sio_get_tx_gated(void) { return sio_tx_gated; }
uint16_t sio_get_last_ctrl_on_tx(void) { return sio_last_ctrl_on_tx; }

void sio_get_pace_state(SioPaceState* out)
{
    // Readers go by position, so the order and the constant entries must stay. Signed counters are
    // widened with their sign, so a negative one can still be recognised.
    const uint64_t v[16] = {
        1,
        64,
        (uint64_t)sio_shift_active,
        (uint64_t)(int64_t)sio_shift_remaining,
        (uint64_t)sio_tx_buffered,
        (uint64_t)sio_pending_ack,
        (uint64_t)(int64_t)sio_ack_remaining,
        sio_bus_owner,
        sio_bus_byte_index,
        s_pace_tx_writes_buffered,
        s_pace_tx_writes_dropped_busy,
        0,
        s_pace_tx_buffer_promoted,
        s_pace_tx_buffer_promoted_during_card,
        s_pace_pad_byte_processed_in_card_data,
        0,
    };
    std::memcpy(out->v, v, sizeof v);
}

void sio_get_card_arm_audit(SioCardArmAudit* out)
{
    const ArmAudit* recs[3] = {&s_card_arm_audit_card, &s_card_arm_audit_pad, &s_card_arm_audit_none};
    for (int i = 0; i < 3; ++i) {
        const ArmAudit* a = recs[i];
        // Seven numbers per device: the card at 0 to 6, the pad at 7 to 13 and no device at 14 to
        // 20. The countdown is not among them.
        uint32_t* o = &out->v[i * 7];
        o[0] = a->tx_total;
        o[1] = a->armed;
        o[2] = a->no_ack;
        o[3] = a->no_ackirqen;
        o[4] = a->ctrl_last;
        o[5] = a->stat_pre_last;
        o[6] = a->stat_post_last;
    }
}

// The countdown recorded with the latest audited card write, which sio_get_card_arm_audit leaves
// out.
uint32_t sio_get_card_arm_countdown_after(void) { return s_card_arm_audit_card.countdown; }
