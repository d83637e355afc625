/*
 * Holds the keyboard and mouse bindings of the console pads and answers which pad inputs are held
 * right now. psx_keybinds_init loads keybinds.ini from beside the program, or writes it when
 * missing, and psx_keybinds_apply_text parses its text into s_binds and s_alt_binds. The pad word,
 * stick and d-pad queries test those two tables against a keyboard state passed in by the caller,
 * plus the mouse when a binding needs it. Public functions number players from 1, the tables from
 * 0. Setters and resets change memory alone until psx_keybinds_save writes the file.
 */
#include "input/psx_keybinds.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/runtime_paths.h"
#include "input/ini_text.h"
#include "platform/ascii.h"
#include "platform/fs.h"
#include "platform/sdl_input.h"

namespace {

struct KeyInput {
    const char* name;
    const char* label;
    uint16_t mask;
};

// The order is a contract: psx_keybinds_pad_word takes entries 0..15 as buttons,
// psx_keybinds_dpad_active 0..3 as the d-pad, and psx_keybinds_sticks 16..23 as stick directions,
// hence their mask of 0. The default rows use the same indices, so a moved entry has to move in
// all of them.
const KeyInput k_inputs[PSX_KEYBINDS_INPUTS] = {
    {"up", "Up", 0x0010},
    {"down", "Down", 0x0040},
    {"left", "Left", 0x0080},
    {"right", "Right", 0x0020},
    {"cross", "Cross (X)", 0x4000},
    {"circle", "Circle (O)", 0x2000},
    {"square", "Square", 0x8000},
    {"triangle", "Triangle", 0x1000},
    {"l1", "L1", 0x0400},
    {"r1", "R1", 0x0800},
    {"l2", "L2", 0x0100},
    {"r2", "R2", 0x0200},
    {"l3", "L3 (stick)", 0x0002},
    {"r3", "R3 (stick)", 0x0004},
    {"start", "Start", 0x0008},
    {"select", "Select", 0x0001},
    {"ls_up", "L-Stick Up", 0},
    {"ls_down", "L-Stick Down", 0},
    {"ls_left", "L-Stick Left", 0},
    {"ls_right", "L-Stick Right", 0},
    {"rs_up", "R-Stick Up", 0},
    {"rs_down", "R-Stick Down", 0},
    {"rs_left", "R-Stick Left", 0},
    {"rs_right", "R-Stick Right", 0},
};

// The arrow keys drive both the d-pad and the left stick.
const int32_t k_default_binds[PSX_KEYBINDS_INPUTS] = {82, 81, 80, 79, 27, 22, 29, 4,  20, 26, 8, 21,
                                                      23, 28, 40, 229, 82, 81, 80, 79, 0, 0, 0, 0};

// Must hold the same codes as k_default_binds: this row fills the tables at startup, while
// psx_keybinds_reset_player and the fallback for players without bindings copy the array.
#define DEFAULT_ROW                                                                                           \
    {82, 81, 80, 79, 27, 22, 29, 4, 20, 26, 8, 21, 23, 28, 40, 229, 82, 81, 80, 79, 0, 0, 0, 0}

int32_t s_binds[PSX_KEYBINDS_PLAYERS][PSX_KEYBINDS_INPUTS] = {DEFAULT_ROW, DEFAULT_ROW, DEFAULT_ROW, DEFAULT_ROW,
                                                             DEFAULT_ROW};
int32_t s_alt_binds[PSX_KEYBINDS_PLAYERS][PSX_KEYBINDS_INPUTS];
// The file's path, whole, or empty when refused.
std::string s_ini_path;
// The file last said to be unreadable: each file is reported once.
std::string s_unreadable_reported;
bool s_ini_refused = false; // the program's folder cannot name the file whole

const char k_header[] =
    "# Kestrovan Keyboard Keybinds (keyboard -> DualShock).\n"
    "# Edit values and restart, or rebind live in the launcher's Controls page.\n"
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
    "# Backspace, Escape, Backslash. Use \"None\" to leave an input unbound.\n"
    "# Mouse buttons also bind: Mouse1 (left), Mouse2 (middle), Mouse3 (right),\n"
    "# Mouse4/Mouse5 (side); aliases LMB, MMB, RMB.\n"
    "# Each input accepts an optional SECOND binding after a comma - both\n"
    "# assert the input:  cross = X, Mouse1\n"
    "#\n"
    "# Buttons: up/down/left/right, cross/circle/square/triangle, l1/r1/l2/r2,\n"
    "# l3/r3 (stick clicks), start/select. ls_* / rs_* are the left/right\n"
    "# analog-stick DIRECTIONS driven from the keyboard (analog pad modes).\n"
    "#\n"
    "# Every player slot defaults to the same keyboard map. Rebind per slot\n"
    "# for simultaneous multi-keyboard play (route a port to \"Keyboard\").\n"
    "\n";

bool player_ok(int32_t player) { return player >= 1 && player <= PSX_KEYBINDS_PLAYERS; }
bool input_ok(int32_t input) { return input >= 0 && input < PSX_KEYBINDS_INPUTS; }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Names SDL does not know, compared in lower case over 31 characters.
int32_t fallback_code(std::string_view name)
{
    // Names tested with starts_with accept trailing text, so "enter key" gives 40 just as "enter"
    // does; the others must match whole.
    const std::string n = ascii_lower(name.substr(0, 31));
    if (starts_with(n, "enter") || n == "return")
        return 40;
    if (n == "tab")
        return 43;
    if (starts_with(n, "space"))
        return 44;
    if (n == "lshift")
        return 225;
    if (n == "rshift")
        return 229;
    if (starts_with(n, "lctrl"))
        return 224;
    if (starts_with(n, "rctrl"))
        return 228;
    if (n == "lalt")
        return 226;
    if (n == "ralt")
        return 230;
    if (starts_with(n, "backslash"))
        return 49;
    if (n == "escape" || n == "esc")
        return 41;
    if (starts_with(n, "backspace"))
        return 42;
    if (const int32_t mouse = ini_mouse_button_code(n))
        return mouse;
    if (n == "lmb" || n == "mouse left")
        return 513;
    if (n == "mmb" || n == "mouse middle")
        return 514;
    if (n == "rmb" || n == "mouse right")
        return 515;
    if (n == "mouse x1")
        return 516;
    if (n == "mouse x2")
        return 517;
    return 0;
}

bool code_held(int32_t code, const bool* keys, uint32_t* mouse, bool* mouse_read)
{
    // Keyboard codes index keys directly, so the array must reach 511, as the one from
    // SDL_GetKeyboardState does.
    if (code >= 1 && code <= 511)
        return keys[code];
    if (code >= PSX_KEYBIND_MOUSE1 && code <= PSX_KEYBIND_MOUSE5) {
        // The mouse is asked once per query, and only when a binding needs it.
        if (!*mouse_read) {
            *mouse = SDL_GetMouseState(nullptr, nullptr);
            *mouse_read = true;
        }
        // SDL puts button 1 in bit 0, so Mouse3 (515) tests bit 515 - 513 = 2, the right button.
        return (*mouse >> (code - PSX_KEYBIND_MOUSE1)) & 1u;
    }
    return false;
}

// Made anew for each query, so that all the inputs it tests see the same mouse state, read at most
// once.
struct HeldQuery {
    const bool* keys;
    int32_t row;
    uint32_t mouse = 0;
    bool mouse_read = false;
    bool held(int32_t input)
    {
        return code_held(s_binds[row][input], keys, &mouse, &mouse_read) ||
               code_held(s_alt_binds[row][input], keys, &mouse, &mouse_read);
    }
};

// Renders the tables as the whole file, so a save replaces comments a user added by hand. A second
// name is written only for a nonzero alternate: cross bound to 27 and 513 gives X, Mouse1 after
// the equals sign, and to 27 alone just X.
std::string file_text(void)
{
    std::string out = k_header;
    char line[160];
    for (int p = 0; p < PSX_KEYBINDS_PLAYERS; p++) {
        std::snprintf(line, sizeof line, "[player%d]\n", p + 1);
        out += line;
        for (int i = 0; i < PSX_KEYBINDS_INPUTS; i++) {
            const char* primary = psx_keybinds_code_name(s_binds[p][i]);
            if (s_alt_binds[p][i])
                std::snprintf(line, sizeof line, "%-9s = %s, %s\n", k_inputs[i].name, primary,
                              psx_keybinds_code_name(s_alt_binds[p][i]));
            else
                std::snprintf(line, sizeof line, "%-9s = %s\n", k_inputs[i].name, primary);
            out += line;
        }
        out += "\n";
    }
    return out;
}

void write_file(const char* path)
{
    const std::string text = file_text();
    if (platform_write_file_atomic(path, text.data(), text.size()) == 0)
        std::printf("[Keybinds] Wrote %s\n", path);
}

// A keybinds.ini is a few kilobytes; anything far larger is not one.
constexpr uint64_t k_max_file_bytes = 1u << 20;

} // namespace

