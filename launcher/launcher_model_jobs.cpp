/* Setup jobs: generating the game's sources, rebuilding, the FMV passes and
 * installing the build tools, each on a detached worker thread that calls
 * the host's callback while the launcher keeps drawing and polls the job
 * once per frame. */
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "launcher/launcher_model_internal.h"
#include "platform/crash.h"

// Static storage starts zeroed, so model is null and job_running sees no job before the first
// start.
PrepJob g_prep_job;
// Guards the model pointer and the progress fields while a worker runs. It is not recursive, so
// nothing that takes it may be called with it held.
std::mutex g_prep_lock;

/* --- The worker --- */

void prep_progress_cb(void* user, float fraction, const char* text)
{
    // Runs on the worker thread, inside the host's callback. It never touches the model: it leaves
    // the progress in the record, and launcher_model_poll_prepare_disc carries it over on the
    // launcher's thread.
    if (!user)
        return;
    PrepJob* job = (PrepJob*)user;
    std::lock_guard<std::mutex> lock(g_prep_lock);
    job->progress = fraction;
    // Empty text keeps the previous one, so a host can report a new fraction alone.
    if (text && text[0] != '\0')
        lm_copy_text(job->progress_text, sizeof job->progress_text, text);
    job->progress_dirty = 1;
}

// Calls the host callback that fits the job's kind and leaves the outcome in ok, out_path and
// message. It relies on prep_thread_main having set ok to 0, so a missing callback only has to
// write its message. A callback's nonzero return means success.
static void prep_run_job(PrepJob* job)
{
    // The hosts' callbacks answer a path into a buffer of the size they are
    // given (their C signature); one that does not fit is refused there by
    // name, never cut.
    char out_path[LAUNCHER_PATH_BYTES] = "";
    const size_t out_size = sizeof out_path;
    const size_t message_size = sizeof job->message;
    switch (job->kind) {
    case PREP_KIND_TOOLCHAIN:
        // An empty zip path is handed over as null, which is the case for both download modes,
        // because the start copies the zip path for mode 0 alone.
        if (!job->ensure_fn) {
            lm_copy_text(job->message, message_size, "No toolchain ensure callback.");
        } else if (job->ensure_fn(job->toolchain_mode, job->toolchain_zip.empty() ? nullptr : job->toolchain_zip.c_str(),
                                  job->message, message_size, prep_progress_cb, job) != 0) {
            job->ok = 1;
            // This job has no file to name, so a fixed word stands in the answer; toolchain_result
            // looks at ok and message only.
            lm_copy_text(out_path, out_size, "ok");
        }
        break;
    case PREP_KIND_REBUILD:
    case PREP_KIND_PGO:
    case PREP_KIND_FMV_TIMING:
        if (!job->job_fn) {
            lm_copy_text(job->message, message_size,
                         job->kind == PREP_KIND_REBUILD ? "No rebuild callback."
                         : job->kind == PREP_KIND_PGO   ? "No PGO optimize callback."
                                                        : "No FMV timing optimize callback.");
        } else if (job->job_fn(job->src_path.c_str(), out_path, out_size, job->message, message_size,
                               prep_progress_cb, job) != 0) {
            job->ok = 1;
        }
        break;
    default:
        // The callback that reports progress is preferred. The older-style prepare_fn has no
        // progress parameters, so the label and progress set at the start stay until it returns.
        if (job->job_fn) {
            job->ok = job->job_fn(job->src_path.c_str(), out_path, out_size, job->message, message_size,
                                  prep_progress_cb, job) != 0;
        } else if (job->prepare_fn) {
            job->ok = job->prepare_fn(job->src_path.c_str(), out_path, out_size, job->message, message_size) != 0;
        } else {
            lm_copy_text(job->message, message_size, "No prepare callback.");
        }
        break;
    }
    // An answer left unterminated is no path: the job fails rather than
    // take one cut at the buffer's end.
    const size_t len = strnlen(out_path, sizeof out_path);
    if (len == sizeof out_path) {
        job->ok = 0;
        lm_copy_text(job->message, message_size, "The job's answer does not fit the launcher.");
        return;
    }
    job->out_path.assign(out_path, len);
}

