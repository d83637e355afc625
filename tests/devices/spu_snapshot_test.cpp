// The SPU snapshot section: round trip, refusal of malformed sections,
// part digests and the inspection records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "devices/spu.h"
#include "machine/checksum.h"
#include "spu_test_util.h"

using namespace spu_test;

namespace {

// Four voices mid-block with envelopes, sweeps, noise and reverb running.
void start_busy_spu()
{
    spu_init();
    // Besides the enable bit this turns on reverb writes (0x80), a noise clock with shift 5 and
    // step 1, CD audio (1) and CD audio into the reverb (4), so the later snapshots hold state
    // that is moving.
    reg_w(kSpucnt, kEnable | 0x80 | (5 << 10) | (1 << 8) | 1 | 4);
    reg_w(0x180, 0xC003);  // main left: exponential decreasing sweep
    reg_w(0x182, 0x3000);
    reg_w(0x184, 0x3000);
    reg_w(0x186, 0x3000);
    reg_w(0x1A2, 0x7000);
    const uint16_t rv[] = {0x00E3, 0x00A9, 0x6F60, 0x5400, 0x4EC0, 0xBA80, 0x5C00, 0x4C00,
                           0x3400, 0x2BF0, 0x01C1, 0x0113, 0x0E0F, 0x0C0D, 0x0A0B, 0x080B,
                           0x07EB, 0x04F1, 0x0B0C, 0x0AA7, 0x0C0E, 0x0CF3, 0x071B, 0x0584,
                           0x03CF, 0x01D0, 0x0ACB, 0x0847, 0x0A20, 0x0A1F, 0x8000, 0x8000};
    // Fills 0x1C0 to 0x1FE, the reverb's offsets and gains, in register order.
    for (uint32_t i = 0; i < 32; i++)
        reg_w(0x1C0 + 2 * i, rv[i]);
    // Voices 0 to 3 feed the reverb, and voice 3 plays noise in place of its samples.
    reg_w(0x198, 0x000F);
    reg_w(0x194, 0x0008);
    // Each voice loops over eight blocks of its own: flag 0x04 marks the first as loop start and
    // 0x03 on the last jumps back to it, so no voice ends however long a test renders.
    for (uint32_t v = 0; v < 4; v++) {
        uint32_t a = 0x2000 + v * 0x100;
        for (uint32_t b = 0; b < 8; b++) {
            int8_t nib[28];
            // The modulo keeps each value in -8..7, the range of a signed nibble; voice 0, block
            // 0, k = 3 gives 9 - 8 = 1.
            for (int k = 0; k < 28; k++)
                nib[k] = (int8_t)(((k * (int)(v + 3) + (int)b) % 16) - 8);
            // The header's low nibble is shift 3 and its high nibble picks filter 1 to 4 by voice,
            // so the decoder's sample history matters and a wrongly restored history would be
            // heard.
            put_block(a + b * 16, (uint8_t)(0x13 + v * 0x10), b == 7 ? 0x03 : (b == 0 ? 0x04 : 0),
                      nib);
        }
        voice_w(v, 0x0, v == 1 ? 0xA010 : 0x3000);  // voice 1 left: linear decreasing sweep
        voice_w(v, 0x2, 0x2800);
        voice_w(v, 0x4, (uint16_t)(0x0C00 + v * 0x155));
        voice_w(v, 0x6, (uint16_t)(a / 8));
        voice_w(v, 0x8, 0x0A7F);
        voice_w(v, 0xA, 0x5FC8);
    }
    // Key-on follows the voice registers, so the voices start with the addresses, pitches and
    // envelopes set above.
    reg_w(0x188, 0x000F);
    std::vector<int16_t> cd(2 * 2000);
    // The subtraction wraps in size_t for small values, and the cast to int16_t brings it back: i
    // = 0 gives -1500.
    for (size_t i = 0; i < cd.size(); i++)
        cd[i] = (int16_t)((i * 37) % 3000 - 1500);
    spu_cd_audio_push(cd.data(), 2000);
}

// Sound RAM is not part of the section, so a test that continues playback must carry it over
// separately.
std::vector<uint8_t> ram_copy()
{
    return std::vector<uint8_t>(spu_get_ram(), spu_get_ram() + SPU_RAM_BYTES);
}

SpuPartDigests digests()
{
    SpuPartDigests d;
    spu_snapshot_part_digests(&d);
    return d;
}

}  // namespace

