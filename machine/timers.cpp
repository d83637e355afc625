/*
 * Models three 16-bit up-counters mapped at TIMERS_BASE that raise interrupts on reaching a target
 * or wrapping past 0xFFFF. timers_advance turns elapsed cycles into ticks and jumps each counter
 * from one event to the next, while timers_tick steps them one tick at a time; both report events
 * through timer_fire_irq. timers_cycles_to_irq looks ahead to the nearest event, and a register
 * write passes that distance on to the device scheduling. The divisor cached per counter follows
 * from its mode, so code that changes the source bits must refresh it.
 */
#include "machine/timers.h"

#include "machine/event_ring.h"
#include "machine/interrupts.h"
#include "machine/psx_cycles.h"

#define TIMERS_BASE 0x1F801100u
#define MODE_RESET_ON_TARGET 0x008u
#define MODE_IRQ_TARGET 0x010u
#define MODE_IRQ_WRAP 0x020u
#define MODE_REPEAT 0x040u
#define MODE_TOGGLE 0x080u
#define MODE_IRQ_LINE 0x400u
#define MODE_HIT_TARGET 0x800u
#define MODE_HIT_WRAP 0x1000u

static RootCounter timers[3];
// Cycles left over from the last whole tick, carried into the next timers_advance; unused while
// the divisor is 1.
static uint32_t timer_frac[3];
/* Cycles per tick of each counter's source, kept with the mode. */
static uint32_t s_divisor[3] = {1, 1, 1};
static void refresh_divisors(void);
// Counts events with their interrupt enabled, including those in toggle mode that raise nothing.
uint64_t g_timer_irq_fired[3];
static const uint32_t timer_irq[3] = {PSX_IRQ_TIMER0, PSX_IRQ_TIMER1, PSX_IRQ_TIMER2};

void timers_init(void)
{
    for (uint32_t n = 0; n < 3; ++n) {
        timers[n] = RootCounter{};
        timer_frac[n] = 0;
        g_timer_irq_fired[n] = 0;
    }
    refresh_divisors();
}

/* Cycles per tick of the counter's selected source (1 = system clock). */
static uint32_t source_divisor(uint32_t n)
{
    // Mode bits 8-9 pick the source, read differently per counter: 0 and 1 look at the low bit
    // only, while 2 divides by 8 for values 2 and 3.
    uint32_t src = (timers[n].mode >> 8) & 3u;
    if (n == 0)
        return (src & 1u) ? 5u : 1u;
    if (n == 1)
        return (src & 1u) ? 2146u : 1u;
    return src >= 2u ? 8u : 1u;
}

static inline uint32_t timer_divisor(uint32_t n) { return s_divisor[n]; }

static void refresh_divisors(void)
{
    for (uint32_t n = 0; n < 3; ++n)
        s_divisor[n] = source_divisor(n);
}

static void timer_fire_irq(uint32_t n)
{
    RootCounter* t = &timers[n];
    g_timer_irq_fired[n] += 1;
    // Without toggle mode every event raises the interrupt, with the line bit low only during the
    // raise. In toggle mode the line bit flips per event and only the flip to low raises, so
    // events 1, 3, 5 interrupt and 2, 4 do not.
    if (!(t->mode & MODE_TOGGLE)) {
        t->mode &= ~MODE_IRQ_LINE;
        psx_irq_raise(timer_irq[n], n);
        t->mode |= MODE_IRQ_LINE;
    } else {
        t->irq_toggle ^= 1u;
        if (t->irq_toggle) {
            t->mode &= ~MODE_IRQ_LINE;
            psx_irq_raise(timer_irq[n], n);
        } else {
            t->mode |= MODE_IRQ_LINE;
        }
    }
    // One-shot: both enables are dropped after the first event, so the counter runs on silently
    // until its mode is set again.
    if (!(t->mode & MODE_REPEAT))
        t->mode &= ~(MODE_IRQ_TARGET | MODE_IRQ_WRAP);
    event_ring_record_aux(EVENT_RING_DEQ, (uint8_t)(24u + n), t->count);
}

static uint32_t ticks_to_target(const RootCounter* t)
{
    // The 16-bit subtraction handles a target below the count: count 0xFFF0 and target 0x0010 give
    // 0x20. A count already on its target has a full lap of 0x10000 to go.
    uint32_t d = (uint32_t)(uint16_t)(t->target - t->count);
    return d == 0 ? 0x10000u : d;
}

