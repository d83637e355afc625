// The settings menu's Dear ImGui renderer in a headless ImGui context: the
// window and panes of each layout, nothing drawn when there is nothing to
// draw, and mouse clicks that reach the same model results as the keys.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include <sys/stat.h>

#include "headless_gui.h"
#include "platform/imgui_compat.h"
#include "states/dudedo_runtime_ui.h"
#include "case_names.h"
#include "test_files.h"

namespace {

// ---- a menu over a value store ---------------------------------------------------

struct Store {
    // Keyed by the item's key. A key that is missing makes get_value fail, which is how a test
    // produces an unreadable setting.
    std::map<std::string, int> values;
    std::string name = "alice";
    int actions = 0;
};

// Returns 0 and leaves the output alone for an unknown key; the menu then shows "Unavailable" for
// the row.
int get_value(void* user, const DudedoRuntimeUiItem* item, int* out)
{
    auto& v = ((Store*)user)->values;
    auto it = v.find(item->key);
    if (it == v.end())
        return 0;
    *out = it->second;
    return 1;
}
int set_value(void* user, const DudedoRuntimeUiItem* item, int value)
{
    ((Store*)user)->values[item->key] = value;
    return 1;
}
// Counts runs without looking at which action it was, so a test checks the total.
int run_action(void* user, const DudedoRuntimeUiItem*)
{
    ((Store*)user)->actions++;
    return 1;
}
// Disables a single item, to give the tests a row whose click must have no effect.
int is_enabled(void*, const DudedoRuntimeUiItem* item) { return std::strcmp(item->key, "graphics.lcd_ghosting") != 0; }
// Ignores the item, as the player name is the one text that the store holds. The copy is cut to
// the buffer's size.
int get_text(void* user, const DudedoRuntimeUiItem*, char* buf, size_t size)
{
    std::snprintf(buf, size, "%s", ((Store*)user)->name.c_str());
    return 1;
}
int set_text(void* user, const DudedoRuntimeUiItem*, const char* text)
{
    ((Store*)user)->name = text;
    return 1;
}

// Two items added to the standard ones, which together make up the "Player" section. The gyro
// range runs from 25 to 400 in steps of 25.
const DudedoRuntimeUiItem kExtras[] = {
    {"input.gyro_sensitivity", "Player", "Gyro sensitivity", nullptr, DUDEDO_RUNTIME_UI_RANGE, 25, 400, 25, nullptr, 0,
     nullptr},
    {"player.name", "Player", "Player name", "Shown to other players.", DUDEDO_RUNTIME_UI_TEXT, 0, 0, 0, nullptr, 0,
     nullptr},
};

// Fills the store, builds the standard menu over it and opens it. The menu keeps calling back into
// the store, so the store has to outlive it, and the caller destroys the menu.
DudedoRuntimeUi* make_menu(Store* store, uint32_t layout)
{
    // Not every standard setting gets a value here. A row left out, such as the edge HUD, is
    // reported as unreadable.
    store->values = {{"display.fullscreen", 0}, {"display.window_scale", 2}, {"display.view_mode", 0},
                     {"audio.enabled", 1},      {"audio.volume", 50},        {"input.gyro_sensitivity", 100},
                     {"graphics.linear_filter", 0}, {"graphics.lcd_ghosting", 0}};
    DudedoRuntimeUiStandardDesc d;
    // Fields that are not set below must read as null or 0 and not as stack garbage.
    std::memset(&d, 0, sizeof d);
    d.title = "Runtime settings";
    d.subtitle = "Paused";
    d.user = store;
    d.get_value = get_value;
    d.set_value = set_value;
    d.run_action = run_action;
    d.is_enabled = is_enabled;
    d.get_text = get_text;
    d.set_text = set_text;
    d.system_id = "PS1";
    // 0 gives the normal layout and 1 the large one made for touch.
    d.layout_flags = layout;
    d.feature_bits = 0x1FFFF;
    d.extra_items = kExtras;
    d.extra_count = 2;
    DudedoRuntimeUi* ui = dudedo_runtime_ui_create_standard(&d);
    dudedo_runtime_ui_open(ui);
    return ui;
}

// ---- a headless ImGui -----------------------------------------------------------------

class Gui {
public:
    // The key mapping writes to the context's IO, so it can only follow the context's creation.
    Gui(float w, float h) : ctx_(kvtest::headless_context(w, h)) { kv_imgui::map_named_keys(ImGui::GetIO()); }
    // Destroying the current context leaves none current, which the test of drawing without a
    // context relies on.
    ~Gui() { ImGui::DestroyContext(ctx_); }

