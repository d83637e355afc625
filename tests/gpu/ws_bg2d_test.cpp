// 2D background layers: the column hooks and the per-frame ring refill.
#include <gtest/gtest.h>

#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_bg2d.h"
#include "host/host_frame.h"
#include "machine/memory.h"
#include "recording_backend.h"
#include "ws_test_util.h"

using namespace wstest;

// These tests build a small tile map in guest memory and check how native wide mode widens the
// background that the game streams into a ring of 64 columns. Some hooks only adjust the start
// column, column count or capacity the game works with; the column hooks also trigger a refill of
// the ring, once per frame. The refill reads the layer records, the page map and the cell blocks,
// then writes cells into the ring. Since the frame counter gates it, tests advance s_frame_count
// to get another refill and call refill_all to force one.
class WsBg2d : public wstest::WsFixture {};

namespace {

// The tables lie 64 KiB apart except for the two small size words. Two layers of ring need only 8
// KiB, so no table runs into the next.
constexpr uint32_t kLayers = 0x80110000u, kRing = 0x80120000u, kMapSize = 0x80130000u, kStride = 0x80130004u;
constexpr uint32_t kMap = 0x80140000u, kCells = 0x80150000u;

// Blocks are 1000 apart and hold 256 cells, so no two cells share a value. Adding 1 keeps 0 free
// for cleared cells, and the maximum of 8256 stays clear of the 0xFFFF filler.
uint16_t cell_value(uint32_t block, uint32_t t, uint32_t c) { return (uint16_t)(block * 1000u + t * 16u + c + 1u); }

// A row is 64 cells of two bytes, 128 bytes, and 32 rows make the 4096 bytes of a layer.
uint32_t ring_cell(int layer, int row, int col) { return kRing + (uint32_t)(layer * 64 * 64 + row * 128 + col * 2); }

// One or two layers over a 4-page-wide map: page p of page row r uses
// block 1 + p + 4r; every block's cells hold distinct values.
void scene(int32_t sx, int32_t sy, uint32_t first_page = 0, int layers = 1)
{
    gpu_ws_bg2d_configure(kLayers, kRing, kMapSize, kStride, 64, layers, 84, 1000);
    for (int i = 0; i < layers; i++) {
        const uint32_t rec = kLayers + 84u * (uint32_t)i;
        // Only layer 0 gets the scroll. Layer 1 keeps 0 of its own, so any movement it shows comes
        // from its parent.
        psx_write_half(rec + 10, (uint32_t)(uint16_t)(i == 0 ? sx : 0));
        psx_write_half(rec + 14, (uint32_t)(uint16_t)(i == 0 ? sy : 0));
        psx_write_byte(rec + 77, first_page);
        psx_write_byte(rec + 78, 3);
        // Byte 82 names the parent layer. Layer 0 has 0x80, which is no valid index, and layer 1
        // points at layer 0.
        psx_write_byte(rec + 82, i == 0 ? 0x80u : 0u);
    }
    psx_write_byte(kMapSize, 4);
    psx_write_half(kStride, 16);
    // The map and cell pointers are read from the scratchpad at these two addresses.
    psx_write_word(0x1F800004u, kMap);
    psx_write_word(0x1F800008u, kCells);
    for (uint32_t r = 0; r < 2; r++)
        for (uint32_t p = 0; p < 4; p++)
            psx_write_byte(kMap + 4 * r + p, 1 + p + 4 * r);
    for (uint32_t b = 1; b <= 8; b++)
        for (uint32_t t = 0; t < 16; t++)
            for (uint32_t c = 0; c < 16; c++)
                psx_write_half(kCells + b * 512 + t * 32 + c * 2, cell_value(b, t, c));
    // The filler makes three outcomes distinct: 0xFFFF is untouched, 0 is cleared, and anything
    // else is a copied cell.
    for (int l = 0; l < layers; l++)
        for (int row = 0; row < 32; row++)
            for (int col = 0; col < 64; col++)
                psx_write_half(ring_cell(l, row, col), 0xFFFFu);
}

uint32_t ring(int layer, int row, int col) { return psx_read_half(ring_cell(layer, row, col)) & 0xFFFFu; }

} // namespace

