/*
 * Holds a scancode and a gamepad control for two players and twelve buttons, filled from defaults
 * and then from the player sections of a settings file. The public calls go through ensure_loaded,
 * so the tables are complete before they are read or changed. A setter or reset changes memory
 * first; write_section then merges that player's 24 lines into a fresh copy of the file. There is
 * one loaded flag, not one per path, so a different path is not read until init clears the flag.
 */
#include "input/genesis_binds.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "input/binds_io.h"
#include "input/ini_text.h"

namespace {

constexpr int kButtons = GENESIS_BINDS_BUTTONS;

// For an axis, direction is -1 or 1; for the other kinds it is 0. index is the button or axis
// number.
struct PadControl {
    int32_t kind, index, direction;
};

// The position in this list is the button number used by the default tables, the stores and the
// file keys, so a change of order must be made in all of them. Names are matched with exact case.
const char* const kGenKeyName[kButtons] = {"Up", "Down", "Left", "Right", "A", "B", "C", "Start", "X", "Y", "Z", "Mode"};
const int32_t kGenDefaultKeyP1[kButtons] = {82, 81, 80, 79, 29, 27, 6, 40, 4, 22, 7, 42};
const int32_t kGenDefaultKeyP2[kButtons] = {12, 14, 13, 15, 17, 16, 54, 229, 24, 18, 19, 56};
const int32_t kGenDefaultPad[kButtons] = {11, 12, 13, 14, 1, 0, 2, 6, 3, 9, 10, 4};

int32_t s_key[2][kButtons];
PadControl s_pad[2][kButtons];
bool s_init = false;

// Null and empty both select the default file, so there is no way to keep changes in memory only.
const char* effective_path(const char* path) { return path && path[0] ? path : "settings.ini"; }

void put_player_defaults(int p)
{
    // Both default tables have the same length, so one sizeof covers either player.
    std::memcpy(s_key[p], p ? kGenDefaultKeyP2 : kGenDefaultKeyP1, sizeof kGenDefaultKeyP1);
    for (int b = 0; b < kButtons; b++)
        s_pad[p][b] = {GENESIS_PAD_BUTTON, kGenDefaultPad[b], 0};
}

// Line ends are removed only from the back and only on request; load asks for it on whole lines,
// not on the key and value cut from them.
std::string_view trim_blanks(std::string_view s, bool trailing_line_ends)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' ||
                          (trailing_line_ends && (s.back() == '\r' || s.back() == '\n'))))
        s.remove_suffix(1);
    return s;
}

// A decimal number right after the prefix, as a C scanner reads it.
bool number_after(std::string_view value, std::string_view prefix, int32_t* out)
{
    if (value.substr(0, prefix.size()) != prefix)
        return false;
    std::string_view rest = value.substr(prefix.size());
    const size_t digit = rest.find_first_of("0123456789");
    const size_t sign = (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) ? 1 : 0;
    // The first digit must come right after the optional sign. "-3" has its digit at 1 and a sign
    // length of 1, so it passes; "x3" has 1 against 0 and fails, as does text without digits.
    if (digit != sign)
        return false;
    *out = (int32_t)ini_parse_clamped(rest, INT32_MIN, INT32_MAX);
    return true;
}