// Clears the answer as well as ok, so a job that threw halfway leaves no path behind.
static void prep_fail_job(PrepJob* job, const char* message)
{
    job->ok = 0;
    job->out_path.clear();
    lm_copy_text(job->message, sizeof job->message, message);
}

// Body of the worker thread. It clears the results, runs the job, turns any exception into a
// failed result and sets done at the very end. That order matters: once done is 1 the poll may
// read the results and a new start may clear the record.
int32_t prep_thread_main(void* arg)
{
    platform_crash_thread_init();
    PrepJob* job = (PrepJob*)arg;
    job->out_path.clear();
    job->message[0] = '\0';
    job->ok = 0;
    const size_t message_size = sizeof job->message;
    /* Nothing a job throws may end the launcher: the job fails and says
     * why, and the player can try again. */
    try {
        prep_run_job(job);
    } catch (const std::bad_alloc&) {
        prep_fail_job(job, "Not enough memory to finish the job.");
    } catch (const std::exception& e) {
        // Sized like the message field, so snprintf cuts a long exception text here and the copy
        // that follows fits.
        char text[sizeof job->message];
        std::snprintf(text, sizeof text, "The job failed: %s", e.what());
        prep_fail_job(job, text);
    } catch (...) {
        prep_fail_job(job, "The job failed with an unexpected error.");
    }
    /* Callbacks may leave their texts unterminated at the buffer's end. */
    job->message[message_size - 1] = '\0';
    /* The last touch of the record: everything above is published with it. */
    job->done.store(1, std::memory_order_release);
    return 0;
}

