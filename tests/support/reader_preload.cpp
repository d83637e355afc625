/*
 * Builds the environment that steers the preloaded library, and reads back from file names what
 * held readers left behind.
 */
#include "reader_preload.h"

#include <cstdlib>
#include <algorithm>
#include <filesystem>

namespace kvtest {

std::string reader_preload_library() { return KV_READER_PRELOAD; }

std::vector<std::string> reader_preload_env(PreloadAct act)
{
    // ReapsEveryChild has no test of its own: it is what remains at the end, so a new act without
    // a branch here would also become "reap".
    const char* how = act == PreloadAct::ReaderExits    ? "exit"
                      : act == PreloadAct::ReaderKilled ? "kill"
                      : act == PreloadAct::ReaderStalls ? "stall"
                      : act == PreloadAct::ReaderHeldThreeSeconds ? "hold"
                      : act == PreloadAct::ReaderAtTheDataLimit   ? "limit"
                      : act == PreloadAct::Prints       ? "print"
                                                        : "reap";
    return {"LD_PRELOAD=" + reader_preload_library(), std::string("KV_PRELOAD_READER=") + how,
            "KV_PRELOAD_HOLD_MS=3000"};
}

std::vector<std::string> reader_preload_hold_env(unsigned ms, const std::string& dir)
{
    return {"LD_PRELOAD=" + reader_preload_library(), "KV_PRELOAD_READER=hold",
            "KV_PRELOAD_HOLD_MS=" + std::to_string(ms), "KV_PRELOAD_HOLD_DIR=" + dir};
}

int reader_preload_most_held(const std::string& dir, int* readers)
{
    int most = 0, n = 0;
    std::error_code ec;
    // A folder that can't be opened ends the loop at once and gives 0 held and 0 readers; an error
    // midway keeps the counts so far.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("seen-", 0) != 0)
            continue;
        n++;
        // Skips the five characters of "seen-"; atoi stops at the next hyphen, so "seen-3-120"
        // counts as 3.
        most = std::max(most, std::atoi(name.c_str() + 5));
    }
    if (readers)
        *readers = n;
    return most;
}

} // namespace kvtest
