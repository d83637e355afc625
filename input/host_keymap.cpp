/*
 * Turns the KeyMap section of a settings text into key bindings for the host's actions, and tells
 * whether a key event, the held keys or a gamepad code triggers one. Loading clears the shared
 * action table, passes each recognised line to apply_value, and finally restores the defaults of
 * actions left empty by anything but a deliberate unbinding. The match, down and label functions
 * read this table through action_of, which yields null for a bad action number. The gamepad check
 * stands apart and depends only on its code and player 0's pad.
 */
#include "input/host_keymap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>
#include <string_view>

#include "input/controller_map.h"
#include "input/ini_text.h"
#include "platform/ascii.h"
#include "platform/fs.h"
#include "platform/sdl_input.h"
#include "platform/utf8.h"

namespace {

// A key is kept in two forms: the keycode follows the keyboard layout, the scancode the physical
// key. A scancode of 0 means none is known and never matches.
struct KeyBinding {
    uint32_t keycode;
    int32_t scancode;
    uint16_t mods; /* Shift 0x0003, Ctrl 0x00C0, Alt 0x0300 */
};

// Only the first count entries are valid, so an action set to all zeros is a proper unbound one.
struct Action {
    int32_t count;
    KeyBinding bindings[HOST_KEYMAP_MAX_BINDINGS];
};

// Each mask joins the left and right bits of SDL's modifier word, so either side of the keyboard
// serves.
constexpr uint16_t kShift = 0x0003, kCtrl = 0x00C0, kAlt = 0x0300;

// Indexed by the HOST_ACTION numbers, as is k_defaults; the order of both lists must follow the
// enum.
const char* const k_names[HOST_ACTION_COUNT] = {"Fullscreen", "Turbo",         "VolumeUp",
                                                "VolumeDown", "DisplayPerf",   "Rewind",
                                                "SaveStateMenu", "RuntimeMenu", "SwapControllerPorts"};

// For keys without a character, SDL's keycode is the scancode with 0x40000000 added: 0x40000057
// goes with scancode 87, which is 0x57.
const Action k_defaults[HOST_ACTION_COUNT] = {
    {2, {{13, 40, kAlt}, {0x66, 9, kCtrl}}},
    {1, {{9, 43, 0}}},
    {1, {{0x40000057u, 87, 0}}},
    {1, {{0x40000056u, 86, 0}}},
    {1, {{0x66, 9, 0}}},
    {1, {{0x40000041u, 65, 0}}},
    {1, {{0x40000040u, 64, 0}}},
    {1, {{0x4000003Au, 58, 0}}},
    {1, {{0x4000003Fu, 63, 0}}},
};

// The built-in defaults answer until a key map is loaded.
Action s_actions[HOST_ACTION_COUNT] = {
    k_defaults[0], k_defaults[1], k_defaults[2], k_defaults[3], k_defaults[4],
    k_defaults[5], k_defaults[6], k_defaults[7], k_defaults[8],
};
bool s_loaded = false;

/* Shift, Ctrl and Alt each present exactly when the binding names them. */
bool mods_match(uint16_t binding, uint16_t event)
{
    // Comparing each group as present or absent lets left Shift alone (0x0001) satisfy 0x0003.
    // Requiring absence too keeps the default Ctrl binding of keycode 0x66 apart from the plain
    // one. Bits outside the three groups, such as the lock keys, are ignored.
    const uint16_t groups[3] = {kShift, kCtrl, kAlt};
    for (int i = 0; i < 3; i++)
        if (((binding & groups[i]) != 0) != ((event & groups[i]) != 0))
            return false;
    return true;
}

const Action* action_of(int32_t action)
{
    return action >= 0 && action < HOST_ACTION_COUNT ? &s_actions[action] : nullptr;
}

bool strip_prefix_ci(std::string_view& s, std::string_view prefix)
{
    if (!ascii_istarts_with(s, prefix))
        return false;
    s.remove_prefix(prefix.size());
    return true;
}

std::string_view trim_line(std::string_view s)
{
    // Blanks, tabs, carriage returns and line feeds only.
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n'))
        b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        e--;
    return s.substr(b, e - b);
}

// The keycode a key name stands for. A name that is one letter outside
// ASCII ("\u0439", or "\u0419" as some versions of SDL name that key) is
// the keycode the key delivers: the letter in lower case, as SDL's key
// events carry letters (the character type is UTF-8 from start-up on).
uint32_t keycode_of_name(const std::string& name)
{
    uint32_t c = 0;
    // The decoder must use up the whole name, so a longer non-ASCII name goes to SDL's lookup
    // instead. So does U+FFFD, the replacement character.
    if ((unsigned char)name[0] >= 0x80 && platform_utf8_next(name.data(), name.size(), &c) == name.size() &&
        c != 0xFFFDu)
        return (uint32_t)std::towlower((wint_t)c);
    return SDL_GetKeyFromName(name.c_str());
}

// Applies one KeyMap value to an action. Returns true when the value names
// no key at all (empty, "None", "(unbound)"): the player unbound it.
bool apply_value(Action& a, std::string_view value)
{
    bool named_key = false;
    value = value.substr(0, 255);
    size_t start = 0;
    // After the last item, start is one past the length, which ends the loop: "F1,F2" gives starts
    // 0, 3 and then 6 against a length of 5.
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string_view::npos)
            comma = value.size();
        std::string_view item = trim_line(value.substr(start, comma - start));
        start = comma + 1;
        // These words are skipped one item at a time, so "None, F5" still binds F5.
        if (item.empty() || ascii_iequal(item, "(unbound)") || ascii_iequal(item, "None"))
            continue;
        // Set before the key is looked up, so an unknown name or a bare "Ctrl+" counts as a failed
        // attempt, not as unbinding. If no other item binds, the loader restores the defaults.
        named_key = true;
        uint16_t mods = 0;
        // Prefixes may come in any order: "Ctrl+Shift+F1" collects 0x00C3 and leaves "F1".
        for (;;) {
            if (strip_prefix_ci(item, "Shift+"))
                mods |= kShift;
            else if (strip_prefix_ci(item, "Ctrl+"))
                mods |= kCtrl;
            else if (strip_prefix_ci(item, "Alt+"))
                mods |= kAlt;
            else
                break;
        }
        const std::string key(trim_line(item));
        if (key.empty())
            continue;
        const uint32_t keycode = keycode_of_name(key);
        if (keycode == 0) {
            std::fprintf(stderr, "host_keymap: unknown key '%s'\n", key.c_str());
            continue;
        }
        // A letter of another script has no scancode name: its key on the
        // keyboard's layout gives it one, so that it also counts while held
        // and on another layout, as the Latin letters' keys do.
        int32_t scancode = SDL_GetScancodeFromName(key.c_str());
        if (scancode == 0 && (unsigned char)key[0] >= 0x80)
            scancode = SDL_GetScancodeFromKey(keycode, nullptr);
        // Bindings past the fourth are dropped without a message.
        if (a.count < HOST_KEYMAP_MAX_BINDINGS)
            a.bindings[a.count++] = {keycode, scancode, mods};
    }
    return !named_key;
}

} // namespace

