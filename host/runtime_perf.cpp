/*
 * Measures the host frame and reports on it through parts that keep separate state.
 * runtime_perf_frame_begin and runtime_perf_frame_end bracket a host frame, and the gap from one
 * end to the next begin counts as guest work. The cadence line and the benchmark line each
 * subtract two snapshots of running totals. The stack profile publishes its samples through
 * atomics so that another thread can format them. The post-load probe, once armed, compares
 * counters from one vblank to the next and groups frames without new GP0 words into stalls.
 */
#include "host/runtime_perf.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/audio_out.h"
#include "devices/cdrom.h"
#include "devices/spu_shadow.h"
#include "diagnostics/debug_server.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "host/host_frame.h"
#include "machine/exceptions.h"
#include "machine/idle_skip.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_bios_backend.h"
#include "machine/psx_cycles.h"
#include "machine/scheduler.h"
#include "machine/vsync_query_hle.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/interp_core.h"
#include "overlays/overlay_capture.h"
#include "overlays/overlay_loader.h"
#include "platform/env.h"
#include "platform/sdl_core.h"
#include "platform/thread.h"
#include "renderers/gpu_gl_renderer.h"

// Positional initialiser: the third value is the default interval of 5000 ms, and the field order
// of RuntimePerfState must match. runtime_perf_reset repeats the same list, so a change here
// belongs there too.
RuntimePerfState g_runtime_perf = {false, false, 5000, 0, 0, 0, 0, 0, 0, false, false, false, 0, 0, {}};

// ---- switches ---------------------------------------------------------------

static void read_switches(void)
{
    RuntimePerfState& rp = g_runtime_perf;
    // Set before the early return, so a run with the monitor off also reads the environment just
    // once.
    rp.initialised = true;
    rp.enabled = platform_env_flag("PSX_RUNTIME_PERF_DIAG") != 0;
    if (!rp.enabled)
        return;
    rp.frequency = SDL_GetPerformanceFrequency();
    // The frequency is a divisor in ticks_ms and in the cadence line, so it must not stay 0.
    if (rp.frequency == 0)
        rp.frequency = 1;
    const char* ms = platform_env_get("PSX_RUNTIME_PERF_DIAG_MS");
    if (ms) {
        uint32_t v = 0;
        // The parsed value goes through a local, so a rejected text leaves the default interval in
        // force.
        if (runtime_perf_parse_interval(ms, &v))
            rp.interval_ms = v;
        else
            std::fprintf(stderr, "kestrovan: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='%s'\n", ms);
    }
    // Reached only with the monitor on: PSX_BENCH_WINDOW has no effect without
    // PSX_RUNTIME_PERF_DIAG.
    const char* win = platform_env_get("PSX_BENCH_WINDOW");
    if (win) {
        if (runtime_perf_parse_bench_window(win, &rp.bench_start, &rp.bench_end))
            rp.bench_enabled = true;
        else
            std::fprintf(stderr,
                         "kestrovan: ignoring invalid PSX_BENCH_WINDOW='%s' (expected start:end, start >= 1, end > "
                         "start)\n",
                         win);
    }
    std::printf("kestrovan: runtime perf diagnostics enabled: interval=%u ms", rp.interval_ms);
    if (rp.bench_enabled)
        std::printf(", bench=%llu:%llu", (unsigned long long)rp.bench_start, (unsigned long long)rp.bench_end);
    std::printf("\n");
    std::fflush(stdout);
}

// ---- snapshots and the monitor -------------------------------------------------

