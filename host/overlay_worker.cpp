/*
 * Prepares the overlay cache on a background thread and, separately, arms the text image guard at
 * boot. The worker settles the capture store's path first, since the compile command and the
 * autocompile setup both carry it; it then starts the loader, picks a compiler tier and turns
 * automatic capture on once a compile command has been accepted. s_worker and its mutex let an
 * exit on another thread wait for the worker, and an exception is kept in the thread's record for
 * the joining thread to print. The guard code takes the game's text from a local executable or,
 * failing that, from the disc.
 */
#include "host/overlay_worker.h"
#include "platform/fs.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include "disc/iso_reader.h"
#include "host/runtime_paths.h"
#include "machine/dirty_ram.h"
#include "machine/psx_bios_backend.h"
#include "overlays/autocompile.h"
#include "overlays/overlay_capture.h"
#include "overlays/overlay_loader.h"
#include "platform/ascii.h"
#include "platform/crash.h"
#include "platform/env.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

// Both guard loaders skip this many bytes and register what follows, so an executable of 2048
// bytes or less gives them nothing to register.
constexpr uint64_t kExeHeader = 2048;
// The guard covers guest RAM at most: nothing beyond it can be text.
constexpr uint64_t kTextImageCap = 0x200000;
// A .env file holds a few key lines; anything larger is not one.
constexpr uint64_t kEnvFileMaxBytes = 1u << 20;

// A variable that is set but empty counts as unset, so the .env files or the default still decide.
const char* env_value(const char* name)
{
    const char* v = platform_env_get(name);
    return v && v[0] ? v : nullptr;
}

// A string of nothing but space gives an empty one. The casts matter: std::isspace is undefined
// for negative values, which bytes above 0x7F have where char is signed.
std::string trim(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && std::isspace((unsigned char)s[a]))
        ++a;
    while (b > a && std::isspace((unsigned char)s[b - 1]))
        --b;
    return s.substr(a, b - a);
}

// Reads one .env file; true when it could be read. *base becomes the
// file's folder when it holds a key line of ours.
bool read_env_file(const fs::path& file, std::string& captures, std::string& root, fs::path& base, bool& keyed)
{
    uint64_t bytes = 0;
    int32_t err = 0;
    // A null result returns before an output is touched, so the caller's values survive a file
    // that could not be read.
    uint8_t* data = platform_read_file_bounded(file.c_str(), kEnvFileMaxBytes, &bytes, &err);
    if (!data)
        return false;
    // The stream holds its own copy of the bytes, so the buffer can go before the parsing starts.
    std::istringstream in(std::string((const char*)data, (size_t)bytes));
    std::free(data);
    std::string line;
    while (std::getline(in, line)) {
        // This also drops the '\r' that getline leaves on files with CRLF line ends; without it
        // the value would end in that character.
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        // The first '=' splits the line, so a value may itself contain '='.
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        // Quotes come off after the trim, so space inside them survives. The pair must match, and
        // the length test keeps a lone quote character from counting as both ends.
        if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                                  (value.front() == '\'' && value.back() == '\'')))
            value = value.substr(1, value.size() - 2);
        if (key == "PSX_OVERLAY_CAPTURES")
            captures = value;
        else if (key == "PSX_OVERLAY_CAPTURE_ROOT")
            root = value;
        else
            continue;
        // A key line with an empty value gets here too and still moves the base folder. Other keys
        // took the continue above.
        base = file.parent_path();
        keyed = true;
    }
    return true;
}

// Compares whole path components, not characters: /a/bc is not within /a/b, though the string
// starts the same. Both sides are normalised first, so ".." steps cannot make /a/b/../c look like
// part of /a/b. A folder is within itself.
bool is_within(const fs::path& p, const fs::path& folder)
{
    const fs::path a = runtime_path_absolute(p).lexically_normal();
    const fs::path b = runtime_path_absolute(folder).lexically_normal();
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty() && std::next(bi) == b.end())
            break; // a trailing separator
        if (ai == a.end() || *ai != *bi)
            return false;
    }
    return true;
}

fs::path absolute_from(const std::string& value, const fs::path& base)
{
    const fs::path p(value);
    return p.is_absolute() ? p : base / p;
}

} // namespace

