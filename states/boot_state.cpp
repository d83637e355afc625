/*
 * Writes the machine as a header followed by tagged sections, and reads such a snapshot back all
 * or nothing. Saving runs through save_machine, which passes its parts to write_section for a
 * memory buffer or a file. Loading checks the header, stages the sections without touching the
 * machine, takes an undo record, applies the sections in a fixed order and rolls back if a device
 * refuses one. Raw saves and loads share a VRAM mirror, so that a later raw save can copy just the
 * changed rows. The mirror, the rollback buffer and the capture request are file-level state
 * without a lock, so calls must not overlap.
 */
#include "states/boot_state.h"

#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_vram_dirty.h"
#include "machine/dirty_ram.h"
#include "machine/dma.h"
#include "machine/gte.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "machine/scheduler.h"
#include "machine/timers.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "states/boot_state_internal.h"
#include "states/pst_stream.h"

// The CPU section is the first 524 bytes of the context, in order.
static_assert(offsetof(CPUState, cop2_ctrl) + 32 * 4 == BOOT_STATE_CPU_WORDS * 4, "CPU section layout");

namespace {

constexpr uint64_t kHeaderBytes = sizeof(BootStateHeader);
constexpr uint64_t kSectionHeaderBytes = sizeof(BootStateSection);
constexpr uint64_t kRamBytes = 2u * 1024u * 1024u;
constexpr uint64_t kScratchpadBytes = 1024u;
constexpr uint64_t kVramBytes = GPU_VRAM_BYTES;
constexpr uint32_t kVramRowBytes = GPU_VRAM_WIDTH * 2u;
constexpr uint64_t kIcacheBytes = sizeof(g_psx_icache_tv);
// Starting capacities, not limits: reserve doubles them when they run out. A raw snapshot carries
// 2 MB of RAM plus VRAM and sound RAM uncompressed, so it starts larger to avoid growing and
// moving the buffer on the way.
constexpr uint64_t kBufferStart = 2u * 1024u * 1024u;
constexpr uint64_t kRawBufferStart = 5u * 1024u * 1024u;
constexpr uint64_t kFirstGrowth = 256u * 1024u;
constexpr uint32_t kSectionIds = 32; // ids 32 and above are skipped unseen

/* The VRAM image as of the last raw snapshot or load; lets a raw snapshot
 * copy only the rows drawn since. */
uint16_t s_vram_mirror[kVramBytes / 2];
// While this is 0 the mirror's contents mean nothing, and the next raw snapshot copies all 512
// rows.
int32_t s_vram_mirror_valid = 0;
// What the last normal snapshot copied of VRAM, kept for the two query functions at the end; 512
// rows with incremental 0 stands for a full copy.
uint32_t s_last_vram_dirty_rows = 512;
int32_t s_last_vram_incremental = 0;

// An empty path means that no capture is armed; the checksum and entry point below count only
// while a path is set.
std::string s_capture_path;
uint32_t s_capture_checksum = 0;
uint32_t s_capture_entry_pc = 0;

/* The machine as it was before the load being applied: kept between loads
 * so that taking it costs no fresh pages. */
uint8_t* s_rollback_data = nullptr;
// Bytes allocated, not bytes in use; the length of the current undo snapshot is in
// UndoRecord::size.
uint64_t s_rollback_capacity = 0;

void put_u64(uint8_t* p, uint64_t v)
{
    pst_put_u32(p, (uint32_t)v);
    pst_put_u32(p + 4, (uint32_t)(v >> 32));
}

uint64_t get_u64(const uint8_t* p) { return (uint64_t)pst_get_u32(p) | (uint64_t)pst_get_u32(p + 4) << 32; }

double ms_since(uint64_t t0_ns) { return (double)(platform_monotonic_ns() - t0_ns) / 1e6; }

/* Makes room for n more bytes in a memory writer. */
int reserve(BootStateWriter* w, uint64_t n)
{
    // Refuses an n that would wrap the sum to a small number and so pass the capacity test.
    if (n > UINT64_MAX - w->size)
        return 0;
    const uint64_t need = w->size + n;
    if (need <= w->capacity && w->data)
        return 1;
    // Doubling keeps the number of moves low: a first need of 1000000 bytes goes 262144, 524288,
    // 1048576. The test in the loop stops before a doubling could overflow.
    uint64_t cap = w->capacity ? w->capacity : kFirstGrowth;
    while (cap < need) {
        if (cap > (uint64_t)INT64_MAX / 2)
            return 0;
        cap *= 2;
    }
    if (cap > SIZE_MAX)
        return 0;
    // On failure realloc leaves the old block valid, so w->data is replaced only on success and
    // its owner can still free it. On success the block may have moved, so addresses taken inside
    // it before a reserve must not be used afterwards.
    uint8_t* grown = (uint8_t*)std::realloc(w->data, (size_t)cap);
    if (!grown)
        return 0;
    w->data = grown;
    w->capacity = cap;
    return 1;
}

// Lays out 16 bytes: the id at 0, the compression flag at 4 and the payload length at 8. For a
// compressed section that length includes the 4 bytes of raw length in front of the stream. Only
// the low byte of the id is kept.
void section_header(uint8_t out[16], uint32_t type, uint32_t compressed, uint64_t length)
{
    pst_put_u32(out, type & 0xFFu);
    pst_put_u32(out + 4, compressed);
    put_u64(out + 8, length);
}

/* Compresses straight into the memory writer, past the room for the
 * section header and the raw length. 0 when it could not (the caller then
 * stores the section raw). */
int write_compressed_in_place(BootStateWriter* w, uint32_t type, const void* bytes, uint64_t n)
{
    // compressBound is zlib's worst case for n bytes, so with this much room the compression
    // cannot fail for lack of space, even on data that does not shrink.
    const uint64_t bound = compressBound((uLong)n);
    if (!reserve(w, kSectionHeaderBytes + 4 + bound))
        return 0;
    uint8_t* at = w->data + w->size;
    uLongf out_len = (uLongf)bound;
    // w->size has not moved yet, so after a failure the raw section that the caller writes simply
    // covers whatever was left here.
    if (compress2(at + kSectionHeaderBytes + 4, &out_len, (const Bytef*)bytes, (uLong)n, 1) != Z_OK)
        return 0;
    section_header(at, type, 1, (uint64_t)out_len + 4);
    // The raw length has 32 bits in the format; write_section sends nothing longer than 0xFFFFFFFF
    // bytes this way.
    pst_put_u32(at + kSectionHeaderBytes, (uint32_t)n);
    w->size += kSectionHeaderBytes + 4 + out_len;
    return 1;
}

// The header holds the compressed length and goes out first, so the payload is compressed into a
// scratch block before anything is written. The result has three values: 1 written, 0 failed (no
// memory or a short write), -1 compression failed with no byte in the file yet. Only -1 lets the
// caller store the section raw; after a partial write a second copy would corrupt the section
// sequence.
int write_compressed_to_file(BootStateWriter* w, uint32_t type, const void* bytes, uint64_t n)
{
    const uint64_t bound = compressBound((uLong)n);
    if (bound > SIZE_MAX - 4)
        return 0;
    uint8_t* scratch = (uint8_t*)std::malloc((size_t)bound + 4);
    if (!scratch)
        return 0;
    uLongf out_len = (uLongf)bound;
    int rc = -1;
    if (compress2(scratch + 4, &out_len, (const Bytef*)bytes, (uLong)n, 1) == Z_OK) {
        pst_put_u32(scratch, (uint32_t)n);
        uint8_t head[16];
        section_header(head, type, 1, (uint64_t)out_len + 4);
        rc = bs_write(w, head, sizeof head) && bs_write(w, scratch, (uint64_t)out_len + 4) ? 1 : 0;
    }
    std::free(scratch);
    return rc; // -1: not compressed, store it raw
}

/* ---- the snapshot writer ---- */

/* Folds the cycle charges still open in the running block and batch into
 * the clock, as the block's end would, so the saved count is exact. */
void commit_pending_cycles(void)
{
    // The open amount is taken out of the accumulator before it is charged, so a charge that looks
    // at the accumulator cannot find the same cycles twice.
    if (g_psx_cyc_local_acc != nullptr && *g_psx_cyc_local_acc != 0) {
        const uint32_t n = *g_psx_cyc_local_acc;
        *g_psx_cyc_local_acc = 0;
        psx_cyc_charge(n);
    }
    // Read after the first charge, so that cycles which that charge may have moved into the batch
    // are folded in as well.
    if (g_psx_cyc_batch != 0) {
        const uint32_t n = g_psx_cyc_batch;
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        psx_cyc_charge(n);
    }
}

// Copies the leading fields of CPUState as they lie in memory, which the static_assert above pins
// down. boot_state_peek_cpu_context_buffer finds its registers by word index in this block, so
// moving a field changes the format.
int write_cpu_section(BootStateWriter* w, const CPUState* cpu)
{
    uint8_t words[BOOT_STATE_CPU_WORDS * 4];
    std::memcpy(words, cpu, sizeof words);
    return write_section(w, BOOT_STATE_SEC_CPU, words, sizeof words);
}

int write_interrupts_and_timers(BootStateWriter* w)
{
    // Three words, 12 bytes. The loader also accepts a form of 8 bytes without the third word and
    // then sets the count since vblank to 0.
    uint8_t irq[12];
    pst_put_u32(irq, i_stat);
    pst_put_u32(irq + 4, i_mask);
    pst_put_u32(irq + 8, interrupts_get_cycles_since_vblank());
    if (!write_section(w, BOOT_STATE_SEC_INTERRUPTS, irq, sizeof irq))
        return 0;
    uint16_t counts[3], targets[3];
    uint32_t modes[3], toggles[3], fracs[3];
    timers_get_snapshot(counts, modes, targets, toggles, fracs);
    // Packed without padding: counts at 0, modes at 6, targets at 18, toggles at 24, fractions at
    // 36, 48 bytes in all. The 32-bit modes start at an offset that is no multiple of 4, so the
    // values are placed byte by byte instead of through a struct.
    uint8_t t[48];
    for (int i = 0; i < 3; ++i) {
        t[2 * i] = (uint8_t)counts[i];
        t[2 * i + 1] = (uint8_t)(counts[i] >> 8);
        pst_put_u32(t + 6 + 4 * i, modes[i]);
        t[18 + 2 * i] = (uint8_t)targets[i];
        t[18 + 2 * i + 1] = (uint8_t)(targets[i] >> 8);
        pst_put_u32(t + 24 + 4 * i, toggles[i]);
        pst_put_u32(t + 36 + 4 * i, fracs[i]);
    }
    return write_section(w, BOOT_STATE_SEC_TIMERS, t, sizeof t);
}

/* The whole VRAM as the active renderer holds it (a hardware renderer
 * reads its copy back). */
void read_vram_from_renderer(uint16_t* out) { gr_vram_transfer_out(0, 0, GPU_VRAM_WIDTH, GPU_VRAM_HEIGHT, out); }

void copy_full_vram_into_mirror(void)
{
    const uint16_t* vram = gpu_get_vram();
    if (vram)
        std::memcpy(s_vram_mirror, vram, kVramBytes);
    else
        read_vram_from_renderer(s_vram_mirror);
}

// Works through a temporary buffer and leaves the mirror and the dirty rows alone, which is what
// lets the undo snapshot use it.
int write_vram_full(BootStateWriter* w)
{
    uint16_t* buf = (uint16_t*)std::malloc(kVramBytes);
    if (!buf)
        return 0;
    read_vram_from_renderer(buf);
    int ok = write_section(w, BOOT_STATE_SEC_VRAM, buf, kVramBytes);
    std::free(buf);
    return ok;
}

// Brings the mirror up to date first, by changed rows where it can, and then writes the mirror as
// the section. The row list is valid only against a mirror that held everything up to the last
// clearing of the dirty rows, so the mirror, its valid flag and the dirty rows have to change
// together.
int write_vram_raw(BootStateWriter* w)
{
    uint32_t rows = gpu_vram_dirty_row_count();
    const uint16_t* vram = gpu_get_vram();
    int32_t incremental = 0;
    if (!gpu_vram_dirty_tracking()) {
        // Tracking went away between the two questions: no row list to
        // trust, so the mirror takes all of VRAM and the rows stay as they are.
        copy_full_vram_into_mirror();
        s_vram_mirror_valid = 1;
        s_last_vram_dirty_rows = 512;
        s_last_vram_incremental = 0;
        return write_section(w, BOOT_STATE_SEC_VRAM, s_vram_mirror, kVramBytes);
    }
    // Without a CPU-side image there is nothing to copy single rows from, so the renderer reads
    // back the whole picture.
    if (!vram) {
        read_vram_from_renderer(s_vram_mirror);
        rows = 512;
    } else if (!s_vram_mirror_valid || rows > 511) {
        std::memcpy(s_vram_mirror, vram, kVramBytes);
        rows = 512;
    } else {
        const uint64_t* mask = gpu_vram_dirty_mask();
        // Eight words of 64 bits cover the 512 rows: bit 2 of word 2 is row 130. bits & (bits - 1)
        // drops the lowest set bit, so the inner loop runs once per changed row and not 64 times.
        for (uint32_t word = 0; word < 8; ++word) {
            uint64_t bits = mask[word];
            while (bits) {
                const uint32_t row = word * 64 + (uint32_t)__builtin_ctzll(bits);
                bits &= bits - 1;
                std::memcpy(s_vram_mirror + (size_t)row * GPU_VRAM_WIDTH, vram + (size_t)row * GPU_VRAM_WIDTH,
                            kVramRowBytes);
            }
        }
        incremental = 1;
    }
    s_vram_mirror_valid = 1;
    // The check reads the full VRAM back and compares it with the mirror; on a difference the
    // renderer's picture wins and the snapshot counts as a full one. If there is no memory for the
    // check, the save fails with the dirty rows still marked, so the next snapshot copies them
    // again.
    if (gpu_vram_dirty_verify_enabled()) {
        uint16_t* check = (uint16_t*)std::malloc(kVramBytes);
        if (!check)
            return 0;
        read_vram_from_renderer(check);
        if (std::memcmp(check, s_vram_mirror, kVramBytes) != 0) {
            std::fprintf(stderr, "kestrovan: VRAM dirty VERIFY FAIL dirty_rows=%u incr=%d \xE2\x80\x94 forcing full mirror\n",
                         rows, (int)incremental);
            std::memcpy(s_vram_mirror, check, kVramBytes);
            rows = 512;
            incremental = 0;
        }
        std::free(check);
    }
    s_last_vram_dirty_rows = rows;
    s_last_vram_incremental = incremental;
    // Cleared only now that the mirror holds these rows; clearing before the copy would lose them
    // for later snapshots. It does not depend on the write below, because the mirror is current
    // even if the section cannot be written.
    gpu_vram_dirty_clear();
    return write_section(w, BOOT_STATE_SEC_VRAM, s_vram_mirror, kVramBytes);
}

/* A snapshot that changes nothing it reads: no cycle commit, VRAM straight
 * from the renderer, the mirror and the dirty rows untouched. It is the
 * undo record of a load. */
enum SaveMode { SAVE_NORMAL = 0, SAVE_UNDO = 1 };

// Adapts the signed count to the unsigned callback of write_module_section. A negative count
// becomes 0, and the section then fails unless the device also writes exactly 0 bytes.
uint32_t spu_bytes_u32(void)
{
    const int32_t n = spu_snapshot_bytes();
    return n < 0 ? 0u : (uint32_t)n;
}

// Writes the header and then the sections in a fixed order, stopping at the first failure. A 0 can
// leave part of a snapshot in the writer, which the caller has to discard.
int save_machine(BootStateWriter* w, const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, SaveMode mode)
{
    if (!w || !cpu)
        return 0;
    uint8_t head[kHeaderBytes];
    // The section count goes out before the sections do, so BOOT_STATE_SECTION_COUNT must match
    // the number written below: the loader walks exactly that many headers. The order of these
    // nine words is also the order in which boot_state_parse_header fills BootStateHeader.
    const uint32_t words[9] = {BOOT_STATE_MAGIC,      BOOT_STATE_VERSION,      bios_checksum,
                               entry_pc,              BOOT_STATE_CODEGEN_HASH, BOOT_STATE_ABI_TAG,
                               BOOT_STATE_CODEGEN_VERSION, BOOT_STATE_SECTION_COUNT, 0};
    for (int i = 0; i < 9; ++i)
        pst_put_u32(head + 4 * i, words[i]);
    if (!bs_write(w, head, sizeof head) || !write_cpu_section(w, cpu))
        return 0;

    const uint8_t* ram = memory_get_ram_ptr();
    const uint8_t* scratchpad = memory_get_scratchpad_ptr();
    if (!ram || !scratchpad || !write_section(w, BOOT_STATE_SEC_RAM, ram, kRamBytes))
        return 0;
    uint8_t sched[16];
    psx_scheduler_snapshot_write(sched, (int32_t)sizeof sched);
    if (!write_section(w, BOOT_STATE_SEC_SCHEDULER, sched, sizeof sched) ||
        !write_section(w, BOOT_STATE_SEC_SCRATCHPAD, scratchpad, kScratchpadBytes) || !write_interrupts_and_timers(w))
        return 0;

    // Has to come before psx_cycle_count is read, or the cycles still open would be missing from
    // the saved clock. In undo mode they stay open, and so stay out of the saved count.
    if (mode == SAVE_NORMAL)
        commit_pending_cycles();
    uint8_t clock[8];
    put_u64(clock, psx_cycle_count);
    if (!write_section(w, BOOT_STATE_SEC_CYCLES, clock, sizeof clock) ||
        !write_module_section(w, BOOT_STATE_SEC_GPU, gpu_snapshot_bytes, gpu_snapshot_write))
        return 0;

    int vram_ok;
    // The mirror path needs a raw writer, a normal save and working row tracking. In the other
    // cases the picture is read in full, and a normal save then also resets the figures that the
    // query functions report.
    if (mode == SAVE_UNDO || !w->raw || !gpu_vram_dirty_tracking()) {
        vram_ok = write_vram_full(w);
        if (mode == SAVE_NORMAL) {
            s_last_vram_dirty_rows = 512;
            s_last_vram_incremental = 0;
        }
    } else {
        vram_ok = write_vram_raw(w);
    }
    if (!vram_ok || !write_module_section(w, BOOT_STATE_SEC_SPU, spu_bytes_u32, spu_snapshot_write))
        return 0;

    // A null pointer is accepted together with a size of 0, which gives an empty section; a null
    // pointer with a size is a failure.
    const uint8_t* spu_ram = spu_get_ram_ptr();
    const uint32_t spu_ram_bytes = spu_get_ram_bytes();
    if ((!spu_ram && spu_ram_bytes != 0) || !write_section(w, BOOT_STATE_SEC_SPU_RAM, spu_ram, spu_ram_bytes))
        return 0;
    if (!write_module_section(w, BOOT_STATE_SEC_CDROM, cdrom_snapshot_bytes, cdrom_snapshot_write) ||
        !write_module_section(w, BOOT_STATE_SEC_DMA, dma_snapshot_bytes, dma_snapshot_write) ||
        !write_module_section(w, BOOT_STATE_SEC_SIO, sio_snapshot_bytes, sio_snapshot_write) ||
        !write_module_section(w, BOOT_STATE_SEC_MDEC, mdec_snapshot_bytes, mdec_snapshot_write))
        return 0;

    uint8_t icache[kIcacheBytes];
    PstStream s = {icache, icache + sizeof icache, 0};
    for (uint32_t tag : g_psx_icache_tv)
        pst_write_u32(&s, tag);
    if (s.size != sizeof icache || !write_section(w, BOOT_STATE_SEC_ICACHE, icache, sizeof icache))
        return 0;

    // The local buffer holds 64 words; a longer bitmap makes the save fail instead of being cut
    // short.
    const uint32_t nwords = dirty_ram_get_bitmap_word_count();
    uint8_t bitmap[64 * 4];
    if (nwords > 64)
        return 0;
    PstStream b = {bitmap, bitmap + 4 * nwords, 0};
    for (uint32_t i = 0; i < nwords; ++i)
        pst_write_u32(&b, dirty_ram_get_bitmap_word(i));
    return b.size == 4ull * nwords && write_section(w, BOOT_STATE_SEC_DIRTY_BITMAP, bitmap, 4ull * nwords);
}

int save_to_new_buffer(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out_data,
                       uint64_t* out_size, int32_t raw)
{
    // The outputs are cleared before any check, so a caller that ignores the result finds null and
    // 0. On success the caller owns the block and releases it with free.
    if (out_data)
        *out_data = nullptr;
    if (out_size)
        *out_size = 0;
    if (!out_data || !out_size || !cpu)
        return 0;
    BootStateWriter w = {nullptr, nullptr, 0, 0, raw};
    if (!reserve(&w, raw ? kRawBufferStart : kBufferStart))
        return 0;
    // A snapshot that broke off half way is freed here, so no partial one gets out.
    if (!save_machine(&w, cpu, bios_checksum, entry_pc, SAVE_NORMAL)) {
        std::free(w.data);
        return 0;
    }
    *out_data = w.data;
    *out_size = w.size;
    return 1;
}

/* ---- staging a snapshot for a load ---- */

struct StagedSection {
    // Points either into the caller's snapshot or into owned, so it is usable only while that
    // snapshot exists and until staged_free runs.
    const uint8_t* data;
    uint64_t length;
    uint8_t* owned; // the inflated payload, or null when data points into the snapshot
};

struct Staged {
    BootStateHeader header;
    StagedSection sec[kSectionIds];
    uint32_t seen; // bit n: a section with id n was walked
    uint64_t declared; // raw bytes the sections walked so far declare, whatever their ids
    double inflate_ms;
};

/* Ids a load applies; the others are walked and checked, then dropped. */
bool applied_id(uint32_t id) { return id >= 1 && id <= BOOT_STATE_SEC_SCHEDULER; }

// Must also run after a failed staging, because the sections inflated before the problem are still
// held. Emptying each entry makes a second call harmless. It needs a Staged that stage_snapshot
// has already zeroed.
void staged_free(Staged* st)
{
    for (StagedSection& s : st->sec) {
        std::free(s.owned);
        s = StagedSection{};
    }
}

/* The length each fixed section must have; 0 marks the ones checked
 * otherwise (the interrupt section's two forms, sound RAM's size, the
 * bitmap's multiple of 4, the devices' own readers). */
uint64_t fixed_length(uint32_t id)
{
    switch (id) {
    case BOOT_STATE_SEC_CPU:
        return BOOT_STATE_CPU_WORDS * 4;
    case BOOT_STATE_SEC_RAM:
        return kRamBytes;
    case BOOT_STATE_SEC_SCHEDULER:
        return 16;
    case BOOT_STATE_SEC_SCRATCHPAD:
        return kScratchpadBytes;
    case BOOT_STATE_SEC_TIMERS:
        return 48;
    case BOOT_STATE_SEC_CYCLES:
        return 8;
    case BOOT_STATE_SEC_VRAM:
        return kVramBytes;
    case BOOT_STATE_SEC_ICACHE:
        return kIcacheBytes;
    default:
        return 0;
    }
}

/* Walks every section, checks its bounds and inflates it, then checks each
 * known section's length and that the required ones are all there. Nothing
 * of the machine is touched. 0 with why filled on the first problem. */
int stage_snapshot(const uint8_t* data, uint64_t size, Staged* st, char* why, size_t why_size)
{
    *st = Staged{};
    if (!boot_state_parse_header(data, size, &st->header)) {
        std::snprintf(why, why_size, "header_parse");
        return 0;
    }
    uint64_t off = kHeaderBytes;
    for (uint32_t i = 0; i < st->header.section_count; ++i) {
        // off starts at the header size, which the parser has checked against size, and each later
        // step is checked too. It therefore never passes size, and the subtraction cannot wrap.
        if (size - off < kSectionHeaderBytes) {
            std::snprintf(why, why_size, "section %u of %u: header past the end (offset %llu)", i + 1,
                          st->header.section_count, (unsigned long long)off);
            return 0;
        }
        const uint8_t* h = data + off;
        const uint32_t type = pst_get_u32(h);
        const uint32_t compressed = pst_get_u32(h + 4);
        const uint64_t length = get_u64(h + 8);
        off += kSectionHeaderBytes;
        // Comparing with the space left avoids adding off + length, which a huge 64-bit length
        // could wrap past the end test.
        if (length > BOOT_STATE_MAX_BYTES || length > size - off) {
            std::snprintf(why, why_size, "section id %u: length %llu past the end", type, (unsigned long long)length);
            return 0;
        }
        // Compressed sections exist from version 4 on; in version 3 and below a flag of 1 is an
        // error, as is a flag above 1 in any version.
        if (compressed > 1 || (compressed == 1 && st->header.version <= 3)) {
            std::snprintf(why, why_size, "section id %u: compression flag %u", type, compressed);
            return 0;
        }
        const uint8_t* payload = data + off;
        off += length;
        // Checked before anything is inflated: sections the load drops, and
        // a second copy of a section, would otherwise cost their inflating
        // and count towards no bound.
        if (type < kSectionIds && (st->seen & (1u << type))) {
            std::snprintf(why, why_size, "section id %u: repeated", type);
            return 0;
        }
        // Shifting a 32-bit value by 32 or more is undefined, hence the id test. Ids from 32 up
        // leave no mark, so they may repeat, but their bytes still count towards the total below.
        if (type < kSectionIds)
            st->seen |= 1u << type;
        uint64_t raw_length = length;
        if (compressed) {
            // A compressed payload begins with its raw length in 4 bytes, so it is read only when
            // that many are present. With fewer, raw_length is 0 and the section is refused.
            raw_length = length >= 4 ? pst_get_u32(payload) : 0;
            if (length < 4 || raw_length == 0 || raw_length > BOOT_STATE_MAX_BYTES) {
                std::snprintf(why, why_size, "section id %u: compressed raw length %llu", type,
                              (unsigned long long)raw_length);
                return 0;
            }
        }
        // A raw snapshot of the same machine must fit the format's limit
        // too, so all sections together, kept or not, never declare more (a
        // few kilobytes of stream cannot make the load inflate gigabytes).
        if (raw_length > BOOT_STATE_MAX_BYTES - st->declared) {
            std::snprintf(why, why_size, "section id %u: sections together declare more than %u bytes", type,
                          BOOT_STATE_MAX_BYTES);
            return 0;
        }
        // The total stays at or below BOOT_STATE_MAX_BYTES, so the subtraction in the test above
        // cannot wrap on the next round.
        st->declared += raw_length;
        uint8_t* owned = nullptr;
        if (compressed) {
            const uint64_t t0 = platform_monotonic_ns();
            owned = (uint8_t*)std::malloc((size_t)raw_length);
            // out_len goes in as the room available and comes back as the bytes produced. Z_OK
            // alone is not enough: a stream that ends early also gives it, and the rest of the
            // block would be uninitialised.
            uLongf out_len = (uLongf)raw_length;
            if (!owned ||
                uncompress(owned, &out_len, payload + 4, (uLong)(length - 4)) != Z_OK || out_len != raw_length) {
                std::free(owned);
                std::snprintf(why, why_size, "section id %u: does not inflate to %llu bytes", type,
                              (unsigned long long)raw_length);
                return 0;
            }
            st->inflate_ms += ms_since(t0);
            payload = owned;
        }
        // A dropped section keeps its bit in seen but has no entry in sec, so the check below
        // finds length 0 for it and lets it pass.
        if (!applied_id(type)) {
            std::free(owned);
            continue;
        }
        // From here st owns the inflated block; before this line the error paths free it
        // themselves.
        st->sec[type] = StagedSection{payload, raw_length, owned};
    }
    // Lengths are judged after the walk, on the inflated size, so the same test serves both
    // compressed and raw sections.
    for (uint32_t id = 1; id < kSectionIds; ++id) {
        if (!(st->seen & (1u << id)))
            continue;
        const uint64_t len = st->sec[id].length;
        const uint64_t want = fixed_length(id);
        const bool bad = want ? len != want
                              : (id == BOOT_STATE_SEC_INTERRUPTS && len != 12 && len != 8) ||
                                    (id == BOOT_STATE_SEC_SPU_RAM && len != spu_get_ram_bytes()) ||
                                    (id == BOOT_STATE_SEC_DIRTY_BITMAP && len % 4 != 0);
        if (bad) {
            std::snprintf(why, why_size, "section id %u: length %llu", id, (unsigned long long)len);
            return 0;
        }
    }
    // Repeats were refused during the walk, so passing this test means that each required section
    // is present exactly once.
    if ((st->seen & BOOT_STATE_REQUIRED_MASK) != BOOT_STATE_REQUIRED_MASK) {
        std::snprintf(why, why_size, "missing sections (mask 0x%05X)",
                      (unsigned)(~st->seen & BOOT_STATE_REQUIRED_MASK));
        return 0;
    }
    return 1;
}

/* ---- applying a staged snapshot ---- */

struct LoadTiming {
    double ram_ms, vram_ms, spuram_ms, other_ms;
};

/* Applied in the order they are written: the scheduler's thread check
 * reads the restored RAM, the DMA walker the restored list. VRAM alone
 * comes last, after every section whose reader may still refuse: the
 * renderer holds it at the internal resolution, and a refused load that
 * put it back from the native image would lose the finer picture. */
const uint32_t kApplyOrder[] = {
    BOOT_STATE_SEC_CPU,    BOOT_STATE_SEC_RAM,     BOOT_STATE_SEC_SCHEDULER, BOOT_STATE_SEC_SCRATCHPAD,
    BOOT_STATE_SEC_INTERRUPTS, BOOT_STATE_SEC_TIMERS, BOOT_STATE_SEC_CYCLES, BOOT_STATE_SEC_GPU,
    BOOT_STATE_SEC_SPU,    BOOT_STATE_SEC_SPU_RAM, BOOT_STATE_SEC_CDROM,     BOOT_STATE_SEC_DMA,
    BOOT_STATE_SEC_SIO,    BOOT_STATE_SEC_MDEC,    BOOT_STATE_SEC_ICACHE,    BOOT_STATE_SEC_DIRTY_BITMAP,
    BOOT_STATE_SEC_VRAM};

// Reverses the packing in write_interrupts_and_timers; the offsets in the two functions have to
// change together.
void apply_timers(const uint8_t* t)
{
    uint16_t counts[3], targets[3];
    uint32_t modes[3], toggles[3], fracs[3];
    for (int i = 0; i < 3; ++i) {
        counts[i] = (uint16_t)(t[2 * i] | t[2 * i + 1] << 8);
        modes[i] = pst_get_u32(t + 6 + 4 * i);
        targets[i] = (uint16_t)(t[18 + 2 * i] | t[18 + 2 * i + 1] << 8);
        toggles[i] = pst_get_u32(t + 24 + 4 * i);
        fracs[i] = pst_get_u32(t + 36 + 4 * i);
    }
    timers_set_snapshot(counts, modes, targets, toggles, fracs);
}

void apply_vram(const uint8_t* p)
{
    // Inflated payloads come from malloc and are aligned, but a raw section begins wherever the
    // sections before it end, which can be an odd address.
    if (((uintptr_t)p & 1u) == 0) {
        gr_vram_transfer_in(0, 0, GPU_VRAM_WIDTH, GPU_VRAM_HEIGHT, (const uint16_t*)p);
        return;
    }
    // An uncompressed section at an odd offset: the renderer takes whole
    // halfwords, so the image is copied to an aligned place first.
    uint16_t* aligned = (uint16_t*)std::malloc(kVramBytes);
    if (aligned) {
        std::memcpy(aligned, p, kVramBytes);
        gr_vram_transfer_in(0, 0, GPU_VRAM_WIDTH, GPU_VRAM_HEIGHT, aligned);
        std::free(aligned);
        return;
    }
    // Without memory for a whole image the rows go over one at a time through the stack. This
    // function has no way to report failure, so it must deliver the picture in any case, at the
    // price of 512 transfers instead of one.
    for (uint32_t y = 0; y < GPU_VRAM_HEIGHT; ++y) {
        uint16_t row[GPU_VRAM_WIDTH];
        std::memcpy(row, p + (size_t)y * kVramRowBytes, kVramRowBytes);
        gr_vram_transfer_in(0, (int32_t)y, GPU_VRAM_WIDTH, 1, row);
    }
}

/* One section; 0 when its reader refused it. */
int apply_section(uint32_t id, const StagedSection& s, CPUState* cpu, LoadTiming* t)
{
    const uint64_t t0 = platform_monotonic_ns();
    double* bucket = &t->other_ms;
    int ok = 1;
    // The plain copies below check no length; they rely on stage_snapshot having done so. Device
    // sections are passed on with their length, and their readers can refuse them by returning 0.
    switch (id) {
    case BOOT_STATE_SEC_CPU:
        std::memcpy((void*)cpu, s.data, BOOT_STATE_CPU_WORDS * 4);
        gte_canonicalize_cpu_state(cpu);
        break;
    case BOOT_STATE_SEC_RAM:
        std::memcpy(memory_get_ram_ptr(), s.data, kRamBytes);
        // memcpy goes past the ordinary store path, so the whole range is reported here by hand.
        psx_kernel_bless_note_range(0, (uint32_t)kRamBytes);
        bucket = &t->ram_ms;
        break;
    case BOOT_STATE_SEC_SCHEDULER:
        ok = psx_scheduler_snapshot_read(s.data, 16, cpu);
        break;
    case BOOT_STATE_SEC_SCRATCHPAD:
        std::memcpy(memory_get_scratchpad_ptr(), s.data, kScratchpadBytes);
        break;
    case BOOT_STATE_SEC_INTERRUPTS:
        i_stat = pst_get_u32(s.data);
        i_mask = pst_get_u32(s.data + 4);
        interrupts_set_cycles_since_vblank(s.length == 12 ? pst_get_u32(s.data + 8) : 0);
        break;
    case BOOT_STATE_SEC_TIMERS:
        apply_timers(s.data);
        break;
    case BOOT_STATE_SEC_CYCLES:
        psx_cycle_count = get_u64(s.data);
        break;
    case BOOT_STATE_SEC_GPU:
        ok = gpu_snapshot_read(s.data, (uint32_t)s.length);
        break;
    case BOOT_STATE_SEC_VRAM:
        apply_vram(s.data);
        bucket = &t->vram_ms;
        break;
    case BOOT_STATE_SEC_SPU:
        ok = spu_snapshot_read(s.data, (int32_t)s.length);
        break;
    case BOOT_STATE_SEC_SPU_RAM:
        // The sound RAM pointer may be null when its size is 0, and memcpy must not be given a
        // null pointer even for no bytes.
        if (s.length)
            std::memcpy(spu_get_ram_ptr(), s.data, (size_t)s.length);
        bucket = &t->spuram_ms;
        break;
    case BOOT_STATE_SEC_CDROM:
        ok = cdrom_snapshot_read(s.data, (uint32_t)s.length);
        break;
    case BOOT_STATE_SEC_DMA:
        ok = dma_snapshot_read(s.data, (int32_t)s.length);
        break;
    case BOOT_STATE_SEC_SIO:
        ok = sio_snapshot_read(s.data, (uint32_t)s.length);
        break;
    case BOOT_STATE_SEC_MDEC:
        ok = mdec_snapshot_read(s.data, (uint32_t)s.length);
        break;
    case BOOT_STATE_SEC_ICACHE:
        std::memcpy(g_psx_icache_tv, s.data, kIcacheBytes);
        break;
    case BOOT_STATE_SEC_DIRTY_BITMAP: {
        uint32_t words[16] = {0};
        // Takes at most 16 words: a section of 64 bytes fills the array, a shorter one passes
        // fewer words and the count says how many. Words past the sixteenth are ignored.
        const uint64_t n = s.length / 4 < 16 ? s.length / 4 : 16;
        for (uint64_t i = 0; i < n; ++i)
            words[i] = pst_get_u32(s.data + 4 * i);
        dirty_ram_set_bitmap_words(words, (uint32_t)n);
        break;
    }
    default:
        break;
    }
    *bucket += ms_since(t0);
    return ok != 0;
}

/* 1 when every staged section (but those in skip, a mask of ids) was
 * applied; otherwise the id that was refused goes to *refused and the
 * machine is part-way. */
int apply_staged(const Staged& st, CPUState* cpu, LoadTiming* t, uint32_t* refused, uint32_t skip = 0)
{
    for (uint32_t id : kApplyOrder) {
        // An optional section that the snapshot lacks is passed over, so that part of the machine
        // keeps its present contents.
        if (!(st.seen & (1u << id)) || (skip & (1u << id)))
            continue;
        // Stops at the first refusal without undoing the sections already applied; the caller has
        // to restore the machine.
        if (!apply_section(id, st.sec[id], cpu, t)) {
            *refused = id;
            return 0;
        }
    }
    return 1;
}

/* What a load changes besides the sections' own contents, so that a refused
 * section puts the machine back exactly. */
struct UndoRecord {
    // The whole context, because the CPU section covers only its first 524 bytes while the loading
    // steps receive the full structure to change.
    CPUState cpu;
    uint64_t dirty_mask[8];
    // 512 means the whole of VRAM, and dirty_mask is then not consulted.
    uint32_t dirty_rows;
    PsxSchedEscape escape;
    int32_t top_level_resume;
    // Bytes of s_rollback_data that belong to this record; the buffer itself is usually larger.
    uint64_t size;
};

int take_undo(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, UndoRecord* u)
{
    u->cpu = *cpu;
    std::memcpy(u->dirty_mask, gpu_vram_dirty_mask(), sizeof u->dirty_mask);
    u->dirty_rows = gpu_vram_dirty_row_count();
    u->escape = g_sched_escape;
    u->top_level_resume = g_sched_top_level_resume;
    // Borrows the buffer left by the previous load and starts at size 0, so the old snapshot in it
    // is overwritten. The writer is raw, so taking the record costs copying but no compression.
    BootStateWriter w = {nullptr, s_rollback_data, 0, s_rollback_capacity, 1};
    int ok = (w.capacity >= kRawBufferStart || reserve(&w, kRawBufferStart)) &&
             save_machine(&w, cpu, bios_checksum, entry_pc, SAVE_UNDO);
    // Stored back even when the save failed: reserve may have moved the block, and the old pointer
    // would then refer to freed memory.
    s_rollback_data = w.data;
    s_rollback_capacity = w.capacity;
    u->size = w.size;
    return ok;
}

// Stages the undo snapshot like any other and applies it without VRAM, then puts back what
// sections do not carry: the full CPU context, the dirty rows and the two scheduler globals. These
// come last because applying the sections can change them.
void restore_undo(const UndoRecord& u, CPUState* cpu)
{
    Staged st;
    char why[160];
    LoadTiming t = {};
    uint32_t refused = 0;
    // A refusal comes before VRAM is applied: the renderer's image was
    // never touched and stays as it is.
    if (!stage_snapshot(s_rollback_data, u.size, &st, why, sizeof why) ||
        !apply_staged(st, cpu, &t, &refused, 1u << BOOT_STATE_SEC_VRAM))
        std::fprintf(stderr, "boot_state: restoring the machine after a refused load failed at section %u; its "
                             "state is not trustworthy\n",
                     refused);
    staged_free(&st);
    *cpu = u.cpu;
    // The set is rebuilt from empty, so rows marked during the failed load do not stay in it.
    gpu_vram_dirty_clear();
    if (u.dirty_rows >= 512) {
        gpu_vram_dirty_mark_all();
    } else {
        // Row 200 is bit 8 of word 3: 200 >> 6 is 3 and 200 & 63 is 8. Marking goes row by row
        // because only the marking calls can change the tracker from here.
        for (uint32_t row = 0; row < 512; ++row)
            if (u.dirty_mask[row >> 6] & (1ull << (row & 63)))
                gpu_vram_dirty_mark_rows(row, 1);
    }
    g_sched_escape = u.escape;
    g_sched_top_level_resume = u.top_level_resume;
    // RAM was written over by both the load and the restore, so anything derived from it is
    // dropped even though the bytes are the old ones again.
    overlay_watch_invalidate_after_ram_restore();
}

/* Text of a check reason appended to the list (see boot_state_check_buffer). */
void append_reason(char* out, uint64_t out_size, const char* reason)
{
    if (!out || out_size == 0)
        return;
    size_t len = std::strlen(out);
    // One byte is kept for the terminator. A list that already fills the buffer drops further
    // reasons instead of cutting into earlier ones.
    if (len + 1 >= out_size)
        return;
    if (len > 0) {
        out[len++] = ',';
        out[len] = '\0';
    }
    // The reason is cut to what is left: with out_size 8 and "abc" in the list, the comma makes 4
    // characters, room is 3, and "defgh" gives "abc,def".
    size_t room = (size_t)out_size - 1 - len;
    size_t n = std::strlen(reason);
    if (n > room)
        n = room;
    std::memcpy(out + len, reason, n);
    out[len + n] = '\0';
}

} // namespace

