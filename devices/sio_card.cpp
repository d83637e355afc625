// The memory cards as the game sees them through SIO0: the byte-level
// command state machine, per-port saved progress, the transaction log, and
// the card-unstick workaround with its hand-off trace.
#include "devices/memcard.h"
#include "devices/sio_internal.h"
#include "machine/cpu_state.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "platform/env.h"
#include "platform/memory.h"

#include <cstring>

// Plays the card's side of each exchanged byte: mc_process_byte answers from the current state and
// picks the next one, with the live mc_ variables as working registers that mc_load_slot and
// mc_save_slot swap with per-port copies. The log wraps around that: txn_begin opens a record,
// txn_after_card_byte must run after the byte is processed because it reads the new state and
// answer, and txn_close files the record. Closing also arms the workaround, which raises interrupt
// 7 again while the game's own words say it still waits. sio_card_init resets all of it.
int32_t mc_state = 0;
// Taken from selected_slot on a byte that arrives in MC_IDLE. It is not part of McSlotProgress, so
// loading or saving a port leaves it alone.
uint32_t mc_slot = 0;
uint8_t mc_cmd = 0;
uint16_t mc_sector = 0;
uint8_t mc_sector_msb = 0;
uint8_t mc_sector_lsb = 0;
uint8_t mc_data[128];
int32_t mc_data_idx = 0;
// During a read this is the checksum to send. During a write it holds the final result byte
// instead: 0x47 written, 0x4E checksum mismatch, 0xFF sector out of range.
uint8_t mc_checksum = 0;
// Sent as the answer to an accepted command byte. It starts at 0x08 and drops to 0 once a write
// reaches its end byte.
uint8_t mc_flag = 0x08;
McSlotProgress mc_slots[2];

/* ---- counters ---- */

uint32_t sio_mc_probe_count = 0;
// Counts idle bytes that a present card answered, not every acknowledged byte.
static uint32_t sio_mc_ack_count = 0;
static uint32_t sio_mc_cmd_count = 0;
// Counts accepted read commands, while sio_mc_read_done counts those that reached the end byte;
// the gap between them is reads cut short or still running.
static uint32_t sio_mc_read_count = 0;
static uint32_t sio_mc_read_done = 0;
uint32_t sio_mc_last_caller = 0;
uint32_t sio_mc_abort_count = 0;
int32_t sio_mc_abort_state = 0;
uint16_t sio_mc_abort_ctrl = 0;
static int32_t sio_mc_max_state = 0;

/* ---- transaction log ---- */

int32_t sio_txn_open = 0;
// Filled in place while sio_txn_open is 1 and copied to the ring only on close.
static SioCardTxn sio_txn_cur;
/* Null until switched on, then kept for the process. */
static SioCardTxn* sio_txn_buf = nullptr;
static uint32_t sio_txn_idx = 0;
static uint32_t sio_txn_seq = 0;

/* ---- workaround ---- */

#define GUEST_A6C10 0x800A6C10u
#define GUEST_B4E30 0x800B4E30u
#define GUEST_B4E38 0x800B4E38u
// Least distance between two pulses from yub_card_unstick_maybe: one at cycle 100000 blocks the
// next until cycle 117640.
#define UNSTICK_COOL_CYCLES 17640u
#define UNSTICK_MAX_PULSES 128
#define IMASK_HOLD_CALLS 32

static int32_t s_yub_unstick_env = -1;
static int32_t s_yub_unstick_pending = 0;
static int32_t s_yub_torn_pulses = 0;
static uint64_t s_yub_unstick_cool_cyc = 0;
// Calls left in the current hold. -1 means no hold has begun, 0 means it is used up.
static int32_t s_hold_left = -1;

// Once set, by sio_card_handoff_arm or a torn read, it stays set until sio_card_init.
static int32_t s_card_handoff_armed = 0;
static SioCardHandoff s_card_handoff[SIO_CARD_HANDOFF_CAP];
static uint32_t s_card_handoff_idx = 0;
static uint64_t s_card_handoff_count = 0;

