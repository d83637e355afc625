// Events the host frame takes from SDL: quit, hotkeys with and without key
// repeat, fullscreen, and the FPS readout in the window title.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/host_frame.h"
#include "overlays/host_osd.h"
#include "platform/sdl_render.h"
#include "present_test_util.h"
#include "states/host_volume.h"

namespace {

// Starts at -1 so that the 0 expected after a quit cannot be this initial value; only record_exit
// changes it.
int32_t s_exit_status = -1;
void record_exit(int32_t status) { s_exit_status = status; }

void push_key(uint32_t key, int32_t scancode, uint16_t mod, bool repeat)
{
    SDL_Event e;
    // The event is a union on the stack, so it is cleared first and the fields not set below read
    // as zero.
    memset(&e, 0, sizeof e);
    e.type = SDL_EVENT_KEY_DOWN;
    e.key.key = key;
    e.key.scancode = scancode;
    e.key.mod = mod;
    e.key.down = true;
    e.key.repeat = repeat;
    // SDL copies the event into its queue, so the local may go out of scope. A failed ASSERT
    // leaves only this helper, not the calling test.
    ASSERT_TRUE(SDL_PushEvent(&e));
}

bool fullscreen() { return (SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_FULLSCREEN) != 0; }

// The tests install this counter with 1000000 ticks a second, so one tick is a microsecond. It
// moves only when a test adds to it and is not reset between tests, so time never runs backwards.
uint64_t s_counter = 5000000000ull;
uint64_t fake_counter() { return s_counter; }

class FrameEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvh::quiet_presentation();
        kvh::sdl_start(640, 480);
        kvh::Display d;
        kvh::gpu_display(d);
        // Without this hook a quit would end the whole test process, as the death test below
        // shows.
        host_frame_set_exit_fn(record_exit);
    }
    void TearDown() override { kvh::sdl_stop(); }
};

} // namespace

