// The saves page's memory cards in headless ImGui frames.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "captured_output.h"
#include "disc_builder.h"
#include "headless_gui.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "launcher/launcher_callbacks.h"
#include "launcher/launcher_ui.h"
#include "launcher_test_util.h"
#include "page_test_util.h"
#include "platform/fs.h"
#include "test_files.h"

namespace {

using kvlaunch::has;

// A PlayStation model set up from its game record (changed before init).
struct PsxPage {
    // Kept apart from construction so that a test can still change info or settings; changes made
    // after this call are not part of the set-up.
    void init() { launcher_model_init(m.get(), &settings, &info, nullptr); }
    const LauncherTheme th = launcher_theme_for_system("psx");
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    DudedoLauncherCSettings settings = kvlaunch::zero_settings();
    std::unique_ptr<LauncherModel> m = kvlaunch::make_model();
};

} // namespace

// Follows one page through three states of a card: never read, read and blank, and read with
// blocks in use. The mask behind the count is -1 in the first state and 0 in the second, and the
// page must keep those two apart.
TEST(SavesPage, CardsShowTheirReadUsageOrNoneAndNeverAnInventedOne)
{
    PsxPage p;
    p.info.memcard_inspect = ae_memcard_inspect;
    p.init();
    const LauncherTheme& th = p.th;
    auto& m = p.m;
    ASSERT_TRUE(m->profile && m->profile->save_kind == 2);
    kvtest::HeadlessGui gui(900, 700);
    const auto draw = [&] { panel_save_draw(m.get(), &th); };

    // Never inspected: a dash, not "3 / 15".
    std::string t = gui.frame(draw, 700, 600);
    EXPECT_TRUE(has(t, "Memory Card 1") && has(t, "Memory Card 2"));
    // The three escaped bytes are a long dash in UTF-8, drawn where the number of used blocks
    // would stand.
    EXPECT_TRUE(has(t, "\xE2\x80\x94 / 15"));
    EXPECT_FALSE(has(t, "3 / 15"));
    EXPECT_EQ(launcher_memcard_used_mask(m.get(), 0), -1);

    kvlaunch::TempDir dir("saves_page");

    // A blank card from the card writer: read, none used.
    launcher_model_new_memcard(m.get(), 1, dir.path("blank.mcd").c_str());
    // The second slot now holds a card that was read, so its mask is 0 rather than -1. This needs
    // the memcard_inspect callback set before init.
    EXPECT_EQ(launcher_memcard_used_mask(m.get(), 1), 0);
    t = gui.frame(draw, 700, 600);
    EXPECT_TRUE(has(t, "blank.mcd"));
    EXPECT_TRUE(has(t, "0 / 15"));

    // An inspected mask: its bit count.
    m->memcards[1].used_mask = 0x8025; // bit 15 is outside the card
    t = gui.frame(draw, 700, 600);
    // 0x8025 has bits 0, 2, 5 and 15 set. The card's 15 blocks are bits 0 to 14, so bit 15 is left
    // out and the count is 3, not 4.
    EXPECT_TRUE(has(t, "3 / 15"));
}

TEST(SavesPage, CardsSitSideBySideFrom608PixelsAndStackBelow)
{
    PsxPage p;
    p.init();
    const LauncherTheme& th = p.th;
    auto& m = p.m;
    kvtest::HeadlessGui gui(900, 900);
    // 608 is the narrowest content width with two columns, and 607, one pixel less, must already
    // stack.
    for (const float content : {608.0f, 607.0f}) {
        SCOPED_TRACE(content);
        float width = 0;
        const auto draw = [&] {
            // Measured before the page draws anything, as drawing moves the cursor and changes
            // what is left.
            width = ImGui::GetContentRegionAvail().x;
            panel_save_draw(m.get(), &th);
        };
        // The window's padding is added to the content width wanted.
        const float pad = 2 * 8.0f;
        // ImGui lays out a window partly from sizes measured in the frame before, so the first
        // frame only settles the layout and the second is the one examined.
        gui.frame(draw, content + pad, 800);
        gui.frame(draw, content + pad, 800);
        ASSERT_FLOAT_EQ(width, content);
        float x1, y1, x2, y2;
        ASSERT_TRUE(gui.find_text("Memory Card 1", &x1, &y1));
        ASSERT_TRUE(gui.find_text("Memory Card 2", &x2, &y2));
        if (content >= 608) {
            EXPECT_FLOAT_EQ(y1, y2);
            // Half of 608 is 304, so a gap of more than 300 means that the second card starts
            // about one half further right.
            EXPECT_GT(x2, x1 + 300);
        } else {
            EXPECT_FLOAT_EQ(x1, x2);
            EXPECT_GT(y2, y1 + 100);
        }
    }
}

