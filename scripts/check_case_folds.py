#!/usr/bin/env python3
"""Letter case folds the same in every locale, in one place: fails on a
locale-bound fold and on an ASCII fold written by hand.

The program takes LC_CTYPE from the player's environment (typed text and
input methods follow it). The C library's case calls follow LC_CTYPE too,
and under the Turkic locales (tr_TR, az_AZ, tr_CY, crh_UA, ku_TR) toupper('i')
is 'i', tolower('I') is 'I' and strcasecmp("FILE.BIN", "file.bin") is not 0:
a cue sheet naming game.bin would miss GAME.BIN, a key named "insert" would
be no key. Names, keywords and extensions fold through platform/ascii.h,
which changes ASCII letters by arithmetic and nothing else. This check reads
the program's sources and names, as file:line, each use of a locale-bound
fold:

  - the <cctype>, <cwctype>, <locale> and <strings.h> case calls, called or
    passed, plain, with std:: or ::, brought in by a using or through a
    name given to std (namespace s = std; s::tolower): toupper, tolower,
    towupper, strcasecmp, strncasecmp, strcasestr, wcscasecmp, their _l
    forms, the compiler's __builtin_ ones, ...; a std::ctype facet's
    toupper and tolower (a member of that name in a file that names
    std::ctype or use_facet);
  - the flags that have a library fold: fnmatch's FNM_CASEFOLD (and
    FNM_IGNORECASE), regcomp's REG_ICASE and std::regex's icase (qualified,
    or plain where a using brings std::regex_constants in);
  - SDL 2's own folds (SDL_strcasecmp, SDL_strncasecmp, SDL_toupper,
    SDL_tolower, SDL_strlwr, SDL_strupr, ...), which go through the C
    library: SDL_strlwr gives "FiLE.BiN" under tr_TR.UTF-8;
  - SDL 2's lookups of a name (SDL_GetKeyFromName, SDL_GetScancodeFromName,
    SDL_GameControllerGetButtonFromString, ...), which compare with
    SDL_strcasecmp, in a file that sees SDL 2's own (one that includes
    <SDL.h> or platform/sdl2_native.h). Elsewhere these names are the
    platform adapter's, which matches a name against SDL's fixed names with
    the ASCII fold, as SDL 3 does.

  - an ASCII fold written by hand outside platform/ascii.h, the one place
    that folds by arithmetic: the distance between the cases spelt with
    letters or their codes ('a' - 'A', c - 'A' + 'a', (c - 'A') + 'a',
    'A' + (c - 'a'), 'A' + c - 'a', c - 65 + 97), or a statement that names
    a letter and flips bit 0x20 (c | 0x20, c & ~0x20, c & 0xDF, c ^ 0x20,
    c | ' '), or a move by 32 or a flip of bit 0x20 after a test of case: both
    ends of a case's letters compared (c >= 'a' && c <= 'z' ? c - 32 : c,
    c >= 65 && c <= 90) or the C library asked (isupper(c), islower,
    isalpha), in the same statement or as the test of the block the move
    stands in. A second copy of the rule is how one fold drifts from the
    others (one treating a byte from 0x80 as a letter, one folding only one
    side of a comparison). Tests of letters that fold nothing (c >= 'a' &&
    c <= 'z' alone, c - 'a' + 10 for a hex digit, ch <= 'Z' ? font[ch - 32]
    for a glyph, a move by 32 after a test of no letters) are not named.

The character classes (isalpha, isspace, isdigit, ...) are not named: in
every UTF-8 locale glibc builds they classify each byte as the "C" locale
does (bytes from 0x80 in none), and platform_locale_init keeps no locale
that is not UTF-8 (it sets C.UTF-8, built into glibc since 2.35).

A call that must stay (a letter outside ASCII lowered as SDL's key events
carry it) is listed in check_case_folds.allow beside this script, one line
each with its reason:

    path | fragment | reason

where fragment is text of the offending source line ("*": any offence in
the file). An entry that matches nothing fails the check too.

tests/ and bench/ are not read: they build the files the program must read
in any case, with whatever fold spells them.

    scripts/check_case_folds.py               check the tree this script is in
    scripts/check_case_folds.py --self-test   check the checker on a fixture tree
"""

