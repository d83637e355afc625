/* Cull-site widening. The hooks sit in the game's innermost culling loops,
 * so each first tests g_ws_margin_live: with no wide mode and no override
 * the margin is 0 and the hook answers as the plain instruction at once. */
#include "gpu/gpu_ws_cull.h"

#include "gpu/gpu_diag.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_internal.h"
#include "machine/gte_hooks.h"
#include "machine/pgxp.h"

// Answers guest screen-cull instructions with bounds moved out by the current margin, and tells
// from site lists or instruction patterns which instructions qualify. Setters fill the lists,
// queries match addresses against them, and the value hooks fetch the margin through margin().
// g_ws_margin_live caches whether mode, aspect, override or the ws_xnum to ws_xden ratio can yield
// a margin, so ws_margin_refresh_live has to run after one of them changes. A separate part counts
// GTE-projected vertices per frame, stamps frames with enough of them, and decides whether precise
// NCLIP is on.
int32_t g_ws_margin_live = 0;

// A negative value means no override, while 0 is a real override that forces the margin to 0.
static int32_t s_margin_override = -1;
// Added to computed margins, but not to an override.
int32_t ws_cull_guard_pixels = 0;
int32_t ws_activation_guard_pixels = 0;
int32_t ws_auto_backdrop_on_cfg = 0;
static int32_t s_auto_cull_on = 0;

#define WS_SITE_MAX 64

struct SiteList {
    uint32_t addr[WS_SITE_MAX];
    int32_t n;
};

static SiteList s_bias, s_slti, s_range, s_slti_lower, s_negsub, s_vxrange, s_depth, s_plane_nx, s_xclip_load;

// The forced result, stored as 0 or 1, applies just where both address and instruction word agree.
struct WsKeepSite {
    uint32_t address;
    uint32_t expected;
    uint32_t result;
};
static WsKeepSite s_keep[WS_SITE_MAX];
static int32_t s_keep_n = 0;
static uint32_t s_signed_addr[WS_SITE_MAX], s_signed_expected[WS_SITE_MAX];
static int32_t s_signed_n = 0;

// Immediates that mark a compare as a screen-width test; the next list does the same for height.
static int32_t s_w_imms[8] = {320, 321}, s_w_n = 2;
static int32_t s_h_imms[8] = {224, 241}, s_h_n = 2;

int32_t ws_gte_game_mode_cfg = 0;
static uint32_t s_gte_frame = (uint32_t)-1;
static uint32_t s_gte_count = 0;
uint32_t ws_gte_prev_verts = 0;
// Starts 1000 frames before frame 0 in wrapping arithmetic, so that it does not look like a recent
// frame at startup.
uint32_t ws_last_world3d_stamp = (uint32_t)-1000;
uint32_t ws_sust_world3d_stamp = (uint32_t)-1000;
static uint64_t s_gte_projected = 0;

static int32_t s_precise_nclip_cfg = 0;
static int32_t s_precise_nclip_forced = -1;
static uint64_t s_margin_evaluations = 0;

void ws_cull_reset_runtime(void)
{
    s_gte_frame = (uint32_t)-1;
    s_gte_count = 0;
    ws_gte_prev_verts = 0;
    ws_last_world3d_stamp = ws_sust_world3d_stamp = (uint32_t)-1000;
    s_gte_projected = 0;
    s_margin_evaluations = 0;
}

static int32_t clamp_count(int32_t n, int32_t cap) { return n < 0 ? 0 : (n > cap ? cap : n); }

static void list_set(SiteList* l, const uint32_t* sites, int32_t count)
{
    // A null array empties the list, and a larger count is cut to 64. Segment bits are masked off
    // here and in list_has, so address aliases compare equal.
    l->n = sites ? clamp_count(count, WS_SITE_MAX) : 0;
    for (int32_t i = 0; i < l->n; i++)
        l->addr[i] = sites[i] & 0x1FFFFFFFu;
}

static int32_t list_has(const SiteList* l, uint32_t address)
{
    const uint32_t a = address & 0x1FFFFFFFu;
    for (int32_t i = 0; i < l->n; i++)
        if (l->addr[i] == a)
            return 1;
    return 0;
}

