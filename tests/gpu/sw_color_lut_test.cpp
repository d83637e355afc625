// Display colour table: screen kind names, the passthrough table, the
// screen looks and the matrix routines.
#include <gtest/gtest.h>

#include "gpu/color_lut.h"

namespace {

struct Rgb {
    uint8_t r, g, b;
};

// Builds a table for one colour, maps it and destroys the table again, so cases share no state. If
// creation fails, the failure is recorded and black is returned instead of mapping through a null
// table.
Rgb map(int32_t kind, uint32_t colour, int32_t target = kSrgb)
{
    const ColorLutConfig cfg = {kind, -1.0, target};
    ColorLut* lut = color_lut_create(&cfg);
    EXPECT_NE(lut, nullptr);
    Rgb o{};
    if (!lut)
        return o;
    color_lut_map555(lut, colour, &o.r, &o.g, &o.b);
    color_lut_destroy(lut);
    return o;
}

} // namespace

TEST(SwColorLut, ScreenKindNames)
{
    // Names must match exactly: another case, an empty string or a trailing blank is refused. The
    // refused rows expect kind 9, the value seeded before each call, which shows that a failed
    // lookup leaves the output untouched.
    const struct {
        const char* name;
        bool ok;
        int32_t kind;
    } cases[] = {{"raw", true, 0}, {"crt", true, 1}, {"composite", true, 2}, {"trinitron", true, 3},
                 {"CRT", false, 9}, {"", false, 9}, {"crt ", false, 9}};
    for (const auto& c : cases) {
        int32_t kind = 9;
        EXPECT_EQ(screen_kind_from_name(c.name, &kind), c.ok) << c.name;
        EXPECT_EQ(kind, c.kind) << c.name;
    }
    int32_t kind = 9;
    EXPECT_FALSE(screen_kind_from_name(nullptr, &kind));
    EXPECT_EQ(kind, 9);
}

TEST(SwColorLut, RawIsPassthroughExpansion)
{
    // A null configuration is accepted and yields the passthrough table.
    ColorLut* lut = color_lut_create(nullptr);
    ASSERT_NE(lut, nullptr);
    EXPECT_EQ(color_lut_is_passthrough(lut), 1);
    color_lut_destroy(lut);
    // Red sits in the low five bits. Expansion to eight bits repeats the top bits at the bottom,
    // so red 16 becomes 16 << 3 | 16 >> 2 = 132, and 31 reaches a full 255.
    const Rgb w = map(0, 0x7FFF), k = map(0, 0x0000), r = map(0, 0x0010), m = map(0, 0x8000 | 0x7FFF);
    EXPECT_EQ(w.r, 255);
    EXPECT_EQ(w.b, 255);
    EXPECT_EQ(k.g, 0);
    EXPECT_EQ(r.r, 132);
    EXPECT_EQ(m.g, 255); // bit 15 ignored
    EXPECT_EQ(color_lut_is_passthrough(nullptr), 0);
}

TEST(SwColorLut, ScreenLooks)
{
    // The inputs are black and white, so one expected value serves all three channels. Kind 1
    // lifts black to 13 and lowers white to 246, which narrows the range at both ends.
    const struct {
        int32_t kind;
        uint32_t colour;
        uint8_t v;
    } cases[] = {{1, 0x0000, 13}, {1, 0x7FFF, 246}, {2, 0x0000, 29}, {3, 0x0000, 7}};
    for (const auto& c : cases) {
        const Rgb o = map(c.kind, c.colour);
        EXPECT_EQ(o.r, c.v) << c.kind;
        EXPECT_EQ(o.g, c.v) << c.kind;
        EXPECT_EQ(o.b, c.v) << c.kind;
    }
    const ColorLutConfig cfg = {1, -1.0, kSrgb};
    ColorLut* lut = color_lut_create(&cfg);
    EXPECT_EQ(color_lut_is_passthrough(lut), 0);
    color_lut_destroy(lut);
}

TEST(SwColorLut, CombinedMatricesMatchReference)
{
    // Each array holds x, y pairs for red, green, blue and white. All four share one white point,
    // so white must map to white and each expected row sums to 1 within rounding, such as 0.939542
    // + 0.050181 + 0.010277.
    const double srgb[8] = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.329};
    const double p3[8] = {0.68, 0.32, 0.265, 0.69, 0.15, 0.06, 0.3127, 0.329};
    const double crt[8] = {0.63, 0.34, 0.31, 0.595, 0.155, 0.07, 0.3127, 0.329};
    const double trin[8] = {0.625, 0.34, 0.28, 0.595, 0.155, 0.07, 0.3127, 0.329};
    const struct {
        const double* screen;
        const double* target;
        double k[3][3];
    } cases[] = {
        {crt, srgb, {{0.939542, 0.050181, 0.010277}, {0.017772, 0.965793, 0.016435}, {-0.001622, -0.004370, 1.005991}}},
        {crt, p3, {{0.775893, 0.212737, 0.011370}, {0.048370, 0.935400, 0.016230}, {0.015860, 0.066799, 0.917341}}},
        {trin, srgb, {{1.068716, -0.078610, 0.009894}, {0.024106, 0.960071, 0.015823}, {0.001734, 0.029741, 0.968525}}},
        {trin, p3, {{0.883258, 0.105796, 0.010946}, {0.058781, 0.925593, 0.015626}, {0.021581, 0.095244, 0.883175}}},
    };
    for (const auto& c : cases) {
        double s[3][3], t[3][3], ti[3][3];
        rgb_to_xyz(s, c.screen);
        rgb_to_xyz(t, c.target);
        mat_inverse(ti, t);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) {
                // Entry (i, j) of inverse(target) * screen: screen RGB goes to XYZ first, then
                // into the target's RGB. Swapping the factors would give a different matrix.
                const double k = ti[i][0] * s[0][j] + ti[i][1] * s[1][j] + ti[i][2] * s[2][j];
                // The references carry six decimals, so the tolerance only has to cover their
                // rounding.
                EXPECT_NEAR(k, c.k[i][j], 2e-6);
            }
    }
}
