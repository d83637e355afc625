// The machine snapshot: its layout, the round trip through every device,
// the VRAM mirror of raw snapshots, the header check, and loads that must
// leave the machine exactly as it was when they refuse.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "captured_output.h"
#include "devices/spu.h"
#include "fake_game.h"
#include "fake_kernel.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_vram_dirty.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "states/boot_state.h"
#include "states/boot_state_internal.h"
#include "states/pst_stream.h"
#include "states_fixture.h"
#include "test_files.h"
#include "case_names.h"

using namespace sst;

namespace {

using BootState = MachineTest;

// Section ids in file order, which is not numeric: 17 follows 2, and 14 comes last.
constexpr uint32_t kWrittenOrder[] = {1, 2, 17, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14};

// These return copies, not pointers, because the tests go on to change the live memory and then
// compare it with the saved bytes.
Bytes ram_copy() { return Bytes(memory_get_ram_ptr(), memory_get_ram_ptr() + 2 * 1024 * 1024); }
Bytes vram_copy()
{
    const uint8_t* v = (const uint8_t*)gpu_get_vram();
    return Bytes(v, v + GPU_VRAM_BYTES);
}
Bytes spu_ram_copy() { return Bytes(spu_get_ram_ptr(), spu_get_ram_ptr() + spu_get_ram_bytes()); }

// The snapshot without one section (the header's count follows).
Bytes without_section(const Bytes& snap, uint32_t id)
{
    auto secs = sections_of(snap);
    const SectionAt* s = find_section(secs, id);
    // Keeps what lies before the section, then skips its 16-byte header and its payload.
    Bytes out(snap.begin(), snap.begin() + (long)s->offset);
    out.insert(out.end(), snap.begin() + (long)(s->offset + 16 + s->length), snap.end());
    put_u32(out, 28, get_u32(snap, 28) - 1);
    return out;
}

// Gives 1 when the snapshot was applied and 0 when it was refused.
int load(const Bytes& b, CPUState* cpu, uint32_t checksum)
{
    return boot_state_load_buffer(b.data(), b.size(), checksum, kEntryPc, cpu);
}

class RoundTrip : public MachineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RoundTrip, LoadRestoresEveryDigestAndMemoryOfTheSave)
{
    const bool raw = GetParam();
    // A raw save can work from the VRAM mirror, which relies on dirty rows, so tracking is on for
    // that variant.
    gpu_vram_dirty_set_tracking(raw ? 1 : 0);
    // Cycles still open in a batch belong in the saved clock.
    g_psx_cyc_batch = 7;
    g_psx_cyc_batch_limit = 64;
    const uint64_t before = psx_cycle_count;
    Bytes snap = snapshot(cpu_, checksum(), raw);
    // Taking the snapshot adds the 7 open cycles to the clock and empties the batch.
    EXPECT_EQ(psx_cycle_count, before + 7);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    // Taken after the snapshot, because the save itself moves the clock by 7. Digests from before
    // it would not match the loaded machine.
    const Digests saved = take_digests(cpu_);
    const CPUState saved_cpu = cpu_;
    const Bytes ram = ram_copy(), vram = vram_copy(), spu_ram = spu_ram_copy();

    disturb();
    const Digests disturbed = take_digests(cpu_);
    // Every part has to differ here. A part that disturb() left alone would match after the load
    // even if the load never restored it.
    EXPECT_EQ(saved.differing(disturbed),
              "cpu,irq_clock,timers,ram,dirty_bitmap,combined,sio_part1,cdrom,av,spu_regs,spu,mdec,aux,spad,dma,sio,"
              "baseline,master");

    ASSERT_EQ(load(snap, &cpu_, checksum()), 1);
    EXPECT_EQ(take_digests(cpu_).differing(saved), "");
    EXPECT_TRUE(ram == ram_copy());
    EXPECT_TRUE(vram == vram_copy());
    EXPECT_TRUE(spu_ram == spu_ram_copy());
    // Repeats the CPU check word by word, so that a failure names the word a digest would hide.
    for (uint32_t i = 0; i < BOOT_STATE_CPU_WORDS; ++i)
        EXPECT_EQ(((const uint32_t*)&cpu_)[i], ((const uint32_t*)&saved_cpu)[i]) << "word " << i;
    // The loaded game goes on drawing as it did.
    fake_game_run_frames(&cpu_, 1);
    EXPECT_EQ(g_fk_misses, 0u);
}

INSTANTIATE_TEST_SUITE_P(Compressed, RoundTrip, ::testing::Values(false), kvtest::CaseName());
INSTANTIATE_TEST_SUITE_P(Raw, RoundTrip, ::testing::Values(true), kvtest::CaseName());