    // Runs one complete ImGui frame. The draw data belongs to the context and holds until the next
    // frame starts, so it has to be examined before then.
    ImDrawData* frame(DudedoRuntimeUi* ui)
    {
        ImGui::NewFrame();
        dudedo_runtime_ui_render_imgui(ui);
        ImGui::Render();
        return ImGui::GetDrawData();
    }
    // Where the text is drawn (the centre of its first glyph) in the last
    // frame; the n-th match. (-1, -1) when it is not there.
    ImVec2 find_text(const char* text, int nth = 0) const
    {
        // Looks at what was actually drawn, so text that is clipped away or not submitted is not
        // found.
        const std::vector<kvtest::DrawnText> at = kvtest::drawn_text_places(text);
        if (nth < 0 || nth >= (int)at.size())
            return ImVec2(-1, -1);
        return ImVec2(at[nth].x, at[nth].y);
    }
    int count_text(const char* text) const
    {
        int n = 0;
        // Relies on find_text answering -1 past the last match, which is what ends the loop.
        while (find_text(text, n).x >= 0)
            n++;
        return n;
    }
    // Move there, press, release: one frame each.
    void click(DudedoRuntimeUi* ui, ImVec2 at)
    {
        ImGuiIO& io = ImGui::GetIO();
        // The pointer arrives a frame before the press, because ImGui works out what is hovered
        // during a frame. The release needs its own frame too, since buttons normally fire then.
        kv_imgui::add_mouse_pos_event(io, at.x, at.y);
        frame(ui);
        kv_imgui::add_mouse_button_event(io, 0, true);
        frame(ui);
        kv_imgui::add_mouse_button_event(io, 0, false);
        frame(ui);
    }
    void click_text(DudedoRuntimeUi* ui, const char* text, int nth = 0)
    {
        // Draws first, so that the position comes from the menu as it is now and not as it was
        // before the last change.
        frame(ui);
        const ImVec2 at = find_text(text, nth);
        ASSERT_GE(at.x, 0.0f) << text;
        click(ui, at);
    }
    // The match on the same row as another text.
    void click_text_beside(DudedoRuntimeUi* ui, const char* text, const char* beside)
    {
        frame(ui);
        const ImVec2 ref = find_text(beside);
        ASSERT_GE(ref.x, 0.0f) << beside;
        // Ends at a match on the row, or at the assertion once find_text runs out of matches.
        for (int n = 0;; n++) {
            const ImVec2 at = find_text(text, n);
            ASSERT_GE(at.x, 0.0f) << text << " beside " << beside;
            // The same row means within two pixels in height, which leaves room for small
            // differences between the glyph centres.
            if (at.y > ref.y - 2 && at.y < ref.y + 2) {
                click(ui, at);
                return;
            }
        }
    }
    // Press and release get a frame each, so that ImGui sees the key go down and come up.
    void key(DudedoRuntimeUi* ui, ImGuiKey k)
    {
        kv_imgui::add_key_event(ImGui::GetIO(), k, true);
        frame(ui);
        kv_imgui::add_key_event(ImGui::GetIO(), k, false);
        frame(ui);
    }
    void type(DudedoRuntimeUi* ui, const char* s)
    {
        for (; *s; s++) {
            // One character per frame, as from a keyboard. The cast is enough for the plain ASCII
            // the tests type.
            ImGui::GetIO().AddInputCharacter((unsigned)*s);
            frame(ui);
        }
    }

private:
    ImGuiContext* ctx_;
};

// The window drawn this frame whose name holds the text.
ImGuiWindow* window(const char* part)
{
    // ImGui keeps windows from earlier frames in its list, so the Active flag is needed to skip
    // them. A part of the name is matched because a child's name also contains its parent's.
    for (ImGuiWindow* w : GImGui->Windows)
        if (w->Active && std::strstr(w->Name, part))
            return w;
    return nullptr;
}

// Null draw data counts as nothing drawn.
int vertices(const ImDrawData* dd) { return dd ? dd->TotalVtxCount : 0; }

// ---- drawing ----------------------------------------------------------------------------

TEST(RuntimeUiImgui, NothingIsDrawnWithoutAnOpenMenuAContextOrADisplay)
{
    Store s;
    DudedoRuntimeUi* ui = make_menu(&s, 0);
    ASSERT_NE(ui, nullptr);
    // A context left over from another test would make the next call draw instead of testing the
    // missing context.
    ASSERT_EQ(ImGui::GetCurrentContext(), nullptr);
    dudedo_runtime_ui_render_imgui(ui); // no context: nothing happens
    {
        Gui gui(1280, 720);
        EXPECT_EQ(vertices(gui.frame(nullptr)), 0);
        dudedo_runtime_ui_close(ui);
        EXPECT_EQ(vertices(gui.frame(ui)), 0);
        dudedo_runtime_ui_open(ui);
        // The same menu draws again after reopening, which shows that the zeros above come from
        // its state and not from a broken setup.
        EXPECT_GT(vertices(gui.frame(ui)), 0);
    }
    {
        // A display of no size, as for a minimised window. Here the menu's window must not even be
        // created.
        Gui gui(0, 0);
        EXPECT_EQ(vertices(gui.frame(ui)), 0);
        EXPECT_EQ(window("##dudedo_runtime_ui"), nullptr);
    }
    dudedo_runtime_ui_destroy(ui);
}

struct LayoutCase {
    const char* name;
    float w, h;
    uint32_t flags;
    ImVec2 pos, size;
    bool two_panes;
    // Expected width of the section list, or 0 where there is one pane and no separate list.
    float sections_w;
    float font_px; // text height in the window
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class RuntimeUiImguiLayout : public ::testing::TestWithParam<LayoutCase> {};

// Checks the geometry, the child windows and the listed texts of one layout in one display size.
TEST_P(RuntimeUiImguiLayout, WindowAndPanes)
{
    const LayoutCase& c = GetParam();
    Store s;
    DudedoRuntimeUi* ui = make_menu(&s, c.flags);
    Gui gui(c.w, c.h);
    gui.frame(ui);
    gui.frame(ui); // the same on every frame
    ImGuiWindow* w = window("##dudedo_runtime_ui");
    ASSERT_NE(w, nullptr);
    EXPECT_FLOAT_EQ(w->Pos.x, c.pos.x);
    EXPECT_FLOAT_EQ(w->Pos.y, c.pos.y);
    EXPECT_FLOAT_EQ(w->Size.x, c.size.x);
    EXPECT_FLOAT_EQ(w->Size.y, c.size.y);
    EXPECT_TRUE(w->Flags & ImGuiWindowFlags_NoTitleBar);
    EXPECT_TRUE(w->Flags & ImGuiWindowFlags_NoSavedSettings);
    EXPECT_NEAR(w->CalcFontSize(), c.font_px, 0.01f);
    // Child windows are found by the pieces of their names. Two panes have sections and items,
    // while one pane has content alone.
    ImGuiWindow* sections = window("/##sections_");
    EXPECT_EQ(sections != nullptr, c.two_panes);
    EXPECT_EQ(window("/##items_") != nullptr, c.two_panes);
    EXPECT_EQ(window("/##content_") != nullptr, !c.two_panes);
    if (sections) {
        EXPECT_NEAR(sections->Size.x, c.sections_w, 1.0f); // ImGui keeps whole pixels
    }
    // The background is darkened over the whole display.
    const ImDrawList* bg = ImGui::GetDrawData()->CmdLists[0];
    // A filled rectangle has four vertices. The dark overlay is expected as the first thing in the
    // first draw list, behind the window.
    ASSERT_GE(bg->VtxBuffer.Size, 4);
    EXPECT_EQ(bg->VtxBuffer[0].col, IM_COL32(0, 0, 0, 150));
    // Vertex 2 is the corner opposite the first one, so its x is the full display width.
    EXPECT_FLOAT_EQ(bg->VtxBuffer[2].pos.x, c.w);
    // Every section is listed; the footer names the keys or asks for a tap.
    for (const char* sec : {"Display", "Graphics", "Audio", "System", "Player"})
        EXPECT_GE(gui.count_text(sec), 1) << sec;
    EXPECT_EQ(gui.count_text("Resume"), 1);
    EXPECT_EQ(gui.count_text(c.flags ? "Tap a section or setting" : "Select  Select    Back  Back"), 1);
    dudedo_runtime_ui_destroy(ui);
}

// The normal window is at most 780 wide and centred: (1280 - 780) / 2 = 250. On 640 by 480 it
// fills the display less a margin of 24, giving 592 by 432. The large one fills the display as
// well: 1920 - 2 * 27 = 1866, a fifth of which is the 373.2 of the section list. The narrow large
// case drops to one pane.
INSTANTIATE_TEST_SUITE_P(
    Layouts, RuntimeUiImguiLayout,
    ::testing::Values(LayoutCase{"normal", 1280, 720, 0, {250, 24}, {780, 672}, true, 190, 13},
                      LayoutCase{"normal_small", 640, 480, 0, {24, 24}, {592, 432}, true, 190, 13},
                      LayoutCase{"large_wide", 1920, 1080, 1, {27, 27}, {1866, 1026}, true, 373.2f, 38.88f},
                      LayoutCase{"large_narrow", 800, 600, 1, {20, 20}, {760, 560}, false, 0, 34}),
    [](const ::testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

// ---- mouse against keys -----------------------------------------------------------------

size_t section_of(const DudedoRuntimeUi* ui, const char* name)
{
    // A name that is not found gives SIZE_MAX, which cannot equal a real section index, so the
    // comparison in the caller fails.
    for (size_t i = 0; i < ui->section_count; i++)
        if (std::strcmp(ui->sections[i], name) == 0)
            return i;
    return SIZE_MAX;
}

// The keyboard path to an item: from the section list, into the section,
// down to the item.
void keys_to(DudedoRuntimeUi* ui, const char* section, size_t item)
{
    // The first Back may leave a section or close the menu, depending on where the last step
    // ended. The two checks that follow bring either case to the open section list.
    dudedo_runtime_ui_handle_input(ui, RUNTIME_UI_BACK, 1, 0);
    if (ui->in_section)
        dudedo_runtime_ui_handle_input(ui, RUNTIME_UI_BACK, 1, 0);
    if (!ui->open)
        dudedo_runtime_ui_handle_input(ui, RUNTIME_UI_MENU, 1, 0);
    // The name has to be one of the menu's sections, or this loop does not end.
    while (std::strcmp(ui->sections[ui->section_index], section) != 0)
        dudedo_runtime_ui_handle_input(ui, RUNTIME_UI_DOWN, 1, 0);
    dudedo_runtime_ui_handle_input(ui, RUNTIME_UI_ACCEPT, 1, 0);
    // Counts down from the first item, so the item number is its position within the section.
    for (size_t i = 0; i < item; i++)
        dudedo_runtime_ui_handle_input(ui, RUNTIME_UI_DOWN, 1, 0);
}

// Compares what the two paths did to their stores and to the menu's state. The highlighted rows
// are left out, since a click and the keys may leave them in different places.
void expect_same(const Store& a, const Store& b, const DudedoRuntimeUi* ma, const DudedoRuntimeUi* mb)
{
    EXPECT_EQ(a.values, b.values);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.actions, b.actions);
    EXPECT_STREQ(ma->status_text, mb->status_text);
    EXPECT_EQ(ma->text_editing, mb->text_editing);
    EXPECT_EQ(ma->open, mb->open);
}

class RuntimeUiImguiInput : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RuntimeUiImguiInput, ClicksMatchTheKeyboardPath)
{
    const uint32_t flags = GetParam();
    // Two stores and two menus start out alike. One is driven by clicks and the other by input
    // events, and they are compared after each step, so a difference is caught where it arises.
    Store ms, ks;
    DudedoRuntimeUi* mouse = make_menu(&ms, flags);
    DudedoRuntimeUi* keys = make_menu(&ks, flags);
    // The large layout on this portrait display has one pane: a section is
    // entered by a click; in two panes a click only highlights it.
    Gui gui(flags ? 900.0f : 1280.0f, flags ? 1900.0f : 720.0f);
    auto open_section = [&](const char* name) {
        if (flags) {
            // In one pane the section list is not on screen while a section is open, so the way to
            // another section leads back first.
            if (mouse->in_section)
                gui.click_text(mouse, "< Back");
            gui.click_text(mouse, name);
            EXPECT_EQ(mouse->in_section, 1u);
        } else {
            // The first match is taken because the name can be drawn a second time as a heading.
            gui.click_text(mouse, name, 0);
        }
        EXPECT_EQ(mouse->section_index, section_of(mouse, name));
    };

