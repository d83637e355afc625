#!/usr/bin/env python3
"""One open for every path: fails on a file opened by name outside platform/.

Every file the program opens by name goes through platform/'s bounded,
non-blocking, regular-file open (reads) or the atomic replace (writes), so a
FIFO, a device, a link or a file of any size named by a player or another
program never hangs, floods or redirects it. This check reads the product's
sources and names, as file:line, each direct open of a path found outside
platform/: the C and POSIX opens (fopen, freopen, open, openat, creat, ...),
C++ file streams, a mapping of a file, a path handed to a library that opens
it itself (stb_image, Dear ImGui fonts and ini files, SDL's file loaders,
toml11's parse, which only the reader in config/toml_reader.cpp may call, in a
process of its own),
filesystem copies, dlopen, and a shell (popen, system).

A call that must stay is listed in check_opens.allow beside this script, one
line each with its reason:

    path | fragment | reason

where fragment is text of the offending source line ("*": any offence in
the file). An entry that matches nothing fails the check too, so the list
never keeps a line that no longer has a reason.

tests/ and bench/ are not read: they build the very things the product must
refuse (FIFOs, links, sparse files, device-like paths) with the raw calls, in
folders of their own, and read back what the product wrote; none of it ships.

    scripts/check_opens.py               check the tree this script is in
    scripts/check_opens.py --self-test   check the checker on a fixture tree
"""

import os
import re
import sys

sys.dont_write_bytecode = True  # nothing of the checks lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import source_check_common  # noqa: E402

PRODUCT_FOLDERS = ("machine", "gpu", "disc", "devices", "config", "host", "input", "renderers", "overlays",
                   "states", "mods", "launcher", "diagnostics")

# Calls of the C library and the kernel that open, run or map a named file.
# They count as plain calls (fopen, std::fopen, ::open), never as a method of
# something else (walker_.open, Archive::open) or a declaration of one.
C_OPENS = ("fopen", "fopen64", "freopen", "freopen64", "open", "open64", "openat", "openat64", "openat2", "creat",
           "creat64", "truncate", "truncate64", "popen", "system", "dlopen", "dlmopen", "name_to_handle_at",
           "posix_spawn_file_actions_addopen")
MAPS = ("mmap", "mmap64")
# Libraries that open the path they are given, called however they are
# reached (io.Fonts->AddFontFromFileTTF).
LIBRARY_OPENS = ("AddFontFromFileTTF", "LoadIniSettingsFromDisk", "SaveIniSettingsToDisk", "LogToFile", "ImFileOpen",
                 "stbi_load", "stbi_load_16", "stbi_loadf", "stbi_info", "stbi_is_hdr", "stbi_is_16_bit",
                 "stbi_write_png", "stbi_write_bmp", "stbi_write_tga", "stbi_write_jpg", "stbi_write_hdr",
                 "SDL_RWFromFile", "SDL_LoadFile", "SDL_LoadBMP", "SDL_SaveBMP", "SDL_LoadWAV", "SDL_LoadObject",
                 "SDL_GameControllerAddMappingsFromFile")
# std::filesystem calls that open files themselves. copy only with its
# filesystem qualifier: std::copy is the algorithm.
FS_COPIES = ("copy_file", "copy", "resize_file")
FS_QUALIFIERS = ("fs", "filesystem")
STREAMS = ("ifstream", "ofstream", "fstream", "wifstream", "wofstream", "wfstream", "basic_ifstream", "basic_ofstream",
           "basic_fstream", "filebuf", "wfilebuf", "basic_filebuf")
# Words after which a name followed by "(" is still a call, not the name of
# a function being declared.
CALL_KEYWORDS = {"return", "else", "case", "do", "throw", "co_return", "co_yield", "co_await", "and", "or", "not"}


def digit_separator(text, i):
    """Whether the quote at i parts the digits of a number (1'000,
    0xFF'FF) rather than opening a character literal ('x', or L'x', u'x',
    U'x' and u8'x' after their prefix)."""
    j = i
    while j > 0 and (text[j - 1].isalnum() or text[j - 1] in "_'."):
        j -= 1
    return text[j:j + 1].isdigit()


