// Small file-system helpers shared by tests.
#ifndef KESTROVAN_TESTS_SUPPORT_TEST_FILES_H
#define KESTROVAN_TESTS_SUPPORT_TEST_FILES_H

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

// A fresh folder under /tmp whose name starts with "kv_<tag>_".
std::string make_temp_dir(const char* tag);
// Entries of a folder without "." and "..", sorted.
std::vector<std::string> list_dir(const std::string& dir);
std::string read_file(const std::string& path);
// Removes a folder and everything below it.
void remove_tree(const std::string& dir);
// Appends four bytes to data so that its CRC-32 becomes target.
void forge_crc32(std::vector<uint8_t>& data, uint32_t target);

} // namespace kvtest

#endif
