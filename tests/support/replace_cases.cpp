#include "replace_cases.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "other_user.h"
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

// The user an access ACL shares the old file with: one more user where
// this namespace can name one, else (a user namespace that maps the user
// alone, as the walls of a run by a user who is not root) the user itself,
// which still gives the file an ACL that must travel.
uint32_t acl_user()
{
    const uint32_t other = 4545;
    std::istringstream map(read_file("/proc/self/uid_map"));
    uint64_t inside = 0, outside = 0, count = 0;
    while (map >> inside >> outside >> count)
        if (inside <= other && other - inside < count)
            return other;
    return (uint32_t)geteuid();
}

mode_t usual_mode()
{
    const mode_t mask = umask(022);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

std::string access_acl_granting_read(uint32_t uid)
{
    // The kernel's form of an access ACL: version 2, then (tag, permissions,
    // id) entries in tag order: owner rw, the named user r, group r, mask r,
    // others nothing.
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    const uint32_t none = 0xFFFFFFFFu;
    const Entry entries[] = {{0x01, 6, none}, {0x02, 4, uid}, {0x04, 4, none}, {0x10, 4, none}, {0x20, 0, none}};
    std::string bytes(4, '\0');
    bytes[0] = 2;
    for (const Entry& e : entries) {
        const uint8_t b[8] = {(uint8_t)e.tag, (uint8_t)(e.tag >> 8), (uint8_t)e.perm, (uint8_t)(e.perm >> 8),
                              (uint8_t)e.id, (uint8_t)(e.id >> 8), (uint8_t)(e.id >> 16), (uint8_t)(e.id >> 24)};
        bytes.append((const char*)b, sizeof b);
    }
    return bytes;
}

std::map<std::string, std::string> shared_attributes(const std::string& path)
{
    std::map<std::string, std::string> out;
    char names[4096];
    const ssize_t len = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; len > 0 && at < len; at += (ssize_t)std::strlen(names + at) + 1) {
        const std::string name = names + at;
        if (name != "system.posix_acl_access" && name.rfind("user.", 0) != 0)
            continue;
        char value[4096];
        const ssize_t n = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        out[name] = n >= 0 ? std::string(value, (size_t)n) : std::string("<unreadable>");
    }
    return out;
}

void expect_replace_keeps_setup(const std::string& path, const std::string& old_text,
                                const std::function<bool()>& write)
{
    const std::string dir = path.substr(0, path.rfind('/'));
    // The folder's entries this store could leave: its own name and the
    // temporary names made from it, and the folder of the relative link.
    // A store beside the executable shares that folder with other tests
    // running at the same time, whose files are none of its business.
    const std::string base = path.substr(path.rfind('/') + 1);
    const auto own_entries = [&](const std::string& folder) {
        std::vector<std::string> out;
        for (const std::string& name : list_dir(folder))
            if (name.rfind(base, 0) == 0 || name == "linked")
                out.push_back(name);
        return out;
    };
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
        // Shared with one more user through an access ACL, and carrying a
        // user attribute: both travel to the new file.
        bool acl = false;
        // The target's folder has a default ACL that would share new files
        // with one more user: the old file has none of it, nor may the new.
        bool folder_default_acl = false;
    } cases[] = {
        {"absolute link", elsewhere + "/real", elsewhere + "/real", true, 0640},
        {"relative link", "linked/real", beside + "/real", true, 0604},
        {"link to a missing file", elsewhere + "/missing", elsewhere + "/missing", false, usual_mode()},
        {"0600 file", "", path, true, 0600},
        {"no file", "", path, false, usual_mode()},
        {"group-shared 0640 file", "", path, true, 0640, (uid_t)-1, 4242},
        {"file of another owner and group", "", path, true, 0640, 4343, 4242},
        {"linked file of another group", elsewhere + "/real", elsewhere + "/real", true, 0660, (uid_t)-1, 4242},
        {"file shared by an ACL", "", path, true, 0640, (uid_t)-1, 4242, true},
        {"linked file shared by an ACL", elsewhere + "/real", elsewhere + "/real", true, 0640, (uid_t)-1, (gid_t)-1,
         true},
        {"unshared file in a folder whose default ACL shares", elsewhere + "/real", elsewhere + "/real", true, 0640,
         (uid_t)-1, (gid_t)-1, false, true},
    };
    // Rows whose old file only root can give away, left out as any other user.
    std::string needing_root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.uid != (uid_t)-1 || c.gid != (gid_t)-1) && !has_root_powers()) {
            needing_root += std::string(needing_root.empty() ? "" : ", ") + c.name;
            continue;
        }
        std::remove(path.c_str());
        mkdir(beside.c_str(), 0755);
        if (c.exists) {
            put(c.target, old_text, c.mode);
            if (c.uid != (uid_t)-1 || c.gid != (gid_t)-1) {
                ASSERT_EQ(chown(c.target.c_str(), c.uid, c.gid), 0);
                chmod(c.target.c_str(), c.mode);
            }
            if (c.acl) {
                const std::string acl = access_acl_granting_read(acl_user());
                ASSERT_EQ(setxattr(c.target.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
                    << "the test folder's file system takes ACLs";
                ASSERT_EQ(setxattr(c.target.c_str(), "user.kestrovan.note", "kept", 4, 0), 0);
            }
        }
        if (c.folder_default_acl) {
            // Set after the old file was made, which therefore has none.
            const std::string acl = access_acl_granting_read(acl_user());
            ASSERT_EQ(setxattr(elsewhere.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0)
                << "the test folder's file system takes ACLs";
        }
        const std::map<std::string, std::string> old_attributes =
            c.exists ? shared_attributes(c.target) : std::map<std::string, std::string>{};
        if (c.acl) {
            ASSERT_EQ(old_attributes.size(), 2u);
        }
        struct stat old_st;
        const bool had_old = c.exists && lstat(c.target.c_str(), &old_st) == 0;
        if (!c.link.empty()) {
            ASSERT_EQ(symlink(c.link.c_str(), path.c_str()), 0);
        }
        const std::vector<std::string> before_dir = own_entries(dir), before_elsewhere = list_dir(elsewhere);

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
        EXPECT_EQ(shared_attributes(c.target), old_attributes) << "ACL or user attributes lost";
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
        EXPECT_EQ(own_entries(dir), want_dir);

        std::remove(path.c_str());
        std::remove(c.target.c_str());
        rmdir(beside.c_str());
        if (c.folder_default_acl)
            removexattr(elsewhere.c_str(), "system.posix_acl_default");
    }
    remove_tree(elsewhere);
    if (!needing_root.empty()) {
        KV_SKIP_UNLESS_ROOT("gives the old file another owner or group (" + needing_root + "); the other cases ran");
    }
}

} // namespace kvtest
