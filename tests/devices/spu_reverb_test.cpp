// The reverb unit: work-area addressing, the all-pass lines, write enable,
// the half-rate mixing and the address-match interrupt on reverb reads.
#include <gtest/gtest.h>

#include <vector>

#include "devices/spu.h"
#include "machine/interrupts.h"
#include "spu_test_util.h"

using namespace spu_test;

namespace {

// Position registers, in the order of the register file.
const uint32_t kPositions[] = {0x1D4, 0x1D6, 0x1D8, 0x1DA, 0x1DC, 0x1DE, 0x1E0, 0x1E2,
                               0x1E4, 0x1E6, 0x1E8, 0x1EA, 0x1EC, 0x1EE, 0x1F0, 0x1F2,
                               0x1F4, 0x1F6, 0x1F8, 0x1FA};
const uint32_t kGains[] = {0x184, 0x186, 0x1C4, 0x1C6, 0x1C8, 0x1CA, 0x1CC,
                           0x1CE, 0x1D0, 0x1D2, 0x1FC, 0x1FE};

// Position registers from a small generator, gains all alike.
void set_registers(uint16_t seed, uint16_t gain)
{
    for (uint32_t r : kPositions) {
        seed = (uint16_t)(seed * 0x9E37 + 0x79B9);
        reg_w(r, seed);
    }
    for (uint32_t g : kGains)
        reg_w(g, gain);
}

int32_t rev_out_l() { return (int32_t)get_le(snapshot(), 3096, 4); }
uint32_t rev_cur() { return get_le(snapshot(), 3083, 4); }

void fill_ram(uint32_t from, int16_t value)
{
    uint8_t* ram = spu_get_ram_ptr();
    for (uint32_t a = from; a < SPU_RAM_BYTES; a += 2) {
        ram[a] = (uint8_t)value;
        ram[a + 1] = (uint8_t)((uint16_t)value >> 8);
    }
}

}  // namespace

TEST(SpuReverb, SmallestWorkAreaKeepsEverythingInsideIt)
{
    spu_init();
    reg_w(0x1A2, 0xFFFF);  // 0x7FFF8: a work area of 8 bytes
    set_registers(0x1234, 0x5000);
    reg_w(0x1C0, 0xFFFF);
    reg_w(0x1C2, 0x0003);
    EXPECT_EQ(rev_cur(), 0x7FFF8u);
    for (int i = 0; i < 64; i++) {
        reverb_step(0x7000, -0x7000, 1);
        uint32_t c = rev_cur();
        ASSERT_GE(c, 0x7FFF8u);
        ASSERT_LE(c, 0x7FFFEu);
    }
    const uint8_t* ram = spu_get_ram();
    bool wrote = false;
    for (uint32_t a = 0x7FFF8; a < SPU_RAM_BYTES; a++)
        wrote |= ram[a] != 0;
    EXPECT_TRUE(wrote);
    for (uint32_t a = 0; a < 0x7FFF8; a++)
        ASSERT_EQ(ram[a], 0) << a;
}

TEST(SpuReverb, AllPassDelayZeroReadsBackWhatWasWritten)
{
    spu_init();
    reg_w(0x1A2, 0x7000);
    const uint32_t cur = rev_cur();
    ASSERT_EQ(cur, 0x38000u);
    reg_w(0x1D8, 0x10);  // comb 1 left at +0x80 bytes
    uint8_t* ram = spu_get_ram_ptr();
    ram[cur + 0x80] = (uint8_t)1000;
    ram[cur + 0x81] = (uint8_t)(1000 >> 8);
    reg_w(0x1C6, 0x4000);  // comb 1 gain 0.5
    reg_w(0x1F4, 0x20);    // all-pass 1 left
    reg_w(0x1F8, 0x30);    // all-pass 2 left
    reg_w(0x184, 0x7FFF);
    reverb_step(0, 0, 1);
    EXPECT_EQ(rev_read(0x1F4, -2), 500);
    EXPECT_EQ(rev_read(0x1F8, -2), 500);
    EXPECT_EQ(rev_out_l(), (500 * 0x7FFF) >> 15);
    EXPECT_EQ(rev_cur(), cur + 2);
}

TEST(SpuReverb, WritesDisabledOnSilentAreaGiveSilence)
{
    spu_init();
    reg_w(0x1A2, 0x4000);
    set_registers(7, 0x7FFF);
    for (int i = 0; i < 100; i++) {
        reverb_step(i % 2 ? 0x7FFF : -0x8000, 0x4000, 0);
        ASSERT_EQ(rev_out_l(), 0);
        ASSERT_EQ((int32_t)get_le(snapshot(), 3100, 4), 0);
    }
    const uint8_t* ram = spu_get_ram();
    for (uint32_t a = 0; a < SPU_RAM_BYTES; a++)
        ASSERT_EQ(ram[a], 0);
}

TEST(SpuReverb, MixerRunsAtHalfRateAndInterpolates)
{
    spu_init();
    reg_w(0x1A2, 0x7000);
    fill_ram(0x38000, 10000);
    reg_w(0x184, 0x7FFF);
    reg_w(0x180, 0x4000);  // main volume -1.0 makes the output -reverb
    reg_w(kSpucnt, kEnable);  // reverb writes off: the area stays as filled
    std::vector<int16_t> out = render(4);
    const int16_t expected[4] = {0, -(9999 >> 1), -9999, -9999};
    for (int f = 0; f < 4; f++)
        EXPECT_EQ(out[2 * f], expected[f]) << f;
}

TEST(SpuReverb, ReadAtIrqAddressRaisesEvenWithWritesOff)
{
    spu_init();
    i_stat = 0;
    reg_w(0x1A2, 0x7000);
    reg_w(0x1E0, 0x0004);           // same-side source left, 32 bytes in
    reg_w(0x1A4, 0x7000 + 4);       // the unit it reads
    reg_w(kSpucnt, kEnable | 0x40);  // interrupt on, reverb writes off
    EXPECT_EQ(i_stat, 0u);
    render(2);  // the second frame runs a reverb step
    EXPECT_EQ(i_stat & (1u << 9), 1u << 9);
}