// Enough shaded triangles written straight to GP0 to wake the drawing
// threads, still queued when the caller goes on.
void draw_burst(uint32_t seed)
{
    for (uint32_t i = 0; i < 200; ++i) {
        // The seed shifts the positions, so each burst draws something different. x stays below
        // 600 and y below 440, and the far corners at +40 stay inside 640 by 480.
        const uint32_t x = (seed * 97u + i * 37u) % 600u, y = (seed * 53u + i * 29u) % 440u;
        // Six words make one shaded triangle: the command with the first colour, a vertex, then
        // colour and vertex twice more. The mask keeps the colour to 24 bits so that it can't
        // spill into the command byte.
        gpu_write_gp0(0x30000000u | (i * 0x010203u & 0xFFFFFFu));
        gpu_write_gp0(y << 16 | x);
        gpu_write_gp0(0x00FF00u);
        gpu_write_gp0(y << 16 | (x + 40u));
        gpu_write_gp0(0x0000FFu);
        gpu_write_gp0((y + 40u) << 16 | x);
    }
}

// What one run leaves behind, so that runs with different worker counts can be compared.
struct DrawnRun {
    Digests digests;
    Bytes vram;
    std::vector<uint32_t> surface; // VRAM as drawn at scale 2
};

// A load as the save-state service makes it, the clock and interrupts
// brought to the loaded cycle.
void load_and_resume(const Bytes& b, CPUState* cpu, uint32_t checksum)
{
    EXPECT_EQ(load(b, cpu, checksum), 1);
    psx_cycles_resync_after_restore(cpu);
    interrupts_resync_after_restore();
}

// From `start`, at scale 2: a save and a load each taken while a burst of
// primitives is still queued, then a frame of the loaded game.
DrawnRun save_and_load_while_drawing(CPUState* cpu, uint32_t checksum, const Bytes& start, int workers)
{
    sw_raster_set_workers(workers);
    load_and_resume(start, cpu, checksum);
    fake_game_run_frames(cpu, 1);
    draw_burst(1);
    // Nothing waits for the burst first. The save has to take in the triangles that are still
    // queued.
    const Bytes snap = snapshot(*cpu, checksum, false);
    fake_game_run_frames(cpu, 1);
    draw_burst(2);
    // Burst 2 belongs to the machine being replaced. If any of it were drawn after the load, it
    // would land on the restored VRAM and the two runs would differ.
    load_and_resume(snap, cpu, checksum);
    fake_game_run_frames(cpu, 1);
    draw_burst(3);
    // The list is evaluated left to right: digests, then VRAM, then an empty surface of 2048 by
    // 1024, which is VRAM's 1024 by 512 at scale 2.
    DrawnRun r{take_digests(*cpu), vram_copy(), std::vector<uint32_t>(2048u * 1024u)};
    // The second argument is the row pitch in bytes: 2048 pixels of 4 bytes.
    gr_render_display_hires(r.surface.data(), 2048 * 4, 0, 0, 1024, 512);
    return r;
}

TEST_F(BootState, SavesAndLoadsWhilePrimitivesAreQueuedGiveWhatOneThreadGives)
{
    gr_set_backend(GR_BACKEND_SOFTWARE);
    gr_set_scale(2);
    // Both runs start from this one snapshot, so the worker count is the only thing that differs
    // between them.
    const Bytes start = snapshot(cpu_, checksum(), false);
    const DrawnRun threaded = save_and_load_while_drawing(&cpu_, checksum(), start, 4);
    // With 0 workers this run is the single-threaded reference.
    const DrawnRun alone = save_and_load_while_drawing(&cpu_, checksum(), start, 0);
    sw_raster_set_workers(-1);
    gr_set_scale(1);
    EXPECT_EQ(threaded.digests.differing(alone.digests), "");
    EXPECT_TRUE(threaded.vram == alone.vram);
    EXPECT_TRUE(threaded.surface == alone.surface);
    EXPECT_EQ(g_fk_misses, 0u);
}

TEST_F(BootState, HeaderAndSectionsInWrittenOrderCompressedOnlyFrom256BytesAndWhenAllowed)
{
    for (bool raw : {false, true}) {
        Bytes snap = snapshot(cpu_, checksum(), raw);
        // The nine header words: magic, version, BIOS checksum, entry PC, codegen hash, ABI tag,
        // codegen version, section count and a zero.
        const uint32_t want[9] = {0x50535842u, 6, checksum(), kEntryPc, 0xA4319B6Fu, 21, 10, 17, 0};
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(get_u32(snap, 4 * i), want[i]) << "header word " << i;
        auto secs = sections_of(snap);
        ASSERT_EQ(secs.size(), 17u);
        // Sections begin right after the 36-byte header. Each pass moves this to the end of its
        // section, and the last one must meet the end of the snapshot.
        size_t end = 36;
        for (size_t i = 0; i < secs.size(); ++i) {
            const SectionAt& s = secs[i];
            EXPECT_EQ(s.id, kWrittenOrder[i]);
            end = s.offset + 16 + s.length;
            // A compressed payload starts with its uncompressed length in 4 bytes, while the
            // section header holds the stored length. A raw section has only the latter.
            const uint64_t raw_len = s.compressed ? get_u32(snap, s.offset + 16) : s.length;
            EXPECT_EQ(s.compressed, !raw && raw_len >= 256 ? 1u : 0u) << "section " << s.id << " of " << raw_len;
        }
        EXPECT_EQ(end, snap.size());
        // the fixed lengths
        auto len = [&](uint32_t id) {
            const SectionAt* s = find_section(secs, id);
            // Gives the uncompressed length either way, so the same numbers hold for both passes
            // of the loop.
            return s->compressed ? (uint64_t)get_u32(snap, s->offset + 16) : s->length;
        };
        EXPECT_EQ(len(1), 524u);
        EXPECT_EQ(len(2), 2097152u);
        EXPECT_EQ(len(17), 16u);
        EXPECT_EQ(len(4), 12u);
        EXPECT_EQ(len(5), 48u);
        EXPECT_EQ(len(6), 8u);
        // VRAM: 1024 by 512 pixels of 2 bytes.
        EXPECT_EQ(len(8), 1048576u);
        EXPECT_EQ(len(10), 524288u);
        EXPECT_EQ(len(12), 249u);
        EXPECT_EQ(len(16), 4096u);
        EXPECT_EQ(len(14), 64u);
    }
}

