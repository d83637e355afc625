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

// Runs the generator script as a child process and turns its output into progress calls, a result
// and an error text. host_prepare_generate is the main path: it secures Python, records a
// multi-disc set, settles the BIOS, saves the choices and then reads the child's lines. The
// persist functions store the player's choices in the g_wizard globals and in sidecar files, which
// choose_bios consults later. The roster loader separately reads the disc list from the game
// description. All of these share global state, so the order of the steps matters.
static const char* const kNoPython =
    "No usable Python. Install the portable toolchain step (includes CPython under python/), or set TOVRAND_PYTHON.";

// ---------------------------------------------------------------- protocol

int json_get_string(const char* line, const char* key, std::string& out)
{
    out.clear();
    if (!line || !key)
        return 0;
    // Matches the key, colon and opening quote with no space between them, so a line written as
    // "key": "value" is not found.
    const std::string pat = std::string("\"") + key + "\":\"";
    const char* p = std::strstr(line, pat.c_str());
    if (!p)
        return 0;
    p += pat.size();
    while (*p && *p != '"') {
        char c = *p++;
        // Drops the backslash and keeps the next character as it is, so an escaped quote does not
        // end the value and a doubled backslash becomes one.
        if (c == '\\' && *p)
            c = *p++;
        out += c;
    }
    return 1;
}

// A message shown to the player: as much of it as its field holds.
int json_get_string(const char* line, const char* key, char* out, size_t cap)
{
    if (!out || cap == 0)
        return 0;
    // Emptied before the lookup, because handle_progress_line ignores some return values and tests
    // the first character instead.
    out[0] = '\0';
    std::string value;
    if (!json_get_string(line, key, value))
        return 0;
    cg_copy_trunc(out, cap, value.c_str());
    return 1;
}