/* ---- the margin ---- */

void ws_margin_refresh_live(void)
{
    // The flag may be 1 while the computed margin is still 0. The opposite must not happen,
    // because a 0 here makes the hooks skip the computation.
    g_ws_margin_live = s_margin_override >= 0 || (ws_mode == 2 && ws_wide_aspect()) || ws_xnum != ws_xden;
}

// The override wins, then native-wide mode, then the ratio of ws_xnum to ws_xden.
int32_t ws_margin_compute(void)
{
    s_margin_evaluations++;
    if (s_margin_override >= 0)
        return s_margin_override;
    if (ws_mode == 2 && ws_wide_aspect()) {
        int32_t m = 0;
        if (ws_local_viewport_layout(nullptr, nullptr, nullptr, &m))
            return m + ws_cull_guard_pixels;
        return ws_nw_margin_for(ws_disp_w()) + ws_cull_guard_pixels;
    }
    if (ws_xnum == ws_xden || gpu_ws_present_native_43())
        return 0;
    // Half of the additional guest width when the picture is squeezed by xnum / xden: 3 / 4 gives
    // (1 * 160 + 1) / 3 = 53 before the guard.
    return ((ws_xden - ws_xnum) * 160 + ws_xnum / 2) / ws_xnum + ws_cull_guard_pixels;
}

static inline int32_t margin(void) { return PSX_LIKELY(!g_ws_margin_live) ? 0 : ws_margin_compute(); }

/* ---- setters ---- */

void gpu_ws_set_explicit_cull_sites(const uint32_t* bias, int32_t bias_n, const uint32_t* slti, int32_t slti_n,
                                    const uint32_t* range, int32_t range_n)
{
    list_set(&s_bias, bias, bias_n);
    list_set(&s_slti, slti, slti_n);
    list_set(&s_range, range, range_n);
}

void gpu_ws_set_slti_lower_cull_sites(const uint32_t* s, int32_t n) { list_set(&s_slti_lower, s, n); }
void gpu_ws_set_negsub_cull_sites(const uint32_t* s, int32_t n) { list_set(&s_negsub, s, n); }
void gpu_ws_set_vxrange_cull_sites(const uint32_t* s, int32_t n) { list_set(&s_vxrange, s, n); }
void gpu_ws_set_depth_cull_sites(const uint32_t* s, int32_t n) { list_set(&s_depth, s, n); }
void gpu_ws_set_plane_nx_sites(const uint32_t* s, int32_t n) { list_set(&s_plane_nx, s, n); }
void gpu_ws_set_xclip_load_sites(const uint32_t* s, int32_t n) { list_set(&s_xclip_load, s, n); }

void gpu_ws_set_cull_keep_sites(const uint32_t* sites, const uint32_t* expected, const int32_t* results, int32_t count)
{
    s_keep_n = sites && expected && results ? clamp_count(count, WS_SITE_MAX) : 0;
    for (int32_t i = 0; i < s_keep_n; i++)
        s_keep[i] = WsKeepSite{sites[i] & 0x1FFFFFFFu, expected[i], results[i] != 0 ? 1u : 0u};
}

void gpu_ws_set_signed_x_bound_sites(const uint32_t* sites, const uint32_t* expected, int32_t count)
{
    s_signed_n = sites && expected ? clamp_count(count, WS_SITE_MAX) : 0;
    for (int32_t i = 0; i < s_signed_n; i++) {
        s_signed_addr[i] = sites[i] & 0x1FFFFFFFu;
        s_signed_expected[i] = expected[i];
    }
}

void gpu_ws_set_cull_imms(const int32_t* w_imms, int32_t w_n, const int32_t* h_imms, int32_t h_n)
{
    // A null or empty list leaves the current immediates in place, and entries past the eighth are
    // dropped.
    if (w_imms && w_n > 0) {
        s_w_n = w_n > 8 ? 8 : w_n;
        for (int32_t i = 0; i < s_w_n; i++)
            s_w_imms[i] = w_imms[i];
    }
    if (h_imms && h_n > 0) {
        s_h_n = h_n > 8 ? 8 : h_n;
        for (int32_t i = 0; i < s_h_n; i++)
            s_h_imms[i] = h_imms[i];
    }
}