/* ---- building blocks ---- */

int32_t bs_write(BootStateWriter* w, const void* bytes, uint64_t n)
{
    if (!w)
        return 0;
    // Comes before any use of bytes, so a null pointer is fine for an empty write.
    if (n == 0)
        return 1;
    // A file writer advances only the file position; size and capacity describe the memory buffer
    // and stay as they are.
    if (w->file)
        return std::fwrite(bytes, 1, (size_t)n, w->file) == n ? 1 : 0;
    if (!reserve(w, n))
        return 0;
    std::memcpy(w->data + w->size, bytes, (size_t)n);
    w->size += n;
    return 1;
}

// Decides how a section is stored. A raw writer, a payload below BOOT_STATE_COMPRESS_MIN and one
// whose length does not fit 32 bits are stored as they are; the rest is compressed, with raw
// storage as the fallback when compression fails.
int32_t write_section(BootStateWriter* w, uint32_t type, const void* bytes, uint64_t n)
{
    if (!w || (!bytes && n > 0))
        return 0;
    if (!w->raw && n >= BOOT_STATE_COMPRESS_MIN && n <= 0xFFFFFFFFull) {
        if (w->file) {
            const int rc = write_compressed_to_file(w, type, bytes, n);
            // Both 1 and 0 are final here. Only -1, which means nothing was written, falls through
            // to the raw form below.
            if (rc >= 0)
                return rc;
        } else if (write_compressed_in_place(w, type, bytes, n)) {
            return 1;
        }
    }
    uint8_t head[16];
    section_header(head, type, 0, n);
    return bs_write(w, head, sizeof head) && bs_write(w, bytes, n);
}

