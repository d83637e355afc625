/*
 * Connects the launcher's model, which holds display labels, with the binding store of the
 * emulated system named by the profile's id. Loading records the two paths, opens that store and
 * fills the labels; the setters then check player and row, write the change to disk at once and
 * renew the labels it affects. Hotkeys and the SNES gamepad order have no store: they are read
 * from config.ini by scan_config_section and written by launcher_ini_kv_write. Failed writes go to
 * lb_report, which prints them without stopping the caller.
 */
#include "input/launcher_binds.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "input/binds_io.h"
#include "input/gb_binds.h"
#include "input/genesis_binds.h"
#include "input/ini_text.h"
#include "input/keybinds.h"
#include "input/launcher_binds_internal.h"
#include "input/n64_binds.h"
#include "input/nes_binds.h"
#include "input/psx_binds.h"
#include "input/psx_keybinds.h"
#include "input/psx_pad_binds.h"
#include "platform/ascii.h"
#include "platform/sdl_input.h"
#include "platform/utf8.h"

// The paths handed to launcher_binds_load; borrowed from the launcher.
const char* g_launcher_keybinds_path = nullptr;
const char* g_launcher_config_path = nullptr;
const char* g_rui_config_ini_path = "";
const char* g_rui_keybinds_path = "";

namespace {

constexpr int kPlayers = LAUNCHER_PLAYERS;
constexpr int kNameSize = LAUNCHER_NAME_SIZE;

// These own the text that the two g_rui pointers refer to, so the caller's strings need not
// outlive the call that sets them.
std::string s_rui_config_ini;
std::string s_rui_keybinds;
// Derived from the bindings path on every call, whole.
std::string s_input_ini_path;
// Files whose failed write was already reported in this launcher run.
std::vector<std::string> s_reported;

// Key names in the KeyMap section. The index is the hotkey number, shared with the defaults below
// and with hotkey_names in the model, so the three must keep the same order.
const char* const kHotkeyKey[LAUNCHER_HOTKEYS] = {
    "Fullscreen", "Reset",          "Pause",         "PauseDimmed", "Turbo",     "WindowBigger",
    "WindowSmaller", "VolumeUp",    "VolumeDown",    "DisplayPerf", "ToggleRenderer", "SolarBrighter",
    "SolarDimmer", "SolarLive",     "Rewind",        "SaveStateMenu"};
const char* const kHotkeyDef[LAUNCHER_HOTKEYS] = {"Alt+Return", "Ctrl+R", "Shift+P", "P",  "Tab", "",   "",   "Keypad +",
                                                  "Keypad -",   "F",      "R",       "",   "",    "",   "F8", "F7"};

// Generic store button numbers of the SNES-style and GBA rows.
const int kKbIndexSnes[12] = {8, 9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7};
// Ten rows, because x and y (store buttons 2 and 3) are left out: row 6 is store button 4 (l)
// here, but button 2 (x) in the SNES table.
const int kGbaKbIndex[10] = {8, 9, 10, 11, 0, 1, 4, 5, 6, 7};

// Listed in the order of the config value, which puts Back and Start right after the four
// directions; the launcher's rows have them last.
const char* const kSnesGamepadDefaultControls[12] = {"DpadUp", "DpadDown", "DpadLeft", "DpadRight", "Back", "Start",
                                                     "B",      "A",        "Y",        "X",         "Lb",   "Rb"};
// Turns a launcher row into a position in the config list. Row 10 is start (store button 6) and
// maps to position 5, row 11 is select and maps to position 4.
const int kSnesUiToGamepadConfig[12] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 5, 4};
using SnesOrder = char[12][48];

void set_name(char* dst, std::string_view text) { binds_copy(dst, kNameSize, text); }

// Label of a key code: "(unbound)", "Mouse1".."Mouse5", or the scancode's
// name.
void key_label(int32_t code, char* out)
{
    const char* name = psx_keybinds_code_name(code);
    set_name(out, std::strcmp(name, "None") == 0 ? "(unbound)" : name);
}

const char* config_file(void)
{
    return g_launcher_config_path && g_launcher_config_path[0] ? g_launcher_config_path : "config.ini";
}

