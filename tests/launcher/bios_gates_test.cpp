// The BIOS choice and the setup gates: status from the game's check, the
// player's requests compared byte for byte after resolving (Linux names
// differ by letter case), the rebuild confirmation and what puts the old
// BIOS back, and the yes/no questions of the wizard and the footer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>

#include "launcher/launcher_model_internal.h"
#include "launcher_test_util.h"

namespace {

using kvlaunch::make_model;
using kvlaunch::write_bytes;

// The game's BIOS check: answers by file name; every call is counted.
struct FakeBios {
    // Keyed by bare file name, with the empty key standing for OpenBIOS. The map tells upper and
    // lower case apart, as the tests on file names need.
    std::map<std::string, DudedoLauncherCBiosVerify> answers;
    int calls = 0;
    // The path exactly as the model passed it, so a test can see which file was really checked.
    std::string last;
    // What the check itself returns. Zero means that the check failed to run, which is separate
    // from an answer whose ok is 0.
    int32_t result = 1;
};
// Global because the callback is a plain function without a context argument. SetUp replaces it
// before each test, so counts and answers do not leak from one to the next.
FakeBios g_bios;

// Clears the whole struct first, so fields not set here are zero, and cuts a long message to fit.
DudedoLauncherCBiosVerify answer(int ok, int warning, int rebuild, const char* message)
{
    DudedoLauncherCBiosVerify v;
    std::memset(&v, 0, sizeof v);
    v.ok = ok;
    v.crc_warning = warning;
    v.needs_rebuild = rebuild;
    std::snprintf(v.message, sizeof v.message, "%s", message);
    return v;
}

int32_t fake_verify(const char* path, DudedoLauncherCBiosVerify* out)
{
    ++g_bios.calls;
    g_bios.last = path;
    // Looks the answer up by what follows the last slash. A path without a slash is used whole,
    // which is how the empty OpenBIOS path finds its entry.
    const char* slash = std::strrchr(path, '/');
    const auto it = g_bios.answers.find(slash ? slash + 1 : path);
    *out = it != g_bios.answers.end() ? it->second : answer(0, 0, 0, "unknown");
    return g_bios.result;
}

// Succeeds at once with a fixed output path and without looking at the disc, so a generation job
// can finish although /games does not exist.
int32_t fake_prepare(const char*, char* out, size_t out_size, char*, size_t)
{
    std::snprintf(out, out_size, "/games/prepared.bin");
    return 1;
}

// Zero says that the build tools are not ready.
int32_t tools_missing() { return 0; }

// Sets up a model with a selectable BIOS, the counting check and three small files on disk. A test
// that needs another kind of game changes gi_ and calls init() again.
class BiosChoice : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_bios = FakeBios{};
        g_bios.answers[""] = answer(1, 0, 0, "");
        // This name and the next differ only in letter case but get different answers, one clean
        // and one with a CRC warning, so mixing up the two files would show.
        g_bios.answers["scph1001.bin"] = answer(1, 0, 0, "SCPH1001.BIN (CRC OK).");
        g_bios.answers["SCPH1001.BIN"] = answer(1, 1, 0, "CRC32 12345678 (validated dump is SCPH1001 CRC32 37157331).");
        // A valid BIOS that the current build does not contain. Its message is empty, so the
        // wording seen later comes from the model.
        g_bios.answers["scph5501.bin"] = answer(1, 0, 1, "");
        lower_ = dir().path("scph1001.bin");
        upper_ = dir().path("SCPH1001.BIN");
        retail_ = dir().path("scph5501.bin");
        for (const std::string* p : {&lower_, &upper_, &retail_})
            write_bytes(*p, {1, 2, 3});
        gi_ = kvlaunch::psx_info();
        gi_.bios_selectable = 1;
        gi_.bios_verify = fake_verify;
        init();
    }
    void init() { launcher_model_init(m_.get(), nullptr, &gi_, nullptr); }
    const kvlaunch::TempDir& dir() const { return folders_.cwd(); }
    // Returns the first line with its line break, which is why expectations end in "\n". A missing
    // file gives "(none)", so it cannot be confused with an empty one.
    std::string bios_cfg() const
    {
        FILE* f = std::fopen(dir().path("bios.cfg").c_str(), "rb");
        if (!f)
            return "(none)";
        char line[1024] = {0};
        if (!std::fgets(line, sizeof line, f))
            line[0] = '\0';
        std::fclose(f);
        return line;
    }
    kvlaunch::WorkFolders folders_;
    std::string lower_, upper_, retail_;
    DudedoLauncherCGameInfo gi_;
    std::unique_ptr<LauncherModel> m_ = make_model();
};