int32_t write_module_section(BootStateWriter* w, uint32_t type, BootStateBytesFn bytes_fn, BootStateWriteFn write_fn)
{
    // write_fn receives no size, so the buffer is exactly what bytes_fn promised and the device
    // must keep to it.
    const uint32_t n = bytes_fn();
    // malloc(0) may return null, which would look like a lack of memory; one byte keeps an empty
    // section valid.
    uint8_t* buf = (uint8_t*)std::malloc(n ? n : 1);
    if (!buf)
        return 0;
    const int32_t wrote = write_fn(buf);
    int ok = 0;
    // A differing count would leave uninitialised bytes in the section or mean that the two
    // callbacks disagree on the layout, so the save fails.
    if (wrote < 0 || (uint32_t)wrote != n)
        std::fprintf(stderr, "boot_state: section %u: the device wrote %d of its %u bytes\n", type, (int)wrote, n);
    else
        ok = write_section(w, type, buf, n);
    std::free(buf);
    return ok;
}

/* ---- writing ---- */

int32_t boot_state_save_to(BootStateWriter* writer, const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc)
{
    return save_machine(writer, cpu, bios_checksum, entry_pc, SAVE_NORMAL);
}

int32_t boot_state_save_buffer(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out_data,
                               uint64_t* out_size)
{
    return save_to_new_buffer(cpu, bios_checksum, entry_pc, out_data, out_size, 0);
}

