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

  - char (signed or unsigned) arrays, std::array<char, N>, and buffers of
    a fixed count (new char[N], std::make_unique<char[]>(N),
    std::vector<char> name(N), std::string name(N, c), malloc, calloc or
    alloca into a char pointer, a vector or string resize(N)d and never
    given more room), when they are written (a const array with its
    initialiser is a constant text, not a buffer);
  - a buffer holds a path when a word of its name says so (path, dir,
    folder, file, root, exe, bios, card, disc, cache, ...: see PATH_WORDS,
    unless a word says it is a text about a file: label, message, name,
    ..., or words together name something else: a CMake target), or when
    its use says so, whether it is handed on as itself, &buf[0], buf + n,
    buf.data(), buf.get() or a field s.buf, cast or not: it receives
    realpath's, readlink's or getcwd's answer, a temporary name of
    platform/ or a file dialog's answer; it is a path argument of a
    file-system call (open, stat, mkdir, unlink, rename, fopen, dlopen,
    mkstemp, any of std::filesystem, ...) or of the tree's own (a function
    a header declares with a parameter named as a path: platform_* file
    calls, platform_copy_tree's from and to, a name beside a folder's
    descriptor); a format that joins folders ("%s/...", "{}/{}", "%s" "/"
    "%s") or writes a path ("%s" of dir.c_str(), of getenv("HOME")) is
    written into it, or a copy of a path (strncpy, memcpy, strcat,
    std::copy, dir.copy(buf, n), ...); or a filesystem path, a file stream
    or a string named as a path is made of it. A global a header declares
    is judged by its uses in every file, and so is a field a header
    declares (by its uses as s.field).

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
              "census", "persist", "patch", "temp", "marker", "tmpdir"}
# Words that make the name one of a text about a file, not its path.
TEXT_WORDS = {"label", "labels", "message", "msg", "text", "size", "name", "names", "title", "hint", "status",
              "note", "sha1", "sha256", "crc", "crc32", "token", "version", "error", "words", "patterns",
              "description", "esc", "id", "count", "mode", "kind", "line", "lines", "head", "magic", "hex", "basename",
              "stem", "hash", "digest"}
# Words that together name something else than a path, though each alone
# may hold one: a CMake target is a build target's name.
TEXT_PHRASES = ({"cmake", "target"},)

# Calls whose answer written into a buffer is a path (the buffer is the
# argument at the index): the system's, the temporary names of platform/,
# and the answers of the file dialogs. The tree's own functions that fill a
# path (a char* parameter named as one) are added from their declarations.
PATH_ANSWERS = {"realpath": 1, "readlink": 1, "getcwd": 0, "readlinkat": 2, "platform_exe_dir": 0,
                "platform_find_on_path": 1, "platform_canonical_path": 1, "platform_canonical_path_fd": 1,
                "platform_create_temp_file": 1, "platform_create_held_temp_file": 1,
                "platform_create_report_file": 1, "platform_create_temp_dir": 1, "platform_path_join": 0,
                "platform_open_file_dialog": 3, "platform_select_folder_dialog": 1, "platform_save_file_dialog": 3,
                "launcher_try_pick_file": 4, "launcher_pick_save_file": 4, "launcher_pick_folder": 1,
                "launcher_pick_rom": 0, "dudedo_launcher_relaunch_exe": 0}
