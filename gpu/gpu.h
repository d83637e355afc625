/* GPU command processor: the GP0/GP1 ports, VRAM, display timing and the
 * register snapshot. */
#ifndef KESTROVAN_GPU_GPU_H
#define KESTROVAN_GPU_GPU_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define GPU_VRAM_WIDTH 1024u
#define GPU_VRAM_HEIGHT 512u
#define GPU_VRAM_BYTES 0x100000u

void gpu_init(void);
void gpu_reset_state(int32_t clear_vram);
void gpu_set_gp0_source(uint32_t address);
void gpu_write_gp0(uint32_t word);
void gpu_write_gp1(uint32_t word);
uint32_t gpu_read_gpuread(void);
uint32_t gpu_read_gpustat(void);
uint16_t* gpu_get_vram(void);
uint16_t* gpu_get_vram_ptr(void);
uint32_t gpu_get_vram_bytes(void);
/* Total words of a GP0 command including the command word; -1 for
 * polylines, 0 for opcodes the GPU does not know. */
int32_t gp0_command_word_count(uint8_t opcode);

/* Display timing and the displayed rectangle. */
typedef struct GpuDisplayInfo {
    int32_t vram_x;
    int32_t vram_y;
    int32_t width;
    int32_t height;
    int32_t y_offset;
    int32_t depth24;
    int32_t display_disabled;
} GpuDisplayInfo;

void gpu_get_display_info(GpuDisplayInfo* info);
int32_t gpu_video_standard_is_pal(void);
int32_t gpu_display_is_depth24(void);
void gpu_vblank_tick(void);
void gpu_vblank_arm_deferred_present(void);
int32_t gpu_vblank_present_pending(void);
void gpu_vblank_clear_deferred_present(void);
void gpu_vblank_release_present_flush_guard(void);
void gpu_vblank_flush_present(void);
void gpu_set_vblank_callback(void (*fn)(void));
uint32_t gpu_depth24_rgb_limit(uint32_t x, uint32_t n);
void gpu_depth24_upload_span_reset(void);
int32_t gpu_depth24_present_hold_tick(void);
void gpu_depth24_on_savestate_loaded(void);
void gpu_depth24_present_row(const GpuDisplayInfo* info, int32_t y, uint32_t* out, uint32_t n);
void gpu_display_pixel_rgb(const GpuDisplayInfo* info, int32_t x, int32_t y, uint8_t* r, uint8_t* g, uint8_t* b);
uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, int32_t x, int32_t y);
void gpu_set_screen_kind(int32_t kind);

/* Drawing-offset statistics of the last and the current frame. */
extern int32_t g_doff_min_this, g_doff_max_this, g_doff_cnt_this;
extern int32_t g_doff_min_last, g_doff_max_last, g_doff_cnt_last;
extern uint64_t g_pollhack_vblank_count;

/* Register snapshot section (288 bytes). The writer returns the bytes it
 * wrote, 0 when it could not write them all. */
uint32_t gpu_snapshot_bytes(void);
int32_t gpu_snapshot_write(uint8_t* buf);
int32_t gpu_snapshot_read(const uint8_t* buf, uint32_t size);

/* Distinct display-start X values seen by GP1 05h, oldest first. */
extern int32_t ws_fb_base[4];
extern int32_t ws_fb_n;

PSX_EXTERN_C_END

#endif