int32_t boot_state_save_buffer_raw(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc,
                                   uint8_t** out_data, uint64_t* out_size)
{
    // Raw sections skip the compression and open the way to the VRAM mirror, so a series of such
    // saves copies just the rows changed between them.
    return save_to_new_buffer(cpu, bios_checksum, entry_pc, out_data, out_size, 1);
}

int32_t boot_state_save(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, const char* path)
{
    if (!path || !path[0])
        return 0;
    uint8_t* data = nullptr;
    uint64_t size = 0;
    if (!boot_state_save_buffer(cpu, bios_checksum, entry_pc, &data, &size))
        return 0;
    // The snapshot is complete in memory before the path is touched, so a failed save leaves an
    // existing file alone.
    const int ok = platform_write_file_atomic(path, data, size) == 0;
    if (!ok)
        std::fprintf(stderr, "boot_state: cannot write %s: %s\n", path, std::strerror(errno));
    std::free(data);
    return ok;
}

/* ---- checking and peeking ---- */

int32_t boot_state_parse_header(const uint8_t* data, uint64_t size, BootStateHeader* out)
{
    if (!data || !out || size < kHeaderBytes)
        return 0;
    // Fills the structure as an array starting at magic, so BootStateHeader must begin with nine
    // consecutive 32-bit fields in file order. The values are not judged here;
    // boot_state_check_buffer does that.
    uint32_t* words = &out->magic;
    for (int i = 0; i < 9; ++i)
        words[i] = pst_get_u32(data + 4 * i);
    return 1;
}

