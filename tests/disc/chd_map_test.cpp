// Self references in a CHD's hunk map: a hunk that names an earlier hunk
// with the same contents, which may itself name another. Chained and flat
// references read the same bytes at the same count of map lookups, each
// stored hunk is decoded once however many hunks name it, and a reference
// that leads to no earlier stored hunk is refused. The CHDs are written by hand (tests/support/chd_builder):
// chdman writes no chains.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "case_names.h"
#include "chd_builder.h"
#include "disc/chd_disc.h"
#include "disc/chd_reader.h"
#include "disc_fixture.h"

namespace {

using kvtest::Bytes;
using kvtest::ChdImage;
using kvtest::ChdMapEntry;
using kvtest::chd_parent;
using kvtest::chd_self;
using kvtest::chd_stored;

// frames_per_hunk raw sectors with a subcode pattern, all marked by salt.
Bytes hunk_frames(uint32_t frames_per_hunk, uint8_t salt)
{
    Bytes out;
    for (uint32_t f = 0; f < frames_per_hunk; ++f) {
        const Bytes user = kvtest::pattern_user_data(f, salt);
        const Bytes sector = kvtest::raw_data_sector(f, 2, user.data());
        out.insert(out.end(), sector.begin(), sector.end());
        for (uint32_t i = 0; i < CHD_SUBCODE_BYTES; ++i)
            out.push_back((uint8_t)(salt * 7 + f * 31 + i));
    }
    return out;
}

ChdImage image_of(uint32_t frames_per_hunk, uint32_t stored, std::vector<ChdMapEntry> map, bool bad_crc = false)
{
    ChdImage image;
    image.frames_per_hunk = frames_per_hunk;
    for (uint32_t i = 0; i < stored; ++i)
        image.stored.push_back(kvtest::chd_cdzs_hunk(hunk_frames(frames_per_hunk, (uint8_t)(i + 1))));
    if (bad_crc && stored > 0)
        image.stored[0].bad_crc = true;
    image.map = std::move(map);
    return image;
}

// What one hunk answers: its source (when error is CHD_OK) and what a read
// of it returns.
struct HunkWant {
    ChdError error;
    uint32_t source;
    ChdError read;
};
constexpr HunkWant from(uint32_t source) { return {CHD_OK, source, CHD_OK}; }
constexpr HunkWant refused(ChdError e) { return {e, 0, e}; }

struct MapCase {
    const char* name;
    uint32_t frames_per_hunk;
    uint32_t stored;
    bool bad_crc;  // the first stored hunk's CRC in the map is wrong
    std::vector<ChdMapEntry> map;
    std::vector<HunkWant> want;  // one per hunk
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class ChdSelfReference : public ::testing::TestWithParam<MapCase> {};

// Every hunk names the stored hunk its references end at, and reads as it;
// a reference that cannot end at an earlier stored hunk fails every time.
TEST_P(ChdSelfReference, EveryHunkReadsAsTheStoredHunkItsReferencesEndAt)
{
    const MapCase& c = GetParam();
    const ChdImage image = image_of(c.frames_per_hunk, c.stored, c.map, c.bad_crc);
    const Bytes file = kvtest::chd_write(image);
    ChdFile* chd = nullptr;
    ASSERT_EQ(chd_file_open_memory(file.data(), file.size(), &chd), CHD_OK);
    const ChdHeader* h = chd_file_header(chd);
    ASSERT_EQ(h->hunk_count, c.want.size());
    Bytes hunk(h->hunk_bytes);
    for (int round = 0; round < 2; ++round) {
        for (uint32_t i = 0; i < h->hunk_count; ++i) {
            SCOPED_TRACE("hunk " + std::to_string(i) + " round " + std::to_string(round));
            const HunkWant& w = c.want[i];
            uint32_t source = 0xDEADBEEF;
            // One map entry to name the source however long the chain,
            // and one more to read it.
            const uint64_t looked = chd_file_map_lookups(chd);
            ASSERT_EQ(chd_file_hunk_source(chd, i, &source), w.error);
            EXPECT_EQ(chd_file_map_lookups(chd) - looked, 1u);
            if (w.error == CHD_OK) {
                EXPECT_EQ(source, w.source);
            }
            ASSERT_EQ(chd_file_read_hunk(chd, i, hunk.data()), w.read);
            EXPECT_LE(chd_file_map_lookups(chd) - looked, 3u);
            if (w.read == CHD_OK) {
                EXPECT_TRUE(hunk == kvtest::chd_hunk_frames(image, w.source));
            }
        }
    }
    uint32_t source = 0;
    EXPECT_EQ(chd_file_hunk_source(chd, h->hunk_count, &source), CHD_ERR_RANGE);
    EXPECT_EQ(chd_file_read_hunk(chd, h->hunk_count, hunk.data()), CHD_ERR_RANGE);
    chd_file_close(chd);
}

INSTANTIATE_TEST_SUITE_P(
    Maps, ChdSelfReference,
    ::testing::Values(
        MapCase{"flat", 1, 1, false,
                {chd_stored(0), chd_self(0), chd_self(0), chd_self(0), chd_self(0), chd_self(0)},
                {from(0), from(0), from(0), from(0), from(0), from(0)}},
        MapCase{"chained", 1, 1, false,
                {chd_stored(0), chd_self(0), chd_self(1), chd_self(2), chd_self(3), chd_self(4)},
                {from(0), from(0), from(0), from(0), from(0), from(0)}},
        MapCase{"two chains interleaved", 1, 2, false,
                {chd_stored(0), chd_stored(1), chd_self(0), chd_self(1), chd_self(2), chd_self(3), chd_self(5),
                 chd_self(4)},
                {from(0), from(1), from(0), from(1), from(0), from(1), from(1), from(0)}},
        MapCase{"chains of eight-frame hunks", 8, 2, false,
                {chd_stored(0), chd_stored(1), chd_self(1), chd_self(2), chd_self(0), chd_self(4), chd_self(3)},
                {from(0), from(1), from(1), from(1), from(0), from(0), from(1)}},
        MapCase{"a reference to itself", 1, 1, false,
                {chd_stored(0), chd_self(1), chd_self(1), chd_self(0)},
                {from(0), refused(CHD_ERR_FORMAT), refused(CHD_ERR_FORMAT), from(0)}},
        MapCase{"a reference forward", 1, 1, false,
                {chd_stored(0), chd_self(2), chd_self(0), chd_self(1)},
                {from(0), refused(CHD_ERR_FORMAT), from(0), refused(CHD_ERR_FORMAT)}},
        MapCase{"a cycle", 1, 1, false,
                {chd_stored(0), chd_self(3), chd_self(1), chd_self(2)},
                {from(0), refused(CHD_ERR_FORMAT), refused(CHD_ERR_FORMAT), refused(CHD_ERR_FORMAT)}},
        MapCase{"a reference past the end", 1, 1, false,
                {chd_stored(0), chd_self(100000), chd_self(1), chd_self(0)},
                {from(0), refused(CHD_ERR_FORMAT), refused(CHD_ERR_FORMAT), from(0)}},
        MapCase{"a chain to the parent", 1, 1, false,
                {chd_stored(0), chd_parent(0), chd_self(1), chd_self(2), chd_self(0)},
                {from(0), refused(CHD_ERR_PARENT), refused(CHD_ERR_PARENT), refused(CHD_ERR_PARENT), from(0)}},
        MapCase{"a chain to a damaged hunk", 1, 1, true,
                {chd_stored(0), chd_self(0), chd_self(1), chd_self(2)},
                {HunkWant{CHD_OK, 0, CHD_ERR_CRC}, HunkWant{CHD_OK, 0, CHD_ERR_CRC}, HunkWant{CHD_OK, 0, CHD_ERR_CRC},
                 HunkWant{CHD_OK, 0, CHD_ERR_CRC}}}),
    kvtest::CaseName());

struct WholeRead {
    Bytes sectors;
    uint32_t loads = 0;  // times the state's hunk buffer took another hunk
    uint64_t lookups = 0;  // hunk map entries looked at
};

WholeRead read_whole(const std::string& path)
{
    WholeRead out;
    std::vector<PS1::CDTrack> tracks;
    PS1::CHDState* s = PS1::chd_state_open(path, tracks);
    if (!s) {
        ADD_FAILURE() << path << " does not open";
        return out;
    }
    Bytes raw(CHD_SECTOR_BYTES);
    out.sectors.reserve((size_t)s->total_frames * CHD_SECTOR_BYTES);
    int32_t held = s->cached_hunk;
    for (uint32_t lba = 0; lba < s->total_frames; ++lba) {
        if (!PS1::read_chd_raw(s, lba, raw.data(), nullptr)) {
            ADD_FAILURE() << path << ": LBA " << lba << " does not read";
            break;
        }
        out.sectors.insert(out.sectors.end(), raw.begin(), raw.end());
        out.loads += s->cached_hunk != held;
        held = s->cached_hunk;
    }
    out.lookups = chd_file_map_lookups(s->file);
    PS1::chd_state_free(s);
    return out;
}

class ChdWholeRead : public DiscTest {};

// A disc whose hunks all name one stored hunk, directly or each through
// the one before, reads the same bytes either way and decodes that hunk
// once for the whole disc: the work is that of the hunks stored, not of
// the hunks named.
TEST_F(ChdWholeRead, ChainedAndFlatMapsReadTheSameBytesDecodingEachStoredHunkOnce)
{
    constexpr uint32_t kHunks = 600;
    for (uint32_t frames_per_hunk : {1u, 8u}) {
        SCOPED_TRACE(std::to_string(frames_per_hunk) + " frames per hunk");
        std::vector<ChdMapEntry> flat = {chd_stored(0)}, chained = {chd_stored(0)};
        for (uint32_t h = 1; h < kHunks; ++h) {
            flat.push_back(chd_self(0));
            chained.push_back(chd_self(h - 1));
        }
        const ChdImage flat_image = image_of(frames_per_hunk, 1, flat);
        const std::string flat_path = at("flat.chd"), chained_path = at("chained.chd");
        kvtest::write_bytes(flat_path, kvtest::chd_write(flat_image));
        kvtest::write_bytes(chained_path, kvtest::chd_write(image_of(frames_per_hunk, 1, chained)));

        Bytes want;
        want.reserve((size_t)kHunks * frames_per_hunk * CHD_SECTOR_BYTES);
        const Bytes& stored = flat_image.stored[0].frames;
        for (uint32_t h = 0; h < kHunks; ++h) {
            for (uint32_t f = 0; f < frames_per_hunk; ++f) {
                const uint8_t* sector = stored.data() + (size_t)f * CHD_FRAME_BYTES;
                want.insert(want.end(), sector, sector + CHD_SECTOR_BYTES);
            }
        }
        const WholeRead a = read_whole(flat_path), b = read_whole(chained_path);
        EXPECT_TRUE(a.sectors == want);
        EXPECT_TRUE(b.sectors == want);
        EXPECT_EQ(a.loads, 1u);
        EXPECT_EQ(b.loads, 1u);
        // A sector costs its hunk's map entry; the one decode costs that
        // entry again and the stored hunk's. Following the chain a step at
        // a time would make the chained disc cost some 180,000 more.
        EXPECT_EQ(a.lookups, kHunks * frames_per_hunk + 2);
        EXPECT_EQ(b.lookups, a.lookups);
    }
}

// Runs of hunks naming each of a few stored hunks: one decode per run, and
// the bytes of the hunk each run names.
TEST_F(ChdWholeRead, EachRunOfReferencesCostsOneDecode)
{
    constexpr uint32_t kStored = 3, kRun = 40;
    std::vector<ChdMapEntry> map;
    for (uint32_t k = 0; k < kStored; ++k)
        map.push_back(chd_stored(k));
    for (uint32_t k = 0; k < kStored; ++k) {
        for (uint32_t i = 0; i < kRun; ++i)
            map.push_back(chd_self(i == 0 ? k : (uint32_t)map.size() - 1));
    }
    const ChdImage image = image_of(1, kStored, map);
    const std::string path = at("runs.chd");
    kvtest::write_bytes(path, kvtest::chd_write(image));
    Bytes want;
    for (uint32_t h = 0; h < map.size(); ++h) {
        const Bytes& f = kvtest::chd_hunk_frames(image, h);
        want.insert(want.end(), f.begin(), f.begin() + CHD_SECTOR_BYTES);
    }
    const WholeRead r = read_whole(path);
    EXPECT_TRUE(r.sectors == want);
    EXPECT_EQ(r.loads, kStored * 2);
}

} // namespace
