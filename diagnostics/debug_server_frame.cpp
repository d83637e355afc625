/* The debug server's per-frame services: the frame history with its RAM
 * snapshot regions, the display ring and the fingerprint ring; the dirty
 * break and the cycle watch at dispatch; the movie-quiet flag; the range
 * and window parsers shared by trace commands; and the commands over the
 * history, the dirty break, the cycle watch and the PC probes. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/sio.h"
#include "diagnostics/debug_rings.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "gpu/gpu.h"
#include "host/host_frame.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "platform/env.h"
#include "platform/memory.h"

// One flag for both the dirty break and the cycle watch. It is derived by update_dispatch_check,
// so code that arms or disarms either must call that function or the flag goes stale.
int32_t g_debug_dispatch_check = 0;

// Running values: debug_server_record_frame copies them into the fingerprint ring and does not
// reset them. Two runs that part at some frame therefore normally go on differing in later frames,
// and the first differing entry is the one to look at.
uint64_t g_fp_wr_hash = 0x14650FB0739D0383ull;
uint64_t g_fp_pc_hash = 0x14650FB0739D0383ull;
uint64_t g_fp_write_count = 0;
uint64_t g_fp_mmio_hash = 0x14650FB0739D0383ull;
uint64_t g_fp_mmio_count = 0;
uint64_t g_fp_sp_hash = 0x14650FB0739D0383ull;
uint64_t g_fp_sp_count = 0;

namespace {

constexpr uint32_t kHistory = FRAME_HISTORY_SIZE;
// cmd_set_snapshot checks for slots 0 to 3 and cmd_get_snapshots prints four by hand, so a change
// here has to be made there too.
constexpr uint32_t kSnapSlots = 4;
constexpr uint32_t kSnapBytes = 128;
constexpr uint32_t kDispRing = 64;
constexpr uint32_t kDispW = 640;
constexpr uint32_t kDispH = 256;
// Two bytes a pixel: 640 * 256 * 2 = 327,680 bytes for the cropped picture.
constexpr size_t kDispPx = (size_t)kDispW * kDispH * 2;
constexpr size_t kVramBytes = (size_t)1024 * 512 * 2;
// Picture plus full VRAM is 1,376,256 bytes a slot, or 88,080,384 for all 64 slots.
constexpr size_t kDispEntry = kDispPx + kVramBytes;
constexpr uint32_t kFpRing = 32768;
constexpr uint32_t kCycRing = 1024;

// One slot of the display ring. The two pointers lead into the shared mapping and are set once,
// when that is made; a slot owns no memory of its own.
struct DispEntry {
    uint32_t frame;
    uint16_t width, height;
    uint8_t depth24;
    // Zero while the slot has no usable picture, even though frame is already stamped.
    uint8_t valid;
    uint16_t* px;
    uint16_t* vram;
};

// Filled by position in debug_server_record_frame, so the order of members is part of the
// contract. Swapping two 64-bit members would still compile.
struct FpEntry {
    uint32_t frame;
    uint64_t wr, pc, wc, mmio, mc, sp, sc, cyc;
};

struct CycHit {
    uint32_t index;
    uint32_t phys;
    // An absolute cycle count when the watch has only an anchor, and the elapsed cycles when it
    // has an end address as well.
    uint64_t cycles;
};

uint32_t s_snapshot_active[kSnapSlots];
uint32_t s_snapshot_addrs[kSnapSlots];

DispEntry s_disp_ring[kDispRing];
uint8_t* s_disp_ring_px = nullptr;
// Minus one means the environment has not been read yet; after that the answer is cached as 0 or
// 1.
int s_disp_ring_env = -1;

FpEntry* s_fp_ring = nullptr;
// The next slot to write, which is also the oldest one once the ring has filled.
uint32_t s_fp_head = 0;
uint64_t s_fp_total = 0;

uint32_t s_fmv_quiet = 0;
int s_fmv_quiet_env = -1;

// A one-shot break: the hit that fills the captured registers below also clears this flag.
uint32_t s_dirty_break_active = 0;
uint32_t s_dirty_break_lo = 0, s_dirty_break_hi = 0;
uint64_t s_dirty_break_hits = 0;
uint32_t s_dirty_break_target = 0, s_dirty_break_ra = 0, s_dirty_break_a0 = 0, s_dirty_break_a1 = 0,
         s_dirty_break_a2 = 0, s_dirty_break_a3 = 0, s_dirty_break_sp = 0, s_dirty_break_frame = 0;

uint32_t s_cyc_watch_armed = 0;
uint32_t s_cyc_watch_anchor_raw = 0, s_cyc_watch_anchor_phys = 0;
uint32_t s_cyc_watch_end_raw = 0, s_cyc_watch_end_phys = 0;
uint32_t s_cyc_watch_max_hits = 16;
uint32_t s_cyc_watch_hits = 0;
uint32_t s_cyc_watch_in_region = 0;
// Meaningful only while s_cyc_watch_in_region is set.
uint64_t s_cyc_watch_region_start = 0;
// Cannot match a real address, because watched addresses are masked to 29 bits. The first dispatch
// is therefore never taken for a repeat.
uint32_t s_cyc_watch_last_phys = 0xFFFFFFFFu;
uint64_t s_cyc_watch_last_cycle = ~0ull;
CycHit s_cyc_watch_ring[kCycRing];

struct PcProbeSlot {
    uint32_t pc;
    uint64_t count;
    uint32_t last_t0, last_fp, last_v0, last_mode, last_depth, last_ot_base, last_ot_index, last_frame;
    uint32_t t0_zero, t0_nonzero;
};
struct PcProbeSample {
    uint32_t pc, frame, t0, fp, v0, mode, depth, ot_base, ot_index;
};
// Further addresses are ignored without a message; the n_pcs field of the arm reply shows how many
// were taken.
constexpr int32_t kProbeSlots = 16;
constexpr uint32_t kProbeSamples = 64;
PcProbeSlot s_pc_probe[kProbeSlots];
int32_t s_pc_probe_n = 0;
int32_t s_pc_probe_armed = 0;
PcProbeSample s_pc_probe_samples[kProbeSamples];
uint32_t s_pc_probe_sample_n = 0;
uint32_t s_pc_probe_sample_max = 32;

/* The preset probe lists of the game's intro, by number. Only list 2 is
 * known; the others hold nothing. */
