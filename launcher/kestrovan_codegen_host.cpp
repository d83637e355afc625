// The setup host's state, its path, file and child routines, project
// discovery, forwarding to the built executable, Python and toolchain
// discovery, the children's environment and toolchain versions.
#include "launcher/kestrovan_codegen_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "disc/runtime_paths_cfg.h"
#include "launcher/kestrovan_codegen_internal.h"
#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

extern char** environ;

const CodegenHostConfig* g_cfg = nullptr;
char g_display[128];
char g_cmake_target[256];
char g_exe_basename[256];
char g_project_root[1024];
char g_cli_path[1100];
char g_game_toml[1100];
char g_python[512];
char g_cmake[512];
char g_build_dir[1100];
char g_exe_path[1100];
char g_helper_path[1100];
char g_toolchain_bin[1400];
char g_cli_toolchain_bin[1400];
int g_ready = 0;
int g_relaunch_is_helper = 0;
char g_wizard_bios[PLATFORM_PATH_BYTES];
int g_wizard_bios_explicit = 0;
char g_wizard_discs[CODEGEN_MAX_DISCS][PLATFORM_PATH_BYTES];
int g_wizard_disc_count = 0;
char g_disc_paths[CODEGEN_MAX_DISCS][1024];
SetupDiscEntry g_disc_roster[CODEGEN_MAX_DISCS];
int g_num_discs = 0;
char g_tc_repair_note[320];

/* What activation hands to children, over our own environment. */
static std::map<std::string, std::string> s_child_env;

// ---------------------------------------------------------------- helpers

int cg_copy(char* dst, size_t cap, const char* src)
{
    if (!dst || cap == 0)
        return 0;
    if (!src)
        src = "";
    const size_t n = std::strlen(src);
    if (n >= cap) {
        dst[0] = '\0';
        return 0;
    }
    std::memcpy(dst, src, n + 1);
    return 1;
}

void cg_copy_trunc(char* dst, size_t cap, const char* src)
{
    if (!dst || cap == 0)
        return;
    std::snprintf(dst, cap, "%s", src ? src : "");
}

int cg_fmt(char* dst, size_t cap, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(dst, cap, fmt, ap);
    va_end(ap);
    return n >= 0 && (size_t)n < cap;
}

void cg_report(SetupProgressFn progress, void* user, float fraction, const char* text)
{
    if (progress)
        progress(user, fraction, text);
}

static int is_sep(char c) { return c == '/' || c == '\\'; }

