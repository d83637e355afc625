// GP0 command execution: what each primitive hands to the renderer table.
#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_ws_present.h"
#include "machine/gte_hooks.h"
#include "recording_backend.h"

using kvtest::calls_starting;
using kvtest::last_call_starting;
using kvtest::gp0;
using Calls = std::vector<std::string>;

namespace {

// Packs a vertex as GP0 expects it, Y in the upper half and X in the lower, each cut to 11 bits:
// -512 becomes 0x600.
uint32_t xy(int32_t x, int32_t y) { return ((uint32_t)y & 0x7FFu) << 16 | ((uint32_t)x & 0x7FFu); }

// Recording GPU with the drawing area over all of VRAM.
void start()
{
    kvtest::gpu_start_recording();
    gp0({0xE3000000u, 0xE4000000u | 511u << 10 | 1023u});
    // Drops the calls made by the set-up, so tests can compare whole lists. The two area commands
    // still count in the GP0 statistics.
    kvtest::g_calls.clear();
}

} // namespace

TEST(GpuExec, FlatTriangleGetsOffsetAndFifteenBitColour)
{
    start();
    gp0({0xE5000000u | 10u << 11 | 5u});
    // Red and green are F8h, 31 each in five bits, which makes 03ff. The offset (5, 10) is already
    // added to the vertices the renderer gets.
    gp0({0x2000F8F8u, xy(0, 0), xy(10, 0), xy(0, 10)});
    EXPECT_EQ(calls_starting("flat_tri"), Calls{"flat_tri 5 10 15 10 5 20 03ff"});
    EXPECT_EQ(calls_starting("semi"), Calls{"semi 0 0"});
    EXPECT_EQ(calls_starting("precise"), Calls{"precise 0 0 0 0 0 0 0"});
}

TEST(GpuExec, TrianglesAreDroppedBySizeAndDrawArea)
{
    start();
    gp0({0x20000000u, xy(-512, 0), xy(512, 0), xy(0, 10)});   // 1024 wide
    gp0({0x20000000u, xy(0, -256), xy(0, 256), xy(10, 0)});   // 512 high
    // The area now begins at (100, 100), so a triangle ending at 99 misses it by one pixel.
    gp0({0xE3000000u | 100u << 10 | 100u});                   // area from (100, 100)
    gp0({0x20000000u, xy(0, 0), xy(99, 0), xy(0, 99)});       // wholly outside
    EXPECT_TRUE(calls_starting("flat_tri").empty());
    // From -411 to 612 is 1023, the widest span still drawn; the 1024 above was one too many.
    gp0({0x20000000u, xy(-411, 100), xy(612, 100), xy(100, 110)}); // 1023 wide, overlaps
    EXPECT_EQ(calls_starting("flat_tri").size(), 1u);
}

TEST(GpuExec, DroppedTexturedTriangleStillSetsThePage)
{
    start();
    // Adds up to 0xD5: page column 5, lower half, blend mode 2, depth 1.
    const uint32_t page = 5u | 1u << 4 | 2u << 5 | 1u << 7;
    // The triangle is 1200 wide and is dropped, but the page carried by its second texcoord must
    // still reach the low nine bits of GPUSTAT, because later rectangles read it from there.
    gp0({0x24808080u, xy(-600, 0), 0u, xy(600, 0), page << 16, xy(0, 0), 0u});
    EXPECT_TRUE(calls_starting("tex_tri").empty());
    EXPECT_EQ(gpu_read_gpustat() & 0x1FFu, page);
}

TEST(GpuExec, TexturedTriangleArguments)
{
    start();
    // The colour table's X counts in steps of 16, so 2 becomes 32; Y is 3 as it stands.
    const uint32_t clut = 2u | 3u << 6;
    // The colour word holds red in its low byte, so 102030h gives 48, 32, 16. Texcoord 0x2010 is
    // likewise u 16, v 32.
    gp0({0x25102030u, xy(0, 0), clut << 16 | 0x2010u, xy(10, 0), 0xD5u << 16 | 0x4030u, xy(0, 10), 0x6050u});
    EXPECT_EQ(calls_starting("modulation"), Calls{"modulation 48 32 16 1"});
    EXPECT_EQ(calls_starting("tex_tri"), Calls{"tex_tri 0 0 16 32 10 0 48 64 0 10 80 96 clut 32 3 page 0d5"});
    uint64_t attempts, armed, off, nosrc, nodepth;
    gpu_texture_correction_stats(&attempts, &armed, &off, &nosrc, &nodepth);
    EXPECT_EQ(attempts, 1u);
    // The attempt is counted even with correction switched off, under that reason.
    EXPECT_EQ(off, 1u);
}

