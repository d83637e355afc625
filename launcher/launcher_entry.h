/* The launcher's flat entry as the runtime calls it, the records passed in
 * and out, and the setup host's forwarding and relaunch. The launcher window
 * itself is launcher_ui.h's. */
#ifndef KESTROVAN_LAUNCHER_LAUNCHER_ENTRY_H
#define KESTROVAN_LAUNCHER_LAUNCHER_ENTRY_H

#include "host/netplay.h"
#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* LauncherRunResult */
enum {
    LAUNCHER_RESULT_PLAY = 0,
    LAUNCHER_RESULT_CLOSED = 1,
    LAUNCHER_RESULT_FAILED = 2,
    LAUNCHER_RESULT_RELAUNCH = 3
};

#define LAUNCHER_PLAYERS 8
/* The paths the runtime hands over and takes back (BIOS, memory cards,
 * the chosen disc) hold any path the system opens (PATH_MAX): a path is
 * used whole or refused with its reason, never cut. */
#define LAUNCHER_PATH_BYTES 4096
#define LAUNCHER_BUTTONS 24

/* The settings block handed into the launcher and back after PLAY. Fixed
 * size, zero-filled by the caller, texts NUL-terminated. The launcher is
 * shared with builds for other consoles, so the block also carries their
 * settings; this runtime reads only what settings.toml keeps. */
typedef struct DudedoLauncherCSettings {
    int32_t video_mode;
    int32_t window_scale;
    int32_t fullscreen; /* 0 off, 1 borderless, 2 exclusive */
    int32_t spare;
    int32_t linear_filter;
    int32_t widescreen;
    int32_t widescreen_copy;
    int32_t spare_one;
    int32_t audio_frequency;
    int32_t volume;
    int32_t source[LAUNCHER_PLAYERS]; /* 0 none, 1 keyboard, 2 gamepad */
    int32_t deadzone[LAUNCHER_PLAYERS]; /* percent */
    int32_t skip_launcher;
    int32_t msu1_enabled;
    char msu1_dir[512];
    int32_t pad_mode[LAUNCHER_PLAYERS]; /* PS1: 1 analog, 2 digital */
    int32_t aspect_index;
    int32_t window_width;
    int32_t renderer;
    int32_t supersampling;
    int32_t antialiasing;
    int32_t texture_filtering;
    int32_t screen_kind;
    int32_t frame_interpolation;
    int32_t frame_interpolation_fps;
    int32_t spu_hq;
    int32_t auto_skip_fmv;
    int32_t turbo_loads;
    int32_t language_index;
    char bios_path[LAUNCHER_PATH_BYTES];
    char memcard_path[2][LAUNCHER_PATH_BYTES];
    int32_t memcard_enabled[2];
    char audio_device[128];
    char tpak_rom[4][512];
    char tpak_save[4][512];
    int32_t tpak_enabled[4]; /* 1 on, -1 off, 0 on when a cartridge is set */
    int32_t mouse_enabled;
    float mouse_sensitivity;
    int32_t mouse_invert_x;
    int32_t mouse_invert_y;
    int32_t mouse_bind[3];
    int32_t integer_scale;
    int32_t hdpack_enabled;
    char hdpack_dir[512];
    int32_t ws_cells;
    int32_t adaptive_view;
    char player_name[64];
    NetplayConfig netplay;
    char gamepad_guid[LAUNCHER_PLAYERS][40];
    float gyro_sensitivity;
    int32_t sharp_fractional;
    int32_t affine_filter;
    char solar_zip[16];
    char solar_country[8];
    int32_t solar_source;
    int32_t solar_manual_step;
    int32_t solar_full_sun;
    int32_t display_layout;
    int32_t geometry_correction;
    int32_t perspective_texturing;
    int32_t multitap;
    int32_t multitap_analog;
    int32_t assist_tools_enabled;
    int32_t key_bind[LAUNCHER_PLAYERS][LAUNCHER_BUTTONS];
    int32_t pad_bind[LAUNCHER_PLAYERS][LAUNCHER_BUTTONS];
    int32_t fast_forward_speed;
    int32_t shortcut_key[8];
    int32_t shortcut_pad[8];
    int32_t rewind_depth;
    int32_t rewind_interval;
    char identity_name[64];
    char shader_path[512];
    int32_t fmv_filter; /* 1 nearest, 2 bilinear, 3 sharp, 4 bicubic */
    int32_t vsync;      /* 1 on, 2 off, 3 adaptive */
    int32_t rom_patch_enabled;
    char rom_patch_path[512];
    char patch_source_path[LAUNCHER_PATH_BYTES]; /* the disc path, whole */
    char patched_sha1[41];
    char patched_crc32[9];
    int32_t rewind;
    int32_t disc_number; /* 1-based, 0 none */
} DudedoLauncherCSettings;