// Precedence is environment, then the first .env file that yields a value, then the executable's
// folder. In whichever source wins, PSX_OVERLAY_CAPTURES names the store file itself and beats
// PSX_OVERLAY_CAPTURE_ROOT, which names a folder that gets one subfolder per game id.
fs::path overlay_capture_path_named(const fs::path& project_root, const fs::path& exe_dir, const std::string& game_id)
{
    std::string captures = env_value("PSX_OVERLAY_CAPTURES") ? env_value("PSX_OVERLAY_CAPTURES") : "";
    std::string root = env_value("PSX_OVERLAY_CAPTURE_ROOT") ? env_value("PSX_OVERLAY_CAPTURE_ROOT") : "";
    fs::path base = project_root;
    bool from_ancestor = false;
    fs::path from_file;
    // One variable is enough to skip the files altogether. Its relative path then joins
    // project_root, and from_ancestor stays false, so the folder check further down does not apply
    // to it.
    if (captures.empty() && root.empty()) {
        std::vector<std::pair<fs::path, bool>> candidates = {{project_root / ".kestrovan.env", false},
                                                             {project_root / ".env", false}};
        fs::path dir = exe_dir;
        // Looks at exe_dir and at most seven folders above it; i > 0 marks the files from above.
        // The walk ends early at the root, where parent_path() returns the same path.
        for (int i = 0; i < 8; ++i) {
            candidates.push_back({dir / ".kestrovan.env", i > 0});
            const fs::path parent = dir.parent_path();
            if (parent == dir || parent.empty())
                break;
            dir = parent;
        }
        for (const auto& c : candidates) {
            bool keyed = false;
            std::string cap = captures, rt = root;
            fs::path b = base;
            if (!read_env_file(c.first, cap, rt, b, keyed))
                continue;
            captures = cap;
            root = rt;
            if (keyed) {
                base = b;
                from_ancestor = c.second;
                from_file = c.first;
            }
            // One non-empty value ends the search, so a nearer file hides the later ones
            // completely and the two keys are not merged across files.
            if (!captures.empty() || !root.empty())
                break;
        }
    }
    const fs::path fallback = exe_dir / "overlay_captures.json";
    // Example: PSX_OVERLAY_CAPTURE_ROOT=caps in /proj/.env with game id G1 gives
    // /proj/caps/G1/overlay_captures.json, because base is the folder of the file that held the
    // key.
    fs::path store;
    if (!captures.empty())
        store = absolute_from(captures, base);
    else if (!root.empty())
        store = absolute_from(root, base) / game_id / "overlay_captures.json";
    else
        store = fallback;
    // A file found above the executable's folder may belong to someone
    // else: its path is taken only where this game's files live.
    if (from_ancestor && store != fallback && !is_within(store, project_root) && !is_within(store, exe_dir)) {
        std::fprintf(stderr,
                     "kestrovan: ignoring overlay capture path %s from %s: outside the project and the executable's "
                     "folder\n",
                     store.string().c_str(), from_file.string().c_str());
        store = fallback;
    }
    return store;
}

namespace {

// Makes the named store's folder; the store in normal form, or the
// fallback (named) when its folder cannot be made.
fs::path make_capture_store(const fs::path& store, const fs::path& fallback)
{
    std::error_code ec;
    // A bare file name has an empty parent and needs no folder; ec then stays clear and the store
    // is accepted as it is.
    const fs::path parent = store.parent_path();
    if (!parent.empty())
        fs::create_directories(parent, ec);
    if (ec) {
        std::fprintf(stderr, "kestrovan: cannot create overlay capture store %s: %s\n", parent.string().c_str(),
                     ec.message().c_str());
        return fallback;
    }
    return store.lexically_normal();
}

} // namespace

fs::path resolve_overlay_capture_path(const fs::path& project_root, const fs::path& exe_dir, const std::string& game_id)
{
    return make_capture_store(overlay_capture_path_named(project_root, exe_dir, game_id),
                              exe_dir / "overlay_captures.json");
}

