// GPU diagnostics: the GP0 ring, histories, capture, split-screen
// detection and the register dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fresh_process.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "diagnostics/debug_server.h"
#include "host/host_frame.h"
#include "machine/memory.h"
#include "recording_backend.h"

using kvtest::gp0;

// An empty ring reports the span 0 to 0, and a frame's entries come back oldest first with a
// running seq.
TEST(GpuDiag, RingIsTakenAtFirstRecordAndKeepsWords)
{
    // The ring is taken once for the life of the process.
    KV_IN_FRESH_PROCESS(kvtest::gpu_start_recording(); EXPECT_EQ(gpu_gp0_ring_allocated(), 0));
    kvtest::gpu_start_recording();
    EXPECT_EQ(gpu_gp0_ring_capacity(), 0x100000u);
    EXPECT_EQ(gpu_gp0_ring_max_words(), 12);
    // Preset to 9 so that the zeros below must have been written by the span call, even with
    // nothing recorded.
    uint32_t first = 9, last = 9;
    gpu_gp0_ring_frame_span(&first, &last);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 0u);
    uint32_t words[300];
    for (uint32_t i = 0; i < 300; i++)
        words[i] = 0x2C000000u + i;
    // Entries carry the value s_frame_count has when they are recorded, which is how the dump by
    // frame finds them.
    s_frame_count = 7;
    // The stored count stops at 255 for a 300-word command, and only the first 12 words are kept,
    // so words[11] is 0x2C000000 + 11.
    gp0_ring_record(words, 300);
    // A polyline is recorded from its opening word alone: the count is 1 and the terminator
    // 0x50005000 does not appear in words[1].
    gp0({0x48000000u, 0x50005000u});
    EXPECT_EQ(gpu_gp0_ring_allocated(), 1);
    EXPECT_EQ(gpu_gp0_ring_total(), 2u);
    Gp0RingEntry e[4];
    ASSERT_EQ(gpu_gp0_ring_dump_frame(7, e, 4), 2);
    EXPECT_EQ(e[0].word_count, 255);
    EXPECT_EQ(e[0].words[11], 0x2C00000Bu);
    EXPECT_EQ(e[1].word_count, 1);
    EXPECT_EQ(e[1].words[0], 0x48000000u);
    EXPECT_EQ(e[1].words[1], 0u);
    EXPECT_EQ(e[1].seq, 1u);
    EXPECT_EQ(gpu_gp0_ring_dump_frame(8, e, 4), 0);
    // Room for zero entries gives 0 even though frame 7 has two.
    EXPECT_EQ(gpu_gp0_ring_dump_frame(7, e, 0), 0);
}

TEST(GpuDiag, RingFrameSpanAfterWrap)
{
    kvtest::gpu_start_recording();
    const uint32_t w = 0;
    s_frame_count = 1;
    for (int i = 0; i < 10; i++)
        gp0_ring_record(&w, 1);
    uint32_t first, last;
    gpu_gp0_ring_frame_span(&first, &last);
    EXPECT_EQ(first, 1u);
    s_frame_count = 2;
    // This adds 1,048,571 entries to a ring of 1,048,576, so five of the ten entries of frame 1
    // are overwritten and five survive. The oldest frame in the span is therefore still 1.
    for (uint32_t i = 0; i < 0x100000u - 5u; i++)
        gp0_ring_record(&w, 1);
    gpu_gp0_ring_frame_span(&first, &last);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(last, 2u);
    Gp0RingEntry e[8];
    EXPECT_EQ(gpu_gp0_ring_dump_frame(1, e, 8), 5);
}