// The order matters, not just the names: the transaction log compares states with >= and >, and
// the numbers are kept in the saved port progress.
enum {
    MC_IDLE = 0,
    MC_COMMAND = 1,
    MC_ID1 = 2,
    MC_ID2 = 3,
    MC_ADDR_MSB = 4,
    MC_ADDR_LSB = 5,
    MC_R_ACK1 = 6,
    MC_R_ACK2 = 7,
    MC_R_MSB = 8,
    MC_R_LSB = 9,
    MC_R_DATA = 10,
    MC_R_CHECKSUM = 11,
    MC_R_END = 12,
    MC_W_DATA0 = 13,
    MC_W_DATA = 14,
    MC_W_CHECKSUM = 15,
    MC_W_ACK1 = 16,
    MC_W_ACK2 = 17,
    MC_W_END = 18,
    MC_S_1 = 19,
    MC_S_2 = 20,
    MC_S_3 = 21,
    MC_S_4 = 22
};

// 1024 sectors of 128 bytes make a 128 KB card, so valid sector numbers are 0 to 1023.
#define MC_SECTORS 1024u

// The setting is cached after the first call, so a changed environment variable takes effect only
// after sio_card_init.
int32_t sio_card_unstick_enabled(void)
{
    return platform_env_cached(&s_yub_unstick_env, "PSX_YUB_CARD_UNSTICK", platform_env_default_on);
}

void sio_card_init(void)
{
    mc_state = MC_IDLE;
    mc_slot = 0;
    mc_cmd = 0;
    mc_sector = 0;
    mc_sector_msb = 0;
    mc_sector_lsb = 0;
    std::memset(mc_data, 0, sizeof mc_data);
    mc_data_idx = 0;
    mc_checksum = 0;
    mc_flag = 0x08;
    std::memset(mc_slots, 0, sizeof mc_slots);
    mc_slots[0].flag = 0x08;
    mc_slots[1].flag = 0x08;

    sio_mc_probe_count = 0;
    sio_mc_ack_count = 0;
    sio_mc_cmd_count = 0;
    sio_mc_read_count = 0;
    sio_mc_read_done = 0;
    sio_mc_last_caller = 0;
    sio_mc_abort_count = 0;
    sio_mc_abort_state = 0;
    sio_mc_abort_ctrl = 0;
    sio_mc_max_state = 0;

    sio_txn_open = 0;
    std::memset(&sio_txn_cur, 0, sizeof sio_txn_cur);
    platform_ring_zero(sio_txn_buf, (uint64_t)SIO_TXN_RING_SIZE * sizeof(SioCardTxn));
    sio_txn_idx = 0;
    sio_txn_seq = 0;

    s_yub_unstick_env = -1; /* read again on first use */
    s_yub_unstick_pending = 0;
    s_yub_torn_pulses = 0;
    s_yub_unstick_cool_cyc = 0;
    s_hold_left = -1;
    s_card_handoff_armed = 0;
    std::memset(s_card_handoff, 0, sizeof s_card_handoff);
    s_card_handoff_idx = 0;
    s_card_handoff_count = 0;
}

void mc_load_slot(uint32_t port)
{
    if (port >= 2)
        return;
    const McSlotProgress* s = &mc_slots[port];
    mc_state = s->state;
    mc_cmd = s->cmd;
    mc_sector = s->sector;
    mc_sector_msb = s->sector_msb;
    mc_sector_lsb = s->sector_lsb;
    std::memcpy(mc_data, s->data, sizeof mc_data);
    mc_data_idx = s->data_idx;
    mc_checksum = s->checksum;
    mc_flag = s->flag;
}

// Counterpart of mc_load_slot and must copy the same fields; one missed here would come back stale
// when the port is resumed. A port of 2 or more is ignored.
void mc_save_slot(uint32_t port)
{
    if (port >= 2)
        return;
    McSlotProgress* s = &mc_slots[port];
    s->state = mc_state;
    s->cmd = mc_cmd;
    s->sector = mc_sector;
    s->sector_msb = mc_sector_msb;
    s->sector_lsb = mc_sector_lsb;
    std::memcpy(s->data, mc_data, sizeof mc_data);
    s->data_idx = mc_data_idx;
    s->checksum = mc_checksum;
    s->flag = mc_flag;
}

