/*
 * Asks for one existing file through the system dialog and hands back its path only if it passes
 * the caller's patterns. The patterns are joined into a single filter string for the dialog, and
 * the chosen path is then tested against the original array. The output is cleared first and
 * filled last, so every refusal leaves it empty.
 */
#include "launcher/launcher_pick_file.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/launcher_ui.h"
#include "platform/file_dialog.h"
#include "platform/message_box.h"

int32_t launcher_pick_file(const char* title, const char* const* patterns, int32_t pattern_count,
                           const char* description, std::string& out)
{
    out.clear();
    if (pattern_count < 0 || !patterns)
        pattern_count = 0;
    std::string joined;
    // Null and empty patterns are skipped, so "*.cue", "" and "*.bin" become "*.cue;*.bin" with no
    // stray separator.
    for (int32_t i = 0; i < pattern_count; i++) {
        if (!patterns[i] || !*patterns[i])
            continue;
        if (!joined.empty())
            joined += ';';
        joined += patterns[i];
    }
    const char* shown = title && *title ? title : "Select file";
    const PlatformFileFilter filter = {description ? description : "", joined.c_str()};
    std::string picked;
    const int32_t rc = platform_open_file_dialog(shown, &filter, joined.empty() ? 0 : 1, picked);
    if (rc == PLATFORM_DIALOG_NONE) {
        std::fprintf(stderr, "kestrovan: no file dialog (zenity or kdialog) to ask for '%s'\n", shown);
        return 0;
    }
    if (rc != PLATFORM_DIALOG_PICKED)
        return 0;
    if (pattern_count > 0 && !launcher_file_matches_patterns(picked.c_str(), patterns, pattern_count)) {
        launcher_warning(shown, "That file type is not allowed for this picker.\n"
                                "Please choose a file matching the filter (for PlayStation discs, select the .cue "
                                "sheet).");
        return 0;
    }
    out = picked;
    return 1;
}
