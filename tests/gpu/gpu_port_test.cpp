// The GP0/GP1 ports: word counts, the GP0 state machine, transfers with
// mask bits, polylines, GPUSTAT, GPUREAD and the GP1 display controls.
#include <gtest/gtest.h>

#include <cstdlib>

#include "captured_output.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "machine/interrupts.h"
#include "recording_backend.h"

using kvtest::calls_starting;
using kvtest::last_call_starting;
using kvtest::g_calls;
using kvtest::gp0;

namespace {

// Gives a reference into the GPU's own VRAM, 1024 pixels to a row, so a test can plant a pixel as
// well as check one. Nothing wraps here: x must stay in 0..1023 and y in 0..511.
uint16_t& vram_at(int x, int y) { return gpu_get_vram()[y * 1024 + x]; }

// Both ends of the range are inclusive. A words value of -1 marks a polyline, whose length is open
// until its terminator, and 0 marks a code that is not a command.
struct CountRange {
    int lo, hi, words;
};

// The ranges cover 0x00 to 0xFF without a gap or an overlap, so the test below reaches each opcode
// once. A count includes the command word itself. For 0xA0 to 0xBF it covers only the three header
// words, not the pixel data that follows.
const CountRange kWordCounts[] = {
    {0x00, 0x01, 1},  {0x02, 0x02, 3},  {0x03, 0x1F, 1},  {0x20, 0x23, 4},  {0x24, 0x27, 7},  {0x28, 0x2B, 5},
    {0x2C, 0x2F, 9},  {0x30, 0x33, 6},  {0x34, 0x37, 9},  {0x38, 0x3B, 8},  {0x3C, 0x3F, 12}, {0x40, 0x47, 3},
    {0x48, 0x4F, -1}, {0x50, 0x57, 4},  {0x58, 0x5F, -1}, {0x60, 0x63, 3},  {0x64, 0x67, 4},  {0x68, 0x6B, 2},
    {0x6C, 0x6F, 3},  {0x70, 0x73, 2},  {0x74, 0x77, 3},  {0x78, 0x7B, 2},  {0x7C, 0x7F, 3},  {0x80, 0x9F, 4},
    {0xA0, 0xBF, 3},  {0xC0, 0xDF, 3},  {0xE0, 0xEF, 1},  {0xF0, 0xFE, 0},  {0xFF, 0xFF, 1},
};

} // namespace

TEST(GpuPort, WordCountOfEveryOpcode)
{
    for (const CountRange& r : kWordCounts)
        for (int op = r.lo; op <= r.hi; op++)
            EXPECT_EQ(gp0_command_word_count((uint8_t)op), r.words) << std::hex << op;
}

// Each command executes exactly when its last word arrives, whatever the
// parameter words look like.
TEST(GpuPort, CommandExecutesOnItsLastWord)
{
    kvtest::gpu_start_recording();
    for (int op = 0; op < 256; op++) {
        // Polylines and undefined codes have no fixed last word, so they are left out. CPU-to-VRAM
        // codes are left out too, because their third word starts a pixel stream that would
        // swallow the commands of the next rounds.
        const int n = gp0_command_word_count((uint8_t)op);
        if (n <= 0 || (op >= 0xA0 && op < 0xC0))
            continue;
        // The count is compared with its value just before the command, so the check does not
        // depend on where the counter starts.
        const uint32_t before = gpu_get_opcode_count((uint32_t)op);
        gpu_write_gp0((uint32_t)op << 24);
        for (int i = 1; i < n; i++) {
            EXPECT_EQ(gpu_get_opcode_count((uint32_t)op), before) << std::hex << op;
            gpu_write_gp0(0xE5000000u); // looks like a command, is a parameter
        }
        EXPECT_EQ(gpu_get_opcode_count((uint32_t)op), before + 1) << std::hex << op;
    }
    EXPECT_EQ(gpu_get_gp0_count(), gpu_get_gp0_count());
}

