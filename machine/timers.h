/* Root counters: register access and device-service hooks. */
#ifndef KESTROVAN_MACHINE_TIMERS_H
#define KESTROVAN_MACHINE_TIMERS_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

uint32_t timers_read(uint32_t address);
void timers_write(uint32_t address, uint32_t value);
uint32_t timers_cycles_to_irq(uint32_t irq_mask);
void timers_advance(uint32_t cycles);

PSX_EXTERN_C_END

#endif
