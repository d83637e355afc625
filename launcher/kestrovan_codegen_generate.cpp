// The generate job (the kit's generator with its JSON-lines progress), the
// choice and adoption of a retail BIOS, the setup sidecars and the disc set
// the game description declares.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/kestrovan_codegen_internal.h"
#include "machine/checksum.h"
#include "platform/fs.h"
#include "platform/process.h"

static const char* const kNoPython =
    "No usable Python. Install the portable toolchain step (includes CPython under python/), or set TOVRAND_PYTHON.";

// ---------------------------------------------------------------- protocol

int json_get_string(const char* line, const char* key, char* out, size_t cap)
{
    if (!out || cap == 0)
        return 0;
    out[0] = '\0';
    if (!line || !key)
        return 0;
    char pat[96];
    if (!cg_fmt(pat, sizeof pat, "\"%s\":\"", key))
        return 0;
    const char* p = std::strstr(line, pat);
    if (!p)
        return 0;
    p += std::strlen(pat);
    size_t n = 0;
    while (*p && *p != '"') {
        char c = *p++;
        if (c == '\\' && *p)
            c = *p++;
        if (n + 1 < cap)
            out[n++] = c;
    }
    out[n] = '\0';
    return 1;
}

static float json_get_pct(const char* line)
{
    const char* p = std::strstr(line, "\"pct\":");
    if (!p)
        return -1.0f;
    p += 6;
    while (*p == ' ' || *p == '\t')
        p++;
    char* end = nullptr;
    const float v = std::strtof(p, &end);
    // strtof also takes "nan", "inf" and hexadecimal forms, which a decimal
    // number never starts with.
    if (end == p || !(*p == '-' || *p == '+' || *p == '.' || (*p >= '0' && *p <= '9')))
        return -1.0f;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        return -1.0f;
    return v;
}

void handle_progress_line(const char* line, SetupProgressFn progress, void* user)
{
    if (!line || line[0] != '{')
        return;
    char event[64];
    json_get_string(line, "event", event, sizeof event);
    if (std::strcmp(event, "result") == 0) {
        char bin[1400];
        if (json_get_string(line, "toolchain_bin", bin, sizeof bin) && bin[0] && is_dir(bin)) {
            cg_copy(g_cli_toolchain_bin, sizeof g_cli_toolchain_bin, bin);
            char parent[1400];
            if (dirname_copy(parent, sizeof parent, bin) && parent[0])
                codegen_env_set("KESTROVAN_TOOLCHAIN_DIR", parent);
        }
        return;
    }
    if (!progress)
        return;
    if (std::strcmp(event, "phase") == 0) {
        char message[240], phase[64];
        json_get_string(line, "message", message, sizeof message);
        json_get_string(line, "phase", phase, sizeof phase);
        const char* text = message[0] ? message : phase[0] ? phase : nullptr;
        progress(user, json_get_pct(line), text);
    } else if (std::strcmp(event, "log") == 0 || std::strcmp(event, "error") == 0) {
        char message[240];
        if (json_get_string(line, "message", message, sizeof message) && message[0])
            progress(user, -1.0f, message);
    }
}

static int mentions_failure(const char* s)
{
    static const char* const words[] = {"rror", "ailed", "FAILED", "Traceback", "fatal", "Fatal"};
    for (const char* w : words) {
        if (std::strstr(s, w))
            return 1;
    }
    return 0;
}

void cli_tail_note(CliTail* tail, const char* line)
{
    if (!tail || !line || !line[0])
        return;
    if (line[0] == '{') {
        char message[480];
        if (json_get_string(line, "message", message, sizeof message) && message[0]) {
            cg_copy(tail->last_message, sizeof tail->last_message, message);
            if (std::strstr(line, "\"event\":\"error\"") || mentions_failure(message))
                cg_copy(tail->last_error, sizeof tail->last_error, message);
        }
        return;
    }
    cg_copy_trunc(tail->last_message, sizeof tail->last_message, line);
    if (mentions_failure(line))
        cg_copy_trunc(tail->last_error, sizeof tail->last_error, line);
}

