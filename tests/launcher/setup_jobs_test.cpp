// Setup jobs on the real worker thread: fake host callbacks that report
// progress and wait on the test, the poll that takes progress and result,
// chaining a build after a generate, the BIOS put back after a failure, the
// build-tools step, and a record never reused under a running worker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "launcher/launcher_model_internal.h"
#include "launcher_test_util.h"
#include "test_files.h"

namespace {

using kvlaunch::make_model;
using namespace std::chrono_literals;

// A one-shot signal between the test and the fake callback.
class Gate {
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return open_; });
    }
    void reset()
    {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = false;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// What the fake host does: the progress it reports, whether it waits for
// the test between reports, and what it answers.
struct Script {
    bool stepped = false; // wait for `go` after each report
    int ok = 1;
    std::string out; // the test's prepared image unless a case sets it
    std::string message;
    int calls = 0;
    std::string last_src;
    int last_mode = -1;
    std::string last_zip;
    bool fill_answer = false; // answer with a full buffer and no end
};
Script g_script;
Gate g_reported, g_go;

void report(SetupProgressFn progress, void* user, float fraction, const char* text)
{
    progress(user, fraction, text);
    if (g_script.stepped) {
        g_reported.open();
        g_go.wait();
        g_go.reset();
    }
}

int32_t fake_job(const char* src, char* out, size_t out_size, char* message, size_t message_size,
                 SetupProgressFn progress, void* user)
{
    ++g_script.calls;
    g_script.last_src = src;
    report(progress, user, 0.25f, "quarter");
    report(progress, user, -1.0f, "a log line");
    std::this_thread::sleep_for(2ms);
    std::snprintf(out, out_size, "%s", g_script.out.c_str());
    if (g_script.fill_answer)
        std::memset(out, 'x', out_size);
    std::snprintf(message, message_size, "%s", g_script.message.c_str());
    return g_script.ok;
}

int32_t fake_ensure(int32_t mode, const char* zip, char* message, size_t message_size, SetupProgressFn progress,
                    void* user)
{
    ++g_script.calls;
    g_script.last_mode = mode;
    g_script.last_zip = zip ? zip : "(null)";
    progress(user, 0.5f, "unpacking");
    std::snprintf(message, message_size, "%s", g_script.message.c_str());
    return g_script.ok;
}

int32_t tools_ready() { return 1; }
int32_t tools_missing() { return 0; }

class SetupJobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_script = Script{};
        g_script.out = prepared_image();
        g_reported.reset();
        g_go.reset();
        gi_ = kvlaunch::psx_info();
        gi_.setup_host = 1;
        gi_.prepare_disc_progress = fake_job;
        gi_.rebuild_game = fake_job;
        gi_.pgo_optimize = fake_job;
        gi_.fmv_timing_optimize = fake_job;
        gi_.ensure_toolchain = fake_ensure;
        launcher_model_init(m_.get(), nullptr, &gi_, nullptr);
    }
    void TearDown() override
    {
        // Never leave a worker behind for the next test.
        g_script.stepped = false;
        g_go.open();
        finish();
        prep_set_thread_starter_for_tests(nullptr);
    }
    // Waits for the worker, without polling.
    void wait_worker()
    {
        for (int i = 0; i < 10000 && g_prep_job.model != nullptr && !prep_job_finished(); ++i)
            std::this_thread::sleep_for(1ms);
    }
    // Polls as frames would until the job is idle.
    void finish(LauncherModel* m = nullptr)
    {
        m = m ? m : m_.get();
        for (int i = 0; i < 10000 && m->job_busy; ++i) {
            launcher_model_poll_prepare_disc(m);
            if (m->job_busy)
                std::this_thread::sleep_for(1ms);
        }
        wait_worker();
    }
    // A game the build answers with: the model stores its setup files
    // beside it, so it lies in the test's executable folder.
    std::string built_game() const { return folders_.exe().path("kestrovan"); }
    // The image a prepare answers with: the model stores its setup files
    // beside what a job answers too, so it lies in the test's own folder
    // (the suite runs as root).
    std::string prepared_image() const { return folders_.exe().path("prepared.bin"); }
    kvlaunch::WorkFolders folders_;
    DudedoLauncherCGameInfo gi_;
    std::unique_ptr<LauncherModel> m_ = make_model();
};

