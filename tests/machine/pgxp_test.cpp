// Precision tracking: shadows follow projected vertices through GTE
// transfers, memory, loads and arithmetic, and the GPU's vertex query accepts
// and refuses as the generation, the integer value and the tolerance say.
#include <gtest/gtest.h>

#include <cstring>

#include "machine/cpu_state.h"
#include "machine/gte.h"
#include "machine/gte_hooks.h"
#include "machine/memory.h"
#include "machine/pgxp.h"
#include "machine/psx_cycles.h"

namespace {

// Plays the part of translated guest code: the helpers carry out the plain register or memory
// operation first, then report it to the tracking hooks with an encoded instruction word and the
// values involved. A typical test seeds a precise position behind a GTE register, stores it, moves
// it through loads and arithmetic, and finally queries the destination address with the integer
// word that is really there. A query needs that word to match, so tests keep integer and shadow in
// step unless a mismatch is the point. The tracking state is global to the process, which is why
// both fixtures put the configuration back afterwards.
uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm)
{
    // The mask keeps a negative immediate out of the rt field: -1 contributes 0xFFFF and nothing
    // above it.
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFFu);
}

// The major opcode is 0 for this format, so no term is needed for it. For example, shifting r10
// left by 16 into r11 gives 0x000A5C00.
uint32_t rtype(uint32_t fn, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0)
{
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | fn;
}

// The sub-operation sits where rs normally goes: the tests pass 0 for MFC2 and 4 for MTC2. rt is
// the CPU register and rd the GTE data register in both directions.
uint32_t cop2_move(uint32_t sub, uint32_t rt, uint32_t rd) { return (0x12u << 26) | (sub << 21) | (rt << 16) | (rd << 11); }

enum : uint32_t { LH = 0x21, LW = 0x23, SB = 0x28, SH = 0x29, SW = 0x2B, SWL = 0x2A, LWC2 = 0x32, SWC2 = 0x3A,
                  ADDIU = 0x09, ORI = 0x0D, LUI = 0x0F };
enum : uint32_t { F_SLL = 0x00, F_SRL = 0x02, F_MFLO = 0x12, F_MTLO = 0x13, F_ADDU = 0x21, F_SUBU = 0x23, F_OR = 0x25 };

// The three addresses lie 16 bytes apart, so a store to one never touches the word of another.
// MEM_A is byte 0x100000 of RAM, an offset that ReconcileDropsOnlyTheChangedHalf uses directly.
constexpr uint32_t MEM_A = 0x80100000u;
constexpr uint32_t MEM_B = 0x80100010u;
constexpr uint32_t MEM_C = 0x80100020u;

// Builds a 16.16 value. The fraction is added upwards for negative numbers too, so fx(-5, 0x100)
// lies just above -5 and its floor is still -5.
int32_t fx(int32_t whole, int32_t frac) { return whole * 65536 + frac; }

// Both halves go through uint16_t so that a negative low half does not sign-extend over the high
// one: pack(-2, 5) is 0x0005FFFE.
uint32_t pack(int16_t lo, int16_t hi) { return (uint16_t)lo | ((uint32_t)(uint16_t)hi << 16); }

// The tolerance of half a pixel matters to PreciseVertexAcceptsAndRefuses, whose cases sit right
// on and just past that limit.
void start_configuration()
{
    pgxp_set_enabled(0);
    pgxp_set_cpu_mode(0);
    pgxp_set_tolerance(0.5f);
    gte_geometry_correction_set(0);
}

