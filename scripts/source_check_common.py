"""What the source checks (check_opens.py, check_scratch_paths.py) share.

Each reads the C and C++ sources of some folders, names each offence as
file:line, and lets an offence stand only where its allow list, beside the
script, says why:

    path | fragment | reason

where fragment is text of the offending source line ("*": any offence in
the file). An entry that matches nothing fails the check too, so a list
never keeps a line that no longer has a reason. Each check also judges a
fixture tree of its own (--self-test) with the harness below.
"""

import io
import os
import re
import tempfile

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".c++", ".cp", ".h", ".hh", ".hpp", ".hxx", ".h++", ".inc", ".inl",
                   ".ipp", ".tpp", ".tcc", ".ixx", ".cppm")
# A file a source includes by name ("..."), whatever it is called, is
# compiled as part of it.
_QUOTED_INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"\n]+)"', re.M)


def source_files(root, folders):
    """(path relative to root with "/", text) of each C or C++ source below
    the folders of root, in sorted order, then of each file below them that
    a source includes by name, whatever its suffix (a table.def, a
    cases.txt)."""
    seen, others, dirs, queue = set(), set(), [root], []
    for folder in folders:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames.sort()
            dirs.append(dirpath)
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                if not name.endswith(SOURCE_SUFFIXES):
                    others.add(os.path.realpath(path))
                    continue
                seen.add(os.path.realpath(path))
                text = _read(path)
                queue.append((path, text))
                yield _relative(path, root), text
    named = {os.path.basename(o) for o in others}
    while queue:
        path, text = queue.pop(0)
        for included in _QUOTED_INCLUDE.findall(text):
            if os.path.basename(included) not in named:
                continue  # a source, or a file outside the folders
            for base in [os.path.dirname(path)] + dirs:
                candidate = os.path.realpath(os.path.join(base, included))
                if candidate in others and candidate not in seen:
                    seen.add(candidate)
                    included_text = _read(candidate)
                    queue.append((candidate, included_text))
                    yield _relative(candidate, os.path.realpath(root)), included_text
                    break


def _read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def _relative(path, root):
    return os.path.relpath(path, root).replace(os.sep, "/")


def read_allow_list(path):
    """[(line number, file, fragment, reason)], or raises ValueError."""
    entries = []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            parts = [p.strip() for p in line.split(" | ", 2)]
            if len(parts) != 3 or not parts[0] or not parts[1] or not parts[2]:
                raise ValueError("%s:%d: expected 'path | fragment | reason': %s" % (path, number, line))
            entries.append((number, parts[0], parts[1], parts[2]))
    return entries


def check_allowed(name, root, allow_path, scan_tree, offence, heading, allowed_what, out):
    """0 when every offence scan_tree(root) finds is allowed and every
    allowance is used, else 1, with what is wrong printed to out.

    scan_tree gives [(path, line, what, source line)]; offence(what) says
    what is wrong with the line; heading names the offences and the way out,
    with a %s for the allow list; allowed_what is the noun of a stale
    allowance ("allowed <noun> no longer found")."""
    try:
        entries = read_allow_list(allow_path)
    except (OSError, ValueError) as e:
        print("%s: %s" % (name, e), file=out)
        return 1
    used = set()
    bad = []
    for rel, line, what, source in scan_tree(root):
        allowed = False
        for number, file, fragment, _ in entries:
            if file == rel and (fragment == "*" or fragment in source):
                used.add(number)
                allowed = True
        if not allowed:
            bad.append("%s:%d: %s: %s" % (rel, line, offence(what), source))
    status = 0
    if bad:
        print(heading % os.path.relpath(allow_path, root), file=out)
        for b in bad:
            print("  " + b, file=out)
        status = 1
    for number, file, fragment, _ in entries:
        if number not in used:
            print("%s:%d: allowed %s no longer found (remove the line): %s | %s" %
                  (os.path.relpath(allow_path, root), number, allowed_what, file, fragment), file=out)
            status = 1
    return status


def self_test(name, files, expected, scan_tree, check, runs):
    """Writes files ({path: text}) into a fresh tree, expects scan_tree to
    find exactly expected [(path, line, what)], then runs check(root, allow
    path, out) once for each of runs [(failure, allow list text, status,
    texts the output holds, texts it must not hold)]. Prints the failures,
    or that it passed; 0 when it passed."""
    failures = []
    with tempfile.TemporaryDirectory(prefix=name + ".") as root:
        for rel, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                f.write(text.lstrip("\n"))
        found = sorted((rel, line, what) for rel, line, what, _ in scan_tree(root))
        if found != expected:
            failures.append("offences found:\n  %s\nexpected:\n  %s" %
                            ("\n  ".join(map(str, found)), "\n  ".join(map(str, expected))))

        allow = os.path.join(root, "allow")
        for failure, allow_text, want_status, present, absent in runs:
            with open(allow, "w", encoding="utf-8") as f:
                f.write(allow_text)
            out = io.StringIO()
            status = check(root, allow, out)
            text = out.getvalue()
            if status != want_status or not all(p in text for p in present) or any(a in text for a in absent):
                failures.append(failure + ":\n" + text)
    for f in failures:
        print(name + " self-test: " + f)
    if not failures:
        print(name + " self-test: passed")
    return 1 if failures else 0


def main(argv, doc, run_self_test, check, allow_path, passed):
    """The command line both checks take: no argument checks the tree that
    holds the folder of allow_path, --self-test the checker on its fixture
    tree; anything else prints doc."""
    if argv[1:] == ["--self-test"]:
        return run_self_test()
    if len(argv) > 1:
        print(doc)
        return 2
    status = check(os.path.dirname(os.path.dirname(allow_path)), allow_path)
    if status == 0:
        print(passed)
    return status
