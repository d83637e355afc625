/* The interrupt controller and the machine's own timed events. The vblank
 * delivery runs inside the clock's device service and at check points, and
 * the host frame it calls may long-jump, so everything here is plain C. */
#include "machine/interrupts.h"

#include "devices/cdrom.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "diagnostics/traces.h"
#include "gpu/gpu.h"
#include "machine/dma.h"
#include "machine/event_ring.h"
#include "machine/exceptions.h"
#include "machine/psx_cycles.h"
#include "machine/timers.h"
#include "platform/env.h"

uint32_t i_stat = 0;
uint32_t i_mask = 0;
int32_t dispatch_count = 0;
uint64_t g_vblank_raise_count = 0;

uint64_t g_spu_sample_deadline_queries = 0;
uint64_t g_spu_sample_mode_rejects = 0;
uint64_t g_spu_sample_pump_null_rejects = 0;
uint64_t g_spu_sample_ctrl_rejects = 0;
uint64_t g_spu_sample_enabled_queries = 0;
uint64_t g_spu_sample_service_checks = 0;
uint64_t g_spu_sample_enabled_services = 0;
uint64_t g_spu_sample_raw_boundaries = 0;
uint64_t g_spu_sample_deferred_mismatches = 0;
uint64_t g_spu_sample_service_pumps = 0;
uint32_t g_spu_sample_last_query_phase = 0;
uint32_t g_spu_sample_last_query_delta = 0;
uint32_t g_spu_sample_last_service_phase = 0;

static uint32_t* s_cause_ptr = nullptr;
static void (*s_midframe_audio_pump)(void) = nullptr;
static int32_t s_spu_events_env = -1;
static uint32_t cycles_since_vblank = 0;
static uint32_t last_sio_seq_seen = 0;
static uint64_t last_sio_progress_cycle = 0;

#define SPU_CTRL_IRQ_ENABLE 0x40u
#define CARD_HOLD_PERIODS 10u
#define VBLANK_EVENT_DETAIL 16u

/* The period follows the GPU's video standard at every use, so a switch to
 * PAL takes effect at the next comparison without rescaling the phase. */
static uint32_t vblank_period(void)
{
    return gpu_video_standard_is_pal() ? PSX_VBLANK_PERIOD_PAL : PSX_VBLANK_PERIOD_NTSC;
}

static void note_sio_baseline(void)
{
    last_sio_seq_seen = sio_get_seq();
    last_sio_progress_cycle = psx_get_cycle_count();
}

void interrupts_init(void)
{
    i_stat = 0;
    i_mask = 0;
    cycles_since_vblank = 0;
    g_vblank_raise_count = 0;
    dispatch_count = 0;
    /* Power-on: no audio pump until the front end installs one, the sample
     * switch read again, the sample diagnostics from zero. */
    s_midframe_audio_pump = nullptr;
    s_spu_events_env = -1;
    g_spu_sample_deadline_queries = 0;
    g_spu_sample_mode_rejects = 0;
    g_spu_sample_pump_null_rejects = 0;
    g_spu_sample_ctrl_rejects = 0;
    g_spu_sample_enabled_queries = 0;
    g_spu_sample_service_checks = 0;
    g_spu_sample_enabled_services = 0;
    g_spu_sample_raw_boundaries = 0;
    g_spu_sample_deferred_mismatches = 0;
    g_spu_sample_service_pumps = 0;
    g_spu_sample_last_query_phase = 0;
    g_spu_sample_last_query_delta = 0;
    g_spu_sample_last_service_phase = 0;
    exceptions_reset_state(EXC_RESET_INIT);
    note_sio_baseline();
    psx_irq_refresh_cause_ip2();
}