class Pgxp : public ::testing::Test {
protected:
    void SetUp() override
    {
        psx_cycles_reset_for_boot();
        std::memset(&cpu, 0, sizeof cpu);
        // Has to follow the memset, which would otherwise overwrite the marker for "no load
        // pending" with 0.
        cpu.pending_load_reg = PSX_NO_REG;
        // Tracking was off until here, so this call advances the generation, and shadows left at
        // the same addresses by an earlier test no longer count.
        pgxp_set_enabled(1);
        pgxp_set_cpu_mode(1);
        ASSERT_TRUE(pgxp_test_active());
        pgxp_get_stats(&stats_at_start_);
    }
    // The statistics run for the whole process: what this test added.
    PgxpStats stats()
    {
        PgxpStats now;
        pgxp_get_stats(&now);
        // Treats the structure as an array of 64-bit counters starting at lookups. This holds only
        // while lookups is the first member and every member is a uint64_t.
        const uint64_t* a = &stats_at_start_.lookups;
        uint64_t* n = &now.lookups;
        for (size_t i = 0; i < sizeof now / sizeof(uint64_t); ++i)
            n[i] -= a[i];
        return now;
    }
    // Precision tracking is configured for the life of the process; leave
    // it as start-up finds it.
    void TearDown() override { start_configuration(); }

    // The SWC2 of SXY2 to address, in the order generated code makes it.
    uint32_t swc2(uint32_t reg, uint32_t address)
    {
        psx_gte_stall(&cpu);
        uint32_t value = gte_read_data(&cpu, reg);
        psx_write_word(address, value);
        gte_precision_store_word(address, reg);
        // Base and offset stay 0 in the instruction word because the effective address travels as
        // a separate argument.
        psx_pgxp_cop2(&cpu, itype(SWC2, 0, reg, 0), value, address);
        return value;
    }

    // A projected vertex (word and its precise position) stored by SWC2.
    void store_vertex(uint32_t word, int32_t x, int32_t y, int16_t z, uint32_t address)
    {
        gte_write_data(&cpu, 14, word);
        // Slot 2 shadows data register 14, as slots 0 and 1 do for 12 and 13. The seed carries the
        // same word as the register, since a shadow whose word differs is refused.
        pgxp_test_seed_gte_sxy(2, word, x, y, z, 1);
        swc2(14, address);
    }

    void sw(uint32_t rt, uint32_t address)
    {
        psx_write_word(address, cpu.gpr[rt]);
        psx_pgxp_store(&cpu, itype(SW, 0, rt, 0), address, cpu.gpr[rt]);
    }

    void lw(uint32_t rt, uint32_t address)
    {
        cpu.gpr[rt] = psx_read_word(address);
        psx_pgxp_load(&cpu, itype(LW, 0, rt, 0), address, cpu.gpr[rt]);
    }

    void addiu(uint32_t rt, uint32_t rs, int16_t k)
    {
        // The operand is copied before the write because rt and rs may be the same register, as in
        // addiu(8, 8, 4). The hook needs the value from before the addition.
        uint32_t op1 = cpu.gpr[rs];
        cpu.gpr[rt] = op1 + (uint32_t)(int32_t)k;
        psx_pgxp_alu(&cpu, itype(ADDIU, rs, rt, (uint16_t)k), cpu.gpr[rt], op1, (uint32_t)(int32_t)k);
    }

    // Anything other than F_SLL is done as a logical right shift. sa must stay below 32.
    void shift(uint32_t fn, uint32_t rd, uint32_t rt, uint32_t sa)
    {
        uint32_t v = cpu.gpr[rt];
        cpu.gpr[rd] = fn == F_SLL ? v << sa : v >> sa;
        psx_pgxp_alu(&cpu, rtype(fn, 0, rt, rd, sa), cpu.gpr[rd], v, sa);
    }

    CPUState cpu;
    PgxpStats stats_at_start_{};
};

// Covers the whole path from GTE register to memory, CPU register and memory again. The query
// returns 1 only when both coordinates and a depth are known; with the depth gone it returns 0 but
// still delivers x and y.
TEST_F(Pgxp, VertexFollowsGteStoreLoadAndAddiu)
{
    const uint32_t word = pack(10, 20);
    store_vertex(word, fx(10, 0x4000), fx(20, 0xC000), 300, MEM_A);
    lw(8, MEM_A);
    sw(8, MEM_B);
    int32_t x = 0, y = 0;
    uint16_t z = 0;
    EXPECT_EQ(pgxp_load_precise_word(MEM_B, word, &x, &y, &z), 1);
    EXPECT_EQ(x, fx(10, 0x4000));
    EXPECT_EQ(y, fx(20, 0xC000));
    EXPECT_EQ(z, 300u);

    // The word goes from 0x0014000A to 0x0014000E. Only the low half changes, so x moves from
    // 10.25 to 14.25 and y keeps 20.75.
    addiu(8, 8, 4);
    sw(8, MEM_C);
    // A value that is neither the old depth nor 0 shows that the query itself writes the 0.
    z = 77;
    EXPECT_EQ(pgxp_load_precise_word(MEM_C, word + 4, &x, &y, &z), 0); // depth dropped
    EXPECT_EQ(x, fx(14, 0x4000));
    EXPECT_EQ(y, fx(20, 0xC000));
    EXPECT_EQ(z, 0u);

    // The two CPU stores are not counted here, only the one from the GTE.
    EXPECT_EQ(stats().swc2_stores, 1u);
}

