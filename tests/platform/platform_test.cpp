#include <gtest/gtest.h>

#include "case_names.h"
#include "child_wait.h"
#include "core_files.h"
#include "held_by_child.h"
#include "other_user.h"
#include "replace_cases.h"
#include "test_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/crash.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace {

using kvtest::list_dir;
using kvtest::read_file;
using kvtest::remove_tree;

std::string make_temp_dir() { return kvtest::make_temp_dir("platform"); }

void put_text(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool name_exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}


const char* const kVar = "KV_PLATFORM_TEST_SWITCH";

void set_var(const char* value)
{
    if (value)
        setenv(kVar, value, 1);
    else
        unsetenv(kVar);
}

} // namespace

TEST(PlatformEnv, SwitchRules)
{
    struct Case {
        const char* value; // null: unset
        int32_t flag, default_on, starts_with_1;
    } cases[] = {
        {nullptr, 0, 1, 0}, {"", 0, 1, 0},     {"0", 0, 0, 0},   {"00", 0, 0, 0}, {"0x10", 0, 0, 0},
        {"1", 1, 1, 1},     {"10", 1, 1, 1},   {"yes", 1, 1, 0}, {"2", 1, 1, 0},  {" 1", 1, 1, 0},
    };
    for (const Case& c : cases) {
        set_var(c.value);
        const char* shown = c.value ? c.value : "(unset)";
        EXPECT_EQ(platform_env_flag(kVar), c.flag) << shown;
        EXPECT_EQ(platform_env_default_on(kVar), c.default_on) << shown;
        EXPECT_EQ(platform_env_starts_with_1(kVar), c.starts_with_1) << shown;
    }
    set_var(nullptr);
    EXPECT_EQ(platform_env_get(kVar), nullptr);
    set_var("abc");
    EXPECT_STREQ(platform_env_get(kVar), "abc");
}

TEST(PlatformEnv, Integers)
{
    struct Case {
        const char* value;
        int64_t expected;
    } cases[] = {
        {nullptr, -7},
        {"", -7},
        {"42", 42},
        {"-5", -5},
        {"0x1F", 31},
        {"0X1f", 31},
        {"017", 15},
        {"0", 0},
        {" 12 ", 12},
        {"9223372036854775807", INT64_MAX},
        {"99999999999999999999", -7},
        {"abc", -7},
        {"12abc", -7},
        {"0x", -7},
        {"08", -7},
    };
    for (const Case& c : cases) {
        set_var(c.value);
        EXPECT_EQ(platform_env_int(kVar, -7), c.expected) << (c.value ? c.value : "(unset)");
    }
}

TEST(PlatformEnv, CachedSwitchIsReadOnce)
{
    int32_t cache = -1;
    set_var("1");
    EXPECT_EQ(platform_env_cached(&cache, kVar, platform_env_flag), 1);
    set_var("0");
    EXPECT_EQ(platform_env_cached(&cache, kVar, platform_env_flag), 1);
    EXPECT_EQ(cache, 1);
}

TEST(PlatformFs, AtomicWriteReplacesContentAndLeavesNoTemporaryFile)
{
    const std::string dir = make_temp_dir();
    const std::string target = dir + "/state.bin";
    ASSERT_EQ(platform_write_file_atomic(target.c_str(), "first version", 13), 0);
    EXPECT_EQ(read_file(target), "first version");

    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = (char)(i * 7);
    ASSERT_EQ(platform_write_file_atomic(target.c_str(), big.data(), big.size()), 0);
    EXPECT_EQ(read_file(target), big);

    ASSERT_EQ(platform_write_file_atomic(target.c_str(), nullptr, 0), 0);
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"state.bin"});

    std::remove(target.c_str());
    rmdir(dir.c_str());
}

TEST(PlatformFs, AtomicWriteFailureLeavesNothing)
{
    const std::string dir = make_temp_dir();

    // Missing folder: nothing is created anywhere.
    errno = 0;
    EXPECT_EQ(platform_write_file_atomic((dir + "/missing/file.bin").c_str(), "x", 1), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(list_dir(dir).empty());

    // The rename fails when the target is a non-empty folder: the temporary
    // file is removed and the folder stays as it was.
    const std::string target = dir + "/busy";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(platform_write_file_atomic((target + "/inner").c_str(), "keep", 4), 0);
    EXPECT_EQ(platform_write_file_atomic(target.c_str(), "new", 3), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"busy"});
    EXPECT_EQ(read_file(target + "/inner"), "keep");

    EXPECT_EQ(platform_write_file_atomic(nullptr, "x", 1), -1);
    EXPECT_EQ(platform_write_file_atomic("", "x", 1), -1);

    std::remove((target + "/inner").c_str());
    rmdir(target.c_str());
    rmdir(dir.c_str());
}