// ---------------------------------------------------------------- BIOS

int absolutize_existing_file(const char* path, char* out, size_t cap)
{
    if (!path || !path[0])
        return 0;
    char full[PATH_MAX];
    const char* bases[3] = {nullptr, g_project_root[0] ? g_project_root : nullptr, nullptr};
    char exe_dir[1100];
    if (g_exe_path[0] && dirname_copy(exe_dir, sizeof exe_dir, g_exe_path))
        bases[2] = exe_dir;
    for (int i = 0; i < 3; i++) {
        // Joined whole: a cut name would be another file.
        std::string cand;
        if (i == 0)
            cand = path;
        else if (bases[i] && path[0] != '/')
            cand = std::string(bases[i]) + "/" + path;
        else
            continue;
        if (is_file(cand.c_str()) && realpath(cand.c_str(), full))
            return cg_copy(out, cap, full);
    }
    return 0;
}

int file_is_retail_bios(const char* path)
{
    if (!is_file(path))
        return 0;
    uint64_t size = 0;
    uint8_t* data = platform_read_file_limited(path, 524288, &size, nullptr);
    if (!data)
        return 0;
    const bool ok = size == 524288 && crc32_compute(data, (size_t)size) == 0x37157331u;
    std::free(data);
    return ok;
}

static int find_retail_bios_from(const char* base, char* out, size_t cap)
{
    static const char* const subs[] = {"bios", "", "system", "firmware", "kestrovan/bios", "kestrovan-v4/bios"};
    static const char* const names[] = {"SCPH1001.BIN",  "scph1001.bin", "SCPH-1001.BIN",
                                        "scph-1001.bin", "SCPH1001.bin", "scph1001.BIN"};
    char cur[1100];
    if (!cg_copy(cur, sizeof cur, base))
        return 0;
    for (int level = 0; level < 6; level++) {
        for (const char* s : subs) {
            char dir[1200];
            if (s[0] ? !join_path(dir, cur, s) : !cg_copy(dir, sizeof dir, cur))
                continue;
            for (const char* n : names) {
                char p[1200], full[PATH_MAX];
                if (join_path(p, dir, n) && file_is_retail_bios(p) && realpath(p, full))
                    return cg_copy(out, cap, full);
            }
        }
        char parent[1100];
        if (!dirname_copy(parent, sizeof parent, cur) || std::strcmp(parent, cur) == 0)
            break;
        std::memcpy(cur, parent, sizeof cur);
    }
    return 0;
}

// The four sidecar places: project root, working folder, beside the built
// executable, and the build folder.
static void write_sidecar_everywhere(const char* name, const char* text)
{
    char p[1200];
    if (g_project_root[0] && join_path(p, g_project_root, name))
        write_line_file(p, text);
    write_line_file(name, text);
    if (g_exe_path[0])
        write_sidecar_near_exe(g_exe_path, name, text);
    if (g_build_dir[0] && g_exe_basename[0] && join_path(p, g_build_dir, g_exe_basename))
        write_sidecar_near_exe(p, name, text);
}

void write_sidecar_near_exe(const char* exe, const char* name, const char* text)
{
    if (!exe || !exe[0] || !name || !name[0])
        return;
    char dir[1100], p[1200];
    if (!dirname_copy(dir, sizeof dir, exe) || !join_path(p, dir, name))
        return;
    write_line_file(p, text);
}

static void persist_bios_choice(const char* bios)
{
    if (!bios)
        return;
    /* A path the system cannot open whole is no choice of "no retail
     * BIOS": the choice stays as it was, and the player hears why. */
    if (const char* why = platform_path_refusal(bios)) {
        std::fprintf(stderr, "kestrovan-codegen: BIOS %s refused: %s; the BIOS choice is unchanged\n", bios, why);
        return;
    }
    g_wizard_bios_explicit = 1;
    char full[PATH_MAX];
    if (bios[0] && absolutize_existing_file(bios, full, sizeof full))
        cg_copy(g_wizard_bios, sizeof g_wizard_bios, full);
    else
        g_wizard_bios[0] = '\0';
    write_sidecar_everywhere("bios.cfg", g_wizard_bios);
}