TEST_F(SetupJobs, ProgressReachesThePollAndANegativeFractionOnlyChangesTheLabel)
{
    g_script.stepped = true;
    launcher_model_start_prepare_disc(m_.get(), "/games/dump.iso");
    ASSERT_EQ(m_->job_busy, 1);
    EXPECT_STREQ(m_->job_label, "Preparing disc image…");
    EXPECT_STREQ(m_->rom_path, "/games/dump.iso");

    ASSERT_TRUE(g_reported.wait());
    g_reported.reset();
    launcher_model_poll_prepare_disc(m_.get());
    EXPECT_FLOAT_EQ(m_->job_progress, 0.25f);
    EXPECT_STREQ(m_->job_label, "quarter");
    EXPECT_EQ(m_->job_busy, 1);

    g_go.open();
    ASSERT_TRUE(g_reported.wait());
    launcher_model_poll_prepare_disc(m_.get());
    EXPECT_FLOAT_EQ(m_->job_progress, 0.25f);
    EXPECT_STREQ(m_->job_label, "a log line");
    EXPECT_GT(m_->job_spinner, 0.0f);

    // Another model's poll only turns its spinner.
    auto other = make_model();
    launcher_model_init(other.get(), nullptr, &gi_, nullptr);
    other->job_busy = 1;
    launcher_model_poll_prepare_disc(other.get());
    EXPECT_EQ(g_prep_job.model, m_.get());
    EXPECT_FLOAT_EQ(other->job_spinner, 0.02f);
    other->job_busy = 0;

    g_go.open();
    finish();
    EXPECT_EQ(g_script.last_src, "/games/dump.iso");
    EXPECT_EQ(std::string(m_->rom_path), prepared_image());
    EXPECT_STREQ(m_->job_label, "Disc ready.");
    EXPECT_EQ(m_->build_done, 1);
    EXPECT_FLOAT_EQ(m_->job_progress, -1.0f);
}

TEST_F(SetupJobs, OnePollTakesTheLastProgressAndTheResult)
{
    launcher_model_start_rebuild(m_.get());
    EXPECT_STREQ(m_->job_status, "Select a ROM before rebuilding.");
    EXPECT_EQ(m_->job_busy, 0);

    launcher_model_set_rom(m_.get(), "/games/game.bin");
    g_script.out = built_game();
    launcher_model_start_rebuild(m_.get());
    ASSERT_EQ(m_->job_busy, 1);
    wait_worker();
    ASSERT_TRUE(prep_job_finished());
    {
        std::lock_guard<std::mutex> lock(g_prep_lock);
        ASSERT_EQ(g_prep_job.progress_dirty, 1);
    }
    launcher_model_poll_prepare_disc(m_.get());
    EXPECT_EQ(m_->job_busy, 0);
    EXPECT_EQ(g_prep_job.progress_dirty, 0);
    EXPECT_EQ(g_prep_job.model, nullptr);
    EXPECT_EQ(std::string(m_->relaunch_path), built_game());
    EXPECT_STREQ(m_->job_label, "Build complete.");
    EXPECT_EQ(m_->exit_action, 0);
}

// A build whose program lies in a long folder: the relaunch target is that
// program by its whole name, and the setup sidecars land beside it, never
// in a folder named by a cut of its name.
TEST_F(SetupJobs, BuiltProgramInALongFolderIsKeptWholeAndItsSidecarsLandBesideIt)
{
    const std::string folder = kvtest::long_folder_path(folders_.exe().dir(), 1100);
    ASSERT_FALSE(folder.empty());
    const std::string game = folder + "/kestrovan";
    launcher_model_set_rom(m_.get(), "/games/game.bin");
    g_script.out = game;
    launcher_model_start_rebuild(m_.get());
    finish();
    EXPECT_EQ(std::string(m_->relaunch_path), game);
    EXPECT_EQ(kvtest::read_file(folder + "/rom.cfg"), "/games/game.bin\n");
    EXPECT_EQ(kvtest::read_file(folder + "/disc.cfg"), "/games/game.bin\n");
    // Nothing beside a cut of the folder's name.
    const std::string cut = folder.substr(0, 511);
    EXPECT_EQ(access(cut.substr(0, cut.rfind('/')).append("/rom.cfg").c_str(), F_OK), -1);
}

