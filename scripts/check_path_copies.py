#!/usr/bin/env python3
"""Every path the program keeps is held whole: fails on a fixed buffer that
holds a path.

A path cut to fit a buffer names another file (a player's, in a parent
folder) and the program then reads, writes or removes that one; a path that
does not fit and is dropped makes a project "not found" or a chosen file
"not selected" without a word. There are many ways to cut a text into a
buffer (snprintf whose result is misread, memcpy or std::copy_n of a
bounded count, strcpy, sprintf, a helper of the tree's own, ...) and a
check of the copies misses the next one. So the buffer is judged where it is
declared: a path is held in a std::string or a std::filesystem::path, and
this check names, as file:line, each declaration of a fixed-size character
array that holds a path:

  - char (signed or unsigned) arrays, std::array<char, N>, and heap
    buffers of a fixed count (new char[N], std::vector<char> name(N),
    malloc(N) into a char pointer), when they are written (a const array
    with its initialiser is a constant text, not a buffer);
  - an array holds a path when a word of its name says so (path, dir,
    folder, file, root, exe, bios, card, disc, cache, ...: see PATH_WORDS,
    unless a word says it is a text about a file: label, message, name,
    ..., or words together name something else: a CMake target), or when
    its use says so: it receives realpath's, readlink's or getcwd's answer,
    a temporary name of platform/ or a file dialog's answer, it is the path
    argument of a file-system call (open, stat, access, mkdir, unlink,
    rename, fopen, dlopen, ...), or a format that joins folders ("%s/...")
    is written into it. A global a header declares is judged by its uses in
    every file.

A string that holds a path is cut too when it is made shorter by a fixed
count: resize, substr(0, N) or erase(N) with a number or a constant as the
length are named where they stand.

What must stay fixed is a field of the C interface (a record or global
declared in an extern "C" block of a header: its layout is shared), or
storage that a signal handler reads. Each such declaration is listed in
check_path_copies.allow beside this script with the refusal that guards it
(the path the system cannot take whole is refused by name, never cut), one
line each:

    path | fragment | reason

where fragment is text of the named source line ("*": anything named in the
file). An entry that matches nothing fails the check too. A definition of a
global that a header declares is the header's line.

tests/ and bench/ are not read: they build the paths the product must
refuse.

    scripts/check_path_copies.py               check the tree this script is in
    scripts/check_path_copies.py --self-test   check the checker on a fixture tree
"""

import os
import re
import sys

sys.dont_write_bytecode = True  # nothing of the checks lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import source_check_common  # noqa: E402
from check_opens import strip_code  # noqa: E402

FOLDERS = ("machine", "gpu", "disc", "devices", "config", "host", "input", "renderers", "overlays", "states",
           "mods", "launcher", "diagnostics", "platform")

# Words of a name (split at "_" and where the case turns) that say it holds
# a path.
PATH_WORDS = {"path", "paths", "dir", "dirs", "folder", "folders", "file", "files", "filename", "root", "exe",
              "bios", "card", "cards", "disc", "discs", "rom", "cfg", "ini", "cache", "helper", "toolchain", "python",
              "cmake", "full", "candidate", "resolved", "canonical", "cwd", "home", "archive", "manifest",
              "captures", "staging", "installed", "parent", "abs", "absolute", "relaunch", "target",
              "dest", "bin", "cli", "shot", "picked", "chosen", "link", "module", "pack", "latest", "script",
              "census", "persist", "patch", "temp", "marker"}
# Words that make the name one of a text about a file, not its path.
TEXT_WORDS = {"label", "labels", "message", "msg", "text", "size", "name", "names", "title", "hint", "status",
              "note", "sha1", "sha256", "crc", "crc32", "token", "version", "error", "words", "patterns",
              "description", "esc", "id", "count", "mode", "kind", "line", "lines", "head", "magic", "hex", "basename",
              "stem"}
