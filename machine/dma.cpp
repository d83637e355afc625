/*
 * Seven DMA channels of the console are modelled behind their guest registers: a CHCR write with
 * the busy bit set starts a transfer, and time passed to dma_advance moves or finishes it. GPU
 * block, SPU, PIO and ordering-table transfers copy all their words at the start, while MDEC,
 * CD-ROM and GPU linked-list transfers only arm state there and move data as cycles arrive.
 * Whichever path is taken, the end goes through complete_transfer, which drops the busy bit, sets
 * the DICR flag and raises the interrupt on a rising edge. The cycles_to functions scan the same
 * state to tell the scheduler how long it may wait. dma_init has to run first, and a snapshot
 * carries the registers together with the transfers in flight.
 */
#include "machine/dma.h"

#include <stdio.h>
#include <string.h>

#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/spu.h"
#include "devices/spu_shadow.h"
#include "diagnostics/crash_trace.h"
#include "gpu/gpu.h"
#include "gpu/gpu_ws_present.h"
#include "machine/cpu_state.h"
#include "machine/dirty_ram.h"
#include "machine/dma_internal.h"
#include "machine/event_ring.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "overlays/overlay_capture.h"
#include "platform/env.h"
#include "states/pst_stream.h"

// Channel whose words are moving right now, or -1 between transfers. Code that sets it puts it
// back to -1 afterwards, so RAM writes made in between can be tied to their channel.
int32_t g_dma_cur_ch = -1;
uint32_t g_dma_cur_madr = 0;
uint32_t g_dma_cur_bcr = 0;
uint32_t g_dma_initiator_pc = 0;
// Above zero while a transfer is being started or advanced. It is a counter and not a flag, so a
// nested entry does not clear it too early.
int32_t g_dma_exec_depth = 0;

#define DMA_BASE 0x1F801080u
#define DMA_DPCR 0x1F8010F0u
#define DMA_DICR 0x1F8010F4u
// Each channel owns four bits and the top one enables it. The reset nibbles run from 1 to 7, all
// with that bit clear, so no channel runs until the guest writes DPCR.
#define DPCR_RESET 0x07654321u
#define CHCR_FROM_RAM 0x00000001u
#define CHCR_STEP_BACK 0x00000002u
#define CHCR_BUSY 0x01000000u
#define CHCR_TRIGGER 0x10000000u
// Clears bits 24 and 28, busy and trigger, and keeps the rest of CHCR.
#define CHCR_DONE_MASK 0xEEFFFFFFu
// Bits a DICR write may set directly. The flags in bits 24 to 30 are left out because writing 1
// clears them, and bit 31 because it is computed on read.
#define DICR_WRITABLE 0x00FF807Fu
#define DICR_FORCE 0x00008000u
#define DICR_MASTER_EN 0x00800000u
#define DICR_FLAGS 0x7F000000u
// Wraps an address into the 2 MiB of RAM and aligns it to a word: 0x200004 becomes 0x000004.
#define RAM_WORD_MASK 0x1FFFFCu
// 0x80000 words are 2 MiB, the whole of RAM.
#define MAX_TRANSFER_WORDS 0x80000u
#define CDROM_CAPTURE_LIMIT 0x1C0000u

// The numbers are also the index of the register block, 16 bytes per channel, and the bit offset
// in the DICR enable and flag fields.
enum { CH_MDEC_IN = 0, CH_MDEC_OUT = 1, CH_GPU = 2, CH_CDROM = 3, CH_SPU = 4, CH_PIO = 5, CH_OTC = 6 };

static DmaChannel channels[DMA_CHANNELS];
static uint32_t dpcr = DPCR_RESET;
// Held without bit 31. dicr_read_form adds that bit, so stored state cannot disagree with the
// enables and flags.
static uint32_t dicr;
static DmaAsyncTransfer mdec_async[2];
static DmaAsyncTransfer cdrom_async;
// Transfers whose data has already moved but whose busy bit must stay up for a while longer.
static DmaDelayedComplete delayed_complete[DMA_CHANNELS];
static GpuLlWalker gpu_linked_list;
static uint32_t s_dma_ch_initiator_pc[DMA_CHANNELS];

// State of the DMA interrupt line: forced, or master enable together with at least one channel
// flag. Interrupts are raised only when this goes from 0 to 1.
static inline int dicr_master(uint32_t d)
{
    return (d & DICR_FORCE) != 0 || ((d & DICR_MASTER_EN) != 0 && (d & DICR_FLAGS) != 0);
}

// With channel 3 enabled and flagged, a stored 0x08880000 reads back as 0x88880000.
static inline uint32_t dicr_read_form(void) { return dicr | (dicr_master(dicr) ? 0x80000000u : 0u); }
static inline int channel_enabled(uint32_t ch) { return (dpcr >> (4u * ch + 3u)) & 1u; }
static inline uint32_t sync_mode(uint32_t chcr) { return (chcr >> 9) & 3u; }
// 0xFFFFFFFC is -4 in unsigned arithmetic; the sum is masked to RAM after each step.
static inline uint32_t addr_step(uint32_t chcr) { return (chcr & CHCR_STEP_BACK) ? 0xFFFFFFFCu : 4u; }

uint32_t dma_get_dicr(void) { return dicr_read_form(); }
uint32_t dma_get_dpcr(void) { return dpcr; }
// A channel number out of range gives channel 0, so the result can be read without a null check.
const DmaChannel* dma_channel_regs(uint32_t ch) { return &channels[ch < DMA_CHANNELS ? ch : 0]; }
const GpuLlWalker* dma_get_gpu_walker(void) { return &gpu_linked_list; }

// -1 means the environment has not been read yet; 0 and 1 are the cached answer. dma_init returns
// it to -1, so the next list node reads the setting again.
static int32_t s_node_filter = -1;

