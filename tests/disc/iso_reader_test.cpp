/*
 * Writes small disc images and cue sheets for a test, opens them with PS1::ISOReader and checks
 * the layout and sector contents it reports. An image or cue goes through Open, which must give
 * one continuous run of LBAs; the track table, SegmentForLBA and the two read calls are then
 * compared with positions worked out by hand. ReadSector yields 2048 bytes of user data and
 * ReadRawSector the full 2352, so buffers are sized to match. Refusals matter as much as
 * successes: a failed Open must leave a closed, empty reader, and a failed read must not disturb
 * later ones. The last test also feeds its cue sheets to the parser and the layout check directly,
 * so that both agree with Open.
 */
#include "disc/iso_reader.h"
#include "disc/cue_sheet.h"

#include <filesystem>
#include <cstring>

#include "disc_fixture.h"

using kvtest::Bytes;

namespace {

class IsoReaderTest : public DiscTest {};

// Without a cue, the file size alone picks the sector size, and 2352 is tried first. 301056 is 128
// * 2352 and also 147 * 2048, and must come out as 128 raw sectors. 2352 * 3 + 100 is 7156 bytes,
// which is no multiple of 2352, so it counts as 2048-byte sectors: three whole ones, the rest
// dropped.
TEST_F(IsoReaderTest, SingleFileGeometry)
{
    struct Case {
        const char* name;
        size_t size;
        uint32_t sectors;
        bool raw;
    } cases[] = {
        {"a.bin", 2352 * 1000, 1000, true},
        {"b.iso", 2048 * 1000, 1000, false},
        {"c.img", 301056, 128, true},  // a multiple of both sizes
        {"d.car", 2352 * 3 + 100, 3, false},  // not a multiple of 2352: 2048-byte
        {"e.bin", 1000, 0, false},
    };
    for (const Case& c : cases) {
        kvtest::write_bytes(at(c.name), Bytes(c.size, 0x11));
        PS1::ISOReader r;
        ASSERT_TRUE(r.Open(at(c.name))) << c.name;
        EXPECT_TRUE(r.IsOpen());
        EXPECT_EQ(r.GetSectorCount(), c.sectors) << c.name;
        EXPECT_EQ(r.TrackCount(), 1u);
        EXPECT_EQ(r.TrackStartLBA(1), 0u);
        EXPECT_FALSE(r.TrackIsAudio(1));
        // The 0x11 filler holds no ISO 9660 volume descriptor, so the volume ID stays empty and
        // the root directory 0, yet Open still succeeds.
        EXPECT_EQ(r.GetVolumeID(), "");
        EXPECT_EQ(r.GetRootDirectory(), 0u);
        EXPECT_EQ(r.GetBinPath(), at(c.name));
        // The 1000-byte file opens with no sectors at all, so there is no LBA 0 to ask about.
        if (c.sectors > 0) {
            ASSERT_NE(r.SegmentForLBA(0), nullptr);
            EXPECT_EQ(r.SegmentForLBA(0)->raw, c.raw) << c.name;
        }
    }
}

// Each file here would slip through if one check were dropped. fake.CHD is exactly four raw
// sectors long, so only its extension, matched in capitals too, keeps it from opening as a plain
// image. nofile.Cue would likewise open as a short image with no sectors if its mixed case were
// not recognised.
TEST_F(IsoReaderTest, RefusesWhatItCannotRead)
{
    kvtest::write_bytes(at("empty.bin"), Bytes());
    kvtest::write_bytes(at("fake.CHD"), Bytes(2352 * 4));
    kvtest::write_bytes(at("t.bin"), Bytes(2352 * 4));
    // t.bin exists and is a sound size, so the refusal has to come from the WAVE file type and not
    // from a missing file.
    kvtest::write_text(at("wave.cue"), "FILE \"t.bin\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
    kvtest::write_text(at("nofile.Cue"), "REM nothing\n");
    kvtest::write_text(at("missing.cue"), "FILE \"gone.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
    for (const char* name : {"nothere.bin", "empty.bin", "fake.CHD", "wave.cue", "nofile.Cue", "missing.cue"}) {
        PS1::ISOReader r;
        EXPECT_FALSE(r.Open(at(name))) << name;
        EXPECT_FALSE(r.IsOpen());
        EXPECT_EQ(r.GetSectorCount(), 0u);
        EXPECT_EQ(r.TrackCount(), 0u);
    }
}

TEST_F(IsoReaderTest, MultiFileCueLaysFilesEndToEnd)
{
    kvtest::write_bytes(at("t1.bin"), kvtest::raw_pattern_image(1000, 1));
    kvtest::write_bytes(at("t2.bin"), kvtest::raw_pattern_image(500, 2));
    // A track is given as number, type, PREGAP, INDEX 00 and INDEX 01, the last three in sectors;
    // -1 leaves that line out of the sheet.
    kvtest::write_text(at("g.cue"), kvtest::cue_text({{"t1.bin", "BINARY", true, {{1, "MODE2/2352", -1, -1, 0}}},
                                                      {"t2.bin", "BINARY", false, {{2, "AUDIO", -1, 0, 150}}}}));
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(at("g.cue")));
    EXPECT_EQ(r.GetSectorCount(), 1500u);
    EXPECT_EQ(r.TrackCount(), 2u);
    // The second file begins where the first one's 1000 sectors end, so INDEX 00 at 0 lands on LBA
    // 1000 and INDEX 01 at 150 on LBA 1150. This pregap is stored in the file, so it adds nothing
    // to the total of 1500.
    EXPECT_EQ(r.TrackPregapLBA(2), 1000u);
    EXPECT_EQ(r.TrackStartLBA(2), 1150u);
    EXPECT_TRUE(r.TrackIsAudio(2));
    EXPECT_EQ(r.GetBinPath(), at("t1.bin"));
    ASSERT_NE(r.SegmentForLBA(1000), nullptr);
    EXPECT_EQ(r.SegmentForLBA(1000)->path, at("t2.bin"));
    EXPECT_EQ(r.SegmentForLBA(1000)->start_lba, 1000u);

    uint8_t user[2048];
    // Sector numbers restart in each file: LBA 1000 is sector 0 of t2.bin. Stepping back to 999
    // afterwards must return to the end of t1.bin.
    ASSERT_TRUE(r.ReadSector(1000, user));
    EXPECT_EQ(Bytes(user, user + 2048), kvtest::pattern_user_data(0, 2));
    ASSERT_TRUE(r.ReadSector(999, user));
    EXPECT_EQ(Bytes(user, user + 2048), kvtest::pattern_user_data(999, 1));
    // Unknown tracks answer zeros.
    EXPECT_EQ(r.TrackStartLBA(7), 0u);
    EXPECT_EQ(r.TrackPregapLBA(7), 0u);
    EXPECT_FALSE(r.TrackIsAudio(7));
}

// A PREGAP line adds sectors that are in no file, unlike an INDEX 00 gap. They read as zeros,
// count towards the total and have no segment.
TEST_F(IsoReaderTest, CuePregapInsertsZeroSectors)
{
    // Track 2 in its own file with a PREGAP, and track 3 inside the same
    // file with a PREGAP: each gap shifts everything after it.
    kvtest::write_bytes(at("t1.bin"), kvtest::raw_pattern_image(1000, 1));
    kvtest::write_bytes(at("t2.bin"), kvtest::raw_pattern_image(600, 2));
    kvtest::write_text(at("g.cue"),
                       kvtest::cue_text({{"t1.bin", "BINARY", true, {{1, "MODE2/2352", -1, -1, 0}}},
                                         {"t2.bin", "BINARY", true,
                                          {{2, "AUDIO", 150, -1, 0}, {3, "AUDIO", 75, 300, 400}}}}));
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(at("g.cue")));
    // 150 and 75 are the two inserted gaps, so the image has 1825 sectors although the files hold
    // only 1600.
    EXPECT_EQ(r.GetSectorCount(), 1000u + 150 + 600 + 75);
    EXPECT_EQ(r.TrackPregapLBA(2), 1000u);
    EXPECT_EQ(r.TrackStartLBA(2), 1150u);
    // Track 3's gap goes before its INDEX 00 (file sector 300).
    EXPECT_EQ(r.TrackPregapLBA(3), 1150u + 300);
    // INDEX 01 is file sector 400; with the file starting at 1150 and the 75 inserted sectors
    // before it, that gives LBA 1625.
    EXPECT_EQ(r.TrackStartLBA(3), 1150u + 75 + 400);
    ASSERT_NE(r.SegmentForLBA(1150), nullptr);
    EXPECT_EQ(r.SegmentForLBA(1150)->start_lba, 1150u);  // the file's first sector

    // The probes sit on both sides of each seam. File sector 299 is at 1150 + 299 = 1449, the gap
    // fills 1450 to 1524, and file sector 300 resumes at 1525.
    struct Probe {
        uint32_t lba;
        int file_sector;  // -1: zeros
        uint8_t salt;
    } probes[] = {{999, 999, 1}, {1000, -1, 0}, {1149, -1, 0}, {1150, 0, 2}, {1449, 299, 2},
                  {1450, -1, 0}, {1524, -1, 0}, {1525, 300, 2}, {1824, 599, 2}};
    for (const Probe& p : probes) {
        uint8_t user[2048];
        uint8_t raw[2352];
        ASSERT_TRUE(r.ReadSector(p.lba, user)) << p.lba;
        ASSERT_TRUE(r.ReadRawSector(p.lba, raw)) << p.lba;
        if (p.file_sector < 0) {
            EXPECT_EQ(Bytes(user, user + 2048), Bytes(2048, 0)) << p.lba;
            EXPECT_EQ(Bytes(raw, raw + 2352), Bytes(2352, 0)) << p.lba;
            // A null segment does not mean the LBA is out of range: inside a gap both reads
            // succeed while there is no file behind them.
            EXPECT_EQ(r.SegmentForLBA(p.lba), nullptr);
        } else {
            EXPECT_EQ(Bytes(user, user + 2048), kvtest::pattern_user_data((uint32_t)p.file_sector, p.salt))
                << p.lba;
        }
    }
    uint8_t user[2048];
    EXPECT_FALSE(r.ReadSector(r.GetSectorCount(), user));
}

// The choice is made sector by sector and not by track, since all three lie in one file with a
// single track. User data begins at byte 16 in Mode 1 and at byte 24 in Mode 2; a sector without
// the sync pattern is read from byte 24 as well.
TEST_F(IsoReaderTest, UserDataOffsetFollowsTheModeByte)
{
    Bytes img;
    Bytes m1 = kvtest::raw_data_sector(0, 1, kvtest::pattern_user_data(0, 5).data());
    Bytes m2 = kvtest::raw_data_sector(1, 2, kvtest::pattern_user_data(1, 5).data());
    Bytes au = kvtest::audio_sector(2);
    au[15] = 1;  // no sync: not a Mode 1 sector whatever this byte says
    for (const Bytes* s : {&m1, &m2, &au})
        img.insert(img.end(), s->begin(), s->end());
    kvtest::write_bytes(at("m.bin"), img);

    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(at("m.bin")));
    uint8_t user[2048];
    ASSERT_TRUE(r.ReadSector(0, user));
    EXPECT_EQ(Bytes(user, user + 2048), kvtest::pattern_user_data(0, 5));
    ASSERT_TRUE(r.ReadSector(1, user));
    EXPECT_EQ(Bytes(user, user + 2048), kvtest::pattern_user_data(1, 5));
    ASSERT_TRUE(r.ReadSector(2, user));
    EXPECT_EQ(Bytes(user, user + 2048), Bytes(au.begin() + 24, au.begin() + 24 + 2048));
    uint8_t raw[2352];
    ASSERT_TRUE(r.ReadRawSector(0, raw));
    EXPECT_EQ(Bytes(raw, raw + 2352), m1);
}

