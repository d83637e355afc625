/* DMA controller: the seven channels, DPCR and DICR, the data moves over
 * emulated time, the completion interrupt (IRQ 3), the machine snapshot
 * section and the diagnostic records the debug server reads. */
#ifndef KESTROVAN_MACHINE_DMA_H
#define KESTROVAN_MACHINE_DMA_H

#include "machine/dma_gpu_ll.h"

PSX_EXTERN_C_BEGIN

#define DMA_CHANNELS 7u
#define DMA_SNAPSHOT_BYTES 249u
#define DMA_TRACE_SIZE 16384u
#define CDROM_DMA_HISTORY_SIZE 8192u
#define CD_DMA_LOG_SIZE 65536u

/* What the controller is moving right now (read by the bus's write traces). */
extern int32_t g_dma_cur_ch;
extern uint32_t g_dma_cur_madr;
extern uint32_t g_dma_cur_bcr;
extern uint32_t g_dma_initiator_pc;
extern int32_t g_dma_exec_depth;

typedef struct DmaChannel {
    uint32_t madr;
    uint32_t bcr;
    uint32_t chcr;
} DmaChannel;

typedef struct DmaAsyncTransfer {
    uint8_t active;
    uint8_t started;
    uint32_t total_words;
    uint32_t remaining_words;
    uint32_t cycles_accum;
    uint32_t start_addr;
} DmaAsyncTransfer;

typedef struct DmaDelayedComplete {
    uint8_t pending;
    uint32_t words;
    uint32_t cycles_left;
} DmaDelayedComplete;

typedef struct DmaTraceEntry {
    uint64_t seq;
    uint32_t frame;
    uint32_t kind; /* 'S' start, 'C' complete, 'W' DICR write */
    uint32_t ch;
    uint32_t words;
    uint32_t addr;
    uint32_t val;
    uint32_t mask;
    uint32_t madr;
    uint32_t bcr;
    uint32_t chcr;
    uint32_t dpcr;
    uint32_t dicr_before;
    uint32_t dicr_after;
    uint32_t i_stat_before;
    uint32_t i_stat_after;
    uint32_t func;
    uint32_t pc;
} DmaTraceEntry;

typedef struct CdromDmaHistoryEntry {
    uint64_t seq;
    uint32_t frame_start, frame_end;
    uint32_t start_addr, final_addr;
    uint32_t requested_words, moved_words;
    uint32_t bcr, chcr, dpcr;
    uint32_t dicr_start, dicr_end;
    uint32_t i_stat_start, i_stat_end;
    uint32_t func, pc;
    int32_t lba, sector_size, sector_read_pos_start, sector_read_pos_end;
    uint8_t mode, sector_available_start, sector_available_end, completed;
    uint8_t first_count, last_count;
    uint32_t first_words[16];
    uint32_t last_words[16];
} CdromDmaHistoryEntry;

typedef struct DmaDebugChannel {
    uint32_t madr, bcr, chcr, active, remaining_words, cycles_accum;
} DmaDebugChannel;

typedef struct DmaDebugState {
    uint32_t dpcr;
    uint32_t dicr;
    DmaDebugChannel ch[DMA_CHANNELS];
} DmaDebugState;

void dma_init(void);
uint32_t dma_read(uint32_t address);
void dma_write(uint32_t address, uint32_t value);
void dma_write_masked(uint32_t address, uint32_t bits, uint32_t mask);
uint32_t dma_cycles_to_internal_event(void);
uint32_t dma_cycles_to_irq(uint32_t irq_mask);
uint32_t dma_cycles_to_deliverable_irq(uint32_t irq_mask);
void dma_advance(uint32_t cycles);
uint32_t dma_get_dicr(void);
uint32_t dma_get_dpcr(void);
uint8_t dma_cdrom_transfer_active(void);

/* Snapshot section: the writer returns the bytes it wrote, 0 when it could
 * not write them all. */
uint32_t dma_snapshot_bytes(void);
int32_t dma_snapshot_write(uint8_t* buffer);
int32_t dma_snapshot_read(const uint8_t* buffer, int32_t size);

/* The channel-2 walker as it stands (debug views and tests). */
const GpuLlWalker* dma_get_gpu_walker(void);

/* The callbacks of the walker table the controller uses. */
extern const GpuLlOps gpu_ll_ops;

/* ---- diagnostics ---- */
uint32_t cd_dma_log_get_total(void);
void cd_dma_log_get_entry(uint32_t index, int32_t* lba, uint32_t* dest, uint32_t* size);
uint64_t dma_debug_get_trace(DmaTraceEntry** out);
void dma_debug_clear_trace(void);
uint64_t dma_debug_get_cdrom_history(CdromDmaHistoryEntry** out);
void dma_debug_clear_cdrom_history(void);
void dma_debug_get_state(DmaDebugState* out);

PSX_EXTERN_C_END

#endif
