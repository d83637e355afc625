/*
 * Sets up and tears down audio output, input devices, the game window and its renderer.
 * front_end_start goes through them in that order and installs the vblank callback last, when
 * there is something to present with. The renderer helpers use the refresh rate read from the new
 * window and drop to the software backend when no context can be made; g_gl_active and g_vk_active
 * then tell later code which path won. front_end_close_audio and front_end_release test and reset
 * the shared handles, so they also suit a start that stopped half way.
 */
#include "host/front_end.h"

#include <cstdio>
#include <cstdlib>

#include "devices/audio_out.h"
#include "devices/spu_shadow.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "host/host_frame.h"
#include "host/mod_present.h"
#include "host/module_settings.h"
#include "host/netplay_glue.h"
#include "host/present_cadence.h"
#include "host/present_sw.h"
#include "host/psx_window_icon.h"
#include "input/controller_map.h"
#include "input/pad_sample.h"
#include "machine/interrupts.h"
#include "machine/latency_ring.h"
#include "overlays/host_osd.h"
#include "platform/message_box.h"
#include "renderers/gpu_gl_renderer.h"
#include "renderers/gpu_vk_renderer.h"


static void (*s_window_hook)(void) = nullptr;

void front_end_set_window_hook_for_tests(void (*hook)(void)) { s_window_hook = hook; }

// While this flag is set, usable_bounds answers from the three values below and never asks SDL.
static int32_t s_bounds_override = 0;
static int32_t s_bounds_known = 0;
static int32_t s_bounds_w = 0;
static int32_t s_bounds_h = 0;

void front_end_window_size(int32_t win_w, int32_t aspect_num, int32_t aspect_den, int32_t bounds_known,
                           int32_t usable_w, int32_t usable_h, int32_t* out_w, int32_t* out_h)
{
    // A missing or nonsensical aspect becomes 4:3, which also keeps the divisions by n and d below
    // away from zero.
    if (aspect_num <= 0 || aspect_den <= 0) {
        aspect_num = 4;
        aspect_den = 3;
    }
    // 64-bit products keep d * width and n * usable_h from overflowing before they are divided
    // back down.
    int64_t n = aspect_num;
    int64_t d = aspect_den;
    int64_t width;
    // With known bounds and no width asked, the window takes the full usable width and then
    // shrinks to fit the height. For 4:3 on 1920x1040, width 1920 would need height 1440, so width
    // becomes 4 * 1040 / 3 = 1386 and height 3 * 1386 / 4 = 1039.
    if (bounds_known && usable_w > 0) {
        if (win_w > 0) {
            // 640 is the floor for a requested width, but the display limits come afterwards and
            // may still push the result below it.
            width = win_w > 640 ? win_w : 640;
            if (usable_h > 0 && width > usable_w)
                width = usable_w;
        } else {
            // A display whose height is unknown cannot be fitted, so the fixed 1280 is used as if
            // no bounds were available.
            width = usable_h > 0 ? usable_w : 1280;
        }
        if (usable_h > 0 && usable_h < d * width / n)
            width = n * usable_h / d;
    } else {
        // Without bounds nothing is capped: at 4:3, no request gives 1280x960 and a request for
        // 500 gives 640x480.
        width = win_w > 0 ? (win_w > 640 ? win_w : 640) : 1280;
    }
    *out_w = (int32_t)width;
    *out_h = (int32_t)(d * width / n);
}

void front_end_override_display_bounds(int32_t known, int32_t usable_w, int32_t usable_h)
{
    s_bounds_override = 1;
    s_bounds_known = known;
    s_bounds_w = usable_w;
    s_bounds_h = usable_h;
}

void front_end_clear_display_bounds_override(void) { s_bounds_override = 0; }