// The bindings file of the profile's store.
const char* profile_file(const LauncherModel* m)
{
    // A path given by the launcher wins for every profile; the names below are fallbacks, relative
    // to the working directory.
    if (g_launcher_keybinds_path && g_launcher_keybinds_path[0])
        return g_launcher_keybinds_path;
    if (lb_is(m, "n64"))
        return "input.cfg";
    if (lb_is(m, "genesis"))
        return "settings.ini";
    if (lb_is(m, "gb") || lb_is(m, "gbc"))
        return "runtime_prefs.ini";
    return "keybinds.ini";
}

// Players count from 1 here, while the model's arrays and most stores count from 0, hence the
// player - 1 after this check.
bool player_ok(int32_t player, int32_t last) { return player >= 1 && player <= last; }

// Reads the lines of one section of config.ini the way the launcher's
// readers do: trimmed, '#' comment lines, "name = value # comment".
template <typename Fn> void scan_config_section(std::string_view section, Fn&& fn)
{
    // The file is read afresh on every call, so edits made between calls are seen. If it is
    // missing or unreadable, fn is not called and the caller keeps the defaults it set beforehand.
    std::string text;
    if (binds_read_file(config_file(), &text) != BINDS_FILE_READ)
        return;
    std::string_view rest = text;
    bool active = false;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The line break is dropped along with the line; a last line without one consumes the
        // rest, which ends the loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            std::string_view name = line.substr(1);
            name = name.substr(0, name.find(']'));
            // Set anew at each header, so a section that appears twice in the file is read in both
            // places.
            active = ascii_iequal(name, section);
            continue;
        }
        const size_t eq = line.find('=');
        if (!active || eq == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, eq);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.remove_suffix(1);
        // The runtime's reader cuts comments the same way (host_keymap).
        const std::string_view value = ini_keymap_value(line.substr(eq + 1));
        // fn returns false to stop the scan, which makes the first match count; returning true
        // goes on, so a later duplicate replaces an earlier one.
        if (!fn(name, value))
            return;
    }
}

void load_hotkey_labels(LauncherModel* m)
{
    // Defaults go in first and the file overrides them, so a hotkey that config.ini does not
    // mention shows its default chord.
    for (int i = 0; i < LAUNCHER_HOTKEYS; i++)
        set_name(m->hotkey_names[i], kHotkeyDef[i]);
    scan_config_section("KeyMap", [m](std::string_view name, std::string_view value) {
        for (int i = 0; i < LAUNCHER_HOTKEYS; i++)
            if (ascii_iequal(name, kHotkeyKey[i]))
                set_name(m->hotkey_names[i], value);
        return true;
    });
}

// ---- SNES gamepad order (GamepadMap of config.ini) ----

const char* snes_key(int player_index) { return player_index == 0 ? "Controls" : "ControlsP2"; }

void snes_gamepad_read_config_order(int player_index, SnesOrder& names)
{
    // Starting from the defaults means a list with fewer than 12 items keeps the default names in
    // the remaining positions.
    for (int i = 0; i < 12; i++)
        binds_copy(names[i], sizeof names[i], kSnesGamepadDefaultControls[i]);
    scan_config_section("GamepadMap", [&](std::string_view name, std::string_view value) {
        if (!ascii_iequal(name, snes_key(player_index)))
            return true;
        int n = 0;
        size_t start = 0;
        // Testing start <= size rather than < keeps an empty last item: "A," sets position 0 to A
        // and position 1 to an empty name, which is shown as unbound. Items beyond the twelfth are
        // ignored.
        while (n < 12 && start <= value.size()) {
            size_t comma = value.find(',', start);
            if (comma == std::string_view::npos)
                comma = value.size();
            std::string_view item = value.substr(start, comma - start);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
                item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
                item.remove_suffix(1);
            binds_copy(names[n++], sizeof names[0], item);
            start = comma + 1;
        }
        // The first matching line decides; later duplicates of the key are not looked at.
        return false;
    });
}

