/* Register file and helpers shared by the GPU's own modules (C++ only). */
#ifndef KESTROVAN_GPU_GPU_INTERNAL_H
#define KESTROVAN_GPU_GPU_INTERNAL_H

#include <cstdint>

#include "gpu/gpu.h"

struct GpuRegs {
    uint32_t texpage_x, texpage_y, semi_transparency, texpage_colors;
    uint32_t dither_enabled, draw_to_display, texture_disable, texture_window_value;
    uint32_t set_mask_bit, check_mask_bit, interlace_field, reverse_flag;
    uint32_t draw_area_left, draw_area_top, draw_area_right, draw_area_bottom;
    int32_t draw_offset_x, draw_offset_y;
    uint32_t hres1, hres2, vres, video_mode, display_depth, vertical_interlace;
    uint32_t display_disabled, irq1_flag, dma_direction, lcf;
    uint32_t display_area_x, display_area_y;
    uint32_t h_display_x1, h_display_x2, v_display_y1, v_display_y2;
    uint32_t gpuread_latch;
    uint32_t gp0_state;
    uint32_t gp0_cmd_buf[16];
    uint32_t gp0_words_collected, gp0_words_needed;
    uint32_t gp0_next_source_addr, gp0_cmd_source_addr;
    uint16_t polyline_color;
    int32_t polyline_prev_x, polyline_prev_y;
    uint16_t polyline_prev_c;
    uint32_t polyline_semi_trans, polyline_has_prev;
    uint16_t vram_write_x, vram_write_y, vram_write_w, vram_write_h, vram_write_col, vram_write_row;
    uint32_t vram_write_remaining;
    uint32_t vram_read_active;
    uint16_t vram_read_x, vram_read_y, vram_read_w, vram_read_h, vram_read_col, vram_read_row;
    uint32_t gpustat_poll_count;
};

enum {
    GP0_STATE_COMMAND = 0,
    GP0_STATE_PARAMS = 1,
    GP0_STATE_CPU_TO_VRAM = 2,
    GP0_STATE_POLYLINE_MONO = 3,
    GP0_STATE_POLYLINE_SHADED = 4
};

extern GpuRegs g_gpu;
extern uint16_t g_vram_store[1024 * 512];

/* 24-bit display state (travels in the snapshot). */
extern uint32_t s_d24_upload_x1;
extern int32_t s_d24_present_hold;
extern uint32_t s_d24_prev_disp_h;

/* Diagnostic counters kept by the GP0 path. */
extern uint64_t gp0_write_count;
extern uint32_t gp0_opcode_count[256];
extern uint64_t gp0_nop_count, gp0_fill_count, gp0_draw_count, gp0_env_count, gp0_copy_count;
/* Undefined GP0 opcodes and GP1 commands, ignored as the console does. */
extern uint64_t gp0_undefined_count, gp1_undefined_count;

static inline uint16_t gpu_color15(uint32_t c)
{
    return (uint16_t)(((c & 0xFFu) >> 3) | (((c >> 8) & 0xFFu) >> 3) << 5 | (((c >> 16) & 0xFFu) >> 3) << 10);
}

static inline int32_t gpu_sext11(uint32_t v) { return (int32_t)(v << 21) >> 21; }
static inline int32_t gpu_vertex_x(uint32_t w) { return gpu_sext11(w); }
static inline int32_t gpu_vertex_y(uint32_t w) { return gpu_sext11(w >> 16); }

/* Execution of a complete GP0 command (gpu_exec.cpp). */
void gp0_execute_command(void);
void gp0_commit_cpu_to_vram(void);
/* Reset of the per-module state that gpu_reset_state clears. */
void gpu_display_reset(void);
void gpu_diag_reset_split_trace(void);
void gpu_diag_reset_records(void);
/* Display width and height as the display rectangle computes them. */
int32_t gpu_display_width(int32_t* narrow);
/* Notes an undefined GP0/GP1 code: counted, the first one logged. */
void gpu_note_undefined(int32_t port, uint32_t code, uint32_t word);

/* Diagnostics hooks of the port (gpu_diag.cpp). */
void gpu_diag_a0_begin(void);
void gpu_diag_a0_word(uint32_t word);
void gpu_diag_c0_begin(void);
void gpu_diag_c0_word(uint32_t word, int32_t finished);
void gpu_diag_shaded_quad(const int32_t xs[4], const int32_t ys[4], const uint32_t cs[4]);
extern int32_t sq_cap_armed;
extern int32_t a0_capture_slot;
extern int32_t c0_capture_slot_fwd;
extern uint64_t s_texcorr[5];
extern int32_t s_texture_correction_enabled;

#endif
