#include "other_user.h"

#include <grp.h>
#include <linux/capability.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_files.h"

namespace kvtest {

namespace {

// Keeps only the one capability after the user change.
bool keep_read_search_only()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    data[CAP_TO_INDEX(CAP_DAC_READ_SEARCH)].effective = CAP_TO_MASK(CAP_DAC_READ_SEARCH);
    data[CAP_TO_INDEX(CAP_DAC_READ_SEARCH)].permitted = CAP_TO_MASK(CAP_DAC_READ_SEARCH);
    return syscall(SYS_capset, &header, data) == 0;
}

// No capability left: a root of a user namespace of its own (the files of
// the user it maps show as its own) is bound by permission bits too.
bool drop_capabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capset, &header, data) == 0;
}

// X clients check that they may read the cookie file with access(), which
// judges by the real user and no capability: the copy the child uses is a
// memory file (mode 0777) named through the child's own descriptor table.
// -1 when there is no cookie file to copy.
int readable_cookie_copy()
{
    const char* path = std::getenv("XAUTHORITY");
    if (!path || !path[0])
        return -1;
    const std::string cookie = read_file(path);
    const int fd = memfd_create("xauthority", 0);
    if (fd < 0)
        return -1;
    if (write(fd, cookie.data(), cookie.size()) != (ssize_t)cookie.size()) {
        close(fd);
        return -1;
    }
    return fd;
}

// The child's output on out_fd, then drop (when given) and fn; the child
// ends with exit() when as_program, else with _exit().
int in_child(int out_fd, const std::function<bool()>& drop, const std::function<int()>& fn, bool as_program = false)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (out_fd >= 0 && (dup2(out_fd, 1) < 0 || dup2(out_fd, 2) < 0))
            _exit(91);
        if (drop && !drop())
            _exit(90);
        const int rc = fn();
        std::fflush(stdout);
        std::fflush(stderr);
        if (as_program)
            std::exit(rc);
        _exit(rc);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

bool has_root_powers()
{
    if (geteuid() != 0)
        return false;
    // The machine's own namespace maps every id to itself.
    const std::string map = read_file("/proc/self/uid_map");
    unsigned long inside = 1, outside = 1, count = 0;
    return std::sscanf(map.c_str(), "%lu %lu %lu", &inside, &outside, &count) == 3 && inside == 0 && outside == 0 &&
           count == 4294967295ul;
}

std::string needs_root(const std::string& what) { return "needs root: " + what; }

int run_in_child(int out_fd, const std::function<int()>& fn) { return in_child(out_fd, nullptr, fn); }

int run_as_program(int out_fd, const std::function<int()>& fn) { return in_child(out_fd, nullptr, fn, true); }

namespace {

// The user change of a reader: uid, keeping the one capability.
bool become_reader(uid_t uid)
{
    const int cookie = readable_cookie_copy();
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 || setgid((gid_t)uid) != 0 ||
        setuid(uid) != 0 || !keep_read_search_only() || geteuid() != uid)
        return false;
    // The user change made /proc/self root's; the process's own again, its
    // descriptors can be named.
    if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)
        return false;
    if (cookie >= 0)
        setenv("XAUTHORITY", ("/proc/self/fd/" + std::to_string(cookie)).c_str(), 1);
    return true;
}

// In a mount namespace of the calling process's own, the highest folder
// above home that other users may not pass is covered by a tmpfs any user
// may pass, holding the path down to home and home itself bound back.
bool reach_home(const std::string& home)
{
    namespace fs = std::filesystem;
    const fs::path path = fs::path(home).lexically_normal();
    fs::path closed;
    for (fs::path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
        struct stat st;
        if (stat(p.c_str(), &st) != 0)
            return false;
        if (!(st.st_mode & S_IXOTH))
            closed = p;
        if (p == p.root_path())
            break;
    }
    if (closed.empty())
        return true;
    // home is opened in the new namespace (a bind takes its source from the
    // caller's own mounts) before the tmpfs hides it.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = mount("tmpfs", closed.c_str(), "tmpfs", 0, "mode=0755") == 0;
    fs::path made = closed;
    for (const fs::path& part : path.lexically_relative(closed)) {
        made /= part;
        ok = ok && mkdir(made.c_str(), 0755) == 0;
    }
    ok = ok && mount(("/proc/self/fd/" + std::to_string(fd)).c_str(), path.c_str(), nullptr, MS_BIND | MS_REC,
                     nullptr) == 0;
    close(fd);
    return ok;
}

} // namespace

bool bind_by_permission_bits()
{
    if (geteuid() == 0)
        for (int cap = 0; cap <= CAP_LAST_CAP; cap++)
            if (prctl(PR_CAPBSET_READ, cap) == 1 && prctl(PR_CAPBSET_DROP, cap) != 0)
                return false;
    return drop_capabilities();
}

bool enter_own_mount_namespace()
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (!has_root_powers() || unshare(CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        const auto put = [](const char* file, const std::string& text) {
            const int fd = open(file, O_WRONLY | O_CLOEXEC);
            const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
            if (fd >= 0)
                close(fd);
            return ok;
        };
        if (!put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return false;
    }
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

int run_as_reader(uid_t uid, int out_fd, const std::function<int()>& fn)
{
    return in_child(out_fd, [uid] { return become_reader(uid); }, fn);
}

int run_as_player(uid_t uid, const std::string& home, int out_fd, const std::function<int()>& fn)
{
    return in_child(out_fd, [&] { return reach_home(home) && become_reader(uid); }, fn);
}

int as_other_user(int dir_fd, uid_t uid, const std::vector<gid_t>& groups, const std::function<int()>& fn)
{
    return in_child(-1,
                    [&] {
                        return setgroups(groups.size(), groups.data()) == 0 && setgid((gid_t)uid) == 0 &&
                               setuid(uid) == 0 && fchdir(dir_fd) == 0;
                    },
                    fn);
}

int run_unprivileged(int out_fd, const std::function<int()>& fn)
{
    if (has_root_powers())
        return run_as_reader(kOtherUser, out_fd, fn);
    return in_child(out_fd, drop_capabilities, fn);
}

int as_unprivileged(int dir_fd, const std::function<int()>& fn)
{
    if (has_root_powers())
        return as_other_user(dir_fd, kOtherUser, {}, fn);
    return in_child(-1, [dir_fd] { return drop_capabilities() && fchdir(dir_fd) == 0; }, fn);
}

ReadOnlyTree::ReadOnlyTree(const std::string& dir)
{
    namespace fs = std::filesystem;
    std::vector<std::string> paths{dir};
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_symlink(ec))
            paths.push_back(it->path().string());
    for (const std::string& p : paths) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            continue;
        modes_.emplace_back(p, st.st_mode & 07777);
        chmod(p.c_str(), st.st_mode & 07555);
    }
}

ReadOnlyTree::~ReadOnlyTree()
{
    for (auto it = modes_.rbegin(); it != modes_.rend(); ++it)
        chmod(it->first.c_str(), it->second);
}

} // namespace kvtest
