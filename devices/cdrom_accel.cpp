// CD-ROM load acceleration: consumer waits that keep a fast stream from
// outrunning the guest, game-specific warm routes, the boost after a state
// load, and the burst record behind the load queries.
#include <cstdio>
#include <cstring>

#include "devices/cdrom.h"
#include "devices/cdrom_internal.h"
#include "host/host_frame.h"
#include "platform/clock.h"
#include "platform/env.h"

namespace kvcd {

constexpr int kMaxRoutes = 16;
constexpr int kMaxRouteLbas = 64;
// In guest cycles from now: the longest delay that boost_clamp leaves on a command, a data read or
// an interrupt.
constexpr uint32_t kBoostCap = 4096;
// Three seconds at 60 vblanks a second.
constexpr int32_t kBoostVblanks = 180;

// A known sequence of seek targets. A Setloc to arm_lba arms the route, one to lbas[0] starts it,
// and the rest must follow in order. Only the first count entries are valid.
struct WarmRoute {
    int32_t arm_lba;
    int32_t lbas[kMaxRouteLbas];
    int32_t count;
    // Sectors per frame, kept within 1 to 4096 at registration because warm_route_delay divides by
    // it.
    int32_t rate;
};

static WarmRoute s_warm_routes[kMaxRoutes];
static int32_t s_warm_routes_count;
static int32_t s_warm_route_configured, s_warm_route_enabled;
// The tracker is idle, armed or active, with at most one of the armed and active flags set. The
// LBA and index fields use -1 for none, since 0 is a valid value for both.
static int32_t s_warm_route_armed, s_warm_route_armed_lba = -1;
static int32_t s_warm_route_active, s_warm_route_active_index = -1;
// Index into lbas of the entry expected next; it equals the route's count once the whole sequence
// has been seen.
static int32_t s_warm_route_next, s_warm_route_last_lba = -1;
static uint64_t s_warm_route_matches, s_warm_route_mismatches, s_warm_route_sectors;
static uint64_t s_warm_route_consumer_waits, s_warm_route_consumer_wait_cycles;
static int32_t s_savestate_cd_boost_vblanks;
static CdromBurst s_bursts[CDROM_BURST_RECORDS];
// Bursts opened since init, not the number stored. The newest one lies in slot (count - 1) %
// CDROM_BURST_RECORDS, so the count must be above 0 before that slot is used.
static uint64_t s_burst_count;
static int32_t s_probe_env = -1;

// Returns the tracker to idle but keeps the registered routes and the statistics.
static void tracker_reset()
{
    s_warm_route_armed = 0;
    s_warm_route_armed_lba = -1;
    s_warm_route_active = 0;
    s_warm_route_active_index = -1;
    s_warm_route_next = 0;
    s_warm_route_last_lba = -1;
}

void accel_reset_routes()
{
    std::memset(s_warm_routes, 0, sizeof s_warm_routes);
    s_warm_routes_count = 0;
    s_warm_route_configured = s_warm_route_enabled = 0;
    tracker_reset();
    s_warm_route_matches = s_warm_route_mismatches = s_warm_route_sectors = 0;
    s_warm_route_consumer_waits = s_warm_route_consumer_wait_cycles = 0;
}

void accel_reset_for_init()
{
    accel_reset_routes();
    s_savestate_cd_boost_vblanks = 0;
    s_probe_env = -1;
    std::memset(s_bursts, 0, sizeof s_bursts);
    s_burst_count = 0;
}

int32_t warm_route_active() { return s_warm_route_active; }

int32_t warm_route_delay()
{
    // Without a valid active route there is no rate to divide by, so a fixed delay is returned.
    if (s_warm_route_active_index < 0 || s_warm_route_active_index >= s_warm_routes_count)
        return 17640;
    int32_t w = kFrameCycles / s_warm_routes[s_warm_route_active_index].rate;
    // The floor keeps high rates from making sectors due almost at once: a quotient of 300 cycles
    // becomes 500.
    return w < 500 ? 500 : w;
}

void warm_route_count_sector() { s_warm_route_sectors += 1; }

static void route_mismatch()
{
    s_warm_route_mismatches += 1;
    tracker_reset();
}

void warm_route_on_setloc(int32_t r)
{
    if (!s_warm_route_configured || !s_warm_route_enabled)
        return;
    // Arm addresses are checked first, even while a route is active, so a guest that starts the
    // sequence over re-arms it without counting a mismatch.
    for (int i = 0; i < s_warm_routes_count; ++i) {
        if (s_warm_routes[i].arm_lba == r) {
            tracker_reset();
            s_warm_route_armed = 1;
            s_warm_route_armed_lba = r;
            s_warm_route_last_lba = r;
            return;
        }
    }
    if (s_warm_route_active) {
        // Setting the same target again, as a retry does, neither advances nor breaks the route.
        if (r == s_warm_route_last_lba)
            return;
        int32_t idx = s_warm_route_active_index;
        // With arm_lba 100 and lbas {200, 300}, Setloc 100 arms, 200 activates with next = 1, and
        // 300 matches lbas[1] and makes next 2. The count test then fails, so the route stays
        // active until a Setloc to some other address ends it as a mismatch.
        if (idx >= 0 && idx < s_warm_routes_count && s_warm_route_next < s_warm_routes[idx].count &&
            s_warm_routes[idx].lbas[s_warm_route_next] == r) {
            s_warm_route_last_lba = r;
            s_warm_route_next += 1;
            return;
        }
        route_mismatch();
        return;
    }
    if (s_warm_route_armed) {
        // Routes may share an arm address; the first entry tells them apart, and the earliest
        // registered match wins. lbas[0] exists because registration refuses empty routes.
        for (int i = 0; i < s_warm_routes_count; ++i) {
            if (s_warm_routes[i].arm_lba == s_warm_route_armed_lba && s_warm_routes[i].lbas[0] == r) {
                s_warm_route_active_index = i;
                s_warm_route_matches += 1;
                s_warm_route_armed = 0;
                s_warm_route_armed_lba = -1;
                s_warm_route_active = 1;
                s_warm_route_next = 1;
                s_warm_route_last_lba = r;
                return;
            }
        }
        // The Setloc straight after arming has to start a route. Otherwise the tracker disarms,
        // and only a new Setloc to an arm address can bring it back.
        s_warm_route_mismatches += 1;
        s_warm_route_armed = 0;
        s_warm_route_armed_lba = -1;
    }
}

static int32_t accelerated_stream()
{
    // Streams with XA active, with any mode bit of 0x68 set, or at divisor 1 are left out and
    // never made to wait for the guest.
    return !g.xa_stream_active && !(g.mode_reg & 0x68) && g_speed_divisor != 1;
}

// Both waits end after one real sector time: a guest that polls without
// acknowledging still gets its data at the pace of a real drive.
int32_t consumer_wait_holds(uint32_t n)
{
    bool route = s_warm_route_active;
    if (!route && !accelerated_stream())
        return 0;
    // Tested before n is added: with a sector time of 1000 and n = 400, calls at 0, 400 and 800
    // hold, and the fourth, at 1200, lets the sector through.
    if (guest_ready() || g.accel_block_accum >= real_sector_time())
        return 0;
    if (route) {
        s_warm_route_consumer_waits += 1;
        s_warm_route_consumer_wait_cycles += n;
    } else {
        g.accel_consumer_waits += 1;
        g.accel_consumer_wait_cycles += n;
    }
    g.accel_block_accum += (int32_t)n;
    return 1;
}

uint32_t consumer_wait_remaining()
{
    // 0xFFFFFFFF means that no wait limits the next event. Only warm routes report a deadline
    // here, though consumer_wait_holds also holds other accelerated streams.
    if (!s_warm_route_active || guest_ready())
        return 0xFFFFFFFFu;
    int32_t left = real_sector_time() - g.accel_block_accum;
    return left > 0 ? (uint32_t)left : 0xFFFFFFFFu;
}

void burst_note_sector()
{
    uint32_t frame = (uint32_t)s_frame_count;
    uint64_t tick = platform_monotonic_ns() / 1000000u;
    CdromBurst* b = nullptr;
    if (s_burst_count > 0) {
        b = &s_bursts[(s_burst_count - 1) % CDROM_BURST_RECORDS];
        // With last_frame 100, a sector at frame 130 still joins the burst and one at 131 starts a
        // new one.
        if ((uint64_t)b->last_frame + 30 < s_frame_count)
            b = nullptr;
    }
    if (!b) {
        b = &s_bursts[s_burst_count % CDROM_BURST_RECORDS];
        s_burst_count += 1;
        std::memset(b, 0, sizeof *b);
        b->first_frame = frame;
        b->first_tick = tick;
    }
    b->sectors += 1;
    b->last_frame = frame;
    b->last_tick = tick;
    bool valid = s_warm_route_active_index >= 0 && s_warm_route_active_index < s_warm_routes_count;
    b->rate = s_warm_route_active && valid ? s_warm_routes[s_warm_route_active_index].rate : g_instant_rate;
    b->divisor = s_warm_route_active ? 0 : g_speed_divisor;
}

// Only ever shortens delays: a command due in 50000 cycles becomes due in 4096, one due in 1000 is
// left alone. XA streams keep their read delay.
static void boost_clamp(bool report)
{
    uint64_t cap = now() + kBoostCap;
    if (g.pending.active && g.pending.due > cap) {
        if (report)
            std::fprintf(stderr, "cdrom: savestate clamped pending cmd=0x%02X delay %d -> %d\n", g.pending.cmd,
                         (int)(g.pending.due - now()), (int)kBoostCap);
        g.pending.due = cap;
    }
    if (g.reading && !g.xa_stream_active && g.read_delay > (int32_t)kBoostCap) {
        if (report)
            std::fprintf(stderr, "cdrom: savestate clamped read_delay %d -> %d\n", g.read_delay, (int)kBoostCap);
        g.read_delay = (int32_t)kBoostCap;
        // Moved along with read_delay so that the timing schedule agrees with the shortened wait.
        g.timing_next_due = cap;
    }
    if (g.irq_present_due > cap)
        g.irq_present_due = cap;
}

} // namespace kvcd

