/* The guest cycle clock: the out-of-line halves of the inline charges, the
 * lazy device service, cycle replay and the boot/restore resets. Every path
 * here may be long-jumped across (a device raising an exception, the host
 * frame escaping), so it is plain C: no objects with destructors, no heap,
 * no recursion into the walk. */
#include "machine/psx_cycles.h"

#include <stdint.h>

#include "devices/cdrom.h"
#include "devices/sio.h"
#include "machine/dma.h"
#include "machine/idle_skip.h"
#include "machine/interrupts.h"
#include "machine/latency_ring.h"
#include "machine/psx_clock_devices.h"
#include "machine/timers.h"
#include "overlays/dirty_ram_interp.h"
#include "platform/env.h"

/* ---- globals of the generated-code interface ---- */
uint64_t psx_cycle_count = 0;
uint64_t psx_next_service_cycle = 0;
int32_t psx_in_device_service = 0;
uint32_t g_psx_cyc_batch = 0;
uint32_t g_psx_cyc_batch_limit = 0;
uint32_t* g_psx_cyc_local_acc = nullptr;
int32_t g_psx_cyc_bb_defer = 0;
int32_t g_event_step_conservative = 0;
uint64_t g_psx_cycle_fast_limit = 0;
uint32_t psx_watchdog_throttle = 0;
uint32_t psx_pc_sample_throttle = 0;
int32_t g_plp_cycle_diag = 0;
uint64_t g_plp_svc_calls = 0;

static uint64_t s_devices_synced_cycle = 0;
static uint64_t s_next_watchdog = 0;
static uint64_t s_next_pc_sample = 0;
static uint64_t s_cycle_replay_live = 0;
static int32_t s_cycle_replay_active = 0;
static int32_t s_conservative_env = -1;

#define WATCHDOG_PERIOD 65536u
#define PC_SAMPLE_PERIOD 1048576u
#define NO_EVENT 0xFFFFFFFFu

/* ---- the device table ---- */

/* Adapters giving every device the same query/advance shape. */
static uint32_t dma_query(uint32_t) { return dma_cycles_to_internal_event(); }
static uint32_t vblank_query(uint32_t) { return interrupts_cycles_to_vblank(); }
static uint32_t spu_samples_query(uint32_t) { return psx_spu_sample_event_cycles_to_next(); }
static void spu_samples_advance(uint32_t) { psx_spu_sample_event_service(); }

static const PsxClockDevices s_default_devices = {
    {
        {sio_cycles_to_irq, sio_advance},
        {cdrom_cycles_to_irq, cdrom_advance},
        {dma_query, dma_advance},
        {timers_cycles_to_irq, timers_advance},
        {vblank_query, interrupts_advance_cycles},
        {spu_samples_query, spu_samples_advance},
    },
    interrupts_service_scheduled_events,
    starvation_watchdog_check,
    starvation_ring_pc_sample,
};

static PsxClockDevices s_dev = s_default_devices;
/* With the real devices, the walk counts a held vblank by the end of its
 * hold; a recording table is walked exactly as its queries answer. */
static uint32_t (*s_vblank_release)(void) = interrupts_cycles_to_vblank_release;

/* Each device's next event as an absolute cycle (UINT64_MAX: none), taken
 * when the walk starts and again only after a step that reached one of
 * them: a step that ends short of every event changes no distance but by
 * its own length. */
static uint64_t s_event_at[PSX_CLOCK_DEV_COUNT];

/* While a due vblank is held the deadline stays one cycle ahead (the hold
 * may end at any cycle). Charges below this cycle reach no device event
 * and leave the hold to be checked, so they skip the walk; the devices
 * catch up at the next real service. 0 when unknown. */
static uint64_t s_held_until = 0;
static int32_t s_devices_lagging = 0;

static const int k_query_order[PSX_CLOCK_DEV_COUNT] = {
    PSX_CLOCK_DEV_VBLANK, PSX_CLOCK_DEV_TIMERS, PSX_CLOCK_DEV_CDROM,
    PSX_CLOCK_DEV_DMA, PSX_CLOCK_DEV_SIO, PSX_CLOCK_DEV_SPU_SAMPLES,
};

