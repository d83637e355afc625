/* HUD and UI transforms: squashing 2D elements about an anchor in squash
 * mode, moving HUD corners into the margins in native-wide mode, the
 * automatic UI prepass over the ordering table, the ordering-table rank,
 * the per-frame overhang count and the primitive census. */
#include "gpu/gpu_ws_present.h"

#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu_internal.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/gpu_ws_internal.h"
#include "machine/memory.h"
#include "platform/fs.h"

#include <string>
#include "platform/threads.h"

// Shrinks or shifts 2D primitives for wide output and keeps per-frame statistics on the primitive
// stream. For the automatic UI squash, a prepass walks the ordering table, keeps the small boxes
// of the highest rank, joins them into groups and gives each group one anchor. The quad and
// rectangle transforms then find the current command's entry by its source address, so the prepass
// has to run before them on the same list. The native-wide HUD shift uses no entries and decides
// from position and packet address alone. The overhang counter and the census ring only observe
// primitives and change no coordinates.
uint16_t gp0_ot_rank = 0xFFFFu;

int32_t ws_auto_ui_squash = 0;
int32_t ws_auto_ui_dense = 0;
// 0xFFFF means that no candidate survived the last prepass; the JSON dump prints it as -1.
uint16_t ws_ui_prepass_rank = 0xFFFFu;
uint64_t ws_auto_ui_candidate_count = 0;
uint64_t ws_auto_ui_transform_count = 0;

static int32_t s_nw_hud_corners = 0;
// Half-open range [lo, hi) of physical packet addresses. While lo is not below hi, as at start-up,
// no packet matches.
static uint32_t s_hud_lo = 0, s_hud_hi = 0;
static int32_t s_hud_tag_rects = 0;

#define WS_UI_MAX 2048
// Largest horizontal gap in pixels that two boxes may have and still join one group.
#define WS_UI_JOIN_GAP 24

// One 2D box found by the prepass. Entries stay in s_ui until the next prepass or reset, and the
// transforms read only src and anchor from them.
struct WsUiPrepassEntry {
    uint32_t key;
    // x is relative to the display's left edge while y is as drawn; the anchor, once assigned,
    // includes the display's left edge again.
    int32_t x, w, y, h;
    int32_t anchor;
    // Position at recording time, before the rank filter compacts the array, so it can differ from
    // the entry's final slot.
    uint32_t index;
    uint32_t src;
    uint16_t rank;
    int32_t dump_y, dump_h;
    uint8_t opcode;
};

struct WsUiRankDrop {
    int32_t x, y, w, h;
    uint16_t rank;
    uint8_t opcode;
};

// Indexes into s_reject. R_COUNT sizes that array and must stay last.
enum { R_OPCODE, R_NOT_AXIS, R_DEGENERATE, R_TOO_BIG, R_CAP, R_RANK, R_COUNT };

// Only the first s_ui_n entries are valid; s_group_items uses the same indexes while anchors are
// being assigned.
static WsUiPrepassEntry s_ui[WS_UI_MAX];
static uint32_t s_ui_n = 0;
static WsUiRankDrop s_rankdrop[8];
static uint32_t s_rankdrop_n = 0;
static uint32_t s_reject[R_COUNT];
static WsUiGroupItem s_group_items[WS_UI_MAX];

/* ---- squash arithmetic ---- */

int32_t ws_squash_x(int32_t x, int32_t a)
{
    // The half is added with the sign of d because C++ division truncates towards zero. At 3/4
    // about anchor 0, x = 10 gives (30 + 2) / 4 = 8 and x = -10 gives (-30 - 2) / 4 = -8, so both
    // sides of the anchor mirror each other.
    const int32_t d = x - a, half = ws_xden / 2;
    return a + (d * ws_xnum + (d >= 0 ? half : -half)) / ws_xden;
}

int32_t ws_squash_w(int32_t w)
{
    const int32_t r = (w * ws_xnum + ws_xden / 2) / ws_xden;
    // A narrow element must not vanish, so the result is at least one pixel.
    return r <= 0 ? 1 : r;
}

int32_t ws_thirds(int32_t e, int32_t w, int32_t W)
{
    // Six times the box centre, which keeps the test against W/3 and 2W/3 in whole numbers. With W
    // = 320, e = 10 and w = 20 give 120, below 640, so the anchor is 0; e = 150 gives 960 and the
    // anchor is 160. A centre exactly on a third counts as middle.
    const int32_t c6 = 6 * e + 3 * w;
    return c6 < 2 * W ? 0 : (c6 > 4 * W ? W : W / 2);
}

int32_t ws_ui_anchor_for_bounds(uint32_t x, uint32_t w, int32_t W)
{
    // Same thirds rule as ws_thirds, in 64 bits so that large unsigned inputs cannot overflow the
    // products.
    const int64_t c6 = 6 * (int64_t)x + 3 * (int64_t)w;
    return c6 < 2 * (int64_t)W ? 0 : (c6 > 4 * (int64_t)W ? W : W / 2);
}

/* ---- settings ---- */

void gpu_ws_set_auto_ui_squash(int32_t flag)
{
    ws_auto_ui_squash = flag != 0;
    // Dropping the entries keeps anchors computed under the old setting from being applied before
    // the next prepass.
    s_ui_n = 0;
    ws_auto_ui_dense = 0;
    ws_auto_ui_candidate_count = 0;
    ws_auto_ui_transform_count = 0;
    ws_ui_prepass_rank = 0xFFFFu;
}

