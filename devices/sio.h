/* SIO0: the serial port that carries the controller and the memory cards,
 * the pad and card protocols behind it, its snapshot section and its
 * diagnostics. */
#ifndef KESTROVAN_DEVICES_SIO_H
#define KESTROVAN_DEVICES_SIO_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* ---- the port ---- */

/* 1 while a shift, a buffered byte or a pending acknowledge exists; the
 * clock skips the port while it is 0. */
extern int32_t g_sio_timing_active;

void sio_init(void);
/* The byte, interrupt and card-transaction rings record only once switched
 * on (by the debug server, their reader): until then they hold no memory
 * and read as empty, while the counts go on. Kept on for the process; 0
 * when a ring could not be had, which is said on standard error. */
int32_t sio_traces_switch_on(void);
uint32_t sio_read(uint32_t address);
void sio_write(uint32_t address, uint32_t value);
void sio_tick(int32_t steps);
void sio_tick_quantum(void);
uint32_t sio_cycles_to_irq(uint32_t line_mask);
void sio_advance(uint32_t cycles);
uint32_t sio_get_seq(void);
int32_t sio_card_protocol_active(void);
int32_t sio_hold_present_for_card(void);
int32_t sio_should_defer_thread_switch(void);

/* Byte handlers of the two devices behind the port. */
void pad_process_byte(uint8_t byte);
void mc_process_byte(uint8_t byte);
void mc_load_slot(uint32_t port);

/* ---- pad (port 1 only; port 2 and the multitap are never present) ---- */

extern int32_t g_pad_legacy_cfg;