void host_keymap_load_text(const char* text, uint64_t size)
{
    // Records which empty actions the player emptied; a count of 0 alone cannot tell that from a
    // missing line or a misspelt key.
    bool unbound[HOST_ACTION_COUNT] = {};
    std::memset(s_actions, 0, sizeof s_actions);
    s_loaded = true;
    // A null text counts as empty whatever size says, which gives all actions their defaults.
    std::string_view rest(text ? text : "", text ? size : 0);
    bool active = false;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        if (end == std::string_view::npos)
            end = rest.size();
        // A long line is cut at 511 bytes, but the next step still moves past its real end, so the
        // cut-off tail is not taken for a line of its own.
        std::string_view line = rest.substr(0, end < 511 ? end : 511);
        rest.remove_prefix(end < rest.size() ? end + 1 : end);
        while (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
            line.remove_prefix(1);
        if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '\r')
            continue;
        if (line[0] == '[') {
            std::string_view name = line.substr(1);
            const size_t close = name.find(']');
            if (close != std::string_view::npos)
                name = name.substr(0, close);
            // Each header switches reading on or off, so the section may appear more than once.
            // Without a closing bracket, the rest of the line is the name.
            active = ascii_iequal(name, "KeyMap");
            continue;
        }
        if (!active)
            continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view name = trim_line(line.substr(0, eq));
        if (name.empty())
            continue;
        for (int i = 0; i < HOST_ACTION_COUNT; i++) {
            if (!ascii_iequal(name, k_names[i]))
                continue;
            // A later line for the same action replaces an earlier one.
            s_actions[i].count = 0;
            // ini_keymap_value removes a trailing comment first, since '#' may be either a key or
            // the start of a comment.
            unbound[i] = apply_value(s_actions[i], ini_keymap_value(line.substr(eq + 1)));
            break;
        }
    }
    for (int i = 0; i < HOST_ACTION_COUNT; i++)
        if (s_actions[i].count == 0 && !unbound[i])
            s_actions[i] = k_defaults[i];
}

// config.ini is a small settings file; anything larger is not one.
static constexpr uint64_t k_config_max_bytes = 1u << 20;

void host_keymap_load(const char* path)
{
    uint64_t size = 0;
    // Without a path the data stays null and loading falls back to the defaults. The buffer can be
    // freed right after parsing because the action table holds numbers, not pointers into the
    // text.
    uint8_t* data = path && path[0] ? platform_read_file_limited(path, k_config_max_bytes, &size, nullptr) : nullptr;
    host_keymap_load_text((const char*)data, size);
    std::free(data);
}

int32_t host_keymap_binding_count(int32_t action)
{
    const Action* a = action_of(action);
    return a ? a->count : 0;
}

