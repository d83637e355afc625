#include "golden_picture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/png_decode.h"
#include "png_writer.h"

namespace kvtest {

static bool golden_crc(const std::string& table_path, const std::string& name, uint32_t* crc)
{
    std::ifstream in(table_path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string n, hex;
        if (ss >> n >> hex && n == name) {
            *crc = (uint32_t)std::stoul(hex, nullptr, 16);
            return true;
        }
    }
    return false;
}

void expect_golden_picture(const std::string& table_path, const char* name, const uint32_t* argb, int w, int h)
{
    const uint32_t crc = (uint32_t)crc32(0L, (const Bytef*)argb, (uInt)((size_t)w * (size_t)h * 4u));
    uint32_t want = 0;
    const bool found = golden_crc(table_path, name, &want);
    if (!found || crc != want) {
        const std::string out = std::string(name) + ".actual.png";
        png_write_argb(out.c_str(), argb, w, h);
        ADD_FAILURE() << name << ": checksum " << std::hex << crc << " (golden " << want
                      << "), picture written to " << out;
    }
}

std::vector<uint32_t> load_png_argb(const std::string& path, int* w, int* h)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int32_t pw = 0, ph = 0;
    uint8_t* px = platform_png_decode_rgba(file.data(), file.size(), 1u << 14, &pw, &ph);
    if (!px)
        return {};
    *w = pw;
    *h = ph;
    std::vector<uint32_t> out((size_t)pw * (size_t)ph);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = 0xFF000000u | (uint32_t)px[4 * i] << 16 | (uint32_t)px[4 * i + 1] << 8 | px[4 * i + 2];
    free(px);
    return out;
}

void expect_golden_png(const std::string& golden_path, const std::string& name, const uint32_t* argb, int w, int h)
{
    std::vector<uint32_t> actual(argb, argb + (size_t)w * (size_t)h);
    for (uint32_t& p : actual)
        p |= 0xFF000000u;
    const char* update = getenv("KV_UPDATE_GOLDENS");
    if (update && update[0] == '1') {
        if (!png_write_argb(golden_path.c_str(), actual.data(), w, h))
            ADD_FAILURE() << "could not write " << golden_path;
        return;
    }
    int gw = 0, gh = 0;
    const std::vector<uint32_t> expected = load_png_argb(golden_path, &gw, &gh);
    if (!expected.empty() && gw == w && gh == h && expected == actual)
        return;
    png_write_argb((name + ".actual.png").c_str(), actual.data(), w, h);
    size_t first = 0;
    while (first < actual.size() && first < expected.size() && actual[first] == expected[first])
        first++;
    ADD_FAILURE() << name << ": " << w << "x" << h << " differs from the golden " << gw << "x" << gh << " first at pixel "
                  << first << " (" << (w ? first % (size_t)w : 0) << "," << (w ? first / (size_t)w : 0) << ")";
}

} // namespace kvtest
