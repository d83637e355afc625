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
#include <set>
#include <string>
#include <vector>

#include "disc/runtime_paths_cfg.h"
#include "launcher/kestrovan_codegen_internal.h"
#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

// Finds the project, its build folder, Python and the toolchain, and runs child processes with an
// environment made from what was found. g_project_root comes first, as the build paths, the
// toolchain stamp and the source checks are all joined to it. Activating a toolchain changes
// s_child_env and not this process's own environment; cg_child_env merges the two for each child.
// Forwarding uses all of this early: it ends the process when the built program starts, and
// returns so the host can go on when it does not.
extern char** environ;

// Borrowed, not copied: the configuration must stay alive for as long as these functions are used.
// Null until it is set, which the lookups through cfg_or allow for.
const CodegenHostConfig* g_cfg = nullptr;
// Empty when the configured name has 128 bytes or more, since cg_copy does not shorten; code that
// shows it has to allow for that.
char g_display[128];
char g_cmake_target[256];
char g_exe_basename[256];
std::string g_project_root;
std::string g_cli_path;
std::string g_game_toml;
std::string g_python;
std::string g_cmake;
// Set together with g_exe_path by resolve_build_paths, and both are emptied when it fails.
std::string g_build_dir;
std::string g_exe_path;
std::string g_helper_path;
std::string g_toolchain_bin;
// The first candidate in resolve_toolchain_bin, used while it is still a folder with cmake in it.
std::string g_cli_toolchain_bin;
int g_ready = 0;
int g_relaunch_is_helper = 0;
std::string g_wizard_bios;
// Tells a deliberate choice of no BIOS from no choice made. With an empty path, 1 makes the
// relaunch clear the saved bios.cfg and 0 keeps it.
int g_wizard_bios_explicit = 0;
std::string g_wizard_discs[CODEGEN_MAX_DISCS];
int g_wizard_disc_count = 0;
std::string g_disc_paths[CODEGEN_MAX_DISCS];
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
    // A text that does not fit leaves dst empty instead of cut, as half a path would name
    // something else. Eight characters need a cap of at least 9.
    if (n >= cap) {
        dst[0] = '\0';
        return 0;
    }
    std::memcpy(dst, src, n + 1);
    return 1;
}

// For messages, where a shortened text still helps. Paths go through cg_copy, which refuses
// instead.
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
    // vsnprintf returns the length the whole text needs, so a result equal to cap already means a
    // lost character. dst then holds the shortened text and the function returns 0.
    return n >= 0 && (size_t)n < cap;
}

void cg_report(SetupProgressFn progress, void* user, float fraction, const char* text)
{
    if (progress)
        progress(user, fraction, text);
}

// A backslash counts as a separator too, so the path helpers split a\b into two parts.
static int is_sep(char c) { return c == '/' || c == '\\'; }

// Follows links, so a link to a regular file counts; folders, devices, FIFOs and dangling links do
// not.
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

