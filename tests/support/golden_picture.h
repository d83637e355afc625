// Pictures checked against a table of golden CRC-32 checksums, one
// "<name> <hex crc>" line each; a mismatch writes the actual picture as
// "<name>.actual.png" in the working folder and fails the running test.
#ifndef KESTROVAN_TESTS_SUPPORT_GOLDEN_PICTURE_H
#define KESTROVAN_TESTS_SUPPORT_GOLDEN_PICTURE_H

#include <cstdint>
#include <string>

namespace kvtest {

void expect_golden_picture(const std::string& table_path, const char* name, const uint32_t* argb, int w, int h);

} // namespace kvtest

#endif
