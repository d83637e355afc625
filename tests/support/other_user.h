// Work done as a user who is not root: a child process drops root to a
// user id of its own, so folders that user may not write refuse it as they
// would refuse a player (root writes anywhere).
#ifndef KESTROVAN_TESTS_SUPPORT_OTHER_USER_H
#define KESTROVAN_TESTS_SUPPORT_OTHER_USER_H

#include <sys/types.h>

#include <functional>
#include <vector>

namespace kvtest {

// A user id no account of the system uses, for files and folders a test
// hands to another user.
constexpr uid_t kOtherUser = 4848;

// Runs fn in a child that has dropped root to uid (primary group uid, no
// supplementary groups) and returns its exit status (fn's result), or -1
// when it did not exit. The child keeps one power of root: it may search
// every folder and read every file (CAP_DAC_READ_SEARCH), so it reaches
// the test's files below a private TMPDIR by their paths, yet it writes
// only where the folders' permissions let uid write. It connects to the
// tests' X server like the test process (XAUTHORITY is handed over as a
// copy it may read). Standard output and
// error go to out_fd when that is not -1 (the child cannot make files in
// TMPDIR, so it cannot capture them itself). The child ends with _exit: the
// folders the test process made are removed by that process alone.
int run_as_reader(uid_t uid, int out_fd, const std::function<int()>& fn);
// The same without the user change: fn in a child that stays root.
int run_in_child(int out_fd, const std::function<int()>& fn);
// The same, the child ending as a program does: with exit(), so the exit
// handlers fn's work registered run (and write what they write) before the
// status comes back.
int run_as_program(int out_fd, const std::function<int()>& fn);

// Runs fn in a child that has dropped root to uid altogether (primary group
// uid, plus the supplementary groups given, no capability kept) with its
// working folder the folder open as dir_fd: the test's folders sit below a
// private TMPDIR that the child could not walk through by name. For tests
// of who may read a file, which a reader kept above would blur. The
// child's exit status (fn's result), or -1 when it did not exit normally.
int as_other_user(int dir_fd, uid_t uid, const std::vector<gid_t>& groups, const std::function<int()>& fn);

} // namespace kvtest

#endif