void gpu_ws_set_nw_hud_corners(int32_t flag) { s_nw_hud_corners = flag != 0; }

void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi)
{
    // Removing the segment bits lets KUSEG, KSEG0 and KSEG1 forms of an address compare equal;
    // ws_nw_hud_shift masks the source address the same way.
    s_hud_lo = lo & 0x1FFFFFFFu;
    s_hud_hi = hi & 0x1FFFFFFFu;
}

int32_t gpu_ws_set_nw_hud_tag_rects(int32_t flag)
{
    s_hud_tag_rects = flag != 0;
    return s_hud_tag_rects;
}

/* ---- linked-list rank ---- */

void gpu_ws_begin_linked_list(void) { gp0_ot_rank = 0xFFFFu; }
void gpu_ws_end_linked_list(void) { gp0_ot_rank = 0xFFFFu; }

// 0xFFFF stands for "no empty node yet", so the first empty node gives rank 0. The prepass and the
// drawing walk both step through here, which keeps their ranks for the same list in agreement.
static uint16_t next_rank(uint16_t r) { return r == 0xFFFFu ? 0u : (uint16_t)(r + 1u); }

void gpu_set_gp0_linked_list_node(uint32_t, uint32_t word_count)
{
    // Only nodes without commands advance the rank, so all packets linked between two empty nodes
    // share one.
    if (word_count == 0)
        gp0_ot_rank = next_rank(gp0_ot_rank);
}

void gpu_ws_restore_linked_list_rank(uint16_t rank) { gp0_ot_rank = rank; }

/* ---- prepass ---- */

static uint32_t ll_word(uint32_t addr) { return psx_read_word(psx_mod_gpu_dma_resolve_address(addr)); }

struct UiBox {
    int32_t x, y, w, h;
};

/* Box of a candidate command; 0 when it is rejected (counted). */
static int prepass_box(uint32_t op, const uint32_t* c, int32_t len, UiBox* b)
{
    if (op >= 0x20u && op < 0x40u) {
        // Bit 0x08 marks four vertices and bit 0x04 a texture. Triangles and untextured quads are
        // not candidates.
        if ((op & 0x0Cu) != 0x0Cu) {
            s_reject[R_OPCODE]++;
            return 0;
        }
        // A textured vertex takes two words, position and texture coordinate, and shading adds a
        // colour word. Positions are therefore at words 1, 3, 5, 7 or at 1, 4, 7, 10.
        const int stride = (op & 0x10u) ? 3 : 2;
        int32_t xs[4], ys[4];
        for (int k = 0; k < 4; k++) {
            const int i = 1 + stride * k;
            const uint32_t v = i < len ? c[i] : 0u;
            xs[k] = gpu_vertex_x(v);
            ys[k] = gpu_vertex_y(v);
        }
        if (!ws_axis_aligned_quad(xs, ys)) {
            s_reject[R_NOT_AXIS]++;
            return 0;
        }
        int32_t box[4];
        ws_bbox(xs, ys, 4, box);
        *b = UiBox{box[0], box[2], box[1] - box[0], box[3] - box[2]};
        return 1;
    }
    if (op >= 0x60u && op < 0x80u) {
        static const int32_t k_size[4] = {0, 1, 8, 16};
        const uint32_t kind = (op >> 3) & 3u;
        int32_t w = k_size[kind], h = k_size[kind];
        // Kind 0 carries its own size: in word 3 after the texture word, or in word 2 when
        // untextured. The textured form masks the size to 10 and 9 bits, so a width of 1024
        // becomes 0 and is rejected; the untextured form clamps to 1023 by 511 instead.
        if (kind == 0) {
            if (op & 0x04u) {
                const uint32_t s = len > 3 ? c[3] : 0u;
                w = (int32_t)(s & 0x3FFu);
                h = (int32_t)((s >> 16) & 0x1FFu);
            } else {
                const uint32_t s = len > 2 ? c[2] : 0u;
                w = (s & 0xFC00u) ? 1023 : (int32_t)(s & 0xFFFFu);
                h = (int32_t)(s >> 16) > 511 ? 511 : (int32_t)(s >> 16);
            }
            if (w == 0 || h == 0) {
                s_reject[R_DEGENERATE]++;
                return 0;
            }
        }
        *b = UiBox{gpu_vertex_x(c[1]), gpu_vertex_y(c[1]), w, h};
        return 1;
    }
    s_reject[R_OPCODE]++;
    return 0;
}

// Hashes the texture page, the upper half of word 2 and a 24-line vertical band, so that pieces of
// one element tend to share a key. The band comes from the box centre: y = 50 with height 10 gives
// 55 / 24 = 2, stored as 16. Polygons and rectangles are mixed with different constants, and the
// result is never 0.
static uint32_t prepass_key(uint32_t op, const uint32_t* c, int32_t len, const UiBox& b)
{
    const int32_t cy = b.y + b.h / 2;
    const uint32_t band = ((uint32_t)(cy < 0 ? 0 : cy / 24) * 8u) & 0xFFu;
    const int poly = op < 0x40u;
    uint32_t tp = 0;
    if (poly) {
        // The texture page sits in the upper half of the second vertex's texture word, which is
        // word 5 with shading and word 4 without.
        const int i = (op & 0x10u) ? 5 : 4;
        tp = ((i < len ? c[i] >> 16 : 0u) << 11) & 0xFF800u;
    }
    const uint32_t clut = len > 2 ? c[2] >> 16 : 0u;
    const uint32_t k = tp ^ band ^ (clut * 0x9E3779B1u);
    const uint32_t t = poly ? 1u : 2u;
    return k == t ? 1u : k ^ t;
}