// Looks at the link itself through lstat, so a link whose target is gone still counts.
int cg_is_link(const char* path)
{
    struct stat st;
    return path && path[0] && lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// Works on the text alone and does not touch the disk: /a/b/ gives /a, /a gives /, and a bare name
// gives a single dot.
std::string cg_parent(const std::string& path)
{
    std::string p = path;
    // The root's parent is the root itself: a walk upwards stops there
    // instead of turning to the working folder.
    if (!p.empty() && p.find_first_not_of("/") == std::string::npos)
        return "/";
    while (!p.empty() && is_sep(p.back()))
        p.pop_back();
    while (!p.empty() && !is_sep(p.back()))
        p.pop_back();
    // Something left after the last component was removed means a separator stood before it. For
    // /a this is the slash, so the result is the root and not the working folder.
    const bool rooted = !p.empty();
    while (!p.empty() && is_sep(p.back()))
        p.pop_back();
    if (p.empty())
        p = rooted ? "/" : ".";
    return p;
}

int dirname_copy(char* out, size_t cap, const char* path)
{
    if (!out || cap == 0)
        return 0;
    return cg_copy(out, cap, cg_parent(path ? path : "").c_str());
}

int cg_join(char* out, size_t cap, const char* dir, const char* name)
{
    return cg_copy(out, cap, join_path(dir ? dir : "", name ? name : "").c_str());
}

// An empty folder gives the bare name, which is then relative to the working folder. An absolute
// name gets no special treatment: /p with /x becomes /p//x.
std::string join_path(const std::string& dir, const std::string& name)
{
    const char* sep = (dir.empty() || is_sep(dir.back())) ? "" : "/";
    return dir + sep + name;
}

// Said once a run: discovery runs at forwarding and again for the wizard.
static std::set<std::string> s_said;

// The whole line is the key, so the same problem with a different path is still reported.
// kestrovan_codegen_host_reset empties the set.
static void say_once(const std::string& line)
{
    if (s_said.insert(line).second) {
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
}

// Returns 1 when the path must not be used, the reverse of most checks here, and prints the reason
// once.
int cg_refused(const char* what, const std::string& path)
{
    const char* why = platform_path_refusal(path.c_str());
    if (why)
        say_once(std::string("kestrovan-codegen: ") + what + " " + path + " cannot be used: " + why + "\n");
    return why != nullptr;
}

int mkdir_p(const char* path)
{
    if (!path || !path[0] || platform_path_refusal(path))
        return 0;
    std::string p = path;
    size_t i = 0;
    // Skips leading separators, so that an absolute path does not lead to a mkdir with an empty
    // name.
    while (i < p.size() && is_sep(p[i]))
        i++;
    // For a/b/c this makes a and a/b, and the call below makes the last part. Errors are ignored
    // here, since a parent that exists also gives one; the final result decides.
    for (; i < p.size(); i++) {
        if (is_sep(p[i]))
            mkdir(p.substr(0, i).c_str(), 0755);
    }
    if (mkdir(path, 0755) == 0)
        return 1;
    // A folder that already exists is a success, while a regular file under that name is a
    // failure.
    return is_dir(path);
}

// Gives an empty string when the path does not exist or cannot be resolved, because realpath needs
// each part to be there.
std::string cg_real_path(const char* path)
{
    std::string out;
    if (char* r = path && path[0] ? realpath(path, nullptr) : nullptr) {
        out = r;
        std::free(r);
    }
    return out;
}

std::string cg_link_target(const char* path)
{
    std::string out(256, '\0');
    for (;;) {
        const ssize_t n = readlink(path, out.data(), out.size());
        if (n <= 0)
            return {};
        // readlink cuts silently, so a result that fills the buffer may be incomplete. A target of
        // 256 bytes fills the first buffer and is read again with 512.
        if ((size_t)n < out.size()) {
            out.resize((size_t)n);
            return out;
        }
        if (out.size() >= PLATFORM_PATH_BYTES)
            return {};
        out.resize(out.size() * 2);
    }
}

// Also true when both name the same place. Links are resolved where the paths exist, so a link
// that leads out of the folder is judged by where it ends.
int path_is_under_dir(const char* path, const char* dir)
{
    if (!path || !dir || !path[0] || !dir[0] || platform_path_refusal(path) || platform_path_refusal(dir))
        return 0;
    // A path that does not exist yet is judged by its text made absolute.
    std::string fp = cg_real_path(path);
    if (fp.empty())
        fp = cg_absolute(path);
    std::string fd = cg_real_path(dir);
    if (fd.empty())
        fd = cg_absolute(dir);
    if (fp.empty() || fd.empty())
        return 0;
    // Trailing slashes go, but the root keeps its single one, so the length below stays at least
    // 1.
    while (fd.size() > 1 && fd.back() == '/')
        fd.pop_back();
    const size_t n = fd.size();
    if (fp.compare(0, n, fd) != 0)
        return 0;
    // A shared prefix is not enough: /a/bc starts with /a/b, but the character at index 4 is c and
    // not a slash. The root needs its own case because its slash is already part of the prefix.
    return fp.size() == n || fp[n] == '/' || (n == 1 && fd[0] == '/');
}

// Puts the working folder in front of a relative path. Dots and links stay as written;
// cg_real_path is the one that resolves them.
std::string cg_absolute(const char* path)
{
    if (!path || !path[0])
        return {};
    if (path[0] == '/')
        return path;
    char* cwd = getcwd(nullptr, 0);
    if (!cwd)
        return {};
    const std::string out = join_path(cwd, path);
    std::free(cwd);
    return out;
}

// The first line of a file, whole when shorter than cap bytes.
static int read_first_line(const char* path, size_t cap, std::string& out)
{
    out.clear();
    // Asking for a regular file first keeps the read from blocking on a FIFO.
    if (cap == 0 || !is_file(path))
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
    // Drops trailing blanks and the carriage return of a CRLF line; leading blanks stay. A line
    // with nothing else in it counts as no line.
    while (len > 0 && (buf[len - 1] == '\t' || buf[len - 1] == '\r' || buf[len - 1] == ' '))
        --len;
    if (len == 0)
        return 0;
    // With a cap of 8, up to 9 bytes are read and 7 characters are the longest line accepted. A
    // longer one is refused instead of shortened.
    if (len >= cap) {
        std::fprintf(stderr, "kestrovan-codegen: %s not read: its first line is too long (at most %zu bytes)\n", path,
                     cap - 1);
        return 0;
    }
    out.assign(buf.data(), len);
    return 1;
}

int read_line_file(const char* path, char* out, size_t cap)
{
    if (!out || cap == 0)
        return 0;
    out[0] = '\0';
    std::string line;
    if (!read_first_line(path, cap, line))
        return 0;
    // Fits with its terminator, because read_first_line accepts only lines shorter than cap.
    std::memcpy(out, line.c_str(), line.size() + 1);
    return 1;
}

int read_line_file(const char* path, std::string& out) { return read_first_line(path, PLATFORM_PATH_BYTES, out); }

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
    // Looks at what children will be given before our own environment. A pointer from the map is
    // good until that name is set or erased.
    auto it = s_child_env.find(name);
    if (it != s_child_env.end())
        return it->second.c_str();
    return platform_env_get(name);
}

// A null value removes the override, after which children get our own value again; it does not
// hide the variable from them.
void codegen_env_set(const char* name, const char* value)
{
    if (!value)
        s_child_env.erase(name);
    else
        s_child_env[name] = value;
}

// For a name given in several places, extra wins over s_child_env, which wins over our own
// environment. Our copy of an overridden name is left out, since a reader that takes the first
// match would otherwise miss the new value.
std::vector<std::string> cg_child_env(const std::vector<std::string>& extra)
{
    std::vector<std::string> out;
    std::map<std::string, std::string> over = s_child_env;
    for (const std::string& e : extra) {
        const size_t eq = e.find('=');
        // Splits at the first equals sign, so A=b=c sets A to b=c. An entry without one is
        // ignored.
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

// The pointers borrow from v, so the caller has to keep the vector alive and unchanged while they
// are in use. Passing a temporary would leave them dangling.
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
int cg_resolve_program(const char* name, std::string& out)
{
    out.clear();
    if (!name || !name[0])
        return 0;
    // A name with a slash is taken as it stands and not checked here; a missing program shows up
    // when the spawn fails.
    if (std::strchr(name, '/')) {
        out = name;
        return 1;
    }
    // Uses the PATH meant for children, so tools of an activated toolchain are found although our
    // own PATH is unchanged.
    const char* path = codegen_env_get("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    for (;;) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty PATH entry traditionally means the working folder; it is passed over, so
        // programs are not picked up from wherever the host was started.
        if (!dir.empty()) {
            const std::string cand = dir + "/" + name;
            if (is_file(cand.c_str()) && access(cand.c_str(), X_OK) == 0) {
                out = cand;
                return 1;
            }
        }
        if (end == std::string::npos)
            return 0;
        start = end + 1;
    }
}

// Turns argv into an absolute call: the child's first argument is the resolved program, not the
// name given. The args and env vectors are locals that must live until the spawn returns. Returns
// 1 on success, although the platform call uses 0.
static int spawn_child(const char* const* argv, const char* cwd, int out_fd, int err_fd, int new_session,
                       int new_group, int outlives, const std::vector<std::string>& extra_env, int64_t* pid)
{
    std::string program;
    if (!argv || !cg_resolve_program(argv[0], program))
        return 0;
    std::vector<const char*> args;
    args.push_back(program.c_str());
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

// The return value says only whether the child started; how it ended is in exit_code, which is 1
// when the wait itself failed.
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

namespace {

struct ToolOutput {
    std::string* text;
    size_t max;
};

int32_t tool_output_take(void* p, const char* bytes, uint64_t n)
{
    ToolOutput* o = (ToolOutput*)p;
    // The comparison guards the unsigned subtraction. With max at 100 and 90 bytes held, a block
    // of 30 adds 10 and the rest is dropped.
    const size_t room = o->max > o->text->size() ? o->max - o->text->size() : 0;
    o->text->append(bytes, n < room ? (size_t)n : room);
    // Read on to its end all the same: a tool must not stall on a full pipe.
    return 1;
}

} // namespace

// Returns 0 with start_error set when the tool could not be started, and 1 once it ran, even if it
// failed. The tool's result is then in run->end, and its output, up to max_output bytes, in
// run->output.
int cg_run_tool(const char* const* argv, const std::vector<std::string>& extra_env, size_t max_output, CgToolRun* run)
{
    *run = CgToolRun();
    std::string program;
    if (!argv || !cg_resolve_program(argv[0], program)) {
        // An unresolved name gets the same error number that starting a missing file would give,
        // so callers handle one kind of failure.
        run->start_error = ENOENT;
        return 0;
    }
    std::vector<const char*> args{program.c_str()};
    for (size_t i = 1; argv[i]; i++)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    const std::vector<std::string> env = cg_child_env(extra_env);
    const std::vector<const char*> envp = cg_ptrs(env);
    int32_t fd = -1;
    int64_t pid = 0;
    const int32_t rc = platform_process_start_piped(args.data(), envp.data(), nullptr, &fd, &pid);
    if (rc != 0) {
        run->start_error = rc;
        return 0;
    }
    ToolOutput out{&run->output, max_output};
    const PlatformChildWatch watch{pid, fd, tool_output_take, nullptr, &out};
    if (platform_process_watch_end(&watch, &run->end, nullptr) != 0)
        run->end = PlatformChildEnd{};
    return 1;
}

// Output and error both go to /dev/null: a probe's chatter is not ours.
int cg_run_quiet(const char* const* argv, const char* cwd, int* exit_code)
{
    const int null_fd = platform_open_null_device();
    int64_t pid = 0;
    const int ok = cg_spawn(argv, cwd, null_fd, null_fd, 0, 0, {}, &pid);
    // The child has its own copies by now, so ours can go whether or not the spawn worked.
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

// State kept between blocks of output, since a line can be split over several reads. A deadline_ms
// of 0 means no limit, and done is set when on_line returns 0.
struct LineReader {
    size_t max_len;
    int (*on_line)(const char* line, void* user);
    void* user;
    uint64_t deadline_ms;
    std::string line;
    bool done;
};

// Carriage returns are dropped wherever they stand. Characters past max_len are discarded up to
// the next newline, so a long line arrives shortened and not as two lines. Returning 0 asks the
// watcher to stop.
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

// Returns -1 when no pipe could be made, 0 when the child did not start and 1 when it ran.
// exit_code is written only in the last case, and is -1 if watching the child failed.
int cg_run_lines(const char* const* argv, const char* cwd, int with_stderr, size_t max_len, uint64_t limit_ms,
                 int (*on_line)(const char* line, void* user), void* user, int* exit_code)
{
    int fds[2];
    // Close-on-exec keeps the pipe out of unrelated children started meanwhile; one holding the
    // write end would delay the end of the output.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    int64_t pid = 0;
    // A group of its own: what the child leaves behind goes when it ends.
    if (!spawn_child(argv, cwd, fds[1], with_stderr ? fds[1] : -1, 0, 1, 0, {}, &pid)) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    // Our copy of the write end has to be closed before reading, or the pipe would not report its
    // end after the child has gone.
    close(fds[1]);
    LineReader reader{max_len, on_line, user, limit_ms ? platform_monotonic_ms() + limit_ms : 0, {}, false};
    const PlatformChildWatch watch{pid, fds[0], line_reader_take, line_reader_past_deadline, &reader};
    int32_t code = -1;
    if (platform_process_watch(&watch, &code, nullptr) != 0)
        code = -1;
    // Delivers a last line that had no newline, unless the callback has already asked to stop.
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
    // The reader keeps at most 1099 characters, so strcpy writes up to 1100 bytes with the
    // terminator, and out must have that much room. The callback returns 0 so that reading ends
    // after the first line.
    cg_run_lines(
        argv, nullptr, 0, 1099, 8000,
        [](const char* line, void* user) {
            std::strcpy((char*)user, line);
            return 0;
        },
        out, &code);
    // The text decides, not the exit code; an empty first line counts as failure.
    return out[0] != '\0';
}

// ---------------------------------------------------------------- config

static const char* cfg_or(const char* v, const char* fallback)
{
    // An empty configuration string is treated like a missing one.
    return (v && v[0]) ? v : fallback;
}

const char* cg_project_root_env(void) { return cfg_or(g_cfg ? g_cfg->project_root_env : nullptr, "KESTROVAN_PROJECT_ROOT"); }
const char* cg_build_dir_env(void) { return cfg_or(g_cfg ? g_cfg->build_dir_env : nullptr, "KESTROVAN_BUILD_DIR"); }
const char* cg_force_setup_env(void) { return cfg_or(g_cfg ? g_cfg->force_setup_env : nullptr, "KESTROVAN_FORCE_SETUP"); }

// Only the first character counts: an empty value and 0 are off, while no or false would be on.
int cg_env_flag(const char* name)
{
    const char* v = platform_env_get(name);
    return v && v[0] && v[0] != '0';
}

// Needs a non-null cfg, which callers check. The pointer is kept and the three names are copied;
// one too long for its buffer ends up empty.
void cg_set_config(const CodegenHostConfig* cfg)
{
    g_cfg = cfg;
    cg_copy(g_display, sizeof g_display, cfg_or(cfg->slug, "Game"));
    cg_copy(g_cmake_target, sizeof g_cmake_target, cfg->cmake_target);
    cg_copy(g_exe_basename, sizeof g_exe_basename, cfg->exe_basename);
}

// Clears discovery results alone. The wizard's choices and the configuration stay, so apply can
// call this without losing what the user picked.
void cg_clear_paths(void)
{
    for (std::string* p : {&g_project_root, &g_cli_path, &g_game_toml, &g_python, &g_cmake, &g_build_dir, &g_exe_path,
                           &g_helper_path, &g_toolchain_bin, &g_cli_toolchain_bin})
        p->clear();
}

// Returns the state to that of a fresh process, including the children's environment and the
// messages already said. It also releases the helper's lock through cg_reset_helper.
void kestrovan_codegen_host_reset(void)
{
    g_cfg = nullptr;
    g_display[0] = g_cmake_target[0] = g_exe_basename[0] = '\0';
    cg_clear_paths();
    g_ready = g_relaunch_is_helper = 0;
    g_wizard_bios.clear();
    g_wizard_bios_explicit = 0;
    for (std::string& d : g_wizard_discs)
        d.clear();
    g_wizard_disc_count = 0;
    for (std::string& d : g_disc_paths)
        d.clear();
    std::memset(g_disc_roster, 0, sizeof g_disc_roster);
    g_num_discs = 0;
    g_tc_repair_note[0] = '\0';
    s_child_env.clear();
    s_said.clear();
    cg_reset_helper();
    cg_reset_toolchain();
}

// ---------------------------------------------------------------- discovery

int resolve_cli_path(const char* root, std::string& out)
{
    out.clear();
    const char* script = cfg_or(g_cfg ? g_cfg->cli_script : nullptr, "kestrovan/kestrovan_cli.py");
    // The configured script is tried first, then the default location, so a project without the
    // configured one can still be recognised.
    for (const char* name : {script, "kestrovan/kestrovan_cli.py"}) {
        const std::string p = join_path(root ? root : "", name);
        if (is_file(p.c_str())) {
            out = p;
            return 1;
        }
    }
    return 0;
}

// Needs both the marker file and the command script; a folder with just a game.toml is not taken
// for a project.
int looks_like_project_root(const char* dir)
{
    if (!dir || !dir[0])
        return 0;
    const char* marker = cfg_or(g_cfg ? g_cfg->project_marker : nullptr, "game.toml");
    if (!is_file(join_path(dir, marker).c_str()))
        return 0;
    std::string cli;
    return resolve_cli_path(dir, cli);
}

// Records the root and returns 1, so the search functions can finish with a single return.
static int found_root(const std::string& dir)
{
    g_project_root = dir;
    return 1;
}

// Tries the start folder and up to nine parents, and takes the nearest match. At the top cg_parent
// returns its own argument, which ends the walk early.
int walk_up_for_project_root(const char* start)
{
    if (!start || !start[0])
        return 0;
    std::string cur = start;
    for (int i = 0; i < 10; i++) {
        if (looks_like_project_root(cur.c_str()))
            return found_root(cur);
        const std::string parent = cg_parent(cur);
        if (parent == cur)
            break;
        cur = parent;
    }
    return 0;
}

// Trailing separators are ignored, so /k/releases/ gives releases; for the root alone the result
// is empty.
static std::string last_component(const std::string& p)
{
    std::string tmp = p;
    while (tmp.size() > 1 && is_sep(tmp.back()))
        tmp.pop_back();
    const size_t cut = tmp.find_last_of("/\\");
    return cut == std::string::npos ? tmp : tmp.substr(cut + 1);
}

// Handles a program unpacked below a releases folder, with the sources in a sibling tree. Starting
// from /k/releases/v1 the parent's name matches, and /k/src/current is tried. The walk covers at
// most eight levels, and letter case is ignored.
int try_tovrand_src_current(const char* start)
{
    if (!start || !start[0])
        return 0;
    std::string cur = start;
    for (int i = 0; i < 8; i++) {
        const std::string parent = cg_parent(cur);
        if (ascii_iequal(last_component(cur).c_str(), "releases")) {
            const std::string cand = join_path(parent, "src/current");
            if (looks_like_project_root(cand.c_str()))
                return found_root(cand);
        }
        if (ascii_iequal(last_component(parent).c_str(), "releases")) {
            const std::string cand = join_path(cg_parent(parent), "src/current");
            if (looks_like_project_root(cand.c_str()))
                return found_root(cand);
        }
        if (parent == cur)
            return 0;
        cur = parent;
    }
    return 0;
}

// Only the root variable and the executable's own folder are searched: a
// project found from the working folder would let a crafted game.toml and
// script beside wherever the host was started run as the kit's generator.
// A folder the system cannot take by name is said with its reason: without
// it the wizard would open without its build steps and not a word why.
int discover_project_root(void)
{
    g_project_root.clear();
    const char* env = platform_env_get(cg_project_root_env());
    // A value that is refused or holds no project does not end the search; the program's own
    // folder is tried next.
    if (env && env[0] && !cg_refused("project root", env) && looks_like_project_root(env))
        return found_root(env);
    std::string exe_dir;
    if (platform_exe_folder(exe_dir) != 0) {
        say_once(std::string("kestrovan-codegen: the program's folder cannot be read: ") + std::strerror(errno) + "\n");
        return 0;
    }
    if (cg_refused("program folder", exe_dir))
        return 0;
    if (walk_up_for_project_root(exe_dir.c_str()))
        return 1;
    return try_tovrand_src_current(exe_dir.c_str());
}

// Picks the build folder and the program expected in it. Success does not mean that either exists:
// callers check the program, and the helper creates the folder.
int resolve_build_paths(void)
{
    g_build_dir.clear();
    g_exe_path.clear();
    const char* env = platform_env_get(cg_build_dir_env());
    if (env && env[0]) {
        // Taken as given, ahead of any folder in the project and without checking that it exists.
        g_build_dir = env;
    } else {
        if (g_project_root.empty())
            return 0;
        const char* pref = g_cfg ? g_cfg->build_dir_name : nullptr;
        const char* names[] = {cfg_or(pref, "build"), "build-release", "build", "build-ci"};
        // The first folder that exists wins, starting with the configured name. A name that comes
        // up twice costs only one more check.
        for (const char* n : names) {
            const std::string p = join_path(g_project_root, n);
            if (is_dir(p.c_str())) {
                g_build_dir = p;
                break;
            }
        }
        // Nothing has been built yet, so this names the folder that a first build will create.
        if (g_build_dir.empty())
            g_build_dir = join_path(g_project_root, cfg_or(pref, "build-release"));
    }
    std::string name = g_exe_basename;
    if (g_cmake_target[0]) {
        std::string line;
        // A file named after the target can give the real program name: if it says Game-1.2, the
        // path ends in Game-1.2 instead of the configured base name. A missing file or a line of
        // 256 bytes or more leaves the base name.
        if (read_line_file(join_path(g_build_dir, std::string("kestrovan_exe_name-") + g_cmake_target + ".txt").c_str(),
                           line) &&
            line.size() < 256)
            name = line;
    }
    g_exe_path = join_path(g_build_dir, name);
    // A build folder the system cannot take by name is none, and said so.
    if (cg_refused("built program", g_exe_path)) {
        g_build_dir.clear();
        g_exe_path.clear();
        return 0;
    }
    return 1;
}

int cg_sources_missing_now(void)
{
    const char* probe = cfg_or(g_cfg ? g_cfg->dispatch_probe : nullptr, "generated/SCZX_902.46_dispatch.c");
    if (!is_file(join_path(g_project_root, probe).c_str()))
        return 1;
    const bool bios_a = is_file(join_path(g_project_root, "kestrovan/generated/OpenBIOS_dispatch.c").c_str());
    const bool bios_b = is_file(join_path(g_project_root, "kestrovan/generated/SCPH1001_dispatch.c").c_str());
    // Either BIOS is enough, so sources count as missing only when both of these files are absent
    // or the game's own file is.
    return !(bios_a || bios_b);
}

// Returns 0 as well when no project can be found, so 0 does not prove that the sources exist. A
// root found earlier is reused.
int kestrovan_codegen_host_sources_missing(const CodegenHostConfig* cfg)
{
    if (!cfg || !cfg->cmake_target || !cfg->exe_basename)
        return 0;
    g_cfg = cfg;
    if (g_project_root.empty() && !discover_project_root())
        return 0;
    return cg_sources_missing_now();
}

// Each condition that is not met returns to the caller, and the setup host carries on. When the
// built program starts, this does not return.
void kestrovan_codegen_host_forward_if_built(const CodegenHostConfig* cfg, int argc, char** argv)
{
    if (!cfg || !cfg->cmake_target || !cfg->exe_basename)
        return;
    if (cg_env_flag("KESTROVAN_NO_FORWARD"))
        return;
    cg_set_config(cfg);
    if (cg_env_flag(cg_force_setup_env()))
        return;
    // With sources missing the host keeps control, even if an older build exists, so that the
    // wizard can generate them.
    if ((!g_project_root.empty() || discover_project_root()) && cg_sources_missing_now())
        return;
    if (g_project_root.empty() && !discover_project_root())
        return;
    if (!resolve_build_paths() || !is_file(g_exe_path.c_str()))
        return;
    std::string exe;
    const std::string self = platform_exe_path(exe) == 0 ? cg_real_path(exe.c_str()) : std::string(),
                      target = cg_real_path(g_exe_path.c_str());
    // Compares resolved paths, so a link to this program is recognised too. Without this check a
    // host that is itself the built program would start itself over and over.
    if (!self.empty() && self == target)
        return;
    std::fprintf(stderr, "kestrovan-codegen: setup host forwarding to product build:\n  %s\n", g_exe_path.c_str());
    std::fflush(stderr);
    std::vector<const char*> args;
    args.push_back(g_exe_path.c_str());
    bool has_launcher = false;
    // Starts at 1 because the first argument is replaced by the built program's path; the rest is
    // passed on in order.
    for (int i = 1; i < argc && argv && argv[i]; i++) {
        args.push_back(argv[i]);
        has_launcher = has_launcher || std::strcmp(argv[i], "--launcher") == 0;
    }
    // Added only when the user did not pass it already, so it is not doubled.
    if (!has_launcher)
        args.push_back("--launcher");
    args.push_back(nullptr);
    int64_t pid = 0;
    const std::vector<std::string> env = cg_child_env({});
    const std::vector<const char*> envp = cg_ptrs(env);
    // The product takes over from here: it outlives this process.
    PlatformSpawn s{args.data(), envp.data(), g_project_root.empty() ? nullptr : g_project_root.c_str(), -1, -1, 0, 0, 1};
    const int32_t rc = platform_process_spawn(&s, &pid);
    if (rc == 0) {
        // std::_Exit does not flush stdio, so this has to happen first.
        std::fflush(stdout);
        std::_Exit(0);
    }
    std::fprintf(stderr, "kestrovan-codegen: failed to start product exe (error %lu)\n", (unsigned long)rc);
}

// ---------------------------------------------------------------- Python

static int usable_exe(const char* p)
{
    // Folders commonly carry the execute bit too, so the file test is needed beside access.
    return is_file(p) && access(p, X_OK) == 0;
}

// Prefers the bin folder over the root and python3 over python. On failure out keeps its old
// value.
int python_exe_under_py_root(const char* dir, std::string& out)
{
    static const char* const names[] = {"bin/python3", "bin/python", "python3", "python"};
    for (const char* n : names) {
        const std::string p = join_path(dir ? dir : "", n);
        if (usable_exe(p.c_str())) {
            out = p;
            return 1;
        }
    }
    return 0;
}

int find_toolchain_python(void)
{
    std::string bin;
    if (!resolve_toolchain_bin(bin))
        return 0;
    // In a pack the interpreter's folder stands beside bin: for /t/pack/bin this is
    // /t/pack/python.
    const std::string py = join_path(cg_parent(bin), "python");
    if (!is_dir(py.c_str()))
        return 0;
    return python_exe_under_py_root(py.c_str(), g_python);
}

// A program named on PATH, whole.
static int find_on_path(const char* name, std::string& out) { return platform_find_program(name, out) == 0; }

// The order is the two variables, the toolchain's own copy, then PATH. A variable that does not
// name an executable file is passed over without a message, and g_python is emptied when nothing
// fits.
int find_python(void)
{
    for (const char* var : {"TOVRAND_PYTHON", "PYTHON"}) {
        const char* v = platform_env_get(var);
        if (v && v[0] && usable_exe(v)) {
            g_python = v;
            return 1;
        }
    }
    if (find_toolchain_python())
        return 1;
    for (const char* n : {"python3", "python"}) {
        if (find_on_path(n, g_python))
            return 1;
    }
    g_python.clear();
    return 0;
}

// ---------------------------------------------------------------- toolchain

int pack_root_has_cmake_direct(const char* dir)
{
    return dir && dir[0] && is_file(join_path(dir, "bin/cmake").c_str());
}

static int bin_has_cmake(const std::string& bin) { return is_file(join_path(bin, "cmake").c_str()); }

// Looks one level down for an unpacked pack, taking the first match in listing order. A listing
// that fails with a negative count leaves the loop unentered.
int unwrap_toolchain_pack_root(const char* dir, std::string& out)
{
    if (!is_dir(dir))
        return 0;
    PlatformDirEntry* e = nullptr;
    const int32_t n = platform_list_dir(dir, &e);
    int found = 0;
    for (int32_t i = 0; i < n && !found; i++) {
        // A pack moved aside as broken is never picked again.
        const size_t len = std::strlen(e[i].name);
        // Names with a leading dot are passed over, the entries for the folder itself and its
        // parent among them. The length test keeps the comparison from starting before the name
        // does.
        if (e[i].name[0] == '.' || (len > 7 && std::strcmp(e[i].name + len - 7, ".broken") == 0))
            continue;
        const std::string sub = join_path(dir, e[i].name);
        if (is_dir(sub.c_str()) && pack_root_has_cmake_direct(sub.c_str())) {
            out = sub;
            found = 1;
        }
    }
    std::free(e);
    return found;
}

// Accepts the pack itself or the folder it was unpacked into: with /t/pack/bin/cmake present, both
// /t/pack and /t give /t/pack/bin.
int resolve_toolchain_bin_under(const char* dir, std::string& out)
{
    if (!dir || !dir[0] || !is_dir(dir))
        return 0;
    if (pack_root_has_cmake_direct(dir)) {
        out = join_path(dir, "bin");
        return 1;
    }
    std::string root;
    if (unwrap_toolchain_pack_root(dir, root)) {
        out = join_path(root, "bin");
        return 1;
    }
    return 0;
}

// The order of the add calls is the search priority. Variables that are unset or empty contribute
// nothing, so the list can be empty.
std::vector<std::string> toolchain_cache_bases(void)
{
    std::vector<std::string> bases;
    auto add = [&](const char* base, const char* tail) {
        if (!base || !base[0])
            return;
        const std::string p = tail ? join_path(base, tail) : std::string(base);
        // Drops repeats: with HOME=/h and XDG_DATA_HOME=/h/.local/share, the two entries made from
        // HOME equal the two before them.
        for (const std::string& b : bases)
            if (b == p)
                return;
        if (bases.size() < 12)
            bases.push_back(p);
    };
    add(platform_env_get("TOVRAND_TOOLCHAIN_CACHE"), nullptr);
    add(platform_env_get("TOVRAND_DATA_HOME"), "toolchains/cmake-clang-v1");
    add(platform_env_get("XDG_DATA_HOME"), "tovrand/toolchains/cmake-clang-v1");
    add(platform_env_get("XDG_DATA_HOME"), "kestrovan/toolchains/cmake-clang-v1");
    add(platform_env_get("HOME"), ".local/share/tovrand/toolchains/cmake-clang-v1");
    add(platform_env_get("HOME"), ".local/share/kestrovan/toolchains/cmake-clang-v1");
    return bases;
}

int shared_toolchain_cache(std::string& out)
{
    const std::vector<std::string> bases = toolchain_cache_bases();
    if (bases.empty())
        return 0;
    out = bases[0];
    for (const std::string& b : bases) {
        // The first base with this word anywhere in its path is preferred; the first base of all
        // serves when none has it.
        if (b.find("tovrand") != std::string::npos) {
            out = b;
            break;
        }
    }
    return 1;
}

static std::string stamp_path(void)
{
    return g_project_root.empty() ? std::string() : join_path(g_project_root, "toolchain/.kestrovan-bin");
}

// The system's own tools serve when no pack exists: the folder of cmake on
// PATH, when clang and an lld sit beside it.
static int system_toolchain_bin(std::string& out)
{
    std::string cmake;
    if (!find_on_path("cmake", cmake))
        return 0;
    const std::string bin = cg_parent(cmake);
    if (!usable_exe(join_path(bin, "clang").c_str()))
        return 0;
    // Either name of the linker will do, but it must lie in the same folder as cmake and clang,
    // because a single folder stands for the whole toolchain.
    if (!usable_exe(join_path(bin, "ld.lld").c_str()) && !usable_exe(join_path(bin, "lld").c_str()))
        return 0;
    out = bin;
    return 1;
}

// The system's tools, not a pack: the folder of cmake on PATH.
int cg_bin_is_system(const char* bin)
{
    std::string sys;
    // Compares the text, so the same folder written with a trailing slash or reached through a
    // link is not recognised.
    return bin && bin[0] && system_toolchain_bin(sys) && sys == bin;
}

// Returns a bin folder, not a pack root. The order is g_cli_toolchain_bin, the variables, the
// project's stamp and toolchain folder, the shared caches, then the system's tools. Moving a step
// changes which of several installed packs is used.
int resolve_toolchain_bin(std::string& out)
{
    if (!g_cli_toolchain_bin.empty() && is_dir(g_cli_toolchain_bin.c_str()) && bin_has_cmake(g_cli_toolchain_bin)) {
        out = g_cli_toolchain_bin;
        return 1;
    }
    for (const char* var : {"TOVRAND_TOOLCHAIN_DIR", "KESTROVAN_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "WUX_TOOLCHAIN_DIR"}) {
        // Reads the children's values first, so a pack that activation has put in
        // TOVRAND_TOOLCHAIN_DIR is found again here, ahead of the stamp and the caches.
        const char* v = codegen_env_get(var);
        if (v && v[0] && resolve_toolchain_bin_under(v, out))
            return 1;
    }
    if (!g_project_root.empty()) {
        std::string line;
        // The stamp holds the bin folder itself. It is checked again on each use, so one left from
        // a removed pack is passed over.
        if (read_line_file(stamp_path().c_str(), line) && is_dir(line.c_str()) && bin_has_cmake(line)) {
            out = line;
            return 1;
        }
        if (resolve_toolchain_bin_under(join_path(g_project_root, "toolchain").c_str(), out))
            return 1;
    }
    for (const std::string& base : toolchain_cache_bases()) {
        if (resolve_toolchain_bin_under(join_path(base, "latest").c_str(), out))
            return 1;
        if (resolve_toolchain_bin_under(join_path(base, "offline").c_str(), out))
            return 1;
        if (resolve_toolchain_bin_under(base.c_str(), out))
            return 1;
    }
    return system_toolchain_bin(out);
}

// Changes only what children will see. Does nothing until g_toolchain_bin is set, which is why
// reresolve_toolchain resolves first.
void activate_toolchain_path(void)
{
    if (g_toolchain_bin.empty())
        return;
    const std::string root = cg_parent(g_toolchain_bin);
    const std::string py_dir = join_path(root, "python");
    std::string py_exe, python_dir_of_exe;
    // System tools usually share a prefix such as /usr with much else, so that prefix is not
    // announced as a pack root further down.
    const int system = cg_bin_is_system(g_toolchain_bin.c_str());
    const bool has_py = !system && is_dir(py_dir.c_str()) && python_exe_under_py_root(py_dir.c_str(), py_exe);
    if (has_py)
        python_dir_of_exe = cg_parent(py_exe);
    // Built from our own PATH each time, so the toolchain stands once at
    // the front however often it is activated.
    std::string path;
    // The pack's Python goes in front of its tools: with a pack in /t and our PATH at /usr/bin,
    // children get /t/python/bin:/t/bin:/usr/bin.
    if (has_py)
        path += python_dir_of_exe + ":";
    path += g_toolchain_bin;
    const char* old = platform_env_get("PATH");
    if (old) {
        path += ":";
        path += old;
    }
    // A longer result is not passed on; children then keep the PATH they had before this call.
    if (path.size() <= 8191)
        codegen_env_set("PATH", path.c_str());
    if (has_py)
        codegen_env_set("TOVRAND_PYTHON", py_exe.c_str());
    if (!system) {
        codegen_env_set("TOVRAND_TOOLCHAIN_DIR", root.c_str());
        codegen_env_set("ZLIB_ROOT", root.c_str());
        const char* prefix = platform_env_get("CMAKE_PREFIX_PATH");
        // With no prefix the pack's root is used alone. A prefix that already mentions the root
        // needs no override, so an old one is removed and our own value goes through. Otherwise
        // the root is put in front, so the pack's libraries are found first.
        if (!prefix || !prefix[0])
            codegen_env_set("CMAKE_PREFIX_PATH", root.c_str());
        else if (std::strstr(prefix, root.c_str()))
            codegen_env_set("CMAKE_PREFIX_PATH", nullptr);
        else
            codegen_env_set("CMAKE_PREFIX_PATH", (root + ":" + prefix).c_str());
    }
}

// Emptied before the search, so that a pack that has disappeared is not kept. Callers use this
// after an install to pick up the new pack for their children.
void reresolve_toolchain(void)
{
    g_toolchain_bin.clear();
    if (resolve_toolchain_bin(g_toolchain_bin))
        activate_toolchain_path();
    else
        g_toolchain_bin.clear();
}

int find_cmake(void)
{
    const char* v = platform_env_get("CMAKE");
    // A cmake named by the user comes before that of the toolchain, and this needs only a regular
    // file.
    if (v && v[0] && is_file(v)) {
        g_cmake = v;
        return 1;
    }
    std::string bin;
    if (resolve_toolchain_bin(bin) && is_file(join_path(bin, "cmake").c_str())) {
        g_cmake = join_path(bin, "cmake");
        return 1;
    }
    if (find_on_path("cmake", g_cmake))
        return 1;
    g_cmake.clear();
    return 0;
}

// Records the bin folder, which resolve_toolchain_bin then reads ahead of the project's toolchain
// folder and the caches. Does nothing without a project.
void write_project_toolchain_stamp(const char* bin)
{
    if (g_project_root.empty() || !bin || !bin[0])
        return;
    const std::string dir = join_path(g_project_root, "toolchain");
    mkdir_p(dir.c_str());
    write_line_file(join_path(dir, ".kestrovan-bin").c_str(), bin);
}

void clear_project_toolchain_stamp(const Warrant& warrant)
{
    (void)warrant;
    // A stamp that is not there is no error. Afterwards the search goes on to the project's
    // toolchain folder and the caches.
    if (!g_project_root.empty())
        unlink(stamp_path().c_str());
}

// ---------------------------------------------------------------- versions

int version_cmp(const char* a, const char* b)
{
    a = a ? a : "";
    b = b ? b : "";
    // A leading v is dropped only before a digit, so v1.2 equals 1.2 while a word that begins with
    // v is left alone.
    if ((a[0] == 'v' || a[0] == 'V') && std::isdigit((unsigned char)a[1]))
        a++;
    if ((b[0] == 'v' || b[0] == 'V') && std::isdigit((unsigned char)b[1]))
        b++;
    // Compares number by number, not as text: for 1.0.14 and 1.0.9 the first two parts match, then
    // 14 is greater than 9 and the result is 1.
    for (;;) {
        const bool ha = std::isdigit((unsigned char)*a), hb = std::isdigit((unsigned char)*b);
        // Anything that is not a digit ends the comparison, so 1.2-rc1 and 1.2 count as equal.
        if (!ha && !hb)
            return 0;
        // The side with more parts is the newer one, so 1.0.0 ranks above 1.0.
        if (ha && !hb)
            return 1;
        if (!ha && hb)
            return -1;
        unsigned long long na = 0, nb = 0;
        while (std::isdigit((unsigned char)*a)) {
            // Stops adding digits before the value can overflow; the remaining digits are still
            // consumed so that both sides stay in step.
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

// Searches the text instead of parsing the JSON, and takes the first quoted version key within
// max_read bytes. out needs room for at least one byte. It is emptied first, so a failure leaves
// an empty string.
int cg_read_version_value(const char* pack_root, char* out, size_t cap, size_t max_read)
{
    if (out && cap)
        out[0] = '\0';
    if (!pack_root || !pack_root[0])
        return 0;
    std::vector<char> buf(max_read + 1, '\0');
    const int64_t n =
        platform_read_file_head(join_path(pack_root, "tovrand-toolchain.json").c_str(), buf.data(), max_read);
    if (n <= 0)
        return 0;
    buf[(size_t)n] = '\0';
    const char* k = std::strstr(buf.data(), "\"version\"");
    if (!k)
        return 0;
    // Nine characters cover the key with both its quotes, so the next quote found opens the value.
    const char* q = std::strchr(k + 9, '"');
    if (!q)
        return 0;
    const char* e = std::strchr(q + 1, '"');
    if (!e || e == q + 1)
        return 0;
    size_t len = (size_t)(e - q - 1);
    // The value is cut to 63 characters and then to the caller's room, which matches the 64-byte
    // buffers used with read_pack_version.
    if (len > 63)
        len = 63;
    if (len >= cap)
        len = cap - 1;
    std::memcpy(out, q + 1, len);
    out[len] = '\0';
    return len > 0;
}

// out must have room for 64 bytes, as no size is passed.
int read_pack_version(const char* pack_root, char* out)
{
    return cg_read_version_value(pack_root, out, 64, 4095);
}

void host_local_toolchain_version(char* out, size_t cap)
{
    if (!out || cap == 0)
        return;
    out[0] = '\0';
    // Asking for the version also looks the toolchain up again and activates it, so the answer
    // matches what children will use from now on.
    reresolve_toolchain();
    if (g_toolchain_bin.empty() || cap == 1)
        return;
    char v[64];
    if (read_pack_version(cg_parent(g_toolchain_bin).c_str(), v))
        cg_copy_trunc(out, cap, v);
}

// Tells an intended off from an unset variable, which leaves the check on.
int toolchain_min_check_off(void)
{
    const char* v = platform_env_get("TOVRAND_TOOLCHAIN_MIN_VERSION");
    return v && (std::strcmp(v, "0") == 0 || ascii_iequal(v, "off") || ascii_iequal(v, "none"));
}

static const char* toolchain_min_version(void)
{
    // The words that switch the check off come back from here like versions, so callers have to
    // ask toolchain_min_check_off first.
    const char* v = platform_env_get("TOVRAND_TOOLCHAIN_MIN_VERSION");
    return v && v[0] ? v : "1.0.14";
}

static int has_version_file_in(const std::string& root)
{
    return is_file(join_path(root, "tovrand-toolchain.json").c_str());
}

int active_toolchain_meets_min(void)
{
    // Resolves on demand but does not activate, so the children's environment stays as it was.
    if (g_toolchain_bin.empty() && !resolve_toolchain_bin(g_toolchain_bin))
        return 0;
    const std::string root = cg_parent(g_toolchain_bin);
    if (toolchain_min_check_off())
        return 1;
    // The system's tools carry no pack version; the distribution vouches
    // for them.
    if (cg_bin_is_system(g_toolchain_bin.c_str()) && !has_version_file_in(root))
        return 1;
    char v[64];
    // An equal version is enough: against 1.0.14, 1.0.14 gives 0 and passes, while 1.0.9 gives -1
    // and fails. A pack whose version cannot be read fails too.
    return read_pack_version(root.c_str(), v) && version_cmp(v, toolchain_min_version()) != -1;
}

// There is no release service to ask and no checksum that would let a
// downloaded pack be trusted: the newest release is never known.
int host_remote_toolchain_version(char* out, size_t cap)
{
    // A buffer of one byte could hold nothing but the terminator, so it is left untouched.
    if (!out || cap <= 1)
        return 0;
    out[0] = '\0';
    return 0;
}
