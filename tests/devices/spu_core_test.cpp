// The sound processor: registers, voices, ADPCM, interpolation, envelopes,
// sweeps, noise, capture, the address-match interrupt, transfers and the
// CD audio ring.
#include <gtest/gtest.h>

#include <vector>

#include "devices/spu.h"
#include "machine/interrupts.h"
#include "spu_test_util.h"

using namespace spu_test;

namespace {

constexpr uint32_t kBlock = 0x1000;  // byte address of the test blocks

// Voice v starting at kBlock, fixed volumes and the given pitch and ADSR.
void setup_voice(uint32_t v, uint16_t pitch, uint16_t adsr_lo, uint16_t adsr_hi,
                 uint16_t vol = 0x4000)
{
    voice_w(v, 0x0, vol);
    voice_w(v, 0x2, vol);
    voice_w(v, 0x4, pitch);
    // The start address register counts 8-byte units: 0x1000 / 8 = 0x200.
    voice_w(v, 0x6, kBlock / 8);
    voice_w(v, 0x8, adsr_lo);
    voice_w(v, 0xA, adsr_hi);
}

void key_on(uint32_t mask)
{
    reg_w(0x188, (uint16_t)mask);
    reg_w(0x18A, (uint16_t)(mask >> 16));
}

SpuVoiceState voice(uint32_t v)
{
    SpuVoiceState s;
    spu_get_voice_state(v, &s);
    return s;
}

SpuGlobalState global()
{
    SpuGlobalState g;
    spu_get_global_state(&g);
    return g;
}

SpuDebugInfo info()
{
    SpuDebugInfo d;
    spu_debug_info(&d);
    return d;
}

uint32_t transfer_addr() { return get_le(snapshot(), 3056, 4); }

// Sustain with rate 127 holds the level where it is.
constexpr uint16_t kSustainHold = 0x1FC0;

}  // namespace

TEST(SpuTables, GaussianWeightsSumToJustUnderUnity)
{
    for (int i = 0; i < 256; i++) {
        // The four weights applied to neighbouring samples at one fractional position. At i = 0
        // they are 4807 + 22963 + 4871 - 1 = 32640, or 0x7F80, the middle of the allowed range.
        int sum = spu_gauss_table[255 - i] + spu_gauss_table[511 - i] + spu_gauss_table[256 + i] +
                  spu_gauss_table[i];
        EXPECT_GE(sum, 0x7F7F) << i;
        EXPECT_LE(sum, 0x7F81) << i;
    }
    struct {
        int idx, value;
    } rows[] = {{0, -1},   {15, -1},     {16, 0},      {64, 39},    {128, 424},
                {255, 4807}, {256, 4871}, {384, 15948}, {511, 22963}};
    for (auto r : rows)
        EXPECT_EQ(spu_gauss_table[r.idx], r.value) << r.idx;
}

TEST(SpuRegisters, ReadTableAndVolumes)
{
    spu_init();
    voice_w(2, 0x0, 0x3FFF);
    voice_w(2, 0x2, 0x4000);
    EXPECT_EQ(reg_r(2 * 16 + 0x0), 0x3FFF);
    // The current volume is twice the register: 0x3FFF gives 0x7FFE, and 0x4000 gives 0x8000,
    // which is -32768 as a signed value. A voice has four bytes here, left then right.
    EXPECT_EQ(spu_read(0x1F801E00u + 2 * 4), 0x7FFEu);
    EXPECT_EQ(spu_read(0x1F801E00u + 2 * 4 + 2), 0x8000u);  // plays inverted at full scale

    reg_w(0x180, 0x1234);
    EXPECT_EQ(reg_r(0x180), 0x1234);
    EXPECT_EQ(reg_r(0x1B8), 0x2468);

    reg_w(kSpucnt, 0x003F);
    EXPECT_EQ(reg_r(0x1AE), 0x3F | 0x80);  // bit 5 also shows as bit 7

    reg_w(0x190, 0xABCD);  // pitch modulation: stored only
    EXPECT_EQ(reg_r(0x190), 0xABCD);
    EXPECT_EQ(global().pmon, 0xABCDu);

    EXPECT_EQ(spu_read(0x1F801E60u), 0u);
    EXPECT_EQ(spu_read(0x1F801BFEu), 0u);
    spu_write(0x1F801E00u, 0x1111);  // read-only area: ignored
    EXPECT_EQ(spu_read(0x1F801E00u), 0u);
}

