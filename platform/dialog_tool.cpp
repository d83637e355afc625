/*
 * Starts a dialog program with its output on a pipe and gathers that output until the program is
 * done. The environment and the arguments become null-terminated pointer arrays for the spawn. The
 * write end is then closed here, and the watch reads the other end through a callback that appends
 * to the caller's string.
 */
#include "platform/dialog_tool.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cstring>

#include "platform/process.h"

extern "C" char** environ;

std::vector<std::string> platform_dialog_environment()
{
    bool utf8 = false;
    // A separate locale object is queried, so the process's current locale does not change. When
    // it cannot be made, utf8 stays false and the fallback applies.
    if (locale_t loc = newlocale(LC_ALL_MASK, "", (locale_t)0)) {
        const char* codeset = nl_langinfo_l(CODESET, loc);
        utf8 = codeset && std::strcmp(codeset, "UTF-8") == 0;
        freelocale(loc);
    }
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (utf8 || std::strncmp(*e, "LC_ALL=", 7) != 0)
            env.emplace_back(*e);
    if (!utf8)
        env.emplace_back("LC_ALL=C.UTF-8");
    return env;
}

int32_t platform_dialog_run(const std::vector<std::string>& args, bool errors_too, std::string& output)
{
    int fds[2];
    if (args.empty() || pipe2(fds, O_CLOEXEC) != 0)
        return PLATFORM_DIALOG_RUN_NOT_STARTED;
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const std::vector<std::string> env = platform_dialog_environment();
    // These pointers borrow from env, as argv does from args, so neither list may change before
    // the spawn returns.
    std::vector<const char*> envp;
    for (const std::string& e : env)
        envp.push_back(e.c_str());
    envp.push_back(nullptr);
    int64_t pid = 0;
    // A group of its own: a dialog that exits leaving a helper behind (a
    // desktop daemon holding the output it inherited) is judged by its exit.
    const PlatformSpawn spawn{argv.data(), envp.data(), nullptr, fds[1], errors_too ? fds[1] : -1, 0, 1, 0};
    const int32_t rc = platform_process_spawn(&spawn, &pid);
    // While this copy of the write end is open, the pipe cannot reach end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return PLATFORM_DIALOG_RUN_NOT_STARTED;
    }
    const PlatformChildWatch watch{pid, fds[0],
                                   [](void* user, const char* bytes, uint64_t n) -> int32_t {
                                       // Text is added to whatever output already holds; nothing
                                       // here clears it.
                                       static_cast<std::string*>(user)->append(bytes, (size_t)n);
                                       return 1;
                                   },
                                   nullptr, &output};
    int32_t status = 0;
    if (platform_process_watch(&watch, &status, nullptr) != 0 || status < 0)
        return PLATFORM_DIALOG_RUN_KILLED;
    return status;
}
