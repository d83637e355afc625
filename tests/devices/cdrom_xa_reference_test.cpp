// The XA-ADPCM decoder against a reference written here from the documented
// formulas: 18 sound groups of 128 bytes, per sound unit a shift and one of
// four prediction filters, then linear resampling to 44100 Hz. Random nibbles
// and parameters cover every filter and range at both rates, mono and
// stereo, over several sectors so the decoder's history carries across.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "devices/cdrom_internal.h"
#include "case_names.h"

namespace {

struct Frame {
    int32_t l, r;
    bool operator==(const Frame& o) const { return l == o.l && r == o.r; }
};

// Prediction filter coefficients (in 64ths) of the CD-ROM XA format.
const int32_t kPos[4] = {0, 60, 115, 98};
const int32_t kNeg[4] = {0, 0, -52, -55};

int32_t floor_div(int32_t a, int32_t b)
{
    int32_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

struct History {
    int32_t older = 0, old = 0;
};

// One sound unit of 28 samples: unit u of the group takes the low nibbles
// (even u) or high nibbles (odd u) of the bytes 16 + u / 2 + 4 * j.
std::vector<int32_t> reference_unit(const uint8_t* group, int u, History& h)
{
    const uint8_t param = group[4 + u];
    const int range = param & 0x0F;
    const int shift = range < 13 ? 12 - range : 0;
    const int filter = (param >> 4) & 3;
    std::vector<int32_t> out;
    for (int j = 0; j < 28; ++j) {
        const uint8_t byte = group[16 + u / 2 + 4 * j];
        int32_t nibble = (u & 1) ? byte >> 4 : byte & 0x0F;
        if (nibble >= 8)
            nibble -= 16;
        int32_t s = nibble * (1 << shift) + floor_div(h.old * kPos[filter] + h.older * kNeg[filter] + 32, 64);
        s = std::min(32767, std::max(-32768, s));
        h.older = h.old;
        h.old = s;
        out.push_back(s);
    }
    return out;
}

std::vector<Frame> reference_decode(const uint8_t* sector, bool stereo, History& left, History& right)
{
    std::vector<Frame> frames;
    for (int g = 0; g < 18; ++g) {
        const uint8_t* group = sector + 24 + 128 * g;
        for (int pair = 0; pair < 4; ++pair) {
            if (stereo) {
                const std::vector<int32_t> l = reference_unit(group, 2 * pair, left);
                const std::vector<int32_t> r = reference_unit(group, 2 * pair + 1, right);
                for (int j = 0; j < 28; ++j)
                    frames.push_back({l[j], r[j]});
            } else {
                for (int u = 2 * pair; u <= 2 * pair + 1; ++u)
                    for (int32_t s : reference_unit(group, u, left))
                        frames.push_back({s, s});
            }
        }
    }
    return frames;
}

// Linear interpolation, stepping the source position by rate/44100 per
// output frame; the fraction truncates toward zero.
std::vector<Frame> reference_resample(const std::vector<Frame>& in, int32_t rate)
{
    std::vector<Frame> out;
    size_t j = 0;
    int32_t w = 0;
    while (j < in.size() && out.size() < 9408) {
        const Frame& a = in[j];
        const Frame& b = in[j + 1 < in.size() ? j + 1 : j];
        // The product needs more than 32 bits: a full-scale swing times a
        // fraction close to one.
        out.push_back({a.l + (int32_t)((int64_t)(b.l - a.l) * w / 44100),
                       a.r + (int32_t)((int64_t)(b.r - a.r) * w / 44100)});
        w += rate;
        if (w >= 44100) {
            w -= 44100;
            ++j;
        }
    }
    return out;
}

struct XaCase {
    const char* name;
    uint8_t coding;
};

void PrintTo(const XaCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class XaReferenceTest : public ::testing::TestWithParam<XaCase> {};

TEST_P(XaReferenceTest, DecoderMatchesTheDocumentedFormulas)
{
    const XaCase& c = GetParam();
    const bool stereo = c.coding & 1;
    const int32_t rate = (c.coding & 0x04) ? 18900 : 37800;
    std::mt19937 rng(0xC0FFEEu + c.coding);
    kvcd::reset_xa();
    History left, right;
    int filters_seen = 0;
    for (int sector = 0; sector < 6; ++sector) {
        std::vector<uint8_t> raw(2352);
        for (uint8_t& b : raw)
            b = (uint8_t)rng();
        // Every filter with every range across the run; nibbles stay random.
        for (int g = 0; g < 18; ++g)
            for (int u = 0; u < 8; ++u) {
                const int k = (sector * 18 + g) * 8 + u;
                raw[24 + 128 * g + 4 + u] = (uint8_t)(((k / 16) % 4) << 4 | (k % 16) | (rng() & 0xC0));
                filters_seen |= 1 << ((k / 16) % 4);
            }
        const std::vector<Frame> want = reference_resample(reference_decode(raw.data(), stereo, left, right), rate);

        std::vector<int16_t> got(9408 * 2);
        const int32_t n = kvcd::xa_decode_sector(raw.data(), c.coding, got.data());
        ASSERT_EQ((size_t)n, want.size()) << "sector " << sector;
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ((Frame{got[2 * i], got[2 * i + 1]}), want[i]) << "sector " << sector << " frame " << i;
        }
    }
    EXPECT_EQ(filters_seen, 0xF);
}

INSTANTIATE_TEST_SUITE_P(Codings, XaReferenceTest,
                         ::testing::Values(XaCase{"Stereo37800", 0x01}, XaCase{"Stereo18900", 0x05},
                                           XaCase{"Mono37800", 0x00}, XaCase{"Mono18900", 0x04}),
                         [](const ::testing::TestParamInfo<XaCase>& i) { return std::string(i.param.name); });

} // namespace