RuntimePerfSnapshot runtime_perf_snapshot(uint64_t counter)
{
    const RuntimePerfState& rp = g_runtime_perf;
    RuntimePerfSnapshot s;
    // Values are running totals, not rates; callers subtract two snapshots to get what happened
    // between them. The hot native figures and the last dispatch delta are exceptions, which the
    // reports print as they stand.
    std::memset(&s, 0, sizeof s);
    s.time = counter;
    s.frames = s_frame_count;
    s.guest_work = rp.guest_work;
    s.pacer = rp.pacer;
    s.autocapture = rp.autocapture;
    s.provider_poll = rp.provider_poll;
    s.dirty_insns = g_dirty_ram_insns_run;
    s.dirty_dispatches = g_dirty_window_dispatches;
    uint32_t loaded_again = 0, last_pc = 0, last_addr = 0, last_size = 0;
    overlay_loader_get_counters(&s.overlay_loads, &s.overlay_invalidations, &s.overlay_unregistered,
                                &s.overlay_native, &s.overlay_interp, &s.overlay_stale, &last_pc, &last_addr,
                                &last_size, &loaded_again, &s.overlay_revalidations);
    overlay_loader_take_hot_native(&s.hot_native_addr, &s.hot_native_count);
    overlay_loader_get_shadow_summary(&s.shadow, &s.div, &s.first_div);
    uint32_t enabled = 0;
    overlay_autocapture_get_status(&enabled, &s.capture_triggers, &s.capture_last_dispatch_delta);
    s.capture_overlays = (int32_t)overlay_capture_count();
    return s;
}

uint64_t runtime_perf_now(void) { return g_runtime_perf.enabled ? SDL_GetPerformanceCounter() : 0; }

void runtime_perf_add_since(uint64_t* sum, uint64_t t0)
{
    // A t0 of 0 comes from runtime_perf_now with the monitor off, so a measurement begun then adds
    // nothing.
    if (t0 == 0)
        return;
    const uint64_t now = SDL_GetPerformanceCounter();
    // The sums are unsigned: a counter that stepped back would otherwise add a huge value.
    if (now >= t0)
        *sum += now - t0;
}

// Needs the frequency that read_switches stores, so it is meaningful only with the monitor on. At
// 1,000,000,000 ticks per second, 16,700,000 ticks give 16.7 ms.
static double ticks_ms(uint64_t ticks) { return (double)ticks * 1000.0 / (double)g_runtime_perf.frequency; }

// Runs once per process or reset: it waits for the start frame, keeps a base snapshot, waits for
// the end frame, prints the differences and then stays done. With a window of 100:400 the base is
// taken at frame 100 and the line printed at frame 400 with frames=300.
static void bench_window_step(uint64_t now)
{
    RuntimePerfState& rp = g_runtime_perf;
    if (!rp.bench_enabled || rp.bench_done)
        return;
    if (!rp.bench_started) {
        // Compared with >= so that a frame number that jumps past the start still opens the
        // window. The frames figure comes from the two snapshots and therefore shows the span
        // really measured.
        if (s_frame_count >= rp.bench_start) {
            rp.bench_base = runtime_perf_snapshot(now);
            rp.bench_started = true;
        }
        return;
    }
    if (s_frame_count < rp.bench_end)
        return;
    const RuntimePerfSnapshot e = runtime_perf_snapshot(now);
    const RuntimePerfSnapshot& b = rp.bench_base;
    std::printf("[BENCH] window=%llu:%llu frames=%llu wall_ms=%.3f guest_work_ms=%.3f pacer_ms=%.3f "
                "autocapture_main_ms=%.3f provider_poll_ms=%.3f dirty_insns=+%llu dirty_dispatches=+%llu "
                "overlay_native=+%llu overlay_interp=+%llu overlay_loads=+%u overlay_invalidations=+%u "
                "overlay_unregistered=+%u overlay_stale=+%llu overlay_revalidations=+%u capture_triggers=+%u "
                "capture_overlays=+%d capture_last_dispatch_delta=%llu\n",
                (unsigned long long)rp.bench_start, (unsigned long long)rp.bench_end,
                (unsigned long long)(e.frames - b.frames), ticks_ms(e.time - b.time),
                ticks_ms(e.guest_work - b.guest_work), ticks_ms(e.pacer - b.pacer),
                ticks_ms(e.autocapture - b.autocapture), ticks_ms(e.provider_poll - b.provider_poll),
                (unsigned long long)(e.dirty_insns - b.dirty_insns),
                (unsigned long long)(e.dirty_dispatches - b.dirty_dispatches),
                (unsigned long long)(e.overlay_native - b.overlay_native),
                (unsigned long long)(e.overlay_interp - b.overlay_interp), e.overlay_loads - b.overlay_loads,
                e.overlay_invalidations - b.overlay_invalidations, e.overlay_unregistered - b.overlay_unregistered,
                (unsigned long long)(e.overlay_stale - b.overlay_stale),
                e.overlay_revalidations - b.overlay_revalidations, e.capture_triggers - b.capture_triggers,
                e.capture_overlays - b.capture_overlays, (unsigned long long)e.capture_last_dispatch_delta);
    std::fflush(stdout);
    rp.bench_done = true;
}

