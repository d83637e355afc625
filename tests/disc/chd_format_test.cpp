// CHD container details: one-hunk cdzs files (chdman 0.251 cannot write
// cdzs), refused headers, and damaged files that must fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "chd_builder.h"
#include "chd_fixture.h"
#include "disc/chd_codecs.h"
#include "disc/chd_disc.h"
#include "disc/chd_reader.h"
#include "disc/disc_identity.h"
#include "disc/iso_reader.h"
#include "disc_fixture.h"
#include "case_names.h"

namespace {

using kvchd::Bytes;
using kvtest::chd_cht2;
using kvtest::kRawSector;
using kvtest::kUserSector;

constexpr uint32_t kFrames = 4;
constexpr uint32_t kHunkBytes = kFrames * CHD_FRAME_BYTES;

void put_be(uint8_t* p, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; --i, v >>= 8)
        p[i] = (uint8_t)v;
}

uint64_t get_be(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

// One cdzs hunk the way chdman lays out CD hunks.
Bytes cdzs_hunk(const Bytes& frames) { return kvtest::chd_cdzs_hunk(frames).packed; }

// A CHD of one hunk holding four frames coded as packed, by default of one
// MODE1_RAW track.
Bytes one_hunk_chd(const Bytes& frames, const Bytes& packed, bool bad_crc = false,
                   const std::vector<std::string>& tracks = {chd_cht2(1, "MODE1_RAW", 4)})
{
    kvtest::ChdImage image;
    image.frames_per_hunk = kFrames;
    image.stored.push_back({frames, packed, bad_crc});
    image.map.push_back(kvtest::chd_stored(0));
    image.tracks = tracks;
    return kvtest::chd_write(image);
}

// Frames 24-27 of the data track: Mode 1 sectors with valid parity, and a
// subcode pattern.
Bytes mode1_frames()
{
    const Bytes track = kvchd::data_track();
    Bytes frames;
    for (uint32_t f = 0; f < kFrames; ++f) {
        const uint8_t* s = track.data() + (size_t)(kvchd::kMode1First + f) * kRawSector;
        frames.insert(frames.end(), s, s + kRawSector);
        for (uint32_t i = 0; i < CHD_SUBCODE_BYTES; ++i)
            frames.push_back((uint8_t)(f * 31 + i));
    }
    return frames;
}

Bytes read_fixture(const std::string& name)
{
    const std::string s = kvtest::read_file(kvchd::fixture_path(name));
    return Bytes(s.begin(), s.end());
}

class ChdFormatTest : public DiscTest {
protected:
    std::string write(const std::string& name, const Bytes& b)
    {
        kvtest::write_bytes(at(name), b);
        return at(name);
    }
};

TEST_F(ChdFormatTest, CdzsHunkRebuildsSyncAndParity)
{
    const Bytes frames = mode1_frames();
    const Bytes packed = cdzs_hunk(frames);
    ASSERT_EQ(packed[0], 0x0F);  // every frame had its parity dropped
    const std::string path = write("one.chd", one_hunk_chd(frames, packed));

    ChdFile* chd = nullptr;
    ASSERT_EQ(chd_file_open(path.c_str(), &chd), CHD_OK);
    Bytes hunk(kHunkBytes);
    EXPECT_EQ(chd_file_read_hunk(chd, 0, hunk.data()), CHD_OK);
    EXPECT_EQ(hunk, frames);
    chd_file_close(chd);

    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(path));
    Bytes raw(kRawSector), user(kUserSector);
    for (uint32_t lba = 0; lba < kFrames; ++lba) {
        ASSERT_TRUE(r.ReadRawSector(lba, raw.data()));
        EXPECT_EQ(0, std::memcmp(raw.data(), frames.data() + (size_t)lba * CHD_FRAME_BYTES, kRawSector));
        // MODE1_RAW: user data right after the header.
        ASSERT_TRUE(r.ReadSector(lba, user.data()));
        EXPECT_EQ(0, std::memcmp(user.data(), frames.data() + (size_t)lba * CHD_FRAME_BYTES + 16, kUserSector));
    }
}

