/* View-cone and angle widening: half-angle constants and direction-based
 * cull tests re-decided for the wider view, with per-object hysteresis so
 * that objects at the widened edge do not flicker, and a guard that never
 * fills the game's fixed-size queues. */
#include <cmath>
#include <cstring>

#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_cull.h"
#include "gpu/gpu_ws_internal.h"
#include "machine/memory.h"

// Re-decides two kinds of guest visibility checks for a wider picture: half-angle constants and
// tests against the camera's forward direction. Setup fills tables of instruction addresses, and
// the site functions match an address and instruction word against them. Angle sites go through
// angle_apply, while cone sites pass guest registers to psx_ws_aspect_cone_result, which tries
// zones of growing width and remembers its verdict per object in s_objects. The margin from
// psx_ws_x_margin drives both, and at 0 the plain value or verdict comes back. Installing a new
// cone table discards the object history.
#define WS_ANGLE_MAX 64
#define WS_CONE_MAX 64
#define WS_CONE_SLOTS 512

// Address and instruction word both have to agree, so different code loaded at the same address is
// left alone.
struct WsAngleSite {
    uint32_t address;
    uint32_t expected;
};
static WsAngleSite s_angle[WS_ANGLE_MAX];
static int32_t s_angle_n = 0;
static uint64_t s_angle_calls = 0, s_angle_identity = 0;
static uint32_t s_angle_max_vanilla = 0, s_angle_max_widened = 0;

// Indexes both the per-site counters and s_totals. Besides C_CALLS, a call adds to exactly one of
// the outcomes.
enum { C_CALLS, C_IDENTITY, C_VANILLA, C_VISIBLE, C_GUARD, C_HYST, C_OUTSIDE, C_QUEUE, C_COUNT };

struct WsAspectConeSite {
    uint32_t address;
    uint32_t expected;
    int32_t cosine_threshold;
    // Guest register numbers, masked to 0..31 at setup so that they can index gpr directly.
    uint8_t object_reg, x_reg, z_reg, y_reg;
    uint8_t queue_guard;
    uint64_t counters[C_COUNT];
};

// History for one pair of site and object. An object of 0 marks a free slot, and kept holds the
// last verdict, which decides whether the hysteresis zone applies.
struct WsAspectConeObject {
    uint32_t site;
    uint32_t object;
    uint32_t last_frame;
    uint8_t kept;
};

static WsAspectConeSite s_cone[WS_CONE_MAX];
static int32_t s_cone_n = 0;
static uint32_t s_forward_addr = 0, s_type_offset = 0, s_queue_reserve = 0;
static int32_t s_hysteresis = 0;
static uint32_t s_queue_addr[3], s_queue_cap[3], s_queue_mask[3];
static uint64_t s_totals[C_COUNT];
static uint32_t s_highwater[3];
static WsAspectConeObject s_objects[WS_CONE_SLOTS];
// Set once a widened decision has been made, so the history is cleared a single time when widening
// stops.
static int32_t s_wide_latched = 0;

/* ---- angle sites ---- */

void ws_cone_reset_runtime(void)
{
    s_angle_calls = s_angle_identity = 0;
    s_angle_max_vanilla = s_angle_max_widened = 0;
    std::memset(s_totals, 0, sizeof s_totals);
    std::memset(s_highwater, 0, sizeof s_highwater);
    std::memset(s_objects, 0, sizeof s_objects);
    s_wide_latched = 0;
}

void gpu_ws_set_angle_sites(const uint32_t* sites, const uint32_t* expected, int32_t count)
{
    // A missing array empties the table, and a count above 64 is cut. The address mask below drops
    // the segment bits, so cached and uncached aliases of an address match alike.
    s_angle_n = sites && expected ? (count < 0 ? 0 : (count > WS_ANGLE_MAX ? WS_ANGLE_MAX : count)) : 0;
    for (int32_t i = 0; i < s_angle_n; i++)
        s_angle[i] = WsAngleSite{sites[i] & 0x1FFFFFFFu, expected[i]};
    s_angle_calls = s_angle_identity = 0;
    s_angle_max_vanilla = s_angle_max_widened = 0;
}

// Angles use 4096 units a turn. The tangent is scaled rather than the angle, because screen
// position grows with the tangent, and 160 is half of a 320-pixel view. With a = 512 (45 degrees)
// and m = 53 the result is atan(1.33125), or 604 units.
int32_t psx_ws_widen_angle_q12(int32_t a, int32_t m)
{
    if (m <= 0 || a == 0)
        return a;
    // The unsigned compare catches negative angles as well as those of 90 degrees (1024) and more,
    // where the tangent no longer describes a half-angle.
    if ((uint32_t)a > 1023u)
        return 1023;
    const double two_pi = 6.283185307179586476925286766559;
    const double t = std::tan(a * two_pi / 4096.0) * ((m + 160) / 160.0);
    long r = std::lround(std::atan(t) * 4096.0 / two_pi);
    r = r < 1 ? 1 : (r > 1023 ? 1023 : r);
    return (int32_t)r;
}