void dma_init(void)
{
    s_node_filter = -1;
    memset(channels, 0, sizeof channels);
    memset(mdec_async, 0, sizeof mdec_async);
    memset(&cdrom_async, 0, sizeof cdrom_async);
    memset(delayed_complete, 0, sizeof delayed_complete);
    memset(&gpu_linked_list, 0, sizeof gpu_linked_list);
    memset(s_dma_ch_initiator_pc, 0, sizeof s_dma_ch_initiator_pc);
    dpcr = DPCR_RESET;
    dicr = 0;
    g_dma_cur_ch = -1;
    g_dma_exec_depth = 0;
    dma_diag_reset();
}

/* ---- completion ---- */

static void complete_transfer(uint32_t ch)
{
    // Taken before anything changes, so the trace can show the state the completion found.
    uint32_t dicr_before = dicr_read_form();
    uint32_t i_stat_before = i_stat;
    channels[ch].chcr &= CHCR_DONE_MASK;
    if ((dicr & (1u << (16u + ch))) && (dicr & DICR_MASTER_EN)) {
        int was = dicr_master(dicr);
        dicr |= 1u << (24u + ch);
        if (!was && dicr_master(dicr))
            psx_irq_raise(PSX_IRQ_DMA, (dicr >> 24) & 0x7Fu);
    }
    dma_trace_transfer('C', ch, 0, dicr_before, i_stat_before);
    event_ring_record_aux(EVENT_RING_DMA_DONE, (uint8_t)ch, channels[ch].chcr);
    // Pairs with the enqueue event in try_execute, which uses the same channel + 1 tag.
    event_ring_record_aux(EVENT_RING_DEQ, (uint8_t)(ch + 1u), channels[ch].chcr);
}

// Leaves CHCR busy after the data has been copied; dma_advance counts the cycles down and then
// completes the channel, so the guest sees a transfer that takes time.
static void arm_delayed(uint32_t ch, uint32_t words, uint32_t cycles)
{
    delayed_complete[ch].pending = 1;
    delayed_complete[ch].words = words;
    delayed_complete[ch].cycles_left = cycles;
}

/* ---- the GPU walker's callbacks ---- */

static int32_t node_filter_enabled(void)
{
    if (s_node_filter < 0) {
        const char* v = platform_env_get("PSX_QZ_SIB_FLAP_LAST");
        // The second name is consulted only when the first is unset or empty. A value that begins
        // with '0' counts as off.
        if (v == NULL || v[0] == '\0')
            v = platform_env_get("PSX_QZ_OT_OPAQUE_LAST");
        s_node_filter = (v != NULL && v[0] != '\0' && v[0] != '0') ? 1 : 0;
        if (s_node_filter)
            fputs("kestrovan: PSX_QZ_SIB_FLAP_LAST enabled\n", stdout);
    }
    return s_node_filter;
}

static uint32_t gpu_ll_resolve_address(void*, uint32_t address) { return psx_mod_gpu_dma_resolve_address(address); }
static uint32_t gpu_ll_read_word(void*, uint32_t address) { return psx_read_word(address); }

static void gpu_ll_emit_word(void*, uint32_t address, uint32_t word)
{
    // Address and source are set before the word goes out, so whatever the GPU does with it can be
    // traced to its place in RAM.
    g_dma_cur_madr = address;
    gpu_set_gp0_source(address);
    gpu_write_gp0(word);
}

// Sign-extends the low 11 bits: flipping bit 10 and subtracting 0x400 maps 0x7FF to -1, 0x400 to
// -1024 and 0x118 to 280.
static int32_t sign11(uint32_t w)
{
    return (int32_t)((w & 0x7FFu) ^ 0x400u) - 0x400;
}

/* A game-specific drop of far flap polygons late in the ordering table. */
static int32_t node_filter_drops(uint32_t node, uint32_t n)
{
    int32_t rank = gpu_linked_list.rank;
    // The cheap tests come first, so memory is read only for nodes in the rank window. More than 5
    // words are needed because the loop below reads up to the sixth.
    if (!node_filter_enabled() || rank < 1600 || rank > 2099 || n <= 5)
        return 0;
    uint32_t first = psx_read_word(psx_mod_gpu_dma_resolve_address(node + 4u));
    if ((first >> 24) != 0x36u)
        return 0;
    // -0x400 is the smallest value sign11 can return, so the first value read replaces or equals
    // it.
    int32_t largest = -0x400;
    for (uint32_t pos = 1; pos <= 5; pos += 2) {
        int32_t v = sign11(psx_read_word(psx_mod_gpu_dma_resolve_address(node + 4u + 4u * pos)));
        if (v > largest)
            largest = v;
    }
    return largest >= 280;
}

// Returns 0 for a node the filter drops, before the GPU hears of it. An accepted node is announced
// to the GPU here, ahead of its words.
static int32_t gpu_ll_begin_node(void*, uint32_t node, uint32_t n)
{
    if (node_filter_drops(node, n))
        return 0;
    gpu_set_gp0_linked_list_node(node, n);
    return 1;
}

static void gpu_ll_complete(void*, int32_t aborted)
{
    // A list that ran to its end leaves the end marker in MADR, and an aborted one leaves the
    // address where the walker stopped.
    channels[CH_GPU].madr = aborted ? gpu_linked_list.addr : DMA_GPU_LL_END;
    gpu_ws_end_linked_list();
    complete_transfer(CH_GPU);
}

// A namespace-scope const has internal linkage in C++; the extern "C" gives this table external
// linkage so that other units can name it.
extern "C" const GpuLlOps gpu_ll_ops = {gpu_ll_resolve_address, gpu_ll_read_word, gpu_ll_begin_node,
                                        gpu_ll_emit_word, gpu_ll_complete};

/* ---- channel rules ---- */

/* Words of a block: BS with 0 meaning 0x10000, times BA (0 meaning 1) in
 * block mode. */
static uint32_t block_words(const DmaChannel* c)
{
    uint32_t bs = c->bcr & 0xFFFFu, ba = c->bcr >> 16;
    uint64_t bsp = bs ? bs : 0x10000u;
    if (sync_mode(c->chcr) == 1)
        return (uint32_t)(bsp * (ba ? ba : 1u));
    // The block mode product cannot overflow: its largest value, 0x10000 * 0xFFFF, is 0xFFFF0000.
    return (uint32_t)bsp;
}