# Calls whose arguments at the indexes are paths. The tree's own functions
# that take a path (a parameter named as one: platform_read_file_limited's
# path, platform_copy_tree's from and to, ...) are added from their
# declarations, and every call of std::filesystem takes paths.
PATH_TAKERS = {"open": (0,), "open64": (0,), "openat": (1,), "creat": (0,), "fopen": (0,), "fopen64": (0,),
               "freopen": (0,), "stat": (0,), "lstat": (0,), "statx": (1,), "statfs": (0,), "statvfs": (0,),
               "access": (0,), "euidaccess": (0,), "faccessat": (1,), "fstatat": (1,), "opendir": (0,),
               "scandir": (0,), "nftw": (0,), "ftw": (0,), "mkdir": (0,), "mkdirat": (1,), "rmdir": (0,),
               "unlink": (0,), "unlinkat": (1,), "remove": (0,), "rename": (0, 1), "renameat": (1, 3),
               "renameat2": (1, 3), "symlink": (0, 1), "symlinkat": (0, 2), "link": (0, 1), "linkat": (1, 3),
               "chdir": (0,), "chroot": (0,), "truncate": (0,), "dlopen": (0,), "execv": (0,), "execve": (0,),
               "execvp": (0,), "execl": (0,), "execlp": (0,), "execle": (0,), "posix_spawn": (1,),
               "posix_spawnp": (1,), "chmod": (0,), "chown": (0,), "lchown": (0,), "utime": (0,), "utimes": (0,),
               "utimensat": (1,), "mkfifo": (0,), "mknod": (0,), "mkstemp": (0,), "mkostemp": (0,),
               "mkstemps": (0,), "mkostemps": (0,), "mkdtemp": (0,), "canonicalize_file_name": (0,),
               "inotify_add_watch": (1,), "realpath": (0,), "readlink": (0,), "SDL_LoadObject": (0,),
               "SDL_RWFromFile": (0,), "SDL_IOFromFile": (0,), "SDL_LoadFile": (0,), "SDL_LoadBMP": (0,),
               "stbi_load": (0,)}
# Calls that copy a text (the sources at the indexes) into a buffer (the
# destination): a buffer a path is copied into holds a path.
COPIES = {"strcpy": (0, (1,)), "strncpy": (0, (1,)), "stpcpy": (0, (1,)), "stpncpy": (0, (1,)),
          "strcat": (0, (1,)), "strncat": (0, (1,)), "strlcpy": (0, (1,)), "strlcat": (0, (1,)),
          "memcpy": (0, (1,)), "memmove": (0, (1,)), "mempcpy": (0, (1,)), "memccpy": (0, (1,)),
          "copy": (2, (0, 1)), "copy_n": (2, (0,))}
FORMATS = ("snprintf", "sprintf", "vsnprintf", "vsprintf", "format_to_n", "format_to")
# A string's place in a format: printf's %s (with its flags, width and
# precision) or fmt's {}.
_STRING_FIELD = r"(?:%[-+ #0]*(?:\d+|\*)?(?:\.(?:\d+|\*))?s|\{[^{}\"]*\})"
# A format that joins a folder and a name.
JOINING_FORMAT = re.compile(r'"[^"\n]*(?:%s/|/%s|%s%s/)[^"\n]*"' % ((_STRING_FIELD,) * 4))
STRING_FORMAT = re.compile(r'"[^"\n]*%s[^"\n]*"' % _STRING_FIELD)
# Types that hold or take a path whole, constructed from a buffer.
PATH_TYPES = r"(?:(?:std\s*::\s*)?(?:filesystem|fs)\s*::\s*path|std\s*::\s*(?:basic_)?[io]?fstream(?:\s*<[^<>;]*>)?)"
# Variables of the environment that hold a folder.
ENV_READ = re.compile(r'\b(?:secure_getenv|getenv|platform_env_get|SDL_getenv)\s*\(\s*"([^"\n]*)"')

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
    """[(offset, name)] of fixed-count buffers that are no array:
    std::array<char, N>, std::vector<char> name(N), std::string name(N, c),
    new char[N], std::make_unique<char[]>(N) and malloc, calloc or alloca
    into a char pointer, and a vector or string resized to a fixed count
    (resize(N))."""
    out = []
    char = r"(?:(?:un)?signed\s+)?char"
    for m in re.finditer(r"\bstd::array\s*<\s*%s\s*,[^>]+>\s*(%s)" % (char, NAME), code):
        out.append((m.start(1), m.group(1)))
    for m in re.finditer(r"\bstd::vector\s*<\s*%s\s*>\s*(%s)\s*[({]\s*(\w+)\s*(?:,[^;]*)?[)}]" % (char, NAME), code):
        if not re.fullmatch(r"0+", m.group(2)):
            out.append((m.start(1), m.group(1)))
    for m in re.finditer(r"\bstd::string\s+(%s)\s*\(\s*(%s)\s*,[^;]*\)" % (NAME, FIXED_COUNT_ARG), code):
        out.append((m.start(1), m.group(1)))
    allocation = (r"(?:new\s+%s\s*\[|(?:std::)?make_unique(?:_for_overwrite)?\s*<\s*%s\s*\[\s*\]\s*>\s*\("
                  r"|(?:\(\s*%s\s*\*\s*\)|static_cast\s*<\s*%s\s*\*\s*>\s*\()\s*(?:std::)?(?:malloc|calloc|alloca)\s*\()"
                  % (char, char, char, char))
    for m in re.finditer(r"(?:\b%s\s*\*|\bauto\s*\*?|std::unique_ptr\s*<\s*%s\s*\[\s*\]\s*>)\s*(%s)\s*(?:=\s*|[({]\s*)%s"
                         % (char, char, NAME, allocation), code):
        out.append((m.start(1), m.group(1)))
    for m in CUT_CALL.finditer(code):
        if m.group(2) == "resize" and not holds_path(m.group(1)):
            args = split_args(code[m.end():close_paren(code, m.end() - 1)])
            if args and re.fullmatch(FIXED_COUNT, args[0]) and not re.fullmatch(r"0+[uUlL]*", args[0]):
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


