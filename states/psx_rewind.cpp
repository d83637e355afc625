/*
 * Records raw machine snapshots with matching thumbnails and lets the player go back to one
 * through a sliding panel. Configuring allocates the ring and arrays; after that the per-frame
 * call only marks a capture as due, and the browser calls only stage a load. The poll does the
 * real work at a safe point, with a staged load taking priority over a capture. Ring entries and
 * thumbnails are tied together by the frame number they were taken at, called the tick. Drawing is
 * separate: the present tick moves the slide value, and the panel image is redrawn on request when
 * its dirty flag is set.
 */
#include "states/psx_rewind.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "gpu/gpu.h"
#include "host/netplay.h"
#include "input/host_keymap.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/psx_cycles.h"
#include "machine/scheduler.h"
#include "overlays/host_osd.h"
#include "platform/ascii.h"
#include "platform/env.h"
#include "states/boot_state.h"
#include "states/psx_savestate_menu.h"
#include "states/savestate.h"

/* The poll may leave through the scheduler's long jump (a load always
 * does), so nothing on its path holds an object with a destructor. */

namespace {

constexpr uint32_t kSlideMs = 180;
// Delays for a held direction: one longer wait after the press, then a shorter one between
// repeats.
constexpr uint32_t kRepeatFirstMs = 280;
constexpr uint32_t kRepeatNextMs = 70;
constexpr uint32_t kBack = 0xE0101218u;
// A reused snapshot buffer is shrunk only when this much of it is unused.
constexpr uint64_t kShrinkSlack = 256u * 1024u;

// Settings (decided once, on first use).
int32_t s_enabled = -1;
// In these three, -1 means nothing was set; rewind_wanted then falls back to off, 15 frames and 50
// snapshots.
int32_t s_enabled_pref = -1;
int32_t s_interval_pref = -1;
int32_t s_depth_pref = -1;
uint32_t s_interval = 15;
// Used while video or streamed audio plays, and only when it is shorter than s_interval.
uint32_t s_fmv_interval = 4;
uint32_t s_depth = 50;
/* A depth set while the arrays exist: applied at the next configure. */
uint32_t s_depth_pending = 0;

// Runtime.
int32_t s_configured = 0;
RbeSnapRing* s_ring = nullptr;
uint32_t s_bios = 0;
uint32_t s_entry = 0;
uint32_t s_frame = 0;
// -1 means no capture yet, which makes the first counted frame due at once.
int64_t s_last_capture_frame = -1;
// Stays set until a capture succeeds, or until a load or a reset clears it, so a refused safe
// point only delays the snapshot.
int32_t s_capture_due = 0;
// Thumbnails live in fixed cells; s_order lists the cells oldest first, so
// dropping the oldest moves indices rather than pictures.
RewindThumb* s_thumbs = nullptr;
int32_t* s_order = nullptr;
// Indexed by position like s_order, not by cell, so the two must be shifted together. Ticks
// ascend, which load_staged relies on.
uint32_t* s_ticks = nullptr;
// A snapshot buffer kept for the next capture (the evicted oldest one), so
// that a capture writes into pages that are already there.
uint8_t* s_spare = nullptr;
uint64_t s_spare_capacity = 0;
int32_t s_count = 0;
// A position in the oldest-first list, not a cell number.
int32_t s_sel = 0;
bool s_open = false;
// 0 is hidden and 1 is fully up.
float s_slide = 0.0f;
// 1 while opening, -1 while closing, 0 at rest.
int32_t s_anim_dir = 0;
// 0 means the animation has not been timed yet; the next present tick supplies the start.
uint32_t s_anim_t0 = 0;
int32_t s_load_pending = 0;
uint32_t s_load_tick = 0;
bool s_left_was = false, s_right_was = false, s_acc_was = false, s_can_was = false;
int32_t s_rep_dir = 0;
uint32_t s_rep_next = 0;
uint32_t s_panel[REWIND_PANEL_W * REWIND_PANEL_H];
int32_t s_panel_dirty = 1;

void* (*s_calloc)(size_t, size_t) = nullptr;

void* alloc_zeroed(size_t n, size_t size) { return s_calloc ? s_calloc(n, size) : std::calloc(n, size); }

// The nearest of the allowed values; a tie goes to the smaller.
uint32_t snap_to(int64_t v, const uint32_t* allowed, int n)
{
    uint32_t best = allowed[0];
    // Negative marks that nothing has been measured, so the first entry is accepted.
    int64_t best_d = -1;
    for (int i = 0; i < n; i++) {
        const int64_t d = v > allowed[i] ? v - allowed[i] : allowed[i] - v;
        // The strict comparison together with the ascending tables settles ties: an interval of 10
        // is 2 away from both 8 and 12 and stays at 8.
        if (best_d < 0 || d < best_d) {
            best = allowed[i];
            best_d = d;
        }
    }
    return best;
}

constexpr uint32_t kIntervals[] = {1, 4, 8, 12, 15};
constexpr uint32_t kDepths[] = {50, 100, 150, 200};
uint32_t snap_interval(int64_t v) { return snap_to(v, kIntervals, 5); }
uint32_t snap_depth(int64_t v) { return snap_to(v, kDepths, 4); }

const char* env_nonempty(const char* name)
{
    // An empty variable counts as unset, so it does not override a preference.
    const char* v = platform_env_get(name);
    return v && v[0] ? v : nullptr;
}

int32_t clamp_i(int64_t v, int32_t lo, int32_t hi) { return (int32_t)(v < lo ? lo : (v > hi ? hi : v)); }

int32_t rewind_wanted(void)
{
    // Once decided, the environment is not read again here; the setters change the values directly
    // afterwards.
    if (s_enabled >= 0)
        return s_enabled;
    // The variable outranks the preference and only its first character counts: "0" turns rewind
    // off, other non-empty text turns it on.
    if (const char* e = env_nonempty("PSX_REWIND"))
        s_enabled = e[0] != '0';
    else
        s_enabled = s_enabled_pref > 0 ? 1 : 0;

    int64_t interval = s_interval_pref > 0 ? s_interval_pref : 15;
    // Text that is not a number reads as 0 and is clamped to 1. The result is still snapped, so 60
    // ends up as 15.
    if (const char* e = env_nonempty("PSX_REWIND_INTERVAL"))
        interval = clamp_i(std::atoi(e), 1, 60);
    s_interval = snap_interval(interval);

    s_fmv_interval = 4;
    // Not snapped to the table: each whole number from 1 to 16 is possible.
    if (const char* e = env_nonempty("PSX_REWIND_FMV_INTERVAL"))
        s_fmv_interval = (uint32_t)clamp_i(std::atoi(e), 1, 16);

    int64_t depth = s_depth_pref > 0 ? s_depth_pref : 50;
    // The clamp admits 4, but snapping then raises it to the smallest allowed depth, 50.
    if (const char* e = env_nonempty("PSX_REWIND_DEPTH"))
        depth = clamp_i(std::atoi(e), 4, 200);
    s_depth = snap_depth(depth);
    return s_enabled;
}

bool evaluated(void) { return s_enabled >= 0; }

void reset_runtime(void)
{
    // Frees all that configure allocated and clears the browser state. Settings, including a
    // pending depth, survive, because configure calls this before it applies them.
    rbe_snap_ring_destroy(s_ring);
    s_ring = nullptr;
    std::free(s_thumbs);
    s_thumbs = nullptr;
    std::free(s_ticks);
    s_ticks = nullptr;
    std::free(s_order);
    s_order = nullptr;
    std::free(s_spare);
    s_spare = nullptr;
    s_spare_capacity = 0;
    s_configured = 0;
    s_frame = 0;
    s_last_capture_frame = -1;
    s_capture_due = 0;
    s_count = s_sel = 0;
    s_open = false;
    s_slide = 0.0f;
    s_anim_dir = 0;
    s_anim_t0 = 0;
    s_load_pending = 0;
    s_load_tick = 0;
    s_left_was = s_right_was = s_acc_was = s_can_was = false;
    s_rep_dir = 0;
    s_rep_next = 0;
    s_panel_dirty = 1;
}

bool running(void) { return s_enabled > 0 && s_configured && s_ring; }

void close_browser(void)
{
    // Returning early keeps a second close from restarting the slide-down.
    if (!s_open)
        return;
    // Input stops at once, but s_slide is left alone, so the panel stays visible until the present
    // tick has brought it down.
    s_open = false;
    s_anim_dir = -1;
    s_anim_t0 = 0;
    s_rep_dir = 0;
}

void move_selection(int32_t delta)
{
    if (s_count == 0)
        return;
    // The sum is made in 64 bits so that a huge delta cannot overflow. With 10 thumbnails and
    // position 8, a delta of 5 gives 13 and is clamped to 9.
    int64_t sel = (int64_t)s_sel + delta;
    sel = sel < 0 ? 0 : (sel >= s_count ? s_count - 1 : sel);
    if (sel != s_sel) {
        s_sel = (int32_t)sel;
        s_panel_dirty = 1;
    }
}

void stage_selected_load(void)
{
    // Callers must have checked that a thumbnail exists. Only the tick is kept, since it is the
    // ring's key; the machine itself is replaced at the next poll, because that needs a safe
    // point.
    s_load_pending = 1;
    s_load_tick = s_ticks[s_sel];
    close_browser();
}

// ---- capture and load ------------------------------------------------------------

void capture_thumb(RewindThumb* t, uint32_t tick)
{
    t->tick = tick;
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    // Cells are reused, so without a picture the old pixels must be cleared.
    if (info.display_disabled) {
        std::memset(t->pixels, 0, sizeof t->pixels);
        return;
    }
    // A reported size of 0 falls back to 320 x 240. Each thumbnail pixel takes one display pixel:
    // at width 320 the last column, 127, reads 127 * 320 / 128 = 317, so sampling stays inside the
    // picture.
    const int32_t w = info.width ? info.width : 320;
    const int32_t h = info.height ? info.height : 240;
    uint32_t* p = t->pixels;
    for (int32_t y = 0; y < REWIND_THUMB_H; ++y)
        for (int32_t x = 0; x < REWIND_THUMB_W; ++x)
            *p++ = gpu_display_pixel_argb(&info, x * w / REWIND_THUMB_W, y * h / REWIND_THUMB_H) | 0xFF000000u;
}

RewindThumb& thumb_at(int32_t i) { return s_thumbs[s_order[i]]; }

void store_thumb(uint32_t tick)
{
    // A tick already listed has its picture retaken in place, which keeps ticks unique.
    for (int32_t i = 0; i < s_count; i++) {
        if (s_ticks[i] == tick) {
            capture_thumb(&thumb_at(i), tick);
            return;
        }
    }
    // When full, the oldest cell moves to the end for reuse. With three cells, order {2, 0, 1}
    // shifts to {0, 1, 1}, and writing back cell 2 gives {0, 1, 2}. Without that write two
    // positions would share a cell.
    if (s_count >= (int32_t)s_depth) {
        const int32_t cell = s_order[0];
        std::memmove(s_order, s_order + 1, sizeof(int32_t) * (size_t)(s_count - 1));
        std::memmove(s_ticks, s_ticks + 1, sizeof(uint32_t) * (size_t)(s_count - 1));
        s_count--;
        s_order[s_count] = cell;
    }
    capture_thumb(&thumb_at(s_count), tick);
    s_ticks[s_count] = tick;
    // The newest thumbnail becomes the selection; the poll does not capture while the browser is
    // open, so this cannot move the player's choice.
    s_sel = s_count;
    s_count++;
}

void capture(CPUState* cpu, uint32_t hint)
{
    const uint32_t pc = savestate_resolve_resume_pc(cpu, hint);
    if (pc == 0 || !psx_irq_resume_context_snapshot_safe_at(pc))
        return; // still due: the next safe point tries again
    // The resolved pc goes into a copy, so the running CPU state is not altered by taking a
    // snapshot.
    CPUState copy = *cpu;
    copy.pc = pc;
    uint8_t* data = nullptr;
    uint64_t size = 0;
    if (s_spare) {
        BootStateWriter w = {nullptr, s_spare, 0, s_spare_capacity, 1};
        const int32_t ok = boot_state_save_to(&w, &copy, s_bios, s_entry);
        // From here w.data owns the buffer. Forgetting s_spare keeps a later reset from freeing it
        // a second time.
        s_spare = nullptr;
        s_spare_capacity = 0;
        if (!ok) {
            // The capture remains due, and the next attempt allocates a new buffer.
            std::free(w.data);
            return;
        }
        data = w.data;
        size = w.size;
        // Small leftovers are kept to avoid needless reallocation: 200 KiB unused stays, 300 KiB
        // is trimmed. If realloc fails, the old block is still valid and is stored as it is.
        if (w.capacity - w.size > kShrinkSlack)
            if (uint8_t* fit = (uint8_t*)std::realloc(data, size))
                data = fit;
    } else {
        if (!boot_state_save_buffer_raw(&copy, s_bios, s_entry, &data, &size))
            return;
        // The writer starts with a 5 MiB buffer; a ring entry keeps only
        // the bytes it uses.
        if (uint8_t* fit = (uint8_t*)std::realloc(data, size))
            data = fit;
    }
    // A full ring gives up its oldest snapshot now; its buffer serves the
    // next capture.
    if (rbe_snap_ring_count(s_ring) >= rbe_snap_ring_depth(s_ring) && !rbe_snap_ring_has(s_ring, s_frame))
        s_spare = rbe_snap_ring_take_oldest(s_ring, &s_spare_capacity);
    // Thumbnail, last capture frame and due flag change only once the ring has accepted the
    // snapshot, so a refusal is tried again at the next poll.
    if (!rbe_snap_ring_store(s_ring, s_frame, data, size))
        return;
    store_thumb(s_frame);
    s_panel_dirty = 1;
    s_last_capture_frame = s_frame;
    s_capture_due = 0;
}

void load_failed(uint32_t tick, const char* why)
{
    std::fprintf(stderr, "kestrovan: rewind load of frame %u failed (%s); continuing\n", tick, why);
    host_osd_push("Rewind load failed", 1800);
}

void load_staged(CPUState* cpu)
{
    const uint32_t tick = s_load_tick;
    // Cleared before any check, so a load that fails is reported once and not repeated at each
    // poll.
    s_load_pending = 0;
    close_browser();
    if (!cpu || !psx_hle_scheduler_enabled()) {
        std::fprintf(stderr, "kestrovan: rewind load needs HLE scheduler\n");
        return;
    }
    uint64_t size = 0;
    const uint8_t* data = rbe_snap_ring_peek(s_ring, tick, &size);
    if (!data) {
        load_failed(tick, "no snapshot");
        return;
    }
    // The resume pc is checked before anything changes; the load itself is
    // all or nothing, so a refusal leaves the machine running as it was.
    uint32_t pc = 0;
    if (!boot_state_peek_cpu_context_buffer(data, size, &pc, nullptr, nullptr) || !savestate_usable_resume_pc(pc)) {
        load_failed(tick, "unusable resume pc");
        return;
    }
    // The same checksum and entry pc were passed when the snapshot was saved.
    if (!boot_state_load_buffer(data, size, s_bios, s_entry, cpu)) {
        load_failed(tick, "snapshot refused");
        return;
    }
    // Newer snapshots belong to a future that no longer happens, and their ticks would clash with
    // the frames counted from here. The loaded snapshot itself stays and can be loaded again.
    rbe_snap_ring_drop_after(s_ring, tick);
    // Thumbnails are oldest first, so the kept ones are a prefix; the
    // dropped cells stay in the order list beyond the count.
    int32_t kept = 0;
    // With ticks {270, 285, 300, 315} and a load of 300, three are kept.
    while (kept < s_count && s_ticks[kept] <= tick)
        kept++;
    s_count = kept;
    if (s_sel >= s_count)
        s_sel = s_count > 0 ? s_count - 1 : 0;
    // Counting continues from the loaded frame, and the next regular capture comes a full interval
    // later.
    s_frame = tick;
    s_last_capture_frame = tick;
    s_capture_due = 0;
    s_panel_dirty = 1;
    // All bookkeeping has to be finished before the resume at the end, which leaves by a long
    // jump. The resync calls need the restored state, so they follow the load.
    psx_cycles_resync_after_restore(cpu);
    interrupts_resync_after_restore();
    cdrom_accelerate_after_savestate();
    psx_frontend_on_savestate_loaded();
    host_osd_push("Rewind loaded", 1200);
    psx_scheduler_resume_at(cpu->pc);
}

// ---- the panel ----------------------------------------------------------------------

inline void put(int x, int y, uint32_t c)
{
    // Clipping happens here because thumbnails may hang partly over the panel's edge.
    if (x >= 0 && x < REWIND_PANEL_W && y >= 0 && y < REWIND_PANEL_H)
        s_panel[y * REWIND_PANEL_W + x] = c;
}

void fill_rect(int x0, int y0, int x1, int y1, uint32_t c) // inclusive
{
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++)
            put(x, y, c);
}

