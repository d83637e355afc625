/* The launcher's whole state for one run: a copy of the game information
 * normalised once, the console profile chosen from it, the settings block
 * the player edits in place (and its defaults), and launcher-only state:
 * view, player, exit action, disc roster, capture, setup jobs, lobby page and
 * the binding names shown. Every operation is a plain function over the
 * model on the main thread; none fails: a request that does not apply, a
 * null model or a feature the game does not offer changes nothing. Only the
 * setup jobs share state with another thread (one job record under one
 * lock). Texts copied into fixed fields are cut to the field and always
 * terminated; the mod pages' status line is a string, held whole. Label
 * functions return a fixed text or one formatted into a buffer of their
 * own that their next call overwrites. */
#ifndef KESTROVAN_LAUNCHER_LAUNCHER_MODEL_H
#define KESTROVAN_LAUNCHER_LAUNCHER_MODEL_H

#include <string>

#include "launcher/launcher_entry.h"

PSX_EXTERN_C_BEGIN

#define LAUNCHER_CAMERA_BINDS 12
#define LAUNCHER_HOTKEYS 16
#define LAUNCHER_NAME_SIZE 32

/* LauncherExitAction */
enum {
    LAUNCHER_EXIT_RUNNING = 0,
    LAUNCHER_EXIT_PLAY = 1,
    LAUNCHER_EXIT_QUIT = 2,
    LAUNCHER_EXIT_RELAUNCH = 3
};

/* Views of the shell. */
enum {
    LAUNCHER_VIEW_DASHBOARD = 0,
    LAUNCHER_VIEW_SETTINGS = 1,
    LAUNCHER_VIEW_CONTROLLER = 2,
    LAUNCHER_VIEW_NETPLAY = 3,
    LAUNCHER_VIEW_MODS = 4,
    LAUNCHER_VIEW_ASSIST = 5,
    LAUNCHER_VIEW_CREDITS = 6,
    LAUNCHER_VIEW_COUNT = 7
};

typedef struct LauncherPadButton {
    const char* name;
    int32_t id;
} LauncherPadButton;

typedef struct LauncherPadModeEntry {
    int32_t id;
    const char* label;
    int32_t button_count;
} LauncherPadModeEntry;

/* One console: constant data, one record per console the shared launcher
 * knows. */
typedef struct LauncherSystemProfile {
    const char* id;
    const char* name;
    const char* bind_key; /* the binding store's console key, or null */
    const char* media_word;
    const LauncherPadButton* pad_buttons;
    int32_t pad_button_count;
    const char* pad_image;
    const char* pad_image_analog;
    const char* pad_image_digital;
    int32_t max_players;
    int32_t save_kind;   /* 1 battery save, 2 memory cards */
    int32_t slot_layout; /* above 1: keys have a primary and an alternate slot */
    int32_t spare_word;
    const LauncherPadModeEntry* pad_modes;
    int32_t pad_mode_count;
    int32_t ws_cells_offered;
    int32_t disc_system; /* media is a disc: no ROM hashing, a disc check instead */
    DudedoLauncherDiscVerifyFn verify_fallback;
    uint32_t hotkey_mask;
    const char* const* dashboard_panels;
    const char* const* settings_panels;
    const char* const* controller_panels;
    const char* const* screen_kind_names; /* null: the four default names */
    int32_t screen_kind_count;
    const char* const* rom_patterns;
    int32_t rom_pattern_count;
    const char* picker_label;
    const char* const* renderer_labels; /* two, or null */
    int32_t renderer_word;
    const char* brand_image;
    const char* wordmark_image;
} LauncherSystemProfile;

extern const LauncherSystemProfile kSystemProfilePsx;
extern const LauncherSystemProfile kSystemProfileSnes;
extern const LauncherSystemProfile kSystemProfileN64;
extern const LauncherSystemProfile kSystemProfileGenesis;
extern const LauncherSystemProfile kSystemProfileNes;
extern const LauncherSystemProfile kSystemProfileGba;
extern const LauncherSystemProfile kSystemProfileGbc;
extern const LauncherSystemProfile kSystemProfileGb;
extern const LauncherSystemProfile kSystemProfileNds;
extern const LauncherSystemProfile kSystemProfile_smsgg;
extern const LauncherSystemProfile kSystemProfile_vb;

