// The launcher's mod pages in headless ImGui frames over the fake mod
// provider: installed packages, features, the option widgets, the author
// line's links; and one run over the mods work's real provider.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "captured_output.h"
#include "fake_dialog.h"
#include "fake_mod_provider.h"
#include "headless_gui.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "launcher/launcher_mod_pages.h"
#include "launcher/launcher_ui.h"
#include "launcher_test_util.h"
#include "page_test_util.h"
#include "sign_wait.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_start.h"
#include "test_files.h"
#include "case_names.h"

namespace {

using kvtest::FakeModFeature;
using kvtest::FakeModOption;
using kvtest::FakeModPackage;
using kvtest::FakeModProvider;

using kvlaunch::has;
// Nothing drawn: the frame's text log holds at most line ends.
bool blank(const std::string& text) { return text.find_first_not_of("\n ") == std::string::npos; }

// Every place the text was drawn in the last frame, in draw order.
std::vector<ImVec2> all_text(const char* text)
{
    // Empty when the text was not drawn. Draw order is what lets a test tell equal texts apart by
    // index: a popup's entries come after those of the page under it, so the last place belongs to
    // the popup while it is open.
    std::vector<ImVec2> out;
    for (const kvtest::DrawnText& d : kvtest::drawn_text_places(text))
        out.push_back(ImVec2(d.x, d.y));
    return out;
}

// Fixture for the page tests: a model wired to the fake provider, and a headless window to draw
// into. A test changes `fake` or the model, draws a frame, clicks by drawn text, then draws again
// and checks the provider's call log, `mod_error` or the text log. Clicks rely on the places
// recorded in the last frame, so a frame has to come before the first click.
class ModPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset takes no model, so what it clears is held outside the model and could carry
        // over from the test before.
        launcher_mod_pages_reset();
        m = kvlaunch::make_model();
        // The model holds a pointer to the fake's own table, so a slot a test clears or swaps
        // later through `fake.table()` takes effect in the next frame without setting the provider
        // again.
        m->mod_provider = fake.table();
    }

    // For page functions that take the model and theme; the overload below takes any closure. Both
    // return the frame's text log. The page area of 1180 by 780 is a little smaller than the 1200
    // by 800 window, which leaves a margin where the mouse can rest.
    std::string frame(void (*page)(LauncherModel*, const LauncherTheme*))
    {
        return gui.frame([&] { page(m.get(), &th); }, 1180, 780);
    }
    std::string frame(const std::function<void()>& draw) { return gui.frame(draw, 1180, 780); }

    // A press at (x, y) in the next frame and the release in the one after.
    void click_at(const std::function<void()>& draw, ImVec2 at)
    {
        // The position is set before the press and left as it is afterwards, so later frames still
        // see the mouse hovering there. `draw` has to submit the same widgets in both frames,
        // because ImGui matches the release to the press by widget id.
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        io.MouseDown[0] = true;
        frame(draw);
        io.MouseDown[0] = false;
        frame(draw);
    }
    // Clicks the n-th place (from 0; -1 the last) the text was drawn.
    bool click_nth(const std::function<void()>& draw, const char* text, int n)
    {
        // The places are from the last frame drawn, whichever page that was. A missing text or an
        // index past the end returns false before any input is sent, so callers assert on the
        // result.
        const std::vector<ImVec2> at = all_text(text);
        if (at.empty() || (n >= 0 && n >= (int)at.size()))
            return false;
        click_at(draw, at[n < 0 ? at.size() - 1 : (size_t)n]);
        return true;
    }
    // Outside the 1180 by 780 page area, so nothing on the page is hovered.
    void park_mouse() { ImGui::GetIO().MousePos = ImVec2(1195, 795); }
    void type(const char* text)
    {
        // One input character per byte, so this suits ASCII only: a UTF-8 sequence would arrive as
        // several characters. The cast through unsigned char keeps a high byte from being
        // sign-extended. The characters are queued, and a field with focus takes them in the next
        // frame.
        for (const char* c = text; *c; c++)
            ImGui::GetIO().AddInputCharacter((unsigned)(unsigned char)*c);
    }

    // Returns a reference into `fake.packages`; adding another package may move the vector's
    // elements and leave it dangling, so finish with one package before adding the next. The last
    // of `versions` becomes the record's version, and the list must not be empty.
    FakeModPackage& add_package(const char* id, const char* name, const char* author = "",
                                std::vector<std::string> versions = {"1.0.0"})
    {
        FakeModPackage p;
        p.rec = kvtest::fake_mod_package(id, versions.back().c_str(), name, author);
        p.versions = versions;
        fake.packages.push_back(p);
        return fake.packages.back();
    }
    // The same care applies here: the reference lives until the next feature is added to this
    // package, and `p` must itself still be valid.
    FakeModFeature& add_feature(FakeModPackage& p, const char* id, const char* name, const char* group = "",
                                bool enabled = false, bool hidden = false)
    {
        FakeModFeature f;
        f.rec = kvtest::fake_mod_feature(id, name, group);
        f.rec.enabled = enabled;
        f.rec.hidden = hidden;
        p.features.push_back(f);
        return p.features.back();
    }

    // Declared before the model, so it is destroyed after it and the table the model points to
    // outlives the model.
    FakeModProvider fake;
    std::unique_ptr<LauncherModel> m;
    LauncherTheme th = launcher_theme_for_system("psx");
    kvtest::HeadlessGui gui{1200, 800};
};

// ---- installed packages ------------------------------------------------------

TEST_F(ModPages, PackagesPageEmptyTextsAndNothingWithoutTheListingSlots)
{
    // With no packages at all, the list and the details pane each have their own empty text, and
    // the install button is there regardless.
    std::string t = frame(draw_mod_packages);
    EXPECT_TRUE(has(t, "Install .psxmod"));
    EXPECT_TRUE(has(t, "No matching packages."));
    EXPECT_TRUE(has(t, "Install or select a package to configure it."));

    add_package("alpha", "Alpha Pack", "someone");
    std::strcpy(m->mod_search, "zzz");
    t = frame(draw_mod_packages);
    EXPECT_TRUE(has(t, "No matching packages."));
    EXPECT_TRUE(has(t, "Alpha Pack")); // the details pane still shows the selection

    // A listing slot that is missing counts the same as having no provider: the page draws
    // nothing, not even the install button.
    fake.table()->package_get = nullptr;
    EXPECT_TRUE(blank(frame(draw_mod_packages)));
    m->mod_provider = nullptr;
    EXPECT_TRUE(blank(frame(draw_mod_packages)));
    EXPECT_TRUE(blank(frame(draw_mod_features)));
}