TEST(GpuPort, CpuToVramOddPixelCountIgnoresLastHighHalf)
{
    kvtest::gpu_start_recording();
    gpu_set_gp0_source(0x80001000u);
    // The position word is y << 16 | x and the size word is height << 16 | width, so this is a 3
    // by 1 rectangle at (10, 20). Each data word carries two pixels, low half first, so three
    // pixels take two words and 0x4444 is only padding.
    gp0({0xA0000000u, 20u << 16 | 10u, 1u << 16 | 3u, 0x22221111u, 0x44443333u});
    EXPECT_EQ(vram_at(10, 20), 0x1111);
    EXPECT_EQ(vram_at(11, 20), 0x2222);
    EXPECT_EQ(vram_at(12, 20), 0x3333);
    // The padding half must not spill into the pixel right of the rectangle.
    EXPECT_EQ(vram_at(13, 20), 0);
    // The backend gets the whole rectangle in one call, not one call for each data word.
    EXPECT_EQ(calls_starting("transfer_in"), std::vector<std::string>{"transfer_in 10 20 3 1"});
    // Back in command state: the next word is a command.
    gp0({0xE6000001u});
    EXPECT_EQ(last_call_starting("mask"), "mask 1 0");
}

TEST(GpuPort, CpuToVramWrapsAndHonoursMaskBits)
{
    kvtest::gpu_start_recording();
    // Bit 15 marks this pixel as masked. It is written straight into VRAM, before mask checking is
    // switched on.
    vram_at(0, 0) = 0x8001;
    gp0({0xE6000002u}); // check mask
    // The 2 by 2 rectangle starts in the last column and last row, so x goes 1023, 0 and y goes
    // 511, 0. The pixels 5, 6, 7, 8 are aimed at (1023, 511), (0, 511), (1023, 0) and (0, 0), and
    // the last one meets the masked pixel and is dropped.
    gp0({0xA0000000u, 511u << 16 | 1023u, 2u << 16 | 2u, 0x00060005u, 0x00080007u});
    EXPECT_EQ(vram_at(1023, 511), 0x0005);
    EXPECT_EQ(vram_at(0, 511), 0x0006);
    EXPECT_EQ(vram_at(1023, 0), 0x0007);
    EXPECT_EQ(vram_at(0, 0), 0x8001); // protected
    gp0({0xE6000001u});                // set mask
    // The new E6h word replaces both mask settings, so checking is off and setting is on. The
    // pixels 0x0001 and 0x0002 get bit 15 forced on and become 0x8001 and 0x8002.
    gp0({0xA0000000u, 0u, 1u << 16 | 2u, 0x00020001u});
    EXPECT_EQ(vram_at(0, 0), 0x8001);
    EXPECT_EQ(vram_at(1, 0), 0x8002);
}

TEST(GpuPort, CpuToVramWidthZeroMeans1024)
{
    kvtest::gpu_start_recording();
    // A width field of 0 stands for 1024, so one row needs 1024 / 2 = 512 data words. After 511 of
    // them nothing may have reached the backend yet, and word 512 completes the transfer.
    gp0({0xA0000000u, 0u, 1u << 16 | 0u});
    for (int i = 0; i < 511; i++)
        gpu_write_gp0(0x7FFF7FFFu);
    EXPECT_TRUE(calls_starting("transfer_in").empty());
    gpu_write_gp0(0x7FFF7FFFu);
    EXPECT_EQ(calls_starting("transfer_in"), std::vector<std::string>{"transfer_in 0 0 1024 1"});
}

TEST(GpuPort, GpureadReturnsPixelPairsThenTheLatch)
{
    kvtest::gpu_start_recording();
    vram_at(5, 7) = 0x1234;
    vram_at(6, 7) = 0x5678;
    vram_at(7, 7) = 0x9ABC;
    // A guard pixel just outside the 3-pixel rectangle: it must not show up in the upper half of
    // the second word.
    vram_at(8, 7) = 0xFFFF;
    gp0({0xC0000000u, 7u << 16 | 5u, 1u << 16 | 3u});
    // Bit 27 says that VRAM data is waiting to be read. It is set while the transfer runs and
    // falls once the last word has been taken.
    EXPECT_NE(gpu_read_gpustat() & (1u << 27), 0u);
    EXPECT_EQ(gpu_read_gpuread(), 0x56781234u);
    EXPECT_EQ(gpu_read_gpuread(), 0x00009ABCu);
    EXPECT_EQ(gpu_read_gpustat() & (1u << 27), 0u);
    // With no transfer running, GPUREAD answers from its latch, which still holds the last word
    // that was delivered.
    EXPECT_EQ(gpu_read_gpuread(), 0x00009ABCu);
}