const uint32_t kProbeList2[] = {0x80044580u, 0x800440A0u, 0x80044120u, 0x80044154u,
                                0x800441A8u, 0x800441C0u, 0x80044268u, 0x80044DA4u};

// Leaves s_pc_probe_sample_max alone, so a caller that wants another sample limit sets it
// separately.
void probe_clear()
{
    s_pc_probe_armed = 0;
    s_pc_probe_n = 0;
    s_pc_probe_sample_n = 0;
    std::memset(s_pc_probe, 0, sizeof s_pc_probe);
    std::memset(s_pc_probe_samples, 0, sizeof s_pc_probe_samples);
}

void probe_add(uint32_t addr)
{
    // Drops the segment bits, so 0x80044580 and 0xA0044580 both become 0x00044580 and count as one
    // probe.
    addr &= 0x1FFFFFFFu;
    // Zero is tested after masking, so 0x80000000 is refused as well. This also discards list
    // items that did not parse as numbers.
    if (!addr || s_pc_probe_n >= kProbeSlots)
        return;
    // A repeated address would only use up another of the 16 slots.
    for (int32_t i = 0; i < s_pc_probe_n; ++i)
        if (s_pc_probe[i].pc == addr)
            return;
    s_pc_probe[s_pc_probe_n++].pc = addr;
}

void probe_add_preset(long which)
{
    // For other numbers nothing is added, and cmd_pc_probe_arm reports an error if the list of
    // addresses is empty too.
    if (which == 2)
        for (uint32_t a : kProbeList2)
            probe_add(a);
}

/* Comma, blank, tab or line-feed separated addresses (base 0). */
void probe_add_list(const char* text)
{
    // strtok_r writes terminators into its input, so it works on a copy. Text past 511 characters
    // is cut off.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s", text);
    char* save = nullptr;
    // Runs of separators count as one, so "0x80010000,, 0x80020000" gives two addresses.
    for (char* tok = strtok_r(buf, ", \t\n", &save); tok; tok = strtok_r(nullptr, ", \t\n", &save))
        probe_add((uint32_t)std::strtoul(tok, nullptr, 0));
}

void update_dispatch_check()
{
    // A full recomputation rather than a set or clear, so ending one feature cannot switch the
    // flag off under the other.
    g_debug_dispatch_check = (s_dirty_break_active || s_cyc_watch_armed) ? 1 : 0;
}

bool display_ring_enabled()
{
    if (s_disp_ring_env < 0) {
        const char* v = platform_env_get("PSX_DISPLAY_RING");
        // On unless the value begins with '0'. It is read once, so a later change of the
        // environment has no effect.
        s_disp_ring_env = (v && v[0] == '0') ? 0 : 1;
    }
    return s_disp_ring_env == 1;
}

/* The record that holds frame f, or null when f is not in the history. */
const FrameHistoryRecord* record_of(int64_t f)
{
    // Refuses negative frames, frames not reached yet and frames older than the ring. The history
    // count is the absolute number of frames, not a fill level, so the oldest accepted frame is
    // count - kHistory.
    if (!s_frame_history || f < 0 || (uint64_t)f >= s_history_count || s_history_count - (uint64_t)f > kHistory)
        return nullptr;
    // The slot may still hold an earlier frame, since movie-quiet frames move the count on without
    // writing a record. Callers that need the exact frame compare the record's frame field.
    return &s_frame_history[(uint64_t)f % kHistory];
}

}  // namespace

void debug_server_store_display(uint64_t frame, const GpuDisplayInfo* info, const uint16_t* vram)
{
    // Mapped on first use, so the memory is not taken while the display ring is switched off.
    // After a failed mapping the next frame tries again.
    if (!s_disp_ring_px) {
        s_disp_ring_px =
            static_cast<uint8_t*>(platform_ring_map("the display ring", (uint64_t)kDispRing * kDispEntry));
        if (!s_disp_ring_px)
            return;
        for (uint32_t i = 0; i < kDispRing; ++i) {
            // The mapping is addressed in bytes: each slot has the picture first and the VRAM copy
            // directly behind it.
            s_disp_ring[i].px = reinterpret_cast<uint16_t*>(s_disp_ring_px + i * kDispEntry);
            s_disp_ring[i].vram = reinterpret_cast<uint16_t*>(s_disp_ring_px + i * kDispEntry + kDispPx);
        }
    }
    DispEntry& e = s_disp_ring[frame % kDispRing];
    // Stamped and marked invalid before the checks, so a frame without a picture still displaces
    // the old one. Frame 70 takes slot 6 from frame 6 even if the display is off.
    e.frame = (uint32_t)frame;
    e.valid = 0;
    if (!info || !vram || info->display_disabled || info->width <= 0 || info->height <= 0)
        return;
    // Larger pictures are cropped to the top left 640 by 256, not scaled.
    const uint32_t w = info->width > (int32_t)kDispW ? kDispW : (uint32_t)info->width;
    const uint32_t h = info->height > (int32_t)kDispH ? kDispH : (uint32_t)info->height;
    e.width = (uint16_t)w;
    e.height = (uint16_t)h;
    e.depth24 = info->depth24 ? 1 : 0;
    const uint32_t x0 = (uint32_t)info->vram_x & 1023u;
    const uint32_t y0 = (uint32_t)info->vram_y & 511u;
    for (uint32_t row = 0; row < h; ++row) {
        const uint16_t* src = vram + (size_t)((y0 + row) & 511u) * 1024u;
        // Rows are packed at the cropped width, so readers must step by the entry's width and not
        // by 640.
        uint16_t* dst = e.px + (size_t)row * w;
        if (x0 + w <= 1024u) {
            std::memcpy(dst, src + x0, w * 2u);
        } else {
            /* The rectangle wraps at the VRAM's right edge. */
            const uint32_t first = 1024u - x0;
            std::memcpy(dst, src + x0, first * 2u);
            std::memcpy(dst + first, src, (w - first) * 2u);
        }
    }
    // Kept whole, regardless of the crop above, so areas outside the displayed rectangle can be
    // examined too.
    std::memcpy(e.vram, vram, kVramBytes);
    // Set last, when both copies are complete.
    e.valid = 1;
}

// Returns 1 only if the slot still holds the requested frame. The picture is not copied: px points
// into the ring and its contents change when the frame 64 later is stored.
int32_t debug_server_display_ring_get(uint64_t frame, uint32_t* width, uint32_t* height, const uint16_t** px)
{
    if (!s_disp_ring_px)
        return 0;
    const DispEntry& e = s_disp_ring[frame % kDispRing];
    if (!e.valid || e.frame != (uint32_t)frame)
        return 0;
    *width = e.width;
    *height = e.height;
    *px = e.px;
    return 1;
}

