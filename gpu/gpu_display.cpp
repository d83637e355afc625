/* Display timing: the displayed rectangle, the vblank tick with its host
 * frame callback and deferred presents, the 24-bit upload guard and single
 * display pixels. */
#include "devices/sio.h"
#include "gpu/color_lut.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_sw_renderer.h"
#include "host/netplay.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "mods/mod_runtime.h"
#include "platform/env.h"

// Column just past the uploaded 24-bit data, in 16-bit VRAM units. At 0 gpu_depth24_rgb_limit
// treats no pixel of a 24-bit display as uploaded.
uint32_t s_d24_upload_x1 = 0;
int32_t s_d24_present_hold = 0;
uint32_t s_d24_prev_disp_h = 0;

static void (*vblank_callback)(void) = nullptr;
// Presents owed to the host callback. Arming raises it to 1 at most, so several vblanks before a
// flush lead to one present.
static int32_t s_present_pending = 0;
// Set while gpu_vblank_flush_present runs the callback, so a flush from inside the callback
// returns at once.
static int32_t s_flushing_present = 0;
static int32_t s_screen_kind_cfg = 0;
// Says that the table choice has been made, even if the result is no table. Clearing it makes
// screen_lut choose again.
static int32_t s_screen_lut_init = 0;

static const int32_t hres_lut[4] = {256, 320, 512, 640};
// Video clocks per pixel for each hres1 mode, in the same order as hres_lut.
static const int32_t cyc_lut[4] = {10, 8, 5, 4};

void gpu_display_reset(void)
{
    s_d24_upload_x1 = 0;
    s_d24_present_hold = 0;
    s_d24_prev_disp_h = 0;
}

// Derives the width from the horizontal display range, rounded to a multiple of 4. A range of 608
// to 3168 in the 320 mode gives 2560 / 8 = 320. An empty or reversed range falls back to the
// mode's nominal width, and this test also keeps the unsigned subtraction from wrapping.
int32_t gpu_display_width(int32_t* narrow)
{
    const int32_t base = g_gpu.hres2 ? 368 : hres_lut[g_gpu.hres1 & 3u];
    const int32_t div = g_gpu.hres2 ? 7 : cyc_lut[g_gpu.hres1 & 3u];
    if (narrow)
        *narrow = 0;
    if (g_gpu.h_display_x1 >= g_gpu.h_display_x2)
        return base;
    const int32_t w = (int32_t)(((g_gpu.h_display_x2 - g_gpu.h_display_x1) / (uint32_t)div + 2u) & ~3u);
    // Judged on the measured width, before the limits of 4 and 640 below are applied.
    if (narrow)
        *narrow = w <= 255;
    if (w == 0)
        return 4;
    return w < 640 ? w : 640;
}

void gpu_get_display_info(GpuDisplayInfo* info)
{
    if (!info)
        return;
    info->vram_x = (int32_t)g_gpu.display_area_x;
    info->vram_y = (int32_t)g_gpu.display_area_y;
    info->depth24 = (int32_t)(g_gpu.display_depth & 1u);
    info->display_disabled = (int32_t)g_gpu.display_disabled;
    info->width = gpu_display_width(nullptr);
    const int32_t pal = (int32_t)(g_gpu.video_mode & 1u);
    const int32_t lo = pal ? 20 : 16, hi = pal ? 308 : 256, base = pal ? 326 : 272;
    int32_t c1 = (int32_t)g_gpu.v_display_y1, c2 = (int32_t)g_gpu.v_display_y2;
    c1 = c1 < lo ? lo : (c1 > hi ? hi : c1);
    c2 = c2 < lo ? lo : (c2 > hi ? hi : c2);
    if (c2 > c1) {
        int32_t h = c2 - c1;
        // Doubled lines are capped at the height of VRAM: 288 PAL lines would give 576 and become
        // 512.
        if (g_gpu.vres)
            h = h * 2 > 512 ? 512 : h * 2;
        info->height = h;
    } else {
        info->height = g_gpu.vres ? 480 : 240;
    }
    const int32_t half = (c1 + c2 - base) / 2;
    info->y_offset = g_gpu.vres ? half * 2 : half;
}

int32_t gpu_video_standard_is_pal(void) { return (int32_t)(g_gpu.video_mode & 1u); }
int32_t gpu_display_is_depth24(void) { return (int32_t)(g_gpu.display_depth & 1u); }

void gpu_set_vblank_callback(void (*fn)(void)) { vblank_callback = fn; }

