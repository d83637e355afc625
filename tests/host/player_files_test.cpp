// Every look that leads to moving, renaming, removing or rewriting what the
// player has, met by each way a look can fail to be made: a reader that
// ended without a reply, a reader at the machine's data limit, the place a
// dangling link (a drive not mounted), a loop of links, a folder that may
// not be searched, a disk with no room, no process to be had. Each time the
// look answers "could not judge" (or finds the thing sound where the cause
// does not reach it, and the act then does what it was asked), never "bad",
// and the player's files are found as they were, byte for byte, mode for
// mode, link for link.
//
// A case runs whole in a child: it lays the player's files out (on a
// memory file system of its own, nearly full, for "no room"), turns the
// cause on, takes the tree's picture, runs the act in a grandchild that
// holds the cause's limits and environment, and takes the picture again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/game_options_store.h"
#include "launcher/launcher_entry.h"
#include "machine/memory.h"
#include "mods/mod_packages.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_start.h"
#include "tests/mods/mods_folder.h"
#include "disc_builder.h"
#include "other_user.h"
#include "reader_preload.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The picture of a tree: each entry's kind, mode and bytes or link target.

std::map<std::string, std::string> picture(const std::string& root)
{
    std::map<std::string, std::string> out;
    for (const std::string& name : kvtest::tree_entries(root)) {
        // The report every run leaves beside the program is the run's own.
        if (name == "psx_last_run_report.json")
            continue;
        const std::string path = root + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            out[name] = std::string("cannot be looked at: ") + std::strerror(errno);
            continue;
        }
        std::string what = "mode " + std::to_string(st.st_mode & 07777) + " ";
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            what += "link to " + fs::read_symlink(path, ec).string();
        } else if (S_ISREG(st.st_mode)) {
            what += "file " + kvtest::read_file(path);
        } else if (S_ISDIR(st.st_mode)) {
            what += "folder";
        } else {
            what += "other";
        }
        out[name] = what;
    }
    return out;
}

std::string differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after)
{
    std::string said;
    for (const auto& [name, was] : before) {
        const auto now = after.find(name);
        if (now == after.end())
            said += "  gone: " + name + "\n";
        else if (now->second != was)
            said += "  changed: " + name + " (" + was.substr(0, 80) + " -> " + now->second.substr(0, 80) + ")\n";
    }
    for (const auto& [name, is] : after)
        if (!before.count(name))
            said += "  new: " + name + " (" + is.substr(0, 80) + ")\n";
    return said;
}

// ---------------------------------------------------------------------------
// The causes.

enum class Cause { NoReply, DataLimit, DanglingLink, LinkLoop, NoSearch, NoRoom, NoProcess };

const char* cause_name(Cause c)
{
    switch (c) {
    case Cause::NoReply: return "ReaderEndsWithoutAReply";
    case Cause::DataLimit: return "ReaderAtTheMachinesDataLimit";
    case Cause::DanglingLink: return "PlaceIsADanglingLink";
    case Cause::LinkLoop: return "PlaceIsALoopOfLinks";
    case Cause::NoSearch: return "PlaceInAFolderThatMayNotBeSearched";
    case Cause::NoRoom: return "NoRoomOnTheDisk";
    case Cause::NoProcess: return "NoProcessToBeHad";
    }
    return "?";
}

// What the look answered, as the act reports it.
enum Look : int { kCouldNotJudge = 10, kSound = 11, kBad = 12 };

struct Act {
    const char* name;
    // The player's files, laid out below home.
    std::function<void(const std::string& home)> lay_out;
    // The place a link or permission cause stands at (a file or folder
    // below home, by its name from home).
    std::string place;
    // Runs in the grandchild with the cause on: returns a Look, or execs a
    // program whose output answer() judges.
    std::function<int(const std::string& home)> run;
    // The look's answer from the grandchild's exit status and output.
    std::function<int(int status, const std::string& output)> answer;
    // The causes the look must meet (the others may leave it sound).
    std::vector<Cause> met;
    // What the act was asked to take away: it may be gone, but whole (every
    // entry below it, or none), and the store's own held folder for it
    // (a name starting with '.' beside it) may stay behind.
    std::string may_go;
    // The file the act rewrites once its look found it sound: it must then
    // hold other bytes (the act reached its write), and otherwise its own.
    std::string rewrites;
};

