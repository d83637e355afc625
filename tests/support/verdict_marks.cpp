/*
 * Finds where a label was drawn, then searches the frame's vertices for the theme's two mark
 * colours to its right. It needs a rendered frame whose draw data is still current.
 */
#include "verdict_marks.h"

#include <cmath>

#include "headless_gui.h"
#include "imgui.h"

namespace kvtest {

std::string verdict_row_mark(const char* label, const LauncherTheme& theme)
{
    const std::vector<DrawnText> places = drawn_text_places(label);
    if (places.empty())
        return "no row";
    const DrawnText& at = places.front();
    // GetColorU32 also applies the style's current alpha, and the comparison below is exact, so
    // that alpha must be what it was at drawing.
    const ImU32 tick = ImGui::GetColorU32(ImVec4(theme.ok.r, theme.ok.g, theme.ok.b, theme.ok.a));
    const ImU32 cross = ImGui::GetColorU32(ImVec4(theme.warn.r, theme.warn.g, theme.warn.b, theme.warn.a));
    // With a line height of 20, vertices up to 12 above or below at.y count as the row.
    const float half = ImGui::GetTextLineHeight() * 0.6f;
    bool ticked = false, crossed = false;
    const ImDrawData* dd = ImGui::GetDrawData();
    for (int l = 0; dd && l < dd->CmdListsCount; l++) {
        for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer) {
            // The marks are lines right of the label, on its row, where the
            // other texts are in the plain and the label colours.
            if (v.pos.x <= at.x || std::fabs(v.pos.y - at.y) > half)
                continue;
            ticked = ticked || v.col == tick;
            crossed = crossed || v.col == cross;
        }
    }
    // Equal flags mean both colours or neither.
    if (ticked == crossed)
        return ticked ? "both" : "none";
    return ticked ? "tick" : "cross";
}

std::string verdict_marks(const LauncherTheme& theme)
{
    return verdict_row_mark("Serial", theme) + " " + verdict_row_mark("Region", theme) + " " +
           verdict_row_mark("ISO header", theme);
}

} // namespace kvtest
