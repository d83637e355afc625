/* The GPU linked-list walker of DMA channel 2: follows a chain of packets
 * in guest RAM over emulated time, through a table of callbacks. */
#ifndef KESTROVAN_MACHINE_DMA_GPU_LL_H
#define KESTROVAN_MACHINE_DMA_GPU_LL_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Headers a walk may read before it is cut off (a list looping in RAM). */
#define DMA_GPU_LL_NODE_LIMIT 0x40000u
#define DMA_GPU_LL_END 0xFFFFFFu

typedef struct GpuLlWalker {
    uint8_t active;
    uint8_t phase;         /* 1 header, 2 packet, 3 wait out the last packet */
    uint8_t node_accepted;
    uint8_t limit_hit;
    uint32_t start_addr;
    uint32_t addr;
    uint32_t next_addr;
    uint32_t word_count;
    uint32_t wait_cycles;
    uint32_t nodes;
    uint32_t node_limit;
    uint32_t words;
    int32_t rank;          /* -1 until the first empty node */
} GpuLlWalker;

typedef struct GpuLlOps {
    uint32_t (*resolve_address)(void* user, uint32_t address);
    uint32_t (*read_word)(void* user, uint32_t address);
    int32_t (*begin_node)(void* user, uint32_t node_address, uint32_t word_count);
    void (*emit_word)(void* user, uint32_t address, uint32_t word);
    void (*complete)(void* user, int32_t aborted);
} GpuLlOps;

void dma_gpu_ll_start(GpuLlWalker* w, uint32_t start_address, uint32_t node_limit);
void dma_gpu_ll_cancel(GpuLlWalker* w);
uint32_t dma_gpu_ll_cycles_to_event(const GpuLlWalker* w);
void dma_gpu_ll_advance(GpuLlWalker* w, uint32_t cycles, const GpuLlOps* ops, void* user);

PSX_EXTERN_C_END

#endif