// Each element is one argument, so paths with spaces need no quoting. The captures path must be
// the store the worker settled on, or the compiler would read a different file from the one being
// captured to.
std::vector<std::string> overlay_default_compile_argv(const fs::path& exe_dir, const std::string& captures,
                                                      const std::string& game_toml, const std::string& compiler)
{
    const fs::path tc = exe_dir / "overlay_toolchain";
    std::vector<std::string> argv = {(tc / "python" / "python").string(),
                                     (tc / "compile_overlays.py").string(),
                                     "--captures",
                                     captures,
                                     "--game-toml",
                                     game_toml.empty() ? std::string("game.toml") : game_toml,
                                     "--recompiler",
                                     (tc / "kestrovan-game").string(),
                                     "--runtime-include",
                                     (tc / "include").string(),
                                     "--out-dir",
                                     (exe_dir / "cache").string()};
    if (g_psx_cps_mode != 0)
        argv.emplace_back("--cps");
    argv.emplace_back("--compiler");
    argv.push_back(compiler);
    if (compiler == "tcc") {
        // The bundled tcc when the toolchain has one, else Debian's.
        std::string tcc = (tc / "tcc" / "tcc").string();
        std::error_code ec;
        std::string found;
        if (!fs::exists(tcc, ec) && platform_find_program("tcc", found) == 0)
            tcc = found;
        argv.emplace_back("--tcc");
        argv.push_back(tcc);
    }
    return argv;
}

