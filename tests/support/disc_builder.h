// Synthetic disc images for tests: raw 2352-byte sectors with sync, BCD
// header, mode byte and XA subheader; ISO 9660 trees made by genisoimage
// and converted to Mode 2 Form 1; cue sheets.
#ifndef KESTROVAN_TESTS_SUPPORT_DISC_BUILDER_H
#define KESTROVAN_TESTS_SUPPORT_DISC_BUILDER_H

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRawSector = 2352;
constexpr uint32_t kUserSector = 2048;

// One raw data sector at lba (header time = lba + 150 frames, in BCD).
// Mode 1 puts user data at 16, Mode 2 Form 1 at 24 after the doubled
// subheader (file 0, channel 0, the given submode, coding 0).
Bytes raw_data_sector(uint32_t lba, int mode, const uint8_t* user2048, uint8_t submode = 0x08);
// 2048 bytes filled with a pattern that identifies lba and salt.
Bytes pattern_user_data(uint32_t lba, uint8_t salt = 0);
// A raw image of count Mode 2 Form 1 sectors of pattern_user_data.
Bytes raw_pattern_image(uint32_t count, uint8_t salt = 0);
// A Mode 2 Form 2 XA audio sector: subheader (file, channel, submode 0x64
// = real-time | form 2 | audio, coding) and 18 sound groups of 128 bytes
// from byte 24. Each group gets the unit parameter bytes param[0..7]
// (repeated as the format stores them) and every data byte is data_byte.
Bytes xa_audio_sector(uint32_t lba, uint8_t file, uint8_t channel, uint8_t coding, const uint8_t param[8],
                      uint8_t data_byte);
// An audio sector: 2352 bytes of a pattern, no sync.
Bytes audio_sector(uint32_t index, uint8_t salt = 0);

// Every 2048-byte sector of iso as a raw Mode 2 Form 1 sector.
Bytes iso_to_mode2_form1(const Bytes& iso);

// An ISO 9660 directory record (padded to even length).
Bytes iso_dir_record(const std::string& id, uint32_t lba, uint32_t length, bool directory);
// A 2048-byte-sector image of count sectors (at least 17) with a primary
// volume descriptor at 16: the volume name padded with blanks, and a root
// directory record pointing at root_lba / root_length.
Bytes user_data_image_with_pvd(uint32_t count, const std::string& volume, uint32_t root_lba = 0,
                               uint32_t root_length = 0);

// A raw disc image whose first sectors hold a volume descriptor, grown to
// size bytes by truncate(2): the rest is a hole, so even a 64 GiB "disc"
// costs no disk space, yet reading it whole still takes minutes.
void write_sparse_disc(const std::string& path, uint64_t size);

// Runs genisoimage on src_dir; empty on failure.
Bytes build_iso(const std::string& src_dir, const std::string& volume_id);

// Runs a program by argument vector and waits; its exit status, or -1.
int run_program(const std::vector<std::string>& argv);

void write_bytes(const std::string& path, const Bytes& data);
void write_text(const std::string& path, const std::string& text);
void make_dirs(const std::string& path);

// One FILE of a cue sheet with the tracks it holds.
struct CueTrackSpec {
    int number = 1;
    std::string type = "MODE2/2352";
    int pregap = -1;   // PREGAP frames; -1 = no PREGAP line
    int index00 = -1;  // frames; -1 = no INDEX 00 line
    int index01 = 0;
};
struct CueFileSpec {
    std::string name;
    std::string type = "BINARY";
    bool quoted = true;
    std::vector<CueTrackSpec> tracks;
};
std::string cue_text(const std::vector<CueFileSpec>& files, const char* line_end = "\n");
std::string msf(int frames);

} // namespace kvtest

#endif