TEST_F(ModPages, SearchPredicateLowersAsciiOverNameIdAuthorAndDescription)
{
    // The expectations fit one lowered text, "better sky hd-pack alice sharper clouds", searched
    // for the query as a plain substring. So "sky HD-PACK" and "pack alice" match across two
    // fields, while "sky  hd" with two blanks does not: the query is not split into words.
    DudedoLauncherCModPackage p = kvtest::fake_mod_package("hd-pack", "1.0", "Better Sky", "alice");
    std::strcpy(p.description, "Sharper clouds");
    const struct {
        const char* query;
        bool match;
    } cases[] = {{"", true},           {"ALICE", true},         {"sky HD-PACK", true}, {"pack alice", true},
                 {"CLOUDS", true},     {"bob", false},          {"sky  hd", false},    {"\xC3\x84", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(mod_text_matches(c.query, &p), c.match);
    }
    // A null query behaves like the empty one and matches.
    EXPECT_TRUE(mod_text_matches(nullptr, &p));
}

TEST_F(ModPages, InstallGoesThroughTheDialogAndReportsTheOutcome)
{
    kvlaunch::TempDir dir("mod_install");
    for (const char* name : {"new.psxmod", "bad.psxmod"})
        std::ofstream(dir.path(name)) << "PK";
    // The fake stands in for the zenity program and gives one answer per run, in this order: a
    // file, a cancel, another file. The clicks below have to follow the same order.
    kvtest::FakeDialog zenity(dir.dir(), "zenity",
                              {dir.path("new.psxmod"), "CANCEL", dir.path("bad.psxmod")});
    frame(draw_mod_packages);
    // `click_text` is given no page to draw, so the page gets to see the click in the frames that
    // follow it.
    ASSERT_TRUE(gui.click_text("Install .psxmod"));
    frame(draw_mod_packages);
    frame(draw_mod_packages);
    ASSERT_EQ(zenity.runs(), 1);
    const std::vector<std::string> args = zenity.args(1);
    EXPECT_NE(std::find(args.begin(), args.end(), "--title=Install Mod Package"), args.end());
    // Each letter of the extension is a two-letter set, since the dialog's glob tells capitals
    // from small letters and "PACK.PSXMOD" should be offered too.
    EXPECT_NE(std::find(args.begin(), args.end(), "--file-filter=Kestrovan mod package (.psxmod) | *.[pP][sS][xX][mM][oO][dD]"),
              args.end());
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0], "install " + dir.path("new.psxmod"));
    EXPECT_EQ(m->mod_error, "Package installed. Changes apply when you press PLAY.");
    EXPECT_TRUE(has(frame(draw_mod_packages), "Package installed."));

    // Cancelled: nothing called, the line stays.
    ASSERT_TRUE(gui.click_text("Install .psxmod"));
    frame(draw_mod_packages);
    frame(draw_mod_packages);
    // The dialog did run a second time, so the unchanged call count below comes from the cancel
    // and not from a click that missed.
    EXPECT_EQ(zenity.runs(), 2);
    EXPECT_EQ(fake.calls.size(), 1u);

    // A failing install shows the provider's reason.
    fake.fail_at = 2;
    // `fail_at` counts the provider's changing calls from 1. The good install was the first and
    // the cancel made none, so this install is the second. A failing call is logged too, which is
    // why the log grows to two.
    fake.fail_error = "archive has no manifest";
    ASSERT_TRUE(gui.click_text("Install .psxmod"));
    frame(draw_mod_packages);
    frame(draw_mod_packages);
    EXPECT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(m->mod_error, "archive has no manifest");
}

TEST_F(ModPages, VersionComboOnlyForTwoOrMoreVersionsAndReselectingCallsSelect)
{
    add_package("p", "Pack", "", {"1.0.0"});
    std::string t = frame(draw_mod_packages);
    EXPECT_EQ(all_text("1.0.0").size(), 2u); // list row and title line, no combo

    // The record still says 1.0.0, so that stays the selected version and 0.9.0 is the one to roll
    // back to.
    fake.packages[0].versions = {"0.9.0", "1.0.0"};
    const auto draw = [&] { draw_mod_packages(m.get(), &th); };
    frame(draw);
    ASSERT_EQ(all_text("1.0.0").size(), 3u); // and the combo's preview
    // Places 0 and 1 are the list row and the title line; place 2 is the combo's preview, and
    // clicking it opens the list.
    ASSERT_TRUE(click_nth(draw, "1.0.0", 2));
    frame(draw);
    // Open: both versions listed; choose the selected one.
    ASSERT_TRUE(!all_text("0.9.0").empty());
    // The last place is the entry in the open list, drawn after the preview. Choosing the version
    // that is already selected is still passed to the provider, not dropped as no change.
    ASSERT_TRUE(click_nth(draw, "1.0.0", -1));
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0], "select p 1.0.0");

    // A failing rollback reports it.
    fake.fail_at = 2;
    frame(draw);
    // The preview is still at place 2 with the same text, because reselecting 1.0.0 changed
    // nothing on the page.
    ASSERT_TRUE(click_nth(draw, "1.0.0", 2));
    frame(draw);
    ASSERT_TRUE(click_nth(draw, "0.9.0", -1));
    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[1], "select p 0.9.0");
    EXPECT_EQ(m->mod_error, "fake failure");
}

TEST_F(ModPages, RemoveOnlyWhenRemovableConfirmedAndMovesTheSelectionUp)
{
    // `a` is used up before the next package is added, since that may move it.
    FakeModPackage& a = add_package("a", "Apple");
    add_feature(a, "f", "F", "", true); // an enabled feature: not removable
    add_package("b", "Berry");
    const auto draw = [&] { draw_mod_packages(m.get(), &th); };
    frame(draw);
    EXPECT_TRUE(all_text("Remove").empty());

    // Selection is an index into the provider's packages, so 1 is Berry. Setting it directly
    // spares a click on the row.
    m->mod_package_selected = 1;
    frame(draw);
    ASSERT_TRUE(click_nth(draw, "Remove", 0));
    // The click opens the confirmation, which is on the screen after the frames drawn here; the
    // provider has not been called yet.
    frame(draw);
    std::string t = frame(draw);
    EXPECT_FALSE(all_text("Remove Berry 1.0.0 from this installation?").empty());
    ASSERT_TRUE(gui.click_text("Cancel"));
    frame(draw);
    frame(draw);
    // Cancel closes the question without a call to the provider, so the removal further down is
    // the first call in the log.
    EXPECT_TRUE(fake.calls.empty());
    frame(draw);
    EXPECT_TRUE(all_text("from this installation?").empty());

    ASSERT_TRUE(click_nth(draw, "Remove", 0));
    frame(draw);
    frame(draw);
    ASSERT_TRUE(click_nth(draw, "Remove", -1)); // the popup's button
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0], "remove b 1.0.0");
    // The selection moves from index 1 to 0, the package above the removed one. Left at 1 it would
    // point past the one package that remains.
    EXPECT_EQ(m->mod_package_selected, 0);

    // Index 0 stays 0; a failure leaves the selection and says why.
    fake.packages[0].features.clear();
    // Apple now has no enabled feature and is marked removable, so its button appears. It sits at
    // index 0, where the selection cannot move up any further.
    fake.packages[0].rec.removable = 1;
    frame(draw);
    // Removing Berry was the first changing call, so this removal is the second and fails.
    fake.fail_at = 2;
    ASSERT_TRUE(click_nth(draw, "Remove", 0));
    frame(draw);
    frame(draw);
    ASSERT_TRUE(click_nth(draw, "Remove", -1));
    EXPECT_EQ(fake.packages.size(), 1u);
    EXPECT_EQ(m->mod_package_selected, 0);
    EXPECT_EQ(m->mod_error, "fake failure");
    // Calls are counted from 1, so 0 matches none and the next removal goes through.
    fake.fail_at = 0;
    frame(draw);
    ASSERT_TRUE(click_nth(draw, "Remove", 0));
    frame(draw);
    frame(draw);
    ASSERT_TRUE(click_nth(draw, "Remove", -1));
    EXPECT_TRUE(fake.packages.empty());
    // With the last package gone the index rests at 0, not at -1, so a package installed later is
    // selected straight away.
    EXPECT_EQ(m->mod_package_selected, 0);
}

