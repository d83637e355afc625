// The marks the disc verdict block's checklist drew: a tick or a cross
// beside each row, read back from the last frame of the current Dear ImGui
// context by the theme's colours.
#ifndef KESTROVAN_TESTS_SUPPORT_VERDICT_MARKS_H
#define KESTROVAN_TESTS_SUPPORT_VERDICT_MARKS_H

#include <string>

#include "launcher/launcher_ui.h"

namespace kvtest {

// The mark on the row whose label was drawn as label (its first drawing):
// "tick" (drawn in the theme's success colour), "cross" (its warning
// colour), "none", or "no row" when the label was not drawn.
std::string verdict_row_mark(const char* label, const LauncherTheme& theme);

// The marks of the "Serial", "Region" and "ISO header" rows, in that
// order, as one text ("tick cross tick").
std::string verdict_marks(const LauncherTheme& theme);

} // namespace kvtest

#endif
