/*
 * Carries guest loads and stores to RAM, scratchpad, BIOS, mod pools and device registers. Aligned
 * RAM accesses with no hook active finish in the public functions; the others go through load_slow
 * or store_slow, which serve replay, recording and cycle flushing, then through bus_load or
 * bus_store for KSEG2 and cache isolation, and last through the address decode. Both store routes
 * meet in ram_store, which keeps the code-change maps and trace notes in step with RAM. Register
 * accesses bring the devices up to date before touching a register. memory_init has to load a full
 * BIOS image before the guest runs, and ends the process if it can't.
 */
#include "machine/memory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/fntrace.h"
#include "diagnostics/traces.h"
#include "gpu/gpu.h"
#include "host/host_frame.h"
#include "machine/cpu_state.h"
#include "machine/datashard.h"
#include "machine/dirty_ram.h"
#include "machine/dma.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/psx_cycles.h"
#include "machine/timers.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/ls_shadow.h"
#include "overlays/overlay_loader.h"
#include "platform/env.h"
#include "platform/fs.h"

#define MEM_INLINE inline __attribute__((always_inline))
#define MEM_COLD __attribute__((noinline, cold))

/* ---- backing memories ---- */

alignas(64) static uint8_t ram[PSX_RAM_SIZE];
alignas(64) static uint8_t scratchpad[PSX_SCRATCHPAD_SIZE];
alignas(64) static uint8_t bios_rom[PSX_BIOS_SIZE];
alignas(64) static uint8_t mod_memory[PSX_MOD_POOL_SIZE];
alignas(64) static uint8_t mod_gpu_dma_memory[PSX_MOD_POOL_SIZE];
// Bytes handed out from each pool so far. The address decode maps a pool only up to this mark, so
// an unallocated part does not respond as pool memory.
static uint32_t mod_memory_used = 0;
static uint32_t mod_gpu_dma_memory_used = 0;

/* ---- registers held by the bus ---- */

static uint32_t mem_ctrl[16];
static uint32_t ram_size_reg = 0;
static uint32_t cache_ctrl = 0;
/* Last word sent to the MDEC data and control ports. Narrow stores merge
 * into these rather than reading the ports back: a read of the data port
 * consumes decoded output, and a read of the status port would fold status
 * bits into a control write. */
static uint32_t s_mdec_shadow[2];

/* Until start-up installs the context's SR the bus reads a zero word here,
 * so the store fast path can test IsC without a null check. */
static uint32_t s_sr_unset = 0;
// Must not become null, because each store reads through it; memory_set_sr_ptr turns null back
// into the zero word.
static uint32_t* sr_ptr = &s_sr_unset;

static uint32_t s_bios_checksum = 0;
// Set while a recorded access is on the bus, so that guest accesses made from inside it are not
// recorded a second time.
static int32_t s_ls_op_active = 0;
static int32_t s_dorv_evcb_protect = -1;

/* ---- counters and rings ---- */

uint64_t g_mmio_access_count = 0;
// Added to g_shadow_mmio_hits on each register access, so 0 leaves the hit count still.
int32_t g_shadow_mmio_watch = 0;
uint64_t g_shadow_mmio_hits = 0;
uint64_t g_io_openbus_reads = 0;
uint64_t g_io_openbus_writes = 0;
uint64_t g_kseg2_ignored_reads = 0;
uint64_t g_kseg2_ignored_writes = 0;
uint64_t g_guest_store_count = 0;
uint64_t g_vblank_ack_count = 0;
D44RingEntry g_d44_ring[32];
uint64_t g_d44_seq = 0;

#define IMASK_TRACE_SIZE 4096
static ImaskTraceEntry imask_trace[IMASK_TRACE_SIZE];
// Slot the next entry goes to. The count beside it keeps growing past the ring size and stops at
// INT32_MAX.
static int32_t imask_trace_idx = 0;
static int32_t imask_trace_count = 0;
static uint32_t imask_bit7_set_count = 0;
static uint32_t imask_bit7_clear_count = 0;

/* ---- address constants ---- */

#define RAM_MASK 0x1FFFFFu
// Drops the segment bits, so 0x9FC00000 and 0xBFC00000 both become 0x1FC00000.
#define PHYS_MASK 0x1FFFFFFFu
#define KSEG2_BASE 0xC0000000u
#define GPU_DMA_POOL_LO 0xF00000u
#define MOD_POOL_PHYS 0x1F000000u
// The last offset of the region, compared with <=, while IO_SPAN is a size compared with <.
#define EXP1_SPAN 0x7FFFFFu
#define SCRATCH_PHYS 0x1F800000u
#define IO_PHYS 0x1F801000u
#define IO_SPAN 0x3000u
#define BIOS_PHYS 0x1FC00000u
#define SR_ISC 0x00010000u

#define IO_I_STAT 0x1F801070u
#define IO_I_MASK 0x1F801074u
#define IO_GP0 0x1F801810u
#define IO_GP1 0x1F801814u

/* ---- little-endian access to the backing arrays ---- */

