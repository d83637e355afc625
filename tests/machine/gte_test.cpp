// The geometry coprocessor: register rules, command arithmetic, the vectors
// of the independent Python model, aliases and the unknown-opcode halt.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "test_files.h"
#include "gpu/gpu_ws_cull.h"
#include "machine/cpu_state.h"
#include "machine/gte.h"
#include "machine/psx_cycles.h"

using namespace Kestrovan::GTE;

namespace {

// Exercises the GTE through its register accessors and through whole command words, comparing the
// data registers, the control registers and the FLAG word with worked values. The fixture starts
// each of its tests from a zeroed CPU state, then a test loads inputs, executes a command and
// reads the same backing arrays back. Loading an array element directly skips the accessor rules,
// which is why some tests plant raw words and others go through the write functions. Further tests
// use the unpacked state, the division helpers, a file of recorded vectors and a child process
// that is expected to exit.
constexpr uint32_t SF = 1u << 19;
// The lm bit: IR results are limited to 0 from below instead of -0x8000.
constexpr uint32_t LM = 1u << 10;

class GteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        psx_cycles_reset_for_boot();
        std::memset(&cpu, 0, sizeof cpu);
        cpu.pending_load_reg = PSX_NO_REG;
    }

    // References into the backing arrays: assigning through them neither extends a sign, shifts a
    // FIFO nor updates a derived register.
    uint32_t& d(int r) { return cpu.cop2_data[r]; }
    uint32_t& c(int r) { return cpu.cop2_ctrl[r]; }
    uint32_t flag() { return cpu.cop2_ctrl[31]; }

    // Rotation matrix identity scaled by 1.0 (0x1000).
    void identity_rotation()
    {
        // Two 16-bit elements share each word, so the diagonal sits in the low halves of words 0,
        // 2 and 4.
        c(0) = 0x1000;
        c(1) = 0;
        c(2) = 0x1000;
        c(3) = 0;
        c(4) = 0x1000;
    }

    CPUState cpu;
};

uint32_t pack(int16_t lo, int16_t hi) { return (uint16_t)lo | ((uint32_t)(uint16_t)hi << 16); }

/* ---- register file ---- */

TEST_F(GteTest, DataWritesStoreTheCanonicalWord)
{
    // Three rules show here. Registers 1, 3 and 8 sign-extend their low half (0x12348000 becomes
    // 0xFFFF8000), registers 7, 16 and 19 zero-extend it, and the others keep all 32 bits.
    const struct {
        uint32_t reg, value, expect;
    } cases[] = {
        {1, 0x12348000u, 0xFFFF8000u},  {3, 0x00017FFFu, 0x7FFFu},      {8, 0xABCDFFFFu, 0xFFFFFFFFu},
        {7, 0xFFFF8001u, 0x8001u},      {16, 0x12345678u, 0x5678u},     {19, 0xFFFFFFFFu, 0xFFFFu},
        {0, 0x80007FFFu, 0x80007FFFu},  {6, 0xDEADBEEFu, 0xDEADBEEFu},  {23, 0x01020304u, 0x01020304u},
        {24, 0x80000000u, 0x80000000u}, {27, 0x7FFFFFFFu, 0x7FFFFFFFu},
    };
    for (const auto& k : cases) {
        gte_write_data(&cpu, k.reg, k.value);
        EXPECT_EQ(d(k.reg), k.expect) << k.reg;
        EXPECT_EQ(gte_read_data(&cpu, k.reg), k.expect) << k.reg;
    }
}

// A colour component is IR >> 7 limited to 0..31. IR1 = -0x8000 gives -256 and packs as 0, while
// 0x7FFF gives 255 and packs as 31.
TEST_F(GteTest, NegativeIrPacksAsZeroColour)
{
    gte_write_data(&cpu, 9, 0x8000);
    EXPECT_EQ(d(9), 0xFFFF8000u);
    EXPECT_EQ(gte_read_data(&cpu, 28) & 0x1Fu, 0u);
    gte_write_data(&cpu, 9, 0x7FFF); // far above 31 << 7: limited to 31
    EXPECT_EQ(gte_read_data(&cpu, 29) & 0x1Fu, 31u);
}