static int32_t angle_apply(int32_t imm)
{
    s_angle_calls++;
    const int32_t m = psx_ws_x_margin();
    if (m <= 0) {
        s_angle_identity++;
        return imm;
    }
    const int32_t r = psx_ws_widen_angle_q12(imm, m);
    s_angle_max_vanilla = (uint32_t)imm > s_angle_max_vanilla ? (uint32_t)imm : s_angle_max_vanilla;
    s_angle_max_widened = (uint32_t)r > s_angle_max_widened ? (uint32_t)r : s_angle_max_widened;
    return r;
}

int32_t psx_ws_angle_site(uint32_t address, uint32_t word, int32_t* out)
{
    if (PSX_LIKELY(s_angle_n == 0))
        return 0;
    const uint32_t a = address & 0x1FFFFFFFu;
    for (int32_t i = 0; i < s_angle_n; i++) {
        if (s_angle[i].address != a || s_angle[i].expected != word)
            continue;
        // The low half of the word is the instruction's immediate, sign-extended. Without out the
        // call just reports the match and leaves the statistics alone.
        if (out)
            *out = angle_apply((int16_t)(word & 0xFFFFu));
        return 1;
    }
    return 0;
}

int32_t psx_ws_angle_widen(uint32_t angle) { return angle_apply((int32_t)angle); }

/* ---- view cone ---- */

void gpu_ws_set_aspect_cone(const uint32_t* sites, const uint32_t* expected, const int32_t* thresholds,
                            const int32_t* object_regs, const int32_t* x_regs, const int32_t* z_regs,
                            const int32_t* y_regs, const int32_t* queue_guards, int32_t count, uint32_t forward_addr,
                            uint32_t object_type_offset, int32_t hysteresis_pixels, uint32_t queue_reserve,
                            const uint32_t* queue_count_addrs, const uint32_t* queue_capacities,
                            const uint32_t* queue_type_masks)
{
    // Null optional arrays fall back to zeros, except that the queue guard then defaults to on.
    // The three queue arrays need three entries each when given.
    std::memset(s_cone, 0, sizeof s_cone);
    s_cone_n = sites ? (count < 0 ? 0 : (count > WS_CONE_MAX ? WS_CONE_MAX : count)) : 0;
    for (int32_t i = 0; i < s_cone_n; i++) {
        WsAspectConeSite* s = &s_cone[i];
        s->address = sites[i] & 0x1FFFFFFFu;
        // With an expected word of 0, the site matches just those callers that pass a word of 0.
        s->expected = expected ? expected[i] : 0u;
        s->cosine_threshold = thresholds ? thresholds[i] : 0;
        s->object_reg = object_regs ? (uint8_t)(object_regs[i] & 31) : 0;
        s->x_reg = x_regs ? (uint8_t)(x_regs[i] & 31) : 0;
        s->z_reg = z_regs ? (uint8_t)(z_regs[i] & 31) : 0;
        s->y_reg = y_regs ? (uint8_t)(y_regs[i] & 31) : 0;
        s->queue_guard = queue_guards ? queue_guards[i] != 0 : 1;
    }
    s_forward_addr = forward_addr;
    s_type_offset = object_type_offset;
    s_hysteresis = hysteresis_pixels;
    s_queue_reserve = queue_reserve;
    for (int q = 0; q < 3; q++) {
        s_queue_addr[q] = queue_count_addrs ? queue_count_addrs[q] : 0u;
        s_queue_cap[q] = queue_capacities ? queue_capacities[q] : 0u;
        s_queue_mask[q] = queue_type_masks ? queue_type_masks[q] : 0u;
    }
    // Slots are keyed by site address, so old history could otherwise grant hysteresis under the
    // new table.
    std::memset(s_objects, 0, sizeof s_objects);
    s_wide_latched = 0;
    std::memset(s_totals, 0, sizeof s_totals);
    std::memset(s_highwater, 0, sizeof s_highwater);
}

