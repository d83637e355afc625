// Toolchain readiness (the health probe that links a small program), the
// repair of broken packs in our own cache, adoption of a pack, and the
// install of a pack zip into the shared toolchain cache.
//
// Repair and clean-up only ever remove what this host put in its own
// cache: links, and folders there that carry a pack version file. A folder
// named by TOOLCHAIN_DIR or the like, or the system's tools, is never
// touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "launcher/kestrovan_codegen_internal.h"
#include "mods/mod_packages.h"
#include "platform/ascii.h"
#include "platform/fs.h"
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
    "The toolchain check could not run: no folder can be made in the temporary folder (TMPDIR): %s. Nothing was "
    "removed; point TMPDIR at a writable folder and start again.";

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

// Why the probe cannot run here (the temporary folder's error), or empty
// when it can. Set by every probe.
static std::string& s_probe_blocked = *new std::string;

// Tries the probe's folder alone: what a probe would meet before it
// judges a pack.
static bool probe_can_run(void)
{
    const std::string dir = make_probe_dir();
    if (dir.empty()) {
        s_probe_blocked = std::strerror(errno);
        return false;
    }
    rmdir(dir.c_str());
    s_probe_blocked.clear();
    return true;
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

void cg_reset_toolchain(void)
{
    s_said.clear();
    s_probe_blocked.clear();
}

// Says, on the page (the repair note) and on standard error, that the
// probe could not run and nothing was touched.
static void say_probe_blocked(void)
{
    std::snprintf(g_tc_repair_note, sizeof g_tc_repair_note, kNoteProbeCannotRun, s_probe_blocked.c_str());
    say_once("kestrovan: toolchain check could not run: no folder can be made in the temporary folder " +
             temp_dir() + ": " + s_probe_blocked + "; no toolchain was changed\n");
}

int cmake_path_runs(const char* exe)
{
    if (!exe || !exe[0])
        return 0;
    const char* argv[] = {exe, "--version", nullptr};
    int code = 1;
    return cg_run_quiet(argv, nullptr, &code) && code == 0;
}

// What the health probe found: the pack fails, it passes, or the probe
// could not run here (s_probe_blocked says why), which tells nothing of
// the pack.
enum ProbeResult { PROBE_FAILED = 0, PROBE_PASSED = 1, PROBE_CANNOT_RUN = 2 };

static ProbeResult probe_bin(const char* bin)
{
    s_probe_blocked.clear();
    if (!bin || !bin[0])
        return PROBE_FAILED;
    const std::string cmake = join_path(bin, "cmake"), clang = join_path(bin, "clang");
    if (!is_file(cmake.c_str()) || !cmake_path_runs(cmake.c_str()))
        return PROBE_FAILED;
    if (!is_file(clang.c_str()))
        return PROBE_FAILED;
    if (!is_file(join_path(bin, "ld.lld").c_str()) && !is_file(join_path(bin, "lld").c_str()))
        return PROBE_FAILED;
    if (!cmake_path_runs(clang.c_str()))
        return PROBE_FAILED;
    const std::string dir = make_probe_dir();
    if (dir.empty()) {
        s_probe_blocked = std::strerror(errno);
        return PROBE_CANNOT_RUN;
    }
    const std::string src = dir + "/probe.c", exe = dir + "/probe";
    static const char kProbe[] = "int main(void){return 0;}\n";
    ProbeResult result = PROBE_FAILED;
    if (platform_write_file_atomic(src.c_str(), kProbe, sizeof kProbe - 1) != 0) {
        s_probe_blocked = std::strerror(errno);
        result = PROBE_CANNOT_RUN;
    } else {
        const char* argv[] = {clang.c_str(), src.c_str(), "-fuse-ld=lld", "-o", exe.c_str(), nullptr};
        const std::string path = std::string("PATH=") + bin + ":" + (codegen_env_get("PATH") ? codegen_env_get("PATH") : "");
        // The compiler's own temporary files go with the probe's folder.
        const std::string tmp = "TMPDIR=" + dir;
        const int null_fd = platform_open_null_device();
        int64_t child = 0;
        if (cg_spawn(argv, nullptr, null_fd, null_fd, 0, 0, {path, tmp}, &child)) {
            int32_t code = 1;
            result = platform_process_wait(child, &code) == 0 && code == 0 ? PROBE_PASSED : PROBE_FAILED;
        }
        if (null_fd >= 0)
            close(null_fd);
    }
    platform_remove_tree(dir.c_str());
    return result;
}

int toolchain_bin_is_healthy(const char* bin)
{
    return probe_bin(bin) == PROBE_PASSED;
}

int host_portable_cmake_ready(void)
{
    if (!find_cmake() || !is_file(g_cmake.c_str()) || !cmake_path_runs(g_cmake.c_str()))
        return 0;
    if (!active_toolchain_meets_min())
        return 0;
    if (g_toolchain_bin.empty() && !resolve_toolchain_bin(g_toolchain_bin))
        return 0;
    return toolchain_bin_is_healthy(g_toolchain_bin.c_str());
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

void heal_broken_toolchain_pointers(void)
{
    int healed = 0;
    for (const std::string& base : toolchain_cache_bases()) {
        const std::string latest = join_path(base, "latest");
        if (!platform_path_exists(latest.c_str()))
            continue;
        std::string root;
        const bool pack = holds_pack(latest.c_str(), root);
        const ProbeResult probe = pack ? probe_bin(join_path(root, "bin").c_str()) : PROBE_FAILED;
        if (probe == PROBE_PASSED)
            continue;
        // A probe that could not run judged nothing: the pack stays.
        if (probe == PROBE_CANNOT_RUN) {
            say_probe_blocked();
            continue;
        }
        healed = 1;
        const std::string why = pack ? "its compiler/linker failed a smoke test" : "it holds no toolchain pack";
        if (remove_cache_entry(latest.c_str()))
            say_once("kestrovan: removed the broken toolchain cache entry " + latest + ": " + why + "\n");
        else
            say_once("kestrovan: the toolchain cache entry " + latest + " is broken (" + why +
                     ") and was not removed\n");
    }
    if (healed) {
        clear_project_toolchain_stamp();
        g_toolchain_bin.clear();
        g_cli_toolchain_bin.clear();
        g_cmake.clear();
        cg_copy(g_tc_repair_note, sizeof g_tc_repair_note, kNoteHealed);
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
    const ProbeResult probe = probe_bin(g_toolchain_bin.c_str());
    if (probe == PROBE_PASSED)
        return;
    // A probe that could not run judged nothing: the pack, its stamp and
    // the choice of it stay.
    if (probe == PROBE_CANNOT_RUN) {
        say_probe_blocked();
        return;
    }
    say_once("kestrovan: the toolchain in " + g_toolchain_bin + " cannot compile/link (it failed a smoke test)\n");
    const std::string parent = cg_parent(g_toolchain_bin);
    if (path_is_toolchain_latest_leaf(parent.c_str()) || path_is_toolchain_latest_leaf(g_toolchain_bin.c_str())) {
        if (remove_cache_entry(parent.c_str()))
            say_once("kestrovan: removed the broken toolchain " + parent + "\n");
    } else if (is_dir(parent.c_str()) && !cg_is_link(parent.c_str()) && is_our_cache_pack(parent.c_str())) {
        const std::string broken = parent + ".broken";
        if (platform_path_exists(broken.c_str()))
            remove_cache_entry(broken.c_str());
        if (rename(parent.c_str(), broken.c_str()) == 0)
            say_once("kestrovan: moved the broken toolchain " + parent + " aside to " + broken + "\n");
        else if (is_dir(parent.c_str()) && remove_cache_entry(parent.c_str()))
            say_once("kestrovan: removed the broken toolchain " + parent + "\n");
    }
    clear_project_toolchain_stamp();
    g_toolchain_bin.clear();
    g_cli_toolchain_bin.clear();
    g_cmake.clear();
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
    // Where the probe cannot build anything, no pack can be judged: none
    // is taken for broken, and the player is told why nothing is ready.
    if (!probe_can_run()) {
        say_probe_blocked();
        return 0;
    }
    heal_broken_toolchain_pointers();
    for (int attempt = 0; attempt < 3; attempt++) {
        reresolve_toolchain();
        s_probe_blocked.clear();
        if (host_portable_cmake_ready())
            return 1;
        if (!s_probe_blocked.empty()) {
            say_probe_blocked();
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

static void toolchain_reset(void)
{
    heal_broken_toolchain_pointers();
    clear_project_toolchain_stamp();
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
    if (!probe_can_run()) {
        say_probe_blocked();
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
        toolchain_reset();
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
        if (host_portable_cmake_ready())
            return 1;
        cg_report(progress, user, 0.02f, "Checking for an existing portable toolchain…");
        cg_report(progress, user, 0.03f, "Repairing broken toolchain cache if needed…");
        toolchain_reset();
        reresolve_toolchain();
        if (host_portable_cmake_ready())
            return 1;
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
