#!/usr/bin/env python3
"""Every capture of a test's output ends with the test: fails on a direct
googletest capture.

googletest's CaptureStderr and CaptureStdout stay open until
GetCapturedStderr or GetCapturedStdout reads them. A test that fails an
ASSERT (or skips, or throws) between the two returns with its capture
open, and the next test of the program that captures the same stream
aborts the whole program ("Only one stderr capturer can exist at a time"):
every later test of it is lost. Their files also go to the machine's /tmp
whatever TMPDIR says, and outlive a program killed mid-capture. Tests
capture through kvtest::CapturedStderr and kvtest::CapturedStdout
(tests/support/captured_output.h) instead, which end the capture when they
go, in a file that has no name. This check reads the C and C++ sources of
tests/ and bench/ (and every file a source there includes by name,
whatever it is called) and names, as file:line, each use of googletest's
capture calls outside comments and strings, also where a macro pastes the
name together (#define CAPTURE(s) Capture##s, named where CAPTURE(Stderr)
is used). It has no allow list: no test needs them.

    scripts/check_captures.py               check the tree this script is in
    scripts/check_captures.py --self-test   check the checker on a fixture tree
"""

import io
import os
import re
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing of the checks lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import source_check_common  # noqa: E402
from check_opens import strip_code  # noqa: E402

FOLDERS = ("tests", "bench")
GTEST_CAPTURES = re.compile(r"\b(CaptureStderr|CaptureStdout|GetCapturedStderr|GetCapturedStdout)\b")


# A macro's definition: its name, its parameters (None for an object-like
# macro) and its body, continued lines joined.
_DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+(\w+)(\([^)\n]*\))?((?:[^\n\\]|\\[^\n]|\\\n)*)", re.M)
_PASTE = re.compile(r"\s*##\s*")


def pasting_macros(codes):
    """{name: (parameters or None, body)} of the macros that paste tokens
    (##), themselves or through another such macro they expand to: the ones
    that can make a capture call's name out of parts."""
    macros = {}
    for code in codes:
        if "define" not in code:
            continue
        for m in _DEFINE.finditer(code):
            params = None
            if m.group(2) is not None:
                params = [p.strip() for p in m.group(2)[1:-1].split(",") if p.strip()]
            macros[m.group(1)] = (params, m.group(3).replace("\\\n", " ").strip())
    pasting = {n for n, (_p, body) in macros.items() if "##" in body}
    while True:
        more = {n for n, (_p, body) in macros.items() if n not in pasting and
                any(re.search(r"\b%s\b" % re.escape(k), body) for k in pasting)}
        if not more:
            return {n: macros[n] for n in pasting}
        pasting |= more


def _expand(text, macros, depth=0):
    """text with the macros expanded (parameters replaced, tokens pasted),
    to a few levels."""
    if depth > 8 or not macros:
        return text
    out, i = [], 0
    for m in re.finditer(r"\b(%s)\b" % "|".join(map(re.escape, macros)), text):
        if m.start() < i:
            continue
        params, body = macros[m.group(1)]
        end = m.end()
        if params is not None:
            call = re.match(r"\s*\(", text[end:])
            if not call:
                continue
            close = _close(text, end + call.end() - 1)
            args = _split_args(text[end + call.end():close])
            end = close + 1
            given = {}
            for k, p in enumerate(params):
                if p.endswith("..."):
                    given["__VA_ARGS__"] = ", ".join(args[k:])
                else:
                    given[p] = args[k] if k < len(args) else ""
            if given:
                body = re.sub(r"\b(%s)\b" % "|".join(map(re.escape, given)), lambda a: given[a.group(1)], body)
        out.append(text[i:m.start()] + _expand(_PASTE.sub("", body), macros, depth + 1))
        i = end
    out.append(text[i:])
    return "".join(out)


def _close(text, open_paren):
    depth = 0
    for k in range(open_paren, len(text)):
        if text[k] == "(":
            depth += 1
        elif text[k] == ")":
            depth -= 1
            if depth == 0:
                return k
    return len(text) - 1


def _split_args(text):
    out, depth, cur = [], 0, []
    for c in text:
        depth += c == "("
        depth -= c == ")"
        if c == "," and depth == 0:
            out.append("".join(cur).strip())
            cur = []
        else:
            cur.append(c)
    out.append("".join(cur).strip())
    return out


def scan_tree(root):
    """[(path, line, call, source line)] for every direct capture under
    root, also one whose name a macro pastes together where the macro is
    used (CAPTURE(Stderr) of #define CAPTURE(s) Capture##s)."""
    offences = []
    files = list(source_check_common.source_files(root, FOLDERS))
    macros = pasting_macros(strip_code(text) for _rel, text in files if "##" in text)
    uses = re.compile(r"\b(%s)\b" % "|".join(map(re.escape, macros))) if macros else None
    for rel, text in files:
        if not GTEST_CAPTURES.search(text) and not (uses and uses.search(text)):
            continue  # nothing to strip: the costly part
        code = strip_code(text)
        lines = text.split("\n")
        found = [(m.start(), m.group(1)) for m in GTEST_CAPTURES.finditer(code)]
        if uses:
            defines = [(m.start(), m.end()) for m in _DEFINE.finditer(code)]
            for m in uses.finditer(code):
                if any(a <= m.start() < b for a, b in defines):
                    continue  # a macro's own body is judged where it is used
                statement_end = code.find(";", m.start())
                made = _expand(code[m.start():len(code) if statement_end < 0 else statement_end], macros)
                pasted = GTEST_CAPTURES.search(made)
                if pasted:
                    found.append((m.start(), pasted.group(1) + " (pasted by " + m.group(1) + ")"))
        for offset, call in sorted(found):
            line = code.count("\n", 0, offset) + 1
            offences.append((rel, line, call, lines[line - 1].strip()))
    return offences


