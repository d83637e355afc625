// Arbitrary text into the two numeric switches of the runtime performance
// diagnostics (PSX_RUNTIME_PERF_DIAG_MS, PSX_BENCH_WINDOW). An accepted
// value must keep its promises: an interval within 250..600000 ms, a
// window starting at 1 or later and ending after its start.
#include <cstdint>
#include <string>

#include "host/runtime_perf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text((const char*)data, size);
    uint32_t ms = 0;
    if (runtime_perf_parse_interval(text.c_str(), &ms) && (ms < 250u || ms > 600000u))
        __builtin_trap();
    uint64_t start = 0, end = 0;
    if (runtime_perf_parse_bench_window(text.c_str(), &start, &end) && (start < 1 || end <= start))
        __builtin_trap();
    return 0;
}
