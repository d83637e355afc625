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
// The x at which a widget of width w ends flush with the line's right edge.
void align_right(float w);
// The folder shown elided (or "(not set)"), then a Browse button at the right
// edge; true when the user picked a folder in the dialog titled title, which
// is then in picked.
bool folder_row(const LauncherTheme* th, const char* dir, const char* title, char* picked, size_t picked_size);

} // namespace pagepart

#endif
