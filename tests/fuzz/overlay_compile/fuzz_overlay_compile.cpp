// What the overlay compiler hands back and what configures it: arbitrary
// bytes as the compile child's output (result lines, publications, the
// output tail and its escaping in the status object), or as a .env file
// beside the executable that places the capture store. Every input must end
// in a judgement or a fallback, never a crash or a read outside a buffer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../fuzz_scratch.h"
#include "host/overlay_worker.h"
#include "overlays/autocompile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const char* text = (const char*)data + 1;
    const size_t n = size - 1;
    if (data[0] & 1) {
        autocompile_take_output(text, n);
        static char status[4096];
        autocompile_status_json(status, (int32_t)sizeof status);
        autocompile_reset();
        return 0;
    }
    const std::filesystem::path& dir = kvfuzz::scratch_dir("fuzz_overlay_compile");
    const std::filesystem::path project = dir / "project";
    const std::filesystem::path exe = dir / "bin";
    std::error_code ec;
    std::filesystem::create_directories(project, ec);
    std::filesystem::create_directories(exe, ec);
    {
        std::ofstream f(project / ".env", std::ios::binary | std::ios::trunc);
        f.write(text, (std::streamsize)n);
    }
    const std::filesystem::path p = resolve_overlay_capture_path(project, exe, "X");
    // Whatever the file said, the store lands somewhere absolute.
    if (p.empty())
        __builtin_trap();
    std::filesystem::remove_all(project, ec);
    return 0;
}