void fill_disc(int cx, int cy, int r, uint32_t c)
{
    for (int dy = -r; dy <= r; dy++)
        for (int dx = -r; dx <= r; dx++)
            if (dx * dx + dy * dy <= r * r)
                put(cx + dx, cy + dy, c);
}

// The display font's shapes for 32..90; lower case as upper case, anything
// else as "?".
const uint8_t* glyph(unsigned char ch)
{
    ch = (unsigned char)ascii_upper((char)ch);
    // The font table starts at the space, hence the offset of 32: "A" is 65 and reads entry 33.
    if (ch < 32 || ch > 90)
        ch = '?';
    return FONT8X8[ch - 32];
}

void text(int x, int y, const char* s, uint32_t c)
{
    // Bit 0 of a font row is its leftmost pixel. Clear bits draw nothing, so the background shows
    // through.
    for (; *s; s++, x += 8) {
        const uint8_t* g = glyph((unsigned char)*s);
        for (int r = 0; r < 8; r++)
            for (int b = 0; b < 8; b++)
                if (g[r] >> b & 1u)
                    put(x + b, y + r, c);
    }
}

void thumb(const RewindThumb& t, int x, int y, int w, int h, int frame, uint32_t frame_colour)
{
    // With long lists many thumbnails lie wholly outside the panel; this skips them before any
    // pixel work.
    if (x + w + frame <= 0 || x - frame >= REWIND_PANEL_W)
        return;
    fill_rect(x - frame, y - frame, x + w + frame - 1, y + h + frame - 1, frame_colour);
    for (int j = 0; j < h; j++) {
        // Nearest-pixel scaling: at height 90, row 89 reads source row 89 * 96 / 90 = 94, below
        // the limit of 96.
        const uint32_t* row = t.pixels + (size_t)(j * REWIND_THUMB_H / h) * REWIND_THUMB_W;
        for (int i = 0; i < w; i++)
            put(x + i, y + j, row[i * REWIND_THUMB_W / w]);
    }
}