    // A choice row advances its value, as accept does.
    open_section("Display");
    gui.click_text(mouse, "Fullscreen");
    keys_to(keys, "Display", 0);
    dudedo_runtime_ui_handle_input(keys, RUNTIME_UI_ACCEPT, 1, 0);
    EXPECT_EQ(ms.values["display.fullscreen"], 1);
    expect_same(ms, ks, mouse, keys);

    // A range row only highlights; "-" and "+" step it.
    open_section("Audio");
    gui.click_text(mouse, "Volume");
    EXPECT_EQ(ms.values["audio.volume"], 50);
    // The click moved the highlight to the volume row, the second in the section, without changing
    // its value.
    EXPECT_EQ(mouse->item_index, 1u);
    gui.click_text(mouse, "+");
    // A dash can occur in other texts, so the one on the row of the "+" is picked.
    gui.click_text_beside(mouse, "-", "+");
    gui.click_text_beside(mouse, "-", "+");
    keys_to(keys, "Audio", 1);
    for (int e : {RUNTIME_UI_RIGHT, RUNTIME_UI_LEFT, RUNTIME_UI_LEFT})
        dudedo_runtime_ui_handle_input(keys, (uint32_t)e, 1, 0);
    // One step up and two down in steps of 5: 50 + 5 - 5 - 5 = 45.
    EXPECT_EQ(ms.values["audio.volume"], 45);
    expect_same(ms, ks, mouse, keys);

