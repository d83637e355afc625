/*
 * Runs shell commands, keeps track of scratch folders, builds and walks folder trees, and makes
 * test data. Folders from make_temp_dir go into one list under a mutex; remove_tree takes its
 * folder off that list, and a handler at exit passes what this process still has there to
 * remove_tree. The helpers for deep trees open each folder from the descriptor of the one above
 * it, so only the starting folder is opened by its full path. FileSizeLimit changes settings of
 * the whole process and puts them back when it ends.
 */
#include "test_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "machine/checksum.h"
#include "platform/fs.h"

namespace kvtest {

std::string shell_quoted(const std::string& s)
{
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
    // quote and opens the word again: it's becomes 'it'\''s'.
    for (const char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int run_shell(const std::string& command, std::string& output)
{
    output.clear();
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    // Everything is read before pclose, which closes the reading end: a command still writing then
    // would be stopped by SIGPIPE.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        output.append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_to_end(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    close(fd);
    return text;
}

std::string temp_root()
{
    const char* t = getenv("TMPDIR");
    // A relative TMPDIR gives /tmp, so the paths built here still hold after a chdir.
    return (t && t[0] == '/') ? std::string(t) : std::string("/tmp");
}

std::string failure_dir()
{
#ifdef KV_TEST_FAILURE_DIR
    const std::string dir = KV_TEST_FAILURE_DIR;
#else
    const std::string dir = temp_root() + "/kv_test_failures";
#endif
    // The result is not looked at, since the folder already exists on later calls.
    mkdir(dir.c_str(), 0755);
    return dir;
}

std::string failure_path(const std::string& name)
{
    return failure_dir() + "/" + name;
}

namespace {

// The folders made by make_temp_dir and not removed yet, with the process
// that made each. A process removes its own at exit, so a death test's
// child that ends inside a test (its destructors never run) or a test that
// stops at a failed assertion leaves nothing behind.
struct MadeFolder {
    std::string path;
    pid_t owner;
};

std::mutex& made_lock()
{
    // Never freed, so the exit handler can still lock it, whatever static objects are gone by
    // then.
    static std::mutex* m = new std::mutex;
    return *m;
}

std::vector<MadeFolder>& made_folders()
{
    static std::vector<MadeFolder>* v = new std::vector<MadeFolder>; // outlives static destruction
    return *v;
}

void remove_made_folders()
{
    std::vector<MadeFolder> left;
    {
        // The list is copied because remove_tree takes this same lock and erases from the list:
        // holding the lock over the loop would deadlock, and looping over the list itself would
        // break the iteration.
        std::lock_guard<std::mutex> hold(made_lock());
        left = made_folders();
    }
    const pid_t me = getpid();
    // A forked child inherits the list with its parent's entries; the owner check keeps its exit
    // from removing folders the parent still uses.
    for (const MadeFolder& f : left)
        if (f.owner == me)
            remove_tree(f.path);
}

} // namespace

std::string make_temp_dir(const char* tag)
{
    std::string tmpl = temp_root() + "/kv_" + tag + "_XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer with its own
    // terminator.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* d = mkdtemp(buf.data());
    EXPECT_NE(d, nullptr) << "mkdtemp failed";
    if (!d)
        return "";
    // A static initialiser runs once, so the handler is registered with the first folder and not
    // again for later ones.
    static const bool registered = std::atexit(remove_made_folders) == 0;
    (void)registered;
    std::lock_guard<std::mutex> hold(made_lock());
    made_folders().push_back(MadeFolder{d, getpid()});
    return d;
}

std::vector<std::string> list_dir(const std::string& dir)
{
    std::vector<std::string> names;
    // A folder that cannot be opened gives the same empty list as an empty one.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

uint64_t bytes_read_by_process()
{
    const std::string io = read_file("/proc/self/io");
    const size_t at = io.find("rchar: ");
    if (at == std::string::npos)
        throw std::runtime_error("no rchar in /proc/self/io");
    // The number starts 7 characters on, after "rchar: ", and strtoull stops at the line's end:
    // "rchar: 4096" gives 4096.
    return std::strtoull(io.c_str() + at + 7, nullptr, 10);
}

void remove_tree(const std::string& dir)
{
    if (dir.empty())
        return;
    // A link at the name is removed itself; what it leads to was not made
    // by the test and is never walked.
    struct stat top;
    if (lstat(dir.c_str(), &top) == 0 && !S_ISDIR(top.st_mode)) {
        std::remove(dir.c_str());
        return;
    }
    {
        // The entry goes before the folder does: once the name is free, another thread could be
        // given it, and erasing late would drop the new entry. Paths are compared as text, so dir
        // must be spelled as make_temp_dir returned it.
        std::lock_guard<std::mutex> hold(made_lock());
        std::vector<MadeFolder>& made = made_folders();
        made.erase(std::remove_if(made.begin(), made.end(), [&](const MadeFolder& f) { return f.path == dir; }),
                   made.end());
    }
    platform_remove_tree(dir.c_str());
}

void make_deep_tree(const std::string& dir, int levels)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << dir;
    // Each level adds 201 bytes with its slash, so 21 levels add 4221, past Linux's 4096-byte path
    // limit.
    const std::string name(200, 'd');
    for (int i = 0; i < levels; i++) {
        const int file = openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        close(file);
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The upper folder is closed as soon as the lower one is open, so the depth is not bounded
        // by the descriptor limit.
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    close(fd);
}

std::string long_folder_path(const std::string& dir, size_t bytes, bool make)
{
    // The shortest addition is a slash and one letter, hence the 2.
    if (dir.size() + 2 > bytes)
        return std::string();
    std::string path = dir;
    int fd = make ? open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (make && fd < 0)
        return std::string();
    while (path.size() < bytes) {
        size_t left = bytes - path.size() - 1; // the slash before the name
        // Leave room for one more slash and a letter after a full name.
        size_t name = left > 200 ? (left - 200 >= 2 ? 200 : left - 2) : left;
        path += '/';
        path.append(name, 'f');
        if (make) {
            const std::string part(name, 'f');
            // A folder that is already there is accepted, so the same path can be made twice.
            const int next = mkdirat(fd, part.c_str(), 0755) == 0 || errno == EEXIST
                                 ? openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                 : -1;
            close(fd);
            if (next < 0)
                return std::string();
            fd = next;
        }
    }
    if (fd >= 0)
        close(fd);
    return path;
}

bool chdir_by_steps(const std::string& path)
{
    if (path.empty() || (path[0] == '/' && chdir("/") != 0))
        return false;
    size_t at = 0;
    while (at < path.size()) {
        // The last part has no slash after it, and min turns npos into the path's end. Empty parts
        // are skipped: "/a//b" steps into a, then b. After a failed step the process stays in the
        // last folder it reached.
        const size_t end = std::min(path.find('/', at), path.size());
        if (end > at && chdir(path.substr(at, end - at).c_str()) != 0)
            return false;
        at = end + 1;
    }
    return true;
}

namespace {

// Takes over dir_fd: closedir closes it with the stream, or close does when fdopendir fails. Each
// level keeps its descriptor open while those below are read.
void list_below(int dir_fd, const std::string& prefix, std::vector<std::string>& out)
{
    DIR* d = fdopendir(dir_fd);
    if (!d) {
        close(dir_fd);
        return;
    }
    while (const struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        out.push_back(prefix + name);
        struct stat st;
        // Links are listed but not entered, so a link back to an upper folder cannot make the walk
        // endless.
        if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            const int sub = openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                list_below(sub, prefix + name + "/", out);
        }
    }
    closedir(d);
}

} // namespace

std::vector<std::string> tree_entries(const std::string& dir)
{
    std::vector<std::string> out;
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        list_below(fd, "", out);
    std::sort(out.begin(), out.end());
    return out;
}

void forge_crc32(std::vector<uint8_t>& data, uint32_t target)
{
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    // Walk the register back from the wanted final value through four
    // steps; each table entry has a distinct top byte, which names it.
    const uint32_t state = crc32_update(0xFFFFFFFFu, data.data(), data.size());
    // A CRC-32 is the register inverted at the end, so inverting target gives the register to
    // reach.
    uint32_t f = target ^ 0xFFFFFFFFu;
    for (int i = 0; i < 4; ++i) {
        uint32_t j = 0;
        while ((table[j] >> 24) != (f >> 24))
            ++j;
        // A forward step with a zero byte is (s >> 8) ^ table[s & 0xFF]. Undoing it takes the
        // entry off, shifts back and puts the index j in the low byte.
        f = ((f ^ table[j]) << 8) | j;
    }
    // f is now the register that four zero bytes would lead to the goal. Bytes are XORed into the
    // register low byte first, so the difference from state, appended in that order, has the same
    // effect.
    f ^= state;
    for (int i = 0; i < 4; ++i)
        data.push_back(static_cast<uint8_t>(f >> (8 * i)));
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    // Moving on by one finds overlaps: "aa" stands twice in "aaa". An empty part counts once per
    // position and once at the end, 3 for "ab".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

std::vector<uint8_t> noise_bytes(size_t n)
{
    std::vector<uint8_t> b(n);
    // The start must not be zero, since xorshift would then give only zeros.
    uint32_t x = 2463534242u;
    for (uint8_t& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = (uint8_t)x;
    }
    return b;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes)
{
    // The signal is ignored before the limit is set and restored after it is lifted, as its
    // default action would end the process at the first write past the limit.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit lim = old_;
    // Only the soft limit moves; a lowered hard limit could not be raised again without
    // privileges.
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
}

FileSizeLimit::~FileSizeLimit()
{
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
}

} // namespace kvtest
