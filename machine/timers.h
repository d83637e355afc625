/* Root counters: the three 16-bit counters at 0x1F801100, 0x1F801110 and
 * 0x1F801120, counted lazily by device servicing. */
#ifndef KESTROVAN_MACHINE_TIMERS_H
#define KESTROVAN_MACHINE_TIMERS_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef struct RootCounter {
    uint16_t count;
    uint32_t mode;
    uint16_t target;
    uint32_t irq_toggle;
} RootCounter;

/* Interrupt events per counter (target or wrap events that asked for an
 * IRQ, whether or not toggle mode let them through). */
extern uint64_t g_timer_irq_fired[3];

void timers_init(void);
uint32_t timers_read(uint32_t address);
/* The register value a read would return, without clearing the mode's
 * status bits; narrow stores merge into this. */
uint32_t timers_peek(uint32_t address);
void timers_write(uint32_t address, uint32_t value);
uint32_t timers_cycles_to_irq(uint32_t irq_mask);
void timers_advance(uint32_t cycles);
void timers_tick(int32_t ticks);
void timers_get_snapshot(uint16_t counts[3], uint32_t modes[3], uint16_t targets[3], uint32_t toggles[3],
                         uint32_t fracs[3]);
void timers_set_snapshot(const uint16_t counts[3], const uint32_t modes[3], const uint16_t targets[3],
                         const uint32_t toggles[3], const uint32_t fracs[3]);
void timers_get_debug(uint32_t index, uint16_t* count, uint16_t* target, uint32_t* mode, uint64_t* irq_events);

PSX_EXTERN_C_END

#endif