import os
import re
import sys

sys.dont_write_bytecode = True  # nothing of the checks lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import source_check_common  # noqa: E402
from check_opens import strip_code, digit_separator, _before  # noqa: E402

FOLDERS = ("machine", "gpu", "disc", "devices", "config", "host", "input", "renderers", "overlays", "states",
           "mods", "launcher", "diagnostics", "platform")

# The C library's folds: named wherever they stand as a plain name (called,
# or passed as in std::transform(b, e, b, ::toupper)), never as a member
# (s.toupper) or the last part of another namespace's name (fold::tolower).
C_FOLDS = ("toupper", "tolower", "_toupper", "_tolower", "toupper_l", "tolower_l", "towupper", "towlower",
           "towupper_l", "towlower_l", "towctrans", "strcasecmp", "strncasecmp", "strcasecmp_l", "strncasecmp_l",
           "strcasestr", "wcscasecmp", "wcsncasecmp", "wcscasecmp_l", "wcsncasecmp_l", "__builtin_toupper",
           "__builtin_tolower", "__builtin_strcasecmp", "__builtin_strncasecmp")
# SDL 2's folds, all through the C library's toupper and tolower (SDL_strlwr
# and SDL_strupr fold a text in place).
SDL_FOLDS = ("SDL_strcasecmp", "SDL_strncasecmp", "SDL_toupper", "SDL_tolower", "SDL_wcscasecmp",
             "SDL_wcsncasecmp", "SDL_strlwr", "SDL_strupr", "SDL_strcasestr")
# SDL 2's lookups of a name that compare with SDL_strcasecmp.
SDL_KEY_LOOKUPS = ("SDL_GetKeyFromName", "SDL_GetScancodeFromName", "SDL_GameControllerGetButtonFromString",
                   "SDL_GameControllerGetAxisFromString")
# The flags that have a library call fold by the locale: fnmatch's and
# regcomp's.
POSIX_FOLD_FLAGS = ("FNM_CASEFOLD", "FNM_IGNORECASE", "REG_ICASE")
# A file that names a std::ctype facet: there a member toupper or tolower is
# the facet's, which folds by its locale.
CTYPE_FACET = re.compile(r"\bctype\s*<|\bctype_byname\b|\buse_facet\b")
# A name given to std: std::tolower through it is std::tolower.
STD_ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*(?:::\s*)?std\s*;")
# std::regex's icase brought in by a using: a plain icase is the flag.
ICASE_IN_SCOPE = re.compile(r"\busing\s+(?:namespace\s+)?(?:::\s*)?std\s*::\s*regex_constants\b")
# A file sees SDL 2's own functions when it includes SDL 2's header, itself
# or through the adapter's door to it.
SDL_NATIVE_INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:<SDL2?/|<SDL[._]|"SDL[._]|"platform/sdl2_native\.h")',
                                re.M)


def _words(words):
    return r"\b(" + "|".join(re.escape(w) for w in words) + r")\b"


# Where the ASCII fold is written, once.
FOLD_HOME = "platform/ascii.h"
HAND_FOLD = "hand-written ASCII fold"

_LETTER = r"'[A-Za-z]'"


def _compared(letter):
    return re.compile(r"(?:[<>]=?\s*%s(?![\w'])|(?<![\w'])%s\s*[<>]=?)" % (letter, letter))


# A letter's code spelt as a letter or as its number: 'a', 97, 0x61.
def _letter(letter):
    codes = {"a": ("97", "0[xX]61"), "A": ("65", "0[xX]41"), "z": ("122", "0[xX]7[aA]"), "Z": ("90", "0[xX]5[aA]")}
    return "(?:'[%s]'|%s)[uU]?" % ("".join(letter), "|".join(codes[c][i] for c in letter for i in (0, 1)))