void draw_panel(void)
{
    for (uint32_t& p : s_panel)
        p = kBack;
    text(12, 8, "REWIND", 0xFFFFD24Du);
    char line[64];
    if (s_count > 0) {
        std::snprintf(line, sizeof line, "%d / %u   F%u", s_sel + 1, (unsigned)s_count, s_ticks[s_sel]);
        text(120, 8, line, 0xFFE8E8E8u);
    } else {
        text(120, 8, "NO SNAPSHOTS YET", 0xFF888888u);
    }

    constexpr uint32_t kHint = 0xFFE2E5EBu;
    // Two crossing bars form the plus sign beside SEEK.
    fill_rect(19, 156, 23, 170, 0xFFD7DCE6u);
    fill_rect(14, 161, 28, 165, 0xFFD7DCE6u);
    text(36, 159, "SEEK", kHint);
    // Two diagonals, each two pixels wide, cross to form an X.
    for (int i = 0; i <= 10; i++) {
        put(120 + i, 158 + i, 0xFF5FA8FFu);
        put(121 + i, 158 + i, 0xFF5FA8FFu);
        put(130 - i, 158 + i, 0xFF5FA8FFu);
        put(129 - i, 158 + i, 0xFF5FA8FFu);
    }
    text(140, 159, "LOAD", kHint);
    fill_disc(225, 163, 8, 0xFFFF6B6Bu);
    // Painting a smaller disc in the background colour leaves a ring.
    fill_disc(225, 163, 5, kBack);
    text(240, 159, "CLOSE", kHint);
    char key[32];
    // F8 stands in when the action has no binding or its label is empty.
    const char* label = host_keymap_binding_count(HOST_ACTION_REWIND) > 0
                            ? host_keymap_label(HOST_ACTION_REWIND, key, sizeof key)
                            : "F8";
    std::snprintf(line, sizeof line, "%s MENU", label && label[0] ? label : "F8");
    text(512, 159, line, 0xFFAAAAAAu);

    for (int32_t i = 0; i < s_count; i++) {
        if (i == s_sel)
            continue;
        // Neighbours are 96 wide with a 10 pixel gap, hence 106. The selected one is 120 wide, so
        // those to its right move 24 further: the left neighbour starts at 154 and the right one
        // at 390, both 10 pixels from it.
        int x = 260 + (i - s_sel) * 106;
        if (i > s_sel)
            x += 24;
        thumb(thumb_at(i), x, 28, 96, 72, 1, 0xFF3A3A3Au);
    }
    if (s_count > 0)
        thumb(thumb_at(s_sel), 260, 20, 120, 90, 3, 0xFFFFD24Du);
}

} // namespace

