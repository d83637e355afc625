// Arbitrary bytes as the generator's output lines (the progress protocol
// and the output tail) and as a game description's disc set. Each line
// goes through both readers; the whole input also goes through the disc
// set scanner. Nothing may read past a line or overflow a member's copy.
#include <cstdint>
#include <cstring>
#include <string>

#include "launcher/kestrovan_codegen_host.h"

namespace {

void sink(void* user, float f, const char* text)
{
    size_t* n = static_cast<size_t*>(user);
    *n += text ? std::strlen(text) : 0;
    *n += f < 0 ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t seen = 0;
    CliTail tail{};
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        handle_progress_line(line.c_str(), sink, &seen);
        handle_progress_line(line.c_str(), nullptr, nullptr);
        cli_tail_note(&tail, line.c_str());
        at = end + 1;
    }
    load_disc_roster_text(text.data(), text.size());
    for (int i = 0; i < g_num_discs; i++)
        seen += std::strlen(g_disc_roster[i].path);
    return seen == (size_t)-1;
}
