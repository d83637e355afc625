// Arbitrary bytes as a ROM patch applied to a small source image. The first
// byte sizes the source and says whether a BPS patch gets its source and
// patch checksums put right, so the fuzzer reaches the action decoder
// rather than stopping at the checksums. Whatever the patch, the result is
// a refusal or an image within the ceiling that the patch accounts for.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "launcher/ips_patch.h"
#include "launcher/ostrelui_hash.h"

namespace {

constexpr uint64_t kCeiling = 1u << 20;

void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

uint32_t get_le32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    std::vector<uint8_t> src((size_t)(control & 0x7F) * 8);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = (uint8_t)(i * 7 + 3);
    std::vector<uint8_t> patch(data + 1, data + size);
    const bool fix_bps = (control & 0x80) != 0;
    if (fix_bps && patch.size() >= 19 && std::memcmp(patch.data(), "BPS1", 4) == 0) {
        const size_t n = patch.size();
        put_le32(&patch[n - 12], ostrelui_crc32_compute(src.data(), src.size()));
        put_le32(&patch[n - 4], ostrelui_crc32_compute(patch.data(), n - 4));
    }

    uint8_t* out = nullptr;
    uint64_t out_size = 0;
    if (!rom_patch_apply_capped(src.data(), src.size(), patch.data(), patch.size(), &out, &out_size, kCeiling))
        return 0;
    if (out_size > kCeiling)
        std::abort();
    const int32_t format = ips_detect_format(patch.data(), patch.size());
    if (format == ROM_PATCH_BPS) {
        // An accepted BPS image is the one the patch's own checksum names.
        if (ostrelui_crc32_compute(out, out_size) != get_le32(&patch[patch.size() - 8]))
            std::abort();
    } else if (out_size < src.size()) {
        // IPS only ever lengthens.
        std::abort();
    }
    std::free(out);
    return 0;
}