void psx_clock_set_devices(const PsxClockDevices* table)
{
    s_dev = table ? *table : s_default_devices;
    s_vblank_release = table ? nullptr : interrupts_cycles_to_vblank_release;
    s_held_until = 0;
}

static inline uint64_t event_cycle(uint32_t d)
{
    return d == NO_EVENT ? UINT64_MAX : psx_cycle_count + d;
}

/* The nearest device event, 0 when one is due now. The queries run in a
 * fixed order (vblank first) so that their side effects, if any, are
 * reproducible; only the minimum is used. Each answer lands in d. */
static uint32_t devices_query_all(uint32_t d[PSX_CLOCK_DEV_COUNT])
{
    uint32_t next = NO_EVENT;
    for (int i = 0; i < PSX_CLOCK_DEV_COUNT; ++i) {
        const int dev = k_query_order[i];
        d[dev] = s_dev.device[dev].cycles_to_event(0xFFFFFFFFu);
        if (d[dev] < next)
            next = d[dev];
    }
    return next;
}

static void walk_query_all(void)
{
    uint32_t d[PSX_CLOCK_DEV_COUNT];
    devices_query_all(d);
    if (d[PSX_CLOCK_DEV_VBLANK] == 0 && s_vblank_release)
        d[PSX_CLOCK_DEV_VBLANK] = s_vblank_release();
    for (int i = 0; i < PSX_CLOCK_DEV_COUNT; ++i)
        s_event_at[i] = event_cycle(d[i]);
}

static uint64_t walk_next_event(void)
{
    uint64_t at = s_event_at[0];
    for (int i = 1; i < PSX_CLOCK_DEV_COUNT; ++i)
        at = s_event_at[i] < at ? s_event_at[i] : at;
    return at;
}

/* Move the clock and every device forward by k cycles, in table order. */
static void devices_advance(uint32_t k)
{
    psx_cycle_count += k;
    for (int i = 0; i < PSX_CLOCK_DEV_COUNT; ++i)
        s_dev.device[i].advance(k);
}

static void devices_set_deadline(void)
{
    uint32_t q[PSX_CLOCK_DEV_COUNT];
    uint32_t d = devices_query_all(q);
    if (d == 0)
        d = 1;
    if (d > PSX_SERVICE_HORIZON)
        d = PSX_SERVICE_HORIZON;
    psx_next_service_cycle = psx_cycle_count + d;

    s_held_until = 0;
    if (q[PSX_CLOCK_DEV_VBLANK] == 0 && s_vblank_release && !(g_ls_replay_active | g_event_step_conservative)) {
        const uint32_t release = s_vblank_release();
        if (release != 0) {
            q[PSX_CLOCK_DEV_VBLANK] = release;
            uint64_t until = s_devices_synced_cycle + PSX_SERVICE_HORIZON;
            for (int i = 0; i < PSX_CLOCK_DEV_COUNT; ++i) {
                const uint64_t at = event_cycle(q[i]);
                until = at < until ? at : until;
            }
            s_held_until = until;
        }
    }
}

/* ---- the device service ---- */

static void service_cadence(uint64_t target)
{
    if (target >= s_next_watchdog) {
        s_next_watchdog = target + WATCHDOG_PERIOD;
        s_dev.watchdog_check();
    }
    if (target >= s_next_pc_sample) {
        s_next_pc_sample = target + PC_SAMPLE_PERIOD;
        s_dev.pc_sample();
    }
}