// Each 5-bit field is shifted left by 7 into its IR register, so 31 becomes 0xF80 and 1 becomes
// 0x80. Packing shifts back, so the colour survives the round trip, and bit 15 is dropped.
TEST_F(GteTest, IrgbExpandsIntoTheIrRegisters)
{
    gte_write_data(&cpu, 28, 0x7FFF);
    EXPECT_EQ(d(9), 0xF80u);
    EXPECT_EQ(d(10), 0xF80u);
    EXPECT_EQ(d(11), 0xF80u);
    EXPECT_EQ(gte_read_data(&cpu, 28), 0x7FFFu);
    EXPECT_EQ(gte_read_data(&cpu, 29), 0x7FFFu);
    gte_write_data(&cpu, 28, 0xFFFF);
    EXPECT_EQ(d(28), 0x7FFFu);
    EXPECT_EQ(d(29), 0x7FFFu);
    gte_write_data(&cpu, 28, 0x0421); // 1, 1, 1
    EXPECT_EQ(d(9), 0x80u);
    EXPECT_EQ(d(11), 0x80u);
}

// Register 29 follows the IR registers (0x100 >> 7 = 2) and register 31 follows register 30, where
// 0x40000000 has one leading zero. Writes to either are ignored.
TEST_F(GteTest, ReadOnlyRegistersKeepTheirDerivedValues)
{
    gte_write_data(&cpu, 9, 0x100);
    gte_write_data(&cpu, 29, 0x7FFF);
    EXPECT_EQ(d(29), 2u);
    gte_write_data(&cpu, 30, 0x40000000);
    gte_write_data(&cpu, 31, 5);
    EXPECT_EQ(d(31), 1u);
}

// Counts how many leading bits equal the sign bit: 0xBFFFFFFF starts 1, 0 and gives 1, while all
// zeros and all ones both give 32.
TEST_F(GteTest, LeadingBitCount)
{
    const struct {
        uint32_t lzcs, lzcr;
    } cases[] = {{0, 32}, {0xFFFFFFFFu, 32}, {0x40000000u, 1}, {0xBFFFFFFFu, 1}, {1, 31}, {0x80000000u, 1},
                 {0x0000FFFFu, 16}};
    for (const auto& k : cases) {
        gte_write_data(&cpu, 30, k.lzcs);
        EXPECT_EQ(gte_read_data(&cpu, 31), k.lzcr) << std::hex << k.lzcs;
        EXPECT_EQ(d(31), k.lzcr);
    }
}

TEST_F(GteTest, ScreenFifoMovesOnlyOnSxypWrites)
{
    gte_write_data(&cpu, 12, 0x11);
    gte_write_data(&cpu, 13, 0x22);
    gte_write_data(&cpu, 14, 0x33);
    // Writes to registers 12 to 14 land in place, and register 15 mirrors register 14.
    EXPECT_EQ(d(15), 0x33u);
    // This write pushes: 0x11 drops out and the other entries move down one place.
    gte_write_data(&cpu, 15, 0x44);
    EXPECT_EQ(d(12), 0x22u);
    EXPECT_EQ(d(13), 0x33u);
    EXPECT_EQ(d(14), 0x44u);
    EXPECT_EQ(gte_read_data(&cpu, 15), 0x44u);
}

// Bits 12 to 30 can be stored. Bit 31 is computed from the error bits and never taken from the
// written value, so 0x80000000 stores 0. Bits 12 and 19 do not raise the summary, bit 13 does.
TEST_F(GteTest, FlagWritesKeepOnlyWritableBitsAndDeriveTheSummary)
{
    const struct {
        uint32_t value, stored;
    } cases[] = {{0x80000000u, 0}, {1u << 12, 1u << 12}, {1u << 13, (1u << 13) | 0x80000000u},
                 {0xFFFFFFFFu, 0xFFFFF000u}, {1u << 19, 1u << 19}, {0x00000FFFu, 0}};
    for (const auto& k : cases) {
        gte_write_ctrl(&cpu, 31, k.value);
        EXPECT_EQ(c(31), k.stored) << std::hex << k.value;
        EXPECT_EQ(gte_read_ctrl(&cpu, 31), k.stored);
    }
}