// Gives -1 when the ring was never mapped, 0 for a bad slot or null out, and 1 otherwise. An
// invalid entry also returns 1, so the caller has to look at out->valid before using the picture.
int32_t debug_server_display_ring_slot(uint32_t slot, DebugDisplayEntry* out)
{
    if (!s_disp_ring_px)
        return -1;
    if (slot >= kDispRing || !out)
        return 0;
    const DispEntry& e = s_disp_ring[slot];
    out->frame = e.frame;
    out->width = e.width;
    out->height = e.height;
    out->depth24 = e.depth24;
    out->valid = e.valid;
    out->px = e.px;
    out->vram = e.vram;
    return 1;
}

namespace {

constexpr uint32_t kRouteSteps = 4096;
struct RouteStep {
    uint32_t frames;
    uint16_t buttons;
};
// Negative means no override; other values are returned as the button word.
int32_t s_input_override = -1;
// Zero means the override has no time limit, not that it has run out.
int32_t s_input_frames = 0;
uint32_t s_axis_override = 0;
uint8_t s_axis_st[4] = {0x80, 0x80, 0x80, 0x80};
RouteStep s_input_route[kRouteSteps];
uint32_t s_input_route_count = 0, s_input_route_index = 0, s_input_route_remaining = 0, s_input_route_active = 0;
uint32_t s_turbo_enabled = 0;

}  // namespace

// Does not stop a running route. The route has precedence in debug_server_get_input_override, and
// this override comes into force when it ends.
void debug_server_set_input_override(int32_t buttons, int32_t frames)
{
    s_input_override = buttons;
    s_input_frames = frames > 0 ? frames : 0;
}

void debug_server_set_axis_override(int32_t on, const uint8_t axes[4])
{
    s_axis_override = on ? 1u : 0u;
    std::memcpy(s_axis_st, axes, 4);
}

// Returns 0 when all 4096 steps are in use, leaving the list unchanged. Steps can be added while a
// route runs, since the player compares its index with the current count.
int32_t debug_server_input_route_append(uint32_t frames, uint16_t buttons)
{
    if (s_input_route_count >= kRouteSteps)
        return 0;
    s_input_route[s_input_route_count++] = RouteStep{frames, buttons};
    return 1;
}

// Starts from the first step and drops manual buttons and axes, so they neither mix with the route
// nor return after it. The steps remain stored, so the same route can be started again. With no
// steps it stays inactive.
void debug_server_input_route_start(void)
{
    s_input_override = -1;
    s_input_frames = 0;
    s_axis_override = 0;
    s_input_route_index = 0;
    s_input_route_remaining = s_input_route_count ? s_input_route[0].frames : 0;
    s_input_route_active = s_input_route_count ? 1u : 0u;
}

// The full reset used at init: it forgets the route's steps as well as all overrides.
// debug_server_input_clear does the same but keeps the steps.
void debug_server_input_reset(void)
{
    s_input_override = -1;
    s_input_frames = 0;
    s_axis_override = 0;
    std::memset(s_axis_st, 0x80, sizeof s_axis_st);
    s_input_route_count = s_input_route_index = s_input_route_remaining = s_input_route_active = 0;
}

// Forgets the steps but leaves manual button and axis overrides in force.
void debug_server_input_route_clear(void)
{
    s_input_route_active = 0;
    s_input_route_count = s_input_route_index = s_input_route_remaining = 0;
}

// The steps and the index stay, so the reported state shows where the route was halted. A new
// start goes back to the first step.
void debug_server_input_route_stop(void)
{
    s_input_route_active = 0;
    s_input_route_remaining = 0;
}

// Ends all injected input while keeping the stored steps, so that debug_server_input_route_start
// can play them again.
void debug_server_input_clear(void)
{
    s_input_route_index = s_input_route_remaining = 0;
    s_input_route_active = 0;
    s_input_override = -1;
    s_input_frames = 0;
    s_axis_override = 0;
    std::memset(s_axis_st, 0x80, sizeof s_axis_st);
}

void debug_server_input_get_state(DebugInputState* out)
{
    out->override_buttons = s_input_override;
    out->override_frames = s_input_frames;
    out->axes_valid = (int32_t)s_axis_override;
    std::memcpy(out->axes, s_axis_st, 4);
    out->route_active = s_input_route_active;
    out->route_steps = s_input_route_count;
    out->route_index = s_input_route_index;
    out->route_remaining = s_input_route_remaining;
}

int32_t debug_server_turbo_enabled(void) { return (int32_t)s_turbo_enabled; }
void debug_server_set_turbo(int32_t on) { s_turbo_enabled = on ? 1u : 0u; }

// Consumes input: each call uses up one frame of the route or of a timed override, so a second
// call in the same frame would make them run out early. Use debug_server_input_get_state to look
// without consuming.
int32_t debug_server_get_input_override(void)
{
    if (s_input_route_active && s_input_route_index < s_input_route_count) {
        // Read before the step advances, so the last frame of a step still returns that step's
        // buttons.
        const int32_t buttons = s_input_route[s_input_route_index].buttons;
        // A step of 3 frames is returned by three calls, and the third loads the next step. A step
        // with 0 frames never counts down and is held until the route is stopped.
        if (s_input_route_remaining && --s_input_route_remaining == 0) {
            if (++s_input_route_index < s_input_route_count)
                s_input_route_remaining = s_input_route[s_input_route_index].frames;
            else
                s_input_route_active = 0;
        }
        return buttons;
    }
    const int32_t v = s_input_override;
    // The value was saved first, so an override of 2 frames is returned twice before the next call
    // gives -1.
    if (v >= 0 && s_input_frames > 0 && --s_input_frames == 0)
        s_input_override = -1;
    return v;
}

// Unlike the buttons, the axes have no frame count and stay until they are switched off. On 0 the
// output is left as it was.
int32_t debug_server_get_axis_override(uint8_t out[4])
{
    if (!s_axis_override)
        return 0;
    std::memcpy(out, s_axis_st, 4);
    return 1;
}