TEST_F(IsoReaderTest, UserDataImageHasNoRawSectors)
{
    Bytes iso(2048 * 4);
    // Sectors are filled with 1 to 4, never 0, so a buffer of zeros cannot pass for a real sector.
    for (size_t i = 0; i < iso.size(); ++i)
        iso[i] = (uint8_t)(i / 2048 + 1);
    kvtest::write_bytes(at("u.iso"), iso);
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(at("u.iso")));
    uint8_t raw[2352];
    uint8_t user[2048];
    for (uint32_t lba = 0; lba < 4; ++lba) {
        // An image of 2048-byte sectors has no sync, header or error correction bytes to return,
        // so the raw read is refused instead of being filled in.
        EXPECT_FALSE(r.ReadRawSector(lba, raw));
        ASSERT_TRUE(r.ReadSector(lba, user));
        EXPECT_EQ(user[100], lba + 1);
    }
    EXPECT_FALSE(r.ReadSector(4, user));
    EXPECT_FALSE(r.ReadSector(0, nullptr));
}

TEST_F(IsoReaderTest, EndOfImageAndUnopenedReader)
{
    kvtest::write_bytes(at("a.bin"), kvtest::raw_pattern_image(10));
    PS1::ISOReader r;
    // One 2352-byte buffer serves both calls, as ReadSector needs only 2048 of it.
    uint8_t raw[2352];
    EXPECT_FALSE(r.ReadSector(0, raw));
    EXPECT_FALSE(r.ReadRawSector(0, raw));
    EXPECT_EQ(r.GetSectorCount(), 0u);
    ASSERT_TRUE(r.Open(at("a.bin")));
    EXPECT_FALSE(r.ReadSector(10, raw));
    EXPECT_FALSE(r.ReadRawSector(10, raw));
    EXPECT_TRUE(r.ReadRawSector(9, raw));
}