TEST(PlatformFs, ExeDirIsTheFolderOfThisProgram)
{
    char dir[PATH_MAX];
    ASSERT_EQ(platform_exe_dir(dir, sizeof dir), 0);
    struct stat st;
    ASSERT_EQ(stat(dir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    size_t len = std::strlen(dir);
    ASSERT_GT(len, 1u);
    EXPECT_NE(dir[len - 1], '/');

    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    EXPECT_EQ(std::string(exe).substr(0, len + 1), std::string(dir) + "/");

    char small[4];
    EXPECT_EQ(platform_exe_dir(small, sizeof small), -1);
    EXPECT_EQ(platform_exe_dir(nullptr, 100), -1);
}

TEST(PlatformFs, BareFileNames)
{
    struct Case {
        const char* name;
        int32_t bare;
    } cases[] = {
        {"event_ring.json", 1}, {"a", 1},   {"...", 1},  {".hidden", 1}, {"a..b", 1}, {"x y.txt", 1},
        {nullptr, 0},           {"", 0},    {".", 0},    {"..", 0},      {"../x", 0}, {"a/b", 0},
        {"/abs", 0},            {"dir/", 0}, {"a\\b", 0}, {"line\nbreak", 0}, {"tab\t", 0}, {"del\x7f", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform_is_bare_file_name(c.name), c.bare) << (c.name ? c.name : "(null)");
}

TEST(PlatformFs, PathJoin)
{
    struct Case {
        const char* dir;
        const char* name;
        const char* joined; // null: does not fit
    } cases[] = {
        {"/tmp", "a.json", "/tmp/a.json"},
        {"/tmp/", "a.json", "/tmp/a.json"},
        {"", "a.json", "a.json"},
        {nullptr, "a.json", "a.json"},
        {"/", "a", "/a"},
        {"/very/long/folder", "name.json", nullptr},
    };
    for (const Case& c : cases) {
        char buf[16];
        int32_t rc = platform_path_join(buf, sizeof buf, c.dir, c.name);
        if (c.joined) {
            EXPECT_EQ(rc, 0) << c.joined;
            EXPECT_STREQ(buf, c.joined);
        } else {
            EXPECT_EQ(rc, -1);
        }
    }
    char exact[6];
    EXPECT_EQ(platform_path_join(exact, sizeof exact, "ab", "cd"), 0); // "ab/cd" plus terminator
    EXPECT_EQ(platform_path_join(exact, sizeof exact, "ab", "cde"), -1);
}

// Folders are made where they are named: a '\' is a letter on Linux, and a
// path is made whole or not at all, never under a cut name.
struct MakeDirsCase {
    const char* name;
    // The folder asked for, below the scratch folder.
    std::string (*below)(const std::string& dir);
    bool made;
};

void PrintTo(const MakeDirsCase& c, std::ostream* os) { *os << c.name; }

class PlatformMakeDirs : public ::testing::TestWithParam<MakeDirsCase> {};

TEST_P(PlatformMakeDirs, MakesTheNamedFolderAndNothingBesideIt)
{
    const MakeDirsCase& c = GetParam();
    const std::string dir = make_temp_dir();
    const std::string target = c.below(dir);
    ASSERT_FALSE(target.empty());
    errno = 0;
    const int32_t rc = platform_make_dirs((target + "/").c_str());
    struct stat st;
    if (c.made) {
        EXPECT_EQ(rc, 0) << std::strerror(errno);
        EXPECT_TRUE(stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << target;
        // Asked again for a folder that is there: fine.
        EXPECT_EQ(platform_make_dirs(target.c_str()), 0);
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
    }
    // Only the first name of the target stands in the scratch folder (or
    // nothing, when it was refused).
    const std::string first = target.substr(dir.size() + 1, target.find('/', dir.size() + 1) - dir.size() - 1);
    std::vector<std::string> expected;
    if (c.made)
        expected.push_back(first);
    EXPECT_EQ(list_dir(dir), expected);
    remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(
    PlatformFs, PlatformMakeDirs,
    ::testing::Values(
        MakeDirsCase{"BackslashIsALetter", [](const std::string& d) { return d + "/Games\\Vale Cairn/saves"; },
                     true},
        MakeDirsCase{"SixHundredBytes", [](const std::string& d) { return kvtest::long_folder_path(d, 600, false); },
                     true},
        MakeDirsCase{"FourThousandBytesStillFit",
                     [](const std::string& d) { return kvtest::long_folder_path(d, 4095, false); }, true},
        MakeDirsCase{"PastThePathLimitIsRefused",
                     [](const std::string& d) { return kvtest::long_folder_path(d, 4200, false); }, false},
        MakeDirsCase{"ANameOverTheLimitIsRefused",
                     [](const std::string& d) { return d + "/" + std::string(256, 'n') + "/x"; }, false}),
    [](const ::testing::TestParamInfo<MakeDirsCase>& info) { return std::string(info.param.name); });

TEST(PlatformFs, PathRefusalNamesWhatDoesNotFit)
{
    EXPECT_EQ(platform_path_refusal("/a\\b/card1.mcd"), nullptr);
    EXPECT_EQ(platform_path_refusal(("/" + std::string(255, 'n')).c_str()), nullptr);
    std::string longest;
    while (longest.size() < 4095)
        longest += "/" + std::string(std::min<size_t>(200, 4095 - longest.size() - 1), 'p');
    ASSERT_EQ(longest.size(), 4095u);
    EXPECT_EQ(platform_path_refusal(longest.c_str()), nullptr);
    EXPECT_STREQ(platform_path_refusal((longest + "p").c_str()), "its name is too long (at most 4095 bytes)");
    EXPECT_STREQ(platform_path_refusal(("/" + std::string(256, 'n') + "/x").c_str()),
                 "a name in it is too long (at most 255 bytes between slashes)");
}

// A save writes a temporary file beside its target first, with a longer
// name: the refusal says no exactly where such a save cannot land, for a
// short last name and for one near NAME_MAX (whose temporary name is cut).
TEST(PlatformFs, SavedPathRefusalSaysNoExactlyWhereASaveCannotLand)
{
    const std::string top = make_temp_dir();
    struct Case {
        std::string name; // the last name
        size_t length;    // of the whole path
    };
    const std::string card = "card1.mcd";
    const std::string near_max(250, 'n');
    const Case cases[] = {{card, 4000}, {card, 4066}, {card, 4067}, {card, 4068}, {card, 4095},
                          {near_max, 4080}, {near_max, 4090}, {near_max, 4095}};
    size_t refused_at = 0;
    for (const Case& c : cases) {
        const std::string dir = kvtest::long_folder_path(top, c.length - c.name.size() - 1);
        ASSERT_FALSE(dir.empty());
        const std::string path = dir + "/" + c.name;
        ASSERT_EQ(path.size(), c.length);
        SCOPED_TRACE(c.name.size() == card.size() ? "card1.mcd at " + std::to_string(c.length)
                                                  : "a 250-byte name at " + std::to_string(c.length));
        const char* why = platform_saved_path_refusal(path.c_str());
        EXPECT_EQ(platform_path_refusal(path.c_str()), nullptr);
        const int saved = platform_write_file_atomic(path.c_str(), "x", 1);
        const int err = errno;
        EXPECT_EQ(saved == 0, why == nullptr) << (why ? why : "") << " / " << std::strerror(err);
        if (why && c.name == card && refused_at == 0) {
            refused_at = c.length;
            EXPECT_STREQ(why, "its name is too long to be saved (at most 4067 bytes: a save first writes a "
                              "temporary file with a longer name beside it)");
        }
    }
    EXPECT_EQ(refused_at, 4068u);
    EXPECT_STREQ(platform_saved_path_refusal((std::string(4096, 'p')).c_str()),
                 "its name is too long (at most 4095 bytes)");
    remove_tree(top);
}

TEST(PlatformFs, ReadFileLimitedTakesOnlyRegularFilesWithinTheCap)
{
    const std::string dir = make_temp_dir();
    const std::string empty = dir + "/empty", four = dir + "/four", fifo = dir + "/fifo";
    std::ofstream(empty).close();
    std::ofstream(four) << "abcd";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        uint64_t cap;
        const char* why;
    };
    const Case refused[] = {
        {dir + "/missing", 16, "not a regular file"},
        {dir, 16, "not a regular file"},
        {fifo, 16, "not a regular file"}, // must not block in open
        {empty, 16, "file size out of range"},
        {four, 3, "file size out of range"},
    };
    for (const Case& c : refused) {
        uint64_t size = 99;
        const char* why = nullptr;
        EXPECT_EQ(platform_read_file_limited(c.path.c_str(), c.cap, &size, &why), nullptr) << c.path;
        EXPECT_EQ(size, 0u) << c.path;
        EXPECT_STREQ(why, c.why) << c.path;
    }
    uint64_t size = 0;
    uint8_t* data = platform_read_file_limited(four.c_str(), 4, &size, nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string((const char*)data, (size_t)size), "abcd");
    std::free(data);
    kvtest::remove_tree(dir);
}

TEST(PlatformFs, RegularFileReadRefusesLinksInsteadOfFollowingThem)
{
    const std::string dir = make_temp_dir();
    const std::string four = dir + "/four", link = dir + "/link", fifo = dir + "/fifo";
    std::ofstream(four) << "abcd";
    ASSERT_EQ(symlink(four.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {link, fifo}) {
        uint64_t size = 99;
        const char* why = nullptr;
        EXPECT_EQ(platform_read_regular_file_limited(path.c_str(), 16, &size, &why), nullptr) << path;
        EXPECT_EQ(size, 0u) << path;
        EXPECT_STREQ(why, "not a regular file") << path;
    }
    uint64_t size = 0;
    uint8_t* data = platform_read_regular_file_limited(four.c_str(), 4, &size, nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string((const char*)data, (size_t)size), "abcd");
    std::free(data);
    data = platform_read_file_limited(link.c_str(), 4, &size, nullptr); // the plain read follows it
    ASSERT_NE(data, nullptr);
    std::free(data);
    kvtest::remove_tree(dir);
}

TEST(PlatformFs, AtomicWriteFollowsLinksAndKeepsPermissionBits)
{
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/config.ini";
    kvtest::expect_replace_keeps_setup(path, "old", [&] { return platform_write_file_atomic(path.c_str(), "new", 3) == 0; });
    kvtest::expect_replace_keeps_setup(path, "old",
                                       [&] { return platform_write_file_atomic_unsynced(path.c_str(), "new", 3) == 0; });

    // A chain of links ends at its last target; a loop is refused.
    const std::string a = dir + "/a", b = dir + "/b", real = dir + "/real";
    ASSERT_EQ(symlink("b", a.c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), b.c_str()), 0);
    ASSERT_EQ(platform_write_file_atomic(a.c_str(), "chain", 5), 0);
    EXPECT_EQ(read_file(real), "chain");
    std::remove(real.c_str());
    ASSERT_EQ(symlink("a", real.c_str()), 0);
    errno = 0;
    EXPECT_EQ(platform_write_file_atomic(a.c_str(), "loop", 4), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"a", "b", "real"}));
    remove_tree(dir);
}

// A store names a pipe, a socket or a device (a settings file linked to
// /dev/null): the node stays where it is and the write fails; a folder too.
TEST(PlatformFs, AtomicWriteNeverReplacesWhatIsNoFile)
{
    const std::string dir = make_temp_dir();
    const std::string fifo = dir + "/fifo", folder = dir + "/folder", link = dir + "/settings.toml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (const std::string& node : {fifo, folder}) {
        SCOPED_TRACE(node);
        std::remove(link.c_str());
        ASSERT_EQ(symlink(node.c_str(), link.c_str()), 0);
        for (const std::string& target : {link, node}) {
            errno = 0;
            EXPECT_EQ(platform_write_file_atomic(target.c_str(), "new", 3), -1);
            EXPECT_EQ(errno, node == folder ? EISDIR : EINVAL);
            EXPECT_EQ(platform_write_file_atomic_unsynced(target.c_str(), "new", 3), -1);
        }
    }
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"fifo", "folder", "settings.toml"}));
    remove_tree(dir);
}

