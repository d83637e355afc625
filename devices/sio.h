/* SIO0/SIO1: pads and memory cards. */
#ifndef KESTROVAN_DEVICES_SIO_H
#define KESTROVAN_DEVICES_SIO_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

uint32_t sio_read(uint32_t address);
void sio_write(uint32_t address, uint32_t value);
void sio_tick(int32_t steps);
int32_t card_data_writes_check(uint32_t ram_offset, uint32_t value, uint8_t width);
int32_t sio_card_should_hold_imask_bit7(void);
void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask);
uint32_t sio_cycles_to_irq(uint32_t line_mask);
void sio_advance(uint32_t cycles);
uint32_t sio_get_seq(void);
int32_t sio_card_protocol_active(void);
int32_t sio_hold_present_for_card(void);
void sio_yub_card_unstick_pump(void);

PSX_EXTERN_C_END

#endif
