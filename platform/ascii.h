/* Letter case of names, keywords and extensions, folded by arithmetic on
 * ASCII letters and nothing else. The C library's toupper, tolower and
 * strcasecmp follow LC_CTYPE, which the program takes from the player's
 * environment (platform_locale_init) so that typed text and input methods
 * follow their language; under the Turkic locales (tr_TR, az_AZ, tr_CY,
 * crh_UA, ku_TR) toupper('i') is 'i' and tolower('I') is 'I', so "game.bin"
 * would no longer name GAME.BIN nor "insert" the Insert key. Every byte
 * outside 'A'..'Z' and 'a'..'z' (UTF-8 sequences included) stays as it is.
 * scripts/check_case_folds.py keeps the locale's own folds out of the
 * program, and any other copy of this one: a fold written again is a fold
 * that can drift from this one. */
#ifndef KESTROVAN_PLATFORM_ASCII_H
#define KESTROVAN_PLATFORM_ASCII_H

#include <string>
#include <string_view>

// The text forms return a folded copy and leave their argument as it is;
// [[nodiscard]] has the compiler warn of a call written as if it folded in
// place.
[[nodiscard]] constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }
[[nodiscard]] constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

[[nodiscard]] inline std::string ascii_upper(std::string_view text)
{
    std::string s(text);
    for (char& c : s)
        c = ascii_upper(c);
    return s;
}

[[nodiscard]] inline std::string ascii_lower(std::string_view text)
{
    std::string s(text);
    for (char& c : s)
        c = ascii_lower(c);
    return s;
}

// Same length, and the same byte at every place once ASCII letters are
// folded (strcasecmp(a, b) == 0 in the "C" locale).
[[nodiscard]] constexpr bool ascii_iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

// text begins with prefix, letter case aside (strncasecmp(text, prefix,
// strlen(prefix)) == 0 in the "C" locale).
[[nodiscard]] constexpr bool ascii_istarts_with(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && ascii_iequal(text.substr(0, prefix.size()), prefix);
}

#endif