/* PS1 pad button ids in map-all order. */
extern const int32_t kPsxGamepadBindOrder[24];

typedef struct LauncherMemcardSummary {
    uint16_t used_mask; /* bit i: block i of 15 in use */
    uint8_t created;
    uint8_t formatted;
    uint8_t inspected;
    char failure[192]; /* why the slot's card was refused or the last new card not made; "" when none was */
} LauncherMemcardSummary;

typedef struct LauncherHostAddress {
    char address[64];
    char label[64];
} LauncherHostAddress;

typedef struct LauncherModel {
    /* 1. The game description, copied at init. */
    const char* title;
    const char* region;
    const char* console_name;
    uint8_t widescreen_offered;
    uint8_t msu1_offered;
    uint8_t msu1_prompt;
    uint8_t msu1_done;
    const char* msu1_patch_path;
    const char* msu1_patch_prompt;
    const char* save_ram_path;
    uint8_t solar_offered;
    uint8_t integer_scale_offered;
    uint8_t hdpack_offered;
    uint8_t zapper_offered;
    const char* password_text_path;
    const char* password_save_path;
    int32_t password_file_size;
    int32_t password_offset;
    const char* password_text_label;
    const char* password_save_label;
    char password_text[128];
    uint8_t zapper_mouse;
    uint8_t zapper_crosshair;
    LauncherMemcardSummary memcards[2];
    DudedoLauncherDiscVerifyFn disc_verify;
    DudedoLauncherMemcardInspectFn memcard_inspect;
    DudedoLauncherBiosVerifyFn bios_verify;
    DudedoLauncherPrepareDiscFn prepare_disc;
    DudedoLauncherSetupJobFn prepare_disc_progress;
    DudedoLauncherSetupJobFn rebuild_game;
    DudedoLauncherSetupJobFn pgo_optimize;
    DudedoLauncherSetupJobFn fmv_timing_optimize;
    DudedoLauncherEnsureToolchainFn ensure_toolchain;
    int32_t (*toolchain_is_ready)(void);
    int32_t (*toolchain_update_available)(char* local, size_t local_size, char* remote, size_t remote_size);
    const char* (*toolchain_repair_note)(void);
    DudedoLauncherPersistSetupFn persist_setup;
    DudedoLauncherPersistSetupDiscsFn persist_setup_discs;
    void* persist_user;
    const char* boxart_path;
    int32_t tpak_ports;
    DudedoLauncherTpakInspectFn tpak_inspect;
    DudedoLauncherCTpakInfo tpak_info[4];
    uint8_t tpak_valid[4];
    const char* const* renderer_labels;
    int32_t renderer_count;
    uint8_t mouse_offered;
    uint8_t gyro_offered;
    uint8_t sharp_fractional_offered;
    uint8_t affine_filter_offered;
    uint8_t shader_presets_offered;
    uint8_t netplay_available;
    uint8_t setup_host;
    const DudedoLauncherCNetplayCallbacks* netplay;
    const DudedoLauncherCModProvider* mod_provider;
    /* The mod pages' status line, whole: the reasons of every package the
     * store passed over, paths of any length. */
    std::string mod_error;
    uint8_t mod_installing; /* an install runs beside the frames; the mod pages take no change */
    char play_refusal[4608]; /* why the last PLAY did not start the game, whole (a path of any length);
                                "" when it did or none was pressed */
    int32_t mod_feature_selected;
    int32_t mod_package_selected;
    char mod_search[96]; /* the mod pages' search text, shared by both */
    uint8_t rom_patch_offered;
    const char* patch_cache_dir;
    const char* expected_patched_sha1;
    const char* rom_patch_hint;
    char patch_message[256];
    char patched_rom_path[LAUNCHER_PATH_BYTES];
    char patched_rom_sha1[41];
    const char* const* aspect_labels;
    int32_t aspect_count;
    uint8_t adaptive_view_offered;
    const char* const* display_layouts;
    int32_t display_layout_count;
    int32_t host_shortcuts_offered;
    const char* const* host_shortcut_labels;
    int32_t host_shortcut_count;
    int32_t fast_forward_min;
    int32_t fast_forward_max;
    int32_t max_players;
    uint32_t rom_crc32;
    int32_t has_rom_crc32;
    const uint8_t (*rom_sha256)[32];
    uint64_t rom_sha256_count;
    const char* const* rom_sha1_list;
    uint64_t rom_sha1_count;
    uint8_t pad_modes;
    uint8_t pad_modes_selectable;
    int32_t default_pad_mode;
    int32_t aspect_mask;
    uint8_t window_size_offered;
    uint8_t renderer_offered;
    uint8_t supersampling_offered;
    uint8_t antialiasing_offered;
    uint8_t texture_filter_offered;
    uint8_t fmv_filter_offered;
    uint8_t screen_model_offered;
    uint8_t frame_interpolation_offered;
    uint8_t audio_options_offered;
    uint8_t skip_fmv_offered;
    uint8_t perspective_offered;
    uint8_t rewind_offered;
    uint8_t vsync_offered;
    uint8_t bios_selectable;
    uint8_t deadzone_steps;
    uint8_t device_locked;
    uint8_t identity_offered;
    uint8_t assist_tools_offered;
    int32_t binding_page_option;
    const char* identity_hint;
    const char* assist_tools_text;
    const char* credits_text;
    const char* icon_path;
    const char* media_word;
    const char* const* languages;
    int32_t language_count;
    const char* const* audio_devices;
    int32_t audio_device_count;
    uint8_t has_generate;
    uint8_t setup_required;
    const char* generate_title;
    const char* prepare_label;
    const char* prepare_hint;

    /* 2. The console profile. */
    const LauncherSystemProfile* profile;

    /* 3. ROM and disc roster. */
    uint8_t rom_set;
    char rom_path[LAUNCHER_PATH_BYTES];
    char rom_sha1[41];
    char rom_name[128];
    char rom_size_text[48];
    uint8_t rom_crc_ok;
    uint8_t rom_sha256_ok;
    uint8_t rom_sha1_ok;
    const SetupDiscEntry* discs;
    int32_t disc_count;
    int32_t disc_selected;
    char disc_override[8][LAUNCHER_PATH_BYTES];
    char disc_label[8][32];
    DudedoLauncherCDiscVerify disc_check;
    /* While the window is up the disc check runs on a worker thread (a
     * game that declares its disc's CRC-32 reads the whole image): pending
     * is set until its result lands, and disc_check stays zeroed till then. */
    uint8_t disc_check_async;
    uint8_t disc_check_pending;

    /* 4. The settings block and its defaults. */
    DudedoLauncherCSettings settings;
    DudedoLauncherCSettings defaults;
    uint8_t can_restore_defaults;

    /* 5. Shell. */
    uint32_t view;
    int32_t exit_action;
    int32_t selected_player;
    uint8_t restore_confirm_open;
    uint8_t skip_confirm_open;

    /* 6. Setup, jobs and the BIOS choice. */
    uint8_t job_busy;
    float job_spinner;
    float job_progress;
    char job_title[128];
    char job_label[256];
    char job_status[256];
    uint8_t build_done;
    char relaunch_path[LAUNCHER_PATH_BYTES]; /* whole, or empty when the build named one the system cannot open */
    uint8_t wizard_open;
    int32_t wizard_step;
    uint8_t pgo_confirm_open;
    uint8_t fmv_timing_confirm_open;
    uint8_t toolchain_auto_download;
    uint8_t toolchain_ready;
    uint8_t toolchain_update_pending;
    uint8_t toolchain_update_skipped;
    char toolchain_zip_path[LAUNCHER_PATH_BYTES];
    char toolchain_local_version[64];
    char toolchain_remote_version[64];
    char toolchain_note[256]; /* the setup host's repair note while the tools are not ready; empty otherwise */
    uint8_t build_after_generate;
    uint8_t restart_after_build;
    uint8_t generate_required;
    uint8_t toolchain_step;
    const char* generate_busy_label;
    const char* generate_done_label;
    const char* rebuild_busy_label;
    const char* rebuild_done_label;
    const char* pgo_busy_label;
    const char* pgo_done_label;
    const char* fmv_timing_busy_label;
    const char* fmv_timing_done_label;
    uint8_t bios_ok;
    uint8_t bios_warning;
    uint8_t bios_needs_rebuild;
    char bios_message[256];
    const char* bios_refusal; /* the host's words on the player's BIOS it could not offer; null once answered */
    uint8_t bios_confirm_open;
    char bios_pending_path[LAUNCHER_PATH_BYTES];
    uint8_t wizard_reopen_after_bios;
    uint8_t bios_restore_armed;
    char bios_saved_path[LAUNCHER_PATH_BYTES];
    uint8_t bios_play_prompt_open;

    /* 7. The netplay lobby pages. */
    char lobby_player_name[64];
    char lobby_url[256];
    char lobby_title[96];
    char room_password[64];
    char host_port[16];
    char detected_ip[64];
    char preferred_ip[64];
    int32_t host_address_count;
    LauncherHostAddress host_addresses[8];
    char lobby_endpoint[96];
    char peer_ip[64];
    char peer_port[16];
    char join_password[64];
    char netplay_status[160];
    char netplay_disc_message[160];
    char public_ip[64];
    char join_lobby_text[96];
    uint8_t join_lobby_present;
    uint8_t auto_connect;
    uint8_t name_dialog_open;
    uint8_t name_gate;
    uint8_t host_dialog_open;
    uint8_t join_password_open;
    uint8_t lan_lobby;
    uint8_t lan_only;
    uint8_t lobby_list_requested;
    uint8_t net_settings_open;
    uint8_t net_mods_open;
    uint8_t public_ip_fetched;
    uint8_t lobby_flag;
    uint8_t relay_forced;
    uint8_t rollback_enabled;
    uint8_t input_delay_manual;
    uint8_t input_prediction_manual;
    int32_t lobby_selected;
    int32_t input_delay;
    int32_t input_prediction;
    int32_t host_max_players;
    int32_t room_seat_count;

    /* 8. Per player: the opened gamepad. */
    int32_t pad_device_id[LAUNCHER_PLAYERS];
    char pad_name[LAUNCHER_PLAYERS][64];

    /* 9. Binding capture. */
    uint8_t capture_active;
    uint8_t capture_is_pad;
    uint8_t map_all_active;
    uint8_t wait_for_rest;
    uint8_t capture_mouse_ok;
    uint8_t camera_capture;
    uint8_t shortcut_capture;
    uint8_t hotkey_capture;
    int32_t capture_target;
    int32_t capture_slot;
    int32_t map_all_step;
    int32_t camera_index;
    int32_t hotkey_index;

    /* 10. Binding names shown (filled by the binding stores). */
    char key_names[LAUNCHER_PLAYERS][LAUNCHER_BUTTONS][LAUNCHER_NAME_SIZE];
    char key_alt_names[LAUNCHER_PLAYERS][LAUNCHER_BUTTONS][LAUNCHER_NAME_SIZE];
    char pad_names[LAUNCHER_PLAYERS][LAUNCHER_BUTTONS][LAUNCHER_NAME_SIZE];
    char camera_names[LAUNCHER_CAMERA_BINDS][LAUNCHER_NAME_SIZE];
    char hotkey_names[LAUNCHER_HOTKEYS][LAUNCHER_NAME_SIZE];
} LauncherModel;