int32_t psx_keybinds_code_from_name(const char* name)
{
    if (!name || !name[0])
        return 0;
    const int32_t sc = SDL_GetScancodeFromName(name);
    if (sc > 0)
        return sc;
    return fallback_code(name);
}

// Gives the spelling that file_text writes and psx_keybinds_code_from_name reads back; codes out
// of range, and scancodes SDL has no name for, read "None".
const char* psx_keybinds_code_name(int32_t code)
{
    static const char* const k_mouse[5] = {"Mouse1", "Mouse2", "Mouse3", "Mouse4", "Mouse5"};
    if (code >= PSX_KEYBIND_MOUSE1 && code <= PSX_KEYBIND_MOUSE5)
        return k_mouse[code - PSX_KEYBIND_MOUSE1];
    if (code <= 0 || code > 511)
        return "None";
    const char* n = SDL_GetScancodeName(code);
    return n && n[0] ? n : "None";
}

// Lays the text over the bindings in force: inputs it does not mention keep their codes, and a
// repeated line wins over an earlier one. The section's player is carried from line to line,
// starting at -1 before any section.
void psx_keybinds_apply_text(const char* text, uint64_t size)
{
    std::string_view rest(text ? text : "", text ? size : 0);
    int32_t player = -1;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        if (end == std::string_view::npos)
            end = rest.size();
        // Lines are read 255 characters at most; the rest of a longer line
        // is dropped.
        std::string_view line = ini_trim(rest.substr(0, end < 255 ? end : 255));
        // Skips the newline too, unless the last line has none: for a, newline, b it drops 2
        // characters, then 1. Counting by end and not by the cut line discards the tail of a long
        // line, which would otherwise be parsed as a line of its own.
        rest.remove_prefix(end < rest.size() ? end + 1 : end);
        IniPlayerBinding b;
        if (!ini_player_binding_line(line, PSX_KEYBINDS_PLAYERS, &player, &b))
            continue;
        int input = -1;
        for (int i = 0; i < PSX_KEYBINDS_INPUTS; i++)
            if (b.key == k_inputs[i].name)
                input = i;
        if (input < 0)
            continue;
        // Both slots are replaced together, so "cross = X" sets the primary to 27 and drops an
        // earlier Mouse1 alternate.
        s_binds[player][input] = psx_keybinds_code_from_name(b.primary.c_str());
        s_alt_binds[player][input] = psx_keybinds_code_from_name(b.alternate.c_str());
    }
    // A player whose primaries are all 0 gets the default ones back, even if alternates are bound;
    // those are left as they are.
    for (int p = 0; p < PSX_KEYBINDS_PLAYERS; p++) {
        bool any = false;
        for (int i = 0; i < PSX_KEYBINDS_INPUTS; i++)
            any = any || s_binds[p][i] != 0;
        if (!any)
            std::memcpy(s_binds[p], k_default_binds, sizeof k_default_binds);
    }
}