TEST_F(GteTest, SixteenBitControlRegistersReadSignExtended)
{
    // Register 26 is among them: H reads back sign-extended although the division uses it
    // unsigned.
    for (uint32_t reg : {4u, 12u, 20u, 26u, 27u, 29u, 30u}) {
        gte_write_ctrl(&cpu, reg, 0x12349000u);
        EXPECT_EQ(gte_read_ctrl(&cpu, reg), 0xFFFF9000u) << reg;
    }
    gte_write_ctrl(&cpu, 5, 0x12349000u);
    EXPECT_EQ(gte_read_ctrl(&cpu, 5), 0x12349000u);
}

TEST_F(GteTest, RegisterNumbersUseTheLowByte)
{
    // The low byte of 0x120 is 0x20, one past the last register. The write is dropped and does not
    // wrap round to register 0.
    gte_write_data(&cpu, 0x120, 0x1234);
    gte_write_ctrl(&cpu, 0x120, 0x1234);
    for (uint32_t r = 0; r < 32; ++r) {
        EXPECT_EQ(d(r), 0u) << r;
        EXPECT_EQ(c(r), 0u) << r;
    }
    EXPECT_EQ(gte_read_data(&cpu, 0x120), 0u);
    EXPECT_EQ(gte_read_ctrl(&cpu, 0x40), 0u);
    // Here the low byte is 9, so the access reaches IR1 and its sign extension.
    gte_write_data(&cpu, 0x109, 0x8001);
    EXPECT_EQ(d(9), 0xFFFF8001u);
    EXPECT_EQ(gte_read_data(&cpu, 0x109), 0xFFFF8001u);
}

TEST_F(GteTest, WritesCanonicaliseTheWholeBacking)
{
    d(1) = 0x00018000u;  // raw, not yet sign-extended
    d(17) = 0xABCD1234u;
    d(14) = 0x55;
    d(9) = 0x100;
    d(30) = 1;
    c(26) = 0x00009000u;
    // Writing one unrelated register brings all the raw words planted above into canonical form
    // and recomputes the derived registers 15, 28 and 31.
    gte_write_data(&cpu, 23, 0);
    EXPECT_EQ(d(1), 0xFFFF8000u);
    EXPECT_EQ(d(17), 0x1234u);
    EXPECT_EQ(d(15), 0x55u);
    EXPECT_EQ(d(28), 2u);
    EXPECT_EQ(d(31), 31u);
    EXPECT_EQ(c(26), 0xFFFF9000u);
    CPUState before = cpu;
    // Canonicalising is idempotent: a state that is already canonical must come out bit for bit
    // the same.
    gte_canonicalize_cpu_state(&cpu);
    EXPECT_EQ(std::memcmp(before.cop2_data, cpu.cop2_data, sizeof cpu.cop2_data), 0);
    EXPECT_EQ(std::memcmp(before.cop2_ctrl, cpu.cop2_ctrl, sizeof cpu.cop2_ctrl), 0);
}

// The unpacked state obeys the same register rules through its own accessors: pushes shift the
// FIFO, register 31 ignores writes and a number beyond the file reads 0.
TEST(GteStateRegisters, UnpackedRulesMatchTheBackingRules)
{
    GTEState s{};
    gte_mtc2(s, 28, 0x7FFF);
    EXPECT_EQ(s.IR1, 0xF80);
    EXPECT_EQ(gte_mfc2(s, 29), 0x7FFFu);
    gte_mtc2(s, 14, 7);
    gte_mtc2(s, 15, 9);
    EXPECT_EQ(s.SXY1, 7u);
    EXPECT_EQ(gte_mfc2(s, 15), 9u);
    gte_mtc2(s, 30, 1);
    EXPECT_EQ(gte_mfc2(s, 31), 31u);
    gte_mtc2(s, 31, 0);
    EXPECT_EQ(gte_mfc2(s, 31), 31u);
    EXPECT_EQ(gte_mfc2(s, 200), 0u);
    gte_ctc2(s, 26, 0x8000);
    // H is held unsigned here, and the sign extension is applied on the read.
    EXPECT_EQ(s.H, 0x8000u);
    EXPECT_EQ(gte_cfc2(s, 26), 0xFFFF8000u);
    gte_ctc2(s, 31, 1u << 13);
    EXPECT_EQ(gte_cfc2(s, 31), (1u << 13) | 0x80000000u);
    gte_ctc2(s, 4, 0x12348000u);
    EXPECT_EQ(gte_cfc2(s, 4), 0xFFFF8000u);
}