static void devices_service_full(void)
{
    if (g_plp_cycle_diag)
        ++g_plp_svc_calls;

    uint64_t target = psx_cycle_count;
    g_psx_cycle_fast_limit = 0;
    psx_in_device_service = 1;
    s_devices_lagging = 0;

    if (s_devices_synced_cycle < target) {
        /* The clock walks forward with the devices so that each device
         * (and anything its interrupts run) sees the cycle of its own
         * event rather than the end of the charge. */
        psx_cycle_count = s_devices_synced_cycle;
        s_dev.service_scheduled_events();
        walk_query_all();
        while (psx_cycle_count < target) {
            uint64_t span = target - psx_cycle_count;
            uint32_t remaining = span > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)span;
            const uint64_t at = walk_next_event();
            const uint64_t ahead = at > psx_cycle_count ? at - psx_cycle_count : 1u;
            uint32_t next = ahead > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)ahead;
            uint32_t step = next < remaining ? next : remaining;
            if (step > 1 && next <= remaining) {
                /* Stop one cycle short so the event itself lands on a
                 * single-cycle advance. */
                devices_advance(step - 1);
                devices_advance(1);
            } else {
                devices_advance(step);
            }
            s_dev.service_scheduled_events();
            if (psx_cycle_count >= at)
                walk_query_all();
        }
        s_devices_synced_cycle = target;
    }

    devices_set_deadline();
    psx_in_device_service = 0;
    service_cadence(target);
}

void psx_devices_service_to_now(void)
{
    if (psx_in_device_service)
        return;
    const uint64_t target = psx_cycle_count;
    if (target < s_held_until && interrupts_vblank_held()) {
        /* A held vblank and no device event reached: nothing to walk. */
        if (g_plp_cycle_diag)
            ++g_plp_svc_calls;
        g_psx_cycle_fast_limit = 0;
        s_devices_lagging = 1;
        psx_next_service_cycle = target + 1;
        service_cadence(target);
        return;
    }
    devices_service_full();
}

void psx_devices_catch_up(void)
{
    if (s_devices_lagging && !psx_in_device_service && s_devices_synced_cycle < psx_cycle_count)
        devices_service_full();
}

void psx_devices_mmio_sync(void)
{
    uint32_t* acc = g_psx_cyc_local_acc;
    if (acc != nullptr && *acc != 0) {
        uint32_t v = *acc;
        *acc = 0;
        psx_advance_cycles(v); /* folds the batch in, overflow-safe */
    }
    uint32_t b = g_psx_cyc_batch;
    if (b != 0) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        psx_cyc_charge(b);
    }
    if (psx_cycle_count != s_devices_synced_cycle) {
        if (!psx_in_device_service)
            devices_service_full();
    } else {
        devices_set_deadline();
    }
}

void psx_devices_event_scheduled(uint32_t distance)
{
    s_held_until = 0;
    if (psx_in_device_service || distance == NO_EVENT)
        return;
    uint64_t at = psx_cycle_count + (distance ? distance : 1u);
    if (at < psx_next_service_cycle)
        psx_next_service_cycle = at;
}

/* Which devices a register write can give a nearer event. */
static uint32_t devices_of_register(uint32_t p)
{
    const uint32_t all = (1u << PSX_CLOCK_DEV_COUNT) - 1u;
    if (p >= 0x1F801040u && p < 0x1F801060u)
        return 1u << PSX_CLOCK_DEV_SIO;
    if (p >= 0x1F801070u && p < 0x1F801100u)
        return all; /* interrupt acknowledges and DMA starts reach other devices */
    if (p >= 0x1F801100u && p < 0x1F801130u)
        return 1u << PSX_CLOCK_DEV_TIMERS;
    if (p >= 0x1F801800u && p < 0x1F801804u)
        return 1u << PSX_CLOCK_DEV_CDROM;
    if (p >= 0x1F801814u && p < 0x1F801818u)
        return 1u << PSX_CLOCK_DEV_VBLANK; /* GP1: the video standard sets the period */
    if (p >= 0x1F801820u && p < 0x1F801828u)
        return 1u << PSX_CLOCK_DEV_DMA;
    if (p >= 0x1F801C00u && p < 0x1F802000u)
        return 1u << PSX_CLOCK_DEV_SPU_SAMPLES;
    return 0;
}

void psx_devices_io_written(uint32_t phys)
{
    s_held_until = 0;
    if (psx_in_device_service)
        return;
    uint32_t mask = devices_of_register(phys);
    while (mask != 0) {
        const int dev = __builtin_ctz(mask);
        mask &= mask - 1u;
        const uint32_t d = s_dev.device[dev].cycles_to_event(0xFFFFFFFFu);
        if (d == NO_EVENT)
            continue;
        const uint64_t at = psx_cycle_count + (d ? d : 1u);
        if (at < psx_next_service_cycle)
            psx_next_service_cycle = at;
    }
}

