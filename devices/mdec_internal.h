/* State shared between the MDEC register machinery and its decoder. */
#ifndef KESTROVAN_DEVICES_MDEC_INTERNAL_H
#define KESTROVAN_DEVICES_MDEC_INTERNAL_H

#include "devices/mdec.h"

typedef struct MdecState {
    uint32_t command;
    uint32_t expected_halfwords;
    uint32_t input_count;
    int16_t* params;
    uint32_t param_capacity;
    uint8_t* output;
    uint32_t output_size;
    uint32_t output_pos;
    uint32_t output_capacity;
    uint8_t lum_table[64];
    uint8_t chrom_table[64];
    /* The game's matrix transposed and divided by 8: scale[c*8+r] = P[r][c]>>3. */
    int16_t scale[64];
    uint8_t output_bit15;
    uint8_t output_signed;
    uint8_t output_depth;
    uint8_t current_block;
    uint8_t busy;
    uint8_t input_full;
    uint8_t enable_dma_in;
    uint8_t enable_dma_out;
    uint32_t last_status;
    uint32_t decode_macroblocks;
    uint32_t decode_blocks;
    uint32_t decode_stop_reason;
    uint32_t decode_input_pos;
    uint32_t decode_input_end;
    uint32_t dma_in_words;
    uint32_t dma_out_words;
    uint32_t dma_read_underflows;
} MdecState;

extern MdecState g_mdec;

/* Room for `bytes` more output bytes at the end of the output; null when the
 * buffer cannot grow (that block's output is then skipped). */
uint8_t* mdec_output_reserve(uint32_t bytes);
/* Rebuild the decoder's working copy after g_mdec.scale changed. */
void mdec_scale_changed(void);
/* Run a decode of g_mdec.params[0 .. input_count). */
void mdec_execute_decode(void);
/* Compare the fast paths with the reference formulas; aborts on a mismatch. */
void mdec_self_test(void);

#endif
