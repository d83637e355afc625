// The CHD reader against fixtures made by chdman (tests/data/chd, see
// tests/tools/make_chd_fixtures.sh) and the disc reader on top of it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "chd_fixture.h"
#include "disc/chd_codecs.h"
#include "disc/chd_reader.h"
#include "disc/disc_identity.h"
#include "disc/iso_reader.h"
#include "disc_fixture.h"
#include "case_names.h"

namespace {

using kvchd::Bytes;
using kvchd::fixture_path;
using kvtest::kRawSector;
using kvtest::kUserSector;

// One row of raw_crc.txt: the size and CRC-32 a fixture's hunks must add up to when read in order.
struct RawCrc {
    uint64_t size = 0;
    uint32_t crc = 0;
};

// CRC-32 and size of `chdman extractraw` for each fixture.
std::map<std::string, RawCrc> extractraw_crcs()
{
    // Each record is three whitespace-separated fields: name, decimal size, hexadecimal CRC. The
    // loop ends at the first record that does not parse, so a file that cannot be opened gives an
    // empty map, and the lookup by name in the test then fails with that name. A name listed twice
    // keeps its last record.
    std::map<std::string, RawCrc> out;
    std::ifstream f(fixture_path("raw_crc.txt"));
    std::string name;
    uint64_t size;
    std::string hex;
    while (f >> name >> size >> hex)
        out[name] = RawCrc{size, (uint32_t)std::stoul(hex, nullptr, 16)};
    return out;
}

// Copies the half-open range from index * kRawSector to (index + 1) * kRawSector. There is no
// bounds check, so the image must hold at least index + 1 whole raw sectors.
Bytes sector_of(const Bytes& image, uint32_t index)
{
    return Bytes(image.begin() + (long)index * kRawSector, image.begin() + (long)(index + 1) * kRawSector);
}

class ChdFixtures : public ::testing::TestWithParam<const char*> {};

// Decodes the hunks in order and chains them into one CRC, so a wrong byte or two hunks swapped
// changes the result without the extracted image having to be kept beside the fixture.
TEST_P(ChdFixtures, HunksEqualChdmanExtractraw)
{
    const std::string name = GetParam();
    const auto crcs = extractraw_crcs();
    ASSERT_TRUE(crcs.count(name)) << name;
    ChdFile* chd = nullptr;
    ASSERT_EQ(chd_file_open(fixture_path(name + ".chd").c_str(), &chd), CHD_OK);
    const ChdHeader* h = chd_file_header(chd);
    // The loop below takes its byte count from this header field, so the sizes have to agree
    // before the two CRCs cover the same range.
    ASSERT_EQ(h->logical_bytes, crcs.at(name).size);
    Bytes hunk(h->hunk_bytes);
    uLong crc = crc32(0, nullptr, 0);
    uint64_t left = h->logical_bytes;
    for (uint32_t i = 0; i < h->hunk_count; ++i) {
        ASSERT_EQ(chd_file_read_hunk(chd, i, hunk.data()), CHD_OK) << "hunk " << i;
        // The last hunk can extend past the logical end, and those extra bytes must stay out of
        // the CRC. With 10 logical bytes and 4-byte hunks, n is 4, 4, then 2.
        const uint64_t n = std::min<uint64_t>(left, hunk.size());
        crc = crc32(crc, hunk.data(), (uInt)n);
        left -= n;
    }
    EXPECT_EQ((uint32_t)crc, crcs.at(name).crc);
    // Hunks are numbered from 0, so hunk_count is the first index out of range.
    EXPECT_EQ(chd_file_read_hunk(chd, h->hunk_count, hunk.data()), CHD_ERR_RANGE);
    chd_file_close(chd);
}

// Each name is both the stem of a .chd file and a key in raw_crc.txt; a new fixture needs both.
INSTANTIATE_TEST_SUITE_P(All, ChdFixtures,
                         ::testing::Values("data_none", "data_cdzl", "data_cdlz", "mixed_cdzl", "mixed_cdlz",
                                           "mixed_cdfl", "gap_cdfl", "cooked_cdzl"), kvtest::CaseName());

class ChdDataDisc : public ::testing::TestWithParam<const char*> {};

// Checks both read paths against the same source track: the whole raw sector, and the user data
// cut out of it.
TEST_P(ChdDataDisc, FramesEqualTheSourceImage)
{
    const Bytes src = kvchd::data_track();
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(fixture_path(std::string(GetParam()) + ".chd")));
    EXPECT_EQ(r.GetSectorCount(), kvchd::kDataSectors);
    EXPECT_EQ(r.TrackCount(), 1u);
    EXPECT_EQ(r.GetVolumeID(), kvchd::kVolume);
    Bytes raw(kRawSector), user(kUserSector);
    for (uint32_t lba = 0; lba < kvchd::kDataSectors; ++lba) {
        ASSERT_TRUE(r.ReadRawSector(lba, raw.data()));
        ASSERT_EQ(raw, sector_of(src, lba)) << "lba " << lba;
        // A MODE2_RAW track reads its user data at 24 whatever the sector.
        ASSERT_TRUE(r.ReadSector(lba, user.data()));
        // The source keeps whole raw sectors, so the user data of LBA 2 starts at 2 * kRawSector +
        // 24.
        ASSERT_EQ(0, std::memcmp(user.data(), src.data() + (size_t)lba * kRawSector + 24, kUserSector));
    }
    EXPECT_FALSE(r.ReadRawSector(kvchd::kDataSectors, raw.data()));
    EXPECT_FALSE(r.ReadSector(kvchd::kDataSectors, user.data()));
}

