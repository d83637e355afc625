// The settings menu model: sections, navigation with wrap-around, the value
// rules of toggles, ranges, choices, actions and text items, the status
// text, and the software renderer (golden PNGs for every theme at scales 1
// and 2, scrolling, clipping).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "golden_picture.h"
#include "test_files.h"
#include "states/dudedo_runtime_ui.h"
#include "case_names.h"

namespace {

// A host that keeps its values by key and records what the menu asks.
struct FakeHost {
    // An item whose key has no entry here has no value: get_value returns 0 for it. Text and
    // action items are left out in this way.
    std::map<std::string, int> values;
    // Read through operator[], so asking about a key not listed adds it as false, and the item
    // counts as enabled.
    std::map<std::string, bool> disabled;
    // What run_action returns for a key. A key not listed gives 1, so a test only names the
    // actions that should report 0.
    std::map<std::string, int> action_result;
    std::vector<std::string> actions;
    std::vector<std::pair<std::string, int>> sets;
    // One entry for each visibility callback, in order: 1 for opened, 0 for closed.
    std::vector<int> visibility;
    std::string text = "old name";
    std::vector<std::string> chosen;
    int saves = 0;
    bool refuse_sets = false;
    // The host's own inclusive limits, separate from an item's min and max. A test narrows them to
    // prove that the menu offers only values the host would take.
    int min_ok = -1000000, max_ok = 1000000;
};

// Returns 0 and leaves *out untouched when the host has no value for the key.
int get_value(void* user, const DudedoRuntimeUiItem* item, int* out)
{
    FakeHost* h = (FakeHost*)user;
    auto it = h->values.find(item->key);
    if (it == h->values.end())
        return 0;
    *out = it->second;
    return 1;
}
int set_value(void* user, const DudedoRuntimeUiItem* item, int v)
{
    FakeHost* h = (FakeHost*)user;
    // The refusal comes before anything is recorded, so sets holds accepted values only and its
    // size counts the real changes.
    if (h->refuse_sets || v < h->min_ok || v > h->max_ok)
        return 0;
    h->sets.push_back({item->key, v});
    h->values[item->key] = v;
    return 1;
}
int run_action(void* user, const DudedoRuntimeUiItem* item)
{
    FakeHost* h = (FakeHost*)user;
    h->actions.push_back(item->key);
    auto it = h->action_result.find(item->key);
    return it == h->action_result.end() ? 1 : it->second;
}
int is_enabled(void* user, const DudedoRuntimeUiItem* item) { return !((FakeHost*)user)->disabled[item->key]; }
void save(void* user) { ((FakeHost*)user)->saves++; }
void visibility(void* user, int open) { ((FakeHost*)user)->visibility.push_back(open); }
// Cuts the text to the buffer and always terminates it: "new name" in 4 bytes becomes "new".
int get_text(void* user, const DudedoRuntimeUiItem*, char* buf, size_t size)
{
    snprintf(buf, size, "%s", ((FakeHost*)user)->text.c_str());
    return 1;
}
int set_text(void* user, const DudedoRuntimeUiItem*, const char* text)
{
    ((FakeHost*)user)->text = text;
    return 1;
}

// The path is copied into a std::string, so the record stays valid after the browser that supplied
// it has closed.
void file_chosen(void* user, const char* path) { ((FakeHost*)user)->chosen.push_back(path); }

const char* const kSpeeds[] = {"Slow", "Normal", "Fast"};
// The stored values of a choice whose steps are uneven. The host keeps 10, 20 or 40, not the index
// 0, 1 or 2.
const int32_t kTens[] = {10, 20, 40};
const char* const kTensLabels[] = {"Ten", "Twenty", "Forty"};

// Sections: Display (4 items), Audio (2), Settings (an item without a
// section, and one that names "Settings"), System (2).
const DudedoRuntimeUiItem kItems[] = {
    {"display.vsync", "Display", "Vertical sync", "Wait for the display.", DUDEDO_RUNTIME_UI_TOGGLE, 0, 1, 1,
     nullptr, 0, nullptr},
    {"display.scale", "Display", "Scale", "Window size in steps.", DUDEDO_RUNTIME_UI_RANGE, 1, 4, 0, nullptr, 0,
     nullptr},
    {"display.speed", "Display", "Speed", nullptr, DUDEDO_RUNTIME_UI_CHOICE, 0, 2, 1, kSpeeds, 3, nullptr},
    {"display.tens", "Display", "Tens", "A table of values.", DUDEDO_RUNTIME_UI_CHOICE, 0, 0, 1, kTensLabels, 3,
     kTens},
    {"audio.volume", "Audio", "Volume", "Mixer volume.", DUDEDO_RUNTIME_UI_RANGE, 0, 100, 5, nullptr, 0, nullptr},
    {"audio.mute", "Audio", "Mute", nullptr, DUDEDO_RUNTIME_UI_TOGGLE, 0, 1, 1, nullptr, 0, nullptr},
    {"misc.name", nullptr, "Name", "Your name.", DUDEDO_RUNTIME_UI_TEXT, 0, 0, 0, nullptr, 0, nullptr},
    {"misc.level", "Settings", "Level", nullptr, DUDEDO_RUNTIME_UI_CHOICE, 3, 5, 1, nullptr, 0, nullptr},
    {"system.resume", "System", "Resume", "Back to the game.", DUDEDO_RUNTIME_UI_ACTION, 0, 0, 0, nullptr, 0,
     nullptr},
    {"system.reset", "System", "Reset", nullptr, DUDEDO_RUNTIME_UI_ACTION, 0, 0, 0, nullptr, 0, nullptr},
};

// Gives each test a menu over kItems and a fresh host. Tests read and write the menu's fields
// directly, mainly to place the cursor without a chain of key presses.
class RuntimeUi : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starting values that the expected results below are worked out from, such as volume 50
        // less one step of 5 giving 45.
        host_.values = {{"display.vsync", 0}, {"display.scale", 2}, {"display.speed", 1}, {"display.tens", 20},
                        {"audio.volume", 50}, {"audio.mute", 1},    {"misc.level", 3}};
        ui_ = dudedo_runtime_ui_create(&desc());
        ASSERT_NE(ui_, nullptr);
    }
    void TearDown() override { dudedo_runtime_ui_destroy(ui_); }
    // Refills one static descriptor and returns a reference to it, so its address can be handed to
    // create. A test that wants a variant copies it first, since the next call overwrites the
    // shared one.
    DudedoRuntimeUiDesc& desc()
    {
        static DudedoRuntimeUiDesc d;
        // Starts from zero so that no field, above all the user pointer to an earlier test's host,
        // survives from the previous call.
        d = DudedoRuntimeUiDesc{};
        d.title = "Settings";
        d.subtitle = "Paused";
        d.items = kItems;
        d.item_count = sizeof kItems / sizeof kItems[0];
        d.user = &host_;
        d.get_value = get_value;
        d.set_value = set_value;
        d.run_action = run_action;
        d.is_enabled = is_enabled;
        d.save = save;
        d.visibility_changed = visibility;
        d.get_text = get_text;
        d.set_text = set_text;
        // Also selects the theme, so the test that looks for the accent colour in the pixels
        // depends on this id.
        d.system_id = "psx";
        return d;
    }
    // Sends a key going down and requires the menu to consume it. Input to a closed menu returns 0
    // for most keys, so those checks call handle_input themselves.
    void press(uint32_t event, bool repeat = false)
    {
        EXPECT_EQ(dudedo_runtime_ui_handle_input(ui_, event, 1, repeat ? 1 : 0), 1);
    }
    // Opens the menu inside section s with item n highlighted.
    void go(size_t section, size_t n)
    {
        dudedo_runtime_ui_open(ui_);
        dudedo_runtime_ui_enter_section(ui_, section);
        // Written after entering the section, so that the requested row is the final position
        // whatever entering did to the cursor.
        ui_->item_index = n;
    }
    FakeHost host_;
    DudedoRuntimeUi* ui_ = nullptr;
};

} // namespace

