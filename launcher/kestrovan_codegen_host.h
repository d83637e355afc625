/* The first-run setup host: finds the kit's project (game.toml, the
 * generator script, generated/), a Python and a compiler toolchain, runs the
 * generator with its JSON-lines progress, schedules the rebuild through a
 * helper script that outlives this process, fills the launcher's setup
 * members, and on every later start forwards to the built executable.
 *
 * Children are started from an argument vector with an explicit
 * environment; this process never changes its own. The toolchain activation
 * only changes the environment handed to children (and what the host itself
 * reads through codegen_env_get). */
#ifndef KESTROVAN_LAUNCHER_KESTROVAN_CODEGEN_HOST_H
#define KESTROVAN_LAUNCHER_KESTROVAN_CODEGEN_HOST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/launcher_entry.h"
#include "platform/fs.h"
#include "platform/judgment.h"

typedef struct CodegenHostConfig {
    const char* slug;
    const char* project_root_env;
    const char* build_dir_env;
    const char* force_setup_env;
    const char* cli_script;
    const char* project_marker;
    const char* config_file;
    const char* dispatch_probe;
    const char* build_dir_name;
    const char* cmake_target;
    const char* exe_basename;
    const char* help_build_in_place;
    const char* help_rebuild;
    const char* help_generate_only;
} CodegenHostConfig;

#define CODEGEN_MAX_DISCS 8

/* Module state (process lifetime). Paths are held whole, whatever their
 * length: a path cut to a field names another folder, and a project in a
 * long folder would not be found at all. */
extern const CodegenHostConfig* g_cfg;
extern char g_display[128];
extern char g_cmake_target[256];
extern char g_exe_basename[256];
extern std::string g_project_root;
extern std::string g_cli_path;
extern std::string g_game_toml;
extern std::string g_python;
extern std::string g_cmake;
extern std::string g_build_dir;
extern std::string g_exe_path;
extern std::string g_helper_path;
extern std::string g_toolchain_bin;
extern std::string g_cli_toolchain_bin;
extern int g_ready;
extern int g_relaunch_is_helper;
extern std::string g_wizard_bios;
extern int g_wizard_bios_explicit;
extern std::string g_wizard_discs[CODEGEN_MAX_DISCS];
extern int g_wizard_disc_count;
extern std::string g_disc_paths[CODEGEN_MAX_DISCS];
extern SetupDiscEntry g_disc_roster[CODEGEN_MAX_DISCS];
extern int g_num_discs;
extern char g_tc_repair_note[320];

/* Entry points. */
void kestrovan_codegen_host_forward_if_built(const CodegenHostConfig* cfg, int argc, char** argv);
int kestrovan_codegen_host_sources_missing(const CodegenHostConfig* cfg);
void kestrovan_codegen_host_apply(DudedoLauncherCGameInfo* info, const CodegenHostConfig* cfg);
[[noreturn]] void kestrovan_codegen_host_relaunch_or_exit(const char* disc_path);

/* Paths, files and children. */
int discover_project_root(void);
int looks_like_project_root(const char* dir);
/* The folder and its parents (10 in all). */
int walk_up_for_project_root(const char* start);
/* A version folder inside "releases" beside the source tree src/current. */
int try_tovrand_src_current(const char* start);
int resolve_cli_path(const char* root, std::string& out);
int resolve_build_paths(void);
int dirname_copy(char* out, size_t cap, const char* path);
/* The folder and the name with one separator between, whole. */
std::string join_path(const std::string& dir, const std::string& name);
int mkdir_p(const char* path);
int path_is_under_dir(const char* path, const char* dir);
/* The first line of a file (trailing blanks dropped) into out, whole: 1,
 * or 0 when there is none or it does not fit out (then said on standard
 * error with the file's name: a cut line would name another file). */
int read_line_file(const char* path, char* out, size_t cap);
/* The same, whole up to any path the system opens. */
int read_line_file(const char* path, std::string& out);
void write_line_file(const char* path, const char* text);
int is_file(const char* path);
int is_dir(const char* path);
/* Runs argv (argv[0] a path, or a bare name looked up on the children's
 * PATH) with the children's environment, in cwd (null: ours), standard
 * output and error ours; waits. 0 only when it cannot start. */
int run_argv_wait(const char* const* argv, const char* cwd, int* exit_code);
/* The first line the child writes on standard output (at most 1099). */
int capture_cmd_first_line(const char* const* argv, char* out); /* out: 1100 */
/* A variable as children will see it: the activation's value, else ours. */
const char* codegen_env_get(const char* name);
/* Sets a variable for children only (null value: back to ours). */
void codegen_env_set(const char* name, const char* value);
/* Clears every module state, the children's environment included. */
void kestrovan_codegen_host_reset(void);