static void timer_advance_counts(uint32_t n, uint64_t ticks)
{
    RootCounter* t = &timers[n];
    /* The common step reaches neither the target nor the wrap. */
    if (ticks < (uint32_t)(uint16_t)(t->target - t->count) && ticks < 0x10000u - t->count) {
        t->count = (uint16_t)(t->count + ticks);
        return;
    }
    // Each pass stops at the nearer of target and wrap, so no event is skipped. With reset on
    // target, count 0, target 100 and 250 ticks, it hits at 100 and 200 and ends at 50.
    while (ticks != 0) {
        uint32_t to_overflow = 0x10000u - t->count;
        uint32_t to_target = ticks_to_target(t);
        uint64_t step = ticks;
        if (step > to_target)
            step = to_target;
        if (step > to_overflow)
            step = to_overflow;
        uint32_t before = t->count;
        t->count = (uint16_t)(before + (uint32_t)step);
        ticks -= step;
        if (step == to_target) {
            t->mode |= MODE_HIT_TARGET;
            if (t->mode & MODE_IRQ_TARGET)
                timer_fire_irq(n);
            // Reset comes after the interrupt, so the event ring records the count at the target,
            // not 0.
            if (t->mode & MODE_RESET_ON_TARGET)
                t->count = 0;
        }
        // Tested on the sum because count has already wrapped to 0 or been reset. With target 0
        // both events fall on the same tick.
        if (before + step > 0xFFFFu) {
            t->mode |= MODE_HIT_WRAP;
            if (t->mode & MODE_IRQ_WRAP)
                timer_fire_irq(n);
        }
    }
}

static int timer_index(uint32_t address, uint32_t* reg)
{
    // Registers are 16 bytes apart per counter: 0x1F801114 gives counter 1, register 4.
    if (address < TIMERS_BASE || address >= TIMERS_BASE + 0x30u)
        return -1;
    *reg = address & 0xFu;
    return (int)((address - TIMERS_BASE) >> 4);
}

// Reads without side effects; addresses outside the range and offsets other than 0, 4 and 8 give
// 0.
uint32_t timers_peek(uint32_t address)
{
    uint32_t r = 0;
    int n = timer_index(address, &r);
    if (n < 0)
        return 0;
    if (r == 0)
        return timers[n].count;
    if (r == 4)
        return timers[n].mode;
    if (r == 8)
        return timers[n].target;
    return 0;
}

uint32_t timers_read(uint32_t address)
{
    uint32_t v = timers_peek(address);
    uint32_t r = 0;
    int n = timer_index(address, &r);
    // Reading the mode acknowledges the hit flags; the value was taken first, so the caller still
    // sees them.
    if (n >= 0 && r == 4)
        timers[n].mode &= ~(MODE_HIT_TARGET | MODE_HIT_WRAP);
    return v;
}

void timers_write(uint32_t address, uint32_t value)
{
    uint32_t r = 0;
    int n = timer_index(address, &r);
    if (n < 0)
        return;
    RootCounter* t = &timers[n];
    if (r == 4) {
        // Only the low ten bits are writable. A mode write also restarts the count, the cycle
        // remainder and the toggle phase, and clears the hit flags.
        t->mode = (value & 0x3FFu) | MODE_IRQ_LINE;
        t->count = 0;
        timer_frac[n] = 0;
        t->irq_toggle = 0;
        s_divisor[n] = source_divisor((uint32_t)n);
        event_ring_record_aux(EVENT_RING_ENQ, (uint8_t)(24 + n), t->target);
    } else if (r == 0) {
        t->count = (uint16_t)value;
    } else if (r == 8) {
        t->target = (uint16_t)value;
    }
    /* the new value may bring this counter's event before the deadline the
     * bus set just before the write */
    psx_devices_event_scheduled(timers_cycles_to_irq(0xFFFFFFFFu));
}

void timers_advance(uint32_t cycles)
{
    if (cycles == 0)
        return;
    for (uint32_t n = 0; n < 3; ++n) {
        uint32_t div = timer_divisor(n);
        if (div == 1u) {
            timer_advance_counts(n, cycles);
            continue;
        }
        // Summed in 64 bits so a large cycle count cannot overflow. With divisor 8, remainder 5
        // and 20 cycles, 25 gives 3 ticks and leaves 1.
        uint64_t acc = (uint64_t)timer_frac[n] + cycles;
        uint64_t ticks = acc / div;
        timer_frac[n] = (uint32_t)(acc % div);
        if (ticks != 0)
            timer_advance_counts(n, ticks);
    }
}