    // A toggle row flips; a disabled row does nothing.
    open_section("Graphics");
    gui.click_text(mouse, "Linear filter");
    gui.click_text(mouse, "LCD ghosting");
    keys_to(keys, "Graphics", 1);
    dudedo_runtime_ui_handle_input(keys, RUNTIME_UI_ACCEPT, 1, 0);
    dudedo_runtime_ui_handle_input(keys, RUNTIME_UI_DOWN, 1, 0);
    EXPECT_EQ(ms.values["graphics.linear_filter"], 1);
    // The click on the disabled row above must leave the stored value at 0.
    EXPECT_EQ(ms.values["graphics.lcd_ghosting"], 0);
    expect_same(ms, ks, mouse, keys);

    // An action row runs it.
    open_section("System");
    gui.click_text(mouse, "Save state");
    keys_to(keys, "System", 1);
    dudedo_runtime_ui_handle_input(keys, RUNTIME_UI_ACCEPT, 1, 0);
    EXPECT_EQ(ms.actions, 1);
    EXPECT_STREQ(mouse->status_text, "Done");
    expect_same(ms, ks, mouse, keys);

    // A text row opens the inline field; Enter commits what was typed.
    open_section("Player");
    EXPECT_EQ(gui.count_text("(not set)"), 0);
    gui.click_text(mouse, "Player name");
    EXPECT_EQ(mouse->text_editing, 1u);
    EXPECT_STREQ(mouse->text_buffer, "alice");
    // Two frames let the inline field appear and take the focus before anything is typed.
    gui.frame(mouse);
    gui.frame(mouse);
    EXPECT_NE(window("##dudedo_runtime_ui"), nullptr);
    EXPECT_NE(GImGui->ActiveId, 0u); // the field took the focus
    gui.type(mouse, "bob");
    gui.key(mouse, ImGuiKey_Enter);
    EXPECT_EQ(mouse->text_editing, 0u);
    // What is typed replaces the old name: the result is "bob" and not "alicebob".
    EXPECT_EQ(ms.name, "bob");
    keys_to(keys, "Player", 1);
    dudedo_runtime_ui_handle_input(keys, RUNTIME_UI_ACCEPT, 1, 0);
    EXPECT_EQ(keys->text_editing, 1u);
    // This menu is not rendered, so it has no field to type into, and the text is committed
    // directly. The pointer returned for the section's second item is turned into an index into
    // keys->items.
    ASSERT_EQ(dudedo_runtime_ui_commit_text(keys, &keys->items[dudedo_runtime_ui_section_item(keys, keys->section_index, 1) - keys->items], "bob"), 1);
    // No field is there to end the editing, so the flag is cleared by hand before the menus are
    // compared.
    keys->text_editing = 0;
    expect_same(ms, ks, mouse, keys);