bool host_keymap_match_event(int32_t action, uint32_t keycode, int32_t scancode, uint16_t mods)
{
    const Action* a = action_of(action);
    for (int i = 0; a && i < a->count; i++) {
        const KeyBinding& b = a->bindings[i];
        // Either form of the key is enough, so a binding still works when the layout changes the
        // keycode. The test for a positive scancode keeps an event without one from matching a
        // binding without one.
        if (mods_match(b.mods, mods) && (b.keycode == keycode || (scancode > 0 && scancode == b.scancode)))
            return true;
    }
    return false;
}

// Matches by keycode alone, so unlike host_keymap_match_event it misses a key whose keycode
// differs under another layout.
bool host_keymap_match(int32_t action, uint32_t keycode, uint16_t mods)
{
    const Action* a = action_of(action);
    for (int i = 0; a && i < a->count; i++)
        if (a->bindings[i].keycode == keycode && mods_match(a->bindings[i].mods, mods))
            return true;
    return false;
}

bool host_keymap_down(int32_t action, const bool* keyboard_state, uint16_t mods)
{
    const Action* a = action_of(action);
    if (!keyboard_state)
        return false;
    for (int i = 0; a && i < a->count; i++) {
        const KeyBinding& b = a->bindings[i];
        // The scancode indexes keyboard_state, so the caller must pass an array of 512 entries,
        // the size SDL provides. Bindings known only by keycode cannot be found here.
        if (b.scancode > 0 && b.scancode < 512 && keyboard_state[b.scancode] && mods_match(b.mods, mods))
            return true;
    }
    return false;
}

// The result is buf itself, or a constant empty string when there is no buffer. The text holds
// only the characters from space to 'Z', with '?' in place of others.
const char* host_keymap_label(int32_t action, char* buf, uint64_t size)
{
    if (!buf || size == 0)
        return "";
    buf[0] = 0;
    const Action* a = action_of(action);
    if (!a)
        return buf;
    std::string out;
    if (a->count == 0) {
        // Only an action the loaded map left unbound has no binding.
        if (!s_loaded) {
            static const char* const k_fallback[HOST_ACTION_COUNT] = {"", "", "", "", "", "F8", "F7", "F1", "F6"};
            out = k_fallback[action];
        }
    } else {
        const KeyBinding& b = a->bindings[0];
        if (b.mods & kCtrl)
            out += "Ctrl+";
        if (b.mods & kAlt)
            out += "Alt+";
        if (b.mods & kShift)
            out += "Shift+";
        const char* name = SDL_GetKeyName(b.keycode);
        std::string key = name && name[0] ? name : "?";
        // A name of one punctuation character becomes a word, and the shifted and unshifted
        // characters of a key share it: '-' and '_' both give "MINUS".
        if (key.size() == 1) {
            static const struct {
                const char* chars;
                const char* word;
            } k_words[] = {{"\"'", "APOS"}, {"+", "PLUS"},  {",<", "COMMA"}, {"-_", "MINUS"}, {".>", "DOT"},
                           {"/?", "SLASH"}, {":;", "SEMI"}, {"=", "EQUAL"},  {"[{", "LBRK"},  {"\\|", "BSLH"},
                           {"]}", "RBRK"},  {"`~", "GRAVE"}};
            for (const auto& w : k_words)
                if (std::strchr(w.chars, key[0])) {
                    key = w.word;
                    break;
                }
        }
        // One mark for each character, however many bytes it takes.
        for (size_t at = 0; at < key.size();) {
            uint32_t c = 0;
            // Advances by the bytes of a whole character, so a two-byte letter yields one '?' and
            // not two.
            at += platform_utf8_next(key.data() + at, key.size() - at, &c);
            const char mark = c < 0x80 ? ascii_upper((char)c) : '?';
            out += (mark >= 32 && mark <= 90) ? mark : '?';
        }
    }
    // Cuts a label that is too long to fit and still ends it with a null.
    std::snprintf(buf, (size_t)size, "%s", out.c_str());
    return buf;
}

bool hotkey_pad_binding_down(int32_t code)
{
    SDL_Gamepad* pad = g_players[0].gamepad;
    if (!pad || code == 0)
        return false;
    // Codes below 1000 are combinations with Back, so nothing else is looked at until Back is
    // held.
    if (code < 1000) {
        if (!SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_BACK))
            return false;
        if (code >= 1 && code <= 26)
            return SDL_GetGamepadButton(pad, code - 1);
        if (code >= 100 && code <= 111) {
            // Two codes share each axis, and the lowest bit picks the side: 102 and 103 both give
            // axis 1, 102 below -16000 and 103 above 16000.
            const int16_t v = SDL_GetGamepadAxis(pad, code / 2 - 50);
            return (code & 1) ? v > 16000 : v < -16000;
        }
        return false;
    }
    // Code 1005 leaves mask 5, so buttons 0 and 2 must both be held. Bits above 25 are discarded.
    const uint32_t mask = (uint32_t)(code - 1000) & ((1u << 26) - 1u);
    // With an empty mask the loop below would find nothing missing and report the hotkey as held.
    if (mask == 0)
        return false;
    for (int b = 0; b < 26; b++)
        if ((mask >> b & 1u) && !SDL_GetGamepadButton(pad, b))
            return false;
    return true;
}