// A 0640 file that one more user reads through an ACL stays readable by
// that user after a store; the store itself is done by a writer that is
// not root, who cannot give the file back to its owner but keeps its group
// (a group it belongs to) and the ACL.
TEST(PlatformFs, AtomicWriteKeepsWhoMayReadTheFile)
{
    KV_SKIP_UNLESS_ROOT("acts as two other users and gives them the file and its folder");
    const std::string dir = make_temp_dir();
    const uid_t reader = 4545, writer = 4646;
    const gid_t group = 4747;
    ASSERT_EQ(chown(dir.c_str(), writer, writer), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    const std::string path = dir + "/shared.toml";
    {
        std::ofstream(path) << "old";
    }
    ASSERT_EQ(chown(path.c_str(), 0, group), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const std::string acl = kvtest::access_acl_granting_read(reader);
    ASSERT_EQ(setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
    const auto reads = [&](const char* want) {
        return kvtest::as_other_user(dir_fd, reader, {}, [&] {
            char buf[16] = {};
            const int fd = open("shared.toml", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return 1;
            const ssize_t n = read(fd, buf, sizeof buf - 1);
            close(fd);
            return n >= 0 && std::string(buf) == want ? 0 : 2;
        });
    };
    ASSERT_EQ(reads("old"), 0) << "the ACL lets the reader in before any store";

    ASSERT_EQ(platform_write_file_atomic(path.c_str(), "root", 4), 0);
    EXPECT_EQ(reads("root"), 0) << "after a store by root";

    EXPECT_EQ(kvtest::as_other_user(dir_fd, writer, {group},
                            [] { return platform_write_file_atomic("shared.toml", "user", 4) == 0 ? 0 : 3; }),
              0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, writer) << "only root gives a file away";
    EXPECT_EQ(st.st_gid, group) << "the writer belongs to the file's group and keeps it";
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(reads("user"), 0) << "after a store by a writer that is not root";
    close(dir_fd);
    remove_tree(dir);
}

// What a report's name may hold when the program writes it again.
struct ReportNameCase {
    const char* name;
    void (*plant)(const std::string& path, const std::string& other);
    int err; // 0: the write replaces the name
    mode_t kept_mode; // the mode an earlier report keeps, 0: a new file's
};

void PrintTo(const ReportNameCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

void plant_nothing(const std::string&, const std::string&) {}
void plant_file(const std::string& path, const std::string&)
{
    std::ofstream(path) << "the last report";
}
void plant_private_file(const std::string& path, const std::string& other)
{
    plant_file(path, other);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
}
void plant_group_file(const std::string& path, const std::string& other)
{
    plant_file(path, other);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
}
void plant_link(const std::string& path, const std::string& other) { ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0); }
void plant_dangling_link(const std::string& path, const std::string& other)
{
    ASSERT_EQ(symlink((other + ".missing").c_str(), path.c_str()), 0);
}
void plant_fifo(const std::string& path, const std::string&) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }
void plant_folder(const std::string& path, const std::string&) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }

class ReportFile : public ::testing::TestWithParam<ReportNameCase> {};

// A report replaces its own name: what stood there is never opened (a FIFO
// would hold the writer) or written through (a link's target keeps its
// bytes), and a failure leaves no temporary file.
TEST_P(ReportFile, ReplacesItsNameNeverWhatIsThere)
{
    const ReportNameCase& c = GetParam();
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/report.json", other = dir + "/other.txt";
    std::ofstream(other) << "someone else's";
    c.plant(path, other);
    const std::vector<std::string> before = list_dir(dir);
    for (const int32_t sync : {1, 0}) {
        errno = 0;
        const int32_t rc = platform_write_report_file(path.c_str(), "{}\n", 3, sync);
        if (c.err == 0) {
            EXPECT_EQ(rc, 0) << std::strerror(errno);
            struct stat st;
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            ASSERT_TRUE(S_ISREG(st.st_mode)); // reading a FIFO would wait for a writer
            const mode_t mask = umask(0);
            umask(mask);
            EXPECT_EQ(st.st_mode & 0777, c.kept_mode ? c.kept_mode : 0666 & ~mask);
            EXPECT_EQ(read_file(path), "{}\n");
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, c.err);
            EXPECT_EQ(list_dir(dir), before);
        }
    }
    EXPECT_EQ(read_file(other), "someone else's");
    remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(WhatIsThere, ReportFile,
                         ::testing::Values(ReportNameCase{"Nothing", plant_nothing, 0, 0},
                                           ReportNameCase{"AnEarlierReport", plant_file, 0, 0},
                                           ReportNameCase{"AnEarlierPrivateReport", plant_private_file, 0, 0600},
                                           ReportNameCase{"AnEarlierReportForTheGroup", plant_group_file, 0, 0640},
                                           ReportNameCase{"ALinkToAnotherFile", plant_link, 0, 0},
                                           ReportNameCase{"ALinkToNothing", plant_dangling_link, 0, 0},
                                           ReportNameCase{"AFifo", plant_fifo, 0, 0},
                                           ReportNameCase{"AFolder", plant_folder, EISDIR, 0}),
                         kvtest::CaseName());

// The crash path's report writer holds its temporary name in room of its
// own (no allocation there): a name that would not fit the system, or that
// room, is refused, and nothing is left behind.
TEST(PlatformFs, AReportWhoseNamesTheSystemCannotTakeIsRefusedWithNothingLeft)
{
    const std::string dir = make_temp_dir();
    // The report's own name fits; its temporary name beside it would not.
    const std::string near = kvtest::long_folder_path(dir, 4070);
    const std::string report = near + "/report.json";
    ASSERT_LT(report.size(), 4096u);
    errno = 0;
    EXPECT_EQ(platform_write_report_file(report.c_str(), "x", 1, 1), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // A folder past what the system opens by name.
    const std::string past = kvtest::long_folder_path(dir, 4200);
    errno = 0;
    EXPECT_EQ(platform_write_report_file((past + "/report.json").c_str(), "x", 1, 1), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // Room too small for the temporary name.
    char small[16];
    errno = 0;
    EXPECT_EQ(platform_create_report_file((dir + "/report.json").c_str(), small, sizeof small), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    for (const std::string& e : kvtest::tree_entries(dir))
        EXPECT_EQ(e.find(".json"), std::string::npos) << "left behind: " << e.substr(e.size() > 80 ? e.size() - 80 : 0);
    remove_tree(dir);
}

TEST(PlatformFs, ReportFileInAMissingFolderFailsWithNothingLeft)
{
    const std::string dir = make_temp_dir();
    errno = 0;
    EXPECT_EQ(platform_write_report_file((dir + "/gone/report.json").c_str(), "x", 1, 1), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(list_dir(dir).empty());
    remove_tree(dir);
}

// A tree far deeper than a path can name (and than the walk keeps folders
// open), a wide folder, and links to what lies outside: all of the tree
// goes, nothing a link leads to is touched, and a missing name or a plain
// file is removed as well.
TEST(PlatformFs, RemoveTreeTakesAnyDepthAndFollowsNoLink)
{
    const std::string dir = make_temp_dir();
    const std::string outside = dir + "/outside", tree = dir + "/tree";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(platform_write_file_atomic((outside + "/keep").c_str(), "keep", 4), 0);
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    kvtest::make_deep_tree(tree, 90);
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(platform_write_file_atomic((tree + "/wide" + std::to_string(i)).c_str(), "w", 1), 0);
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/to-folder").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (tree + "/to-file").c_str()), 0);
    ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0600), 0);

    EXPECT_EQ(platform_remove_tree(tree.c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"outside"});
    EXPECT_EQ(read_file(outside + "/keep"), "keep");
    EXPECT_EQ(platform_remove_tree(tree.c_str()), 0);

    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(symlink("outside", (dir + "/link").c_str()), 0);
    EXPECT_EQ(platform_remove_tree_at(fd, "link"), 0);
    EXPECT_EQ(platform_remove_tree_at(fd, "outside"), 0);
    close(fd);
    EXPECT_TRUE(list_dir(dir).empty());
    remove_tree(dir);
}

// Folders its owner may not list or change (mode 0 or read-only, as an
// archive may unpack them) are removed by that owner all the same; a
// read-only folder a link leads to outside the tree keeps its mode and
// what it holds. The owner is a user whom permission bits bind (as root,
// another user the tree is given to).
TEST(PlatformFs, RemoveTreeTakesItsOwnersReadOnlyFolders)
{
    const std::string dir = make_temp_dir();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string tree = dir + "/tree", outside = dir + "/outside";
    for (const std::string& d : {tree, tree + "/ro", tree + "/ro/closed", outside})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    for (const std::string& f : {tree + "/ro/a", tree + "/ro/closed/b", outside + "/keep"})
        ASSERT_EQ(platform_write_file_atomic(f.c_str(), "x", 1), 0) << f;
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/ro/to-outside").c_str()), 0);
    if (kvtest::has_root_powers()) {
        for (const std::string& p : {dir, tree, tree + "/ro", tree + "/ro/a", tree + "/ro/closed", tree + "/ro/closed/b",
                                     tree + "/ro/to-outside", outside, outside + "/keep"})
            ASSERT_EQ(lchown(p.c_str(), kvtest::kOtherUser, kvtest::kOtherUser), 0) << p;
    }
    ASSERT_EQ(chmod((tree + "/ro/closed").c_str(), 0), 0);
    ASSERT_EQ(chmod((tree + "/ro").c_str(), 0555), 0);
    ASSERT_EQ(chmod(tree.c_str(), 0555), 0);
    ASSERT_EQ(chmod(outside.c_str(), 0555), 0);
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    const std::string said_dir = make_temp_dir();
    const int said_fd = open((said_dir + "/said").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(said_fd, 0);
    const int status = kvtest::as_unprivileged(dir_fd, [&] {
        // The process is the user's own again, as a player's is from its
        // start: its descriptors can be named.
        prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        char* failed = nullptr;
        const int own = platform_remove_tree_at_naming(dir_fd, "tree", &failed);
        dprintf(said_fd, "%d %s", own, failed ? failed : "(none)");
        std::free(failed);
        return 0;
    });
    close(said_fd);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(said_dir + "/said"), "0 (none)");
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"outside"}));
    struct stat st;
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u) << "a folder outside the tree is not the removal's to change";
    EXPECT_EQ(read_file(outside + "/keep"), "x");
    close(dir_fd);
    remove_tree(dir);
    remove_tree(said_dir);
}