/* The offsets start-up fills and reads back; hosts built against the block
 * depend on them. */
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCSettings, audio_frequency) == 32, "settings block layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCSettings, source) == 40, "settings block layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCSettings, skip_launcher) == 104, "settings block layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCSettings, pad_mode) == 624, "settings block layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCSettings, language_index) == 704, "settings block layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCSettings, bios_path) == 708, "settings block layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCSettings, memcard_enabled) == 12996, "settings block layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCSettings, player_name) == 17800, "settings block layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCSettings, netplay) == 17864, "settings block layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCSettings, gamepad_guid) == 18044, "settings block layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCSettings, geometry_correction) == 18416, "settings block layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCSettings, shortcut_pad) == 20008, "settings block layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCSettings, rewind_depth) == 20040, "settings block layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCSettings, fmv_filter) == 20624, "settings block layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCSettings, rewind) == 25296, "settings block layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCSettings, disc_number) == 25300, "settings block layout");
PSX_STATIC_ASSERT(sizeof(DudedoLauncherCSettings) == 25304, "settings block layout");

/* The answer of the BIOS check. */
typedef struct DudedoLauncherCBiosVerify {
    int32_t ok;
    int32_t crc_warning; /* 512 KiB but not the validated retail dump */
    char message[160];
    int32_t needs_rebuild; /* a valid BIOS the linked code backend lacks */
} DudedoLauncherCBiosVerify;

/* The answer of the disc check; verdict 0 means no check has run. */
typedef struct DudedoLauncherCDiscVerify {
    char serial[16];
    char region[8];
    int32_t iso_header;
    int32_t verdict; /* 1 ok, 2 warning, 3 bad */
    int32_t track_count;
    int32_t netplay_ok;
    char fingerprint[65];
    char message[160];
    /* The serial and the region are the ones this game expects (a check
     * that leaves them 0 claims no match). */
    int32_t serial_ok;
    int32_t region_ok;
} DudedoLauncherCDiscVerify;

/* The memory-card summary. */
typedef struct DudedoLauncherCMemcard {
    int32_t formatted;
    int32_t used_blocks; /* 0..15 */
    uint8_t block_used[15];
} DudedoLauncherCMemcard;

/* The summary of a Transfer Pak cartridge. */
typedef struct DudedoLauncherCTpakInfo {
    char title[96];
    char trainer[32];
    char trainer_id[16];
    int32_t picture; /* 1..4 one of the cartridge pictures, else generic */
    int32_t extra;
} DudedoLauncherCTpakInfo;

/* One disc of the game's disc set. */
typedef struct SetupDiscEntry {
    int32_t number; /* 1-based */
    const char* label; /* null: "Disc %d" */
    const char* path;
} SetupDiscEntry;

/* Progress of a long setup operation: fraction 0..1 or -1 when the step
 * cannot tell; a null text keeps the previous one. */
typedef void (*SetupProgressFn)(void* user, float fraction, const char* text);