/* --- Model, views and defaults --- */
/* Every field zero and the status line empty, as `new LauncherModel()`
 * makes it (a model holds a string: it is never cleared by memset). */
void launcher_model_clear(LauncherModel* m);
void launcher_model_init(LauncherModel* m, const DudedoLauncherCSettings* settings,
                         const DudedoLauncherCGameInfo* info, const char* rom_path);
DudedoLauncherCSettings* launcher_model_commit(const LauncherModel* m, DudedoLauncherCSettings* dst);
void launcher_model_set_view(LauncherModel* m, uint32_t view);
void launcher_model_open_config(LauncherModel* m, int32_t player);
const char* launcher_view_name(int32_t view);
int32_t launcher_model_can_restore_defaults(const LauncherModel* m);
void launcher_model_request_restore_defaults(LauncherModel* m);
void launcher_model_restore_defaults(LauncherModel* m);
void launcher_model_cancel_restore_defaults(LauncherModel* m);

/* --- Settings actions and labels --- */
void launcher_model_cycle_scale(LauncherModel* m);
const char* launcher_model_scale_label(const LauncherModel* m);
void launcher_model_toggle_filter(LauncherModel* m);
void launcher_model_cycle_scaling_filter(LauncherModel* m);
const char* launcher_model_scaling_filter_label(const LauncherModel* m);
void launcher_model_toggle_affine_filter(LauncherModel* m);
void launcher_model_toggle_widescreen(LauncherModel* m);
void launcher_model_toggle_adaptive_view(LauncherModel* m);
void launcher_model_cycle_view_mode(LauncherModel* m);
const char* launcher_model_view_mode_label(const LauncherModel* m);
void launcher_model_cycle_aspect(LauncherModel* m);
const char* launcher_model_aspect_label(const LauncherModel* m);
int32_t launcher_model_aspect_offered(const LauncherModel* m, int32_t aspect);
void launcher_model_cycle_display_layout(LauncherModel* m);
const char* launcher_model_display_layout_label(const LauncherModel* m);
int32_t launcher_model_ws_cells_delta(LauncherModel* m, int32_t delta);
const char* launcher_model_ws_cells_label(const LauncherModel* m);
void launcher_model_cycle_window_size(LauncherModel* m);
const char* launcher_model_window_size_label(const LauncherModel* m);
void launcher_model_toggle_renderer(LauncherModel* m);
const char* launcher_model_renderer_label(const LauncherModel* m);
void launcher_model_cycle_supersampling(LauncherModel* m);
const char* launcher_model_supersampling_label(const LauncherModel* m);
void launcher_model_cycle_aa(LauncherModel* m);
const char* launcher_model_aa_label(const LauncherModel* m);
void launcher_model_toggle_texture_filter(LauncherModel* m);
const char* launcher_model_texture_filter_label(const LauncherModel* m);
void launcher_model_cycle_fmv_filter(LauncherModel* m);
const char* launcher_model_fmv_filter_label(const LauncherModel* m);
void launcher_model_set_shader_path(LauncherModel* m, const char* path);
void launcher_model_clear_shader_path(LauncherModel* m);
void launcher_model_toggle_geometry_correction(LauncherModel* m);
int32_t launcher_model_geometry_correction_inert(const LauncherModel* m);
void launcher_model_toggle_perspective_texturing(LauncherModel* m);
void launcher_model_cycle_screen_kind(LauncherModel* m);
const char* launcher_model_screen_kind_label(const LauncherModel* m);
void launcher_model_toggle_frame_interp(LauncherModel* m);
void launcher_model_cycle_interp_fps(LauncherModel* m);
const char* launcher_model_interp_fps_label(const LauncherModel* m);
void launcher_model_toggle_integer_scale(LauncherModel* m);
void launcher_model_cycle_vsync(LauncherModel* m);
const char* launcher_model_vsync_label(const LauncherModel* m);
void launcher_model_cycle_fullscreen(LauncherModel* m);
const char* launcher_model_fullscreen_label(const LauncherModel* m);
void launcher_model_toggle_fullscreen(LauncherModel* m);
void launcher_model_cycle_freq(LauncherModel* m);
const char* launcher_model_freq_label(const LauncherModel* m);
void launcher_model_volume_delta(LauncherModel* m, int32_t delta);
void launcher_model_toggle_spu_hq(LauncherModel* m);
void launcher_model_toggle_skip_fmv(LauncherModel* m);
void launcher_model_toggle_turbo_loads(LauncherModel* m);
void launcher_model_cycle_language(LauncherModel* m);
const char* launcher_model_language_label(const LauncherModel* m);
void launcher_model_toggle_rewind_enabled(LauncherModel* m);
void launcher_model_cycle_rewind_depth(LauncherModel* m);
const char* launcher_model_rewind_depth_label(const LauncherModel* m);
void launcher_model_cycle_rewind_interval(LauncherModel* m);
const char* launcher_model_rewind_interval_label(const LauncherModel* m);
void launcher_model_cycle_deadzone_pct(LauncherModel* m);
const char* launcher_model_deadzone_pct_label(const LauncherModel* m);
void launcher_model_request_skip_toggle(LauncherModel* m);
void launcher_model_skip_confirm(LauncherModel* m);
void launcher_model_skip_cancel(LauncherModel* m);