TEST(SpuVoices, KeyOnRestartsVoiceAndRecordsEvent)
{
    ASSERT_TRUE(spu_traces_switch_on());
    spu_init();
    setup_voice(5, 0x1000, 0, 0);
    // 0x123 * 8 is 0x918. The address is cut down to a 16-byte block, so 0x910 is expected below,
    // and key-on has to keep this earlier write.
    voice_w(5, 0xE, 0x0123);
    key_on(1u << 5);
    SpuVoiceState s = voice(5);
    EXPECT_EQ(s.on, 1);
    // A block has 28 samples, so position 28 means used up: the first rendered frame fetches the
    // block at cur_addr.
    EXPECT_EQ(s.pos, 28);
    EXPECT_EQ(s.cur_addr, kBlock);
    EXPECT_EQ(s.repeat_addr, 0x0123u * 8 & 0x7FFF0u);
    EXPECT_EQ(global().kon, 1u << 5);
    EXPECT_EQ(info().key_on_count, 1u);

    SpuEvent ev[4];
    ASSERT_EQ(spu_event_get(ev, 4), 1u);
    EXPECT_EQ(ev[0].kind, SPU_EVENT_KEY_ON);
    EXPECT_EQ(ev[0].voice, 5);
    EXPECT_EQ(ev[0].value, kBlock);
    EXPECT_EQ(ev[0].pitch, 0x1000);
}

TEST(SpuVoices, KeyOffOfSilentVoiceDoesNothing)
{
    spu_init();
    reg_w(0x18C, 0x0001);
    EXPECT_EQ(spu_event_total(), 0u);
    EXPECT_EQ(voice(0).env_phase, 0);
    EXPECT_EQ(global().koff, 1u);
}

TEST(SpuAdpcm, DecodesShiftsFiltersAndClamps)
{
    // The low half of the header is the shift, the high half the filter. A nibble sits in the top
    // four bits before the shift, so 7 at shift 0 is 7 * 4096 = 28672. In the first filter 1 row
    // the second sample is 4096 + 4096 * 60 / 64 = 7936.
    struct Case {
        uint8_t header;
        int8_t nibble;
        std::vector<int16_t> first;
    } cases[] = {
        {0x5C, 7, {7, 7, 7}},                   // shift 12, filter 5 has no coefficients
        {0x0D, -8, {-8, -8, -8}},               // shift 13 decodes as 12
        {0x00, 7, {28672, 28672}},              // shift 0
        {0x00, -8, {-32768, -32768}},
        {0x10, 1, {4096, 7936, 11536}},         // filter 1 feeds back 60/64
        {0x10, 7, {28672, 32767, 32767}},       // clamped
        {0x60, 1, {4096, 4096}},                // filter 6 has no coefficients
    };
    for (const Case& c : cases) {
        spu_init();
        reg_w(kSpucnt, kEnable);
        // Pitch 0 keeps the voice on this block. The samples are checked in the snapshot, before
        // interpolation and envelope can alter them.
        setup_voice(0, 0, 0, 0);
        put_block_fill(kBlock, c.header, 0, c.nibble);
        key_on(1);
        render(1);
        std::vector<uint8_t> s = snapshot();
        for (size_t k = 0; k < c.first.size(); k++)
            EXPECT_EQ(voice_sample(s, 0, (int)k), c.first[k])
                << "header " << (int)c.header << " nibble " << (int)c.nibble << " sample " << k;
    }
}

