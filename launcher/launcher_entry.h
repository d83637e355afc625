/* The launcher's flat entry as the runtime calls it, the records passed in
 * and out, and the setup host's forwarding and relaunch. The launcher window
 * itself is not part of this build yet: its entry answers "window could not
 * be opened", and start-up boots with the choices it already has. */
#ifndef KESTROVAN_LAUNCHER_LAUNCHER_ENTRY_H
#define KESTROVAN_LAUNCHER_LAUNCHER_ENTRY_H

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
#define LAUNCHER_BUTTONS 24

/* The settings block handed into the launcher and back after PLAY. Fixed
 * size, zero-filled by the caller, texts NUL-terminated. */
typedef struct DudedoLauncherCSettings {
    int32_t video_mode;
    int32_t window_scale;
    int32_t fullscreen;
    int32_t spare;
    int32_t linear_filter;
    int32_t widescreen;
    int32_t widescreen_copy;
    int32_t spare_one;
    int32_t audio_frequency;
    int32_t volume;
    int32_t source[LAUNCHER_PLAYERS];
    int32_t deadzone[LAUNCHER_PLAYERS];
    int32_t skip_launcher;
    int32_t msu1_enabled;
    char msu1_dir[512];
    int32_t pad_mode[LAUNCHER_PLAYERS];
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
    char bios_path[512];
    char memcard_path[2][512];
    int32_t memcard_enabled[2];
    char audio_device[128];
    char player_name[64];
    char gamepad_guid[LAUNCHER_PLAYERS][40];
    int32_t geometry_correction;
    int32_t perspective_texturing;
    int32_t multitap;
    int32_t multitap_analog;
    int32_t shortcut_pad[8];
    int32_t rewind_depth;
    int32_t rewind_interval;
    int32_t fmv_filter;
    int32_t rewind;
    int32_t disc_number;
} DudedoLauncherCSettings;

typedef struct DudedoLauncherCDisc {
    int32_t number; /* 1-based */
    const char* path;
} DudedoLauncherCDisc;

typedef int32_t (*DudedoLauncherPrepareDiscFn)(const char* image_path, char* out_path, int32_t out_size);

/* What the runtime tells the launcher about the game. Texts are owned by
 * the caller for the launcher's lifetime; the launcher only reads it. */
typedef struct DudedoLauncherCGameInfo {
    const char* title;
    const char* region;
    int32_t max_players;
    const char* console_name;
    const char* system_id;
    const char* config_ini_path;
    const char* bindings_path;
    int32_t pad_modes;
    int32_t pad_modes_selectable;
    int32_t default_pad_mode;
    int32_t device_locked;
    int32_t bios_selectable;
    int32_t renderer_count;
    const char* const* languages;
    int32_t language_count;
    const DudedoLauncherCDisc* discs;
    int32_t disc_count;
    int32_t setup_required;
    DudedoLauncherPrepareDiscFn prepare_disc;
    const char* prepare_disc_label;
    const char* prepare_disc_hint;
} DudedoLauncherCGameInfo;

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

/* argv[0] of the runtime, published for the launcher's callbacks and the
 * relaunch. */
extern const char* g_lnch_argv0;

/* Setup-host forwarding: when a built game executable exists it is started
 * with these arguments and this process ends. No game is ever built beside
 * this runtime yet, so it returns. */
void psx_game_codegen_forward_if_built(int argc, char** argv);
/* Starts the executable named by g_lnch_argv0 again with "--launcher" and
 * ends the process: status 0 when the new process started, 1 when nothing
 * could be started. Never returns. */
PSX_NORETURN void psx_game_codegen_relaunch_or_exit(const char* disc_path);

PSX_EXTERN_C_END

#endif