using namespace kvcd;

void cdrom_register_warm_route(int32_t arm_lba, const int32_t* lbas, uint32_t count, int32_t rate)
{
    // Bad arguments and a seventeenth route are dropped silently; the caller gets no result to
    // check.
    if (count < 1 || count > kMaxRouteLbas || !lbas || arm_lba < 0 || s_warm_routes_count >= kMaxRoutes)
        return;
    WarmRoute& r = s_warm_routes[s_warm_routes_count++];
    r.arm_lba = arm_lba;
    std::memcpy(r.lbas, lbas, count * sizeof(int32_t));
    r.count = (int32_t)count;
    r.rate = rate < 1 ? 1 : (rate > 4096 ? 4096 : rate);
    // Registering also turns routes back on after cdrom_warm_route_set_enabled(0), and abandons
    // any sequence being followed.
    s_warm_route_configured = 1;
    s_warm_route_enabled = 1;
    tracker_reset();
}

int32_t cdrom_warm_route_set_enabled(int32_t enabled)
{
    s_warm_route_enabled = enabled ? 1 : 0;
    // Disabling drops an active route at once. Enabling starts from idle, so the guest must reach
    // an arm address again.
    if (!enabled)
        tracker_reset();
    return s_warm_route_enabled;
}

void cdrom_accelerate_after_savestate(void)
{
    s_savestate_cd_boost_vblanks = kBoostVblanks;
    bool report = platform_env_cached(&s_probe_env, "PSX_POST_LOAD_PROBE", platform_env_starts_with_1) != 0;
    // Clamps at once, so delays restored with the state do not have to wait for the first vblank.
    boost_clamp(report);
    if (report)
        std::fprintf(stderr, "cdrom: savestate boost armed for %d vblanks (delay cap %d)\n", kBoostVblanks,
                     (int)kBoostCap);
}

