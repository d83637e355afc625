// The XA decoder against a plain reference of the same rules: random
// sectors of every coding, decoded one after another so the filter history
// carries over, give the same frames and the same history.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "devices/cdrom_internal.h"

namespace {

// The decoder in its plainest form: one unit at a time, interleaved
// output, the resampler's step d * w / 44100 taken in 64 bits.
struct RefXa {
    // Element 0 is the newest sample and element 1 the one before it. They persist from one decode
    // call to the next, and start at zero to match the decoder after reset_xa.
    int32_t hist_l[2] = {0, 0}, hist_r[2] = {0, 0};

    static int32_t clamp16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

    // Decodes the 28 samples of unit u and writes them stride apart, so that a left and a right
    // unit can interleave in one buffer. The history is read at the start and written back at the
    // end.
    static void unit(const uint8_t* group, int u, int32_t* hist, int16_t* out, int stride)
    {
        static const int32_t k0[4] = {0, 60, 115, 98}, k1[4] = {0, 0, -52, -55};
        const uint8_t p = group[4 + u];
        // Ranges 0 to 12 give shifts 12 to 0, and 13 to 15 fall back to 0. With range 0 a nibble
        // of 7 becomes 7 << 12 = 28672.
        const int32_t shift = (p & 0x0F) < 13 ? 12 - (p & 0x0F) : 0, f = (p >> 4) & 3;
        int32_t s1 = hist[0], s2 = hist[1];
        for (int j = 0; j < 28; ++j) {
            // Two units share each byte column: units 4 and 5 both read bytes 18, 22, 26 and so
            // on, the even one taking the low nibble and the odd one the high.
            const uint8_t b = group[16 + (u >> 1) + 4 * j];
            int32_t n = (u & 1) ? (b >> 4) : (b & 0x0F);
            // Sign-extends the nibble: 8 moves to the top bits as 0x80000000 and comes back as -8.
            n = (int32_t)((uint32_t)n << 28) >> 28;
            // The prediction is in 64ths, and adding 32 before the shift rounds it. The clamped
            // value is what enters the history, so clipping affects the samples that follow.
            const int32_t s = clamp16((int32_t)((uint32_t)n << shift) + ((s1 * k0[f] + s2 * k1[f] + 32) >> 6));
            s2 = s1;
            s1 = s;
            out[j * stride] = (int16_t)s;
        }
        hist[0] = s1;
        hist[1] = s2;
    }

