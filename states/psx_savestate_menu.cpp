/*
 * Paints two menus into one shared pixel buffer and carries out the host's follow-up work once a
 * save state has been stored or loaded. The setters record what is open and selected and raise a
 * dirty flag when a value changes; the overlay call repaints from that state on demand and hands
 * out the buffer. When both menus are open, the runtime settings win. The notify and loaded hooks
 * stand apart from the painting, except that a successful save marks the slot cards stale.
 */
#include "states/psx_savestate_menu.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "devices/audio_out.h"
#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "gpu/gpu.h"
#include "host/frame_pacing.h"
#include "host/host_frame.h"
#include "host/netplay.h"
#include "host/present_cadence.h"
#include "host/present_route.h"
#include "host/runtime_perf.h"
#include "input/host_keymap.h"
#include "input/pad_sample.h"
#include "mods/mod_runtime.h"
#include "overlays/host_osd.h"
#include "renderers/gpu_gl_renderer.h"
#include "renderers/gpu_vk_renderer.h"
#include "states/savestate.h"
#include "platform/ascii.h"
#include "platform/utf8.h"

namespace {

constexpr int W = PSX_SAVESTATE_MENU_W, H = PSX_SAVESTATE_MENU_H;
constexpr int kSlots = SAVESTATE_SLOTS;
constexpr int TW = SAVESTATE_THUMB_WIDTH, TH = SAVESTATE_THUMB_HEIGHT;

constexpr uint32_t kBackground = 0xFF0F1118u;
constexpr uint32_t kBand = 0xFF171B25u;
constexpr uint32_t kGold = 0xFFFFD24Du;
constexpr uint32_t kSoft = 0xFFB8BDC8u;
constexpr uint32_t kMuted = 0xFF7F8796u;
constexpr uint32_t kLight = 0xFFE2E5EBu;
constexpr uint32_t kPale = 0xFFB2B8C2u;
constexpr uint32_t kRed = 0xFFFF6B6Bu;

int s_open = 0;
int s_selected = 0;
int s_runtime_open = 0;
int s_route_swapped = 0;
int s_route_available = 0;
DudedoRuntimeUi* s_runtime_ui = nullptr;
// Cleared only by an overlay call made while a menu is open, so a change that arrives while both
// are closed still shows at the next opening.
int s_dirty = 1;
// Holds whichever menu was painted last. Switching menus therefore has to raise s_dirty, or the
// other menu's pixels would be handed out.
uint32_t s_panel[W * H];
// A slot's pixels count only while its s_have_thumb entry is 1; after a failed read they are
// ignored.
uint32_t s_thumbs[kSlots][TW * TH];
int s_have_thumb[kSlots];

// ---- drawing ------------------------------------------------------------------

void fill(int x, int y, int w, int h, uint32_t c)
{
    // Clips to the panel: a box at x -3 with width 8 paints columns 0 to 4. A box wholly outside,
    // or without size, gives an empty loop.
    const int x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
    const int x1 = x + w > W ? W : x + w, y1 = y + h > H ? H : y + h;
    for (int yy = y0; yy < y1; yy++)
        for (int xx = x0; xx < x1; xx++)
            s_panel[yy * W + xx] = c;
}

void put(int x, int y, uint32_t c)
{
    if (x >= 0 && x < W && y >= 0 && y < H)
        s_panel[y * W + x] = c;
}

void outline(int x, int y, int w, int h, uint32_t c)
{
    // The edges lie inside the box, so the last painted column is x + w - 1. A 2-pixel border is
    // made by nesting a second box one pixel further in, as the square in draw_legend does.
    fill(x, y, w, 1, c);
    fill(x, y + h - 1, w, 1, c);
    fill(x, y, 1, h, c);
    fill(x + w - 1, y, 1, h, c);
}

// The display's font for 32..90; lowercase as capitals, anything else "?".
const uint8_t* font8(uint8_t ch)
{
    // The byte is unsigned, so values of 128 and above fail the range test and become "?" instead
    // of indexing before the table. "a" turns into "A", 65, and picks entry 33.
    ch = (uint8_t)ascii_upper((char)ch);
    return FONT8X8[(ch >= 32 && ch <= 90 ? ch : '?') - 32];
}

// At 1x (scale 1, 8-pixel advance) or 2x (2 x 2 blocks, 16-pixel advance).
void text(int x, int y, const char* t, uint32_t c, int scale = 1)
{
    for (; *t; t++, x += 8 * scale) {
        const uint8_t* g = font8((uint8_t)*t);
        // Bit 0 of a glyph row is its leftmost pixel. Clipping happens in fill, so text may run
        // off the panel.
        for (int r = 0; r < 8; r++)
            for (int b = 0; b < 8; b++)
                if (g[r] >> b & 1u)
                    fill(x + b * scale, y + r * scale, scale, scale, c);
    }
}

// The label of an action's first key binding, or fallback without one.
void key_label(int32_t action, const char* fallback, char* out, size_t size)
{
    char label[64];
    // Emptied first, so a lookup that writes nothing still ends in the fallback.
    label[0] = '\0';
    host_keymap_label(action, label, sizeof label);
    std::snprintf(out, size, "%s", label[0] ? label : fallback);
}

// Background, header band, the title at 2x and "<key> MENU" on the right.
void draw_header(int band, const char* title, int title_y, int32_t action, const char* fallback, int label_x,
                 int label_y)
{
    // Covers the whole panel, so the header has to be drawn before the rest of a page.
    fill(0, 0, W, H, kBackground);
    fill(0, 0, W, band, kBand);
    text(24, title_y, title, kGold, 2);
    char key[64], line[80];
    key_label(action, fallback, key, sizeof key);
    std::snprintf(line, sizeof line, "%s MENU", key);
    text(label_x, label_y, line, kSoft);
}

// k is the position on screen and slot the save shown there. k must stay within 0 to 2: the cards
// start at y 58, 172 and 286, and the thumbnail loop writes to s_panel without clipping, so a
// fourth card at 400 would run past the last row, 479.
void draw_card(int k, int slot)
{
    const int y0 = 58 + 114 * k;
    const bool lit = slot == s_selected;
    fill(28, y0, 584, 108, lit ? 0xFF2B2830u : 0xFF191D27u);
    outline(28, y0, 584, 108, lit ? kGold : 0xFF303746u);
    char line[64];
    std::snprintf(line, sizeof line, "SLOT %02d", slot + 1);
    text(46, y0 + 18, line, lit ? kGold : kLight);
    const int bx = 146, by = y0 + 3;
    if (s_have_thumb[slot]) {
        const uint32_t* t = s_thumbs[slot];
        // Nearest-neighbour scaling from 128 x 96 to 136 x 102. The last column, 135, reads 128 *
        // 135 / 136 = 127 and the last row, 101, reads 96 * 101 / 102 = 95, so the source is not
        // overrun. The OR makes the pixel opaque whatever alpha was stored.
        for (int y = 0; y < 102; y++)
            for (int x = 0; x < 136; x++)
                s_panel[(by + y) * W + bx + x] = t[(96 * y / 102) * TW + 128 * x / 136] | 0xFF000000u;
    } else {
        fill(bx, by, 136, 102, 0xFF242A35u);
        outline(bx, by, 136, 102, 0xFF3A4352u);
        text(197, y0 + 46, "NEW", 0xFF707887u);
    }
    int64_t mtime = 0;
    // Looked up apart from the thumbnail, so a card can show a date beside the NEW box when only
    // its thumbnail could not be read.
    if (savestate_slot_mtime(slot, &mtime)) {
        const time_t t = (time_t)mtime;
        struct tm tmv;
        std::memset(&tmv, 0, sizeof tmv);
        localtime_r(&t, &tmv);
        std::strftime(line, sizeof line, "%Y-%m-%d %H:%M", &tmv);
    } else {
        std::snprintf(line, sizeof line, "NEW SLOT");
    }
    text(306, y0 + 42, line, lit ? 0xFFFFFFFFu : kPale);
    if (lit)
        text(524, y0 + 82, "SELECT", kGold);
}

void draw_legend(void)
{
    fill(0, 410, W, 70, kBand);
    // D-pad.
    fill(39, 426, 5, 15, 0xFFD7DCE6u);
    fill(34, 431, 15, 5, 0xFFD7DCE6u);
    text(56, 428, "SLOT", kLight);
    // Cross.
    for (int i = 0; i <= 10; i++) {
        fill(135 + i, 427 + i, 2, 2, 0xFF5FA8FFu);
        fill(145 - i, 427 + i, 2, 2, 0xFF5FA8FFu);
    }
    text(156, 428, "LOAD", kLight);
    // Square.
    outline(233, 427, 13, 13, 0xFFFF7EB6u);
    outline(234, 428, 11, 11, 0xFFFF7EB6u);
    text(254, 428, "SAVE", kLight);
    // Circle.
    for (int dy = -8; dy <= 8; dy++)
        for (int dx = -8; dx <= 8; dx++) {
            // Keeps a ring between radius 5 and 8: an offset of (5, 0) gives 25 and stays hollow,
            // (6, 0) gives 36 and is painted.
            const int r2 = dx * dx + dy * dy;
            if (r2 > 25 && r2 <= 64)
                put(337 + dx, 433 + dy, kRed);
        }
    text(352, 428, "BACK", kLight);
    text(32, 454, "KEYS: ARROWS SLOT  ENTER/L LOAD  SHIFT+ENTER/S SAVE  ESC BACK", kSoft);
}

void draw_save_states(void)
{
    draw_header(46, "SAVE STATES", 14, HOST_ACTION_SAVE_STATE_MENU, "F7", 432, 18);
    char line[80];
    // Reads the thumbnails of all slots, not just the three on screen. s_dirty keeps that work
    // from being repeated on each overlay call.
    for (int slot = 0; slot < kSlots; slot++)
        s_have_thumb[slot] = savestate_read_thumb(slot, s_thumbs[slot], TW, TH) ? 1 : 0;
    // Puts the selected slot in the middle card except at the ends. With 12 slots, selection 5
    // gives first 4, selection 0 gives 0 with the top card lit, and selection 11 gives 9 with the
    // bottom card lit.
    const int first = s_selected - 1 < 0 ? 0 : (s_selected - 1 > kSlots - 3 ? kSlots - 3 : s_selected - 1);
    std::snprintf(line, sizeof line, "%02d-%02d / %02d", first + 1, first + 3, kSlots);
    text(24, 42, line, kMuted);
    for (int k = 0; k < 3; k++)
        draw_card(k, first + k);
    draw_legend();
}

void draw_route_panel(void)
{
    draw_header(54, "RUNTIME SETTINGS", 16, HOST_ACTION_RUNTIME_MENU, "F1", 480, 20);
    text(44, 96, "CONTROLLER ROUTE", kLight);
    fill(36, 124, 568, 96, 0xFF202631u);
    outline(36, 124, 568, 96, s_route_available ? kGold : 0xFF596171u);
    text(58, 146, "HOST CONTROLLER 1", kPale);
    text(58, 174, "CONNECTED TO", kMuted);
    if (s_route_available) {
        text(360, 158, s_route_swapped ? "PORT 2" : "PORT 1", kGold, 2);
        text(58, 236,
             s_route_swapped ? "SWAPPED MODE: CONTROLLER 1 DRIVES CONSOLE PORT 2"
                             : "NORMAL MODE: CONTROLLER 1 DRIVES CONSOLE PORT 1",
             kLight);
    } else {
        text(296, 158, "UNAVAILABLE", kRed, 2);
        text(58, 236, "DISABLED DURING NETPLAY OR MULTITAP", kSoft);
    }
    char key[64], line[80];
    key_label(HOST_ACTION_SWAP_CONTROLLER_PORTS, "F6", key, sizeof key);
    std::snprintf(line, sizeof line, "%s QUICK SWAP", key);
    text(58, 284, line, kPale);
    text(58, 316, "ENTER / LEFT / RIGHT  TOGGLE ROUTE", kLight);
    text(58, 344, "ESC / BACK  RESUME GAME", kLight);
    text(58, 396, "THE GAME IS PAUSED WHILE THIS MENU IS OPEN.", kMuted);
}

// Host presentation state outside the snapshot, after the machine was
// replaced.
void restage_renderers(void)
{
    gl_renderer_restage_vram_after_savestate();
    vk_renderer_restage_vram_after_savestate();
    gl_renderer_invalidate_present();
}

} // namespace

