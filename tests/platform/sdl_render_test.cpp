// The SDL3-style 2D renderer, event, keyboard and gamepad calls over SDL 2,
// on the dummy video driver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sdl_render.h"

namespace {

// Sends events through SDL's queue, looks up key names, draws a letterboxed texture and reads its
// pixels back, and tries devices that do not exist. Each test gets SDL started with video and
// gamepads and a fresh 800 x 500 window, whose shape differs from the 640 x 480 picture so that
// bars must appear. The window is destroyed before SDL_Quit ends the video system it belongs to.
class SdlRender : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD)) << SDL_GetError();
        window = SDL_CreateWindow("render test", 800, 500, 0);
        ASSERT_NE(window, nullptr) << SDL_GetError();
    }
    void TearDown() override
    {
        SDL_DestroyWindow(window);
        SDL_Quit();
    }
    // Stays null if SetUp stops early; TearDown still runs then and passes the null on.
    SDL_Window* window = nullptr;
};

} // namespace

TEST_F(SdlRender, KeyEventsRoundTripWithSdl3Fields)
{
    SDL_Event in;
    // Clears the whole event, so fields the test does not set are zero and not stack garbage.
    memset(&in, 0, sizeof in);
    in.type = SDL_EVENT_KEY_DOWN;
    in.key.key = SDLK_F7;
    in.key.scancode = 64;
    in.key.mod = SDL_KMOD_LCTRL;
    in.key.down = true;
    in.key.repeat = true;
    ASSERT_TRUE(SDL_PushEvent(&in));
    SDL_Event quit;
    memset(&quit, 0, sizeof quit);
    quit.type = SDL_EVENT_QUIT;
    ASSERT_TRUE(SDL_PushEvent(&quit));
    SDL_Event out;
    bool saw_key = false, saw_quit = false;
    // The queue is emptied and sorted by type, because creating the window may have queued events
    // of its own ahead of these two.
    while (SDL_PollEvent(&out)) {
        if (out.type == SDL_EVENT_KEY_DOWN) {
            saw_key = true;
            EXPECT_EQ(out.key.key, SDLK_F7);
            EXPECT_EQ(out.key.scancode, 64);
            // The mask covers both Ctrl keys, so this proves the left one alone is set while
            // ignoring locks such as Num Lock.
            EXPECT_EQ(out.key.mod & SDL_KMOD_CTRL, SDL_KMOD_LCTRL);
            EXPECT_TRUE(out.key.down);
            EXPECT_TRUE(out.key.repeat);
        }
        saw_quit |= out.type == SDL_EVENT_QUIT;
    }
    EXPECT_TRUE(saw_key);
    EXPECT_TRUE(saw_quit);
}

TEST_F(SdlRender, KeyNamesAndKeyboardState)
{
    EXPECT_EQ(SDL_GetKeyFromName("F7"), SDLK_F7);
    EXPECT_EQ(SDL_GetScancodeFromName("F7"), 64);
    EXPECT_EQ(std::string(SDL_GetKeyName(SDLK_F7)), "F7");
    EXPECT_EQ(SDL_GetKeyFromName(nullptr), 0u);
    int n = 0;
    const bool* keys = SDL_GetKeyboardState(&n);
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(n, SDL_SCANCODE_COUNT);
    EXPECT_FALSE(keys[SDL_SCANCODE_TAB]);
}

TEST_F(SdlRender, LetterboxedTextureReadsBackAsTheWholeWindow)
{
    SDL_Renderer* r = SDL_CreateRenderer(window, nullptr);
    ASSERT_NE(r, nullptr) << SDL_GetError();
    ASSERT_TRUE(SDL_SetRenderLogicalPresentation(r, 640, 480, SDL_LOGICAL_PRESENTATION_LETTERBOX));
    // The mode starts at a value that is no real mode, so an output left unwritten is noticed.
    int lw = 0, lh = 0, mode = -1;
    ASSERT_TRUE(SDL_GetRenderLogicalPresentation(r, &lw, &lh, &mode));
    EXPECT_EQ(lw, 640);
    EXPECT_EQ(mode, SDL_LOGICAL_PRESENTATION_LETTERBOX);
    SDL_Texture* t = SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, 64, 48);
    ASSERT_NE(t, nullptr) << SDL_GetError();
    ASSERT_TRUE(SDL_SetTextureScaleMode(t, SDL_SCALEMODE_NEAREST));
    int sm = -1;
    ASSERT_TRUE(SDL_GetTextureScaleMode(t, &sm));
    EXPECT_EQ(sm, SDL_SCALEMODE_NEAREST);
    // Opaque red: alpha FF, red FF, no green or blue. The black clear below then makes the bars
    // differ in the red byte alone.
    std::vector<uint32_t> px(64 * 48, 0xFFFF0000u);
    SDL_Rect rect = {0, 0, 64, 48};
    ASSERT_TRUE(SDL_UpdateTexture(t, &rect, px.data(), 64 * 4));
    ASSERT_TRUE(SDL_SetRenderDrawColor(r, 0, 0, 0, 255));
    ASSERT_TRUE(SDL_RenderClear(r));
    // The target is in logical units, so 640 x 480 fills the picture area and leaves the bars to
    // the clear colour.
    const SDL_FRect src = {0, 0, 64, 48}, dst = {0, 0, 640, 480};
    ASSERT_TRUE(SDL_RenderTexture(r, t, &src, &dst));
    int w = 0, h = 0;
    // Returns the window's real pixels, three bytes each, in a block the caller releases with
    // free.
    uint8_t* rgb = platform_sdl_render_read_rgb24(r, &w, &h);
    ASSERT_NE(rgb, nullptr) << SDL_GetError();
    ASSERT_EQ(w, 800);
    ASSERT_EQ(h, 500);
    // 640 x 480 scaled to 667 x 500: bars of 66 columns left and right.
    auto at = [&](int x, int y) { return rgb + ((size_t)y * 800 + x) * 3; };
    // Column 10 lies in the left bar, 400 in the picture and 790 in the right bar, all well away
    // from the rounded edges.
    EXPECT_EQ(at(10, 250)[0], 0);
    EXPECT_EQ(at(400, 250)[0], 255);
    EXPECT_EQ(at(400, 250)[1], 0);
    EXPECT_EQ(at(790, 250)[0], 0);
    free(rgb);
    int lw2 = 0;
    SDL_GetRenderLogicalPresentation(r, &lw2, nullptr, nullptr);
    EXPECT_EQ(lw2, 640) << "the read-back restores the logical size";
    EXPECT_TRUE(SDL_RenderPresent(r));
    // The texture goes first, since destroying a renderer also frees the textures made from it.
    SDL_DestroyTexture(t);
    SDL_DestroyRenderer(r);
}

TEST_F(SdlRender, MissingDeviceAndNamedDriverFailCleanly)
{
    // An unknown driver name must fail and not fall back to some other renderer.
    EXPECT_EQ(SDL_CreateRenderer(window, "no-such-driver"), nullptr);
    EXPECT_EQ(SDL_OpenGamepad(12345), nullptr);
    EXPECT_FALSE(SDL_IsGamepad(12345));
    EXPECT_FALSE(SDL_GetGamepadButton(nullptr, SDL_GAMEPAD_BUTTON_BACK));
    EXPECT_EQ(SDL_GetGamepadAxis(nullptr, 0), 0);
    EXPECT_FALSE(SDL_RumbleGamepad(nullptr, 1, 1, 100));
    EXPECT_EQ(SDL_RenderTexture(nullptr, nullptr, nullptr, nullptr), false);
    SDL_UpdateGamepads();
}