TEST(GpuExec, ShadedTrianglesPassVertexColours)
{
    start();
    // Untextured shading converts each vertex colour to 15 bits: pure red, green and blue become
    // 001f, 03e0 and 7c00.
    gp0({0x300000F8u, xy(0, 0), 0x00F800u, xy(10, 0), 0xF80000u, xy(0, 10)});
    EXPECT_EQ(calls_starting("gouraud_tri"), Calls{"gouraud_tri 0 0 001f 10 0 03e0 0 10 7c00"});
    // With a texture the colours go over as full 24-bit values inside the call, so no separate
    // modulation is set. The odd opcode shows up as raw 1.
    gp0({0x35000001u, xy(0, 0), 0x0000u, 0x000002u, xy(8, 0), 0x0101u, 0x000003u, xy(0, 8), 0x0202u});
    EXPECT_EQ(calls_starting("shaded_tex_tri"),
              Calls{"shaded_tex_tri 0 0 0 0 000001 8 0 1 1 000002 0 8 2 2 000003 clut 0 0 page 000 raw 1"});
    EXPECT_TRUE(calls_starting("modulation").empty());
}

TEST(GpuExec, ShadedTexturedTriangleTakesItsColourTableFromTheFirstTexcoord)
{
    start();
    const uint32_t clut = 2u | 3u << 6;
    gp0({0x34FFFFFFu, xy(0, 0), clut << 16, 0xFFFFFFu, xy(8, 0), 0x0101u, 0x000003u, xy(0, 8), 0x0202u});
    EXPECT_EQ(calls_starting("shaded_tex_tri"),
              Calls{"shaded_tex_tri 0 0 0 0 ffffff 8 0 1 1 ffffff 0 8 2 2 000003 clut 32 3 page 000 raw 0"});
}

TEST(GpuExec, QuadWithOneOversizedTriangleDrawsTheOther)
{
    start();
    // Vertices 0 to 2 span 1050 pixels, so the first triangle is dropped. The second spans 360 and
    // is drawn in the order 2, 1, 3. The size limit applies to each half, not to the whole quad.
    gp0({0x28000000u, xy(-600, 0), xy(100, 0), xy(450, 100), xy(460, 100)});
    EXPECT_EQ(calls_starting("flat_tri"), Calls{"flat_tri 450 100 100 0 460 100 0000"});
    kvtest::g_calls.clear();
    // Moving the last vertex to -600 makes the second half 1050 wide as well.
    gp0({0x28000000u, xy(-600, 0), xy(100, 0), xy(450, 100), xy(-600, 100)});
    EXPECT_TRUE(calls_starting("flat_tri").empty());
}

TEST(GpuExec, SemiTransparentAxisAlignedQuadIsOneRectangle)
{
    start();
    gp0({0x2A00001Fu, xy(10, 10), xy(20, 10), xy(10, 30), xy(20, 30)});
    EXPECT_EQ(calls_starting("flat_rect"), Calls{"flat_rect 10 10 10 20 0003"});
    EXPECT_TRUE(calls_starting("flat_tri").empty());
    kvtest::g_calls.clear();
    // The same corners without the semi-transparency bit stay two triangles, sharing the edge
    // between vertices 1 and 2.
    gp0({0x2800001Fu, xy(10, 10), xy(20, 10), xy(10, 30), xy(20, 30)});
    EXPECT_EQ(calls_starting("flat_tri"),
              (Calls{"flat_tri 10 10 20 10 10 30 0003", "flat_tri 10 30 20 10 20 30 0003"}));
}

