// HUD and UI transforms: the squash arithmetic, the automatic UI prepass
// and grouping, the HUD corners of native-wide mode, the ordering-table
// rank and the census dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "gpu/gpu_internal.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_internal.h"
#include "gpu/gpu_ws_present.h"
#include "machine/memory.h"
#include "test_files.h"
#include "ws_test_util.h"

using namespace wstest;

class WsHud : public wstest::WsFixture {};

namespace {

// Runs transform with the given command source address.
void from_source(uint32_t src) { g_gpu.gp0_cmd_source_addr = src; }

// Writes a linked list of nodes into guest RAM from addr; each node is the
// word list of its payload; returns the start address.
uint32_t write_list(uint32_t addr, const std::vector<std::vector<uint32_t>>& nodes)
{
    uint32_t a = addr;
    for (size_t i = 0; i < nodes.size(); i++) {
        const uint32_t n = (uint32_t)nodes[i].size();
        const uint32_t next = i + 1 < nodes.size() ? (a + 4 + 4 * n) & 0xFFFFFFu : 0xFFFFFFu;
        psx_write_word(a, n << 24 | next);
        for (uint32_t k = 0; k < n; k++)
            psx_write_word(a + 4 + 4 * k, nodes[i][k]);
        a += 4 + 4 * n;
    }
    return addr;
}

// Textured flat quad 0x2C over [x0, x1) x [y0, y1) with a CLUT and page.
std::vector<uint32_t> tex_quad(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t clut = 0x1000,
                               uint32_t page = 0x0008)
{
    return {0x2C808080u, xy(x0, y0), clut << 16, xy(x1, y0), page << 16, xy(x0, y1), 0, xy(x1, y1), 0};
}

} // namespace

TEST_F(WsHud, SquashAboutAnchors)
{
    display_320();
    wide(16, 9, 1);
    const struct {
        int32_t x, anchor, expect;
    } cases[] = {{10, 0, 8}, {40, 0, 30}, {-10, 0, -8}, {100, 160, 115}, {220, 160, 205}, {250, 320, 267}};
    for (const auto& c : cases)
        EXPECT_EQ(ws_squash_x(c.x, c.anchor), c.expect) << c.x << " about " << c.anchor;
    EXPECT_EQ(ws_squash_w(1), 1);
    EXPECT_EQ(ws_squash_w(16), 12);
    EXPECT_EQ(ws_ui_anchor_for_bounds(10, 30, 320), 0);
    EXPECT_EQ(ws_ui_anchor_for_bounds(150, 20, 320), 160);
    EXPECT_EQ(ws_ui_anchor_for_bounds(240, 20, 320), 320);
}

TEST_F(WsHud, FixedSpritesSquashByThirdsWhenConfigured)
{
    display_320();
    wide(16, 9, 1, 0, 0);
    int32_t x = 10;
    EXPECT_EQ(ws_sprt_fixed_transform(&x, 0, 16), 0);
    EXPECT_EQ(x, 10);
    wide(16, 9, 1, 0, 1);
    from_source(0xFFFFFFFFu);
    const struct {
        int32_t x, size, expect_x, expect_size;
    } cases[] = {{10, 16, 8, 12}, {300, 16, 305, 12}, {152, 16, 154, 12}, {0, 1, 0, 1}};
    for (const auto& c : cases) {
        x = c.x;
        EXPECT_EQ(ws_sprt_fixed_transform(&x, 0, c.size), c.expect_size) << c.x;
        EXPECT_EQ(x, c.expect_x) << c.x;
    }
    gpu_ws_test_set_present_native_43(1);
    x = 10;
    EXPECT_EQ(ws_sprt_fixed_transform(&x, 0, 16), 0);
}

TEST_F(WsHud, GroupingJoinsByKeyAndNeighbourhood)
{
    // Two digits 20 pixels apart with equal keys join across an unrelated
    // item between them; with different keys only neighbours 4 lines apart
    // join.
    WsUiGroupItem same[3] = {{7, 10, 8, 10, 8, 0, 0}, {9, 250, 10, 100, 10, 0, 0}, {7, 38, 8, 10, 8, 0, 0}};
    ws_ui_group_assign(same, 3, 320, 0);
    EXPECT_EQ(same[0].group, same[2].group);
    EXPECT_NE(same[0].group, same[1].group);
    EXPECT_EQ(same[0].anchor, 0);
    EXPECT_EQ(same[1].anchor, 320);

    WsUiGroupItem far_pair[3] = {{7, 10, 8, 10, 8, 0, 0}, {9, 200, 10, 100, 10, 0, 0}, {8, 38, 8, 10, 8, 0, 0}};
    ws_ui_group_assign(far_pair, 3, 320, 0);
    EXPECT_NE(far_pair[0].group, far_pair[2].group);

    WsUiGroupItem near_pair[2] = {{7, 10, 8, 10, 8, 0, 0}, {8, 38, 8, 22, 8, 0, 0}};
    ws_ui_group_assign(near_pair, 2, 320, 0);
    EXPECT_EQ(near_pair[0].group, near_pair[1].group); // gap 20 across, 4 down
    near_pair[1].y = 23;
    ws_ui_group_assign(near_pair, 2, 320, 0);
    EXPECT_NE(near_pair[0].group, near_pair[1].group);

    // A joined group is anchored by its union box: 10..130 has centre 70.
    WsUiGroupItem wide_group[2] = {{5, 10, 50, 0, 8, 0, 0}, {5, 70, 60, 0, 8, 0, 0}};
    ws_ui_group_assign(wide_group, 2, 320, 0);
    EXPECT_EQ(wide_group[0].anchor, 0);
    EXPECT_EQ(wide_group[1].anchor, 0);

    ws_ui_group_assign(same, 3, 320, 1); // dense: all at the centre
    for (const auto& it : same)
        EXPECT_EQ(it.anchor, 160);
}