void gpu_ws_set_auto_hooks(int32_t auto_cull, int32_t auto_backdrop)
{
    s_auto_cull_on = auto_cull != 0;
    ws_auto_backdrop_on_cfg = auto_backdrop != 0;
}

void gpu_ws_set_margin_override(int32_t pixels)
{
    s_margin_override = pixels;
    // Without this refresh, an override set while nothing else widens would be bypassed by
    // margin().
    ws_margin_refresh_live();
}

static int32_t clamp_guard(int32_t p) { return p < 0 ? 0 : (p > 256 ? 256 : p); }
void gpu_ws_set_cull_guard_pixels(int32_t pixels) { ws_cull_guard_pixels = clamp_guard(pixels); }
void gpu_ws_set_activation_guard_pixels(int32_t pixels) { ws_activation_guard_pixels = clamp_guard(pixels); }
void gpu_ws_set_gte_game_mode(int32_t flag) { ws_gte_game_mode_cfg = flag != 0; }

void gpu_ws_set_precise_nclip(int32_t flag)
{
    s_precise_nclip_cfg = flag != 0;
    // The setting is one of the inputs that decide whether PGXP runs, so that choice is made
    // again.
    gpu_pgxp_rederive_enable();
}

/* ---- site queries ---- */

int32_t psx_ws_is_cull_bias_site(uint32_t a) { return list_has(&s_bias, a); }
int32_t psx_ws_is_cull_slti_site(uint32_t a) { return list_has(&s_slti, a); }
int32_t psx_ws_is_cull_range_site(uint32_t a) { return list_has(&s_range, a); }
int32_t psx_ws_is_cull_slti_lower_site(uint32_t a) { return list_has(&s_slti_lower, a); }
int32_t psx_ws_is_cull_negsub_site(uint32_t a) { return list_has(&s_negsub, a); }
int32_t psx_ws_is_cull_vxrange_site(uint32_t a) { return list_has(&s_vxrange, a); }
int32_t psx_ws_is_cull_depth_site(uint32_t a) { return list_has(&s_depth, a); }
int32_t psx_ws_is_cull_plane_nx_site(uint32_t a) { return list_has(&s_plane_nx, a); }
int32_t psx_ws_is_cull_xclip_load_site(uint32_t a) { return list_has(&s_xclip_load, a); }

int32_t psx_ws_is_signed_x_bound_site(uint32_t address, uint32_t word)
{
    const uint32_t a = address & 0x1FFFFFFFu;
    for (int32_t i = 0; i < s_signed_n; i++)
        if (s_signed_addr[i] == a && s_signed_expected[i] == word)
            return 1;
    return 0;
}

int32_t psx_ws_cull_keep_site(uint32_t address, uint32_t word, int32_t plain, int32_t* out)
{
    const uint32_t a = address & 0x1FFFFFFFu;
    for (int32_t i = 0; i < s_keep_n; i++) {
        if (s_keep[i].address != a || s_keep[i].expected != word)
            continue;
        // The forced result counts just while there is a margin; otherwise the caller's plain
        // answer is passed through.
        if (out)
            *out = margin() > 0 ? (int32_t)s_keep[i].result : plain;
        return 1;
    }
    return 0;
}

static int32_t imm_in(const int32_t* list, int32_t n, int32_t v)
{
    for (int32_t i = 0; i < n; i++)
        if (list[i] == v)
            return 1;
    return 0;
}

int32_t psx_ws_is_cull_w_imm(int32_t value) { return imm_in(s_w_imms, s_w_n, value); }
int32_t psx_ws_auto_cull_on(void) { return s_auto_cull_on; }

// Opcodes 0x0A and 0x0B are SLTI and SLTIU. The callers read the immediate as unsigned, so 0xFFFF
// is 65535 and not -1.
static int32_t is_slti_any(uint32_t w) { return (w >> 26) == 0x0Au || (w >> 26) == 0x0Bu; }
static int32_t is_width_test(uint32_t w) { return is_slti_any(w) && imm_in(s_w_imms, s_w_n, (int32_t)(w & 0xFFFFu)); }