// The disc is 70 raw sectors, a 20-sector inserted gap and 40 sectors of 2048 bytes, 130 in all.
// Reads therefore cross from one sector size to another, with a stretch in between that no file
// backs.
TEST_F(IsoReaderTest, SequentialAndScatteredReadsAgree)
{
    kvtest::write_bytes(at("t1.bin"), kvtest::raw_pattern_image(70, 1));
    kvtest::write_bytes(at("t2.iso"), Bytes(2048 * 40, 0x77));
    kvtest::write_text(at("g.cue"), kvtest::cue_text({{"t1.bin", "BINARY", true, {{1, "MODE2/2352", -1, -1, 0}}},
                                                      {"t2.iso", "BINARY", true, {{2, "MODE1/2048", 20, -1, 0}}}}));
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(at("g.cue")));
    ASSERT_EQ(r.GetSectorCount(), 130u);
    // An ASSERT inside the lambda returns from the lambda alone, so a failed LBA does not stop the
    // loops from trying the others.
    auto expect_sector = [&](uint32_t lba) {
        uint8_t user[2048];
        ASSERT_TRUE(r.ReadSector(lba, user)) << lba;
        Bytes want = lba < 70 ? kvtest::pattern_user_data(lba, 1) : Bytes(2048, lba < 90 ? 0 : 0x77);
        EXPECT_EQ(Bytes(user, user + 2048), want) << lba;
    };
    for (uint32_t lba = 0; lba < 130; ++lba)
        expect_sector(lba);
    // The order mixes jumps back, short forward runs such as 3, 4, 5 and moves between the two
    // files, so data kept from an earlier read must not be returned for the wrong LBA.
    for (uint32_t lba : {69u, 3u, 4u, 5u, 40u, 2u, 100u, 101u, 129u, 0u, 1u})
        expect_sector(lba);
}