TEST_F(ChdFormatTest, ChdmanDropsModeOneParityToo)
{
    // The data fixture's Mode 1 frames 24-27 fill hunk 6; chdman set their
    // ECC bits, so the rebuilt parity above is what chdman expects.
    const Bytes f = read_fixture("data_cdzl.chd");
    const uint64_t map_offset = get_be(&f[40], 8);
    const uint8_t* mh = &f[map_offset];
    ChdMapParams p{(uint32_t)(get_be(&f[32], 8) / get_be(&f[56], 4)), (uint32_t)get_be(&f[56], 4),
                   (uint32_t)get_be(&f[60], 4), get_be(mh + 4, 6), mh[12], mh[13], mh[14]};
    Bytes map((size_t)p.hunk_count * 12);
    ASSERT_TRUE(chd_huffman_decode_map(mh + 16, (size_t)get_be(mh, 4), p, map.data()));
    const uint32_t hunk = kvchd::kMode1First / kFrames;
    ASSERT_EQ(map[hunk * 12], 0);
    EXPECT_EQ(f[get_be(&map[hunk * 12 + 4], 6)], 0x0F);
}

TEST_F(ChdFormatTest, WrongHunkCrcFailsEveryTime)
{
    const Bytes frames = mode1_frames();
    const std::string path = write("crc.chd", one_hunk_chd(frames, cdzs_hunk(frames), true));
    ChdFile* chd = nullptr;
    ASSERT_EQ(chd_file_open(path.c_str(), &chd), CHD_OK);
    Bytes hunk(kHunkBytes);
    EXPECT_EQ(chd_file_read_hunk(chd, 0, hunk.data()), CHD_ERR_CRC);
    chd_file_close(chd);
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(path));
    Bytes raw(kRawSector);
    EXPECT_FALSE(r.ReadRawSector(0, raw.data()));
    EXPECT_FALSE(r.ReadRawSector(1, raw.data()));
}

TEST_F(ChdFormatTest, SectorStreamLongerThanTheHunkIsRefused)
{
    const Bytes frames = mode1_frames();
    for (uint16_t lie : {(uint16_t)0xFFFF, (uint16_t)0}) {
        Bytes packed = cdzs_hunk(frames);
        packed[1] = (uint8_t)(lie >> 8);
        packed[2] = (uint8_t)lie;
        ChdFile* chd = nullptr;
        const Bytes file = one_hunk_chd(frames, packed);
        ASSERT_EQ(chd_file_open_memory(file.data(), file.size(), &chd), CHD_OK);
        Bytes hunk(kHunkBytes);
        EXPECT_EQ(chd_file_read_hunk(chd, 0, hunk.data()), CHD_ERR_DECOMPRESS) << lie;
        chd_file_close(chd);
    }
}

TEST_F(ChdFormatTest, MetadataNotFoundIsDistinct)
{
    ChdFile* chd = nullptr;
    ASSERT_EQ(chd_file_open(kvchd::fixture_path("mixed_cdzl.chd").c_str(), &chd), CHD_OK);
    char text[256] = {};
    uint32_t len = 0;
    ASSERT_EQ(chd_file_metadata(chd, 0x43485432, 1, text, sizeof(text) - 1, &len), CHD_OK);
    EXPECT_EQ(std::string(text), "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:30 PREGAP:10 PGTYPE:VAUDIO PGSUB:NONE POSTGAP:0");
    EXPECT_EQ(len, std::strlen(text) + 1);
    EXPECT_EQ(chd_file_metadata(chd, 0x43485432, 2, text, sizeof(text), nullptr), CHD_ERR_NOT_FOUND);
    EXPECT_EQ(chd_file_metadata(chd, 0x43485452, 0, text, sizeof(text), nullptr), CHD_ERR_NOT_FOUND);
    chd_file_close(chd);
}

TEST_F(ChdFormatTest, AtMost99TracksAreRead)
{
    const Bytes frames = mode1_frames();
    std::vector<std::string> tracks;
    for (int t = 1; t <= 100; ++t)
        tracks.push_back(chd_cht2(t, "MODE1_RAW", 1));
    const std::string path = write("many.chd", one_hunk_chd(frames, cdzs_hunk(frames), false, tracks));
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(path));
    EXPECT_EQ(r.TrackCount(), 99u);
    EXPECT_EQ(r.GetSectorCount(), 99u);
    EXPECT_EQ(r.TrackStartLBA(99), 98u);
}

