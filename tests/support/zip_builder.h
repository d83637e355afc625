// ZIP archives for the mod installer's tests, fuzz seeds and benchmarks:
// entries stored or deflated by zlib (raw streams, dynamic or fixed codes),
// or carrying hand-made compressed bytes, with every header field that a
// test may want wrong overridable.
#ifndef KESTROVAN_TESTS_SUPPORT_ZIP_BUILDER_H
#define KESTROVAN_TESTS_SUPPORT_ZIP_BUILDER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvtest {

enum class ZipCodes { dynamic, fixed };

// zlib's raw DEFLATE stream (no header, window bits -15) of data.
std::string raw_deflate(const std::string& data, int level = 6, ZipCodes codes = ZipCodes::dynamic);
// zlib's raw inflate of a whole stream; false when zlib refuses it or it
// produces more than limit bytes.
bool raw_inflate(const std::string& stream, std::string& out, size_t limit);

struct ZipEntry {
    std::string name;
    std::string data;     // the uncompressed content
    uint16_t method = 8;  // 0 stored, 8 deflated (by zlib unless raw is set)
    ZipCodes codes = ZipCodes::dynamic;
    int level = 6;
    std::optional<std::string> raw;  // compressed bytes used as they are
    uint16_t flags = 0;
    std::optional<uint32_t> crc;  // header overrides
    std::optional<uint32_t> compressed_size;
    std::optional<uint32_t> uncompressed_size;
    uint16_t made_by = 20;  // version made by; 0x031E marks a Unix archiver
    uint32_t external = 0;  // external attributes (Unix mode << 16)
    std::string local_extra;
    std::string central_extra;
};

struct ZipImage {
    std::string bytes;
    std::vector<size_t> local_offsets;    // of each local header
    std::vector<size_t> central_offsets;  // of each central directory header
    size_t end_offset = 0;                // of the end record
};

ZipImage build_zip(const std::vector<ZipEntry>& entries, const std::string& comment = "");

// Patches a little-endian field of the image in place.
void put16(std::string& bytes, size_t at, uint16_t v);
void put32(std::string& bytes, size_t at, uint32_t v);

void write_bytes(const std::string& path, const std::string& bytes);

}  // namespace kvtest

#endif