static void usable_bounds(int32_t* known, int32_t* w, int32_t* h)
{
    if (s_bounds_override) {
        *known = s_bounds_known;
        *w = s_bounds_w;
        *h = s_bounds_h;
        return;
    }
    // Zeroed so that a failed query reports a 0x0 area along with known = 0.
    SDL_Rect r{};
    SDL_DisplayID id = SDL_GetPrimaryDisplay();
    *known = (id != 0 && SDL_GetDisplayUsableBounds(id, &r)) ? 1 : 0;
    *w = r.w;
    *h = r.h;
}

static void open_audio(void)
{
    // Sound is optional: a failure here or at the device open below returns quietly, and start-up
    // goes on without it.
    if (!SDL_InitSubSystem(SDL_INIT_AUDIO))
        return;
    const bool legacy = audio_legacy_mode();
    PsxAudioSpec want{};
    want.freq = g_audio_freq;
    want.format = 0x8010; /* signed 16-bit little-endian */
    want.channels = 2;
    want.samples = 1024;
    // Legacy mode opens the device without a callback and skips the resampler set-up below;
    // otherwise sdl_drc_callback feeds the device.
    want.callback = legacy ? nullptr : sdl_drc_callback;
    PsxAudioSpec got{};
    sdl_audio_device = psx_sdl_audio_open(&want, &got);
    if (sdl_audio_device == 0)
        return;
    // The device may run at another rate than the one asked for, so the resampler and the trace
    // tap are set from the rate obtained.
    const int32_t rate = got.freq > 0 ? got.freq : want.freq;
    if (!legacy) {
        RabConfig cfg;
        rab_config_defaults(&cfg);
        cfg.in_rate = 44100.0;
        cfg.out_rate = (double)rate;
        // The flag is set only when rab_init reports 0, and front_end_close_audio relies on it to
        // know whether there is a resampler to free.
        s_drc_ready = rab_init(&s_drc, &cfg) == 0;
    }
    g_audio_host_rate = rate;
    audio_trace_set_tap_rate(2, rate);
    // Playback is resumed last, after the resampler and the host rate are in place.
    psx_sdl_audio_resume(sdl_audio_device);
}

/* The window's display refresh; pacing follows the panel when it runs at
 * the guest's rate. */
static void read_host_refresh(void)
{
    SDL_DisplayID id = SDL_GetDisplayForWindow(sdl_window);
    if (id == 0)
        id = SDL_GetPrimaryDisplay();
    if ((int32_t)id < 0)
        return;
    const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(id);
    // Written as a negated comparison so that a NaN rate is rejected as well as zero and negative
    // ones. Every early return leaves the previous pacing untouched.
    if (!mode || !(mode->refresh_rate > 0.0f))
        return;
    g_host_refresh_hz = mode->refresh_rate;
    if (host_refresh_matches_guest_cadence()) {
        // The frame period becomes that of the panel: at 60.0 Hz it is 1000 / 60 = 16.6667 ms. On
        // a mismatch the period keeps its earlier value.
        g_frame_period_ms = 1000.0 / g_host_refresh_hz;
        std::printf("kestrovan: sync-to-host-refresh: pacing to %.1f Hz panel (%.4f ms/frame)\n", g_host_refresh_hz,
                    g_frame_period_ms);
    } else {
        std::printf("kestrovan: host panel %.1f Hz does not match guest cadence; keeping %.2f Hz pacing\n",
                    g_host_refresh_hz, g_frame_period_ms > 0.0 ? 1000.0 / g_frame_period_ms : 0.0);
    }
}

/* Bezel artwork a mod selected, through the bounded reader and decoder. */
static void load_bezel(void)
{
    // Only the OpenGL renderer receives a bezel here, so this has to run after g_gl_active has
    // been decided.
    if (g_bezel_path.empty() || !g_gl_active)
        return;
    uint8_t* px = nullptr;
    int32_t w = 0, h = 0;
    if (!bezel_artwork_load(g_bezel_path.c_str(), &px, &w, &h)) {
        std::printf("kestrovan: bezel artwork not loaded: %s\n", g_bezel_path.c_str());
        return;
    }
    // The decoded pixels belong to this function and are freed right after the call, so the
    // renderer must not keep the pointer.
    gl_renderer_set_bezel(px, w, h);
    std::free(px);
    std::printf("kestrovan: bezel artwork %dx%d from %s\n", w, h, g_bezel_path.c_str());
}