def strip_code(text):
    """The text with comments and the contents of string and character
    literals blanked (line breaks kept, so offsets keep their line)."""
    out = []
    i, n = 0, len(text)

    def blank(segment):
        return "".join("\n" if c == "\n" else " " for c in segment)

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = i
            while j < n and text[j] != "\n":
                # A backslash at the end of a line continues the comment.
                if text[j] == "\\" and j + 1 < n and text[j + 1] == "\n":
                    j += 1
                j += 1
            out.append(blank(text[i:j]))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(blank(text[i:j]))
            i = j
        elif c == '"' or (c == "'" and not digit_separator(text, i)):
            # A raw string R"delim( ... )delim" (with any u8/u/U/L prefix).
            prefix = re.search(r'(?<![A-Za-z0-9_])(?:u8|u|U|L)?R$', text[max(0, i - 3):i])
            if c == '"' and prefix:
                m = re.match(r'"([^()\\ \t\n]{0,16})\(', text[i:])
                if m:
                    end = text.find(")" + m.group(1) + '"', i + m.end())
                    end = n if end < 0 else end + len(m.group(1)) + 2
                    out.append('"' + blank(text[i + 1:end - 1]) + '"')
                    i = end
                    continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + blank(text[i + 1:j - 1]) + (text[j - 1] if j - 1 > i else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def _before(code, pos):
    """What stands before pos: ('member', '') after . or ->; ('qualified',
    name) after name:: (name empty for a bare ::); ('word', w) after an
    identifier; ('other', '') otherwise."""
    j = pos - 1
    while j >= 0 and code[j] in " \t\r\n":
        j -= 1
    if j >= 0 and code[j] == ".":
        return ("member", "")
    if j >= 1 and code[j - 1:j + 1] == "->":
        return ("member", "")
    if j >= 1 and code[j - 1:j + 1] == "::":
        # A qualifier stands right against its "::" ("return ::open" has
        # none).
        k = j - 2
        end = k + 1
        while k >= 0 and (code[k].isalnum() or code[k] == "_"):
            k -= 1
        name = code[k + 1:end]
        # std::filesystem::copy_file: the nearest qualifier decides.
        return ("qualified", name)
    if j >= 0 and (code[j].isalnum() or code[j] == "_"):
        k = j
        while k >= 0 and (code[k].isalnum() or code[k] == "_"):
            k -= 1
        return ("word", code[k + 1:j + 1])
    return ("other", "")


def _call_args(code, open_paren):
    """The text between the parenthesis at open_paren and its partner."""
    depth = 0
    for k in range(open_paren, len(code)):
        if code[k] == "(":
            depth += 1
        elif code[k] == ")":
            depth -= 1
            if depth == 0:
                return code[open_paren + 1:k]
    return code[open_paren + 1:]


def _names(words):
    return r"\b(" + "|".join(re.escape(w) for w in words) + r")\s*\("


def find_offences(code):
    """(offset, what) for each direct open in stripped code."""
    found = []
    include_lines = set()
    for m in re.finditer(r"^[ \t]*#[ \t]*include\b.*$", code, re.M):
        include_lines.add(m.start())

    def plain_call(m):
        kind, name = _before(code, m.start())
        if kind == "member":
            return False
        if kind == "qualified":
            return name in ("", "std")
        if kind == "word":
            return name in CALL_KEYWORDS
        return True

    for m in re.finditer(_names(C_OPENS), code):
        if plain_call(m):
            found.append((m.start(), m.group(1)))
    for m in re.finditer(_names(MAPS), code):
        if plain_call(m) and not re.search(r"\bMAP_ANON(YMOUS)?\b", _call_args(code, m.end() - 1)):
            found.append((m.start(), m.group(1) + " of a file"))
    for m in re.finditer(_names(LIBRARY_OPENS), code):
        if _before(code, m.start())[0] != "word" or _before(code, m.start())[1] in CALL_KEYWORDS:
            found.append((m.start(), m.group(1)))
    for m in re.finditer(_names(FS_COPIES), code):
        kind, name = _before(code, m.start())
        if kind == "qualified" and name in FS_QUALIFIERS:
            found.append((m.start(), "filesystem " + m.group(1)))
        elif m.group(1) != "copy" and (kind == "other" or (kind == "word" and name in CALL_KEYWORDS)):
            found.append((m.start(), "filesystem " + m.group(1)))
    for m in re.finditer(r"\b(" + "|".join(STREAMS) + r")\b", code):
        line_start = code.rfind("\n", 0, m.start()) + 1
        if line_start in include_lines or _before(code, m.start())[0] == "member":
            continue
        found.append((m.start(), "std::" + m.group(1)))
    # TOML is parsed only in the reader's own process (config/toml_reader.cpp,
    # behind config/toml_access.cpp, which reads the file bounded and checks
    # its text first): toml::parse on a name opens it itself, and in this
    # process it would meet documents that crash it or hold it for minutes.
    for m in re.finditer(r"\bparse\s*\(", code):
        if _before(code, m.start()) == ("qualified", "toml"):
            found.append((m.start(), "toml::parse"))
    for m in re.finditer(r"\b(IniFilename|LogFilename)\s*=(?!=)\s*(?![\s=]|nullptr\b|NULL\b|0\b)", code):
        found.append((m.start(), "ImGui " + m.group(1)))
    return sorted(set(found))


def scan_tree(root):
    """[(path, line, what, source line)] for every offence under root."""
    offences = []
    for rel, text in source_check_common.source_files(root, PRODUCT_FOLDERS):
        code = strip_code(text)
        lines = text.split("\n")
        for offset, what in find_offences(code):
            line = code.count("\n", 0, offset) + 1
            offences.append((rel, line, what, lines[line - 1].strip()))
    return offences


def check(root, allow_path, out=sys.stdout):
    """0 when every offence is allowed and every allowance is used, else 1."""
    return source_check_common.check_allowed(
        "check_opens", root, allow_path, scan_tree, lambda what: "%s opens a path directly" % what,
        "Files opened by name outside platform/ (use platform_open_regular_file, platform_read_file_bounded"
        " or platform_write_file_atomic, or list the call with its reason in %s):", "open", out)


SELF_TEST_FILES = {
    "machine/offences.cpp": r'''
#include <fstream>
static void f(const char* p, Walker& walker_, int fd)
{
    FILE* a = fopen(p, "rb");                                      // fopen
    FILE* b = std::fopen(p, "wb");                                 // fopen
    int c = ::open(p,                                              // open, named by its first line
                   O_RDONLY);
    std::ifstream in(p);                                           // std::ifstream
    fs::copy_file(p, "x", ec);                                     // filesystem copy_file
    std::filesystem::copy(p, "y");                                 // filesystem copy
    void* m = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);   // mmap of a file
    io.Fonts->AddFontFromFileTTF(p, 13.0f);                        // AddFontFromFileTTF
    unsigned char* px = stbi_load(p, &w, &h, &n, 4);               // stbi_load
    if (popen(p, "r")) return;                                     // popen
    return ::open(p, 0) + system(p);                               // open, system
    toml::value v = toml::parse(p);                                // toml::parse
}
''',
    "launcher/innocent.cpp": r'''
// fopen(p) in a comment, and /* open( */ here
/* a block
   std::ifstream in(p); fopen(p, "r");
*/
static const char* kText = "fopen(p) and open(p) in a string";
static const char* kRaw = R"x(fopen("p") )" still inside )x";
static int32_t open(const std::vector<std::string>& parts);  // a declaration
static void g(const char* p, Walker& walker_, Archive* archive)
{
    lm_copy_file(p, "x");
    walker_.open(p, 1);
    archive->open(p);
    Archive::open(p);
    std::copy(a.begin(), a.end(), b.begin());
    void* stack = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    io.IniFilename = nullptr;
    stbi_load_from_memory(data, size, &w, &h, &n, 4);
    char c = '"'; int n = 1'000'000;
    platform_open_regular_file(p, 0, nullptr);
    auto j = nlohmann::json::parse(p); auto t = toml_access::parse_text(p, "x"); parser.parse(p);
}
''',
    "host/allowed.cpp": r'''
static void h()
{
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);  // allowed in the fixture list
    FILE* f = fopen(p, "wb");                                      // not allowed
}
''',
    "platform/fs.cpp": 'int fd = open(path, O_RDONLY);\nFILE* f = fopen(path, "rb");\n',
    "tests/fixture.cpp": 'int fd = open(path, O_RDONLY);\n',
    "bench/bench.cpp": 'FILE* f = fopen(path, "rb");\n',
}

SELF_TEST_EXPECTED = [
    ("host/allowed.cpp", 3, "open"),
    ("host/allowed.cpp", 4, "fopen"),
    ("machine/offences.cpp", 4, "fopen"),
    ("machine/offences.cpp", 5, "fopen"),
    ("machine/offences.cpp", 6, "open"),
    ("machine/offences.cpp", 8, "std::ifstream"),
    ("machine/offences.cpp", 9, "filesystem copy_file"),
    ("machine/offences.cpp", 10, "filesystem copy"),
    ("machine/offences.cpp", 11, "mmap of a file"),
    ("machine/offences.cpp", 12, "AddFontFromFileTTF"),
    ("machine/offences.cpp", 13, "stbi_load"),
    ("machine/offences.cpp", 14, "popen"),
    ("machine/offences.cpp", 15, "open"),
    ("machine/offences.cpp", 15, "system"),
    ("machine/offences.cpp", 16, "toml::parse"),
]


SELF_TEST_ALLOWED = ("# the fixture's own list\n"
                     'host/allowed.cpp | open("/dev/null" | a child\'s standard input\n'
                     "host/allowed.cpp | fopen(p, | the fixture's second call\n"
                     "machine/offences.cpp | * | the whole fixture file\n")
# (failure, allow list, status, texts the report holds, texts it must not).
SELF_TEST_RUNS = [
    ("a fully allowed tree failed", SELF_TEST_ALLOWED, 0, (), ()),
    ("the one unlisted call was not named alone by file and line",
     SELF_TEST_ALLOWED.replace("host/allowed.cpp | fopen(p, | the fixture's second call\n", ""), 1,
     ("host/allowed.cpp:4: fopen opens a path directly",), (":3:",)),
    ("an allowance that matches nothing was not reported",
     SELF_TEST_ALLOWED + "launcher/innocent.cpp | fopen | nothing opens here\n", 1,
     ("allow:5: allowed open no longer found",), ()),
    ("an allowance without a reason was accepted", SELF_TEST_ALLOWED + "host/allowed.cpp | fopen\n", 1,
     ("expected 'path | fragment | reason'",), ()),
]


def self_test():
    """Runs the check on a fixture tree; 0 when it judges it as expected."""
    return source_check_common.self_test("check_opens", SELF_TEST_FILES, SELF_TEST_EXPECTED, scan_tree, check,
                                         SELF_TEST_RUNS)


def main(argv):
    return source_check_common.main(
        argv, __doc__, self_test, check,
        os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_opens.allow"),
        "check_opens: no file is opened by name outside platform/ but those listed in check_opens.allow")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
