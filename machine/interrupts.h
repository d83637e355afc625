/* Interrupt controller (I_STAT / I_MASK, the CAUSE IP2 mirror) and the
 * scheduled events that belong to no device register (vblank, SPU sample
 * boundaries). */
#ifndef KESTROVAN_MACHINE_INTERRUPTS_H
#define KESTROVAN_MACHINE_INTERRUPTS_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define PSX_IRQ_DELIVERY_MASK 0x7FFu

extern uint32_t i_stat;
extern uint32_t i_mask;

void interrupts_init(void);
void psx_irq_raise(uint32_t line, uint32_t tag);
void psx_irq_refresh_cause_ip2(void);
void psx_irq_set_cause_ptr(uint32_t* cause);
void psx_set_midframe_audio_pump(void (*pump)(void));

uint32_t interrupts_cycles_to_vblank(void);
void interrupts_advance_cycles(uint32_t n);
void interrupts_service_scheduled_events(void);
uint32_t psx_spu_sample_event_cycles_to_next(void);
void psx_spu_sample_event_service(void);

PSX_EXTERN_C_END

#endif