static void prepass_command(uint32_t op, const uint32_t* c, int32_t len, uint32_t cmd_addr, uint16_t rank)
{
    // Tested before the box is looked at, so the cap count also includes commands that would have
    // been rejected for another reason.
    if (s_ui_n >= WS_UI_MAX) {
        s_reject[R_CAP]++;
        return;
    }
    UiBox b;
    if (!prepass_box(op, c, len, &b))
        return;
    const int32_t base = ws_disp_x(), W = ws_disp_w(), H = ws_disp_h();
    // Full-screen covers and large panels are not UI pieces here. On a 320 by 240 display a box
    // wider than 160 and also taller than 60 is dropped, while a wide but low bar stays. The
    // transforms repeat this test on the box they are given.
    if ((b.x <= base && b.x + b.w >= base + W && b.y <= 0 && b.y + b.h >= H) || (b.w > W / 2 && b.h > H / 4)) {
        s_reject[R_TOO_BIG]++;
        return;
    }
    WsUiPrepassEntry* e = &s_ui[s_ui_n];
    *e = WsUiPrepassEntry{prepass_key(op, c, len, b), b.x - base, b.w, b.y, b.h, 0, s_ui_n, cmd_addr & 0x1FFFFCu,
                          rank, b.y, b.h, (uint8_t)op};
    s_ui_n++;
}

/* Commands of one node; stops at anything it cannot step over. */
static void prepass_node(uint32_t addr, uint32_t n, uint16_t rank)
{
    uint32_t pos = 0;
    while (pos < n) {
        const uint32_t first = ll_word(addr + 4u + 4u * pos);
        const uint32_t op = first >> 24;
        const int32_t len = gp0_command_word_count((uint8_t)op);
        // An image upload is followed by pixel data, which must not be parsed as commands. An
        // unknown length or a command running past the node's end also ends the walk, since the
        // next command's start can't be trusted.
        if (len <= 0 || pos + (uint32_t)len > n || (op >= 0xA0u && op <= 0xBFu))
            return;
        uint32_t c[12];
        // Twelve words hold the longest candidate, a shaded textured quad. A longer command is
        // copied in part but still stepped over by its full length.
        c[0] = first;
        const int32_t take = len < 12 ? len : 12;
        for (int32_t i = 1; i < take; i++)
            c[i] = ll_word(addr + 4u + 4u * (pos + (uint32_t)i));
        prepass_command(op, c, take, addr + 4u + 4u * pos, rank);
        pos += (uint32_t)len;
    }
}

// Keeps only candidates of the highest rank present, which come last in the list. Compacting in
// place works because the write index never passes the read index. The first eight dropped boxes
// are kept for the dump.
static void prepass_rank_filter(void)
{
    uint16_t R = 0;
    for (uint32_t i = 0; i < s_ui_n; i++)
        R = s_ui[i].rank > R ? s_ui[i].rank : R;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < s_ui_n; i++) {
        const WsUiPrepassEntry& e = s_ui[i];
        if (e.rank == R) {
            s_ui[kept++] = e;
            continue;
        }
        if (s_rankdrop_n < 8)
            s_rankdrop[s_rankdrop_n++] = WsUiRankDrop{e.x, e.y, e.w, e.h, e.rank, e.opcode};
    }
    s_reject[R_RANK] += s_ui_n - kept;
    s_ui_n = kept;
    if (s_ui_n)
        ws_ui_prepass_rank = R;
}

void gpu_ws_prepass_linked_list(uint32_t start_addr)
{
    // Everything is cleared before the early return, so a list that gets no prepass can't inherit
    // the previous list's anchors.
    s_ui_n = 0;
    ws_auto_ui_dense = 0;
    std::memset(s_reject, 0, sizeof s_reject);
    s_rankdrop_n = 0;
    ws_ui_prepass_rank = 0xFFFFu;
    if (!ws_auto_ui_squash || !ws_squash_configured() || gpu_ws_present_native_43())
        return;
    uint16_t rank = 0xFFFFu;
    int seen_empty = 0;
    uint32_t addr = start_addr;
    for (uint32_t nodes = 0;; nodes++) {
        // A list that links back to itself would never end. After 262,145 nodes the walk gives up
        // and leaves no candidates rather than a partial set.
        if (nodes >= 0x40001u) {
            s_ui_n = 0;
            return;
        }
        const uint32_t w = ll_word(addr);
        const uint32_t n = w >> 24;
        if (n == 0) {
            rank = next_rank(rank);
            // Packets ahead of the first empty node have no rank yet and are skipped.
            seen_empty = 1;
        } else if (seen_empty) {
            prepass_node(addr, n, rank);
        }
        // Tested after the node's commands were read, because the terminating node can carry
        // commands too.
        if ((w & 0xFFFFFFu) == 0xFFFFFFu)
            break;
        addr = w & 0xFFFFFFu;
    }
    prepass_rank_filter();
    if (s_ui_n == 0)
        return;
    // From 32 candidates on, grouping is replaced by one common centre anchor, unless the GTE game
    // mode setting is on.
    ws_auto_ui_dense = s_ui_n > 31 && !ws_gte_game_mode_cfg;
    for (uint32_t i = 0; i < s_ui_n; i++) {
        const WsUiPrepassEntry& e = s_ui[i];
        s_group_items[i] = WsUiGroupItem{e.key, e.x, e.w, e.y, e.h, 0, i};
    }
    ws_ui_group_assign(s_group_items, s_ui_n, ws_disp_w(), ws_auto_ui_dense);
    // Grouping works in display-relative coordinates; the display's left edge is added back
    // because the transforms receive absolute x.
    const int32_t base = ws_disp_x();
    for (uint32_t i = 0; i < s_ui_n; i++)
        s_ui[i].anchor = base + s_group_items[i].anchor;
}