# Words that together name something else than a path, though each alone
# may hold one: a CMake target is a build target's name.
TEXT_PHRASES = ({"cmake", "target"},)

# Calls whose answer written into a buffer is a path (the buffer is the
# argument at the index): the system's, the temporary names of platform/,
# and the answers of the file dialogs.
PATH_ANSWERS = {"realpath": 1, "readlink": 1, "getcwd": 0, "readlinkat": 2, "platform_exe_dir": 0,
                "platform_find_on_path": 1, "platform_canonical_path": 1, "platform_canonical_path_fd": 1,
                "platform_create_temp_file": 1, "platform_create_held_temp_file": 1,
                "platform_create_report_file": 1, "platform_create_temp_dir": 1, "platform_path_join": 0,
                "platform_open_file_dialog": 3, "platform_select_folder_dialog": 1, "platform_save_file_dialog": 3,
                "launcher_try_pick_file": 4, "launcher_pick_save_file": 4, "launcher_pick_folder": 1,
                "launcher_pick_rom": 0, "dudedo_launcher_relaunch_exe": 0}
# Calls whose argument at the index is a path.
PATH_TAKERS = {"open": 0, "open64": 0, "openat": 1, "fopen": 0, "freopen": 0, "stat": 0, "lstat": 0,
               "access": 0, "faccessat": 1, "fstatat": 1, "opendir": 0, "mkdir": 0, "mkdirat": 1, "rmdir": 0,
               "unlink": 0, "unlinkat": 1, "remove": 0, "rename": 0, "renameat": 1, "symlink": 1, "link": 1,
               "chdir": 0, "truncate": 0, "dlopen": 0, "execv": 0, "execve": 0, "chmod": 0, "utimensat": 1,
               "realpath": 0, "readlink": 0}
FORMATS = ("snprintf", "sprintf", "vsnprintf", "vsprintf", "format_to_n", "format_to")
# A format that joins a folder and a name.
JOINING_FORMAT = re.compile(r'"[^"\n]*(?:%s/|/%s|%s%s/)[^"\n]*"')

NAME = r"[A-Za-z_]\w*"


def words(name):
    """The lower-case words of an identifier."""
    parts = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", name).lower().split("_")
    return {p for p in parts if p}


def holds_path(name):
    w = words(name)
    return bool(w & PATH_WORDS) and not w & TEXT_WORDS and not any(p <= w for p in TEXT_PHRASES)


def split_args(args):
    """The top-level comma-separated arguments of a call's text."""
    out, depth, cur = [], 0, []
    for c in args:
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        if c == "," and depth == 0:
            out.append("".join(cur).strip())
            cur = []
        else:
            cur.append(c)
    out.append("".join(cur).strip())
    return out


def close_paren(code, open_paren):
    depth = 0
    for k in range(open_paren, len(code)):
        if code[k] in "([{":
            depth += 1
        elif code[k] in ")]}":
            depth -= 1
            if depth == 0:
                return k
    return len(code) - 1


def skip_initialiser(code, i):
    """The offset of the "," or ";" that ends an initialiser starting at i."""
    depth = 0
    while i < len(code):
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return i
            depth -= 1
        elif c in ",;" and depth == 0:
            return i
        i += 1
    return i


def extern_c_spans(code):
    """[(start, end)] of the extern "C" blocks of a header's code (strings
    are blanked: the macros and the bare block form are found by shape)."""
    spans = []
    for m in re.finditer(r'\bPSX_EXTERN_C_BEGIN\b|\bextern\s+"\s*"\s*\{', code):
        if "PSX_EXTERN_C_BEGIN" in m.group(0):
            end = code.find("PSX_EXTERN_C_END", m.end())
            spans.append((m.start(), len(code) if end < 0 else end))
        else:
            spans.append((m.start(), close_paren(code, m.end() - 1)))
    return spans