TEST_F(BiosChoice, StatusComesFromTheGamesCheck)
{
    EXPECT_EQ(m_->bios_ok, 1);
    // The check answered OpenBIOS with an empty message, so the model fills in this text.
    EXPECT_STREQ(m_->bios_message, "Using OpenBIOS.");
    launcher_model_set_bios_path(m_.get(), upper_.c_str());
    EXPECT_EQ(m_->bios_ok, 1);
    EXPECT_EQ(m_->bios_warning, 1);
    EXPECT_STREQ(m_->bios_message, "CRC32 12345678 (validated dump is SCPH1001 CRC32 37157331).");
    EXPECT_EQ(bios_cfg(), upper_ + "\n");

    // The answer for this file still says ok = 1. The failed call must outweigh it.
    g_bios.result = 0;
    launcher_model_refresh_bios_status(m_.get());
    EXPECT_EQ(m_->bios_ok, 0);
    EXPECT_STREQ(m_->bios_message, "BIOS verification failed.");

    // Without a check: a file that opens is enough.
    gi_.bios_verify = nullptr;
    init();
    launcher_model_set_bios_path(m_.get(), dir().path("missing.bin").c_str());
    EXPECT_EQ(m_->bios_ok, 0);
    EXPECT_STREQ(m_->bios_message, "BIOS file not found.");
    launcher_model_set_bios_path(m_.get(), lower_.c_str());
    EXPECT_EQ(m_->bios_ok, 1);

    // A game without a BIOS choice never has a BIOS problem.
    gi_.bios_selectable = 0;
    init();
    // Writes the setting directly, so that a path which cannot work is in place without passing
    // through the setter.
    std::snprintf(m_->settings.bios_path, sizeof m_->settings.bios_path, "%s", "/nowhere");
    launcher_model_refresh_bios_status(m_.get());
    EXPECT_EQ(m_->bios_ok, 1);
    EXPECT_STREQ(m_->bios_message, "");
}

TEST_F(BiosChoice, NamesDifferingInCaseAreTwoFilesButSpellingsOfOneFileAreOne)
{
    launcher_model_set_bios_path(m_.get(), lower_.c_str());
    // Later calls are measured against this number. Removing bios.cfg serves the same purpose for
    // writes: any save would bring the file back.
    const int calls = g_bios.calls;
    std::remove(dir().path("bios.cfg").c_str());

    // Another spelling of the same file changes nothing and writes nothing.
    const std::string dotted = folders_.cwd().dir() + "/./" + "scph1001.bin";
    launcher_model_request_bios_path(m_.get(), dotted.c_str());
    launcher_model_request_bios_path(m_.get(), "scph1001.bin"); // relative to the working folder
    EXPECT_EQ(g_bios.calls, calls);
    EXPECT_EQ(bios_cfg(), "(none)");

    launcher_model_request_bios_path(m_.get(), upper_.c_str());
    EXPECT_STREQ(m_->settings.bios_path, upper_.c_str());
    EXPECT_EQ(g_bios.last, upper_);
    EXPECT_EQ(bios_cfg(), upper_ + "\n");

    // OpenBIOS requested while OpenBIOS is chosen: nothing.
    launcher_model_request_bios_path(m_.get(), "");
    EXPECT_STREQ(m_->settings.bios_path, "");
    // The empty request has just switched to OpenBIOS. A null request means the same choice, so no
    // further check may run.
    const int after = g_bios.calls;
    launcher_model_request_bios_path(m_.get(), nullptr);
    EXPECT_EQ(g_bios.calls, after);
}