/* ---- division ---- */

TEST(GteDivision, TableMatchesTheClosedForm)
{
    for (uint32_t i = 0; i < 257; ++i) {
        // For i = 0: 0x40000 / 0x100 = 0x400, plus 1 and halved is 0x200, minus 0x101 leaves 0xFF.
        // For i = 256 the result is -1, which the table holds as 0.
        int32_t expect = (int32_t)((0x40000u / (i + 0x100u) + 1u) / 2u) - 0x101;
        EXPECT_EQ(gte_div_table_entry(i), (uint8_t)(expect < 0 ? 0 : expect)) << i;
    }
    EXPECT_EQ(gte_div_table_entry(0), 0xFFu);
    EXPECT_EQ(gte_div_table_entry(1), 0xFDu);
    EXPECT_EQ(gte_div_table_entry(253), 1u);
    EXPECT_EQ(gte_div_table_entry(254), 0u);
    EXPECT_EQ(gte_div_table_entry(256), 0u);
}

// Quotients have 16 fraction bits, so 0x100 / 0x200 is 0x8000. 0xFE3F is one below twice 0x7F20,
// the largest H that still divides, and its quotient comes out at the cap of 0x1FFFF.
TEST(GteDivision, KnownQuotients)
{
    const struct {
        uint32_t h, sz3, q;
    } cases[] = {
        {0, 1, 0},          {1, 1, 0x10000},     {0x100, 0x200, 0x8000}, {0x200, 0x200, 0x10000},
        {0xFE3F, 0x7F20, 0x1FFFF}, {0xF015, 0x780B, 0x1FFFF}, {0x3FF, 0x1000, 0x3FF0},
    };
    for (const auto& k : cases)
        EXPECT_EQ(gte_divide(k.h, k.sz3), k.q) << std::hex << k.h << "/" << k.sz3;
}

/* ---- commands ---- */

TEST_F(GteTest, RtpsProjectsThroughTheIdentity)
{
    identity_rotation();
    // TRZ equal to H makes the quotient 1.0, so the vertex lands at its own coordinates plus the
    // screen offset.
    c(7) = 0x200;         // TRZ
    c(26) = 0x200;        // H
    c(24) = 160u << 16;   // OFX
    c(25) = 120u << 16;   // OFY
    c(27) = (uint32_t)-0x100; // DQA
    c(28) = 0x1000000;    // DQB
    d(0) = pack(64, -32);
    d(1) = 0;
    // The counter runs on across tests, so the difference is checked and not the value.
    const uint64_t projected = gpu_ws_test_gte_projected();
    gte_execute(&cpu, 0x0180001u | SF);
    EXPECT_EQ(d(19), 0x200u);
    EXPECT_EQ(d(14), pack(160 + 64, 120 - 32));
    EXPECT_EQ(d(15), d(14));
    EXPECT_EQ(d(25), 64u);
    // The depth cue is DQB + DQA * quotient. The two terms cancel to 0, without an overflow flag.
    EXPECT_EQ((int32_t)d(24), 0x1000000 - 0x100 * 0x10000);
    EXPECT_EQ(flag(), 0u);
    // The command does not advance the clock itself. It records the cycle at which its result is
    // ready, 14 cycles on.
    EXPECT_EQ(cpu.gte_ready, psx_cycle_count + 14u);
    EXPECT_EQ(gpu_ws_test_gte_projected() - projected, 1u);
}