/* ---- slow charging ---- */

/* One cycle for every device, then the vblank scheduler. */
static void conservative_step_one(void)
{
    devices_advance(1);
    s_dev.service_scheduled_events();
}

void psx_advance_cycles_slow(uint32_t n)
{
    if (g_ls_replay_active) {
        if (s_cycle_replay_active)
            psx_cycle_count += n;
        return;
    }
    if (n == 0)
        return;
    if (!g_event_step_conservative) {
        psx_cycle_count += n;
        if (!psx_in_device_service && psx_cycle_count >= psx_next_service_cycle)
            psx_devices_service_to_now();
        return;
    }
    /* A charge made by a device while the devices are being stepped must
     * not step them again from inside their own advance. */
    if (psx_in_device_service) {
        psx_cycle_count += n;
        return;
    }

    psx_in_device_service = 1;
    s_dev.service_scheduled_events();
    for (;;) {
        while (g_event_step_conservative && n != 1) {
            conservative_step_one();
            --n;
        }
        uint32_t to_vblank = s_dev.device[PSX_CLOCK_DEV_VBLANK].cycles_to_event(0xFFFFFFFFu);
        if (to_vblank != 0 && to_vblank < n) {
            devices_advance(to_vblank);
            s_dev.service_scheduled_events();
            n -= to_vblank;
            continue;
        }
        devices_advance(n);
        s_dev.service_scheduled_events();
        break;
    }
    psx_in_device_service = 0;
    psx_next_service_cycle = 0;
    s_devices_synced_cycle = psx_cycle_count;
    s_held_until = 0;
}

void psx_cyc_step_charge_slow(void)
{
    /* The usual way in: a step after a charge folded the batch, nothing
     * special going on and the deadline at least a full batch away. */
    if (g_psx_cyc_batch == 0 && g_psx_cyc_local_acc == nullptr && g_psx_cyc_bb_defer <= 0 &&
        !(g_ls_replay_active | g_event_step_conservative | psx_in_device_service) &&
        psx_cycle_count < psx_next_service_cycle && psx_next_service_cycle - psx_cycle_count >= PSX_BATCH_MAX) {
        g_psx_cyc_batch_limit = PSX_BATCH_MAX;
        g_psx_cyc_batch = 1;
        return;
    }
    if (g_ls_replay_active | g_event_step_conservative) {
        uint32_t b = g_psx_cyc_batch;
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        if (b == 0xFFFFFFFFu) {
            psx_advance_cycles_slow(b);
            psx_advance_cycles_slow(1);
        } else {
            psx_advance_cycles_slow(b + 1);
        }
        return;
    }
    if (psx_in_device_service) {
        psx_cycle_count += 1;
        return;
    }

    uint32_t* acc = g_psx_cyc_local_acc;
    if (acc != nullptr) {
        uint32_t v = *acc;
        if (v < 0x0FFFFFFFu) {
            *acc = v + 1;
            return;
        }
        /* Uninstalled while the clock takes the cycles so that anything the
         * service runs reads the true count. */
        *acc = 0;
        g_psx_cyc_local_acc = nullptr;
        psx_advance_cycles(v);
        g_psx_cyc_local_acc = acc;
        *acc = 1;
        return;
    }

    uint32_t batch = g_psx_cyc_batch;
    if (batch == 0xFFFFFFFFu) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        psx_cyc_charge(batch);
        psx_cyc_charge(1);
        return;
    }
    uint32_t b = batch + 1;
    if (g_psx_cyc_bb_defer > 0) {
        g_psx_cyc_batch = b;
        return;
    }
    if (batch == 0) {
        if (psx_cycle_count >= psx_next_service_cycle) {
            g_psx_cyc_batch_limit = 0;
            psx_cyc_charge(1);
            return;
        }
        uint64_t d = psx_next_service_cycle - psx_cycle_count;
        if (d >= PSX_BATCH_MAX) {
            g_psx_cyc_batch_limit = PSX_BATCH_MAX;
            g_psx_cyc_batch = 1;
        } else if (d >= 2) {
            g_psx_cyc_batch_limit = (uint32_t)d;
            g_psx_cyc_batch = 1;
        } else {
            g_psx_cyc_batch_limit = 0;
            psx_cyc_charge(1);
        }
        return;
    }
    if (b < g_psx_cyc_batch_limit) {
        g_psx_cyc_batch = b;
        return;
    }
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    psx_cyc_charge(b);
}

