#include "platform/process.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/env.h"

extern char** environ;

int32_t platform_find_program(const char* program, char* buf, uint64_t size)
{
    const char* path = platform_env_get("PATH");
    if (!program || !program[0] || std::strchr(program, '/') || !buf || size == 0 || !path || !path[0])
        return -1;
    const char* p = path;
    for (;;) {
        const char* end = std::strchr(p, ':');
        const std::string dir = end ? std::string(p, (size_t)(end - p)) : std::string(p);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + program;
            struct stat st;
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
                if (candidate.size() >= size)
                    return -1;
                std::memcpy(buf, candidate.c_str(), candidate.size() + 1);
                return 0;
            }
        }
        if (!end)
            return -1;
        p = end + 1;
    }
}

int32_t platform_wait_exit(int64_t pid)
{
    int status = 0;
    while (waitpid((pid_t)pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int32_t platform_run_wait(const char* const* argv)
{
    if (!argv || !argv[0])
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    return platform_wait_exit(pid);
}