def array_declarations(code):
    """[(offset of the name, name, is_const, has_initialiser, is_extern,
    is_static)] of the fixed-size char arrays the code declares."""
    found = []
    for m in re.finditer(r"\b(?:unsigned\s+|signed\s+)?char\b(?!\s*[*&]?\s*\))", code):
        # The type's qualifiers and storage, back to the statement's start.
        line_start = max(code.rfind(c, 0, m.start()) for c in ";{}\n(,") + 1
        prefix = code[line_start:m.start()]
        if re.search(r"[=(<]|\breturn\b|\bsizeof\b", prefix):
            continue
        # A parameter (char out[64]) is the caller's buffer, named where
        # the caller declares it.
        k = line_start - 1
        while k >= 0 and code[k] in " \t\n":
            k -= 1
        if k >= 0 and code[k] in "(," and code[line_start:m.start()].strip() in ("", "const", "unsigned", "signed"):
            if code.count("(", 0, k + 1) > code.count(")", 0, k + 1) and not re.search(r"\bfor\s*\($", code[:k + 1]):
                continue
        is_const = bool(re.search(r"\bconst\b|\bconstexpr\b", prefix))
        is_extern = bool(re.search(r"\bextern\b", prefix))
        is_static = bool(re.search(r"\bstatic\b", prefix))
        i = m.end()
        while True:
            d = re.match(r"\s*(?:\*\s*|const\b\s*|&\s*)*\(?\s*\*?\s*(" + NAME + r")\s*\)?\s*((?:\[[^\]\n]*\]\s*)*)", code[i:])
            if not d or not d.group(1) or d.group(1) in ("const", "operator"):
                break
            name, dims = d.group(1), d.group(2)
            after = i + d.end()
            has_init = code[after:after + 1] == "="
            pointer = "*" in code[i:i + d.start(1)]
            if pointer:
                pass
            elif dims.strip() and not re.fullmatch(r"(\[\s*\]\s*)+", dims.strip()):
                found.append((i + d.start(1), name, is_const, has_init, is_extern, is_static))
            elif dims.strip() and not has_init:
                # name[] without an initialiser: a parameter or an extern of
                # another file's size.
                pass
            j = skip_initialiser(code, after) if has_init else after
            j = len(code[:j]) + (len(code[j:]) - len(code[j:].lstrip()))
            if code[j:j + 1] != "," or re.match(r"\s*\)", code[i + d.end():]):
                break
            # A comma inside a call's argument list is no declarator list.
            if code[line_start:m.start()].count("(") > code[line_start:m.start()].count(")"):
                break
            i = j + 1
    return found


def heap_buffers(code):
    """[(offset, name)] of fixed-count heap buffers: std::array<char, N>,
    std::vector<char> name(N), new char[N] and malloc into a char pointer."""
    out = []
    for m in re.finditer(r"\bstd::array\s*<\s*char\s*,[^>]+>\s*(" + NAME + r")", code):
        out.append((m.start(1), m.group(1)))
    for m in re.finditer(r"\bstd::vector\s*<\s*char\s*>\s*(" + NAME + r")\s*[({]\s*(\w+)\s*[)}]", code):
        if not re.fullmatch(r"0+", m.group(2)):
            out.append((m.start(1), m.group(1)))
    for m in re.finditer(r"\bchar\s*\*\s*(" + NAME + r")\s*=\s*(?:new\s+char\s*\[|\(\s*char\s*\*\s*\)\s*(?:std::)?malloc\s*\()",
                         code):
        out.append((m.start(1), m.group(1)))
    return out


def block_end(code, offset):
    """The end of the block that holds offset (the file's end at the top,
    and in a namespace)."""
    depth = 0
    for k in range(offset - 1, -1, -1):
        if code[k] == "}":
            depth += 1
        elif code[k] == "{":
            if depth == 0:
                if re.search(r"\bnamespace\b[\w\s:]*$|\bextern\s*\"\s*\"\s*$", code[max(0, k - 80):k]):
                    return len(code)
                break
            depth -= 1
    depth = 0
    for k in range(offset, len(code)):
        if code[k] == "{":
            depth += 1
        elif code[k] == "}":
            depth -= 1
            if depth < 0:
                return k
    return len(code)