TEST(SpuInterpolation, ImpulseResponseFollowsTheTable)
{
    spu_init();
    reg_w(kSpucnt, kEnable);
    reg_w(0x180, 0x4000);  // -1.0: (x * -0x8000) >> 15 is exactly -x
    reg_w(0x182, 0x4000);
    // The voice volume is -1.0 like the main volume, so the two sign changes cancel out.
    setup_voice(0, 0x1000, 0, kSustainHold, 0x4000);
    int8_t nib[28] = {1};  // sample 0 = 4096, the rest 0
    put_block(kBlock, 0x00, 0, nib);
    key_on(1);
    // Has to follow key_on, which starts the envelope at 0. kSustainHold then keeps the level
    // fixed in phase 2.
    set_voice_env(0, 0x7FFF, 2);
    // Sample 0 moves from newest to oldest of the four inputs, one place a frame, so it meets
    // table entries 0, 256, 511 and 255. For entry 256: 4871 * 4096 >> 15 is 608, and 608 * 0x7FFF
    // >> 15 is 607.
    std::vector<int16_t> out = render(6);
    // raw = weight * 4096 >> 15, then the envelope 0x7FFF.
    const int16_t expected[6] = {-1, 607, 2869, 599, 0, 0};
    for (int f = 0; f < 6; f++) {
        EXPECT_EQ(out[2 * f], expected[f]) << f;
        EXPECT_EQ(out[2 * f + 1], expected[f]) << f;
    }
}

TEST(SpuVoices, PitchStallsAtFourSamplesPerFrame)
{
    // The low 12 bits of the counter are the fraction, and what is above them moves the position.
    // 0x3FFF moves 3 samples and leaves 0xFFF; 0x4000 is expected to leave the voice where it is,
    // not to move it by four.
    struct {
        uint16_t pitch;
        uint8_t pos;
        uint16_t counter;
    } cases[] = {{0x4000, 0, 0}, {0x3FFF, 3, 0xFFF}, {0x1000, 1, 0}, {0x0800, 0, 0x800}};
    for (auto c : cases) {
        spu_init();
        reg_w(kSpucnt, kEnable);
        setup_voice(0, c.pitch, 0, 0);
        key_on(1);
        render(1);
        SpuVoiceState s = voice(0);
        EXPECT_EQ(s.pos, c.pos) << c.pitch;
        EXPECT_EQ(s.counter, c.counter) << c.pitch;
    }
}

TEST(SpuEnvelope, AttackDecaySustainRelease)
{
    spu_init();
    reg_w(kSpucnt, kEnable);
    // Linear attack at rate 0 gains 7 << 11 per frame; sustain level 0xF
    // sends the first decay step straight to sustain.
    setup_voice(0, 0x1000, 0x00FF, kSustainHold);
    key_on(1);
    const int16_t attack[3] = {14336, 28672, 32767};
    for (int16_t level : attack) {
        render(1);
        EXPECT_EQ((int16_t)reg_r(0x0C), level);
    }
    // One step takes 8 off. The sustain threshold is (0xF + 1) * 0x800 = 0x8000, higher than the
    // level can be, so this step already ends the decay.
    render(16);  // decay rate 60 needs 16 frames per step
    EXPECT_EQ(voice(0).env_phase, 2);
    EXPECT_EQ((int16_t)reg_r(0x0C), 0x7FFF - 8);
    render(100);
    EXPECT_EQ((int16_t)reg_r(0x0C), 0x7FFF - 8);  // rate 127 holds
}

