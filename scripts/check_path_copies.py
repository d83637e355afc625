#!/usr/bin/env python3
"""No path is cut into a fixed buffer: fails on a copy that cuts a path.

A path the program keeps is used whole or refused with its reason; a path
cut to fit a field names another file (a player's, in a parent folder) and
the program then reads, writes or removes that one. This check reads the
product's sources and names, as file:line, each copy into a fixed-size char
array that holds a path by a call that cuts what does not fit:

  - snprintf or vsnprintf whose result is thrown away (a statement of its
    own, or cast to void): nothing ever learns that the text was cut;
  - strncpy, strncat (always), strlcpy, strlcat (result thrown away);
  - memcpy or memmove whose count is bounded by a minimum or a choice
    (std::min, a ?: ) rather than the text's own length;
  - std::string's copy into the array;
  - Dear ImGui's InputText fields (what is typed or pasted past the field
    is dropped);
  - a helper of the tree's own that copies into a (char*, size) pair and
    returns nothing (it cannot tell its caller that it cut).

An array holds a path when a word of its name says so (path, dir, folder,
file, root, exe, bios, card, disc, zip, cfg, cache, script, ...: see
PATH_WORDS). A copy that must stay (a label that shows a path shortened on
purpose, a record whose layout is fixed and whose field is checked before)
is listed in check_path_copies.allow beside this script, one line each with
its reason:

    path | fragment | reason

where fragment is text of the offending source line ("*": any offence in
the file). An entry that matches nothing fails the check too.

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
from check_opens import strip_code, _call_args  # noqa: E402

FOLDERS = ("machine", "gpu", "disc", "devices", "config", "host", "input", "renderers", "overlays", "states",
           "mods", "launcher", "diagnostics", "platform")

# Words of a name (split at "_" and where the case turns) that say it holds
# a path.
PATH_WORDS = {"path", "paths", "dir", "dirs", "folder", "folders", "file", "files", "filename", "root", "exe",
              "bios", "card", "cards", "disc", "discs", "rom", "cfg", "ini", "cache", "helper", "toolchain", "python",
              "cmake", "full", "cand", "candidate", "resolved", "canonical", "cwd", "home", "archive", "manifest",
              "captures", "staging", "installed", "parent", "joined", "abs", "absolute", "relaunch", "target",
              "dest", "bin", "cli", "shot", "picked", "chosen", "link", "module", "pack", "latest"}
# Words that make the name one of a text about a file, not its path.
TEXT_WORDS = {"label", "labels", "message", "msg", "text", "size", "name", "names", "title", "hint", "status",
              "note", "sha1", "sha256", "crc", "crc32", "token", "version", "error", "words"}

COPY_CALLS_RESULT = ("snprintf", "vsnprintf", "strlcpy", "strlcat")
COPY_CALLS_ALWAYS = ("strncpy", "strncat", "wcsncpy", "wcsncat")
COPY_CALLS_COUNT = ("memcpy", "memmove")
INPUT_TEXT = {"InputText": 1, "InputTextMultiline": 1, "InputTextWithHint": 2}
INT_TYPES = r"(?:size_t|std::size_t|int|int32_t|int64_t|uint32_t|uint64_t|unsigned|long|ssize_t)"
HELPER_DEF = re.compile(r"\bvoid\s+(\w+)\s*\(\s*char\s*\*\s*\w*\s*,\s*(?:const\s+)?" + INT_TYPES + r"\b")
ARRAY_DECL = re.compile(r"\bchar\s+(\w+)\s*((?:\[[^\]\n]*\]\s*)+)")


def words(name):
    """The lower-case words of an identifier."""
    parts = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", name).lower().split("_")
    return {p for p in parts if p}


def holds_path(name):
    w = words(name)
    return bool(w & PATH_WORDS) and not w & TEXT_WORDS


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


def destination(arg):
    """(name, is_member) of the array a destination argument names:
    "b->memcard_path[0]" gives ("memcard_path", True); "&buf[0]" gives
    ("buf", False); None when it names no array by name."""
    a = arg.strip()
    while a.startswith(("&", "(")) or a.startswith("static_cast"):
        a = re.sub(r"^(&|\((char|const char|void)\s*\*?\)\s*|\()", "", a, count=1).strip()
        if a.startswith("static_cast"):
            m = re.match(r"static_cast\s*<[^>]*>\s*\((.*)\)$", a, re.S)
            if not m:
                return None
            a = m.group(1).strip()
    a = re.sub(r"(\s*\[[^\]]*\])+$", "", a)
    a = re.sub(r"\s*\+\s*\w+$", "", a)  # dst + len: still the array
    m = re.search(r"(\.|->)?\s*(\w+)$", a)
    if not m:
        return None
    return m.group(2), m.group(1) is not None


def statement_start(code, pos):
    """Whether the call at pos begins a statement whose value nobody takes:
    after ; { } : or a cast to void, else, do, or an if/for/while head."""
    j = pos - 1
    while j >= 0 and code[j] in " \t\r\n":
        j -= 1
    if j < 0:
        return True
    if code[j] in ";{}":
        return True
    if code[j] == ":" and not (j > 0 and code[j - 1] == ":"):
        return True
    if code[j] == ")":
        # (void)call, or the head of an if, for or while.
        k, depth = j, 0
        while k >= 0:
            if code[k] == ")":
                depth += 1
            elif code[k] == "(":
                depth -= 1
                if depth == 0:
                    break
            k -= 1
        inner = code[k + 1:j].strip()
        if inner == "void":
            return True
        head = code[max(0, k - 8):k].rstrip()
        return bool(re.search(r"\b(if|for|while)$", head))
    word = re.search(r"(\w+)$", code[max(0, j - 8):j + 1])
    return bool(word and word.group(1) in ("else", "do"))


def call_start(code, pos):
    """pos moved back over a std:: or :: qualifier."""
    m = re.search(r"(?:\bstd\s*::\s*|::\s*)$", code[max(0, pos - 8):pos])
    return pos - len(m.group(0)) if m else pos


def ends_statement(code, close):
    j = close + 1
    while j < len(code) and code[j] in " \t\r\n":
        j += 1
    return j < len(code) and code[j] == ";"


def close_paren(code, open_paren):
    depth = 0
    for k in range(open_paren, len(code)):
        if code[k] == "(":
            depth += 1
        elif code[k] == ")":
            depth -= 1
            if depth == 0:
                return k
    return len(code) - 1


def is_member_call(code, pos):
    j = pos - 1
    while j >= 0 and code[j] in " \t":
        j -= 1
    return code[j] == "." or code[j - 1:j + 1] == "->"


def gather(files):
    """What the tree declares: each file's char arrays ({file: {name:
    sizes}}), the arrays any file may name (extern arrays and those a header
    declares at its top level), every char array by name (a member of a
    struct is reached from other files), and the cutting helpers: those a
    header declares, for every file, and those a source file defines, for
    that file alone."""
    local, globals_, members, helpers_shared, helpers_local, other_names = {}, {}, {}, set(), {}, {}
    for rel, code in files:
        # Names the file also gives a pointer or a string: no telling which
        # a use means.
        other_names[rel] = set(re.findall(r"\bchar\s*\*\s*(?:const\s+)?(\w+)", code)) | set(
            re.findall(r"\bstd::string(?:_view)?\s*&?\s*(\w+)", code))
        names = {}
        for m in ARRAY_DECL.finditer(code):
            # The last dimension is the text's room (char names[2][512]).
            size = re.findall(r"\[[^\]]*\]", re.sub(r"\s+", "", m.group(2)))[-1]
            names.setdefault(m.group(1), set()).add(size)
            members.setdefault(m.group(1), set()).add(size)
            line_start = code.rfind("\n", 0, m.start()) + 1
            prefix = code[line_start:m.start()]
            if "extern" in prefix or (rel.endswith(".h") and not prefix[:1].isspace()):
                globals_.setdefault(m.group(1), set()).add(size)
        local[rel] = names
        found = {m.group(1) for m in HELPER_DEF.finditer(code)}
        if rel.endswith(".h"):
            helpers_shared |= found
        else:
            helpers_local[rel] = found
    return local, globals_, members, helpers_shared, helpers_local, other_names


def is_literal(arg):
    return arg.startswith('"') or re.match(r'^(u8|u|U|L)?R?"', arg) is not None


def find_offences(rel, code, text, tree):
    """(offset, what, array) for each cutting copy of a path into an array."""
    local, globals_, members, helpers_shared, helpers_local, other_names = tree
    helpers = helpers_shared | helpers_local.get(rel, set())
    found = []

    def sizes(dest):
        """The declared sizes of the array dest names, or None."""
        if not dest:
            return None
        name, member = dest
        if member:
            return members.get(name)
        return local.get(rel, {}).get(name) or globals_.get(name)

    def names_path(source):
        """Whether the copied text is a path by the words of its names."""
        return source is not None and any(holds_path(w) for w in re.findall(r"[A-Za-z_]\w*", strip_code(source)))

    def offend(pos, what, arg, source=None):
        dest = destination(arg)
        dest_sizes = sizes(dest)
        # A plain name the file also gives a pointer (a parameter) may be
        # either: only an array's copies are judged.
        if not dest_sizes or words(dest[0]) & TEXT_WORDS or (not dest[1] and dest[0] in other_names.get(rel, ())):
            return
        if not holds_path(dest[0]) and not names_path(source):
            return
        if source is not None:
            # Nothing but a literal, or an array of the very same size (a
            # name no pointer or string of the file shares): it always fits.
            if is_literal(source):
                return
            src = destination(source)
            src_sizes = sizes(src) if src else None
            if (src_sizes and re.fullmatch(r"[\w.\->\[\]\s]+", source) and len(dest_sizes | src_sizes) == 1 and
                    (src[1] or src[0] not in other_names.get(rel, ()))):
                return
        found.append((pos, what, dest[0]))

    for m in re.finditer(r"\b(\w+)\s*\(", code):
        name = m.group(1)
        open_paren = m.end() - 1
        pos = m.start()
        if name in COPY_CALLS_RESULT + COPY_CALLS_ALWAYS + COPY_CALLS_COUNT or name in helpers:
            if is_member_call(code, pos):
                continue
            # A definition or declaration of the helper itself.
            before = code[max(0, pos - 40):pos]
            if re.search(r"\b(void|int|int32_t|size_t|static|inline)\s+$", before):
                continue
        close = close_paren(code, open_paren)
        args = split_args(text[open_paren + 1:close])
        if name in COPY_CALLS_RESULT:
            start = call_start(code, pos)
            if statement_start(code, start) and ends_statement(code, close):
                # snprintf(dst, size, "%s", src) copies src; a format and
                # nothing else copies a literal.
                source = None
                if name == "snprintf" and len(args) == 3:
                    source = args[2]
                elif name == "snprintf" and len(args) == 4 and args[2] == '"%s"':
                    source = args[3]
                offend(pos, name + " (its result unread)", args[0], source)
        elif name in COPY_CALLS_ALWAYS:
            offend(pos, name, args[0])
        elif name in COPY_CALLS_COUNT:
            if len(args) >= 3 and re.search(r"\bmin\s*\(|\?", strip_code(args[2])):
                offend(pos, name + " of a bounded count", args[0])
        elif name == "copy" and is_member_call(code, pos) and args:
            offend(pos, "std::string::copy", args[0])
        elif name in INPUT_TEXT:
            i = INPUT_TEXT[name]
            if len(args) > i:
                offend(pos, "ImGui::" + name, args[i])
        elif name in helpers:
            offend(pos, name + " (a copy that cuts)", args[0], args[2] if len(args) >= 3 else None)
    return found


def scan_tree(root):
    """[(path, line, what, source line)] for every offence under root."""
    files = [(rel, strip_code(text), text) for rel, text in source_check_common.source_files(root, FOLDERS)]
    tree = gather([(rel, code) for rel, code, _ in files])
    offences = []
    for rel, code, text in files:
        lines = text.split("\n")
        for offset, what, array in find_offences(rel, code, text, tree):
            line = code.count("\n", 0, offset) + 1
            offences.append((rel, line, "%s into %s" % (what, array), lines[line - 1].strip()))
    return sorted(set(offences))


def check(root, allow_path, out=sys.stdout):
    """0 when every offence is allowed and every allowance is used, else 1."""
    return source_check_common.check_allowed(
        "check_path_copies", root, allow_path, scan_tree, lambda what: "%s can cut a path" % what,
        "Paths copied into fixed buffers by a copy that cuts (keep the path whole, in a std::string or a buffer"
        " of PLATFORM_PATH_BYTES, or refuse it with platform_path_refusal's reason; or list the copy with its"
        " reason in %s):", "copy", out)


SELF_TEST_FILES = {
    "launcher/offences.cpp": r'''
struct Rec { char rom_path[512]; char label[32]; };
static char s_path[1024];
static void copy_text(char* dst, size_t size, const char* src) { std::snprintf(dst, size, "%s", src); }
static void f(Rec* r, const char* p, const std::string& s)
{
    std::snprintf(s_path, sizeof s_path, "%s/input.ini", p);          // snprintf, result unread
    char full[1100];
    strncpy(full, p, sizeof full - 1);                                 // strncpy
    copy_text(r->rom_path, sizeof r->rom_path, p);                     // a helper that cuts
    (void)snprintf(full, sizeof full, "%s", p);                        // cast to void
    if (p) snprintf(full,                                              // an if's statement, named by its first line
                    sizeof full, "%s", p);
    std::memcpy(full, p, std::min(sizeof full - 1, std::strlen(p)));   // memcpy of a bounded count
    s.copy(full, sizeof full - 1);                                     // std::string::copy
    ImGui::InputText("##folder", s_path, sizeof s_path);              // InputText
    char want[64];
    copy_text(want, sizeof want, r->rom_path);                         // a name that says nothing, a path copied
}
''',
    "launcher/innocent.cpp": r'''
struct Rec { char rom_path[512]; char label[32]; };
static char s_path[1024];
static int cg_copy(char* dst, size_t cap, const char* src);
static void copy_text(char* dst, size_t size, const char* src);
static void g(Rec* r, const char* p, char* out, size_t size)
{
    const int n = std::snprintf(s_path, sizeof s_path, "%s", p);       // result read
    if (std::snprintf(r->rom_path, sizeof r->rom_path, "%s", p) >= 512) return;
    std::snprintf(r->label, sizeof r->label, "%s", p);                 // a label, no path
    std::snprintf(out, size, "%s", p);                                 // no array by name
    if (!cg_copy(s_path, sizeof s_path, p)) return;                    // refuses, never cuts
    std::memcpy(s_path, p, std::strlen(p) + 1);                        // the text's own length
    // snprintf(s_path, 9, "%s", p); in a comment
    const char* t = "strncpy(s_path, p, 4)";
    std::string path; path.copy(out, 4);                               // into no array
    char full[8];
    ImGui::InputText("##name", r->label, sizeof r->label);             // no path
    char line[64];
    copy_text(line, sizeof line, "input.ini");                         // a literal into room enough
}
static void k(char* full, const char* p)                               // full: an array elsewhere, a pointer here
{
    strncpy(full, p, 4);
}
''',
    "tests/fixture.cpp": 'static char s_path[8];\nvoid h(){ strncpy(s_path, "x", 8); }\n',
}

SELF_TEST_EXPECTED = [
    ("launcher/offences.cpp", 6, "snprintf (its result unread) into s_path"),
    ("launcher/offences.cpp", 8, "strncpy into full"),
    ("launcher/offences.cpp", 9, "copy_text (a copy that cuts) into rom_path"),
    ("launcher/offences.cpp", 10, "snprintf (its result unread) into full"),
    ("launcher/offences.cpp", 11, "snprintf (its result unread) into full"),
    ("launcher/offences.cpp", 13, "memcpy of a bounded count into full"),
    ("launcher/offences.cpp", 14, "std::string::copy into full"),
    ("launcher/offences.cpp", 15, "ImGui::InputText into s_path"),
    ("launcher/offences.cpp", 17, "copy_text (a copy that cuts) into want"),
]

SELF_TEST_ALLOWED = ("# the fixture's own list\n"
                     "launcher/offences.cpp | ImGui::InputText | the fixture's field\n"
                     "launcher/offences.cpp | * | the whole fixture file\n")
# (failure, allow list, status, texts the report holds, texts it must not).
SELF_TEST_RUNS = [
    ("a fully allowed tree failed", SELF_TEST_ALLOWED, 0, (), ()),
    ("the one unlisted copy was not named alone by file and line",
     "launcher/offences.cpp | s_path | the fixture's copies into s_path\n"
     "launcher/offences.cpp | full | the fixture's copies into full\n", 1,
     ("launcher/offences.cpp:9: copy_text (a copy that cuts) into rom_path can cut a path",), (":6:", ":8:")),
    ("an allowance that matches nothing was not reported",
     SELF_TEST_ALLOWED + "launcher/innocent.cpp | snprintf | nothing cuts here\n", 1,
     ("allow:4: allowed copy no longer found",), ()),
    ("an allowance without a reason was accepted", SELF_TEST_ALLOWED + "launcher/offences.cpp | strncpy\n", 1,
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
        "check_path_copies: no path is copied into a fixed buffer by a copy that cuts but those listed in"
        " check_path_copies.allow")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