// Arms the transfer and moves nothing; advance_mdec_channel does the copying as cycles arrive. If
// the channel is already active, a further CHCR write with busy set leaves the running word count
// alone.
static void start_mdec(uint32_t ch)
{
    DmaAsyncTransfer* t = &mdec_async[ch];
    if (t->active)
        return;
    t->active = 1;
    t->total_words = t->remaining_words = block_words(&channels[ch]);
    t->cycles_accum = 0;
    if (ch == CH_MDEC_IN)
        mdec_debug_dma_in_start(channels[ch].madr);
    else
        mdec_debug_dma_out_start(channels[ch].madr);
    t->started = 1;
}

static void gpu_block_to_gpu(DmaChannel* c, uint32_t n)
{
    uint32_t a = c->madr & RAM_WORD_MASK, step = addr_step(c->chcr);
    for (uint32_t i = 0; i < n; ++i) {
        g_dma_cur_madr = a;
        uint32_t w = psx_read_word(a);
        gpu_set_gp0_source(a);
        gpu_write_gp0(w);
        // Masking after each step makes a block that runs past the end of RAM go on at address 0,
        // or at the top when stepping back.
        a = (a + step) & RAM_WORD_MASK;
    }
    c->madr = a;
}

static void gpu_block_from_gpu(DmaChannel* c, uint32_t n)
{
    uint32_t a = c->madr & RAM_WORD_MASK, step = addr_step(c->chcr);
    for (uint32_t i = 0; i < n; ++i) {
        g_dma_cur_madr = a;
        psx_write_word(a, gpu_read_gpuread());
        a = (a + step) & RAM_WORD_MASK;
    }
    c->madr = a;
}

// Three cases: a linked list is handed to the walker, a plain block is copied at once with a
// delayed completion, and a read from the GPU outside block mode completes without moving
// anything.
static void start_gpu(DmaChannel* c)
{
    uint32_t sync = sync_mode(c->chcr);
    int from_ram = (c->chcr & CHCR_FROM_RAM) != 0;
    if (sync == 2 && from_ram) {
        if (gpu_linked_list.active)
            return;
        uint32_t start = psx_mod_gpu_dma_resolve_address(c->madr);
        // The widescreen side is opened and scans the whole list before the walker starts, so its
        // view exists when the first node is sent. A snapshot restore uses the same order.
        gpu_ws_begin_linked_list();
        gpu_ws_prepass_linked_list(start);
        dma_gpu_ll_start(&gpu_linked_list, start, DMA_GPU_LL_NODE_LIMIT);
        event_ring_record_aux(EVENT_RING_DMA_SCHED, CH_GPU, c->chcr);
        return;
    }
    if (!from_ram && sync != 1) {
        complete_transfer(CH_GPU);
        return;
    }
    // In GPU block mode a zero in either half of BCR means no words at all, unlike block_words,
    // which reads zero as 0x10000 or 1. Such a transfer completes immediately.
    uint32_t n = sync == 1 ? (c->bcr & 0xFFFFu) * (c->bcr >> 16) : block_words(c);
    if (n == 0) {
        c->madr &= RAM_WORD_MASK;
        complete_transfer(CH_GPU);
        return;
    }
    if (from_ram)
        gpu_block_to_gpu(c, n);
    else
        gpu_block_from_gpu(c, n);
    // One cycle per word: 16 blocks of 16 words keep the channel busy for 256 cycles.
    arm_delayed(CH_GPU, n, n);
}

// Arms a read from the drive, which advance_cdrom then carries out. The start address is kept
// apart from MADR because MADR moves along with the data and the overlay capture needs the whole
// range at the end.
static void start_cdrom(DmaChannel* c)
{
    if (!(c->chcr & CHCR_FROM_RAM)) {
        if (cdrom_async.active)
            return;
        uint32_t bs = c->bcr & 0xFFFFu, ba = c->bcr >> 16;
        uint32_t n;
        // A block size of zero asks for one sector, as long as the drive currently defines it.
        if (bs == 0)
            n = (uint32_t)cdrom_dma_sector_word_count();
        else if (sync_mode(c->chcr) == 1)
            n = bs * (ba ? ba : 1u);
        else
            n = bs;
        cdrom_async.active = 1;
        cdrom_async.started = 0;
        cdrom_async.total_words = cdrom_async.remaining_words = n;
        cdrom_async.cycles_accum = 0;
        cdrom_async.start_addr = c->madr & RAM_WORD_MASK;
        dma_cdrom_history_open(n);
        // With no words to wait for, advance_cdrom would never reach its completion branch, so the
        // transfer is closed and completed here.
        if (n == 0) {
            dma_cdrom_history_close(c->madr & RAM_WORD_MASK, 1);
            memset(&cdrom_async, 0, sizeof cdrom_async);
            complete_transfer(CH_CDROM);
        }
        return;
    }
    /* The drive never takes data: the start is dropped without a flag. */
    c->chcr &= ~(CHCR_BUSY | CHCR_TRIGGER);
}

// Copies all words at once in either direction, then keeps the channel busy for 48 cycles a word:
// 512 words take 24576 cycles.
static void start_spu(DmaChannel* c)
{
    uint32_t n = block_words(c);
    // The first address is saved for the audio trace, since a has moved on by then.
    uint32_t a = c->madr & RAM_WORD_MASK, start = a, step = addr_step(c->chcr);
    int from_ram = (c->chcr & CHCR_FROM_RAM) != 0;
    for (uint32_t i = 0; i < n; ++i) {
        g_dma_cur_madr = a;
        if (from_ram)
            spu_dma_write(psx_read_word(a));
        else
            psx_write_word(a, spu_dma_read());
        a = (a + step) & RAM_WORD_MASK;
    }
    audio_trace_event(from_ram ? 8u : 11u, (int32_t)n, start);
    c->madr = a;
    event_ring_record_aux(EVENT_RING_DMA_SCHED, CH_SPU, c->chcr);
    uint64_t cycles = (uint64_t)n * 48u;
    arm_delayed(CH_SPU, n, cycles > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)cycles);
}

