/*
 * Builds the machine that the state tests share and gives them the means to compare, change and
 * serialise it. A test typically takes digests or a snapshot after SetUp, alters the machine, and
 * compares digests again; the byte helpers find and patch fields inside a snapshot. The device
 * modules keep global state, so SetUp starts them anew for each test and runs the game's frames
 * only after that.
 */
#include "states_fixture.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "fake_game.h"
#include "gpu/gpu.h"
#include "gpu/gpu_vram_dirty.h"
#include "machine/dirty_ram.h"
#include "machine/gte.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "states/boot_state.h"
#include "states/savestate.h"
#include "test_files.h"

namespace sst {

// Goes through differing, so a digest missing from that list is ignored by equality too.
bool Digests::operator==(const Digests& o) const { return differing(o).empty(); }

// Tests compare this string exactly, so the order of the cmp calls matters: if only ram and master
// differ, the result is "ram,master".
std::string Digests::differing(const Digests& o) const
{
    std::string out;
    auto cmp = [&](const char* name, uint32_t a, uint32_t b) {
        if (a != b)
            out += (out.empty() ? "" : ",") + std::string(name);
    };
    cmp("cpu", core.cpu, o.core.cpu);
    cmp("irq_clock", core.irq_clock, o.core.irq_clock);
    cmp("timers", core.timers, o.core.timers);
    cmp("ram", core.ram, o.core.ram);
    cmp("dirty_bitmap", core.dirty_bitmap, o.core.dirty_bitmap);
    cmp("combined", core.combined, o.core.combined);
    for (int i = 0; i < 5; ++i)
        cmp(("sio_part" + std::to_string(i)).c_str(), sio_parts.part[i], o.sio_parts.part[i]);
    cmp("cdrom", cdrom, o.cdrom);
    cmp("av", av, o.av);
    cmp("spu_regs", spu_regs, o.spu_regs);
    cmp("spu", spu, o.spu);
    cmp("mdec", mdec, o.mdec);
    cmp("aux", aux, o.aux);
    cmp("spad", spad, o.spad);
    cmp("dma", dma, o.dma);
    cmp("sio", sio, o.sio);
    cmp("baseline", baseline, o.baseline);
    cmp("master", master, o.master);
    return out;
}

Digests take_digests(const CPUState& cpu)
{
    // Zeroed first: a digest not filled in below would be 0 in both sets and never show as
    // differing.
    Digests d{};
    netplay_core_digest_parts(&cpu, &d.core);
    netplay_sio_digest_parts(&d.sio_parts);
    d.cdrom = netplay_cdrom_digest();
    d.av = netplay_av_digest();
    d.spu_regs = netplay_spu_regs_digest();
    d.spu = netplay_spu_digest();
    d.mdec = netplay_mdec_digest();
    d.aux = netplay_aux_digest();
    d.spad = netplay_spad_digest();
    d.dma = netplay_dma_digest();
    d.sio = netplay_sio_digest();
    d.baseline = netplay_baseline_ext_digest();
    d.master = netplay_master_digest(&cpu);
    return d;
}

void MachineTest::SetUp()
{
    ASSERT_EQ(fake_game_start(&cpu_), 0);
    ASSERT_EQ(spu_init(), 0);
    cdrom_init(nullptr);
    mdec_init();
    sio_init();
    gpu_vram_dirty_set_tracking(0);
    boot_state_vram_mirror_reset();
    boot_state_set_capture(nullptr, 0, 0);
    // TearDown only unsets the digest variable; this call makes the next test's digests follow the
    // environment again.
    state_digest_init();
    savestate_init();
    fake_game_run_frames(&cpu_, 3);
    // A zeroed context holds a leading-zero count that no GTE write could
    // leave (0 for a source of 0); a load canonicalises it, so start from
    // the canonical form.
    gte_canonicalize_cpu_state(&cpu_);
    dir_ = kvtest::make_temp_dir("states");
}

void MachineTest::TearDown()
{
    savestate_init();
    unsetenv("PSX_RB_SPU_DIG_REGS_ONLY");
    kvtest::remove_tree(dir_);
}

uint32_t MachineTest::checksum() const { return memory_get_bios_checksum(); }

void MachineTest::disturb()
{
    // The frames run before the single changes below, so the game cannot overwrite those. Most of
    // these flip bits, and a second call would flip them back where nothing else changed them
    // meanwhile.
    fake_game_run_frames(&cpu_, 2); // RAM, VRAM, GPU, DMA, clock, interrupts, timers
    spu_get_ram_ptr()[0x1000] ^= 0x5Au;
    spu_write(0x1F801D80u, 0x1234u); // main volume
    sio_request_pad_type(0, 1);
    cdrom_write(0x1F801800u, 1); // index register
    mdec_write(0x1F801820u, 0x40000001u);
    cpu_.write_word(0x1F800010u, 0xCAFEF00Du);
    cpu_.write_word(0x1F8010C0u, 0x00012340u); // DMA channel 4 base address
    g_psx_icache_tv[7] ^= 0x10u;
    uint32_t words[16];
    // Word i gets bit i flipped (word 3 changes by 8), so all 16 words change, each in a different
    // bit.
    for (uint32_t i = 0; i < 16; ++i)
        words[i] = dirty_ram_get_bitmap_word(i) ^ (1u << i);
    dirty_ram_set_bitmap_words(words, 16);
    cpu_.gpr[4] ^= 0x55u;
}

Bytes snapshot(const CPUState& cpu, uint32_t checksum, bool raw)
{
    uint8_t* data = nullptr;
    uint64_t size = 0;
    const int ok = raw ? boot_state_save_buffer_raw(&cpu, checksum, kEntryPc, &data, &size)
                       : boot_state_save_buffer(&cpu, checksum, kEntryPc, &data, &size);
    // A failed save is reported without stopping the test; if it left data and size untouched, the
    // result is empty.
    EXPECT_EQ(ok, 1);
    Bytes b(data, data + size);
    // The save hands over a malloc'd buffer, released here once its bytes are copied.
    std::free(data);
    return b;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes)
{
    getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit r = old_;
    // Only the soft limit drops, so the destructor can raise it again without privileges. It holds
    // for the whole process, not just for the file under test.
    r.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &r);
    // By default this signal ends the process; ignored, the write returns an error instead.
    prev_ = std::signal(SIGXFSZ, SIG_IGN);
}

