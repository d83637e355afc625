// Small text helpers shared by the readers of the binding files (input.ini,
// keybinds.ini, the KeyMap section of config.ini): ASCII-only trimming and
// value parsing, independent of the locale (letter case: platform/ascii.h).
#ifndef KESTROVAN_INPUT_INI_TEXT_H
#define KESTROVAN_INPUT_INI_TEXT_H

#include <cstdint>
#include <string>
#include <string_view>

// White space as the C locale's isspace sees it.
bool ini_is_space(char c);
bool ini_is_alnum(char c);
std::string_view ini_trim(std::string_view text);
// "1", "true", "yes", "on" set *flag, "0", "false", "no", "off" clear it
// (any case); other text leaves it and returns false.
bool ini_parse_flag(std::string_view value, bool* flag);
// A leading decimal number (optional sign) clamped to lo..hi; text that does
// not start with a number reads as 0 (then clamped).
int64_t ini_parse_clamped(std::string_view value, int64_t lo, int64_t hi);

// The key chords of a [KeyMap] value of config.ini, as the runtime binds
// them and the launcher shows them: blanks and tabs trimmed, and a trailing
// comment cut. A comment starts at a '#' at the start of the value or after a
// blank, unless that '#' is the key itself: the first word of its item
// ("#", "Shift+#"... in "F2, # x" the '#' with text after it is a comment)
// or the second word of "Keypad #". So "Ctrl+Keypad #,F3" keeps both
// items, "Keypad # # note" is "Keypad #" and "F2 #fast" is "F2".
std::string_view ini_keymap_value(std::string_view value);

// One trimmed line of a keybinds.ini. A "[playerN]" header (N the digits
// right after "player") makes *player N - 1 when N is 1..max_players and -1
// otherwise, as does any other header. A "key = primary, alternate" line
// while *player is not -1 fills *out (the key lower-cased, both values
// trimmed, the alternate empty without a comma) and returns true. Empty and
// comment lines ('#', ';') return false.
struct IniPlayerBinding {
    std::string key;
    std::string primary, alternate;
};
bool ini_player_binding_line(std::string_view line, int32_t max_players, int32_t* player, IniPlayerBinding* out);

// "mouse1".."mouse5" (already lower-cased) to the binding codes 513..517;
// 0 for anything else.
int32_t ini_mouse_button_code(std::string_view lower_name);

#endif