TEST_F(WsBg2d, HooksWidenInNativeWide)
{
    display_320();
    wide(16, 9, 2); // E = 53, P = 64, Q = 4
    s_frame_count = 1;
    gpu_ws_qrn6_set_freshfix(0);
    // The margin of 53 is rounded up to whole 16-pixel cells, so 64 pixels or 4 columns per side.
    EXPECT_EQ(psx_ws_bg2d_startx(0), -64);
    EXPECT_EQ(psx_ws_qrn6_bg_stream_left(100), 36);
    EXPECT_EQ(psx_ws_bg2d_stream_right(0), 64);
    // Four more columns on each side: 21 + 8 = 29.
    EXPECT_EQ(psx_ws_bg2d_cols(21), 29);
    // Start columns wrap with the ring: (2 - 4) & 63 = 62, and with a mask of 31 the result is 30.
    EXPECT_EQ(psx_ws_qrn6_bg_startcol(2), 62);
    EXPECT_EQ(psx_ws_bg2d_startcol(2, 31), 30);
    gpu_ws_bg2d_configure(kLayers, kRing, kMapSize, kStride, 64, 0, 84, 5000);
    // The configured capacity of 5000 replaces the game's limit of 1000, so 3000 still fits.
    EXPECT_EQ(psx_ws_bg2d_undercap(3000, 1000), 1);
    EXPECT_EQ(psx_ws_qrn6_bg_undercap(3000), 1);
    EXPECT_EQ(psx_ws_qrn6_bg_bufbase(0x1234), 0x1234);
}

TEST_F(WsBg2d, PlainOutsideNativeWide)
{
    const struct {
        const char* what;
        int mode;
        uint32_t hres;
        int bypass;
    } cases[] = {{"4:3", 0, 1, 0}, {"squash", 1, 1, 0}, {"wider than 384", 2, 3, 0}, {"bypassed", 2, 1, 1}};
    for (const auto& c : cases) {
        display_320();
        gpu_write_gp1(0x08000000u | c.hres);
        gpu_write_gp1(0x06000000u | 608u << 12 | 3168u); // nominal width
        wide(16, 9, c.mode);
        // A value of 1 forces the plain 4:3 picture even though native wide is selected.
        gpu_ws_test_set_present_native_43(c.bypass ? 1 : -1);
        gpu_ws_bg2d_configure(kLayers, kRing, kMapSize, kStride, 64, 3, 84, 5000);
        EXPECT_EQ(psx_ws_bg2d_startx(0), 0) << c.what;
        EXPECT_EQ(psx_ws_bg2d_cols(21), 21) << c.what;
        // Without widening, the column is only wrapped, 66 & 63 = 2, and the capacity test falls
        // back to the limit of 1000.
        EXPECT_EQ(psx_ws_qrn6_bg_startcol(66), 2) << c.what;
        EXPECT_EQ(psx_ws_bg2d_startcol(66, 63), 2) << c.what;
        EXPECT_EQ(psx_ws_bg2d_undercap(999, 1000), 1) << c.what;
        EXPECT_EQ(psx_ws_qrn6_bg_undercap(999), 1) << c.what;
        EXPECT_EQ(psx_ws_qrn6_bg_undercap(1000), 0) << c.what;
    }
}

TEST_F(WsBg2d, RefillRewritesTheWideViewOncePerFrame)
{
    display_320();
    wide(16, 9, 2);
    scene(32, 16);
    s_frame_count = 1;
    psx_ws_bg2d_cols(21);
    // j = -2 .. 24 lie at x >= 0: 27 columns; j = -4, -3 are cleared.
    EXPECT_EQ(gpu_ws_qrn6_refill_cols(), 27);
    // Column j lies at x = 32 + 16j. For j = -4 that is -32, ring column 62, which is left of the
    // map and therefore cleared.
    EXPECT_EQ(ring(0, 0, 62), 0u);
    EXPECT_EQ(ring(0, 17, 63), 0u);
    EXPECT_EQ(ring(0, 18, 63), 0xFFFFu); // 18 rows only
    EXPECT_EQ(ring(0, 0, 2), cell_value(1, 0, 2)); // x = 32: page 0, cell column 2
    // Pages are 256 pixels wide, so x = 272 is cell 1 of page 1, which uses block 2. Sixteen rows
    // further down the second map row begins, with block 5 at its left.
    EXPECT_EQ(ring(0, 15, 17), cell_value(2, 15, 1)); // x = 272: page 1
    EXPECT_EQ(ring(0, 16, 2), cell_value(5, 0, 2)); // next page row
    int32_t bad = -1;
    // Validation covers the normal view of 21 columns by 18 rows, not the widened one.
    EXPECT_EQ(gpu_ws_qrn6_validate(&bad), 21 * 18);
    EXPECT_EQ(bad, 0);

    // One cell is damaged on purpose. Validation must count it, and the cell also shows whether a
    // refill has run: it stays 0 within the frame and is restored in the next.
    psx_write_half(ring_cell(0, 0, 2), 0);
    EXPECT_EQ(gpu_ws_qrn6_validate(&bad), 21 * 18);
    EXPECT_EQ(bad, 1);
    psx_ws_qrn6_bg_startcol(0); // same frame: no second refill
    EXPECT_EQ(ring(0, 0, 2), 0u);
    s_frame_count = 2;
    psx_ws_qrn6_bg_startcol(0);
    EXPECT_EQ(ring(0, 0, 2), cell_value(1, 0, 2));
}