// 0xFFFE + 4 carries into the high half and turns 0x0005FFFE into 0x00060002. The halves can then
// no longer be treated as two separate coordinates, so both are given up.
TEST_F(Pgxp, AddiuCarryingOutOfTheLowHalfResets)
{
    const uint32_t word = pack(-2, 5); // low half 0xFFFE
    store_vertex(word, fx(-2, 0x100), fx(5, 0x100), 0, MEM_A);
    lw(8, MEM_A);
    addiu(8, 8, 4);
    sw(8, MEM_B);
    // With no shadow at all the outputs are left untouched, which these marker values prove.
    int32_t x = 123, y = 456;
    EXPECT_EQ(pgxp_load_precise_word(MEM_B, cpu.gpr[8], &x, &y, nullptr), 0);
    EXPECT_EQ(x, 123);
    EXPECT_EQ(y, 456);
}

TEST_F(Pgxp, HalfwordStoreKeepsTheOtherHalfAndDropsDepth)
{
    const uint32_t word = pack(7, 9);
    store_vertex(word, fx(7, 0x8000), fx(9, 0x2000), 500, MEM_A);
    // SH of a plain register (no precision) over the low half, same value.
    cpu.gpr[9] = 7;
    // Storing the 7 that is already there leaves the word unchanged, so x can only be lost through
    // the store hook and not through a value mismatch.
    psx_write_half(MEM_A, 7);
    psx_pgxp_store(&cpu, itype(SH, 0, 9, 0), MEM_A, 7);
    int32_t x = 0, y = 0;
    uint16_t z = 9;
    EXPECT_EQ(pgxp_load_precise_word(MEM_A, word, &x, &y, &z), 0); // x lost: both halves needed
    // The high half still refines: LH of it brings its precise coordinate.
    cpu.gpr[10] = psx_read_half(MEM_A + 2);
    psx_pgxp_load(&cpu, itype(LH, 0, 10, 2), MEM_A + 2, cpu.gpr[10]);
    shift(F_SLL, 11, 10, 16); // high half's precise coordinate moves to y
    sw(11, MEM_B);
    EXPECT_EQ(pgxp_load_precise_word(MEM_B, cpu.gpr[11], &x, &y, &z), 0);
    EXPECT_EQ(y, fx(9, 0x2000));
    EXPECT_EQ(x, 0);
    EXPECT_EQ(z, 0u);
}

TEST_F(Pgxp, ReconcileDropsOnlyTheChangedHalf)
{
    const uint32_t word = pack(3, 4);
    store_vertex(word, fx(3, 0x1000), fx(4, 0x3000), 200, MEM_A);
    // The guest changes the low half behind the shadow's back (a DMA, say).
    memory_get_ram_ptr()[0x100000] = 8;
    lw(8, MEM_A);
    shift(F_SRL, 9, 8, 16); // y survives: it becomes the low half's precision
    sw(9, MEM_B);
    int32_t x = 0, y = 0;
    EXPECT_EQ(pgxp_load_precise_word(MEM_B, 4, &x, &y, nullptr), 0);
    EXPECT_EQ(x, fx(4, 0x3000));
    EXPECT_EQ(y, 0);
    // The integer result is 8 << 16, but the low half's coordinate was dropped at the load, so the
    // shift has nothing precise to move and x keeps its marker.
    shift(F_SLL, 10, 8, 16); // x did not survive: nothing moves into y
    sw(10, MEM_C);
    x = y = 99;
    EXPECT_EQ(pgxp_load_precise_word(MEM_C, cpu.gpr[10], &x, &y, nullptr), 0);
    EXPECT_EQ(x, 99);
}