void runtime_perf_frame_begin(void)
{
    // The monitor counts as off until this has run once, so the other calls made before the first
    // frame begin do nothing.
    RuntimePerfState& rp = g_runtime_perf;
    if (!rp.initialised)
        read_switches();
    if (!rp.enabled)
        return;
    const uint64_t now = SDL_GetPerformanceCounter();
    // Before the first recorded frame end there is no gap to measure, and frame_end is still 0.
    if (rp.frame_end != 0 && now >= rp.frame_end)
        rp.guest_work += now - rp.frame_end;
    // Comes after the addition above, so a snapshot taken here already includes the guest work
    // that led up to this frame.
    bench_window_step(now);
}

void runtime_perf_frame_end(void)
{
    // An exit that skipped this call would leave an older end time in place, and the next begin
    // would count that host frame as guest work.
    if (g_runtime_perf.enabled)
        g_runtime_perf.frame_end = SDL_GetPerformanceCounter();
}

namespace {

// The totals as they stood at the previous cadence line. The snapshot and the upload figures hold
// nothing usable until have_last is set.
struct TickMemory {
    bool have_last = false;
    RuntimePerfSnapshot last;
    uint64_t last_up[6];
    uint64_t last_spu = 0, last_underruns = 0, last_overflows = 0, last_overlay_load_us = 0;
};

TickMemory s_tick;

} // namespace

void runtime_perf_diag_tick(void)
{
    RuntimePerfState& rp = g_runtime_perf;
    if (!rp.enabled)
        return;
    const uint64_t now = SDL_GetPerformanceCounter();
    // have_last is tested first because the stored time is not valid before the first tick. The
    // cast makes the product 64 bits wide: 5000 ms at 1,000,000,000 ticks per second is
    // 5,000,000,000 ticks, more than 32 bits hold.
    if (s_tick.have_last && now - s_tick.last.time < (uint64_t)rp.interval_ms * rp.frequency / 1000u)
        return;
    const RuntimePerfSnapshot snap = runtime_perf_snapshot(now);
    AudioTraceStats at;
    audio_trace_get_stats(&at);
    double fill_ms = 0.0, target_ms = 0.0, corr = 0.0;
    uint64_t underruns = 0, overflows = 0;
    int32_t legacy = 0, host_rate = 0;
    psx_audio_out_stats(&fill_ms, &target_ms, &underruns, &overflows, &corr, &legacy, &host_rate);
    uint64_t up[6];
    gl_renderer_runtime_diag(up);
    uint64_t load_total = 0, load_max = 0, load_last = 0;
    overlay_loader_get_load_timing(&load_total, &load_max, &load_last);
    // The first tick prints nothing and only stores the totals that the next line will subtract.
    if (s_tick.have_last) {
        const RuntimePerfSnapshot& l = s_tick.last;
        // Rates use the time that really passed, not the nominal interval, because a tick comes
        // only once per host frame and so lands somewhat late. Work is given as milliseconds per
        // second: 50,000,000 ns of upload time over 5 s prints as 10.0 ms/s.
        const double S = (double)(now - l.time) / (double)rp.frequency;
        const auto per_s = [S](uint64_t d) { return S > 0.0 ? (double)d / S : 0.0; };
        const auto work_ms = [&](uint64_t d) { return S > 0.0 ? ticks_ms(d) / S : 0.0; };
        /* The upload times are kept in nanoseconds. */
        const auto up_ms = [S](uint64_t ns) { return S > 0.0 ? (double)ns / 1e6 / S : 0.0; };
        std::printf(
            "kestrovan: runtime cadence: guest=%.2f Hz, spu=%.1f Hz, audio_fill=%.1f ms, underruns=+%llu, "
            "overflows=+%llu, corr=%+.5f; GL upload=%.1f calls/s %.1f rect/s %.2f Mpix/s, cpu=%.1f tex=%.1f "
            "draw=%.1f ms/s; work guest=%.1f pacer=%.1f autocapture=%.1f provider_poll=%.1f ms/s, dirty=%.0f "
            "insn/s %.0f dispatch/s; overlay native=+%llu interp=+%llu hot_native=0x%08X/+%llu shadow=+%llu "
            "div=+%llu first_div=0x%08X loads=+%u revalidations=+%u load_wall=%.1f ms max=%.1f last=%.1f ms; "
            "capture triggers=+%u overlays=+%d last_dispatch_delta=%llu\n",
            per_s(snap.frames - l.frames), per_s(at.written[0] - s_tick.last_spu), fill_ms,
            (unsigned long long)(underruns - s_tick.last_underruns),
            (unsigned long long)(overflows - s_tick.last_overflows), corr, per_s(up[0] - s_tick.last_up[0]),
            per_s(up[1] - s_tick.last_up[1]), per_s(up[2] - s_tick.last_up[2]) / 1e6,
            up_ms(up[3] - s_tick.last_up[3]), up_ms(up[4] - s_tick.last_up[4]), up_ms(up[5] - s_tick.last_up[5]),
            work_ms(snap.guest_work - l.guest_work), work_ms(snap.pacer - l.pacer),
            work_ms(snap.autocapture - l.autocapture), work_ms(snap.provider_poll - l.provider_poll),
            per_s(snap.dirty_insns - l.dirty_insns), per_s(snap.dirty_dispatches - l.dirty_dispatches),
            (unsigned long long)(snap.overlay_native - l.overlay_native),
            (unsigned long long)(snap.overlay_interp - l.overlay_interp), snap.hot_native_addr,
            (unsigned long long)snap.hot_native_count, (unsigned long long)(snap.shadow - l.shadow),
            (unsigned long long)(snap.div - l.div), snap.first_div, snap.overlay_loads - l.overlay_loads,
            snap.overlay_revalidations - l.overlay_revalidations,
            (double)(load_total - s_tick.last_overlay_load_us) / 1000.0, (double)load_max / 1000.0,
            (double)load_last / 1000.0, snap.capture_triggers - l.capture_triggers,
            snap.capture_overlays - l.capture_overlays, (unsigned long long)snap.capture_last_dispatch_delta);
        std::fflush(stdout);
    }
    // The base moves only when an interval has run out, so each line covers the time since the one
    // before it.
    s_tick.have_last = true;
    s_tick.last = snap;
    std::memcpy(s_tick.last_up, up, sizeof up);
    s_tick.last_spu = at.written[0];
    s_tick.last_underruns = underruns;
    s_tick.last_overflows = overflows;
    s_tick.last_overlay_load_us = load_total;
}