# A range of letters of one case, both its ends compared: 'a' .. 'z' or
# 'A' .. 'Z' (or 65 .. 90). One end alone is no fold's test (ch <= 'Z' ?
# font[ch - 32] picks a glyph).
_FIRST_LETTER = _compared(_letter("aA"))
_LAST_LETTER = _compared(_letter("zZ"))
# The distance between the cases spelt with letters (or their codes): 'a' -
# 'A' (also as in c + 'a' - 'A'), c - 'A' + 'a', (c - 'A') + 'a', 'A' + (c -
# 'a'), 'A' + c - 'a'. Group 1 and group 2 are the two letters, of
# different case.
_A = "(" + _letter("aA") + ")"
_CASE_DISTANCE = (re.compile(_A + r"\s*-\s*" + _A),
                  re.compile(r"-\s*" + _A + r"\s*\)?\s*\+\s*" + _A),
                  re.compile(_A + r"\s*\+\s*\(\s*[^()';]*?-\s*" + _A + r"\s*\)"),
                  re.compile(_A + r"\s*\+\s*[\w.\[\]]+\s*-\s*" + _A))


def _upper_case(letter):
    return letter.strip("uU'") in ("A", "65", "0x41", "0X41")


# Bit 0x20 set, cleared or flipped (a cast may stand before the ~); ' ' is
# 0x20 too.
_CASE_BIT = re.compile(r"(?:[|^]=?|&=?\s*(?:\(\s*\w+\s*\)\s*)?~)\s*(?:(?:0[xX]20|32)\b|' ')"
                       r"|&=?\s*(?:0[xX][dD][fF]|0[xX]5[fF]|223|95)\b")
_CASE_SHIFT = re.compile(r"[-+]=?\s*(?:(?:0[xX]20|32)\b|' ')")
# A letter's case asked of the C library: what a move by 0x20 after it
# folds.
_CASE_ASKED = re.compile(r"\b(?:isupper|islower|isalpha|iswupper|iswlower|iswalpha|isupper_l|islower_l)\s*\(")


def with_char_literals(text, code):
    """code (strip_code(text)) with the character literals of text put back:
    the letters a hand-written fold compares and moves by."""
    out = list(code)
    i = 0
    while True:
        i = code.find("'", i)
        if i < 0:
            break
        if digit_separator(code, i):  # 1'000
            i += 1
            continue
        j = code.find("'", i + 1)
        if j < 0:
            break
        if "\n" in code[i:j]:  # no literal: a quote the line leaves open
            i += 1
            continue
        out[i:j + 1] = text[i:j + 1]
        i = j + 1
    return "".join(out)


def _letter_range(text):
    return bool(_FIRST_LETTER.search(text) and _LAST_LETTER.search(text))


def _block_head(code, offset):
    """The text that opens the block holding offset (if (...) of
    if (...) { ... }), or "" at the top."""
    depth = 0
    for k in range(offset - 1, -1, -1):
        if code[k] == "}":
            depth += 1
        elif code[k] == "{":
            if depth == 0:
                start = max(code.rfind(c, 0, k) for c in ";{}") + 1
                return code[start:k]
            depth -= 1
    return ""


def find_hand_folds(code):
    """Offsets of the ASCII folds written by hand in code (with its
    character literals), one a statement. A move by 0x20 is judged with the
    test of its own statement, or of the block it stands in."""
    found = []
    start = 0
    for span in re.split(r"([;}])", code):
        if span not in (";", "}"):
            at = None
            for pattern in _CASE_DISTANCE:
                for m in pattern.finditer(span):
                    if _upper_case(m.group(1)) != _upper_case(m.group(2)) and (at is None or m.start() < at):
                        at = m.start()
            bit = _CASE_BIT.search(span)
            shift = _CASE_SHIFT.search(span)
            if at is None and bit and (re.search(_LETTER, span) or _CASE_ASKED.search(span)):
                at = bit.start()
            if at is None and shift and (_letter_range(span) or _CASE_ASKED.search(span)):
                at = shift.start()
            if at is None and (bit or shift):
                head = _block_head(code, start + (bit or shift).start())
                if _letter_range(head) or _CASE_ASKED.search(head):
                    at = (bit or shift).start()
            if at is not None:
                found.append(start + at)
        start += len(span)
    return found