void cdrom_savestate_boost_vblank(void)
{
    if (s_savestate_cd_boost_vblanks <= 0)
        return;
    // Repeated on each boosted vblank because commands and reads begun after the load bring new,
    // longer delays.
    boost_clamp(false);
    s_savestate_cd_boost_vblanks -= 1;
}

int32_t cdrom_savestate_cd_wait_active(void)
{
    if (s_savestate_cd_boost_vblanks <= 0)
        return 0;
    // A command whose due time has passed no longer counts as a wait; a data read counts for as
    // long as it runs.
    if (g.pending.active && now() < g.pending.due)
        return 1;
    return g.reading && !g.xa_stream_active;
}

int32_t cdrom_savestate_boost_vblanks_remaining(void) { return s_savestate_cd_boost_vblanks; }

int32_t cdrom_load_in_progress(void)
{
    if (g.xa_stream_active)
        return 0;
    if (g.reading)
        return 1;
    if (s_burst_count > 0) {
        const CdromBurst& b = s_bursts[(s_burst_count - 1) % CDROM_BURST_RECORDS];
        // Same 30-frame window as burst_note_sector, so this turns 0 on the frame where another
        // sector would open a new burst.
        if ((uint64_t)b.last_frame + 30 >= s_frame_count)
            return 1;
    }
    return 0;
}

