// The overlay-cache worker: one thread, started before the launcher when
// game.toml switches the overlay cache on, that places the capture store,
// starts the native overlay loader, picks the compiler tier, builds the
// compile command and configures background autocompile. And the text image
// guard armed at boot from the game's executable.
#ifndef KESTROVAN_HOST_OVERLAY_WORKER_H
#define KESTROVAN_HOST_OVERLAY_WORKER_H

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// What the worker reads; copied out of game.toml before the launcher runs
// and left untouched until the join.
struct OverlayWorkerInputs {
    std::string argv0;
    std::filesystem::path project_root;
    std::string game_id;
    bool capture_history = false;
    std::string capture_persist_dir;
    uint32_t config_hash = 0;
    std::vector<uint32_t> native_block;
    std::string backend;
    std::string game_toml; // empty: no game.toml
    bool has_cmd = false;
    std::string cmd;
    bool has_cmd_tcc = false;
    std::string cmd_tcc;
};

// The worker body: throws on failure.
void overlay_cache_worker(const OverlayWorkerInputs& in);

// Where overlay_captures.json lives: the environment, then .env files, else
// beside the executable. Creates its folder; never throws for a bad
// setting (it falls back to the executable's folder).
std::filesystem::path resolve_overlay_capture_path(const std::filesystem::path& project_root,
                                                   const std::filesystem::path& exe_dir, const std::string& game_id);
// The store path the settings name, before any folder is made: joined to
// its base folder but not yet in normal form (".." still in it), or the
// executable folder's store when nothing names one. Creates nothing, so a
// caller can judge where resolve_overlay_capture_path would make folders.
std::filesystem::path overlay_capture_path_named(const std::filesystem::path& project_root,
                                                 const std::filesystem::path& exe_dir, const std::string& game_id);

// The default compile command of a tier ("gcc" or "tcc") as an argument
// vector.
std::vector<std::string> overlay_default_compile_argv(const std::filesystem::path& exe_dir,
                                                      const std::string& captures, const std::string& game_toml,
                                                      const std::string& compiler);

// Registers the game's own text (from the local executable, else the
// disc's boot file) with the dirty-RAM guard.
void arm_text_image_guard(const std::string& exe_path, uint32_t load_addr, const std::string& disc_path);

// The worker thread and what it threw.
struct OverlayWorkerThread {
    std::thread thread;
    std::exception_ptr error;
    OverlayWorkerInputs inputs;
};
void overlay_worker_start(OverlayWorkerThread& w);
// Joins the worker. On the paths that boot, an exception it threw is
// printed as "kestrovan: overlay cache init failed: %s" and the result is
// 1; otherwise 0.
int overlay_worker_join(OverlayWorkerThread& w, bool booting);
// Joins the worker of the run when it was started and not yet joined; its
// exception stays for overlay_worker_join. For the exit paths.
void overlay_worker_join_started(void);

#endif