def path_calls(code, text):
    """[(offset, call, arguments, raw arguments)] of the calls in the code
    that can say a buffer holds a path."""
    out = []
    for m in re.finditer(r"\b(" + NAME + r")\s*\(", code):
        call = m.group(1)
        if call not in PATH_ANSWERS and call not in PATH_TAKERS and call not in FORMATS:
            continue
        # A member function of the same name is another call.
        before = code[max(0, m.start() - 2):m.start()]
        if before.endswith(".") or before.endswith("->"):
            continue
        close = close_paren(code, m.end() - 1)
        out.append((m.start(), call, split_args(code[m.end():close]), split_args(text[m.end():close])))
    return out


def path_arguments(call, args, raw):
    """The indexes of the call's arguments that hold a path."""
    out = set()
    if call in PATH_ANSWERS and len(args) > PATH_ANSWERS[call]:
        out.add(PATH_ANSWERS[call])
    if call in PATH_TAKERS and len(args) > PATH_TAKERS[call]:
        out.add(PATH_TAKERS[call])
    if call == "rename" and len(args) > 1:
        out.add(1)
    if call in FORMATS and args and any(JOINING_FORMAT.search(a) for a in raw[1:]):
        out.add(0)
    return out


ARGUMENT_NAME = re.compile(r"&?\s*(" + NAME + r")(\s*\[[^\]]*\])?")


def used_as_path(name, code, calls, start=0):
    """Whether the calls from start to the end of its block use the buffer
    named name as a path."""
    end = block_end(code, start)
    for offset, call, args, raw in calls:
        if offset < start or offset >= end:
            continue
        for i in path_arguments(call, args, raw):
            m = ARGUMENT_NAME.fullmatch(args[i])
            if m and m.group(1) == name:
                return True
    return False


def names_used_as_paths(calls):
    """The names of buffers the calls use as a path."""
    out = set()
    for _offset, call, args, raw in calls:
        for i in path_arguments(call, args, raw):
            m = ARGUMENT_NAME.fullmatch(args[i])
            if m:
                out.add(m.group(1))
    return out


CUT_CALL = re.compile(r"\b(" + NAME + r")\s*(?:\.|->)\s*(resize|substr|erase)\s*\(")
FIXED_COUNT = r"(?:\d+[uUlL]*|[A-Z][A-Z0-9_]+|k[A-Z]\w*|sizeof\b.*)"


def string_cuts(code):
    """[(offset, what)] of strings holding a path made shorter by a fixed
    count."""
    out = []
    for m in CUT_CALL.finditer(code):
        name, op = m.group(1), m.group(2)
        if not holds_path(name):
            continue
        args = split_args(code[m.end():close_paren(code, m.end() - 1)])
        count = None
        if op == "resize" and len(args) >= 1:
            count = args[0]
        elif op == "substr" and len(args) >= 2 and re.fullmatch(r"0+[uUlL]*", args[0]):
            count = args[1]
        elif op == "erase" and len(args) == 1:
            count = args[0]
        if count and re.fullmatch(FIXED_COUNT, count) and not re.fullmatch(r"0+[uUlL]*", count):
            out.append((m.start(1), "%s.%s(%s) cuts a path to a fixed length" % (name, op, count)))
    return out


