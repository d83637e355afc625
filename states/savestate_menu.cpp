#include "states/savestate_menu.h"

#include "host/host_menus.h"
#include "input/pad_sample.h"

void psx_savestate_menu_set_state(int32_t, int32_t) {}
void psx_savestate_menu_set_runtime_ui(DudedoRuntimeUi*) {}
void psx_savestate_menu_set_runtime_settings(bool, bool, bool) {}

int32_t psx_savestate_menu_overlay_image(const uint32_t** pixels, int32_t* width, int32_t* height)
{
    if (pixels)
        *pixels = nullptr;
    if (width)
        *width = 0;
    if (height)
        *height = 0;
    return 0;
}

/* Without slots to show, the menu closes as soon as its loop starts; the
 * key that opened it must still not reach the game. */
void savestate_menu_host_pause_loop(void)
{
    savestate_menu_open = false;
    psx_savestate_menu_set_state(0, savestate_menu_slot);
    input_guard_arm();
}
