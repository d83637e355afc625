// Toolchain readiness (the health probe that links a small program), the
// repair of broken packs in our own cache, adoption of a pack, and the
// install of a pack zip into the shared toolchain cache.
//
// Repair and clean-up only ever remove what this host put in its own
// cache: links, and folders there that carry a pack version file. A folder
// named by TOOLCHAIN_DIR or the like, or the system's tools, is never
// touched. Repair acts only on a pack its own tools failed: a check the
// machine stopped (no room, no process, no descriptor, a kill from
// outside) judged nothing, and changes nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "launcher/kestrovan_codegen_internal.h"
#include "mods/mod_packages.h"
#include "platform/ascii.h"
#include "platform/fs.h"
#include "platform/judgment.h"
#include "platform/process.h"

namespace fs = std::filesystem;

static const char* const kNoToolchain =
    "No portable toolchain found. Enable automatic download, pick a cmake-clang-v1 zip, or set TOVRAND_TOOLCHAIN_DIR.";
/* Where the Part would download: this build has no download, so the error
 * says what the player can install instead. */
static const char* const kNoToolchainHere =
    "No toolchain found. Install a cmake-clang-v1 toolchain pack (pick its zip, or set TOVRAND_TOOLCHAIN_DIR to "
    "it), or install Debian's clang, lld and cmake (sudo apt install clang lld cmake).";
static const char* const kNoDownload =
    "Toolchain download is not available here: pick a cmake-clang-v1 zip, or set TOVRAND_TOOLCHAIN_DIR.";
static const char* const kNoteHealed =
    "Removed a broken portable toolchain cache (compiler/linker failed a smoke test). Download the latest pack to "
    "continue.";
static const char* const kNoteDiscarded =
    "Portable toolchain is installed but cannot compile/link (path or library error). Redownload the latest pack.";

/* Said when the probe cannot run here at all: that tells nothing of the
 * pack, which is then left as it is. */
static const char kNoteProbeCannotRun[] =
    "The toolchain check could not run: %s. Nothing was removed or changed; the check runs again at the next "
    "start.";

// The room a test build needs in the temporary folder, with plenty to
// spare: a folder with less than this cannot tell a pack's fault from its
// own.
static const size_t kProbeRoom = 1u << 20;
// What of a tool's output is kept to look through.
static const size_t kToolOutputMax = 64u << 10;

// The temporary folder the probe builds in, whole: any length the system
// opens.
static std::string temp_dir(void)
{
    const char* t = std::getenv("TMPDIR");
    return t && t[0] ? t : "/tmp";
}

// The probe's own folder there (new, at an unpredictable name: nothing
// planted in the shared temporary folder can stand in for its files); empty
// with errno set when none can be made.
static std::string make_probe_dir(void)
{
    const std::string base = temp_dir() + "/kestrovan-tc-probe";
    std::string dir(base.size() + 64, '\0');
    if (platform_create_temp_dir(base.c_str(), dir.data(), dir.size()) != 0)
        return std::string();
    dir.resize(std::strlen(dir.c_str()));
    return dir;
}

// The probe's folder goes: one left empty by a probe that could not write
// goes without a descriptor (none may be left).
static void remove_probe_dir(const std::string& dir)
{
    if (rmdir(dir.c_str()) != 0)
        platform_remove_tree(dir.c_str());
}

// Whether the probe's folder has room for a test build: a file of that
// size is written there and removed.
static Judgment probe_room(const std::string& dir)
{
    const std::string room = dir + "/room";
    const std::string zeros(kProbeRoom, '\0');
    const int failed = platform_write_file_atomic_unsynced(room.c_str(), zeros.data(), zeros.size()) != 0;
    const int err = errno;
    unlink(room.c_str());
    if (failed)
        return Judgment::could_not_judge(std::string("a test file cannot be written in the temporary folder (TMPDIR): ") +
                                         std::strerror(err));
    return Judgment::sound();
}

// The temporary folder as the probe meets it before it judges a pack: a
// folder can be made there, and it has room.
static Judgment temp_folder_judgment(void)
{
    const std::string dir = make_probe_dir();
    if (dir.empty())
        return Judgment::could_not_judge(std::string("no folder can be made in the temporary folder (TMPDIR): ") +
                                         std::strerror(errno));
    const Judgment room = probe_room(dir);
    remove_probe_dir(dir);
    return room;
}

// What a readiness check said on standard error: its attempts meet the
// same pack more than once, and each thing is said once.
static std::string& s_said = *new std::string;

static void say_once(const std::string& line)
{
    if (s_said.find(line) != std::string::npos)
        return;
    s_said += line;
    std::fputs(line.c_str(), stderr);
}

// The project's choice of toolchain (its stamp's line) as the check found
// it before any repair: a pack set aside and later taken back is chosen
// again.
static std::string& s_choice_before = *new std::string;

void cg_reset_toolchain(void)
{
    s_said.clear();
    s_choice_before.clear();
}

static std::string choice_stamp_path(void) { return join_path(join_path(g_project_root, "toolchain"), ".kestrovan-bin"); }

static void note_choice_before(void)
{
    s_choice_before.clear();
    if (g_project_root.empty() || !read_line_file(choice_stamp_path().c_str(), s_choice_before))
        return;
    // As it stands now: a "latest" it leads through may go before a pack
    // is set aside.
    const std::string real = cg_real_path(s_choice_before.c_str());
    if (!real.empty())
        s_choice_before = real;
}

// Says, on the page (the repair note) and on standard error, that the
// probe could not run and nothing was touched.
static void say_probe_blocked(const std::string& why)
{
    std::snprintf(g_tc_repair_note, sizeof g_tc_repair_note, kNoteProbeCannotRun, why.c_str());
    say_once("kestrovan: toolchain check could not run: " + why + " (temporary folder " + temp_dir() +
             "); no toolchain was changed\n");
}