// Returns the state really in effect, which can be 0 after a request for 1: an environment value
// beginning with '0' forbids quiet mode.
int32_t debug_server_set_fmv_quiet(int32_t on)
{
    if (s_fmv_quiet_env < 0) {
        const char* v = platform_env_get("PSX_DEBUG_FMV_QUIET");
        s_fmv_quiet_env = (v && v[0] == '0') ? 0 : 1;
    }
    s_fmv_quiet = (on && s_fmv_quiet_env) ? 1u : 0u;
    return (int32_t)s_fmv_quiet;
}

int32_t debug_server_fmv_quiet(void) { return (int32_t)s_fmv_quiet; }

void debug_server_record_frame(void)
{
    const uint64_t f = s_frame_count;
    // Quiet frames only advance the counters. No record, picture or fingerprint is written, which
    // is why readers must be ready to find an older frame in the slot.
    if (s_fmv_quiet) {
        s_frame_count = f + 1;
        s_history_count = (uint32_t)(f + 1);
        return;
    }
    const CPUState* c = debug_cpu_ptr;
    // Without a history ring or processor state the frame count does not move here either.
    if (!s_frame_history || !c)
        return;
    FrameHistoryRecord& r = s_frame_history[f % kHistory];
    r.frame = (uint32_t)f;
    // Neither passed nor failed. cmd_first_failure looks for 0, so a freshly recorded frame is not
    // reported.
    r.verify = -1;
    r.diff_count = 0;
    std::memcpy(r.gpr, c->gpr, sizeof r.gpr);
    r.hi = c->hi;
    r.lo = c->lo;
    // Coprocessor 0 registers 12, 13 and 14 are the MIPS status, cause and exception address.
    r.sr = c->cop0[12];
    r.cause = c->cop0[13];
    r.epc = c->cop0[14];
    r.i_stat = i_stat;
    r.i_mask = i_mask;
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    r.disp_x = (uint16_t)info.vram_x;
    r.disp_y = (uint16_t)info.vram_y;
    r.disp_w = (uint16_t)info.width;
    r.disp_h = (uint16_t)info.height;
    r.disp_off = (uint32_t)info.y_offset;
    r.disp_disabled = info.display_disabled ? 1 : 0;
    r.pad = sio_get_pad_buttons();
    r.sio_stat = sio_peek_stat();
    r.sio_ctrl = sio_peek_ctrl();
    r.dispatch_count = 0;
    r.total_dispatches = f;
    std::snprintf(r.last_func, sizeof r.last_func, "%s", "(no tracking)");
    for (uint32_t s = 0; s < kSnapSlots; ++s) {
        // The address is stored with each frame, so older frames stay readable under their own
        // regions after a slot has been pointed elsewhere.
        r.snap_addr[s] = s_snapshot_addrs[s];
        if (s_snapshot_active[s] && s_snapshot_addrs[s]) {
            for (uint32_t i = 0; i < kSnapBytes; ++i)
                r.snap[s][i] = (uint8_t)psx_read_byte(s_snapshot_addrs[s] + i);
        } else {
            // Ring slots are reused, so an inactive region is cleared to keep an older frame's
            // bytes from showing through.
            std::memset(r.snap[s], 0, kSnapBytes);
        }
    }
    if (display_ring_enabled())
        debug_server_store_display(f, &info, gpu_get_vram());
    // Advanced after the record is filled, so record_of does not accept a frame that is only
    // partly written.
    s_frame_count = f + 1;
    s_history_count = (uint32_t)(f + 1);
    if (s_fp_ring) {
        // Stamped with the count after the frame, so the fingerprint numbered 11 belongs to
        // history frame 10.
        s_fp_ring[s_fp_head] = FpEntry{(uint32_t)(f + 1), g_fp_wr_hash,   g_fp_pc_hash, g_fp_write_count,
                                       g_fp_mmio_hash,    g_fp_mmio_count, g_fp_sp_hash, g_fp_sp_count,
                                       psx_get_cycle_count()};
        ++s_fp_total;
        s_fp_head = (s_fp_head + 1) % kFpRing;
    }
}

// Serves the cycle watch first and then the dirty break. Returns 1 once, for the dispatch that
// hits the armed range, and 0 otherwise; a completed cycle watch does not ask for a pause.
int32_t debug_server_dirty_break_maybe_pause(uint32_t pc, CPUState* cpu)
{
    if (s_cyc_watch_armed) {
        const uint32_t phys = pc & 0x1FFFFFFFu;
        const uint64_t cyc = psx_get_cycle_count();
        // The same address at an unchanged cycle count is taken as the same dispatch reported
        // twice and is not counted again.
        if (!(phys == s_cyc_watch_last_phys && cyc == s_cyc_watch_last_cycle)) {
            s_cyc_watch_last_phys = phys;
            s_cyc_watch_last_cycle = cyc;
            // No end address: every pass over the anchor is logged with its absolute cycle count.
            if (s_cyc_watch_end_phys == 0) {
                if (phys == s_cyc_watch_anchor_phys && s_cyc_watch_hits < s_cyc_watch_max_hits) {
                    s_cyc_watch_ring[s_cyc_watch_hits % kCycRing] = CycHit{s_cyc_watch_hits, phys, cyc};
                    ++s_cyc_watch_hits;
                }
                // Disarms itself when the limit is reached. The hits remain for
                // cmd_cyc_watch_dump.
                if (s_cyc_watch_hits >= s_cyc_watch_max_hits)
                    s_cyc_watch_armed = 0;
            } else if (!s_cyc_watch_in_region) {
                // Waits for the anchor to open a region. Passing it again before the end address
                // does not restart the measurement.
                if (phys == s_cyc_watch_anchor_phys) {
                    s_cyc_watch_in_region = 1;
                    s_cyc_watch_region_start = cyc;
                }
            } else if (phys == s_cyc_watch_end_phys) {
                // An anchor at cycle 5000 and an end at 5600 log 600. The index cannot wrap,
                // because the hit limit is never above the ring size.
                s_cyc_watch_ring[s_cyc_watch_hits % kCycRing] =
                    CycHit{s_cyc_watch_hits, phys, cyc - s_cyc_watch_region_start};
                s_cyc_watch_in_region = 0;
                if (++s_cyc_watch_hits >= s_cyc_watch_max_hits)
                    s_cyc_watch_armed = 0;
            }
        }
    }
    // Needed on each call, since the watch may just have disarmed itself.
    update_dispatch_check();
    // Compares pc as passed in, without the mask the cycle watch applies, so the range must be in
    // the same address form. The upper bound is exclusive.
    if (s_dirty_break_active && pc >= s_dirty_break_lo && pc < s_dirty_break_hi) {
        ++s_dirty_break_hits;
        // Cleared before returning, so resuming at the same address does not break again at once.
        // cmd_dirty_break_range arms it anew.
        s_dirty_break_active = 0;
        s_dirty_break_target = pc;
        // MIPS register numbers: 31 is the return address, 4 to 7 the arguments and 29 the stack
        // pointer. Without a processor state they read as 0.
        s_dirty_break_ra = cpu ? cpu->gpr[31] : 0;
        s_dirty_break_a0 = cpu ? cpu->gpr[4] : 0;
        s_dirty_break_a1 = cpu ? cpu->gpr[5] : 0;
        s_dirty_break_a2 = cpu ? cpu->gpr[6] : 0;
        s_dirty_break_a3 = cpu ? cpu->gpr[7] : 0;
        s_dirty_break_sp = cpu ? cpu->gpr[29] : 0;
        s_dirty_break_frame = (uint32_t)s_frame_count;
        update_dispatch_check();
        return 1;
    }
    return 0;
}