int32_t snes_gamepad_write_config_order(int player_index, const SnesOrder& names)
{
    std::string joined;
    for (int i = 0; i < 12; i++) {
        if (i)
            joined += ", ";
        joined += names[i];
    }
    // Twelve names of at most 47 characters with eleven two-character separators come to 586, so a
    // full list stays below this limit and also fits the 768-byte line of launcher_ini_kv_write
    // together with its key.
    if (joined.size() > 767)
        joined.resize(767);
    const int32_t status = launcher_ini_kv_write(config_file(), "GamepadMap", snes_key(player_index), joined.c_str());
    lb_report(config_file(), status);
    return status;
}

void snes_gamepad_reset_player(int player_index)
{
    SnesOrder names;
    for (int i = 0; i < 12; i++)
        binds_copy(names[i], sizeof names[i], kSnesGamepadDefaultControls[i]);
    // Writes the defaults out as a full list rather than removing the key, so the file then states
    // them explicitly.
    snes_gamepad_write_config_order(player_index, names);
}

// Shows a config name as the launcher words it. Lb and L1 are two spellings of one button and
// share a label; a name outside the table, such as A or X, is shown as it stands.
void snes_gamepad_label(const char* name, char* out)
{
    if (!name[0]) {
        set_name(out, "(unbound)");
        return;
    }
    static const struct {
        const char* name;
        const char* label;
    } k_labels[] = {{"L1", "L1"},       {"Lb", "L1"},          {"L2", "L2"},           {"L3", "L3"},
                    {"R1", "R1"},       {"Rb", "R1"},          {"R2", "R2"},           {"R3", "R3"},
                    {"Back", "Back"},   {"Guide", "Guide"},    {"Start", "Start"},     {"DpadUp", "D-Pad Up"},
                    {"DpadDown", "D-Pad Down"}, {"DpadLeft", "D-Pad Left"}, {"DpadRight", "D-Pad Right"}};
    for (const auto& l : k_labels)
        if (ascii_iequal(name, l.name)) {
            set_name(out, l.label);
            return;
        }
    set_name(out, name);
}

void snes_gamepad_set_button(LauncherModel* m, int player_index, int32_t row, int32_t kind, int32_t index,
                             int32_t value)
{
    // Indexed by SDL's gamepad button number, from 0 for the south button to 14 for D-pad right,
    // so the order must not change.
    static const char* const k_buttons[15] = {"A",  "B",  "X",  "Y",      "Back",     "Guide",    "Start",    "L3",
                                              "R3", "Lb", "Rb", "DpadUp", "DpadDown", "DpadLeft", "DpadRight"};
    if (row < 0 || row >= 12)
        return;
    const char* name = nullptr;
    // Kind 1 is a button and kind 2 an axis. Of the axes, just SDL's two triggers (4 left, 5
    // right) have a config name; stick movement leaves name null and the binding as it was.
    if (kind == 1 && index >= 0 && index < 15)
        name = k_buttons[index];
    else if (kind == 2 && value >= 0 && (index == 4 || index == 5))
        name = index == 4 ? "L2" : "R2";
    if (!name)
        return;
    // One config key holds all twelve names, so the current list is read, a single position
    // replaced and the whole list written back. Binding row 10 (start) changes names[5] and leaves
    // the other eleven alone.
    SnesOrder names;
    snes_gamepad_read_config_order(player_index, names);
    binds_copy(names[kSnesUiToGamepadConfig[row]], sizeof names[0], name);
    snes_gamepad_write_config_order(player_index, names);
    snes_gamepad_label(name, m->pad_names[player_index][row]);
}

// ---- Genesis gamepad labels ----

void genesis_pad_label(int32_t kind, int32_t index, int32_t value, char* out)
{
    if (kind == 1) {
        const char* name = SDL_GetGamepadStringForButton(index);
        set_name(out, name && name[0] ? name : "(unbound)");
    } else if (kind == 2) {
        const char* name = SDL_GetGamepadStringForAxis(index);
        char text[64];
        // The sign tells the two directions of an axis apart: axis 0 with a negative value reads
        // "leftx-", with a positive one "leftx+".
        std::snprintf(text, sizeof text, "%s%c", name && name[0] ? name : "axis", value < 0 ? '-' : '+');
        set_name(out, text);
    } else {
        set_name(out, "(unbound)");
    }
}