TEST(SpuSnapshot, RoundTripContinuesBitIdentically)
{
    start_busy_spu();
    render(517);  // mid-block, mid-envelope, reverb on an odd phase
    // 512 bytes of registers, 24 voices of 106 bytes and 64 bytes of remaining state make 3120.
    ASSERT_EQ(spu_snapshot_bytes(), 3120);
    // Section and RAM are both taken before the reference render, which advances the state they
    // describe.
    std::vector<uint8_t> section = snapshot();
    std::vector<uint8_t> ram = ram_copy();
    std::vector<int16_t> expected = render(1500);

    spu_init();
    std::copy(ram.begin(), ram.end(), spu_get_ram_ptr());
    ASSERT_EQ(spu_snapshot_read(section.data(), (int32_t)section.size()), 1);
    std::vector<int16_t> cd(2 * 2000);
    for (size_t i = 0; i < cd.size(); i++)
        cd[i] = (int16_t)((i * 37) % 3000 - 1500);
    // The first render used up 517 CD frames, so the refill starts at frame 517. Both runs then
    // have 1483 frames left for 1500 rendered ones and run dry at the same point.
    spu_cd_audio_push(cd.data() + 2 * 517, 2000 - 517);  // the ring is not in the section
    EXPECT_EQ(snapshot(), section);
    std::vector<int16_t> actual = render(1500);
    EXPECT_EQ(actual, expected);
    // Two silent renders would also compare equal, so some nonzero output is required.
    bool sound = false;
    for (int16_t x : actual)
        sound |= x != 0;
    EXPECT_TRUE(sound);
}

TEST(SpuSnapshot, LoadDoesNotRestartVoices)
{
    start_busy_spu();
    render(100);
    std::vector<uint8_t> section = snapshot();
    spu_init();
    ASSERT_EQ(spu_snapshot_read(section.data(), (int32_t)section.size()), 1);
    SpuDebugInfo d;
    spu_debug_info(&d);
    // Still the four key-ons of the setup; a load that keyed the voices again would raise this
    // count or log events.
    EXPECT_EQ(d.key_on_count, 4u);
    EXPECT_EQ(spu_event_total(), 0u);
    EXPECT_EQ(d.active_mask, 0xFu);
}

TEST(SpuSnapshot, WrongSizeOrNullIsRefused)
{
    start_busy_spu();
    render(50);
    std::vector<uint8_t> section = snapshot();
    // The extra byte keeps the buffer long enough for the 3121-byte attempt below.
    section.push_back(0);
    // Moves the live state away from the saved one, so even a partly applied load would show in
    // the comparison.
    render(50);
    std::vector<uint8_t> now = snapshot();
    EXPECT_EQ(spu_snapshot_read(section.data(), 3119), 0);
    EXPECT_EQ(spu_snapshot_read(section.data(), 3121), 0);
    EXPECT_EQ(spu_snapshot_read(nullptr, 3120), 0);
    EXPECT_EQ(snapshot(), now);
    spu_snapshot_write(nullptr);
}

// A state file is outside input: a field the SPU can never produce would
// read outside the voice buffers or leave a phase undefined.
TEST(SpuSnapshot, OutOfRangeFieldsAreRefused)
{
    struct Bad {
        const char* what;
        size_t off;
        uint32_t value;
        int bytes;
    } cases[] = {
        {"voice on", voice_off(2, 0), 2, 4},
        {"cur_addr past RAM", voice_off(2, 4), 0x80000, 4},
        {"cur_addr inside a block", voice_off(2, 4), 0x1008, 4},
        {"repeat_addr past RAM", voice_off(2, 8), 0xFFFFFFF0u, 4},
        {"negative pos", voice_off(2, kVoicePos), 0xFFFFFFFFu, 4},
        {"pos past block", voice_off(2, kVoicePos), 29, 4},
        {"huge counter", voice_off(2, kVoiceCounter), 0x10000, 4},
        {"negative envelope", voice_off(2, kVoiceEnvLevel), 0x8000, 2},
        {"envelope counter", voice_off(2, kVoiceEnvCounter), 0x8000, 4},
        {"phase 4", voice_off(2, kVoicePhase), 4, 1},
        {"voice sweep counter", voice_off(2, 96), 0xFFFFFFFFu, 4},
        {"odd transfer address", 3056, 0x1001, 4},
        {"transfer address past RAM", 3056, 0x80000, 4},
        {"ENDX voice 24", 3064, 1u << 24, 4},
        {"irq flag", 3076, 2, 1},
        {"noise timer", 3079, 0xFFFFFFFFu, 4},
        {"reverb cursor", 3083, 0x7FFFF, 4},
        {"reverb phase", 3087, 2, 1},
        {"held reverb input", 3088, 0x7FFFFFFFu, 4},
        {"reverb output", 3100, 0x10000, 4},
        {"capture position", 3104, 0x400, 4},
        {"odd capture position", 3104, 0x101, 4},
        {"main sweep counter", 3116, 0x8000, 4},
    };
    // Each bad section is offered to a freshly initialised unit, and the snapshot afterwards must
    // equal this one: a refusal has to leave the whole state untouched, including fields that
    // precede the bad one.
    spu_init();
    const std::vector<uint8_t> fresh = snapshot();
    start_busy_spu();
    render(300);
    const std::vector<uint8_t> good = snapshot();
    const std::vector<uint8_t> ram = ram_copy();
    for (const Bad& b : cases) {
        std::vector<uint8_t> s = good;
        put_le(s, b.off, b.value, b.bytes);
        // Guards the table itself: a patch that happened to match the existing bytes would test
        // nothing.
        ASSERT_NE(s, good) << b.what;
        spu_init();
        EXPECT_EQ(spu_snapshot_read(s.data(), (int32_t)s.size()), 0) << b.what;
        EXPECT_EQ(snapshot(), fresh) << b.what;
    }
    // The untouched section still loads.
    EXPECT_EQ(spu_snapshot_read(good.data(), (int32_t)good.size()), 1);
    std::copy(ram.begin(), ram.end(), spu_get_ram_ptr());
    EXPECT_EQ(snapshot(), good);
}