uint32_t gpu_ws_prepass_count(void) { return s_ui_n; }

/* ---- grouping ---- */

static uint32_t uf_find(uint32_t* parent, uint32_t i)
{
    uint32_t r = i;
    while (parent[r] != r)
        r = parent[r];
    // Second pass points each visited item straight at the root, so later lookups on the same
    // chain are short.
    while (parent[i] != r) {
        const uint32_t next = parent[i];
        parent[i] = r;
        i = next;
    }
    return r;
}

/* Gap between [a0, a0 + aw) and [b0, b0 + bw); -1 when they overlap. */
static int32_t span_gap(int32_t a0, int32_t aw, int32_t b0, int32_t bw)
{
    if (a0 < b0 + bw && b0 < a0 + aw)
        return -1;
    // At most one of the two differences is non-negative here, and it is the gap. [0, 8) and [8,
    // 16) give 0 and -16, so touching boxes have gap 0, not -1.
    const int32_t g1 = b0 - (a0 + aw), g2 = a0 - (b0 + bw);
    return g1 > g2 ? g1 : g2;
}

// Boxes that overlap in x join when at most 4 lines apart or when their keys match. Boxes side by
// side join within 24 pixels if the keys match, or, with different keys, only if they are
// neighbours in list order and at most 4 lines apart.
static int ui_join(const WsUiGroupItem& a, const WsUiGroupItem& b, int adjacent)
{
    const int32_t gx = span_gap(a.x, a.w, b.x, b.w);
    int32_t gy = span_gap(a.y, a.h, b.y, b.h);
    gy = gy < 0 ? 0 : gy;
    if (gx < 0)
        return gy <= 4 || a.key == b.key;
    if (a.key == b.key)
        return gx <= WS_UI_JOIN_GAP;
    return adjacent && gx <= WS_UI_JOIN_GAP && gy <= 4;
}

// Writes a group and an anchor into each item. Joins are transitive, so a row of letters forms one
// group even when its ends are far apart. Up to WS_UI_MAX items use static scratch arrays, so
// calls must not overlap; larger counts use the heap.
void ws_ui_group_assign(WsUiGroupItem* items, uint64_t count, int32_t W, int32_t dense)
{
    if (!items || count == 0 || W <= 0)
        return;
    if (dense) {
        for (uint64_t i = 0; i < count; i++) {
            items[i].anchor = W / 2;
            items[i].group = (uint32_t)i;
        }
        return;
    }
    static uint32_t s_parent[WS_UI_MAX];
    uint32_t* parent = count <= WS_UI_MAX ? s_parent : (uint32_t*)std::malloc(count * sizeof(uint32_t));
    if (!parent) {
        for (uint64_t i = 0; i < count; i++) {
            items[i].group = (uint32_t)i;
            items[i].anchor = ws_ui_anchor_for_bounds((uint32_t)items[i].x, (uint32_t)items[i].w, W);
        }
        return;
    }
    for (uint64_t i = 0; i < count; i++)
        parent[i] = (uint32_t)i;
    for (uint64_t j = 0; j + 1 < count; j++) {
        // Tests all pairs, about two million at the 2048-entry cap, which is why the candidate
        // count is bounded.
        for (uint64_t k = j + 1; k < count; k++) {
            if (!ui_join(items[j], items[k], k == j + 1))
                continue;
            const uint32_t a = uf_find(parent, (uint32_t)j), b = uf_find(parent, (uint32_t)k);
            // The lower index becomes the root, so a group's number is the index of its first item
            // and doesn't depend on the order of joins.
            if (a != b)
                parent[b > a ? b : a] = a < b ? a : b;
        }
    }
    /* Union boxes per root, then the thirds anchor of each. The root's own
     * item keeps the box while the others are folded in. */
    static int32_t s_lo[WS_UI_MAX], s_hi[WS_UI_MAX];
    int32_t* lo = count <= WS_UI_MAX ? s_lo : (int32_t*)std::malloc(count * sizeof(int32_t));
    int32_t* hi = count <= WS_UI_MAX ? s_hi : (int32_t*)std::malloc(count * sizeof(int32_t));
    if (lo && hi) {
        for (uint64_t i = 0; i < count; i++) {
            lo[i] = INT32_MAX;
            hi[i] = INT32_MIN;
        }
        for (uint64_t i = 0; i < count; i++) {
            const uint32_t r = uf_find(parent, (uint32_t)i);
            items[i].group = r;
            lo[r] = items[i].x < lo[r] ? items[i].x : lo[r];
            hi[r] = items[i].x + items[i].w > hi[r] ? items[i].x + items[i].w : hi[r];
        }
        for (uint64_t i = 0; i < count; i++) {
            const uint32_t r = items[i].group;
            // Six times the centre of the whole group. With W = 320, boxes 90..100 and 120..130
            // alone would get anchors 0 and 160 and be pulled apart; joined, 3 * (90 + 130) = 660
            // is not below 640, so both get 160.
            const int64_t c6 = 3 * ((int64_t)lo[r] + hi[r]);
            items[i].anchor = c6 < 2 * (int64_t)W ? 0 : (c6 > 4 * (int64_t)W ? W : W / 2);
        }
    }
    // Only counts above the cap allocated these arrays; the static ones must not be freed.
    if (count > WS_UI_MAX) {
        std::free(lo);
        std::free(hi);
        std::free(parent);
    }
}