TEST_F(WsHud, PrepassKeepsTheFrontSlotAndTransformsMatchingQuads)
{
    display_320();
    wide(16, 9, 1);
    gpu_ws_set_auto_ui_squash(1);
    const uint32_t start = write_list(0x80100000u, {
                                                       tex_quad(100, 100, 120, 120), // before the first empty node
                                                       {},
                                                       tex_quad(200, 10, 220, 20), // rank 0
                                                       {},
                                                       tex_quad(10, 10, 40, 20),                  // rank 1
                                                       tex_quad(0, 0, 320, 240),                  // covers the screen
                                                       {0x20808080u, xy(0, 0), xy(9, 0), xy(0, 9)}, // triangle
                                                       tex_quad(280, 200, 310, 220),
                                                   });
    gpu_ws_prepass_linked_list(start);
    ASSERT_EQ(gpu_ws_prepass_count(), 2u);
    GpuWsDebug d;
    gpu_ws_get_debug(&d);
    EXPECT_EQ(d.auto_ui_ot_rank, 1);
    char json[4096];
    ASSERT_GT(psx_ws_ui_groups_json(json, sizeof json), 0);
    const std::string j(json);
    EXPECT_NE(j.find("\"too_big\":1"), std::string::npos) << j;
    EXPECT_NE(j.find("\"opcode\":1"), std::string::npos) << j;
    EXPECT_NE(j.find("\"rank\":1,\"disp_x\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"rank_dropped\":[{\"op\":\"2c\",\"rank\":0"), std::string::npos) << j;

    // The quad of the left HUD (node 5, first command word at +4).
    const uint32_t left_cmd = start + 4 * (1 + 9) + 4 + 4 * (1 + 9) + 4 + 4;
    from_source(left_cmd);
    int32_t xs[4] = {10, 40, 10, 40}, ys[4] = {10, 10, 20, 20};
    ws_auto_ui_transform_quad(xs, ys);
    EXPECT_EQ(xs[0], 8);
    EXPECT_EQ(xs[1], 30);
    // A command the prepass did not collect is left alone.
    from_source(left_cmd + 0x40);
    int32_t ox[4] = {10, 40, 10, 40};
    ws_auto_ui_transform_quad(ox, ys);
    EXPECT_EQ(ox[0], 10);
    gpu_ws_get_debug(&d);
    EXPECT_EQ(d.auto_ui_transforms, 1u);
}

TEST_F(WsHud, FullScreenQuadIsNeverSquashed)
{
    display_320();
    wide(16, 9, 1);
    gpu_ws_set_auto_ui_squash(1);
    const uint32_t start = write_list(0x80100000u, {{}, tex_quad(0, 0, 320, 240)});
    gpu_ws_prepass_linked_list(start);
    from_source(start + 4 + 4);
    int32_t xs[4] = {0, 320, 0, 320}, ys[4] = {0, 0, 240, 240};
    ws_auto_ui_transform_quad(xs, ys);
    EXPECT_EQ(xs[0], 0);
    EXPECT_EQ(xs[1], 320);
}

TEST_F(WsHud, ManyElementsWithoutGteGameModeAreDense)
{
    display_320();
    wide(16, 9, 1);
    gpu_ws_set_auto_ui_squash(1);
    std::vector<std::vector<uint32_t>> nodes{{}};
    for (int i = 0; i < 32; i++)
        nodes.push_back(tex_quad(4 + 9 * i, 10, 10 + 9 * i, 16, 0x100u + (uint32_t)i));
    gpu_ws_prepass_linked_list(write_list(0x80100000u, nodes));
    GpuWsDebug d;
    gpu_ws_get_debug(&d);
    EXPECT_EQ(d.auto_ui_dense, 1);
    from_source(0x80100000u + 4 + 4);
    int32_t xs[4] = {4, 10, 4, 10}, ys[4] = {10, 10, 16, 16};
    ws_auto_ui_transform_quad(xs, ys);
    EXPECT_EQ(xs[0], 160 + ((4 - 160) * 3 - 2) / 4);
}

