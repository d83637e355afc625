// The GPU register section of machine snapshots.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "recording_backend.h"

using kvtest::gp0;

namespace {

// Takes the whole section as bytes, so tests can compare complete GPU states with one vector
// comparison.
std::vector<uint8_t> snapshot()
{
    std::vector<uint8_t> buf(gpu_snapshot_bytes());
    gpu_snapshot_write(buf.data());
    return buf;
}

// Patches a field in the host's byte order at a byte offset that need not be aligned. The offset
// is not checked against the buffer size.
void put_u32(std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); }
void put_u16(std::vector<uint8_t>& b, size_t off, uint16_t v) { std::memcpy(&b[off], &v, 2); }

// A GPU in the middle of everything: environment, display and a
// half-finished CPU-to-VRAM transfer.
void busy_gpu()
{
    kvtest::gpu_start_recording();
    gp0({0xE10003FFu, 0xE2012345u, 0xE3000000u | 5u << 10 | 4u, 0xE4000000u | 300u << 10 | 200u,
         0xE5000000u | 0x7FFu << 11 | 3u, 0xE6000003u});
    gpu_write_gp1(0x08000000u | 0xFFu);
    gpu_write_gp1(0x05000000u | 7u << 10 | 64u);
    gpu_write_gp1(0x03000000u);
    gpu_set_gp0_source(0x80045670u);
    // The rectangle is 5 by 3, so 15 pixels, and two words bring 4 of them. The GPU is left in
    // transfer state: the next GP0 words are pixels, not commands.
    gp0({0xA0000000u, 9u << 16 | 8u, 3u << 16 | 5u, 0x11112222u, 0x33334444u});
}

} // namespace

TEST(GpuSnapshot, SectionIs288Bytes) { EXPECT_EQ(gpu_snapshot_bytes(), 288u); }

TEST(GpuSnapshot, RoundTripRestoresEveryField)
{
    busy_gpu();
    const std::vector<uint8_t> a = snapshot();
    char dump_a[4096];
    gpu_cosim_dump(dump_a, sizeof(dump_a));
    gpu_reset_state(0);
    // Shows that the reset really changed the state; otherwise the equality after loading would
    // prove nothing.
    EXPECT_NE(snapshot(), a);
    ASSERT_EQ(gpu_snapshot_read(a.data(), 288), 1);
    EXPECT_EQ(snapshot(), a);
    char dump_b[4096];
    gpu_cosim_dump(dump_b, sizeof(dump_b));
    EXPECT_STREQ(dump_a, dump_b);
    // The transfer continues where it stopped: 15 pixels, 4 written.
    for (int i = 0; i < 6; i++)
        gpu_write_gp0(0x55556666u);
    // The 11 pixels still due take six words, the last half being padding. The call names the full
    // rectangle, so its position and size survived the load along with the progress.
    EXPECT_EQ(kvtest::last_call_starting("transfer_in"), "transfer_in 8 9 5 3");
}

TEST(GpuSnapshot, RoundTripKeepsPolylineInProgress)
{
    kvtest::gpu_start_recording();
    gp0({0xE3000000u, 0xE4000000u | 511u << 10 | 1023u});
    // Stops after the second colour, so the snapshot has to carry the previous vertex and its
    // colour as well as the colour waiting for its vertex.
    gp0({0x58000000u, 0u, 0x0000F8u});
    const std::vector<uint8_t> a = snapshot();
    gpu_reset_state(0);
    gp0({0xE3000000u, 0xE4000000u | 511u << 10 | 1023u});
    ASSERT_EQ(gpu_snapshot_read(a.data(), 288), 1);
    kvtest::g_calls.clear();
    // The word 10 is the missing vertex (10, 0). The segment then runs from colour 0000 to 001f,
    // both of which come from before the snapshot.
    gp0({10u, 0x50005000u});
    EXPECT_EQ(kvtest::calls_starting("shaded_line"), std::vector<std::string>{"shaded_line 0 0 0000 10 0 001f"});
}

TEST(GpuSnapshot, WrongSizeOrNullIsRefused)
{
    busy_gpu();
    std::vector<uint8_t> a = snapshot();
    // The extra byte makes the buffer truly 289 bytes long, so the oversized call below still gets
    // a size that matches its data.
    a.push_back(0);
    gpu_reset_state(0);
    const std::vector<uint8_t> before = snapshot();
    EXPECT_EQ(gpu_snapshot_read(a.data(), 287), 0);
    EXPECT_EQ(gpu_snapshot_read(a.data(), 289), 0);
    EXPECT_EQ(gpu_snapshot_read(nullptr, 288), 0);
    EXPECT_EQ(snapshot(), before);
}