/* ---- transforms ---- */

static int32_t cur_src_known(void) { return g_gpu.gp0_cmd_source_addr != 0xFFFFFFFFu; }

static const WsUiPrepassEntry* ui_entry_for_current(void)
{
    const uint32_t s = g_gpu.gp0_cmd_source_addr & 0x1FFFFCu;
    for (uint32_t i = 0; i < s_ui_n; i++)
        if (s_ui[i].src == s)
            return &s_ui[i];
    return nullptr;
}

static int auto_ui_ready(void)
{
    return ws_auto_ui_squash && ws_squash_configured() && !gpu_ws_present_native_43() && cur_src_known();
}

// Returns 0 and leaves *anchor untouched when no squash applies or the primitive has no tag.
int32_t ws_tagged_anchor(int32_t* anchor)
{
    if (!ws_squash_configured() || gpu_ws_present_native_43())
        return 0;
    int32_t v = 0;
    if (!psx_ws_prim_tag_anchor(&v))
        return 0;
    if (anchor)
        *anchor = v;
    return 1;
}

/* The 4:3 width the UI paths measure against: the local viewport's half
 * when it is in effect, else the display width. */
static int32_t ui_width(int32_t* base)
{
    int32_t half = 0;
    *base = 0;
    if (ws_local_viewport_layout(base, &half, nullptr, nullptr))
        return half;
    *base = 0;
    const int32_t w = ws_disp_w();
    // A display width of 0 is replaced by 320 so that the thirds and size tests have a real width
    // to work with.
    return w ? w : 320;
}

// Changes x only, and only for untagged quads the prepass kept. Each corner is rounded on its own
// about the group's anchor, so two quads that share an edge and an anchor still share it
// afterwards.
void ws_auto_ui_transform_quad(int32_t xs[4], const int32_t ys[4])
{
    if (PSX_LIKELY(!ws_auto_ui_squash))
        return;
    if ((ws_mode != 0 && psx_ws_prim_is_tagged()) || !ws_axis_aligned_quad(xs, ys) || !auto_ui_ready())
        return;
    int32_t base;
    const int32_t W = ui_width(&base), H = ws_disp_h();
    int32_t box[4];
    ws_bbox(xs, ys, 4, box);
    const int32_t x0 = box[0], x1 = box[1], y0 = box[2], y1 = box[3];
    if ((x0 <= base && x1 >= base + W && y0 <= 0 && y1 >= H) || (x1 - x0 > W / 2 && y1 - y0 > H / 4))
        return;
    const WsUiPrepassEntry* e = ui_entry_for_current();
    if (!e)
        return;
    ws_auto_ui_candidate_count++;
    ws_auto_ui_transform_count++;
    for (int k = 0; k < 4; k++)
        xs[k] = ws_squash_x(xs[k], e->anchor);
}

// Returns 1 after changing *x and *w, otherwise 0 with both untouched. At 3/4 about anchor 0, x =
// 16 and w = 8 become 12 and 6.
int32_t ws_auto_ui_transform_rect(int32_t* x, int32_t y, int32_t* w, int32_t h)
{
    if (PSX_LIKELY(!ws_auto_ui_squash) || !x || !w || *w <= 0 || psx_ws_prim_is_tagged() || !auto_ui_ready())
        return 0;
    const int32_t base = ws_disp_x(), W = ws_disp_w(), H = ws_disp_h();
    if ((*x <= base && *x + *w >= base + W && y <= 0 && y + h >= H) || (*w > W / 2 && h > H / 4))
        return 0;
    const WsUiPrepassEntry* e = ui_entry_for_current();
    if (!e)
        return 0;
    ws_auto_ui_candidate_count++;
    ws_auto_ui_transform_count++;
    *x = ws_squash_x(*x, e->anchor);
    *w = ws_squash_w(*w);
    return 1;
}

