#include "host/runtime_main.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <system_error>

#include "config/game_config.h"
#include "config/game_options.h"
#include "config/overlay_config_hash.h"
#include "config/game_options_store.h"
#include "config/user_settings.h"
#include "disc/bios_select.h"
#include "diagnostics/crash_trace.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/traces.h"
#include "disc/runtime_paths_cfg.h"
#include "platform/sdl_core.h"
#include "host/boot.h"
#include "host/exit_trace.h"
#include "host/front_end.h"
#include "host/guest_start.h"
#include "host/launcher_handoff.h"
#include "host/module_settings.h"
#include "host/runtime_paths.h"
#include "launcher/launcher_entry.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "mods/mod_runtime_start.h"
#include "platform/crash.h"
#include "platform/fs.h"
#include "platform/judgment.h"
#include "platform/locale.h"
#include "platform/memory.h"
#include "platform/message_box.h"

namespace fs = std::filesystem;

std::string g_active_config_path;
std::string g_runtime_settings_path;
std::string g_runtime_settings_unread;

static const char* const kDefaultWindowTitle = "Vale's Cairn Zovizariza";

/* Whole or not at all: one the system cannot open is named with the
 * reason and the global left empty. */
static bool keep_path(std::string& dst, const std::string& text, const char* what)
{
    if (const char* why = platform_path_refusal(text.c_str())) {
        std::fprintf(stderr, "kestrovan: %s %s refused: %s\n", what, text.c_str(), why);
        dst.clear();
        return false;
    }
    dst = text;
    return true;
}

static std::string locate_game_config(const RuntimeWork& rw)
{
    if (rw.opts.game_config_path) {
        const fs::path given(rw.opts.game_config_path);
        if (given.is_absolute())
            return given.string();
        const fs::path found = resolve_existing_runtime_path(rw.opts.game_config_path, rw.argv0);
        return found.empty() ? given.string() : found.string();
    }
    return resolve_existing_runtime_path("game.toml", rw.argv0).string();
}