FileSizeLimit::~FileSizeLimit()
{
    // The limit goes back first, so no write meets it with the signal's old handling restored.
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, prev_);
}

// Little-endian: bytes 78 56 34 12 give 0x12345678. The caller must make sure that off + 3 lies
// inside the buffer.
uint32_t get_u32(const Bytes& b, size_t off)
{
    return (uint32_t)b[off] | (uint32_t)b[off + 1] << 8 | (uint32_t)b[off + 2] << 16 | (uint32_t)b[off + 3] << 24;
}

void put_u32(Bytes& b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[off + i] = (uint8_t)(v >> (8 * i));
}

void put_u64(Bytes& b, size_t off, uint64_t v)
{
    // The low half comes first, which keeps all eight bytes little-endian.
    put_u32(b, off, (uint32_t)v);
    put_u32(b, off + 4, (uint32_t)(v >> 32));
}

// The section count is at byte 28 and the first header at 36. A header takes 16 bytes, so a first
// section of length 100 puts the next header at 152. A count that is too high ends the list where
// no full header fits; payload lengths are not checked against the buffer.
std::vector<SectionAt> sections_of(const Bytes& snap)
{
    std::vector<SectionAt> out;
    size_t off = 36;
    const uint32_t n = get_u32(snap, 28);
    for (uint32_t i = 0; i < n && off + 16 <= snap.size(); ++i) {
        SectionAt s{off, get_u32(snap, off), get_u32(snap, off + 4),
                    (uint64_t)get_u32(snap, off + 8) | (uint64_t)get_u32(snap, off + 12) << 32};
        out.push_back(s);
        off += 16 + s.length;
    }
    return out;
}

// Returns the first match as a pointer into s, valid only while that vector lives unchanged.
const SectionAt* find_section(const std::vector<SectionAt>& s, uint32_t id)
{
    for (const SectionAt& x : s)
        if (x.id == id)
            return &x;
    return nullptr;
}

} // namespace sst