// Checks that filling needs both the flag and more than 180 pixels of height: 181 fills and 180
// does not. The flag serves for one drawing only, since the page sets it back to 0.
TEST(SavesPage, FillModeTakesTheColumnOnlyAbove180Pixels)
{
    PsxPage p;
    p.init();
    const LauncherTheme& th = p.th;
    auto& m = p.m;
    kvtest::HeadlessGui gui(900, 900);
    const struct {
        uint8_t fill;
        float height; // content height of the column
        bool buttons_low;
    } cases[] = {{1, 700, true}, {0, 700, false}, {1, 181, true}, {1, 180, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fill) + " " + std::to_string(c.height));
        float avail = 0;
        const auto draw = [&] {
            avail = ImGui::GetContentRegionAvail().y;
            // Set again in every frame, because the page clears it each time it draws.
            g_save_fill_h = c.fill;
            panel_save_draw(m.get(), &th);
            EXPECT_EQ(g_save_fill_h, 0) << "the page clears the flag";
        };
        // The window's title bar and padding come on top of the height wanted.
        gui.frame([&] { avail = ImGui::GetContentRegionAvail().y; }, 420, 500);
        // The probe frame was 500 high, so 500 - avail is what the title bar and padding take. If
        // 465 were left, the overhead would be 35 and a wanted height of 181 would need a window
        // of 216.
        const float window_h = c.height + (500 - avail);
        gui.frame(draw, 420, window_h);
        gui.frame(draw, 420, window_h);
        ASSERT_FLOAT_EQ(avail, c.height);
        // The first card's outer child: the column's height when filling,
        // else the height of its own content.
        float h = 0;
        // ImGui keeps windows from earlier frames in this list, so Active picks those drawn in the
        // last one. A child's name contains its parent's name, a slash and its own id, hence the
        // search inside the name. If none is found, h stays 0 and either branch below fails.
        for (ImGuiWindow* w : GImGui->Windows)
            if (w->Active && std::strstr(w->Name, "/mcc0_"))
                h = w->Size.y;
        if (c.buttons_low) {
            EXPECT_FLOAT_EQ(h, c.height);
        } else {
            // A card sized to its own content is taller than 190, so in the 180 case it is not
            // squeezed into the column either.
            EXPECT_GT(h, 190.0f);
            EXPECT_LT(h, 300.0f);
        }
    }
}

// "New" that cannot make the card says why, under the slot (also when the
// slot fills the column) and on standard error with the whole path; the
// slot keeps the card it had, and the next card made clears the reason.
TEST(SavesPage, NewCardThatCannotBeMadeSaysWhy)
{
    PsxPage p;
    p.info.memcard_inspect = ae_memcard_inspect;
    p.init();
    const LauncherTheme& th = p.th;
    auto& m = p.m;
    kvlaunch::TempDir dir("saves_fail");
    // An ordinary file stands where the first row's path needs a folder, so the system answers
    // "Not a directory".
    kvtest::write_text(dir.path("blocker"), "a file, not a folder\n");
    const std::string old_card = dir.path("old.mcd");
    // Gives slot 0 a working card first; each failing row must leave this path in the settings.
    launcher_model_new_memcard(m.get(), 0, old_card.c_str());
    ASSERT_STREQ(m->settings.memcard_path[0], old_card.c_str());
    const std::string long_name(600, 'x');
    const struct {
        const char* name;
        std::string path;
        bool full_disk; // a file-size limit stands in for a disk that takes no more
        std::string page;
        const char* why;
    } rows[] = {
        {"path through a file", dir.path("blocker/card.mcd"), false, "Cannot create card.mcd: Not a directory",
         "Not a directory"},
        {"full disk", dir.path("card.mcd"), true, "Cannot create card.mcd: File too large", "File too large"},
        {"name too long", dir.path(long_name), false,
         "Cannot create " + long_name.substr(0, 60) +
             "\xE2\x80\xA6: a name in it is too long (at most 255 bytes between slashes)",
         "a name in it is too long (at most 255 bytes between slashes)"},
    };
    kvtest::HeadlessGui gui(900, 900);
    // Every row runs against the same model, so each failure text has to replace the one before
    // it. The page shows only the file name, cut to 60 characters and an ellipsis when it is long,
    // while standard error gets the whole path.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        kvtest::CapturedStderr captured_err;
        {
            // The limit object belongs to this inner block, so it is gone before the output is
            // read and the page drawn. Held any longer, it would also apply to whatever those
            // steps write.
            std::unique_ptr<kvtest::FileSizeLimit> full;
            if (row.full_disk)
                full.reset(new kvtest::FileSizeLimit(4096));
            launcher_model_new_memcard(m.get(), 0, row.path.c_str());
        }
        const std::string err = captured_err.text();
        EXPECT_EQ(err, "kestrovan: memory card " + row.path + " cannot be created: " + row.why + "\n");
        EXPECT_EQ(std::string(m->memcards[0].failure), row.page);
        EXPECT_STREQ(m->settings.memcard_path[0], old_card.c_str()) << "the card it had stays";
        for (const uint8_t fill : {0, 1}) {
            SCOPED_TRACE(fill ? "filling the column" : "sized to its content");
            const auto draw = [&] {
                // The page clears this flag as it draws, so it is set inside the drawing function
                // and holds for both frames.
                g_save_fill_h = fill;
                panel_save_draw(m.get(), &th);
            };
            gui.frame(draw, 700, 600);
            const std::string t = gui.frame(draw, 700, 600);
            EXPECT_TRUE(has(t, row.page.c_str())) << t;
            float x, y, nx, ny;
            unsigned colour = 0;
            // Drawn where it can be seen: below its buttons, inside the page.
            ASSERT_TRUE(gui.find_text("Cannot create", &x, &y, 0, &colour));
            // Finds the first "New", which belongs to the card in slot 0, the one that failed.
            ASSERT_TRUE(gui.find_text("New", &nx, &ny));
            EXPECT_GT(y, ny);
            EXPECT_LT(y, 600.0f);
            // The mask drops the top byte, which is alpha, so only red, green and blue are
            // compared with the theme's warning colour.
            EXPECT_EQ(colour & 0xffffff, ImGui::GetColorU32(ImVec4(th.warn.r, th.warn.g, th.warn.b, 1)) & 0xffffff);
        }
    }
    kvtest::CapturedStderr captured_err;
    // A success must write nothing to standard error and empty the failure text, so that the page
    // drops the message as well.
    launcher_model_new_memcard(m.get(), 0, dir.path("fresh.mcd").c_str());
    EXPECT_EQ(captured_err.text(), "");
    EXPECT_STREQ(m->memcards[0].failure, "");
    EXPECT_EQ(m->memcards[0].created, 1);
    const auto draw = [&] { panel_save_draw(m.get(), &th); };
    gui.frame(draw, 700, 600);
    EXPECT_FALSE(has(gui.frame(draw, 700, 600), "Cannot create"));
}

