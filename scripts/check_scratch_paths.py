#!/usr/bin/env python3
"""Tests, benchmarks and fuzz targets make their files below TMPDIR.

They run as root, side by side, from scripts/test.sh, scripts/bench.sh and
scripts/fuzz.sh, each with a TMPDIR of its own that must be empty when it
ends; a place in /tmp named by hand is shared with every other run,
outlives the run's checks and is never cleaned. This check reads the C and
C++ sources of tests/ and bench/ and names, as file:line, each string
literal that names /tmp, /var/tmp or a place below them. Scratch folders
come from kvtest::make_temp_dir, bench_make_temp_dir and
kvfuzz::scratch_dir, which read TMPDIR (a program that needs tmpfs makes
one folder of its own in /dev/shm and removes it).

A literal that names such a path only as text (a path the code under test
must refuse, join or shorten, never creates), or /tmp as the folder to use
when TMPDIR is unset, is listed in check_scratch_paths.allow beside this
script, one line each with its reason:

    path | fragment | reason

where fragment is text of the offending source line ("*": any offence in
the file). An entry that matches nothing fails the check too.

    scripts/check_scratch_paths.py               check the tree this script is in
    scripts/check_scratch_paths.py --self-test   check the checker on a fixture tree
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_opens import read_allow_list  # noqa: E402

FOLDERS = ("tests", "bench")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".inc")
SHARED_PLACES = ("/tmp/", "/var/tmp/")
SHARED_FOLDERS = ("/tmp", "/var/tmp")


def names_shared_place(literal):
    return literal.startswith(SHARED_PLACES) or literal in SHARED_FOLDERS


def string_literals(text):
    """[(offset, contents)] of the string literals of C or C++ text, raw
    strings included, outside comments and character literals."""
    found = []
    i, n = 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
        elif text[i] == "'":
            j = i + 1
            while j < n and text[j] != "'" and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
        elif text[i] == '"':
            raw = i > 0 and text[i - 1] == "R"
            if raw:
                open_paren = text.find("(", i)
                delim = ")" + text[i + 1:open_paren] + '"'
                end = text.find(delim, open_paren)
                end = n if end < 0 else end
                found.append((i, text[open_paren + 1:end]))
                i = end + len(delim)
                continue
            j = i + 1
            while j < n and text[j] != '"' and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            found.append((i, text[i + 1:j]))
            i = j + 1
        else:
            i += 1
    return found


def scan_tree(root):
    """[(path, line, literal, source line)] for every offence under root."""
    offences = []
    for folder in FOLDERS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                lines = text.split("\n")
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                for offset, literal in string_literals(text):
                    if names_shared_place(literal):
                        line = text.count("\n", 0, offset) + 1
                        offences.append((rel, line, literal, lines[line - 1].strip()))
    return offences


def check(root, allow_path, out=sys.stdout):
    """0 when every offence is allowed and every allowance is used, else 1."""
    try:
        entries = read_allow_list(allow_path)
    except (OSError, ValueError) as e:
        print("check_scratch_paths: %s" % e, file=out)
        return 1
    used = set()
    bad = []
    for rel, line, literal, source in scan_tree(root):
        allowed = False
        for number, file, fragment, _ in entries:
            if file == rel and (fragment == "*" or fragment in source):
                used.add(number)
                allowed = True
        if not allowed:
            bad.append('%s:%d: "%s" names a shared temporary folder: %s' % (rel, line, literal, source))
    status = 0
    if bad:
        print("Paths in /tmp in tests and benchmarks (make the folder below TMPDIR with kvtest::make_temp_dir,"
              " bench_make_temp_dir or kvfuzz::scratch_dir, or list a path that is only text with its reason in"
              " %s):" % os.path.relpath(allow_path, root), file=out)
        for b in bad:
            print("  " + b, file=out)
        status = 1
    for number, file, fragment, _ in entries:
        if number not in used:
            print("%s:%d: allowed path no longer found (remove the line): %s | %s" %
                  (os.path.relpath(allow_path, root), number, file, fragment), file=out)
            status = 1
    return status


SELF_TEST_FILES = {
    "bench/bench_x.cpp": r'''
char tmpl[] = "/tmp/kv_bench_x_XXXXXX";
const char* root = t ? t : "/tmp"; // a fallback, listed or not
// "/tmp/in/a/comment" and '"' are not literals
const char* s = R"(/var/tmp/raw)"; const char* q = "\"/tmp/quoted\"";
''',
    "tests/area/listed.cpp": r'''
EXPECT_EQ(join("/tmp", "a"), "/tmp/a");
''',
    "tests/area/corpus/input": '"/tmp/not/a/source"\n',
}
SELF_TEST_EXPECTED = [
    ("bench/bench_x.cpp", 1, "/tmp/kv_bench_x_XXXXXX"),
    ("bench/bench_x.cpp", 2, "/tmp"),
    ("bench/bench_x.cpp", 4, "/var/tmp/raw"),
    ("tests/area/listed.cpp", 1, "/tmp"),
    ("tests/area/listed.cpp", 1, "/tmp/a"),
]


def self_test():
    """Runs the check on a fixture tree; 0 when it judges it as expected."""
    import io
    failures = []
    with tempfile.TemporaryDirectory(prefix="check_scratch_paths.") as root:
        for rel, text in SELF_TEST_FILES.items():
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                f.write(text.lstrip("\n"))
        found = sorted((rel, line, literal) for rel, line, literal, _ in scan_tree(root))
        if found != SELF_TEST_EXPECTED:
            failures.append("offences found:\n  %s\nexpected:\n  %s" %
                            ("\n  ".join(map(str, found)), "\n  ".join(map(str, SELF_TEST_EXPECTED))))

        allow = os.path.join(root, "allow")

        def run(allow_text):
            with open(allow, "w", encoding="utf-8") as f:
                f.write(allow_text)
            out = io.StringIO()
            return check(root, allow, out), out.getvalue()

        listed = "tests/area/listed.cpp | join( | a join of names, nothing is made\n"
        status, text = run(listed + "bench/bench_x.cpp | * | the whole fixture file\n")
        if status != 0:
            failures.append("a fully allowed tree failed:\n" + text)
        status, text = run(listed)
        if status != 1 or 'bench/bench_x.cpp:1: "/tmp/kv_bench_x_XXXXXX"' not in text or "listed.cpp:1" in text:
            failures.append("the unlisted paths were not named alone by file and line:\n" + text)
        status, text = run(listed + "bench/bench_x.cpp | * | the fixture\nbench/gone.cpp | /tmp | nothing here\n")
        if status != 1 or "allow:3: allowed path no longer found" not in text:
            failures.append("an allowance that matches nothing was not reported:\n" + text)
    for f in failures:
        print("check_scratch_paths self-test: " + f)
    if not failures:
        print("check_scratch_paths self-test: passed")
    return 1 if failures else 0


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) > 1:
        print(__doc__)
        return 2
    root = os.path.dirname(here)
    status = check(root, os.path.join(here, "check_scratch_paths.allow"))
    if status == 0:
        print("check_scratch_paths: tests and benchmarks name no place in /tmp but those listed in"
              " check_scratch_paths.allow")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