// Drops any half-done command on both ports but keeps each port's flag byte, so a card already
// written to does not answer 0x08 again. The data buffers stay too, as a new transfer refills
// them. The live mc_ variables are not touched.
void sio_card_clear_slot_progress(void)
{
    for (int i = 0; i < 2; ++i) {
        McSlotProgress* s = &mc_slots[i];
        s->state = 0;
        s->cmd = 0;
        s->sector = 0;
        s->sector_msb = 0;
        s->sector_lsb = 0;
        s->data_idx = 0;
        s->checksum = 0;
    }
}

// Covers the address as well as the data, so data paired with the wrong sector number normally
// fails too. Sector bytes 0x01 and 0x02 with 128 zero bytes give 0x03.
static uint8_t sector_xor(void)
{
    uint8_t x = (uint8_t)(mc_sector_msb ^ mc_sector_lsb);
    for (int i = 0; i < 128; ++i)
        x ^= mc_data[i];
    return x;
}

static void mc_read_sector_now(void)
{
    // An out-of-range sector or failed read yields 0xFF bytes. 128 of them cancel out in the XOR,
    // so sector 0x0402 gets checksum 0x04 ^ 0x02 = 0x06.
    if (mc_sector >= MC_SECTORS || memcard_read_sector(mc_slot, mc_sector, mc_data) != 0)
        std::memset(mc_data, 0xFF, sizeof mc_data);
    mc_checksum = sector_xor();
}

/* The index can come from a snapshot or a resumed transfer; it must never
 * address past the sector buffer. */
static int data_index_valid(void) { return mc_data_idx >= 0 && mc_data_idx < 128; }