// ---- stack profile ------------------------------------------------------------

uint32_t g_stack_frame_now = 0;
// The figures below are written by the host frame's thread and read by others through atomic
// operations. The maximum can be compared with a plain read because only the writer changes it.
uint32_t g_stack_used_now_kb = 0;
uint32_t g_stack_used_max_kb = 0;
uint32_t g_stack_prof_seq = 0;
// A ring indexed by the sequence number modulo 512, so the size must stay a power of two and agree
// with the 511 masks and the 512 limit in stack_profile_json.
uint64_t g_stack_prof[512];

// Depth is measured down from the high end of the thread's stack, since the stack grows towards
// lower addresses. A position 40960 bytes below that end gives 40 KiB. Outside the bounds, or when
// they cannot be had, the current figure is 0 and the maximum stays.
void stack_profile_sample(uint64_t frame, uintptr_t stack_pos)
{
    /* A position outside the thread's stack (a guest fiber's stack) has no
     * meaningful depth. */
    uint64_t lo = 0, hi = 0;
    uint32_t kb = 0;
    if (platform_thread_stack_bounds(&lo, &hi) && stack_pos < hi && stack_pos >= lo)
        kb = (uint32_t)((hi - stack_pos) / 1024u);
    __atomic_store_n(&g_stack_frame_now, (uint32_t)frame, __ATOMIC_RELAXED);
    __atomic_store_n(&g_stack_used_now_kb, kb, __ATOMIC_RELAXED);
    if (kb > g_stack_used_max_kb)
        __atomic_store_n(&g_stack_used_max_kb, kb, __ATOMIC_RELAXED);
    if (frame % 128u == 0) {
        const uint32_t seq = g_stack_prof_seq;
        // The inner cast cuts the frame to 32 bits and the outer one widens it before the shift,
        // so no bits are lost. Frame 256 at 40 KiB becomes 0x0000010000000028.
        __atomic_store_n(&g_stack_prof[seq & 511u], (uint64_t)(uint32_t)frame << 32 | kb, __ATOMIC_RELAXED);
        // Stored last and with release order: a reader that sees the new number through its
        // acquire load also sees the sample it covers.
        __atomic_store_n(&g_stack_prof_seq, seq + 1u, __ATOMIC_RELEASE);
    }
}

