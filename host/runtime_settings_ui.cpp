/*
 * Connects the in-game settings menu to the live host. The static description names the items and
 * the callbacks; the menu then reads, changes and enables items through those callbacks, which
 * match items by their key text. A change reaches the host globals and SDL at once, while saving
 * is a separate callback that merges the current values into the settings file. Disc changes run
 * through a file dialog or the menu's own folder browser, and both paths end in the same mount
 * routine. The open flag and the controller route are pushed to the savestate menu so that its
 * image follows them.
 */
#include "host/runtime_settings_ui.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "config/user_settings.h"
#include "devices/cdrom.h"
#include "disc/disc_identity.h"
#include "disc/disc_path.h"
#include "gpu/gpu_render.h"
#include "host/host_frame.h"
#include "host/host_menus.h"
#include "host/module_settings.h"
#include "host/netplay.h"
#include "host/present_sw.h"
#include "host/runtime_main.h"
#include "input/pad_sample.h"
#include "launcher/launcher_pick_file.h"
#include "overlays/host_osd.h"
#include "platform/file_dialog.h"
#include "platform/sdl_render.h"
#include "states/host_volume.h"
#include "states/psx_savestate_menu.h"

// The extern declarations in the header give these constants external linkage; without them, a
// const at namespace scope would be private to this file.
const char* const kRuntimeControllerRoute = "psx.controller_route";
const char* const kRuntimeDiscChange = "psx.disc_change";
const char* const kRuntimeDiscReinsert = "psx.disc_reinsert";

namespace {

// The position is the value: runtime_ui_get_value reports 0 for the normal route and 1 for swapped
// ports, so the order here must match.
const char* const kRouteChoices[] = {"Port 1", "Port 2"};

// Items the runtime adds to the standard ones. Each key must be handled in the callbacks below:
// the route in get, set and is_enabled, the two actions in run_action and is_enabled.
const DudedoRuntimeUiItem kExtraItems[] = {
    {kRuntimeControllerRoute, "Input", "Controller 1 route",
     "Move host controller 1 between console ports without restarting.", DUDEDO_RUNTIME_UI_CHOICE, 0, 1, 1,
     kRouteChoices, 2, nullptr},
    {kRuntimeDiscChange, "Disc", "Change disc...",
     "Mount another disc for this session. Startup settings are unchanged.", DUDEDO_RUNTIME_UI_ACTION, 0, 0, 0,
     nullptr, 0, nullptr},
    {kRuntimeDiscReinsert, "Disc", "Reinsert current disc",
     "Signal a tray-open/close cycle without changing the mounted image.", DUDEDO_RUNTIME_UI_ACTION, 0, 0, 0,
     nullptr, 0, nullptr},
};

DudedoRuntimeUiStandardDesc make_desc(void)
{
    DudedoRuntimeUiStandardDesc d;
    // Fields not assigned below stay zero or null.
    std::memset(&d, 0, sizeof d);
    d.title = "Runtime settings";
    d.subtitle = "Paused - live settings and session tools";
    d.user = &g_runtime_ui_context;
    d.get_value = runtime_ui_get_value;
    d.set_value = runtime_ui_set_value;
    d.run_action = runtime_ui_run_action;
    d.is_enabled = runtime_ui_is_enabled;
    d.save = runtime_ui_save;
    d.visibility_changed = runtime_ui_visibility_changed;
    d.system_id = "psx";
    d.accept_label = "Enter / Cross";
    d.back_label = "Esc / Circle";
    d.feature_bits = 0x1863;
    d.window_scale_max = 4;
    d.extra_items = kExtraItems;
    d.extra_count = sizeof kExtraItems / sizeof kExtraItems[0];
    return d;
}

// Filled during static initialisation, so another file's static initialiser must not rely on its
// contents. It is handed out by pointer and stays unchanged for the whole run.
const DudedoRuntimeUiStandardDesc k_desc = make_desc();

// Compares text, not pointers, and needs a non-null key; callers check named() first.
bool is(const DudedoRuntimeUiItem* item, const char* key) { return std::strcmp(item->key, key) == 0; }

bool named(const DudedoRuntimeUiItem* item) { return item && item->key; }

// Does nothing without a context or a menu, so actions can call it whatever they were handed.
void close_context_menu(void* user)
{
    PsxRuntimeUiContext* ctx = (PsxRuntimeUiContext*)user;
    if (ctx && ctx->ui)
        dudedo_runtime_ui_close(ctx->ui);
}

// The menu said "Saved" when the change applied; a change that reached no
// file must not keep saying so.
void unsay_saved(void* user)
{
    PsxRuntimeUiContext* ctx = (PsxRuntimeUiContext*)user;
    if (ctx && ctx->ui) {
        // Both the remaining display time and the text are cleared, so the old message cannot show
        // again from either one.
        ctx->ui->status_frames = 0;
        ctx->ui->status_text[0] = '\0';
    }
}

} // namespace