void interrupts_resync_after_restore(void)
{
    dispatch_count = 0;
    exceptions_reset_state(EXC_RESET_RESTORE);
    note_sio_baseline();
    gpu_vblank_clear_deferred_present();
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

/* ---- vblank ---- */

uint32_t interrupts_cycles_to_vblank(void)
{
    uint32_t period = vblank_period();
    return cycles_since_vblank < period ? period - cycles_since_vblank : 0;
}

uint32_t interrupts_get_cycles_since_vblank(void)
{
    return cycles_since_vblank;
}

void interrupts_set_cycles_since_vblank(uint32_t cycles)
{
    cycles_since_vblank = cycles;
}

void interrupts_note_sio_progress(void)
{
    uint32_t seq = sio_get_seq();
    if (seq != last_sio_seq_seen) {
        last_sio_seq_seen = seq;
        last_sio_progress_cycle = psx_get_cycle_count();
    }
}

/* A memory-card exchange that keeps progressing holds the vblank; one that
 * has stalled for ten frame periods gets it. */
static int vblank_held_for_card(uint32_t period)
{
    if (!sio_card_protocol_active())
        return 0;
    uint64_t now = psx_get_cycle_count();
    if (now < last_sio_progress_cycle)
        return 1;
    return now - last_sio_progress_cycle < (uint64_t)CARD_HOLD_PERIODS * period;
}

int32_t interrupts_vblank_held(void)
{
    const uint32_t period = vblank_period();
    if (cycles_since_vblank < period)
        return 0;
    return in_exception || vblank_held_for_card(period);
}

uint32_t interrupts_cycles_to_vblank_release(void)
{
    const uint32_t period = vblank_period();
    if (cycles_since_vblank < period)
        return period - cycles_since_vblank;
    if (in_exception)
        return 0xFFFFFFFFu;
    if (!vblank_held_for_card(period))
        return 0;
    const uint64_t release = last_sio_progress_cycle + (uint64_t)CARD_HOLD_PERIODS * period;
    const uint64_t now = psx_get_cycle_count();
    const uint64_t d = release > now ? release - now : 1u;
    return d >= 0xFFFFFFFFu ? 0xFFFFFFFEu : (uint32_t)d;
}

void interrupts_deliver_due_vblanks(void)
{
    if (in_exception)
        return;
    for (;;) {
        uint32_t period = vblank_period();
        if (cycles_since_vblank < period)
            return;
        if (vblank_held_for_card(period))
            return;
        dispatch_count = 0;
        /* The overshoot carries into the next period so the cadence does
         * not drift. */
        cycles_since_vblank -= period;
        uint64_t now = psx_get_cycle_count();
        event_ring_record_aux(EVENT_RING_DEQ, VBLANK_EVENT_DETAIL, (uint32_t)now);
        event_ring_record_aux(EVENT_RING_ENQ, VBLANK_EVENT_DETAIL, (uint32_t)(now + period));
        i_stat |= 1u;
        psx_irq_refresh_cause_ip2();
        device_trace_note(PSX_IRQ_VBLANK, 0);
        g_vblank_raise_count++;
        event_ring_record(EVENT_RING_ISTAT_RAISE, 0);
        gpu_vblank_tick();
        if (s_midframe_audio_pump)
            s_midframe_audio_pump();
        if (in_exception)
            return;
    }
}

void interrupts_service_scheduled_events(void)
{
    interrupts_note_sio_progress();
    interrupts_deliver_due_vblanks();
}

void interrupts_advance_cycles(uint32_t n)
{
    cycles_since_vblank += n;
    interrupts_service_scheduled_events();
}

/* ---- SPU sample boundaries ---- */

/* Exactly "0" turns the events off; "00" or "0x" do not. */
static int32_t spu_events_rule(const char* name)
{
    const char* v = platform_env_get(name);
    return (v && v[0] == '0' && v[1] == '\0') ? 0 : 1;
}

static int spu_events_on(void)
{
    return platform_env_cached(&s_spu_events_env, "PSX_SPU_SAMPLE_EVENTS", spu_events_rule);
}

static int spu_irq_enabled(void)
{
    SpuGlobalState st;
    spu_get_global_state(&st);
    return (st.ctrl & SPU_CTRL_IRQ_ENABLE) != 0;
}

uint32_t psx_spu_sample_event_cycles_to_next(void)
{
    g_spu_sample_deadline_queries++;
    if (!spu_events_on()) {
        g_spu_sample_mode_rejects++;
        return 0xFFFFFFFFu;
    }
    if (!s_midframe_audio_pump) {
        g_spu_sample_pump_null_rejects++;
        return 0xFFFFFFFFu;
    }
    if (!spu_irq_enabled()) {
        g_spu_sample_ctrl_rejects++;
        return 0xFFFFFFFFu;
    }
    g_spu_sample_enabled_queries++;
    uint32_t phase = (uint32_t)(psx_get_cycle_count() % PSX_SPU_SAMPLE_PERIOD);
    g_spu_sample_last_query_phase = phase;
    uint32_t delta = phase == 0 ? PSX_SPU_SAMPLE_PERIOD : PSX_SPU_SAMPLE_PERIOD - phase;
    g_spu_sample_last_query_delta = delta;
    return delta;
}

void psx_spu_sample_event_service(void)
{
    g_spu_sample_service_checks++;
    if (!spu_events_on() || !s_midframe_audio_pump)
        return;
    int enabled = spu_irq_enabled();
    uint32_t raw_phase = (uint32_t)(psx_cycle_count % PSX_SPU_SAMPLE_PERIOD);
    if (enabled) {
        g_spu_sample_enabled_services++;
        g_spu_sample_last_service_phase = raw_phase;
    }
    uint64_t now = psx_get_cycle_count();
    if (raw_phase == 0) {
        g_spu_sample_raw_boundaries++;
        if (now % PSX_SPU_SAMPLE_PERIOD != 0)
            g_spu_sample_deferred_mismatches++;
    }
    if (!enabled)
        return;
    if (now % PSX_SPU_SAMPLE_PERIOD == 0) {
        g_spu_sample_service_pumps++;
        s_midframe_audio_pump();
    }
}

/* ---- queries ---- */

static inline uint32_t min_u32(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

uint32_t cycles_to_next_event(void)
{
    uint32_t mask = i_mask;
    uint32_t next = (mask & 1u) ? interrupts_cycles_to_vblank() : 0xFFFFFFFFu;
    next = min_u32(next, timers_cycles_to_irq(mask));
    next = min_u32(next, cdrom_cycles_to_irq(mask));
    next = min_u32(next, dma_cycles_to_irq(mask));
    return min_u32(next, sio_cycles_to_irq(mask));
}

uint64_t interrupts_cosim_hash(uint64_t seed)
{
    uint64_t h = seed;
    uint8_t bytes[13];
    for (int i = 0; i < 4; ++i)
        bytes[i] = (uint8_t)(cycles_since_vblank >> (8 * i));
    for (int i = 0; i < 8; ++i)
        bytes[4 + i] = (uint8_t)(last_sio_progress_cycle >> (8 * i));
    bytes[12] = (uint8_t)in_exception;
    for (int i = 0; i < 13; ++i) {
        h ^= bytes[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

void interrupts_cosim_dump(uint32_t* out_cycles_since_vblank, int32_t* out_in_exception)
{
    if (out_cycles_since_vblank)
        *out_cycles_since_vblank = cycles_since_vblank;
    if (out_in_exception)
        *out_in_exception = in_exception;
}
