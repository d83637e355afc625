// Source images of the committed CHD fixtures in tests/data/chd. The same
// functions produce the bin/cue inputs that tests/tools/make_chd_fixtures.sh
// hands to chdman, and the bytes the tests expect back.
#ifndef KESTROVAN_TESTS_DISC_CHD_FIXTURE_H
#define KESTROVAN_TESTS_DISC_CHD_FIXTURE_H

#include <cstdint>
#include <string>

#include "disc_builder.h"

namespace kvchd {

using kvtest::Bytes;

constexpr uint32_t kDataSectors = 32;   // data track of every disc
constexpr uint32_t kPvdLba = 16;
constexpr uint32_t kBootLba = 18;
constexpr uint32_t kMode1First = 24;    // Mode 1 sectors with valid parity
constexpr uint32_t kMode1Count = 4;
constexpr uint32_t kAudioPregap = 10;
constexpr uint32_t kAudioSectors = 20;  // after the pregap
constexpr const char* kVolume = "CHDTEST";
constexpr const char* kSerial = "SLUS-12345";

// Raw data track: Mode 2 Form 1 sectors with a volume descriptor and a
// SYSTEM.CNF boot line, plus a few Mode 1 sectors whose parity chdman can
// drop and the reader must rebuild.
Bytes data_track();
// Audio sectors (little-endian samples as in a .bin): the stored pregap
// then the track proper.
Bytes audio_track(uint32_t sectors);
// A cooked track: 2048-byte user data sectors of data_track().
Bytes cooked_track();

// Writes every bin and cue the fixtures are made from into dir.
void write_fixture_sources(const std::string& dir);

std::string fixture_path(const std::string& name);

} // namespace kvchd

#endif
