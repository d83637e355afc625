#include "gpu/gpu_ws_present.h"

#include <cstdio>
#include <cstdlib>

#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "host/host_frame.h"
#include "machine/memory.h"

int32_t ws_mode = 0;
int32_t ws_xnum = 1;
int32_t ws_xden = 1;
uint32_t ws_anchor_addr = 0;
int32_t ws_clear_reveal = 0;
int32_t ws_nw_backdrop = 0;
uint16_t gp0_ot_rank = 0xFFFFu;

int32_t ws_native_wide_active(void) { return ws_mode == 2 && !gpu_ws_present_native_43(); }

int32_t ws_disp_w(void) { return gpu_display_width(nullptr); }

/* No wide surface exists until the widescreen engine configures one. */
int32_t ws_nw_offset(void) { return 0; }
void ws_nw_sync_target(void) { gr_wide_disable_target(); }
int32_t ws_local_viewport_draw_target(int32_t*) { return 0; }

void draw_area_host_x_bounds(int32_t* left, int32_t* right)
{
    if (left)
        *left = (int32_t)g_gpu.draw_area_left;
    if (right)
        *right = (int32_t)g_gpu.draw_area_right;
}

struct Bbox {
    int32_t x0, x1, y0, y1;
};

static Bbox bbox_of(const int32_t* xs, const int32_t* ys, int n)
{
    Bbox b = {xs[0], xs[0], ys[0], ys[0]};
    for (int i = 1; i < n; i++) {
        b.x0 = xs[i] < b.x0 ? xs[i] : b.x0;
        b.x1 = xs[i] > b.x1 ? xs[i] : b.x1;
        b.y0 = ys[i] < b.y0 ? ys[i] : b.y0;
        b.y1 = ys[i] > b.y1 ? ys[i] : b.y1;
    }
    return b;
}

int32_t draw_area_out_bbox(const int32_t xs[3], const int32_t ys[3])
{
    int32_t left, right;
    draw_area_host_x_bounds(&left, &right);
    const Bbox b = bbox_of(xs, ys, 3);
    const int32_t minx = b.x0, maxx = b.x1, miny = b.y0, maxy = b.y1;
    return maxx < left || minx > right || maxy < (int32_t)g_gpu.draw_area_top || miny > (int32_t)g_gpu.draw_area_bottom;
}

void ws_nw_hud_shift_vertices(int32_t*) {}
int32_t ws_nw_hud_shift(int32_t, uint32_t) { return 0; }
int32_t ws_tagged_anchor(int32_t*) { return 0; }
void ws_auto_ui_transform_quad(int32_t*, const int32_t*) {}
int32_t ws_auto_ui_transform_rect(int32_t*, int32_t, int32_t*, int32_t) { return 0; }
int32_t ws_sprt_fixed_transform(int32_t*, int32_t, int32_t) { return 0; }
void ws_nw_backdrop_stretch_quad(int32_t*, const int32_t*) {}
int32_t psx_ws_prim_is_tagged(void) { return 0; }

int32_t ws_axis_aligned_quad(const int32_t xs[4], const int32_t ys[4])
{
    const Bbox b = bbox_of(xs, ys, 4);
    const int32_t x0 = b.x0, x1 = b.x1, y0 = b.y0, y1 = b.y1;
    if (x0 == x1 || y0 == y1)
        return 0;
    unsigned seen = 0;
    for (int i = 0; i < 4; i++) {
        const int cx = xs[i] == x0 ? 0 : (xs[i] == x1 ? 1 : -1);
        const int cy = ys[i] == y0 ? 0 : (ys[i] == y1 ? 1 : -1);
        if (cx < 0 || cy < 0)
            return 0;
        seen |= 1u << (cy * 2 + cx);
    }
    return seen == 0xFu;
}

/* Frame bookkeeping shared with the backdrop phase and the present-4:3
 * decision. Stamps start far in the past so nothing counts as recent. */
static uint32_t s_bg_phase_frame = 0xFFFFFFFFu;
static int32_t s_bg_phase_over = 0;
static uint32_t ws_last_3d_stamp = (uint32_t)-1000;
static uint32_t ws_ovh_frame = (uint32_t)-1000;
static uint32_t ws_ovh_count = 0;
static uint32_t ws_ovh_prev = 0;
static uint32_t ws_last_ovh_stamp = (uint32_t)-1000;
static uint32_t ws_sust_ovh_stamp = (uint32_t)-1000;