void reload_camera_labels(LauncherModel* m)
{
    for (int c = 0; c < LAUNCHER_CAMERA_BINDS; c++)
        key_label(rui_nes_camera_bind_get(profile_file(m), c), m->camera_names[c]);
}

} // namespace

// ---- shared with the PS1 gamepad half ----

const char* lb_system_id(const LauncherModel* m) { return m && m->profile ? m->profile->id : nullptr; }

// False for a null model or one without a profile, so callers can use it as their null check
// before they touch m.
bool lb_is(const LauncherModel* m, const char* id)
{
    const char* sys = lb_system_id(m);
    return sys && std::strcmp(sys, id) == 0;
}

const char* lb_psx_keybinds_file(void)
{
    return g_launcher_keybinds_path && g_launcher_keybinds_path[0] ? g_launcher_keybinds_path : "keybinds.ini";
}

// Prints a failed write once per path, so that rebinding many buttons on a read-only file does not
// repeat the message. The printed reason comes from binds_last_error at the time of the call;
// status just tells whether there was a failure.
void lb_report(const char* path, int32_t status)
{
    if (status >= 0 || !path)
        return;
    for (const std::string& p : s_reported)
        if (p == path)
            return;
    s_reported.emplace_back(path);
    std::fprintf(stderr, "[Keybinds] Cannot write %s: %s\n", path, std::strerror(binds_last_error()));
}

// ---- the bridge ----

void launcher_binds_set_runtime_files(const char* config_ini, const char* keybinds)
{
    s_rui_config_ini = config_ini ? config_ini : "";
    s_rui_keybinds = keybinds ? keybinds : "";
    // Taken after the assignments, since assigning to a string can move its buffer and leave an
    // earlier pointer dangling.
    g_rui_config_ini_path = s_rui_config_ini.c_str();
    g_rui_keybinds_path = s_rui_keybinds.c_str();
}

const char* psx_input_ini_path(void)
{
    // Beside the bindings file, whatever the length of its folder: the
    // runtime reads input.ini from there.
    const char* p = g_launcher_keybinds_path;
    const char* sep = nullptr;
    for (const char* c = p; c && *c; c++)
        if (*c == '/' || *c == '\\')
            sep = c;
    // The folder keeps its final slash: user/keybinds.ini gives user/input.ini. Without a folder
    // or a path, the file lies in the working directory.
    s_input_ini_path = sep ? std::string(p, (size_t)(sep - p) + 1) + "input.ini" : "input.ini";
    return s_input_ini_path.c_str();
}

void launcher_binds_load(LauncherModel* m, const char* config_path, const char* bindings_path)
{
    // Both paths must be set before profile_file and psx_input_ini_path run below, because those
    // read them. The pointers are kept, not copied, so the caller's strings must stay alive as
    // long as bindings are used.
    g_launcher_config_path = config_path;
    g_launcher_keybinds_path = bindings_path;
    // Emptied before the first store opens, so a file that still cannot be written is reported
    // again after a new load.
    s_reported.clear();
    const char* file = profile_file(m);
    if (lb_is(m, "psx")) {
        lb_report(file, rui_psx_binds_init(file));
        lb_report(psx_input_ini_path(), rui_psx_pad_binds_init(psx_input_ini_path()));
        launcher_binds_hydrate_psx_pad_names(m);
    } else if (lb_is(m, "n64")) {
        rui_n64_binds_init(file);
    } else if (lb_is(m, "nes")) {
        lb_report(file, rui_nes_binds_init(file));
        int32_t mouse = 1, crosshair = 1;
        rui_nes_zapper_get(file, &mouse, &crosshair);
        m->zapper_mouse = mouse != 0;
        m->zapper_crosshair = crosshair != 0;
    } else if (lb_is(m, "genesis")) {
        rui_genesis_binds_init(file);
    } else if (lb_is(m, "gb") || lb_is(m, "gbc")) {
        rui_gb_binds_init(file);
    } else {
        const int32_t status = ostrelui_keybinds_init(nullptr);
        lb_report(ostrelui_keybinds_path(), status);
    }
    if (!m)
        return;
    // Labels are read back from the stores, so this has to follow the store's init above.
    for (int p = 1; p <= kPlayers; p++)
        reload_player_display(m, p);
    if (lb_is(m, "nes"))
        reload_camera_labels(m);
    load_hotkey_labels(m);
}