    // Escape ends editing and keeps the old text.
    gui.click_text(mouse, "Player name");
    gui.frame(mouse);
    gui.frame(mouse);
    gui.type(mouse, "zed");
    gui.key(mouse, ImGuiKey_Escape);
    EXPECT_EQ(mouse->text_editing, 0u);
    // The store still has the name committed earlier, so "zed" was dropped with the field.
    EXPECT_EQ(ms.name, "bob");

    // "Resume" closes the menu, as the menu key does.
    gui.click_text(mouse, "Resume");
    dudedo_runtime_ui_handle_input(keys, RUNTIME_UI_MENU, 1, 0);
    EXPECT_EQ(mouse->open, 0u);
    expect_same(ms, ks, mouse, keys);
    // The click closed the menu, so the next frame is empty.
    EXPECT_EQ(vertices(gui.frame(mouse)), 0);

    dudedo_runtime_ui_destroy(mouse);
    dudedo_runtime_ui_destroy(keys);
}

// Runs the whole sequence in both layouts, named so that a failure tells which one it was.
INSTANTIATE_TEST_SUITE_P(Layouts, RuntimeUiImguiInput, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                             return std::string(i.param ? "large" : "normal");
                         });

TEST(RuntimeUiImgui, ValueTexts)
{
    Store s;
    DudedoRuntimeUi* ui = make_menu(&s, 0);
    // Removing the key makes get_value fail for this row.
    s.values.erase("display.window_scale");
    s.name.clear();
    Gui gui(1280, 720);
    dudedo_runtime_ui_enter_section(ui, section_of(ui, "Player"));
    gui.frame(ui);
    // The gyro sensitivity is stored as a percentage, so 100 is shown as 1.00x.
    EXPECT_EQ(gui.count_text("1.00x"), 1);
    // An empty name is shown as a placeholder and not as a blank.
    EXPECT_EQ(gui.count_text("(not set)"), 1);
    dudedo_runtime_ui_enter_section(ui, section_of(ui, "Display"));
    gui.frame(ui);
    // Fullscreen is 0 in the store, and the row shows the choice's name instead of the number.
    EXPECT_EQ(gui.count_text("Windowed"), 1);
    EXPECT_EQ(gui.count_text("Unavailable"), 2); // the window scale and edge HUD cannot be read
    dudedo_runtime_ui_enter_section(ui, section_of(ui, "System"));
    gui.frame(ui);
    // Four rows of this section show the word where other rows show a value.
    EXPECT_EQ(gui.count_text("OPEN"), 4);
    dudedo_runtime_ui_destroy(ui);
}

} // namespace