TEST_F(IsoReaderTest, FailedReadDoesNotSpoilTheNext)
{
    kvtest::write_bytes(at("a.bin"), kvtest::raw_pattern_image(10));
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(at("a.bin")));
    // The file is cut from ten sectors to five while the reader has it open, so the failure comes
    // from the file itself and not from a bad LBA given at the start.
    std::filesystem::resize_file(at("a.bin"), 2352 * 5);
    uint8_t raw[2352];
    EXPECT_FALSE(r.ReadSector(8, raw));
    EXPECT_TRUE(r.ReadRawSector(3, raw));
    EXPECT_TRUE(r.ReadRawSector(4, raw));
    EXPECT_FALSE(r.ReadRawSector(5, raw));
    EXPECT_FALSE(r.ReadRawSector(6, raw));
    // The contents are checked too, and not just the result, because a read after several failures
    // must return sector 2 and not bytes left over from another one.
    ASSERT_TRUE(r.ReadRawSector(2, raw));
    EXPECT_EQ(Bytes(raw + 24, raw + 24 + 2048), kvtest::pattern_user_data(2));
}

// Open on a reader that is already open replaces its image. A failed Open does not fall back to
// the previous one: b.iso is gone after none.bin is refused, and the reader can still be opened
// again.
TEST_F(IsoReaderTest, ReopenAndClose)
{
    kvtest::write_bytes(at("a.bin"), kvtest::raw_pattern_image(10));
    kvtest::write_bytes(at("b.iso"), Bytes(2048 * 3));
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(at("a.bin")));
    ASSERT_TRUE(r.Open(at("b.iso")));
    EXPECT_EQ(r.GetSectorCount(), 3u);
    EXPECT_FALSE(r.Open(at("none.bin")));
    EXPECT_FALSE(r.IsOpen());
    EXPECT_EQ(r.GetBinPath(), "");
    ASSERT_TRUE(r.Open(at("a.bin")));
    r.Close();
    EXPECT_FALSE(r.IsOpen());
    EXPECT_EQ(r.TrackCount(), 0u);
    EXPECT_EQ(r.GetSectorCount(), 0u);
}