// Nothing is attached to this port: words from RAM are read and discarded, and transfers to RAM
// store zeros. It completes in the same call, without a delay.
static void start_pio(DmaChannel* c)
{
    uint32_t n = block_words(c);
    uint32_t a = c->madr & RAM_WORD_MASK, step = addr_step(c->chcr);
    int from_ram = (c->chcr & CHCR_FROM_RAM) != 0;
    for (uint32_t i = 0; i < n; ++i) {
        g_dma_cur_madr = a;
        if (from_ram)
            (void)psx_read_word(a);
        else
            psx_write_word(a, 0);
        a = (a + step) & RAM_WORD_MASK;
    }
    c->madr = a;
    complete_transfer(CH_PIO);
}

// Writes an empty ordering table from the top down, each entry pointing to the word below it. With
// MADR 0x1000 and a count of 4, 0x1000 gets 0xFFC, 0xFFC gets 0xFF8, 0xFF8 gets 0xFF4, and 0xFF4
// gets the end marker. The direction, step and sync bits of CHCR are not consulted, and MADR keeps
// its value.
static void start_otc(DmaChannel* c)
{
    uint32_t bs = c->bcr & 0xFFFFu;
    uint32_t n = bs ? bs : 0x10000u;
    uint32_t a = c->madr & RAM_WORD_MASK;
    for (uint32_t i = 0; i < n; ++i) {
        g_dma_cur_madr = a;
        psx_write_word(a, i + 1u == n ? DMA_GPU_LL_END : ((a - 4u) & 0xFFFFFFu));
        a = (a - 4u) & RAM_WORD_MASK;
    }
    complete_transfer(CH_OTC);
}

// Kept out of line and marked cold so that the text buffer and formatting do not weigh on
// try_execute.
static __attribute__((noinline, cold)) void halt_insane_length(uint32_t ch, uint32_t words)
{
    char reason[160];
    const DmaChannel* c = &channels[ch];
    snprintf(reason, sizeof reason, "DMA ch%d insane transfer length 0x%X words (MADR=0x%08X BCR=0x%08X CHCR=0x%08X)",
             (int)ch, words, c->madr, c->bcr, c->chcr);
    psx_fatal_halt(reason);
}

// Starts a channel after a CHCR write, provided it is busy and enabled in DPCR. The start is
// traced before the channel routine runs, because some routines complete within the call and their
// completion record must come second.
static void try_execute(uint32_t ch)
{
    DmaChannel* c = &channels[ch];
    if (!(c->chcr & CHCR_BUSY) || !channel_enabled(ch))
        return;
    // The trigger bit falls as soon as the transfer starts, while busy stays until completion.
    c->chcr &= ~CHCR_TRIGGER;
    uint32_t dicr_before = dicr_read_form(), i_stat_before = i_stat;
    uint32_t sync = sync_mode(c->chcr);
    int cd_sector = ch == CH_CDROM && (c->bcr & 0xFFFFu) == 0;
    uint32_t len = cd_sector ? (uint32_t)cdrom_dma_sector_word_count() : block_words(c);
    dma_trace_transfer('S', ch, len, dicr_before, i_stat_before);
    event_ring_record_aux(EVENT_RING_DMA_KICK, (uint8_t)ch, c->chcr);
    event_ring_record_aux(EVENT_RING_ENQ, (uint8_t)(ch + 1u), len);
    // A list has no length in BCR, so it skips the size check. It also skips the g_dma_cur_
    // values, which dma_advance sets whenever the walker runs.
    if (ch == CH_GPU && sync == 2) {
        start_gpu(c);
        return;
    }
    // Outside block mode block_words is at most 0x10000, so only a block product or a sector count
    // can exceed the size of RAM.
    if ((sync == 1 || cd_sector) && len > MAX_TRANSFER_WORDS)
        halt_insane_length(ch, len);

    g_dma_initiator_pc = g_debug_last_store_pc;
    s_dma_ch_initiator_pc[ch] = g_debug_last_store_pc;
    g_dma_cur_ch = (int32_t)ch;
    g_dma_cur_madr = c->madr;
    g_dma_cur_bcr = c->bcr;
    g_dma_exec_depth += 1;
    switch (ch) {
    case CH_MDEC_IN:
    case CH_MDEC_OUT:
        start_mdec(ch);
        break;
    case CH_GPU:
        start_gpu(c);
        break;
    case CH_CDROM:
        start_cdrom(c);
        break;
    case CH_SPU:
        start_spu(c);
        break;
    case CH_PIO:
        start_pio(c);
        break;
    default:
        start_otc(c);
        break;
    }
    g_dma_exec_depth -= 1;
    g_dma_cur_ch = -1;
}

// The guest cleared the busy bit, so the transfer is dropped with no completion, flag or
// interrupt. Words already moved stay where they are. Bookkeeping kept elsewhere, the CD history
// and the widescreen list, is closed first, while the state that describes it still exists.
static void cancel_async_transfer(uint32_t ch)
{
    if (ch <= CH_MDEC_OUT) {
        memset(&mdec_async[ch], 0, sizeof mdec_async[ch]);
    } else if (ch == CH_CDROM) {
        if (dma_cdrom_history_is_open())
            dma_cdrom_history_close(channels[ch].madr & RAM_WORD_MASK, 0);
        memset(&cdrom_async, 0, sizeof cdrom_async);
    } else if (ch == CH_GPU && gpu_linked_list.active) {
        gpu_ws_end_linked_list();
        dma_gpu_ll_cancel(&gpu_linked_list);
    }
    memset(&delayed_complete[ch], 0, sizeof delayed_complete[ch]);
}

/* ---- register access ---- */

uint32_t dma_read(uint32_t address)
{
    if (address == DMA_DPCR)
        return dpcr;
    if (address == DMA_DICR)
        return dicr_read_form();
    if (address >= DMA_BASE && address < DMA_DPCR) {
        // 0x1F8010A8 is 0x28 past the base, which gives channel 2 and register offset 8, its CHCR.
        const DmaChannel* c = &channels[(address - DMA_BASE) >> 4];
        switch (address & 0xFu) {
        case 0x0:
            return c->madr;
        case 0x4:
            return c->bcr;
        case 0x8:
            return c->chcr;
        case 0xC:
            return 0;
        default:
            break;
        }
    }
    g_io_openbus_reads += 1;
    return 0;
}