TEST_F(GteTest, RtpsEdgeCases)
{
    // The matrix is zero, so TRZ alone decides the depth. In the sf 0 row the unshifted sum
    // 0x1000000 limits IR3 to 0x7FFF, but flag 22 is judged on the sum shifted by 12, 0x1000,
    // which fits. In the last row H = 0x8000 is exactly 2 * 0x4000, and the division already
    // overflows at equality.
    const struct {
        const char* what;
        uint32_t cmd;
        int32_t trz;
        uint32_t h;
        uint32_t sz3, ir3;
        uint32_t flags;
    } cases[] = {
        {"depth 0 overflows the division", SF, 0, 0x100, 0, 0, (1u << 17) | 0x80000000u},
        {"negative depth saturates to 0", SF, -0x10, 0x100, 0, 0xFFFFFFF0u, (1u << 18) | (1u << 17) | 0x80000000u},
        {"sf 0: IR3 limited without flag 22", 0, 0x1000, 0x100, 0x1000, 0x7FFF, 0},
        {"sf 1, lm 1, sum -0x1000", SF | LM, -1, 0x100, 0, 0, (1u << 18) | (1u << 17) | 0x80000000u},
        {"H equal to twice SZ3", SF, 0x4000, 0x8000, 0x4000, 0x4000, (1u << 17) | 0x80000000u},
    };
    for (const auto& k : cases) {
        // A command leaves its results in the registers, so each row starts from zeros.
        std::memset(cpu.cop2_data, 0, sizeof cpu.cop2_data);
        std::memset(cpu.cop2_ctrl, 0, sizeof cpu.cop2_ctrl);
        c(7) = (uint32_t)k.trz;
        c(26) = k.h;
        gte_execute(&cpu, 0x01u | k.cmd);
        EXPECT_EQ(d(19), k.sz3) << k.what;
        EXPECT_EQ(d(11), k.ir3) << k.what;
        EXPECT_EQ(flag(), k.flags) << k.what;
    }
}

TEST_F(GteTest, RtpsDividesByTheUnsignedH)
{
    identity_rotation();
    c(7) = 0x5000;
    gte_write_ctrl(&cpu, 26, 0x9000);
    EXPECT_EQ(gte_read_ctrl(&cpu, 26), 0xFFFF9000u);
    d(0) = pack(0x10, 0);
    gte_execute(&cpu, 0x01u | SF);
    // 0x9000 / 0x5000 = 1.8: X = 0x10 * 1.8
    EXPECT_EQ((int16_t)d(14), (int16_t)((0x10 * gte_divide(0x9000, 0x5000)) >> 16));
    EXPECT_EQ(gte_divide(0x9000, 0x5000), 0x1CCCDu);
    EXPECT_EQ(flag(), 0u);
}

TEST_F(GteTest, RtptAdvancesTheFifosThreeTimes)
{
    identity_rotation();
    c(26) = 0x100;
    c(28) = 0x1000;
    d(24) = 0xCAFE;
    // Four old depths against three pushes: the last one, 4, must end up in register 16, followed
    // by the three new depths in vertex order.
    d(16) = 1, d(17) = 2, d(18) = 3, d(19) = 4;
    d(12) = 0x1111, d(13) = 0x2222, d(14) = 0x3333;
    // With no translation and a unit rotation, each vertex Z becomes its depth unchanged.
    d(1) = 0x400, d(3) = 0x800, d(5) = 0xC00;
    const uint64_t projected = gpu_ws_test_gte_projected();
    gte_execute(&cpu, 0x30u | SF);
    EXPECT_EQ(d(16), 4u);
    EXPECT_EQ(d(17), 0x400u);
    EXPECT_EQ(d(18), 0x800u);
    EXPECT_EQ(d(19), 0xC00u);
    // After just two pushes, the old 0x3333 would have moved into this place.
    EXPECT_NE(d(12), 0x3333u);
    EXPECT_EQ(d(24), 0x1000u); // MAC0 from the third vertex: DQB + DQA * q, DQA 0
    // IR0 is MAC0 >> 12, so 0x1000 gives 1.
    EXPECT_EQ(d(8), 1u);
    EXPECT_EQ(gpu_ws_test_gte_projected() - projected, 3u);
}

TEST_F(GteTest, MvmvaFarColourInfluencesOnlyTheFlags)
{
    c(0) = pack(0x1000, 0x10);   // RT11, RT12
    // The first-column sum is (0x10000 << 12) + 0x1000 * 0x100, which is 0x10100 after the shift.
    // That exceeds 0x7FFF and sets IR1's flag, but the sum is left out of the result.
    c(21) = 0x10000;             // RFC: the first-column sum far out of range
    d(0) = pack(0x100, 0x10);    // V0.x, V0.y
    // Selects the rotation matrix, V0 and the far colour as translation.
    const uint32_t cmd = 0x12u | SF | (0u << 17) | (0u << 15) | (2u << 13);
    gte_execute(&cpu, cmd);
    EXPECT_EQ(d(9), 0u);          // RT12 * VY >> 12 = 0x100 >> 12
    EXPECT_EQ(flag(), (1u << 24) | 0x80000000u);
}