/* --- The launcher's view of mods: one flat table and flat records. --- */

typedef struct DudedoLauncherCModAuthorLink {
    char name[64];
    char url[256];
} DudedoLauncherCModAuthorLink;

typedef struct DudedoLauncherCModPackage {
    char id[96];
    char version[32];
    char name[128];
    char author[96];
    DudedoLauncherCModAuthorLink author_links[8];
    int32_t author_link_count;
    char description[512];
    char license[64];
    char source_name[128];
    char source_url[256];
    char notice[256];
    int32_t enabled;
    int32_t option_count;
    int32_t removable;
    int32_t has_notice;
} DudedoLauncherCModPackage;

typedef struct DudedoLauncherCModVersion {
    char version[32];
    int32_t selected;
    int32_t removable;
} DudedoLauncherCModVersion;

typedef struct DudedoLauncherCModOption {
    char id[96];
    char label[128];
    char description[512];
    char group[96];
    char value[128];
    char default_value[128];
    int32_t type; /* 0 boolean, 1 choice, 2 integer, 3 free text */
    int64_t min;
    int64_t max;
    int64_t step;
    int32_t choice_count;
    int32_t disabled;
} DudedoLauncherCModOption;

typedef struct DudedoLauncherCModChoice {
    char value[128];
    char label[128];
} DudedoLauncherCModChoice;

typedef struct DudedoLauncherCModFeature {
    char id[96];
    char package_id[96];
    char package_version[32];
    char package_name[128];
    char name[128];
    char author[96];
    DudedoLauncherCModAuthorLink author_links[8];
    int32_t author_link_count;
    char description[512];
    char source_name[128];
    char source_url[256];
    char group[96];
    char diagnostic[256];
    int32_t enabled;
    int32_t option_count;
    int32_t has_diagnostic;
    int32_t camera_input;
    int32_t hidden;
} DudedoLauncherCModFeature;

typedef struct DudedoLauncherCModDiagnostic {
    int32_t severity; /* 2 error */
    char resource[192];
    char message[512];
    char other_package[96];
    char other_feature[96];
} DudedoLauncherCModDiagnostic;

typedef struct DudedoLauncherCModResource {
    char id[96];
    char label[128];
    char description[512];
    char path[LAUNCHER_PATH_BYTES]; /* whole, or empty with status saying why */
    char status[256];
    char file_patterns[128];
    char file_description[128];
    int32_t required;
    int32_t present;
    char format[64];
} DudedoLauncherCModResource;

/* The mod operations offered to the launcher; a null slot is not offered.
 * Every operation gets `user` first. Gets answer 1 filled / 0 nothing at
 * that index, mutators 1 done / 0 failed (then `error` says why). */