void load(const char* path)
{
    std::string text;
    // An unread file leaves the tables as they are, which means the defaults ensure_loaded has
    // just put there.
    if (binds_read_file(effective_path(path), &text) != BINDS_FILE_READ)
        return;
    int player = -1;
    std::string_view rest = text, piece;
    while (binds_next_piece(&rest, 511, &piece)) {
        const std::string_view line = trim_blanks(piece, true);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            // Any complete header other than the two player sections sets player to -1, so keys of
            // foreign sections are skipped. A header without its closing bracket leaves the
            // current player in force.
            if (close != std::string_view::npos) {
                const std::string_view name = line.substr(1, close - 1);
                player = name == "input.p1" ? 0 : (name == "input.p2" ? 1 : -1);
            }
            continue;
        }
        const size_t eq = line.find('=');
        if (player < 0 || eq == std::string_view::npos)
            continue;
        const std::string_view key = trim_blanks(line.substr(0, eq), false);
        const std::string_view value = trim_blanks(line.substr(eq + 1), false);
        for (int b = 0; b < kButtons; b++) {
            // The length check comes first because substr(4) throws on a shorter key.
            if (key.size() > 4 && key.substr(4) == kGenKeyName[b]) {
                if (key.substr(0, 4) == "key.") {
                    // A value without a number parses to 0, and one past the int32_t range is
                    // clamped to its limit.
                    s_key[player][b] = (int32_t)ini_parse_clamped(value, INT32_MIN, INT32_MAX);
                } else if (key.substr(0, 4) == "pad.") {
                    PadControl& c = s_pad[player][b];
                    // Clearing first means "none" and unrecognised text both end as no control,
                    // rather than keeping the default.
                    c = {GENESIS_PAD_NONE, 0, 0};
                    int32_t n = 0;
                    if (number_after(value, "button:", &n)) {
                        c = {GENESIS_PAD_BUTTON, n, 0};
                    } else if (number_after(value, "axis:", &n)) {
                        // The last colon separates the direction: in "axis:2:-" it is at 6 and '-'
                        // follows, giving -1. In "axis:2" it is the one at 4, '2' follows, and the
                        // direction is 1.
                        const size_t colon = value.rfind(':');
                        c = {GENESIS_PAD_AXIS, n, colon + 1 < value.size() && value[colon + 1] == '-' ? -1 : 1};
                    }
                }
                break;
            }
        }
    }
}

void ensure_loaded(const char* path)
{
    if (s_init)
        return;
    put_player_defaults(0);
    put_player_defaults(1);
    load(path);
    // Set even when the file could not be read, so the defaults stand and later calls do not try
    // the file again.
    s_init = true;
}

// The order is fixed: twelve key lines, then twelve pad lines. write_section pairs entry i with
// the key name it computes from i, so both must change together.
std::vector<std::string> section_lines(int p)
{
    std::vector<std::string> lines;
    char line[96];
    for (int b = 0; b < kButtons; b++) {
        std::snprintf(line, sizeof line, "key.%s = %d", kGenKeyName[b], s_key[p][b]);
        lines.emplace_back(line);
    }
    for (int b = 0; b < kButtons; b++) {
        const PadControl& c = s_pad[p][b];
        if (c.kind == GENESIS_PAD_BUTTON)
            std::snprintf(line, sizeof line, "pad.%s = button:%d", kGenKeyName[b], c.index);
        else if (c.kind == GENESIS_PAD_AXIS)
            std::snprintf(line, sizeof line, "pad.%s = axis:%d:%c", kGenKeyName[b], c.index, c.direction < 0 ? '-' : '+');
        else
            std::snprintf(line, sizeof line, "pad.%s = none", kGenKeyName[b]);
        lines.emplace_back(line);
    }
    return lines;
}

// Compares the start of the line only, so a header followed by other text is still found.
bool starts_after_blanks(const std::string& line, std::string_view prefix)
{
    const std::string_view s = trim_blanks(line, false);
    return s.substr(0, prefix.size()) == prefix;
}

bool is_blank(const std::string& line) { return trim_blanks(line, false).empty(); }

