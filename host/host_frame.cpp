/*
 * Does the host's share of the work at each guest vblank. sdl_vblank_present_body counts the
 * frame, honours a pending quit and runs frame_body, which handles events and menus, samples
 * input, decides whether the frame is dropped, paces it and presents it. Offline, the wait happens
 * inside the body before presentation; in a netplay session sdl_vblank_present does it afterwards,
 * once the session has admitted the next frame. The FPS readout measures the same frame counter
 * over windows of at least a second.
 */
#include "host/host_frame.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devices/cdrom.h"
#include "devices/sio.h"
#include "gpu/gpu.h"
#include "host/exit_trace.h"
#include "diagnostics/crash_trace.h"
#include "diagnostics/debug_server.h"
#include "host/fast_forward.h"
#include "host/frame_pacing.h"
#include "host/host_menus.h"
#include "host/host_rumble.h"
#include "host/mod_present.h"
#include "host/module_settings.h"
#include "host/present_cadence.h"
#include "host/netplay_glue.h"
#include "host/present_route.h"
#include "host/runtime_perf.h"
#include "input/controller_map.h"
#include "input/host_keymap.h"
#include "input/pad_sample.h"
#include "machine/interrupts.h"
#include "machine/latency_ring.h"
#include "machine/psx_cycles.h"
#include "machine/scheduler.h"
#include "overlays/overlay_loader.h"
#include "overlays/host_osd.h"
#include "overlays/overlay_capture.h"
#include "platform/env.h"
#include "platform/message_box.h"
#include "platform/sdl_input.h"
#include "platform/utf8.h"
#include "renderers/gpu_gl_renderer.h"
#include "states/host_volume_adjust.h"
#include "states/psx_rewind.h"
#include "states/psx_selfcheck.h"

// Goes up by exactly one for each call of sdl_vblank_present_body, dropped and headless frames
// included.
uint64_t s_frame_count = 0;
uint32_t g_text_image_lo = 0x10000u;
uint32_t g_overlay_region_floor = 0x98000u;
// Stays null in a headless run, so code shared with such runs tests it before use.
SDL_Window* sdl_window = nullptr;

// -1 means undecided: the first tick then reads PSX_FPS_TELEMETRY. The log flag below works the
// same way.
int32_t s_fps_telemetry_enabled = -1;
static int32_t s_fps_telemetry_log = -1;
// The title without the readout, which is appended to it afresh at each update; an empty string
// means not captured yet.
static char s_fps_base_title[256];
// Values at the start of the measuring window. A time of 0 means no window is open.
static uint64_t s_fps_last_time = 0, s_fps_last_frame = 0, s_fps_last_vblank = 0, s_fps_last_cycles = 0;

static HostFrameExitFn s_exit_fn = nullptr;
// -1 leaves the decision to the keyboard; 0 and 1 force the turbo key up or down.
static int32_t s_test_turbo_held = -1;

void host_frame_set_exit_fn(HostFrameExitFn fn) { s_exit_fn = fn; }
void host_frame_test_set_turbo_held(int32_t held) { s_test_turbo_held = held; }

// ---- FPS readout ------------------------------------------------------------

void host_frame_fps_marks_reset(void)
{
    // With the time at 0 the next tick only takes new marks, so the pause before it is not
    // measured as one very slow window.
    s_fps_last_time = s_fps_last_frame = s_fps_last_vblank = s_fps_last_cycles = 0;
}

void host_frame_reset_for_boot(void)
{
    host_frame_fps_marks_reset();
    s_fps_base_title[0] = '\0';
    /* The first frame of the run decides the readout again. */
    s_fps_telemetry_enabled = -1;
    s_fps_telemetry_log = -1;
}

static void fps_readout_toggle(void)
{
    // An undecided readout counts as off here, so the first toggle turns it on.
    s_fps_telemetry_enabled = s_fps_telemetry_enabled > 0 ? 0 : 1;
    host_frame_fps_marks_reset();
    if (s_fps_telemetry_enabled) {
        host_osd_push("FPS readout on", 1500);
    } else {
        // Puts the plain title back before the saved copy is cleared below; in the other order it
        // would be lost.
        if (s_fps_base_title[0] && sdl_window)
            SDL_SetWindowTitle(sdl_window, s_fps_base_title);
        host_osd_set_status(nullptr);
        host_osd_push("FPS readout off", 1500);
    }
    // The next readout captures the window title afresh.
    s_fps_base_title[0] = 0;
}