/* --- Disc roster and ROM --- */
int32_t launcher_model_disc_count(const LauncherModel* m);
int32_t launcher_model_disc_selected(const LauncherModel* m);
int32_t launcher_model_disc_number(const LauncherModel* m, int32_t i);
const char* launcher_model_disc_label(LauncherModel* m, int32_t i);
const char* launcher_model_disc_path(const LauncherModel* m, int32_t i);
const char* launcher_model_disc_suggested_name(const LauncherModel* m, int32_t i);
int32_t launcher_model_disc_ready(const LauncherModel* m, int32_t i);
int32_t launcher_model_discs_ready_count(const LauncherModel* m);
int32_t launcher_model_set_rom(LauncherModel* m, const char* path);
void launcher_model_select_disc(LauncherModel* m, int32_t i);
void launcher_model_set_disc_path(LauncherModel* m, int32_t i, const char* path);
int32_t launcher_model_autofill_sibling_discs(LauncherModel* m);
const char* launcher_model_rom_path(const LauncherModel* m);
const char* launcher_model_effective_rom_path(const LauncherModel* m);
int32_t launcher_model_rom_verified(const LauncherModel* m);

/* --- Input sources, bindings and capture --- */
void launcher_model_set_source(LauncherModel* m, int32_t player, int32_t kind, int32_t device_id,
                               const char* name, const char* guid);