void launcher_binds_refresh(LauncherModel* m)
{
    for (int p = 1; m && p <= kPlayers; p++)
        reload_player_display(m, p);
}

// Rebuilds one player's labels from the stores, overwriting what the model showed. Players a
// system has no bindings for return early and keep their labels unchanged.
void reload_player_display(LauncherModel* m, int32_t player)
{
    if (!m || !player_ok(player, kPlayers))
        return;
    const int pi = player - 1;
    const char* file = profile_file(m);
    if (lb_is(m, "psx")) {
        const char* pads = psx_input_ini_path();
        for (int row = 0; row < PSX_BINDS_INPUTS; row++) {
            // Slot 0 is the primary key and slot 1 the alternate. Pad labels depend on the guid of
            // the player's gamepad instead of the player number.
            key_label(rui_psx_binds_get_slot(file, pi, row, 0), m->key_names[pi][row]);
            key_label(rui_psx_binds_get_slot(file, pi, row, 1), m->key_alt_names[pi][row]);
            rui_psx_pad_binds_label(pads, m->settings.gamepad_guid[pi], row, m->pad_names[pi][row], kNameSize);
        }
    } else if (lb_is(m, "n64")) {
        // N64 bindings belong to a device, not to a player: source 2 selects device 1, any other
        // source device 0. Two players with the same kind of source therefore show the same
        // labels.
        const int32_t device = m->settings.source[pi] == 2;
        for (int row = 0; row < N64_BINDS_INPUTS; row++)
            for (int slot = 0; slot < 2; slot++) {
                int32_t kind = 0, value = -1;
                rui_n64_binds_get(file, device, row, slot, &kind, &value);
                rui_n64_binds_label(kind, value, slot ? m->key_alt_names[pi][row] : m->key_names[pi][row], kNameSize);
            }
    } else if (lb_is(m, "nes")) {
        for (int row = 0; row < NES_BINDS_BUTTONS; row++)
            key_label(rui_nes_binds_get(file, pi, row), m->key_names[pi][row]);
    } else if (lb_is(m, "genesis")) {
        for (int row = 0; row < GENESIS_BINDS_BUTTONS; row++) {
            key_label(rui_genesis_binds_get_key(file, pi, row), m->key_names[pi][row]);
            int32_t kind = 0, index = 0, value = 0;
            rui_genesis_binds_get_pad(file, pi, row, &kind, &index, &value);
            genesis_pad_label(kind, index, value, m->pad_names[pi][row]);
        }
    } else if (lb_is(m, "gb") || lb_is(m, "gbc")) {
        if (player != 1)
            return;
        for (int row = 0; row < GB_BINDS_ACTIONS; row++)
            key_label(rui_gb_binds_get(file, row), m->key_names[0][row]);
    } else if (lb_is(m, "gba")) {
        // The generic store treats any player number but 2 as player 1, so without this check
        // player 3 would be shown player 1's keys.
        if (player > 2)
            return;
        for (int row = 0; row < 10; row++)
            key_label(ostrelui_keybinds_get_button(player, kGbaKbIndex[row]), m->key_names[pi][row]);
    } else {
        if (player > 2)
            return;
        for (int row = 0; row < 12; row++)
            key_label(ostrelui_keybinds_get_button(player, kKbIndexSnes[row]), m->key_names[pi][row]);
        if (lb_is(m, "snes")) {
            SnesOrder names;
            snes_gamepad_read_config_order(pi, names);
            // names is in config order and pad_names in launcher order, so the position goes
            // through the table.
            for (int row = 0; row < 12; row++)
                snes_gamepad_label(names[kSnesUiToGamepadConfig[row]], m->pad_names[pi][row]);
        }
    }
}

// Binds a key in one slot of a PS1 input; for other systems it does nothing. The label is made
// from key directly, without reading the store again.
void launcher_binds_set_button_slot(LauncherModel* m, int32_t player, int32_t input, int32_t slot, int32_t key)
{
    if (!m || !lb_is(m, "psx") || !player_ok(player, kPlayers) || input < 0 || input >= PSX_BINDS_INPUTS)
        return;
    // Only players 1 to 5 have keyboard bindings: a key shown for another
    // player would be stored nowhere.
    if (player > PSX_BINDS_PLAYERS)
        return;
    const char* file = lb_psx_keybinds_file();
    lb_report(file, rui_psx_binds_set_slot(file, player - 1, input, slot, key));
    key_label(key, slot == 1 ? m->key_alt_names[player - 1][input] : m->key_names[player - 1][input]);
}