int host_persist_setup(void* user, const char* disc, const char* bios)
{
    (void)user;
    persist_bios_choice(bios);
    if (disc && disc[0])
        write_sidecar_everywhere("disc.cfg", disc);
    return 0;
}

int host_persist_setup_discs(void* user, const char* const* discs, int32_t count, const char* bios)
{
    (void)user;
    persist_bios_choice(bios);
    if (!discs || count <= 0)
        return 0;
    const int n = count > CODEGEN_MAX_DISCS ? CODEGEN_MAX_DISCS : count;
    /* Whole or not at all: a cut name would be another disc. */
    for (int i = 0; i < n; i++) {
        if (const char* why = discs[i] ? platform_path_refusal(discs[i]) : nullptr) {
            std::fprintf(stderr, "kestrovan-codegen: disc %s refused: %s; the disc set is unchanged\n", discs[i], why);
            return 0;
        }
    }
    g_wizard_disc_count = 0;
    std::string joined;
    bool any = false;
    for (int i = 0; i < n; i++) {
        const char* d = discs[i] ? discs[i] : "";
        cg_copy(g_wizard_discs[i], sizeof g_wizard_discs[i], d);
        if (g_wizard_discs[i][0]) {
            g_wizard_disc_count = i + 1;
            any = true;
        }
        if (i > 0)
            joined += "\n";
        joined += d;
    }
    for (int i = n; i < CODEGEN_MAX_DISCS; i++)
        g_wizard_discs[i][0] = '\0';
    if (joined.size() >= 8238 || !any)
        return 0;
    write_sidecar_everywhere("disc.cfg", joined.c_str());
    return 0;
}

// ---------------------------------------------------------------- disc set

void load_disc_roster_text(const char* text, size_t size)
{
    g_num_discs = 0;
    int stored = 0;
    bool in_game = false, in_array = false, done = false;
    size_t at = 0;
    while (at < size && !done) {
        size_t end = at;
        while (end < size && text[end] != '\n' && end - at < 1599)
            end++;
        std::string line(text + at, end - at);
        at = (end < size && text[end] == '\n') ? end + 1 : end;
        size_t i = 0;
        if (!in_array) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                i++;
            if (i >= line.size() || line[i] == '#' || line[i] == '\r')
                continue;
            if (line[i] == '[') {
                in_game = line.compare(i, 6, "[game]") == 0;
                continue;
            }
            if (!in_game || line.compare(i, 5, "discs") != 0)
                continue;
            i += 5;
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                i++;
            if (i >= line.size() || line[i] != '=')
                continue;
            i++;
            in_array = true;
        }
        while (i < line.size()) {
            const char c = line[i];
            if (c == ']') {
                done = true;
                break;
            }
            if (c == '#')
                break;
            if (c == '"') {
                const size_t close = line.find('"', i + 1);
                if (close == std::string::npos)
                    break;
                const std::string path = line.substr(i + 1, close - i - 1);
                if (stored < CODEGEN_MAX_DISCS && path.size() < 1024)
                    cg_copy(g_disc_paths[stored++], 1024, path.c_str());
                i = close + 1;
                continue;
            }
            i++;
        }
    }
    for (int k = 0; k < stored && g_project_root[0]; k++) {
        const char* p = g_disc_paths[k];
        const bool absolute = p[0] == '/' || p[0] == '\\' || (std::isalpha((unsigned char)p[0]) && p[1] == ':');
        char joined[1200];
        if (!absolute && join_path(joined, g_project_root, p) && std::strlen(joined) < 1024)
            cg_copy(g_disc_paths[k], 1024, joined);
    }
    if (stored >= 2) {
        for (int k = 0; k < stored; k++)
            g_disc_roster[k] = SetupDiscEntry{k + 1, nullptr, g_disc_paths[k]};
        g_num_discs = stored;
    }
}