/* "lo,hi; lo,hi; ..." with blanks anywhere between the parts. */
int32_t psx_debug_parse_trace_ranges(const char* text, DebugTraceRange* out, int32_t capacity)
{
    // Results are the number of ranges, 0 for blank text, -1 for malformed text and -2 for more
    // ranges than fit. After an error, out may already hold the ranges that came before it.
    if (!text || capacity < 0)
        return -1;
    const char* p = text;
    auto blanks = [&p] {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
            ++p;
    };
    auto number = [&p](uint32_t* v) {
        // Requires a digit first, because strtoull alone would also accept a sign.
        if (!(*p >= '0' && *p <= '9'))
            return false;
        char* end = nullptr;
        const unsigned long long n = std::strtoull(p, &end, 0);
        // Values above 32 bits are refused before the cast could shorten them.
        if (end == p || n > 0xFFFFFFFFull)
            return false;
        p = end;
        *v = (uint32_t)n & 0x1FFFFFFFu;
        return true;
    };
    blanks();
    if (!*p)
        return 0;
    int32_t n = 0;
    for (;;) {
        uint32_t lo, hi;
        blanks();
        if (!number(&lo))
            return -1;
        blanks();
        if (*p++ != ',')
            return -1;
        blanks();
        // The order is checked on masked values. "0x80010000,0xA0000000" becomes 0x00010000 and 0,
        // and is rejected although the raw numbers rise.
        if (!number(&hi) || lo >= hi)
            return -1;
        // Tested after the pair has been parsed, so a malformed extra pair gives -1 and only a
        // well-formed one gives -2.
        if (n >= capacity)
            return -2;
        out[n].lo = lo;
        out[n].hi = hi;
        ++n;
        blanks();
        if (!*p)
            return n;
        // A semicolon must be followed by another pair, so "0x1000,0x2000;" is an error.
        if (*p++ != ';')
            return -1;
    }
}

// By default selects the last 1,048,576 sequences and all addresses below 0xFFFFFFFF. It does not
// know the ring's size or check the order of bounds; the caller clamps the result.
int32_t fn_dump_parse(const char* req, uint64_t total, uint64_t* seq_lo, uint64_t* seq_hi, uint32_t* addr_lo,
                      uint32_t* addr_hi, int32_t* count)
{
    *seq_lo = total >= 1048576u ? total - 1048576u : 0;
    *seq_hi = total;
    *addr_lo = 0;
    *addr_hi = 0xFFFFFFFFu;
    char buf[32];
    // Sequence numbers are read in base 0, but the address keys below in base 16, so "100" means a
    // hundred here and 0x100 there.
    if (json_get_str(req, "seq_lo", buf, sizeof buf))
        *seq_lo = std::strtoull(buf, nullptr, 0);
    if (json_get_str(req, "seq_hi", buf, sizeof buf))
        *seq_hi = std::strtoull(buf, nullptr, 0);
    if (json_get_str(req, "addr_lo", buf, sizeof buf))
        *addr_lo = (uint32_t)std::strtoul(buf, nullptr, 16);
    if (json_get_str(req, "addr_hi", buf, sizeof buf))
        *addr_hi = (uint32_t)std::strtoul(buf, nullptr, 16);
    *count = clamp_i32(json_get_int(req, "count", 256), 1, 2048);
    return *count;
}

// Can run more than once: rings are mapped once and kept, while the watches, snapshot slots and
// input overrides go back to their defaults. The frame count is not reset.
void debug_server_frame_services_init(void)
{
    static FrameHistoryRecord* history_block = nullptr;
    if (!history_block)
        history_block = static_cast<FrameHistoryRecord*>(
            platform_ring_map("the frame history", (uint64_t)kHistory * sizeof(FrameHistoryRecord)));
    s_frame_history = history_block;
    if (!s_fp_ring)
        s_fp_ring =
            static_cast<FpEntry*>(platform_ring_map("the frame fingerprint ring", (uint64_t)kFpRing * sizeof(FpEntry)));
    // Continues from the running frame count, so frame numbers stay continuous. Old records are
    // not cleared, and their frame field tells them apart.
    s_history_count = (uint32_t)s_frame_count;
    s_fp_head = 0;
    s_fp_total = 0;
    std::memset(s_snapshot_active, 0, sizeof s_snapshot_active);
    std::memset(s_snapshot_addrs, 0, sizeof s_snapshot_addrs);
    s_dirty_break_active = 0;
    s_dirty_break_hits = 0;
    s_cyc_watch_armed = 0;
    s_cyc_watch_hits = 0;
    s_cyc_watch_in_region = 0;
    s_cyc_watch_max_hits = 16;
    s_cyc_watch_last_phys = 0xFFFFFFFFu;
    s_cyc_watch_last_cycle = ~0ull;
    s_fmv_quiet = 0;
    debug_server_input_reset();
    debug_server_set_turbo(0);
    // Follows the clearing of both features, since the flag could still be set from before.
    update_dispatch_check();
    const char* qz = platform_env_get("PSX_QZ_INTRO_PROBE");
    const char* pcs = platform_env_get("PSX_PC_PROBE");
    // An empty value or one beginning with '0' counts as off.
    const bool has_qz = qz && qz[0] && qz[0] != '0';
    // The probe table is touched only if one of the variables asks for it, so otherwise a probe
    // armed by command survives another init.
    if (has_qz || (pcs && pcs[0])) {
        probe_clear();
        if (has_qz) {
            // The preset raises the sample limit to 48; a plain address list keeps the limit in
            // force.
            s_pc_probe_sample_max = 48;
            probe_add_preset(std::strtol(qz, nullptr, 0));
        }
        if (pcs && pcs[0])
            probe_add_list(pcs);
        if (s_pc_probe_n > 0) {
            s_pc_probe_armed = 1;
            std::printf("kestrovan: pc_probe armed (%d pcs)\n", (int)s_pc_probe_n);
            std::fflush(stdout);
        }
    }
}

