// Module settings and the copies that fill them at start-up. Every copy
// runs once, on the main thread, before the guest starts.
#include "host/module_settings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "config/game_config.h"
#include "config/user_settings.h"
#include "devices/sio.h"
#include "disc/disc_select.h"
#include "disc/runtime_paths_cfg.h"
#include "gpu/gpu_ws.h"
#include "host/host_frame.h"
#include "host/runtime_paths.h"
#include "input/controller_map.h"
#include "machine/gte_hooks.h"
#include "machine/idle_skip.h"
#include "machine/scheduler.h"
#include "machine/vsync_query_hle.h"
#include "mods/mod_runtime_start.h"
#include "mods/text_xlate.h"
#include "platform/ascii.h"
#include "platform/env.h"
#include "renderers/gpu_gl_renderer.h"
#include "states/host_volume.h"

using namespace KestrovanV4;

// Every module setting with its load-time value, once: the definitions and
// the reset both come from this list.
#define MODULE_SETTINGS(X) \
    X(int32_t, g_video_renderer, 1) \
    X(int32_t, g_video_scale, 1) \
    X(int32_t, g_video_win_w, 0) \
    X(bool, g_video_win_w_explicit, false) \
    X(bool, g_video_aa, true) \
    X(int32_t, g_video_texfilter, 0) \
    X(int32_t, g_video_fmv_filter, 0) \
    X(int32_t, g_video_geometry_correction, 0) \
    X(int32_t, g_video_perspective_texturing, 0) \
    X(int32_t, g_video_pgxp_cpu_mode, 0) \
    X(float, g_video_pgxp_tolerance, 0.5f) \
    X(int32_t, g_video_screen, 0) \
    X(int32_t, g_video_aspect_num, 4) \
    X(int32_t, g_video_aspect_den, 3) \
    X(int32_t, g_video_vsync, 1) \
    X(int32_t, g_low_latency_input, 1) \
    X(int32_t, g_frame_interpolation, 0) \
    X(int32_t, g_frame_interpolation_fps, 0) \
    X(int32_t, g_smooth_60fps, 0) \
    X(int32_t, g_fullscreen, 0) \
    X(int32_t, g_auto_skip_fmv, 0) \
    X(int32_t, g_fmv_skip_total_table, 0) \
    X(int32_t, g_fmv_skip_movie_id, 0) \
    X(int32_t, g_fmv_skip_end_total, 3) \
    X(int32_t, g_fmv_skip_no_xa, 0) \
    X(int32_t, g_fmv_skip_no_xa_hold, 4) \
    X(int32_t, g_audio_freq, 44100) \
    X(bool, g_audio_spu_hq, false) \
    X(int32_t, g_rewind_enabled, 0) \
    X(int32_t, g_rewind_depth, 50) \
    X(int32_t, g_rewind_interval, 15) \
    X(int32_t, g_hotkey_pad_rewind, MODULE_HOTKEY_PAD_REWIND_DEFAULT) \
    X(int32_t, g_hotkey_pad_save_state_menu, MODULE_HOTKEY_PAD_SAVE_STATE_MENU_DEFAULT) \
    X(int32_t, g_offline_pad_count, 2) \
    X(int32_t, g_force_digital_pads, 0) \
    X(int32_t, g_gl_fbo_present, 1) \
    X(int32_t, g_ws_anchor_addr, 0) \
    X(bool, g_ws_hud_sprt, false) \
    X(int32_t, g_ws_native_wide, 1) \
    X(int32_t, g_turbo_loads_enabled, 0) \
    X(int32_t, g_turbo_audio_sink_config_enabled, 0) \
    X(int32_t, g_turbo_audio_sink_enabled, 0) \
    X(int32_t, g_turbo_load_wall_multiplier, 0) \
    X(int32_t, g_turbo_load_release_frames, 6) \
    X(int32_t, g_mod_load_wall_multiplier, -1) \
    X(int32_t, g_mod_load_release_frames, -1) \
    X(int32_t, g_mod_disc_speed_divisor, -1) \
    X(int32_t, g_mod_disc_instant_rate, -1) \
    X(int32_t, g_mod_controller_mode_override, -1) \
    X(int32_t, g_netplay_local_viewport, 0) \
    X(int32_t, g_netplay_local_viewport_aspect, 0) \
    X(int32_t, s_openbios_allowed, 1) \
    X(double, g_frame_period_ms, 16.683350016683352)

// Each row becomes a plain definition without static, so even s_openbios_allowed has external
// linkage. A new row gets both its definition and its reset from the one entry.
#define MODULE_SETTING_DEFINE(type, name, value) type name = value;
MODULE_SETTINGS(MODULE_SETTING_DEFINE)

std::string s_picker_game_name = "Kestrovan";
// This string and the picker name above stay outside the list, so module_settings_reset repeats
// their values; a change here has to be made there as well.
std::string s_bundled_bios_rel = "bios/openbios.bin";
/* The game.toml the movie settings came from (empty: none applied). */
static std::string s_fmv_config_path;

