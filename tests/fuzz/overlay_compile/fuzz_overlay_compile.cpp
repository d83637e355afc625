// What the overlay compiler hands back and what configures it: arbitrary
// bytes as the compile child's output (result lines, publications, the
// output tail and its escaping in the status object), or as a .env file
// in the project that places the capture store. Every input must end in a
// judgement or a fallback, never a crash or a read outside a buffer.
//
// The resolver makes the folders the .env names, wherever they are, as it
// must for the player's own file; here the names come from the fuzzer, so
// a store whose folders would be made outside the scratch folder is judged
// by name only and never handed on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../fuzz_scratch.h"
#include "host/overlay_worker.h"
#include "overlays/autocompile.h"

namespace fs = std::filesystem;

namespace {

// a is folder or lies below it, by name.
bool within(const fs::path& a, const fs::path& folder)
{
    const fs::path r = a.lexically_relative(folder);
    return !r.empty() && *r.begin() != "..";
}

// create_directories makes every missing prefix of p as written, ".."
// included, so each prefix, folded, must lie in root or be one of root's
// own (existing) ancestors.
bool folders_stay_in(const fs::path& p, const fs::path& root)
{
    if (!p.is_absolute())
        return false;
    fs::path prefix;
    for (const fs::path& part : p) {
        prefix /= part;
        const fs::path q = prefix.lexically_normal();
        if (!within(q, root) && !within(root, q))
            return false;
    }
    return true;
}

void empty_folder(const fs::path& dir)
{
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        fs::remove_all(it->path(), ec);
}

} // namespace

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
    static bool s_env_cleared = false;
    if (!s_env_cleared) {
        // Only the .env file places the store here.
        unsetenv("PSX_OVERLAY_CAPTURES");
        unsetenv("PSX_OVERLAY_CAPTURE_ROOT");
        s_env_cleared = true;
    }
    const fs::path& dir = kvfuzz::scratch_dir("fuzz_overlay_compile");
    const fs::path project = dir / "project";
    const fs::path exe = dir / "bin";
    std::error_code ec;
    fs::create_directories(project, ec);
    fs::create_directories(exe, ec);
    kvfuzz::write_file(project / ".env", text, n);
    const fs::path named = overlay_capture_path_named(project, exe, "X");
    if (named.empty())
        __builtin_trap();
    if (folders_stay_in(named.parent_path(), dir)) {
        const fs::path p = resolve_overlay_capture_path(project, exe, "X");
        // Whatever the file said, the store lands somewhere absolute.
        if (p.empty() || !p.is_absolute())
            __builtin_trap();
    }
    empty_folder(dir);
    return 0;
}
