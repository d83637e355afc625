// The SDL3-style audio stream over SDL 2, on SDL's dummy audio driver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/sdl_audio.h"
#include "sign_wait.h"

namespace {

// Opens streams on the dummy driver in both working modes, one where a callback supplies the data
// and one where the test queues it, and checks pausing, locking, queue counts and refused null
// arguments. The fixture names the driver in the environment before it starts the audio layer, and
// shuts the layer down after each test. In callback mode the test and the callback share a Pull
// through the userdata pointer, and the test waits on its counters instead of trusting fixed
// delays.
class SdlAudio : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_TRUE(platform_sdl_audio_init());
    }
    void TearDown() override { platform_sdl_audio_quit(); }
};

struct Pull {
    std::atomic<int> calls{0};
    std::atomic<int> bytes{0};
};

void pull_callback(void* userdata, SDL_AudioStream* stream, int additional, int)
{
    Pull* p = (Pull*)userdata;
    std::vector<uint8_t> buf((size_t)additional, 0x11);
    SDL_PutAudioStreamData(stream, buf.data(), additional);
    // Counted after the put, so a test that sees the new count knows that call has already handed
    // over its data.
    p->calls++;
    p->bytes += additional;
}

// The device's thread pulls when it runs, which a loaded machine may put
// off for a while.
bool wait_for(const std::atomic<int>& v, int at_least)
{
    return kvtest::wait_for_sign([&] { return v.load() >= at_least; });
}

const SDL_AudioSpec kSpec = {SDL_AUDIO_S16LE, 2, 44100};

}  // namespace

TEST_F(SdlAudio, PullCallbackRunsAfterResumeOnly)
{
    Pull pull;
    SDL_AudioStream* s =
        SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &kSpec, pull_callback, &pull);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(SDL_GetAudioStreamDevice(s), 0u);
    SDL_AudioSpec src, dst;
    ASSERT_TRUE(SDL_GetAudioStreamFormat(s, &src, &dst));
    EXPECT_EQ(src.freq, 44100);
    EXPECT_EQ(dst.format, SDL_AUDIO_S16LE);
    EXPECT_EQ(dst.channels, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pull.calls.load(), 0);  // opened paused
    ASSERT_TRUE(SDL_ResumeAudioStreamDevice(s));
    ASSERT_TRUE(wait_for(pull.calls, 2));
    // While the lock is held the callback cannot run.
    ASSERT_TRUE(SDL_LockAudioStream(s));
    // Read with the lock already held: a count taken earlier could be raised by a callback that
    // ran before the lock was won.
    const int before = pull.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(pull.calls.load(), before);
    ASSERT_TRUE(SDL_UnlockAudioStream(s));
    EXPECT_TRUE(wait_for(pull.calls, before + 1));
    // The stream goes before pull leaves scope, because the callback holds its address.
    SDL_DestroyAudioStream(s);
}

TEST_F(SdlAudio, QueuedModeQueuesClearsAndDrains)
{
    SDL_AudioStream* s =
        SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &kSpec, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    std::vector<int16_t> frames(2 * 50000, 7);  // larger than the first queue block
    ASSERT_TRUE(SDL_PutAudioStreamData(s, frames.data(), (int)(frames.size() * 2)));
    // 100000 samples of two bytes each make 200000: the queue is counted in bytes, not in samples
    // or frames.
    EXPECT_EQ(SDL_GetAudioStreamQueued(s), 200000);
    ASSERT_TRUE(SDL_PutAudioStreamData(s, frames.data(), 0));
    ASSERT_TRUE(SDL_ClearAudioStream(s));
    EXPECT_EQ(SDL_GetAudioStreamQueued(s), 0);
    ASSERT_TRUE(SDL_PutAudioStreamData(s, frames.data(), 4096));
    // Until this resume the 4096 bytes stay queued; they are 1024 stereo frames, about 23 ms at
    // 44100 Hz.
    ASSERT_TRUE(SDL_ResumeAudioStreamDevice(s));
    // The condition also ends on the error value -1, so a failing query stops the wait at once and
    // the exact check below reports it.
    kvtest::wait_for_sign([&] { return SDL_GetAudioStreamQueued(s) <= 0; });
    EXPECT_EQ(SDL_GetAudioStreamQueued(s), 0);
    SDL_DestroyAudioStream(s);
}

TEST_F(SdlAudio, NullArgumentsAreRefused)
{
    EXPECT_EQ(SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(SDL_GetAudioStreamQueued(nullptr), -1);
    EXPECT_FALSE(SDL_PutAudioStreamData(nullptr, "x", 1));
    EXPECT_FALSE(SDL_ClearAudioStream(nullptr));
    EXPECT_FALSE(SDL_ResumeAudioStreamDevice(nullptr));
    EXPECT_FALSE(SDL_LockAudioStream(nullptr));
    SDL_DestroyAudioStream(nullptr);
}