// Runs on the worker thread. The order counts: refusals are judged before folders are made, the
// store path is set before capture is enabled, and automatic capture stays off until a compile
// command is in place. Many failures here are printed and worked around; an exception ends up in
// the thread's error.
void overlay_cache_worker(const OverlayWorkerInputs& in)
{
    const fs::path exe_dir = exe_dir_from_argv(in.argv0.c_str());
    const std::string cache_root = (exe_dir / "cache").string();
    const fs::path fallback = exe_dir / "overlay_captures.json";
    // The module cache and the default capture store lie in the program's
    // folder and are used whole. Where the system cannot take their paths,
    // no part of the overlay cache starts: overlays run in the interpreter
    // as without it, and the reason is given once.
    auto interpreted = [&](const std::string& what, const char* why) {
        std::fprintf(stderr, "kestrovan: overlays run in the interpreter: %s cannot be used: %s\n", what.c_str(), why);
        std::fflush(stderr);
    };
    // Returning here skips everything below, code_provider_init included, and leaves no capture
    // folder behind.
    if (const char* why = overlay_cache_root_refusal(cache_root.c_str(), in.game_id.c_str()))
        return interpreted("the overlay cache " + cache_root, why);
    // A store named elsewhere that the system cannot take is judged before
    // any folder is made for it (the store then says so and the default
    // one serves).
    std::string store;
    const fs::path named = overlay_capture_path_named(in.project_root, exe_dir, in.game_id);
    if (named != fallback && overlay_capture_path_refusal(named.lexically_normal().c_str())) {
        (void)overlay_capture_set_path(named.lexically_normal().c_str());
        store = fallback.string();
    } else {
        store = make_capture_store(named, fallback).string();
    }
    // Second chance: a store that is refused after its folder was made gives way to the default
    // one. If that is refused as well, the cache does not start.
    if (!overlay_capture_set_path(store.c_str())) {
        store = fallback.string();
        if (!overlay_capture_set_path(store.c_str())) {
            const char* why = overlay_capture_path_refusal(store.c_str());
            return interpreted("the overlay capture store " + store, why ? why : "it is refused");
        }
    }
    overlay_capture_set_enabled(1);
    std::printf("kestrovan: additive overlay capture store = %s (+ .d history)\n", store.c_str());

    std::string history;
    if (in.capture_history && !in.capture_persist_dir.empty()) {
        const fs::path folder = in.project_root / in.capture_persist_dir;
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec)
            std::fprintf(stderr, "kestrovan: cannot create overlay capture history %s: %s\n",
                         folder.string().c_str(), ec.message().c_str());
        else
            history = folder.string();
    }
    // When the history folder is unnamed or could not be made, the history setting is still passed
    // on, with a null folder.
    overlay_capture_configure_history(in.capture_history ? 1 : 0, history.empty() ? nullptr : history.c_str(),
                                      in.game_id.c_str());

    // A loader that cannot start (a game id it refuses) leaves native
    // modules off: said, not kept silent.
    if (overlay_loader_init(cache_root.c_str(), in.game_id.c_str(), in.config_hash) != 0)
        std::fprintf(stderr, "kestrovan: native overlay modules are off: %s\n", overlay_loader_last_msg());
    for (uint32_t a : in.native_block)
        overlay_loader_native_block_add(a);
    if (!in.native_block.empty())
        std::printf("kestrovan: overlay native blocklist seeded with %zu entr%s\n", in.native_block.size(),
                    in.native_block.size() == 1 ? "y" : "ies");
    // Off until a compile command has been accepted further down; the paths that end without one
    // leave it off.
    overlay_autocapture_set_enabled(0);

    const char* requested = in.backend.empty() ? nullptr : in.backend.c_str();
    const fs::path tc = exe_dir / "overlay_toolchain";
    std::error_code ec;
    // symlink_status does not follow the link, so a python entry that is a symlink counts as
    // present whatever it points to. With ec, a lookup error reads as absent instead of throwing.
    const bool python = fs::exists(fs::symlink_status(tc / "python" / "python", ec));
    // gcc needs both a way to run the compile (a configured command or the bundled python) and an
    // available toolchain. The same value goes to code_provider_init at the end, so both decisions
    // rest on one answer.
    const int32_t gcc_ok = ((in.has_cmd || python) && autocompile_toolchain_available()) ? 1 : 0;
    const uint32_t backend = overlay_backend_resolve(requested, gcc_ok);

    std::vector<std::string> argv;
    std::string line;
    // Value 3 is the tcc tier, and the other values share the gcc branch. In both, a command from
    // the inputs beats the bundled toolchain; with neither, line and argv stay empty and
    // autocompile is not configured.
    if (backend == 3) {
        if (in.has_cmd_tcc) {
            line = in.cmd_tcc;
        } else if (python) {
            argv = overlay_default_compile_argv(exe_dir, store, in.game_toml, "tcc");
            std::printf("kestrovan: tcc tier using bundled toolchain (%s)\n", tc.string().c_str());
        } else {
            std::printf("kestrovan: tcc tier active but no bundled toolchain at %s (overlay gaps -> interpreter)\n",
                        tc.string().c_str());
        }
    } else {
        if (in.has_cmd) {
            line = in.cmd;
        } else if (python) {
            argv = overlay_default_compile_argv(exe_dir, store, in.game_toml, "gcc");
            std::printf("kestrovan: gcc tier using bundled toolchain (%s) with gcc from PATH\n", tc.string().c_str());
        }
    }
    // argv has to be cleared, because a non-empty argv is preferred over line below and would win
    // over the override.
    if (const char* e = env_value("PSX_OVERLAY_AUTOCOMPILE_CMD")) {
        line = e;
        argv.clear();
        std::printf("kestrovan: overlay autocompile command overridden by environment\n");
    }
    bool have = !line.empty() || !argv.empty();
    if (platform_env_flag("PSX_OVERLAY_AUTOCOMPILE_OFF")) {
        std::printf("kestrovan: overlay autocompile disabled by environment\n");
        have = false;
    }
    if (have) {
        autocompile_set_cache_paths(cache_root.c_str(), store.c_str());
        std::string cwd = in.project_root.string();
        if (const char* e = env_value("PSX_OVERLAY_AUTOCOMPILE_CWD"))
            cwd = e;
        if (!argv.empty()) {
            // The pointers refer to the strings in argv, so argv must stay unchanged until the
            // configure call returns. The trailing null ends the list.
            std::vector<const char*> v;
            for (const std::string& a : argv)
                v.push_back(a.c_str());
            v.push_back(nullptr);
            autocompile_configure_argv(v.data(), cwd.c_str());
        } else {
            autocompile_configure(line.c_str(), cwd.c_str());
        }
        // A refused command leaves autocompile off, and automatic capture
        // with it.
        if (autocompile_configured()) {
            overlay_autocapture_set_enabled(1);
            std::printf("kestrovan: overlay autocompile enabled (%s); cache=%s; captures=%s\n",
                        overlay_backend_name((int32_t)backend), cache_root.c_str(), store.c_str());
        }
    }
    std::fflush(stdout);
    // Reached with or without autocompile, and also when the loader failed to start.
    code_provider_init(requested, gcc_ok);
}

