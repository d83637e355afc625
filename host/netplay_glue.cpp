/*
 * Holds the guest in a polling loop until poll_admit lets the frame through, staging local pad
 * samples and ending the session on a lost peer, a failed load, a timeout or a user quit.
 * netplay_start_admission runs that loop for tick 0 and then changes the pacing, which end_session
 * gives back. While a frame is held, the loop can repeat the last picture, and those repeats feed
 * the same gap statistics as normal presents. The loop's session calls and its clock go through
 * s_np, but the local slot, pad normalisation and trace switches are called directly. The
 * presentation locks are separate state that only the renderer switch sets.
 */
#include "host/netplay_glue.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/crash_trace.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"
#include "host/exit_trace.h"
#include "host/mod_present.h"
#include "host/module_settings.h"
#include "host/present_cadence.h"
#include "host/present_sw.h"
#include "host/start_options.h"
#include "input/pad_sample.h"
#include "machine/idle_skip.h"
#include "machine/latency_ring.h"
#include "machine/scheduler.h"
#include "platform/env.h"
#include "platform/sdl_core.h"
#include "platform/sdl_input.h"
#include "platform/sdl_render.h"
#include "renderers/gpu_gl_renderer.h"
#include "renderers/gpu_vk_renderer.h"

int32_t g_netplay_from_lobby = 0;