// The thread is detached, so nobody joins it and completion is known through done alone.
// std::thread throws system_error when no thread can be created; that becomes false, so
// launch_worker can undo the start.
static bool start_thread(PrepJob* job)
{
    try {
        std::thread(prep_thread_main, (void*)job).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

static bool (*s_thread_starter)(PrepJob*) = start_thread;

void prep_set_thread_starter_for_tests(bool (*start)(PrepJob* job)) { s_thread_starter = start ? start : start_thread; }

// The acquire load pairs with the worker's release store: a caller that sees 1 also sees the
// results written before it.
int32_t prep_job_finished(void) { return g_prep_job.done.load(std::memory_order_acquire); }

/* --- Starting --- */

/* A job is running in this model, or a worker (of any model) has not yet
 * finished with the record: the record must not be cleared under it. */
static bool job_running(const LauncherModel* m)
{
    // The model stays busy until its poll has taken the result, so a job that has finished but was
    // not yet polled still counts as running here.
    if (m->job_busy)
        return true;
    std::lock_guard<std::mutex> lock(g_prep_lock);
    return g_prep_job.model != nullptr && !g_prep_job.done.load(std::memory_order_acquire);
}

// Claims the shared record for a new job and wipes what the last one left. Call it only once no
// worker is using the record, and before setting callbacks, the toolchain mode or the zip path,
// since it resets all of them.
static void clear_record(LauncherModel* m, int32_t kind, const char* src)
{
    PrepJob& j = g_prep_job;
    std::lock_guard<std::mutex> lock(g_prep_lock);
    j.model = m;
    j.src_path.clear();
    j.out_path.clear();
    j.toolchain_zip.clear();
    j.message[0] = j.progress_text[0] = '\0';
    // A negative fraction means none was reported; the poll copies only values from 0 up.
    j.progress = -1.0f;
    j.kind = kind;
    j.toolchain_mode = 0;
    j.ok = 0;
    // Relaxed is enough, because the worker does not exist yet and starting a thread makes all
    // earlier writes visible to it.
    j.done.store(0, std::memory_order_relaxed);
    j.progress_dirty = 0;
    j.job_fn = nullptr;
    j.prepare_fn = nullptr;
    j.ensure_fn = nullptr;
    // A refused path leaves src_path empty instead of shortened.
    if (!lm_path_refused("disc", src))
        j.src_path = src ? src : "";
}

static const char* label_or(const char* label, const char* fallback)
{
    return lm_has_text(label) ? label : fallback;
}

// Puts the model in its busy state and wipes the last job's status. It must come before
// launch_worker, which takes job_busy and the label back when the thread fails to start.
static void show_busy(LauncherModel* m, const char* label)
{
    m->job_busy = 1;
    m->job_spinner = 0.0f;
    m->job_progress = -1.0f;
    m->job_status[0] = '\0';
    lm_copy_text(m->job_label, sizeof m->job_label, label);
}

static void launch_worker(LauncherModel* m)
{
    if (s_thread_starter(&g_prep_job))
        return;
    {
        std::lock_guard<std::mutex> lock(g_prep_lock);
        // With model null again, job_running no longer sees a pending job and the player can
        // retry.
        g_prep_job.model = nullptr;
    }
    m->job_busy = 0;
    lm_copy_text(m->job_status, sizeof m->job_status, "Failed to start prepare thread.");
    m->job_label[0] = '\0';
}

/* Steps 2 to 4 of every start of a generate, rebuild or FMV job. */
static void start_job(LauncherModel* m, int32_t kind, const char* src, const char* title, const char* busy_label)
{
    clear_record(m, kind, src);
    // These writes need no lock, as the worker starts only in launch_worker below. Callbacks are
    // copied into the record because the worker must not read the model.
    g_prep_job.job_fn = kind == PREP_KIND_PREPARE  ? m->prepare_disc_progress
                        : kind == PREP_KIND_REBUILD ? m->rebuild_game
                        : kind == PREP_KIND_PGO     ? m->pgo_optimize
                                                    : m->fmv_timing_optimize;
    g_prep_job.prepare_fn = kind == PREP_KIND_PREPARE ? m->prepare_disc : nullptr;
    show_busy(m, busy_label);
    // An empty title clears one left by an FMV pass or a toolchain install; null would keep it.
    if (title)
        lm_copy_text(m->job_title, sizeof m->job_title, title);
    launch_worker(m);
}

void launcher_model_start_prepare_disc(LauncherModel* m, const char* path)
{
    // Either prepare callback will do. A running job, a missing callback or an empty path makes
    // the call do nothing.
    if (!m || job_running(m) || (!m->prepare_disc_progress && !m->prepare_disc) || !lm_has_text(path))
        return;
    if (lm_path_refused("disc", path))
        return;
    // The path may be the model's own field, which the ROM change rewrites.
    const std::string chosen = path;
    // The ROM is set only when the text differs, so starting again on the current disc does not go
    // through a ROM change.
    if (m->rom_path[0] == '\0' || chosen != m->rom_path)
        launcher_model_set_rom(m, chosen.c_str());
    lm_persist_setup_sidecars(m);
    start_job(m, PREP_KIND_PREPARE, chosen.c_str(), "", label_or(m->generate_busy_label, "Preparing disc image…"));
}

void launcher_model_start_rebuild(LauncherModel* m)
{
    if (!m || job_running(m) || !m->rebuild_game)
        return;
    // Rebuilding works on the chosen ROM, so without one the player gets a status message and no
    // job starts.
    if (m->rom_path[0] == '\0') {
        lm_copy_text(m->job_status, sizeof m->job_status, "Select a ROM before rebuilding.");
        return;
    }
    start_job(m, PREP_KIND_REBUILD, m->rom_path, "", label_or(m->rebuild_busy_label, "Building game…"));
}

/* The FMV passes start from their confirmation dialog, on the chosen disc. */
static void start_confirmed(LauncherModel* m, DudedoLauncherSetupJobFn fn, uint8_t* confirm_open, int32_t kind,
                            const char* no_disc, const char* title, const char* busy_label)
{
    if (!m || job_running(m) || !fn)
        return;
    *confirm_open = 0;
    // The dialog is closed by now, so without a disc the reason goes to job_status and the pass
    // has to be requested again.
    if (m->rom_path[0] == '\0') {
        lm_copy_text(m->job_status, sizeof m->job_status, no_disc);
        return;
    }
    start_job(m, kind, m->rom_path, title, busy_label);
}

void launcher_model_request_pgo_optimize(LauncherModel* m)
{
    // Opens the dialog only. Accepting it checks for a running job again, since one may have
    // started while the dialog was open.
    if (m && !job_running(m) && m->pgo_optimize)
        m->pgo_confirm_open = 1;
}

void launcher_model_pgo_confirm_cancel(LauncherModel* m)
{
    if (m)
        m->pgo_confirm_open = 0;
}

void launcher_model_pgo_confirm_accept(LauncherModel* m)
{
    if (m)
        start_confirmed(m, m->pgo_optimize, &m->pgo_confirm_open, PREP_KIND_PGO,
                        "Select a disc image before optimizing FMV.", "Optimize FMV Playback",
                        label_or(m->pgo_busy_label, "Optimizing FMV (instrument → train → rebuild)…"));
}

void launcher_model_request_fmv_timing_optimize(LauncherModel* m)
{
    if (m && !job_running(m) && m->fmv_timing_optimize)
        m->fmv_timing_confirm_open = 1;
}

void launcher_model_fmv_timing_confirm_cancel(LauncherModel* m)
{
    if (m)
        m->fmv_timing_confirm_open = 0;
}

void launcher_model_fmv_timing_confirm_accept(LauncherModel* m)
{
    if (m)
        start_confirmed(m, m->fmv_timing_optimize, &m->fmv_timing_confirm_open, PREP_KIND_FMV_TIMING,
                        "Select a disc image before applying FMV timing.", "Apply FMV Timing Opt",
                        label_or(m->fmv_timing_busy_label, "Regenerating sources and rebuilding…"));
}

/* --- The build-tools step --- */

static bool update_wanted(const LauncherModel* m)
{
    return m->toolchain_update_pending && !m->toolchain_update_skipped;
}

int32_t launcher_model_can_advance_toolchain(const LauncherModel* m)
{
    if (!m || !m->toolchain_step)
        return 1;
    if (m->job_busy)
        return 0;
    // Either the tools are ready with no update wanted, or there is a way to get them. For
    // example, ready tools with a pending update, no automatic download and no zip give 0 until
    // the update is skipped.
    return (m->toolchain_ready && !update_wanted(m)) || m->toolchain_auto_download || m->toolchain_zip_path[0] != '\0';
}

void launcher_model_skip_toolchain_update(LauncherModel* m)
{
    // Skipping makes sense only with working tools to fall back on, so it is ignored while
    // toolchain_ready is 0.
    if (!m || !m->toolchain_step || !m->toolchain_ready || !m->toolchain_update_pending)
        return;
    m->toolchain_update_skipped = 1;
    m->wizard_step = 1;
    lm_copy_text(m->job_label, sizeof m->job_label, "Keeping current toolchain — continue with BIOS and disc.");
    m->job_status[0] = '\0';
}

static void use_existing_toolchain(LauncherModel* m)
{
    m->toolchain_ready = 1;
    m->toolchain_note[0] = '\0';
    m->wizard_step = 1;
    lm_copy_text(m->job_label, sizeof m->job_label, "Using existing portable toolchain.");
    m->job_status[0] = '\0';
}

// Tries the cheapest way first: no step needed, tools already marked ready, tools the host finds
// ready, and only then an install. A wanted update passes over both ready checks, as the tools in
// place are the ones to replace.
void launcher_model_start_ensure_toolchain(LauncherModel* m)
{
    if (!m || job_running(m))
        return;
    if (!m->toolchain_step) {
        m->toolchain_ready = 1;
        m->wizard_step = 1;
        return;
    }
    const bool update = update_wanted(m);
    if (!update && m->toolchain_ready) {
        use_existing_toolchain(m);
        return;
    }
    if (!m->toolchain_ready && m->toolchain_is_ready && m->toolchain_is_ready() != 0 && !update) {
        use_existing_toolchain(m);
        return;
    }
    // Checked after the ready cases, so a host without an install callback can still go on with
    // existing tools.
    if (!m->ensure_toolchain) {
        lm_copy_text(m->job_status, sizeof m->job_status, "Toolchain install is not available in this build.");
        return;
    }
    // 2 downloads an update, 1 downloads a first install and 0 installs from the zip. Automatic
    // download wins when a zip is chosen too, and an update from a zip still uses 0.
    int32_t mode;
    if (m->toolchain_auto_download) {
        mode = update ? 2 : 1;
    } else if (m->toolchain_zip_path[0] != '\0') {
        mode = 0;
    } else {
        lm_copy_text(m->job_status, sizeof m->job_status,
                     "Select a cmake-clang-v1 toolchain zip, or enable automatic download.");
        return;
    }
    clear_record(m, PREP_KIND_TOOLCHAIN, "");
    g_prep_job.toolchain_mode = mode;
    g_prep_job.ensure_fn = m->ensure_toolchain;
    if (mode == 0)
        g_prep_job.toolchain_zip = m->toolchain_zip_path;
    show_busy(m, mode == 2   ? "Downloading toolchain update…"
                 : mode == 1 ? "Downloading portable cmake/clang…"
                             : "Installing toolchain from zip…");
    lm_copy_text(m->job_title, sizeof m->job_title, update ? "Updating build tools…" : "Installing build tools…");
    launch_worker(m);
}

/* --- The poll --- */

static void reopen_wizard_after_failure(LauncherModel* m)
{
    // A failed job brings the wizard back at step 1 if it was waiting on this job or if sources
    // must still be generated. The reopen flag is cleared either way, so it acts once.
    if (m->wizard_reopen_after_bios || m->generate_required) {
        m->wizard_open = 1;
        m->wizard_step = 1;
    }
    m->wizard_reopen_after_bios = 0;
}

/* A BIOS change confirmed before the job becomes final. */
static void settle_bios(LauncherModel* m)
{
    // Disarming is what makes the change final: lm_restore_bios does nothing unless armed, so a
    // later failure cannot bring the old BIOS back.
    if (!m->bios_restore_armed)
        return;
    m->bios_pending_path[0] = '\0';
    m->bios_saved_path[0] = '\0';
    m->bios_restore_armed = 0;
    lm_persist_setup_sidecars(m);
}

static void toolchain_result(LauncherModel* m, int32_t ok, const char* message)
{
    m->job_title[0] = '\0';
    if (ok) {
        m->toolchain_ready = 1;
        // Clearing both update flags makes update_wanted false, so with the tools ready the wizard
        // can advance.
        m->toolchain_update_pending = 0;
        m->toolchain_update_skipped = 0;
        m->toolchain_note[0] = '\0';
        m->wizard_step = 1;
        m->job_status[0] = '\0';
        lm_copy_text(m->job_label, sizeof m->job_label, "Build tools ready — continue with BIOS and disc.");
        return;
    }
    m->job_label[0] = '\0';
    lm_copy_text(m->job_status, sizeof m->job_status, message[0] ? message : "Toolchain install failed.");
}

static void build_result(LauncherModel* m, int32_t kind, int32_t ok, const char* out, const char* message)
{
    // Success needs both ok and a path; a job that reports success without naming a program is
    // handled as a failure.
    if (ok && out[0] != '\0') {
        /* The program to start after the build, whole: a cut name would
         * start another program and put the setup sidecars beside it. */
        if (!lm_take_path(m->relaunch_path, sizeof m->relaunch_path, out, "built program"))
            m->relaunch_path[0] = '\0';
        settle_bios(m);
        m->wizard_reopen_after_bios = 0;
        // settle_bios writes the sidecars only when a BIOS change was armed, so this call covers
        // builds without one. Both run after relaunch_path is set.
        lm_persist_setup_sidecars(m);
        m->build_done = 1;
        m->job_status[0] = '\0';
        const char* done = kind == PREP_KIND_REBUILD ? label_or(m->rebuild_done_label, "Build complete.")
                           : kind == PREP_KIND_PGO   ? label_or(m->pgo_done_label, "FMV optimize complete.")
                                                     : label_or(m->fmv_timing_done_label, "FMV timing applied.");
        lm_copy_text(m->job_label, sizeof m->job_label, done);
        // The restart label replaces the done label, and exit_action asks the launcher to leave
        // and relaunch.
        if (m->restart_after_build) {
            lm_copy_text(m->job_label, sizeof m->job_label,
                         kind == PREP_KIND_REBUILD ? "Build complete — restarting…"
                         : kind == PREP_KIND_PGO   ? "FMV optimize complete — restarting…"
                                                   : "FMV timing applied — restarting…");
            m->exit_action = LAUNCHER_EXIT_RELAUNCH;
        }
        return;
    }
    // The previous BIOS returns before the wizard reopens, so the wizard shows the one in effect.
    lm_restore_bios(m);
    m->job_label[0] = '\0';
    const char* fallback = kind == PREP_KIND_REBUILD ? "Rebuild failed."
                           : kind == PREP_KIND_PGO   ? "FMV optimize failed."
                                                     : "FMV timing apply failed.";
    lm_copy_text(m->job_status, sizeof m->job_status, message[0] ? message : fallback);
    reopen_wizard_after_failure(m);
}

static void prepare_result(LauncherModel* m, int32_t ok, const char* out, const char* message)
{
    if (!(ok && out[0] != '\0')) {
        lm_restore_bios(m);
        m->job_label[0] = '\0';
        lm_copy_text(m->job_status, sizeof m->job_status, message[0] ? message : "Disc prepare failed.");
        reopen_wizard_after_failure(m);
        return;
    }
    // The prepared disc becomes the ROM, and a build chained below takes it from rom_path.
    launcher_model_set_rom(m, out);
    m->job_status[0] = '\0';
    if (m->build_after_generate && m->rebuild_game) {
        /* The BIOS change and the wizard stay pending until the build ends;
         * job_busy goes straight back up, so no frame sees an idle job. */
        clear_record(m, PREP_KIND_REBUILD, m->rom_path);
        // The record is free to reuse here: the poll has seen done and set model to null before
        // calling this function.
        g_prep_job.job_fn = m->rebuild_game;
        show_busy(m, label_or(m->rebuild_busy_label, "Building game…"));
        launch_worker(m);
        return;
    }
    // No build follows, so this is the end of the job and the BIOS change becomes final here.
    settle_bios(m);
    m->wizard_reopen_after_bios = 0;
    m->build_done = 1;
    lm_copy_text(m->job_label, sizeof m->job_label, label_or(m->generate_done_label, "Disc ready."));
}

// Moves a job's progress and result from the shared record into the model, and does nothing unless
// this model is busy. It never waits for the worker to finish: while done is 0 it copies any new
// progress and returns.
void launcher_model_poll_prepare_disc(LauncherModel* m)
{
    if (!m || !m->job_busy)
        return;
    // Advances by a fixed amount per call, so the spinner wraps after about fifty polls whatever
    // time they take.
    m->job_spinner += 0.02f;
    if (m->job_spinner > 1.0f)
        m->job_spinner = 0.0f;
    // The result is copied into locals so that the lock is released before the handlers run.
    // prepare_result may start a build, and clear_record takes the same lock, so calling it from
    // inside the block would deadlock.
    int32_t kind, ok;
    std::string out;
    char message[256];
    {
        std::lock_guard<std::mutex> lock(g_prep_lock);
        PrepJob& j = g_prep_job;
        if (j.model != m)
            return;
        // Handled before the done check, so progress reported just before the end still reaches
        // the model.
        if (j.progress_dirty) {
            if (j.progress >= 0.0f)
                m->job_progress = j.progress;
            if (j.progress_text[0] != '\0')
                lm_copy_text(m->job_label, sizeof m->job_label, j.progress_text);
            j.progress_dirty = 0;
        }
        if (!j.done.load(std::memory_order_acquire))
            return;
        kind = j.kind;
        ok = j.ok;
        out = j.out_path;
        lm_copy_text(message, sizeof message, j.message);
        // Marks the result as taken, so it is handled once and the record can serve another job.
        j.model = nullptr;
    }
    // Lowered before the handlers, because prepare_result may raise it again for a chained build;
    // clearing it afterwards would leave that build unpolled.
    m->job_busy = 0;
    m->job_progress = -1.0f;
    if (kind == PREP_KIND_TOOLCHAIN)
        toolchain_result(m, ok, message);
    else if (kind == PREP_KIND_REBUILD || kind == PREP_KIND_PGO || kind == PREP_KIND_FMV_TIMING)
        build_result(m, kind, ok, out.c_str(), message);
    else
        prepare_result(m, ok, out.c_str(), message);
}
