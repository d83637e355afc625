/* The save-state menu as the host frame runs it: the modal pause loop that
 * freezes the guest while the menu is open (keys, the host gamepad, a still
 * frame with the menu over it every 8 ms), and the staging of a save or a
 * load of the selected slot. The request is carried out at the next safe
 * point after the loop returns. */
#ifndef KESTROVAN_STATES_SAVESTATE_MENU_H
#define KESTROVAN_STATES_SAVESTATE_MENU_H

#include "machine/psx_abi.h"
#include "states/psx_savestate_menu.h"

PSX_EXTERN_C_BEGIN

/* Closes the menu, with the "Save states closed" message when announce is
 * set (an accepted request closes it silently). */
void savestate_menu_close(int32_t announce);
/* Asks for a save (non-zero) or a load of savestate_menu_slot; an accepted
 * request closes the menu. */
void savestate_menu_submit(int32_t save);
/* Runs until the menu is closed, then arms the input guard. */
void savestate_menu_host_pause_loop(void);
/* One pass of the loop without its 8 ms sleep: events, the gamepad, the
 * still frame. Returns whether the menu is still open. */
int32_t savestate_menu_host_pause_pass(void);

/* Test seam: what presents the still frame each pass (null: the host's
 * rewind_pause_present). */
void savestate_menu_set_present_for_tests(void (*present)(void));

PSX_EXTERN_C_END

#endif