TEST(GpuExec, TexturedQuadSprites)
{
    start();
    const uint32_t clut = 1u << 16, page = 0x8u << 16;
    // Sixteen pixels cover sixteen texels in both directions, so the unscaled rectangle call is
    // enough.
    gp0({0x2C808080u, xy(10, 10), clut | 0x0000u, xy(26, 10), page | 0x0010u, xy(10, 26), 0x1000u, xy(26, 26),
         0x1010u});
    EXPECT_EQ(calls_starting("tex_rect"), Calls{"tex_rect 10 10 16 16 0 0 clut 16 0 page 008"});
    kvtest::g_calls.clear();
    // u running right to left: mirrored, so the scaled path.
    gp0({0x2C808080u, xy(10, 10), clut | 0x0010u, xy(26, 10), page | 0x0000u, xy(10, 26), 0x1010u, xy(26, 26),
         0x1000u});
    // The prefix tex_rect also matches tex_rect_scaled; comparing the full text is what tells the
    // two paths apart.
    EXPECT_EQ(calls_starting("tex_rect"), Calls{"tex_rect_scaled 10 10 16 16 16 0 0 16 clut 16 0 page 008"});
}

TEST(GpuExec, FullScreenFlatQuadIsDrawnAsRectangleWithoutAreaTest)
{
    start();
    // The area starts at (500, 500), while the quad with its offset ends near (257, 242). It lies
    // wholly outside and is still handed over.
    gp0({0xE3000000u | 500u << 10 | 500u, 0xE5000000u | 2u << 11 | 1u});
    gp0({0x28000000u, xy(0, 0), xy(256, 0), xy(0, 240), xy(256, 240)});
    EXPECT_EQ(calls_starting("flat_rect"), Calls{"flat_rect 1 2 256 240 0000"});
    EXPECT_TRUE(calls_starting("flat_tri").empty());
}

TEST(GpuExec, Lines)
{
    start();
    // 1023 by 511 is the longest line that passes.
    gp0({0x400000F8u, xy(0, 0), xy(1023, 511)});
    gp0({0x420000F8u, xy(-512, 0), xy(512, 0)}); // too long
    gp0({0x500000F8u, xy(0, 0), 0x00F800u, xy(4, 4)});
    EXPECT_EQ(calls_starting("line"), Calls{"line 0 0 1023 511 001f"});
    EXPECT_EQ(calls_starting("shaded_line"), Calls{"shaded_line 0 0 001f 4 4 03e0"});
    // Only two entries for three lines: the line that was too long does not set the blend state
    // either.
    EXPECT_EQ(calls_starting("semi"), (Calls{"semi 0 0", "semi 0 0"}));
}

TEST(GpuExec, RectangleSizes)
{
    struct Case {
        std::vector<uint32_t> words;
        const char* expect; // null: nothing drawn
    };
    // A flat size of 1029 by 512 is held to 1023 by 511, and a width of 0 draws nothing. Opcodes
    // 68h, 70h and 78h and up have fixed sizes and take no size word.
    const Case cases[] = {
        {{0x60000000u, xy(1, 2), 0x00140010u}, "flat_rect 1 2 16 20 0000"},
        {{0x60000000u, xy(1, 2), 0x02000405u}, "flat_rect 1 2 1023 511 0000"},
        {{0x60000000u, xy(1, 2), 0x00140000u}, nullptr},
        {{0x68000000u, xy(1, 2)}, "flat_rect 1 2 1 1 0000"},
        {{0x70000000u, xy(1, 2)}, "flat_rect 1 2 8 8 0000"},
        {{0x7A000000u, xy(1, 2)}, "flat_rect 1 2 16 16 0000"},
    };
    for (const Case& c : cases) {
        // A fresh start for each case keeps the previous rectangle out of the list.
        start();
        for (uint32_t w : c.words)
            gpu_write_gp0(w);
        const Calls drawn = calls_starting("flat_rect");
        if (c.expect)
            EXPECT_EQ(drawn, Calls{c.expect}) << c.expect;
        else
            EXPECT_TRUE(drawn.empty());
    }
}