// Each case gives the answer exchanged for this same byte, so a reply can depend only on earlier
// bytes, apart from the command check. By default the answer is 0xFF and acknowledged. A full read
// takes 140 bytes, a full write 138.
void mc_process_byte(uint8_t b)
{
    if (mc_state > sio_mc_max_state)
        sio_mc_max_state = mc_state;
    uint8_t answer = 0xFF;
    int ack = 1;
    int32_t next = mc_state;
    switch (mc_state) {
    case MC_IDLE:
        mc_slot = selected_slot;
        // Without a card there is no acknowledge and the state stays idle, so the next byte tries
        // again.
        ack = 0;
        if (memcard_is_present(mc_slot)) {
            sio_mc_ack_count++;
            ack = 1;
            next = MC_COMMAND;
        }
        break;
    case MC_COMMAND:
        sio_mc_cmd_count++;
        if (b == 'R' || b == 'W' || b == 'S') {
            if (b == 'R')
                sio_mc_read_count++;
            mc_cmd = b;
            answer = mc_flag;
            next = MC_ID1;
        } else {
            // An unknown command gets 0xFF without an acknowledge, and mc_cmd keeps its previous
            // value.
            ack = 0;
            next = MC_IDLE;
        }
        break;
    case MC_ID1:
        answer = 0x5A;
        next = MC_ID2;
        break;
    case MC_ID2:
        answer = 0x5D;
        next = mc_cmd == 'S' ? MC_S_1 : MC_ADDR_MSB;
        break;
    case MC_ADDR_MSB:
        answer = 0x00;
        mc_sector_msb = b;
        next = MC_ADDR_LSB;
        break;
    case MC_ADDR_LSB:
        // A write echoes the byte before: for sector 0x0102 the card answers 0x01 here, then 0x02
        // while the first data byte arrives.
        answer = mc_cmd == 'W' ? mc_sector_msb : 0x00;
        mc_sector_lsb = b;
        // High byte first: 0x01 then 0x02 gives 1 * 256 + 2 = 258.
        mc_sector = (uint16_t)(mc_sector_msb * 256u + mc_sector_lsb);
        mc_data_idx = 0;
        if (mc_cmd == 'W') {
            next = MC_W_DATA0;
        } else {
            // The whole sector is fetched and summed before any of it is sent, so the data and
            // checksum of one transfer agree.
            mc_read_sector_now();
            next = MC_R_ACK1;
        }
        break;
    case MC_R_ACK1:
        answer = 0x5C;
        next = MC_R_ACK2;
        break;
    case MC_R_ACK2:
        answer = 0x5D;
        next = MC_R_MSB;
        break;
    case MC_R_MSB:
        answer = mc_sector_msb;
        next = MC_R_LSB;
        break;
    case MC_R_LSB:
        answer = mc_sector_lsb;
        mc_data_idx = 0;
        next = MC_R_DATA;
        break;
    case MC_R_DATA:
        // Tested before and after the step: sending byte 127 moves the index to 128 and selects
        // the checksum in the same call. An index already out of range sends 0xFF and moves on.
        if (data_index_valid())
            answer = mc_data[mc_data_idx++];
        if (!data_index_valid())
            next = MC_R_CHECKSUM;
        break;
    case MC_R_CHECKSUM:
        answer = mc_checksum;
        next = MC_R_END;
        break;
    case MC_R_END:
        answer = mc_sector < MC_SECTORS ? 0x47 : 0xFF;
        // The last byte of a command is not acknowledged, since the card expects nothing more.
        ack = 0;
        sio_mc_read_done++;
        card_read_summary_record((uint8_t)mc_slot, mc_cmd, mc_sector, mc_checksum, (uint8_t)mc_data_idx,
                                 mc_data);
        next = MC_IDLE;
        break;
    case MC_W_DATA0:
        answer = mc_sector_lsb;
        mc_data[0] = b;
        mc_data_idx = 1;
        next = MC_W_DATA;
        break;
    case MC_W_DATA:
        answer = 0x00;
        if (data_index_valid())
            mc_data[mc_data_idx++] = b;
        if (!data_index_valid())
            next = MC_W_CHECKSUM;
        break;
    case MC_W_CHECKSUM:
        answer = 0x00;
        if (mc_sector >= MC_SECTORS) {
            mc_checksum = 0xFF;
        } else if (b == sector_xor()) {
            memcard_write_sector(mc_slot, mc_sector, mc_data);
            memcard_flush(mc_slot);
            mc_checksum = 0x47;
        } else {
            mc_checksum = 0x4E;
        }
        next = MC_W_ACK1;
        break;
    case MC_W_ACK1:
        answer = 0x5C;
        next = MC_W_ACK2;
        break;
    case MC_W_ACK2:
        answer = 0x5D;
        next = MC_W_END;
        break;
    case MC_W_END:
        answer = mc_checksum;
        ack = 0;
        mc_flag = 0;
        next = MC_IDLE;
        break;
    case MC_S_1:
        answer = 0x04;
        next = MC_S_2;
        break;
    case MC_S_2:
        answer = 0x00;
        next = MC_S_3;
        break;
    case MC_S_3:
        answer = 0x00;
        next = MC_S_4;
        break;
    case MC_S_4:
        answer = 0x80;
        ack = 0;
        next = MC_IDLE;
        break;
    default:
        ack = 0;
        next = MC_IDLE;
        break;
    }
    mc_state = next;
    sio_rx_data = answer;
    // Bits 0 to 2 report the transmitter ready and a received byte waiting; bit 7 is the
    // acknowledge line, set only when the card wants another byte.
    sio_stat |= 7u;
    if (ack)
        sio_stat |= 0x0080u;
}

/* ---- hand-off trace ---- */

void sio_card_handoff_arm(void) { s_card_handoff_armed = 1; }