TEST_F(RuntimeUi, SectionsInOrderOfFirstAppearanceWithUnnamedItemsUnderSettings)
{
    ASSERT_EQ(ui_->section_count, 4u);
    EXPECT_STREQ(ui_->sections[0], "Display");
    EXPECT_STREQ(ui_->sections[1], "Audio");
    EXPECT_STREQ(ui_->sections[2], "Settings");
    EXPECT_STREQ(ui_->sections[3], "System");
    EXPECT_EQ(dudedo_runtime_ui_section_item_count(ui_, 2), 2u) << "the item named \"Settings\" joins the unnamed one";
    EXPECT_STREQ(dudedo_runtime_ui_section_item(ui_, 2, 1)->key, "misc.level");
    // Section 2 has two items, so index 2 is one past the end and gives null. Likewise section 4
    // is one past the last and counts no items.
    EXPECT_EQ(dudedo_runtime_ui_section_item(ui_, 2, 2), nullptr);
    EXPECT_EQ(dudedo_runtime_ui_section_item_count(ui_, 4), 0u);

    // A copy, so that clearing the count leaves the shared descriptor alone. A menu without items,
    // like a null descriptor, is not created at all.
    DudedoRuntimeUiDesc empty = desc();
    empty.item_count = 0;
    EXPECT_EQ(dudedo_runtime_ui_create(&empty), nullptr);
    EXPECT_EQ(dudedo_runtime_ui_create(nullptr), nullptr);
}

