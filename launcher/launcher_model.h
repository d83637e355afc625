/* The launcher's model: the one record a launcher run keeps its state in.
 * This is the part of it that the binding stores use (the console profile,
 * the settings block with the players' sources, deadzones and pad GUIDs,
 * the connected pads and the displayed binding names); the rest of the
 * model grows around it. */
#ifndef KESTROVAN_LAUNCHER_LAUNCHER_MODEL_H
#define KESTROVAN_LAUNCHER_LAUNCHER_MODEL_H

#include <stdbool.h>

#include "launcher/launcher_entry.h"

PSX_EXTERN_C_BEGIN

#define LAUNCHER_CAMERA_BINDS 12
#define LAUNCHER_HOTKEYS 16
#define LAUNCHER_NAME_SIZE 32

/* One console's constant profile; the launcher picks one at init. */
typedef struct LauncherSystemProfile {
    const char* id;         /* "psx", "snes", "n64", "genesis", "nes", "gba", "gbc", "gb", ... */
    const char* name;       /* as the game info spells the console */
    const char* bind_key;   /* the binding store's console key, or null */
    const char* media_word; /* "Disc" or "ROM" */
    int32_t max_players;
    int32_t pad_mode_count; /* entries of the profile's own pad-mode table */
} LauncherSystemProfile;

typedef struct LauncherModel {
    /* From the game description. */
    int32_t max_players; /* players of the game, 1..8 */
    bool pad_modes;      /* the game has pad modes */
    bool pad_modes_selectable;
    int32_t default_pad_mode;
    bool zapper_offered;
    bool zapper_mouse;     /* the light gun follows the mouse */
    bool zapper_crosshair; /* a crosshair marks its aim */

    const LauncherSystemProfile* profile; /* null without a game description */

    /* source, deadzone and gamepad_guid per player live here. */
    DudedoLauncherCSettings settings;

    /* The gamepad each player uses now: instance id (0 when not connected)
     * and display name. */
    int32_t pad_device_id[LAUNCHER_PLAYERS];
    char pad_name[LAUNCHER_PLAYERS][64];

    /* Displayed binding names per player and input: primary key, alternate
     * key, gamepad; the camera keys and the hotkey chords. */
    char key_names[LAUNCHER_PLAYERS][LAUNCHER_BUTTONS][LAUNCHER_NAME_SIZE];
    char key_alt_names[LAUNCHER_PLAYERS][LAUNCHER_BUTTONS][LAUNCHER_NAME_SIZE];
    char pad_names[LAUNCHER_PLAYERS][LAUNCHER_BUTTONS][LAUNCHER_NAME_SIZE];
    char camera_names[LAUNCHER_CAMERA_BINDS][LAUNCHER_NAME_SIZE];
    char hotkey_names[LAUNCHER_HOTKEYS][LAUNCHER_NAME_SIZE];
} LauncherModel;

/* Sets a player's input source (player clamped to 0..7). A negative kind
 * clears the source and the pad; kinds above 2 count as 2. A gamepad keeps
 * the device id, the name (null: "Gamepad"; cut to 63) and the GUID (null:
 * empty; cut to 39); keyboard and none clear them. Where the game lets the
 * player choose pad modes and the profile has no table of its own, a
 * keyboard player goes digital (2) and a gamepad player analog (1). */
void launcher_model_set_source(LauncherModel* m, int32_t player, int32_t kind, int32_t device_id, const char* name,
                               const char* guid);
/* The number of player panels: 1 without a model; the game's players
 * clamped to 1..8, but 2 for a PS1 game of more players without the
 * multitap. */
int32_t launcher_model_visible_player_count(const LauncherModel* m);

PSX_EXTERN_C_END

#endif