int32_t boot_state_check_buffer(const uint8_t* data, uint64_t size, uint32_t bios_checksum, uint32_t entry_pc,
                                char* reasons, uint64_t reasons_size)
{
    if (reasons && reasons_size)
        reasons[0] = '\0';
    if (!data || size < kHeaderBytes) {
        append_reason(reasons, reasons_size, "missing_or_truncated");
        return 0;
    }
    if (size > BOOT_STATE_MAX_BYTES) {
        append_reason(reasons, reasons_size, "too_large");
        return 0;
    }
    BootStateHeader h;
    if (!boot_state_parse_header(data, size, &h)) {
        append_reason(reasons, reasons_size, "header_parse");
        return 0;
    }
    int bad = 0;
    char r[96];
    // The snprintf in each call below is an argument, so it runs before this body and whether or
    // not the test failed. r thus holds the text of the current call, and it is used only on a
    // mismatch. The tests do not stop at the first failure, so the caller gets the full list of
    // differences.
    auto note = [&](int failed, int n) {
        if (!failed)
            return;
        bad = 1;
        if (n > 0)
            append_reason(reasons, reasons_size, r);
    };
    note(h.magic != BOOT_STATE_MAGIC,
         std::snprintf(r, sizeof r, "magic=%08X(want %08X)", h.magic, BOOT_STATE_MAGIC));
    note(h.version < BOOT_STATE_VERSION_MIN || h.version > BOOT_STATE_VERSION_MAX,
         std::snprintf(r, sizeof r, "version=%u(want %u..%u)", h.version, BOOT_STATE_VERSION_MIN,
                       BOOT_STATE_VERSION_MAX));
    note(h.bios_checksum != bios_checksum,
         std::snprintf(r, sizeof r, "bios=%08X(want %08X)", h.bios_checksum, bios_checksum));
    note(h.entry_pc != entry_pc, std::snprintf(r, sizeof r, "entry=%08X(want %08X)", h.entry_pc, entry_pc));
    note(h.codegen_hash != BOOT_STATE_CODEGEN_HASH,
         std::snprintf(r, sizeof r, "codegen_hash=%08X(want %08X)", h.codegen_hash, BOOT_STATE_CODEGEN_HASH));
    note(h.abi_tag != BOOT_STATE_ABI_TAG,
         std::snprintf(r, sizeof r, "abi_tag=%d(want %d)", (int)h.abi_tag, (int)BOOT_STATE_ABI_TAG));
    note(h.codegen_version != BOOT_STATE_CODEGEN_VERSION,
         std::snprintf(r, sizeof r, "codegen_ver=%u(want %u)", h.codegen_version, BOOT_STATE_CODEGEN_VERSION));
    return bad ? 0 : 1;
}

