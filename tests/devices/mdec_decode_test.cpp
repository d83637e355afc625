// Decoding checked bit for bit against a plain, slow rendering of the
// decoder's formulas written here, over random streams and matrices.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "devices/mdec.h"
#include "machine/psx_cycles.h"

namespace {

// Feeds the same halfword lists to the device and to a slow reference decoder, then compares
// output bytes, stop reason, unit count and input position. For a comparison, a test fills the
// reference's tables, sends them with load_tables and hands one list to both sides.
// RefDecoder::decode works purely in memory, while decode_on_device sends a command by DMA and
// drains the output. Tables have to reach the device before the decode command that uses them.
// Random input starts from a fixed seed, so a failing round can be repeated.
constexpr uint32_t kMdec0 = 0x1F801820u;
constexpr uint32_t kMdec1 = 0x1F801824u;

struct Rng {
    uint32_t x;
    uint32_t next() { return x = x * 1103515245u + 12345u; }
    // Bit 0 of this generator merely alternates, so the low eight bits are dropped first. n must
    // not be 0.
    uint32_t below(uint32_t n) { return (next() >> 8) % n; }
};

/* ---- the reference ---- */

struct RefDecoder {
    // Indexed by scan position k, not by row and column. There is no initial value: fill them
    // before load_tables or decode.
    uint8_t qy[64], qc[64];
    int16_t P[64];  // the game's matrix, row-major
    int depth = 3;
    bool is_signed = false, bit15 = false;
    std::vector<uint8_t> out;
    // stop is 1 when input ends on a unit boundary, or 2 + n when it ends after n blocks of a
    // macroblock. units counts blocks below depth 2 and macroblocks otherwise; pos counts
    // halfwords consumed.
    uint32_t stop = 0, units = 0, pos = 0;

    int zig[64];
    RefDecoder()
    {
        // Walk the anti-diagonals, alternating direction.
        int k = 0;
        for (int s = 0; s < 15; s++) {
            for (int t = 0; t <= s; t++) {
                // Even diagonals run upwards and odd ones downwards, so the table begins 0, 1, 8,
                // 16, 9, 2. Positions outside the 8 by 8 square are skipped.
                int r = (s % 2 == 0) ? s - t : t;
                int c = s - r;
                if (r < 8 && c < 8)
                    zig[k++] = r * 8 + c;
            }
        }
    }
    // The arithmetic right shift copies the field's top bit down: ext(0x3FF, 10) is -1 and
    // ext(0x200, 10) is -512.
    static int32_t ext(uint32_t v, int bits) { return (int32_t)(v << (32 - bits)) >> (32 - bits); }
    static int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }
    int32_t S(int r, int c) const { return P[r * 8 + c] >> 3; }

