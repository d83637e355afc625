// The form a fuzz target takes in builds without libFuzzer: every file given
// (folders are walked, sorted) goes once through LLVMFuzzerTestOneInput, so
// the committed corpus of each target runs as an ordinary test.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

static void collect(const fs::path& p, std::vector<fs::path>& out)
{
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
        std::vector<fs::path> here;
        for (const auto& e : fs::directory_iterator(p, ec))
            here.push_back(e.path());
        std::sort(here.begin(), here.end());
        for (const fs::path& e : here)
            collect(e, out);
    } else if (fs::is_regular_file(p, ec)) {
        out.push_back(p);
    }
}

int main(int argc, char** argv)
{
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        if (!fs::exists(argv[i], ec)) {
            std::fprintf(stderr, "%s: no input at %s\n", argv[0], argv[i]);
            return 2;
        }
        collect(argv[i], files);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s <input files or folders...>\n", argv[0]);
        return 2;
    }
    for (const fs::path& f : files) {
        std::ifstream in(f, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("%s: %zu inputs replayed, no crash\n", argv[0], files.size());
    return 0;
}