int32_t cdrom_data_read_active(void) { return g.reading && !g.xa_stream_active; }

// The mode bits make this true as soon as such a read is running, even before an XA stream is
// active.
int32_t cdrom_fmv_stream_pending(void) { return g.xa_stream_active || (g.reading && (g.mode_reg & 0x68)); }

int32_t cdrom_get_bursts(CdromBurst* out, int32_t capacity)
{
    if (capacity <= 0)
        return 0;
    uint64_t have = s_burst_count < CDROM_BURST_RECORDS ? s_burst_count : CDROM_BURST_RECORDS;
    int32_t n = 0;
    // Walks back from the newest: with 130 bursts recorded, i = 0 reads slot 129 % 128 = 1 and i =
    // 127 reads slot 2, the oldest still held.
    for (uint64_t i = 0; i < have && n < capacity; ++i, ++n)
        if (out)
            out[n] = s_bursts[(s_burst_count - 1 - i) % CDROM_BURST_RECORDS];
    return n;
}

uint64_t cdrom_get_burst_total(void) { return s_burst_count; }

int32_t cdrom_warm_route_stats_json(char* buf, int32_t size)
{
    if (!buf || size <= 0)
        return size;
    // Describes the active route, or the first registered one when none is active. With neither,
    // the output carries -1 for arm_lba and 0 for entries and rate.
    const WarmRoute* r = nullptr;
    if (s_warm_route_active && s_warm_route_active_index >= 0 && s_warm_route_active_index < s_warm_routes_count)
        r = &s_warm_routes[s_warm_route_active_index];
    else if (!s_warm_route_active && s_warm_routes_count > 0)
        r = &s_warm_routes[0];
    return std::snprintf(
        buf, (size_t)size,
        "\"configured\":%d,\"enabled\":%d,\"armed\":%d,\"active\":%d,\"routes\":%d,\"active_route\":%d,"
        "\"arm_lba\":%d,\"route_entries\":%d,\"next_entry\":%d,\"rate\":%d,\"matches\":%llu,\"mismatches\":%llu,"
        "\"sectors\":%llu,\"consumer_waits\":%llu,\"consumer_wait_cycles\":%llu",
        s_warm_route_configured, s_warm_route_enabled, s_warm_route_armed, s_warm_route_active,
        s_warm_routes_count, s_warm_route_active ? s_warm_route_active_index : -1, r ? r->arm_lba : -1,
        r ? r->count : 0, s_warm_route_next, r ? r->rate : 0, (unsigned long long)s_warm_route_matches,
        (unsigned long long)s_warm_route_mismatches, (unsigned long long)s_warm_route_sectors,
        (unsigned long long)s_warm_route_consumer_waits, (unsigned long long)s_warm_route_consumer_wait_cycles);
}
