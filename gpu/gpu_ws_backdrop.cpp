/* Backdrop and sprite tags. A tag remembers the packet a configured game
 * function was building, with an anchor value read from the game; tagged
 * primitives are backdrop for the renderers and are squashed about their
 * anchor. Tags age out by frame number, so the table is never cleared. */
#include "gpu/gpu_ws_backdrop.h"

#include <cstdio>
#include <cstring>

#include "gpu/gpu_internal.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_internal.h"
#include "machine/memory.h"

// Decides which primitives belong to the backdrop and moves backdrop positions out to the wide
// picture. psx_ws_sprite_tag records packet addresses while the game builds them; when the GPU
// later runs a packet, its source address is looked up again and psx_ws_prim_in_backdrop combines
// that with the per-frame phase kept by ws_bg_phase_note. The position functions spread x about
// the centre of the view using the margin from ws_nw_offset. A ring of recent edge changes, match
// counters and ordering-table hints are kept alongside for other code to read.
#define WS_TAGS 4096u
#define WS_TAG_WINDOW 8u
#define WS_BD_RING 512u

// Address 0 marks a free slot. The table size must stay a power of two because slot numbers are
// wrapped with a mask.
static WsSpriteTag s_tags[WS_TAGS];

static uint32_t s_bd_sites[16];
static int32_t s_bd_site_n = 0;

int32_t g_ws_bd_margin = 0;
int32_t g_ws_bd_from_interp = 0;
static WsBackdropRingEntry s_bd_ring[WS_BD_RING];
// Counts all entries ever noted; the remainder by 512 gives the slot. As 512 divides 2^32, the
// slots stay in sequence when the counter wraps.
static uint32_t s_bd_ring_seq = 0;

int32_t ws_nw_backdrop = 0;
static int32_t s_nw_flat_backdrop = 0, s_nw_phase_backdrop = 0, s_nw_textured_edges = 0;
int32_t g_ws_tex_edge_pct = 0;

// Frame for which s_bg_phase_over holds; a different frame number starts a new backdrop phase.
uint32_t s_bg_phase_frame = 0xFFFFFFFFu;
int32_t s_bg_phase_over = 0;

int32_t g_dbg_mode = 0;
uint32_t g_dbg_lo = 0, g_dbg_hi = 0;
uint16_t g_dbg_clut = 0;
uint32_t g_dbg_match_n = 0, g_dbg_match_tagged = 0;
// Running counts, published to the g_ pair by psx_ws_dbg_gate_frame_snapshot.
static uint32_t s_dbg_match_n = 0, s_dbg_match_tagged = 0;
static uint32_t s_bdg_src_frame = 0xFFFFFFFFu;
uint32_t g_bdg_src_lo = 0xFFFFFFFFu, g_bdg_src_hi = 0;
uint32_t g_ws_backdrop_lo = 0, g_ws_backdrop_hi = 0;

static uint32_t s_wood_batch_ot = 0, s_wood_code = 0, s_wood_glow = 0, s_wood_box = 0, s_sibling_ot = 0;

// Clears what was gathered while running. The backdrop sites, the flags, g_ws_bd_margin and the
// debug gate selection keep their values.
void ws_backdrop_reset_runtime(void)
{
    std::memset(s_tags, 0, sizeof s_tags);
    std::memset(s_bd_ring, 0, sizeof s_bd_ring);
    s_bd_ring_seq = 0;
    g_ws_bd_from_interp = 0;
    s_bg_phase_frame = 0xFFFFFFFFu;
    s_bg_phase_over = 0;
    g_dbg_match_n = g_dbg_match_tagged = 0;
    s_dbg_match_n = s_dbg_match_tagged = 0;
    s_bdg_src_frame = 0xFFFFFFFFu;
    g_bdg_src_lo = 0xFFFFFFFFu;
    g_bdg_src_hi = 0;
    s_wood_batch_ot = s_wood_code = s_wood_glow = s_wood_box = s_sibling_ot = 0;
}

// A tag written in frame 100 is valid up to frame 102. Unsigned subtraction keeps this right
// across counter wrap.
static int tag_fresh(const WsSpriteTag* t, uint32_t f) { return f - t->frame <= 2u; }

/* ---- tags ---- */

