/* MDEC movie decoder: command and control registers, DMA ports, the
 * decoder itself, debug state and the snapshot section. */
#ifndef KESTROVAN_DEVICES_MDEC_H
#define KESTROVAN_DEVICES_MDEC_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define MDEC_TRACE_EVENTS 4096u
#define MDEC_SNAPSHOT_FIXED_BYTES 340u

/* Guest cycle at which the last colour decode ended; (u64)-1000 = none. */
extern uint64_t mdec_last_color_decode_cycle;
extern uint32_t g_mdec_decode_count;

/* The 21 words of mdec_debug_get_state, in this order. */
typedef struct MdecDebugState {
    uint32_t command;
    uint32_t expected_halfwords;
    uint32_t input_count;
    uint32_t output_size;
    uint32_t output_pos;
    uint32_t output_depth;
    uint32_t output_signed;
    uint32_t output_bit15;
    uint32_t busy;
    uint32_t input_full;
    uint32_t enable_dma_in;
    uint32_t enable_dma_out;
    uint32_t last_status;
    uint32_t decode_macroblocks;
    uint32_t decode_blocks;
    uint32_t decode_stop_reason;
    uint32_t decode_input_pos;
    uint32_t decode_input_end;
    uint32_t dma_in_words;
    uint32_t dma_out_words;
    uint32_t dma_read_underflows;
} MdecDebugState;

typedef struct MdecTraceEvent {
    uint64_t seq;
    uint64_t cycle;
    uint32_t kind;
    uint32_t value;
} MdecTraceEvent;

void mdec_init(void);
uint32_t mdec_read(uint32_t address);
void mdec_write(uint32_t address, uint32_t word);
int32_t mdec_dma_write_ready(void);
int32_t mdec_dma_read_ready(void);
void mdec_dma_write_word(uint32_t word);
uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t count);
uint32_t mdec_dma_read_word(void);
uint32_t mdec_dma_read_words(uint32_t* dst, uint32_t count);
uint32_t mdec_get_decode_count(void);
int32_t mdec_recently_active(uint32_t n);
int64_t mdec_color_age_cycles(void);

void mdec_debug_dma_in_start(uint32_t address);
void mdec_debug_dma_out_start(uint32_t address);
void mdec_debug_dma_out_end(uint32_t address, uint32_t words);
void mdec_debug_dma_in_end(uint32_t address, uint32_t words);
void mdec_debug_get_state(MdecDebugState* out);
uint64_t mdec_debug_get_event_total(void);
uint32_t mdec_debug_copy_events(uint64_t from, uint64_t to, MdecTraceEvent* out, uint32_t max);
void mdec_debug_clear(void);

/* The writer returns the bytes it wrote (0 when the section cannot be
 * written); the buffer holds mdec_snapshot_bytes() bytes. */
uint32_t mdec_snapshot_bytes(void);
int32_t mdec_snapshot_write(uint8_t* dst);
int32_t mdec_snapshot_read(const uint8_t* src, uint32_t size);

PSX_EXTERN_C_END

#endif
