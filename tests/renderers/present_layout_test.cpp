// Where pictures and overlays land in the window, the present tile map and
// the skip rule: the arithmetic the hardware presenters share.
#include <gtest/gtest.h>

#include "renderers/present_layout.h"
#include "case_names.h"

namespace {

struct ViewportCase {
    int32_t win_w, win_h, num, den;
    PresentBox want;
};

void PrintTo(const ViewportCase& c, std::ostream* os) { *os << c.win_w << "x" << c.win_h << " at " << c.num << ":" << c.den; }

class PresentViewport : public testing::TestWithParam<ViewportCase> {};

TEST_P(PresentViewport, LetterboxesToTheAspect)
{
    const ViewportCase& c = GetParam();
    const PresentBox b = present_display_viewport(c.win_w, c.win_h, c.num, c.den);
    EXPECT_EQ(b.x, c.want.x);
    EXPECT_EQ(b.y, c.want.y);
    EXPECT_EQ(b.w, c.want.w);
    EXPECT_EQ(b.h, c.want.h);
    const bool covers = b.x == 0 && b.y == 0 && b.w == c.win_w && b.h == c.win_h;
    EXPECT_EQ(present_box_leaves_borders(b, c.win_w, c.win_h) != 0, !covers);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PresentViewport,
    testing::Values(ViewportCase{1920, 1080, 4, 3, {240, 0, 1440, 1080}},  // wider window: pillarbox
                    ViewportCase{1000, 1000, 4, 3, {0, 125, 1000, 750}},   // taller window: letterbox
                    ViewportCase{640, 480, 4, 3, {0, 0, 640, 480}},        // exact fit
                    ViewportCase{1920, 1080, 16, 9, {0, 0, 1920, 1080}},
                    ViewportCase{1280, 1024, 16, 9, {0, 152, 1280, 720}},
                    ViewportCase{1921, 1080, 4, 3, {240, 0, 1440, 1080}},  // odd remainder stays on the right
                    ViewportCase{800, 600, 0, 3, {0, 0, 800, 600}}), kvtest::CaseName());     // a bad ratio is 4:3

TEST(PresentLayout, CpuImageRowsKeepTheirShareOfTheFrame)
{
    const PresentBox vp = {240, 0, 1440, 1080};
    // 160 rows take two thirds of the height, centred.
    PresentBox b = present_cpu_rows_box(vp, 160);
    EXPECT_EQ(b.h, 720);
    EXPECT_EQ(b.y, 180);
    EXPECT_EQ(b.x, 240);
    EXPECT_EQ(b.w, 1440);
    // A 224-line movie is letterboxed too, not stretched.
    b = present_cpu_rows_box(vp, 224);
    EXPECT_EQ(b.h, 1008);
    EXPECT_EQ(b.y, 36);
    // 240 lines and more fill the box; a tiny image keeps one row.
    EXPECT_EQ(present_cpu_rows_box(vp, 240).h, 1080);
    EXPECT_EQ(present_cpu_rows_box(vp, 480).h, 1080);
    EXPECT_EQ(present_cpu_rows_box(PresentBox{0, 0, 10, 100}, 1).h, 1);
    // Active columns: the left share of the box.
    b = present_active_columns_box(vp, 640, 320);
    EXPECT_EQ(b.x, 240);
    EXPECT_EQ(b.w, 720);
    EXPECT_EQ(present_active_columns_box(vp, 640, 0).w, 1440);
    EXPECT_EQ(present_active_columns_box(vp, 640, 640).w, 1440);
}

TEST(PresentLayout, HeldWindowCopyKeepsItsShape)
{
    // Same shape: fills the window.
    PresentBox b = present_hold_fit(320, 240, 640, 480);
    EXPECT_EQ(b.w, 640);
    EXPECT_EQ(b.h, 480);
    // Into a wider window: pillarboxed.
    b = present_hold_fit(320, 240, 400, 240);
    EXPECT_EQ(b.x, 40);
    EXPECT_EQ(b.w, 320);
    EXPECT_EQ(b.h, 240);
    // Into a taller window: letterboxed.
    b = present_hold_fit(320, 240, 320, 400);
    EXPECT_EQ(b.y, 80);
    EXPECT_EQ(b.h, 240);
    EXPECT_EQ(b.w, 320);
}

TEST(PresentLayout, OverlayBoxesAreClippedAtTheWindowEdges)
{
    // Clipping at the right and bottom edges.
    PresentBox c = {600, 450, 100, 100};
    ASSERT_TRUE(present_box_clip_to_window(&c, 640, 480));
    EXPECT_EQ(c.w, 40);
    EXPECT_EQ(c.h, 30);
    PresentBox gone = {640, 0, 10, 10};
    EXPECT_FALSE(present_box_clip_to_window(&gone, 640, 480));
}

TEST(PresentLayout, TextureRectangleEdges)
{
    float uv[4];
    present_texture_rect(0, 0, 320, 240, 1024, 512, 0, uv);
    EXPECT_FLOAT_EQ(uv[0], 0.0f);
    EXPECT_FLOAT_EQ(uv[2], 320.0f / 1024.0f);
    EXPECT_FLOAT_EQ(uv[3], 240.0f / 512.0f);
    present_texture_rect(0, 0, 320, 240, 1024, 512, 1, uv);
    EXPECT_FLOAT_EQ(uv[0], 0.5f / 1024.0f);
    EXPECT_FLOAT_EQ(uv[2], 319.5f / 1024.0f);
    EXPECT_FLOAT_EQ(uv[1], 0.5f / 512.0f);
}

TEST(PresentTiles, MarkTestClearAndRows)
{
    PresentTiles t = {};
    EXPECT_FALSE(present_tiles_any(&t, 0, 0, 1023, 511));
    present_tiles_mark(&t, 100, 100, 100, 100);
    EXPECT_TRUE(present_tiles_any(&t, 96, 96, 111, 111)) << "the same 16 x 16 tile";
    EXPECT_FALSE(present_tiles_any(&t, 112, 96, 200, 111)) << "the next tile to the right";
    EXPECT_FALSE(present_tiles_any(&t, 0, 0, -1, 10)) << "an empty rectangle has no tiles";
    EXPECT_TRUE(present_tiles_any_rows(&t, 96, 96));
    EXPECT_FALSE(present_tiles_any_rows(&t, 200, 300));
    present_tiles_clear(&t, 0, 0, 319, 239);
    EXPECT_FALSE(present_tiles_any(&t, 0, 0, 1023, 511));
    // Clipping to VRAM, and the full-width row mask.
    present_tiles_mark(&t, -50, 500, 5000, 900);
    EXPECT_TRUE(present_tiles_any(&t, 1008, 496, 1023, 511));
    EXPECT_TRUE(present_tiles_any(&t, 0, 496, 15, 511));
    present_tiles_clear_rows(&t, 500, 511);
    EXPECT_FALSE(present_tiles_any_rows(&t, 0, 511));
    present_tiles_set_all(&t);
    EXPECT_TRUE(present_tiles_any(&t, 1023, 511, 1023, 511));
}

TEST(PresentSkip, OnlyAnUnchangedUnforcedPictureWithNothingOwningTheCadence)
{
    const PresentSkipQuery base = {0, 1, 0, 0, 0, 0};
    EXPECT_TRUE(present_may_skip(&base));
    // Each change alone makes the present happen.
    const struct {
        int32_t PresentSkipQuery::*field;
        int32_t value;
    } changes[] = {
        {&PresentSkipQuery::forced_remaining, 1}, {&PresentSkipQuery::same_source, 0},
        {&PresentSkipQuery::tiles_dirty, 1},      {&PresentSkipQuery::overlay_needs, 1},
        {&PresentSkipQuery::vsync_owns_cadence, 1}, {&PresentSkipQuery::blend_owns_cadence, 1},
    };
    for (const auto& c : changes) {
        PresentSkipQuery q = base;
        q.*c.field = c.value;
        EXPECT_FALSE(present_may_skip(&q)) << &c - changes;
    }
}

} // namespace