namespace {

/* The worker of the run, for an exit that happens while it may still be
 * running (a stop request, an exit() on another thread). Joins are
 * serialised: the main thread and an exiting thread may both join it. */
std::mutex s_worker_mutex;
// Points at a record the caller owns, from overlay_worker_start until overlay_worker_join clears
// it. Access is under s_worker_mutex.
OverlayWorkerThread* s_worker = nullptr;

} // namespace

void overlay_worker_start(OverlayWorkerThread& w)
{
    // Held until w.thread is assigned, so an exiting thread cannot see the record while its thread
    // member is being written.
    std::lock_guard<std::mutex> lock(s_worker_mutex);
    s_worker = &w;
    w.error = nullptr;
    // The lambda keeps a reference to w, so the record must stay where it is, with its inputs
    // unchanged, until the join.
    w.thread = std::thread([&w] {
        platform_crash_thread_init();
        // An exception that left a thread's function would end the process through std::terminate,
        // so it is stored for the joining thread.
        try {
            overlay_cache_worker(w.inputs);
        } catch (...) {
            w.error = std::current_exception();
        }
    });
}

int overlay_worker_join(OverlayWorkerThread& w, bool booting)
{
    {
        std::lock_guard<std::mutex> lock(s_worker_mutex);
        if (s_worker == &w)
            s_worker = nullptr;
        if (!w.thread.joinable())
            return 0;
        w.thread.join();
    }
    // Reading the error needs no lock: join() has returned, so the worker's write to it is
    // complete. On paths that do not boot, the error is dropped unprinted.
    if (!booting || !w.error)
        return 0;
    try {
        std::rethrow_exception(w.error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrovan: overlay cache init failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kestrovan: overlay cache init failed: %s\n", "unknown error");
    }
    return 1;
}

void overlay_worker_join_started(void)
{
    std::lock_guard<std::mutex> lock(s_worker_mutex);
    OverlayWorkerThread* w = s_worker;
    // The id test covers an exit that runs on the worker itself, since a thread cannot join
    // itself.
    if (!w || !w->thread.joinable() || w->thread.get_id() == std::this_thread::get_id())
        return;
    w->thread.join();
}

/* ---- the text image guard ---- */

namespace {

// guard is the address handed to the registration; load_addr serves the message alone. False means
// nothing was registered, so the caller can go on to the disc.
bool arm_from_local(const std::string& exe_path, uint32_t guard, uint32_t load_addr)
{
    if (exe_path.empty())
        return false;
    FILE* f = platform_fopen_regular_file(exe_path.c_str(), 0, nullptr);
    if (!f)
        return false;
    bool armed = false;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        // A failed ftell gives -1 and is turned away by the same test as a file too short to hold
        // text.
        if (size > (long)kExeHeader && std::fseek(f, (long)kExeHeader, SEEK_SET) == 0) {
            // Example: a file of 0x80800 bytes has 0x80000 bytes of text; loaded at 0x80010000 it
            // is reported as 0x80010000..0x80090000.
            uint64_t len = (uint64_t)size - kExeHeader;
            if (len > kTextImageCap)
                len = kTextImageCap;
            uint8_t* buf = (uint8_t*)std::malloc(len);
            // The full length must arrive, otherwise nothing is registered. After registration the
            // buffer is not freed here; the failing branch frees it, and free() accepts the null
            // of a failed malloc.
            if (buf && std::fread(buf, 1, len, f) == len) {
                dirty_ram_register_text_image(guard, buf, (uint32_t)len);
                std::printf("kestrovan: text image guard armed (0x%08X..0x%08X, local EXE)\n", load_addr,
                            load_addr + (uint32_t)len);
                armed = true;
            } else {
                std::free(buf);
            }
        }
    }
    std::fclose(f);
    return armed;
}

// Takes the boot file's bare name from SYSTEM.CNF: "BOOT = cdrom:\DIR\MAIN.EXE;1" gives MAIN.EXE.
// The result is empty when the file or the "cdrom:" prefix is absent.
std::string boot_name_from_cnf(PS1::ISOReader& iso)
{
    uint8_t cnf[2048] = {};
    // One byte less than the array is read, so the zeroed last byte ends the text for strlen.
    const uint64_t n = iso.ReadFile("SYSTEM.CNF", cnf, 2047);
    if (n == 0)
        return std::string();
    const std::string text((const char*)cnf, std::strlen((const char*)cnf));
    // Lower case is for the search alone; the name is cut from text at the same offset and keeps
    // its case.
    const std::string lower = ascii_lower(text);
    size_t at = lower.find("cdrom:");
    if (at == std::string::npos)
        return std::string();
    at += 6;
    while (at < text.size() && (text[at] == '\\' || text[at] == '/'))
        ++at;
    std::string name;
    while (at < text.size() && name.size() < 65) {
        const char c = text[at++];
        // The ';' stops the name before the version suffix, such as ";1".
        if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';')
            break;
        name += c;
    }
    const size_t sep = name.find_last_of("\\/");
    return sep == std::string::npos ? name : name.substr(sep + 1);
}

