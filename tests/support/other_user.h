// Work done as a user who is not root: a child process drops root to a
// user id of its own, so folders that user may not write refuse it as they
// would refuse a player (root writes anywhere). The tests also run as any
// other user: what needs root's powers skips saying so, and a child that is
// to be refused by permission bits is then the user itself.
#ifndef KESTROVAN_TESTS_SUPPORT_OTHER_USER_H
#define KESTROVAN_TESTS_SUPPORT_OTHER_USER_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

// Whether this process has root's powers over every file: root of the
// machine's own user namespace, which writes past permission bits, gives
// files to other users and becomes another user. A root mapped from a
// user in a namespace of its own cannot reach the users it does not map
// (their files show as nobody's). As any other user the tests that need
// those powers skip, through KV_SKIP_UNLESS_ROOT.
bool has_root_powers();
// The reason such a test gives: "needs root: " + what.
std::string needs_root(const std::string& what);

// A user id no account of the system uses, for files and folders a test
// hands to another user.
constexpr uid_t kOtherUser = 4848;
// User ids from here on are each taken by one test alone, for what the
// kernel counts per user (RLIMIT_NPROC counts every process of the user,
// the ones of tests running beside it as kOtherUser too).
constexpr uid_t kLoneUsers = 4900;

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
// run_as_reader for a player whose folder is home: the programs the child
// starts judge what they may write with access(), which no capability
// helps, so the child sees home as a player sees their own, through
// folders any user may pass (in a mount namespace of its own, the highest
// folder above home that other users may not pass, such as a private
// TMPDIR, is covered by one holding only the way down to home). What that
// folder holds besides home is out of the child's sight.
int run_as_player(uid_t uid, const std::string& home, int out_fd, const std::function<int()>& fn);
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

// fn in a child that permission bits bind, for what they must refuse: as
// root, kOtherUser as run_as_reader makes it (the test's files stay root's,
// so their bits refuse that user); as any other user, the user itself with
// no capability (a root of a user namespace of its own included). The
// test sets the bits so that they refuse the files' owner too (a
// ReadOnlyTree, a folder of mode 0).
int run_unprivileged(int out_fd, const std::function<int()>& fn);
// The same with no capability kept (as_other_user as kOtherUser, no
// supplementary groups) and the working folder the folder open as dir_fd.
int as_unprivileged(int dir_fd, const std::function<int()>& fn);

// Binds the calling process (a child of the test's) by permission bits as
// a player is bound, whoever runs the tests: the capabilities that pass
// them go, from it and from what it starts (root of the machine, or of a
// user namespace of its own, stays uid 0 but owns no file it did not make).
// False when they cannot be dropped.
bool bind_by_permission_bits();

// Puts the calling process (a child of the test's) in a mount namespace of
// its own, its mounts private, so that what it mounts is its own: as any
// user but root of the machine, in a user namespace of its own too that
// maps the user (and the group) to themselves. False when the machine
// makes none.
bool enter_own_mount_namespace();

// While it lives, no folder or file below dir (dir included; links left
// alone) has a write bit: its owner may not write there either, only root,
// whose writes the bits do not bind. The bits come back when it goes.
class ReadOnlyTree {
public:
    explicit ReadOnlyTree(const std::string& dir);
    ~ReadOnlyTree();
    ReadOnlyTree(const ReadOnlyTree&) = delete;
    ReadOnlyTree& operator=(const ReadOnlyTree&) = delete;

private:
    std::vector<std::pair<std::string, mode_t>> modes_;
};

} // namespace kvtest

// Skips the test (from a test body or a helper it calls) unless the process
// has root's powers, saying what needs them.
#define KV_SKIP_UNLESS_ROOT(what)                                                                            \
    switch (0)                                                                                               \
    case 0:                                                                                                  \
    default:                                                                                                 \
        if (::kvtest::has_root_powers()) {                                                                   \
        } else                                                                                               \
            GTEST_SKIP() << ::kvtest::needs_root(what)

#endif
