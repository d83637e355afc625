#include "platform/message_box.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/dialog_tool.h"
#include "platform/env.h"
#include "platform/process.h"

namespace {

enum class BoxIcon { Warning, Info };

struct BoxTool {
    const char* name;
    std::vector<std::string> (*args)(const std::string& exe, BoxIcon icon, const std::string& title,
                                     const std::string& text);
};

// Plain text: "Generate & rebuild" or a path holding '<' is no markup.
std::vector<std::string> zenity_box(const std::string& exe, BoxIcon icon, const std::string& title,
                                    const std::string& text)
{
    return {exe, icon == BoxIcon::Warning ? "--warning" : "--info", "--no-markup", "--title=" + title,
            "--text=" + text};
}

std::vector<std::string> kdialog_box(const std::string& exe, BoxIcon icon, const std::string& title,
                                     const std::string& text)
{
    return {exe, "--title", title, icon == BoxIcon::Warning ? "--sorry" : "--msgbox", text};
}

// The X toolkit's own box, present wherever the X utilities are: a window
// manager may not show the title, so the box's first line repeats it (which
// also keeps a text that starts with '-' from being read as an option).
std::vector<std::string> xmessage_box(const std::string& exe, BoxIcon, const std::string& title,
                                      const std::string& text)
{
    return {exe, "-center", "-title", title, "-buttons", "OK:0", "-default", "OK", title + "\n\n" + text};
}

// The desktop's own boxes first, then the plain X one.
const BoxTool kTools[] = {{"zenity", zenity_box}, {"kdialog", kdialog_box}, {"xmessage", xmessage_box}};

// The last line the tool printed that says something, cut to a sensible
// length.
std::string last_words(const std::string& output)
{
    size_t end = output.find_last_not_of(" \t\r\n");
    if (end == std::string::npos)
        return {};
    const size_t start = output.rfind('\n', end);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    std::string line = output.substr(from, end + 1 - from);
    if (line.size() > 200)
        line = line.substr(0, 200) + "...";
    return line;
}

// Runs one tool. "" when the box was on screen and the player closed it
// (its OK, or the window's close, which the tools report as 1), else why
// it was not shown.
std::string show_with(const BoxTool& tool, BoxIcon icon, const std::string& title, const std::string& text)
{
    std::string exe;
    if (platform_find_program(tool.name, exe) != 0)
        return std::string(tool.name) + " is not on PATH";
    std::string output;
    const int32_t status = platform_dialog_run(tool.args(exe, icon, title, text), true, output);
    if (status == PLATFORM_DIALOG_RUN_NOT_STARTED)
        return std::string(tool.name) + " could not be started";
    if (status == PLATFORM_DIALOG_RUN_KILLED)
        return std::string(tool.name) + " was ended by a signal";
    // The tools also end with 1 when they cannot reach the display.
    if ((status == 0 || status == 1) && output.find("open display") == std::string::npos)
        return {};
    const std::string words = last_words(output);
    return std::string(tool.name) + " ended with status " + std::to_string(status) +
           (words.empty() ? std::string() : " (" + words + ")");
}

// The dialog programs open their own windows: a box needs a display for
// them, not SDL's video, which a run starts only with its first window
// (the launcher's or the game's), after the settings, BIOS and disc
// notices of start-up have been raised.
bool display_there()
{
    const char* x = platform_env_get("DISPLAY");
    const char* wayland = platform_env_get("WAYLAND_DISPLAY");
    return (x && x[0]) || (wayland && wayland[0]);
}

void show_box(BoxIcon icon, const char* title, const char* text)
{
    const std::string t = title ? title : "";
    const std::string m = text ? text : "";
    std::fprintf(stderr, "%s: %s\n", t.c_str(), m.c_str());
    std::fflush(stderr);
    if (g_headless)
        return;
    if (!display_there()) {
        std::fprintf(stderr,
                     "kestrovan: the message box \"%s\" could not be shown (no display: neither DISPLAY nor "
                     "WAYLAND_DISPLAY is set); its text is printed above\n",
                     t.c_str());
        std::fflush(stderr);
        return;
    }
    // Each tool is tried until one shows the box; the player hears of
    // every one that could not, and a run never goes on, or ends, as if a
    // box had been seen that never was.
    std::string failures;
    for (const BoxTool& tool : kTools) {
        const std::string why = show_with(tool, icon, t, m);
        if (why.empty()) {
            if (!failures.empty())
                std::fprintf(stderr, "kestrovan: the message box \"%s\" was shown by %s (%s)\n", t.c_str(),
                             tool.name, failures.c_str());
            return;
        }
        failures += (failures.empty() ? "" : "; ") + why;
    }
    std::fprintf(stderr, "kestrovan: the message box \"%s\" could not be shown (%s); its text is printed above\n",
                 t.c_str(), failures.c_str());
    std::fflush(stderr);
}

} // namespace

void launcher_warning(const char* title, const char* text)
{
    show_box(BoxIcon::Warning, title, text);
}

void launcher_info(const char* title, const char* text)
{
    show_box(BoxIcon::Info, title, text);
}