int cmake_path_runs(const char* exe)
{
    if (!exe || !exe[0])
        return 0;
    const char* argv[] = {exe, "--version", nullptr};
    int code = 1;
    return cg_run_quiet(argv, nullptr, &code) && code == 0;
}

// A start that failed for the tool's own file (missing, not a program):
// the pack's fault. Any other (no process, no memory, no descriptor) is the
// machine's, and so is the permission to start it: a folder on the way that
// may not be searched, or a cache on a file system mounted noexec, says
// nothing of the tool.
static bool start_failed_by_the_tool(int err)
{
    switch (err) {
    case ENOENT:
    case ENOEXEC:
    case ELIBBAD:
    case EISDIR:
    case ENOTDIR:
    case ELOOP:
        return true;
    default:
        return false;
    }
}

// A signal a program raises on itself by its own fault (a crash, an abort,
// a trap). Any other that ends it (SIGKILL, SIGTERM, SIGINT, SIGHUP, the
// limits' SIGXCPU and SIGXFSZ...) came from outside.
static bool signal_is_the_tools_own(int sig)
{
    switch (sig) {
    case SIGSEGV:
    case SIGBUS:
    case SIGABRT:
    case SIGILL:
    case SIGFPE:
    case SIGTRAP:
    case SIGSYS:
        return true;
    default:
        return false;
    }
}