// A cue's sector size holds whatever the file's size says: a raw track cut
// short is still read as 2352-byte sectors (not taken for a 2048-byte image),
// and its partial last sector is counted but unreadable.
TEST_F(IsoReaderTest, CueDeclaredSectorSizeHoldsWhateverTheFileSize)
{
    // 2048 * 100 bytes would pass for 100 user-data sectors, but the declared MODE1/2352 makes it
    // 87 whole sectors and 176 bytes over, so 88 are counted. The CDG row has no size to declare
    // and falls back to the rule for plain images, where the 1012 bytes left over are neither
    // counted nor noted.
    struct Case {
        const char* type;
        size_t size;
        uint32_t sectors;
        bool raw;
        uint32_t partial;  // bytes of a partial last sector, 0 for none
    } cases[] = {
        {"MODE2/2352", 2352 * 10 + 1000, 11, true, 1000},
        {"MODE1/2352", 2048 * 100, 88, true, 2048 * 100 - 2352 * 87},
        {"AUDIO", 2352 * 4 + 4, 5, true, 4},
        {"MODE2/2352", 2352 * 5, 5, true, 0},
        {"MODE1/2048", 301056, 147, false, 0},
        {"MODE1/2048", 2048 * 3 + 7, 4, false, 7},
        {"CDG", 2352 * 3 + 100, 3, false, 0},  // unknown: the size decides
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.size));
        Bytes img(c.size);
        // 2048 * 7 is a multiple of 256, so without the i / 2352 term all 2048-byte sectors would
        // hold the same bytes and a read of the wrong one would go unnoticed.
        for (size_t i = 0; i < img.size(); ++i)
            img[i] = (uint8_t)(i * 7 + i / 2352);
        kvtest::write_bytes(at("t.bin"), img);
        kvtest::write_text(at("t.cue"), kvtest::cue_text({{"t.bin", "BINARY", true, {{1, c.type, -1, -1, 0}}}}));
        PS1::ISOReader r;
        ASSERT_TRUE(r.Open(at("t.cue")));
        EXPECT_EQ(r.GetSectorCount(), c.sectors);
        ASSERT_NE(r.SegmentForLBA(0), nullptr);
        EXPECT_EQ(r.SegmentForLBA(0)->raw, c.raw);
        const uint32_t size = c.raw ? 2352 : 2048;
        const uint32_t last = c.sectors - 1;
        uint8_t out[2352];
        if (c.partial) {
            EXPECT_NE(r.Note().find("is partial (" + std::to_string(c.partial) + " of " + std::to_string(size)),
                      std::string::npos)
                << r.Note();
            EXPECT_FALSE(r.ReadSector(last, out));
            EXPECT_FALSE(r.ReadRawSector(last, out));
            // Sequential reads up to the cut fill the read-ahead, which must
            // not hand out the partial sector either.
            for (uint32_t lba = 0; lba < last; ++lba)
                ASSERT_TRUE(r.ReadSector(lba, out)) << lba;
            EXPECT_FALSE(r.ReadSector(last, out));
        } else {
            EXPECT_EQ(r.Note(), "");
        }
        // With a partial tail the last whole sector is one earlier. For 2352 * 10 + 1000 bytes,
        // last is 10 and sector 9 is read, compared from byte 21168 of the image. Raw images use
        // the raw read so that the full 2352 bytes can be compared.
        ASSERT_TRUE(c.raw ? r.ReadRawSector(last - (c.partial ? 1 : 0), out)
                          : r.ReadSector(last - (c.partial ? 1 : 0), out));
        EXPECT_EQ(std::memcmp(out, img.data() + (size_t)(last - (c.partial ? 1 : 0)) * size, size), 0);
    }
}

// A cue sheet of n FILE lines, each naming a.bin with one track; or of one
// FILE with n tracks, a sector apart.
std::vector<kvtest::CueFileSpec> files_of_one_track(int n)
{
    std::vector<kvtest::CueFileSpec> files;
    for (int i = 1; i <= n; ++i)
        files.push_back({"a.bin", "BINARY", true, {{i, "MODE2/2352", -1, -1, 0}}});
    return files;
}