int32_t psx_ws_aspect_cone_contains(int32_t x, int32_t z, int32_t y, int32_t fx, int32_t fz, int32_t fy, int32_t t,
                                    int32_t m)
{
    // t is the cosine of the half-angle times 1024. A value of 0 would divide by zero below, and
    // 1024 would leave a cone without width.
    if (t < 1 || t > 1023 || m < 0)
        return 0;
    // A forward vector pointing straight up or down has no horizontal heading, and the divisions
    // by h would fail.
    const double h = std::hypot((double)fx, (double)fz);
    if (h < 1.0)
        return 0;
    // Depth along the view direction, with 4096 as 1.0 in the forward vector. Points level with or
    // behind the camera are rejected.
    const double d = ((double)fx * x + (double)fz * z + (double)fy * y) / 4096.0;
    if (d <= 0.0)
        return 0;
    const double k = t / 1024.0;
    // The root is the tangent of the half-angle, so w is the permitted offset at this depth. With
    // t = 512 and d = 1000, w is about 1732.
    const double w = std::sqrt((1.0 - k * k) / (k * k)) * d;
    // Vertical offset at right angles to the forward vector. It is held to the unwidened w, since
    // the picture grows sideways and not in height.
    const double v = ((double)fy * ((double)fx * x + (double)fz * z) - h * h * y) / (4096.0 * h);
    if (std::fabs(v) > w)
        return 0;
    // Sideways offset, the one limit that the margin stretches: w = 1732 at m = 53 reaches 1732 *
    // 213 / 160, about 2306.
    const double l = ((double)fz * x - (double)fx * z) / h;
    return std::fabs(l) <= w * (m + 160) / 160.0;
}

static WsAspectConeSite* cone_find(uint32_t address)
{
    const uint32_t a = address & 0x1FFFFFFFu;
    for (int32_t i = 0; i < s_cone_n; i++)
        if (s_cone[i].address == a)
            return &s_cone[i];
    return nullptr;
}

static void count(WsAspectConeSite* s, int c)
{
    s->counters[c]++;
    s_totals[c]++;
}

static WsAspectConeObject* object_slot(uint32_t site, uint32_t object)
{
    const uint32_t f = ws_frame();
    const uint32_t hash = ((object >> 2) * 0x9E3779B1u) ^ ((site >> 2) * 0x85EBCA77u);
    WsAspectConeObject* victim = nullptr;
    // Takes the first of eight neighbouring slots that matches, is empty or has gone unused for
    // more than 120 frames; failing that, the least recently used one is overwritten. A newly
    // claimed slot starts with kept = 0, so an object gets no hysteresis before it has been let
    // through once.
    for (uint32_t k = 0; k < 8; k++) {
        WsAspectConeObject* o = &s_objects[(hash + k) & (WS_CONE_SLOTS - 1)];
        if (o->object == object && o->site == site && object != 0) {
            o->last_frame = f;
            return o;
        }
        if (o->object == 0 || f - o->last_frame > 120u) {
            *o = WsAspectConeObject{site, object, f, 0};
            return o;
        }
        if (!victim || o->last_frame < victim->last_frame)
            victim = o;
    }
    *victim = WsAspectConeObject{site, object, f, 0};
    return victim;
}

static uint32_t read_u16(uint32_t a) { return psx_read_half(a) & 0xFFFFu; }

/* 1 when the queue guard refuses to let one more object through. */
static int32_t queue_full(uint32_t object)
{
    // Without an object there is no type to read, so the extra admission is refused.
    if (object == 0)
        return 1;
    const uint32_t type = psx_read_byte(object + s_type_offset) & 0xFFu;
    // Types above 31 have no bit in the masks, and shifting by them would be undefined.
    if (type > 31u)
        return 0;
    for (int q = 0; q < 3; q++) {
        if (!(s_queue_mask[q] & (1u << type)))
            continue;
        if (s_queue_cap[q] == 0 || s_queue_addr[q] == 0)
            return 0;
        const uint32_t n = read_u16(s_queue_addr[q]);
        // The reserve is compared with the capacity first, because the unsigned subtraction would
        // wrap. With capacity 64 and reserve 8, objects are refused from 56 entries on.
        return s_queue_reserve >= s_queue_cap[q] || n >= s_queue_cap[q] - s_queue_reserve;
    }
    return 0;
}

