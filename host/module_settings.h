/* The runtime's module settings: video, audio, rewind, hotkey, pacing and
 * game-specific values that the host frame, presentation and the renderers
 * read every frame. Start-up fills them from their load-time values,
 * game.toml, settings.toml, the overrides the game's mods own and the
 * environment, in that order; the launcher and the command line come
 * last. */
#ifndef KESTROVAN_HOST_MODULE_SETTINGS_H
#define KESTROVAN_HOST_MODULE_SETTINGS_H

#include <stdbool.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

extern int32_t g_video_renderer;            /* 0 software, 1 OpenGL, 2 Vulkan */
extern int32_t g_video_scale;               /* supersampling 1..4 */
extern int32_t g_video_win_w;               /* 0 automatic */
extern bool g_video_win_w_explicit;
extern bool g_video_aa;
extern int32_t g_video_texfilter;           /* 0 nearest, 1 bilinear */
extern int32_t g_video_fmv_filter;          /* 0 nearest, 1 bilinear, 2 sharp, 3 bicubic */
extern int32_t g_video_geometry_correction;
extern int32_t g_video_perspective_texturing;
extern int32_t g_video_pgxp_cpu_mode;
extern float g_video_pgxp_tolerance;
extern int32_t g_video_screen;              /* 0 raw, 1 crt, 2 composite, 3 trinitron */
extern int32_t g_video_aspect_num;
extern int32_t g_video_aspect_den;
extern int32_t g_video_vsync;               /* 0 off */
extern int32_t g_low_latency_input;
extern int32_t g_frame_interpolation;
extern int32_t g_frame_interpolation_fps;
extern int32_t g_smooth_60fps;
extern int32_t g_fullscreen;                /* 0 windowed; 1 and 2 fullscreen */
extern int32_t g_auto_skip_fmv;
extern int32_t g_fmv_skip_total_table;
extern int32_t g_fmv_skip_movie_id;
extern int32_t g_fmv_skip_end_total;
extern int32_t g_fmv_skip_no_xa;
extern int32_t g_fmv_skip_no_xa_hold;
extern int32_t g_audio_freq;
extern bool g_audio_spu_hq;
extern int32_t g_rewind_enabled;
extern int32_t g_rewind_depth;
extern int32_t g_rewind_interval;
extern int32_t g_hotkey_pad_rewind;
extern int32_t g_hotkey_pad_save_state_menu;
extern int32_t g_offline_pad_count;
extern int32_t g_force_digital_pads;
extern int32_t g_gl_fbo_present;
extern int32_t g_ws_anchor_addr;
extern bool g_ws_hud_sprt;
extern int32_t g_ws_native_wide;
extern int32_t g_turbo_loads_enabled;
extern int32_t g_turbo_audio_sink_config_enabled;
extern int32_t g_turbo_audio_sink_enabled;
extern int32_t g_turbo_load_wall_multiplier;
extern int32_t g_turbo_load_release_frames;
extern int32_t g_mod_load_wall_multiplier;     /* -1: not set by a mod */
extern int32_t g_mod_load_release_frames;
extern int32_t g_mod_disc_speed_divisor;
extern int32_t g_mod_disc_instant_rate;
extern int32_t g_mod_controller_mode_override;
extern int32_t g_netplay_local_viewport;
extern int32_t g_netplay_local_viewport_aspect; /* 1 16:9, 2 21:9, 3 adaptive */
extern int32_t s_openbios_allowed;
extern double g_frame_period_ms;

#define MODULE_HOTKEY_PAD_REWIND_DEFAULT 1272
#define MODULE_HOTKEY_PAD_SAVE_STATE_MENU_DEFAULT 2040

/* A pad hotkey code read from a file, or fallback when it is none of: 0,
 * 1..26, 100..111, above 1000. */
int32_t module_settings_pad_hotkey_or_default(int64_t code, int32_t fallback);

/* Puts every module setting of this header back to its load-time value
 * (tests and a fresh start-up). */
void module_settings_reset(void);