// What another user's folder keeps from a removal is named, with the
// reason.
TEST(PlatformFs, RemoveTreeNamesWhatAnotherUsersFolderKeeps)
{
    KV_SKIP_UNLESS_ROOT("a folder of another user than the one removing");
    const std::string dir = make_temp_dir();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string other = dir + "/other";
    for (const std::string& d : {other, other + "/theirs"})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    ASSERT_EQ(platform_write_file_atomic((other + "/theirs/c").c_str(), "x", 1), 0);
    const uid_t owner = kvtest::kOtherUser;
    for (const std::string& p : {dir, other})
        ASSERT_EQ(lchown(p.c_str(), owner, owner), 0) << p;
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    const std::string said_dir = make_temp_dir();
    const int said_fd = open((said_dir + "/said").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(said_fd, 0);
    const int status = kvtest::as_other_user(dir_fd, owner, {}, [&] {
        prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        char* failed = nullptr;
        const int theirs = platform_remove_tree_at_naming(dir_fd, "other", &failed);
        const int err = errno;
        dprintf(said_fd, "%d %s %s", theirs, failed ? failed : "(none)", std::strerror(err));
        std::free(failed);
        return 0;
    });
    close(said_fd);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(said_dir + "/said"), std::string("-1 other/theirs/c ") + std::strerror(EACCES));
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"other"}));
    close(dir_fd);
    remove_tree(dir);
    remove_tree(said_dir);
}