// Puts the listed settings, the strings and the movie configuration path back to their load-time
// values. Settings that are not in the list, such as g_idle_skip_enabled and
// g_overlay_region_floor, are not touched here.
void module_settings_reset(void)
{
#define MODULE_SETTING_RESET(type, name, value) name = value;
    MODULE_SETTINGS(MODULE_SETTING_RESET)
    s_picker_game_name = "Kestrovan";
    s_bundled_bios_rel = "bios/openbios.bin";
    s_fmv_config_path.clear();
    /* A new run names the discs it refuses again, and looks again at the
     * remembered-path files an earlier one could not read. */
    KestrovanV4::disc_refusals_forget();
    KestrovanV4::sidecar_reads_forget();
}

// Accepts 0, 1 to 26, 100 to 111, and 1001 up to the int32_t maximum; anything else yields the
// fallback. So 27 and 1000 fall back, while 1001 is kept. The code comes in as 64 bits so that an
// oversized number is caught before it is narrowed.
int32_t module_settings_pad_hotkey_or_default(int64_t code, int32_t fallback)
{
    const bool valid = code == 0 || (code >= 1 && code <= 26) || (code >= 100 && code <= 111) ||
                       (code > 1000 && code <= INT32_MAX);
    return valid ? (int32_t)code : fallback;
}