typedef struct DudedoLauncherCModProvider {
    void* user;
    int32_t (*package_count)(void* user);
    int32_t (*package_get)(void* user, int32_t index, DudedoLauncherCModPackage* out);
    int32_t (*option_get)(void* user, const char* package_id, int32_t index, DudedoLauncherCModOption* out);
    int32_t (*choice_get)(void* user, const char* package_id, const char* option_id, int32_t index,
                          DudedoLauncherCModChoice* out);
    int32_t (*version_count)(void* user, const char* package_id);
    int32_t (*version_get)(void* user, const char* package_id, int32_t index, DudedoLauncherCModVersion* out);
    int32_t (*install)(void* user, const char* archive_path);
    int32_t (*remove)(void* user, const char* package_id, const char* version);
    int32_t (*enable)(void* user, const char* package_id, int32_t enabled);
    int32_t (*select)(void* user, const char* package_id, const char* version);
    int32_t (*set_option)(void* user, const char* package_id, const char* option_id, const char* value);
    int32_t (*commit)(void* user, const char* disc_path);
    const char* (*error)(void* user);
    int32_t (*feature_count)(void* user);
    int32_t (*feature_get)(void* user, int32_t index, DudedoLauncherCModFeature* out);
    int32_t (*feature_option_get)(void* user, const char* package_id, const char* feature_id, int32_t index,
                                  DudedoLauncherCModOption* out);
    int32_t (*feature_choice_get)(void* user, const char* package_id, const char* feature_id,
                                  const char* option_id, int32_t index, DudedoLauncherCModChoice* out);
    int32_t (*feature_enable)(void* user, const char* package_id, const char* feature_id, int32_t enabled);
    int32_t (*feature_set_option)(void* user, const char* package_id, const char* feature_id,
                                  const char* option_id, const char* value);
    int32_t (*diagnostic_count)(void* user, const char* package_id, const char* feature_id);
    int32_t (*diagnostic_get)(void* user, const char* package_id, const char* feature_id, int32_t index,
                              DudedoLauncherCModDiagnostic* out);
    const char* install_extension;    /* null or empty: ".psxmod" */
    const char* install_filter_label; /* null or empty: "Kestrovan mod package (.psxmod)" */
    int32_t (*commit_netplay)(void* user, const char* disc_path);
    int32_t (*feature_resource_count)(void* user, const char* package_id, const char* feature_id);
    int32_t (*feature_resource_get)(void* user, const char* package_id, const char* feature_id, int32_t index,
                                    DudedoLauncherCModResource* out);
    int32_t (*feature_resource_set_path)(void* user, const char* package_id, const char* feature_id,
                                         const char* resource_id, const char* path);
    /* `install` beside the launcher's frames: install_start hands the
     * archive to a worker and answers 1 started / 0 refused (then `error`
     * says why); install_poll, once per frame after that, answers 0 while
     * the install runs, and once it ended takes its result into the
     * provider's state: 1 installed, -1 failed (then `error` says why). */
    int32_t (*install_start)(void* user, const char* archive_path);
    int32_t (*install_poll)(void* user);
} DudedoLauncherCModProvider;

PSX_STATIC_ASSERT(offsetof(DudedoLauncherCModProvider, install_extension) == 22 * sizeof(void*),
                  "mod provider slot order");
PSX_STATIC_ASSERT(sizeof(DudedoLauncherCModProvider) == 30 * sizeof(void*), "mod provider slot order");

/* --- The netplay service (absent in this offline build). --- */

/* The records the provider fills. The launcher zeroes each record before
 * the call and treats every text in it as untrusted: cut to its field and
 * terminated before use, drawn as text only. */

/* One lobby of the list; an id beginning "lan:" is a LAN or typed-in lobby
 * ("lan:" address ":" port). */
typedef struct DudedoLauncherCNetplayLobby {
    char id[40];
    char name[64];
    char game[96];
    int32_t players;
    int32_t max_players;
    int32_t locked;     /* a password is set */
    int32_t latency_ms; /* negative: unknown */
    int32_t kind;       /* 1: two linked consoles */
} DudedoLauncherCNetplayLobby;