TEST_F(GteTest, MvmvaFixedMatrixAndIrVector)
{
    d(6) = 0x02;        // R = 2: row 1 is (-32, 32, IR0)
    d(8) = 0x10;        // IR0
    // Selecting IR as the vector makes 1, 3 and 4 the inputs. Their sum, 8, scales the rows that
    // repeat a single element.
    d(9) = 1, d(10) = 3, d(11) = 4;
    c(0) = pack(0, 0);
    c(1) = pack(5, 0);  // RT13 = 5
    c(2) = pack(7, 0);  // RT22 = 7
    gte_execute(&cpu, 0x12u | (3u << 17) | (3u << 15) | (3u << 13));
    // -32 + 96 + 64 = 128. sf is clear, so MAC holds the unshifted sum.
    EXPECT_EQ((int32_t)d(25), -32 + 3 * 32 + 4 * 0x10);
    EXPECT_EQ((int32_t)d(26), 5 * 8);
    EXPECT_EQ((int32_t)d(27), 7 * 8);
}

// Opcode 0x2D averages the last three depths (1 + 2 + 3 = 6) and 0x2E adds register 16 (4, making
// 10). 0x555 * 6 = 0x1FFE shifts down to 1. A scale of -1 makes the product negative, so OTZ is
// limited to 0 and flagged.
TEST_F(GteTest, AverageDepths)
{
    const struct {
        uint32_t op;
        int16_t scale;
        uint32_t otz, flags;
    } cases[] = {
        {0x2D, -1, 0, (1u << 18) | 0x80000000u},
        {0x2D, 0x555, (0x555 * 6) >> 12, 0},
        {0x2E, 0x400, (0x400 * 10) >> 12, 0},
        {0x2E, 0x7FFF, 0xFFFF, (1u << 18) | (1u << 16) | 0x80000000u},
    };
    for (const auto& k : cases) {
        d(16) = 4, d(17) = 1, d(18) = 2, d(19) = 3;
        // Both scale registers get the value, so a row works for either opcode.
        c(29) = c(30) = (uint32_t)(int32_t)k.scale;
        if (k.scale == 0x7FFF)
            d(16) = d(17) = d(18) = d(19) = 0xFFFF;
        gte_execute(&cpu, k.op);
        EXPECT_EQ(d(7), k.otz) << k.op << " " << k.scale;
        EXPECT_EQ(flag(), k.flags) << k.op << " " << k.scale;
    }
}

// The triangle spans the whole 16-bit range, so its cross product is 0xFFFF * 0xFFFF = 0xFFFE0001.
// That is past the signed 32-bit limit: MAC0 keeps the low word and the positive overflow flag is
// set.
TEST_F(GteTest, NclipOverflowFlags)
{
    d(12) = pack(-0x8000, -0x8000);
    d(13) = pack(0x7FFF, -0x8000);
    d(14) = pack(-0x8000, 0x7FFF);
    gte_execute(&cpu, 0x06);
    int64_t sum = (int64_t)0xFFFF * 0xFFFF;
    EXPECT_EQ(d(24), (uint32_t)sum);
    EXPECT_EQ(flag(), (1u << 16) | 0x80000000u);
}

TEST_F(GteTest, DpctInterpolatesTheColourFifoInOrder)
{
    // The top byte of this register is copied into each pushed colour.
    d(6) = 0xAB000000u;
    d(20) = 0x000010u, d(21) = 0x000020u, d(22) = 0x000030u;
    d(8) = 0;  // IR0 0: each result is its source colour
    // Every step reads the oldest colour and pushes its result, so three steps replace the whole
    // FIFO with the order kept.
    gte_execute(&cpu, 0x2Au | SF);
    EXPECT_EQ(d(20), 0xAB000010u);
    EXPECT_EQ(d(21), 0xAB000020u);
    EXPECT_EQ(d(22), 0xAB000030u);
}

