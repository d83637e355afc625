// Wraps a flat binary image into a PS-X EXE: the 2048-byte header with the
// load address, entry point and stack, then the image padded to a whole
// number of 2048-byte sectors as the console's discs store them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + (size_t)i] = (uint8_t)(v >> (8 * i));
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: mkpsxexe image.bin out.exe load_address entry\n");
        return 2;
    }
    FILE* in = std::fopen(argv[1], "rb");
    if (!in) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<uint8_t> image;
    uint8_t chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        image.insert(image.end(), chunk, chunk + got);
    std::fclose(in);
    if (image.empty()) {
        std::fprintf(stderr, "%s: empty image\n", argv[1]);
        return 1;
    }
    image.resize((image.size() + 2047u) / 2048u * 2048u, 0);

    std::vector<uint8_t> header(2048, 0);
    std::memcpy(header.data(), "PS-X EXE", 8);
    put32(header, 0x10, (uint32_t)std::strtoul(argv[4], nullptr, 0));
    put32(header, 0x18, (uint32_t)std::strtoul(argv[3], nullptr, 0));
    put32(header, 0x1C, (uint32_t)image.size());
    put32(header, 0x30, 0x801FFF00u);

    FILE* out = std::fopen(argv[2], "wb");
    if (!out) {
        std::perror(argv[2]);
        return 1;
    }
    const bool ok = std::fwrite(header.data(), 1, header.size(), out) == header.size() &&
                    std::fwrite(image.data(), 1, image.size(), out) == image.size();
    if (std::fclose(out) != 0 || !ok) {
        std::fprintf(stderr, "%s: write failed\n", argv[2]);
        return 1;
    }
    return 0;
}