def find_offences(code, sees_sdl2, std_aliases=()):
    """(offset, what) for each locale-bound fold in stripped code; a name in
    std_aliases is another name of std."""
    found = []
    sees_ctype = bool(CTYPE_FACET.search(code))
    for m in re.finditer(_words(C_FOLDS), code):
        kind, name = _before(code, m.start())
        if kind == "member" and sees_ctype and m.group(1) in ("toupper", "tolower"):
            found.append((m.start(), "std::ctype's " + m.group(1)))
            continue
        if kind == "member" or (kind == "qualified" and name not in ("", "std") and name not in std_aliases):
            continue
        found.append((m.start(), m.group(1)))
    for m in re.finditer(_words(SDL_FOLDS), code):
        if _before(code, m.start())[0] != "member":
            found.append((m.start(), m.group(1)))
    if sees_sdl2:
        for m in re.finditer(_words(SDL_KEY_LOOKUPS), code):
            if _before(code, m.start())[0] != "member":
                found.append((m.start(), "SDL 2's " + m.group(1)))
    for m in re.finditer(_words(POSIX_FOLD_FLAGS), code):
        found.append((m.start(), m.group(1)))
    icase_in_scope = bool(ICASE_IN_SCOPE.search(code))
    for m in re.finditer(r"\bicase\b", code):
        kind = _before(code, m.start())[0]
        # A plain icase declared (bool icase) or a member is another name.
        if kind == "qualified" or (icase_in_scope and kind == "other"):
            found.append((m.start(), "regex icase"))
    return sorted(set(found))


def scan_tree(root):
    """[(path, line, what, source line)] for every offence under root."""
    offences = []
    files = [(rel, text, strip_code(text)) for rel, text in source_check_common.source_files(root, FOLDERS)]
    # A header's alias of std is seen by every file that includes it.
    std_aliases = {m.group(1) for _rel, _text, code in files for m in STD_ALIAS.finditer(code)}
    for rel, text, code in files:
        lines = text.split("\n")
        sees_sdl2 = bool(SDL_NATIVE_INCLUDE.search(text))
        seen = set()
        offences_here = find_offences(code, sees_sdl2, std_aliases)
        if rel != FOLD_HOME:
            offences_here += [(offset, HAND_FOLD) for offset in find_hand_folds(with_char_literals(text, code))]
        for offset, what in sorted(offences_here):
            line = code.count("\n", 0, offset) + 1
            if (line, what) not in seen:  # toupper(a[i]) != toupper(b[i]) is one offence
                seen.add((line, what))
                offences.append((rel, line, what, lines[line - 1].strip()))
    return offences


def check(root, allow_path, out=sys.stdout):
    """0 when every offence is allowed and every allowance is used, else 1."""
    return source_check_common.check_allowed(
        "check_case_folds", root, allow_path, scan_tree, offence,
        "Letter case folded by the locale or by hand (use ascii_upper, ascii_lower, ascii_iequal or"
        " ascii_istarts_with of platform/ascii.h, or list the call with its reason in %s):", "fold", out)


def offence(what):
    if what == HAND_FOLD:
        return "folds ASCII letter case by hand, a second copy of platform/ascii.h's rule"
    return "%s folds letter case by the locale" % what


