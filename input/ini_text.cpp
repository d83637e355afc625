/*
 * Reads the small pieces of settings text that the binding stores and the key map share: blanks,
 * flags, clamped numbers, key map values and player sections. The trimming and key map functions
 * return views into the caller's text, so that text must outlive the result. Apart from
 * ini_player_binding_line, which carries the current section in the caller's variable, no call
 * depends on an earlier one.
 */
#include "input/ini_text.h"
#include "platform/ascii.h"

// Compares characters directly, so the result does not depend on the C locale and bytes of 0x80
// and above never count as space.
bool ini_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool ini_is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view ini_trim(std::string_view text)
{
    size_t b = 0, e = text.size();
    while (b < e && ini_is_space(text[b]))
        b++;
    while (e > b && ini_is_space(text[e - 1]))
        e--;
    return text.substr(b, e - b);
}

static bool blank(char c) { return c == ' ' || c == '\t'; }

// The item before a '#' (from the last comma), trimmed and without its
// leading modifier words.
static std::string_view key_before(std::string_view value, size_t hash)
{
    std::string_view item = value.substr(0, hash);
    const size_t comma = item.rfind(',');
    if (comma != std::string_view::npos)
        item.remove_prefix(comma + 1);
    item = ini_trim(item);
    // Repeats until a pass removes nothing, so modifiers may come in any order:
    // "Ctrl+Shift+Keypad" leaves "Keypad".
    for (bool again = true; again;) {
        again = false;
        for (std::string_view mod : {"Shift+", "Ctrl+", "Alt+"})
            if (ascii_istarts_with(item, mod)) {
                item = ini_trim(item.substr(mod.size()));
                again = true;
            }
    }
    return item;
}

std::string_view ini_keymap_value(std::string_view value)
{
    value = ini_trim(value);
    for (size_t i = 0; i < value.size(); i++) {
        // A '#' can start a comment only at the beginning or after a blank, so the one in "Ctrl+#"
        // stays a key.
        if (value[i] != '#' || (i > 0 && !blank(value[i - 1])))
            continue;
        const std::string_view before = key_before(value, i);
        if (ascii_iequal(before, "Keypad"))
            continue; // the key "Keypad #"
        // A lone '#' item is the key "#"; with more text after it, a comment.
        if (before.empty() && value.find_first_not_of(" \t", i + 1) != std::string_view::npos &&
            value[value.find_first_not_of(" \t", i + 1)] == ',')
            continue;
        // With nothing before or after it in its item, the '#' is the key itself.
        if (before.empty() && value.find_first_not_of(" \t", i + 1) == std::string_view::npos)
            continue;
        // "F5 # note" is cut to "F5". A value that is only "# note" becomes empty, which the key
        // map takes as unbound.
        return ini_trim(value.substr(0, i));
    }
    return value;
}

// An unrecognised word leaves *flag untouched, so the caller can put its default there beforehand.
bool ini_parse_flag(std::string_view value, bool* flag)
{
    for (const char* on : {"1", "true", "yes", "on"})
        if (ascii_iequal(value, on)) {
            *flag = true;
            return true;
        }
    for (const char* off : {"0", "false", "no", "off"})
        if (ascii_iequal(value, off)) {
            *flag = false;
            return true;
        }
    return false;
}

// Text without digits counts as 0 before clamping, and anything after the digits is ignored.
// Digits stop being added once v reaches 2^40, so lo and hi must lie within that magnitude for
// long numbers to clamp correctly.
int64_t ini_parse_clamped(std::string_view value, int64_t lo, int64_t hi)
{
    size_t i = 0;
    while (i < value.size() && ini_is_space(value[i]))
        i++;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-'))
        negative = value[i++] == '-';
    int64_t v = 0;
    // Saturate instead of overflowing: any long number is past the range.
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; i++)
        if (v < (int64_t)1 << 40)
            v = v * 10 + (value[i] - '0');
    if (negative)
        v = -v;
    return v < lo ? lo : (v > hi ? hi : v);
}

// *player carries the section from line to line, so the caller must set it to -1 before the first
// line and pass the same variable each time. True means that out was filled; headers return false.
bool ini_player_binding_line(std::string_view line, int32_t max_players, int32_t* player, IniPlayerBinding* out)
{
    if (line.empty() || line[0] == '#' || line[0] == ';')
        return false;
    if (line[0] == '[') {
        std::string_view head = line.substr(1);
        head = head.substr(0, head.find(']'));
        *player = -1;
        if (head.substr(0, 6) == "player") {
            int32_t n = 0;
            size_t i = 6;
            for (; i < head.size() && head[i] >= '0' && head[i] <= '9' && n < 1000; i++)
                n = n * 10 + (head[i] - '0');
            // Section numbers start at 1 and players at 0, so "[player2]" gives 1. A missing
            // number or one above max_players leaves -1, and the section's lines are then skipped.
            if (i > 6 && n >= 1 && n <= max_players)
                *player = n - 1;
        }
        return false;
    }
    const size_t eq = line.find('=');
    if (*player < 0 || eq == std::string_view::npos)
        return false;
    out->key = ascii_lower(ini_trim(line.substr(0, eq)));
    const std::string_view value = ini_trim(line.substr(eq + 1));
    const size_t comma = value.find(',');
    // Without a comma the whole value is the primary binding and the alternate is empty; "Z, X"
    // gives "Z" and "X".
    out->primary = ini_trim(value.substr(0, comma));
    out->alternate = comma == std::string_view::npos ? std::string_view() : ini_trim(value.substr(comma + 1));
    return true;
}

// The name must already be in lower case. "mouse3" gives 515, and 0 means that the name is not one
// of the five buttons.
int32_t ini_mouse_button_code(std::string_view lower_name)
{
    if (lower_name.size() == 6 && lower_name.substr(0, 5) == "mouse" && lower_name[5] >= '1' && lower_name[5] <= '5')
        return 513 + (lower_name[5] - '1');
    return 0;
}