void launcher_model_cycle_player_src(LauncherModel* m, int32_t player);
void launcher_model_set_pad_mode(LauncherModel* m, int32_t player, int32_t mode);
int32_t launcher_model_active_button_count(const LauncherModel* m, int32_t player);
void launcher_model_deadzone_delta(LauncherModel* m, int32_t player, int32_t delta);
const char* launcher_model_player_src_label(const LauncherModel* m, int32_t player);
const char* launcher_button_name(int32_t i);
const char* launcher_hotkey_name(int32_t i);
void launcher_model_set_mouse_source(LauncherModel* m, int32_t enabled);
void launcher_model_set_mouse_sensitivity(LauncherModel* m, float value);
void launcher_model_toggle_mouse_invert_x(LauncherModel* m);
void launcher_model_toggle_mouse_invert_y(LauncherModel* m);
void launcher_model_set_mouse_bind(LauncherModel* m, int32_t button, int32_t value);
void launcher_model_set_gyro_sensitivity(LauncherModel* m, float value);
void launcher_model_begin_capture(LauncherModel* m, int32_t button);
void launcher_model_begin_capture_slot(LauncherModel* m, int32_t button, int32_t slot);
void launcher_model_begin_pad_capture(LauncherModel* m, int32_t button);
void launcher_model_begin_map_all(LauncherModel* m);
void launcher_model_map_all_advance(LauncherModel* m);
void launcher_model_begin_assist_capture(LauncherModel* m, int32_t shortcut, int32_t pad);
void launcher_model_set_captured_key(LauncherModel* m, int32_t code);
void launcher_model_set_captured_pad(LauncherModel* m, int32_t code);
void launcher_model_cancel_capture(LauncherModel* m);
void launcher_model_begin_hk_capture(LauncherModel* m, int32_t hotkey);
void launcher_model_cancel_hk_capture(LauncherModel* m);
void launcher_model_begin_camera_capture(LauncherModel* m, int32_t slot);
void launcher_model_cancel_camera_capture(LauncherModel* m);
void launcher_model_reset_player_bindings(LauncherModel* m, int32_t player);
void launcher_model_reset_assist_bindings(LauncherModel* m);