PSX_STATIC_ASSERT(offsetof(DudedoLauncherCNetplayLobby, players) == 200, "lobby record layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCNetplayLobby, max_players) == 204, "lobby record layout");
PSX_STATIC_ASSERT(sizeof(DudedoLauncherCNetplayLobby) == 220, "lobby record layout");

/* One member of the current lobby. */
typedef struct DudedoLauncherCNetplayMember {
    uint32_t seat; /* 0..7 */
    char name[64]; /* empty: none */
    uint32_t mods_ready;
    uint32_t is_host;
    int32_t latency_ms; /* negative: unknown */
    uint32_t is_local;
    uint32_t has_bios_info;
    uint32_t has_scph_dump;
    uint32_t uses_openbios;
} DudedoLauncherCNetplayMember;

PSX_STATIC_ASSERT(offsetof(DudedoLauncherCNetplayMember, mods_ready) == 68, "member record layout");
PSX_STATIC_ASSERT(sizeof(DudedoLauncherCNetplayMember) == 96, "member record layout");

/* A local address offered for hosting. */
typedef struct DudedoLauncherCNetplayLocalAddress {
    char address[64];
    char label[64]; /* may be empty */
} DudedoLauncherCNetplayLocalAddress;

PSX_STATIC_ASSERT(sizeof(DudedoLauncherCNetplayLocalAddress) == 128, "local address record layout");

/* One entry of the host's mod plan. */
typedef struct DudedoLauncherCNetplayModPlanEntry {
    char id[96];
    char version[32];
    char name[64];
    uint32_t installed;
    char reason[96];
    uint32_t built_in;
    uint32_t reserved;
} DudedoLauncherCNetplayModPlanEntry;

PSX_STATIC_ASSERT(offsetof(DudedoLauncherCNetplayModPlanEntry, installed) == 192, "plan entry layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCNetplayModPlanEntry, built_in) == 292, "plan entry layout");
PSX_STATIC_ASSERT(sizeof(DudedoLauncherCNetplayModPlanEntry) == 300, "plan entry layout");

/* A user pointer followed by 66 operation slots; any slot may be null. */
typedef struct DudedoLauncherCNetplayCallbacks {
    void* user;
    const char* (*lobby_url)(void* user);
    void (*set_lobby_url)(void* user, const char* url);
    void (*connect)(void* user);
    int32_t (*connected)(void* user);
    void (*poll)(void* user);
    void (*set_player_name)(void* user, const char* name);
    const char* (*player_name)(void* user);
    void (*request_lobbies)(void* user);
    int32_t (*lobby_count)(void* user);
    int32_t (*lobby_get)(void* user, int32_t index, DudedoLauncherCNetplayLobby* out);
    int32_t (*local_ip)(void* user, char* buf, int32_t size);
    int32_t (*public_ip)(void* user, char* buf, int32_t size);
    int32_t (*host_lobby)(void* user, const char* name, const char* endpoint, const char* password,
                          const DudedoLauncherCSettings* settings, int32_t lan_only, int32_t max_players);
    int32_t (*join_lobby)(void* user, const DudedoLauncherCNetplayLobby* lobby, const char* password,
                          const char* bind);
    void (*leave_lobby)(void* user);
    int32_t (*in_lobby)(void* user);
    int32_t (*is_host)(void* user);
    int32_t (*member_count)(void* user);
    int32_t (*member_get)(void* user, int32_t index, DudedoLauncherCNetplayMember* out);
    void (*move_member)(void* user, int32_t from_seat, int32_t to_seat);
    void (*unused_21)(void);
    void (*unused_22)(void);
    void (*set_mods_ready)(void* user, int32_t ready);
    int32_t (*start_match)(void* user, const DudedoLauncherCSettings* settings);
    int32_t (*launch_ready)(void* user);
    void (*launch_taken)(void* user);
    int32_t (*launch_config)(void* user, NetplayConfig* out);
    int32_t (*local_address_get)(void* user, int32_t index, DudedoLauncherCNetplayLocalAddress* out);
    void (*kick_member)(void* user, int32_t seat);
    const char* (*last_error)(void* user);
    void (*clear_last_error)(void* user);
    int32_t (*input_delay)(void* user);
    void (*set_input_delay)(void* user, int32_t frames);
    int32_t (*lobby_flag)(void* user);
    void (*unused_35)(void);
    int32_t (*max_players)(void* user);
    int32_t (*relay_forced)(void* user);
    void (*unused_38)(void);
    int32_t (*rollback_enabled)(void* user);
    void (*set_rollback_enabled)(void* user, int32_t on);
    int32_t (*input_prediction)(void* user);
    void (*set_input_prediction)(void* user, int32_t frames);
    int32_t (*multitap_analog)(void* user);
    void (*set_multitap_analog)(void* user, int32_t on);
    int32_t (*connecting)(void* user);
    void (*unused_46)(void);
    void (*unused_47)(void);
    void (*unused_48)(void);
    void (*unused_49)(void);
    void (*cancel_mod_download)(void* user);
    int32_t (*mod_download_progress)(void* user);
    int32_t (*mod_transfer_error)(void* user, char* buf, int32_t size);
    int32_t (*link_supported)(void* user);
    int32_t (*lobby_kind)(void* user);
    void (*set_lobby_kind)(void* user, int32_t kind);
    void (*mod_plan_changed)(void* user);
    int32_t (*mod_plan_count)(void* user);
    int32_t (*mod_plan_get)(void* user, int32_t index, DudedoLauncherCNetplayModPlanEntry* out);
    int32_t (*mods_missing)(void* user);
    int32_t (*start_mod_download)(void* user);
    int32_t (*request_seat)(void* user, int32_t seat);
    int32_t (*request_swap)(void* user, int32_t seat);
    int32_t (*incoming_swap)(void* user, char* name, int32_t size, int32_t* seat);
    void (*answer_swap)(void* user, int32_t accept);
    int32_t (*swap_state)(void* user);
    void (*clear_swap)(void* user);
} DudedoLauncherCNetplayCallbacks;

PSX_STATIC_ASSERT(sizeof(DudedoLauncherCNetplayCallbacks) == 67 * sizeof(void*), "netplay slot order");

/* --- The game information. --- */

typedef int32_t (*DudedoLauncherDiscVerifyFn)(const char* image_path, DudedoLauncherCDiscVerify* out);
typedef int32_t (*DudedoLauncherMemcardInspectFn)(const char* card_path, DudedoLauncherCMemcard* out);
typedef int32_t (*DudedoLauncherBiosVerifyFn)(const char* bios_path, DudedoLauncherCBiosVerify* out);
typedef int32_t (*DudedoLauncherTpakInspectFn)(const char* rom_path, const char* save_path,
                                               DudedoLauncherCTpakInfo* out);
typedef int32_t (*DudedoLauncherPrepareDiscFn)(const char* src, char* out, size_t out_size, char* message,
                                               size_t message_size);
/* The generate, rebuild, PGO and FMV timing jobs. */
typedef int32_t (*DudedoLauncherSetupJobFn)(const char* src, char* out, size_t out_size, char* message,
                                            size_t message_size, SetupProgressFn progress, void* user);
typedef int32_t (*DudedoLauncherEnsureToolchainFn)(int32_t mode, const char* zip, char* message,
                                                   size_t message_size, SetupProgressFn progress, void* user);
typedef int32_t (*DudedoLauncherPersistSetupFn)(void* user, const char* rom, const char* bios);
typedef int32_t (*DudedoLauncherPersistSetupDiscsFn)(void* user, const char* const* discs, int32_t count,
                                                     const char* bios);

/* What the host tells the launcher about the game, the console and its own
 * services. The caller zeroes it, fills it and keeps everything it points
 * to alive for the launcher run; the launcher only reads it. Texts are
 * NUL-terminated (null = absent), flags non-zero = yes, functions null =
 * not offered. */
typedef struct DudedoLauncherCGameInfo {
    const char* title;
    const char* region;
    uint32_t rom_crc32;
    int32_t has_rom_crc32;
    const uint8_t (*rom_sha256)[32];
    uint64_t rom_sha256_count;
    const char* const* rom_sha1; /* 40 hex digits each */
    uint64_t rom_sha1_count;
    int32_t widescreen_offered;
    int32_t max_players; /* 0 means 2 */
    int32_t msu1_offered;
    const char* msu1_patch_prompt;
    const char* msu1_patch_path;
    const char* save_ram_path;
    const char* console_name;
    const char* system_id;
    const char* config_ini_path;
    const char* bindings_path;
    int32_t pad_modes;
    int32_t pad_modes_selectable;
    int32_t default_pad_mode;
    int32_t device_locked;
    int32_t aspect_mask; /* bit 1 16:9, bit 2 21:9 */
    int32_t window_size_offered;
    int32_t renderer_offered;
    int32_t supersampling_offered;
    int32_t antialiasing_offered;
    int32_t texture_filter_offered;
    int32_t screen_model_offered;
    int32_t frame_interpolation_offered;
    int32_t audio_options_offered;
    int32_t skip_fmv_offered;
    int32_t reserved_flag_1;
    int32_t bios_selectable;
    int32_t deadzone_steps;
    const char* media_word; /* null: "ROM" */
    const char* const* languages;
    int32_t language_count;
    DudedoLauncherDiscVerifyFn disc_verify;
    DudedoLauncherMemcardInspectFn memcard_inspect;
    const char* boxart_path;
    const char* const* aspect_labels;
    int32_t aspect_count;
    int32_t reserved_flag_3;
    const char* const* audio_devices;
    int32_t audio_device_count;
    const char* const* renderer_labels;
    int32_t renderer_count;
    int32_t tpak_ports; /* 0..4 */
    DudedoLauncherTpakInspectFn tpak_inspect;
    int32_t binding_page_option;
    int32_t mouse_offered;
    int32_t integer_scale_offered;
    int32_t hdpack_offered;
    const char* password_text_path;
    const char* password_text_label;
    const char* password_save_path;
    const char* password_save_label;
    int32_t password_file_size;
    int32_t password_offset;
    int32_t zapper_offered;
    int32_t solar_offered;
    int32_t adaptive_view_offered;
    int32_t netplay_offered;
    const DudedoLauncherCNetplayCallbacks* netplay;
    int32_t open_lobby;
    const char* lobby_text;
    int32_t setup_required;
    DudedoLauncherBiosVerifyFn bios_verify;
    DudedoLauncherPrepareDiscFn prepare_disc;
    const char* prepare_label;
    const char* prepare_hint;
    DudedoLauncherPersistSetupFn persist_setup;
    void* persist_user;
    const DudedoLauncherCModProvider* mod_provider;
    int32_t gyro_offered;
    int32_t sharp_fractional_offered;
    int32_t affine_filter_offered;
    const char* const* display_layouts;
    int32_t display_layout_count;
    int32_t has_generate;
    const char* generate_title;
    const char* generate_busy_label;
    const char* generate_done_label;
    DudedoLauncherSetupJobFn prepare_disc_progress;
    DudedoLauncherSetupJobFn rebuild_game;
    int32_t build_after_generate;
    int32_t restart_after_build;
    const char* rebuild_busy_label;
    const char* rebuild_done_label;
    DudedoLauncherSetupJobFn pgo_optimize;
    const char* pgo_busy_label;
    const char* pgo_done_label;
    DudedoLauncherSetupJobFn fmv_timing_optimize;
    const char* fmv_timing_busy_label;
    const char* fmv_timing_done_label;
    int32_t generate_required;
    int32_t toolchain_step;
    int32_t (*toolchain_is_ready)(void);
    DudedoLauncherEnsureToolchainFn ensure_toolchain;
    int32_t perspective_offered;
    int32_t rewind_offered;
    int32_t vsync_offered;
    int32_t setup_host;
    int32_t (*toolchain_update_available)(char* local, size_t local_size, char* remote, size_t remote_size);
    const char* (*toolchain_repair_note)(void);
    /* Why the host could not offer the player's BIOS, or a slot's memory
     * card, whole (a path the system cannot open or save): words the pages
     * show in place of the choice (null: nothing refused). A refused BIOS
     * is not "OpenBIOS": the player chooses again. A refused slot keeps
     * the player's switch. */
    const char* bios_refusal;
    const char* const* memcard_refusals; /* 2 entries, each null when none */
    const DudedoLauncherCSettings* defaults;
    int32_t assist_tools_offered;
    const char* assist_tools_text;
    const char* credits_text;
    int32_t host_shortcuts_offered;
    const char* const* host_shortcut_labels;
    int32_t host_shortcut_count; /* 0..8 */
    int32_t identity_offered;
    const char* identity_hint;
    int32_t shader_presets_offered;
    int32_t fmv_filter_offered;
    const int32_t* default_shortcut_keys; /* 8 each */
    const int32_t* default_shortcut_pads;
    int32_t fast_forward_min;
    int32_t fast_forward_max;
    int32_t rom_patch_offered;
    const char* rom_patch_hint;
    const char* patch_cache_dir;
    const char* expected_patched_sha1;
    const SetupDiscEntry* discs;
    int32_t disc_count;
    const char* icon_path;
    DudedoLauncherPersistSetupDiscsFn persist_setup_discs;
} DudedoLauncherCGameInfo;

/* What the launcher entry reads itself, and the members hosts built against
 * the record reach by position. */
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCGameInfo, console_name) == 96, "game info layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCGameInfo, system_id) == 104, "game info layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCGameInfo, config_ini_path) == 112, "game info layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCGameInfo, bindings_path) == 120, "game info layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCGameInfo, mod_provider) == 456, "game info layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCGameInfo, bios_refusal) == 664, "game info layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCGameInfo, discs) == 808, "game info layout");
PSX_STATIC_ASSERT(offsetof(DudedoLauncherCGameInfo, icon_path) == 824, "game info layout");
PSX_STATIC_ASSERT(sizeof(DudedoLauncherCGameInfo) == 840, "game info layout");