/* The OpenGL renderer on the window; without a context the software
 * renderer draws and presents. */
static void start_opengl(void)
{
    // The interval is handed over before the context exists, so context creation can already take
    // it into account.
    gl_renderer_set_swap_interval(present_effective_swap_interval());
    g_gl_active = gl_renderer_init_context(sdl_window) != 0;
    load_bezel();
    if (g_gl_active && gl_renderer_cpu_auth_dual()) {
        g_gl_fbo_present = 1;
    } else if (!g_gl_active) {
        // Fallback without a context: backend 0 draws, and both settings that presuppose OpenGL
        // presentation are cleared with it.
        gr_set_backend(0);
        gl_renderer_set_cpu_auth_dual(0);
        g_gl_fbo_present = 0;
    }
    // Read back after the backend is final, since the scale in effect belongs to the backend that
    // will really draw.
    g_video_scale = gr_scale();
    // The guest rate is derived from the pacing period, for example 1000 / 16.6667 = 60 Hz; an
    // uncapped run has no period and uses 59.94. read_host_refresh must have run by now, because
    // it may change both rates passed below.
    const double guest_hz = g_frame_period_ms > 0.0 ? 1000.0 / g_frame_period_ms : 59.94;
    gl_renderer_set_interpolation(g_frame_interpolation, g_host_refresh_hz, g_frame_interpolation_fps, guest_hz,
                                  g_frame_interpolation_blend);
}

/* The Vulkan renderer on the window; without a context (no driver, no
 * device) the software renderer draws and presents. */
static void start_vulkan(void)
{
    vk_renderer_set_present_mode(present_effective_swap_interval());
    g_vk_active = vk_renderer_init_context(sdl_window) != 0;
    if (!g_vk_active) {
        // Shut down here because front_end_release does so only while g_vk_active is set, which a
        // failed start never reaches.
        vk_renderer_shutdown();
        gr_set_backend(0);
    }
    // While netplay holds the presentation settings, the scale already in g_video_scale is left
    // alone.
    if (!netplay_presentation_locked())
        g_video_scale = gr_scale();
}

/* Who sets the frame rate: the display's vsync or the runtime's pacer. */
static void report_cadence(void)
{
    // The tests go from the strongest owner to the weakest: driver vsync, then no cap at all, then
    // the pacer. The last three branches differ only in how they explain why vsync is not in
    // charge.
    if (present_vsync_owns_cadence())
        std::printf("kestrovan: present cadence: driver vsync (%.1f Hz panel; wall-clock cap %.4f ms/frame)\n",
                    g_host_refresh_hz, g_frame_period_ms);
    else if (g_frame_period_ms <= 0.0)
        std::printf("kestrovan: present cadence: uncapped (no pacer, no vsync)\n");
    else if (g_video_vsync == 0 || g_frame_interpolation || g_netplay_vsync_forced_off)
        std::printf("kestrovan: present cadence: wall-clock pacer (%.4f ms/frame)\n", g_frame_period_ms);
    else if (g_host_refresh_hz > 0.0)
        std::printf("kestrovan: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off on %.0f Hz "
                    "panel\n",
                    g_frame_period_ms, g_host_refresh_hz);
    else
        std::printf("kestrovan: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off (host refresh "
                    "unknown)\n",
                    g_frame_period_ms);
}

// Negative means not set, for both values; they are kept in 64 bits and clamped to 0..32767 when
// applied.
static int64_t s_player1_deadzone = 3277;
static int64_t s_global_deadzone = -1;