TEST(SavesPage, ADisabledCardIsDrawnAt40PercentFromItsStripDown)
{
    PsxPage p;
    p.init();
    const LauncherTheme& th = p.th;
    auto& m = p.m;
    // The call below is a toggle, so it switches the card off only if the card starts enabled.
    ASSERT_TRUE(m->settings.memcard_enabled[1]);
    launcher_model_toggle_memcard(m.get(), 1);
    kvtest::HeadlessGui gui(900, 900);
    const auto draw = [&] { panel_save_draw(m.get(), &th); };
    gui.frame(draw, 700, 600);
    const std::string t = gui.frame(draw, 700, 600);
    // ImGui packs alpha into the top eight bits of a colour.
    const auto alpha = [](unsigned c) { return (int)(c >> 24); };
    float x, y;
    unsigned on_name = 0, off_name = 0, on_button = 0, off_button = 0;
    ASSERT_TRUE(gui.find_text("Memory Card 1", &x, &y, 0, &on_name));
    ASSERT_TRUE(gui.find_text("Memory Card 2", &x, &y, 0, &off_name));
    ASSERT_TRUE(gui.find_text("New", &x, &y, 0, &on_button));
    // The page draws one "New" for each card; index 1 is the button of the second, disabled card.
    ASSERT_TRUE(gui.find_text("New", &x, &y, 1, &off_button));
    EXPECT_EQ(alpha(on_name), 255);
    EXPECT_EQ(alpha(off_name), 255) << "the name is above the strip";
    EXPECT_EQ(on_name & 0xffffff, ImGui::GetColorU32(ImVec4(th.accent.r, th.accent.g, th.accent.b, 1)) & 0xffffff);
    EXPECT_EQ(off_name & 0xffffff,
              ImGui::GetColorU32(ImVec4(th.text_dim.r, th.text_dim.g, th.text_dim.b, 1)) & 0xffffff);
    EXPECT_EQ(alpha(on_button), 255);
    // 0.4 * 255 is 102, and the tolerance allows for rounding by accepting 101 to 103.
    EXPECT_NEAR(alpha(off_button), 0.4 * 255, 1.5);
}