// ---- settings and set-up -----------------------------------------------------------

void psx_rewind_init(void)
{
    reset_runtime();
    // Being undecided again, the next query reads the environment afresh.
    s_enabled = s_enabled_pref = s_interval_pref = s_depth_pref = -1;
    s_interval = 15;
    s_fmv_interval = 4;
    s_depth = 50;
    s_depth_pending = 0;
    s_calloc = nullptr;
}

void psx_rewind_set_enabled(int32_t flag)
{
    s_enabled_pref = flag ? 1 : 0;
    // Before the first decision the preference just waits; afterwards it applies at once unless
    // the variable is set. Switching on creates no ring, so nothing runs until configure has been
    // called.
    if (evaluated() && !env_nonempty("PSX_REWIND"))
        s_enabled = s_enabled_pref;
}

void psx_rewind_set_depth(int32_t n)
{
    // Zero and negative values are ignored and leave the earlier preference in place.
    if (n <= 0)
        return;
    s_depth_pref = (int32_t)snap_depth(n);
    // The ring and the thumbnail arrays are sized at configure: once they
    // exist, a new depth waits for the next configure.
    if (evaluated() && s_configured)
        s_depth_pending = (uint32_t)s_depth_pref;
    else if (evaluated())
        s_depth = (uint32_t)s_depth_pref;
}

