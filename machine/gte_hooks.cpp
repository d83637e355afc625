/* The runtime's own machinery around the GTE arithmetic. Everything here is
 * per projected vertex or per NCLIP, so the hot paths are flag tests; the
 * geometry-correction cache is indexed directly by screen position and is
 * invalidated by generation, never by clearing 64 MiB. */
#include "machine/gte_hooks.h"

#include <cstdlib>
#include <cstring>

#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_cull.h"
#include "machine/pgxp.h"

// Nonzero while a replay is sandboxed. Projections still compute their results, but the depth
// statistics, dome probe, geometry records and precise NCLIP sign all test it and leave their
// state alone.
int32_t g_gte_replay_sandbox = 0;
// Nesting depth of speculative execution. Above 0, geometry records and lookups are refused and a
// generation change is put off until the depth returns to 0.
uint32_t g_gte_speculative_depth = 0;
// Summary of the widescreen settings, kept by ws_refresh_any so that a hot path can test one word.
// Each setter that changes one of its inputs must refresh it.
int32_t g_gte_ws_any = 0;
// True only while correction is enabled and the cache is allocated; geom_refresh_recording derives
// it from those two.
int32_t g_gte_geom_recording = 0;

/* ---- widescreen ---- */
static int32_t s_ws_xnum = 1, s_ws_xden = 1;
// When set, the horizontal squash applies only to vertices nearer than the far threshold, instead
// of to all of them.
static int32_t s_ws_suppress = 0;
static int32_t s_ws_far_threshold = 900;
// The minimum starts at the largest int32 so that the first sample always replaces it;
// gte_ws_get_sz_stats reports 0 while there are no samples.
static int32_t s_ws_sz_min = 2147483647, s_ws_sz_max = 0;
static uint32_t s_ws_sz_n = 0, s_ws_sz_far = 0;
static int32_t s_ws_dome_on = 0;
static int32_t s_ws_dome_num = 1, s_ws_dome_den = 1;
static uint32_t s_ws_dome_call_sites[32];
static int32_t s_ws_dome_call_sites_n = 0;
/* Nothing captures the guest return address of a projection yet; the dome
 * site test and the probe see 0. */
static uint32_t s_gte_caller_ra = 0;

// One slot per distinct return address. n == 0 marks a free slot, so ra alone does not tell
// whether a slot is in use.
struct DomeProbeEntry {
    uint32_t ra;
    uint32_t n;
    int32_t max_sz;
};
static int32_t s_dome_probe_on = 0;
static int32_t s_dome_probe_thr = 4000;
static DomeProbeEntry s_dome_probe[48];

/* ---- geometry correction ---- */
struct GeomEntry {
    int32_t x;
    int32_t y;
    uint32_t generation;
    uint32_t ambiguous;
};
// Screen positions -1024..1023 on each axis give 2048 entries a side; at 16 bytes each that is the
// 64 MiB table.
#define GEOM_SIDE 2048u
static int32_t s_geom_enabled = 0;
static GeomEntry* s_geom_cache = nullptr;
// Entries are valid only when their generation equals this one. It is never 0, because zero-filled
// entries carry generation 0 and must read as unrecorded.
static uint32_t s_geom_generation = 1;
static uint32_t s_geom_lookups = 0, s_geom_hits = 0, s_geom_miss_unrec = 0, s_geom_miss_ambig = 0;

/* ---- precision timeline, precise NCLIP, sandbox ---- */
static int32_t s_speculative_timeline_invalidated = 0;
// The MAC0 value the stored sign belongs to. gte_nclip_precise_bltz compares against it before it
// uses that sign.
static int32_t s_nclip_last_native = 0;
static uint8_t s_nclip_last_precise_valid = 0;
static int8_t s_nclip_last_precise_sign = 0;
static uint64_t s_nclip_precise_hits = 0, s_nclip_fallbacks = 0, s_nclip_disagreements = 0;
static uint32_t s_gte_replay_saved_caller_ra = 0;