// Merges a possibly partial write. Enables are replaced where the mask covers them, and a flag is
// cleared by writing 1 to it: value 0x08000000 with mask 0xFF000000 clears the flag of channel 3
// and touches nothing else.
static void write_dicr(uint32_t value, uint32_t mask)
{
    uint32_t before = dicr_read_form(), i_stat_before = i_stat;
    int was = dicr_master(dicr);
    uint32_t take = DICR_WRITABLE & mask;
    uint32_t nd = (dicr & ~take) | (value & take);
    nd &= ~(value & mask & DICR_FLAGS);
    dicr = nd;
    // Turning on the force bit, or the master enable while a flag is pending, can raise the line
    // by itself, so the edge is tested here as well as on completion.
    if (!was && dicr_master(nd))
        psx_irq_raise(PSX_IRQ_DMA, (nd >> 24) & 0x7Fu);
    dma_trace_dicr_write(value, mask, before, i_stat_before);
}

static void write_channel(uint32_t address, uint32_t bits, uint32_t mask);

// Takes bits already shifted to their place in the 32-bit register, with mask naming those to
// change and address being that of the whole register. The work sits in write_channel so that each
// of its early returns still leads to the rescheduling below.
void dma_write_masked(uint32_t address, uint32_t bits, uint32_t mask)
{
    write_channel(address, bits, mask);
    /* a transfer this write started or resumed may be due before the
     * deadline the bus set just before the write */
    psx_devices_event_scheduled(dma_cycles_to_internal_event());
}

static void write_channel(uint32_t address, uint32_t bits, uint32_t mask)
{
    if (address == DMA_DPCR) {
        dpcr = (dpcr & ~mask) | (bits & mask);
        return;
    }
    if (address == DMA_DICR) {
        write_dicr(bits, mask);
        return;
    }
    if (address < DMA_BASE || address >= DMA_DPCR) {
        g_io_openbus_writes += 1;
        return;
    }
    uint32_t ch = (address - DMA_BASE) >> 4;
    DmaChannel* c = &channels[ch];
    switch (address & 0xFu) {
    case 0x0:
        c->madr = (c->madr & ~mask) | (bits & mask);
        return;
    case 0x4:
        c->bcr = (c->bcr & ~mask) | (bits & mask);
        return;
    case 0x8:
        c->chcr = (c->chcr & ~mask) | (bits & mask);
        break;
    case 0xC:
        return;
    default:
        g_io_openbus_writes += 1;
        return;
    }
    // A narrow write that does not cover bit 24 changes CHCR but neither starts nor cancels
    // anything.
    if (!(mask & CHCR_BUSY))
        return;
    if (!(c->chcr & CHCR_BUSY)) {
        cancel_async_transfer(ch);
        return;
    }
    try_execute(ch);
}

void dma_write(uint32_t address, uint32_t value) { dma_write_masked(address, value, 0xFFFFFFFFu); }

// Disabling the channel in DPCR makes this false without discarding the transfer, so it resumes
// from the same word once enabled again.
uint8_t dma_cdrom_transfer_active(void)
{
    return cdrom_async.active && (channels[CH_CDROM].chcr & CHCR_BUSY) && !(channels[CH_CDROM].chcr & CHCR_FROM_RAM) &&
           channel_enabled(CH_CDROM);
}

/* ---- advance ---- */

static int channel_running(uint32_t ch) { return (channels[ch].chcr & CHCR_BUSY) && channel_enabled(ch); }

// The state is cleared before the completion is signalled, so the channel is already idle when the
// interrupt is raised. Callers must use the word count and start address before this call.
static void finish_async(DmaAsyncTransfer* t, uint32_t ch)
{
    memset(t, 0, sizeof *t);
    memset(&delayed_complete[ch], 0, sizeof delayed_complete[ch]);
    complete_transfer(ch);
}