// Works from one reading of the sequence number, so count and start position agree even if the
// writer adds a sample meanwhile. No lock is taken.
int32_t stack_profile_json(char* buffer, int32_t size)
{
    if (!buffer || size <= 0)
        return 0;
    const uint32_t seq = __atomic_load_n(&g_stack_prof_seq, __ATOMIC_ACQUIRE);
    // Until the ring has filled, only the slots written so far count.
    const uint32_t count = seq < 512u ? seq : 512u;
    int n = std::snprintf(buffer, (size_t)size,
                          "{\"now\":{\"f\":%u,\"kb\":%u},\"max_kb\":%u,\"stride\":%u,\"count\":%u,\"samples\":[",
                          __atomic_load_n(&g_stack_frame_now, __ATOMIC_RELAXED),
                          __atomic_load_n(&g_stack_used_now_kb, __ATOMIC_RELAXED),
                          __atomic_load_n(&g_stack_used_max_kb, __ATOMIC_RELAXED), 128u, count);
    /* The closing "]}" and the terminator must fit too. */
    if (n < 0 || n + 3 > size) {
        buffer[0] = 0;
        return 0;
    }
    for (uint32_t i = 0; i < count; i++) {
        // Leaves room for the longest sample, 33 characters with its comma, and for the closing
        // "]}" and terminator, so none of the calls below can be cut short and n stays the true
        // length.
        if (size - n < 48)
            break;
        // Goes from the oldest sample on. With seq at 600 the count is 512 and the first slot is
        // 88, the one the writer would fill next; the mask then wraps from 511 to 0.
        const uint64_t w = __atomic_load_n(&g_stack_prof[(seq - count + i) & 511u], __ATOMIC_RELAXED);
        n += std::snprintf(buffer + n, (size_t)(size - n), "%s{\"f\":%u,\"kb\":%u}", i ? "," : "",
                           (uint32_t)(w >> 32), (uint32_t)w);
    }
    n += std::snprintf(buffer + n, (size_t)(size - n), "]}");
    return n;
}

// ---- post-load probe ----------------------------------------------------------