TEST_F(Pgxp, ArithmeticAndMovesInCpuMode)
{
    const uint32_t word = pack(100, 50);
    store_vertex(word, fx(100, 0x1234), fx(50, 0x5678), 0, MEM_A);
    lw(8, MEM_A);
    // r9 = r8 - r0 + a plain offset (LUI/ORI build 0x00010002)
    cpu.gpr[12] = 0x00010000u;
    psx_pgxp_alu(&cpu, itype(LUI, 0, 12, 1), cpu.gpr[12], 0, 0);
    uint32_t o = cpu.gpr[12];
    cpu.gpr[12] = o | 2u;
    psx_pgxp_alu(&cpu, itype(ORI, 12, 12, 2), cpu.gpr[12], o, 2);
    cpu.gpr[9] = cpu.gpr[8] + cpu.gpr[12];
    // 0x00320064 + 0x00010002 is 0x00330066: each half gains its own whole offset, giving 102 and
    // 51, while the fractions pass through unchanged.
    psx_pgxp_alu(&cpu, rtype(F_ADDU, 8, 12, 9), cpu.gpr[9], cpu.gpr[8], cpu.gpr[12]);
    sw(9, MEM_B);
    int32_t x = 0, y = 0;
    pgxp_load_precise_word(MEM_B, cpu.gpr[9], &x, &y, nullptr);
    EXPECT_EQ(x, fx(102, 0x1234));
    EXPECT_EQ(y, fx(51, 0x5678));
    // Through LO and back.
    psx_pgxp_alu(&cpu, rtype(F_MTLO, 9, 0, 0), cpu.gpr[9], cpu.gpr[9], 0);
    cpu.gpr[13] = cpu.gpr[9];
    psx_pgxp_alu(&cpu, rtype(F_MFLO, 0, 0, 13), cpu.gpr[13], cpu.gpr[13], 0);
    cpu.gpr[14] = cpu.gpr[13] - cpu.gpr[12];
    // Subtracting the same constant must bring back the exact starting position, which also proves
    // that the trip through LO lost nothing.
    psx_pgxp_alu(&cpu, rtype(F_SUBU, 13, 12, 14), cpu.gpr[14], cpu.gpr[13], cpu.gpr[12]);
    sw(14, MEM_C);
    pgxp_load_precise_word(MEM_C, cpu.gpr[14], &x, &y, nullptr);
    EXPECT_EQ(x, fx(100, 0x1234));
    EXPECT_EQ(y, fx(50, 0x5678));
}

TEST_F(Pgxp, WithoutCpuModeArithmeticResets)
{
    pgxp_set_cpu_mode(0);
    const uint32_t word = pack(1, 1);
    store_vertex(word, fx(1, 0x10), fx(1, 0x10), 0, MEM_A);
    lw(8, MEM_A);
    addiu(9, 8, 0); // a move survives
    addiu(10, 8, 1);
    sw(9, MEM_B);
    sw(10, MEM_C);
    int32_t x = 0, y = 0;
    pgxp_load_precise_word(MEM_B, word, &x, &y, nullptr);
    EXPECT_EQ(x, fx(1, 0x10));
    x = 5;
    // word + 1 is the true content of MEM_C, so the query fails for want of a shadow and not
    // because the words differ.
    pgxp_load_precise_word(MEM_C, word + 1, &x, &y, nullptr);
    EXPECT_EQ(x, 5);
}