void front_end_set_deadzones(int64_t player1, int64_t global)
{
    s_player1_deadzone = player1;
    s_global_deadzone = global;
}

/* The settings' dead zones: the global one replaces the input module's
 * (3277 unless set), player 1's becomes host player 0's, and the global
 * threshold follows it. */
static void apply_deadzones(void)
{
    const auto clamp = [](int64_t v) { return (int32_t)(v < 0 ? 0 : (v > 32767 ? 32767 : v)); };
    // The global value is stored first because player 1 falls back on it. With player 1 at -1 and
    // global 5000 both end at 5000; with player 1 at 40000 both end at 32767, whatever the global
    // one was.
    controller_deadzone = s_global_deadzone < 0 ? 3277 : clamp(s_global_deadzone);
    g_players[0].deadzone = s_player1_deadzone < 0 ? controller_deadzone : clamp(s_player1_deadzone);
    controller_deadzone = g_players[0].deadzone;
}

int32_t front_end_start(const char* argv0, const char* window_title)
{
    audio_out_init();
    // A headless run creates no window and opens no audio device, yet the guest still gets its
    // audio pump and vblank callback.
    if (g_headless) {
        audio_trace_init();
        psx_set_midframe_audio_pump(sdl_audio_pump_midframe);
        sdl_audio_pump_midframe();
        std::printf("kestrovan: headless frontend enabled\n");
        /* No window, no Vulkan context: the software rasterizer draws. */
        if (gr_backend() == GR_BACKEND_VULKAN)
            gr_set_backend(0);
        gpu_set_vblank_callback(sdl_vblank_present);
        return 0;
    }

    SDL_SetHint("SDL_RENDER_SCALE_QUALITY", g_video_aa ? "1" : "0");
    // The joystick hints are set before SDL_Init, because SDL consults them while it brings up its
    // joystick drivers.
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    SDL_SetHint("SDL_JOYSTICK_HIDAPI", "1");
    SDL_SetHint("SDL_JOYSTICK_RAWINPUT", "0");
    SDL_SetHint("SDL_JOYSTICK_ENHANCED_REPORTS", "1");
    SDL_SetHint("SDL_JOYSTICK_HIDAPI_XBOX", "1");

    // Unlike audio, video and gamepad support are required: failure ends start-up with status 1.
    if (SDL_WasInit(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD) == 0 && !SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD)) {
        std::fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
        return 1;
    }
    load_input_config(argv0);
    // Applied after the input configuration is loaded, so the settings have the last word on both
    // dead zones.
    apply_deadzones();
    refresh_player_devices();
    audio_trace_init();

    open_audio();
    psx_set_midframe_audio_pump(sdl_audio_pump_midframe);
    sdl_audio_pump_midframe();

    // SDL takes the context attributes into account when it creates an OpenGL window, so they must
    // be set before SDL_CreateWindow.
    if (g_video_renderer == 1) {
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    }
    SDL_WindowFlags flags = SDL_WINDOW_RESIZABLE;
    if (g_video_renderer == 1)
        flags |= SDL_WINDOW_OPENGL;
    else if (g_video_renderer == 2)
        flags |= SDL_WINDOW_VULKAN;
    if (g_fullscreen == 1 || g_fullscreen == 2)
        flags |= SDL_WINDOW_FULLSCREEN;

    int32_t known = 0, uw = 0, uh = 0;
    usable_bounds(&known, &uw, &uh);
    int32_t width = 0, height = 0;
    front_end_window_size(g_video_win_w, g_video_aspect_num, g_video_aspect_den, known, uw, uh, &width, &height);
    sdl_window = SDL_CreateWindow(window_title, width, height, flags);
    // Tracks what kind of window was really obtained; g_video_renderer keeps the requested
    // renderer even after the fallback below.
    bool vulkan_window = g_video_renderer == 2;
    if (!sdl_window && vulkan_window) {
        /* Without a Vulkan driver SDL cannot make a Vulkan window at all:
         * the software renderer presents in a plain one. */
        std::printf("kestrovan: vulkan: no Vulkan window (%s); using the software renderer\n", SDL_GetError());
        vulkan_window = false;
        sdl_window = SDL_CreateWindow(window_title, width, height, flags & ~(SDL_WindowFlags)SDL_WINDOW_VULKAN);
    }
    if (!sdl_window) {
        std::fprintf(stderr, "SDL_CreateWindow failed: %s\n", SDL_GetError());
        return 1;
    }
    if (s_window_hook)
        s_window_hook();
    psx_apply_window_icon(sdl_window, argv0);
    /* A windowed game whose width the player never set fills the screen. */
    if (g_fullscreen == 0 && !g_video_win_w_explicit)
        SDL_MaximizeWindow(sdl_window);
    // Needs the window, to find the display it is on, and must come before the renderers, which
    // take their rates from it.
    read_host_refresh();

    g_gl_active = false;
    g_vk_active = false;
    if (g_video_renderer == 1) {
        start_opengl();
    } else if (vulkan_window) {
        start_vulkan();
    } else if (g_video_renderer == 2) {
        // Vulkan was asked for but only a plain window could be made, so start_vulkan is skipped
        // and the software backend is chosen directly.
        gr_set_backend(0);
        if (!netplay_presentation_locked())
            g_video_scale = gr_scale();
    }

    // Recorded after all fallbacks, so the latency data names the backend in use and not the one
    // requested.
    latency_ring_set_backend(g_vk_active ? "vulkan" : (g_gl_active ? "opengl" : "software"));
    latency_ring_set_present_mode(present_effective_swap_interval());

    /* The software presenter owns the renderer, texture and staging buffer:
     * it sizes them for the widest frame it may be asked to show. A
     * hardware presenter needs only the staging buffer (CPU-built frames). */
    if (g_gl_active || g_vk_active) {
        if (present_sw_staging_ensure() != 0)
            return 1;
    } else if (ensure_sw_sdl_present() != 0) {
        return 1;
    }

    report_cadence();
    // Installed once the presenter is ready, so no vblank can reach a half-built one.
    gpu_set_vblank_callback(sdl_vblank_present);
    return 0;
}