namespace {

// ---- the library facade and the clock -------------------------------------------

uint32_t real_ticks(void) { return (uint32_t)SDL_GetTicks(); }
void real_delay(uint32_t ms) { SDL_Delay(ms); }
// The library function takes no limit, so the timeout of the table's signature is dropped here.
int32_t real_peer_disconnected(uint32_t) { return psx_netplay_peer_disconnected(); }
// The library function gives only a flag, so the tick and both hashes are set to 0 and the desync
// message prints zeros with this table.
int32_t real_input_desync(uint32_t* frame, uint32_t* local, uint32_t* remote)
{
    *frame = *local = *remote = 0;
    return psx_netplay_input_desync();
}
int32_t real_video_playback(void) { return psx_netplay_rb_fmv_media_active(); }
// std::exit does not return, so with this table nothing after the soft_exit call in end_session
// runs.
void real_soft_exit(void)
{
    shutdown_runtime();
    std::exit(0);
}

// Entries are matched by position, so their order must be that of NetplayGlueFacade. Many share
// the type int32_t (*)(void), and two of those swapped would still compile.
const NetplayGlueFacade kLibrary = {
    real_ticks,
    real_delay,
    psx_netplay_active,
    psx_netplay_is_running,
    psx_netplay_pump,
    psx_netplay_touch_peer_liveness,
    real_peer_disconnected,
    psx_netplay_running_liveness_timeout_ms,
    psx_netplay_consume_load_apply_failed,
    psx_netplay_in_load_barrier,
    psx_netplay_admit_wait_info,
    real_input_desync,
    psx_netplay_needs_local_sample,
    psx_netplay_rb_tip_holding,
    psx_netplay_rb_media_kf_busy,
    real_video_playback,
    psx_netplay_rb_active,
    psx_netplay_rb_is_resimulating,
    psx_netplay_stage_local,
    psx_netplay_poll_admit,
    psx_netplay_rb_flush_resume,
    psx_lobby_pump,
    psx_netplay_wait_recv,
    psx_netplay_shutdown,
    real_soft_exit,
};

// Never null, because netplay_glue_set_facade turns null into kLibrary; the calls through it
// therefore make no check. Only the pointer is kept, so a replacement table must outlive its use.
const NetplayGlueFacade* s_np = &kLibrary;

// ---- state ----------------------------------------------------------------------

int32_t s_np_timing_enabled = -1;
// Apart from the frame count these are SDL performance-counter units, not milliseconds. Guest time
// runs from the end of one admission to the next barrier entry, admit time from entry to
// admission.
uint64_t s_np_timing_frames = 0, s_np_guest_ticks = 0, s_np_admit_ticks = 0, s_np_last_admit_end = 0;
// Takes the first 128 gaps; later ones are dropped until netplay_glue_reset empties it.
int32_t s_present_gaps_ms[128];
int32_t s_present_gaps_n = 0;
uint32_t s_present_last_ms = 0;
uint32_t s_hold_last_ms = 0;
// Limits the desync message to one per stall; the next admitted frame clears it.
int32_t s_desync_printed = 0;

int32_t s_netplay_sw_gpu_locked = 0;
int32_t s_netplay_gl_present = 0;
int32_t s_netplay_sim_native_scale = 0;

bool timing_on(void)
{
    // The variable is read once and the answer kept until a reset puts -1 back. Only the first
    // character counts: "1" turns timing on, while "0", "01" and an empty value leave it off.
    if (s_np_timing_enabled < 0) {
        const char* v = platform_env_get("PSX_NETPLAY_TIMING");
        s_np_timing_enabled = v && v[0] && v[0] != '0' ? 1 : 0;
    }
    return s_np_timing_enabled == 1;
}

// Limits a scale to 1 to 4: 0 becomes 1 and 6 becomes 4.
int32_t clamp_scale(int32_t s) { return s < 1 ? 1 : (s > 4 ? 4 : s); }

/* Ends the session: back to the lobby (the barrier then returns) or out
 * of the process. */
void end_session(const char* reason)
{
    // Recorded first, since soft_exit below may never come back.
    psx_crash_trace_set_exit_origin(reason);
    if (g_netplay_vsync_forced_off) {
        g_netplay_vsync_forced_off = false;
        apply_present_cadence();
    }
    // Comes before the branch, so the session is shut down on both ways out.
    s_np->shutdown();
    if (!g_netplay_from_lobby) {
        s_np->soft_exit();
        return;
    }
    std::printf("kestrovan: netplay ended (%s) \xE2\x80\x94 returning to lobby\n", reason);
    std::fflush(stdout);
    // This only raises a request. The barrier returns to its caller, and netplay_start_admission
    // then finds the request and reports 1.
    psx_request_return_to_lobby();
}

void stall_line(const char* what)
{
    char stall[64] = "";
    int32_t frame = 0, lead = 0;
    s_np->admit_wait_info(stall, sizeof stall, &frame, &lead);
    std::fprintf(stderr, "kestrovan: netplay %s timeout sim=%u stall=%s lead=%d \xE2\x80\x94 returning to lobby\n", what,
                 (unsigned)frame, stall[0] ? stall : "?", (int)lead);
}

/* The local pad sample for the session. */
void stage_local_sample(int32_t injected)
{
    // Neutral input, staged unchanged in a headless run, where even an injected word is not used,
    // and whenever the pad read below fails. The session thus gets a sample on each call.
    NetplayPadSample s{0xFFFFu, 0x80, 0x80, 0x80, 0x80, 1, 1};
    const int32_t slot = psx_netplay_local_slot();
    if (g_headless) {
        s_np->stage_local(slot, &s);
        return;
    }
    uint16_t word = 0xFFFFu;
    uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
    int32_t analog = 1;
    if (pad_sample_for_netplay(injected, slot, &word, sticks, &analog)) {
        s.buttons = word;
        s.lx = sticks[0];
        s.ly = sticks[1];
        s.rx = sticks[2];
        s.ry = sticks[3];
        s.analog = (uint8_t)analog;
    }
    // An injected word goes to the session as it came; only input read from the host is normalised
    // and traced.
    if (injected < 0) {
        psx_netplay_normalize_pad(&s);
        psx_netplay_pad_trace_dev();
        if (psx_start_bisect_enabled())
            psx_start_bisect_log("cap", 0, 0, (s.buttons & 0x0008u) == 0, 0, 0, 0, 0, 0);
    }
    s_np->stage_local(slot, &s);
}

/* Window events while waiting: 1 when the session ended. */
int32_t drain_events(void)
{
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        if (e.type == SDL_EVENT_QUIT) {
            end_session("sdl_window_close");
            return 1;
        }
        if (e.type == SDL_EVENT_KEY_DOWN && e.key.key == SDLK_ESCAPE) {
            end_session("netplay_barrier_escape");
            return 1;
        }
        if (e.type == SDL_EVENT_GAMEPAD_ADDED || e.type == SDL_EVENT_GAMEPAD_REMOVED)
            refresh_player_devices();
    }
    if (!psx_start_bisect_no_gc_update_in_admit())
        SDL_UpdateGamepads();
    return 0;
}

} // namespace

void netplay_glue_set_facade(const NetplayGlueFacade* facade) { s_np = facade ? facade : &kLibrary; }

int32_t netplay_glue_active(void) { return s_np->active(); }