TEST_F(Pgxp, GteMovesCarryShadows)
{
    const uint32_t word = pack(-5, 6);
    gte_write_data(&cpu, 14, word);
    pgxp_test_seed_gte_sxy(2, word, fx(-5, 0x100), fx(6, 0x200), 0, 1);
    // MFC2 r8, SXY2; MTC2 r8, SXY0; then the checked query finds it.
    psx_gte_read(&cpu, 8);
    cpu.gpr[8] = gte_read_data(&cpu, 14);
    psx_pgxp_cop2(&cpu, cop2_move(0, 8, 14), cpu.gpr[8], 0);
    psx_gte_stall(&cpu);
    gte_write_data(&cpu, 12, cpu.gpr[8]);
    psx_pgxp_cop2(&cpu, cop2_move(4, 8, 12), cpu.gpr[8], 0);
    int32_t x = 0, y = 0;
    EXPECT_EQ(pgxp_get_gte_sxy_checked(0, word, 1, &x, &y), 1);
    EXPECT_EQ(x, fx(-5, 0x100));
    // The same slot asked with a word that differs by one is refused, although its shadow is still
    // valid.
    EXPECT_EQ(pgxp_get_gte_sxy_checked(0, word + 1, 1, &x, &y), 0);
    // LWC2 of a plain word resets the register's shadow.
    psx_write_word(MEM_A, 0x00030003u);
    psx_gte_stall(&cpu);
    uint32_t v = psx_read_word(MEM_A);
    gte_write_data(&cpu, 13, v);
    psx_pgxp_cop2(&cpu, itype(LWC2, 0, 13, 0), v, MEM_A);
    EXPECT_EQ(pgxp_get_gte_sxy(1, &x, &y), 0);
}

// The matrix is the identity (0x1000 is 1.0) and the vertex is (3, 1, 0), so its depth is TRZ
// alone. The scale H / Z is about two thirds, giving x near 0.5 + 2 = 2.5 and y near 0.67; the
// shadow keeps the fractions that the integer register loses.
TEST_F(Pgxp, ProjectionPushesThePreciseVertex)
{
    cpu.cop2_ctrl[0] = 0x1000;
    cpu.cop2_ctrl[2] = 0x1000;
    cpu.cop2_ctrl[4] = 0x1000;
    cpu.cop2_ctrl[7] = 0x300;     // TRZ
    cpu.cop2_ctrl[26] = 0x200;    // H
    cpu.cop2_ctrl[24] = 0x8000;   // OFX: half a pixel
    cpu.cop2_data[0] = pack(3, 1);
    PgxpStats before;
    pgxp_get_stats(&before);
    gte_execute(&cpu, 0x0180001u);
    // q = 0x200 / 0x300 in 16.16
    uint32_t q = gte_divide(0x200, 0x300);
    int32_t x = 0, y = 0;
    ASSERT_EQ(pgxp_get_gte_sxy(2, &x, &y), 1);
    EXPECT_EQ(x, (int32_t)(0x8000 + 3 * q));
    EXPECT_EQ(y, (int32_t)q);
    uint32_t value = 0;
    int16_t z = 0;
    uint8_t valid = 0;
    // Slot 3 is compared with register 14: after a projection it holds the same newest vertex as
    // slot 2.
    pgxp_test_get_gte_sxy(3, &value, nullptr, nullptr, &z, &valid);
    EXPECT_EQ(value, cpu.cop2_data[14]);
    EXPECT_EQ(z, 0x300);
    EXPECT_EQ(valid, 1u);
    PgxpStats st;
    pgxp_get_stats(&st);
    EXPECT_EQ(st.produced - before.produced, 1u);
}

TEST_F(Pgxp, PushWithoutDepthCarriesNoDepth)
{
    pgxp_gte_push_sxy(fx(1, 1), fx(2, 2), 0, pack(1, 2));
    // The integer register is set by hand to the word given to the push, so that the store finds
    // the two in agreement.
    cpu.cop2_data[14] = pack(1, 2);
    swc2(14, MEM_A);
    int32_t x = 0, y = 0;
    uint16_t z = 5;
    EXPECT_EQ(pgxp_load_precise_word(MEM_A, pack(1, 2), &x, &y, &z), 0);
    EXPECT_EQ(x, fx(1, 1));
    EXPECT_EQ(z, 0u);
}

