/*
 * Turns machine state into 32-bit CRCs. Devices with a snapshot section are serialized into a
 * scratch buffer and hashed there; CPU registers, clocks, timers and the large memories are hashed
 * without one; the resulting numbers are then hashed again into the combined, aux, baseline and
 * master digests. Two runs can be compared only when both feed the same fields in the same order,
 * so adding or moving a field changes the digest. The scratch buffers are static and unlocked, so
 * digest calls must not overlap.
 */
#include "states/state_digest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "machine/checksum.h"
#include "machine/cpu_state.h"
#include "machine/dirty_ram.h"
#include "machine/dma.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "machine/timers.h"
#include "platform/env.h"

namespace {

/* A reusable section buffer, grown to the largest section seen and never
 * shrunk, so that per-frame digests allocate nothing once warm. */
struct Scratch {
    // Null until first use, which realloc treats as a plain allocation.
    uint8_t* data;
    // Size of the block, not of the section now in it; bytes past the current section may be left
    // from an earlier one.
    uint64_t capacity;
};

// SPU, MDEC and DMA take turns in s_shared_buf. That works because each digest is reduced to a
// number before the next section overwrites the bytes.
Scratch s_cdrom_buf, s_gpu_buf, s_sio_buf, s_sio_parts_buf, s_shared_buf;
// -1 means the environment has not been read yet; after that it holds 0 or 1.
int32_t s_spu_regs_only = -1;

// Returns the number of bytes written, which take_section compares with the length it expected.
typedef int32_t (*SectionWriter)(uint8_t*);

/* The device's section in the scratch buffer; null when the section is
 * empty, the buffer cannot grow or the device did not write it whole. */
const uint8_t* take_section(Scratch* s, uint32_t length, SectionWriter write)
{
    if (length == 0)
        return nullptr;
    if (length > s->capacity) {
        uint8_t* grown = (uint8_t*)std::realloc(s->data, length);
        // A failed realloc leaves the old block and capacity valid, so a later, smaller section
        // can still be taken.
        if (!grown)
            return nullptr;
        s->data = grown;
        s->capacity = length;
    }
    return write(s->data) == (int32_t)length ? s->data : nullptr;
}

// Feeds the value low byte first whatever the host's byte order: 0x11223344 goes in as 44 33 22
// 11.
uint32_t crc_u32(uint32_t state, uint32_t v)
{
    const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    return crc32_update(state, b, 4);
}

// Starts from all ones and inverts at the end, like the running CRCs below; with n == 0 the two
// cancel out to 0.
uint32_t crc_of_values(const uint32_t* v, uint32_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < n; ++i)
        c = crc_u32(c, v[i]);
    return ~c;
}

uint32_t section_crc(Scratch* s, uint32_t length, SectionWriter write)
{
    const uint8_t* p = take_section(s, length, write);
    return p ? crc32_compute(p, length) : 0u;
}

// A negative size becomes 0, which take_section treats as an empty section.
uint32_t spu_length(void)
{
    const int32_t n = spu_snapshot_bytes();
    return n < 0 ? 0u : (uint32_t)n;
}

int spu_regs_only(void)
{
    if (s_spu_regs_only < 0) {
        const char* v = platform_env_get("PSX_RB_SPU_DIG_REGS_ONLY");
        s_spu_regs_only = v && std::strcmp(v, "1") == 0;
        if (s_spu_regs_only)
            std::fprintf(stderr, "kestrovan: rb SPU digest REGS-ONLY (PSX_RB_SPU_DIG_REGS_ONLY=1 \xE2\x80\x94 skip SPU "
                                 "RAM in spu/aux)\n");
    }
    return s_spu_regs_only;
}

// Copies through memcpy because the caller hands over a plain byte pointer, with no promise of
// alignment.
uint32_t cpu_word(const uint8_t* cpu, size_t offset)
{
    uint32_t v;
    std::memcpy(&v, cpu + offset, 4);
    return v;
}

} // namespace

void state_digest_init(void) { s_spu_regs_only = -1; }

