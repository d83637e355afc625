// Console-port routing: which console port host controller 1 drives, and
// the swap the hotkey and the runtime menu offer.
#include "devices/sio.h"
#include "host/module_settings.h"
#include "host/netplay.h"
#include "host/runtime_settings_ui.h"
#include "input/pad_sample.h"
#include "overlays/host_osd.h"

uint8_t g_controller_ports_swapped = 0;

int32_t controller_port_route_host_for_sio(int32_t port, bool swapped)
{
    // XOR with 1 exchanges 0 and 1; any other port number passes through unchanged.
    if (swapped && (port == 0 || port == 1))
        return port ^ 1;
    return port;
}

int32_t controller_port_route_sio_for_host(int32_t host, bool swapped)
{
    // The swap is its own inverse, so one mapping serves both directions.
    return controller_port_route_host_for_sio(host, swapped);
}

bool controller_port_route_available(void)
{
    return !psx_netplay_active() && sio_get_multitap() == 0 && g_offline_pad_count <= 2;
}

void refresh_sio_port_routes(void)
{
    // Only console port 0 is updated here. With the ports swapped this gives host 1, for which
    // host_player returns null, so the source becomes none.
    const int32_t host = controller_port_route_host_for_sio(0, g_controller_ports_swapped != 0);
    const bool dev = dev_any_input_enabled();
    const PlayerInput* p = host_player(host);
    const int32_t source = p ? p->source : PSX_SOURCE_NONE;
    // Developer input counts as a pad only for host 0, so after a swap it does not keep this port
    // connected.
    const bool connected = source != PSX_SOURCE_NONE || (host == 0 && dev);
    int32_t analog = 0, capable = 0;
    // Leaving analog and capable at 0 makes the shared calls at the end report a digital pad.
    if (sio_pad_on_multitap(0)) {
        // Digital-only multitap pads.
    } else if (source == PSX_SOURCE_KEYBOARD) {
        // The keyboard is a digital pad, always present.
        sio_set_pad_connected(0, 1);
        sio_set_pad_analog(0, 0, 0x80, 0x80, 0x80, 0x80);
        sio_set_pad_config_capable(0, 0);
        return;
    } else {
        // Without a player record the pad is presented as analog, so developer input alone gets an
        // analog pad.
        const int32_t mode = p ? p->mode : PSX_PAD_ANALOG;
        analog = mode == PSX_PAD_ANALOG;
        capable = mode != PSX_PAD_DIGITAL;
    }
    sio_set_pad_connected(0, connected ? 1 : 0);
    sio_set_pad_analog(0, analog, 0x80, 0x80, 0x80, 0x80);
    sio_set_pad_config_capable(0, capable);
}

void controller_port_route_toggle(void)
{
    if (!controller_port_route_available()) {
        host_osd_push(psx_netplay_active() ? "Controller swap is unavailable during netplay"
                                           : "Controller swap is unavailable with multitap",
                      1800);
        // The save-state overlay keeps its own copy of the runtime menu state.
        runtime_settings_menu_sync_overlay();
        return;
    }
    // The flag has to change before the refresh, which reads it to choose the host for port 0.
    g_controller_ports_swapped = g_controller_ports_swapped ? 0 : 1;
    refresh_sio_port_routes();
    runtime_settings_menu_sync_overlay();
    host_osd_push(g_controller_ports_swapped ? "Controller 1 moved to console port 2"
                                             : "Controller 1 moved to console port 1",
                  1800);
    input_guard_arm();
}