// Entries are written only as far as the command goes: a short command in a
// slot a long one used before still reads back with zeros after its words,
// and only copies carry stack fields.
TEST(GpuDiag, ReusedSlotReadsBackAsRecorded)
{
    kvtest::gpu_start_recording();
    s_frame_count = 3;
    // A copy command of the full 12 words leaves no stored word of the first slot at zero, so
    // leftovers would show up later.
    uint32_t words[12];
    for (uint32_t i = 0; i < 12; i++)
        words[i] = 0x80000000u + i;
    gp0_ring_record(words, 12);
    // Together with the long copy this makes exactly 0x100000 records, one full turn, which is why
    // the next record reuses the copy's slot.
    for (uint32_t i = 1; i < 0x100000u; i++)
        gp0_ring_record(words, 1);
    s_frame_count = 4;
    const uint32_t tri[4] = {0x20000000u, 1u, 2u, 3u};
    gp0_ring_record(tri, 4); // lands on the first slot again
    Gp0RingEntry e[2];
    ASSERT_EQ(gpu_gp0_ring_dump_frame(4, e, 2), 1);
    EXPECT_EQ(e[0].word_count, 4);
    EXPECT_EQ(e[0].words[3], 3u);
    // Without clearing on read, words 4 to 11 would still show the copy's 0x80000004 to
    // 0x8000000B.
    for (int i = 4; i < 12; i++)
        EXPECT_EQ(e[0].words[i], 0u) << i;
    for (uint32_t r : e[0].stack_ras)
        EXPECT_EQ(r, 0u);
    EXPECT_EQ(e[0].sp, 0u);
}

// The guest stack is searched for a copy's callers only while armed; the
// stack pointer is recorded either way.
TEST(GpuDiag, CopyStackScanOnlyWhenArmed)
{
    kvtest::gpu_start_recording();
    CPUState cpu{};
    // Register 29 is the MIPS stack pointer. The recorder reads it through debug_cpu_ptr, so that
    // pointer is swapped for the test and put back at the end.
    cpu.gpr[29] = 0x801F0000u;
    CPUState* saved = debug_cpu_ptr;
    debug_cpu_ptr = &cpu;
    uint8_t* ram = memory_get_ram_ptr();
    // A jal returns past its delay slot, so the return address is the call site plus 8. The scan
    // needs both halves: the address on the stack and a jal 8 bytes before it.
    const uint32_t jal = 0x0C000000u, site = 0x80012008u, ret = site + 8u;
    // Guest addresses are masked to the 2 MB of RAM, so 0x80012008 becomes offset 0x12008.
    std::memcpy(ram + (site & 0x1FFFFFu), &jal, 4);
    // The stack slot lies 16 bytes above the stack pointer, 0x801F0000, so it has to be found by
    // searching upwards.
    std::memcpy(ram + 0x1F0010u, &ret, 4);
    const uint32_t copy[4] = {0x80000000u, 0u, 0u, 0x00010001u};
    s_frame_count = 11;
    EXPECT_EQ(gpu_gp0_ring_stack_scan(), 0);
    // The same command is recorded unarmed and then armed, so e[0] and e[1] can differ only
    // through the switch.
    gp0_ring_record(copy, 4);
    gpu_gp0_ring_set_stack_scan(1);
    gp0_ring_record(copy, 4);
    gpu_gp0_ring_set_stack_scan(0);
    Gp0RingEntry e[2];
    ASSERT_EQ(gpu_gp0_ring_dump_frame(11, e, 2), 2);
    EXPECT_EQ(e[0].sp, 0x801F0000u);
    EXPECT_EQ(e[0].stack_ras[0], 0u);
    EXPECT_EQ(e[1].sp, 0x801F0000u);
    EXPECT_EQ(e[1].stack_ras[0], ret);
    EXPECT_EQ(e[1].stack_ras[1], 0u);
    debug_cpu_ptr = saved;
    // Guest RAM outlives the block, so the planted return address and jal are wiped again.
    std::memset(ram + 0x1F0010u, 0, 4);
    std::memset(ram + (site & 0x1FFFFFu), 0, 4);
}

TEST(GpuDiag, PeekOutsideVramIsZero)
{
    kvtest::gpu_start_recording();
    // The last pixel of row 0. Coordinates are checked separately: x = 1024 reads as zero instead
    // of running on into row 1.
    gpu_get_vram()[1023] = 0x1234;
    EXPECT_EQ(gpu_vram_peek(1023, 0), 0x1234);
    EXPECT_EQ(gpu_vram_peek(1024, 0), 0);
    EXPECT_EQ(gpu_vram_peek(0, 512), 0);
}