TEST(SpuEnvelope, FrozenRatesNeverMove)
{
    spu_init();
    reg_w(kSpucnt, kEnable);
    setup_voice(0, 0x1000, 0x7F00, 0);  // attack rate 127
    key_on(1);
    render(200);
    EXPECT_EQ(reg_r(0x0C), 0);
    EXPECT_EQ(voice(0).env_phase, 0);

    // Release shift 31 never falls...
    setup_voice(1, 0x1000, 0, 0x001F);
    key_on(2);
    set_voice_env(1, 0x4000, 2);
    reg_w(0x18C, 2);
    render(200);
    EXPECT_EQ(voice(1).on, 1);
    EXPECT_EQ((int16_t)reg_r(0x10 + 0x0C), 0x4000);

    // ...but a voice released at level 0 turns off at once.
    setup_voice(2, 0x1000, 0, 0x001F);
    key_on(4);
    // No frame is rendered between key-on and key-off. With attack rate 0 a single frame would
    // already lift the level to 14336.
    reg_w(0x18C, 4);
    render(1);
    EXPECT_EQ(voice(2).on, 0);
}

TEST(SpuSweep, NegativePhaseAndFrozenRate)
{
    spu_init();
    reg_w(kSpucnt, kEnable);
    reg_w(0x180, 0x9000);  // sweep, negative phase, linear increase, rate 0
    // The order matters: the fixed volume first sets the level to 0x1000 * 2, and the sweep
    // written next goes on from there.
    reg_w(0x182, 0x1000);  // fixed: level 0x2000
    reg_w(0x182, 0x807F);  // sweep at rate 127 keeps the level
    render(1);
    // In sweep mode the register reads back the moving level, not the written word. One step is 7
    // << 11 = 14336, taken downwards from 0 by the negative phase.
    EXPECT_EQ(reg_r(0x180), (uint16_t)-14336);
    EXPECT_EQ(reg_r(0x182), 0x2000);
    render(100);
    EXPECT_EQ(reg_r(0x182), 0x2000);
    EXPECT_EQ(global().main_sweep, 3u);
}

TEST(SpuVoices, LoopEndWithoutRepeatEndsVoice)
{
    ASSERT_TRUE(spu_traces_switch_on());
    spu_init();
    reg_w(kSpucnt, kEnable);
    setup_voice(3, 0x1000, 0, kSustainHold);
    put_block_fill(kBlock, 0x00, 0x01, 1);
    key_on(1u << 3);
    render(1);
    EXPECT_EQ(reg_r(0x19C), 1u << 3);  // ENDX at fetch
    // At pitch 0x1000 the voice takes one sample a frame, so these frames finish the 28 samples of
    // the block while the voice still counts as on.
    render(27);
    EXPECT_EQ(voice(3).on, 1);
    render(1);  // the next fetch finds the loop end: off in that frame
    EXPECT_EQ(voice(3).on, 0);
    SpuEvent ev[8];
    uint32_t n = spu_event_get(ev, 8);
    ASSERT_GE(n, 2u);
    EXPECT_EQ(ev[n - 1].kind, SPU_EVENT_END);
    EXPECT_EQ(ev[n - 1].voice, 3);
}

TEST(SpuVoices, LoopStartSetsRepeatRegisterAndLoops)
{
    ASSERT_TRUE(spu_traces_switch_on());
    spu_init();
    reg_w(kSpucnt, kEnable);
    setup_voice(0, 0x1000, 0, kSustainHold);
    put_block_fill(kBlock, 0x00, 0x04 | 0x03, 1);  // loop start, end, repeat
    key_on(1);
    render(1);
    EXPECT_EQ(reg_r(0x0E), kBlock / 8);
    render(28);
    EXPECT_EQ(voice(0).on, 1);
    // The second fetch went back to the repeat address and then stepped over the block. Without
    // the loop the address would be kBlock + 32.
    EXPECT_EQ(voice(0).cur_addr, kBlock + 16);
    SpuEvent ev[8];
    uint32_t n = spu_event_get(ev, 8);
    EXPECT_EQ(ev[n - 1].kind, SPU_EVENT_LOOP);
    EXPECT_EQ(ev[n - 1].value, kBlock);
}