void gpu_vblank_arm_deferred_present(void)
{
    if (s_present_pending <= 0)
        s_present_pending = 1;
}

int32_t gpu_vblank_present_pending(void) { return s_present_pending > 0; }

void gpu_vblank_clear_deferred_present(void)
{
    s_present_pending = 0;
    s_flushing_present = 0;
}

// If a callback is left without returning, the guard stays set and each later flush gives up. This
// clears it but keeps the owed presents.
void gpu_vblank_release_present_flush_guard(void) { s_flushing_present = 0; }

void gpu_vblank_tick(void)
{
    const uint32_t prev_lcf = g_gpu.lcf;
    g_gpu.lcf ^= 1u;
    // The field takes the value lcf had before the toggle above, so prev_lcf must be read first.
    if (g_gpu.vertical_interlace)
        g_gpu.interlace_field = prev_lcf & 1u;
    // A frame that set no drawing offset keeps the previous statistics. The extremes set below let
    // the first offset of the next frame replace both minimum and maximum.
    if (g_doff_cnt_this) {
        g_doff_cnt_last = g_doff_cnt_this;
        g_doff_min_last = g_doff_min_this;
        g_doff_max_last = g_doff_max_this;
    }
    g_doff_min_this = 0x7FFFFFFF;
    g_doff_max_this = -2147483647;
    g_doff_cnt_this = 0;
    gpu_split_trace_vblank();
    g_gpu.gpustat_poll_count = 0;
    mod_runtime_on_vblank();
    sio_yub_card_unstick_pump();
    // The interrupt is raised before the host callback and also when no callback is set, so guest
    // timing does not depend on presenting.
    psx_irq_raise(0, 0);
    if (!vblank_callback)
        return;
    // During netplay the tick only notes that a present is due; gpu_vblank_flush_present delivers
    // it later.
    if (!psx_netplay_active())
        vblank_callback();
    else
        gpu_vblank_arm_deferred_present();
}

/* Two points of the game's code where presenting must wait. */
static int present_must_wait_at(uint32_t pc) { return pc == 0x8006CD54u || pc == 0x800768C8u; }

void gpu_vblank_flush_present(void)
{
    // The early returns here and below leave the present pending, so a later flush can try again.
    if (s_flushing_present || s_present_pending <= 0 || psx_get_in_exception())
        return;
    if (psx_netplay_active()) {
        if (sio_hold_present_for_card())
            return;
        // The first non-zero address of the three sources decides where the game currently is.
        uint32_t pc = psx_compiled_irq_resume_pc();
        if (!pc)
            pc = psx_last_irq_check_pc();
        if (!pc)
            pc = psx_netplay_rb_sticky_bb_pc();
        if (present_must_wait_at(pc))
            return;
    }
    s_flushing_present = 1;
    while (vblank_callback && s_present_pending > 0) {
        // Counted down before the call, so a present armed by the callback itself is not lost and
        // runs in this same loop.
        s_present_pending--;
        vblank_callback();
    }
    if (!vblank_callback)
        s_present_pending = 0;
    s_flushing_present = 0;
}

// Limits n to the whole 24-bit pixels uploaded from column x on. With the edge at 480 and x = 0
// there are 960 bytes, enough for 320 pixels. Outside 24-bit mode n is returned unchanged.
uint32_t gpu_depth24_rgb_limit(uint32_t x, uint32_t n)
{
    if (!(g_gpu.display_depth & 1u) || n == 0)
        return n;
    const uint32_t col = x & 0x3FFu;
    if (col >= s_d24_upload_x1)
        return 0;
    const uint32_t d = (s_d24_upload_x1 - col) * 2u;
    if (d <= 2u)
        return 0;
    return n < d / 3u ? n : d / 3u;
}

void gpu_depth24_upload_span_reset(void) { s_d24_upload_x1 = 0; }

// Returns 1 for each present still to be held back and uses one up: a hold of 2 gives 1, 1, then
// 0.
int32_t gpu_depth24_present_hold_tick(void)
{
    if (s_d24_present_hold > 0) {
        s_d24_present_hold--;
        return 1;
    }
    return 0;
}

void gpu_depth24_on_savestate_loaded(void) { s_d24_present_hold = 0; }

// Rows wrap at 512 lines. The byte view is needed because 24-bit pixels straddle the 16-bit VRAM
// cells.
static inline const uint8_t* vram_row_bytes(const GpuDisplayInfo* info, int32_t y)
{
    return (const uint8_t*)(g_vram_store + (uint32_t)((info->vram_y + y) & 0x1FF) * 1024u);
}