TEST(SpuSnapshot, PartDigestsFollowWhatTheyCover)
{
    start_busy_spu();
    render(10);
    SpuPartDigests a = digests();
    std::vector<uint8_t> s = snapshot();
    // The register digest is the plain CRC-32 of the section's first 512 bytes.
    EXPECT_EQ(a.regs, crc32_compute(s.data(), 512));
    reg_w(0x1B0, 0x1234);  // a stored-only register
    SpuPartDigests b = digests();
    EXPECT_NE(b.regs, a.regs);
    EXPECT_EQ(b.voices, a.voices);
    EXPECT_EQ(b.rest, a.rest);
    // A zero word leaves the registers alone but advances the transfer address, which lies behind
    // the voices in the section and so counts towards the rest.
    spu_dma_write(0);  // transfer address only
    SpuPartDigests c = digests();
    EXPECT_EQ(c.regs, b.regs);
    EXPECT_EQ(c.voices, b.voices);
    EXPECT_NE(c.rest, b.rest);
    std::vector<uint8_t> t = snapshot();
    // Flips one bit through the section, as no register writes decoded samples directly.
    t[voice_off(2, kVoiceSamples)] ^= 0x40;  // one decoded sample of voice 2
    ASSERT_EQ(spu_snapshot_read(t.data(), (int32_t)t.size()), 1);
    SpuPartDigests d = digests();
    EXPECT_EQ(d.regs, c.regs);
    EXPECT_NE(d.voices, c.voices);
    EXPECT_EQ(d.rest, c.rest);
    spu_snapshot_part_digests(nullptr);
}

TEST(SpuInspection, VoiceAndGlobalRecords)
{
    start_busy_spu();
    render(3);
    SpuVoiceState v;
    ASSERT_EQ(spu_get_voice_state(1, &v), &v);
    EXPECT_EQ(v.on, 1);
    EXPECT_EQ(v.regs[0], 0xA010);
    EXPECT_EQ(v.regs[6], 0x2100u / 8);  // loop start of its first block
    // Three frames in, the first 16-byte block has been decoded and the address already points to
    // the next one.
    EXPECT_EQ(v.cur_addr, 0x2100u + 16);
    // Volume registers hold half the level, so 0x2800 becomes 0x5000.
    EXPECT_EQ(v.cur_vol_r, 0x5000);

    SpuVoiceState none;
    // The 0xAB fill exposes any byte that the call leaves unwritten; a voice number past 23 must
    // clear the whole record.
    std::memset(&none, 0xAB, sizeof none);
    spu_get_voice_state(24, &none);
    SpuVoiceState zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&none, &zero, sizeof zero), 0);
    EXPECT_EQ(spu_get_voice_state(0, nullptr), nullptr);

    SpuGlobalState g;
    spu_get_global_state(&g);
    EXPECT_EQ(g.spucnt, g.ctrl);
    EXPECT_EQ(g.ctrl & 0x40, 0);
    EXPECT_EQ(g.kon, 0xFu);
    EXPECT_EQ(g.eon, 0xFu);
    EXPECT_EQ(g.non, 0x8u);
    EXPECT_EQ(g.active_mask, 0xFu);
    EXPECT_EQ(g.reverb_enable, 1);
    // The base register counts units of 8 bytes: 0x7000 * 8 = 0x38000.
    EXPECT_EQ(g.reverb_base, 0x38000u);
    // Bit per voice: only voice 1 sweeps, on its left side. The main volume's sweep is reported
    // separately below.
    EXPECT_EQ(g.vol_sweep_l, 0x2u);
    EXPECT_EQ(g.vol_sweep_r, 0u);
    EXPECT_EQ(g.main_sweep, 1u);
    // The capture position advances by one 16-bit sample per frame, so 3 frames make 6 bytes.
    EXPECT_EQ(g.capture_pos, 6u);

    SpuDebugInfo d;
    spu_debug_info(&d);
    EXPECT_EQ(d.main_vol_r, 0x3000);
    EXPECT_EQ(d.render_frames, 3u);
    // 2000 frames pushed less 3 rendered.
    EXPECT_EQ(d.cd_frame_count, 1997u);
    spu_debug_info(nullptr);
    spu_get_global_state(nullptr);
}