    void block(const std::vector<uint16_t>& p, uint32_t& i, const uint8_t* Q, int32_t outb[64])
    {
        int32_t F[64] = {};
        uint32_t n = (uint32_t)p.size();
        uint16_t h = p[i++];
        // Padding is skipped only while input remains, so a final 0xFE00 becomes a DC with q = 63
        // and e = -512.
        while (h == 0xFE00 && i < n)
            h = p[i++];
        int32_t q = h >> 10, e = ext(h, 10), dc;
        // A zero first entry bypasses quantisation. Otherwise the value is pulled 8 towards zero:
        // e = 511 with Q[0] = 1 gives 8176 - 8 = 8168. q plays no part in the DC.
        if (Q[0] == 0)
            dc = 32 * e;
        else
            dc = 16 * e * Q[0] - (e > 0 ? 8 : 0) + (e < 0 ? 8 : 0);
        F[0] = clamp(dc, -16384, 16383);
        uint32_t k = 0;
        // At k = 63 the block ends without looking for 0xFE00; if more input follows, that end
        // code is skipped as padding by the next block.
        while (i < n && k != 63) {
            h = p[i++];
            if (h == 0xFE00)
                break;
            k += (h >> 10) + 1;
            if (k > 63)
                break;
            e = ext(h, 10);
            int32_t d = Q[k] * q, a;
            if (d == 0) {
                a = 32 * e;
            } else {
                int32_t prod = e * d;
                // This must round down, while C++ division truncates: e = -3 and d = 3 give -9 / 8
                // = -2, hence a = -32 + 8 = -24.
                int32_t fl = prod >= 0 ? prod / 8 : -((-prod + 7) / 8);
                a = 16 * fl - (e > 0 ? 8 : 0) + (e < 0 ? 8 : 0);
            }
            F[zig[k]] = clamp(a, -16384, 16383);
        }
        int32_t V[64];
        for (int kk = 0; kk < 8; kk++)
            for (int r = 0; r < 8; r++) {
                uint32_t sum = 0;
                for (int m = 0; m < 8; m++)
                    sum += (uint32_t)(S(m, kk) * F[m * 8 + r]);
                V[kk * 8 + r] = (int16_t)(((int64_t)(int32_t)(sum + 16384u) >> 15) & 0xFFFF);
            }
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) {
                uint32_t sum = 0;
                for (int m = 0; m < 8; m++)
                    sum += (uint32_t)(V[y * 8 + m] * S(m, x));
                // Nine bits are kept and sign-extended before the clamp, and that order matters:
                // 256 wraps to -256 and ends at -128, not 127.
                int32_t v = ext(((sum + 16384u) >> 15) & 0x1FF, 9);
                outb[y * 8 + x] = clamp(v, -128, 127);
            }
    }

    void decode(const std::vector<uint16_t>& p)
    {
        out.clear();
        units = 0;
        uint32_t i = 0, n = (uint32_t)p.size();
        int32_t b[6][64];
        if (depth < 2) {
            while (i < n) {
                block(p, i, qy, b[0]);
                for (int k = 0; k < 64; k++)
                    out.push_back((uint8_t)(is_signed ? b[0][k] : b[0][k] + 128));
                units++;
            }
            stop = 1;
            pos = i;
            return;
        }
        stop = 1;
        while (i < n) {
            int done = 0;
            for (; done < 6; done++) {
                // The outer loop guarantees input for the first block. The later five must check,
                // because block reads its first halfword without a test.
                if (done > 0 && i >= n)
                    break;
                block(p, i, done < 2 ? qc : qy, b[done]);
            }
            if (done < 6) {
                stop = 2 + done;
                break;
            }
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 16; x++) {
                    // Blocks 2 to 5 are the four quarters, left to right and top to bottom: x = 9,
                    // y = 3 picks block 3, sample 25. Each cr and cb sample covers 2 by 2 pixels.
                    int blk = 2 + (y >= 8) * 2 + (x >= 8);
                    int32_t Y = b[blk][(y % 8) * 8 + x % 8];
                    int32_t cr = b[0][(y / 2) * 8 + x / 2], cb = b[1][(y / 2) * 8 + x / 2];
                    // The sum wraps to nine bits before the clamp: Y = 127 and cr = 127 give 127 +
                    // 178 = 305, which becomes -207 and ends as 0.
                    int32_t R = clamp(ext(Y + ((359 * cr + 128) >> 8), 9), -128, 127) + 128;
                    int32_t G = clamp(ext(Y + ((((-88 * cb) & ~31) + ((-183 * cr) & ~7) + 128) >> 8), 9),
                                      -128, 127) + 128;
                    int32_t B = clamp(ext(Y + ((454 * cb + 128) >> 8), 9), -128, 127) + 128;
                    if (depth == 2) {
                        uint8_t m = is_signed ? 0x80 : 0;
                        out.push_back((uint8_t)(R ^ m));
                        out.push_back((uint8_t)(G ^ m));
                        out.push_back((uint8_t)(B ^ m));
                    } else {
                        // Rounds to the nearest multiple of 8. From 252 up the cap is needed,
                        // since (252 + 4) >> 3 is 32 and would spill into the next colour.
                        auto five = [](int32_t w) { return w > 251 ? 31 : (w + 4) >> 3; };
                        uint16_t px = (uint16_t)(five(R) | five(G) << 5 | five(B) << 10);
                        if (is_signed)
                            px ^= 0x4210;
                        if (bit15)
                            px |= 0x8000;
                        out.push_back((uint8_t)px);
                        out.push_back((uint8_t)(px >> 8));
                    }
                }
            units++;
        }
        pos = i;
    }
};

/* ---- driving the device ---- */

void send_words(const std::vector<uint32_t>& w)
{
    for (uint32_t v : w)
        mdec_write(kMdec0, v);
}

void load_tables(const RefDecoder& r)
{
    // Bit 0 announces both tables, 32 words with luminance first; without it the device expects 16
    // words.
    std::vector<uint32_t> w = {0x40000001u};
    uint8_t bytes[128];
    memcpy(bytes, r.qy, 64);
    memcpy(bytes + 64, r.qc, 64);
    for (int i = 0; i < 128; i += 4)
        w.push_back(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | (uint32_t)bytes[i + 3] << 24);
    w.push_back(0x60000000u);
    for (int i = 0; i < 64; i += 2)
        w.push_back((uint16_t)r.P[i] | (uint32_t)(uint16_t)r.P[i + 1] << 16);
    send_words(w);
}