void front_end_close_audio(void)
{
    // The device is closed before the resampler is freed, so its callback is gone before the state
    // it draws on. Both parts clear their marks, which makes a second call harmless.
    if (sdl_audio_device != 0) {
        psx_sdl_audio_clear();
        psx_sdl_audio_close(sdl_audio_device);
        sdl_audio_device = 0;
    }
    if (s_drc_ready) {
        rab_free(&s_drc);
        s_drc_ready = 0;
    }
}

void front_end_release(void)
{
    // Hardware renderers go while their window still exists, since their contexts are attached to
    // it.
    if (g_vk_active) {
        vk_renderer_shutdown();
        g_vk_active = false;
    }
    if (g_gl_active) {
        gl_renderer_shutdown();
        g_gl_active = false;
    }
    // Destroying an SDL renderer also destroys its textures, so the texture goes first; the OSD
    // likewise gives up its resources before the renderer does.
    if (sdl_texture) {
        SDL_DestroyTexture(sdl_texture);
        sdl_texture = nullptr;
    }
    if (sdl_renderer) {
        host_osd_release_renderer(sdl_renderer);
        SDL_DestroyRenderer(sdl_renderer);
        sdl_renderer = nullptr;
    }
    if (sdl_window) {
        SDL_DestroyWindow(sdl_window);
        sdl_window = nullptr;
    }
    std::free(sdl_pixel_buf);
    sdl_pixel_buf = nullptr;
    // The capacity is cleared with the pointer, so a later ensure call cannot take the freed
    // buffer for a usable one.
    sdl_pixel_cap = 0;
    SDL_Quit();
}