def scan_tree(root):
    """[(path, line, what, source line)] for every fixed buffer holding a
    path, and every cut of a path string, under root."""
    files = [(rel, strip_code(text), text) for rel, text in source_files(root)]
    calls_of = {rel: path_calls(code, text) for rel, code, text in files}
    # Globals a header declares extern: their definitions are the header's,
    # and they are used as a path wherever any file uses them so.
    declared_extern = set()
    for rel, code, _ in files:
        if rel.endswith(".h"):
            for offset, name, _c, _i, is_extern, _s in array_declarations(code):
                if is_extern:
                    declared_extern.add(name)
    global_paths = set()
    for rel, _code, _text in files:
        global_paths |= names_used_as_paths(calls_of[rel]) & declared_extern
    offences = []
    for rel, code, text in files:
        lines = text.split("\n")
        spans = extern_c_spans(code) if rel.endswith(".h") else []
        calls = calls_of[rel]

        def add(offset, what):
            line = code.count("\n", 0, offset) + 1
            offences.append((rel, line, what, lines[line - 1].strip()))

        for offset, name, is_const, has_init, is_extern, is_static in array_declarations(code):
            if is_const and has_init:
                continue
            # A file's own static of the same name is not the header's.
            global_one = name in declared_extern and (is_extern or not is_static)
            if not rel.endswith(".h") and not is_extern and global_one:
                line_start = code.rfind("\n", 0, offset) + 1
                if not code[line_start:offset][:1].isspace():
                    continue
            if (not holds_path(name) and not used_as_path(name, code, calls, offset) and
                    not (global_one and name in global_paths)):
                continue
            interface = any(a <= offset < b for a, b in spans)
            add(offset, "%s, a fixed array%s, holds a path" % (name, " of the C interface" if interface else ""))
        for offset, name in heap_buffers(code):
            if holds_path(name) or used_as_path(name, code, calls, offset):
                add(offset, "%s, a buffer of a fixed count, holds a path" % name)
        for offset, what in string_cuts(code):
            add(offset, what)
    return sorted(set(offences))


def source_files(root):
    return source_check_common.source_files(root, FOLDERS)


def check(root, allow_path, out=sys.stdout):
    """0 when every finding is allowed and every allowance is used, else 1."""
    return source_check_common.check_allowed(
        "check_path_copies", root, allow_path, scan_tree, lambda what: what,
        "Paths held in fixed buffers or cut to a fixed length (hold the path in a std::string or a"
        " std::filesystem::path; a field of the C interface is listed with the refusal that guards it in %s):",
        "buffer", out)