namespace {

// Up to eight distinct addresses with their hit counts, in the order in which they were first
// seen.
struct PcTable {
    uint32_t addr[8];
    uint32_t hits[8];
    int32_t n;
};

// Running totals taken together at a vblank. The probe prints differences between two of these, so
// they are never reset for its sake.
struct ProbeCounters {
    uint64_t gp0, vb_raise, vb_deliver, vb_ack, dirty_blocks, dirty_insns, dirty_pumps, stores, svc;
    uint64_t chk[6], ci[6];
    uint64_t idle_n, idle_cyc, hz_n, hz_cyc;
    uint64_t host_ms;
};

// State of one probe run: left counts down to 0, which also means unarmed, while index counts up
// from 1 for the printed frame number. The two PC tables cover only the current stall.
struct Probe {
    // -1 marks the switch as not read yet; a value cached here survives arming again.
    int32_t probe_env = -1;
    int32_t left = 0;
    int32_t index = 0;
    uint64_t tot_skip = 0, tot_swap = 0, tot_dirty = 0, tot_gp0 = 0;
    ProbeCounters prev;
    bool stalled = false;
    int32_t stall_len = 0;
    PcTable stall_pcs, live_pcs;
};

Probe s_probe;

// Each field is filled from its source at nearly the same moment, so the differences of one report
// line describe the same span.
void read_counters(ProbeCounters* c)
{
    c->gp0 = gpu_get_gp0_count();
    c->vb_raise = g_vblank_raise_count;
    c->vb_deliver = g_vblank_deliver_count;
    c->vb_ack = g_vblank_ack_count;
    c->dirty_blocks = g_dirty_ram_blocks_run;
    c->dirty_insns = g_dirty_ram_insns_run;
    c->dirty_pumps = g_dirty_pump_count;
    c->stores = g_guest_store_count;
    c->svc = g_plp_svc_calls;
    psx_interrupt_check_path_diag(&c->chk[0], &c->chk[1], &c->chk[2], &c->chk[3], &c->chk[4], &c->chk[5]);
    overlay_loader_get_ci_skip_diag(&c->ci[0], &c->ci[1], &c->ci[2], &c->ci[3], &c->ci[4], &c->ci[5]);
    c->idle_n = g_idle_skip_count;
    c->idle_cyc = g_idle_skip_cycles;
    psx_vsync_query_hle_horizon_totals(&c->hz_n, &c->hz_cyc);
    c->host_ms = SDL_GetTicks();
}

void table_add(PcTable* t, uint32_t addr)
{
    for (int32_t i = 0; i < t->n; i++) {
        if (t->addr[i] == addr) {
            // The count stops at its maximum instead of wrapping to 0.
            if (t->hits[i] != 0xFFFFFFFFu)
                t->hits[i]++;
            return;
        }
    }
    // With eight addresses held, a new one is dropped, while those already in the table go on
    // counting.
    if (t->n < 8) {
        t->addr[t->n] = addr;
        t->hits[t->n] = 1;
        t->n++;
    }
}

void table_print(const char* name, const char* tag, const PcTable* t)
{
    std::fprintf(stderr, "post_load_probe %s (%s):", name, tag);
    for (int32_t i = 0; i < t->n; i++)
        std::fprintf(stderr, " 0x%08X\xC3\x97%u", t->addr[i], t->hits[i]);
    std::fprintf(stderr, "\n");
}

// Reads a word of guest RAM without going through the guest's memory access path. The mask drops
// the segment bits, so 0x80012344 and 0x00012344 name the same word. The last word accepted starts
// at offset 0x1FFFFC; an address beyond that, or RAM that is not there, yields 0.
uint32_t guest_word(uint32_t address)
{
    const uint8_t* ram = memory_get_ram_ptr();
    const uint32_t off = address & 0x1FFFFFFFu;
    if (!ram || off + 4u > 0x200000u)
        return 0;
    uint32_t v;
    // Copied instead of dereferenced because the address need not be aligned.
    std::memcpy(&v, ram + off, 4);
    return v;
}

} // namespace

int32_t post_load_probe_arm(void)
{
    if (!platform_env_cached(&s_probe.probe_env, "PSX_POST_LOAD_PROBE", platform_env_starts_with_1)) {
        s_probe.left = 0;
        g_plp_cycle_diag = 0;
        return 0;
    }
    // Carried across the reset below, which would otherwise forget that the environment was
    // already read.
    const int32_t env = s_probe.probe_env;
    s_probe = Probe();
    s_probe.probe_env = env;
    s_probe.left = 300;
    // Taken at the load, so the first vblank reports only what happened since then. Arming during
    // a run starts again with 300 frames.
    read_counters(&s_probe.prev);
    g_plp_cycle_diag = 1;
    gl_renderer_present_probe_reset();
    std::fprintf(stderr, "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n");
    return 1;
}

void post_load_probe_disarm(void)
{
    // Ends the run silently: the DONE line is printed only when the countdown reaches 0 by itself.
    s_probe.left = 0;
    g_plp_cycle_diag = 0;
}

int32_t post_load_probe_frames_left(void) { return s_probe.left; }

