/*
 * Keeps a table of SDL scancodes for two players in memory, backs it with keybinds.ini and turns a
 * keyboard state into a pad word. Init settles the path first, then merges the file over the
 * built-in table or writes a new file from it. Setters and resets touch the table alone, so a
 * change reaches the disk at the next save, which rebuilds the whole text from the table and drops
 * whatever else the file held. Player numbers become rows through row_of, while the table getter
 * hands out the raw rows.
 */
#include "input/keybinds.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "input/binds_io.h"
#include "input/ini_text.h"
#include "platform/ascii.h"
#include "platform/sdl_input.h"

namespace {

constexpr int kButtons = OSTRELUI_KEYBINDS_BUTTONS;

// The position here is the button index: the columns of s_binds, the pad bits below and the
// launcher's row tables all count on this order.
const char* const s_buttons[kButtons] = {"a",  "b",    "x",    "y",     "l",  "r",  "start", "select",
                                         "up", "down", "left", "right", "l2", "r2", "l3",    "r3"};

const int32_t s_default_binds[kButtons] = {27, 29, 22, 4, 6, 25, 40, 229, 82, 81, 80, 79, 20, 8, 0, 0};

// Row 0 is player 1; row 1 has no initializer and so starts as zeros, which means unbound.
int32_t s_binds[2][kButtons] = {{27, 29, 22, 4, 6, 25, 40, 229, 82, 81, 80, 79, 20, 8, 0, 0}};
// The file's path, whole: the hint's folder however long, never cut to
// name a file somewhere else.
std::string s_ini_path;

const char k_header[] = "# Controller Keybinds\n"
                        "# Edit values to customize. Restart the game to apply.\n"
                        "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
                        "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
                        "# Backspace, Escape, Backslash. Use \"None\" to leave a button unbound.\n"
                        "#\n"
                        "# l2/r2/l3/r3 are only used by systems with a deeper button set than\n"
                        "# SNES (e.g. PSX L2/R2 shoulders, L3/R3 stick clicks); harmless if unused.\n"
                        "#\n"
                        "# Player 2 is unbound by default \xE2\x80\x94 fill in keys to enable a second\n"
                        "# keyboard player.\n"
                        "\n";

int row_of(int32_t player) { return player == 2 ? 1 : 0; }

std::string file_text(void)
{
    std::string out = k_header;
    char line[96];
    for (int p = 0; p < 2; p++) {
        std::snprintf(line, sizeof line, "[%s]\n", p ? "player2" : "player1");
        out += line;
        for (int i = 0; i < kButtons; i++) {
            // Code 0, or a code SDL has no name for, is written as None, which reads back as 0
            // because neither SDL nor the spare table knows that name.
            const char* name = s_binds[p][i] ? SDL_GetScancodeName(s_binds[p][i]) : "";
            std::snprintf(line, sizeof line, "%-7s = %s\n", s_buttons[i], name && name[0] ? name : "None");
            out += line;
        }
        out += '\n';
    }
    return out;
}

int32_t write_file(void)
{
    const int32_t status = binds_write_file(s_ini_path.c_str(), file_text());
    if (status == BINDS_WRITE_OK)
        std::printf("[Keybinds] Wrote %s\n", s_ini_path.c_str());
    return status;
}

// Buttons the file does not mention keep their values.
struct Merger final : BindsIniVisitor {
    // Stays -1 until a player1 or player2 header and returns to -1 at any other, so entries
    // outside those two sections are skipped.
    int player = -1;
    void section(std::string_view name) override { player = name == "player1" ? 0 : (name == "player2" ? 1 : -1); }
    void entry(std::string_view key, std::string_view value) override
    {
        const std::string k = ascii_lower(key);
        for (int i = 0; player >= 0 && i < kButtons; i++)
            if (k == s_buttons[i]) {
                // An unknown key name gives 0, so a misspelt value unbinds the button instead of
                // keeping its default.
                s_binds[player][i] = ostrelui_key_name_to_scancode(std::string(value).c_str());
                break;
            }
    }
};

} // namespace

