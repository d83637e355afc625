/* Interrupt controller (I_STAT / I_MASK, the CAUSE IP2 mirror) and the
 * scheduled events that belong to no device register (vblank, SPU sample
 * boundaries). */
#ifndef KESTROVAN_MACHINE_INTERRUPTS_H
#define KESTROVAN_MACHINE_INTERRUPTS_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define PSX_IRQ_DELIVERY_MASK 0x7FFu
#define PSX_VBLANK_PERIOD_NTSC 564480u
#define PSX_VBLANK_PERIOD_PAL 677376u
#define PSX_SPU_SAMPLE_PERIOD 768u

/* Interrupt lines. */
enum {
    PSX_IRQ_VBLANK = 0,
    PSX_IRQ_GPU = 1,
    PSX_IRQ_CDROM = 2,
    PSX_IRQ_DMA = 3,
    PSX_IRQ_TIMER0 = 4,
    PSX_IRQ_TIMER1 = 5,
    PSX_IRQ_TIMER2 = 6,
    PSX_IRQ_SIO = 7,
    PSX_IRQ_SPU = 9
};

extern uint32_t i_stat;
extern uint32_t i_mask;
/* Check-point passes since the last vblank (reset by every vblank). */
extern int32_t dispatch_count;
extern uint64_t g_vblank_raise_count;

/* SPU sample-event diagnostics. */
extern uint64_t g_spu_sample_deadline_queries;
extern uint64_t g_spu_sample_mode_rejects;
extern uint64_t g_spu_sample_pump_null_rejects;
extern uint64_t g_spu_sample_ctrl_rejects;
extern uint64_t g_spu_sample_enabled_queries;
extern uint64_t g_spu_sample_service_checks;
extern uint64_t g_spu_sample_enabled_services;
extern uint64_t g_spu_sample_raw_boundaries;
extern uint64_t g_spu_sample_deferred_mismatches;
extern uint64_t g_spu_sample_service_pumps;
extern uint32_t g_spu_sample_last_query_phase;
extern uint32_t g_spu_sample_last_query_delta;
extern uint32_t g_spu_sample_last_service_phase;

void interrupts_init(void);
void interrupts_resync_after_restore(void);
void psx_irq_raise(uint32_t line, uint32_t tag);
void psx_irq_refresh_cause_ip2(void);
void psx_irq_set_cause_ptr(uint32_t* cause);
void psx_set_midframe_audio_pump(void (*pump)(void));

uint32_t interrupts_cycles_to_vblank(void);
/* Like interrupts_cycles_to_vblank, but a due vblank that is held counts
 * by the end of its hold: the cycles until a stalled memory-card exchange
 * gives it up, or 0xFFFFFFFF while the handler runs (its return is no
 * timed event). 0 only when a due vblank can be delivered. */
uint32_t interrupts_cycles_to_vblank_release(void);
/* 1 while a due vblank is held back (handler running, or a memory-card
 * exchange that is still progressing). */
int32_t interrupts_vblank_held(void);
uint32_t interrupts_get_cycles_since_vblank(void);
void interrupts_set_cycles_since_vblank(uint32_t cycles);
void interrupts_advance_cycles(uint32_t n);
void interrupts_service_scheduled_events(void);
/* Remember when the SIO last made progress (for the memory-card hold). */
void interrupts_note_sio_progress(void);
/* Deliver every vblank that is due and not held (nothing inside a
 * handler). */
void interrupts_deliver_due_vblanks(void);
uint32_t psx_spu_sample_event_cycles_to_next(void);
void psx_spu_sample_event_service(void);
uint32_t cycles_to_next_event(void);

uint64_t interrupts_cosim_hash(uint64_t seed);
void interrupts_cosim_dump(uint32_t* out_cycles_since_vblank, int32_t* out_in_exception);

PSX_EXTERN_C_END

#endif