TEST_F(WsBg2d, FirstPageAndMissingPointers)
{
    display_320();
    wide(16, 9, 2);
    scene(96, 16, 1);
    s_frame_count = 1;
    psx_ws_qrn6_bg_refill_all();
    EXPECT_EQ(gpu_ws_qrn6_refill_cols(), 29); // every column counted
    EXPECT_EQ(ring(0, 0, 6), 0xFFFFu);       // x = 96 lies before page 1: left alone
    // Page 1 starts at x = 256, ring column 16, and its first cell comes from block 2.
    EXPECT_EQ(ring(0, 0, 16), cell_value(2, 0, 0));

    // The scene is rebuilt so that the ring holds only filler again. With a null cell pointer the
    // refill must then write nothing at all, not even cleared columns.
    scene(96, 16);
    psx_write_word(0x1F800008u, 0);
    psx_ws_qrn6_bg_refill_all();
    EXPECT_EQ(gpu_ws_qrn6_refill_cols(), 0);
    for (int col = 0; col < 64; col++)
        ASSERT_EQ(ring(0, 0, col), 0xFFFFu) << col;
}

TEST_F(WsBg2d, ParentLayerScrollIsAdded)
{
    display_320();
    wide(16, 9, 2);
    scene(32, 16, 0, 2); // layer 1 scrolls by its parent, layer 0
    s_frame_count = 1;
    psx_ws_qrn6_bg_refill_all();
    // The parent's 32 gives x = 32 - 64 = -32, column 62. With its own scroll of 0 the layer would
    // start at -64, column 60, so these two columns tell the cases apart.
    EXPECT_EQ(ring(1, 0, 62), 0u);       // x = -32 with the parent's scroll
    EXPECT_EQ(ring(1, 0, 60), 0xFFFFu);  // x = -64 only without it
    psx_write_byte(kLayers + 84 + 82, 2); // parent index not below the layer count: own scroll
    psx_ws_qrn6_bg_refill_all();
    EXPECT_EQ(ring(1, 0, 60), 0u);
    // Column 60 was just cleared, so the filler is put back before the last case checks it.
    psx_write_half(ring_cell(1, 0, 60), 0xFFFFu);
    psx_write_byte(kLayers + 84 + 82, 0);
    gpu_ws_bg2d_set_parent_links(0);
    psx_ws_qrn6_bg_refill_all();
    EXPECT_EQ(ring(1, 0, 60), 0u);
}

TEST_F(WsBg2d, UnusableRingWidthIsNeverDividedBy)
{
    display_320();
    wide(16, 9, 2);
    scene(32, 16);
    // The ring width is 0 here, which must make both the refill and the validation do nothing.
    gpu_ws_bg2d_configure(kLayers, kRing, kMapSize, kStride, 0, 1, 84, 1000);
    s_frame_count = 1;
    psx_ws_qrn6_bg_refill_all();
    int32_t bad = -1;
    EXPECT_EQ(gpu_ws_qrn6_validate(&bad), 0);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(ring(0, 0, 2), 0xFFFFu);
}

TEST_F(WsBg2d, StageInitClearsTheMarginsOncePerFrame)
{
    kvtest::gpu_start_recording();
    gpu_write_gp1(0x05000000u | 320u); // display-start set {320}
    wide(16, 9, 2);
    s_frame_count = 4;
    psx_ws_qrn6_bg_stage_init();
    EXPECT_TRUE(kvtest::calls_starting("wide_clear_margins").empty()); // clear reveal off
    // The call made while the feature was off did not use up frame 4, so the clear still happens
    // in the same frame.
    gpu_ws_set_clear_reveal(1);
    psx_ws_qrn6_bg_stage_init();
    psx_ws_qrn6_bg_stage_init();
    // Two calls in one frame give a single clear, covering all 512 lines on both sides of the
    // surface keyed by 320.
    EXPECT_EQ(kvtest::calls_starting("wide_clear_margins"),
              std::vector<std::string>{"wide_clear_margins 320 0 512 0000 3"});
    s_frame_count = 5;
    psx_ws_qrn6_bg_stage_init();
    EXPECT_EQ(kvtest::calls_starting("wide_clear_margins").size(), 2u);
}