def declared_path_functions(files):
    """{function: (indexes of the paths it takes, indexes of the paths it
    fills)} of the functions the files declare: a parameter named as a path
    that is a const char*, std::string, std::string_view or filesystem path
    is taken, a char* is filled. A function of the tree that takes none is
    there too, with neither: it is not the C library's of its name
    (launcher's link(label, url, theme) is no link(2))."""
    text_type = r"(?:const\s+)?(?:char|std::string|std::string_view|(?:std::)?(?:filesystem|fs)::path)\b"
    param = re.compile(r"(%s)\s*(const\s*)?([*&]*)\s*(%s)\s*(?:\[\s*\w*\s*\])?" % (text_type, NAME))
    found = {}
    for _rel, code, _text in files:
        for m in re.finditer(r"\b(%s)\s*\(([^(){};]*)\)\s*(?:const\s*)?(?:noexcept\s*)?[;{]" % NAME, code):
            takes, fills = set(), set()
            params = split_args(m.group(2))
            if m.group(1) in ("if", "for", "while", "switch", "catch", "return", "sizeof"):
                continue
            if not any(re.search(r"\w\s*[\s*&]\s*\w", p) for p in params) and params != ["void"]:
                continue  # a call, not a declaration
            # A copy's, move's or link's from and to are paths, a temporary
            # name's base is one, and so is a name beside a folder's
            # descriptor (openat's).
            moves = words(m.group(1)) & (PATH_WORDS | {"tree", "copy", "move", "rename", "temp"})
            for i, p in enumerate(params):
                d = param.fullmatch(p)
                if not d:
                    continue
                name = d.group(4)
                beside_folder = name == "name" and any(
                    {"dir", "fd"} <= words(q.split()[-1]) for q in params[:i] if q.split())
                if not (holds_path(name) or beside_folder or name == "base" or
                        (moves and name in ("from", "to"))):
                    continue
                if d.group(1).startswith("char") and "*" in d.group(3) and not d.group(2):
                    fills.add(i)
                else:
                    takes.add(i)
            old = found.get(m.group(1), (set(), set()))
            found[m.group(1)] = (old[0] | takes, old[1] | fills)
    return found


# What reads a string's text or a path's parts: dir.c_str(),
# p.string().c_str(), entry.path().
_TEXT_OF = re.compile(r"\s*(?:\.|->)\s*(?:c_str|data|string|native|u8string|generic_string)\s*\(\s*\)\s*$")
_PATH_OF = re.compile(r"\s*(?:\.|->)\s*(?:path|parent_path)\s*\(\s*\)\s*$")