std::vector<uint8_t> decode_on_device(const RefDecoder& r, std::vector<uint16_t> p)
{
    // The command counts whole words, so an odd list gets a filler halfword. A caller that
    // compares input positions has to pad its own copy first.
    if (p.size() % 2)
        p.push_back(0xFE00);
    uint32_t cmd = 0x20000000u | (uint32_t)r.depth << 27 | (uint32_t)r.is_signed << 26 |
                   (uint32_t)r.bit15 << 25 | (uint32_t)(p.size() / 2);
    std::vector<uint32_t> words = {cmd};
    for (size_t i = 0; i < p.size(); i += 2)
        words.push_back(p[i] | (uint32_t)p[i + 1] << 16);
    uint32_t taken = 0;
    while (taken < words.size() && mdec_dma_write_ready()) {
        uint32_t n = mdec_dma_write_words(words.data() + taken, (uint32_t)(words.size() - taken));
        // The device may take part of a block. Leaving on 0 turns a stall into a failed count
        // below instead of an endless loop.
        if (n == 0)
            break;
        taken += n;
    }
    EXPECT_EQ(taken, words.size());
    std::vector<uint8_t> out;
    while (mdec_dma_read_ready()) {
        uint32_t w = mdec_dma_read_word();
        for (int i = 0; i < 4; i++)
            out.push_back((uint8_t)(w >> (8 * i)));
    }
    return out;
}

// blocks is the number generated, not necessarily the number decoded: without an end code, the
// next block's halfwords are read as further coefficients.
std::vector<uint16_t> random_stream(Rng& rng, int blocks)
{
    std::vector<uint16_t> p;
    for (int b = 0; b < blocks; b++) {
        if (rng.below(4) == 0)
            p.push_back(0xFE00);  // padding before a DC
        p.push_back((uint16_t)rng.next() & 0xFFFF);
        int kind = (int)rng.below(4);
        if (kind == 0) {  // DC only
            p.push_back(0xFE00);
            continue;
        }
        int acs = (int)rng.below(kind == 3 ? 40 : 12);
        for (int a = 0; a < acs; a++) {
            uint16_t run = (uint16_t)rng.below(kind == 3 ? 8 : 3);
            p.push_back((uint16_t)(run << 10 | (rng.next() & 0x3FF)));
        }
        if (rng.below(5) != 0)
            p.push_back(0xFE00);
    }
    return p;
}

void random_setup(Rng& rng, RefDecoder& r, bool realistic)
{
    for (int i = 0; i < 64; i++) {
        r.qy[i] = (uint8_t)(rng.below(8) == 0 ? 0 : rng.below(64));
        r.qc[i] = (uint8_t)(rng.below(8) == 0 ? 0 : rng.below(64));
    }
    for (int i = 0; i < 64; i++)
        r.P[i] = realistic ? (int16_t)(rng.below(2) ? 0x5A82 : -0x30FC) : (int16_t)rng.next();
}

class MdecDecode : public ::testing::Test {
protected:
    void SetUp() override
    {
        psx_cycle_count = 1000000;
        mdec_init();
    }
};

struct Format {
    int depth;
    bool is_signed, bit15;
};

}  // namespace

TEST_F(MdecDecode, RandomStreamsMatchTheReferenceInEveryFormat)
{
    const Format formats[] = {{0, false, false}, {1, true, false}, {2, false, false},
                              {2, true, false},  {3, false, true}, {3, true, false}};
    Rng rng{12345};
    bool seen[256] = {};
    for (int round = 0; round < 24; round++) {
        RefDecoder r;
        // Rounds divisible by 3 coincide with formats 0 and 3, so those get the two-valued matrix
        // and the other four get entries from the full 16-bit range.
        random_setup(rng, r, round % 3 == 0);
        load_tables(r);
        const Format& f = formats[round % 6];
        r.depth = f.depth;
        r.is_signed = f.is_signed;
        r.bit15 = f.bit15;
        std::vector<uint16_t> p = random_stream(rng, 6 * (1 + (int)rng.below(4)) + (int)rng.below(6));
        // Padded here so that the reference sees the very list the device receives; otherwise pos
        // could differ by one.
        if (p.size() % 2)
            p.push_back(0xFE00);
        r.decode(p);
        std::vector<uint8_t> got = decode_on_device(r, p);
        ASSERT_EQ(got, r.out) << "round " << round;
        for (uint8_t b : got)
            seen[b] = true;
        MdecDebugState st;
        mdec_debug_get_state(&st);
        EXPECT_EQ(st.decode_stop_reason, r.stop) << "round " << round;
        EXPECT_EQ(st.decode_macroblocks, r.units);
        EXPECT_EQ(st.decode_input_pos, r.pos);
    }
    // The streams reach far beyond mid-grey and the clamps.
    int distinct = 0;
    for (bool b : seen)
        distinct += b;
    EXPECT_GT(distinct, 200);
}

