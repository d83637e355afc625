/* Widescreen queries and hooks the GPU command processor calls. Until the
 * widescreen engine is configured they answer "widescreen off": plain 4:3,
 * no margins, every transform leaves the primitive as it is. */
#ifndef KESTROVAN_GPU_GPU_WS_PRESENT_H
#define KESTROVAN_GPU_GPU_WS_PRESENT_H

#include "gpu/gpu_ws.h"
#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Mode 0 plain 4:3, 1 squash, 2 native wide. */
extern int32_t ws_mode;
/* Horizontal squash ratio (1/1 = none). */
extern int32_t ws_xnum;
extern int32_t ws_xden;
/* Guest address of the sprite anchor word; 0 = sprite tagging off. */
extern uint32_t ws_anchor_addr;
/* Clear the wide margins when the game blanks the display. */
extern int32_t ws_clear_reveal;
/* Backdrop stretch of quads in native-wide mode. */
extern int32_t ws_nw_backdrop;
/* Ordering-table rank of the linked-list node being executed, 0xFFFF none. */
extern uint16_t gp0_ot_rank;

int32_t ws_native_wide_active(void);
int32_t ws_disp_w(void);
int32_t ws_nw_offset(void);
void ws_nw_sync_target(void);
int32_t ws_local_viewport_draw_target(int32_t* x);
void draw_area_host_x_bounds(int32_t* left, int32_t* right);
int32_t draw_area_out_bbox(const int32_t xs[3], const int32_t ys[3]);

/* Transforms applied while a primitive executes. */
void ws_nw_hud_shift_vertices(int32_t xs[3]);
int32_t ws_nw_hud_shift(int32_t x, uint32_t w);
int32_t ws_tagged_anchor(int32_t* anchor);
void ws_auto_ui_transform_quad(int32_t xs[4], const int32_t ys[4]);
int32_t ws_auto_ui_transform_rect(int32_t* x, int32_t y, int32_t* w, int32_t h);
int32_t ws_sprt_fixed_transform(int32_t* x, int32_t y, int32_t size);
int32_t ws_axis_aligned_quad(const int32_t xs[4], const int32_t ys[4]);
void ws_nw_backdrop_stretch_quad(int32_t xs[4], const int32_t ys[4]);
int32_t psx_ws_prim_is_tagged(void);
int32_t ws_ui_anchor_for_bounds(uint32_t x, uint32_t w, int32_t W);

/* One item of the UI grouping: the box and key in, anchor and group out. */
typedef struct WsUiGroupItem {
    uint32_t key;
    int32_t x;
    int32_t w;
    int32_t y;
    int32_t h;
    int32_t anchor;
    uint32_t group;
} WsUiGroupItem;

void ws_ui_group_assign(WsUiGroupItem* items, uint64_t count, int32_t W, int32_t dense);
int32_t psx_ws_ui_groups_json(char* buf, int32_t size);

/* Ordering-table rank kept by the linked-list walker, and the automatic UI
 * prepass run at the start of every linked-list DMA. */
void gpu_ws_begin_linked_list(void);
void gpu_ws_end_linked_list(void);
void gpu_set_gp0_linked_list_node(uint32_t node_addr, uint32_t word_count);
void gpu_ws_restore_linked_list_rank(uint16_t rank);
void gpu_ws_prepass_linked_list(uint32_t start_addr);
/* Entries kept by the last prepass (test and debug reads). */
uint32_t gpu_ws_prepass_count(void);

/* Per-frame bookkeeping of the primitive stream: the background phase,
 * the 3D stamp and the overhang counter. */
void gpu_ws_note_prim_phase(uint32_t opcode);
void gpu_ws_note_overhang(int32_t xmin, int32_t xmax);

/* Primitive census: one record per polygon, line or rectangle. */
typedef struct WsCensusRecord {
    uint32_t frame;
    uint32_t src_addr;
    int16_t cam_x;
    int16_t cam_y;
    int16_t x;
    int16_t y;
    int16_t xmin;
    int16_t xmax;
    int16_t base_x;
    uint8_t opcode;
    uint8_t tagged;
} WsCensusRecord;

#define WS_CENSUS_SIZE 0x200000u

void gpu_ws_census_record(uint32_t opcode, int32_t x, int32_t y, int32_t xmin, int32_t xmax);
int32_t gpu_ws_census_set(int32_t on);
uint64_t gpu_ws_census_seq(void);
/* path is a bare file name inside the diagnostics folder (null gives
 * "psx_census.csv"); anything with a separator or ".." is refused (-1).
 * The file is replaced whole (temporary file, then rename): readers see
 * the old dump or the new one. -1 also when it cannot be written. */
int32_t gpu_ws_census_dump(uint32_t first_frame, uint32_t last_frame, const char* path);
/* Folder the census is written to (null or "" = the working directory). A
 * folder name too long to keep is refused: dumps then fail until a usable
 * folder is set, rather than landing somewhere else. */
void gpu_ws_census_set_dump_dir(const char* dir);
/* Record of sequence seq, or null when the ring does not exist or the
 * record has been overwritten. */
const WsCensusRecord* gpu_ws_census_get(uint64_t seq);

PSX_EXTERN_C_END

#endif