void launcher_binds_set_field(LauncherModel* m, int32_t player, int32_t input, int32_t slot, int32_t kind,
                              int32_t value)
{
    if (!m || !lb_is(m, "n64") || !player_ok(player, kPlayers) || input < 0 || input >= N64_BINDS_INPUTS)
        return;
    const char* file = profile_file(m);
    lb_report(file, rui_n64_binds_set(file, m->settings.source[player - 1] == 2, input, slot, kind, value));
    // Every player is refreshed because the changed device may be the source of more than one of
    // them.
    launcher_binds_refresh(m);
}

// Binds a primary key on any system. PS1 and N64 are passed on to their own setters with slot 0;
// the rest check player and row here, since both index the label array at the end.
void launcher_binds_set_button(LauncherModel* m, int32_t player, int32_t row, int32_t key)
{
    if (!m)
        return;
    if (lb_is(m, "psx")) {
        launcher_binds_set_button_slot(m, player, row, 0, key);
        return;
    }
    if (lb_is(m, "n64")) {
        launcher_binds_set_field(m, player, row, 0, 1, key);
        return;
    }
    const char* file = profile_file(m);
    int32_t status = BINDS_WRITE_OK;
    if (lb_is(m, "nes")) {
        if (!player_ok(player, 2) || row < 0 || row >= NES_BINDS_BUTTONS)
            return;
        status = rui_nes_binds_set(file, player - 1, row, key);
    } else if (lb_is(m, "genesis")) {
        if (!player_ok(player, 2) || row < 0 || row >= GENESIS_BINDS_BUTTONS)
            return;
        status = rui_genesis_binds_set_key(file, player - 1, row, key);
    } else if (lb_is(m, "gb") || lb_is(m, "gbc")) {
        if (player != 1 || row < 0 || row >= GB_BINDS_ACTIONS)
            return;
        status = rui_gb_binds_set(file, row, key);
    } else {
        const bool gba = lb_is(m, "gba");
        // Rows are limited by the system's table, 10 for gba and 12 otherwise; a larger row would
        // read past the end of the table below.
        if (!player_ok(player, 2) || row < 0 || row >= (gba ? 10 : 12))
            return;
        ostrelui_keybinds_set_button(player, gba ? kGbaKbIndex[row] : kKbIndexSnes[row], key);
        // The setter changes the table in memory alone, so the save has to follow it for the key
        // to reach the disk.
        status = ostrelui_keybinds_save();
        // The generic store chooses its own path, so a failure is reported under that name instead
        // of the profile's file.
        file = ostrelui_keybinds_path();
    }
    lb_report(file, status);
    key_label(key, m->key_names[player - 1][row]);
}

void launcher_binds_set_pad_button(LauncherModel* m, int32_t player, int32_t row, int32_t kind, int32_t index,
                                   int32_t value)
{
    if (!m || !player_ok(player, kPlayers))
        return;
    const int pi = player - 1;
    if (lb_is(m, "psx")) {
        const char* guid = m->settings.gamepad_guid[pi];
        // PS1 pad bindings are filed under the gamepad's guid; without one there is nothing to
        // file them under.
        if (row < 0 || row >= PSX_PAD_BINDS_INPUTS || !guid[0])
            return;
        const char* pads = psx_input_ini_path();
        lb_report(pads, rui_psx_pad_binds_set(pads, guid, row, kind, index, value));
        lb_report(pads, rui_psx_pad_binds_remember(pads, guid, m->pad_name[pi], -1));
        rui_psx_pad_binds_label(pads, guid, row, m->pad_names[pi][row], kNameSize);
    } else if (lb_is(m, "genesis")) {
        if (!player_ok(player, 2) || row < 0 || row >= GENESIS_BINDS_BUTTONS)
            return;
        lb_report(profile_file(m), rui_genesis_binds_set_pad(profile_file(m), pi, row, kind, index, value));
        genesis_pad_label(kind, index, value, m->pad_names[pi][row]);
    } else if (lb_is(m, "snes")) {
        // The row is not checked here, as snes_gamepad_set_button rejects anything outside 0..11
        // itself.
        if (player_ok(player, 2))
            snes_gamepad_set_button(m, pi, row, kind, index, value);
    }
}