// Returns the cycles until the earliest enabled event among the counters whose interrupt bit is in
// irq_mask, or 0xFFFFFFFF if there is none. Toggle phase is not considered, so the event found may
// raise nothing.
uint32_t timers_cycles_to_irq(uint32_t irq_mask)
{
    uint32_t best = 0xFFFFFFFFu;
    for (uint32_t n = 0; n < 3; ++n) {
        const RootCounter* t = &timers[n];
        if (!(irq_mask & (1u << timer_irq[n])) || !(t->mode & (MODE_IRQ_TARGET | MODE_IRQ_WRAP)))
            continue;
        uint32_t ticks = 0xFFFFFFFFu;
        if (t->mode & MODE_IRQ_TARGET)
            ticks = ticks_to_target(t);
        if ((t->mode & MODE_IRQ_WRAP) && 0x10000u - t->count < ticks)
            ticks = 0x10000u - t->count;
        uint64_t cycles = (uint64_t)ticks * timer_divisor(n);
        if (cycles > 0xFFFFFFFFu)
            continue;
        // Cycles already banked towards the next tick are subtracted: 10 ticks at divisor 8 with
        // remainder 3 are 77 cycles away.
        uint32_t c = cycles > timer_frac[n] ? (uint32_t)cycles - timer_frac[n] : 0u;
        if (c < best)
            best = c;
    }
    return best;
}

/* One tick at a time, so every target and wrap is seen on its own tick. */
static void timer_single_tick(uint32_t n)
{
    RootCounter* t = &timers[n];
    uint32_t before = t->count;
    t->count = (uint16_t)(before + 1u);
    if (t->count == t->target) {
        t->mode |= MODE_HIT_TARGET;
        if (t->mode & MODE_IRQ_TARGET)
            timer_fire_irq(n);
        if (t->mode & MODE_RESET_ON_TARGET)
            t->count = 0;
    }
    // Tests the old count, since a reset on target may have changed the new one.
    if (before == 0xFFFFu) {
        t->mode |= MODE_HIT_WRAP;
        if (t->mode & MODE_IRQ_WRAP)
            timer_fire_irq(n);
    }
}

static void timer_single_ticks(uint32_t n, int64_t ticks)
{
    for (int64_t i = 0; i < ticks; ++i)
        timer_single_tick(n);
}

void timers_tick(int32_t ticks)
{
    // Bit 8 gives counter 1 a fixed 263 ticks per call, whatever ticks is. It also makes the
    // divisor 2146, so the divisor-1 branch below cannot advance the counter a second time.
    if (((timers[1].mode >> 8) & 1u) != 0)
        timer_single_ticks(1, 263);
    if (timer_divisor(0) == 1u)
        timer_single_ticks(0, ticks);
    if (timer_divisor(1) == 1u)
        timer_single_ticks(1, ticks);
    if (timer_divisor(2) == 8u) {
        if (ticks >= 8)
            timer_single_ticks(2, ticks / 8);
    } else {
        timer_single_ticks(2, ticks);
    }
}

void timers_get_snapshot(uint16_t counts[3], uint32_t modes[3], uint16_t targets[3], uint32_t toggles[3],
                         uint32_t fracs[3])
{
    for (uint32_t n = 0; n < 3; ++n) {
        counts[n] = timers[n].count;
        modes[n] = timers[n].mode;
        targets[n] = timers[n].target;
        toggles[n] = timers[n].irq_toggle;
        fracs[n] = timer_frac[n];
    }
}

void timers_set_snapshot(const uint16_t counts[3], const uint32_t modes[3], const uint16_t targets[3],
                         const uint32_t toggles[3], const uint32_t fracs[3])
{
    for (uint32_t n = 0; n < 3; ++n) {
        timers[n].count = counts[n];
        timers[n].mode = modes[n];
        timers[n].target = targets[n];
        timers[n].irq_toggle = toggles[n];
        timer_frac[n] = fracs[n];
    }
    // Divisors are not part of the snapshot and must be rebuilt from the restored modes.
    refresh_divisors();
}

void timers_get_debug(uint32_t index, uint16_t* count, uint16_t* target, uint32_t* mode, uint64_t* irq_events)
{
    // An index out of range leaves the outputs untouched; a null pointer skips that output.
    if (index >= 3)
        return;
    if (count)
        *count = timers[index].count;
    if (target)
        *target = timers[index].target;
    if (mode)
        *mode = timers[index].mode;
    if (irq_events)
        *irq_events = g_timer_irq_fired[index];
}