static int load_game(RuntimeWork& rw)
{
    try {
        KestrovanV4::GameConfig cfg = KestrovanV4::load_game_config(rw.game_config_path);
        module_settings_apply_game_config(cfg, rw.w);
        const KestrovanV4::RuntimeConfig& r = cfg.runtime;
        KestrovanV4::set_openbios_allowed(r.openbios);
        rw.overlay_cache = r.overlay_cache;
        rw.overlay_worker.reset();
        if (r.overlay_cache) {
            rw.overlay_worker = std::make_unique<OverlayWorkerThread>();
            OverlayWorkerInputs& in = rw.overlay_worker->inputs;
            in.argv0 = rw.argv0;
            in.project_root = cfg.project_root;
            in.game_id = cfg.id;
            in.capture_history = r.overlay_capture_history;
            in.capture_persist_dir = r.overlay_capture_persist_dir;
            in.config_hash = KestrovanV4::overlay_codegen_config_hash(cfg);
            in.native_block.assign(r.overlay_native_block.begin(), r.overlay_native_block.end());
            in.backend = r.overlay_backend;
            in.game_toml = rw.game_config_path;
            in.has_cmd = r.has_overlay_autocompile_cmd;
            in.cmd = r.overlay_autocompile_cmd;
            in.has_cmd_tcc = r.has_overlay_autocompile_cmd_tcc;
            in.cmd_tcc = r.overlay_autocompile_cmd_tcc;
        }
        rw.disc_speed = r.disc_speed;
        rw.instant_budget = r.instant_max_per_frame;
        rw.warm_routes.clear();
        for (const auto& route : r.warm_cd_routes) {
            RuntimeWarmRoute wr;
            wr.arm_lba = route.arm_lba;
            wr.lbas = route.lbas;
            wr.sectors_per_frame = (int32_t)route.instant_max_per_frame;
            rw.warm_routes.push_back(wr);
        }
        rw.languages.clear();
        for (const auto& l : r.languages)
            rw.languages.push_back(l.code);
        rw.game_dir = fs::path(rw.game_config_path).parent_path().string();
        std::printf("kestrovan: loaded game config %s (%s, %s)\n", rw.game_config_path.c_str(),
                    rw.w.game_name.c_str(), rw.w.game_id.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrovan: failed to load --game %s: %s\n", rw.game_config_path.c_str(), e.what());
        return 1;
    }
    return -1;
}

/* A settings.toml whose own bytes are not a settings document is moved
 * aside in one step (replacing an older .bad copy) and the run goes on with
 * defaults. When the move fails the file stays where it is, and the
 * settings writer refuses to write over it, so the player's file is never
 * lost. */
static void recover_settings(const RuntimeWork& rw, const Warrant& broken)
{
    fs::path bad;
    const bool moved = KestrovanV4::settings_move_aside(rw.settings_path, broken, &bad);
    std::string text = "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run "
                       "(renderer, BIOS/disc paths, everything).\n\n";
    if (!broken.why().empty())
        text += broken.why() + "\n\n";
    if (moved)
        text += "The broken file was preserved as:\n" + bad.string();
    else
        text += "The broken file was left at:\n" + rw.settings_path;
    text += "\n\nFix the syntax error and restore the file, or set your options again from the launcher (a "
            "fresh settings.toml will be written).";
    launcher_warning("Settings file ignored", text.c_str());
}

/* A settings.toml that could not be read (the file, or the reader) says
 * nothing of itself: it stays where it is, the run goes on with defaults,
 * and no save of this run writes over it, even one whose own reading of
 * the file would succeed, since what it saves was built from defaults. */
static void leave_unread_settings(const RuntimeWork& rw, const std::string& why)
{
    g_runtime_settings_unread = why;
    const std::string text = "settings.toml could not be read: " + why +
                             "\n\nThis run goes on with the default settings. The file was left as it is, and "
                             "nothing will be written over it this run:\n" +
                             rw.settings_path;
    launcher_warning("Settings file not read", text.c_str());
}

static void load_settings(RuntimeWork& rw)
{
    rw.settings_path = (fs::path(rw.exe_dir) / "settings.toml").string();
    keep_path(g_runtime_settings_path, rw.settings_path, "settings file");
    g_runtime_settings_unread.clear();
    KestrovanV4::UserSettings s = KestrovanV4::load_user_settings(rw.settings_path);
    const Judgment judged = KestrovanV4::user_settings_judgment(s);
    if (const std::optional<Warrant> broken = judged.warrant()) {
        recover_settings(rw, *broken);
        s = KestrovanV4::UserSettings();
    } else if (judged.could_not_judge()) {
        leave_unread_settings(rw, judged.why());
        s = KestrovanV4::UserSettings();
    }
    std::string bios = rw.bios_path;
    bool bios_given = rw.bios_given;
    module_settings_apply_user_settings(s, rw.w, rw.opts.bios_given, &bios, &bios_given, rw.opts.disc_path != nullptr,
                                        rw.argv0);
    rw.bios_path = bios;
    rw.bios_given = bios_given;
    rw.settings_named_renderer = s.has_renderer;
    rw.settings_skip_launcher = rw.w.skip_launcher_setting;
    module_settings_apply_mod_overrides(rw.w);
    module_settings_apply_env_overrides();
}

static int apply_writable_dir(RuntimeWork& rw)
{
    if (rw.opts.writable_dir) {
        fs::path p(rw.opts.writable_dir);
        if (p.is_relative())
            p = fs::path(rw.exe_dir) / p;
        p = p.lexically_normal();
        std::error_code ec;
        fs::create_directories(p, ec);
        if (ec) {
            std::fprintf(stderr, "kestrovan: cannot create --memcard-dir %s: %s\n", p.string().c_str(),
                         ec.message().c_str());
            return 1;
        }
        rw.w.writable_dir = p.string();
        rw.w.has_writable_dir = true;
        std::printf("kestrovan: CLI writable-state directory = %s\n", rw.w.writable_dir.c_str());
    }
    if (rw.w.writable_dir.empty())
        rw.w.writable_dir = rw.exe_dir;
    return -1;
}

static void arm_game_options(const RuntimeWork& rw)
{
    try {
        const fs::path file = fs::path(rw.game_config_path).parent_path() / "game_options.toml";
        const std::vector<KestrovanV4::GameOption> options = KestrovanV4::load_game_options(file);
        if (options.empty())
            return;
        // Keyed by the game's id, which stays put when the game is renamed.
        // A file kept under the game's name by earlier builds is taken over once.
        // Room for the whole name, however long the folder: a name the
        // system cannot save is refused with its reason when armed.
        std::vector<char> values_text(rw.w.writable_dir.size() + rw.w.game_id.size() + 16);
        if (!game_options_values_path(rw.w.writable_dir.c_str(), rw.w.game_id.c_str(), values_text.data(),
                                      values_text.size())) {
            std::fprintf(stderr, "kestrovan: game options not persisted: the game id cannot name a file\n");
            return;
        }
        const std::string values = values_text.data();
        const std::string old_name = rw.w.game_name + ".options";
        if (!rw.w.game_name.empty() && fs::path(values).filename() != old_name &&
            platform_is_bare_file_name(old_name.c_str()))
            game_options_adopt_legacy((fs::path(rw.w.writable_dir) / old_name).c_str(), values.c_str());
        std::vector<uint32_t> addrs;
        std::vector<uint8_t> sizes;
        std::vector<const char*> names;
        std::vector<int32_t> mins;
        std::vector<int32_t> maxs;
        for (const KestrovanV4::GameOption& o : options) {
            addrs.push_back(o.addr);
            sizes.push_back((uint8_t)o.size);
            names.push_back(o.name.c_str());
            mins.push_back(o.has_range ? (int32_t)o.min : INT32_MIN);
            maxs.push_back(o.has_range ? (int32_t)o.max : INT32_MAX);
        }
        if (game_options_configure(values.c_str(), addrs.data(), sizes.data(), names.data(), mins.data(),
                                   maxs.data(), (int32_t)options.size()) != 0)
            return;
        std::printf("kestrovan: game options persistence armed (%d field(s)) -> %s\n", (int)options.size(),
                    values.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrovan: game_options.toml ignored: %s\n", e.what());
    }
}

int runtime_startup(RuntimeWork& rw)
{
    /* The usage text alone: no start-up line, no handlers, so no run
     * report either. */
    if (start_options_wants_help(rw.argc, rw.argv)) {
        std::fputs(start_options_usage(), stdout);
        std::fflush(stdout);
        return 0;
    }
    std::fprintf(stderr, "kestrovan: main() entered\n");
    std::fflush(stderr);
    launcher_boot_timing_mark("host:main_enter");
    psx_game_codegen_forward_if_built(rw.argc, rw.argv);
    psx_crash_trace_install_handlers();
    /* A run sweeps each folder it writes in once, at its first write there;
     * this is a new run, also when a test starts one more in its process. */
    platform_forget_swept_folders();
    psx_crash_trace_remove_leftovers();
    runtime_exit_arm();
    launcher_boot_timing_mark("host:crash_handlers");
    if (runtime_stop_take())
        return 0;

    psx_netplay_config_defaults(&rw.net);
    psx_netplay_apply_env(&rw.net);
    start_options_defaults(&rw.opts);
    module_settings_reset(); /* the settings game.toml and settings.toml fill start from their defaults */
    start_options_parse(&rw.opts, &rw.net, rw.argc, rw.argv);
    start_options_apply_headless_env(&rw.opts);
    // Stopped at exit with the runtime's other threads, by the exit's owner.
    if (rw.opts.debug_port > 0)
        debug_server_init(rw.opts.debug_port);

    rw.exe_dir = exe_dir_from_argv(rw.argv0).string();
    rw.game_config_path = locate_game_config(rw);
    keep_path(g_active_config_path, rw.game_config_path, "game description");
    rw.bios_path = rw.opts.bios_path ? rw.opts.bios_path : "bios/SCPH1001.BIN";
    rw.bios_given = rw.opts.bios_given;
    rw.w.window_title = kDefaultWindowTitle;

    if (!rw.game_config_path.empty()) {
        const int rc = load_game(rw);
        if (rc >= 0)
            return rc;
    }
    if (!rw.w.has_window_title || rw.w.window_title.empty())
        rw.w.window_title = kDefaultWindowTitle;
    launcher_boot_timing_mark("host:game_config_done");
    if (!rw.w.game_name.empty()) {
        s_picker_game_name = rw.w.game_name;
        KestrovanV4::set_picker_game_name(rw.w.game_name);
    }

    load_settings(rw);
    int rc = apply_writable_dir(rw);
    if (rc >= 0)
        return rc;
    if (!rw.game_config_path.empty())
        arm_game_options(rw);

    std::string error;
    if (!KestrovanV4::mod_runtime_initialize(fs::path(rw.exe_dir) / "mods", rw.w.game_id, rw.w.entry_pc,
                                             rw.w.exe_path, &error))
        std::fprintf(stderr, "kestrovan: mods unavailable: %s\n", error.c_str());
    launcher_boot_timing_mark("host:pre_overlay_worker");
    if (runtime_stop_take())
        return 0;

    g_lnch_argv0 = rw.argv0;
    // The cache scan and the toolchain probes run while the launcher is up.
    if (rw.overlay_worker)
        overlay_worker_start(*rw.overlay_worker);
    rc = launcher_decide_and_run(rw);
    if (rc >= 0) {
        if (rw.overlay_worker)
            overlay_worker_join(*rw.overlay_worker, false);
        return rc;
    }
    if (rw.overlay_worker && overlay_worker_join(*rw.overlay_worker, true) != 0)
        return 1;
    return -1;
}

static int runtime_run(RuntimeWork& rw, CPUState* cpu)
{
    /* A stop asked for during start-up ends the run at the next step, like
     * a closed launcher: status 0, and the exit handlers on this thread
     * write the run report. */
    int rc = runtime_startup(rw);
    if (rc >= 0)
        return rc;
    rc = runtime_stop_take() ? 0 : boot_machine(rw);
    if (rc < 0 && runtime_stop_take())
        rc = 0;
    if (rc >= 0) {
        /* A launcher that handed over to a boot that then stopped (no BIOS,
         * a refused disc, a stop) leaves SDL up; nothing will use it now. */
        SDL_Quit();
        return rc;
    }
    rc = front_end_start(rw.argv0, rw.w.window_title.c_str());
    if (rc != 0)
        return rc;
    if (runtime_stop_take()) {
        shutdown_runtime();
        front_end_release();
        return 0;
    }
    rc = guest_start(rw, cpu);
    /* The context dies with this frame: the bus, the interrupt controller
     * and the diagnostics (exit handlers, a crash report) stop looking at it. */
    memory_set_sr_ptr(nullptr);
    psx_irq_set_cause_ptr(nullptr);
    debug_server_set_cpu(nullptr);
    return rc;
}

int psx_runtime_main(int argc, char** argv)
{
    /* A stop that comes before the handlers are installed waits for them
     * instead of ending the run with no report. */
    platform_crash_hold_stops();
    // Before any thread starts and before SDL opens the display.
    platform_locale_init();
    std::setvbuf(stdout, nullptr, _IOLBF, 512);
    std::setvbuf(stderr, nullptr, _IOLBF, 512);

    /* The context and the working values live in this frame until the run
     * ends; the scheduler's non-local exits all land below it. */
    CPUState cpu;
    RuntimeWork rw;
    rw.argc = argc;
    rw.argv = argv;
    rw.argv0 = argc > 0 && argv[0] ? argv[0] : "";

    /* A data or address-space limit below what the run needs is said in
     * words, with the limit, and the run ends through the fatal path,
     * which leaves the run report, while the context is still alive. */
    try {
        return runtime_run(rw, &cpu);
    } catch (const std::bad_alloc&) {
        platform_say_memory_refused("the run", 0);
        psx_fatal_halt("out of memory");
    }
}