const DudedoRuntimeUiStandardDesc* runtime_settings_ui_standard_desc(void) { return &k_desc; }

int runtime_ui_get_value(void* user, const DudedoRuntimeUiItem* item, int* out)
{
    (void)user;
    // A result of 0 means that no value was written to out; an unknown key ends the same way.
    if (!named(item) || !out)
        return 0;
    if (is(item, "display.fullscreen")) {
        *out = g_fullscreen;
    } else if (is(item, "display.window_scale")) {
        // Rounds the width to the nearest multiple of 640 and keeps the result in 1..4. A width of
        // 1599 gives 1919 / 640 = 2, and 1600 gives 1920 / 640 = 3. A width of 0, used for a
        // maximised window, reads as 1.
        const int32_t w = g_video_win_w;
        *out = w >= 2240 ? 4 : (w < 960 ? 1 : (w + 320) / 640);
    } else if (is(item, "graphics.linear_filter")) {
        *out = g_video_aa ? 1 : 0;
    } else if (is(item, "graphics.texture_filter")) {
        *out = g_video_texfilter ? 1 : 0;
    } else if (is(item, "audio.volume")) {
        *out = host_volume_get();
    } else if (is(item, kRuntimeControllerRoute)) {
        *out = g_controller_ports_swapped ? 1 : 0;
    } else {
        return 0;
    }
    return 1;
}

// Applies one value at once and returns 1, or returns 0 with nothing changed when the key is
// unknown, the value is out of range or the route cannot be moved. The globals are set even while
// no window or texture exists, because runtime_ui_save reads them later.
int runtime_ui_set_value(void* user, const DudedoRuntimeUiItem* item, int v)
{
    (void)user;
    if (!named(item))
        return 0;
    if (is(item, "display.fullscreen")) {
        if (v < 0 || v > 2)
            return 0;
        g_fullscreen = v;
        // Borderless and exclusive are one fullscreen state to SDL.
        if (sdl_window)
            SDL_SetWindowFullscreen(sdl_window, v == 1 || v == 2);
    } else if (is(item, "display.window_scale")) {
        if (v < 1 || v > 4)
            return 0;
        g_video_win_w = 640 * v;
        if (sdl_window) {
            const int32_t num = g_video_aspect_num > 0 ? g_video_aspect_num : 1;
            // The height follows the aspect ratio: scale 2 at 4:3 gives 1280 * 3 / 4 = 960. The
            // product is formed in 64 bits before the division, and num has been kept above zero.
            SDL_SetWindowSize(sdl_window, 640 * v, (int)((int64_t)640 * v * g_video_aspect_den / num));
        }
    } else if (is(item, "graphics.linear_filter")) {
        g_video_aa = v != 0;
        if (sdl_texture)
            SDL_SetTextureScaleMode(sdl_texture, v ? SDL_SCALEMODE_LINEAR : SDL_SCALEMODE_NEAREST);
    } else if (is(item, "graphics.texture_filter")) {
        // The global is what get_value and the save read; the renderer has to be told separately.
        g_video_texfilter = v != 0 ? 1 : 0;
        gr_set_texture_filter(v != 0 ? 1 : 0);
    } else if (is(item, "audio.volume")) {
        host_volume_set(v);
    } else if (is(item, kRuntimeControllerRoute)) {
        if (!controller_port_route_available())
            return 0;
        // The host call only flips the route, so it runs just when the wanted state differs.
        // Asking for port 2 while the ports are already swapped changes nothing and still counts
        // as success.
        if ((v != 0) != (g_controller_ports_swapped != 0))
            controller_port_route_toggle();
    } else {
        return 0;
    }
    // Reached only after an accepted change; the refusals above return before it.
    psx_savestate_menu_note_runtime_changed();
    return 1;
}