void psx_savestate_menu_init(void)
{
    s_open = s_selected = s_runtime_open = s_route_swapped = s_route_available = 0;
    s_runtime_ui = nullptr;
    s_dirty = 1;
    std::memset(s_have_thumb, 0, sizeof s_have_thumb);
}

void psx_savestate_menu_set_state(int32_t open, int32_t selected)
{
    const int o = open ? 1 : 0;
    const int sel = selected < 0 ? 0 : (selected > kSlots - 1 ? kSlots - 1 : selected);
    // Compared after clamping, so asking again for an out-of-range slot, such as 15 when 11 is
    // already selected, causes no repaint.
    if (o != s_open || sel != s_selected)
        s_dirty = 1;
    s_open = o;
    s_selected = sel;
}

void psx_savestate_menu_note_slots_changed(void) { s_dirty = 1; }

int32_t psx_savestate_menu_set_runtime_settings(int32_t open, int32_t swapped, int32_t available)
{
    const int o = open ? 1 : 0, sw = swapped ? 1 : 0, av = available ? 1 : 0;
    if (o != s_runtime_open || sw != s_route_swapped || av != s_route_available)
        s_dirty = 1;
    s_runtime_open = o;
    s_route_swapped = sw;
    s_route_available = av;
    return o;
}

// Keeps the pointer without owning it, so the model must stay alive until another one or null is
// set. A change to null has to raise s_dirty because the route panel, unlike the model, is painted
// only when dirty.
void psx_savestate_menu_set_runtime_ui(DudedoRuntimeUi* menu)
{
    if (menu != s_runtime_ui)
        s_dirty = 1;
    s_runtime_ui = menu;
}

