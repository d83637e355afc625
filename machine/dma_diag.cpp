/*
 * Keeps three bounded records of DMA activity in static memory: a trace of transfers and register
 * writes, a history of CD-ROM transfers, and a compact log of CD sector number, destination and
 * size. Running counters modulo the array sizes choose the slots, so new entries overwrite the
 * oldest. A CD-ROM history record is built up in one static entry by open, word and close calls,
 * in that order, and reaches its ring only on close.
 */
#include <string.h>

#include "devices/cdrom.h"
#include "host/host_frame.h"
#include "machine/cpu_state.h"
#include "machine/dma_internal.h"
#include "machine/interrupts.h"

typedef struct CdDmaLogEntry {
    int32_t lba;
    uint32_t dest;
    uint32_t size;
} CdDmaLogEntry;

static DmaTraceEntry dma_trace[DMA_TRACE_SIZE];
static uint64_t dma_trace_seq;
static CdromDmaHistoryEntry cdrom_dma_history[CDROM_DMA_HISTORY_SIZE];
static CdromDmaHistoryEntry cdrom_dma_active_entry;
// Nonzero between open and close; while it is 0, word and close calls do nothing.
static int32_t cdrom_dma_history_active;
static uint64_t cdrom_dma_history_seq;
static CdDmaLogEntry cd_dma_log[CD_DMA_LOG_SIZE];
static uint32_t cd_dma_log_head;
static uint32_t cd_dma_log_total;

uint32_t dma_host_frame(void) { return (uint32_t)s_frame_count; }

// Claims the next slot and zeroes it, so fields a caller does not set read as 0 instead of values
// from an overwritten entry. Sequence number 16384 lands in slot 0 again.
static DmaTraceEntry* trace_next(void)
{
    DmaTraceEntry* e = &dma_trace[dma_trace_seq % DMA_TRACE_SIZE];
    memset(e, 0, sizeof *e);
    e->seq = dma_trace_seq++;
    e->frame = dma_host_frame();
    e->dpcr = dma_get_dpcr();
    e->func = g_debug_current_func_addr;
    e->pc = g_debug_last_store_pc;
    return e;
}

// Call this after the change being traced: the "before" values come from the caller, while the
// "after" values are read here.
void dma_trace_transfer(uint32_t kind, uint32_t ch, uint32_t words, uint32_t dicr_before, uint32_t i_stat_before)
{
    DmaTraceEntry* e = trace_next();
    const DmaChannel* c = dma_channel_regs(ch);
    e->kind = kind;
    e->ch = ch;
    e->words = words;
    e->mask = 0;
    e->madr = c->madr;
    e->bcr = c->bcr;
    e->chcr = c->chcr;
    e->dicr_before = dicr_before;
    e->dicr_after = dma_get_dicr();
    e->i_stat_before = i_stat_before;
    e->i_stat_after = i_stat;
}

void dma_trace_dicr_write(uint32_t value, uint32_t mask, uint32_t dicr_before, uint32_t i_stat_before)
{
    DmaTraceEntry* e = trace_next();
    e->kind = 'W';
    // A DICR write belongs to no single channel, so the channel field holds all ones.
    e->ch = 0xFFFFFFFFu;
    e->addr = 0x1F8010F4u;
    e->val = value;
    e->mask = mask;
    e->dicr_before = dicr_before;
    e->dicr_after = dma_get_dicr();
    e->i_stat_before = i_stat_before;
    e->i_stat_after = i_stat;
}

void dma_cdrom_history_open(uint32_t requested_words)
{
    CdromDmaHistoryEntry* e = &cdrom_dma_active_entry;
    const DmaChannel* c = dma_channel_regs(3);
    CdromDebugSnapshot snap;
    memset(&snap, 0, sizeof snap);
    cdrom_debug_snapshot(&snap);
    memset(e, 0, sizeof *e);
    e->seq = cdrom_dma_history_seq++;
    e->frame_start = dma_host_frame();
    // The mask keeps a word-aligned offset within 2 MB: 0x80012346 becomes 0x00012344.
    e->start_addr = e->final_addr = c->madr & 0x1FFFFCu;
    e->requested_words = requested_words;
    e->bcr = c->bcr;
    e->chcr = c->chcr;
    e->dpcr = dma_get_dpcr();
    e->dicr_start = dma_get_dicr();
    e->i_stat_start = i_stat;
    e->func = g_debug_current_func_addr;
    e->pc = g_debug_last_store_pc;
    e->lba = snap.last_sector_lba;
    e->sector_size = snap.slot_size;
    e->sector_read_pos_start = snap.slot_pos;
    e->mode = snap.mode_reg;
    e->sector_available_start = (uint8_t)(snap.sector_available != 0);
    cdrom_dma_history_active = 1;
}