def check(root, out=sys.stdout):
    """0 when no test captures through googletest directly, else 1."""
    offences = scan_tree(root)
    if not offences:
        return 0
    print("Direct googletest captures (a test that fails before reading one aborts every later test of its"
          " program; capture through kvtest::CapturedStderr or kvtest::CapturedStdout of"
          " tests/support/captured_output.h):", file=out)
    for rel, line, call, source in offences:
        print("  %s:%d: %s: %s" % (rel, line, call, source), file=out)
    return 1


SELF_TEST_FILES = {
    "tests/area/direct.cpp": r'''
TEST(Area, Says)
{
    ::testing::internal::CaptureStderr();
    testing::internal::CaptureStdout(); run();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string err =
        testing::internal::GetCapturedStderr();
}
''',
    "bench/bench_x.cpp": "using testing::internal::CaptureStdout;\n",
    "tests/area/helper.cpp": r'''
// CaptureStderr() in a comment, and /* GetCapturedStdout() */ here
static const char* kText = "testing::internal::CaptureStderr();";
TEST(Area, Helper)
{
    kvtest::CapturedStderr captured_err;
    kvtest::CapturedStdout captured_out;
    EXPECT_EQ(captured_err.text(), captured_out.text());
    MyCaptureStderr(); CaptureStderrOf(x);
}
''',
    "machine/product.cpp": "void f() { testing::internal::CaptureStderr(); }\n",
    # A name made by pasting, in a file included whatever its name, after a
    # literal that holds a quote: each is still a capture.
    "tests/area/pasted.cpp": r'''
#define KV_CAPTURE(stream) ::testing::internal::Capture##stream()
#define KV_CAT(a, b) a ## b
#define KV_READ(stream) testing::internal::KV_CAT(GetCaptured, stream)
#include "cases.def"
TEST(Area, Pasted)
{
    KV_CAPTURE(Stderr);
    const std::string got = KV_READ(Stderr)();
    KV_CAT(Capture, Stdout)();
    KV_CAT(Run, Stdout)(); KV_READ(Nothing);
}
''',
    "tests/area/cases.def": "testing::internal::GetCapturedStdout();\n",
    "tests/area/notes.txt": "CaptureStderr() in a file no source includes\n",
    "tests/area/shared.inl": "inline void start() { testing::internal::CaptureStdout(); }\n",
    "tests/area/literals.cpp": r'''
TEST(Area, Literals)
{
    const wchar_t q = L'"'; testing::internal::CaptureStderr();
    const char r = u8'"'; testing::internal::CaptureStdout();
    const char* s = R"(")"; testing::internal::GetCapturedStdout();
    const int n = 1'000; const char* t = "CaptureStderr()"; const char u = '"';
}
''',
}
SELF_TEST_EXPECTED = [
    ("bench/bench_x.cpp", 1, "CaptureStdout"),
    ("tests/area/cases.def", 1, "GetCapturedStdout"),
    ("tests/area/direct.cpp", 3, "CaptureStderr"),
    ("tests/area/direct.cpp", 4, "CaptureStdout"),
    ("tests/area/direct.cpp", 5, "GetCapturedStdout"),
    ("tests/area/direct.cpp", 7, "GetCapturedStderr"),
    ("tests/area/literals.cpp", 3, "CaptureStderr"),
    ("tests/area/literals.cpp", 4, "CaptureStdout"),
    ("tests/area/literals.cpp", 5, "GetCapturedStdout"),
    ("tests/area/pasted.cpp", 7, "CaptureStderr (pasted by KV_CAPTURE)"),
    ("tests/area/pasted.cpp", 8, "GetCapturedStderr (pasted by KV_READ)"),
    ("tests/area/pasted.cpp", 9, "CaptureStdout (pasted by KV_CAT)"),
    ("tests/area/shared.inl", 1, "CaptureStdout"),
]
# What the self-test takes out to leave a tree that captures only through the
# helper.
SELF_TEST_OFFENDERS = ("tests/area/direct.cpp", "bench/bench_x.cpp", "tests/area/pasted.cpp", "tests/area/cases.def",
                       "tests/area/shared.inl", "tests/area/literals.cpp")


def self_test():
    """Runs the check on a fixture tree; 0 when it judges it as expected."""
    failures = []
    with tempfile.TemporaryDirectory(prefix="check_captures.") as root:
        for rel, text in SELF_TEST_FILES.items():
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                f.write(text.lstrip("\n"))
        found = sorted((rel, line, call) for rel, line, call, _ in scan_tree(root))
        if found != SELF_TEST_EXPECTED:
            failures.append("captures found:\n  %s\nexpected:\n  %s" %
                            ("\n  ".join(map(str, found)), "\n  ".join(map(str, SELF_TEST_EXPECTED))))
        out = io.StringIO()
        if check(root, out) != 1 or "tests/area/direct.cpp:7: GetCapturedStderr: testing::internal" not in out.getvalue():
            failures.append("the captures were not named by file and line:\n" + out.getvalue())
        for rel in SELF_TEST_OFFENDERS:
            os.remove(os.path.join(root, rel))
        out = io.StringIO()
        if check(root, out) != 0 or out.getvalue():
            failures.append("a tree that captures only through the helper failed:\n" + out.getvalue())
    for f in failures:
        print("check_captures self-test: " + f)
    if not failures:
        print("check_captures self-test: passed")
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) > 1:
        print(__doc__)
        return 2
    status = check(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    if status == 0:
        print("check_captures: every test captures its output through tests/support/captured_output.h")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