void netplay_glue_reset(void)
{
    // Forgetting the answer makes the next timing_on call read the environment again.
    s_np_timing_enabled = -1;
    s_np_timing_frames = s_np_guest_ticks = s_np_admit_ticks = s_np_last_admit_end = 0;
    s_present_gaps_n = 0;
    s_present_last_ms = 0;
    s_hold_last_ms = 0;
    s_desync_printed = 0;
    netplay_glue_clear_locks();
}

void netplay_barrier_admit(int32_t injected)
{
    SDL_PumpEvents();
    // Pumping first moves waiting system events into the queue, so a close request made before the
    // barrier was entered is dropped here. One that comes during the wait is seen by drain_events
    // and ends the session.
    SDL_FlushEvent(SDL_EVENT_QUIT);
    // Times are 32-bit milliseconds compared by unsigned subtraction, which survives the wrap:
    // from 0xFFFFFF00 to 0x00000100 gives 0x200, or 512 ms.
    const uint32_t t0 = s_np->ticks();
    uint64_t pc0 = 0;
    if (timing_on()) {
        pc0 = SDL_GetPerformanceCounter();
        // The first barrier has no earlier admission to measure from and counts nothing. With an
        // admission ending at 1000 and this entry at 1400, one frame and 400 guest ticks are
        // added.
        if (s_np_last_admit_end != 0 && s_np_last_admit_end <= pc0) {
            s_np_timing_frames++;
            s_np_guest_ticks += pc0 - s_np_last_admit_end;
        }
    }
    uint32_t running_since = 0, last_line = t0;
    bool seen_running = false, first = true;
    for (;;) {
        const uint32_t now = s_np->ticks();
        const int32_t running = s_np->is_running();
        s_np->pump();
        // Noted once per barrier, so the 20-second limit counts from the moment the link was first
        // seen running, not from barrier entry.
        if (running && !seen_running) {
            seen_running = true;
            running_since = now;
        }
        // Done on the first turn only, and ahead of the first disconnect check.
        if (first) {
            s_np->touch_peer_liveness();
            first = false;
        }
        const int32_t load = s_np->in_load_barrier();
        // The running limit applies only to a running session without a load; during linking and
        // loading 0 selects the library's own rule.
        if (s_np->peer_disconnected(running && !load ? s_np->running_liveness_timeout_ms() : 0)) {
            end_session("netplay_peer_disconnect");
            return;
        }
        if (s_np->consume_load_apply_failed()) {
            end_session("netplay_load_failed");
            return;
        }
        // The three limits exclude one another. Loading and linking each get 90 seconds from
        // barrier entry, and a running session 20 seconds from running_since. A link that comes up
        // after 70 seconds can therefore wait for its admission until second 90.
        if (load && now - t0 >= 90000u) {
            stall_line("state barrier");
            end_session("netplay_load_stall");
            return;
        }
        if (!running && !load && now - t0 >= 90000u) {
            stall_line("link stall");
            end_session("netplay_link_stall");
            return;
        }
        if (running && !load && now - running_since >= 20000u) {
            stall_line("admit stall");
            end_session("netplay_admit_stall");
            return;
        }
        if (now - last_line >= 2000u) {
            char stall[64] = "";
            int32_t frame = 0, lead = 0;
            s_np->admit_wait_info(stall, sizeof stall, &frame, &lead);
            const uint32_t waited = running ? now - running_since : now - t0;
            std::fprintf(stderr, "kestrovan: netplay admit waiting sim=%u stall=%s lead=%d (%llums%s)\n",
                         (unsigned)frame, stall[0] ? stall : "?", (int)lead, (unsigned long long)waited,
                         running ? "" : ", linking");
            last_line = now;
        }
        s_np->lobby_pump();
        uint32_t df = 0, dl = 0, dr = 0;
        // While desynced, no sample is staged and no admission is asked for. The loop starts over
        // every 16 ms, so the limits above keep counting and end a stall that lasts.
        if (s_np->input_desync(&df, &dl, &dr)) {
            if (!s_desync_printed) {
                std::printf("kestrovan: netplay INPUT desync tick=%u local=%08x remote=%08x \xE2\x80\x94 stalled\n",
                            (unsigned)df, (unsigned)dl, (unsigned)dr);
                std::fflush(stdout);
                s_desync_printed = 1;
            }
            s_np->delay(16);
            continue;
        }
        if (s_np->needs_local_sample() || (s_np->rb_tip_holding() && !psx_start_bisect_no_tiphold_capture()))
            stage_local_sample(injected);
        else if (psx_start_bisect_spin() && !g_headless)
            psx_start_bisect_log("spin", 0, 0, 0, 0, 0, 0, 0, 0);
        if (s_np->poll_admit()) {
            s_desync_printed = 0;
            // pc0 was taken at entry, so the sum covers the whole wait; end also becomes the start
            // of the next guest interval.
            if (timing_on()) {
                const uint64_t end = SDL_GetPerformanceCounter();
                s_np_admit_ticks += end - pc0;
                s_np_last_admit_end = end;
            }
            return;
        }
        s_np->rb_flush_resume();
        if (!g_headless && drain_events())
            return;
        // A return to the lobby can be requested outside this loop too, so it is checked even when
        // no window event ended the session.
        if (psx_return_to_lobby_requested())
            return;
        // These are waits in which the guest draws nothing new, so the last picture is shown
        // again.
        if (s_np->rb_tip_holding() || s_np->rb_media_kf_busy() ||
            (s_np->rb_video_playback_active() && s_np->rb_active() && !s_np->rb_is_resimulating()))
            netplay_hold_last_present_tick();
        // Gives up the processor for about a millisecond per turn instead of spinning, and the
        // heartbeat after it keeps a long wait from looking like a hang.
        s_np->wait_recv(1);
        starvation_watchdog_heartbeat();
    }
}