uint64_t psx_get_cycle_count(void)
{
    uint64_t now = psx_cycle_count + g_psx_cyc_batch;
    if (g_psx_cyc_local_acc != nullptr)
        now += *g_psx_cyc_local_acc;
    return now;
}

/* ---- cycle replay ---- */

int psx_cycle_replay_begin(uint64_t cycle)
{
    if (!g_ls_replay_active || s_cycle_replay_active)
        return 0;
    s_cycle_replay_live = psx_cycle_count;
    psx_cycle_count = cycle;
    s_cycle_replay_active = 1;
    return 1;
}

uint64_t psx_cycle_replay_end(void)
{
    uint64_t replayed = psx_cycle_count;
    if (s_cycle_replay_active) {
        psx_cycle_count = s_cycle_replay_live;
        s_cycle_replay_active = 0;
    }
    return replayed;
}

/* ---- start-up and restore ---- */

void psx_event_step_conservative_env_init(void)
{
    if (platform_env_cached(&s_conservative_env, "PSX_EVENT_STEP_CONSERVATIVE",
                            platform_env_starts_with_1))
        g_event_step_conservative = 1;
}

void psx_cycles_reset_for_boot(void)
{
    if (g_psx_cyc_local_acc != nullptr)
        *g_psx_cyc_local_acc = 0;
    g_psx_cyc_local_acc = nullptr;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    g_psx_cyc_bb_defer = 0;
    psx_cycle_count = 0;
    s_devices_synced_cycle = 0;
    psx_next_service_cycle = 0;
    psx_in_device_service = 0;
    g_psx_cycle_fast_limit = 0;
    s_next_watchdog = 0;
    s_next_pc_sample = 0;
    /* A new machine starts from the process's own start state: no replay
     * open and every switch read again on first use. */
    s_cycle_replay_live = 0;
    s_cycle_replay_active = 0;
    s_conservative_env = -1;
    g_event_step_conservative = 0;
    g_plp_svc_calls = 0;
    psx_cyc_loads_reset_switches();
    psx_icache_reset_for_boot();
    psx_idle_reset_for_boot();
    s_held_until = 0;
    s_devices_lagging = 0;
}

void psx_cycles_resync_after_restore(CPUState* cpu)
{
    uint64_t now = psx_cycle_count;
    if (g_psx_cyc_local_acc != nullptr)
        *g_psx_cyc_local_acc = 0;
    g_psx_cyc_local_acc = nullptr;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    g_psx_cyc_bb_defer = 0;
    psx_next_service_cycle = 0;
    psx_in_device_service = 0;
    s_devices_synced_cycle = now;
    s_held_until = 0;
    s_devices_lagging = 0;
    psx_idle_resync_after_restore(now);
    if (cpu != nullptr) {
        for (int i = 0; i < 33; ++i)
            cpu->load_credit[i] = 0;
        cpu->credit_reg = 0;
        cpu->prev_load_reg = (uint8_t)PSX_NO_REG;
        cpu->pending_load_reg = (uint8_t)PSX_NO_REG;
        cpu->pending_load_latency = 0;
        cpu->muldiv_ready = now;
        cpu->gte_ready = now;
    }
    dirty_ram_ld_delay_discard();
    dirty_ram_irq_ambient_resync_after_restore();
}

/* Reserved for generated code's own throttled calls; nothing to do here. */
void psx_cycles_watchdog_fire(void) {}
void psx_cycles_pc_sample_fire(void) {}
