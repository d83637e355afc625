// The interpreter's widescreen backdrop adjustment: the game's value / 80
// idiom is found around the pc, and its move and add take the backdrop
// value when the native-wide backdrop mode is on.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_backdrop.h"
#include "machine/dirty_ram.h"
#include "machine/memory.h"
#include "mips_harness.h"
#include "test_files.h"
#include "tests/gpu/ws_test_util.h"
#include "overlays/interp_core.h"

using namespace mips;

namespace {

constexpr uint32_t kCode = 0x80040000u;
constexpr uint32_t kData = 0x80050000u;
constexpr uint32_t kMove = kCode + 6 * 4;
constexpr uint32_t kAdd = kCode + 7 * 4;

constexpr uint32_t sra(uint32_t rd, uint32_t rt, uint32_t sa) { return r_type(0, rt, rd, sa, 3); }

// lui/ori 0x66666667, a halfword at 0x176, MULT, MFHI, SRA 5, then the move
// (a0 = t3) and the add (a1 = a0 - offset).
std::vector<uint32_t> idiom(int32_t offset)
{
    return {lui(t0, 0x6666),      ori(t0, t0, 0x6667), lh(t1, 0x176, s1), mult(t1, t0),
            mfhi(t2),             sra(t3, t2, 5),      addu(a0, zero, t3), addiu(a1, a0, -offset),
            jr(ra),               nop()};
}

class InterpBackdrop : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kvtest::make_temp_dir("interp_backdrop");
        std::string msg;
        ASSERT_TRUE(mips_harness_init(&cpu_, dir_, msg)) << msg;
        cpu_.cop0[PSX_COP0_SR] = 0;
        wstest::display_320();
        gpu_ws_set_auto_hooks(0, 1);
        g_ws_bd_margin = 12;
        g_ws_backdrop_lo = g_ws_backdrop_hi = 0;
        psx_write_half(kData + 0x176, 800); // 800 / 80 = 10
        psx_write_word(kData + 0x100 + 8, 0x300);
        cpu_.gpr[s1] = kData;
        cpu_.gpr[s4] = kData + 0x100;
        cpu_.gpr[s7] = 0xFFFF0002u; // the count is the low half
    }
    void TearDown() override
    {
        wstest::start_configuration();
        kvtest::remove_tree(dir_);
    }

    void run(const std::vector<uint32_t>& code)
    {
        // Loaded as code is: a new code generation.
        mips_poke_words(kCode, code);
        dirty_ram_mark_executable_range(kCode & 0x1FFFFFu, 4u * (uint32_t)code.size());
        ASSERT_TRUE(mips_harness_call(&cpu_, kCode));
    }

    std::string dir_;
    CPUState cpu_;
};

TEST_F(InterpBackdrop, MoveAndAddTakeTheBackdropValue)
{
    wstest::wide(16, 9, 0);
    ASSERT_EQ(psx_ws_backdrop_preload(), 0);
    run(idiom(16));
    EXPECT_EQ(cpu_.gpr[a0], 10u) << "backdrop mode off: plain arithmetic";
    EXPECT_EQ(cpu_.gpr[a1], (uint32_t)(10 - 16));

    wstest::wide(16, 9, 2);
    ASSERT_EQ(psx_ws_backdrop_preload(), 1);
    run(idiom(16));
    // The move is the right edge (the offset is subtracted): + margin; the
    // add is the left edge: - margin.
    EXPECT_EQ(cpu_.gpr[a0], 10u + 12u);
    EXPECT_EQ(cpu_.gpr[a1], (uint32_t)(10 + 12 - 16 - 12));
    EXPECT_EQ(g_ws_bd_from_interp, 0) << "consumed by the value hook";
    EXPECT_EQ(g_ws_backdrop_lo, kData + 0x100);
    EXPECT_EQ(g_ws_backdrop_hi, kData + 0x100 + 0x300 + 1024);

    char json[4096];
    const int32_t n = psx_ws_backdrop_ring_json(json, sizeof json);
    const std::string ring(json, (size_t)n);
    char add[64];
    std::snprintf(add, sizeof add, "\"pc\":\"%08x\",\"k\":1,\"wc\":16,\"o\":6,\"fin\":-6", kAdd);
    EXPECT_NE(ring.find(add), std::string::npos) << ring;
    char move[64];
    std::snprintf(move, sizeof move, "\"pc\":\"%08x\",\"k\":2,\"wc\":16,\"o\":10,\"fin\":22", kMove);
    EXPECT_NE(ring.find(move), std::string::npos) << ring;
}

TEST_F(InterpBackdrop, KindsFollowTheOffsetsSignAndOtherCodeIsLeftAlone)
{
    wstest::wide(16, 9, 2);
    run(idiom(-16)); // an added offset: the move is the left edge
    EXPECT_EQ(cpu_.gpr[a0], 10u - 12u);
    EXPECT_EQ(cpu_.gpr[a1], (uint32_t)(10 - 12 + 16 + 12));

    // Without the shift by 5 there is no idiom.
    std::vector<uint32_t> code = idiom(16);
    code[5] = sra(t3, t2, 4);
    run(code);
    EXPECT_EQ(cpu_.gpr[a0], 20u);
    EXPECT_EQ(cpu_.gpr[a1], 4u);

    // A branch between the MFHI and the shift ends the search.
    code = idiom(16);
    code.insert(code.begin() + 5, beq(zero, zero, 1));
    code.insert(code.begin() + 6, nop());
    run(code);
    EXPECT_EQ(cpu_.gpr[a0], 10u);
}

} // namespace
