// The diagnostics' environment switches: the function-trace arming list
// and the parity trace's watch list, fed the input as the variables' text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "diagnostics/fntrace.h"
#include "diagnostics/traces.h"
#include "tests/fuzz/fuzz_env.h"

namespace {

std::vector<char> s_arm, s_watch, s_tcb;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An environment value ends at its first NUL.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string value = text.substr(0, text.find('\0'));
    kvfuzz::put_env(s_arm, "KV_FUZZ_FNTRACE_ARM", value);
    fntrace_arm_clear();
    fntrace_arm_from_env("KV_FUZZ_FNTRACE_ARM");
    if (fntrace_arm_count() > FNTRACE_MAX_ARMED)
        std::abort();

    setenv("PSX_PARITY_TRACE", "1", 1);
    kvfuzz::put_env(s_watch, "PSX_PARITY_WATCH", value);
    kvfuzz::put_env(s_tcb, "PSX_PARITY_TCB", value);
    parity_trace_arm_from_env();
    parity_trace_arm(0);
    return 0;
}
