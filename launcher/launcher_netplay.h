/* The netplay pages of the launcher: the lobby list (view 3), the
 * host-lobby dialog, the lobby room with its seat rows, mods and settings,
 * and the shell's netplay dialogs and footer actions. All network work is
 * the provider's behind DudedoLauncherCNetplayCallbacks; every page draws
 * nothing without one. Everything the provider returns is outside input:
 * texts are cut to their fields, terminated and drawn as text only.
 * Passwords stay in their model buffers and go only to the provider. Main
 * thread only. */
#ifndef KESTROVAN_LAUNCHER_LAUNCHER_NETPLAY_H
#define KESTROVAN_LAUNCHER_LAUNCHER_NETPLAY_H

#include <stddef.h>

#include "launcher/launcher_ui.h"

PSX_EXTERN_C_BEGIN

/* ---- Lobby page and the shared operations ------------------------------- */

void draw_netplay(LauncherModel* m, const LauncherTheme* theme);
void np_connect_and_list(LauncherModel* m);
void np_refresh_host_ip(LauncherModel* m);
void np_ingest_last_error(LauncherModel* m, const DudedoLauncherCNetplayCallbacks* np);
void np_join_selected(LauncherModel* m);
void np_try_launch(LauncherModel* m);
void np_copyable_readonly_input(const char* id, char* text, size_t size, const LauncherTheme* theme);

/* ---- Host-lobby dialog and lobby room ----------------------------------- */

void draw_netplay_host_modal(LauncherModel* m, const LauncherTheme* theme);
void draw_netplay_room_modal(LauncherModel* m, const LauncherTheme* theme);
void draw_lobby_seat_row(LauncherModel* m, const LauncherTheme* theme, const DudedoLauncherCNetplayCallbacks* np,
                         int32_t seat, const DudedoLauncherCNetplayMember* members, const uint8_t* occupied,
                         int32_t is_host, float line_height);

/* ---- The shell's netplay dialogs and footer actions --------------------- */

/* "Player Name", "Network Settings", "Join Lobby" and "Join Direct", then
 * the host dialog and the room; called every frame after the view. */
void draw_netplay_shell_dialogs(LauncherModel* m, const LauncherTheme* theme);
/* The footer's netplay items at height y in a row `width` wide from x0:
 * "NETPLAY" left of PLAY on views 0..2; on view 3 the lobby actions in
 * PLAY's place (true then: PLAY is not drawn). Nothing without netplay. */
bool draw_netplay_footer_actions(LauncherModel* m, const LauncherTheme* theme, float x0, float width, float y);
/* The footer's "Host Lobby" action. */
void np_host_lobby_action(LauncherModel* m);
/* Opens the shell's "Network Settings" and "Join Direct" dialogs. */
void np_open_network_settings(LauncherModel* m);
void np_open_join_direct(LauncherModel* m);
/* Joins a lobby record with a password (empty for an open lobby): the
 * guest bind, the provider's join and the room's start state. */
/* The join operation's answer (0 joined), or INT32_MIN when it was not
 * asked (no join operation, or no free local port: the status says so). */
int32_t np_join_record(LauncherModel* m, const DudedoLauncherCNetplayLobby* lobby, const char* password);

/* ---- Pieces shared with the checks -------------------------------------- */

/* The netplay preferences file, relative to the working folder. */
#define NP_PREFS_PATH "saves/netplay/network settings"
/* Applies a preferences text: 1 when it was read (also with no known key). */
int32_t np_prefs_apply_text(LauncherModel* m, const char* text, size_t size);
/* Reads the file into the model; 0 when it is missing or unreadable. */
int32_t np_prefs_read(LauncherModel* m);
/* Replaces the file with the lobby URL, address and port; 0 on failure. */
int32_t np_prefs_write(const LauncherModel* m);
/* The page reads the file once per process; this arms it again. */
void np_prefs_reset_once(void);
/* The status text for a lobby error code (at most size - 1 bytes). */
void np_error_message(const char* code, char* out, size_t size);
/* The automatic input delay for the highest peer latency r. */
int32_t np_auto_input_delay(int32_t r, int32_t rollback, int32_t relay);
/* The automatic prediction for a delay: min(16, max(2, d) + 4). */
int32_t np_auto_input_prediction(int32_t delay);
/* "Create Lobby"'s port rule: 1..65535, digits only. */
int32_t np_port_text_valid(const char* text);

/* One frame's view of the seats: members by seat, occupied flags, the seat
 * count and the members still to confirm the lobby's mods. */
typedef struct NpSeats {
    DudedoLauncherCNetplayMember members[8];
    uint8_t occupied[8];
    int32_t seat_count;
    int32_t occupied_count;
    int32_t waiting_count;
    char waiting[160];
} NpSeats;
/* Fills the seats from the provider (members cut and terminated; seats
 * above 7 dropped; a later record for a seat wins). */
void np_seats_collect(LauncherModel* m, const DudedoLauncherCNetplayCallbacks* np, NpSeats* out);

/* Bounded, terminated copy of a provider text (null: empty). */
void np_copy_text(char* dst, size_t dst_size, const char* src);
/* Zeroes a password buffer in a way the compiler keeps. */
void np_wipe(void* p, size_t n);

/* Process-wide state of these pages, back to its start (for checks). */
void np_pages_reset(void);
void np_host_dialog_reset(void);
void np_room_reset(void);
void np_shell_dialogs_reset(void);

PSX_EXTERN_C_END

#endif