SELF_TEST_FILES = {
    "disc/offences.cpp": r'''
#include <cctype>
static void f(std::string& s, const char* a, const char* b, wint_t w)
{
    for (char& c : s) c = (char)std::toupper((unsigned char)c);   // toupper
    if (strcasecmp(a, b) == 0) return;                            // strcasecmp
    if (::strncasecmp(a, b,                                       // strncasecmp, named by its first line
                      4) == 0) return;
    std::transform(s.begin(), s.end(), s.begin(), ::tolower);     // tolower, passed
    w = towupper(w);                                              // towupper
    if (SDL_strcasecmp(a, b) == 0) return;                        // SDL_strcasecmp
    fnmatch("*.cue", a, FNM_CASEFOLD);                            // FNM_CASEFOLD
    std::regex r("x", std::regex_constants::icase);               // regex icase
    uint32_t k = SDL_GetKeyFromName(a);                           // the adapter's: no offence here
}
''',
    "platform/adapter.cpp": r'''
#include "platform/sdl2_native.h"
#define KV_SDL_ADAPTER
static int f(const char* a)
{
    return SDL_GetScancodeFromName(a) + SDL_GetKeyFromName("Return");   // both SDL 2's own
}
static int g(const char* a) { return SDL_GameControllerGetButtonFromString(a); }   // SDL 2's own
''',
    "launcher/innocent.cpp": r'''
// toupper(c) in a comment, and /* strcasecmp( */ here
/* a block
   tolower(c); SDL_GetKeyFromName(a);
*/
#include "platform/ascii.h"
static const char* kText = "toupper(c) and strcasecmp(a, b) in a string";
static void g(std::string& s, Fold& fold, Fold* pf, const char* a)
{
    s = ascii_upper(s);
    if (ascii_iequal(a, "latest")) return;
    fold.toupper(s);
    pf->tolower(s);
    my_fold::toupper(s);
    bool to_uppercase = true; int toupper_count = 0; int strcasecmp_calls = 0;
    uint32_t k = SDL_GetKeyFromName(a);
    int i = std::regex_constants::ECMAScript; int icase = 1;
}
''',
    "input/allowed.cpp": r'''
static uint32_t h(wint_t c, const char* a)
{
    return (uint32_t)std::towlower(c);                            // allowed in the fixture list
    return strcasecmp(a, "x");                                    // not allowed
}
''',
    "launcher/hand_folds.cpp": r'''
static char fold(char c, std::string& s, int k)
{
    c = (char)(c - 'A' + 'a');                                    // the distance, c - 'A' + 'a'
    if (c >= 'a' && c <= 'z') c += 'A' - 'a';                     // the distance, 'A' - 'a'
    c = (char)('A' + (c - 'a'));                                  // the distance, 'A' + (c - 'a')
    if ((c | 0x20) == 'x') return c;                              // bit 0x20 set
    if (c >= 'a' && c <= 'z') {
        c &= ~0x20;                                               // bit 0x20 cleared under the test
    }
    c = k ? (char)(c ^ 0x20) : 'q';                               // bit 0x20 flipped
    c = c >= 'a' && c <= 'z' ? char(c - 32) : c;                  // moved by 32
    for (char& d : s) { if (d >= 'A' && d <= 'Z')
        d += 32; }                                                // moved by 32, named at the move
    c = (char)((c - 'A') + 'a');                                  // the distance, (c - 'A') + 'a'
    c = (char)('a' + s[0] - 'A');                                 // the distance, 'a' + c - 'A'
    return c;
}
''',
    "launcher/no_folds.cpp": r'''
// c - 'A' + 'a' in a comment, (c | 0x20) == 'x' too
static const char* kText = "c - 'A' + 'a' and (c | 0x20) == 'x' in a string";
static int f(char c, uint8_t& stat, uint32_t cp)
{
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;                // a hex digit
    int digit = c >= 'a' ? c - 'a' + 10 : c - 'A' + 10;           // a hex digit of either case
    const uint8_t* glyph = kFont[(c >= ' ' && c <= 'Z' ? c : '?') - 32]; // a glyph below one letter
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    stat = (uint8_t)((stat & 0xBF) | 0x20);                       // a status bit
    stat &= (uint8_t)~0x20;
    int big = 1'000'000 | 0x20;                                   // digit separators, no letter
    const char quote = '\'', space = ' ';
    r[R_SP] += 32;                                                // a stack pointer
    if (op >= 0x20u && op < 0x40u) op += 0x20;                    // an opcode's range, no letters
    if (scan >= 650 && scan <= 900) scan += 32;                   // numbers that are no letter codes
    if (isspace(c)) col += 32;                                    // a class that has no case
    if (c >= 'a' && c <= 'z') { letters++; }
    sp -= 32;                                                     // after the letters' block
    bool icase = true; ct.is(std::ctype_base::upper, c);
    return cp >= 32 && cp <= 95 ? kFont[cp - 32] : 0x8260 + (cp - 'A');
}
''',
    # The ordinary spellings of a fold, each named.
    "host/ordinary_folds.cpp": r'''
#include <locale>
namespace s = std;
using std::tolower;                                               // tolower, brought in
using namespace std::regex_constants;
static void f(std::string& t, char* buf, const char* a, char c, const std::locale& loc, regex_t* re, int n)
{
    SDL_strlwr(buf);                                              // SDL_strlwr
    SDL_strupr(buf);                                              // SDL_strupr
    regcomp(re, "game[.]bin", REG_EXTENDED | REG_ICASE);          // REG_ICASE
    fnmatch("*.cue", a, FNM_IGNORECASE);                          // FNM_IGNORECASE
    c = std::use_facet<std::ctype<char>>(loc).toupper(c);         // a ctype facet's toupper
    const std::ctype<char>& ct = std::use_facet<std::ctype<char>>(loc);
    ct.tolower(&t[0], &t[0] + t.size());                          // a ctype facet's tolower
    c = (char)s::tolower((unsigned char)c);                       // std::tolower through a namespace alias
    if (isupper((unsigned char)c)) c += 32;                       // isupper, then moved by 32
    if (std::islower(c)) { c = (char)(c - 0x20); }                // islower, then moved by 0x20
    c = std::toupper(c, loc);                                     // toupper of <locale>
    c = (char)__builtin_tolower(c);                               // the compiler's tolower
    if (c >= 65 && c <= 90) c += 32;                              // a range of codes, moved by 32
    c = (char)(c - 65 + 97);                                      // the distance in codes
    if (c >= 'A' && c <= 'Z') {
        n++;
        c |= ' ';                                                 // bit 0x20 as ' ', in the test's block
    }
    std::regex r("x", icase);                                     // regex icase, brought in
    std::transform(t.begin(), t.end(), t.begin(), [](wint_t w) { return ::towupper(w); });   // towupper
    const char* hit = SDL_strcasestr(a, "bin");                   // SDL_strcasestr
}
''',
    "platform/ascii.h": r'''
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }
''',
    "tests/fixture.cpp": 'c = std::toupper(c);\n',
    "bench/bench.cpp": 'if (strcasecmp(a, b) == 0) return;\n',
}