void psx_rewind_set_interval(int32_t n)
{
    if (n <= 0)
        return;
    s_interval_pref = (int32_t)snap_interval(n);
    // No memory depends on the interval, so it can change at once; the next counted frame uses it.
    if (evaluated())
        s_interval = (uint32_t)s_interval_pref;
}

void psx_rewind_configure(uint32_t bios_checksum, uint32_t entry_pc)
{
    if (!rewind_wanted())
        return;
    // The old arrays must be gone before s_depth changes, since it is also their length.
    reset_runtime();
    if (s_depth_pending) {
        s_depth = s_depth_pending;
        s_depth_pending = 0;
    }
    s_bios = bios_checksum;
    s_entry = entry_pc;
    s_ring = rbe_snap_ring_create(s_depth);
    s_thumbs = (RewindThumb*)alloc_zeroed(s_depth, sizeof(RewindThumb));
    s_ticks = (uint32_t*)alloc_zeroed(s_depth, sizeof(uint32_t));
    s_order = (int32_t*)alloc_zeroed(s_depth, sizeof(int32_t));
    // If one allocation fails, the reset frees those that succeeded. Clearing s_enabled also makes
    // later configure calls return early until rewind is enabled again or initialised.
    if (!s_ring || !s_thumbs || !s_ticks || !s_order) {
        reset_runtime();
        s_enabled = 0;
        std::printf("kestrovan: rewind alloc failed \xE2\x80\x94 disabled\n");
        return;
    }
    // Each position starts with its own cell; store_thumb only rearranges them.
    for (uint32_t i = 0; i < s_depth; i++)
        s_order[i] = (int32_t)i;
    s_configured = 1;
    // The time shown assumes 60 frames a second: 15 * 50 / 60 is 12.5 seconds.
    std::printf("kestrovan: rewind on (interval=%u fmv=%u depth=%u ~%.1fs) \xE2\x80\x94 F8 / View / L3\n", s_interval,
                s_fmv_interval, s_depth, (double)s_interval * s_depth / 60.0);
}