static void fps_readout_tick(void)
{
    if (s_fps_telemetry_enabled < 0)
        s_fps_telemetry_enabled = platform_env_flag("PSX_FPS_TELEMETRY");
    if (!s_fps_telemetry_enabled)
        return;
    const uint64_t now = SDL_GetPerformanceCounter();
    // The first tick opens the window and shows nothing, since there is no earlier point to
    // measure from.
    if (s_fps_last_time == 0) {
        s_fps_last_time = now;
        s_fps_last_frame = s_frame_count;
        s_fps_last_vblank = g_vblank_raise_count;
        s_fps_last_cycles = psx_get_cycle_count();
        // Captured only while none is stored, so a title that already carries the readout is not
        // taken as the base.
        if (sdl_window && !s_fps_base_title[0]) {
            const char* t = SDL_GetWindowTitle(sdl_window);
            platform_utf8_copy(s_fps_base_title, sizeof s_fps_base_title, t);
        }
        return;
    }
    const uint64_t freq = SDL_GetPerformanceFrequency();
    // Waits until a full second of counter ticks has passed; later ticks in the same window do
    // nothing.
    if (freq == 0 || now - s_fps_last_time < freq)
        return;
    const double window = (double)(now - s_fps_last_time) / (double)freq;
    const uint64_t cycles = psx_get_cycle_count() - s_fps_last_cycles;
    const double guest = (double)(g_vblank_raise_count - s_fps_last_vblank) / window;
    // 33868800 is the guest CPU clock in cycles per second. If 16934400 cycles ran in a window of
    // 1.0 s, speed is 0.5 and the readout says 50%.
    const double speed = ((double)cycles / 33868800.0) / window;
    const double host = (double)(s_frame_count - s_fps_last_frame) / window;
    // The rate the video standard calls for, shown beside the measured vblank rate.
    const double nominal = gpu_video_standard_is_pal() ? 50.0 : 59.94;
    const double percent = 100.0 * speed;
    if (!g_headless) {
        char readout[160], status[96];
        /* Frame blending shows more frames than the game makes. */
        double display = 0.0;
        // A configured blending rate of at least 1 is shown as it is, otherwise the panel's
        // refresh. If that is unknown, display stays 0 and the shorter text is used.
        if (g_frame_interpolation && g_gl_active)
            display = g_frame_interpolation_fps >= 1 ? (double)g_frame_interpolation_fps : g_host_refresh_hz;
        if (display > 0.0) {
            platform_utf8_snprintf(readout, sizeof readout,
                                   "  [Guest %.1f Hz/%.0f  %.0f%% RT | Host %.0f | Display %.0f fps]", guest, nominal,
                                   percent, host, display);
            platform_utf8_snprintf(status, sizeof status,
                                   "Guest %.1f Hz/%.0f  %.0f%% RT | Host %.0f | Display %.0f FPS", guest, nominal,
                                   percent, host, display);
        } else {
            platform_utf8_snprintf(readout, sizeof readout, "  [Guest %.1f Hz/%.0f  %.0f%% RT | Host %.0f fps]", guest,
                                   nominal, percent, host);
            platform_utf8_snprintf(status, sizeof status, "Guest %.1f Hz/%.0f  %.0f%% RT | Host %.0f FPS", guest,
                                   nominal, percent, host);
        }
        // A long title gives way to the readout, cut between its characters.
        char title[256];
        // What the readout leaves of the 256 bytes, its terminator included, so the append below
        // fits even after a shortened title.
        const size_t room = sizeof title - std::strlen(readout);
        platform_utf8_copy(title, room, s_fps_base_title);
        std::strcat(title, readout);
        if (sdl_window)
            SDL_SetWindowTitle(sdl_window, title);
        host_osd_set_status(status);
    }
    if (s_fps_telemetry_log < 0) {
        const char* v = platform_env_get("PSX_FPS_TELEMETRY");
        // Only a value starting with 2 adds the detailed [GUEST] line; the [FPS] line appears for
        // every finished window, headless too.
        s_fps_telemetry_log = v && v[0] == '2';
    }
    if (s_fps_telemetry_log)
        fprintf(stderr,
                "[GUEST] vblank=%.2f Hz nominal=%.2f speed=%.3fx realtime=%.3f host_loop=%.1f fps window=%.2fs "
                "cycles=%llu\n",
                guest, nominal, guest / nominal, speed, host, window, (unsigned long long)cycles);
    fprintf(stderr, "[FPS] game: %.1f fps (%.2fx) | frames: %llu\n", guest, speed, (unsigned long long)s_frame_count);
    fflush(stderr);
    // The next window starts where this one ended.
    s_fps_last_time = now;
    s_fps_last_frame = s_frame_count;
    s_fps_last_vblank = g_vblank_raise_count;
    s_fps_last_cycles = psx_get_cycle_count();
}

