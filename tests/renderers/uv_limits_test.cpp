// The sampling limits and the one-texel shift of mirrored coordinates that
// both hardware renderers hand their texel fetch, one table per shape.
#include <gtest/gtest.h>

#include <string>

#include "renderers/uv_limits.h"

namespace {

struct TriangleAxisCase {
    const char* name;
    int32_t x[3], y[3], t[3];
    float lo, hi;       // limits
    int32_t shifted[3]; // coordinates afterwards
};
void PrintTo(const TriangleAxisCase& c, std::ostream* os) { *os << c.name; }

const TriangleAxisCase kTriangleAxis[] = {
    // Increasing along x only: the last texel named is the last sampled.
    {"increasing_lowers_max", {0, 10, 0}, {0, 0, 10}, {0, 10, 0}, 0, 9, {0, 10, 0}},
    // The same triangle wound the other way: the area's sign is undone.
    {"other_winding_same_limits", {0, 0, 10}, {0, 10, 0}, {0, 0, 10}, 0, 9, {0, 0, 10}},
    // Decreasing along x: the minimum rises and every coordinate moves up.
    {"decreasing_raises_min_and_shifts", {0, 10, 0}, {0, 0, 10}, {10, 0, 10}, 1, 10, {11, 1, 11}},
    // Along y only.
    {"increasing_along_y", {0, 10, 0}, {0, 0, 10}, {0, 0, 20}, 0, 19, {0, 0, 20}},
    // Changing along both screen axes: left as named.
    {"both_axes_unchanged", {0, 10, 0}, {0, 0, 10}, {0, 10, 10}, 0, 10, {0, 10, 10}},
    // No area: no adjustment.
    {"collinear_unchanged", {0, 5, 10}, {0, 5, 10}, {0, 5, 10}, 0, 10, {0, 5, 10}},
    // One coordinate everywhere.
    {"constant_unchanged", {0, 10, 0}, {0, 0, 10}, {7, 7, 7}, 7, 7, {7, 7, 7}},
    // Limits are taken inside the 256-texel page.
    {"second_block_wraps", {0, 10, 0}, {0, 0, 10}, {260, 270, 260}, 4, 13, {260, 270, 260}},
    // A range over two blocks samples the whole page.
    {"two_blocks_full_range", {0, 10, 0}, {0, 0, 10}, {250, 262, 250}, 0, 255, {250, 262, 250}},
};

class UvTriangleAxis : public testing::TestWithParam<TriangleAxisCase> {};

TEST_P(UvTriangleAxis, LimitsAndShift)
{
    const TriangleAxisCase& c = GetParam();
    int32_t t[3] = {c.t[0], c.t[1], c.t[2]};
    float lo = -1, hi = -1;
    uv_triangle_axis(c.x, c.y, t, &lo, &hi, 1);
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(t[i], c.shifted[i]) << "coordinate " << i;
    // The bilinear filter keeps the limits and the coordinates as named.
    int32_t f[3] = {c.t[0], c.t[1], c.t[2]};
    uv_triangle_axis(c.x, c.y, f, &lo, &hi, 0);
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(f[i], c.t[i]) << "filtered coordinate " << i;
}

INSTANTIATE_TEST_SUITE_P(Table, UvTriangleAxis, testing::ValuesIn(kTriangleAxis),
                         [](const testing::TestParamInfo<TriangleAxisCase>& i) { return std::string(i.param.name); });

struct RectAxisCase {
    const char* name;
    int32_t a, b;
    float lo, hi;
    int32_t a_after, b_after;
};
void PrintTo(const RectAxisCase& c, std::ostream* os) { *os << c.name; }

const RectAxisCase kRectAxis[] = {
    {"increasing_lowers_end", 3, 60, 3, 59, 3, 60},
    {"decreasing_raises_start_and_shifts", 60, 3, 4, 60, 61, 4},
    {"empty_range_unchanged", 5, 5, 5, 5, 5, 5},
    {"one_texel_increasing", 5, 6, 5, 5, 5, 6},
    {"second_block_wraps", 259, 266, 3, 9, 259, 266},
    {"two_blocks_full_range", 250, 270, 0, 255, 250, 270},
};

class UvRectAxis : public testing::TestWithParam<RectAxisCase> {};

TEST_P(UvRectAxis, LimitsAndShift)
{
    const RectAxisCase& c = GetParam();
    int32_t a = c.a, b = c.b;
    float lo = -1, hi = -1;
    uv_rect_axis(&a, &b, &lo, &hi, 1);
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
    EXPECT_EQ(a, c.a_after);
    EXPECT_EQ(b, c.b_after);
    // The bilinear filter keeps the limits and the coordinates as named.
    a = c.a;
    b = c.b;
    uv_rect_axis(&a, &b, &lo, &hi, 0);
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
}

INSTANTIATE_TEST_SUITE_P(Table, UvRectAxis, testing::ValuesIn(kRectAxis),
                         [](const testing::TestParamInfo<RectAxisCase>& i) { return std::string(i.param.name); });

} // namespace