void launcher_binds_set_hotkey(LauncherModel* m, int32_t hotkey, int32_t key, int32_t mods)
{
    if (!m || hotkey < 0 || hotkey >= LAUNCHER_HOTKEYS)
        return;
    // Stays empty when key is 0 or has no SDL name; the hotkey is then written with an empty value
    // and shown as unbound.
    char chord[96] = "";
    const char* name = key ? SDL_GetKeyName((uint32_t)key) : nullptr;
    if (name && name[0]) {
        // Each mask covers the left and right key of SDL's modifier bits. Mods 0x0041 (left Ctrl
        // and left Shift) with the P key give "Ctrl+Shift+P"; the prefixes come in this order
        // whichever was pressed first.
        std::snprintf(chord, sizeof chord, "%s%s%s%s", (mods & 0x00C0) ? "Ctrl+" : "", (mods & 0x0300) ? "Alt+" : "",
                      (mods & 0x0003) ? "Shift+" : "", name);
        // Key names can hold multi-byte characters, so platform_utf8_cut, given a limit of 63,
        // picks the place where the chord ends.
        chord[platform_utf8_cut(chord, std::strlen(chord), 63)] = '\0';
    }
    lb_report(config_file(), launcher_ini_kv_write(config_file(), "KeyMap", kHotkeyKey[hotkey], chord));
    set_name(m->hotkey_names[hotkey], chord[0] ? chord : "(unbound)");
}

// Restores the defaults of one player, in the store first and then in the labels. On N64 this
// reaches further, since the defaults return for the whole device.
void launcher_binds_reset_player(LauncherModel* m, int32_t player)
{
    if (!m || !player_ok(player, kPlayers))
        return;
    const int pi = player - 1;
    const char* file = profile_file(m);
    if (lb_is(m, "psx")) {
        const char* guid = m->settings.gamepad_guid[pi];
        // With a gamepad chosen, just that pad's bindings are reset and the keyboard's stay;
        // without one it is the other way round.
        if (guid[0]) {
            const char* pads = psx_input_ini_path();
            lb_report(pads, rui_psx_pad_binds_reset(pads, guid));
        } else {
            lb_report(file, rui_psx_binds_reset(file, pi));
        }
    } else if (lb_is(m, "n64")) {
        lb_report(file, rui_n64_binds_reset_device(file, m->settings.source[pi] == 2));
        // Other players may use the same device, so all are refreshed, and the single reload at
        // the end is not needed.
        launcher_binds_refresh(m);
        return;
    } else if (lb_is(m, "nes")) {
        if (!player_ok(player, 2))
            return;
        lb_report(file, rui_nes_binds_reset(file, pi));
    } else if (lb_is(m, "genesis")) {
        if (!player_ok(player, 2))
            return;
        lb_report(file, rui_genesis_binds_reset(file, pi));
    } else if (lb_is(m, "gb") || lb_is(m, "gbc")) {
        if (player != 1)
            return;
        lb_report(file, rui_gb_binds_reset(file));
    } else {
        if (!player_ok(player, 2))
            return;
        ostrelui_keybinds_reset_player(player);
        const int32_t status = ostrelui_keybinds_save();
        lb_report(ostrelui_keybinds_path(), status);
        // The SNES gamepad order lives in config.ini, outside the generic store, so it needs its
        // own reset.
        if (lb_is(m, "snes"))
            snes_gamepad_reset_player(pi);
    }
    reload_player_display(m, player);
}

int32_t launcher_binds_wants_pad_capture(const LauncherModel* m, int32_t player)
{
    // lb_is comes first because it rejects a null model, and player_ok must pass before player - 1
    // indexes source.
    return lb_is(m, "n64") && player_ok(player, kPlayers) && m->settings.source[player - 1] == 2 ? 1 : 0;
}

