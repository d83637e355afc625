// What the launcher page tests share: text checks on a frame's log and a
// fixture with a model, the PlayStation theme and a headless GUI.
#ifndef KESTROVAN_TESTS_LAUNCHER_PAGE_TEST_UTIL_H
#define KESTROVAN_TESTS_LAUNCHER_PAGE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "headless_gui.h"
#include "imgui.h"
#include "launcher/launcher_ui.h"
#include "launcher_test_util.h"

namespace kvlaunch {

inline bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// True when the parts occur in this order in the text.
inline ::testing::AssertionResult in_order(const std::string& text, const std::vector<const char*>& parts)
{
    size_t at = 0;
    for (const char* p : parts) {
        const size_t i = text.find(p, at);
        if (i == std::string::npos)
            return ::testing::AssertionFailure() << "\"" << p << "\" missing or out of order in:\n" << text;
        at = i + std::strlen(p);
    }
    return ::testing::AssertionSuccess();
}

// The current headless context measures text and frames as the launcher
// window does with the theme: its stand-in font (ImGui's own, at the theme's
// size) and the theme's frame padding and spacing.
inline void use_launcher_metrics(const LauncherTheme& th)
{
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    ImFontConfig cfg;
    cfg.SizePixels = th.font_size;
    io.Fonts->AddFontDefault(&cfg);
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowPadding = ImVec2(th.space_lg, th.space_lg);
    style.FramePadding = style.ItemSpacing = ImVec2(th.space_md, th.space_sm);
}

// Where the first drawing of text in the last frame starts and ends: the
// left edge of its first glyph and the right edge of its last (spaces
// passed over); false when it was not drawn whole.
inline bool text_span(const char* text, float* left, float* right)
{
    const std::vector<kvtest::DrawnText> at = kvtest::drawn_text_places(text);
    if (at.empty())
        return false;
    int glyphs = 0;
    for (const char* c = text; *c; c++)
        glyphs += *c != ' ';
    const ImVector<ImDrawVert>& v = ImGui::GetDrawData()->CmdLists[at[0].list]->VtxBuffer;
    *left = v[at[0].vertex].pos.x;
    *right = v[at[0].vertex + 4 * (glyphs - 1) + 2].pos.x;
    return true;
}

// A model set up from a game record, drawn in a headless GUI of the given
// size with the PlayStation theme.
class PageTest : public ::testing::Test {
protected:
    PageTest(float gui_w, float gui_h) : gui_(gui_w, gui_h) {}
    void init(const DudedoLauncherCGameInfo& info)
    {
        settings_ = zero_settings();
        launcher_model_init(m_.get(), &settings_, &info, nullptr);
    }
    // Three frames of f: the first measures the pages' children; a click
    // made before takes effect in the second and shows in the third.
    std::string three_frames(const std::function<void()>& f, float width, float height)
    {
        gui_.frame(f, width, height);
        gui_.frame(f, width, height);
        return gui_.frame(f, width, height);
    }
    // Drawn in the last frame (headings, tooltips and popups are not in
    // the frame's log).
    bool drawn(const char* text) const
    {
        float x, y;
        return gui_.find_text(text, &x, &y);
    }
    float y_of(const char* text) const
    {
        float x = 0, y = -1;
        return gui_.find_text(text, &x, &y) ? y : -1;
    }
    const LauncherTheme th_ = launcher_theme_for_system("psx");
    DudedoLauncherCSettings settings_;
    std::unique_ptr<LauncherModel> m_ = make_model();
    kvtest::HeadlessGui gui_;
};

} // namespace kvlaunch

#endif
