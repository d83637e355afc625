#include "machine/interrupts.h"

#include "diagnostics/traces.h"

uint32_t i_stat = 0;
uint32_t i_mask = 0;

static uint32_t* s_cause_ptr = nullptr;
static void (*s_midframe_audio_pump)(void) = nullptr;

void interrupts_init(void)
{
    i_stat = 0;
    i_mask = 0;
    psx_irq_refresh_cause_ip2();
}

void psx_irq_refresh_cause_ip2(void)
{
    if (!s_cause_ptr)
        return;
    if (i_stat & i_mask & PSX_IRQ_DELIVERY_MASK)
        *s_cause_ptr |= 0x400u;
    else
        *s_cause_ptr &= ~0x400u;
}

void psx_irq_raise(uint32_t line, uint32_t tag)
{
    i_stat |= 1u << (line & 31u);
    psx_irq_refresh_cause_ip2();
    device_trace_note(line, tag);
}

void psx_irq_set_cause_ptr(uint32_t* cause)
{
    s_cause_ptr = cause;
    psx_irq_refresh_cause_ip2();
}

void psx_set_midframe_audio_pump(void (*pump)(void))
{
    s_midframe_audio_pump = pump;
}

/* The vblank scheduler and the SPU sample events are not wired yet: they
 * report no event and advancing them does nothing. */
uint32_t interrupts_cycles_to_vblank(void) { return 0xFFFFFFFFu; }
void interrupts_advance_cycles(uint32_t) {}
void interrupts_service_scheduled_events(void) {}
uint32_t psx_spu_sample_event_cycles_to_next(void) { return 0xFFFFFFFFu; }
void psx_spu_sample_event_service(void) {}