TEST(GpuExec, TexturedRectangleTakesPageFromRegisters)
{
    start();
    gp0({0xE10000D5u});
    // The width field is 0xFC01 and comes out as 1, its low ten bits, unlike the flat case above
    // where too large a size is held at the limit. Table value 0x41 is X 16, Y 1.
    gp0({0x65404040u, xy(3, 4), 0x00410000u | 0x0807u, 0x11FC01u | 0x00u});
    EXPECT_EQ(calls_starting("modulation"), Calls{"modulation 64 64 64 1"});
    EXPECT_EQ(calls_starting("tex_rect"), Calls{"tex_rect 3 4 1 17 7 8 clut 16 1 page 0d5"});
    kvtest::g_calls.clear();
    // No word here carries a page, so the one set by E1h still applies.
    gp0({0x7C808080u, xy(0, 0), 0u});
    EXPECT_EQ(calls_starting("tex_rect"), Calls{"tex_rect 0 0 16 16 0 0 clut 0 0 page 0d5"});
}

TEST(GpuExec, FillRoundsToSixteenAndCopyWidthZeroIsFull)
{
    start();
    // X 5 rounds down to 0 and width 1 rounds up to 16, while Y and height stay exact.
    gp0({0x020000F8u, 3u << 16 | 5u, 2u << 16 | 1u});
    EXPECT_EQ(calls_starting("fill"), Calls{"fill 0 3 16 2 001f"});
    gp0({0x80000000u, xy(1, 2), xy(3, 4), 5u << 16 | 0u});
    gp0({0x80000000u, xy(1, 2), xy(3, 4), 0u << 16 | 7u});
    EXPECT_EQ(calls_starting("copy"), (Calls{"copy 1 2 3 4 1024 5", "copy 1 2 3 4 7 512"}));
}

TEST(GpuExec, EnvironmentCommands)
{
    start();
    // Both offsets are 0x7FF, which sign-extends to -1.
    gp0({0xE5000000u | 0x7FFu << 11 | 0x7FFu});
    // Filled as left, top, right, bottom, offset X, offset Y.
    int32_t area[6];
    gpu_get_draw_area(area);
    EXPECT_EQ(area[4], -1);
    EXPECT_EQ(area[5], -1);
    gp0({0xE3000000u | 7u << 10 | 6u, 0xE4000000u | 200u << 10 | 100u});
    gpu_get_draw_area(area);
    EXPECT_EQ(area[0], 6);
    EXPECT_EQ(area[1], 7);
    EXPECT_EQ(area[2], 100);
    EXPECT_EQ(area[3], 200);
    // E3h and E4h each carry one corner, so only the last call shows the complete area.
    EXPECT_EQ(last_call_starting("draw_area"), "draw_area 6 7 100 200");
    EXPECT_EQ(calls_starting("wide_disable").size(), 2u);
    gp0({0xE2012345u, 0xE6000003u});
    EXPECT_EQ(calls_starting("texture_window"), Calls{"texture_window 12345"});
    EXPECT_EQ(calls_starting("mask"), Calls{"mask 1 1"});
    EXPECT_EQ(calls_starting("draw_offset"), Calls{"draw_offset -1 -1"});
}

TEST(GpuExec, ClassCountersAndOpcodeCounts)
{
    start();
    // Sixteen words: two no-ops, a fill, a rectangle, a polyline ended at once, a copy, E6h, and
    // two opcodes outside the five classes that are seen only in the per-opcode counts. With the
    // two set-up words the total of 18 counts words, not commands.
    gp0({0x00000000u, 0x01000000u, 0x02000000u, 0u, 0u, 0x68000000u, 0u, 0x48000000u, 0x50005000u,
         0x80000000u, 0u, 0u, 0u, 0xE6000000u, 0xE0000000u, 0x1F000000u});
    uint64_t nop, fill, draw, env, copy;
    gpu_get_gp0_stats(&nop, &fill, &draw, &env, &copy);
    EXPECT_EQ(nop, 2u);
    EXPECT_EQ(fill, 1u);
    EXPECT_EQ(draw, 2u);
    EXPECT_EQ(copy, 1u);
    EXPECT_EQ(env, 3u); // E3, E4 of the set-up and E6
    EXPECT_EQ(gpu_get_opcode_count(0x1F), 1u);
    EXPECT_EQ(gpu_get_opcode_count(0xE0), 1u);
    EXPECT_EQ(gpu_get_gp0_count(), 18u);
}