// A host that fills the answer's buffer to its end without ending the
// text answers no path: the job fails and says so, and no program of a
// name cut at the buffer's end is started.
TEST_F(SetupJobs, AnAnswerLeftUnterminatedFailsTheJob)
{
    gi_.restart_after_build = 1;
    launcher_model_init(m_.get(), nullptr, &gi_, nullptr);
    launcher_model_set_rom(m_.get(), "/games/game.bin");
    g_script.fill_answer = true;
    launcher_model_start_rebuild(m_.get());
    finish();
    EXPECT_STREQ(m_->job_status, "The job's answer does not fit the launcher.");
    EXPECT_EQ(std::string(m_->relaunch_path), "");
    EXPECT_EQ(m_->build_done, 0);
    EXPECT_EQ(m_->exit_action, 0);
}

TEST_F(SetupJobs, GenerateChainsTheBuildInTheSamePollAndTheBuildSettlesTheBios)
{
    gi_.build_after_generate = 1;
    gi_.restart_after_build = 1;
    gi_.generate_done_label = "Generated.";
    launcher_model_init(m_.get(), nullptr, &gi_, nullptr);
    // A BIOS confirmed before the generate.
    std::snprintf(m_->bios_saved_path, sizeof m_->bios_saved_path, "/bios/old.bin");
    std::snprintf(m_->settings.bios_path, sizeof m_->settings.bios_path, "/bios/new.bin");
    m_->bios_restore_armed = 1;

    launcher_model_start_prepare_disc(m_.get(), "/games/dump.iso");
    wait_worker();
    launcher_model_poll_prepare_disc(m_.get());
    // Straight from the generate into the build: never idle in between.
    EXPECT_EQ(m_->job_busy, 1);
    EXPECT_EQ(g_prep_job.kind, PREP_KIND_REBUILD);
    EXPECT_EQ(std::string(g_prep_job.src_path), prepared_image());
    EXPECT_EQ(m_->bios_restore_armed, 1);
    EXPECT_EQ(m_->build_done, 0);

    g_script.out = built_game();
    finish();
    EXPECT_EQ(g_script.calls, 2);
    EXPECT_EQ(m_->bios_restore_armed, 0);
    EXPECT_STREQ(m_->settings.bios_path, "/bios/new.bin");
    EXPECT_STREQ(m_->bios_saved_path, "");
    EXPECT_EQ(std::string(m_->relaunch_path), built_game());
    EXPECT_STREQ(m_->job_label, "Build complete — restarting…");
    EXPECT_EQ(m_->exit_action, LAUNCHER_EXIT_RELAUNCH);
}

TEST_F(SetupJobs, FailedBuildPutsTheBiosBackAndReopensTheWizard)
{
    gi_.generate_required = 1;
    gi_.build_after_generate = 1;
    launcher_model_init(m_.get(), nullptr, &gi_, nullptr);
    std::snprintf(m_->bios_saved_path, sizeof m_->bios_saved_path, "/bios/old.bin");
    std::snprintf(m_->settings.bios_path, sizeof m_->settings.bios_path, "/bios/new.bin");
    m_->bios_restore_armed = 1;
    m_->wizard_reopen_after_bios = 1;

    launcher_model_start_prepare_disc(m_.get(), "/games/dump.iso");
    wait_worker();
    launcher_model_poll_prepare_disc(m_.get()); // the generate succeeds and chains
    g_script.ok = 0;
    finish();
    EXPECT_STREQ(m_->job_status, "Rebuild failed.");
    EXPECT_STREQ(m_->settings.bios_path, "/bios/old.bin");
    EXPECT_EQ(m_->bios_restore_armed, 0);
    EXPECT_EQ(m_->wizard_open, 1);
    EXPECT_EQ(m_->wizard_step, 1);
    EXPECT_EQ(m_->wizard_reopen_after_bios, 0);
}

