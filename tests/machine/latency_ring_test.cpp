// Latency ring: stamps per host frame against a scripted counter, the
// summary statistics and the raw dump.
#include <gtest/gtest.h>

#include <string>

#include "machine/latency_ring.h"

namespace {

uint64_t g_now = 0;
uint64_t now() { return g_now; }

// 1 MHz counter: one tick is one microsecond.
class LatencyRing : public ::testing::Test {
protected:
    void SetUp() override { latency_ring_set_counter(now, 1000000u); }
    std::string summary(int32_t n)
    {
        char buf[4096];
        int32_t len = latency_ring_summary_json(buf, sizeof buf, n);
        return std::string(buf, (size_t)len);
    }
    std::string dump(int32_t n, int32_t size = 8192)
    {
        std::string buf((size_t)size, '\0');
        int32_t len = latency_ring_dump_json(buf.data(), size, n);
        return buf.substr(0, (size_t)len);
    }
    // A frame starting at t: paced +a, swap from +b to +c (0 = not stamped).
    void frame(uint64_t t, uint64_t a, uint64_t b, uint64_t c)
    {
        g_now = t;
        latency_ring_frame_begin();
        const uint64_t at[3] = {a, b, c};
        for (int32_t phase = 1; phase <= 3; ++phase) {
            if (at[phase - 1] == 0)
                continue;
            g_now = t + at[phase - 1];
            latency_ring_mark(phase);
        }
    }
};

TEST_F(LatencyRing, MarksBeforeTheFirstFrameOrWithBadPhasesAreIgnored)
{
    g_now = 5;
    latency_ring_mark(1);
    latency_ring_restamp_input();
    EXPECT_EQ(dump(0), "[]");
    frame(1000, 0, 0, 0);
    g_now = 1500;
    latency_ring_mark(0);
    latency_ring_mark(4);
    EXPECT_EQ(dump(0), "[{\"f\":0,\"input\":0.0,\"paced\":-1.0,\"swap_begin\":-1.0,\"swap_end\":-1.0}]");
}

TEST_F(LatencyRing, SummaryComputesMeanPercentilesAndCounts)
{
    frame(1000, 50, 100, 110);
    frame(2000, 50, 200, 210);
    frame(3000, 50, 300, 310);
    std::string s = summary(0);
    EXPECT_NE(s.find("\"frames\":3,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"input_to_swap\":{\"mean_us\":200.0,\"min_us\":100.0,\"max_us\":300.0,\"p50_us\":200.0,"
                     "\"p95_us\":300.0,\"n\":3}"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("\"frame_period\":{\"mean_us\":1000.0,\"min_us\":1000.0,\"max_us\":1000.0,\"p50_us\":1000.0,"
                     "\"p95_us\":1000.0,\"n\":2}"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("\"swap_block\":{\"mean_us\":10.0,"), std::string::npos) << s;
}

TEST_F(LatencyRing, UnstampedSwapGivesNoSampleAndDumpsMinusOne)
{
    frame(1000, 20, 0, 0);
    std::string s = summary(0);
    EXPECT_NE(s.find("\"input_to_swap\":{\"mean_us\":0.0,\"min_us\":0.0,\"max_us\":0.0,\"p50_us\":0.0,"
                     "\"p95_us\":0.0,\"n\":0}"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("\"input_to_paced\":{\"mean_us\":20.0,"), std::string::npos) << s;
    EXPECT_EQ(dump(0), "[{\"f\":0,\"input\":0.0,\"paced\":20.0,\"swap_begin\":-1.0,\"swap_end\":-1.0}]");
}

TEST_F(LatencyRing, WindowPairsItsFirstFrameWithTheOneBefore)
{
    for (uint64_t i = 0; i < 10; ++i)
        frame(1000 + 100 * i, 0, 0, 0);
    EXPECT_NE(summary(240).find("\"frame_period\":{\"mean_us\":100.0,\"min_us\":100.0,\"max_us\":100.0,"
                                "\"p50_us\":100.0,\"p95_us\":100.0,\"n\":9}"),
              std::string::npos);
    EXPECT_NE(summary(3).find("\"n\":3}"), std::string::npos);
    std::string d = dump(2);
    EXPECT_EQ(d.find("{\"f\":8,\"input\":0.0"), 1u) << d;
    EXPECT_NE(d.find("{\"f\":9,\"input\":100.0"), std::string::npos) << d;
}

TEST_F(LatencyRing, DumpStopsWhenTheBufferRunsShort)
{
    for (uint64_t i = 0; i < 50; ++i)
        frame(1000 + 100 * i, 1, 2, 3);
    std::string d = dump(50, 600);
    EXPECT_LT(d.size(), 600u);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.back(), ']');
    EXPECT_NE(d.find("{\"f\":0,"), std::string::npos);
    EXPECT_EQ(d.find("{\"f\":49,"), std::string::npos);
}

TEST_F(LatencyRing, BackendNameIsCutToFifteenCharacters)
{
    latency_ring_set_backend("a-very-long-renderer-name");
    latency_ring_set_present_mode(2);
    EXPECT_EQ(summary(0).rfind("{\"backend\":\"a-very-long-ren\",\"present_mode\":2,", 0), 0u);
}

} // namespace