void psx_ws_sprite_tag(CPUState* ctx)
{
    if (ws_mode == 0 || ws_anchor_addr == 0 || !ctx)
        return;
    // Register 4 carries the packet address. The mask keeps a word address within 2 MB, so
    // 0x80123456 becomes 0x123454 and address mirrors share one tag.
    const uint32_t a = ctx->gpr[4] & 0x1FFFFCu;
    if (a == 0)
        return;
    const uint32_t word = ctx->read_word ? ctx->read_word(ws_anchor_addr) : psx_read_word(ws_anchor_addr);
    // The anchor is a signed halfword: 0xFFF0 reads as -16.
    const int32_t value = (int16_t)(uint16_t)(word & 0xFFFFu);
    // Packets 0x4000 bytes apart have the same home slot, which is why a window of eight is
    // searched.
    const uint32_t f = ws_frame(), home = (a >> 2) & (WS_TAGS - 1u);
    WsSpriteTag* slot = nullptr;
    // Takes the packet's own slot or the first free one. Used slots are not freed again before a
    // reset, so a packet's tag cannot lie behind a free slot and no duplicate arises.
    for (uint32_t k = 0; k < WS_TAG_WINDOW && !slot; k++) {
        WsSpriteTag* t = &s_tags[(home + k) & (WS_TAGS - 1u)];
        if (t->addr == 0 || t->addr == a)
            slot = t;
    }
    // With no free slot left, a stale tag is reused, searching from the far end of the window
    // towards home.
    for (uint32_t k = WS_TAG_WINDOW; k-- > 0 && !slot;) {
        WsSpriteTag* t = &s_tags[(home + k) & (WS_TAGS - 1u)];
        if (!tag_fresh(t, f))
            slot = t;
    }
    // All eight tags are fresh, so the one at home is given up.
    if (!slot)
        slot = &s_tags[home];
    *slot = WsSpriteTag{a, f, value};
    // This stamp is one of the signals that let gpu_ws_present_native_43 keep the wide picture.
    ws_last_tag_stamp = f;
}

// Stale tags are skipped but left in place for reuse. The pointer refers to the live table, so a
// later tag may overwrite what it shows.
WsSpriteTag* ws_tag_find(uint32_t a)
{
    const uint32_t f = ws_frame(), home = (a >> 2) & (WS_TAGS - 1u);
    for (uint32_t k = 0; k < WS_TAG_WINDOW; k++) {
        WsSpriteTag* t = &s_tags[(home + k) & (WS_TAGS - 1u)];
        if (t->addr == a && a != 0 && tag_fresh(t, f))
            return t;
    }
    return nullptr;
}

int32_t psx_ws_prim_tag_anchor(int32_t* value)
{
    const uint32_t s = g_gpu.gp0_cmd_source_addr;
    if (PSX_LIKELY(ws_mode == 0) || s == 0xFFFFFFFFu)
        return 0;
    // A linked-list packet has its header word just before the first command, so a command at
    // 0x1004 is first looked up as 0x1000. The second lookup covers a tag on the command address
    // itself.
    const WsSpriteTag* t = ws_tag_find((s - 4u) & 0x1FFFFCu);
    if (!t)
        t = ws_tag_find(s & 0x1FFFFCu);
    if (!t)
        return 0;
    if (value)
        *value = t->value;
    return 1;
}

int32_t psx_ws_prim_is_tagged(void) { return psx_ws_prim_tag_anchor(nullptr); }

/* ---- backdrop test ---- */

static uint32_t cur_op(void) { return g_gpu.gp0_cmd_buf[0] >> 24; }

static int cur_textured(void)
{
    const uint32_t op = cur_op();
    // Covers polygons with the texture bit and textured rectangles of variable size; the
    // fixed-size sprite opcodes are not included.
    return (op >= 0x20u && op < 0x40u && (op & 0x04u)) || (op >= 0x64u && op <= 0x67u);
}