static std::string signal_name(int sig)
{
    const char* abbrev = sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// The words a tool (or one it started: clang's linker) prints when the
// machine, not the tool, stopped it: no room, no process or thread, no
// memory, no descriptor, a limit, or a kill from outside. The probe runs
// its tools with LC_ALL=C, so these are their words.
static const char* machine_fault_in(const std::string& output)
{
    static const char* const kWords[] = {
        "No space left on device",       "Disk quota exceeded",     "Read-only file system",
        "File too large",                "Resource temporarily unavailable", "Cannot allocate memory",
        "Too many open files",           "out of memory",           "unable to execute command: Killed",
        "unable to execute command: Terminated", "unable to execute command: Hangup",
        "unable to execute command: Interrupt",
    };
    for (const char* w : kWords)
        if (output.find(w) != std::string::npos)
            return w;
    return nullptr;
}

static std::string first_line(const std::string& text)
{
    const size_t nl = text.find('\n');
    std::string line = text.substr(0, nl);
    if (line.size() > 120)
        line.resize(120);
    return line;
}

// How a tool's run judges the pack it belongs to.
static Judgment judge_tool_run(const std::string& tool, int ran, const CgToolRun& run)
{
    if (!ran) {
        const std::string err = std::strerror(run.start_error);
        if (start_failed_by_the_tool(run.start_error))
            return Judgment::bad(tool + " cannot be started: " + err);
        return Judgment::could_not_judge(tool + " could not be started: " + err);
    }
    if (!run.end.known)
        return Judgment::could_not_judge("what ran " + tool + " was ended before it could say how " + tool + " ended");
    if (!run.end.exited) {
        if (signal_is_the_tools_own(run.end.signal))
            return Judgment::bad(tool + " crashed (" + signal_name(run.end.signal) + ")");
        return Judgment::could_not_judge(tool + " was ended from outside by " + signal_name(run.end.signal));
    }
    if (run.end.code == 0)
        return Judgment::sound();
    if (const char* fault = machine_fault_in(run.output))
        return Judgment::could_not_judge(tool + " met a limit of this machine: " + fault);
    std::string why = tool + " failed (exit " + std::to_string(run.end.code) + ")";
    const std::string line = first_line(run.output);
    if (!line.empty())
        why += ": " + line;
    return Judgment::bad(why);
}

// The probe's tools speak the C locale, so their words can be read.
static const char kToolLocale[] = "LC_ALL=C";

static Judgment judge_version_run(const std::string& exe, const char* tool)
{
    const char* argv[] = {exe.c_str(), "--version", nullptr};
    CgToolRun run;
    const int ran = cg_run_tool(argv, {kToolLocale}, kToolOutputMax, &run);
    return judge_tool_run(tool, ran, run);
}

// Why the file at path cannot be looked at (a folder on the way that may
// not be searched, a drive gone): that says nothing of it. Empty when the
// look was made, whatever it found.
static std::string look_blocked(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0 || errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
        return std::string();
    return "cannot look at " + path + ": " + std::strerror(errno);
}

// A tool the pack must hold: there, not there (the pack's fault), or not
// to be looked at (the machine's).
static Judgment tool_presence(const std::string& path, const char* missing)
{
    if (is_file(path.c_str()))
        return Judgment::sound();
    const std::string blocked = look_blocked(path);
    return blocked.empty() ? Judgment::bad(missing) : Judgment::could_not_judge(blocked);
}

// The health probe: the pack is sound (its tools build a small program),
// bad by its own tools, or could not be judged on this machine for the
// cause it names.
static Judgment probe_judgment(const char* bin)
{
    if (!bin || !bin[0])
        return Judgment::bad("no toolchain folder");
    const std::string cmake = join_path(bin, "cmake"), clang = join_path(bin, "clang");
    Judgment judged = tool_presence(cmake, "it holds no cmake");
    if (!judged.is_sound())
        return judged;
    judged = judge_version_run(cmake, "cmake");
    if (!judged.is_sound())
        return judged;
    judged = tool_presence(clang, "it holds no clang");
    if (!judged.is_sound())
        return judged;
    if (!is_file(join_path(bin, "ld.lld").c_str())) {
        judged = tool_presence(join_path(bin, "lld"), "it holds no ld.lld or lld");
        if (!judged.is_sound())
            return judged;
    }
    judged = judge_version_run(clang, "clang");
    if (!judged.is_sound())
        return judged;
    const std::string dir = make_probe_dir();
    if (dir.empty())
        return Judgment::could_not_judge(std::string("no folder can be made in the temporary folder (TMPDIR): ") +
                                         std::strerror(errno));
    judged = probe_room(dir);
    const std::string src = dir + "/probe.c", exe = dir + "/probe";
    static const char kProbe[] = "int main(void){return 0;}\n";
    if (judged.is_sound() && platform_write_file_atomic(src.c_str(), kProbe, sizeof kProbe - 1) != 0)
        judged = Judgment::could_not_judge(
            std::string("the test program cannot be written in the temporary folder (TMPDIR): ") + std::strerror(errno));
    if (judged.is_sound()) {
        const char* argv[] = {clang.c_str(), src.c_str(), "-fuse-ld=lld", "-o", exe.c_str(), nullptr};
        const std::string path = std::string("PATH=") + bin + ":" + (codegen_env_get("PATH") ? codegen_env_get("PATH") : "");
        // The compiler's own temporary files go with the probe's folder.
        const std::string tmp = "TMPDIR=" + dir;
        CgToolRun run;
        const int ran = cg_run_tool(argv, {path, tmp, kToolLocale}, kToolOutputMax, &run);
        judged = judge_tool_run("clang", ran, run);
        if (judged.is_sound() && !is_file(exe.c_str()))
            judged = Judgment::bad("clang said it built the test program but made none");
        // A failure on a machine that has since run out of room says
        // nothing of the pack.
        if (judged.is_bad()) {
            const Judgment room = probe_room(dir);
            if (!room.is_sound())
                judged = room;
        }
    }
    remove_probe_dir(dir);
    return judged;
}

int toolchain_bin_is_healthy(const char* bin)
{
    return probe_judgment(bin).is_sound();
}

// Readiness of the active toolchain, judged: sound, bad (no cmake, too
// old, or its pack fails the probe), or not judged here.
static Judgment active_toolchain_judgment(void)
{
    if (!find_cmake() || !is_file(g_cmake.c_str()))
        return Judgment::bad("no cmake found");
    const Judgment runs = judge_version_run(g_cmake, "cmake");
    if (!runs.is_sound())
        return runs;
    if (!active_toolchain_meets_min())
        return Judgment::bad("the toolchain is older than the minimum version");
    if (g_toolchain_bin.empty() && !resolve_toolchain_bin(g_toolchain_bin))
        return Judgment::bad("no toolchain folder found");
    return probe_judgment(g_toolchain_bin.c_str());
}

int host_portable_cmake_ready(void)
{
    return active_toolchain_judgment().is_sound();
}

// ---------------------------------------------------------------- our cache

static int has_version_file(const char* dir)
{
    return is_file(join_path(dir, "tovrand-toolchain.json").c_str());
}

// A folder in one of our cache bases (not a base itself) that is a pack we
// installed: it carries the version file, directly or one level inside.
static int is_our_cache_pack(const char* dir)
{
    bool inside = false;
    for (const std::string& base : toolchain_cache_bases()) {
        const std::string real_base = cg_real_path(base.c_str()), real_dir = cg_real_path(dir);
        if (real_base.empty() || real_dir.empty())
            continue;
        inside = real_base != real_dir && path_is_under_dir(real_dir.c_str(), real_base.c_str());
        if (inside)
            break;
    }
    if (!inside)
        return 0;
    if (has_version_file(dir))
        return 1;
    std::string inner;
    return unwrap_toolchain_pack_root(dir, inner) && has_version_file(inner.c_str());
}

// A link whose own folder is one of our cache bases or lies inside one: a
// link anywhere else is the user's, whatever its name.
static int is_our_cache_link(const char* path)
{
    const std::string real_parent = cg_real_path(cg_parent(path ? path : "").c_str());
    if (real_parent.empty())
        return 0;
    for (const std::string& base : toolchain_cache_bases()) {
        const std::string real_base = cg_real_path(base.c_str());
        if (!real_base.empty() &&
            (real_base == real_parent || path_is_under_dir(real_parent.c_str(), real_base.c_str())))
            return 1;
    }
    return 0;
}

// A pack is removed whole, however its removal ends. Removed in place,
// name by name, a killed removal would leave part of it (its version file
// perhaps gone first), which nothing would then know for ours. So it is
// moved, in one rename, into a new folder beside it held for as long as it
// is removed (as the install holds its staging folder), and removed there:
// killed at any point, the pack stands whole at its name or lies in such a
// folder that no one holds, which the setup host's next start removes.
static const char kRemovingPrefix[] = ".removing-host-";

// One of the removal folders: the prefix and a number.
static bool is_removing_name(const char* name)
{
    const size_t n = std::strlen(name), p = sizeof kRemovingPrefix - 1;
    if (n <= p || n > p + 10 || std::strncmp(name, kRemovingPrefix, p) != 0)
        return false;
    for (size_t k = p; k < n; k++)
        if (name[k] < '0' || name[k] > '9')
            return false;
    return true;
}

// Removes what no live removal holds among the removal folders of the
// folder at dir.
static void remove_abandoned_removals(const char* dir)
{
    PlatformDirEntry* e = nullptr;
    const int32_t n = platform_list_dir(dir, &e);
    const int32_t dir_fd = n > 0 ? platform_dir_open(dir) : -1;
    for (int32_t i = 0; dir_fd >= 0 && i < n; i++) {
        if (e[i].type != PLATFORM_DIR_FOLDER || !is_removing_name(e[i].name))
            continue;
        char* failed = nullptr;
        if (platform_remove_unheld_dir_at_naming(dir_fd, e[i].name, &failed) < 0 && errno != ENOENT)
            std::fprintf(stderr, "kestrovan: cannot finish removing an old toolchain: %s/%s: %s\n", dir,
                         failed ? failed : e[i].name, std::strerror(errno));
        std::free(failed);
    }
    if (dir_fd >= 0)
        platform_fd_close(dir_fd);
    std::free(e);
}

// Removes the folder at path as said above; 1 once nothing stands there.
static int remove_pack_whole(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    if (!slash || !platform_is_bare_file_name(slash + 1))
        return 0;
    const std::string parent = cg_parent(path);
    const int32_t dir_fd = platform_dir_open(parent.c_str());
    if (dir_fd < 0)
        return 0;
    // A name another removal holds is passed over; one a killed removal
    // left is taken over.
    std::string held_name;
    int32_t held_fd = -1;
    for (int k = 0; k < 64 && held_fd < 0; k++) {
        held_name = kRemovingPrefix + std::to_string(k);
        held_fd = platform_create_held_dir_at(dir_fd, held_name.c_str());
        if (held_fd >= 0)
            break;
        if (errno != EEXIST)
            break;
        if (platform_remove_unheld_dir_at(dir_fd, held_name.c_str()) == 1)
            held_fd = platform_create_held_dir_at(dir_fd, held_name.c_str());
    }
    if (held_fd < 0) {
        platform_fd_close(dir_fd);
        return 0;
    }
    const std::string held = join_path(parent, held_name), moved = join_path(held, slash + 1);
    bool all_gone = true;
    // A pack unpacked with read-only folders is still ours to remove.
    platform_let_owner_remove_at(dir_fd, slash + 1);
    if (rename(path, moved.c_str()) == 0) {
        char* failed = nullptr;
        if (platform_remove_tree_at_naming(held_fd, slash + 1, &failed) != 0) {
            const int err = errno;
            // Out of the way all the same; what is left goes at the
            // next start, with the sweep of abandoned removals.
            all_gone = false;
            std::fprintf(stderr,
                         "kestrovan: cannot remove all of the old toolchain %s: %s/%s: %s; what is left stays "
                         "in %s until the next start\n",
                         path, held.c_str(), failed ? failed : slash + 1, std::strerror(err), held.c_str());
        }
        std::free(failed);
    }
    // While it is held the name names this folder: no sweep takes it.
    if (all_gone)
        platform_remove_tree_at(dir_fd, held_name.c_str());
    platform_fd_close(held_fd);
    platform_fd_close(dir_fd);
    return !platform_path_exists(path);
}

// Removes an entry of our cache: a link of the cache is unlinked (its
// target stays); a folder only when it is a pack we installed. Nothing
// outside the cache bases is ever removed.
static int remove_cache_entry(const char* path)
{
    if (cg_is_link(path))
        return is_our_cache_link(path) && unlink(path) == 0;
    if (!is_dir(path))
        return 0;
    if (!is_our_cache_pack(path))
        return 0;
    return remove_pack_whole(path);
}

static int holds_pack(const char* dir, std::string& root_out)
{
    if (!dir || !dir[0] || !is_dir(dir))
        return 0;
    if (pack_root_has_cmake_direct(dir)) {
        root_out = dir;
        return 1;
    }
    return unwrap_toolchain_pack_root(dir, root_out);
}

// ---------------------------------------------------------------- repair
//
// Each act of repair asks for the warrant of a judgment that found the
// thing bad by its own tools: a probe that could not run, for whatever
// cause, acts on nothing.

// The project's choice of toolchain goes.
static void repair_clear_choice(const Warrant& warrant)
{
    clear_project_toolchain_stamp(warrant);
    g_toolchain_bin.clear();
    g_cli_toolchain_bin.clear();
    g_cmake.clear();
}

// A "latest" of our cache goes: a link is unlinked, a copy deleted. what
// says what is wrong with it.
static int repair_remove_latest(const std::string& latest, const std::string& what, const Warrant& warrant)
{
    (void)warrant;
    if (remove_cache_entry(latest.c_str())) {
        say_once("kestrovan: removed the broken toolchain cache entry " + latest + ": " + what + "\n");
        return 1;
    }
    say_once("kestrovan: the toolchain cache entry " + latest + " is broken (" + what + ") and was not removed\n");
    return 0;
}

// What a pack set aside remembers: the projects whose choice it was, one
// "project" line each, so that taking it back chooses it again.
static const char kSetAsideRecord[] = ".kestrovan-set-aside";

// A pack of our cache is moved aside to its name and ".broken" (an older
// one there goes first); when it cannot move it is deleted.
static void repair_set_pack_aside(const std::string& pack, const Warrant& warrant)
{
    const std::string broken = pack + ".broken";
    if (platform_path_exists(broken.c_str()))
        remove_cache_entry(broken.c_str());
    std::string record;
    if (!g_project_root.empty() && !s_choice_before.empty() && path_is_under_dir(s_choice_before.c_str(), pack.c_str()))
        record = "project " + g_project_root + "\n";
    const std::string record_path = join_path(pack, kSetAsideRecord);
    platform_write_file_atomic_unsynced(record_path.c_str(), record.data(), record.size());
    if (rename(pack.c_str(), broken.c_str()) == 0) {
        say_once("kestrovan: moved the broken toolchain " + pack + " aside to " + broken + ": " + warrant.why() +
                 "\n");
        return;
    }
    unlink(record_path.c_str());
    if (is_dir(pack.c_str()) && remove_cache_entry(pack.c_str()))
        say_once("kestrovan: removed the broken toolchain " + pack + ": " + warrant.why() + "\n");
}

// The judgment of a "latest" entry of a cache base: its pack's probe. A
// link that leads to a folder of the same cache that is gone is bad (our
// own install went); one that leads out of reach elsewhere (a drive not
// mounted) is not judged.
static Judgment latest_judgment(const std::string& base, const std::string& latest)
{
    std::string root;
    if (holds_pack(latest.c_str(), root))
        return probe_judgment(join_path(root, "bin").c_str());
    // A pack whose folders may not be searched may be whole.
    const std::string blocked = look_blocked(join_path(join_path(latest, "bin"), "cmake"));
    if (!blocked.empty())
        return Judgment::could_not_judge(blocked);
    if (cg_is_link(latest.c_str()) && !is_dir(latest.c_str())) {
        std::string target = cg_link_target(latest.c_str());
        if (!target.empty() && target[0] != '/')
            target = join_path(base, target);
        const std::string real_base = cg_real_path(base.c_str());
        const std::string real_parent = cg_real_path(cg_parent(target).c_str());
        if (real_parent.empty() || real_base.empty() || real_parent != real_base)
            return Judgment::could_not_judge("the toolchain cache entry " + latest + " leads to " + target +
                                             ", which cannot be reached");
        return Judgment::bad("it leads to " + target + ", which is gone");
    }
    return Judgment::bad("it holds no toolchain pack");
}

void heal_broken_toolchain_pointers(void)
{
    std::optional<Warrant> healed;
    for (const std::string& base : toolchain_cache_bases()) {
        const std::string latest = join_path(base, "latest");
        if (!platform_path_exists(latest.c_str()))
            continue;
        const Judgment judged = latest_judgment(base, latest);
        // A probe that could not run judged nothing: the pack stays.
        if (judged.could_not_judge()) {
            say_probe_blocked(judged.why());
            continue;
        }
        const std::optional<Warrant> warrant = judged.warrant();
        if (!warrant)
            continue;
        std::string root;
        if (holds_pack(latest.c_str(), root)) {
            say_once("kestrovan: the toolchain in " + latest + " failed its smoke test: " + warrant->why() + "\n");
            repair_remove_latest(latest, "its compiler/linker failed a smoke test", *warrant);
        } else {
            repair_remove_latest(latest, warrant->why(), *warrant);
        }
        if (!healed)
            healed = warrant;
    }
    if (healed) {
        repair_clear_choice(*healed);
        cg_copy(g_tc_repair_note, sizeof g_tc_repair_note, kNoteHealed);
    }
}

// Packs of our cache set aside (".broken") that pass the probe now are
// taken back: renamed back to their own names, made "latest" of their
// cache when it has none, and chosen again by the project whose choice they
// were.
static void take_back_set_aside_packs(void)
{
    static const char kBroken[] = ".broken";
    const size_t nb = sizeof kBroken - 1;
    for (const std::string& base : toolchain_cache_bases()) {
        PlatformDirEntry* e = nullptr;
        const int32_t n = platform_list_dir(base.c_str(), &e);
        std::string newest;
        char newest_version[64] = "";
        for (int32_t i = 0; i < n; i++) {
            const std::string name = e[i].name;
            if (e[i].type != PLATFORM_DIR_FOLDER || name.size() <= nb || name[0] == '.' ||
                name.compare(name.size() - nb, nb, kBroken) != 0)
                continue;
            const std::string aside = join_path(base, name), own = join_path(base, name.substr(0, name.size() - nb));
            std::string root;
            if (!is_our_cache_pack(aside.c_str()) || !holds_pack(aside.c_str(), root) ||
                platform_path_exists(own.c_str()))
                continue;
            const Judgment judged = probe_judgment(join_path(root, "bin").c_str());
            if (!judged.is_sound())
                continue;
            if (rename(aside.c_str(), own.c_str()) != 0)
                continue;
            say_once("kestrovan: took back the toolchain " + own + " set aside earlier: it passes its check now\n");
            const std::string record_path = join_path(own, kSetAsideRecord);
            std::string record;
            read_line_file(record_path.c_str(), record);
            unlink(record_path.c_str());
            const std::string own_bin = join_path(root == aside ? own : join_path(own, root.substr(aside.size() + 1)), "bin");
            if (!g_project_root.empty() && record == "project " + g_project_root &&
                !platform_path_exists(choice_stamp_path().c_str()))
                write_project_toolchain_stamp(own_bin.c_str());
            char version[64] = "";
            read_pack_version(cg_parent(own_bin).c_str(), version);
            if (newest.empty() || version_cmp(version, newest_version) > 0) {
                newest = cg_parent(own_bin);
                cg_copy(newest_version, sizeof newest_version, version);
            }
        }
        std::free(e);
        const std::string latest = join_path(base, "latest");
        if (!newest.empty() && !platform_path_exists(latest.c_str()) && !cg_is_link(latest.c_str()))
            symlink(newest.c_str(), latest.c_str());
    }
}

int path_is_toolchain_latest_leaf(const char* path)
{
    if (!path)
        return 0;
    std::string p = path;
    while (!p.empty() && (p.back() == '/' || p.back() == '\\'))
        p.pop_back();
    auto last = [](const std::string& s) {
        const size_t cut = s.find_last_of("/\\");
        return cut == std::string::npos ? s : s.substr(cut + 1);
    };
    const std::string leaf = last(p);
    if (leaf == "latest")
        return 1;
    if (leaf != "bin")
        return 0;
    const size_t cut = p.find_last_of("/\\");
    return cut != std::string::npos && last(p.substr(0, cut)) == "latest";
}

void discard_unhealthy_active_toolchain(void)
{
    if (g_toolchain_bin.empty())
        return;
    const Judgment judged = probe_judgment(g_toolchain_bin.c_str());
    // A probe that could not run judged nothing: the pack, its stamp and
    // the choice of it stay.
    if (judged.could_not_judge()) {
        say_probe_blocked(judged.why());
        return;
    }
    const std::optional<Warrant> warrant = judged.warrant();
    if (!warrant)
        return;
    say_once("kestrovan: the toolchain in " + g_toolchain_bin + " cannot compile/link: " + warrant->why() + "\n");
    const std::string parent = cg_parent(g_toolchain_bin);
    if (path_is_toolchain_latest_leaf(parent.c_str()) || path_is_toolchain_latest_leaf(g_toolchain_bin.c_str()))
        repair_remove_latest(parent, warrant->why(), *warrant);
    else if (is_dir(parent.c_str()) && !cg_is_link(parent.c_str()) && is_our_cache_pack(parent.c_str()))
        repair_set_pack_aside(parent, *warrant);
    repair_clear_choice(*warrant);
    if (!g_tc_repair_note[0])
        cg_copy(g_tc_repair_note, sizeof g_tc_repair_note, kNoteDiscarded);
}

int activate_installed_pack_root(const char* dir)
{
    std::string root;
    if (!holds_pack(dir, root))
        return 0;
    const std::string bin = join_path(root, "bin");
    g_cli_toolchain_bin = bin;
    codegen_env_set("TOVRAND_TOOLCHAIN_DIR", root.c_str());
    codegen_env_set("KESTROVAN_TOOLCHAIN_DIR", root.c_str());
    if (!g_project_root.empty())
        write_project_toolchain_stamp(bin.c_str());
    reresolve_toolchain();
    if (!find_cmake() || !is_file(g_cmake.c_str()) || !cmake_path_runs(g_cmake.c_str()))
        return 0;
    return toolchain_bin_is_healthy(bin.c_str());
}

// A symbolic link stands for the folder junction. An existing real folder
// at the link is replaced only when it holds nothing but our stamp file or
// is a pack of our own cache.
int junction_dir(const char* link, const char* target)
{
    if (!link || !link[0] || !is_dir(target))
        return 0;
    std::string root;
    if (platform_path_exists(link) && holds_pack(link, root))
        return 1;
    if (cg_is_link(link)) {
        unlink(link);
    } else if (is_dir(link)) {
        PlatformDirEntry* e = nullptr;
        const int32_t n = platform_list_dir(link, &e);
        const bool only_stamp = n == 0 || (n == 1 && std::strcmp(e[0].name, ".kestrovan-bin") == 0);
        std::free(e);
        if (only_stamp)
            cg_remove_tree(link);
        else
            remove_cache_entry(link);
        if (platform_path_exists(link))
            return 0;
    } else if (platform_path_exists(link)) {
        return 0;
    }
    mkdir_p(cg_parent(link).c_str());
    const std::string full = cg_real_path(target);
    return symlink(full.empty() ? target : full.c_str(), link) == 0 && is_dir(link);
}

const char* host_toolchain_repair_note(void)
{
    return g_tc_repair_note[0] ? g_tc_repair_note : nullptr;
}

int host_toolchain_is_ready(void)
{
    if (g_project_root.empty())
        return 0;
    g_tc_repair_note[0] = '\0';
    s_said.clear();
    note_choice_before();
    // Where the probe cannot build anything, no pack can be judged: none
    // is taken for broken, and the player is told why nothing is ready.
    const Judgment temp = temp_folder_judgment();
    if (!temp.is_sound()) {
        say_probe_blocked(temp.why());
        return 0;
    }
    heal_broken_toolchain_pointers();
    take_back_set_aside_packs();
    for (int attempt = 0; attempt < 3; attempt++) {
        reresolve_toolchain();
        const Judgment judged = active_toolchain_judgment();
        if (judged.is_sound())
            return 1;
        if (judged.could_not_judge()) {
            say_probe_blocked(judged.why());
            break;
        }
        if (g_toolchain_bin.empty())
            break;
        discard_unhealthy_active_toolchain();
    }
    // Nothing to adopt from elsewhere on this system.
    return 0;
}

// ---------------------------------------------------------------- install

void toolchain_install_folder_name(const char* tag, char* out, size_t cap)
{
    std::string name;
    for (const char* p = tag ? tag : ""; *p && name.size() < 79; p++) {
        const unsigned char c = (unsigned char)*p;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        name += keep ? (char)c : '_';
    }
    // "." and ".." would name the cache or its parent, and a leading dot
    // hides the folder from the clean-up and the bin search.
    if (name.empty() || name == "latest" || name[0] == '.')
        name = "offline";
    cg_copy_trunc(out, cap, name.c_str());
}

// The install's staging folder in the shared toolchain cache.
static const char kStagingName[] = ".staging-host";

void host_remove_abandoned_toolchain_staging(void)
{
    for (const std::string& base : toolchain_cache_bases())
        remove_abandoned_removals(base.c_str());
    std::string cache;
    if (!shared_toolchain_cache(cache))
        return;
    const int32_t cache_fd = platform_dir_open(cache.c_str());
    if (cache_fd < 0)
        return;
    platform_remove_unheld_dir_at(cache_fd, kStagingName);
    platform_fd_close(cache_fd);
}

static void copy_tree(const char* from, const char* to)
{
    platform_copy_tree(from, to);
}

int host_install_toolchain_from_zip(const char* zip, SetupProgressFn progress, void* user, char* err, size_t err_cap)
{
    std::string cache;
    if (!shared_toolchain_cache(cache)) {
        cg_copy_trunc(err, err_cap, "Cannot resolve shared toolchain directory.");
        return 0;
    }
    mkdir_p(cache.c_str());
    const std::string staging = join_path(cache, kStagingName);
    if (const char* why = platform_path_refusal(staging.c_str())) {
        std::snprintf(err, err_cap, "Toolchain staging folder %s cannot be used: %s", staging.c_str(), why);
        return 0;
    }
    cg_report(progress, user, 0.45f, "Extracting portable cmake/clang…");
    if (!zip || !is_file(zip)) {
        std::snprintf(err, err_cap, "Toolchain zip not found: %s", zip ? zip : "");
        return 0;
    }
    // The staging folder is held for as long as this install runs, as the
    // mod installer holds its own: one that a killed install left goes now
    // (and at the next start), one that a live install holds is never
    // taken, and this install stops instead.
    const int32_t cache_fd = platform_dir_open(cache.c_str());
    if (cache_fd < 0) {
        cg_copy_trunc(err, err_cap, "Bad extract destination.");
        return 0;
    }
    const std::string in_use = std::string("install staging path already exists; remove ") + staging;
    if (platform_path_exists(staging.c_str()) && platform_remove_unheld_dir_at(cache_fd, kStagingName) != 1) {
        platform_fd_close(cache_fd);
        cg_copy_trunc(err, err_cap, in_use.c_str());
        return 0;
    }
    const int32_t held_fd = platform_create_held_dir_at(cache_fd, kStagingName);
    if (held_fd < 0) {
        const int e = errno;
        platform_fd_close(cache_fd);
        if (e == EEXIST)
            cg_copy_trunc(err, err_cap, in_use.c_str());
        else
            std::snprintf(err, err_cap, "cannot create staging directory: %s", std::strerror(e));
        return 0;
    }
    // Whatever ends the install, the staging folder goes with it: what a
    // refused pack got to unpack is of no use, and may be large or deep.
    // While it is held the name names this install's folder, unless the
    // install moved the folder itself into the cache; the lock goes last.
    struct StagingCleanup {
        int32_t cache_fd, held_fd;
        bool moved = false;
        ~StagingCleanup()
        {
            if (!moved)
                platform_remove_tree_at(cache_fd, kStagingName);
            platform_fd_close(held_fd);
            platform_fd_close(cache_fd);
        }
    } cleanup{cache_fd, held_fd};
    std::string why;
    std::map<std::string, std::string> leaving;
    if (!KestrovanV4::extract_zip_archive(zip, staging, &why, &leaving)) {
        std::snprintf(err, err_cap, "Failed to extract toolchain zip (%s).", why.c_str());
        return 0;
    }
    std::string pack;
    bool held = pack_root_has_cmake_direct(staging.c_str()) != 0;
    PlatformDirEntry* top = nullptr;
    const int32_t top_n = platform_list_dir(staging.c_str(), &top);
    for (int32_t i = 0; i < top_n && !held; i++) {
        std::string inner;
        held = top[i].name[0] != '.' && holds_pack(join_path(staging, top[i].name).c_str(), inner);
    }
    std::free(top);
    if (!held) {
        cg_copy_trunc(err, err_cap, "Toolchain zip missing bin/cmake.");
        return 0;
    }
    if (pack_root_has_cmake_direct(staging.c_str()))
        pack = staging;
    else if (!unwrap_toolchain_pack_root(staging.c_str(), pack)) {
        cg_copy_trunc(err, err_cap, "Extracted toolchain but cmake was not found.");
        return 0;
    }
    // Only the pack root moves into the cache: a link that leaves it on
    // its way would lead elsewhere once it is there.
    if (pack != staging) {
        const auto it = leaving.find(fs::path(pack).filename().string());
        if (it != leaving.end()) {
            std::snprintf(err, err_cap, "Failed to extract toolchain zip (unsafe ZIP link: %s points outside the pack folder).",
                          it->second.c_str());
            return 0;
        }
    }
    char tag[64];
    if (!cg_read_version_value(pack.c_str(), tag, sizeof tag, 2047))
        cg_copy(tag, sizeof tag, "offline");
    char name[80];
    toolchain_install_folder_name(tag, name, sizeof name);
    const std::string dest = join_path(cache, name);
    cg_report(progress, user, 0.70f, "Installing into shared toolchain cache…");
    if (cg_is_link(dest.c_str())) {
        unlink(dest.c_str());
    } else if (is_dir(dest.c_str())) {
        std::string old;
        if (holds_pack(dest.c_str(), old) || is_our_cache_pack(dest.c_str()))
            remove_pack_whole(dest.c_str());
    }
    if (platform_path_exists(dest.c_str())) {
        std::snprintf(err, err_cap, "Install folder is in use by something else: %s", dest.c_str());
        return 0;
    }
    if (rename(pack.c_str(), dest.c_str()) == 0)
        cleanup.moved = pack == staging;
    else
        copy_tree(pack.c_str(), dest.c_str());
    if (!cleanup.moved)
        platform_remove_tree_at(cache_fd, kStagingName);
    std::string installed;
    if (!holds_pack(dest.c_str(), installed)) {
        cg_copy_trunc(err, err_cap, "Installed toolchain missing bin/cmake.");
        return 0;
    }
    const std::string latest = join_path(cache, "latest");
    const std::string current = cg_link_target(latest.c_str());
    if (!(pack_root_has_cmake_direct(latest.c_str()) && !current.empty() && current == installed)) {
        if (platform_path_exists(latest.c_str()))
            remove_cache_entry(latest.c_str());
        if (platform_path_exists(latest.c_str()) || symlink(installed.c_str(), latest.c_str()) != 0) {
            if (!platform_path_exists(latest.c_str()))
                copy_tree(installed.c_str(), latest.c_str());
        }
    }
    cg_report(progress, user, 0.85f, "Activating toolchain…");
    if (!g_project_root.empty()) {
        const std::string tc = join_path(g_project_root, "toolchain");
        std::string held_root;
        if (!holds_pack(tc.c_str(), held_root))
            junction_dir(tc.c_str(), installed.c_str());
        write_project_toolchain_stamp(join_path(installed, "bin").c_str());
    }
    if (!activate_installed_pack_root(installed.c_str()) && !activate_installed_pack_root(latest.c_str())) {
        cg_copy_trunc(err, err_cap,
                      "Extracted toolchain but cmake is missing or will not run (bin/cmake --version failed).");
        return 0;
    }
    cg_report(progress, user, 0.92f, "Removing older toolchain installs…");
    if (is_dir(cache.c_str()) && path_is_under_dir(installed.c_str(), cache.c_str())) {
        PlatformDirEntry* e = nullptr;
        const int32_t n = platform_list_dir(cache.c_str(), &e);
        for (int32_t i = 0; i < n; i++) {
            if (e[i].name[0] == '.' || ascii_iequal(e[i].name, "latest"))
                continue;
            const std::string entry = join_path(cache, e[i].name);
            if (cg_is_link(entry.c_str()) || !is_dir(entry.c_str()))
                continue;
            if (path_is_under_dir(installed.c_str(), entry.c_str()) || path_is_under_dir(entry.c_str(), installed.c_str()))
                continue;
            if (is_our_cache_pack(entry.c_str()))
                remove_pack_whole(entry.c_str());
        }
        std::free(e);
    }
    return 1;
}

int host_download_and_install_toolchain(SetupProgressFn progress, void* user, char* err, size_t err_cap)
{
    (void)progress;
    (void)user;
    cg_copy_trunc(err, err_cap, kNoDownload);
    return 0;
}

// Broken cache pointers healed and the active toolchain forgotten; the
// project's choice goes too, with the warrant of a judgment that found the
// active toolchain bad.
static void toolchain_reset(const Warrant* warrant)
{
    heal_broken_toolchain_pointers();
    if (warrant)
        repair_clear_choice(*warrant);
    g_toolchain_bin.clear();
    g_cli_toolchain_bin.clear();
    g_cmake.clear();
}

int host_toolchain_update_available(char* local, size_t local_cap, char* remote, size_t remote_cap)
{
    if (local && local_cap)
        local[0] = '\0';
    if (remote && remote_cap)
        remote[0] = '\0';
    if (cg_env_flag("TOVRAND_TOOLCHAIN_SKIP_UPDATE"))
        return 0;
    if (g_project_root.empty())
        return 0;
    host_local_toolchain_version(local, local_cap);
    if (!host_remote_toolchain_version(remote, remote_cap))
        return 0;
    return local && remote && local[0] && remote[0] && version_cmp(local, remote) == -1;
}

int host_ensure_toolchain_with_progress(int32_t mode, const char* zip, char* err, size_t err_cap,
                                        SetupProgressFn progress, void* user)
{
    if (g_project_root.empty()) {
        cg_copy_trunc(err, err_cap, "Project root is not available.");
        return 0;
    }
    // Nothing installed or found could be judged: said before anything is
    // removed or unpacked.
    note_choice_before();
    const Judgment temp = temp_folder_judgment();
    if (!temp.is_sound()) {
        say_probe_blocked(temp.why());
        cg_copy_trunc(err, err_cap, g_tc_repair_note);
        return 0;
    }
    const bool have_zip = zip && zip[0];
    // Nothing can be downloaded here, so automatic download falls back to
    // what is present or picked.
    const bool download_wanted = mode == 1;
    if (mode == 1)
        mode = 0;
    reresolve_toolchain();
    bool installed = false;
    if (mode == 2) {
        cg_report(progress, user, 0.03f, "Preparing toolchain update…");
        // The project keeps its choice until an install makes a new one.
        toolchain_reset(nullptr);
        reresolve_toolchain();
        if (have_zip) {
            cg_report(progress, user, 0.05f, "Installing toolchain from zip…");
            if (!host_install_toolchain_from_zip(zip, progress, user, err, err_cap))
                return 0;
            installed = true;
        } else {
            cg_report(progress, user, 0.05f, "Downloading toolchain update…");
            return host_download_and_install_toolchain(progress, user, err, err_cap);
        }
    } else {
        const Judgment judged = active_toolchain_judgment();
        if (judged.is_sound())
            return 1;
        if (judged.could_not_judge()) {
            say_probe_blocked(judged.why());
            cg_copy_trunc(err, err_cap, g_tc_repair_note);
            return 0;
        }
        cg_report(progress, user, 0.02f, "Checking for an existing portable toolchain…");
        cg_report(progress, user, 0.03f, "Repairing broken toolchain cache if needed…");
        // Only a toolchain that was found, and found bad, loses the choice.
        const std::optional<Warrant> warrant = g_toolchain_bin.empty() ? std::nullopt : judged.warrant();
        toolchain_reset(warrant ? &*warrant : nullptr);
        reresolve_toolchain();
        const Judgment again = active_toolchain_judgment();
        if (again.is_sound())
            return 1;
        if (again.could_not_judge()) {
            say_probe_blocked(again.why());
            cg_copy_trunc(err, err_cap, g_tc_repair_note);
            return 0;
        }
        if (!have_zip) {
            cg_copy_trunc(err, err_cap, download_wanted ? kNoToolchainHere : kNoToolchain);
            return 0;
        }
        cg_report(progress, user, 0.05f, "Installing toolchain from zip…");
        if (!host_install_toolchain_from_zip(zip, progress, user, err, err_cap))
            return 0;
        installed = true;
    }
    (void)installed;
    if (host_portable_cmake_ready())
        return 1;
    std::snprintf(err, err_cap,
                  "Toolchain zip installed but cmake will not run%s. Try Unblock on the zip, or set "
                  "TOVRAND_TOOLCHAIN_DIR to a pack whose bin/cmake passes --version.",
                  toolchain_min_check_off() ? "" : " (or is below TOVRAND_TOOLCHAIN_MIN_VERSION)");
    return 0;
}
