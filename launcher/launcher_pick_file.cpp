#include "launcher/launcher_pick_file.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file_dialog.h"
#include "platform/message_box.h"

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// "*.ext" patterns against the file name's ending, letters in any case (disc
// images come as .BIN as often as .bin).
bool matches(const std::string& path, const char* pattern)
{
    if (!pattern || pattern[0] != '*')
        return false;
    const std::string tail = pattern + 1;
    if (tail.empty() || tail == ".*")
        return true;
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() < tail.size())
        return false;
    const size_t off = name.size() - tail.size();
    for (size_t i = 0; i < tail.size(); i++)
        if (lower(name[off + i]) != lower(tail[i]))
            return false;
    return true;
}

} // namespace

int32_t launcher_pick_file(const char* title, const char* const* patterns, int32_t pattern_count,
                           const char* description, char* out, size_t out_size)
{
    if (!out || out_size == 0)
        return 0;
    std::string joined;
    for (int32_t i = 0; patterns && i < pattern_count; i++) {
        if (!patterns[i])
            continue;
        if (!joined.empty())
            joined += ';';
        joined += patterns[i];
    }
    const PlatformFileFilter filter = {description ? description : "", joined.c_str()};
    const int32_t rc = platform_open_file_dialog(title, &filter, joined.empty() ? 0 : 1, out, out_size);
    if (rc == PLATFORM_DIALOG_NONE) {
        std::fprintf(stderr, "kestrovan: no file dialog (zenity or kdialog) to ask for '%s'\n", title ? title : "");
        return 0;
    }
    if (rc != PLATFORM_DIALOG_PICKED)
        return 0;
    const std::string picked = out;
    bool ok = joined.empty();
    for (int32_t i = 0; !ok && patterns && i < pattern_count; i++)
        ok = matches(picked, patterns[i]);
    if (!ok) {
        std::string text = "\"" + picked + "\" is not one of: ";
        for (int32_t i = 0; patterns && i < pattern_count; i++)
            if (patterns[i])
                text += std::string(i ? " " : "") + patterns[i];
        launcher_warning(title ? title : "Open file", text.c_str());
        out[0] = '\0';
        return 0;
    }
    return 1;
}