// Returns the new width, or 0 when the sprite is to be drawn unchanged. A tag's anchor takes
// precedence, then the prepass entry, and last the thirds rule on the sprite alone if the HUD
// sprite setting is on.
int32_t ws_sprt_fixed_transform(int32_t* x, int32_t y, int32_t size)
{
    if (!x || !ws_squash_configured() || gpu_ws_present_native_43())
        return 0;
    int32_t anchor = 0;
    if (psx_ws_prim_tag_anchor(&anchor)) {
        *x = ws_squash_x(*x, anchor);
        return ws_squash_w(size);
    }
    int32_t w = size;
    if (ws_auto_ui_transform_rect(x, y, &w, size))
        return w;
    if (!ws_hud_sprt)
        return 0;
    const int32_t base = ws_disp_x(), W = ws_disp_w();
    *x = ws_squash_x(*x, base + ws_thirds(*x - base, size, W));
    return ws_squash_w(size);
}

// Accepts the vertices in any order: each must lie on a corner of the bounding box, and the four
// bits in seen make sure that all four corners are used. A quad without width or height is
// refused.
int32_t ws_axis_aligned_quad(const int32_t xs[4], const int32_t ys[4])
{
    int32_t box[4];
    ws_bbox(xs, ys, 4, box);
    const int32_t x0 = box[0], x1 = box[1], y0 = box[2], y1 = box[3];
    if (x0 == x1 || y0 == y1)
        return 0;
    unsigned seen = 0;
    for (int i = 0; i < 4; i++) {
        const int cx = xs[i] == x0 ? 0 : (xs[i] == x1 ? 1 : -1);
        const int cy = ys[i] == y0 ? 0 : (ys[i] == y1 ? 1 : -1);
        if (cx < 0 || cy < 0)
            return 0;
        seen |= 1u << (cy * 2 + cx);
    }
    return seen == 0xFu;
}

// Returns the x offset for native-wide mode: -g for a box centred in the left third, +g in the
// right third, 0 in the middle. With W = 320 and g = 53, x = 10 and w = 20 move by -53, and x =
// 290 moves by +53.
int32_t ws_nw_hud_shift(int32_t x, uint32_t w)
{
    if (PSX_LIKELY(ws_mode != 2))
        return 0;
    const int32_t g = ws_nw_offset();
    if (g <= 0)
        return 0;
    const uint32_t src = g_gpu.gp0_cmd_source_addr;
    const uint32_t s = src & 0x1FFFFFFFu;
    // A packet in the configured range is shifted even while the general corner setting is off. An
    // unknown source never counts as in range.
    const int in_range = s_hud_lo < s_hud_hi && src != 0xFFFFFFFFu && s >= s_hud_lo && s < s_hud_hi;
    if (!in_range && !s_nw_hud_corners)
        return 0;
    // While an anchor address is set, tagged primitives stay where they are unless the
    // tag-rectangle setting lets them through.
    if (ws_anchor_addr != 0 && !s_hud_tag_rects && psx_ws_prim_is_tagged())
        return 0;
    int32_t base;
    const int32_t W = ui_width(&base);
    const int64_t c6 = 6 * (int64_t)(x - base) + 3 * (int64_t)w;
    return c6 < 2 * (int64_t)W ? -g : (c6 > 4 * (int64_t)W ? g : 0);
}

void ws_nw_hud_shift_vertices(int32_t xs[3])
{
    if (PSX_LIKELY(ws_mode != 2))
        return;
    int32_t lo = xs[0], hi = xs[0];
    for (int k = 1; k < 3; k++) {
        lo = xs[k] < lo ? xs[k] : lo;
        hi = xs[k] > hi ? xs[k] : hi;
    }
    // One shift from the triangle's full extent moves all three vertices, so the shape can't be
    // torn across a third's boundary.
    const int32_t shift = ws_nw_hud_shift(lo, (uint32_t)(hi - lo));
    for (int k = 0; k < 3; k++)
        xs[k] += shift;
}

/* ---- UI groups dump ---- */