int32_t psx_ws_func_has_screen_cull(const uint32_t* words, int32_t count)
{
    if (!words || count <= 0)
        return 0;
    // A width and a height compare must both occur, in either order, because a lone 320 may be an
    // ordinary number. An immediate found in both lists counts as width.
    int32_t width = 0, height = 0;
    for (int32_t i = 0; i < count; i++) {
        const uint32_t w = words[i];
        if (!is_slti_any(w))
            continue;
        const int32_t imm = (int32_t)(w & 0xFFFFu);
        if (imm_in(s_w_imms, s_w_n, imm))
            width = 1;
        else if (imm_in(s_h_imms, s_h_n, imm))
            height = 1;
        if (width && height)
            return 1;
    }
    return 0;
}

int32_t psx_ws_cull_bltz_at(const uint32_t* words, int32_t count, int32_t index)
{
    // The mask tests the primary opcode and the rt field, which together identify BLTZ.
    if (!words || index < 0 || index >= count || (words[index] & 0xFC1F0000u) != 0x04000000u)
        return 0;
    // First pattern: a width compare directly after the branch, in its delay slot.
    if (index + 1 < count && is_width_test(words[index + 1]))
        return 1;
    if (index <= 0)
        return 0;
    const uint32_t addu = words[index - 1];
    // Second pattern: the branch tests the sum made by the ADDU just before it, as in x + r < 0
    // for an object of half-width r.
    if ((addu & 0xFC00003Fu) != 0x21u || ((addu >> 11) & 31u) != ((words[index] >> 21) & 31u))
        return 0;
    // A SUBU of the same two registers, x - r, has to follow within four words, and a width
    // compare within two words after that. The register used by that last compare is not checked.
    for (int32_t i = index + 1; i <= index + 4 && i < count; i++) {
        const uint32_t w = words[i];
        if ((w & 0xFC00003Fu) != 0x23u || ((w >> 16) & 0x3FFu) != ((addu >> 16) & 0x3FFu))
            continue;
        for (int32_t k = i + 1; k <= i + 2 && k < count; k++)
            if (is_width_test(words[k]))
                return 1;
    }
    return 0;
}

/* ---- value hooks ---- */

static int32_t s16(int32_t v) { return (int16_t)(uint16_t)v; }

/* Rounds p / q half away from zero, q > 0. */
static int64_t nearest(int64_t p, int64_t q) { return p >= 0 ? (p + q / 2) / q : -((q / 2 - p) / q); }

int32_t psx_ws_x_margin(void) { return margin(); }

int32_t psx_ws_cull_slti(int32_t value, int32_t imm)
{
    const int32_t m = margin();
    // With imm = 320 and a margin of 53, values up to 372 pass.
    return value < imm + m;
}

int32_t psx_ws_cull_slti_lower(int32_t value, int32_t imm)
{
    const int32_t m = margin();
    // The bound moves left, and the immediate is sign-extended first: 0xFFF0 is -16, which becomes
    // -69 at a margin of 53.
    return value < s16(imm) - m;
}

int32_t psx_ws_cull_bltz(int32_t value)
{
    const int32_t m = margin();
    // The left edge moves from 0 to -m, so at a margin of 53 a value of -53 is not yet culled.
    return value < -m;
}

int32_t psx_ws_cull_sltiu(int32_t value, int32_t imm)
{
    const int32_t m = margin();
    // One unsigned compare covers both edges: adding m shifts the left edge to 0, and the range
    // grows by 2 * m. For imm = 320 and m = 53, values from -53 to 372 pass, while -54 turns into
    // a huge number and fails.
    return (uint32_t)(s16(value) + m) < (uint32_t)(imm + 2 * m);
}

int32_t psx_ws_cull_vxrange(int32_t value, int32_t imm)
{
    const int32_t m = margin();
    // Here the sum is cut to 16 bits after m is added, so a halfword of 0xFFF0 (-16) plus 53
    // becomes 37 and passes, while -54 becomes 65535 and fails.
    return (uint32_t)(uint16_t)(value + m) < (uint32_t)(s16(imm) + 2 * m);
}

