#include "states/dudedo_runtime_ui.h"

#include "host/host_menus.h"
#include "input/pad_sample.h"
#include "overlays/host_osd.h"
#include "states/savestate_menu.h"

const DudedoRuntimeUiStandardDesc* runtime_settings_ui_standard_desc(void) { return nullptr; }
DudedoRuntimeUi* dudedo_runtime_ui_create_standard(const DudedoRuntimeUiStandardDesc*) { return nullptr; }
void dudedo_runtime_ui_open(DudedoRuntimeUi*) {}
void dudedo_runtime_ui_handle_input(DudedoRuntimeUi*, int32_t, int32_t, int32_t) {}

void runtime_settings_menu_sync_overlay(void)
{
    psx_savestate_menu_set_runtime_ui(g_runtime_settings_ui);
    psx_savestate_menu_set_runtime_settings(runtime_settings_menu_open, g_controller_ports_swapped != 0,
                                            controller_port_route_available());
}

void runtime_settings_menu_close(void)
{
    runtime_settings_menu_open = false;
    runtime_settings_menu_sync_overlay();
    host_osd_push("Runtime settings closed", 800);
}