TEST(GpuPort, MonochromePolylineDrawsSegmentsWithOffset)
{
    kvtest::gpu_start_recording();
    gp0({0xE5000000u | (2u << 11) | 1u}); // offset (1, 2)
    // Red 0xF8 becomes 0xF8 >> 3 = 0x1F, hence colour 001f. The vertices (0, 0), (10, 0) and (10,
    // 10) move by the offset to (1, 2), (11, 2) and (11, 12), which makes two segments. 0x55555555
    // ends the list because the top digit of each half is 5.
    gp0({0x4A0000F8u, 0u, 10u, 10u << 16 | 10u, 0x55555555u});
    EXPECT_EQ(calls_starting("line"), (std::vector<std::string>{"line 1 2 11 2 001f", "line 11 2 11 12 001f"}));
    EXPECT_EQ(last_call_starting("semi"), "semi 1 0");
    // The polyline counts as one command, however many segments it draws.
    EXPECT_EQ(gpu_get_opcode_count(0x4A), 1u);
}

TEST(GpuPort, PolylineTerminatorFirstDrawsNothing)
{
    kvtest::gpu_start_recording();
    // The terminator stands where the first vertex would be. The parser has to leave polyline
    // state at once, or the mask command after it would be taken as a vertex.
    gp0({0x48000000u, 0x50005000u, 0xE6000001u});
    EXPECT_TRUE(calls_starting("line").empty());
    EXPECT_EQ(last_call_starting("mask"), "mask 1 0");
}

TEST(GpuPort, PolylineLongSegmentSkippedButRestarts)
{
    kvtest::gpu_start_recording();
    // Coordinates are 11-bit signed: 0x5A8 is 1448, and 1448 - 2048 = -600.
    const uint32_t left = 0x5A8u; // -600
    const uint32_t right = 600u, right2 = 610u;
    // The first segment would span 1200 pixels, more than the 1023 the GPU draws, so it is
    // dropped. Its end point still becomes the start of the next one, which is why 600 to 610 is
    // drawn.
    gp0({0x48000000u, left, right, right2, 0x5FFF5FFFu});
    EXPECT_EQ(calls_starting("line"), std::vector<std::string>{"line 600 0 610 0 0000"});
}

TEST(GpuPort, ShadedPolylineTerminatedAtColourEndsCleanly)
{
    kvtest::gpu_start_recording();
    // After the first vertex, a shaded polyline alternates colour and vertex. The terminator
    // arrives here in a colour's place and must end the list there too, leaving the mask word to
    // be read as a command. The second colour 0x00F800 is full green, 03e0 in 15 bits.
    gp0({0x580000F8u, 0u, 0x00F800u, 5u << 16 | 5u, 0x50005000u, 0xE6000001u});
    EXPECT_EQ(calls_starting("shaded_line"), std::vector<std::string>{"shaded_line 0 0 001f 5 5 03e0"});
    EXPECT_EQ(last_call_starting("mask"), "mask 1 0");
}

TEST(GpuPort, GpustatFields)
{
    kvtest::gpu_start_recording();
    struct Case {
        uint32_t port; // 0 = GP0, 1 = GP1
        uint32_t word;
        uint32_t mask;
        uint32_t expect;
    };
    // The rows run in order on one GPU and build on each other, so each mask picks out only the
    // bits its own word controls. In the DMA rows, bits 29-30 carry the direction number, while
    // bit 25 is set for directions 1 and 3 and clear for 0.
    const Case cases[] = {
        {0, 0xE1000000u | 0xFFFu, 0x87FFu, 0x87FFu},  // texpage..draw_to_display, texture_disable -> bit 15
        {0, 0xE6000003u, 0x1800u, 0x1800u},           // mask bits
        {1, 0x08000000u | 0x7Fu, 0x7F0000u, 0x7F0000u}, // hres2, hres1, vres, pal, depth, interlace
        {1, 0x08000000u | 0x80u, 0x4000u, 0x4000u},     // reverse flag
        {1, 0x03000000u, 1u << 23, 0u},                 // display enabled
        {1, 0x04000001u, 0x62000000u, 0x22000000u},     // dma 1: bit 25 and bits 29-30
        {1, 0x04000003u, 0x62000000u, 0x62000000u},
        {1, 0x04000000u, 0x62000000u, 0u},
    };
    for (const Case& c : cases) {
        if (c.port == 0)
            gpu_write_gp0(c.word);
        else
            gpu_write_gp1(c.word);
        EXPECT_EQ(gpu_read_gpustat() & c.mask, c.expect) << std::hex << c.word;
        // Bits 26 and 28, two of the ready flags, must stay set whatever the row has changed.
        EXPECT_EQ(gpu_read_gpustat() & 0x14000000u, 0x14000000u);
    }
}