TEST_F(BiosChoice, FullPathsAreNotCutAt259Characters)
{
    std::string deep = dir().dir();
    // Each round adds 42 characters and one level, since mkdir makes only the last folder of a
    // path. Single names stay short while the whole path passes 300.
    while (deep.size() < 300) {
        deep += "/a_rather_long_folder_name_for_bios_images";
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    const std::string bios = deep + "/scph1001.bin";
    write_bytes(bios, {1});
    launcher_model_request_bios_path(m_.get(), bios.c_str());
    EXPECT_STREQ(m_->settings.bios_path, bios.c_str());
}

TEST_F(BiosChoice, RetailBiosOutsideTheBuildAsksFirstAndCancelKeepsThePath)
{
    launcher_model_set_bios_path(m_.get(), lower_.c_str());
    // With the wizard open, the request must hide it for the question and remember to bring it
    // back.
    m_->wizard_open = 1;
    launcher_model_request_bios_path(m_.get(), retail_.c_str());
    EXPECT_EQ(m_->bios_confirm_open, 1);
    // The requested file waits in its own field while settings.bios_path still holds the old one,
    // so cancelling has nothing to undo there.
    EXPECT_STREQ(m_->bios_pending_path, retail_.c_str());
    EXPECT_STREQ(m_->bios_message,
                 "This retail BIOS is not compiled into the current build. Generate & rebuild to add it (or Use "
                 "OpenBIOS).");
    EXPECT_EQ(m_->wizard_open, 0);
    EXPECT_EQ(m_->wizard_reopen_after_bios, 1);

    launcher_model_bios_confirm_cancel(m_.get());
    EXPECT_EQ(m_->bios_confirm_open, 0);
    EXPECT_STREQ(m_->settings.bios_path, lower_.c_str());
    // The message speaks of the chosen file again and no longer of the rebuild.
    EXPECT_STREQ(m_->bios_message, "SCPH1001.BIN (CRC OK).");
    EXPECT_EQ(m_->wizard_open, 1);
    EXPECT_EQ(m_->wizard_reopen_after_bios, 0);
}

TEST_F(BiosChoice, AcceptingPutsTheOldBiosBackWhenNothingCanBeGenerated)
{
    // Not the setup host.
    launcher_model_set_bios_path(m_.get(), lower_.c_str());
    launcher_model_request_bios_path(m_.get(), retail_.c_str());
    launcher_model_bios_confirm_accept(m_.get());
    // Accepting would switch to the retail file, but with no way to generate, the model would be
    // left with a BIOS it cannot run. The old path returns, in bios.cfg too.
    EXPECT_STREQ(m_->settings.bios_path, lower_.c_str());
    EXPECT_EQ(m_->bios_restore_armed, 0);
    EXPECT_EQ(bios_cfg(), lower_ + "\n");

    // The setup host without build tools: back, and the wizard at its tools step.
    gi_.setup_host = 1;
    gi_.toolchain_step = 1;
    gi_.toolchain_is_ready = tools_missing;
    gi_.prepare_disc = fake_prepare;
    init();
    launcher_model_set_bios_path(m_.get(), lower_.c_str());
    m_->wizard_open = 1;
    // Starts on step 1 so that ending on step 0 proves the wizard was moved to its tools step.
    m_->wizard_step = 1;
    launcher_model_request_bios_path(m_.get(), retail_.c_str());
    launcher_model_bios_confirm_accept(m_.get());
    EXPECT_STREQ(m_->settings.bios_path, lower_.c_str());
    EXPECT_EQ(m_->wizard_open, 1);
    EXPECT_EQ(m_->wizard_step, 0);
    EXPECT_EQ(m_->wizard_reopen_after_bios, 0);
}

TEST_F(BiosChoice, AcceptingGeneratesFromTheDiscAndTheResultMakesItFinal)
{
    gi_.setup_host = 1;
    gi_.prepare_disc = fake_prepare;
    init();
    launcher_model_set_bios_path(m_.get(), lower_.c_str());
    launcher_model_set_rom(m_.get(), "/games/game.cue");
    launcher_model_request_bios_path(m_.get(), retail_.c_str());
    launcher_model_bios_confirm_accept(m_.get());
    // The checks that follow describe a running job and mean nothing if none was started.
    ASSERT_EQ(m_->job_busy, 1);
    EXPECT_STREQ(m_->settings.bios_path, retail_.c_str());
    // The new path is already in use, while the old one is held back in case the job fails.
    EXPECT_EQ(m_->bios_restore_armed, 1);
    // Play waits for the job.
    EXPECT_EQ(launcher_model_can_launch(m_.get()), 0);
    // While the job runs, the job is what stops play, and the BIOS is not reported as a reason of
    // its own.
    EXPECT_EQ(launcher_model_bios_blocks_play(m_.get()), 0);
    // The job's result reaches the model only through polling, and the pauses give it time to
    // finish. The limit of 10000 rounds, at least ten seconds, keeps a stuck job from hanging the
    // test.
    for (int i = 0; i < 10000 && m_->job_busy; ++i) {
        launcher_model_poll_prepare_disc(m_.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(m_->job_busy, 0);
    EXPECT_STREQ(m_->settings.bios_path, retail_.c_str());
    // Success drops the way back: the flag is cleared, the saved path is emptied and the retail
    // file is what bios.cfg names.
    EXPECT_EQ(m_->bios_restore_armed, 0);
    EXPECT_STREQ(m_->bios_saved_path, "");
    EXPECT_EQ(bios_cfg(), retail_ + "\n");
}

// --- Gates ---

class SetupGates : public BiosChoice {
protected:
    // Fills the fields directly with a state that passes every disc gate, so no real disc image is
    // needed. Verdict 1 is a good disc; the tests also use 0 for unchecked, 2 for a warning and 3
    // for a bad disc.
    void ready_disc()
    {
        m_->rom_set = 1;
        std::snprintf(m_->rom_path, sizeof m_->rom_path, "/games/game.cue");
        std::snprintf(m_->rom_size_text, sizeof m_->rom_size_text, "700 MB");
        m_->disc_check.verdict = 1;
        m_->disc_check.netplay_ok = 1;
    }
};

TEST_F(SetupGates, PlayNeedsADiscThatChecksAUsableBiosAndNoJob)
{
    ready_disc();
    EXPECT_EQ(launcher_model_can_launch(m_.get()), 1);
    // Each entry breaks one condition of a model that could otherwise launch, so a failure names
    // the gate that let it through. Lambdas without captures convert to the plain function
    // pointer.
    const struct {
        const char* name;
        void (*spoil)(LauncherModel*);
    } cases[] = {
        {"no rom", [](LauncherModel* m) { m->rom_set = 0; }},
        {"no file", [](LauncherModel* m) { std::snprintf(m->rom_size_text, sizeof m->rom_size_text, "--"); }},
        {"unchecked", [](LauncherModel* m) { m->disc_check.verdict = 0; }},
        {"bad disc", [](LauncherModel* m) { m->disc_check.verdict = 3; }},
        {"bios", [](LauncherModel* m) { m->bios_ok = 0; }},
        {"job", [](LauncherModel* m) { m->job_busy = 1; }},
        {"patch on without file",
         [](LauncherModel* m) {
             // Only offered and enabled together make the patch file a requirement; neither field
             // alone describes this case.
             m->rom_patch_offered = 1;
             m->settings.rom_patch_enabled = 1;
         }},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one spoiled field from hiding the effect of the next.
        auto copy = make_model();
        *copy = *m_;
        c.spoil(copy.get());
        EXPECT_EQ(launcher_model_can_launch(copy.get()), 0) << c.name;
    }
    m_->disc_check.verdict = 2; // a warning does not block
    EXPECT_EQ(launcher_model_can_launch(m_.get()), 1);
}

TEST_F(SetupGates, BiosBlocksPlayOnlyForAChosenFileThatFails)
{
    ready_disc();
    // The setter chooses the file without the question that a request would ask, which leaves a
    // BIOS in place that still needs a rebuild.
    launcher_model_set_bios_path(m_.get(), retail_.c_str());
    EXPECT_EQ(m_->bios_needs_rebuild, 1);
    EXPECT_EQ(launcher_model_bios_blocks_play(m_.get()), 1);
    launcher_model_bios_play_prompt(m_.get());
    EXPECT_EQ(m_->bios_play_prompt_open, 1);
    // Emptying the path is what lifts the block, as OpenBIOS needs no file.
    launcher_model_bios_play_use_openbios(m_.get());
    EXPECT_EQ(m_->bios_play_prompt_open, 0);
    EXPECT_STREQ(m_->settings.bios_path, "");
    // OpenBIOS never blocks, even when its status is bad.
    m_->bios_ok = 0;
    EXPECT_EQ(launcher_model_bios_blocks_play(m_.get()), 0);
    gi_.bios_selectable = 0;
    init();
    ready_disc();
    EXPECT_EQ(launcher_model_bios_blocks_play(m_.get()), 0);
}

TEST_F(SetupGates, FinishingSetupNeedsEveryDiscTheBuildAndTheCheck)
{
    const std::string d1 = dir().path("Game (Disc 1).cue");
    const std::string d2 = dir().path("Game (Disc 2).cue");
    // The entries point into d1 and d2 and gi_ points at this array, so all three have to stay
    // alive while the model is used.
    const SetupDiscEntry discs[2] = {{1, "Disc 1", d1.c_str()}, {2, "Disc 2", d2.c_str()}};
    gi_.setup_host = 1;
    gi_.generate_required = 1;
    gi_.prepare_disc = fake_prepare;
    gi_.discs = discs;
    gi_.disc_count = 2;
    init();
    ready_disc();
    m_->wizard_open = 1;
    // Any non-empty text will do; it lets the end of the test see that finishing clears the label.
    m_->job_label[0] = 'x';
    write_bytes(d1, {1});
    EXPECT_EQ(launcher_model_can_finish_setup(m_.get()), 0); // disc 2 missing
    write_bytes(d2, {1});
    EXPECT_EQ(launcher_model_can_finish_setup(m_.get()), 0); // not built yet
    m_->build_done = 1;
    EXPECT_EQ(launcher_model_can_finish_setup(m_.get()), 1);
    EXPECT_EQ(launcher_model_setup_media_confirm_only(m_.get()), 0);
    // Everything else is now in order, so the bad verdict alone refuses. Calling finish anyway
    // must leave the wizard open.
    m_->disc_check.verdict = 3;
    EXPECT_EQ(launcher_model_can_finish_setup(m_.get()), 0);
    launcher_model_finish_setup(m_.get());
    EXPECT_EQ(m_->wizard_open, 1);
    m_->disc_check.verdict = 1;
    launcher_model_finish_setup(m_.get());
    EXPECT_EQ(m_->wizard_open, 0);
    EXPECT_STREQ(m_->job_label, "");

    // Netplay: offline, never suited; a cartridge profile always is.
    EXPECT_EQ(launcher_model_netplay_disc_ok(m_.get()), 0);
    m_->netplay_available = 1;
    // Pads 7 with zeros to 64 characters, the form of a filled-in fingerprint.
    std::snprintf(m_->disc_check.fingerprint, sizeof m_->disc_check.fingerprint, "%064d", 7);
    EXPECT_EQ(launcher_model_netplay_disc_ok(m_.get()), 1);
    // Netplay is stricter than play: a warning lets a game launch but rules the disc out here.
    m_->disc_check.verdict = 2;
    EXPECT_EQ(launcher_model_netplay_disc_ok(m_.get()), 0);
}

} // namespace