TEST_F(WsHud, NativeWideHudCornersMoveOutward)
{
    display_320();
    wide(16, 9, 2);
    from_source(0x80100010u);
    EXPECT_EQ(ws_nw_hud_shift(10, 30), 0); // not a HUD element yet
    gpu_ws_set_nw_left_hud_packet_range(0x80100000u, 0x80100100u);
    EXPECT_EQ(ws_nw_hud_shift(10, 30), -53);
    from_source(0x80100100u);
    EXPECT_EQ(ws_nw_hud_shift(10, 30), 0); // the range is half-open
    gpu_ws_set_nw_hud_corners(1);
    const struct {
        int32_t x;
        uint32_t w;
        int32_t shift;
    } cases[] = {{10, 30, -53}, {150, 20, 0}, {280, 30, 53}};
    for (const auto& c : cases)
        EXPECT_EQ(ws_nw_hud_shift(c.x, c.w), c.shift) << c.x;
    int32_t tri[3] = {280, 300, 290};
    ws_nw_hud_shift_vertices(tri);
    EXPECT_EQ(tri[0], 333);
    wide(16, 9, 1);
    EXPECT_EQ(ws_nw_hud_shift(10, 30), 0); // squash mode squashes instead
}

TEST_F(WsHud, LinkedListRank)
{
    gpu_ws_begin_linked_list();
    EXPECT_EQ(gp0_ot_rank, 0xFFFFu);
    gpu_set_gp0_linked_list_node(0x1000, 3);
    EXPECT_EQ(gp0_ot_rank, 0xFFFFu);
    gpu_set_gp0_linked_list_node(0x1010, 0);
    gpu_set_gp0_linked_list_node(0x1014, 0);
    EXPECT_EQ(gp0_ot_rank, 1u);
    gpu_ws_restore_linked_list_rank(7);
    EXPECT_EQ(gp0_ot_rank, 7u);
    gpu_ws_end_linked_list();
    EXPECT_EQ(gp0_ot_rank, 0xFFFFu);
}

TEST_F(WsHud, CensusDumpTakesOnlyABareFileName)
{
    gpu_init(); // the census starts empty
    const std::string dir = kvtest::make_temp_dir("ws_census");
    gpu_ws_census_set_dump_dir(dir.c_str());
    const std::string escape = kvtest::temp_root() + "/escape.csv";
    const char* refused[] = {"../escape.csv", "sub/x.csv", "/tmp/abs.csv", "..", ".", ""};
    for (const char* name : refused)
        EXPECT_EQ(gpu_ws_census_dump(0, 100, name), -1) << name;
    s_frame_count = 91234;
    gpu_ws_census_record(0x2C, 1, 2, 1, 9);
    gpu_ws_census_record(0x60, 3, 4, 3, 3);
    EXPECT_EQ(gpu_ws_census_dump(91234, 91234, nullptr), 2);
    std::ifstream in(dir + "/psx_census.csv");
    std::string header, row;
    std::getline(in, header);
    EXPECT_EQ(header, "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged");
    std::getline(in, row);
    EXPECT_EQ(row.rfind("91234,0x", 0), 0u) << row;
    EXPECT_EQ(access(escape.c_str(), F_OK), -1);
    // A second dump replaces the file whole and leaves no temporary beside it.
    EXPECT_EQ(gpu_ws_census_dump(91235, 91235, nullptr), 0);
    EXPECT_EQ(kvtest::read_file(dir + "/psx_census.csv"),
              "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n");
    EXPECT_EQ(kvtest::list_dir(dir), std::vector<std::string>{"psx_census.csv"});
    kvtest::remove_tree(dir);
    gpu_ws_census_set_dump_dir(nullptr);
}

// A folder name too long to keep is refused, and dumps fail instead of
// landing in the working folder; a usable folder makes them work again.
TEST_F(WsHud, CensusDumpRefusesAFolderNameThatDoesNotFit)
{
    const std::string dir = kvtest::make_temp_dir("ws_census_long");
    gpu_ws_census_record(0x60, 3, 4, 3, 3); // the ring exists
    gpu_ws_census_set_dump_dir(std::string(5000, 'a').c_str());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(gpu_ws_census_dump(0, 0xFFFFFFFFu, "long.csv"), -1);
    EXPECT_TRUE(kvtest::list_dir(dir).empty());
    ASSERT_EQ(chdir(cwd), 0);
    gpu_ws_census_set_dump_dir(dir.c_str());
    EXPECT_GE(gpu_ws_census_dump(0, 0xFFFFFFFFu, "long.csv"), 1);
    EXPECT_EQ(kvtest::list_dir(dir), std::vector<std::string>{"long.csv"});
    kvtest::remove_tree(dir);
    gpu_ws_census_set_dump_dir(nullptr);
}
