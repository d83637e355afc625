// The toolchain check judges a pack by its own tools alone. Where the
// machine stops the check (no room in the temporary folder, no process left
// under the user's limit, no descriptor left, a tool killed from outside, a
// tool it may not start: a folder that may not be searched, a cache on a
// file system mounted noexec),
// the pack, its "latest" and the project's choice stay as they were, the
// page says why the check could not run, and a later start with the machine
// whole again finds the pack ready. A pack whose tools really fail or crash
// is set aside as before, and one set aside that passes a later check is
// taken back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "case_names.h"
#include "codegen_host_support.h"
#include "other_user.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using kvcg::exists;
using kvcg::slurp;
using kvcg::write_text;

const char kCouldNotRun[] = "The toolchain check could not run: ";
const char kHealedNote[] = "Removed a broken portable toolchain cache (compiler/linker failed a smoke test).";

struct MachineCase {
    const char* name;
    enum Cause {
        NearlyFullTmpfs,   // TMPDIR on a tmpfs with 12 KiB free
        ProcessLimit,      // as a user whose RLIMIT_NPROC is `limit`
        NoDescriptors,     // every descriptor under RLIMIT_NOFILE in use
        KilledFromOutside, // the compiler killed with SIGKILL while it links
        NoSearch,          // the pack's bin folder may not be searched
        NoExec,            // the cache on a file system mounted noexec
        ToolFails,         // the pack's clang cannot link
        ToolCrashes        // the pack's clang dies of its own SIGSEGV
    } cause;
    int limit;
    bool bad;          // the pack is bad by its own tools: set aside
    const char* words; // what the page says of the cause
};

void PrintTo(const MachineCase& c, std::ostream* os) { *os << c.name; }

// A pack in the toolchain cache with "latest" leading to it, chosen by the
// project; only the pack serves (the system's tools are off PATH).
class ToolchainCheck : public kvcg::CodegenFixture, public ::testing::WithParamInterface<MachineCase> {
protected:
    void SetUp() override
    {
        CodegenFixture::SetUp();
        apply();
        cache_ = base_ + "/cache";
        pack_ = cache_ + "/v9.9.9";
        latest_ = cache_ + "/latest";
        stamp_ = root_ + "/toolchain/.kestrovan-bin";
        tmp_ = base_ + "/scratch";
        pidfile_ = base_ + "/clang.pid";
        said_ = base_ + "/said.txt";
        env_.set("TOVRAND_TOOLCHAIN_CACHE", cache_.c_str());
        kvcg::make_pack(pack_, "9.9.9");
        ASSERT_EQ(symlink(pack_.c_str(), latest_.c_str()), 0);
        write_project_toolchain_stamp((pack_ + "/bin").c_str());
        mkdir_p(tmp_.c_str());
        env_.set("TMPDIR", tmp_.c_str());
        env_.set("PATH", "/nonexistent");
    }

    // The pack's clang replaced: its link step does what body says.
    void clang_link_step(const std::string& body)
    {
        write_text(pack_ + "/bin/clang",
                   "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = -o ] && { " + body +
                       "; }; done\nexec /usr/bin/clang \"$@\"\n",
                   true);
    }