// Moves as many words as the saved cycles pay for and the MDEC accepts: one cycle per word in, 14
// per word out. With 30 cycles saved, the output side may move 2 words for 28 and keeps 2. While
// the MDEC is not ready the cycles pile up, and later words can then go in one burst.
static void advance_mdec_channel(uint32_t ch, uint32_t cycles)
{
    DmaAsyncTransfer* t = &mdec_async[ch];
    DmaChannel* c = &channels[ch];
    if (!channel_running(ch))
        return;
    int dir_ok = ch == CH_MDEC_IN ? (c->chcr & CHCR_FROM_RAM) != 0 : (c->chcr & CHCR_FROM_RAM) == 0;
    // A CHCR direction that does not fit the channel ends the transfer at once, leaving the
    // remaining words unmoved.
    if (!dir_ok) {
        if (ch == CH_MDEC_IN)
            mdec_debug_dma_in_end(c->madr, t->total_words);
        else
            mdec_debug_dma_out_end(c->madr, t->total_words);
        finish_async(t, ch);
        return;
    }
    uint32_t cost = ch == CH_MDEC_IN ? 1u : 14u;
    uint64_t sum = (uint64_t)t->cycles_accum + cycles;
    uint32_t allowance;
    // The saved cycles saturate instead of wrapping. 0x12492492 is 0xFFFFFFFF / 14, the same
    // quotient the normal branch would compute.
    if (sum > 0xFFFFFFFFu) {
        t->cycles_accum = 0xFFFFFFFFu;
        allowance = ch == CH_MDEC_IN ? 0xFFFFFFFFu : 0x12492492u;
    } else {
        t->cycles_accum = (uint32_t)sum;
        if (t->cycles_accum < cost)
            return;
        allowance = t->cycles_accum / cost;
    }
    uint32_t step = addr_step(c->chcr);
    uint32_t a = c->madr & RAM_WORD_MASK;
    uint32_t moved = 0;
    if (ch == CH_MDEC_IN) {
        // Ascending input is passed in bulk straight from host RAM. A host pointer does not wrap,
        // so each run is also cut at the end of RAM: from 0x1FFFF8 at most 2 words go, and the
        // next run begins at 0.
        if (step == 4u) {
            const uint8_t* ram = memory_get_ram_ptr();
            while (moved < allowance && t->remaining_words > 0 && mdec_dma_write_ready()) {
                uint32_t n = allowance - moved;
                if (n > t->remaining_words)
                    n = t->remaining_words;
                uint32_t to_end = (PSX_RAM_SIZE - a) / 4u;
                if (n > to_end)
                    n = to_end;
                uint32_t took = mdec_dma_write_words((const uint32_t*)(ram + a), n);
                // Without this exit, an MDEC that reports ready but takes nothing would keep the
                // loop running forever.
                if (took == 0)
                    break;
                moved += took;
                t->remaining_words -= took;
                a = (a + 4u * took) & RAM_WORD_MASK;
            }
        } else {
            while (moved < allowance && t->remaining_words > 0 && mdec_dma_write_ready()) {
                mdec_dma_write_word(psx_read_word(a));
                moved += 1;
                t->remaining_words -= 1;
                a = (a + step) & RAM_WORD_MASK;
            }
        }
    } else {
        // Only this direction writes RAM, so only here are the current channel and address
        // published.
        g_dma_cur_ch = CH_MDEC_OUT;
        while (moved < allowance && t->remaining_words > 0 && mdec_dma_read_ready()) {
            g_dma_cur_madr = a;
            psx_write_word(a, mdec_dma_read_word());
            moved += 1;
            t->remaining_words -= 1;
            a = (a + step) & RAM_WORD_MASK;
        }
        g_dma_cur_ch = -1;
    }
    if (moved == 0)
        return;
    uint64_t spent = (uint64_t)cost * moved;
    t->cycles_accum = spent >= t->cycles_accum ? 0u : t->cycles_accum - (uint32_t)spent;
    c->madr = a;
    if (t->remaining_words == 0) {
        if (ch == CH_MDEC_IN)
            mdec_debug_dma_in_end(a, t->total_words);
        else
            mdec_debug_dma_out_end(a, t->total_words);
        finish_async(t, ch);
    }
}

// Moves one word per cycle while the drive has data. Cycles that pass with the drive not ready
// return before being added, so they earn no credit for later, unlike the MDEC channels.
static void advance_cdrom(uint32_t cycles)
{
    DmaChannel* c = &channels[CH_CDROM];
    DmaAsyncTransfer* t = &cdrom_async;
    if (!dma_cdrom_transfer_active() || !cdrom_dma_ready())
        return;
    uint64_t sum = (uint64_t)t->cycles_accum + cycles;
    t->cycles_accum = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)sum;
    uint32_t a = c->madr & RAM_WORD_MASK, step = addr_step(c->chcr);
    // Runs once per transfer, just before its first word, while RAM still holds the old contents
    // that the capture wants to see. The drive is ready and a cycle is available, so at least one
    // word moves below and the counts differ next time.
    if (t->remaining_words == t->total_words && t->cycles_accum != 0 && a < CDROM_CAPTURE_LIMIT) {
        uint64_t bytes = (uint64_t)t->total_words * 4u;
        if (bytes > PSX_RAM_SIZE - a)
            bytes = PSX_RAM_SIZE - a;
        overlay_capture_before_dma(a, (uint32_t)bytes);
    }
    uint32_t moved = 0;
    g_dma_cur_ch = CH_CDROM;
    while (moved < t->cycles_accum && t->remaining_words > 0 && cdrom_dma_ready()) {
        uint32_t w = cdrom_dma_read();
        g_dma_cur_madr = a;
        psx_write_word(a, w);
        dma_cdrom_history_word(w);
        // Data from disc may replace code, so each word marks its page after being written.
        // Skipping this could leave native code running for bytes that are no longer there.
        dirty_ram_mark_executable_range(a, 4);
        a = (a + step) & RAM_WORD_MASK;
        moved += 1;
        t->remaining_words -= 1;
    }
    g_dma_cur_ch = -1;
    if (moved == 0)
        return;
    t->cycles_accum -= moved;
    c->madr = a;
    if (t->remaining_words != 0)
        return;
    dma_cdrom_history_close(a, 1);
    uint32_t len = t->total_words * 4u;
    // The captured range is start_addr upward, which describes the transfer only if it stepped
    // forward. The length is clipped to the end of RAM, because the capture reads through a plain
    // host pointer.
    if (step == 4u && len != 0 && t->start_addr < CDROM_CAPTURE_LIMIT) {
        if (len > PSX_RAM_SIZE - t->start_addr)
            len = PSX_RAM_SIZE - t->start_addr;
        int32_t lba = cdrom_get_setloc_lba();
        if (lba >= 0)
            cd_dma_log_append(lba, t->start_addr, len);
        overlay_capture_on_dma(t->start_addr, len, memory_get_ram_ptr() + t->start_addr);
    }
    // Comes last because it clears the start and length used above and may raise the interrupt;
    // the capture is done by then.
    finish_async(t, CH_CDROM);
}

/* Anything that dma_advance would move or count down. */
static int dma_anything_running(void)
{
    if (mdec_async[0].active | mdec_async[1].active | cdrom_async.active | gpu_linked_list.active)
        return 1;
    for (uint32_t ch = 0; ch < DMA_CHANNELS; ++ch)
        if (delayed_complete[ch].pending)
            return 1;
    return 0;
}

