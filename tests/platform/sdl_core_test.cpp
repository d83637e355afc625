// The SDL3-style core and video calls over SDL 2, on the dummy drivers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sdl_core.h"
#include "platform/sdl_video.h"

namespace {

// Checks driver and path queries, window handling, surfaces and icons against SDL's dummy drivers,
// then the tick clock against a counter the test controls. The window tests run between an
// SDL_Init and an SDL_Quit of their own, with the driver names put in the environment first
// because SDL reads them when it starts. The clock test uses no fixture: it installs a fake
// counter, moves it by hand and puts the real one back.
class SdlVideo : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
    }
    void TearDown() override { SDL_Quit(); }
};

TEST_F(SdlVideo, DriverBasePathAndHints)
{
    ASSERT_NE(SDL_GetCurrentVideoDriver(), nullptr);
    EXPECT_STREQ(SDL_GetCurrentVideoDriver(), "dummy");
    EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO) & SDL_INIT_VIDEO, 0u);

    char exe[4096];
    // readlink writes no terminator, so the text is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    std::string dir(exe, (size_t)n);
    // The slash is kept, as the base path ends in one: "/a/b/test" becomes "/a/b/".
    dir = dir.substr(0, dir.rfind('/') + 1);
    const char* base = SDL_GetBasePath();
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(std::string(base), dir);
    EXPECT_EQ(SDL_GetBasePath(), base);  // one cached text, never freed by the caller

    EXPECT_TRUE(SDL_SetHint("KV_TEST_HINT", "abc"));
    EXPECT_STREQ(SDL_GetHint("KV_TEST_HINT"), "abc");
}

TEST_F(SdlVideo, WindowLifecycleAndQueries)
{
    SDL_Window* win = SDL_CreateWindow("first", 320, 240, SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
    ASSERT_NE(win, nullptr) << SDL_GetError();
    const SDL_WindowID id = SDL_GetWindowID(win);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(SDL_GetWindowFromID(id), win);
    EXPECT_NE(SDL_GetWindowFlags(win) & SDL_WINDOW_RESIZABLE, 0u);

    EXPECT_TRUE(SDL_SetWindowTitle(win, "second"));
    EXPECT_STREQ(SDL_GetWindowTitle(win), "second");
    // Zeroed so that a call which reports success without writing the size fails the checks below.
    int w = 0, h = 0;
    EXPECT_TRUE(SDL_GetWindowSize(win, &w, &h));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);

    const SDL_DisplayID display = SDL_GetDisplayForWindow(win);
    EXPECT_GE(display, 1u);  // SDL3 display ids are never 0
    SDL_Rect r = {0, 0, 0, 0};
    EXPECT_TRUE(SDL_GetDisplayBounds(display, &r)) << SDL_GetError();
    EXPECT_GT(r.w, 0);
    EXPECT_GT(r.h, 0);
    // Id 0 names no display, so it must be refused and not taken as the first one.
    EXPECT_FALSE(SDL_GetDisplayBounds(0, &r));

    EXPECT_TRUE(SDL_SetWindowFullscreen(win, true)) << SDL_GetError();
    // The flags are read back from the window after each switch, so a call that returns true
    // without changing the mode is caught.
    EXPECT_NE(SDL_GetWindowFlags(win) & SDL_WINDOW_FULLSCREEN, 0u);
    EXPECT_TRUE(SDL_SetWindowFullscreen(win, false));
    EXPECT_EQ(SDL_GetWindowFlags(win) & SDL_WINDOW_FULLSCREEN, 0u);
    SDL_DestroyWindow(win);
}

TEST_F(SdlVideo, NullWindowsFailWithAnError)
{
    EXPECT_FALSE(SDL_SetWindowTitle(nullptr, "x"));
    EXPECT_NE(std::string(SDL_GetError()), "");
    EXPECT_FALSE(SDL_SetWindowFullscreen(nullptr, true));
    EXPECT_FALSE(SDL_GL_SwapWindow(nullptr));
    EXPECT_EQ(SDL_GL_CreateContext(nullptr), nullptr);
    EXPECT_EQ(SDL_GetDisplayForWindow(nullptr), 0u);
    SDL_DestroyWindow(nullptr);
}

TEST_F(SdlVideo, SurfacesOverCallerPixels)
{
    // Four pixels of four bytes, of which only the first is not zero; a row is 2 x 4 = 8 bytes,
    // the pitch passed below.
    uint8_t pixels[2 * 2 * 4] = {1, 2, 3, 4};
    EXPECT_EQ(SDL_CreateSurfaceFrom(0, 2, SDL_PIXELFORMAT_ABGR8888, pixels, 8), nullptr);
    EXPECT_EQ(SDL_CreateSurfaceFrom(2, 2, SDL_PIXELFORMAT_ABGR8888, nullptr, 8), nullptr);
    SDL_Surface* s = SDL_CreateSurfaceFrom(2, 2, SDL_PIXELFORMAT_ABGR8888, pixels, 8);
    ASSERT_NE(s, nullptr) << SDL_GetError();
    EXPECT_EQ(s->w, 2);
    EXPECT_EQ(s->h, 2);
    EXPECT_EQ(s->pitch, 8);
    // The surface points at the caller's array and makes no copy, so the array has to outlive it.
    EXPECT_EQ(s->pixels, (void*)pixels);
    EXPECT_EQ(s->format, SDL_PIXELFORMAT_ABGR8888);

    SDL_Window* win = SDL_CreateWindow("icon", 64, 64, SDL_WINDOW_HIDDEN);
    ASSERT_NE(win, nullptr);
    EXPECT_TRUE(SDL_SetWindowIcon(win, s));
    int w = 0, h = 0;
    uint8_t first[4] = {0};
    ASSERT_TRUE(platform_sdl_last_window_icon(win, &w, &h, first));
    EXPECT_EQ(w, 2);
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(first[3], 4);
    // A null surface is refused; it is not a way to remove the icon.
    EXPECT_FALSE(SDL_SetWindowIcon(win, nullptr));
    SDL_DestroySurface(s);
    SDL_DestroySurface(nullptr);
    SDL_DestroyWindow(win);
}

