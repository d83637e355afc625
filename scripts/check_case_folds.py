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

  - the <cctype>, <cwctype> and <strings.h> case calls, called or passed
    (toupper, std::tolower, ::towupper, strcasecmp, strncasecmp, strcasestr,
    wcscasecmp, ...), and fnmatch's FNM_CASEFOLD and std::regex's icase;
  - SDL 2's own folds (SDL_strcasecmp, SDL_strncasecmp, SDL_toupper,
    SDL_tolower), which go through the C library;
  - SDL 2's key name lookups (SDL_GetKeyFromName, SDL_GetScancodeFromName),
    which compare with SDL_strcasecmp, in a file that sees SDL 2's own
    (one that includes <SDL.h> or platform/sdl2_native.h). Elsewhere these
    names are the platform adapter's, which matches a name against SDL's
    fixed key names with the ASCII fold, as SDL 3 does.

  - an ASCII fold written by hand outside platform/ascii.h, the one place
    that folds by arithmetic: the distance between the cases spelt with
    letters ('a' - 'A', c - 'A' + 'a', (c - 'A') + 'a', 'A' + (c - 'a'),
    'A' + c - 'a'), or a statement that names a letter and flips bit 0x20
    (c | 0x20, c & ~0x20, c & 0xDF, c ^ 0x20) or compares with both ends of
    a case's letters and moves by 32 (c >= 'a' && c <= 'z' ? c - 32 : c).
    A second copy of the rule is how one fold drifts from the others (one
    treating a byte from 0x80 as a letter, one folding only one side of a
    comparison). Tests of letters that fold nothing (c >= 'a' && c <= 'z'
    alone, c - 'a' + 10 for a hex digit, ch <= 'Z' ? font[ch - 32] for a
    glyph) are not named.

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
from check_opens import strip_code, _before  # noqa: E402

FOLDERS = ("machine", "gpu", "disc", "devices", "config", "host", "input", "renderers", "overlays", "states",
           "mods", "launcher", "diagnostics", "platform")

# The C library's folds: named wherever they stand as a plain name (called,
# or passed as in std::transform(b, e, b, ::toupper)), never as a member
# (s.toupper) or the last part of another namespace's name (fold::tolower).
C_FOLDS = ("toupper", "tolower", "_toupper", "_tolower", "toupper_l", "tolower_l", "towupper", "towlower",
           "towupper_l", "towlower_l", "towctrans", "strcasecmp", "strncasecmp", "strcasecmp_l", "strncasecmp_l",
           "strcasestr", "wcscasecmp", "wcsncasecmp", "wcscasecmp_l", "wcsncasecmp_l")
SDL_FOLDS = ("SDL_strcasecmp", "SDL_strncasecmp", "SDL_toupper", "SDL_tolower", "SDL_wcscasecmp",
             "SDL_wcsncasecmp")
SDL_KEY_LOOKUPS = ("SDL_GetKeyFromName", "SDL_GetScancodeFromName")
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
    return re.compile(r"(?:[<>]=?\s*'%s'|'%s'\s*[<>]=?)" % (letter, letter))


# A range of letters of one case, both its ends compared: 'a' .. 'z' or
# 'A' .. 'Z'. One end alone is no fold's test (ch <= 'Z' ? font[ch - 32] picks
# a glyph).
_FIRST_LETTER = _compared("[aA]")
_LAST_LETTER = _compared("[zZ]")
# The distance between the cases spelt with letters: 'a' - 'A' (also as in
# c + 'a' - 'A'), c - 'A' + 'a', (c - 'A') + 'a', 'A' + (c - 'a'),
# 'A' + c - 'a'. Group 1 and group 2 are the two letters, of different case.
_CASE_DISTANCE = (re.compile(r"'([aA])'\s*-\s*'([aA])'"),
                  re.compile(r"-\s*'([aA])'\s*\)?\s*\+\s*'([aA])'"),
                  re.compile(r"'([aA])'\s*\+\s*\(\s*[^()';]*?-\s*'([aA])'\s*\)"),
                  re.compile(r"'([aA])'\s*\+\s*[\w.\[\]]+\s*-\s*'([aA])'"))
