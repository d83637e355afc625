// Pictures checked against a table of golden CRC-32 checksums, one
// "<name> <hex crc>" line each; a mismatch writes the actual picture as
// "<name>.actual.png" in the failure folder under the build folder and fails
// the running test.
#ifndef KESTROVAN_TESTS_SUPPORT_GOLDEN_PICTURE_H
#define KESTROVAN_TESTS_SUPPORT_GOLDEN_PICTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

void expect_golden_picture(const std::string& table_path, const char* name, const uint32_t* argb, int w, int h);

// Reads a PNG as 0xFFRRGGBB pixels; empty when unreadable.
std::vector<uint32_t> load_png_argb(const std::string& path, int* w, int* h);
// How far a picture may stray from its golden: up to max_near_pixels pixels
// may differ by at most one level in each channel; any larger difference,
// or more such pixels, fails. The default is an exact match.
struct GoldenTolerance {
    size_t max_near_pixels = 0;
};

// Pictures checked against a small golden PNG: w x h pixels (alpha
// ignored) must match the PNG at golden_path within the tolerance. With
// KV_UPDATE_GOLDENS=1 the golden is (re)written instead. On a mismatch the
// picture is kept as "<name>.actual.png" in the failure folder (named in
// the failure message) and the test fails.
void expect_golden_png(const std::string& golden_path, const std::string& name, const uint32_t* argb, int w, int h,
                       GoldenTolerance tolerance = {});

} // namespace kvtest

#endif