void psx_keybinds_init(const char* argv0)
{
    const std::string path = (exe_dir_from_argv(argv0) / "keybinds.ini").string();
    // Beside the program or nowhere: a cut name would write another file.
    if (const char* refusal = platform_path_refusal(path.c_str())) {
        std::fprintf(stderr, "[Keybinds] %s refused: %s; keeping the built-in bindings\n", path.c_str(), refusal);
        s_ini_path.clear();
        // Remembered for psx_keybinds_save: an empty path alone would send it to keybinds.ini in
        // the current folder.
        s_ini_refused = true;
        return;
    }
    s_ini_refused = false;
    s_ini_path = path;
    std::error_code ec;
    // symlink_status does not follow links, so a link to a missing target counts as an existing
    // file and is not replaced by a new one.
    const auto st = std::filesystem::symlink_status(s_ini_path, ec);
    if (ec || !std::filesystem::exists(st)) {
        write_file(s_ini_path.c_str());
        return;
    }
    // An empty file holds no bindings: every player keeps its defaults.
    if (std::filesystem::is_regular_file(st) && std::filesystem::file_size(s_ini_path, ec) == 0 && !ec) {
        // With no lines to parse, just the closing pass runs, which refills players without
        // primaries.
        psx_keybinds_apply_text("", 0);
        std::printf("[Keybinds] Loaded %s\n", s_ini_path.c_str());
        return;
    }
    uint64_t size = 0;
    const char* why = nullptr;
    uint8_t* data = platform_read_file_limited(s_ini_path.c_str(), k_max_file_bytes, &size, &why);
    if (!data) {
        // The player's file stays as it is; the bindings in force stay too.
        if (s_unreadable_reported != s_ini_path) {
            s_unreadable_reported = s_ini_path;
            std::fprintf(stderr, "[Keybinds] Cannot read %s (%s); keeping the built-in bindings\n",
                         s_ini_path.c_str(), why ? why : "unreadable");
        }
        return;
    }
    psx_keybinds_apply_text((const char*)data, size);
    std::free(data);
    std::printf("[Keybinds] Loaded %s\n", s_ini_path.c_str());
}