// Gives every transfer in flight the same number of cycles, in a fixed order: MDEC, GPU list,
// CD-ROM, then the delayed completions. Zero cycles do nothing.
void dma_advance(uint32_t cycles)
{
    if (cycles == 0 || !dma_anything_running())
        return;
    g_dma_exec_depth += 1;
    for (uint32_t ch = 0; ch < 2; ++ch)
        if (mdec_async[ch].active)
            advance_mdec_channel(ch, cycles);
    if (gpu_linked_list.active && channel_running(CH_GPU)) {
        g_dma_cur_ch = CH_GPU;
        g_dma_cur_madr = gpu_linked_list.addr;
        g_dma_cur_bcr = channels[CH_GPU].bcr;
        dma_gpu_ll_advance(&gpu_linked_list, cycles, &gpu_ll_ops, NULL);
        g_dma_cur_ch = -1;
    }
    if (cdrom_async.active)
        advance_cdrom(cycles);
    for (uint32_t ch = 0; ch < DMA_CHANNELS; ++ch) {
        DmaDelayedComplete* d = &delayed_complete[ch];
        if (!d->pending)
            continue;
        // A delay equal to the elapsed cycles completes now: 100 left and 100 passed ends it, 101
        // left leaves 1.
        if (d->cycles_left > cycles) {
            d->cycles_left -= cycles;
        } else {
            // Cleared before completing, so the same delay cannot complete twice.
            memset(d, 0, sizeof *d);
            complete_transfer(ch);
        }
    }
    g_dma_exec_depth -= 1;
}

/* ---- time to the next event ---- */

static uint32_t async_distance(const DmaAsyncTransfer* t)
{
    if (!t->active || t->remaining_words == 0)
        return 0xFFFFFFFFu;
    return t->remaining_words > t->cycles_accum ? t->remaining_words - t->cycles_accum : 0u;
}

// The same two enables that complete_transfer tests before it sets a flag.
static int channel_delivers(uint32_t ch) { return (dicr & DICR_MASTER_EN) && (dicr & (1u << (16u + ch))); }

// Smallest distance to a completion over all channels. With deliverable_only set, channels whose
// completion would not set a DICR flag are left out.
static uint32_t irq_distance(int deliverable_only)
{
    uint32_t best = 0xFFFFFFFFu;
#define DMA_TERM(ch, v)                                              \
    do {                                                             \
        if (!deliverable_only || channel_delivers(ch)) {             \
            uint32_t v_ = (v);                                       \
            if (v_ < best)                                           \
                best = v_;                                           \
        }                                                            \
    } while (0)
    DMA_TERM(CH_MDEC_IN, async_distance(&mdec_async[0]));
    DMA_TERM(CH_MDEC_OUT, async_distance(&mdec_async[1]));
    DMA_TERM(CH_CDROM, async_distance(&cdrom_async));
    DMA_TERM(CH_GPU, dma_gpu_ll_cycles_to_event(&gpu_linked_list));
    for (uint32_t ch = 0; ch < DMA_CHANNELS; ++ch)
        if (delayed_complete[ch].pending)
            DMA_TERM(ch, delayed_complete[ch].cycles_left);
#undef DMA_TERM
    return best;
}

uint32_t dma_cycles_to_irq(uint32_t irq_mask)
{
    if (!(irq_mask & (1u << PSX_IRQ_DMA)))
        return 0xFFFFFFFFu;
    return irq_distance(0);
}

uint32_t dma_cycles_to_deliverable_irq(uint32_t irq_mask)
{
    if (!(irq_mask & (1u << PSX_IRQ_DMA)))
        return 0xFFFFFFFFu;
    return irq_distance(1);
}

// Cycles until dma_advance has work to do, which can be well before an interrupt because data
// moves a piece at a time. dma_write_masked feeds this to the scheduler after each register write.
// An MDEC or drive that is not ready sets no deadline here.
uint32_t dma_cycles_to_internal_event(void)
{
    if (!dma_anything_running())
        return 0xFFFFFFFFu;
    uint32_t best = 0xFFFFFFFFu;
    for (uint32_t ch = 0; ch < 2; ++ch) {
        const DmaAsyncTransfer* t = &mdec_async[ch];
        if (!t->active || t->remaining_words == 0 || !channel_running(ch))
            continue;
        int dir_ok = ch == CH_MDEC_IN ? (channels[ch].chcr & CHCR_FROM_RAM) != 0
                                      : (channels[ch].chcr & CHCR_FROM_RAM) == 0;
        uint32_t d = 0xFFFFFFFFu;
        if (!dir_ok)
            d = 1;
        else if (ch == CH_MDEC_IN && mdec_dma_write_ready())
            d = 1;
        else if (ch == CH_MDEC_OUT && mdec_dma_read_ready())
            d = t->cycles_accum < 14u ? 14u - t->cycles_accum : 1u;
        if (d < best)
            best = d;
    }
    if (cdrom_async.active && cdrom_async.remaining_words != 0 && channel_running(CH_CDROM)) {
        if (channels[CH_CDROM].chcr & CHCR_FROM_RAM)
            best = 1;
        else if (cdrom_dma_ready() && best > 1)
            best = 1;
    }
    if (gpu_linked_list.active && channel_running(CH_GPU)) {
        uint32_t d = dma_gpu_ll_cycles_to_event(&gpu_linked_list);
        if (d < best)
            best = d;
    }
    for (uint32_t ch = 0; ch < DMA_CHANNELS; ++ch)
        if (delayed_complete[ch].pending && delayed_complete[ch].cycles_left < best)
            best = delayed_complete[ch].cycles_left;
    return best;
}

/* ---- snapshot ---- */

uint32_t dma_snapshot_bytes(void) { return DMA_SNAPSHOT_BYTES; }

// Reading and writing sit side by side and must list the fields in the same order, since the
// stream has no field names to match them by.
static void stream_async(PstStream* s, DmaAsyncTransfer* t, int writing)
{
    if (writing) {
        pst_write_u8(s, t->active);
        pst_write_u8(s, t->started);
        pst_write_u32(s, t->total_words);
        pst_write_u32(s, t->remaining_words);
        pst_write_u32(s, t->cycles_accum);
        pst_write_u32(s, t->start_addr);
    } else {
        pst_read_u8(s, &t->active);
        pst_read_u8(s, &t->started);
        pst_read_u32(s, &t->total_words);
        pst_read_u32(s, &t->remaining_words);
        pst_read_u32(s, &t->cycles_accum);
        pst_read_u32(s, &t->start_addr);
    }
}

