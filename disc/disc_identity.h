// What a disc image is: readable or not, its PS1 file system, boot serial,
// region, CRC-32 and a fingerprint of its track table, and whether netplay
// accepts it.
#ifndef KESTROVAN_DISC_DISC_IDENTITY_H
#define KESTROVAN_DISC_DISC_IDENTITY_H

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace KestrovanV4 {

struct DiscIdentity {
    bool readable = false;
    bool iso9660_header = false;
    std::string volume_id;
    std::string serial;  // SLES-01234 form
    std::string region;  // "NTSC-U", "PAL", "NTSC-J" or empty
    bool serial_expected = false;
    bool serial_in_image = false;
    bool crc_computed = false;
    uint32_t crc32 = 0;
    bool crc_expected = false;
    bool crc_matches = false;
    bool via_cue = false;
    bool cue_fallback = false;
    bool cue_substituted = false;
    bool toc_opened = false;
    int32_t track_count = 0;
    uint32_t leadout_lba = 0;
    std::string toc_fingerprint;  // 64 lower-case hex digits
    bool netplay_ok = true;
    std::string netplay_message;
    std::string error;  // the last problem met
};

struct NetplayDiscExpect {
    bool require_cue = false;
    int32_t required_tracks = 0;  // below 1: no requirement
    bool has_required_leadout = false;
    uint32_t required_leadout_lba = 0;
    std::string required_disc_fp;  // empty: no requirement
};

DiscIdentity identify_disc(const std::filesystem::path& path, const std::string& expected_serial,
                           uint32_t expected_crc, bool crc_expected, bool compute_crc,
                           const NetplayDiscExpect* netplay);

void apply_netplay_disc_expect(DiscIdentity& identity, const NetplayDiscExpect& expect);

// The boot serial named by a "cdrom:" boot line in bytes of the disc
// (SLES-01234 form), empty when none; and the region a serial stands for
// ("NTSC-U", "PAL", "NTSC-J" or empty). What identify_disc reports.
std::string disc_boot_serial_in(const uint8_t* bytes, std::size_t size);
std::string disc_region_of_serial(const std::string& serial);

// Test seam: opens the data file in place of fopen(path, "rb"), so tests
// can hand in a stream that fails midway. Null restores fopen.
using DiscFileOpener = std::FILE* (*)(const char* path);
void set_disc_file_opener_for_tests(DiscFileOpener opener);

} // namespace KestrovanV4

#endif
