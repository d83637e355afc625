/* State shared by the SIO0 port, its two protocols and its snapshot
 * section. Only devices/sio*.cpp and their tests include this. */
#ifndef KESTROVAN_DEVICES_SIO_INTERNAL_H
#define KESTROVAN_DEVICES_SIO_INTERNAL_H

#include "devices/sio.h"

PSX_EXTERN_C_BEGIN

enum { SIO_DEV_NONE = 0, SIO_DEV_PAD = 1, SIO_DEV_CARD = 2 };
enum { SIO_OWNER_NONE = 0, SIO_OWNER_CARD = 1, SIO_OWNER_PAD = 2, SIO_OWNER_OTHER = 3 };

#define SIO_BYTE_CYCLES 1088
#define SIO_ACK_DELAY 170
#define SIO_ACK_RETRY 16
#define SIO_SYNC_ACK_CYCLES 1258
#define SIO_CT_DEFER_CYCLES 1128960u
#define SIO_HOLD_CYCLES 5644800u

/* Registers. */
extern uint8_t sio_tx_data;
extern uint8_t sio_rx_data;
extern uint16_t sio_stat;
extern uint16_t sio_mode;
extern uint16_t sio_ctrl;
extern uint16_t sio_baud;

/* Routing. */
extern uint32_t active_device;
extern uint32_t selected_slot;
extern uint32_t sio_trace_seq;

/* Transfer engine. */
extern int32_t sio_shift_active;
extern int32_t sio_shift_remaining;
extern uint8_t sio_shift_byte;
extern int32_t sio_shift_ack_irq_en;
extern int32_t sio_tx_buffered;
extern uint8_t sio_tx_buffer;
extern int32_t sio_tx_buffer_ack_irq_en;
extern int32_t sio_pending_ack;
extern int32_t sio_ack_remaining;
extern int32_t sio_pending_ack_irq_en;
extern int32_t sio_ack_visible_reads;
extern uint32_t sio_bus_owner;
extern uint32_t sio_bus_byte_index;
extern int32_t sio_irq_pending;
extern int32_t sio_irq_countdown;

/* Interrupt context of the last completed byte. */
extern uint8_t sio_irq_pending_source;
extern uint8_t sio_irq_pending_slot;
extern uint8_t sio_irq_pending_delay;
extern uint8_t sio_irq_pending_mc_state;
extern uint32_t sio_irq_pending_byte_seq;

/* Pad. */
extern int32_t pad_state;
extern int32_t pad_active_logical;
extern uint8_t pad_current_cmd;
extern uint8_t pad_response[34];
extern uint8_t pad_response_len;
extern uint8_t pad_response_idx;
extern uint8_t pad_connected;
extern uint16_t pad_buttons;
extern uint8_t pad_stick[4];
extern uint8_t pad_analog;
extern int8_t pad_type_req;
extern uint8_t pad_in_config;
extern uint8_t analog_mode_locked;
extern uint8_t pad_supports_config;
extern uint8_t pad_rumble_map[6];
extern uint8_t pad_rumble_small;
extern uint8_t pad_rumble_large;
extern int32_t sio_multitap_analog_hack;

/* Card state machine and the saved progress of each port. */
typedef struct McSlotProgress {
    int32_t state;
    uint8_t cmd;
    uint16_t sector;
    uint8_t sector_msb;
    uint8_t sector_lsb;
    uint8_t data[128];
    int32_t data_idx;
    uint8_t checksum;
    uint8_t flag;
} McSlotProgress;

extern int32_t mc_state;
extern uint32_t mc_slot;
extern uint8_t mc_cmd;
extern uint16_t mc_sector;
extern uint8_t mc_sector_msb;
extern uint8_t mc_sector_lsb;
extern uint8_t mc_data[128];
extern int32_t mc_data_idx;
extern uint8_t mc_checksum;
extern uint8_t mc_flag;
extern McSlotProgress mc_slots[2];

extern int32_t sio_txn_open;
extern uint32_t sio_mc_probe_count;
extern uint32_t sio_mc_abort_count;
extern int32_t sio_mc_abort_state;
extern uint16_t sio_mc_abort_ctrl;
extern uint32_t sio_mc_last_caller;

/* Pad side. */
void sio_pad_init(void);
void sio_pad_end_exchange(void);

/* Card side. */
void sio_card_init(void);
int32_t sio_card_txns_switch_on(void);
void mc_save_slot(uint32_t port);
void txn_begin(uint32_t port);
/* Update the open transaction after a card byte; closes it when the card
 * has just returned to idle from prev_state. */
void txn_after_card_byte(uint8_t tx, int32_t prev_state, uint32_t byte_seq);
int32_t sio_card_unstick_enabled(void);
void sio_card_unstick_pump_if_due(void);
void sio_card_clear_slot_progress(void);
void sio_card_handoff_arm(void);

/* Port side, used by the card code. */
void sio_defer_thread_switch_until(uint64_t cycle);

PSX_EXTERN_C_END

#endif
