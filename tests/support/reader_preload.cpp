#include "reader_preload.h"

namespace kvtest {

std::string reader_preload_library() { return KV_READER_PRELOAD; }

std::vector<std::string> reader_preload_env(PreloadAct act)
{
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

} // namespace kvtest