void psx_rewind_shutdown(void) { reset_runtime(); }

// Asking also decides the settings if nothing has done so yet.
int32_t psx_rewind_enabled(void) { return rewind_wanted(); }

// ---- per frame -----------------------------------------------------------------------

void psx_rewind_note_frame(void)
{
    // Frames spent in the browser or in netplay are not counted, so they bring no capture closer.
    if (!running() || s_open || psx_netplay_active())
        return;
    s_frame++;
    uint32_t interval = s_interval;
    if (gpu_display_is_depth24() || mdec_recently_active(8) || cdrom_xa_stream_active())
        interval = s_fmv_interval < s_interval ? s_fmv_interval : s_interval;
    // After a capture at frame 30 with interval 15, frame 45 is the next one due.
    if (s_last_capture_frame < 0 || (int64_t)s_frame - s_last_capture_frame >= (int64_t)interval)
        s_capture_due = 1;
}

int32_t psx_rewind_toggle(void)
{
    if (!running()) {
        host_osd_push("Rewind is off \xE2\x80\x94 enable it in Settings", 1800);
        return 0;
    }
    if (psx_netplay_active()) {
        host_osd_push("Rewind off during netplay", 1500);
        return 0;
    }
    // Closing also returns 1; 0 is kept for a refused request.
    if (s_open) {
        close_browser();
        return 1;
    }
    s_open = true;
    s_anim_dir = 1;
    s_anim_t0 = 0;
    // Keys held while opening do nothing until released and pressed again.
    s_left_was = s_right_was = s_acc_was = s_can_was = true;
    s_rep_dir = 0;
    s_sel = s_count > 0 ? s_count - 1 : 0;
    s_panel_dirty = 1;
    host_osd_push(s_count > 0 ? "Rewind" : "Rewind (no snaps yet)", 1200);
    return 1;
}