int32_t boot_state_peek_cpu_context_buffer(const uint8_t* data, uint64_t size, uint32_t* out_pc, uint32_t* out_sp,
                                           uint32_t* out_ra)
{
    BootStateHeader h;
    // Magic, version and checksums are not compared, so this also answers for snapshots that a
    // load would reject.
    if (size < kHeaderBytes || size > BOOT_STATE_MAX_BYTES || !boot_state_parse_header(data, size, &h))
        return 0;
    uint64_t off = kHeaderBytes;
    for (uint32_t i = 0; i < h.section_count; ++i) {
        if (size - off < kSectionHeaderBytes)
            return 0;
        const uint32_t type = pst_get_u32(data + off);
        const uint32_t compressed = pst_get_u32(data + off + 4);
        const uint64_t length = get_u64(data + off + 8);
        off += kSectionHeaderBytes;
        if (length > BOOT_STATE_MAX_BYTES || length > size - off)
            return 0;
        const uint8_t* payload = data + off;
        off += length;
        // Other sections are stepped over by their length alone and are neither inflated nor
        // checked further.
        if (type != BOOT_STATE_SEC_CPU)
            continue;
        uint8_t words[BOOT_STATE_CPU_WORDS * 4];
        if (compressed == 0) {
            if (length != sizeof words)
                return 0;
            std::memcpy(words, payload, sizeof words);
        } else if (compressed == 1 && h.version > 3) {
            // out_len limits the inflating to the local array: a stream that would produce more
            // makes uncompress fail instead of writing past it.
            uLongf out_len = sizeof words;
            if (length < 4 || pst_get_u32(payload) != sizeof words ||
                uncompress(words, &out_len, payload + 4, (uLong)(length - 4)) != Z_OK || out_len != sizeof words)
                return 0;
        } else {
            return 0;
        }
        // The block starts with the 32 general registers, where MIPS convention puts the stack
        // pointer at 29 and the return address at 31; the program counter follows as word 32. Each
        // output pointer may be null.
        if (out_pc)
            *out_pc = pst_get_u32(words + 32 * 4);
        if (out_sp)
            *out_sp = pst_get_u32(words + 29 * 4);
        if (out_ra)
            *out_ra = pst_get_u32(words + 31 * 4);
        return 1;
    }
    return 0;
}