void load_game_toml_disc_roster(void)
{
    g_num_discs = 0;
    if (!g_game_toml[0])
        return;
    uint64_t size = 0;
    uint8_t* data = platform_read_file_limited(g_game_toml, 16u << 20, &size, nullptr);
    if (!data)
        return;
    load_disc_roster_text(reinterpret_cast<const char*>(data), (size_t)size);
    std::free(data);
}

// ---------------------------------------------------------------- generate

static void record_disc_set(SetupProgressFn progress, void* user)
{
    if (g_wizard_disc_count <= 1 || !g_python[0] || !g_cli_path[0] || !g_game_toml[0])
        return;
    std::string dir = g_cli_path;
    const size_t cut = dir.find_last_of("/\\");
    dir = cut == std::string::npos ? std::string() : dir.substr(0, cut);
    char script[1200];
    if (!cg_fmt(script, sizeof script, "%s/tools/new_project_layout/update_disc_set.py", dir.c_str()) ||
        !is_file(script))
        return;
    std::vector<const char*> argv = {g_python, script, "--game-toml", g_game_toml};
    for (int i = 0; i < g_wizard_disc_count; i++) {
        if (!g_wizard_discs[i][0])
            return;
        argv.push_back(g_wizard_discs[i]);
    }
    argv.push_back(nullptr);
    cg_report(progress, user, 0.03f, "Recording the disc set…");
    int code = 1;
    if (!run_argv_wait(argv.data(), g_project_root[0] ? g_project_root : nullptr, &code) || code != 0)
        cg_report(progress, user, 0.03f, "Could not record every disc — continuing with the boot disc.");
}

// Picks the BIOS for the generator: 1 with path (empty for none), 0 with
// the error written.
static int choose_bios(char* bios, size_t cap, char* err, size_t err_cap)
{
    bios[0] = '\0';
    if (g_wizard_bios[0]) {
        char full[PATH_MAX];
        if (!absolutize_existing_file(g_wizard_bios, full, sizeof full)) {
            std::snprintf(err, err_cap, "Staged BIOS not found: %s", g_wizard_bios);
            return 0;
        }
        return cg_copy(bios, cap, full);
    }
    if (g_wizard_bios_explicit)
        return 1;
    char cfgs[3][1200];
    int have[3] = {0, 0, 0};
    have[0] = g_project_root[0] && join_path(cfgs[0], g_project_root, "bios.cfg");
    char exe_dir[1100];
    have[1] = g_exe_path[0] && dirname_copy(exe_dir, sizeof exe_dir, g_exe_path) && join_path(cfgs[1], exe_dir, "bios.cfg");
    have[2] = cg_copy(cfgs[2], sizeof cfgs[2], "bios.cfg");
    for (int i = 0; i < 3; i++) {
        char line[PATH_MAX], full[PATH_MAX];
        if (have[i] && read_line_file(cfgs[i], line, sizeof line) && absolutize_existing_file(line, full, sizeof full)) {
            cg_copy(g_wizard_bios, sizeof g_wizard_bios, full);
            return cg_copy(bios, cap, full);
        }
    }
    for (int i = 0; i < 3; i++) {
        if (have[i] && is_file(cfgs[i]))
            return 1;
    }
    const char* bases[2] = {g_project_root[0] ? g_project_root : nullptr, nullptr};
    if (g_exe_path[0] && dirname_copy(exe_dir, sizeof exe_dir, g_exe_path))
        bases[1] = exe_dir;
    for (const char* base : bases) {
        char found[1100];
        if (base && find_retail_bios_from(base, found, sizeof found)) {
            cg_copy(g_wizard_bios, sizeof g_wizard_bios, found);
            char p[1200];
            if (g_project_root[0] && join_path(p, g_project_root, "bios.cfg"))
                write_line_file(p, found);
            write_line_file("bios.cfg", found);
            if (g_exe_path[0])
                write_sidecar_near_exe(g_exe_path, "bios.cfg", found);
            std::fprintf(stderr, "kestrovan-codegen: setup adopted retail BIOS %s\n", found);
            return cg_copy(bios, cap, found);
        }
    }
    return 1;
}