TEST_F(FrameEvents, QuitEndsWithStatusZero)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_EVENT_QUIT;
    ASSERT_TRUE(SDL_PushEvent(&e));
    sdl_vblank_present();
    EXPECT_EQ(s_exit_status, 0);
    // The real path ends the process with status 0.
    host_frame_set_exit_fn(nullptr);
    // The block runs in a child process, so the real exit leaves this one alive. The next SetUp
    // installs the recording hook again.
    EXPECT_EXIT(
        {
            SDL_PushEvent(&e);
            sdl_vblank_present();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FrameEvents, KeyRepeatChangesOnlyTheVolume)
{
    host_volume_set(50);
    const bool fs = fullscreen();
    push_key(SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS, 0, true);
    push_key(SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS, 0, true);
    push_key(SDLK_RETURN, SDL_SCANCODE_RETURN, SDL_KMOD_LALT, true);  // Fullscreen
    push_key(SDLK_F, SDL_SCANCODE_F, 0, true);                        // DisplayPerf
    sdl_vblank_present();
    // Each of the two repeats adds 5, so 50 becomes 60, while the repeated fullscreen and readout
    // keys do nothing.
    EXPECT_EQ(host_volume_get(), 60);
    EXPECT_EQ(fullscreen(), fs);
    EXPECT_EQ(s_fps_telemetry_enabled, 0) << "the readout was not toggled";
    // A repeat and a fresh press count alike here: 60 - 5 - 5 = 50.
    push_key(SDLK_KP_MINUS, SDL_SCANCODE_KP_MINUS, 0, true);
    push_key(SDLK_KP_MINUS, SDL_SCANCODE_KP_MINUS, 0, false);
    sdl_vblank_present();
    EXPECT_EQ(host_volume_get(), 50);
    push_key(SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS, SDL_KMOD_LSHIFT, false);
    sdl_vblank_present();
    EXPECT_EQ(host_volume_get(), 50) << "a binding without modifiers does not fire with Shift";
}

TEST_F(FrameEvents, FullscreenTogglesBothWays)
{
    ASSERT_FALSE(fullscreen());
    push_key(SDLK_RETURN, SDL_SCANCODE_RETURN, SDL_KMOD_LALT, false);
    sdl_vblank_present();
    EXPECT_TRUE(fullscreen());
    EXPECT_EQ(std::string(host_osd_last_message()), "Fullscreen");
    push_key(SDLK_F, SDL_SCANCODE_F, SDL_KMOD_RCTRL, false);  // the second binding
    sdl_vblank_present();
    EXPECT_FALSE(fullscreen());
    EXPECT_EQ(std::string(host_osd_last_message()), "Windowed");
}

TEST_F(FrameEvents, FpsTitleOnlyAfterOneSecondAndRestoredWhenOff)
{
    setenv("PSX_FPS_TELEMETRY", "1", 1);
    s_fps_telemetry_enabled = -1;  // earlier frames of this process read the switch unset
    platform_sdl_override_performance_counter(fake_counter, 1000000);
    SDL_SetWindowTitle(sdl_window, "Game");
    sdl_vblank_present();  // marks
    // One tick short of a full second since the marking frame, so the title must still be
    // untouched.
    s_counter += 999999;
    sdl_vblank_present();
    EXPECT_EQ(std::string(SDL_GetWindowTitle(sdl_window)), "Game");
    s_counter += 1;
    sdl_vblank_present();
    const std::string title = SDL_GetWindowTitle(sdl_window);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(title.rfind("Game  [Guest ", 0), 0u) << title;
    // Two frames followed the marking frame within 1000000 ticks, which gives 2 frames a second.
    EXPECT_NE(title.find("| Host 2 fps]"), std::string::npos) << title;
    EXPECT_EQ(std::string(host_osd_status()).rfind("Guest ", 0), 0u);
    push_key(SDLK_F, SDL_SCANCODE_F, 0, false);
    sdl_vblank_present();
    EXPECT_EQ(std::string(SDL_GetWindowTitle(sdl_window)), "Game");
    EXPECT_EQ(std::string(host_osd_status()), "");
    EXPECT_EQ(std::string(host_osd_last_message()), "FPS readout off");
    platform_sdl_override_performance_counter(nullptr, 0);
}

// A long title in Vietnamese (three bytes a letter): the readout still
// ends the title, and the title before it is cut between letters.
TEST_F(FrameEvents, FpsTitleCutsALongTitleBetweenLetters)
{
    setenv("PSX_FPS_TELEMETRY", "1", 1);
    s_fps_telemetry_enabled = -1;
    platform_sdl_override_performance_counter(fake_counter, 1000000);
    // The single byte shifts the three-byte letters to offsets 1, 4, 7 and so on, so a cut at a
    // plain multiple of three would split a letter. The whole title is 1 + 120 * 3 = 361 bytes.
    std::string long_title = "A";
    for (int k = 0; k < 120; k++)
        long_title += "\u1EC7";
    SDL_SetWindowTitle(sdl_window, long_title.c_str());
    sdl_vblank_present();  // marks, and takes the title
    s_counter += 1000000;
    sdl_vblank_present();
    const std::string title = SDL_GetWindowTitle(sdl_window);
    const size_t readout = title.find("  [Guest ");
    ASSERT_NE(readout, std::string::npos) << title;
    EXPECT_EQ(title.back(), ']') << "the readout is whole";
    EXPECT_LT(title.size(), 256u);
    EXPECT_EQ((readout - 1) % 3, 0u) << "the title is cut between letters: " << title;
    EXPECT_EQ(title.compare(0, readout, long_title, 0, readout), 0);
    push_key(SDLK_F, SDL_SCANCODE_F, 0, false);
    sdl_vblank_present();
    // The A and 84 letters make 253 bytes; an 85th letter would make 256, which no longer stays
    // below the limit checked above. The restored title is longer than the part shown before the
    // readout, which had to leave room for it.
    EXPECT_EQ(std::string(SDL_GetWindowTitle(sdl_window)), long_title.substr(0, 1 + 84 * 3))
        << "the title comes back as it was taken, cut between letters";
    platform_sdl_override_performance_counter(nullptr, 0);
}
