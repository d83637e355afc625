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
tests/ and bench/ and names, as file:line, each use of googletest's
capture calls outside comments and strings. It has no allow list: no
test needs them.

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


def scan_tree(root):
    """[(path, line, call, source line)] for every direct capture under root."""
    offences = []
    for rel, text in source_check_common.source_files(root, FOLDERS):
        if not GTEST_CAPTURES.search(text):
            continue  # nothing to strip: the costly part
        code = strip_code(text)
        lines = text.split("\n")
        for m in GTEST_CAPTURES.finditer(code):
            line = code.count("\n", 0, m.start()) + 1
            offences.append((rel, line, m.group(1), lines[line - 1].strip()))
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
}
SELF_TEST_EXPECTED = [
    ("bench/bench_x.cpp", 1, "CaptureStdout"),
    ("tests/area/direct.cpp", 3, "CaptureStderr"),
    ("tests/area/direct.cpp", 4, "CaptureStdout"),
    ("tests/area/direct.cpp", 5, "GetCapturedStdout"),
    ("tests/area/direct.cpp", 7, "GetCapturedStderr"),
]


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
        for rel in ("tests/area/direct.cpp", "bench/bench_x.cpp"):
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