// The cause's part that stays on the files: the place made a dangling
// link, a loop, or a link into a folder that may not be searched. The
// thing itself moves aside (as onto a drive not mounted).
void put_cause_on_files(Cause c, const std::string& home, const std::string& place)
{
    const std::string at = home + "/" + place;
    switch (c) {
    case Cause::DanglingLink:
        ASSERT_EQ(rename(at.c_str(), (home + "/unmounted-drive-copy").c_str()), 0);
        ASSERT_EQ(symlink("/media/not-mounted/kestrovan-data", at.c_str()), 0);
        break;
    case Cause::LinkLoop:
        ASSERT_EQ(rename(at.c_str(), (home + "/looped-away").c_str()), 0);
        ASSERT_EQ(symlink((fs::path(at).filename().string() + ".loop").c_str(), at.c_str()), 0);
        ASSERT_EQ(symlink(fs::path(at).filename().c_str(), (at + ".loop").c_str()), 0);
        break;
    case Cause::NoSearch:
        ASSERT_EQ(mkdir((home + "/locked").c_str(), 0755), 0);
        ASSERT_EQ(rename(at.c_str(), (home + "/locked/" + fs::path(at).filename().string()).c_str()), 0);
        ASSERT_EQ(symlink((home + "/locked/" + fs::path(at).filename().string()).c_str(), at.c_str()), 0);
        ASSERT_EQ(chmod((home + "/locked").c_str(), 0644), 0);
        break;
    default: break;
    }
}

// Permission bits bind this process as they bind a player, root or not:
// the capabilities that pass them go, from this process and from what it
// starts.
bool bound_by_permission_bits()
{
    if (!kvtest::has_root_powers())
        return true;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_SYS_RESOURCE, CAP_SYS_ADMIN})
        if (prctl(PR_CAPBSET_READ, cap) == 1 && prctl(PR_CAPBSET_DROP, cap) != 0)
            return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_SYS_RESOURCE, CAP_SYS_ADMIN}) {
        data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
        data[CAP_TO_INDEX(cap)].permitted &= ~CAP_TO_MASK(cap);
        data[CAP_TO_INDEX(cap)].inheritable &= ~CAP_TO_MASK(cap);
    }
    return syscall(SYS_capset, &header, data) == 0;
}

// The cause's part the act's process holds: the reader's preload, the
// limits and the capabilities.
bool put_cause_on_process(Cause c, const std::string& home)
{
    if (c == Cause::NoReply || c == Cause::DataLimit)
        for (const std::string& e : kvtest::reader_preload_env(c == Cause::NoReply
                                                                   ? kvtest::PreloadAct::ReaderExits
                                                                   : kvtest::PreloadAct::ReaderAtTheDataLimit))
            putenv(strdup(e.c_str()));
    if (c == Cause::NoRoom)
        setenv("TMPDIR", (home + "/scratch").c_str(), 1);
    if (c == Cause::NoSearch)
        if (!bound_by_permission_bits())
            return false;
    if (c == Cause::NoProcess) {
        // This process is its user's last: no other can be made.
        const struct rlimit none = {0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0)
            return false;
    }
    return true;
}