TEST_F(BootState, SectionOf255BytesStaysRawAnd256IsCompressed)
{
    for (int32_t raw : {0, 1}) {
        // The writer starts without a buffer and allocates one as sections come in. Its last field
        // set to 1 turns compression off.
        BootStateWriter w = {nullptr, nullptr, 0, 0, raw};
        const Bytes a(255, 0x11), b(256, 0x22);
        ASSERT_EQ(write_section(&w, 40, a.data(), a.size()), 1);
        ASSERT_EQ(write_section(&w, 41, b.data(), b.size()), 1);
        Bytes out(w.data, w.data + w.size);
        // The buffer belongs to the caller, who releases it with free.
        std::free(w.data);
        EXPECT_EQ(get_u32(out, 4), 0u);
        EXPECT_EQ(get_u32(out, 8), 255u);
        // The second section starts at 271, straight after the first one's 16 + 255 bytes, with no
        // padding.
        const size_t second = 16 + 255;
        EXPECT_EQ(get_u32(out, second), 41u);
        EXPECT_EQ(get_u32(out, second + 4), raw ? 0u : 1u);
        if (!raw) {
            EXPECT_EQ(get_u32(out, second + 16), 256u);
            // The stored length covers the 4-byte uncompressed length as well as the stream behind
            // it.
            EXPECT_EQ(get_u32(out, second + 8), out.size() - second - 16);
        }
    }
}

// Stand-ins for a device's byte count and writer.
uint32_t eight_bytes() { return 8; }
int32_t writes_all(uint8_t* b) { return (std::memset(b, 1, 8), 8); }
int32_t writes_short(uint8_t* b) { return (std::memset(b, 1, 7), 7); }
int32_t fails(uint8_t*) { return 0; }
// Fills just the 8 bytes it was given but reports 9. The save compares the reported count with the
// measured one.
int32_t writes_long_count(uint8_t* b) { return (std::memset(b, 1, 8), 9); }

TEST_F(BootState, DeviceWriterThatFailsOrWritesOtherThanItsMeasuredLengthFailsTheSave)
{
    struct Case {
        BootStateWriteFn fn;
        int32_t ok;
    } cases[] = {{writes_all, 1}, {writes_short, 0}, {fails, 0}, {writes_long_count, 0}};
    for (const Case& c : cases) {
        BootStateWriter w = {nullptr, nullptr, 0, 0, 1};
        kvtest::CapturedStderr captured_err;
        EXPECT_EQ(write_module_section(&w, 9, eight_bytes, c.fn), c.ok);
        const std::string err = captured_err.text();
        // 16 bytes of header and 8 of payload. After a failure the size is back at 0, so not even
        // the header of the failed section stays.
        EXPECT_EQ(w.size, c.ok ? 24u : 0u);
        if (!c.ok) {
            EXPECT_NE(err.find("boot_state: section 9: the device wrote"), std::string::npos) << err;
        }
        std::free(w.data);
    }
}

