// The on-screen display: message, status line and volume bar as images
// (lifetimes on an injected millisecond clock, across the 32-bit wrap), the
// placement every presenter uses, and the SDL composition on a real
// software renderer under SDL's offscreen driver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "golden_picture.h"
#include "overlays/host_osd.h"
#include "platform/sdl_render.h"
#include "states/host_volume.h"
#include "states/host_volume_adjust.h"
#include "states/psx_savestate_menu.h"
#include "case_names.h"

namespace {

// The injected clock, in milliseconds. Tests move it with Osd::at(), so no test has to sleep.
uint64_t s_ms = 0;
uint64_t fake_ms() { return s_ms; }

std::string golden(const char* name) { return std::string(KV_TEST_DATA_DIR) + "/osd/" + name + ".png"; }

// Fixture for the display on a clock that starts at 0. Display, volume and menu keep global state,
// so each test sets them up again.
class Osd : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_ms = 0;
        // At 1000 counts per second one count is one millisecond. Install this before SDL_GetTicks
        // and host_osd_init, so that both start from the fake clock.
        platform_sdl_override_performance_counter(fake_ms, 1000);
        (void)SDL_GetTicks();  // the tick origin is counter 0
        host_osd_init();
        host_volume_set(100);
        psx_savestate_menu_init();
    }
    void TearDown() override { platform_sdl_override_performance_counter(nullptr, 0); }

    static void at(uint64_t ms) { s_ms = ms; }
    // A view of an image the display owns. Take a copy() before pushing or drawing something else
    // if the pixels are to be compared later.
    struct Image {
        const uint32_t* px = nullptr;
        int32_t w = 0, h = 0;
        bool shown = false;
    };
    static Image text()
    {
        Image i;
        void* p = nullptr;
        i.shown = host_osd_image(&p, &i.w, &i.h) != 0;
        i.px = (const uint32_t*)p;
        return i;
    }
    static Image volume()
    {
        Image i;
        void* p = nullptr;
        i.shown = host_osd_volume_image(&p, &i.w, &i.h) != 0;
        i.px = (const uint32_t*)p;
        return i;
    }
    static std::vector<uint32_t> copy(const Image& i) { return {i.px, i.px + (size_t)i.w * (size_t)i.h}; }
    // The text image of a message shown alone.
    static std::vector<uint32_t> rasterised(const char* message)
    {
        // This replaces the message on show and stays for 100000 ms. A test that goes on to check
        // expiry has to push its own message again.
        host_osd_push(message, 100000);
        return copy(text());
    }
};

} // namespace

TEST_F(Osd, ANewMessageReplacesTheOldAndRestartsItsTime)
{
    host_osd_push("First", 500);
    at(300);
    // Ends at 300 + 1000 = 1300, counted from its own push. The end is exclusive: shown at 1299,
    // gone at 1300. The first message would have ended at 500.
    host_osd_push("Second", 1000);
    EXPECT_STREQ(host_osd_last_message(), "Second");
    at(1299);
    EXPECT_TRUE(text().shown) << "the first message's time no longer counts";
    at(1300);
    EXPECT_FALSE(text().shown);
    EXPECT_STREQ(host_osd_last_message(), "");

    host_osd_push("Default", 0);
    at(1300 + 1999);
    EXPECT_TRUE(text().shown);
    at(1300 + 2000);
    EXPECT_FALSE(text().shown) << "a duration of 0 shows for 2000 ms";

    // The default message has just expired, so anything shown now could come only from these two
    // calls.
    host_osd_push(nullptr, 100);
    host_osd_push("", 100);
    EXPECT_FALSE(text().shown) << "null and empty texts are ignored";
}