TEST(GpuDiag, HistoriesRecordRectanglesAndFirstWords)
{
    kvtest::gpu_start_recording();
    // The -1 values show that a lookup with no entry returns 0 and leaves its outputs alone.
    int32_t x = -1, y = -1, w = -1, h = -1, d0 = -1, d1 = -1, words = -1, f = -1, sp = -1, s1 = -1;
    EXPECT_EQ(gpu_get_a0_history(0, &x, &y, &w, &h, &d0, &d1, &words), 0);
    EXPECT_EQ(x, -1);
    // A size word of 0 means the full 1024 by 512. Only five data words follow, so the upload
    // stays open, yet it is already in the history with its first two words and a count of 5.
    gp0({0xA0000000u, 3u << 16 | 2u, 0u, 1u, 2u, 3u, 4u, 5u});
    ASSERT_EQ(gpu_get_a0_count(), 1);
    ASSERT_EQ(gpu_get_a0_history(0, &x, &y, &w, &h, &d0, &d1, &words), 1);
    EXPECT_EQ(x, 2);
    EXPECT_EQ(y, 3);
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 512);
    EXPECT_EQ(d0, 1);
    EXPECT_EQ(d1, 2);
    EXPECT_EQ(words, 5);
    // Resets the command buffer and so ends the unfinished upload; otherwise the C0h words below
    // would be taken as pixel data.
    gpu_write_gp1(0x01000000u);
    // Six pixels by one row, two pixels to a word, make three reads.
    gp0({0xC0000000u, 0u, 1u << 16 | 6u});
    for (int i = 0; i < 4; i++)
        gpu_read_gpuread();
    ASSERT_EQ(gpu_get_c0_count(), 1);
    ASSERT_EQ(gpu_get_c0_history(0, &x, &y, &w, &h, &f, &sp, &s1, &d0, &d1, &words), 1);
    EXPECT_EQ(w, 6);
    EXPECT_EQ(words, 3); // the fourth read came after the transfer ended
    EXPECT_EQ(gpu_get_c0_history(1, &x, &y, &w, &h, &f, &sp, &s1, &d0, &d1, &words), 0);
}

TEST(GpuDiag, ShadedQuadCapture)
{
    kvtest::gpu_start_recording();
    // Opens the drawing area to all of VRAM and sets an X offset of 1, which the captured
    // coordinates include: 10 becomes 11.
    gp0({0xE3000000u, 0xE4000000u | 511u << 10 | 1023u, 0xE5000000u | 1u});
    gpu_arm_shaded_quad_capture();
    gp0({0x38000001u, 0u, 0x000002u, 10u, 0x000003u, 10u << 16, 0x000004u, 10u << 16 | 10u});
    GpuShadedQuadCapture* cap = nullptr;
    ASSERT_EQ(gpu_get_shaded_quad_capture(&cap), 1);
    EXPECT_EQ(cap[0].x[1], 11);
    EXPECT_EQ(cap[0].y[3], 10);
    EXPECT_EQ(cap[0].color[3], 4u);
    // Arming covers a single quad, so the count stays at 1 after a second one.
    gp0({0x38000001u, 0u, 0u, 10u, 0u, 10u << 16, 0u, 10u << 16 | 10u});
    EXPECT_EQ(gpu_get_shaded_quad_capture(&cap), 1);
}