// Does not test the armed flag; callers do. The index is the next slot to fill: after 300 pushes
// it is 44, which is also the oldest entry, while the count reads 300.
void card_handoff_push(uint8_t kind, uint8_t byte)
{
    SioCardHandoff* h = &s_card_handoff[s_card_handoff_idx];
    h->kind = kind;
    h->byte = byte;
    h->imask = (uint16_t)(i_mask & 0x7FFu);
    h->pc = g_debug_last_store_pc;
    h->func = g_debug_current_func_addr;
    h->a6c10 = psx_read_word(GUEST_A6C10);
    h->b4e30 = psx_read_word(GUEST_B4E30);
    h->b4e38 = psx_read_word(GUEST_B4E38);
    h->cyc = psx_get_cycle_count();
    s_card_handoff_idx = (s_card_handoff_idx + 1u) % SIO_CARD_HANDOFF_CAP;
    s_card_handoff_count++;
}

/* ---- the card-unstick workaround ---- */

/* The game's card driver waits on its own words: a6c10 >= 0 and b4e38 == 0
 * mean a card operation is still outstanding from its point of view. */
static int guest_waits_on_card(int32_t* a6c10_out)
{
    // The sign carries the meaning, hence the cast: 0xFFFFFFFF becomes -1 and counts as not
    // waiting.
    int32_t a6c10 = (int32_t)psx_read_word(GUEST_A6C10);
    if (a6c10_out)
        *a6c10_out = a6c10;
    return a6c10 >= 0 && psx_read_word(GUEST_B4E38) == 0;
}

static void pulse_irq7(void)
{
    // A masked interrupt would not reach the CPU, so the mask bit is forced on. The status bit is
    // then cleared so that the raise starts from a clear latch.
    if (!(i_mask & 0x80u))
        i_mask |= 0x80u;
    i_stat &= ~0x80u;
    psx_irq_raise(7, 0);
}

static void yub_card_unstick_maybe(void)
{
    uint64_t now = psx_get_cycle_count();
    // Too early is not a refusal: the pending flag stays set and a later pump tries again.
    if (now < s_yub_unstick_cool_cyc)
        return;
    int32_t a6c10 = 0;
    if (!guest_waits_on_card(&a6c10)) {
        s_yub_unstick_pending = 0;
        s_yub_torn_pulses = 0;
        return;
    }
    // Ends this attempt but keeps the pulse count, unlike the case above where the game has
    // stopped waiting.
    if (psx_read_word(GUEST_B4E30) == 0) {
        s_yub_unstick_pending = 0;
        return;
    }
    pulse_irq7();
    s_yub_unstick_cool_cyc = now + UNSTICK_COOL_CYCLES;
    if (s_card_handoff_armed)
        card_handoff_push(CARD_HANDOFF_UNSTICK, (uint8_t)a6c10);
    s_yub_torn_pulses++;
    // The 128th pulse clears the pending flag, which stops the pump until another transaction
    // closes.
    if (s_yub_torn_pulses >= UNSTICK_MAX_PULSES)
        s_yub_unstick_pending = 0;
}

void sio_card_unstick_pump_if_due(void)
{
    // An open transaction holds the pulse back, so it cannot land in the middle of an exchange.
    if (s_yub_unstick_pending && !sio_txn_open && sio_card_unstick_enabled())
        yub_card_unstick_maybe();
}

void sio_yub_card_unstick_pump(void) { sio_card_unstick_pump_if_due(); }

int32_t sio_card_should_hold_imask_bit7(void)
{
    int32_t a6c10 = 0;
    if (!sio_card_unstick_enabled() || (!s_card_handoff_armed && !s_yub_unstick_pending) ||
        !guest_waits_on_card(&a6c10)) {
        s_hold_left = -1;
        return 0;
    }
    // The first call returns 1 and leaves 31, the next 31 calls count down to 0, and the 33rd
    // returns 0. That makes 32 holds; a new run needs the wait or its trigger to lapse first,
    // which resets the counter to -1.
    if (s_hold_left < 0)
        s_hold_left = IMASK_HOLD_CALLS - 1;
    else if (s_hold_left == 0)
        return 0;
    else
        s_hold_left--;
    if (s_card_handoff_armed)
        card_handoff_push(CARD_HANDOFF_B7_HOLD, (uint8_t)a6c10);
    return 1;
}