int32_t netplay_start_admission(void)
{
    SDL_PumpEvents();
    SDL_FlushEvent(SDL_EVENT_QUIT);
    std::printf("kestrovan: netplay waiting for peer START + tick-0 admit\xE2\x80\xA6\n");
    std::fflush(stdout);
    // Without a session there is nothing to wait for. The -1 asks for samples from the host pad.
    if (s_np->active())
        netplay_barrier_admit(-1);
    // Leaves before pacing, idle skipping or movie skipping is touched, so going back to the lobby
    // finds those settings as they were.
    if (psx_return_to_lobby_requested())
        return 1;
    g_netplay_vsync_forced_off = true;
    apply_present_cadence();
    if (g_idle_skip_enabled) {
        g_idle_skip_enabled = 0;
        std::printf("kestrovan: netplay \xE2\x80\x94 idle_skip forced off\n");
    }
    g_auto_skip_fmv = 0;
    std::printf("kestrovan: netplay lockstep armed (sim_tick=%u, vsync off)\n", (unsigned)psx_netplay_sim_tick());
    std::fflush(stdout);
    return 0;
}

void netplay_note_present(void)
{
    if (!s_np->active() || !timing_on())
        return;
    // Two presents at 1000 and 1017 store a gap of 17. Zero stands for "no present yet", so a
    // clock reading of 0 is kept as 1.
    const uint32_t now = s_np->ticks();
    if (s_present_last_ms != 0 && s_present_last_ms <= now && s_present_gaps_n < 128)
        s_present_gaps_ms[s_present_gaps_n++] = (int32_t)(now - s_present_last_ms);
    s_present_last_ms = now ? now : 1;
}

int32_t netplay_present_gaps(int32_t* out, int32_t capacity)
{
    // Copies the oldest gaps first and leaves the store as it is, so a second call returns the
    // same values.
    const int32_t n = s_present_gaps_n < capacity ? s_present_gaps_n : capacity;
    for (int32_t i = 0; i < n; i++)
        out[i] = s_present_gaps_ms[i];
    return n;
}

void netplay_hold_last_present_tick(void)
{
    const uint32_t now = s_np->ticks();
    if (g_gl_active)
        gl_renderer_set_interpolation_suspended(1);
    // The frame period is rounded and kept within 8 to 33 ms: 16.68 becomes 17, 4 becomes 8 and 40
    // becomes 33. With 17 and a last hold at 1000, a call at 1010 does nothing and one at 1017
    // presents.
    long interval = std::lround(present_frame_period_ms());
    interval = interval < 8 ? 8 : (interval > 33 ? 33 : interval);
    if (s_hold_last_ms != 0 && s_hold_last_ms <= now && now - s_hold_last_ms < (uint32_t)interval)
        return;
    // A present that fails returns before the time is stored, so the next call tries again at
    // once. With Vulkan active nothing is repeated.
    if (g_gl_active) {
        if (!gl_renderer_present_hold_last())
            return;
    } else if (g_vk_active || !present_sw_present_held()) {
        return;
    }
    netplay_note_present();
    s_hold_last_ms = now ? now : 1;
}