int32_t boot_state_peek_cpu_context(const char* path, uint32_t* out_pc, uint32_t* out_sp, uint32_t* out_ra)
{
    if (!path)
        return 0;
    uint64_t size = 0;
    uint8_t* data = platform_read_file_limited(path, BOOT_STATE_MAX_BYTES, &size, nullptr);
    if (!data)
        return 0;
    const int32_t ok = boot_state_peek_cpu_context_buffer(data, size, out_pc, out_sp, out_ra);
    std::free(data);
    return ok;
}

/* ---- loading ---- */

int32_t boot_state_load_buffer(const uint8_t* data, uint64_t size, uint32_t bios_checksum, uint32_t entry_pc,
                               CPUState* cpu)
{
    const uint64_t t0 = platform_monotonic_ns();
    char reasons[256];
    // The header test costs little and needs no memory, so a snapshot of another program or build
    // is turned away before anything is inflated.
    if (!boot_state_check_buffer(data, size, bios_checksum, entry_pc, reasons, sizeof reasons)) {
        std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 %s\n", reasons[0] ? reasons : "unknown");
        return 0;
    }
    // apply_section copies through these pointers without testing them, so they are checked while
    // refusing is still free of consequences.
    if (!cpu || !memory_get_ram_ptr() || !memory_get_scratchpad_ptr() ||
        (!spu_get_ram_ptr() && spu_get_ram_bytes() != 0)) {
        std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 no machine to load into\n");
        return 0;
    }
    Staged st;
    char why[160];
    if (!stage_snapshot(data, size, &st, why, sizeof why)) {
        staged_free(&st);
        std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 %s\n", why);
        return 0;
    }
    // Taken after staging, so a damaged snapshot never costs a copy of the machine, and before the
    // first section is applied, since afterwards the old state is gone.
    UndoRecord* undo = (UndoRecord*)std::malloc(sizeof(UndoRecord));
    if (!undo || !take_undo(cpu, bios_checksum, entry_pc, undo)) {
        std::free(undo);
        staged_free(&st);
        std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 out of memory for the undo record\n");
        return 0;
    }
    LoadTiming t = {};
    uint32_t refused = 0;
    if (!apply_staged(st, cpu, &t, &refused)) {
        // The staged sections are released before restore_undo stages the rollback buffer, so the
        // two sets are not held together.
        staged_free(&st);
        restore_undo(*undo, cpu);
        std::free(undo);
        std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 section id %u refused by its device; machine left as it was\n",
                     refused);
        return 0;
    }
    std::free(undo);

    const uint64_t tv = platform_monotonic_ns();
    // The image just applied becomes the mirror and the dirty rows are cleared, so the next raw
    // snapshot copies only what is drawn from now on. This must precede staged_free, which may own
    // the image. Without tracking the old mirror no longer matches VRAM and is marked invalid.
    if (gpu_vram_dirty_tracking()) {
        std::memcpy(s_vram_mirror, st.sec[BOOT_STATE_SEC_VRAM].data, kVramBytes);
        s_vram_mirror_valid = 1;
        gpu_vram_dirty_clear();
    } else {
        s_vram_mirror_valid = 0;
    }
    t.vram_ms += ms_since(tv);
    const double inflate_ms = st.inflate_ms;
    staged_free(&st);
    overlay_watch_invalidate_after_ram_restore();
    std::fprintf(stderr,
                 "savestate: load_timing read=0.0 inflate=%.1f apply_ram=%.1f apply_vram=%.1f apply_spuram=%.1f "
                 "apply_other=%.1f total=%.1f ms (file=%zu)\n",
                 inflate_ms, t.ram_ms, t.vram_ms, t.spuram_ms, t.other_ms, ms_since(t0), (size_t)size);
    return 1;
}

