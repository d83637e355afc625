/*
 * Walks a linked list of packets in emulated time, reading memory and delivering words through
 * callbacks. Phase 1 reads a node header, phase 2 sends its words, and phase 3 waits out the last
 * packet before completion. After starting a walk, the caller alternates between asking for the
 * cycles to the next event and advancing by them.
 */
#include "machine/dma_gpu_ll.h"

#include <string.h>

void dma_gpu_ll_start(GpuLlWalker* w, uint32_t start_address, uint32_t node_limit)
{
    memset(w, 0, sizeof *w);
    w->active = 1;
    w->phase = 1;
    w->start_addr = start_address;
    w->addr = start_address;
    w->wait_cycles = 8;
    w->node_limit = node_limit;
    w->rank = -1;
}

void dma_gpu_ll_cancel(GpuLlWalker* w) { memset(w, 0, sizeof *w); }

uint32_t dma_gpu_ll_cycles_to_event(const GpuLlWalker* w)
{
    if (!w->active)
        return 0xFFFFFFFFu;
    // Advancing by 0 cycles does nothing, so a zero wait is reported as 1.
    return w->wait_cycles == 0 ? 1u : w->wait_cycles;
}

static uint32_t ll_resolve(const GpuLlOps* ops, void* user, uint32_t address)
{
    return ops->resolve_address ? ops->resolve_address(user, address) : address;
}

// Goes idle before calling back, and nothing touches the walker afterwards, so a walk started
// inside the callback would survive.
static void ll_finish(GpuLlWalker* w, const GpuLlOps* ops, void* user, int32_t aborted)
{
    w->active = 0;
    w->phase = 0;
    if (ops->complete)
        ops->complete(user, aborted);
}

static void ll_read_header(GpuLlWalker* w, const GpuLlOps* ops, void* user)
{
    // Ends a list that loops back on itself; a limit of 0 aborts before any header is read.
    if (w->nodes >= w->node_limit) {
        w->limit_hit = 1;
        ll_finish(w, ops, user, 1);
        return;
    }
    w->addr = ll_resolve(ops, user, w->addr);
    uint32_t header = ops->read_word(user, w->addr);
    w->nodes += 1;
    w->words += 1;
    // DMA_GPU_LL_END is both the link mask and the end mark. The top byte is the word count: 0x04
    // there means four words, sent 5 cycles later.
    w->next_addr = header & DMA_GPU_LL_END;
    w->word_count = header >> 24;
    if (w->word_count > 0) {
        w->phase = 2;
        w->node_accepted = 1;
        w->wait_cycles = 5;
        return;
    }
    w->rank = w->rank < 0 ? 0 : w->rank + 1;
    w->node_accepted = ops->begin_node ? (ops->begin_node(user, w->addr, 0) != 0) : 1;
    if (w->next_addr == DMA_GPU_LL_END) {
        ll_finish(w, ops, user, w->limit_hit != 0);
        return;
    }
    w->addr = ll_resolve(ops, user, w->next_addr);
    w->wait_cycles = 8;
}

static void ll_send_packet(GpuLlWalker* w, const GpuLlOps* ops, void* user)
{
    uint32_t n = w->word_count;
    uint32_t a = ll_resolve(ops, user, w->addr + 4u);
    // A refused packet is neither read nor emitted, yet its words still count towards the total
    // and the wait.
    if (!ops->begin_node || ops->begin_node(user, w->addr, n) != 0) {
        w->node_accepted = 1;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t word = ops->read_word(user, a);
            if (ops->emit_word)
                ops->emit_word(user, a, word);
            a = ll_resolve(ops, user, a + 4u);
        }
    } else {
        w->node_accepted = 0;
    }
    w->words += n;
    if (w->next_addr == DMA_GPU_LL_END) {
        // The last packet's n cycles must pass before completion is signalled.
        w->phase = 3;
        w->wait_cycles = n;
    } else {
        w->phase = 1;
        w->addr = ll_resolve(ops, user, w->next_addr);
        w->wait_cycles = n + 8u;
    }
}

void dma_gpu_ll_advance(GpuLlWalker* w, uint32_t cycles, const GpuLlOps* ops, void* user)
{
    if (!w->active || cycles == 0 || ops == NULL || ops->read_word == NULL)
        return;
    if (cycles < w->wait_cycles) {
        w->wait_cycles -= cycles;
        return;
    }
    /* One step per call: the clock asks again for the next wait, so cycles
     * beyond this one are deliberately not carried over. */
    w->wait_cycles = 0;
    switch (w->phase) {
    case 1:
        ll_read_header(w, ops, user);
        break;
    case 2:
        ll_send_packet(w, ops, user);
        break;
    case 3:
        ll_finish(w, ops, user, w->limit_hit != 0);
        break;
    default:
        w->limit_hit = 1;
        ll_finish(w, ops, user, 1);
        break;
    }
}