void post_load_probe_on_vblank(int32_t turbo, int32_t presented)
{
    if (s_probe.left <= 0)
        return;
    Probe& p = s_probe;
    p.left--;
    p.index++;
    uint64_t skip = 0, swap = 0, dirty = 0;
    int32_t forced = 0;
    // Taken on every vblank, including those that print no line, so that the totals of the DONE
    // line cover the whole run.
    gl_renderer_present_probe_take(&skip, &swap, &dirty, &forced);
    p.tot_skip += skip;
    p.tot_swap += swap;
    p.tot_dirty += dirty;
    ProbeCounters c;
    read_counters(&c);
    const ProbeCounters& o = p.prev;
    const uint64_t gp0 = c.gp0 - o.gp0;
    p.tot_gp0 += gp0;

    const CPUState* cpu = debug_cpu_ptr;
    // Registers 31 and 28 are the MIPS return address and global pointer; coprocessor 0 registers
    // 12 and 13 are the status and cause. Without a CPU all of them read as 0.
    const uint32_t live = cpu ? cpu->pc : 0, ra = cpu ? cpu->gpr[31] : 0;
    const uint32_t sr = cpu ? cpu->cop0[12] : 0, cause = cpu ? cpu->cop0[13] : 0;
    const uint32_t gp = cpu ? cpu->gpr[28] : 0;
    const uint32_t tcb = cpu ? psx_sched_current_tcb((CPUState*)cpu) : 0;
    const uint32_t irq_pc = psx_last_irq_check_pc(), resume = psx_compiled_irq_resume_pc();
    const uint32_t func = g_debug_current_func_addr;
    uint64_t total_checks = 0, cooldown = 0, entries = 0, reentry = 0;
    int32_t dispatches = 0, in_exc = 0;
    psx_get_freeze_diag(&total_checks, &dispatches, &in_exc, &cooldown, &entries, &reentry);
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    CdromDebugSnapshot cd;
    std::memset(&cd, 0, sizeof cd);
    cdrom_debug_snapshot(&cd);

    /* A frame without new GP0 words is a stall frame. */
    if (gp0 == 0) {
        // Each stall frame adds two entries to stall_pcs, the interrupt check PC (or the resume PC
        // when that is 0) and the current function, so its hits can add up to twice the stall
        // length. If both are the same address, one row gains two.
        p.stalled = true;
        p.stall_len++;
        table_add(&p.stall_pcs, irq_pc ? irq_pc : resume);
        table_add(&p.stall_pcs, func);
        table_add(&p.live_pcs, live);
    } else if (p.stalled) {
        // Printed on the first frame with GP0 words, whatever the print schedule says. With frames
        // 10 to 12 silent and 13 drawing, it reads "at #13 after 3 vblanks".
        std::fprintf(stderr,
                     "post_load_probe STALL_END at #%d after %d vblanks (irq_pc=0x%08X resume=0x%08X func=0x%08X "
                     "live=0x%08X ra=0x%08X unit=%d disp=%d)\n",
                     p.index, p.stall_len, irq_pc, resume, func, live, ra, g_call_unit_depth, g_psx_dispatch_depth);
        table_print("stall_pcs", "end", &p.stall_pcs);
        table_print("live_pcs", "end", &p.live_pcs);
        p.stalled = false;
        p.stall_len = 0;
        // Emptied so that the next stall lists only its own addresses.
        p.stall_pcs = PcTable();
        p.live_pcs = PcTable();
    }

    // Dense at first, then sparse: frames 1 to 32, then 45, 60 and so on up to 300, which makes 50
    // lines for a full run.
    if (p.index <= 32 || p.index % 15 == 0 || p.left == 0) {
        std::fprintf(
            stderr,
            "post_load_probe #%d: live=0x%08X ra=0x%08X irq_pc=0x%08X resume=0x%08X func=0x%08X store=0x%08X "
            "idle=0x%08X unit=%d disp=%d turbo=%d reached=%d swap=%llu skip=%llu dirty_marks=%llu force=%d "
            "rect_dirty=%d fb=%ux%u@(%u,%u) dis=%d d24=%d gp0=%llu cd(pend=%d cmd=0x%02X dly=%d read=%d rdly=%d "
            "xa=%d wait=%d boost=%d) exc=%d cool=%d istat=0x%X imask=0x%X vb(r=%llu d=%llu a=%llu) tcb=0x%08X "
            "gp9f8=%d gpA48=%d dirty_blks=%llu dins=%llu dpump=%llu stores=%llu sr=0x%08X iec=%d im2=%d "
            "cause=0x%08X cyc=%llu host_ms=%.2f chk(e=%llu fsr=%llu fn=%llu mid=%llu eval=%llu irq=%llu) "
            "ci(unit=%llu supp=%llu none=%llu sr=%llu deliv=%llu enter=%llu) adv(n=%llu sum=%llu max=%u svc=%llu) "
            "idle_skip(n=%llu cyc=%llu) hz(n=%llu cyc=%llu)\n",
            p.index, live, ra, irq_pc, resume, func, g_debug_last_store_pc, g_idle_skip_last_pc, g_call_unit_depth,
            g_psx_dispatch_depth, turbo, presented, (unsigned long long)swap, (unsigned long long)skip,
            (unsigned long long)dirty, forced, gl_renderer_present_rect_dirty(d.vram_x, d.vram_y, d.width, d.height),
            (unsigned)d.width, (unsigned)d.height, (unsigned)d.vram_x, (unsigned)d.vram_y, d.display_disabled,
            d.depth24, (unsigned long long)gp0, cd.pending_active, cd.pending_cmd, cd.pending_due_in, cd.reading,
            cd.read_delay, cdrom_xa_stream_active(), cdrom_savestate_cd_wait_active(),
            cdrom_savestate_boost_vblanks_remaining(), in_exc, (int32_t)cooldown, i_stat, i_mask,
            (unsigned long long)(c.vb_raise - o.vb_raise), (unsigned long long)(c.vb_deliver - o.vb_deliver),
            (unsigned long long)(c.vb_ack - o.vb_ack), tcb, (int32_t)guest_word(gp + 0x9F8u),
            (int32_t)guest_word(gp + 0xA48u), (unsigned long long)(c.dirty_blocks - o.dirty_blocks),
            (unsigned long long)(c.dirty_insns - o.dirty_insns), (unsigned long long)(c.dirty_pumps - o.dirty_pumps),
            (unsigned long long)(c.stores - o.stores), sr, (int32_t)(sr & 1u), (int32_t)((sr >> 10) & 1u), cause,
            (unsigned long long)psx_get_cycle_count(), (double)(c.host_ms - o.host_ms),
            (unsigned long long)(c.chk[0] - o.chk[0]), (unsigned long long)(c.chk[1] - o.chk[1]),
            (unsigned long long)(c.chk[2] - o.chk[2]), (unsigned long long)(c.chk[3] - o.chk[3]),
            (unsigned long long)(c.chk[4] - o.chk[4]), (unsigned long long)(c.chk[5] - o.chk[5]),
            (unsigned long long)(c.ci[0] - o.ci[0]), (unsigned long long)(c.ci[1] - o.ci[1]),
            (unsigned long long)(c.ci[2] - o.ci[2]), (unsigned long long)(c.ci[3] - o.ci[3]),
            (unsigned long long)(c.ci[4] - o.ci[4]), (unsigned long long)(c.ci[5] - o.ci[5]), 0ull, 0ull, 0u,
            (unsigned long long)(c.svc - o.svc), (unsigned long long)(c.idle_n - o.idle_n),
            (unsigned long long)(c.idle_cyc - o.idle_cyc), (unsigned long long)(c.hz_n - o.hz_n),
            (unsigned long long)(c.hz_cyc - o.hz_cyc));
    }
    // Done on every vblank, so a printed difference always spans one frame even when lines are 15
    // frames apart. It must follow the printing, because o refers to this same object.
    p.prev = c;
    if (p.left == 0) {
        // A stall that lasts to the end never reaches STALL_END, so its tables are printed here.
        if (p.stalled) {
            table_print("stall_pcs", "done-still-stalled", &p.stall_pcs);
            table_print("live_pcs", "done-still-stalled", &p.live_pcs);
        }
        std::fprintf(stderr, "post_load_probe DONE: n=%d swap_tot=%llu skip_tot=%llu dirty_tot=%llu gp0_tot=%llu\n",
                     p.index, (unsigned long long)p.tot_swap, (unsigned long long)p.tot_skip,
                     (unsigned long long)p.tot_dirty, (unsigned long long)p.tot_gp0);
        // Matches the 1 set when arming; left is already 0, so later vblanks return at once.
        g_plp_cycle_diag = 0;
    }
}

void runtime_perf_reset(void)
{
    g_runtime_perf = RuntimePerfState{false, false, 5000, 0, 0, 0, 0, 0, 0, false, false, false, 0, 0, {}};
    s_tick = TickMemory();
    g_stack_frame_now = g_stack_used_now_kb = g_stack_used_max_kb = 0;
    __atomic_store_n(&g_stack_prof_seq, 0u, __ATOMIC_RELEASE);
    std::memset(g_stack_prof, 0, sizeof g_stack_prof);
    // A fresh Probe also returns probe_env to -1, so the next arming reads the environment again.
    s_probe = Probe();
    g_plp_cycle_diag = 0;
}