bool psx_rewind_is_open(void) { return s_open; }

void psx_rewind_nav_held(bool left, bool right, bool accept, bool cancel, uint32_t now_ms)
{
    if (!s_open)
        return;
    const bool left_edge = left && !s_left_was, right_edge = right && !s_right_was;
    const bool acc_edge = accept && !s_acc_was, can_edge = cancel && !s_can_was;
    // Recorded before the early returns, so a key that closes the browser is not seen as a new
    // press.
    s_left_was = left;
    s_right_was = right;
    s_acc_was = accept;
    s_can_was = cancel;
    // Cancel is tested first and wins when both are pressed together.
    if (can_edge) {
        close_browser();
        return;
    }
    if (acc_edge && s_count > 0) {
        stage_selected_load();
        return;
    }
    if (left_edge || right_edge) {
        // A press moves at once: pressed at 1000 ms and held, it repeats from 1280 and then from
        // 1350. Left wins if both start together.
        s_rep_dir = left_edge ? -1 : 1;
        move_selection(s_rep_dir);
        s_rep_next = now_ms + kRepeatFirstMs;
    } else if (!left && !right) {
        s_rep_dir = 0;
    } else if ((s_rep_dir < 0 && left) || (s_rep_dir > 0 && right)) {
        // The signed difference keeps working when the millisecond counter wraps past zero.
        if ((int32_t)(now_ms - s_rep_next) >= 0) {
            move_selection(s_rep_dir);
            s_rep_next = now_ms + kRepeatNextMs;
        }
    }
}

