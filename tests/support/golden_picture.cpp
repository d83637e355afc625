#include "golden_picture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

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

} // namespace kvtest
