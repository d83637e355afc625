/* A headless fake game on the fake kernel: guest functions in the style of
 * generated code that clear an ordering table with DMA channel 6, link a
 * background fill and a moving triangle into it, send it to the GPU through
 * channel 2 in linked-list mode and wait for the next vblank, counted by the
 * interrupt handler. Also the small DMA helpers the tests share. */
#ifndef KESTROVAN_TESTS_SUPPORT_FAKE_GAME_H
#define KESTROVAN_TESTS_SUPPORT_FAKE_GAME_H

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

#define FG_FRAME_FN 0x80010000u
#define FG_WAIT_PC 0x80010080u /* the check point of the vblank wait loop */
#define FG_VSYNC_COUNT 0x80008000u
#define FG_DMA_IRQS 0x80008004u
#define FG_OT 0x80100000u
#define FG_OT_LEN 16u
#define FG_PACKETS 0x80110000u
#define FG_WIDTH 320
#define FG_HEIGHT 240

/* Machine, GPU with the software rasterizer and display, DMA and root
 * counters at their reset state; the game's functions registered and the
 * vblank and DMA interrupts enabled. 0 on success. */
int fake_game_start(CPUState* cpu);
/* fake_game_start plus the sound, disc, movie-decoder and serial devices,
 * with RAM, VRAM and sound RAM filled the way a game fills them (runs of
 * small values for code and tables, about one part in four noise for
 * samples and textures), then two frames run. 0 on success. */
int fake_game_start_filled(CPUState* cpu);
/* Run the frame function n times (each ends at a vblank). */
void fake_game_run_frames(CPUState* cpu, uint32_t n);
/* Convert the displayed picture to host pixels (FG_WIDTH x FG_HEIGHT). */
void fake_game_present(uint32_t* out);
/* The colours the game uses in frame number f (starting at 0). */
uint32_t fake_game_background(uint32_t frame);
uint32_t fake_game_triangle_x(uint32_t frame);

/* Guest stores of a DMA kick: DPCR enable, MADR, BCR, CHCR. */
void fake_game_dma_kick(CPUState* cpu, uint32_t ch, uint32_t madr, uint32_t bcr, uint32_t chcr);
/* Clear n ordering-table entries ending at ot (entry 0) through channel 6. */
void fake_game_clear_ot(CPUState* cpu, uint32_t ot, uint32_t n);
/* Write a packet of n words at packet and link it into entry slot. */
void fake_game_link(CPUState* cpu, uint32_t ot, uint32_t slot, uint32_t packet, const uint32_t* words, uint32_t n);
/* Send the table from its head (entry n - 1) through channel 2. */
void fake_game_send_ot(CPUState* cpu, uint32_t ot, uint32_t n);

PSX_EXTERN_C_END

#endif