// A picture larger than a window system takes as an icon reaches the
// window shrunk to 256 pixels on its longer side, its colour kept, whatever
// its pixel format.
TEST_F(SdlVideo, LargeIconsReachTheWindowShrunk)
{
    SDL_Window* win = SDL_CreateWindow("icon", 64, 64, SDL_WINDOW_HIDDEN);
    ASSERT_NE(win, nullptr);
    const struct {
        int w, h;
        uint32_t format;
        // Both values are the same colour. In ABGR order 0xC0804020 is alpha C0, blue 80, green
        // 40, red 20; in ARGB order 0xC0204080 is alpha C0, red 20, green 40, blue 80. One set of
        // byte checks therefore serves every row, and swapped channels would show.
        uint32_t pixel;  // as the format stores it
        // The longer side becomes 256 and the other follows in proportion: 4096 x 1024 is divided
        // by 16 to give 256 x 64, and 300 x 600 gives 128 x 256. A picture already at 256 keeps
        // its size.
        int want_w, want_h;
    } cases[] = {
        {2048, 2048, SDL_PIXELFORMAT_ABGR8888, 0xC0804020u, 256, 256},
        {4096, 1024, SDL_PIXELFORMAT_ABGR8888, 0xC0804020u, 256, 64},
        {300, 600, SDL_PIXELFORMAT_ARGB8888, 0xC0204080u, 128, 256},
        {256, 256, SDL_PIXELFORMAT_ABGR8888, 0xC0804020u, 256, 256},
    };
    for (const auto& c : cases) {
        // One colour throughout, so blending neighbouring pixels while shrinking cannot change the
        // expected bytes.
        std::vector<uint32_t> px((size_t)c.w * (size_t)c.h, c.pixel);
        SDL_Surface* s = SDL_CreateSurfaceFrom(c.w, c.h, c.format, px.data(), c.w * 4);
        ASSERT_NE(s, nullptr) << SDL_GetError();
        EXPECT_TRUE(SDL_SetWindowIcon(win, s)) << SDL_GetError();
        // Destroyed before the icon is read back, so the window's icon must not depend on the
        // surface still being there.
        SDL_DestroySurface(s);
        int w = 0, h = 0;
        uint8_t first[4] = {0};
        ASSERT_TRUE(platform_sdl_last_window_icon(win, &w, &h, first));
        EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
        // Bytes red, green, blue, alpha.
        EXPECT_EQ(first[0], 0x20);
        EXPECT_EQ(first[1], 0x40);
        EXPECT_EQ(first[2], 0x80);
        EXPECT_EQ(first[3], 0xC0);
    }
    SDL_DestroyWindow(win);
}

// The counter function takes no argument, so the value it returns has to live outside the test.
uint64_t s_fake = 0;
uint64_t fake_counter(void) { return s_fake; }

TEST(SdlTime, InjectedCounterDrivesTicks)
{
    s_fake = 5000;
    // At 1000 counts a second, one count is one millisecond.
    platform_sdl_override_performance_counter(fake_counter, 1000);
    EXPECT_EQ(SDL_GetPerformanceFrequency(), 1000u);
    EXPECT_EQ(SDL_GetPerformanceCounter(), 5000u);
    EXPECT_EQ(SDL_GetTicks(), 0u);  // the first query marks the origin
    s_fake = 7500;
    // 7500 - 5000 = 2500 counts since the origin, which is 2500 ms or 2500000000 ns.
    EXPECT_EQ(SDL_GetTicks(), 2500u);
    EXPECT_EQ(SDL_GetTicksNS(), 2500000000ull);

    // A null function brings back the real clock, which counts in nanoseconds, and keeps the fake
    // one from reaching later tests.
    platform_sdl_override_performance_counter(nullptr, 0);
    EXPECT_EQ(SDL_GetPerformanceFrequency(), 1000000000u);
    const uint64_t a = SDL_GetPerformanceCounter();
    const uint64_t t = SDL_GetTicksNS();
    // Two readings may be equal on a coarse clock, so the checks ask only that time does not go
    // backwards.
    EXPECT_GE(SDL_GetPerformanceCounter(), a);
    EXPECT_GE(SDL_GetTicksNS(), t);
}

} // namespace