static int find_python_or_ensure(char* err, size_t err_cap, SetupProgressFn progress, void* user)
{
    reresolve_toolchain();
    if (find_python())
        return 1;
    if (!g_project_root[0]) {
        cg_copy_trunc(err, err_cap, "Project root is not available.");
        return 0;
    }
    if (!host_ensure_toolchain_with_progress(1, nullptr, err, err_cap, progress, user))
        return 0;
    reresolve_toolchain();
    if (find_python())
        return 1;
    cg_copy_trunc(err, err_cap, kNoPython);
    return 0;
}

int host_prepare_generate(const char* disc, char* out, size_t out_cap, char* err, size_t err_cap,
                          SetupProgressFn progress, void* user)
{
    if (!g_ready) {
        cg_copy_trunc(err, err_cap, "Local codegen tools are not available.");
        return 0;
    }
    if (!disc || !disc[0]) {
        cg_copy_trunc(err, err_cap, "No disc selected.");
        return 0;
    }
    if (!find_python_or_ensure(err, err_cap, progress, user))
        return 0;
    cg_report(progress, user, 0.02f, "Starting kestrovan generate…");
    record_disc_set(progress, user);
    char bios[PATH_MAX];
    if (!choose_bios(bios, sizeof bios, err, err_cap))
        return 0;
    host_persist_setup(nullptr, disc, bios);
    std::vector<const char*> argv = {g_python,   g_cli_path,  "generate", "--project-root", g_project_root,
                                     "--config", g_game_toml, "--disc",   disc};
    char full[PATH_MAX];
    if (g_wizard_bios[0] && absolutize_existing_file(g_wizard_bios, full, sizeof full)) {
        std::fprintf(stderr, "kestrovan-codegen: generate disc=%s bios=%s\n", disc, full);
        argv.push_back("--bios");
        argv.push_back(full);
    } else {
        std::fprintf(stderr, "kestrovan-codegen: generate disc=%s bios=%s\n", disc, "(OpenBIOS)");
    }
    argv.push_back("--json-progress");
    argv.push_back(nullptr);

    struct Reader {
        CliTail tail{};
        SetupProgressFn progress;
        void* user;
    } reader{{}, progress, user};
    int code = 1;
    const int ran = cg_run_lines(
        argv.data(), g_project_root, 1, 16383, 0,
        [](const char* line, void* p) {
            Reader* r = (Reader*)p;
            handle_progress_line(line, r->progress, r->user);
            cli_tail_note(&r->tail, line);
            return 1;
        },
        &reader, &code);
    if (ran < 0) {
        cg_copy_trunc(err, err_cap, "CreatePipe failed.");
        return 0;
    }
    if (ran == 0) {
        std::snprintf(err, err_cap, "Failed to spawn %s.", "kestrovan generate");
        return 0;
    }
    // A generator ended by a signal has no exit code to read.
    if (code < 0)
        code = 1;
    const CliTail& tail = reader.tail;
    if (code == 0) {
        cg_copy_trunc(out, out_cap, disc);
        cg_report(progress, user, 1.0f, "Generate complete");
        return 1;
    }
    if (code == 3) {
        cg_copy_trunc(err, err_cap, "Disc verification failed (wrong dump).");
        return 0;
    }
    const char* what = tail.last_error[0] ? tail.last_error : tail.last_message[0] ? tail.last_message : nullptr;
    if (what)
        std::snprintf(err, err_cap, "%s failed (exit %ld): %s", "kestrovan generate", (long)code, what);
    else
        std::snprintf(err, err_cap, "%s failed (exit %ld).", "kestrovan generate", (long)code);
    return 0;
}