TEST_F(MdecDecode, ZeroScaleMatrixGivesMidGrey)
{
    // decode_on_device reads just the depth and the two format switches of r. Its tables stay
    // unset and none are sent, so the device works with what mdec_init left.
    RefDecoder r;
    r.depth = 1;
    std::vector<uint8_t> mono = decode_on_device(r, {0x0000, 0xFE00});
    EXPECT_EQ(mono, std::vector<uint8_t>(64, 0x80));
    r.depth = 2;
    std::vector<uint16_t> mb;
    for (int b = 0; b < 6; b++)
        mb.insert(mb.end(), {0x0123, 0x0456, 0xFE00});
    EXPECT_EQ(decode_on_device(r, mb), std::vector<uint8_t>(768, 128));
}

TEST_F(MdecDecode, FifteenBitWhiteAndItsSignedAndBit15Forms)
{
    RefDecoder r;
    memset(r.qy, 1, 64);
    memset(r.qc, 1, 64);
    for (int i = 0; i < 64; i++)
        r.P[i] = i < 8 ? 32760 : 0;  // S[0][*] = 4095: DC alone drives the block
    load_tables(r);
    std::vector<uint16_t> mb = {0x0000, 0xFE00, 0x0000, 0xFE00};
    // With Q[0] = 1 the DC is 8168. The first pass gives (4095 * 8168 + 16384) >> 15 = 1021 and
    // the second 128, clamped to 127; adding 128 makes 255, which packs to 31 per colour.
    for (int b = 0; b < 4; b++)
        mb.insert(mb.end(), {0x01FF, 0xFE00});  // e = 511 saturates luminance
    const struct {
        bool is_signed, bit15;
        uint16_t px;
    } cases[] = {{false, false, 0x7FFF}, {false, true, 0xFFFF}, {true, false, 0x3DEF}};
    for (const auto& c : cases) {
        r.depth = 3;
        r.is_signed = c.is_signed;
        r.bit15 = c.bit15;
        std::vector<uint8_t> out = decode_on_device(r, mb);
        ASSERT_EQ(out.size(), 512u);
        r.decode(mb);
        EXPECT_EQ(out, r.out);
        EXPECT_EQ(out[0] | out[1] << 8, c.px);
    }
}

TEST_F(MdecDecode, InputEndingAfterSecondCbStopsWithOneMacroblock)
{
    RefDecoder r;
    r.depth = 2;
    std::vector<uint16_t> p;
    // Six blocks complete a macroblock and two are left over, so the reason is 2 + 2 = 4.
    // decode_blocks includes the two leftovers.
    for (int b = 0; b < 8; b++)
        p.insert(p.end(), {0x0010, 0xFE00});
    EXPECT_EQ(decode_on_device(r, p).size(), 768u);
    MdecDebugState st;
    mdec_debug_get_state(&st);
    EXPECT_EQ(st.decode_stop_reason, 4u);
    EXPECT_EQ(st.decode_macroblocks, 1u);
    EXPECT_EQ(st.decode_blocks, 8u);
    EXPECT_EQ(mdec_last_color_decode_cycle, psx_cycle_count);
}

TEST_F(MdecDecode, RunPastTheEndAndTrailingPaddingFollowTheReference)
{
    RefDecoder r;
    Rng rng{99};
    random_setup(rng, r, false);
    load_tables(r);
    r.depth = 0;
    // A run that passes 63 ends the block without 0xFE00; the last halfword
    // 0xFE00 is taken as a DC value.
    std::vector<uint16_t> p = {0x0155, 0x0021, (uint16_t)(62u << 10 | 0x21), (uint16_t)(3u << 10 | 5),
                               0x0003, 0xFE00, 0xFE00, 0xFE00};
    // The first block uses three halfwords: the run of 62 takes k from 1 to 64. The second has 3
    // << 10 | 5 as its DC and stops at the first 0xFE00. The third skips one 0xFE00 and takes the
    // last as its DC, which makes 3 units.
    r.decode(p);
    EXPECT_EQ(decode_on_device(r, p), r.out);
    EXPECT_EQ(r.units, 3u);
}
