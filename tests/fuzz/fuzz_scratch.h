// A scratch folder for fuzz targets that must hand their input to readers
// of files: below $TMPDIR (scripts/fuzz.sh points it at a tmpfs folder of
// its own when there is one, as every input goes through files; CTest's
// replay gets the suite's), else /tmp; removed when the program ends. A
// target writes nowhere else.
#ifndef KESTROVAN_TESTS_FUZZ_FUZZ_SCRATCH_H
#define KESTROVAN_TESTS_FUZZ_FUZZ_SCRATCH_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kvfuzz {

inline std::filesystem::path& scratch_path()
{
    static std::filesystem::path s_path;
    return s_path;
}

inline void remove_scratch()
{
    std::error_code ec;
    if (!scratch_path().empty())
        std::filesystem::remove_all(scratch_path(), ec);
}

// Made on the first call; tag names it.
inline const std::filesystem::path& scratch_dir(const char* tag)
{
    std::filesystem::path& p = scratch_path();
    if (p.empty()) {
        const char* t = std::getenv("TMPDIR");
        std::string tmpl = std::string(t && t[0] == '/' ? t : "/tmp") + "/" + tag + "_XXXXXX";
        if (!mkdtemp(tmpl.data()))
            std::abort();
        p = tmpl;
        std::atexit(remove_scratch);
    }
    return p;
}

inline void write_file(const std::filesystem::path& p, const void* data, size_t size)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
}

} // namespace kvfuzz

#endif