/* --- Memory cards, multitap and the Transfer Pak summaries --- */
void launcher_model_set_memcard_path(LauncherModel* m, int32_t slot, const char* path);
void launcher_model_toggle_memcard(LauncherModel* m, int32_t slot);
int32_t launcher_model_multitap_available(const LauncherModel* m);
int32_t launcher_model_multitap_enabled(const LauncherModel* m);
void launcher_model_toggle_multitap(LauncherModel* m);
int32_t launcher_model_visible_player_count(const LauncherModel* m);
int32_t launcher_model_multitap_analog_available(const LauncherModel* m);
int32_t launcher_model_multitap_analog_enabled(const LauncherModel* m);
void launcher_model_toggle_multitap_analog(LauncherModel* m);
/* Writes a blank formatted card to path (replacing a card there, which the
 * save dialog has had the player confirm) and selects it. */
void launcher_model_new_memcard(LauncherModel* m, int32_t slot, const char* path);

/* --- The other consoles' features --- */
void launcher_model_set_tpak_rom(LauncherModel* m, int32_t port, const char* path);
void launcher_model_set_tpak_save(LauncherModel* m, int32_t port, const char* path);
void launcher_model_clear_tpak(LauncherModel* m, int32_t port);
int32_t launcher_model_tpak_enabled(const LauncherModel* m, int32_t port);
void launcher_model_toggle_tpak(LauncherModel* m, int32_t port);
/* The current save is copied to "<save>.bak" first; without that copy the
 * save is left as it is. */