TEST_F(RuntimeUi, OpeningClosingAndNavigationWrapAround)
{
    EXPECT_EQ(dudedo_runtime_ui_handle_input(ui_, RUNTIME_UI_DOWN, 1, 0), 0) << "closed: not consumed";
    EXPECT_EQ(dudedo_runtime_ui_handle_input(ui_, RUNTIME_UI_MENU, 1, 1), 0) << "a repeat does not open";
    press(RUNTIME_UI_MENU);
    EXPECT_TRUE(dudedo_runtime_ui_is_open(ui_));
    press(RUNTIME_UI_UP);
    EXPECT_EQ(ui_->section_index, 3u) << "up from the first section goes to the last";
    // Moving the cursor accepts key repeats, so holding a direction scrolls; accept below needs a
    // fresh press.
    press(RUNTIME_UI_DOWN, true);
    EXPECT_EQ(ui_->section_index, 0u) << "down from the last goes to the first";
    press(RUNTIME_UI_ACCEPT, true);
    EXPECT_FALSE(ui_->in_section) << "a repeated accept does not enter";
    press(RUNTIME_UI_ACCEPT);
    EXPECT_TRUE(ui_->in_section);
    press(RUNTIME_UI_UP);
    // Display has four items, so up from item 0 wraps to item 3.
    EXPECT_EQ(ui_->item_index, 3u);
    press(RUNTIME_UI_DOWN);
    EXPECT_EQ(ui_->item_index, 0u);
    press(RUNTIME_UI_BACK);
    EXPECT_FALSE(ui_->in_section);
    EXPECT_EQ(dudedo_runtime_ui_handle_input(ui_, RUNTIME_UI_DOWN, 0, 0), 1) << "a release is consumed";
    // An event given as the bare number 9 is consumed too: while open, the menu keeps input away
    // from the game.
    EXPECT_EQ(dudedo_runtime_ui_handle_input(ui_, 9, 1, 0), 1);
    // Back goes up one level at a time: the first press left the section, this one closes the
    // menu.
    press(RUNTIME_UI_BACK);
    EXPECT_FALSE(dudedo_runtime_ui_is_open(ui_));
    EXPECT_EQ(host_.visibility, (std::vector<int>{1, 0}));

    // Reopening keeps the section cursor and starts on the section list.
    ui_->section_index = 2;
    dudedo_runtime_ui_open(ui_);
    // The second call finds the menu open already and must not call the host again.
    dudedo_runtime_ui_open(ui_);
    EXPECT_EQ(ui_->section_index, 2u);
    EXPECT_EQ(host_.visibility, (std::vector<int>{1, 0, 1})) << "opening twice tells once";
}

TEST_F(RuntimeUi, TogglesFlipOnAcceptLeftAndRightButNotOnARepeat)
{
    go(0, 0);
    press(RUNTIME_UI_ACCEPT);
    EXPECT_EQ(host_.values["display.vsync"], 1);
    press(RUNTIME_UI_LEFT);
    EXPECT_EQ(host_.values["display.vsync"], 0);
    press(RUNTIME_UI_RIGHT, true);
    EXPECT_EQ(host_.values["display.vsync"], 0);
    // Two accepted changes, two saves. The ignored repeat must not save either.
    EXPECT_EQ(host_.saves, 2);
    EXPECT_STREQ(ui_->status_text, "Saved");
    // The count is still at its full 90 because only rendering lowers it and nothing has been
    // drawn yet.
    EXPECT_EQ(ui_->status_frames, 90);
}

TEST_F(RuntimeUi, RangesClampAndAStepOfZeroMovesByOne)
{
    go(0, 1);
    press(RUNTIME_UI_RIGHT);
    EXPECT_EQ(host_.values["display.scale"], 3);
    // Unlike a toggle, a range follows key repeats. The scale goes 2, 3, 4, and the third press
    // finds it at its maximum of 4.
    press(RUNTIME_UI_RIGHT, true);
    press(RUNTIME_UI_RIGHT);
    EXPECT_EQ(host_.values["display.scale"], 4);
    EXPECT_EQ(host_.sets.size(), 2u) << "at the maximum nothing is set";
    // Moves to another section while the menu is still open; opening again is harmless.
    go(1, 0);
    press(RUNTIME_UI_LEFT);
    // Volume has a step of 5, so one press left takes 50 to 45.
    EXPECT_EQ(host_.values["audio.volume"], 45);
}