// A tree copied as it stands: folders, files with their modes, links as
// links; what stands at a name in the copy is replaced, and a link there is
// never written through.
TEST(PlatformFs, CopyTreeKeepsLinksAndNeverWritesThroughOne)
{
    const std::string dir = make_temp_dir();
    const std::string from = dir + "/from", to = dir + "/to", outside = dir + "/outside";
    ASSERT_EQ(mkdir(from.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((from + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(platform_write_file_atomic((from + "/bin/tool").c_str(), "tool", 4), 0);
    ASSERT_EQ(chmod((from + "/bin/tool").c_str(), 0755), 0);
    ASSERT_EQ(symlink("tool", (from + "/bin/alias").c_str()), 0);
    ASSERT_EQ(platform_write_file_atomic((from + "/note").c_str(), "new", 3), 0);
    ASSERT_EQ(platform_write_file_atomic(outside.c_str(), "outside", 7), 0);
    ASSERT_EQ(mkdir(to.c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (to + "/note").c_str()), 0);

    ASSERT_EQ(platform_copy_tree(from.c_str(), to.c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(read_file(to + "/bin/tool"), "tool");
    struct stat st;
    ASSERT_EQ(stat((to + "/bin/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    char target[16] = {};
    EXPECT_EQ(readlink((to + "/bin/alias").c_str(), target, sizeof target - 1), 4);
    EXPECT_STREQ(target, "tool");
    ASSERT_EQ(lstat((to + "/note").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(to + "/note"), "new");
    EXPECT_EQ(read_file(outside), "outside");
    EXPECT_EQ(platform_copy_tree((dir + "/missing").c_str(), (dir + "/copy").c_str()), -1);
    remove_tree(dir);
}

// The temporary name beside a target whose own name is near NAME_MAX must
// still be a valid name.
TEST(PlatformFs, AtomicWriteReplacesFilesWithNamesUpToNameMax)
{
    const std::string dir = make_temp_dir();
    for (const size_t len : {size_t(200), size_t(238), size_t(239), size_t(250), size_t(NAME_MAX)}) {
        SCOPED_TRACE(len);
        const std::string path = dir + "/" + std::string(len - 5, 'n') + ".toml";
        ASSERT_EQ(platform_write_file_atomic(path.c_str(), "first", 5), 0) << std::strerror(errno);
        ASSERT_EQ(platform_write_file_atomic_unsynced(path.c_str(), "second", 6), 0) << std::strerror(errno);
        EXPECT_EQ(read_file(path), "second");
        EXPECT_EQ(list_dir(dir).size(), 1u);
        std::remove(path.c_str());
    }
    remove_tree(dir);
}

// The one open of files the player names: only a regular file opens, and a
// FIFO (with or without a writer), a device or a folder is refused at once.
TEST(PlatformFs, RegularFileOpenNeverWaitsAndTakesOnlyRegularFiles)
{
    const std::string dir = make_temp_dir();
    const std::string four = dir + "/four", fifo = dir + "/fifo", zero_link = dir + "/zero";
    std::ofstream(four) << "abcd";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", zero_link.c_str()), 0);
    const struct {
        std::string path;
        int append;
        int err;
    } refused[] = {
        {dir + "/missing", 0, ENOENT}, {dir, 0, EISDIR},       {fifo, 0, ENODEV}, {fifo, 1, ENODEV},
        {"/dev/zero", 0, ENODEV},      {zero_link, 0, ENODEV}, {zero_link, 1, ENODEV},
    };
    for (const auto& c : refused) {
        uint64_t size = 99;
        errno = 0;
        EXPECT_EQ(platform_open_regular_file(c.path.c_str(), c.append, &size), -1) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
        EXPECT_EQ(size, 0u) << c.path;
        EXPECT_EQ(platform_fopen_regular_file(c.path.c_str(), c.append, nullptr), nullptr) << c.path;
    }
    EXPECT_STREQ(platform_file_refusal(EISDIR), "is a folder, not a file");

    uint64_t size = 0;
    FILE* f = platform_fopen_regular_file(four.c_str(), 0, &size);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(fcntl(fileno(f), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0);
    char buf[8] = {0};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 4u);
    std::fclose(f);
    f = platform_fopen_regular_file((dir + "/log").c_str(), 1, nullptr);
    ASSERT_NE(f, nullptr);
    std::fputs("line\n", f);
    std::fclose(f);
    EXPECT_EQ(read_file(dir + "/log"), "line\n");
    remove_tree(dir);
}

// Logs and locks the program keeps: whatever stands at the name that the
// program did not make (a link, to a file or to a device, a FIFO, a
// folder) is refused at once and left as it was, and nothing is written
// anywhere else.
struct OwnFileCase {
    const char* name;
    void (*plant)(const std::string& path, const std::string& elsewhere);
    int err;
};

void PrintTo(const OwnFileCase& c, std::ostream* os) { *os << c.name; }

class OwnFileOpen : public ::testing::TestWithParam<OwnFileCase> {};

TEST_P(OwnFileOpen, RefusesWhatTheProgramDidNotMake)
{
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/run.log", elsewhere = dir + "/elsewhere.txt";
    std::ofstream(elsewhere) << "keep";
    GetParam().plant(path, elsewhere);
    struct stat before;
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    for (int append : {0, 1}) {
        uint64_t size = 99;
        errno = 0;
        EXPECT_EQ(platform_open_own_file(path.c_str(), append, &size), -1) << append;
        EXPECT_EQ(errno, GetParam().err) << append;
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(platform_fopen_own_file(path.c_str(), append, nullptr), nullptr);
    }
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(elsewhere), "keep");
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"elsewhere.txt", "run.log"}));
    remove_tree(dir);
}

const OwnFileCase kOwnFileCases[] = {
    {"link_to_a_file", [](const std::string& p, const std::string& e) { ASSERT_EQ(symlink(e.c_str(), p.c_str()), 0); },
     ELOOP},
    {"link_to_nothing",
     [](const std::string& p, const std::string& e) { ASSERT_EQ(symlink((e + ".new").c_str(), p.c_str()), 0); },
     ELOOP},
    {"link_to_dev_null", [](const std::string& p, const std::string&) { ASSERT_EQ(symlink("/dev/null", p.c_str()), 0); },
     ELOOP},
    {"fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, ENODEV},
    {"folder", [](const std::string& p, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, EISDIR},
};

INSTANTIATE_TEST_SUITE_P(Table, OwnFileOpen, ::testing::ValuesIn(kOwnFileCases),
                         [](const ::testing::TestParamInfo<OwnFileCase>& i) { return std::string(i.param.name); });

TEST(PlatformFs, OwnFileIsCreatedAppendedAndReadBack)
{
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/run.log";
    uint64_t size = 99;
    FILE* f = platform_fopen_own_file(path.c_str(), 1, &size);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(fcntl(fileno(f), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0);
    std::fputs("one\n", f);
    std::fclose(f);
    const int fd = platform_open_own_file(path.c_str(), 1, &size);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(size, 4u);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(write(fd, "two\n", 4), 4); // appended whatever the offset
    char head[3] = {0};
    EXPECT_EQ(pread(fd, head, sizeof head, 0), 3);
    EXPECT_EQ(std::string(head, 3), "one");
    close(fd);
    EXPECT_EQ(read_file(path), "one\ntwo\n");
    remove_tree(dir);
}

TEST(PlatformFs, NullDeviceIsTheCharacterDevice)
{
    const int fd = platform_open_null_device();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(write(fd, "x", 1), 1);
    close(fd);
}

// The two writers that replace a file through a temporary one beside it:
// the atomic store and the report writer (whose name itself is replaced).
struct TempWriterCase {
    const char* name;
    int32_t (*write)(const char* path, const void* data, uint64_t size);
};

void PrintTo(const TempWriterCase& c, std::ostream* os) { *os << c.name; }

int32_t write_report_synced(const char* path, const void* data, uint64_t size)
{
    return platform_write_report_file(path, data, size, 1);
}
int32_t write_report_unsynced(const char* path, const void* data, uint64_t size)
{
    return platform_write_report_file(path, data, size, 0);
}

class DeadTemps : public ::testing::TestWithParam<TempWriterCase> {};

// The marked name the writers give their temporary files for name, with
// the suffix given.
std::string marked(const std::string& name, const std::string& suffix)
{
    return "." + name + ".kestrovan-" + suffix + ".tmp";
}

// What writers killed mid-write left in a folder goes at the run's first
// write there: the names with the writers' mark (for any target), when no
// live writer holds them. A writer in another process, stopped between its
// create and its rename, keeps its file until it is killed; a later write
// of the same run does not read the folder again; nothing else in the
// folder is ever touched, not even the unmarked names earlier versions gave
// (a player's file of the same shape cannot be told from them).
TEST_P(DeadTemps, TheRunsFirstWriteRemovesWhatKilledWritersLeftAndNothingElse)
{
    const auto write = GetParam().write;
    const std::string dir = make_temp_dir();
    const std::string card = dir + "/card1.mcd";
    platform_forget_swept_folders();
    ASSERT_EQ(write(card.c_str(), "old", 3), 0);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"card1.mcd"});
    const std::string big(4u << 20, 'w');
    std::fflush(nullptr);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        for (;;)
            write(card.c_str(), big.data(), big.size());
    }
    // Stopped where its file is there and written into, so past its lock:
    // one still empty may lie between its create and its lock, and is left
    // alone (taking its lock here would hold the writer up). Its files are
    // counted as they are seen, so a writer slow to start is waited for,
    // and one that never holds its file fails the test soon.
    std::string live;
    int seen = 0;
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + kvtest::kChildSafety;
    while (live.empty() && seen < 500 && std::chrono::steady_clock::now() < until) {
        kill(writer, SIGSTOP);
        if (waitpid(writer, &status, WUNTRACED) != writer || !WIFSTOPPED(status))
            break;
        for (const std::string& name : list_dir(dir)) {
            const int fd = name == "card1.mcd" ? -1 : open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            struct stat st;
            if (fstat(fd, &st) == 0 && st.st_size > 0) {
                ++seen;
                if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
                    live = name;
            }
            close(fd);
        }
        if (live.empty())
            kill(writer, SIGCONT);
    }
    if (live.empty()) {
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
    }
    ASSERT_FALSE(live.empty()) << "the writer was never caught holding its file mid-write (" << seen
                               << " files seen; status " << std::hex << status << ")";
    EXPECT_EQ(live.rfind(".card1.mcd.kestrovan-", 0), 0u) << live;

    const std::vector<std::string> kept = {
        "card1.mcd.Dead0dead0XY.tmp",          "card1.mcd.MyBackup2026.tmp",
        "card1.mcd.kestrovan-abcdefghijkl.tmp", marked("card1.mcd", "abcdefghijk"),
        marked("card1.mcd", "abcdefghijklm"),  marked("card1.mcd", "abcdefghij-l"),
        marked("card1.mcd", "abcdefghijkl") + ".bak", marked("card1.mcd", "folder123456"),
        marked("card1.mcd", "fifo12345678"),
    };
    for (const std::string& name : kept) {
        if (name.find("folder") != std::string::npos)
            ASSERT_EQ(mkdir((dir + "/" + name).c_str(), 0700), 0);
        else if (name.find("fifo") != std::string::npos)
            ASSERT_EQ(mkfifo((dir + "/" + name).c_str(), 0600), 0);
        else
            put_text(dir + "/" + name, "the player's");
    }
    // A card write's and a freeze dump's, both killed mid-write.
    const std::vector<std::string> dead = {marked("card1.mcd", "Dead0dead0XY"),
                                           marked("psx_freeze_dump_psx-runtime_1_0.json", "Dead0dead0XY")};
    for (const std::string& name : dead)
        put_text(dir + "/" + name, std::string(128u << 10, 'd'));
    std::vector<std::string> expected = kept;
    expected.push_back("card1.mcd");
    expected.push_back(live);

    // The same run swept this folder at its first write: not again.
    ASSERT_EQ(write(card.c_str(), "second", 6), 0);
    EXPECT_EQ(read_file(card), "second");
    std::vector<std::string> with_dead = expected;
    with_dead.insert(with_dead.end(), dead.begin(), dead.end());
    std::sort(with_dead.begin(), with_dead.end());
    EXPECT_EQ(list_dir(dir), with_dead);

    // The next run's first write.
    platform_forget_swept_folders();
    ASSERT_EQ(write(card.c_str(), "third", 5), 0);
    EXPECT_EQ(read_file(card), "third");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_dir(dir), expected);

    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    platform_forget_swept_folders();
    ASSERT_EQ(write(card.c_str(), "fourth", 6), 0);
    expected.erase(std::find(expected.begin(), expected.end(), live));
    EXPECT_EQ(list_dir(dir), expected);
    EXPECT_EQ(read_file(card), "fourth");

    // A name near NAME_MAX: its temporary names keep the part that fits.
    const std::string long_name = std::string(245, 'n') + ".toml";
    const std::string long_path = dir + "/long/" + long_name;
    ASSERT_EQ(mkdir((dir + "/long").c_str(), 0700), 0);
    const std::string long_dead = marked(long_name.substr(0, NAME_MAX - 28), "Dead0dead0XY");
    ASSERT_EQ(long_dead.size(), size_t(NAME_MAX));
    put_text(dir + "/long/" + long_dead, "dead");
    ASSERT_EQ(write(long_path.c_str(), "x", 1), 0);
    EXPECT_EQ(list_dir(dir + "/long"), std::vector<std::string>{long_name});
    remove_tree(dir);
}

// Runs of reads of one folder, seen from outside through inotify: every
// write creates a file there in between, so each run is one sweep.
class FolderReads {
public:
    explicit FolderReads(const std::string& dir)
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0)
            watch_ = inotify_add_watch(fd_, dir.c_str(), IN_ACCESS | IN_CREATE | IN_ONLYDIR);
    }
    ~FolderReads()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool watching() const { return fd_ >= 0 && watch_ >= 0; }
    // The sweeps since the last call.
    int sweeps()
    {
        alignas(struct inotify_event) char buf[65536];
        for (;;) {
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const struct inotify_event* e = (const struct inotify_event*)(buf + at);
                at += (ssize_t)(sizeof *e + e->len);
                const bool folder_read = (e->mask & IN_ACCESS) && (e->mask & IN_ISDIR) && e->len == 0;
                if (folder_read && !in_read_)
                    ++runs_;
                in_read_ = folder_read;
            }
        }
        const int r = runs_;
        runs_ = 0;
        return r;
    }

private:
    int fd_ = -1, watch_ = -1, runs_ = 0;
    bool in_read_ = false;
};

// A folder is read once a run, whatever writes into it and how often: the
// heartbeat's ten writes a second never read a folder of any size again.
TEST(PlatformFs, WritesIntoOneFolderReadItOnceARun)
{
    const std::string dir = make_temp_dir(), other = make_temp_dir();
    FolderReads reads(dir);
    ASSERT_TRUE(reads.watching()) << std::strerror(errno);
    platform_forget_swept_folders();
    for (int beat = 0; beat < 10; ++beat)
        ASSERT_EQ(platform_write_report_file((dir + "/psx_freeze_heartbeat.json").c_str(), "{}", 2, 0), 0);
    ASSERT_EQ(platform_write_file_atomic((dir + "/card1.mcd").c_str(), "card", 4), 0);
    ASSERT_EQ(platform_write_file_atomic_unsynced((dir + "/card2.mcd").c_str(), "card", 4), 0);
    platform_remove_dead_temp_files((dir + "/psx_last_run_report.json").c_str());
    // Another folder is swept on its own, and does not count here.
    ASSERT_EQ(platform_write_file_atomic((other + "/settings.toml").c_str(), "x", 1), 0);
    EXPECT_EQ(reads.sweeps(), 1);
    // The next run reads it once more.
    platform_forget_swept_folders();
    ASSERT_EQ(platform_write_report_file((dir + "/psx_freeze_heartbeat.json").c_str(), "{}", 2, 0), 0);
    ASSERT_EQ(platform_write_report_file((dir + "/psx_freeze_heartbeat.json").c_str(), "{}", 2, 0), 0);
    EXPECT_EQ(reads.sweeps(), 1);
    remove_tree(other);
    remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Writers, DeadTemps,
                         ::testing::Values(TempWriterCase{"AtomicStore", platform_write_file_atomic},
                                           TempWriterCase{"AtomicStoreUnsynced", platform_write_file_atomic_unsynced},
                                           TempWriterCase{"ReportFile", write_report_synced},
                                           TempWriterCase{"ReportFileUnsynced", write_report_unsynced}),
                         kvtest::CaseName());

// A folder held through platform_create_held_dir_at, by a process that
// lives, is left alone; once that process is killed it goes whole. Nothing
// that is no folder is followed or removed.
TEST(PlatformFs, HeldFoldersAreRemovedOnlyOnceNoProcessHoldsThem)
{
    const std::string dir = make_temp_dir();
    const int dir_fd = platform_dir_open(dir.c_str());
    ASSERT_GE(dir_fd, 0);
    kvtest::HeldByChild holder([dir_fd] {
        const int held = platform_create_held_dir_at(dir_fd, "work");
        const int sub = held >= 0 ? platform_dir_step(held, "deep", 1) : -1;
        const int file = sub >= 0 ? platform_file_create_at(sub, "part", 0) : -1;
        return file >= 0 && platform_fd_write_all(file, "part", 4) == 0;
    });
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(platform_remove_unheld_dir_at(dir_fd, "work"), 0);
    EXPECT_EQ(read_file(dir + "/work/deep/part"), "part");
    errno = 0;
    EXPECT_EQ(platform_create_held_dir_at(dir_fd, "work"), -1);
    EXPECT_EQ(errno, EEXIST);
    holder.kill();
    EXPECT_EQ(platform_remove_unheld_dir_at(dir_fd, "work"), 1);
    EXPECT_FALSE(name_exists(dir + "/work"));

    // A link to a folder, a file, nothing.
    const std::string elsewhere = make_temp_dir();
    put_text(elsewhere + "/keep", "keep");
    ASSERT_EQ(symlink(elsewhere.c_str(), (dir + "/link").c_str()), 0);
    put_text(dir + "/file", "file");
    const std::pair<const char*, int> refused[] = {{"link", ENOTDIR}, {"file", ENOTDIR}, {"gone", ENOENT}};
    for (const auto& [name, err] : refused) {
        errno = 0;
        EXPECT_EQ(platform_remove_unheld_dir_at(dir_fd, name), -1) << name;
        EXPECT_EQ(errno, err) << name;
    }
    EXPECT_EQ(read_file(elsewhere + "/keep"), "keep");
    EXPECT_EQ(read_file(dir + "/file"), "file");

    // Made anew once it is gone; held by this process now.
    const int mine = platform_create_held_dir_at(dir_fd, "work");
    ASSERT_GE(mine, 0);
    EXPECT_EQ(platform_remove_unheld_dir_at(dir_fd, "work"), 0);
    close(mine);
    EXPECT_EQ(platform_remove_unheld_dir_at(dir_fd, "work"), 1);
    close(dir_fd);
    remove_tree(elsewhere);
    remove_tree(dir);
}

// A fatal fault or abort removes the files registered for it before
// anything else; a file dropped from the list stays, and so does one a
// forked child meets its end with (it belongs to the parent).
TEST(PlatformCrash, AFatalSignalRemovesTheRegisteredFiles)
{
    const std::string dir = make_temp_dir();
    const std::string building = dir + "/building", published = dir + "/published";
    for (const int sig : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(sig);
        put_text(building, "half");
        put_text(published, "whole");
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            kvtest::forbid_core_files();
            platform_crash_install([](const PlatformFaultInfo*) {}, [](const PlatformFaultInfo*) {}, nullptr);
            // A path past what the system opens is refused, never kept cut
            // (the cut would name another file to remove).
            if (platform_crash_discard_add((dir + "/" + std::string(PLATFORM_CRASH_DISCARD_PATH, 'x')).c_str()) != -1)
                _exit(14);
            if (platform_crash_discard_add(building.c_str()) < 0)
                _exit(10);
            const int32_t slot = platform_crash_discard_add(published.c_str());
            if (slot < 0)
                _exit(11);
            platform_crash_discard_drop(slot);
            const pid_t grandchild = fork();
            if (grandchild == 0)
                raise(sig);
            waitpid(grandchild, nullptr, 0);
            if (access(building.c_str(), F_OK) != 0)
                _exit(12);
            raise(sig);
            _exit(13);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_FALSE(name_exists(building));
        EXPECT_EQ(read_file(published), "whole");
    }
    remove_tree(dir);
}

TEST(PlatformFs, TemporaryFilesAreNewPrivateAndUnpredictable)
{
    const std::string dir = make_temp_dir();
    const std::string base = dir + "/store.json";
    char first[PATH_MAX], second[PATH_MAX];
    const int fd1 = platform_create_temp_file(base.c_str(), first, sizeof first);
    const int fd2 = platform_create_temp_file(base.c_str(), second, sizeof second);
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    close(fd1);
    close(fd2);
    EXPECT_STRNE(first, second);
    for (const char* p : {first, second}) {
        EXPECT_EQ(std::string(p).rfind(base + ".", 0), 0u) << p;
        struct stat st;
        ASSERT_EQ(lstat(p, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
    }
    char small[8];
    errno = 0;
    EXPECT_EQ(platform_create_temp_file(base.c_str(), small, sizeof small), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);

    char folder[PATH_MAX];
    ASSERT_EQ(platform_create_temp_dir((dir + "/probe").c_str(), folder, sizeof folder), 0);
    struct stat st;
    ASSERT_EQ(stat(folder, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    remove_tree(dir);
}

TEST(PlatformFs, BoundedReadTakesOnlyRegularFilesUpToTheLimit)
{
    const std::string dir = make_temp_dir();
    const std::string empty = dir + "/empty", four = dir + "/four", fifo = dir + "/fifo";
    std::ofstream(empty).close();
    std::ofstream(four) << "abcd";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        uint64_t cap;
        int err;
    } refused[] = {
        {dir + "/missing", 16, ENOENT}, {dir, 16, EISDIR},        {fifo, 16, ENODEV}, // never blocks
        {"/dev/zero", 16, ENODEV},      {four, 3, EFBIG},
    };
    for (const auto& c : refused) {
        uint64_t size = 99;
        int32_t err = 0;
        EXPECT_EQ(platform_read_file_bounded(c.path.c_str(), c.cap, &size, &err), nullptr) << c.path;
        EXPECT_EQ(err, c.err) << c.path;
        EXPECT_EQ(size, 0u) << c.path;
    }
    for (const auto& [path, text] : {std::pair<std::string, std::string>{empty, ""}, {four, "abcd"}}) {
        uint64_t size = 99;
        int32_t err = -1;
        uint8_t* data = platform_read_file_bounded(path.c_str(), 4, &size, &err);
        ASSERT_NE(data, nullptr) << path;
        EXPECT_EQ(err, 0);
        EXPECT_EQ(std::string((const char*)data, (size_t)size), text);
        std::free(data);
    }
    remove_tree(dir);
}

TEST(PlatformClock, MonotonicNeverGoesBack)
{
    uint64_t prev = platform_monotonic_ns();
    for (int i = 0; i < 100000; ++i) {
        uint64_t now = platform_monotonic_ns();
        ASSERT_GE(now, prev);
        prev = now;
    }
}

TEST(PlatformClock, SleepReachesDeadline)
{
    const uint64_t start = platform_monotonic_ns();
    platform_sleep_until_ns(start + 2000000);
    EXPECT_GE(platform_monotonic_ns(), start + 2000000);

    const uint64_t before = platform_monotonic_ns();
    platform_sleep_ns(1000000);
    EXPECT_GE(platform_monotonic_ns(), before + 1000000);

    // A deadline in the past returns at once rather than sleeping.
    platform_sleep_until_ns(0);
    platform_sleep_ns(0);
}