# The planted cuts: each shape of cutting a path into a buffer, each into an
# array the check names where it is declared, and the declarations it must
# leave alone.
SELF_TEST_FILES = {
    "launcher/cuts.cpp": r'''
struct Rec { char rom_path[512]; char label[32]; };
template <size_t N> void put(char (&dst)[N], const std::string& s) { std::snprintf(dst, N, "%s", s.c_str()); }
static void into(const char* src, char* dst, size_t n) { std::strncpy(dst, src, n); }
static void h(Rec* r, const char* p, const std::string& s, size_t n)
{
    char a_path[64];                                    // memcpy with std::min in the call
    std::memcpy(a_path, p, std::min(sizeof a_path - 1, std::strlen(p)));
    char b_dir[64];                                     // snprintf compared wrongly
    if (std::snprintf(b_dir, sizeof b_dir, "%s", p) < 0) return;
    char c_folder[64];                                  // snprintf stored and dropped
    const int got = std::snprintf(c_folder, sizeof c_folder, "%s", p); (void)got;
    char d_file[64];                                    // std::copy_n
    std::copy_n(p, std::min(n, sizeof d_file), d_file);
    char e_root[64];                                    // memcpy with the count in a variable
    const size_t k = std::min(n, sizeof e_root); std::memcpy(e_root, p, k);
    char f_exe[64];                                     // fmt::format_to_n
    fmt::format_to_n(f_exe, sizeof f_exe - 1, "{}", p);
    std::strcpy(r->rom_path, p);                        // strcpy into a struct field
    char g_bios[64];                                    // sprintf
    std::sprintf(g_bios, "%s", p);
    char h_disc[64];                                    // a template helper
    put(h_disc, s);
    char i_card[64];                                    // a helper with the buffer second
    into(p, i_card, sizeof i_card);
    char j_cache[64], k_link[64];                       // two on one line, strncpy
    strncpy(j_cache, p, sizeof j_cache); strncpy(k_link, p, sizeof k_link);
    std::string cfg_path = p;                           // resize(1023) before use
    cfg_path.resize(1023);
    char want[64];                                      // its use: realpath's answer
    realpath(p, want);
    char joined_text_buf[64];                           // its use: a joining format
    snprintf(joined_text_buf, sizeof joined_text_buf, "%s/input.ini", p);
    char q[64];                                         // its use: opened
    std::snprintf(q, sizeof q, "%s", p); open(q, 0);
    std::array<char, 64> l_path;                        // std::array
    std::vector<char> m_dir(256);                       // a vector of a fixed count
    char* n_file = new char[256];                       // new char[N]
}
''',
    "launcher/innocent.cpp": r'''
#include "launcher/iface.h"
static const char kReportPath[] = "psx_last_run_report.json";    // a constant text
char g_iface_path[1024];                                         // the header's global
static void g(const char* p, std::string& path, const std::string& label_text)
{
    char label[32];                                     // a label, no path
    std::snprintf(label, sizeof label, "%s", p);
    char number[16];                                    // a number
    std::snprintf(number, sizeof number, "%d", 5);
    char line[64];                                      // a text read, not a path
    std::fgets(line, sizeof line, stdin);
    // char comment_path[64]; in a comment
    const char* t = "char string_path[64];";
    path.resize(path.size() - 1);                       // a computed length
    std::string cut = path.substr(0, path.find('/'));
    std::string tmp_name = label_text; tmp_name.resize(8);   // not a path by its name: text
    char msg_path[64];                                  // a message about a path
    std::vector<char> dir_list;                         // no fixed count
}
''',
    "launcher/iface.h": r'''
PSX_EXTERN_C_BEGIN
typedef struct Iface { char bios_path[4096]; char title[64]; } Iface;
extern char g_iface_path[1024];
PSX_EXTERN_C_END
struct Inner { char cache_dir[300]; };
''',
    "tests/fixture.cpp": 'static char s_path[8];\nvoid h(){ strncpy(s_path, "x", 8); }\n',
    # A global the header declares is judged by its uses in every file; a
    # file's own static of the same name is not the header's; a dialog's
    # answer is a path; a CMake target is a name.
    "launcher/rules.h": r'''
PSX_EXTERN_C_BEGIN
extern char g_pick[512];
extern char g_cmake_target[256];
PSX_EXTERN_C_END
''',
    "launcher/rules_def.cpp": r'''
#include "launcher/rules.h"
char g_pick[512];
char g_cmake_target[256];
''',
    "launcher/rules_use.cpp": r'''
#include "launcher/rules.h"
static char g_iface_path_copy[64];
static char g_iface_path[64];
static void u(const char* const* p)
{
    launcher_try_pick_file("t", p, 1, "d", g_pick, sizeof g_pick);
    char answer[64];
    platform_open_file_dialog("t", nullptr, 0, answer, sizeof answer);
    char tmp[64];
    platform_create_held_temp_file("/x/base", tmp, sizeof tmp);
}
''',
}