TEST(GpuExec, CensusRecordsPrimitivesInALazyRing)
{
    start();
    // The census lives as long as the process: this test's records follow
    // whatever earlier tests drew.
    const uint64_t seq = gpu_ws_census_seq();
    // The sequence number names the next record to be written, so looking it up must give null.
    EXPECT_EQ(gpu_ws_census_get(seq), nullptr);
    gpu_set_gp0_source(0x80012340u);
    // The record keeps the first vertex as x and y, and the horizontal extent over all four, -30
    // to 300.
    gp0({0x28000000u, xy(-30, 5), xy(10, 5), xy(-30, 9), xy(300, 9)});
    // A fill is not a primitive for the census, so the sequence moves on by one only.
    gp0({0x02000000u, 0u, 0u});
    ASSERT_EQ(gpu_ws_census_seq(), seq + 1u);
    const WsCensusRecord* r = gpu_ws_census_get(seq);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->src_addr, 0x80012340u);
    EXPECT_EQ(r->x, -30);
    EXPECT_EQ(r->y, 5);
    EXPECT_EQ(r->xmin, -30);
    EXPECT_EQ(r->xmax, 300);
    EXPECT_EQ(r->opcode, 0x28);
    gpu_ws_census_set(0);
    gp0({0x68000000u, 0u});
    EXPECT_EQ(gpu_ws_census_seq(), seq + 1u);
    // The switch outlasts the test, so it is turned on again for those that follow.
    gpu_ws_census_set(1);
}

TEST(GpuExec, CpuToVramCommitPassesStagedPixels)
{
    start();
    // Bit 1 makes writes skip pixels whose bit 15 is set, such as the 0x8000 placed next.
    gp0({0xE6000002u});
    gpu_get_vram()[1] = 0x8000;
    // The low half of a data word is the left pixel, so 0x0011 lands at column 0. 0x0022 meets the
    // protected pixel and is left out of VRAM, though the renderer is still told of the whole 2 by
    // 1 rectangle.
    gp0({0xA0000000u, 0u, 1u << 16 | 2u, 0x00220011u});
    EXPECT_EQ(calls_starting("transfer_in"), Calls{"transfer_in 0 0 2 1"});
    EXPECT_EQ(gpu_get_vram()[0], 0x0011);
    EXPECT_EQ(gpu_get_vram()[1], 0x8000);
    EXPECT_EQ(gpu_get_a0_count(), 1);
    int32_t x, y, w, h, d0, d1, words;
    ASSERT_EQ(gpu_get_a0_history(0, &x, &y, &w, &h, &d0, &d1, &words), 1);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 1);
    EXPECT_EQ((uint32_t)d0, 0x00220011u);
    EXPECT_EQ(words, 1);
}

TEST(GpuExec, SemiTransparentSlantedQuadStaysTwoTriangles)
{
    start();
    // The second vertex is at Y 12 instead of 10. The sloping top edge rules out the rectangle
    // path even though the quad is semi-transparent.
    gp0({0x2A00001Fu, xy(10, 10), xy(20, 12), xy(10, 30), xy(20, 30)});
    EXPECT_TRUE(calls_starting("flat_rect").empty());
    EXPECT_EQ(calls_starting("flat_tri").size(), 2u);
}

TEST(GpuExec, GeometryCorrectionWithoutPreciseDataGivesInvalidTriangle)
{
    start();
    gte_geometry_correction_set(1);
    // A source address is set, but no precise vertices were stored for it. The precise and
    // perspective calls therefore carry a zero flag and zeros, and the triangle is drawn from its
    // integer coordinates.
    gpu_set_gp0_source(0x80010000u);
    gp0({0x20000000u, xy(1, 1), xy(9, 1), xy(1, 9)});
    EXPECT_EQ(calls_starting("precise"), Calls{"precise 0 0 0 0 0 0 0"});
    EXPECT_EQ(calls_starting("perspective"), Calls{"perspective 0 0.000 0.000 0.000"});
    EXPECT_EQ(calls_starting("flat_tri"), Calls{"flat_tri 1 1 9 1 1 9 0000"});
}