// The file browser by mouse: a folder row opens it, "Up" goes back, a file
// row chooses the file, and "Cancel" leaves the browser for the menu.
TEST(RuntimeUiImgui, BrowserRowsAndButtons)
{
    const std::string root = kvtest::make_temp_dir("rtbrowse_gui");
    ASSERT_EQ(mkdir((root + "/Discs").c_str(), 0755), 0);
    // The files stay empty, as the browser goes by their names. The folder has to exist before
    // files can be created in it.
    for (const char* f : {"/Discs/two.cue", "/Discs/notes.txt", "/one.cue", "/Disc ##3.cue"})
        std::fclose(std::fopen((root + f).c_str(), "w"));
    // Static so that the lambda below can reach it without a capture; one with captures would not
    // convert to the plain function pointer. It is cleared because it keeps its contents if the
    // test is repeated in one process.
    static std::vector<std::string> chosen;
    chosen.clear();
    const DudedoRuntimeUiFileChosen note = [](void*, const char* path) { chosen.push_back(path); };
    const char* const patterns[] = {"*.cue"};
    Store s;
    DudedoRuntimeUi* ui = make_menu(&s, 0);
    {
        Gui gui(1280, 720);
        ASSERT_EQ(dudedo_runtime_ui_browse(ui, "Change disc", patterns, 1, root.c_str(), note), 1);
        gui.frame(ui);
        EXPECT_EQ(gui.count_text("Change disc"), 1);
        EXPECT_EQ(gui.count_text("Display"), 0) << "the browser takes the sections' place";
        // ImGui hides what follows ## in a label, so the name has to be drawn as plain text.
        EXPECT_EQ(gui.count_text("Disc ##3.cue"), 1) << "a name with ## shows whole";
        gui.click_text(ui, "[Folder] Discs");
        EXPECT_EQ(dudedo_runtime_ui_browse_folder(ui), root + "/Discs");
        gui.frame(ui);
        // The file is in this folder but does not match *.cue.
        EXPECT_EQ(gui.count_text("notes.txt"), 0);
        gui.click_text(ui, "Up");
        EXPECT_EQ(dudedo_runtime_ui_browse_folder(ui), root);
        gui.click_text(ui, "Cancel");
        EXPECT_FALSE(dudedo_runtime_ui_browsing(ui));
        EXPECT_TRUE(dudedo_runtime_ui_is_open(ui));
        // Neither moving between folders nor cancelling may call the callback.
        EXPECT_TRUE(chosen.empty());

        ASSERT_EQ(dudedo_runtime_ui_browse(ui, "Change disc", patterns, 1, (root + "/Discs").c_str(), note), 1);
        gui.click_text(ui, "two.cue");
        // The callback gets the full path, and choosing a file also ends the browsing.
        EXPECT_EQ(chosen, (std::vector<std::string>{root + "/Discs/two.cue"}));
        EXPECT_FALSE(dudedo_runtime_ui_browsing(ui));
        gui.frame(ui);
        EXPECT_GT(gui.count_text("Display"), 0) << "the menu again";
    }
    dudedo_runtime_ui_destroy(ui);
    // Removes the folder and its files together.
    kvtest::remove_tree(root);
}
