/* Widescreen modes, the per-frame present-4:3 decision, the wide geometry
 * (displayed width, native-wide margin, the netplay local viewport), the
 * widened draw-area clip and the re-synchronisation of the wide target. */
#include "gpu/gpu_ws.h"

#include <cstring>

#include "devices/mdec.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws_cull.h"
#include "gpu/gpu_ws_internal.h"
#include "machine/memory.h"
#include "platform/env.h"

// Chooses between a plain 4:3 picture and a widened one, and derives the widths, margins and clip
// bounds that follow. gpu_ws_configure stores the mode and aspect; frame stamps, the gate word and
// the movie check then feed gpu_ws_present_native_43, which the offset, clip and target functions
// consult before widening. ws_nw_sync_target hands the result to the renderer and works from the
// current draw area and display registers, so its answer holds only until those change. A valid
// local viewport layout takes precedence over the full display.
int32_t ws_mode = 0;
int32_t ws_xnum = 1;
int32_t ws_xden = 1;
uint32_t ws_anchor_addr = 0;
int32_t ws_clear_reveal = 0;
int32_t ws_cfg_num = 4, ws_cfg_den = 3;
uint8_t ws_hud_sprt = 0;
int32_t ws_full_2d = 0;

/* Stamps start far in the past so that nothing counts as recent. */
uint32_t ws_last_tag_stamp = (uint32_t)-1000;
// At frame 0 the unsigned distance to this stamp is 1000, beyond the longest window tested here,
// 45 frames.
uint32_t ws_last_gte_stamp = (uint32_t)-1000;
uint32_t ws_last_3d_stamp = (uint32_t)-1000;
uint32_t ws_sust_ovh_stamp = (uint32_t)-1000;
uint32_t ws_ovh_prev = 0;

// The gate is in force only while both this address and s_gate_n are nonzero.
static uint32_t s_gate_addr = 0;
static uint32_t s_gate_values[16];
static int32_t s_gate_n = 0;
static int32_t s_lv_cfg = 0, s_lv_slot = 0;
static int32_t s_fmv_frame_cache = -1;
static int32_t s_fmv_cached = 0;
static int32_t s_force_2d = -1;
static int32_t s_forced_43 = -1;