TEST(SpuNoise, LfsrStepsAndFeedsNoiseVoices)
{
    spu_init();
    // Shift 15, step 3: the timer underflows every frame.
    reg_w(kSpucnt, kEnable | (0xF << 10) | (3 << 8));
    reg_w(0x180, 0x4000);
    reg_w(0x182, 0x4000);
    reg_w(0x194, 1);
    setup_voice(0, 0x1000, 0, kSustainHold);
    key_on(1);
    set_voice_env(0, 0x7FFF, 2);
    std::vector<int16_t> out = render(12);
    // The register starts at 0 and shifts in ones, so 11 steps make 0x7FF; the twelfth shifts in a
    // 0 and gives 0xFFE.
    EXPECT_EQ(global().noise_lfsr, 0xFFE);  // 0x7FF, then bit 10 feeds back a 0
    // The voice plays the register as it was before the frame's step.
    EXPECT_EQ(out[2 * 11], (2047 * 0x7FFF) >> 15);
}

TEST(SpuCapture, WritesCdAndVoiceSamples)
{
    spu_init();
    reg_w(kSpucnt, kEnable | 1);
    // 1000 scaled by 0x7FFF would come out as 999, so the 1000 expected in sound RAM shows that
    // capture takes the samples ahead of the CD volume.
    reg_w(0x1B0, 0x7FFF);
    std::vector<int16_t> cd(20, 0);
    for (int i = 0; i < 10; i++) {
        cd[2 * i] = 1000;
        cd[2 * i + 1] = -2000;
    }
    spu_cd_audio_push(cd.data(), 10);
    render(3);
    const uint8_t* ram = spu_get_ram();
    for (int f = 0; f < 3; f++) {
        EXPECT_EQ((int16_t)(ram[2 * f] | ram[2 * f + 1] << 8), 1000);
        EXPECT_EQ((int16_t)(ram[0x400 + 2 * f] | ram[0x401 + 2 * f] << 8), -2000);
    }
    EXPECT_EQ(global().capture_pos, 6u);
    EXPECT_EQ(reg_r(0x1AE) & 0x800, 0);
    // 3 + 253 frames are 256, at two bytes each: position 0x200, the middle of a 0x400-byte
    // buffer.
    render(253);
    EXPECT_EQ(reg_r(0x1AE) & 0x800, 0x800);  // second half of the buffers
}

TEST(SpuIrq, FiresOnceUntilAcknowledged)
{
    ASSERT_TRUE(spu_traces_switch_on());
    spu_init();
    i_stat = 0;
    reg_w(0x1A4, 0x100);  // byte 0x800
    reg_w(kSpucnt, kEnable | 0x40);
    reg_w(0x1A6, 0x100);  // transfer address lands on it
    EXPECT_EQ(i_stat & (1u << 9), 1u << 9);
    EXPECT_EQ(reg_r(0x1AE) & 0x40, 0x40);
    i_stat = 0;
    // The transfer address is still 0x800, but the flag in status bit 6 is already set and holds
    // back further interrupts until SPUCNT bit 6 is cleared.
    reg_w(0x1A8, 0x1234);  // a second match raises nothing
    EXPECT_EQ(i_stat, 0u);

    reg_w(kSpucnt, kEnable);  // acknowledge
    EXPECT_EQ(reg_r(0x1AE) & 0x40, 0);
    // Set while the interrupt is disabled, so this match stays quiet; it is the enabling write
    // that compares the address again and raises.
    reg_w(0x1A6, 0x100);
    reg_w(kSpucnt, kEnable | 0x40);  // re-enabled at the matching address
    EXPECT_EQ(i_stat & (1u << 9), 1u << 9);

    SpuEvent ev[8];
    uint32_t n = spu_event_get(ev, 8);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(ev[0].kind, SPU_EVENT_IRQ);
    EXPECT_EQ(ev[0].voice, 0xFF);
    EXPECT_EQ(ev[0].value, 0x800u);
}

