#include "platform/fs.h"
#include "platform/process.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <ctime>
#include <unistd.h>

static std::atomic<uint32_t> s_temp_counter{0};

// All of size bytes, at offset when at is set, else at the file's position;
// a write cut short by a signal goes on, one that writes nothing is EIO.
static int fs_write_all_at(int fd, const uint8_t* p, uint64_t size, bool at, uint64_t offset)
{
    uint64_t done = 0;
    while (done < size) {
        const size_t chunk = size - done > (uint64_t)(1u << 30) ? (size_t)(1u << 30) : (size_t)(size - done);
        const ssize_t n =
            at ? pwrite(fd, p + done, chunk, (off_t)(offset + done)) : write(fd, p + done, chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        done += (uint64_t)n;
    }
    return 0;
}

static int fs_write_all(int fd, const uint8_t* p, uint64_t size)
{
    return fs_write_all_at(fd, p, size, false, 0);
}

// Makes the rename itself durable; a folder that cannot be opened or synced
// (some file systems refuse) does not undo a write that already succeeded.
static void fs_sync_parent_dir(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)fsync(fd);
    close(fd);
}

// Length of a C string without the library (for the signal-safe paths).
static size_t fs_len(const char* s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// Fills out[0..n) with letters and digits from the kernel's random source;
// a clock and counter mix stands in when that source is unavailable.
static void fs_random_suffix(char* out, size_t n)
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    uint8_t bytes[16];
    size_t got = 0;
    while (got < n) {
        const ssize_t r = getrandom(bytes + got, n - got, GRND_NONBLOCK);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    if (got < n) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t x = (uint64_t)ts.tv_nsec ^ ((uint64_t)ts.tv_sec << 30) ^ ((uint64_t)getpid() << 16) ^
                     ((uint64_t)s_temp_counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull);
        for (size_t i = got; i < n; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            bytes[i] = (uint8_t)x;
        }
    }
    for (size_t i = 0; i < n; ++i)
        out[i] = kChars[bytes[i] % (sizeof kChars - 1)];
}

// base + "." + suffix + tail into path; false when it does not fit. The
// last name of base is cut short where the temporary name would pass
// NAME_MAX, so a file with a name near that length can still be replaced.
enum { kTempSuffix = 12 };

// The temporary files of the atomic store and the report writer carry a
// mark no player gives a file: a leading dot, the target's last name (cut
// as above), the program's own word and the suffix, ".tmp"
// (".card1.mcd.kestrovan-<12 letters or digits>.tmp"). A sweep takes only
// names with that mark; a player's own "card1.mcd.MyBackup2026.tmp", like
// the unmarked names earlier versions gave, is never touched.
static const char kTempMark[] = ".kestrovan-";
static constexpr size_t kTempMarkLen = sizeof kTempMark - 1;
// Everything a marked name adds to the target's last name.
static constexpr size_t kMarkedExtra = 1 + kTempMarkLen + kTempSuffix + 4;

// How much of base (from its start) the temporary names beside it keep: all
// of it, or its last name cut where the name with the extra characters
// would pass NAME_MAX.
static size_t fs_temp_base_len(const char* base, size_t extra)
{
    const size_t blen = fs_len(base);
    size_t name_start = blen;
    while (name_start > 0 && base[name_start - 1] != '/')
        --name_start;
    const size_t room = NAME_MAX - extra;
    return blen - name_start > room ? name_start + room : blen;
}

static bool fs_temp_name(const char* base, const char* tail, char* path, uint64_t size)
{
    enum { kSuffix = kTempSuffix };
    const size_t tlen = fs_len(tail);
    const size_t blen = fs_temp_base_len(base, 1 + kSuffix + tlen);
    if (blen + 1 + kSuffix + tlen + 1 > size)
        return false;
    std::memcpy(path, base, blen);
    path[blen] = '.';
    fs_random_suffix(path + blen + 1, kSuffix);
    std::memcpy(path + blen + 1 + kSuffix, tail, tlen + 1);
    return true;
}

// The marked name for base (see kTempMark) into path; false when it does
// not fit.
static bool fs_marked_temp_name(const char* base, char* path, uint64_t size)
{
    const size_t blen = fs_temp_base_len(base, kMarkedExtra);
    size_t name_start = blen;
    while (name_start > 0 && base[name_start - 1] != '/')
        --name_start;
    if (blen + kMarkedExtra + 1 > size)
        return false;
    char* p = path;
    std::memcpy(p, base, name_start);
    p += name_start;
    *p++ = '.';
    std::memcpy(p, base + name_start, blen - name_start);
    p += blen - name_start;
    std::memcpy(p, kTempMark, kTempMarkLen);
    p += kTempMarkLen;
    fs_random_suffix(p, kTempSuffix);
    p += kTempSuffix;
    std::memcpy(p, ".tmp", 5);
    return true;
}