// From the highest number the generation goes to 1, skipping 0. Entries are wiped as well, because
// after a wrap an old number could come round again and revive them.
TEST_F(Pgxp, InvalidationWrapsTheGeneration)
{
    pgxp_test_set_generation(0xFFFFFFFFu);
    pgxp_test_seed_gte_sxy(0, 0x1234, 1, 2, 3, 1);
    uint8_t valid = 0;
    pgxp_test_get_gte_sxy(0, nullptr, nullptr, nullptr, nullptr, &valid);
    EXPECT_EQ(valid, 1u);
    pgxp_invalidate_all();
    EXPECT_EQ(pgxp_test_generation(), 1u);
    uint32_t value = 9;
    pgxp_test_get_gte_sxy(0, &value, nullptr, nullptr, nullptr, &valid);
    EXPECT_EQ(valid, 0u);
    EXPECT_EQ(value, 0u); // cleared, not only dead
}

// An invalidation requested under suppression is remembered and applied once, when the outermost
// level ends. The first end only lowers the depth from 2 to 1, so tracking stays inactive.
TEST_F(Pgxp, NestedSuppressionDefersInvalidation)
{
    uint32_t gen = pgxp_test_generation();
    pgxp_suppress_begin();
    pgxp_suppress_begin();
    pgxp_invalidate_all();
    EXPECT_EQ(pgxp_test_generation(), gen);
    pgxp_suppress_end();
    EXPECT_EQ(pgxp_test_active(), 0);
    EXPECT_EQ(pgxp_test_suppress_depth(), 1u);
    pgxp_suppress_end();
    EXPECT_EQ(pgxp_test_active(), 1);
    EXPECT_EQ(pgxp_test_generation(), gen + 1);
    pgxp_suppress_end(); // at depth 0: nothing
    EXPECT_EQ(pgxp_test_suppress_depth(), 0u);
}

TEST_F(Pgxp, HooksDoNothingWhileSuppressed)
{
    pgxp_suppress_begin();
    const uint32_t word = pack(1, 1);
    pgxp_test_seed_gte_sxy(2, word, fx(1, 5), fx(1, 5), 0, 1);
    cpu.cop2_data[14] = word;
    swc2(14, MEM_A);
    pgxp_suppress_end();
    int32_t x = 0, y = 0;
    // The integer word did reach memory, but its shadow was never recorded, and lifting the
    // suppression does not bring it back.
    EXPECT_EQ(pgxp_load_precise_word(MEM_A, word, &x, &y, nullptr), 0);
    EXPECT_EQ(x, 0);
}

/* The GPU's vertex query. */
TEST_F(Pgxp, PreciseVertexAcceptsAndRefuses)
{
    const uint32_t word = pack(10, 20);
    struct Case {
        const char* what;
        int32_t sx, sy;       // shadow position
        uint32_t query_word;
        int32_t ix, iy;       // integer position asked
        int32_t result;
    } cases[] = {
        {"exact half accepted", fx(10, 0x8000), fx(20, 0), word, 10, 20, 2},
        {"past the tolerance", fx(10, 0x8001), fx(20, 0), word, 10, 20, 0},
        {"another word", fx(10, 0x100), fx(20, 0), word + 1, 10, 20, 0},
        {"integer part differs", fx(11, 0x100), fx(20, 0), word, 10, 20, 0},
    };
    for (const Case& k : cases) {
        store_vertex(word, k.sx, k.sy, 40, MEM_A);
        int32_t ox = 0, oy = 0;
        int16_t oz = -1;
        EXPECT_EQ(pgxp_get_precise_vertex(MEM_A, k.query_word, k.ix, k.iy, &ox, &oy, &oz), k.result) << k.what;
        if (k.result == 2) {
            EXPECT_EQ(ox, k.sx) << k.what;
            EXPECT_EQ(oz, 40) << k.what;
        } else {
            EXPECT_EQ(ox, k.ix * 65536) << k.what;
            EXPECT_EQ(oy, k.iy * 65536) << k.what;
            EXPECT_EQ(oz, 0) << k.what;
        }
    }
    const PgxpStats st = stats();
    EXPECT_EQ(st.lookups, 4u);
    EXPECT_EQ(st.dataflow_hit, 1u);
    EXPECT_EQ(st.tolerance_reject, 1u);
    EXPECT_EQ(st.value_mismatch, 1u);
    EXPECT_EQ(st.trunc_reject, 1u);
    EXPECT_EQ(st.native, 3u);
    EXPECT_EQ(st.w_valid, 1u);

    pgxp_set_tolerance(-1.0f); // no tolerance test at all
    // Almost a full pixel off, but the integer part is still 10, and that check stays in force.
    store_vertex(word, fx(10, 0xFFFF), fx(20, 0), 0, MEM_A);
    EXPECT_EQ(pgxp_get_precise_vertex(MEM_A, word, 10, 20, nullptr, nullptr, nullptr), 2);
}