// bios_delta is added to the expected checksum of 0x1000, so 0 means a match. An empty reasons
// text means the header passes.
struct CheckCase {
    const char* name;
    uint32_t magic, version, bios_delta, entry, hash, abi, codegen;
    const char* reasons;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class HeaderCheck : public MachineTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(HeaderCheck, EveryFailedTestIsReportedInOrder)
{
    const CheckCase& c = GetParam();
    // Just a header, although its count word says 17 sections: this check does not go on to the
    // sections.
    Bytes b(36, 0);
    const uint32_t words[9] = {c.magic, c.version, 0x1000u + c.bios_delta, c.entry, c.hash, c.abi, c.codegen, 17, 0};
    for (int i = 0; i < 9; ++i)
        put_u32(b, 4 * i, words[i]);
    // Filled beforehand, so a good header must be seen to write an empty text.
    char reasons[256] = "junk";
    const int32_t ok = boot_state_check_buffer(b.data(), b.size(), 0x1000u, kEntryPc, reasons, sizeof reasons);
    EXPECT_EQ(ok, c.reasons[0] == '\0' ? 1 : 0);
    EXPECT_STREQ(reasons, c.reasons);
    // The reasons buffer is optional, and leaving it out must not change the verdict.
    EXPECT_EQ(boot_state_check_buffer(b.data(), b.size(), 0x1000u, kEntryPc, nullptr, 0), ok);
}

// Reasons are joined by commas in header order. Checksums and hashes print as eight hex digits but
// the ABI tag as a signed number, so 0xFFFFFFFF shows as -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderCheck,
    ::testing::Values(
        CheckCase{"good", 0x50535842u, 6, 0, kEntryPc, 0xA4319B6Fu, 21, 10, ""},
        CheckCase{"magic_version", 0x12345678u, 7, 0, kEntryPc, 0xA4319B6Fu, 21, 10,
                  "magic=12345678(want 50535842),version=7(want 6..6)"},
        CheckCase{"foreign_bios", 0x50535842u, 6, 1, kEntryPc, 0xA4319B6Fu, 21, 10, "bios=00001001(want 00001000)"},
        CheckCase{"foreign_game", 0x50535842u, 6, 0, 0x80020000u, 0xA4319B6Fu, 21, 10,
                  "entry=80020000(want 80010000)"},
        CheckCase{"build", 0x50535842u, 5, 0, kEntryPc, 1, 0xFFFFFFFFu, 9,
                  "version=5(want 6..6),codegen_hash=00000001(want A4319B6F),abi_tag=-1(want 21),codegen_ver=9(want "
                  "10)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BootState, SizeChecksAndAReasonsTextThatFillsUp)
{
    // One byte short of a header.
    Bytes b(35, 0);
    char r[64];
    EXPECT_EQ(boot_state_check_buffer(b.data(), b.size(), 0, 0, r, sizeof r), 0);
    EXPECT_STREQ(r, "missing_or_truncated");
    EXPECT_EQ(boot_state_check_buffer(nullptr, 100, 0, 0, r, sizeof r), 0);
    EXPECT_STREQ(r, "missing_or_truncated");
    // Only the size given is large; the buffer still has 35 bytes. The refusal has to come from
    // the size, before anything is read at that distance.
    EXPECT_EQ(boot_state_check_buffer(b.data(), BOOT_STATE_MAX_BYTES + 1ull, 0, 0, r, sizeof r), 0);
    EXPECT_STREQ(r, "too_large");
    // every test fails; the text is cut to its buffer and stays terminated
    Bytes h(36, 0xEE);
    // Room for 23 characters and the terminator, so the text stops in the middle of the wanted
    // magic.
    char small[24];
    EXPECT_EQ(boot_state_check_buffer(h.data(), h.size(), 0, 0, small, sizeof small), 0);
    EXPECT_STREQ(small, "magic=EEEEEEEE(want 505");
}

TEST_F(BootState, PeekReturnsTheSavedPcStackAndReturnAddressWithoutApplying)
{
    cpu_.pc = 0x80012340u;
    // On MIPS, register 29 is the stack pointer and 31 the return address.
    cpu_.gpr[29] = 0x801FF000u;
    cpu_.gpr[31] = 0x80015550u;
    for (bool raw : {false, true}) {
        Bytes snap = snapshot(cpu_, checksum(), raw);
        // Changed after the save, so a peek that applied the snapshot would show up in the live
        // PC.
        cpu_.pc = 1;
        uint32_t pc = 0, sp = 0, ra = 0;
        ASSERT_EQ(boot_state_peek_cpu_context_buffer(snap.data(), snap.size(), &pc, &sp, &ra), 1);
        EXPECT_EQ(pc, 0x80012340u);
        EXPECT_EQ(sp, 0x801FF000u);
        EXPECT_EQ(ra, 0x80015550u);
        EXPECT_EQ(cpu_.pc, 1u);
        cpu_.pc = 0x80012340u;
        // 60 bytes hold the 36-byte header, the first section's 16-byte header and just 8 bytes of
        // its payload, too few for the CPU state.
        Bytes cut(snap.begin(), snap.begin() + 60);
        EXPECT_EQ(boot_state_peek_cpu_context_buffer(cut.data(), cut.size(), &pc, &sp, &ra), 0);
    }
}

// ---- bad input never reaches the machine ----

enum class Damage {
    Truncated,
    ForeignBios,
    ForeignGame,
    LengthPastTheEnd,
    WrongRawLength,
    BadCompressedStream,
    OverLimit,
    MissingRequiredSection,
    RepeatedSection,
    DroppedSectionsOverLimit,
    SchedulerRefuses,
    SioRefuses,
    MdecRefuses,
};

// raw picks the kind of snapshot to damage. Cases that overwrite a field inside a large payload
// need it uncompressed, and those that break a length or stream of the compression need the other
// kind. message is a part of the expected error output.
struct BadCase {
    const char* name;
    Damage damage;
    bool raw;
    const char* message;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class BadSnapshot : public MachineTest, public ::testing::WithParamInterface<BadCase> {};

// A section: its 16-byte header, then the payload.
Bytes section_bytes(uint32_t id, uint32_t compressed, const Bytes& payload)
{
    Bytes sec(16, 0);
    put_u32(sec, 0, id);
    put_u32(sec, 4, compressed);
    // The length as stored in the file. For a compressed payload this is not the size it inflates
    // to.
    put_u64(sec, 8, payload.size());
    sec.insert(sec.end(), payload.begin(), payload.end());
    return sec;
}

// The snapshot with one more section at its end (the header's count
// follows).
Bytes with_section_appended(Bytes snap, uint32_t id, uint32_t compressed, const Bytes& payload)
{
    const Bytes sec = section_bytes(id, compressed, payload);
    snap.insert(snap.end(), sec.begin(), sec.end());
    put_u32(snap, 28, get_u32(snap, 28) + 1);
    return snap;
}

// A compressed section's payload: n zero bytes in a few kilobytes.
Bytes compressed_zeros(uint64_t n)
{
    const Bytes zeros(n, 0);
    // compressBound gives the worst case for the buffer. compress2 then puts the real length into
    // len, and the buffer is cut to it.
    uLongf len = compressBound((uLong)n);
    Bytes z(len);
    compress2(z.data(), &len, zeros.data(), (uLong)n, 1);
    z.resize(len);
    Bytes payload(4, 0);
    put_u32(payload, 0, (uint32_t)n);
    payload.insert(payload.end(), z.begin(), z.end());
    return payload;
}

Bytes damaged(Bytes snap, Damage d)
{
    // Offsets are found before anything changes, so each case edits the snapshot at places that
    // are still right.
    auto secs = sections_of(snap);
    switch (d) {
    case Damage::Truncated:
        snap.resize(snap.size() / 2);
        break;
    case Damage::ForeignBios:
        put_u32(snap, 8, get_u32(snap, 8) ^ 1u);
        break;
    case Damage::ForeignGame:
        put_u32(snap, 12, 0x80020000u);
        break;
    case Damage::LengthPastTheEnd: {
        const SectionAt* s = find_section(secs, 13);
        // Adds the whole distance from this section's header to the end of the file, so the
        // section ends past the file whatever its length was.
        put_u64(snap, s->offset + 8, s->length + (snap.size() - s->offset));
        break;
    }
    case Damage::WrongRawLength:
        // The first payload word of the compressed RAM section claims 100 bytes, while its stream
        // still inflates to 2 MiB.
        put_u32(snap, find_section(secs, 2)->offset + 16, 100);
        break;
    case Damage::BadCompressedStream:
        // 16 bytes of section header, 4 of uncompressed length, then 20 bytes into the stream. All
        // lengths stay right, so only inflating can find the damage.
        snap[find_section(secs, 10)->offset + 40] ^= 0xFF;
        break;
    case Damage::OverLimit:
        snap.resize(BOOT_STATE_MAX_BYTES + 1ull, 0);
        break;
    case Damage::MissingRequiredSection:
        snap = without_section(snap, 12);
        break;
    case Damage::RepeatedSection: {
        const SectionAt* s = find_section(secs, 5);
        // An exact copy of section 5, valid in itself, so the repetition is the only ground for
        // refusal.
        snap = with_section_appended(snap, 5, s->compressed,
                                     Bytes(snap.begin() + (long)(s->offset + 16),
                                           snap.begin() + (long)(s->offset + 16 + s->length)));
        break;
    }
    case Damage::DroppedSectionsOverLimit: {
        // ids the load walks and drops, each inflating to 33 MiB
        const Bytes payload = compressed_zeros(33u << 20);
        snap = with_section_appended(with_section_appended(snap, 20, 1, payload), 40, 1, payload);
        break;
    }
    case Damage::SchedulerRefuses:
        // Skips the 16-byte section header and two payload words.
        put_u32(snap, find_section(secs, 17)->offset + 16 + 8, 1); // a reserved word
        break;
    case Damage::SioRefuses:
        put_u32(snap, find_section(secs, 13)->offset + 16 + 175, 200); // card data index past its buffer
        break;
    case Damage::MdecRefuses:
        put_u32(snap, find_section(secs, 15)->offset + 16, 0xBAD); // section version
        break;
    }
    return snap;
}

TEST_P(BadSnapshot, FailsWithItsMessageAndLeavesTheMachineByteIdentical)
{
    const BadCase& c = GetParam();
    // Taken before disturb(), so any section the refused load did apply would change the running
    // machine.
    Bytes snap = snapshot(cpu_, checksum(), c.raw);
    // Drawn at scale 2, the renderer holds a finer picture than VRAM.
    gr_set_backend(GR_BACKEND_SOFTWARE);
    gr_set_scale(2);
    // A destructor puts the scale back, so it happens however the test body is left.
    struct NativeScaleAfter {
        ~NativeScaleAfter() { gr_set_scale(1); }
    } native_scale_after;
    disturb(); // the running machine differs from the snapshot in every part
    draw_burst(7);
    std::vector<uint32_t> hires_before(2048u * 1024u), hires_after(2048u * 1024u);
    gr_render_display_hires(hires_before.data(), 2048 * 4, 0, 0, 1024, 512);
    // Leaves a batch open. A refused load must not add these 3 cycles to the clock the way a save
    // does.
    g_psx_cyc_batch = 3;
    g_psx_cyc_batch_limit = 64;
    gpu_vram_dirty_set_tracking(1);
    // Cleared after the drawing above, so that rows 100 to 102 are the ones known to be marked.
    gpu_vram_dirty_clear();
    gpu_vram_dirty_mark_rows(100, 3);
    const Digests before = take_digests(cpu_);
    const CPUState cpu_before = cpu_;
    const Bytes ram = ram_copy(), vram = vram_copy();
    const uint64_t clock = psx_cycle_count;

    Bytes bad = damaged(snap, c.damage);
    kvtest::CapturedStderr captured_err;
    EXPECT_EQ(load(bad, &cpu_, checksum()), 0);
    const std::string err = captured_err.text();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;

    EXPECT_EQ(take_digests(cpu_).differing(before), "");
    EXPECT_EQ(std::memcmp(&cpu_, &cpu_before, sizeof cpu_), 0);
    EXPECT_TRUE(ram == ram_copy());
    EXPECT_TRUE(vram == vram_copy());
    EXPECT_EQ(psx_cycle_count, clock);
    EXPECT_EQ(g_psx_cyc_batch, 3u);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 3u);
    // Each mask word covers 64 rows, so row 100 is bit 36 of word 1, and the three bits from there
    // are rows 100 to 102.
    EXPECT_EQ(gpu_vram_dirty_mask()[1] >> 36 & 7u, 7u);
    // VRAM alone could not show this loss: a renderer refilled from native VRAM would have the
    // same VRAM but a coarser picture.
    gr_render_display_hires(hires_after.data(), 2048 * 4, 0, 0, 1024, 512);
    size_t differing = 0;
    for (size_t i = 0; i < hires_before.size(); ++i)
        differing += hires_before[i] != hires_after[i];
    EXPECT_EQ(differing, 0u) << "pixels of the scale 2 picture (no tolerance)";
    // and the good snapshot still loads afterwards
    EXPECT_EQ(load(snap, &cpu_, checksum()), 1);
}

// Messages are matched as parts of the output, so each case gives only the piece that identifies
// it. The mask for the missing section 12 is 1 << 12, which prints as 0x01000.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSnapshot,
    ::testing::Values(
        BadCase{"truncated", Damage::Truncated, false, "boot_state: reject \xE2\x80\x94 section"},
        BadCase{"foreign_bios", Damage::ForeignBios, false, "boot_state: reject \xE2\x80\x94 bios="},
        BadCase{"foreign_game", Damage::ForeignGame, true, "boot_state: reject \xE2\x80\x94 entry=80020000"},
        BadCase{"length_past_the_end", Damage::LengthPastTheEnd, false, "section id 13: length"},
        BadCase{"wrong_raw_length", Damage::WrongRawLength, false, "section id 2: does not inflate to 100 bytes"},
        BadCase{"bad_stream", Damage::BadCompressedStream, false, "section id 10: does not inflate"},
        BadCase{"over_64_mib", Damage::OverLimit, false, "boot_state: reject \xE2\x80\x94 too_large"},
        BadCase{"missing_dma", Damage::MissingRequiredSection, true, "missing sections (mask 0x01000)"},
        BadCase{"repeated_section", Damage::RepeatedSection, false, "section id 5: repeated"},
        BadCase{"dropped_sections_over_64_mib", Damage::DroppedSectionsOverLimit, false,
                "section id 40: sections together declare more than 67108864 bytes"},
        BadCase{"scheduler_refuses", Damage::SchedulerRefuses, true, "section id 17 refused by its device"},
        BadCase{"sio_refuses", Damage::SioRefuses, true, "section id 13 refused by its device"},
        BadCase{"mdec_refuses", Damage::MdecRefuses, true, "section id 15 refused by its device"}),
    [](const auto& info) { return std::string(info.param.name); });

// The snapshot with one section replaced by a compressed payload of n zero
// bytes.
Bytes with_zero_section(const Bytes& snap, uint32_t id, uint64_t n)
{
    // The id and the place in the file stay the same, so the header's section count needs no
    // change.
    const Bytes sec = section_bytes(id, 1, compressed_zeros(n));
    auto secs = sections_of(snap);
    const SectionAt* s = find_section(secs, id);
    Bytes out(snap.begin(), snap.begin() + (long)s->offset);
    out.insert(out.end(), sec.begin(), sec.end());
    out.insert(out.end(), snap.begin() + (long)(s->offset + 16 + s->length), snap.end());
    return out;
}

TEST_F(BootState, InflatedSectionsTogetherStayWithinTheSnapshotLimit)
{
    // two device sections of 33 MiB each, from a fraction of that in file
    Bytes snap = snapshot(cpu_, checksum(), true);
    // The inner call replaces section 7, and the outer one then looks up section 9 at its new
    // offset. Each is within 64 MiB alone, so the error names section 9, where the sum passes the
    // limit.
    Bytes bad = with_zero_section(with_zero_section(snap, 7, 33u << 20), 9, 33u << 20);
    const Digests before = take_digests(cpu_);
    kvtest::CapturedStderr captured_err;
    EXPECT_EQ(load(bad, &cpu_, checksum()), 0);
    const std::string err = captured_err.text();
    EXPECT_NE(err.find("section id 9: sections together declare more than 67108864 bytes"), std::string::npos) << err;
    EXPECT_EQ(take_digests(cpu_).differing(before), "");
}

TEST_F(BootState, EightByteInterruptSectionLoadsWithNoCyclesSinceVblank)
{
    Bytes snap = snapshot(cpu_, checksum(), true);
    const auto secs = sections_of(snap);
    const SectionAt* s = find_section(secs, 4);
    ASSERT_EQ(s->length, 12u);
    // The payload is three words: the interrupt status, the mask and the cycles since vblank.
    const uint32_t stat = get_u32(snap, s->offset + 16), mask = get_u32(snap, s->offset + 20);
    // Cuts the third word. The section's length is then set to 8, otherwise it would run 4 bytes
    // into the next section.
    snap.erase(snap.begin() + (long)(s->offset + 16 + 8), snap.begin() + (long)(s->offset + 16 + 12));
    put_u64(snap, s->offset + 8, 8);
    // Every bit is inverted, so the status can only match again if the load wrote it.
    i_stat = ~stat;
    // Not zero, so that the 0 expected below has to come from the load.
    interrupts_set_cycles_since_vblank(1234);
    ASSERT_EQ(load(snap, &cpu_, checksum()), 1);
    EXPECT_EQ(i_stat, stat);
    EXPECT_EQ(i_mask, mask);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0u);
}

TEST_F(BootState, SnapshotWithoutInstructionCacheTagsLoadsAndKeepsTheLiveTags)
{
    // Section 16 is optional, unlike section 12, whose absence makes a load fail.
    Bytes snap = without_section(snapshot(cpu_, checksum(), false), 16);
    // Set after the save, so a load that cleared or replaced the tags would be noticed.
    g_psx_icache_tv[3] = 0x12345u;
    ASSERT_EQ(load(snap, &cpu_, checksum()), 1);
    EXPECT_EQ(g_psx_icache_tv[3], 0x12345u);
}

TEST_F(BootState, RawSnapshotsCopyOnlyTheRowsDrawnSinceTheLastOne)
{
    gpu_vram_dirty_set_tracking(1);
    Bytes first = snapshot(cpu_, checksum(), true);
    // There is no earlier image to build on, so the first raw snapshot copies all 512 rows.
    EXPECT_EQ(boot_state_last_vram_incremental(), 0);
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 512u);
    snapshot(cpu_, checksum(), true);
    EXPECT_EQ(boot_state_last_vram_incremental(), 1);
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 0u);
    fake_game_run_frames(&cpu_, 1);
    // Read before the next snapshot, because taking a raw one uses up the marks: the second
    // snapshot above reported 0 rows.
    const uint32_t drawn = gpu_vram_dirty_row_count();
    EXPECT_GT(drawn, 0u);
    EXPECT_LT(drawn, 512u);
    Bytes third = snapshot(cpu_, checksum(), true);
    EXPECT_EQ(boot_state_last_vram_incremental(), 1);
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), drawn);
    const auto secs = sections_of(third);
    const SectionAt* v = find_section(secs, 8);
    // Even when only some rows were copied, the section must hold the whole of VRAM, with the
    // untouched rows coming from the mirror.
    EXPECT_EQ(std::memcmp(third.data() + v->offset + 16, gpu_get_vram(), GPU_VRAM_BYTES), 0);
    // a compressed snapshot reads the renderer and leaves the mirror alone
    snapshot(cpu_, checksum(), false);
    EXPECT_EQ(boot_state_last_vram_incremental(), 0);
    // a load with tracking leaves the mirror equal to the loaded image
    ASSERT_EQ(load(first, &cpu_, checksum()), 1);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 0u);
    snapshot(cpu_, checksum(), true);
    EXPECT_EQ(boot_state_last_vram_incremental(), 1);
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 0u);
    // Without a mirror the next raw snapshot has to copy everything again, so the reported count
    // goes straight back to 512.
    boot_state_vram_mirror_reset();
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 512u);
    snapshot(cpu_, checksum(), true);
    EXPECT_EQ(boot_state_last_vram_incremental(), 0);
}