TEST_F(ModPages, LegacyModeListsStatesAndHeadsOptionGroups)
{
    // Without the feature slots in the table, the packages page itself shows the enabled state and
    // the package's options, and the calls it makes name a package and not a feature.
    fake.drop_feature_slots();
    FakeModPackage& p = add_package("p", "Pack");
    p.rec.enabled = 1;
    // The third argument is the option's kind: 0 is drawn as a checkbox, 1 as a choice list, 2 as
    // an integer box and 3 as a text field.
    FakeModOption plain{kvtest::fake_mod_option("speed", "Speed", 0, "true"), {}};
    FakeModOption look{kvtest::fake_mod_option("hue", "Hue", 0, "false"), {}};
    std::strcpy(look.rec.group, "Look");
    FakeModOption later{kvtest::fake_mod_option("late", "Late", 0, "false"), {}};
    // The order is ungrouped, "Look", ungrouped. A heading is drawn where the group changes, and
    // an option without a group at the top gets none. So the page reads Speed, Look, Hue, General,
    // Late, with "General" appearing once, as the way back out of "Look".
    p.options = {plain, look, later};
    const auto draw = [&] { draw_mod_packages(m.get(), &th); };
    std::string t = frame(draw);
    EXPECT_TRUE(has(t, "[enabled]"));
    EXPECT_EQ(kvtest::count_of(t, "General"), 1u);
    EXPECT_LT(t.find("Speed"), t.find("Look"));
    EXPECT_LT(t.find("Look"), t.find("Hue"));
    EXPECT_LT(t.find("Hue"), t.find("General"));
    EXPECT_LT(t.find("General"), t.find("Late"));

    // A search finds an option by its group; others are hidden.
    std::strcpy(m->mod_search, "LOOK");
    t = frame(draw);
    EXPECT_TRUE(has(t, "Hue"));
    EXPECT_FALSE(has(t, "Speed"));
    // The search has to be emptied again, or the rows clicked below could be filtered away.
    m->mod_search[0] = '\0';

    frame(draw);
    ASSERT_TRUE(gui.click_text("Enabled"));
    frame(draw);
    frame(draw);
    ASSERT_EQ(fake.calls.size(), 1u);
    // The package started enabled, so the checkbox asks for 0. The page then shows the state it
    // reads back from the provider, hence "[disabled]" in the next frame.
    EXPECT_EQ(fake.calls[0], "enable p 0");
    EXPECT_TRUE(has(frame(draw), "[disabled]"));
    ASSERT_TRUE(gui.click_text("Hue"));
    frame(draw);
    frame(draw);
    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[1], "set_option p hue true");
}

TEST_F(ModPages, FullWidthTextsAreDrawnWithinTheirFields)
{
    // Texts that fill their fields to the last byte before the terminator. The run of 127
    // characters looked for below must arrive uncut on both pages.
    FakeModPackage& p = add_package("p", "Pack");
    kvtest::fake_mod_fill_full(&p.rec);
    // The fill gives the links their texts; the count of 8 makes the author line go through that
    // many of them.
    p.rec.author_link_count = 8;
    FakeModFeature& f = add_feature(p, "f", "F");
    kvtest::fake_mod_fill_full(&f.rec);
    f.rec.author_link_count = 8;
    FakeModOption o{kvtest::fake_mod_option("o", "O", 2, "1"), {}};
    kvtest::fake_mod_fill_full(&o.rec);
    o.rec.max = 100;
    f.options.push_back(o);
    // The query is itself made of the fill character, so the filled rows match and stay listed
    // while the search code runs over full fields.
    std::strcpy(m->mod_search, "xxx");
    EXPECT_TRUE(has(frame(draw_mod_packages), std::string(127, 'x').c_str()));
    EXPECT_TRUE(has(frame(draw_mod_features), std::string(127, 'x').c_str()));
}

// ---- the author line -------------------------------------------------------

TEST_F(ModPages, AuthorLinksInTextOrderOnlyPlainWebLinksOpen)
{
    kvlaunch::TempDir dir("mod_links");
    kvtest::FakeDialog opener(dir.dir(), "xdg-open", {});
    DudedoLauncherCModAuthorLink links[4];
    // Zeroed first, so a link whose URL is never set, such as the third, has an empty one.
    std::memset(links, 0, sizeof links);
    std::strcpy(links[0].name, "Bob");
    std::strcpy(links[0].url, "https://bob.example/");
    std::strcpy(links[1].name, "Ann");
    std::strcpy(links[1].url, "https://ann.example/");
    std::strcpy(links[2].name, "Cy"); // no URL: stays text
    std::strcpy(links[3].name, "Dee");
    std::strcpy(links[3].url, "file:///etc/passwd"); // not a web link
    // Ann comes before Bob here but after him in `links`. The positions checked below must follow
    // this text, so the order of the link array must not matter.
    const char* author = "Ann and Bob with Cy, Dee";
    const auto draw = [&] { draw_linkified_mod_author(author, links, 4, &th); };
    const std::string t = frame(draw);
    EXPECT_TRUE(has(t, "by: "));
    float ann = 0, bob = 0, with = 0, y = 0;
    ASSERT_TRUE(gui.find_text("Ann", &ann, &y));
    ASSERT_TRUE(gui.find_text("Bob", &bob, &y));
    ASSERT_TRUE(gui.find_text("with", &with, &y));
    EXPECT_LT(ann, bob);
    EXPECT_LT(bob, with);

    // The opener is started in the background.
    const auto wait_runs = [&](int n) {
        // Waits for at least `n` runs but returns the real number, so the equality checks at the
        // callers also notice one run too many.
        kvtest::wait_for_sign([&] { return opener.runs() >= n; });
        return opener.runs();
    };
    ASSERT_TRUE(click_nth(draw, "Bob", 0));
    ASSERT_EQ(wait_runs(1), 1);
    EXPECT_EQ(opener.args(1).at(1), "https://bob.example/");
    ASSERT_TRUE(click_nth(draw, "Ann", 0));
    ASSERT_EQ(wait_runs(2), 2);
    EXPECT_EQ(opener.args(2).at(1), "https://ann.example/");
    ASSERT_TRUE(click_nth(draw, "Cy", 0));
    ASSERT_TRUE(click_nth(draw, "Dee", 0));
    // A link that is not opened gives no sign to wait for, so the count is read again after a
    // fixed time in which a background start would have shown up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(opener.runs(), 2);

    // No links: the whole text; no author: nothing.
    EXPECT_TRUE(has(frame([&] { draw_linkified_mod_author("Plain Name", links, 0, &th); }), "Plain Name"));
    // The empty author decides, even with four links given: not even the "by: " is drawn.
    EXPECT_TRUE(blank(frame([&] { draw_linkified_mod_author("", links, 4, &th); })));
}

// ---- option widgets ----------------------------------------------------------

TEST_F(ModPages, BooleanIsCheckedOnlyForTheExactTextTrue)
{
    // A click flips the box, so the written value tells which state was shown. "true" was checked
    // and gives "false"; the four others, "True" and "1" among them, were unchecked and give
    // "true".
    for (const char* value : {"true", "True", "TRUE", "1", ""}) {
        SCOPED_TRACE(value);
        // The five rows share one id, label and widget, so state kept from the value before must
        // be cleared.
        launcher_mod_pages_reset();
        DudedoLauncherCModOption o = kvtest::fake_mod_option("b", "Flag", 0, value);
        char out[128] = {0};
        bool changed = false;
        // The row reports a change in the frame in which it happens, so the result is gathered
        // over frames. `|=` always evaluates its right side, so the row is still drawn after a
        // change was seen.
        const auto draw = [&] { changed |= draw_mod_option_row(&o, nullptr, nullptr, false, out); };
        frame(draw);
        ASSERT_TRUE(gui.click_text("Flag"));
        frame(draw);
        frame(draw);
        EXPECT_TRUE(changed);
        EXPECT_STREQ(out, std::strcmp(value, "true") ? "true" : "false");
    }
}