SELF_TEST_EXPECTED = [
    ("disc/offences.cpp", 4, "toupper"),
    ("disc/offences.cpp", 5, "strcasecmp"),
    ("disc/offences.cpp", 6, "strncasecmp"),
    ("disc/offences.cpp", 8, "tolower"),
    ("disc/offences.cpp", 9, "towupper"),
    ("disc/offences.cpp", 10, "SDL_strcasecmp"),
    ("disc/offences.cpp", 11, "FNM_CASEFOLD"),
    ("disc/offences.cpp", 12, "regex icase"),
    ("host/ordinary_folds.cpp", 3, "tolower"),
    ("host/ordinary_folds.cpp", 7, "SDL_strlwr"),
    ("host/ordinary_folds.cpp", 8, "SDL_strupr"),
    ("host/ordinary_folds.cpp", 9, "REG_ICASE"),
    ("host/ordinary_folds.cpp", 10, "FNM_IGNORECASE"),
    ("host/ordinary_folds.cpp", 11, "std::ctype's toupper"),
    ("host/ordinary_folds.cpp", 13, "std::ctype's tolower"),
    ("host/ordinary_folds.cpp", 14, "tolower"),
    ("host/ordinary_folds.cpp", 15, HAND_FOLD),
    ("host/ordinary_folds.cpp", 16, HAND_FOLD),
    ("host/ordinary_folds.cpp", 17, "toupper"),
    ("host/ordinary_folds.cpp", 18, "__builtin_tolower"),
    ("host/ordinary_folds.cpp", 19, HAND_FOLD),
    ("host/ordinary_folds.cpp", 20, HAND_FOLD),
    ("host/ordinary_folds.cpp", 23, HAND_FOLD),
    ("host/ordinary_folds.cpp", 25, "regex icase"),
    ("host/ordinary_folds.cpp", 26, "towupper"),
    ("host/ordinary_folds.cpp", 27, "SDL_strcasestr"),
    ("input/allowed.cpp", 3, "towlower"),
    ("input/allowed.cpp", 4, "strcasecmp"),
    ("launcher/hand_folds.cpp", 3, HAND_FOLD),
    ("launcher/hand_folds.cpp", 4, HAND_FOLD),
    ("launcher/hand_folds.cpp", 5, HAND_FOLD),
    ("launcher/hand_folds.cpp", 6, HAND_FOLD),
    ("launcher/hand_folds.cpp", 8, HAND_FOLD),
    ("launcher/hand_folds.cpp", 10, HAND_FOLD),
    ("launcher/hand_folds.cpp", 11, HAND_FOLD),
    ("launcher/hand_folds.cpp", 13, HAND_FOLD),
    ("launcher/hand_folds.cpp", 14, HAND_FOLD),
    ("launcher/hand_folds.cpp", 15, HAND_FOLD),
    ("platform/adapter.cpp", 5, "SDL 2's SDL_GetKeyFromName"),
    ("platform/adapter.cpp", 5, "SDL 2's SDL_GetScancodeFromName"),
    ("platform/adapter.cpp", 7, "SDL 2's SDL_GameControllerGetButtonFromString"),
]