int is_file(const char* path)
{
    struct stat st;
    return path && path[0] && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int is_dir(const char* path)
{
    struct stat st;
    return path && path[0] && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int cg_is_link(const char* path)
{
    struct stat st;
    return path && path[0] && lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

static int ieq(const char* a, const char* b)
{
    return ascii_iequal(a, b);
}

int dirname_copy(char* out, size_t cap, const char* path)
{
    if (!out || cap == 0)
        return 0;
    std::string p = path ? path : "";
    // The root's parent is the root itself: a walk upwards stops there
    // instead of turning to the working folder.
    if (!p.empty() && p.find_first_not_of("/") == std::string::npos) {
        if (cap < 2)
            return 0;
        std::memcpy(out, "/", 2);
        return 1;
    }
    while (!p.empty() && is_sep(p.back()))
        p.pop_back();
    while (!p.empty() && !is_sep(p.back()))
        p.pop_back();
    const bool rooted = !p.empty();
    while (!p.empty() && is_sep(p.back()))
        p.pop_back();
    if (p.empty())
        p = rooted ? "/" : ".";
    if (p.size() >= cap)
        return 0;
    std::memcpy(out, p.c_str(), p.size() + 1);
    return 1;
}

int cg_join(char* out, size_t cap, const char* dir, const char* name)
{
    const size_t n = dir ? std::strlen(dir) : 0;
    const char* sep = (n == 0 || is_sep(dir[n - 1])) ? "" : "/";
    return cg_fmt(out, cap, "%s%s%s", dir ? dir : "", sep, name ? name : "");
}

int join_path(char* out, const char* dir, const char* name) { return cg_join(out, 1200, dir, name); }

int mkdir_p(const char* path)
{
    if (!path || !path[0] || std::strlen(path) >= 1400)
        return 0;
    std::string p = path;
    size_t i = 0;
    while (i < p.size() && is_sep(p[i]))
        i++;
    for (; i < p.size(); i++) {
        if (is_sep(p[i]))
            mkdir(p.substr(0, i).c_str(), 0755);
    }
    if (mkdir(path, 0755) == 0)
        return 1;
    return errno == EEXIST ? is_dir(path) : is_dir(path);
}

int path_is_under_dir(const char* path, const char* dir)
{
    if (!path || !dir)
        return 0;
    const size_t pl = std::strlen(path), dl = std::strlen(dir);
    if (pl == 0 || pl >= 1400 || dl == 0 || dl >= 1400)
        return 0;
    char fp[PATH_MAX], fd[PATH_MAX];
    // A path that does not exist yet is judged by its text made absolute.
    if (!realpath(path, fp) && !cg_absolute(path, fp, sizeof fp))
        return 0;
    if (!realpath(dir, fd) && !cg_absolute(dir, fd, sizeof fd))
        return 0;
    size_t n = std::strlen(fd);
    while (n > 1 && fd[n - 1] == '/')
        fd[--n] = '\0';
    if (std::strncmp(fp, fd, n) != 0)
        return 0;
    return fp[n] == '\0' || fp[n] == '/' || (n == 1 && fd[0] == '/');
}

int cg_absolute(const char* path, char* out, size_t cap)
{
    if (!path || !path[0])
        return 0;
    if (path[0] == '/')
        return cg_copy(out, cap, path);
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return 0;
    return cg_join(out, cap, cwd, path);
}

int read_line_file(const char* path, char* out, size_t cap)
{
    if (!out || cap == 0)
        return 0;
    out[0] = '\0';
    if (!is_file(path))
        return 0;
    // One byte past the room: a line that reaches it did not fit.
    std::string buf(cap + 1, '\0');
    const int64_t n = platform_read_file_head(path, buf.data(), cap + 1);
    if (n <= 0)
        return 0;
    buf.resize((size_t)n);
    size_t len = buf.find('\n');
    if (len == std::string::npos)
        len = buf.size();
    while (len > 0 && (buf[len - 1] == '\t' || buf[len - 1] == '\r' || buf[len - 1] == ' '))
        --len;
    if (len == 0)
        return 0;
    if (len >= cap) {
        std::fprintf(stderr, "kestrovan-codegen: %s not read: its first line is too long (at most %zu bytes)\n", path,
                     cap - 1);
        return 0;
    }
    std::memcpy(out, buf.data(), len);
    out[len] = '\0';
    return 1;
}

void write_line_file(const char* path, const char* text)
{
    KestrovanV4::store_sidecar_text(path, text);
}

void cg_remove_tree(const char* path)
{
    // Through descriptors: a tree deeper than any path (a refused pack's
    // staging) goes as well.
    if (path && path[0])
        platform_remove_tree(path);
}

// ---------------------------------------------------------------- children

const char* codegen_env_get(const char* name)
{
    auto it = s_child_env.find(name);
    if (it != s_child_env.end())
        return it->second.c_str();
    return platform_env_get(name);
}

void codegen_env_set(const char* name, const char* value)
{
    if (!value)
        s_child_env.erase(name);
    else
        s_child_env[name] = value;
}

std::vector<std::string> cg_child_env(const std::vector<std::string>& extra)
{
    std::vector<std::string> out;
    std::map<std::string, std::string> over = s_child_env;
    for (const std::string& e : extra) {
        const size_t eq = e.find('=');
        if (eq != std::string::npos)
            over[e.substr(0, eq)] = e.substr(eq + 1);
    }
    for (char** e = environ; e && *e; e++) {
        const char* eq = std::strchr(*e, '=');
        if (!eq)
            continue;
        if (over.count(std::string(*e, eq - *e)))
            continue;
        out.emplace_back(*e);
    }
    for (const auto& kv : over)
        out.push_back(kv.first + "=" + kv.second);
    return out;
}

std::vector<const char*> cg_ptrs(const std::vector<std::string>& v)
{
    std::vector<const char*> p;
    p.reserve(v.size() + 1);
    for (const std::string& s : v)
        p.push_back(s.c_str());
    p.push_back(nullptr);
    return p;
}

// A bare program name is looked up on the children's PATH.
int cg_resolve_program(const char* name, char* out, size_t cap)
{
    if (!name || !name[0])
        return 0;
    if (std::strchr(name, '/'))
        return cg_copy(out, cap, name);
    const char* path = codegen_env_get("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    for (;;) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty()) {
            const std::string cand = dir + "/" + name;
            if (is_file(cand.c_str()) && access(cand.c_str(), X_OK) == 0)
                return cg_copy(out, cap, cand.c_str());
        }
        if (end == std::string::npos)
            return 0;
        start = end + 1;
    }
}

static int spawn_child(const char* const* argv, const char* cwd, int out_fd, int err_fd, int new_session,
                       int new_group, int outlives, const std::vector<std::string>& extra_env, int64_t* pid)
{
    char program[PATH_MAX];
    if (!argv || !cg_resolve_program(argv[0], program, sizeof program))
        return 0;
    std::vector<const char*> args;
    args.push_back(program);
    for (size_t i = 1; argv[i]; i++)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    const std::vector<std::string> env = cg_child_env(extra_env);
    const std::vector<const char*> envp = cg_ptrs(env);
    PlatformSpawn s{args.data(), envp.data(), cwd, out_fd, err_fd, new_session, new_group, outlives};
    return platform_process_spawn(&s, pid) == 0;
}

int cg_spawn(const char* const* argv, const char* cwd, int out_fd, int err_fd, int new_session, int outlives,
             const std::vector<std::string>& extra_env, int64_t* pid)
{
    return spawn_child(argv, cwd, out_fd, err_fd, new_session, 0, outlives, extra_env, pid);
}

int run_argv_wait(const char* const* argv, const char* cwd, int* exit_code)
{
    int64_t pid = 0;
    if (!cg_spawn(argv, cwd, -1, -1, 0, 0, {}, &pid))
        return 0;
    int32_t code = 1;
    if (platform_process_wait(pid, &code) != 0)
        code = 1;
    if (exit_code)
        *exit_code = code;
    return 1;
}

// Output and error both go to /dev/null: a probe's chatter is not ours.
int cg_run_quiet(const char* const* argv, const char* cwd, int* exit_code)
{
    const int null_fd = platform_open_null_device();
    int64_t pid = 0;
    const int ok = cg_spawn(argv, cwd, null_fd, null_fd, 0, 0, {}, &pid);
    if (null_fd >= 0)
        close(null_fd);
    if (!ok)
        return 0;
    int32_t code = 1;
    if (platform_process_wait(pid, &code) != 0)
        code = 1;
    if (exit_code)
        *exit_code = code;
    return 1;
}

namespace {

struct LineReader {
    size_t max_len;
    int (*on_line)(const char* line, void* user);
    void* user;
    uint64_t deadline_ms;
    std::string line;
    bool done;
};

int32_t line_reader_take(void* p, const char* bytes, uint64_t n)
{
    LineReader* r = (LineReader*)p;
    for (uint64_t i = 0; i < n && !r->done; i++) {
        if (bytes[i] == '\r')
            continue;
        if (bytes[i] == '\n') {
            r->done = !r->on_line(r->line.c_str(), r->user);
            r->line.clear();
        } else if (r->line.size() < r->max_len) {
            r->line += bytes[i];
        }
    }
    return r->done ? 0 : 1;
}

int32_t line_reader_past_deadline(void* p)
{
    const LineReader* r = (const LineReader*)p;
    return r->deadline_ms && platform_monotonic_ms() >= r->deadline_ms;
}

} // namespace

int cg_run_lines(const char* const* argv, const char* cwd, int with_stderr, size_t max_len, uint64_t limit_ms,
                 int (*on_line)(const char* line, void* user), void* user, int* exit_code)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    int64_t pid = 0;
    // A group of its own: what the child leaves behind goes when it ends.
    if (!spawn_child(argv, cwd, fds[1], with_stderr ? fds[1] : -1, 0, 1, 0, {}, &pid)) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    close(fds[1]);
    LineReader reader{max_len, on_line, user, limit_ms ? platform_monotonic_ms() + limit_ms : 0, {}, false};
    const PlatformChildWatch watch{pid, fds[0], line_reader_take, line_reader_past_deadline, &reader};
    int32_t code = -1;
    if (platform_process_watch(&watch, &code, nullptr) != 0)
        code = -1;
    if (!reader.done && !reader.line.empty())
        on_line(reader.line.c_str(), user);
    if (exit_code)
        *exit_code = code;
    return 1;
}

// The first line only; a child that says nothing and never ends is given 8 s.
int capture_cmd_first_line(const char* const* argv, char* out)
{
    if (!out)
        return 0;
    out[0] = '\0';
    int code = 0;
    cg_run_lines(
        argv, nullptr, 0, 1099, 8000,
        [](const char* line, void* user) {
            std::strcpy((char*)user, line);
            return 0;
        },
        out, &code);
    return out[0] != '\0';
}

// ---------------------------------------------------------------- config

static const char* cfg_or(const char* v, const char* fallback)
{
    return (v && v[0]) ? v : fallback;
}

const char* cg_project_root_env(void) { return cfg_or(g_cfg ? g_cfg->project_root_env : nullptr, "KESTROVAN_PROJECT_ROOT"); }
const char* cg_build_dir_env(void) { return cfg_or(g_cfg ? g_cfg->build_dir_env : nullptr, "KESTROVAN_BUILD_DIR"); }
const char* cg_force_setup_env(void) { return cfg_or(g_cfg ? g_cfg->force_setup_env : nullptr, "KESTROVAN_FORCE_SETUP"); }

int cg_env_flag(const char* name)
{
    const char* v = platform_env_get(name);
    return v && v[0] && v[0] != '0';
}

void cg_set_config(const CodegenHostConfig* cfg)
{
    g_cfg = cfg;
    cg_copy(g_display, sizeof g_display, cfg_or(cfg->slug, "Game"));
    cg_copy(g_cmake_target, sizeof g_cmake_target, cfg->cmake_target);
    cg_copy(g_exe_basename, sizeof g_exe_basename, cfg->exe_basename);
}

void kestrovan_codegen_host_reset(void)
{
    g_cfg = nullptr;
    g_display[0] = g_cmake_target[0] = g_exe_basename[0] = '\0';
    g_project_root[0] = g_cli_path[0] = g_game_toml[0] = g_python[0] = g_cmake[0] = '\0';
    g_build_dir[0] = g_exe_path[0] = g_helper_path[0] = g_toolchain_bin[0] = g_cli_toolchain_bin[0] = '\0';
    g_ready = g_relaunch_is_helper = 0;
    g_wizard_bios[0] = '\0';
    g_wizard_bios_explicit = 0;
    std::memset(g_wizard_discs, 0, sizeof g_wizard_discs);
    g_wizard_disc_count = 0;
    std::memset(g_disc_paths, 0, sizeof g_disc_paths);
    std::memset(g_disc_roster, 0, sizeof g_disc_roster);
    g_num_discs = 0;
    g_tc_repair_note[0] = '\0';
    s_child_env.clear();
    cg_reset_helper();
    cg_reset_toolchain();
}

// ---------------------------------------------------------------- discovery

int resolve_cli_path(const char* root, char* out, size_t cap)
{
    char p[1200];
    const char* script = cfg_or(g_cfg ? g_cfg->cli_script : nullptr, "kestrovan/kestrovan_cli.py");
    if (join_path(p, root, script) && std::strlen(p) < 1100 && is_file(p))
        return cg_copy(out, cap, p);
    if (join_path(p, root, "kestrovan/kestrovan_cli.py") && std::strlen(p) < 1100 && is_file(p))
        return cg_copy(out, cap, p);
    return 0;
}

int looks_like_project_root(const char* dir)
{
    if (!dir || !dir[0])
        return 0;
    char p[1200];
    const char* marker = cfg_or(g_cfg ? g_cfg->project_marker : nullptr, "game.toml");
    if (!join_path(p, dir, marker) || !is_file(p))
        return 0;
    char cli[1100];
    return resolve_cli_path(dir, cli, sizeof cli);
}

int walk_up_for_project_root(const char* start)
{
    char cur[1100];
    if (!cg_copy(cur, sizeof cur, start))
        return 0;
    for (int i = 0; i < 10; i++) {
        if (looks_like_project_root(cur))
            return cg_copy(g_project_root, sizeof g_project_root, cur);
        char parent[1100];
        if (!dirname_copy(parent, sizeof parent, cur) || std::strcmp(parent, cur) == 0)
            break;
        std::memcpy(cur, parent, sizeof cur);
    }
    return 0;
}

static const char* last_component(const char* p, std::string& tmp)
{
    tmp = p;
    while (tmp.size() > 1 && is_sep(tmp.back()))
        tmp.pop_back();
    const size_t cut = tmp.find_last_of("/\\");
    tmp = cut == std::string::npos ? tmp : tmp.substr(cut + 1);
    return tmp.c_str();
}

int try_tovrand_src_current(const char* start)
{
    char cur[1100];
    if (!cg_copy(cur, sizeof cur, start))
        return 0;
    for (int i = 0; i < 8; i++) {
        char parent[1100];
        if (!dirname_copy(parent, sizeof parent, cur))
            return 0;
        std::string t;
        char cand[1200];
        if (ieq(last_component(cur, t), "releases") && join_path(cand, parent, "src/current") &&
            looks_like_project_root(cand))
            return cg_copy(g_project_root, sizeof g_project_root, cand);
        char grand[1100];
        if (ieq(last_component(parent, t), "releases") && dirname_copy(grand, sizeof grand, parent) &&
            join_path(cand, grand, "src/current") && looks_like_project_root(cand))
            return cg_copy(g_project_root, sizeof g_project_root, cand);
        if (std::strcmp(parent, cur) == 0)
            return 0;
        std::memcpy(cur, parent, sizeof cur);
    }
    return 0;
}

// Only the root variable and the executable's own folder are searched: a
// project found from the working folder would let a crafted game.toml and
// script beside wherever the host was started run as the kit's generator.
int discover_project_root(void)
{
    g_project_root[0] = '\0';
    const char* env = platform_env_get(cg_project_root_env());
    if (env && env[0] && looks_like_project_root(env))
        return cg_copy(g_project_root, sizeof g_project_root, env);
    char exe_dir[1100];
    if (platform_exe_dir(exe_dir, sizeof exe_dir) != 0)
        return 0;
    if (walk_up_for_project_root(exe_dir))
        return 1;
    return try_tovrand_src_current(exe_dir);
}

int resolve_build_paths(void)
{
    g_build_dir[0] = g_exe_path[0] = '\0';
    const char* env = platform_env_get(cg_build_dir_env());
    if (env && env[0]) {
        if (!cg_copy(g_build_dir, sizeof g_build_dir, env))
            return 0;
    } else {
        const char* pref = g_cfg ? g_cfg->build_dir_name : nullptr;
        const char* names[] = {cfg_or(pref, "build"), "build-release", "build", "build-ci"};
        char p[1200];
        for (const char* n : names) {
            if (g_project_root[0] && join_path(p, g_project_root, n) && std::strlen(p) < 1100 && is_dir(p)) {
                cg_copy(g_build_dir, sizeof g_build_dir, p);
                break;
            }
        }
        if (!g_build_dir[0]) {
            if (!g_project_root[0] || !join_path(p, g_project_root, cfg_or(pref, "build-release")) ||
                !cg_copy(g_build_dir, sizeof g_build_dir, p))
                return 0;
        }
    }
    char name[256];
    cg_copy(name, sizeof name, g_exe_basename);
    if (g_cmake_target[0]) {
        char file[300], p[1200], line[1100];
        if (cg_fmt(file, sizeof file, "kestrovan_exe_name-%s.txt", g_cmake_target) &&
            join_path(p, g_build_dir, file) && read_line_file(p, line, sizeof line) && std::strlen(line) < 256)
            cg_copy(name, sizeof name, line);
    }
    char p[1200];
    if (!join_path(p, g_build_dir, name) || !cg_copy(g_exe_path, sizeof g_exe_path, p))
        return 0;
    return 1;
}

int cg_sources_missing_now(void)
{
    char p[1200];
    const char* probe = cfg_or(g_cfg ? g_cfg->dispatch_probe : nullptr, "generated/SCZX_902.46_dispatch.c");
    if (!join_path(p, g_project_root, probe) || !is_file(p))
        return 1;
    char a[1200], b[1200];
    const bool bios_a = join_path(a, g_project_root, "kestrovan/generated/OpenBIOS_dispatch.c") && is_file(a);
    const bool bios_b = join_path(b, g_project_root, "kestrovan/generated/SCPH1001_dispatch.c") && is_file(b);
    return !(bios_a || bios_b);
}

int kestrovan_codegen_host_sources_missing(const CodegenHostConfig* cfg)
{
    if (!cfg || !cfg->cmake_target || !cfg->exe_basename)
        return 0;
    g_cfg = cfg;
    if (!g_project_root[0] && !discover_project_root())
        return 0;
    return cg_sources_missing_now();
}

void kestrovan_codegen_host_forward_if_built(const CodegenHostConfig* cfg, int argc, char** argv)
{
    if (!cfg || !cfg->cmake_target || !cfg->exe_basename)
        return;
    if (cg_env_flag("KESTROVAN_NO_FORWARD"))
        return;
    cg_set_config(cfg);
    if (cg_env_flag(cg_force_setup_env()))
        return;
    if ((g_project_root[0] || discover_project_root()) && cg_sources_missing_now())
        return;
    if (!g_project_root[0] && !discover_project_root())
        return;
    if (!resolve_build_paths() || !is_file(g_exe_path))
        return;
    char self[PATH_MAX], target[PATH_MAX];
    if (realpath("/proc/self/exe", self) && realpath(g_exe_path, target) && std::strcmp(self, target) == 0)
        return;
    std::fprintf(stderr, "kestrovan-codegen: setup host forwarding to product build:\n  %s\n", g_exe_path);
    std::fflush(stderr);
    std::vector<const char*> args;
    args.push_back(g_exe_path);
    bool has_launcher = false;
    for (int i = 1; i < argc && argv && argv[i]; i++) {
        args.push_back(argv[i]);
        has_launcher = has_launcher || std::strcmp(argv[i], "--launcher") == 0;
    }
    if (!has_launcher)
        args.push_back("--launcher");
    args.push_back(nullptr);
    int64_t pid = 0;
    const std::vector<std::string> env = cg_child_env({});
    const std::vector<const char*> envp = cg_ptrs(env);
    // The product takes over from here: it outlives this process.
    PlatformSpawn s{args.data(), envp.data(), g_project_root[0] ? g_project_root : nullptr, -1, -1, 0, 0, 1};
    const int32_t rc = platform_process_spawn(&s, &pid);
    if (rc == 0) {
        std::fflush(stdout);
        std::_Exit(0);
    }
    std::fprintf(stderr, "kestrovan-codegen: failed to start product exe (error %lu)\n", (unsigned long)rc);
}

// ---------------------------------------------------------------- Python

static int usable_exe(const char* p)
{
    return is_file(p) && access(p, X_OK) == 0;
}

int python_exe_under_py_root(const char* dir, char* out, size_t cap)
{
    static const char* const names[] = {"bin/python3", "bin/python", "python3", "python"};
    char p[1200];
    for (const char* n : names) {
        if (join_path(p, dir, n) && usable_exe(p))
            return cg_copy(out, cap, p);
    }
    return 0;
}

int find_toolchain_python(void)
{
    char bin[1400], root[1400], py[1200];
    if (!resolve_toolchain_bin(bin, sizeof bin) || !dirname_copy(root, sizeof root, bin))
        return 0;
    if (!join_path(py, root, "python") || !is_dir(py))
        return 0;
    return python_exe_under_py_root(py, g_python, sizeof g_python);
}

int find_python(void)
{
    for (const char* var : {"TOVRAND_PYTHON", "PYTHON"}) {
        const char* v = platform_env_get(var);
        if (v && v[0] && usable_exe(v) && cg_copy(g_python, sizeof g_python, v))
            return 1;
    }
    if (find_toolchain_python())
        return 1;
    char p[PATH_MAX];
    for (const char* n : {"python3", "python"}) {
        if (platform_find_on_path(n, p, sizeof p) == 0 && cg_copy(g_python, sizeof g_python, p))
            return 1;
    }
    g_python[0] = '\0';
    return 0;
}

// ---------------------------------------------------------------- toolchain

int pack_root_has_cmake_direct(const char* dir)
{
    char p[1200];
    return dir && dir[0] && join_path(p, dir, "bin/cmake") && is_file(p);
}

static int bin_has_cmake(const char* bin)
{
    char p[1200];
    return join_path(p, bin, "cmake") && is_file(p);
}

int unwrap_toolchain_pack_root(const char* dir, char* out)
{
    if (!is_dir(dir))
        return 0;
    PlatformDirEntry* e = nullptr;
    const int32_t n = platform_list_dir(dir, &e);
    int found = 0;
    for (int32_t i = 0; i < n && !found; i++) {
        // A pack moved aside as broken is never picked again.
        const size_t len = std::strlen(e[i].name);
        if (e[i].name[0] == '.' || (len > 7 && std::strcmp(e[i].name + len - 7, ".broken") == 0))
            continue;
        char sub[1400];
        if (cg_join(sub, sizeof sub, dir, e[i].name) && is_dir(sub) && pack_root_has_cmake_direct(sub))
            found = cg_copy(out, 1400, sub);
    }
    std::free(e);
    return found;
}

int resolve_toolchain_bin_under(const char* dir, char* out, size_t cap)
{
    if (!dir || !dir[0] || !is_dir(dir))
        return 0;
    char p[1400];
    if (pack_root_has_cmake_direct(dir) && cg_join(p, sizeof p, dir, "bin"))
        return cg_copy(out, cap, p);
    char root[1400];
    if (unwrap_toolchain_pack_root(dir, root) && cg_join(p, sizeof p, root, "bin"))
        return cg_copy(out, cap, p);
    return 0;
}

int collect_toolchain_cache_bases(char (*out)[1400])
{
    std::vector<std::string> bases;
    auto add = [&](const char* base, const char* tail) {
        if (!base || !base[0])
            return;
        char p[1400];
        if (tail ? cg_join(p, sizeof p, base, tail) : cg_copy(p, sizeof p, base))
            bases.emplace_back(p);
    };
    add(platform_env_get("TOVRAND_TOOLCHAIN_CACHE"), nullptr);
    add(platform_env_get("TOVRAND_DATA_HOME"), "toolchains/cmake-clang-v1");
    add(platform_env_get("XDG_DATA_HOME"), "tovrand/toolchains/cmake-clang-v1");
    add(platform_env_get("XDG_DATA_HOME"), "kestrovan/toolchains/cmake-clang-v1");
    add(platform_env_get("HOME"), ".local/share/tovrand/toolchains/cmake-clang-v1");
    add(platform_env_get("HOME"), ".local/share/kestrovan/toolchains/cmake-clang-v1");
    int n = 0;
    for (const std::string& b : bases) {
        bool dup = false;
        for (int i = 0; i < n; i++)
            dup = dup || std::strcmp(out[i], b.c_str()) == 0;
        if (!dup && n < 12)
            cg_copy(out[n++], 1400, b.c_str());
    }
    return n;
}

int shared_toolchain_cache(char* out)
{
    char bases[12][1400];
    const int n = collect_toolchain_cache_bases(bases);
    if (n == 0)
        return 0;
    for (int i = 0; i < n; i++) {
        if (std::strstr(bases[i], "tovrand"))
            return cg_copy(out, 1400, bases[i]);
    }
    return cg_copy(out, 1400, bases[0]);
}

static int stamp_path(char* out, size_t cap)
{
    return g_project_root[0] && cg_join(out, cap, g_project_root, "toolchain/.kestrovan-bin");
}

// The system's own tools serve when no pack exists: the folder of cmake on
// PATH, when clang and an lld sit beside it.
static int system_toolchain_bin(char* out, size_t cap)
{
    char cmake[PATH_MAX];
    if (platform_find_on_path("cmake", cmake, sizeof cmake) != 0)
        return 0;
    char bin[1400], p[1200];
    if (!dirname_copy(bin, sizeof bin, cmake))
        return 0;
    if (!join_path(p, bin, "clang") || !usable_exe(p))
        return 0;
    const bool lld = (join_path(p, bin, "ld.lld") && usable_exe(p)) || (join_path(p, bin, "lld") && usable_exe(p));
    return lld && cg_copy(out, cap, bin);
}

// The system's tools, not a pack: the folder of cmake on PATH.
int cg_bin_is_system(const char* bin)
{
    char sys[1400];
    return bin && bin[0] && system_toolchain_bin(sys, sizeof sys) && std::strcmp(sys, bin) == 0;
}

int resolve_toolchain_bin(char* out, size_t cap)
{
    if (g_cli_toolchain_bin[0] && is_dir(g_cli_toolchain_bin) && bin_has_cmake(g_cli_toolchain_bin))
        return cg_copy(out, cap, g_cli_toolchain_bin);
    for (const char* var : {"TOVRAND_TOOLCHAIN_DIR", "KESTROVAN_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "WUX_TOOLCHAIN_DIR"}) {
        const char* v = codegen_env_get(var);
        if (v && v[0] && resolve_toolchain_bin_under(v, out, cap))
            return 1;
    }
    if (g_project_root[0]) {
        char sp[1400], line[1100];
        if (stamp_path(sp, sizeof sp) && read_line_file(sp, line, sizeof line) && is_dir(line) && bin_has_cmake(line))
            return cg_copy(out, cap, line);
        char tc[1400];
        if (cg_join(tc, sizeof tc, g_project_root, "toolchain") && resolve_toolchain_bin_under(tc, out, cap))
            return 1;
    }
    char bases[12][1400];
    const int n = collect_toolchain_cache_bases(bases);
    for (int i = 0; i < n; i++) {
        char p[1400];
        if (cg_join(p, sizeof p, bases[i], "latest") && resolve_toolchain_bin_under(p, out, cap))
            return 1;
        if (cg_join(p, sizeof p, bases[i], "offline") && resolve_toolchain_bin_under(p, out, cap))
            return 1;
        if (resolve_toolchain_bin_under(bases[i], out, cap))
            return 1;
    }
    return system_toolchain_bin(out, cap);
}

void activate_toolchain_path(void)
{
    if (!g_toolchain_bin[0])
        return;
    char root[1400];
    const int has_root = dirname_copy(root, sizeof root, g_toolchain_bin);
    char py_dir[1200], py_exe[1200], python_dir_of_exe[1200];
    int has_py = 0;
    const int system = cg_bin_is_system(g_toolchain_bin);
    if (has_root && !system && join_path(py_dir, root, "python") && is_dir(py_dir) &&
        python_exe_under_py_root(py_dir, py_exe, sizeof py_exe))
        has_py = dirname_copy(python_dir_of_exe, sizeof python_dir_of_exe, py_exe);
    // Built from our own PATH each time, so the toolchain stands once at
    // the front however often it is activated.
    std::string path;
    if (has_py)
        path += std::string(python_dir_of_exe) + ":";
    path += g_toolchain_bin;
    const char* old = platform_env_get("PATH");
    if (old) {
        path += ":";
        path += old;
    }
    if (path.size() <= 8191)
        codegen_env_set("PATH", path.c_str());
    if (has_py)
        codegen_env_set("TOVRAND_PYTHON", py_exe);
    if (has_root && !system) {
        codegen_env_set("TOVRAND_TOOLCHAIN_DIR", root);
        codegen_env_set("ZLIB_ROOT", root);
        const char* prefix = platform_env_get("CMAKE_PREFIX_PATH");
        if (!prefix || !prefix[0])
            codegen_env_set("CMAKE_PREFIX_PATH", root);
        else if (std::strstr(prefix, root))
            codegen_env_set("CMAKE_PREFIX_PATH", nullptr);
        else
            codegen_env_set("CMAKE_PREFIX_PATH", (std::string(root) + ":" + prefix).c_str());
    }
}

void reresolve_toolchain(void)
{
    g_toolchain_bin[0] = '\0';
    if (resolve_toolchain_bin(g_toolchain_bin, sizeof g_toolchain_bin))
        activate_toolchain_path();
}

int find_cmake(void)
{
    const char* v = platform_env_get("CMAKE");
    if (v && v[0] && is_file(v) && cg_copy(g_cmake, sizeof g_cmake, v))
        return 1;
    char bin[1100], p[1200];
    if (resolve_toolchain_bin(bin, sizeof bin) && join_path(p, bin, "cmake") && is_file(p) &&
        cg_copy(g_cmake, sizeof g_cmake, p))
        return 1;
    char found[PATH_MAX];
    if (platform_find_on_path("cmake", found, sizeof found) == 0 && cg_copy(g_cmake, sizeof g_cmake, found))
        return 1;
    g_cmake[0] = '\0';
    return 0;
}

void write_project_toolchain_stamp(const char* bin)
{
    if (!g_project_root[0] || !bin || !bin[0])
        return;
    char dir[1400], p[1400];
    if (!cg_join(dir, sizeof dir, g_project_root, "toolchain") || !cg_join(p, sizeof p, dir, ".kestrovan-bin"))
        return;
    mkdir_p(dir);
    write_line_file(p, bin);
}

void clear_project_toolchain_stamp(void)
{
    char p[1400];
    if (stamp_path(p, sizeof p))
        unlink(p);
}

// ---------------------------------------------------------------- versions

int version_cmp(const char* a, const char* b)
{
    a = a ? a : "";
    b = b ? b : "";
    if ((a[0] == 'v' || a[0] == 'V') && std::isdigit((unsigned char)a[1]))
        a++;
    if ((b[0] == 'v' || b[0] == 'V') && std::isdigit((unsigned char)b[1]))
        b++;
    for (;;) {
        const bool ha = std::isdigit((unsigned char)*a), hb = std::isdigit((unsigned char)*b);
        if (!ha && !hb)
            return 0;
        if (ha && !hb)
            return 1;
        if (!ha && hb)
            return -1;
        unsigned long long na = 0, nb = 0;
        while (std::isdigit((unsigned char)*a)) {
            if (na < 1000000000000ULL)
                na = na * 10 + (unsigned)(*a - '0');
            a++;
        }
        while (std::isdigit((unsigned char)*b)) {
            if (nb < 1000000000000ULL)
                nb = nb * 10 + (unsigned)(*b - '0');
            b++;
        }
        if (na != nb)
            return na > nb ? 1 : -1;
        if (*a == '.')
            a++;
        if (*b == '.')
            b++;
    }
}

int cg_read_version_value(const char* pack_root, char* out, size_t cap, size_t max_read)
{
    if (out && cap)
        out[0] = '\0';
    char p[1400];
    if (!pack_root || !pack_root[0] || !cg_join(p, sizeof p, pack_root, "tovrand-toolchain.json"))
        return 0;
    std::vector<char> buf(max_read + 1, '\0');
    const int64_t n = platform_read_file_head(p, buf.data(), max_read);
    if (n <= 0)
        return 0;
    buf[(size_t)n] = '\0';
    const char* k = std::strstr(buf.data(), "\"version\"");
    if (!k)
        return 0;
    const char* q = std::strchr(k + 9, '"');
    if (!q)
        return 0;
    const char* e = std::strchr(q + 1, '"');
    if (!e || e == q + 1)
        return 0;
    size_t len = (size_t)(e - q - 1);
    if (len > 63)
        len = 63;
    if (len >= cap)
        len = cap - 1;
    std::memcpy(out, q + 1, len);
    out[len] = '\0';
    return len > 0;
}

int read_pack_version(const char* pack_root, char* out)
{
    return cg_read_version_value(pack_root, out, 64, 4095);
}

void host_local_toolchain_version(char* out, size_t cap)
{
    if (!out || cap == 0)
        return;
    out[0] = '\0';
    reresolve_toolchain();
    if (!g_toolchain_bin[0] || cap == 1)
        return;
    char root[1400], v[64];
    if (dirname_copy(root, sizeof root, g_toolchain_bin) && read_pack_version(root, v))
        cg_copy_trunc(out, cap, v);
}

int toolchain_min_check_off(void)
{
    const char* v = platform_env_get("TOVRAND_TOOLCHAIN_MIN_VERSION");
    return v && (std::strcmp(v, "0") == 0 || ieq(v, "off") || ieq(v, "none"));
}

static const char* toolchain_min_version(void)
{
    const char* v = platform_env_get("TOVRAND_TOOLCHAIN_MIN_VERSION");
    return v && v[0] ? v : "1.0.14";
}

static int has_version_file_in(const char* root)
{
    char p[1400];
    return cg_join(p, sizeof p, root, "tovrand-toolchain.json") && is_file(p);
}

int active_toolchain_meets_min(void)
{
    if (!g_toolchain_bin[0] && !resolve_toolchain_bin(g_toolchain_bin, sizeof g_toolchain_bin))
        return 0;
    char root[1400];
    if (!dirname_copy(root, sizeof root, g_toolchain_bin))
        return 0;
    if (toolchain_min_check_off())
        return 1;
    // The system's tools carry no pack version; the distribution vouches
    // for them.
    if (cg_bin_is_system(g_toolchain_bin) && !has_version_file_in(root))
        return 1;
    char v[64];
    return read_pack_version(root, v) && version_cmp(v, toolchain_min_version()) != -1;
}

// There is no release service to ask and no checksum that would let a
// downloaded pack be trusted: the newest release is never known.
int host_remote_toolchain_version(char* out, size_t cap)
{
    if (!out || cap <= 1)
        return 0;
    out[0] = '\0';
    return 0;
}