void launcher_model_import_sram(LauncherModel* m, const char* source);
void launcher_model_clear_sram(LauncherModel* m);
void launcher_model_set_audio_device(LauncherModel* m, const char* name);
const char* launcher_model_audio_device_label(const LauncherModel* m);
void launcher_model_toggle_msu1(LauncherModel* m);
void launcher_model_set_msu1_dir(LauncherModel* m, const char* path);
void launcher_model_apply_msu1_patch(LauncherModel* m);
void launcher_model_skip_msu1_patch(LauncherModel* m);
void launcher_model_set_solar_zip(LauncherModel* m, const char* text);
void launcher_model_set_solar_country(LauncherModel* m, const char* text);
void launcher_model_set_solar_source(LauncherModel* m, int32_t source);
void launcher_model_set_solar_manual_step(LauncherModel* m, int32_t step);
void launcher_model_set_solar_full_sun(LauncherModel* m, int32_t watts);
void launcher_model_toggle_hdpack(LauncherModel* m);
void launcher_model_set_hdpack_dir(LauncherModel* m, const char* path);
void launcher_model_toggle_zapper_mouse(LauncherModel* m);
void launcher_model_toggle_zapper_crosshair(LauncherModel* m);
void launcher_model_password_reload(LauncherModel* m);
void launcher_model_password_commit(LauncherModel* m, const char* text);
void launcher_model_set_rom_patch(LauncherModel* m, const char* path);
void launcher_model_clear_rom_patch(LauncherModel* m);
void launcher_model_toggle_rom_patch(LauncherModel* m);
/* Run before PLAY: 1 when the game may start with the effective ROM path
 * (the verified patched copy in the cache when patching is on), 0 with the
 * reason in patch_message. */