    // fn in a child (as the player uid, or as root where it is 0); its
    // status, with what it said (and the page's note, on a line of its own)
    // in said().
    int in_child(uid_t player, const std::function<int()>& fn)
    {
        const int out = open(said_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(out, 0);
        const int status = player != 0 ? kvtest::run_as_player(player, base_, out, fn)
                                       : kvtest::run_in_child(out, fn);
        close(out);
        return status;
    }

    std::string said() const { return slurp(said_); }

    // fn while the pack's compiler is killed from outside each time it
    // links (it says who it is and waits); fn's result, the kills in *kills.
    int while_the_compiler_is_killed(const std::function<int()>& fn, int* kills)
    {
        clang_link_step("echo $$ > '" + pidfile_ + "'; exec /bin/sleep 600");
        std::atomic<bool> done{false};
        *kills = 0;
        std::thread killer([&] {
            while (!done) {
                const std::string pid = slurp(pidfile_);
                if (!pid.empty() && pid.back() == '\n') {
                    unlink(pidfile_.c_str());
                    kill(std::stoi(pid), SIGKILL);
                    (*kills)++;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const int result = fn();
        done = true;
        killer.join();
        return result;
    }

    // The readiness check, its note put out on standard output.
    static int check_and_say()
    {
        const int ready = host_toolchain_is_ready();
        const char* note = host_toolchain_repair_note();
        std::printf("note: %s\n", note ? note : "");
        return ready;
    }

    std::string cache_, pack_, latest_, stamp_, tmp_, pidfile_, said_;
};

// While it lives, the folder at path has the mode given; 0755 again after.
class FolderMode {
public:
    FolderMode(std::string path, mode_t mode) : path_(std::move(path)) { EXPECT_EQ(chmod(path_.c_str(), mode), 0); }
    ~FolderMode() { EXPECT_EQ(chmod(path_.c_str(), 0755), 0); }
    FolderMode(const FolderMode&) = delete;
    FolderMode& operator=(const FolderMode&) = delete;

private:
    std::string path_;
};

// Hands everything below dir (dir too) to uid, links themselves not followed.
void give_tree(const std::string& dir, uid_t uid)
{
    ASSERT_EQ(lchown(dir.c_str(), uid, uid), 0) << dir;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        ASSERT_EQ(lchown(e.path().c_str(), uid, uid), 0) << e.path();
}

// In a mount namespace of its own, dir becomes a tmpfs with 12 KiB free.
bool nearly_full_tmpfs(const std::string& dir)
{
    if (!kvtest::enter_own_mount_namespace() || mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0777") != 0)
        return false;
    struct statvfs st;
    if (statvfs(dir.c_str(), &st) != 0)
        return false;
    const uint64_t free_bytes = (uint64_t)st.f_bavail * st.f_frsize;
    const std::string filler(free_bytes - 12 * 1024, 'x');
    const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && write(fd, filler.data(), filler.size()) == (ssize_t)filler.size();
    if (fd >= 0)
        close(fd);
    return ok && statvfs(dir.c_str(), &st) == 0 && (uint64_t)st.f_bavail * st.f_frsize == 12 * 1024;
}

// In a mount namespace of its own, dir is bound over itself with nothing
// there to be started. The flags the mount already has stay (a user
// namespace may not take them away).
bool mounted_noexec(const std::string& dir)
{
    struct statvfs st;
    if (!kvtest::enter_own_mount_namespace() || statvfs(dir.c_str(), &st) != 0 ||
        mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return false;
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_NOEXEC;
    const std::pair<unsigned long, unsigned long> kept[] = {
        {ST_RDONLY, MS_RDONLY},     {ST_NOSUID, MS_NOSUID},       {ST_NODEV, MS_NODEV},
        {ST_NOATIME, MS_NOATIME},   {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}};
    for (const auto& [has, keep] : kept)
        if (st.f_flag & has)
            flags |= keep;
    return mount(nullptr, dir.c_str(), nullptr, flags, nullptr) == 0;
}

// Every descriptor the process may have in use, RLIMIT_NOFILE lowered to 64.
bool exhaust_descriptors()
{
    const struct rlimit low{64, 64};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0)
        return false;
    while (dup(1) >= 0) {
    }
    return errno == EMFILE;
}

TEST_P(ToolchainCheck, ActsOnlyOnAPackItsOwnToolsFail)
{
    const MachineCase& c = GetParam();
    if (c.cause == MachineCase::ProcessLimit) {
        KV_SKIP_UNLESS_ROOT("becomes another user");
    }
    int ready = -1;
    std::string note;
    switch (c.cause) {
    case MachineCase::NearlyFullTmpfs:
        ready = in_child(0, [&] { return nearly_full_tmpfs(tmp_) ? check_and_say() : 90; });
        break;
    case MachineCase::ProcessLimit: {
        // The limit counts every process of the user: each row is a user
        // of its own, whom no test beside it shares.
        const uid_t player = kvtest::kLoneUsers + (uid_t)c.limit;
        give_tree(base_, player);
        const int limit = c.limit;
        ready = in_child(player, [limit] {
            const struct rlimit r{(rlim_t)limit, (rlim_t)limit};
            return setrlimit(RLIMIT_NPROC, &r) == 0 ? check_and_say() : 90;
        });
        break;
    }
    case MachineCase::NoDescriptors:
        ready = in_child(0, [] { return exhaust_descriptors() ? check_and_say() : 90; });
        break;
    case MachineCase::NoSearch: {
        const FolderMode closed(pack_ + "/bin", 0644);
        ready = in_child(0, [] { return kvtest::bind_by_permission_bits() ? check_and_say() : 90; });
        break;
    }
    case MachineCase::NoExec:
        ready = in_child(0, [&] { return mounted_noexec(cache_) ? check_and_say() : 90; });
        break;
    case MachineCase::KilledFromOutside: {
        int kills = 0;
        ready = while_the_compiler_is_killed(check_and_say, &kills);
        EXPECT_GE(kills, 1);
        break;
    }
    case MachineCase::ToolFails:
        clang_link_step("exit 1");
        ready = check_and_say();
        break;
    case MachineCase::ToolCrashes:
        clang_link_step("kill -SEGV $$");
        ready = check_and_say();
        break;
    }
    const std::string told = c.cause == MachineCase::KilledFromOutside || c.cause == MachineCase::ToolFails ||
                                     c.cause == MachineCase::ToolCrashes
                                 ? std::string("note: ") + (host_toolchain_repair_note() ? host_toolchain_repair_note() : "")
                                 : said();
    // Where the machine stopped a probe, a later probe of the same start
    // may get through (the limit left room for it): the pack is then ready,
    // and what the stopped one said stands.
    if (c.bad)
        EXPECT_EQ(ready, 0) << told;
    else
        EXPECT_TRUE(ready == 0 || ready == 1) << ready << "\n" << told;
    if (c.bad) {
        EXPECT_FALSE(exists(latest_)) << told;
        EXPECT_FALSE(exists(pack_)) << told;
        EXPECT_TRUE(exists(pack_ + ".broken/bin/clang")) << told;
        EXPECT_FALSE(exists(stamp_)) << told;
        EXPECT_NE(told.find(std::string("note: ") + kHealedNote), std::string::npos) << told;
        return;
    }
    // Found as it was: the pack, "latest" leading to it, the choice.
    EXPECT_TRUE(exists(pack_ + "/bin/clang")) << told;
    EXPECT_FALSE(exists(pack_ + ".broken")) << told;
    EXPECT_EQ(kvcg::exists(latest_) ? fs::read_symlink(latest_).string() : std::string(), pack_) << told;
    EXPECT_EQ(slurp(stamp_), pack_ + "/bin\n") << told;
    EXPECT_NE(told.find(std::string("note: ") + kCouldNotRun), std::string::npos) << told;
    EXPECT_NE(told.find(c.words), std::string::npos) << told;
    EXPECT_TRUE(fs::is_empty(tmp_)) << tmp_;

    // A later start on a whole machine finds the pack ready.
    kvcg::make_pack(pack_, "9.9.9");
    kestrovan_codegen_host_reset();
    apply();
    EXPECT_EQ(host_toolchain_is_ready(), 1) << host_toolchain_repair_note();
    EXPECT_EQ(slurp(stamp_), pack_ + "/bin\n");
    EXPECT_TRUE(fs::is_empty(tmp_)) << tmp_;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToolchainCheck,
    ::testing::Values(
        MachineCase{"TMPDIR on a tmpfs with 12 KiB free", MachineCase::NearlyFullTmpfs, 0, false,
                    "No space left on device"},
        // Three processes: the check, the keeper of its children and clang,
        // which cannot start its linker. A higher limit lets the linker
        // start on a machine with few cores, as it starts a thread per core.
        MachineCase{"a process limit of 3", MachineCase::ProcessLimit, 3, false,
                    "clang met a limit of this machine: Resource temporarily unavailable"},
        MachineCase{"a process limit of 2", MachineCase::ProcessLimit, 2, false,
                    "cmake could not be started: Resource temporarily unavailable"},
        MachineCase{"no descriptor left", MachineCase::NoDescriptors, 0, false, "Too many open files"},
        MachineCase{"the compiler killed from outside", MachineCase::KilledFromOutside, 0, false,
                    "clang was ended from outside by SIGKILL"},
        MachineCase{"a bin folder that may not be searched", MachineCase::NoSearch, 0, false,
                    "/bin/cmake: Permission denied"},
        MachineCase{"the cache on a noexec mount", MachineCase::NoExec, 0, false,
                    "cmake could not be started: Permission denied"},
        MachineCase{"the compiler cannot link", MachineCase::ToolFails, 0, true, nullptr},
        MachineCase{"the compiler crashes", MachineCase::ToolCrashes, 0, true, nullptr}),
    kvtest::CaseName());

// The toolchain job meets the same: a check the machine stopped resets
// nothing (the project keeps its choice) and its error says why.
TEST_F(ToolchainCheck, EnsureKeepsEverythingWhenTheCheckCouldNotRun)
{
    char err[256] = "";
    int kills = 0;
    const int ok = while_the_compiler_is_killed(
        [&] { return host_ensure_toolchain_with_progress(0, nullptr, err, sizeof err, nullptr, nullptr); }, &kills);
    EXPECT_EQ(ok, 0);
    EXPECT_GE(kills, 1);
    EXPECT_EQ(std::string(err).rfind(std::string(kCouldNotRun) + "clang was ended from outside by SIGKILL", 0), 0u)
        << err;
    EXPECT_TRUE(exists(pack_ + "/bin/clang"));
    EXPECT_EQ(kvcg::exists(latest_) ? fs::read_symlink(latest_).string() : std::string(), pack_);
    EXPECT_EQ(slurp(stamp_), pack_ + "/bin\n");
    EXPECT_TRUE(fs::is_empty(tmp_)) << tmp_;
}

// A pack set aside as broken that passes a later check (its clang works
// again) is taken back: at its own name, "latest" leading to it, chosen by
// the project again.
TEST_F(ToolchainCheck, APackSetAsideIsTakenBackWhenItPassesLater)
{
    clang_link_step("exit 1");
    EXPECT_EQ(host_toolchain_is_ready(), 0);
    ASSERT_TRUE(exists(pack_ + ".broken/bin/clang"));
    ASSERT_FALSE(exists(latest_));
    ASSERT_FALSE(exists(stamp_));

    kvcg::make_pack(pack_ + ".broken", "9.9.9");
    kestrovan_codegen_host_reset();
    apply();
    EXPECT_EQ(host_toolchain_is_ready(), 1) << host_toolchain_repair_note();
    EXPECT_TRUE(exists(pack_ + "/bin/clang"));
    EXPECT_FALSE(exists(pack_ + ".broken"));
    EXPECT_EQ(kvcg::exists(latest_) ? fs::read_symlink(latest_).string() : std::string(), pack_);
    EXPECT_EQ(slurp(stamp_), pack_ + "/bin\n");
    EXPECT_EQ(kvtest::list_dir(pack_), (std::vector<std::string>{"bin", "tovrand-toolchain.json"}));
    EXPECT_EQ(host_toolchain_repair_note(), nullptr);
}

} // namespace