static void ws_refresh_any(void)
{
    g_gte_ws_any = (s_ws_xnum != s_ws_xden) || (s_ws_dome_on && s_ws_dome_num != s_ws_dome_den) || s_dome_probe_on;
}

static int32_t gcd32(int32_t a, int32_t b)
{
    while (b != 0) {
        int32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// The squash factor is 4:3 divided by the display's aspect, in lowest terms. For 16:9, a = 36 and
// b = 48 with gcd 12, so x is scaled by 3/4; a 4:3 display gives 1/1, which turns the squash off.
// Non-positive sizes also give 1/1.
void gte_set_display_aspect(int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0) {
        s_ws_xnum = s_ws_xden = 1;
    } else {
        int32_t a = 4 * height, b = 3 * width;
        int32_t g = gcd32(a, b);
        s_ws_xnum = a / g;
        s_ws_xden = b / g;
    }
    ws_refresh_any();
}

void gte_ws_get_ratio(int32_t* num, int32_t* den)
{
    if (num)
        *num = s_ws_xnum;
    if (den)
        *den = s_ws_xden;
}

int32_t gte_ws_set_suppress(int32_t flag)
{
    s_ws_suppress = flag != 0;
    return s_ws_suppress;
}

void gte_ws_set_far_threshold(int32_t threshold) { s_ws_far_threshold = threshold; }

int32_t gte_ws_get_far_threshold(void) { return s_ws_far_threshold; }

// Reading ends the sampling window: the statistics restart after each call, even when some or all
// of the pointers are null.
void gte_ws_get_sz_stats(int32_t* min, int32_t* max, int32_t* n, int32_t* far_count)
{
    if (min)
        *min = s_ws_sz_n ? s_ws_sz_min : 0;
    if (max)
        *max = s_ws_sz_max;
    if (n)
        *n = (int32_t)s_ws_sz_n;
    if (far_count)
        *far_count = (int32_t)s_ws_sz_far;
    s_ws_sz_min = 2147483647;
    s_ws_sz_max = 0;
    s_ws_sz_n = 0;
    s_ws_sz_far = 0;
}

// Widening is the inverse of the squash: 16 and 9 give d = 36 and m = 48, so far x is scaled by
// 48/36. The ratio is accepted only when it really widens (0 < d < m); anything else becomes 1/1
// and has no effect.
void gte_ws_set_dome_expand(int32_t on, int32_t num, int32_t den)
{
    s_ws_dome_on = on != 0;
    int32_t d = (int32_t)(4u * (uint32_t)den), m = (int32_t)(3u * (uint32_t)num);
    if (d > 0 && d < m) {
        s_ws_dome_num = m;
        s_ws_dome_den = d;
    } else {
        s_ws_dome_num = s_ws_dome_den = 1;
    }
    ws_refresh_any();
}

void gte_ws_configure_dome_sites(const uint32_t* sites, int32_t count)
{
    if (count < 0)
        count = 0;
    if (count > 32)
        count = 32;
    if (count > 0 && sites == nullptr)
        count = 0;
    s_ws_dome_call_sites_n = count;
    // The top three address bits are dropped so that the mirrored segments compare equal:
    // 0x80012340 and 0xA0012340 both become 0x00012340. at_dome_site masks its side the same way.
    for (int32_t i = 0; i < count; ++i)
        s_ws_dome_call_sites[i] = sites[i] & 0x1FFFFFFFu;
}

// Switching on clears the table, while switching off keeps it so the results can still be dumped.
// A threshold of 0 or less leaves the current one in place.
void gte_dome_probe(int32_t on, int32_t threshold)
{
    if (on) {
        s_dome_probe_on = 1;
        std::memset(s_dome_probe, 0, sizeof s_dome_probe);
    } else {
        s_dome_probe_on = 0;
    }
    if (threshold > 0)
        s_dome_probe_thr = threshold;
    ws_refresh_any();
}

// Used slots are packed to the front of the output arrays, which may each be null. The return
// value is how many were written, at most capacity.
int32_t gte_dome_probe_dump(int32_t* ras, int32_t* counts, int32_t* max_szs, int32_t capacity)
{
    if (capacity < 1)
        return 0;
    int32_t k = 0;
    for (const DomeProbeEntry& e : s_dome_probe) {
        if (k >= capacity)
            break;
        if (e.n == 0)
            continue;
        if (ras)
            ras[k] = (int32_t)e.ra;
        if (counts)
            counts[k] = (int32_t)e.n;
        if (max_szs)
            max_szs[k] = e.max_sz;
        ++k;
    }
    return k;
}

// The product is taken in 64 bits before dividing, and the division truncates toward zero: -5
// scaled by 3/4 gives -3.
static inline int64_t scale(int64_t p, int32_t a, int32_t b) { return (p * a) / b; }

static inline void count_z(int32_t z)
{
    if (g_gte_replay_sandbox)
        return;
    if (z < s_ws_sz_min)
        s_ws_sz_min = z;
    if (z > s_ws_sz_max)
        s_ws_sz_max = z;
    s_ws_sz_n++;
}

static bool at_dome_site(void)
{
    // A MIPS jump-and-link returns past its delay slot, so the call instruction itself sits 8
    // bytes before the return address.
    uint32_t site = (s_gte_caller_ra - 8u) & 0x1FFFFFFFu;
    for (int32_t i = 0; i < s_ws_dome_call_sites_n; ++i)
        if (s_ws_dome_call_sites[i] == site)
            return true;
    return false;
}

static void dome_probe_note(int32_t z)
{
    if (g_gte_replay_sandbox || !s_dome_probe_on || z < s_dome_probe_thr)
        return;
    DomeProbeEntry* chosen = nullptr;
    DomeProbeEntry* free_entry = nullptr;
    for (DomeProbeEntry& e : s_dome_probe) {
        // The n != 0 test keeps a free slot, whose ra is 0, from matching a caller address of 0.
        if (e.n != 0 && e.ra == s_gte_caller_ra) {
            chosen = &e;
            break;
        }
        if (e.n == 0 && free_entry == nullptr)
            free_entry = &e;
    }
    if (chosen == nullptr)
        chosen = free_entry;
    // With all 48 slots taken by other addresses, a new one is dropped and nothing is evicted.
    if (chosen == nullptr)
        return;
    chosen->n++;
    chosen->ra = s_gte_caller_ra;
    if (z > chosen->max_sz)
        chosen->max_sz = z;
}

// Squashes x for a wide display, then may widen far geometry. Without suppression every vertex is
// squashed and the dome step is skipped. With suppression and the default threshold of 900, z =
// 899 is squashed, while z = 900 keeps its x and is widened if the dome is on. When no squash
// applies, the dome step runs on its own, unless the picture is presented at native 4:3.
int64_t gte_ws_adjust_x(int64_t p, int32_t z)
{
    bool squash = s_ws_xnum != s_ws_xden && gpu_ws_present_native_43() == 0;
    if (squash && s_ws_dome_call_sites_n > 0 && at_dome_site())
        squash = false;
    // These two flags keep a vertex that passes through both the suppression branch and the dome
    // step from being counted twice.
    bool counted = false, counted_far = false, dome_step = !squash;
    if (squash) {
        if (!s_ws_suppress) {
            p = scale(p, s_ws_xnum, s_ws_xden);
        } else {
            count_z(z);
            counted = true;
            if (z < s_ws_far_threshold) {
                p = scale(p, s_ws_xnum, s_ws_xden);
            } else {
                if (!g_gte_replay_sandbox)
                    s_ws_sz_far++;
                counted_far = true;
                dome_step = s_ws_dome_on != 0;
            }
        }
    }
    if (dome_step && s_ws_dome_on && s_ws_dome_num != s_ws_dome_den && gpu_ws_present_native_43() == 0) {
        if (!counted)
            count_z(z);
        if (z >= s_ws_far_threshold) {
            p = scale(p, s_ws_dome_num, s_ws_dome_den);
            if (!g_gte_replay_sandbox && !counted_far)
                s_ws_sz_far++;
        }
    }
    dome_probe_note(z);
    return p;
}

/* ---- geometry correction ---- */

static void geom_refresh_recording(void) { g_gte_geom_recording = s_geom_enabled && s_geom_cache != nullptr; }

static void geom_advance_generation(void)
{
    // When the counter wraps to 0, old entries could match a reused number, so this is the one
    // case where the table is cleared. Counting then resumes at 1.
    if (++s_geom_generation == 0) {
        if (s_geom_cache)
            std::memset(s_geom_cache, 0, sizeof(GeomEntry) * GEOM_SIDE * GEOM_SIDE);
        s_geom_generation = 1;
    }
}

void gte_geometry_correction_set(int32_t on)
{
    s_geom_lookups = s_geom_hits = s_geom_miss_unrec = s_geom_miss_ambig = 0;
    if (on) {
        s_geom_enabled = 1;
        // The table is allocated once and kept when correction is switched off. Switching it on
        // again reuses it, and the generation step below makes its old contents invalid. A failed
        // allocation leaves correction disabled.
        if (s_geom_cache == nullptr) {
            s_geom_cache = (GeomEntry*)std::calloc((size_t)GEOM_SIDE * GEOM_SIDE, sizeof(GeomEntry));
            if (s_geom_cache == nullptr)
                s_geom_enabled = 0;
        }
    } else {
        s_geom_enabled = 0;
    }
    geom_refresh_recording();
    geom_advance_generation();
    gpu_pgxp_rederive_enable();
}

int32_t gte_geometry_correction_enabled(void) { return s_geom_enabled; }

uint32_t gte_geometry_correction_hits(void) { return s_geom_hits; }

void gte_geometry_correction_stats(uint32_t* lookups, uint32_t* hits, uint32_t* miss_unrecorded,
                                   uint32_t* miss_ambiguous)
{
    if (lookups)
        *lookups = s_geom_lookups;
    if (hits)
        *hits = s_geom_hits;
    if (miss_unrecorded)
        *miss_unrecorded = s_geom_miss_unrec;
    if (miss_ambiguous)
        *miss_ambiguous = s_geom_miss_ambig;
}

// Row-major index with both axes shifted by 1024, so (-1024, -1024) is entry 0 and (0, 0) is entry
// 1024 * 2048 + 1024 = 2098176. The caller must have range-checked both coordinates.
static inline GeomEntry* geom_entry(int32_t sx, int32_t sy)
{
    return &s_geom_cache[(uint32_t)(sy + 1024) * GEOM_SIDE + (uint32_t)(sx + 1024)];
}

void gte_geometry_correction_record(int32_t x, int32_t y, uint32_t sxy)
{
    if (g_gte_replay_sandbox || g_gte_speculative_depth != 0 || !s_geom_enabled || s_geom_cache == nullptr)
        return;
    int32_t sx = (int16_t)sxy, sy = (int16_t)(sxy >> 16);
    // The outermost positions -1024 and 1023 are not recorded: the GTE saturates screen
    // coordinates to them, so unrelated off-screen vertices would meet there. Lookups at those
    // positions count as unrecorded misses.
    if (sx < -1023 || sx > 1022 || sy < -1023 || sy > 1022)
        return;
    GeomEntry* e = geom_entry(sx, sy);
    // The first record of a generation claims the entry. Repeating the same precise position is
    // harmless, but a different one on the same pixel marks it ambiguous until the next
    // generation, since a lookup could not tell which was meant.
    if (e->generation != s_geom_generation) {
        e->x = x;
        e->y = y;
        e->generation = s_geom_generation;
        e->ambiguous = 0;
    } else if (e->x != x || e->y != y) {
        e->ambiguous = 1;
    }
}

// Returns 1 and fills the non-null outputs only for an unambiguous entry of the current
// generation; on 0 the outputs are untouched. Calls refused by the state or range checks do not
// count as lookups.
int32_t gte_geometry_correction_lookup(uint32_t sxy, int32_t* x, int32_t* y)
{
    if (g_gte_speculative_depth != 0 || !s_geom_enabled || s_geom_cache == nullptr)
        return 0;
    int32_t sx = (int16_t)sxy, sy = (int16_t)(sxy >> 16);
    if (sx < -1024 || sx > 1023 || sy < -1024 || sy > 1023)
        return 0;
    s_geom_lookups++;
    const GeomEntry* e = geom_entry(sx, sy);
    if (e->generation != s_geom_generation) {
        s_geom_miss_unrec++;
        return 0;
    }
    if (e->ambiguous) {
        s_geom_miss_ambig++;
        return 0;
    }
    if (x)
        *x = e->x;
    if (y)
        *y = e->y;
    s_geom_hits++;
    return 1;
}

/* ---- precision timeline ---- */

void gte_precision_timeline_invalidate(void)
{
    pgxp_invalidate_all();
    // Precision records go at once, but the geometry cache cannot be read or written during
    // speculation, so its generation step waits for the outermost end.
    if (g_gte_speculative_depth != 0)
        s_speculative_timeline_invalidated = 1;
    else
        geom_advance_generation();
}

void gte_precision_speculative_begin(void)
{
    // Only the outermost begin clears the flag; a nested one would otherwise lose an invalidation
    // already requested by the enclosing level.
    if (g_gte_speculative_depth == 0)
        s_speculative_timeline_invalidated = 0;
    g_gte_speculative_depth++;
    pgxp_suppress_begin();
}

void gte_precision_speculative_end(void)
{
    // An unmatched end returns before touching the suppression, so the depth cannot wrap below 0.
    if (g_gte_speculative_depth == 0)
        return;
    pgxp_suppress_end();
    if (--g_gte_speculative_depth == 0 && s_speculative_timeline_invalidated) {
        geom_advance_generation();
        s_speculative_timeline_invalidated = 0;
    }
}

void gte_precision_tracking_set(int32_t on) { pgxp_set_enabled(on); }

void gte_precision_store_word(uint32_t address, uint32_t reg)
{
    if (g_gte_replay_sandbox)
        return;
    uint32_t r = reg & 0xFFu;
    // Data registers 12 to 15 are the screen coordinate FIFO (SXY0, SXY1, SXY2 and SXYP); stores
    // of other registers are not passed on.
    if (r >= 12 && r <= 15)
        pgxp_store_gte_reg(address, reg);
}

void gte_precision_invalidate_word(void) {}

int32_t gte_precision_load_word(uint32_t address, uint32_t word, int32_t* x, int32_t* y, uint16_t* z)
{
    if (g_gte_speculative_depth != 0)
        return 0;
    return pgxp_load_precise_word(address, word, x, y, z);
}

/* ---- precise NCLIP ---- */

void gte_nclip_precise_record(int32_t mac0, uint32_t sxy0, uint32_t sxy1, uint32_t sxy2)
{
    // The native result is noted and the old sign dropped before any early return, so a sign from
    // an earlier NCLIP cannot be paired with this one.
    s_nclip_last_native = mac0;
    s_nclip_last_precise_valid = 0;
    if (g_gte_speculative_depth != 0 || g_gte_replay_sandbox || !gpu_ws_precise_nclip_enabled())
        return;
    int32_t x0, y0, x1, y1, x2, y2;
    // All three vertices need a precise record that passes the check against their packed SXY
    // word; one failure makes the whole triangle fall back to the native result.
    if (!pgxp_get_gte_sxy_checked(0, sxy0, 1, &x0, &y0) || !pgxp_get_gte_sxy_checked(1, sxy1, 1, &x1, &y1) ||
        !pgxp_get_gte_sxy_checked(2, sxy2, 1, &x2, &y2)) {
        s_nclip_fallbacks++;
        return;
    }
    s_nclip_precise_hits++;
    // Cross product of the edges from vertex 0, the same orientation as MAC0. For (0,0), (2,0),
    // (0,2) it is 2 * 2 - 0 * 0 = 4, so the sign is 1.
    int64_t a = (int64_t)(x1 - x0) * (int64_t)(y2 - y0);
    int64_t b = (int64_t)(y1 - y0) * (int64_t)(x2 - x0);
    int64_t d = a - b;
    if (d < 0) {
        s_nclip_last_precise_sign = -1;
        // A native zero counts as a disagreement when the precise area is nonzero; a precise zero
        // never counts as one.
        if (mac0 >= 0)
            s_nclip_disagreements++;
    } else if (d == 0) {
        s_nclip_last_precise_sign = 0;
    } else {
        s_nclip_last_precise_sign = 1;
        if (mac0 <= 0)
            s_nclip_disagreements++;
    }
    s_nclip_last_precise_valid = 1;
}

void gte_nclip_precise_stats(uint64_t* hits, uint64_t* fallbacks, uint64_t* disagreements)
{
    if (hits)
        *hits = s_nclip_precise_hits;
    if (fallbacks)
        *fallbacks = s_nclip_fallbacks;
    if (disagreements)
        *disagreements = s_nclip_disagreements;
}

// Decides a branch-if-negative on value. The precise sign is used only when value equals the last
// native MAC0; otherwise the answer is the value's own sign bit, 0 or 1.
int32_t gte_nclip_precise_bltz(uint32_t value)
{
    if (s_nclip_last_precise_valid && (int32_t)value == s_nclip_last_native)
        return s_nclip_last_precise_sign == -1 ? 1 : 0;
    return (int32_t)(value >> 31);
}

/* ---- replay sandbox ---- */

int32_t gte_replay_side_effects_begin(void)
{
    if (g_gte_replay_sandbox)
        return 0;
    g_gte_replay_sandbox = 1;
    s_gte_replay_saved_caller_ra = s_gte_caller_ra;
    pgxp_suppress_begin();
    return 1;
}

void gte_replay_side_effects_end(void)
{
    if (!g_gte_replay_sandbox)
        return;
    pgxp_suppress_end();
    s_gte_caller_ra = s_gte_replay_saved_caller_ra;
    g_gte_replay_sandbox = 0;
}

/* ---- start-up ---- */

void gte_hooks_reset_for_boot(void)
{
    s_ws_sz_min = 2147483647;
    s_ws_sz_max = 0;
    s_ws_sz_n = 0;
    s_ws_sz_far = 0;
    s_gte_caller_ra = 0;
    std::memset(s_dome_probe, 0, sizeof s_dome_probe);
    s_geom_lookups = s_geom_hits = s_geom_miss_unrec = s_geom_miss_ambig = 0;
    // Drops the recorded positions without touching the table. The user settings (aspect, dome,
    // thresholds, correction on or off) are not reset here.
    geom_advance_generation();
    g_gte_speculative_depth = 0;
    s_speculative_timeline_invalidated = 0;
    s_nclip_last_native = 0;
    s_nclip_last_precise_valid = 0;
    s_nclip_last_precise_sign = 0;
    s_nclip_precise_hits = s_nclip_fallbacks = s_nclip_disagreements = 0;
    g_gte_replay_sandbox = 0;
    s_gte_replay_saved_caller_ra = 0;
}

/* ---- diagnostic stubs ---- */

uint64_t gte_get_exec_count(void) { return 0; }
uint64_t gte_rtp_ring_total(void) { return 0; }
uint64_t gte_latch_total(void) { return 0; }
uint64_t gte_intpl_ring_total(void) { return 0; }

// Leaves an empty string in a usable buffer and reports length 0, so callers can print the result
// without a special case.
static int32_t empty_json(char* buffer, int32_t size)
{
    if (buffer != nullptr && size != 0)
        buffer[0] = '\0';
    return 0;
}

int32_t gte_rtp_ring_dump_json(char* buffer, int32_t size, int32_t) { return empty_json(buffer, size); }
int32_t gte_intpl_ring_dump_json(char* buffer, int32_t size, int32_t) { return empty_json(buffer, size); }
int32_t gte_latch_dump_json(char* buffer, int32_t size, int32_t) { return empty_json(buffer, size); }
int32_t gte_fstat_dump_json(char* buffer, int32_t size, int32_t) { return empty_json(buffer, size); }
