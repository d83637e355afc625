// A CHD file seen as a CD: the track layout from its CHT2/CHTR metadata and
// frame reads through a one-hunk cache. ISOReader holds one of these for
// an open CHD image.
#ifndef KESTROVAN_DISC_CHD_DISC_H
#define KESTROVAN_DISC_CHD_DISC_H

#include <cstdint>
#include <string>
#include <vector>

#include "disc/chd_reader.h"
#include "disc/iso_reader.h"

namespace PS1 {

// Numbered after the TYPE names of the CHD track metadata.
enum CHDTrackMode : int32_t {
    CHD_MODE1 = 0,
    CHD_MODE1_RAW = 1,
    CHD_MODE2 = 2,
    CHD_MODE2_FORM1 = 3,
    CHD_MODE2_FORM2 = 4,
    CHD_MODE2_FORM_MIX = 5,
    CHD_MODE2_RAW = 6,
    CHD_AUDIO = 7,
};

struct CHDSpan {
    uint32_t start_lba = 0;
    uint32_t frame_count = 0;
    uint64_t first_frame = 0;  // CHD frame holding start_lba
    CHDTrackMode mode = CHD_MODE1;
    bool stored = true;        // false: a pregap the CHD does not hold (zeros)
};

struct CHDState {
    ChdFile* file = nullptr;
    uint32_t hunk_bytes = 0;
    uint32_t frames_per_hunk = 0;
    int32_t cached_hunk = -1;  // the stored hunk in hunk (chd_file_hunk_source)
    uint32_t total_frames = 0;
    std::vector<uint8_t> hunk;
    std::vector<CHDSpan> spans;
};

// Opens path and lays out its tracks; null on any failure, with the reason
// in *why (when why is not null) in words that follow the file's name ("is
// not a CHD file", "has a damaged hunk map", "has track metadata numbered
// 5 (track 2)", ...).
CHDState* chd_state_open(const std::string& path, std::vector<CDTrack>& tracks, std::string* why = nullptr);
void chd_state_free(CHDState* state);

// The 2352 bytes of one LBA (zeros in an unstored pregap; audio turned to
// little-endian samples). mode (may be null) receives the span's mode.
bool read_chd_raw(CHDState* state, uint32_t lba, uint8_t* out2352, CHDTrackMode* mode);

// Where the 2048 user-data bytes of a sector of this mode sit in its CHD
// frame. chdman stores cooked sectors from the frame's start, so only raw
// modes have a sync and header in front.
uint32_t chd_user_data_offset(CHDTrackMode mode);
// Whether frames of this mode hold whole raw sectors.
bool chd_mode_is_raw(CHDTrackMode mode);
// Bytes of sector data a frame of this mode stores from its start: 2352 for
// raw modes, the cooked payload otherwise (2048 for Mode 1 and Form 1, 2324
// for Form 2, 2336 for Mode 2 and mixed forms).
uint32_t chd_stored_bytes(CHDTrackMode mode);

} // namespace PS1

#endif
