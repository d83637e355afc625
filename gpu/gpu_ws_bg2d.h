/* Widescreen 2D background layers: the hooks that make a tile-column
 * background engine draw and stream enough columns for the wide picture,
 * and the once-per-frame refill of the ring columns the wide view shows. */
#ifndef KESTROVAN_GPU_GPU_WS_BG2D_H
#define KESTROVAN_GPU_GPU_WS_BG2D_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

int32_t psx_ws_bg2d_startx(int32_t x);
int32_t psx_ws_bg2d_stream_left(int32_t x);
int32_t psx_ws_bg2d_stream_right(int32_t x);
int32_t psx_ws_bg2d_cols(int32_t n);
int32_t psx_ws_bg2d_startcol(int32_t col, int32_t mask);
int32_t psx_ws_bg2d_undercap(int32_t n, int32_t cap);

int32_t psx_ws_qrn6_bg_startx(int32_t x);
int32_t psx_ws_qrn6_bg_stream_left(int32_t x);
int32_t psx_ws_qrn6_bg_stream_right(int32_t x);
int32_t psx_ws_qrn6_bg_cols(int32_t n);
int32_t psx_ws_qrn6_bg_startcol(int32_t col);
int32_t psx_ws_qrn6_bg_undercap(int32_t n);
int32_t psx_ws_qrn6_bg_bufbase(int32_t address);
void psx_ws_qrn6_bg_refill_all(void);
void psx_ws_qrn6_bg_stage_init(void);

int32_t gpu_ws_qrn6_set_freshfix(int32_t flag);
int32_t gpu_ws_qrn6_freshfix_get(void);
int32_t gpu_ws_qrn6_refill_cols(void);
int32_t gpu_ws_qrn6_validate(int32_t* bad);

PSX_EXTERN_C_END

#endif