void netplay_soft_exit(void) { s_np->soft_exit(); }

void apply_netplay_local_viewport_aspect(int32_t requested)
{
    const int32_t aspect = g_netplay_local_viewport_aspect;
    // Anything but a requested local viewport with aspect 1, 2 or 3 switches the split view off.
    // Aspect 1 is fixed 16:9, 2 is fixed 21:9, and 3 sets 16:9 and then adds the adaptive 21:9
    // limit.
    if (!requested || g_netplay_local_viewport != 1 || aspect < 1 || aspect > 3) {
        gpu_ws_set_netplay_local_viewport(0, 0);
        return;
    }
    gpu_ws_set_netplay_local_viewport(1, psx_netplay_local_slot());
    if (aspect == 2) {
        psx_mod_set_fixed_display_aspect(21, 9);
    } else {
        psx_mod_set_fixed_display_aspect(16, 9);
        if (aspect == 3)
            psx_mod_set_adaptive_display_aspect(21, 9);
    }
}

void psx_frontend_netplay_force_sw_gpu(void)
{
    const int32_t scale = clamp_scale(g_video_scale);
    // Once locked, a further call only sets backend, mode and scale again; the costly hand-over
    // below is not repeated.
    if (s_netplay_sw_gpu_locked) {
        if (s_netplay_gl_present && g_gl_active) {
            if (gl_renderer_cpu_auth_dual()) {
                gr_set_backend(GR_BACKEND_OPENGL);
                gl_renderer_set_cpu_auth_dual(1);
                gr_set_scale(scale);
            } else if (!g_gl_fbo_present) {
                gr_set_scale(1);
            }
        } else if (!s_netplay_gl_present && sdl_renderer && sdl_texture && sdl_pixel_buf && !g_vk_active) {
            gr_set_scale(1);
        }
        return;
    }
    // Brings the CPU copy of VRAM up to date before the software rasterizer takes over, or what
    // the GPU had drawn would be missing. In dual mode the CPU copy already leads. For Vulkan the
    // copy must come before the shutdown.
    if (g_gl_active) {
        if (gr_backend() == GR_BACKEND_OPENGL && !gl_renderer_cpu_auth_dual())
            gl_renderer_sync_cpu();
    } else if (g_vk_active) {
        vk_renderer_sync_cpu();
        vk_renderer_shutdown();
        g_vk_active = false;
    }
    // OpenGL stays as the display at the chosen scale while the CPU side keeps VRAM. The restage
    // and invalidate calls make it start from that VRAM and not from an older picture.
    if (g_gl_active) {
        gr_set_backend(GR_BACKEND_OPENGL);
        gl_renderer_set_cpu_auth_dual(1);
        gr_set_scale(scale);
        s_netplay_gl_present = 1;
        g_gl_fbo_present = 1;
        gl_renderer_restage_vram_after_savestate();
        gl_renderer_invalidate_present();
        s_netplay_sw_gpu_locked = 1;
        latency_ring_set_backend("opengl");
        std::fprintf(stderr,
                     "kestrovan: netplay dual-raster (SW@1x CPU-auth + OpenGL@%dx present; no FBO readback)\n",
                     (int)scale);
        std::fflush(stderr);
        return;
    }
    g_gl_fbo_present = 0;
    gl_renderer_set_cpu_auth_dual(0);
    gr_set_backend(GR_BACKEND_SOFTWARE);
    gr_set_scale(1);
    // Zero means success. On failure the lock stays off, so the next call goes through the whole
    // switch again.
    if (ensure_sw_sdl_present() == 0) {
        s_netplay_sw_gpu_locked = 1;
        latency_ring_set_backend("software");
        std::fprintf(stderr, "kestrovan: netplay software GPU (CPU-authoritative VRAM; sim scale 1)\n");
    } else {
        std::fprintf(stderr, "kestrovan: netplay SW GPU forced but present path failed (expect black/empty window "
                             "\xE2\x80\x94 will retry)\n");
    }
    std::fflush(stderr);
}

int32_t netplay_presentation_locked(void) { return s_netplay_sw_gpu_locked || s_netplay_sim_native_scale; }

void netplay_glue_clear_locks(void)
{
    // Clears the flags only; backend and scale stay as they are, and the next forced switch runs
    // in full.
    s_netplay_sw_gpu_locked = 0;
    s_netplay_gl_present = 0;
    s_netplay_sim_native_scale = 0;
}