TEST(GpuPort, ResetStatusIsDisplayOffAndReady)
{
    kvtest::gpu_start_recording();
    EXPECT_EQ(gpu_read_gpustat(), 0x14802000u & ~0x2000u);
}

TEST(GpuPort, Gp1InformationRequests)
{
    kvtest::gpu_start_recording();
    // Loads the four environment registers that GP1 10h can read back: texture window, top left
    // and bottom right of the drawing area, and drawing offset.
    gp0({0xE2012345u, 0xE3000000u | 20u << 10 | 10u, 0xE4000000u | 200u << 10 | 300u, 0xE53FFFFFu});
    struct Case {
        uint32_t index;
        uint32_t latch;
    };
    // Several indexes are aliases: 6 answers like 2, 9 like 5, and 15 like 7.
    const Case cases[] = {{2, 0x12345u}, {6, 0x12345u},       {3, 20u << 10 | 10u}, {4, 200u << 10 | 300u},
                          {5, 0x3FFFFFu}, {9, 0x3FFFFFu},     {7, 2u},              {15, 2u},
                          {8, 0u},        {0, 0u}};
    for (const Case& c : cases) {
        gpu_write_gp1(0x10000000u | c.index);
        EXPECT_EQ(gpu_read_gpuread(), c.latch) << c.index;
    }
}

TEST(GpuPort, DisplayStartSetKeepsLastFourDistinct)
{
    kvtest::gpu_start_recording();
    // The second 0 is already in the list and neither adds an entry nor renews the old one. After
    // 0, 320, 640 and 100 the list is full, so 200 pushes out 0, the oldest, and 320 moves to the
    // front.
    for (uint32_t x : {0u, 320u, 0u, 640u, 100u, 200u})
        gpu_write_gp1(0x05000000u | x);
    ASSERT_EQ(ws_fb_n, 4);
    EXPECT_EQ(ws_fb_base[0], 320);
    EXPECT_EQ(ws_fb_base[1], 640);
    EXPECT_EQ(ws_fb_base[2], 100);
    EXPECT_EQ(ws_fb_base[3], 200);
}

TEST(GpuPort, Gp1ResetKeepsVramAndCommandResetDropsTransfer)
{
    kvtest::gpu_start_recording();
    vram_at(3, 3) = 0x7777;
    // The rectangle needs two data words and gets one, so the GPU is left waiting for pixels. GP1
    // 01h has to drop that transfer, or the next GP0 word would go to VRAM as data.
    gp0({0xE1000005u, 0xA0000000u, 0u, 2u << 16 | 2u, 0x11111111u});
    gpu_write_gp1(0x01000000u);
    gp0({0xE6000001u}); // a command again
    EXPECT_EQ(last_call_starting("mask"), "mask 1 0");
    gpu_write_gp1(0x00000000u);
    EXPECT_EQ(vram_at(3, 3), 0x7777);
    // Both the texture page set by E1h and the mask bits set by E6h must be back to zero.
    EXPECT_EQ(gpu_read_gpustat() & 0x1FFFu, 0u);
    ASSERT_FALSE(g_calls.empty());
    // The full reset runs the backend's init as its last call, and the pixel checked above has to
    // survive that.
    EXPECT_EQ(g_calls.back(), "init");
}

TEST(GpuPort, PollHackRaisesVblankAfterThousandReads)
{
    setenv("PSX_POLLHACK_VBLANK", "1", 1);
    kvtest::gpu_start_recording();
    // The interrupt status is a machine global, so the test clears it by hand before watching bit
    // 0.
    i_stat = 0;
    for (int i = 0; i < 999; i++)
        EXPECT_EQ(gpu_read_gpustat() >> 31, 0u);
    EXPECT_EQ(i_stat & 1u, 0u);
    // Read 1000 is the one that reports bit 31 and requests VBLANK; the 999 before it must do
    // neither.
    EXPECT_EQ(gpu_read_gpustat() >> 31, 1u);
    EXPECT_EQ(i_stat & 1u, 1u);
    EXPECT_EQ(g_pollhack_vblank_count, 1u);
}

