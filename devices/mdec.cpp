#include "devices/mdec.h"

#include "machine/psx_cycles.h"

/* Before the first colour decode the stamp lies "in the future" as an
 * unsigned number, so the movie test answers 0. */
uint64_t mdec_last_color_decode_cycle = (uint64_t)-1000;

static uint64_t s_dma_in_words = 0;

/* The decoder is not built yet: it takes no input and has no output. */
uint32_t mdec_read(uint32_t) { return 0; }
void mdec_write(uint32_t, uint32_t) {}
int32_t mdec_dma_write_ready(void) { return 0; }
int32_t mdec_dma_read_ready(void) { return 0; }
void mdec_dma_write_word(uint32_t) {}
uint32_t mdec_dma_write_words(const uint32_t*, uint32_t) { return 0; }
uint32_t mdec_dma_read_word(void) { return 0; }
void mdec_debug_dma_in_start(uint32_t) {}
void mdec_debug_dma_out_start(uint32_t) {}
void mdec_debug_dma_out_end(uint32_t, uint32_t) {}
void mdec_debug_dma_in_end(uint32_t, uint32_t words) { s_dma_in_words += words; }

int32_t mdec_recently_active(uint32_t n)
{
    uint64_t stamp = mdec_last_color_decode_cycle;
    if (stamp > psx_cycle_count)
        return 0;
    return psx_cycle_count - stamp <= (uint64_t)n * 338688u + 169344u;
}