static int32_t debug_gate(uint32_t s)
{
    const int info = ws_mode != 0 && s != 0xFFFFFFFFu;
    const int tagged = info && psx_ws_prim_is_tagged();
    const int tex = cur_textured();
    int match = 0;
    switch (g_dbg_mode) {
    case 1: {
        const uint32_t a = s & 0x1FFFFFFFu;
        // Both ends are included, but equal bounds match nothing, so the initial 0 and 0 select no
        // primitive.
        match = info && g_dbg_lo <= a && a <= g_dbg_hi && g_dbg_lo < g_dbg_hi;
        break;
    }
    case 2:
        match = tex && (g_gpu.gp0_cmd_buf[2] >> 16) == g_dbg_clut;
        break;
    case 3:
        // This mode compares g_dbg_clut with the upper half of word 4, low nine bits only.
        match = tex && ((g_gpu.gp0_cmd_buf[4] >> 16) & 0x1FFu) == (g_dbg_clut & 0x1FFu);
        break;
    case 4:
        match = tagged;
        break;
    case 5:
        match = tex && !tagged;
        break;
    case 6:
        match = tex;
        break;
    case 7:
        match = 1;
        break;
    case 8:
        match = !tex;
        break;
    default:
        match = 0;
        break;
    }
    if (!match)
        return 0;
    s_dbg_match_n++;
    if (tagged)
        s_dbg_match_tagged++;
    return 1;
}

// Returns 0 for no backdrop, 1 for backdrop and 2 for a textured polygon under the textured-edges
// setting. It also updates the source range and the phase, so calling it has side effects.
int32_t psx_ws_prim_in_backdrop(void)
{
    const uint32_t s = g_gpu.gp0_cmd_source_addr, f = ws_frame();
    if (s != 0xFFFFFFFFu) {
        // The first primitive with a known source restarts the range, so lo and hi cover a single
        // frame.
        if (f != s_bdg_src_frame) {
            g_bdg_src_hi = 0;
            g_bdg_src_lo = s;
            s_bdg_src_frame = f;
        }
        g_bdg_src_lo = s < g_bdg_src_lo ? s : g_bdg_src_lo;
        g_bdg_src_hi = s > g_bdg_src_hi ? s : g_bdg_src_hi;
    }
    if (g_dbg_mode != 0)
        return debug_gate(s);
    const uint32_t op = cur_op();
    // Tested before the phase, so these polygons get 2 even after the backdrop phase has ended.
    if (s_nw_textured_edges && op >= 0x20u && op < 0x40u && (op & 0x04u))
        return 2;
    if (f != s_bg_phase_frame) {
        s_bg_phase_frame = f;
        s_bg_phase_over = 0;
        if (s_nw_phase_backdrop)
            return 1;
    }
    // In phase mode everything up to the first noted shaded polygon is backdrop, tagged or not.
    if (s_nw_phase_backdrop)
        return !s_bg_phase_over;
    // Without phase mode the end of the phase still matters: tags no longer count after it.
    if (s_bg_phase_over)
        return 0;
    if (ws_mode == 0 || s == 0xFFFFFFFFu)
        return 0;
    return psx_ws_prim_is_tagged();
}

void ws_bg_phase_note(uint32_t opcode)
{
    const uint32_t f = ws_frame();
    if (f != s_bg_phase_frame) {
        s_bg_phase_frame = f;
        s_bg_phase_over = 0;
    }
    // Opcodes 0x30 to 0x3F are the Gouraud-shaded polygons. The first one ends the backdrop phase
    // for the rest of the frame.
    if (opcode >= 0x30u && opcode <= 0x3Fu) {
        s_bg_phase_over = 1;
        ws_last_3d_stamp = f;
    }
}

// Publishes and restarts the counts, so it has to be called once per frame for them to mean one
// frame.
uint32_t psx_ws_dbg_gate_frame_snapshot(void)
{
    g_dbg_match_n = s_dbg_match_n;
    g_dbg_match_tagged = s_dbg_match_tagged;
    s_dbg_match_n = 0;
    s_dbg_match_tagged = 0;
    return g_dbg_match_tagged;
}

/* ---- backdrop positions ---- */

void psx_ws_set_backdrop_sites(const uint32_t* sites, int32_t count)
{
    s_bd_site_n = sites && count > 0 ? (count > 16 ? 16 : count) : 0;
    for (int32_t i = 0; i < s_bd_site_n; i++)
        s_bd_sites[i] = sites[i] & 0x1FFFFFFFu;
}

int32_t psx_ws_is_backdrop_site(uint32_t pc)
{
    // Dropping the top three bits lets 0x80012340 and 0xA0012340 match the same site, as the
    // stored sites are masked alike.
    const uint32_t a = pc & 0x1FFFFFFFu;
    for (int32_t i = 0; i < s_bd_site_n; i++)
        if (s_bd_sites[i] == a)
            return 1;
    return 0;
}