// 1 when name is one fs_marked_temp_name gives, for any target.
static bool fs_is_marked_temp_name(const char* name)
{
    const size_t n = fs_len(name);
    if (name[0] != '.' || n < 1 + 1 + kTempMarkLen + kTempSuffix + 4)
        return false;
    const char* mark = name + n - (kTempMarkLen + kTempSuffix + 4);
    if (std::memcmp(mark, kTempMark, kTempMarkLen) != 0 || std::strcmp(mark + kTempMarkLen + kTempSuffix, ".tmp") != 0)
        return false;
    for (size_t i = 0; i < kTempSuffix; ++i) {
        const char c = mark[kTempMarkLen + i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

static int fs_create_temp(const char* base, char* path, uint64_t size, mode_t mode, bool marked)
{
    if (!base || !base[0] || !path) {
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (!(marked ? fs_marked_temp_name(base, path, size) : fs_temp_name(base, ".tmp", path, size))) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Writes data to the new temporary file open as fd, closes it and renames
// it over target; on any failure the temporary file is removed. A held file
// keeps its lock until its name has changed (on a second descriptor, so the
// close still reports a write that failed late). 0, or -1 with errno set.
// Signal-safe.
static int fs_fill_and_rename(int fd, const char* temp, const char* target, const void* data, uint64_t size,
                              int32_t sync, bool held = false)
{
    int err = 0;
    const int hold = held ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (held && hold < 0)
        err = errno;
    if (err == 0 && (fs_write_all(fd, (const uint8_t*)data, size) != 0 || (sync && fsync(fd) != 0)))
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(temp, target) != 0)
        err = errno;
    if (err != 0)
        unlink(temp);
    if (hold >= 0)
        close(hold);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

int32_t platform_create_temp_file(const char* base, char* path, uint64_t size)
{
    return fs_create_temp(base, path, size, 0600, false);
}

static int fs_create_held_temp(const char* base, char* path, uint64_t size, mode_t mode, bool marked)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = fs_create_temp(base, path, size, mode, marked);
        if (fd < 0)
            return -1;
        // Between the create and the lock a sweep may take the file for an
        // abandoned one and remove it; the lock waits for that sweep, and a
        // name that is gone by then is given up for a new one.
        struct stat st;
        int rc;
        do
            rc = flock(fd, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        if (rc == 0)
            rc = fstat(fd, &st);
        if (rc == 0 && st.st_nlink > 0)
            return fd;
        const int err = errno;
        close(fd);
        if (rc != 0) {
            unlink(path);
            errno = err;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

int32_t platform_create_held_temp_file(const char* base, char* path, uint64_t size)
{
    return fs_create_held_temp(base, path, size, 0600, false);
}

// Room for a temporary name beside base, marked or not, and its NUL.
static size_t fs_temp_room(const char* base)
{
    return (base ? fs_len(base) : 0) + kMarkedExtra + kTempSuffix + 8;
}

int32_t platform_create_held_temp_file(const char* base, std::string& path)
{
    path.assign(fs_temp_room(base), '\0');
    const int fd = fs_create_held_temp(base, path.data(), path.size(), 0600, false);
    path.resize(fd >= 0 ? std::strlen(path.c_str()) : 0);
    return fd;
}

// Takes the lock of what fd names unless a live holder has it: 1 taken;
// 0 held elsewhere, or -1 with errno, both with fd closed. Signal-safe.
static int fs_try_hold(int fd)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return 1;
    const int err = errno;
    close(fd);
    if (err == EWOULDBLOCK)
        return 0;
    errno = err;
    return -1;
}

// Removes name in the folder open as dir_fd when it is a regular file no
// live writer holds: 1 removed, 0 held (or replaced by another file while
// this looked), -1 with errno. Signal-safe.
static int fs_remove_unheld_at(int dir_fd, const char* name)
{
    const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = ENODEV;
        return -1;
    }
    const int held = fs_try_hold(fd);
    if (held <= 0)
        return held;
    // Still holding the lock: a writer that created the file just now
    // waits for it and then sees the name gone. A name that now leads to
    // another file (the one opened was renamed away and replaced) is left.
    struct stat there;
    int rc = 0;
    if (fstatat(dir_fd, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == st.st_dev &&
        there.st_ino == st.st_ino)
        rc = unlinkat(dir_fd, name, 0) == 0 ? 1 : -1;
    const int err = errno;
    close(fd);
    errno = err;
    return rc;
}

int32_t platform_remove_unheld_file(const char* path)
{
    if (!path || !path[0]) {
        errno = EINVAL;
        return -1;
    }
    return fs_remove_unheld_at(AT_FDCWD, path);
}

// The folders this run has swept, by device and inode: a sweep reads the
// whole folder, so it runs at the first write into a folder, not at every
// write (the heartbeat writes ten times a second into a folder that may
// hold a hundred thousand entries). Lock-free, so a signal handler that
// writes a report cannot wait on a thread it interrupted. A full table
// sweeps on every write, as before.
struct SweptFolder {
    std::atomic<uint32_t> state; // 0 free, 1 being filled, 2 holds dev and ino
    std::atomic<uint64_t> dev, ino;
};
enum { kSweptFolders = 64 };
static SweptFolder s_swept[kSweptFolders];

// True when this run swept the folder already; else it is recorded as
// swept (by the caller, next) and false.
static bool fs_swept_before(uint64_t dev, uint64_t ino)
{
    for (SweptFolder& f : s_swept) {
        if (f.state.load(std::memory_order_acquire) == 2 && f.dev.load(std::memory_order_relaxed) == dev &&
            f.ino.load(std::memory_order_relaxed) == ino)
            return true;
    }
    for (SweptFolder& f : s_swept) {
        uint32_t expected = 0;
        if (f.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            f.dev.store(dev, std::memory_order_relaxed);
            f.ino.store(ino, std::memory_order_relaxed);
            f.state.store(2, std::memory_order_release);
            break;
        }
    }
    return false;
}

void platform_forget_swept_folders(void)
{
    for (SweptFolder& f : s_swept)
        f.state.store(0, std::memory_order_release);
}

// Removes what writers killed mid-write left in the folder of target, the
// first time this run writes there: every name with the temporary files'
// mark (for any target: a freeze dump's name is never written twice) that
// no live writer holds. Anything else in the folder, the player's own
// files, is never touched. Signal-safe: the folder is read into a buffer on
// the stack.
static void fs_sweep_folder_once(const char* target)
{
    size_t name_start = fs_len(target);
    while (name_start > 0 && target[name_start - 1] != '/')
        --name_start;
    char dir[PATH_MAX];
    if (name_start == 0) {
        dir[0] = '.';
        dir[1] = '\0';
    } else {
        const size_t dlen = name_start == 1 ? 1 : name_start - 1;
        if (dlen >= sizeof dir)
            return;
        std::memcpy(dir, target, dlen);
        dir[dlen] = '\0';
    }
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || fs_swept_before((uint64_t)st.st_dev, (uint64_t)st.st_ino))
        return;
    const int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return;
    alignas(struct dirent64) char buf[8192];
    for (;;) {
        const ssize_t n = getdents64(dir_fd, buf, sizeof buf);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const struct dirent64* e = (const struct dirent64*)(buf + at);
            at += e->d_reclen;
            if ((e->d_type == DT_REG || e->d_type == DT_UNKNOWN) && fs_is_marked_temp_name(e->d_name))
                (void)fs_remove_unheld_at(dir_fd, e->d_name);
        }
    }
    close(dir_fd);
}

int32_t platform_create_held_dir_at(int32_t dir_fd, const char* name)
{
    if (!name || !platform_is_bare_file_name(name)) {
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (mkdirat(dir_fd, name, 0777) != 0)
            return -1;
        const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                continue; // taken by a sweep at once: made anew
            return -1;
        }
        // As for a held file: a sweep that found the folder before the
        // lock removes it while this waits, and the name is made anew. A
        // file system without these locks holds nothing, and its sweeps
        // remove nothing either.
        int rc;
        do
            rc = flock(fd, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        struct stat st;
        if (rc == 0 && fstat(fd, &st) == 0 && st.st_nlink == 0) {
            close(fd);
            continue;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

int32_t platform_remove_unheld_dir_at(int32_t dir_fd, const char* name)
{
    return platform_remove_unheld_dir_at_naming(dir_fd, name, nullptr);
}

int32_t platform_remove_unheld_dir_at_naming(int32_t dir_fd, const char* name, char** failed)
{
    if (failed)
        *failed = nullptr;
    if (!name || !platform_is_bare_file_name(name)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            errno = ENOTDIR;
        return -1;
    }
    const int taken = fs_try_hold(fd);
    if (taken <= 0)
        return taken;
    // Only the holder of a folder's lock removes or renames it, so while
    // this one holds it the name keeps naming it, unless it already names
    // another (the one found was replaced before the lock was taken).
    struct stat held, there;
    int rc = -1;
    if (fstat(fd, &held) == 0 && fstatat(dir_fd, name, &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (held.st_dev != there.st_dev || held.st_ino != there.st_ino) {
            close(fd);
            return 0;
        }
        rc = platform_remove_tree_at_naming(dir_fd, name, failed);
    }
    const int err = errno;
    close(fd);
    errno = err;
    return rc == 0 ? 1 : -1;
}

int32_t platform_publish_report_file(const char* temp, const char* path, int32_t ok)
{
    if (ok && rename(temp, path) == 0)
        return 0;
    const int err = ok ? errno : EIO;
    unlink(temp);
    errno = err;
    return -1;
}

int32_t platform_write_report_file(const char* path, const void* data, uint64_t size, int32_t sync)
{
    if (!path || path[0] == '\0' || (!data && size > 0)) {
        errno = EINVAL;
        return -1;
    }
    // What writers killed mid-write left in this folder goes first (once a
    // run); the new temporary file is held until it has its name.
    fs_sweep_folder_once(path);
    char temp[PATH_MAX + 32];
    const int fd = platform_create_report_file(path, temp, sizeof temp);
    if (fd < 0)
        return -1;
    return fs_fill_and_rename(fd, temp, path, data, size, sync, true);
}

int32_t platform_create_temp_dir(const char* base, char* path, uint64_t size)
{
    if (!base || !base[0] || !path) {
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (!fs_temp_name(base, "", path, size)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        if (mkdir(path, 0700) == 0)
            return 0;
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// The file a write to path lands on: path itself, or the final target of
// the chain of symbolic links it starts (a relative link is read against
// the folder of the link). A missing file ends the chain. False with errno
// set for a loop or a name the system cannot take.
static bool fs_final_target(const char* path, std::string& out, struct stat* st, bool* exists)
{
    out = path;
    for (int hops = 0;; ++hops) {
        // A name the system cannot take fails here (ENAMETOOLONG).
        if (lstat(out.c_str(), st) != 0) {
            if (errno != ENOENT)
                return false;
            *exists = false;
            return true;
        }
        if (!S_ISLNK(st->st_mode)) {
            *exists = true;
            return true;
        }
        if (hops >= 40) {
            errno = ELOOP;
            return false;
        }
        std::string link;
        if (platform_read_link(out.c_str(), link) != 0)
            return false;
        if (link[0] == '/') {
            out = link;
            continue;
        }
        // Relative: replaces the last name of the link's own path.
        const size_t slash = out.rfind('/');
        out = (slash == std::string::npos ? std::string() : out.substr(0, slash + 1)) + link;
    }
}

// Whether an extended attribute travels with the file's content when a
// store replaces it: the access ACL (how a file is shared beyond its owner
// and group) and the user's own attributes. Security labels and trusted
// attributes belong to the system and are left to it.
static bool fs_attribute_is_kept(const char* name)
{
    return std::strcmp(name, "system.posix_acl_access") == 0 || std::strncmp(name, "user.", 5) == 0;
}

// Copies the kept attributes of the file at path (not a link: the caller
// found its final target) onto the new file open as fd. Best effort, like
// the group: a file system without attributes has none to copy, and one
// that refuses them leaves the new file with its mode alone. Without
// may_allocate (in a signal handler) only names and values that fit the
// buffers on the stack are copied.
static void fs_copy_attributes(const char* path, int fd, bool may_allocate)
{
    char names_small[1024];
    char* names = names_small;
    ssize_t len = llistxattr(path, names_small, sizeof names_small);
    if (len < 0 && errno == ERANGE && may_allocate) {
        const ssize_t need = llistxattr(path, nullptr, 0);
        if (need <= 0 || need > 65536)
            return;
        names = (char*)std::malloc((size_t)need);
        if (!names)
            return;
        len = llistxattr(path, names, (size_t)need);
    }
    char value_small[1024];
    for (ssize_t at = 0; len > 0 && at < len;) {
        const char* name = names + at;
        at += (ssize_t)std::strlen(name) + 1;
        if (!fs_attribute_is_kept(name))
            continue;
        char* value = value_small;
        ssize_t n = lgetxattr(path, name, value_small, sizeof value_small);
        if (n < 0 && errno == ERANGE && may_allocate) {
            const ssize_t need = lgetxattr(path, name, nullptr, 0);
            if (need <= 0 || need > 65536 || !(value = (char*)std::malloc((size_t)need)))
                continue;
            n = lgetxattr(path, name, value, (size_t)need);
        }
        if (n >= 0)
            (void)fsetxattr(fd, name, value, (size_t)n, 0);
        if (value != value_small)
            std::free(value);
    }
    if (names != names_small)
        std::free(names);
}

// Gives the new file open as fd what the file it replaces (at path, not a
// link, described by st) shares: owner, group, mode and kept attributes.
// -1 when the mode cannot be set (the new file would be shared otherwise
// than the old); owner and attributes are best effort.
static int fs_take_over_file(int fd, const char* path, const struct stat* st, bool may_allocate)
{
    // Owner and group first (a change of owner clears set-id bits that
    // the mode then puts back). Only root may give the file to another
    // owner; anyone may give it a group of their own, so a file shared
    // with its group stays readable by that group.
    if (fchown(fd, st->st_uid, st->st_gid) != 0)
        (void)fchown(fd, (uid_t)-1, st->st_gid);
    // A folder with a default ACL gives the new file an access ACL of
    // its own at creation; the old file's (or none) is what it keeps,
    // so whatever came with the creation goes before the mode is set.
    // A file system without ACLs has none to drop.
    (void)fremovexattr(fd, "system.posix_acl_access");
    if (fchmod(fd, st->st_mode & 07777) != 0)
        return -1;
    // After the mode: an access ACL carries the group bits as its mask,
    // and setting it last leaves the new file shared exactly as the old.
    fs_copy_attributes(path, fd, may_allocate);
    return 0;
}

// A report replaces its own name and never what stands there: a link or a
// FIFO left at the name is replaced by a new file. An earlier report keeps
// who may read it: the new one is made private, then takes the old one's
// owner, group, mode and attributes. The temporary file is held (locked)
// while its descriptor is open, so a sweep of dead temporary files leaves
// it. Signal-safe (the crash report is made in a handler): nothing is
// allocated.
int32_t platform_create_report_file(const char* path, char* temp, uint64_t size)
{
    struct stat st;
    const bool replaces_file = path && path[0] && lstat(path, &st) == 0 && S_ISREG(st.st_mode);
    const int fd = fs_create_held_temp(path, temp, size, replaces_file ? 0600 : 0666, true);
    if (fd >= 0 && replaces_file)
        (void)fs_take_over_file(fd, path, &st, false);
    return fd;
}

void platform_remove_dead_temp_files(const char* path)
{
    if (path && path[0])
        fs_sweep_folder_once(path);
}

static int32_t fs_write_atomic(const char* path, const void* data, uint64_t size, int32_t sync)
{
    if (!path || path[0] == '\0' || (!data && size > 0)) {
        errno = EINVAL;
        return -1;
    }
    std::string target;
    struct stat st;
    bool exists = false;
    if (!fs_final_target(path, target, &st, &exists))
        return -1;
    // Only a file is replaced: a rename over a folder fails anyway, but one
    // over a pipe or a device node (a settings file linked to /dev/null)
    // would take the node away from everyone else when the writer is root.
    if (exists && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    fs_sweep_folder_once(target.c_str());
    std::string temp(fs_temp_room(target.c_str()), '\0');
    // A new file is created as open() would create it (umask applied); an
    // existing one is replaced by a private file that then takes its bits.
    // It is held while it is written, so that another writer's sweep
    // leaves it.
    const int fd = fs_create_held_temp(target.c_str(), temp.data(), temp.size(), exists ? 0600 : 0666, true);
    if (fd < 0)
        return -1;
    if (exists && fs_take_over_file(fd, target.c_str(), &st, true) != 0) {
        const int err = errno;
        close(fd);
        unlink(temp.c_str());
        errno = err;
        return -1;
    }
    if (fs_fill_and_rename(fd, temp.c_str(), target.c_str(), data, size, sync, true) != 0)
        return -1;
    if (sync)
        fs_sync_parent_dir(target);
    return 0;
}

int32_t platform_write_file_atomic(const char* path, const void* data, uint64_t size)
{
    return fs_write_atomic(path, data, size, 1);
}

int32_t platform_write_file_atomic_unsynced(const char* path, const void* data, uint64_t size)
{
    return fs_write_atomic(path, data, size, 0);
}

int32_t platform_read_link(const char* link, std::string& out)
{
    out.clear();
    if (!link || !link[0]) {
        errno = EINVAL;
        return -1;
    }
    // Read whole, however long: the link's text is asked for into more
    // room until it fits.
    std::string text(256, '\0');
    for (;;) {
        const ssize_t n = readlink(link, text.data(), text.size());
        if (n < 0)
            return -1;
        if (n == 0) {
            errno = ENOENT;
            return -1;
        }
        if ((size_t)n < text.size()) {
            text.resize((size_t)n);
            break;
        }
        if (text.size() >= (1u << 20)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        text.resize(text.size() * 2);
    }
    out = std::move(text);
    return 0;
}

int32_t platform_exe_path(std::string& out)
{
    // The file that holds this program's code, whoever started it (the
    // kernel's /proc/self/exe names the dynamic loader when that was started
    // with the program as its argument).
    const char* self = platform_self_exe();
    if (std::strcmp(self, "/proc/self/exe") == 0)
        return platform_read_link("/proc/self/exe", out);
    out = self;
    return 0;
}

int32_t platform_exe_folder(std::string& out)
{
    out.clear();
    std::string exe;
    if (platform_exe_path(exe) != 0)
        return -1;
    const size_t slash = exe.rfind('/');
    if (slash == std::string::npos) {
        errno = ENOENT;
        return -1;
    }
    // The executable may sit in the root folder.
    out = slash == 0 ? "/" : exe.substr(0, slash);
    return 0;
}

int32_t platform_exe_dir(char* buf, uint64_t size)
{
    if (!buf || size == 0)
        return -1;
    std::string dir;
    if (platform_exe_folder(dir) != 0 || dir.size() + 1 > size)
        return -1;
    std::memcpy(buf, dir.c_str(), dir.size() + 1);
    return 0;
}

int32_t platform_is_bare_file_name(const char* name)
{
    if (!name || name[0] == '\0')
        return 0;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return 0;
    for (const unsigned char* p = (const unsigned char*)name; *p; ++p) {
        if (*p == '/' || *p == '\\' || *p < 0x20 || *p == 0x7F)
            return 0;
    }
    return 1;
}

const char* platform_path_refusal(const char* path)
{
    if (!path)
        return nullptr;
    const size_t len = std::strlen(path);
    if (len >= PLATFORM_PATH_BYTES)
        return "its name is too long (at most 4095 bytes)";
    size_t part = 0;
    for (size_t i = 0; i <= len; ++i) {
        if (i == len || path[i] == '/') {
            if (part > PLATFORM_NAME_MAX)
                return "a name in it is too long (at most 255 bytes between slashes)";
            part = 0;
        } else {
            ++part;
        }
    }
    return nullptr;
}

const char* platform_saved_path_refusal(const char* path)
{
    if (const char* why = platform_path_refusal(path))
        return why;
    if (!path || !path[0])
        return nullptr;
    // The temporary name a save writes first (see fs_marked_temp_name) is
    // longer than the path: when it cannot be opened, no save ever lands.
    const size_t len = std::strlen(path);
    const size_t temp = fs_temp_base_len(path, kMarkedExtra) + kMarkedExtra;
    if (temp < PLATFORM_PATH_BYTES)
        return nullptr;
    static thread_local char s_words[160];
    std::snprintf(s_words, sizeof s_words,
                  "its name is too long to be saved (at most %zu bytes: a save first writes a temporary file with a "
                  "longer name beside it)",
                  len - (temp - (PLATFORM_PATH_BYTES - 1)));
    return s_words;
}

int32_t platform_make_dirs(const char* path)
{
    if (!path || !path[0]) {
        errno = ENOENT;
        return -1;
    }
    // Made whole or not at all: a cut name would make a folder somewhere
    // the caller never named. On Linux only '/' separates names; a '\' is
    // part of the name it stands in.
    std::string p(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (platform_path_refusal(p.c_str())) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] != '/')
            continue;
        p[i] = '\0';
        (void)mkdir(p.c_str(), 0777);
        p[i] = '/';
    }
    if (mkdir(p.c_str(), 0777) == 0)
        return 0;
    const int e = errno;
    struct stat st;
    if (e == EEXIST && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    errno = e;
    return -1;
}

std::string platform_path_joined(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    return dir + (dir.back() == '/' ? "" : "/") + name;
}

int32_t platform_path_join(char* buf, uint64_t size, const char* dir, const char* name)
{
    if (!buf || size == 0 || !name)
        return -1;
    int len;
    if (!dir || dir[0] == '\0') {
        len = std::snprintf(buf, (size_t)size, "%s", name);
    } else {
        size_t dlen = std::strlen(dir);
        const char* sep = dir[dlen - 1] == '/' ? "" : "/";
        len = std::snprintf(buf, (size_t)size, "%s%s%s", dir, sep, name);
    }
    if (len < 0 || (uint64_t)len >= size) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

// Opens path with flags (O_NONBLOCK added, so a FIFO or a device never
// stalls the open), keeps the descriptor only when the open file is a
// regular file (EISDIR a folder, ENODEV anything else), then clears
// O_NONBLOCK for ordinary reads and writes.
static int32_t fs_open_regular(const char* path, int flags, uint64_t* size)
{
    if (size)
        *size = 0;
    if (!path || !path[0]) {
        errno = ENOENT;
        return -1;
    }
    const int fd = open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) {
        // A FIFO without a reader refuses a non-blocking writer this way.
        if (errno == ENXIO)
            errno = ENODEV;
        return -1;
    }
    struct stat st;
    int e = 0;
    if (fstat(fd, &st) != 0)
        e = errno;
    else if (S_ISDIR(st.st_mode))
        e = EISDIR;
    else if (!S_ISREG(st.st_mode))
        e = ENODEV;
    else {
        const int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
            e = errno;
    }
    if (e) {
        close(fd);
        errno = e;
        return -1;
    }
    if (size)
        *size = (uint64_t)st.st_size;
    return fd;
}

int32_t platform_open_regular_file(const char* path, int32_t for_append, uint64_t* size)
{
    return fs_open_regular(path, for_append ? O_WRONLY | O_APPEND | O_CREAT : O_RDONLY, size);
}

// A stream over fd (closed when that fails), or null with errno set.
static FILE* fs_stream(int fd, const char* mode)
{
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, mode);
    if (!f) {
        const int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

FILE* platform_fopen_regular_file(const char* path, int32_t for_append, uint64_t* size)
{
    return fs_stream(platform_open_regular_file(path, for_append, size), for_append ? "ab" : "rb");
}

int32_t platform_open_own_file(const char* path, int32_t append, uint64_t* size)
{
    return fs_open_regular(path, O_RDWR | O_CREAT | O_NOFOLLOW | (append ? O_APPEND : 0), size);
}

FILE* platform_fopen_own_file(const char* path, int32_t append, uint64_t* size)
{
    return fs_stream(platform_open_own_file(path, append, size), append ? "ab" : "r+b");
}

int32_t platform_open_null_device(void)
{
    const int fd = open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        close(fd);
        errno = ENODEV;
        return -1;
    }
    return fd;
}

const char* platform_file_refusal(int32_t err)
{
    switch (err) {
    case ENOENT:
        return "does not exist";
    case ENOTDIR:
        return "does not exist (a part of its path is not a folder)";
    case EISDIR:
        return "is a folder, not a file";
    case ENODEV:
        return "is not a regular file (a pipe, socket or device)";
    case EFBIG:
        return "is too large";
    case EACCES:
    case EPERM:
        return "cannot be opened (permission denied)";
    case ELOOP:
        return "is a loop of symbolic links";
    case ENAMETOOLONG:
        return "has a name that is too long";
    default:
        return "cannot be read";
    }
}

enum class ReadStage { opened, size, read };

// Opened without blocking, so a FIFO or a device cannot stall the open;
// the open file's own type and size decide, so nothing can swap the file
// between the check and the read. A whole regular file of 0 to max_bytes
// bytes (never a null buffer for an empty one), or null with *err (an errno
// value) and *stage saying where it stopped.
static uint8_t* read_regular_file(const char* path, uint64_t max_bytes, uint64_t* size, int extra_flags, int* err,
                                  ReadStage* stage)
{
    int e = 0;
    uint8_t* data = nullptr;
    *size = 0;
    *stage = ReadStage::opened;
    struct stat st;
    const int fd = path && path[0] ? open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_flags) : -1;
    if (!path || !path[0])
        e = ENOENT;
    else if (fd < 0 || fstat(fd, &st) != 0)
        e = errno;
    else if (S_ISDIR(st.st_mode))
        e = EISDIR;
    else if (!S_ISREG(st.st_mode))
        e = ENODEV;
    else if ((uint64_t)st.st_size > max_bytes) {
        e = EFBIG;
        *stage = ReadStage::size;
    } else {
        *stage = ReadStage::read;
        const uint64_t n = (uint64_t)st.st_size;
        data = (uint8_t*)std::malloc(n ? (size_t)n : 1);
        uint64_t got = 0;
        while (data && got < n) {
            const ssize_t r = read(fd, data + got, (size_t)(n - got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                e = r < 0 ? errno : EIO;
                break;
            }
            got += (uint64_t)r;
        }
        if (!data)
            e = ENOMEM;
        if (e) {
            std::free(data);
            data = nullptr;
        } else {
            *size = n;
        }
    }
    if (fd >= 0)
        close(fd);
    *err = e;
    return data;
}

// The readers that want 1 to max_bytes bytes and a reason in words.
static uint8_t* read_nonempty_regular_file(const char* path, uint64_t max_bytes, uint64_t* size, const char** why,
                                           int extra_flags)
{
    int e = 0;
    ReadStage stage;
    uint8_t* data = read_regular_file(path, max_bytes, size, extra_flags, &e, &stage);
    const char* reason = nullptr;
    if (data && *size == 0) {
        std::free(data);
        data = nullptr;
        reason = "file size out of range";
    } else if (!data) {
        reason = stage == ReadStage::opened ? "not a regular file"
                 : stage == ReadStage::size ? "file size out of range"
                                            : "cannot be read";
    }
    if (why && reason)
        *why = reason;
    return data;
}

uint8_t* platform_read_file_limited(const char* path, uint64_t max_bytes, uint64_t* size, const char** why)
{
    return read_nonempty_regular_file(path, max_bytes, size, why, 0);
}

uint8_t* platform_read_regular_file_limited(const char* path, uint64_t max_bytes, uint64_t* size, const char** why)
{
    return read_nonempty_regular_file(path, max_bytes, size, why, O_NOFOLLOW);
}

uint8_t* platform_read_file_bounded(const char* path, uint64_t max_bytes, uint64_t* size, int32_t* err)
{
    int e = 0;
    ReadStage stage;
    uint8_t* data = read_regular_file(path, max_bytes, size, 0, &e, &stage);
    if (err)
        *err = e;
    return data;
}

int32_t platform_list_dir(const char* dir, PlatformDirEntry** out)
{
    *out = nullptr;
    const int dfd = dir ? open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    DIR* d = dfd >= 0 ? fdopendir(dfd) : nullptr;
    if (!d) {
        if (dfd >= 0)
            close(dfd);
        return -1;
    }
    PlatformDirEntry* list = nullptr;
    int32_t n = 0, cap = 0;
    while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        const size_t len = std::strlen(e->d_name);
        struct stat st;
        if (len >= sizeof list->name)
            continue;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry gone since it was listed is simply not there. One
            // that cannot be looked at (a folder that may be read but not
            // searched) makes the listing one that could not be made: a
            // list without it would say the folder is empty.
            if (errno == ENOENT)
                continue;
            const int err = errno;
            std::free(list);
            closedir(d);
            errno = err;
            return -1;
        }
        if (n == cap) {
            if (cap >= INT32_MAX / 2)
                break;
            cap = cap ? cap * 2 : 64;
            PlatformDirEntry* grown = (PlatformDirEntry*)std::realloc(list, (size_t)cap * sizeof *list);
            if (!grown) {
                std::free(list);
                closedir(d);
                return -1;
            }
            list = grown;
        }
        PlatformDirEntry* p = &list[n++];
        std::memcpy(p->name, e->d_name, len + 1);
        p->size = (uint64_t)st.st_size;
        p->mtime_ns = (uint64_t)st.st_mtim.tv_sec * 1000000000ull + (uint64_t)st.st_mtim.tv_nsec;
        p->type = S_ISREG(st.st_mode)   ? PLATFORM_DIR_FILE
                  : S_ISDIR(st.st_mode) ? PLATFORM_DIR_FOLDER
                  : S_ISLNK(st.st_mode) ? PLATFORM_DIR_LINK
                                        : PLATFORM_DIR_OTHER;
    }
    closedir(d);
    if (n > 1)
        std::qsort(list, (size_t)n, sizeof *list, [](const void* a, const void* b) {
            return std::strcmp(((const PlatformDirEntry*)a)->name, ((const PlatformDirEntry*)b)->name);
        });
    *out = list;
    return n;
}

int32_t platform_path_exists(const char* path)
{
    struct stat st;
    return path && path[0] != '\0' && lstat(path, &st) == 0 ? 1 : 0;
}

int32_t platform_folder_id(const char* path, PlatformFolderId* id)
{
    struct stat st;
    if (!path || path[0] == '\0' || !id) {
        errno = ENOENT;
        return -1;
    }
    if (stat(path, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    id->device = (uint64_t)st.st_dev;
    id->inode = (uint64_t)st.st_ino;
    return 0;
}

static int32_t fs_copy_out(const char* text, char* buf, uint64_t size)
{
    const size_t len = std::strlen(text);
    if (len == 0 || len + 1 > size)
        return -1;
    std::memcpy(buf, text, len + 1);
    return 0;
}

int32_t platform_canonical_path(const char* path, std::string& out)
{
    out.clear();
    if (!path || path[0] == '\0')
        return -1;
    char* resolved = realpath(path, nullptr);
    if (!resolved)
        return -1;
    out = resolved;
    std::free(resolved);
    return 0;
}

int32_t platform_canonical_path(const char* path, char* buf, uint64_t size)
{
    std::string resolved;
    if (!buf || size < 2 || platform_canonical_path(path, resolved) != 0)
        return -1;
    return fs_copy_out(resolved.c_str(), buf, size);
}

int32_t platform_canonical_path_fd(int32_t fd, std::string& out)
{
    out.clear();
    if (fd < 0)
        return -1;
    struct stat st;
    // An unlinked file has no path left that names it.
    if (fstat(fd, &st) != 0 || st.st_nlink == 0)
        return -1;
    std::string resolved;
    if (platform_read_link(("/proc/self/fd/" + std::to_string(fd)).c_str(), resolved) != 0 || resolved[0] != '/')
        return -1;
    out = std::move(resolved);
    return 0;
}

int32_t platform_canonical_path_fd(int32_t fd, char* buf, uint64_t size)
{
    std::string resolved;
    if (!buf || size < 2 || platform_canonical_path_fd(fd, resolved) != 0)
        return -1;
    return fs_copy_out(resolved.c_str(), buf, size);
}

int64_t platform_read_file_head(const char* path, void* buf, uint64_t max)
{
    if (!path || !buf)
        return -1;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    int64_t got = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        got = 0;
        while ((uint64_t)got < max) {
            const ssize_t n = read(fd, (uint8_t*)buf + got, (size_t)(max - (uint64_t)got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
    }
    close(fd);
    return got;
}

int32_t platform_dir_open(const char* path)
{
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// O_NOFOLLOW with O_DIRECTORY may report a link as ENOTDIR: ask what is
// there so the caller can tell a link from a file.
static int32_t fs_link_errno(int dir_fd, const char* name, int err)
{
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return ELOOP;
    return err;
}

int32_t platform_dir_step(int32_t dir_fd, const char* name, int32_t create)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dir_fd, name, flags);
    if (fd < 0 && errno == ENOENT && create) {
        if (mkdirat(dir_fd, name, 0777) != 0 && errno != EEXIST)
            return -1;
        fd = openat(dir_fd, name, flags);
    }
    if (fd < 0)
        errno = fs_link_errno(dir_fd, name, errno);
    return fd;
}

int32_t platform_file_create_at(int32_t dir_fd, const char* name, int32_t executable)
{
    const int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          executable ? 0777 : 0666);
    if (fd < 0)
        errno = fs_link_errno(dir_fd, name, errno);
    return fd;
}

int32_t platform_symlink_at(const char* target, int32_t dir_fd, const char* name)
{
    return symlinkat(target, dir_fd, name) == 0 ? 0 : -1;
}

int64_t platform_fd_pread(int32_t fd, void* buf, uint64_t size, uint64_t offset)
{
    uint64_t got = 0;
    while (got < size) {
        const size_t chunk = size - got > (uint64_t)(1u << 30) ? (size_t)(1u << 30) : (size_t)(size - got);
        const ssize_t n = pread(fd, (uint8_t*)buf + got, chunk, (off_t)(offset + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        got += (uint64_t)n;
    }
    return (int64_t)got;
}

namespace {

// One folder of a removal walk: who it is, its name in the folder above,
// and its listing while it is among the last few levels (deeper trees
// than descriptors allow come back up by "..", checked against who the
// folder above was).
struct RemoveLevel {
    dev_t dev;
    ino_t ino;
    std::string name;
    DIR* dir;
    bool rescanned;  // listed to its end once since the last removal
};

constexpr size_t kRemoveOpenLevels = 32;

// A folder of the remover's own that refuses its removal (its owner may
// not list it, or not remove what it holds) is given its owner's
// permissions first, as its owner may give them; a link is never followed.
void fs_let_owner_remove(int dir_fd, const char* name, const struct stat& st)
{
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & S_IRWXU) == S_IRWXU)
        return;
    const mode_t mode = (st.st_mode & 07777) | S_IRWXU;
    // Changed through a descriptor of the folder found, never by its name:
    // a link put in its place meanwhile is not followed. One its owner may
    // not even read is reached by a path descriptor, changed through the
    // process's own descriptor table.
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool readable = fd >= 0;
    if (!readable)
        fd = openat(dir_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat now;
    if (fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
        if (readable)
            (void)fchmod(fd, mode);
        else
            (void)chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
    }
    close(fd);
}

} // namespace

void platform_let_owner_remove_at(int32_t dir_fd, const char* name)
{
    struct stat st;
    if (name && fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        fs_let_owner_remove(dir_fd, name, st);
}

namespace {

// Where a removal stopped: the entry's path below the folder the removal
// started in, for the caller to name.
void fs_note_failed(char** failed, const std::vector<RemoveLevel>& levels, size_t upto, const char* leaf)
{
    if (!failed || *failed)
        return;
    std::string p;
    for (size_t i = 0; i < upto && i < levels.size(); ++i)
        p += (p.empty() ? "" : "/") + levels[i].name;
    if (leaf)
        p += (p.empty() ? "" : "/") + std::string(leaf);
    *failed = strdup(p.c_str());
}

DIR* fs_open_listing(int dir_fd, const char* name)
{
    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    DIR* d = fdopendir(fd);
    if (!d)
        close(fd);
    return d;
}

// Gives the folder above levels[k] its listing back.
bool fs_reopen_above(std::vector<RemoveLevel>& levels, size_t k)
{
    RemoveLevel& up = levels[k - 1];
    if (up.dir)
        return true;
    const int fd = openat(dirfd(levels[k].dir), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != up.dev || st.st_ino != up.ino) {
        close(fd);
        errno = EBUSY;  // the tree was moved while it was being removed
        return false;
    }
    up.dir = fdopendir(fd);
    if (!up.dir) {
        close(fd);
        return false;
    }
    up.rescanned = false;
    return true;
}

} // namespace

int32_t platform_remove_tree_at(int32_t dir_fd, const char* name)
{
    return platform_remove_tree_at_naming(dir_fd, name, nullptr);
}

int32_t platform_remove_tree_at_naming(int32_t dir_fd, const char* name, char** failed)
{
    if (failed)
        *failed = nullptr;
    const std::vector<RemoveLevel> none;
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return 0;
        const int e = errno;
        fs_note_failed(failed, none, 0, name);
        errno = e;
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT)
            return 0;
        const int e = errno;
        fs_note_failed(failed, none, 0, name);
        errno = e;
        return -1;
    }
    std::vector<RemoveLevel> levels;
    fs_let_owner_remove(dir_fd, name, st);
    DIR* first = fs_open_listing(dir_fd, name);
    if (!first) {
        const int e = errno;
        fs_note_failed(failed, none, 0, name);
        errno = e;
        return -1;
    }
    levels.push_back(RemoveLevel{st.st_dev, st.st_ino, name, first, false});
    int err = 0;
    while (!levels.empty() && err == 0) {
        RemoveLevel& top = levels.back();
        errno = 0;
        const struct dirent* e = readdir(top.dir);
        if (!e && errno != 0) {
            err = errno;
            fs_note_failed(failed, levels, levels.size(), nullptr);
            break;
        }
        if (!e) {
            // Entries removed during a listing may hide others from it.
            if (!top.rescanned) {
                rewinddir(top.dir);
                top.rescanned = true;
                continue;
            }
            const size_t k = levels.size() - 1;
            if (k > 0 && !fs_reopen_above(levels, k)) {
                err = errno;
                fs_note_failed(failed, levels, k, nullptr);
                break;
            }
            const int above = k > 0 ? dirfd(levels[k - 1].dir) : dir_fd;
            const std::string gone = std::move(top.name);
            closedir(top.dir);
            levels.pop_back();
            if (unlinkat(above, gone.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                err = errno;
                fs_note_failed(failed, levels, levels.size(), gone.c_str());
            } else if (k > 0) {
                levels.back().rescanned = false;
            }
            continue;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        const int here = dirfd(top.dir);
        struct stat cst;
        if (fstatat(here, e->d_name, &cst, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                err = errno;
                fs_note_failed(failed, levels, levels.size(), e->d_name);
            }
            continue;
        }
        if (!S_ISDIR(cst.st_mode)) {
            if (unlinkat(here, e->d_name, 0) != 0 && errno != ENOENT) {
                err = errno;
                fs_note_failed(failed, levels, levels.size(), e->d_name);
            }
            top.rescanned = false;
            continue;
        }
        fs_let_owner_remove(here, e->d_name, cst);
        DIR* sub = fs_open_listing(here, e->d_name);
        if (!sub) {
            err = errno;
            fs_note_failed(failed, levels, levels.size(), e->d_name);
            break;
        }
        levels.push_back(RemoveLevel{cst.st_dev, cst.st_ino, e->d_name, sub, false});
        if (levels.size() > kRemoveOpenLevels) {
            RemoveLevel& old = levels[levels.size() - 1 - kRemoveOpenLevels];
            if (old.dir) {
                closedir(old.dir);
                old.dir = nullptr;
            }
        }
    }
    for (RemoveLevel& l : levels) {
        if (l.dir)
            closedir(l.dir);
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

int32_t platform_remove_tree(const char* path)
{
    if (!path || !path[0]) {
        errno = ENOENT;
        return -1;
    }
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    if (name.empty() || name == "." || name == ".." || name == "/") {
        errno = EINVAL;
        return -1;
    }
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int32_t rc = platform_remove_tree_at(fd, name.c_str());
    const int err = errno;
    close(fd);
    errno = err;
    return rc;
}

namespace {

int fs_copy_file_at(int from_dir, int to_dir, const char* name, mode_t mode)
{
    const int in = openat(from_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return -1;
    // Whatever stands at the name is replaced, not written through.
    struct stat st;
    if (fstatat(to_dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        unlinkat(to_dir, name, 0);
    const int out = openat(to_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    int rc = out < 0 ? -1 : 0;
    static constexpr size_t kPiece = 256u << 10;
    std::vector<uint8_t> buf(rc == 0 ? kPiece : 0);
    for (uint64_t at = 0; rc == 0;) {
        const int64_t n = platform_fd_pread(in, buf.data(), kPiece, at);
        if (n <= 0) {
            rc = n < 0 ? -1 : 0;
            break;
        }
        rc = fs_write_all(out, buf.data(), (uint64_t)n);
        at += (uint64_t)n;
    }
    const int err = errno;
    if (out >= 0 && close(out) != 0 && rc == 0)
        rc = -1;
    close(in);
    if (rc != 0)
        errno = err;
    return rc;
}

// Copies what the folder open as from holds into the folder open as to.
int fs_copy_folder(int from, int to)
{
    const int list_fd = dup(from);
    DIR* d = list_fd < 0 ? nullptr : fdopendir(list_fd);
    if (!d) {
        if (list_fd >= 0)
            close(list_fd);
        return -1;
    }
    int rc = 0;
    while (rc == 0) {
        errno = 0;
        const struct dirent* e = readdir(d);
        if (!e) {
            rc = errno == 0 ? 0 : -1;
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(from, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            rc = -1;
        } else if (S_ISDIR(st.st_mode)) {
            const int sub_from = openat(from, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (mkdirat(to, e->d_name, st.st_mode & 07777) != 0 && errno != EEXIST)
                rc = -1;
            const int sub_to =
                rc == 0 ? openat(to, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
            rc = sub_from < 0 || sub_to < 0 ? -1 : fs_copy_folder(sub_from, sub_to);
            const int err = errno;
            if (sub_from >= 0)
                close(sub_from);
            if (sub_to >= 0)
                close(sub_to);
            errno = err;
        } else if (S_ISLNK(st.st_mode)) {
            std::vector<char> target((size_t)st.st_size + 2);
            const ssize_t n = readlinkat(from, e->d_name, target.data(), target.size() - 1);
            if (n < 0 || (size_t)n >= target.size() - 1) {
                rc = -1;
            } else {
                target[(size_t)n] = '\0';
                struct stat there;
                if (fstatat(to, e->d_name, &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(there.st_mode))
                    unlinkat(to, e->d_name, 0);
                rc = symlinkat(target.data(), to, e->d_name) == 0 ? 0 : -1;
            }
        } else if (S_ISREG(st.st_mode)) {
            rc = fs_copy_file_at(from, to, e->d_name, st.st_mode);
        }
    }
    const int err = errno;
    closedir(d);
    errno = err;
    return rc;
}

} // namespace

int32_t platform_copy_tree(const char* from, const char* to)
{
    if (!from || !to || !from[0] || !to[0]) {
        errno = ENOENT;
        return -1;
    }
    const int src = open(from, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (src < 0)
        return -1;
    platform_make_dirs(to);
    const int dst = open(to, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int32_t rc = dst < 0 ? -1 : fs_copy_folder(src, dst);
    const int err = errno;
    if (dst >= 0)
        close(dst);
    close(src);
    errno = err;
    return rc;
}

int32_t platform_fd_write_all(int32_t fd, const void* data, uint64_t size)
{
    return fs_write_all(fd, static_cast<const uint8_t*>(data), size);
}

int32_t platform_fd_close(int32_t fd)
{
    return close(fd) == 0 || errno == EINTR ? 0 : -1;
}

int32_t platform_fd_write_at(int32_t fd, const void* data, uint64_t size, uint64_t offset)
{
    return fs_write_all_at(fd, static_cast<const uint8_t*>(data), size, true, offset);
}

int32_t platform_fd_finish(int32_t fd, uint64_t size, int32_t sync)
{
    int rc;
    do {
        rc = ftruncate(fd, (off_t)size);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return -1;
    return sync && fsync(fd) != 0 ? -1 : 0;
}
