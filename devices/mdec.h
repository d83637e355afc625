/* MDEC movie decoder. */
#ifndef KESTROVAN_DEVICES_MDEC_H
#define KESTROVAN_DEVICES_MDEC_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

extern uint64_t mdec_last_color_decode_cycle;

uint32_t mdec_read(uint32_t address);
void mdec_write(uint32_t address, uint32_t word);
int32_t mdec_dma_write_ready(void);
int32_t mdec_dma_read_ready(void);
void mdec_dma_write_word(uint32_t word);
uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t count);
uint32_t mdec_dma_read_word(void);
void mdec_debug_dma_in_start(uint32_t address);
void mdec_debug_dma_out_start(uint32_t address);
void mdec_debug_dma_out_end(uint32_t address, uint32_t words);
void mdec_debug_dma_in_end(uint32_t address, uint32_t words);
int32_t mdec_recently_active(uint32_t n);

PSX_EXTERN_C_END

#endif