namespace {

// A cartridge game with a battery save and a password save file.
struct CartGame {
    // Members are built in the order written, so the folder must come before the two paths made
    // from it.
    kvlaunch::TempDir dir{"save_row"};
    std::string sram = dir.path("Vale Cairn (USA).srm"), pass = dir.path("password.sav");
    DudedoLauncherCGameInfo info = kvlaunch::console_info("SUPER NINTENDO");
    DudedoLauncherCSettings settings = kvlaunch::zero_settings();
    std::unique_ptr<LauncherModel> m = kvlaunch::make_model();
    LauncherTheme th = launcher_theme_for_system("snes");
    kvtest::HeadlessGui gui{900, 700};
    // The record receives pointers into this object's own strings, so a CartGame must stay where
    // it was built and its paths must not change. A kind of save that is not asked for gets no
    // path here, and the model is set up only once the record is complete.
    CartGame(bool battery, bool password)
    {
        if (battery)
            info.save_ram_path = sram.c_str();
        if (password) {
            info.password_save_path = pass.c_str();
            info.password_save_label = "Ward code";
        }
        launcher_model_init(m.get(), &settings, &info, nullptr);
    }
    // Draws twice and returns the text of the second frame, whose layout has settled.
    std::string frame(float w = 600)
    {
        const auto draw = [&] { panel_save_draw(m.get(), &th); };
        gui.frame(draw, w, 400);
        return gui.frame(draw, w, 400);
    }
    // Draws at the default width first, so the text is looked up in the current layout even after
    // a frame of another width. The frames after the click let ImGui handle it and the page redraw
    // with its result, which is the text returned.
    std::string click(const char* text, int nth = 0)
    {
        frame();
        EXPECT_TRUE(gui.click_text(text, nth)) << text;
        frame();
        return frame();
    }
};

} // namespace

TEST(SaveRow, BatterySaveShowsItsFileImportsAndClears)
{
    CartGame g(true, false);
    ASSERT_TRUE(g.m->profile && g.m->profile->save_kind != 2);
    ASSERT_EQ(avail_save(g.m.get()), 1);
    std::string t = g.frame();
    EXPECT_TRUE(has(t, "no save yet")) << t;
    EXPECT_FALSE(has(t, "Password")) << "no password row for this game";
    EXPECT_TRUE(has(t, "[ Import ]") && has(t, "[ Clear ]"));

    // The file appears only after init, so the row can name it only by looking at the disk again.
    kvtest::write_text(g.sram, "battery");
    t = g.frame();
    EXPECT_TRUE(has(t, "Vale Cairn (USA).srm")) << t;
    // A narrow page cuts the name at its end.
    t = g.frame(330);
    EXPECT_FALSE(has(t, "Vale Cairn (USA).srm")) << t;
    // The escaped bytes are an ellipsis. It stands directly before the Import button, so the name
    // gave up its end and the button kept its place.
    EXPECT_TRUE(has(t, "Val") && has(t, "\xE2\x80\xA6 [ Import ]")) << t;

    g.click("Clear");
    EXPECT_FALSE(platform_path_exists(g.sram.c_str()));
    EXPECT_TRUE(platform_path_exists((g.sram + ".bak").c_str())) << "a copy is kept";
    EXPECT_TRUE(has(g.frame(), "no save yet"));
}

TEST(SaveRow, PasswordRowEditsAndSavesThroughTheModel)
{
    CartGame g(true, true);
    std::string t = g.frame();
    EXPECT_TRUE(has(t, "Ward code")) << t;
    EXPECT_TRUE(has(t, "(Not set)"));
    EXPECT_TRUE(has(t, "[ Edit ]"));
    EXPECT_TRUE(has(t, "no save yet")) << "the battery row follows";

    t = g.click("Edit");
    EXPECT_TRUE(has(t, "[ Cancel ]")) << t;
    EXPECT_FALSE(has(t, "[ Edit ]"));
    t = g.click("Cancel");
    EXPECT_TRUE(has(t, "[ Edit ]"));

    // Edit, type twelve digits into the field, save.
    g.click("Edit");
    float x, y;
    ASSERT_TRUE(g.gui.find_text("Ward code", &x, &y));
    // The field has no text of its own to search for, so the click is placed 160 pixels right of
    // the row's label.
    g.gui.click_at(x + 160, y);
    // The click must be handled in a frame of its own before typing; characters queued while the
    // field has no focus would not reach it.
    g.frame();
    ImGui::GetIO().AddInputCharactersUTF8("1234 5678 1234");
    g.frame();
    g.click("Save");
    // Spaces typed between the groups come back as dashes, so the stored text is in one form
    // however it was entered.
    EXPECT_STREQ(g.m->password_text, "1234-5678-1234");
    t = g.frame();
    EXPECT_TRUE(has(t, "1234-5678-1234")) << t;
    EXPECT_TRUE(has(t, "[ Edit ]"));

    // A refused text leaves the password as it was.
    g.click("Edit");
    // The label's position found earlier is used again, this time further right in the same row.
    g.gui.click_at(x + 300, y);
    g.frame();
    // One more digit gives either a single digit or thirteen, never the twelve of a full password,
    // so Save must refuse it.
    ImGui::GetIO().AddInputCharactersUTF8("9");
    g.frame();
    g.click("Save");
    EXPECT_STREQ(g.m->password_text, "1234-5678-1234");
}