TEST(SpuIrq, BlockFetchAtIrqAddressRaises)
{
    spu_init();
    i_stat = 0;
    // Byte 0x1008, inside the 16-byte block at 0x1000 but not its start, so the comparison has to
    // cover the whole block.
    reg_w(0x1A4, kBlock / 8 + 1);  // second unit of the block
    reg_w(kSpucnt, kEnable | 0x40);
    EXPECT_EQ(i_stat, 0u);
    setup_voice(0, 0x1000, 0, 0);
    key_on(1);
    render(1);
    EXPECT_EQ(i_stat & (1u << 9), 1u << 9);
}

TEST(SpuTransfer, FifoAdvancesAndDmaWraps)
{
    spu_init();
    reg_w(0x1A6, 0x200);
    for (uint16_t i = 0; i < 8; i++)
        reg_w(0x1A8, (uint16_t)(0x1100 + i));
    EXPECT_EQ(transfer_addr(), 0x1000u + 16);
    const uint8_t* ram = spu_get_ram();
    EXPECT_EQ(ram[0x1000], 0x00);
    EXPECT_EQ(ram[0x1001], 0x11);
    EXPECT_EQ(ram[0x100E], 0x07);

    reg_w(0x1A6, 0x200);
    // Low byte first: 00 11 01 11 in memory reads as 0x11011100. The read moves the address on by
    // 4, so the write below goes to 0x1004.
    EXPECT_EQ(spu_dma_read(), 0x11011100u);
    spu_dma_write(0xAABBCCDD);
    EXPECT_EQ(ram[0x1004], 0xDD);
    EXPECT_EQ(ram[0x1007], 0xAA);

    reg_w(0x1A6, 0xFFFF);  // 0x7FFF8
    for (int i = 0; i < 3; i++)
        reg_w(0x1A8, 0x5555);
    EXPECT_EQ(transfer_addr(), 0x7FFFEu);
    spu_dma_write(0xDEADBEEF);  // would pass the end: dropped
    // 0x7FFFE + 4 is 0x80002, which wraps to 2. The address moves on even though the word was
    // dropped whole, with neither half stored.
    EXPECT_EQ(transfer_addr(), 2u);
    EXPECT_EQ(ram[0x7FFFE], 0);
    EXPECT_EQ(ram[0x7FFFF], 0);
    EXPECT_EQ(ram[0], 0);

    reg_w(0x1A6, 0xFFFF);
    for (int i = 0; i < 3; i++)
        reg_w(0x1A8, 0);
    EXPECT_EQ(spu_dma_read(), 0u);
    EXPECT_EQ(transfer_addr(), 2u);
    EXPECT_EQ(spu_dma_ready(), 1);
}

TEST(SpuCdAudio, FullRingKeepsNewestFrames)
{
    spu_init();
    const int n = 400000;
    std::vector<int16_t> frames((size_t)n * 2);
    for (int i = 0; i < n; i++) {
        frames[2 * (size_t)i] = (int16_t)(i & 0x7FFF);
        frames[2 * (size_t)i + 1] = (int16_t)-(i & 0x7FFF);
    }
    spu_cd_audio_push(frames.data(), n);
    SpuDebugInfo d = info();
    EXPECT_EQ(d.cd_frame_count, 352800u);
    EXPECT_EQ(d.cd_overflow_frames, 47200u);
    // Counts the frames that stayed in the ring, not the 400000 offered; the overflow is 400000 -
    // 352800 = 47200.
    EXPECT_EQ(d.cd_push_frames, 352800u);

    spu_cd_audio_push(frames.data(), 10);  // 10 oldest frames make room
    d = info();
    EXPECT_EQ(d.cd_overflow_frames, 47210u);
    EXPECT_EQ(d.cd_frame_count, 352800u);

    // The first frame played is frame 47210 of the first push: captured
    // into sound RAM at offset 0.
    reg_w(kSpucnt, kEnable);
    render(1);
    const uint8_t* ram = spu_get_ram();
    EXPECT_EQ((int16_t)(ram[0] | ram[1] << 8), (int16_t)(47210 & 0x7FFF));

    spu_cd_audio_reset();
    d = info();
    EXPECT_EQ(d.cd_frame_count, 0u);
    EXPECT_EQ(d.cd_push_frames, 0u);
    EXPECT_EQ(d.cd_overflow_frames, 0u);
}