TEST_F(BootState, FileLoadReportsMissingAndBadSizes)
{
    const std::string missing = dir_ + "/none.pst", tiny = dir_ + "/tiny.pst";
    // 3 bytes are fewer than the 36 of a header, so the file is refused by its size.
    FILE* f = std::fopen(tiny.c_str(), "wb");
    std::fwrite("abc", 1, 3, f);
    std::fclose(f);
    kvtest::CapturedStderr captured_err;
    EXPECT_EQ(boot_state_load(missing.c_str(), checksum(), kEntryPc, &cpu_), 0);
    EXPECT_EQ(boot_state_load(tiny.c_str(), checksum(), kEntryPc, &cpu_), 0);
    // A null path is refused like a missing file and printed as (null).
    EXPECT_EQ(boot_state_load(nullptr, checksum(), kEntryPc, &cpu_), 0);
    const std::string err = captured_err.text();
    EXPECT_NE(err.find("boot_state: reject \xE2\x80\x94 missing " + missing), std::string::npos) << err;
    EXPECT_NE(err.find("boot_state: reject \xE2\x80\x94 bad size 3 for " + tiny), std::string::npos) << err;
    EXPECT_NE(err.find("boot_state: reject \xE2\x80\x94 missing (null)"), std::string::npos) << err;

    const std::string good = dir_ + "/good.pst";
    ASSERT_EQ(boot_state_save(&cpu_, checksum(), kEntryPc, good.c_str()), 1);
    uint32_t pc = 0;
    // The stack pointer and return address may be left out with null.
    EXPECT_EQ(boot_state_peek_cpu_context(good.c_str(), &pc, nullptr, nullptr), 1);
    EXPECT_EQ(pc, cpu_.pc);
    EXPECT_EQ(boot_state_load(good.c_str(), checksum(), kEntryPc, &cpu_), 1);
}