// Works on a half-open range from b to e: two spaces, "ab" and one space give b = 2 and e = 4,
// hence the two letters. Text made only of spaces ends with b equal to e and returns an empty
// string. The casts matter because isspace is undefined for negative char values.
std::string trim_copy(const std::string& text)
{
    size_t b = 0, e = text.size();
    while (b < e && std::isspace((unsigned char)text[b]))
        ++b;
    while (e > b && std::isspace((unsigned char)text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

std::string uppercase_ascii(const std::string& text) { return ascii_upper(text); }

// Drops folder and extension and ignores ASCII case, so /a/Game.cue and /b/GAME.bin both give
// GAME. choose_disc relies on this to recognise one disc under different paths.
static std::string upper_stem(const std::filesystem::path& p) { return uppercase_ascii(p.stem().string()); }

// Widescreen engine set-up from game.toml [widescreen], in the engine's
// expected order.
static void apply_widescreen(const GameConfig& c)
{
    // Tables are handed over as a pointer and a count, so an empty list arrives as a count of
    // zero. Most setters run regardless; the few inside a condition further down are skipped when
    // the game lists nothing for them.
    gpu_ws_set_auto_ui_squash(c.auto_ui_squash);
    gpu_ws_set_full_2d(c.full_2d);
    gpu_ws_bg2d_configure(c.bg2d_layer_base, c.bg2d_ring_base, c.bg2d_map_size_addr, c.bg2d_layer_stride_addr,
                          c.bg2d_ring_cols, c.bg2d_layer_count, c.bg2d_layer_struct_stride, c.bg2d_packet_cap);
    gpu_ws_set_gte_game_mode(c.gte_game_mode);
    gpu_ws_set_precise_nclip(c.precise_nclip);
    gpu_ws_set_gameplay_state_gate(c.gameplay_state_addr, c.gameplay_state_values.data(),
                                   (int32_t)c.gameplay_state_values.size());
    g_ws_native_wide = c.native_wide ? 1 : 0;
    gpu_ws_set_nw_hud_corners(c.nw_hud_corners);
    gpu_ws_set_nw_left_hud_packet_range(c.nw_left_hud_packet_lo, c.nw_left_hud_packet_hi);
    gpu_ws_set_nw_backdrop(c.nw_backdrop);
    gpu_ws_set_nw_flat_backdrop(c.nw_flat_backdrop);
    gpu_ws_set_nw_phase_backdrop(c.nw_phase_backdrop);
    gpu_ws_set_nw_textured_edges(c.nw_textured_edges, c.nw_textured_edge_scale);
    // The sense is inverted: a game that asks for the full mirror gets the fast path switched off.
    gl_renderer_set_wide_fast(!c.nw_full_mirror);

    // The setter wants separate columns, so each site is split over parallel vectors, where index
    // i describes the same site in each. Both vectors are refilled for later tables, so the
    // pointers passed here do not go on describing these sites.
    std::vector<uint32_t> addrs, words;
    for (const auto& s : c.signed_x_bound_sites) {
        addrs.push_back(s.address);
        words.push_back(s.expected);
    }
    gpu_ws_set_signed_x_bound_sites(addrs.data(), words.data(), (int32_t)addrs.size());
    gpu_ws_set_clear_reveal(c.clear_reveal);
    gpu_ws_set_cull_guard_pixels(c.cull_guard_pixels);
    gpu_ws_set_activation_guard_pixels(c.activation_guard_pixels);
    gpu_ws_set_explicit_cull_sites(c.cull_bias.data(), (int32_t)c.cull_bias.size(), c.cull_slti.data(),
                                   (int32_t)c.cull_slti.size(), c.cull_range.data(), (int32_t)c.cull_range.size());
    gpu_ws_set_slti_lower_cull_sites(c.cull_slti_lower.data(), (int32_t)c.cull_slti_lower.size());
    gpu_ws_set_negsub_cull_sites(c.cull_negsub.data(), (int32_t)c.cull_negsub.size());
    gpu_ws_set_vxrange_cull_sites(c.cull_vxrange.data(), (int32_t)c.cull_vxrange.size());
    gpu_ws_set_depth_cull_sites(c.cull_depth.data(), (int32_t)c.cull_depth.size());
    gpu_ws_set_plane_nx_sites(c.cull_plane_nx.data(), (int32_t)c.cull_plane_nx.size());
    gpu_ws_set_xclip_load_sites(c.cull_xclip_load.data(), (int32_t)c.cull_xclip_load.size());

    // Without clearing, the signed-bound sites would be sent again at the head of this table and
    // counted in its size.
    addrs.clear();
    words.clear();
    std::vector<int32_t> results;
    for (const auto& s : c.cull_keep_sites) {
        addrs.push_back(s.address);
        words.push_back(s.expected);
        results.push_back(s.result);
    }
    gpu_ws_set_cull_keep_sites(addrs.data(), words.data(), results.data(), (int32_t)addrs.size());

    addrs.clear();
    words.clear();
    for (const auto& s : c.cull_angle_sites) {
        addrs.push_back(s.address);
        words.push_back(s.expected);
    }
    gpu_ws_set_angle_sites(addrs.data(), words.data(), (int32_t)addrs.size());

    addrs.clear();
    words.clear();
    // Eight columns describe one cone site and must stay equally long, because only the length of
    // addrs is passed as the count. Each site therefore pushes exactly one entry to every column,
    // with the guard flag turned into 1 or 0.
    std::vector<int32_t> thresholds, object_regs, x_regs, z_regs, y_regs, guards;
    for (const auto& s : c.aspect_cone_sites) {
        addrs.push_back(s.address);
        words.push_back(s.expected);
        thresholds.push_back(s.cosine_threshold);
        object_regs.push_back(s.object_reg);
        x_regs.push_back(s.x_reg);
        z_regs.push_back(s.z_reg);
        y_regs.push_back(s.y_reg);
        guards.push_back(s.queue_guard ? 1 : 0);
    }
    // The capacities are converted to the unsigned type the call takes, so they are copied into
    // local arrays of three; the matching count addresses go in directly from the configuration.
    uint32_t queue_caps[3], queue_masks[3];
    for (int i = 0; i < 3; ++i) {
        queue_caps[i] = (uint32_t)c.aspect_cone_queue_capacities[i];
        queue_masks[i] = c.aspect_cone_queue_type_masks[i];
    }
    gpu_ws_set_aspect_cone(addrs.data(), words.data(), thresholds.data(), object_regs.data(), x_regs.data(),
                           z_regs.data(), y_regs.data(), guards.data(), (int32_t)addrs.size(),
                           c.aspect_cone_forward_addr, (uint32_t)c.aspect_cone_object_type_offset,
                           c.aspect_cone_hysteresis_pixels, (uint32_t)c.aspect_cone_queue_reserve,
                           c.aspect_cone_queue_count_addrs.data(), queue_caps, queue_masks);

    gte_ws_configure_dome_sites(c.dome_call_sites.data(), (int32_t)c.dome_call_sites.size());
    gpu_ws_set_auto_hooks(c.auto_screen_x, c.auto_backdrop);
    // One non-empty list is enough to send both, the other then going with a count of zero. With
    // both empty the call is skipped and whatever was set before stays.
    if (!c.cull_w_imms.empty() || !c.cull_h_imms.empty()) {
        std::vector<int32_t> wi(c.cull_w_imms.begin(), c.cull_w_imms.end());
        std::vector<int32_t> hi(c.cull_h_imms.begin(), c.cull_h_imms.end());
        gpu_ws_set_cull_imms(wi.data(), (int32_t)wi.size(), hi.data(), (int32_t)hi.size());
    }
    if (!c.backdrop_x.empty())
        psx_ws_set_backdrop_sites(c.backdrop_x.data(), (int32_t)c.backdrop_x.size());
}

// Copies the game's video and movie-skip values over the load-time ones, without asking whether a
// key was present. Window width and the movie end total are the exceptions, as both have values
// that mean nothing was given.
static void copy_video(const RuntimeConfig& r)
{
    g_video_scale = (int32_t)r.supersampling;
    g_video_aa = r.antialiasing;
    g_video_texfilter = (int32_t)r.texture_filtering;
    g_video_fmv_filter = (int32_t)r.fmv_filter;
    g_video_renderer = (int32_t)r.renderer;
    g_video_geometry_correction = r.geometry_correction ? 1 : 0;
    g_video_perspective_texturing = r.perspective_texturing ? 1 : 0;
    g_video_pgxp_cpu_mode = r.pgxp_cpu_mode ? 1 : 0;
    g_video_pgxp_tolerance = (float)r.pgxp_tolerance;
    g_video_screen = (int32_t)r.crt_filter;
    g_video_aspect_num = r.aspect_w;
    g_video_aspect_den = r.aspect_h;
    g_low_latency_input = r.low_latency_input ? 1 : 0;
    g_video_vsync = r.vsync;
    g_frame_interpolation = r.frame_interpolation ? 1 : 0;
    g_frame_interpolation_fps = r.frame_interpolation_fps;
    g_fmv_skip_total_table = (int32_t)r.fmv_skip_total_table;
    g_fmv_skip_movie_id = (int32_t)r.fmv_skip_movie_id;
    g_fmv_skip_no_xa = r.fmv_skip_no_xa ? 1 : 0;
    g_fmv_skip_no_xa_hold = (int32_t)r.fmv_skip_no_xa_hold;
    // A width of zero or less leaves both the width and its explicit flag alone, so the flag tells
    // a chosen width from the default.
    if (r.window_width > 0) {
        g_video_win_w = (int32_t)r.window_width;
        g_video_win_w_explicit = true;
    }
    // Zero stands for an absent value and keeps the load-time total of 3.
    if (r.fmv_skip_end_total != 0)
        g_fmv_skip_end_total = (int32_t)r.fmv_skip_end_total;
}

// The floor and the image start are RAM offsets; a value is taken only
// when it lies above the first 64 KiB of RAM's mirrors.
static void apply_overlay_floor_value(uint32_t value)
{
    // The mask keeps bits 16 to 28: 0x80020000 leaves 0x20000 and is stored as that offset, while
    // 0x8000F000 leaves zero and is ignored. The top three bits, which differ between mirrors, are
    // dropped from the stored value.
    if (value & 0x1FFF0000u)
        g_overlay_region_floor = value & 0x1FFFFFFFu;
}

// Settles the overlay floor in three steps, each overriding the one before: the end of the game's
// text, the configured value, then the environment.
static void copy_overlay_region(const GameConfig& c)
{
    // A load address of 0x80020000 with 0x40000 bytes of text ends at 0x80060000, which becomes
    // the offset 0x60000. An end at or below 0x10000 is not taken.
    const uint32_t f = (c.load_address + c.text_size) & 0x1FFFFFFFu;
    if (f > 0x10000u)
        g_overlay_region_floor = f;
    const uint32_t l = c.load_address & 0x1FFFFFFFu;
    // The image start is compared with the floor as the text end left it, before either override.
    // The test is strict, so a load address of exactly 0x80010000 gives 0x10000 and leaves
    // g_text_image_lo unchanged.
    if (l > 0x10000u && l < g_overlay_region_floor)
        g_text_image_lo = l;
    if (c.runtime.has_overlay_region_floor)
        apply_overlay_floor_value(c.runtime.overlay_region_floor);
    const char* env = platform_env_get("PSX_OVERLAY_REGION_FLOOR");
    // Base 0 lets the variable be written in decimal, in hexadecimal with 0x, or in octal with a
    // leading 0. Text that is no number parses as 0, which apply_overlay_floor_value ignores.
    if (env && *env)
        apply_overlay_floor_value((uint32_t)strtoul(env, nullptr, 0));
    printf("kestrovan: overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X\n",
           g_overlay_region_floor, g_text_image_lo);
}

// Copies the game's configuration into the module settings and the start-up record. It has to run
// before module_settings_apply_user_settings, which reads the disc list, the Vulkan offer and the
// game's pad mode from that record and lays the player's choices over these values.
void module_settings_apply_game_config(const GameConfig& c, StartupWork& w)
{
    const RuntimeConfig& r = c.runtime;
    w.game_name = c.name;
    w.game_id = c.id;
    w.region = c.region;
    w.players = c.players;
    w.has_disc_crc = c.has_disc_crc;
    w.disc_crc = c.disc_crc;
    g_offline_pad_count = 1;

    disc_tables_fill(c);
    g_netplay_local_viewport = c.local_viewport == "vertical_split" ? 1 : 0;
    const std::string& a = c.local_viewport_aspect;
    // Only these three spellings are recognised; any other text, including an empty one, selects
    // 0.
    g_netplay_local_viewport_aspect = a == "16:9" ? 1 : a == "21:9" ? 2 : a == "adaptive" ? 3 : 0;

    // The list is emptied first so that a second call does not append the discs again. The first
    // listed disc becomes the starting path; with no discs listed, the earlier path stays.
    w.discs.clear();
    for (const auto& d : c.discs)
        w.discs.push_back(d.string());
    if (!w.discs.empty())
        w.disc_path = w.discs.front();

    // Optional keys overwrite the record only when the game names them, so values already there
    // survive an absent key.
    if (r.has_memcard_dir) {
        w.has_writable_dir = true;
        w.writable_dir = r.memcard_dir.string();
    }
    if (r.has_window_title) {
        w.has_window_title = true;
        w.window_title = r.window_title;
    }
    w.language = r.language;
    text_xlate_init(c.config_path.parent_path().string(), w.language);
    // Remembering this path is what makes debug_get_fmv_config report that a configuration was
    // applied.
    s_fmv_config_path = c.config_path.string();

    // Both keys are read only to be reported. The separator appears only when both are present,
    // giving "turbo_loads / offer_turbo_loads".
    if (r.has_turbo_loads || r.has_offer_turbo_loads) {
        printf("kestrovan: game.toml [runtime] %s%s%s is DEPRECATED and ignored; load acceleration is off unless "
               "the player enables the \"Fast Loading (host pacing)\" mod. Remove the key from game.toml.\n",
               r.has_turbo_loads ? "turbo_loads" : "",
               r.has_turbo_loads && r.has_offer_turbo_loads ? " / " : "",
               r.has_offer_turbo_loads ? "offer_turbo_loads" : "");
    }
    if (r.turbo_audio_sink) {
        g_turbo_audio_sink_config_enabled = 1;
        g_turbo_audio_sink_enabled = 1;
        printf("kestrovan: turbo_audio_sink enabled (opt-in)\n");
    }
    // A variable that is set wins over game.toml in both directions, and only its first character
    // counts: "1" turns skipping on, while "0", "true" or an empty value turns it off.
    const char* idle_env = platform_env_get("PSX_IDLE_SKIP");
    if (idle_env)
        g_idle_skip_enabled = idle_env[0] == '1' ? 1 : 0;
    else
        g_idle_skip_enabled = r.idle_skip ? 1 : 0;
    printf("kestrovan: idle_skip %s%s\n", g_idle_skip_enabled ? "enabled" : "disabled",
           idle_env ? " (environment override)" : "");

    for (uint32_t site : c.event_horizon_sites)
        psx_vsync_query_hle_add_event_horizon_site(site);
    for (uint32_t site : c.event_horizon_extra_sites)
        psx_vsync_query_hle_add_extra_event_horizon_site(site);

    copy_video(r);
    g_ws_anchor_addr = (int32_t)c.sprite_anchor_addr;
    g_ws_hud_sprt = c.hud_sprt_squash;
    apply_widescreen(c);
    // An offer in either part of the configuration is enough. The result decides later whether a
    // player's saved Vulkan choice is honoured.
    w.offer_vulkan = r.offer_vulkan || c.offer_vulkan;
    g_audio_spu_hq = r.spu_hq;
    g_auto_skip_fmv = r.auto_skip_fmv ? 1 : 0;

    // Mode 1 is assumed when the game names none. The game's value is kept apart from p1_pad_mode,
    // which the player may change, so that a locked mode can be restored afterwards.
    w.game_has_pad_mode = r.has_pad_modes;
    w.game_pad_mode = r.has_pad_modes ? (int32_t)r.p1_pad_mode : 1;
    w.p1_pad_mode = w.game_pad_mode;
    if (r.has_p1_device && !r.p1_device.empty())
        w.controller_source = r.p1_device;
    w.lock_mode = r.lock_mode;
    w.lock_device = r.lock_device;
    // One game value seeds both the general dead zone and player 1's own; the user settings can
    // then replace each of them separately.
    if (r.has_deadzone) {
        w.has_p1_deadzone = w.has_deadzone = true;
        w.p1_deadzone = w.deadzone = r.deadzone;
    }
    if (r.has_anti_deadzone)
        controller_anti_deadzone = (int32_t)r.anti_deadzone;
    if (r.has_multitap_port)
        sio_set_multitap_port((int32_t)r.multitap_port, r.multitap_port == 2 ? 1 : 0);
    // Without the key only the start-up record gets its default of true; the sio module is not
    // called and keeps the value it has.
    if (r.has_multitap_analog) {
        w.multitap_analog = r.multitap_analog;
        sio_set_multitap_analog(r.multitap_analog ? 1 : 0);
    } else {
        w.multitap_analog = true;
    }
    sio_set_legacy_cfg(r.legacy_pad_config ? 1 : 0);
    if (platform_env_flag("PSX_GL_FORCE_CPU_PRESENT"))
        g_gl_fbo_present = 0;

    w.entry_pc = c.entry_pc;
    w.load_address = c.load_address;
    w.text_size = c.text_size;
    w.exe_path = c.exe_path.string();
    w.fast_boot = r.fast_boot;
    w.bios_hle = r.bios_hle;
    w.bios_hle_keep_intro = r.bios_hle_keep_intro;
    s_openbios_allowed = r.openbios ? 1 : 0;
    psx_hle_scheduler_set_default(r.hle_scheduler ? 1 : 0);
    copy_overlay_region(c);
}

// Disc path and number from the configuration; with --disc the path is
// only the launcher's fallback prefill and listed discs are not matched.
// Where the settings name no disc and the game lists none that is there,
// the disc remembered in disc.cfg (which the setup host hands the game it
// built) is the one the launcher starts from, as the boot would take it.
static void choose_disc(const UserSettings& s, StartupWork& w, bool disc_from_command_line, const char* argv0)
{
    namespace fs = std::filesystem;
    // A disc named in the settings comes first, even over one already in the record. The
    // remembered path is tried only when no disc came from the command line and the current path
    // is empty or does not exist.
    if (s.has_disc_path) {
        w.disc_path = normalize_disc_path_for_launch(s.disc_path).string();
    } else if (argv0 && !disc_from_command_line && (w.disc_path.empty() || !runtime_path_exists(w.disc_path))) {
        const fs::path remembered = read_cached_path(argv0, "disc.cfg");
        if (!remembered.empty())
            w.disc_path = normalize_disc_path_for_launch(remembered).string();
    }
    const int32_t n = (int32_t)w.discs.size();
    w.disc_number = 1;
    // The saved number is clamped to the list: with three discs, 5 becomes 3 and 0 becomes 1. This
    // keeps the index taken from it below within bounds.
    if (n > 0 && s.has_disc_selected)
        w.disc_number = s.disc_selected < 1 ? 1 : s.disc_selected > n ? n : s.disc_selected;
    // With fewer than two discs there is nothing to choose between, and a command-line disc must
    // not be replaced by a listed one.
    if (disc_from_command_line || n < 2)
        return;
    if (s.has_disc_selected) {
        // The path changes only if it names a different disc than the selected one. A player's own
        // copy with the same stem, in another folder or with another extension, therefore stays in
        // use.
        const fs::path& listed = w.discs[(size_t)w.disc_number - 1];
        if (w.disc_path.empty() || upper_stem(w.disc_path) != upper_stem(listed))
            w.disc_path = normalize_disc_path_for_launch(listed).string();
    } else if (!w.disc_path.empty()) {
        // With no saved selection the number is derived from the path instead. The first listed
        // disc with the same stem wins, and if none matches the number stays 1.
        const std::string stem = upper_stem(w.disc_path);
        for (int32_t i = 0; i < n; ++i) {
            if (upper_stem(w.discs[(size_t)i]) == stem) {
                w.disc_number = i + 1;
                break;
            }
        }
    }
}

// Lays the player's saved choices over what the game's configuration set. Each value has a flag
// telling whether the file named it, and in general an unnamed one leaves the game's value in
// place. Command-line BIOS and disc choices outrank the saved ones, which is why the caller passes
// in where each came from.
void module_settings_apply_user_settings(const UserSettings& s, StartupWork& w, bool bios_from_command_line,
                                         std::string* bios_path, bool* bios_given, bool disc_from_command_line,
                                         const char* argv0)
{
    if (s.has_skip_launcher)
        w.skip_launcher_setting = s.skip_launcher;
    if (s.has_renderer) {
        // Renderer 2 is Vulkan and is accepted only when the game offers it. Otherwise the choice
        // becomes 1, OpenGL, rather than falling back to the renderer the game configured.
        if (s.renderer == 2 && !w.offer_vulkan) {
            g_video_renderer = 1;
            printf("kestrovan: settings requested Vulkan, but this game does not offer Vulkan in the launcher; "
                   "using OpenGL.\n");
        } else {
            g_video_renderer = s.renderer;
        }
    }
    // An empty name counts as no name, so the record keeps the one it has; the lobby address below
    // is treated alike.
    if (s.has_player_name && !s.player_name.empty())
        w.player_name = s.player_name;
    if (s.has_lobby_url && !s.lobby_url.empty())
        w.lobby_url = s.lobby_url;
    if (s.has_supersampling)
        g_video_scale = s.supersampling;
    if (s.has_antialiasing)
        g_video_aa = s.antialiasing;
    if (s.has_texture_filtering)
        g_video_texfilter = s.texture_filtering;
    if (s.has_fmv_filter)
        g_video_fmv_filter = s.fmv_filter;
    if (s.has_geometry_correction)
        g_video_geometry_correction = s.geometry_correction ? 1 : 0;
    if (s.has_perspective_texturing)
        g_video_perspective_texturing = s.perspective_texturing ? 1 : 0;
    if (s.has_crt_filter)
        g_video_screen = s.crt_filter;
    if (s.has_auto_skip_fmv)
        g_auto_skip_fmv = s.auto_skip_fmv ? 1 : 0;
    if (s.has_fullscreen)
        g_fullscreen = s.fullscreen;
    if (s.has_aspect_ratio) {
        g_video_aspect_num = s.aspect_w;
        g_video_aspect_den = s.aspect_h;
    }
    if (s.has_window_width) {
        g_video_win_w = s.window_width;
        // Only a positive width marks the size as chosen by the player.
        if (s.window_width > 0)
            g_video_win_w_explicit = true;
    }
    // The key has no effect beyond this message; no setting is changed by it.
    if (s.has_turbo_loads && s.turbo_loads)
        printf("kestrovan: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the \"Fast "
               "Loading (host pacing)\" mod instead. The stale key is dropped on the next settings save.\n");
    if (s.has_fast_boot)
        w.fast_boot = s.fast_boot;
    if (s.has_bios_hle)
        w.bios_hle = s.bios_hle;
    if (s.has_frequency)
        g_audio_freq = (int32_t)s.frequency;
    if (s.has_volume)
        host_volume_set(s.volume);
    if (s.has_spu_hq)
        g_audio_spu_hq = s.spu_hq;
    if (s.has_rewind)
        g_rewind_enabled = s.rewind ? 1 : 0;
    if (s.has_rewind_depth)
        g_rewind_depth = s.rewind_depth;
    if (s.has_rewind_interval)
        g_rewind_interval = s.rewind_interval;
    // Saved hotkey codes come from a file, so each is checked and an unusable one is replaced by
    // that hotkey's own default.
    if (s.has_rewind_pad)
        g_hotkey_pad_rewind = module_settings_pad_hotkey_or_default(s.rewind_pad, MODULE_HOTKEY_PAD_REWIND_DEFAULT);
    if (s.has_save_state_menu_pad)
        g_hotkey_pad_save_state_menu =
            module_settings_pad_hotkey_or_default(s.save_state_menu_pad, MODULE_HOTKEY_PAD_SAVE_STATE_MENU_DEFAULT);
    // Both outputs may be null and are tested separately. They are written only when a saved path
    // is actually used, so the caller's values otherwise stand.
    if (s.has_bios_path && !s.bios_path.empty() && !bios_from_command_line) {
        if (bios_path)
            *bios_path = s.bios_path.string();
        if (bios_given)
            *bios_given = true;
    }
    // This relies on the disc list and starting path that the game's configuration left in the
    // record.
    choose_disc(s, w, disc_from_command_line, argv0);
    if (s.has_memcard_dir) {
        w.has_writable_dir = true;
        w.writable_dir = s.memcard_dir.string();
    }
    if (s.has_card1)
        w.card1 = s.card1.string();
    if (s.has_card2)
        w.card2 = s.card2.string();
    // Unlike most values here, these three are assigned even when the file does not name them, and
    // then become true.
    w.enable1 = s.has_enable1 ? s.enable1 : true;
    w.enable2 = s.has_enable2 ? s.enable2 : true;
    w.multitap = s.has_multitap ? s.multitap : true;
    // Here an absent key keeps the game's choice. A present one must reach both the record and the
    // sio module, or the two would disagree.
    if (s.has_multitap_analog) {
        w.multitap_analog = s.multitap_analog;
        sio_set_multitap_analog(s.multitap_analog ? 1 : 0);
    }
    if (s.has_language)
        w.language = s.language;
    if (s.has_player_device[0])
        w.controller_source = s.player_device[0];
    // With no saved mode the game's own is taken again, so p1_pad_mode is assigned on both paths.
    w.p1_pad_mode = s.has_player_pad_mode[0] ? (int32_t)s.player_pad_mode[0] : w.game_pad_mode;
    if (s.has_player_deadzone[0]) {
        w.has_p1_deadzone = true;
        w.p1_deadzone = s.player_deadzone[0];
    }
    // The general dead zone does not touch player 1's, so a value the game gave player 1 survives
    // unless the player's own entry replaced it just above.
    if (s.has_deadzone) {
        w.has_deadzone = true;
        w.deadzone = s.deadzone;
    }
    g_offline_pad_count = 1;
    if (s.has_low_latency_input)
        g_low_latency_input = s.low_latency_input ? 1 : 0;
    if (s.has_vsync)
        g_video_vsync = s.vsync;
    if (s.has_frame_interpolation)
        g_frame_interpolation = s.frame_interpolation ? 1 : 0;
    if (s.has_frame_interpolation_fps)
        g_frame_interpolation_fps = s.frame_interpolation_fps;
}

// Clears saved values for features that belong to mods and enforces a locked pad mode. It has to
// run after the settings are applied and before mods make their choices: the mod setters write
// some of the same globals, so a later call would put a mod's aspect back to 4:3 and drop its
// interpolation.
void module_settings_apply_mod_overrides(StartupWork& w)
{
    g_force_digital_pads = 0;
    // A lock discards the player's saved mode in favour of the game's. If that is mode 2, digital
    // pads are forced and multitap analog is switched off too, whatever the settings chose.
    if (w.lock_mode) {
        w.p1_pad_mode = w.game_pad_mode;
        if (w.p1_pad_mode == 2) {
            g_force_digital_pads = 1;
            sio_set_multitap_analog(0);
        }
    }
    if (g_auto_skip_fmv) {
        printf("kestrovan: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n");
        g_auto_skip_fmv = 0;
    }
    if (g_turbo_loads_enabled) {
        printf("kestrovan: Turbo loads is mod-owned on PSX; ignoring the legacy value\n");
        g_turbo_loads_enabled = 0;
    }
    // Either value alone is enough to trigger the reset, so a leftover rate does not outlive a
    // disabled switch.
    if (g_frame_interpolation || g_frame_interpolation_fps) {
        printf("kestrovan: Frame interpolation is mod-owned for this title; ignoring the legacy Settings value\n");
        g_frame_interpolation = 0;
        g_frame_interpolation_fps = 0;
    }
    // The terms are compared, not the ratio, so 8:6 is reset as well. The message comes before the
    // assignment because it prints the old shape: a saved 16:9 is reported as 16:9 -> 4:3.
    if (g_video_aspect_num != 4 || g_video_aspect_den != 3) {
        printf("kestrovan: widescreen is mod-owned on PSX; clamping display aspect %d:%d -> 4:3\n", g_video_aspect_num,
               g_video_aspect_den);
        g_video_aspect_num = 4;
        g_video_aspect_den = 3;
    }
}

// Lets environment variables replace single settings, while unset ones change nothing.
// Interpolation values set here last only if this runs after module_settings_apply_mod_overrides,
// which zeroes them.
void module_settings_apply_env_overrides(void)
{
    const char* v;
    // atoi turns text that is no number into 0, so a word such as "on" switches this off; any
    // nonzero number is stored as 1. The vsync value below keeps the number itself.
    if ((v = platform_env_get("PSX_LOW_LATENCY_INPUT")))
        g_low_latency_input = atoi(v) != 0 ? 1 : 0;
    if ((v = platform_env_get("PSX_VSYNC")))
        g_video_vsync = atoi(v);
    if ((v = platform_env_get("PSX_SMOOTH_60FPS")))
        g_smooth_60fps = atoi(v) != 0 ? 1 : 0;
    if ((v = platform_env_get("PSX_FRAME_INTERPOLATION")))
        g_frame_interpolation = atoi(v) != 0 ? 1 : 0;
    if ((v = platform_env_get("PSX_FRAME_INTERPOLATION_FPS"))) {
        const int fps = atoi(v);
        // Only 0 or a rate of 90 and more is taken: 60 is ignored and leaves the earlier rate,
        // while 120 is stored.
        if (fps == 0 || fps > 89)
            g_frame_interpolation_fps = fps;
    }
}

void module_settings_apply_renderer_env(void)
{
    // Pairs each variable with the setting it controls, so another switch needs only a new row.
    // The CPU mode row has no counterpart among the user settings applied above; its other source
    // is the game's configuration.
    static const struct {
        const char* name;
        int32_t* target;
    } k_switches[] = {
        {"PSX_GEOMETRY_CORRECTION", &g_video_geometry_correction},
        {"PSX_PERSPECTIVE_TEXTURING", &g_video_perspective_texturing},
        {"PSX_PGXP_CPU_MODE", &g_video_pgxp_cpu_mode},
    };
    // Presence is tested apart from the value, so a variable can turn a setting off as well as on,
    // and an unset one leaves the configured choice alone.
    for (const auto& s : k_switches)
        if (platform_env_get(s.name))
            *s.target = platform_env_flag(s.name);
}

// Reports the movie-skip settings in force. Any output pointer may be null and is then skipped.
// The values are filled in even when the result is 0, which only says that no game configuration
// has been applied since the last reset.
int32_t debug_get_fmv_config(int32_t* auto_skip, int32_t* no_xa_hold, uint32_t* total_table, uint32_t* movie_id,
                             const char** config_path)
{
    const bool loaded = !s_fmv_config_path.empty();
    if (auto_skip)
        *auto_skip = g_auto_skip_fmv;
    if (no_xa_hold)
        *no_xa_hold = g_fmv_skip_no_xa_hold;
    if (total_table)
        *total_table = (uint32_t)g_fmv_skip_total_table;
    if (movie_id)
        *movie_id = (uint32_t)g_fmv_skip_movie_id;
    // Without a configuration the caller gets the text "(null)" instead of a null pointer, so the
    // result can be printed directly. Otherwise the pointer belongs to s_fmv_config_path and holds
    // only until that string is changed, by a reset or by applying another configuration.
    if (config_path)
        *config_path = loaded ? s_fmv_config_path.c_str() : "(null)";
    return loaded ? 1 : 0;
}
