#include "devices/sio.h"

/* No pad or card is connected yet: the port reads zero, nothing is ever
 * in progress and no interrupt is scheduled. */
uint32_t sio_read(uint32_t) { return 0; }
void sio_write(uint32_t, uint32_t) {}
void sio_tick(int32_t) {}
int32_t card_data_writes_check(uint32_t, uint32_t, uint8_t) { return 0; }
int32_t sio_card_should_hold_imask_bit7(void) { return 0; }
void sio_card_handoff_on_imask(uint32_t, uint32_t) {}
uint32_t sio_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }
void sio_advance(uint32_t) {}
uint32_t sio_get_seq(void) { return 0; }
int32_t sio_card_protocol_active(void) { return 0; }
int32_t sio_hold_present_for_card(void) { return 0; }
void sio_yub_card_unstick_pump(void) {}