int32_t write_section(const char* path, int p)
{
    path = effective_path(path);
    std::string text;
    // Refusing here keeps an unreadable file from being replaced by a text that holds just this
    // section.
    if (binds_read_file(path, &text) == BINDS_FILE_UNREADABLE)
        return binds_refuse_write(binds_last_error());
    std::vector<std::string> lines = binds_split_lines(text);
    char header[24];
    std::snprintf(header, sizeof header, "[input.p%d]", p + 1);
    const std::vector<std::string> wanted = section_lines(p);
    size_t head = 0;
    while (head < lines.size() && !starts_after_blanks(lines[head], header))
        head++;
    if (head == lines.size()) {
        // Sets the new section off with an empty line, unless the file is empty or already ends
        // with one.
        if (!lines.empty() && !lines.back().empty())
            lines.emplace_back();
        lines.emplace_back(header);
        lines.insert(lines.end(), wanted.begin(), wanted.end());
    } else {
        // end is one past the section's last line, at the next header or the end of the file.
        // Searching only up to it keeps the other player's lines, which use the same keys,
        // untouched.
        size_t end = head + 1;
        while (end < lines.size() && !starts_after_blanks(lines[end], "["))
            end++;
        for (int i = 0; i < 2 * kButtons; i++) {
            char key[24];
            std::snprintf(key, sizeof key, "%s.%s", i < kButtons ? "key" : "pad", kGenKeyName[i % kButtons]);
            size_t at = head + 1;
            while (at < end && !binds_line_has_key(lines[at], key, false, false))
                at++;
            // A key already present is replaced where it stands, so the order of lines and the
            // comments between them stay as they were.
            if (at < end) {
                lines[at] = wanted[i];
                continue;
            }
            // A missing key goes after the section's last non-blank line, so the blank lines
            // before the next header stay below it. With the header at 0, keys at 1 and 2, a blank
            // at 3 and the next header at 4, the new line lands at 3.
            size_t insert = head + 1;
            for (size_t j = head + 1; j < end; j++)
                if (!is_blank(lines[j]))
                    insert = j + 1;
            lines.insert(lines.begin() + (ptrdiff_t)insert, wanted[i]);
            // The section has grown by one line; without this step its last line would drop out of
            // the next search.
            end++;
        }
    }
    return binds_write_file(path, binds_join_lines(lines));
}

bool in_range(int32_t player, int32_t button) { return player >= 0 && player <= 1 && button >= 0 && button < kButtons; }

} // namespace

int32_t rui_genesis_binds_init(const char* path)
{
    // Clearing the flag forces a full reload, so defaults and file contents replace whatever the
    // tables held.
    s_init = false;
    ensure_loaded(path);
    return BINDS_WRITE_OK;
}

int32_t rui_genesis_binds_get_key(const char* path, int32_t player, int32_t button)
{
    ensure_loaded(path);
    return in_range(player, button) ? s_key[player][button] : 0;
}

void rui_genesis_binds_get_pad(const char* path, int32_t player, int32_t button, int32_t* kind, int32_t* index,
                               int32_t* direction)
{
    ensure_loaded(path);
    // A bad player or button reads as all zeros, which is GENESIS_PAD_NONE, so the caller's
    // outputs are set in that case too.
    const PadControl c = in_range(player, button) ? s_pad[player][button] : PadControl{0, 0, 0};
    if (kind)
        *kind = c.kind;
    if (index)
        *index = c.index;
    if (direction)
        *direction = c.direction;
}

int32_t rui_genesis_binds_set_key(const char* path, int32_t player, int32_t button, int32_t scancode)
{
    ensure_loaded(path);
    // A bad player or button reports success without changing the table or the file.
    if (!in_range(player, button))
        return BINDS_WRITE_OK;
    s_key[player][button] = scancode;
    return write_section(path, player);
}

int32_t rui_genesis_binds_set_pad(const char* path, int32_t player, int32_t button, int32_t kind, int32_t index,
                                  int32_t direction)
{
    ensure_loaded(path);
    if (!in_range(player, button))
        return BINDS_WRITE_OK;
    // Direction is reduced to the values the file can express: any negative becomes -1, zero and
    // above become 1, and a control that is not an axis gets 0.
    s_pad[player][button] = {kind, index, kind == GENESIS_PAD_AXIS ? (direction < 0 ? -1 : 1) : 0};
    return write_section(path, player);
}

int32_t rui_genesis_binds_reset(const char* path, int32_t player)
{
    ensure_loaded(path);
    if (player < 0 || player > 1)
        return BINDS_WRITE_OK;
    put_player_defaults(player);
    return write_section(path, player);
}