TEST_F(Osd, LongTextsAreCutTo63CharactersAndOtherCharactersDrawAsOneQuestionMarkEach)
{
    host_osd_push(std::string(100, 'W').c_str(), 1000);
    EXPECT_EQ(std::strlen(host_osd_last_message()), 63u);
    const Image i = text();
    // Each character takes 16 pixels and the image has 8 more in width, so 63 characters give
    // 1016.
    EXPECT_EQ(i.w, 16 * 63 + 8);
    EXPECT_EQ(i.h, 24);
    // A character outside printable ASCII is one "?", whatever its length
    // in bytes; so is a control character and a byte that starts no
    // character.
    EXPECT_EQ(rasterised("A\xC3\xA9\tB"), rasterised("A??B"));
    // A three-byte letter, a four-byte character and a stray byte: three marks for eight bytes,
    // then the Z.
    EXPECT_EQ(rasterised("\xE1\xBB\x87\xF0\x9F\x98\x80\xFFZ"), rasterised("???Z"));
}

// A name in Vietnamese: one mark per letter, and a message cut to its first
// 63 letters, each whole however many bytes it takes.
TEST_F(Osd, AMessageIsCutToWholeLettersAndDrawsOneMarkEach)
{
    host_osd_push("Ti\u1EBFng Vi\u1EC7t", 1000);
    Image i = text();
    EXPECT_EQ(i.w, 16 * 10 + 8) << "ten letters, fourteen bytes";
    EXPECT_EQ(copy(i), rasterised("Ti?ng Vi?t"));

    // The prefix is 14 characters long, which leaves 63 - 14 = 49 of the 60 letters. The kept text
    // is 14 + 49 * 3 = 161 bytes, so a cut counted in bytes would fail here.
    std::string long_name = "Disc changed: ";
    for (int k = 0; k < 60; k++)
        long_name += "\u1EC7";  // three bytes each
    host_osd_push(long_name.c_str(), 1000);
    std::string kept = "Disc changed: ";
    for (int k = 0; k < 63 - 14; k++)
        kept += "\u1EC7";
    EXPECT_EQ(std::string(host_osd_last_message()), kept);
    i = text();
    EXPECT_EQ(i.w, 16 * 63 + 8);
    host_osd_set_status(long_name.c_str());
    EXPECT_EQ(std::string(host_osd_status()), kept) << "the status line is cut the same way";
}

TEST_F(Osd, TextImageMatchesItsGolden)
{
    host_osd_push("Saved slot 3", 1000);
    const Image i = text();
    ASSERT_TRUE(i.shown);
    EXPECT_EQ(i.w, 16 * 12 + 8);
    kvtest::expect_golden_png(golden("text_saved_slot_3"), "text_saved_slot_3", i.px, i.w, i.h);
}

TEST_F(Osd, StatusLineReturnsWhenTheMessageOverItExpires)
{
    host_osd_set_status("Guest 59.9 Hz");
    // Copied now, because the pushes below put another text in the image.
    const std::vector<uint32_t> status = copy(text());
    host_osd_push("Fullscreen", 1500);
    EXPECT_EQ(copy(text()), rasterised("Fullscreen")) << "the message has priority";
    // rasterised() above left its own message with a life of 100000 ms. Pushing again sets the end
    // back to 1500.
    host_osd_push("Fullscreen", 1500);
    at(1500);
    EXPECT_EQ(copy(text()), status) << "shown again without being set again";
}

TEST_F(Osd, ClearedStatusNeedsOnePresentToBeErased)
{
    EXPECT_EQ(host_osd_needs_present(), 0);
    host_osd_set_status("Guest");
    EXPECT_EQ(host_osd_needs_present(), 1);
    // Returns 1 while something is still showing; after the clear below it returns 0.
    EXPECT_EQ(host_osd_present_done(), 1);
    host_osd_set_status(nullptr);
    // Nothing is left to draw, but the last picture still has the status in it. One more present
    // is needed to remove it, and asking does not use up the request.
    EXPECT_EQ(host_osd_needs_present(), 1);
    EXPECT_EQ(host_osd_needs_present(), 1) << "until a present is reported";
    EXPECT_EQ(host_osd_present_done(), 0);
    EXPECT_EQ(host_osd_needs_present(), 0);
}