TEST_F(ChdFormatTest, TracksStartOnMultiplesOfFourFrames)
{
    const Bytes frames = mode1_frames();
    const std::string path = write(
        "pad.chd", one_hunk_chd(frames, cdzs_hunk(frames), false,
                                {chd_cht2(1, "MODE2_RAW", 1000), chd_cht2(2, "AUDIO", 1001), chd_cht2(3, "AUDIO", 5)}));
    std::vector<PS1::CDTrack> tracks;
    PS1::CHDState* s = PS1::chd_state_open(path, tracks);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->spans.size(), 3u);
    EXPECT_EQ(s->spans[1].first_frame, 1000u);
    EXPECT_EQ(s->spans[2].first_frame, 2004u);
    EXPECT_EQ(s->spans[2].start_lba, 2001u);
    EXPECT_EQ(s->total_frames, 2006u);
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[2].start_lba, 2001u);
    EXPECT_TRUE(tracks[2].audio);
    PS1::chd_state_free(s);
}

// One small hunk may stand for a disc of any length (every frame the same,
// long unstored pregaps): a CHD declaring more sectors than any CD holds is
// refused at open, before a whole-disc read would decode them all.
TEST_F(ChdFormatTest, ASmallChdDeclaringMoreSectorsThanAnyCdIsRefused)
{
    const Bytes frames = mode1_frames();
    struct Row {
        const char* name;
        std::string track;
        bool opens;
    };
    const Row rows[] = {
        {"a CD's worth of frames", chd_cht2(1, "MODE1_RAW", 450000), true},
        {"a million frames", chd_cht2(1, "MODE1_RAW", 1000000), false},
        {"a pregap of two billion frames",
         "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:4 PREGAP:2000000000 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path =
            write("declared.chd", one_hunk_chd(frames, cdzs_hunk(frames), false, {row.track}));
        PS1::ISOReader r;
        EXPECT_EQ(r.Open(path), row.opens);
        EXPECT_EQ(r.RefusedForSize(), !row.opens);
        if (!row.opens)
            EXPECT_NE(r.Note().find("declared.chd declares sectors of "), std::string::npos) << r.Note();
    }
}

TEST_F(ChdFormatTest, BadTrackMetadataIsRefused)
{
    const Bytes frames = mode1_frames();
    const std::vector<std::vector<std::string>> cases = {
        {chd_cht2(2, "MODE1_RAW", 4)},                           // numbering does not start at 1
        {chd_cht2(1, "mode1_raw", 4)},                           // type names are case-sensitive
        {chd_cht2(1, "MODE1_RAW", 0)},                           // no frames
        {"TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:4"},    // CHT2 needs all eight fields
        {},                                                  // no track at all
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string path =
            write("bad" + std::to_string(i) + ".chd",
                  one_hunk_chd(frames, cdzs_hunk(frames), false, cases[i]));
        PS1::ISOReader r;
        EXPECT_FALSE(r.Open(path)) << i;
    }
}

// The metadata chain is read once at open: opening costs one read per item
// and one per track text, however many items stand in front of the tracks
// (each lookup walking the chain from its start made 65,000 items in front
// of 99 tracks cost 6.5 million reads), and, in what the system reads,
// about the file's bytes whatever order the items lie in (a window of 64 KiB
// read afresh for each item that lay behind the last one or past it copied
// 4.4 GB an open for 65,000 items; items read one by one through a stream
// cost 4 KiB each, 51 times the file where the chain alternated between
// two regions past the blocks the reader keeps). A damaged chain costs at
// most twice the file. A chain that breaks before a track (an item past
// the end of the file, a loop) still refuses the CHD, and the walk of a
// loop ends within what the file has room for.
enum class ChainDamage { None, NextPastTheEnd, LoopToTheFirst, LoopToItself };

// The order the chain takes through the filler items: as they lie, from
// the last to the first, jumping 4099 items (65,584 bytes) at a time, or
// through 1024 more items 8 KiB apart over 8 MiB appended to the file
// (more blocks than the reader keeps), jumping 129 items at a time, before
// the fillers as they lie; or, once 64 more items one per 64 KiB block have
// taken up the blocks the reader keeps, alternating between the fillers and
// as many items appended past those blocks.
enum class ChainOrder { Forward, Backward, Jumping, Spread, Alternating };

struct ChainCase {
    const char* name;
    uint32_t fillers;  // empty items in front of the tracks
    int tracks;
    ChainDamage damage;  // done to the link of the last filler in chain order
    ChainOrder order = ChainOrder::Forward;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class ChdMetadataChain : public ChdFormatTest, public ::testing::WithParamInterface<ChainCase> {
protected:
    // The reads and bytes an open costs beside the metadata chain's and the
    // track texts': the header and the map.
    void besides_metadata(uint64_t* reads, uint64_t* bytes)
    {
        const Bytes frames = mode1_frames();
        const Bytes file = one_hunk_chd(frames, cdzs_hunk(frames), false, {});
        ChdFile* chd = nullptr;
        EXPECT_EQ(chd_file_open_memory(file.data(), file.size(), &chd), CHD_OK);
        *reads = chd_file_reads(chd);
        *bytes = chd_file_bytes_read(chd);
        chd_file_close(chd);
    }

    static std::vector<std::string> texts(int tracks)
    {
        std::vector<std::string> out;
        for (int t = 1; t <= tracks; ++t)
            out.push_back(chd_cht2(t, "MODE1_RAW", 1));
        return out;
    }

    // Links the items at the given offsets into the chain in that order,
    // from the header on, the last to then. Returns the last one's offset.
    static uint64_t link(Bytes& file, const std::vector<uint64_t>& chain, uint64_t then)
    {
        put_be(&file[48], chain.front(), 8);
        for (size_t i = 0; i + 1 < chain.size(); ++i)
            put_be(&file[chain[i] + 8], chain[i + 1], 8);
        put_be(&file[chain.back() + 8], then, 8);
        return chain.back();
    }

    // The file of the case, and the offset of the last filler in chain order.
    static Bytes chain_file(const ChainCase& c, uint64_t* last)
    {
        const Bytes frames = mode1_frames();
        kvtest::ChdImage image;
        image.frames_per_hunk = kFrames;
        image.stored.push_back({frames, cdzs_hunk(frames), false});
        image.map.push_back(kvtest::chd_stored(0));
        image.tracks = texts(c.tracks);
        image.filler_items = c.fillers;
        Bytes file = kvtest::chd_write(image);
        const uint64_t tracks = kvtest::chd_filler_offset(c.fillers);
        std::vector<uint64_t> chain;
        for (uint32_t k = 0; k < c.fillers; ++k)
            chain.push_back(kvtest::chd_filler_offset(k));
        switch (c.order) {
        case ChainOrder::Forward:
            break;
        case ChainOrder::Backward:
            std::reverse(chain.begin(), chain.end());
            break;
        case ChainOrder::Jumping:
            for (uint32_t i = 0; i < c.fillers; ++i)
                chain[i] = kvtest::chd_filler_offset((uint32_t)((uint64_t)i * 4099 % c.fillers));
            break;
        case ChainOrder::Spread: {
            const uint64_t base = file.size();
            file.resize(base + (8u << 20), 0);
            std::vector<uint64_t> spread;
            for (uint32_t i = 0; i < 1024; ++i) {
                const uint64_t at = base + (uint64_t)(i * 129 % 1024) * 8192;
                put_be(&file[at], kvtest::kChdFillerTag, 4);
                spread.push_back(at);
            }
            chain.insert(chain.begin(), spread.begin(), spread.end());
            break;
        }
        case ChainOrder::Alternating: {
            constexpr uint64_t kBlock = 1u << 16;
            const uint64_t blocks = (file.size() + kBlock - 1) / kBlock;
            const uint64_t far = (blocks + 64) * kBlock;
            file.resize(far + 16ull * c.fillers, 0);
            std::vector<uint64_t> order;
            for (uint64_t b = 0; b < 64; ++b)
                order.push_back((blocks + b) * kBlock);
            for (uint32_t k = 0; k < c.fillers; ++k) {
                order.push_back(chain[k]);
                order.push_back(far + 16ull * k);
            }
            for (uint64_t at : order)
                put_be(&file[at], kvtest::kChdFillerTag, 4);
            chain = order;
            break;
        }
        }
        *last = link(file, chain, tracks);
        return file;
    }
};

TEST_P(ChdMetadataChain, IsReadOnceAndRefusedWhereItBreaks)
{
    const ChainCase& c = GetParam();
    uint64_t last = 0;
    Bytes file = chain_file(c, &last);
    uint8_t* link = &file[last + 8];
    switch (c.damage) {
    case ChainDamage::None:
        break;
    case ChainDamage::NextPastTheEnd:
        put_be(link, file.size() + 100, 8);
        break;
    case ChainDamage::LoopToTheFirst:
        put_be(link, get_be(&file[48], 8), 8);
        break;
    case ChainDamage::LoopToItself:
        put_be(link, last, 8);
        break;
    }
    const std::string path = write("chain.chd", file);
    const bool sound = c.damage == ChainDamage::None;
    const uint64_t more = c.order == ChainOrder::Spread ? 1024 : c.order == ChainOrder::Alternating ? 64 + c.fillers : 0;
    const uint64_t items = more + c.fillers + (uint64_t)c.tracks;
    uint64_t reads_besides = 0, bytes_besides = 0;
    besides_metadata(&reads_besides, &bytes_besides);

    PS1::ISOReader r;
    ASSERT_EQ(r.Open(path), sound);
    if (sound) {
        EXPECT_EQ(r.TrackCount(), (size_t)std::min(c.tracks, 99));
        std::vector<PS1::CDTrack> layout;
        const uint64_t system_before = kvtest::bytes_read_by_process();
        PS1::CHDState* s = PS1::chd_state_open(path, layout);
        const uint64_t system_read = kvtest::bytes_read_by_process() - system_before;
        ASSERT_NE(s, nullptr);
        // The chain once, at most a read per item (the 100th track's too:
        // the chain is read whole), and each track's text once; in what the
        // system reads, the file once at most beside the header, the map and
        // the texts, and a sixteenth more for the items read alone before
        // their block is read whole (and a page for the look at
        // /proc/self/io itself and the bytes of items across the edge of a
        // block the reader keeps).
        EXPECT_LE(chd_file_reads(s->file), reads_besides + items + layout.size());
        EXPECT_LE(system_read, bytes_besides + file.size() + file.size() / 16 + layout.size() * 255 + 4096)
            << "the system read " << (double)system_read / (double)file.size() << " times the file's "
            << file.size() << " bytes";
        PS1::chd_state_free(s);
    }

    ChdFile* chd = nullptr;
    ASSERT_EQ(chd_file_open_memory(file.data(), file.size(), &chd), CHD_OK);
    // A loop is followed no further than the file has room for items, and
    // however the chain runs, the walk reads at most the file twice over.
    const uint64_t at_open = chd_file_reads(chd);
    const uint64_t bytes_at_open = chd_file_bytes_read(chd);
    EXPECT_LE(at_open, reads_besides + file.size() / 16);
    EXPECT_LE(bytes_at_open, bytes_besides + 2 * file.size());
    char text[256] = {};
    EXPECT_EQ(chd_file_metadata(chd, 0x43485432, 0, text, sizeof(text) - 1, nullptr),
              sound ? CHD_OK : CHD_ERR_FORMAT);
    EXPECT_EQ(chd_file_metadata(chd, 0x43485452, 0, text, sizeof(text) - 1, nullptr),
              sound ? CHD_ERR_NOT_FOUND : CHD_ERR_FORMAT);
    if (sound) {
        const uint32_t fillers = (uint32_t)more + c.fillers;
        uint32_t length = 0;
        EXPECT_EQ(chd_file_metadata(chd, kvtest::kChdFillerTag, fillers - 1, nullptr, 0, &length), CHD_OK);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(chd_file_metadata(chd, kvtest::kChdFillerTag, fillers, nullptr, 0, nullptr), CHD_ERR_NOT_FOUND);
    }
    // Lookups read the found item's text, never the chain again.
    EXPECT_EQ(chd_file_reads(chd), at_open + (sound ? 1 : 0));
    EXPECT_EQ(chd_file_bytes_read(chd), bytes_at_open + (sound ? chd_cht2(1, "MODE1_RAW", 1).size() + 1 : 0));
    chd_file_close(chd);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, ChdMetadataChain,
    ::testing::Values(ChainCase{"few items", 1, 3, ChainDamage::None},
                      ChainCase{"thousands of items in front of 99 tracks", 5000, 99, ChainDamage::None},
                      ChainCase{"thousands of items in front of 100 tracks", 5000, 100, ChainDamage::None},
                      ChainCase{"thousands of items backwards", 5000, 99, ChainDamage::None, ChainOrder::Backward},
                      ChainCase{"thousands of items jumping past 64 KiB", 5000, 99, ChainDamage::None,
                                ChainOrder::Jumping},
                      ChainCase{"items jumping over 8 MiB", 5000, 99, ChainDamage::None, ChainOrder::Spread},
                      ChainCase{"items alternating between two regions past the blocks kept", 5000, 99,
                                ChainDamage::None, ChainOrder::Alternating},
                      ChainCase{"a loop in a chain alternating between two regions", 5000, 3,
                                ChainDamage::LoopToTheFirst, ChainOrder::Alternating},
                      ChainCase{"an item past the end", 5000, 3, ChainDamage::NextPastTheEnd},
                      ChainCase{"a loop to the first item", 5000, 3, ChainDamage::LoopToTheFirst},
                      ChainCase{"a loop to the first item of a backward chain", 5000, 3, ChainDamage::LoopToTheFirst,
                                ChainOrder::Backward},
                      ChainCase{"a loop in a chain jumping over 8 MiB", 5000, 3, ChainDamage::LoopToTheFirst,
                                ChainOrder::Spread},
                      ChainCase{"an item linked to itself", 1, 3, ChainDamage::LoopToItself}),
    kvtest::CaseName());

struct HeaderPatch {
    const char* what;
    size_t offset;
    uint32_t value;  // written big-endian over 4 bytes
    ChdError error;  // from chd_file_open
    const char* why;  // what the player is told after the file's name
};

// What the player is told of a CHD that does not open, on the launcher's
// disc row and at start-up: the words every such CHD gets, then the file
// and the reason.
std::string refusal_of(const std::string& path, const char* why)
{
    return "Could not open or decode the CHD disc image: " + path + " " + why + ".";
}

void PrintTo(const HeaderPatch& c, std::ostream* os) { kvtest::print_fields(c, os); }

class ChdRefusedHeader : public ::testing::TestWithParam<HeaderPatch> {};

TEST_P(ChdRefusedHeader, DoesNotOpen)
{
    const HeaderPatch c = GetParam();
    Bytes f = read_fixture("data_none.chd");
    put_be(&f[c.offset], c.value, 4);
    ChdFile* chd = nullptr;
    const char* why = nullptr;
    EXPECT_EQ(chd_file_open_memory(f.data(), f.size(), &chd, &why), c.error) << c.what;
    EXPECT_STREQ(why, c.why);
    chd_file_close(chd);
    const std::string dir = kvtest::make_temp_dir("chd");
    kvtest::write_bytes(dir + "/x.chd", f);
    PS1::ISOReader r;
    EXPECT_FALSE(r.Open(dir + "/x.chd")) << c.what;
    EXPECT_EQ(r.GetSectorCount(), 0u);
    EXPECT_EQ(KestrovanV4::identify_disc(dir + "/x.chd", "", 0, false, false, nullptr).error,
              refusal_of(dir + "/x.chd", c.why));
    kvtest::remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChdRefusedHeader,
    ::testing::Values(HeaderPatch{"tag", 0, 0x4E436F6D, CHD_ERR_FORMAT, "is not a CHD file"},
                      HeaderPatch{"version 4", 12, 4, CHD_ERR_UNSUPPORTED,
                                  "is a CHD of another version than 5, the only one this program reads"},
                      HeaderPatch{"parent", 104, 0x12345678, CHD_ERR_PARENT,
                                  "needs a parent CHD, which this program does not read"},
                      HeaderPatch{"unknown codec", 20, 0x7A6C6962, CHD_ERR_UNSUPPORTED,
                                  "is compressed with a codec this program does not read (it reads cdzl, cdlz, "
                                  "cdfl and cdzs)"},
                      HeaderPatch{"hunk of 8 sectors without subcode", 56, 2352 * 8, CHD_ERR_FORMAT,
                                  "has a damaged CHD header"},
                      HeaderPatch{"hunk size 0", 56, 0, CHD_ERR_FORMAT, "has a damaged CHD header"},
                      HeaderPatch{"map past the end", 44, 0x7FFFFFF0, CHD_ERR_FORMAT,
                                  "has its hunk map past the end of the file (the file may be cut short)"}),
    kvtest::CaseName());

// A CHD that opens as a CHD but not as a CD, or whose map or metadata is
// damaged, is refused with what is wrong with it, where the player sees
// the refusal (a cut download and another kind of CHD read alike as
// "Could not open or decode" before).
struct ChdDamage {
    const char* what;
    std::vector<std::string> tracks;  // the CHT2 texts
    void (*damage)(Bytes& file);      // null: none
    const char* why;
};

void PrintTo(const ChdDamage& c, std::ostream* os) { *os << c.what; }

class ChdDamagedSaysWhy : public ChdFormatTest, public ::testing::WithParamInterface<ChdDamage> {};

TEST_P(ChdDamagedSaysWhy, ToThePlayer)
{
    const ChdDamage& c = GetParam();
    const Bytes frames = mode1_frames();
    Bytes file = one_hunk_chd(frames, cdzs_hunk(frames), false, c.tracks);
    if (c.damage)
        c.damage(file);
    const std::string path = write("damaged.chd", file);
    PS1::ISOReader r;
    EXPECT_FALSE(r.Open(path));
    EXPECT_EQ(r.Note(), path + " " + c.why);
    EXPECT_EQ(KestrovanV4::identify_disc(path, "", 0, false, false, nullptr).error, refusal_of(path, c.why));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChdDamagedSaysWhy,
    ::testing::Values(
        ChdDamage{"cut short in its map", {chd_cht2(1, "MODE1_RAW", 4)},
                  [](Bytes& f) { f.resize(get_be(&f[40], 8) + 10); },
                  "has its hunk map past the end of the file (the file may be cut short)"},
        ChdDamage{"map checksum", {chd_cht2(1, "MODE1_RAW", 4)}, [](Bytes& f) { f[get_be(&f[40], 8) + 10] ^= 0xFF; },
                  "has a damaged hunk map"},
        ChdDamage{"metadata chain leading past the end", {chd_cht2(1, "MODE1_RAW", 2), chd_cht2(2, "MODE1_RAW", 2)},
                  [](Bytes& f) { put_be(&f[124 + 8], f.size() + 100, 8); }, "has a damaged metadata chain (track 2)"},
        ChdDamage{"track numbered 2 first", {chd_cht2(2, "MODE1_RAW", 4)}, nullptr,
                  "has track metadata numbered 2 (track 1)"},
        ChdDamage{"type in lower case", {chd_cht2(1, "mode1_raw", 4)}, nullptr,
                  "has track metadata of a type this program does not know (track 1)"},
        ChdDamage{"track of no frames", {chd_cht2(1, "MODE1_RAW", 4), chd_cht2(2, "AUDIO", 0)}, nullptr,
                  "has track metadata of no frames (track 2)"},
        ChdDamage{"CHT2 text of four fields", {"TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:4"}, nullptr,
                  "has track metadata that does not read as a track (track 1)"},
        ChdDamage{"no track", {}, nullptr, "has no CD track metadata: it is no CD image"},
        ChdDamage{"hunks of a byte more than four frames", {chd_cht2(1, "MODE1_RAW", 4)},
                  [](Bytes& f) {
                      put_be(&f[56], kHunkBytes + 1, 4);
                      put_be(&f[60], 1, 4);
                  },
                  "has hunks that are not whole CD frames: it is no CD image"}),
    kvtest::CaseName());

// Every damage below must fail cleanly (the sanitizer build checks that no
// buffer is overrun); for cuts inside the hunks, some read must fail.
TEST(ChdCorruption, TruncatedFilesFailCleanly)
{
    for (const char* name : {"data_cdzl.chd", "mixed_cdlz.chd", "mixed_cdfl.chd"}) {
        const Bytes f = read_fixture(name);
        for (size_t cut = 0; cut < f.size(); cut += 1 + cut / 9) {
            ChdFile* chd = nullptr;
            if (chd_file_open_memory(f.data(), cut, &chd) != CHD_OK)
                continue;
            const ChdHeader* h = chd_file_header(chd);
            Bytes hunk(h->hunk_bytes);
            bool all = true;
            for (uint32_t i = 0; i < h->hunk_count; ++i)
                all = chd_file_read_hunk(chd, i, hunk.data()) == CHD_OK && all;
            chd_file_close(chd);
            // The hunks run to the end of the file: a cut always loses one.
            EXPECT_FALSE(all) << name << " cut at " << cut;
        }
    }
}

// A flipped byte is refused at the open, fails a read, or lies where
// nothing is read (the header's hashes, padding): never a hunk read that
// succeeds with other bytes than the undamaged file's.
TEST(ChdCorruption, FlippedBytesFailCleanly)
{
    for (const char* name : {"data_cdzl.chd", "mixed_cdlz.chd", "mixed_cdfl.chd", "gap_cdfl.chd"}) {
        const Bytes orig = read_fixture(name);
        std::vector<Bytes> want;
        {
            ChdFile* chd = nullptr;
            ASSERT_EQ(chd_file_open_memory(orig.data(), orig.size(), &chd), CHD_OK) << name;
            const ChdHeader* h = chd_file_header(chd);
            for (uint32_t i = 0; i < h->hunk_count; ++i) {
                want.emplace_back(h->hunk_bytes);
                ASSERT_EQ(chd_file_read_hunk(chd, i, want.back().data()), CHD_OK) << name << " hunk " << i;
            }
            chd_file_close(chd);
        }
        int refused = 0, failed_read = 0;
        // A spread of positions; the fuzz target covers the rest.
        for (size_t at = 0; at < orig.size(); at += 1 + at / 32) {
            Bytes f = orig;
            f[at] ^= 0x5A;
            ChdFile* chd = nullptr;
            if (chd_file_open_memory(f.data(), f.size(), &chd) != CHD_OK) {
                ++refused;
                continue;
            }
            const ChdHeader* h = chd_file_header(chd);
            Bytes hunk(h->hunk_bytes);
            bool failed = false;
            for (uint32_t i = 0; i < h->hunk_count; ++i) {
                if (chd_file_read_hunk(chd, i, hunk.data()) != CHD_OK) {
                    failed = true;
                    continue;
                }
                ASSERT_LT(i, want.size()) << name << " flipped at " << at << ": a hunk the file does not have";
                ASSERT_TRUE(hunk == want[i]) << name << " flipped at " << at << ": hunk " << i << " read with other bytes";
            }
            failed_read += failed;
            chd_file_close(chd);
        }
        // Both ways of failing are reached: the header and map checks at
        // the open, the hunk checks at the reads.
        EXPECT_GT(refused, 0) << name;
        EXPECT_GT(failed_read, 0) << name;
    }
}

TEST(ChdCorruption, DamagedMapIsRefused)
{
    const Bytes orig = read_fixture("mixed_cdzl.chd");
    const uint64_t map_offset = get_be(&orig[40], 8);
    const uint32_t map_len = (uint32_t)get_be(&orig[map_offset], 4);
    // The last byte may end in padding bits.
    for (uint32_t i = 0; i + 1 < map_len; ++i) {
        Bytes f = orig;
        f[map_offset + 16 + i] ^= 0x10;
        ChdFile* chd = nullptr;
        EXPECT_NE(chd_file_open_memory(f.data(), f.size(), &chd), CHD_OK) << "map byte " << i;
        chd_file_close(chd);
    }
}

} // namespace