void netplay_core_digest_parts(const void* cpu_bytes, NetplayCoreDigestParts* out)
{
    if (!out)
        return;
    // Cleared first, so a null CPU state leaves all the parts and the combined value at 0.
    std::memset(out, 0, sizeof *out);
    if (!cpu_bytes)
        return;
    const uint8_t* cpu = (const uint8_t*)cpu_bytes;

    uint32_t c = 0xFFFFFFFFu;
    c = crc32_update(c, cpu + offsetof(CPUState, gpr), 32 * 4);
    // Fields are picked by offset, so the rest of CPUState stays out of the digest.
    for (size_t off : {offsetof(CPUState, pc), offsetof(CPUState, hi), offsetof(CPUState, lo)})
        c = crc_u32(c, cpu_word(cpu, off));
    for (uint32_t reg : {PSX_COP0_SR, PSX_COP0_CAUSE, PSX_COP0_EPC})
        c = crc_u32(c, cpu_word(cpu, offsetof(CPUState, cop0) + 4u * reg));
    for (size_t base : {offsetof(CPUState, cop2_data), offsetof(CPUState, cop2_ctrl)})
        for (uint32_t i = 0; i < 32; ++i)
            c = crc_u32(c, cpu_word(cpu, base + 4u * i));
    out->cpu = ~c;

    c = 0xFFFFFFFFu;
    // The 64-bit cycle count goes in as two words, low half first.
    c = crc_u32(c, (uint32_t)psx_cycle_count);
    c = crc_u32(c, (uint32_t)(psx_cycle_count >> 32));
    c = crc_u32(c, i_stat);
    c = crc_u32(c, i_mask);
    c = crc_u32(c, interrupts_get_cycles_since_vblank());
    for (uint32_t tag : g_psx_icache_tv)
        c = crc_u32(c, tag);
    out->irq_clock = ~c;

    uint16_t counts[3], targets[3];
    uint32_t modes[3], toggles[3], fracs[3];
    timers_get_snapshot(counts, modes, targets, toggles, fracs);
    c = 0xFFFFFFFFu;
    // Counts and targets go in as two bytes each; widening them to 32 bits would change the
    // digest.
    for (uint16_t v : counts) {
        const uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
        c = crc32_update(c, b, 2);
    }
    for (uint32_t v : modes)
        c = crc_u32(c, v);
    for (uint16_t v : targets) {
        const uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
        c = crc32_update(c, b, 2);
    }
    for (uint32_t v : toggles)
        c = crc_u32(c, v);
    for (uint32_t v : fracs)
        c = crc_u32(c, v);
    out->timers = ~c;

    const uint8_t* ram = memory_get_ram_ptr();
    out->ram = ram ? crc32_compute(ram, 2u * 1024u * 1024u) : 0u;

    c = 0xFFFFFFFFu;
    const uint32_t words = dirty_ram_get_bitmap_word_count();
    for (uint32_t i = 0; i < words; ++i)
        c = crc_u32(c, dirty_ram_get_bitmap_word(i));
    out->dirty_bitmap = ~c;

    // The combined value hashes the five part CRCs, not the state again, so a mismatch in it can
    // be traced by comparing the parts.
    const uint32_t parts[5] = {out->cpu, out->irq_clock, out->timers, out->ram, out->dirty_bitmap};
    out->combined = crc_of_values(parts, 5);
}

uint32_t netplay_core_digest(const void* cpu_bytes)
{
    NetplayCoreDigestParts p;
    netplay_core_digest_parts(cpu_bytes, &p);
    return p.combined;
}

uint32_t netplay_cdrom_digest(void) { return section_crc(&s_cdrom_buf, cdrom_snapshot_bytes(), cdrom_snapshot_write); }