// Only fixtures holding the single raw data track fit here: the test expects one track and a
// successful raw read at each LBA.
INSTANTIATE_TEST_SUITE_P(Codecs, ChdDataDisc, ::testing::Values("data_none", "data_cdzl", "data_cdlz"), kvtest::CaseName());

// Data + audio discs: the audio comes out with little-endian samples, as in
// the .bin chdman was given.
struct AudioDiscCase {
    const char* name;
    // True when the gap's sectors come from the audio source itself; false when the gap must read
    // as zeros and the source begins at the track start.
    bool stored_pregap;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AudioDiscCase; otherwise a failure prints the struct's raw bytes.
void PrintTo(const AudioDiscCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class ChdAudioDisc : public ::testing::TestWithParam<AudioDiscCase> {};

TEST_P(ChdAudioDisc, TracksArePlacedAndAudioIsSwapped)
{
    const AudioDiscCase c = GetParam();
    const uint32_t gap = kvchd::kAudioPregap;
    const uint32_t data = kvchd::kDataSectors;
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(fixture_path(std::string(c.name) + ".chd")));
    ASSERT_EQ(r.TrackCount(), 2u);
    EXPECT_EQ(r.GetSectorCount(), data + gap + kvchd::kAudioSectors);
    EXPECT_FALSE(r.TrackIsAudio(1));
    EXPECT_TRUE(r.TrackIsAudio(2));
    EXPECT_EQ(r.TrackStartLBA(1), 0u);
    // The second track's pregap begins right after the data, and its start LBA lies gap sectors
    // later, whether or not the gap is stored.
    EXPECT_EQ(r.TrackPregapLBA(2), data);
    EXPECT_EQ(r.TrackStartLBA(2), data + gap);

    const Bytes src_data = kvchd::data_track();
    // A stored pregap makes the source longer by gap sectors, which shifts the index used below.
    // For LBA data + gap + 5 the expected sector is audio sector gap + 5 when stored, and 5 when
    // not.
    const Bytes audio = kvchd::audio_track(c.stored_pregap ? gap + kvchd::kAudioSectors : kvchd::kAudioSectors);
    Bytes raw(kRawSector);
    for (uint32_t lba = 0; lba < r.GetSectorCount(); ++lba) {
        ASSERT_TRUE(r.ReadRawSector(lba, raw.data())) << lba;
        Bytes want;
        if (lba < data)
            want = sector_of(src_data, lba);
        else if (c.stored_pregap)
            want = sector_of(audio, lba - data);
        else if (lba < data + gap)
            want = Bytes(kRawSector, 0);
        else
            want = sector_of(audio, lba - data - gap);
        ASSERT_EQ(raw, want) << "lba " << lba;
    }
}

INSTANTIATE_TEST_SUITE_P(Pregaps, ChdAudioDisc,
                         ::testing::Values(AudioDiscCase{"mixed_cdzl", true}, AudioDiscCase{"mixed_cdlz", true},
                                           AudioDiscCase{"mixed_cdfl", true}, AudioDiscCase{"gap_cdfl", false}), kvtest::CaseName());

// Cooked sectors lie back to back at a stride of kUserSector with no header before them, so the
// comparison adds no 24-byte offset. A raw read has to fail at each LBA, while the user data of
// the same sector still reads.
TEST(ChdCookedTrack, UserDataFromTheFrameStartAndNoRawSectors)
{
    const Bytes cooked = kvchd::cooked_track();
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(fixture_path("cooked_cdzl.chd")));
    EXPECT_EQ(r.GetVolumeID(), kvchd::kVolume);
    Bytes user(kUserSector), raw(kRawSector);
    for (uint32_t lba = 0; lba < kvchd::kDataSectors; ++lba) {
        ASSERT_TRUE(r.ReadSector(lba, user.data()));
        ASSERT_EQ(0, std::memcmp(user.data(), cooked.data() + (size_t)lba * kUserSector, kUserSector)) << lba;
        EXPECT_FALSE(r.ReadRawSector(lba, raw.data()));
    }
}