int32_t launcher_model_prepare_rom_patch(LauncherModel* m);

/* --- Setup jobs: one at a time, on a worker thread, polled each frame --- */
typedef struct PrepJob PrepJob;
void launcher_model_start_prepare_disc(LauncherModel* m, const char* path);
void launcher_model_start_rebuild(LauncherModel* m);
void launcher_model_request_pgo_optimize(LauncherModel* m);
void launcher_model_pgo_confirm_cancel(LauncherModel* m);
void launcher_model_pgo_confirm_accept(LauncherModel* m);
void launcher_model_request_fmv_timing_optimize(LauncherModel* m);
void launcher_model_fmv_timing_confirm_cancel(LauncherModel* m);
void launcher_model_fmv_timing_confirm_accept(LauncherModel* m);
int32_t launcher_model_can_advance_toolchain(const LauncherModel* m);
void launcher_model_skip_toolchain_update(LauncherModel* m);
void launcher_model_start_ensure_toolchain(LauncherModel* m);
/* Once per frame: takes progress and, once the worker is done, the result
 * (a successful generate may chain a rebuild at once). No allocation. */
void launcher_model_poll_prepare_disc(LauncherModel* m);
/* Once per frame: takes the result of a disc check that ran on the worker,
 * when it is for the disc still chosen. */
void launcher_model_poll_disc_check(LauncherModel* m);
/* Turns the worker for disc checks on (the window's frame loop polls) or
 * off; turning it off waits for a check still running and drops its
 * result. */
void launcher_model_set_disc_check_async(LauncherModel* m, int32_t on);
/* The worker's body (job: the PrepJob) and the progress callback handed to
 * the host (user: the PrepJob). */
int32_t prep_thread_main(void* job);
void prep_progress_cb(void* user, float fraction, const char* text);

/* --- The BIOS choice and the setup gates --- */
void launcher_model_refresh_bios_status(LauncherModel* m);
void launcher_model_set_bios_path(LauncherModel* m, const char* path);
/* The player's choice. Paths are compared byte for byte after resolving
 * them, so another spelling of the same file changes nothing while a name
 * that differs in letter case is another file. */
void launcher_model_request_bios_path(LauncherModel* m, const char* path);
void launcher_model_bios_confirm_cancel(LauncherModel* m);
void launcher_model_bios_confirm_accept(LauncherModel* m);
int32_t launcher_model_bios_blocks_play(const LauncherModel* m);
void launcher_model_bios_play_prompt(LauncherModel* m);
void launcher_model_bios_play_cancel(LauncherModel* m);
void launcher_model_bios_play_use_openbios(LauncherModel* m);
void launcher_model_bios_play_generate(LauncherModel* m);
int32_t launcher_model_setup_media_confirm_only(const LauncherModel* m);
int32_t launcher_model_can_finish_setup(const LauncherModel* m);
void launcher_model_finish_setup(LauncherModel* m);
int32_t launcher_model_can_launch(const LauncherModel* m);
int32_t launcher_model_netplay_disc_ok(const LauncherModel* m);

/* --- Setup sidecars and file utilities --- */
void lm_persist_setup_sidecars(const LauncherModel* m);
/* Writes value and a line feed to folder/name through an atomic replace, or
 * deletes it for an empty value. Returns 1 done (nothing to do counts),
 * 0 when the file could not be written or removed. */
int32_t lm_write_sidecar_in_dir(const char* folder, const char* name, const char* value);
int32_t lm_read_whole_file(const char* path, uint8_t** out, size_t* size);
int32_t lm_path_stem(const char* path, char out[128]);
/* Copies through a temporary file in the target's folder that replaces the
 * target only once every byte is written and closed. 1 copied, 0 failed
 * (the target is then as it was). */
int32_t lm_copy_file(const char* src, const char* dst);
int32_t lps_streq_ci(const char* a, const char* b);

PSX_EXTERN_C_END

#endif