uint32_t netplay_av_digest(void)
{
    const uint32_t n = gpu_snapshot_bytes();
    const uint8_t* gpu = take_section(&s_gpu_buf, n, gpu_snapshot_write);
    if (!gpu)
        return 0;
    // One running CRC covers the section and then VRAM; without a VRAM pointer it covers the
    // section alone.
    uint32_t c = crc32_update(0xFFFFFFFFu, gpu, n);
    const uint16_t* vram = gpu_get_vram();
    if (vram)
        c = crc32_update(c, (const uint8_t*)vram, GPU_VRAM_BYTES);
    return ~c;
}

uint32_t netplay_spu_regs_digest(void) { return section_crc(&s_shared_buf, spu_length(), spu_snapshot_write); }

// The register section enters as its 4-byte CRC, so if it cannot be taken a 0 is hashed in its
// place and the RAM still follows.
uint32_t netplay_spu_digest(void)
{
    const uint32_t regs = netplay_spu_regs_digest();
    uint32_t c = crc_u32(0xFFFFFFFFu, regs);
    const uint8_t* ram = spu_get_ram_ptr();
    if (ram && !spu_regs_only())
        c = crc32_update(c, ram, spu_get_ram_bytes());
    return ~c;
}

uint32_t netplay_mdec_digest(void) { return section_crc(&s_shared_buf, mdec_snapshot_bytes(), mdec_snapshot_write); }

uint32_t netplay_aux_digest(void)
{
    const uint32_t v[2] = {netplay_spu_digest(), netplay_mdec_digest()};
    return crc_of_values(v, 2);
}

uint32_t netplay_spad_digest(void)
{
    const uint8_t* spad = memory_get_scratchpad_ptr();
    return spad ? crc32_compute(spad, 1024) : 0u;
}

uint32_t netplay_dma_digest(void) { return section_crc(&s_shared_buf, dma_snapshot_bytes(), dma_snapshot_write); }

uint32_t netplay_sio_digest(void)
{
    const uint32_t n = sio_snapshot_bytes();
    const uint8_t* sio = take_section(&s_sio_buf, n, sio_snapshot_write);
    if (!sio)
        return 0;
    // Offsets where the pieces end, counted from the section's start. With n = 100 and ends[3] =
    // 80, ends[4] = 100, the first 80 bytes are hashed; if ends[4] differs from n, all 100 are.
    uint32_t ends[5];
    sio_snapshot_section_ends(ends);
    // The last piece is left out whenever the pieces can be told apart.
    return crc32_compute(sio, ends[4] == n && ends[3] <= n ? ends[3] : n);
}

uint32_t netplay_sio_digest_parts(SioDigestParts* out)
{
    const uint32_t n = sio_snapshot_bytes();
    if (!out)
        return n;
    std::memset(out, 0, sizeof *out);
    const uint8_t* sio = take_section(&s_sio_parts_buf, n, sio_snapshot_write);
    if (!sio)
        return 0;
    uint32_t ends[5];
    sio_snapshot_section_ends(ends);
    // Ends that do not add up to the section's length cannot be trusted to split it, so out stays
    // zeroed.
    if (ends[4] != n)
        return 0;
    uint32_t start = 0;
    for (int i = 0; i < 5; ++i) {
        // The ends must not decrease or pass n, or the subtraction below would wrap. Equal ends
        // are allowed and give an empty piece. On failure the parts already filled in are cleared
        // again.
        if (ends[i] < start || ends[i] > n) {
            std::memset(out, 0, sizeof *out);
            return 0;
        }
        out->part[i] = crc32_compute(sio + start, ends[i] - start);
        start = ends[i];
    }
    return out->part[4];
}

// Covers the devices outside the core digest, but not the GPU, which has netplay_av_digest alone.
uint32_t netplay_baseline_ext_digest(void)
{
    const uint32_t v[5] = {netplay_aux_digest(), netplay_cdrom_digest(), netplay_spad_digest(), netplay_dma_digest(),
                           netplay_sio_digest()};
    return crc_of_values(v, 5);
}

uint32_t netplay_master_digest(const void* cpu_bytes)
{
    const uint32_t v[2] = {netplay_core_digest(cpu_bytes), netplay_cdrom_digest()};
    return crc_of_values(v, 2);
}