void launcher_binds_refresh_camera(LauncherModel* m)
{
    if (lb_is(m, "nes"))
        reload_camera_labels(m);
}

void launcher_binds_set_camera(LauncherModel* m, int32_t slot, int32_t key)
{
    if (!lb_is(m, "nes") || slot < 0 || slot >= LAUNCHER_CAMERA_BINDS)
        return;
    lb_report(profile_file(m), rui_nes_camera_bind_set(profile_file(m), slot, key));
    key_label(key, m->camera_names[slot]);
}

void launcher_binds_reset_camera(LauncherModel* m)
{
    if (!lb_is(m, "nes"))
        return;
    lb_report(profile_file(m), rui_nes_camera_bind_reset(profile_file(m)));
    // Read back from the store, because the default keys are known there and not here.
    reload_camera_labels(m);
}

void launcher_binds_set_zapper(int32_t mouse, int32_t crosshair)
{
    const char* file = g_launcher_keybinds_path && g_launcher_keybinds_path[0] ? g_launcher_keybinds_path : "keybinds.ini";
    lb_report(file, rui_nes_zapper_set(file, mouse, crosshair));
}

// ---- INI key upsert ----

int32_t launcher_ini_kv_write(const char* path, const char* section, const char* key, const char* value)
{
    // A null value is accepted and written as an empty one, but without a path, section or key the
    // write is refused with EINVAL.
    if (!path || !path[0] || !section || !key)
        return binds_refuse_write(EINVAL);
    char line[768];
    std::snprintf(line, sizeof line, "%s = %s", key, value ? value : "");
    char header[96];
    std::snprintf(header, sizeof header, "[%s]", section);
    std::string text;
    // Only a file that is not there starts anew; one that cannot be read
    // keeps everything it holds.
    if (binds_read_file(path, &text) == BINDS_FILE_UNREADABLE)
        return binds_refuse_write(binds_last_error());
    std::vector<std::string> lines = binds_split_lines(text);
    // A missing or empty file has no lines, so it is created with just the header and this entry.
    if (lines.empty())
        return binds_write_file(path, std::string(header) + "\n" + line + "\n");
    // First character after the indentation, or NUL for a blank line, so indented headers are
    // recognised too.
    const auto first_char = [](const std::string& l) {
        const size_t i = l.find_first_not_of(" \t");
        return i == std::string::npos ? '\0' : l[i];
    };
    const std::string_view want(section);
    // lines.size() stands for "not found". The loop ends at the first match, so with a repeated
    // section the first one is edited.
    size_t head = lines.size();
    for (size_t i = 0; i < lines.size() && head == lines.size(); i++) {
        if (first_char(lines[i]) != '[')
            continue;
        std::string_view name = std::string_view(lines[i]).substr(lines[i].find('[') + 1);
        name = name.substr(0, name.find(']'));
        if (ascii_iequal(name, want))
            head = i;
    }
    if (head == lines.size()) {
        // A blank line separates the new section from the text before it, unless the file already
        // ends in one.
        if (!lines.back().empty())
            lines.emplace_back();
        lines.emplace_back(header);
        lines.emplace_back(line);
    } else {
        // The section runs up to the next header or the end of the file; the key is searched for
        // in that range alone, so the same key in another section is left untouched.
        size_t end = head + 1;
        while (end < lines.size() && first_char(lines[end]) != '[')
            end++;
        size_t at = head + 1;
        while (at < end && !binds_line_has_key(lines[at], key, true, true))
            at++;
        if (at < end) {
            // The whole line is replaced, including any comment that followed the old value.
            lines[at] = line;
        } else {
            // A new key goes after the section's last line that is not blank, which keeps the gap
            // before the next header. With the header at index 4, entries at 5 and 6 and a blank
            // at 7, it is inserted at 7. A section without entries gets it right below the header.
            size_t insert = head + 1;
            for (size_t j = head + 1; j < end; j++)
                if (lines[j].find_first_not_of(" \t") != std::string::npos)
                    insert = j + 1;
            lines.insert(lines.begin() + (ptrdiff_t)insert, line);
        }
    }
    return binds_write_file(path, binds_join_lines(lines));
}