def expression_holds_path(code_arg, raw_arg):
    """Whether an expression is a path by its name: a variable or field
    named as one, read as text or as a path (dir, dir.c_str(),
    cfg->bios_path, entry.path().c_str()), or the environment's folder
    (getenv("HOME"))."""
    if any(holds_path(v) for v in ENV_READ.findall(raw_arg)):
        return True
    e = code_arg.strip()
    while True:
        m = _TEXT_OF.search(e)
        if not m:
            break
        e = e[:m.start()]
    if _PATH_OF.search(e):
        return True
    m = re.fullmatch(r"(?:%s\s*(?:\.|->)\s*)*(%s)(?:\s*\[[^\]]*\])?" % (NAME, NAME), e)
    return bool(m and holds_path(m.group(1)))


def path_calls(code, text, declared=None):
    """[(offset, [arguments that hold a path])] of the calls in the code that
    say a buffer holds a path: a call that fills or takes one, a copy of
    one, a format that joins folders or writes one, a path, stream or
    string of a path made from it. declared holds the tree's functions that
    take or fill a path (declared_path_functions); a function the file
    defines itself is its own, whatever the C library calls so."""
    declared = dict(declared or {})
    own = set(re.findall(r"\b(%s)\s*\([^;{}()]*(?:\([^;{}()]*\)[^;{}()]*)*\)\s*(?:const\s*)?(?:noexcept\s*)?\{" % NAME,
                         code)) - {"if", "for", "while", "switch", "catch"}
    own |= set(re.findall(r"\b(?:auto|std::function\s*<[^;]*>)\s+(%s)\s*=" % NAME, code))
    own_declared = declared_path_functions([("", code, text)])
    for name in own:
        declared[name] = own_declared.get(name, (set(), set()))
    out = []
    for m in re.finditer(r"\b(" + NAME + r")\s*\(", code):
        call = m.group(1)
        before = code[max(0, m.start() - 64):m.start()]
        member = re.search(r"(?:\.|->)\s*$", before)
        in_fs = re.search(r"\b(?:filesystem|fs)\s*::\s*$", before)
        if not (in_fs or call in PATH_ANSWERS or call in PATH_TAKERS or call in FORMATS or call in COPIES or
                call in declared or (member and call == "copy")):
            continue
        if member and call != "copy":
            continue
        close = close_paren(code, m.end() - 1)
        args, raw = split_args(code[m.end():close]), split_args(text[m.end():close])
        paths = set()
        if in_fs:
            paths.update(range(len(args)))
        elif member:
            # path.copy(buf, n), dir.string().copy(buf, n): a path copied
            # out into a buffer.
            owner = re.search(r"(?:%s\s*(?:\(\s*\))?\s*(?:\.|->)\s*)+$" % NAME, before)
            if owner and expression_holds_path(re.sub(r"\s*(?:\.|->)\s*$", "", owner.group(0)), ""):
                paths.add(0)
        elif call in declared:
            paths.update(declared[call][0] | declared[call][1])
        else:
            if call in PATH_ANSWERS:
                paths.add(PATH_ANSWERS[call])
            paths.update(PATH_TAKERS.get(call, ()))
            if call in COPIES:
                dest, sources = COPIES[call]
                if any(k < len(args) and expression_holds_path(args[k], raw[k]) for k in sources):
                    paths.add(dest)
            if call in FORMATS and args:
                # The format is the first literal; adjacent literals are
                # one: "%s" "/" "%s".
                at = next((k for k in range(1, len(raw)) if '"' in raw[k]), None)
                fmt = re.sub(r'"\s*"', "", raw[at]) if at is not None else ""
                if JOINING_FORMAT.search(fmt) or (
                        STRING_FORMAT.search(fmt) and
                        any(expression_holds_path(c, r) for c, r in zip(args[at + 1:], raw[at + 1:]))):
                    paths.add(0)
        paths = [args[i] for i in sorted(paths) if i < len(args)]
        if paths:
            out.append((m.start(), paths))
    # fs::path p(buf), std::ifstream in(buf), std::string dir(buf),
    # dir = buf: what is made of the buffer holds a path.
    for m in re.finditer(r"\b(%s|std::string|std::string_view|auto)\s+(%s)\s*[({]" % (PATH_TYPES, NAME), code):
        if m.group(1) in ("std::string", "std::string_view", "auto") and not holds_path(m.group(2)):
            continue
        close = close_paren(code, m.end() - 1)
        out.append((m.start(), split_args(code[m.end():close])[:1]))
    for m in re.finditer(r"(?<![\w.>])(%s)\s*=(?!=)\s*([^;{}]*);" % NAME, code):
        if holds_path(m.group(1)):
            out.append((m.start(2), [m.group(2).strip()]))
    return out


