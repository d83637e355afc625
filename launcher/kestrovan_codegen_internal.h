/* Shared helpers of the setup host's source files. */
#ifndef KESTROVAN_LAUNCHER_KESTROVAN_CODEGEN_INTERNAL_H
#define KESTROVAN_LAUNCHER_KESTROVAN_CODEGEN_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/kestrovan_codegen_host.h"
#include "platform/process.h"

/* 1 when the bin folder is the system's tools (cmake's folder on PATH). */
int cg_bin_is_system(const char* bin);

/* Copies src; 0 (and an empty dst) when it does not fit. */
int cg_copy(char* dst, size_t cap, const char* src);
/* Copies as much of src as fits. */
void cg_copy_trunc(char* dst, size_t cap, const char* src);
int cg_fmt(char* dst, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int cg_join(char* out, size_t cap, const char* dir, const char* name);
/* The parent folder ("." for a bare name, "/" for the root). */
std::string cg_parent(const std::string& path);
/* The path made absolute against the working folder (empty when it cannot be). */
std::string cg_absolute(const char* path);
/* realpath's answer, whole (empty when it has none). */
std::string cg_real_path(const char* path);
/* What a symbolic link names, whole (empty when path is no link). */
std::string cg_link_target(const char* path);
/* 1, said on standard error with the reason, when the system cannot take
 * the path by name (what names it: "project root", ...). */
int cg_refused(const char* what, const std::string& path);
/* Forgets every path of the module state. */
void cg_clear_paths(void);
int cg_is_link(const char* path);
void cg_remove_tree(const char* path);
void cg_report(SetupProgressFn progress, void* user, float fraction, const char* text);
int cg_env_flag(const char* name);
const char* cg_force_setup_env(void);
void cg_set_config(const CodegenHostConfig* cfg);
int cg_read_version_value(const char* pack_root, char* out, size_t cap, size_t max_read);

/* Children: the activation's environment over ours plus extra entries. */
std::vector<std::string> cg_child_env(const std::vector<std::string>& extra);
std::vector<const char*> cg_ptrs(const std::vector<std::string>& v);
int cg_resolve_program(const char* name, std::string& out);
/* A child that ends with us unless outlives (or new_session) is set, for
 * one that takes over from us (platform_process_spawn). */
int cg_spawn(const char* const* argv, const char* cwd, int out_fd, int err_fd, int new_session, int outlives,
             const std::vector<std::string>& extra_env, int64_t* pid);
/* Runs a child in a process group of its own with its standard output (and
 * error, with with_stderr) on a pipe, hands its output over line by line
 * (carriage returns dropped, a line cut at max_len bytes, a last line
 * without its newline handed over too; on_line answering 0 stops the
 * reading, not the wait) and judges it by its exit: once it has exited,
 * nothing it left behind can hold the caller (platform_process_watch).
 * limit_ms > 0 kills the group after that long. Returns 1 with *exit_code
 * (-1 when a signal ended it), 0 when it could not start, -1 without a
 * pipe. */
int cg_run_lines(const char* const* argv, const char* cwd, int with_stderr, size_t max_len, uint64_t limit_ms,
                 int (*on_line)(const char* line, void* user), void* user, int* exit_code);
int cg_run_quiet(const char* const* argv, const char* cwd, int* exit_code);
/* A tool run to its end, its standard output and error collected. */
struct CgToolRun {
    int start_error = 0;       /* errno of a start that failed: nothing ran */
    PlatformChildEnd end = {}; /* how it ended, once it ran */
    std::string output;        /* what it wrote, at most the bytes asked for */
};
/* Runs argv (a bare name looked up on the children's PATH) with the
 * children's environment plus extra entries. 1 when it ran, 0 when it
 * could not start (ENOENT when there is no such program). */
int cg_run_tool(const char* const* argv, const std::vector<std::string>& extra_env, size_t max_output, CgToolRun* run);

/* Generated sources are missing under the known project root. */
int cg_sources_missing_now(void);
/* Forgets the helper's environment and releases its lock. */
void cg_reset_helper(void);
/* Forgets what the toolchain checks said. */
void cg_reset_toolchain(void);

#endif