std::vector<kvtest::CueFileSpec> one_file_of_tracks(int n)
{
    kvtest::CueFileSpec file{"a.bin", "BINARY", true, {}};
    // Track i begins at sector i - 1, so even track 100 starts at sector 99, inside the 100-sector
    // a.bin. The sheet of 100 tracks is thus refused for its count and not for a position past the
    // end.
    for (int i = 1; i <= n; ++i)
        file.tracks.push_back({i, i == 1 ? "MODE2/2352" : "AUDIO", -1, -1, i - 1});
    return {file};
}

// INDEX positions that cannot be laid over their files, and more files or
// tracks than a disc holds (each file would stay open: thousands of FILE
// lines ran the process out of open files), refuse the image with a note
// instead of opening it with a wrong track table.
TEST_F(IsoReaderTest, CueSheetsADiscCannotHoldAreRefused)
{
    kvtest::write_bytes(at("a.bin"), Bytes(2352 * 100));
    kvtest::write_bytes(at("b.bin"), Bytes(2352 * 50));
    using kvtest::CueTrackSpec;
    struct Case {
        const char* name;
        std::vector<kvtest::CueFileSpec> files;
        const char* note;  // empty: opens
    } cases[] = {
        {"sound", {{"a.bin", "BINARY", true, {{1, "MODE2/2352", -1, -1, 0}, {2, "AUDIO", -1, 60, 62}}}}, ""},
        {"last sector", {{"a.bin", "BINARY", true, {{1, "MODE2/2352", -1, -1, 99}}}}, ""},
        {"out of order",
         {{"a.bin", "BINARY", true, {{1, "MODE2/2352", -1, -1, 0}, {2, "AUDIO", -1, 60, 62}, {3, "AUDIO", -1, -1, 40}}}},
         "cue sheet t.cue: track 3 begins at 00:00:40 in \"a.bin\", before track 2 at 00:00:62"},
        {"index 00 after 01", {{"a.bin", "BINARY", true, {{1, "MODE2/2352", -1, -1, 0}, {2, "AUDIO", -1, 70, 65}}}},
         "cue sheet t.cue: track 2: INDEX 00 at 00:00:70 comes after its INDEX 01 at 00:00:65"},
        {"past the end", {{"a.bin", "BINARY", true, {{1, "MODE2/2352", -1, -1, 0}}},
                          {"b.bin", "BINARY", true, {{2, "AUDIO", -1, 0, 150}}}},
         "cue sheet t.cue: track 2: INDEX 01 at 00:02:00 is past the end of \"b.bin\" (50 sectors)"},
        {"at the end", {{"a.bin", "BINARY", true, {{1, "MODE2/2352", -1, -1, 100}}}},
         "cue sheet t.cue: track 1: INDEX 01 at 00:01:25 is past the end of \"a.bin\" (100 sectors)"},
        {"99 files", files_of_one_track(99), ""},
        {"100 files", files_of_one_track(100),
         "cue sheet t.cue: line 298: FILE \"a.bin\" is the 100th file; a disc holds at most 99"},
        {"99 tracks", one_file_of_tracks(99), ""},
        {"100 tracks", one_file_of_tracks(100),
         "cue sheet t.cue: line 200: TRACK 100 is the 100th track; a disc holds at most 99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::write_text(at("t.cue"), kvtest::cue_text(c.files));
        PS1::ISOReader r;
        EXPECT_EQ(r.Open(at("t.cue")), c.note[0] == '\0');
        EXPECT_EQ(r.Note(), c.note);
        KestrovanV4::CueSheet sheet = KestrovanV4::parse_cue_sheet(at("t.cue"));
        // The sheet keeps at most 99 entries, yet going over the limit must still be reported
        // here, so the problem has to be remembered from parsing and cannot be found by counting
        // what was kept.
        const std::string problem = KestrovanV4::cue_layout_problem(sheet);
        EXPECT_EQ(problem.empty(), c.note[0] == '\0') << problem;
        // What the sheet holds stays within a disc's, refused or not.
        EXPECT_LE(sheet.files.size(), 99u);
        EXPECT_LE(sheet.tracks.size(), 99u);
    }
}

} // namespace
