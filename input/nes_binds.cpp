/*
 * Holds two players' keyboard bindings, the light-gun switches and the camera keys, and keeps them
 * in step with the sections of an INI file. Loading sets the defaults first, then lays the file's
 * entries over them, or creates a missing file from a template. Later changes go out one key at a
 * time through launcher_ini_kv_write, which leaves the user's other lines alone. Where one call
 * writes several keys, it tries them all and returns the first failure.
 */
#include "input/nes_binds.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "input/binds_io.h"
#include "input/ini_text.h"
#include "input/keybinds.h"
#include "input/launcher_binds.h"
#include "input/psx_keybinds.h"
#include "platform/ascii.h"
#include "platform/sdl_input.h"

namespace {

constexpr int kButtons = NES_BINDS_BUTTONS;
constexpr int kCamera = NES_CAMERA_ACTIONS;

// The position here is the button number used by callers and by both default tables, so the three
// must keep the same order.
const char* const kNesKbKeyName[kButtons] = {"up", "down", "left", "right", "a", "b", "start", "select"};
const char* const kNesCameraKeyName[kCamera] = {"look_up",  "look_down",      "look_left",     "look_right",
                                                "roll_left", "roll_right",    "zoom_in",       "zoom_out",
                                                "sprite_smaller", "sprite_larger", "reset",    "toggle"};
// Scancodes in the order of kNesKbKeyName: the fifth, 29, belongs to "a".
const int32_t kNesDefaultsP1[kButtons] = {82, 81, 80, 79, 29, 27, 40, 49};
const int32_t kNesDefaultsP2[kButtons] = {26, 22, 4, 7, 14, 15, 49, 229};
const int32_t kNesCameraDefaults[kCamera] = {96, 90, 92, 94, 95, 97, 87, 86, 89, 91, 93, 98};
// a, b, select, start, up, down, left, right
const int kRunnerOrder[kButtons] = {4, 5, 7, 6, 0, 1, 2, 3};

int32_t s_nes_binds[2][kButtons];
int32_t s_nes_camera_binds[kCamera];
// Marks the camera actions the file named, so that init can tell which ones it still has to add.
bool s_nes_camera_seen[kCamera];
int32_t s_nes_zapper_mouse = 1;
int32_t s_nes_zapper_crosshair = 1;
bool s_nes_binds_init = false;

// Zero, negative and nameless codes all become "None". The result is written to the file as well,
// so it has to be a name the loader can take back.
const char* key_name(int32_t code)
{
    const char* name = code > 0 ? SDL_GetScancodeName(code) : "";
    return name && name[0] ? name : "None";
}

// Camera actions may be bound to a mouse button, which has no key name.
const char* camera_name(int32_t code)
{
    return code >= PSX_KEYBIND_MOUSE1 && code <= PSX_KEYBIND_MOUSE5 ? psx_keybinds_code_name(code) : key_name(code);
}

// Mouse buttons are tried first, in lower case, since they have no key name; a zero from that
// lookup means the text is not one of them. The key lookup then gets the text as written.
int32_t camera_code(const std::string& name)
{
    if (const int32_t mouse = ini_mouse_button_code(ascii_lower(name)))
        return mouse;
    return ostrelui_key_name_to_scancode(name.c_str());
}

void put_defaults(void)
{
    s_nes_zapper_mouse = s_nes_zapper_crosshair = 1;
    std::memcpy(s_nes_binds[0], kNesDefaultsP1, sizeof kNesDefaultsP1);
    std::memcpy(s_nes_binds[1], kNesDefaultsP2, sizeof kNesDefaultsP2);
    std::memcpy(s_nes_camera_binds, kNesCameraDefaults, sizeof kNesCameraDefaults);
    // Cleared with the rest, so that a second init judges the file afresh.
    std::memset(s_nes_camera_seen, 0, sizeof s_nes_camera_seen);
}

// Writes out the values currently in memory. init calls it right after put_defaults, so a new file
// starts with the defaults.
std::string template_text(void)
{
    std::string out = "# NES Controller Keybinds\n"
                      "# Edit key names to customize. Use SDL key names.\n"
                      "# Common keys: Z, X, Tab, Return, Up, Down, Left, Right\n"
                      "# A, B, C, ..., W, S, D, K, L, Space, Left Shift, Right Shift\n"
                      "\n";
    char line[128];
    for (int p = 0; p < 2; p++) {
        std::snprintf(line, sizeof line, "[player%d]\n", p + 1);
        out += line;
        // The lines follow kRunnerOrder while names and values keep the table's numbering. The
        // first number is 4, so player 1's section opens with "a" and the name of scancode 29.
        for (int b : kRunnerOrder) {
            std::snprintf(line, sizeof line, "%s = %s\n", kNesKbKeyName[b], key_name(s_nes_binds[p][b]));
            out += line;
        }
        out += '\n';
    }
    out += "[zapper]\n"
           "# Mouse as the Zapper light gun (default on for Zapper games):\n"
           "# left click = trigger, mouse position = aim.  Set false to disable.\n";
    out += std::string("mouse = ") + (s_nes_zapper_mouse ? "true" : "false") + "\n";
    out += "# Show a crosshair at the aim point (and hide the OS cursor).\n";
    out += std::string("crosshair = ") + (s_nes_zapper_crosshair ? "true" : "false") + "\n\n";
    out += "[camera]\n"
           "# Optional Voxel/3D camera keys. Gamepad look defaults to the right stick.\n";
    for (int c = 0; c < kCamera; c++) {
        std::snprintf(line, sizeof line, "%s = %s\n", kNesCameraKeyName[c], camera_name(s_nes_camera_binds[c]));
        out += line;
    }
    out += "\n"
           "# Gamepad bindings (SDL game-controller button names).\n"
           "# Values may list multiple buttons separated by commas, e.g. \"a, b\".\n"
           "# Valid names: a b x y back start guide leftshoulder rightshoulder\n"
           "#   leftstick rightstick dpup dpdown dpleft dpright (use \"none\" to unbind).\n"
           "# deadzone: left-stick threshold 0-32767.  analog: stick also moves the d-pad.\n"
           "# Names are positional (a=bottom, b=right, x=left, y=top on an Xbox pad).\n"
           "\n";
    // Both gamepad sections get the same fixed text. The loader skips them, as their names match
    // none of its sections.
    for (int p = 1; p <= 2; p++) {
        std::snprintf(line, sizeof line, "[gamepad%d]\n", p);
        out += line;
        out += "a = a,b\nb = x,y\nselect = back\nstart = start\nup = dpup\ndown = dpdown\nleft = dpleft\n"
               "right = dpright\ndeadzone = 16000\nanalog = true\n\n";
    }
    return out;
}

// Receives the file's sections and entries in turn, with kind carrying the current section from
// one entry to the next. Entries under an unknown section are ignored, and when a key is repeated
// the last value wins.
struct Loader final : BindsIniVisitor {
    enum { NONE, P1, P2, ZAPPER, CAMERA } kind = NONE;