int runtime_ui_is_enabled(void* user, const DudedoRuntimeUiItem* item)
{
    (void)user;
    if (!named(item))
        return 0;
    // The route and disc items depend on the session; any other named item is enabled. Netplay
    // blocks both disc items, and a reinsert also needs a mounted disc.
    if (is(item, kRuntimeControllerRoute))
        return controller_port_route_available() ? 1 : 0;
    if (is(item, kRuntimeDiscChange))
        return psx_netplay_active() ? 0 : 1;
    if (is(item, kRuntimeDiscReinsert))
        return !psx_netplay_active() && cdrom_has_disc() ? 1 : 0;
    return 1;
}

int runtime_ui_run_action(void* user, const DudedoRuntimeUiItem* item)
{
    if (!named(item))
        return 0;
    if (is(item, "system.resume")) {
        close_context_menu(user);
        return 1;
    }
    if (is(item, kRuntimeDiscChange))
        return runtime_ui_change_disc((PsxRuntimeUiContext*)user);
    if (is(item, kRuntimeDiscReinsert)) {
        // The same conditions as in runtime_ui_is_enabled, tested again here so that the action
        // holds to them even if it is started another way.
        if (!cdrom_has_disc() || psx_netplay_active())
            return 0;
        debug_force_cd_reinsert();
        host_osd_push("Current disc reinserted", 1800);
        close_context_menu(user);
        return 1;
    }
    return 0;
}

namespace {

// Shared by the desktop dialog and the menu's browser, so both offer the same file types.
const char* const kDiscPatterns[] = {"*.cue", "*.chd", "*.bin", "*.iso", "*.img", "*.car"};
constexpr size_t kDiscPatternCount = sizeof kDiscPatterns / sizeof kDiscPatterns[0];

// Last step of both ways to pick a disc. Returns 1 only when the new image is mounted; on failure
// it shows a message and leaves the menu open, so another file can be chosen.
int mount_picked_disc(PsxRuntimeUiContext* context, const char* picked)
{
    using namespace KestrovanV4;
    // The picked file is resolved and checked before the drive is touched, so an unreadable image
    // leaves the current disc alone.
    const DiscPathResolution res = resolve_disc_path(picked);
    const DiscIdentity id = identify_disc(picked, std::string(), 0, false, false, nullptr);
    if (!id.readable || res.mount_path.empty()) {
        host_osd_push("Disc change failed: image or cue could not be opened", 2600);
        return 0;
    }
    // Paths are UTF-8 bytes on this system.
    const std::string mount = res.mount_path.string();
    // The resolved path is mounted, which need not be the file that was picked.
    if (!cdrom_replace_disc(mount.c_str())) {
        host_osd_push("Disc change failed; current disc is still mounted", 2600);
        return 0;
    }
    // The message line cuts the name to its length, between characters.
    const std::string msg = "Disc changed: " + res.mount_path.filename().string();
    host_osd_push(msg.c_str(), 2400);
    close_context_menu(context);
    return 1;
}

// Callback for the menu's browser, which passes back the user pointer and the chosen path. The
// mount result is dropped here, since the user has already been told by message.
void disc_chosen_in_menu(void* user, const char* path) { mount_picked_disc((PsxRuntimeUiContext*)user, path); }

// Where the menu's browser starts: the home folder, else the working one.
std::string browse_start_folder(void)
{
    const char* home = std::getenv("HOME");
    if (home && *home)
        return home;
    // The error_code form reports a failure through ec instead of throwing; the root folder is the
    // last resort.
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    return ec ? std::string("/") : cwd.string();
}

} // namespace