# Bit 0x20 set, cleared or flipped (a cast may stand before the ~).
_CASE_BIT = re.compile(r"(?:[|^]=?|&=?\s*(?:\(\s*\w+\s*\)\s*)?~)\s*(?:0[xX]20|32)\b"
                       r"|&=?\s*(?:0[xX][dD][fF]|0[xX]5[fF]|223|95)\b")
_CASE_SHIFT = re.compile(r"[-+]=?\s*(?:0[xX]20|32)\b")


def with_char_literals(text, code):
    """code (strip_code(text)) with the character literals of text put back:
    the letters a hand-written fold compares and moves by."""
    out = list(code)
    i = 0
    while True:
        i = code.find("'", i)
        if i < 0:
            break
        if i > 0 and (code[i - 1].isalnum() or code[i - 1] == "_"):  # a digit separator: 1'000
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


def find_hand_folds(code):
    """Offsets of the ASCII folds written by hand in code (with its
    character literals), one a statement."""
    found = []
    start = 0
    for span in re.split(r"([;}])", code):
        if span not in (";", "}"):
            at = None
            for pattern in _CASE_DISTANCE:
                for m in pattern.finditer(span):
                    if m.group(1) != m.group(2) and (at is None or m.start() < at):
                        at = m.start()
            if at is None and re.search(_LETTER, span):
                m = _CASE_BIT.search(span)
                if m:
                    at = m.start()
            if at is None and _FIRST_LETTER.search(span) and _LAST_LETTER.search(span):
                m = _CASE_SHIFT.search(span)
                if m:
                    at = m.start()
            if at is not None:
                found.append(start + at)
        start += len(span)
    return found


def find_offences(code, sees_sdl2):
    """(offset, what) for each locale-bound fold in stripped code."""
    found = []
    for m in re.finditer(_words(C_FOLDS), code):
        kind, name = _before(code, m.start())
        if kind == "member" or (kind == "qualified" and name not in ("", "std")):
            continue
        found.append((m.start(), m.group(1)))
    for m in re.finditer(_words(SDL_FOLDS), code):
        if _before(code, m.start())[0] != "member":
            found.append((m.start(), m.group(1)))
    if sees_sdl2:
        for m in re.finditer(_words(SDL_KEY_LOOKUPS), code):
            if _before(code, m.start())[0] != "member":
                found.append((m.start(), "SDL 2's " + m.group(1)))
    for m in re.finditer(r"\bFNM_CASEFOLD\b", code):
        found.append((m.start(), "FNM_CASEFOLD"))
    for m in re.finditer(r"\bicase\b", code):
        if _before(code, m.start())[0] == "qualified":
            found.append((m.start(), "regex icase"))
    return sorted(set(found))


def scan_tree(root):
    """[(path, line, what, source line)] for every offence under root."""
    offences = []
    for rel, text in source_check_common.source_files(root, FOLDERS):
        code = strip_code(text)
        lines = text.split("\n")
        sees_sdl2 = bool(SDL_NATIVE_INCLUDE.search(text))
        seen = set()
        offences_here = find_offences(code, sees_sdl2)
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
    return cp >= 32 && cp <= 95 ? kFont[cp - 32] : 0x8260 + (cp - 'A');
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
]

SELF_TEST_ALLOWED = ("# the fixture's own list\n"
                     "input/allowed.cpp | std::towlower(c) | a letter outside ASCII\n"
                     'input/allowed.cpp | strcasecmp(a, "x") | the fixture\'s second call\n'
                     "disc/offences.cpp | * | the whole fixture file\n"
                     "platform/adapter.cpp | * | the adapter's own lookup\n"
                     "launcher/hand_folds.cpp | * | the fixture's hand-written folds\n")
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
     ("allow:7: allowed fold no longer found",), ()),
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