// ---- events and hotkeys -------------------------------------------------------

static std::atomic<int32_t> s_quit_requested{0};

// Asks for a quit without performing it: the flag is picked up at the next vblank, where
// host_frame_quit runs.
void host_frame_request_quit(void)
{
    s_quit_requested.store(1);
    /* Before the game's first frame the launcher window may be up: it
     * closes on a quit event as on its close button. */
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = SDL_EVENT_QUIT;
    SDL_PushEvent(&e);
}
// Only looks at the request; the frame path is what clears it.
int32_t host_frame_quit_requested(void) { return s_quit_requested.load(); }


// The origin is recorded before shutdown begins, so the exit trace has it even if shutdown fails.
// With an exit function installed the process is not ended here, and control may come back to the
// caller.
void host_frame_quit(const char* origin)
{
    psx_crash_trace_set_exit_origin(origin);
    shutdown_runtime();
    if (s_exit_fn)
        s_exit_fn(0);
    else
        exit(0);
}

static void toggle_fullscreen(void)
{
    if (!sdl_window)
        return;
    // The window is asked for its current state, so the toggle is right even if fullscreen was
    // changed by other means.
    if (SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_FULLSCREEN) {
        SDL_SetWindowFullscreen(sdl_window, false);
        host_osd_push("Windowed", 1500);
    } else {
        SDL_SetWindowFullscreen(sdl_window, true);
        host_osd_push("Fullscreen", 1500);
    }
}

static bool is_ctrl_c(const SDL_KeyboardEvent* k) { return k->key == SDLK_C && (k->mod & SDL_KMOD_CTRL) != 0; }

static void handle_key_down(const SDL_KeyboardEvent* k)
{
    const uint32_t key = k->key;
    const int32_t sc = k->scancode;
    const uint16_t mod = k->mod;
    if (k->repeat) {
        // Held keys repeat only the volume steps (and the CD reinsert).
        if (is_ctrl_c(k)) {
            printf("[DEBUG] Forzando reinserción de CD...\n");
            debug_force_cd_reinsert();
            host_osd_push("CD reinsert", 1500);
        } else if (host_keymap_match_event(HOST_ACTION_VOLUME_UP, key, sc, mod)) {
            host_volume_adjust(+5);
        } else if (host_keymap_match_event(HOST_ACTION_VOLUME_DOWN, key, sc, mod)) {
            host_volume_adjust(-5);
        }
        return;
    }
    // The first match wins. Ctrl+C is tested after the menus and the port swap, so a player who
    // binds it to one of those gets that action instead of the CD reinsert.
    if (host_keymap_match_event(HOST_ACTION_REWIND, key, sc, mod)) {
        rewind_hotkey();
    } else if (host_keymap_match_event(HOST_ACTION_SAVE_STATE_MENU, key, sc, mod)) {
        savestate_menu_hotkey(key);
    } else if (host_keymap_match(HOST_ACTION_RUNTIME_MENU, key, mod)) {
        runtime_settings_menu_hotkey(key);
    } else if (host_keymap_match(HOST_ACTION_SWAP_CONTROLLER_PORTS, key, mod)) {
        controller_port_route_toggle();
    } else if (is_ctrl_c(k)) {
        printf("[DEBUG] Forzando reinserción de CD...\n");
        debug_force_cd_reinsert();
        host_osd_push("CD reinsert", 1500);
    } else if (host_keymap_match_event(HOST_ACTION_DISPLAY_PERF, key, sc, mod)) {
        fps_readout_toggle();
    } else if (host_keymap_match_event(HOST_ACTION_VOLUME_UP, key, sc, mod)) {
        host_volume_adjust(+5);
    } else if (host_keymap_match_event(HOST_ACTION_VOLUME_DOWN, key, sc, mod)) {
        host_volume_adjust(-5);
    } else if (host_keymap_match_event(HOST_ACTION_FULLSCREEN, key, sc, mod)) {
        toggle_fullscreen();
    }
}

