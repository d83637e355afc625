// Running part of a test as a user other than root: the suite runs as
// root, who may write anywhere, so a store refused for want of permission
// is only seen from a child that dropped root.
#ifndef KESTROVAN_TESTS_SUPPORT_OTHER_USER_H
#define KESTROVAN_TESTS_SUPPORT_OTHER_USER_H

#include <sys/types.h>

#include <functional>
#include <vector>

namespace kvtest {

// Runs fn in a child that has dropped root to uid (primary group uid, plus
// the supplementary groups given) with its working folder the folder open
// as dir_fd: the test's folders sit below a private TMPDIR that the child
// could not walk through by name. The child's exit status (fn's result),
// or -1 when it did not exit normally. The child ends with _exit, so
// nothing of the test's own state is torn down twice.
int as_other_user(int dir_fd, uid_t uid, const std::vector<gid_t>& groups, const std::function<int()>& fn);

} // namespace kvtest

#endif