void sio_set_pad_state(uint16_t buttons);
void sio_set_pad_state_slot(int32_t port, uint16_t buttons);
void sio_set_pad_analog(int32_t port, int32_t analog, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
void sio_set_pad_sticks(int32_t port, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
void sio_request_pad_type(int32_t port, int32_t analog);
void sio_set_pad_connected(int32_t port, int32_t connected);
void sio_connect_pad(int32_t port);
void sio_set_pad_config_capable(int32_t port, int32_t capable);
void sio_set_legacy_cfg(int32_t on);
int32_t sio_get_legacy_cfg(void);
uint16_t sio_get_pad_buttons(void);
uint16_t sio_get_pad_buttons_slot(int32_t port);
int32_t sio_get_pad_connected(int32_t port);
int32_t sio_get_pad_analog(int32_t port);
void sio_get_pad_sticks(int32_t port, uint8_t* out4);
void sio_get_pad_rumble(int32_t port, uint8_t* out_small, uint8_t* out_large);
void sio_netplay_canonicalize_session_pads(void);

void sio_set_multitap(int32_t on);
void sio_set_multitap_port(int32_t port, int32_t on);
int32_t sio_get_multitap(void);
int32_t sio_get_multitap_port(int32_t port);
int32_t sio_pad_on_multitap(int32_t port);
void sio_set_multitap_analog(int32_t on);
int32_t sio_get_multitap_analog(void);

/* ---- memory-card protocol ---- */

enum {
    SIO_TXN_OPEN = 0,
    SIO_TXN_SUCCESS = 1,
    SIO_TXN_ABORT_RESELECT = 2,
    SIO_TXN_ABORT_RESET = 3,
    SIO_TXN_ABORT_SLOT = 4,
    SIO_TXN_ABORT_BAD_CMD = 5,
    SIO_TXN_ABORT_OTHER = 6
};

#define SIO_TXN_RING_SIZE 65536u

typedef struct SioCardTxn {
    uint32_t txn_seq;
    uint32_t start_byte_seq;
    uint32_t end_byte_seq;
    uint32_t start_func;
    uint32_t end_func;
    uint8_t slot;
    uint8_t cmd;
    uint16_t sector;
    uint16_t acks;
    uint8_t terminal_state;
    uint8_t end_reason;
    uint16_t bytes;
    uint8_t tx[256];
    uint8_t rx[256];
} SioCardTxn;

enum {
    CARD_HANDOFF_PROBE_ABORT = 1,
    CARD_HANDOFF_B7_SET = 2,
    CARD_HANDOFF_B7_CLEAR = 3,
    CARD_HANDOFF_TX = 4,
    CARD_HANDOFF_CARD_ACK = 5,
    CARD_HANDOFF_UNSTICK = 6,
    CARD_HANDOFF_SELECT_FLUSH_ACK = 7,
    CARD_HANDOFF_ACK_DEFERRED_ISTAT7 = 8,
    CARD_HANDOFF_NEST_IRQ_PULSE = 9,
    CARD_HANDOFF_B7_HOLD = 10
};

#define SIO_CARD_HANDOFF_CAP 256u

typedef struct SioCardHandoff {
    uint8_t kind;
    uint8_t byte;
    uint16_t imask;
    uint32_t pc;
    uint32_t func;
    uint32_t a6c10;
    uint32_t b4e30;
    uint32_t b4e38;
    uint64_t cyc;
} SioCardHandoff;

/* Name the debug server prints for a transaction end reason / hand-off kind. */
const char* sio_txn_reason_name(uint32_t reason);
const char* sio_card_handoff_kind_name(uint32_t kind);

void txn_close(uint8_t reason, uint8_t terminal_state, uint32_t end_func);
int32_t sio_card_should_hold_imask_bit7(void);
void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask);
void sio_yub_card_unstick_pump(void);
void card_handoff_push(uint8_t kind, uint8_t byte);
/* *out_ring is null while the transaction ring is not switched on. */
uint32_t sio_get_card_txns(const SioCardTxn** out_ring, uint32_t* out_index, int32_t* out_open);
const SioCardTxn* sio_get_card_txn_live(void);
const SioCardHandoff* sio_get_card_handoff(uint32_t* out_index, uint64_t* out_count);
uint32_t sio_card_handoff_cap(void);
int32_t sio_card_handoff_armed(void);
uint32_t sio_get_mc_probe_count(void);
uint32_t sio_get_mc_ack_count(void);
uint32_t sio_get_mc_cmd_count(void);
uint32_t sio_get_mc_read_count(void);
uint32_t sio_get_mc_read_done(void);
uint32_t sio_get_mc_last_caller(void);
uint32_t sio_get_mc_abort_count(void);
int32_t sio_get_mc_abort_state(void);
uint16_t sio_get_mc_abort_ctrl(void);
int32_t sio_get_mc_max_state(void);

/* Guest memory write probe of the card data-write trace (devices/memcard). */
int32_t card_data_writes_check(uint32_t ram_offset, uint32_t value, uint8_t width);

/* ---- snapshot section 13 ---- */

#define SIO_SNAPSHOT_BYTES 545u
#define SIO_SNAPSHOT_BYTES_NO_RUMBLE 537u

/* The writer returns the bytes it wrote, 0 when it could not write them all. */
uint32_t sio_snapshot_bytes(void);
int32_t sio_snapshot_write(uint8_t* buffer);
int32_t sio_snapshot_read(const uint8_t* bytes, uint32_t size);
void sio_snapshot_section_ends(uint32_t out_ends[5]);

/* ---- diagnostics ---- */

#define SIO_TRACE_RING_SIZE 1048576u
#define SIO_IRQ_RING_SIZE 1048576u

typedef struct SioTraceEntry {
    uint32_t seq;
    uint8_t tx;
    uint8_t rx;
    uint8_t mc_pre;
    uint8_t mc_post;
    uint8_t dev_pre;
    uint8_t dev_post;
    uint16_t ctrl;
    uint32_t func;
    uint8_t abort;
    uint8_t irq_cd;
    uint8_t in_exc;
    uint8_t ctr;
    uint32_t sr;
    uint8_t slot0;
    uint8_t slot1;
} SioTraceEntry;

typedef struct SioIrqEntry {
    uint32_t seq;
    uint32_t byte_seq;
    uint32_t i_stat_before;
    uint32_t i_stat_after;
    uint32_t mc_state;
    uint32_t active_device;
    uint32_t ctrl;
    uint32_t func;
    uint32_t counter_7514;
    uint8_t src;
    uint8_t slot;
    uint8_t delay;
} SioIrqEntry;

typedef struct SioBurstStats {
    uint64_t v[10];
} SioBurstStats;

/* Order: model, quantum, shift active, shift remaining, tx buffered, ack
 * pending, ack remaining, bus owner, bus byte index, writes buffered,
 * writes dropped busy, writes dropped across devices, buffer promotions,
 * promotions during a card exchange, pad bytes in card data, pad
 * exchanges across devices. */
typedef struct SioPaceState {
    uint64_t v[16];
} SioPaceState;

/* For card, pad and none: tx_total, armed, no_ack, no_ackirqen, ctrl_last,
 * stat_pre_last, stat_post_last. */
typedef struct SioCardArmAudit {
    uint32_t v[21];
} SioCardArmAudit;

uint16_t sio_peek_stat(void);
uint16_t sio_peek_ctrl(void);
uint8_t sio_peek_rx_data(void);
/* *out_ring is null while the ring is not switched on. */
uint32_t sio_get_trace(const SioTraceEntry** out_ring, uint32_t* out_index);
uint32_t sio_get_irq_ring(const SioIrqEntry** out_ring, uint32_t* out_index);
void sio_get_freeze_diag(int32_t* out_irq_pending, int32_t* out_countdown, uint16_t* out_stat,
                         uint16_t* out_ctrl, int32_t* out_card_active);
void sio_get_burst_stats(SioBurstStats* out);
uint64_t sio_get_advance_called(void);
uint64_t sio_get_advance_with_work(void);
uint32_t sio_get_tx_writes(void);
uint32_t sio_get_tx_gated(void);
uint16_t sio_get_last_ctrl_on_tx(void);
void sio_get_pace_state(SioPaceState* out);
void sio_get_card_arm_audit(SioCardArmAudit* out);
uint32_t sio_get_card_arm_countdown_after(void);
void sio_card_arm_audit_record(uint32_t device, int32_t armed, uint16_t ctrl, uint16_t stat_pre,
                               uint16_t stat_post, int32_t countdown);

PSX_EXTERN_C_END

#endif