static void drain_events(void)
{
    SDL_Event e;
    // Empties the queue every frame; events without a case are dropped.
    while (SDL_PollEvent(&e)) {
        switch (e.type) {
        case SDL_EVENT_QUIT:
            // Does not return in a normal run, since host_frame_quit ends the process.
            host_frame_quit("sdl_window_close");
            break;
        case SDL_EVENT_GAMEPAD_ADDED:
            refresh_player_devices();
            break;
        case SDL_EVENT_GAMEPAD_REMOVED:
            // Only host player 0's own pad matters: its motors stop, it is
            // closed, and another connected pad may take its place.
            if (g_players[0].gamepad && (int32_t)e.gdevice.which == g_players[0].joystick_id) {
                close_player();
                refresh_player_devices();
            }
            break;
        case SDL_EVENT_KEY_DOWN:
            handle_key_down(&e.key);
            break;
        default:
            break;
        }
    }
}

static bool turbo_held(void)
{
    if (s_test_turbo_held >= 0)
        return s_test_turbo_held != 0;
    // Without input focus the turbo key is meant for another window, so it does not count.
    if (sdl_window && !(SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_INPUT_FOCUS))
        return false;
    return host_keymap_down(HOST_ACTION_TURBO, SDL_GetKeyboardState(nullptr), SDL_GetModState());
}

static void sample_input(void)
{
    uint16_t mash = 0xFFFFu;
    // The sources go from strongest to weakest: replay, debug override, self-check mash, headless,
    // real pads. The first that applies supplies the buttons, so a replay is never mixed with live
    // input.
    if (psx_selfcheck_replay_input())
        return;
    const int32_t debug_buttons = PSX_UNLIKELY(debug_server_is_running()) ? debug_server_get_input_override() : -1;
    // -1 stands for no override, whether the debug server is off or has none set.
    if (debug_buttons >= 0) {
        apply_input_override_to_sio((uint16_t)debug_buttons);
        uint8_t axes[4];
        // Stick values are forced only along with a button override; without one they come from
        // the usual source.
        if (debug_server_get_axis_override(axes))
            sio_set_pad_sticks(0, axes[0], axes[1], axes[2], axes[3]);
    } else if (psx_selfcheck_mash_override(&mash)) {
        apply_input_override_to_sio(mash);
    } else if (g_headless) {
        // Pad buttons are active low, so 0xFFFF is a pad with nothing pressed. Both ports are
        // written to give the guest steady input.
        sio_set_pad_state_slot(0, 0xFFFFu);
        sio_set_pad_state_slot(1, 0xFFFFu);
    } else {
        sample_pad_into_sio();
    }
}

// ---- the frame ------------------------------------------------------------------

/* Overlay capture and the code provider's poll, each timed for the
 * performance monitor. */
static void overlay_frame_work(void)
{
    uint64_t t0 = runtime_perf_now();
    overlay_autocapture_tick();
    runtime_perf_add_since(&g_runtime_perf.autocapture, t0);
    const OverlayCodeProvider* provider = code_provider_active();
    // Having no provider, or one without a poll function, is normal.
    if (provider && provider->poll_main) {
        t0 = runtime_perf_now();
        provider->poll_main();
        runtime_perf_add_since(&g_runtime_perf.provider_poll, t0);
    }
}

/* While frame blending owns the cadence the presenter paces the frame. */
static void pace_frame(void)
{
    if (g_frame_interpolation && g_gl_active && gl_renderer_interpolation_owns_cadence())
        return;
    const double period = present_frame_period_ms();
    // A period of zero or less means uncapped, so there is nothing to wait for.
    if (period <= 0.0)
        return;
    const uint64_t t0 = runtime_perf_now();
    frame_pacer_wait(&s_frame_pacer, period);
    runtime_perf_add_since(&g_runtime_perf.pacer, t0);
}