void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask)
{
    if (!s_card_handoff_armed)
        return;
    int was = (old_mask & 0x80u) != 0;
    int is = (new_mask & 0x80u) != 0;
    if (!was && is) {
        card_handoff_push(CARD_HANDOFF_B7_SET, 0);
    } else if (was && !is) {
        card_handoff_push(CARD_HANDOFF_B7_CLEAR, 0);
        // The game has just masked the interrupt it may still need, so a due pulse goes out now
        // and can switch the bit back on.
        sio_card_unstick_pump_if_due();
    }
}

/* ---- transaction log ---- */

void txn_begin(uint32_t port)
{
    // Wipes the current record, so an open transaction must be closed first or it never reaches
    // the ring.
    std::memset(&sio_txn_cur, 0, sizeof sio_txn_cur);
    sio_txn_cur.slot = (uint8_t)port;
    sio_txn_cur.start_func = g_debug_current_func_addr;
    sio_txn_cur.txn_seq = sio_txn_seq;
    sio_txn_cur.start_byte_seq = sio_trace_seq;
    // Marks that no sector has been addressed yet; it lies outside the valid range.
    sio_txn_cur.sector = 0xFFFF;
    sio_txn_open = 1;
}

/* A read cut off right after its command byte leaves the game's driver
 * waiting for an interrupt that will never come. */
static void torn_read_check(void)
{
    const SioCardTxn* t = &sio_txn_cur;
    // Matches exactly three logged bytes beginning 0x81, 0x52 (select, then 'R') in a transaction
    // ended for no more specific reason.
    if (t->end_reason != SIO_TXN_ABORT_OTHER || t->bytes != 3 || t->tx[0] != 0x81 || t->tx[1] != 0x52)
        return;
    s_card_handoff_armed = 1;
    s_yub_torn_pulses = 0;
    card_handoff_push(CARD_HANDOFF_PROBE_ABORT, 0x52);
    sio_defer_thread_switch_until(psx_get_cycle_count() + SIO_CT_DEFER_CYCLES);
    int32_t a6c10 = 0;
    if (sio_card_unstick_enabled() && guest_waits_on_card(&a6c10)) {
        pulse_irq7();
        card_handoff_push(CARD_HANDOFF_NEST_IRQ_PULSE, (uint8_t)a6c10);
    }
}

void txn_close(uint8_t reason, uint8_t terminal_state, uint32_t end_func)
{
    if (!sio_txn_open)
        return;
    sio_txn_cur.end_func = end_func;
    sio_txn_cur.terminal_state = terminal_state;
    sio_txn_cur.end_reason = reason;
    torn_read_check();
    // Index and sequence advance even without a ring, so the numbering stays continuous when
    // recording starts later.
    if (sio_txn_buf)
        sio_txn_buf[sio_txn_idx] = sio_txn_cur;
    sio_txn_seq++;
    sio_txn_open = 0;
    sio_txn_idx = (sio_txn_idx + 1u) % SIO_TXN_RING_SIZE;
    // The transaction is already marked closed here, and pending is set first so that the attempt
    // below can clear it if the game is not waiting.
    if (sio_card_unstick_enabled()) {
        s_yub_unstick_pending = 1;
        yub_card_unstick_maybe();
    }
}

