#include "replace_cases.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"

namespace kvtest {

namespace {

void put(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

std::string link_text(const std::string& path)
{
    char buf[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

mode_t usual_mode()
{
    const mode_t mask = umask(022);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

void expect_replace_keeps_setup(const std::string& path, const std::string& old_text,
                                const std::function<bool()>& write)
{
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string elsewhere = make_temp_dir("replace");
    const std::string beside = dir + "/linked";
    struct Case {
        const char* name;
        std::string link;   // what path links to; empty: path is the file
        std::string target; // the file written
        bool exists;
        mode_t mode;
        // Owner and group given to the old file (-1: the writer's own); the
        // new file keeps them.
        uid_t uid = (uid_t)-1;
        gid_t gid = (gid_t)-1;
    } cases[] = {
        {"absolute link", elsewhere + "/real", elsewhere + "/real", true, 0640},
        {"relative link", "linked/real", beside + "/real", true, 0604},
        {"link to a missing file", elsewhere + "/missing", elsewhere + "/missing", false, usual_mode()},
        {"0600 file", "", path, true, 0600},
        {"no file", "", path, false, usual_mode()},
        {"group-shared 0640 file", "", path, true, 0640, (uid_t)-1, 4242},
        {"file of another owner and group", "", path, true, 0640, 4343, 4242},
        {"linked file of another group", elsewhere + "/real", elsewhere + "/real", true, 0660, (uid_t)-1, 4242},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path.c_str());
        mkdir(beside.c_str(), 0755);
        if (c.exists) {
            put(c.target, old_text, c.mode);
            if (c.uid != (uid_t)-1 || c.gid != (gid_t)-1) {
                // Giving a file away needs root, which these tests run as.
                ASSERT_EQ(chown(c.target.c_str(), c.uid, c.gid), 0) << "tests run as root";
                chmod(c.target.c_str(), c.mode);
            }
        }
        struct stat old_st;
        const bool had_old = c.exists && lstat(c.target.c_str(), &old_st) == 0;
        if (!c.link.empty())
            ASSERT_EQ(symlink(c.link.c_str(), path.c_str()), 0);
        const std::vector<std::string> before_dir = list_dir(dir), before_elsewhere = list_dir(elsewhere);

        EXPECT_TRUE(write());

        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        if (!c.link.empty()) {
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
            EXPECT_EQ(link_text(path), c.link);
        }
        ASSERT_EQ(lstat(c.target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        if (had_old) {
            EXPECT_EQ(st.st_uid, old_st.st_uid);
            EXPECT_EQ(st.st_gid, old_st.st_gid);
        }
        const std::string now = read_file(c.target);
        EXPECT_FALSE(now.empty());
        EXPECT_NE(now, old_text);
        // Nothing else appears: no temporary file, no file beside the link.
        EXPECT_EQ(list_dir(beside), c.target == beside + "/real" ? std::vector<std::string>{"real"}
                                                                 : std::vector<std::string>{});
        std::vector<std::string> want_elsewhere = before_elsewhere;
        if (!c.exists && c.target.rfind(elsewhere, 0) == 0)
            want_elsewhere = {"missing"};
        EXPECT_EQ(list_dir(elsewhere), want_elsewhere);
        std::vector<std::string> want_dir = before_dir;
        if (c.link.empty() && !c.exists) {
            want_dir.push_back(path.substr(path.rfind('/') + 1));
            std::sort(want_dir.begin(), want_dir.end());
        }
        EXPECT_EQ(list_dir(dir), want_dir);

        std::remove(path.c_str());
        std::remove(c.target.c_str());
        rmdir(beside.c_str());
    }
    remove_tree(elsewhere);
}

} // namespace kvtest