SELF_TEST_ALLOWED = ("# the fixture's own list\n"
                     "input/allowed.cpp | std::towlower(c) | a letter outside ASCII\n"
                     'input/allowed.cpp | strcasecmp(a, "x") | the fixture\'s second call\n'
                     "disc/offences.cpp | * | the whole fixture file\n"
                     "platform/adapter.cpp | * | the adapter's own lookup\n"
                     "launcher/hand_folds.cpp | * | the fixture's hand-written folds\n"
                     "host/ordinary_folds.cpp | * | the fixture's ordinary spellings\n")
# (failure, allow list, status, texts the report holds, texts it must not).
SELF_TEST_RUNS = [
    ("a fully allowed tree failed", SELF_TEST_ALLOWED, 0, (), ()),
    ("the one unlisted call was not named alone by file and line",
     SELF_TEST_ALLOWED.replace('input/allowed.cpp | strcasecmp(a, "x") | the fixture\'s second call\n', ""), 1,
     ("input/allowed.cpp:4: strcasecmp folds letter case by the locale",), (":3:",)),
    ("a hand-written fold was not named as one by file and line",
     SELF_TEST_ALLOWED.replace("launcher/hand_folds.cpp | * | the fixture's hand-written folds\n", ""), 1,
     ("launcher/hand_folds.cpp:6: folds ASCII letter case by hand", "launcher/hand_folds.cpp:13: folds ASCII"),
     ("hand_folds.cpp:7:", "hand_folds.cpp:12:", "no_folds.cpp", "platform/ascii.h:")),
    ("an allowance that matches nothing was not reported",
     SELF_TEST_ALLOWED + "launcher/innocent.cpp | toupper | nothing folds here\n", 1,
     ("allow:8: allowed fold no longer found",), ()),
    ("an allowance without a reason was accepted", SELF_TEST_ALLOWED + "input/allowed.cpp | towlower\n", 1,
     ("expected 'path | fragment | reason'",), ()),
]


def self_test():
    """Runs the check on a fixture tree; 0 when it judges it as expected."""
    return source_check_common.self_test("check_case_folds", SELF_TEST_FILES, SELF_TEST_EXPECTED, scan_tree, check,
                                         SELF_TEST_RUNS)


def main(argv):
    return source_check_common.main(
        argv, __doc__, self_test, check,
        os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_case_folds.allow"),
        "check_case_folds: letter case folds by ASCII arithmetic everywhere but where check_case_folds.allow says why")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