// Hands out the live table, indexed from 0, so a write through it takes effect at the next query.
int32_t (*psx_keybinds_get(void))[PSX_KEYBINDS_INPUTS] { return s_binds; }
const char* psx_keybinds_path(void) { return s_ini_path.c_str(); }

uint16_t psx_keybinds_pad_word(const bool* keys, int32_t player)
{
    // Starts with all bits set, meaning nothing pressed, and clears one bit per held button: up
    // takes 0xFFFF to 0xFFEF, and cross then makes it 0xBFEF.
    uint16_t word = 0xFFFFu;
    if (!keys || !player_ok(player))
        return word;
    HeldQuery q{keys, player - 1};
    for (int i = 0; i < 16; i++)
        if (q.held(i))
            word &= (uint16_t)~k_inputs[i].mask;
    return word;
}

// Writes just the axes with a held direction, so the caller must fill sticks first, with 0x80 or a
// gamepad's values. Holding L-Stick Up sets sticks[1] to 0x00 and leaves the other three.
void psx_keybinds_sticks(const bool* keys, int32_t player, uint8_t sticks[4])
{
    if (!keys || !sticks || !player_ok(player))
        return;
    HeldQuery q{keys, player - 1};
    // Later directions win: right over left, down over up.
    static const struct {
        int input, stick;
        uint8_t value;
    } k_order[8] = {{18, 0, 0x00}, {19, 0, 0xFF}, {16, 1, 0x00}, {17, 1, 0xFF},
                    {22, 2, 0x00}, {23, 2, 0xFF}, {20, 3, 0x00}, {21, 3, 0xFF}};
    for (const auto& o : k_order)
        if (q.held(o.input))
            sticks[o.stick] = o.value;
}

bool psx_keybinds_dpad_active(const bool* keys, int32_t player)
{
    if (!keys || !player_ok(player))
        return false;
    HeldQuery q{keys, player - 1};
    return q.held(0) || q.held(1) || q.held(2) || q.held(3);
}

int32_t psx_keybinds_button_count(void) { return PSX_KEYBINDS_INPUTS; }
const char* psx_keybinds_button_name(int32_t input) { return input_ok(input) ? k_inputs[input].name : "?"; }
const char* psx_keybinds_button_label(int32_t input) { return input_ok(input) ? k_inputs[input].label : "?"; }

int32_t psx_keybinds_get_button(int32_t player, int32_t input)
{
    return player_ok(player) && input_ok(input) ? s_binds[player - 1][input] : 0;
}

// The code is stored unchecked; one outside the key and mouse ranges never counts as held and is
// saved as "None".
void psx_keybinds_set_button(int32_t player, int32_t input, int32_t code)
{
    if (player_ok(player) && input_ok(input))
        s_binds[player - 1][input] = code;
}

// The alternative bindings address player 1 for any player outside 1..5.
int32_t psx_keybinds_get_button_alt(int32_t player, int32_t input)
{
    return input_ok(input) ? s_alt_binds[player_ok(player) ? player - 1 : 0][input] : 0;
}

void psx_keybinds_set_button_alt(int32_t player, int32_t input, int32_t code)
{
    if (input_ok(input))
        s_alt_binds[player_ok(player) ? player - 1 : 0][input] = code;
}

void psx_keybinds_reset_player(int32_t player)
{
    if (!player_ok(player))
        return;
    std::memcpy(s_binds[player - 1], k_default_binds, sizeof k_default_binds);
    std::memset(s_alt_binds[player - 1], 0, sizeof s_alt_binds[player - 1]);
}

// Without a path from psx_keybinds_init, as when it has not run, the file goes to the current
// folder. After a refused path nothing is written.
void psx_keybinds_save(void)
{
    if (!s_ini_refused)
        write_file(s_ini_path.empty() ? "keybinds.ini" : s_ini_path.c_str());
}