/* The movie settings for diagnostics (each output may be null): automatic
 * skipping, the no-XA hold, the skip table and movie id, and the game.toml
 * they came from ("(null)" when no game configuration was applied, then
 * the result is 0). */
int32_t debug_get_fmv_config(int32_t* auto_skip, int32_t* no_xa_hold, uint32_t* total_table, uint32_t* movie_id,
                             const char** config_path);

/* The environment overrides that follow the mod-owned ones:
 * PSX_LOW_LATENCY_INPUT, PSX_VSYNC, PSX_SMOOTH_60FPS,
 * PSX_FRAME_INTERPOLATION, PSX_FRAME_INTERPOLATION_FPS. */
void module_settings_apply_env_overrides(void);

/* At renderer set-up: PSX_GEOMETRY_CORRECTION, PSX_PERSPECTIVE_TEXTURING,
 * PSX_PGXP_CPU_MODE, each when set (truthy 1, else 0). */
void module_settings_apply_renderer_env(void);

PSX_EXTERN_C_END

#ifdef __cplusplus
#include <string>
#include <unordered_map>
#include <vector>

namespace KestrovanV4 {
struct GameConfig;
struct UserSettings;
}

/* The per-disc tables (g_disc_serials, g_disc_netplay_fps) and
 * g_netplay_disc_expect live with the disc choice (disc/disc_select.h); the
 * game.toml copy fills them. */
extern std::string s_picker_game_name;   /* "Kestrovan" */
extern std::string s_bundled_bios_rel;   /* "bios/openbios.bin" */

/* Working values of start-up that the copies fill (the entry routine owns
 * the instance and carries on from them). */
struct StartupWork {
    std::string game_name;
    std::string game_id;
    std::string region;
    int32_t players = 1;
    bool has_disc_crc = false;
    uint32_t disc_crc = 0;
    std::vector<std::string> discs;
    std::string disc_path;
    int32_t disc_number = 1;
    bool has_writable_dir = false;
    std::string writable_dir;
    bool has_window_title = false;
    std::string window_title;
    std::string language = "en";
    bool offer_vulkan = false;
    bool game_has_pad_mode = false;
    int32_t game_pad_mode = 1;      /* 1 analog, 2 digital */
    int32_t p1_pad_mode = 1;
    bool lock_mode = false;
    bool lock_device = false;
    std::string controller_source;
    bool has_p1_deadzone = false;
    uint32_t p1_deadzone = 0;
    bool has_deadzone = false;
    uint32_t deadzone = 0;
    bool multitap = true;
    bool multitap_analog = true;
    bool fast_boot = false;
    bool bios_hle = false;
    bool bios_hle_keep_intro = false;
    bool skip_launcher_setting = false;
    std::string player_name;
    std::string lobby_url;
    std::string card1;
    std::string card2;
    bool enable1 = true;
    bool enable2 = true;
    uint32_t entry_pc = 0;
    uint32_t load_address = 0;
    uint32_t text_size = 0;
    std::string exe_path;
};

/* Copy of a loaded game.toml into the module settings and w, with its
 * standard-output lines. */
void module_settings_apply_game_config(const KestrovanV4::GameConfig& cfg, StartupWork& w);

/* Copy of settings.toml (only values whose has-value flag is set).
 * bios_from_command_line: a BIOS came from --bios or a positional item, so
 * the file's [bios] path is not taken; bios_path/bios_given are updated
 * otherwise. disc_from_command_line: --disc was given. argv0: the program,
 * beside which disc.cfg stands (null: disc.cfg is not read). */
void module_settings_apply_user_settings(const KestrovanV4::UserSettings& s, StartupWork& w,
                                         bool bios_from_command_line, std::string* bios_path,
                                         bool* bios_given, bool disc_from_command_line,
                                         const char* argv0 = nullptr);

/* The overrides the game's mods own (after the settings record is
 * discarded), with their standard-output lines. */
void module_settings_apply_mod_overrides(StartupWork& w);

std::string trim_copy(const std::string& text);
std::string uppercase_ascii(const std::string& text);
#endif

#endif