struct ChoiceCase {
    const char* label;
    // Addresses the value in the host's map only. The section and item below must lead to the same
    // entry of kItems, or the press changes another value.
    const char* key;
    size_t section, item;
    // The host's value before the press. It may be one that the item does not offer.
    int start;
    uint32_t event;
    int expected;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class Choices : public RuntimeUi, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(Choices, StepWithWrapAround)
{
    const ChoiceCase& c = GetParam();
    // Stored before the press because the menu asks the host for the current value when it steps.
    host_.values[c.key] = c.start;
    go(c.section, c.item);
    press(c.event);
    EXPECT_EQ(host_.values[c.key], c.expected);
}

// A value missing from the table behaves like its first entry: 30 goes right to 20 (index 1) and
// left to 40 (index 2, wrapped). Without a table the choices run from min to max: level 5 has
// offset 2, the next is 3, which wraps to 0 and gives 3. For -4 going left the offset is -8, whose
// floor remainder by 3 is 1, giving 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, Choices,
    ::testing::Values(ChoiceCase{"last_to_first", "display.speed", 0, 2, 2, RUNTIME_UI_RIGHT, 0},
                      ChoiceCase{"first_to_last", "display.speed", 0, 2, 0, RUNTIME_UI_LEFT, 2},
                      ChoiceCase{"accept_moves_on", "display.speed", 0, 2, 1, RUNTIME_UI_ACCEPT, 2},
                      ChoiceCase{"table_unknown_right", "display.tens", 0, 3, 30, RUNTIME_UI_RIGHT, 20},
                      ChoiceCase{"table_unknown_left", "display.tens", 0, 3, 30, RUNTIME_UI_LEFT, 40},
                      ChoiceCase{"table_wraps", "display.tens", 0, 3, 40, RUNTIME_UI_RIGHT, 10},
                      ChoiceCase{"count_from_min_max", "misc.level", 2, 1, 5, RUNTIME_UI_RIGHT, 3},
                      // A value below min still lands on a choice: the
                      // remainder is the floor one (3 + (-4 mod 3) = 5).
                      ChoiceCase{"below_min_right", "misc.level", 2, 1, -5, RUNTIME_UI_RIGHT, 5},
                      ChoiceCase{"below_min_left", "misc.level", 2, 1, -4, RUNTIME_UI_LEFT, 4}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RuntimeUi, ChoiceBelowMinIsAcceptedByAHostThatRefusesOutOfRangeValues)
{
    // The host refuses anything outside 3..5; a stored -5 must not stick.
    host_.min_ok = 3;
    // The same 3 to 5 as the item itself. A truncating remainder would turn -5 going right into 3
    // + (-7 % 3) = 2, which this host refuses, and the bad value would stay for good.
    host_.max_ok = 5;
    host_.values["misc.level"] = -5;
    go(2, 1);
    press(RUNTIME_UI_RIGHT);
    EXPECT_EQ(host_.values["misc.level"], 5);
    // Changed behind the open menu: the next press must start from this value and not from the 5
    // just set.
    host_.values["misc.level"] = -4;
    press(RUNTIME_UI_LEFT);
    EXPECT_EQ(host_.values["misc.level"], 4);
}

TEST_F(RuntimeUi, ActionsRunOnAFreshAcceptAndSayDoneOnlyWhenDone)
{
    go(3, 1);
    host_.action_result["system.reset"] = 0;
    press(RUNTIME_UI_ACCEPT);
    EXPECT_EQ(host_.actions, (std::vector<std::string>{"system.reset"}));
    EXPECT_EQ(ui_->status_frames, 0) << "an action that returns 0 shows no \"Done\"";
    // Right changes values but does not run actions, and a held accept must not run one twice. The
    // count of 1 below covers both presses.
    press(RUNTIME_UI_RIGHT);
    press(RUNTIME_UI_ACCEPT, true);
    EXPECT_EQ(host_.actions.size(), 1u);
    // Moves to "system.resume", which has no entry in action_result and so returns 1.
    ui_->item_index = 0;
    press(RUNTIME_UI_ACCEPT);
    EXPECT_STREQ(ui_->status_text, "Done");
    // Actions change no value, so there is nothing to save.
    EXPECT_EQ(host_.saves, 0);
}

TEST_F(RuntimeUi, DisabledItemsCannotChange)
{
    host_.disabled["display.vsync"] = true;
    go(0, 0);
    press(RUNTIME_UI_ACCEPT);
    press(RUNTIME_UI_RIGHT);
    EXPECT_TRUE(host_.sets.empty());
    // Takes the item by its address in kItems, the table the menu was created from.
    EXPECT_EQ(dudedo_runtime_ui_item_enabled(ui_, &kItems[0]), 0);
}

TEST_F(RuntimeUi, ARefusedValueLeavesNoStatusAndSavesNothing)
{
    host_.refuse_sets = true;
    go(0, 1);
    // The host turns down the step from 2 to 3. A save or a "Saved" here would report a change
    // that never happened.
    press(RUNTIME_UI_RIGHT);
    EXPECT_EQ(ui_->status_frames, 0);
    EXPECT_EQ(host_.saves, 0);
}

TEST_F(RuntimeUi, TextItemsEditFromTheHostsTextAndCommitWithSaved)
{
    go(2, 0);
    press(RUNTIME_UI_ACCEPT);
    EXPECT_TRUE(dudedo_runtime_ui_wants_text_input(ui_));
    // Editing begins with the text the host returned, so the user changes the present name instead
    // of typing it afresh.
    EXPECT_STREQ(ui_->text_buffer, "old name");
    // Item 6 is "misc.name". Committing passes the text to the host, then saves and sets the
    // status as an accepted value does.
    EXPECT_EQ(dudedo_runtime_ui_commit_text(ui_, &kItems[6], "new name"), 1);
    EXPECT_EQ(host_.text, "new name");
    EXPECT_STREQ(ui_->status_text, "Saved");
    EXPECT_EQ(host_.saves, 1);
    // Room for three characters and the terminator.
    char buf[4];
    dudedo_runtime_ui_current_text(ui_, &kItems[6], buf, sizeof buf);
    EXPECT_STREQ(buf, "new") << "terminated at the buffer's last byte";
    dudedo_runtime_ui_close(ui_);
    EXPECT_FALSE(dudedo_runtime_ui_wants_text_input(ui_)) << "closing ends editing";
}

// ---- the software renderer -----------------------------------------------------------

namespace {

std::string golden(const std::string& name) { return std::string(KV_TEST_DATA_DIR) + "/runtime_ui/" + name + ".png"; }

// Draws the menu over an opaque, even background and returns the pixels. Each call also counts the
// status text down by one, so two renders of the same menu need not start from the same state.
std::vector<uint32_t> render(DudedoRuntimeUi* ui, int w, int h)
{
    std::vector<uint32_t> px((size_t)w * (size_t)h, 0xFF0F1118u);
    // The last argument is the stride in bytes, here rows without padding at 4 bytes a pixel.
    dudedo_runtime_ui_render_argb8888(ui, px.data(), w, h, w * 4);
    return px;
}

struct ThemeCase {
    const char* system_id;
    // Used both for the test's name and in the golden file's name, so renaming a case needs its
    // pictures renamed too.
    const char* name;
};

void PrintTo(const ThemeCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

} // namespace

class Themes : public RuntimeUi, public ::testing::WithParamInterface<ThemeCase> {};

TEST_P(Themes, SectionViewAtScales1And2)
{
    // Replaces the id after creation, so the theme has to be chosen when drawing and not fixed by
    // create.
    ui_->system_id = GetParam().system_id;
    go(0, 1);
    // Adds a disabled row to the picture, two below the highlighted one, so the golden covers that
    // look as well.
    host_.disabled["display.tens"] = true;
    press(RUNTIME_UI_RIGHT);  // "Saved" in the corner
    for (const auto& [w, h] : {std::pair<int, int>{320, 240}, {640, 480}}) {
        // Rendering lowers the count, so it is reset to draw both sizes from the same state.
        ui_->status_frames = 90;
        const std::vector<uint32_t> px = render(ui_, w, h);
        const std::string name = std::string("theme_") + GetParam().name + "_" + std::to_string(w);
        kvtest::expect_golden_png(golden(name), name, px.data(), w, h);
    }
}

INSTANTIATE_TEST_SUITE_P(Systems, Themes,
                         ::testing::Values(ThemeCase{nullptr, "default"}, ThemeCase{"psx", "ps"},
                                           ThemeCase{"gba", "gba"}, ThemeCase{"GBC", "gbc"}, ThemeCase{"gb", "gb"},
                                           ThemeCase{"genesis", "ge"}, ThemeCase{"nds", "nds"},
                                           ThemeCase{"n64", "n64"}, ThemeCase{"nes", "nes"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeUi, ThemesPickedByPrefixWithoutRegardToCase)
{
    // No key is pressed, so no status text is showing and pictures of the same theme can be
    // compared pixel by pixel.
    go(0, 0);
    auto picture = [&](const char* id) {
        ui_->system_id = id;
        return render(ui_, 320, 240);
    };
    // Only the start of the id counts: "PSX" and "ps1" share the prefix "ps" once case is ignored.
    EXPECT_EQ(picture("PSX"), picture("ps1"));
    EXPECT_EQ(picture("GBx"), picture("gb"));
    EXPECT_EQ(picture("n6"), picture("zzz")) << "an unmatched id takes the default";
    // "gba" begins with "gb" too, so the longer prefix has to win over the shorter one.
    EXPECT_NE(picture("gba"), picture("gb"));
}

TEST_F(RuntimeUi, SectionListGolden)
{
    dudedo_runtime_ui_open(ui_);
    // Highlights Audio, so the picture shows the cursor away from its first position.
    ui_->section_index = 1;
    const std::vector<uint32_t> px = render(ui_, 640, 480);
    kvtest::expect_golden_png(golden("section_list_640"), "section_list_640", px.data(), 640, 480);
}

TEST_F(RuntimeUi, TwentyItemsInTenRowsScrollToTheHighlight)
{
    // The items hold pointers to these labels, so the text must stay in place for as long as the
    // menu is used.
    static char labels[20][16];
    // Sized once at the start: the descriptor takes the address of the first item, and growing the
    // vector later could move them.
    std::vector<DudedoRuntimeUiItem> items(20);
    for (int i = 0; i < 20; i++) {
        snprintf(labels[i], sizeof labels[i], "Item %d", i);
        // The key is the same for all twenty; the labels alone tell in the picture which rows are
        // visible.
        items[i] = {"list.item", "List", labels[i], nullptr, DUDEDO_RUNTIME_UI_ACTION, 0, 0, 0, nullptr, 0, nullptr};
    }
    DudedoRuntimeUiDesc d = desc();
    d.items = items.data();
    d.item_count = items.size();
    // Covers a header without a subtitle as well.
    d.subtitle = nullptr;
    DudedoRuntimeUi* ui = dudedo_runtime_ui_create(&d);
    ASSERT_NE(ui, nullptr);
    dudedo_runtime_ui_open(ui);
    dudedo_runtime_ui_enter_section(ui, 0);
    ui->item_index = 14;
    // 223 lines: scale 1 and ten rows; items 5 to 14 show.
    const std::vector<uint32_t> px = render(ui, 320, 223);
    kvtest::expect_golden_png(golden("scroll_item_14_of_20"), "scroll_item_14_of_20", px.data(), 320, 223);
    // This menu belongs to the test; TearDown frees only ui_.
    dudedo_runtime_ui_destroy(ui);
}

struct MarkedTitle {
    const char* name;
    const char* title;
    const char* marked;  // the same title with the font's mark (a backslash draws it) for each character it lacks
};

void PrintTo(const MarkedTitle& c, std::ostream* os) { *os << c.name; }

class MarkedTitles : public RuntimeUi, public ::testing::WithParamInterface<MarkedTitle> {};

// The 5x7 font holds ASCII only: every other character is drawn as its
// mark, once whatever its bytes, so a name keeps its length.
TEST_P(MarkedTitles, EachCharacterOutsideAsciiIsOneMark)
{
    DudedoRuntimeUiDesc d = desc();
    d.title = GetParam().title;
    DudedoRuntimeUi* shown = dudedo_runtime_ui_create(&d);
    // The second menu differs from the first in its title alone, so any differing pixel comes from
    // how the characters were drawn.
    d.title = GetParam().marked;
    DudedoRuntimeUi* marked = dudedo_runtime_ui_create(&d);
    dudedo_runtime_ui_open(shown);
    dudedo_runtime_ui_open(marked);
    EXPECT_EQ(render(shown, 320, 240), render(marked, 320, 240));
    dudedo_runtime_ui_destroy(shown);
    dudedo_runtime_ui_destroy(marked);
}

// The cases run through characters of two, three and four bytes, each giving one mark. In the last
// case 0xE9 would start a three-byte character, but a space follows it, so the byte counts as a
// character by itself.
INSTANTIATE_TEST_SUITE_P(
    RuntimeUi, MarkedTitles,
    ::testing::Values(MarkedTitle{"latin_accent", "Caf\xC3\xA9 menu", "Caf\\ menu"},
                      MarkedTitle{"cyrillic", "\xD0\x94\xD0\xB8\xD1\x81\xD0\xBA 2", "\\\\\\\\ 2"},
                      MarkedTitle{"japanese", "\xE9\xA2\xA8\xE3\x81\xAE menu", "\\\\ menu"},
                      MarkedTitle{"beyond_the_basic_plane", "A\xF0\x9F\x8E\xAE B", "A\\ B"},
                      // A name in a legacy code page: each byte is a character.
                      MarkedTitle{"latin1_bytes", "Caf\xE9 \xE0 la", "Caf\\ \\ la"}),
    [](const ::testing::TestParamInfo<MarkedTitle>& i) { return std::string(i.param.name); });

TEST_F(RuntimeUi, ScaleFollowsTheHeightAndNothingIsDrawnWhenClosedOrTooNarrow)
{
    dudedo_runtime_ui_open(ui_);
    // The panel's accent frame starts 6 * scale lines from the top.
    auto frame_row = [&](int h) {
        // Looks down the middle column of a 640 pixel wide picture for the first pixel in the
        // accent colour; -1 means that no frame was drawn.
        const std::vector<uint32_t> px = render(ui_, 640, h);
        for (int y = 0; y < h; y++)
            if (px[(size_t)y * 640 + 320] == (0xFF000000u | 0x2D7CFFu))
                return y;
        return -1;
    };
    EXPECT_EQ(frame_row(223), 6);
    // 12 is 6 * 2, so 448 lines already give scale 2, while 223 lines above still give scale 1.
    EXPECT_EQ(frame_row(448), 12);
    EXPECT_EQ(frame_row(480), 12);
    // A pattern the renderer would not leave behind if it drew, so an unchanged buffer proves that
    // nothing was written.
    std::vector<uint32_t> px(64 * 64, 0x12345678u);
    // 252 bytes for a row that needs 256: the renderer must refuse before it touches the first
    // pixel.
    dudedo_runtime_ui_render_argb8888(ui_, px.data(), 64, 64, 64 * 4 - 4);
    EXPECT_EQ(px, std::vector<uint32_t>(64 * 64, 0x12345678u)) << "a stride below 4 x width";
    dudedo_runtime_ui_close(ui_);
    // The stride is right this time, so only the closed state can hold the drawing back.
    dudedo_runtime_ui_render_argb8888(ui_, px.data(), 64, 64, 64 * 4);
    EXPECT_EQ(px, std::vector<uint32_t>(64 * 64, 0x12345678u)) << "closed";
}

TEST_F(RuntimeUi, DarkeningIsExactOnEveryColumn)
{
    dudedo_runtime_ui_open(ui_);
    // 0x0F1118 at alpha 130 over black: each channel * 125 / 255, truncated.
    const std::vector<uint32_t> px = render(ui_, 331, 240);
    // Checks the top row, above the panel. The width 331 is 4 * 82 + 3, so columns 328 to 330 are
    // what remains after groups of four. The channels work out as 15 * 125 / 255 = 7, 17 * 125 /
    // 255 = 8 and 24 * 125 / 255 = 11, or 0x07080B.
    for (int x : {0, 1, 2, 3, 4, 327, 328, 329, 330})
        EXPECT_EQ(px[x], 0xFF07080Bu) << x;
}

TEST_F(RuntimeUi, StatusCountsRenders)
{
    go(0, 0);
    press(RUNTIME_UI_ACCEPT);
    // The accept set the count to 90, so exactly 90 renders bring it to 0, even at a size this
    // small.
    for (int i = 0; i < 90; i++)
        render(ui_, 64, 48);
    EXPECT_EQ(ui_->status_frames, 0);
}

// ---- the file browser --------------------------------------------------------------------

namespace {

// The count 6 passed in browse() must follow this list when a pattern is added or removed.
const char* const kDiscPatterns[] = {"*.cue", "*.chd", "*.bin", "*.iso", "*.img", "*.car"};

// A folder with a long name (so that a narrow header shows the same tail
// wherever the temporary folder is) holding discs, other files and
// folders.
class Browser : public RuntimeUi {
protected:
    void SetUp() override
    {
        // The base creates ui_ first; the folder tree is needed only once a test browses.
        RuntimeUi::SetUp();
        root_ = kvtest::make_temp_dir("rtbrowse");
        top_ = root_ + "/A folder of discs for the long header";
        ASSERT_EQ(mkdir(top_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((top_ + "/Saves").c_str(), 0755), 0);
        // Has to exist before the loop below can create "more/two.iso" in it.
        ASSERT_EQ(mkdir((top_ + "/more").c_str(), 0755), 0);
        for (const char* f : {"game.cue", "GAME.BIN", "notes.txt", "game.cue2", "Disc 2.CHD", "more/two.iso"})
            touch(top_ + "/" + f);
    }
    void TearDown() override
    {
        // The menu, and any browser still open in it, goes before the folders it was showing.
        RuntimeUi::TearDown();
        kvtest::remove_tree(root_);
    }
    static void touch(const std::string& path) { fclose(fopen(path.c_str(), "w")); }
    // Returns what the menu returns: 1 when the browser opened, 0 when it was refused. Callers may
    // pass a temporary string, since the browser has to remember its folder beyond this call.
    int browse(const std::string& folder)
    {
        return dudedo_runtime_ui_browse(ui_, "Change disc", kDiscPatterns, 6, folder.c_str(), file_chosen);
    }
    std::vector<std::string> rows()
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < dudedo_runtime_ui_browse_row_count(ui_); i++)
            out.push_back(dudedo_runtime_ui_browse_row(ui_, i));
        return out;
    }
    // The text of the highlighted row. It needs an open browser with at least one row.
    std::string lit() { return dudedo_runtime_ui_browse_row(ui_, dudedo_runtime_ui_browse_highlight(ui_)); }
    std::string root_, top_;
};

} // namespace

TEST_F(Browser, ListsFoldersThenMatchingFilesAndMovesWithTheMenuKeys)
{
    EXPECT_EQ(browse(top_), 0) << "the menu is closed";
    go(3, 1);
    // Without a callback a chosen file could not be reported, so the browser does not open.
    EXPECT_EQ(dudedo_runtime_ui_browse(ui_, "x", nullptr, 0, top_.c_str(), nullptr), 0) << "no callback";
    ASSERT_EQ(browse(top_), 1);
    EXPECT_STREQ(dudedo_runtime_ui_browse_title(ui_), "Change disc");
    EXPECT_EQ(dudedo_runtime_ui_browse_folder(ui_), top_);
    // Folders come before files, each group sorted without regard to case: "more" stands before
    // "Saves". Patterns ignore case too, so "GAME.BIN" is listed, but they must match the whole
    // name, which leaves out "game.cue2".
    EXPECT_EQ(rows(), (std::vector<std::string>{"[Up] ..", "[Folder] more", "[Folder] Saves", "Disc 2.CHD",
                                                "GAME.BIN", "game.cue"}));
    EXPECT_EQ(lit(), "[Up] ..");
    press(RUNTIME_UI_UP);
    EXPECT_EQ(lit(), "game.cue") << "wraps to the last row";
    // From the last row, the first press wraps to the parent's row and the second reaches "more".
    press(RUNTIME_UI_DOWN);
    press(RUNTIME_UI_DOWN);
    press(RUNTIME_UI_RIGHT);
    EXPECT_EQ(dudedo_runtime_ui_browse_folder(ui_), top_ + "/more");
    EXPECT_EQ(rows(), (std::vector<std::string>{"[Up] ..", "two.iso"}));
    // Left goes to the parent folder from any row, here without moving to the "[Up] .." row first.
    press(RUNTIME_UI_LEFT);
    EXPECT_EQ(dudedo_runtime_ui_browse_folder(ui_), top_);
    EXPECT_EQ(lit(), "[Folder] more") << "back on the folder just left";
    press(RUNTIME_UI_DOWN);
    press(RUNTIME_UI_ACCEPT);
    EXPECT_EQ(dudedo_runtime_ui_browse_folder(ui_), top_ + "/Saves");
    press(RUNTIME_UI_ACCEPT); // the parent's row
    EXPECT_EQ(dudedo_runtime_ui_browse_folder(ui_), top_);
    // Walks by name rather than by a number of presses, so the step does not depend on which row
    // is highlighted after coming back.
    while (lit() != "GAME.BIN")
        press(RUNTIME_UI_DOWN);
    press(RUNTIME_UI_RIGHT);
    EXPECT_EQ(dudedo_runtime_ui_browse_folder(ui_), top_) << "right opens folders only";
    press(RUNTIME_UI_ACCEPT, true);
    EXPECT_TRUE(host_.chosen.empty()) << "not on a repeat";
    // The menu's cursor still rests on "system.reset" beneath the browser. None of the accepts
    // above may reach that action.
    EXPECT_TRUE(host_.actions.empty());
    press(RUNTIME_UI_ACCEPT);
    EXPECT_EQ(host_.chosen, (std::vector<std::string>{top_ + "/GAME.BIN"}));
    EXPECT_FALSE(dudedo_runtime_ui_browsing(ui_));
    EXPECT_TRUE(dudedo_runtime_ui_is_open(ui_)) << "the host decides what follows";
    // The menu returns to the row it was on before browsing, and choosing a file shows no status
    // text of its own.
    EXPECT_EQ(ui_->section_index, 3u);
    EXPECT_EQ(ui_->item_index, 1u);
    EXPECT_EQ(ui_->status_frames, 0);
}

TEST_F(Browser, BackLeavesTheBrowserAndClosingTheMenuEndsIt)
{
    go(3, 1);
    ASSERT_EQ(browse(top_), 1);
    press(RUNTIME_UI_BACK);
    EXPECT_FALSE(dudedo_runtime_ui_browsing(ui_));
    EXPECT_TRUE(dudedo_runtime_ui_is_open(ui_));
    EXPECT_TRUE(ui_->in_section) << "one step back: the menu's row again";
    ASSERT_EQ(browse(top_), 1);
    // The menu key closes everything at once, while back above only left the browser.
    press(RUNTIME_UI_MENU);
    EXPECT_FALSE(dudedo_runtime_ui_is_open(ui_));
    EXPECT_FALSE(dudedo_runtime_ui_browsing(ui_));
    dudedo_runtime_ui_open(ui_);
    EXPECT_FALSE(dudedo_runtime_ui_browsing(ui_)) << "reopening shows the menu";
    // Reopening shows the section list, and the browser can be started from there too, not only
    // from inside a section.
    ASSERT_EQ(browse(top_), 1);
    dudedo_runtime_ui_close(ui_);
    EXPECT_FALSE(dudedo_runtime_ui_browsing(ui_));
    ASSERT_EQ(browse(top_), 0);
    dudedo_runtime_ui_open(ui_);
    ASSERT_EQ(browse(top_), 1); // destroyed while browsing: freed with the menu
}

TEST_F(Browser, AFolderThatCannotBeListedKeepsTheWayBack)
{
    dudedo_runtime_ui_open(ui_);
    // Still returns 1: a folder that cannot be read opens the browser with an error text instead
    // of being refused.
    ASSERT_EQ(browse(top_ + "/gone"), 1);
    EXPECT_STREQ(dudedo_runtime_ui_browse_error(ui_), "Unable to open this folder.");
    EXPECT_EQ(rows(), (std::vector<std::string>{"[Up] .."}));
    // The parent is reached although "gone" does not exist, and a successful listing clears the
    // error.
    press(RUNTIME_UI_ACCEPT);
    EXPECT_EQ(dudedo_runtime_ui_browse_folder(ui_), top_);
    EXPECT_STREQ(dudedo_runtime_ui_browse_error(ui_), "");
    // Called while the browser is already open: the new folder replaces the old one.
    ASSERT_EQ(browse("/"), 1);
    ASSERT_FALSE(rows().empty());
    EXPECT_NE(rows()[0], "[Up] ..") << "nothing above the root";
    // At the root there is no parent, so left leaves the folder as it is.
    press(RUNTIME_UI_LEFT);
    EXPECT_EQ(dudedo_runtime_ui_browse_folder(ui_), std::string("/"));
}

// Discs named only in Cyrillic: each letter is a mark, so the rows keep the
// names' lengths and two names of different lengths read apart (not both
// ".CUE"), and a folder named in Cyrillic keeps its length in the header.
TEST_F(Browser, NamesInOtherScriptsKeepOneMarkForEachLetter)
{
    go(3, 1);
    const std::string folder = top_ + "/\xD0\x94\xD0\xB8\xD1\x81\xD0\xBA\xD0\xB8";  // "Диски"
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // Creates the files, draws the browser over them and removes them again, so that the second
    // call lists its own names only. Both calls use the same folder, which keeps the header
    // identical and leaves the rows as the only possible difference.
    const auto picture = [&](const std::vector<std::string>& names) {
        for (const std::string& n : names)
            touch(folder + "/" + n);
        EXPECT_EQ(browse(folder), 1);
        std::vector<uint32_t> px = render(ui_, 320, 240);
        for (const std::string& n : names)
            std::remove((folder + "/" + n).c_str());
        return px;
    };
    // "Легенда.cue" and "Игра.cue" beside each other, against the same
    // rows named with the font's mark itself.
    const std::vector<uint32_t> cyrillic = picture(
        {"\xD0\x9B\xD0\xB5\xD0\xB3\xD0\xB5\xD0\xBD\xD0\xB4\xD0\xB0.cue", "\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0.cue"});
    // Seven marks and four, one for each letter of the two names. Both pairs list the shorter name
    // first, so the rows line up for the comparison.
    const std::vector<uint32_t> marks = picture({"\\\\\\\\\\\\\\.cue", "\\\\\\\\.cue"});
    EXPECT_EQ(cyrillic, marks);
}

// The software image: the browser's title, the tail of its folder, its
// rows with the highlight, and its own hint.
TEST_F(Browser, SoftwareImageGolden)
{
    go(3, 1);
    ASSERT_EQ(browse(top_), 1);
    // Moves the highlight to "[Folder] more", so the picture shows both a plain and a highlighted
    // folder row.
    press(RUNTIME_UI_DOWN);
    const std::vector<uint32_t> px = render(ui_, 320, 240);
    kvtest::expect_golden_png(golden("browser_320"), "browser_320", px.data(), 320, 240);
}