// Each kind's failure: the callback's own message, else the kind's text.
TEST_F(SetupJobs, FailureTexts)
{
    launcher_model_set_rom(m_.get(), "/games/game.bin");
    const struct {
        void (*start)(LauncherModel*);
        int ok;
        const char* out;
        const char* message;
        const char* status;
    } cases[] = {
        {[](LauncherModel* m) { launcher_model_start_prepare_disc(m, "/games/d.iso"); }, 0, "", "", "Disc prepare failed."},
        // Success without an image counts as failure.
        {[](LauncherModel* m) { launcher_model_start_prepare_disc(m, "/games/d.iso"); }, 1, "", "", "Disc prepare failed."},
        {[](LauncherModel* m) { launcher_model_start_prepare_disc(m, "/games/d.iso"); }, 0, "", "disc unreadable", "disc unreadable"},
        {launcher_model_start_rebuild, 0, "", "", "Rebuild failed."},
        {launcher_model_start_rebuild, 1, "", "cmake: error", "cmake: error"},
        {launcher_model_pgo_confirm_accept, 0, "", "", "FMV optimize failed."},
        {launcher_model_fmv_timing_confirm_accept, 0, "", "", "FMV timing apply failed."},
    };
    for (const auto& c : cases) {
        g_script.ok = c.ok;
        g_script.out = c.out;
        g_script.message = c.message;
        c.start(m_.get());
        ASSERT_EQ(m_->job_busy, 1) << c.status;
        finish();
        EXPECT_STREQ(m_->job_status, c.status);
        EXPECT_STREQ(m_->job_label, "");
        launcher_model_set_rom(m_.get(), "/games/game.bin");
    }

    // A worker without its callback says which one is missing.
    const struct {
        int32_t kind;
        const char* message;
    } missing[] = {{PREP_KIND_PREPARE, "No prepare callback."},
                   {PREP_KIND_REBUILD, "No rebuild callback."},
                   {PREP_KIND_TOOLCHAIN, "No toolchain ensure callback."},
                   {PREP_KIND_PGO, "No PGO optimize callback."},
                   {PREP_KIND_FMV_TIMING, "No FMV timing optimize callback."}};
    for (const auto& c : missing) {
        auto job = std::make_unique<PrepJob>();
        job->kind = c.kind;
        EXPECT_EQ(prep_thread_main(job.get()), 0);
        EXPECT_EQ(job->done.load(), 1);
        EXPECT_EQ(job->ok, 0);
        EXPECT_STREQ(job->message, c.message);
    }
}

// A job that runs out of memory (a hostile pack once did) or throws fails
// that job with a message; the launcher goes on.
TEST_F(SetupJobs, AJobThatThrowsFailsWithAMessage)
{
    const struct {
        int32_t kind;
        DudedoLauncherSetupJobFn job;
        const char* message;
    } cases[] = {
        {PREP_KIND_REBUILD,
         [](const char*, char* out, size_t, char*, size_t, SetupProgressFn, void*) -> int32_t {
             std::strcpy(out, "half");
             throw std::bad_alloc();
         },
         "Not enough memory to finish the job."},
        {PREP_KIND_PREPARE,
         [](const char*, char*, size_t, char*, size_t, SetupProgressFn, void*) -> int32_t {
             throw std::runtime_error("disc vanished");
         },
         "The job failed: disc vanished"},
        {PREP_KIND_PGO, [](const char*, char*, size_t, char*, size_t, SetupProgressFn, void*) -> int32_t { throw 7; },
         "The job failed with an unexpected error."},
    };
    for (const auto& c : cases) {
        auto job = std::make_unique<PrepJob>();
        job->kind = c.kind;
        job->job_fn = c.job;
        EXPECT_EQ(prep_thread_main(job.get()), 0);
        EXPECT_EQ(job->done.load(), 1);
        EXPECT_EQ(job->ok, 0);
        EXPECT_EQ(job->out_path, "");
        EXPECT_STREQ(job->message, c.message);
    }
    // The toolchain job, through the same worker.
    auto job = std::make_unique<PrepJob>();
    job->kind = PREP_KIND_TOOLCHAIN;
    job->ensure_fn = [](int32_t, const char*, char*, size_t, SetupProgressFn, void*) -> int32_t {
        throw std::bad_alloc();
    };
    EXPECT_EQ(prep_thread_main(job.get()), 0);
    EXPECT_EQ(job->ok, 0);
    EXPECT_STREQ(job->message, "Not enough memory to finish the job.");
}