bool arm_from_disc(const std::string& exe_path, const std::string& disc_path, uint32_t guard, uint32_t load_addr)
{
    if (disc_path.empty())
        return false;
    PS1::ISOReader iso;
    if (!iso.Open(disc_path))
        return false;
    const size_t sep = exe_path.find_last_of("\\/");
    std::string name = sep == std::string::npos ? exe_path : exe_path.substr(sep + 1);
    PS1::ISOFileEntry entry;
    // The local executable's name is tried on the disc first, and the boot file named by
    // SYSTEM.CNF second.
    if (name.empty() || !iso.FindFile(name, entry)) {
        const std::string boot = boot_name_from_cnf(iso);
        name = (!boot.empty() && iso.FindFile(boot, entry)) ? boot : std::string();
    }
    if (name.empty() || !iso.FindFile(name, entry) || entry.data_length <= kExeHeader) {
        if (!iso.DirectoryNote().empty())
            std::fprintf(stderr, "kestrovan: disc image %s: %s\n", disc_path.c_str(), iso.DirectoryNote().c_str());
        return false;
    }
    // The read starts at the front of the file, so the header is added to the cap: an entry of
    // 0x300000 bytes gives 0x200800, of which 0x200000 are text.
    const uint64_t want = entry.data_length < kExeHeader + kTextImageCap ? entry.data_length : kExeHeader + kTextImageCap;
    std::unique_ptr<uint8_t[]> whole(new (std::nothrow) uint8_t[want]);
    if (!whole)
        return false;
    const uint64_t got = iso.ReadFile(name, whole.get(), want);
    // Unlike the local path, a short read is accepted as long as something follows the header; len
    // then counts what arrived.
    if (got <= kExeHeader)
        return false;
    const uint64_t len = got - kExeHeader;
    // The text gets its own malloc block without the header, in the same form as on the local
    // path. It is not freed here once registered, while whole is released on return.
    uint8_t* buf = (uint8_t*)std::malloc(len);
    if (!buf)
        return false;
    std::memcpy(buf, whole.get() + kExeHeader, len);
    dirty_ram_register_text_image(guard, buf, (uint32_t)len);
    std::printf("kestrovan: text image guard armed (0x%08X..0x%08X, disc %s)\n", load_addr,
                load_addr + (uint32_t)len, name.c_str());
    return true;
}

} // namespace

void arm_text_image_guard(const std::string& exe_path, uint32_t load_addr, const std::string& disc_path)
{
    // Drops the top three address bits, so the cached and uncached MIPS views of RAM give one
    // value: 0x80010000 and 0xA0010000 both become 0x00010000.
    const uint32_t guard = load_addr & 0x1FFFFFFFu;
    // The disc is opened only when the local file armed nothing. Failing both is a warning, not an
    // error.
    if (!arm_from_local(exe_path, guard, load_addr) && !arm_from_disc(exe_path, disc_path, guard, load_addr))
        std::printf("kestrovan: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) — native text "
                    "dispatch will be conservative\n");
    std::fflush(stdout);
}
