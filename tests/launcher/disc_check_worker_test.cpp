// The disc check runs beside the window: a game that declares its disc's
// CRC-32 has the whole image read, which must not hold the frame loop. The
// verdict says the disc is being checked until the result lands, and only
// the check of the disc still chosen counts.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/launcher_ui.h"
#include "launcher_test_util.h"

namespace {

using kvlaunch::make_model;
using kvlaunch::psx_info;

std::mutex g_mu;
std::condition_variable g_cv;
bool g_release = false;
std::vector<std::string> g_paths;
std::thread::id g_window_thread;
bool g_ran_on_window_thread = false;

// A check that takes as long as the test wants. Bounded, so a check run
// on the window's own thread ends the case instead of hanging it.
int32_t slow_check(const char* path, DudedoLauncherCDiscVerify* out)
{
    std::unique_lock<std::mutex> lock(g_mu);
    g_paths.push_back(path);
    if (std::this_thread::get_id() == g_window_thread)
        g_ran_on_window_thread = true;
    g_cv.wait_for(lock, std::chrono::seconds(10), [] { return g_release; });
    std::snprintf(out->serial, sizeof out->serial, "SLUS-00001");
    out->verdict = std::string(path).find("second") != std::string::npos ? 1 : 2;
    return 1;
}

void release()
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_release = true;
    g_cv.notify_all();
}

// Frames until the result lands (generous: the check itself is instant
// once released).
void poll_until_checked(LauncherModel* m)
{
    for (int i = 0; i < 20000 && m->disc_check_pending; ++i) {
        launcher_model_poll_disc_check(m);
        if (m->disc_check_pending)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class DiscCheckWorker : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_release = false;
        g_paths.clear();
        g_ran_on_window_thread = false;
        g_window_thread = std::this_thread::get_id();
        gi_ = psx_info();
        gi_.disc_verify = slow_check;
        launcher_model_init(m_.get(), nullptr, &gi_, nullptr);
        launcher_model_set_disc_check_async(m_.get(), 1);
    }
    void TearDown() override
    {
        release();
        launcher_model_set_disc_check_async(m_.get(), 0);
    }
    DudedoLauncherCGameInfo gi_;
    std::unique_ptr<LauncherModel> m_ = make_model();
};

TEST_F(DiscCheckWorker, AChosenDiscIsCheckedBesideTheWindow)
{
    launcher_model_set_rom(m_.get(), "/discs/first.bin");
    EXPECT_FALSE(g_ran_on_window_thread);
    EXPECT_TRUE(m_->disc_check_pending);
    EXPECT_EQ(m_->disc_check.verdict, 0); // PLAY waits
    EXPECT_STREQ(launcher_verdict_line(m_.get(), nullptr).text, "Checking disc…");
    launcher_model_poll_disc_check(m_.get());
    EXPECT_TRUE(m_->disc_check_pending);

    release();
    poll_until_checked(m_.get());
    EXPECT_FALSE(m_->disc_check_pending);
    EXPECT_EQ(m_->disc_check.verdict, 2);
    EXPECT_STREQ(m_->disc_check.serial, "SLUS-00001");
    EXPECT_STREQ(launcher_verdict_line(m_.get(), nullptr).text, "Disc verified (warnings)");
}

TEST_F(DiscCheckWorker, OnlyTheCheckOfTheDiscStillChosenLands)
{
    launcher_model_set_rom(m_.get(), "/discs/first.bin");
    launcher_model_set_rom(m_.get(), "/discs/second.bin");
    EXPECT_TRUE(m_->disc_check_pending);
    release();
    poll_until_checked(m_.get());
    EXPECT_EQ(m_->disc_check.verdict, 1);
    std::lock_guard<std::mutex> lock(g_mu);
    // One check at a time: the second disc waited for the first check.
    EXPECT_EQ(g_paths, (std::vector<std::string>{"/discs/first.bin", "/discs/second.bin"}));
    EXPECT_FALSE(g_ran_on_window_thread);
}

TEST_F(DiscCheckWorker, ClosingTheWindowWaitsForTheCheckAndDropsIt)
{
    launcher_model_set_rom(m_.get(), "/discs/first.bin");
    release();
    launcher_model_set_disc_check_async(m_.get(), 0);
    EXPECT_FALSE(m_->disc_check_pending);
    EXPECT_EQ(m_->disc_check.verdict, 0);
    // Without the window the check runs where it is asked for.
    launcher_model_set_rom(m_.get(), "/discs/second.bin");
    EXPECT_TRUE(g_ran_on_window_thread);
    EXPECT_EQ(m_->disc_check.verdict, 1);
}

} // namespace