int32_t psx_ws_cull_keep_result(int32_t plain, int32_t forced) { return margin() > 0 ? forced != 0 : plain; }

// The largest signed value stops an upper x bound from clipping anything below it.
int32_t psx_ws_xclip_bound(int32_t value) { return margin() > 0 ? 0x7FFFFFFF : value; }

int32_t psx_ws_activation_margin(void)
{
    const int32_t m = margin();
    // The activation guard comes on top of the cull guard, and not at all when the margin is 0, so
    // unwidened play keeps its plain activation range.
    return m > 0 ? m + ws_activation_guard_pixels : 0;
}

int32_t psx_ws_player_x_bound(int32_t value)
{
    const int32_t m = margin();
    // Scales the bound by the ratio of wide to native width: at a margin of 53, 320 becomes 426
    // and 160 becomes 213. The 64-bit product avoids overflow.
    return m > 0 ? (int32_t)((int64_t)(2 * m + 320) * value / 320) : value;
}

int32_t psx_ws_depth_bound(int32_t bound)
{
    // The margin is just a switch here; the scale is the configured aspect relative to 4:3. At
    // 16:9 that is 48 / 36, so a bound of 3000 becomes 4000.
    if (margin() <= 0 || 4 * ws_cfg_den <= 0)
        return bound;
    return (int32_t)nearest((int64_t)bound * (3 * ws_cfg_num), 4 * ws_cfg_den);
}

int32_t psx_ws_plane_nx(int32_t value)
{
    if (margin() <= 0 || 3 * ws_cfg_num <= 0)
        return value;
    // The inverse of the depth scale: a smaller x part of the plane normal opens the side plane
    // outward. At 16:9, 4096 becomes 3072.
    return (int32_t)nearest((int64_t)value * (4 * ws_cfg_den), 3 * ws_cfg_num);
}

/* ---- GTE projections and precise NCLIP ---- */

void psx_ws_note_gte_project(uint32_t n)
{
    s_gte_projected += n;
    const uint32_t f = ws_frame();
    if (f != s_gte_frame) {
        // The finished frame's count is handed over just when the new frame follows it directly;
        // after a gap it is stale and 0 is published.
        ws_gte_prev_verts = f == s_gte_frame + 1u ? s_gte_count : 0u;
        s_gte_frame = f;
        s_gte_count = 0;
    }
    s_gte_count += n;
    if (ws_gte_game_mode_cfg && s_gte_count > 2u)
        ws_last_gte_stamp = f;
    // 48 or more vertices mark the frame, once. The old stamp must be read before it is
    // overwritten: if it names the previous frame, two marked frames in a row make the sustained
    // stamp.
    if (s_gte_count > 47u && ws_last_world3d_stamp != f) {
        if (ws_last_world3d_stamp + 1u == f)
            ws_sust_world3d_stamp = f;
        ws_last_world3d_stamp = f;
    }
}

int32_t gpu_ws_precise_nclip_enabled(void)
{
    // A forced value of 0 or 1 bypasses the configuration and the display state.
    if (s_precise_nclip_forced >= 0)
        return s_precise_nclip_forced;
    return s_precise_nclip_cfg && ws_xnum != ws_xden && (ws_mode == 0 || !gpu_ws_present_native_43());
}

void gpu_pgxp_rederive_enable(void)
{
    // Several features share PGXP, so it stays on while one of them wants it. Has to run again
    // when one of these inputs changes.
    pgxp_set_enabled(gpu_texture_correction_enabled() || gte_geometry_correction_enabled() || s_precise_nclip_cfg);
}

// A negative value ends the forcing and returns the decision to the configuration.
void gpu_ws_test_set_precise_nclip_enabled(int32_t value) { s_precise_nclip_forced = value < 0 ? -1 : value != 0; }
uint64_t gpu_ws_test_gte_projected(void) { return s_gte_projected; }
// Counts calls to ws_margin_compute, so it stands still while hooks take the shortcut in margin().
uint64_t gpu_ws_test_margin_evaluations(void) { return s_margin_evaluations; }