TEST(ChdIdentity, IdentifiesAChdImage)
{
    const Bytes src = kvchd::data_track();
    // Computed over the source track rather than read from the CHD, so it is independent of the
    // decoder. It is passed in as the expected CRC and also compared with id.crc32, which checks
    // the computed value as well as the match flag.
    const uint32_t want_crc = (uint32_t)crc32(crc32(0, nullptr, 0), src.data(), (uInt)src.size());
    KestrovanV4::DiscIdentity id =
        KestrovanV4::identify_disc(fixture_path("data_cdlz.chd"), kvchd::kSerial, want_crc, true, true, nullptr);
    EXPECT_TRUE(id.readable);
    EXPECT_TRUE(id.iso9660_header);
    EXPECT_EQ(id.volume_id, kvchd::kVolume);
    EXPECT_EQ(id.serial, kvchd::kSerial);
    EXPECT_EQ(id.region, "NTSC-U");
    EXPECT_TRUE(id.serial_in_image);
    EXPECT_TRUE(id.crc_computed);
    EXPECT_EQ(id.crc32, want_crc);
    EXPECT_TRUE(id.crc_matches);
    EXPECT_TRUE(id.toc_opened);
    EXPECT_EQ(id.track_count, 1);
    // With one track starting at LBA 0, the lead-out is the sector count, one past the last
    // readable LBA.
    EXPECT_EQ(id.leadout_lba, kvchd::kDataSectors);
    EXPECT_EQ(id.error, "");
}

// A CHD made from a 2048-byte image (chdman createcd of an .iso stores a
// cooked MODE1 track): identified like any other, with the CRC-32 of what
// the track stores, which is the CRC-32 of the .iso it was made from.
TEST(ChdIdentity, CookedTrackHasTheCrcOfItsIso)
{
    const Bytes iso = kvchd::cooked_track();
    // Covers user data only, kUserSector bytes per sector; hashing whole CD frames or padding
    // would give another value.
    const uint32_t want_crc = (uint32_t)crc32(crc32(0, nullptr, 0), iso.data(), (uInt)iso.size());
    KestrovanV4::DiscIdentity id =
        KestrovanV4::identify_disc(fixture_path("cooked_cdzl.chd"), kvchd::kSerial, want_crc, true, true, nullptr);
    EXPECT_TRUE(id.readable);
    EXPECT_TRUE(id.iso9660_header);
    EXPECT_EQ(id.volume_id, kvchd::kVolume);
    EXPECT_EQ(id.serial, kvchd::kSerial);
    EXPECT_TRUE(id.serial_in_image);
    EXPECT_TRUE(id.crc_computed);
    EXPECT_EQ(id.crc32, want_crc);
    EXPECT_TRUE(id.crc_matches);
    EXPECT_EQ(id.error, "");
}

} // namespace
