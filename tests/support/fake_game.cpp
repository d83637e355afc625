/*
 * Runs a tiny guest program that draws through DMA and the GPU. fake_game_start must come first:
 * it brings up the machine, registers frame_fn under its guest address and installs irq_hook.
 * fake_game_run_frames then dispatches frame_fn, which builds an ordering table, sends it and
 * spins until irq_hook has raised the vblank count. The frame number and both counters live in
 * guest RAM, and the frame number alone selects the colour and position drawn.
 */
#include "fake_game.h"

#include "fake_kernel.h"
#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "machine/dma.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "machine/timers.h"

namespace {

constexpr uint32_t kDpcr = 0x1F8010F0u;
constexpr uint32_t kDicr = 0x1F8010F4u;
constexpr uint32_t kFrameNo = 0x80008008u;

// Packs y above x in 11-bit fields: xy(20, 100) is 0x00640014.
uint32_t xy(int32_t x, int32_t y) { return ((uint32_t)y & 0x7FFu) << 16 | ((uint32_t)x & 0x7FFu); }

void store(CPUState* cpu, uint32_t pc, uint32_t address, uint32_t value)
{
    g_debug_last_store_pc = pc;
    psx_cyc_step(cpu, 0);
    cpu->write_word(address, value);
}

/* Counts vblanks and DMA completions, acknowledging the DMA flag. */
void irq_hook(CPUState* cpu)
{
    // Bit 0 is vblank and bit 3 is DMA, taken from the status saved at handler entry because the
    // handler has acknowledged it by now.
    if (g_fk_entry_istat & 1u)
        cpu->write_word(FG_VSYNC_COUNT, cpu->read_word(FG_VSYNC_COUNT) + 1u);
    if (g_fk_entry_istat & 8u) {
        cpu->write_word(FG_DMA_IRQS, cpu->read_word(FG_DMA_IRQS) + 1u);
        // Completion flags clear when a one is written to them, so writing the value back clears
        // those that are set and keeps the enable bits.
        cpu->write_word(kDicr, cpu->read_word(kDicr));
    }
}

/* One frame: build and send the table, then spin on the vblank count. */
void frame_fn(CPUState* cpu)
{
    uint32_t frame = cpu->read_word(kFrameNo);
    fake_game_clear_ot(cpu, FG_OT, FG_OT_LEN);
    // Drawing area and offset; the lower right corner (319, 239) gives 0xE403BD3F.
    const uint32_t env[3] = {0xE3000000u, 0xE4000000u | (uint32_t)(FG_HEIGHT - 1) << 10 | (uint32_t)(FG_WIDTH - 1),
                             0xE5000000u};
    // The table is walked from its highest slot down, so the drawing area takes effect first, the
    // fill follows and the triangle in slot 0 ends up on top. A header and three words fill 16
    // bytes, hence packets 0x10 apart.
    fake_game_link(cpu, FG_OT, FG_OT_LEN - 1, FG_PACKETS, env, 3);
    const uint32_t fill[3] = {0x02000000u | fake_game_background(frame), xy(0, 0), xy(FG_WIDTH, FG_HEIGHT)};
    fake_game_link(cpu, FG_OT, FG_OT_LEN - 2, FG_PACKETS + 0x10u, fill, 3);
    int32_t x = (int32_t)fake_game_triangle_x(frame);
    const uint32_t tri[4] = {0x2000FF00u, xy(x, 100), xy(x + 40, 100), xy(x, 140)};
    fake_game_link(cpu, FG_OT, 0, FG_PACKETS + 0x20u, tri, 4);
    fake_game_send_ot(cpu, FG_OT, FG_OT_LEN);
    store(cpu, FG_FRAME_FN + 0x70u, kFrameNo, frame + 1u);

    uint32_t seen = cpu->read_word(FG_VSYNC_COUNT);
    for (;;) {
        // Interrupts are taken here; without this check the handler could not raise the count and
        // the loop would not end.
        psx_check_interrupts_at(cpu, FG_WAIT_PC);
        psx_icache_fetch(cpu, FG_WAIT_PC);
        cpu->gpr[8] = psx_cyc_load_word_slow(cpu, FG_VSYNC_COUNT, 8, 0);
        psx_cyc_step(cpu, 0x100);
        psx_cyc_step(cpu, 0x100);
        psx_cyc_step(cpu, 0);
        if (cpu->gpr[8] != seen)
            break;
    }
    cpu->pc = cpu->gpr[31];
}

void gp1(uint32_t w) { gpu_write_gp1(w); }

} // namespace

// Colours repeat after 8 frames and positions after 16: frame 9 has background 0x00202010 and its
// triangle at x = 110.
uint32_t fake_game_background(uint32_t frame) { return 0x00202000u + (frame % 8u) * 0x10u; }
uint32_t fake_game_triangle_x(uint32_t frame) { return 20u + (frame % 16u) * 10u; }

