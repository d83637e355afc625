/* Which of the 512 VRAM rows changed since the consumer last looked. */
#ifndef KESTROVAN_GPU_GPU_VRAM_DIRTY_H
#define KESTROVAN_GPU_GPU_VRAM_DIRTY_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Tested by writers before they mark a row. */
extern int32_t g_psx_vram_dirty_tracking;

void gpu_vram_dirty_set_tracking(int32_t on);
int32_t gpu_vram_dirty_tracking(void);
void gpu_vram_dirty_mark_row_impl(uint32_t row);
void gpu_vram_dirty_mark_rows(uint32_t first, uint32_t count);
void gpu_vram_dirty_mark_rect(int32_t x, uint32_t y, int32_t w, int32_t h);
void gpu_vram_dirty_mark_all(void);
/* Adds the rows of a 512-bit mask (drawing threads keep their own). */
void gpu_vram_dirty_merge(const uint64_t rows[8]);
void gpu_vram_dirty_clear(void);
int32_t gpu_vram_dirty_any(void);
uint32_t gpu_vram_dirty_row_count(void);
const uint64_t* gpu_vram_dirty_mask(void);
int32_t gpu_vram_dirty_verify_enabled(void);
/* Start-up: tracking off, every row due, the verify switch read again. */
void gpu_vram_dirty_reset(void);

PSX_EXTERN_C_END

#endif