static void stream_walker(PstStream* s, GpuLlWalker* w, int writing)
{
    // Pointers to the byte fields, then to the word fields, in stream order. Both directions go
    // through these arrays, so moving an entry changes the snapshot layout.
    uint8_t* b[4] = {&w->active, &w->phase, &w->node_accepted, &w->limit_hit};
    uint32_t* u[9] = {&w->start_addr, &w->addr,       &w->next_addr, &w->word_count, &w->wait_cycles,
                      &w->nodes,      &w->node_limit, &w->words,     (uint32_t*)&w->rank};
    for (uint8_t* p : b)
        writing ? (void)pst_write_u8(s, *p) : (void)pst_read_u8(s, p);
    for (uint32_t* p : u)
        writing ? (void)pst_write_u32(s, *p) : (void)pst_read_u32(s, p);
}

// Single description of the snapshot layout, used for saving and loading alike: channel registers,
// DPCR, DICR, the MDEC and CD-ROM transfers, the GPU walker, then the delayed completions. A field
// added here also changes the size that DMA_SNAPSHOT_BYTES must state.
static void stream_state(PstStream* s, DmaChannel* ch, uint32_t* dp, uint32_t* di, DmaAsyncTransfer* md,
                         DmaAsyncTransfer* cd, GpuLlWalker* w, DmaDelayedComplete* dc, int writing)
{
    for (uint32_t i = 0; i < DMA_CHANNELS; ++i) {
        uint32_t* r[3] = {&ch[i].madr, &ch[i].bcr, &ch[i].chcr};
        for (uint32_t* p : r)
            writing ? (void)pst_write_u32(s, *p) : (void)pst_read_u32(s, p);
    }
    writing ? (void)pst_write_u32(s, *dp) : (void)pst_read_u32(s, dp);
    writing ? (void)pst_write_u32(s, *di) : (void)pst_read_u32(s, di);
    stream_async(s, &md[0], writing);
    stream_async(s, &md[1], writing);
    stream_async(s, cd, writing);
    stream_walker(s, w, writing);
    for (uint32_t i = 0; i < DMA_CHANNELS; ++i) {
        if (writing) {
            pst_write_u8(s, dc[i].pending);
            pst_write_u32(s, dc[i].words);
            pst_write_u32(s, dc[i].cycles_left);
        } else {
            pst_read_u8(s, &dc[i].pending);
            pst_read_u32(s, &dc[i].words);
            pst_read_u32(s, &dc[i].cycles_left);
        }
    }
}

// Returns the number of bytes written, or 0 on failure. The buffer must have room for
// DMA_SNAPSHOT_BYTES, as no length is passed in.
int32_t dma_snapshot_write(uint8_t* buffer)
{
    if (buffer == NULL)
        return 0;
    PstStream s = {buffer, buffer + DMA_SNAPSHOT_BYTES, 0};
    stream_state(&s, channels, &dpcr, &dicr, mdec_async, &cdrom_async, &gpu_linked_list, delayed_complete, 1);
    /* a field that did not fit was not counted */
    return s.size == DMA_SNAPSHOT_BYTES ? (int32_t)s.size : 0;
}

int32_t dma_snapshot_read(const uint8_t* buffer, int32_t size)
{
    // Only the exact size is accepted, and it is checked before any state changes, so a refused
    // snapshot leaves the controller as it was.
    if (buffer == NULL || size != (int32_t)DMA_SNAPSHOT_BYTES)
        return 0;
    // The list being walked now is about to be overwritten, so its widescreen side is closed while
    // the walker still says it is active.
    if (gpu_linked_list.active)
        gpu_ws_end_linked_list();
    // The cast drops const only because the stream type serves both directions; this call just
    // reads.
    PstStream s = {(uint8_t*)buffer, (uint8_t*)buffer + DMA_SNAPSHOT_BYTES, 0};
    stream_state(&s, channels, &dpcr, &dicr, mdec_async, &cdrom_async, &gpu_linked_list, delayed_complete, 0);
    /* A section from outside may name any limit; a looping list must still
     * end after the controller's own limit. */
    if (gpu_linked_list.node_limit > DMA_GPU_LL_NODE_LIMIT)
        gpu_linked_list.node_limit = DMA_GPU_LL_NODE_LIMIT;
    // Bit 31 is derived on read and must not enter the stored value.
    dicr &= 0x7FFFFFFFu;
    if (gpu_linked_list.active) {
        /* rebuild the widescreen engine's view of the list being walked */
        gpu_ws_begin_linked_list();
        gpu_ws_prepass_linked_list(gpu_linked_list.start_addr);
        // Set after the prepass, so the rank continues at the node where the walk was interrupted
        // instead of at the start of the list.
        gpu_ws_restore_linked_list_rank((uint16_t)gpu_linked_list.rank);
    }
    return 1;
}

/* ---- debug state ---- */

void dma_debug_get_state(DmaDebugState* out)
{
    if (out == NULL)
        return;
    out->dpcr = dpcr;
    out->dicr = dicr_read_form();
    for (uint32_t ch = 0; ch < DMA_CHANNELS; ++ch) {
        DmaDebugChannel* o = &out->ch[ch];
        o->madr = channels[ch].madr;
        o->bcr = channels[ch].bcr;
        o->chcr = channels[ch].chcr;
        const DmaAsyncTransfer* t = ch <= CH_MDEC_OUT ? &mdec_async[ch] : ch == CH_CDROM ? &cdrom_async : NULL;
        if (t != NULL && t->active) {
            o->active = 1;
            o->remaining_words = t->remaining_words;
            o->cycles_accum = t->cycles_accum;
        } else if (ch == CH_GPU && gpu_linked_list.active) {
            o->active = 1;
            o->remaining_words = gpu_linked_list.word_count;
            o->cycles_accum = gpu_linked_list.wait_cycles;
        } else {
            o->active = delayed_complete[ch].pending;
            o->remaining_words = delayed_complete[ch].words;
            o->cycles_accum = delayed_complete[ch].cycles_left;
        }
    }
}