/* Runs the launcher window; returns a LAUNCHER_RESULT_*. On play the block
 * holds the player's choices and out_disc the chosen disc path. */
int32_t dudedo_launcher_run_window(const char* title, DudedoLauncherCSettings* settings,
                                   const DudedoLauncherCGameInfo* info, const char* exe_dir,
                                   const char* disc_path, char* out_disc, int32_t out_size);
/* Non-zero: SDL stays initialised after the launcher closes. */
void dudedo_launcher_set_preserve_sdl(int32_t preserve);
int32_t dudedo_launcher_preserve_sdl(void);

/* Prints the time since the previous mark and since the first on standard
 * error when PSX_LAUNCHER_BOOT_TIMING or LNG_BOOT_TIMING is set and not
 * "0". */
void launcher_boot_timing_mark(const char* label);
/* Test seam: hook is called with the label of every mark, timing on or
 * off (null: nothing). */
void launcher_boot_timing_set_hook_for_tests(void (*hook)(const char* label));

/* argv[0] of the runtime, published for the launcher's callbacks and the
 * relaunch. */
extern const char* g_lnch_argv0;

/* The executable (or rebuild helper) a relaunch result asks to start; empty
 * when the last run did not end with one. */
extern char g_last_relaunch_exe[LAUNCHER_PATH_BYTES];
/* Copies it into buf: 1 when there is one and it fits, else 0. */
int32_t dudedo_launcher_relaunch_exe(char* buf, int32_t size);

/* Setup-host forwarding: when the built game executable exists it is
 * started with these arguments (and "--launcher") and this process ends;
 * otherwise it returns and this program runs as the setup host. */
void psx_game_codegen_forward_if_built(int argc, char** argv);
/* Adds the setup host's members (setup callbacks, labels, disc roster,
 * whether the setup wizard opens first) to a filled game-info record. */
void psx_game_codegen_setup_apply(DudedoLauncherCGameInfo* info);
/* Records the final setup choices, starts the rebuild helper or the
 * relaunch target and ends the process (status 1 when nothing could be
 * started). Never returns. */
PSX_NORETURN void psx_game_codegen_relaunch_or_exit(const char* disc_path);

PSX_EXTERN_C_END

#endif