_CHAIN = r"((?:%s\s*(?:\.|->)\s*)*)(%s)" % (NAME, NAME)
# The forms in which a buffer is handed on: buf, &buf, &buf[0], buf + n,
# buf.data(), buf.get(), std::data(buf), &buf.front(), a member s.buf, and
# any of them cast or made a string.
_BUFFER_FORMS = [re.compile(f) for f in (
    r"&?\s*%s(?:\s*\[[^\]]*\])?(?:\s*\+[^,]*)?" % _CHAIN,
    r"%s\s*(?:\.|->)\s*(?:data|get|begin)\s*\(\s*\)(?:\s*\+[^,]*)?" % _CHAIN,
    r"std\s*::\s*(?:data|begin)\s*\(\s*%s\s*\)(?:\s*\+[^,]*)?" % _CHAIN,
    r"&\s*\*?\s*%s\s*(?:\.|->)\s*(?:front|begin)\s*\(\s*\)" % _CHAIN)]
_CAST = re.compile(r"\(\s*(?:const\s+)?(?:(?:un)?signed\s+)?(?:char|void)\s*(?:const\s*)?\*\s*\)"
                   r"|(?:static|reinterpret|const)_cast\s*<[^<>]*>\s*(?=\()")
# What holds its argument whole: std::string(buf), fs::path(buf), (buf).
_MADE_OF = re.compile(r"(?:(?:std\s*::\s*)?(?:string|string_view)|%s)?\s*([({])" % PATH_TYPES)


def buffer_of(arg, field=False):
    """The name of the buffer an argument hands on, or None: a field's
    (s.buf, s->buf) when field, else a variable's."""
    a = arg.strip()
    for _ in range(8):
        m = _CAST.match(a)
        if m:
            a = a[m.end():].strip()
            continue
        m = _MADE_OF.match(a)
        if m and close_paren(a, m.end() - 1) == len(a) - 1:
            a = a[m.end():-1].strip()
            continue
        break
    for form in _BUFFER_FORMS:
        m = form.fullmatch(a)
        if m:
            return m.group(2) if bool(m.group(1)) == field else None
    return None


def used_as_path(name, code, calls, start=0, field=False):
    """Whether the calls from start to the end of its block use the buffer
    named name (a field's when field) as a path."""
    end = block_end(code, start)
    for offset, paths in calls:
        if start <= offset < end and any(buffer_of(a, field) == name for a in paths):
            return True
    return False


def names_used_as_paths(calls, field=False):
    """The names of buffers (of fields when field) the calls use as a
    path."""
    return {buffer_of(a, field) for _offset, paths in calls for a in paths} - {None}