TEST(GpuDiag, VerticalSplitScreenDetection)
{
    kvtest::gpu_start_recording();
    gpu_write_gp1(0x08000001u);
    // The range 0x260 to 0xC60 is 2560 clocks, or 320 pixels at 8 clocks each in this mode, so the
    // middle lies at 160.
    gpu_write_gp1(0x06000000u | 0xC60u << 12 | 0x260u);
    gpu_write_gp1(0x07000000u | 256u << 10 | 16u);
    gpu_write_gp1(0x03000000u);
    // Sets the areas 0 to 159 and 160 to 319 and draws nothing: detection goes by the drawing
    // areas alone.
    auto draw_halves = [] {
        gp0({0xE3000000u, 0xE4000000u | 239u << 10 | 159u});
        gp0({0xE3000000u | 160u, 0xE4000000u | 239u << 10 | 319u});
    };
    EXPECT_EQ(gpu_last_frame_vertical_split_screen(), 0);
    draw_halves();
    // The answer for a frame is settled at vblank, so it is still 0 before this tick.
    gpu_vblank_tick();
    EXPECT_EQ(gpu_last_frame_vertical_split_screen(), 1);
    // Eight ticks without new halves raise the left age to 8 and keep the split; the ninth drops
    // it.
    for (int i = 0; i < 8; i++)
        gpu_vblank_tick();
    int32_t split, left, right;
    gpu_vertical_split_debug(&split, &left, &right);
    EXPECT_EQ(split, 1);
    EXPECT_EQ(left, 8);
    gpu_vblank_tick();
    EXPECT_EQ(gpu_last_frame_vertical_split_screen(), 0);
    // A reset puts both ages at 0xFF, not 0, since 0 would look like a half seen just now.
    gpu_reset_state(0);
    gpu_vertical_split_debug(&split, &left, &right);
    EXPECT_EQ(left, 0xFF);
    EXPECT_EQ(right, 0xFF);
}

TEST(GpuDiag, RegisterDumpLine)
{
    kvtest::gpu_start_recording();
    // An X offset of 0x7FF is -1 in 11 signed bits and is dumped as ffffffff. The finished command
    // also remains visible in gp0_cmd_buf0.
    gp0({0xE5000000u | 0x7FFu});
    char buf[4096];
    gpu_cosim_dump(buf, sizeof(buf));
    const std::string line(buf);
    EXPECT_EQ(line.rfind(" texpage_x 0 texpage_y 0 semi_transparency 0", 0), 0u);
    EXPECT_NE(line.find(" draw_offset_x ffffffff draw_offset_y 0 "), std::string::npos);
    EXPECT_NE(line.find(" gp0_state 0 gp0_cmd_buf0 e50007ff gp0_cmd_buf1 00000000"), std::string::npos);
    EXPECT_NE(line.find(" gp0_next_source_addr ffffffff"), std::string::npos);
    EXPECT_NE(line.find(" display_disabled 1 "), std::string::npos);
    // The last field and its newline are 17 characters, so nothing may follow them.
    EXPECT_EQ(line.substr(line.size() - 17), " vram_read_row 0\n");

    // A one-byte buffer is left untouched, without even a terminator.
    char one[1] = {'x'};
    gpu_cosim_dump(one, 1);
    EXPECT_EQ(one[0], 'x');
    // Twenty bytes hold the first 19 characters and the terminating zero.
    char small[20];
    gpu_cosim_dump(small, sizeof(small));
    EXPECT_EQ(std::string(small), line.substr(0, 19));
}

TEST(GpuDiag, TextureCorrectionSwitch)
{
    kvtest::gpu_start_recording();
    EXPECT_EQ(gpu_texture_correction_enabled(), 0);
    // A non-zero setting reads back as 1.
    gpu_texture_correction_set(5);
    EXPECT_EQ(gpu_texture_correction_enabled(), 1);
    gp0({0xE3000000u, 0xE4000000u | 511u << 10 | 1023u});
    // 0xFFFFFFFF stands for no source address, so the triangle counts as an attempt that failed
    // for lack of a source.
    gpu_set_gp0_source(0xFFFFFFFFu);
    gp0({0x24808080u, 0u, 0u, 10u, 0u, 10u << 16, 0u});
    uint64_t attempts = 0, nosrc = 0;
    gpu_texture_correction_stats(&attempts, nullptr, nullptr, &nosrc, nullptr);
    EXPECT_EQ(attempts, 1u);
    EXPECT_EQ(nosrc, 1u);
    gpu_texture_correction_set(0);
}