/* The body proper; *turbo and *presented feed the post-load probe. */
static HostFrameResult frame_body(bool* turbo, bool* presented)
{
    HostFrameResult r = {false, false, -1};
    r.netplay = netplay_glue_active() != 0;
    fps_readout_tick();
    {
        // The address of this local shows how deep the stack is at this frame; volatile keeps it a
        // real stack object.
        volatile char here = 0;
        stack_profile_sample(s_frame_count, (uintptr_t)&here);
    }
    overlay_frame_work();
    if (!g_headless) {
        // Events are handled before the menus run and the pads are sampled, so a key or a newly
        // connected pad takes effect in this same frame.
        drain_events();
        host_menus_poll_chords();
        psx_rewind_note_frame();
        psx_rewind_present_tick((uint32_t)SDL_GetTicks());
        host_menus_run();
    }
    sample_input();
    // More than two local pads without a multitap: no self-check window
    // opens.
    psx_selfcheck_finish_frame(g_offline_pad_count > 2 && sio_get_multitap() == 0);
    if (!g_headless)
        update_controller_rumble();
    latency_ring_frame_begin();
    cdrom_savestate_boost_vblank();
    const HostSpeedState speed = host_speed_detect_and_audio();
    *turbo = speed.turbo;
    // A headless frame stops here: input, self-check and speed detection have run, but nothing is
    // paced or shown.
    if (g_headless) {
        r.skipped = true;
        return r;
    }
    const bool ff_held = turbo_held();
    /* Faster than real time, every shown frame would otherwise hold the
     * presenter for a whole guest frame interval of blending. */
    g_present_speed_up = ff_held || speed.turbo;
    if (g_present_speed_up && g_gl_active)
        gl_renderer_set_interpolation_suspended(1);
    // Set when the drop decision has already spent this frame's wait, so that pace_frame does not
    // wait a second time.
    bool paced = false;
    if (host_speed_drop_frame(ff_held, speed.turbo, speed.fmv_skip, &paced)) {
        r.skipped = true;
        return r;
    }
    /* A netplay session paces in the admission tail instead. */
    if (!r.netplay) {
        // Checked before pacing, because the frame period depends on the video standard the guest
        // is using now.
        present_track_video_standard();
        if (!paced)
            pace_frame();
        latency_ring_mark(1);
    }
    // Input was sampled before the pacing wait, so it is read again after it and stamped anew.
    // Locked self-check input is left alone, as a second sample would disturb the replay. Events
    // are only pumped here: hotkeys stay queued for the next frame's drain_events.
    if (!r.netplay && g_low_latency_input && !psx_selfcheck_input_locked()) {
        SDL_UpdateGamepads();
        SDL_PumpEvents();
        sample_input();
        latency_ring_restamp_input();
    }
    // Mod hooks and the view update come before presentation, so their changes show in this frame.
    mod_run_frame_hooks();
    present_adaptive_view_update();
    *presented = present_route_frame();
    return r;
}

HostFrameResult sdl_vblank_present_body(void)
{
    psx_scheduler_top_level_resume_clear();
    if (PSX_UNLIKELY(debug_server_is_running())) {
        // The count is saved and set to one more afterwards, so it advances by one whatever the
        // recording does to it.
        const uint64_t frame = s_frame_count;
        debug_server_record_frame();
        s_frame_count = frame + 1;
    } else {
        s_frame_count++;
    }
    // The plain load keeps the usual frame cheap; the exchange clears the request, so it is acted
    // on once.
    if (PSX_UNLIKELY(s_quit_requested.load(std::memory_order_relaxed)) && s_quit_requested.exchange(0))
        host_frame_quit(nullptr);
    runtime_perf_frame_begin();
    runtime_perf_diag_tick();
    bool turbo = false, presented = false;
    const HostFrameResult r = frame_body(&turbo, &presented);
    runtime_perf_frame_end();
    // Runs for dropped frames as well, with presented left at 0.
    post_load_probe_on_vblank(turbo ? 1 : 0, presented ? 1 : 0);
    // Last: a self-check reload leaves the frame by the scheduler's jump.
    psx_selfcheck_flush_load();
    return r;
}

void sdl_vblank_present(void)
{
    const HostFrameResult r = sdl_vblank_present_body();
    // An offline frame has already been paced inside the body.
    if (!r.netplay)
        return;
    /* The next guest frame runs only once the session admits it. */
    if (!psx_return_to_lobby_requested())
        netplay_barrier_admit(r.admit_frame);
    psx_netplay_rb_flush_resume();
    // Some frames must not wait: those that were skipped, a session going back to the lobby,
    // resimulation, a held rollback tip, and catching up on the peer. Waiting would only put the
    // session further behind. The catch-up exemption does not apply while the display is in 24-bit
    // mode.
    if (r.skipped || psx_return_to_lobby_requested() || psx_netplay_is_resimulating() ||
        psx_netplay_rb_tip_holding() || (!gpu_display_is_depth24() && psx_netplay_catchup_budget() > 0))
        return;
    // The same steps as the offline path in frame_body, moved after admission so that time spent
    // waiting for the peer counts towards the frame period.
    present_track_video_standard();
    pace_frame();
    latency_ring_mark(1);
}
