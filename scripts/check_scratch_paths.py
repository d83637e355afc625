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

sys.dont_write_bytecode = True  # nothing of the checks lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import source_check_common  # noqa: E402

FOLDERS = ("tests", "bench")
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
    for rel, text in source_check_common.source_files(root, FOLDERS):
        lines = text.split("\n")
        for offset, literal in string_literals(text):
            if names_shared_place(literal):
                line = text.count("\n", 0, offset) + 1
                offences.append((rel, line, literal, lines[line - 1].strip()))
    return offences


def check(root, allow_path, out=sys.stdout):
    """0 when every offence is allowed and every allowance is used, else 1."""
    return source_check_common.check_allowed(
        "check_scratch_paths", root, allow_path, scan_tree,
        lambda literal: '"%s" names a shared temporary folder' % literal,
        "Paths in /tmp in tests and benchmarks (make the folder below TMPDIR with kvtest::make_temp_dir,"
        " bench_make_temp_dir or kvfuzz::scratch_dir, or list a path that is only text with its reason in %s):",
        "path", out)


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


SELF_TEST_LISTED = "tests/area/listed.cpp | join( | a join of names, nothing is made\n"
# (failure, allow list, status, texts the report holds, texts it must not).
SELF_TEST_RUNS = [
    ("a fully allowed tree failed", SELF_TEST_LISTED + "bench/bench_x.cpp | * | the whole fixture file\n", 0, (), ()),
    ("the unlisted paths were not named alone by file and line", SELF_TEST_LISTED, 1,
     ('bench/bench_x.cpp:1: "/tmp/kv_bench_x_XXXXXX"',), ("listed.cpp:1",)),
    ("an allowance that matches nothing was not reported",
     SELF_TEST_LISTED + "bench/bench_x.cpp | * | the fixture\nbench/gone.cpp | /tmp | nothing here\n", 1,
     ("allow:3: allowed path no longer found",), ()),
]


def self_test():
    """Runs the check on a fixture tree; 0 when it judges it as expected."""
    return source_check_common.self_test("check_scratch_paths", SELF_TEST_FILES, SELF_TEST_EXPECTED, scan_tree,
                                         check, SELF_TEST_RUNS)


def main(argv):
    return source_check_common.main(
        argv, __doc__, self_test, check,
        os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_scratch_paths.allow"),
        "check_scratch_paths: tests and benchmarks name no place in /tmp but those listed in"
        " check_scratch_paths.allow")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