// Keeps the first 16 words and a sliding window of the latest 16. After 20 words, first_words
// holds words 1 to 16 and last_words holds 5 to 20.
void dma_cdrom_history_word(uint32_t word)
{
    if (!cdrom_dma_history_active)
        return;
    CdromDmaHistoryEntry* e = &cdrom_dma_active_entry;
    if (e->first_count < 16)
        e->first_words[e->first_count++] = word;
    if (e->last_count < 16) {
        e->last_words[e->last_count++] = word;
    } else {
        memmove(e->last_words, e->last_words + 1, 15 * sizeof(uint32_t));
        e->last_words[15] = word;
    }
    e->moved_words += 1;
}

void dma_cdrom_history_close(uint32_t final_addr, uint8_t completed)
{
    if (!cdrom_dma_history_active)
        return;
    CdromDmaHistoryEntry* e = &cdrom_dma_active_entry;
    CdromDebugSnapshot snap;
    memset(&snap, 0, sizeof snap);
    cdrom_debug_snapshot(&snap);
    e->final_addr = final_addr;
    e->frame_end = dma_host_frame();
    e->dicr_end = dma_get_dicr();
    e->i_stat_end = i_stat;
    e->sector_read_pos_end = snap.slot_pos;
    e->sector_available_end = (uint8_t)(snap.sector_available != 0);
    e->completed = completed;
    // The slot comes from the number taken at open, not from the current counter.
    cdrom_dma_history[e->seq % CDROM_DMA_HISTORY_SIZE] = *e;
    cdrom_dma_history_active = 0;
}

int32_t dma_cdrom_history_is_open(void) { return cdrom_dma_history_active; }

void cd_dma_log_append(int32_t lba, uint32_t dest, uint32_t size)
{
    cd_dma_log[cd_dma_log_head] = CdDmaLogEntry{lba, dest, size};
    cd_dma_log_head = (cd_dma_log_head + 1u) % CD_DMA_LOG_SIZE;
    cd_dma_log_total += 1;
}

uint32_t cd_dma_log_get_total(void) { return cd_dma_log_total; }

void cd_dma_log_get_entry(uint32_t index, int32_t* lba, uint32_t* dest, uint32_t* size)
{
    // Indices count from the first append, not from the oldest survivor. With a total of 70000,
    // indices 4464 to 69999 are readable; a refused index sets only lba, to -1.
    if (index >= cd_dma_log_total || cd_dma_log_total - index > CD_DMA_LOG_SIZE) {
        if (lba)
            *lba = -1;
        return;
    }
    const CdDmaLogEntry* e = &cd_dma_log[index % CD_DMA_LOG_SIZE];
    if (lba)
        *lba = e->lba;
    if (dest)
        *dest = e->dest;
    if (size)
        *size = e->size;
}

// Hands out the live ring, not a copy. The returned count can exceed the ring size, so reduce it
// modulo DMA_TRACE_SIZE to find a slot.
uint64_t dma_debug_get_trace(DmaTraceEntry** out)
{
    if (out)
        *out = dma_trace;
    return dma_trace_seq;
}

void dma_debug_clear_trace(void)
{
    if (dma_trace_seq != 0) // an unused ring is still zero: leave its pages untouched
        memset(dma_trace, 0, sizeof dma_trace);
    dma_trace_seq = 0;
}

// The count includes a record that is still open, whose slot is not filled until close.
uint64_t dma_debug_get_cdrom_history(CdromDmaHistoryEntry** out)
{
    if (out)
        *out = cdrom_dma_history;
    return cdrom_dma_history_seq;
}

void dma_debug_clear_cdrom_history(void)
{
    if (cdrom_dma_history_seq != 0)
        memset(cdrom_dma_history, 0, sizeof cdrom_dma_history);
    // Dropping the open record makes later word and close calls for that transfer do nothing.
    memset(&cdrom_dma_active_entry, 0, sizeof cdrom_dma_active_entry);
    cdrom_dma_history_seq = 0;
    cdrom_dma_history_active = 0;
}

void dma_diag_reset(void)
{
    dma_debug_clear_trace();
    dma_debug_clear_cdrom_history();
}