CUT_CALL = re.compile(r"\b(" + NAME + r")\s*(?:\.|->)\s*(resize|substr|erase)\s*\(")
FIXED_COUNT = r"(?:\d+[uUlL]*|[A-Z][A-Z0-9_]+|k[A-Z]\w*|sizeof\b.*)"
FIXED_COUNT_ARG = r"(?:\d+[uUlL]*|[A-Z][A-Z0-9_]+|k[A-Z]\w*)"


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
    # The functions a header declares are the tree's; a source file's own
    # are its (path_calls).
    declared = declared_path_functions([f for f in files if f[0].endswith(".h")])
    calls_of = {rel: path_calls(code, text, declared) for rel, code, text in files}
    # Globals a header declares extern: their definitions are the header's,
    # and they are used as a path wherever any file uses them so.
    declared_extern = set()
    for rel, code, _ in files:
        if rel.endswith(".h"):
            for offset, name, _c, _i, is_extern, _s in array_declarations(code):
                if is_extern:
                    declared_extern.add(name)
    global_paths, fields_used = set(), set()
    for rel, _code, _text in files:
        global_paths |= names_used_as_paths(calls_of[rel]) & declared_extern
        fields_used |= names_used_as_paths(calls_of[rel], field=True)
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
            # A field is used wherever its record is: in its file, and in
            # every file when a header declares it.
            field = is_field(code, offset)
            if (not holds_path(name) and not used_as_path(name, code, calls, 0 if field else offset, field) and
                    not (global_one and name in global_paths) and
                    not (field and rel.endswith(".h") and name in fields_used)):
                continue
            interface = any(a <= offset < b for a, b in spans)
            add(offset, "%s, a fixed array%s, holds a path" % (name, " of the C interface" if interface else ""))
        for offset, name in heap_buffers(code):
            if grown(name, code, offset):
                continue
            if holds_path(name) or used_as_path(name, code, calls, offset):
                add(offset, "%s, a buffer of a fixed count, holds a path" % name)
        for offset, what in string_cuts(code):
            add(offset, what)
    return sorted(set(offences))


def grown(name, code, offset):
    """Whether a string or vector of a fixed count is given more room
    further on (resize(n * 2)): its count is where it starts."""
    for m in re.finditer(r"\b%s\s*(?:\.|->)\s*(?:resize|reserve|append|push_back|insert|assign)\s*\(|\b%s\s*\+=" %
                         (re.escape(name), re.escape(name)), code[offset:block_end(code, offset)]):
        if not m.group(0).endswith("resize("):
            return True
        at = offset + m.end()
        args = split_args(code[at:close_paren(code, at - 1)])
        if not (args and re.fullmatch(FIXED_COUNT, args[0])):
            return True
    return False