TEST(GpuSnapshot, LoadPushesTheDrawingArea)
{
    busy_gpu();
    const std::vector<uint8_t> a = snapshot();
    gpu_reset_state(0);
    // Loading must itself hand the drawing area to the backend, so the calls made before it are
    // dropped from the log.
    kvtest::g_calls.clear();
    ASSERT_EQ(gpu_snapshot_read(a.data(), 288), 1);
    EXPECT_EQ(kvtest::calls_starting("draw_area"), std::vector<std::string>{"draw_area 4 5 200 300"});
}

// A damaged or foreign section must not steer indexes or sizes outside
// the command buffer, VRAM or the staging array.
TEST(GpuSnapshot, OutOfRangeIndexesAndSizesAreRefused)
{
    // The offset is the field's byte position in the section, and width is its size in bytes, 2 or
    // 4.
    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;
        int width;
    };
    // Many values are the first one past their limit. A 5 by 3 rectangle is 15 pixels or 8 words,
    // so 9 remaining words is one too many, and column 5 is one past the last column, 4.
    const Case cases[] = {
        {"gp0_state 5", 140, 5, 4},
        {"words_collected 16 in state 1", 208, 16, 4},
        {"words_needed 17", 212, 17, 4},
        {"vram_write_w 1025", 248, 1025, 2},
        {"vram_write_h 513", 250, 513, 2},
        {"vram_write_col past width", 252, 5, 2},
        {"vram_write_remaining past rectangle", 256, 9, 4},
        {"vram_read_active 2", 260, 2, 4},
        {"hres1 4", 72, 4, 4},
        {"dma_direction 4", 104, 4, 4},
        {"polyline_has_prev 3", 240, 3, 4},
        {"d24 span 1025", 276, 1025, 4},
        {"d24 hold -1", 280, 0xFFFFFFFFu, 4},
    };
    busy_gpu();
    std::vector<uint8_t> good = snapshot();
    put_u32(good, 140, 1); // state 1 with 2 of 5 words, to make the collected case meaningful
    put_u32(good, 208, 2);
    put_u32(good, 212, 5);
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = good;
        // The baseline is in state 1, so cases about the write rectangle are first put back into
        // state 2.
        if (c.offset == 252 || c.offset == 256 || c.offset == 248 || c.offset == 250)
            put_u32(bad, 140, 2); // the transfer rectangle matters in state 2
        // Two-byte fields are patched with two bytes only, as a wider write would also change the
        // field next to them.
        if (c.width == 2)
            put_u16(bad, c.offset, (uint16_t)c.value);
        else
            put_u32(bad, c.offset, c.value);
        gpu_reset_state(0);
        const std::vector<uint8_t> before = snapshot();
        EXPECT_EQ(gpu_snapshot_read(bad.data(), 288), 0) << c.what;
        // A refused load must leave the GPU exactly as it was, not partly overwritten.
        EXPECT_EQ(snapshot(), before) << c.what;
    }
    gpu_reset_state(0);
    // The unpatched baseline loads, so each refusal above comes from the change made for that
    // case.
    EXPECT_EQ(gpu_snapshot_read(good.data(), 288), 1);
}

TEST(GpuSnapshot, ActiveReadTransferNeedsAValidRectangle)
{
    kvtest::gpu_start_recording();
    gp0({0xC0000000u, 0u, 2u << 16 | 2u});
    std::vector<uint8_t> s = snapshot();
    EXPECT_EQ(gpu_snapshot_read(s.data(), 288), 1);
    // The intact section loaded just before, so this zero width is the only reason for the
    // refusal.
    put_u16(s, 268, 0); // vram_read_w = 0 while active
    EXPECT_EQ(gpu_snapshot_read(s.data(), 288), 0);
}

TEST(GpuSnapshot, CosimStreamIsTheSnapshot)
{
    busy_gpu();
    std::vector<uint8_t> c(gpu_cosim_snapshot_bytes());
    // The writer returns the number of bytes written, and they must equal the machine snapshot
    // byte for byte.
    EXPECT_EQ(gpu_cosim_snapshot_write(c.data()), 288u);
    EXPECT_EQ(c, snapshot());
}