int runtime_ui_change_disc(PsxRuntimeUiContext* context)
{
    // Without a desktop dialog the menu lists the folders itself; only a
    // host without the menu model has nowhere to show them.
    if (!platform_file_dialog_available()) {
        // A browser that opened still returns 0: nothing is mounted yet, and disc_chosen_in_menu
        // does that once a file is chosen. The message below is for a missing menu or a browser
        // that would not open.
        if (context && context->ui &&
            dudedo_runtime_ui_browse(context->ui, "Change PlayStation disc", kDiscPatterns, kDiscPatternCount,
                                     browse_start_folder().c_str(), disc_chosen_in_menu))
            return 0;
        host_osd_push("Disc change needs zenity or kdialog", 2600);
        return 0;
    }
    std::string picked;
    // No file picked means no change and no message.
    if (!launcher_pick_file("Change PlayStation disc", kDiscPatterns, (int32_t)kDiscPatternCount,
                            "PlayStation disc images", picked))
        return 0;
    return mount_picked_disc(context, picked.c_str());
}

void runtime_ui_visibility_changed(void* user, int open)
{
    (void)user;
    // The flag must be set before the sync, which reads it.
    runtime_settings_menu_open = open != 0;
    runtime_settings_menu_sync_overlay();
}

// Pushes the menu pointer, the open flag, the route and whether the route can be moved. Call it
// after changing the open flag, or the image keeps showing the old state.
void runtime_settings_menu_sync_overlay(void)
{
    psx_savestate_menu_set_runtime_ui(g_runtime_settings_ui);
    psx_savestate_menu_set_runtime_settings(runtime_settings_menu_open ? 1 : 0, g_controller_ports_swapped ? 1 : 0,
                                            controller_port_route_available() ? 1 : 0);
}

void runtime_settings_menu_close(void)
{
    // An open menu is closed through its own model. Otherwise only the flag can be stale, so it is
    // cleared and pushed here directly.
    if (g_runtime_settings_ui && dudedo_runtime_ui_is_open(g_runtime_settings_ui)) {
        dudedo_runtime_ui_close(g_runtime_settings_ui);
    } else {
        runtime_settings_menu_open = false;
        runtime_settings_menu_sync_overlay();
    }
    host_osd_push("Runtime settings closed", 800);
}

void runtime_ui_save(void* user)
{
    using namespace KestrovanV4;
    // Without a settings path there is nothing to write to, and no message is shown.
    if (g_runtime_settings_path.empty())
        return;
    const std::filesystem::path path(g_runtime_settings_path);
    // A file the run could not read at start stays as it is all run long:
    // the values in effect stand on defaults, not on what it holds.
    if (!g_runtime_settings_unread.empty()) {
        std::fprintf(stderr,
                     "kestrovan: settings not saved to %s: settings.toml could not be read at start (%s), so it is "
                     "left as it is this run\n",
                     g_runtime_settings_path.c_str(), g_runtime_settings_unread.c_str());
        host_osd_push("Settings not saved: settings.toml could not be read at start", 2600);
        unsay_saved(user);
        return;
    }
    // The file is read again just before writing, and only the menu's own values are replaced, so
    // other settings loaded from it are carried over.
    UserSettings s = load_user_settings(path);
    // An unreadable file is as untouchable as a broken one: writing the
    // menu's values over defaults would lose every other setting in it.
    if (s.parse_error || s.read_error) {
        host_osd_push(s.parse_error ? "Settings not saved: settings.toml has a parse error"
                                    : "Settings not saved: settings.toml could not be read",
                      2600);
        unsay_saved(user);
        return;
    }
    // The has_ marks are set together with the values, whether or not the file held them before.
    // The controller route and the disc are not stored, so they last for this session only.
    s.has_fullscreen = true;
    s.fullscreen = g_fullscreen;
    if (g_video_win_w > 0) { // none: the window stays maximised next time too
        s.has_window_width = true;
        s.window_width = g_video_win_w;
    }
    s.has_antialiasing = true;
    s.antialiasing = g_video_aa;
    s.has_texture_filtering = true;
    s.texture_filtering = g_video_texfilter;
    s.has_volume = true;
    s.volume = host_volume_get();
    // The live values stay in effect when writing fails; only the menu's saved message is
    // withdrawn.
    if (!save_user_settings(path, s)) {
        host_osd_push("Settings changed live but could not be saved", 2200);
        unsay_saved(user);
    }
}