    void section(std::string_view name) override
    {
        kind = name == "player1"  ? P1
               : name == "player2" ? P2
               : name == "zapper"  ? ZAPPER
               : name == "camera"  ? CAMERA
                                   : NONE;
    }

    void entry(std::string_view key_text, std::string_view value_text) override
    {
        // Key names are put in lower case, so "Up" and "up" are the same key. The value keeps its
        // case for the key-name lookup.
        const std::string key = ascii_lower(key_text), value(value_text);
        if (kind == P1 || kind == P2) {
            // The comparison kind == P2 serves as the player index in the assignment: 0 for
            // player1, 1 for player2.
            for (int b = 0; b < kButtons; b++)
                if (key == kNesKbKeyName[b])
                    s_nes_binds[kind == P2][b] = ostrelui_key_name_to_scancode(value.c_str());
        } else if (kind == ZAPPER) {
            const std::string v = ascii_lower(std::string_view(value).substr(0, 15));
            // Only "true", "1" and "yes" switch the setting on, in either case; any other text,
            // "on" included, switches it off.
            const int32_t on = v == "true" || v == "1" || v == "yes";
            if (key == "mouse")
                s_nes_zapper_mouse = on;
            else if (key == "crosshair")
                s_nes_zapper_crosshair = on;
        } else if (kind == CAMERA) {
            for (int c = 0; c < kCamera; c++)
                if (key == kNesCameraKeyName[c]) {
                    s_nes_camera_binds[c] = camera_code(value);
                    // Set whatever the value was, so an action the user unbound with "None" is not
                    // taken for a missing one and written again.
                    s_nes_camera_seen[c] = true;
                }
        }
    }
};

const char* effective_path(const char* path) { return path && path[0] ? path : "keybinds.ini"; }

// Both arguments are evaluated before the call, so a write passed as the second still happens
// after an earlier failure.
int32_t first_failure(int32_t a, int32_t b) { return a != BINDS_WRITE_OK ? a : b; }

int32_t write_camera(const char* path, int c)
{
    return launcher_ini_kv_write(path, "camera", kNesCameraKeyName[c], camera_name(s_nes_camera_binds[c]));
}

// The defaults go in before the file is looked at, so each of the three outcomes leaves a complete
// set of bindings in memory. The status tells about writing; it does not say whether the file
// existed.
int32_t init(const char* path)
{
    path = effective_path(path);
    put_defaults();
    std::string text;
    int32_t status = BINDS_WRITE_OK;
    switch (binds_read_file(path, &text)) {
    case BINDS_FILE_READ: {
        Loader loader;
        binds_scan_ini(text, loader);
        // A file from before the camera keys gains them.
        for (int c = 0; c < kCamera; c++)
            if (!s_nes_camera_seen[c])
                status = first_failure(status, write_camera(path, c));
        break;
    }
    case BINDS_FILE_MISSING:
        status = binds_write_file(path, template_text());
        break;
    case BINDS_FILE_UNREADABLE:
        // The template is not written over a file that exists but cannot be read. The defaults
        // stay in effect in memory and the caller gets the refusal's status.
        status = binds_refuse_write(binds_last_error());
        break;
    }
    // Set even after a failure; otherwise the next call would load again and replace any change
    // made in memory since.
    s_nes_binds_init = true;
    return status;
}

void ensure_loaded(const char* path)
{
    if (!s_nes_binds_init)
        init(path);
}

int32_t write_button(const char* path, int player, int button)
{
    const char* section = player ? "player2" : "player1";
    return launcher_ini_kv_write(effective_path(path), section, kNesKbKeyName[button],
                                 key_name(s_nes_binds[player][button]));
}

} // namespace