void gpu_ws_note_prim_phase(uint32_t opcode)
{
    const uint32_t f = (uint32_t)s_frame_count;
    if (f != s_bg_phase_frame) {
        s_bg_phase_frame = f;
        s_bg_phase_over = 0;
    }
    if (opcode >= 0x30u && opcode <= 0x3Fu) {
        ws_last_3d_stamp = f;
        s_bg_phase_over = 1;
    }
}

void gpu_ws_note_overhang(int32_t xmin, int32_t xmax)
{
    if (xmin >= -24 && xmax <= ws_disp_w() + 24)
        return;
    const uint32_t f = (uint32_t)s_frame_count;
    if (f != ws_ovh_frame) {
        ws_ovh_prev = (f - ws_ovh_frame == 1u) ? ws_ovh_count : 0u;
        ws_ovh_count = 1;
        ws_ovh_frame = f;
    } else {
        ws_ovh_count++;
    }
    if (ws_ovh_count > 3 && ws_last_ovh_stamp != f) {
        if (ws_last_ovh_stamp + 1u == f)
            ws_sust_ovh_stamp = f;
        ws_last_ovh_stamp = f;
    }
}

/* The census ring is 48 MiB; it is taken zeroed at the first record, and
 * calloc's fresh pages cost nothing until the ring reaches them. */
static int32_t ws_census_on = 1;
static WsCensusRecord* ws_census = nullptr;
static uint64_t ws_census_seq = 0;

void gpu_ws_census_record(uint32_t opcode, int32_t x, int32_t y, int32_t xmin, int32_t xmax)
{
    if (!ws_census_on)
        return;
    if (!ws_census) {
        ws_census = (WsCensusRecord*)std::calloc(WS_CENSUS_SIZE, sizeof(WsCensusRecord));
        if (!ws_census) {
            ws_census_on = 0;
            return;
        }
    }
    WsCensusRecord* r = &ws_census[ws_census_seq & (WS_CENSUS_SIZE - 1u)];
    r->frame = (uint32_t)s_frame_count;
    r->src_addr = g_gpu.gp0_cmd_source_addr;
    r->cam_x = (int16_t)psx_read_half(0x1F800176u);
    r->cam_y = (int16_t)psx_read_half(0x1F800186u);
    r->x = (int16_t)x;
    r->y = (int16_t)y;
    r->xmin = (int16_t)xmin;
    r->xmax = (int16_t)xmax;
    r->base_x = (int16_t)g_gpu.draw_area_left;
    r->opcode = (uint8_t)opcode;
    r->tagged = (uint8_t)psx_ws_prim_is_tagged();
    ws_census_seq++;
}

int32_t gpu_ws_census_set(int32_t on)
{
    ws_census_on = on != 0;
    return ws_census_on;
}

uint64_t gpu_ws_census_seq(void) { return ws_census_seq; }

const WsCensusRecord* gpu_ws_census_get(uint64_t seq)
{
    if (!ws_census || seq >= ws_census_seq || ws_census_seq - seq > WS_CENSUS_SIZE)
        return nullptr;
    return &ws_census[seq & (WS_CENSUS_SIZE - 1u)];
}

int32_t gpu_ws_census_dump(uint32_t first_frame, uint32_t last_frame, const char* path)
{
    if (!ws_census)
        return 0;
    FILE* f = std::fopen(path ? path : "psx_census.csv", "w");
    if (!f)
        return -1;
    std::fputs("frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n", f);
    const uint64_t n = ws_census_seq < WS_CENSUS_SIZE ? ws_census_seq : WS_CENSUS_SIZE;
    int32_t rows = 0;
    for (uint64_t s = ws_census_seq - n; s < ws_census_seq; s++) {
        const WsCensusRecord* r = &ws_census[s & (WS_CENSUS_SIZE - 1u)];
        if (r->frame < first_frame || r->frame > last_frame)
            continue;
        std::fprintf(f, "%u,0x%08X,%d,%d,%d,%d,%d,%d,%d,0x%02X,%u\n", r->frame, r->src_addr, r->cam_x, r->cam_y, r->x,
                     r->y, r->xmin, r->xmax, r->base_x, r->opcode, r->tagged);
        rows++;
    }
    std::fclose(f);
    return rows;
}