void psx_rewind_present_tick(uint32_t now_ms)
{
    if (s_anim_dir == 0)
        return;
    if (s_anim_t0 == 0)
        s_anim_t0 = now_ms ? now_ms : 1;
    float t = (float)(now_ms - s_anim_t0) / (float)kSlideMs;
    // Covers a clock behind the start, as when time 0 was stored as 1; the unsigned difference
    // would otherwise look huge and end the slide.
    if ((int32_t)(now_ms - s_anim_t0) < 0)
        t = 0.0f;
    if (t > 1.0f)
        t = 1.0f;
    // Fast at first, then slowing: halfway, at 90 ms, this is 0.75, so an opening panel is three
    // quarters up and a closing one a quarter.
    const float eased = 1.0f - (1.0f - t) * (1.0f - t);
    if (s_anim_dir > 0) {
        s_slide = eased;
        // Snapping to the exact end and clearing the direction stops the animation.
        if (s_slide >= 0.999f) {
            s_slide = 1.0f;
            s_anim_dir = 0;
        }
    } else {
        s_slide = 1.0f - eased;
        if (s_slide <= 0.001f) {
            s_slide = 0.0f;
            s_anim_dir = 0;
        }
    }
}

void psx_rewind_cancel(void) { close_browser(); }

void psx_rewind_accept(void)
{
    if (s_open && s_count > 0)
        stage_selected_load();
}

int32_t psx_rewind_move(int32_t delta)
{
    if (!s_open)
        return 0;
    move_selection(delta);
    return s_count;
}

// ---- safe points -----------------------------------------------------------------------

void psx_rewind_poll(CPUState* cpu, uint32_t resume_pc)
{
    if (!running())
        return;
    // A failed load also ends this poll; a due capture waits for the next one.
    if (s_load_pending) {
        load_staged(cpu);
        return;
    }
    if (s_capture_due && !s_open && cpu && !psx_netplay_active())
        capture(cpu, resume_pc);
}

// ---- presentation ------------------------------------------------------------------------

int32_t psx_rewind_overlay_image(void** pixels, int32_t* width, int32_t* height)
{
    // Uses the same threshold as psx_rewind_needs_present.
    if (s_slide <= 0.01f)
        return host_osd_image_out(pixels, width, height, nullptr, 0, 0);
    if (s_panel_dirty) {
        draw_panel();
        s_panel_dirty = 0;
    }
    return host_osd_image_out(pixels, width, height, s_panel, REWIND_PANEL_W, REWIND_PANEL_H);
}

float psx_rewind_slide(void) { return s_slide; }

// The open and direction tests cover the first frame of opening, when the slide is still 0.
int32_t psx_rewind_needs_present(void) { return s_slide > 0.01f || s_open || s_anim_dir != 0 ? 1 : 0; }

// ---- inspection ------------------------------------------------------------------------------

uint32_t psx_rewind_interval(void) { return s_interval; }
uint32_t psx_rewind_fmv_interval(void) { return s_fmv_interval; }
uint32_t psx_rewind_depth(void) { return s_depth; }
uint32_t psx_rewind_frame(void) { return s_frame; }
int32_t psx_rewind_capture_due(void) { return s_capture_due; }
// Null until configure succeeds and again after shutdown.
const RbeSnapRing* psx_rewind_ring(void) { return s_ring; }
int32_t psx_rewind_thumb_count(void) { return s_count; }
// The pointer refers to a reusable cell: later captures may overwrite it, and a reset frees it.
const RewindThumb* psx_rewind_thumb(int32_t i) { return i >= 0 && i < s_count ? &thumb_at(i) : nullptr; }
int32_t psx_rewind_selection(void) { return s_sel; }
void psx_rewind_set_calloc_for_tests(void* (*fn)(size_t, size_t)) { s_calloc = fn; }