void ws_json_append(char* buf, int32_t size, int32_t* len, const char* fmt, ...)
{
    if (*len >= size - 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + *len, (size_t)(size - *len), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what fitted. With size 16 and 10 characters
    // used, a 9-character text sets the length to 15, and later appends then stop at the first
    // test.
    if (n > 0)
        *len = *len + n < size - 1 ? *len + n : size - 1;
}

// Writes JSON members without the enclosing braces, which the caller has to supply, and returns
// the text length.
int32_t psx_ws_ui_groups_json(char* buf, int32_t size)
{
    if (!buf || size <= 0)
        return 0;
    buf[0] = '\0';
    int32_t len = 0, base = 0;
    const int32_t disp_w = ui_width(&base);
    ws_json_append(buf, size, &len,
              "\"active\":%d,\"squash\":%d,\"dense\":%d,\"rank\":%d,\"disp_x\":%d,\"disp_w\":%d,\"join_gap\":%d,"
              "\"rejected\":{\"opcode\":%u,\"not_axis\":%u,\"degenerate\":%u,\"too_big\":%u,\"cap\":%u,\"rank\":%u},"
              "\"n\":%u,",
              ws_squash_configured() && !gpu_ws_present_native_43(), ws_auto_ui_squash, ws_auto_ui_dense,
              ws_ui_prepass_rank == 0xFFFFu ? -1 : (int32_t)ws_ui_prepass_rank, base, disp_w, WS_UI_JOIN_GAP,
              s_reject[R_OPCODE], s_reject[R_NOT_AXIS], s_reject[R_DEGENERATE], s_reject[R_TOO_BIG], s_reject[R_CAP],
              s_reject[R_RANK], s_ui_n);
    ws_json_append(buf, size, &len, "\"rank_dropped\":[");
    // The reserve leaves room for a whole row and the text after it, so a small buffer gives fewer
    // rows instead of a row cut in half. The items loop does the same with a larger reserve.
    for (uint32_t i = 0; i < s_rankdrop_n && len < size - 120; i++) {
        const WsUiRankDrop& d = s_rankdrop[i];
        ws_json_append(buf, size, &len, "%s{\"op\":\"%02x\",\"rank\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d}", i ? "," : "",
                  d.opcode, d.rank, d.x, d.w, d.y, d.h);
    }
    ws_json_append(buf, size, &len, "],\"items\":[");
    for (uint32_t i = 0; i < s_ui_n && len < size - 220; i++) {
        const WsUiPrepassEntry& e = s_ui[i];
        const int32_t cy = e.dump_y + e.dump_h / 2;
        ws_json_append(buf, size, &len,
                  "%s{\"i\":%u,\"op\":\"%02x\",\"key\":\"%08x\",\"root\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d,"
                  "\"band\":%u,\"family\":%u,\"anchor\":%d,\"src\":\"%08x\"}",
                  i ? "," : "", i, e.opcode, e.key, e.index, e.x, e.w, e.dump_y, e.dump_h,
                  (uint32_t)(cy < 0 ? 0 : cy / 24) & 0x1Fu, e.opcode < 0x60u ? 1u : 2u, e.anchor, e.src);
    }
    ws_json_append(buf, size, &len, "]");
    return len;
}

/* ---- per-frame bookkeeping of the primitive stream ---- */

static uint32_t s_ovh_frame = (uint32_t)-1000;
static uint32_t s_ovh_count = 0;
static uint32_t s_last_ovh_stamp = (uint32_t)-1000;

static void census_reset_runtime(void);

void ws_present_reset_runtime(void)
{
    census_reset_runtime();
    gp0_ot_rank = 0xFFFFu;
    ws_auto_ui_dense = 0;
    ws_ui_prepass_rank = 0xFFFFu;
    ws_auto_ui_candidate_count = 0;
    ws_auto_ui_transform_count = 0;
    s_ui_n = 0;
    s_rankdrop_n = 0;
    std::memset(s_reject, 0, sizeof s_reject);
    s_ovh_frame = (uint32_t)-1000;
    s_ovh_count = 0;
    s_last_ovh_stamp = (uint32_t)-1000;
}

void gpu_ws_note_prim_phase(uint32_t opcode)
{
    const uint32_t f = ws_frame();
    if (f != s_bg_phase_frame) {
        s_bg_phase_frame = f;
        s_bg_phase_over = 0;
    }
    // These opcodes are the shaded polygons. The first one in a frame ends the backdrop phase
    // until the frame counter changes.
    if (opcode >= 0x30u && opcode <= 0x3Fu) {
        ws_last_3d_stamp = f;
        s_bg_phase_over = 1;
    }
}

void gpu_ws_note_overhang(int32_t xmin, int32_t xmax)
{
    if (xmin >= -24 && xmax <= ws_disp_w() + 24)
        return;
    const uint32_t f = ws_frame();
    if (f != s_ovh_frame) {
        // The previous count is published only if it belongs to the frame directly before; after a
        // gap it is 0. This happens at a new frame's first overhang, so frames without any leave
        // the old value in place.
        ws_ovh_prev = (f - s_ovh_frame == 1u) ? s_ovh_count : 0u;
        s_ovh_count = 1;
        s_ovh_frame = f;
    } else {
        s_ovh_count++;
    }
    // The fourth overhang qualifies a frame, and two qualifying frames in a row count as
    // sustained. With four each in frames 10 and 11, frame 10 sets the last stamp and frame 11
    // sets ws_sust_ovh_stamp to 11.
    if (s_ovh_count > 3 && s_last_ovh_stamp != f) {
        if (s_last_ovh_stamp + 1u == f)
            ws_sust_ovh_stamp = f;
        s_last_ovh_stamp = f;
    }
}

/* ---- census ---- */

/* The census ring is 48 MiB, taken zeroed at the first record; during its
 * first pass a helper makes its pages resident some 8 MiB ahead of the
 * writes, so no record stops on a page fault. */
static int32_t ws_census_on = 1;
static WsCensusRecord* ws_census = nullptr;
// Total records since the last reset, not a ring position. Masking it with the size minus one
// gives the slot, which needs a power-of-two ring size.
static uint64_t ws_census_seq = 0;
static size_t s_census_requested = 0;
static std::string s_census_dir;
static int32_t s_census_dir_valid = 1;

#define WS_CENSUS_BYTES ((size_t)WS_CENSUS_SIZE * sizeof(WsCensusRecord))
#define WS_CENSUS_AHEAD ((size_t)8 << 20)

/* The ring keeps its memory; it starts empty again. */
static void census_reset_runtime(void) { ws_census_seq = 0; }

static int census_allocate(void)
{
    ws_census = (WsCensusRecord*)std::calloc(WS_CENSUS_SIZE, sizeof(WsCensusRecord));
    s_census_requested = 0;
    if (!ws_census) {
        // A failed allocation switches the census off, so it isn't retried for each primitive;
        // gpu_ws_census_set can switch it on again.
        ws_census_on = 0;
        return 0;
    }
    return 1;
}

/* The camera words are read straight from the scratchpad: a diagnostic
 * read must not show up as a guest access to the bus's recorders. */
static inline int16_t scratch_half(uint32_t offset)
{
    int16_t v;
    std::memcpy(&v, memory_get_scratchpad_ptr() + offset, 2);
    return v;
}

void gpu_ws_census_record(uint32_t opcode, int32_t x, int32_t y, int32_t xmin, int32_t xmax)
{
    if (!ws_census_on)
        return;
    if (PSX_UNLIKELY(!ws_census) && !census_allocate())
        return;
    // Needed only until the ring has been filled once, since later passes write to pages already
    // touched.
    if (ws_census_seq < WS_CENSUS_SIZE)
        platform_prefault_ahead(ws_census, WS_CENSUS_BYTES, (size_t)ws_census_seq * sizeof(WsCensusRecord),
                                WS_CENSUS_AHEAD, &s_census_requested);
    WsCensusRecord* r = &ws_census[ws_census_seq & (WS_CENSUS_SIZE - 1u)];
    __builtin_prefetch(&ws_census[(ws_census_seq + 32u) & (WS_CENSUS_SIZE - 1u)], 1);
    r->frame = ws_frame();
    r->src_addr = g_gpu.gp0_cmd_source_addr;
    r->cam_x = scratch_half(0x176u);
    r->cam_y = scratch_half(0x186u);
    r->x = (int16_t)x;
    r->y = (int16_t)y;
    r->xmin = (int16_t)xmin;
    r->xmax = (int16_t)xmax;
    r->base_x = (int16_t)g_gpu.draw_area_left;
    r->opcode = (uint8_t)opcode;
    r->tagged = (uint8_t)psx_ws_prim_is_tagged();
    ws_census_seq++;
}

// Stopping keeps the ring and its records, so they can still be read and dumped.
int32_t gpu_ws_census_set(int32_t on)
{
    ws_census_on = on != 0;
    return ws_census_on;
}

uint64_t gpu_ws_census_seq(void) { return ws_census_seq; }

// Null for a number not yet written or already overwritten. The pointer refers to the live ring,
// so its record is replaced once the ring comes round again.
const WsCensusRecord* gpu_ws_census_get(uint64_t seq)
{
    if (!ws_census || seq >= ws_census_seq || ws_census_seq - seq > WS_CENSUS_SIZE)
        return nullptr;
    return &ws_census[seq & (WS_CENSUS_SIZE - 1u)];
}

void gpu_ws_census_set_dump_dir(const char* dir)
{
    if (dir && platform_path_refusal(dir)) {
        s_census_dir.clear();
        // A refused folder blocks dumps until a valid one is set, instead of letting them land in
        // the previous folder.
        s_census_dir_valid = 0;
        return;
    }
    s_census_dir = dir ? dir : "";
    s_census_dir_valid = 1;
}

// Writes the records whose frame lies in the inclusive range, oldest first, and returns the row
// count. The result is 0 without a file if nothing was ever recorded, and -1 on a refused name or
// folder, lack of memory or a failed write.
int32_t gpu_ws_census_dump(uint32_t first_frame, uint32_t last_frame, const char* path)
{
    /* The name comes from a debug client: a plain file name inside the
     * diagnostics folder only, never a path that could reach elsewhere. */
    const char* name = path ? path : "psx_census.csv";
    if (!platform_is_bare_file_name(name) || !s_census_dir_valid)
        return -1;
    if (!ws_census)
        return 0;
    const std::string target = platform_path_joined(s_census_dir, name);
    static const char header[] = "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n";
    /* The widest row: the frame, the address and seven signed halves. */
    static const size_t row_max = 10 + 12 + 7 * 7 + 5 + 4 + 1;
    const uint64_t n = ws_census_seq < WS_CENSUS_SIZE ? ws_census_seq : WS_CENSUS_SIZE;
    // Sized for all held records at their widest, whatever the frame filter leaves, so snprintf
    // never truncates and len stays exact. The header's own terminator leaves the byte needed for
    // the last one.
    const size_t cap = sizeof header + (size_t)n * row_max;
    char* text = (char*)std::malloc(cap);
    if (!text)
        return -1;
    size_t len = sizeof header - 1;
    std::memcpy(text, header, len);
    int32_t rows = 0;
    for (uint64_t s = ws_census_seq - n; s < ws_census_seq; s++) {
        const WsCensusRecord* r = &ws_census[s & (WS_CENSUS_SIZE - 1u)];
        if (r->frame < first_frame || r->frame > last_frame)
            continue;
        len += (size_t)std::snprintf(text + len, cap - len, "%u,0x%08X,%d,%d,%d,%d,%d,%d,%d,0x%02X,%u\n", r->frame,
                                     r->src_addr, r->cam_x, r->cam_y, r->x, r->y, r->xmin, r->xmax, r->base_x,
                                     r->opcode, r->tagged);
        rows++;
    }
    const int32_t written = platform_write_file_atomic(target.c_str(), text, len);
    std::free(text);
    return written == 0 ? rows : -1;
}
