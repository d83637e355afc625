/* GPU diagnostics: the GP0 command ring, counters, transfer histories, the
 * shaded-quad capture, split-screen detection, texture-correction
 * statistics and the register dump. */
#ifndef KESTROVAN_GPU_GPU_DIAG_H
#define KESTROVAN_GPU_GPU_DIAG_H

#include "gpu/gpu_ws_cull.h"
#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define GP0_RING_CAPACITY 0x100000u
#define GP0_RING_MAX_WORDS 12

typedef struct Gp0RingEntry {
    uint32_t frame;
    uint32_t seq;
    uint32_t source_addr;
    uint32_t store_pc;
    uint32_t func;
    uint32_t ra;
    uint8_t opcode;
    uint8_t word_count;
    uint16_t ot_rank;
    uint32_t words[GP0_RING_MAX_WORDS];
    uint32_t stack_ras[6];
    uint32_t sp;
} Gp0RingEntry;

PSX_STATIC_ASSERT(sizeof(Gp0RingEntry) == 104, "GP0 ring entry is 104 bytes");

typedef struct GpuShadedQuadCapture {
    int32_t x[4];
    int32_t y[4];
    uint32_t color[4];
} GpuShadedQuadCapture;

void gp0_ring_record(const uint32_t* words, int32_t n);
uint64_t gpu_gp0_ring_total(void);
uint32_t gpu_gp0_ring_capacity(void);
int32_t gpu_gp0_ring_max_words(void);
void gpu_gp0_ring_frame_span(uint32_t* first, uint32_t* last);
int32_t gpu_gp0_ring_dump_frame(uint32_t frame, Gp0RingEntry* out, int32_t max);
/* 1 once the ring's memory exists (it is taken at the first record). */
int32_t gpu_gp0_ring_allocated(void);
/* The return addresses on the guest stack of a VRAM-to-VRAM copy ("bld" in
 * the debug server's frame dump) are searched only while the server's
 * reader arms this; off at start-up. The stack pointer is kept always. */
void gpu_gp0_ring_set_stack_scan(int32_t on);
int32_t gpu_gp0_ring_stack_scan(void);

uint32_t gpu_get_opcode_count(uint32_t op);
uint64_t gpu_get_gp0_count(void);
void gpu_get_gp0_stats(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* env, uint64_t* copy);
/* Undefined GP0 opcodes and GP1 commands received (and ignored). */
uint64_t gpu_get_undefined_gp0_count(void);
uint64_t gpu_get_undefined_gp1_count(void);

int32_t gpu_get_a0_count(void);
int32_t gpu_get_c0_count(void);
int32_t gpu_get_a0_history(int32_t i, int32_t* x, int32_t* y, int32_t* w, int32_t* h, int32_t* data0, int32_t* data1,
                           int32_t* words);
int32_t gpu_get_a0_extra(int32_t i, int32_t* func, int32_t* sp, int32_t* ra, int32_t* s1, uint32_t stack[10]);
int32_t gpu_get_a0_src(int32_t i, int32_t* s2, int32_t* a0, int32_t* a1, int32_t* frame);
int32_t gpu_get_c0_history(int32_t i, int32_t* x, int32_t* y, int32_t* w, int32_t* h, int32_t* func, int32_t* sp,
                           int32_t* s1, int32_t* data0, int32_t* data1, int32_t* words);

void gpu_arm_shaded_quad_capture(void);
int32_t gpu_get_shaded_quad_capture(GpuShadedQuadCapture** out);

int32_t gpu_last_frame_vertical_split_screen(void);
void gpu_vertical_split_debug(int32_t* split, int32_t* left_age, int32_t* right_age);
void split_trace_note_draw_area(void);
/* Vblank ageing of the split-screen trace. */
void gpu_split_trace_vblank(void);
/* Frames since a left / right half-screen draw area was seen (0xFF never). */
extern uint8_t split_recent_left_age;
extern uint8_t split_recent_right_age;

void gpu_texture_correction_set(int32_t on);
int32_t gpu_texture_correction_enabled(void);
uint32_t gpu_texture_correction_hits(void);
void gpu_texture_correction_stats(uint64_t* attempts, uint64_t* armed, uint64_t* no_correction, uint64_t* no_source,
                                  uint64_t* no_depth);

void gpu_get_crtc_debug(int32_t* h_display_x1, int32_t* h_display_x2, int32_t* v_display_y1, int32_t* v_display_y2,
                        int32_t* hres1, int32_t* hres2);
void gpu_get_draw_area(int32_t out[6]);
uint16_t gpu_vram_peek(uint32_t x, uint32_t y);
uint32_t gpu_cosim_snapshot_bytes(void);
uint32_t gpu_cosim_snapshot_write(uint8_t* out);
void gpu_cosim_dump(char* buf, int32_t size);

PSX_EXTERN_C_END

#endif