def is_field(code, offset):
    """Whether the declaration at offset is a field of a struct, class or
    union."""
    depth = 0
    for k in range(offset - 1, -1, -1):
        if code[k] == "}":
            depth += 1
        elif code[k] == "{":
            if depth == 0:
                head = code[max(code.rfind(c, 0, k) for c in ";{}") + 1:k]
                return bool(re.search(r"\b(?:struct|class|union)\b", head))
            depth -= 1
    return False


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
    # The ordinary ways a buffer holds a path, each named: reached through
    # .data(), .get() or &buf[0], handed to the tree's own calls, written by
    # a format that joins folders or a copy of a path, made a path, and the
    # buffers that are no array.
    "launcher/ordinary_cuts.cpp": r'''
#include "platform/fsx.h"
struct Local { char at[256]; };
static void h(const char* p, const std::string& dir, const std::string& leaf, const fs::directory_entry& entry,
              PlatformSpot* s, Local* l, int len, size_t n)
{
    std::array<char, 256> a;                            // .data(): realpath's answer
    realpath(p, a.data());
    auto b = std::make_unique<char[]>(4096);            // .get(): getcwd's answer
    getcwd(b.get(), 4096);
    char c[256];                                        // &c[0]: readlink's answer
    readlink("/proc/self/exe", &c[0], sizeof c - 1);
    char d[256];                                        // the tree's own call takes it as a path
    std::snprintf(d, sizeof d, "%s", p); platform_read_file_limited(d, 1024, nullptr, nullptr);
    char e[256];                                        // the tree's copy takes it as its destination
    std::snprintf(e, sizeof e, "%s", p); platform_copy_tree(p, e);
    char f[64];                                         // a name beside a folder's descriptor
    std::snprintf(f, sizeof f, "%s%d", p, 1); platform_create_held_dir_at(3, f);
    char g[256];                                        // folders joined by adjacent literals
    std::snprintf(g, sizeof g, "%s" "/" "%s", dir.c_str(), leaf.c_str());
    char h2[256];                                       // folders joined by fmt
    fmt::format_to_n(h2, sizeof h2 - 1, "{}/{}", dir, leaf);
    char i[256];                                        // folders joined with a precision
    std::snprintf(i, sizeof i, "%.*s/%s", len, p, leaf.c_str());
    char j[256];                                        // strncpy of a path
    std::strncpy(j, dir.c_str(), sizeof j - 1);
    char k[256];                                        // memcpy of a path
    std::memcpy(k, entry.path().c_str(), n);
    char m[256];                                        // the environment's folder written
    std::snprintf(m, sizeof m, "%s", getenv("HOME"));
    std::string o(PATH_MAX, '\0');                      // a string of a fixed count
    getcwd(o.data(), o.size());
    std::vector<char> q;                                // resized to a fixed count
    q.resize(4096); getcwd(q.data(), q.size());
    char* r = static_cast<char*>(std::malloc(512));     // malloc through static_cast
    platform_make_dirs(r);
    realpath(p, l->at);                                 // a field of the file's own record
    open(s->spot, 0);                                   // a field of the header's record
    char t[64];                                         // a path string copied out
    dir.copy(t, sizeof t - 1);
    char u[256];                                        // made a filesystem path
    std::snprintf(u, sizeof u, "%s", p); const fs::path where(u);
    char v[256];                                        // held as a path after
    std::snprintf(v, sizeof v, "%s", p); std::string cache_dir = v;
    char w[64];                                         // a temporary name's template
    std::snprintf(w, sizeof w, "%sXXXXXX", p); mkstemp(w);
    char x[256];                                        // a filesystem call
    std::snprintf(x, sizeof x, "%s", p); std::filesystem::remove(x);
    char y[256];                                        // opened as a stream
    std::snprintf(y, sizeof y, "%s", p); std::ifstream in(y);
    std::array<unsigned char, 128> z;                   // cast on its way
    readlink(p, reinterpret_cast<char*>(z.data()), z.size());
}
''',
    "platform/fsx.h": r'''
PSX_EXTERN_C_BEGIN
uint8_t* platform_read_file_limited(const char* path, uint64_t max_bytes, uint64_t* size, const char** why);
int32_t platform_copy_tree(const char* from, const char* to);
int32_t platform_create_held_dir_at(int32_t dir_fd, const char* name);
int32_t platform_make_dirs(const char* path);
int32_t text_swap(std::string& text, const char* from, const char* to);
void link(const char* label, const char* url, const Theme& th);
void add(const char* path);
typedef struct PlatformSpot { char spot[256]; char tag[64]; } PlatformSpot;
PSX_EXTERN_C_END
''',
    # What looks like those and holds no path.
    "launcher/ordinary_silent.cpp": r'''
#include "platform/fsx.h"
struct Net { char bind[64]; char peer[64]; };
static std::string g(const char* p, Net* cfg, const char* v, PlatformSpot* s, const char* label,
                     const std::string& path_hash, const Theme& th, std::string& line)
{
    std::string out(256, '\0');                         // grown until the answer fits
    for (;;) {
        const ssize_t n = readlink(p, out.data(), out.size());
        if ((size_t)n < out.size()) { out.resize((size_t)n); return out; }
        out.resize(out.size() * 2);
    }
    char text[512];                                     // a list written, not a path
    std::snprintf(text, sizeof text, "accepts: %s", bios_accepted_images().c_str());
    std::snprintf(cfg->peer, sizeof(cfg->peer), "%s", v);   // the size of a record named cfg
    auto add = [](const char* name, const std::string& value) { return name + value; };
    char disp[128];                                     // a lambda of the file's own, not the header's add
    std::snprintf(disp, sizeof disp, "%s", v); add("DISPLAY", disp);
    char url[256];                                      // the tree's link, not link(2)
    std::snprintf(url, sizeof url, "%s", v); link("Project page", url, th);
    std::snprintf(s->tag, sizeof s->tag, "%s", label);  // a field written with a label
    unsigned char digest[32];                           // bytes of a path's hash
    std::memcpy(digest, path_hash.data(), 32);
    char proc[64];                                      // a number alone
    std::snprintf(proc, sizeof proc, "%d", 5);
    char word[64];                                      // a text swap's from and to are no paths
    std::snprintf(word, sizeof word, "%s", v); text_swap(line, word, "x");
    return {};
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
    ("launcher/ordinary_cuts.cpp", 2, "at, a fixed array, holds a path"),
    ("launcher/ordinary_cuts.cpp", 6, "a, a buffer of a fixed count, holds a path"),
    ("launcher/ordinary_cuts.cpp", 8, "b, a buffer of a fixed count, holds a path"),
    ("launcher/ordinary_cuts.cpp", 10, "c, a fixed array, holds a path"),
    ("launcher/ordinary_cuts.cpp", 12, "d, a fixed array, holds a path"),
    ("launcher/ordinary_cuts.cpp", 14, "e, a fixed array, holds a path"),
    ("launcher/ordinary_cuts.cpp", 16, "f, a fixed array, holds a path"),
    ("launcher/ordinary_cuts.cpp", 18, "g, a fixed array, holds a path"),
    ("launcher/ordinary_cuts.cpp", 20, "h2, a fixed array, holds a path"),
    ("launcher/ordinary_cuts.cpp", 22, "i, a fixed array, holds a path"),
    ("launcher/ordinary_cuts.cpp", 24, "j, a fixed array, holds a path"),
    ("launcher/ordinary_cuts.cpp", 26, "k, a fixed array, holds a path"),
    ("launcher/ordinary_cuts.cpp", 28, "m, a fixed array, holds a path"),
    ("launcher/ordinary_cuts.cpp", 30, "o, a buffer of a fixed count, holds a path"),
    ("launcher/ordinary_cuts.cpp", 33, "q, a buffer of a fixed count, holds a path"),
    ("launcher/ordinary_cuts.cpp", 34, "r, a buffer of a fixed count, holds a path"),
    ("launcher/ordinary_cuts.cpp", 38, "t, a fixed array, holds a path"),
    ("launcher/ordinary_cuts.cpp", 40, "u, a fixed array, holds a path"),
    ("launcher/ordinary_cuts.cpp", 42, "v, a fixed array, holds a path"),
    ("launcher/ordinary_cuts.cpp", 44, "w, a fixed array, holds a path"),
    ("launcher/ordinary_cuts.cpp", 46, "x, a fixed array, holds a path"),
    ("launcher/ordinary_cuts.cpp", 48, "y, a fixed array, holds a path"),
    ("launcher/ordinary_cuts.cpp", 50, "z, a buffer of a fixed count, holds a path"),
    ("launcher/rules.h", 2, "g_pick, a fixed array of the C interface, holds a path"),
    ("launcher/rules_use.cpp", 2, "g_iface_path_copy, a fixed array, holds a path"),
    ("launcher/rules_use.cpp", 3, "g_iface_path, a fixed array, holds a path"),
    ("launcher/rules_use.cpp", 7, "answer, a fixed array, holds a path"),
    ("launcher/rules_use.cpp", 9, "tmp, a fixed array, holds a path"),
    ("platform/fsx.h", 9, "spot, a fixed array of the C interface, holds a path"),
]

SELF_TEST_RULES = ("launcher/rules.h | * | the rules' header\n"
                   "launcher/rules_use.cpp | * | the rules' uses\n"
                   "launcher/ordinary_cuts.cpp | * | the ordinary ways\n"
                   "platform/fsx.h | * | the tree's own calls\n")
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
     ("allow:9: allowed buffer no longer found",), ()),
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