/* ---- commands ------------------------------------------------------------------ */

void cmd_dirty_break_range(int32_t id, const char* req)
{
    uint32_t lo, hi;
    if (!debug_get_range(id, req, &lo, &hi))
        return;
    if (lo >= hi) {
        reply_error(id, "invalid range");
        return;
    }
    s_dirty_break_lo = lo;
    s_dirty_break_hi = hi;
    // The capture is wiped on arming, so zeros in the state reply mean there has been no hit
    // since. The hit counter is left to add up over several armings.
    s_dirty_break_target = s_dirty_break_ra = s_dirty_break_a0 = s_dirty_break_a1 = s_dirty_break_a2 =
        s_dirty_break_a3 = s_dirty_break_sp = s_dirty_break_frame = 0;
    s_dirty_break_active = 1;
    update_dispatch_check();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo, hi);
}

// Disarms only. The range, the hit count and the last captured registers can still be read through
// cmd_dirty_break_state.
void cmd_dirty_break_clear(int32_t id, const char*)
{
    s_dirty_break_active = 0;
    update_dispatch_check();
    reply_ok(id);
}

void cmd_dirty_break_state(int32_t id, const char*)
{
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"active\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"hits\":%llu,\"target\":\"0x%08X\","
        "\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\","
        "\"frame\":%u,\"paused\":%s}",
        id, s_dirty_break_active ? "true" : "false", s_dirty_break_lo, s_dirty_break_hi,
        (unsigned long long)s_dirty_break_hits, s_dirty_break_target, s_dirty_break_ra, s_dirty_break_a0,
        s_dirty_break_a1, s_dirty_break_a2, s_dirty_break_a3, s_dirty_break_sp, s_dirty_break_frame, "false");
}

void cmd_history(int32_t id, const char*)
{
    const uint64_t count = s_history_count;
    // Frames older than this have had their slot reused. For an empty history both oldest and
    // newest are 0, so count must be looked at first.
    const uint64_t oldest = count > kHistory ? count - kHistory : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%llu,\"oldest\":%llu,\"newest\":%llu}", id,
                          (unsigned long long)count, (unsigned long long)oldest,
                          (unsigned long long)(count ? count - 1 : 0));
}

void cmd_get_frame(int32_t id, const char* req)
{
    const int32_t f = json_get_int(req, "frame", -1);
    if (f < 0) {
        reply_error(id, "missing frame");
        return;
    }
    const FrameHistoryRecord* r = record_of(f);
    if (!r) {
        reply_error(id, "frame not in buffer");
        return;
    }
    // Happens for a frame that passed in quiet mode: its number is within range, but the slot
    // still holds an earlier one.
    if (r->frame != (uint32_t)f) {
        reply_error(id, "frame record mismatch");
        return;
    }
    char esc[1024];
    json_escape_string(esc, r->last_func);
    Text t;
    text_add(&t,
             "{\"id\":%d,\"ok\":true,\"frame\":%u,\"verify_pass\":%d,\"diff_count\":%d,\"cop0_sr\":\"0x%08X\","
             "\"cop0_cause\":\"0x%08X\",\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\","
             "\"display\":{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"disabled\":%d},\"pad_buttons\":\"0x%04X\","
             "\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
             "\"last_func\":\"%s\",\"gpr\":[",
             id, r->frame, r->verify, r->diff_count, r->sr, r->cause, r->epc, r->i_stat, r->i_mask, r->disp_x,
             r->disp_y, r->disp_w, r->disp_h, r->disp_disabled, r->pad, r->sio_stat, r->sio_ctrl, r->dispatch_count,
             (unsigned long long)r->total_dispatches, esc);
    for (int i = 0; i < 32; ++i)
        text_add(&t, i ? ",\"0x%08X\"" : "\"0x%08X\"", r->gpr[i]);
    text_add(&t, "]}");
    text_finish(&t, id, "alloc failed");
}

// Shared by the two listing commands: series chooses the compact keys and null for a missing
// frame, otherwise the long keys and an "available" marker are used.
static void frame_list(int32_t id, const char* req, bool series)
{
    const int32_t start = json_get_int(req, "start", -1);
    const int32_t end = json_get_int(req, "end", -1);
    if (start < 0 || end < 0) {
        reply_error(id, "missing start/end");
        return;
    }
    // Both ends are included, so 0 to 199 is the largest request with its 200 frames. An end
    // before the start gives an empty list.
    if ((int64_t)end - start >= 200) {
        reply_error(id, "max 200 frames per request");
        return;
    }
    Text t;
    text_add(&t, series ? "{\"id\":%d,\"ok\":true,\"ts\":[" : "{\"id\":%d,\"ok\":true,\"frames\":[", id);
    for (int32_t f = start; f <= end; ++f) {
        const FrameHistoryRecord* r = record_of(f);
        const char* sep = f > start ? "," : "";
        // A missing frame still takes its place in the array, so element i always belongs to frame
        // start + i.
        if (!r || r->frame != (uint32_t)f) {
            if (series)
                text_add(&t, "%snull", sep);
            else
                text_add(&t, "%s{\"frame\":%d,\"available\":false}", sep, f);
        } else if (series) {
            text_add(&t,
                     "%s{\"f\":%u,\"v\":%d,\"sr\":\"0x%08X\",\"ist\":\"0x%08X\",\"imk\":\"0x%08X\",\"pad\":\"0x%04X\","
                     "\"dc\":%u}",
                     sep, r->frame, r->verify, r->sr, r->i_stat, r->i_mask, r->pad, r->dispatch_count);
        } else {
            text_add(&t, "%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"pad\":\"0x%04X\"}",
                     sep, r->frame, r->verify, r->sr, r->i_stat, r->pad);
        }
    }
    text_add(&t, "]}");
    text_finish(&t, id, "alloc failed");
}

