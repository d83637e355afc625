#!/usr/bin/env python3
"""Every CTest test has a time bound of its own.

CTest's default bound is 10,000,000 seconds: a test that hangs holds the
run until the machine's own limit ends it, and that names nothing. Each
test therefore carries a TIMEOUT property (tests/CMakeLists.txt and
kv_add_fuzz_target in cmake/kestrovan.cmake set it on every test they
register), and CTest names the test that ran out. This check asks CTest for the registered tests of a
build folder (ctest --show-only=json-v1) and names each test without a
positive TIMEOUT; scripts/test.sh runs it before CTest runs the tests.

    scripts/check_test_bounds.py BUILD_DIR
    scripts/check_test_bounds.py --self-test   check the checker on fixture listings
"""

import io
import json
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing of the checks lands in the source tree

# Listing the tests runs each test program's listing (the tests are found
# when CTest runs); far more than a loaded machine needs.
LISTING_BOUND_SECONDS = 600


def unbounded_tests(listing):
    """The names of the tests of a json-v1 listing without a positive
    TIMEOUT, in the listing's order, or raises ValueError."""
    tests = listing.get("tests") if isinstance(listing, dict) else None
    if not isinstance(tests, list):
        raise ValueError("the listing holds no list of tests")
    names = []
    for test in tests:
        timeout = None
        for prop in test.get("properties", []):
            if prop.get("name") == "TIMEOUT":
                timeout = prop.get("value")
        try:
            bounded = timeout is not None and float(timeout) > 0
        except (TypeError, ValueError):
            bounded = False
        if not bounded:
            names.append(test.get("name", "(a test without a name)"))
    return names


def judge(listing, out):
    """0 when every test of the listing is bounded and there is one, else 1."""
    try:
        names = unbounded_tests(listing)
    except ValueError as e:
        print("check_test_bounds: %s" % e, file=out)
        return 1
    if not listing["tests"]:
        print("check_test_bounds: CTest lists no test", file=out)
        return 1
    if names:
        print("check_test_bounds: these tests have no TIMEOUT (set one where they are registered;"
              " CTest's default lets a hung test hold the run for 115 days):", file=out)
        for name in names:
            print("  " + name, file=out)
        return 1
    print("check_test_bounds: every one of the %d tests has a TIMEOUT" % len(listing["tests"]), file=out)
    return 0


def check(build_dir, out=sys.stdout):
    ctest = "ctest"
    try:
        run = subprocess.run([ctest, "--test-dir", build_dir, "--show-only=json-v1"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=LISTING_BOUND_SECONDS, check=False)
    except subprocess.TimeoutExpired:
        print("check_test_bounds: listing the tests of %s took more than %d s" % (build_dir, LISTING_BOUND_SECONDS),
              file=out)
        return 1
    except OSError as e:
        print("check_test_bounds: cannot run %s: %s" % (ctest, e), file=out)
        return 1
    if run.returncode != 0:
        print("check_test_bounds: %s --show-only in %s failed with status %d:\n%s%s" %
              (ctest, build_dir, run.returncode, run.stdout.decode(errors="replace")[-2000:],
               run.stderr.decode(errors="replace")[-2000:]), file=out)
        return 1
    try:
        listing = json.loads(run.stdout.decode(errors="replace"))
    except ValueError as e:
        print("check_test_bounds: CTest's listing of %s is not JSON: %s" % (build_dir, e), file=out)
        return 1
    return judge(listing, out)


def fixture(*tests):
    """A json-v1 listing of (name, properties) tests."""
    return {"kind": "ctestInfo", "version": {"major": 1, "minor": 0},
            "tests": [{"name": name, "command": ["/bin/true"],
                       "properties": [{"name": k, "value": v} for k, v in props.items()]}
                      for name, props in tests]}


# (failure, listing, status, texts the report holds, texts it must not).
SELF_TEST_RUNS = [
    ("a listing where every test is bounded failed",
     fixture(("A.One", {"LABELS": ["a"], "TIMEOUT": 300}), ("B.Two", {"TIMEOUT": 1200.5})), 0,
     ("every one of the 2 tests",), ()),
    ("a test without a TIMEOUT was not named alone",
     fixture(("A.Bounded", {"TIMEOUT": 300}), ("A.Unbounded", {"LABELS": ["a"]}), ("C.NoProperties", {})), 1,
     ("  A.Unbounded\n", "  C.NoProperties\n"), ("  A.Bounded\n",)),
    ("a TIMEOUT of 0 (no bound) or of no number was taken for a bound",
     fixture(("Z.Zero", {"TIMEOUT": 0}), ("Z.Text", {"TIMEOUT": "soon"})), 1, ("  Z.Zero\n", "  Z.Text\n"), ()),
    ("a listing of no test passed", fixture(), 1, ("lists no test",), ()),
    ("a listing without its list of tests passed", {"kind": "ctestInfo"}, 1, ("no list of tests",), ()),
]


def self_test():
    failures = []
    for failure, listing, want_status, present, absent in SELF_TEST_RUNS:
        out = io.StringIO()
        status = judge(listing, out)
        text = out.getvalue()
        if status != want_status or not all(p in text for p in present) or any(a in text for a in absent):
            failures.append(failure + ":\n" + text)
    for f in failures:
        print("check_test_bounds self-test: " + f)
    if not failures:
        print("check_test_bounds self-test: passed")
    return 1 if failures else 0


def main(argv):
    args = argv[1:]
    if args == ["--self-test"]:
        return self_test()
    if len(args) != 1 or args[0].startswith("-"):
        print(__doc__)
        return 2
    return check(args[0])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