static MEM_INLINE uint32_t le_load(const uint8_t* p, uint32_t n)
{
    // memcpy permits an unaligned pointer, and the host must be little-endian for the value to
    // match guest order. A width other than 4 or 2 is taken as one byte.
    if (n == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    if (n == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    return p[0];
}

static MEM_INLINE void le_store(uint8_t* p, uint32_t n, uint32_t v)
{
    if (n == 4) {
        std::memcpy(p, &v, 4);
    } else if (n == 2) {
        uint16_t h = (uint16_t)v;
        std::memcpy(p, &h, 2);
    } else {
        p[0] = (uint8_t)v;
    }
}

/* Bytes are taken one by one from the offset; an access that runs past the
 * end of a power-of-two array wraps to its start instead of leaving it. */
static MEM_INLINE uint32_t wrap_load(const uint8_t* base, uint32_t mask, uint32_t off, uint32_t n)
{
    // A word at RAM offset 0x1FFFFE fails this test, since its last byte would be 0x200001; the
    // loop then takes bytes 0x1FFFFE, 0x1FFFFF, 0 and 1.
    if (PSX_LIKELY(off + n - 1 <= mask))
        return le_load(base + off, n);
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; i++)
        v |= (uint32_t)base[(off + i) & mask] << (8 * i);
    return v;
}

static MEM_INLINE void wrap_store(uint8_t* base, uint32_t mask, uint32_t off, uint32_t n, uint32_t v)
{
    if (PSX_LIKELY(off + n - 1 <= mask)) {
        le_store(base + off, n, v);
        return;
    }
    for (uint32_t i = 0; i < n; i++)
        base[(off + i) & mask] = (uint8_t)(v >> (8 * i));
}

static MEM_INLINE uint32_t width_mask(uint32_t n)
{
    return n == 4 ? 0xFFFFFFFFu : n == 2 ? 0xFFFFu : 0xFFu;
}

/* ---- the RAM store path ---- */

static const uint32_t k_ram0_guard_pcs[] = {
    0x80012434u, 0x800125ACu, 0xBFC04E90u, 0xBFC04EF0u, 0xBFC05164u,
    0xBFC0D634u, 0xBFC3EEB4u, 0xBFC405E4u, 0xBFC40788u, 0xBFC41C50u,
};

// Tells whether r is the status word of a memory-card event block that is now busy. The word
// before it must be 0xF0000011, the status 0x4000, the next word one of five specs and the one
// after that 0x2000. It applies only with the environment switch on and the game started.
static int32_t card_evcb_guard_hits(uint32_t r)
{
    // Below 4 the look at r - 4 would wrap round, and near the end of RAM r + 8 would leave it.
    if (r <= 3 || r + 8 > 0x1FFFFFu)
        return 0;
    if (!platform_env_cached(&s_dorv_evcb_protect, "PSX_DORV_CARD_EVCB_PROTECT",
                             platform_env_starts_with_1))
        return 0;
    if (!fntrace_is_game_started())
        return 0;
    if (wrap_load(ram, RAM_MASK, r - 4, 4) != 0xF0000011u)
        return 0;
    if (wrap_load(ram, RAM_MASK, r, 4) != 0x4000u)
        return 0;
    uint32_t spec = wrap_load(ram, RAM_MASK, r + 4, 4);
    if (spec != 0x0004u && spec != 0x0100u && spec != 0x0200u && spec != 0x2000u && spec != 0x8000u)
        return 0;
    return wrap_load(ram, RAM_MASK, r + 8, 4) == 0x2000u;
}

/* Word-store filters that only a handful of offsets and store sites can
 * trigger. Returns 1 when the store must be dropped. */
static int32_t ram_word_store_filtered(uint32_t r, uint32_t v)
{
    // The filters recognise a store by its site, so this global must already hold the address of
    // the store being made.
    uint32_t pc = g_debug_last_store_pc;
    // Once the game runs, these BIOS and boot-loader sites would overwrite
    // the low vector words the game has set up.
    if (r < 16 && fntrace_is_game_started()) {
        if (pc == 0xBFC10A00u)
            return 1;
        // The first site is blocked for all four low words, the sites in the table only for word
        // 0.
        if (r == 0) {
            for (uint32_t i = 0; i < sizeof k_ram0_guard_pcs / sizeof k_ram0_guard_pcs[0]; i++)
                if (pc == k_ram0_guard_pcs[i])
                    return 1;
        }
    }
    // A kernel event callback would flip a live memory-card event from busy
    // to ready before the card transfer finished.
    if (pc == 0xBFC117E4u && v == 0x2000u && card_evcb_guard_hits(r))
        return 1;
    // This word is logged, not protected: the entry is filled before the store so that it can hold
    // the old value, and the store then goes ahead.
    if (r == 0x79D44u) {
        uint64_t seq = g_d44_seq;
        // The ring has 32 entries, so sequence number 33 overwrites entry 1; the stored seq tells
        // the two apart.
        D44RingEntry* e = &g_d44_ring[seq & 31u];
        e->seq = seq;
        e->new_ = v;
        e->old = wrap_load(ram, RAM_MASK, r, 4);
        e->store_pc = pc;
        e->dma_depth = (uint32_t)g_dma_exec_depth;
        e->dma_ch = (uint32_t)g_dma_cur_ch;
        e->dma_madr = g_dma_cur_madr;
        e->dma_bcr = g_dma_cur_bcr;
        e->frame = (uint32_t)s_frame_count;
        g_d44_seq = seq + 1;
    }
    return 0;
}

static MEM_COLD void ram_note_low_write(uint32_t r)
{
    // Callers pass only offsets up to 0xFFFF, so the page is 0 to 15 and its bit lies in the first
    // bitmap word; 0x3004 gives bit 3. The generation moves only when a page first turns dirty.
    uint32_t bit = 1u << (r >> 12);
    if (!(dirty_ram_bitmap[0] & bit)) {
        dirty_ram_bitmap[0] |= bit;
        g_dirty_ram_code_gen++;
    }
    kbless_note_write(r);
}

// Drops what is known about code on the written page. For r = 0x25000 the page is 0x25, found in
// word 1 at bit 5 of the page maps.
static MEM_COLD void ram_note_code_page(uint32_t r, uint32_t n)
{
    uint32_t page = r >> 12;
    uint32_t word = page >> 5;
    uint32_t bit = 1u << (page & 31u);
    // Each page owns 128 bytes, or 1024 bits, in the two per-address maps, one for each
    // instruction word of 4 KiB. Clearing the page bit as well lets later stores skip this work
    // until the bit is set again.
    if (g_dirty_ram_exec_page_bitmap[word] & bit) {
        g_dirty_ram_exec_page_bitmap[word] &= ~bit;
        std::memset(&g_dirty_ram_exec_pc_bitmap[page * 32u], 0, 128);
        std::memset(&g_dirty_ram_dispatch_pc_bitmap[page * 32u], 0, 128);
    }
    if (overlay_watch_bitmap[word] & bit) {
        // The page's generation has already moved on when the loader is called, so what the loader
        // does in these calls sees the new number.
        overlay_page_gen[page] += 1;
        overlay_loader_note_code_write();
        overlay_loader_active_write_check(r, n);
    }
}

static MEM_INLINE uint32_t store_note_pc(void)
{
    // Stores made by a DMA transfer are credited to the instruction that started it, when that
    // address is known.
    uint32_t pc = g_debug_last_store_pc;
    if (PSX_UNLIKELY(g_dma_exec_depth >= 1) && g_dma_initiator_pc != 0)
        pc = g_dma_initiator_pc;
    return pc;
}

static MEM_INLINE void ram_note_text_write(uint32_t r, uint32_t v, uint32_t n)
{
    // Marks the page as modified when the stored value differs from the reference image of the
    // program text. Only stores wholly inside the image's range are compared, and writing the
    // original value back does not clear the mark.
    const uint8_t* ref = text_ref_image;
    if (ref != nullptr && r >= text_ref_lo && r + n <= text_ref_hi &&
        le_load(ref + (r - text_ref_lo), n) != v)
        text_modified_bitmap[r >> 17] |= 1u << ((r >> 12) & 31u);
}

/* The parity trace's note of a store, behind its one flag so that a run
 * without the trace pays a load and a branch. KV_NO_PARITY_NOTE builds the
 * bus without it: the benchmark's peer. */
static MEM_INLINE void parity_note(uint32_t r, uint32_t n)
{
#ifndef KV_NO_PARITY_NOTE
    if (PSX_UNLIKELY(g_parity_watch_live))
        parity_trace_note_write(r, n, store_note_pc());
#else
    (void)r;
    (void)n;
#endif
}

/* The debug server's write-trace check, behind its one flag (set only
 * while a range is armed and the server runs); compiled out with the parity
 * note for the benchmark's peer. */
static MEM_INLINE void wtrace_note(uint32_t r, uint32_t old, uint32_t v, uint32_t n)
{
#ifndef KV_NO_PARITY_NOTE
    if (PSX_UNLIKELY(g_wtrace_live))
        debug_server_trace_write_check(r, old, v, (int32_t)n);
#else
    (void)r;
    (void)old;
    (void)v;
    (void)n;
#endif
}

// One bit for each armed kind of note; the store path tests them together, so an idle run pays for
// a single check.
uint32_t g_ram_store_notes = 0;

void memory_store_note_arm(uint32_t bit, int32_t on)
{
    // Changes only the given bit, so one kind of note can be switched off without disturbing the
    // others.
    g_ram_store_notes = on ? (g_ram_store_notes | bit) : (g_ram_store_notes & ~bit);
}

/* The notes the store path looks for: without the write-trace and parity
 * notes (the benchmark's peer) only the memory-card probe is left. */
#ifndef KV_NO_PARITY_NOTE
#define RAM_STORE_NOTES_ANY (PSX_STORE_NOTE_WTRACE | PSX_STORE_NOTE_PARITY | PSX_STORE_NOTE_CARD)
#else
#define RAM_STORE_NOTES_ANY PSX_STORE_NOTE_CARD
#endif

/* The trace notes of a store: the debug server's write check, the parity
 * trace and the memory-card probe. Reached only while one is armed. */
static MEM_COLD void ram_store_notes(uint32_t r, uint32_t old, uint32_t v, uint32_t n)
{
    // Any armed bit leads here, so the first two notes test their own flags again before
    // reporting.
    wtrace_note(r, old, v, n);
    parity_note(r, n);
    card_data_writes_check(r, v, (uint8_t)n);
}

/* A store into the kernel area or onto a page that native or interpreted
 * code is known to run from: every note in its natural order, since the
 * code-change notes may call out into the overlay loader. */
static MEM_COLD void ram_store_tracked(uint32_t r, uint32_t v, uint32_t n)
{
    // Has to be read before the store at the end, as the write trace reports both values.
    uint32_t old = wrap_load(ram, RAM_MASK, r, n);
    wtrace_note(r, old, v, n);
    parity_note(r, n);
    card_data_writes_check(r, v, (uint8_t)n);
    if (r <= 0xFFFFu)
        ram_note_low_write(r);
    ram_note_text_write(r, v, n);
    ram_note_code_page(r, n);
    // The store comes after the notes, so the loader's check of active code runs while RAM still
    // holds the old bytes.
    wrap_store(ram, RAM_MASK, r, n, v);
}

/* A word store that one of the rare word filters may drop or log. */
static MEM_COLD void ram_store_word_special(uint32_t r, uint32_t v)
{
    // A word that passes the filters takes the tracked route whatever its page; the code-page
    // notes test their bits themselves, so an untracked page costs only time.
    if (!ram_word_store_filtered(r, v))
        ram_store_tracked(r, v, 4);
}

/* Every guest store that lands in RAM, v already cut to N bytes. ALIGNED
 * callers guarantee the access cannot run past the end of RAM.
 * On the common path nothing between the trace notes and the store calls
 * out or looks at RAM, and the notes only record who stored what, so the
 * notes go last; with none armed a store costs one test of one word and
 * no call. */
template <uint32_t N, bool ALIGNED = false>
static MEM_INLINE void ram_store(uint32_t r, uint32_t v)
{
    if (N == 4) {
        // Catches the low vector words, the logged word and the callback site that writes 0x2000.
        // Only word stores are filtered; halfwords and bytes to the same addresses go straight on.
        if (PSX_UNLIKELY(r < 16u || r == 0x79D44u ||
                         (v == 0x2000u && g_debug_last_store_pc == 0xBFC117E4u))) {
            ram_store_word_special(r, v);
            return;
        }
    }
    uint32_t page = r >> 12;
    // The first 64 KiB counts as tracked in full. Above it, the two maps are joined so that one
    // bit test covers pages with interpreted code and pages watched for native code.
    if (PSX_UNLIKELY(r <= 0xFFFFu ||
                     ((g_dirty_ram_exec_page_bitmap[page >> 5] | overlay_watch_bitmap[page >> 5]) &
                      (1u << (page & 31u))))) {
        ram_store_tracked(r, v, N);
        return;
    }
    // Taken before RAM changes, because the notes that want it run after the store.
    uint32_t old;
    if (ALIGNED) {
        old = le_load(ram + r, N);
        ram_note_text_write(r, v, N);
        le_store(ram + r, N, v);
    } else {
        old = wrap_load(ram, RAM_MASK, r, N);
        ram_note_text_write(r, v, N);
        wrap_store(ram, RAM_MASK, r, N, v);
    }
    if (PSX_UNLIKELY(g_ram_store_notes & RAM_STORE_NOTES_ANY))
        ram_store_notes(r, old, v, N);
}

/* ---- I/O window ---- */

static MEM_INLINE uint32_t io_open_read(void)
{
    g_io_openbus_reads++;
    return 0;
}

static MEM_INLINE void io_open_write(void)
{
    g_io_openbus_writes++;
}

// Picks the addressed part out of a whole register: from 0x11223344 a halfword at offset 2 is
// 0x1122 and a byte at offset 1 is 0x33. For a halfword the lowest address bit is ignored.
static MEM_INLINE uint32_t part_of(uint32_t word, uint32_t p, uint32_t n)
{
    if (n == 2)
        return (word >> ((p & 2u) * 8u)) & 0xFFFFu;
    if (n == 1)
        return (word >> ((p & 3u) * 8u)) & 0xFFu;
    return word;
}

// Replaces only the addressed bytes: a byte 0xAB at offset 2 turns 0x11223344 into 0x11AB3344. A
// word passed here must be aligned, since the shift follows the low address bits.
static MEM_INLINE uint32_t merge_into(uint32_t word, uint32_t p, uint32_t n, uint32_t v)
{
    uint32_t s = (n == 2 ? (p & 2u) : (p & 3u)) * 8u;
    uint32_t m = width_mask(n) << s;
    return (word & ~m) | ((v << s) & m);
}

/* ram_size_reg (0x60), I_STAT (0x70) and I_MASK (0x74), by offset into the
 * window: a word access needs the exact address; narrower accesses stay
 * inside the register, except that a halfword at +3 reaches only
 * ram_size_reg. */
static MEM_INLINE int32_t small_reg_reaches(uint32_t off, uint32_t n)
{
    uint32_t reg = off & ~3u;
    if (reg != 0x60u && reg != 0x70u && reg != 0x74u)
        return 0;
    if (n == 4)
        return off == reg;
    if (n == 2 && (off & 3u) == 3u)
        return reg == 0x60u;
    return 1;
}

static uint32_t io_read_reg(uint32_t p, uint32_t n)
{
    uint32_t off = p - IO_PHYS;
    uint32_t w = p & ~3u;
    if (off < 0x40u) {
        // A word at 0x3D to 0x3F would run past the last register. Lower unaligned words give the
        // whole register they start in, so offset 5 reads mem_ctrl[1].
        if (n == 4 && off > 0x3Cu)
            return io_open_read();
        return part_of(mem_ctrl[off >> 2], p, n);
    }
    if (off < 0x60u) {
        if (n == 1)
            return off < 0x50u ? (sio_read(w) & 0xFFu) : io_open_read();
        return sio_read(p);
    }
    if (off < 0x80u) {
        uint32_t reg = off & ~3u;
        if (!small_reg_reaches(off, n))
            return io_open_read();
        if (reg == 0x60u)
            return part_of(ram_size_reg, p, n);
        if (reg == 0x70u) {
            // Runs before i_stat is sampled, so an interrupt raised by the tick is visible in this
            // same read.
            sio_tick(0);
            return part_of(i_stat, p, n);
        }
        return part_of(i_mask, p, n);
    }
    if (off < 0x100u) {
        if (n == 4)
            return dma_read(p);
        // Narrow reads fetch the whole aligned register and cut the part out of it.
        return part_of(dma_read(w), p, n);
    }
    if (off < 0x130u)
        return n == 1 ? io_open_read() : timers_read(p);
    if (off < 0x800u)
        return io_open_read();
    if (off < 0x804u)
        return n == 2 ? io_open_read() : cdrom_read(p);
    if (p == IO_GP0 || p == IO_GP1) {
        if (n != 4)
            return io_open_read();
        return p == IO_GP0 ? gpu_read_gpuread() : gpu_read_gpustat();
    }
    // A narrow read still performs a full read of the port, with whatever that consumes.
    if (off >= 0x820u && off < 0x828u) {
        if (n == 4)
            return (p == w) ? mdec_read(p) : io_open_read();
        return part_of(mdec_read(w), p, n);
    }
    if (off >= 0xC00u && off < 0x1000u)
        return n == 1 ? io_open_read() : spu_read(p);
    // In this range bytes and words read as 0 without being counted as open-bus accesses; only
    // halfwords are counted.
    if (off >= 0x1000u && off < 0x2000u)
        return n == 2 ? io_open_read() : 0;
    return io_open_read();
}

// Writing 0 to a bit acknowledges that line and writing 1 leaves it pending; m limits this to the
// bytes actually written. With i_stat at 0x05, a word write of 0xFFFFFFFE clears bit 0 and leaves
// 0x04.
static void istat_acknowledge(uint32_t b, uint32_t m)
{
    uint32_t before = i_stat;
    uint32_t clear = m & ~b & 0x7FFu;
    i_stat = before & ~clear;
    // Counts only a vblank bit that really went from 1 to 0, not a write that finds it already
    // clear.
    if ((before & 1u) && !(i_stat & 1u))
        g_vblank_ack_count++;
    // CAUSE mirrors the pending state, so it has to be refreshed after i_stat has its new value.
    psx_irq_refresh_cause_ip2();
}

// Merges the written bytes into I_MASK, keeps the 11 deliverable lines, and gives the memory-card
// code a say over bit 7.
static void imask_write(uint32_t b, uint32_t m, uint8_t tag)
{
    uint32_t old = i_mask;
    uint32_t merged = (old & ~m) | (b & m);
    uint32_t stored = merged & 0x7FFu;
    uint8_t b7s = 0;
    uint8_t b7c = 0;
    if (!(old & 0x80u)) {
        b7s = (uint8_t)((stored >> 7) & 1u);
    } else if (!(merged & 0x80u)) {
        if (sio_card_should_hold_imask_bit7()) {
            stored |= 0x80u;
            i_stat |= 0x80u;
        } else {
            b7c = 1;
        }
    }
    i_mask = stored;

    // Logs the value really stored, after any hold, rather than the one the guest wrote.
    ImaskTraceEntry* e = &imask_trace[imask_trace_idx];
    e->old = old;
    e->new_ = stored;
    e->func = g_debug_current_func_addr;
    e->pc = g_debug_last_store_pc;
    e->w = tag;
    e->b7s = b7s;
    e->b7c = b7c;
    e->exc = in_exception != 0;
    imask_bit7_set_count += b7s;
    imask_bit7_clear_count += b7c;
    if (imask_trace_count < INT32_MAX)
        imask_trace_count++;
    imask_trace_idx = (imask_trace_idx + 1) % IMASK_TRACE_SIZE;

    // Called once i_mask holds the new value and before the CAUSE refresh, so the refresh takes in
    // whatever the handoff changes.
    sio_card_handoff_on_imask(old, stored);
    psx_irq_refresh_cause_ip2();
}

static void gp0_write(uint32_t value)
{
    uint32_t source = IO_GP0;
    // This BIOS site feeds GP0 from a buffer it walks with r4; report
    // the buffer word so GPU diagnostics can point at the guest data.
    if (g_debug_last_store_pc == 0xBFC38B1Cu && debug_cpu_ptr != nullptr)
        source = (debug_cpu_ptr->gpr[4] - 4u) & 0x1FFFFCu;
    // The source must be set first, so that it is in place while this word is processed.
    gpu_set_gp0_source(source);
    gpu_write_gp0(value);
}

static void io_write_reg(uint32_t p, uint32_t v, uint32_t n)
{
    uint32_t off = p - IO_PHYS;
    uint32_t w = p & ~3u;
    if (off < 0x40u) {
        uint32_t* reg = &mem_ctrl[off >> 2];
        if (n == 4) {
            if (off > 0x3Cu)
                io_open_write();
            else
                *reg = v;
        } else {
            *reg = merge_into(*reg, p, n, v);
        }
        return;
    }
    if (off < 0x60u) {
        // A byte store is sent to the aligned address with its value unshifted.
        sio_write(n == 1 ? w : p, v);
        return;
    }
    if (off < 0x80u) {
        uint32_t reg = off & ~3u;
        if (!small_reg_reaches(off, n)) {
            io_open_write();
            return;
        }
        // Moves a narrow value into its place in the register and builds a matching mask: byte
        // 0x12 at 0x1F801071 becomes bits 0x1200 with mask 0xFF00. The mask keeps an I_STAT write
        // from acknowledging lines in bytes it did not touch.
        uint32_t s = (n == 2 ? (p & 2u) : (p & 3u)) * 8u;
        uint32_t bits = n == 4 ? v : v << s;
        uint32_t mask = width_mask(n) << (n == 4 ? 0u : s);
        if (reg == 0x60u)
            ram_size_reg = (ram_size_reg & ~mask) | (bits & mask);
        else if (reg == 0x70u)
            istat_acknowledge(bits, mask);
        else
            imask_write(bits, mask, (uint8_t)(n * 8u));
        return;
    }
    if (off < 0x100u) {
        if (n == 4) {
            dma_write(p, v);
        } else {
            // Narrow stores go over with their mask instead of being merged here, which leaves the
            // meaning of the untouched bits to the DMA code.
            uint32_t s = (n == 2 ? (p & 2u) : (p & 3u)) * 8u;
            dma_write_masked(w, v << s, width_mask(n) << s);
        }
        return;
    }
    if (off < 0x130u) {
        // A byte is merged into the register's present value and written as a whole word. The
        // value comes from timers_peek and not from timers_read, the route of guest reads.
        if (n == 1)
            timers_write(w, merge_into(timers_peek(w), p, 1, v));
        else
            timers_write(p, v);
        return;
    }
    if (off < 0x800u) {
        io_open_write();
        return;
    }
    if (off < 0x804u) {
        if (n == 2)
            io_open_write();
        else
            cdrom_write(p, v);
        return;
    }
    // The GPU ports take whole words only; narrower stores count as open bus.
    if (p == IO_GP0 || p == IO_GP1) {
        if (n != 4)
            io_open_write();
        else if (p == IO_GP0)
            gp0_write(v);
        else
            gpu_write_gp1(v);
        return;
    }
    if (off >= 0x820u && off < 0x828u) {
        // Offset 0x820 selects entry 0 and 0x824 entry 1. A narrow store updates its part of the
        // last word sent and then sends the whole merged word to the port.
        uint32_t* shadow = &s_mdec_shadow[(w >> 2) & 1u];
        if (n == 4) {
            if (p != w) {
                io_open_write();
                return;
            }
            *shadow = v;
        } else {
            *shadow = merge_into(*shadow, p, n, v);
        }
        mdec_write(w, *shadow);
        return;
    }
    if (off >= 0xC00u && off < 0x1000u) {
        if (n == 1)
            io_open_write();
        else
            spu_write(p, v);
        return;
    }
    // Byte and word stores in this range are dropped without a count; only halfwords are counted.
    if (off >= 0x1000u && off < 0x2000u) {
        if (n == 2)
            io_open_write();
        return;
    }
    io_open_write();
}

static MEM_INLINE void io_enter(void)
{
    // Must come before the register access, so that the devices have caught up with the clock when
    // their state is read or changed.
    psx_devices_mmio_sync();
    g_mmio_access_count++;
    g_shadow_mmio_hits += (uint64_t)(int64_t)g_shadow_mmio_watch;
}

static uint32_t io_read(uint32_t p, uint32_t n)
{
    io_enter();
    uint32_t v = io_read_reg(p, n);
    debug_server_trace_mmio_read(p, v, (int32_t)n);
    return v;
}

static void io_write(uint32_t p, uint32_t v, uint32_t n)
{
    io_enter();
    // A write is traced before it takes effect, so its entry precedes any that its side effects
    // produce; a read can be traced only once its value is known.
    debug_server_trace_mmio_write(p, v, (int32_t)n);
    io_write_reg(p, v, n);
    // Told last, when the register already holds its new value.
    psx_devices_io_written(p);
}

/* ---- physical decode ---- */

static MEM_INLINE int32_t gpu_dma_pool_holds(uint32_t a, uint32_t n)
{
    // Looks at the low 24 address bits only, so 0x00F00010 and 0x80F00010 reach the same byte. The
    // whole access must fit in the allocated part; with nothing allocated the test fails for any
    // width.
    uint32_t l = a & 0xFFFFFFu;
    return l >= GPU_DMA_POOL_LO && (l - GPU_DMA_POOL_LO) + n <= mod_gpu_dma_memory_used;
}

static uint32_t bus_decode_load(uint32_t a, uint32_t n)
{
    // These bits are clear for the first 8 MiB of a segment, where the 2 MiB of RAM repeats four
    // times: 0x00200000 reads offset 0.
    if ((a & 0x1F800000u) == 0) {
        uint32_t r = a & RAM_MASK;
        uint32_t v = wrap_load(ram, RAM_MASK, r, n);
        // The watch sees only word loads, which is why the fast path tests its flag for words
        // alone.
        if (n == 4 && PSX_UNLIKELY(g_ram_read_watch_active))
            debug_server_trace_ram_read_watch(r, v);
        return v;
    }
    uint32_t p = a & PHYS_MASK;
    // The scratchpad lies outside both pools and expansion region 1, so it
    // can be tested before them.
    if (p - SCRATCH_PHYS < PSX_SCRATCHPAD_SIZE)
        return wrap_load(scratchpad, PSX_SCRATCHPAD_SIZE - 1u, p - SCRATCH_PHYS, n);
    // Has to be tested before the cut-off below, since addresses such as 0x00F00000 lie under
    // MOD_POOL_PHYS.
    if (gpu_dma_pool_holds(a, n))
        return le_load(mod_gpu_dma_memory + ((a & 0xFFFFFFu) - GPU_DMA_POOL_LO), n);
    if (p < MOD_POOL_PHYS)
        return 0;
    // Cannot wrap, as lower addresses have already returned. The allocated part of the mod pool
    // lies over the start of expansion region 1, so it is tested first and the rest of the region
    // reads as all ones.
    uint32_t m = p - MOD_POOL_PHYS;
    if (m + n <= mod_memory_used)
        return le_load(mod_memory + m, n);
    if (m <= EXP1_SPAN)
        return n == 1 ? 0xFFu : 0xFFFFFFFFu;
    // An address below the window wraps to a large unsigned value, so one comparison checks both
    // ends.
    if (p - IO_PHYS < IO_SPAN)
        return io_read(p, n);
    if (p - BIOS_PHYS < PSX_BIOS_SIZE)
        return wrap_load(bios_rom, PSX_BIOS_SIZE - 1u, p - BIOS_PHYS, n);
    return 0;
}

static void bus_decode_store(uint32_t a, uint32_t v, uint32_t n)
{
    if ((a & 0x1F800000u) == 0) {
        uint32_t r = a & RAM_MASK;
        if (n == 4)
            ram_store<4>(r, v);
        else if (n == 2)
            ram_store<2>(r, v);
        else
            ram_store<1>(r, v);
        return;
    }
    uint32_t p = a & PHYS_MASK;
    if (p - SCRATCH_PHYS < PSX_SCRATCHPAD_SIZE) {
        uint32_t o = p - SCRATCH_PHYS;
        // The old value is fetched only when the trace is live, and before the store replaces it.
        if (PSX_UNLIKELY(g_wtrace_live))
            debug_server_trace_write_check(p, wrap_load(scratchpad, PSX_SCRATCHPAD_SIZE - 1u, o, n), v,
                                           (int32_t)n);
        wrap_store(scratchpad, PSX_SCRATCHPAD_SIZE - 1u, o, n, v);
        return;
    }
    if (gpu_dma_pool_holds(a, n)) {
        le_store(mod_gpu_dma_memory + ((a & 0xFFFFFFu) - GPU_DMA_POOL_LO), n, v);
        return;
    }
    // Stores to addresses that nothing answers are dropped silently, as are those to expansion
    // region 1 and the BIOS further down.
    if (p < MOD_POOL_PHYS)
        return;
    uint32_t m = p - MOD_POOL_PHYS;
    if (m + n <= mod_memory_used) {
        le_store(mod_memory + m, n, v);
        return;
    }
    if (m <= EXP1_SPAN)
        return;
    if (p - IO_PHYS < IO_SPAN)
        io_write(p, v, n);
}

/* Step 4 of a load: the cache-control word, KSEG2, then the map. */
static uint32_t bus_load(uint32_t a, uint32_t n)
{
    if (a >= KSEG2_BASE) {
        if (n == 4 && a == PSX_CACHE_CTRL_ADDR)
            return cache_ctrl;
        g_kseg2_ignored_reads++;
        return 0;
    }
    return bus_decode_load(a, n);
}

/* Step 5 of a store. */
static void bus_store(uint32_t a, uint32_t v, uint32_t n)
{
    // Counts stores that are dropped later as well, such as those made with the cache isolated.
    g_guest_store_count++;
    if (n == 4) {
        // For words KSEG2 is tested before isolation, so the cache-control word can be written
        // while the cache is isolated. Narrower stores test isolation first, and then do not count
        // as ignored KSEG2 writes.
        if (a >= KSEG2_BASE) {
            if (a == PSX_CACHE_CTRL_ADDR)
                cache_ctrl = v;
            else
                g_kseg2_ignored_writes++;
            return;
        }
        // With the cache isolated, stores go to the cache on the real machine, so RAM and devices
        // must not see them.
        if (*sr_ptr & SR_ISC)
            return;
    } else {
        if (*sr_ptr & SR_ISC)
            return;
        if (a >= KSEG2_BASE) {
            g_kseg2_ignored_writes++;
            return;
        }
    }
    bus_decode_store(a, v, n);
}

static MEM_INLINE int32_t ls_record_applies(void)
{
    // Recording covers the guest's own outermost accesses: not DMA, not an access nested in a
    // recorded one, and not while recording is suppressed.
    return g_ls_mode == LS_MODE_RECORD && s_ls_op_active == 0 && g_ls_suppress_record == 0 &&
           g_dma_exec_depth <= 0;
}

static __attribute__((noinline)) uint32_t load_slow(uint32_t a, uint32_t n)
{
    // In replay the value comes from the hook and the bus is not touched, so device reads with
    // side effects are not repeated.
    if (g_ls_mode == LS_MODE_REPLAY)
        return ls_read_hook(a, (int32_t)n, 0);
    if (g_ds_recording && g_dma_exec_depth == 0 && !in_exception)
        ds_note_read(a, (int32_t)n);
    if (ls_record_applies()) {
        s_ls_op_active = 1;
        uint32_t v = bus_load(a, n);
        s_ls_op_active = 0;
        // The read hook runs after the load because it needs the value, while the write hook in
        // store_slow runs before its store.
        if (!in_exception)
            ls_read_hook(a, (int32_t)n, v);
        return v;
    }
    return bus_load(a, n);
}

static __attribute__((noinline)) void store_slow(uint32_t a, uint32_t v, uint32_t n)
{
    // Pending cycles are charged before the store, even in replay, so that a device reached by it
    // sees the right time.
    void (*flush)(void) = g_overlay_flush_pending_cycles;
    if (flush)
        flush();
    if (g_ls_mode == LS_MODE_REPLAY) {
        ls_write_hook(a, (int32_t)n, v);
        return;
    }
    if (g_ds_recording) {
        // A DMA store is noted only as having happened, without address or width; a guest store is
        // noted in full unless a handler is running.
        if (g_dma_exec_depth > 0)
            ds_note_dma_write();
        else if (!in_exception)
            ds_note_write(a, (int32_t)n);
    }
    if (ls_record_applies()) {
        if (!in_exception)
            ls_write_hook(a, (int32_t)n, v);
        s_ls_op_active = 1;
        bus_store(a, v, n);
        s_ls_op_active = 0;
        return;
    }
    bus_store(a, v, n);
}

/* ---- the public loads and stores ----
 * The common case, aligned RAM with every hook off, is settled by one
 * branch on an OR of the address test and the rarely-set hook flags. */

static MEM_INLINE uint32_t ram_fast_miss(uint32_t a, uint32_t align_mask)
{
    // Zero only for an aligned address in the RAM range below KSEG2. For words 0x80012344 gives 0,
    // while 0x80012346 leaves 2. The comparison is needed because 0xC0000000 would pass the mask.
    return (a & (0x1F800000u | align_mask)) | (uint32_t)(a >= KSEG2_BASE);
}

static MEM_INLINE uint32_t load_hooks(void)
{
    return (uint32_t)(g_ls_mode | g_ds_recording);
}

static MEM_INLINE uint32_t store_hooks(void)
{
    // Stores have two more reasons to leave the fast path than loads: an isolated cache and a
    // flush function waiting to be called.
    return (uint32_t)(g_ls_mode | g_ds_recording) | (*sr_ptr & SR_ISC) |
           (uint32_t)(g_overlay_flush_pending_cycles != nullptr);
}

static MEM_INLINE uint32_t read_word_impl(uint32_t a)
{
    if (PSX_LIKELY((ram_fast_miss(a, 3u) | load_hooks() | (uint32_t)g_ram_read_watch_active) == 0))
        return le_load(ram + (a & RAM_MASK), 4);
    return load_slow(a, 4);
}

static MEM_INLINE uint32_t read_half_impl(uint32_t a)
{
    if (PSX_LIKELY((ram_fast_miss(a, 1u) | load_hooks()) == 0))
        return le_load(ram + (a & RAM_MASK), 2);
    return load_slow(a, 2);
}

static MEM_INLINE uint32_t read_byte_impl(uint32_t a)
{
    if (PSX_LIKELY((ram_fast_miss(a, 0u) | load_hooks()) == 0))
        return ram[a & RAM_MASK];
    return load_slow(a, 1);
}

uint32_t psx_read_word(uint32_t address) { return read_word_impl(address); }
uint32_t psx_read_half(uint32_t address) { return read_half_impl(address); }
uint32_t psx_read_byte(uint32_t address) { return read_byte_impl(address); }
uint32_t psx_guest_read_word(uint32_t address) { return read_word_impl(address); }
uint32_t psx_guest_read_half(uint32_t address) { return read_half_impl(address); }
uint32_t psx_guest_read_byte(uint32_t address) { return read_byte_impl(address); }

void psx_write_word(uint32_t address, uint32_t value)
{
    if (PSX_LIKELY((ram_fast_miss(address, 3u) | store_hooks()) == 0)) {
        // The fast path bypasses bus_store, so it has to count the store itself.
        g_guest_store_count++;
        ram_store<4, true>(address & RAM_MASK, value);
        return;
    }
    store_slow(address, value, 4);
}

void psx_write_half(uint32_t address, uint32_t value)
{
    // The value must be cut to its width first: ram_store compares it with the text image and
    // passes it to the notes as it stands.
    value &= 0xFFFFu;
    if (PSX_LIKELY((ram_fast_miss(address, 1u) | store_hooks()) == 0)) {
        g_guest_store_count++;
        ram_store<2, true>(address & RAM_MASK, value);
        return;
    }
    store_slow(address, value, 2);
}

void psx_write_byte(uint32_t address, uint32_t value)
{
    value &= 0xFFu;
    if (PSX_LIKELY((ram_fast_miss(address, 0u) | store_hooks()) == 0)) {
        g_guest_store_count++;
        ram_store<1, true>(address & RAM_MASK, value);
        return;
    }
    store_slow(address, value, 1);
}

/* ---- start-up and accessors ---- */

void memory_init(const char* bios_path)
{
    // Clears RAM, bus registers, counters and rings for a fresh boot. The mod pools are left
    // alone, so allocations made earlier keep their addresses and contents.
    std::memset(ram, 0, sizeof ram);
    std::memset(scratchpad, 0, sizeof scratchpad);
    ram_size_reg = 0;
    std::memset(mem_ctrl, 0, sizeof mem_ctrl);
    std::memset(s_mdec_shadow, 0, sizeof s_mdec_shadow);
    i_stat = 0;
    i_mask = 0;
    s_dorv_evcb_protect = -1; /* read again on first use */
    s_ls_op_active = 0;
    g_mmio_access_count = 0;
    g_shadow_mmio_hits = 0;
    g_io_openbus_reads = 0;
    g_io_openbus_writes = 0;
    g_kseg2_ignored_reads = 0;
    g_kseg2_ignored_writes = 0;
    g_guest_store_count = 0;
    g_vblank_ack_count = 0;
    std::memset(g_d44_ring, 0, sizeof g_d44_ring);
    g_d44_seq = 0;
    std::memset(imask_trace, 0, sizeof imask_trace);
    imask_trace_idx = 0;
    imask_trace_count = 0;
    imask_bit7_set_count = 0;
    imask_bit7_clear_count = 0;
    dirty_ram_reset_for_boot();
    psx_kernel_bless_reset_for_boot();

    const char* shown = bios_path ? bios_path : "(null)";
    // A null path takes the same fatal exit as a file that can't be opened.
    FILE* f = bios_path ? platform_fopen_regular_file(bios_path, 0, nullptr) : nullptr;
    if (!f) {
        std::fprintf(stderr, "FATAL: cannot open BIOS file: %s\n", shown);
        std::exit(1);
    }
    size_t got = 0;
    // fread may return less than asked, so reading goes on until the image is full or no more data
    // comes.
    while (got < PSX_BIOS_SIZE) {
        size_t r = std::fread(bios_rom + got, 1, PSX_BIOS_SIZE - got, f);
        if (r == 0)
            break;
        got += r;
    }
    std::fclose(f);
    // Only a short file is refused; a longer one is accepted and used up to PSX_BIOS_SIZE.
    if (got != PSX_BIOS_SIZE) {
        std::fprintf(stderr, "FATAL: BIOS file %s is %zu bytes (expected %d)\n", shown, got,
                     (int)PSX_BIOS_SIZE);
        std::exit(1);
    }
    uint32_t sum = 0;
    // A plain sum of 32-bit words that wraps on overflow.
    for (uint32_t i = 0; i < PSX_BIOS_SIZE; i += 4)
        sum += le_load(bios_rom + i, 4);
    s_bios_checksum = sum;
}

// The pointer is kept, not the value, so the SR it names must stay alive for as long as the bus is
// used.
void memory_set_sr_ptr(uint32_t* sr) { sr_ptr = sr ? sr : &s_sr_unset; }
uint32_t memory_get_sr(void) { return *sr_ptr; }
uint8_t* memory_get_ram_ptr(void) { return ram; }
uint8_t* memory_get_scratchpad_ptr(void) { return scratchpad; }
uint8_t* memory_get_bios_ptr(void) { return bios_rom; }
// Writes RAM directly, so the store filters, code-change notes and traces do not see it.
void memory_clear_low_boot_scratch(void) { std::memset(ram, 0, 16); }
uint32_t memory_get_bios_checksum(void) { return s_bios_checksum; }

// The index is the next slot to be written. Below 4096 entries the valid ones run from 0 to index
// - 1; from then on the oldest sits at the index itself.
const ImaskTraceEntry* memory_get_imask_trace(int32_t* out_index, int32_t* out_count)
{
    if (out_index)
        *out_index = imask_trace_idx;
    if (out_count)
        *out_count = imask_trace_count;
    return imask_trace;
}

uint32_t memory_get_imask_bit7_set_count(void) { return imask_bit7_set_count; }
uint32_t memory_get_imask_bit7_clear_count(void) { return imask_bit7_clear_count; }
uint32_t memory_get_cache_ctrl(void) { return cache_ctrl; }

uint32_t memory_get_mdec_shadow(uint32_t address)
{
    return s_mdec_shadow[((address & ~3u) >> 2) & 1u];
}

/* ---- mod pools ---- */

static uint32_t pool_alloc(uint8_t* pool, uint32_t* used, uint32_t base, uint32_t length,
                           uint32_t alignment)
{
    if (alignment == 0)
        alignment = 1;
    // Zero is the failure result. An alignment must be a power of two up to 4096, as the rounding
    // below works by masking.
    if (length == 0 || (alignment & (alignment - 1u)) != 0 || alignment > 4096u)
        return 0;
    // Rounds the used mark up: with 10 bytes used and alignment 16 the block starts at 16, and a
    // length of 32 moves the mark to 48. Blocks are not given back, so the mark only grows.
    uint64_t start = ((uint64_t)*used + alignment - 1u) & ~(uint64_t)(alignment - 1u);
    // Comparing the remaining space with the length avoids a sum that could overflow.
    if (start > PSX_MOD_POOL_SIZE || PSX_MOD_POOL_SIZE - start < length)
        return 0;
    std::memset(pool + start, 0, length);
    *used = (uint32_t)start + length;
    return base + (uint32_t)start;
}

uint32_t psx_mod_memory_alloc(uint32_t length, uint32_t alignment)
{
    return pool_alloc(mod_memory, &mod_memory_used, PSX_MOD_MEMORY_BASE, length, alignment);
}

uint32_t psx_mod_gpu_dma_memory_alloc(uint32_t length, uint32_t alignment)
{
    return pool_alloc(mod_gpu_dma_memory, &mod_gpu_dma_memory_used, PSX_MOD_GPU_DMA_BASE, length,
                      alignment);
}

uint32_t psx_mod_gpu_dma_resolve_address(uint32_t address)
{
    // Turns a DMA address into a pool or RAM address, aligned to a word. With 0x20 bytes allocated
    // 0xF00010 stays as it is; with none it falls back to RAM offset 0x100010.
    uint32_t x = address & 0xFFFFFCu;
    if (x >= GPU_DMA_POOL_LO && (x - GPU_DMA_POOL_LO) + 4u <= mod_gpu_dma_memory_used)
        return x;
    return address & 0x1FFFFCu;
}

uint8_t* memory_get_mod_gpu_dma_ptr(void) { return mod_gpu_dma_memory; }
