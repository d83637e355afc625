// A scratch folder for fuzz targets that must hand their input to readers
// of files: on tmpfs when there is one (the writers fsync what they
// replace), removed when the program ends.
#ifndef KESTROVAN_TESTS_FUZZ_FUZZ_SCRATCH_H
#define KESTROVAN_TESTS_FUZZ_FUZZ_SCRATCH_H

#include <unistd.h>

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
        std::string tmpl = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/") + tag + "_XXXXXX";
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