TEST_F(BootState, CaptureFiresOnceRefusesAnOverlongPathAndKeepsAnOlderFileOnFailure)
{
    const std::string path = dir_ + "/capture.pst";
    boot_state_trigger_capture(&cpu_); // nothing armed
    EXPECT_TRUE(kvtest::list_dir(dir_).empty());

    // Taken whole at any length the system opens, refused by name past it.
    std::string longest = dir_;
    // The path is built from names of 200 characters because file systems limit a single name,
    // commonly to 255 bytes. The last name fills up what is left to 4095.
    while (longest.size() + 201 < 4096)
        longest += "/" + std::string(200, 'f');
    longest += "/" + std::string(4095 - longest.size() - 1, 'p');
    ASSERT_EQ(longest.size(), 4095u);
    EXPECT_EQ(boot_state_set_capture(longest.c_str(), checksum(), kEntryPc), 1);
    kvtest::CapturedStderr captured_err;
    EXPECT_EQ(boot_state_set_capture((longest + "x").c_str(), checksum(), kEntryPc), 0);
    EXPECT_EQ(captured_err.text(),
              "boot_state: capture path " + longest + "x refused: its name is too long (at most 4095 bytes)\n");
    // The long path's directories were never made, so even a capture armed for it has nowhere to
    // write.
    boot_state_trigger_capture(&cpu_);
    EXPECT_TRUE(kvtest::list_dir(dir_).empty());

    ASSERT_EQ(boot_state_set_capture(path.c_str(), checksum(), kEntryPc), 1);
    boot_state_trigger_capture(&cpu_);
    const std::string first = kvtest::read_file(path);
    EXPECT_GT(first.size(), 36u);
    // Changes a saved register, so a second capture would give a different file.
    cpu_.gpr[5] ^= 1;
    boot_state_trigger_capture(&cpu_); // disarmed by the first
    EXPECT_EQ(kvtest::read_file(path), first);

    // a capture that cannot be written leaves the older file whole, and disarms
    ASSERT_EQ(boot_state_set_capture(path.c_str(), checksum(), kEntryPc), 1);
    {
        // A snapshot is far larger than 1000 bytes, so the write fails partway. The limit ends
        // with this block.
        FileSizeLimit limit(1000);
        kvtest::CapturedStderr captured_err;
        boot_state_trigger_capture(&cpu_);
        EXPECT_NE(captured_err.text().find("boot_state: cannot write"), std::string::npos);
    }
    EXPECT_EQ(kvtest::read_file(path), first);
    // The failed write leaves no partial file beside the old one.
    EXPECT_EQ(kvtest::list_dir(dir_), std::vector<std::string>{"capture.pst"});
    boot_state_trigger_capture(&cpu_);
    EXPECT_EQ(kvtest::read_file(path), first);
}

