/* 2D background layers in native-wide mode. The game draws a ring of
 * 16-pixel tile columns sized for 320 pixels; the hooks make it start
 * further left, draw and stream more columns and allow more packets, and
 * the refill rewrites every ring column the wide view shows from the tile
 * map once per frame, because columns outside the game's own streaming
 * window hold stale cells. */
#include "gpu/gpu_ws_bg2d.h"

#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_internal.h"
#include "machine/memory.h"

// Supplies wider loop parameters to a tile-column background loop and recomputes ring cells from
// the guest tile map. The column-count and start-column hooks both trigger the refill, and
// s_refill_frame limits that trigger to one pass per frame. A pass takes its margin from
// bg_margin, reads scroll and page range through layer_at, then hands single columns to
// column_fill, which the validator reuses to compare instead of write. With a margin of 0 the
// hooks answer as if nothing were widened.
static uint32_t s_layer_base = 0x800971F8u;
static uint32_t s_ring_base = 0x800A21B8u;
static uint32_t s_map_size_addr = 0x800CD338u;
static uint32_t s_layer_stride_addr = 0x8008EC10u;
static int32_t s_ring_cols = 64;
static int32_t s_layer_count = 3;
static int32_t s_layer_struct_stride = 84;
static int32_t s_packet_cap = 1000;
static int32_t s_native_cols = 21;
static int32_t s_parent_links = 1;
static int32_t s_freshfix = 1;
// 0xFFFFFFFF stands for no refill yet, so frame 0 still gets one.
static uint32_t s_refill_frame = 0xFFFFFFFFu;
static int32_t s_refill_cols = 0;
static uint32_t s_stage_frame = 0xFFFFFFFFu;

// The configured layout, the parent-link switch and the freshness switch survive a reset.
void ws_bg2d_reset_runtime(void)
{
    s_native_cols = 21;
    s_refill_frame = 0xFFFFFFFFu;
    s_refill_cols = 0;
    s_stage_frame = 0xFFFFFFFFu;
}

// Stores the layout unchecked. ring_cols has to be a power of two, because columns are wrapped
// with ring_cols - 1 as a mask.
void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr,
                           uint32_t layer_stride_addr, int32_t ring_cols, int32_t layer_count,
                           int32_t layer_struct_stride, int32_t packet_cap)
{
    s_layer_base = layer_base;
    s_ring_base = ring_base;
    s_map_size_addr = map_size_addr;
    s_layer_stride_addr = layer_stride_addr;
    s_ring_cols = ring_cols;
    s_layer_count = layer_count;
    s_layer_struct_stride = layer_struct_stride;
    s_packet_cap = packet_cap;
}

int32_t gpu_ws_bg2d_set_parent_links(int32_t flag)
{
    s_parent_links = flag != 0;
    return s_parent_links;
}

int32_t gpu_ws_qrn6_set_freshfix(int32_t flag)
{
    s_freshfix = flag != 0;
    return s_freshfix;
}

int32_t gpu_ws_qrn6_freshfix_get(void) { return s_freshfix; }
int32_t gpu_ws_qrn6_refill_cols(void) { return s_refill_cols; }

/* Native-wide margin E without guard or override; 0 when not widening. */
static int32_t bg_margin(void)
{
    if (PSX_LIKELY(ws_mode != 2) || gpu_ws_present_native_43() || !ws_wide_aspect())
        return 0;
    const int32_t W = ws_disp_w();
    if (W > 384)
        return 0;
    int32_t m = 0;
    if (ws_local_viewport_layout(nullptr, nullptr, nullptr, &m))
        return m;
    // Half of the extra width. The 4 * den term is half the divisor and rounds to nearest: 16:9 at
    // W = 320 gives (12 * 320 + 36) / 72 = 53.
    return ((3 * ws_cfg_num - 4 * ws_cfg_den) * W + 4 * ws_cfg_den) / (8 * ws_cfg_den);
}

// Both helpers round the margin up to full tiles, so the pixel shift and the column count stay in
// step: 53 gives 4 columns here and 64 pixels from px_p.
static int32_t cols_q(int32_t e) { return (e + 15) >> 4; }
static int32_t px_p(int32_t e) { return (e + 15) & ~15; }

static uint32_t rd_u8(uint32_t a) { return psx_read_byte(a) & 0xFFu; }
static uint32_t rd_u16(uint32_t a) { return psx_read_half(a) & 0xFFFFu; }
static int32_t rd_s16(uint32_t a) { return (int16_t)rd_u16(a); }

struct Bg2dLayer {
    uint32_t rec;
    int32_t sx, rows, r0, c0, pr;
    uint32_t first, last;
};

