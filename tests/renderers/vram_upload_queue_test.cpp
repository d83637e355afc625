// The upload queue both hardware renderers share: merging, wrapping and
// what happens when it is full.
#include <gtest/gtest.h>

#include <vector>

#include "renderers/vram_upload_queue.h"
#include "case_names.h"

namespace {

// The flush callback takes no arguments, so the tests watch it through globals. The count outlives
// a test, so a test that checks it sets it to 0 first.
int g_flushes = 0;
// The queue count_flush empties. It points at a test's local queue, so a test that expects that
// callback to run must set it first.
UploadQueue* g_flushed = nullptr;

// Plays a flush that succeeds: the queue is empty on return, which leaves room for the rectangle
// being added.
void count_flush(void)
{
    g_flushes++;
    upload_queue_clear(g_flushed);
}

struct R {
    int32_t x0, y0, x1, y1;
};

// Copies the queue into a list, so one comparison covers the count, the corners and the order.
std::vector<R> pending(const UploadQueue& q)
{
    std::vector<R> out;
    for (int32_t i = 0; i < q.n; i++)
        out.push_back({q.rects[i].x0, q.rects[i].y0, q.rects[i].x1, q.rects[i].y1});
    return out;
}

bool operator==(const R& a, const R& b) { return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1; }

struct MergeCase {
    const char* name;
    R first, second;
    std::vector<R> expect;
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class UploadMerge : public testing::TestWithParam<MergeCase> {};

} // namespace

TEST_P(UploadMerge, SecondRectangle)
{
    const MergeCase& c = GetParam();
    UploadQueue q;
    upload_queue_init(&q, 16);
    upload_queue_add(&q, c.first.x0, c.first.y0, c.first.x1, c.first.y1, 1, nullptr);
    upload_queue_add(&q, c.second.x0, c.second.y0, c.second.x1, c.second.y1, 1, nullptr);
    EXPECT_EQ(pending(q), c.expect);
}

// Corners are inclusive. Columns 0..9 and 10..30 on the same rows 5..8 touch, and their union is
// exactly 0..30. With 11..30, column 10 belongs to neither, so both stay. An x1 of 4 below an x0
// of 5 is empty.
INSTANTIATE_TEST_SUITE_P(
    Rules, UploadMerge,
    testing::Values(MergeCase{"inside_changes_nothing", {0, 0, 99, 99}, {10, 10, 20, 20}, {{0, 0, 99, 99}}},
                    MergeCase{"containing_replaces", {10, 10, 20, 20}, {0, 0, 99, 99}, {{0, 0, 99, 99}}},
                    MergeCase{"side_by_side_rows_merge", {0, 5, 9, 8}, {10, 5, 30, 8}, {{0, 5, 30, 8}}},
                    MergeCase{"overlapping_rows_merge", {0, 5, 19, 8}, {10, 5, 30, 8}, {{0, 5, 30, 8}}},
                    MergeCase{"above_below_columns_merge", {4, 0, 9, 9}, {4, 10, 9, 12}, {{4, 0, 9, 12}}},
                    MergeCase{"gap_keeps_both", {0, 5, 9, 8}, {11, 5, 30, 8}, {{0, 5, 9, 8}, {11, 5, 30, 8}}},
                    MergeCase{"other_rows_keep_both", {0, 5, 9, 8}, {10, 5, 30, 9}, {{0, 5, 9, 8}, {10, 5, 30, 9}}},
                    MergeCase{"cut_to_vram", {1000, 500, 1100, 600}, {0, 0, 0, 0}, {{1000, 500, 1023, 511}, {0, 0, 0, 0}}},
                    MergeCase{"empty_dropped", {5, 5, 4, 9}, {0, 0, 0, 0}, {{0, 0, 0, 0}}}),
    [](const testing::TestParamInfo<MergeCase>& i) { return std::string(i.param.name); });

TEST(UploadQueue, SeventeenthDistinctRectangleFlushesFirstWhenReady)
{
    UploadQueue q;
    upload_queue_init(&q, 16);
    g_flushed = &q;
    g_flushes = 0;
    // Single pixels at x 0, 10, up to 150 never touch, so nothing merges and all 16 places fill.
    for (int i = 0; i < 16; i++)
        upload_queue_add(&q, i * 10, 0, i * 10, 0, 1, count_flush);
    EXPECT_EQ(q.n, 16);
    EXPECT_EQ(g_flushes, 0);
    // The flush has to run before the new rectangle is stored, otherwise count_flush would clear
    // that one too.
    upload_queue_add(&q, 500, 0, 500, 0, 1, count_flush);
    EXPECT_EQ(g_flushes, 1);
    EXPECT_EQ(pending(q), (std::vector<R>{{500, 0, 500, 0}}));
}

TEST(UploadQueue, FullQueueCollapsesWhenNotReady)
{
    UploadQueue q;
    upload_queue_init(&q, 16);
    g_flushes = 0;
    for (int i = 0; i < 16; i++)
        upload_queue_add(&q, i * 10, i, i * 10, i, 0, count_flush);
    // The 16 points span 0,0 to 150,15. With the new rectangle the bounding box becomes 0,0 to
    // 501,301.
    upload_queue_add(&q, 500, 300, 501, 301, 0, count_flush);
    EXPECT_EQ(g_flushes, 0);
    EXPECT_EQ(pending(q), (std::vector<R>{{0, 0, 501, 301}}));
}

// Counts the call but leaves the queue full, as a flush that could not upload would.
void failing_flush(void) { g_flushes++; }

TEST(UploadQueue, FullQueueWhoseFlushFailsCollapsesInsteadOfLosingRectangles)
{
    UploadQueue q;
    upload_queue_init(&q, 16);
    g_flushes = 0;
    for (int i = 0; i < 16; i++)
        upload_queue_add(&q, i * 10, i, i * 10, i, 1, failing_flush);
    upload_queue_add(&q, 500, 300, 501, 301, 1, failing_flush);
    // One attempt only, then the same collapse as when not ready.
    EXPECT_EQ(g_flushes, 1);
    EXPECT_EQ(pending(q), (std::vector<R>{{0, 0, 501, 301}}));
}

TEST(UploadQueue, CapacityIsThePeersChoice)
{
    UploadQueue q;
    upload_queue_init(&q, 64);
    for (int i = 0; i < 64; i++)
        upload_queue_add(&q, i * 10, 0, i * 10, 0, 0, nullptr);
    EXPECT_EQ(q.n, 64);
    upload_queue_add(&q, 700, 5, 700, 5, 0, nullptr);
    EXPECT_EQ(q.n, 1);
}

TEST(UploadQueue, TransfersSplitAtTheEdges)
{
    struct Case {
        int32_t x, y, w, h;
        std::vector<R> parts;
    };
    // 16 columns from 1016 give 1016..1023 and 0..7. A start of 2148,532 wraps to 100,20, and a
    // size beyond VRAM is cut to all of it.
    const Case cases[] = {
        {1016, 0, 16, 16, {{1016, 0, 1023, 15}, {0, 0, 7, 15}}},
        {1020, 510, 8, 4, {{1020, 510, 1023, 511}, {0, 510, 3, 511}, {1020, 0, 1023, 1}, {0, 0, 3, 1}}},
        {100 + 2048, 20 + 512, 5, 5, {{100, 20, 104, 24}}},
        {0, 0, 2000, 900, {{0, 0, 1023, 511}}},
        {5, 5, 0, 10, {}},
    };
    for (const Case& c : cases) {
        // Four is the most a split gives: two column ranges times two row ranges.
        UploadRect out[4];
        const int32_t n = vram_wrap_split(c.x, c.y, c.w, c.h, out);
        std::vector<R> got;
        for (int32_t i = 0; i < n; i++)
            got.push_back({out[i].x0, out[i].y0, out[i].x1, out[i].y1});
        EXPECT_EQ(got, c.parts) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }
    UploadQueue q;
    upload_queue_init(&q, 16);
    upload_queue_add_transfer(&q, 1020, 510, 8, 4, 1, nullptr);
    // The four parts sit in opposite corners of VRAM, so none of them merge.
    EXPECT_EQ(q.n, 4);
}