// plain is the game's own verdict, where 0 keeps the object. Widening can turn a reject into a
// keep, but never a keep into a reject.
int32_t psx_ws_aspect_cone_result(uint32_t site_address, int32_t plain, uint32_t object, int32_t x, int32_t z, int32_t y)
{
    WsAspectConeSite* s = cone_find(site_address);
    if (!s)
        return plain;
    count(s, C_CALLS);
    const int32_t m = psx_ws_x_margin();
    if (m <= 0) {
        count(s, C_IDENTITY);
        // Dropping the history here stops objects kept before the pause from claiming hysteresis
        // when widening resumes.
        if (s_wide_latched) {
            std::memset(s_objects, 0, sizeof s_objects);
            s_wide_latched = 0;
        }
        return plain;
    }
    s_wide_latched = 1;
    for (int q = 0; q < 3; q++) {
        if (!s_queue_addr[q])
            continue;
        const uint32_t n = read_u16(s_queue_addr[q]);
        s_highwater[q] = n > s_highwater[q] ? n : s_highwater[q];
    }
    WsAspectConeObject* o = object_slot(s->address, object);
    if (plain == 0) {
        count(s, C_VANILLA);
        o->kept = 1;
        return 0;
    }
    // With a margin of 61 and a guard of 8, inner is 53. Objects within inner pass without a look
    // at the queues, while the two outer zones have to pass the queue guard.
    const int32_t inner = m - ws_cull_guard_pixels > 0 ? m - ws_cull_guard_pixels : 0;
    // The forward vector lies in guest memory in x, z, y order.
    const int32_t fx = (int16_t)read_u16(s_forward_addr), fz = (int16_t)read_u16(s_forward_addr + 2u),
                  fy = (int16_t)read_u16(s_forward_addr + 4u);
    const int32_t t = s->cosine_threshold;
    if (psx_ws_aspect_cone_contains(x, z, y, fx, fz, fy, t, inner)) {
        count(s, C_VISIBLE);
        o->kept = 1;
        return 0;
    }
    int keep_counter;
    // The guard zone ends at m. Beyond it, s_hysteresis more pixels are granted to an object whose
    // previous verdict was keep.
    if (psx_ws_aspect_cone_contains(x, z, y, fx, fz, fy, t, m)) {
        keep_counter = C_GUARD;
    } else if (o->kept && psx_ws_aspect_cone_contains(x, z, y, fx, fz, fy, t, m + s_hysteresis)) {
        keep_counter = C_HYST;
    } else {
        count(s, C_OUTSIDE);
        o->kept = 0;
        return 1;
    }
    // A refusal also clears kept, so the object has to come back within m, or pass the plain test,
    // before it can be kept again.
    if (s->queue_guard && queue_full(object)) {
        count(s, C_QUEUE);
        o->kept = 0;
        return 1;
    }
    count(s, keep_counter);
    o->kept = 1;
    return 0;
}

int32_t psx_ws_aspect_cone_site(CPUState* ctx, uint32_t address, uint32_t word, int32_t plain, int32_t* out)
{
    if (PSX_LIKELY(s_cone_n == 0))
        return 0;
    const uint32_t a = address & 0x1FFFFFFFu;
    for (int32_t i = 0; i < s_cone_n; i++) {
        const WsAspectConeSite* s = &s_cone[i];
        // A word of 0 skips the instruction check and matches by address alone.
        if (s->address != a || (word != 0 && s->expected != word))
            continue;
        // Coordinates are the low halves of the registers, sign-extended. With out or ctx null the
        // match is still reported, but nothing is evaluated or counted.
        if (out && ctx)
            *out = psx_ws_aspect_cone_result(address, plain, ctx->gpr[s->object_reg], (int16_t)ctx->gpr[s->x_reg],
                                             (int16_t)ctx->gpr[s->z_reg], (int16_t)ctx->gpr[s->y_reg]);
        return 1;
    }
    return 0;
}

int32_t gpu_ws_get_aspect_cone_site_debug(uint32_t address, WsAspectConeSiteStats* out)
{
    const WsAspectConeSite* s = cone_find(address);
    if (!s || !out)
        return 0;
    // The table holds addresses without segment bits, so the KSEG0 form is rebuilt whichever alias
    // was configured.
    out->address = s->address | 0x80000000u;
    out->calls = s->counters[C_CALLS];
    out->identity_43 = s->counters[C_IDENTITY];
    out->vanilla_keep = s->counters[C_VANILLA];
    out->visible_keep = s->counters[C_VISIBLE];
    out->guard_keep = s->counters[C_GUARD];
    out->hysteresis_keep = s->counters[C_HYST];
    out->outside_reject = s->counters[C_OUTSIDE];
    out->queue_reject = s->counters[C_QUEUE];
    return 1;
}

// These are sums over the sites; gpu_ws_get_aspect_cone_site_debug gives the figures of a single
// one.
void ws_cone_fill_debug(GpuWsDebug* d)
{
    d->cone_calls = s_totals[C_CALLS];
    d->cone_identity_43 = s_totals[C_IDENTITY];
    d->cone_vanilla_keep = s_totals[C_VANILLA];
    d->cone_visible_keep = s_totals[C_VISIBLE];
    d->cone_guard_keep = s_totals[C_GUARD];
    d->cone_hysteresis_keep = s_totals[C_HYST];
    d->cone_outside_reject = s_totals[C_OUTSIDE];
    d->cone_queue_reject = s_totals[C_QUEUE];
    for (int q = 0; q < 3; q++)
        d->cone_queue_highwater[q] = s_highwater[q];
    d->angle_calls = s_angle_calls;
    d->angle_identity_43 = s_angle_identity;
    d->angle_max_vanilla = s_angle_max_vanilla;
    d->angle_max_widened = s_angle_max_widened;
}