void psx_savestate_menu_note_runtime_changed(void) { s_dirty = 1; }

int32_t psx_savestate_menu_needs_present(void) { return s_open || s_runtime_open ? 1 : 0; }

int32_t psx_savestate_menu_overlay_image(void** pixels, int32_t* width, int32_t* height)
{
    if (!s_open && !s_runtime_open)
        return host_osd_image_out(pixels, width, height, nullptr, 0, 0);
    if (s_runtime_open) {
        if (s_runtime_ui) {
            // The model changes without telling (its status counts down per
            // render), so it is drawn on every call.
            for (uint32_t& p : s_panel)
                p = kBackground;
            // The pitch is in bytes, 640 * 4 = 2560. The panel was cleared just before so that
            // pixels the renderer leaves alone do not show the previous picture.
            dudedo_runtime_ui_render_argb8888(s_runtime_ui, s_panel, W, H, W * 4);
        } else if (s_dirty) {
            draw_route_panel();
        }
    } else if (s_dirty) {
        draw_save_states();
    }
    s_dirty = 0;
    return host_osd_image_out(pixels, width, height, s_panel, W, H);
}

void psx_frontend_on_savestate_notify(int32_t is_load, uint32_t slot, int32_t ok)
{
    char msg[192];
    // Slots count from 0 internally and from 1 for the player, so slot 0 is reported as 1,
    // matching the card labels.
    const unsigned n = slot + 1u;
    if (!is_load && ok) {
        std::snprintf(msg, sizeof msg, "Saved slot %u", n);
        psx_savestate_menu_note_slots_changed();
    } else if (!is_load) {
        platform_utf8_snprintf(msg, sizeof msg, "Save failed slot %u: %s", n, savestate_last_status_detail());
    } else if (ok) {
        std::snprintf(msg, sizeof msg, "Loaded slot %u", n);
        input_guard_arm();
    } else {
        platform_utf8_snprintf(msg, sizeof msg, "Load failed slot %u: %s", n, savestate_last_status_detail());
    }
    host_osd_push(msg, 2000);
}

