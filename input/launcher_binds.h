/* The launcher's binding bridge: between the launcher's model and the
 * binding stores of its console profile. It keeps the model's displayed
 * binding names in step with the stores, writes every change through the
 * store at once, keeps the launcher's hotkey chords in the KeyMap section
 * of config.ini, and for the PS1 profile assigns connected gamepads to
 * players, manages the named gamepad profiles of input.ini and prepares
 * that file before the game starts.
 *
 * Players are numbered 1 to 8 here. A write that fails is reported once per
 * file and launcher run on standard error; the launcher keeps showing the
 * new binding, which holds until it closes. */
#ifndef KESTROVAN_INPUT_LAUNCHER_BINDS_H
#define KESTROVAN_INPUT_LAUNCHER_BINDS_H

#include "launcher/launcher_model.h"
#include "launcher/launcher_platform.h"

PSX_EXTERN_C_BEGIN

/* The configuration and bindings paths of the last launcher_binds_load
 * (borrowed from the launcher; null or empty: the default names). */
extern const char* g_launcher_config_path;
extern const char* g_launcher_keybinds_path;
/* The runtime's own hotkey configuration (config.ini) and key bindings
 * (keybinds.ini) paths, which start-up hands the launcher, whole (a path
 * the system cannot open is refused by the stores that try it, with the
 * reason); empty when the runtime has none. Never null. */
extern const char* g_rui_config_ini_path;
extern const char* g_rui_keybinds_path;
/* Sets both (null: empty); the texts are copied. */
void launcher_binds_set_runtime_files(const char* config_ini, const char* keybinds);

/* Remembers both paths (borrowed: they stay alive while the launcher runs;
 * null or empty selects the default names), loads the profile's stores and
 * fills the model's binding names, light-gun switches and hotkey chords. */
void launcher_binds_load(LauncherModel* m, const char* config_path, const char* bindings_path);
void launcher_binds_refresh(LauncherModel* m);
void reload_player_display(LauncherModel* m, int32_t player);
void launcher_binds_set_button(LauncherModel* m, int32_t player, int32_t row, int32_t key);
/* PS1: slot 1 is the alternate key, any other slot the primary. */
void launcher_binds_set_button_slot(LauncherModel* m, int32_t player, int32_t input, int32_t slot, int32_t key);
/* kind 1: gamepad button index (value 0); kind 2: axis index, value +1/-1. */
void launcher_binds_set_pad_button(LauncherModel* m, int32_t player, int32_t row, int32_t kind, int32_t index,
                                   int32_t value);
/* N64 only: one field of input.cfg for the keyboard or, for a gamepad
 * player, the gamepad device. */
void launcher_binds_set_field(LauncherModel* m, int32_t player, int32_t input, int32_t slot, int32_t kind,
                              int32_t value);
/* mods: Shift 0x0003, Ctrl 0x00C0, Alt 0x0300 (either side). Key 0
 * unbinds. */
void launcher_binds_set_hotkey(LauncherModel* m, int32_t hotkey, int32_t key, int32_t mods);
void launcher_binds_reset_player(LauncherModel* m, int32_t player);
int32_t launcher_binds_wants_pad_capture(const LauncherModel* m, int32_t player);
void launcher_binds_refresh_camera(LauncherModel* m);
void launcher_binds_set_camera(LauncherModel* m, int32_t slot, int32_t key);
void launcher_binds_reset_camera(LauncherModel* m);
void launcher_binds_set_zapper(int32_t mouse, int32_t crosshair);

/* Puts "key = value" into the section of an INI file, keeping every other
 * line: replaces the key's first line in the first such section (a
 * commented-out one too), else adds it after the section's last line,
 * else appends the section. Only a missing or empty file starts anew; a
 * file that cannot be read is left as it is. Returns BINDS_WRITE_OK (0) or
 * BINDS_WRITE_FAILED (-1). */
int32_t launcher_ini_kv_write(const char* path, const char* section, const char* key, const char* value);

/* The PS1 gamepad file: the bindings path's folder followed by
 * "input.ini". The text lives until the next call. */
const char* psx_input_ini_path(void);

/* ---- PS1 gamepads ---- */

/* Once per launcher frame after the poll: gives gamepad players without a
 * pad a free connected one (or a remembered profile when none is
 * connected) and keeps their device ids and names current. Writes
 * input.ini only when a pad's reported name changes. */
void launcher_binds_sync_psx_pad_sources(LauncherModel* m, const LauncherPadInfo* pads, int32_t count);
/* Once when the launcher ends with play or relaunch: every gamepad player
 * gets a pad and its profile is saved into input.ini. */
void launcher_binds_prepare_psx_launch(LauncherModel* m, const LauncherPadInfo* pads, int32_t count);
void launcher_binds_hydrate_psx_pad_names(LauncherModel* m);
/* player_index 0-based, clamped to 0..7. */
void launcher_binds_apply_psx_pad_profile(LauncherModel* m, int32_t player_index);
void launcher_binds_rename_psx_gamepad(LauncherModel* m, int32_t player, const char* name);
void launcher_binds_save_psx_gamepad(LauncherModel* m, int32_t player);
void launcher_binds_delete_psx_gamepad(LauncherModel* m, int32_t player);
int32_t launcher_binds_psx_known_count(void);
int32_t launcher_binds_psx_known_at(int32_t n, char* guid, int32_t guid_size, char* name, int32_t name_size);
int32_t launcher_binds_psx_name_is_custom(const char* guid);

PSX_EXTERN_C_END

#endif