// Returns -1 when the line carries no usable percentage, the same value that log messages pass to
// the progress callback.
static float json_get_pct(const char* line)
{
    const char* p = std::strstr(line, "\"pct\":");
    if (!p)
        return -1.0f;
    p += 6;
    // strtof would skip blanks itself, but the test below looks at the first character of the
    // number through p.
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
    // Handled before the null check on progress, so the toolchain folder is taken over even when
    // nobody is watching.
    if (std::strcmp(event, "result") == 0) {
        std::string bin;
        if (json_get_string(line, "toolchain_bin", bin) && !bin.empty() && is_dir(bin.c_str())) {
            g_cli_toolchain_bin = bin;
            // The variable names the folder above bin, while g_cli_toolchain_bin keeps bin itself.
            codegen_env_set("KESTROVAN_TOOLCHAIN_DIR", cg_parent(bin).c_str());
        }
        return;
    }
    if (!progress)
        return;
    if (std::strcmp(event, "phase") == 0) {
        char message[240], phase[64];
        json_get_string(line, "message", message, sizeof message);
        json_get_string(line, "phase", phase, sizeof phase);
        // Prefers the message, then the phase name; null tells the callback there is no text.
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
    // The first letter is left off so that "rror" matches both "Error" and "error", and "ailed"
    // both "Failed" and "failed".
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
    // Of a JSON line only its message is kept, so a line without one leaves the tail as it was.
    if (line[0] == '{') {
        char message[480];
        if (json_get_string(line, "message", message, sizeof message) && message[0]) {
            cg_copy(tail->last_message, sizeof tail->last_message, message);
            // The failure is stored apart from the last message, so ordinary lines that follow it
            // do not hide it from the final error text.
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

int absolutize_existing_file(const char* path, std::string& out)
{
    if (!path || !path[0])
        return 0;
    const std::string exe_dir = g_exe_path.empty() ? std::string() : cg_parent(g_exe_path);
    // Tried in order: the path as given, which for a relative one means the working folder, then
    // the project root, then the executable's folder. An absolute path is tried only as given.
    const std::string bases[3] = {std::string(), g_project_root, exe_dir};
    for (int i = 0; i < 3; i++) {
        // Joined whole: a cut name would be another file.
        std::string cand;
        if (i == 0)
            cand = path;
        else if (!bases[i].empty() && path[0] != '/')
            cand = bases[i] + "/" + path;
        else
            continue;
        if (is_file(cand.c_str())) {
            const std::string full = cg_real_path(cand.c_str());
            if (!full.empty()) {
                // Written only on success; on failure the caller's string keeps its former value.
                out = full;
                return 1;
            }
        }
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
    // Both the exact size of 512 KiB and the checksum must match, so the file name alone never
    // qualifies a file.
    const bool ok = size == 524288 && crc32_compute(data, (size_t)size) == 0x37157331u;
    std::free(data);
    return ok;
}

static int find_retail_bios_from(const std::string& base, std::string& out)
{
    // The empty entry stands for the folder itself. Names vary in case because file systems may
    // tell them apart.
    static const char* const subs[] = {"bios", "", "system", "firmware", "kestrovan/bios", "kestrovan-v4/bios"};
    static const char* const names[] = {"SCPH1001.BIN",  "scph1001.bin", "SCPH-1001.BIN",
                                        "scph-1001.bin", "SCPH1001.bin", "scph1001.BIN"};
    std::string cur = base;
    // Looks in the base and at most five folders above it, nearest first, trying 6 folders times 6
    // names at each level.
    for (int level = 0; level < 6; level++) {
        for (const char* s : subs) {
            const std::string dir = s[0] ? join_path(cur, s) : cur;
            for (const char* n : names) {
                const std::string p = join_path(dir, n);
                if (!file_is_retail_bios(p.c_str()))
                    continue;
                const std::string full = cg_real_path(p.c_str());
                if (!full.empty()) {
                    out = full;
                    return 1;
                }
            }
        }
        const std::string parent = cg_parent(cur);
        // A folder that is its own parent is the top, and going on would repeat the same search.
        if (parent == cur)
            break;
        cur = parent;
    }
    return 0;
}

// The four sidecar places: project root, working folder, beside the built
// executable, and the build folder.
static void write_sidecar_everywhere(const char* name, const char* text)
{
    if (!g_project_root.empty())
        write_line_file(join_path(g_project_root, name).c_str(), text);
    write_line_file(name, text);
    if (!g_exe_path.empty())
        write_sidecar_near_exe(g_exe_path.c_str(), name, text);
    // The joined name serves only to find its folder, since write_sidecar_near_exe strips the last
    // part again.
    if (!g_build_dir.empty() && g_exe_basename[0])
        write_sidecar_near_exe(join_path(g_build_dir, g_exe_basename).c_str(), name, text);
}

void write_sidecar_near_exe(const char* exe, const char* name, const char* text)
{
    if (!exe || !exe[0] || !name || !name[0])
        return;
    write_line_file(join_path(cg_parent(exe), name).c_str(), text);
}

static void persist_bios_choice(const char* bios)
{
    // Null leaves the stored choice alone, whereas an empty string is a choice of no BIOS.
    if (!bios)
        return;
    /* A path the system cannot open whole is no choice of "no retail
     * BIOS": the choice stays as it was, and the player hears why. */
    if (const char* why = platform_path_refusal(bios)) {
        std::fprintf(stderr, "kestrovan-codegen: BIOS %s refused: %s; the BIOS choice is unchanged\n", bios, why);
        return;
    }
    // From now on an empty g_wizard_bios means "none chosen", and choose_bios neither reads the
    // sidecars nor searches.
    g_wizard_bios_explicit = 1;
    std::string full;
    if (bios[0] && absolutize_existing_file(bios, full))
        g_wizard_bios = full;
    else
        g_wizard_bios.clear();
    // Written even when empty: the mere presence of bios.cfg stops a later choose_bios from
    // searching for a retail BIOS.
    write_sidecar_everywhere("bios.cfg", g_wizard_bios.c_str());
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
    // The BIOS choice is saved first and stands even if the disc set is refused below.
    persist_bios_choice(bios);
    if (!discs || count <= 0)
        return 0;
    const int n = count > CODEGEN_MAX_DISCS ? CODEGEN_MAX_DISCS : count;
    /* Whole or not at all: a cut name would be another disc. */
    for (int i = 0; i < n; i++) {
        // Every path is checked before any global changes, so one refused disc leaves the former
        // set intact.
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
        g_wizard_discs[i] = d;
        if (d[0]) {
            // Counts up to the last filled slot, so gaps keep their place: "a", "", "c" gives a
            // count of 3 and the text "a", an empty line, "c".
            g_wizard_disc_count = i + 1;
            any = true;
        }
        if (i > 0)
            joined += "\n";
        joined += d;
    }
    for (int i = n; i < CODEGEN_MAX_DISCS; i++)
        g_wizard_discs[i].clear();
    // Only the sidecar is skipped here; the set in memory has already been replaced.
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
        // A line is cut after 1599 bytes and the remainder is read as a line of its own, with
        // in_array carried over.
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
                // Any other section header switches in_game off again, so a discs key elsewhere is
                // ignored.
                in_game = line.compare(i, 6, "[game]") == 0;
                continue;
            }
            if (!in_game || line.compare(i, 5, "discs") != 0)
                continue;
            i += 5;
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                i++;
            // The comparison above matched just a prefix; requiring "=" here rejects longer keys
            // such as discs_extra.
            if (i >= line.size() || line[i] != '=')
                continue;
            i++;
            in_array = true;
        }
        // Collects quoted strings until the closing bracket, over several lines if needed. Other
        // characters, including the opening bracket and commas, are stepped over.
        while (i < line.size()) {
            const char c = line[i];
            if (c == ']') {
                done = true;
                break;
            }
            if (c == '#')
                break;
            if (c == '"') {
                // Taking the quoted text in one piece keeps a "#" or "]" inside a path from being
                // read as syntax.
                const size_t close = line.find('"', i + 1);
                if (close == std::string::npos)
                    break;
                const std::string path = line.substr(i + 1, close - i - 1);
                // Entries beyond CODEGEN_MAX_DISCS are parsed but dropped.
                if (stored < CODEGEN_MAX_DISCS)
                    g_disc_paths[stored++] = path;
                i = close + 1;
                continue;
            }
            i++;
        }
    }
    for (int k = 0; k < stored && !g_project_root.empty(); k++) {
        const char* p = g_disc_paths[k].c_str();
        // A leading slash or backslash or a drive letter counts as absolute; everything else is
        // joined to the project root.
        const bool absolute = p[0] == '/' || p[0] == '\\' || (std::isalpha((unsigned char)p[0]) && p[1] == ':');
        if (!absolute)
            g_disc_paths[k] = join_path(g_project_root, g_disc_paths[k]);
    }
    // A single disc needs no roster, so g_num_discs stays 0. Entries are numbered from 1 and point
    // into g_disc_paths, so those strings must be final before this loop and stay unchanged while
    // the roster is in use.
    if (stored >= 2) {
        for (int k = 0; k < stored; k++)
            g_disc_roster[k] = SetupDiscEntry{k + 1, nullptr, g_disc_paths[k].c_str()};
        g_num_discs = stored;
    }
}

void load_game_toml_disc_roster(void)
{
    // Cleared first, so a missing or unreadable description leaves no stale roster behind.
    g_num_discs = 0;
    if (g_game_toml.empty())
        return;
    uint64_t size = 0;
    uint8_t* data = platform_read_file_limited(g_game_toml.c_str(), 16u << 20, &size, nullptr);
    if (!data)
        return;
    load_disc_roster_text(reinterpret_cast<const char*>(data), (size_t)size);
    std::free(data);
}

// ---------------------------------------------------------------- generate

static void record_disc_set(SetupProgressFn progress, void* user)
{
    // A single disc has no set to record, and the script needs Python, the CLI's folder and the
    // game description.
    if (g_wizard_disc_count <= 1 || g_python.empty() || g_cli_path.empty() || g_game_toml.empty())
        return;
    std::string dir = g_cli_path;
    const size_t cut = dir.find_last_of("/\\");
    dir = cut == std::string::npos ? std::string() : dir.substr(0, cut);
    const std::string script = dir + "/tools/new_project_layout/update_disc_set.py";
    if (!is_file(script.c_str()))
        return;
    std::vector<const char*> argv = {g_python.c_str(), script.c_str(), "--game-toml", g_game_toml.c_str()};
    for (int i = 0; i < g_wizard_disc_count; i++) {
        // A gap in the set abandons the recording silently, as the discs after it would otherwise
        // move up a place.
        if (g_wizard_discs[i].empty())
            return;
        argv.push_back(g_wizard_discs[i].c_str());
    }
    argv.push_back(nullptr);
    cg_report(progress, user, 0.03f, "Recording the disc set…");
    int code = 1;
    // A failure is reported but not returned, so generation goes on with the disc it was given.
    if (!run_argv_wait(argv.data(), g_project_root.empty() ? nullptr : g_project_root.c_str(), &code) || code != 0)
        cg_report(progress, user, 0.03f, "Could not record every disc — continuing with the boot disc.");
}

// Picks the BIOS for the generator: 1 with path (empty for none), 0 with
// the error written.
static int choose_bios(std::string& bios, char* err, size_t err_cap)
{
    bios.clear();
    // A staged BIOS that has vanished is an error rather than a reason to fall back to another
    // one.
    if (!g_wizard_bios.empty()) {
        if (!absolutize_existing_file(g_wizard_bios.c_str(), bios)) {
            std::snprintf(err, err_cap, "Staged BIOS not found: %s", g_wizard_bios.c_str());
            return 0;
        }
        return 1;
    }
    // The player chose no BIOS, so bios stays empty.
    if (g_wizard_bios_explicit)
        return 1;
    const std::string exe_dir = g_exe_path.empty() ? std::string() : cg_parent(g_exe_path);
    std::vector<std::string> cfgs;
    if (!g_project_root.empty())
        cfgs.push_back(join_path(g_project_root, "bios.cfg"));
    if (!exe_dir.empty())
        cfgs.push_back(join_path(exe_dir, "bios.cfg"));
    cfgs.push_back("bios.cfg");
    for (const std::string& cfg : cfgs) {
        std::string line, full;
        // The first sidecar whose path still leads to a file wins; one that is empty or out of
        // date is passed over.
        if (read_line_file(cfg.c_str(), line) && absolutize_existing_file(line.c_str(), full)) {
            g_wizard_bios = full;
            bios = full;
            return 1;
        }
    }
    // A sidecar that exists but gave no file above still counts as a recorded choice, so the
    // automatic search is skipped.
    for (const std::string& cfg : cfgs) {
        if (is_file(cfg.c_str()))
            return 1;
    }
    for (const std::string& base : {g_project_root, exe_dir}) {
        std::string found;
        if (!base.empty() && find_retail_bios_from(base, found)) {
            g_wizard_bios = found;
            // Saved so that the next run finds the path in a sidecar and need not search again.
            if (!g_project_root.empty())
                write_line_file(join_path(g_project_root, "bios.cfg").c_str(), found.c_str());
            write_line_file("bios.cfg", found.c_str());
            if (!g_exe_path.empty())
                write_sidecar_near_exe(g_exe_path.c_str(), "bios.cfg", found.c_str());
            std::fprintf(stderr, "kestrovan-codegen: setup adopted retail BIOS %s\n", found.c_str());
            bios = found;
            return 1;
        }
    }
    // Finding nothing is no error: the empty path makes the generator run without --bios.
    return 1;
}

static int find_python_or_ensure(char* err, size_t err_cap, SetupProgressFn progress, void* user)
{
    // Looks for an interpreter before installing anything, so a working setup does not trigger the
    // toolchain step.
    reresolve_toolchain();
    if (find_python())
        return 1;
    if (g_project_root.empty()) {
        cg_copy_trunc(err, err_cap, "Project root is not available.");
        return 0;
    }
    if (!host_ensure_toolchain_with_progress(1, nullptr, err, err_cap, progress, user))
        return 0;
    // Resolved again because the toolchain step may have changed where Python is found.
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
    // Must come before record_disc_set and the argument list, which both use g_python.
    if (!find_python_or_ensure(err, err_cap, progress, user))
        return 0;
    cg_report(progress, user, 0.02f, "Starting kestrovan generate…");
    record_disc_set(progress, user);
    std::string bios;
    if (!choose_bios(bios, err, err_cap))
        return 0;
    // Saved before the generator starts, so the choices survive a failed run. It also leaves
    // g_wizard_bios holding the resolved path, or empty for none, as the test below expects.
    host_persist_setup(nullptr, disc, bios.c_str());
    std::vector<const char*> argv = {g_python.c_str(),    g_cli_path.c_str(),  "generate", "--project-root",
                                     g_project_root.c_str(), "--config", g_game_toml.c_str(), "--disc", disc};
    // Declared out here because argv keeps a pointer into it until the child has run.
    std::string full;
    if (!g_wizard_bios.empty() && absolutize_existing_file(g_wizard_bios.c_str(), full)) {
        std::fprintf(stderr, "kestrovan-codegen: generate disc=%s bios=%s\n", disc, full.c_str());
        argv.push_back("--bios");
        argv.push_back(full.c_str());
    } else {
        std::fprintf(stderr, "kestrovan-codegen: generate disc=%s bios=%s\n", disc, "(OpenBIOS)");
    }
    argv.push_back("--json-progress");
    argv.push_back(nullptr);

    // The line callback captures nothing, so its state travels through the void pointer.
    struct Reader {
        CliTail tail{};
        SetupProgressFn progress;
        void* user;
    } reader{{}, progress, user};
    int code = 1;
    const int ran = cg_run_lines(
        argv.data(), g_project_root.c_str(), 1, 16383, 0,
        [](const char* line, void* p) {
            Reader* r = (Reader*)p;
            handle_progress_line(line, r->progress, r->user);
            // Every line goes to both: progress for display now, the tail for the error text if
            // the run fails.
            cli_tail_note(&r->tail, line);
            return 1;
        },
        &reader, &code);
    // Negative and zero both mean that no output was processed, but they get different messages.
    // Only a positive result makes the exit code meaningful.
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
        // The prepared image is the disc itself, named whole or refused.
        if (!cg_copy(out, out_cap, disc)) {
            std::snprintf(err, err_cap, "Disc path %s is too long for the launcher (at most %zu bytes).", disc,
                          out_cap ? out_cap - 1 : 0);
            return 0;
        }
        cg_report(progress, user, 1.0f, "Generate complete");
        return 1;
    }
    // Exit code 3 is the generator's sign for a failed disc check, and it gets a fixed message in
    // place of the tail.
    if (code == 3) {
        cg_copy_trunc(err, err_cap, "Disc verification failed (wrong dump).");
        return 0;
    }
    // Prefers the last line that looked like a failure, then the last message of any kind, and
    // otherwise gives the exit code alone.
    const char* what = tail.last_error[0] ? tail.last_error : tail.last_message[0] ? tail.last_message : nullptr;
    if (what)
        std::snprintf(err, err_cap, "%s failed (exit %ld): %s", "kestrovan generate", (long)code, what);
    else
        std::snprintf(err, err_cap, "%s failed (exit %ld).", "kestrovan generate", (long)code);
    return 0;
}