/* Python and toolchain discovery. */
int find_python(void);
int find_toolchain_python(void);
int python_exe_under_py_root(const char* dir, std::string& out);
int resolve_toolchain_bin(std::string& out);
int resolve_toolchain_bin_under(const char* dir, std::string& out);
int pack_root_has_cmake_direct(const char* dir);
int unwrap_toolchain_pack_root(const char* dir, std::string& out);
/* The toolchain cache folders, at most 12, each once. */
std::vector<std::string> toolchain_cache_bases(void);
int shared_toolchain_cache(std::string& out);
void activate_toolchain_path(void);
void reresolve_toolchain(void);
int find_cmake(void);
void write_project_toolchain_stamp(const char* bin);
/* The project's choice of toolchain goes: only a judgment that found the
 * chosen toolchain bad gives the warrant. */
void clear_project_toolchain_stamp(const Warrant& warrant);

/* Versions. */
int version_cmp(const char* a, const char* b);
int read_pack_version(const char* pack_root, char* out); /* out: 64 */
void host_local_toolchain_version(char* out, size_t cap);
int active_toolchain_meets_min(void);
int toolchain_min_check_off(void);
int host_remote_toolchain_version(char* out, size_t cap);

/* Generation. */
typedef struct CliTail {
    char last_message[480];
    char last_error[480];
} CliTail;
int host_prepare_generate(const char* disc, char* out, size_t out_cap, char* err, size_t err_cap,
                          SetupProgressFn progress, void* user);
void handle_progress_line(const char* line, SetupProgressFn progress, void* user);
void cli_tail_note(CliTail* tail, const char* line);
int json_get_string(const char* line, const char* key, char* out, size_t cap);
int json_get_string(const char* line, const char* key, std::string& out);
int absolutize_existing_file(const char* path, std::string& out);
/* 1 when the file is a retail SCPH-1001 BIOS image (size and CRC-32). */
int file_is_retail_bios(const char* path);

/* Sidecars and the declared disc set. */
int host_persist_setup(void* user, const char* disc, const char* bios);
int host_persist_setup_discs(void* user, const char* const* discs, int32_t count, const char* bios);
void write_sidecar_near_exe(const char* exe, const char* name, const char* text);
void load_game_toml_disc_roster(void);
/* The same scanner over a text in memory (the file reader's core). */
void load_disc_roster_text(const char* text, size_t size);

/* Rebuild and PGO. */
int host_rebuild_game(const char* disc, char* out, size_t out_cap, char* err, size_t err_cap,
                      SetupProgressFn progress, void* user);
int host_pgo_optimize(const char* disc, char* out, size_t out_cap, char* err, size_t err_cap,
                      SetupProgressFn progress, void* user);
int write_deferred_rebuild_helper(int pgo, const char* disc, char* err, size_t err_cap);
/* The environment the helper is started with ("NAME=value" entries of the
 * last helper written), count in *n. */
const char* const* deferred_rebuild_helper_env(int* n);

/* Readiness, repair, install. */
int host_toolchain_is_ready(void);
int host_portable_cmake_ready(void);
int toolchain_bin_is_healthy(const char* bin);
int cmake_path_runs(const char* exe);
void heal_broken_toolchain_pointers(void);
void discard_unhealthy_active_toolchain(void);
int activate_installed_pack_root(const char* dir);
int junction_dir(const char* link, const char* target);
int path_is_toolchain_latest_leaf(const char* path);
const char* host_toolchain_repair_note(void);
int host_toolchain_update_available(char* local, size_t local_cap, char* remote, size_t remote_cap);
int host_ensure_toolchain_with_progress(int32_t mode, const char* zip, char* err, size_t err_cap,
                                        SetupProgressFn progress, void* user);
int host_download_and_install_toolchain(SetupProgressFn progress, void* user, char* err, size_t err_cap);
int host_install_toolchain_from_zip(const char* zip, SetupProgressFn progress, void* user, char* err,
                                    size_t err_cap);
/* Removes what a toolchain install killed mid-way left, when no live
 * install holds it: the staging folder of the shared toolchain cache, and
 * the packs it was removing from the cache folders. The setup host's start
 * calls it. */
void host_remove_abandoned_toolchain_staging(void);
/* The install folder name for a pack's version tag. */
void toolchain_install_folder_name(const char* tag, char* out, size_t cap);

/* This game's configuration and its three entry points for main (the
 * last two declared in launcher_entry.h). */
extern const CodegenHostConfig kCodegenConfig;

#endif