TEST_F(SetupJobs, ConfirmationsAndTheirMissingDisc)
{
    launcher_model_request_pgo_optimize(m_.get());
    EXPECT_EQ(m_->pgo_confirm_open, 1);
    launcher_model_pgo_confirm_accept(m_.get());
    EXPECT_EQ(m_->pgo_confirm_open, 0);
    EXPECT_STREQ(m_->job_status, "Select a disc image before optimizing FMV.");
    launcher_model_request_fmv_timing_optimize(m_.get());
    EXPECT_EQ(m_->fmv_timing_confirm_open, 1);
    launcher_model_fmv_timing_confirm_cancel(m_.get());
    EXPECT_EQ(m_->fmv_timing_confirm_open, 0);
    launcher_model_fmv_timing_confirm_accept(m_.get());
    EXPECT_STREQ(m_->job_status, "Select a disc image before applying FMV timing.");

    launcher_model_set_rom(m_.get(), "/games/game.bin");
    launcher_model_pgo_confirm_accept(m_.get());
    EXPECT_STREQ(m_->job_title, "Optimize FMV Playback");
    EXPECT_STREQ(m_->job_label, "Optimizing FMV (instrument → train → rebuild)…");
    // No second confirmation while a job runs.
    launcher_model_request_pgo_optimize(m_.get());
    EXPECT_EQ(m_->pgo_confirm_open, 0);
    finish();
    EXPECT_STREQ(m_->job_label, "FMV optimize complete.");
}

bool no_thread(PrepJob*) { return false; }

TEST_F(SetupJobs, AThreadThatCannotStartIsReported)
{
    prep_set_thread_starter_for_tests(no_thread);
    launcher_model_start_prepare_disc(m_.get(), "/games/dump.iso");
    EXPECT_EQ(m_->job_busy, 0);
    EXPECT_STREQ(m_->job_status, "Failed to start prepare thread.");
    EXPECT_STREQ(m_->job_label, "");
    EXPECT_EQ(g_prep_job.model, nullptr);
}

// A launcher run that ends while its job runs leaves the worker writing the
// record: the next run must not clear it under the worker.
TEST_F(SetupJobs, ARecordIsNotReusedWhileItsWorkerRuns)
{
    g_script.stepped = true;
    launcher_model_start_prepare_disc(m_.get(), "/games/first.iso");
    ASSERT_TRUE(g_reported.wait());
    LauncherModel* first = m_.get();

    auto second = make_model();
    launcher_model_init(second.get(), nullptr, &gi_, nullptr);
    launcher_model_start_prepare_disc(second.get(), "/games/second.iso");
    EXPECT_EQ(second->job_busy, 0);
    EXPECT_EQ(g_prep_job.model, first);
    EXPECT_EQ(g_prep_job.src_path, "/games/first.iso");

    g_script.stepped = false;
    g_go.open();
    wait_worker();
    // Its worker is done with the record: the new run may start.
    launcher_model_start_prepare_disc(second.get(), "/games/second.iso");
    EXPECT_EQ(second->job_busy, 1);
    finish(second.get());
    EXPECT_EQ(g_script.last_src, "/games/second.iso");
    m_->job_busy = 0;
}

// --- The build-tools step ---