/* Spreads x about centre c by num/den, halves away from zero. */
static int32_t spread(int32_t x, int32_t c, int32_t num, int32_t den)
{
    // With 3/4 a distance of 2 gives 8 / 4 = 2, and -2 gives -2. Adding half with the sign of d
    // keeps both sides symmetric. The divisor must not be 0.
    const int32_t d = x - c, half = den / 2;
    return c + (d * num + (d >= 0 ? half : -half)) / den;
}

/* Local viewport base and the 4:3 width it spans. */
static int32_t backdrop_span(int32_t* base)
{
    int32_t half = 0;
    if (ws_local_viewport_layout(base, &half, nullptr, nullptr))
        return half;
    *base = 0;
    const int32_t w = ws_disp_w();
    return w ? w : 320;
}

int32_t psx_ws_backdrop_x(int32_t x)
{
    x = (int16_t)(uint16_t)x;
    if (ws_mode == 0)
        return x;
    int32_t base = 0;
    // The layout may write base and still return 0, so it is cleared again.
    if (!ws_local_viewport_layout(&base, nullptr, nullptr, nullptr))
        base = 0;
    const int32_t W = ws_disp_w(), c = base + W / 2;
    // Native wide spreads outwards: with W 320 and a margin of 53, x 0 moves to -53. Squash mode
    // instead pulls x towards the centre by ws_xnum/ws_xden.
    if (ws_native_wide_active())
        return W > 0 ? spread(x, c, W + 2 * ws_nw_offset(), W) : x;
    if (ws_squash_configured() && !gpu_ws_present_native_43())
        return spread(x, c, ws_xnum, ws_xden);
    return x;
}

int32_t psx_ws_backdrop_preload(void) { return ws_auto_backdrop_on_cfg && ws_native_wide_active(); }

int32_t psx_ws_backdrop_value(int32_t value, int32_t right_edge, int32_t wc)
{
    if (!psx_ws_backdrop_preload())
        return value;
    const int32_t m = g_ws_bd_margin;
    const int32_t from_interp = g_ws_bd_from_interp;
    // The flag serves one call: it is taken and cleared here, and a call that had it set adds no
    // ring entry below.
    g_ws_bd_from_interp = 0;
    int32_t r = value;
    // A negative margin opens the edge completely, to 0 or 0x7FFF. A positive one moves it
    // outwards by that amount, and 0 leaves it alone.
    if (m < 0)
        r = right_edge ? 0x7FFF : 0;
    else if (m > 0)
        r = right_edge ? value + m : value - m;
    if (from_interp)
        return r;
    psx_ws_backdrop_ring_note(0, right_edge ? 2 : 1, wc < 0 ? -wc : wc, value, r, 0, 0, 0, 0, 0);
    return r;
}

void psx_ws_backdrop_ring_note(int32_t pc, int32_t kind, int32_t wc, int32_t o, int32_t fin, int32_t ext, int32_t cam,
                               int32_t cnt, int32_t base, int32_t dl)
{
    s_bd_ring[s_bd_ring_seq % WS_BD_RING] =
        WsBackdropRingEntry{ws_frame(), (uint32_t)pc, o, fin, (uint32_t)base, (uint32_t)dl, kind, wc, ext, cam, cnt};
    s_bd_ring_seq++;
}

int32_t psx_ws_backdrop_ring_json(char* buf, int32_t size)
{
    if (!buf || size <= 0)
        return 0;
    buf[0] = '\0';
    int32_t len = 0;
    const uint32_t n = s_bd_ring_seq < WS_BD_RING ? s_bd_ring_seq : WS_BD_RING;
    ws_json_append(buf, size, &len, "\"seq\":%u,\"n\":%d,\"ents\":[", s_bd_ring_seq, (int32_t)n);
    // Entries run from oldest to newest and stop when fewer than about 200 bytes remain, so a
    // small buffer loses the newest ones while "n" still gives the number held. The text is a
    // fragment without outer braces.
    for (uint32_t i = s_bd_ring_seq - n; i != s_bd_ring_seq && len < size - 200; i++) {
        const WsBackdropRingEntry& e = s_bd_ring[i % WS_BD_RING];
        ws_json_append(buf, size, &len,
                  "%s{\"f\":%u,\"pc\":\"%08x\",\"k\":%d,\"wc\":%d,\"o\":%d,\"fin\":%d,\"ext\":%d,\"cam\":%d,\"cnt\":%d,"
                  "\"base\":\"%08x\",\"dl\":\"%08x\"}",
                  i == s_bd_ring_seq - n ? "" : ",", e.f, e.pc, e.k, e.wc, (int16_t)e.o, (int16_t)e.fin, e.ext, e.cam,
                  e.cnt, e.base, e.dl);
    }
    ws_json_append(buf, size, &len, "]");
    return len;
}