void gpu_depth24_present_row(const GpuDisplayInfo* info, int32_t y, uint32_t* out, uint32_t n)
{
    sw_raster_sync();
    if (!info || !out)
        return;
    const uint32_t vx = (uint32_t)info->vram_x & 0x3FFu;
    uint32_t count = 0;
    // A row has 2048 bytes, so a pixel must start at byte 2045 or before. From vx = 0 that makes
    // 682 pixels. At 0x3FF the start is byte 2046 and the unsigned subtraction would wrap, so the
    // count stays 0. Pixels that do not fit become opaque black.
    if (vx != 0x3FFu) {
        count = (2045u - 2u * vx) / 3u + 1u;
        count = n < count ? n : count;
    }
    const uint8_t* row = vram_row_bytes(info, y) + 2u * vx;
    for (uint32_t i = 0; i < count; i++, row += 3)
        out[i] = 0xFF000000u | (uint32_t)row[0] << 16 | (uint32_t)row[1] << 8 | row[2];
    for (uint32_t i = count; i < n; i++)
        out[i] = 0xFF000000u;
}

/* The screen colour table, rebuilt lazily after a kind change; PSX_SCREEN
 * is read at every rebuild and wins when it names a kind. */
static ColorLut* s_screen_lut = nullptr;

static const ColorLut* screen_lut(void)
{
    if (s_screen_lut_init)
        return s_screen_lut;
    s_screen_lut_init = 1;
    color_lut_destroy(s_screen_lut);
    s_screen_lut = nullptr;
    int32_t kind = s_screen_kind_cfg;
    screen_kind_from_name(platform_env_get("PSX_SCREEN"), &kind);
    if (kind == 0)
        return nullptr;
    const ColorLutConfig cfg = {kind, -1.0, kSrgb};
    s_screen_lut = color_lut_create(&cfg);
    // A table that changes nothing is dropped, which sends pixels through the plain shifts in
    // gpu_display_pixel_rgb.
    if (s_screen_lut && color_lut_is_passthrough(s_screen_lut)) {
        color_lut_destroy(s_screen_lut);
        s_screen_lut = nullptr;
    }
    return s_screen_lut;
}

void gpu_display_pixel_rgb(const GpuDisplayInfo* info, int32_t x, int32_t y, uint8_t* r, uint8_t* g, uint8_t* b)
{
    sw_raster_sync();
    uint8_t rr = 0, gg = 0, bb = 0;
    if (info && info->depth24) {
        const uint32_t off = 2u * ((uint32_t)info->vram_x & 0x3FFu) + 3u * (uint32_t)x;
        // All three bytes must lie within the row; otherwise the pixel stays black. In the 15-bit
        // branch coordinates wrap around VRAM instead.
        if (off + 2u <= 2047u) {
            const uint8_t* row = vram_row_bytes(info, y);
            rr = row[off];
            gg = row[off + 1];
            bb = row[off + 2];
        }
    } else if (info) {
        const uint16_t p = g_vram_store[(uint32_t)((info->vram_y + y) & 0x1FF) * 1024u +
                                        (uint32_t)((info->vram_x + x) & 0x3FF)];
        const ColorLut* lut = screen_lut();
        if (lut) {
            color_lut_map555(lut, p, &rr, &gg, &bb);
        } else {
            // The shift leaves the low three bits at 0, so full intensity 31 becomes 248.
            rr = (uint8_t)((p & 31u) << 3);
            gg = (uint8_t)(((p >> 5) & 31u) << 3);
            bb = (uint8_t)(((p >> 10) & 31u) << 3);
        }
    }
    if (r)
        *r = rr;
    if (g)
        *g = gg;
    if (b)
        *b = bb;
}

uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, int32_t x, int32_t y)
{
    uint8_t r, g, b;
    gpu_display_pixel_rgb(info, x, y, &r, &g, &b);
    return 0xFF000000u | (uint32_t)r << 16 | (uint32_t)g << 8 | b;
}

void gpu_set_screen_kind(int32_t kind)
{
    if (kind < 0 || kind > 3)
        kind = 0;
    if (kind != s_screen_kind_cfg) {
        s_screen_kind_cfg = kind;
        // The old table stays allocated until screen_lut next runs and replaces it. Setting the
        // same kind again costs no rebuild.
        s_screen_lut_init = 0;
    }
}