int32_t ostrelui_key_name_to_scancode(const char* name)
{
    if (!name || !name[0])
        return 0;
    const int32_t sc = SDL_GetScancodeFromName(name);
    if (sc > 0)
        return sc;
    const std::string n = ascii_lower(std::string_view(name).substr(0, 31));
    static const struct {
        const char* name;
        int32_t code;
    } k_spare[] = {{"enter", 40}, {"return", 40},    {"tab", 43}, {"space", 44}, {"lshift", 225},    {"rshift", 229},
                   {"lctrl", 224}, {"rctrl", 228}, {"backslash", 49}, {"escape", 41}, {"esc", 41}, {"backspace", 42}};
    for (const auto& s : k_spare)
        if (n == s.name)
            return s.code;
    return 0;
}

int32_t ostrelui_keybinds_init(const char* path_hint)
{
    const char* sep = nullptr;
    for (const char* c = path_hint; c && *c; c++)
        if (*c == '/' || *c == '\\')
            sep = c;
    // The last slash of either kind ends the folder: games/a.bin gives games/keybinds.ini, and a
    // hint without a folder gives the bare name.
    s_ini_path = sep ? std::string(path_hint, (size_t)(sep - path_hint) + 1) + "keybinds.ini" : "keybinds.ini";
    std::string text;
    switch (binds_read_file(s_ini_path.c_str(), &text)) {
    case BINDS_FILE_READ: {
        Merger merger;
        binds_scan_ini(text, merger);
        std::printf("[Keybinds] Loaded %s\n", s_ini_path.c_str());
        return BINDS_WRITE_OK;
    }
    case BINDS_FILE_MISSING:
        return write_file();
    case BINDS_FILE_UNREADABLE:
        break;
    }
    // A file that is there but cannot be read keeps the table and the file.
    return binds_refuse_write(binds_last_error());
}

int32_t (*ostrelui_keybinds_get(void))[OSTRELUI_KEYBINDS_BUTTONS] { return s_binds; }
int32_t ostrelui_keybinds_button_count(void) { return kButtons; }
const char* ostrelui_keybinds_button_name(int32_t index) { return index >= 0 && index < kButtons ? s_buttons[index] : "?"; }

int32_t ostrelui_keybinds_get_button(int32_t player, int32_t index)
{
    return index >= 0 && index < kButtons ? s_binds[row_of(player)][index] : 0;
}

void ostrelui_keybinds_set_button(int32_t player, int32_t index, int32_t scancode)
{
    if (index >= 0 && index < kButtons)
        s_binds[row_of(player)][index] = scancode;
}

void ostrelui_keybinds_reset_player(int32_t player)
{
    if (player == 2)
        std::memset(s_binds[1], 0, sizeof s_binds[1]);
    else
        std::memcpy(s_binds[0], s_default_binds, sizeof s_default_binds);
}

int32_t ostrelui_keybinds_save(void)
{
    if (s_ini_path.empty())
        s_ini_path = "keybinds.ini";
    return write_file();
}

uint16_t ostrelui_keybinds_read_player(const uint8_t* keys, int32_t player)
{
    if (!keys)
        return 0;
    // Pairs of table column and pad bit. Holding player 1's default key 29 hits column 1 (b), so
    // bit 11 is set and the word is 0x0800; l2, r2, l3 and r3 have no bit.
    static const struct {
        int button;
        int bit;
    } k_bits[12] = {{1, 11}, {3, 10}, {7, 9}, {6, 8}, {8, 7}, {9, 6}, {10, 5}, {11, 4}, {0, 3}, {2, 2}, {4, 1}, {5, 0}};
    const int32_t* row = s_binds[row_of(player)];
    uint16_t word = 0;
    for (const auto& b : k_bits) {
        const int32_t sc = row[b.button];
        // Mouse codes start at 513, beyond a keyboard state of 512 bytes, so the upper bound keeps
        // them from indexing past it.
        if (sc > 0 && sc < 512 && keys[sc])
            word |= (uint16_t)(1u << b.bit);
    }
    return word;
}

const char* ostrelui_keybinds_path(void) { return s_ini_path.c_str(); }
