#!/usr/bin/env python3
"""Runs tests of one test program again under a Turkish character type.

The program takes LC_CTYPE from the player's environment, and under the
Turkic locales the C library pairs 'i' with the dotted capital and 'I' with
the dotless small letter: toupper('i') is 'i' and strcasecmp("FILE.BIN",
"file.bin") is not 0. Names, keywords, extensions and key names must fold
the same there. This makes the locale from glibc's sources (localedef, with
the sources of Debian's locales package) in a folder of its own below
TMPDIR, checks that the C library there really folds as Turkish does, runs
the tests the patterns select with LOCPATH and LC_ALL naming it, and
removes the folder. A missing localedef or locale source, a locale that
does not fold as Turkish, a pattern that selects no test and a program that
did not run in the locale all fail.

    locale_table.py LOCALE PROGRAM PATTERN...

LOCALE is the locale's name as localedef's source and character map give
it (tr_TR.UTF-8); each PATTERN a --gtest_filter pattern.
"""

import ctypes
import locale
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing of the test lands in the source tree

# What a test program prints once it runs in the locale KV_TEST_LOCALE
# names (tests/support/isolation/test_isolation.cpp).
IN_LOCALE_MARK = "kestrovan tests: LC_CTYPE is %s\n"


def fail(message):
    print("locale_table: " + message, file=sys.stderr)
    return 1


def make_locale(folder, name):
    """Makes the locale name (source_charmap) in folder; None, or why not."""
    source, _, charmap = name.partition(".")
    localedef = shutil.which("localedef")
    if not localedef:
        return "localedef is not installed (Debian's libc-bin)"
    search = os.environ.get("I18NPATH", "").split(":") + ["/usr/share/i18n"]
    if not any(os.path.isfile(os.path.join(p, "locales", source)) for p in search if p):
        return ("the locale source %s is not installed (Debian's locales package, which scripts/setup.sh installs)"
                % source)
    done = subprocess.run([localedef, "-i", source, "-f", charmap, os.path.join(folder, name)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    if done.returncode != 0:
        return "localedef -i %s -f %s failed (%d):\n%s" % (source, charmap, done.returncode, done.stdout)
    return None


def folds_as_turkish(folder, name):
    """None when the C library, in the locale, folds 'i' and 'I' apart from
    their ASCII partners while other letters fold as usual; else why not."""
    os.environ["LOCPATH"] = folder
    try:
        locale.setlocale(locale.LC_CTYPE, name)
    except locale.Error as e:
        return "the made locale %s cannot be set: %s" % (name, e)
    try:
        libc = ctypes.CDLL(None)
        seen = {c: chr(libc.toupper(ord(c))) for c in "ia"}
        seen.update({c: chr(libc.tolower(ord(c))) for c in "IA"})
    finally:
        locale.setlocale(locale.LC_CTYPE, "C")
    if seen != {"i": "i", "a": "A", "I": "I", "A": "a"}:
        return "the made locale %s does not fold as Turkish does: %s" % (name, seen)
    return None


def selects_a_test(program, pattern, env):
    listed = subprocess.run([program, "--gtest_list_tests", "--gtest_filter=" + pattern], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return listed.returncode == 0 and any(line.startswith(b"  ") for line in listed.stdout.splitlines())


def main(argv):
    if len(argv) < 4:
        print(__doc__)
        return 2
    name, program, patterns = argv[1], argv[2], argv[3:]
    folder = tempfile.mkdtemp(prefix="kestrovan-locale.")
    try:
        why = make_locale(folder, name) or folds_as_turkish(folder, name)
        if why:
            return fail(why)
        env = dict(os.environ, LOCPATH=folder, LC_ALL=name, KV_TEST_LOCALE=name)
        missing = [p for p in patterns if not selects_a_test(program, p, env)]
        if missing:
            return fail("these patterns select no test of %s (a test renamed?): %s" % (program, " ".join(missing)))
        # The tests' output is whatever bytes they print (names in any
        # script among them), passed on as it is.
        ran = subprocess.run([program, "--gtest_filter=" + ":".join(patterns)], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        sys.stdout.flush()
        sys.stdout.buffer.write(ran.stdout)
        sys.stdout.buffer.flush()
        if (IN_LOCALE_MARK % name).encode() not in ran.stdout:
            return fail("%s did not say it ran with LC_CTYPE %s" % (program, name))
        return ran.returncode
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
