#include "other_user.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvtest {

int as_other_user(int dir_fd, uid_t uid, const std::vector<gid_t>& groups, const std::function<int()>& fn)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(groups.size(), groups.data()) != 0 || setgid((gid_t)uid) != 0 || setuid(uid) != 0 ||
            fchdir(dir_fd) != 0)
            _exit(90);
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace kvtest