int32_t boot_state_load(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* cpu)
{
    struct stat st;
    if (!path || stat(path, &st) != 0) {
        std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 missing %s\n", path ? path : "(null)");
        return 0;
    }
    // Only a regular file has a size that can be judged in advance; for other kinds the limit
    // given to the read below has to do.
    if (S_ISREG(st.st_mode) && (st.st_size < (off_t)kHeaderBytes || (uint64_t)st.st_size > BOOT_STATE_MAX_BYTES)) {
        std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 bad size %ld for %s\n", (long)st.st_size, path);
        return 0;
    }
    uint64_t size = 0;
    uint8_t* data = platform_read_file_limited(path, BOOT_STATE_MAX_BYTES, &size, nullptr);
    if (!data)
        return 0;
    const int32_t ok = boot_state_load_buffer(data, size, bios_checksum, entry_pc, cpu);
    std::free(data);
    return ok;
}

/* ---- one-shot capture ---- */

int32_t boot_state_set_capture(const char* path, uint32_t bios_checksum, uint32_t entry_pc)
{
    // The earlier request is dropped first, so a null or empty path disarms the capture and counts
    // as success, while a refused path leaves nothing armed.
    s_capture_path.clear();
    if (!path || !path[0])
        return 1;
    if (const char* why = platform_path_refusal(path)) {
        std::fprintf(stderr, "boot_state: capture path %s refused: %s\n", path, why);
        return 0;
    }
    s_capture_path = path;
    s_capture_checksum = bios_checksum;
    s_capture_entry_pc = entry_pc;
    return 1;
}

void boot_state_trigger_capture(const CPUState* cpu)
{
    if (s_capture_path.empty())
        return;
    // The request is cleared before the save, so it fires once; a save that fails is not tried
    // again at the next trigger.
    const std::string path = s_capture_path;
    s_capture_path.clear();
    (void)boot_state_save(cpu, s_capture_checksum, s_capture_entry_pc, path.c_str());
}

/* ---- VRAM mirror ---- */

void boot_state_vram_mirror_reset(void)
{
    // The mirror's contents stay but are no longer believed, so the next raw snapshot takes the
    // full picture.
    s_vram_mirror_valid = 0;
    s_last_vram_dirty_rows = 512;
    s_last_vram_incremental = 0;
}

uint32_t boot_state_last_vram_dirty_rows(void) { return s_last_vram_dirty_rows; }
int32_t boot_state_last_vram_incremental(void) { return s_last_vram_incremental; }