// Without a usable address the vertex is looked up by its integer screen word, and result 1
// reports that source. Correction has to be on before the projection, which supplies the entry.
// The expected x is 0.25 plus 3 times two thirds, about 2.25.
TEST_F(Pgxp, VertexWithoutAddressUsesTheGeometryCache)
{
    gte_geometry_correction_set(1);
    ASSERT_EQ(gte_geometry_correction_enabled(), 1);
    cpu.cop2_ctrl[0] = 0x1000;
    cpu.cop2_ctrl[2] = 0x1000;
    cpu.cop2_ctrl[4] = 0x1000;
    cpu.cop2_ctrl[7] = 0x300;
    cpu.cop2_ctrl[26] = 0x200;
    cpu.cop2_ctrl[24] = 0x4000; // a quarter pixel
    cpu.cop2_data[0] = pack(3, 0);
    gte_execute(&cpu, 0x0180001u);
    const uint32_t sxy = cpu.cop2_data[14];
    int32_t ox = 0, oy = 0;
    EXPECT_EQ(pgxp_get_precise_vertex(0xFFFFFFFFu, sxy, (int16_t)sxy, (int16_t)(sxy >> 16), &ox, &oy, nullptr), 1);
    EXPECT_EQ(ox, (int32_t)(0x4000 + 3 * gte_divide(0x200, 0x300)));
    EXPECT_EQ(stats().fallback_hit, 1u);
}

// Starts with tracking off, unlike the other fixture, so that the tests can watch the switch
// itself.
class PgxpControl : public ::testing::Test {
protected:
    void SetUp() override { start_configuration(); }
    void TearDown() override { start_configuration(); }
};

TEST_F(PgxpControl, OffUntilEnabledAndHooksInert)
{
    EXPECT_EQ(pgxp_enabled(), 0);
    EXPECT_EQ(pgxp_test_active(), 0);
    CPUState cpu{};
    psx_pgxp_load(&cpu, itype(LW, 0, 8, 0), MEM_A, 5);
    int32_t x = 0, y = 0;
    EXPECT_EQ(pgxp_get_precise_vertex(MEM_A, 5, 3, 4, &x, &y, nullptr), 0);
    EXPECT_EQ(x, 3 * 65536);
    // The generation moves on each real change of state: off to on adds one, a repeated on adds
    // nothing, and on to off adds one more.
    uint32_t gen = pgxp_test_generation();
    pgxp_set_enabled(1);
    EXPECT_EQ(pgxp_test_generation(), gen + 1);
    pgxp_set_enabled(1);
    EXPECT_EQ(pgxp_test_generation(), gen + 1);
    pgxp_set_enabled(0);
    EXPECT_EQ(pgxp_test_active(), 0);
    EXPECT_EQ(pgxp_test_generation(), gen + 2);
}

// Being enabled and being active are separate: hooks work only when tracking is enabled and the
// suppression depth is 0. The closing call also returns the depth to 0 for later tests.
TEST_F(PgxpControl, EnablingWhileSuppressedStaysInactive)
{
    pgxp_suppress_begin();
    pgxp_set_enabled(1);
    EXPECT_EQ(pgxp_enabled(), 1);
    EXPECT_EQ(pgxp_test_active(), 0);
    pgxp_suppress_end();
    EXPECT_EQ(pgxp_test_active(), 1);
}

} // namespace
