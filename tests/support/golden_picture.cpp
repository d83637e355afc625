/*
 * Compares rendered pictures with stored references, reports a mismatch as a test failure and
 * writes out the actual picture for inspection. One check looks up a checksum in a text table and
 * needs an exact match; the other decodes a reference PNG and lets a limited number of pixels be
 * off by one level. The PNG check can also rewrite its reference.
 */
#include "golden_picture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/picture.h"
#include "png_writer.h"
#include "test_files.h"

namespace kvtest {

// Lines with fewer than two words are skipped and the first matching name wins. *crc is written
// only on a match.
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
    // Covers the pixels as they lie in memory, alpha included, so the value depends on the
    // machine's byte order.
    const uint32_t crc = (uint32_t)crc32(0L, (const Bytef*)argb, (uInt)((size_t)w * (size_t)h * 4u));
    uint32_t want = 0;
    const bool found = golden_crc(table_path, name, &want);
    // found is tested separately because want stays 0 for a missing name, and 0 is also a possible
    // checksum.
    if (!found || crc != want) {
        const std::string out = failure_path(std::string(name) + ".actual.png");
        png_write_argb(out.c_str(), argb, w, h);
        ADD_FAILURE() << name << ": checksum " << std::hex << crc << " (golden " << want
                      << "), picture written to " << out;
    }
}

// When decoding fails, the result is empty and *w and *h are left alone. Alpha is replaced by
// 0xFF, as expect_golden_png does with its own picture.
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

void expect_golden_png(const std::string& golden_path, const std::string& name, const uint32_t* argb, int w, int h,
                       GoldenTolerance tolerance)
{
    std::vector<uint32_t> actual(argb, argb + (size_t)w * (size_t)h);
    for (uint32_t& p : actual)
        p |= 0xFF000000u;
    // Handled before the reference is loaded, so this mode compares nothing and needs no existing
    // golden.
    const char* update = getenv("KV_UPDATE_GOLDENS");
    if (update && update[0] == '1') {
        if (!png_write_argb(golden_path.c_str(), actual.data(), w, h))
            ADD_FAILURE() << "could not write " << golden_path;
        return;
    }
    int gw = 0, gh = 0;
    const std::vector<uint32_t> expected = load_png_argb(golden_path, &gw, &gh);
    size_t near = 0, far = 0, first = (size_t)-1;
    int worst = 0;
    const bool same_size = !expected.empty() && gw == w && gh == h;
    if (same_size) {
        for (size_t i = 0; i < actual.size(); i++) {
            if (actual[i] == expected[i])
                continue;
            if (first == (size_t)-1)
                first = i;
            // The largest difference over blue, green and red: 0xFF102030 against 0xFF112033 gives
            // 3, 0 and 1, so d is 3 and the pixel counts as far.
            int d = 0;
            for (int sh = 0; sh < 24; sh += 8)
                d = std::max(d, std::abs((int)((actual[i] >> sh) & 0xFFu) - (int)((expected[i] >> sh) & 0xFFu)));
            worst = std::max(worst, d);
            (d <= 1 ? near : far)++;
        }
        if (far == 0 && near <= tolerance.max_near_pixels)
            return;
    }
    const std::string out = failure_path(name + ".actual.png");
    png_write_argb(out.c_str(), actual.data(), w, h);
    if (!same_size) {
        ADD_FAILURE() << name << ": " << w << "x" << h << " against a golden of " << gw << "x" << gh << " ("
                      << golden_path << "); picture kept as " << out;
        return;
    }
    // At least one pixel differs here, so first is set. It counts row by row: 645 at a width of
    // 320 is (5,2).
    ADD_FAILURE() << name << ": " << far << " pixels differ by more than one level and " << near
                  << " by one level (allowed: " << tolerance.max_near_pixels << "), largest difference " << worst
                  << ", first at (" << first % (size_t)w << "," << first / (size_t)w << "); picture kept as " << out;
}

} // namespace kvtest