int32_t rui_nes_binds_init(const char* path) { return init(path); }

int32_t rui_nes_binds_get(const char* path, int32_t player, int32_t button)
{
    ensure_loaded(path);
    // An index out of range gives 0, the same code that key_name shows as "None".
    return player >= 0 && player <= 1 && button >= 0 && button < kButtons ? s_nes_binds[player][button] : 0;
}

int32_t rui_nes_binds_set(const char* path, int32_t player, int32_t button, int32_t scancode)
{
    if (player < 0 || player > 1 || button < 0 || button >= kButtons)
        return BINDS_WRITE_OK;
    // Has to come before the assignment: a first load fills the whole table and would overwrite
    // the new binding.
    ensure_loaded(path);
    s_nes_binds[player][button] = scancode;
    return write_button(path, player, button);
}

int32_t rui_nes_binds_reset(const char* path, int32_t player)
{
    if (player < 0 || player > 1)
        return BINDS_WRITE_OK;
    ensure_loaded(path);
    // One size serves both players, since the two default tables have the same length.
    std::memcpy(s_nes_binds[player], player ? kNesDefaultsP2 : kNesDefaultsP1, sizeof kNesDefaultsP1);
    int32_t status = BINDS_WRITE_OK;
    // Each button is its own write, and a failed one does not stop the rest.
    for (int b = 0; b < kButtons; b++)
        status = first_failure(status, write_button(path, player, b));
    return status;
}

void rui_nes_zapper_get(const char* path, int32_t* mouse, int32_t* crosshair)
{
    ensure_loaded(path);
    if (mouse)
        *mouse = s_nes_zapper_mouse;
    if (crosshair)
        *crosshair = s_nes_zapper_crosshair;
}

int32_t rui_nes_zapper_set(const char* path, int32_t mouse, int32_t crosshair)
{
    // Any non-zero number is stored as 1, so readers get back 0 or 1 whatever was passed in.
    s_nes_zapper_mouse = mouse != 0;
    s_nes_zapper_crosshair = crosshair != 0;
    path = effective_path(path);
    const int32_t a = launcher_ini_kv_write(path, "zapper", "mouse", s_nes_zapper_mouse ? "true" : "false");
    return first_failure(a, launcher_ini_kv_write(path, "zapper", "crosshair", s_nes_zapper_crosshair ? "true" : "false"));
}

int32_t rui_nes_camera_bind_get(const char* path, int32_t action)
{
    ensure_loaded(path);
    return action >= 0 && action < kCamera ? s_nes_camera_binds[action] : 0;
}

// The code may be a scancode or one of the mouse button codes; write_camera picks the matching
// name for the file.
int32_t rui_nes_camera_bind_set(const char* path, int32_t action, int32_t code)
{
    ensure_loaded(path);
    if (action < 0 || action >= kCamera)
        return BINDS_WRITE_OK;
    s_nes_camera_binds[action] = code;
    return write_camera(effective_path(path), action);
}

int32_t rui_nes_camera_bind_reset(const char* path)
{
    ensure_loaded(path);
    std::memcpy(s_nes_camera_binds, kNesCameraDefaults, sizeof kNesCameraDefaults);
    int32_t status = BINDS_WRITE_OK;
    // All twelve actions are written one by one, so lines the user added to the camera section
    // remain.
    for (int c = 0; c < kCamera; c++)
        status = first_failure(status, write_camera(effective_path(path), c));
    return status;
}