void cmd_frame_range(int32_t id, const char* req) { frame_list(id, req, false); }
void cmd_frame_timeseries(int32_t id, const char* req) { frame_list(id, req, true); }

void cmd_first_failure(int32_t id, const char*)
{
    const uint64_t count = s_history_count;
    const uint64_t oldest = count > kHistory ? count - kHistory : 0;
    // Searches from the oldest frame upwards, so the earliest failure still held is reported.
    // Without a history ring the loop is skipped and the reply says that none was found.
    for (uint64_t f = oldest; s_frame_history && f < count; ++f) {
        const FrameHistoryRecord& r = s_frame_history[f % kHistory];
        // Only 0 counts as failed; -1 marks a frame that was never verified.
        if (r.frame == (uint32_t)f && r.verify == 0) {
            debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%u,\"diff_count\":%d}", id, r.frame, r.diff_count);
            return;
        }
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":-1,\"message\":\"no failures found\"}", id);
}

void cmd_read_frame_ram(int32_t id, const char* req)
{
    const int32_t f = json_get_int(req, "frame", -1);
    if (f < 0) {
        reply_error(id, "missing frame");
        return;
    }
    if (!s_frame_history) {
        reply_error(id, "ring buffer not allocated");
        return;
    }
    uint32_t addr;
    if (!debug_get_hex(req, "addr", &addr)) {
        reply_error(id, "missing addr");
        return;
    }
    const int32_t len = clamp_i32(json_get_int(req, "len", 1), 1, (int32_t)kSnapBytes);
    const FrameHistoryRecord* r = record_of(f);
    if (!r) {
        reply_error(id, "frame not in buffer");
        return;
    }
    for (uint32_t s = 0; s < kSnapSlots; ++s) {
        const uint32_t base = r->snap_addr[s];
        // The whole request must lie in one 128-byte region. With base 0x80010000 and address
        // 0x80010070, a length of 16 fits and 17 does not. The sums are 64 bits wide so that they
        // cannot wrap near the top of the address space.
        if (!base || addr < base || (uint64_t)addr + (uint32_t)len > (uint64_t)base + kSnapBytes)
            continue;
        char hex[kSnapBytes * 2 + 1];
        // Each call writes two digits and a terminator, which the next byte overwrites.
        for (int32_t i = 0; i < len; ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", r->snap[s][addr - base + (uint32_t)i]);
        hex[2 * len] = '\0';
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"%s\"}", id, f,
                              addr, len, hex);
        return;
    }
    reply_error(id, "address not in any snapshot region for this frame");
}

void cmd_set_snapshot(int32_t id, const char* req)
{
    const int32_t slot = json_get_int(req, "slot", -1);
    if (slot < 0 || slot > 3) {
        reply_error(id, "invalid slot (0-3)");
        return;
    }
    uint32_t addr;
    if (!debug_get_hex(req, "addr", &addr)) {
        reply_error(id, "missing addr");
        return;
    }
    s_snapshot_addrs[slot] = addr;
    // Address 0 turns the slot off. A change affects frames recorded from now on; earlier records
    // keep the address they were taken with.
    s_snapshot_active[slot] = addr != 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, slot, addr);
}

void cmd_get_snapshots(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"snapshots\":[{\"slot\":0,\"addr\":\"0x%08X\",\"active\":%d},{\"slot\":1,"
                          "\"addr\":\"0x%08X\",\"active\":%d},{\"slot\":2,\"addr\":\"0x%08X\",\"active\":%d},{\"slot\":3,"
                          "\"addr\":\"0x%08X\",\"active\":%d}]}",
                          id, s_snapshot_addrs[0], (int)s_snapshot_active[0], s_snapshot_addrs[1],
                          (int)s_snapshot_active[1], s_snapshot_addrs[2], (int)s_snapshot_active[2], s_snapshot_addrs[3],
                          (int)s_snapshot_active[3]);
}

void cmd_cyc_watch(int32_t id, const char* req)
{
    uint32_t pc, end = 0;
    char buf[64];
    if (!json_get_str(req, "pc", buf, sizeof buf)) {
        reply_error(id, "cyc_watch requires pc");
        return;
    }
    debug_get_hex(req, "pc", &pc);
    // Limited to the ring size, which is what lets hits be stored and dumped without wrapping.
    const int32_t n = clamp_i32(json_get_int(req, "n", 16), 1, (int32_t)kCycRing);
    debug_get_hex(req, "end", &end);
    s_cyc_watch_anchor_raw = pc;
    s_cyc_watch_end_raw = end;
    s_cyc_watch_anchor_phys = pc & 0x1FFFFFFFu;
    // A masked end of 0 selects the anchor-only mode, so a request without an end logs absolute
    // cycle counts.
    s_cyc_watch_end_phys = end & 0x1FFFFFFFu;
    s_cyc_watch_max_hits = (uint32_t)n;
    s_cyc_watch_armed = 0;
    s_cyc_watch_in_region = 0;
    s_cyc_watch_region_start = 0;
    s_cyc_watch_hits = 0;
    // Forgets the last dispatch seen, or a first hit at the same address and cycle count would be
    // dropped as a repeat.
    s_cyc_watch_last_phys = 0xFFFFFFFFu;
    s_cyc_watch_last_cycle = ~0ull;
    std::memset(s_cyc_watch_ring, 0, sizeof s_cyc_watch_ring);
    // Armed only after the settings, counters and ring are all in their new state.
    s_cyc_watch_armed = 1;
    update_dispatch_check();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
                          "\"end_phys\":\"0x%08X\",\"region\":%d,\"max_hits\":%u}",
                          id, pc, s_cyc_watch_anchor_phys, end, s_cyc_watch_end_phys, s_cyc_watch_end_phys ? 1 : 0,
                          s_cyc_watch_max_hits);
}

void cmd_cyc_watch_dump(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
                          "\"end_phys\":\"0x%08X\",\"region\":%d,\"armed\":%d,\"max_hits\":%u,\"hits\":%u,\"entries\":[",
                          id, s_cyc_watch_anchor_raw, s_cyc_watch_anchor_phys, s_cyc_watch_end_raw, s_cyc_watch_end_phys,
                          s_cyc_watch_end_phys ? 1 : 0, s_cyc_watch_armed ? 1 : 0, s_cyc_watch_max_hits,
                          s_cyc_watch_hits);
    // Slot order is hit order, because the hit count cannot pass the ring size.
    for (uint32_t i = 0; i < s_cyc_watch_hits && i < kCycRing; ++i) {
        const CycHit& h = s_cyc_watch_ring[i];
        debug_server_send_fmt("%s{\"hit_index\":%u,\"pc\":\"0x%08X\",\"cycles\":%llu}", i ? "," : "", h.index, h.phys,
                              (unsigned long long)h.cycles);
    }
    debug_server_send_line("]}");
}

