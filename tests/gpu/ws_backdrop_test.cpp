// Backdrop and sprite tags: the tag table, the backdrop test, backdrop
// positions, the full-screen quad stretch and the ordering-table hints.
#include <gtest/gtest.h>

#include <string>

#include "gpu/gpu_internal.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/gpu_ws_present.h"
#include "host/host_frame.h"
#include "machine/memory.h"
#include "ws_test_util.h"

using namespace wstest;

// These tests follow the decision whether a 2D primitive belongs to the backdrop and how far it is
// moved for a wide picture. A packet is tagged by address and frame, and a later query compares
// the source address of the current GP0 command with the table. Backdrop status also depends on
// what was drawn earlier in the frame, because the first 3D polygon ends it. Most tests therefore
// set the display, the wide mode and the frame counter before they tag or ask, and the order of
// those calls matters.
class WsBackdrop : public wstest::WsFixture {};
class WsTags : public wstest::WsFixture {};

namespace {

constexpr uint32_t kAnchor = 0x80010000u;

// Calls the hook as the game code would, with the packet address in register 4, the first argument
// register on MIPS.
void tag(uint32_t packet)
{
    CPUState cpu{};
    cpu.read_word = psx_read_word;
    cpu.gpr[4] = packet;
    psx_ws_sprite_tag(&cpu);
}

// Leaves the source address set in g_gpu, so a direct query made afterwards still refers to
// cmd_addr.
int tagged_at(uint32_t cmd_addr)
{
    g_gpu.gp0_cmd_source_addr = cmd_addr;
    return psx_ws_prim_is_tagged();
}

} // namespace

TEST_F(WsTags, AnchorValueAndHeaderAddress)
{
    display_320();
    wide(16, 9, 1, kAnchor);
    // Only the low half is the anchor, read as signed: 0xFFF6 is -10, and 0x1234 must not leak in.
    psx_write_word(kAnchor, 0x1234FFF6u); // low half -10
    s_frame_count = 5;
    tag(0x80020000u);
    // The command follows the packet's header word.
    g_gpu.gp0_cmd_source_addr = 0x80020004u;
    int32_t anchor = 0;
    EXPECT_EQ(ws_tagged_anchor(&anchor), 1);
    EXPECT_EQ(anchor, -10);
    EXPECT_EQ(tagged_at(0x80020000u), 1); // the command address itself
    EXPECT_EQ(tagged_at(0x80020008u), 0);
    EXPECT_EQ(tagged_at(0xFFFFFFFFu), 0);
    // The tag was made in frame 5. It still counts at an age of two frames and expires at three.
    s_frame_count = 7;
    EXPECT_EQ(tagged_at(0x80020004u), 1);
    s_frame_count = 8; // three frames later: not fresh
    EXPECT_EQ(tagged_at(0x80020004u), 0);
}

TEST_F(WsTags, NothingIsTaggedWithoutModeOrAnchor)
{
    display_320();
    psx_write_word(kAnchor, 1);
    wide(16, 9, 0, kAnchor);
    tag(0x80020000u);
    wide(16, 9, 1, 0);
    tag(0x80020000u);
    // The lookup happens with both the mode and the anchor valid, so a result of 0 means that the
    // two earlier calls stored nothing.
    wide(16, 9, 1, kAnchor);
    EXPECT_EQ(tagged_at(0x80020004u), 0);
}

TEST_F(WsTags, WindowOfEightSlots)
{
    display_320();
    wide(16, 9, 1, kAnchor);
    s_frame_count = 20;
    // Addresses 16 KiB apart share a home slot.
    for (uint32_t i = 0; i < 8; i++)
        tag(0x80020000u + 0x4000u * i);
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(tagged_at(0x80020000u + 0x4000u * i), 1) << i;
    // All eight slots of the window hold tags from the current frame, so one has to give way. The
    // entry in the home slot is lost and the second one stays.
    tag(0x80020000u + 0x4000u * 8); // a ninth fresh address takes the home slot
    EXPECT_EQ(tagged_at(0x80020000u + 0x4000u * 8), 1);
    EXPECT_EQ(tagged_at(0x80020000u), 0);
    EXPECT_EQ(tagged_at(0x80020000u + 0x4000u * 1), 1);
    // Once stale, the last stale slot of the window is reused, not the home.
    s_frame_count = 30;
    // The entries date from frame 20 and are stale at frame 30. Both new tags must be found
    // afterwards, so storing the second may not overwrite the first.
    tag(0x80020000u + 0x4000u * 9);
    tag(0x80020000u + 0x4000u * 8);
    EXPECT_EQ(tagged_at(0x80020000u + 0x4000u * 9), 1);
    EXPECT_EQ(tagged_at(0x80020000u + 0x4000u * 8), 1);
}