    int32_t decode(const uint8_t* raw, uint8_t coding, int16_t* out)
    {
        const int32_t rate_bits = (coding >> 2) & 3;
        // Codings with a reserved rate or a sample size other than 4 bits yield no frames and
        // leave the history as it was.
        if (rate_bits >= 2 || ((coding >> 4) & 3) != 0)
            return 0;
        const bool stereo = coding & 1;
        // Room for the larger case, mono: 18 groups * 8 units * 28 samples = 4032 frames. Stereo
        // fills half of that.
        std::vector<int16_t> in(4032 * 2);
        int32_t frames = 0;
        for (int grp = 0; grp < 18; ++grp) {
            // The first 24 bytes of a raw sector are sync, header and subheader.
            const uint8_t* group = raw + 24 + grp * 128;
            for (int i = 0; i < 4; ++i) {
                if (stereo) {
                    unit(group, 2 * i, hist_l, &in[2 * frames], 2);
                    unit(group, 2 * i + 1, hist_r, &in[2 * frames + 1], 2);
                    frames += 28;
                } else {
                    // Mono units follow one another in time, so all eight run through the left
                    // history in order.
                    for (int u = 0; u < 2; ++u) {
                        unit(group, 2 * i + u, hist_l, &in[2 * frames], 2);
                        for (int k = 0; k < 28; ++k)
                            in[2 * (frames + k) + 1] = in[2 * (frames + k)];
                        frames += 28;
                    }
                }
            }
        }
        // The test compares both histories, so after a mono sector the right one must equal the
        // left.
        if (!stereo) {
            hist_r[0] = hist_l[0];
            hist_r[1] = hist_l[1];
        }
        const int32_t rate = rate_bits ? 18900 : 37800;
        int32_t j = 0, w = 0, k = 0;
        // Mono at 18900 Hz reaches the limit exactly: 4032 * 44100 / 18900 = 9408 frames.
        while (j < frames && k < 9408) {
            // The last frame has no successor and interpolates with itself, which keeps the read
            // inside the decoded frames.
            const int32_t j2 = j + (j < frames - 1);
            const int32_t l = in[2 * j], r = in[2 * j + 1];
            // A swing of 65535 times a w of 37800 is about 2.48 billion, too much for 32 signed
            // bits.
            const auto lerp = [w](int32_t a, int32_t b) { return (int16_t)(a + (int64_t)(b - a) * w / 44100); };
            out[2 * k] = lerp(l, in[2 * j2]);
            out[2 * k + 1] = stereo ? lerp(r, in[2 * j2 + 1]) : out[2 * k];
            ++k;
            w += rate;
            // Both rates are below 44100, so one subtraction is enough. At 37800, w runs 0, 37800,
            // then 75600 - 44100 = 31500 with j moved on by one.
            if (w >= 44100) {
                j += 1;
                w -= 44100;
            }
        }
        return k;
    }
};

// Full-scale samples alternating every row: the largest steps there are.
std::vector<uint8_t> swinging_sector()
{
    // Zero parameter bytes mean shift 12 and no prediction, so rows alternate between 28672
    // (nibble 7) and -32768 (nibble 8). Both nibbles of a byte are equal, which gives every unit
    // the same swing.
    std::vector<uint8_t> s(2352, 0);
    for (int g = 0; g < 18; ++g)
        for (int j = 0; j < 28; ++j)
            for (int c = 0; c < 4; ++c)
                s[24 + g * 128 + 16 + 4 * j + c] = (j & 1) ? 0x88 : 0x77;
    return s;
}

std::vector<uint8_t> random_sector(std::mt19937& rng, bool loud)
{
    std::vector<uint8_t> s(2352);
    for (auto& b : s)
        b = (uint8_t)rng();
    // Bytes 4 to 11 hold the unit parameters. 0x20 and 0x30 select filter 2 or 3 with range 0,
    // which is shift 12.
    if (loud) // the largest shift and the steepest filters: full-scale swings
        for (int g = 0; g < 18; ++g)
            for (int i = 4; i < 16; ++i)
                s[24 + g * 128 + i] = (uint8_t)(0x20 + (rng() & 0x10));
    return s;
}

} // namespace

TEST(CdromXaDecoder, MatchesTheReferenceForEveryCoding)
{
    // A fixed seed repeats the same sectors in each run, so a reported sample index can be
    // reproduced.
    std::mt19937 rng(26);
    static int16_t got[9408 * 2], want[9408 * 2];
    for (uint8_t coding : {0x00, 0x01, 0x04, 0x05}) {
        // The new reference and reset_xa both start from zero history. They belong together, once
        // per coding and not per sector, or the carry-over would go untested.
        RefXa ref;
        kvcd::reset_xa();
        for (int sector = 0; sector < 40; ++sector) {
            // Sectors 5, 15, 25 and 35 are the swinging ones. Sectors 15 and 35 would also qualify
            // as loud, but the first test wins.
            const std::vector<uint8_t> s = sector % 10 == 5 ? swinging_sector() : random_sector(rng, sector % 4 == 3);
            const int32_t n = kvcd::xa_decode_sector(s.data(), coding, got);
            ASSERT_EQ(n, ref.decode(s.data(), coding, want)) << "coding " << int(coding);
            for (int32_t i = 0; i < 2 * n; ++i)
                ASSERT_EQ(got[i], want[i]) << "coding " << int(coding) << " sector " << sector << " sample " << i;
            // Checked after each sector, so a wrong carry-over is caught where it arises and not
            // as a sample mismatch in the next sector.
            ASSERT_EQ(kvcd::g.xa_hist_l[0], ref.hist_l[0]);
            ASSERT_EQ(kvcd::g.xa_hist_l[1], ref.hist_l[1]);
            ASSERT_EQ(kvcd::g.xa_hist_r[0], ref.hist_r[0]);
            ASSERT_EQ(kvcd::g.xa_hist_r[1], ref.hist_r[1]);
        }
    }
}