// Throws away the results as well as disarming, so dump first if they are wanted.
void cmd_cyc_watch_clear(int32_t id, const char*)
{
    s_cyc_watch_armed = 0;
    s_cyc_watch_hits = 0;
    s_cyc_watch_anchor_raw = s_cyc_watch_anchor_phys = 0;
    s_cyc_watch_end_raw = s_cyc_watch_end_phys = 0;
    s_cyc_watch_in_region = 0;
    s_cyc_watch_region_start = 0;
    std::memset(s_cyc_watch_ring, 0, sizeof s_cyc_watch_ring);
    update_dispatch_check();
    reply_ok(id);
}

void cmd_pc_probe_arm(int32_t id, const char* req)
{
    // Done before the request is checked, so even a refused one leaves the previous probe disarmed
    // and empty.
    probe_clear();
    s_pc_probe_sample_max = (uint32_t)clamp_i32(json_get_int(req, "n", 32), 1, (int32_t)kProbeSamples);
    const int32_t qz = json_get_int(req, "qz_intro", 0);
    if (qz != 0)
        probe_add_preset(qz);
    char pcs[512];
    if (json_get_str(req, "pcs", pcs, sizeof pcs) && pcs[0])
        probe_add_list(pcs);
    // Reached as well when addresses were given but none was usable, for instance when they all
    // masked to 0.
    if (s_pc_probe_n == 0) {
        reply_error(id, "pc_probe_arm needs pcs=... and/or qz_intro=1..5");
        return;
    }
    s_pc_probe_armed = 1;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":1,\"n_pcs\":%d,\"sample_max\":%u,\"qz_intro\":%d}", id,
                          (int)s_pc_probe_n, s_pc_probe_sample_max, qz);
}

void cmd_pc_probe_dump(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"n_pcs\":%d,\"sample_max\":%u,\"samples_n\":%u,\"slots\":[",
                          id, s_pc_probe_armed ? 1 : 0, (int)s_pc_probe_n, s_pc_probe_sample_max, s_pc_probe_sample_n);
    for (int32_t i = 0; i < s_pc_probe_n; ++i) {
        const PcProbeSlot& p = s_pc_probe[i];
        debug_server_send_fmt("%s{\"pc\":\"0x%08X\",\"count\":%llu,\"t0_zero\":%u,\"t0_nonzero\":%u,\"last_t0\":\"0x%08X\","
                              "\"last_fp\":\"0x%08X\",\"last_v0\":\"0x%08X\",\"last_mode\":\"0x%08X\",\"last_depth\":"
                              "\"0x%08X\",\"last_ot_base\":\"0x%08X\",\"last_ot_index\":\"0x%08X\",\"last_frame\":%u}",
                              i ? "," : "", p.pc, (unsigned long long)p.count, p.t0_zero, p.t0_nonzero, p.last_t0,
                              p.last_fp, p.last_v0, p.last_mode, p.last_depth, p.last_ot_base, p.last_ot_index,
                              p.last_frame);
    }
    debug_server_send_line("],\"samples\":[");
    for (uint32_t i = 0; i < s_pc_probe_sample_n && i < kProbeSamples; ++i) {
        const PcProbeSample& p = s_pc_probe_samples[i];
        debug_server_send_fmt("%s{\"pc\":\"0x%08X\",\"frame\":%u,\"t0\":\"0x%08X\",\"fp\":\"0x%08X\",\"v0\":\"0x%08X\","
                              "\"mode\":\"0x%08X\",\"depth\":\"0x%08X\",\"ot_base\":\"0x%08X\",\"ot_index\":\"0x%08X\"}",
                              i ? "," : "", p.pc, p.frame, p.t0, p.fp, p.v0, p.mode, p.depth, p.ot_base, p.ot_index);
    }
    debug_server_send_line("]}");
}

void cmd_pc_probe_clear(int32_t id, const char*)
{
    probe_clear();
    reply_ok(id);
}

void cmd_frame_fingerprint(int32_t id, const char* req)
{
    const int32_t count = clamp_i32(json_get_int(req, "count", 1024), 1, (int32_t)kFpRing);
    const int32_t lo = json_get_int(req, "frame_lo", -1);
    const int32_t hi = json_get_int(req, "frame_hi", -1);
    const uint64_t total = s_fp_total;
    const uint32_t available = total < kFpRing ? (uint32_t)total : kFpRing;
    // Until the ring is full the oldest entry is in slot 0; after that it is at the head. After
    // 32,770 entries the head is 2, and the walk starts there.
    const uint32_t start = total < kFpRing ? 0 : s_fp_head;
    Text t;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[", id, (unsigned long long)total,
             available);
    int32_t written = 0;
    // Oldest first, so count keeps the earliest matches. To see recent frames in a long run,
    // frame_lo has to be given.
    for (uint32_t k = 0; s_fp_ring && k < available && written < count; ++k) {
        const FpEntry& e = s_fp_ring[(start + k) % kFpRing];
        // Both bounds are inclusive and a negative one is ignored. This test covers requests with
        // a lower bound, and the next one those with only an upper bound.
        if (lo >= 0 && (e.frame < (uint32_t)lo || (hi >= 0 && e.frame > (uint32_t)hi)))
            continue;
        if (lo < 0 && hi >= 0 && e.frame > (uint32_t)hi)
            continue;
        text_add(&t,
                 "%s{\"frame\":%u,\"wr\":\"0x%016llx\",\"pc\":\"0x%016llx\",\"wc\":%llu,\"mmio\":\"0x%016llx\",\"mc\":%llu,"
                 "\"sp\":\"0x%016llx\",\"sc\":%llu,\"cyc\":%llu}",
                 written ? "," : "", e.frame, (unsigned long long)e.wr, (unsigned long long)e.pc,
                 (unsigned long long)e.wc, (unsigned long long)e.mmio, (unsigned long long)e.mc,
                 (unsigned long long)e.sp, (unsigned long long)e.sc, (unsigned long long)e.cyc);
        ++written;
    }
    text_add(&t, "]}\n");
    text_finish(&t, id, "oom");
}
