// Web links from the launcher (credits, help) open in the desktop browser.
// Only plain http(s) links go out, and only as one argument of xdg-open,
// so text from a game description cannot become an option or a local path.
#include "platform/link_open.h"

#include "platform/crash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"

int32_t platform_link_acceptable(const char* url)
{
    if (!url)
        return 0;
    size_t scheme = 0;
    if (!std::strncmp(url, "https://", 8))
        scheme = 8;
    else if (!std::strncmp(url, "http://", 7))
        scheme = 7;
    else
        return 0;
    if (!url[scheme])
        return 0;
    for (const unsigned char* c = (const unsigned char*)url; *c; c++)
        if (*c <= 0x20 || *c == 0x7f)
            return 0;
    return 1;
}

namespace {

// Hands target to xdg-open as its one argument and reaps it in the
// background; verb names the act in the messages ("open", "show").
int32_t xdg_open(const char* target, const char* verb)
{
    std::string exe;
    if (platform_find_program("xdg-open", exe) != 0) {
        std::fprintf(stderr, "kestrovan: cannot %s %s: xdg-open is not installed\n", verb, target);
        return 0;
    }
    const char* const argv[] = {exe.c_str(), target, nullptr};
    PlatformSpawn spawn = {argv, nullptr, nullptr, -1, -1, 1, 0, 1};
    int64_t pid = 0;
    if (platform_process_spawn(&spawn, &pid) != 0) {
        std::fprintf(stderr, "kestrovan: cannot %s %s: xdg-open did not start\n", verb, target);
        return 0;
    }
    std::thread([pid] {
        platform_crash_thread_init();
        int32_t code = 0;
        platform_process_wait(pid, &code);
    }).detach();
    return 1;
}

} // namespace

int32_t platform_open_link(const char* url)
{
    if (!platform_link_acceptable(url)) {
        std::fprintf(stderr, "kestrovan: not opening a link that is not a plain http(s) address\n");
        return 0;
    }
    return xdg_open(url, "open");
}

int32_t platform_open_folder(const char* path)
{
    std::string real;
    // The resolved path is absolute, so it can never read as an option.
    if (!path || !*path || platform_canonical_path(path, real) != 0) {
        std::fprintf(stderr, "kestrovan: cannot show the folder %s: it does not exist\n", path ? path : "");
        return 0;
    }
    return xdg_open(real.c_str(), "show");
}