TEST_F(WsBackdrop, BackdropX)
{
    const struct {
        const char* what;
        int32_t mode, x, expect;
    } cases[] = {
        {"native wide left", 2, 0, -53}, {"native wide right", 2, 320, 373}, {"native wide centre", 2, 160, 160},
        {"squash left", 1, 0, 40},       {"squash right", 1, 320, 280},      {"4:3", 0, 17, 17},
        {"low half only", 0, 0x10011, 17},
    };
    for (const auto& c : cases) {
        display_320();
        // At 16:9 the 320 columns become about 426, a margin of 53 on each side. Native wide moves
        // the edges out to -53 and 373. Squash pulls them towards the centre by 3/4, so 0 becomes
        // 160 - 120 = 40.
        wide(16, 9, c.mode);
        EXPECT_EQ(psx_ws_backdrop_x(c.x), c.expect) << c.what;
    }
}

TEST_F(WsBackdrop, BackdropValueAndRing)
{
    display_320();
    const uint32_t site = 0x80030000u;
    psx_ws_set_backdrop_sites(&site, 1);
    // 0xA0030000 is the uncached mirror of 0x80030000, so both name the same site.
    EXPECT_EQ(psx_ws_is_backdrop_site(0xA0030000u), 1);
    EXPECT_EQ(psx_ws_is_backdrop_site(0x80030004u), 0);
    EXPECT_EQ(psx_ws_backdrop_value(100, 1, 5), 100); // auto backdrop off
    gpu_ws_set_auto_hooks(0, 1);
    wide(16, 9, 2);
    EXPECT_EQ(psx_ws_backdrop_preload(), 1);
    const struct {
        int32_t margin, right, value, expect;
    } cases[] = {{-1, 1, 100, 0x7FFF}, {-1, 0, 100, 0}, {0, 1, 100, 100}, {12, 1, 100, 112}, {12, 0, 100, 88}};
    // A positive margin moves the right edge out and the left edge back: 100 becomes 112 or 88. A
    // margin of -1 replaces the value with the extreme for that side, 0x7FFF or 0, and a margin of
    // 0 changes nothing.
    for (const auto& c : cases) {
        g_ws_bd_margin = c.margin;
        EXPECT_EQ(psx_ws_backdrop_value(c.value, c.right, -3), c.expect);
    }
    // The flag lasts for one call. The margin is still 12 from the last case.
    g_ws_bd_from_interp = 1;
    EXPECT_EQ(psx_ws_backdrop_value(100, 1, 0), 112);
    EXPECT_EQ(g_ws_bd_from_interp, 0);
    char buf[2048];
    // Seven value calls came before this, two of which returned their input unchanged; the ring
    // reports five entries. The entry with fin 32767 is the first case of the table.
    const int32_t n = psx_ws_backdrop_ring_json(buf, sizeof buf);
    ASSERT_GT(n, 0);
    const std::string j(buf, (size_t)n);
    EXPECT_EQ(j.rfind("\"seq\":5,\"n\":5,\"ents\":[{\"f\":", 0), 0u) << j;
    EXPECT_NE(j.find("\"k\":2,\"wc\":3,\"o\":100,\"fin\":32767"), std::string::npos) << j;
    EXPECT_EQ(j.back(), ']');
}

TEST_F(WsBackdrop, RingDumpStopsBeforeTheBufferEnds)
{
    gpu_init(); // a fresh ring
    for (int i = 0; i < 600; i++)
        psx_ws_backdrop_ring_note(i, 1, 0, 0, 0, 0, 0, 0, 0, 0);
    char buf[1000];
    // The ring keeps the last 512 of 600 notes, far more than fit in 1000 bytes. The header still
    // states 512, while the list is cut short and closed with a bracket so that the text stays
    // well formed.
    const int32_t n = psx_ws_backdrop_ring_json(buf, sizeof buf);
    EXPECT_LT(n, (int32_t)sizeof buf);
    EXPECT_EQ(std::string(buf).rfind("\"seq\":600,\"n\":512,", 0), 0u);
    EXPECT_EQ(buf[n - 1], ']');
}

TEST_F(WsBackdrop, FullScreenQuadStretchNeedsSixtyFourLines)
{
    display_320();
    wide(16, 9, 2);
    int32_t xs[4] = {0, 320, 0, 320};
    const int32_t short_ys[4] = {0, 0, 63, 63};
    // This quad is 63 lines high and stays as it is; the next one reaches 64 and gets the 53-pixel
    // margins.
    ws_nw_backdrop_stretch_quad(xs, short_ys);
    EXPECT_EQ(xs[0], 0);
    const int32_t ys[4] = {0, 0, 64, 64};
    ws_nw_backdrop_stretch_quad(xs, ys);
    EXPECT_EQ(xs[0], -53);
    EXPECT_EQ(xs[1], 373);
    int32_t inner[4] = {30, 320, 0, 320}; // a vertex far from both edges
    const int32_t tall[4] = {0, 0, 240, 240};
    ws_nw_backdrop_stretch_quad(inner, tall);
    EXPECT_EQ(inner[0], 30);
}

