/* Helpers shared by the launcher model's sources. */
#ifndef KESTROVAN_LAUNCHER_LAUNCHER_MODEL_INTERNAL_H
#define KESTROVAN_LAUNCHER_LAUNCHER_MODEL_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "launcher/launcher_model.h"

/* Copies at most size - 1 bytes of src (null copies nothing) and always
 * terminates. */
void lm_copy_text(char* dst, size_t size, const char* src);

/* A path the model takes is kept whole. One the system cannot open whole
 * (longer than PATH_MAX, or a name in it longer than NAME_MAX) is refused:
 * named on standard error as "<what> <path> refused: <reason>", and the
 * caller keeps what it had. True when refused. */
bool lm_path_refused(const char* what, const char* path);
/* Stores path in a field of size bytes whole, or refuses it: one the system
 * cannot open whole, or longer than the field (the fields of the other
 * consoles' settings hold 511 bytes), is named on standard error as
 * "<what> <path> refused: <reason>" and the field keeps what it had. A
 * null path stores "". True when stored. */
bool lm_take_path(char* field, size_t size, const char* path, const char* what);
/* The same for a file the game saves (a memory card), which also needs room
 * for the temporary name a save writes first (platform_saved_path_refusal):
 * the reason, or null when the path is taken. */
const char* lm_saved_path_refusal(const char* what, const char* path);

inline int32_t lm_clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

inline bool lm_has_text(const char* s) { return s && s[0] != '\0'; }

/* Effective path of roster disc i (override, else default, else ""). */
const char* lm_disc_effective_path(const LauncherModel* m, int32_t i);

/* 1 when path is non-empty and opens for reading. */
int32_t lm_file_readable(const char* path);

/* Pad-mode rule by source for one player index. */
void lm_apply_source_pad_mode(LauncherModel* m, int32_t p);

/* Player 1's default key names for the first twelve buttons. */
extern const char* const kP1Defaults[12];

/* After a failed generate or build, and when nothing can be generated: the
 * BIOS a confirmation replaced comes back (nothing happens unless armed). */
void lm_restore_bios(LauncherModel* m);

/* The one setup job of the process, shared by the launcher's main thread
 * and one worker thread. The worker writes ok, out_path and message without
 * the lock and then publishes them with a release store of done; the poll
 * reads them only after an acquire load of done has seen 1. The callback is
 * copied in at the start so the worker never reads the model, which may be
 * gone before a job ends. */
struct PrepJob {
    LauncherModel* model; /* null: no job pending */
    std::string src_path;
    std::string out_path;
    char message[256];
    char progress_text[256];
    std::string toolchain_zip;
    float progress;
    int32_t kind;
    int32_t toolchain_mode;
    int32_t ok;
    std::atomic<int32_t> done;
    int32_t progress_dirty;
    DudedoLauncherSetupJobFn job_fn;
    DudedoLauncherPrepareDiscFn prepare_fn;
    DudedoLauncherEnsureToolchainFn ensure_fn;
};

/* PrepJobKind */
enum { PREP_KIND_PREPARE = 0, PREP_KIND_REBUILD = 1, PREP_KIND_TOOLCHAIN = 2, PREP_KIND_PGO = 3, PREP_KIND_FMV_TIMING = 4 };

extern PrepJob g_prep_job;
extern std::mutex g_prep_lock;

/* 1 once the current job's worker has published its result. */
int32_t prep_job_finished(void);
/* Test seam: starts the worker for the job; false means no thread could be
 * started. Null restores the real starter. */
void prep_set_thread_starter_for_tests(bool (*start)(PrepJob* job));

#endif