void fake_game_dma_kick(CPUState* cpu, uint32_t ch, uint32_t madr, uint32_t bcr, uint32_t chcr)
{
    uint32_t base = 0x1F801080u + 16u * ch;
    uint32_t dpcr = cpu->read_word(kDpcr);
    // Sets the enable bit in the channel's own nibble, 0x800 for channel 2, and keeps the other
    // channels' settings.
    store(cpu, 0, kDpcr, dpcr | 8u << (4u * ch));
    store(cpu, 0, base, madr);
    store(cpu, 0, base + 4u, bcr);
    // Written last, because the control word starts the transfer and the address and count must be
    // in place.
    store(cpu, 0, base + 8u, chcr);
}

void fake_game_clear_ot(CPUState* cpu, uint32_t ot, uint32_t n)
{
    // This channel runs downwards, so it starts at the last entry: 60 bytes above ot for 16
    // entries.
    fake_game_dma_kick(cpu, 6, ot + 4u * (n - 1u), n, 0x11000002u);
}

// The packet takes over the entry's old link and the entry then points at the packet. Of two
// packets in one slot, the one linked later is therefore drawn first.
void fake_game_link(CPUState* cpu, uint32_t ot, uint32_t slot, uint32_t packet, const uint32_t* words, uint32_t n)
{
    uint32_t entry = ot + 4u * slot;
    uint32_t old = cpu->read_word(entry);
    store(cpu, 0, packet, n << 24 | (old & 0xFFFFFFu));
    for (uint32_t i = 0; i < n; ++i)
        store(cpu, 0, packet + 4u + 4u * i, words[i]);
    store(cpu, 0, entry, (old & 0xFF000000u) | (packet & 0xFFFFFFu));
}

void fake_game_send_ot(CPUState* cpu, uint32_t ot, uint32_t n)
{
    fake_game_dma_kick(cpu, 2, ot + 4u * (n - 1u), 0, 0x01000401u);
}

int fake_game_start(CPUState* cpu)
{
    if (fake_kernel_machine_start(cpu) != 0)
        return -1;
    gpu_init();
    gr_init(gpu_get_vram());
    gr_set_backend(GR_BACKEND_SOFTWARE);
    dma_init();
    timers_init();
    gp1(0x00000000u);
    gp1(0x03000000u);
    gp1(0x05000000u);
    // Horizontal range 0x260 to 0xC60 is 2560 clocks, or 320 pixels of 8; the next line's range
    // 0x10 to 0x100 is 240 lines.
    gp1(0x06C60260u);
    gp1(0x07040010u);
    gp1(0x08000001u);
    fake_kernel_register(FG_FRAME_FN, frame_fn);
    g_fk_irq_hook = irq_hook;
    cpu->write_word(FG_VSYNC_COUNT, 0);
    cpu->write_word(FG_DMA_IRQS, 0);
    cpu->write_word(kFrameNo, 0);
    cpu->write_word(kDicr, 0x00840000u); /* channel 2 completion flags, master enable */
    cpu->write_word(0x1F801074u, 0x9u);  /* vblank and DMA lines */
    // Interrupts on, with the hardware interrupt line unmasked.
    cpu->cop0[PSX_COP0_SR] = 0x00000401u;
    cpu->gpr[29] = 0x801FFF00u;
    return 0;
}

void fake_game_run_frames(CPUState* cpu, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        cpu->gpr[31] = 0x80010F00u;
        psx_dispatch(cpu, FG_FRAME_FN);
    }
}

void fake_game_present(uint32_t* out)
{
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    gr_render_display(out, FG_WIDTH * 4, info.vram_x, info.vram_y, FG_WIDTH, FG_HEIGHT);
}

namespace {

// Each 256-byte block is noise when the top four bits are below 4, a quarter of the values;
// otherwise its bytes stay between 0 and 31. The last block may be shorter.
void fill_like_a_game(uint8_t* p, size_t n, uint32_t seed)
{
    uint32_t x = seed * 2654435761u + 1u;
    for (size_t i = 0; i < n; i += 256) {
        x = x * 1664525u + 1013904223u;
        const bool noise = (x >> 28) < 4;
        const size_t end = i + 256 < n ? i + 256 : n;
        for (size_t j = i; j < end; ++j) {
            x = x * 1664525u + 1013904223u;
            p[j] = noise ? (uint8_t)(x >> 24) : (uint8_t)((x >> 29) * 4 + (j & 3));
        }
    }
}

} // namespace

int fake_game_start_filled(CPUState* cpu)
{
    if (fake_game_start(cpu) != 0)
        return -1;
    spu_init();
    cdrom_init(nullptr);
    mdec_init();
    sio_init();
    // The first 64 KiB are spared, as they hold the exception vector and the game's counters; the
    // fill ends at 2 MiB.
    fill_like_a_game(memory_get_ram_ptr() + 0x10000, 0x1F0000, 1);
    fill_like_a_game((uint8_t*)gpu_get_vram() + 0x80000, 0x80000, 2);
    fill_like_a_game(spu_get_ram_ptr() + 0x1000, spu_get_ram_bytes() - 0x1000, 3);
    fake_game_run_frames(cpu, 2);
    return 0;
}