TEST_F(SetupJobs, BuildToolsSourceAndResult)
{
    gi_.toolchain_step = 1;
    gi_.toolchain_is_ready = tools_missing;
    launcher_model_init(m_.get(), nullptr, &gi_, nullptr);
    m_->toolchain_ready = 0;
    EXPECT_EQ(launcher_model_can_advance_toolchain(m_.get()), 0);
    launcher_model_start_ensure_toolchain(m_.get());
    EXPECT_STREQ(m_->job_status, "Select a cmake-clang-v1 toolchain zip, or enable automatic download.");
    EXPECT_EQ(m_->job_busy, 0);

    std::snprintf(m_->toolchain_zip_path, sizeof m_->toolchain_zip_path, "/dl/tools.zip");
    m_->wizard_step = 0;
    EXPECT_EQ(launcher_model_can_advance_toolchain(m_.get()), 1);
    g_script.ok = 0;
    launcher_model_start_ensure_toolchain(m_.get());
    EXPECT_STREQ(m_->job_title, "Installing build tools…");
    EXPECT_STREQ(m_->job_label, "Installing toolchain from zip…");
    EXPECT_EQ(launcher_model_can_advance_toolchain(m_.get()), 0);
    finish();
    EXPECT_EQ(g_script.last_mode, 0);
    EXPECT_EQ(g_script.last_zip, "/dl/tools.zip");
    EXPECT_STREQ(m_->job_status, "Toolchain install failed.");
    EXPECT_EQ(m_->toolchain_ready, 0);
    EXPECT_EQ(m_->wizard_step, 0);

    // An update wanted with downloads on: mode 2 although the tools work.
    m_->toolchain_ready = 1;
    m_->toolchain_update_pending = 1;
    m_->toolchain_auto_download = 1;
    g_script.ok = 1;
    launcher_model_start_ensure_toolchain(m_.get());
    EXPECT_STREQ(m_->job_title, "Updating build tools…");
    EXPECT_STREQ(m_->job_label, "Downloading toolchain update…");
    finish();
    EXPECT_EQ(g_script.last_mode, 2);
    EXPECT_EQ(g_script.last_zip, "(null)");
    EXPECT_STREQ(m_->job_label, "Build tools ready — continue with BIOS and disc.");
    EXPECT_STREQ(m_->job_title, "");
    EXPECT_EQ(m_->toolchain_update_pending, 0);
    EXPECT_EQ(m_->wizard_step, 1);
}

TEST_F(SetupJobs, ExistingToolsAndSkippingAnUpdate)
{
    gi_.toolchain_step = 1;
    gi_.toolchain_is_ready = tools_ready;
    launcher_model_init(m_.get(), nullptr, &gi_, nullptr);
    m_->toolchain_ready = 0;
    m_->wizard_step = 0;
    launcher_model_start_ensure_toolchain(m_.get());
    EXPECT_EQ(m_->job_busy, 0);
    EXPECT_EQ(g_script.calls, 0);
    EXPECT_EQ(m_->toolchain_ready, 1);
    EXPECT_STREQ(m_->job_label, "Using existing portable toolchain.");
    EXPECT_EQ(m_->wizard_step, 1);

    // Nothing pending: skipping changes nothing.
    m_->wizard_step = 0;
    m_->job_label[0] = '\0';
    launcher_model_skip_toolchain_update(m_.get());
    EXPECT_EQ(m_->toolchain_update_skipped, 0);
    EXPECT_EQ(m_->wizard_step, 0);
    m_->toolchain_update_pending = 1;
    EXPECT_EQ(launcher_model_can_advance_toolchain(m_.get()), 0);
    launcher_model_skip_toolchain_update(m_.get());
    EXPECT_EQ(m_->toolchain_update_skipped, 1);
    EXPECT_EQ(m_->wizard_step, 1);
    EXPECT_STREQ(m_->job_label, "Keeping current toolchain — continue with BIOS and disc.");
    EXPECT_EQ(launcher_model_can_advance_toolchain(m_.get()), 1);
}

} // namespace
