// The saves page's memory cards in headless ImGui frames.
#include <gtest/gtest.h>

#include <string>

#include "headless_gui.h"
#include "imgui.h"
#include "launcher/launcher_callbacks.h"
#include "launcher/launcher_ui.h"
#include "launcher_test_util.h"

namespace {
bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }
} // namespace

TEST(SavesPage, CardsShowTheirReadUsageOrNoneAndNeverAnInventedOne)
{
    const LauncherTheme th = launcher_theme_for_system("psx");
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    info.memcard_inspect = ae_memcard_inspect;
    DudedoLauncherCSettings settings = kvlaunch::zero_settings();
    auto m = kvlaunch::make_model();
    launcher_model_init(m.get(), &settings, &info, nullptr);
    ASSERT_TRUE(m->profile && m->profile->save_kind == 2);
    kvtest::HeadlessGui gui(900, 700);
    const auto draw = [&] { panel_save_draw(m.get(), &th); };

    // Never inspected: a dash, not "3 / 15".
    std::string t = gui.frame(draw, 700, 600);
    EXPECT_TRUE(has(t, "Memory Card 1") && has(t, "Memory Card 2"));
    EXPECT_TRUE(has(t, "\xE2\x80\x94 / 15"));
    EXPECT_FALSE(has(t, "3 / 15"));
    EXPECT_EQ(launcher_memcard_used_mask(m.get(), 0), -1);

    kvlaunch::TempDir dir("saves_page");

    // A blank card from the card writer: read, none used.
    launcher_model_new_memcard(m.get(), 1, dir.path("blank.mcd").c_str());
    EXPECT_EQ(launcher_memcard_used_mask(m.get(), 1), 0);
    t = gui.frame(draw, 700, 600);
    EXPECT_TRUE(has(t, "blank.mcd"));
    EXPECT_TRUE(has(t, "0 / 15"));

    // An inspected mask: its bit count.
    m->memcards[1].used_mask = 0x8025; // bit 15 is outside the card
    t = gui.frame(draw, 700, 600);
    EXPECT_TRUE(has(t, "3 / 15"));
}

TEST(SavesPage, CardsSitSideBySideFrom608PixelsAndStackBelow)
{
    const LauncherTheme th = launcher_theme_for_system("psx");
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    DudedoLauncherCSettings settings = kvlaunch::zero_settings();
    auto m = kvlaunch::make_model();
    launcher_model_init(m.get(), &settings, &info, nullptr);
    kvtest::HeadlessGui gui(900, 900);
    for (const float content : {608.0f, 607.0f}) {
        SCOPED_TRACE(content);
        float width = 0;
        const auto draw = [&] {
            width = ImGui::GetContentRegionAvail().x;
            panel_save_draw(m.get(), &th);
        };
        // The window's padding is added to the content width wanted.
        const float pad = 2 * 8.0f;
        gui.frame(draw, content + pad, 800);
        gui.frame(draw, content + pad, 800);
        ASSERT_FLOAT_EQ(width, content);
        float x1, y1, x2, y2;
        ASSERT_TRUE(gui.find_text("Memory Card 1", &x1, &y1));
        ASSERT_TRUE(gui.find_text("Memory Card 2", &x2, &y2));
        if (content >= 608) {
            EXPECT_FLOAT_EQ(y1, y2);
            EXPECT_GT(x2, x1 + 300);
        } else {
            EXPECT_FLOAT_EQ(x1, x2);
            EXPECT_GT(y2, y1 + 100);
        }
    }
}