TEST_F(Osd, MenusAskForPresentsWhileOpen)
{
    psx_savestate_menu_set_state(1, 0);
    EXPECT_EQ(host_osd_needs_present(), 1);
    // Closing the menu leaves no request behind here, unlike clearing the status line.
    psx_savestate_menu_set_state(0, 0);
    EXPECT_EQ(host_osd_needs_present(), 0);
}

// The percentage asked for and the white rows expected out of the 232 inside the frame: 50 gives
// 116.
struct VolumeCase {
    int32_t percent;
    int bar_rows;
};

void PrintTo(const VolumeCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class VolumeBar : public Osd, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(VolumeBar, FrameAndBarRisingFromTheBottom)
{
    host_osd_show_volume(GetParam().percent, 1000);
    const Image i = volume();
    ASSERT_TRUE(i.shown);
    ASSERT_EQ(i.w, 32);
    ASSERT_EQ(i.h, 240);
    // Starts at 3, the row just above the bar's area, so that a full bar, which leaves no empty
    // row, still matches 235 - 232 = 3.
    int rows = 0, lowest_empty = 3;
    // Walks down the middle column through rows 4 to 235, the space inside the four-pixel frame.
    for (int y = 4; y <= 235; y++) {
        if (i.px[y * 32 + 16] == 0xFFFFFFFFu)
            rows++;
        else
            lowest_empty = y;
    }
    EXPECT_EQ(rows, GetParam().bar_rows);
    // Together with the count this proves there is no gap: at 50 percent the last empty row is 119
    // and the 116 rows below it are all white.
    EXPECT_EQ(lowest_empty, 235 - GetParam().bar_rows) << "the bar is one block from the bottom";
    EXPECT_EQ(i.px[0], 0xFFE0E0E0u);
    EXPECT_EQ(i.px[3 * 32 + 16], 0xFFE0E0E0u) << "a four-pixel frame";
    EXPECT_EQ(i.px[239 * 32 + 31], 0xFFE0E0E0u);
}

// Values outside 0 to 100 are drawn as the nearest end: -20 as empty and 140 as full.
INSTANTIATE_TEST_SUITE_P(Percent, VolumeBar,
                         ::testing::Values(VolumeCase{0, 0}, VolumeCase{50, 116}, VolumeCase{100, 232},
                                           VolumeCase{-20, 0}, VolumeCase{140, 232}),
                         [](const auto& info) {
                             // A test name cannot hold a minus sign, so -20 becomes "minus20".
                             const int32_t p = info.param.percent;
                             return (p < 0 ? std::string("minus") : std::string()) + std::to_string(p < 0 ? -p : p);
                         });

TEST_F(Osd, VolumeHotkeyStepShowsTheBarAtTheNewValue)
{
    host_volume_set(3);
    // 3 - 5 stops at 0, and the new volume is also the return value.
    EXPECT_EQ(host_volume_adjust(-5), 0);
    EXPECT_EQ(host_volume_get(), 0);
    EXPECT_FALSE(text().shown) << "the bar, not a message";
    ASSERT_TRUE(volume().shown);
    at(1999);
    EXPECT_TRUE(volume().shown);
    // The hotkey shows the bar for 2000 ms, with the same exclusive end as a message.
    at(2000);
    EXPECT_FALSE(volume().shown);
    EXPECT_EQ(host_osd_needs_present(), 1) << "one present erases the bar";
    host_osd_present_done();
    EXPECT_EQ(host_osd_needs_present(), 0);

    host_osd_show_volume(40, 500);
    EXPECT_EQ(host_volume_get(), 0) << "showing a value does not set it";
}

TEST_F(Osd, ExpiryHoldsAcrossTheTickCounterWrap)
{
    const uint64_t wrap = 1ull << 32;
    at(wrap - 500);
    // Ends at wrap + 1500, which is 1500 in a 32-bit tick and so smaller than the tick at the
    // push. Comparing the two numbers directly would end the message at once; the check at wrap -
    // 1 catches that.
    host_osd_push("Across", 2000);
    host_osd_show_volume(50, 2000);
    at(wrap - 1);
    EXPECT_TRUE(text().shown);
    at(wrap + 1499);
    EXPECT_TRUE(text().shown) << "the 32-bit tick has wrapped";
    EXPECT_TRUE(volume().shown);
    at(wrap + 1500);
    EXPECT_FALSE(text().shown);
    EXPECT_FALSE(volume().shown);
}

// ---- placement ---------------------------------------------------------------------

struct PlacementCase {
    int32_t w, h;
    // The scale follows the height of the target: 1 at 400 lines, 2 at 1080 and 8 at 5000. The
    // margin is 8 pixels times the scale.
    int32_t scale, margin;
};

void PrintTo(const PlacementCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class Placement : public Osd, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(Placement, TextTopLeftVolumeAgainstTheRightEdge)
{
    const PlacementCase& c = GetParam();
    host_osd_push("Hi", 1000);
    host_osd_show_volume(70, 1000);
    HostOsdLayer l[4];
    // The result counts the layers showing, while the array is indexed by kind. A hidden layer
    // keeps its place and has null pixels, as the menu does below.
    EXPECT_EQ(host_osd_layers(c.w, c.h, l), 2);
    const HostOsdLayer& t = l[HOST_OSD_LAYER_TEXT];
    EXPECT_EQ(t.x, c.margin);
    EXPECT_EQ(t.y, c.margin);
    // "Hi" is 2 * 16 + 8 = 40 pixels wide before scaling.
    EXPECT_EQ(t.w, 40 * c.scale);
    EXPECT_EQ(t.h, 24 * c.scale);
    const HostOsdLayer& v = l[HOST_OSD_LAYER_VOLUME];
    EXPECT_EQ(v.w, 32 * c.scale);
    EXPECT_EQ(v.h, 240 * c.scale);
    // On 1920x1080 this gives x = 1920 - 64 - 16 = 1840 and, centred, y = (1080 - 480) / 2 = 300.
    EXPECT_EQ(v.x, c.w - 32 * c.scale - c.margin);
    EXPECT_EQ(v.y, (c.h - 240 * c.scale) / 2);
    EXPECT_EQ(l[HOST_OSD_LAYER_MENU].pixels, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Heights, Placement,
                         ::testing::Values(PlacementCase{640, 400, 1, 8}, PlacementCase{1920, 1080, 2, 16},
                                           PlacementCase{6000, 5000, 8, 64}),
                         [](const auto& info) { return "h" + std::to_string(info.param.h); });

TEST_F(Osd, ABarTallerThanTheTargetGoesToTheMargins)
{
    host_osd_show_volume(70, 1000);
    HostOsdLayer l[4];
    // The usual formulas would give x = 20 - 32 - 8 = -20 and y = (200 - 240) / 2 = -20. Both fall
    // back to the margin, so the top left of the bar stays inside the target.
    host_osd_layers(20, 200, l);
    EXPECT_EQ(l[HOST_OSD_LAYER_VOLUME].x, 8);
    EXPECT_EQ(l[HOST_OSD_LAYER_VOLUME].y, 8);
}

// ---- SDL composition -----------------------------------------------------------------

class OsdSdl : public Osd {
protected:
    void SetUp() override
    {
        Osd::SetUp();
        // SDL picks its video driver during SDL_Init, so the variable has to be set first.
        // driver() is virtual, which lets the parameterised fixture choose another one.
        setenv("SDL_VIDEODRIVER", driver(), 1);
        ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
        SDL_SetHint("SDL_RENDER_SCALE_QUALITY", "0");
        window_ = SDL_CreateWindow("Kestrovan", 1280, 960, 0);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        renderer_ = SDL_CreateRenderer(window_, "software");
        ASSERT_NE(renderer_, nullptr) << SDL_GetError();
    }
    void TearDown() override
    {
        // The display keeps textures made on this renderer between draws. It has to let them go
        // while the renderer still exists; then come the renderer, its window and SDL.
        host_osd_release_renderer(renderer_);
        SDL_DestroyRenderer(renderer_);
        SDL_DestroyWindow(window_);
        SDL_Quit();
        Osd::TearDown();
    }
    virtual const char* driver() const { return "dummy"; }
    // Draws the display over a plain background and reads the picture back as 0xFFRRGGBB pixels,
    // storing its size in w and h. An empty vector means the read failed. Nothing is presented to
    // the window.
    std::vector<uint32_t> composite(int* w, int* h)
    {
        SDL_SetRenderDrawColor(renderer_, 0x10, 0x30, 0x50, 255);
        SDL_RenderClear(renderer_);
        host_osd_draw_sdl(renderer_);
        uint8_t* rgb = platform_sdl_render_read_rgb24(renderer_, w, h);
        std::vector<uint32_t> out;
        if (!rgb)
            return out;
        out.resize((size_t)*w * (size_t)*h);
        for (size_t i = 0; i < out.size(); i++)
            out[i] = 0xFF000000u | (uint32_t)rgb[3 * i] << 16 | (uint32_t)rgb[3 * i + 1] << 8 | rgb[3 * i + 2];
        // The buffer read back belongs to the caller.
        free(rgb);
        return out;
    }
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
};

// Both headless drivers of SDL give the same picture.
class OsdSdlDrivers : public OsdSdl, public ::testing::WithParamInterface<const char*> {
protected:
    const char* driver() const override { return GetParam(); }
};

TEST_P(OsdSdlDrivers, TextAndVolumeAtTwiceTheSizeOnA960LineTarget)
{
    host_osd_push("Fullscreen", 1000);
    host_osd_show_volume(65, 1000);
    int w = 0, h = 0;
    const std::vector<uint32_t> px = composite(&w, &h);
    ASSERT_EQ(w, 1280);
    ASSERT_EQ(h, 960);
    kvtest::expect_golden_png(golden("sdl_text_and_volume_960"), "sdl_text_and_volume_960", px.data(), w, h);
    // A second present reuses the textures and draws the same.
    EXPECT_EQ(composite(&w, &h), px);
}

INSTANTIATE_TEST_SUITE_P(Drivers, OsdSdlDrivers, ::testing::Values("dummy", "offscreen"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(OsdSdl, TheMenuIsDrawnLastOverTheWholeTarget)
{
    host_osd_push("Saved slot 1", 1000);
    host_osd_show_volume(30, 1000);
    psx_savestate_menu_set_state(1, 0);
    void* menu = nullptr;
    int32_t mw = 0, mh = 0;
    ASSERT_TRUE(psx_savestate_menu_overlay_image(&menu, &mw, &mh));
    // The pointer belongs to the menu, so the pixels are copied before the draw.
    const std::vector<uint32_t> image((const uint32_t*)menu, (const uint32_t*)menu + mw * mh);
    int w = 0, h = 0;
    const std::vector<uint32_t> px = composite(&w, &h);
    // Guards the indexing below, which would run outside an empty vector if the read had failed.
    ASSERT_EQ(px.size(), (size_t)1280 * 960);
    int differing = 0;
    // Every third pixel each way is enough: a step of 3 lands on both halves of the doubled
    // pixels. Target pixel (9, 3), for example, is compared with image pixel (4, 1).
    for (int y = 0; y < h; y += 3)
        for (int x = 0; x < w; x += 3)
            differing += px[(size_t)y * w + x] != (image[(size_t)(y / 2) * mw + x / 2] | 0xFF000000u);
    EXPECT_EQ(differing, 0) << "the menu image, stretched twice, covers the text and the bar";
}

TEST_F(OsdSdl, NothingShowingDrawsNothingAndEndsTheClearRequest)
{
    // Setting and clearing leaves nothing to show but one erase request open.
    host_osd_set_status("x");
    host_osd_set_status(nullptr);
    ASSERT_EQ(host_osd_needs_present(), 1);
    int w = 0, h = 0;
    const std::vector<uint32_t> px = composite(&w, &h);
    // The background colour from composite(), so any other value is something the display drew.
    for (uint32_t p : px)
        ASSERT_EQ(p, 0xFF103050u);
    // No call to host_osd_present_done() here: drawing through SDL reports the present itself.
    EXPECT_EQ(host_osd_needs_present(), 0);
}
