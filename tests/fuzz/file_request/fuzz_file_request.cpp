// Text from outside that the launcher's file requests and links take: a
// list of file-name patterns and a path for the built-in browser's test and
// the desktop dialog's (lines; the last is the path), and the whole input
// as a web link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/launcher_ui.h"
#include "platform/link_open.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string link = text.substr(0, text.find('\0'));
    if (platform_link_acceptable(link.c_str())) {
        if (link.compare(0, 7, "http://") != 0 && link.compare(0, 8, "https://") != 0)
            std::abort();
        for (unsigned char c : link)
            if (c <= 0x20 || c == 0x7f)
                std::abort();
    }

    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= link.size() && lines.size() < 16) {
        const size_t nl = link.find('\n', start);
        lines.push_back(link.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    const std::string path = lines.back();
    lines.pop_back();
    std::vector<const char*> patterns;
    for (const std::string& l : lines)
        patterns.push_back(l.c_str());
    open_builtin_file_picker(nullptr, BUILTIN_PICKER_GAME, nullptr, patterns.data(), (int32_t)patterns.size(),
                             nullptr, 0);
    const int32_t match = builtin_picker_matches(path.c_str());
    if (patterns.empty() && !match)
        std::abort();
    // A file the desktop dialog answers with is judged as the browser
    // judges it.
    if (launcher_file_matches_patterns(path.c_str(), patterns.data(), (int32_t)patterns.size()) != match)
        std::abort();
    builtin_picker_cancel();
    return 0;
}
