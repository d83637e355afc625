// The row pieces the settings, controller and console pages draw alike.
#ifndef KESTROVAN_LAUNCHER_LAUNCHER_PAGE_PARTS_H
#define KESTROVAN_LAUNCHER_LAUNCHER_PAGE_PARTS_H

#include <stddef.h>

#include "imgui.h"
#include "launcher/launcher_ui.h"

namespace pagepart {

// th, else the active theme, else the default one.
const LauncherTheme* theme_or_default(const LauncherTheme* th);
// Plain text (never a format; up to end when given) in a theme colour, and
// the same wrapped at the window's edge.
void text_in(const LauncherColor& c, const char* text, const char* end = nullptr);
void wrapped_in(const LauncherColor& c, const char* text);
// A row's translated label, aligned with the widget's text, in the label colour.
void row_label(const LauncherTheme* th, const char* label);
// The label, then the widget after the label gap.
void row_start(const LauncherTheme* th, const char* label);
// A button at least min_w wide and wide enough for its label's text and
// the frame padding; true when pressed.
bool fit_button(const char* label, float min_w, float h);
// A button showing text as it is ("##" in it is text, not an id mark); id
// names the widget within the current id scope. A size of 0 fits the text.
bool literal_button(const char* text, const char* id, ImVec2 size);
// The same for a check box with its text after the box (a click on the
// text toggles it too), a selectable row (a height of 0 fits the text), a
// combo box (its list items drawn with literal_selectable) and a collapsing
// header; ids as above.
bool literal_checkbox(const char* text, const char* id, bool* on);
bool literal_selectable(const char* text, const char* id, bool selected, ImGuiSelectableFlags flags = 0,
                        ImVec2 size = ImVec2(0, 0));
bool literal_begin_combo(const char* id);
// The preview of the combo box begun last, after its BeginCombo/EndCombo
// block.
void literal_combo_preview(const char* preview);
bool literal_collapsing_header(const char* text, const char* id, ImGuiTreeNodeFlags flags);
// Enters an id scope named by text as a whole: "###" in it does not restart
// the id the way ImGui's own id strings do.
void push_text_id(const char* text);
// The x at which a widget of width w ends flush with the line's right edge.
void align_right(float w);
// The folder shown elided (or "(not set)"), then a Browse button at the right
// edge that asks for a folder titled title (the desktop dialog or the
// built-in browser) and hands the answer to chosen.
void folder_row(LauncherModel* m, const LauncherTheme* th, const char* dir, const char* title,
                BuiltinPickerDeliverFn chosen);

} // namespace pagepart

#endif
