/* The sections of a freeze dump: each writer formats one ring or state
 * record, read in place without locks, as one JSON value into the dump
 * file, oldest entries first and at most cap of them. */
#ifndef KESTROVAN_DIAGNOSTICS_FREEZE_DUMP_SECTIONS_H
#define KESTROVAN_DIAGNOSTICS_FREEZE_DUMP_SECTIONS_H

#include <stdio.h>

#include "machine/dma.h"

PSX_EXTERN_C_BEGIN

void debug_server_freeze_dump_dma_state_json(FILE* f);
void debug_server_freeze_dump_dma_trace_json(FILE* f, uint32_t cap);
void debug_server_freeze_dump_mdec_state_json(FILE* f);
void debug_server_freeze_dump_mdec_trace_json(FILE* f, uint32_t cap);
void debug_server_freeze_dump_irq_trace_json(FILE* f, uint32_t cap);
void debug_server_freeze_dump_wtrace_all_json(FILE* f, uint32_t cap);
void debug_server_freeze_dump_wtrace_json(FILE* f, uint32_t cap);
void debug_server_freeze_dump_frame_history_json(FILE* f, uint32_t cap);
void debug_server_freeze_dump_sio_pc_json(FILE* f, uint32_t cap);
void debug_server_freeze_dump_thread_trace_json(FILE* f, uint32_t cap);
void debug_server_freeze_dump_restore_trace_json(FILE* f, uint32_t cap);
void debug_server_freeze_dump_fn_entry_json(FILE* f, uint32_t cap);
void debug_server_freeze_dump_dirty_block_json(FILE* f, uint32_t cap);

/* The DMA trace section over a given ring of DMA_TRACE_SIZE records
 * and its total (the writer above passes the controller's own). */
void freeze_dump_dma_trace_from(FILE* f, const DmaTraceEntry* ring, uint64_t total, uint32_t cap);

PSX_EXTERN_C_END

#endif