TEST_F(WsBackdrop, PhaseBackdropEndsAtTheFirstShadedPolygon)
{
    display_320();
    wide(16, 9, 2);
    gpu_ws_set_nw_phase_backdrop(1);
    g_gpu.gp0_cmd_buf[0] = 0x2C000000u;
    g_gpu.gp0_cmd_source_addr = 0x80100000u;
    s_frame_count = 3;
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 1);
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 1);
    // Command 0x30 is a shaded polygon and ends the backdrop for the rest of frame 3. The next
    // frame starts a new one.
    ws_bg_phase_note(0x30);
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 0);
    s_frame_count = 4;
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 1);
    gpu_ws_set_nw_textured_edges(1, 150);
    // With textured edges on, the answer is 2 instead of 1, so callers cannot treat the result as
    // a plain boolean.
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 2);
    EXPECT_EQ(g_ws_tex_edge_pct, 150);
}

TEST_F(WsBackdrop, TaggedPrimitivesAreBackdropUntilThreeD)
{
    display_320();
    wide(16, 9, 2, kAnchor);
    s_frame_count = 9;
    tag(0x80020000u);
    g_gpu.gp0_cmd_buf[0] = 0x64000000u;
    g_gpu.gp0_cmd_source_addr = 0x80020004u;
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 1);
    EXPECT_EQ(g_bdg_src_lo, 0x80020004u);
    // The tag is still fresh, yet a shaded quad ends the backdrop for tagged primitives as well.
    gpu_ws_note_prim_phase(0x38);
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 0);
}

TEST_F(WsBackdrop, DebugGateModes)
{
    display_320();
    wide(16, 9, 2);
    g_gpu.gp0_cmd_source_addr = 0x80100020u;
    g_gpu.gp0_cmd_buf[0] = 0x2C000000u;
    g_gpu.gp0_cmd_buf[2] = 0x12340000u;
    const struct {
        int32_t mode;
        int32_t expect;
    } cases[] = {{1, 1}, {2, 1}, {4, 0}, {5, 1}, {6, 1}, {7, 1}, {8, 0}, {9, 0}};
    // The range is given without the segment bits, so 0x80100020 falls inside it. The CLUT is the
    // upper half of command word 2, 0x1234 here.
    g_dbg_lo = 0x00100000u;
    g_dbg_hi = 0x00100100u;
    g_dbg_clut = 0x1234u;
    for (const auto& c : cases) {
        g_dbg_mode = c.mode;
        EXPECT_EQ(psx_ws_prim_in_backdrop(), c.expect) << c.mode;
    }
    // The snapshot publishes the matches counted since the previous one and restarts the count.
    // Five modes above answered 1, hence 5, and the second snapshot finds nothing new.
    EXPECT_EQ(psx_ws_dbg_gate_frame_snapshot(), 0u);
    EXPECT_EQ(g_dbg_match_n, 5u);
    psx_ws_dbg_gate_frame_snapshot();
    EXPECT_EQ(g_dbg_match_n, 0u);
}

TEST_F(WsBackdrop, OrderingTableHints)
{
    // Neither address is accepted: a hint must lie below 0x800F8000, and 0x800F0002 is not word
    // aligned.
    psx_qz_note_wood_batch_ot(0x800F8000u);
    psx_qz_note_wood_batch_ot(0x800F0002u);
    EXPECT_EQ(psx_qz_wood_batch_ot(), 0u);
    psx_qz_note_wood_batch_ot(0x800F0010u);
    EXPECT_EQ(psx_qz_wood_batch_ot(), 0x800F0010u);
    psx_qz_note_wood_batch_ot_tagged(0x800F0020u, 0x5F584F42u); // BOX_
    EXPECT_EQ(psx_qz_wood_batch_ot(), 0x800F0020u);
    psx_qz_note_wood_batch_ot_tagged(0x800F0030u, 0x45444F43u); // CODE wins
    // A later note with a different tag must not replace the one that has already won.
    psx_qz_note_wood_batch_ot_tagged(0x800F0040u, 0x574F4C47u);
    EXPECT_EQ(psx_qz_wood_batch_ot(), 0x800F0030u);
    psx_qz_note_sibling_ot_hint(0x800F7FFCu);
    psx_qz_note_sibling_ot_hint(0x800F8000u);
    EXPECT_EQ(psx_qz_sibling_ot_hint(), 0x800F7FFCu);
}