static Bg2dLayer layer_at(int32_t i)
{
    Bg2dLayer l;
    l.rec = s_layer_base + (uint32_t)(i * s_layer_struct_stride);
    int32_t sx = rd_s16(l.rec + 10u), sy = rd_s16(l.rec + 14u);
    const uint32_t parent = rd_u8(l.rec + 82u);
    // A parent number of 0x80 or more, or one beyond the layer count, means the layer scrolls
    // alone. Otherwise the parent's scroll is added one level deep; the parent's own parent is not
    // followed.
    if (s_parent_links && parent < 0x80u && (int32_t)parent < s_layer_count) {
        const uint32_t p = s_layer_base + (uint32_t)((int32_t)parent * s_layer_struct_stride);
        sx += rd_s16(p + 10u);
        sy += rd_s16(p + 14u);
    }
    // Rows start one tile above the scroll position, clamped at the map top, where 17 rows replace
    // 18. For sy = 300, y0 is 284, so r0 = 17 (ring row), c0 = 1 (row inside the 256-pixel page)
    // and pr = 1 (page row).
    const int32_t y0 = sy - 16 > 0 ? sy - 16 : 0;
    l.sx = sx;
    l.rows = sy - 16 >= 0 ? 18 : 17;
    l.r0 = (y0 & 0x1FF) >> 4;
    l.c0 = l.r0 & 15;
    l.pr = y0 >> 8;
    l.first = rd_u8(l.rec + 77u);
    l.last = rd_u8(l.rec + 78u);
    return l;
}

// A layer's ring is 32 rows of s_ring_cols halfwords, so 64 columns make 4096 bytes a layer.
// Callers wrap row and col first.
static uint32_t ring_cell(int32_t i, int32_t row, int32_t col)
{
    return s_ring_base + (uint32_t)(i * s_ring_cols * 64 + row * s_ring_cols * 2 + col * 2);
}

// COL_SKIP means the map size or a pointer was zero. COL_COUNTED means the column lies outside the
// layer's pages and its ring cells were left alone.
enum { COL_SKIP = 0, COL_COUNTED = 1, COL_DONE = 2 };

/* One ring column of layer i at x >= 0: writes it from the tile map, or
 * compares it when bad is non-null. */
static int column_fill(int32_t i, const Bg2dLayer& l, int32_t x, int32_t* bad, int32_t* total)
{
    const int32_t rc = (x % (16 * s_ring_cols)) >> 4;
    const int32_t k = rc & (s_ring_cols - 1);
    if (x < (int32_t)l.first * 256)
        return COL_COUNTED;
    uint32_t page = (uint32_t)x >> 8;
    if (page > l.last) {
        // Past its last page a layer repeats from its first while the left edge of the view is
        // still on the map. With first = 2 and last = 5, page 6 becomes 2.
        if (l.sx >= ((int32_t)l.last + 1) * 256)
            return COL_COUNTED;
        page = l.first + (page - 1u - l.last);
    }
    const uint32_t A = rd_u8(s_map_size_addr), map = psx_read_word(0x1F800004u), cells = psx_read_word(0x1F800008u);
    if (A == 0 || map == 0 || cells == 0)
        return COL_SKIP;
    const uint32_t L = rd_u16(s_layer_stride_addr);
    int32_t pr = l.pr, t = l.c0;
    // b selects a 512-byte block of 16 by 16 halfword cells, t the 32-byte row in it and rc & 15
    // the column.
    uint32_t b = rd_u8(map + A * (uint32_t)pr + L * (uint32_t)i + page);
    for (int32_t n = 0; n < l.rows; n++) {
        const uint32_t cell = rd_u16(cells + b * 512u + (uint32_t)t * 32u + (uint32_t)(rc & 15) * 2u);
        const uint32_t dst = ring_cell(i, (l.r0 + n) & 31, k);
        if (bad) {
            *bad += rd_u16(dst) != cell;
            *total += 1;
        } else {
            psx_write_half(dst, cell);
        }
        // After the block's sixteenth row the next page row supplies a new block, so b is fetched
        // again. The ring row wraps separately, at 32.
        if (++t > 15) {
            t = 0;
            pr++;
            b = rd_u8(map + A * (uint32_t)pr + L * (uint32_t)i + page);
        }
    }
    return COL_DONE;
}

/* The loader only lets powers of two through; anything below 1 would
 * divide by zero in the column arithmetic. */
static int ring_usable(void) { return s_ring_cols > 0; }