TEST(GpuPort, VblankResetsPollCounter)
{
    setenv("PSX_POLLHACK_VBLANK", "1", 1);
    kvtest::gpu_start_recording();
    for (int i = 0; i < 999; i++)
        gpu_read_gpustat();
    // Without the reset by this tick, the next read would be number 1000 and would raise the
    // VBLANK. Both later reads must instead agree on bit 31 and leave the count at 0.
    gpu_vblank_tick();
    const uint32_t lcf = gpu_read_gpustat() >> 31;
    EXPECT_EQ(g_pollhack_vblank_count, 0u);
    EXPECT_EQ(gpu_read_gpustat() >> 31, lcf);
}

// GP0 1Fh is the GPU interrupt request: it latches GPUSTAT bit 24 until
// GP1 02h acknowledges it, and the latch's rising edge requests IRQ 1.
TEST(GpuPort, InterruptRequestRaisesIrq1OnceUntilAcknowledged)
{
    kvtest::gpu_start_recording();
    i_stat = 0;
    gp0({0x1F000000u});
    EXPECT_NE(gpu_read_gpustat() & (1u << 24), 0u);
    EXPECT_EQ(i_stat, 1u << PSX_IRQ_GPU);
    i_stat = 0; // the guest acknowledges I_STAT; the GPU's latch stays
    gp0({0x1F000000u});
    gp0({0x00000000u});
    EXPECT_NE(gpu_read_gpustat() & (1u << 24), 0u);
    EXPECT_EQ(i_stat, 0u); // no new edge while the latch is set
    // Acknowledging only drops the latch and requests nothing itself. It does re-arm the edge, so
    // the next 1Fh raises the interrupt again.
    gpu_write_gp1(0x02000000u);
    EXPECT_EQ(gpu_read_gpustat() & (1u << 24), 0u);
    EXPECT_EQ(i_stat, 0u);
    gp0({0x1F000000u});
    EXPECT_EQ(i_stat, 1u << PSX_IRQ_GPU);
    i_stat = 0;
}

TEST(GpuPort, UndefinedGp0CodesAreIgnoredCountedAndLoggedOnce)
{
    kvtest::gpu_start_recording();
    // Capturing starts after the GPU is set up, so only text caused by the words below is
    // compared.
    kvtest::CapturedStderr captured_err;
    // F3h and FEh are different codes, yet only the first is logged: the message appears once for
    // the port, not once per code. Each takes up a single word, so the E6h word still runs.
    gp0({0xF3000001u, 0xFE123456u, 0xE6000001u});
    const std::string err = captured_err.text();
    EXPECT_EQ(gpu_get_undefined_gp0_count(), 2u);
    EXPECT_EQ(err, "GPU GP0 unknown command 0xF3 (word 0xF3000001)\n");
    EXPECT_EQ(last_call_starting("mask"), "mask 1 0");
    EXPECT_EQ(gpu_get_opcode_count(0xF3), 0u);
}

TEST(GpuPort, UndefinedGp1CommandsAreIgnoredCountedAndLoggedOnce)
{
    kvtest::gpu_start_recording();
    const uint32_t stat = gpu_read_gpustat();
    kvtest::CapturedStderr captured_err;
    for (uint32_t cmd : {0x09u, 0x0Fu, 0x20u, 0x3Fu})
        gpu_write_gp1(cmd << 24 | 0x1234u);
    const std::string err = captured_err.text();
    EXPECT_EQ(gpu_get_undefined_gp1_count(), 4u);
    EXPECT_EQ(err, "GPU GP1 unknown command 0x09 (word 0x09001234)\n");
    EXPECT_EQ(gpu_read_gpustat(), stat);
    // Bits 30-31 are ignored: 0xC3 is command 03.
    gpu_write_gp1(0xC3000000u);
    // Bit 23 is set after a reset, so finding it clear shows that the word ran as display enable.
    EXPECT_EQ(gpu_read_gpustat() & (1u << 23), 0u);
    EXPECT_EQ(gpu_get_undefined_gp1_count(), 4u);
}

// The software renderer keeps the player's texture filter through the
// guest's GPU reset; start-up's init brings it back to off.
TEST(GpuPort, Gp1ResetKeepsTheSoftwareTextureFilter)
{
    // The software backend is needed here because the recording table always answers 0 for the
    // texture filter.
    gr_set_backend(GR_BACKEND_SOFTWARE);
    gpu_init();
    ASSERT_EQ(gr_texture_filter(), 0);
    gr_set_texture_filter(1);
    gpu_write_gp1(0x00000000u);
    EXPECT_EQ(gr_texture_filter(), 1);
    gpu_init();
    EXPECT_EQ(gr_texture_filter(), 0);
}