/* ---- native-wide backdrop settings and the full-screen quad stretch ---- */

void gpu_ws_set_nw_backdrop(int32_t flag) { ws_nw_backdrop = flag != 0; }
void gpu_ws_set_nw_flat_backdrop(int32_t flag) { s_nw_flat_backdrop = flag != 0; }
void gpu_ws_set_nw_phase_backdrop(int32_t flag) { s_nw_phase_backdrop = flag != 0; }

void gpu_ws_set_nw_textured_edges(int32_t flag, int32_t percent)
{
    s_nw_textured_edges = flag != 0;
    g_ws_tex_edge_pct = percent;
}

int32_t gpu_ws_nw_flat_backdrop_enabled(void) { return s_nw_flat_backdrop; }

void ws_nw_backdrop_stretch_quad(int32_t xs[4], const int32_t ys[4])
{
    const int32_t m = ws_nw_offset();
    if (m <= 0)
        return;
    int32_t base = 0;
    const int32_t W = backdrop_span(&base), T = 24;
    int32_t box[4];
    ws_bbox(xs, ys, 4, box);
    const int32_t x0 = box[0], x1 = box[1], y0 = box[2], y1 = box[3];
    // Only a quad that reaches within 24 pixels of both sides and is at least 64 high qualifies.
    // At base 0 and W 320 that means x0 up to 24 and x1 from 296.
    if (x0 > base + T || x1 < base + W - T || y1 - y0 < 64)
        return;
    for (int k = 0; k < 4; k++) {
        const int near_x = xs[k] - x0 <= T || x1 - xs[k] <= T;
        const int near_y = ys[k] - y0 <= T || y1 - ys[k] <= T;
        // Each vertex must lie near a corner of the box; a slanted shape is left unchanged. All
        // four are checked before any x is altered.
        if (!near_x || !near_y)
            return;
    }
    const int32_t c = base + W / 2;
    for (int k = 0; k < 4; k++)
        xs[k] = spread(xs[k], c, W + 2 * m, W);
}

/* ---- ordering-table hints ---- */

static int ot_hint_ok(uint32_t a) { return a >= 0x800F0000u && a <= 0x800F7FFFu && (a & 3u) == 0; }

void psx_qz_note_wood_batch_ot(uint32_t addr)
{
    // An address out of range or not word aligned is ignored and the previous hint stays.
    if (ot_hint_ok(addr))
        s_wood_batch_ot = addr;
}

void psx_qz_note_wood_batch_ot_tagged(uint32_t addr, uint32_t tag)
{
    if (!ot_hint_ok(addr))
        return;
    // The general hint follows each accepted address; an unlisted tag changes nothing else.
    s_wood_batch_ot = addr;
    if (tag == 0x45444F43u)
        s_wood_code = addr;
    else if (tag == 0x574F4C47u)
        s_wood_glow = addr;
    else if (tag == 0x5F584F42u)
        s_wood_box = addr;
}

uint32_t psx_qz_wood_batch_ot(void)
{
    // The order here is the priority, not the age: an older s_wood_code still wins over a newer
    // s_wood_glow. Zero means not noted, which works because ot_hint_ok refuses address 0.
    return s_wood_code ? s_wood_code : (s_wood_glow ? s_wood_glow : (s_wood_box ? s_wood_box : s_wood_batch_ot));
}

void psx_qz_note_sibling_ot_hint(uint32_t addr)
{
    if (ot_hint_ok(addr))
        s_sibling_ot = addr;
}

uint32_t psx_qz_sibling_ot_hint(void) { return s_sibling_ot; }