TEST(PstStream, CountingModeAcceptsAnyWriteAndAShortBufferRefusesWithoutMoving)
{
    // Without a buffer a write stores nothing and only adds to the size: 1000 words of 4 bytes
    // make 4000.
    PstStream count = {nullptr, nullptr, 0};
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(pst_write_u32(&count, (uint32_t)i), 1);
    EXPECT_EQ(count.size, 4000u);
    uint8_t buf[3];
    PstStream s = {buf, buf + 3, 0};
    // Four bytes do not fit in three. The write is refused whole, and neither the position nor the
    // size moves.
    EXPECT_EQ(pst_write_u32(&s, 1), 0);
    EXPECT_EQ(s.cur, buf);
    EXPECT_EQ(s.size, 0u);
    // Two bytes still fit, because the refused write used up none of the three.
    EXPECT_EQ(pst_write_u16(&s, 0x0201), 1);
    uint32_t v;
    PstStream r = {buf, buf + 3, 0};
    EXPECT_EQ(pst_read_u32(&r, &v), 0);
    EXPECT_EQ(r.cur, buf);
    // The same empty stream that counts writes refuses reads, as there is nothing to read.
    PstStream none = {nullptr, nullptr, 0};
    EXPECT_EQ(pst_read_u32(&none, &v), 0);
}

} // namespace