TEST_F(GteTest, ColourPushSaturatesPerComponent)
{
    d(9) = 0x7FFF, d(10) = (uint32_t)-5, d(11) = 0x10;
    d(8) = 0x1000;
    // With IR0 = 1.0 the products come back as the IR values, then shift down by 4: 0x7FFF gives
    // 0x7FF, limited to 0xFF, -5 gives -1, limited to 0, and 0x10 gives 1. The two limits set
    // flags 21 and 20, which do not raise the summary bit.
    gte_execute(&cpu, 0x3Du | SF); // GPF
    EXPECT_EQ(d(22), 0xFFu | (0x1u << 16));
    EXPECT_EQ(flag(), (1u << 21) | (1u << 20));
}

/* Replays the vectors of tests/tools/gte_ref.py. */
TEST(GteVectors, MatchTheIndependentModel)
{
    std::ifstream in(std::string(KV_TEST_DATA_DIR) + "/gte_vectors.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    int count = 0;
    CPUState cpu;
    // A vector line holds a name, the command, 32 data and 32 control words, an arrow, then the 64
    // expected words in the same order.
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ss(line);
        std::string name, arrow;
        uint32_t cmd;
        // The hex mode stays set on the stream, so the register words that follow are read as hex
        // too.
        ss >> name >> std::hex >> cmd;
        std::memset(&cpu, 0, sizeof cpu);
        for (uint32_t& w : cpu.cop2_data)
            ss >> w;
        for (uint32_t& w : cpu.cop2_ctrl)
            ss >> w;
        ss >> arrow;
        uint32_t want[64];
        for (uint32_t& w : want)
            ss >> w;
        // Checks that the line had the right number of input words. Otherwise the expected values
        // would be misaligned.
        ASSERT_EQ(arrow, "=>");
        gte_execute(&cpu, cmd);
        for (int r = 0; r < 32; ++r) {
            EXPECT_EQ(cpu.cop2_data[r], want[r]) << name << " line " << count << " data " << r;
            EXPECT_EQ(cpu.cop2_ctrl[r], want[32 + r]) << name << " line " << count << " ctrl " << r;
        }
        // Counts vectors from 0, leaving out blank and comment lines.
        ++count;
    }
    // A file without vectors would pass the loop without having checked anything.
    EXPECT_GT(count, 0);
}

/* ---- aliases and unknown opcodes ---- */

TEST_F(GteTest, AliasOpcodesRunTheirCommands)
{
    const struct {
        uint32_t alias, real, latency;
    } cases[] = {{0x00, 0x01, 14}, {0x1A, 0x29, 7}};
    for (const auto& k : cases) {
        CPUState a{}, b{};
        for (int r = 0; r < 32; ++r) {
            // The multipliers give each register its own pattern, so a command that read a wrong
            // register would be likely to show up.
            a.cop2_data[r] = 0x01234567u * (r + 1);
            a.cop2_ctrl[r] = 0x00081234u * (r + 3);
        }
        // Done before the copy, so both runs start from the same canonical state.
        gte_canonicalize_cpu_state(&a);
        b = a;
        gte_execute(&a, k.alias | SF);
        gte_execute(&b, k.real | SF);
        EXPECT_EQ(std::memcmp(a.cop2_data, b.cop2_data, sizeof a.cop2_data), 0) << k.alias;
        EXPECT_EQ(std::memcmp(a.cop2_ctrl, b.cop2_ctrl, sizeof a.cop2_ctrl), 0) << k.alias;
        EXPECT_EQ(psx_gte_cmd_latency(k.alias), k.latency);
    }
}

TEST_F(GteTest, UnknownOpcodeHaltsWithAReport)
{
    const std::string dir = kvtest::make_temp_dir("gte_unknown");
    cpu.pc = 0x80012344u;
    // The command runs in a child process, so neither the exit nor the change of directory touches
    // the test runner. Exit code 3 keeps a failed chdir apart from the expected code 1.
    EXPECT_EXIT(
        {
            if (chdir(dir.c_str()) != 0)
                std::_Exit(3);
            gte_execute(&cpu, 0x3Cu | SF);
        },
        ::testing::ExitedWithCode(1), "unknown command opcode 0x3C .*at pc 0x80012344");
    // The child left its report in the temporary directory, and the parent reads it after the
    // exit.
    std::string report = kvtest::read_file(dir + "/psx_last_run_report.json");
    EXPECT_NE(report.find("opcode 0x3C"), std::string::npos) << report;
    EXPECT_NE(report.find("pc 0x80012344"), std::string::npos) << report;
    kvtest::remove_tree(dir);
}

} // namespace
