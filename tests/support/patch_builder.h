// A small encoder of ROM patches for tests and benchmarks: IPS and IPS32
// records written one by one, BPS patches assembled from their four
// actions with the header numbers and the three checksums filled in, and
// VCDIFF deltas that expand to long runs of one byte.
#ifndef KESTROVAN_TESTS_SUPPORT_PATCH_BUILDER_H
#define KESTROVAN_TESTS_SUPPORT_PATCH_BUILDER_H

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

class IpsBuilder {
public:
    // ips32: 4-byte offsets, "IPS32" and "EEOF" instead of "PATCH" and "EOF".
    explicit IpsBuilder(bool ips32 = false);
    IpsBuilder& data(uint32_t offset, const std::vector<uint8_t>& bytes);
    IpsBuilder& run(uint32_t offset, uint16_t count, uint8_t value);
    // Raw bytes (a cut record, a truncation length after the marker).
    IpsBuilder& raw(const std::vector<uint8_t>& bytes);
    IpsBuilder& end();
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    void offset(uint32_t value);
    bool ips32_;
    std::vector<uint8_t> bytes_;
};

// The BPS variable-length number.
std::vector<uint8_t> bps_number(uint64_t value);

class BpsBuilder {
public:
    BpsBuilder& source_read(uint64_t length);
    BpsBuilder& target_read(const std::vector<uint8_t>& bytes);
    // delta: the signed move of the copy offset before copying.
    BpsBuilder& source_copy(uint64_t length, int64_t delta);
    BpsBuilder& target_copy(uint64_t length, int64_t delta);
    BpsBuilder& raw(const std::vector<uint8_t>& bytes);
    // The whole patch for source -> target; the target's CRC is the one
    // stored, whether or not the actions produce it.
    std::vector<uint8_t> finish(const std::vector<uint8_t>& source, const std::vector<uint8_t>& target,
                                const std::string& metadata = std::string()) const;

private:
    std::vector<uint8_t> actions_;
};

// A VCDIFF delta (the standard format, as xdelta3 decodes it) whose target
// is `size` copies of `byte`, made of RUN windows of 8 MiB: a delta of
// about 100 KiB stands for 64 GiB, with no source and no checksum.
std::vector<uint8_t> vcdiff_run(uint64_t size, uint8_t byte);

} // namespace kvtest

#endif