// Euclid's algorithm. The caller divides by the result, so the arguments must not both be zero.
static int32_t gcd32(int32_t a, int32_t b)
{
    while (b != 0) {
        const int32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// The squash factor is 4/3 divided by the display aspect, in lowest terms: 16:9 gives 36/48,
// reduced to 3/4. Other modes use 1/1. The target sync stays at the end because it reads the mode
// and aspect stored above it.
void gpu_ws_configure(int32_t num, int32_t den, uint32_t anchor_addr, uint8_t hud_sprt, int32_t mode)
{
    ws_mode = mode;
    ws_cfg_num = num <= 0 ? 4 : num;
    ws_cfg_den = den <= 0 ? 3 : den;
    if (mode == 1) {
        const int32_t a = 4 * ws_cfg_den, b = 3 * ws_cfg_num, g = gcd32(a, b);
        ws_xnum = a / g;
        ws_xden = b / g;
    } else {
        ws_xnum = ws_xden = 1;
    }
    ws_anchor_addr = anchor_addr;
    ws_hud_sprt = hud_sprt;
    ws_margin_refresh_live();
    ws_nw_sync_target();
}

void gpu_ws_set_full_2d(int32_t flag) { ws_full_2d = flag != 0; }
void gpu_ws_set_clear_reveal(int32_t flag) { ws_clear_reveal = flag != 0; }

// The count is clamped to 0..16, the size of s_gate_values. A null list sets it to 0, which
// switches the gate off and keeps the copy loop from running.
void gpu_ws_set_gameplay_state_gate(uint32_t addr, const uint32_t* values, int32_t count)
{
    s_gate_addr = addr;
    s_gate_n = count < 0 ? 0 : (count > 16 ? 16 : count);
    if (!values)
        s_gate_n = 0;
    for (int32_t i = 0; i < s_gate_n; i++)
        s_gate_values[i] = values[i];
}

// Slot 1 selects the right half of the display; any other value selects the left. The target is
// synced at once because its width and base depend on both settings.
void gpu_ws_set_netplay_local_viewport(int32_t enable, int32_t slot)
{
    s_lv_cfg = enable != 0;
    s_lv_slot = slot == 1;
    ws_nw_sync_target();
}

void gpu_ws_test_set_present_native_43(int32_t value) { s_forced_43 = value < 0 ? -1 : value != 0; }

static int32_t forced_2d(void) { return platform_env_cached(&s_force_2d, "PSX_WS_FORCE_2D", platform_env_starts_with_1); }

void ws_movie_cache_reset(void)
{
    s_fmv_frame_cache = -1;
    s_fmv_cached = 0;
}

void ws_modes_reset_runtime(void)
{
    // The unsigned age test makes old stamps harmful after a restart of the frame counter, so they
    // return to the far past together with the cached answers.
    ws_last_tag_stamp = ws_last_gte_stamp = ws_last_3d_stamp = ws_sust_ovh_stamp = (uint32_t)-1000;
    ws_ovh_prev = 0;
    s_force_2d = -1;
    ws_movie_cache_reset();
}

void gpu_ws_reset_runtime(void)
{
    ws_modes_reset_runtime();
    ws_cull_reset_runtime();
    ws_cone_reset_runtime();
    ws_backdrop_reset_runtime();
    ws_bg2d_reset_runtime();
    ws_present_reset_runtime();
}

/* Movies and 24-bit pictures are always shown 4:3; asked once per frame. */
static int32_t movie_frame(void)
{
    const int32_t f = (int32_t)ws_frame();
    if (s_fmv_frame_cache == f)
        return s_fmv_cached;
    s_fmv_frame_cache = f;
    // The conditional applies to the whole "or" expression, so the cached value is exactly 0 or 1.
    s_fmv_cached = gpu_display_is_depth24() || mdec_recently_active(30) ? 1 : 0;
    return s_fmv_cached;
}

// The word is read from game memory on each call, so the answer can change within a frame.
static int32_t gate_matches(void)
{
    const uint32_t w = psx_read_word(s_gate_addr);
    for (int32_t i = 0; i < s_gate_n; i++)
        if (s_gate_values[i] == w)
            return 1;
    return 0;
}

// Returns 1 for plain 4:3. The forced answer comes first, and mode 0 returns 0 because there is no
// widening to suppress. A movie or 24-bit picture is tested last and still gives 4:3 when the
// gameplay tests have passed.
int32_t gpu_ws_present_native_43(void)
{
    if (s_forced_43 >= 0)
        return s_forced_43;
    if (ws_mode == 0)
        return 0;
    const uint32_t f = ws_frame();
    // Unsigned subtraction survives counter wrap. With a stamp of 100, frame 106 still counts as
    // recent and frame 107 does not.
    const int32_t no_ovh = f - ws_sust_ovh_stamp > 6u;
    if (s_gate_addr != 0 && s_gate_n != 0) {
        if (!gate_matches())
            return 1;
        // A matching gate word is not enough by itself: unless one of these settings is on,
        // overlay activity within the last 6 frames is needed as well.
        if (!(ws_full_2d || forced_2d() || ws_gte_game_mode_cfg) && no_ovh)
            return 1;
    } else if (!(ws_full_2d || forced_2d())) {
        // Without a gate, a GTE stamp up to 45 frames old is sufficient when that mode is
        // configured. Otherwise a tag from the last 2 frames is required, and without the GTE
        // setting recent overlay activity too.
        if (!(ws_gte_game_mode_cfg && f - ws_last_gte_stamp <= 45u)) {
            if (f - ws_last_tag_stamp > 2u)
                return 1;
            if (!ws_gte_game_mode_cfg && no_ovh)
                return 1;
        }
    }
    return movie_frame();
}

int32_t ws_native_wide_active(void) { return ws_mode == 2 && !gpu_ws_present_native_43(); }

/* ---- geometry ---- */

int32_t ws_local_viewport_layout(int32_t* base_x, int32_t* half_w, int32_t* total_w, int32_t* margin)
{
    // Both halves must have been seen within the last 8 counts, so the layout lapses when split
    // screen ends.
    if (!s_lv_cfg || ws_mode != 2 || !ws_wide_aspect() || split_recent_left_age > 8 || split_recent_right_age > 8)
        return 0;
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    if (info.display_disabled || info.depth24 || info.width < 2 || (info.width & 1) || info.height == 0)
        return 0;
    const int32_t half = info.width / 2;
    // Width that gives the wanted aspect at this height, rounded to nearest. For 16:9 and 240
    // lines it is 3844 / 9 = 427. A half of 160 then has 267 extra pixels, a margin of 133 and a
    // total of 426; the odd pixel is dropped to keep both margins equal.
    const int32_t t = (ws_cfg_num * info.height + ws_cfg_den / 2) / ws_cfg_den;
    const int32_t extra = (t > half ? t : half) - half;
    const int32_t m = extra / 2, total = half + 2 * m;
    if (base_x)
        *base_x = info.vram_x + (s_lv_slot ? half : 0);
    if (half_w)
        *half_w = half;
    if (total_w)
        *total_w = total;
    if (margin)
        *margin = m;
    // The outputs are already written here even when the answer is 0, so callers must test the
    // return value before using them. An extra of 1 gives no margin and is refused.
    return extra > 1 && half < total;
}

int32_t ws_disp_x(void)
{
    int32_t base = 0;
    return ws_local_viewport_layout(&base, nullptr, nullptr, nullptr) ? base : 0;
}

int32_t gpu_ws_netplay_local_viewport_base_x(void) { return ws_disp_x(); }

int32_t gpu_ws_netplay_local_viewport_width(void)
{
    int32_t total = 0;
    return ws_local_viewport_layout(nullptr, nullptr, &total, nullptr) ? total : 0;
}

// The local viewport half wins over the display registers. Otherwise the horizontal range, in GPU
// clocks, is divided by the clocks per pixel of the current resolution; an empty or reversed range
// falls back to the nominal width.
int32_t ws_disp_w(void)
{
    int32_t half = 0;
    if (ws_local_viewport_layout(nullptr, &half, nullptr, nullptr))
        return half;
    static const int32_t k_nominal[4] = {256, 320, 512, 640};
    static const int32_t k_div[4] = {10, 8, 5, 4};
    const int32_t nominal = g_gpu.hres2 ? 368 : k_nominal[g_gpu.hres1 & 3u];
    const int32_t div = g_gpu.hres2 ? 7 : k_div[g_gpu.hres1 & 3u];
    if (g_gpu.h_display_x1 >= g_gpu.h_display_x2)
        return nominal;
    /* Asked for every polygon: constant divisors instead of a division by
     * a variable. */
    const uint32_t span = g_gpu.h_display_x2 - g_gpu.h_display_x1;
    uint32_t q;
    switch (div) {
    case 10: q = span / 10u; break;
    case 8: q = span / 8u; break;
    case 5: q = span / 5u; break;
    case 4: q = span / 4u; break;
    default: q = span / 7u; break;
    }
    // Rounds to a multiple of four: a span of 2560 at divisor 7 gives 365, then 367, then 364.
    // Quotients 0 and 1 round to 0 and are raised to 4 below.
    int32_t w = (int32_t)((q + 2u) & ~3u);
    if (w == 0)
        w = 4;
    return w > 640 ? 640 : w;
}

int32_t ws_disp_h(void)
{
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    return info.height ? info.height : 240;
}

// Margin on one side, in pixels. It is 0 outside native wide and on 4:3 frames, so callers can add
// it without testing the mode.
int32_t ws_nw_offset(void)
{
    if (ws_mode != 2 || !ws_wide_aspect() || gpu_ws_present_native_43())
        return 0;
    int32_t m = 0;
    if (ws_local_viewport_layout(nullptr, nullptr, nullptr, &m))
        return m;
    return ws_nw_margin_for(ws_disp_w());
}

int32_t ws_nw_extra(void) { return 2 * ws_nw_offset(); }

int32_t ws_nw_present_width(void)
{
    int32_t total = 0;
    // The layout total already contains both margins, so ws_nw_extra must not be added to it.
    if (s_lv_cfg && ws_mode == 2 && ws_local_viewport_layout(nullptr, nullptr, &total, nullptr))
        return total;
    const int32_t w = ws_disp_w(), base = w ? w : 320;
    return base + ws_nw_extra();
}

/* ---- draw targets ---- */

int32_t ws_display_viewport_draw_target(int32_t* x)
{
    if (ws_mode != 2 || gpu_ws_present_native_43())
        return 0;
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    if (info.display_disabled || info.depth24 || info.width <= 0 || info.height <= 0)
        return 0;
    const int32_t l = (int32_t)g_gpu.draw_area_left, r = (int32_t)g_gpu.draw_area_right;
    const int32_t t = (int32_t)g_gpu.draw_area_top, b = (int32_t)g_gpu.draw_area_bottom;
    // The right and bottom draw edges are inclusive while the display ends are exclusive, hence
    // the mix of < and >=. One shared pixel is enough to count as overlap.
    if (r < info.vram_x || l >= info.vram_x + info.width || b < info.vram_y || t >= info.vram_y + info.height)
        return 0;
    if (x)
        *x = info.vram_x;
    return 1;
}

// Lines shown by the vertical range after clipping to 20..308 for PAL or 16..256 otherwise. A
// range of 16 to 256 gives 240, doubled to 480 when vres is set. Unusable ranges count as 240, and
// the result stops at the 512 rows of VRAM.
static int32_t lv_lines(void)
{
    const int32_t y1 = (int32_t)g_gpu.v_display_y1, y2 = (int32_t)g_gpu.v_display_y2;
    const int32_t pal = (int32_t)(g_gpu.video_mode & 1u);
    const int32_t top = pal ? (y1 > 20 ? y1 : 20) : (y1 > 16 ? y1 : 16);
    const int32_t bottom = pal ? (y2 < 308 ? y2 : 308) : (y2 < 256 ? y2 : 256);
    const int32_t usable = pal ? y2 >= 20 : y2 > 15;
    int32_t lines = usable && bottom - top > 0 ? bottom - top : 240;
    if (g_gpu.vres)
        lines *= 2;
    return lines > 512 ? 512 : lines;
}

int32_t ws_local_viewport_draw_target(int32_t* x)
{
    int32_t base = 0, half = 0;
    if (!ws_local_viewport_layout(&base, &half, nullptr, nullptr))
        return 0;
    const int32_t l = (int32_t)g_gpu.draw_area_left, r = (int32_t)g_gpu.draw_area_right;
    const int32_t t = (int32_t)g_gpu.draw_area_top, b = (int32_t)g_gpu.draw_area_bottom;
    const int32_t y0 = (int32_t)g_gpu.display_area_y;
    // Only the half belonging to the local player counts, so drawing confined to the other half is
    // not a wide target.
    if (r < base || l >= base + half || b < y0 || t >= y0 + lv_lines())
        return 0;
    if (x)
        *x = base;
    return 1;
}

static int32_t in_display_start_set(int32_t x)
{
    for (int32_t i = 0; i < ws_fb_n; i++)
        if (ws_fb_base[i] == x)
            return 1;
    return 0;
}

// The size is configured before a target is chosen. With the netplay viewport enabled, only its
// own half can become the target; the two fallbacks are skipped, so the other player's half is
// never widened by mistake.
void ws_nw_sync_target(void)
{
    if (ws_mode != 2 || gpu_ws_present_native_43()) {
        gr_wide_disable_target();
        return;
    }
    const int32_t m = ws_nw_offset();
    int32_t total = 0, base = 0;
    const int32_t lv = ws_local_viewport_layout(nullptr, nullptr, &total, nullptr);
    gr_wide_configure(lv ? total : ws_disp_w() + 2 * m, m);
    int32_t x = 0;
    if (ws_local_viewport_draw_target(&base))
        gr_wide_set_target(base);
    else if (!s_lv_cfg && ws_display_viewport_draw_target(&x))
        gr_wide_set_target(x);
    else if (!s_lv_cfg && in_display_start_set((int32_t)g_gpu.draw_area_left))
        gr_wide_set_target((int32_t)g_gpu.draw_area_left);
    else
        gr_wide_disable_target();
}

/* The 4:3 width the clip widens around, 0 when the draw area is no wide
 * target; *m receives the margin. */
static int32_t wide_clip_width(int32_t* m)
{
    if (ws_mode != 2 || gpu_ws_present_native_43())
        return 0;
    int32_t x = 0;
    if (!ws_local_viewport_draw_target(&x) && !ws_display_viewport_draw_target(&x) &&
        !in_display_start_set((int32_t)g_gpu.draw_area_left))
        return 0;
    *m = ws_nw_offset();
    // Without a margin there is nothing to widen, and 0 makes the caller keep the game's own clip.
    if (*m <= 0)
        return 0;
    int32_t half = 0;
    if (ws_local_viewport_layout(nullptr, &half, nullptr, nullptr))
        return half;
    const int32_t w = ws_disp_w();
    return w ? w : 320;
}

void draw_area_host_x_bounds(int32_t* left, int32_t* right)
{
    int32_t l = (int32_t)g_gpu.draw_area_left, r = (int32_t)g_gpu.draw_area_right, m = 0;
    const int32_t W = wide_clip_width(&m);
    if (W > 0) {
        // Computed before l is moved. With l 0, W 320 and m 53 the clip becomes -53..372, which is
        // 426 pixels. A right edge already further out is kept.
        const int32_t wide_r = l + W + m - 1;
        r = r > wide_r ? r : wide_r;
        l -= m;
    }
    if (left)
        *left = l;
    if (right)
        *right = r;
}

int32_t draw_area_out_bbox(const int32_t xs[3], const int32_t ys[3])
{
    int32_t left, right;
    draw_area_host_x_bounds(&left, &right);
    int32_t b[4];
    ws_bbox(xs, ys, 3, b);
    // The box holds min x, max x, min y, max y. Bounds are inclusive, so touching an edge keeps
    // the triangle; one that merely passes a corner may also be kept.
    return b[1] < left || b[0] > right || b[3] < (int32_t)g_gpu.draw_area_top || b[2] > (int32_t)g_gpu.draw_area_bottom;
}

/* ---- debug record ---- */

static int32_t game_mode_judgement(void)
{
    // Reports the gameplay signals alone. Overlay activity and movies are not weighed, so this can
    // be 1 on a frame that is shown 4:3.
    const uint32_t f = ws_frame();
    if (s_gate_addr != 0 && s_gate_n != 0)
        return gate_matches();
    return forced_2d() || ws_full_2d || (ws_gte_game_mode_cfg && f - ws_last_gte_stamp <= 45u) ||
           f - ws_last_tag_stamp <= 2u;
}

void gpu_ws_get_debug(GpuWsDebug* out)
{
    if (!out)
        return;
    GpuWsDebug d;
    std::memset(&d, 0, sizeof d);
    // Asked once so that active and present_native_43 come from the same decision.
    const int32_t n43 = gpu_ws_present_native_43();
    d.configured = ws_squash_configured();
    d.active = d.configured && !n43;
    d.game_mode = game_mode_judgement();
    d.present_native_43 = n43;
    d.x_margin = psx_ws_x_margin();
    // The guard is added only to a positive margin, so an unwidened frame reports 0.
    d.activation_margin = d.x_margin > 0 ? d.x_margin + ws_activation_guard_pixels : 0;
    d.squash[0] = ws_xnum;
    d.squash[1] = ws_xden;
    d.mode = ws_mode;
    d.nw_extra = 2 * ws_nw_offset();
    d.cur_frame = s_frame_count;
    d.last_tag_frame = ws_last_tag_stamp;
    d.last_3d_frame = ws_last_3d_stamp;
    d.gte_verts = ws_gte_prev_verts;
    d.last_world3d_frame = ws_sust_world3d_stamp;
    d.ovh_prims = ws_ovh_prev;
    d.last_ovh_frame = ws_sust_ovh_stamp;
    d.auto_ui_configured = ws_auto_ui_squash;
    d.auto_ui_dense = ws_auto_ui_dense;
    d.auto_ui_ot_rank = ws_ui_prepass_rank == 0xFFFFu ? -1 : (int32_t)ws_ui_prepass_rank;
    d.auto_ui_candidates = ws_auto_ui_candidate_count;
    d.auto_ui_transforms = ws_auto_ui_transform_count;
    ws_cone_fill_debug(&d);
    *out = d;
}