static void refill(void)
{
    const int32_t e = bg_margin();
    if (e <= 0 || !ring_usable())
        return;
    s_refill_cols = 0;
    const int32_t q = cols_q(e);
    for (int32_t i = 0; i < s_layer_count; i++) {
        const Bg2dLayer l = layer_at(i);
        for (int32_t j = -q; j < s_native_cols + q; j++) {
            const int32_t x = l.sx + 16 * j;
            // Left of the map there is no source column, so the ring cells are cleared. sx = 24
            // with j = -2 gives x = -8 and ring column (1 - 2) & 63 = 63.
            if (x < 0) {
                const int32_t k = (l.sx / 16 + j) & (s_ring_cols - 1);
                for (int32_t n = 0; n < l.rows; n++)
                    psx_write_half(ring_cell(i, (l.r0 + n) & 31, k), 0);
                continue;
            }
            if (column_fill(i, l, x, nullptr, nullptr) != COL_SKIP)
                s_refill_cols++;
        }
    }
}

// Has no once-per-frame check of its own, so a direct call refills again within the same frame.
void psx_ws_qrn6_bg_refill_all(void)
{
    if (s_freshfix && ws_mode == 2 && !gpu_ws_present_native_43() && ws_disp_w() <= 384)
        refill();
}

static void refill_trigger(void)
{
    const uint32_t f = ws_frame();
    if (f == s_refill_frame)
        return;
    s_refill_frame = f;
    psx_ws_qrn6_bg_refill_all();
}

// Compares the native columns without writing to the ring and returns the number of cells
// compared. Columns left of the map, outside the page range or without map data add nothing.
int32_t gpu_ws_qrn6_validate(int32_t* bad)
{
    int32_t total = 0, wrong = 0;
    for (int32_t i = 0; ring_usable() && i < s_layer_count; i++) {
        const Bg2dLayer l = layer_at(i);
        for (int32_t j = 0; j < s_native_cols; j++) {
            const int32_t x = l.sx + 16 * j;
            if (x >= 0)
                column_fill(i, l, x, &wrong, &total);
        }
    }
    if (bad)
        *bad = wrong;
    return total;
}

void psx_ws_qrn6_bg_stage_init(void)
{
    if (!ws_clear_reveal || ws_mode != 2 || ws_frame() == s_stage_frame)
        return;
    s_stage_frame = ws_frame();
    for (int32_t i = 0; i < ws_fb_n; i++)
        gr_wide_clear_margins(ws_fb_base[i], 0, 512, 0, 3);
}

/* ---- hooks ---- */

int32_t psx_ws_bg2d_startx(int32_t x)
{
    const int32_t e = bg_margin();
    // Moving by full tiles keeps the scroll offset within a tile: x = 0 with a margin of 53
    // becomes -64.
    return e > 0 ? x - px_p(e) : x;
}

int32_t psx_ws_bg2d_stream_left(int32_t x) { return psx_ws_bg2d_startx(x); }

int32_t psx_ws_bg2d_stream_right(int32_t x)
{
    const int32_t e = bg_margin();
    return e > 0 ? x + px_p(e) : x;
}

int32_t psx_ws_bg2d_cols(int32_t n)
{
    // Stored before the trigger, because the refill walks this many columns plus the margin on
    // both sides. For n = 21 and a margin of 53 the result is 21 + 2 * 4 = 29.
    s_native_cols = n;
    refill_trigger();
    const int32_t e = bg_margin();
    return e > 0 ? n + 2 * cols_q(e) : n;
}

int32_t psx_ws_bg2d_startcol(int32_t col, int32_t mask)
{
    refill_trigger();
    const int32_t e = bg_margin();
    // Masking after the subtraction wraps a negative column back into the ring: column 2 less 4
    // under mask 63 is 62.
    return e > 0 ? mask & (col - cols_q(e)) : mask & col;
}

// While widening, the configured cap replaces the caller's cap; the two are not added.
int32_t psx_ws_bg2d_undercap(int32_t n, int32_t cap) { return bg_margin() > 0 ? n < s_packet_cap : n < cap; }

int32_t psx_ws_qrn6_bg_startx(int32_t x) { return psx_ws_bg2d_startx(x); }
int32_t psx_ws_qrn6_bg_stream_left(int32_t x) { return psx_ws_bg2d_startx(x); }
int32_t psx_ws_qrn6_bg_stream_right(int32_t x) { return psx_ws_bg2d_stream_right(x); }
int32_t psx_ws_qrn6_bg_cols(int32_t n) { return psx_ws_bg2d_cols(n); }

int32_t psx_ws_qrn6_bg_startcol(int32_t col)
{
    refill_trigger();
    const int32_t e = bg_margin();
    return e > 0 ? (col - cols_q(e)) & 0x3F : col & 0x3F;
}

int32_t psx_ws_qrn6_bg_undercap(int32_t n) { return bg_margin() > 0 ? n < s_packet_cap : n < 1000; }
int32_t psx_ws_qrn6_bg_bufbase(int32_t address) { return address; }