// A memory file system of its own at home, in a mount namespace of this
// process's own (a user namespace too when the run is not root's).
bool home_on_a_small_disk(const std::string& home, size_t bytes)
{
    if (!kvtest::enter_own_mount_namespace())
        return false;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    return mount("tmpfs", home.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// Fills what room is left on home's file system.
void fill_the_disk(const std::string& home)
{
    const int fd = open((home + "/.filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    static const char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    while (write(fd, block, 1) > 0) {
    }
    close(fd);
}

// Runs act with the cause on, in a grandchild; its answer and output. No
// process limit binds root, so as root the act of "no process" runs as
// another user, whose the player's files then are.
int run_act(const Act& act, Cause cause, const std::string& home, std::string& output)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    if (cause == Cause::NoProcess && kvtest::has_root_powers()) {
        for (const std::string& name : kvtest::tree_entries(home))
            (void)!lchown((home + "/" + name).c_str(), kvtest::kOtherUser, kvtest::kOtherUser);
        (void)!chown(home.c_str(), kvtest::kOtherUser, kvtest::kOtherUser);
        std::string said;
        const int rc = kvtest::run_as_player(kvtest::kOtherUser, home, out[1], [&] {
            if (chdir(home.c_str()) != 0 || !put_cause_on_process(cause, home)) {
                std::printf("the cause could not be put on the act's process\n");
                return 99;
            }
            return act.run(home);
        });
        close(out[1]);
        output += kvtest::read_to_end(out[0]);
        return act.answer(rc < 0 ? SIGKILL : (rc << 8), output);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        if (chdir(home.c_str()) != 0 || !put_cause_on_process(cause, home)) {
            std::printf("the cause could not be put on the act's process\n");
            std::fflush(stdout);
            _exit(99);
        }
        const int look = act.run(home);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(look);
    }
    close(out[1]);
    output += kvtest::read_to_end(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return act.answer(status, output);
}

// One case whole; what went wrong, or empty.
std::string run_case(const Act& act, Cause cause, const std::string& home)
{
    std::string said;
    if (cause == Cause::NoRoom && !home_on_a_small_disk(home, size_t(64) << 20))
        return std::string("no memory file system could be made: ") + std::strerror(errno);
    act.lay_out(home);
    mkdir((home + "/scratch").c_str(), 0700);
    put_cause_on_files(cause, home, act.place);
    if (::testing::Test::HasFatalFailure())
        return "the cause could not be put on the files";
    if (cause == Cause::NoRoom)
        fill_the_disk(home);
    auto before = picture(home);
    std::string output;
    const int look = run_act(act, cause, home, output);
    auto after = picture(home);
    if (!act.may_go.empty()) {
        const auto below = [&](const std::string& name) {
            return name == act.may_go || name.rfind(act.may_go + "/", 0) == 0;
        };
        size_t was = 0, left = 0;
        for (const auto& [name, what] : before)
            was += below(name);
        for (const auto& [name, what] : after)
            left += below(name) && before.count(name);
        if (left != 0 && left != was)
            said += "  " + act.may_go + " is left in part: " + std::to_string(left) + " of its " +
                    std::to_string(was) + " entries\n";
        const std::string held = fs::path(act.may_go).parent_path().string() + "/.";
        for (std::map<std::string, std::string>* m : {&before, &after})
            for (auto it = m->begin(); it != m->end();)
                it = below(it->first) || it->first.rfind(held, 0) == 0 ? m->erase(it) : std::next(it);
    }
    if (!act.rewrites.empty() && look == kSound) {
        if (before[act.rewrites] == after[act.rewrites])
            said += "  the act said it wrote " + act.rewrites + ", which holds what it held\n";
        before.erase(act.rewrites);
        after.erase(act.rewrites);
    }
    said += differences(before, after);
    const bool met = std::find(act.met.begin(), act.met.end(), cause) != act.met.end();
    if (look == kBad)
        said += "  the look called it bad\n";
    else if (met && look != kCouldNotJudge)
        said += "  the look did not meet the cause (answer " + std::to_string(look) + ")\n";
    else if (look != kCouldNotJudge && look != kSound)
        said += "  the act did not answer (" + std::to_string(look) + ")\n";
    if (!said.empty())
        said += "what it said:\n" + output;
    return said;
}

// ---------------------------------------------------------------------------
// The acts.

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

constexpr char kSettings[] = "# mine\n[video]\nrenderer = \"software\"\nwindow_width = 960\n\n[audio]\nvolume = 40\n";

// The product started by a player beside their settings.toml: one whose
// own bytes are not a settings document is moved aside; anything else
// stays where it is.
Act settings_at_start()
{
    Act a;
    a.name = "SettingsAtStart";
    a.lay_out = [](const std::string& home) {
        fs::copy_file(KV_PRODUCT_EXE, home + "/kestrovan");
        kvtest::write_text(home + "/settings.toml", kSettings);
    };
    a.place = "settings.toml";
    a.run = [](const std::string&) {
        char* argv[] = {const_cast<char*>("./kestrovan"), const_cast<char*>("--headless"), nullptr};
        execv("./kestrovan", argv);
        std::printf("the product could not be started: %s\n", std::strerror(errno));
        return 98;
    };
    a.answer = [](int status, const std::string& out) {
        if (out.find("syntax error") != std::string::npos)
            return int(kBad);
        if (out.find("settings.toml could not be read: ") != std::string::npos)
            return int(kCouldNotJudge);
        // The setup host goes as far as it goes without a game.
        return exit_code(status) == 1 && out.find("kestrovan: the setup host starts no game") != std::string::npos
                   ? int(kSound)
                   : exit_code(status);
    };
    a.met = {Cause::NoReply, Cause::DataLimit, Cause::DanglingLink, Cause::LinkLoop, Cause::NoSearch,
             Cause::NoProcess};
    return a;
}

constexpr char kOptions[] = "# Kestrovan game options\nsfx=3\nmusic=7\nhint=1\n";

// A game's options: the value file read at start, written at exit with what
// the game stored (music, from 7 to 2). One the run could not read is never
// written over, and one it could not write stays whole.
Act options_at_exit()
{
    Act a;
    a.name = "OptionsAtExit";
    a.lay_out = [](const std::string& home) {
        mkdir((home + "/saves").c_str(), 0755);
        kvtest::write_text(home + "/saves/game.options", kOptions);
    };
    a.place = "saves";
    a.run = [](const std::string& home) {
        static const uint32_t addrs[] = {0x80010000u, 0x80010004u, 0x80010008u};
        static const uint8_t sizes[] = {4, 4, 4};
        static const char* const names[] = {"sfx", "music", "hint"};
        const std::string path = home + "/saves/game.options";
        game_options_configure(path.c_str(), addrs, sizes, names, nullptr, nullptr, 3);
        // The game stores the option as generated code does (the saved
        // value comes back when the file was read), then the player sets it.
        memory_get_ram_ptr()[0x10004] = uint8_t(psx_game_option_store(0x80010004u, 5));
        memory_get_ram_ptr()[0x10004] = 2;
        game_options_save_now();
        return 0;
    };
    // Said nothing: the values were written. Said they are not kept (the
    // file left as it is, or not written): the act did not go through.
    a.answer = [](int status, const std::string& out) {
        if (exit_code(status) != 0)
            return exit_code(status);
        if (out.find("this run's option values are not kept") != std::string::npos ||
            out.find("game.options not written: ") != std::string::npos)
            return int(kCouldNotJudge);
        return out.empty() ? int(kSound) : 96;
    };
    // Reading the file needs no reader process.
    a.met = {Cause::DanglingLink, Cause::LinkLoop, Cause::NoSearch, Cause::NoRoom};
    a.rewrites = "saves/game.options";
    return a;
}

// A mods folder of two packages, each with a saved switch and value, one
// in two versions.
const std::string kModChoices = "format_version = 2\n"
                                "\n[[package]]\nid = \"ma\"\nenabled = true\n[package.values]\nlevel = \"4\"\n"
                                "\n[[package]]\nid = \"mb\"\nversion = \"1.0.0\"\nenabled = false\n"
                                "[package.values]\nlevel = \"7\"\n";

void lay_out_mods(const std::string& home)
{
    using modtest::int_option;
    using modtest::manifest;
    for (const char* v : {"1.0.0", "2.0.0"})
        modtest::write_text(home + "/mods/packages/ma/" + v + "/manifest.toml",
                            manifest("ma", v, int_option("legacy", "level", 0, 9, 1), 1));
    modtest::write_text(home + "/mods/packages/mb/1.0.0/manifest.toml",
                        manifest("mb", "1.0.0", int_option("legacy", "level", 0, 9, 1), 1));
    modtest::write_text(home + "/mods/state.toml", kModChoices);
}

// A start of the game: the store scanned, the saved choices read and the
// selection committed (and saved when a choice changed).
Act mods_at_start()
{
    Act a;
    a.name = "ModChoicesAtAStart";
    a.lay_out = lay_out_mods;
    a.place = "mods/packages";
    a.run = [](const std::string& home) {
        std::string error;
        const bool up = KestrovanV4::mod_runtime_initialize(home + "/mods", "vales-cairn", 0x80010000,
                                                            home + "/mods/none.exe", &error);
        const DudedoLauncherCModProvider* pv = mod_runtime_launcher_provider();
        const std::string status = pv->error(pv->user);
        std::printf("status line: %s\n%s\n", status.c_str(), error.c_str());
        // With the choices read, the commit refuses the chosen package for
        // this disc (the test has none it targets): the look was made.
        if (!KestrovanV4::mod_runtime_commit(fs::path(), &error)) {
            std::printf("the commit failed: %s\n", error.c_str());
            return up && status.empty() && error.find("does not target") != std::string::npos ? int(kSound) : 97;
        }
        return !up || !status.empty() ? int(kCouldNotJudge) : int(kSound);
    };
    a.answer = [](int status, const std::string&) { return exit_code(status); };
    a.met = {Cause::NoReply, Cause::DataLimit, Cause::DanglingLink, Cause::LinkLoop, Cause::NoSearch,
             Cause::NoProcess};
    return a;
}

// The player removes one version of a package from the Mods page.
Act version_removal()
{
    Act a;
    a.name = "RemovalOfAPackageVersion";
    a.lay_out = lay_out_mods;
    a.place = "mods/packages/ma";
    a.may_go = "mods/packages/ma/1.0.0";
    a.run = [](const std::string& home) {
        std::string error;
        const bool up = KestrovanV4::mod_runtime_initialize(home + "/mods", "vales-cairn", 0x80010000,
                                                            home + "/mods/none.exe", &error);
        const DudedoLauncherCModProvider* pv = mod_runtime_launcher_provider();
        const bool removed = pv->remove(pv->user, "ma", "1.0.0") != 0;
        std::printf("up %d, removed %d: %s\n", up, removed, pv->error(pv->user));
        return removed ? int(kSound) : int(kCouldNotJudge);
    };
    a.answer = [](int status, const std::string&) { return exit_code(status); };
    // The saved choices are read, by the TOML reader, before anything goes.
    a.met = {Cause::NoReply, Cause::DataLimit, Cause::DanglingLink, Cause::LinkLoop, Cause::NoSearch,
             Cause::NoProcess};
    return a;
}

std::vector<Act> acts() { return {settings_at_start(), options_at_exit(), mods_at_start(), version_removal()}; }

const Cause kCauses[] = {Cause::NoReply,  Cause::DataLimit, Cause::DanglingLink, Cause::LinkLoop,
                         Cause::NoSearch, Cause::NoRoom,    Cause::NoProcess};

struct Cell {
    size_t act;
    Cause cause;
};

void PrintTo(const Cell& c, std::ostream* os) { *os << acts()[c.act].name << " under " << cause_name(c.cause); }

class PlayerFiles : public ::testing::TestWithParam<Cell> {};

TEST_P(PlayerFiles, StayAsTheyWereWhenTheLookCouldNotBeMade)
{
    const Act act = acts()[GetParam().act];
    const Cause cause = GetParam().cause;
    const std::string dir = kvtest::make_temp_dir("player_files");
    const std::string home = dir + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(report[0]);
        const std::string said = run_case(act, cause, home);
        (void)!write(report[1], said.data(), said.size());
        _exit(said.empty() ? 0 : 1);
    }
    close(report[1]);
    const std::string said = kvtest::read_to_end(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    chmod((home + "/locked").c_str(), 0755);
    kvtest::remove_tree(dir);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && said.empty())
        << act.name << " under " << cause_name(cause) << ":\n"
        << said;
}

std::vector<Cell> cells()
{
    std::vector<Cell> all;
    for (size_t a = 0; a < acts().size(); ++a)
        for (Cause c : kCauses)
            all.push_back({a, c});
    return all;
}

INSTANTIATE_TEST_SUITE_P(EachCauseThroughEachAct, PlayerFiles, ::testing::ValuesIn(cells()),
                         [](const ::testing::TestParamInfo<Cell>& i) {
                             return std::string(acts()[i.param.act].name) + "_" + cause_name(i.param.cause);
                         });

} // namespace