void txn_after_card_byte(uint8_t tx, int32_t prev_state, uint32_t byte_seq)
{
    if (!sio_txn_open)
        return;
    SioCardTxn* t = &sio_txn_cur;
    // Only the first 256 bytes are kept; the count goes on and stops at 65535 instead of wrapping
    // to 0.
    if (t->bytes < 256) {
        t->tx[t->bytes] = tx;
        t->rx[t->bytes] = sio_rx_data;
    }
    if (t->bytes < 0xFFFF)
        t->bytes++;
    t->end_byte_seq = byte_seq;
    // mc_cmd still holds the previous command during the select byte and after a rejected one, so
    // both cases are excluded.
    if (t->cmd == 0 && prev_state >= MC_COMMAND && mc_cmd != 0 && mc_state != MC_IDLE)
        t->cmd = mc_cmd;
    if (mc_state > MC_ADDR_LSB)
        t->sector = mc_sector;
    if (prev_state == MC_IDLE && tx == 0x81 && mc_state == MC_COMMAND)
        t->acks++;
    if (prev_state != MC_IDLE && mc_state == MC_IDLE) {
        uint8_t reason = SIO_TXN_ABORT_OTHER;
        if (prev_state == MC_COMMAND)
            reason = SIO_TXN_ABORT_BAD_CMD;
        else if (prev_state == MC_R_END || prev_state == MC_W_END || prev_state == MC_S_4)
            reason = SIO_TXN_SUCCESS;
        txn_close(reason, (uint8_t)mc_state, g_debug_current_func_addr);
    }
}

/* ---- getters ---- */

const char* sio_txn_reason_name(uint32_t reason)
{
    // Indexed by the SIO_TXN_ values, so the order must follow that enum.
    static const char* const names[] = {"open",        "success",    "abort_reselect", "abort_reset",
                                        "abort_slot",  "abort_bad_cmd", "abort_other"};
    return reason < sizeof names / sizeof names[0] ? names[reason] : "unknown";
}

const char* sio_card_handoff_kind_name(uint32_t kind)
{
    static const char* const names[] = {"?",       "probe_abort",      "b7_set",
                                        "b7_clear", "tx",               "card_ack",
                                        "unstick", "select_flush_ack", "ack_deferred_istat7",
                                        "nest_irq_pulse", "b7_hold"};
    return kind >= 1 && kind < sizeof names / sizeof names[0] ? names[kind] : "?";
}

// Can be called again without mapping a second ring. Recording begins at the current index: after
// ten closed transactions the first record lands in slot 10.
int32_t sio_card_txns_switch_on(void)
{
    if (!sio_txn_buf)
        sio_txn_buf = static_cast<SioCardTxn*>(
            platform_ring_map("the memory-card transaction trace", (uint64_t)SIO_TXN_RING_SIZE * sizeof(SioCardTxn)));
    return sio_txn_buf != nullptr;
}

uint32_t sio_get_card_txns(const SioCardTxn** out_ring, uint32_t* out_index, int32_t* out_open)
{
    if (out_ring)
        *out_ring = sio_txn_buf;
    if (out_index)
        *out_index = sio_txn_idx;
    if (out_open)
        *out_open = sio_txn_open;
    return sio_txn_seq;
}

// The pointer is to the record still being filled, so its contents change with later card bytes.
const SioCardTxn* sio_get_card_txn_live(void) { return sio_txn_open ? &sio_txn_cur : nullptr; }

const SioCardHandoff* sio_get_card_handoff(uint32_t* out_index, uint64_t* out_count)
{
    if (out_index)
        *out_index = s_card_handoff_idx;
    if (out_count)
        *out_count = s_card_handoff_count;
    return s_card_handoff;
}

uint32_t sio_card_handoff_cap(void) { return SIO_CARD_HANDOFF_CAP; }
int32_t sio_card_handoff_armed(void) { return s_card_handoff_armed; }
uint32_t sio_get_mc_probe_count(void) { return sio_mc_probe_count; }
uint32_t sio_get_mc_ack_count(void) { return sio_mc_ack_count; }
uint32_t sio_get_mc_cmd_count(void) { return sio_mc_cmd_count; }
uint32_t sio_get_mc_read_count(void) { return sio_mc_read_count; }
uint32_t sio_get_mc_read_done(void) { return sio_mc_read_done; }
uint32_t sio_get_mc_last_caller(void) { return sio_mc_last_caller; }
uint32_t sio_get_mc_abort_count(void) { return sio_mc_abort_count; }
int32_t sio_get_mc_abort_state(void) { return sio_mc_abort_state; }
uint16_t sio_get_mc_abort_ctrl(void) { return sio_mc_abort_ctrl; }
int32_t sio_get_mc_max_state(void) { return sio_mc_max_state; }
