// CHD v5 files written by hand, for what chdman never writes: hunks coded
// with cdzs (chdman 0.251 cannot write it) and hunk maps whose self
// references chain, point forward or past the end, or lead to a parent.
// Every map is written compressed; the reader in disc/ must take it back.
#ifndef KESTROVAN_TESTS_SUPPORT_CHD_BUILDER_H
#define KESTROVAN_TESTS_SUPPORT_CHD_BUILDER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvtest {

using Bytes = std::vector<uint8_t>;

// One hunk kept in the file: its bytes as the reader must give them back
// (frames of 2448 bytes: sector then subcode) and as coded in the file.
struct ChdStoredHunk {
    Bytes frames;
    Bytes packed;
    bool bad_crc = false;  // the map names another CRC than the frames'
};

// The frames coded the way chdman lays out a cdzs hunk: ECC bitmap, length
// of the sector stream, sector stream, subcode stream. Mode 1 frames whose
// parity checks out lose their sync and parity, which the reader rebuilds.
ChdStoredHunk chd_cdzs_hunk(const Bytes& frames);

// What one hunk map entry names.
struct ChdMapEntry {
    enum Kind { Stored, Self, Parent } kind = Stored;
    uint64_t target = 0;  // Stored: index into the stored hunks; Self: a hunk; Parent: a unit of the parent
};
inline ChdMapEntry chd_stored(uint64_t index) { return {ChdMapEntry::Stored, index}; }
inline ChdMapEntry chd_self(uint64_t hunk) { return {ChdMapEntry::Self, hunk}; }
inline ChdMapEntry chd_parent(uint64_t unit) { return {ChdMapEntry::Parent, unit}; }

struct ChdImage {
    uint32_t frames_per_hunk = 1;
    std::vector<ChdStoredHunk> stored;  // each frames_per_hunk frames
    std::vector<ChdMapEntry> map;       // one per hunk
    // CHT2 texts (see chd_cht2); unset: one MODE1_RAW track over every
    // frame; empty: no metadata at all.
    std::optional<std::vector<std::string>> tracks;
    // Empty metadata items of a tag no reader asks for, chained in front
    // of the tracks (16 bytes each, from offset 124 on).
    uint32_t filler_items = 0;
};

// Tag of the filler items ("KVPD").
constexpr uint32_t kChdFillerTag = 0x4B565044;
// Where the header of filler item k lies; for k = filler_items, that of the
// first track item. For tests that damage the chain.
inline uint64_t chd_filler_offset(uint32_t k) { return 124 + 16ull * k; }

// A CHT2 track metadata text without pregap.
std::string chd_cht2(int track, const char* type, int frames);

// The whole file. Self references are coded as chdman codes them (to the
// last referenced hunk or the one after it where that fits), runs of
// equal entry types run-length coded, so a long chain costs a few bytes.
Bytes chd_write(const ChdImage& image);

// The frames a hunk reads as: those of the stored hunk its references end
// at. Only for maps whose references all end at a stored hunk.
const Bytes& chd_hunk_frames(const ChdImage& image, uint32_t hunk);

} // namespace kvtest

#endif
