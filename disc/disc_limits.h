// How large a disc image may be. A CD holds well under 1 GiB even as raw
// 2352-byte sectors, so a larger file is not a CD image but a file named by
// mistake; refusing it by its size, before any read, keeps the whole-image
// reads (the identity's CRC-32, the mods' fingerprints) from chewing through
// it for minutes. The bound applies to every file a disc is read from: a
// single-file image, each track file of a cue sheet, a CHD file and the
// sectors a CHD declares.
#ifndef KESTROVAN_DISC_DISC_LIMITS_H
#define KESTROVAN_DISC_DISC_LIMITS_H

#include <cstdint>
#include <string>

namespace KestrovanV4 {

constexpr uint64_t kDiscFileMaxBytes = 2ull << 30;

// Words that finish a sentence naming a disc file of `bytes` bytes that is
// refused for its size: "is 64.0 GiB, larger than any CD image (the limit
// is 2 GiB)"; verb stands in for "is".
std::string disc_file_too_large(uint64_t bytes, const char* verb = "is");

} // namespace KestrovanV4

#endif