TEST(SpuCdAudio, UnderflowCountsOnlyAfterFirstPush)
{
    spu_init();
    reg_w(kSpucnt, kEnable | 1);
    render(5);
    EXPECT_EQ(info().cd_underflow_frames, 0u);
    int16_t two[4] = {1, 1, 2, 2};
    spu_cd_audio_push(two, 2);
    render(5);
    // Two frames were there for five rendered: 5 - 2 = 3. The five rendered before the first push
    // are left out.
    EXPECT_EQ(info().cd_underflow_frames, 3u);
    spu_cd_audio_push(nullptr, 5);
    spu_cd_audio_push(two, 0);
    EXPECT_EQ(info().cd_push_frames, 2u);
}

TEST(SpuRender, DisabledSpuOutputsSilenceAndFreezesState)
{
    spu_init();
    setup_voice(0, 0x1000, 0, 0);
    reg_w(0x180, 0x3FFF);
    key_on(1);
    int16_t cd[8] = {100, 100, 100, 100, 100, 100, 100, 100};
    spu_cd_audio_push(cd, 4);
    reg_w(kSpucnt, 0x0001 | 0x80);  // CD and reverb bits, SPU off
    std::vector<uint8_t> before = snapshot();
    std::vector<int16_t> out = render(100);
    for (int16_t x : out)
        ASSERT_EQ(x, 0);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(info().cd_frame_count, 4u);
    EXPECT_EQ(info().render_frames, 100u);

    // Disabled frames were counted as rendered; a count of zero or a null buffer adds nothing.
    render(0);
    spu_render(nullptr, 10);
    EXPECT_EQ(info().render_frames, 100u);
}

TEST(SpuRender, StatisticsTrackPeaks)
{
    spu_init();
    reg_w(kSpucnt, kEnable | 1);
    reg_w(0x180, 0x3FFF);
    reg_w(0x182, 0x3FFF);
    reg_w(0x1B0, 0x7FFF);
    reg_w(0x1B2, 0x7FFF);
    int16_t cd[4] = {4000, -8000, 0, 0};
    spu_cd_audio_push(cd, 2);
    render(4);
    SpuDebugInfo d = info();
    EXPECT_EQ(d.nonzero_frames, 1u);
    // -8000 through volume 0x7FFF twice, each a floor shift.
    int32_t cdterm = (0x7FFF * -8000) >> 15;
    // The main volume register 0x3FFF stands for 0x7FFE, hence the second factor. Both steps round
    // down to -8000, so the peak is 8000: the larger of the two channels, as a magnitude.
    uint32_t expect = (uint32_t)-((cdterm * 0x7FFE) >> 15);
    EXPECT_EQ(d.last_peak, expect);
    EXPECT_EQ(d.peak, expect);
    render(4);
    EXPECT_EQ(info().last_peak, 0u);
    EXPECT_EQ(info().peak, expect);
}

TEST(SpuRam, PeekCopiesWithinRam)
{
    spu_init();
    spu_get_ram_ptr()[0x7FFFF] = 0x5A;
    uint8_t buf[8] = {};
    // Starts at the last byte of sound RAM, so the 8 bytes asked for are cut to 1 rather than
    // wrapping to address 0.
    EXPECT_EQ(spu_ram_peek(0x7FFFF, buf, 8), 1u);
    EXPECT_EQ(buf[0], 0x5A);
    EXPECT_EQ(spu_ram_peek(0x80000, buf, 8), 0u);
    EXPECT_EQ(spu_ram_peek(0, nullptr, 8), 0u);
    EXPECT_EQ(spu_get_ram_bytes(), 0x80000u);
}