SELF_TEST_EXPECTED = [
    ("launcher/cuts.cpp", 1, "rom_path, a fixed array, holds a path"),
    ("launcher/cuts.cpp", 6, "a_path, a fixed array, holds a path"),
    ("launcher/cuts.cpp", 8, "b_dir, a fixed array, holds a path"),
    ("launcher/cuts.cpp", 10, "c_folder, a fixed array, holds a path"),
    ("launcher/cuts.cpp", 12, "d_file, a fixed array, holds a path"),
    ("launcher/cuts.cpp", 14, "e_root, a fixed array, holds a path"),
    ("launcher/cuts.cpp", 16, "f_exe, a fixed array, holds a path"),
    ("launcher/cuts.cpp", 19, "g_bios, a fixed array, holds a path"),
    ("launcher/cuts.cpp", 21, "h_disc, a fixed array, holds a path"),
    ("launcher/cuts.cpp", 23, "i_card, a fixed array, holds a path"),
    ("launcher/cuts.cpp", 25, "j_cache, a fixed array, holds a path"),
    ("launcher/cuts.cpp", 25, "k_link, a fixed array, holds a path"),
    ("launcher/cuts.cpp", 28, "cfg_path.resize(1023) cuts a path to a fixed length"),
    ("launcher/cuts.cpp", 29, "want, a fixed array, holds a path"),
    ("launcher/cuts.cpp", 31, "joined_text_buf, a fixed array, holds a path"),
    ("launcher/cuts.cpp", 33, "q, a fixed array, holds a path"),
    ("launcher/cuts.cpp", 35, "l_path, a buffer of a fixed count, holds a path"),
    ("launcher/cuts.cpp", 36, "m_dir, a buffer of a fixed count, holds a path"),
    ("launcher/cuts.cpp", 37, "n_file, a buffer of a fixed count, holds a path"),
    ("launcher/iface.h", 2, "bios_path, a fixed array of the C interface, holds a path"),
    ("launcher/iface.h", 3, "g_iface_path, a fixed array of the C interface, holds a path"),
    ("launcher/iface.h", 5, "cache_dir, a fixed array, holds a path"),
    ("launcher/rules.h", 2, "g_pick, a fixed array of the C interface, holds a path"),
    ("launcher/rules_use.cpp", 2, "g_iface_path_copy, a fixed array, holds a path"),
    ("launcher/rules_use.cpp", 3, "g_iface_path, a fixed array, holds a path"),
    ("launcher/rules_use.cpp", 7, "answer, a fixed array, holds a path"),
    ("launcher/rules_use.cpp", 9, "tmp, a fixed array, holds a path"),
]

SELF_TEST_RULES = ("launcher/rules.h | * | the rules' header\n"
                   "launcher/rules_use.cpp | * | the rules' uses\n")
SELF_TEST_ALLOWED = ("# the fixture's own list\n"
                     "launcher/iface.h | char bios_path[4096] | refused past 4095 bytes\n"
                     "launcher/iface.h | * | the rest of the header\n"
                     "launcher/cuts.cpp | * | the whole fixture file\n" + SELF_TEST_RULES)
# (failure, allow list, status, texts the report holds, texts it must not).
SELF_TEST_RUNS = [
    ("a fully allowed tree failed", SELF_TEST_ALLOWED, 0, (), ()),
    ("the one unlisted buffer was not named alone by file and line",
     "launcher/iface.h | * | the header\n"
     "launcher/cuts.cpp | // | the fixture's buffers\n"
     "launcher/cuts.cpp | resize | the fixture's cut\n" + SELF_TEST_RULES, 1,
     ("launcher/cuts.cpp:1: rom_path, a fixed array, holds a path",), (":6:", ":28:")),
    ("an allowance that matches nothing was not reported",
     SELF_TEST_ALLOWED + "launcher/innocent.cpp | char label | nothing to hold here\n", 1,
     ("allow:7: allowed buffer no longer found",), ()),
    ("an allowance without a reason was accepted", SELF_TEST_ALLOWED + "launcher/cuts.cpp | strncpy\n", 1,
     ("expected 'path | fragment | reason'",), ()),
]


def self_test():
    """Runs the check on a fixture tree; 0 when it judges it as expected."""
    return source_check_common.self_test("check_path_copies", SELF_TEST_FILES, SELF_TEST_EXPECTED, scan_tree,
                                         check, SELF_TEST_RUNS)


def main(argv):
    return source_check_common.main(
        argv, __doc__, self_test, check,
        os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_path_copies.allow"),
        "check_path_copies: every path is held whole but the fixed buffers listed in check_path_copies.allow")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