TEST_F(ModPages, ChoicePreviewByValueThenLabel)
{
    struct Ctx {
        std::vector<DudedoLauncherCModChoice> v;
    } ctx{{kvtest::fake_mod_choice("a", "Alpha"), kvtest::fake_mod_choice("b", "")}};
    // A lambda without captures, since the row takes a plain function with a context pointer. It
    // returns 1 with `out` filled, or 0 for an index outside the list, and then `out` is left
    // untouched.
    const ModChoiceFetchFn fetch = [](void* c, int32_t i, DudedoLauncherCModChoice* out) -> int32_t {
        auto& v = static_cast<Ctx*>(c)->v;
        if (i < 0 || (size_t)i >= v.size())
            return 0;
        *out = v[(size_t)i];
        return 1;
    };
    // "a" has a label and shows it, "b" has an empty label and shows its value, and "zz" is no
    // choice at all and shows as the provider gave it.
    const struct {
        const char* value;
        const char* preview;
    } cases[] = {{"a", "Alpha"}, {"b", "b"}, {"zz", "zz"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        DudedoLauncherCModOption o = kvtest::fake_mod_option("c", "Mode", 1, c.value);
        o.choice_count = 3; // the third fetch fails: left out
        char out[128];
        const std::string t = frame([&] { draw_mod_option_row(&o, fetch, &ctx, false, out); });
        EXPECT_TRUE(has(t, (std::string("Mode") + " " + c.preview).c_str()) || has(t, c.preview)) << t;
        // The list is closed, so the preview is the one place the text may be drawn.
        EXPECT_EQ(all_text(c.preview).size(), 1u);
    }
    // Choosing a value writes it.
    DudedoLauncherCModOption o = kvtest::fake_mod_option("c", "Mode", 1, "a");
    o.choice_count = 2;
    char out[128] = {0};
    bool changed = false;
    const auto draw = [&] { changed |= draw_mod_option_row(&o, fetch, &ctx, false, out); };
    frame(draw);
    ASSERT_TRUE(click_nth(draw, "Alpha", 0));
    frame(draw);
    ASSERT_EQ(all_text("Alpha").size(), 2u); // preview and list entry
    // The entry with the empty label is listed by its value. What is written to `out` is the
    // choice's value and never its label.
    ASSERT_TRUE(click_nth(draw, "b", -1));
    EXPECT_TRUE(changed);
    EXPECT_STREQ(out, "b");
}

// One typed text and what it becomes. The text is first clamped to `min` and `max`, then snapped
// down to a whole number of steps counted from `min`, not from 0.
struct IntCase {
    int64_t min, max, step;
    const char* typed;
    const char* committed;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `IntCase`; failures then show the fields and not raw bytes.
void PrintTo(const IntCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class IntegerOption : public ModPages, public ::testing::WithParamInterface<IntCase> {};

TEST_P(IntegerOption, TypedValueIsClampedAndSnappedWhenFocusLeaves)
{
    const IntCase& c = GetParam();
    // The option starts at `min` and the test never writes `out` back, so the provider's value
    // stays the old one throughout the edit.
    DudedoLauncherCModOption o = kvtest::fake_mod_option("n", "Count", 2, std::to_string(c.min).c_str());
    o.min = c.min;
    o.max = c.max;
    o.step = c.step;
    char out[128] = {0};
    int commits = 0;
    ImVec2 box;
    const auto draw = [&] {
        if (draw_mod_integer_option(&o, out))
            commits++;
        // This reads the last item submitted, so it has to come right after the option is drawn.
        // Eight pixels in from that corner is inside the field.
        box = ImGui::GetItemRectMin();
    };
    frame(draw);
    click_at(draw, ImVec2(box.x + 8, box.y + 8));
    type(c.typed);
    frame(draw);
    // Still being edited while the provider repeats its old value.
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(has(frame(draw), c.typed));
    // Typing alone commits nothing; otherwise each digit on the way to "57" would be sent, and
    // snapped, as a value of its own.
    EXPECT_EQ(commits, 0);
    // A press on an empty part of the page takes the focus away. That commits once, although the
    // click itself spans two frames.
    click_at(draw, ImVec2(1100, 700));
    EXPECT_EQ(commits, 1);
    EXPECT_STREQ(out, c.committed);
}

// With min 3 and step 5 the allowed values are 3, 8, 13 and so on, and 12 goes down to 8, not up
// to the nearer 13. 250 and -5 are held at the ends of the range. A step of 0 means no snapping,
// so 42 stays.
INSTANTIATE_TEST_SUITE_P(ModPages, IntegerOption,
                         ::testing::Values(IntCase{0, 100, 10, "57", "50"}, IntCase{0, 100, 10, "250", "100"},
                                           IntCase{0, 100, 10, "-5", "0"}, IntCase{3, 100, 5, "12", "8"},
                                           IntCase{0, 100, 0, "42", "42"}), kvtest::CaseName());

TEST_F(ModPages, IntegerShowsMinForTextThatIsNotANumberAndStepsCommitAtOnce)
{
    DudedoLauncherCModOption o = kvtest::fake_mod_option("n", "Count", 2, "abc");
    o.min = 3;
    o.max = 50;
    o.step = 5;
    char out[128] = {0};
    int commits = 0;
    const auto draw = [&] { commits += draw_mod_integer_option(&o, out); };
    // ImGui's text log puts braces around what a field holds, so this finds the box's contents and
    // not a 3 elsewhere.
    EXPECT_TRUE(has(frame(draw), "{ 3 }"));
    // Text that is not wholly a number falls back to `min`. The run of twenty nines does not fit
    // in 64 bits and is treated the same way, not clamped to `max`; 70 below is a proper number
    // outside the range and does get clamped.
    for (const char* bad : {"", "12x", " ", "99999999999999999999", "-"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(mod_integer_shown_value(bad, 3, 50), 3);
    }
    EXPECT_EQ(mod_integer_shown_value("70", 3, 50), 50);
    // The lowest 64-bit value must parse as it stands. Reading the digits first and negating
    // afterwards would overflow, as its magnitude has no positive counterpart.
    EXPECT_EQ(mod_integer_shown_value("-9223372036854775808", INT64_MIN, 0), INT64_MIN);

    // A step button commits at once, snapped.
    ASSERT_TRUE(click_nth(draw, "+", 0));
    EXPECT_EQ(commits, 1);
    // The box showed 3, the fallback for "abc", and one step of 5 makes 8. Unlike typed text, this
    // does not wait for the focus to leave.
    EXPECT_STREQ(out, "8");
    // The value changed elsewhere replaces the box.
    std::strcpy(o.value, "23");
    EXPECT_TRUE(has(frame(draw), "{ 23 }"));
}

TEST_F(ModPages, IntegerCommitIsExactAtTheLimitsOfTheRange)
{
    // The distance from `min` can be as large as 2^64 - 1, more than int64_t holds, so plain
    // signed subtraction would overflow. In the first case that distance leaves 5 when divided by
    // 10, giving INT64_MAX - 5; by 3 it leaves nothing. In the fourth, 0 lies 2^63 above `min`,
    // one more than the step, giving -1. For 5 in -5 to 5 by 4, the distance 10 leaves 2, giving
    // 3. A negative step does not snap.
    const struct {
        int64_t value, min, max, step, want;
    } cases[] = {
        {INT64_MAX, INT64_MIN, INT64_MAX, 10, INT64_MAX - 5},
        {INT64_MAX, INT64_MIN, INT64_MAX, 3, INT64_MAX},
        {INT64_MIN, INT64_MIN, INT64_MAX, 7, INT64_MIN},
        {0, INT64_MIN, INT64_MAX, INT64_MAX, -1},
        {5, -5, 5, 4, 3},
        {INT64_MAX, 0, 100, 10, 100},
        {-1, INT64_MIN, INT64_MAX, 1, -1},
        {12, 3, 100, -4, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(mod_integer_commit_value(c.value, c.min, c.max, c.step), c.want);
    }
}

TEST_F(ModPages, TextOptionCommitsOnlyWhenFocusLeavesAfterAnEdit)
{
    DudedoLauncherCModOption o = kvtest::fake_mod_option("t", "Name", 3, "");
    DudedoLauncherCModOption other = kvtest::fake_mod_option("u", "Other", 3, "keep");
    char out[128] = {0};
    char out2[128] = {0};
    int commits = 0, commits2 = 0;
    ImVec2 box;
    const auto draw = [&] {
        // Both fields come from the same function, so the pushed ids keep their widgets apart.
        // Without them ImGui could take the two for one field and give both the focus and the
        // typed text.
        ImGui::PushID("a");
        commits += draw_mod_text_option(&o, out);
        // Read before the second field is drawn, or the corner would be that of "Other".
        box = ImGui::GetItemRectMin();
        ImGui::PopID();
        ImGui::PushID("b");
        commits2 += draw_mod_text_option(&other, out2);
        ImGui::PopID();
    };
    frame(draw);
    // Focus in and out without typing: no commit.
    click_at(draw, ImVec2(box.x + 8, box.y + 8));
    click_at(draw, ImVec2(1100, 700));
    EXPECT_EQ(commits, 0);

    click_at(draw, ImVec2(box.x + 8, box.y + 8));
    type("hi");
    frame(draw);
    EXPECT_TRUE(has(frame(draw), "hi"));
    // The text is visible in the box but has not been handed over: the commit belongs to the
    // moment the focus leaves.
    EXPECT_EQ(commits, 0);
    click_at(draw, ImVec2(1100, 700));
    EXPECT_EQ(commits, 1);
    EXPECT_STREQ(out, "hi");
    // The neighbour was drawn in the same frames and must not take the first field's edit for its
    // own.
    EXPECT_EQ(commits2, 0);
    // The provider still says "": the box shows its value again.
    EXPECT_FALSE(has(frame(draw), "{hi}"));
}

// ---- features ----------------------------------------------------------------

TEST_F(ModPages, FeatureOrderGroupsCapitalsFirstAndNoGroupFirst)
{
    const auto item = [](const char* group, const char* name, const char* pkg, const char* id) {
        ModFeatureListItem r;
        // Zeroed so that the fields the comparison is not meant to look at are equal in every
        // item.
        std::memset(&r, 0, sizeof r);
        r.feature = kvtest::fake_mod_feature(id, name, group);
        std::strcpy(r.feature.package_id, pkg);
        return r;
    };
    // Already in the expected order. The keys are group, name, package id and feature id, compared
    // by byte: no group comes first, and "Beta" before "alpha" because capitals sort below small
    // letters. "B" of package "a" follows "A" of package "p", so the name weighs more than the
    // package.
    const ModFeatureListItem sorted[] = {item("", "Z", "p", "a"),      item("Beta", "A", "p", "a"),
                                         item("alpha", "A", "p", "a"), item("beta", "A", "p", "b"),
                                         item("beta", "B", "a", "z"),  item("beta", "B", "b", "a"),
                                         item("beta", "B", "b", "b")};
    const size_t n = sizeof sorted / sizeof sorted[0];
    for (size_t i = 0; i < n; i++)
        for (size_t j = 0; j < n; j++) {
            SCOPED_TRACE(std::to_string(i) + " " + std::to_string(j));
            // Checks every pair in both directions, and each item against itself. An item must not
            // be less than itself, since std::sort needs a strict ordering and has undefined
            // behaviour without one.
            EXPECT_EQ(mod_feature_less(sorted[i], sorted[j]), i < j);
        }

    FakeModPackage& p = add_package("p", "Pack");
    add_feature(p, "x", "Xray", "beta");
    add_feature(p, "y", "Yak", "");
    add_feature(p, "z", "Zed", "Beta");
    add_feature(p, "w", "Walrus", "alpha");
    // Added in another order than they are shown, so the page must do the sorting. Features
    // without a group stand under a "General" heading at the top.
    const std::string t = frame(draw_mod_features);
    const size_t general = t.find("General"), cap = t.find("Beta"), alpha = t.find("alpha"),
                 beta = t.find("beta");
    ASSERT_NE(general, std::string::npos);
    EXPECT_LT(general, t.find("Yak"));
    EXPECT_LT(t.find("Yak"), cap);
    EXPECT_LT(cap, t.find("Zed"));
    EXPECT_LT(t.find("Zed"), alpha);
    EXPECT_LT(alpha, t.find("Walrus"));
    EXPECT_LT(t.find("Walrus"), beta);
    EXPECT_LT(beta, t.find("Xray"));
}

TEST_F(ModPages, HeadersOpenWhileSearchingHiddenOnlyWhileEnabledSelectionClamped)
{
    FakeModPackage& p = add_package("p", "Pack");
    add_feature(p, "a", "Apple", "Fruit");
    add_feature(p, "b", "Banana", "Fruit");
    add_feature(p, "s", "Secret", "", false, true);
    add_feature(p, "c", "Carrot", "Roots");
    // The index counts hidden features too, so Carrot is 3 although the list shows it third. With
    // Carrot in the details pane, "Apple" can appear in the text log from the list alone, which
    // the checks on the collapsed group need.
    m->mod_feature_selected = 3; // the details pane shows Carrot
    const auto draw = [&] { draw_mod_features(m.get(), &th); };
    std::string t = frame(draw);
    EXPECT_TRUE(has(t, "Apple"));
    EXPECT_FALSE(has(t, "Secret"));

    // Collapse "Fruit"; a search opens it again.
    ASSERT_TRUE(gui.click_text("Fruit"));
    frame(draw);
    t = frame(draw);
    EXPECT_FALSE(has(t, "Apple"));
    std::strcpy(m->mod_search, "BAN");
    t = frame(draw);
    // The group is still collapsed by the user; the search shows its rows all the same, but just
    // those that match.
    EXPECT_TRUE(has(t, "Banana"));
    EXPECT_FALSE(has(t, "Apple"));
    std::strcpy(m->mod_search, "nothing like it");
    EXPECT_TRUE(has(frame(draw), "No matching features."));
    m->mod_search[0] = '\0';

    // Enable all brings the hidden one in.
    ASSERT_TRUE(gui.click_text("Enable all"));
    frame(draw);
    frame(draw);
    park_mouse(); // a tooltip window would end the frame's text log
    t = frame(draw);
    EXPECT_TRUE(has(t, "Secret"));
    // One call for each of the four features, the hidden one included.
    EXPECT_EQ(fake.calls.size(), 4u);
    EXPECT_EQ(m->mod_error, "All mod features enabled. Changes apply on PLAY.");

    p.features.pop_back();
    // Three features are left, so an index of 7 is pulled back to the last one, 2.
    m->mod_feature_selected = 7;
    frame(draw);
    EXPECT_EQ(m->mod_feature_selected, 2);
    // A negative index means nothing is selected. It is left alone and not clamped to 0, and the
    // details pane shows its hint.
    m->mod_feature_selected = -1;
    frame(draw);
    EXPECT_EQ(m->mod_feature_selected, -1);
    EXPECT_TRUE(has(frame(draw), "Install or select a feature to configure it."));

    fake.packages.clear();
    m->mod_feature_selected = 4;
    t = frame(draw);
    // With no features there is no last index, and the selection goes to 0, not to -1.
    EXPECT_EQ(m->mod_feature_selected, 0);
    EXPECT_TRUE(has(t, "No mod features installed."));
}

// Names, versions, groups and option labels from manifests are text: a
// "##" or "###" in them is drawn, and rows and headers keep widgets of
// their own (ImGui would cut the text there, and "###" would give two
// headers one id).
TEST_F(ModPages, ManifestTextsWithHashesShowWholeAndKeepTheirOwnWidgets)
{
    add_package("p", "Crown##a", "", {"1.0##x", "2.0###y"});
    add_package("q", "Crown##b");
    const auto packages = [&] { draw_mod_packages(m.get(), &th); };
    frame(packages);
    frame(packages);
    for (const char* text : {"Crown##a", "Crown##b", "2.0###y"})
        EXPECT_FALSE(all_text(text).empty()) << text;
    // "Crown##a" and "Crown##b" must be two rows with separate ids, or the click could land on the
    // wrong package.
    ASSERT_TRUE(click_nth(packages, "Crown##b", 0));
    EXPECT_EQ(m->mod_package_selected, 1);

    FakeModPackage& f = fake.packages[1];
    // ImGui takes the id from "###" onwards, so both groups would share the id "###g" if their
    // names were used as labels directly, and closing one would close the other.
    add_feature(f, "a", "Apple##1", "Fruit###g");
    add_feature(f, "c", "Carrot##1", "Roots###g");
    const auto features = [&] { draw_mod_features(m.get(), &th); };
    frame(features);
    for (const char* text : {"Fruit###g", "Roots###g", "Apple##1", "Carrot##1"})
        EXPECT_FALSE(all_text(text).empty()) << text;
    // Apple is listed and shown in the details pane.
    ASSERT_EQ(all_text("Apple##1").size(), 2u);
    ASSERT_TRUE(gui.click_text("Fruit###g"));
    // Once the group is closed, the Apple that remains is the one in the details pane, as the
    // selection does not depend on the list.
    frame(features);
    frame(features);
    EXPECT_EQ(all_text("Apple##1").size(), 1u) << "its group closed";
    EXPECT_FALSE(all_text("Carrot##1").empty()) << "the other group stays open";

    // An option's label and its choices.
    DudedoLauncherCModOption flag = kvtest::fake_mod_option("b", "Fast##mode", 0, "false");
    char out[128] = {0};
    bool changed = false;
    const auto row = [&] { changed |= draw_mod_option_row(&flag, nullptr, nullptr, false, out); };
    frame(row);
    ASSERT_TRUE(gui.click_text("Fast##mode"));
    frame(row);
    frame(row);
    EXPECT_TRUE(changed);
    EXPECT_STREQ(out, "true");

    struct Ctx {
        std::vector<DudedoLauncherCModChoice> v;
    } ctx{{kvtest::fake_mod_choice("lo", "Low##1"), kvtest::fake_mod_choice("hi", "High###1")}};
    const ModChoiceFetchFn fetch = [](void* c, int32_t i, DudedoLauncherCModChoice* o) -> int32_t {
        auto& v = static_cast<Ctx*>(c)->v;
        if (i < 0 || (size_t)i >= v.size())
            return 0;
        *o = v[(size_t)i];
        return 1;
    };
    DudedoLauncherCModOption mode = kvtest::fake_mod_option("c", "Mode", 1, "lo");
    mode.choice_count = 2;
    // `changed` is still set from the checkbox above and would hide a choice that reports nothing.
    changed = false;
    const auto choice = [&] { changed |= draw_mod_option_row(&mode, fetch, &ctx, false, out); };
    frame(choice);
    ASSERT_TRUE(click_nth(choice, "Low##1", 0));
    frame(choice);
    ASSERT_FALSE(all_text("High###1").empty()) << "listed whole";
    ASSERT_TRUE(click_nth(choice, "High###1", -1));
    EXPECT_TRUE(changed);
    EXPECT_STREQ(out, "hi");
}

TEST_F(ModPages, EnableAllFailingOnTheThirdOfFiveRollsBackInReverse)
{
    FakeModPackage& p = add_package("p", "Pack");
    // The id doubles as the name, so the features are listed and called in the order f1 to f5.
    for (const char* id : {"f1", "f2", "f3", "f4", "f5"})
        add_feature(p, id, id);
    fake.fail_at = 3;
    fake.fail_error = "f3 conflicts with f9";
    set_all_mod_features(m.get(), true);
    // f1 and f2 succeed and f3 fails, so f4 and f5 are never tried. The two that had changed are
    // then undone, last one first; f3 is not undone, as it never took effect.
    const std::vector<std::string> want = {"feature_enable p f1 1", "feature_enable p f2 1",
                                           "feature_enable p f3 1", "feature_enable p f2 0",
                                           "feature_enable p f1 0"};
    EXPECT_EQ(fake.calls, want);
    // The reason of the failed call is kept; the rollback calls that succeed after it must not
    // replace it.
    EXPECT_EQ(m->mod_error, "f3 conflicts with f9");
    for (const FakeModFeature& f : p.features)
        EXPECT_EQ(f.rec.enabled, 0);

    // Without an error text: the failure message; a failed fetch changes nothing.
    fake.calls.clear();
    // `fail_at` is compared with this counter and not with the log's length, so it has to go back
    // to 0 for the third call to fail again.
    fake.mutations = 0;
    fake.fail_error = "";
    set_all_mod_features(m.get(), true);
    EXPECT_EQ(m->mod_error, "The mod operation failed.");
    fake.calls.clear();
    // Features 0 and 1 can be fetched and the third cannot. The operation needs the whole list
    // before its first change, so nothing is called, where acting while fetching would have
    // switched two features and then stopped.
    fake.table()->feature_get = [](void*, int32_t i, DudedoLauncherCModFeature*) -> int32_t { return i < 2; };
    set_all_mod_features(m.get(), false);
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(ModPages, DetailsOwnerFilesValidationAndCameraNotice)
{
    kvlaunch::TempDir dir("mod_resources");
    FakeModPackage& p = add_package("p", "Pack", "Ann");
    FakeModFeature& f = add_feature(p, "f", "Voices", "Audio", true);
    f.rec.camera_input = 1;
    std::strcpy(f.rec.diagnostic, "needs the voice folder");
    f.rec.has_diagnostic = 1;
    DudedoLauncherCModResource folder;
    std::memset(&folder, 0, sizeof folder);
    std::strcpy(folder.id, "voices");
    std::strcpy(folder.label, "Voice folder");
    std::strcpy(folder.format, "folder");
    // Starts as a copy of the zeroed and filled folder record, so each text that differs has to be
    // written over.
    DudedoLauncherCModResource file = folder;
    std::strcpy(file.id, "rom");
    std::strcpy(file.label, "Owner ROM");
    std::strcpy(file.format, "file");
    // Cut at the commas this gives "*.bin", an empty piece, " *.img" with its blank, and an empty
    // end: the awkward cases for the filter that is checked after the second dialog.
    std::strcpy(file.file_patterns, "*.bin,, *.img,");
    std::strcpy(file.file_description, "Disc image");
    // The path does not exist and the status is set by hand, so the page is expected to show the
    // given status next to the file name. A path that is set also turns the button from "Select"
    // into "Change".
    std::strcpy(file.path, "/gone/away/owner.bin");
    std::strcpy(file.status, "Selected path is missing");
    f.resources = {folder, file};
    DudedoLauncherCModDiagnostic d;
    std::memset(&d, 0, sizeof d);
    d.severity = 2;
    std::strcpy(d.message, "Voices conflicts with Mute");
    std::strcpy(d.resource, "voices");
    std::strcpy(d.other_package, "q");
    std::strcpy(d.other_feature, "mute");
    f.diagnostics = {d};

    std::ofstream(dir.path("owner.bin")) << "data";
    // The folder is answered first and the file second, so the buttons below are clicked in that
    // order.
    kvtest::FakeDialog zenity(dir.dir(), "zenity", {dir.dir(), dir.path("owner.bin")});
    const auto draw = [&] { draw_mod_features(m.get(), &th); };
    std::string t = frame(draw);
    for (const char* s : {"From Pack 1.0.0", "3D camera controls", "Review Camera Bindings", "Required owner files",
                          "Voice folder", "Not selected", "Select folder", "Owner ROM", "Selected path is missing",
                          "owner.bin", "Change file", "Validation", "Voices conflicts with Mute",
                          "Resource: voices", "Also involved: q / mute", "needs the voice folder"})
        EXPECT_TRUE(has(t, s)) << s;

    ASSERT_TRUE(gui.click_text("Select folder"));
    frame(draw);
    frame(draw);
    ASSERT_EQ(zenity.runs(), 1);
    std::vector<std::string> args = zenity.args(1);
    EXPECT_NE(std::find(args.begin(), args.end(), "--directory"), args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), "--title=Voice folder"), args.end());
    ASSERT_FALSE(fake.calls.empty());
    // The call names package, feature and resource by id, while the dialog's title and the status
    // message use the resource's label.
    EXPECT_EQ(fake.calls.back(), "feature_resource_set_path p f voices " + dir.dir());
    EXPECT_EQ(m->mod_error, "Voice folder verified. Changes apply on PLAY.");

    t = frame(draw);
    // The folder's path has been stored by the provider, and the page picks it up from there, so
    // the button now offers a change.
    EXPECT_TRUE(has(t, "Change folder"));
    ASSERT_TRUE(gui.click_text("Change file"));
    frame(draw);
    frame(draw);
    ASSERT_EQ(zenity.runs(), 2);
    args = zenity.args(2);
    // Pieces as they stand: the blank after a comma stays (the dialog's glob
    // cannot hold one, and has "?" in its place, and the star after it is no
    // wildcard), empty pieces go.
    EXPECT_NE(std::find(args.begin(), args.end(), "--file-filter=Disc image | *.[bB][iI][nN] ?[*].[iI][mM][gG]"),
              args.end());
    EXPECT_EQ(fake.calls.back(), "feature_resource_set_path p f rom " + dir.path("owner.bin"));

    // The camera notice of a disabled feature, and its button.
    ASSERT_TRUE(gui.click_text("Review Camera Bindings"));
    frame(draw);
    frame(draw);
    // The button only switches the model's view. The test goes on drawing the features page
    // itself, so the checks below still see it.
    EXPECT_EQ(m->view, LAUNCHER_VIEW_CONTROLLER);
    f.rec.enabled = 0;
    t = frame(draw);
    EXPECT_TRUE(has(t, "Enable this feature to expose its camera bindings on the Controller page."));
    EXPECT_FALSE(has(t, "Review Camera Bindings"));
}

TEST_F(ModPages, FeatureOptionsApplyAndDisabledRowsOnlyExplain)
{
    FakeModPackage& p = add_package("p", "Pack");
    FakeModFeature& f = add_feature(p, "f", "Feature", "", true);
    FakeModOption on{kvtest::fake_mod_option("on", "Live flag", 0, "false"), {}};
    FakeModOption off{kvtest::fake_mod_option("off", "Locked flag", 0, "false"), {}};
    // A disabled option stays visible with its label, but clicks on it must not reach the
    // provider.
    off.rec.disabled = 1;
    std::strcpy(off.rec.description, "Turned off by another option");
    std::strcpy(off.rec.group, "Extras");
    f.options = {on, off};
    const auto draw = [&] { draw_mod_features(m.get(), &th); };
    std::string t = frame(draw);
    EXPECT_FALSE(has(t, "Configuration"));
    EXPECT_TRUE(has(t, "Extras"));

    ASSERT_TRUE(gui.click_text("Live flag"));
    frame(draw);
    frame(draw);
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0], "feature_set_option p f on true");

    ASSERT_TRUE(gui.click_text("Locked flag"));
    frame(draw);
    frame(draw);
    // Still the one call made by the live flag.
    EXPECT_EQ(fake.calls.size(), 1u);
    // Hovering the disabled row shows its description.
    float x, y;
    ASSERT_TRUE(gui.find_text("Locked flag", &x, &y));
    // Hovering is the way to the explanation, so the mouse is placed on the label without a press.
    ImGui::GetIO().MousePos = ImVec2(x, y);
    frame(draw);
    frame(draw);
    EXPECT_FALSE(all_text("Turned off by another option").empty());

    // A failing change says why.
    fake.fail_at = 2;
    ASSERT_TRUE(gui.click_text("Live flag"));
    frame(draw);
    frame(draw);
    EXPECT_EQ(m->mod_error, "fake failure");
}

TEST_F(ModPages, RealProviderListsAndSwitchesAFixturePackage)
{
    kvlaunch::TempDir dir("mod_pages_real");
    const std::string pkg = dir.path("packages/sky/1.2.0");
    // The package lies under packages, then its id, then its version, and id and version in the
    // manifest repeat the folder names.
    std::filesystem::create_directories(pkg);
    // The feature starts enabled by default and the option defaults to 4, so the page has
    // something to show without any saved state.
    std::ofstream(pkg + "/manifest.toml") << ("format_version = 5\nid = \"sky\"\nversion = \"1.2.0\"\nname = \"Sky Pack\"\n"
                       "author = \"Ann\"\n[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"" +
                           std::string(64, 'd') +
                           "\"\n[[feature]]\nid = \"clouds\"\nname = \"Clouds\"\ndefault_enabled = true\n"
                           "[[option]]\nfeature = \"clouds\"\nid = \"density\"\nlabel = \"Density\"\n"
                           "type = \"integer\"\nmin = 0\nmax = 10\ndefault = 4\n");
    std::string error;
    ASSERT_TRUE(KestrovanV4::mod_runtime_initialize(dir.dir(), "vales-cairn", 0x80010000, dir.path("none.exe"), &error))
        << error;
    // Replaces the fake's table from the fixture; from here the pages talk to the mod runtime.
    m->mod_provider = mod_runtime_launcher_provider();
    const auto draw = [&] { draw_mod_features(m.get(), &th); };
    std::string t = frame(draw);
    EXPECT_TRUE(has(t, "Clouds"));
    EXPECT_TRUE(has(t, "From Sky Pack 1.2.0"));
    EXPECT_TRUE(has(t, "Density"));
    EXPECT_TRUE(has(t, "{ 4 }"));
    ASSERT_TRUE(gui.click_text("Disable all"));
    frame(draw);
    frame(draw);
    EXPECT_EQ(m->mod_error, "All mod features disabled. Changes apply on PLAY.");
    // Read back through the provider's own slot, so the check covers what the runtime holds and
    // not just the message on the page. The feature was enabled by default, so 0 can only come
    // from "Disable all".
    DudedoLauncherCModFeature f;
    std::memset(&f, 0, sizeof f);
    ASSERT_EQ(m->mod_provider->feature_get(m->mod_provider->user, 0, &f), 1);
    EXPECT_EQ(f.enabled, 0);
    t = frame([&] { draw_mod_packages(m.get(), &th); });
    EXPECT_TRUE(has(t, "Sky Pack"));
    EXPECT_TRUE(has(t, "Remove"));
}

// A chosen package this build refuses, in a folder deep enough that the
// reason runs far past 255 bytes: the launcher opens with the package and
// the whole reason on its mod pages' status line, on both pages, where
// the features page would otherwise only say that none is installed.
TEST_F(ModPages, ARefusedPackageIsNamedWholeOnBothPages)
{
    kvlaunch::TempDir dir("mod_pages_refused");
    // The length goes into a single folder name of 229 bytes, below the 255 that common file
    // systems allow for one name.
    const std::string deep = "a-folder-whose-name-is-long-enough-that-the-manifest-path-runs-past-what-a-short-status-"
                             "line-could-ever-hold-" +
                             std::string(120, 'x');
    const std::string root = dir.path(deep + "/mods");
    const std::string pkg = root + "/packages/ru/1.0.0";
    std::filesystem::create_directories(pkg);
    std::ofstream(pkg + "/manifest.toml") << ("format_version = 1\nid = \"ru\"\nversion = \"1.0.0\"\nname = \"Ru\"\n"
                                              "[[target]]\ngame_id = \"*\"\n[[derived_disc]]\npatch = \"d.vcdiff\"\n"
                                              "patch_sha256 = \"" +
                                              std::string(64, 'a') + "\"\noutput_size = 4096\n");
    // The state file marks the package as enabled, which makes it a chosen one.
    std::ofstream(root + "/state.toml") << "format_version = 2\n\n[[package]]\nid = \"ru\"\nenabled = true\n";
    std::string error;
    kvtest::CapturedStderr captured_err;
    // A refused package does not make initialization fail: it returns true and keeps the reason by
    // package id and version.
    ASSERT_TRUE(KestrovanV4::mod_runtime_initialize(root, "vales-cairn", 0x80010000, dir.path("none.exe"), &error))
        << error;
    captured_err.text();
    const std::string reason = KestrovanV4::mod_runtime_state().manager.refused.at("ru").at("1.0.0");
    const std::string shown = "mod package ru 1.0.0 is not loaded: " + reason;
    ASSERT_GT(shown.size(), 400u);

    // The provider goes in through the game info here, because the status line is put together
    // while the model is initialized. Assigning it to the model afterwards, as other tests do,
    // would come too late for that.
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    info.mod_provider = mod_runtime_launcher_provider();
    DudedoLauncherCSettings block = kvlaunch::zero_settings();
    launcher_model_init(m.get(), &block, &info, nullptr);
    EXPECT_EQ(m->mod_error, shown);
    // The reader's message runs over several lines; the pages' text log
    // breaks lines of its own.
    const auto joined = [](const std::string& text) {
        std::string out;
        for (char c : text)
            if (c != '\n')
                out += c;
        return out;
    };
    for (auto page : {draw_mod_features, draw_mod_packages}) {
        const std::string t = frame(page);
        EXPECT_NE(joined(t).find(joined(shown)), std::string::npos) << t;
    }
    EXPECT_TRUE(has(frame(draw_mod_features), "No mod features installed."));
}

// Sixty packages whose manifests this build refuses, at an ordinary depth
// and in folders named outside ASCII: their reasons run far past the 16 KiB
// a fixed line once held (cut there inside a character). The status line
// the pages start with is what standard error said, whole; past a few
// lines it scrolls in a box of its own, and the package list keeps its
// room below it.
TEST_F(ModPages, SixtyRefusedPackagesAreNamedWholeInAStatusLineThatScrolls)
{
    kvlaunch::TempDir dir("mod_pages_sixty");
    const std::string root = dir.path("Игры/Долина/mods");
    for (int i = 0; i < 60; i++) {
        const std::string id = "пакет-" + std::to_string(i);
        const std::string pkg = root + "/packages/" + id + "/1.0.0";
        std::filesystem::create_directories(pkg);
        // Nothing but a format version and an id, and the test relies on each of the sixty being
        // refused for it.
        std::ofstream(pkg + "/manifest.toml") << "format_version = 5\nid = \"" + id + "\"\n";
    }
    std::string error;
    kvtest::CapturedStderr captured_err;
    ASSERT_TRUE(KestrovanV4::mod_runtime_initialize(root, "vales-cairn", 0x80010000, dir.path("none.exe"), &error))
        << error;
    const std::string said = captured_err.text();
    // What standard error got, without the program's name before each
    // package's lines (a reason may run over several).
    const std::string prefix = "kestrovan: ";
    ASSERT_EQ(said.compare(0, prefix.size(), prefix), 0) << said;
    ASSERT_EQ(said.back(), '\n');
    // Drops the first prefix and the final line end. The prefixes inside are removed by the loop
    // below.
    std::string expected = said.substr(prefix.size(), said.size() - prefix.size() - 1);
    // Starts at 1 for the prefix already cut off. The loop erases each later one but keeps the
    // line end before it, so sixty packages mean 59 rounds.
    int named = 1;
    for (size_t at; (at = expected.find("\n" + prefix)) != std::string::npos; named++)
        expected.erase(at + 1, prefix.size());
    ASSERT_EQ(named, 60);
    ASSERT_GT(expected.size(), 16384u);

    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    info.mod_provider = mod_runtime_launcher_provider();
    DudedoLauncherCSettings block = kvlaunch::zero_settings();
    launcher_model_init(m.get(), &block, &info, nullptr);
    EXPECT_EQ(m->mod_error, expected);

    std::string flat;
    for (char c : expected)
        if (c != '\n')
            flat += c;
    for (auto page : {draw_mod_packages, draw_mod_features}) {
        // ImGui works out a window's scroll range from the contents of the frame before, so the
        // box is measured after a second frame. That frame also settles `WasActive` for the
        // windows of this page.
        frame(page);
        std::string t;
        for (char c : frame(page))
            if (c != '\n')
                t += c;
        EXPECT_NE(t.find(flat), std::string::npos);
        const ImGuiWindow* box = nullptr;
        const ImGuiWindow* list = nullptr;
        // The context keeps windows from earlier frames, so on the second round the first page's
        // list is still here; `WasActive` leaves it out.
        for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
            if (!w->WasActive)
                continue;
            // A child window's full name is made from its parent's name, the id given and a hash,
            // so it is searched for the id and not compared whole.
            if (std::strstr(w->Name, "##mod_status"))
                box = w;
            if (std::strstr(w->Name, "##mod_packages") || std::strstr(w->Name, "##mod_feature_list"))
                list = w;
        }
        ASSERT_NE(box, nullptr);
        ASSERT_NE(list, nullptr);
        // `ScrollMax` is the part of the contents that does not fit, so more text is out of sight
        // than the box can show at once.
        EXPECT_GT(box->ScrollMax.y, box->Size.y) << "the box holds a few lines and scrolls over the rest";
        EXPECT_GT(list->Size.y, 400.0f) << "the list kept its room";
    }
}

} // namespace