void psx_frontend_on_savestate_loaded(void)
{
    mod_runtime_on_savestate_loaded();
    // What the host keeps between frames describes the machine before the
    // load.
    s_frame_pacer.next_deadline = 0;
    host_frame_fps_marks_reset();
    g_audio_cycle_resync = 1;
    gpu_depth24_on_savestate_loaded();
    present_route_on_state_loaded();
    restage_renderers();
    // Armed only when PSX_POST_LOAD_PROBE begins with "1"; otherwise off.
    post_load_probe_arm();
}

void psx_frontend_on_rb_snap_loaded(void)
{
    // Does less than psx_frontend_on_savestate_loaded: mods, the frame pacer and the frame-rate
    // marks are not told, because the same snapshot is loaded again and again during one check.
    g_audio_cycle_resync = 1;
    gpu_depth24_on_savestate_loaded();
    s_d24_cutover_blank = 0;
    const bool depth24 = gpu_display_is_depth24() != 0;
    // One of the four signs of running video or streamed audio is enough to force a present after
    // the load; with none, these three flags are not touched here.
    if (depth24 || mdec_recently_active(8) || cdrom_fmv_stream_pending() || cdrom_xa_stream_active()) {
        s_d24_prev_mdec = depth24;
        s_d24_saw_gap = false;
        s_force_present_after_load = true;
    }
    restage_renderers();
    psx_netplay_on_rb_snap_loaded();
}
