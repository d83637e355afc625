#!/usr/bin/env python3
"""Letter case folds the same in every locale: fails on a locale-bound fold.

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
        for offset, what in find_offences(code, sees_sdl2):
            line = code.count("\n", 0, offset) + 1
            if (line, what) not in seen:  # toupper(a[i]) != toupper(b[i]) is one offence
                seen.add((line, what))
                offences.append((rel, line, what, lines[line - 1].strip()))
    return offences


def check(root, allow_path, out=sys.stdout):
    """0 when every offence is allowed and every allowance is used, else 1."""
    return source_check_common.check_allowed(
        "check_case_folds", root, allow_path, scan_tree, lambda what: "%s folds letter case by the locale" % what,
        "Letter case folded by the locale (use ascii_upper, ascii_lower, ascii_iequal or ascii_istarts_with of"
        " platform/ascii.h, or list the call with its reason in %s):", "fold", out)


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
    ("platform/adapter.cpp", 5, "SDL 2's SDL_GetKeyFromName"),
    ("platform/adapter.cpp", 5, "SDL 2's SDL_GetScancodeFromName"),
]

SELF_TEST_ALLOWED = ("# the fixture's own list\n"
                     "input/allowed.cpp | std::towlower(c) | a letter outside ASCII\n"
                     'input/allowed.cpp | strcasecmp(a, "x") | the fixture\'s second call\n'
                     "disc/offences.cpp | * | the whole fixture file\n"
                     "platform/adapter.cpp | * | the adapter's own lookup\n")
# (failure, allow list, status, texts the report holds, texts it must not).
SELF_TEST_RUNS = [
    ("a fully allowed tree failed", SELF_TEST_ALLOWED, 0, (), ()),
    ("the one unlisted call was not named alone by file and line",
     SELF_TEST_ALLOWED.replace('input/allowed.cpp | strcasecmp(a, "x") | the fixture\'s second call\n', ""), 1,
     ("input/allowed.cpp:4: strcasecmp folds letter case by the locale",), (":3:",)),
    ("an allowance that matches nothing was not reported",
     SELF_TEST_ALLOWED + "launcher/innocent.cpp | toupper | nothing folds here\n", 1,
     ("allow:6: allowed fold no longer found",), ()),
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
